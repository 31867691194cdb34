"""Server cursors byte by byte (no independent client here has them)."""
import struct
import unittest

from raw_client_fixture import RawClient, all_headers, parse_tokens, find, names
from testserver import TestServer


def b_varchar(text):
    return bytes([len(text)]) + text.encode('utf-16-le')


def nvarchar(text, name=''):
    raw = text.encode('utf-16-le')
    return b_varchar(name) + b'\x00' + b'\xe7' + struct.pack('<H', 8000) + b'\x09\x04\xd0\x00\x34' + \
        struct.pack('<H', len(raw)) + raw


def intn(value, output=False, name=''):
    v = b'\x00' if value is None else b'\x04' + struct.pack('<l', value)
    return b_varchar(name) + bytes([1 if output else 0]) + b'\x26\x04' + v


def rpc(procid, *params, flags=0):
    return all_headers() + struct.pack('<HHH', 0xFFFF, procid, flags) + b''.join(params)


SP_CURSOROPEN, SP_CURSORPREPARE, SP_CURSOREXECUTE, SP_CURSORPREPEXEC, SP_CURSORUNPREPARE, SP_CURSORFETCH, \
    SP_CURSOROPTION, SP_CURSORCLOSE = 2, 3, 4, 5, 6, 7, 8, 9


