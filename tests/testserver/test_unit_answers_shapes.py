"""Answers in SQL Server's shapes where a client meets them: the order of a
result set's description and a run-time error, RPC calls of procedures with
any quoted name and the shape of a call that failed, indexes named per table
and kept CLUSTERED or NONCLUSTERED, a CAST's rounding where its value is
assigned, letters outside ASCII in names, the procedure named in an error of
its arguments, 3621 after an arithmetic error that ends a write, and the
in-transaction bit of each DONE. Each case names the SQL Server behaviour it
follows; token shapes are read byte by byte, values through python3-tds."""
import datetime
import struct
import unittest

from jvo_peers import require_peer
from raw_client_fixture import RawClient, USER, PASSWORD, all_headers, find, names, parse_tokens
from testserver import TestServer

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None

DONE_ERROR, DONE_INXACT = 0x02, 0x04


def b_varchar(text):
    return bytes([len(text)]) + text.encode('utf-16-le')


def intn(value, name=''):
    return b_varchar(name) + b'\x00\x26\x04' + (b'\x00' if value is None else b'\x04' + struct.pack('<l', value))


def rpc_by_name(name, *params):
    """An RPC request calling the procedure by its name as the client wrote it."""
    return all_headers() + struct.pack('<H', len(name)) + name.encode('utf-16-le') + b'\x00\x00' + b''.join(params)


