"""SQL Server data types: declarations, TYPE_INFO, wire values and storage forms.

Every value is kept in one canonical *storage form* that SQLite holds and that
tests compare with what a client decoded:

  integers, bit           int
  float, real             float (real rounded to single precision)
  decimal, numeric,
  money, smallmoney       str, exactly `scale` digits after the point
  character types, xml    str (char/nchar padded to their length)
  binary types            bytes (binary padded with zero bytes)
  uniqueidentifier        str, 36 upper-case characters
  date                    'YYYY-MM-DD'
  time(s)                 'HH:MM:SS[.f*s]'
  datetime2(s)            'YYYY-MM-DD HH:MM:SS[.f*s]'
  datetimeoffset(s)       'YYYY-MM-DD HH:MM:SS[.f*s] +HH:MM' (local time)
  datetime                'YYYY-MM-DD HH:MM:SS.fff' (1/300 s steps)
  smalldatetime           'YYYY-MM-DD HH:MM:00'
  sql_variant             int, float, str or bytes (the base type follows)
"""
import datetime
import re
import struct
import threading
import uuid
from decimal import Decimal, ROUND_HALF_UP, ROUND_DOWN, InvalidOperation, Context

DEC = Context(prec=100)

from .errors import SqlError
from .collations import codec_of, cut_bytes, byte_length

# Type bytes (MS-TDS 2.2.5.4).
NULLTYPE = 0x1F
INT1, BIT, INT2, INT4, INT8 = 0x30, 0x32, 0x34, 0x38, 0x7F
DATETIM4, FLT4, MONEY, DATETIME, FLT8, MONEY4 = 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A
GUID, INTN, DECIMAL, NUMERIC, BITN = 0x24, 0x26, 0x37, 0x3F, 0x68
DECIMALN, NUMERICN, FLTN, MONEYN, DATETIMN = 0x6A, 0x6C, 0x6D, 0x6E, 0x6F
DATEN, TIMEN, DATETIME2N, DATETIMEOFFSETN = 0x28, 0x29, 0x2A, 0x2B
CHAR, VARCHAR, BINARY, VARBINARY = 0x2F, 0x27, 0x2D, 0x25
BIGVARBIN, BIGVARCHR, BIGBINARY, BIGCHAR = 0xA5, 0xA7, 0xAD, 0xAF
NVARCHAR, NCHAR, XML, UDT = 0xE7, 0xEF, 0xF1, 0xF0
TEXT, IMAGE, NTEXT, SSVARIANT = 0x23, 0x22, 0x63, 0x62

# SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, case/accent/kana/width flags, sort id 52.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
CODEPAGE = 'cp1252'
PLP_NULL = 0xFFFFFFFFFFFFFFFF
PLP_UNKNOWN = 0xFFFFFFFFFFFFFFFE
MAX = -1  # length of a (max) type

TDS71, TDS72, TDS73A, TDS73B, TDS74 = 0x71000001, 0x72090002, 0x730A0003, 0x730B0003, 0x74000004

FIXED_NAMES = {
    'tinyint', 'smallint', 'int', 'bigint', 'bit', 'money', 'smallmoney', 'float', 'real',
    'text', 'ntext', 'image', 'uniqueidentifier', 'date', 'datetime', 'smalldatetime',
    'xml', 'sql_variant',
}
LENGTH_NAMES = {'char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary'}
SCALE_NAMES = {'time', 'datetime2', 'datetimeoffset'}
PREC_NAMES = {'decimal', 'numeric'}
ALIASES = {'integer': 'int', 'dec': 'decimal', 'sysname': 'nvarchar', 'double precision': 'float',
           'rowversion': 'binary', 'timestamp': 'binary', 'character': 'char'}


# The CLR system types: kept by their names in the catalog (systypes,
# syscolumns xtype 240 with their own xusertype), stored and sent as varbinary
# of their largest size (a client reads their bytes; nothing here computes
# with them).
CLR_TYPES = {'hierarchyid': (128, 892), 'geography': (129, MAX), 'geometry': (130, MAX)}


