"""Expressions, conversions and statement results as SQL Server answers them,
read by independent clients (python3-tds; FreeTDS tsql for the messages).

Every expected value below is SQL Server's answer (T-SQL reference: data type
precedence, concatenation, collations, CONVERT styles, aggregate result
types, @@ROWCOUNT, error numbers), not an earlier output of the test server."""
import datetime
import os
import shutil
import subprocess
import tempfile
import unittest
from decimal import Decimal

from jvo_peers import require_peer
from peer_fixture import USER, PASSWORD
from testserver import TestServer

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None

# pytds's type codes in cursor.description
INT, DECIMAL, VARCHAR, NVARCHAR, VARBINARY, DATETIME = 0x38, 0x6A, 0xA7, 0xE7, 0xA5, 0x3D


@require_peer(pytds, 'python3-tds')
class PytdsExpressionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer().start()
        for sql in ['CREATE TABLE ex_t (a varchar(10), b varchar(10), n nvarchar(10), v varbinary(4), '
                    'w varbinary(4), i int, d decimal(10,2), num varchar(5))',
                    "INSERT INTO ex_t VALUES ('ab', 'cd', N'xy', 0x01, 0x02, 5, 1.50, '10')",
                    'CREATE TABLE ex_agg (i int, d decimal(10,2))',
                    'INSERT INTO ex_agg VALUES (-3, 1.50), (4, NULL), (2, 2.25)',
                    'CREATE TABLE ex_grp (g int, d decimal(10,2))',
                    'INSERT INTO ex_grp VALUES (1, 1.50), (1, 2.00), (2, 50.25), (3, 9.00), (4, 10.00)',
                    'CREATE TABLE ex_big (i int)',
                    'INSERT INTO ex_big VALUES (2000000000), (2000000000)',
                    'CREATE TABLE ex_id (id int IDENTITY(1,1), a int)',
                    'CREATE TABLE ex_rows (a int, b int, c int)',
                    'CREATE PROCEDURE ex_needs @x int, @y int = -1 AS SELECT @x, @y']:
            cls.srv.define_procedure(sql)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self):
        return pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD, timeout=120,
                             login_timeout=60, autocommit=True)

    def check_values(self, cases):
        """cases: (statement, row, type codes or None); the statement's last result is compared."""
        with self.connect() as con:
            cur = con.cursor()
            for sql, want, codes in cases:
                with self.subTest(sql=sql):
                    cur.execute(sql)
                    while True:
                        rows = cur.fetchall() if cur.description else None
                        description = cur.description
                        if not cur.nextset():
                            break
                    self.assertEqual(rows, [want])
                    if codes is not None:
                        self.assertEqual([c[1] for c in description], list(codes))

    def check_errors(self, cases):
        """cases: (statement, error number, first line of the message or None)."""
        with self.connect() as con:
            cur = con.cursor()
            for sql, number, text in cases:
                with self.subTest(sql=sql):
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute(sql)
                        while cur.nextset():
                            pass
                    self.assertEqual(cm.exception.number, number)
                    if text is not None:
                        self.assertEqual(str(cm.exception).split('\n')[0], text)

    def test_plus_concatenates_texts_and_binaries_and_follows_precedence(self):
        self.check_values([
            ("DECLARE @a varchar(10) = 'ab', @b varchar(10) = 'cd'; SELECT @a + @b", ('abcd',), [VARCHAR]),
            ('SELECT a + b, a + n, v + w FROM ex_t', ('abcd', 'abxy', b'\x01\x02'), [VARCHAR, NVARCHAR, VARBINARY]),
            ("SELECT 'a' + CHAR(65) + CHAR(66)", ('aAB',), [VARCHAR]),
            ("SELECT a + CAST(i AS varchar(3)) + 'z' FROM ex_t", ('ab5z',), [VARCHAR]),
            ("SELECT UPPER(a) + LOWER(N'Q') FROM ex_t", ('ABq',), [NVARCHAR]),
            ('SELECT 0x01 + 0x02', (b'\x01\x02',), [VARBINARY]),
            ("SELECT '1' + 2", (3,), [INT]),              # int has the higher precedence
            ("SELECT 2 * '3' - 1", (5,), [INT]),
            ("SELECT num + 1 FROM ex_t", (11,), [INT]),
            ("SELECT '1.5' + 1.25", (Decimal('2.75'),), None),
            # a bare NULL takes the other operand's type: no conversion of the texts beside it to int
            ("SELECT 'a' + NULL, N'a' + NULL, 1 + NULL, NULL - 2.5, NULL + NULL", (None,) * 5,
             [VARCHAR, NVARCHAR, INT, DECIMAL, INT]),
            ("SELECT 'a' + NULL + 'b', NULL + 'a' + 'b', 'a' + 'b' + NULL", (None,) * 3, [VARCHAR] * 3),
            ("SELECT a + NULL + b, NULL * 2 + i FROM ex_t", (None, None), [VARCHAR, INT]),
            ("SELECT 'a' + NULL + 1", (None,), [INT]),     # the varchar NULL then meets an int
            # datetime plus or minus an integer counts days
            ("SELECT CAST('2024-02-28 10:00' AS datetime) + 1, 2 + CAST('2024-02-28' AS datetime), "
             "CAST('2024-03-01' AS smalldatetime) - i FROM ex_t",
             (datetime.datetime(2024, 2, 29, 10, 0), datetime.datetime(2024, 3, 1), datetime.datetime(2024, 2, 25)),
             [DATETIME, DATETIME, 0x3A]),
            # a varchar '10' meets the int 9 as a number
            ("SELECT CASE WHEN '10' > 9 THEN 1 ELSE 0 END", (1,), None),
            ('SELECT COUNT(*) FROM ex_t WHERE num > 9', (1,), None),
            ("DECLARE @v varchar(5) = '10'; SELECT CASE WHEN @v > 9 THEN 'gt' ELSE 'le' END", ('gt',), None),
        ])
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('SELECT %s + %s', ('ab', 'cd'))           # parameters: nvarchar
            self.assertEqual(cur.fetchall(), [('abcd',)])
            cur.execute("CREATE TABLE ex_upd (a varchar(10), b varchar(10)); "
                        "INSERT INTO ex_upd VALUES ('ab', 'cd'); UPDATE ex_upd SET a = a + b")
            cur.execute('SELECT a FROM ex_upd')
            self.assertEqual(cur.fetchall(), [('abcd',)])
        self.check_errors([
            ("SELECT 'a' + 1", 245, "Conversion failed when converting the varchar value 'a' to data type int."),
            ("SELECT a + i FROM ex_t", 245, "Conversion failed when converting the varchar value 'ab' to data type "
                                            "int."),
            ('SELECT COUNT(*) FROM ex_t WHERE a = 1', 245, None),
            ("SELECT CAST('x' AS int) + 1", 245, None),
            ("SELECT NULL * 2 + 'x'", 245, "Conversion failed when converting the varchar value 'x' to data type "
                                          "int."),
        ])

    def test_text_functions_and_like_follow_the_collation(self):
        self.check_values([
            ("SELECT REPLACE('aXbX', 'x', 'Y')", ('aYbY',), [VARCHAR]),
            ("SELECT REPLACE(a, 'B', 'z') FROM ex_t", ('az',), None),
            ("SELECT REPLACE('aXbX' COLLATE Latin1_General_CS_AS, 'x', 'Y')", ('aXbX',), None),
            ("SELECT UPPER(N'\u00e9'), LOWER(N'\u00c0\u00c9'), UPPER(N'stra\u00dfe')",
             ('\u00c9', '\u00e0\u00e9', 'STRA\u00dfE'), [NVARCHAR] * 3),
            ("SELECT UPPER('\u00e9')", ('\u00c9',), [VARCHAR]),
        ])
        like = [("'a5'", "'a[0-9]'", 1), ("'ab'", "'a[0-9]'", 0), ("'B'", "'[a-z]'", 1), ("'y'", "'[^x]'", 1),
                ("'x'", "'[^x]'", 0), ("'X'", "'[^x]'", 0), ("'5%'", "'5[%]'", 1), ("'55'", "'5[%]'", 0),
                ("'a_c'", "'a!_c' ESCAPE '!'", 1), ("'abc'", "'a!_c' ESCAPE '!'", 0), ("'[x'", "'[[]x'", 1),
                ("'cab'", "'[abc]%[^a]'", 1), ("'ABC'", "'abc'", 1)]
        self.check_values([('SELECT CASE WHEN %s LIKE %s THEN 1 ELSE 0 END' % (value, pattern), (want,), None)
                           for value, pattern, want in like])
        self.check_values([("SELECT COUNT(*) FROM ex_t WHERE a LIKE '[a-c][^a]%'", (1,), None)])

    def test_conversions(self):
        date, dt = "CAST('2024-03-06' AS date)", "CAST('2024-03-06 13:04:05.123' AS datetime)"
        styles = [
            ('varchar(8)', date, 112, '20240306'), ('varchar(10)', date, 101, '03/06/2024'),
            ('varchar(10)', date, 103, '06/03/2024'), ('varchar(10)', date, 104, '06.03.2024'),
            ('varchar(10)', date, 105, '06-03-2024'), ('varchar(10)', date, 111, '2024/03/06'),
            ('varchar(8)', date, 1, '03/06/24'), ('varchar(11)', date, 106, '06 Mar 2024'),
            ('varchar(12)', date, 107, 'Mar 06, 2024'), ('varchar(10)', date, 23, '2024-03-06'),
            ('varchar(19)', dt, 120, '2024-03-06 13:04:05'), ('varchar(23)', dt, 121, '2024-03-06 13:04:05.123'),
            ('varchar(8)', dt, 108, '13:04:05'), ('varchar(23)', dt, 126, '2024-03-06T13:04:05.123'),
            ('varchar(19)', dt, 100, 'Mar  6 2024  1:04PM'), ('nvarchar(10)', dt, 112, '20240306'),
            ('varchar(10)', dt, 120, '2024-03-06'),          # cut to the target's length
            ('varchar(30)', "CAST('2024-03-06 09:04:59' AS smalldatetime)", 0, 'Mar  6 2024  9:05AM'),
        ]
        self.check_values([('SELECT CONVERT(%s, %s, %d)' % (t, v, style), (want,), None)
                           for t, v, style, want in styles])
        self.check_values([
            ("SELECT FORMAT(1234.5, 'N2'), FORMAT(-1234567.891, 'N0'), FORMAT(2.5, 'F3'), FORMAT(5, 'D3'), "
             "FORMAT(255, 'X')", ('1,234.50', '-1,234,568', '2.500', '005', 'FF'), [NVARCHAR] * 5),
            ("SELECT FORMAT(%s, 'dd/MM/yyyy HH:mm')" % dt, ('06/03/2024 13:04',), None),
            ("SELECT TRY_CAST('x' AS int), TRY_CONVERT(int, 'x'), TRY_CAST('12' AS int), "
             "TRY_CAST('2024-13-01' AS date), TRY_CAST('1.5x' AS decimal(5,2))", (None, None, 12, None, None), None),
            ("SELECT 1 + TRY_CAST('x' AS int)", (None,), None),
            ("SELECT CAST(d AS int) FROM ex_t", (1,), [INT]),
            # without a style: datetime as style 0, the other date and time types as ISO text
            ("SELECT CAST(%s AS varchar(30)), CONVERT(varchar(30), %s), CAST(%s AS varchar(10)), "
             "CAST(CAST('2024-03-06 13:04:05.1234567' AS datetime2(7)) AS varchar(30))" % (dt, dt, date),
             ('Mar  6 2024  1:04PM', 'Mar  6 2024  1:04PM', '2024-03-06', '2024-03-06 13:04:05.1234567'), None),
        ])
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('SELECT CURRENT_TIMESTAMP')
            value = cur.fetchall()[0][0]
            self.assertIsInstance(value, datetime.datetime)
            self.assertEqual(cur.description[0][1], DATETIME)
            self.assertLess(abs((value - datetime.datetime.now()).total_seconds()), 60)
        # what the server does not implement is refused, not answered approximately
        self.check_errors([("SELECT FORMAT(1, 'C')", 40000, None),
                           ("SELECT FORMAT(1, 'N2', 'de-DE')", 40000, None),
                           ('SELECT CONVERT(varchar(30), %s, 109)' % dt, 40000, None)])

    def test_aggregates_keep_sql_server_result_types(self):
        self.check_values([
            ('SELECT AVG(ABS(i)) FROM ex_agg', (3,), [INT]),                       # 9 / 3
            ('SELECT AVG(CASE WHEN i > 0 THEN i ELSE 0 END) FROM ex_agg', (2,), [INT]),
            ('SELECT AVG(i * 1) FROM ex_agg WHERE i > 0', (3,), [INT]),
            ('SELECT MAX(ISNULL(d, 0)), MIN(ISNULL(d, 0)) FROM ex_agg', (Decimal('2.25'), Decimal('0')),
             [DECIMAL, DECIMAL]),
            ('SELECT DISTINCT SUM(d) OVER (), MAX(d) OVER () FROM ex_agg', (Decimal('3.75'), Decimal('2.25')),
             [DECIMAL, DECIMAL]),
            ('SELECT SUM(d) OVER () FROM ex_agg WHERE i = 2', (Decimal('2.25'),), [DECIMAL]),
        ])
        with self.connect() as con:
            cur = con.cursor()
            # decimal totals compare and sort as numbers (3.5 < 9 < 10 < 50.25)
            for sql, want in [('SELECT g FROM ex_grp GROUP BY g HAVING SUM(d) > 10', [(2,)]),
                              ('SELECT g FROM ex_grp GROUP BY g HAVING SUM(d) > 3.5 AND AVG(d) < 20', [(3,), (4,)]),
                              ('SELECT g FROM ex_grp GROUP BY g ORDER BY SUM(d)', [(1,), (3,), (4,), (2,)]),
                              ('SELECT g FROM ex_grp GROUP BY g ORDER BY SUM(d) * 2 DESC', [(2,), (4,), (3,), (1,)])]:
                with self.subTest(sql=sql):
                    cur.execute(sql + (' ORDER BY g' if 'ORDER' not in sql else ''))
                    self.assertEqual(cur.fetchall(), want)
            cur.execute('SELECT MAX(ISNULL(d, 0)) FROM ex_agg')
            cur.fetchall()
            self.assertEqual(cur.description[0][4:6], (10, 2))
        self.check_errors([('SELECT SUM(i + 0) FROM ex_big', 8115, None),
                           ('SELECT SUM(i) FROM ex_big', 8115, None)])

    def test_exact_decimals_and_identity_types(self):
        self.check_values([
            ('SELECT 12345678901234567.89 + 0.01', (Decimal('12345678901234567.90'),), [DECIMAL]),
            ('SELECT 0.1 + 0.2, 1.10 * 3, 10.00 / 4, 99999999999999999.9 - 0.1',
             (Decimal('0.3'), Decimal('3.30'), Decimal('2.5'), Decimal('99999999999999999.8')), None),
            ('SELECT d * d + 0.005 FROM ex_t', (Decimal('2.2550'),), None),
            ('SELECT CASE WHEN d + 1 > 2 THEN 1 ELSE 0 END FROM ex_t', (1,), None),
        ])
        with self.connect() as con:
            cur = con.cursor()
            cur.execute('SELECT 12345678901234567.89 + 0.01')
            cur.fetchall()
            self.assertEqual(cur.description[0][4:6], (20, 2))
            cur.execute('INSERT INTO ex_id (a) VALUES (7); SELECT SCOPE_IDENTITY(), @@IDENTITY')
            self.assertTrue(cur.nextset())
            self.assertEqual(cur.fetchall(), [(Decimal(1), Decimal(1))])
            self.assertEqual([(d[1], d[4], d[5]) for d in cur.description], [(DECIMAL, 38, 0)] * 2)
        self.check_errors([('SELECT 1.5 / 0', 8134, None)])

    def test_rowcount_is_reset(self):
        two = 'SELECT 1 UNION ALL SELECT 2; '
        self.check_values([
            (two + "PRINT 'x'; SELECT @@ROWCOUNT", (0,), None),
            (two + 'SET NOCOUNT OFF; SELECT @@ROWCOUNT', (0,), None),
            (two + 'BEGIN TRAN; SELECT @@ROWCOUNT; COMMIT', (0,), None),
            (two + 'SELECT @@ROWCOUNT', (2,), None),
            ('DECLARE @r int; ' + two + 'SET @r = @@ROWCOUNT; SELECT @r, @@ROWCOUNT', (2, 1), None),
        ])

    def test_procedure_parameters_and_named_transactions(self):
        self.check_errors([('EXEC ex_needs', 201,
                            "Procedure or function 'ex_needs' expects parameter '@x', which was not supplied."),
                           ('EXEC ex_needs @y = 2', 201, None)])
        self.check_values([('EXEC ex_needs 1', (1, -1), None), ('EXEC ex_needs @y = 2, @x = 3', (3, 2), None)])
        with self.connect() as con:
            cur = con.cursor()
            with self.assertRaises(pytds.Error) as cm:
                cur.callproc('ex_needs', ())
            self.assertEqual(cm.exception.number, 201)
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('BEGIN TRAN t1; BEGIN TRAN t2; ROLLBACK TRAN t2')
            self.assertEqual((cm.exception.number, str(cm.exception).split('\n')[0]),
                             (6401, 'Cannot roll back t2. No transaction or savepoint of that name was found.'))
            cur.execute('SELECT @@TRANCOUNT')
            self.assertEqual(cur.fetchall(), [(2,)])
            cur.execute('ROLLBACK TRAN t1; SELECT @@TRANCOUNT')
            self.assertEqual(cur.fetchall(), [(0,)])

    def test_syntax_errors_and_their_lines(self):
        cases = [
            ('INSERT INTO ex_rows VALUES (1, 2, 3); INSERT INTO ex_rows VALUES (2,,)', 1),
            ('SELECT 1,, 2', 1),
            ('SELECT 1\nSELECT 1,, 2', 2),
            ('INSERT INTO ex_rows VALUES (1, 2, 3)\nSELECT a\nFROM ex_rows WHERE ,', 3),
            ('SELECT 1,\n 2,\n , 3', 3),
        ]
        with self.connect() as con:
            cur = con.cursor()
            for sql, line in cases:
                with self.subTest(sql=sql):
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute(sql)
                    self.assertEqual((cm.exception.number, cm.exception.line, str(cm.exception).split('\n')[0]),
                                     (102, line, "Incorrect syntax near ','."))
            # a syntax error ends the batch before anything of it runs
            cur.execute('SELECT COUNT(*) FROM ex_rows')
            self.assertEqual(cur.fetchall(), [(0,)])


