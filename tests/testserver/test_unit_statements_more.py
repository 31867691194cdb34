"""Statements SQL Server runs that clients send for their metadata and their
writes, through python3-tds: each gives SQL Server's answer, or the server's
refusal (40000) before anything of the batch runs.

Every statement runs after an INSERT into a marker table in the same batch,
so a refusal shows that nothing of the batch ran."""
import unittest

from jvo_peers import require_peer
from marked_batch_fixture import COMPILED_OUT, RAN, MarkedBatches, refused

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None


@require_peer(pytds, 'python3-tds')
class StatementsTest(MarkedBatches, unittest.TestCase):
    SETUP = ['CREATE TABLE mark (k int)',
             "CREATE TABLE wide (a int IDENTITY, b nvarchar(20) NOT NULL DEFAULT N'z', c decimal(9,2), "
             "d datetime2(3), e varchar(max), f float, g time, h rowversion, "
             "k char(3) COLLATE Cyrillic_General_CI_AS, m datetimeoffset(0), n ntext)",
             'CREATE VIEW narrow AS SELECT a, c FROM wide',
             'CREATE PROCEDURE proc_one @a int AS SELECT @a']

    def test_catalog_views_of_columns_schemas_procedures_and_databases(self):
        server = 'SQL_Latin1_General_CP1_CI_AS'
        self.check([
            ("SELECT name, system_type_id, max_length, precision, scale, collation_name, is_nullable, is_identity "
             "FROM sys.columns WHERE object_id = OBJECT_ID('wide') ORDER BY column_id",
             [('a', 56, 4, 10, 0, None, False, True), ('b', 231, 40, 0, 0, server, False, False),
              ('c', 106, 5, 9, 2, None, True, False), ('d', 42, 7, 23, 3, None, True, False),
              ('e', 167, -1, 0, 0, server, True, False), ('f', 62, 8, 53, 0, None, True, False),
              ('g', 41, 5, 16, 7, None, True, False), ('h', 189, 8, 0, 0, None, False, False),
              ('k', 175, 3, 0, 0, 'Cyrillic_General_CI_AS', True, False), ('m', 43, 8, 26, 0, None, True, False),
              ('n', 99, 16, 0, 0, server, True, False)]),
            ("SELECT c.name, c.max_length FROM sys.columns c JOIN sys.views v ON v.object_id = c.object_id "
             "WHERE v.name = 'narrow' ORDER BY c.column_id", [('a', 4), ('c', 5)]),
            ("SELECT COLUMN_NAME, ORDINAL_POSITION, COLUMN_DEFAULT, IS_NULLABLE, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, "
             "CHARACTER_OCTET_LENGTH, NUMERIC_PRECISION, NUMERIC_PRECISION_RADIX, NUMERIC_SCALE, DATETIME_PRECISION, "
             "CHARACTER_SET_NAME, COLLATION_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'wide' "
             "ORDER BY ORDINAL_POSITION",
             [('a', 1, None, 'NO', 'int', None, None, 10, 10, 0, None, None, None),
              ('b', 2, "(N'z')", 'NO', 'nvarchar', 20, 40, None, None, None, None, 'UNICODE', server),
              ('c', 3, None, 'YES', 'decimal', None, None, 9, 10, 2, None, None, None),
              ('d', 4, None, 'YES', 'datetime2', None, None, None, None, None, 3, None, None),
              ('e', 5, None, 'YES', 'varchar', -1, -1, None, None, None, None, 'iso_1', server),
              ('f', 6, None, 'YES', 'float', None, None, 53, 2, None, None, None, None),
              ('g', 7, None, 'YES', 'time', None, None, None, None, None, 7, None, None),
              ('h', 8, None, 'NO', 'timestamp', None, None, None, None, None, None, None, None),
              ('k', 9, None, 'YES', 'char', 3, 3, None, None, None, None, 'cp1251', 'Cyrillic_General_CI_AS'),
              ('m', 10, None, 'YES', 'datetimeoffset', None, None, None, None, None, 0, None, None),
              ('n', 11, None, 'YES', 'ntext', 1073741823, 2147483646, None, None, None, None, 'UNICODE', server)]),
            ("SELECT TABLE_NAME, COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME IN ('narrow', 'mark') "
             "GROUP BY TABLE_NAME ORDER BY TABLE_NAME", [('mark', 1), ('narrow', 2)]),
            ('SELECT s.name, p.name, p.type_desc FROM sys.procedures p JOIN sys.schemas s ON s.schema_id = p.schema_id',
             [('dbo', 'proc_one', 'SQL_STORED_PROCEDURE')]),
            ("SELECT schema_id FROM sys.schemas WHERE name IN ('dbo', 'sys', 'INFORMATION_SCHEMA', 'db_owner') "
             "ORDER BY schema_id", [(1,), (3,), (4,), (16384,)]),
            ("SELECT name, state_desc FROM sys.databases WHERE name IN ('master', 'testdb') ORDER BY name",
             [('master', 'ONLINE'), ('testdb', 'ONLINE')]),
            ('SELECT type_desc FROM sys.columns', (207, "Invalid column name 'type_desc'.", COMPILED_OUT)),
            ('SELECT name FROM sys.sequences', refused('the catalog view sys.sequences')),
        ])

    def test_update_and_delete_top_write_that_many_rows(self):
        self.cur.execute('CREATE TABLE few (i int, s varchar(5)); INSERT INTO few VALUES (1, NULL), (2, NULL), '
                         '(3, NULL), (4, NULL); CREATE TABLE par (k int PRIMARY KEY); '
                         'CREATE TABLE chi (k int REFERENCES par (k)); INSERT INTO par VALUES (1); '
                         'INSERT INTO chi VALUES (1)')
        join = 'UPDATE ... FROM and DELETE ... FROM ... FROM (joins and aliases of the target)'
        try:
            self.check([
                ("UPDATE TOP (2) few SET s = 'u' WHERE i > 1\nSELECT @@ROWCOUNT, COUNT(s), MIN(i) FROM few "
                 "WHERE s = 'u'", [(2, 2, 2)]),
                ("UPDATE TOP (0) few SET s = 'z'\nSELECT @@ROWCOUNT, COUNT(*) FROM few WHERE s = 'z'", [(0, 0)]),
                ("DELETE TOP (1) FROM few WHERE s = 'u'\nSELECT @@ROWCOUNT, COUNT(*) FROM few", [(1, 3)]),
                ('DELETE TOP (9) few OPTION (RECOMPILE)\nSELECT @@ROWCOUNT, COUNT(*) FROM few', [(3, 0)]),
                ('UPDATE TOP (1) chi SET k = 9',
                 (547, 'The UPDATE statement conflicted with the FOREIGN KEY constraint', RAN)),
                ('DELETE TOP (1) FROM par', (547, 'The DELETE statement conflicted with the REFERENCE constraint',
                                             RAN)),
                ('DELETE TOP 1 FROM few', refused('DELETE TOP other than TOP (number of rows)')),
                ('DECLARE @n int = 1\nUPDATE TOP (@n) few SET s = NULL',
                 refused('UPDATE TOP other than TOP (number of rows)')),
                ('DELETE TOP (50) PERCENT FROM few', refused('TOP ... PERCENT')),
                ('UPDATE TOP (1) few SET s = par.k FROM few JOIN par ON par.k = few.i', refused(join)),
                ('DELETE TOP (1) FROM few FROM few JOIN par ON par.k = few.i', refused(join)),
            ])
        finally:
            self.cur.execute('DROP TABLE few; DROP TABLE chi; DROP TABLE par')

    def test_nested_comments_and_the_variables_of_exec_and_return(self):
        """Block comments nest and line comments end at CR or LF; the variables an EXEC names must be the
        batch's, and RETURN takes a value only inside a procedure: SQL
        Server finds both when it compiles the batch, before anything runs."""
        self.check([
            ('/* a /* b */ SELECT 1 */ SELECT 2', [(2,)]),
            ('/* /*/ */ SELECT 1 */ SELECT 3', [(3,)]),
            ("/*1/*2/*3*/2*/1*/ SELECT '/*' + '*/'", [('/**/',)]),
            ('-- /*\nSELECT 4', [(4,)]),
            # a "--" comment ends at CR as at LF; a form feed is a blank
            ('SELECT 1 AS a -- c\rSELECT 2 AS b', [(2,)]),
            ('SELECT 1 AS a -- c\r\nSELECT 3 AS b', [(3,)]),
            ('SELECT\f5', [(5,)]),
            # GO on the line of a statement is no separator: the batch does not compile
            ('INSERT INTO mark VALUES (79) GO', (102, "Incorrect syntax near 'GO'.", COMPILED_OUT)),
            ('/* a /* b */ SELECT 1', (113, "Missing end comment mark '*/'.", COMPILED_OUT)),
            ('EXEC @r = proc_one 5', (137, 'Must declare the scalar variable "@r".', COMPILED_OUT)),
            ('EXEC proc_one @a = @nowhere', (137, 'Must declare the scalar variable "@nowhere".', COMPILED_OUT)),
            ('EXEC @name', (137, 'Must declare the scalar variable "@name".', COMPILED_OUT)),
            ('DECLARE @r int = 9, @v int = 6\nEXEC @r = proc_one @a = @v\nSELECT @r', [(0,)]),
            ('RETURN 5', (178, 'A RETURN statement with a return value cannot be used in this context.',
                          COMPILED_OUT)),
            # statement words that are no reserved words are statements, not procedure names
            ('ENABLE TRIGGER tr ON mark', refused('the ENABLE TRIGGER statement')),
            ('GET CONVERSATION GROUP @g FROM q', refused('the GET CONVERSATION statement')),
            ('END CONVERSATION @h', refused('the END CONVERSATION statement')),
            (';SEND ON CONVERSATION @h', refused('the SEND ON statement')),
            (';RECEIVE * FROM q', refused('the RECEIVE statement')),
            ('SELECT m.k AS send FROM mark m JOIN mark send ON send.k = m.k WHERE 1 = 0', []),
        ])


if __name__ == '__main__':
    unittest.main()
