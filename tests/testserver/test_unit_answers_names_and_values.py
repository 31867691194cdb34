"""Values, names and errors as SQL Server gives them where the test server once answered otherwise: a
decimal or money value that becomes an integer, a schema part in a procedure's name, constraint names and
what CREATE INDEX makes, parameter names as declared, the collation CAST keeps, error 266 after a
procedure and the text of 8115 for a decimal. Each case names the SQL Server behaviour it follows; values
are read through python3-tds, token shapes byte by byte."""
import struct
import unittest
from decimal import Decimal

from jvo_peers import require_peer
from raw_client_fixture import RawClient, USER, PASSWORD, all_headers, find, names, parse_tokens
from testserver import TestServer

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None

DONE_ERROR = 0x02


def rpc_by_name(name, *params):
    """An RPC request calling the procedure by its name as the client wrote it."""
    return all_headers() + struct.pack('<H', len(name)) + name.encode('utf-16-le') + b'\x00\x00' + b''.join(params)


def intn(value, name='', output=False):
    """An int RPC parameter (INTN of 4 bytes), NULL where value is None."""
    return bytes([len(name)]) + name.encode('utf-16-le') + bytes([1 if output else 0]) + b'\x26\x04' + \
        (b'\x00' if value is None else b'\x04' + struct.pack('<l', value))


def nvarchar(text, name=''):
    """An nvarchar(4000) RPC parameter in the server's collation."""
    data = text.encode('utf-16-le')
    return bytes([len(name)]) + name.encode('utf-16-le') + b'\x00\xe7' + struct.pack('<H', 8000) + \
        b'\x09\x04\xd0\x00\x34' + struct.pack('<H', len(data)) + data