class CursorTest(unittest.TestCase):
    def setUp(self):
        self.srv = TestServer(encryption='not_supported').start()
        self.srv.define_procedure('CREATE TABLE cur (k int NOT NULL, v nvarchar(20))')
        for k in range(1, 11):
            self.srv.define_procedure("INSERT INTO cur VALUES (%d, N'v%d')" % (k, k))
        self.c = RawClient(self.srv.port)
        self.c.login()
        self.described = None     # the last column description, for fetches without one

    def tearDown(self):
        self.c.close()
        self.srv.stop()

    def call(self, payload):
        self.c.send_message(3, payload)
        toks = parse_tokens(self.c.read_message()[0], self.described)
        for meta in find(toks, 'COLMETADATA'):
            self.described = meta.columns
        return toks

    def outputs(self, toks):
        return {r['ordinal']: r['value'] for r in find(toks, 'RETURNVALUE')}

    def open(self, scrollopt, ccopt, sql='SELECT k, v FROM cur WHERE k > @min ORDER BY k'):
        toks = self.call(rpc(SP_CURSOROPEN, intn(None, True), nvarchar(sql), intn(scrollopt, True),
                             intn(ccopt, True), intn(None, True), nvarchar('@min int'), intn(0, name='@min')))
        self.assertFalse(find(toks, 'ERROR'), toks)
        return toks

    def fetch(self, handle, ftype, rownum=0, nrows=1, info_outputs=False):
        toks = self.call(rpc(SP_CURSORFETCH, intn(handle), intn(ftype), intn(rownum, info_outputs),
                             intn(nrows, info_outputs), flags=0x02))
        self.assertFalse(find(toks, 'ERROR'), toks)
        return toks

    def keys(self, toks):
        return [r['values'][0] for r in find(toks, 'ROW')]

    def test_open_grants_type_and_describes_rowstat(self):
        for scrollopt, ccopt, want_scroll, want_cc, want_count in [
                (0x00088008, 0x00018001, 0x8, 0x1, 10), (0x00018001, 0x0004C004, 0x1, 0x4, 10),
                (0x00038002, 0x00048004, 0x2, 0x4, -1), (0x0004, 0x0001, 0x4, 0x1, 10)]:
            with self.subTest(scrollopt=hex(scrollopt)):
                toks = self.open(scrollopt, ccopt)
                self.assertEqual(names(toks), ['COLMETADATA', 'DONEINPROC', 'RETURNSTATUS', 'RETURNVALUE',
                                               'RETURNVALUE', 'RETURNVALUE', 'RETURNVALUE', 'DONEPROC'])
                self.assertEqual(find(toks, 'COLMETADATA')[0]['names'], ['k', 'v', 'ROWSTAT'])
                out = self.outputs(toks)
                self.assertGreater(out[0], 0)
                self.assertEqual((out[2], out[3], out[4]), (want_scroll, want_cc, want_count))

    def test_acceptable_type_bits_are_the_published_ones(self):
        # no type bit: CHECK_ACCEPTED_TYPES (0x8000) with one *_ACCEPTABLE bit picks that type
        for scrollopt, want in [(0x18000, 0x1), (0x28000, 0x2), (0x48000, 0x4), (0x88000, 0x8), (0x108000, 0x10)]:
            with self.subTest(scrollopt=hex(scrollopt)):
                self.assertEqual(self.outputs(self.open(scrollopt, 0x1))[2], want)

    def test_rows_deleted_by_another_connection(self):
        # keyset: the row comes back with ROWSTAT 2; dynamic: it is no longer there
        kh = self.outputs(self.open(0x1, 0x4, 'SELECT k, v FROM cur ORDER BY k'))[0]
        dh = self.outputs(self.open(0x2, 0x4, 'SELECT k, v FROM cur ORDER BY k'))[0]
        self.assertEqual(self.keys(self.fetch(kh, 0x10, 3, 1)), [3])
        self.assertEqual(self.keys(self.fetch(dh, 0x10, 3, 1)), [3])
        other = RawClient(self.srv.port)
        try:
            other.login()
            other.batch('DELETE FROM cur WHERE k IN (3, 4)')
        finally:
            other.close()
        rows = find(self.fetch(kh, 0x10, 3, 3), 'ROW')
        self.assertEqual([(r['values'][0], r['values'][2]) for r in rows], [(3, 2), (4, 2), (5, 1)])
        # the dynamic cursor stood on row 3: NEXT gives 5, PREV then 2
        self.assertEqual(self.keys(self.fetch(dh, 0x02, 0, 1)), [5])
        self.assertEqual(self.keys(self.fetch(dh, 0x04, 0, 1)), [2])
        out = self.outputs(self.fetch(dh, 0x100, 0, 0, info_outputs=True))
        self.assertEqual(out[3], 8)

    def test_fetch_types_move_through_the_rows(self):
        h = self.outputs(self.open(0x1, 0x4))[0]
        steps = [  # (fetch type, rownum, nrows, keys)
            (0x02, 0, 1, [1]), (0x02, 0, 3, [2, 3, 4]), (0x04, 0, 1, [1]), (0x08, 0, 2, [9, 10]),
            (0x10, 5, 2, [5, 6]), (0x10, -1, 1, [10]), (0x20, -3, 1, [7]), (0x80, 0, 1, [7]),
            (0x01, 0, 2, [1, 2]), (0x02, 0, 1, [3]), (0x200, 0, 5, [1, 2]), (0x10, 3, 1, [3]),
            (0x04, 0, 5, [1, 2, 3, 4, 5]), (0x10, 11, 1, []), (0x04, 0, 2, [9, 10]), (0x10, 11, 1, []),
            (0x02 | 0x400, 0, 1, []), (0x01, 0, 1, [1])]
        for ftype, rownum, nrows, want in steps:
            with self.subTest(ftype=hex(ftype), rownum=rownum, nrows=nrows):
                toks = self.fetch(h, ftype, rownum, nrows)
                # fNoMetaData: COLMETADATA 0xFFFF, the rows follow the description of sp_cursoropen
                self.assertIsNone(find(toks, 'COLMETADATA')[0]['names'])
                self.assertEqual(self.keys(toks), want)
                self.assertTrue(all(r['values'][2] == 1 for r in find(toks, 'ROW')))
                self.assertEqual(find(toks, 'DONEINPROC')[0]['count'], len(want))
        # INFO: position and row count come back in RowNum and NRows
        self.fetch(h, 0x10, 4, 1)
        out = self.outputs(self.fetch(h, 0x100, 0, 0, info_outputs=True))
        self.assertEqual((out[2], out[3]), (4, 10))
        self.assertFalse(find(self.call(rpc(SP_CURSOROPTION, intn(h), intn(3), intn(0))), 'ERROR'))
        self.assertFalse(find(self.call(rpc(SP_CURSORCLOSE, intn(h))), 'ERROR'))
        toks = self.call(rpc(SP_CURSORFETCH, intn(h), intn(2), intn(0), intn(1)))
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 16950)

    def test_prepared_cursors(self):
        toks = self.call(rpc(SP_CURSORPREPARE, intn(None, True), nvarchar('@min int'),
                             nvarchar('SELECT k FROM cur WHERE k > @min ORDER BY k'), intn(1),
                             intn(0x8, True), intn(0x1, True)))
        out = self.outputs(toks)
        prepared = out[0]
        self.assertEqual((out[4], out[5]), (0x8, 0x1))
        toks = self.call(rpc(SP_CURSOREXECUTE, intn(prepared), intn(None, True), intn(0x8, True), intn(0x1, True),
                             intn(None, True), intn(7, name='@min')))
        out = self.outputs(toks)
        self.assertEqual(out[4], 3)
        self.assertEqual(self.keys(self.fetch(out[1], 0x2, 0, 5)), [8, 9, 10])
        toks = self.call(rpc(SP_CURSORPREPEXEC, intn(None, True), intn(None, True), nvarchar('@min int'),
                             nvarchar('SELECT k FROM cur WHERE k > @min ORDER BY k'), intn(1), intn(0x8, True),
                             intn(0x1, True), intn(None, True), intn(8, name='@min')))
        out = self.outputs(toks)
        self.assertEqual(out[7], 2)
        self.assertEqual(self.keys(self.fetch(out[1], 0x1, 0, 5)), [9, 10])
        self.assertFalse(find(self.call(rpc(SP_CURSORUNPREPARE, intn(out[0]))), 'ERROR'))
        toks = self.call(rpc(SP_CURSOREXECUTE, intn(out[0]), intn(None, True)))
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 8179)

    def test_positioned_changes(self):
        h = self.outputs(self.open(0x1, 0x4))[0]
        self.assertEqual(self.keys(self.fetch(h, 0x10, 3, 2)), [3, 4])
        # UPDATE|SETPOSITION (0x21) of row 2 of the block, one named value
        toks = self.call(rpc(1, intn(h), intn(0x21), intn(2), nvarchar('cur'), nvarchar('changed', name='@v'),
                             flags=0x02))
        self.assertFalse(find(toks, 'ERROR'), toks)
        self.assertEqual(find(self.fetch(h, 0x80), 'ROW')[1]['values'], [4, 'changed', 1])
        # DELETE|SETPOSITION (0x22) of row 1: the row reads back with ROWSTAT 2
        self.assertFalse(find(self.call(rpc(1, intn(h), intn(0x22), intn(1), nvarchar('cur'), flags=0x02)),
                              'ERROR'))
        self.assertEqual([r['values'][2] for r in find(self.fetch(h, 0x10, 3, 2), 'ROW')], [2, 1])
        # INSERT (4) with rownum 0
        self.assertFalse(find(self.call(rpc(1, intn(h), intn(4), intn(0), nvarchar('cur'), intn(42, name='@k'),
                                            nvarchar('new', name='@v'), flags=0x02)), 'ERROR'))
        # REFRESH (0x28) changes nothing
        self.assertFalse(find(self.call(rpc(1, intn(h), intn(0x28), intn(1), nvarchar('cur'))), 'ERROR'))
        con = self.srv.sqlite()
        try:
            self.assertEqual(con.execute('SELECT k, v FROM cur WHERE k IN (3, 4, 42) ORDER BY k').fetchall(),
                             [(4, 'changed'), (42, 'new')])
        finally:
            con.close()
        # a row outside the block, a deleted row, a read-only cursor, an unknown column
        for params, number in [((intn(0x21), intn(3), nvarchar('cur'), nvarchar('x', name='@v')), 16932),
                               ((intn(0x22), intn(1), nvarchar('cur')), 16934),
                               ((intn(0x21), intn(2), nvarchar('cur'), nvarchar('x', name='@nope')), 207)]:
            with self.subTest(params=params[0].hex()):
                toks = self.call(rpc(1, intn(h), *params))
                self.assertEqual(find(toks, 'ERROR')[0]['number'], number)
        ro = self.outputs(self.open(0x8, 0x1))[0]
        self.fetch(ro, 0x1)
        toks = self.call(rpc(1, intn(ro), intn(0x22), intn(1), nvarchar('cur')))
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 16933)

    def test_errors(self):
        toks = self.call(rpc(SP_CURSOROPEN, intn(None, True), nvarchar('DELETE FROM cur'), intn(0x8), intn(0x1)))
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 16937)
        toks = self.call(rpc(SP_CURSOROPEN, intn(None, True), nvarchar('SELECT nope FROM cur'), intn(0x8), intn(1)))
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 207)
        h = self.outputs(self.open(0x8, 0x1))[0]
        toks = self.call(rpc(SP_CURSORFETCH, intn(h), intn(0x3000), intn(0), intn(1)))
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 16902)
        con = self.srv.sqlite()
        try:
            self.assertEqual(con.execute('SELECT COUNT(*) FROM cur').fetchone()[0], 10)
        finally:
            con.close()


if __name__ == '__main__':
    unittest.main()
