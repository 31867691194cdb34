"""Exceptions that the server turns into protocol answers."""


class SqlError(Exception):
    """A server message with number, class and state; becomes an ERROR token.

    `abort_batch` marks compile-time errors that end the whole batch."""

    def __init__(self, number, severity, message, state=1, abort_batch=False):
        super().__init__(message)
        self.number, self.severity, self.message, self.state = number, severity, message, state
        self.abort_batch = abort_batch
        self.line = None
        self.proc = ''


class ProtocolError(Exception):
    """The client sent bytes that do not form a valid message."""


class Attention(Exception):
    """The client cancelled the request that is being answered."""


class ConnectionGone(Exception):
    """The peer closed the connection or a fault closed it on purpose."""