class SqlType:
    """A declared SQL Server type: name plus length, precision and scale."""

    udt = None   # the CLR type's name (hierarchyid, geometry, geography) of a varbinary

    def __init__(self, name, length=None, precision=None, scale=None):
        name = name.lower()
        udt = name if name in CLR_TYPES else None
        if udt:
            name, length = 'varbinary', CLR_TYPES[udt][1]
        if name == 'sysname':
            length = 128
        if name in ('rowversion', 'timestamp'):
            length = 8
        name = ALIASES.get(name, name)
        if name not in FIXED_NAMES | LENGTH_NAMES | SCALE_NAMES | PREC_NAMES:
            raise SqlError(2715, 16, "Column, parameter, or variable: cannot find data type %s." % name)
        if name in LENGTH_NAMES:
            if length is None:
                length = 1
            limit = 4000 if name.startswith('n') else 8000
            if length != MAX and not 1 <= length <= limit:
                raise SqlError(131, 16, "The size (%d) given to the type '%s' exceeds the maximum allowed (%d)."
                               % (length, name, limit))
        if name in PREC_NAMES:
            precision = 18 if precision is None else precision
            scale = 0 if scale is None else scale
            if not 1 <= precision <= 38 or not 0 <= scale <= precision:
                raise SqlError(2750, 16, "Column or parameter has specified an invalid precision or scale.")
        if name == 'money':
            precision, scale = 19, 4
        if name == 'smallmoney':
            precision, scale = 10, 4
        if name in SCALE_NAMES:
            scale = 7 if scale is None else scale
            if not 0 <= scale <= 7:
                raise SqlError(1002, 16, "Specified scale %d is invalid." % scale)
        if name == 'float' and length is not None:
            # float(n): n <= 24 is real
            if length <= 24:
                name = 'real'
            length = None
        self.name, self.length, self.precision, self.scale = name, length, precision, scale
        self.udt = udt
        self.collation = None      # a Collation of a text type; None: the server's

    def collated(self, collation):
        """This type under another collation (a copy; text types only)."""
        t = SqlType(self.name, self.length, self.precision, self.scale)
        t.collation = collation
        return t

    def __repr__(self):
        return self.sql()

    def __eq__(self, other):
        return isinstance(other, SqlType) and self.sql() == other.sql()

    def sql(self):
        if self.udt:
            return self.udt
        if self.name in LENGTH_NAMES:
            return '%s(%s)' % (self.name, 'max' if self.length == MAX else self.length)
        if self.name in PREC_NAMES:
            return '%s(%d,%d)' % (self.name, self.precision, self.scale)
        if self.name in SCALE_NAMES:
            return '%s(%d)' % (self.name, self.scale)
        return self.name

    @property
    def is_max(self):
        return self.length == MAX

    @property
    def sqlite_affinity(self):
        if self.name in ('tinyint', 'smallint', 'int', 'bigint', 'bit'):
            return 'INTEGER'
        if self.name in ('float', 'real'):
            return 'REAL'
        if self.name in ('binary', 'varbinary', 'image'):
            return 'BLOB'
        if self.name == 'sql_variant':
            return ''
        return 'TEXT'


def parse_type(tokens, pos=0):
    """Parses a type from a list of lexer tokens starting at pos.

    Returns (SqlType, next position). Tokens are (kind, text) pairs."""
    if pos >= len(tokens) or tokens[pos][0] not in ('ident', 'qident'):
        raise SqlError(102, 15, "Incorrect syntax: a data type was expected.")
    name = tokens[pos][1].lower()
    pos += 1
    if name == 'double' and pos < len(tokens) and tokens[pos][1].lower() == 'precision':
        name, pos = 'float', pos + 1
    args = []
    if pos < len(tokens) and tokens[pos][1] == '(':
        pos += 1
        while pos < len(tokens) and tokens[pos][1] != ')':
            text = tokens[pos][1]
            if text != ',':
                if text.lower() == 'max':
                    args.append(MAX)
                else:
                    try:
                        args.append(int(text))
                    except ValueError:
                        raise SqlError(102, 15, "Incorrect syntax near '%s'." % text)
            pos += 1
        pos += 1
    n = ALIASES.get(name, name)
    if n in PREC_NAMES:
        t = SqlType(name, precision=args[0] if args else None, scale=args[1] if len(args) > 1 else None)
    elif n in SCALE_NAMES:
        t = SqlType(name, scale=args[0] if args else None)
    else:
        t = SqlType(name, length=args[0] if args else None)
    return t, pos