class RawShapes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(encryption='not_supported').start()
        for sql in ['CREATE TABLE seq (a int)', 'INSERT INTO seq VALUES (2), (1), (0)',
                    'CREATE TABLE tiny (t tinyint)', 'INSERT INTO tiny VALUES (200)',
                    'CREATE PROCEDURE [pr]]br] @a int AS SELECT @a + 1 AS v',
                    'CREATE PROCEDURE [пр.оц] @a int AS SELECT @a + 2 AS v',
                    'CREATE PROCEDURE pr_args @a int AS SELECT @a AS v',
                    'CREATE PROCEDURE pe_208 AS SELECT a FROM pe_nosuch',
                    "CREATE PROCEDURE pe_245 AS SELECT CAST('x' AS int) AS c",
                    'CREATE PROCEDURE pe_outer_208 AS EXEC pe_208; SELECT 3 AS o',
                    'CREATE PROCEDURE pe_outer_245 AS EXEC pe_245; SELECT 3 AS o']:
            cls.srv.define_procedure(sql)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def setUp(self):
        self.c = RawClient(self.srv.port)
        self.addCleanup(self.c.close)
        self.c.login()

    def rpc(self, name, *params):
        self.c.send_message(3, rpc_by_name(name, *params))
        return self.c.read_message()[0]

    def test_a_run_time_error_of_the_first_row_follows_the_result_sets_description(self):
        # SQL Server describes a result set before it makes its rows: an error that the first row meets (a zero
        # divisor, a text that is no number, an overflow) comes after COLMETADATA, and the statement's DONE
        # carries the error bit; the rows made before a later row's error go out ahead of it.
        cases = [('SELECT 1/0 AS c', 8134, 0), ("SELECT CAST('x' AS int) AS c", 245, 0),
                 ('SELECT CAST(300 AS tinyint) AS c', 220, 0), ('SELECT 2147483647 + 1 AS c', 8115, 0),
                 ('SELECT t * 2147483647 AS c FROM tiny', 8115, 0), ('SELECT a AS c FROM seq WHERE 10 / a > 0', 8134, 2),
                 ('SELECT 10 / a AS c FROM seq', 8134, 2), ('SELECT 1/0 AS c UNION ALL SELECT 2', 8134, 0)]
        for sql, number, rows in cases:
            with self.subTest(sql=sql):
                toks = self.c.batch(sql)
                self.assertEqual(names(toks), ['COLMETADATA'] + ['ROW'] * rows + ['ERROR', 'DONE'], toks)
                self.assertEqual(find(toks, 'COLMETADATA')[0]['names'], ['c'])
                self.assertEqual(find(toks, 'ERROR')[0]['number'], number)
                self.assertTrue(find(toks, 'DONE')[0]['status'] & DONE_ERROR)
        # the statements after it run, as after any statement-level error (245 ends the batch)
        toks = self.c.batch('SELECT 1/0 AS c; SELECT 7 AS d')
        self.assertEqual(names(toks), ['COLMETADATA', 'ERROR', 'DONE', 'COLMETADATA', 'ROW', 'DONE'])
        # an error found when the statement compiles, and one of a SELECT that assigns, describe nothing
        for sql in ['SELECT nosuch FROM seq', 'DECLARE @v int; SELECT @v = 1/0']:
            with self.subTest(sql=sql):
                self.assertNotIn('COLMETADATA', names(self.c.batch(sql)))

    def test_procedures_with_any_quoted_name_are_called_by_rpc(self):
        # An RPC names the procedure as a batch does: brackets quote a name holding ']' (doubled), a dot or
        # letters outside ASCII, and a schema may come before it.
        for name, want in [('[pr]]br]', 6), ('dbo.[pr]]br]', 6), ('[пр.оц]', 7), ('dbo.[пр.оц]', 7)]:
            with self.subTest(name=name):
                toks = parse_tokens(self.rpc(name, intn(5)))
                self.assertEqual(names(toks), ['COLMETADATA', 'ROW', 'DONEINPROC', 'RETURNSTATUS', 'DONEPROC'], toks)
                self.assertEqual(find(toks, 'ROW')[0]['values'], [want])
                self.assertEqual(find(toks, 'DONEPROC')[0]['status'] & DONE_ERROR, 0)
        # OBJECT_ID reads the name the same way
        toks = self.c.batch("SELECT OBJECT_ID(N'[pr]]br]') AS a, OBJECT_ID(N'dbo.[пр.оц]') AS b, "
                            "(SELECT object_id FROM sys.objects WHERE name = N'pr]br') AS c, "
                            "(SELECT object_id FROM sys.objects WHERE name = N'пр.оц') AS d")
        a, b, c, d = find(toks, 'ROW')[0]['values']
        self.assertEqual((a, b), (c, d))
        self.assertIsNotNone(a)

    def test_a_call_that_fails_before_the_procedure_runs_reports_the_failure(self):
        # SQL Server runs no procedure that it cannot find or whose arguments it refuses: the call answers
        # the error and a DONEPROC with the error bit, and no return status (one is sent for a procedure
        # that ran). An error of the arguments names the procedure, at its line 0.
        cases = [('nosuch', (intn(1),), 2812, None),
                 ('pr_args', (), 201, 'pr_args'),
                 ('pr_args', (intn(1), intn(2)), 8144, 'pr_args'),
                 ('[pr]]br]', (intn(1, '@zz'),), 8145, 'pr]br')]
        for name, params, number, proc in cases:
            with self.subTest(name=name, number=number):
                toks = parse_tokens(self.rpc(name, *params))
                self.assertEqual(names(toks), ['ERROR', 'DONEPROC'], toks)
                err = find(toks, 'ERROR')[0]
                self.assertEqual(err['number'], number)
                self.assertTrue(find(toks, 'DONEPROC')[0]['status'] & DONE_ERROR)
                if proc is not None:
                    self.assertEqual((err['proc'], err['line']), (proc, 0))
        # the connection goes on
        self.assertEqual(find(parse_tokens(self.rpc('pr_args', intn(4))), 'ROW')[0]['values'], [4])

    def test_errors_of_a_procedures_arguments_in_a_batch_name_the_procedure(self):
        # SQL Server: "Msg 201, Level 16, State 4, Procedure pr_args, Line 0" - the called procedure, line 0.
        for sql, number in [('EXEC pr_args', 201), ('EXEC pr_args 1, 2', 8144), ("EXEC pr_args 'x'", 8114),
                            ('EXEC pr_args @b = 1', 8145)]:
            with self.subTest(sql=sql):
                err = find(self.c.batch('SELECT 1 AS k\n' + sql), 'ERROR')[0]
                self.assertEqual((err['number'], err['proc'], err['line']), (number, 'pr_args', 0))

    def test_a_call_an_error_ended_carries_the_error_bit(self):
        # MS-TDS: DONEPROC's DONE_ERROR tells that an error occurred on the stored procedure. A call that an
        # error ended (a missing table ends the procedure alone, a conversion error every caller and the batch)
        # sets it on its DONEPROC; a batch that a call's error ended sets it on its final DONE too.
        def procs(toks):
            return [d['status'] & DONE_ERROR for d in find(toks, 'DONEPROC')]
        cases = [  # (batch, the DONEPROCs' error bits, the rows that follow, the final DONE's error bit)
            ('EXEC pe_208; SELECT 6 AS f', [DONE_ERROR], [[6]], 0),
            ("EXEC sp_executesql N'SELECT a FROM pe_nosuch'; SELECT 6 AS f", [DONE_ERROR], [[6]], 0),
            ('EXEC pe_outer_208; SELECT 6 AS f', [DONE_ERROR, 0], [[3], [6]], 0),
            ('EXEC pe_245; SELECT 6 AS f', [DONE_ERROR], [], DONE_ERROR),
            ('EXEC pe_outer_245; SELECT 6 AS f', [DONE_ERROR, DONE_ERROR], [], DONE_ERROR),
            ("EXEC sp_executesql N'EXEC pe_245'; SELECT 6 AS f", [DONE_ERROR, DONE_ERROR], [], DONE_ERROR),
            ('EXEC pr_args 1; SELECT 6 AS f', [0], [[1], [6]], 0),
        ]
        for sql, bits, rows, last in cases:
            with self.subTest(sql=sql):
                toks = self.c.batch(sql)
                self.assertEqual(procs(toks), bits, toks)
                self.assertEqual([r['values'] for r in find(toks, 'ROW')], rows)
                self.assertEqual(names(toks)[-1], 'DONE')
                self.assertEqual(toks[-1][1]['status'] & (DONE_ERROR | 0x01), last, toks)
        # by RPC: the call's DONEPROC, after its RETURNSTATUS, whichever error ended it
        for name in ('pe_208', 'pe_245', 'pe_outer_245'):
            with self.subTest(name=name):
                toks = parse_tokens(self.rpc(name))
                self.assertEqual(names(toks)[-2:], ['RETURNSTATUS', 'DONEPROC'], toks)
                self.assertEqual(procs(toks)[-1], DONE_ERROR)
        self.assertEqual(procs(parse_tokens(self.rpc('pr_args', intn(4)))), [0])

    def test_an_arithmetic_error_that_ends_a_write_is_followed_by_3621(self):
        # SQL Server ends an INSERT, UPDATE or DELETE that meets an arithmetic error with the error, then
        # "The statement has been terminated." (3621, an INFO); a SELECT's error has no such message.
        self.c.batch('CREATE TABLE #w (t tinyint, i int)')
        self.c.batch('INSERT INTO #w VALUES (1, 1)')
        for sql in ['INSERT INTO #w VALUES (300, 1)', 'INSERT INTO #w VALUES (1, 1/0)', 'UPDATE #w SET t = t * 1000',
                    'UPDATE #w SET i = i / 0', 'DELETE FROM #w WHERE 1/0 = 1']:
            with self.subTest(sql=sql):
                toks = self.c.batch(sql)
                self.assertEqual(names(toks), ['ERROR', 'INFO', 'DONE'], toks)
                info = find(toks, 'INFO')[0]
                self.assertEqual((info['number'], info['text']), (3621, 'The statement has been terminated.'))
        self.assertEqual(names(self.c.batch('SELECT 1/0 AS c')), ['COLMETADATA', 'ERROR', 'DONE'])

    def test_each_done_tells_whether_its_own_statement_left_a_transaction_open(self):
        # SQL Server sets DONE_INXACT on the DONE of a statement after which a transaction is open: the SELECT
        # before BEGIN TRAN is outside it, the one before COMMIT inside.
        toks = self.c.batch('SELECT 1 AS a; BEGIN TRAN; SELECT 2 AS b; COMMIT; SELECT 3 AS c')
        self.assertEqual([d['status'] & DONE_INXACT for d in find(toks, 'DONE')],
                         [0, DONE_INXACT, DONE_INXACT, 0, 0])


