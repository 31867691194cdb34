"""Storage forms and wire encodings of the server's types."""
import unittest
from decimal import Decimal

import raw_client_fixture  # noqa: F401  (puts the project root on sys.path)
from testserver import sqltypes as st, collations, variant
from testserver.errors import SqlError, ProtocolError
from testserver.sqltypes import to_storage, parse_type
from testserver.lexer import tokenize, split_statements
from testserver.typeinfo import WireType, Reader, read_type_info, read_value


def T(decl):
    return parse_type(tokenize(decl))[0]


class StorageFormTest(unittest.TestCase):
    def test_values_are_normalised_to_the_declared_type(self):
        cases = [
            ('decimal(5,2)', '1.005', '1.01'),                 # half away from zero
            ('decimal(5,2)', Decimal('-1.005'), '-1.01'),
            ('decimal(38,0)', '9' * 38, '9' * 38),
            ('numeric(3,1)', 0, '0.0'),
            ('money', '12.34567', '12.3457'),
            ('smallmoney', -1, '-1.0000'),
            ('datetime', '2024-01-01 10:00:00.998', '2024-01-01 10:00:00.997'),
            ('datetime', '2024-01-01 23:59:59.999', '2024-01-02 00:00:00.000'),
            ('datetime', '2024-01-01 10:00:00.001', '2024-01-01 10:00:00.000'),
            ('datetime', '2024-01-01 10:00:00.002', '2024-01-01 10:00:00.003'),
            ('smalldatetime', '2024-01-01 10:00:29.998', '2024-01-01 10:00:00'),
            ('smalldatetime', '2024-01-01 10:00:30', '2024-01-01 10:01:00'),
            ('datetime2(0)', '2024-01-01 23:59:59.5', '2024-01-02 00:00:00'),
            ('datetime2(3)', '2024-01-01T10:00:00.12345', '2024-01-01 10:00:00.123'),
            ('datetime2', '20240101', '2024-01-01 00:00:00.0000000'),
            ('time(2)', '10:00:00.125', '10:00:00.13'),
            ('time', '1:02 PM', '13:02:00.0000000'),
            ('date', '2024-03-01 12:00', '2024-03-01'),
            ('datetimeoffset(0)', '2024-01-01 10:00:00 -05:30', '2024-01-01 10:00:00 -05:30'),
            ('datetimeoffset(1)', '2024-01-01 10:00:00Z', '2024-01-01 10:00:00.0 +00:00'),
            ('char(4)', 'ab', 'ab  '),
            ('varchar(3)', 'abcdef', 'abc'),
            ('nchar(2)', '\u20ac', '\u20ac '),
            ('nchar(4)', '\U0001F600', '\U0001F600  '),             # lengths count UTF-16 code units
            ('nvarchar(5)', '\U0001F600' * 5, '\U0001F600' * 2),     # a pair is never split
            ('money', '922337203685477.5807', '922337203685477.5807'),
            ('money', '-922337203685477.5808', '-922337203685477.5808'),
            ('binary(3)', b'\x01', b'\x01\x00\x00'),
            ('uniqueidentifier', '6f9619ff-8b86-d011-b42d-00c04fc964ff', '6F9619FF-8B86-D011-B42D-00C04FC964FF'),
            ('bit', 'true', 1), ('bit', 5, 1), ('bit', 0, 0),
            ('real', 0.1, 0.10000000149011612),
            ('tinyint', '255', 255),
        ]
        for decl, value, want in cases:
            with self.subTest(decl=decl, value=value):
                self.assertEqual(to_storage(T(decl), value), want)

    def test_out_of_range_and_bad_text_raise_server_errors(self):
        cases = [('tinyint', 256, 8115), ('smallint', -32769, 8115), ('int', 2 ** 31, 8115),
                 ('decimal(3,1)', '100.0', 8115), ('smallmoney', '214748.3648', 8115),
                 ('int', 'abc', 245), ('date', '2024-02-30', 241), ('datetime', '1752-12-31', 242),
                 ('smalldatetime', '2079-06-07', 242),
                 ('datetimeoffset', '0001-01-01 00:00 +00:01', 242), ('datetime2(0)', '9999-12-31 23:59:59.5', 242), ('uniqueidentifier', 'xyz', 8169),
                 ('decimal(10,2)', 'x', 8114), ('money', '922337203685477.5808', 8115),
                 ('money', '-922337203685477.5809', 8115)]
        for decl, value, number in cases:
            with self.subTest(decl=decl, value=value):
                with self.assertRaises(SqlError) as cm:
                    to_storage(T(decl), value)
                self.assertEqual(cm.exception.number, number)

    def test_declarations(self):
        self.assertEqual(T('nvarchar(max)').sql(), 'nvarchar(max)')
        self.assertEqual(T('DECIMAL').sql(), 'decimal(18,0)')
        self.assertEqual(T('float(10)').name, 'real')
        self.assertEqual(T('sysname').sql(), 'nvarchar(128)')
        self.assertEqual(T('datetime2').sql(), 'datetime2(7)')
        for bad in ('varchar(8001)', 'nvarchar(4001)', 'decimal(39,0)', 'decimal(5,6)', 'time(8)', 'blob'):
            with self.subTest(bad=bad), self.assertRaises(SqlError):
                T(bad)