def cast_type(tokens):
    """The type of CAST(x AS type) / CONVERT(type, x): a length type without a
    length is 30 long there."""
    t, pos = parse_type(tokens)
    if t.name in LENGTH_NAMES and not (len(tokens) > 1 and tokens[1][1] == '('):
        t = SqlType(t.name, 30)
    return t, pos


# ---------------------------------------------------------------------------
# Temporal values: (days since 0001-01-01, 100 ns ticks since midnight, offset minutes)

_DT_RE = re.compile(
    r"^\s*(?:(\d{4})-?(\d{2})-?(\d{2}))?(?:[T ]?\s*(\d{1,2}):(\d{2})(?::(\d{2})(?:[.:](\d{1,9}))?)?\s*(AM|PM)?)?"
    r"\s*(?:(Z)|([+-])(\d{2}):?(\d{2}))?\s*$", re.I)
TICKS_PER_DAY = 864000000000
_ORD0 = datetime.date(1, 1, 1).toordinal()
_DAYS_1900 = datetime.date(1900, 1, 1).toordinal() - _ORD0


# a date of numbers with / . or - between them, and a time after it: 12/31/2020 13:05, 31.12.20
_NUMERIC_DATE = re.compile(r"^\s*(\d{1,4})([/.-])(\d{1,2})\2(\d{1,4})(?:\s+(.*?))?\s*$")

# the order of a numeric date's parts for CONVERT's styles (no style: SET DATEFORMAT mdy)
DATE_STYLE_ORDER = {None: 'mdy', 0: 'mdy', 100: 'mdy', 1: 'mdy', 101: 'mdy', 10: 'mdy', 110: 'mdy', 3: 'dmy',
                    103: 'dmy', 4: 'dmy', 104: 'dmy', 5: 'dmy', 105: 'dmy', 2: 'ymd', 102: 'ymd', 11: 'ymd',
                    111: 'ymd'}


def numeric_date(text, style=None):
    """'12/31/2020 10:00' (no style, DATEFORMAT mdy) or the form of a CONVERT style as ISO text
    ('2020-12-31 10:00'); None when text has no such form, or its year does not have the style's
    digits (four from 100, two below; either without a style)."""
    m = _NUMERIC_DATE.match(text)
    if not m or style not in DATE_STYLE_ORDER:
        return None
    a, _, b, c, rest = m.groups()
    order = DATE_STYLE_ORDER[style]
    if len(a) > 2:
        if order == 'dmy':
            return None
        y, mo, d = a, b, c
    elif order == 'mdy':
        mo, d, y = a, b, c
    elif order == 'dmy':
        d, mo, y = a, b, c
    else:
        y, mo, d = a, b, c
    if len(y) not in (2, 4) or (style is not None and style != 0 and (len(y) == 4) != (style >= 100)):
        return None
    year = int(y) if len(y) == 4 else (2000 if int(y) < 50 else 1900) + int(y)
    return '%04d-%02d-%02d%s' % (year, int(mo), int(d), ' ' + rest if rest else '')


# the session whose statement runs on this thread: us_english (DATEFORMAT mdy, DATEFIRST 7, English month
# names) or another language, whose forms this server does not have
SESSION = threading.local()


def english():
    return getattr(SESSION, 'english', True)


def require_english(what):
    """Refuses a computation that depends on the session's language where that is not us_english."""
    if not english():
        from .allowlist import unsupported
        raise unsupported('%s under a SET LANGUAGE other than us_english' % what, abort_batch=False)


# a date with an English month name: 'Jan 5 2021', 'January 5, 2021 10:00AM', '5 Jan 2021'
_MONTH_FIRST = re.compile(r"^\s*([A-Za-z]{3,9})\.?\s+(\d{1,2}),?\s+(\d{4}|\d{2})(?:\s+(.*?))?\s*$")
_DAY_FIRST = re.compile(r"^\s*(\d{1,2})\s+([A-Za-z]{3,9})\.?,?\s+(\d{4}|\d{2})(?:\s+(.*?))?\s*$")
_LETTERS = re.compile('[A-Za-z]{3}')
_MONTH_NAMES = ['january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september', 'october',
                'november', 'december']


