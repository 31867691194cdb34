"""A minimal TDS client written for the server's own tests.

It builds PRELOGIN, LOGIN7, SQL batch, RPC and attention messages byte by byte
and walks response tokens for the few types these tests use (int, nvarchar),
so that the tests can look at exact packets, token order and status bits."""
import os
import socket
import struct
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

USER, PASSWORD = 'sa', 'Loopback#1'


def obfuscate(password):
    return bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in password.encode('utf-16-le'))


def packet(ptype, payload, status=1, spid=0, pid=1):
    return struct.pack('>BBHHBB', ptype, status, len(payload) + 8, spid, pid, 0) + payload


def prelogin_payload(encryption=2, instance=b'', mars=0):
    opts = [(0, bytes([9, 0, 0, 0, 0, 0])), (1, bytes([encryption])), (2, instance + b'\0'), (3, b'\0\0\0\0'),
            (4, bytes([mars]))]
    head_len = 5 * len(opts) + 1
    head, body = b'', b''
    for token, data in opts:
        head += struct.pack('>BHH', token, head_len + len(body), len(data))
        body += data
    return head + b'\xff' + body


def login7_payload(user=USER, password=PASSWORD, version=0x74000004, packet_size=4096, host='hostA', app='appB',
                   server='srvC', interface='ifD', language='', database='', type_flags=0, new_password=None):
    texts = [host, user, None, app, server, None, interface, language, database]
    fixed_len = 94
    var = b''
    pairs = b''
    for k, t in enumerate(texts):
        off = fixed_len + len(var)
        if k == 2:
            raw = obfuscate(password)
            pairs += struct.pack('<HH', off, len(password))
        elif t is None:
            raw = b''
            pairs += struct.pack('<HH', off, 0)
        else:
            raw = t.encode('utf-16-le')
            pairs += struct.pack('<HH', off, len(t))
        var += raw
    end = fixed_len + len(var)
    change_off, change_len = end, 0
    if new_password is not None:
        var += obfuscate(new_password)
        change_len = len(new_password)
        end = fixed_len + len(var)
    fixed = struct.pack('<LLLLLLBBBBlL', fixed_len + len(var), version, packet_size, 0x07000000, 1234, 0,
                        0xE0, 0x03, type_flags, 0x01 if new_password is not None else 0, -60, 0x409)
    fixed += pairs + b'\x01\x02\x03\x04\x05\x06' + struct.pack('<HHHHHHL', end, 0, end, 0, change_off,
                                                                  change_len, 0)
    assert len(fixed) == 94
    return fixed + var


def all_headers(descriptor=0, outstanding=1):
    return struct.pack('<LLHqL', 22, 18, 2, descriptor, outstanding)


class RawClient:
    def __init__(self, port, host='127.0.0.1', timeout=120):
        family = socket.AF_INET6 if ':' in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.buf = b''

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def send_message(self, ptype, payload, size=4096):
        step = size - 8
        chunks = [payload[i:i + step] for i in range(0, len(payload), step)] or [b'']
        for k, c in enumerate(chunks):
            self.send(packet(ptype, c, 1 if k == len(chunks) - 1 else 0, pid=(k + 1) % 256))

    def recv_exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError('server closed the connection')
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_packet(self):
        head = self.recv_exact(8)
        ptype, status, length = struct.unpack('>BBH', head[:4])
        return ptype, status, length, self.recv_exact(length - 8)

    def read_message(self):
        """Returns (payload, list of packet lengths)."""
        parts, lengths = [], []
        while True:
            ptype, status, length, payload = self.read_packet()
            parts.append(payload)
            lengths.append(length)
            if status & 1:
                return b''.join(parts), lengths

    def closed_by_server(self):
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, socket.timeout):
            return False if isinstance(sys.exc_info()[1], socket.timeout) else True

    def login(self, **kw):
        self.send_message(18, prelogin_payload())
        self.prelogin_answer = parse_prelogin(self.read_message()[0])
        self.send_message(16, login7_payload(**kw))
        return parse_tokens(self.read_message()[0])

    def batch(self, sql, descriptor=0):
        self.send_message(1, all_headers(descriptor) + sql.encode('utf-16-le'))
        return parse_tokens(self.read_message()[0])


def parse_prelogin(payload):
    out = {}
    pos = 0
    while payload[pos] != 0xFF:
        token, off, length = struct.unpack('>BHH', payload[pos:pos + 5])
        out[token] = payload[off:off + length]
        pos += 5
    return out


def _bvarchar(p, pos):
    n = p[pos]
    return p[pos + 1:pos + 1 + 2 * n].decode('utf-16-le'), pos + 1 + 2 * n


def _usvarchar(p, pos):
    n = struct.unpack_from('<H', p, pos)[0]
    return p[pos + 2:pos + 2 + 2 * n].decode('utf-16-le'), pos + 2 + 2 * n


class Described(dict):
    """COLMETADATA fields; `columns` keeps the description for later rows."""


