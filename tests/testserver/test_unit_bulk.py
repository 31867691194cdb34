"""Bulk load byte by byte: INSERT BULK, the BULKLOAD message, identity and
defaults, SET IDENTITY_INSERT, the description of identity columns, faults."""
import struct
import unittest

from raw_client_fixture import RawClient, all_headers, parse_tokens, find
from testserver import TestServer


def int_column(name, flags=0x0009):
    return struct.pack('<LH', 0, flags) + b'\x26\x04' + bytes([len(name)]) + name.encode('utf-16-le')


def int_value(v):
    return b'\x00' if v is None else b'\x04' + struct.pack('<l', v)


def bulk_message(columns, rows, nbc=None):
    out = b'\x81' + struct.pack('<H', len(columns)) + b''.join(columns)
    for row in rows:
        out += b'\xd1' + b''.join(row)
    if nbc is not None:
        out += nbc
    return out + b'\xfd' + struct.pack('<HHQ', 0, 0, 0)


class BulkTest(unittest.TestCase):
    def setUp(self):
        self.srv = TestServer(encryption='not_supported').start()
        self.srv.define_procedure('CREATE TABLE b (id int IDENTITY(10,5) NOT NULL, k int NOT NULL, '
                                  'v int NULL DEFAULT 7)')
        self.c = RawClient(self.srv.port)
        self.c.login()

    def tearDown(self):
        self.c.close()
        self.srv.stop()

    def load(self, statement, message, client=None):
        c = client or self.c
        toks = c.batch(statement)
        if find(toks, 'ERROR'):
            return toks
        self.assertEqual(find(toks, 'DONE')[-1]['status'], 0, toks)
        c.send_message(7, message)
        return parse_tokens(c.read_message()[0])

    def table(self):
        con = self.srv.sqlite()
        try:
            return con.execute('SELECT id, k, v FROM b ORDER BY id').fetchall()
        finally:
            con.close()

    def test_rows_identity_defaults_and_keep_nulls(self):
        toks = self.load('INSERT BULK b ([k] int, [v] int) WITH (TABLOCK, CHECK_CONSTRAINTS, FIRE_TRIGGERS)',
                         bulk_message([int_column('k', 0x0008), int_column('v')],
                                      [[int_value(1), int_value(None)], [int_value(2), int_value(20)]],
                                      # an NBCROW with v null
                                      b'\xd2\x02' + int_value(3)))
        self.assertEqual(find(toks, 'DONE')[-1], {'status': 0x10, 'cmd': 0, 'count': 3})
        self.assertEqual(self.table(), [(10, 1, 7), (15, 2, 20), (20, 3, 7)])
        self.load('INSERT BULK b (k int, v int) WITH (KEEP_NULLS)',
                  bulk_message([int_column('k', 0x0008), int_column('v')], [[int_value(4), int_value(None)]]))
        self.assertEqual(self.table()[-1], (25, 4, None))
        # identity values sent are ignored unless KEEP_IDENTITY or SET IDENTITY_INSERT ON
        cols = [int_column('id', 0x0010), int_column('k', 0x0008)]
        self.load('INSERT BULK b (id int, k int)', bulk_message(cols, [[int_value(99), int_value(5)]]))
        self.load('INSERT BULK b (id int, k int) WITH (KEEP_IDENTITY)',
                  bulk_message(cols, [[int_value(100), int_value(6)]]))
        self.c.batch('SET IDENTITY_INSERT b ON')
        self.load('INSERT BULK b (id int, k int)', bulk_message(cols, [[int_value(200), int_value(7)]]))
        self.assertEqual([r[:2] for r in self.table()[-3:]], [(30, 5), (100, 6), (200, 7)])
        self.c.batch('SET IDENTITY_INSERT b OFF')
        # the closing DONE may be left out, as FreeTDS does
        toks = self.load('INSERT BULK b (k int)', bulk_message([int_column('k')], [[int_value(8)]])[:-13])
        self.assertEqual(find(toks, 'DONE')[-1], {'status': 0x10, 'cmd': 0, 'count': 1})
        self.assertEqual(self.table()[-1], (205, 8, 7))

    def test_description_marks_identity(self):
        toks = self.c.batch('select top 0 * from [b]')
        self.assertEqual(find(toks, 'COLMETADATA')[0]['names'], ['id', 'k', 'v'])
        self.assertEqual([f & 0x10 for f in find(toks, 'COLMETADATA')[0]['flags']], [0x10, 0, 0])
        self.assertFalse(find(toks, 'ROW'))

    def test_rowversion_is_described_and_set_by_the_server(self):
        self.srv.define_procedure('CREATE TABLE rv (id int NOT NULL, a int NULL, ver rowversion)')
        self.c.send_message(1, all_headers() + 'select top 0 ver from [rv]'.encode('utf-16-le'))
        payload = self.c.read_message()[0]
        # COLMETADATA: one column, user type 80 (timestamp), flags 0 (not null, read-only), BIGBINARY(8)
        self.assertEqual(payload[:12], b'\x81\x01\x00' + struct.pack('<LH', 80, 0) + b'\xad\x08\x00')
        self.c.batch('INSERT INTO rv (id, a) VALUES (1, 1); INSERT INTO rv (id, a) VALUES (2, 2)')
        con = self.srv.sqlite()
        try:
            first = dict(con.execute('SELECT id, ver FROM rv').fetchall())
            self.assertLess(first[1], first[2])
            self.c.batch('UPDATE rv SET a = 5 WHERE id = 1')
            after = dict(con.execute('SELECT id, ver FROM rv').fetchall())
            self.assertGreater(after[1], first[2])
            self.assertEqual(after[2], first[2])
        finally:
            con.close()
        for sql, number in [('UPDATE rv SET ver = 0x01', 272), ('INSERT INTO rv (id, ver) VALUES (3, 0x01)', 273)]:
            with self.subTest(sql):
                self.assertEqual(find(self.c.batch(sql), 'ERROR')[0]['number'], number)

    def test_errors_and_faults(self):
        # errors end the load with nothing stored
        toks = self.load('INSERT BULK b (k int)', bulk_message([int_column('k')], [[int_value(1)], [int_value(None)]]))
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 515)
        toks = self.load('INSERT BULK b (k int)', bulk_message([int_column('nope')], [[int_value(1)]]))
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 207)
        for statement, number in [('INSERT BULK nosuch (k int)', 208), ('INSERT BULK b (nope int)', 207),
                                  ('INSERT BULK b (k int) WITH (NO_SUCH_OPTION)', 102)]:
            with self.subTest(statement):
                self.assertEqual(find(self.load(statement, b''), 'ERROR')[0]['number'], number)
        self.assertEqual(self.table(), [])
        # broken messages end the connection
        good = bulk_message([int_column('k')], [[int_value(1)]])
        for name, statement, message in [
                ('no INSERT BULK before', None, good),
                ('no COLMETADATA', 'INSERT BULK b (k int)', b'\xd1' + good[1:]),
                ('zero columns', 'INSERT BULK b (k int)', b'\x81\x00\x00\xfd' + b'\x00' * 12),
                ('unknown token', 'INSERT BULK b (k int)', good[:-13] + b'\xaa' + good[-13:]),
                ('row cut short', 'INSERT BULK b (k int)', good[:-15]),
                ('DONE cut short', 'INSERT BULK b (k int)', good[:-5]),
                ('bytes after DONE', 'INSERT BULK b (k int)', good + b'\x00')]:
            with self.subTest(name):
                c = RawClient(self.srv.port)
                try:
                    c.login()
                    if statement:
                        c.batch(statement)
                    c.send_message(7, message)
                    self.assertEqual(find(parse_tokens(c.read_message()[0]), 'ERROR')[0]['number'], 4002)
                    self.assertTrue(c.closed_by_server())
                finally:
                    c.close()
        self.assertEqual(self.table(), [])


if __name__ == '__main__':
    unittest.main()