@require_peer(pytds, 'python3-tds')
class NamesAndValuesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(encryption='not_supported').start()
        for sql in ['CREATE SCHEMA s3',
                    'CREATE PROCEDURE s3.pw @a int AS SELECT @a + 1 AS v',
                    'CREATE PROCEDURE dbo.pd @a int AS SELECT @a + 2 AS v',
                    'CREATE PROCEDURE pcase @InVal int, @OutVal int OUTPUT AS SET @OutVal = @InVal * 2',
                    'CREATE TYPE dbo.RowsT AS TABLE (a int)',
                    'CREATE PROCEDURE ptvp @Rows dbo.RowsT READONLY AS SELECT COUNT(*) FROM @Rows',
                    'CREATE PROCEDURE p266 @Out int OUTPUT AS BEGIN TRAN; SET @Out = 5',
                    'CREATE TABLE nums (i int, s smallint, b bigint, t tinyint)',
                    'CREATE TABLE src (m money, sm smallmoney, d decimal(6,2))',
                    'INSERT INTO src VALUES (7.5, -2.5, -7.99)']:
            cls.srv.define_procedure(sql)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self):
        return pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD, timeout=120,
                             login_timeout=60, autocommit=True)

    def setUp(self):
        self.con = self.connect()
        self.addCleanup(self.con.close)
        self.cur = self.con.cursor()

    def rows(self, sql):
        """The rows of the batch's last result set."""
        self.cur.execute(sql)
        last = None
        while True:
            if self.cur.description:
                last = [tuple(r) for r in self.cur.fetchall()]
            if not self.cur.nextset():
                return last

    def raw(self):
        c = RawClient(self.srv.port)
        self.addCleanup(c.close)
        c.login()
        return c

    def test_decimal_becomes_an_integer_truncated_and_money_rounded_in_every_assignment(self):
        # SQL Server converts decimal and numeric to an integer by truncating, money and smallmoney by
        # rounding (CAST and CONVERT's table of truncating and rounding), where a value is assigned in any
        # form; none of them fails with 245 as a text that is no integer would
        cases = [
            ('DECLARE @i int = CAST(1.5 AS decimal(5,1)); SELECT @i', [(1,)]),
            ('DECLARE @i int; SET @i = CAST(-1.7 AS numeric(5,1)); SELECT @i', [(-1,)]),
            ('DECLARE @i int; SELECT @i = CAST(2.5 AS money); SELECT @i', [(3,)]),
            ('DECLARE @i int; SELECT @i = CAST(-2.5 AS money) FROM src; SELECT @i', [(-3,)]),
            ('DECLARE @d decimal(5,2) = 2.99, @i int; SET @i = @d; SELECT @i', [(2,)]),
            ('DECLARE @m money = -2.99, @b bigint; SET @b = @m; SELECT @b', [(-3,)]),
            ('DECLARE @i int, @j int; UPDATE src SET @i = m, @j = d; SELECT @i, @j', [(8, -7)]),
            ('DELETE FROM nums; INSERT INTO nums VALUES (CAST(1.9 AS decimal(5,1)), CAST(2.5 AS money), '
             'CAST(-3.5 AS smallmoney), 4.99); SELECT * FROM nums', [(1, 3, -4, 4)]),
            ('DELETE FROM nums; INSERT INTO nums SELECT 1.9, CAST(2.5 AS money), 1.5, 2.5; SELECT * FROM nums',
             [(1, 3, 1, 2)]),
            ('DELETE FROM nums; INSERT INTO nums (i, s, b) SELECT m, d, sm FROM src; SELECT i, s, b FROM nums',
             [(8, -7, -3)]),
            ('UPDATE nums SET i = CAST(7.6 AS money), s = 8.9, b = (SELECT d FROM src); SELECT i, s, b FROM nums',
             [(8, 8, -7)]),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.rows(sql), want)
        # a text is still no integer
        with self.assertRaises(pytds.OperationalError) as cm:
            self.rows("DECLARE @i int = '1.5'")
        self.assertEqual(cm.exception.number, 245)

    def test_cast_of_money_to_an_integer_rounds(self):
        # CAST and CONVERT round money and smallmoney to an integer (half away from zero) and truncate
        # decimal: CAST($2.7 AS int) is 3, CAST(2.7 AS int) 2
        self.assertEqual(self.rows(
            'SELECT CAST(CAST(2.7 AS money) AS int), CAST(CAST(-2.7 AS money) AS int), '
            'CONVERT(int, CAST(2.5 AS money)), CAST(CAST(2.5 AS smallmoney) AS bigint), '
            'CAST(CAST(-2.5 AS money) AS smallint), CAST(CAST(2.7 AS money) AS tinyint), CAST(2.7 AS int), '
            'CAST(-2.7 AS int), CAST(m AS int), CAST(sm AS int), CAST(d AS int) FROM src'),
            [(3, -3, 3, 3, -3, 3, 2, -2, 8, -3, -7)])

    def test_8115_of_a_decimal_names_the_values_type_and_numeric(self):
        # SQL Server: "Arithmetic overflow error converting numeric to data type numeric." state 8 for a
        # decimal value that does not fit (int and varchar for values of those types; varchar is state 6)
        cases = [('SELECT CAST(123.45 AS decimal(3,1))', 'numeric', 8),
                 ('DECLARE @d decimal(3,1) = 123.45', 'numeric', 8),
                 ('CREATE TABLE #ov (d decimal(3,1)); INSERT INTO #ov VALUES (123.45)', 'numeric', 8),
                 ('DECLARE @i int = 1000; SELECT CAST(@i AS decimal(3,0))', 'int', 8),
                 ("SELECT CAST('123.45' AS numeric(3,1))", 'varchar', 6)]
        for sql, source, state in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(pytds.DatabaseError) as cm:
                    self.rows(sql)
                self.assertEqual((cm.exception.number, cm.exception.state, str(cm.exception)),
                                 (8115, state, 'Arithmetic overflow error converting %s to data type numeric.'
                                  % source))

    def test_a_schema_part_must_name_the_procedures_schema(self):
        # SQL Server looks for schema.name in that schema only: dbo.pw of s3.pw is 2812 (the name as
        # written), as is a schema that does not exist; OBJECT_ID of such a name is NULL
        self.assertEqual(self.rows('EXEC s3.pw 1'), [(2,)])
        self.assertEqual(self.rows('EXEC testdb.s3.pw 1'), [(2,)])
        self.assertEqual(self.rows('EXEC dbo.pd 1'), [(3,)])
        for sql, name in [('EXEC dbo.pw 1', 'dbo.pw'), ('EXEC nosuchschema.pw 1', 'nosuchschema.pw'),
                          ('EXEC s3.pd 1', 's3.pd')]:
            with self.subTest(sql=sql):
                with self.assertRaises(pytds.DatabaseError) as cm:
                    self.rows(sql)
                self.assertEqual((cm.exception.number, str(cm.exception)),
                                 (2812, "Could not find stored procedure '%s'." % name))
        pw, = self.rows("SELECT OBJECT_ID('s3.pw')")[0]
        self.assertIsNotNone(pw)
        self.assertEqual(self.rows("SELECT OBJECT_ID('dbo.pw'), OBJECT_ID('nosuchschema.pw'), OBJECT_ID('[s3].[pw]'), "
                                   "OBJECT_ID('testdb.s3.pw'), OBJECT_ID('s3.pd')"), [(None, None, pw, pw, None)])
        # by RPC: the error and a DONEPROC with the error bit, no RETURNSTATUS
        c = self.raw()
        c.send_message(3, rpc_by_name('dbo.pw', intn(1)))
        toks = parse_tokens(c.read_message()[0])
        self.assertEqual(names(toks), ['ERROR', 'DONEPROC'], toks)
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 2812)
        self.assertTrue(find(toks, 'DONEPROC')[0]['status'] & DONE_ERROR)
        c.send_message(3, rpc_by_name('s3.pw', intn(1)))
        toks = parse_tokens(c.read_message()[0])
        self.assertEqual(find(toks, 'ROW')[0]['values'], [2])

    def test_create_index_makes_no_constraint_whatever_its_name(self):
        # CREATE [UNIQUE] INDEX makes an index, never a constraint: is_unique_constraint 0, no sys.objects row,
        # no TABLE_CONSTRAINTS row; a UNIQUE constraint is one in each view
        self.cur.execute('CREATE TABLE ixc (a int, b int, c int CONSTRAINT c_uq UNIQUE)')
        self.cur.execute('CREATE INDEX UQ_plain ON ixc (a)')
        self.cur.execute('CREATE UNIQUE INDEX UQ_uniq ON ixc (b)')
        self.assertEqual(self.rows("SELECT name, is_unique, is_unique_constraint FROM sys.indexes "
                                   "WHERE object_id = OBJECT_ID('ixc') AND name IS NOT NULL ORDER BY name"),
                         [('c_uq', True, True), ('UQ_plain', False, False), ('UQ_uniq', True, False)])
        self.assertEqual(self.rows("SELECT name, type FROM sys.objects WHERE parent_object_id = OBJECT_ID('ixc')"),
                         [('c_uq', 'UQ')])
        self.assertEqual(self.rows("SELECT CONSTRAINT_NAME, CONSTRAINT_TYPE FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS "
                                   "WHERE TABLE_NAME = 'ixc'"), [('c_uq', 'UNIQUE')])
        self.assertEqual(self.rows("SELECT CONSTRAINT_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE "
                                   "WHERE TABLE_NAME = 'ixc'"), [('c_uq', 'c')])
        self.assertEqual(self.rows("SELECT OBJECT_ID('UQ_plain'), OBJECTPROPERTY(OBJECT_ID('c_uq'), 'IsUniqueCnst')"),
                         [(None, 1)])

    def test_declared_constraint_names_are_kept_and_are_objects_of_the_schema(self):
        self.cur.execute('CREATE TABLE kn (a int CONSTRAINT kn_pk PRIMARY KEY, b int CONSTRAINT kn_uq UNIQUE, '
                         "c varchar(5) CONSTRAINT kn_df DEFAULT 'x', d int, e int, CONSTRAINT kn_uq2 UNIQUE (d, e))")
        self.cur.execute('CREATE TABLE kn_made (a varchar(5) PRIMARY KEY, b int UNIQUE, c int DEFAULT 0)')
        # the names given, in every view
        self.assertEqual(self.rows("SELECT name, type FROM sysobjects WHERE parent_obj = OBJECT_ID('kn') ORDER BY name"),
                         [('kn_df', 'D '), ('kn_pk', 'PK'), ('kn_uq', 'UQ'), ('kn_uq2', 'UQ')])
        self.assertEqual(self.rows("SELECT name FROM sys.indexes WHERE object_id = OBJECT_ID('kn') ORDER BY name"),
                         [('kn_pk',), ('kn_uq',), ('kn_uq2',)])
        self.assertEqual(self.rows("SELECT CONSTRAINT_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE "
                                   "WHERE TABLE_NAME = 'kn' ORDER BY 1, ORDINAL_POSITION"),
                         [('kn_pk', 'a'), ('kn_uq', 'b'), ('kn_uq2', 'd'), ('kn_uq2', 'e')])
        # without a name, SQL Server's form of a made one
        made = self.rows("SELECT name, type FROM sysobjects WHERE parent_obj = OBJECT_ID('kn_made') ORDER BY type")
        self.assertEqual([t for _, t in made], ['D ', 'PK', 'UQ'])
        for (name, _), prefix, digits in zip(made, ('DF__kn_made__c__', 'PK__kn_made__', 'UQ__kn_made__'),
                                             (8, 16, 16)):
            self.assertRegex(name, '^%s[0-9A-F]{%d}$' % (prefix, digits))
        # the violation names the constraint
        self.cur.execute('INSERT INTO kn (a, b, d) VALUES (1, 1, 1)')
        for sql, name in [('INSERT INTO kn (a, b, d) VALUES (1, 2, 2)', 'PRIMARY KEY constraint \'kn_pk\''),
                          ('INSERT INTO kn (a, b, d) VALUES (2, 1, 3)', 'UNIQUE KEY constraint \'kn_uq\'')]:
            with self.assertRaises(pytds.IntegrityError) as cm:
                self.cur.execute(sql)
            self.assertIn('Violation of %s.' % name, str(cm.exception))
        # a constraint's name is taken in the schema: by another table's constraint, by a table, twice in one
        # statement; SQL Server answers 2714 (state 5) and then 1750
        c = self.raw()
        for sql, name in [('CREATE TABLE kn2 (a int CONSTRAINT kn_pk PRIMARY KEY)', 'kn_pk'),
                          ('CREATE TABLE kn2 (a int CONSTRAINT kn UNIQUE)', 'kn'),
                          ('CREATE TABLE kn2 (a int CONSTRAINT k1 PRIMARY KEY, b int CONSTRAINT k1 DEFAULT 0)', 'k1'),
                          ('CREATE TABLE kn2 (a int CONSTRAINT kn_df DEFAULT 1)', 'kn_df')]:
            with self.subTest(sql=sql):
                toks = c.batch(sql)
                self.assertEqual(names(toks), ['ERROR', 'ERROR', 'DONE'], toks)
                first, second = find(toks, 'ERROR')
                self.assertEqual((first['number'], first['state'], first['text']),
                                 (2714, 5, "There is already an object named '%s' in the database." % name))
                self.assertEqual((second['number'], second['class'], second['state'], second['text']),
                                 (1750, 16, 0, 'Could not create constraint or index. See previous errors.'))
        self.assertEqual(self.rows("SELECT OBJECT_ID('kn2')"), [(None,)])
        # and a table or procedure may not take a constraint's name
        for sql in ['CREATE TABLE kn_pk (a int)', 'CREATE PROCEDURE kn_uq AS SELECT 1']:
            with self.subTest(sql=sql):
                with self.assertRaises(pytds.DatabaseError) as cm:
                    self.cur.execute(sql)
                self.assertEqual(cm.exception.number, 2714)
        # the index of a key is the constraint's: DROP INDEX is 3723, and CREATE INDEX of its name 1913
        for sql, text in [('DROP INDEX kn.kn_pk', "index 'kn.kn_pk'. It is being used for PRIMARY KEY constraint"),
                          ('DROP INDEX kn_uq ON kn', "index 'kn.kn_uq'. It is being used for UNIQUE KEY constraint")]:
            with self.subTest(sql=sql):
                with self.assertRaises(pytds.DatabaseError) as cm:
                    self.cur.execute(sql)
                self.assertEqual((cm.exception.number, cm.exception.state), (3723, 4))
                self.assertIn('An explicit DROP INDEX is not allowed on %s enforcement.' % text, str(cm.exception))
        with self.assertRaises(pytds.DatabaseError) as cm:
            self.cur.execute('CREATE INDEX kn_uq ON kn (e)')
        self.assertEqual(cm.exception.number, 1913)

    def test_parameter_names_keep_their_declared_spelling(self):
        # SQL Server keeps a parameter's name as CREATE PROCEDURE wrote it, wherever it shows it
        self.assertEqual(self.rows("SELECT name FROM syscolumns WHERE id = OBJECT_ID('pcase') ORDER BY colid"),
                         [('@InVal',), ('@OutVal',)])
        self.assertEqual(self.rows("SELECT PARAMETER_NAME FROM INFORMATION_SCHEMA.PARAMETERS "
                                   "WHERE SPECIFIC_NAME = 'pcase' ORDER BY ORDINAL_POSITION"),
                         [('@InVal',), ('@OutVal',)])
        with self.assertRaises(pytds.DatabaseError) as cm:
            self.cur.execute('EXEC pcase')
        self.assertEqual(str(cm.exception), "Procedure or function 'pcase' expects parameter '@InVal', which was "
                                            "not supplied.")
        # names compare without case: a call may spell them otherwise
        self.assertEqual(self.rows('DECLARE @o int; EXEC pcase @inval = 4, @OUTVAL = @o OUTPUT; SELECT @o'), [(8,)])
        c = self.raw()
        c.send_message(3, rpc_by_name('pcase', intn(3, '@invAL'), intn(None, '@outval', output=True)))
        toks = parse_tokens(c.read_message()[0])
        self.assertEqual([(t['name'], t['value']) for t in find(toks, 'RETURNVALUE')], [('@OutVal', 6)])
        # sp_executesql's: as the call names the parameter, else as its declaration does
        for out, want in [(intn(None, '@OUT', output=True), '@OUT'), (intn(None, output=True), '@Out')]:
            c.send_message(3, rpc_by_name('sp_executesql', nvarchar('SET @Out = @In * 2'),
                                          nvarchar('@In int, @Out int OUTPUT'), intn(4), out))
            toks = parse_tokens(c.read_message()[0])
            self.assertEqual([(t['name'], t['value']) for t in find(toks, 'RETURNVALUE')], [(want, 8)])
        # a table-valued parameter's user type is its table type's
        self.assertEqual(self.rows("SELECT c.name, t.name FROM syscolumns c, systypes t WHERE c.id = OBJECT_ID('ptvp') "
                                   "AND t.xusertype = c.xusertype"), [('@Rows', 'RowsT')])

    def test_cast_to_text_keeps_the_collation_of_its_input_in_a_variant(self):
        # a CAST or CONVERT to a text type keeps the collation of the text it converts, and a sql_variant of it
        # carries that collation: the letters arrive, not '?'
        self.assertEqual(self.rows(
            "SELECT CAST(CAST(N'жЖя' COLLATE Cyrillic_General_CI_AS AS varchar(10)) AS sql_variant), "
            "CAST(CAST(N'αβγ' COLLATE Greek_CI_AS AS varchar(10)) AS sql_variant), "
            "CAST(CONVERT(varchar(10), N'日本' COLLATE Japanese_CI_AS) AS sql_variant)"),
            [('жЖя', 'αβγ', '日本')])
        self.assertEqual(self.rows("DECLARE @v sql_variant = CAST(N'жЖя' COLLATE Cyrillic_General_CI_AS AS "
                                   "varchar(10)); SELECT @v"), [('жЖя',)])

    def test_266_names_the_procedure_and_the_call_still_returns(self):
        # SQL Server: a procedure that leaves with another @@TRANCOUNT ran to its end; 266 (state 2) names it at
        # line 0, then its RETURNSTATUS, OUTPUT values and DONEPROC (with the error bit: the call failed)
        # follow, and the batch goes on
        c = self.raw()
        toks = c.batch('DECLARE @o int; EXEC p266 @o OUTPUT; SELECT @o AS o; ROLLBACK')
        at = names(toks).index('ERROR')
        self.assertEqual(names(toks)[at:at + 3], ['ERROR', 'RETURNSTATUS', 'DONEPROC'], toks)
        error = toks[at][1]
        self.assertEqual((error['number'], error['state'], error['class'], error['proc'], error['line']),
                         (266, 2, 16, 'p266', 0))
        self.assertTrue(toks[at + 2][1]['status'] & DONE_ERROR)
        self.assertEqual(find(toks, 'ROW')[0]['values'], [5])
        c.send_message(3, rpc_by_name('p266', intn(None, '@out', output=True)))
        toks = parse_tokens(c.read_message()[0])
        at = names(toks).index('ERROR')
        self.assertEqual(names(toks)[at:], ['ERROR', 'RETURNSTATUS', 'RETURNVALUE', 'DONEPROC'], toks)
        self.assertEqual((toks[at][1]['proc'], toks[at][1]['line']), ('p266', 0))
        self.assertEqual(find(toks, 'RETURNVALUE')[0]['value'], 5)
        self.assertTrue(find(toks, 'DONEPROC')[-1]['status'] & DONE_ERROR)
        c.batch('ROLLBACK')


if __name__ == '__main__':
    unittest.main()
