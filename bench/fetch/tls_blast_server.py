#!/usr/bin/env python3
"""tls_blast_server.py - the fetch benchmark's streaming TDS 7.4 server, with TLS.

It streams one big result of 10 columns of common kinds, and agrees to
encryption:

PRELOGIN  -> ENCRYPTION: ON when the client asks for encryption (ON or REQ),
             NOT_SUP when it does not (--encrypt auto, the default), so one
             server serves a clear and a fully encrypted client; --encrypt req
             answers REQ to every client, --encrypt off never encrypts.
             With encryption the TLS handshake follows, its records inside
             PRELOGIN packets; afterwards every TDS packet both ways travels
             inside TLS records directly on the socket (full encryption).
LOGIN7    -> any login accepted: ENVCHANGE(collation, packet size) + LOGINACK(7.4) + DONE
SQL batch -> COLMETADATA (10 columns) + N ROW (or NBCROW) tokens + DONE(count)
             for a batch that names the table `blast` (`top K` in it: the first
             K rows only); any other batch gets DONE only, but for two more:
             `wide`: --wide-rows rows of --wide-cols VARCHAR(MAX) values of
             --wide-bytes bytes each (long values that fill the fetch);
             `blob N` (optionally `blob N unknown`): one row of one
             VARBINARY(MAX) value of N bytes, its length announced (or sent as
             unknown), generated while it is sent so that the server holds
             one chunk of it at a time.

The certificate is a self-signed RSA one made at start (openssl req) in a
scratch folder. The token stream is encoded and packetized once; an encrypted
answer is encrypted in large chunks (--chunk bytes a call of SSLObject.write,
which OpenSSL turns into full 16 KiB records) and each chunk goes out with one
sendall(), so Python is not the bottleneck (run_fetch_tls.sh prints the
server's CPU time a run beside the driver's time). `--client PORT` is a
trivial client (plain byte counting, no row decoding) for a quick check of a
running server; encrypted, Python's own decryption bounds its rate.

Python 3 standard library and the openssl command only.
"""
import argparse
import datetime
import os
import re
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings

# Packet types (2.2.3.1.1) and token types (2.2.7).
PT_BATCH, PT_ATTENTION, PT_REPLY, PT_LOGIN7, PT_PRELOGIN = 0x01, 0x06, 0x04, 0x10, 0x12
TOK_COLMETADATA, TOK_ROW, TOK_NBCROW, TOK_DONE = 0x81, 0xD1, 0xD2, 0xFD
TOK_ENVCHANGE, TOK_LOGINACK, TOK_ERROR = 0xE3, 0xAD, 0xAA
DONE_FINAL, DONE_ERROR, DONE_COUNT, DONE_ATTN = 0x00, 0x02, 0x10, 0x20
CURCMD_SELECT = 0xC1
TDS74 = b'\x74\x00\x00\x04'        # LOGINACK TDSVersion, sent big-endian
SPID = 51
DEFAULT_PACKET = 4096
MAX_PACKET = 32767

# SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, CI/AS flags, SortId 52 -> code page 1252.
COLLATION = bytes.fromhex('0904d00034')
CODEPAGE = 'cp1252'

# (name, TYPE_INFO, nullable) in select-list order; types from 2.2.5.4.
COLUMNS = [
    ('id',   b'\x38', False),                                     # INT4TYPE: INT NOT NULL
    ('big',  b'\x26\x08', True),                                  # INTNTYPE(8): BIGINT
    ('flt',  b'\x6d\x08', True),                                  # FLTNTYPE(8): FLOAT
    ('nvc',  b'\xe7' + struct.pack('<H', 100) + COLLATION, True),  # NVARCHAR(50)
    ('vc',   b'\xa7' + struct.pack('<H', 20) + COLLATION, True),   # VARCHAR(20)
    ('dec',  b'\x6a\x09\x12\x04', True),                          # DECIMALNTYPE(9): DECIMAL(18,4)
    ('dt2',  b'\x2a\x07', True),                                  # DATETIME2NTYPE: DATETIME2(7)
    ('bit',  b'\x68\x01', True),                                  # BITNTYPE: BIT
    ('vbin', b'\xa5' + struct.pack('<H', 16), True),              # BIGVARBINARYTYPE: VARBINARY(16)
    ('nint', b'\x26\x04', True),                                  # INTNTYPE(4): INT, NULL every 3rd row
]

