"""The token stream of one answer and its packets."""
import collections
import struct

from . import tokens as tk
from .protocol import PT_REPLY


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
        # A slow fault only paces the packets: they leave as without a fault,
        # `pace` seconds apart, and an attention is seen in the pauses.
        self.pace = 0.0
        if fault is not None and fault.kind == 'slow':
            self.pace = fault.delay or 0.0
            self.fault = None
        self.sent_any = False
        self.whole = bytearray()  # the complete stream when a fault needs it
        # Token boundaries, as offsets in the whole stream: `sent` bytes have left,
        # `ends` holds the end of every token still (partly) in buf, `last_end`
        # the end of the last token that left completely.
        self.sent = 0
        self.ends = collections.deque()
        self.last_end = 0

    def _append(self, token):
        self.buf += token
        self.ends.append(self.sent + len(self.buf))

    def add(self, data):
        self._flush_pending(more=True)
        self._append(data)
        self._maybe_send()

    def done(self, token, status, cmd, count):
        self._flush_pending(more=True)
        # in a transaction: as the statement that this DONE ends left it, whatever the next one does
        if self.s.engine is not None and self.s.engine.trancount:
            status |= tk.DONE_INXACT
        self.pending = (token, status, cmd, count)

    def _flush_pending(self, more):
        if self.pending:
            token, status, cmd, count = self.pending
            self.pending = None
            if more:
                status |= tk.DONE_MORE
            self._append(tk.done(status, cmd, count or 0, self.s.version, token))

    def _send_full_packets(self):
        """Sends every full packet of buf but the last (which may yet take the
        end of message); yields after each one."""
        size = self.s.packet_size - 8
        while len(self.buf) > size:
            chunk = bytes(self.buf[:size])
            del self.buf[:size]
            self.s.channel.write(self._header(0, len(chunk)) + chunk)
            yield size

    def _maybe_send(self):
        if self.fault is not None:
            return
        for size in self._send_full_packets():
            self.sent_any = True
            self.sent += size
            while self.ends and self.ends[0] <= self.sent:
                self.last_end = self.ends.popleft()
            self.s.check_attention(self.pace)

    def _header(self, status, n):
        self.s.packet_id = (self.s.packet_id + 1) & 0xFF
        return struct.pack('>BBHHBB', PT_REPLY, status, n + 8, self.s.spid, self.s.packet_id, 0)

    def abandon_for_attention(self):
        """Ends the cancelled response, then acknowledges the attention.

        What the request produced before the attention is sent, as SQL Server
        flushes it: every token already made (a transaction's ENVCHANGE, a
        statement's DONE, rows); the response then ends with a plain DONE. The
        acknowledgement, a DONE with the attention bit, follows as a message of
        its own, as clients such as tedious expect."""
        self.ends.clear()
        self._flush_pending(more=True)
        self.buf += tk.done(0, 0, 0, self.s.version)
        self.fault = None
        self.finish()
        self.buf = bytearray(tk.done(tk.DONE_ATTN, 0, 0, self.s.version))

    def finish(self):
        self._flush_pending(more=False)
        if self.fault is not None:
            self.s.send_with_fault(bytes(self.buf), self.fault)
            return
        for _ in self._send_full_packets():
            pass
        self.s.channel.write(self._header(1, len(self.buf)) + bytes(self.buf))
