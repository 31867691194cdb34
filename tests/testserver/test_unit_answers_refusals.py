"""Statements SQL Server refuses, through python3-tds: each gets SQL Server's
error (number and text), or the server's refusal (40000) naming the
construct. An error found when the batch compiles, and a refusal, leave the
batch's earlier statements undone; a run-time error leaves them done (see
marked_batch_fixture)."""
import datetime
import unittest

from jvo_peers import require_peer
from marked_batch_fixture import MarkedBatches, COMPILED_OUT, RAN, refused

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None


@require_peer(pytds, 'python3-tds')
class RefusalsTest(MarkedBatches, unittest.TestCase):
    SETUP = ['CREATE TABLE mark (k int)',
             'CREATE TABLE rg (id int, a int, s varchar(10), d datetime)',
             "INSERT INTO rg VALUES (1, 10, 'x', '2020-01-01'), (2, 20, 'y', '2020-01-02')",
             'CREATE PROCEDURE rp @x int AS SELECT @x',
             'CREATE PROCEDURE rp_tran AS BEGIN TRAN',
             "CREATE PROCEDURE rp_ret AS RETURN 'abc'",
             'CREATE TABLE ov (a int, s smallint, t tinyint, b bigint)',
             'INSERT INTO ov VALUES (10, 32000, 250, 9223372036854775800), (-10, -32000, 0, -9223372036854775800)',
             'CREATE TABLE id_tiny (id tinyint IDENTITY(254, 1), v int)',
             'CREATE TABLE id_dec (id decimal(3, 0) IDENTITY(999, 1), v int)',
             'CREATE TABLE id_ins (id int IDENTITY, v int)',
             'CREATE TABLE lobs (n ntext, tx text, x xml, im image, g uniqueidentifier, d date, t time, dt datetime, '
             'sd smalldatetime, f float, r real, m decimal(10, 2))',
             "INSERT INTO lobs VALUES (N'1', '1', '<a/>', 0x01, NEWID(), '2020-01-02', '10:30', '2020-01-02', "
             "'2079-06-06', 1.5, 2.5, 3.25)",
             'CREATE TABLE sv (a int)']

    def test_queries_sql_server_does_not_compile(self):
        ungrouped = 'Column "rg.id" is invalid in the ORDER BY clause because it is not contained in either an ' \
                    'aggregate function or the GROUP BY clause.'
        self.check([
            ('SELECT a AS x, COUNT(*) FROM rg GROUP BY a HAVING x > 1', (207, "Invalid column name 'x'.",
                                                                        COMPILED_OUT)),
            ('SELECT a + 1 AS z, COUNT(*) FROM rg GROUP BY z', (207, "Invalid column name 'z'.", COMPILED_OUT)),
            ('SELECT a, COUNT(*) FROM rg GROUP BY a ORDER BY id', (8127, ungrouped, COMPILED_OUT)),
            ('SELECT COUNT(*) FROM rg ORDER BY id', (8127, ungrouped, COMPILED_OUT)),
            ('SELECT a AS x FROM rg ORDER BY x + 1', (207, "Invalid column name 'x'.", COMPILED_OUT)),
            ('SELECT a FROM rg UNION SELECT id FROM rg ORDER BY s', (104, 'ORDER BY items must appear in the select '
                                                                     'list if the statement contains a UNION',
                                                                     COMPILED_OUT)),
            ('SELECT a AS x, id AS x FROM rg ORDER BY x', (209, "Ambiguous column name 'x'.", COMPILED_OUT)),
            ('SELECT id FROM rg ORDER BY id, id DESC', (169, 'A column has been specified more than once in the order '
                                                        'by list. Columns in the order by list must be unique.',
                                                        COMPILED_OUT)),
            ("SELECT id FROM rg ORDER BY 'a'", (408, 'A constant expression was encountered in the ORDER BY list, '
                                                     'position 1.', COMPILED_OUT)),
            ("SELECT COUNT(*) FROM rg GROUP BY 'a'", (164, 'Each GROUP BY expression must contain at least one column '
                                                          'that is not an outer reference.', COMPILED_OUT)),
            ('SELECT ROW_NUMBER() OVER () FROM rg', (4112, "The function 'ROW_NUMBER' must have an OVER clause with "
                                                          "ORDER BY.", COMPILED_OUT)),
            ('SELECT SUM(a) OVER (ORDER BY id RANGE 1 PRECEDING) FROM rg',
             (4194, 'RANGE is only supported with UNBOUNDED and CURRENT ROW window frame delimiters.', COMPILED_OUT)),
            ('SELECT id FROM rg WHERE ROW_NUMBER() OVER (ORDER BY id) = 1',
             (4108, 'Windowed functions can only appear in the SELECT or ORDER BY clauses.', COMPILED_OUT)),
            ('SELECT * FROM (SELECT id FROM rg ORDER BY id) AS d',
             (1033, 'The ORDER BY clause is invalid in views, inline functions, derived tables, subqueries, and common '
                    'table expressions, unless TOP, OFFSET or FOR XML is also specified.', COMPILED_OUT)),
            ('SELECT * FROM (SELECT id + 1 FROM rg) AS d', (8155, "No column name was specified for column 1 of 'd'.",
                                                            COMPILED_OUT)),
            ('SELECT * FROM (SELECT id, a AS id FROM rg) AS d',
             (8156, "The column 'id' was specified multiple times for 'd'.", COMPILED_OUT)),
            ('SELECT SUM(COUNT(*)) FROM rg', (130, 'Cannot perform an aggregate function on an expression containing '
                                                   'an aggregate or a subquery.', COMPILED_OUT)),
            ('SELECT rg.id FROM rg AS t1', (4104, 'The multi-part identifier "rg.id" could not be bound.',
                                            COMPILED_OUT)),
            ('SELECT TOP (-1) id FROM rg', (1014, 'A TOP or FETCH clause contains an invalid value.', COMPILED_OUT)),
            ('SELECT TOP 2.5 id FROM rg', (1060, 'The number of rows in the TOP clause must be an integer.',
                                           COMPILED_OUT)),
            ('SELECT id FROM rg ORDER BY id OFFSET -1 ROWS',
             (10742, 'The offset specified in a OFFSET clause may not be negative.', COMPILED_OUT)),
            ('SELECT id FROM rg ORDER BY id OFFSET 0 ROWS FETCH NEXT 0 ROWS ONLY',
             (10744, 'The number of rows provided for a FETCH clause must be greater then zero.', COMPILED_OUT)),
            ('INSERT INTO rg (id, id) VALUES (1, 2)', (264, "The column name 'id' is specified more than once in the "
                                                            "SET clause or column list of an INSERT.", COMPILED_OUT)),
            ('UPDATE rg SET a = 1, a = 2', (264, "The column name 'a' is specified more than once", COMPILED_OUT)),
            # what these checks leave alone
            ('SELECT a AS x, COUNT(*) FROM rg GROUP BY a HAVING COUNT(*) > 0 ORDER BY x DESC', [(20, 1), (10, 1)]),
            ('SELECT TOP 1 * FROM (SELECT TOP 2 id FROM rg ORDER BY id DESC) AS d ORDER BY 1', [(1,)]),
            ('SELECT id, SUM(a) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING) FROM rg ORDER BY id', [(1, 10), (2, 30)]),
            ('SELECT SUM(COUNT(*)) OVER () FROM rg GROUP BY a', [(2,), (2,)]),
            ('SELECT g, COUNT(*) FROM (SELECT a % 20 AS g FROM rg) AS d GROUP BY g ORDER BY g', [(0, 1), (10, 1)]),
        ])

    def test_calls_sql_server_refuses(self):
        self.check([
            ('EXEC rp @x = 1, @x = 2', (8143, "Parameter '@x' was supplied multiple times.", RAN)),
            ('EXEC rp @x = 1, 2', (119, "Must pass parameter number 2 and subsequent parameters as '@name = value'. "
                                        "After the form '@name = value' has been used, all subsequent parameters "
                                        "must be passed in the form '@name = value'.", RAN)),
            ("EXEC rp 'abc'", (8114, 'Error converting data type varchar to int.', RAN)),
            ("EXEC sp_executesql 'SELECT 1'", (214, "Procedure expects parameter '@statement' of type "
                                                    "'ntext/nchar/nvarchar'.", RAN)),
            ('EXEC rp_tran', (266, 'Transaction count after EXECUTE indicates a mismatching number of BEGIN and COMMIT '
                                   'statements. Previous count = 0, current count = 1.', RAN)),
            ('EXEC rp_ret', (245, "Conversion failed when converting the varchar value 'abc' to data type int.",
                             RAN)),
        ])
        self.cur.execute('IF @@TRANCOUNT > 0 ROLLBACK')

    def test_values_sql_server_refuses_as_the_statement_runs(self):
        self.check([
            ("SELECT 1 WHERE 'a' LIKE 'a' ESCAPE 'ab'",
             (506, 'The invalid escape character "ab" was specified in a LIKE predicate.', RAN)),
            ("SELECT id FROM rg WHERE d = 'garbage'", (241, 'Conversion failed when converting date and/or time from '
                                                             'character string.', RAN)),
            ("SELECT CAST('1.5e2' AS decimal(5,1))", (8114, 'Error converting data type varchar to numeric.', RAN)),
            ('SELECT 1e308 * 10', (8115, 'Arithmetic overflow error converting expression to data type float.', RAN)),
            ("SELECT DATEDIFF(second, '1900-01-01', '2100-01-01')",
             (535, 'The datediff function resulted in an overflow.', RAN)),
            ("SELECT CAST('abc' AS bit)", (245, "Conversion failed when converting the varchar value 'abc' to data "
                                                "type bit.", RAN)),
            ("SELECT CAST('Jan 5 2021' AS datetime), CAST('5 January 2021 10:30PM' AS datetime2(0))",
             [(datetime.datetime(2021, 1, 5), datetime.datetime(2021, 1, 5, 22, 30))]),
            ("SELECT id FROM rg WHERE d = 'Jan  2 2020 12:00AM'", [(2,)]),
        ])

    def test_integer_overflow_in_a_condition_is_8115(self):
        def overflow(t):
            return 8115, 'Arithmetic overflow error converting expression to data type %s.' % t, RAN
        chain = '+'.join(['a'] * 600)
        self.check([
            ('SELECT COUNT(*) FROM ov WHERE a + 2147483647 > 0', overflow('int')),
            ('SELECT COUNT(*) FROM ov WHERE 0 < a - 2147483647', overflow('int')),
            ('SELECT COUNT(*) FROM ov WHERE -a * 300000000 <> 0', overflow('int')),
            ('SELECT COUNT(*) FROM ov WHERE s * 100000 > 0', overflow('int')),
            ('SELECT COUNT(*) FROM ov WHERE s + s > 0', overflow('smallint')),
            ('SELECT COUNT(*) FROM ov WHERE t + t > 0', overflow('tinyint')),
            ('SELECT COUNT(*) FROM ov WHERE CAST(1 AS tinyint) - t < 0', overflow('tinyint')),
            ('SELECT COUNT(*) FROM ov WHERE b + 100 > 0', overflow('bigint')),
            ('SELECT COUNT(*) FROM ov WHERE b * 2 < 0', overflow('bigint')),
            ('SELECT COUNT(*) FROM ov x JOIN ov y ON x.a + 2147483647 = y.a', overflow('int')),
            ('SELECT a FROM ov GROUP BY a HAVING SUM(a) * 300000000 > 0', overflow('int')),
            ('SELECT CASE WHEN a + 2147483647 > 0 THEN 1 ELSE 0 END FROM ov', overflow('int')),
            ('SELECT COUNT(*) FROM ov WHERE a + 2147483647 IN (1, 2)', overflow('int')),
            ('SELECT COUNT(*) FROM ov WHERE s + s NOT BETWEEN 1 AND 2', overflow('smallint')),
            ('SELECT COUNT(*) FROM ov WHERE a * 1000000000 NOT IN (SELECT a FROM ov)', overflow('int')),
            ('SELECT COUNT(*) FROM ov WHERE a = 10 AND a + 2147483637 > 0', [(1,)]),
            ('SELECT COUNT(*) FROM ov WHERE t + 5 > 254 AND s - 1 = 31999 AND b - 100 > 0', [(1,)]),
            ('SELECT COUNT(*) FROM ov WHERE a * a = 100 AND -a = 10 AND a + 2 IN (-8, 0)', [(1,)]),
            ('SELECT COUNT(*) FROM ov WHERE a + 20 NOT IN (SELECT a FROM ov) AND s * 2 NOT BETWEEN 0 AND 1', [(1,)]),
            ('SELECT COUNT(*) FROM ov WHERE %s = 6000' % chain, [(1,)]),
            ('SELECT COUNT(*) FROM ov WHERE ' + ' AND '.join('a + %d > %d' % (k, k) for k in range(500)), [(1,)]),
        ])

    def test_constructs_the_server_lacks_are_refused_by_name(self):
        self.check([
            ('SELECT a, COUNT(*) FROM rg GROUP BY ROLLUP(a)', refused('GROUP BY ROLLUP')),
            ('SELECT a, COUNT(*) FROM rg GROUP BY CUBE(a)', refused('GROUP BY CUBE')),
            ('SELECT a, COUNT(*) FROM rg GROUP BY a WITH ROLLUP', refused('GROUP BY ... WITH ROLLUP')),
            ('SELECT a, COUNT(*) FROM rg GROUP BY GROUPING SETS ((a), ())', refused('GROUP BY GROUPING SETS')),
            ('SELECT COUNT(*) FROM rg GROUP BY ()', refused('GROUP BY ()')),
            ("INSERT INTO rg VALUES (3, 1, 'z', NULL), (DEFAULT, 1, NULL, NULL)", refused('DEFAULT in a VALUES list')),
            (' UNION ALL '.join(['SELECT 1'] * 501),
             refused('UNION, EXCEPT and INTERSECT of more than 500 queries')),
            ('SELECT * FROM (SELECT 1) AS d (x)', refused('column lists of derived tables (AS d (columns))')),
            ('SELECT COUNT(*) FROM (' + ' UNION ALL '.join(['SELECT 1 AS o'] * 500) + ') AS d', [(500,)]),
        ])

    def test_identity_past_its_type_is_8115_and_nothing_is_stored(self):
        self.check([
            ('INSERT INTO id_tiny (v) VALUES (1), (2), (3)',
             (8115, 'Arithmetic overflow error converting IDENTITY to data type tinyint.', RAN)),
            ('INSERT INTO id_dec (v) VALUES (1), (2)',
             (8115, 'Arithmetic overflow error converting IDENTITY to data type decimal.', RAN)),
            ('SELECT (SELECT COUNT(*) FROM id_tiny) + (SELECT COUNT(*) FROM id_dec)', [(0,)]),
        ])

    def test_conversions_sql_server_does_not_make(self):
        def explicit(source, target):
            return 529, 'Explicit conversion from data type %s to %s is not allowed.' % (source, target), COMPILED_OUT

        def clash(source, target):
            return 206, 'Operand type clash: %s is incompatible with %s' % (source, target), COMPILED_OUT
        self.check([
            ('SELECT CAST(n AS int) FROM lobs', explicit('ntext', 'int')),
            ('SELECT CONVERT(int, tx) FROM lobs', explicit('text', 'int')),
            ('SELECT CAST(x AS int) FROM lobs', explicit('xml', 'int')),
            ('SELECT CAST(im AS int) FROM lobs', explicit('image', 'int')),
            ('SELECT CAST(1 AS text)', explicit('int', 'text')),
            ('SELECT CAST(1 AS ntext)', explicit('int', 'ntext')),
            ('SELECT CAST(dt AS text) FROM lobs', explicit('datetime', 'text')),
            ('SELECT CAST(f AS text) FROM lobs', explicit('float', 'text')),
            ('SELECT CAST(r AS text) FROM lobs', explicit('real', 'text')),
            ('SELECT CAST(m AS ntext) FROM lobs', explicit('decimal', 'ntext')),
            ('SELECT CAST(n AS date) FROM lobs', explicit('ntext', 'date')),
            ('SELECT CAST(d AS time) FROM lobs', explicit('date', 'time')),
            ('SELECT CAST(t AS date) FROM lobs', explicit('time', 'date')),
            ('SELECT CAST(g AS datetime) FROM lobs', explicit('uniqueidentifier', 'datetime')),
            ('SELECT CAST(x AS datetime) FROM lobs', explicit('xml', 'datetime')),
            ('SELECT CAST(tx AS datetime) FROM lobs', explicit('text', 'datetime')),
            ("DECLARE @d date = '2020-01-02'; DECLARE @t time = @d", clash('date', 'time')),
            ("DECLARE @t time = '10:30'; DECLARE @d date = @t", clash('time', 'date')),
            ('INSERT INTO lobs (t) SELECT d FROM lobs', clash('date', 'time')),
            ("INSERT INTO lobs (d) VALUES (CAST('10:30' AS time))", clash('time', 'date')),
            # what the table of conversions allows
            ('SELECT CAST(n AS nvarchar(5)), CAST(tx AS varchar(5)), CAST(x AS nvarchar(10)), '
             'CAST(im AS varbinary(2)), CAST(d AS datetime), CAST(NULL AS text) FROM lobs',
             [('1', '1', '<a/>', b'\x01', datetime.datetime(2020, 1, 2), None)]),
        ])

    def test_a_savepoint_named_by_a_variable_takes_its_value(self):
        self.check([
            ("DELETE FROM sv; DECLARE @n varchar(10) = 'kept'; BEGIN TRAN; INSERT INTO sv VALUES (1); "
             "SAVE TRAN @n; INSERT INTO sv VALUES (2); ROLLBACK TRAN @n; COMMIT; SELECT a FROM sv", [(1,)]),
            ("DELETE FROM sv; DECLARE @n varchar(10) = 'kept'; BEGIN TRAN; SAVE TRAN @n; INSERT INTO sv VALUES (3); "
             "ROLLBACK TRAN kept; COMMIT; SELECT COUNT(*) FROM sv", [(0,)]),
        ])

    def test_nullif_of_the_null_constant_is_4151(self):
        self.check([
            ('SELECT NULLIF(NULL, 1)', (4151, 'The type of the first argument to NULLIF cannot be the NULL constant '
                                              'because the type of the first argument has to be known.',
                                       COMPILED_OUT)),
            ('SELECT NULLIF(CAST(NULL AS int), 1), NULLIF(1, NULL)', [(None, 1)]),
        ])

    def test_names_of_the_server_compare_in_its_collation(self):
        self.check([
            ("SELECT CASE WHEN DB_NAME() = 'MASTER' THEN 1 ELSE 0 END, CASE WHEN SCHEMA_NAME() = 'DBO' THEN 1 END, "
             "CASE WHEN USER_NAME() = 'DBO' THEN 1 END, CASE WHEN SUSER_SNAME() = UPPER(SUSER_SNAME()) THEN 1 END, "
             "CASE WHEN @@SERVERNAME = 'loopback' THEN 1 END, CASE WHEN SCHEMA_NAME(1) = 'DBO' THEN 1 END, "
             "CASE WHEN USER_NAME(1) = 'DBO' THEN 1 END", [(1, 1, 1, 1, 1, 1, 1)]),
            ("SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = 'DBO' AND TABLE_CATALOG = 'MASTER' "
             "AND TABLE_NAME = 'RG'", [('rg',)]),
            ("SELECT name FROM sysobjects WHERE schema_name(uid) = N'DBO' AND name = 'rg'", [('rg',)]),
        ])

    def test_error_numbers_of_sql_server(self):
        self.cur.execute('SET IDENTITY_INSERT id_ins ON')
        try:
            self.check([
                ('INSERT INTO id_ins VALUES (5, 1)',
                 (8101, "An explicit value for the identity column in table 'id_ins' can only be specified when a "
                        "column list is used and IDENTITY_INSERT is ON.", COMPILED_OUT)),
            ])
        finally:
            self.cur.execute('SET IDENTITY_INSERT id_ins OFF')
        self.check([
            ('SELECT DATEADD(day, 1, sd) FROM lobs',
             (517, "Adding a value to a 'smalldatetime' column caused an overflow.", RAN)),
            ("SELECT DATEADD(year, -300, CAST('2000-01-01' AS datetime))",
             (517, "Adding a value to a 'datetime' column caused an overflow.", RAN)),
            ('SELECT DATEADD(minute, -1, sd) FROM lobs', [(datetime.datetime(2079, 6, 5, 23, 59),)]),
            # a reversed range holds no character
            ("SELECT COUNT(*) FROM rg WHERE s LIKE '[z-a]'", [(0,)]),
            ("SELECT COUNT(*) FROM rg WHERE s LIKE '[^z-a]'", [(2,)]),
        ])

    def test_schemas(self):
        self.cur.execute('CREATE SCHEMA rs AUTHORIZATION dbo')
        with self.assertRaises(pytds.Error) as cm:
            self.cur.execute('CREATE SCHEMA RS')
        self.assertEqual(cm.exception.number, 2714)
        self.check([
            ('CREATE SCHEMA rs2', refused('CREATE SCHEMA with schema elements or other statements in its batch')),
            ("CREATE TABLE rs.t1 (a int) SELECT SCHEMA_NAME(schema_id) FROM sys.tables WHERE name = 't1'",
             [('rs',)]),
            ("SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 't1'",
             [('rs', 't1')]),
            ('SELECT uid, SCHEMA_NAME(uid), USER_NAME(uid) FROM sysobjects WHERE name = \'t1\'', [(5, 'rs', None)]),
            ('CREATE TABLE nosuch.t2 (a int)',
             (2760, 'The specified schema name "nosuch" either does not exist or you do not have permission to use '
                    'it.', RAN)),
            ("CREATE TABLE guest.t3 (a int) SELECT SCHEMA_NAME(schema_id) FROM sys.tables WHERE name = 't3'",
             [('guest',)]),
            ('CREATE TABLE dbo.t1 (a int)',
             (40000, 'The test server does not support objects of one name in two schemas.', RAN)),
            ('SELECT * FROM rs.t1', []),
            ('SELECT * FROM dbo.t1', (208, "Invalid object name 'dbo.t1'.", RAN)),
            ('INSERT INTO master.dbo.t1 VALUES (1)', (208, "Invalid object name 'dbo.t1'.", RAN)),
            ('SELECT * FROM rs.rg', (208, "Invalid object name 'rs.rg'.", RAN)),
            ('UPDATE dbo.t1 SET a = 1', (208, "Invalid object name 'dbo.t1'.", RAN)),
            ('DELETE FROM rs.rg', (208, "Invalid object name 'rs.rg'.", RAN)),
            ('UPDATE rs.t1 SET a = 2 DELETE FROM rs.t1 SELECT COUNT(*) FROM master.rs.t1', [(0,)]),
        ])


if __name__ == '__main__':
    unittest.main()
