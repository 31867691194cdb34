"""Statements whose answer SQL Server gives differently from what the storage
would give on its own, through python3-tds: each is SQL Server's value or
error, or the server's refusal (40000) before anything of the batch runs.

Every statement runs after an INSERT into a marker table in the same batch:
an error found when the batch compiles (and a refusal) leaves the marker
table as it was, a run-time error leaves the INSERT done."""
import datetime
import time
import unittest

from jvo_peers import require_peer
from marked_batch_fixture import COMPILED_OUT, RAN, MarkedBatches, refused
from raw_client_fixture import USER, PASSWORD

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None

SUBQUERY = 'Subquery returned more than 1 value.'
REAL, FLOAT = 0x3B, 0x3E           # pytds's type codes in cursor.description


@require_peer(pytds, 'python3-tds')
class AnswersTest(MarkedBatches, unittest.TestCase):
    SETUP = ['CREATE TABLE mark (k int)',
             'CREATE TABLE two (i int, s varchar(10), g int)',
             "INSERT INTO two VALUES (1, 'a', 7), (2, 'b', 7)",
             'CREATE TABLE one (i int)', 'INSERT INTO one VALUES (5)',
             'CREATE TABLE target (i int)', 'INSERT INTO target VALUES (0)',
             'CREATE TABLE pk2 (a int NOT NULL, b int, PRIMARY KEY (a, b))',
             'CREATE TABLE uq (u int UNIQUE, v int)',
             'CREATE TABLE uq2 (a int, b int, CONSTRAINT uq2_ab UNIQUE (a, b))',
             'CREATE TABLE bin (b varbinary(10))']

    def test_a_subquery_that_stands_for_a_value_gives_one_row_at_most(self):
        self.check([
            ('SELECT (SELECT i FROM two)', (512, SUBQUERY, RAN)),
            ('DECLARE @v int; SET @v = (SELECT i FROM two); SELECT @v', (512, SUBQUERY, RAN)),
            ('SELECT 1 WHERE 1 = (SELECT i FROM two)', (512, SUBQUERY, RAN)),
            ('UPDATE target SET i = (SELECT i FROM two)', (512, SUBQUERY, RAN)),
            ('SELECT ISNULL((SELECT i FROM two), 0)', (512, SUBQUERY, RAN)),
            ('SELECT i, (SELECT s FROM two b WHERE b.i = a.i) FROM two a ORDER BY i', [(1, 'a'), (2, 'b')]),
            ('SELECT (SELECT i FROM one), (SELECT MAX(i) FROM two), (SELECT s FROM two WHERE i = 2)',
             [(5, 2, 'b')]),
            ('SELECT (SELECT i FROM two WHERE i > 5)', [(None,)]),
            ('SELECT COUNT(*) FROM two WHERE i IN (SELECT i FROM two) AND EXISTS (SELECT i FROM two)', [(2,)]),
            ('SELECT COUNT(*) FROM (SELECT i FROM two) AS d, (SELECT i FROM two) AS e', [(4,)]),
        ])

    def test_nested_subqueries_and_long_conditions(self):
        def nested(n):
            sql = 'i'
            for k in range(n):
                sql = '(SELECT MAX(%s) FROM two)' % sql if k % 2 else '(SELECT %s FROM two WHERE i = 2)' % sql
            return 'SELECT ' + sql
        self.check([
            (nested(10), [(2,)]),
            (nested(11), (40000, 'The test server does not support subqueries nested more than 10 deep.',
                          COMPILED_OUT)),
            ('SELECT COUNT(*) FROM two WHERE ' + ' AND '.join(['i BETWEEN 1 AND 2'] * 800), [(2,)]),
            ('SELECT COUNT(*) FROM two WHERE ' + ' OR '.join(['i = 0'] * 400) + ' OR (' +
             ' AND '.join(['i > 0'] * 400) + ')', [(2,)]),
            ('SELECT COUNT(*) FROM two WHERE ' + ' OR '.join(['i = 0'] * 802),
             (40000, 'The test server does not support conditions of more than 800 AND and OR.', COMPILED_OUT)),
        ])

    def test_grouped_and_distinct_queries_name_only_what_they_may(self):
        select_list = "Column 'two.s' is invalid in the select list"
        self.check([
            ('SELECT i, s FROM two GROUP BY i', (8120, select_list, COMPILED_OUT)),
            ('SELECT s, COUNT(*) FROM two', (8120, select_list, COMPILED_OUT)),
            ('SELECT x.s, COUNT(*) FROM two AS x', (8120, "Column 'x.s' is invalid", COMPILED_OUT)),
            ('SELECT g FROM two GROUP BY g HAVING s > 0', (8121, "Column 'two.s' is invalid in the HAVING clause",
                                                          COMPILED_OUT)),
            ('SELECT DISTINCT i FROM two ORDER BY s', (145, 'ORDER BY items must appear in the select list',
                                                      COMPILED_OUT)),
            ('SELECT two.g, COUNT(*), SUM(i) FROM two GROUP BY g', [(7, 2, 3)]),
            ('SELECT g + 1 AS n, MAX(s) FROM two GROUP BY g + 1', [(8, 'b')]),
            ('SELECT g, (SELECT COUNT(*) FROM one) FROM two GROUP BY g HAVING COUNT(*) > 1', [(7, 1)]),
            ('SELECT DISTINCT i AS n FROM two ORDER BY n DESC', [(2,), (1,)]),
            ('SELECT DISTINCT two.i FROM two ORDER BY i', [(1,), (2,)]),
        ])

    def test_xact_abort_ends_the_batch_at_a_run_time_error(self):
        self.cur.execute('SET XACT_ABORT ON')
        try:
            self.check([
                ('SELECT 1/0\nINSERT INTO mark VALUES (2)', (8134, 'Divide by zero', RAN)),
                ("INSERT INTO uq VALUES (NULL, 1)\nINSERT INTO uq VALUES (NULL, 2)\nINSERT INTO mark VALUES (2)",
                 (2627, 'Violation of UNIQUE KEY constraint', RAN)),
            ])
            # in a transaction the error rolls it back; RAISERROR neither ends the batch nor rolls back
            before = self.marks()
            with self.assertRaises(pytds.Error) as cm:
                self.last_rows("BEGIN TRAN\nINSERT INTO mark VALUES (3)\nSELECT 1/0\nINSERT INTO mark VALUES (3)")
            self.assertEqual(cm.exception.number, 8134)
            self.assertEqual((self.marks(), self.last_rows('SELECT @@TRANCOUNT')), (before, [(0,)]))
            with self.assertRaises(pytds.Error) as cm:
                self.last_rows("BEGIN TRAN\nINSERT INTO mark VALUES (4)\nRAISERROR('r', 16, 1)\n"
                               "INSERT INTO mark VALUES (4)\nSELECT @@TRANCOUNT")
            self.assertEqual(cm.exception.number, 50000)
            self.assertEqual(self.last_rows('SELECT @@TRANCOUNT'), [(1,)])
            self.cur.execute('COMMIT')
            self.assertEqual(self.marks(), before + 2)
        finally:
            self.cur.execute('DELETE FROM uq; SET XACT_ABORT OFF')

    def test_identity_values_are_not_handed_out_twice(self):
        c = self.cur
        c.execute('CREATE TABLE idn (id int IDENTITY(1,1) PRIMARY KEY, a int NOT NULL)')
        c.execute('CREATE TABLE plain (a int)')
        c.execute('INSERT INTO idn (a) VALUES (1), (2)')
        c.execute('DELETE FROM idn')
        c.execute('INSERT INTO idn (a) VALUES (3)')                      # 3: a DELETE keeps the numbering
        c.execute('BEGIN TRAN; INSERT INTO idn (a) VALUES (4); ROLLBACK')   # 4 is gone with the rollback
        with self.assertRaises(pytds.Error) as cm:
            c.execute('INSERT INTO idn (a) VALUES (NULL)')                # 5 is used up by the failed insert
        self.assertEqual(cm.exception.number, 515)
        c.execute('INSERT INTO idn (a) VALUES (6)')
        self.assertEqual(self.last_rows('SELECT id, a FROM idn ORDER BY id'), [(3, 3), (6, 6)])
        self.assertEqual(self.last_rows('SELECT @@IDENTITY'), [(6,)])
        self.assertEqual(self.last_rows('INSERT INTO plain VALUES (1); SELECT @@IDENTITY'), [(None,)])
        c.execute('SET IDENTITY_INSERT idn ON; INSERT INTO idn (id, a) VALUES (20, 20); SET IDENTITY_INSERT idn OFF')
        c.execute('INSERT INTO idn (a) VALUES (21)')
        c.execute('TRUNCATE TABLE idn')
        c.execute('INSERT INTO idn (a) VALUES (1)')                      # TRUNCATE starts from the seed again
        self.assertEqual(self.last_rows('SELECT id FROM idn'), [(1,)])
        c.execute('DROP TABLE idn; DROP TABLE plain')

    def test_keys_take_null_as_sql_server_does(self):
        self.check([
            ('INSERT INTO pk2 VALUES (1, NULL)', (515, "Cannot insert the value NULL into column 'b'", RAN)),
            ('INSERT INTO uq VALUES (NULL, 1)\nINSERT INTO uq VALUES (NULL, 2)',
             (2627, 'Violation of UNIQUE KEY constraint', RAN)),
            ('INSERT INTO uq2 VALUES (1, NULL)\nINSERT INTO uq2 VALUES (1, NULL)',
             (2627, 'Violation of UNIQUE KEY constraint', RAN)),
            ('INSERT INTO uq2 VALUES (2, NULL)\nINSERT INTO uq2 VALUES (NULL, 2)\n'
             'SELECT COUNT(*) FROM uq2 WHERE a = 2 OR b = 2', [(2,)]),
            ('INSERT INTO uq VALUES (7, 1)\nSELECT COUNT(*) FROM uq', [(2,)]),
            ('UPDATE uq SET u = NULL', (2627, 'Violation of UNIQUE KEY constraint', RAN)),
            ('SELECT COUNT(*) FROM uq WHERE u IS NULL', [(1,)]),          # the failed UPDATE changed no row
            ('UPDATE uq SET v = 5 WHERE u IS NULL\nSELECT COUNT(*) FROM uq WHERE v = 5', [(1,)]),
        ])
        self.cur.execute('DELETE FROM uq; DELETE FROM uq2')

    def test_binary_values_and_integers(self):
        implicit = 'Implicit conversion from data type varchar to varbinary is not allowed.'
        self.check([
            ('SELECT CAST(258 AS binary(2)), CAST(1 AS varbinary(10)), CAST(1 AS binary(8)), '
             'CAST(258 AS varbinary(1)), CAST(-1 AS binary(2)), CAST(CAST(1 AS bigint) AS varbinary(max)), '
             'CAST(CAST(5 AS tinyint) AS varbinary(4))',
             [(b'\x01\x02', b'\x00\x00\x00\x01', b'\x00' * 7 + b'\x01', b'\x02', b'\xff\xff', b'\x00' * 7 + b'\x01',
               b'\x05')]),
            ('SELECT 0x0A + 1, 1 + 0x0A, CAST(0x0102 AS smallint)', [(11, 11, 258)]),
            ('SELECT 1 WHERE 0x01 = 1', [(1,)]),
            ("SELECT CAST('ab' AS varbinary(4)), CAST(N'a' AS varbinary(4))", [(b'ab', b'a\x00')]),
            ("DECLARE @b varbinary(10)\nSET @b = 'ab'", (257, implicit, COMPILED_OUT)),
            ("INSERT INTO bin VALUES ('ab')", (257, implicit, COMPILED_OUT)),
            ('SELECT CAST(1.5 AS varbinary(10))', (40000, 'The test server does not support CAST and CONVERT of '
                                                          'numeric to a binary type.', COMPILED_OUT)),
        ])

    def test_date_parts_fit_the_type(self):
        self.check([
            ("SELECT DATEADD(minute, 1, CAST('2024-01-01' AS date))",
             (9810, 'The datepart minute is not supported by date function dateadd for data type date.',
              COMPILED_OUT)),
            ("SELECT DATEADD(day, 1, CAST('10:00' AS time))",
             (9810, 'The datepart day is not supported by date function dateadd for data type time.', COMPILED_OUT)),
            ("SELECT DATEPART(hour, CAST('2024-01-01' AS date))",
             (9810, 'The datepart hour is not supported by date function datepart for data type date.',
              COMPILED_OUT)),
            ("SELECT DATEPART(year, CAST('10:00' AS time)), DATEPART(iso_week, CAST('2024-12-30' AS date)), "
             "DATEPART(isowk, CAST('2021-01-03' AS date)), "
             "DATEPART(tzoffset, CAST('2024-01-01 10:00 +05:30' AS datetimeoffset))", [(1900, 1, 53, 330)]),
            ("SELECT DATEADD(iso_week, 1, CAST('2024-01-01' AS date))",
             (40000, 'The test server does not support DATEADD with the date part iso_week.', COMPILED_OUT)),
        ])

    def test_functions_variables_and_parameters(self):
        self.check([
            ("SELECT SESSION_USER, CURRENT_USER, USER, SYSTEM_USER, CHARINDEX('', 'abc'), CHARINDEX('b', 'abc')",
             [('dbo', 'dbo', 'dbo', USER, 0, 2)]),
            ("SELECT '10' / '3'", (8117, 'Operand data type varchar is invalid for divide operator.', COMPILED_OUT)),
            ("SELECT N'10' - N'3'", (8117, 'Operand data type nvarchar is invalid for subtract operator.',
                                     COMPILED_OUT)),
            ("SELECT '10' + '3', '10' * 3", [('103', 30)]),
            ('DECLARE @x int\nDECLARE @x int', (134, "The variable name '@x' has already been declared.",
                                                 COMPILED_OUT)),
            ("EXEC sp_executesql N'SELECT @a', N'@a int'",
             (8178, "The parameterized query '(@a int)SELECT @a' expects the parameter '@a', which was not "
                    "supplied.", RAN)),
            ("EXEC sp_executesql N'SELECT @a + 1', N'@a int', 1", [(2,)]),
        ])
        self.last_rows('SELECT CAST(1 AS real) + 1, CAST(1.5 AS real) * 2.0, CAST(1 AS real) + CAST(1 AS float)')
        self.assertEqual([d[1] for d in self.cur.description], [REAL, REAL, FLOAT])
        parts = self.last_rows("SELECT SERVERPROPERTY('ProductMajorVersion'), SERVERPROPERTY('ProductMinorVersion'), "
                               "SERVERPROPERTY('ProductBuild'), SERVERPROPERTY('ProductVersion')")[0]
        self.assertEqual('%s.%s.%s.0' % parts[:3], parts[3])

    def test_temporary_tables_of_a_call_end_with_it(self):
        self.cur.execute('CREATE PROCEDURE make_temp AS CREATE TABLE #made (i int); INSERT INTO #made VALUES (1); '
                         'SELECT COUNT(*) FROM #made')
        self.check([
            ('EXEC make_temp\nSELECT * FROM #made', (208, "Invalid object name '#made'.", RAN)),
            ("EXEC sp_executesql N'CREATE TABLE #made (i int)'\nSELECT * FROM #made",
             (208, "Invalid object name '#made'.", RAN)),
            ('EXEC make_temp', [(1,)]),
        ])
        self.cur.execute('DROP PROCEDURE make_temp')
        # a ##table ends with the session that made it
        other = pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD,
                              autocommit=True, login_timeout=60, timeout=60)
        other.cursor().execute('CREATE TABLE ##shared (i int); INSERT INTO ##shared VALUES (1)')
        self.assertEqual(self.last_rows('SELECT COUNT(*) FROM ##shared'), [(1,)])
        other.close()
        deadline = time.monotonic() + 60        # the session ends a moment after its client left
        while True:
            try:
                self.last_rows('SELECT COUNT(*) FROM ##shared')
            except pytds.Error as e:
                self.assertEqual(e.number, 208)
                break
            self.assertLess(time.monotonic(), deadline, '##shared outlived the session that made it')
            time.sleep(0.05)

    def test_statements_sql_server_runs_are_run_or_refused_by_name(self):
        self.cur.execute('CREATE PROCEDURE with_default @a int = 5 AS SELECT @a')
        try:
            self.check([
                ('INSERT INTO target DEFAULT VALUES\nSELECT COUNT(*) FROM target WHERE i IS NULL', [(1,)]),
                ('EXEC with_default @a = DEFAULT', [(5,)]),
                ('SELECT i FROM one OPTION (RECOMPILE)', [(5,)]),
                ('SELECT i FROM one OPTION (MAXDOP 1)', refused('query hints (OPTION (MAXDOP 1))')),
                ('UPDATE a SET i = 3 FROM target AS a', refused('UPDATE ... FROM and DELETE ... FROM ... FROM (joins '
                                                              'and aliases of the target)')),
                ('DELETE a FROM target AS a JOIN one ON 1 = 1', refused(
                    'UPDATE ... FROM and DELETE ... FROM ... FROM (joins and aliases of the target)')),
                ('SELECT COUNT(*) FROM INFORMATION_SCHEMA.CHECK_CONSTRAINTS',
                 refused('the catalog view INFORMATION_SCHEMA.CHECK_CONSTRAINTS')),
                ('SELECT name FROM sys.sequences', refused('the catalog view sys.sequences')),
                ("EXEC sp_help 'one'", refused('the system procedure sp_help')),
                ('SELECT ' + ', '.join(['1'] * 2001), refused('select lists of more than 2000 items')),
                ('SELECT i FROM one OFFSET 0 ROWS', refused('OFFSET without ORDER BY')),
                ('SELECT i FROM one ORDER BY (SELECT 1) OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY', [(5,)]),
                # the statements these refusals leave alone
                ('UPDATE target SET i = (SELECT MAX(i) FROM one) WHERE i IN (SELECT i FROM target)\n'
                 'DELETE FROM target WHERE i = 5\nSELECT COUNT(*) FROM sys.objects WHERE name = \'one\'', [(1,)]),
            ])
        finally:
            self.cur.execute('DROP PROCEDURE with_default; DELETE FROM target; INSERT INTO target VALUES (0)')

    def test_conversions_and_their_errors(self):
        self.check([
            ("SELECT YEAR(0), MONTH(31), DAY(1), CAST('' AS datetime), CAST('' AS date)",
             [(1900, 2, 2, datetime.datetime(1900, 1, 1), datetime.date(1900, 1, 1))]),
            ("SELECT CAST(CAST('2024-01-01 13:00' AS datetime) AS int), CAST(CAST('2024-01-01 11:00' AS datetime) "
             "AS int), CAST(CAST('2024-01-01 12:00' AS datetime) AS float)", [(45291, 45290, 45290.5)]),
            ("SELECT CAST(CAST('2024-01-01' AS date) AS int)",
             (529, 'Explicit conversion from data type date to int is not allowed.', COMPILED_OUT)),
            ('SELECT CAST(1 AS uniqueidentifier)',
             (529, 'Explicit conversion from data type int to uniqueidentifier is not allowed.', COMPILED_OUT)),
            ("SELECT DATEADD(year, 9000, CAST('2024-01-01' AS datetime))",
             (517, "Adding a value to a 'datetime' column caused an overflow.", RAN)),
            ("SELECT CAST('3000000000' AS int)",
             (248, "The conversion of the varchar value '3000000000' overflowed an int column.", RAN)),
            ("SELECT CAST('300' AS tinyint)", (244, "The conversion of the varchar value '300' overflowed an INT1 "
                                               "column. Use a larger integer column.", RAN)),
            ("SELECT CAST('2024-01-01 10:00:00.1234567' AS datetime)",
             (241, 'Conversion failed when converting date and/or time from character string.', RAN)),
            ("SELECT CAST('2024-01-01 10:00:00.123' AS datetime), TRY_CAST('2024-01-01 10:00:00.1234' AS datetime)",
             [(datetime.datetime(2024, 1, 1, 10, 0, 0, 123000), None)]),
            ('SELECT AVG(i) FROM (SELECT 2000000000 AS i UNION ALL SELECT 2000000000) AS d',
             (8115, 'Arithmetic overflow error converting expression to data type int.', RAN)),
            ('SELECT AVG(i) FROM (SELECT -3 AS i UNION ALL SELECT -4) AS d', [(-3,)]),
            ('INSERT INTO two VALUES (1)',
             (213, 'Column name or number of supplied values does not match table definition.', COMPILED_OUT)),
            ('INSERT INTO two (i, s) VALUES (1)', (109, 'There are more columns in the INSERT statement than values',
                                                   COMPILED_OUT)),
            ('INSERT INTO two (i) VALUES (1, 2)', (110, 'There are fewer columns in the INSERT statement than values',
                                                   COMPILED_OUT)),
        ])

    def test_a_text_meets_a_number_as_with_equals(self):
        self.cur.execute("CREATE TABLE texts (v varchar(10), k int); INSERT INTO texts VALUES ('1', 1), ('2', 2)")
        not_a_number = "Conversion failed when converting the varchar value 'b' to data type int."
        try:
            self.check([
                ("SELECT k FROM texts WHERE v IN (1, 3) OR v NOT BETWEEN 1 AND 1 ORDER BY k", [(1,), (2,)]),
                ("SELECT k FROM texts WHERE k IN ('2') AND 2 IN (v, 5)", [(2,)]),
                ('SELECT k FROM texts WHERE 1 IN (SELECT v FROM texts) AND 3 NOT IN (SELECT DISTINCT v AS x FROM '
                 'texts) AND v IN (SELECT k FROM texts WHERE k = 2)', [(2,)]),
                ("SELECT CASE v WHEN 1 THEN 'one' WHEN 2 THEN 'two' END, CASE k WHEN '1' THEN 'a' END FROM texts "
                 "ORDER BY k", [('one', 'a'), ('two', None)]),
                ("INSERT INTO texts VALUES ('b', 3)\nSELECT k FROM texts WHERE v IN (1)", (245, not_a_number, RAN)),
                ('SELECT k FROM texts WHERE v BETWEEN 1 AND 2', (245, not_a_number, RAN)),
                ("SELECT CASE v WHEN 1 THEN 'one' END FROM texts", (245, not_a_number, RAN)),
                ('SELECT k FROM texts WHERE 1 IN (v)', (245, not_a_number, RAN)),
                ('SELECT 1 WHERE 1 IN (SELECT v FROM texts)', (245, not_a_number, RAN)),
            ])
        finally:
            self.cur.execute('DROP TABLE texts')

    def test_else_if_chains(self):
        self.check([
            ('IF 1 = 0 SELECT 1 ELSE IF 1 = 1 SELECT 2 ELSE SELECT 3', [(2,)]),
            ('IF 1 = 0 SELECT 1 ELSE IF 1 = 0 SELECT 2 ELSE SELECT 3', [(3,)]),
            ('IF 1 = 1 IF 1 = 0 SELECT 1 ELSE SELECT 2 ELSE SELECT 3', [(2,)]),       # ELSE of the inner IF first
            ('IF 1 = 0 IF 1 = 1 SELECT 1 ELSE SELECT 2 ELSE SELECT 3', [(3,)]),
            ('IF 1 = 0 BEGIN SELECT 1 END ELSE IF 1 = 1 BEGIN SELECT 2 END ELSE BEGIN SELECT 3 END', [(2,)]),
            ('IF 1 = 1 DROP TABLE IF EXISTS nothing_here ELSE SELECT 9\nSELECT 4', [(4,)]),
            ('IF 1 = 0 SELECT 1 ELSE IF 1 = 1 SELECT 2\nSELECT 5', [(5,)]),
        ])


if __name__ == '__main__':
    unittest.main()
