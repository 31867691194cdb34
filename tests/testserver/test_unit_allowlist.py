"""The allow-list: each statement beside SQL Server's documented answer.

Every case runs after an INSERT into a probe table in the same batch. A
construct the server does not run as SQL Server does is refused with 40000
before anything runs: the INSERT must not have happened. SQL Server's own
compile errors (195, 174, 102, 207, 206, 4121, 4127, 1062) stop the batch before it
runs as well; its run-time errors (8115, 220, 232, 241, 242) leave the
statements before them done."""
import datetime
import os
import re
import unittest
from decimal import Decimal

import raw_client_fixture  # noqa: F401
from jvo_peers import require_peer
from raw_client_fixture import USER, PASSWORD
from testserver import TestServer
from testserver import allowlist

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None

REFUSED = 40000


def error(number, ran=False):
    """SQL Server's error; ran: the statements before it in the batch are done (a run-time error)."""
    return ('error', number, ran)


def value(*row):
    return ('row', row)


# family -> [(statement, SQL Server's answer)]
CASES = {
    "SQLite's functions and operators": [
        ('SELECT sqlite_version()', error(195)),
        ('SELECT typeof(1)', error(195)),
        ("SELECT instr('abc', 'b')", error(195)),
        ("SELECT printf('%d', 1)", error(195)),
        ('SELECT hex(10)', error(195)),
        ('SELECT group_concat(a) FROM probe', error(195)),
        ('SELECT ifnull(NULL, 1)', error(195)),
        ('SELECT MAX(1, 2)', error(174)),
        ("SELECT LEN('a', 'b')", error(174)),
        ("SELECT CHARINDEX('a')", error(189)),
        ("SELECT 'a' || 'b'", error(102)),
        ('SELECT "abc"', error(207)),
        ("SELECT a FROM probe WHERE 'a' GLOB 'a'", error(REFUSED)),
        ('SELECT a FROM probe LIMIT 1', error(REFUSED)),
        ('SELECT a FROM probe NATURAL JOIN probe', error(REFUSED)),
        ("SELECT a FROM probe WHERE a IS 1", error(REFUSED)),
        ('SELECT dbo.f(1)', error(4121)),      # no such function: a compile error
        ('SELECT * FROM STRING_SPLIT(\'a,b\', \',\')', error(REFUSED)),
    ],
    'conditions, values and operators': [
        ('SELECT 1 = 1', error(REFUSED)),
        ('SELECT NULL IS NULL', error(REFUSED)),
        ("SELECT 'x' = 1", error(REFUSED)),
        ('SELECT y = 2, [z] = 3', value(2, 3)),
        ('DECLARE @v int = 1; SELECT @v += 1', error(REFUSED)),
        ('SELECT TRUE', error(207)),
        ('SELECT CURRENT_DATE', error(REFUSED)),
        ('SELECT 1 WHERE 1', error(REFUSED)),
        ('SELECT a FROM probe WHERE a', error(REFUSED)),
        ('SELECT CASE WHEN 1 THEN 2 END', error(REFUSED)),
        ('IF 1 SELECT 1', error(REFUSED)),
        ('SELECT p.a FROM probe p JOIN probe q ON 1', error(REFUSED)),
        ('SELECT CASE 1 WHEN 1 THEN 2 END, CASE WHEN 1 = 1 THEN 3 END WHERE NOT EXISTS (SELECT 1 WHERE 1 = 0)',
         value(2, 3)),
        ('SELECT 1 WHERE 1 IN ()', error(102)),
        ('VALUES (1)', error(156)),
        ('SELECT 5 ^ 3', error(REFUSED)),
        ('SELECT 1 & 2 + 3', error(REFUSED)),
        ('SELECT 1 & (2 & 3 + 4)', error(REFUSED)),
        ('SELECT (1 & 2) + 3, 5 | 3, 6 & 3', value(3, 7, 2)),
        ('SELECT $1.50', error(REFUSED)),
        ('SELECT a FROM probe ORDER BY a NULLS FIRST', error(REFUSED)),
        ('SELECT a FROM probe INDEXED BY ix', error(REFUSED)),
        ('SELECT COUNT(*) FILTER (WHERE a > 1) FROM probe', error(REFUSED)),
        ('SELECT a FROM probe GROUP BY 1', error(164)),
        ('SELECT a FROM probe WHERE rowid = 1', error(207)),
        ('SELECT _rowid_ FROM probe', error(207)),
        ('UPDATE OR REPLACE probe SET a = 1', error(156)),
        ('CREATE TABLE IF NOT EXISTS t3 (a int)', error(156)),
        ('CREATE TABLE t2 (a int) WITHOUT ROWID', error(REFUSED)),
    ],
    'subqueries and derived tables': [
        ("SELECT (SELECT v + 'x' FROM lk), (SELECT COUNT(*) FROM lk)", value('abc  x', 1)),
        ("SELECT c FROM (SELECT v + 'x' AS c FROM lk) d", value('abc  x')),
        ('SELECT a FROM probe WHERE a > ALL (SELECT 0)', error(REFUSED)),
        ('SELECT [typeof](1)', error(REFUSED)),
    ],
    'collations': [
        ("SELECT NULLIF('a', 'A'), NULLIF('a ', 'a'), NULLIF(2, 1)", value(None, None, 2)),
        ("SELECT CHARINDEX('b', cs), CHARINDEX('B', cs), CHARINDEX('b', v), NULLIF(cs, 'abc') FROM lk",
         value(0, 2, 2, 'ABC')),
        ("SELECT COUNT(*) FROM (SELECT 'a' AS x UNION SELECT 'A') d", value(1)),
        ("SELECT MIN(x) FROM (SELECT 'b' AS x UNION ALL SELECT 'B' UNION ALL SELECT 'a') d", value('a')),
        ("DECLARE @v varchar(5) = 'a'; SELECT COUNT(*) WHERE 'a' IN ('A', 'b') AND @v IN ('A')", value(1)),
        ("SELECT COUNT(*) FROM lk WHERE v COLLATE Latin1_General_CI_AI LIKE 'a%'", error(REFUSED)),
        ("SELECT CHARINDEX('b', v COLLATE Latin1_General_CI_AI) FROM lk", error(REFUSED)),
    ],
    'string functions': [
        ("SELECT SUBSTRING('abc', -1, 3), SUBSTRING('abc', 0, 2), SUBSTRING('abc', 2, 10), SUBSTRING('abc', 5, 1)",
         value('a', 'a', 'bc', '')),
        ("SELECT SUBSTRING('abc', 1, -1)", error(537, ran=True)),
        ("SELECT LEFT('abc', -1)", error(537, ran=True)),
        ("SELECT RIGHT('abc', -1)", error(536, ran=True)),
        ("SELECT SUBSTRING('abc', 1)", error(174)),
    ],
    'built-ins the server lacks, and ones it computes': [
        ("SELECT REPLICATE('a', 3)", error(REFUSED)),
        ("SELECT STUFF('abc', 1, 1, 'x')", error(REFUSED)),
        ("SELECT CONCAT('a', 'b')", error(REFUSED)),
        ('SELECT SPACE(2)', error(REFUSED)),
        ('SELECT STR(1.5)', error(REFUSED)),
        ("SELECT CHOOSE(1, 'a')", error(REFUSED)),
        ('SELECT EOMONTH(GETDATE())', error(REFUSED)),
        ("SELECT IIF(1 = 1, 'a', 'b')", error(REFUSED)),
        ('SELECT ISNUMERIC(1)', error(REFUSED)),
        ('SELECT DB_NAME(1)', error(REFUSED)),
        ('SELECT CHAR(65), CHAR(128), CHAR(256)', value('A', '\u20ac', None)),
        ('SELECT USER_NAME(1), USER_NAME(4), SCHEMA_NAME(1)', value('dbo', 'sys', 'dbo')),
        ("SELECT OBJECT_ID('probe', 'P'), OBJECT_ID('probe', 'U') - OBJECT_ID('probe')", value(None, 0)),
    ],
    'SET options': [
        ('SET ROWCOUNT 1', error(REFUSED)),
        ('SET DATEFIRST 1', error(REFUSED)),
        ('SET ANSI_NULLS OFF', error(REFUSED)),
        ('SET CONCAT_NULL_YIELDS_NULL OFF', error(REFUSED)),
        ('SET ANSI_DEFAULTS ON', error(REFUSED)),
        ('SET DATEFORMAT dmy', error(REFUSED)),
        ('SET NO_SUCH_OPTION ON', error(195)),
        ('SET ANSI_NULLS, NO_SUCH_OPTION ON', error(195)),
        ('SELECT @@OPTIONS', error(REFUSED)),
        ('SELECT @@DATEFIRST', error(REFUSED)),
        ('SET ROWCOUNT 0; SET ANSI_NULLS, ANSI_PADDING ON; SET DATEFIRST 7; SELECT 1', value(1)),
    ],
    'numbers to text': [
        ('SELECT CAST(12345 AS varchar(3)), CAST(12345 AS char(5)), CAST(-7 AS varchar(2))', value('*', '12345', '-7')),
        ('SELECT CAST(12345 AS nvarchar(3))', error(8115, ran=True)),
        ('SELECT CAST(123.45 AS varchar(3))', error(8115, ran=True)),
        ('SELECT CAST(1.50 AS varchar(10)), CAST(CAST(2 AS decimal(5,3)) AS varchar(10))', value('1.50', '2.000')),
        ('SELECT CAST(CAST(123.4567 AS money) AS varchar(20)), CONVERT(varchar(20), CAST(1234.5 AS money), 1), '
         'CONVERT(varchar(20), CAST(1234.5 AS money), 2)', value('123.46', '1,234.50', '1234.5000')),
        ('SELECT CAST(CAST(123.456 AS real) AS varchar(20)), CAST(CAST(1234567 AS float) AS varchar(20)), '
         'CAST(CAST(123456 AS float) AS varchar(20)), CAST(CAST(0.00001 AS float) AS varchar(20))',
         value('123.456', '1.23457e+006', '123456', '1e-005')),
        ('SELECT CONVERT(varchar(20), CAST(1.5 AS float), 2)', error(REFUSED)),
        ('DECLARE @s varchar(3) = 12345, @f varchar(30) = CAST(1 AS float) / 3, @m varchar(30); '
         'SET @m = CAST(2.5 AS money); SELECT @s, @f, @m', value('*', '0.333333', '2.50')),
        ('DECLARE @n nvarchar(2); SET @n = 123', error(8115, ran=True)),
        ('INSERT INTO lk (v) VALUES (CAST(1 AS float) / 3); SELECT v FROM lk WHERE v LIKE \'0%\'; '
         'DELETE FROM lk WHERE v LIKE \'0%\'', value('0.333333')),
        # INSERT ... SELECT converts as INSERT ... VALUES does: literals, columns and each branch of a UNION
        ('CREATE TABLE ns1 (s varchar(3), f varchar(30), r varchar(30), m varchar(30), d varchar(30)); '
         'INSERT INTO ns1 SELECT 12345, CAST(1 AS float) / 3, CAST(123.456 AS real), CAST(2.5 AS money), '
         'CAST(1.5 AS decimal(5,3)); SELECT * FROM ns1', value('*', '0.333333', '123.456', '2.50', '1.500')),
        ('CREATE TABLE ns2src (f float, m money, i int, d decimal(6,2)); '
         'INSERT INTO ns2src VALUES (123456789, 1234.5, 7, -0.5); '
         'CREATE TABLE ns2 (a varchar(20), b nvarchar(20), c char(3), e varchar(9)); '
         'INSERT INTO ns2 (b, a, c, e) SELECT f, m, i, d FROM ns2src; SELECT a, b, c, e FROM ns2',
         value('1234.50', '1.23457e+008', '7  ', '-0.50')),
        ('CREATE TABLE ns3 (v varchar(3), w varchar(8)); INSERT INTO ns3 SELECT 7, 1 UNION ALL SELECT 12345, '
         '123456789; SELECT COUNT(*) FROM ns3 WHERE v = \'*\' AND w = \'*\'', value(1)),
        ('CREATE TABLE ns4 (n nvarchar(2)); INSERT INTO ns4 SELECT 123', error(8115, ran=True)),
        ('CREATE TABLE ns5 (v varchar(3)); INSERT INTO ns5 SELECT CAST(1234.5 AS decimal(5,1))',
         error(8115, ran=True)),
        ('SELECT CAST(CAST(1234567890.123456789012345678 AS decimal(38,18)) AS sql_variant)',
         value(Decimal('1234567890.123456789012345678'))),
    ],
    'ROUND, FLOOR, CEILING': [
        ('SELECT ROUND(1234.567, -2)', error(REFUSED)),
        ('SELECT ROUND(1234.567, 1, 1)', error(REFUSED)),
        ('SELECT FLOOR(1.5)', error(REFUSED)),
        ('SELECT CEILING(1.5)', error(REFUSED)),
    ],
    'LIKE': [
        ("SELECT COUNT(*) FROM lk WHERE v LIKE 'abc'", value(1)),
        ("SELECT COUNT(*) FROM lk WHERE n LIKE 'abc'", value(0)),
        ("SELECT COUNT(*) FROM lk WHERE v LIKE 'abc '", error(REFUSED, ran=True)),
        ("SELECT COUNT(*) FROM lk WHERE cs LIKE 'abc'", value(0)),
        ("SELECT COUNT(*) FROM lk WHERE cs LIKE 'AB_'", value(1)),
        ("SELECT COUNT(*) FROM lk WHERE cs NOT LIKE 'abc'", value(1)),
        ("SELECT COUNT(*) FROM lk WHERE v LIKE 'a!%c' ESCAPE '!'", value(0)),
    ],
    'text to date': [
        ("SELECT CONVERT(date, '12/31/2020', 101), CONVERT(date, '31/12/2020', 103), "
         "CONVERT(date, '31.12.2020', 104), CONVERT(date, '2020/12/31', 111)", value(*[datetime.date(2020, 12, 31)] * 4)),
        ("SELECT CAST('12/31/2020' AS date), CAST('12/31/2020 13:05' AS datetime), CONVERT(datetime, '12/31/20', 1)",
         value(datetime.date(2020, 12, 31), datetime.datetime(2020, 12, 31, 13, 5), datetime.datetime(2020, 12, 31))),
        ("SELECT CONVERT(datetime, '31/12/2020', 101)", error(242, ran=True)),
        ("SELECT CONVERT(date, '31/12/2020', 101)", error(241, ran=True)),
        ("SELECT CONVERT(date, '12/31/2020', 999)", error(REFUSED)),
    ],
    'date arithmetic': [
        ("SELECT CAST('2020-12-31' AS datetime) - CAST('2020-12-30 12:00' AS datetime)",
         value(datetime.datetime(1900, 1, 1, 12))),
        ('SELECT GETDATE() - GETDATE()', value(datetime.datetime(1900, 1, 1))),
        ("SELECT CAST('2020-12-31' AS datetime) + 1", value(datetime.datetime(2021, 1, 1))),
        ("SELECT CAST('2020-12-31' AS date) + 1", error(206)),
        ("SELECT CAST('2020-12-31' AS datetime2) - 1", error(206)),
        ("SELECT CAST('2020-12-31' AS date) - CAST('2020-12-30' AS date)", error(REFUSED)),
    ],
    'errors': [
        ('SELECT CAST(300 AS tinyint)', error(220, ran=True)),
        ('SELECT CAST(40000 AS smallint)', error(220, ran=True)),
        ('DECLARE @t tinyint; SET @t = 256', error(220, ran=True)),
        ('SELECT CAST(3e9 AS int)', error(232, ran=True)),
        ('SELECT CAST(3000000000 AS int)', error(8115, ran=True)),
        ('SELECT COALESCE(NULL, NULL)', error(4127)),
        ('SELECT TOP 1 WITH TIES a FROM probe', error(1062)),
        ('SELECT TOP (1) WITH TIES a FROM probe ORDER BY a', error(REFUSED)),
        ('SELECT TOP (50) PERCENT a FROM probe', error(REFUSED)),
    ],
    'batches': [
        ('SELECT 1\nGO\nSELECT 2', error(REFUSED)),
        ('DELETE FROM lk WHERE 1 = 0\nGO\nSELECT 2', error(102)),
        ("EXEC('SELECT 1')", error(REFUSED)),
        ("EXECUTE ('SELECT 1')", error(REFUSED)),
        ('DBCC CHECKDB', error(REFUSED)),
        ('GRANT SELECT ON probe TO public', error(REFUSED)),
        ('IF 1 = 0 SELECT sqlite_version()', error(195)),
        ('IF 1 = 0 BEGIN SET ROWCOUNT 5 END', error(REFUSED)),
        ('IF 1 = 0 SET ROWCOUNT 5', error(REFUSED)),
        ('IF 1 = 0 SET NO_SUCH_OPTION ON', error(195)),
        ('UPDATE probe\nSET a = 2\nWHERE a = 1; SELECT COUNT(*) FROM probe WHERE a = 2', value(1)),
        ('CREATE TABLE fk_p (id int PRIMARY KEY); CREATE TABLE fk_c (p int REFERENCES fk_p (id)\n'
         'ON DELETE SET NULL\nON UPDATE\nSET NULL); DROP TABLE fk_c; DROP TABLE fk_p; SELECT 1', value(1)),
    ],
}