@require_peer(shutil.which('tsql'), 'FreeTDS tsql (freetds-bin)')
class TsqlTerminatedStatementTest(unittest.TestCase):
    def test_statement_terminated_follows_constraint_and_truncation_errors(self):
        tmp = tempfile.mkdtemp(prefix='tsexpr-')
        self.addCleanup(shutil.rmtree, tmp, True)
        with TestServer() as srv:
            srv.define_procedure('CREATE TABLE st_p (a int PRIMARY KEY NOT NULL, b varchar(2))')
            srv.define_procedure('CREATE TABLE st_c (p int REFERENCES st_p (a))')
            conf = os.path.join(tmp, 'freetds.conf')
            with open(conf, 'w') as f:
                f.write('[loop]\n\thost = 127.0.0.1\n\tport = %d\n\ttds version = 7.4\n\tencryption = off\n'
                        '\tclient charset = UTF-8\n' % srv.port)
            env = dict(os.environ, FREETDSCONF=conf, LANG='C.UTF-8')
            env.pop('TDSDUMP', None)
            cases = [("INSERT INTO st_p VALUES (1, 'a'); INSERT INTO st_p VALUES (1, 'b')", 2627),
                     ("INSERT INTO st_p VALUES (NULL, 'a')", 515),
                     ("INSERT INTO st_p VALUES (3, 'abc')", 8152),
                     ('INSERT INTO st_c VALUES (9)', 547),
                     ('SELECT 1 / 0', 8134)]
            for sql, number in cases:
                with self.subTest(sql=sql):
                    p = subprocess.run(['tsql', '-S', 'loop', '-U', USER, '-P', PASSWORD, '-o', 'q'],
                                       input=sql + '\ngo\nexit\n', capture_output=True, text=True, env=env,
                                       timeout=120)
                    msgs = [line.split()[1] for line in p.stderr.splitlines() if line.startswith('Msg ')]
                    want = [str(number), '3621'] if number != 8134 else [str(number)]
                    self.assertEqual(msgs, want, p.stderr)
                    if number != 8134:
                        self.assertIn('Msg 3621 (severity 0, state 0)', p.stderr)
                        self.assertIn('"The statement has been terminated."', p.stderr)


if __name__ == '__main__':
    unittest.main()