class WireRoundTripTest(unittest.TestCase):
    """Every type goes out as a column value and comes back through the RPC reader."""

    VALUES = [
        ('tinyint', 200), ('smallint', -2), ('int', -2 ** 31), ('bigint', 2 ** 63 - 1), ('bit', 1),
        ('real', 1.5), ('float', -2.5e-300), ('money', '-922337203685477.5808'), ('smallmoney', '0.0001'),
        ('decimal(38,38)', '0.' + '1' * 38), ('numeric(9,0)', '-999999999'), ('decimal(19,4)', '123.4500'),
        ('char(3)', 'ab '), ('varchar(10)', 'caf\u00e9'), ('nchar(2)', '\u20ac\u20ac'), ('nvarchar(5)', ''),
        ('varchar(max)', 'v' * 10000), ('nvarchar(max)', '\U0001d11e' * 3000), ('varbinary(max)', b'\0' * 9001),
        ('binary(2)', b'\x01\x02'), ('varbinary(4)', b''), ('text', 'text'), ('ntext', 'n\u00fc'),
        ('image', b'\xff'), ('uniqueidentifier', '00112233-4455-6677-8899-AABBCCDDEEFF'),
        ('date', '0001-01-01'), ('date', '9999-12-31'), ('time(0)', '23:59:59'), ('time(4)', '00:00:00.0001'),
        ('datetime2(7)', '9999-12-31 23:59:59.9999999'), ('datetime2(2)', '2000-01-01 00:00:00.01'),
        ('datetimeoffset(7)', '0001-01-01 14:00:00.0000000 +14:00'),
        ('datetimeoffset(3)', '2024-06-30 23:30:00.500 -08:00'),
        ('datetime', '1753-01-01 00:00:00.003'), ('datetime', '9999-12-31 23:59:59.997'),
        ('smalldatetime', '2079-06-06 23:59:00'), ('xml', '<a b="c"/>'),
    ]

    def test_round_trip_in_every_version(self):
        for version in (st.TDS74, st.TDS72, st.TDS71):
            for decl, value in self.VALUES:
                for nullable in (True, False):
                    with self.subTest(decl=decl, version=hex(version), nullable=nullable):
                        t = T(decl)
                        wt = WireType(t, nullable, version, plp_chunk=1000)
                        info = read_type_info(Reader(wt.type_info(with_table=False)))
                        raw = wt.encode(value)
                        r = Reader(raw)
                        got = read_value(r, info, column=True)
                        self.assertEqual(r.remaining(), 0)
                        if wt.t != t:    # older versions carry the type as text
                            self.assertEqual(to_storage(t, got), value)
                        else:
                            self.assertEqual(got, value)
                        if nullable or wt.is_null_encoding():
                            self.assertIsNone(read_value(Reader(wt.encode(None)), info, column=True))

    def test_text_parameters_carry_a_long_length(self):
        info = read_type_info(Reader(bytes([0x63]) + (0x7FFFFFFF).to_bytes(4, 'little') + st.COLLATION))
        text = 'statement text'.encode('utf-16-le')
        r = Reader(len(text).to_bytes(4, 'little') + text + b'\xff\xff\xff\xff')
        self.assertEqual(read_value(r, info), 'statement text')
        self.assertIsNone(read_value(r, info))
        self.assertEqual(r.remaining(), 0)

    def test_sql_variant_parameters(self):
        # a value keeps its base type and properties; a character type's collation comes before its length
        info = read_type_info(Reader(bytes([0x62]) + (8016).to_bytes(4, 'little')))
        text = 'v\u00e9'.encode('utf-16-le')
        cases = [
            (bytes([0x38, 0]) + (-5).to_bytes(4, 'little', signed=True), 'int', -5),
            (bytes([0xE7, 7]) + st.COLLATION + (8).to_bytes(2, 'little') + text, 'nvarchar(4)', 'v\u00e9'),
            (bytes([0xA7, 7]) + st.COLLATION + (3).to_bytes(2, 'little') + b'ab', 'varchar(3)', 'ab'),
            (bytes([0x6A, 2, 10, 2, 1]) + (12345).to_bytes(8, 'little'), 'decimal(10,2)', '123.45'),
            (bytes([0x24, 0]) + bytes(range(16)), 'uniqueidentifier', '03020100-0504-0706-0809-0A0B0C0D0E0F'),
            (bytes([0x2A, 1, 0]) + (0).to_bytes(3, 'little') + (1).to_bytes(3, 'little'), 'datetime2(0)',
             '0001-01-02 00:00:00'),
            (bytes([0xA5, 2, 10, 0]) + b'\x01\x02', 'varbinary(10)', b'\x01\x02'),
            (bytes([0x30, 0, 200]), 'tinyint', 200),
            (bytes([0x32, 0, 1]), 'bit', 1),
        ]
        for body, base, want in cases:
            with self.subTest(want=want):
                r = Reader(len(body).to_bytes(4, 'little') + body)
                got = variant.unpack(read_value(r, info))
                self.assertEqual((got[0].sql(), got[1]), (base, want))
                self.assertEqual(r.remaining(), 0)
                # sent back to a client as it came
                self.assertEqual(WireType(T('sql_variant'), True, st.TDS74).encode(read_value(
                    Reader(len(body).to_bytes(4, 'little') + body), info)), len(body).to_bytes(4, 'little') + body)
        for bad in (bytes([0x6A, 1, 10]), bytes([0xF1, 0]), bytes([0x62, 0]), bytes([0x38, 0, 1])):
            with self.subTest(bad=bad.hex()), self.assertRaises(ProtocolError):
                read_value(Reader(len(bad).to_bytes(4, 'little') + bad), info)

    def test_plp_value_is_sent_in_chunks(self):
        wt = WireType(T('varbinary(max)'), True, st.TDS74, plp_chunk=4)
        raw = wt.encode(b'0123456789')
        self.assertEqual(raw[:8], (10).to_bytes(8, 'little'))
        self.assertEqual(raw[8:12], (4).to_bytes(4, 'little'))
        self.assertEqual(raw[-4:], b'\0\0\0\0')
        self.assertEqual(len(raw), 8 + 3 * 4 + 10 + 4)

    def test_malformed_values_raise_protocol_errors(self):
        cases = [
            (bytes([0x26, 3]), b''),                                   # INTN of length 3
            (bytes([0x6A, 17, 39, 0]), b''),                           # precision 39
            (bytes([0x2A, 8]), b''),                                   # scale 8
            (bytes([0xE7, 10, 0]) + st.COLLATION, b'\x20\x00abc'),     # length beyond the data
            (bytes([0xE7, 10, 0]) + st.COLLATION, b'\x03\x00abc'),     # odd UTF-16 length
            (bytes([0xA5, 0xFF, 0xFF]), (5).to_bytes(8, 'little') + (2).to_bytes(4, 'little') + b'ab' + b'\0' * 4),
            (bytes([0x28]), b'\x02\x00\x00'),                          # date of 2 bytes
            (bytes([0x29, 7]), b'\x05' + (864000000000).to_bytes(5, 'little')),  # time = 24:00
            (bytes([0x99]), b''),                                      # unknown type
        ]
        for info, value in cases:
            with self.subTest(info=info.hex()):
                with self.assertRaises(ProtocolError):
                    r = Reader(info + value)
                    read_value(r, read_type_info(r))


