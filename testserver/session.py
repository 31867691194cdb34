"""One client connection: PRELOGIN, TLS, LOGIN7 and the request loop."""
import struct
import time
import traceback

from . import sqltypes as st
from . import tokens as tk
from .channel import Channel
from .engine import Engine
from .errors import SqlError, ProtocolError, Attention, ConnectionGone
from .typeinfo import Reader, WireType, read_type_info, read_value

PT_BATCH, PT_RPC, PT_ATTENTION, PT_TM, PT_LOGIN7, PT_PRELOGIN, PT_REPLY = 1, 3, 6, 14, 16, 18, 4
PRELOGIN_NAMES = {0: 'VERSION', 1: 'ENCRYPTION', 2: 'INSTOPT', 3: 'THREADID', 4: 'MARS', 5: 'TRACEID',
                  6: 'FEDAUTHREQUIRED', 7: 'NONCEOPT'}
ENC_OFF, ENC_ON, ENC_NOT_SUP, ENC_REQ = 0, 1, 2, 3
VERSIONS = {'7.1': st.TDS71, '7.2': st.TDS72, '7.3A': st.TDS73A, '7.3': st.TDS73B, '7.3B': st.TDS73B,
            '7.4': st.TDS74}
PROC_IDS = {1: 'sp_cursor', 2: 'sp_cursoropen', 3: 'sp_cursorprepare', 4: 'sp_cursorexecute',
            5: 'sp_cursorprepexec', 6: 'sp_cursorunprepare', 7: 'sp_cursorfetch', 8: 'sp_cursoroption',
            9: 'sp_cursorclose', 10: 'sp_executesql', 11: 'sp_prepare', 12: 'sp_execute', 13: 'sp_prepexec',
            14: 'sp_prepexecrpc', 15: 'sp_unprepare'}


def deobfuscate(raw):
    return bytes((((b ^ 0xA5) << 4) & 0xF0) | (((b ^ 0xA5) >> 4) & 0x0F) for b in raw)


class Response:
    """Token stream of one answer, sent in packets of the negotiated size.

    The last DONE is held back so that it can go out without the 'more' bit.
    Without a fault, full packets leave as soon as they fill, and the client's
    attention is checked between them."""

    def __init__(self, session, fault=None):
        self.s = session
        self.buf = bytearray()
        self.pending = None       # (token, status, cmd, count)
        self.fault = fault
        self.sent_any = False
        self.whole = bytearray()  # the complete stream when a fault needs it

    def add(self, data):
        self._flush_pending(more=True)
        self.buf += data
        self._maybe_send()

    def done(self, token, status, cmd, count):
        self._flush_pending(more=True)
        self.pending = (token, status, cmd, count)

    def _flush_pending(self, more):
        if self.pending:
            token, status, cmd, count = self.pending
            self.pending = None
            if more:
                status |= tk.DONE_MORE
            if self.s.engine is not None and self.s.engine.trancount:
                status |= tk.DONE_INXACT
            self.buf += tk.done(status, cmd, count or 0, self.s.version, token)

    def _maybe_send(self):
        if self.fault is not None:
            return
        size = self.s.packet_size - 8
        while len(self.buf) > size:
            chunk = bytes(self.buf[:size])
            del self.buf[:size]
            self.s.channel.write(self._header(0, len(chunk)) + chunk)
            self.sent_any = True
            self.s.check_attention()

    def _header(self, status, n):
        self.s.packet_id = (self.s.packet_id + 1) & 0xFF
        return struct.pack('>BBHHBB', PT_REPLY, status, n + 8, self.s.spid, self.s.packet_id, 0)

    def abandon_for_attention(self):
        """Ends the cancelled response, then acknowledges the attention.

        The response that was running ends with a plain DONE (what was not sent
        yet is dropped); the acknowledgement, a DONE with the attention bit,
        follows as a message of its own, as clients such as tedious expect."""
        self.buf = bytearray()
        self.pending = None
        self.buf += tk.done(0, 0, 0, self.s.version)
        self.fault = None
        self.finish()
        self.buf = bytearray(tk.done(tk.DONE_ATTN, 0, 0, self.s.version))

    def finish(self):
        self._flush_pending(more=False)
        if self.fault is not None:
            self.s.send_with_fault(bytes(self.buf), self.fault)
            return
        self.s.channel.write(self._header(1, len(self.buf)) + bytes(self.buf))


