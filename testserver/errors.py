"""Exceptions that the server turns into protocol answers."""


# The state SQL Server gives these errors where they are raised in the usual way
# (a client may tell causes apart by it); every other error here has state 1.
USUAL_STATES = {
    137: 2,      # Must declare the scalar variable
    515: 2,      # Cannot insert the value NULL
    547: 0,      # conflicted with a constraint
    2714: 6,     # There is already an object named
    2812: 62,    # Could not find stored procedure
    3701: 5,     # Cannot drop the ...
    8115: 2,     # Arithmetic overflow
}


class SqlError(Exception):
    """A server message with number, class and state; becomes an ERROR token.

    `state` None: the usual state of the number (USUAL_STATES, else 1).
    `abort_batch` marks compile-time errors that end the whole batch."""

    def __init__(self, number, severity, message, state=None, abort_batch=False):
        super().__init__(message)
        if state is None:
            state = USUAL_STATES.get(number, 1)
        self.number, self.severity, self.message, self.state = number, severity, message, state
        self.abort_batch = abort_batch
        self.raised = False       # by RAISERROR
        self.line = None
        self.proc = ''


class ProtocolError(Exception):
    """The client sent bytes that do not form a valid message."""


class Attention(Exception):
    """The client cancelled the request that is being answered."""


class ConnectionGone(Exception):
    """The peer closed the connection or a fault closed it on purpose."""
