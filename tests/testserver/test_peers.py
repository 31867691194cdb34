"""Independent clients against the loopback test server.

FreeTDS tsql, python3-tds (pytds) and tedious each log in, read every type and
run their requests; the values they decoded are compared with SQLite's."""
import datetime
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import uuid
from decimal import Decimal

from jvo_peers import require_peer, wait_for_line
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

    def test_column_collations(self):
        """FreeTDS converts each column by its announced collation (UTF-8 flag included) to UTF-8."""
        cyr, jpn, mixed = '\u041f\u0440\u0438\u0432\u0435\u0442', '\u65e5\u672c\u8a9e', 'Gr\u00fc\u00dfe \u20ac'
        with TestServer(encryption='not_supported') as srv:
            srv.define_procedure('CREATE TABLE tc (cy varchar(10) COLLATE Cyrillic_General_CI_AS, '
                                 'ja varchar(10) COLLATE Japanese_CI_AS, '
                                 'u8 varchar(12) COLLATE Latin1_General_100_CI_AS_SC_UTF8, la varchar(10), '
                                 'cyt text COLLATE SQL_Latin1_General_CP1251_CI_AS)')
            srv.define_procedure("INSERT INTO tc VALUES (N'%s', N'%s', N'%s', N'%s', N'%s')"
                                 % (cyr, jpn, mixed, mixed, cyr))
            # FreeTDS reads the UTF-8 flag from 7.4 on (the protocol version that brought it)
            for tds, columns, values in (('7.4', 'cy, ja, u8, la, cyt', (cyr, jpn, mixed, mixed, cyr)),
                                         ('7.1', 'cy, ja, la, cyt', (cyr, jpn, mixed, cyr))):
                with self.subTest(tds=tds):
                    p = self.tsql(srv, 'SELECT %s FROM tc' % columns, tds=tds)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(p.stdout.split('\n')[0], '|'.join(values))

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

    def test_protocol_versions_below_7_1_are_refused(self):
        """FreeTDS speaking 7.0 sends LOGIN7 without PRELOGIN, 5.0 its own login
        packet: the server closes the connection without answering."""
        with TestServer(encryption='not_supported') as srv:
            for tds, first in [('7.0', 16), ('5.0', 2)]:
                with self.subTest(tds=tds):
                    p = self.tsql(srv, 'SELECT 1', tds=tds)
                    self.assertNotEqual(p.returncode, 0)
                    self.assertIn('Unexpected EOF from the server', p.stderr)
                    self.assertEqual(srv.events('protocol_error')[-1]['message'],
                                     'expected PRELOGIN, got packet type %d' % first)
            self.assertEqual((srv.events('login7'), srv.events('login')), ([], []))

    def test_freebcp_loads_rows(self):
        """freebcp ends its bulk data without a DONE token, and announces a
        decimal(10,2) column with 6 bytes."""
        with TestServer(encryption='not_supported') as srv:
            srv.define_procedure('CREATE TABLE bcp_in (id int NOT NULL, name nvarchar(20) NULL, '
                                 'amount decimal(10,2) NULL, at datetime NULL)')
            conf = os.path.join(self.tmp, 'freetds.conf')
            with open(conf, 'w') as f:
                f.write('[loop]\n\thost = 127.0.0.1\n\tport = %d\n\ttds version = 7.4\n'
                        '\tclient charset = UTF-8\n' % srv.port)
            data = os.path.join(self.tmp, 'bcp_in.txt')
            with open(data, 'w', encoding='utf-8') as f:
                f.write('1\tone\t1.50\t2024-01-02 03:04:05\n2\t\t\t\n3\tdr\u00e9i\t-12345678.25\t\n')
            env = dict(os.environ, FREETDSCONF=conf, LANG='C.UTF-8')
            env.pop('TDSDUMP', None)
            p = subprocess.run(['freebcp', 'bcp_in', 'in', data, '-S', 'loop', '-U', USER, '-P', PASSWORD, '-c'],
                               capture_output=True, text=True, env=env, timeout=60)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertIn('3 rows copied', p.stdout)
            con = srv.sqlite()
            self.assertEqual(con.execute('SELECT id, name, amount, at FROM bcp_in ORDER BY id').fetchall(),
                             [(1, 'one', '1.50', '2024-01-02 03:04:05.000'), (2, None, None, None),
                              (3, 'dr\u00e9i', '-12345678.25', None)])
            con.close()
            self.assertEqual([e['rows'] for e in srv.events('bulk')], [3])
            self.assertFalse(srv.events('protocol_error'))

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


def all_results(cur):
    """The rows of every result set of the statement just run."""
    results = []
    while True:
        if cur.description:
            results.append(cur.fetchall())
        if not cur.nextset():
            return results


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
                             password=kw.pop('password', PASSWORD), database='master', login_timeout=60,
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

    def test_system_views_first_named_in_a_transaction_outlive_its_rollback(self):
        # The views are made on first use, inside whatever SQLite transaction runs then: a rollback of the
        # user's transaction, to a savepoint made before them, or of the failed statement that first named
        # them must not take them away.
        count = "SELECT COUNT(*) FROM sysobjects WHERE name = 'peer_tx'"
        for first, rollback in ((count, 'ROLLBACK TRANSACTION'),
                                ('SAVE TRANSACTION s1; ' + count, 'ROLLBACK TRANSACTION s1'),
                                ('INSERT INTO peer_tx SELECT CAST(name AS int) FROM sysobjects', None)):
            with self.subTest(first=first), self.connect() as con:
                cur = con.cursor()
                cur.execute('BEGIN TRANSACTION; INSERT INTO peer_tx VALUES (5)')
                try:
                    cur.execute(first)
                    self.assertEqual(cur.fetchone()[0], 1)
                    cur.execute(rollback)
                except pytds.Error as e:
                    self.assertIsNone(rollback, e)
                cur.execute(count)
                self.assertEqual(cur.fetchone()[0], 1)
                cur.execute('IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION')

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


