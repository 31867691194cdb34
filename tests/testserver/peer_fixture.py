"""Shared data for the peer tests: a table with every type and value normalisers.

Each peer decodes the rows of `peer_types`; the tests compare what it decoded
with what SQLite holds, after bringing both to the precision that the peer
can represent."""
import datetime
import os
import sys
import uuid
from decimal import Decimal

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from testserver import sqltypes as st  # noqa: E402

USER, PASSWORD = 'sa', 'Loopback#1'

# (column, declared type, value literal of row 1, value literal of row 3)
COLUMNS = [
    ('ti', 'tinyint', '255', '0'),
    ('si', 'smallint', '-32768', '32767'),
    ('i', 'int', '2147483647', '-2147483648'),
    ('bi', 'bigint', '9223372036854775807', '-9223372036854775808'),
    ('b', 'bit', '1', '0'),
    ('dec', 'decimal(38,10)', '1234567890123456789012345678.0123456789', '-0.0000000001'),
    ('num', 'numeric(5,2)', '-123.45', '999.99'),
    ('m', 'money', '922337203685477.5807', '-922337203685477.5808'),
    ('sm', 'smallmoney', '-214748.3648', '214748.3647'),
    ('f', 'float', '3.141592653589793', '-1.5e300'),
    ('r', 'real', '0.5', '-3.25'),
    ('c', 'char(5)', "'ab'", "'abcde'"),
    ('vc', 'varchar(50)', "'hello'", "''"),
    ('nc', 'nchar(3)', "N'\u00fc'", "N'xyz'"),
    ('nvc', 'nvarchar(40)', "N'gr\u00fc\u00dfe \u20ac'", "N''"),
    ('vcm', 'varchar(max)', "'" + 'x' * 9000 + "'", "'short'"),
    ('nvcm', 'nvarchar(max)', "N'" + '\u00e9' * 5000 + "'", "N''"),
    ('txt', 'text', "'text value'", "'t'"),
    ('ntx', 'ntext', "N'ntext \u00fc'", "N'n'"),
    ('img', 'image', '0x01020304', '0x00'),
    ('bin', 'binary(4)', '0xABCD', '0x01020304'),
    ('vb', 'varbinary(10)', '0x00FF', '0x'),
    ('vbm', 'varbinary(max)', '0x' + '5A' * 9000, '0x01'),
    ('g', 'uniqueidentifier', "'6F9619FF-8B86-D011-B42D-00C04FC964FF'", "'00000000-0000-0000-0000-000000000001'"),
    ('d', 'date', "'2024-02-29'", "'0001-01-01'"),
    ('t0', 'time(0)', "'23:59:59'", "'00:00:00'"),
    ('t7', 'time(7)', "'12:34:56.1234567'", "'23:59:59.9999999'"),
    ('dt', 'datetime', "'2024-01-02 03:04:05.997'", "'1753-01-01 00:00:00'"),
    ('sdt', 'smalldatetime', "'2024-01-02 03:04:29'", "'1900-01-01 00:00'"),
    ('dt2', 'datetime2(7)', "'2024-01-02 03:04:05.1234567'", "'9999-12-31 23:59:59.9999999'"),
    ('dt23', 'datetime2(3)', "'2001-01-01 00:00:00.123'", "'0001-01-01 00:00:00'"),
    ('dto', 'datetimeoffset(7)', "'2024-01-02 03:04:05.1234567 +05:30'", "'2000-06-30 23:30:00 -08:00'"),
    ('x', 'xml', "N'<r a=\"1\"/>'", "N'<e/>'"),
    ('v', 'sql_variant', '42', "N'variant text'"),
]
NAMES = [c[0] for c in COLUMNS]
TYPES = {c[0]: c[1] for c in COLUMNS}


def setup_sql():
    cols = ', '.join('%s %s NULL' % (n, t) for n, t, _, _ in COLUMNS)
    return [
        'CREATE TABLE peer_types (id int NOT NULL PRIMARY KEY, %s)' % cols,
        'INSERT INTO peer_types (id, %s) VALUES (1, %s)' % (', '.join(NAMES), ', '.join(c[2] for c in COLUMNS)),
        'INSERT INTO peer_types (id) VALUES (2)',
        'INSERT INTO peer_types (id, %s) VALUES (3, %s)' % (', '.join(NAMES), ', '.join(c[3] for c in COLUMNS)),
    ]


def stored_rows(server):
    """The rows of peer_types as SQLite holds them, ordered by id."""
    con = server.sqlite()
    try:
        return con.execute('SELECT id, %s FROM peer_types ORDER BY id' % ', '.join(NAMES)).fetchall()
    finally:
        con.close()


def base(decl):
    return decl.split('(')[0]


def temporal(decl, value):
    """(days, 100 ns ticks, offset minutes) of a storage text or a Python date/time."""
    if isinstance(value, datetime.datetime):
        off = value.utcoffset()
        text = '%04d-%02d-%02d %02d:%02d:%02d.%06d' % (value.year, value.month, value.day, value.hour,
                                                       value.minute, value.second, value.microsecond)
        days, ticks, _ = st.parse_temporal(text)
        return days, ticks, int(off.total_seconds() // 60) if off is not None else 0
    if isinstance(value, datetime.date):
        return st.parse_temporal('%04d-%02d-%02d' % (value.year, value.month, value.day))
    if isinstance(value, datetime.time):
        return st.parse_temporal(value.strftime('%H:%M:%S.%f'))
    return st.parse_temporal(str(value))


def canon(decl, value, tick_unit=1):
    """A comparable form of a value of type decl; tick_unit truncates times (10 = microseconds)."""
    if value is None:
        return None
    b = base(decl)
    if b in ('tinyint', 'smallint', 'int', 'bigint', 'bit'):
        return int(value)
    if b in ('decimal', 'numeric', 'money', 'smallmoney'):
        return Decimal(str(value)).normalize()
    if b in ('float', 'real'):
        return float(value)
    if b in ('binary', 'varbinary', 'image'):
        return bytes(value)
    if b == 'uniqueidentifier':
        return str(uuid.UUID(str(value))).upper()
    if b in ('date', 'time', 'datetime2', 'datetimeoffset', 'datetime', 'smalldatetime'):
        days, ticks, offset = temporal(decl, value)
        if b == 'date':
            ticks = 0
        if b == 'time':
            days = 0
        return days, ticks // tick_unit * tick_unit, offset
    return value