# ---------------------------------------------------------------- row values
ALPHABET = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'
EPOCH = datetime.datetime(2024, 1, 1)
EPOCH_DAYS = EPOCH.date().toordinal() - 1      # DATE counts days since 0001-01-01
TICKS_PER_DAY = 86400 * 10**7                  # DATETIME2(7) time unit: 100 ns


def wire_values(i):
    """Row i (0-based) as wire-level values: the one definition of the data."""
    nvc = (f'r{i}:' + ALPHABET)[:5 + (i * 7) % 26]             # 5..30 chars
    vc = f'code-{(i * 31) % 99991}'                            # 6..10 chars
    dec = (i * 12345 + 6789) * (-1 if i % 2 else 1)             # unscaled, scale 4
    ticks = i * 37 * 10**7 + (i * 1234567) % 10**7              # +37 s a row, 7 digits
    vbin = (struct.pack('>I', i) * 4)[:1 + i % 16]              # 1..16 bytes
    nint = None if i % 3 == 2 else -(i + 1)                     # NULL every 3rd row
    return (i + 1, i * 1_000_000_007 - 500_000_000_000_000, i / 8 - 1000.25,
            nvc, vc, dec, ticks, i % 2, vbin, nint)


# ---------------------------------------------------------------- encoding
def b_varchar(s):
    return bytes([len(s)]) + s.encode('utf-16-le')


def us_varchar(s):
    return struct.pack('<H', len(s)) + s.encode('utf-16-le')


def colmetadata():
    out = bytearray(struct.pack('<BH', TOK_COLMETADATA, len(COLUMNS)))
    for name, type_info, nullable in COLUMNS:
        out += struct.pack('<IH', 0, 0x0001 if nullable else 0x0000)  # UserType, Flags
        out += type_info + b_varchar(name)
    return bytes(out)


def done(status, rowcount=0, curcmd=0):
    return struct.pack('<BHHQ', TOK_DONE, status, curcmd, rowcount)


def encode_rows(n, nbcrow):
    """ROW: token, then every column. NBCROW: token, 2-byte null bitmap, non-null columns."""
    head = struct.Struct('<BiBqBdH' if not nbcrow else '<BHiBqBdH').pack
    mid = struct.Struct('<BBQBQBBH').pack
    u16 = struct.Struct('<H').pack
    nint_pack = struct.Struct('<Bi').pack
    out = bytearray()
    for i in range(n):
        id_, big, flt, nvc, vc, dec, ticks, bit, vbin, nint = wire_values(i)
        nvcb, vcb = nvc.encode('utf-16-le'), vc.encode(CODEPAGE)
        days, tod = divmod(ticks, TICKS_PER_DAY)
        dt2 = tod | ((EPOCH_DAYS + days) << 40)     # 5-byte time, then 3-byte date
        if nbcrow:
            out += head(TOK_NBCROW, 0x0200 if nint is None else 0, id_, 8, big, 8, flt, len(nvcb))
        else:
            out += head(TOK_ROW, id_, 8, big, 8, flt, len(nvcb))
        out += nvcb
        out += u16(len(vcb))
        out += vcb
        out += mid(9, dec >= 0, abs(dec), 8, dt2, 1, bit, len(vbin))
        out += vbin
        if nint is not None:
            out += nint_pack(4, nint)
        elif not nbcrow:
            out += b'\x00'                           # INTN NULL: length 0
    return out


