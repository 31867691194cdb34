"""Collations: a name as T-SQL writes it, the five bytes that column metadata
carries (LCID and flags, sort id) and the code page of char/varchar/text data.

The five bytes: a little-endian 32-bit word of LCID (bits 0-19), the flags
ignore-case (20), ignore-accent (21), ignore-kana (22), ignore-width (23),
binary (24), binary2 (25), UTF-8 (26), the version (28-31), then the sort id
(non-zero only for the SQL_ collations)."""
from .errors import SqlError

# Windows collation families: LCID and code page of their non-Unicode data
WINDOWS = {
    'latin1_general': (0x0409, 'cp1252'), 'cyrillic_general': (0x0419, 'cp1251'),
    'japanese': (0x0411, 'cp932'), 'japanese_xjis': (0x0411, 'cp932'), 'japanese_unicode': (0x0411, 'cp932'),
    'chinese_prc': (0x0804, 'gbk'), 'chinese_simplified_pinyin': (0x0804, 'gbk'),
    'chinese_taiwan_stroke': (0x0404, 'cp950'), 'chinese_traditional_stroke_count': (0x0404, 'cp950'),
    'korean_wansung': (0x0412, 'cp949'), 'korean': (0x0412, 'cp949'),
    'greek': (0x0408, 'cp1253'), 'turkish': (0x041F, 'cp1254'), 'hebrew': (0x040D, 'cp1255'),
    'arabic': (0x0401, 'cp1256'), 'estonian': (0x0425, 'cp1257'), 'latvian': (0x0426, 'cp1257'),
    'lithuanian': (0x0427, 'cp1257'), 'vietnamese': (0x042A, 'cp1258'), 'thai': (0x041E, 'cp874'),
    'polish': (0x0415, 'cp1250'), 'czech': (0x0405, 'cp1250'), 'hungarian': (0x040E, 'cp1250'),
    'croatian': (0x041A, 'cp1250'), 'slovak': (0x041B, 'cp1250'), 'slovenian': (0x0424, 'cp1250'),
    'romanian': (0x0418, 'cp1250'), 'albanian': (0x041C, 'cp1250'), 'ukrainian': (0x0422, 'cp1251'),
    'macedonian_fyrom': (0x042F, 'cp1251'), 'kazakh': (0x043F, 'cp1251'), 'french': (0x040C, 'cp1252'),
    'german_phonebook': (0x10407, 'cp1252'), 'modern_spanish': (0x0C0A, 'cp1252'),
    'traditional_spanish': (0x040A, 'cp1252'), 'danish_norwegian': (0x0406, 'cp1252'),
    'finnish_swedish': (0x040B, 'cp1252'), 'icelandic': (0x040F, 'cp1252'), 'norwegian': (0x0414, 'cp1252'),
    'georgian_modern_sort': (0x10437, 'cp1252'),
}
# SQL collations: sort id and code page (their LCID is 0x0409)
SQL = {
    'sql_latin1_general_cp1_ci_as': (52, 'cp1252'), 'sql_latin1_general_cp1_cs_as': (51, 'cp1252'),
    'sql_latin1_general_pref_cp1_ci_as': (53, 'cp1252'), 'sql_latin1_general_cp1_ci_ai': (54, 'cp1252'),
    'sql_latin1_general_cp437_bin': (30, 'cp437'), 'sql_latin1_general_cp437_cs_as': (31, 'cp437'),
    'sql_latin1_general_cp437_ci_as': (32, 'cp437'), 'sql_latin1_general_cp850_bin': (40, 'cp850'),
    'sql_latin1_general_cp850_cs_as': (41, 'cp850'), 'sql_latin1_general_cp850_ci_as': (42, 'cp850'),
    'sql_latin1_general_cp1250_cs_as': (81, 'cp1250'), 'sql_latin1_general_cp1250_ci_as': (82, 'cp1250'),
    'sql_latin1_general_cp1251_cs_as': (105, 'cp1251'), 'sql_latin1_general_cp1251_ci_as': (106, 'cp1251'),
    'sql_latin1_general_cp1253_cs_as': (113, 'cp1253'), 'sql_latin1_general_cp1253_ci_as': (114, 'cp1253'),
    'sql_latin1_general_cp1254_cs_as': (129, 'cp1254'), 'sql_latin1_general_cp1254_ci_as': (130, 'cp1254'),
    'sql_latin1_general_cp1255_cs_as': (137, 'cp1255'), 'sql_latin1_general_cp1255_ci_as': (138, 'cp1255'),
    'sql_latin1_general_cp1256_cs_as': (145, 'cp1256'), 'sql_latin1_general_cp1256_ci_as': (146, 'cp1256'),
    'sql_latin1_general_cp1257_cs_as': (153, 'cp1257'), 'sql_latin1_general_cp1257_ci_as': (154, 'cp1257'),
}
_SORT_CODEPAGE = {sort: cp for sort, cp in SQL.values()}
_LCID_CODEPAGE = {lcid & 0xFFFF: cp for lcid, cp in WINDOWS.values()}
MULTIBYTE = ('utf-8', 'cp932', 'gbk', 'cp949', 'cp950')
_VERSIONS = {'80': 0, '90': 1, '100': 2, '140': 3}
_FLAG_WORDS = {'CI', 'CS', 'AI', 'AS', 'KS', 'WS', 'VSS', 'SC', 'UTF8', 'BIN', 'BIN2'}