@require_peer(pytds, 'python3-tds')
class AllowListTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(encryption='not_supported').start()
        cls.con = pytds.connect(server='127.0.0.1', port=cls.srv.port, user=USER, password=PASSWORD,
                                autocommit=True, login_timeout=60, timeout=120)
        cls.cur = cls.con.cursor()
        cls.cur.execute('CREATE TABLE probe (a int)')
        cls.cur.execute('CREATE TABLE lk (v varchar(10), n nvarchar(10), cs varchar(10) COLLATE Latin1_General_CS_AS)')
        cls.cur.execute("INSERT INTO lk VALUES ('abc  ', N'abc  ', 'ABC')")

    @classmethod
    def tearDownClass(cls):
        cls.con.close()
        cls.srv.stop()

    def first_row(self):
        while self.cur.description is None:
            if not self.cur.nextset():
                return None
        return tuple(self.cur.fetchone())

    def test_each_statement_is_sql_servers_answer_or_refused_with_nothing_run(self):
        for family, cases in CASES.items():
            for sql, answer in cases:
                with self.subTest(family=family, sql=sql):
                    self.cur.execute('DELETE FROM probe')
                    batch = 'INSERT INTO probe VALUES (1);\n' + sql
                    if answer[0] == 'row':
                        self.cur.execute(batch)
                        self.assertEqual(self.first_row(), answer[1])
                        continue
                    with self.assertRaises(pytds.Error) as cm:
                        self.cur.execute(batch)
                        while self.cur.nextset():
                            pass
                    self.assertEqual(cm.exception.number, answer[1], cm.exception)
                    if answer[1] == REFUSED:
                        self.assertIn('The test server does not support', str(cm.exception))
                    self.cur.execute('SELECT COUNT(*) FROM probe')
                    self.assertEqual(self.cur.fetchone()[0], 1 if answer[2] else 0, 'the batch before the error')

    def test_quoted_identifier_off_makes_double_quotes_a_string_from_the_set_on(self):
        self.cur.execute('SET QUOTED_IDENTIFIER OFF; SELECT "a""b"')
        self.assertEqual(self.first_row(), ('a"b',))
        self.cur.execute('SELECT "x"')
        self.assertEqual(self.first_row(), ('x',))
        self.cur.execute('SET QUOTED_IDENTIFIER ON')
        with self.assertRaises(pytds.Error) as cm:
            self.cur.execute('SELECT "x"')
        self.assertEqual(cm.exception.number, 207)
        self.cur.execute('SELECT "a" FROM probe WHERE 1 = 0')
        self.assertEqual(self.cur.description[0][0], 'a')

    def test_what_depends_on_a_language_other_than_us_english_is_refused(self):
        c = self.cur
        c.execute('SET LANGUAGE Deutsch')
        try:
            for sql in ("SELECT CAST('12/31/2020' AS date)", "SELECT DATEPART(weekday, '2020-12-31')",
                        "SELECT FORMAT(1234.5, 'N2')", "SELECT CONVERT(varchar(30), CAST('2020-12-31' AS datetime))"):
                with self.subTest(sql=sql):
                    with self.assertRaises(pytds.Error) as cm:
                        c.execute(sql)
                        c.fetchall()
                    self.assertEqual(cm.exception.number, REFUSED)
            c.execute("SELECT CAST('2020-12-31' AS date), DATEPART(year, '2020-12-31'), FORMAT(2, 'N1', 'en-US')")
            self.assertEqual(tuple(c.fetchone()), (datetime.date(2020, 12, 31), 2020, '2.0'))
        finally:
            c.execute('SET LANGUAGE us_english')
        c.execute("SELECT CAST('12/31/2020' AS date), DATEPART(weekday, '2020-12-31')")
        self.assertEqual(tuple(c.fetchone()), (datetime.date(2020, 12, 31), 5))

    def test_scope_identity_is_the_batch_or_procedures_own(self):
        c = self.cur
        c.execute('CREATE TABLE idt (id int IDENTITY(1,1), a int)')
        c.execute('CREATE PROCEDURE idt_ins AS INSERT INTO idt (a) VALUES (1); SELECT SCOPE_IDENTITY()')
        c.execute('EXEC idt_ins; SELECT SCOPE_IDENTITY(), @@IDENTITY')
        self.assertEqual(self.first_row(), (Decimal(1),))      # the procedure's own
        c.nextset()
        self.assertEqual(tuple(c.fetchone()), (None, Decimal(1)))
        c.execute('INSERT INTO idt (a) VALUES (2); EXEC idt_ins; SELECT SCOPE_IDENTITY(), @@IDENTITY')
        self.assertEqual(self.first_row(), (Decimal(3),))
        c.nextset()
        self.assertEqual(tuple(c.fetchone()), (Decimal(2), Decimal(3)))
        c.execute('SELECT SCOPE_IDENTITY()')     # another batch: another scope
        self.assertEqual(tuple(c.fetchone()), (None,))

    def test_readme_lists_the_allow_list(self):
        readme = os.path.join(os.path.dirname(allowlist.__file__), 'README.md')
        with open(readme, encoding='utf-8') as f:
            text = f.read()
        m = re.search(r'<!-- allow-list: .*? -->\n(.*?)\n<!-- end of the allow-list -->', text, re.S)
        self.assertIsNotNone(m, 'README.md has no allow-list section')
        self.assertEqual(m.group(1), allowlist.describe(),
                         'README.md and testserver/allowlist.py differ: python3 -m testserver.allowlist prints the '
                         'section')


if __name__ == '__main__':
    unittest.main()
