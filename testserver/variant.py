"""sql_variant values with their base type.

A sql_variant carries the type of the value put into it (decimal(10,2),
date, tinyint, varchar(3) under a collation, ...), and a client reads that
type back. SQLite keeps only integers, doubles, text and blobs, so a value
whose base type is not the one those kinds stand for here (int or bigint,
float, nvarchar of the text's length, varbinary of the bytes' length) is
stored as a blob that names its type:

    TAG, the base type's declaration, NUL, the collation's five bytes in hex (or nothing), NUL,
    the value as text (bytes as hex digits)

Values of the plain kinds stay SQLite values, so that they compare and sort
in the storage as before."""
from . import sqltypes as st
from .sqltypes import SqlType, parse_type, to_storage, variant_type
from .lexer import tokenize, kw
from . import collations

TAG = b'\x00ts:sql_variant\x00'


def _plain(base, value):
    """True when value, kept as a plain SQLite value, is read back as this base type."""
    if base.collation is not None and base.collation.bytes != collations.DEFAULT.bytes:
        return False
    return variant_type(value) == base


def pack(base, value):
    """The storage value of a sql_variant holding value of SqlType base (None stays NULL)."""
    if value is None or base is None:
        return value
    if isinstance(value, bytes) and value.startswith(TAG):
        return value                       # a sql_variant already
    if base.name in ('text', 'ntext', 'image', 'xml', 'sql_variant') or base.is_max:
        return to_storage(SqlType('sql_variant'), value)     # no base type of a variant: kept as it is
    v = to_storage(base, value)
    if _plain(base, v):
        return v
    text = v.hex() if isinstance(v, bytes) else repr(v) if isinstance(v, float) else str(v)
    collation = base.collation.bytes.hex() if base.collation is not None else ''
    return TAG + base.sql().encode() + b'\x00' + collation.encode() + b'\x00' + text.encode('utf-8')


def unpack(stored):
    """(base SqlType, storage value of that type) of a stored sql_variant (not NULL)."""
    if not (isinstance(stored, bytes) and stored.startswith(TAG)):
        return variant_type(stored), stored
    decl, collation, text = stored[len(TAG):].split(b'\x00', 2)
    base, _ = parse_type(tokenize(decl.decode()))
    if collation:
        base = base.collated(collations.from_bytes(bytes.fromhex(collation.decode())))
    text = text.decode('utf-8')
    if base.name in st.INT_RANGES or base.name == 'bit':
        return base, int(text)
    if base.name in ('float', 'real'):
        return base, float(text)
    if base.name in ('binary', 'varbinary'):
        return base, bytes.fromhex(text)
    return base, text


def properties(code, info):
    """VARIANT_PROPBYTES and VARIANT_PROPERTIES of a base type from its TYPE_INFO
    (code, the bytes after it): precision and scale of decimals; collation,
    then the maximum length, of character types; the maximum length of binary
    types; the scale of time types; nothing for the fixed ones."""
    if code in (st.DECIMALN, st.NUMERICN):
        props = info[1:3]
    elif code in (st.BIGCHAR, st.BIGVARCHR, st.NCHAR, st.NVARCHAR):
        props = info[2:7] + info[0:2]
    elif code == st.GUID:
        props = b''
    else:
        props = info
    return bytes([len(props)]) + props


def type_info_of(code, props):
    """The TYPE_INFO bytes of a base type from VARIANT_PROPERTIES (the inverse of properties)."""
    if code in (st.DECIMALN, st.NUMERICN):
        return bytes([code, 17]) + props
    if code == st.GUID:
        return bytes([code, 16]) + props
    if code in (st.BIGCHAR, st.BIGVARCHR, st.NCHAR, st.NVARCHAR) and len(props) == 7:
        return bytes([code]) + props[5:7] + props[0:5]
    return bytes([code]) + props


def sql_function(decl, collation, value):
    """ts_variant(declaration, collation hex, value) in SQLite: the stored variant of a value of that type."""
    base, _ = parse_type(tokenize(decl))
    if collation:
        base = base.collated(collations.from_bytes(bytes.fromhex(collation)))
    return pack(base, value)


def value_of(stored, target):
    """ts_variant_value(v, target type name) in SQLite: the value a stored
    sql_variant holds; an exact number converted to an integer type goes as
    a number (a decimal's text would be a string that is no integer)."""
    if stored is None:
        return None
    base, value = unpack(stored)
    if base.name in ('decimal', 'numeric', 'money', 'smallmoney') and (target in st.INT_RANGES or target == 'bit'):
        return float(value)
    return value


def held_as_variant(expr):
    """CAST(expr AS sql_variant) of expression tokens: what a sql_variant column or
    variable is given keeps the expression's type."""
    if len(expr) == 1 and kw(expr[0], 'DEFAULT', 'NULL'):
        return expr
    line = expr[0][2] if expr else 0
    return [('ident', 'CAST', line), ('op', '(', line)] + list(expr) + [
        ('ident', 'AS', line), ('ident', 'sql_variant', line), ('op', ')', line)]
