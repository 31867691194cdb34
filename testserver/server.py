"""The listener: configuration, connection threads, event log and faults."""
import collections
import ctypes
import ctypes.util
import ipaddress
import json
import os
import select
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import threading
import time

from .browser import Browser
from .sqlcommon import Database
from .session import Session

DEFAULT_ACCOUNTS = {'sa': 'Loopback#1'}


class Fault:
    """A deliberate misbehaviour of the server for one or more responses.

    kind: 'split'   send the response in pieces cut at `offsets` (bytes of the
                    packetised message), `delay` seconds apart (and after
                    the last piece, unless `tail` is false: then the next
                    request is read at once)
          'tiny'    packets of `size` payload bytes (default 1)
          'pause'   `delay` seconds between packets (the response leaves whole;
                    an attention is seen after it)
          'slow'    `delay` seconds between packets, the attention seen between
                    them as without a fault (a long result that stays cancellable)
          'close'   close the socket after `at` bytes of the response
          'lie'     the first packet's length field is off by `delta` (default +100)
          'truncate' the token stream ends after `at` bytes (default half)
          'unknown_token' byte `token` (default 0x5A) inserted at token offset `at`
          'duplicate' the whole message sent twice in one write
          'columns' the answer replaced by a result of `size` int columns
                    (at most 65,534), each named `name` (default empty),
                    one row of zeros and a final DONE: a description as
                    wide as the protocol allows, for the client's handling
                    of many (and equal) column names
          'tls'     after `at` bytes of the response (default: all of it) and
                    `delay` seconds, TLS records of the server's own making
                    (`record`, see
                    Channel.tls_inject; without a delay in the same write
                    as those bytes); a close_notify, a fatal alert or a FIN
                    ends the connection, after `hold` seconds in which the
                    socket stays open and nothing is read (default: at
                    once). Under MARS the bytes go in the session's DATA
                    packets and the records on the connection's TLS
                    session after them. Needs the session encrypted with a
                    TLS 1.2 AES-GCM suite.
          'flight'  the server's TLS handshake flights travel in several
                    PRELOGIN messages: of `size` bytes of records each, cut
                    anywhere, or one record per message (no size). Picked by
                    the handshake of the next connection that encrypts
                    (`app` is not known yet; `match` is not looked at).
          'flood'   in place of the answer, after its first `at` bytes of
                    tokens (default none), packets that never end the
                    message, for `hold` seconds (default 30), then the
                    connection is closed; `record` says what they carry:
                    'open' (`size` zero bytes each, default none: bare
                    headers), 'info' (INFO tokens of 2,000 characters),
                    'envchange' (database ENVCHANGE tokens), or 'empty'
                    (empty messages: 8-byte packets that do end one).
                    Written as fast as the client reads, or `delay` seconds
                    apart. With `handshake` True it answers the client's
                    first TLS handshake message (PRELOGIN packets), picked
                    as a 'flight' fault is.
    Selection: `prelogin` True targets the PRELOGIN answer, `login` True the
    login response, else requests whose
    batch text or procedure name contains `match` (any request when None;
    transaction-manager requests read 'TM BEGIN', 'TM COMMIT', 'TM ROLLBACK',
    'TM SAVE');
    `app` limits it to clients with that application name. `count` responses
    get the fault (None: all)."""

    KINDS = ('split', 'tiny', 'pause', 'slow', 'close', 'lie', 'truncate', 'unknown_token', 'duplicate', 'tls', 'flight',
             'columns', 'flood')
    FLOODS = ('open', 'info', 'envchange', 'empty')

    def __init__(self, kind, match=None, app=None, login=False, offsets=(), size=None, delay=None, at=None,
                 delta=None, token=0x5A, count=1, prelogin=False, record=None, hold=None, tail=True, name='',
                 handshake=False):
        if kind not in self.KINDS:
            raise ValueError('unknown fault kind %r' % kind)
        if kind == 'flood' and record not in self.FLOODS:
            raise ValueError('a flood fault needs a record of %s' % ', '.join(self.FLOODS))
        self.kind, self.match, self.app, self.login, self.prelogin = kind, match, app, login, prelogin
        self.handshake = handshake
        self.offsets, self.size, self.delay, self.at = list(offsets), size, delay, at
        self.delta, self.token, self.count = delta, token, count
        self.record, self.hold = record, hold
        self.tail = tail
        self.name = name
        if kind == 'columns' and not 1 <= (size or 0) <= 0xFFFE:
            raise ValueError('a columns fault needs a size of 1 to 65534')

    @staticmethod
    def parse(text):
        """'kind=split,offsets=10+20,match=SELECT' (the command-line form)."""
        args = {}
        for part in text.split(','):
            if not part.strip():
                continue
            k, _, v = part.partition('=')
            k = k.strip()
            if k == 'offsets':
                args[k] = [int(x) for x in v.split('+') if x]
            elif k in ('size', 'at', 'delta', 'count'):
                args[k] = int(v, 0)
            elif k == 'token':
                args[k] = int(v, 0)
            elif k in ('delay', 'hold'):
                args[k] = float(v)
            elif k in ('login', 'prelogin', 'tail', 'handshake'):
                args[k] = v.lower() in ('1', 'true', 'yes', '')
            else:
                args[k] = v
        return Fault(**args)


