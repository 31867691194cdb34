"""Statements, sessions, storage and errors of the test server as python3-tds
reads them, each compared with what SQL Server answers (the T-SQL reference
and MS-TDS): error numbers, states and texts, the one refusal of what the
server does not support, CHECK constraints, #temporary tables, -0.0, the
base types of sql_variant values, rows streamed before an error and SET
LANGUAGE."""
import datetime
import math
import os
import shutil
import subprocess
import tempfile
import unittest
import uuid
from decimal import Decimal

from jvo_peers import require_peer
from raw_client_fixture import USER, PASSWORD, RawClient, all_headers, find, packet, parse_tokens
from pytds_fixture import PytdsServerCase
from testserver import TestServer

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None


@require_peer(pytds, 'python3-tds')
class StatementTest(PytdsServerCase):
    def fails(self, cur, sql):
        """The error a batch ends with (its rows read)."""
        with self.assertRaises(pytds.Error) as cm:
            cur.execute(sql)
            while cur.description is None or cur.fetchall() is not None:
                if not cur.nextset():
                    break
        return cm.exception

    def test_common_errors_carry_sql_server_numbers_states_and_texts(self):
        cur = self.connect().cursor()
        cur.execute('CREATE TABLE st_parent (id int PRIMARY KEY); CREATE TABLE st_child (id int NOT NULL, '
                    'p int REFERENCES st_parent (id)); CREATE TABLE st_small (s smallint)')
        # (batch, number, class, state, text)
        cases = [
            ('INSERT st_child VALUES (1, 9)', 547, 16, 0,
             'The INSERT statement conflicted with the FOREIGN KEY constraint'),
            ('EXEC st_no_such_procedure', 2812, 16, 62, "Could not find stored procedure 'st_no_such_procedure'."),
            ('CREATE TABLE st_parent (a int)', 2714, 16, 6, "There is already an object named 'st_parent' in the "
             "database."),
            ('DROP TABLE st_no_such_table', 3701, 11, 5, "Cannot drop the table 'st_no_such_table', because it does "
             "not exist or you do not have permission."),
            ('SELECT 2147483647 + 1', 8115, 16, 2, 'Arithmetic overflow error converting expression to data type '
             'int.'),
            ('SELECT @st_nowhere', 137, 15, 2, 'Must declare the scalar variable "@st_nowhere".'),
            ('INSERT st_child (p) VALUES (NULL)', 515, 16, 2, "Cannot insert the value NULL into column 'id', table "
             "'master.dbo.st_child'; column does not allow nulls. INSERT fails."),
            ('SELECT [%s]' % ('n' * 40000), 103, 15, 4, "The identifier that starts with '%s' is too long. Maximum "
             "length is 128." % ('n' * 128)),
        ]
        for sql, number, severity, state, text in cases:
            with self.subTest(sql=sql[:60]):
                e = self.fails(cur, sql)
                self.assertEqual((e.number, e.severity, e.state), (number, severity, state))
                self.assertIn(text, e.text)

    def test_unsupported_constructs_refuse_the_whole_batch(self):
        cur = self.connect().cursor()
        cur.execute('CREATE TABLE st_seen (a int)')
        # Each batch first inserts a row: the refusal comes before anything runs, as a compile error does.
        head = 'INSERT st_seen VALUES (1); '
        cases = [
            ('WITH c AS (SELECT 1 AS x) SELECT x FROM c', 'common table expressions (WITH)'),
            (';WITH c (x) AS (SELECT 1) SELECT x FROM c', 'common table expressions (WITH)'),
            ("THROW 50000, 'no', 1", 'THROW'),
            ('MERGE st_seen AS t USING (SELECT 1 AS a) AS s ON t.a = s.a WHEN MATCHED THEN DELETE;', 'MERGE'),
            ('BEGIN TRY SELECT 1 END TRY BEGIN CATCH SELECT 2 END CATCH', 'TRY...CATCH'),
            ('INSERT st_seen OUTPUT inserted.a VALUES (2)', 'the OUTPUT clause'),
            ('DELETE st_seen OUTPUT deleted.a', 'the OUTPUT clause'),
            ('DECLARE @t TABLE (a int)', 'table variables'),
            ('CREATE TABLE st_computed (a int, b AS a * 2)', 'computed columns'),
            ('WHILE 1 = 0 SELECT 1', 'WHILE loops'),
            ('SELECT a FROM st_seen WITH (NOLOCK)', 'table hints (NOLOCK)'),
            ('SELECT a FROM st_seen FOR XML AUTO', 'FOR XML'),
            ('SELECT s.a FROM st_seen s CROSS APPLY (SELECT 1 AS b) x', 'CROSS APPLY'),
            ('DECLARE c CURSOR FOR SELECT a FROM st_seen', 'cursors'),
        ]
        for sql, construct in cases:
            with self.subTest(sql=sql):
                e = self.fails(cur, head + sql)
                self.assertEqual(e.number, 40000)
                self.assertTrue(e.text.startswith('The test server does not support ' + construct), e.text)
                cur.execute('SELECT COUNT(*) FROM st_seen')
                self.assertEqual(cur.fetchall(), [(0,)])
        cur.execute("SELECT COUNT(*) FROM sys.tables WHERE name = 'st_computed'")
        self.assertEqual(cur.fetchall(), [(0,)])
        # refused where the statement runs: the rest of the batch does not run either
        for sql, construct in (
                ('CREATE TABLE st_rg (id uniqueidentifier ROWGUIDCOL)', 'the column option ROWGUIDCOL'),
                ('CREATE TABLE st_pk (id int, CONSTRAINT st_pk_id PRIMARY KEY (id) WITH (FILLFACTOR = 80))',
                 'index options'),
                ('CREATE TABLE st_dff (a int, CONSTRAINT st_dff_a DEFAULT 1 FOR a)', 'table-level DEFAULT'),
                ('ALTER TABLE st_seen ADD b int', 'ALTER TABLE ... ADD of columns'),
                ('SELECT a INTO st_copy FROM st_seen', 'SELECT INTO')):
            with self.subTest(sql=sql):
                e = self.fails(cur, sql + '; INSERT st_seen VALUES (5)')
                self.assertEqual(e.number, 40000)
                self.assertTrue(e.text.startswith('The test server does not support ' + construct), e.text)
                cur.execute('SELECT COUNT(*) FROM st_seen')
                self.assertEqual(cur.fetchall(), [(0,)])
        # what only looks like one of them runs
        for sql in ("RAISERROR('x', 10, 1) WITH NOWAIT", 'SELECT a FROM st_seen ORDER BY a OFFSET 0 ROWS FETCH NEXT '
                    '1 ROWS ONLY', 'SELECT 1 AS throw, 2 AS merge', 'CREATE VIEW st_v AS SELECT a FROM st_seen '
                    'WITH CHECK OPTION', 'CREATE TABLE st_words (snapshot int, nowait int); '
                    'INSERT st_words (snapshot, nowait) VALUES (1, 2)'):
            with self.subTest(sql=sql):
                cur.execute(sql)

    def test_check_constraints_are_enforced(self):
        cur = self.connect().cursor()
        cur.execute('CREATE TABLE st_ck (id int PRIMARY KEY, qty int CHECK (qty > 0), '
                    'price decimal(10,2) CONSTRAINT st_ck_price CHECK (price >= 1.5), lo int, hi int, '
                    "code varchar(3) CHECK (code IN ('a', 'b')), CONSTRAINT st_ck_range CHECK (lo <= hi))")
        cur.execute("INSERT st_ck VALUES (1, 5, 2, 1, 2, 'a'), (2, NULL, NULL, NULL, NULL, NULL), "
                    "(3, 1, 1.5, 3, 3, 'B')")        # NULL passes; 'B' is 'b' under the default collation
        conflict = 'The %s statement conflicted with the CHECK constraint "%s". The conflict occurred in ' \
                   'database "master", table "dbo.st_ck"%s.'
        cases = [
            ("INSERT st_ck VALUES (4, 1, 1.25, 1, 2, 'a')", conflict % ('INSERT', 'st_ck_price', ", column 'price'")),
            ("INSERT st_ck VALUES (4, 1, 2, 5, 2, 'a')", conflict % ('INSERT', 'st_ck_range', '')),
            ("INSERT st_ck VALUES (4, 1, 2, 1, 2, 'c')", 'conflicted with the CHECK constraint "CK__st_ck__code__'),
            ('UPDATE st_ck SET qty = qty - 5', 'The UPDATE statement conflicted with the CHECK constraint '
             '"CK__st_ck__qty__'),
            # a statement is all or nothing: its first row is not kept either
            ("INSERT st_ck VALUES (5, 1, 2, 1, 2, 'a'), (6, 0, 2, 1, 2, 'a')", "column 'qty'"),
        ]
        for sql, text in cases:
            with self.subTest(sql=sql):
                e = self.fails(cur, sql)
                self.assertEqual((e.number, e.state), (547, 0))
                self.assertIn(text, e.text)
        cur.execute('SELECT id, qty FROM st_ck ORDER BY id')
        self.assertEqual(cur.fetchall(), [(1, 5), (2, None), (3, 1)])
        # added to a table: its rows must meet it unless WITH NOCHECK; dropped again by name
        e = self.fails(cur, 'ALTER TABLE st_ck ADD CONSTRAINT st_ck_id CHECK (id > 1)')
        self.assertIn(conflict % ('ALTER TABLE', 'st_ck_id', ", column 'id'"), e.text)
        cur.execute('ALTER TABLE st_ck WITH NOCHECK ADD CONSTRAINT st_ck_id CHECK (id > 1)')
        self.assertIn('"st_ck_id"', self.fails(cur, "INSERT st_ck VALUES (-4, 1, 2, 1, 2, 'a')").text)
        cur.execute('ALTER TABLE st_ck DROP CONSTRAINT st_ck_id')
        cur.execute("INSERT st_ck VALUES (-4, 1, 2, 1, 2, 'a')")
        # a bulk load checks them only when it asks to (CHECK_CONSTRAINTS)
        cur.execute('CREATE TABLE st_ckb (a int CHECK (a > 0))')
        cur.copy_to(table_or_view='st_ckb', data=[('-1',)])
        with self.assertRaises(pytds.Error) as cm:
            cur.copy_to(table_or_view='st_ckb', data=[('-2',)], check_constraints=True)
        self.assertEqual(cm.exception.number, 547)
        self.assertIn('The INSERT statement conflicted with the CHECK constraint', cm.exception.text)
        # a duplicate key in a bulk load is the statement's error, not a broken stream
        cur.execute('CREATE TABLE st_bulk_key (a int PRIMARY KEY)')
        with self.assertRaises(pytds.Error) as cm:
            cur.copy_to(table_or_view='st_bulk_key', data=[('1',), ('1',)])
        self.assertEqual(cm.exception.number, 2627)
        cur.execute('SELECT a FROM st_ckb')
        self.assertEqual(cur.fetchall(), [(-1,)])
        e = self.fails(cur, 'CREATE TABLE st_ck2 (a int CHECK (a > b), b int)')
        self.assertEqual(e.number, 8141)
        self.assertIn("Column CHECK constraint for column 'a' references another column, table 'st_ck2'.",
                      e.text)
        # DEFAULT with a function call and without parentheses around it
        cur.execute('CREATE TABLE st_df (id int, at datetime DEFAULT GETDATE() NOT NULL, n int DEFAULT -1)')
        cur.execute('INSERT st_df (id) VALUES (1)')
        cur.execute('SELECT at, n FROM st_df')
        at, n = cur.fetchone()
        self.assertLess(abs((at - datetime.datetime.now()).total_seconds()), 120)
        self.assertEqual(n, -1)
        cur.execute("SELECT c.text FROM syscomments c JOIN syscolumns k ON k.cdefault = c.id "
                    "WHERE k.id = OBJECT_ID('st_df') ORDER BY k.colid")
        self.assertEqual(cur.fetchall(), [('(getdate())',), ('((-1))',)])

    def test_temporary_tables_belong_to_their_session(self):
        a, b = self.connect().cursor(), self.connect().cursor()
        a.execute('CREATE TABLE #st_t (id int PRIMARY KEY, v varchar(5)); INSERT #st_t VALUES (1, \'a\'); '
                  'CREATE INDEX st_t_v ON #st_t (v); DROP INDEX st_t_v ON #st_t; CREATE INDEX st_t_v ON #st_t (v)')
        e = self.fails(b, 'SELECT id FROM #st_t')
        self.assertEqual((e.number, e.text), (208, "Invalid object name '#st_t'."))
        b.execute('CREATE TABLE #st_t (z int); INSERT #st_t VALUES (9)')        # no 2714: its own table
        b.execute('SELECT * FROM #st_t')
        self.assertEqual(b.fetchall(), [(9,)])
        a.execute('SELECT * FROM #st_t')
        self.assertEqual(a.fetchall(), [(1, 'a')])
        a.execute("SELECT CASE WHEN OBJECT_ID('tempdb..#st_t') IS NULL THEN 0 ELSE 1 END, "
                  "CASE WHEN OBJECT_ID('tempdb..#st_none') IS NULL THEN 0 ELSE 1 END")
        self.assertEqual(a.fetchall(), [(1, 0)])
        # the usual guard drops only this session's table
        a.execute("IF OBJECT_ID('tempdb..#st_t') IS NOT NULL DROP TABLE #st_t")
        self.fails(a, 'SELECT 1 FROM #st_t')
        b.execute('SELECT * FROM #st_t')
        self.assertEqual(b.fetchall(), [(9,)])
        # a table of a session that ended is gone: a new session may make one of that name
        b.connection.close()
        c = self.connect().cursor()
        c.execute('CREATE TABLE #st_t (q int); SELECT COUNT(*) FROM #st_t')
        self.assertEqual(c.fetchall(), [(0,)])
        cur = self.connect().cursor()
        cur.execute('CREATE TABLE st_perm (id int PRIMARY KEY)')
        self.assertEqual(self.fails(cur, 'CREATE TABLE #st_fk (id int REFERENCES st_perm (id))').number, 40000)

    def test_a_reset_ends_the_temporary_tables_and_the_language(self):
        c = RawClient(self.srv.port)
        self.addCleanup(c.close)
        c.login()
        c.batch('CREATE TABLE #st_reset (a int); CREATE TABLE #st_reset_child (a int REFERENCES #st_reset (a)); '
                'SET LANGUAGE Deutsch')
        # sp_reset_connection (the RESETCONNECTION bit) before the request
        c.send(packet(1, all_headers() + "SELECT OBJECT_ID('tempdb..#st_reset'), @@LANGUAGE".encode('utf-16-le'),
                      status=0x09))
        self.assertEqual(find(parse_tokens(c.read_message()[0]), 'NBCROW')[0]['values'], [None, 'us_english'])
        self.assertEqual(find(c.batch('CREATE TABLE #st_reset (b int)'), 'ERROR'), [])       # no 2714

    def test_float_and_real_keep_negative_zero(self):
        cur = self.connect().cursor()
        cur.execute('CREATE TABLE st_fz (id int, f float, r real)')
        cur.execute('INSERT st_fz VALUES (1, %s, %s)', (-0.0, -0.0))
        cur.execute('INSERT st_fz VALUES (2, -0.0, -0.0), (3, 1.5, 2)')
        cur.execute('SELECT f, r FROM st_fz WHERE id < 3 ORDER BY id')
        for row in cur.fetchall():
            self.assertEqual([math.copysign(1, v) for v in row], [-1, -1], row)
        # -0.0 equals 0; text compared with a float column compares as a number
        cur.execute("SELECT id FROM st_fz WHERE f = 0 ORDER BY id")
        self.assertEqual(cur.fetchall(), [(1,), (2,)])
        cur.execute("SELECT id FROM st_fz WHERE f = '1.5' AND '2' = r")
        self.assertEqual(cur.fetchall(), [(3,)])
        cur.execute('SELECT id FROM st_fz WHERE f > %s ORDER BY id', ('-1',))      # an nvarchar parameter
        self.assertEqual(cur.fetchall(), [(1,), (2,), (3,)])

    def test_sql_variant_values_keep_their_base_type(self):
        cur = self.connect().cursor()
        # (expression, value pytds decodes from the base type and properties sent)
        cases = [
            ('CAST(12.50 AS decimal(10,2))', Decimal('12.50')),
            ('CAST(3.5 AS numeric(5,2))', Decimal('3.50')),
            ('CAST(-12.5 AS money)', Decimal('-12.5')),
            ('CAST(1.25 AS smallmoney)', Decimal('1.25')),
            ("CAST('2026-12-13 12:34:56.123' AS datetime)", datetime.datetime(2026, 12, 13, 12, 34, 56, 123000)),
            ("CAST('2026-12-13 01:02:03.1234567' AS datetime2)", datetime.datetime(2026, 12, 13, 1, 2, 3, 123456)),
            ("CAST('2026-12-13' AS date)", datetime.date(2026, 12, 13)),
            ("CAST('12:34:56.5' AS time(1))", datetime.time(12, 34, 56, 500000)),
            ("CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier)",
             uuid.UUID('6F9619FF-8B86-D011-B42D-00C04FC964FF')),
            ('CAST(200 AS tinyint)', 200),
            ('CAST(1 AS bit)', True),
            ("'ab'", 'ab'),                   # varchar: collation, then length
            ("CAST('xyz' AS char(5))", 'xyz  '),
            ("N'\u00e9t\u00e9'", '\u00e9t\u00e9'),
            ('CAST(-9000000000 AS bigint)', -9000000000),
            ('0x00FF', b'\x00\xff'),
        ]
        cur.execute('CREATE TABLE st_var (id int, v sql_variant)')
        for k, (expr, want) in enumerate(cases):
            with self.subTest(expr=expr):
                cur.execute('SELECT CAST(%s AS sql_variant)' % expr)
                got = cur.fetchone()[0]
                self.assertEqual((type(got), got), (type(want), want))
                # stored in a column and read back
                cur.execute('INSERT st_var VALUES (%d, %s)' % (k, expr))
                cur.execute('SELECT v FROM st_var WHERE id = %d' % k)
                got = cur.fetchone()[0]
                self.assertEqual((type(got), got), (type(want), want))
        # converted out of the variant from its base type: a decimal's text, a whole number of it
        cur.execute("DECLARE @v sql_variant = CAST(12.50 AS decimal(10,2)); "
                    "SELECT CAST(@v AS varchar(10)), CONVERT(int, @v), CAST(v AS varchar(10)) FROM st_var WHERE id = 0")
        self.assertEqual(cur.fetchall(), [('12.50', 12, '12.50')])

    def test_rows_before_a_failing_row_are_sent(self):
        cur = self.connect().cursor()
        cur.execute("CREATE TABLE st_rows (id int, v varchar(5), d int)")
        cur.execute("INSERT st_rows VALUES (1, '10', 1), (2, '20', 2), (3, 'x', 0), (4, '40', 4)")
        cases = [
            ('SELECT id, CAST(v AS int) FROM st_rows', 245, [(1, 10), (2, 20)]),
            ('SELECT id, 100 / d FROM st_rows', 8134, [(1, 100), (2, 50)]),
            ('SELECT id, CAST(v AS int), UPPER(v) FROM st_rows', 245, [(1, 10, '10'), (2, 20, '20')]),
        ]
        for sql, number, before in cases:
            with self.subTest(sql=sql):
                got = []
                with self.assertRaises(pytds.Error) as cm:
                    cur.execute(sql)
                    while True:
                        row = cur.fetchone()
                        if row is None:
                            break
                        got.append(tuple(row))
                self.assertEqual((got, cm.exception.number), (before, number))

    def test_set_language(self):
        con = self.connect()
        cur = con.cursor()
        cur.execute('SELECT @@LANGUAGE')
        self.assertEqual(cur.fetchall(), [('us_english',)])
        for word, name in (('German', 'Deutsch'), ("N'Fran\u00e7ais'", 'Fran\u00e7ais'), ('[British]', 'British'),
                           ('us_english', 'us_english')):
            with self.subTest(word=word):
                cur.execute('SET LANGUAGE %s; SELECT @@LANGUAGE' % word)
                self.assertEqual(cur.fetchall(), [(name,)])
                self.assertEqual(con._conn.env.language, name)          # the ENVCHANGE pytds keeps
                self.assertIn('Changed language setting to %s.' % name, [str(m[1]) for m in cur.messages])
        e = self.fails(cur, 'SET LANGUAGE Klingon')
        self.assertEqual(e.number, 2741)
        self.assertIn("'Klingon' is not an official language name or a language alias", e.text)
        cur.execute("SELECT name FROM sys.syslanguages WHERE alias IN ('English', 'German') ORDER BY langid")
        self.assertEqual(cur.fetchall(), [('us_english',), ('Deutsch',)])


