"""Table-valued parameters byte by byte: TVP_TYPENAME, column metadata, the
optional ordering tokens, default columns, rows, a null TVP and broken ones;
CREATE TYPE ... AS TABLE and the type's column query."""
import struct
import unittest

from raw_client_fixture import RawClient, all_headers, parse_tokens, find
from testserver import TestServer


def b_varchar(text):
    return bytes([len(text)]) + text.encode('utf-16-le')


def nvarchar_param(text):
    raw = text.encode('utf-16-le')
    return b'\x00\x00' + b'\xe7' + struct.pack('<H', 8000) + b'\x09\x04\xd0\x00\x34' + struct.pack('<H', len(raw)) + raw


def int_col(flags=0x0001):
    return struct.pack('<LH', 0, flags) + b'\x26\x04' + b'\x00'


def nvarchar_col(flags=0x0001):
    return struct.pack('<LH', 0, flags) + b'\xe7' + struct.pack('<H', 100) + b'\x09\x04\xd0\x00\x34' + b'\x00'


def int_value(v):
    return b'\x00' if v is None else b'\x04' + struct.pack('<l', v)


def nvarchar_value(v):
    if v is None:
        return b'\xff\xff'
    raw = v.encode('utf-16-le')
    return struct.pack('<H', len(raw)) + raw


def tvp_param(name, schema, type_name, metadata, rows, extra_tokens=b''):
    body = b_varchar(name) + b'\x00' + b'\xf3' + b_varchar('') + b_varchar(schema) + b_varchar(type_name)
    if metadata is None:
        return body + b'\xff\xff' + b'\x00' + b'\x00'
    body += struct.pack('<H', len(metadata)) + b''.join(metadata) + extra_tokens + b'\x00'
    for row in rows:
        body += b'\x01' + row
    return body + b'\x00'


def executesql(stmt, decl, *params):
    return all_headers() + struct.pack('<HHH', 0xFFFF, 10, 0) + nvarchar_param(stmt) + nvarchar_param(decl) + \
        b''.join(params)


