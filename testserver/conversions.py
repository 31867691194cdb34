"""Text functions and conversions whose SQLite forms answer differently from
SQL Server: LIKE patterns with [ ] classes, UPPER/LOWER beyond ASCII,
REPLACE under a case-insensitive collation, CONVERT with a date style and
FORMAT. What is not implemented here is refused with the server's error for
what it does not support, never answered approximately."""
import datetime
import functools
import re
from decimal import Decimal, ROUND_HALF_UP, InvalidOperation

from .errors import SqlError
from . import sqltypes as st
from .unsupported import unsupported


# ---- LIKE -------------------------------------------------------------------------------------------------------

@functools.lru_cache(maxsize=4096)
def like_regex(pattern, escape, ignore_case):
    """A T-SQL LIKE pattern (% _ [abc] [a-z] [^x], an ESCAPE character) as a regular expression."""
    out, i, n = [], 0, len(pattern)
    while i < n:
        c = pattern[i]
        if escape and c == escape and i + 1 < n:
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        if c == '%':
            out.append('.*')
        elif c == '_':
            out.append('.')
        elif c == '[':
            close = pattern.find(']', i + 2 if i + 1 < n and pattern[i + 1] == ']' else i + 1)
            if close < 0:
                return None         # an open [ matches nothing
            body = pattern[i + 1:close]
            negate = body.startswith('^') and len(body) > 1
            if negate:
                body = body[1:]
            cls, k = [], 0
            while k < len(body):
                if k + 2 < len(body) and body[k + 1] == '-':
                    if body[k] <= body[k + 2]:       # a reversed range ([z-a]) holds no character
                        cls.append('%s-%s' % (re.escape(body[k]), re.escape(body[k + 2])))
                    k += 3
                else:
                    cls.append(re.escape(body[k]))
                    k += 1
            if cls:
                out.append('[%s%s]' % ('^' if negate else '', ''.join(cls)))
            else:
                out.append('.' if negate else '(?!)')     # an empty class: every character, or none
            i = close + 1
            continue
        else:
            out.append(re.escape(c))
        i += 1
    return re.compile(''.join(out) + r'\Z', re.S | (re.I if ignore_case else 0))


def like(pattern, value, escape=None, ignore_case=True):
    """SQLite's like(pattern, value[, escape]) with T-SQL patterns."""
    if escape is not None and len(str(escape)) != 1:
        raise SqlError(506, 16, 'The invalid escape character "%s" was specified in a LIKE predicate.' % escape)
    if pattern is None or value is None:
        return None
    if isinstance(value, bytes):
        value = value.decode(st.CODEPAGE, 'replace')
    rx = like_regex(str(pattern), escape, ignore_case)
    return 1 if rx is not None and rx.match(str(value)) else 0


def typed_like(pattern, value, escape, ignore_case, trim):
    """value LIKE pattern where the value's type and collation are known: trim, a char, varchar or text value
    whose trailing blanks do not count."""
    if trim and isinstance(value, str):
        if isinstance(pattern, str) and pattern.endswith(' ') and value != value.rstrip(' '):
            from .allowlist import unsupported
            raise unsupported('LIKE with a pattern ending in a blank for 8-bit text ending in blanks',
                              abort_batch=False)
        value = value.rstrip(' ')
    return like(pattern, value, escape, bool(ignore_case))


# ---- UPPER, LOWER, REPLACE ----------------------------------------------------------------------------------------

def _case_map(v, fn):
    if v is None:
        return None
    if isinstance(v, bytes):
        return v
    # one character for one: ß stays ß as in SQL Server
    return ''.join(m if len(m := fn(ch)) == 1 else ch for ch in str(v))


def upper(v):
    return _case_map(v, str.upper)


def lower(v):
    return _case_map(v, str.lower)


def replace(text, find, repl, ignore_case):
    if text is None or find is None or repl is None:
        return None
    text, find, repl = str(text), str(find), str(repl)
    if find == '':
        return text
    return re.sub(re.escape(find), lambda m: repl, text, flags=re.I if ignore_case else 0)


# ---- CONVERT(text type, date, style) ------------------------------------------------------------------------------

_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']