def packetize(data, size, ptype=PT_REPLY):
    """Split a message into packets of at most `size` bytes (8-byte header each)."""
    body = size - 8
    count = max(1, -(-len(data) // body))
    view = memoryview(data)
    out = bytearray()
    for k in range(count):
        chunk = view[k * body:(k + 1) * body]
        out += struct.pack('>BBHHBB', ptype, 1 if k == count - 1 else 0,
                           len(chunk) + 8, SPID, (k + 1) % 256, 0)
        out += chunk
    return out


def prelogin_reply(encryption):
    # Options: VERSION, ENCRYPTION, INSTOPT, THREADID (empty), MARS=off.
    options = [(0x00, bytes([16, 0, 0x07, 0xD0, 0, 0])), (0x01, bytes([encryption])),
               (0x02, b'\x00'), (0x03, b''), (0x04, b'\x00')]
    offset = 5 * len(options) + 1
    table, data = bytearray(), bytearray()
    for token, value in options:
        table += struct.pack('>BHH', token, offset + len(data), len(value))
        data += value
    return bytes(table + b'\xff' + data)


def login_reply(packet_size):
    size = str(packet_size)
    envs = [b'\x07' + bytes([len(COLLATION)]) + COLLATION + b'\x00',  # type 7: collation (jTDS needs it)
            b'\x04' + b_varchar(size) + b_varchar(size)]                 # type 4: packet size
    ack = struct.pack('<B', 1) + TDS74 + b_varchar('tls_blast_server') + bytes([16, 0, 0x07, 0xD0])
    return (b''.join(struct.pack('<BH', TOK_ENVCHANGE, len(env)) + env for env in envs)
            + struct.pack('<BH', TOK_LOGINACK, len(ack)) + ack + done(DONE_FINAL))


def error_reply(text, number=50000):
    body = (struct.pack('<iBB', number, 1, 16) + us_varchar(text)
            + b_varchar('tls_blast_server') + b_varchar('') + struct.pack('<i', 0))
    return struct.pack('<BH', TOK_ERROR, len(body)) + body + done(DONE_ERROR)


PLP_UNKNOWN = 0xFFFFFFFFFFFFFFFE
VARCHAR_MAX = b'\xa7\xff\xff' + COLLATION
VARBINARY_MAX = b'\xa5\xff\xff'


def long_colmetadata(names, type_info):
    out = bytearray(struct.pack('<BH', TOK_COLMETADATA, len(names)))
    for name in names:
        out += struct.pack('<IH', 0, 0x0001) + type_info + b_varchar(name)
    return bytes(out)


def wide_stream(rows, cols, size):
    """`wide`: rows of cols VARCHAR(MAX) values, each one PLP chunk of size bytes."""
    names = [f'w{c}' for c in range(cols)]
    out = bytearray(long_colmetadata(names, VARCHAR_MAX))
    body = bytes((ALPHABET.encode() * (size // len(ALPHABET) + 1))[:size])
    for i in range(rows):
        out.append(TOK_ROW)
        for c in range(cols):
            mark = f'{i}:{c}:'.encode()[:size]
            out += struct.pack('<QI', size, size) + mark + body[len(mark):] + b'\0\0\0\0'
    return bytes(out + done(DONE_COUNT, rows, CURCMD_SELECT))


def blob_pieces(size, unknown, chunk=1 << 20):
    """`blob N`: the token stream of one VARBINARY(MAX) value, in pieces of about chunk bytes."""
    yield long_colmetadata(['b'], VARBINARY_MAX) + bytes([TOK_ROW]) + struct.pack('<Q', PLP_UNKNOWN if unknown else size)
    pattern = bytes(range(256)) * (chunk // 256)
    left = size
    while left > 0:
        n = min(left, chunk)
        yield struct.pack('<I', n) + pattern[:n]
        left -= n
    yield b'\0\0\0\0' + done(DONE_COUNT, 1, CURCMD_SELECT)


def write_packetized(conn, pieces, size):
    """Sends a token stream given in pieces as packets of size bytes, about 1 MiB a write."""
    body = size - 8
    pending = bytearray()
    number = 0
    for piece in pieces:
        pending += piece
        if len(pending) <= body:
            continue
        whole = (len(pending) - 1) // body * body       # keep at least one byte for the last packet
        out = bytearray()
        for k in range(0, whole, body):
            number += 1
            out += struct.pack('>BBHHBB', PT_REPLY, 0, size, SPID, number % 256, 0) + pending[k:k + body]
        del pending[:whole]
        conn.write(out)
    number += 1
    conn.write(struct.pack('>BBHHBB', PT_REPLY, 1, len(pending) + 8, SPID, number % 256, 0) + pending)


BLOB_QUERY = re.compile(r'\bblob\s+(\d+)(\s+unknown)?', re.IGNORECASE)
TOP_QUERY = re.compile(r'\btop\s+(\d+)', re.IGNORECASE)
WIDE_QUERY = re.compile(r'\bwide\b', re.IGNORECASE)


# ---------------------------------------------------------------- serving
class Response:
    """The encoded token stream and its packetizations, one per packet size."""

    def __init__(self, rows, nbcrow, stream=None):
        self.rows = rows
        self.stream = stream if stream is not None else (
            colmetadata() + encode_rows(rows, nbcrow) + done(DONE_COUNT, rows, CURCMD_SELECT))
        self._packets = {}
        self._lock = threading.Lock()

    def packets(self, size):
        with self._lock:
            if size not in self._packets:
                self._packets[size] = bytes(packetize(self.stream, size))
            return self._packets[size]


class Conn:
    """One connection's byte transport: the plain socket, or TLS on memory BIOs."""

    def __init__(self, sock, chunk):
        self.sock = sock
        self.chunk = chunk
        self.tls = None
        self.inbio = self.outbio = None
        self.rbuf = bytearray()

    def _recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError('peer closed the connection')
        return data

    def _fill(self):
        data = self._recv()
        if self.tls is None:
            self.rbuf += data
            return
        self.inbio.write(data)
        while True:
            try:
                part = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                raise ConnectionError('TLS closed by the peer')
            if not part:
                break
            self.rbuf += part
        self._flush()

    def _flush(self):
        out = self.outbio.read()
        if out:
            self.sock.sendall(out)

    def read_exact(self, n):
        while len(self.rbuf) < n:
            self._fill()
        out = bytes(self.rbuf[:n])
        del self.rbuf[:n]
        return out

    def read_message(self):
        """One client message: (packet type, payload of all its packets)."""
        payload = bytearray()
        while True:
            ptype, status, length = struct.unpack('>BBH', self.read_exact(8)[:4])
            if length < 8:
                raise ConnectionError(f'packet length {length} below the header size')
            payload += self.read_exact(length - 8)
            if status & 0x01:                   # EOM
                return ptype, bytes(payload)

    def write(self, data):
        if self.tls is None:
            self.sock.sendall(data)
            return
        view = memoryview(data)
        for k in range(0, len(view), self.chunk):
            self.tls.write(view[k:k + self.chunk])
            self._flush()

    def handshake(self, ctx, packet_size):
        """Server side of a TLS handshake whose records travel in PRELOGIN packets."""
        self.inbio, self.outbio = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(self.inbio, self.outbio, server_side=True)
        while True:
            ptype, payload = self.read_message()
            if ptype != PT_PRELOGIN:
                raise ConnectionError(f'packet type 0x{ptype:02x} during the TLS handshake')
            self.inbio.write(payload)
            finished = False
            try:
                tls.do_handshake()
                finished = True
            except ssl.SSLWantReadError:
                pass
            out = self.outbio.read()
            if out:
                self.sock.sendall(packetize(out, packet_size, PT_PRELOGIN))
            if finished:
                break
        if self.rbuf:
            raise ConnectionError('clear bytes after the TLS handshake')
        self.tls = tls
        return tls.version(), tls.cipher()[0]


def client_encryption(payload):
    """The ENCRYPTION option of a client's PRELOGIN (NOT_SUP when absent)."""
    pos = 0
    while pos + 5 <= len(payload) and payload[pos] != 0xFF:
        token, offset, length = struct.unpack('>BHH', payload[pos:pos + 5])
        if token == 0x01 and length >= 1 and offset < len(payload):
            return payload[offset]
        pos += 5
    return 2


def batch_text(payload):
    """SQL text of a batch: skip ALL_HEADERS (TDS 7.2+) when it is there."""
    skip = struct.unpack('<I', payload[:4])[0] if len(payload) >= 4 else 0
    if not 4 <= skip <= len(payload):
        skip = 0
    return payload[skip:].decode('utf-16-le', 'replace')


BLAST_QUERY = re.compile(r'\bblast\b', re.IGNORECASE)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            self.serve()
        except (ConnectionError, ssl.SSLError, struct.error) as e:
            if self.server.verbose:
                log(f'connection ended: {e!r}')

    def serve(self):
        srv = self.server
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Conn(sock, srv.chunk)
        size = DEFAULT_PACKET
        while True:
            try:
                ptype, payload = conn.read_message()
            except ConnectionError:
                return
            if ptype == PT_PRELOGIN and conn.tls is None:
                asked = client_encryption(payload)
                if srv.encrypt == 'req':
                    answer = 3
                elif srv.encrypt == 'auto' and asked in (1, 3):
                    answer = 1
                else:
                    answer = 2
                conn.write(packetize(prelogin_reply(answer), size))
                if answer != 2:
                    version, cipher = conn.handshake(srv.ctx, size)
                    if srv.verbose:
                        log(f'TLS: {version} {cipher}')
            elif ptype == PT_LOGIN7:
                version, asked = struct.unpack('<II', payload[4:12])
                size = min(max(asked, 512), MAX_PACKET) if asked else DEFAULT_PACKET
                if srv.verbose:
                    log(f'login: client TDS 0x{version:08x}, packet size {asked} -> {size}')
                srv.response.packets(size)
                conn.write(packetize(login_reply(size), DEFAULT_PACKET))
            elif ptype == PT_BATCH:
                text = batch_text(payload)
                blob, top, wide = BLOB_QUERY.search(text), TOP_QUERY.search(text), WIDE_QUERY.search(text)
                if blob:
                    if srv.verbose:
                        log(f'batch (one value of {blob.group(1)} bytes): {text[:70]!r}')
                    write_packetized(conn, blob_pieces(int(blob.group(1)), bool(blob.group(2))), size)
                    continue
                if wide or (top and BLAST_QUERY.search(text)):
                    answer = srv.wide() if wide else srv.top(int(top.group(1)))
                    if srv.verbose:
                        log(f'batch ({answer.rows} rows): {text[:70]!r}')
                    conn.write(answer.packets(size))
                    continue
                setup = BLAST_QUERY.search(text) is None
                if srv.verbose:
                    log(f'batch ({"DONE only" if setup else f"{srv.response.rows} rows"}): {text[:70]!r}')
                conn.write(packetize(done(DONE_FINAL), size) if setup else srv.response.packets(size))
            elif ptype == PT_ATTENTION:
                conn.write(packetize(done(DONE_ATTN), size))
            else:
                conn.write(packetize(error_reply(f'tls_blast_server: request type 0x{ptype:02x} '
                                                 'not supported'), size))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def setup_answers(self, args):
        self.nbcrow, self.wide_shape = args.nbcrow, (args.wide_rows, args.wide_cols, args.wide_bytes)
        self._answers, self._answers_lock = {}, threading.Lock()

    def _answer(self, key, make):
        with self._answers_lock:
            if key not in self._answers:
                self._answers[key] = make()
            return self._answers[key]

    def wide(self):
        """The `wide` answer, encoded on its first query."""
        rows = self.wide_shape[0]
        return self._answer('wide', lambda: Response(rows, False, wide_stream(*self.wide_shape)))

    def top(self, rows):
        """The first rows of blast, encoded on the first query of that count."""
        rows = min(rows, self.response.rows)
        return self._answer(('top', rows), lambda: Response(rows, self.nbcrow))


def log(text):
    print(f'tls_blast_server: {text}', file=sys.stderr, flush=True)


def make_context(folder, ciphers):
    """A server context with a fresh self-signed RSA 2048 certificate."""
    key, cert = os.path.join(folder, 'key.pem'), os.path.join(folder, 'cert.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
                    '-out', cert, '-days', '2', '-subj', '/CN=localhost',
                    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with warnings.catch_warnings():             # TLS 1.0 is deprecated: the client may offer it
        warnings.simplefilter('ignore', DeprecationWarning)
        ctx.minimum_version = ssl.TLSVersion.TLSv1
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    # The client's order decides the suite (as a server that honours its
    # list would); @SECLEVEL=0 lets the plain-RSA suites of TLS 1.0-1.2 in.
    ctx.options &= ~ssl.OP_CIPHER_SERVER_PREFERENCE
    ctx.set_ciphers(ciphers)
    ctx.load_cert_chain(cert, key)
    return ctx


# ---------------------------------------------------------------- trivial client
def next_block(conn):
    """The next block of answer bytes, decrypted when TLS runs: up to 1 MiB."""
    while True:
        if conn.tls is None:
            data = conn.sock.recv(1 << 20)
            if not data:
                raise ConnectionError('server closed the connection')
            return data
        try:
            data = conn.tls.read(1 << 20)
            if not data:
                raise ConnectionError('TLS closed by the server')
            return data
        except ssl.SSLWantReadError:
            more = conn.sock.recv(1 << 20)
            if not more:
                raise ConnectionError('server closed the connection')
            conn.inbio.write(more)


def probe(port, packet, encrypt):
    """Login and one blast query, counting the answer's bytes: the server's own rate."""
    sock = socket.create_connection(('127.0.0.1', port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = Conn(sock, 1 << 20)
    # PRELOGIN: VERSION and ENCRYPTION only.
    opts = struct.pack('>BHHBHH', 0x00, 11, 6, 0x01, 17, 1) + b'\xff' + bytes(6) + bytes([1 if encrypt else 2])
    conn.write(packetize(opts, packet, PT_PRELOGIN))
    _, answer = conn.read_message()
    enc = client_encryption(answer)
    cipher = 'none'
    if enc in (1, 3):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(os.environ.get('PROBE_CIPHERS', 'AES256-SHA:@SECLEVEL=0'))
        conn.inbio, conn.outbio = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(conn.inbio, conn.outbio, server_side=False)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                out = conn.outbio.read()
                if out:
                    sock.sendall(packetize(out, packet, PT_PRELOGIN))
                _, payload = conn.read_message()
                conn.inbio.write(payload)
        out = conn.outbio.read()
        if out:
            sock.sendall(packetize(out, packet, PT_PRELOGIN))
        conn.tls = tls
        cipher = tls.cipher()[0]
    login = struct.pack('<IIII', 36, 0x74000004, packet, 0) + bytes(20)
    conn.write(packetize(login, packet, PT_LOGIN7))
    conn.read_message()
    sql = 'select * from blast'.encode('utf-16-le')
    conn.write(packetize(struct.pack('<IIHQI', 22, 18, 2, 0, 1) + sql, packet, PT_BATCH))
    start = time.perf_counter()
    total, skip, last, finished = 0, 0, False, False
    head = bytearray()
    data = bytes(conn.rbuf)                     # read ahead with the login's answer
    conn.rbuf.clear()
    while not finished:                         # walk the packet headers, keep no payload
        if not data:
            data = next_block(conn)
        pos, n = 0, len(data)
        while pos < n and not finished:
            if not skip:
                take = min(8 - len(head), n - pos)
                head += data[pos:pos + take]
                pos += take
                if len(head) < 8:
                    continue
                _, status, length = struct.unpack('>BBH', head[:4])
                head.clear()
                total += length
                skip, last = length - 8, bool(status & 0x01)
            step = min(skip, n - pos)
            skip -= step
            pos += step
            finished = last and not skip
        data = b''
    seconds = time.perf_counter() - start
    sock.close()
    return total, seconds, cipher


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--port', type=int, default=0, help='TCP port on 127.0.0.1 (0: any free one)')
    ap.add_argument('--rows', type=int, default=1_000_000, help='rows in the result set')
    ap.add_argument('--nbcrow', action='store_true', help='send rows as NBCROW instead of ROW')
    ap.add_argument('--encrypt', choices=('auto', 'req', 'off'), default='auto',
                    help='auto: encrypt when the client asks; req: always; off: never')
    ap.add_argument('--ciphers', default='ALL:@SECLEVEL=0', help='OpenSSL cipher list of the server')
    ap.add_argument('--wide-rows', type=int, default=1000, help='rows of the `wide` result')
    ap.add_argument('--wide-cols', type=int, default=10, help='VARCHAR(MAX) columns of the `wide` result')
    ap.add_argument('--wide-bytes', type=int, default=100_000, help='bytes of each `wide` value')
    ap.add_argument('--chunk', type=int, default=1 << 20, help='bytes encrypted a call')
    ap.add_argument('--max-seconds', type=float, default=3600, help='stop after this long')
    ap.add_argument('--client', type=int, metavar='PORT',
                    help='run the trivial client against a server on PORT instead (clear, then encrypted)')
    ap.add_argument('--packet', type=int, default=DEFAULT_PACKET, help='the trivial client\'s packet size')
    ap.add_argument('-v', '--verbose', action='store_true', help='log every request')
    args = ap.parse_args()

    if args.client:
        for encrypt in (False, True):
            total, seconds, cipher = probe(args.client, args.packet, encrypt)
            print(f'probe {"encrypted" if encrypt else "clear"} cipher {cipher} bytes {total} '
                  f'seconds {seconds:.6f} MB/s {total / seconds / 1e6:.0f}', flush=True)
        return

    t0 = time.perf_counter()
    folder = tempfile.mkdtemp(prefix='tlsblast.')
    try:
        ctx = make_context(folder, args.ciphers)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    response = Response(args.rows, args.nbcrow)
    response.packets(DEFAULT_PACKET)
    server = Server(('127.0.0.1', args.port), Handler)
    server.response, server.verbose, server.ctx = response, args.verbose, ctx
    server.encrypt, server.chunk = args.encrypt, args.chunk
    server.setup_answers(args)
    stopper = threading.Timer(args.max_seconds, server.shutdown)
    stopper.daemon = True
    stopper.start()
    print(f'ready port={server.server_address[1]} rows={args.rows} '
          f'stream_bytes={len(response.stream)} '
          f'bytes_at_{DEFAULT_PACKET}={len(response.packets(DEFAULT_PACKET))} '
          f'encode_seconds={time.perf_counter() - t0:.1f}', flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == '__main__':
    main()
