"""Values as SQL Server writes them, through python3-tds: date and time
types converted to text, RAISERROR's placeholders, PRINT of a datetime, and
the end of a connection at a fatal RAISERROR."""
import unittest

from jvo_peers import require_peer
from marked_batch_fixture import MarkedBatches, RAN, refused
from raw_client_fixture import USER, PASSWORD
from testserver import TestServer

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None


@require_peer(pytds, 'python3-tds')
class ValuesTest(MarkedBatches, unittest.TestCase):
    SETUP = ['CREATE TABLE mark (k int)',
             'CREATE TABLE vt (t time(4), d2 datetime2, o datetimeoffset(1))',
             "INSERT INTO vt VALUES ('01:02:03', '2020-01-02', '2020-01-02 00:00:00 +05:30')"]

    def messages(self, sql):
        self.last_rows(sql)
        return [m[1].splitlines()[0] if isinstance(m[1], str) else str(m[1]).splitlines()[0]
                for m in self.cur.messages]

    def test_time_types_as_text_keep_every_fraction_digit(self):
        self.check([
            ("SELECT CAST(CAST('01:02:03' AS time) AS varchar(30)), CAST(CAST('01:02:03' AS time(3)) AS varchar(30)),"
             " CAST(CAST('01:02:03.5' AS time(0)) AS nvarchar(30))", [('01:02:03.0000000', '01:02:03.000', '01:02:04')]),
            ("SELECT CAST(CAST('2020-01-02 01:02:03' AS datetime2) AS varchar(40)), "
             "CONVERT(varchar(40), CAST('2020-01-02 01:02:03' AS datetime2(2)))",
             [('2020-01-02 01:02:03.0000000', '2020-01-02 01:02:03.00')]),
            ("SELECT CAST(CAST('2020-01-02 01:02:03 +01:00' AS datetimeoffset) AS varchar(40)), "
             "CAST(CAST('2020-01-02 01:02:03 +01:00' AS datetimeoffset(0)) AS varchar(40))",
             [('2020-01-02 01:02:03.0000000 +01:00', '2020-01-02 01:02:03 +01:00')]),
            ("DECLARE @t time(2) = '01:02:03'; SELECT 'at ' + CAST(@t AS varchar(20))", [('at 01:02:03.00',)]),
            ('SELECT CAST(t AS varchar(30)), CAST(d2 AS varchar(30)), CAST(o AS varchar(40)) FROM vt',
             [('01:02:03.0000', '2020-01-02 00:00:00.0000000', '2020-01-02 00:00:00.0 +05:30')]),
        ])

    def test_time_in_the_odbc_canonical_styles(self):
        lit = "CAST('2020-01-02 12:34:56.1234567' AS %s)"
        self.check([
            ("SELECT CONVERT(varchar(30), CAST('12:34:56.1234567' AS time), 121), "
             "CONVERT(nvarchar(30), CAST('12:34:56.1234567' AS time(3)), 21), "
             "CONVERT(varchar(30), CAST('12:34:56.1234567' AS time(0)), 121), "
             "CONVERT(varchar(30), CAST('12:34:56.1234567' AS time), 120)",
             [('12:34:56.1234567', '12:34:56.123', '12:34:56', '12:34:56')]),
            ("SELECT CONVERT(varchar(30), t, 121), CONVERT(varchar(30), t, 20), CONVERT(varchar(30), t, 108) FROM vt",
             [('01:02:03.0000', '01:02:03', '01:02:03')]),
            ("DECLARE @t time(1) = '23:59:59.94'; SELECT CONVERT(varchar(30), @t, 121)", [('23:59:59.9',)]),
            ('SELECT CONVERT(varchar(40), %s, 121), CONVERT(varchar(40), %s, 121), CONVERT(varchar(40), %s, 120), '
             'CONVERT(varchar(40), %s, 108), CONVERT(varchar(40), %s, 101)'
             % (lit % 'datetime2', lit % 'datetime2(2)', lit % 'datetime2', lit % 'datetime2', lit % 'datetime2'),
             [('2020-01-02 12:34:56.1234567', '2020-01-02 12:34:56.12', '2020-01-02 12:34:56', '12:34:56',
               '01/02/2020')]),
            ('SELECT CONVERT(varchar(40), o, 121) FROM vt', refused('CONVERT of datetimeoffset with a style')),
            ("SELECT CONVERT(varchar(30), CAST('12:34:56' AS time), 101)", refused('CONVERT style 101 of time')),
        ])

    def test_raiserror_fills_width_precision_and_flags(self):
        cases = [
            ("'[%5.2s]', 10, 1, 'abcdef'", '[   ab]'),
            ("'[%-6s][%6d][%-4d][%05d][%.3s]', 10, 1, 'ab', 42, 7, 42, 'abcdef'", '[ab    ][    42][7   ][00042][abc]'),
            ("'[%*d][%.*s]', 10, 1, 4, 7, 2, 'xyz'", '[   7][xy]'),
            ("'%+d %x %X %o %u %i', 10, 1, 5, 255, 255, 8, -1, -3", '+5 ff FF 10 4294967295 -3'),
            ("'%s and %s, 100%%', 10, 1, 'one'", 'one and (null), 100%'),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.messages('RAISERROR(%s)' % args), [want])

    def test_print_writes_datetime_in_style_0(self):
        cases = [
            ("PRINT CAST('1900-01-01' AS datetime)", 'Jan  1 1900 12:00AM'),
            ("DECLARE @d datetime = '2021-03-04 13:05:06.123'; PRINT @d", 'Mar  4 2021  1:05PM'),
            ("DECLARE @d smalldatetime = '2021-12-24 00:30'; PRINT @d", 'Dec 24 2021 12:30AM'),
            ("DECLARE @d datetime2(3) = '2021-03-04 13:05:06.123'; PRINT @d", '2021-03-04 13:05:06.123'),
            ("PRINT CAST('2021-03-04' AS date)", '2021-03-04'),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.messages(sql), [want])

    def test_raiserror_above_18_needs_log_and_from_20_ends_the_connection(self):
        self.check([
            ("RAISERROR('high', 19, 1)", (2754, 'Error severity levels greater than 18 can only be specified by '
                                                'members of the sysadmin role, using the WITH LOG option.', RAN)),
            ("RAISERROR('high', 19, 1) WITH LOG", (50000, 'high', RAN)),
            ("RAISERROR('x', 16, 1) WITH NOWAIT, SETERROR", (50000, 'x', RAN)),
        ])
        self.cur.execute('CREATE TABLE fatal_t (i int)')
        other = pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD,
                              autocommit=True, login_timeout=60, timeout=60)
        cur = other.cursor()
        with self.assertRaises(pytds.Error) as cm:
            cur.execute("BEGIN TRAN; INSERT INTO fatal_t VALUES (1)\nRAISERROR('bye %d', 20, 1, 5) WITH LOG\n"
                        "INSERT INTO fatal_t VALUES (2)")
            while cur.nextset():
                pass
        self.assertEqual(cm.exception.number, 50000)
        self.assertEqual((cm.exception.severity, cm.exception.line), (20, 2))
        self.assertEqual([str(m[1]).splitlines()[0] for m in cur.messages], ['bye 5'])
        # the connection is gone, its transaction rolled back, and the statement after the error never ran
        with self.assertRaises(Exception):
            cur.execute('SELECT 1')
            cur.fetchall()
        other.close()
        self.assertEqual(self.last_rows('SELECT COUNT(*) FROM fatal_t'), [(0,)])


@require_peer(pytds, 'python3-tds')
class FatalOnMarsTest(unittest.TestCase):
    def test_a_fatal_raiserror_ends_every_session_of_the_connection(self):
        with TestServer(encryption='not_supported', mars=True) as srv:
            con = pytds.connect(server='127.0.0.1', port=srv.port, user=USER, password=PASSWORD, autocommit=True,
                                login_timeout=60, timeout=60, use_mars=True)
            self.addCleanup(con.close)
            first, second = con.cursor(), con.cursor()
            first.execute('SELECT 1')
            self.assertEqual(first.fetchall(), [(1,)])
            with self.assertRaises(pytds.Error) as cm:
                second.execute("RAISERROR('bye', 20, 1) WITH LOG")
            self.assertEqual((cm.exception.number, cm.exception.severity), (50000, 20))
            with self.assertRaises(Exception):
                first.execute('SELECT 2')
                first.fetchall()
            self.assertIsNotNone(srv.wait_event('disconnect', 60,
                                                lambda e: e.get('reason', '').startswith('ended by the server')))


if __name__ == '__main__':
    unittest.main()