class TvpTest(unittest.TestCase):
    def setUp(self):
        self.srv = TestServer(encryption='not_supported').start()
        self.srv.define_procedure('CREATE TYPE dbo.Pairs AS TABLE (k int NOT NULL, v nvarchar(50) NULL '
                                  "DEFAULT N'dflt')")
        self.c = RawClient(self.srv.port)
        self.c.login()

    def tearDown(self):
        self.c.close()
        self.srv.stop()

    def call(self, payload):
        self.c.send_message(3, payload)
        return parse_tokens(self.c.read_message()[0])

    def rows(self, toks):
        return [r['values'] for r in find(toks, 'ROW') + find(toks, 'NBCROW')]

    def test_rows_arrive_as_a_table(self):
        rows = [int_value(1) + nvarchar_value('one'), int_value(2) + nvarchar_value(None),
                int_value(3) + nvarchar_value('th\u00e9')]
        # the ordering tokens (unique key on column 1, sorted by column 1) are accepted and skipped
        order = b'\x10' + struct.pack('<HHB', 1, 1, 0x04) + b'\x11' + struct.pack('<HH', 1, 1)
        toks = self.call(executesql('SELECT k, v FROM @t WHERE k > @min ORDER BY k DESC',
                                    '@t dbo.Pairs READONLY, @min int',
                                    tvp_param('@t', 'dbo', 'Pairs', [int_col(), nvarchar_col()], rows, order),
                                    b_varchar('@min') + b'\x00\x26\x04' + int_value(1)))
        self.assertFalse(find(toks, 'ERROR'), toks)
        self.assertEqual(self.rows(toks), [[3, 'th\u00e9'], [2, None]])
        param = self.srv.events('rpc')[-1]['params'][2]
        self.assertEqual((param['type'], param['value']['rows']), ('dbo.Pairs', [[1, 'one'], [2, None],
                                                                                [3, 'th\u00e9']]))

    def test_default_columns_null_and_empty_tables(self):
        # a column flagged default (0x200) carries no values: the type's default fills it
        toks = self.call(executesql('SELECT k, v FROM @t ORDER BY k', '@t Pairs READONLY',
                                    tvp_param('@t', '', 'Pairs', [int_col(), nvarchar_col(0x0200)],
                                              [int_value(5), int_value(6)])))
        self.assertEqual(self.rows(toks), [[5, 'dflt'], [6, 'dflt']])
        # a null TVP, no TVP at all and one without rows are all empty tables
        for params in (tvp_param('@t', '', 'Pairs', None, []), b'',
                       tvp_param('@t', '', 'Pairs', [int_col(), nvarchar_col()], [])):
            with self.subTest(params=params.hex()):
                toks = self.call(executesql('SELECT COUNT(*) AS n FROM @t', '@t Pairs READONLY', params))
                self.assertEqual(self.rows(toks), [[0]])

    def test_procedure_with_a_table_parameter(self):
        self.srv.define_procedure('CREATE TABLE kept (k int, v nvarchar(50))')
        self.srv.define_procedure('CREATE PROCEDURE keep_pairs @p dbo.Pairs READONLY, @skip int AS '
                                  'INSERT INTO kept (k, v) SELECT p.k, p.v FROM @p AS p WHERE p.k <> @skip; '
                                  'RETURN 9')
        payload = all_headers() + struct.pack('<H', 10) + 'keep_pairs'.encode('utf-16-le') + b'\x00\x00' + \
            tvp_param('@p', 'dbo', 'Pairs', [int_col(), nvarchar_col()],
                      [int_value(k) + nvarchar_value('v%d' % k) for k in range(1, 5)]) + \
            b_varchar('@skip') + b'\x00\x26\x04' + int_value(2)
        toks = self.call(payload)
        self.assertEqual(find(toks, 'RETURNSTATUS')[0]['value'], 9, toks)
        con = self.srv.sqlite()
        try:
            self.assertEqual(con.execute('SELECT k, v FROM kept ORDER BY k').fetchall(),
                             [(1, 'v1'), (3, 'v3'), (4, 'v4')])
            # the rows lived in a temporary table of the call only
            self.assertFalse(con.execute("SELECT name FROM sqlite_master WHERE name LIKE 'ts_tvp%'").fetchall())
        finally:
            con.close()

    def test_errors(self):
        two_cols = [int_col(), nvarchar_col()]
        cases = [
            # (statement, declarations, parameter, error number)
            ('SELECT 1', '@t Pairs', tvp_param('@t', '', 'Pairs', two_cols, []), 352),
            ('SELECT 1', '@t Pairs READONLY', tvp_param('@t', '', 'Pairs', [int_col()], [int_value(1)]), 8047),
            ('SELECT 1', '@t int', tvp_param('@t', '', 'Pairs', two_cols, []), 206),
            ('SELECT 1', '@t NoSuchType READONLY', b'', 2715),
        ]
        for stmt, decl, param, number in cases:
            with self.subTest(decl=decl):
                toks = self.call(executesql(stmt, decl, param))
                self.assertEqual(find(toks, 'ERROR')[0]['number'], number, toks)
        self.assertEqual(self.rows(self.call(executesql('SELECT 5 AS x', ''))), [[5]])

    def test_malformed_tvp_ends_the_connection(self):
        good = tvp_param('@t', '', 'Pairs', [int_col(), nvarchar_col()], [int_value(1) + nvarchar_value('a')])
        cases = [
            ('no type name', good.replace(b_varchar('Pairs'), b'\x00', 1)),
            ('zero columns', tvp_param('@t', '', 'Pairs', [], [])),
            ('bad row token', good[:-1 - len(int_value(1) + nvarchar_value('a')) - 1] + b'\x02'),
            ('bad metadata token', tvp_param('@t', '', 'Pairs', [int_col()], [], b'\x12')),
            ('nested TVP', tvp_param('@t', '', 'Pairs', [struct.pack('<LH', 0, 0) + b'\xf3' + b'\x00' * 3], [])),
            ('truncated row', good[:-3]),
        ]
        for name, param in cases:
            with self.subTest(name):
                c = RawClient(self.srv.port)
                try:
                    c.login()
                    c.send_message(3, executesql('SELECT 1', '@t Pairs READONLY', param))
                    toks = parse_tokens(c.read_message()[0])
                    self.assertEqual(find(toks, 'ERROR')[0]['number'], 4002)
                    self.assertTrue(c.closed_by_server())
                finally:
                    c.close()
        toks = self.call(executesql('SELECT COUNT(*) AS n FROM @t', '@t Pairs READONLY', good))
        self.assertEqual(self.rows(toks), [[1]])

    def test_create_drop_type_and_its_column_query(self):
        self.srv.define_procedure('CREATE TYPE Wide AS TABLE (id bigint NOT NULL, name nvarchar(40), '
                                  'price decimal(12,3), tag varchar(10), at datetime, PRIMARY KEY (id))')
        toks = self.c.batch("CREATE TYPE Wide AS TABLE (a int)")
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 219)

        # the test client reads int and nvarchar columns only: check the shape through the metadata
        self.c.send_message(3, all_headers() + struct.pack('<H', 25) +
                            'sp_table_type_columns_100'.encode('utf-16-le') + b'\x00\x00' +
                            b_varchar('@table_name') + b'\x00' + nvarchar_param('NoSuch')[2:])
        payload = self.c.read_message()[0]
        # COLMETADATA of 29 columns, no rows: DONEINPROC with count 0, RETURNSTATUS, DONEPROC
        self.assertEqual((payload[0], struct.unpack_from('<H', payload, 1)[0]), (0x81, 29))
        self.assertIn('SS_DATA_TYPE'.encode('utf-16-le'), payload)
        self.assertEqual(payload[-31], 0xFF)
        self.assertEqual(struct.unpack_from('<Q', payload, -26)[0], 0)
        con = self.srv.sqlite()
        try:
            self.assertEqual(con.execute("SELECT name FROM __ts_types ORDER BY name").fetchall(),
                             [('pairs',), ('wide',)])
        finally:
            con.close()
        self.assertFalse(find(self.c.batch('DROP TYPE Wide'), 'ERROR'))
        self.assertEqual(find(self.c.batch('DROP TYPE Wide'), 'ERROR')[0]['number'], 218)
        self.assertFalse(find(self.c.batch('DROP TYPE IF EXISTS Wide'), 'ERROR'))


if __name__ == '__main__':
    unittest.main()