class Config:
    def __init__(self, **kw):
        self.host4, self.host6 = '127.0.0.1', '::1'
        self.port = 0
        self.encryption = 'off'           # off | on | required | not_supported
        self.accounts = dict(DEFAULT_ACCOUNTS)
        self.tds_version = '7.4'          # 7.1 | 7.2 | 7.3A | 7.3B | 7.4
        self.certfile = self.keyfile = None
        self.tls_min, self.tls_max = 'TLSv1', 'TLSv1_2'
        self.ciphers = 'DEFAULT:AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256:DHE-RSA-AES128-SHA:' \
                       'DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256:@SECLEVEL=0'
        self.dhparams = None
        self.max_packet_size = 32767
        self.row_format = 'auto'          # auto (NBCROW when a row has NULLs) | row | nbcrow
        self.plp_chunk = 4000
        self.long_text_size = 0         # off; else the USHORT size of varchar(max)/nvarchar(max)
        self.databases = ['master', 'tempdb', 'testdb']
        self.default_database = 'master'
        self.server_name = 'LOOPBACK'
        self.instance = ''
        self.program_name = 'Microsoft SQL Server'
        self.program_version = (16, 0, 1000)
        self.edition = 'Developer Edition (64-bit)'
        self.db_path = None
        self.log_path = None
        self.check_descriptor = True
        self.idle_timeout = 300.0
        self.browser_port = None          # UDP port of the Browser answers (None: off, 0: ephemeral)
        self.browser_instances = {}       # {instance name: TCP port}: other instances the Browser lists
        self.mars = False                 # answer MARS=1 to a client asking for it, then speak SMP
        self.prelogin_options = None      # [(token, bytes)]: replaces the PRELOGIN answer's option table
        self.event_limit = 10000          # events kept in memory (the oldest go first)
        self.event_value_limit = 65536    # longer texts and values in an event are cut to this size
        self.log_raw = False              # events carry the raw bytes of each message (hex)
        self.log_smp = False              # an smp_packet event for every SMP packet, both ways
        self.lock_timeout = 30.0          # seconds a writer waits for another's transaction (then 1222)
        for k, v in kw.items():
            if not hasattr(self, k):
                raise TypeError('unknown setting %r' % k)
            setattr(self, k, v)
        if self.encryption not in ('off', 'on', 'required', 'not_supported'):
            raise ValueError('encryption must be off, on, required or not_supported')


def listen_family(host):
    """AF_INET6 for an IPv6 address, else AF_INET (an IPv4 address or a name of one)."""
    try:
        return socket.AF_INET6 if ipaddress.ip_address(host).version == 6 else socket.AF_INET
    except ValueError:
        return socket.AF_INET


def make_certificate(directory, cn='localhost', ca=False):
    """Self-signed RSA certificate made with the openssl command; returns (cert, key)."""
    cert, key = os.path.join(directory, cn + '.crt'), os.path.join(directory, cn + '.key')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                    '-days', '30', '-subj', '/CN=' + cn, '-addext', 'subjectAltName=DNS:%s,IP:127.0.0.1' % cn],
                   check=True, capture_output=True)
    return cert, key