@require_peer(shutil.which('tsql'), 'FreeTDS tsql (freetds-bin)')
class TsqlVariantTest(unittest.TestCase):
    """FreeTDS prints a decimal with the scale of its sql_variant properties, a
    character value in the code page of its collation."""

    def test_sql_variant_values_print_by_their_base_type(self):
        # (expression, what tsql prints)
        cases = [
            ('CAST(12.50 AS decimal(10,2))', '12.50'), ('CAST(3.5 AS numeric(5,3))', '3.500'),
            ('CAST(-12.5 AS money)', '-12.5000'), ('CAST(200 AS tinyint)', '200'), ('CAST(1 AS bit)', '1'),
            ("'ab'", 'ab'), ("N'\u00e9t\u00e9'", '\u00e9t\u00e9'), ("CAST('xyz' AS char(5))", 'xyz  '),
            ("CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier)",
             '6F9619FF-8B86-D011-B42D-00C04FC964FF'),
        ]
        tmp = tempfile.mkdtemp(prefix='tsql-')
        self.addCleanup(shutil.rmtree, tmp, True)
        with TestServer(encryption='not_supported') as srv:
            conf = os.path.join(tmp, 'freetds.conf')
            with open(conf, 'w') as f:
                f.write('[loop]\n\thost = 127.0.0.1\n\tport = %d\n\ttds version = 7.4\n\tclient charset = UTF-8\n'
                        % srv.port)
            env = dict(os.environ, FREETDSCONF=conf, LANG='C.UTF-8')
            env.pop('TDSDUMP', None)
            sql = 'SELECT ' + ', '.join('CAST(%s AS sql_variant)' % e for e, _ in cases) + '\ngo\n'
            p = subprocess.run(['tsql', '-S', 'loop', '-U', USER, '-P', PASSWORD, '-o', 'fhqv', '-t', '|'],
                               input=sql, capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(p.stdout.rstrip('\n').split('|'), [text for _, text in cases], p.stderr[-2000:])


if __name__ == '__main__':
    unittest.main()