class LexerTest(unittest.TestCase):
    def test_statements_split_without_semicolons(self):
        sql = ("set textsize 100 set nocount on\nINSERT INTO t SELECT 1 UNION ALL SELECT 2\n"
               "UPDATE t SET a = 1 SELECT [a;b], 'x;y' FROM t; BEGIN TRAN BEGIN SELECT CASE WHEN 1=1 THEN 2 END END")
        stmts = [' '.join(t[1] for t in s) for s in split_statements(tokenize(sql))]
        self.assertEqual(stmts, ['set textsize 100', 'set nocount on', 'INSERT INTO t SELECT 1 UNION ALL SELECT 2',
                                 'UPDATE t SET a = 1', 'SELECT a;b , x;y FROM t', 'BEGIN TRAN',
                                 'SELECT CASE WHEN 1 = 1 THEN 2 END'])
        # a view's query runs to the end of the batch; ALTER TABLE keeps its DROP CONSTRAINT
        sql = ("ALTER TABLE t DROP CONSTRAINT f DROP TABLE u\nCREATE VIEW v AS SELECT a FROM t UNION SELECT 1 "
               "WITH CHECK OPTION")
        stmts = [' '.join(t[1] for t in s) for s in split_statements(tokenize(sql))]
        self.assertEqual(stmts, ['ALTER TABLE t DROP CONSTRAINT f', 'DROP TABLE u',
                                 'CREATE VIEW v AS SELECT a FROM t UNION SELECT 1 WITH CHECK OPTION'])
        # a literal without N holds what code page 1252 holds
        self.assertEqual([t[1] for t in tokenize("'caf\u00e9 \u041f' N'\u041f'")], ['caf\u00e9 ?', '\u041f'])

    def test_if_keeps_its_branches(self):
        sql = ("IF OBJECT_ID('t') IS NOT NULL DROP TABLE t CREATE TABLE t (a int) "
               "IF (@@TRANCOUNT = 0) SELECT 1 FROM x WHERE 0=1; SAVE TRANSACTION s1 "
               "IF 1 = 1 BEGIN SELECT 1 SELECT CASE WHEN 1=1 THEN 2 END END ELSE UPDATE t SET a = 1 SELECT 9")
        stmts = [' '.join(t[1] for t in s) for s in split_statements(tokenize(sql))]
        self.assertEqual(stmts, [
            "IF OBJECT_ID ( t ) IS NOT NULL DROP TABLE t", 'CREATE TABLE t ( a int )',
            'IF ( @@ TRANCOUNT = 0 ) SELECT 1 FROM x WHERE 0 = 1'.replace('@@ ', ''), 'SAVE TRANSACTION s1',
            'IF 1 = 1 BEGIN SELECT 1 SELECT CASE WHEN 1 = 1 THEN 2 END END ELSE UPDATE t SET a = 1', 'SELECT 9'])

    def test_procedure_body_keeps_the_rest_of_the_batch(self):
        stmts = split_statements(tokenize('CREATE PROCEDURE p @a int AS SELECT 1; SELECT 2'))
        self.assertEqual(len(stmts), 1)

    def test_unclosed_string(self):
        with self.assertRaises(SqlError) as cm:
            tokenize("SELECT 'abc")
        self.assertEqual(cm.exception.number, 105)


