"""User-defined functions: CREATE FUNCTION of scalar functions (BEGIN RETURN expression END) and inline
table-valued functions, their calls, their rows in the catalog views as SQL Server lists them, DROP FUNCTION,
and the errors SQL Server gives for a missing function or wrong arguments. The judge is what python3-tds reads."""
import unittest

from jvo_peers import require_peer
from pytds_fixture import PytdsServerCase

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None


@require_peer(pytds, 'python3-tds')
class FunctionsTest(PytdsServerCase):
    def setUp(self):
        self.cur = self.connect().cursor()

    def rows(self, sql):
        self.cur.execute(sql)
        return [tuple(r) for r in self.cur.fetchall()]

    def error(self, sql):
        with self.assertRaises(pytds.Error) as c:
            self.cur.execute(sql)
            while self.cur.nextset():
                pass
        return c.exception.msg_no, str(c.exception)

    def test_made_run_listed_and_dropped(self):
        cur = self.cur
        cur.execute('CREATE TABLE uf_t (n int, s nvarchar(5))')
        cur.execute("INSERT uf_t VALUES (1, N'a'), (2, N'b'), (5, N'c')")
        cur.execute("CREATE FUNCTION dbo.uf_f (@a int, @Bee nvarchar(10)) RETURNS int "
                    "AS BEGIN RETURN @a + LEN(@Bee) END")
        cur.execute('CREATE FUNCTION dbo.uf_tvf (@m int) RETURNS TABLE AS RETURN (SELECT n, s FROM uf_t WHERE n < @m)')
        # a function calling a function, and a table function calling a scalar one
        cur.execute("CREATE FUNCTION dbo.uf_g () RETURNS bigint AS BEGIN RETURN dbo.uf_f(2, N'xy') * 10 END")
        self.assertEqual(self.rows("SELECT dbo.uf_f(1, N'x')"), [(2,)])
        self.assertEqual(self.rows('SELECT dbo.uf_g()'), [(40,)])
        self.assertEqual(self.rows('SELECT * FROM dbo.uf_tvf(3) ORDER BY n'), [(1, 'a'), (2, 'b')])
        self.assertEqual(self.rows("SELECT x.s, dbo.uf_f(x.n, x.s) FROM uf_tvf(6) AS x WHERE x.n > 1 ORDER BY x.n"),
                         [('b', 3), ('c', 6)])
        self.assertEqual(self.rows("EXEC sp_executesql N'SELECT dbo.uf_f(@p, N'''')', N'@p int', @p = 41"), [(41,)])
        # the return type is the declared one
        # an argument takes the parameter's type, the value the return type, as an assignment converts them
        cur.execute("CREATE FUNCTION dbo.uf_cut (@s nvarchar(3)) RETURNS nvarchar(5) AS BEGIN RETURN @s + N'!!!' END")
        self.assertEqual(self.rows("SELECT dbo.uf_cut(N'abcdef')"), [('abc!!',)])
        cur.execute('SELECT dbo.uf_g() AS g')
        self.assertEqual(cur.description[0][1], 127)
        cur.fetchall()

        self.assertEqual(self.rows("SELECT name, type FROM sys.objects WHERE name LIKE 'uf[_]%' AND type IN "
                                   "('FN', 'IF') ORDER BY name"),
                         [('uf_cut', 'FN'), ('uf_f', 'FN'), ('uf_g', 'FN'), ('uf_tvf', 'IF')])
        self.assertEqual(self.rows("SELECT COUNT(*) FROM sys.all_objects WHERE name = 'uf_tvf' AND type = 'IF'"),
                         [(1,)])
        self.assertEqual(self.rows("SELECT type FROM sysobjects WHERE id = OBJECT_ID('dbo.uf_f')"), [('FN',)])
        # parameter 0 is a scalar function's return value, without a name
        self.assertEqual(self.rows("SELECT p.name, p.parameter_id, p.system_type_id, p.max_length, p.is_output "
                                   "FROM sys.parameters p WHERE p.object_id = OBJECT_ID('uf_f') ORDER BY 2"),
                         [('', 0, 56, 4, True), ('@a', 1, 56, 4, False), ('@Bee', 2, 231, 20, False)])
        self.assertEqual(self.rows("SELECT name, parameter_id FROM sys.all_parameters "
                                   "WHERE object_id = OBJECT_ID('uf_tvf')"), [('@m', 1)])
        self.assertEqual(self.rows("SELECT c.name, c.colid, c.isoutparam FROM syscolumns c, sysobjects o "
                                   "WHERE c.id = o.id AND o.name = 'uf_g'"), [('', 0, 1)])
        self.assertEqual(self.rows("SELECT SPECIFIC_NAME, ROUTINE_TYPE FROM INFORMATION_SCHEMA.ROUTINES "
                                   "WHERE SPECIFIC_NAME LIKE 'uf[_]%' ORDER BY 1"),
                         [('uf_cut', 'FUNCTION'), ('uf_f', 'FUNCTION'), ('uf_g', 'FUNCTION'),
                          ('uf_tvf', 'FUNCTION')])
        self.assertEqual(self.rows("SELECT ORDINAL_POSITION, PARAMETER_MODE, IS_RESULT, PARAMETER_NAME, DATA_TYPE, "
                                   "CHARACTER_MAXIMUM_LENGTH FROM INFORMATION_SCHEMA.PARAMETERS "
                                   "WHERE SPECIFIC_NAME = 'uf_f' ORDER BY 1"),
                         [(0, 'OUT', 'YES', '', 'int', None), (1, 'IN', 'NO', '@a', 'int', None),
                          (2, 'IN', 'NO', '@Bee', 'nvarchar', 10)])
        self.assertIn('RETURN @a + LEN(@Bee)', self.rows(
            "SELECT definition FROM sys.sql_modules WHERE object_id = OBJECT_ID('uf_f')")[0][0])

        # one name space with the other objects
        self.assertEqual(self.error('CREATE TABLE uf_f (a int)')[0], 2714)
        self.assertEqual(self.error('CREATE FUNCTION uf_tvf () RETURNS int AS BEGIN RETURN 1 END')[0], 2714)

        cur.execute('DROP FUNCTION dbo.uf_g, uf_tvf')
        cur.execute('DROP FUNCTION IF EXISTS uf_tvf')
        self.assertEqual(self.rows("SELECT COUNT(*) FROM sys.objects WHERE name IN ('uf_g', 'uf_tvf')"), [(0,)])
        self.assertEqual(self.rows("SELECT COUNT(*) FROM sys.all_parameters WHERE name = '@m'"), [(0,)])
        self.assertEqual(self.error('SELECT * FROM dbo.uf_tvf(3)')[0], 208)
        self.assertEqual(self.error('DROP FUNCTION uf_g')[0], 3701)

    def test_errors_as_sql_server_gives_them(self):
        self.cur.execute('CREATE FUNCTION ue_e (@a int) RETURNS int AS BEGIN RETURN @a END')
        self.cur.execute('CREATE FUNCTION ue_et (@a int) RETURNS TABLE AS RETURN SELECT @a AS a')
        cases = [
            ('SELECT dbo.ue_missing(1)', 4121, 'user-defined function or aggregate "dbo.ue_missing"'),
            ('SELECT * FROM dbo.ue_missing(1)', 208, "Invalid object name 'dbo.ue_missing'"),
            ('SELECT dbo.ue_et(1)', 4121, '"dbo.ue_et"'),
            ('SELECT dbo.ue_e()', 313, 'An insufficient number of arguments were supplied for the procedure or '
                                       'function dbo.ue_e'),
            ('SELECT dbo.ue_e(1, 2)', 8144, 'Procedure or function dbo.ue_e has too many arguments specified'),
            ('SELECT 1; CREATE FUNCTION ue_x () RETURNS int AS BEGIN RETURN 1 END', 111,
             "'CREATE FUNCTION' must be the first statement in a query batch"),
            ('CREATE FUNCTION ue_x (@a int) RETURNS int AS BEGIN RETURN @b END', 137, '@b'),
            ('CREATE FUNCTION ue_x (@a int, @A int) RETURNS int AS BEGIN RETURN 1 END', 134, '@a'),
            # what the server does not make is refused by name
            ('CREATE FUNCTION ue_x () RETURNS int AS BEGIN DECLARE @v int = 1; RETURN @v END', 40000,
             'scalar functions whose body is more than BEGIN RETURN expression END'),
            ('CREATE FUNCTION ue_x () RETURNS @t TABLE (a int) AS BEGIN RETURN END', 40000,
             'multi-statement table-valued functions'),
            ('CREATE FUNCTION ue_x (@a int) RETURNS int WITH SCHEMABINDING AS BEGIN RETURN @a END', 40000,
             'function options (WITH ...)'),
            ('CREATE FUNCTION ue_x (@a int = 1) RETURNS int AS BEGIN RETURN @a END', 40000,
             'defaults and options of function parameters'),
        ]
        for sql, number, text in cases:
            with self.subTest(sql=sql):
                got, message = self.error(sql)
                self.assertEqual(got, number, message)
                self.assertIn(text, message)
        self.assertEqual(self.rows("SELECT COUNT(*) FROM sys.objects WHERE name = 'ue_x'"), [(0,)])
        # a missing function fails the batch before anything of it runs
        self.cur.execute('CREATE TABLE ue_seen (a int)')
        self.assertEqual(self.error('INSERT ue_seen VALUES (1); SELECT dbo.ue_missing(1)')[0], 4121)
        self.assertEqual(self.rows('SELECT COUNT(*) FROM ue_seen'), [(0,)])
        # a table's old-style hint is no call of a missing function
        self.assertEqual(self.error('SELECT * FROM dbo.ue_seen (NOLOCK)'), (40000, 'The test server does not '
                                                                          'support table hints (NOLOCK).'))


if __name__ == '__main__':
    unittest.main()
