"""The missing-peer rule of the Python test suites, as support/peers.h is for C++.

A test class that needs an independent tool (FreeTDS tsql, python3-tds, node
with tedious) is decorated with require_peer(available, what). When the tool
is missing, the class fails, naming the tool, unless JVO_ALLOW_MISSING_PEERS=1
(a developer's quick local run): then its tests are skipped, the run ends in
"OK (skipped=N)", and ctest reports the entry as skipped, not passed."""
import os
import threading
import unittest

# How long a test waits for a peer it started to be ready: one generous
# deadline for every peer, as kPeerReadyTimeoutMs of the C++ harness (an
# interpreter can take many seconds to start on a busy machine; a ready peer
# answers at once).
PEER_READY_TIMEOUT = 60


def missing_peers_allowed():
    return os.environ.get('JVO_ALLOW_MISSING_PEERS') == '1'


def missing_peer_message(what):
    if missing_peers_allowed():
        return 'peer missing: %s; skipped because JVO_ALLOW_MISSING_PEERS=1' % what
    return ('peer missing: %s; install the packages of scripts/apt/*.txt and scripts/setup/*.sh '
            '(bash scripts/test.sh does), or set JVO_ALLOW_MISSING_PEERS=1 to skip such tests in a '
            'local run' % what)


def require_peer(available, what):
    """Class or method decorator: the class (or test method) runs when
    available is true; otherwise it fails (or is skipped under the opt-out)
    with a message naming what."""
    if available:
        return lambda obj: obj
    if missing_peers_allowed():
        return unittest.skip(missing_peer_message(what))

    def failing(obj):
        if isinstance(obj, type):
            def setUpClass(klass):
                raise AssertionError(missing_peer_message(what))
            obj.setUpClass = classmethod(setUpClass)
            return obj

        def test(*args, **kwargs):
            raise AssertionError(missing_peer_message(what))
        test.__name__ = obj.__name__
        test.__doc__ = obj.__doc__
        return test
    return failing


def wait_for_line(proc, prefix, peer, timeout=PEER_READY_TIMEOUT):
    """Reads the text output of the subprocess proc until a line begins with
    prefix and returns that line (without its line feed). Raises
    AssertionError naming the peer and quoting what it printed when no such
    line came within timeout seconds or the output ended first."""
    found, printed = [], []

    def read():
        for line in proc.stdout:
            line = line.rstrip('\n')
            if line.startswith(prefix):
                found.append(line)
                return
            printed.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    if found:
        return found[0]
    why = ('did not print %r within %d s' % (prefix, timeout) if reader.is_alive()
           else 'ended its output before printing %r' % prefix)
    raise AssertionError('%s %s; it printed: %s' % (peer, why, '\n'.join(printed[:50]) or '(nothing)'))