if __name__ == '__main__':
    unittest.main()


class CollationTest(unittest.TestCase):
    """Collation names, the five bytes column metadata announces and the code
    page of char/varchar/text data."""

    def test_names_give_their_bytes_and_code_page(self):
        # (name, LCID+flags+version and sort id as sent, Python codec of the data)
        cases = [
            ('SQL_Latin1_General_CP1_CI_AS', '0904d00034', 'cp1252'),
            ('sql_latin1_general_cp1_cs_as', '0904c00033', 'cp1252'),
            ('SQL_Latin1_General_CP1251_CI_AS', '0904d0006a', 'cp1251'),
            ('Cyrillic_General_CI_AS', '1904d00000', 'cp1251'),
            ('Japanese_CI_AS', '1104d00000', 'cp932'),
            ('Japanese_CS_AS_KS_WS', '1104000000', 'cp932'),
            ('Latin1_General_100_CI_AS_SC_UTF8', '0904d02400', 'utf-8'),
            ('Latin1_General_BIN', '0904000100', 'cp1252'),
            ('Latin1_General_BIN2', '0904000200', 'cp1252'),
            ('Chinese_PRC_CI_AI', '0408f00000', 'gbk'),
        ]
        for name, raw, codec in cases:
            with self.subTest(name=name):
                c = collations.lookup(name)
                self.assertEqual((c.bytes.hex(), c.codec), (raw, codec))
                # what a client announces decodes to the same code page
                self.assertEqual(collations.from_bytes(c.bytes).codec, codec)
        self.assertEqual(collations.from_bytes(b'\0' * 5).codec, 'cp1252')    # raw collation
        for bad in ('Klingon_CI_AS', 'Latin1_General', 'Latin1_General_CI_AS_UTF8', ''):
            with self.subTest(bad=bad), self.assertRaises(SqlError) as cm:
                collations.lookup(bad)
            self.assertEqual(cm.exception.number, 448)

    def test_data_travels_in_the_columns_code_page(self):
        # (collation, type, value): the value bytes are the code page's, and decode back
        cases = [
            ('Cyrillic_General_CI_AS', 'varchar(10)', '\u041f\u0440\u0438\u0432\u0435\u0442'),
            ('Japanese_CI_AS', 'varchar(20)', '\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8'),
            ('Latin1_General_100_CI_AS_SC_UTF8', 'varchar(max)', 'Gr\u00fc\u00dfe \u20ac'),
            ('Japanese_CI_AS', 'text', '\u65e5\u672c'),
            ('Cyrillic_General_CI_AS', 'nvarchar(10)', '\u041f\u0440\u0438'),
        ]
        for name, decl, value in cases:
            with self.subTest(name=name, decl=decl):
                c = collations.lookup(name)
                t = T(decl).collated(c)
                wt = WireType(t, True, st.TDS74, plp_chunk=3)
                info_bytes = wt.type_info(with_table=False)
                self.assertIn(c.bytes, info_bytes)
                info = read_type_info(Reader(info_bytes))
                body = wt._body(value)
                codec = 'utf-16-le' if decl.startswith('n') else c.codec
                self.assertEqual(body, value.encode(codec))
                self.assertEqual(read_value(Reader(wt.encode(value)), info, column=True), value)

    def test_lengths_count_bytes_of_the_code_page(self):
        ja = collations.lookup('Japanese_CI_AS')
        u8 = collations.lookup('Latin1_General_100_CI_AS_SC_UTF8')
        cy = collations.lookup('Cyrillic_General_CI_AS')
        # (type, value, stored form, truncation error)
        cases = [
            (T('varchar(5)').collated(ja), '\u65e5\u672c\u8a9e', '\u65e5\u672c', True),   # 6 bytes: 2 whole
            (T('char(5)').collated(ja), '\u65e5a', '\u65e5a  ', False),                     # padded to 5 bytes
            (T('varchar(4)').collated(u8), '\u20acx', '\u20acx', False),                    # 3 + 1 bytes
            (T('varchar(3)').collated(u8), '\u00e9\u00e9', '\u00e9', True),
            (T('varchar(10)').collated(cy), 'h\u00e9llo', 'h?llo', False),                  # no é in 1251
            (T('varchar(10)'), '\u041f\u0440', '??', False),                                # nor Cyrillic in 1252
        ]
        for t, value, stored, cut in cases:
            with self.subTest(t=t, value=value):
                self.assertEqual(to_storage(t, value), stored)
                self.assertEqual(st.truncates(t, value), cut)