# style -> date layout; the styles below 100 write the year with two digits
_DATE_STYLES = {1: '{m}/{d}/{y}', 2: '{y}.{m}.{d}', 3: '{d}/{m}/{y}', 4: '{d}.{m}.{y}', 5: '{d}-{m}-{y}',
                6: '{d} {mon} {y}', 7: '{mon} {d}, {y}', 10: '{m}-{d}-{y}', 11: '{y}/{m}/{d}', 12: '{y}{m}{d}'}
_ISO_STYLES = (20, 120, 21, 121, 23, 25, 126)
_TIME_STYLES = (8, 108, 24, 14, 114)


def date_style_layout(style, source):
    """What CONVERT(varchar, value, style) writes of a value of type source: 'date' (a style's date
    layout), 'iso date', 'odbc' (yyyy-mm-dd hh:mi:ss), 'odbc fraction' (with the fraction digits), 'iso8601'
    (the T form), 'clock' (hh:mi:ss), 'clock fraction' or 'style 0'. Any other is refused: a literal style
    is looked at while the batch is checked, before anything of it runs."""
    if source == 'datetimeoffset':
        raise unsupported('CONVERT of datetimeoffset with a style')
    has_date, has_time = source != 'time', source != 'date'
    base = style % 100 if style >= 100 else style
    if base in _DATE_STYLES and style not in _ISO_STYLES and has_date:
        return 'date'
    if style == 23 and has_date or style in _ISO_STYLES and not has_time:
        return 'iso date'
    if style in (20, 120, 21, 121, 25):
        # a time in an ODBC canonical style: its clock part, as the style writes it
        return ('odbc' if has_date else 'clock') + (' fraction' if style in (21, 121, 25) else '')
    if style == 126 and source in ('datetime', 'smalldatetime'):
        return 'iso8601'
    if style in (8, 108, 24) and has_time:
        return 'clock'
    if style in (0, 100) and source in ('datetime', 'smalldatetime'):
        return 'style 0'
    raise unsupported('CONVERT style %d of %s' % (style, source))


def date_style(value, style, source, scale):
    """CONVERT(varchar, value, style) of a date/time value of type source."""
    if value is None or style is None:
        return value
    style = int(style)
    layout = date_style_layout(style, source)
    # the value as its type holds it (a text cast to smalldatetime is rounded to the minute first)
    value = st.to_storage(st.SqlType(source, scale=scale if source in st.SCALE_NAMES else None), value)
    days, ticks, _ = st.parse_temporal(str(value))
    dt = datetime.date.fromordinal(days + st._ORD0)
    secs, frac = divmod(ticks, 10000000)
    hh, mi, ss = secs // 3600, secs // 60 % 60, secs % 60
    if source in ('datetime', 'smalldatetime'):
        frac_digits = 3
    elif source in ('datetime2', 'time'):
        frac_digits = scale
    else:
        frac_digits = 0
    fraction = '.' + str(frac).rjust(7, '0')[:frac_digits] if frac_digits else ''
    hms = '%02d:%02d:%02d' % (hh, mi, ss)
    base = style % 100 if style >= 100 else style
    if base in (0, 6, 7, 9, 13):
        st.require_english('CONVERT style %d (month names)' % style)
    if layout == 'date':
        year = '%04d' % dt.year if style >= 100 else '%02d' % (dt.year % 100)
        return _DATE_STYLES[base].format(m='%02d' % dt.month, d='%02d' % dt.day, y=year, mon=_MONTHS[dt.month - 1])
    if layout == 'style 0':
        return '%s %2d %d %2d:%02d%s' % (_MONTHS[dt.month - 1], dt.day, dt.year, (hh % 12) or 12, mi,
                                          'AM' if hh < 12 else 'PM')
    if layout == 'iso8601':
        return '%sT%s%s' % (dt.isoformat(), hms, fraction if frac else '')
    return {'iso date': dt.isoformat(), 'odbc': '%s %s' % (dt.isoformat(), hms),
            'odbc fraction': '%s %s%s' % (dt.isoformat(), hms, fraction), 'clock': hms,
            'clock fraction': hms + fraction}[layout]


# ---- FORMAT -----------------------------------------------------------------------------------------------------

_NUMBER_FORMAT = re.compile(r'^([NnFfDdXx])(\d{0,2})$')
_DATE_TOKENS = re.compile(r"yyyy|yy|MMMM|MMM|MM|M|dddd|ddd|dd|d|HH|H|hh|h|mm|m|ss|s|f{1,7}|tt|'[^']*'|\"[^\"]*\"|\\.|.",
                          re.S)
_DAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday']
_MONTH_NAMES = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
                'November', 'December']


def format_value(value, fmt, culture=None, source=None):
    """FORMAT(value, format[, culture]) for the en-US culture: the numeric
    formats N, F, D and X and custom date/time patterns."""
    if value is None or fmt is None:
        return None
    if culture is not None and str(culture).lower() not in ('en-us', ''):
        raise unsupported("FORMAT with the culture '%s'" % culture)
    if culture is None:
        st.require_english('FORMAT without a culture')
    fmt = str(fmt)
    if source in st.SCALE_NAMES or source in ('date', 'datetime', 'smalldatetime'):
        return _format_temporal(value, fmt)
    m = _NUMBER_FORMAT.match(fmt)
    if m is None or source not in (None, 'tinyint', 'smallint', 'int', 'bigint', 'decimal', 'numeric', 'money',
                                   'smallmoney', 'float', 'real'):
        raise unsupported("FORMAT with the format '%s'" % fmt)
    kind, digits = m.group(1).upper(), m.group(2)
    try:
        d = Decimal(repr(value)) if isinstance(value, float) else Decimal(str(value).strip())
    except InvalidOperation:
        raise unsupported("FORMAT of this value")
    if kind in ('N', 'F'):
        places = int(digits) if digits else 2
        q = d.quantize(Decimal(1).scaleb(-places), rounding=ROUND_HALF_UP, context=st.DEC)
        return format(q, (',' if kind == 'N' else '') + '.%df' % places)
    if d != d.to_integral_value() or source in ('decimal', 'numeric', 'money', 'smallmoney', 'float', 'real'):
        raise unsupported("FORMAT '%s' of a value that is no integer" % fmt)
    if kind == 'D':
        return ('-' if d < 0 else '') + str(abs(int(d))).rjust(int(digits or 0), '0')
    text = '%X' % (int(d) & 0xFFFFFFFF if int(d) < 0 else int(d))
    return (text if m.group(1) == 'X' else text.lower()).rjust(int(digits or 0), '0')


def _format_temporal(value, fmt):
    if len(fmt) == 1:
        raise unsupported("FORMAT with the standard date format '%s'" % fmt)
    days, ticks, _ = st.parse_temporal(str(value))
    dt = datetime.date.fromordinal(days + st._ORD0)
    secs, frac = divmod(ticks, 10000000)
    hh, mi, ss = secs // 3600, secs // 60 % 60, secs % 60
    out = []
    for tok in _DATE_TOKENS.findall(fmt):
        if tok == 'yyyy':
            out.append('%04d' % dt.year)
        elif tok == 'yy':
            out.append('%02d' % (dt.year % 100))
        elif tok in ('MMMM', 'MMM'):
            out.append(_MONTH_NAMES[dt.month - 1] if tok == 'MMMM' else _MONTHS[dt.month - 1])
        elif tok in ('MM', 'M'):
            out.append('%02d' % dt.month if tok == 'MM' else str(dt.month))
        elif tok in ('dddd', 'ddd'):
            name = _DAYS[dt.weekday()]
            out.append(name if tok == 'dddd' else name[:3])
        elif tok in ('dd', 'd'):
            out.append('%02d' % dt.day if tok == 'dd' else str(dt.day))
        elif tok in ('HH', 'H'):
            out.append('%02d' % hh if tok == 'HH' else str(hh))
        elif tok in ('hh', 'h'):
            h12 = (hh % 12) or 12
            out.append('%02d' % h12 if tok == 'hh' else str(h12))
        elif tok in ('mm', 'm'):
            out.append('%02d' % mi if tok == 'mm' else str(mi))
        elif tok in ('ss', 's'):
            out.append('%02d' % ss if tok == 'ss' else str(ss))
        elif tok.startswith('f'):
            out.append(str(frac).rjust(7, '0')[:len(tok)])
        elif tok == 'tt':
            out.append('AM' if hh < 12 else 'PM')
        elif tok[0] in '\'"' and len(tok) >= 2:
            out.append(tok[1:-1])
        elif tok.startswith('\\'):
            out.append(tok[1:])
        elif tok.isalpha():
            raise unsupported("FORMAT with the format '%s'" % fmt)
        else:
            out.append(tok)
    return ''.join(out)