def make_ca_chain(directory, cn='localhost'):
    """Root CA -> intermediate CA -> server certificate, made with the openssl command.

    Returns (root certificate, server chain file with the intermediate, server key)."""
    def run(*args):
        subprocess.run(['openssl'] + list(args), check=True, capture_output=True, cwd=directory)

    ext = os.path.join(directory, 'ext.cnf')
    with open(ext, 'w') as f:
        f.write('[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
                '[leaf]\nbasicConstraints=CA:FALSE\nsubjectAltName=DNS:%s,IP:127.0.0.1,IP:::1\n' % cn)
    run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'root.key', '-out', 'root.crt', '-days', '30',
        '-subj', '/CN=Loopback Test Root', '-addext', 'basicConstraints=critical,CA:TRUE',
        '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
    run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'inter.key', '-out', 'inter.csr',
        '-subj', '/CN=Loopback Test Intermediate')
    run('x509', '-req', '-in', 'inter.csr', '-CA', 'root.crt', '-CAkey', 'root.key', '-CAcreateserial',
        '-out', 'inter.crt', '-days', '30', '-extfile', ext, '-extensions', 'ca')
    run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=' + cn)
    run('x509', '-req', '-in', 'leaf.csr', '-CA', 'inter.crt', '-CAkey', 'inter.key', '-CAcreateserial',
        '-out', 'leaf.crt', '-days', '30', '-extfile', ext, '-extensions', 'leaf')
    chain = os.path.join(directory, 'chain.crt')
    with open(chain, 'w') as out:
        for name in ('leaf.crt', 'inter.crt'):
            with open(os.path.join(directory, name)) as f:
                out.write(f.read())
    return os.path.join(directory, 'root.crt'), chain, os.path.join(directory, 'leaf.key')


def make_dh_params(directory):
    """RFC 7919 ffdhe2048 parameters for the DHE cipher suites."""
    path = os.path.join(directory, 'dhparams.pem')
    subprocess.run(['openssl', 'genpkey', '-genparam', '-algorithm', 'DH', '-pkeyopt', 'group:ffdhe2048',
                    '-out', path], check=True, capture_output=True)
    return path


