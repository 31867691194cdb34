"""TYPE_INFO and values on the wire, in both directions.

Writers turn a storage value (see sqltypes) into the bytes of a column or
RETURNVALUE; readers decode an RPC parameter into a storage value plus the
declared type it carries. Every length read from the wire is checked against
the bytes that are there."""
import struct
import uuid
from decimal import Decimal

from . import sqltypes as st
from . import collations, variant
from .sqltypes import SqlType, MAX
from .errors import ProtocolError, SqlError

_ORD0 = st._ORD0
_DAYS_1900 = st._DAYS_1900


def _time_len(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def _enc_time(ticks, scale):
    return (ticks // 10 ** (7 - scale)).to_bytes(_time_len(scale), 'little')


def _dec_bytes(text, precision):
    d = Decimal(text)
    size = 4 if precision <= 9 else 8 if precision <= 19 else 12 if precision <= 28 else 16
    mag = int(d.copy_abs().scaleb(-d.as_tuple().exponent, st.DEC)) if d else 0
    return size + 1, bytes([0 if d < 0 else 1]) + mag.to_bytes(size, 'little')


def _b_varchar(text):
    raw = text.encode('utf-16-le')
    return bytes([len(raw) // 2]) + raw


def _us_varchar(text):
    raw = text.encode('utf-16-le')
    return struct.pack('<H', len(raw) // 2) + raw


class WireType:
    """How one column travels: type byte, TYPE_INFO tail and value encoder."""

    def __init__(self, t, nullable, version, plp_chunk=4000, long_text_size=0):
        self.t, self.nullable, self.version, self.plp_chunk = t, nullable, version, plp_chunk
        n = t.name
        self.table_name = None
        self.plp = False
        if version < st.TDS73A and n in ('date', 'time', 'datetime2', 'datetimeoffset'):
            # Older clients know no date/time types: the server sends text.
            t = self.t = SqlType('nvarchar', 40 if n != 'date' else 10)
            n = 'nvarchar'
            self._downgraded = True
        if version < st.TDS72 and t.is_max:
            n = {'varchar': 'text', 'nvarchar': 'ntext', 'varbinary': 'image'}[n]
            t = self.t = SqlType(n).collated(t.collation)
        if version < st.TDS72 and n == 'xml':
            t = self.t = SqlType('ntext')
            n = 'ntext'
        self.name = n
        fixed = {'tinyint': (st.INT1, 1), 'smallint': (st.INT2, 2), 'int': (st.INT4, 4), 'bigint': (st.INT8, 8),
                 'bit': (st.BIT, 1), 'real': (st.FLT4, 4), 'float': (st.FLT8, 8), 'money': (st.MONEY, 8),
                 'smallmoney': (st.MONEY4, 4), 'datetime': (st.DATETIME, 8), 'smalldatetime': (st.DATETIM4, 4)}
        nullable_of = {'tinyint': st.INTN, 'smallint': st.INTN, 'int': st.INTN, 'bigint': st.INTN, 'bit': st.BITN,
                       'real': st.FLTN, 'float': st.FLTN, 'money': st.MONEYN, 'smallmoney': st.MONEYN,
                       'datetime': st.DATETIMN, 'smalldatetime': st.DATETIMN}
        if n in fixed:
            code, size = fixed[n]
            self.size = size
            if nullable:
                self.code, self.info = nullable_of[n], bytes([size])
            else:
                self.code, self.info = code, b''
        elif n in ('decimal', 'numeric'):
            self.code = st.DECIMALN if n == 'decimal' else st.NUMERICN
            size = _dec_bytes('0', t.precision)[0]
            self.info = bytes([size, t.precision, t.scale])
        elif n == 'uniqueidentifier':
            self.code, self.info = st.GUID, b'\x10'
        elif n == 'date':
            self.code, self.info = st.DATEN, b''
        elif n in ('time', 'datetime2', 'datetimeoffset'):
            self.code = {'time': st.TIMEN, 'datetime2': st.DATETIME2N, 'datetimeoffset': st.DATETIMEOFFSETN}[n]
            self.info = bytes([t.scale])
        elif n in ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary'):
            self.code = {'char': st.BIGCHAR, 'varchar': st.BIGVARCHR, 'nchar': st.NCHAR, 'nvarchar': st.NVARCHAR,
                         'binary': st.BIGBINARY, 'varbinary': st.BIGVARBIN}[n]
            if t.is_max and long_text_size and n in ('varchar', 'nvarchar'):
                # Not SQL Server: long text described with a USHORT size and
                # sent without PLP (values up to that size).
                size = min(long_text_size, 0xFFFE)
            elif t.is_max:
                self.plp, size = True, 0xFFFF
            else:
                size = t.length * (2 if n in ('nchar', 'nvarchar') else 1)
            self.info = struct.pack('<H', size)
            if n not in ('binary', 'varbinary'):
                self.info += (t.collation or collations.DEFAULT).bytes
        elif n in ('text', 'ntext', 'image'):
            self.code = {'text': st.TEXT, 'ntext': st.NTEXT, 'image': st.IMAGE}[n]
            self.info = struct.pack('<l', 0x7FFFFFFE if n == 'ntext' else 0x7FFFFFFF)
            if n != 'image':
                self.info += (t.collation or collations.DEFAULT).bytes
            self.table_name = ''
        elif n == 'xml':
            self.code, self.info, self.plp = st.XML, b'\x00', True
        elif n == 'sql_variant':
            self.code, self.info = st.SSVARIANT, struct.pack('<l', 8016)
        else:
            raise SqlError(206, 16, 'type %s cannot be sent' % n)

    def type_info(self, with_table=True):
        """TYPE_INFO bytes; with_table adds the table name of text/ntext/image."""
        out = bytes([self.code]) + self.info
        if with_table and self.table_name is not None:
            parts = [p for p in self.table_name.split('.') if p] or ['']
            if self.version >= st.TDS72:
                out += bytes([len(parts)]) + b''.join(_us_varchar(p) for p in parts)
            else:
                out += _us_varchar(self.table_name)
        return out

    def is_null_encoding(self):
        return self.code not in (st.INT1, st.INT2, st.INT4, st.INT8, st.BIT, st.FLT4, st.FLT8, st.MONEY,
                                 st.MONEY4, st.DATETIME, st.DATETIM4)

    def encode(self, v):
        """The value bytes of one column, storage value v (None = NULL)."""
        code = self.code
        if v is None:
            if self.plp:
                return struct.pack('<Q', st.PLP_NULL)
            if code in (st.BIGCHAR, st.BIGVARCHR, st.NCHAR, st.NVARCHAR, st.BIGBINARY, st.BIGVARBIN):
                return b'\xff\xff'
            if code == st.SSVARIANT:
                return b'\0\0\0\0'
            if not self.is_null_encoding():
                raise SqlError(515, 16, 'NULL in a NOT NULL column')
            return b'\0'
        body = self._body(v)
        if self.plp:
            if not body:
                return struct.pack('<Q', 0) + b'\0\0\0\0'
            out = [struct.pack('<Q', len(body))]
            step = max(1, self.plp_chunk)
            for i in range(0, len(body), step):
                chunk = body[i:i + step]
                out.append(struct.pack('<L', len(chunk)) + chunk)
            out.append(b'\0\0\0\0')
            return b''.join(out)
        if code in (st.BIGCHAR, st.BIGVARCHR, st.NCHAR, st.NVARCHAR, st.BIGBINARY, st.BIGVARBIN):
            return struct.pack('<H', len(body)) + body
        if code in (st.TEXT, st.NTEXT, st.IMAGE):
            return b'\x10' + b'\0' * 16 + b'\0' * 8 + struct.pack('<l', len(body)) + body
        if code == st.SSVARIANT:
            return struct.pack('<l', len(body)) + body
        if self.is_null_encoding():
            return bytes([len(body)]) + body
        return body

    def _body(self, v):
        n, t = self.name, self.t
        if n in st.INT_RANGES:
            return int(v).to_bytes(self.size, 'little', signed=n != 'tinyint')
        if n == 'bit':
            return b'\x01' if v else b'\x00'
        if n == 'real':
            return struct.pack('<f', v)
        if n == 'float':
            return struct.pack('<d', v)
        if n in ('money', 'smallmoney'):
            units = int(Decimal(v).scaleb(4, st.DEC))
            if n == 'smallmoney':
                return struct.pack('<l', units)
            return struct.pack('<lL', units >> 32, units & 0xFFFFFFFF)
        if n in ('decimal', 'numeric'):
            return _dec_bytes(v, t.precision)[1]
        if n == 'uniqueidentifier':
            return uuid.UUID(v).bytes_le
        if n in ('datetime', 'smalldatetime', 'date', 'time', 'datetime2', 'datetimeoffset'):
            days, ticks, offset = st.parse_temporal(v)
            if n == 'date':
                return days.to_bytes(3, 'little')
            if n == 'time':
                return _enc_time(ticks, t.scale)
            if n == 'datetime2':
                return _enc_time(ticks, t.scale) + days.to_bytes(3, 'little')
            if n == 'datetimeoffset':
                total = days * st.TICKS_PER_DAY + ticks - offset * 600000000
                d, tk = divmod(total, st.TICKS_PER_DAY)
                return _enc_time(tk, t.scale) + d.to_bytes(3, 'little') + struct.pack('<h', offset)
            if n == 'datetime':
                u = st._datetime_ticks300(ticks)
                return struct.pack('<lL', days - _DAYS_1900, u)
            minutes = ticks // 600000000
            return struct.pack('<HH', days - _DAYS_1900, minutes)
        if n in ('char', 'varchar', 'text'):
            return str(v).encode(collations.codec_of(t), 'replace')
        if n in ('nchar', 'nvarchar', 'ntext', 'xml'):
            return str(v).encode('utf-16-le')
        if n in ('binary', 'varbinary', 'image'):
            return bytes(v)
        if n == 'sql_variant':
            # base type, its properties (MS-TDS 2.2.5.5.4), the value
            bt, v = variant.unpack(v)
            inner = WireType(bt, False, self.version)
            return bytes([inner.code]) + variant.properties(inner.code, inner.info) + inner._body(v)
        raise SqlError(206, 16, 'cannot encode %s' % n)


# ---------------------------------------------------------------------------
# Reading TYPE_INFO and values from a client message


class Reader:
    """Bounds-checked cursor over one received message."""

    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ProtocolError('message ends inside a field (need %d bytes at %d of %d)'
                                % (n, self.pos, len(self.data)))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return bytes(out)

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack('<H', self.take(2))[0]

    def u32(self):
        return struct.unpack('<L', self.take(4))[0]

    def i32(self):
        return struct.unpack('<l', self.take(4))[0]

    def u64(self):
        return struct.unpack('<Q', self.take(8))[0]

    def b_varchar(self):
        return self.take(self.u8() * 2).decode('utf-16-le', 'replace')

    def us_varchar(self):
        return self.take(self.u16() * 2).decode('utf-16-le', 'replace')


_INTN_NAMES = {1: 'tinyint', 2: 'smallint', 4: 'int', 8: 'bigint'}


TVP = 0xF3
TVP_NULL = 0xFFFF
TVP_DEFAULT_COLUMN = 0x0200
TVP_MAX_COLUMNS = 1024


class TableTypeRef:
    """The type of a table-valued parameter as the client names it."""

    name = 'table'

    def __init__(self, db, schema, type_name):
        self.db, self.schema, self.type_name = db, schema, type_name

    def sql(self):
        return '.'.join(x for x in (self.db, self.schema, self.type_name) if x)


class TvpValue(dict):
    """A table-valued parameter's columns and rows (storage values); the
    column types are kept in `types` (SqlType per column, None for a column
    whose values the client left to the default)."""


def read_tvp(r, info):
    """TVP_COLMETADATA, the optional ordering tokens, TVP_END, rows, TVP_END."""
    count = r.u16()
    if count == TVP_NULL:
        r_end = r.u8()
        if r_end != 0:
            raise ProtocolError('null table-valued parameter not followed by TVP_END')
        r_end = r.u8()
        if r_end != 0:
            raise ProtocolError('null table-valued parameter with rows')
        return None
    if not 1 <= count <= TVP_MAX_COLUMNS:
        raise ProtocolError('table-valued parameter with %d columns' % count)
    columns, infos = [], []
    for _ in range(count):
        r.u32()                   # user type
        flags = r.u16()
        cinfo = read_type_info(r, nested=True)
        name = r.b_varchar()
        columns.append({'name': name, 'type': cinfo['type'].sql(), 'default': bool(flags & TVP_DEFAULT_COLUMN)})
        infos.append(cinfo if not flags & TVP_DEFAULT_COLUMN else None)
    while True:
        token = r.u8()
        if token == 0x00:
            break
        if token == 0x10:         # TVP_ORDER_UNIQUE: (column, flags) pairs
            n = r.u16()
            r.take(3 * n)
        elif token == 0x11:       # TVP_COLUMN_ORDERING: column numbers
            n = r.u16()
            r.take(2 * n)
        else:
            raise ProtocolError('table-valued parameter metadata token 0x%02X' % token)
    rows = []
    while True:
        token = r.u8()
        if token == 0x00:
            break
        if token != 0x01:
            raise ProtocolError('table-valued parameter row token 0x%02X' % token)
        rows.append([read_value(r, ci) if ci is not None else None for ci in infos])
    value = TvpValue(type=info['type'].sql(), columns=columns, rows=rows)
    value.types = [ci['type'] if ci is not None else None for ci in infos]
    return value


def read_type_info(r, nested=False):
    """Reads TYPE_INFO; returns a dict with 'code', 'type' (SqlType) and the raw fields.

    nested: a column of a table-valued parameter (which holds no such parameter)."""
    start = r.pos
    code = r.u8()
    info = {'code': code}
    fixed = {st.INT1: 'tinyint', st.INT2: 'smallint', st.INT4: 'int', st.INT8: 'bigint', st.BIT: 'bit',
             st.FLT4: 'real', st.FLT8: 'float', st.MONEY: 'money', st.MONEY4: 'smallmoney',
             st.DATETIME: 'datetime', st.DATETIM4: 'smalldatetime', st.NULLTYPE: 'int'}
    if code in fixed:
        info['type'] = SqlType(fixed[code])
        info['size'] = {st.INT1: 1, st.INT2: 2, st.INT4: 4, st.INT8: 8, st.BIT: 1, st.FLT4: 4, st.FLT8: 8,
                        st.MONEY: 8, st.MONEY4: 4, st.DATETIME: 8, st.DATETIM4: 4, st.NULLTYPE: 0}[code]
        info['fixed'] = True
    elif code in (st.INTN, st.BITN, st.FLTN, st.MONEYN, st.DATETIMN, st.GUID):
        size = r.u8()
        info['size'] = size
        try:
            name = {st.INTN: _INTN_NAMES, st.BITN: {1: 'bit'}, st.FLTN: {4: 'real', 8: 'float'},
                    st.MONEYN: {4: 'smallmoney', 8: 'money'}, st.DATETIMN: {4: 'smalldatetime', 8: 'datetime'},
                    st.GUID: {16: 'uniqueidentifier'}}[code][size]
        except KeyError:
            raise ProtocolError('type 0x%02X with length %d' % (code, size))
        info['type'] = SqlType(name)
    elif code in (st.DECIMALN, st.NUMERICN, st.DECIMAL, st.NUMERIC):
        size, prec, scale = r.u8(), r.u8(), r.u8()
        # 5, 9, 13 or 17 bytes as the precision needs; FreeTDS's bulk copy announces fewer
        # (6 for precision 10), which SQL Server takes
        if not 2 <= size <= 17 or not 1 <= prec <= 38 or scale > prec:
            raise ProtocolError('decimal TYPE_INFO %d/%d/%d' % (size, prec, scale))
        info.update(size=size, type=SqlType('decimal' if code in (st.DECIMALN, st.DECIMAL) else 'numeric',
                                            precision=prec, scale=scale))
    elif code == st.DATEN:
        info['type'] = SqlType('date')
    elif code in (st.TIMEN, st.DATETIME2N, st.DATETIMEOFFSETN):
        scale = r.u8()
        if scale > 7:
            raise ProtocolError('time scale %d' % scale)
        info['type'] = SqlType({st.TIMEN: 'time', st.DATETIME2N: 'datetime2',
                                st.DATETIMEOFFSETN: 'datetimeoffset'}[code], scale=scale)
    elif code in (st.BIGCHAR, st.BIGVARCHR, st.NCHAR, st.NVARCHAR, st.BIGBINARY, st.BIGVARBIN,
                  st.CHAR, st.VARCHAR, st.BINARY, st.VARBINARY):
        short = code in (st.CHAR, st.VARCHAR, st.BINARY, st.VARBINARY)
        size = r.u8() if short else r.u16()
        name = {st.BIGCHAR: 'char', st.BIGVARCHR: 'varchar', st.NCHAR: 'nchar', st.NVARCHAR: 'nvarchar',
                st.BIGBINARY: 'binary', st.BIGVARBIN: 'varbinary', st.CHAR: 'char', st.VARCHAR: 'varchar',
                st.BINARY: 'binary', st.VARBINARY: 'varbinary'}[code]
        if name in ('char', 'varchar', 'nchar', 'nvarchar'):
            info['collation'] = r.take(5) if not short else st.COLLATION
        info['size'] = size
        info['short'] = short
        if size == 0xFFFF and not short:
            info['plp'] = True
            length = MAX
        else:
            length = size // 2 if name.startswith('n') else size
            if length == 0:
                length = 1
            if length > (4000 if name.startswith('n') else 8000):
                raise ProtocolError('length %d for %s' % (size, name))
        info['type'] = SqlType(name, length)
    elif code in (st.TEXT, st.NTEXT, st.IMAGE):
        info['size'] = r.u32()
        if code != st.IMAGE:
            info['collation'] = r.take(5)
        info['type'] = SqlType({st.TEXT: 'text', st.NTEXT: 'ntext', st.IMAGE: 'image'}[code])
    elif code == st.XML:
        if r.u8():
            r.b_varchar(), r.b_varchar(), r.us_varchar()
        info['plp'] = True
        info['type'] = SqlType('xml')
    elif code == st.SSVARIANT:
        info['size'] = r.u32()
        info['type'] = SqlType('sql_variant')
    elif code == TVP and not nested:
        # TVP_TYPENAME: database (sent empty), schema, type name
        db, schema, name = r.b_varchar(), r.b_varchar(), r.b_varchar()
        if not name:
            raise ProtocolError('table-valued parameter without a type name')
        info['type'] = TableTypeRef(db, schema, name)
    else:
        raise ProtocolError('unknown type 0x%02X' % code)
    if 'collation' in info and info['type'].name in ('char', 'varchar', 'text'):
        # the client's data is in the code page its collation names
        info['codec'] = collations.from_bytes(info['collation']).codec
    info['raw'] = bytes(r.data[start:r.pos])
    return info


def _read_plp(r):
    total = r.u64()
    if total == st.PLP_NULL:
        return None
    parts = []
    got = 0
    while True:
        n = r.u32()
        if n == 0:
            break
        parts.append(r.take(n))
        got += n
    data = b''.join(parts)
    if total != st.PLP_UNKNOWN and total != len(data):
        raise ProtocolError('PLP length %d but chunks hold %d' % (total, len(data)))
    return data


def _dec_time(raw, scale):
    return int.from_bytes(raw, 'little') * 10 ** (7 - scale)


def read_value(r, info, column=False):
    """Reads one value of the given TYPE_INFO; returns its storage form or None.

    column: the value is column data (text types with a text pointer) rather
    than an RPC parameter."""
    code, t = info['code'], info['type']
    if code == TVP:
        return read_tvp(r, info)
    if info.get('fixed'):
        if code == st.NULLTYPE:
            return None
        raw = r.take(info['size'])
    elif info.get('plp'):
        raw = _read_plp(r)
        if raw is None:
            return None
    elif code in (st.BIGCHAR, st.BIGVARCHR, st.NCHAR, st.NVARCHAR, st.BIGBINARY, st.BIGVARBIN):
        size = r.u16()
        if size == 0xFFFF:
            return None
        raw = r.take(size)
    elif code in (st.CHAR, st.VARCHAR, st.BINARY, st.VARBINARY):
        size = r.u8()
        if size == 0xFF:
            return None
        raw = r.take(size)
    elif code in (st.TEXT, st.NTEXT, st.IMAGE):
        if column:
            # column data: text pointer length (0 = NULL), pointer, timestamp, LONG length
            ptr = r.u8()
            if ptr == 0:
                return None
            r.take(ptr + 8)
            size = r.i32()
        else:
            # RPC parameter data carries no text pointer: LONG length, -1 = NULL
            size = r.i32()
            if size == -1:
                return None
        if size < 0:
            raise ProtocolError('negative text length %d' % size)
        raw = r.take(size)
    elif code == st.SSVARIANT:
        size = r.u32()
        if size == 0:
            return None
        sub = Reader(r.take(size))
        base, nprops = sub.u8(), sub.u8()
        props = sub.take(nprops)
        rest = sub.take(sub.remaining())
        # The properties are TYPE_INFO without the length byte of the N types, a
        # character type's collation before its length.
        head = variant.type_info_of(base, props)
        try:
            inner = read_type_info(Reader(head))
        except ProtocolError:
            raise ProtocolError('sql_variant base type 0x%02X' % base)
        if inner.get('plp') or base in (st.TEXT, st.NTEXT, st.IMAGE, st.XML, st.SSVARIANT, st.UDT):
            raise ProtocolError('sql_variant cannot hold type 0x%02X' % base)
        if len(head) != len(inner['raw']):
            raise ProtocolError('sql_variant properties of 0x%02X have the wrong length' % base)
        if inner.get('fixed') and len(rest) != inner['size']:
            raise ProtocolError('sql_variant value of 0x%02X has %d bytes' % (base, len(rest)))
        value = _decode(inner['type'], inner['code'], rest, inner.get('codec'))
        base_type = inner['type']
        if 'collation' in inner:
            base_type = base_type.collated(collations.from_bytes(inner['collation']))
        try:
            return variant.pack(base_type, value)
        except SqlError:
            return value        # (a NaN float) refused where it is used, as other parameters are
    else:
        size = r.u8()
        if size == 0:
            return None
        raw = r.take(size)
    return _decode(t, code, raw, info.get('codec'))


def _decode(t, code, raw, codec=None):
    n = t.name
    try:
        if n in st.INT_RANGES:
            if len(raw) not in (1, 2, 4, 8):
                raise ProtocolError('integer of %d bytes' % len(raw))
            return int.from_bytes(raw, 'little', signed=n != 'tinyint')
        if n == 'bit':
            return 1 if raw[0] else 0
        if n in ('real', 'float'):
            return st.client_float(struct.unpack('<f' if n == 'real' else '<d', raw)[0])
        if n == 'money':
            hi, lo = struct.unpack('<lL', raw)
            return format(Decimal((hi << 32) | lo).scaleb(-4, st.DEC), 'f')
        if n == 'smallmoney':
            return format(Decimal(struct.unpack('<l', raw)[0]).scaleb(-4, st.DEC), 'f')
        if n in ('decimal', 'numeric'):
            if len(raw) < 2:
                raise ProtocolError('decimal of %d bytes' % len(raw))
            mag = int.from_bytes(raw[1:], 'little')
            d = Decimal(mag if raw[0] else -mag).scaleb(-t.scale, st.DEC)
            return st.to_storage(t, d)
        if n == 'uniqueidentifier':
            return str(uuid.UUID(bytes_le=raw)).upper()
        if n in ('char', 'varchar', 'text'):
            return raw.decode(codec or collations.codec_of(t), 'replace')
        if n in ('nchar', 'nvarchar', 'ntext', 'xml'):
            if len(raw) % 2:
                raise ProtocolError('odd UTF-16 length %d' % len(raw))
            return raw.decode('utf-16-le', 'replace')
        if n in ('binary', 'varbinary', 'image'):
            return raw
        if n == 'date':
            if len(raw) != 3:
                raise ProtocolError('date of %d bytes' % len(raw))
            return st.fmt_date(int.from_bytes(raw, 'little'))
        if n in ('time', 'datetime2', 'datetimeoffset'):
            tl = _time_len(t.scale)
            want = tl + (0 if n == 'time' else 3) + (2 if n == 'datetimeoffset' else 0)
            if len(raw) != want:
                raise ProtocolError('%s of %d bytes' % (n, len(raw)))
            ticks = _dec_time(raw[:tl], t.scale)
            if ticks >= st.TICKS_PER_DAY:
                raise ProtocolError('time beyond one day')
            if n == 'time':
                return st.fmt_time(ticks, t.scale)
            days = int.from_bytes(raw[tl:tl + 3], 'little')
            if n == 'datetime2':
                return st.fmt_date(days) + ' ' + st.fmt_time(ticks, t.scale)
            offset = struct.unpack('<h', raw[tl + 3:])[0]
            total = days * st.TICKS_PER_DAY + ticks + offset * 600000000
            d, tk = divmod(total, st.TICKS_PER_DAY)
            return st.fmt_date(d) + ' ' + st.fmt_time(tk, t.scale) + ' ' + st.fmt_offset(offset)
        if n == 'datetime':
            days, u = struct.unpack('<lL', raw)
            ticks = u * 100000 // 3
            return st.fmt_temporal('datetime', None, _DAYS_1900 + days, ticks, 0)
        if n == 'smalldatetime':
            days, minutes = struct.unpack('<HH', raw)
            return st.fmt_temporal('smalldatetime', None, _DAYS_1900 + days, minutes * 600000000, 0)
    except (struct.error, ValueError, OverflowError, IndexError) as e:
        raise ProtocolError('bad %s value: %s' % (n, e))
    raise ProtocolError('cannot decode %s' % n)