def month_name_date(text):
    """A date written with an English month name (its full name or first three letters) as ISO text, or
    None."""
    m = _MONTH_FIRST.match(text)
    if m:
        name, d, y, rest = m.groups()
    else:
        m = _DAY_FIRST.match(text)
        if not m:
            return None
        d, name, y, rest = m.groups()
    name = name.lower()
    month = next((k + 1 for k, full in enumerate(_MONTH_NAMES) if name == full or name == full[:3]), None)
    if month is None:
        return None
    require_english('dates with month names')
    year = int(y) if len(y) == 4 else (2000 if int(y) < 50 else 1900) + int(y)
    return '%04d-%02d-%02d%s' % (year, month, int(d), ' ' + rest if rest else '')


def parse_temporal(text):
    m = _NUMERIC_DATE.match(text)
    if m:
        if len(m.group(1)) < 4:
            require_english('numeric dates in text')     # the language's DATEFORMAT orders the parts
        text = numeric_date(text) or text
    elif _LETTERS.search(text):
        text = month_name_date(text) or text
    m = _DT_RE.match(text)
    if not m or not (m.group(1) or m.group(4)):
        raise SqlError(241, 16, "Conversion failed when converting date and/or time from character string.")
    y, mo, d, hh, mi, ss, frac, ampm, z, sign, oh, om = m.groups()
    try:
        days = (datetime.date(int(y), int(mo), int(d)).toordinal() - _ORD0) if y else _DAYS_1900
    except ValueError:
        raise SqlError(241, 16, "Conversion failed when converting date and/or time from character string.")
    h = int(hh or 0)
    if ampm:
        h = h % 12 + (12 if ampm.upper() == 'PM' else 0)
    if h > 23 or int(mi or 0) > 59 or int(ss or 0) > 59:
        raise SqlError(241, 16, "Conversion failed when converting date and/or time from character string.")
    ticks = ((h * 60 + int(mi or 0)) * 60 + int(ss or 0)) * 10000000
    if frac:
        ticks += int((frac + '0000000')[:7])
        if len(frac) > 7 and int(frac[7]) >= 5:
            ticks += 1
    offset = 0
    if sign:
        offset = (int(oh) * 60 + int(om)) * (1 if sign == '+' else -1)
    return days, ticks, offset


