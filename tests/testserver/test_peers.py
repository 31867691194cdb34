"""Independent clients against the loopback test server.

FreeTDS tsql, python3-tds (pytds) and tedious each log in, read every type and
run their requests; the values they decoded are compared with SQLite's."""
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import uuid
from decimal import Decimal

from jvo_peers import require_peer
from peer_fixture import (USER, PASSWORD, COLUMNS, NAMES, TYPES, setup_sql, stored_rows, canon, base,
                          temporal)
from testserver import TestServer, make_certificate, make_ca_chain
from testserver import sqltypes as st

HERE = os.path.dirname(os.path.abspath(__file__))
TEDIOUS = os.path.join(HERE, 'node', 'node_modules', 'tedious', 'package.json')


class CertMixin:
    @classmethod
    def make_cert(cls):
        cls.tmp = tempfile.mkdtemp(prefix='peer-')
        cls.cert, cls.key = make_certificate(cls.tmp)

    @classmethod
    def drop_cert(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)


def start_server(encryption, cert, key, **kw):
    srv = TestServer(encryption=encryption, certfile=cert, keyfile=key, **kw).start()
    for sql in setup_sql():
        srv.define_procedure(sql)
    srv.define_procedure('CREATE TABLE peer_params (a int, b nvarchar(20), c decimal(10,2), d varbinary(10), '
                         'e bit, f float)')
    srv.define_procedure('CREATE TABLE peer_tx (a int)')
    srv.define_procedure('CREATE PROCEDURE peer_double @a int, @b int OUTPUT AS '
                         'SET @b = @a * 2; SELECT @a AS a; RETURN 3')
    srv.define_procedure('CREATE PROCEDURE peer_first @b int OUTPUT, @a int AS SET @b = @a + 1; RETURN 7')
    return srv


def tls_events(srv):
    return [(e['login_only']) for e in srv.events('tls')]


# ---------------------------------------------------------------------------------------------
# FreeTDS tsql