@require_peer(pytds, 'python3-tds')
class PytdsFidelityTest(unittest.TestCase):
    """What SQL Server answers and pytds decodes: lengths of the N types in
    UTF-16 code units, LEN and DATALENGTH, and result column types that
    follow the expression rather than the values."""

    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self, **kw):
        kw.setdefault('autocommit', True)
        return pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD, timeout=120,
                             login_timeout=60, **kw)

    def test_n_types_count_utf16_code_units(self):
        smile = '\U0001F600'
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_n (id int, a nvarchar(5), b nchar(4))')
            cur.execute("INSERT INTO fid_n VALUES (1, N'%s', N'%s'), (2, N'abc', N'x')" % (smile * 2, smile * 2))
            cur.execute("SELECT a, b, LEN(a), DATALENGTH(a), DATALENGTH(b) FROM fid_n ORDER BY id")
            self.assertEqual(cur.fetchall(), [(smile * 2, smile * 2, 4, 8, 8), ('abc', 'x   ', 3, 6, 8)])
            # the column metadata announces code units * 2 bytes
            self.assertEqual([d[3] for d in cur.description[:2]], [5, 4])
            cur.execute("SELECT LEN(N'%s'), DATALENGTH(N'abc'), LEN('abc   '), DATALENGTH('abc   '), "
                        "DATALENGTH(N'%s'), LEN(N'')" % (smile, smile))
            self.assertEqual(cur.fetchall(), [(2, 6, 3, 6, 4, 0)])

    def test_result_types_follow_the_expression(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_t (c decimal(10,2), d int, m money, dt datetime2(3), bb bit)')
            cur.execute("INSERT INTO fid_t VALUES (1.25, 3, 1.5, '2024-01-02 03:04:05.123', 1), "
                        "(10.50, 4, 2.25, '2023-01-01 00:00:00', 0)")
            # (expression, type code, precision, scale, value); pytds names INTN, BITN, FLTN and MONEYN
            # by their fixed counterparts
            cases = [
                ('SUM(c)', 0x6A, 38, 2, Decimal('11.75')),
                ('AVG(d)', 0x38, None, None, 3),
                ('AVG(c)', 0x6A, 38, 6, Decimal('5.875')),
                ('MAX(c)', 0x6A, 10, 2, Decimal('10.50')),
                ('MIN(c)', 0x6A, 10, 2, Decimal('1.25')),
                ('SUM(m)', 0x3C, None, None, Decimal('3.75')),
                ('MAX(dt)', 0x2A, None, None, datetime.datetime(2024, 1, 2, 3, 4, 5, 123000)),
                ('COUNT(*)', 0x38, None, None, 2),
                ('1.5', 0x6A, 2, 1, Decimal('1.5')),
                ('2147483648', 0x6A, 10, 0, 2147483648),
                ('c + d', 0x6A, 13, 2, Decimal('4.25')),          # decimal(10,2) + int
                ('c / 3', 0x6A, 21, 13, Decimal('0.4166666666667')),
                ('d * 2', 0x38, None, None, 6),
                ('m * 2', 0x3C, None, None, Decimal('3.0000')),
                ('-c', 0x6A, 10, 2, Decimal('-1.25')),
            ]
            for expr, code, prec, scale, value in cases:
                with self.subTest(expr=expr):
                    aggregate = expr.split('(')[0] in ('SUM', 'AVG', 'MAX', 'MIN', 'COUNT')
                    cur.execute('SELECT %s FROM fid_t' % expr + ('' if aggregate else ' WHERE d = 3'))
                    self.assertEqual(cur.fetchall(), [(value,)])
                    d = cur.description[0]
                    self.assertEqual(d[1], code)
                    if prec is not None:
                        self.assertEqual((d[4], d[5]), (prec, scale))
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('SELECT MAX(bb) FROM fid_t')
            self.assertEqual(cm.exception.number, 8117)

    def test_derived_tables_views_and_unions_type_like_tables(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_u (i int, c decimal(5,1), s varchar(3))')
            cur.execute("INSERT INTO fid_u VALUES (2147483647, 2.5, 'ab'), (1, 1.5, 'abc')")
            cur.execute('CREATE VIEW fid_uv AS SELECT i, c FROM fid_u')
            two = '(SELECT 3 AS x UNION ALL SELECT 4) d'
            # (query, type code, precision, scale, rows); pytds names INTN by its fixed counterpart
            cases = [
                ('SELECT AVG(x) FROM ' + two, 0x38, None, None, [(3,)]),
                ('SELECT SUM(x), MIN(x) FROM ' + two, 0x38, None, None, [(7, 3)]),
                ('SELECT MAX(x) FROM (SELECT CAST(2.5 AS decimal(5,1)) AS x UNION ALL SELECT 1.5) d',
                 0x6A, 5, 1, [(Decimal('2.5'),)]),
                ('SELECT MAX(c), AVG(c) FROM (SELECT c FROM fid_u) d', 0x6A, 5, 1,
                 [(Decimal('2.5'), Decimal('2.000000'))]),
                ('SELECT MAX(c) FROM fid_uv', 0x6A, 5, 1, [(Decimal('2.5'),)]),
                ('SELECT x FROM (SELECT 1 AS x) d', 0x38, None, None, [(1,)]),
                ('SELECT d.* FROM (SELECT 1 AS x) d', 0x38, None, None, [(1,)]),
                # int UNION numeric(2,1): numeric(11,1); a NULL alone takes the other branch's type
                ('SELECT 1 AS x UNION ALL SELECT 2.5', 0x6A, 11, 1, [(Decimal('1.0'),), (Decimal('2.5'),)]),
                ('SELECT NULL AS x UNION ALL SELECT 2.5', 0x6A, 2, 1, [(None,), (Decimal('2.5'),)]),
                # varchar(2) UNION varchar(6): the longer one, no value cut
                ("SELECT 'ab' AS x UNION ALL SELECT 'abcdef'", 0xA7, None, None, [('ab',), ('abcdef',)]),
                ('SELECT s FROM fid_u WHERE i = 1 UNION ALL SELECT N\'\u00e9t\u00e9\'', 0xE7, None, None,
                 [('abc',), ('\u00e9t\u00e9',)]),
                # the ORDER BY of a UNION sorts the merged decimal column as numbers, by name or position
                ('SELECT c FROM fid_u UNION SELECT 12 ORDER BY c DESC', 0x6A, 11, 1,
                 [(Decimal('12.0'),), (Decimal('2.5'),), (Decimal('1.5'),)]),
                ('SELECT i, c FROM fid_u UNION ALL SELECT 5, 3 ORDER BY 2 OFFSET 1 ROWS', 0x38, None, None,
                 [(2147483647, Decimal('2.5')), (5, Decimal('3.0'))]),
            ]
            for sql, code, prec, scale, rows in cases:
                with self.subTest(sql=sql):
                    cur.execute(sql)
                    self.assertEqual(cur.fetchall(), rows)
                    d = cur.description[0]
                    self.assertEqual(d[1], code)
                    if prec is not None:
                        self.assertEqual((d[4], d[5]), (prec, scale))
            cur.execute("SELECT s FROM fid_u UNION ALL SELECT N'\u00e9t\u00e9'")
            self.assertEqual(cur.description[0][1:4:2], (0xE7, 3))      # varchar(3) UNION nvarchar(3)
            # a derived table's columns keep their names
            cur.execute('SELECT x, d.y FROM (SELECT 1 AS x, 2 AS y) AS d')
            self.assertEqual([c[0] for c in cur.description], ['x', 'y'])
            for sql in ('SELECT SUM(x) FROM (SELECT 2147483647 AS x UNION ALL SELECT 1) d',
                        'SELECT SUM(i) FROM (SELECT i FROM fid_u) d', 'SELECT SUM(i) FROM fid_uv'):
                with self.subTest(sql=sql):
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute(sql)
                        cur.fetchall()
                    self.assertEqual(cm.exception.number, 8115)

    def test_storage_failures_read_as_sql_server_errors(self):
        """What the storage refuses reaches the client as SQL Server's error for
        it, never in the storage's own words."""
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_dup (id int CONSTRAINT PK_fid_dup PRIMARY KEY, u int UNIQUE, v int)')
            cur.execute('CREATE UNIQUE INDEX fid_dup_v ON fid_dup (v)')
            cur.execute('INSERT INTO fid_dup VALUES (1, 1, 1)')
            cases = [
                ('INSERT INTO fid_dup VALUES (1, 2, 2)', 2627,
                 "Violation of PRIMARY KEY constraint 'PK_fid_dup'. Cannot insert duplicate key in object "
                 "'dbo.fid_dup'."),
                ('INSERT INTO fid_dup VALUES (2, 1, 2)', 2627, 'Violation of UNIQUE KEY constraint'),
                ('INSERT INTO fid_dup VALUES (2, 2, 1)', 2601,
                 "Cannot insert duplicate key row in object 'dbo.fid_dup' with unique index 'fid_dup_v'."),
                ('CREATE INDEX fid_dup_v ON fid_dup (u)', 1913,
                 "The operation failed because an index or statistics with name 'fid_dup_v' already exists on table "
                 "'dbo.fid_dup'."),      # (SQL Server names the table with its schema)
                ('SELECT 1 UNION SELECT 1, 2', 205, 'All queries combined using a UNION, INTERSECT or EXCEPT operator '
                 'must have an equal number of expressions in their target lists.'),
                ('SELECT v FROM fid_dup WHERE SUM(v) > 1', 147, 'An aggregate may not appear in the WHERE clause'),
                ('SELECT 1 FROM fid_dup GROUP BY COUNT(*)', 144, 'Cannot use an aggregate or a subquery in an '
                 'expression used for the group by list of a GROUP BY clause.'),
                ('SELECT v FROM fid_dup ORDER BY v, 3', 108,
                 'The ORDER BY position number 3 is out of range of the number of items in the select list.'),
                ('SELECT (SELECT id, v FROM fid_dup)', 116, 'Only one expression can be specified in the select list '
                 'when the subquery is not introduced with EXISTS.'),
                ("SELECT SUBSTRING('abc')", 174, 'The substring function requires 3 argument(s).'),
                ('SELECT v FROM fid_dup a JOIN fid_dup b ON a.id = b.id', 209, "Ambiguous column name 'v'."),
            ]
            for sql, number, text in cases:
                with self.subTest(sql=sql):
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute(sql)
                        cur.fetchall()
                    self.assertEqual(cm.exception.number, number)
                    self.assertIn(text, str(cm.exception))
                    self.assertNotIn('sqlite', str(cm.exception).lower())
            cur.execute('SELECT COUNT(*) FROM fid_dup')
            self.assertEqual(cur.fetchall(), [(1,)])
            # what has no SQL Server counterpart here is one generic error; its cause is in the log
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('SELECT (1, 2)')
            self.assertEqual((cm.exception.number, str(cm.exception).split('\n')[0]),
                             (50100, 'The test server could not run the statement.'))
            self.assertIn('row value', self.srv.events('unmapped_error')[-1]['message'])

    def test_statements_are_atomic(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_a (id int PRIMARY KEY, v tinyint)')
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('INSERT INTO fid_a VALUES (1, 1), (2, 2), (1, 3)')
            self.assertEqual(cm.exception.number, 2627)
            cur.execute('SELECT @@ERROR')
            self.assertEqual(cur.fetchall(), [(2627,)])
            cur.execute('SELECT @@ERROR')
            self.assertEqual(cur.fetchall(), [(0,)])
            cur.execute('SELECT COUNT(*) FROM fid_a')
            self.assertEqual(cur.fetchall(), [(0,)])
            cur.execute('INSERT INTO fid_a VALUES (1, 100), (2, 200)')
            # inside a transaction too: the failing statement alone is undone
            con.autocommit = False
            cur.execute('INSERT INTO fid_a VALUES (3, 1)')
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('UPDATE fid_a SET v = v + 100')       # 200 + 100 overflows tinyint
            self.assertEqual(cm.exception.number, 8115)
            con.commit()
            con.autocommit = True
            cur.execute('SELECT id, v FROM fid_a ORDER BY id')
            self.assertEqual(cur.fetchall(), [(1, 100), (2, 200), (3, 1)])

    def test_xact_abort_rolls_the_transaction_back(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_x (id int PRIMARY KEY)')
            cur.execute('SET XACT_ABORT ON')
            cur.execute('BEGIN TRAN')
            cur.execute('INSERT INTO fid_x VALUES (1)')
            with self.assertRaises(pytds.Error):
                cur.execute('INSERT INTO fid_x VALUES (1); INSERT INTO fid_x VALUES (2)')
            cur.execute('SELECT @@TRANCOUNT, (SELECT COUNT(*) FROM fid_x)')
            self.assertEqual(cur.fetchall(), [(0, 0)])

    def test_identity_insert_is_on_for_one_table_at_a_time(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE [fid ]] i] (id int IDENTITY(1,1) NOT NULL, v int)')
            cur.execute('CREATE TABLE fid_j (id int IDENTITY(5,5) NOT NULL, v int)')
            cur.execute('CREATE TABLE fid_plain (v int)')
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('INSERT INTO [fid ]] i] (id, v) VALUES (10, 1)')
            self.assertEqual(cm.exception.number, 544)
            cur.execute('SET IDENTITY_INSERT dbo.[fid ]] i] ON')
            cur.execute('INSERT INTO [fid ]] i] (id, v) VALUES (10, 1)')
            with self.assertRaises(pytds.Error) as cm:       # the identity must be given while it is on
                cur.execute('INSERT INTO [fid ]] i] (v) VALUES (2)')
            self.assertEqual(cm.exception.number, 545)
            with self.assertRaises(pytds.Error) as cm:       # on for another table of the session
                cur.execute('INSERT INTO fid_j (id, v) VALUES (1, 1)')
            self.assertEqual(cm.exception.number, 544)
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('SET IDENTITY_INSERT fid_j ON')
            self.assertEqual(cm.exception.number, 8107)
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('SET IDENTITY_INSERT fid_plain ON')
            self.assertEqual(cm.exception.number, 8106)
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('SET IDENTITY_INSERT fid_missing ON')
            self.assertEqual(cm.exception.number, 1088)
            cur.execute('SET IDENTITY_INSERT [fid ]] i] OFF')
            cur.execute('INSERT INTO [fid ]] i] (v) VALUES (3)')       # numbered after the explicit 10
            cur.execute('SET IDENTITY_INSERT fid_j ON')
            cur.execute('INSERT INTO fid_j (id, v) VALUES (1, 4)')
            cur.execute('SELECT id, v FROM [fid ]] i] ORDER BY id')
            self.assertEqual(cur.fetchall(), [(10, 1), (11, 3)])
            cur.execute('SELECT id, v FROM fid_j')
            self.assertEqual(cur.fetchall(), [(1, 4)])
        with self.connect() as con:                             # a setting of the session only
            cur = con.cursor()
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('INSERT INTO fid_j (id, v) VALUES (2, 5)')
            self.assertEqual(cm.exception.number, 544)

    def test_twenty_writers_committing_every_50_rows(self):
        with self.connect() as con:
            con.cursor().execute('CREATE TABLE fid_w (client int NOT NULL, n int NOT NULL, PRIMARY KEY (client, n))')
        errors = []

        def work(k):
            try:
                with self.connect(autocommit=False) as con:
                    cur = con.cursor()
                    for n in range(200):
                        cur.execute('INSERT INTO fid_w VALUES (%s, %s)', (k, n))
                        if n % 50 == 49:
                            con.commit()
            except Exception as e:     # collected: a thread cannot fail the test itself
                errors.append((k, repr(e)))
        threads = [threading.Thread(target=work, args=(k,)) for k in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('SELECT COUNT(*), COUNT(DISTINCT client) FROM fid_w')
            self.assertEqual(cur.fetchall(), [(4000, 20)])

    def test_a_writer_waits_for_another_transaction(self):
        with self.connect() as first, self.connect() as second:
            a, b = first.cursor(), second.cursor()
            a.execute('CREATE TABLE fid_l1 (id int)')
            a.execute('CREATE TABLE fid_l2 (id int)')
            a.execute('BEGIN TRAN; INSERT INTO fid_l1 VALUES (1)')
            # a real lock time-out gives 1222
            b.execute('SET LOCK_TIMEOUT 200')
            started = time.monotonic()
            with self.assertRaises(pytds.Error) as cm:
                b.execute('INSERT INTO fid_l2 VALUES (2)')
            self.assertEqual(cm.exception.number, 1222)
            self.assertGreaterEqual(time.monotonic() - started, 0.2)
            # without a limit the second writer waits until the first commits
            b.execute('SET LOCK_TIMEOUT -1')
            timer = threading.Timer(0.3, lambda: a.execute('COMMIT'))
            timer.start()
            b.execute('INSERT INTO fid_l2 VALUES (3)')
            timer.join()
            b.execute('SELECT (SELECT COUNT(*) FROM fid_l1), (SELECT COUNT(*) FROM fid_l2)')
            self.assertEqual(b.fetchall(), [(1, 1)])

    def test_comparisons_by_value_and_collation(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_c (id int, t time(7), d2 datetime2(3), dt datetime, '
                        'dto datetimeoffset(7), c char(10), s varchar(20), cs varchar(20) COLLATE Latin1_General_CS_AS)')
            cur.execute("INSERT INTO fid_c VALUES (1, '12:34:56', '2024-01-02 03:04:05.123', '2024-01-02 03:04:05', "
                        "'2024-01-02 12:00:00 +02:00', 'ab', 'abc', 'abc'), "
                        "(2, '01:00:00', '2023-06-01 00:00:00', '2023-06-01 00:00:00', "
                        "'2024-01-02 11:00:00 +00:00', 'B', 'ABD', 'ABD'), "
                        "(3, '23:00:00', '2025-01-01 00:00:00', '2025-01-01 00:00:00', "
                        "'2024-01-02 09:30:00 +00:00', 'c', 'ábc', 'xyz')")
            dt2 = datetime.datetime(2024, 1, 2, 3, 4, 5, 123000)
            cases = [
                ("t = '12:34:56'", None, [1]),
                ('d2 = %s', dt2, [1]),
                ('dt = %s', datetime.datetime(2024, 1, 2, 3, 4, 5), [1]),
                ("dto = '2024-01-02 10:00:00 +00:00'", None, [1]),         # the same instant elsewhere
                ("c = 'ab'", None, [1]),
                ("s = 'ABC'", None, [1]),                                  # case-insensitive
                ("s = 'abc   '", None, [1]),                               # trailing blanks do not count
                ("s = 'abc' AND s <> 'ábc'", None, [1]),              # accent-sensitive
                ("cs = 'ABC'", None, []),                                  # COLLATE ..._CS_AS
                ("'abc' = 'ABC'", None, [1, 2, 3]),
            ]
            for cond, param, want in cases:
                with self.subTest(cond=cond):
                    cur.execute('SELECT id FROM fid_c WHERE ' + cond + ' ORDER BY id', (param,) if param else ())
                    self.assertEqual([r[0] for r in cur.fetchall()], want)
            cur.execute('SELECT id FROM fid_c ORDER BY s')
            self.assertEqual([r[0] for r in cur.fetchall()], [1, 3, 2])    # abc, ábc, ABD
            cur.execute('SELECT id FROM fid_c ORDER BY dto')
            self.assertEqual([r[0] for r in cur.fetchall()], [3, 1, 2])
            cur.execute('CREATE TABLE fid_k (k varchar(10) PRIMARY KEY)')
            cur.execute("INSERT INTO fid_k VALUES ('a')")
            with self.assertRaises(pytds.Error) as cm:
                cur.execute("INSERT INTO fid_k VALUES ('A')")
            self.assertEqual(cm.exception.number, 2627)

    def test_column_collations(self):
        """Column metadata announces each column's collation and varchar data
        travels in its code page: pytds decodes by the announced collation."""
        cyr, jpn = '\u041f\u0440\u0438\u0432\u0435\u0442', '\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8'
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_coll (id int, cy varchar(10) COLLATE Cyrillic_General_CI_AS, '
                        'ja varchar(20) COLLATE Japanese_CI_AS, la varchar(10), '
                        'cs char(8) COLLATE SQL_Latin1_General_CP1251_CS_AS, nc nvarchar(10) COLLATE Japanese_CI_AS, '
                        'tx text COLLATE Cyrillic_General_CI_AS)')
            cur.execute("INSERT INTO fid_coll VALUES (1, N'%s', N'%s', N'%s', N'%s', N'%s', N'%s')"
                        % (cyr, jpn, cyr, cyr[:3], jpn, cyr))
            cur.execute("INSERT INTO fid_coll VALUES (2, N'h\u00e9llo', N'caf\u00e9', N'caf\u00e9', NULL, NULL, "
                        "NULL)")
            cur.execute('SELECT cy, ja, la, cs, nc, tx FROM fid_coll ORDER BY id')
            self.assertEqual(cur.fetchall(), [(cyr, jpn, '??????', cyr[:3] + '     ', jpn, cyr),
                                              ('h?llo', 'caf?', 'caf\u00e9', None, None, None)])
            # (LCID, sort id, code page) as pytds read them from the column metadata
            got = [(c.serializer._collation.lcid, c.serializer._collation.sort_id,
                    c.serializer._collation.get_charset()) for c in cur._session.res_info.columns]
            self.assertEqual(got, [(0x419, 0, 'CP1251'), (0x411, 0, 'CP932'), (0x409, 52, 'CP1252'),
                                   (0x409, 105, 'CP1251'), (0x411, 0, 'CP932'), (0x419, 0, 'CP1251')])
            # a literal without N is in the server's code page before it reaches the column;
            # DATALENGTH counts bytes of each column's code page
            cur.execute("INSERT INTO fid_coll (id, cy, ja) VALUES (3, '%s', '%s')" % (cyr, jpn))
            cur.execute('SELECT cy, ja, DATALENGTH(cy), DATALENGTH(ja), DATALENGTH(la), DATALENGTH(nc) '
                        'FROM fid_coll ORDER BY id')
            self.assertEqual(cur.fetchall(), [(cyr, jpn, 6, 14, 6, 14), ('h?llo', 'caf?', 5, 4, 4, None),
                                              ('??????', '???????', 6, 7, None, None)])
            # a length counts bytes of the code page: 7 katakana are 14 bytes of 932
            with self.assertRaises(pytds.Error) as cm:
                cur.execute("INSERT INTO fid_coll (id, cy) VALUES (3, N'%s')" % (cyr * 2))
            self.assertEqual(cm.exception.number, 8152)
            # COLLATE on an expression; CAST converts in the code page of its input first
            cur.execute("SELECT CAST(N'%s' AS varchar(10)) COLLATE Cyrillic_General_CI_AS, "
                        "CAST(N'%s' COLLATE Cyrillic_General_CI_AS AS varchar(10)), cy COLLATE SQL_Latin1_General_CP1_CI_AS, "
                        "ja COLLATE Latin1_General_BIN FROM fid_coll WHERE id = 1" % (cyr, cyr))
            self.assertEqual(cur.fetchall(), [('??????', cyr, '??????', '???????')])
            got = [(c.serializer._collation.lcid, c.serializer._collation.sort_id,
                    c.serializer._collation.binary) for c in cur._session.res_info.columns]
            self.assertEqual(got, [(0x419, 0, False), (0x419, 0, False), (0x409, 52, False), (0x409, 0, True)])
            for sql, number in (("SELECT 'a' COLLATE Klingon_CI_AS", 448),
                                ('CREATE TABLE fid_bad (a int COLLATE Latin1_General_CI_AS)', 447),
                                ('SELECT id COLLATE Latin1_General_CI_AS FROM fid_coll', 447)):
                with self.subTest(sql=sql), self.assertRaises(pytds.Error) as cm:
                    cur.execute(sql)
                self.assertEqual(cm.exception.number, number)

    def test_foreign_keys_are_enforced(self):
        """547 names the constraint, the statement and the other side; CASCADE and SET NULL act;
        a referenced table can be neither dropped nor truncated."""
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fk_dept (id int PRIMARY KEY, code varchar(5) UNIQUE)')
            cur.execute('CREATE TABLE fk_emp (id int PRIMARY KEY, dept_id int CONSTRAINT fk_emp_dept REFERENCES '
                        'fk_dept(id), dcode varchar(5), CONSTRAINT fk_emp_code FOREIGN KEY (dcode) REFERENCES '
                        'fk_dept (code) ON DELETE CASCADE ON UPDATE SET NULL)')
            cur.execute("INSERT INTO fk_dept VALUES (1, 'A'), (2, 'B'), (3, 'C')")
            cur.execute("INSERT INTO fk_emp VALUES (10, 1, 'A'), (11, 2, 'B'), (12, NULL, NULL), (13, 3, NULL)")
            ins = ('The INSERT statement conflicted with the FOREIGN KEY constraint "fk_emp_dept". The conflict '
                   'occurred in database "master", table "dbo.fk_dept", column \'id\'.')
            ref = ('The %s statement conflicted with the REFERENCE constraint "fk_emp_dept". The conflict occurred '
                   'in database "master", table "dbo.fk_emp", column \'dept_id\'.')
            cases = [
                ("INSERT INTO fk_emp VALUES (14, 9, NULL)", 547, ins),
                ("INSERT INTO fk_emp VALUES (14, 1, 'Z')", 547, None),          # the other constraint
                ('UPDATE fk_emp SET dept_id = 9 WHERE id = 11', 547, ins.replace('INSERT', 'UPDATE')),
                ('DELETE FROM fk_dept WHERE id = 3', 547, ref % 'DELETE'),
                ('UPDATE fk_dept SET id = 7 WHERE id = 2', 547, ref % 'UPDATE'),
                ('DELETE FROM fk_dept WHERE id = 1', None, None),               # row 10 goes by CASCADE
                ("UPDATE fk_dept SET code = 'X' WHERE id = 2", None, None),     # row 11's dcode: SET NULL
                ('TRUNCATE TABLE fk_dept', 4712, None),
                ('DROP TABLE fk_dept', 3726, None),
            ]
            for sql, number, text in cases:
                with self.subTest(sql=sql):
                    if number is None:
                        cur.execute(sql)
                        continue
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute(sql)
                    self.assertEqual(cm.exception.number, number)
                    if text:
                        self.assertEqual(str(cm.exception), text)
            cur.execute('SELECT id, dept_id, dcode FROM fk_emp ORDER BY id')
            self.assertEqual(cur.fetchall(), [(11, 2, None), (12, None, None), (13, 3, None)])
            # inside a transaction the failed statement alone is undone
            cur.execute('BEGIN TRAN')
            cur.execute('INSERT INTO fk_emp VALUES (20, 2, NULL)')
            with self.assertRaises(pytds.Error):
                cur.execute('INSERT INTO fk_emp VALUES (21, 8, NULL)')
            cur.execute('COMMIT')
            cur.execute('SELECT COUNT(*) FROM fk_emp')
            self.assertEqual(cur.fetchall(), [(4,)])
            # ALTER TABLE ... ADD CONSTRAINT checks the rows there; DROP CONSTRAINT
            cur.execute('CREATE TABLE fk_late (id int PRIMARY KEY, d int)')
            cur.execute('INSERT INTO fk_late VALUES (1, 2), (2, 9)')
            add = ('ALTER TABLE [dbo].[fk_late] ADD CONSTRAINT [fk_late_d] FOREIGN KEY ([d]) '
                   'REFERENCES [dbo].[fk_dept] ([id]);')
            steps = [
                (add, 547, 'The ALTER TABLE statement conflicted with the FOREIGN KEY constraint "fk_late_d". The '
                           'conflict occurred in database "master", table "dbo.fk_dept", column \'id\'.'),
                ('DELETE FROM fk_late WHERE id = 2', None, None),
                (add, None, None),
                ('INSERT INTO fk_late VALUES (3, 9)', 547, None),
                ('ALTER TABLE fk_late DROP CONSTRAINT fk_late_d', None, None),
                ('INSERT INTO fk_late VALUES (3, 9)', None, None),
                ('ALTER TABLE fk_late DROP CONSTRAINT fk_late_d', 3728, "'fk_late_d' is not a constraint."),
                ('ALTER TABLE fk_none ADD CONSTRAINT f FOREIGN KEY (d) REFERENCES fk_dept', 4902, None),
            ]
            for sql, number, text in steps:
                with self.subTest(sql=sql):
                    if number is None:
                        cur.execute(sql)
                        continue
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute(sql)
                    self.assertEqual(cm.exception.number, number)
                    if text:
                        self.assertEqual(str(cm.exception), text)
            cur.execute('SELECT id, d FROM fk_late ORDER BY id')
            self.assertEqual(cur.fetchall(), [(1, 2), (3, 9)])
            cur.execute('DROP TABLE fk_late')
            cur.execute('DROP TABLE fk_emp')
            cur.execute('DROP TABLE fk_dept')

    def test_decimal_literals_stay_exact(self):
        """1.5 is numeric(2,1), not a double: CAST and CONVERT of long literals keep every digit."""
        big = '-12345678901234567890.123456789'
        with self.connect() as con:
            cur = con.cursor()
            cur.execute("SELECT CAST(%s AS decimal(38,9)), CONVERT(numeric(38,20), "
                        "123456789012345678.01234567890123456789), CAST(1.25 AS decimal(3,1))" % big)
            self.assertEqual(cur.fetchall(), [(Decimal(big), Decimal('123456789012345678.01234567890123456789'),
                                               Decimal('1.3'))])
            cur.execute("DECLARE @d decimal(38,9) = CAST(%s AS decimal(38,9)), @e decimal(10,2) "
                        "SET @e = CONVERT(decimal(3,1), 1.25) SELECT @d, @e" % big)
            self.assertEqual(cur.fetchall(), [(Decimal(big), Decimal('1.30'))])

    def test_ansi_warnings_and_errors(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_w5 (v varchar(5), n nvarchar(2), f float)')
            # pytds logs in with the ODBC flag: ANSI_WARNINGS is ON
            cases = [
                ("INSERT INTO fid_w5 (v) VALUES ('abcdefgh')", (), 8152),
                ("INSERT INTO fid_w5 (n) VALUES (N'\U0001F600x')", (), 8152),
                ('SELECT 1/0', (), 8134),
                ('SELECT 1 % 0', (), 8134),
                ('SELECT 10 / (5 - 5)', (), 8134),
                ('SELECT 2147483647 + 1', (), 8115),
                ('INSERT INTO fid_w5 (f) VALUES (%s)', (float('nan'),), 8023),
                ('INSERT INTO fid_w5 (f) VALUES (%s)', (float('inf'),), 8023),
                ('SELECT NO_SUCH_FUNCTION(1)', (), 195),
            ]
            for sql, params, number in cases:
                with self.subTest(sql=sql, params=params):
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute(sql, params)
                        cur.fetchall()
                    self.assertEqual(cm.exception.number, number)
            cur.execute("INSERT INTO fid_w5 (v) VALUES ('abc    ')")     # trailing blanks are cut silently
            cur.execute('SELECT 7 / 2, 7 % 3')
            self.assertEqual(cur.fetchall(), [(3, 1)])
            cur.execute('SET ANSI_WARNINGS OFF')
            cur.execute("INSERT INTO fid_w5 (v) VALUES ('abcdefgh')")
            cur.execute('SELECT v FROM fid_w5 ORDER BY v')
            self.assertEqual(cur.fetchall(), [('abc  ',), ('abcde',)])
            # a conversion error ends the batch
            with self.assertRaises(pytds.Error) as cm:
                cur.execute("SELECT CAST('x' AS int); INSERT INTO fid_w5 (v) VALUES ('after')")
                cur.fetchall()
            self.assertEqual(cm.exception.number, 245)
            cur.execute("SELECT COUNT(*) FROM fid_w5 WHERE v = 'after'")
            self.assertEqual(cur.fetchall(), [(0,)])

    def test_compile_errors_run_nothing_of_the_batch(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_b (a int)')
            cases = [
                ('SELECT FROM WHERE', 156, "Incorrect syntax near the keyword 'FROM'."),
                ('SELECT * FROM WHERE', 156, "Incorrect syntax near the keyword 'WHERE'."),
                ('SELECT a FROM fid_b JOIN ON a = 1', 156, "Incorrect syntax near the keyword 'ON'."),
                ('SELECT 1 +', 102, "Incorrect syntax near '+'."),
                ('SELECT nosuch FROM fid_b', 207, "Invalid column name 'nosuch'."),
                ('UPDATE fid_b SET zz = 1', 207, "Invalid column name 'zz'."),
                ('INSERT INTO fid_b (zz) VALUES (1)', 207, "Invalid column name 'zz'."),
                ('SELEC 2', 102, "Incorrect syntax near 'SELEC'."),
                ('SELECT @nope', 137, 'Must declare the scalar variable "@nope".'),
                ('SELECT FOO(a) FROM fid_b', 195, "'FOO' is not a recognized built-in function name."),
            ]
            for bad, number, text in cases:
                with self.subTest(bad=bad):
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute('INSERT INTO fid_b VALUES (1); ' + bad)
                    self.assertEqual(cm.exception.number, number)
                    self.assertIn(text, str(cm.exception))
            # a procedure name alone starts a batch, and its arguments are values: a keyword is 156
            for bad, text in [('SELEC 1 FROM', "Incorrect syntax near the keyword 'FROM'."),
                              ('select * from where', "Incorrect syntax near the keyword 'where'.")]:
                with self.subTest(bad=bad):
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute(bad)
                    self.assertEqual((cm.exception.number, str(cm.exception).split('\n')[0]), (156, text))
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('SELEC 1')
            self.assertEqual(cm.exception.number, 2812)
            cur.execute('SELECT COUNT(*) FROM fid_b')
            self.assertEqual(cur.fetchall(), [(0,)])
            # a table made earlier in the same batch is resolved when its statement runs
            cur.execute('CREATE TABLE fid_b2 (b int); INSERT INTO fid_b2 VALUES (1); INSERT INTO fid_b VALUES (2)')
            cur.execute('SELECT a FROM fid_b')
            self.assertEqual(cur.fetchall(), [(2,)])

    def test_smaller_things(self):
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('CREATE TABLE fid_s (a int, d datetime2(3), bb bit)')
            cur.execute("INSERT INTO fid_s VALUES (1, '2024-01-31 10:00:00', 1), (2, NULL, 0), (3, NULL, 1)")
            cases = [
                ('SELECT /* a /* nested */ comment */ 1', [(1,)]),
                ('SELECT a FROM fid_s ORDER BY a OFFSET 1 ROWS FETCH NEXT 1 ROWS ONLY', [(2,)]),
                ('SELECT a FROM fid_s ORDER BY a DESC OFFSET 1 ROWS', [(2,), (1,)]),
                ("SELECT CHARINDEX('B', 'abc'), CHARINDEX('z', 'abc'), CHARINDEX('a', 'abca', 2)", [(2, 0, 4)]),
                ('SELECT YEAR(d), MONTH(d), DAY(d) FROM fid_s WHERE a = 1', [(2024, 1, 31)]),
                ('SELECT DATEADD(month, 1, d) FROM fid_s WHERE a = 1', [(datetime.datetime(2024, 2, 29, 10, 0),)]),
                ("SELECT DATEDIFF(day, '2024-01-01', '2024-03-01'), DATEDIFF(year, '2023-12-31', '2024-01-01')",
                 [(60, 1)]),
                ('SELECT COUNT_BIG(*) FROM fid_s', [(3,)]),
                ('SELECT SYSTEM_USER', [(USER,)]),
                ("SELECT SERVERPROPERTY('ProductVersion')", [('16.0.1000.0',)]),
                ("SELECT CAST(N'abc' AS varbinary), CAST('abc' AS varbinary(2))", [(b'a\x00b\x00c\x00', b'ab')]),
            ]
            for sql, want in cases:
                with self.subTest(sql=sql):
                    cur.execute(sql)
                    self.assertEqual(cur.fetchall(), want)

    def test_a_parameter_keeps_its_type(self):
        cases = [
            (Decimal('12.50'), 0x6A), (datetime.date(2024, 2, 29), 0x28),
            (datetime.datetime(2024, 1, 2, 3, 4, 5, 123456), 0x2A),
            (uuid.UUID('6F9619FF-8B86-D011-B42D-00C04FC964FF'), 0x24), (True, 0x32), (2.5, 0x3E),
        ]
        with self.connect() as con:
            cur = con.cursor()
            for value, code in cases:
                with self.subTest(value=value):
                    cur.execute('SELECT %s', (value,))
                    self.assertEqual(cur.fetchall(), [(value,)])
                    self.assertEqual(cur.description[0][1], code)


@require_peer(pytds, 'python3-tds')
class ServerCollationTest(unittest.TestCase):
    def test_command_line_collation_is_the_servers(self):
        """--collation: the login announces it, and text without a collation of
        its own (columns, procedure parameters) is kept in its code page."""
        env = dict(os.environ, PYTHONPATH=os.path.abspath(os.path.join(HERE, '..', '..')))
        p = subprocess.Popen(['/usr/bin/python3', '-m', 'testserver', '--collation', 'Cyrillic_General_CI_AS',
                              '--procedure', 'CREATE PROCEDURE echo_vc @v varchar(20) AS SELECT @v AS v'],
                             stdout=subprocess.PIPE, text=True, env=env)
        try:
            port = int(wait_for_line(p, 'port=', 'the test server').split('=')[1])
            with pytds.connect(server='127.0.0.1', port=port, user=USER, password=PASSWORD, autocommit=True,
                               timeout=120, login_timeout=60) as con:
                cur = con.cursor()
                cur.execute("SELECT CAST(SERVERPROPERTY('COLLATION') AS nvarchar(128))")
                self.assertEqual(cur.fetchall(), [('Cyrillic_General_CI_AS',)])
                cur.execute('CREATE TABLE coll_t (v varchar(10))')
                cur.execute("INSERT INTO coll_t VALUES (N'\u041f\u0440\u0438\u0432\u0435\u0442'), (N'\u65e5')")
                cur.execute('SELECT v, DATALENGTH(v) FROM coll_t')
                # pytds decodes by the collation of the column's metadata
                self.assertEqual(cur.fetchall(), [('\u041f\u0440\u0438\u0432\u0435\u0442', 6), ('?', 1)])
                self.assertEqual(cur.description[0][0], 'v')
                cur.callproc('echo_vc', ('\u0416\u0444',))
                self.assertEqual(cur.fetchall(), [('\u0416\u0444',)])
        finally:
            p.terminate()
            p.wait(10)
            p.stdout.close()


@require_peer(pytds, 'python3-tds')
class MemoryTest(unittest.TestCase):
    def test_memory_returns_after_large_parameters(self):
        """Ten 10 MB varbinary parameters: the server's resident size comes back
        near its start once the rows are gone and the connection is closed."""
        env = dict(os.environ, PYTHONPATH=os.path.abspath(os.path.join(HERE, '..', '..')))
        p = subprocess.Popen(['/usr/bin/python3', '-m', 'testserver'], stdout=subprocess.PIPE, text=True, env=env)

        def rss_mb():
            with open('/proc/%d/status' % p.pid) as f:
                return int(next(x for x in f if x.startswith('VmRSS')).split()[1]) // 1024

        def connect():
            return pytds.connect(server='127.0.0.1', port=port, user=USER, password=PASSWORD, autocommit=True,
                                 timeout=60, login_timeout=60)
        try:
            port = int(wait_for_line(p, 'port=', 'the test server').split('=')[1])
            with connect() as con:
                cur = con.cursor()
                cur.execute('CREATE TABLE mem_big (id int, b varbinary(max))')
            start = rss_mb()
            blob = pytds.Binary(os.urandom(10 * 1024 * 1024))
            with connect() as con:
                cur = con.cursor()
                for k in range(10):
                    cur.execute('INSERT INTO mem_big VALUES (%s, %s)', (k, blob))
                cur.execute('SELECT SUM(DATALENGTH(b)) FROM mem_big')
                self.assertEqual(cur.fetchall(), [(100 * 1024 * 1024,)])
                cur.execute('DELETE FROM mem_big')
            deadline = time.monotonic() + 60
            while rss_mb() >= start + 40 and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertLess(rss_mb(), start + 40)
        finally:
            p.terminate()
            p.wait(10)
            p.stdout.close()


class CancelWhileStreamingTest(unittest.TestCase):
    """Attention while a 100,000-row result streams, at random moments: the
    row on the wire is finished, the response ends, the acknowledgement
    follows, and the connection answers the next query."""

    ROUNDS = 100       # per client: 200 cancels in all
    QUERY = "SELECT a.n, b.n, c.n, e.n, f.n, N'%s' FROM d a, d b, d c, d e, d f"

    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer().start()
        cls.srv.define_procedure('CREATE TABLE d (n int NOT NULL)')
        cls.srv.define_procedure('INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)')

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    @require_peer(pytds, 'python3-tds')
    def test_pytds(self):
        rnd = random.Random(20240614)
        con = pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD,
                            autocommit=True, timeout=120, login_timeout=60)
        before = len(self.srv.events('attention'))
        with con:
            cur = con.cursor()
            for k in range(self.ROUNDS):
                # rows of random width, so that packets cut them at changing places
                cur.execute(self.QUERY % ('x' * rnd.randrange(1, 3000)))
                for _ in range(rnd.choice((0, rnd.randrange(1, 3000)))):
                    self.assertIsNotNone(cur.fetchone())
                cur.cancel()
                cur.execute('SELECT 5')
                self.assertEqual(cur.fetchall(), [(5,)], 'round %d' % k)
        self.assertGreaterEqual(len(self.srv.events('attention')) - before, self.ROUNDS)
        self.assertFalse(self.srv.events('protocol_error') + self.srv.events('internal_error'))

    @require_peer(shutil.which('node') and os.path.exists(TEDIOUS), 'tedious needs node and npm (scripts/setup/testserver.sh installs it)')
    def test_tedious(self):
        p = subprocess.run(['node', os.path.join(HERE, 'tedious_cancel.js'), str(self.srv.port), USER, PASSWORD,
                            str(self.ROUNDS), '614'], capture_output=True, text=True, timeout=240)
        try:
            out = json.loads(p.stdout)
        except ValueError:
            self.fail('tedious printed no result: ' + p.stdout[-1000:] + p.stderr[-2000:])
        self.assertEqual(out.get('failures'), [], out)
        self.assertEqual(out['rounds'], self.ROUNDS)
        self.assertEqual(out['cancelled'], self.ROUNDS)
        self.assertFalse(self.srv.events('protocol_error') + self.srv.events('internal_error'))


# ---------------------------------------------------------------------------------------------
# MARS: pytds with use_mars

@require_peer(pytds, 'python3-tds')
class PytdsMarsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(encryption='not_supported', mars=True).start()
        cls.srv.define_procedure('CREATE TABLE mars_rows (i int NOT NULL, s nvarchar(200))')
        cls.srv.define_procedure('CREATE TABLE mars_tx (a int)')
        values = ', '.join("(%d, N'%s')" % (k, chr(0x41 + k % 26) * 150) for k in range(400))
        cls.srv.define_procedure('INSERT INTO mars_rows VALUES ' + values)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self, **kw):
        return pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD,
                             database='master', login_timeout=60, timeout=120, use_mars=True, **kw)

    def test_two_interleaved_cursors(self):
        con = self.connect(autocommit=True)
        self.assertTrue(con.mars_enabled)
        c1, c2 = con.cursor(), con.cursor()
        # 400 rows of about 300 bytes: far more packets than the first window of 4
        c1.execute('SELECT i, s FROM mars_rows ORDER BY i')
        first = [c1.fetchone() for _ in range(3)]
        c2.execute('SELECT i FROM mars_rows WHERE i >= 395 ORDER BY i')
        self.assertEqual([r[0] for r in c2.fetchall()], [395, 396, 397, 398, 399])
        rest = []
        while True:
            row = c1.fetchone()
            if row is None:
                break
            rest.append(row)
            if len(rest) == 100:       # the other cursor again, halfway through
                c2.execute('SELECT COUNT(*) FROM mars_rows')
                self.assertEqual(c2.fetchall(), [(400,)])
        rows = first + rest
        self.assertEqual([r[0] for r in rows], list(range(400)))
        self.assertEqual([r[1] for r in rows[:2]], ['A' * 150, 'B' * 150])
        c1.close()
        c2.close()
        con.close()
        ev = self.srv.events('smp')
        self.assertGreaterEqual(len({e['sid'] for e in ev if e['event'] == 'syn'}), 2)
        self.assertFalse(self.srv.events('protocol_error'))

    def test_sessions_share_the_transaction(self):
        con = self.connect(autocommit=False)
        c1, c2 = con.cursor(), con.cursor()
        c1.execute('INSERT INTO mars_tx VALUES (1)')
        c2.execute('SELECT COUNT(*), @@TRANCOUNT FROM mars_tx')
        self.assertEqual(c2.fetchall(), [(1, 1)])
        con.rollback()
        c1.execute('SELECT COUNT(*) FROM mars_tx')
        self.assertEqual(c1.fetchall(), [(0,)])
        con.close()
        self.assertFalse(self.srv.events('protocol_error'))

    def test_over_tls(self):
        tmp = tempfile.mkdtemp(prefix='peer-')
        try:
            cert, key = make_certificate(tmp)
            with TestServer(encryption='on', mars=True, certfile=cert, keyfile=key) as srv:
                srv.define_procedure('CREATE TABLE t (i int NOT NULL, s nvarchar(200))')
                srv.define_procedure('INSERT INTO t VALUES ' +
                                     ', '.join("(%d, N'%s')" % (k, 'y' * 150) for k in range(200)))
                con = pytds.connect(server='127.0.0.1', port=srv.port, user=USER, password=PASSWORD,
                                    login_timeout=60, timeout=120, use_mars=True, autocommit=True, cafile=cert,
                                    validate_host=False)
                c1, c2 = con.cursor(), con.cursor()
                c1.execute('SELECT i FROM t ORDER BY i')
                head = c1.fetchone()
                c2.execute('SELECT COUNT(*) FROM t')
                self.assertEqual(c2.fetchall(), [(200,)])
                self.assertEqual([head[0]] + [r[0] for r in c1.fetchall()], list(range(200)))
                con.close()
                self.assertEqual([e['login_only'] for e in srv.events('tls')], [False])
                self.assertFalse(srv.events('protocol_error'))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Table-valued parameters: pytds

@require_peer(pytds, 'python3-tds')
class PytdsTvpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(encryption='not_supported').start()
        cls.srv.define_procedure('CREATE TYPE dbo.Items AS TABLE (id int NOT NULL PRIMARY KEY, '
                                 'name nvarchar(50) NULL, at datetime2(3) NULL)')
        cls.srv.define_procedure('CREATE TABLE items_kept (id int, name nvarchar(50), at datetime2(3))')
        cls.srv.define_procedure('CREATE PROCEDURE keep_items @items dbo.Items READONLY, @skip int AS '
                                 'INSERT INTO items_kept SELECT id, name, at FROM @items WHERE id <> @skip; '
                                 'SELECT COUNT(*) AS n FROM @items; RETURN 4')

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    ROWS = [(1, 'one', datetime.datetime(2024, 1, 2, 3, 4, 5, 123000)), (2, None, None),
            (3, 'dr\u00e9i', datetime.datetime(1999, 12, 31, 23, 59, 59))]

    def tvp(self):
        return pytds.TableValuedParam(type_name='dbo.Items', rows=list(self.ROWS))

    def test_tvp_in_a_query_and_a_procedure(self):
        con = pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD,
                            login_timeout=60, timeout=120, autocommit=True)
        cur = con.cursor()
        cur.execute('SELECT t.id, t.name, t.at FROM %s AS t ORDER BY t.id DESC', (self.tvp(),))
        self.assertEqual(cur.fetchall(), list(reversed(self.ROWS)))
        cur.callproc('keep_items', (self.tvp(), 2))
        self.assertEqual(cur.fetchall(), [(2 + 1,)])
        self.assertEqual(cur.return_value, 4)
        cur.execute('SELECT id, name, at FROM items_kept ORDER BY id')
        self.assertEqual(cur.fetchall(), [self.ROWS[0], self.ROWS[2]])
        # the column query the driver sends for a table type
        cur.callproc('sys.sp_table_type_columns_100', {'@table_name': 'Items', '@table_owner': 'dbo'})
        names = [d[0] for d in cur.description]
        got = [dict(zip(names, r)) for r in cur.fetchall()]
        self.assertEqual([(g['ORDINAL_POSITION'], g['COLUMN_NAME'], g['DATA_TYPE'], g['TYPE_NAME'],
                           g['PRECISION'], g['LENGTH'], g['SCALE'], g['NULLABLE'], g['SS_DATA_TYPE']) for g in got],
                         [(1, 'id', 4, 'int', 10, 4, 0, 0, 56), (2, 'name', -9, 'nvarchar', 50, 100, None, 1, 0),
                          (3, 'at', -9, 'datetime2', 23, 46, 3, 1, 0)])
        self.assertEqual(names[6:9] + [names[15]], ['PRECISION', 'LENGTH', 'SCALE', 'CHAR_OCTET_LENGTH'])
        cur.callproc('sys.sp_table_type_columns_100', ('NoSuchType', 'dbo'))
        self.assertEqual(cur.fetchall(), [])
        # the procedure-parameter rowset, as the driver asks for it: four unnamed parameters
        self.srv.define_procedure("CREATE PROCEDURE described @a int, @b nvarchar(20) OUTPUT, "
                                  "@c decimal(10,2) = 1.5, @d varbinary(max), @t dbo.Items READONLY AS RETURN 1")
        cur.callproc('[master].[sys].[sp_procedure_params_rowset]', ('described', 1, None, None))
        names = [d[0] for d in cur.description]
        got = [dict(zip(names, r)) for r in cur.fetchall()]
        self.assertEqual([(g['PROCEDURE_NAME'], g['PARAMETER_NAME'], g['ORDINAL_POSITION'], g['PARAMETER_TYPE'],
                           g['DATA_TYPE'], g['TYPE_NAME'], g['CHARACTER_MAXIMUM_LENGTH'],
                           g['CHARACTER_OCTET_LENGTH'], g['NUMERIC_PRECISION'], g['NUMERIC_SCALE'],
                           g['PARAMETER_HASDEFAULT']) for g in got],
                         [('described;1', '@RETURN_VALUE', 0, 4, 3, 'int', None, None, 10, None, False),
                          ('described;1', '@a', 1, 1, 3, 'int', None, None, 10, None, False),
                          ('described;1', '@b', 2, 2, 130, 'nvarchar', 20, 40, None, None, False),
                          ('described;1', '@c', 3, 1, 131, 'decimal', None, None, 10, 2, True),
                          ('described;1', '@d', 4, 1, 128, 'varbinary', 0, 0, None, None, False),
                          ('described;1', '@t', 5, 1, 143, 'Items', None, None, None, None, False)])
        cur.callproc('sys.sp_procedure_params_rowset', ('no_such_proc', 1, None, None))
        self.assertEqual(cur.fetchall(), [])
        # parameters of an ad-hoc statement, typed by the columns they meet
        cur.callproc('sys.sp_describe_undeclared_parameters',
                     {'@tsql': 'INSERT INTO items_kept (id, name, at) VALUES (@P1, @P2, @P3)'})
        names = [d[0] for d in cur.description]
        got = [dict(zip(names, r)) for r in cur.fetchall()]
        self.assertEqual([(g['parameter_ordinal'], g['name'], g['suggested_system_type_name'],
                           g['suggested_max_length'], g['suggested_is_input'], g['suggested_is_output'],
                           g['suggested_tds_type_id'], g['suggested_tds_length']) for g in got],
                         [(1, '@P1', 'int', 4, True, False, 38, 4), (2, '@P2', 'nvarchar(50)', 100, True, False, 231, 100),
                          (3, '@P3', 'datetime2(3)', 7, True, False, 42, 7)])
        cur.callproc('sys.sp_describe_undeclared_parameters',
                     {'@tsql': 'SELECT name FROM items_kept WHERE id > @lo AND @hi >= id'})
        self.assertEqual([(r[1], r[3]) for r in cur.fetchall()], [('@lo', 'int'), ('@hi', 'int')])
        with self.assertRaises(pytds.Error) as cm:
            cur.callproc('sys.sp_describe_undeclared_parameters', {'@tsql': 'SELECT @x'})
        self.assertEqual(cm.exception.number, 11503)
        con.close()
        self.assertFalse(self.srv.events('protocol_error'))

    def test_tvp_passed_on_by_exec_and_table_variables(self):
        """A TVP reaches a procedure through EXEC inside the parameterised
        statement, and a table variable of the type is filled and passed by T-SQL."""
        con = pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD,
                            login_timeout=60, timeout=120, autocommit=True)
        cur = con.cursor()
        cur.execute('DELETE FROM items_kept')
        # sp_executesql(N'EXEC keep_items @P1, 2', N'@P1 dbo.Items READONLY', rows)
        cur.execute('EXEC keep_items %s, 2', (self.tvp(),))
        self.assertEqual(all_results(cur), [[(3,)]])
        cur.execute('SELECT id, name FROM items_kept ORDER BY id')
        self.assertEqual(cur.fetchall(), [(1, 'one'), (3, 'dréi')])
        cur.execute("DECLARE @t dbo.Items; INSERT @t (id, name) VALUES (7, N'seven'), (8, NULL); "
                    "INSERT INTO @t (id) SELECT 9; DECLARE @rc int; EXEC @rc = keep_items @t, 8; "
                    "SELECT t.id, t.name, @rc FROM @t AS t ORDER BY t.id")
        self.assertEqual(all_results(cur), [[(3,)], [(7, 'seven', 4), (8, None, 4), (9, None, 4)]])
        cur.execute("DECLARE @t dbo.Items; INSERT @t (id) VALUES (10); "
                    "EXEC sp_executesql N'SELECT COUNT(*) FROM @x', N'@x dbo.Items READONLY', @t")
        self.assertEqual(all_results(cur), [[(1,)]])
        cur.execute('SELECT id FROM items_kept WHERE id > 3 ORDER BY id')
        self.assertEqual(cur.fetchall(), [(7,), (9,)])
        for sql, number in [('INSERT @nope (id) VALUES (1)', 1087), ('DECLARE @i int; INSERT @i VALUES (1)', 1087),
                            ('DECLARE @t dbo.Items; EXEC keep_items @t, @t', 206),
                            # the type's primary key holds inside the variable
                            ("DECLARE @t dbo.Items; INSERT @t (id) VALUES (1), (1)", 2627)]:
            with self.subTest(sql=sql):
                with self.assertRaises(pytds.Error) as cm:
                    cur.execute(sql)
                self.assertEqual(cm.exception.number, number)
        # each batch's table variables are gone when it ends
        self.assertEqual(self.srv.sqlite().execute("SELECT COUNT(*) FROM sqlite_temp_master").fetchall(), [(0,)])
        con.close()


# ---------------------------------------------------------------------------------------------
# Table-valued parameters and bulk load: tedious

@require_peer(shutil.which('node') and os.path.exists(TEDIOUS), 'tedious needs node and npm (scripts/setup/testserver.sh installs it)')
class TediousTvpBulkTest(unittest.TestCase):
    def test_tvp_and_bulk_load(self):
        with TestServer(encryption='not_supported') as srv:
            srv.define_procedure('CREATE TYPE dbo.Items AS TABLE (id int NOT NULL, name nvarchar(50) NULL, '
                                 'price decimal(10,2) NULL)')
            srv.define_procedure('CREATE TABLE items_kept (id int, name nvarchar(50), price decimal(10,2))')
            srv.define_procedure('CREATE PROCEDURE keep_items @items dbo.Items READONLY, @skip int AS '
                                 'INSERT INTO items_kept SELECT id, name, price FROM @items WHERE id <> @skip; '
                                 'RETURN 6')
            srv.define_procedure("CREATE TABLE bulk_target (id int IDENTITY(1,1) NOT NULL, code int NOT NULL, "
                                 "label nvarchar(40) NULL, note varchar(20) NULL DEFAULT 'dflt', "
                                 "at datetime2(3) NULL)")
            p = subprocess.run(['node', os.path.join(HERE, 'tedious_tvp_bulk.js'), str(srv.port), USER, PASSWORD],
                               capture_output=True, text=True, timeout=90)
            try:
                out = json.loads(p.stdout)
            except ValueError:
                self.fail('tedious printed no result: ' + p.stdout[-1000:] + p.stderr[-2000:])
            self.assertEqual(p.returncode, 0, str(out.get('error')) + p.stderr[-2000:])
            self.assertEqual(out['tvpQuery']['rows'], [[3, 'dr\u00e9i', -3.25], [2, None, None], [1, 'one', 1.5]])
            self.assertEqual(out['tvpProc']['returnStatus'], 6)
            self.assertEqual(out['kept']['rows'], [[1, 'one', 1.5], [3, 'dr\u00e9i', -3.25]])
            # bulk load: the server numbers the identity, a NULL takes the default unless KEEP_NULLS
            self.assertEqual((out['bulk'], out['keepNulls']), ({'rowCount': 3}, {'rowCount': 1}))
            self.assertEqual(out['badBulk']['number'], 515)
            self.assertEqual(out['missingTable']['number'], 208)
            self.assertEqual(out['after']['rows'], [[1, 1, 'first', 'dflt', '2024-01-02T03:04:05.123Z'],
                                                    [2, 2, None, 'n2', None], [3, 3, 'dritt\u00e9', 'n3', None],
                                                    [4, 4, None, None, None]])
            self.assertEqual([e['options'] for e in srv.events('insert_bulk')],
                             [['CHECK_CONSTRAINTS', 'FIRE_TRIGGERS', 'TABLOCK'], ['KEEP_NULLS'], []])
            self.assertEqual([e['rows'] for e in srv.events('bulk')], [3, 1, 1])
            self.assertFalse(srv.events('protocol_error'))
            tvp = [x for e in srv.events('rpc') for x in e['params'] if x['type'] == 'dbo.Items']
            self.assertEqual(len(tvp), 2)


@require_peer(shutil.which('node') and os.path.exists(TEDIOUS), 'tedious needs node and npm (scripts/setup/testserver.sh installs it)')
class TediousBatchTest(unittest.TestCase):
    """Batches through tedious, which raises an event for every DONE, message
    and row in the order they came (tedious_batches.js)."""

    def run_batches(self, srv, batches):
        p = subprocess.run(['node', os.path.join(HERE, 'tedious_batches.js'), str(srv.port), USER, PASSWORD],
                           input=json.dumps(batches), capture_output=True, text=True, timeout=90)
        try:
            out = json.loads(p.stdout)
        except ValueError:
            self.fail('tedious printed no result: ' + p.stdout[-1000:] + p.stderr[-2000:])
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        return out

    def test_every_statement_ends_with_a_done(self):
        with TestServer(encryption='not_supported') as srv:
            got = self.run_batches(srv, [
                "SET NOCOUNT OFF; PRINT 'p'; DECLARE @x int; SET @x = 5; USE master; BEGIN TRAN; "
                "SAVE TRAN s; COMMIT TRAN; RAISERROR('w', 10, 1); SELECT @x; PRINT 'last'",
                "SET NOCOUNT ON; CREATE TABLE tb_done (a int); INSERT INTO tb_done VALUES (1), (2); "
                "DECLARE @y int; SELECT a FROM tb_done ORDER BY a; SET NOCOUNT OFF; UPDATE tb_done SET a = a + 1",
                "PRINT 'alone'",
            ])
            # a DONE of each statement but DECLARE; a count only where one applies
            self.assertEqual(got[0], [['done', None], ['info', 0, 'p'], ['done', None], ['done', None],
                                      ['info', 5701, "Changed database context to 'master'."], ['done', None],
                                      ['done', None], ['done', None], ['done', None], ['info', 50000, 'w'],
                                      ['done', None], ['row', 5], ['done', 1], ['info', 0, 'last'], ['done', None],
                                      ['end', None]])
            self.assertEqual(got[1], [['done', None], ['done', None], ['done', None], ['row', 1], ['row', 2],
                                      ['done', None], ['done', None], ['done', 2], ['end', None]])
            self.assertEqual(got[2], [['info', 0, 'alone'], ['done', None], ['end', None]])

    def test_system_procedures_by_exec_and_table_variables(self):
        """The cursor and catalog procedures are procedures in T-SQL too, and a
        table variable of a table type is passed to a procedure."""
        with TestServer(encryption='not_supported') as srv:
            srv.define_procedure("CREATE TABLE tb_cur (id int, v nvarchar(10))")
            srv.define_procedure("INSERT INTO tb_cur VALUES (1, N'a'), (2, N'b'), (3, N'c')")
            srv.define_procedure('CREATE TYPE dbo.Ids AS TABLE (id int NOT NULL)')
            srv.define_procedure('CREATE PROCEDURE tb_count @ids dbo.Ids READONLY, @n int OUTPUT AS '
                                 'SELECT @n = COUNT(*) FROM @ids; RETURN 2')
            got = self.run_batches(srv, [
                "DECLARE @c int, @rows int; "
                "EXEC sp_cursoropen @c OUTPUT, N'SELECT id, v FROM tb_cur ORDER BY id', 8, 1, @rows OUTPUT; "
                "EXEC sp_cursorfetch @c, 16, 2, 2; EXEC sp_cursorclose @c; SELECT @rows",
                "EXEC sp_procedure_params_rowset N'tb_count'",
                "DECLARE @t dbo.Ids, @n int, @rc int; INSERT @t VALUES (4), (5), (6); "
                "EXEC @rc = tb_count @t, @n OUTPUT; SELECT @n, @rc",
            ])
            rows = [e[1:] for e in got[0] if e[0] == 'row']
            # static cursor, fetched from row 2 (ABSOLUTE): rows 2 and 3 with their status, then the count
            self.assertEqual(rows, [[2, 'b', 1], [3, 'c', 1], [3]])
            self.assertEqual([e for e in got[0] if e[0] in ('error', 'doneProc')],
                             [['doneProc', 0], ['doneProc', 0], ['doneProc', 0]])
            params = [e[4] for e in got[1] if e[0] == 'row']
            self.assertEqual(params, ['@RETURN_VALUE', '@ids', '@n'])
            self.assertEqual([e[1:] for e in got[2] if e[0] == 'row'], [[3, 2]])
            self.assertFalse([e for b in got for e in b if e[0] == 'error'])


@require_peer(shutil.which('node') and os.path.exists(TEDIOUS), 'tedious needs node and npm (scripts/setup/testserver.sh installs it)')
class TediousCollationTest(unittest.TestCase):
    def test_utf8_and_code_page_columns(self):
        """tedious reads the collation's flags too: a _UTF8 collation's varchar is UTF-8."""
        cyr, jpn, mixed = '\u041f\u0440\u0438\u0432\u0435\u0442', '\u65e5\u672c\u8a9e', 'Gr\u00fc\u00dfe \u20ac'
        with TestServer(encryption='not_supported') as srv:
            srv.define_procedure('CREATE TABLE tc (u8 varchar(12) COLLATE Latin1_General_100_CI_AS_SC_UTF8, '
                                 'u8m varchar(max) COLLATE Latin1_General_100_CI_AS_SC_UTF8, '
                                 'cy varchar(10) COLLATE Cyrillic_General_CI_AS, ja varchar(10) COLLATE Japanese_CI_AS, '
                                 'la varchar(10))')
            p = subprocess.run(['node', os.path.join(HERE, 'tedious_collation.js'), str(srv.port), USER, PASSWORD,
                                "INSERT INTO tc VALUES (N'%s', N'%s', N'%s', N'%s', N'%s')"
                                % (mixed, jpn * 100, cyr, jpn, mixed),
                                'SELECT u8, u8m, cy, ja, la FROM tc',
                                "SELECT CAST(N'%s' AS varchar(12)) COLLATE Latin1_General_100_CI_AS_SC_UTF8" % jpn],
                               capture_output=True, text=True, timeout=60)
            try:
                out = json.loads(p.stdout)
            except ValueError:
                self.fail('tedious printed no result: ' + p.stdout[-1000:] + p.stderr[-2000:])
            self.assertEqual(p.returncode, 0, str(out.get('error')) + p.stderr[-2000:])
            rows = out['results'][1]
            self.assertEqual(rows['rows'], [[mixed, jpn * 100, cyr, jpn, mixed]])
            self.assertEqual([(c['collation']['bytes'], c['collation']['codepage']) for c in rows['columns']],
                             [('0904d02400', 'utf-8'), ('0904d02400', 'utf-8'), ('1904d00000', 'CP1251'),
                              ('1104d00000', 'CP932'), ('0904d00034', 'CP1252')])
            # the N literal goes to the server's code page first (no Japanese there), then to UTF-8
            self.assertEqual(out['results'][2]['rows'], [['???']])
            self.assertEqual(out['results'][2]['columns'][0]['collation']['codepage'], 'utf-8')
            self.assertEqual(srv.sqlite().execute('SELECT u8, cy, la FROM tc').fetchall(), [(mixed, cyr, mixed)])


# ---------------------------------------------------------------------------------------------
# Catalog queries over the old system tables, as the driver's metadata layer sends them

def _catalog_texts():
    """The driver's catalogue texts, kept once in catalog_texts.json (the C++ metadata tests read it too)."""
    with open(os.path.join(HERE, 'catalog_texts.json'), encoding='ascii') as f:
        return {name: ''.join(lines) for name, lines in json.load(f).items() if name != 'about'}


def catalog_fill(text, *args):
    """text with each %s replaced by the next argument, as the C++ side fills it."""
    parts = text.split('%s')
    assert len(parts) == len(args) + 1, (len(parts) - 1, len(args))
    return parts[0] + ''.join(a + p for a, p in zip(args, parts[1:]))


CATALOG_TEXTS = _catalog_texts()
CATALOG_QUERIES = {
    'databases': CATALOG_TEXTS['databases'],
    'tables': CATALOG_TEXTS['tables'],
    'types': CATALOG_TEXTS['user_types'],
    'procedures': CATALOG_TEXTS['procedures'],
    'logins': CATALOG_TEXTS['logins'],
    'get_tables': catalog_fill(CATALOG_TEXTS['tables_query'], "WHERE name LIKE N'e%' AND(type = 'U' OR type = 'V')"),
    'get_columns': catalog_fill(CATALOG_TEXTS['columns_query'], "AND o.name = N'emp'"),
    'get_indices': catalog_fill(CATALOG_TEXTS['indices'],
                                "(CASE WHEN indexkey_property(x.id, x.indid, xk.keyno, N'isdescending') <> 0 THEN 'D' ELSE "
                                "'A' END)", "AND o.name LIKE N'ix%'"),
}


# the parameters of one procedure: name prefix, 3 table prefixes, condition, name prefix, table prefix, condition
CATALOG_PROCEDURE_PARAMS = CATALOG_TEXTS['proc_params']


# the driver metadata layer's cloud-edition and catalogue-table texts
CLOUD_CATALOG_QUERIES = {
    'databases_cloud': CATALOG_TEXTS['databases_cloud'],
    'types_cloud': CATALOG_TEXTS['types_cloud'],
    'types_table': CATALOG_TEXTS['types_table'],
    'users_cloud': CATALOG_TEXTS['users_cloud'],
}


# The metadata reader's catalog texts, as it sends them (parameters written :NAME)
READER_QUERIES = {
    'schemas':
        "SELECT DISTINCT DB_NAME(), SCHEMA_NAME(schema_id) FROM  sys.objects WHERE   type IN ('U', 'V', '"
        "S', 'P', 'FN', 'IF', 'TF') ORDER BY 1,2",
    'catalogs':
        'SELECT name FROM master..sysdatabases',
    'catalogs_cloud':
        'SELECT name FROM sysdatabases',
    'tables':
        "SELECT DB_NAME(), SCHEMA_NAME(a.schema_id), a.name, CASE WHEN a.type='U' THEN 'TABLE' WHEN s.typ"
        "e='V' THEN 'SYSTEM VIEW' WHEN a.type='V' THEN 'VIEW' WHEN a.type='S' THEN 'SYSTEM TABLE' WHEN a."
        "type='SN' THEN 'SYNONYM' END FROM  sys.all_objects a LEFT OUTER JOIN sys.system_objects s ON a.o"
        'bject_id=s.object_id WHERE   (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEM'
        'A_NAME(a.schema_id) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (a.name = :TABLE_NAME OR (:T'
        'ABLE_NAME IS NULL))   AND (a.type = :TABLES OR a.type = :VIEWS OR a.type = :SYSTEM_TABLES OR s.t'
        'ype = :SYSTEM_VIEWS OR a.type = :SYNONYMS) ORDER BY 1,2,3',
    'views':
        'SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM INFORMATION_SCHEMA.VIEWS WH'
        'ERE   (TABLE_CATALOG = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (TABLE_SCHEMA = :SCHEMA_N'
        'AME OR (:SCHEMA_NAME IS NULL))   AND (TABLE_NAME = :VIEW_NAME OR (:VIEW_NAME IS NULL)) ORDER BY '
        '1,2,3',
    'columns':
        'SELECT DB_NAME(), SCHEMA_NAME(O.uid), O.name, C.name, T.name, CONVERT(INT,C.prec), CONVERT(INT,C'
        ".scale), CONVERT(INT,C.colid), CASE WHEN COM.text LIKE '((%))' THEN SUBSTRING(COM.text,3,LEN(COM"
        ".text)-4) WHEN COM.text LIKE '(''%'')'  THEN SUBSTRING(COM.text,2,LEN(COM.text)-2) ELSE COM.text"
        " END AS DEFAULT_VALUE, CONVERT(BIT, C.isnullable), CONVERT(BIT, COLUMNPROPERTY(O.id, C.name, 'IS"
        "IDENTITY')), NULL FROM sysobjects O INNER JOIN syscolumns C ON O.id=C.id  INNER JOIN systypes T "
        'ON C.xusertype = T.xusertype  LEFT OUTER JOIN syscomments COM ON CDEFAULT=COM.id WHERE   OBJECTP'
        "ROPERTY(O.id,'IsView')+OBJECTPROPERTY(O.id,'IsUserTable') > 0   AND (DB_NAME() = :CATALOG_NAME O"
        'R (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))  '
        ' AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,C.colid',
    'columns_cloud':
        'SELECT DB_NAME(), SCHEMA_NAME(O.uid), O.name, C.name, T.name, CONVERT(INT,C.prec), CONVERT(INT,C'
        '.scale), CONVERT(INT,C.colid), NULL, CONVERT(BIT, C.isnullable), CONVERT(BIT, COLUMNPROPERTY(O.i'
        "d, C.name, 'ISIDENTITY')), NULL FROM sysobjects O INNER JOIN syscolumns C ON O.id=C.id  INNER JO"
        "IN systypes T ON C.xusertype = T.xusertype WHERE   OBJECTPROPERTY(O.id,'IsView')+OBJECTPROPERTY("
        "O.id,'IsUserTable') > 0   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHE"
        'MA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_'
        'NAME IS NULL)) ORDER BY 1,2,3,C.colid',
    'column_constraints':
        'SELECT DB_NAME(), SCHEMA_NAME(T.uid), T.name, CON.name AS CONSTRAINT_NAME, COL.name AS COLUMN_NA'
        'ME FROM sysobjects T, syscolumns COL, sysobjects CON WHERE   T.id=CON.parent_obj AND CON.id=COL.'
        'cdefault   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(T.uid)='
        ':SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (T.name=:TABLE_NAME OR (:TABLE_NAME IS NULL))',
    'indexes':
        'SELECT DISTINCT DB_NAME(), SCHEMA_NAME(O.uid), O.name, I.name, CASE WHEN INDEXPROPERTY(I.id, I.n'
        "ame,  'IsUnique') > 0 THEN I.name ELSE NULL END, CONVERT(BIT, COALESCE(OBJECTPROPERTY(object_id("
        "I.name), 'IsPrimaryKey'), 0)), CONVERT(BIT, COALESCE(INDEXPROPERTY(I.id, I.name,  'IsUnique'), 0"
        ")), CONVERT(BIT, 1) FROM sysobjects O, sysindexes I, sysindexkeys IK WHERE   O.type IN ('U') AND"
        ' I.id = O.id AND O.id = IK.id AND I.indid = IK.indid   AND IK.keyno <= I.keycnt   AND (DB_NAME()'
        ' = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEM'
        'A_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,4',
    'indexes_cloud':
        'SELECT DISTINCT DB_NAME(), SCHEMA_NAME(O.uid), O.name, I.name, CASE WHEN INDEXPROPERTY(I.object_'
        "id, I.name,  'IsUnique') > 0 THEN I.name ELSE NULL END, CONVERT(BIT, COALESCE(OBJECTPROPERTY(obj"
        "ect_id(I.name), 'IsPrimaryKey'), 0)), CONVERT(BIT, COALESCE(INDEXPROPERTY(I.object_id, I.name,  "
        "'IsUnique'), 0)), CONVERT(BIT, 1) FROM sysobjects O, sys.indexes I, sys.index_columns IC WHERE  "
        " O.type IN ('U') AND I.object_id = O.id AND O.id = IC.object_id AND I.index_id = IC.index_id   A"
        'ND (DB_NAME() = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NA'
        'ME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2'
        ',3,4',
    'index_columns':
        'SELECT DISTINCT DB_NAME(), SCHEMA_NAME(O.uid), O.name, I.name, C.name, CONVERT(INT, IK.keyno), C'
        "ONVERT(BIT, 1 - INDEXKEY_PROPERTY(O.id, I.indid, IK.keyno, 'IsDescending')) FROM sysobjects O, s"
        "ysindexes I, sysindexkeys IK, syscolumns C WHERE   O.type IN ('U') AND I.id = O.id AND O.id = IK"
        '.id AND O.id = C.id   AND C.colid = IK.colid AND I.indid = IK.indid AND IK.keyno <= I.keycnt   A'
        'ND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NA'
        'ME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (I.nam'
        'e = :INDEX_NAME OR (:INDEX_NAME IS NULL)) ORDER BY 1,2,3,4,6',
    'index_columns_cloud':
        'SELECT DISTINCT DB_NAME(), SCHEMA_NAME(O.uid), O.name, I.name, C.name, CONVERT(INT, IC.key_ordin'
        'al), CONVERT(BIT, 1 - IC.is_descending_key) FROM sysobjects O, sys.indexes I, sys.index_columns '
        "IC, syscolumns C WHERE   O.type IN ('U') AND I.object_id = O.id AND O.id = IC.object_id AND O.id"
        ' = C.id   AND C.colid = IC.column_id AND I.index_id = IC.index_id   AND (DB_NAME() = :CATALOG_NA'
        'ME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL'
        '))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (I.name = :INDEX_NAME OR (:INDEX_'
        'NAME IS NULL)) ORDER BY 1,2,3,4,6',
    'foreign_keys':
        'SELECT DB_NAME(), SCHEMA_NAME(FT.schema_id), FT.name, FK.name FROM sys.foreign_keys FK, sys.tabl'
        'es FT WHERE   FK.parent_object_id = FT.object_id   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_N'
        'AME IS NULL))   AND (SCHEMA_NAME(FT.schema_id) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND ('
        'FT.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,4',
    'foreign_key_columns':
        'SELECT DB_NAME(), SCHEMA_NAME(FT.schema_id), FT.name, FK.name, FC.name, DB_NAME(), SCHEMA_NAME(P'
        'T.schema_id), PT.name, I.name, PC.name, FKC.constraint_column_id FROM sys.foreign_keys FK, sys.f'
        'oreign_key_columns FKC, sys.tables PT, sys.tables FT, sys.columns PC, sys.columns FC, sys.indexe'
        's I WHERE   FK.parent_object_id = FT.object_id   AND FK.referenced_object_id = PT.object_id   AN'
        'D FKC.constraint_object_id = FK.object_id   AND FKC.referenced_column_id = PC.column_id   AND FK'
        'C.parent_object_id = FT.object_id   AND FKC.parent_column_id = FC.column_id   AND PC.object_id ='
        ' PT.object_id   AND FC.object_id = FT.object_id   AND PC.object_id = I.object_id   AND FK.key_in'
        'dex_id = I.index_id   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_N'
        'AME(FT.schema_id) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (FT.name = :TABLE_NAME OR (:TA'
        'BLE_NAME IS NULL))   AND (FK.name = :FOREIGN_KEY_NAME OR (:FOREIGN_KEY_NAME IS NULL))   AND (DB_'
        'NAME() = :PRIMARY_CATALOG_NAME OR (:PRIMARY_CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(PT.schema_'
        'id) = :PRIMARY_SCHEMA_NAME OR (:PRIMARY_SCHEMA_NAME IS NULL))   AND (PT.name = :PRIMARY_TABLE_NA'
        'ME OR (:PRIMARY_TABLE_NAME IS NULL))   AND (I.name = :PRIMARY_KEY_NAME OR (:PRIMARY_KEY_NAME IS '
        'NULL)) ORDER BY 1, 2, 3, 4, FKC.constraint_column_id',
    'synonyms':
        'SELECT DB_NAME(), SCHEMA_NAME(schema_id), name, base_object_name FROM sys.synonyms WHERE   (DB_N'
        'AME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(schema_id) = :SCHEMA_NAME O'
        'R (:SCHEMA_NAME IS NULL))   AND (name = :SYNONYM_NAME OR (:SYNONYM_NAME IS NULL)) ORDER BY 1, 2,'
        ' 3',
    'procedures':
        'SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ROUTINE_TYPE FROM INFORMATION_SCHEMA.RO'
        'UTINES WHERE   (SPECIFIC_CATALOG = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (SPECIFIC_SCH'
        'EMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (SPECIFIC_NAME = :PROCEDURE_NAME OR (:PROCED'
        'URE_NAME IS NULL))   AND (ROUTINE_TYPE = :PROCEDURE_TYPE OR (:PROCEDURE_TYPE IS NULL)) ORDER BY '
        'ROUTINE_CATALOG,ROUTINE_SCHEMA,ROUTINE_NAME',
    'procedure_sources':
        'SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ROUTINE_TYPE, CASE WHEN LEN(ROUTINE_DEF'
        "INITION) > 4000 THEN LEFT(ROUTINE_DEFINITION,4000)+' ...' ELSE ROUTINE_DEFINITION END, EXTERNAL_"
        'NAME FROM INFORMATION_SCHEMA.ROUTINES WHERE   (SPECIFIC_CATALOG = :CATALOG_NAME or (:CATALOG_NAM'
        'E IS NULL))   AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (SPECIFIC_NAM'
        'E = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ORDER BY ROUTINE_CATALOG,ROUTINE_SCHEMA,ROUTIN'
        'E_NAME',
    'users':
        'SELECT name FROM sysusers WHERE islogin=1 AND (sid IS NOT NULL) ORDER BY 1',
    'roles':
        'SELECT name FROM sysusers WHERE uid != 0 AND (issqlrole=1 OR isapprole=1) ORDER BY 1',
}
# the procedure parameters, P being the optional "'@' + " name prefix
READER_PARAMS = (
    'SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ',
    'P',
    'CAST(SUBSTRING(PARAMETER_NAME, 2, 1000) AS VARCHAR(128)) AS PARAMETER_NAME, ',
    "CASE WHEN IS_RESULT='YES' THEN 'RESULT' ELSE PARAMETER_MODE END, DATA_TYPE, ",
    "CASE WHEN DATA_TYPE = 'timestamp' THEN 8 ELSE COALESCE(CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION) END, ",
    'NUMERIC_SCALE, ORDINAL_POSITION, CONVERT(BIT,1) ',
    'FROM INFORMATION_SCHEMA.PARAMETERS ',
    'WHERE ',
    '  (SPECIFIC_CATALOG = :CATALOG_NAME OR (:CATALOG_NAME IS NULL)) ',
    '  AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL)) ',
    '  AND (SPECIFIC_NAME = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ',
    '  AND (PARAMETER_NAME = :PARAMETER_NAME OR (:PARAMETER_NAME IS NULL)) ',
    'UNION ALL ',
    "SELECT TOP 1 '', '', '', ",
    'P',
    "'RETURN_VALUE', 'RESULT', 'int', 10, 0, 0, CONVERT(BIT,1) ",
    'FROM INFORMATION_SCHEMA.PARAMETERS ',
    'ORDER BY 3,9',
)
READER_SYS_PARAMS = (
    'SELECT    CAST(db_name() AS VARCHAR(128)) AS SPECIFIC_CATALOG,   CAST(%0:s(o.uid) AS VARCHAR(128'
    ')) AS SPECIFIC_SCHEMA,   CAST(o.name AS VARCHAR(128)) AS SPECIFIC_NAME,   %1:sCAST(SUBSTRING(c.n'
    "ame, 2, 1000) AS VARCHAR(128)) AS PARAMETER_NAME,   CAST(CASE c.isoutparam WHEN 0 THEN 'IN' WHEN"
    " 1 THEN 'INOUT' END AS VARCHAR(128)) AS PARAMETER_MODE,   CAST(t.name AS VARCHAR(128)) AS DATA_T"
    'YPE,   c.prec AS NUMERIC_PRECISION, c.scale AS NUMERIC_SCALE, c.colorder AS ORDINAL_POSITION,   '
    'CAST(c.isnullable AS BIT) AS IS_NULLABLE FROM %2:ssysobjects o, %2:ssyscolumns c, %2:ssystypes t'
    " WHERE   o.type IN ('P', 'X') AND o.id = c.id AND c.number <= 1 AND c.xusertype = t.xusertype   "
    'AND (db_name() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (%0:s(o.uid) = :SCHEMA_NAME OR '
    '(:SCHEMA_NAME IS NULL))   AND (o.name = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL))   AND (c.n'
    'ame = :PARAMETER_NAME OR (:PARAMETER_NAME IS NULL)) UNION ALL SELECT TOP 1   CAST(db_name() AS V'
    'ARCHAR(128)) AS SPECIFIC_CATALOG,   CAST(%0:s(o.uid) AS VARCHAR(128)) AS SPECIFIC_SCHEMA,   CAST'
    "(o.name AS VARCHAR(128)) AS SPECIFIC_NAME,   %1:s'RETURN_VALUE', 'RESULT', 'int', 10, 0, 0, CONV"
    "ERT(BIT,1) FROM %2:ssysobjects o WHERE   o.type IN ('P', 'X')   AND (o.name = :PROCEDURE_NAME OR"
    ' (:PROCEDURE_NAME IS NULL)) ORDER BY 3,9 ')
READER_PARAM_COUNT = (
    'SELECT COUNT(*) FROM INFORMATION_SCHEMA.PARAMETERS WHERE   (SPECIFIC_CATALOG = :CATALOG_NAME OR '
    '(:CATALOG_NAME IS NULL))   AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND '
    '(SPECIFIC_NAME = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ')
READER_SYS_PROC_COUNT = (
    "SELECT COUNT(*) FROM sysobjects WHERE   type IN ('P', 'X')   AND (db_name() = :CATALOG_NAME OR ("
    ':CATALOG_NAME IS NULL))   AND (user_name(uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (n'
    'ame = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ')

# the data types through the provider rowset, copied into a temporary table
PROVIDER_TYPES_QUERY = CATALOG_TEXTS['types_rowset']

# the texts for servers before 2005 (_8) and before 7.0 (_6)
OLD_READER_QUERIES = {
    'schemas_8':
        "SELECT DISTINCT DB_NAME(), USER_NAME(uid) FROM  dbo.sysobjects WHERE   type IN ('U', 'V', 'S', '"
        "P', 'FN', 'IF', 'TF') ORDER BY 1,2",
    'tables_8':
        "SELECT DB_NAME(), USER_NAME(uid), name, CASE type WHEN 'U' THEN 'TABLE' WHEN 'V' THEN 'VIEW' WHE"
        "N 'S' THEN 'SYSTEM TABLE' WHEN 'SN' THEN 'SYNONYM' END FROM  dbo.sysobjects WHERE   (DB_NAME() ="
        ' :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(uid) = :SCHEMA_NAME OR (:SCHEMA_NAME'
        ' IS NULL))   AND (name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (type = :TABLES OR type = :'
        'VIEWS OR type = :SYSTEM_TABLES OR type = :SYNONYMS) ORDER BY 1,2,3',
    'columns_8':
        'SELECT DB_NAME(), USER_NAME(O.uid), O.name, C.name, T.name, CONVERT(INT,C.prec), CONVERT(INT,C.s'
        "cale), CONVERT(INT,C.colid), CASE WHEN COM.text LIKE '(%)' THEN SUBSTRING(COM.text,2,LEN(COM.tex"
        "t)-2) WHEN COM.text LIKE '(''%'')'  THEN SUBSTRING(COM.text,2,LEN(COM.text)-2) ELSE COM.text END"
        " AS DEFAULT_VALUE, CONVERT(BIT, C.isnullable), CONVERT(BIT, COLUMNPROPERTY(O.id, C.name, 'ISIDEN"
        "TITY')), NULL FROM sysobjects O INNER JOIN syscolumns C ON O.id=C.id  INNER JOIN systypes T ON C"
        '.xusertype = T.xusertype  LEFT OUTER JOIN syscomments COM ON CDEFAULT=COM.id WHERE   OBJECTPROPE'
        "RTY(O.id,'IsView')+OBJECTPROPERTY(O.id,'IsUserTable') > 0   AND (DB_NAME() = :CATALOG_NAME OR (:"
        'CATALOG_NAME IS NULL))   AND (USER_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND ('
        'O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,C.colid',
    'column_constraints_8':
        'SELECT DB_NAME(), USER_NAME(T.uid), T.name, CON.name AS CONSTRAINT_NAME, COL.name AS COLUMN_NAME'
        ' FROM sysobjects T, syscolumns COL, sysobjects CON WHERE   T.id=CON.parent_obj AND CON.id=COL.cd'
        'efault   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(T.uid)=:SCH'
        'EMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (T.name=:TABLE_NAME OR (:TABLE_NAME IS NULL))',
    'indexes_6':
        'SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, INDEX_NAME, CASE [UNIQUE] WHEN 1 THEN INDEX_NAME'
        ' ELSE NULL END, CONVERT(BIT, [PRIMARY_KEY]), CONVERT(BIT, [UNIQUE]), CONVERT(BIT, 1) FROM INFORM'
        'ATION_SCHEMA.INDEXES WHERE   (TABLE_NAME = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY INDEX_'
        'NAME, ORDINAL_POSITION',
    'indexes_8':
        'SELECT DISTINCT DB_NAME(), USER_NAME(O.uid), O.name, I.name, CASE WHEN INDEXPROPERTY(I.id, I.nam'
        "e,  'IsUnique') > 0 THEN I.name ELSE NULL END, CONVERT(BIT, COALESCE(OBJECTPROPERTY(object_id(I."
        "name), 'IsPrimaryKey'), 0)), CONVERT(BIT, COALESCE(INDEXPROPERTY(I.id, I.name,  'IsUnique'), 0))"
        ", CONVERT(BIT, 1) FROM sysobjects O, sysindexes I, sysindexkeys IK WHERE   O.type IN ('U') AND I"
        '.id = O.id AND O.id = IK.id AND I.indid = IK.indid   AND IK.keyno <= I.keycnt  AND I.status & 0x'
        '800000 = 0   AND (DB_NAME() = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (USER_NAME(O.uid) '
        '= :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) '
        'ORDER BY 1,2,3,4',
    'index_columns_6':
        'SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, INDEX_NAME, COLUMN_NAME, ORDINAL_POSITION, CONVE'
        'RT(BIT, 1) FROM INFORMATION_SCHEMA.INDEXES WHERE   (TABLE_NAME = :TABLE_NAME OR (:TABLE_NAME IS '
        'NULL)) ORDER BY INDEX_NAME, ORDINAL_POSITION',
    'index_columns_8':
        'SELECT DISTINCT DB_NAME(), USER_NAME(O.uid), O.name, I.name, C.name, CONVERT(INT, IK.keyno), CON'
        "VERT(BIT, 1 - INDEXKEY_PROPERTY(O.id, I.indid, IK.keyno, 'IsDescending')) FROM sysobjects O, sys"
        "indexes I, sysindexkeys IK, syscolumns C WHERE   O.type IN ('U') AND I.id = O.id AND O.id = IK.i"
        'd AND O.id = C.id   AND C.colid = IK.colid AND I.indid = IK.indid AND IK.keyno <= I.keycnt   AND'
        ' (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(O.uid) = :SCHEMA_NAME O'
        'R (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (I.name = '
        ':INDEX_NAME OR (:INDEX_NAME IS NULL)) ORDER BY 1,2,3,4,6',
    'foreign_keys_8':
        'SELECT DB_NAME(), USER_NAME(FT.uid), FT.name, FK.name FROM sysreferences R, sysobjects FK, sysob'
        'jects FT WHERE   R.fkeyid=FT.id AND R.constid=FK.id   AND (DB_NAME() = :CATALOG_NAME OR (:CATALO'
        'G_NAME IS NULL))   AND (USER_NAME(FT.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (FT.na'
        'me = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,4',
    'foreign_key_columns_8':
        'SELECT DB_NAME(), USER_NAME(FT.uid), FT.name, FK.name, FC.name, DB_NAME(), USER_NAME(PT.uid), PT'
        '.name, I.name, PC.name, F.keyno FROM sysforeignkeys F, sysobjects FK, sysobjects FT, syscolumns '
        'FC, sysobjects PT, syscolumns PC, sysreferences R, sysindexes I WHERE   F.constid=FK.id AND F.fk'
        'eyid=FT.id AND F.rkeyid=PT.id   AND F.fkeyid=FC.id AND F.fkey=FC.colid AND F.rkeyid=PC.id AND F.'
        'rkey=PC.colid   AND R.constid=F.constid AND F.rkeyid=I.id AND R.rkeyindid=I.indid   AND (DB_NAME'
        '() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(FT.uid) = :SCHEMA_NAME OR (:SCHE'
        'MA_NAME IS NULL))   AND (FT.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (FK.name = :FOREI'
        'GN_KEY_NAME OR (:FOREIGN_KEY_NAME IS NULL))   AND (DB_NAME() = :PRIMARY_CATALOG_NAME OR (:PRIMAR'
        'Y_CATALOG_NAME IS NULL))   AND (USER_NAME(PT.uid) = :PRIMARY_SCHEMA_NAME OR (:PRIMARY_SCHEMA_NAM'
        'E IS NULL))   AND (PT.name = :PRIMARY_TABLE_NAME OR (:PRIMARY_TABLE_NAME IS NULL))   AND (I.name'
        ' = :PRIMARY_KEY_NAME OR (:PRIMARY_KEY_NAME IS NULL)) ORDER BY 1, 2, 3, 4, F.keyno',
    'synonyms_8':
        'SELECT NULL, NULL, NULL, NULL FROM sysobjects WHERE   (:CATALOG_NAME IS NULL) AND   (:SCHEMA_NAM'
        'E IS NULL) AND   (:SYNONYM_NAME IS NULL)',
    'procedure_sources_8':
        'SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ROUTINE_TYPE, CASE WHEN LEN(ROUTINE_DEF'
        "INITION) > 2950 THEN LEFT(ROUTINE_DEFINITION,2950)+' ...' ELSE ROUTINE_DEFINITION END, EXTERNAL_"
        'NAME FROM INFORMATION_SCHEMA.ROUTINES WHERE   (SPECIFIC_CATALOG = :CATALOG_NAME or (:CATALOG_NAM'
        'E IS NULL))   AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (SPECIFIC_NAM'
        'E = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ORDER BY ROUTINE_CATALOG,ROUTINE_SCHEMA,ROUTIN'
        'E_NAME',
}

SYSTEM_TYPE_NAMES = ('bigint', 'binary', 'bit', 'char', 'date', 'datetime', 'datetime2', 'datetimeoffset', 'decimal',
                     'float', 'image', 'int', 'money', 'nchar', 'ntext', 'numeric', 'nvarchar', 'real',
                     'smalldatetime', 'smallint', 'smallmoney', 'sql_variant', 'sysname', 'text', 'time',
                     'timestamp', 'tinyint', 'uniqueidentifier', 'varbinary', 'varchar', 'xml')


def reader_bind(sql, **values):
    """A reader text with its :NAME parameters as pytds named parameters,
    each NAME not given bound to NULL."""
    names = set(re.findall(r':([A-Z_]+)', sql))
    return re.sub(r':([A-Z_]+)', r'%(\1)s', sql.replace('%', '%%')), {n: values.get(n) for n in names}


@require_peer(pytds, 'python3-tds')
class PytdsCatalogTest(unittest.TestCase):
    def test_catalog_queries(self):
        with TestServer(encryption='not_supported') as srv:
            srv.define_procedure('CREATE TABLE emp (id int IDENTITY(1,1) NOT NULL, name nvarchar(30) NULL, '
                                 'pay decimal(10,2) DEFAULT 0, at datetime NULL, ver rowversion)')
            srv.define_procedure('CREATE TABLE dept (d int)')
            srv.define_procedure('CREATE TABLE ixt (a int NOT NULL, b int NOT NULL, code varchar(10) '
                                 'CONSTRAINT UQ_ixt_1 UNIQUE, n int, CONSTRAINT PK_ixt PRIMARY KEY (a, b))')
            srv.define_procedure('CREATE INDEX ix_n ON ixt (n DESC, code)')
            srv.define_procedure('CREATE TYPE Ids AS TABLE (id int)')
            srv.define_procedure('CREATE PROCEDURE p1 AS RETURN 1')
            srv.define_procedure('CREATE PROCEDURE p2 @a int, @b nvarchar(20) OUTPUT, @c decimal(10,2) = 1.5 AS '
                                 'RETURN 1')
            con = pytds.connect(server='127.0.0.1', port=srv.port, user=USER, password=PASSWORD, login_timeout=60,
                                timeout=120, autocommit=True)
            cur = con.cursor()
            got = {}
            for name, sql in CATALOG_QUERIES.items():
                cur.execute(sql)
                got[name] = cur.fetchall()
            self.assertEqual(got['databases'], [(999999, None, None, d) for d in ('master', 'tempdb', 'testdb')])
            self.assertEqual(got['tables'], [(999999, 'master', 'dbo', t) for t in ('dept', 'emp', 'ixt')])
            # index type 6 primary key, 2 unique, 1 other; each key column's own sort order
            self.assertEqual([r[4:7] + r[8:10] for r in got['get_indices']],
                             [('ix_n', 'n', 1, 1, 'D'), ('ix_n', 'code', 2, 1, 'A'), ('PK_ixt', 'a', 1, 6, 'A'),
                              ('PK_ixt', 'b', 2, 6, 'A'), ('UQ_ixt_1', 'code', 1, 2, 'A')])
            self.assertEqual(got['types'], [(999999, 'master', 'dbo', 'Ids')])
            self.assertEqual(got['procedures'], [(999999, 'master', 'dbo', 'p1'), (999999, 'master', 'dbo', 'p2')])
            self.assertEqual(got['logins'], [(999999, 'master', 'dbo', USER)])
            self.assertEqual(got['get_tables'], [(999999, 'master', 'dbo', 'emp', 1)])
            # the cloud-edition texts, and the data types from master.dbo.spt_provider_types
            for name, sql in CLOUD_CATALOG_QUERIES.items():
                cur.execute(sql)
                got[name] = cur.fetchall()
            self.assertEqual(got['databases_cloud'], got['databases'])
            self.assertEqual(got['users_cloud'], [(999999, 'master', 'dbo', 'dbo')])
            system_types = sorted(st.lower() for st in SYSTEM_TYPE_NAMES)
            self.assertEqual([r[3] for r in got['types_table']], system_types)
            # sys.types also lists the CLR system types
            self.assertEqual([r[3] for r in got['types_cloud']],
                             sorted(system_types + ['Ids', 'geography', 'geometry', 'hierarchyid'], key=str.lower))
            self.assertEqual({r[:3] for r in got['types_cloud'] + got['types_table']}, {(999999, None, None)})
            # twice: the batch leaves no table behind
            provider = [name for name in system_types if name not in ('sysname', 'timestamp')]
            for _ in range(2):
                cur.execute(PROVIDER_TYPES_QUERY)
                while cur.description is None:
                    self.assertTrue(cur.nextset())
                self.assertEqual(cur.fetchall(), [(999999, None, None, name) for name in provider])
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('CREATE TABLE #w (a int) INSERT #w EXEC p1')
            self.assertEqual(cm.exception.number, 40000)
            # identity 13, default 8, rowversion 2; datetime length 16; nvarchar(30) 60 bytes
            self.assertEqual([r[4:] for r in got['get_columns']],
                             [('id', 1, 13, 56, 'int', 56, 4, 10, None, 0),
                              ('name', 2, 0, 231, 'nvarchar', 231, 60, 30, None, 1),
                              ('pay', 3, 8, 106, 'decimal', 106, 9, 10, 2, 1),
                              ('at', 4, 0, 61, 'datetime', 61, 16, 23, 3, 1),
                              ('ver', 5, 2, 189, 'timestamp', 189, 8, 8, None, 0)])
            # procedure parameters, with and without the '@' name prefix
            cond = " AND o.name = N'p2' "
            for prefix, at in (('', ''), ("'@' + ", '@')):
                cur.execute(catalog_fill(CATALOG_PROCEDURE_PARAMS, prefix, '', '', '', cond, prefix, '', cond))
                self.assertEqual([r[3:] for r in cur.fetchall()],
                                 [('p2', at + 'RETURN_VALUE', 0, 4, 56, 56, 'int', 4, 10, 0, 1),
                                  ('p2', at + 'a', 1, 1, 56, 56, 'int', 4, 10, None, 1),
                                  ('p2', at + 'b', 2, 3, 231, 231, 'nvarchar', 40, 20, None, 1),
                                  ('p2', at + 'c', 3, 1, 106, 106, 'decimal', 9, 10, 2, 1)])
            # a catalog view of SQL Server that the server does not have is refused by name
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('SELECT name FROM sys.triggers')
            self.assertEqual((cm.exception.number, cm.exception.text if hasattr(cm.exception, 'text') else
                              str(cm.exception)),
                             (40000, 'The test server does not support the catalog view sys.triggers.'))
            con.close()
            self.assertFalse(srv.events('internal_error'))

    def test_metadata_reader_queries(self):
        """The reader's texts run as sent, parameters bound by name (NULL lets all rows through)."""
        with TestServer(encryption='not_supported') as srv:
            srv.define_procedure("CREATE TABLE emp (id int IDENTITY(1,1) NOT NULL, name nvarchar(30) NULL "
                                 "CONSTRAINT DF_emp_name DEFAULT 'x', pay decimal(10,2) CONSTRAINT DF_emp_pay DEFAULT 0)")
            srv.define_procedure('CREATE TABLE ixt (a int NOT NULL, b int NOT NULL, code varchar(10) '
                                 'CONSTRAINT UQ_ixt_1 UNIQUE, n int, CONSTRAINT PK_ixt PRIMARY KEY (a, b))')
            srv.define_procedure('CREATE INDEX ix_n ON ixt (n DESC, code)')
            srv.define_procedure('CREATE PROCEDURE p1 AS RETURN 1')
            srv.define_procedure('CREATE PROCEDURE p2 @a int, @b nvarchar(20) OUTPUT, @c decimal(10,2) = 1.5 AS '
                                 'RETURN 1')
            con = pytds.connect(server='127.0.0.1', port=srv.port, user=USER, password=PASSWORD, login_timeout=60,
                                timeout=120, autocommit=True)
            cur = con.cursor()

            def run(sql, **values):
                cur.execute(*reader_bind(sql, **values))
                return [tuple(r) for r in cur.fetchall()]
            q = READER_QUERIES
            self.assertEqual(run(q['schemas']), [('master', 'dbo')])
            for name in ('catalogs', 'catalogs_cloud'):
                self.assertEqual(run(q[name]), [('master',), ('tempdb',), ('testdb',)])
            self.assertEqual(run(q['tables'], TABLES='U'),
                             [('master', 'dbo', 'emp', 'TABLE'), ('master', 'dbo', 'ixt', 'TABLE')])
            self.assertEqual(run(q['tables'], TABLE_NAME='ixt', TABLES='U'), [('master', 'dbo', 'ixt', 'TABLE')])
            system = run(q['tables'], SYSTEM_VIEWS='V')
            self.assertIn(('master', 'sys', 'objects', 'SYSTEM VIEW'), system)
            self.assertIn(('master', 'INFORMATION_SCHEMA', 'ROUTINES', 'SYSTEM VIEW'), system)
            self.assertNotIn('TABLE', [r[3] for r in system])
            # defaults as SQL Server keeps them: ((0)) loses its parentheses, (N'x') stays
            emp = [('master', 'dbo', 'emp', 'id', 'int', 10, None, 1, None, False, True, None),
                   ('master', 'dbo', 'emp', 'name', 'nvarchar', 30, None, 2, "(N'x')", True, False, None),
                   ('master', 'dbo', 'emp', 'pay', 'decimal', 10, 2, 3, '0', True, False, None)]
            self.assertEqual(run(q['columns'], TABLE_NAME='emp'), emp)
            self.assertEqual(run(q['columns_cloud'], TABLE_NAME='emp'), [r[:8] + (None,) + r[9:] for r in emp])
            self.assertEqual(len(run(q['columns'])), 7)
            self.assertEqual(run(q['column_constraints'], TABLE_NAME='emp'),
                             [('master', 'dbo', 'emp', 'DF_emp_name', 'name'), ('master', 'dbo', 'emp', 'DF_emp_pay', 'pay')])
            indexes = [('master', 'dbo', 'ixt', 'ix_n', None, False, False, True),
                       ('master', 'dbo', 'ixt', 'PK_ixt', 'PK_ixt', True, True, True),
                       ('master', 'dbo', 'ixt', 'UQ_ixt_1', 'UQ_ixt_1', False, True, True)]
            columns = [('master', 'dbo', 'ixt', 'ix_n', 'n', 1, False), ('master', 'dbo', 'ixt', 'ix_n', 'code', 2, True),
                       ('master', 'dbo', 'ixt', 'PK_ixt', 'a', 1, True), ('master', 'dbo', 'ixt', 'PK_ixt', 'b', 2, True),
                       ('master', 'dbo', 'ixt', 'UQ_ixt_1', 'code', 1, True)]
            for suffix in ('', '_cloud'):
                self.assertEqual(run(q['indexes' + suffix], TABLE_NAME='ixt'), indexes)
                self.assertEqual(run(q['indexes' + suffix], TABLE_NAME='emp'), [])
                self.assertEqual(run(q['index_columns' + suffix], TABLE_NAME='ixt'), columns)
                self.assertEqual(run(q['index_columns' + suffix], INDEX_NAME='PK_ixt'), columns[2:4])
            for name in ('views', 'foreign_keys', 'foreign_key_columns', 'synonyms'):
                self.assertEqual(run(q[name]), [], name)
            self.assertEqual(run(q['procedures']), [('master', 'dbo', 'p1', 'PROCEDURE'),
                                                    ('master', 'dbo', 'p2', 'PROCEDURE')])
            self.assertEqual(run(q['procedures'], PROCEDURE_NAME='p2', PROCEDURE_TYPE='FUNCTION'), [])
            self.assertEqual(run(q['procedure_sources'], PROCEDURE_NAME='p1'),
                             [('master', 'dbo', 'p1', 'PROCEDURE', 'CREATE PROCEDURE p1 AS RETURN 1', None)])
            self.assertEqual(run(q['users']), [('dbo',)])
            self.assertEqual(run(q['roles']), [('db_owner',)])
            # procedure parameters: INFORMATION_SCHEMA first, the system tables as the fallback
            self.assertEqual(run(READER_PARAM_COUNT, PROCEDURE_NAME='p2'), [(3,)])
            self.assertEqual(run(READER_PARAM_COUNT, PROCEDURE_NAME='p1'), [(0,)])
            self.assertEqual(run(READER_SYS_PROC_COUNT, PROCEDURE_NAME='p1'), [(1,)])
            self.assertEqual(run(READER_SYS_PROC_COUNT, PROCEDURE_NAME='sp_nothing'), [(0,)])
            for prefix, at in (('', ''), ("'@' + ", '@')):
                sql = ''.join(prefix if piece == 'P' else piece for piece in READER_PARAMS)
                self.assertEqual(run(sql, PROCEDURE_NAME='p2'),
                                 [('', '', '', at + 'RETURN_VALUE', 'RESULT', 'int', 10, 0, 0, True),
                                  ('master', 'dbo', 'p2', at + 'a', 'IN', 'int', 10, 0, 1, True),
                                  ('master', 'dbo', 'p2', at + 'b', 'INOUT', 'nvarchar', 20, None, 2, True),
                                  ('master', 'dbo', 'p2', at + 'c', 'IN', 'decimal', 10, 2, 3, True)])
                for database in ('', 'master.dbo.'):
                    sql = READER_SYS_PARAMS.replace('%0:s', 'schema_name').replace('%1:s', prefix) \
                        .replace('%2:s', database)
                    self.assertEqual(run(sql, PROCEDURE_NAME='p2'),
                                     [('master', 'dbo', 'p2', at + 'RETURN_VALUE', 'RESULT', 'int', 10, 0, 0, True),
                                      ('master', 'dbo', 'p2', at + 'a', 'IN', 'int', 10, None, 1, True),
                                      ('master', 'dbo', 'p2', at + 'b', 'INOUT', 'nvarchar', 20, None, 2, True),
                                      ('master', 'dbo', 'p2', at + 'c', 'IN', 'decimal', 10, 2, 3, True)])
            # the texts for older servers give the same answers
            old = OLD_READER_QUERIES
            self.assertEqual(run(old['schemas_8']), [('master', 'dbo')])
            self.assertEqual(run(old['tables_8'], TABLES='U'),
                             [('master', 'dbo', 'emp', 'TABLE'), ('master', 'dbo', 'ixt', 'TABLE')])
            self.assertEqual(run(old['columns_8'], TABLE_NAME='emp'),
                             [r[:8] + ({"(N'x')": "N'x'", '0': '(0)'}.get(r[8]),) + r[9:] for r in emp])
            self.assertEqual(run(old['column_constraints_8'], TABLE_NAME='emp'),
                             run(q['column_constraints'], TABLE_NAME='emp'))
            self.assertEqual(run(old['indexes_8'], TABLE_NAME='ixt'), indexes)
            self.assertEqual(run(old['index_columns_8'], TABLE_NAME='ixt'), columns)
            # before 7.0: from INFORMATION_SCHEMA.INDEXES, a row per key column
            self.assertEqual(run(old['indexes_6'], TABLE_NAME='ixt'),
                             [indexes[0], indexes[0], indexes[1], indexes[1], indexes[2]])
            self.assertEqual([r[3:6] for r in run(old['index_columns_6'], TABLE_NAME='ixt')],
                             [('ix_n', 'n', 1), ('ix_n', 'code', 2), ('PK_ixt', 'a', 1), ('PK_ixt', 'b', 2),
                              ('UQ_ixt_1', 'code', 1)])
            for name in ('foreign_keys_8', 'foreign_key_columns_8'):
                self.assertEqual(run(old[name]), [], name)
            self.assertEqual(set(run(old['synonyms_8'])), {(None, None, None, None)})
            self.assertEqual(run(old['synonyms_8'], SYNONYM_NAME='s'), [])
            self.assertEqual(run(old['procedure_sources_8'], PROCEDURE_NAME='p2'),
                             [('master', 'dbo', 'p2', 'PROCEDURE', 'CREATE PROCEDURE p2 @a int, @b nvarchar(20) '
                               'OUTPUT, @c decimal(10,2) = 1.5 AS RETURN 1', None)])
            con.close()
            self.assertFalse(srv.events('internal_error'))

    def test_views_synonyms_and_foreign_keys(self):
        """CREATE VIEW, CREATE SYNONYM and FOREIGN KEY / REFERENCES constraints
        as the reader's texts (2005 and later, and before 2005) see them."""
        view_text = '-- the keys\r\nCREATE VIEW v_keys (ka, kb) AS SELECT a, b FROM ixt WITH CHECK OPTION'
        long_text = "CREATE PROCEDURE p_long AS SELECT '%s'" % ('x' * 5000)
        with TestServer(encryption='not_supported') as srv:
            srv.define_procedure('CREATE TABLE ixt (a int NOT NULL, b int NOT NULL, code varchar(10) '
                                 'CONSTRAINT UQ_ixt_1 UNIQUE, CONSTRAINT PK_ixt PRIMARY KEY (a, b))')
            srv.define_procedure('CREATE TABLE fkt (id int CONSTRAINT PK_fkt PRIMARY KEY, a int, b int, '
                                 'code varchar(10) REFERENCES ixt(code), CONSTRAINT fk_ab FOREIGN KEY (a, b) '
                                 'REFERENCES ixt (a, b) ON DELETE CASCADE, parent int REFERENCES fkt)')
            srv.define_procedure(view_text)
            srv.define_procedure('CREATE SYNONYM s_fkt FOR dbo.fkt')
            srv.define_procedure(long_text)
            con = pytds.connect(server='127.0.0.1', port=srv.port, user=USER, password=PASSWORD, login_timeout=60,
                                timeout=120, autocommit=True)
            cur = con.cursor()

            def run(sql, **values):
                cur.execute(*reader_bind(sql, **values))
                return [tuple(r) for r in cur.fetchall()]
            q, old = READER_QUERIES, OLD_READER_QUERIES
            for tables in (q['tables'], old['tables_8']):
                self.assertEqual(run(tables, VIEWS='V', SYNONYMS='SN', SCHEMA_NAME='dbo'),
                                 [('master', 'dbo', 's_fkt', 'SYNONYM'), ('master', 'dbo', 'v_keys', 'VIEW')])
                self.assertEqual(run(tables, TABLES='U'),
                                 [('master', 'dbo', 'fkt', 'TABLE'), ('master', 'dbo', 'ixt', 'TABLE')])
            self.assertEqual(run(q['views']), [('master', 'dbo', 'v_keys', view_text)])
            self.assertEqual(run(q['views'], VIEW_NAME='nothing'), [])
            self.assertEqual(run(q['columns'], TABLE_NAME='v_keys'),
                             [('master', 'dbo', 'v_keys', 'ka', 'int', 10, None, 1, None, False, False, None),
                              ('master', 'dbo', 'v_keys', 'kb', 'int', 10, None, 2, None, False, False, None)])
            self.assertEqual(run(q['synonyms']), [('master', 'dbo', 's_fkt', '[dbo].[fkt]')])
            self.assertEqual(run(q['synonyms'], SYNONYM_NAME='S_FKT'), [('master', 'dbo', 's_fkt', '[dbo].[fkt]')])
            # an unnamed constraint is named FK__table__column__<object id in hex>
            names = [r[3] for r in run(q['foreign_keys'], TABLE_NAME='fkt')]
            self.assertEqual(len(names), 3)
            code_fk, parent_fk = sorted(n for n in names if n != 'fk_ab')
            self.assertRegex(code_fk, r'^FK__fkt__code__[0-9A-F]{8}$')
            self.assertRegex(parent_fk, r'^FK__fkt__parent__[0-9A-F]{8}$')
            self.assertEqual(int(code_fk[-8:], 16), run("SELECT OBJECT_ID('%s')" % code_fk)[0][0])
            self.assertEqual(run(q['foreign_keys']), run(old['foreign_keys_8']))
            columns = [('master', 'dbo', 'fkt', code_fk, 'code', 'master', 'dbo', 'ixt', 'UQ_ixt_1', 'code', 1),
                       ('master', 'dbo', 'fkt', parent_fk, 'parent', 'master', 'dbo', 'fkt', 'PK_fkt', 'id', 1),
                       ('master', 'dbo', 'fkt', 'fk_ab', 'a', 'master', 'dbo', 'ixt', 'PK_ixt', 'a', 1),
                       ('master', 'dbo', 'fkt', 'fk_ab', 'b', 'master', 'dbo', 'ixt', 'PK_ixt', 'b', 2)]
            for text in (q['foreign_key_columns'], old['foreign_key_columns_8']):
                self.assertEqual(sorted(run(text)), sorted(columns))
                self.assertEqual(run(text, FOREIGN_KEY_NAME='fk_ab'), columns[2:])
                self.assertEqual(run(text, PRIMARY_TABLE_NAME='ixt', PRIMARY_KEY_NAME='UQ_ixt_1'), columns[:1])
            cur.execute('SELECT CONSTRAINT_NAME, UNIQUE_CONSTRAINT_NAME, MATCH_OPTION, UPDATE_RULE, DELETE_RULE '
                        'FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS ORDER BY UNIQUE_CONSTRAINT_NAME')
            self.assertEqual(cur.fetchall(), [(parent_fk, 'PK_fkt', 'SIMPLE', 'NO ACTION', 'NO ACTION'),
                                              ('fk_ab', 'PK_ixt', 'SIMPLE', 'NO ACTION', 'CASCADE'),
                                              (code_fk, 'UQ_ixt_1', 'SIMPLE', 'NO ACTION', 'NO ACTION')])
            cur.execute("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE TABLE_NAME = 'fkt' "
                        "AND CONSTRAINT_TYPE = 'FOREIGN KEY'")
            self.assertEqual(cur.fetchall(), [(3,)])
            cur.execute("SELECT name, type FROM sys.all_objects WHERE type IN ('V', 'SN', 'F') AND schema_id = 1 "
                        "ORDER BY type, name")
            self.assertEqual(cur.fetchall(), [(code_fk, 'F '), (parent_fk, 'F '), ('fk_ab', 'F '),
                                              ('s_fkt', 'SN'), ('v_keys', 'V ')])
            self.assertEqual(run(q['procedure_sources'], PROCEDURE_NAME='p_long'),
                             [('master', 'dbo', 'p_long', 'PROCEDURE', long_text[:4000], None)])
            # syscomments holds the whole texts in pieces of 4000 characters
            cur.execute("SELECT colid, text FROM syscomments WHERE id = OBJECT_ID('p_long') ORDER BY colid")
            self.assertEqual(cur.fetchall(), [(1, long_text[:4000]), (2, long_text[4000:])])
            cur.execute("SELECT text FROM syscomments WHERE id = OBJECT_ID('v_keys')")
            self.assertEqual(cur.fetchall(), [(view_text,)])
            # the view and the synonym read their objects
            cur.execute("INSERT INTO ixt VALUES (1, 2, 'c'), (3, 4, NULL)")
            cur.execute("INSERT INTO fkt (id, a, b, code) VALUES (7, 1, 2, 'c')")
            cur.execute('SELECT * FROM v_keys ORDER BY ka')
            self.assertEqual(cur.fetchall(), [(1, 2), (3, 4)])
            self.assertEqual([d[0] for d in cur.description], ['ka', 'kb'])
            cur.execute('SELECT id, code FROM s_fkt')
            self.assertEqual(cur.fetchall(), [(7, 'c')])
            # what CREATE refuses
            for sql, number in (('CREATE TABLE bad1 (x int REFERENCES nothing(id))', 1767),
                                ('CREATE TABLE bad2 (x int REFERENCES ixt(zz))', 1770),
                                ('CREATE TABLE bad3 (x int REFERENCES ixt(a))', 1776),
                                ('CREATE TABLE bad4 (x int, CONSTRAINT f FOREIGN KEY (x) REFERENCES ixt (a, b))', 8139),
                                ('CREATE VIEW v_keys AS SELECT 1 AS one', 2714),
                                ('CREATE SYNONYM ixt FOR dbo.fkt', 2714),
                                ('CREATE VIEW v_bad AS SELECT a + b FROM ixt', 4511),
                                ('DROP VIEW v_none', 3701)):
                with self.subTest(sql=sql), self.assertRaises(pytds.Error) as cm:
                    cur.execute(sql)
                self.assertEqual(cm.exception.number, number)
            cur.execute('DROP VIEW v_keys')
            cur.execute('DROP SYNONYM s_fkt')
            self.assertEqual(run(q['views']) + run(q['synonyms']), [])
            con.close()
            self.assertFalse(srv.events('internal_error'))


# ---------------------------------------------------------------------------------------------
# Instance lookup through the Browser: pytds (CLNT_UCAST_EX) and tsql (CLNT_UCAST_INST)

class InstanceLookupTest(unittest.TestCase):
    """Both clients ask UDP 1434 of the host they connect to. So that parallel
    runs do not meet, each run takes a random loopback address of 127/8 for two
    servers: ALPHA (with the Browser) and BETA, an instance on another port."""

    @classmethod
    def setUpClass(cls):
        last = None
        for _ in range(10):
            host = '127.%d.%d.%d' % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
            try:
                cls.beta = TestServer(encryption='not_supported', host4=host, instance='BETA').start()
            except OSError as e:
                last = e
                continue
            try:
                cls.alpha = TestServer(encryption='not_supported', host4=host, instance='ALPHA', browser_port=1434,
                                       browser_instances={'BETA': cls.beta.port}).start()
            except OSError as e:
                cls.beta.stop()
                last = e
                continue
            cls.host = host
            for srv, name in ((cls.alpha, 'alpha'), (cls.beta, 'beta')):
                srv.define_procedure("CREATE TABLE which (name nvarchar(10))")
                srv.define_procedure("INSERT INTO which VALUES (N'%s')" % name)
            return
        raise unittest.SkipTest('no free loopback address for UDP 1434: %s' % last)

    @classmethod
    def tearDownClass(cls):
        cls.alpha.stop()
        cls.beta.stop()

    @require_peer(pytds, 'python3-tds')
    def test_pytds_finds_each_instance(self):
        for inst, want in (('ALPHA', 'alpha'), ('beta', 'beta')):
            with self.subTest(instance=inst):
                con = pytds.connect(server='%s\\%s' % (self.host, inst), user=USER, password=PASSWORD,
                                    database='master', login_timeout=60, timeout=120, autocommit=True)
                cur = con.cursor()
                cur.execute('SELECT name FROM which')
                self.assertEqual(cur.fetchall(), [(want,)])
                con.close()
        with self.assertRaises(pytds.LoginError):
            pytds.connect(server='%s\\NOSUCH' % self.host, user=USER, password=PASSWORD, login_timeout=5)
        self.assertIn('03', [e['request'] for e in self.alpha.events('browser')])

    @require_peer(shutil.which('tsql'), 'FreeTDS tsql (freetds-bin)')
    def test_tsql_finds_each_instance(self):
        tmp = tempfile.mkdtemp(prefix='peer-')
        try:
            for inst, want in (('ALPHA', 'alpha'), ('BETA', 'beta')):
                with self.subTest(instance=inst):
                    conf = os.path.join(tmp, 'freetds.conf')
                    with open(conf, 'w') as f:
                        f.write('[loop]\n\thost = %s\n\tinstance = %s\n\ttds version = 7.4\n'
                                '\tencryption = off\n' % (self.host, inst))
                    env = dict(os.environ, FREETDSCONF=conf, LANG='C.UTF-8')
                    env.pop('TDSDUMP', None)
                    p = subprocess.run(['tsql', '-S', 'loop', '-U', USER, '-P', PASSWORD, '-o', 'fhq'],
                                       input='SELECT name FROM which\ngo\n', capture_output=True, text=True,
                                       env=env, timeout=60)
                    self.assertEqual(p.stdout.split(), [want], p.stdout + p.stderr)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        asked = [e['request'] for e in self.alpha.events('browser') if e['request'].startswith('04')]
        self.assertIn('04' + b'BETA'.hex(), [a[:10] for a in asked])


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
        self.assertEqual(out['paramTypes']['types'], ['DecimalN', 'MoneyN', 'Date', 'DateTime2', 'UniqueIdentifier',
                                                      'BitN'])
        self.assertEqual(out['paramTypes']['rows'][0][4], '6F9619FF-8B86-D011-B42D-00C04FC964FF')
        self.assertEqual(out['errors'], [8152, 8134, 8115])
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