@require_peer(pytds, 'python3-tds')
class PeerShapes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(encryption='off', accounts={USER: PASSWORD}).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def setUp(self):
        self.con = pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD,
                                 autocommit=True)
        self.addCleanup(self.con.close)
        self.cur = self.con.cursor()

    def one(self, sql, params=None):
        """The rows of the first result set of sql."""
        self.cur.execute(sql, params)
        while self.cur.description is None and self.cur.nextset():
            pass
        return self.cur.fetchall()

    def refused(self, sql):
        with self.assertRaises(pytds.Error) as cm:
            self.cur.execute(sql)
        return cm.exception.msg_no, str(cm.exception)

    def test_python3_tds_sees_the_description_before_a_first_rows_error(self):
        for sql, number in [('SELECT 1/0 AS c', 8134), ("SELECT CAST('x' AS int) AS c", 245)]:
            with self.subTest(sql=sql):
                self.cur.execute(sql)
                self.assertEqual([d[0] for d in self.cur.description], ['c'])
                with self.assertRaises(pytds.Error) as cm:
                    self.cur.fetchall()
                self.assertEqual(cm.exception.msg_no, number)

    def test_procedures_with_quoted_names_through_callproc(self):
        self.cur.execute('CREATE PROCEDURE [cp]]x] @a int AS SELECT @a * 3 AS v')
        self.cur.execute('CREATE PROCEDURE [кп.ц] @a int AS SELECT @a * 4 AS v')
        for name, want in [('[cp]]x]', 6), ('[кп.ц]', 8), ('dbo.[кп.ц]', 8)]:
            with self.subTest(name=name):
                self.cur.callproc(name, (2,))
                self.assertEqual(self.cur.fetchall(), [(want,)])
                self.assertEqual(self.cur.get_proc_return_status(), 0)

    def test_index_names_belong_to_their_table_and_keep_their_kind(self):
        # SQL Server: an index name is unique within its table (1913 names the table), a table has one
        # clustered index at most (1902), an index is NONCLUSTERED unless it says CLUSTERED, and a PRIMARY KEY
        # is CLUSTERED unless declared NONCLUSTERED; sys.indexes shows type 1 CLUSTERED, 2 NONCLUSTERED and,
        # for a table without a clustered index, a row of index 0 HEAP without a name.
        for sql in ['CREATE TABLE ia (a int, b int, c int)', 'CREATE TABLE ib (a int, b int)',
                    'CREATE TABLE ic (a int CONSTRAINT PK_ic PRIMARY KEY NONCLUSTERED, b int)',
                    'CREATE TABLE id_ (a varchar(5) CONSTRAINT PK_id_ PRIMARY KEY, b int)',
                    'CREATE INDEX ix ON ia (a)', 'CREATE INDEX ix ON ib (a)', 'CREATE INDEX ia ON ib (b)',
                    'CREATE CLUSTERED INDEX cx ON ia (b)', 'CREATE NONCLUSTERED INDEX nx ON ia (c) INCLUDE (a, b)',
                    'CREATE CLUSTERED INDEX cx ON ic (b)']:
            self.cur.execute(sql)
        rows = self.one("SELECT t.name, i.name, i.type, i.type_desc, i.index_id FROM sys.indexes i "
                        "JOIN sys.tables t ON t.object_id = i.object_id WHERE t.name IN ('ia', 'ib', 'ic', 'id_')")
        kinds = {(r[0], r[1]): (r[2], r[3]) for r in rows}
        self.assertEqual(kinds, {('ia', 'ix'): (2, 'NONCLUSTERED'), ('ia', 'cx'): (1, 'CLUSTERED'),
                                 ('ia', 'nx'): (2, 'NONCLUSTERED'), ('ib', 'ix'): (2, 'NONCLUSTERED'),
                                 ('ib', 'ia'): (2, 'NONCLUSTERED'), ('ib', None): (0, 'HEAP'),
                                 ('ic', 'PK_ic'): (2, 'NONCLUSTERED'), ('ic', 'cx'): (1, 'CLUSTERED'),
                                 ('id_', 'PK_id_'): (1, 'CLUSTERED')})
        self.assertEqual({r[4] for r in rows if r[2] == 1}, {1})
        self.assertEqual({r[4] for r in rows if r[2] == 0}, {0})
        # the INCLUDE columns follow the key, marked as included
        self.assertEqual(self.one("SELECT c.name, ic.is_included_column FROM sys.index_columns ic "
                                  "JOIN sys.indexes i ON i.object_id = ic.object_id AND i.index_id = ic.index_id "
                                  "JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id "
                                  "WHERE i.name = 'nx' ORDER BY ic.index_column_id"),
                         [('c', False), ('a', True), ('b', True)])
        for sql, number, text in [
                ('CREATE INDEX IX ON ia (b)', 1913, "The operation failed because an index or statistics with name "
                                                    "'IX' already exists on table 'dbo.ia'."),
                ('CREATE CLUSTERED INDEX cy ON ia (a)', 1902, "Cannot create more than one clustered index on "
                                                             "table 'dbo.ia'. Drop the existing clustered index "
                                                             "'cx' before creating another."),
                ('CREATE CLUSTERED INDEX cy ON id_ (b)', 1902, "Cannot create more than one clustered index on "
                                                              "table 'dbo.id_'. Drop the existing clustered index "
                                                              "'PK_id_' before creating another."),
                ('CREATE INDEX iy ON ia (a) INCLUDE (zz)', 1911, "Column name 'zz' does not exist in the target "
                                                                 "table or view."),
                ('CREATE INDEX iy ON ia (a) INCLUDE (a)', 1909, "Cannot use duplicate column names in index. "
                                                               "Column name 'a' listed more than once.")]:
            with self.subTest(sql=sql):
                self.assertEqual(self.refused(sql), (number, text))
        # dropping one table's ix leaves the other's; a dropped index's INCLUDE columns go with it
        self.cur.execute('DROP INDEX ix ON ia')
        self.cur.execute('DROP INDEX nx ON ia')
        self.assertEqual(sorted(r[0] for r in self.one(
            "SELECT name FROM sys.indexes WHERE name IN ('ix', 'nx')")), ['ix'])
        self.cur.execute('CREATE INDEX nx ON ia (c)')
        self.assertEqual(self.one("SELECT COUNT(*) FROM sys.index_columns ic JOIN sys.indexes i ON "
                                  "i.object_id = ic.object_id AND i.index_id = ic.index_id WHERE i.name = 'nx'"),
                         [(1,)])
        # a unique index's error names it as it was created
        self.cur.execute('CREATE UNIQUE INDEX ux ON ib (a)')
        self.cur.execute('INSERT INTO ib VALUES (1, 1)')
        self.assertEqual(self.refused('INSERT INTO ib VALUES (1, 2)'),
                         (2601, "Cannot insert duplicate key row in object 'dbo.ib' with unique index 'ux'."))

    def test_a_cast_that_is_assigned_keeps_its_rounding_and_padding(self):
        # SQL Server converts to the CAST's type first, then to the target's: datetime2(3) rounds .0005 up to
        # .001 whatever the precision of the variable or column, and binary(4) pads 0x0102 to four bytes.
        when = datetime.datetime(2020, 1, 1, 0, 0, 0, 1000)
        pad = b'\x01\x02\x00\x00'
        d = "CAST('2020-01-01 00:00:00.0005' AS datetime2(3))"
        b = 'CAST(0x0102 AS binary(4))'
        self.cur.execute('CREATE TABLE ca (d datetime2(7), b varbinary(10))')
        for sql in ['DECLARE @d datetime2(7), @b varbinary(10); SET @d = %s; SET @b = %s; SELECT @d, @b' % (d, b),
                    'DECLARE @d datetime2(7) = %s, @b varbinary(10) = %s; SELECT @d, @b' % (d, b),
                    'DECLARE @d datetime2(7), @b varbinary(10); SELECT @d = %s, @b = %s; SELECT @d, @b' % (d, b),
                    'DECLARE @d datetime2(7), @b varbinary(10); SET @b = CONVERT(binary(4), 0x0102); '
                    "SET @d = CONVERT(datetime2(3), '2020-01-01 00:00:00.0005'); SELECT @d, @b",
                    'DELETE FROM ca; INSERT INTO ca VALUES (%s, %s); SELECT d, b FROM ca' % (d, b),
                    "DELETE FROM ca; INSERT INTO ca VALUES (NULL, NULL); UPDATE ca SET d = %s, b = %s; "
                    "SELECT d, b FROM ca" % (d, b)]:
            with self.subTest(sql=sql):
                self.assertEqual(self.one(sql), [(when, pad)])

    def test_regular_identifiers_take_letters_outside_ascii(self):
        # SQL Server's regular identifiers begin with a letter as Unicode defines letters (or _, @, #) and go
        # on with letters, digits, _, $ and #.
        self.cur.execute('CREATE TABLE таблица (имя int, Größe nvarchar(10), _x int)')
        self.cur.execute("INSERT INTO таблица (имя, Größe, _x) VALUES (1, N'ü', 2)")
        self.assertEqual(self.one('SELECT имя, Größe AS größe2, _x FROM таблица AS ω WHERE ω.имя = 1'),
                         [(1, 'ü', 2)])
        self.assertEqual([c[0] for c in self.cur.description], ['имя', 'größe2', '_x'])
        self.cur.execute('CREATE PROCEDURE проц @число int AS SELECT @число * 2 AS результат')
        self.assertEqual(self.one('EXEC проц 21'), [(42,)])