def tsql_format_temporal(decl, value):
    """The text tsql shows for a date/time value: 'Mon dd yyyy hh:mmAM' (minutes only)."""
    days, ticks, offset = temporal(decl, value)
    if base(decl) == 'time':
        days = st.parse_temporal('1900-01-01')[0]
    d = datetime.datetime(1, 1, 1) + datetime.timedelta(days=days, microseconds=ticks // 10)
    return '%s %2d %d %02d:%02d%s' % (d.strftime('%b'), d.day, d.year, (d.hour % 12) or 12, d.minute,
                                        'AM' if d.hour < 12 else 'PM')


@require_peer(shutil.which('tsql'), 'FreeTDS tsql (freetds-bin)')
class TsqlPeerTest(CertMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_cert()

    @classmethod
    def tearDownClass(cls):
        cls.drop_cert()

    def tsql(self, srv, sql, encryption='off', password=PASSWORD, tds='7.4'):
        conf = os.path.join(self.tmp, 'freetds.conf')
        with open(conf, 'w') as f:
            f.write('[loop]\n\thost = 127.0.0.1\n\tport = %d\n\ttds version = %s\n\tencryption = %s\n'
                    '\tclient charset = UTF-8\n' % (srv.port, tds, encryption))
        env = dict(os.environ, FREETDSCONF=conf, LANG='C.UTF-8')
        env.pop('TDSDUMP', None)
        p = subprocess.run(['tsql', '-S', 'loop', '-U', USER, '-P', password, '-o', 'fhqv', '-t', '|'],
                           input=sql + '\ngo\n', capture_output=True, text=True, env=env, timeout=60)
        return p

    def check_rows(self, srv, out):
        lines = [l for l in out.split('\n') if l]
        stored = stored_rows(srv)
        self.assertEqual(len(lines), len(stored), out[:2000])
        for line, row in zip(lines, stored):
            fields = line.split('|')
            self.assertEqual(len(fields), len(NAMES) + 1, line[:500])
            self.assertEqual(int(fields[0]), row[0])
            for name, text, value in zip(NAMES, fields[1:], row[1:]):
                decl = TYPES[name]
                b = base(decl)
                with self.subTest(row=row[0], column=name):
                    if value is None:
                        self.assertEqual(text, 'NULL')
                    elif b in ('date', 'time', 'datetime2', 'datetimeoffset', 'datetime', 'smalldatetime'):
                        if temporal(decl, value)[0] >= 365 * 1800:   # tsql's own format, from 1800 on
                            self.assertEqual(text, tsql_format_temporal(decl, value))
                    elif b in ('binary', 'varbinary', 'image'):
                        self.assertEqual(bytes.fromhex(text), value)
                    elif b == 'sql_variant':
                        self.assertEqual(text, str(value))
                    else:
                        self.assertEqual(canon(decl, text), canon(decl, value))

    def test_every_type_in_each_encryption_mode(self):
        # (server mode, FreeTDS encryption, expected TLS: None, login-only or full)
        # FreeTDS 'off' offers no encryption, 'request' offers login-only, 'require' full TLS.
        for mode, client, tls in [('off', 'off', []), ('off', 'request', [True]), ('off', 'require', [False]),
                                  ('on', 'request', [False]), ('required', 'require', [False]),
                                  ('not_supported', 'off', [])]:
            with self.subTest(server=mode, client=client):
                srv = start_server(mode, self.cert, self.key)
                try:
                    p = self.tsql(srv, 'SELECT id, %s FROM peer_types ORDER BY id' % ', '.join(NAMES), client)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.check_rows(srv, p.stdout)
                    self.assertEqual(tls_events(srv), tls)
                finally:
                    srv.stop()

    def test_create_insert_select_through_tsql(self):
        srv = start_server('off', self.cert, self.key)
        try:
            cols = ', '.join('%s %s NULL' % (n, t) for n, t, _, _ in COLUMNS)
            sql = ('CREATE TABLE via_tsql (id int NOT NULL, %s)\ngo\n'
                   'INSERT INTO via_tsql (id, %s) VALUES (1, %s)\ngo\nINSERT INTO via_tsql (id) VALUES (2)\ngo\n'
                   'SELECT id, %s FROM via_tsql ORDER BY id'
                   % (cols, ', '.join(NAMES), ', '.join(c[2] for c in COLUMNS), ', '.join(NAMES)))
            p = self.tsql(srv, sql)
            self.assertEqual(p.returncode, 0, p.stderr)
            con = srv.sqlite()
            self.assertEqual(con.execute('SELECT * FROM via_tsql ORDER BY id').fetchall(), stored_rows(srv)[:2])
            con.close()
            self.check_rows_subset(srv, p.stdout)
        finally:
            srv.stop()

    def check_rows_subset(self, srv, out):
        lines = [l for l in out.split('\n') if l]
        self.assertEqual(len(lines), 2, out[:500])

    def test_wrong_password_fails_with_login_error(self):
        srv = start_server('off', self.cert, self.key)
        try:
            p = self.tsql(srv, 'SELECT 1', password='wrong')
            self.assertNotEqual(p.returncode, 0)
            self.assertIn('18456', p.stdout + p.stderr)
            self.assertIn("Login failed for user 'sa'", p.stdout + p.stderr)
            login = srv.wait_event('login7')
            self.assertFalse(login['password_ok'])
            self.assertEqual(login['username'], USER)
        finally:
            srv.stop()

    def test_older_protocol_versions(self):
        # FreeTDS asks for 7.1..7.3; the server answers with that version and
        # sends date/time types as text below 7.3 and max types as text/ntext/image below 7.2.
        srv = start_server('off', self.cert, self.key)
        try:
            for tds, ack in [('7.1', '0x71000001'), ('7.2', '0x72090002'), ('7.3', '0x730B0003')]:
                with self.subTest(tds=tds):
                    p = self.tsql(srv, "SELECT id, i, nvcm, dec, d, dt2 FROM peer_types WHERE id = 1", tds=tds)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    fields = p.stdout.strip().split('|')
                    self.assertEqual(fields[:2], ['1', '2147483647'])
                    self.assertEqual(fields[2], '\u00e9' * 5000)
                    self.assertEqual(Decimal(fields[3]), Decimal('1234567890123456789012345678.0123456789'))
                    self.assertEqual(srv.events('login')[-1]['version'], ack)
                    if tds != '7.3':
                        self.assertEqual(fields[4:], ['2024-02-29', '2024-01-02 03:04:05.1234567'])
        finally:
            srv.stop()


# ---------------------------------------------------------------------------------------------
# python3-tds

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None


def pytds_canon(decl, value):
    b = base(decl)
    if value is None:
        return None
    if b in ('date', 'time', 'datetime2', 'datetimeoffset', 'datetime', 'smalldatetime'):
        return canon(decl, value, tick_unit=10)     # Python keeps microseconds
    if b == 'sql_variant':
        return value
    if b == 'real':
        return float(value)
    return canon(decl, value)


@require_peer(pytds, 'python3-tds')
class PytdsPeerTest(CertMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_cert()
        cls.srv = start_server('off', cls.cert, cls.key)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.drop_cert()

    def connect(self, srv=None, **kw):
        kw.setdefault('autocommit', True)
        kw.setdefault('timeout', 20)
        return pytds.connect(server='127.0.0.1', port=(srv or self.srv).port, user=USER,
                             password=kw.pop('password', PASSWORD), database='master', login_timeout=10,
                             **kw)

    def check_types(self, con, srv):
        cur = con.cursor()
        cur.execute('SELECT id, %s FROM peer_types ORDER BY id' % ', '.join(NAMES))
        got = cur.fetchall()
        self.assertEqual([d[0] for d in cur.description], ['id'] + NAMES)
        stored = stored_rows(srv)
        self.assertEqual(len(got), len(stored))
        for g, s in zip(got, stored):
            for name, gv, sv in zip(NAMES, g[1:], s[1:]):
                with self.subTest(row=s[0], column=name):
                    decl = TYPES[name]
                    self.assertEqual(pytds_canon(decl, gv), pytds_canon(decl, sv))

    def test_every_type_in_each_encryption_mode(self):
        # pytds: no cafile = no encryption; enc_login_only = login-only; cafile = full TLS
        cases = [('off', {}, []), ('off', {'cafile': self.cert, 'enc_login_only': True}, [True]),
                 ('off', {'cafile': self.cert}, [False]), ('on', {'cafile': self.cert}, [False]),
                 ('required', {'cafile': self.cert}, [False]), ('not_supported', {}, [])]
        for mode, kw, tls in cases:
            with self.subTest(server=mode, client=kw):
                srv = start_server(mode, self.cert, self.key)
                try:
                    with self.connect(srv, validate_host=False, **kw) as con:
                        self.check_types(con, srv)
                    self.assertEqual(tls_events(srv), tls)
                finally:
                    srv.stop()

    def test_certificate_chain_is_validated(self):
        root, chain, key = make_ca_chain(self.tmp)
        srv = start_server('on', chain, key)
        try:
            with self.connect(srv, cafile=root, validate_host=False) as con:
                self.check_types(con, srv)
            with self.assertRaises(Exception):
                self.connect(srv, cafile=self.cert, validate_host=False).close()
        finally:
            srv.stop()

    def test_older_protocol_versions(self):
        # below 7.3 the date/time types arrive as text, below 7.2 max types as text/ntext/image;
        # the values stay the same
        for name, version in [('7.1', pytds.tds_base.TDS71), ('7.2', pytds.tds_base.TDS72),
                              ('7.3', pytds.tds_base.TDS73)]:
            with self.subTest(tds=name):
                with self.connect(tds_version=version) as con:
                    self.check_types(con, self.srv)

    def test_client_without_encryption_is_refused_when_required(self):
        srv = start_server('required', self.cert, self.key)
        try:
            with self.assertRaises(Exception):
                self.connect(srv).close()
        finally:
            srv.stop()

    def test_wrong_password(self):
        with self.assertRaises(pytds.Error) as cm:
            self.connect(password='nope')
        self.assertEqual((cm.exception.number, cm.exception.severity), (18456, 14))

    def test_typed_parameters_of_every_kind_are_stored(self):
        # pytds sends these as sp_executesql parameters with their own TYPE_INFO
        values = {
            'i': 123456, 'bi': -(2 ** 62), 'b': True, 'dec': Decimal('-98765.4321000000'),
            'f': 2.5, 'nvc': 'param \u00fc\u20ac', 'vb': pytds.Binary(b'\x00\x01\xfe'), 'g': uuid.UUID('12345678-1234-5678-1234-567812345678'),
            'd': datetime.date(1999, 12, 31), 't7': datetime.time(1, 2, 3, 456789),
            'dt2': datetime.datetime(2010, 11, 12, 13, 14, 15, 161718),
            'dto': datetime.datetime(2010, 11, 12, 13, 14, 15, 500000,
                                     tzinfo=datetime.timezone(datetime.timedelta(hours=-3, minutes=-30))),
            'nvcm': 'long ' * 2000,
        }
        names = list(values)
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('DELETE FROM peer_types WHERE id = 10')
            cur.execute('INSERT INTO peer_types (id, %s) VALUES (10, %s)' % (
                ', '.join(names), ', '.join('%%(%s)s' % n for n in names)), values)
            self.assertEqual(cur.rowcount, 1)
            cur.execute('SELECT %s FROM peer_types WHERE id = %%(id)s AND i = %%(i)s' % ', '.join(names),
                        {'id': 10, 'i': 123456})
            back = cur.fetchone()
        con = self.srv.sqlite()
        stored = con.execute('SELECT %s FROM peer_types WHERE id = 10' % ', '.join(names)).fetchone()
        con.close()
        for n, sent, sv, bv in zip(names, values.values(), stored, back):
            with self.subTest(column=n):
                self.assertEqual(pytds_canon(TYPES[n], sv), pytds_canon(TYPES[n], sent))
                self.assertEqual(pytds_canon(TYPES[n], bv), pytds_canon(TYPES[n], sent))
        rpc = [e for e in self.srv.events('rpc') if e['name'] == 'sp_executesql'][-2]
        self.assertEqual(rpc['params'][0]['value'].split(' (')[0], 'INSERT INTO peer_types')

    def test_sp_executesql_output_and_procedure_return_status(self):
        with self.connect() as con:
            cur = con.cursor()
            res = cur.callproc('sp_executesql', ('SELECT @o = @i * 2, @s = UPPER(@t)',
                                                 '@i int, @o int OUTPUT, @t nvarchar(10), @s nvarchar(10) OUTPUT',
                                                 21, pytds.output(param_type='int'), 'abc',
                                                 pytds.output(param_type='nvarchar(10)')))
            self.assertEqual((res[3], res[5]), (42, 'ABC'))
            cur.callproc('peer_double', (5, pytds.output(param_type='int')))
            self.assertEqual(cur.fetchall(), [(5,)])
            while cur.nextset():
                pass
            self.assertEqual(cur.get_proc_return_status(), 3)
            # pytds' get_proc_outputs indexes its list by ordinal, so read an output
            # that comes first from a procedure without result sets.
            res = cur.callproc('peer_first', (pytds.output(param_type='int'), 41))
            self.assertEqual(res[0], 42)
            self.assertEqual(cur.get_proc_return_status(), 7)

    def test_timeout_cancels_with_attention(self):
        with self.connect(timeout=1) as con:
            cur = con.cursor()
            with self.assertRaises(Exception):
                cur.execute("WAITFOR DELAY '00:00:10'")
            cur.execute('SELECT 1')       # the connection is in step again
            self.assertEqual(cur.fetchall(), [(1,)])
        self.assertTrue([e for e in self.srv.events('attention') if not e['while_idle']])

    def test_transactions(self):
        with self.connect(autocommit=False) as con:
            cur = con.cursor()
            cur.execute('DELETE FROM peer_tx')
            con.commit()
            cur.execute('INSERT INTO peer_tx VALUES (1)')
            con.rollback()
            cur.execute('INSERT INTO peer_tx VALUES (2)')
            cur.execute('SELECT @@TRANCOUNT')
            self.assertEqual(cur.fetchone()[0], 1)
            con.commit()
        db = self.srv.sqlite()
        self.assertEqual(db.execute('SELECT a FROM peer_tx').fetchall(), [(2,)])
        db.close()
        tm = [e['request'] for e in self.srv.events('tm')]
        self.assertIn(5, tm)       # begin
        self.assertIn(7, tm)       # commit
        self.assertIn(8, tm)       # rollback

    def test_messages_errors_and_multiple_results(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute("PRINT 'hello'; SELECT 1 AS a; SELECT N'two' AS b, CAST(1.5 AS decimal(4,2)) AS c")
            self.assertEqual(cur.fetchall(), [(1,)])
            self.assertTrue(cur.nextset())
            self.assertEqual(cur.fetchall(), [('two', Decimal('1.50'))])
            self.assertIn('hello', [str(m[1]) for m in cur.messages])
            with self.assertRaises(pytds.Error) as cm:
                cur.execute("RAISERROR('boom %d', 16, 2, 7)")
            self.assertEqual((cm.exception.number, cm.exception.state, cm.exception.severity), (50000, 2, 16))
            self.assertIn('boom 7', str(cm.exception))
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('SELECT * FROM no_such_table')
            self.assertEqual(cm.exception.number, 208)
            cur.execute('SELECT @@VERSION, SERVERPROPERTY(\'EDITION\')')
            version, edition = cur.fetchone()
            self.assertIn('SQLite', version)
            self.assertEqual(edition, 'Developer Edition (64-bit)')


# ---------------------------------------------------------------------------------------------
# tedious

@require_peer(shutil.which('node') and os.path.exists(TEDIOUS),
              'node with tedious (nodejs, npm; scripts/setup/testserver.sh installs tedious)')
class TediousPeerTest(CertMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_cert()

    @classmethod
    def tearDownClass(cls):
        cls.drop_cert()

    def run_tedious(self, srv, encrypt):
        p = subprocess.run(['node', os.path.join(HERE, 'tedious_peer.js'), str(srv.port), USER, PASSWORD,
                            '1' if encrypt else '0'], capture_output=True, text=True, timeout=90)
        try:
            out = json.loads(p.stdout)
        except ValueError:
            self.fail('tedious printed no result: ' + p.stdout[-1000:] + p.stderr[-2000:])
        self.assertEqual(p.returncode, 0, str(out.get('error')) + p.stderr[-2000:])
        return out

    @staticmethod
    def js_canon(decl, value):
        """Brings a stored value to what tedious can hold (JS numbers, millisecond dates)."""
        b = base(decl)
        if value is None:
            return None
        if b in ('date', 'time', 'datetime2', 'datetimeoffset', 'datetime', 'smalldatetime'):
            days, ticks, offset = temporal(decl, value)
            if b == 'time':
                days = st.parse_temporal('1970-01-01')[0]
            total = days * st.TICKS_PER_DAY + ticks - offset * 600000000
            return total // 10000   # milliseconds
        if b in ('binary', 'varbinary', 'image'):
            return bytes(value).hex()
        if b in ('decimal', 'numeric', 'money', 'smallmoney', 'float', 'real'):
            return float(value)
        if b == 'bit':
            return bool(value)
        if b == 'bigint':
            return str(value)
        return value

    @staticmethod
    def js_value(decl, v):
        b = base(decl)
        if v is None:
            return None
        if isinstance(v, dict) and 'hex' in v:
            return v['hex']
        if isinstance(v, dict) and 'date' in v:
            d = datetime.datetime.strptime(v['date'], '%Y-%m-%dT%H:%M:%S.%fZ') if not v['date'].startswith('-') \
                else None
            epoch = datetime.datetime(1, 1, 1)
            return (d - epoch) // datetime.timedelta(milliseconds=1) + \
                (st.parse_temporal('0001-01-01')[0]) * 86400000
        if b in ('decimal', 'numeric', 'money', 'smallmoney', 'float', 'real'):
            return float(v)
        if b == 'bigint':
            return str(v)
        return v

    def test_all_modes(self):
        # tedious without encrypt offers no encryption at all (no login-only mode)
        for mode, encrypt, tls in [('off', False, []), ('on', True, [False]), ('required', True, [False]),
                                   ('not_supported', False, [])]:
            with self.subTest(server=mode, encrypt=encrypt):
                srv = start_server(mode, self.cert, self.key)
                try:
                    out = self.run_tedious(srv, encrypt)
                    self.assertNotIn('error', out)
                    self.assertEqual(tls_events(srv), tls)
                    self.check(srv, out)
                finally:
                    srv.stop()

    def check(self, srv, out):
        stored = stored_rows(srv)
        rows = out['allTypes']['rows']
        self.assertEqual(len(rows), len(stored))
        for g, s in zip(rows, stored):
            self.assertEqual(g[0], s[0])
            for name, gv, sv in zip(NAMES, g[1:], s[1:]):
                decl = TYPES[name]
                with self.subTest(row=s[0], column=name):
                    want = self.js_canon(decl, sv)
                    got = self.js_value(decl, gv)
                    if isinstance(want, float):
                        self.assertAlmostEqual(got, want, delta=abs(want) * 1e-15)
                    else:
                        self.assertEqual(got, want)
        self.assertEqual(out['param']['rows'], [[1, 2147483647, 'gr\u00fc\u00dfe \u20ac']])
        con = srv.sqlite()
        self.assertEqual(con.execute('SELECT * FROM peer_params').fetchall(),
                         [(7, 'tedious', '12.50', b'\x01\x02\x03', 1, 2.25)])
        self.assertEqual(con.execute('SELECT a FROM peer_tx').fetchall(), [(1,)])
        con.close()
        self.assertEqual(out['proc']['outputs'], {'b': 42})
        self.assertEqual(out['proc']['returnStatus'], 3)
        self.assertEqual(out['proc']['rows'], [[21]])
        self.assertEqual(out['tx']['rows'], [[1]])
        self.assertEqual(out['cancel'], 'ECANCEL')
        self.assertEqual(out['afterCancel']['rows'], [[5]])
        self.assertTrue(srv.events('attention'))
        kinds = [(e['request'], e.get('name')) for e in srv.events('tm')]
        self.assertEqual(kinds, [(5, 'tx1'), (7, ''), (5, 'tx2'), (9, 'sp1'), (8, 'sp1'), (8, '')])


if __name__ == '__main__':
    unittest.main()
