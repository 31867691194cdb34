"""Session multiplexing (SMP) for multiple active result sets.

After a login whose PRELOGIN agreed on MARS, every byte of the connection is
an SMP packet: a 16-byte header (SMID 0x53, FLAGS, SID, LENGTH, SEQNUM, WNDW;
little-endian) and, for DATA, one TDS packet. The client opens sessions with
SYN and closes them with FIN (answered with a FIN); DATA packets are numbered
1, 2, ... per session and direction and may not pass the receiver's window
(WNDW: the highest number it accepts, 4 at first); ACK only moves a window.

Each session runs as a logical connection on its own thread. All sessions of
one connection share its login, engine (transaction, SET options, database)
and prepared handles; their requests run one at a time. Answers never wait for
the client's window inside a request: the packets are queued and leave as the
client's windows open, so a result that the client has not read yet does not
keep another session's request from running.

With the log_smp setting, every SMP packet is an `smp_packet` event: dir
('in' from the client, 'out' to it), flags ('syn', 'ack', 'fin', 'data'),
sid, seq, window and length.

A packet that breaks the rules (bad SMID or FLAGS, unknown or reused session
id, a sequence number out of order or beyond the window, a lowered window, a
length below 16 or above the packet size) ends the whole connection, with a
`protocol_error` event."""
import collections
import struct
import threading
import traceback

from .channel import Channel
from .errors import ProtocolError, ConnectionGone

HEADER = struct.Struct('<BBHLLL')
SMID = 0x53
SYN, ACK, FIN, DATA = 0x01, 0x02, 0x04, 0x08
WINDOW = 4                  # the first window of both sides
_FLAG_NAMES = {SYN: 'syn', ACK: 'ack', FIN: 'fin', DATA: 'data'}


def _after(a, b):
    """a > b in 32-bit sequence arithmetic."""
    return a != b and ((a - b) & 0xFFFFFFFF) < 0x80000000


class SmpStream(Channel):
    """One SMP session, seen by its request loop as a Channel."""

    def __init__(self, mux, sid, client_window):
        self.mux, self.sid = mux, sid
        self.tls = None
        self.inbio = self.outbio = None
        self.rbuf = bytearray()
        self.pushback = []
        self.closed = False          # this side is done with the session
        self.peer_closed = False     # the client's FIN has arrived
        self.inbox = collections.deque()
        self.recv_seq = 0            # last DATA number received
        self.recv_window = WINDOW    # highest DATA number accepted
        self.announced = WINDOW      # the window last sent to the client
        self.send_seq = 0            # last DATA number sent
        self.send_window = client_window
        self.outq = collections.deque()
        self.cond = threading.Condition(mux.lock)

    # ---- reading (the session's thread) ---------------------------------------

    def _fill(self):
        with self.cond:
            while not self.inbox:
                if self.peer_closed or self.mux.gone:
                    raise ConnectionGone('session %d closed by the client' % self.sid)
                self.cond.wait(1.0)
            self.rbuf += self.inbox.popleft()
            # one more packet may come for each packet taken
            self.recv_window = (self.recv_window + 1) & 0xFFFFFFFF
            if ((self.recv_window - self.announced) & 0xFFFFFFFF) >= 2 or not self.inbox:
                self.mux.send_control(self, ACK)

    def readable(self, timeout=0.0):
        if self.rbuf or self.pushback:
            return True
        with self.cond:
            if not self.inbox and timeout > 0 and not (self.peer_closed or self.mux.gone):
                self.cond.wait(timeout)
            return bool(self.inbox) or self.peer_closed or self.mux.gone

    # ---- writing ----------------------------------------------------------------

    def write(self, data):
        with self.cond:
            if self.closed or self.mux.gone:
                raise ConnectionGone('session %d is closed' % self.sid)
            self.outq.append(bytes(data))
            self.mux.pump(self)

    def close(self):
        """The session's thread ends: answers the client's FIN (if not yet)."""
        with self.cond:
            if not self.closed:
                self.closed = True
                self.outq.clear()
                if not self.mux.gone:
                    try:
                        self.mux.send_control(self, FIN)
                    except ConnectionGone:
                        pass
                if self.peer_closed:
                    self.mux.streams.pop(self.sid, None)
                # else it stays listed until the client's FIN answers ours