class Session:
    def __init__(self, server, sock, addr, conn_id):
        self.server, self.addr, self.id = server, addr, conn_id
        self.cfg = server.config
        self.channel = Channel(sock, self.cfg.idle_timeout)
        self.spid = 50 + conn_id
        self.packet_size = 4096
        self.packet_id = 0
        self.version = VERSIONS[self.cfg.tds_version]
        self.engine = None
        self.user = ''
        self.app = ''
        self.prepared = {}
        self.next_handle = 1
        self.product_version = '%d.%d.%d' % tuple(self.cfg.program_version)
        self.response = None
        self.done_token = tk.TOK_DONE
        self.requests = 0

    def log(self, kind, **fields):
        self.server.log_event(self.id, kind, **fields)

    # ---- main loop ----------------------------------------------------------------

    def run(self):
        self.log('connect', peer=str(self.addr[0]), port=self.addr[1])
        try:
            if self.login():
                while True:
                    ptype, status, payload = self.channel.read_message()
                    self.requests += 1
                    self.dispatch(ptype, status, payload)
        except ConnectionGone as e:
            self.log('disconnect', reason=str(e))
        except ProtocolError as e:
            self.log('protocol_error', message=str(e))
            self._protocol_error(str(e))
        except Exception as e:   # never let a connection take the listener down
            self.log('internal_error', message='%s: %s' % (type(e).__name__, e), trace=traceback.format_exc())
            self._protocol_error('internal server error: %s' % e)
        finally:
            if self.engine is not None:
                try:
                    self.engine.close()
                except Exception:
                    pass
            self.channel.close()

    def _protocol_error(self, text):
        try:
            r = Response(self)
            r.add(tk.message(True, 4002, 1, 20, 'The incoming tabular data stream (TDS) protocol stream is '
                             'incorrect. %s' % text, self.cfg.server_name, version=self.version))
            r.done(tk.TOK_DONE, tk.DONE_ERROR, 0, 0)
            r.finish()
        except Exception:
            pass

    def dispatch(self, ptype, status, payload):
        if ptype == PT_ATTENTION:
            self.log('attention', while_idle=True)
            r = Response(self)
            r.done(tk.TOK_DONE, tk.DONE_ATTN, 0, 0)
            r.finish()
            return
        reset = status & 0x18
        if reset:
            self.log('reset_connection', status=status, keep_transaction=bool(status & 0x10))
        if status & 0x02:
            # the client ended its message with the ignore bit: nothing runs
            self.log('ignored', packet_type=ptype)
            r = Response(self)
            r.done(tk.TOK_DONE, tk.DONE_ERROR, 0, 0)
            r.finish()
            return
        handler = {PT_BATCH: self.on_batch, PT_RPC: self.on_rpc, PT_TM: self.on_tm}.get(ptype)
        if handler is None:
            raise ProtocolError('unexpected packet type %d after login' % ptype)
        r = self.response = Response(self, self.server.pick_fault(self, self._request_text(ptype, payload)))
        if reset:
            self.reset_session(keep_transaction=bool(status & 0x10))
        try:
            handler(payload)
        except Attention:
            self.log('attention', while_idle=False)
            r.abandon_for_attention()
        self.response = None
        r.finish()

    def reset_session(self, keep_transaction):
        """What sp_reset_connection does before the request runs: SET options,
        prepared statements and the database go back to their login state, an
        open transaction is rolled back (unless the client asked to keep it)."""
        e = self.engine
        if e.trancount and not keep_transaction:
            e.rollback()
        e.settings.clear()
        e.nocount = e.fmtonly = False
        self.prepared.clear()
        if e.database != self.login_database:
            e.database = self.login_database
            self.response.add(tk.envchange(1, self.login_database, ''))
        self.response.add(tk.envchange(18, b'', b''))

    def _request_text(self, ptype, payload):
        try:
            r = Reader(payload)
            if self.version >= st.TDS72 and ptype in (PT_BATCH, PT_RPC, PT_TM):
                total = r.u32()
                r.pos = min(total, len(payload))
            if ptype == PT_BATCH:
                return payload[r.pos:].decode('utf-16-le', 'replace')
            if ptype == PT_RPC:
                n = r.u16()
                return PROC_IDS.get(r.u16(), '') if n == 0xFFFF else r.take(n * 2).decode('utf-16-le', 'replace')
        except ProtocolError:
            pass
        return ''

    def check_attention(self, timeout=0.0):
        if not self.channel.readable(timeout):
            return
        packet = self.channel.read_packet()
        if packet[0] == PT_ATTENTION:
            raise Attention()
        self.channel.pushback.append(packet)

    def sleep(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            self.check_attention(min(left, 0.05))
            if self.channel.pushback:
                time.sleep(min(left, 0.05))

    # ---- faults ------------------------------------------------------------------------

    def send_with_fault(self, stream, fault):
        """Sends one response message with the fault applied; see Fault."""
        self.log('fault', fault=fault.kind, match=fault.match)
        kind = fault.kind
        if kind == 'truncate':
            at = fault.at if fault.at is not None else len(stream) // 2
            stream = stream[:at]
        elif kind == 'unknown_token':
            at = fault.at or 0
            stream = stream[:at] + bytes([fault.token]) + stream[at:]
        size = self.packet_size
        if kind == 'tiny':
            size = 8 + (fault.size or 1)
        packets = Channel.packets(PT_REPLY, stream, size, self.spid)
        if kind == 'lie':
            p = bytearray(packets[0])
            struct.pack_into('>H', p, 2, max(0, min(0xFFFF, len(p) + (fault.delta if fault.delta is not None else 100))))
            packets[0] = bytes(p)
        data = b''.join(packets)
        if kind == 'close':
            at = fault.at or 0
            if at:
                self.channel.write(data[:at])
            time.sleep(0.05)
            self.channel.close()
            raise ConnectionGone('closed by fault after %d bytes' % at)
        if kind == 'split':
            cuts = [0] + sorted(o for o in fault.offsets if 0 < o < len(data)) + [len(data)]
            for a, b in zip(cuts, cuts[1:]):
                self.channel.write(data[a:b])
                time.sleep(fault.delay if fault.delay is not None else 0.02)
            return
        if kind in ('pause', 'tiny'):
            for p in packets:
                self.channel.write(p)
                if fault.delay:
                    time.sleep(fault.delay)
            return
        self.channel.write(data)

    # ---- PRELOGIN and LOGIN7 ---------------------------------------------------------------

    def login(self):
        ptype, _, payload = self.channel.read_message()
        enc = ENC_NOT_SUP
        if ptype == PT_PRELOGIN:
            options = self.parse_prelogin(payload)
            enc = self.answer_prelogin(options)
            ptype = None
        elif ptype != PT_LOGIN7:
            raise ProtocolError('expected PRELOGIN or LOGIN7, got packet type %d' % ptype)
        if enc in (ENC_OFF, ENC_ON, ENC_REQ):
            try:
                version, cipher = self.channel.handshake(self.server.tls_context(), self.packet_size)
            except ProtocolError as e:
                self.log('tls_failed', message=str(e))
                raise ConnectionGone(str(e))
            self.log('tls', version=version, cipher=cipher[0], login_only=enc == ENC_OFF)
        if ptype is None:
            ptype, _, payload = self.channel.read_message()
        if ptype != PT_LOGIN7:
            raise ProtocolError('expected LOGIN7, got packet type %d' % ptype)
        if enc == ENC_OFF:
            self.channel.drop_tls()
        return self.on_login7(payload)

    def parse_prelogin(self, payload):
        r = Reader(payload)
        options = {}
        entries = []
        while True:
            token = r.u8()
            if token == 0xFF:
                break
            off, length = struct.unpack('>HH', r.take(4))
            if off + length > len(payload):
                raise ProtocolError('PRELOGIN option %d points past the message' % token)
            entries.append((token, off, length))
            if len(entries) > 64:
                raise ProtocolError('PRELOGIN option table too long')
        for token, off, length in entries:
            data = payload[off:off + length]
            options[token] = data
        logged = {}
        for token, data in options.items():
            name = PRELOGIN_NAMES.get(token, 'OPTION_%d' % token)
            logged[name] = data.hex()
        if 0 in options and len(options[0]) >= 6:
            logged['client_version'] = '%d.%d.%d.%d' % (options[0][0], options[0][1],
                                                        options[0][2] << 8 | options[0][3],
                                                        options[0][4] << 8 | options[0][5])
        if 2 in options:
            logged['instance'] = options[2].split(b'\0', 1)[0].decode('latin-1')
        self.log('prelogin', options=logged, raw=payload.hex(),
                 encryption=options[1][0] if options.get(1) else None,
                 mars=options[4][0] if options.get(4) else None)
        return options

    def answer_prelogin(self, options):
        mode = self.cfg.encryption
        # the client-certificate bit (0x80) is not supported and ignored
        client = options[1][0] & 0x7F if options.get(1) else ENC_NOT_SUP
        if mode == 'not_supported':
            answer = ENC_NOT_SUP
        elif mode == 'required':
            answer = ENC_REQ
        elif mode == 'on':      # the protocol's table for a server set to ENCRYPT_ON
            answer = {ENC_OFF: ENC_REQ, ENC_ON: ENC_ON, ENC_REQ: ENC_ON, ENC_NOT_SUP: ENC_REQ}.get(client, ENC_REQ)
        else:  # off: login-only unless the client asks for more or can't
            answer = {ENC_OFF: ENC_OFF, ENC_ON: ENC_ON, ENC_REQ: ENC_ON, ENC_NOT_SUP: ENC_NOT_SUP}.get(client, ENC_OFF)
        inst_ok = True
        if options.get(2):
            name = options[2].split(b'\0', 1)[0].decode('latin-1')
            inst_ok = name == '' or name.upper() == 'MSSQLSERVER' or name.upper() == self.cfg.instance.upper()
        major, minor, build = self.cfg.program_version
        items = [(0, bytes([major, minor]) + struct.pack('>HH', build, 0)), (1, bytes([answer])),
                 (2, b'\x00' if inst_ok else b'\x01'), (3, b''), (4, b'\x00')]
        table_len = 5 * len(items) + 1
        head, body = bytearray(), bytearray()
        for token, data in items:
            head += struct.pack('>BHH', token, table_len + len(body), len(data))
            body += data
        head.append(0xFF)
        for p in Channel.packets(PT_REPLY, bytes(head + body), self.packet_size, 0):
            self.channel.write(p)
        self.log('prelogin_answer', encryption=answer, instance_ok=inst_ok)
        if answer == ENC_NOT_SUP and client in (ENC_ON, ENC_REQ):
            raise ConnectionGone('client requires encryption that the server does not support')
        if answer == ENC_NOT_SUP or (client == ENC_NOT_SUP and answer != ENC_REQ):
            if answer == ENC_REQ and client == ENC_NOT_SUP:
                raise ConnectionGone('server requires encryption, client has none')
            return ENC_NOT_SUP
        if client == ENC_NOT_SUP and answer == ENC_REQ:
            raise ConnectionGone('server requires encryption, client has none')
        if answer == ENC_OFF and client == ENC_OFF:
            return ENC_OFF
        return ENC_ON

    def on_login7(self, payload):
        r = Reader(payload)
        # The fixed part is 94 bytes from 7.2 on; 7.1 clients end it after AtchDBFile (86 bytes).
        if len(payload) < 86:
            raise ProtocolError('LOGIN7 of %d bytes is shorter than its fixed part' % len(payload))
        fixed = 94 if len(payload) >= 94 and struct.unpack_from('<L', payload, 4)[0] >= st.TDS72 else 86
        (length, tds_version, packet_size, prog_ver, pid, conn_id, of1, of2, tflags, of3, tz, lcid) = \
            struct.unpack('<LLLLLLBBBBlL', payload[:36])
        if length != len(payload):
            raise ProtocolError('LOGIN7 length %d but message holds %d bytes' % (length, len(payload)))
        names = ['HostName', 'UserName', 'Password', 'AppName', 'ServerName', 'Extension', 'CltIntName',
                 'Language', 'Database']
        fields = {}
        spans = {}
        for k, name in enumerate(names):
            off, count = struct.unpack_from('<HH', payload, 36 + 4 * k)
            nbytes = count if name == 'Extension' else count * 2
            if count and (off < fixed or off + nbytes > len(payload)):
                raise ProtocolError('LOGIN7 %s (offset %d, length %d) lies outside the message' % (name, off, count))
            spans[name] = (off, nbytes)
            raw = payload[off:off + nbytes]
            if name == 'Password':
                raw = deobfuscate(raw)
            fields[name] = raw if name == 'Extension' else raw.decode('utf-16-le', 'replace')
        client_id = payload[72:78]
        sspi_off, sspi_len = struct.unpack_from('<HH', payload, 78)
        if sspi_len and sspi_off + sspi_len > len(payload):
            raise ProtocolError('LOGIN7 SSPI block lies outside the message')
        features = []
        if of3 & 0x10 and spans['Extension'][1] >= 4:
            off = struct.unpack_from('<L', payload, spans['Extension'][0])[0]
            fr = Reader(payload, off)
            try:
                while True:
                    fid = fr.u8()
                    if fid == 0xFF:
                        break
                    flen = fr.u32()
                    features.append({'id': fid, 'data': fr.take(flen).hex()})
            except ProtocolError:
                raise ProtocolError('LOGIN7 feature extension block is truncated')
        password = fields['Password']
        masked = bytearray(payload)
        po, pl = spans['Password']
        masked[po:po + pl] = b'\0' * pl
        user = fields['UserName']
        expected = self.cfg.accounts.get(user)
        ok = expected is not None and expected == password
        self.user, self.app = user, fields['AppName']
        requested = packet_size
        if packet_size == 0:
            packet_size = 4096
        packet_size = max(512, min(self.cfg.max_packet_size, packet_size))
        info = {
            'tds_version': '0x%08X' % tds_version, 'packet_size': requested, 'client_prog_version': '0x%08X' % prog_ver,
            'client_pid': pid, 'connection_id': conn_id, 'option_flags1': of1, 'option_flags2': of2,
            'type_flags': tflags, 'option_flags3': of3, 'client_timezone': tz, 'client_lcid': lcid,
            'hostname': fields['HostName'], 'username': user, 'password_length': len(password),
            'password_ok': ok, 'appname': fields['AppName'], 'servername': fields['ServerName'],
            'cltintname': fields['CltIntName'], 'language': fields['Language'], 'database': fields['Database'],
            'client_id': client_id.hex(), 'sspi_length': sspi_len, 'features': features,
            'read_only_intent': bool(tflags & 0x20), 'raw': bytes(masked).hex(),
        }
        self.log('login7', **info)
        if sspi_len or (of2 & 0x80):
            ok = False
        version = min(max(tds_version, st.TDS71), VERSIONS[self.cfg.tds_version])
        if tds_version < st.TDS71:
            version = st.TDS71
        self.version = version
        r = Response(self, self.server.pick_fault(self, None, login=True))
        database = fields['Database'] or self.cfg.default_database
        if not ok:
            r.add(tk.message(True, 18456, 1, 14, "Login failed for user '%s'." % user, self.cfg.server_name,
                             version=version))
            r.done(tk.TOK_DONE, tk.DONE_ERROR, 0, 0)
            r.finish()
            self.log('login', ok=False, user=user)
            raise ConnectionGone('login failed')
        if database.lower() not in [d.lower() for d in self.cfg.databases]:
            r.add(tk.message(True, 4060, 1, 11, 'Cannot open database "%s" requested by the login. The login failed.'
                             % database, self.cfg.server_name, version=version))
            r.add(tk.message(True, 18456, 1, 14, "Login failed for user '%s'." % user, self.cfg.server_name,
                             version=version))
            r.done(tk.TOK_DONE, tk.DONE_ERROR, 0, 0)
            r.finish()
            self.log('login', ok=False, user=user, database=database)
            raise ConnectionGone('login failed')
        self.engine = Engine(self.server.db, self, database)
        self.login_database = database
        srv = self.cfg.server_name
        r.add(tk.envchange(1, database, 'master'))
        r.add(tk.message(False, 5701, 2, 0, "Changed database context to '%s'." % database, srv, version=version))
        if version >= st.TDS71:
            r.add(tk.envchange(7, st.COLLATION, b''))
        r.add(tk.envchange(2, fields['Language'] or 'us_english', ''))
        r.add(tk.message(False, 5703, 1, 0, "Changed language setting to %s." % (fields['Language'] or 'us_english'),
                         srv, version=version))
        r.add(tk.loginack(version, self.cfg.program_name, self.cfg.program_version))
        if of3 & 0x10 and version >= st.TDS74:
            r.add(b'\xae\xff')
        r.add(tk.envchange(4, str(packet_size), str(requested or 4096)))
        r.done(tk.TOK_DONE, 0, 0, 0)
        self.packet_size = 4096
        r.finish()
        self.packet_size = packet_size
        self.log('login', ok=True, user=user, version='0x%08X' % version, packet_size=packet_size, database=database)
        return True

    # ---- ALL_HEADERS ------------------------------------------------------------------------

    def read_headers(self, r):
        headers = {}
        if self.version < st.TDS72:
            return headers
        start = r.pos
        total = r.u32()
        if total < 4 or total > r.remaining() + 4:
            raise ProtocolError('ALL_HEADERS length %d' % total)
        end = start + total
        while r.pos < end:
            hlen = r.u32()
            if hlen < 6 or r.pos - 4 + hlen > end:
                raise ProtocolError('header length %d' % hlen)
            htype = r.u16()
            body = Reader(r.take(hlen - 6))
            if htype == 2:
                headers['transaction_descriptor'] = struct.unpack('<q', body.take(8))[0]
                headers['outstanding_requests'] = body.u32()
            elif htype == 1:
                headers['notification_id'] = body.take(body.u16()).decode('utf-16-le', 'replace')
                headers['ssb_deployment'] = body.take(body.u16()).decode('utf-16-le', 'replace')
                if body.remaining() >= 4:
                    headers['notify_timeout'] = body.u32()
            elif htype == 3:
                headers['trace_activity'] = body.take(body.remaining()).hex()
            else:
                headers['header_%d' % htype] = body.take(body.remaining()).hex()
        r.pos = end
        return headers

    def check_descriptor(self, headers):
        if not self.cfg.check_descriptor or 'transaction_descriptor' not in headers:
            return
        got = headers['transaction_descriptor']
        if self.engine.trancount and got != self.engine.tran_desc:
            self.log('descriptor_mismatch', got=got, expected=self.engine.tran_desc)
            raise SqlError(3989, 16, 'New request is not allowed to start because it should come with valid '
                           'transaction descriptor.')

    # ---- engine callbacks -----------------------------------------------------------------------

    def wire(self, t, nullable):
        return WireType(t, nullable, self.version, self.cfg.plp_chunk)

    def result(self, columns, rows):
        wts = [self.wire(t, nullable) for _, t, nullable, _ in columns]
        for wt, col in zip(wts, columns):
            if wt.table_name is not None:     # text, ntext, image name their table
                wt.table_name = 'dbo.' + (col[3] or 'expression')
        meta = [(name, wt, (0x01 if nullable else 0) | 0x08) for (name, _, nullable, _), wt in zip(columns, wts)]
        self.response.add(tk.colmetadata(meta, self.version))
        fmt = self.cfg.row_format
        use_nbc = self.version >= st.TDS73B and fmt != 'row'
        for row in rows:
            if use_nbc and (fmt == 'nbcrow' or any(v is None for v in row)):
                self.response.add(tk.nbcrow(wts, row))
            else:
                self.response.add(tk.row(wts, row))

    def statement_done(self, cmd, count):
        status = tk.DONE_COUNT if count is not None else 0
        self.response.done(self.done_token, status, cmd, count)

    def error(self, e):
        self.response.add(tk.message(True, e.number, e.state, e.severity, e.message, self.cfg.server_name,
                                     e.proc or '', e.line or 1, self.version))
        self.response.done(self.done_token, tk.DONE_ERROR, 0, 0)
        self.log('sql_error', number=e.number, message=e.message)

    def info(self, number, text, severity, state, line=1, proc=''):
        self.response.add(tk.message(False, number, state, severity, text, self.cfg.server_name, proc or '', line,
                                     self.version))

    def env_database(self, new, old):
        self.response.add(tk.envchange(1, new, old))

    def env_tran(self, kind, new, old):
        if self.response is not None:
            self.response.add(tk.envchange(kind, new, old))

    def proc_done(self, status, outputs):
        self.response.add(tk.return_status(status))
        self.response.done(tk.TOK_DONEPROC, 0, 0, 0)

    def record_set(self, key, value):
        self.log('set', option=key, value=value)

    # ---- SQL batch ---------------------------------------------------------------------------------

    def on_batch(self, payload):
        r = Reader(payload)
        headers = self.read_headers(r)
        raw = r.take(r.remaining())
        if len(raw) % 2:
            raise ProtocolError('SQL batch text has an odd byte count')
        text = raw.decode('utf-16-le', 'replace')
        self.log('batch', text=text, headers=headers, raw=payload.hex())
        self.done_token = tk.TOK_DONE
        try:
            self.check_descriptor(headers)
        except SqlError as e:
            self.error(e)
            return
        self.engine.execute_batch(text)
        # a batch answer always ends in a DONE of its own
        if self.response.pending is None or self.response.pending[0] != tk.TOK_DONE:
            self.response.done(tk.TOK_DONE, 0, 0, 0)

    # ---- RPC -----------------------------------------------------------------------------------------

    def on_rpc(self, payload):
        r = Reader(payload)
        headers = self.read_headers(r)
        calls = []
        while True:
            n = r.u16()
            if n == 0xFFFF:
                procid = r.u16()
                name = PROC_IDS.get(procid, '')
            else:
                if n > 1024:
                    raise ProtocolError('procedure name of %d characters' % n)
                procid = None
                name = r.take(n * 2).decode('utf-16-le', 'replace')
            flags = r.u16()
            params = []
            while r.remaining():
                b = r.data[r.pos]
                if (self.version >= st.TDS72 and b in (0xFF, 0xFE)) or (self.version < st.TDS72 and b == 0x80):
                    break
                pname = r.b_varchar()
                status = r.u8()
                info = read_type_info(r)
                value = read_value(r, info)
                params.append({'name': pname, 'status': status, 'type': info['type'], 'type_info': info['raw'],
                               'value': value, 'output': bool(status & 1)})
            calls.append((procid, name, flags, params))
            if r.remaining():
                r.u8()
                if not r.remaining():
                    break
            else:
                break
        for procid, name, flags, params in calls:
            self.log('rpc', procid=procid, name=name, flags=flags, headers=headers,
                     params=[{'name': p['name'], 'status': p['status'], 'type': p['type'].sql(),
                              'type_info': p['type_info'].hex(), 'value': p['value']} for p in params],
                     raw=payload.hex())
        try:
            self.check_descriptor(headers)
        except SqlError as e:
            self.error(e)
            return
        for procid, name, flags, params in calls:
            self.run_rpc(name, params)

    def run_rpc(self, name, params):
        self.done_token = tk.TOK_DONEINPROC
        lname = name.lower().split('.')[-1].strip('[]')
        status = 0
        returns = []     # (ordinal, name, SqlType, value)
        try:
            if lname == 'sp_executesql':
                if not params:
                    raise SqlError(201, 16, "Procedure or function 'sp_executesql' expects parameter '@statement', "
                                   "which was not supplied.")
                stmt = params[0]['value']
                decl = params[1]['value'] if len(params) > 1 else None
                args = params[2:]
                status, returns = self._exec_with_decls(stmt, decl, args, 2)
            elif lname == 'sp_prepare':
                self._need(params, 3, name)
                h = self._prepare(params[1]['value'], params[2]['value'])
                returns.append((0, params[0]['name'], st.SqlType('int'), h))
            elif lname == 'sp_prepexec':
                self._need(params, 3, name)
                h = self._prepare(params[1]['value'], params[2]['value'])
                returns.append((0, params[0]['name'], st.SqlType('int'), h))
                status, outs = self._exec_with_decls(params[2]['value'], params[1]['value'], params[3:], 3)
                returns += outs
            elif lname == 'sp_execute':
                self._need(params, 1, name)
                h = params[0]['value']
                if h not in self.prepared:
                    raise SqlError(8179, 16, 'Could not find prepared statement with handle %s.' % h)
                decl, stmt = self.prepared[h]
                status, returns = self._exec_with_decls(stmt, decl, params[1:], 1)
            elif lname == 'sp_unprepare':
                self._need(params, 1, name)
                self.prepared.pop(params[0]['value'], None)
            else:
                proc = self.engine.procedure(lname) if not lname.startswith('sp_cursor') else None
                if proc is None:
                    raise SqlError(2812, 16, "Could not find stored procedure '%s'." % name)
                args = [(p['name'] or None, p['type'], p['value']) for p in params]
                status, outs = self.engine.call_procedure(proc, args)
                for k, p in enumerate(params):
                    if not p['output']:
                        continue
                    key = p['name'].lstrip('@').lower() if p['name'] else (proc.params[k][0] if k < len(proc.params) else None)
                    for oname, ot, ov in outs:
                        if oname == key:
                            returns.append((k, '@' + oname, ot, ov))
        except SqlError as e:
            e.proc = e.proc or name
            self.error(e)
            status = status or 0
        self.response.add(tk.return_status(status))
        for ordinal, pname, t, value in returns:
            self.response.add(tk.return_value(ordinal, pname, self.wire(t, True), value, self.version))
        self.response.done(tk.TOK_DONEPROC, 0, 0, 0)
        self.done_token = tk.TOK_DONE

    @staticmethod
    def _need(params, n, name):
        if len(params) < n:
            raise SqlError(201, 16, "Procedure or function '%s' expects %d parameters." % (name, n))

    def _prepare(self, decl, stmt):
        self.engine.parse_declarations(decl)
        h = self.next_handle
        self.next_handle += 1
        self.prepared[h] = (decl, stmt)
        return h

    def _exec_with_decls(self, stmt, decl, args, first_ordinal):
        decls = self.engine.parse_declarations(decl)
        bound = [(p['name'] or None, p['type'], p['value']) for p in args]
        status, outs = self.engine.executesql(stmt, decl, bound)
        out_by_name = {n: (t, v) for n, t, v in outs}
        returns = []
        for k, p in enumerate(args):
            if not p['output']:
                continue
            key = p['name'].lstrip('@').lower() if p['name'] else (decls[k][0] if k < len(decls) else None)
            if key in out_by_name:
                t, v = out_by_name[key]
                returns.append((first_ordinal + k, '@' + key, t, v))
        return status, returns

    # ---- transaction manager --------------------------------------------------------------------

    @staticmethod
    def _b_varbyte_text(r):
        raw = r.take(r.u8())
        if len(raw) % 2:
            raise ProtocolError('transaction name of odd byte length %d' % len(raw))
        return raw.decode('utf-16-le', 'replace')

    def on_tm(self, payload):
        r = Reader(payload)
        headers = self.read_headers(r)
        req = r.u16()
        entry = {'request': req, 'headers': headers}
        e = self.engine
        try:
            if req == 5:
                iso = r.u8()
                name = self._b_varbyte_text(r)
                entry.update(isolation=iso, name=name)
                self.log('tm', **entry)
                self.check_descriptor(headers)
                e.settings['transaction isolation level'] = iso
                e.begin(name)
            elif req in (7, 8):
                name = self._b_varbyte_text(r)
                flags = r.u8()
                entry.update(name=name, flags=flags)
                new_iso = new_name = None
                if flags & 1:
                    new_iso = r.u8()
                    new_name = self._b_varbyte_text(r)
                    entry.update(new_isolation=new_iso, new_name=new_name)
                self.log('tm', **entry)
                self.check_descriptor(headers)
                if req == 7:
                    if e.trancount == 0:
                        raise SqlError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN "
                                       "TRANSACTION.")
                    e.commit()
                    to_savepoint = False
                else:
                    to_savepoint = bool(name) and name.lower() in e.savepoints
                    e.rollback(name or None)
                if flags & 1 and not to_savepoint:
                    e.begin(new_name)
            elif req == 9:
                name = self._b_varbyte_text(r)
                entry.update(name=name)
                self.log('tm', **entry)
                self.check_descriptor(headers)
                e.save(name)
            else:
                self.log('tm', **entry)
                raise SqlError(8522, 16, 'Transaction manager request %d is not supported by this server.' % req)
        except SqlError as err:
            self.error(err)
            return
        self.response.done(tk.TOK_DONE, 0, 0, 0)