def parse_tokens(p, prior=None):
    """Token list of a response: (name, fields) for the tokens these tests meet.

    prior: the `columns` of an earlier COLMETADATA, for rows that follow a
    COLMETADATA without columns (0xFFFF, an RPC with fNoMetaData)."""
    out = []
    pos = 0
    cols = []
    wide = True      # 7.2 and later: 8-byte row counts, 4-byte line numbers
    while pos < len(p):
        t = p[pos]
        pos += 1
        if t in (0xFD, 0xFE, 0xFF):
            status, cmd, count = struct.unpack_from('<HHQ' if wide else '<HHL', p, pos)
            pos += 12 if wide else 8
            out.append(({0xFD: 'DONE', 0xFE: 'DONEPROC', 0xFF: 'DONEINPROC'}[t],
                        {'status': status, 'cmd': cmd, 'count': count}))
        elif t in (0xAA, 0xAB):
            length = struct.unpack_from('<H', p, pos)[0]
            body = p[pos + 2:pos + 2 + length]
            pos += 2 + length
            number, state, severity = struct.unpack_from('<lBB', body, 0)
            text, q = _usvarchar(body, 6)
            server, q = _bvarchar(body, q)
            proc, q = _bvarchar(body, q)
            line = struct.unpack_from('<l' if len(body) - q >= 4 else '<H', body, q)[0]
            out.append(('ERROR' if t == 0xAA else 'INFO', {'number': number, 'state': state, 'class': severity,
                                                           'text': text, 'server': server, 'proc': proc,
                                                           'line': line}))
        elif t in (0xE3, 0xAD):
            length = struct.unpack_from('<H', p, pos)[0]
            body = p[pos + 2:pos + 2 + length]
            pos += 2 + length
            if t == 0xE3:
                out.append(('ENVCHANGE', {'type': body[0], 'body': body[1:]}))
            else:
                out.append(('LOGINACK', {'version': struct.unpack_from('>L', body, 1)[0]}))
                wide = out[-1][1]['version'] >= 0x72000000
        elif t == 0xAE:
            while p[pos] != 0xFF:
                pos += 1 + 4 + struct.unpack_from('<L', p, pos + 1)[0]
            pos += 1
            out.append(('FEATUREEXTACK', {}))
        elif t == 0x79:
            out.append(('RETURNSTATUS', {'value': struct.unpack_from('<l', p, pos)[0]}))
            pos += 4
        elif t == 0x81:
            n = struct.unpack_from('<H', p, pos)[0]
            pos += 2
            if n == 0xFFFF:
                cols = list(prior or [])
                meta = Described(names=None)
                meta.columns = cols
                out.append(('COLMETADATA', meta))
                continue
            cols = []
            for _ in range(n):
                usertype, flags, code = struct.unpack_from('<LHB', p, pos)
                pos += 7
                if code == 0x26:
                    size = p[pos]
                    pos += 1
                elif code == 0x38:
                    size = 4
                elif code == 0xE7:
                    size = struct.unpack_from('<H', p, pos)[0]
                    pos += 7
                else:
                    raise AssertionError('test client reads int and nvarchar only, got 0x%02X' % code)
                name, pos = _bvarchar(p, pos)
                cols.append((code, name, flags))
            meta = Described(names=[c[1] for c in cols], codes=[c[0] for c in cols], flags=[c[2] for c in cols])
            meta.columns = cols
            out.append(('COLMETADATA', meta))
        elif t in (0xD1, 0xD2):
            nulls = set()
            if t == 0xD2:
                nb = (len(cols) + 7) // 8
                bitmap = p[pos:pos + nb]
                pos += nb
                nulls = {i for i in range(len(cols)) if bitmap[i // 8] >> (i % 8) & 1}
            values = []
            for i, (code, _, _) in enumerate(cols):
                if i in nulls:
                    values.append(None)
                elif code == 0x38:
                    values.append(struct.unpack_from('<l', p, pos)[0])
                    pos += 4
                elif code == 0x26:
                    n = p[pos]
                    values.append(int.from_bytes(p[pos + 1:pos + 1 + n], 'little', signed=True) if n else None)
                    pos += 1 + n
                else:
                    n = struct.unpack_from('<H', p, pos)[0]
                    values.append(None if n == 0xFFFF else p[pos + 2:pos + 2 + n].decode('utf-16-le'))
                    pos += 2 + (0 if n == 0xFFFF else n)
            out.append(('ROW' if t == 0xD1 else 'NBCROW', {'values': values}))
        elif t == 0xAC:
            ordinal = struct.unpack_from('<H', p, pos)[0]
            name, pos = _bvarchar(p, pos + 2)
            status = p[pos]
            usertype, flags, code = struct.unpack_from('<LHB', p, pos + 1)
            pos += 8
            assert code == 0x26, 'test client reads int outputs only'
            n = p[pos + 1]           # after the TYPE_INFO length byte
            value = int.from_bytes(p[pos + 2:pos + 2 + n], 'little', signed=True) if n else None
            pos += 2 + n
            out.append(('RETURNVALUE', {'ordinal': ordinal, 'name': name, 'status': status, 'value': value}))
        else:
            raise AssertionError('unexpected token 0x%02X at %d' % (t, pos - 1))
    return out


def names(tokens):
    return [t[0] for t in tokens]


def find(tokens, name):
    return [f for n, f in tokens if n == name]


def ipv6_loopback():
    """Whether this machine can listen on ::1."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.bind(('::1', 0))
        s.close()
        return True
    except OSError:
        return False
