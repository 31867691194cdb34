"""What SQL Server keeps through an expression, through python3-tds: the
collation of a text column through the text functions over it, and the
collation rule of literals, variables and parameters.

Each statement runs after an INSERT into a marker table in the same batch
(see marked_batch_fixture)."""
import unittest

from jvo_peers import require_peer
from marked_batch_fixture import MarkedBatches

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None

# text functions over the column s; each keeps its collation
KEEPING = ['s', "ISNULL(s, '')", "COALESCE(s, '')", 'LTRIM(s)', 'RTRIM(s)', 'SUBSTRING(s, 1, 5)', 'LEFT(s, 5)',
           'RIGHT(s, 5)', 'UPPER(s)', 'LOWER(s)', "REPLACE(s, 'q', 'r')", 'CAST(s AS varchar(20))',
           'CONVERT(nvarchar(20), s)']

# (statement over {f}, SQL Server's rows) with kw holding 'x', 'X ' and 'y' under a case-insensitive collation:
# case and trailing blanks do not count
OVER_CI = [
    ("SELECT COUNT(*) FROM kw WHERE {f} = 'x'", [(2,)]),
    ("SELECT COUNT(*) FROM kw WHERE {f} <> 'x'", [(1,)]),
    ("SELECT COUNT(*) FROM kw WHERE {f} < 'Y'", [(2,)]),
    ("SELECT COUNT(*) FROM kw WHERE {f} IN ('x', 'z')", [(2,)]),
    ("SELECT COUNT(*) FROM kw WHERE {f} BETWEEN 'X' AND 'x'", [(2,)]),
    ("SELECT COUNT(*) FROM kw WHERE {f} LIKE 'x%'", [(2,)]),
    ('SELECT COUNT(*) FROM (SELECT {f} AS g FROM kw GROUP BY {f}) AS d', [(2,)]),
    ('SELECT COUNT(*) FROM (SELECT DISTINCT {f} AS g FROM kw) AS d', [(2,)]),
    ('SELECT k FROM kw ORDER BY {f} DESC, k', [(3,), (1,), (2,)]),
    ("DECLARE @v varchar(5) = 'x'; SELECT COUNT(*) FROM kw WHERE {f} = @v", [(2,)]),
    ("DECLARE @v varchar(5) = 'X'; SELECT COUNT(*) FROM kw WHERE @v = {f}", [(2,)]),
    ("SELECT COUNT(*) FROM kw WHERE 'x' = {f}", [(2,)]),
]


@require_peer(pytds, 'python3-tds')
class KeptCollationTest(MarkedBatches, unittest.TestCase):
    SETUP = ['CREATE TABLE mark (k int)',
             'CREATE TABLE kw (k int, s varchar(10))', "INSERT INTO kw VALUES (1, 'x'), (2, 'X '), (3, 'y')",
             'CREATE TABLE kcs (s varchar(10) COLLATE Latin1_General_CS_AS)', "INSERT INTO kcs VALUES ('x'), ('X')"]

    def test_text_functions_over_a_column_keep_its_collation(self):
        self.check([(sql.format(f=f), rows) for f in KEEPING for sql, rows in OVER_CI])

    def test_a_parameter_meets_the_column_collation(self):
        for f in KEEPING:
            for op, want in (('=', 2), ('<>', 1)):
                with self.subTest(f=f, op=op):
                    self.cur.execute('SELECT COUNT(*) FROM kw WHERE %s %s %%s' % (f, op), ('X',))
                    self.assertEqual(self.cur.fetchall(), [(want,)])

    def test_a_case_sensitive_column_stays_case_sensitive(self):
        self.check([
            ("SELECT COUNT(*) FROM kcs WHERE LTRIM(s) = 'x'", [(1,)]),
            ("SELECT COUNT(*) FROM kcs WHERE UPPER(s) = 'x'", [(0,)]),
            ("SELECT COUNT(*) FROM kcs WHERE ISNULL(s, '') IN ('X')", [(1,)]),
            ('SELECT COUNT(DISTINCT RTRIM(s)) FROM kcs', [(2,)]),
            # COLLATE names the collation of the whole expression
            ("SELECT COUNT(*) FROM kw WHERE LTRIM(s) COLLATE Latin1_General_CS_AS = 'x'", [(1,)]),
        ])

    def test_literals_and_variables_compare_by_the_server_collation(self):
        cases = [
            ("'b' BETWEEN 'A' AND 'C'", 1), ("'b' NOT BETWEEN 'A' AND 'C'", 0), ("'b' >= 'A' AND 'b' <= 'C'", 1),
            ("@b BETWEEN 'A' AND 'C'", 1), ("LTRIM(' a') = 'A'", 1), ("UPPER('a') IN ('a')", 1),
            ("'a ' = 'A'", 1), ("'b' BETWEEN 'A' COLLATE Latin1_General_CS_AS AND 'C'", 1),
            ("'a' COLLATE Latin1_General_CS_AS BETWEEN 'B' AND 'C'", 0),
        ]
        self.check([("DECLARE @b varchar(5) = 'b'; SELECT CASE WHEN %s THEN 1 ELSE 0 END" % cond, [(want,)])
                    for cond, want in cases])


if __name__ == '__main__':
    unittest.main()
