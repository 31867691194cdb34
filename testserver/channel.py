"""Byte transport of one connection: plain socket or TLS on memory BIOs.

TLS runs through ssl.SSLObject so that the handshake records can travel
inside PRELOGIN packets and the session can be dropped again after LOGIN7
(login-only encryption)."""
import select
import socket
import ssl
import struct

from .errors import ProtocolError, ConnectionGone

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

    def _flush_tls(self):
        out = self.outbio.read() if self.outbio else b''
        if out:
            self._send_raw(out)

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

    def handshake(self, ctx, packet_size):
        """Runs a server handshake whose records travel in PRELOGIN packets."""
        self.inbio, self.outbio = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(self.inbio, self.outbio, server_side=True)
        while True:
            ptype, _, payload = self.read_message()
            if ptype != 0x12:
                raise ProtocolError('packet type %d during the TLS handshake' % ptype)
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
                    for p in self.packets(0x12, out, packet_size):
                        self._send_raw(p)
                raise ProtocolError('TLS handshake failed: %s' % e)
            out = self.outbio.read()
            if out:
                for p in self.packets(0x12, out, packet_size):
                    self._send_raw(p)
            if done:
                break
        self.tls = tls
        return tls.version(), tls.cipher()

    def drop_tls(self):
        self.tls = None
        self.inbio = self.outbio = None
