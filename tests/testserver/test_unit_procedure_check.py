"""CREATE PROCEDURE parses and binds the body as SQL Server does when it makes a procedure, and error 266 for
a call of sp_executesql, sp_prepexec or a parameterised request that changed @@TRANCOUNT, as for a procedure.
The judge is what python3-tds records of the answer: every ERROR token's number, procedure and line (the
request read to its end), and the rows it reads back."""
import unittest

from jvo_peers import require_peer
from pytds_fixture import PytdsServerCase

try:
    import pytds
    from pytds.tds import output as OUTPUT
except ImportError:  # pragma: no cover
    pytds = None


@require_peer(pytds, 'python3-tds')
class ProcedureCheckTest(PytdsServerCase):
    def setUp(self):
        self.cur = self.connect().cursor()

    def errors(self, sql, params=None, call=None):
        """(number, procedure, line) of every ERROR token of the request's answer, read to its end."""
        cur = self.cur
        try:
            if call is not None:
                cur.callproc(*call)
            elif params is not None:
                cur.execute(sql, params)
            else:
                cur.execute(sql)
        except pytds.Error:
            pass
        while True:
            try:
                if not cur.nextset():
                    break
            except pytds.Error:
                pass
        return [(m['msgno'], m['proc_name'], m['line_number']) for m in cur._session.messages
                if m['priv_msg_type'] == 1]

    def value(self, sql):
        self.cur.execute(sql)
        return self.cur.fetchall()[0][0]

    def test_a_body_sql_server_refuses_makes_no_procedure(self):
        # SQL Server compiles the body at CREATE: the error names the procedure and the line in the batch,
        # the procedure is not made (EXEC gives 2812) and nothing of it ever runs
        self.cur.execute('CREATE TABLE tcp (n int)')
        self.cur.execute('CREATE TYPE dbo.TcpRows AS TABLE (a int)')
        head = 'CREATE PROCEDURE %s %sAS BEGIN INSERT INTO tcp VALUES (0);\n'
        cases = [
            # (name, parameters, the statement after the INSERT, the error)
            ('pc156', '', 'SELECT FROM WHERE', 156),
            ('pc102', '', "SELECT 'x' +", 102),
            ('pc137', '', 'SELECT @nosuch', 137),
            ('pc137_before', '', 'SELECT @late; DECLARE @late int', 137),
            ('pc137_else', '@n int ', 'IF @n > 0 PRINT 1 ELSE PRINT @nosuch', 137),
            ('pc137_exec', '', 'EXEC pc_other @a = @nosuch', 137),
            ('pc207', '', 'SELECT nosuchcol FROM tcp', 207),
            ('pc207_if', '@n int ', 'IF @n > 0 BEGIN UPDATE tcp SET nosuchcol = 1 END', 207),
            ('pc207_tvp', '@r dbo.TcpRows READONLY ', 'SELECT b FROM @r', 207),
            ('pc1087', '', 'SELECT * FROM @tv', 1087),
            ('pc1087_insert', '', 'INSERT INTO @tv VALUES (1)', 1087),
            ('pc134_params', '@a int, @A int ', 'SELECT @a', 134),
            ('pc134_param_declared', '@a int ', 'DECLARE @a int', 134),
            ('pc134_declared_twice', '', 'DECLARE @b int; DECLARE @c int, @b int', 134),
            ('pc_print', '', 'PRINT', 102),
            ('pc_tran', '', 'BEGIN TRAN FROM', 156),
            ('pc_create_table', '', 'CREATE TABLE #t (a int,)', 102),
            ('pc_create_index', '', 'CREATE INDEX ix ON tcp (n)', 40000),
        ]
        for name, params, bad, number in cases:
            with self.subTest(name):
                sql = head % (name, params) + bad + '\nEND'
                got = self.errors(sql)
                self.assertEqual([e[0] for e in got], [number], got)
                self.assertEqual(got[0][1], name)
                # the parameters' errors are on the first line, the body's on the second
                self.assertEqual(got[0][2], 1 if number == 134 and 'DECLARE' not in bad else 2)
                self.assertEqual(self.errors('EXEC ' + name), [(2812, '', 1)])
        self.assertEqual(self.value('SELECT COUNT(*) FROM tcp'), 0)
        # the refusal names what the server does not check
        self.cur.execute('SELECT 1')
        with self.assertRaises(pytds.Error) as cm:
            self.cur.execute('CREATE PROCEDURE pc_alter AS ALTER TABLE tcp ADD m int')
        self.assertIn('does not check ALTER TABLE in a procedure body', str(cm.exception))

    def test_a_body_that_binds_or_waits_for_a_table_is_made(self):
        # a table that does not exist yet is resolved when the statement runs (deferred name resolution),
        # a #table the body makes too; every statement kind the check reads is made and runs
        self.cur.execute('CREATE TABLE tok (n int, s varchar(10))')
        made = [
            'CREATE PROCEDURE pm_later AS INSERT INTO tok VALUES (1, NULL); SELECT x FROM made_later',
            'CREATE PROCEDURE pm_temp AS CREATE TABLE #m (a int); INSERT INTO #m VALUES (1); SELECT a FROM #m',
            "CREATE PROCEDURE pm_kinds @n int, @o int OUTPUT AS SET NOCOUNT ON; DECLARE @s varchar(10) = 'x', "
            "@k int; SET @k = @n + 1; SET @k += 1; IF EXISTS (SELECT 1 FROM tok WHERE n = @n) BEGIN UPDATE tok SET "
            "s = @s WHERE n = @n END ELSE INSERT INTO tok VALUES (@k, @s); BEGIN TRAN; SAVE TRAN sv; COMMIT TRAN; "
            "RAISERROR('k %d', 10, 1, @k) WITH NOWAIT; PRINT @s; WAITFOR DELAY '00:00:00'; EXEC pm_temp; "
            "SELECT @o = COUNT(*) FROM tok; RETURN @k",
        ]
        for sql in made:
            with self.subTest(sql):
                self.assertEqual(self.errors(sql), [])
        self.assertEqual(self.errors('EXEC pm_later'), [(208, 'pm_later', 1)])
        self.assertEqual(self.errors('EXEC pm_temp'), [])
        self.cur.execute('DECLARE @o int, @r int; EXEC @r = pm_kinds 5, @o OUTPUT; SELECT @o, @r')
        self.assertEqual(self.cur.fetchall(), [(1,)])         # pm_temp's
        self.assertTrue(self.cur.nextset())
        self.assertEqual(self.cur.fetchall(), [(2, 7)])
        self.cur.execute('SELECT n, s FROM tok ORDER BY n')
        self.assertEqual(self.cur.fetchall(), [(1, None), (7, 'x')])

    def test_266_for_a_transaction_count_changed_inside_sp_executesql_or_a_prepared_call(self):
        # SQL Server tells 266 (no procedure, line 0) after sp_executesql, sp_prepexec or a client's
        # parameterised request that ran to its end with another @@TRANCOUNT, as after a procedure; the
        # caller goes on, the transaction as the statements left it
        self.cur.execute('CREATE PROCEDURE p_begin AS BEGIN TRAN')
        tell = (266, '', 0)
        cases = [
            # (batch, parameters, an RPC, the errors, @@TRANCOUNT after)
            ("EXEC sp_executesql N'BEGIN TRAN'", None, None, [tell], 1),
            ("BEGIN TRAN; EXEC sp_executesql N'COMMIT'", None, None, [tell], 0),
            ('BEGIN TRAN; SELECT %s', (1,), None, [tell], 1),
            ('COMMIT; SELECT %s', (1,), None, [(3902, '', 1)], 0),
            ("EXEC sp_executesql N'EXEC p_begin'", None, None, [(266, 'p_begin', 0), tell], 1),
            ("EXEC sp_executesql N'BEGIN TRAN; COMMIT'", None, None, [], 0),
            ('SELECT %s', (1,), None, [], 0),
            (None, None, ('sp_prepexec', (OUTPUT(value=None, param_type='int'), None, 'BEGIN TRAN')), [tell], 1),
            (None, None, ('sp_prepexec', (OUTPUT(value=None, param_type='int'), None, 'SELECT 1')), [], 0),
        ]
        for sql, params, call, want, count in cases:
            with self.subTest(sql or call[1][2]):
                self.assertEqual(self.errors(sql, params, call), want)
                self.assertEqual(self.value('SELECT @@TRANCOUNT'), count)
                self.cur.execute('IF @@TRANCOUNT > 0 ROLLBACK')


if __name__ == '__main__':
    unittest.main()