class SmpMux:
    """Reads the SMP packets of one connection and serves its sessions."""

    def __init__(self, session):
        self.session = session          # the physical connection (logged in)
        self.channel = session.channel
        self.lock = threading.RLock()
        self.exec_lock = threading.RLock()   # one request at a time per connection
        self.streams = {}
        self.threads = []
        self.gone = False
        self.max_length = HEADER.size + max(session.packet_size, 512)
        self.log_packets = bool(getattr(session.cfg, 'log_smp', False))

    def log(self, kind, **fields):
        self.session.log(kind, **fields)

    # ---- sending (caller holds self.lock) ---------------------------------------

    def _log_packet(self, direction, flags, sid, seq, window, length):
        if self.log_packets:
            self.log('smp_packet', dir=direction, flags=_FLAG_NAMES.get(flags, '0x%02X' % flags), sid=sid, seq=seq,
                     window=window, length=length)

    def _send(self, stream, flags, payload=b''):
        stream.announced = stream.recv_window
        head = HEADER.pack(SMID, flags, stream.sid, HEADER.size + len(payload), stream.send_seq, stream.recv_window)
        self._log_packet('out', flags, stream.sid, stream.send_seq, stream.recv_window, HEADER.size + len(payload))
        self.channel.write(head + payload)

    def send_control(self, stream, flags):
        with self.lock:
            self._send(stream, flags)

    def pump(self, stream):
        """Sends queued DATA packets while the client's window allows."""
        with self.lock:
            while stream.outq and not self.gone and \
                    not _after((stream.send_seq + 1) & 0xFFFFFFFF, stream.send_window):
                stream.send_seq = (stream.send_seq + 1) & 0xFFFFFFFF
                self._send(stream, DATA, stream.outq.popleft())

    # ---- reading ------------------------------------------------------------------

    def _read(self, n):
        ch = self.channel
        while len(ch.rbuf) < n:
            data = ch._recv()               # outside the lock: senders go on meanwhile
            with self.lock:
                if ch.tls is None:
                    ch.rbuf += data
                else:
                    ch.inbio.write(data)
                    ch._drain_tls()
        out = bytes(ch.rbuf[:n])
        del ch.rbuf[:n]
        return out

    def run(self):
        try:
            while True:
                smid, flags, sid, length, seq, window = HEADER.unpack(self._read(HEADER.size))
                if smid != SMID:
                    raise ProtocolError('SMP packet with SMID 0x%02X' % smid)
                if length < HEADER.size or length > self.max_length:
                    raise ProtocolError('SMP packet length %d (16 to %d allowed)' % (length, self.max_length))
                if flags not in (SYN, ACK, FIN, DATA):
                    raise ProtocolError('SMP packet with FLAGS 0x%02X' % flags)
                if flags != DATA and length != HEADER.size:
                    raise ProtocolError('SMP control packet of length %d' % length)
                payload = self._read(length - HEADER.size) if flags == DATA else b''
                self._log_packet('in', flags, sid, seq, window, length)
                self._handle(flags, sid, seq, window, payload)
        finally:
            with self.lock:
                self.gone = True
                for s in list(self.streams.values()):
                    with s.cond:
                        s.cond.notify_all()
            for t in self.threads:
                t.join(5)

    def _handle(self, flags, sid, seq, window, payload):
        with self.lock:
            stream = self.streams.get(sid)
            if flags == SYN:
                if stream is not None:
                    raise ProtocolError('SMP SYN for session %d that is open' % sid)
                if seq != 0:
                    raise ProtocolError('SMP SYN with sequence number %d' % seq)
                stream = self.streams[sid] = SmpStream(self, sid, window)
                self.log('smp', event='syn', sid=sid, window=window)
                self._start(stream)
                return
            if stream is None or stream.peer_closed:
                raise ProtocolError('SMP packet (FLAGS 0x%02X) for unknown session %d' % (flags, sid))
            if _after(stream.send_window, window):
                raise ProtocolError('SMP session %d lowered its window from %d to %d'
                                    % (sid, stream.send_window, window))
            stream.send_window = window
            if flags == DATA:
                want = (stream.recv_seq + 1) & 0xFFFFFFFF
                if seq != want or _after(seq, stream.recv_window):
                    raise ProtocolError('SMP DATA of session %d with sequence number %d (expected %d, window %d)'
                                        % (sid, seq, want, stream.recv_window))
                stream.recv_seq = seq
                if not stream.closed:
                    stream.inbox.append(payload)
            else:
                if seq != stream.recv_seq:
                    raise ProtocolError('SMP %s of session %d with sequence number %d (last DATA was %d)'
                                        % ('ACK' if flags == ACK else 'FIN', sid, seq, stream.recv_seq))
                if flags == FIN:
                    stream.peer_closed = True
                    self.log('smp', event='fin', sid=sid)
                    if stream.closed:
                        self.streams.pop(sid, None)
            stream.cond.notify_all()
            self.pump(stream)

    def _start(self, stream):
        from .session import MarsSession
        logical = MarsSession(self.session, self, stream)
        t = threading.Thread(target=self._serve, args=(logical,), daemon=True,
                             name='testserver-%d-smp%d' % (self.session.id, stream.sid))
        self.threads = [x for x in self.threads if x.is_alive()] + [t]
        t.start()

    def _serve(self, logical):
        try:
            logical.serve()
        except Exception as e:   # a session's failure never takes the connection's reader down
            self.log('internal_error', message='smp session: %s: %s' % (type(e).__name__, e),
                     trace=traceback.format_exc())
        finally:
            logical.channel.close()