class TestServer:
    """A loopback server speaking the SQL Server wire protocol on SQLite.

    with TestServer(encryption='on') as srv:
        connect to 127.0.0.1 or ::1 on srv.port, then read srv.events('batch')."""

    def __init__(self, **settings):
        self.config = Config(**settings)
        self._tmp = tempfile.TemporaryDirectory(prefix='testserver-')
        path = self.config.db_path or os.path.join(self._tmp.name, 'data.sqlite')
        c = self.config
        self.db = Database(path, c.server_name,
                           'Microsoft SQL Server 2022 (RTM) - %d.%d.%d.0 (X64)\n\tLoopback test server on SQLite %s'
                           % (tuple(c.program_version) + (sqlite3.sqlite_version,)), c.edition, c.databases)
        self.db.lock_timeout = c.lock_timeout
        self.port = None
        self._events = collections.deque(maxlen=max(1, c.event_limit) if c.event_limit else None)
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._faults = []
        self._listeners = []
        self._threads = set()
        self._sessions = set()
        self._stop = threading.Event()
        self._accept_thread = None
        self._next_conn = 1
        self._ctx = None
        self._logfile = open(c.log_path, 'a', buffering=1) if c.log_path else None

    # ---- life cycle -----------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        c = self.config
        self._check_tls_files()
        if listen_family(c.host4) == socket.AF_INET6:
            self._listeners = [self._listen_ipv6_alone(c.host4, c.port)]
        else:
            self._listen_ipv4_and_loopback6()
        for s in self._listeners:
            s.listen(64)
        self.port = self._listeners[0].getsockname()[1]
        self.log_event(0, 'listening', port=self.port, addresses=[s.getsockname()[0] for s in self._listeners])
        self._accept_thread = threading.Thread(target=self._accept_loop, name='testserver-accept', daemon=True)
        self._accept_thread.start()
        self.browser = None
        if c.browser_port is not None:
            self.browser = Browser(self, c.browser_port)
            try:
                self.browser.start()
            except OSError:
                self.browser = None
                self.stop()
                raise
        return self

    @staticmethod
    def _listen_ipv6_alone(host, port):
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s6.bind((host, port))
        except OSError:
            s6.close()
            raise
        return s6

    def _listen_ipv4_and_loopback6(self):
        """The IPv4 address, and ::1 on the same port where the machine has it."""
        c = self.config
        for attempt in range(20):
            s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s4.bind((c.host4, c.port))
            except OSError:
                s4.close()
                raise
            port = s4.getsockname()[1]
            s6 = None
            if socket.has_ipv6:
                try:
                    s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                    s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    s6.bind((c.host6, port))
                except OSError:
                    if s6:
                        s6.close()
                    s6 = None
                    if c.port == 0 and attempt < 19 and self._ipv6_available():
                        s4.close()
                        continue     # the ephemeral port is taken on ::1: try another
            break
        self._listeners = [s for s in (s4, s6) if s]

    @staticmethod
    def _ipv6_available():
        try:
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.bind(('::1', 0))
            s.close()
            return True
        except OSError:
            return False

    def stop(self):
        self._stop.set()
        for s in self._listeners:
            try:
                s.close()
            except OSError:
                pass
        if self._accept_thread:
            self._accept_thread.join(5)
        if getattr(self, 'browser', None):
            self.browser.stop()
        with self._lock:
            sessions = list(self._sessions)
            threads = list(self._threads)
        for s in sessions:
            s.channel.close()
        for t in threads:
            t.join(5)
        if self._logfile:
            self._logfile.close()
            self._logfile = None
        self._tmp.cleanup()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select(self._listeners, [], [], 0.2)
            except (OSError, ValueError):
                break
            for ls in ready:
                try:
                    sock, addr = ls.accept()
                except OSError:
                    continue
                try:
                    # answers are sent as they are made, not held back until the
                    # client acknowledges the last small packet (Nagle)
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                except OSError:
                    pass
                t = session = None
                try:
                    with self._lock:
                        conn_id = self._next_conn
                        self._next_conn += 1
                    session = Session(self, sock, addr, conn_id)
                    t = threading.Thread(target=self._serve, args=(session,), name='testserver-%d' % conn_id,
                                         daemon=True)
                    with self._lock:
                        self._sessions.add(session)
                        self._threads.add(t)
                    t.start()
                except Exception as e:   # the listener goes on whatever one connection did
                    self.log_event(0, 'internal_error', message='accept: %s: %s' % (type(e).__name__, e))
                    with self._lock:
                        self._threads.discard(t)
                        self._sessions.discard(session)
                    sock.close()

    def _serve(self, session):
        try:
            session.run()
        finally:
            with self._lock:
                self._sessions.discard(session)
                self._threads.discard(threading.current_thread())
            session.release()
            release_free_memory()

    # ---- TLS ---------------------------------------------------------------------------------

    def _check_tls_files(self):
        """A certificate, key or DH parameter file that was named must load
        before the server listens: ValueError tells which and why."""
        c = self.config
        named = [(opt, path) for opt, path in (('--cert', c.certfile), ('--key', c.keyfile),
                                               ('--dhparams', c.dhparams)) if path]
        if not named:
            return
        for opt, path in named:
            if not os.path.isfile(path):
                raise ValueError('%s %s: no such file' % (opt, path))
            if not os.access(path, os.R_OK):
                raise ValueError('%s %s: not readable' % (opt, path))
        try:
            self.tls_context()
        except (OSError, ssl.SSLError) as e:
            raise ValueError('%s cannot be loaded: %s' % (' '.join('%s %s' % x for x in named), e))

    def tls_context(self):
        with self._lock:
            if self._ctx is None:
                c = self.config
                if not c.certfile:
                    c.certfile, c.keyfile = make_certificate(self._tmp.name)
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.minimum_version = getattr(ssl.TLSVersion, c.tls_min)
                ctx.maximum_version = getattr(ssl.TLSVersion, c.tls_max)
                ctx.set_ciphers(c.ciphers)
                ctx.options |= getattr(ssl, 'OP_NO_RENEGOTIATION', 0)
                ctx.load_cert_chain(c.certfile, c.keyfile)
                if any(f.kind == 'tls' for f in self._faults):
                    # The 'tls' fault seals records of its own (tls_records.py).
                    ctx.keylog_filename = os.path.join(self._tmp.name, 'tls-keys.log')
                if c.dhparams:
                    ctx.load_dh_params(c.dhparams)
                self._ctx = ctx
            return self._ctx

    # ---- event log ---------------------------------------------------------------------------

    def log_event(self, conn, kind, **fields):
        if not self.config.log_raw:
            fields.pop('raw', None)
        elif isinstance(fields.get('raw'), (bytes, bytearray)):
            fields['raw'] = bytes(fields['raw']).hex()
        limit = self.config.event_value_limit
        if limit:
            cut = []
            fields = {k: _shrink(v, limit, cut) for k, v in fields.items()}
            if cut:
                fields['cut'] = True
        entry = dict(fields, conn=conn, kind=kind, time=time.time())
        with self._cond:
            self._events.append(entry)
            self._cond.notify_all()
            if self._logfile:
                self._logfile.write(json.dumps(entry, default=_json_default) + '\n')

    def events(self, kind=None, conn=None):
        """Logged events, oldest first, optionally of one kind or connection."""
        with self._lock:
            return [e for e in self._events if (kind is None or e['kind'] == kind) and (conn is None or e['conn'] == conn)]

    def wait_event(self, kind, timeout=5.0, pred=None):
        """Waits for an event of this kind (and matching pred); returns it or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self._events:
                    if e['kind'] == kind and (pred is None or pred(e)):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def clear_events(self):
        with self._lock:
            self._events.clear()

    # ---- faults ---------------------------------------------------------------------------------

    def add_fault(self, fault=None, **kw):
        fault = fault or Fault(**kw)
        with self._lock:
            self._faults.append(fault)
        return fault

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def pick_fault(self, session, text, login=False, prelogin=False, handshake=False):
        """The fault the answer to this message gets, or None. A picked fault is
        spent (one of its `count`) and logged here, the one place a fault is
        logged, whatever its kind does to the answer afterwards. The TLS
        handshake (handshake True) picks only a 'flight' fault, and nothing
        else does."""
        picked = None
        with self._lock:
            for f in self._faults:
                if f.count is not None and f.count <= 0:
                    continue
                if (f.kind == 'flight' or f.handshake) != handshake:
                    continue
                if not handshake and (f.login != login or f.prelogin != prelogin):
                    continue
                if f.app is not None and f.app != session.app:
                    continue
                if not (login or prelogin or handshake) and f.match is not None and f.match.lower() not in (text or '').lower():
                    continue
                if f.count is not None:
                    f.count -= 1
                picked = f
                break
        if picked is not None:
            session.log('fault', fault=picked.kind, match=picked.match)
        return picked

    # ---- data ---------------------------------------------------------------------------------------

    def sqlite(self):
        """A new SQLite connection to the server's data, for checks by tests."""
        return sqlite3.connect(self.db.path, timeout=5.0)

    def define_procedure(self, sql):
        """Runs a CREATE PROCEDURE text (or any batch) as the server's own user."""
        from .engine import Engine
        sink = _Sink()
        e = Engine(self.db, sink)
        try:
            e.execute_batch(sql)
        finally:
            e.close()
        if sink.errors:
            raise RuntimeError(sink.errors[0].message)


class _Sink:
    """Collects the results of a batch that the harness runs directly."""
    spid, user, product_version = 0, 'sa', ''

    def __init__(self):
        self.errors = []

    def __getattr__(self, name):
        return lambda *a, **k: None

    def error(self, e, done=True):
        self.errors.append(e)


def _shrink(v, limit, cut):
    """v with texts and byte strings longer than limit cut to limit (recursively)."""
    if isinstance(v, (str, bytes, bytearray)):
        if len(v) > limit:
            cut.append(True)
            return v[:limit]
        return v
    if isinstance(v, dict):
        return {k: _shrink(x, limit, cut) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_shrink(x, limit, cut) for x in v]
    return v


_LIBC = None


def release_free_memory():
    """Hands freed heap memory back to the system (glibc keeps it otherwise)."""
    global _LIBC
    if _LIBC is None:
        try:
            _LIBC = ctypes.CDLL(ctypes.util.find_library('c') or 'libc.so.6')
            _LIBC.malloc_trim
        except (OSError, AttributeError):
            _LIBC = False
    if _LIBC:
        _LIBC.malloc_trim(0)


def _json_default(v):
    if isinstance(v, (bytes, bytearray)):
        return {'hex': bytes(v).hex()}
    return str(v)
