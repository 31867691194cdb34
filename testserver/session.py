"""One client connection: PRELOGIN, TLS, LOGIN7 and the request loop."""
import struct
import time
import traceback

from . import sqltypes as st
from . import tokens as tk, languages
from .channel import Channel
from .errors import ProtocolError, Attention, ConnectionGone
from .typeinfo import Reader, WireType
from .protocol import PT_BATCH, PT_RPC, PT_ATTENTION, PT_TM, PT_BULK, PT_REPLY, VERSIONS, PROC_IDS
from .response import Response
from .login import LoginHandling
from .requests import RequestHandling
from .bulk import BulkHandling
from .cursors import CursorHandling

BIG_MESSAGE = 1 << 20      # after a request this large, freed memory goes back to the system


def release_free_memory():
    from .server import release_free_memory as release
    release()


# Transaction-manager request types by name, for the text a fault's `match` sees.
TM_NAMES = {5: 'BEGIN', 7: 'COMMIT', 8: 'ROLLBACK', 9: 'SAVE'}

class Session(LoginHandling, RequestHandling, BulkHandling, CursorHandling):
    """One connection, on its own thread: login, then requests until the peer
    leaves, a fault closes it or a protocol error ends it."""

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
        self.login_settings = {}
        self.login_language = languages.DEFAULT
        self.mars = False          # PRELOGIN agreed on MARS: SMP after the login

    def log(self, kind, **fields):
        self.server.log_event(self.id, kind, **fields)

    # ---- main loop ----------------------------------------------------------------

    def run(self):
        self.log('connect', peer=str(self.addr[0]), port=self.addr[1])
        try:
            if self.login():
                if self.mars:
                    from .smp import SmpMux
                    self.smp_active = True      # no TDS answer outside SMP from here on
                    SmpMux(self).run()
                    return
                while True:
                    ptype, status, payload = self.channel.read_message()
                    self.requests += 1
                    self.dispatch(ptype, status, payload)
                    if len(payload) > BIG_MESSAGE:
                        payload = None
                        release_free_memory()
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

    def release(self):
        """Drops what the connection held (engine, buffers, prepared statements)."""
        self.engine = None
        self.response = None
        self.prepared = {}
        self.channel.rbuf = bytearray()
        self.channel.pushback = []

    def _protocol_error(self, text):
        if getattr(self, 'smp_active', False):
            return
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
        handler = {PT_BATCH: self.on_batch, PT_RPC: self.on_rpc, PT_TM: self.on_tm, PT_BULK: self.on_bulk}.get(ptype)
        if handler is None:
            raise ProtocolError('unexpected packet type %d after login' % ptype)
        r = self.response = Response(self, self.server.pick_fault(self, self._request_text(ptype, payload)))
        if reset:
            self.reset_session(keep_transaction=bool(status & 0x10))
        try:
            handler(payload)
            if self.engine is not None:
                self.engine.raise_stopped()     # an interruption that a handler let pass
        except Attention:
            self.log('attention', while_idle=False)
            r.abandon_for_attention()
        self.response = None
        r.finish()
        ending, self.ending = getattr(self, 'ending', None), None
        if ending:
            self.end_connection(ending)

    def end_connection(self, why):
        """Closes the connection after a fatal error (its transaction is rolled back with the session)."""
        raise ConnectionGone('ended by the server: %s' % why)

    def reset_session(self, keep_transaction):
        """What sp_reset_connection does before the request runs: SET options,
        prepared statements and the database go back to their login state, an
        open transaction is rolled back (unless the client asked to keep it)."""
        e = self.engine
        if e.trancount and not keep_transaction:
            e.rollback()
        e.settings.clear()
        e.settings.update(self.login_settings)
        e.language = self.login_language
        e.nocount = e.fmtonly = False
        if not e.sqlite_tx:
            e.drop_session_tables()      # a reset ends the session's #temporary tables, as on SQL Server
        self.prepared.clear()
        self.__dict__.get('cursors', {}).clear()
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
            if ptype == PT_BULK:
                return 'BULKLOAD'
            if ptype == PT_TM:                 # so that a fault's `match` can pick one
                return 'TM ' + TM_NAMES.get(r.u16(), 'OTHER')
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

    def _write_framed(self, data):
        """Writes data; under MARS in SMP DATA packets of at most a packet's
        worth of bytes each (one write is one DATA packet)."""
        step = self.packet_size if self.mars else max(len(data), 1)
        for at in range(0, len(data), step):
            self.channel.write(data[at:at + step])

    def _wait_sent(self, limit=10.0):
        """Under MARS: waits (up to limit seconds) until the session's queued
        DATA packets have left, as the client's window lets them."""
        stream = self.channel
        until = time.monotonic() + limit
        with stream.cond:
            while stream.outq and not stream.mux.gone and time.monotonic() < until:
                stream.cond.wait(0.05)

    def _answer_pause(self, seconds):
        """A pause inside one answer: under MARS the connection's other
        sessions' requests run meanwhile (the answer is made; only its
        sending waits)."""
        lock = getattr(self.mux, 'exec_lock', None) if self.mars else None
        if lock is None:
            time.sleep(seconds)
            return
        lock.release()
        try:
            time.sleep(seconds)
        finally:
            lock.acquire()

    def flood(self, fault, ptype=PT_REPLY, stream=b''):
        """The 'flood' fault: after the first `at` bytes of stream, packets of
        type ptype that never end the message (see Fault), until `hold`
        seconds have passed or the client has gone; then the connection is
        closed."""
        record = fault.record
        size = self.packet_size
        if record == 'empty':
            unit = struct.pack('>BBHHBB', ptype, 1, 8, self.spid, 1, 0)
        elif record == 'open':
            n = fault.size or 0
            unit = struct.pack('>BBHHBB', ptype, 0, 8 + n, self.spid, 1, 0) + bytes(n)
        else:
            if record == 'info':
                token = tk.message(False, 5701, 1, 0, 'i' * 2000, 'FLOOD', version=self.version)
            else:
                token = tk.envchange(1, 'flood', 'master')
            payload = token * max(1, (64 * 1024) // len(token))
            # One stream of whole tokens, cut into packets anywhere.
            unit = b''.join(struct.pack('>BBHHBB', ptype, 0, len(c) + 8, self.spid, 1, 0) + c
                            for c in (payload[i:i + size - 8] for i in range(0, len(payload), size - 8)))
        at = fault.at or 0
        head = b''
        if at:
            head = struct.pack('>BBHHBB', ptype, 0, at + 8, self.spid, 1, 0) + bytes(stream[:at])
        block = unit if fault.delay else unit * max(1, (256 * 1024) // len(unit))
        until = time.monotonic() + (fault.hold if fault.hold is not None else 30.0)
        if head:
            self.channel.write(head)
        while time.monotonic() < until:
            self.channel.write(block)
            if fault.delay:
                time.sleep(fault.delay)
        self.channel.close()
        raise ConnectionGone('closed by fault: the flood ended')

    def send_with_fault(self, stream, fault):
        """Sends one response message with the fault applied; see Fault."""
        kind = fault.kind
        if kind == 'flood':
            self.flood(fault, PT_REPLY, stream)
        if kind == 'columns':
            stream = self._wide_result(fault.size, fault.name)
        elif kind == 'truncate':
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
                self._write_framed(data[:at])
            time.sleep(0.05)
            self.channel.close()
            raise ConnectionGone('closed by fault after %d bytes' % at)
        if kind == 'tls':
            at = fault.at if fault.at is not None else len(data)
            if self.mars:
                # The records go on the connection's own TLS session, after
                # the session's DATA packets that carry the bytes before them.
                mux = self.channel.mux
                physical = mux.channel
                self._write_framed(data[:at])
                self._wait_sent()
                if fault.delay:
                    time.sleep(fault.delay)
                with mux.lock:
                    physical.tls_inject(fault.record)
            elif fault.delay:
                physical = self.channel
                self.channel.write(data[:at])
                time.sleep(fault.delay)
                self.channel.tls_inject(fault.record)
            else:
                # Without a delay the records follow in the same write.
                physical = self.channel
                self.channel.tls_inject(fault.record, before=data[:at])
            ending = {'close_notify', 'close_level0', 'close_level3', 'fatal', 'fin', 'cut'}
            if ending & set(fault.record.split('+')):
                # Held open (reading nothing) until the hold ends or the
                # server stops.
                until = time.monotonic() + (fault.hold if fault.hold else 0.05)
                while not physical.closed and time.monotonic() < until:
                    time.sleep(0.05)
                if physical is not self.channel:
                    physical.shutdown()     # the connection's reader closes it
                    self.channel.close()
                else:
                    physical.close()
                raise ConnectionGone('closed by fault: TLS %s after %d bytes' % (fault.record, at))
            if at < len(data):
                self._write_framed(data[at:])
            return
        if kind == 'duplicate':              # the whole message twice, in one write
            self.channel.write(data + data)
            return
        if kind == 'split':
            cuts = [0] + sorted(o for o in fault.offsets if 0 < o < len(data)) + [len(data)]
            # Under MARS each write is one SMP DATA packet, which carries at
            # most a packet's worth of bytes.
            step = self.packet_size if self.mars else len(data)
            for a, b in zip(cuts, cuts[1:]):
                for at in range(a, b, step):
                    self.channel.write(data[at:min(b, at + step)])
                if b < len(data) or fault.tail:
                    self._answer_pause(fault.delay if fault.delay is not None else 0.02)
            return
        if kind in ('pause', 'tiny'):
            for p in packets:
                self.channel.write(p)
                if fault.delay:
                    time.sleep(fault.delay)
            return
        self.channel.write(data)

    def _wide_result(self, count, name):
        """A result of `count` int columns named `name`, one row of zeros."""
        wt = self.wire(st.SqlType('int'), False)
        meta = tk.colmetadata([(name, wt, 0x08)] * count, self.version)
        return meta + tk.row([wt] * count, [0] * count) + tk.done(tk.DONE_COUNT, tk.CMD_SELECT, 1, self.version)

    # ---- engine callbacks -----------------------------------------------------------------------

    def wire(self, t, nullable):
        return WireType(t, nullable, self.version, self.cfg.plp_chunk, self.cfg.long_text_size)

    def result(self, columns, rows, metadata=True):
        wts = [self.wire(t, nullable) for _, t, nullable, _, _ in columns]
        for wt, col in zip(wts, columns):
            if wt.table_name is not None:     # text, ntext, image name their table
                wt.table_name = 'dbo.' + (col[3] or 'expression')
        # flags: nullable 0x01, updatability unknown 0x08, identity 0x10; a rowversion
        # column is read-only (updatability 0) with the user type of timestamp (80)
        meta = []
        for (name, _, nullable, _, identity), wt in zip(columns, wts):
            if identity == 'rowversion':
                wt.user_type = 80
                meta.append((name, wt, 0))
            else:
                meta.append((name, wt, (0x01 if nullable else 0) | (0x10 if identity else 0x08)))
        # without metadata (an RPC with fNoMetaData): the description sent before stands
        self.response.add(tk.colmetadata(meta, self.version) if metadata else b'\x81\xff\xff')
        rows = self._apply_textsize(columns, rows)
        fmt = self.cfg.row_format
        use_nbc = self.version >= st.TDS73B and fmt != 'row'
        for row in rows:
            if use_nbc and (fmt == 'nbcrow' or any(v is None for v in row)):
                self.response.add(tk.nbcrow(wts, row))
            else:
                self.response.add(tk.row(wts, row))

    def _apply_textsize(self, columns, rows):
        """SET TEXTSIZE n cuts text, ntext, image and max values to n bytes."""
        try:
            limit = int(self.engine.settings.get('textsize', '0'))
        except ValueError:
            limit = 0
        if limit <= 0:
            return rows
        cut = []
        for k, (_, t, _, _, _) in enumerate(columns):
            if t.name in ('text', 'image', 'ntext') or (t.is_max and t.name != 'xml'):
                cut.append((k, 2 if t.name in ('ntext', 'nvarchar') else 1))
        if not cut:
            return rows
        out = []
        for row in rows:
            row = list(row)
            for k, width in cut:
                if row[k] is not None:
                    row[k] = row[k][:limit // width]
            out.append(row)
        return out

    def statement_done(self, cmd, count):
        status = tk.DONE_COUNT if count is not None else 0
        self.response.done(self.done_token, status, cmd, count)

    def error(self, e, done=True):
        """The error's message and, unless done is False, the DONE of the statement it ended."""
        if getattr(e, 'fatal', False):
            self.ending = 'severity %d error %d' % (e.severity, e.number)
        line = 1 if e.line is None else e.line       # 0: an error in a procedure's arguments
        self.response.add(tk.message(True, e.number, e.state, e.severity, e.message, self.cfg.server_name,
                                     e.proc or '', line, self.version))
        for f in getattr(e, 'followed', ()):
            self.response.add(tk.message(True, f.number, f.state, f.severity, f.message, self.cfg.server_name,
                                         e.proc or '', line, self.version))
        if getattr(e, 'terminated', False):
            self.response.add(tk.message(False, 3621, 0, 0, 'The statement has been terminated.',
                                         self.cfg.server_name, e.proc or '', line, self.version))
        # a fatal error's DONE tells that the results, if any, are to be discarded
        if done:
            self.response.done(self.done_token,
                               tk.DONE_ERROR | (tk.DONE_SRVERROR if getattr(e, 'fatal', False) else 0), 0, 0)
        self.log('sql_error', number=e.number, message=e.message)

    def info(self, number, text, severity, state, line=1, proc=''):
        self.response.add(tk.message(False, number, state, severity, text, self.cfg.server_name, proc or '', line,
                                     self.version))

    def env_database(self, new, old):
        self.response.add(tk.envchange(1, new, old))

    def env_language(self, new, old):
        self.response.add(tk.envchange(2, new, old))

    def env_tran(self, kind, new, old):
        # Transaction ENVCHANGEs (8 and up) came with 7.2: a 7.1 server sends none.
        if self.response is not None and self.version >= st.TDS72:
            self.response.add(tk.envchange(kind, new, old))

    def proc_done(self, status, outputs, failed=False):
        self.response.add(tk.return_status(status))
        self.response.done(tk.TOK_DONEPROC, tk.DONE_ERROR if failed else 0, 0, 0)

    def record_set(self, key, value):
        self.log('set', option=key, value=value)



class MarsSession(Session):
    """One SMP session of a MARS connection: the request loop of Session on an
    SmpStream, sharing the connection's login, engine and prepared handles."""

    def __init__(self, parent, mux, stream):
        self.parent, self.mux = parent, mux
        self.server, self.addr, self.id = parent.server, parent.addr, parent.id
        self.cfg = parent.cfg
        self.channel = stream
        self.spid = parent.spid
        self.packet_size = parent.packet_size
        self.packet_id = 0
        self.version = parent.version
        self.engine = parent.engine
        self.user, self.app = parent.user, parent.app
        self.prepared = parent.prepared
        self.product_version = parent.product_version
        self.response = None
        self.done_token = tk.TOK_DONE
        self.requests = 0
        self.login_settings = parent.login_settings
        self.login_language = parent.login_language
        self.login_database = parent.login_database
        self.cursors = parent.__dict__.setdefault('cursors', {})
        self.mars = True

    @property
    def next_handle(self):
        return self.parent.next_handle

    @next_handle.setter
    def next_handle(self, value):
        self.parent.next_handle = value

    def log(self, kind, **fields):
        fields.setdefault('sid', self.channel.sid)
        self.server.log_event(self.id, kind, **fields)

    def serve(self):
        try:
            while True:
                ptype, status, payload = self.channel.read_message()
                self.requests += 1
                with self.mux.exec_lock:
                    self.engine.out = self
                    self.dispatch(ptype, status, payload)
        except ConnectionGone:
            pass
        except ProtocolError as e:
            self.log('protocol_error', message=str(e))
            self._protocol_error(str(e))

    def end_connection(self, why):
        # the whole connection ends, every session of it; first the answer
        # that ended it leaves whole (its error among it): its packets still
        # queued for the client's window wait for it, for 10 s at most
        stream = self.channel
        deadline = time.monotonic() + 10
        with stream.cond:
            while stream.outq and not stream.closed and not self.mux.gone and time.monotonic() < deadline:
                stream.cond.wait(0.05)
        self.log('disconnect', reason='ended by the server: %s' % why)
        self.parent.channel.shutdown()      # the connection's reader closes it
        raise ConnectionGone('ended by the server: %s' % why)

    def release(self):
        self.response = None
