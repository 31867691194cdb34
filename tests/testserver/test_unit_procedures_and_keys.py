"""Where procedures, errors and keys meet, as SQL Server answers, read through
python3-tds: SET options a procedure or sp_executesql sets end with the call,
a batch-ending error inside a procedure ends its caller's batch (a missing
table or column the procedure alone), USE inside sp_executesql ends with
the call and none is made part of a procedure, a database's own
sp_executesql runs in that database, the system procedures are listed in
sys.all_objects and sys.all_parameters only, RAISERROR's
state out of its range, RPC arguments (a default asked for, a decimal for an
int, OUTPUT where none was declared), keys checked for a statement as a
whole, and some smaller shapes (nesting, 111, 402, smalldatetime, syscolumns,
schemas of synonyms and table types)."""
import datetime
import unittest
from decimal import Decimal

from jvo_peers import require_peer
from pytds_fixture import PytdsServerCase

try:
    import pytds
    from pytds.tds import default as DEFAULT, output as OUTPUT
except ImportError:  # pragma: no cover
    pytds = None


@require_peer(pytds, 'python3-tds')
class ProceduresAndKeysTest(PytdsServerCase):
    def cursor(self, *setup):
        """A cursor of a new connection after the setup batches ran (the
        objects they make are dropped when the test ends)."""
        cur = self.connect().cursor()
        for sql in setup:
            cur.execute(sql)
        return cur

    def fails(self, cur, sql, params=None):
        """The error a batch (or a call, when sql is a callable) ends with, its rows read."""
        with self.assertRaises(pytds.Error) as cm:
            if callable(sql):
                sql()
            else:
                cur.execute(sql, params) if params is not None else cur.execute(sql)
            while cur.description is None or cur.fetchall() is not None:
                if not cur.nextset():
                    break
        return cm.exception

    def rows(self, cur, sql):
        cur.execute(sql)
        return [tuple(r) for r in cur.fetchall()]

    # ---- SET options end with the procedure or sp_executesql that set them ----------------------

    def test_set_options_of_a_procedure_or_sp_executesql_are_restored_when_it_returns(self):
        cur = self.cursor('CREATE TABLE so_t (k int PRIMARY KEY)',
                          'CREATE PROCEDURE so_nocount AS SET NOCOUNT ON; INSERT so_t VALUES (1)',
                          'CREATE PROCEDURE so_abort AS SET XACT_ABORT ON',
                          'CREATE PROCEDURE so_warn AS SET ANSI_WARNINGS OFF; SELECT 1 / 0')
        # NOCOUNT: by EXEC in a batch, by RPC, by a parameterised batch (sp_executesql)
        for call in (lambda: cur.execute('EXEC so_nocount'), lambda: cur.callproc('so_nocount', ()),
                     lambda: cur.execute('SET NOCOUNT ON; INSERT so_t VALUES (%s)', (5,))):
            cur.execute('DELETE so_t')
            call()
            cur.execute('INSERT so_t VALUES (2)')
            self.assertEqual(cur.rowcount, 1)
            cur.execute('UPDATE so_t SET k = 3 WHERE k = 2')
            self.assertEqual(cur.rowcount, 1)
        # the procedure itself runs under what it set: its SELECT 1/0 gives NULL
        cur.execute('EXEC so_warn')
        self.assertEqual(cur.fetchall(), [(None,)])
        self.assertEqual(self.fails(cur, 'SELECT 1 / 0').number, 8134)
        # XACT_ABORT stays OFF after the call: a duplicate key ends its statement only
        cur.execute('EXEC so_abort')
        self.assertEqual(self.fails(cur, 'BEGIN TRAN; INSERT so_t VALUES (3)').number, 2627)
        cur.execute('SELECT @@TRANCOUNT')
        self.assertEqual(cur.fetchall(), [(1,)])
        cur.execute('ROLLBACK')
        # a SET in the caller's own batch stays set
        cur.execute('SET NOCOUNT ON')
        cur.execute('INSERT so_t VALUES (10)')
        self.assertEqual(cur.rowcount, -1)
        cur.execute('SET NOCOUNT OFF')

    # ---- a batch-ending error inside a procedure ends the caller's batch --------------------------

    def test_a_batch_ending_error_in_a_procedure_ends_the_callers_batch(self):
        cur = self.cursor('CREATE TABLE be_t (k int)',
                          "CREATE PROCEDURE be_bad AS SELECT CONVERT(int, 'x'); INSERT be_t VALUES (99)",
                          'CREATE PROCEDURE be_mid AS EXEC be_bad; INSERT be_t VALUES (98)')
        # XACT_ABORT ON: the batch ends and its transaction is rolled back (no 266 for the call)
        e = self.fails(cur, 'SET XACT_ABORT ON; BEGIN TRAN; INSERT be_t VALUES (1); EXEC be_bad; '
                            'INSERT be_t VALUES (2); COMMIT')
        self.assertEqual(e.number, 245)
        cur.execute('SET XACT_ABORT OFF')
        self.assertEqual(self.rows(cur, 'SELECT @@TRANCOUNT'), [(0,)])
        self.assertEqual(self.rows(cur, 'SELECT k FROM be_t'), [])
        # XACT_ABORT OFF: the batch ends (a procedure further in ends every caller's), the transaction stays
        for call in ('EXEC be_bad', 'EXEC be_mid'):
            with self.subTest(call=call):
                e = self.fails(cur, 'BEGIN TRAN; INSERT be_t VALUES (1); %s; INSERT be_t VALUES (2)' % call)
                self.assertEqual(e.number, 245)
                self.assertEqual(self.rows(cur, 'SELECT @@TRANCOUNT'), [(1,)])
                self.assertEqual(self.rows(cur, 'SELECT k FROM be_t'), [(1,)])
                cur.execute('ROLLBACK')
        # by RPC the call ends; the connection's next request runs
        self.assertEqual(self.fails(cur, lambda: cur.callproc('be_mid', ())).number, 245)
        self.assertEqual(self.rows(cur, 'SELECT COUNT(*) FROM be_t'), [(0,)])

    def results(self, cur, sql, params=None):
        """What python3-tds reads of a whole batch, in order: each result's rows (a list) or error number."""
        out = []
        try:
            cur.execute(sql, params) if params is not None else cur.execute(sql)
        except pytds.Error as e:
            out.append(e.number)
        while True:
            try:
                if cur.description is not None:
                    out.append([tuple(r) for r in cur.fetchall()])
                if not cur.nextset():
                    return out
            except pytds.Error as e:
                out.append(e.number)

    def test_a_missing_table_or_column_ends_the_procedure_alone(self):
        # SQL Server compiles a statement whose table did not exist when the procedure was compiled when it
        # comes to it: a missing table (208) or column (207) then ends the procedure, sp_executesql's
        # statements or a dynamic batch that does not compile (scope abortion), and the caller goes on with
        # its next statement, @@ERROR set to the error; the call has no return value (the variable keeps its
        # own). A conversion error (245) ends every caller up to the batch (batch abortion).
        cur = self.cursor('CREATE TABLE ms_log (n int)',
                          'CREATE PROCEDURE ms_208 AS INSERT ms_log VALUES (1); SELECT a FROM ms_nosuch; '
                          'INSERT ms_log VALUES (2)',
                          'CREATE PROCEDURE ms_207 AS CREATE TABLE #ms (a int); INSERT ms_log VALUES (1); '
                          'SELECT nosuch FROM #ms; INSERT ms_log VALUES (2)',
                          'CREATE PROCEDURE ms_if @n int AS IF @n > 0 BEGIN INSERT ms_log VALUES (1); '
                          'SELECT a FROM ms_nosuch END; INSERT ms_log VALUES (2)',
                          'CREATE PROCEDURE ms_outer AS EXEC ms_208; INSERT ms_log SELECT @@ERROR',
                          "CREATE PROCEDURE ms_245 AS INSERT ms_log VALUES (1); SELECT CAST('x' AS int); "
                          "INSERT ms_log VALUES (2)",
                          'CREATE PROCEDURE ms_outer_245 AS EXEC ms_245; INSERT ms_log VALUES (3)')
        cases = [  # (call, error, what ms_log holds after the call and the batch's next statement)
            ('EXEC ms_208', 208, [1, 6]),
            ('EXEC ms_207', 207, [1, 6]),
            ('EXEC ms_if 1', 208, [1, 6]),
            ('EXEC ms_outer', 208, [1, 6, 208]),
            ("EXEC sp_executesql N'INSERT ms_log VALUES (1); SELECT a FROM ms_nosuch; INSERT ms_log VALUES (2)'",
             208, [1, 6]),
            ("EXEC sp_executesql N'INSERT ms_log VALUES (1); SELECT (1'", 102, [6]),
            ("EXEC sp_executesql N'EXEC ms_208; INSERT ms_log VALUES (3)'", 208, [1, 3, 6]),
            ('EXEC ms_245', 245, [1]),
            ('EXEC ms_outer_245', 245, [1]),
            ("EXEC sp_executesql N'EXEC ms_245; INSERT ms_log VALUES (3)'", 245, [1]),
        ]
        for call, number, logged in cases:
            with self.subTest(call=call):
                cur.execute('DELETE ms_log')
                out = self.results(cur, '%s; INSERT ms_log VALUES (6)' % call)
                self.assertEqual({r for r in out if not isinstance(r, list)}, {number}, out)
                self.assertEqual(sorted(n for n, in self.rows(cur, 'SELECT n FROM ms_log')), sorted(logged))
        # the caller's statements after the call see the error; the return variable is left as it was
        for call in ('EXEC @r = ms_208', "EXEC @r = ms_if 1"):
            with self.subTest(call=call):
                out = self.results(cur, 'DECLARE @r int = 7; %s; SELECT @@ERROR, @r' % call)
                self.assertEqual(out[-1], [(208, 7)], out)
        out = self.results(cur, "EXEC sp_executesql N'SELECT a FROM ms_nosuch'; SELECT @@ERROR")
        self.assertEqual(out[-1], [(208,)], out)
        # by RPC the call ends with the error; the connection goes on
        self.assertIn(208, self.results(cur, 'SELECT a FROM ms_nosuch WHERE a = %s', (1,)))
        with self.assertRaises(pytds.Error) as cm:
            cur.callproc('ms_208', ())
        self.assertEqual(cm.exception.number, 208)
        self.assertEqual(self.rows(cur, 'SELECT 1'), [(1,)])

    # ---- USE inside a call ----------------------------------------------------------------------

    def test_use_inside_sp_executesql_holds_until_the_call_ends(self):
        # SQL Server returns to the caller's database when sp_executesql (a parameterised request is one)
        # ends, whichever way it ends, and tells the client so; a procedure may hold no USE (154).
        con = self.connect()
        cur = con.cursor()
        cur.execute('USE testdb')
        calls = [  # (batch, parameters, the database inside the call)
            ("EXEC sp_executesql N'USE tempdb; SELECT db_name()'", None, 'tempdb'),
            ("EXEC sp_executesql N'USE master; EXEC sp_executesql N''USE tempdb; SELECT db_name()''; "
             "SELECT db_name()'", None, 'master'),
            ('USE tempdb; SELECT db_name() WHERE 1 = %s', (1,), 'tempdb'),
            ("EXEC sp_executesql N'USE tempdb; SELECT db_name(); SELECT CAST(''x'' AS int)'", None, 'tempdb'),
        ]
        for sql, params, inside in calls:
            with self.subTest(sql=sql):
                out = self.results(cur, sql, params)
                self.assertIn([(inside,)], out)
                self.assertEqual(self.rows(cur, 'SELECT db_name()'), [('testdb',)])
                self.assertEqual(con._conn.env.database, 'testdb')      # the ENVCHANGE pytds keeps
        # the batch's own USE stays
        cur.execute('USE tempdb')
        self.assertEqual((self.rows(cur, 'SELECT db_name()'), con._conn.env.database), ([('tempdb',)], 'tempdb'))
        cur.execute('USE testdb')
        # no procedure holds a USE: 154 when it is made, and it is not made
        for body in ('USE tempdb', "SELECT 1; IF 1 = 1 BEGIN USE tempdb END"):
            with self.subTest(body=body):
                with self.assertRaises(pytds.Error) as cm:
                    cur.execute('CREATE PROCEDURE mu_p AS %s' % body)
                self.assertEqual((cm.exception.number, cm.exception.severity, str(cm.exception)),
                                 (154, 15, 'a USE database statement is not allowed in a procedure, function or '
                                           'trigger.'))
                self.assertEqual(self.rows(cur, "SELECT OBJECT_ID('mu_p')"), [(None,)])

    def test_a_databases_own_sp_executesql_runs_there_and_tells_nothing(self):
        # db.sys.sp_executesql (db..sp_executesql), by EXEC or by RPC, runs its statement in that database and
        # returns to the caller's without an ENVCHANGE; a database the server lacks is 911.
        con = self.connect()
        cur = con.cursor()
        cur.execute('USE testdb')
        calls = [  # (batch, the database inside the call)
            ("EXEC master.sys.sp_executesql N'SELECT db_name()'", 'master'),
            ("EXEC [master]..sp_executesql N'SELECT db_name() WHERE 1 = @a', N'@a int', 1", 'master'),
            ("EXEC tempdb.sys.sp_executesql N'SELECT db_name()'", 'tempdb'),
        ]
        for sql, inside in calls:
            with self.subTest(sql=sql):
                self.assertIn([(inside,)], self.results(cur, sql))
                self.assertEqual(self.rows(cur, 'SELECT db_name()'), [('testdb',)])
                self.assertEqual(con._conn.env.database, 'testdb')
        cur.callproc('master.sys.sp_executesql', ('SELECT db_name()',))
        self.assertEqual([tuple(r) for r in cur.fetchall()], [('master',)])
        self.assertEqual(con._conn.env.database, 'testdb')
        e = self.fails(cur, "EXEC nosuchdb.sys.sp_executesql N'SELECT 1'")
        self.assertEqual((e.number, str(e)), (911, "Database 'nosuchdb' does not exist. Make sure that the name is "
                                                   "entered correctly."))
        self.assertEqual(self.rows(cur, 'SELECT db_name()'), [('testdb',)])

    def test_system_procedures_are_listed_with_their_parameters_in_the_all_views_only(self):
        cur = self.cursor('CREATE PROCEDURE sl_p @a int, @b nvarchar(10) OUTPUT AS SELECT 1')
        listed = self.rows(cur, "SELECT name, type, schema_id FROM sys.all_objects WHERE name LIKE 'sp[_]%' "
                                "OR name LIKE 'xp[_]%' ORDER BY name")
        for row in (('sp_help', 'P ', 4), ('sp_rename', 'P ', 4), ('sp_executesql', 'X ', 4),
                    ('xp_cmdshell', 'X ', 4)):
            self.assertIn(row, listed)
        self.assertEqual(self.rows(cur, "SELECT p.name, p.parameter_id, p.user_type_id, p.max_length, p.is_output "
                                        "FROM sys.all_parameters p, sys.all_objects o WHERE p.object_id = o.object_id "
                                        "AND o.name = 'sp_rename' ORDER BY p.parameter_id"),
                         [('@objname', 1, 231, 2070, False), ('@newname', 2, 256, 256, False),
                          ('@objtype', 3, 167, 13, False)])
        self.assertEqual(self.rows(cur, "SELECT p.name, p.is_output FROM sys.all_parameters p, sys.objects o "
                                        "WHERE p.object_id = o.object_id AND o.name = 'sl_p' ORDER BY p.parameter_id"),
                         [('@a', False), ('@b', True)])
        # the compatibility views and sys.objects list none of them, as SQL Server's do not
        for view in ('sysobjects', 'sys.objects', 'sys.procedures'):
            with self.subTest(view=view):
                self.assertEqual(self.rows(cur, "SELECT COUNT(*) FROM %s WHERE name LIKE 'sp[_]%%'" % view), [(0,)])

    # ---- RAISERROR's state ----------------------------------------------------------------------

    def test_raiserror_reads_a_negative_state_as_1_and_refuses_one_above_255(self):
        cur = self.cursor()
        invalid = 'Invalid value %d for state. Valid range is from 0 to 255.'
        cases = [  # (batch, number, class, state, text)
            ("RAISERROR('neg', 16, -1)", 50000, 16, 1, 'neg'),
            ("DECLARE @s int = -5; RAISERROR('var', 16, @s)", 50000, 16, 1, 'var'),
            ("RAISERROR('top', 16, 255)", 50000, 16, 255, 'top'),
            ("RAISERROR('zero', 16, 0)", 50000, 16, 0, 'zero'),
            ("RAISERROR('big', 16, 300)", 2756, 16, 1, invalid % 300),
            ("DECLARE @s int = 256; RAISERROR('var', 11, @s)", 2756, 16, 1, invalid % 256),
            ("RAISERROR(50001, 16, -3)", 18054, 16, 1, None),
        ]
        for sql, number, severity, state, text in cases:
            with self.subTest(sql=sql):
                e = self.fails(cur, sql)
                self.assertEqual((e.number, e.severity, e.state), (number, severity, state))
                if text is not None:
                    self.assertEqual(e.text, text)
        # a message of class 10 or below with a negative state: an INFO of state 1
        cur.execute("RAISERROR('info', 10, -1); SELECT 7")
        self.assertEqual(cur.fetchall(), [(7,)])
        self.assertEqual(self.rows(cur, 'SELECT 8'), [(8,)])

    # ---- RPC arguments ---------------------------------------------------------------------------

    def test_rpc_default_flag_exact_numerics_to_int_and_output_not_declared(self):
        cur = self.cursor('CREATE PROCEDURE ra_p @a int, @b int = 7, @c nvarchar(5) = N\'dflt\' AS SELECT @a, @b, @c',
                          'CREATE PROCEDURE ra_out @a int, @o int OUTPUT AS SET @o = @a + 1')
        # fDefaultValue: the procedure's default, by position and by name; a required parameter stays missing
        for params in ((1, DEFAULT, DEFAULT), {'@a': 1, '@b': DEFAULT}, (1, DEFAULT)):
            with self.subTest(params=params):
                cur.callproc('ra_p', params)
                self.assertEqual(cur.fetchall(), [(1, 7, 'dflt')])
        self.assertEqual(self.fails(cur, lambda: cur.callproc('ra_p', (DEFAULT, 2))).number, 201)
        # a decimal or numeric argument truncates, money rounds (half away from zero), as an assignment
        cases = [('callproc', Decimal('2.7'), 2), ('callproc', Decimal('-2.7'), -2),
                 ('EXEC ra_p 2.7', None, 2), ('DECLARE @m money = 2.5; EXEC ra_p @m', None, 3),
                 ('DECLARE @m money = -2.5; EXEC ra_p @m', None, -3),
                 ('DECLARE @m smallmoney = 1.4999; EXEC ra_p @m', None, 1),
                 ('DECLARE @d decimal(9,3) = 9.999; EXEC ra_p @d', None, 9)]
        for how, value, wanted in cases:
            with self.subTest(how=how, value=value):
                if how == 'callproc':
                    cur.callproc('ra_p', (value,))
                else:
                    cur.execute(how)
                self.assertEqual(cur.fetchall(), [(wanted, 7, 'dflt')])
        # OUTPUT for a parameter not declared OUTPUT: 8162, and the procedure does not run
        invalid = ('The formal parameter "@a" was not declared as an OUTPUT parameter, but the actual parameter '
                   'passed in requested output.')
        for call in (lambda: cur.callproc('ra_out', (OUTPUT(1, int), OUTPUT(None, int))),
                     lambda: cur.execute('DECLARE @v int = 1, @w int; EXEC ra_out @v OUTPUT, @w OUTPUT'),
                     lambda: cur.execute('DECLARE @v int = 1; EXEC sp_executesql N\'SELECT @a\', N\'@a int\', '
                                         '@a = @v OUTPUT')):
            e = self.fails(cur, call)
            self.assertEqual((e.number, e.severity, e.text), (8162, 16, invalid))
        cur.execute('DECLARE @w int; EXEC ra_out 4, @w OUTPUT; SELECT @w')
        self.assertEqual(cur.fetchall(), [(5,)])

    # ---- keys are checked for the statement as a whole ---------------------------------------------

    def test_keys_are_checked_for_the_whole_statement_and_a_filtered_index_takes_its_rows_only(self):
        cur = self.cursor('CREATE TABLE ky_pk (id int PRIMARY KEY, v varchar(5) NULL)',
                          'CREATE TABLE ky_big (id bigint NOT NULL, CONSTRAINT pk_ky_big PRIMARY KEY (id))',
                          'CREATE TABLE ky_ix (id int NOT NULL, a int NULL, s varchar(5) NULL)',
                          'CREATE UNIQUE INDEX ix_ky_a ON ky_ix (a)',
                          'CREATE TABLE ky_uq (id int NOT NULL, s varchar(5) NULL, CONSTRAINT uq_ky_s UNIQUE (s))',
                          'CREATE TABLE ky_ref (p int NULL REFERENCES ky_pk (id) ON UPDATE CASCADE)',
                          'CREATE TABLE ky_ck (id int NOT NULL PRIMARY KEY CHECK (id > 0))',
                          'INSERT ky_ck VALUES (1), (2)',
                          "INSERT ky_pk VALUES (1, 'a'), (2, 'b'), (3, 'c')", 'INSERT ky_big VALUES (-5), (-4), (7)',
                          'INSERT ky_ix VALUES (1, 1, NULL), (2, 2, NULL)',
                          "INSERT ky_uq VALUES (1, 'x'), (2, 'y')", 'INSERT ky_ref VALUES (1), (3)')
        # (statement, rows, the table read back afterwards)
        cases = [
            ('UPDATE ky_pk SET id = id + 1', 3, 'SELECT id, v FROM ky_pk ORDER BY id',
             [(2, 'a'), (3, 'b'), (4, 'c')]),
            ('UPDATE ky_pk SET id = id - 1', 3, 'SELECT id, v FROM ky_pk ORDER BY id',
             [(1, 'a'), (2, 'b'), (3, 'c')]),
            ('UPDATE ky_ck SET id = 3 - id', 2, 'SELECT id FROM ky_ck ORDER BY id', [(1,), (2,)]),
            ('UPDATE ky_big SET id = id - 1', 3, 'SELECT id FROM ky_big ORDER BY id', [(-6,), (-5,), (6,)]),
            ('UPDATE ky_ix SET a = 3 - a', 2, 'SELECT id, a FROM ky_ix ORDER BY id', [(1, 2), (2, 1)]),
            ("UPDATE ky_uq SET s = CASE s WHEN 'x' THEN 'y' ELSE 'x' END", 2, 'SELECT id, s FROM ky_uq ORDER BY id',
             [(1, 'y'), (2, 'x')]),
            # a key moved by ON UPDATE CASCADE follows to the referencing rows
            ('UPDATE ky_pk SET id = 5 - id', 3, 'SELECT p FROM ky_ref ORDER BY p', [(2,), (4,)]),
            ('UPDATE ky_pk SET id = 5 - id', 3, 'SELECT id, v FROM ky_pk ORDER BY id',
             [(1, 'a'), (2, 'b'), (3, 'c')]),
        ]
        for sql, count, check, wanted in cases:
            with self.subTest(sql=sql):
                cur.execute(sql)
                self.assertEqual(cur.rowcount, count)
                self.assertEqual(self.rows(cur, check), wanted)
        # a key the statement's result holds twice is still a duplicate, and nothing of the statement stays
        for sql, number, check, wanted in [
                ('UPDATE ky_pk SET id = 9', 2627, 'SELECT id FROM ky_pk ORDER BY id', [(1,), (2,), (3,)]),
                ('UPDATE ky_pk SET id = id + 1 WHERE id < 3', 2627, 'SELECT id FROM ky_pk ORDER BY id',
                 [(1,), (2,), (3,)]),
                ('UPDATE ky_ix SET a = 5', 2601, 'SELECT a FROM ky_ix ORDER BY id', [(2,), (1,)]),
                ("UPDATE ky_uq SET s = 'z'", 2627, 'SELECT s FROM ky_uq ORDER BY id', [('y',), ('x',)])]:
            with self.subTest(sql=sql):
                self.assertEqual(self.fails(cur, sql).number, number)
                self.assertEqual(self.rows(cur, check), wanted)
        # a filtered unique index holds the rows its filter takes: NULLs outside it as often as wanted
        cur.execute('CREATE TABLE ky_f (id int, a int NULL)')
        cur.execute('CREATE UNIQUE INDEX ix_ky_f ON ky_f (a) WHERE a IS NOT NULL')
        cur.execute('INSERT ky_f VALUES (1, NULL), (2, NULL); INSERT ky_f VALUES (3, NULL), (4, 1)')
        cur.execute('UPDATE ky_f SET a = NULL WHERE id = 4')
        self.assertEqual(self.rows(cur, 'SELECT COUNT(*) FROM ky_f WHERE a IS NULL'), [(4,)])
        cur.execute('INSERT ky_f VALUES (5, 1)')
        self.assertEqual(self.fails(cur, 'INSERT ky_f VALUES (6, 1)').number, 2601)
        # an unfiltered unique index takes one NULL, as SQL Server's
        self.assertEqual(self.fails(cur, 'INSERT ky_ix VALUES (3, NULL, NULL), (4, NULL, NULL)').number, 2601)

    # ---- smaller shapes --------------------------------------------------------------------------

    def test_rowcount_after_a_failed_foreign_key_insert_is_0(self):
        cur = self.cursor('CREATE TABLE rc_p (id int PRIMARY KEY)', 'CREATE TABLE rc_c (p int REFERENCES rc_p (id))',
                          'INSERT rc_p VALUES (1), (2)')
        for sql in ('INSERT rc_c VALUES (9)', 'INSERT rc_c SELECT id + 5 FROM rc_p', 'INSERT rc_p VALUES (1)'):
            with self.subTest(sql=sql):
                cur.execute('INSERT rc_c VALUES (1)')
                self.fails(cur, sql)
                self.assertEqual(self.rows(cur, 'SELECT @@ROWCOUNT'), [(0,)])

    def test_procedures_nest_32_levels_at_most(self):
        cur = self.cursor('CREATE TABLE ns_log (n int)',
                          'CREATE PROCEDURE ns_rec @n int AS BEGIN INSERT ns_log VALUES (@n); SET @n = @n + 1; '
                          'EXEC ns_rec @n; INSERT ns_log VALUES (-@n) END')
        e = self.fails(cur, 'EXEC ns_rec 1; INSERT ns_log VALUES (0)')
        self.assertEqual((e.number, e.severity, e.text), (
            217, 16, 'Maximum stored procedure, function, trigger, or view nesting level exceeded (limit 32).'))
        # every level ran its first statement, none went on after the error, nor did the batch
        self.assertEqual(self.rows(cur, 'SELECT COUNT(*), MIN(n), MAX(n) FROM ns_log'), [(32, 1, 32)])
        self.assertEqual(self.rows(cur, 'SELECT 1'), [(1,)])

    def test_create_procedure_or_view_after_another_statement_fails_111(self):
        cur = self.cursor('CREATE TABLE fs_t (k int)')
        for sql, what in [('INSERT fs_t VALUES (1); CREATE PROCEDURE fs_p AS SELECT 1', 'CREATE/ALTER PROCEDURE'),
                          ('INSERT fs_t VALUES (1)\nCREATE PROC fs_p AS SELECT 1', 'CREATE/ALTER PROCEDURE'),
                          ('INSERT fs_t VALUES (1)\nCREATE VIEW fs_v AS SELECT 1 AS a', 'CREATE VIEW')]:
            with self.subTest(sql=sql):
                e = self.fails(cur, sql)
                self.assertEqual((e.number, e.severity, e.text),
                                 (111, 15, "'%s' must be the first statement in a query batch." % what))
        # nothing of those batches ran
        self.assertEqual(self.rows(cur, 'SELECT COUNT(*) FROM fs_t'), [(0,)])
        self.assertEqual(self.rows(cur, "SELECT COUNT(*) FROM sys.objects WHERE name IN ('fs_p', 'fs_v')"), [(0,)])

    def test_text_ntext_and_image_take_no_plus_402(self):
        cur = self.cursor("CREATE TABLE tp_t (t text, n ntext, i image, v varchar(5))",
                          "INSERT tp_t VALUES ('a', N'b', 0x01, 'c')")
        for sql, left, right in [('SELECT t + v FROM tp_t', 'text', 'varchar'),
                                 ('SELECT v + t FROM tp_t', 'varchar', 'text'),
                                 ("SELECT t + 'x' FROM tp_t", 'text', 'varchar'),
                                 ("SELECT n + N'x' FROM tp_t", 'ntext', 'nvarchar'),
                                 ('SELECT i + 0x02 FROM tp_t', 'image', 'varbinary')]:
            with self.subTest(sql=sql):
                e = self.fails(cur, sql)
                self.assertEqual((e.number, e.severity, e.text), (
                    402, 16, 'The data types %s and %s are incompatible in the add operator.' % (left, right)))
        self.assertEqual(self.rows(cur, 'SELECT CAST(t AS varchar(max)) + v FROM tp_t'), [('ac',)])

    def test_smalldatetime_rounds_up_from_29_999_seconds(self):
        cur = self.cursor()
        cur.execute("SELECT CAST('2000-01-01 10:00:29.998' AS smalldatetime), "
                    "CAST('2000-01-01 10:00:29.999' AS smalldatetime), "
                    "CAST(CAST('2000-01-01 10:00:29.999' AS datetime2(3)) AS smalldatetime), "
                    "CAST('2000-01-01 23:59:29.999' AS smalldatetime)")
        self.assertEqual(cur.fetchall(), [(datetime.datetime(2000, 1, 1, 10, 0), datetime.datetime(2000, 1, 1, 10, 1),
                                           datetime.datetime(2000, 1, 1, 10, 1), datetime.datetime(2000, 1, 2, 0, 0))])

    def test_syscolumns_length_and_precision_of_date_and_time_columns(self):
        cur = self.cursor('CREATE TABLE sc_t (d date, t time, t3 time(3), t0 time(0), d2 datetime2, d23 datetime2(3), '
                          'o datetimeoffset, o0 datetimeoffset(0), dt datetime, sd smalldatetime)')
        self.assertEqual(self.rows(cur, "SELECT name, length, prec FROM syscolumns WHERE id = OBJECT_ID('sc_t') "
                                        "ORDER BY colid"),
                         [('d', 3, 10), ('t', 5, 16), ('t3', 4, 12), ('t0', 3, 8), ('d2', 8, 27), ('d23', 7, 23),
                          ('o', 10, 34), ('o0', 8, 26), ('dt', 8, 23), ('sd', 4, 16)])
        # as sys.columns tells them
        self.assertEqual(self.rows(cur, "SELECT c.name FROM syscolumns c JOIN sys.columns s ON s.object_id = c.id "
                                        "AND s.column_id = c.colid WHERE c.id = OBJECT_ID('sc_t') AND "
                                        "(s.max_length <> c.length OR s.precision <> c.prec)"), [])

    def test_synonyms_and_table_types_keep_their_schema(self):
        cur = self.cursor('CREATE SCHEMA sk', 'CREATE TABLE sk_t (a int)', 'INSERT sk_t VALUES (4)',
                          'CREATE SYNONYM sk.sk_syn FOR dbo.sk_t', 'CREATE TYPE sk.sk_tt AS TABLE (a int)',
                          'CREATE TYPE sk_tt2 AS TABLE (b int)')
        self.assertEqual(self.rows(cur, "SELECT name, SCHEMA_NAME(schema_id) FROM sys.synonyms"), [('sk_syn', 'sk')])
        self.assertEqual(self.rows(cur, "SELECT SCHEMA_NAME(schema_id) FROM sys.objects WHERE name = 'sk_syn'"),
                         [('sk',)])
        self.assertEqual(self.rows(cur, 'SELECT name, SCHEMA_NAME(schema_id) FROM sys.types WHERE is_table_type = 1 '
                                        "AND name LIKE 'sk%' ORDER BY name"), [('sk_tt', 'sk'), ('sk_tt2', 'dbo')])
        self.assertEqual(self.rows(cur, 'SELECT a FROM sk.sk_syn'), [(4,)])
        self.assertEqual(self.fails(cur, 'SELECT a FROM dbo.sk_syn').number, 208)
        cur.execute('DECLARE @v sk.sk_tt; INSERT @v VALUES (5); SELECT a FROM @v')
        cur.nextset()
        self.assertEqual(cur.fetchall(), [(5,)])