def _round_ticks(days, ticks, scale):
    unit = 10 ** (7 - scale)
    ticks = (ticks + unit // 2) // unit * unit
    if ticks >= TICKS_PER_DAY:
        days, ticks = days + 1, ticks - TICKS_PER_DAY
    return days, ticks


MAX_DAYS = datetime.date(9999, 12, 31).toordinal() - _ORD0


def fmt_date(days):
    return datetime.date.fromordinal(days + _ORD0).isoformat()


def fmt_time(ticks, scale):
    s, frac = divmod(ticks, 10000000)
    text = '%02d:%02d:%02d' % (s // 3600, s // 60 % 60, s % 60)
    if scale:
        text += '.' + ('%07d' % frac)[:scale]
    return text


def fmt_offset(offset):
    return '%s%02d:%02d' % ('-' if offset < 0 else '+', abs(offset) // 60, abs(offset) % 60)


def _datetime_ticks300(ticks):
    """Rounds 100 ns ticks to the 1/300 s steps of datetime; returns 1/300 s units."""
    return (ticks * 3 + 50000) // 100000


# ---------------------------------------------------------------------------
# Storage conversion

def u16len(text):
    """Length of a text in UTF-16 code units (a character outside the BMP counts 2)."""
    if text.isascii():
        return len(text)
    return len(text) + sum(1 for ch in text if ord(ch) > 0xFFFF)


def u16cut(text, units):
    """The longest start of text that fits in `units` UTF-16 code units; a
    character outside the BMP that would be split is left out whole."""
    if len(text) <= units and u16len(text) <= units:
        return text
    used = 0
    for k, ch in enumerate(text):
        used += 2 if ord(ch) > 0xFFFF else 1
        if used > units:
            return text[:k]
    return text


def truncates(t, value):
    """True when storing value in a column of type t would cut characters or
    bytes (trailing blanks of a text do not count)."""
    if value is None or t.length in (None, MAX):
        return False
    if t.name in ('char', 'varchar', 'nchar', 'nvarchar') and isinstance(value, str):
        text = value.rstrip(' ')
        if t.name in ('nchar', 'nvarchar'):
            return u16len(text) > t.length
        return byte_length(text, codec_of(t)) > t.length
    if t.name in ('binary', 'varbinary') and isinstance(value, (bytes, bytearray)):
        return len(value) > t.length
    return False


def _to_decimal(value):
    if isinstance(value, bool):
        return Decimal(int(value))
    if isinstance(value, (int, Decimal)):
        return Decimal(value)
    if isinstance(value, float):
        return Decimal(repr(value))
    if isinstance(value, str):
        try:
            return Decimal(value.strip().replace('$', ''))
        except InvalidOperation:
            raise SqlError(8114, 16, "Error converting data type varchar to numeric.")
    raise SqlError(257, 16, "Implicit conversion from data type varbinary to numeric is not allowed.")


def _overflow(t, value=None):
    if t.name in PREC_NAMES:
        # SQL Server names the value's type and calls decimal numeric (state 8): a decimal text or value
        # is numeric, an integer int or bigint, a float float
        source = 'float' if isinstance(value, float) else 'numeric' if not isinstance(value, int) else \
            'int' if INT_RANGES['int'][0] <= value <= INT_RANGES['int'][1] else 'bigint'
        return SqlError(8115, 16, "Arithmetic overflow error converting %s to data type numeric." % source, state=8)
    return SqlError(8115, 16, "Arithmetic overflow error converting expression to data type %s." % t.name)


def conversion_overflow(t, source, value):
    """SQL Server's error for a value of type `source` (a name) that does not fit integer type t, where it is
    not 8115: 220 from tinyint, smallint and int to tinyint and smallint, 232 from float and real; for a
    decimal or numeric t the 8115 that names the source (a text is varchar, state 6)."""
    if t.name in PREC_NAMES and source in ('char', 'varchar', 'nchar', 'nvarchar'):
        return SqlError(8115, 16, "Arithmetic overflow error converting %s to data type numeric."
                        % ('varchar' if source in ('char', 'varchar') else 'nvarchar'), state=6)
    if isinstance(value, Decimal):
        value = int(value) if value == value.to_integral_value() and source not in ('float', 'real') else float(value)
    if t.name in ('tinyint', 'smallint') and source in ('tinyint', 'smallint', 'int') and isinstance(value, int):
        return SqlError(220, 16, "Arithmetic overflow error for data type %s, value = %d." % (t.name, value))
    if t.name in INT_RANGES and source in ('float', 'real') and isinstance(value, (int, float)):
        return SqlError(232, 16, "Arithmetic overflow error for type %s, value = %f." % (t.name, value))
    return None


def exact_to_integer(source, value):
    """A decimal, numeric, money or smallmoney value (its exact text or a number) as it becomes an integer:
    decimal and numeric are truncated, money and smallmoney rounded half away from zero (CAST($2.7 AS int)
    is 3, CAST(2.7 AS int) 2)."""
    d = value if isinstance(value, Decimal) else Decimal(repr(value)) if isinstance(value, float) else \
        Decimal(str(value).strip())
    return int(d.to_integral_value(rounding=ROUND_HALF_UP if source in ('money', 'smallmoney') else ROUND_DOWN))


INT_RANGES = {'tinyint': (0, 255), 'smallint': (-2 ** 15, 2 ** 15 - 1), 'int': (-2 ** 31, 2 ** 31 - 1),
              'bigint': (-2 ** 63, 2 ** 63 - 1)}


class _ClientFloat(float):
    """A NaN or infinity that a client sent: no valid float for SQL Server (8023 where it is taken)."""


def client_float(f):
    """A float a client sent, marked where SQL Server refuses it (NaN, infinities)."""
    return f if f == f and f not in (float('inf'), float('-inf')) else _ClientFloat(f)


def to_storage(t, value):
    """Converts a Python or SQLite value to the storage form of type t."""
    if value is None:
        return None
    n = t.name
    if n in INT_RANGES:
        if isinstance(value, (bytes, bytearray)):
            value = int.from_bytes(value[-8:], 'big', signed=False)
        elif isinstance(value, str):
            try:
                value = int(value.strip())
            except ValueError:
                raise SqlError(245, 16, "Conversion failed when converting the varchar value '%s' to data type %s."
                               % (value, n), abort_batch=True)
        elif isinstance(value, (float, Decimal)):
            value = int(value)
        lo, hi = INT_RANGES[n]
        if not lo <= value <= hi:
            raise _overflow(t)
        return int(value)
    if n == 'bit':
        if isinstance(value, str):
            v = value.strip().lower()
            if v in ('true', 'false'):
                return 1 if v == 'true' else 0
            try:
                value = _to_decimal(value)
            except SqlError:
                raise SqlError(245, 16, "Conversion failed when converting the varchar value '%s' to data type bit."
                               % value, abort_batch=True)
        return 1 if value else 0
    if n in ('float', 'real'):
        if isinstance(value, (bytes, bytearray)):
            raise SqlError(529, 16, "Explicit conversion from data type varbinary to float is not allowed.")
        try:
            f = float(value)
        except ValueError:
            raise SqlError(8114, 16, "Error converting data type varchar to float.")
        if isinstance(value, _ClientFloat):
            raise SqlError(8023, 16, "The supplied value is not a valid instance of data type float. Check the "
                           "source data for invalid values.")
        if f != f:
            raise SqlError(3623, 16, 'An invalid floating point operation occurred.')
        if f in (float('inf'), float('-inf')):
            raise SqlError(8115, 16, 'Arithmetic overflow error converting expression to data type float.')
        if n == 'real':
            f = struct.unpack('<f', struct.pack('<f', f))[0]
        return f
    if n in ('decimal', 'numeric', 'money', 'smallmoney'):
        d = _to_decimal(value).quantize(Decimal(1).scaleb(-t.scale, DEC), rounding=ROUND_HALF_UP, context=DEC)
        digits = len(d.as_tuple().digits) if d else 1
        if n == 'money' and not Decimal('-922337203685477.5808') <= d <= Decimal('922337203685477.5807'):
            raise _overflow(t)
        if n == 'smallmoney' and not Decimal('-214748.3648') <= d <= Decimal('214748.3647'):
            raise _overflow(t)
        if n in ('decimal', 'numeric') and digits > t.precision and d != 0:
            raise _overflow(t, value)
        text = format(d, 'f')
        return '0' + text[1:] if text.startswith('-') and d == 0 else text
    if n in ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext', 'xml'):
        if isinstance(value, (bytes, bytearray)):
            value = bytes(value).decode(codec_of(t) if n in ('char', 'varchar', 'text') else 'utf-16-le', 'replace')
        elif isinstance(value, float):
            value = repr(value)
        else:
            value = str(value)
        if n in ('char', 'varchar', 'text'):
            # what the column's code page cannot hold becomes '?'
            codec = codec_of(t)
            value = value.encode(codec, 'replace').decode(codec)
        if t.length and t.length != MAX:
            if n in ('nchar', 'nvarchar'):
                # lengths of the N types count UTF-16 code units
                value = u16cut(value, t.length)
                if n == 'nchar':
                    value += ' ' * (t.length - u16len(value))
            else:
                # lengths of the others count bytes of their code page
                value = cut_bytes(value, t.length, codec)
                if n == 'char':
                    value += ' ' * (t.length - byte_length(value, codec))
        return value
    if n in ('binary', 'varbinary', 'image'):
        if isinstance(value, str):
            value = value.encode(CODEPAGE, 'replace')
        elif isinstance(value, int):
            value = value.to_bytes(8, 'big', signed=True).lstrip(b'\0') or b'\0'
        value = bytes(value)
        if t.length and t.length != MAX:
            value = value[:t.length]
            if n == 'binary':
                value = value.ljust(t.length, b'\0')
        return value
    if n == 'uniqueidentifier':
        try:
            if isinstance(value, (bytes, bytearray)) and len(value) == 16:
                return str(uuid.UUID(bytes_le=bytes(value))).upper()
            return str(uuid.UUID(str(value).strip())).upper()
        except ValueError:
            raise SqlError(8169, 16, "Conversion failed when converting from a character string to uniqueidentifier.")
    if n in ('date', 'time', 'datetime2', 'datetimeoffset', 'datetime', 'smalldatetime'):
        if isinstance(value, (int, float)) and n in ('datetime', 'smalldatetime'):
            days = _DAYS_1900 + int(value // 1)
            ticks = int(round((value - int(value // 1)) * TICKS_PER_DAY))
            offset = 0
        elif isinstance(value, str) and not value.strip():
            days, ticks, offset = _DAYS_1900, 0, 0     # an empty text is 1900-01-01 00:00
        else:
            try:
                days, ticks, offset = parse_temporal(str(value))
            except SqlError as e:
                m = _DT_RE.match(numeric_date(str(value)) or str(value))
                if e.number == 241 and n in ('datetime', 'smalldatetime') and m and m.group(1):
                    # the form of a date with a month or day out of range
                    raise SqlError(242, 16, "The conversion of a varchar data type to a %s data type resulted in "
                                   "an out-of-range value." % n)
                raise
        return fmt_temporal(n, t.scale, days, ticks, offset)
    if n == 'sql_variant':
        if isinstance(value, bool):
            return int(value)
        if isinstance(value, Decimal):
            return str(value)
        return value
    raise SqlError(206, 16, "Operand type clash: %s" % n)


def fmt_temporal(n, scale, days, ticks, offset):
    if n == 'date':
        return fmt_date(days)
    if n == 'time':
        days, ticks = _round_ticks(0, ticks, scale)
        return fmt_time(ticks % TICKS_PER_DAY, scale)
    if n == 'datetime2':
        days, ticks = _round_ticks(days, ticks, scale)
        if days > MAX_DAYS:
            raise SqlError(242, 16, "The conversion of a varchar data type to a datetime2 data type resulted in an "
                           "out-of-range value.")
        return fmt_date(days) + ' ' + fmt_time(ticks, scale)
    if n == 'datetimeoffset':
        days, ticks = _round_ticks(days, ticks, scale)
        utc_days = (days * TICKS_PER_DAY + ticks - offset * 600000000) // TICKS_PER_DAY
        if not 0 <= utc_days <= MAX_DAYS or not -840 <= offset <= 840:
            raise SqlError(242, 16, "The conversion of a varchar data type to a datetimeoffset data type resulted "
                           "in an out-of-range value.")
        return fmt_date(days) + ' ' + fmt_time(ticks, scale) + ' ' + fmt_offset(offset)
    if n == 'datetime':
        u = _datetime_ticks300(ticks)
        if u >= 300 * 86400:
            days, u = days + 1, u - 300 * 86400
        if days < datetime.date(1753, 1, 1).toordinal() - _ORD0:
            raise SqlError(242, 16, "The conversion of a varchar data type to a datetime data type resulted in an out-of-range value.")
        ms = (u % 300 * 10 + 1) // 3
        return fmt_date(days) + ' ' + fmt_time(u // 300 * 10000000, 0) + '.%03d' % ms
    if n == 'smalldatetime':
        # seconds of 29.998 or less round down, of 29.999 or more up (the time is read at datetime's 1/300 s
        # first, where 29.999 is 30.000)
        minutes = (_datetime_ticks300(ticks) + 300 * 30) // (300 * 60)
        if minutes >= 1440:
            days, minutes = days + 1, minutes - 1440
        if not _DAYS_1900 <= days <= datetime.date(2079, 6, 6).toordinal() - _ORD0:
            raise SqlError(242, 16, "The conversion of a varchar data type to a smalldatetime data type resulted in an out-of-range value.")
        return fmt_date(days) + ' %02d:%02d:00' % (minutes // 60, minutes % 60)
    raise AssertionError(n)


def infer_type(values):
    """Chooses a result type for an expression column from its values."""
    kinds = {type(v) for v in values if v is not None}
    if not kinds:
        return SqlType('int')
    if kinds <= {int, bool}:
        if all(-2 ** 31 <= v < 2 ** 31 for v in values if v is not None):
            return SqlType('int')
        return SqlType('bigint')
    if kinds <= {int, float, bool}:
        return SqlType('float')
    if kinds == {bytes}:
        m = max(len(v) for v in values if v is not None)
        return SqlType('varbinary', MAX if m > 8000 else max(m, 1))
    m = max(u16len(str(v)) for v in values if v is not None)
    return SqlType('nvarchar', MAX if m > 4000 else max(m, 1))


def variant_type(value):
    """The base type that a sql_variant storage value carries."""
    if isinstance(value, bool) or isinstance(value, int):
        return SqlType('int') if -2 ** 31 <= value < 2 ** 31 else SqlType('bigint')
    if isinstance(value, float):
        return SqlType('float')
    if isinstance(value, bytes):
        return SqlType('varbinary', max(1, min(len(value), 8000)))
    return SqlType('nvarchar', max(1, min(u16len(str(value)), 4000)))
