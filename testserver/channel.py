"""Byte transport of one connection: plain socket or TLS on memory BIOs.

TLS runs through ssl.SSLObject so that the handshake records can travel
inside PRELOGIN packets and the session can be dropped again after LOGIN7
(login-only encryption)."""
import select
import socket
import ssl
import struct

from .errors import ProtocolError, ConnectionGone
from . import tls_records

MAX_MESSAGE = 64 * 1024 * 1024


class Channel:
    def __init__(self, sock, idle_timeout):
        self.sock = sock
        self.sock.settimeout(idle_timeout)
        self.tls = None
        self.inbio = self.outbio = None
        self.rbuf = bytearray()
        self.pushback = []     # packets read ahead while answering
        self.closed = False
        # For records of the server's own making (the 'tls' fault): the
        # hello randoms, the key log, the records sent since the handshake.
        self.randoms = [None, None]
        self.keylog = None
        self.sent_records = [0, b'']
        self.rewriter = None

    # ---- raw bytes -----------------------------------------------------------

    def _recv(self):
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise ConnectionGone('idle time-out')
        except OSError as e:
            raise ConnectionGone(str(e))
        if not data:
            raise ConnectionGone('peer closed the connection')
        return data

    def _fill(self):
        data = self._recv()
        if self.tls is None:
            self.rbuf += data
            return
        self.inbio.write(data)
        self._drain_tls()

    def _drain_tls(self):
        while True:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                raise ConnectionGone('TLS closed by peer')
            except ssl.SSLError as e:
                raise ProtocolError('TLS error: %s' % e)
            if not chunk:
                break
            self.rbuf += chunk
        self._flush_tls()

    def _tls_output(self):
        """The records the TLS session has written so far, as they go out."""
        out = self.outbio.read() if self.outbio else b''
        if out and self.rewriter is not None:
            out = self.rewriter.rewrite(out)
        elif out:
            tls_records.count_records(out, self.sent_records)
        return out

    def _flush_tls(self):
        out = self._tls_output()
        if out:
            self._send_raw(out)

    def tls_inject(self, what, before=b''):
        """Sends records of the server's own making after what was written:
        'empty' (application data of no bytes), 'data' (application data of
        one byte), 'warning' (alert no_renegotiation), 'fatal' (alert
        bad_record_mac), 'close_notify', 'close_level0' / 'close_level3'
        (description close_notify under the levels 0 and 3, which TLS 1.2
        does not define), 'oversize' (16385 bytes of plaintext),
        'empty_flood' (33 empty records), 'hello_request' (a HelloRequest
        handshake message), 'empty_handshake' (a handshake record of no
        bytes), 'change_cipher_spec' (one after the handshake),
        'zero_length' (a record header of length 0, nothing sealed),
        'fin' (the socket's sending side shut, no close_notify), or 'cut'
        (the first 9 bytes of a sealed data record, its header and 4 bytes
        of its 40, then the sending side shut: a close inside a record,
        which SQL Server's own network layer can leave when its connection
        is reset mid-write). Names
        joined by '+' go out in one write, in that order
        ('close_notify+data', 'data+cut', 'warning+fin'); 'fin' and 'cut'
        only as the last. before: data sealed ahead of them, in the same
        write."""
        names = what.split('+')
        for name in names[:-1]:
            if name in ('fin', 'cut'):
                raise ValueError("TLS record '%s' ends the connection: nothing can follow it in '%s'" % (name, what))
        if before:
            self.tls.write(before)
        out = self._tls_output()
        kinds = {'empty': [(23, b'')], 'data': [(23, b'x')], 'warning': [(21, b'\x01\x64')],
                 'fatal': [(21, b'\x02\x14')], 'close_notify': [(21, b'\x01\x00')],
                 'close_level0': [(21, b'\x00\x00')], 'close_level3': [(21, b'\x03\x00')],
                 'oversize': [(23, b'x' * 16385)], 'empty_flood': [(23, b'')] * 33,
                 'hello_request': [(22, b'\x00\x00\x00\x00')], 'empty_handshake': [(22, b'')],
                 'change_cipher_spec': [(20, b'\x01')]}
        for name in names:
            if name == 'fin':
                if out:
                    self._send_raw(out)
                self.sock.shutdown(socket.SHUT_WR)
                return
            if name == 'zero_length':
                out += b'\x17\x03\x03\x00\x00'
                continue
            if name != 'cut' and name not in kinds:
                raise ValueError("unknown TLS record '%s'" % name)
            rewriter = self._record_rewriter()
            if name == 'cut':
                self._send_raw(out + rewriter.seal(23, b'x' * 16)[:9])
                self.sock.shutdown(socket.SHUT_WR)
                return
            out += b''.join(rewriter.seal(kind, body) for kind, body in kinds[name])
        self._send_raw(out)

    def _record_rewriter(self):
        """The sealer of the server's records from now on (made from the key
        log the first time it is needed)."""
        if self.rewriter is None:
            with open(self.keylog) as f:
                masters = dict(line.split()[1:] for line in f if line.startswith('CLIENT_RANDOM '))
            master = bytes.fromhex(masters[self.randoms[0].hex()])
            # The server's Finished was record 0 of its write keys.
            self.rewriter = tls_records.RecordRewriter(master, self.randoms[0], self.randoms[1],
                                                       self.tls.cipher()[0], 1 + self.sent_records[0])
        return self.rewriter

    def read_exact(self, n):
        while len(self.rbuf) < n:
            self._fill()
        out = bytes(self.rbuf[:n])
        del self.rbuf[:n]
        return out

    def _send_raw(self, data):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise ConnectionGone(str(e))

    def write(self, data):
        if self.tls is None:
            self._send_raw(data)
        else:
            self.tls.write(data)
            self._flush_tls()

    def readable(self, timeout=0.0):
        """True when bytes from the client wait (buffered or on the socket)."""
        if self.rbuf or self.pushback:
            return True
        if self.tls is not None and self.tls.pending():
            return True
        try:
            r, _, _ = select.select([self.sock], [], [], timeout)
        except (OSError, ValueError):
            return True
        return bool(r)

    def shutdown(self):
        """Ends the connection from a thread other than the one that reads it:
        that reader meets the end at once and closes the socket itself.
        (Closing it from here could hand its descriptor to the next accepted
        connection while the reader is about to read, and it would then read
        that connection's bytes.)"""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    # ---- packets --------------------------------------------------------------------

    def read_packet(self):
        """Returns (type, status, spid, packet id, payload)."""
        if self.pushback:
            return self.pushback.pop(0)
        head = self.read_exact(8)
        ptype, status, length, spid, pid, _window = struct.unpack('>BBHHBB', head)
        if length < 8:
            raise ProtocolError('packet length %d below the header size' % length)
        return ptype, status, spid, pid, self.read_exact(length - 8)

    def read_message(self):
        """Reads packets up to the end-of-message bit; returns (type, status, payload).

        status combines the first packet's bits (reset connection) with the
        last one's (end of message, ignore this message)."""
        ptype, status, _, _, payload = self.read_packet()
        parts = [payload]
        total = len(payload)
        first_status = status
        while not status & 0x01:
            t2, status, _, _, payload = self.read_packet()
            if t2 == 6:
                # attention inside an unfinished request: the request is dropped
                return 6, status, b''
            if t2 != ptype:
                raise ProtocolError('packet type %d inside a message of type %d' % (t2, ptype))
            total += len(payload)
            if total > MAX_MESSAGE:
                raise ProtocolError('message larger than %d bytes' % MAX_MESSAGE)
            parts.append(payload)
        return ptype, first_status | status, b''.join(parts)

    @staticmethod
    def packets(ptype, data, size, spid=0):
        """Splits data into packets of at most size bytes (header included)."""
        step = max(1, size - 8)
        out = []
        pid = 1
        for i in range(0, max(len(data), 1), step):
            chunk = data[i:i + step]
            last = i + step >= len(data)
            out.append(struct.pack('>BBHHBB', ptype, 1 if last else 0, len(chunk) + 8, spid, pid & 0xFF, 0) + chunk)
            pid += 1
        return out

    # ---- TLS -------------------------------------------------------------------------

    @staticmethod
    def flight_messages(out, size):
        """The server's handshake bytes as the payloads of its PRELOGIN
        messages: one message (size None), messages of `size` bytes cut
        anywhere, or (size 0) one message per TLS record."""
        if size is None:
            return [out]
        if size > 0:
            return [out[i:i + size] for i in range(0, len(out), size)]
        pieces, at = [], 0
        while at < len(out):
            end = at + 5 + (struct.unpack('>H', out[at + 3:at + 5])[0] if at + 5 <= len(out) else 0)
            pieces.append(out[at:end])
            at = end
        return pieces

    def handshake(self, ctx, packet_size, flight=None):
        """Runs a server handshake whose records travel in PRELOGIN packets.

        flight: a 'flight' fault, whose `size` cuts each flight of the
        server into several PRELOGIN messages (see flight_messages)."""
        self.inbio, self.outbio = ssl.MemoryBIO(), ssl.MemoryBIO()
        size = None if flight is None else (flight.size or 0)

        def send_flight(out):
            for piece in self.flight_messages(out, size):
                for p in self.packets(0x12, piece, packet_size):
                    self._send_raw(p)

        tls = ctx.wrap_bio(self.inbio, self.outbio, server_side=True)
        self.keylog = ctx.keylog_filename
        while True:
            ptype, _, payload = self.read_message()
            if ptype != 0x12:
                raise ProtocolError('packet type %d during the TLS handshake' % ptype)
            if self.randoms[0] is None:
                self.randoms[0] = tls_records.hello_random(payload)
            self.inbio.write(payload)
            done = False
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError as e:
                out = self.outbio.read()
                if out:
                    send_flight(out)
                raise ProtocolError('TLS handshake failed: %s' % e)
            out = self.outbio.read()
            if out and self.randoms[1] is None:
                self.randoms[1] = tls_records.hello_random(out)
            if out:
                send_flight(out)
            if done:
                break
        self.tls = tls
        return tls.version(), tls.cipher()

    def drop_tls(self):
        self.tls = None
        self.inbio = self.outbio = None
