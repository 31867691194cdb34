"""PRELOGIN, the TLS hand-off and LOGIN7 (methods of Session)."""
import struct

from . import sqltypes as st
from . import tokens as tk
from .channel import Channel
from .engine import Engine
from .errors import ProtocolError, ConnectionGone
from .response import Response
from .typeinfo import Reader
from .protocol import (PT_LOGIN7, PT_PRELOGIN, PT_REPLY, PRELOGIN_NAMES, ENC_OFF, ENC_ON, ENC_NOT_SUP, ENC_REQ,
                       VERSIONS, deobfuscate)

TDS71_FIRST = 0x71000000     # 7.1 as its first clients sent it; every lower value is refused


class LoginHandling:
    def login(self):
        ptype, _, payload = self.channel.read_message()
        if ptype != PT_PRELOGIN:
            # a client that does not start with PRELOGIN gets no answer at all
            self.refuse('expected PRELOGIN, got packet type %d' % ptype)
        options = self.parse_prelogin(payload)
        enc = self.answer_prelogin(options)
        if enc in (ENC_OFF, ENC_ON, ENC_REQ):
            try:
                flight = self.server.pick_fault(self, None, handshake=True)
                if flight is not None and flight.kind == 'flood':
                    self.channel.read_message()     # the ClientHello
                    self.flood(flight, 0x12)
                version, cipher = self.channel.handshake(self.server.tls_context(), self.packet_size, flight)
            except ProtocolError as e:
                self.log('tls_failed', message=str(e))
                raise ConnectionGone(str(e))
            self.log('tls', version=version, cipher=cipher[0], login_only=enc == ENC_OFF)
        ptype, _, payload = self.channel.read_message()
        if ptype != PT_LOGIN7:
            raise ProtocolError('expected LOGIN7, got packet type %d' % ptype)
        if enc == ENC_OFF:
            self.channel.drop_tls()
        return self.on_login7(payload)

    def refuse(self, why):
        """Closes the connection before the login without answering."""
        self.log('protocol_error', message=why)
        raise ConnectionGone(why)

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
        self.log('prelogin', options=logged, raw=payload,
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
        # MARS: on when the client asks for it and the server is set to allow it
        mars = bool(self.cfg.mars and options.get(4) and options[4][0] == 1)
        items = [(0, bytes([major, minor]) + struct.pack('>HH', build, 0)), (1, bytes([answer])),
                 (2, b'\x00' if inst_ok else b'\x01'), (3, b''), (4, b'\x01' if mars else b'\x00')]
        if self.cfg.prelogin_options is not None:
            # a test's own option table; the server then acts on its ENCRYPTION
            # value the way a client reads it (absent or unknown: not supported)
            items = [(token, bytes(data)) for token, data in self.cfg.prelogin_options]
            given = [data for token, data in items if token == 1 and data]
            answer = given[0][0] if given and given[0][0] <= ENC_REQ else ENC_NOT_SUP
            given = [data for token, data in items if token == 4 and data]
            mars = bool(given and given[0][0] == 1 and options.get(4) and options[4][0] == 1)
        self.mars = mars
        table_len = 5 * len(items) + 1
        head, body = bytearray(), bytearray()
        for token, data in items:
            head += struct.pack('>BHH', token, table_len + len(body), len(data))
            body += data
        head.append(0xFF)
        fault = self.server.pick_fault(self, None, prelogin=True)
        if fault is not None:
            self.send_with_fault(bytes(head + body), fault)
        else:
            for p in Channel.packets(PT_REPLY, bytes(head + body), self.packet_size, 0):
                self.channel.write(p)
        self.log('prelogin_answer', encryption=answer, instance_ok=inst_ok, mars=mars)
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
        # fChangePassword (OptionFlags3 0x01): the new password follows the
        # fixed part's AtchDBFile pair (7.2 and later), obfuscated like the password
        change_span = None
        new_password = None
        if of3 & 0x01:
            if fixed < 94:
                raise ProtocolError('LOGIN7 asks to change the password but has no ChangePassword field')
            cp_off, cp_count = struct.unpack_from('<HH', payload, 86)
            if cp_count > 128:
                raise ProtocolError('LOGIN7 new password of %d characters is longer than 128' % cp_count)
            if cp_count and (cp_off < fixed or cp_off + 2 * cp_count > len(payload)):
                raise ProtocolError('LOGIN7 ChangePassword (offset %d, length %d) lies outside the message'
                                    % (cp_off, cp_count))
            change_span = (cp_off, 2 * cp_count)
            new_password = deobfuscate(payload[cp_off:cp_off + 2 * cp_count]).decode('utf-16-le', 'replace')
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
        if change_span:
            co, cl = change_span
            masked[co:co + cl] = b'\0' * cl
        user = fields['UserName']
        with self.server._lock:
            expected = self.cfg.accounts.get(user)
            ok = expected is not None and expected == password
            if ok and new_password is not None and not (sspi_len or (of2 & 0x80)):
                # the account takes the new password at once, as ALTER LOGIN would
                self.cfg.accounts[user] = new_password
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
            'read_only_intent': bool(tflags & 0x20), 'change_password': new_password is not None,
            'raw': bytes(masked),
        }
        self.log('login7', **info)
        if ok and new_password is not None and not (sspi_len or (of2 & 0x80)):
            self.log('password_changed', user=user, password_length=len(new_password))
        if sspi_len or (of2 & 0x80):
            ok = False
        if tds_version < TDS71_FIRST:
            self.refuse('LOGIN7 asks for TDS version 0x%08X, below 7.1' % tds_version)
        version = min(max(tds_version, st.TDS71), VERSIONS[self.cfg.tds_version])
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
        # An ODBC-style login (fODBC) starts with ANSI_WARNINGS ON, as on SQL Server; others OFF.
        self.login_settings = {'ansi_warnings': 'ON' if of2 & 0x02 else 'OFF'}
        self.engine.settings.update(self.login_settings)
        self.engine.language = self.login_language = fields['Language'] or self.engine.language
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