IGNORE_CASE, IGNORE_ACCENT, IGNORE_KANA, IGNORE_WIDTH = 1 << 20, 1 << 21, 1 << 22, 1 << 23
BINARY, BINARY2, UTF8 = 1 << 24, 1 << 25, 1 << 26


class Collation:
    """A collation: its name, the five bytes of column metadata and the Python
    codec of its char/varchar/text data."""

    def __init__(self, name, lcid, flags, version, sort_id, codec):
        self.name, self.lcid, self.flags, self.version, self.sort_id = name, lcid, flags, version, sort_id
        self.codec = codec
        word = (lcid & 0xFFFFF) | flags | (version << 28)
        self.bytes = word.to_bytes(4, 'little') + bytes([sort_id])

    @property
    def case_sensitive(self):
        return not self.flags & IGNORE_CASE

    @property
    def accent_sensitive(self):
        return not self.flags & IGNORE_ACCENT

    @property
    def binary(self):
        return bool(self.flags & (BINARY | BINARY2))

    def __repr__(self):
        return 'Collation(%s)' % (self.name or self.bytes.hex())


def _flags(words):
    if 'BIN' in words:
        return BINARY
    if 'BIN2' in words:
        return BINARY2
    flags = 0
    if 'CI' in words:
        flags |= IGNORE_CASE
    if 'AI' in words:
        flags |= IGNORE_ACCENT
    if 'KS' not in words:
        flags |= IGNORE_KANA
    if 'WS' not in words:
        flags |= IGNORE_WIDTH
    if 'UTF8' in words:
        flags |= UTF8
    return flags


def lookup(name):
    """The Collation of a T-SQL collation name; error 448 for a name SQL Server does not have."""
    key = (name or '').strip('[]"').lower()
    if key in SQL:
        sort_id, codec = SQL[key]
        words = set(key.upper().split('_')[-2:])
        return Collation(name, 0x0409, _flags(words), 0, sort_id, codec)
    parts = key.upper().split('_')
    words, version = set(), 0
    while parts and (parts[-1] in _FLAG_WORDS or parts[-1] in _VERSIONS):
        w = parts.pop()
        if w in _VERSIONS:
            version = _VERSIONS[w]
        else:
            words.add(w)
    family = '_'.join(parts).lower()
    if family not in WINDOWS or not words or not ({'CI', 'CS', 'BIN', 'BIN2'} & words) or \
            ('UTF8' in words and version < 2):
        raise SqlError(448, 16, "Invalid collation '%s'." % name)
    lcid, codec = WINDOWS[family]
    flags = _flags(words)
    return Collation(name, lcid, flags, version, 0, 'utf-8' if flags & UTF8 else codec)


def from_bytes(raw):
    """The Collation that five bytes of a client's TYPE_INFO announce (its data's code page)."""
    if len(raw) != 5 or raw == b'\0' * 5:
        return DEFAULT
    word, sort_id = int.from_bytes(raw[:4], 'little'), raw[4]
    lcid, flags, version = word & 0xFFFFF, word & 0x0FF00000, word >> 28
    if flags & UTF8:
        codec = 'utf-8'
    elif sort_id:
        codec = _SORT_CODEPAGE.get(sort_id, 'cp1252')
    else:
        codec = _LCID_CODEPAGE.get(lcid & 0xFFFF, 'cp1252')
    return Collation(None, lcid, flags, version, sort_id, codec)


DEFAULT = lookup('SQL_Latin1_General_CP1_CI_AS')


def set_server_collation(name):
    """Makes the collation of this process's servers the named one: what the
    login announces, and the code page of text without a collation of its own
    (columns, variables, procedure parameters, literals without N). For the
    command line (one server per process); tests inside one process keep the
    default."""
    global DEFAULT
    from . import exprtypes, lexer, sqltypes
    c = lookup(name)
    DEFAULT = c
    sqltypes.CODEPAGE = lexer.CODEPAGE = c.codec
    sqltypes.COLLATION = c.bytes
    exprtypes.DEFAULT_COLLATION = name
    return c


def codec_of(t):
    """The codec of a char/varchar/text type's data (its collation's, else the server's)."""
    c = getattr(t, 'collation', None)
    return (c or DEFAULT).codec


def byte_length(text, codec):
    return len(text.encode(codec, 'replace'))


def cut_bytes(text, limit, codec):
    """The longest start of text whose encoding fits in limit bytes (whole characters only)."""
    if codec not in MULTIBYTE:
        return text[:limit]
    if byte_length(text, codec) <= limit:
        return text
    used = 0
    for k, ch in enumerate(text):
        used += byte_length(ch, codec)
        if used > limit:
            return text[:k]
    return text
