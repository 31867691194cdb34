"""The T-SQL layer on SQLite, driven through python3-tds as a convenient client."""
import threading
import unittest
from decimal import Decimal

import raw_client_fixture  # noqa: F401
from jvo_peers import require_peer
from pytds_fixture import PytdsServerCase
from raw_client_fixture import USER, PASSWORD

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None


@require_peer(pytds, 'python3-tds')
class SqlTest(PytdsServerCase):
    def setUp(self):
        self.con = self.connect()
        self.cur = self.con.cursor()

    def one(self, sql, params=None):
        self.cur.execute(sql, params)
        return self.cur.fetchone()

    def first_result(self):
        """Rows of the first result set of a batch whose statements before it send only DONE."""
        while self.cur.description is None:
            if not self.cur.nextset():
                return None
        return self.cur.fetchall()

    def error_number(self, sql):
        with self.assertRaises(pytds.Error) as cm:
            self.cur.execute(sql)
        return cm.exception.number

    def test_identity_and_dml_counts(self):
        c = self.cur
        c.execute('CREATE TABLE ident (id int IDENTITY(10,5) PRIMARY KEY, v nvarchar(10) NOT NULL DEFAULT N\'d\')')
        c.execute("INSERT INTO ident (v) VALUES (N'a'), (N'b')")
        self.assertEqual(c.rowcount, 2)
        # a batch is a scope of its own: SCOPE_IDENTITY() of the next one is NULL, @@IDENTITY is the session's
        self.assertEqual(self.one('SELECT @@IDENTITY, SCOPE_IDENTITY()'), (15, None))
        c.execute('INSERT INTO ident DEFAULT VALUES')
        self.assertEqual(self.one('SELECT id, v FROM ident WHERE id = 20'), (20, 'd'))
        c.execute("UPDATE ident SET v = v + N'!' WHERE id >= 15")
        self.assertEqual(c.rowcount, 2)
        c.execute('DELETE FROM ident WHERE id = 10')
        self.assertEqual(c.rowcount, 1)
        self.assertEqual(self.one('SELECT COUNT(*) FROM ident')[0], 2)
        self.assertEqual(self.error_number("INSERT INTO ident (id, v) VALUES (1, N'x')"), 544)
        self.assertEqual(self.error_number('INSERT INTO ident (v) VALUES (NULL)'), 515)
        c.execute('DROP TABLE ident')
        self.assertEqual(self.error_number('DROP TABLE ident'), 3701)

    def test_constraint_and_catalog_errors(self):
        self.cur.execute('CREATE TABLE pk (a int PRIMARY KEY)')
        self.cur.execute('INSERT INTO pk VALUES (1)')
        cases = [('INSERT INTO pk VALUES (1)', 2627), ('CREATE TABLE pk (b int)', 2714),
                 ('SELECT nope FROM pk', 207), ('SELECT * FROM missing', 208), ('SELECT 1 +', 102), ('SELEC 1', 2812),
                 ("INSERT INTO pk VALUES ('x')", 245), ('INSERT INTO pk VALUES (1, 2)', 213),
                 ('CREATE TABLE bad (a blob)', 2715), ("EXEC nosuchproc", 2812), ('SELECT @x', 137),
                 ('COMMIT', 3902), ('ROLLBACK', 3903), ('USE nodb', 911)]
        for sql, number in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.error_number(sql), number)
        self.assertEqual(self.one('SELECT COUNT(*) FROM pk')[0], 1)

    def test_exact_numbers_compare_as_numbers(self):
        c = self.cur
        c.execute("CREATE TABLE price (id int, p decimal(10,2), m money)")
        c.execute("INSERT INTO price VALUES (1, 9.50, 100), (2, 10.00, 20.5), (3, 100.25, 3)")
        c.execute('SELECT id FROM price WHERE p > 10 ORDER BY m')
        self.assertEqual(c.fetchall(), [(3,)])
        c.execute('SELECT x.id FROM price x WHERE x.p >= 9.5 AND x.m < 50 ORDER BY x.p DESC')
        self.assertEqual(c.fetchall(), [(3,), (2,)])
        c.execute('UPDATE price SET p = p + 1 WHERE p < 10')
        self.assertEqual(c.rowcount, 1)
        c.execute('DELETE FROM price WHERE m > 50')
        self.assertEqual(c.rowcount, 1)
        c.execute('SELECT id, p FROM price ORDER BY p')
        self.assertEqual(c.fetchall(), [(2, Decimal('10.00')), (3, Decimal('100.25'))])

    def test_cast_gives_the_column_type(self):
        self.cur.execute("SELECT CAST('12.345' AS decimal(10,2)) AS d, CAST(1 AS bit) AS b, "
                         "CAST('2024-01-02 03:04:05.123456' AS datetime2(3)) AS t, CAST(3 AS bigint) AS bi, "
                         "CAST(N'x' AS nchar(3)) AS c, CONVERT(varchar(5), 'abcdefg') AS v")
        row = self.cur.fetchone()
        self.assertEqual(row[0], Decimal('12.35'))
        self.assertIs(row[1], True)
        self.assertEqual(str(row[2]), '2024-01-02 03:04:05.123000')
        self.assertEqual((row[3], row[4], row[5]), (3, 'x  ', 'abcde'))
        self.assertEqual([d[0] for d in self.cur.description], ['d', 'b', 't', 'bi', 'c', 'v'])

    def test_textsize_cuts_long_values(self):
        self.cur.execute("SET TEXTSIZE 6; SELECT N'abcdefgh', CAST(N'abcdefgh' AS nvarchar(max)), "
                         "CAST('abcdefgh' AS varchar(max)), CAST(0x0102030405060708 AS varbinary(max))")
        self.assertEqual(self.first_result(), [('abcdefgh', 'abc', 'abcdef', b'\x01\x02\x03\x04\x05\x06')])
        self.cur.execute('SET TEXTSIZE 0')

    def test_database_and_schema_qualified_names(self):
        c = self.cur
        c.execute('CREATE TABLE dbo.q (a int, b int)')
        c.execute('INSERT INTO master.dbo.q VALUES (1, 2)')
        for sql in ('SELECT * FROM dbo.q', 'SELECT q.a, b FROM testdb..q AS q', 'SELECT [a], b FROM [dbo].[q]',
                    'SELECT x.a, x.b FROM master.dbo.q x WHERE x.a = 1'):
            with self.subTest(sql=sql):
                c.execute(sql)
                self.assertEqual(c.fetchall(), [(1, 2)])
        c.execute('UPDATE dbo.q SET b = 3; DELETE FROM dbo.q WHERE b = 4')
        self.assertEqual(self.one('SELECT b FROM q'), (3,))
        c.execute('DROP TABLE dbo.q')
        c.execute('CREATE TABLE #tmp (a int); INSERT INTO #tmp VALUES (7); SELECT a FROM #tmp WHERE #tmp.a = 7')
        self.assertEqual(self.first_result(), [(7,)])
        c.execute('DROP TABLE #tmp')

    def test_derived_tables_and_typed_functions(self):
        self.cur.execute("SELECT * FROM (SELECT 1 AS a, N'x' AS b) AS d")
        self.assertEqual(self.cur.fetchall(), [(1, 'x')])
        self.assertEqual(self.one('SELECT COUNT(*) AS n FROM (SELECT 1 AS a UNION ALL SELECT 2) t'), (2,))
        self.cur.execute('SELECT TOP 0 * FROM (SELECT 1 AS a) x')
        self.assertEqual(([d[0] for d in self.cur.description], self.cur.fetchall()), (['a'], []))
        row = self.one('SELECT GETDATE(), NEWID(), SYSDATETIMEOFFSET()')
        self.assertEqual([type(v).__name__ for v in row], ['datetime', 'UUID', 'datetime'])
        self.assertIsNotNone(row[2].tzinfo)

    def test_case_ending_in_parentheses_and_top_in_a_union_branch(self):
        # END after a parenthesised ELSE is not an alias; (2) x still is
        self.cur.execute('SELECT CASE WHEN 1 = 0 THEN 8 ELSE COALESCE(NULL, 2) END, (3) x')
        self.assertEqual(([d[0] for d in self.cur.description], self.cur.fetchall()), (['', 'x'], [(2, 3)]))
        # TOP limits its own branch; ORDER BY sorts the whole union
        self.cur.execute('SELECT 5 AS a UNION ALL SELECT TOP 1 v FROM (SELECT 1 AS v UNION ALL SELECT 0) t '
                         'UNION ALL SELECT TOP (2) 7 FROM (SELECT 1 AS v UNION ALL SELECT 2 UNION ALL SELECT 3) u '
                         'ORDER BY 1')
        rows = [r[0] for r in self.cur.fetchall()]
        self.assertEqual((len(rows), rows[-3:]), (4, [5, 7, 7]))

    def test_variables_procedures_and_set_options(self):
        c = self.cur
        c.execute('SET NOCOUNT ON; SET ANSI_WARNINGS OFF; SET TEXTSIZE 1000')
        opts = {(e['option'], e['value']) for e in self.srv.events('set')}
        self.assertTrue({('nocount', 'ON'), ('ansi_warnings', 'OFF'), ('textsize', '1000')} <= opts)
        c.execute('DECLARE @a int = 4, @b nvarchar(10); SET @b = N\'v\'; SET @a += 1; SELECT @a AS a, @b AS b')
        self.assertEqual(c.fetchall(), [(5, 'v')])
        c.execute('CREATE PROCEDURE addone @x int, @y int OUTPUT AS BEGIN SET @y = @x + 1; RETURN @y * 10 END')
        c.execute('DECLARE @r int, @o int; EXEC @r = addone 1, @o OUTPUT; SELECT @r, @o')
        self.assertEqual(c.fetchall(), [(20, 2)])
        c.execute('DROP PROCEDURE addone')

    def test_if_else_and_object_id(self):
        c = self.cur
        for _ in range(2):   # the second round finds the table and drops it first
            c.execute("IF OBJECT_ID('dbo.cond') IS NOT NULL DROP TABLE cond\n"
                      "CREATE TABLE cond (a int)\nINSERT INTO cond VALUES (1)")
        c.execute("IF (SELECT COUNT(*) FROM cond) = 1 BEGIN SELECT N'one' AS r END "
                  "ELSE SELECT N'other' AS r")
        self.assertEqual(self.first_result(), [('one',)])
        c.execute("IF 1 = 0 SELECT 1 AS x ELSE BEGIN INSERT INTO cond VALUES (2); SELECT 2 AS x END")
        self.assertEqual(self.first_result(), [(2,)])
        c.execute("IF (@@TRANCOUNT = 0) SELECT 1 FROM cond WHERE 0=1; SELECT OBJECT_ID('nothing')")
        self.assertEqual(self.first_result(), [])
        c.execute('CREATE PROCEDURE early @a int AS IF @a > 0 RETURN 1 SELECT @a AS a RETURN 2')
        c.callproc('early', (5,))
        self.assertEqual(c.get_proc_return_status(), 1)

    def test_savepoints_and_nested_transactions_in_sql(self):
        c = self.cur
        c.execute('CREATE TABLE tx (a int)')
        c.execute("BEGIN TRAN; INSERT INTO tx VALUES (1); SAVE TRAN s; INSERT INTO tx VALUES (2); "
                  "ROLLBACK TRAN s; BEGIN TRAN; SELECT @@TRANCOUNT")
        self.assertEqual(self.first_result(), [(2,)])
        c.execute('COMMIT; COMMIT; SELECT @@TRANCOUNT')
        self.assertEqual(self.first_result(), [(0,)])
        self.assertEqual(self.one('SELECT SUM(a) FROM tx')[0], 1)

    def test_parallel_clients(self):
        self.cur.execute('CREATE TABLE par (t int, i int)')
        errors = []

        def worker(n):
            try:
                with pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD,
                                   autocommit=True, login_timeout=60, timeout=120) as con:
                    cur = con.cursor()
                    for i in range(20):
                        cur.execute('INSERT INTO par VALUES (%s, %s)', (n, i))
                    cur.execute('SELECT COUNT(*) FROM par WHERE t = %s', (n,))
                    if cur.fetchone()[0] != 20:
                        errors.append(n)
            except Exception as e:   # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(self.one('SELECT COUNT(*) FROM par')[0], 160)

    def test_clr_system_types_in_the_catalog(self):
        # hierarchyid, geography and geometry columns: the catalog names their
        # types (xtype 240, each its own xusertype); their values are bytes.
        self.cur.execute('CREATE TABLE clr (id int, h hierarchyid NULL, geo geography, gm geometry)')
        self.cur.execute('INSERT INTO clr (id, h) VALUES (1, 0x58)')
        self.cur.execute("SELECT C.name, T.name, C.xtype, C.xusertype, C.length FROM syscolumns C "
                         "JOIN systypes T ON C.xusertype = T.xusertype WHERE C.id = OBJECT_ID('clr') ORDER BY C.colid")
        self.assertEqual(self.cur.fetchall(), [('id', 'int', 56, 56, 4), ('h', 'hierarchyid', 240, 128, 892),
                                               ('geo', 'geography', 240, 129, -1), ('gm', 'geometry', 240, 130, -1)])
        self.assertEqual(self.one('SELECT h, geo FROM clr'), (b'X', None))
        self.cur.execute('DROP TABLE clr')

    def test_drop_index_in_both_forms(self):
        # DROP INDEX ix ON table and the older DROP INDEX table.ix; index
        # names belong to their table; a missing index is 3701.
        self.cur.execute('CREATE TABLE [d i] (x int CONSTRAINT [PK_d i] PRIMARY KEY, y int, z int)')
        self.cur.execute('CREATE INDEX [ix]]1] ON [dbo].[d i] (y)')
        self.cur.execute('CREATE INDEX ix2 ON [d i] (z)')
        self.cur.execute('DROP INDEX [ix]]1] ON [dbo].[d i]')
        self.cur.execute('DROP INDEX [d i].ix2')
        self.cur.execute("SELECT name FROM sysindexes WHERE id = OBJECT_ID('d i')")
        self.assertEqual(self.cur.fetchall(), [('PK_d i',)])
        with self.assertRaises(pytds.OperationalError) as caught:
            self.cur.execute('DROP INDEX ix2 ON [d i]')
        self.assertEqual(caught.exception.number, 3701)
        self.cur.execute('DROP INDEX IF EXISTS ix2 ON [d i]')
        self.cur.execute('DROP TABLE [d i]')


if __name__ == '__main__':
    unittest.main()
