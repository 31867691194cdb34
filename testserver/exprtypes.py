"""Result types of T-SQL expressions, by SQL Server's rules, and the SQLite
functions that compute what SQLite has no exact form of (decimal aggregates,
LEN and DATALENGTH in UTF-16 code units)."""
import datetime
import functools
import threading
import unicodedata
from decimal import Decimal

from . import sqltypes as st
from .sqltypes import SqlType, MAX, cast_type, u16len
from .lexer import kw
from .allowlist import peel_parens
from .errors import SqlError
from .sqlcommon import FIXED_SCHEMAS, TEXT_TYPES
from . import collations
from . import conversions as cv
from .operators import concat_type, NUMBERS, INTEGERS, DAYS, decimal_op, decimal_steps, concat, convert, _case_end, number_text, datetime_op, text_temporal

_INTS = ('tinyint', 'smallint', 'int')
_EXACT = ('decimal', 'numeric')
_FIXED_SIZE = {'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8, 'bit': 1, 'real': 4, 'float': 8, 'money': 8,
               'smallmoney': 4, 'datetime': 8, 'smalldatetime': 4, 'date': 3, 'uniqueidentifier': 16}


def literal_type(tok):
    """Type of a lone literal token, or None."""
    kind, text = tok[0], tok[1]
    if kind == 'nstr':
        n = u16len(text)
        return SqlType('nvarchar', MAX if n > 4000 else max(1, n))
    if kind == 'str':
        return SqlType('varchar', MAX if len(text) > 8000 else max(1, len(text)))
    if kind == 'num':
        if 'e' in text.lower():
            return SqlType('float')
        if '.' in text:
            whole, _, frac = text.partition('.')
            digits = len(whole.lstrip('0')) + len(frac)
            scale = len(frac)
            return SqlType('numeric', precision=min(38, max(digits, scale, 1)), scale=min(scale, 38))
        v = int(text)
        if v <= 2 ** 31 - 1:
            return SqlType('int')
        digits = len(text.lstrip('0'))
        return SqlType('numeric', precision=min(38, max(1, digits)), scale=0)
    if kind == 'hex':
        n = (len(text) + 1) // 2
        return SqlType('varbinary', MAX if n > 8000 else max(1, n))
    return None


def aggregate_type(fn, arg):
    """Result type of SUM, AVG, MAX, MIN over an argument of type arg."""
    n = arg.name
    if fn in ('MAX', 'MIN'):
        if n == 'bit':
            raise SqlError(8117, 16, "Operand data type bit is invalid for %s operator." % fn.lower())
        return arg
    if n in ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext', 'binary', 'varbinary', 'image', 'date',
             'time', 'datetime', 'datetime2', 'datetimeoffset', 'smalldatetime', 'uniqueidentifier', 'xml', 'bit'):
        raise SqlError(8117, 16, "Operand data type %s is invalid for %s operator." % (n, fn.lower()))
    if n in _INTS:
        return SqlType('int')
    if n == 'bigint':
        return SqlType('bigint')
    if n in _EXACT:
        return SqlType('decimal', precision=38, scale=arg.scale if fn == 'SUM' else max(arg.scale, 6))
    if n in ('money', 'smallmoney'):
        return SqlType('money')
    return SqlType('float')


_INT_RANK = ['bit', 'tinyint', 'smallint', 'int', 'bigint']
_BOUNDARY_WORDS = {'AND', 'OR', 'NOT', 'IS', 'IN', 'LIKE', 'BETWEEN', 'CASE', 'WHEN', 'THEN', 'ELSE', 'END',
                   'COLLATE', 'AS', 'FROM', 'WHERE'}


_DEC_DIGITS = {'bit': 1, 'tinyint': 3, 'smallint': 5, 'int': 10, 'bigint': 19}


_ARITHMETIC = frozenset(_INT_RANK) | {'float', 'real', 'money', 'smallmoney'} | frozenset(_EXACT)


def arithmetic_type(op, a, b):
    """Type of a op b by SQL Server's rules, or None (text, dates: left to the values)."""
    na, nb = a.name, b.name
    if na not in _ARITHMETIC or nb not in _ARITHMETIC:
        return None
    if na in _INT_RANK and nb in _INT_RANK:
        return SqlType(max((na, nb), key=_INT_RANK.index))
    if {na, nb} & {'float', 'real'}:
        return SqlType('float' if 'float' in (na, nb) else 'real')     # real outranks the exact types
    if not ({na, nb} & set(_EXACT)):
        return SqlType('money')                   # money with money or an integer
    def ps(t):
        if t.name in _EXACT:
            return t.precision, t.scale
        if t.name in ('money', 'smallmoney'):
            return 19, 4
        return _DEC_DIGITS[t.name], 0
    (p1, s1), (p2, s2) = ps(a), ps(b)
    if op in ('+', '-'):
        s = max(s1, s2)
        p = max(p1 - s1, p2 - s2) + s + 1
    elif op == '*':
        p, s = p1 + p2 + 1, s1 + s2
    elif op == '/':
        s = max(6, s1 + p2 + 1)
        p = p1 - s1 + s2 + s
    else:
        s = max(s1, s2)
        p = min(p1 - s1, p2 - s2) + s
    if p > 38:                                    # keep the integer digits, at least 6 decimals
        s = max(min(s, 6), s - (p - 38))
        p = 38
    return SqlType('numeric', precision=max(1, p), scale=min(s, p))


def operand_types(a, a_null, b, b_null):
    """The types of the operands of a binary operator: a bare NULL has none of
    its own and takes the other operand's (NULL with NULL stays int)."""
    if a_null and not b_null:
        return b, b
    if b_null and not a_null:
        return a, a
    return a, b


def operator_type(op, a, b):
    """Type of a op b: arithmetic, concatenation of texts or binaries, or a
    text with a number (the number's type wins); None when this layer cannot tell."""
    if op == '+' and (a.name in _TEXTS and b.name in _TEXTS or a.name in _BINARIES and b.name in _BINARIES):
        return concat_type(a, b)
    t = arithmetic_type(op, a, b)
    if t is not None:
        return t
    if op in ('+', '-') and a.name in DAYS and b.name in INTEGERS or op == '+' and a.name in INTEGERS and \
            b.name in DAYS:
        return a if a.name in DAYS else b
    if op in ('+', '-') and a.name == b.name == 'datetime':
        return SqlType('datetime')
    if a.name in _TEXTS and b.name in NUMBERS:
        return b
    if b.name in _TEXTS and a.name in NUMBERS:
        return a
    return None


# SQL Server's data type precedence, highest first
PRECEDENCE = ['sql_variant', 'xml', 'datetimeoffset', 'datetime2', 'datetime', 'smalldatetime', 'date', 'time',
              'float', 'real', 'decimal', 'numeric', 'money', 'smallmoney', 'bigint', 'int', 'smallint', 'tinyint',
              'bit', 'ntext', 'text', 'image', 'uniqueidentifier', 'nvarchar', 'nchar', 'varchar', 'char',
              'varbinary', 'binary']
_TEXTS = ('char', 'varchar', 'nchar', 'nvarchar')
_BINARIES = ('binary', 'varbinary')


def union_type(a, b):
    """Type of a column of a UNION (EXCEPT, INTERSECT) whose branches give a
    and b, or None when this layer cannot tell."""
    if a is None or b is None or a.udt or b.udt:
        return None
    na, nb = a.name, b.name
    if na in _TEXTS and nb in _TEXTS or na in _BINARIES and nb in _BINARIES:
        unicode = na.startswith('n') or nb.startswith('n')
        varying = na.startswith(('var', 'nvar')) or nb.startswith(('var', 'nvar')) or a.length != b.length
        length = MAX if MAX in (a.length, b.length) else max(a.length, b.length)
        if length != MAX and length > (4000 if unicode else 8000):
            length = MAX
        name = ('n' if unicode else '') + ('var' if varying else '') + ('char' if na in _TEXTS else 'binary')
        t = SqlType(name, length)
        t.collation = a.collation if na in _TEXTS else None
        return t
    numeric = set(_INT_RANK) | set(_EXACT) | {'money', 'smallmoney'}
    if na in numeric and nb in numeric and ({na, nb} & set(_EXACT)):
        def ps(t):
            if t.name in _EXACT:
                return t.precision, t.scale
            if t.name in ('money', 'smallmoney'):
                return t.precision, 4
            return _DEC_DIGITS[t.name], 0
        (p1, s1), (p2, s2) = ps(a), ps(b)
        s = max(s1, s2)
        p = max(p1 - s1, p2 - s2) + s
        if p > 38:
            s, p = max(0, s - (p - 38)), 38
        return SqlType(na if na in _EXACT else nb, precision=p, scale=s)
    if na == nb:
        if na in ('time', 'datetime2', 'datetimeoffset'):
            return SqlType(na, scale=max(a.scale, b.scale))
        return a
    if na not in PRECEDENCE or nb not in PRECEDENCE:
        return None
    return a if PRECEDENCE.index(na) < PRECEDENCE.index(nb) else b


def _split_arithmetic(toks):
    """Operands and operators of a chain of + - * / % at the top level;
    ([toks], []) when it is no such chain."""
    parts, ops, cur, depth = [], [], [], 0
    for t in toks:
        if t[0] == 'op' and t[1] == '(' or kw(t, 'CASE'):
            depth += 1
        elif t[0] == 'op' and t[1] == ')' or kw(t, 'END'):
            depth -= 1
        elif depth == 0:
            if t[0] == 'ident' and t[1].upper() in _BOUNDARY_WORDS:
                return [toks], []
            if t[0] == 'op' and t[1] not in ('+', '-', '*', '/', '%', '.'):
                return [toks], []
            if t[0] == 'op' and t[1] in ('+', '-', '*', '/', '%') and cur and \
                    not (cur[-1][0] == 'op' and cur[-1][1] != ')'):
                parts.append(cur)
                ops.append(t[1])
                cur = []
                continue
        cur.append(t)
    if cur:
        parts.append(cur)
    return (parts, ops) if len(parts) > 1 and len(ops) == len(parts) - 1 else ([toks], [])


class FunctionTypes:
    """Methods of Engine: result types of built-in functions and CASE."""

    def _function_type(self, fn, inner, scope, tables):
        if fn in ('SCOPE_IDENTITY', 'IDENT_CURRENT'):
            return SqlType('numeric', precision=38, scale=0)
        if fn in ('GETDATE', 'GETUTCDATE'):
            return SqlType('datetime')
        if fn == 'NEWID' and not inner:
            return SqlType('uniqueidentifier')
        if fn == 'CHAR':
            return SqlType('char', 1)
        if fn == 'NCHAR':
            return SqlType('nchar', 1)
        if fn == 'FORMAT':
            return SqlType('nvarchar', 4000)
        args = self._split_commas(inner)
        if not args:
            return None
        if fn in ('UPPER', 'LOWER', 'LTRIM', 'RTRIM', 'TRIM', 'REVERSE', 'LEFT', 'RIGHT', 'SUBSTRING'):
            at = self.expr_type(args[0], scope, tables)
            if at is not None and at.name in _TEXTS:
                return at if at.name in ('varchar', 'nvarchar') else \
                    SqlType('n' * at.name.startswith('n') + 'varchar', at.length).collated(at.collation)
            return None
        if fn == 'REPLACE':
            at = self.expr_type(args[0], scope, tables)
            if at is not None and at.name in _TEXTS:
                unicode = at.name.startswith('n')
                return SqlType('nvarchar' if unicode else 'varchar', MAX if at.length == MAX else
                               4000 if unicode else 8000).collated(at.collation)
            return None
        if fn == 'ABS':
            at = self.expr_type(args[0], scope, tables)
            return at if at is not None and at.name in NUMBERS else None
        if fn == 'ISNULL' and len(args) == 2:
            if len(args[0]) == 1 and kw(args[0][0], 'NULL'):
                return self.expr_type(args[1], scope, tables)
            return self.expr_type(args[0], scope, tables)
        if fn == 'NULLIF':
            return self.expr_type(args[0], scope, tables)
        if fn == 'COALESCE':
            return self._common_type([a for a in args if not (len(a) == 1 and kw(a[0], 'NULL'))], scope, tables)
        return None

    def _common_type(self, exprs, scope, tables):
        """The type of values of several expressions (CASE branches, COALESCE) by precedence."""
        result = None
        for e in exprs:
            t = self.expr_type(e, scope, tables)
            if t is None:
                return None
            result = t if result is None else union_type(result, t)
            if result is None:
                return None
        return result

    def _case_type(self, toks, scope, tables):
        """The type of CASE ... END: the results of its THEN and ELSE branches by precedence."""
        results, cur, depth = [], None, 0
        for t in toks[1:-1]:
            if t[0] == 'op' and t[1] == '(' or kw(t, 'CASE'):
                depth += 1
            elif t[0] == 'op' and t[1] == ')' or kw(t, 'END'):
                depth -= 1
            elif depth == 0 and kw(t, 'THEN', 'ELSE'):
                cur = []
                results.append(cur)
                continue
            elif depth == 0 and kw(t, 'WHEN'):
                cur = None
                continue
            if cur is not None:
                cur.append(t)
        results = [r for r in results if not (len(r) == 1 and kw(r[0], 'NULL'))]
        return self._common_type(results, scope, tables) if results else None


class ExpressionTypes(FunctionTypes):
    """Methods of Engine: the type of a select-list expression."""

    def column_type(self, toks, tables):
        """The catalog column that a bare or qualified name refers to, or None."""
        if len(toks) == 1 and toks[0][0] in ('ident', 'qident'):
            ref = (None, toks[0][1])
        elif len(toks) == 3 and toks[1][1] == '.' and toks[0][0] in ('ident', 'qident') and \
                toks[2][0] in ('ident', 'qident'):
            ref = (toks[0][1], toks[2][1])
        else:
            return None
        for tab, al in tables or ():
            if tab is None or (ref[0] and ref[0].lower() not in (al.lower(), tab.name.lower())):
                continue
            c = tab.column(ref[1])
            if c:
                return c
        return None

    def expr_type(self, toks, scope, tables):
        """SQL Server's type for an expression, or None when this layer cannot tell."""
        toks = peel_parens(toks)
        if not toks:
            return None
        if kw(toks[0], 'SELECT') and not self.checking:
            # a scalar subquery: the type of its one column (looked up once per statement: the subqueries
            # of a nested one are typed again for each enclosing level otherwise)
            key = (tuple(toks), id(scope))
            known = self.subquery_types.get(key, self)
            if known is not self:
                return known
            try:
                cols, _ = self.describe_select(toks, scope)
            except Exception:
                cols = None
            self.subquery_types[key] = cols[0][1] if cols is not None and len(cols) == 1 else None
            return self.subquery_types[key]
        if len(toks) == 1:
            kind, text = toks[0][0], toks[0][1]
            if kind == 'var':
                v = scope.vars.get(text)
                return v[0] if v else None
            if kind == 'ident' and text.upper() == 'NULL':
                return SqlType('int')
            if kind == 'ident' and text.upper() == 'CURRENT_TIMESTAMP':
                return SqlType('datetime')
            if kind == 'gvar' and text in ('ROWCOUNT', 'TRANCOUNT', 'ERROR'):
                return SqlType('int')
            if kind == 'gvar' and text == 'IDENTITY':
                return SqlType('numeric', precision=38, scale=0)
            t = literal_type(toks[0])
            if t is not None:
                return t
        if len(toks) == 2 and toks[0][0] == 'op' and toks[0][1] in ('-', '+') and toks[1][0] == 'num':
            return literal_type(toks[1])
        c = self.column_type(toks, tables)
        if c is not None:
            return c.type
        operands, ops = _split_arithmetic(toks)
        if len(operands) == 1 and toks[0][0] == 'op' and toks[0][1] in ('-', '+') and len(toks) > 1:
            t = self.expr_type(toks[1:], scope, tables)          # a signed operand keeps its type
            return t if t is not None and t.name in set(_INT_RANK) | set(_EXACT) | {
                'float', 'real', 'money', 'smallmoney'} else None
        if len(operands) > 1:
            types = [self.expr_type(o, scope, tables) for o in operands]
            if any(t is None for t in types):
                return None
            nulls = [len(o) == 1 and kw(o[0], 'NULL') for o in operands]
            # * / % bind tighter than + -: fold the terms first, then the sum
            terms, cur, cur_null = [], types[0], nulls[0]
            for op, t, t_null in zip(ops, types[1:], nulls[1:]):
                if op in ('*', '/', '%'):
                    cur = operator_type(op, *operand_types(cur, cur_null, t, t_null))
                    cur_null = cur_null and t_null
                else:
                    terms.append((op, cur, cur_null))
                    cur, cur_null = t, t_null
                if cur is None:
                    return None
            terms.append((None, cur, cur_null))
            result, result_null = terms[0][1], terms[0][2]
            for (op, _, _), (_, t, t_null) in zip(terms, terms[1:]):
                result = operator_type(op, *operand_types(result, result_null, t, t_null))
                result_null = result_null and t_null
                if result is None:
                    return None
            return result
        if kw(toks[0], 'CASE') and kw(toks[-1], 'END') and _case_end(toks, 0) == len(toks) - 1:
            return self._case_type(toks, scope, tables)
        if toks[0][0] == 'ident' and len(toks) >= 6 and toks[1][1] == '(' and \
                kw(toks[self._close_paren(toks, 1) + 1] if self._close_paren(toks, 1) + 1 < len(toks) else None,
                   'OVER'):
            # a window function: ROW_NUMBER, RANK and DENSE_RANK count in bigint; aggregates keep their type
            close = self._close_paren(toks, 1)
            if toks[close + 2][1] != '(' or self._close_paren(toks, close + 2) != len(toks) - 1:
                return None
            if toks[0][1].upper() in ('ROW_NUMBER', 'RANK', 'DENSE_RANK', 'NTILE'):
                return SqlType('bigint')
            return self.expr_type(toks[:close + 1], scope, tables)
        if toks[0][0] == 'ident' and len(toks) >= 3 and toks[1][1] == '(' and \
                self._close_paren(toks, 1) == len(toks) - 1:
            fn = toks[0][1].upper()
            inner = toks[2:-1]
            t = self._function_type(fn, inner, scope, tables)
            if t is not None:
                return t
            if fn in ('CAST', 'TRY_CAST', 'CONVERT', 'TRY_CONVERT'):
                if fn.endswith('CAST'):
                    asx = self._top_kw(inner, 'AS')
                    if asx <= 0:
                        return None
                    t, value = cast_type(inner[asx + 1:])[0], inner[:asx]
                else:
                    comma = self._top_comma(inner, 0)
                    t, value = cast_type(inner[:comma])[0], self._split_commas(inner)[1] if comma < len(inner) else []
                if t is not None and t.name in TEXT_TYPES and value and t.collation is None:
                    # a text keeps the collation of what it is made of (the server's where that has none)
                    source = self.text_collation(value, scope, tables)
                    if source is not None:
                        t = t.collated(source)
                return t
            if fn == 'COUNT':
                return SqlType('int')
            if fn == 'COUNT_BIG':
                return SqlType('bigint')
            if fn == 'DATEADD':
                args = self._split_commas(inner)
                at = self.expr_type(args[2], scope, tables) if len(args) == 3 else None
                return at if at is not None and at.name in TEMPORAL_TYPES else SqlType('datetime')
            if fn in ('LEN', 'DATALENGTH', 'CHARINDEX'):
                return SqlType('int')
            if fn in ('YEAR', 'MONTH', 'DAY', 'DATEDIFF', 'DATEPART'):
                return SqlType('int')
            if fn in ('SUM', 'AVG', 'MAX', 'MIN'):
                if inner and kw(inner[0], 'DISTINCT', 'ALL'):
                    inner = inner[1:]
                at = self.expr_type(inner, scope, tables)
                return aggregate_type(fn, at) if at is not None else None
        return None


def _dec(v):
    if v is None:
        return None
    if isinstance(v, float):
        return Decimal(repr(v))
    return Decimal(str(v))


class _DecimalSum:
    """SUM of decimal texts, exact; also a window function (SUM(x) OVER (...))."""

    def __init__(self):
        self.total, self.count = Decimal(0), 0

    def step(self, v):
        if v is not None:
            self.total += _dec(v)
            self.count += 1

    def inverse(self, v):
        if v is not None:
            self.total -= _dec(v)
            self.count -= 1

    def value(self):
        return str(self.total) if self.count else None

    def finalize(self):
        return self.value()


class _DecimalAvg(_DecimalSum):
    def value(self):
        return str(self.total / self.count) if self.count else None


class _DecimalMax:
    sign = 1

    def __init__(self):
        self.values = []

    def step(self, v):
        if v is not None:
            self.values.append(v)

    def inverse(self, v):
        if v is not None:
            self.values.remove(v)

    def value(self):
        best = None
        for v in self.values:
            if best is None or (_dec(v) - _dec(best)) * self.sign > 0:
                best = v
        return best

    def finalize(self):
        return self.value()


class _DecimalMin(_DecimalMax):
    sign = -1


def _len(v):
    """LEN: characters (UTF-16 code units) without the trailing blanks."""
    if v is None:
        return None
    if isinstance(v, bytes):
        return len(v)
    if not isinstance(v, str):
        v = str(v)
    return u16len(v.rstrip(' '))


def _datalength(v, width):
    """DATALENGTH: bytes; width 2 for the N types, 1 for the others, else a fixed size."""
    if v is None:
        return None
    if isinstance(v, bytes):
        return len(v)
    if width == 2:
        return 2 * u16len(str(v))
    if width == 1:
        return len(str(v).encode(st.CODEPAGE, 'replace'))
    return width


# ---- collations ---------------------------------------------------------------
# Text columns compare through the collation of their column (the server's
# SQL_Latin1_General_CP1_CI_AS unless COLLATE names another): trailing blanks
# never count, case counts only in _CS collations, accents only in _AS ones.
# Date/time columns compare by the instant their text stands for.

DEFAULT_COLLATION = 'SQL_Latin1_General_CP1_CI_AS'
STRING_TYPES = ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext', 'uniqueidentifier')
TEMPORAL_TYPES = ('date', 'time', 'datetime', 'datetime2', 'datetimeoffset', 'smalldatetime')


def sqlite_collation(t, name=None):
    """The SQLite collation for a column of type t with COLLATE name (or None)."""
    if t.name in TEMPORAL_TYPES:
        return 'ts_temporal'
    if t.name not in STRING_TYPES:
        return None
    name = (name or DEFAULT_COLLATION).upper()
    if 'BIN' in name:
        return 'ts_bin'
    return 'ts_%s_%s' % ('cs' if '_CS' in name else 'ci', 'ai' if '_AI' in name else 'as')


def sqlite_collation_of(c):
    """The SQLite collation that compares like Collation c."""
    if c.binary:
        return 'ts_bin'
    return 'ts_%s_%s' % ('cs' if c.case_sensitive else 'ci', 'as' if c.accent_sensitive else 'ai')


def _text_key(s, case, accent):
    # short texts (the usual keys) are cached; long ones are not kept alive
    return _short_text_key(s, case, accent) if len(s) <= 256 else _make_text_key(s, case, accent)


@functools.lru_cache(maxsize=65536)
def _short_text_key(s, case, accent):
    return _make_text_key(s, case, accent)


def _make_text_key(s, case, accent):
    s = s.rstrip(' ')
    nfd = unicodedata.normalize('NFD', s)
    base = ''.join(ch for ch in nfd if not unicodedata.combining(ch))
    key = (base.lower(),)
    if accent:
        key += (nfd.lower(),)
    if case:
        key += ((nfd if accent else base).swapcase(),)    # lower case first
    return key


def _temporal_key(s):
    return _short_temporal_key(s) if len(s) <= 64 else (1, 0, s)


@functools.lru_cache(maxsize=65536)
def _short_temporal_key(s):
    try:
        days, ticks, offset = st.parse_temporal(s)
    except SqlError:
        return (1, 0, s)
    return (0, days * st.TICKS_PER_DAY + ticks - offset * 600000000, '')


def _cmp(ka, kb):
    return (ka > kb) - (ka < kb)


def _text_collation(case, accent):
    return lambda a, b: _cmp(_text_key(a, case, accent), _text_key(b, case, accent))


_failed = threading.local()


def take_error():
    """The server error that a helper function raised inside SQLite, if any."""
    e = getattr(_failed, 'error', None)
    _failed.error = None
    return e


def _fail(error):
    """Ends the SQLite function that is running with a server error."""
    _failed.error = error
    raise ValueError(error.message)


@functools.lru_cache(maxsize=256)
def _parsed_type(text):
    from .lexer import tokenize
    return st.parse_type(tokenize(text))[0]


def _guarded(fn):
    """fn as a SQLite function whose server errors reach the client."""
    def run(*args):
        try:
            return fn(*args)
        except SqlError as e:
            _fail(e)
    return run


def _ignore_case():
    return not (collations.DEFAULT.case_sensitive or collations.DEFAULT.binary)


def _nonzero(v):
    """The divisor of / and %: zero is error 8134 (ANSI_WARNINGS ON)."""
    if v is not None and not isinstance(v, bytes):
        try:
            zero = Decimal(str(v)) == 0
        except ArithmeticError:
            zero = False
        if zero:
            _failed.error = SqlError(8134, 16, "Divide by zero error encountered.")
            raise ZeroDivisionError('divide by zero')
    return v


def _in_codepage(v, codec):
    """A text as a code page holds it: what it lacks becomes '?'."""
    return v.encode(codec, 'replace').decode(codec) if isinstance(v, str) else v


def _to_binary(v, unicode):
    """CAST(text AS varbinary): UTF-16LE bytes of an N text, code page bytes of another."""
    if isinstance(v, str):
        return v.encode('utf-16-le') if unicode else v.encode(st.CODEPAGE, 'replace')
    return v


def _int_binary(v, width, length, fixed):
    """An integer's bytes as CAST to binary(length) (fixed) or varbinary(length) gives them (length -1: max)."""
    if v is None:
        return None
    data = (int(v) & ((1 << 8 * width) - 1)).to_bytes(width, 'big')
    if length >= 0 and len(data) > length:
        data = data[len(data) - length:]
    if fixed and length > len(data):
        data = bytes(length - len(data)) + data
    return data


def _charindex(sub, text, start=1, ignore_case=1):
    """CHARINDEX under a case-insensitive (ignore_case) or case-sensitive collation; 0 when absent."""
    if sub is None or text is None:
        return None
    if sub == '':
        return 0
    start = max(1, int(start or 1))
    if not ignore_case:
        return str(text).find(str(sub), start - 1) + 1
    return str(text).lower().find(str(sub).lower(), start - 1) + 1


DATE_PARTS = {'year': 'year', 'yy': 'year', 'yyyy': 'year', 'quarter': 'quarter', 'qq': 'quarter', 'q': 'quarter',
              'month': 'month', 'mm': 'month', 'm': 'month', 'dayofyear': 'dayofyear', 'dy': 'dayofyear',
              'y': 'dayofyear', 'day': 'day', 'dd': 'day', 'd': 'day', 'week': 'week', 'wk': 'week', 'ww': 'week',
              'weekday': 'weekday', 'dw': 'weekday', 'hour': 'hour', 'hh': 'hour', 'minute': 'minute',
              'mi': 'minute', 'n': 'minute', 'second': 'second', 'ss': 'second', 's': 'second',
              'millisecond': 'millisecond', 'ms': 'millisecond', 'microsecond': 'microsecond', 'mcs': 'microsecond',
              'nanosecond': 'nanosecond', 'ns': 'nanosecond', 'iso_week': 'iso_week', 'isowk': 'iso_week',
              'isoww': 'iso_week', 'tzoffset': 'tzoffset', 'tz': 'tzoffset'}
# the parts of a day and of a time of day (DATEADD and DATEPART refuse the other kind for date and time: 9810)
DAY_PARTS = frozenset(('year', 'quarter', 'month', 'dayofyear', 'day', 'week', 'weekday', 'iso_week'))
TIME_PARTS = frozenset(('hour', 'minute', 'second', 'millisecond', 'microsecond', 'nanosecond'))
_TICKS = {'day': st.TICKS_PER_DAY, 'hour': 36000000000, 'minute': 600000000, 'second': 10000000,
          'millisecond': 10000, 'microsecond': 10, 'nanosecond': 1}


def _temporal(v):
    if v is None:
        return None
    if isinstance(v, (int, float)):
        # a number is a datetime: days after 1900-01-01 (YEAR(0) is 1900)
        whole = int(v // 1)
        return st._DAYS_1900 + whole, int(round((v - whole) * st.TICKS_PER_DAY)), 0
    return st.parse_temporal(str(v))


def _datepart(part, v):
    t = _temporal(v)
    if t is None:
        return None
    days, ticks, offset = t
    d = datetime.date.fromordinal(days + st._ORD0)
    part = DATE_PARTS[part]
    if part in ('year', 'month', 'day'):
        return getattr(d, part)
    if part == 'quarter':
        return (d.month - 1) // 3 + 1
    if part == 'iso_week':
        return d.isocalendar()[1]
    if part == 'tzoffset':
        return offset
    if part == 'dayofyear':
        return d.timetuple().tm_yday
    if part in ('weekday', 'week'):
        st.require_english('DATEPART(%s)' % part)          # the language's DATEFIRST
    if part == 'weekday':
        return d.isoweekday() % 7 + 1           # Sunday 1 (DATEFIRST 7)
    if part == 'week':
        jan1 = datetime.date(d.year, 1, 1)
        return (d.timetuple().tm_yday + jan1.isoweekday() % 7 - 1) // 7 + 1
    if part == 'nanosecond':
        return ticks % 10000000 * 100
    if part in ('millisecond', 'microsecond'):
        return ticks % 10000000 // _TICKS[part]
    return ticks // _TICKS[part] % {'hour': 24, 'minute': 60, 'second': 60}[part]


def _fmt(days, ticks, offset, with_offset):
    text = st.fmt_date(days) + ' ' + st.fmt_time(ticks, 7)
    return text + ' ' + st.fmt_offset(offset) if with_offset else text


# the days (after 0001-01-01) that datetime and smalldatetime hold
_DAY_RANGES = {'datetime': (datetime.date(1753, 1, 1).toordinal() - 1, datetime.date(9999, 12, 31).toordinal() - 1),
               'smalldatetime': (datetime.date(1900, 1, 1).toordinal() - 1, datetime.date(2079, 6, 6).toordinal() - 1)}


def _dateadd(part, n, v, type_name=None):
    """DATEADD(part, n, v); type_name (datetime, smalldatetime) keeps the sum in that type's range."""
    t = _temporal(v)
    if t is None or n is None:
        return None
    days, ticks, offset = t
    part = DATE_PARTS[part]
    n = int(n)
    if part in ('year', 'quarter', 'month'):
        d = datetime.date.fromordinal(days + st._ORD0)
        months = d.year * 12 + d.month - 1 + n * {'year': 12, 'quarter': 3, 'month': 1}[part]
        y, m = divmod(months, 12)
        if not 1 <= y <= 9999:
            raise _overflow_date()
        last = (datetime.date(y + (m == 11), (m + 1) % 12 + 1, 1) - datetime.timedelta(days=1)).day
        days = datetime.date(y, m + 1, min(d.day, last)).toordinal() - st._ORD0
    else:
        unit = _TICKS['day' if part in ('dayofyear', 'weekday') else part] if part != 'week' else 7 * st.TICKS_PER_DAY
        total = days * st.TICKS_PER_DAY + ticks + n * unit
        days, ticks = divmod(total, st.TICKS_PER_DAY)
        if not 0 <= days <= st.MAX_DAYS:
            raise _overflow_date()
    if type_name in _DAY_RANGES:
        lo, hi = _DAY_RANGES[type_name]
        if not lo <= days <= hi:
            raise _overflow_date(type_name)
    return _fmt(days, ticks, offset, '+' in str(v)[10:] or str(v).rstrip().endswith('Z'))


def _overflow_date(type_name='datetime'):
    _failed.error = SqlError(517, 16, "Adding a value to a '%s' column caused an overflow." % type_name)
    return ValueError('date overflow')      # (an OverflowError would reach SQLite as "string or blob too big")


def _datediff(part, a, b):
    ta, tb = _temporal(a), _temporal(b)
    if ta is None or tb is None:
        return None
    part = DATE_PARTS[part]
    if part in ('year', 'quarter', 'month'):
        da = datetime.date.fromordinal(ta[0] + st._ORD0)
        db = datetime.date.fromordinal(tb[0] + st._ORD0)
        if part == 'year':
            return db.year - da.year
        if part == 'quarter':
            return (db.year * 4 + (db.month - 1) // 3) - (da.year * 4 + (da.month - 1) // 3)
        return (db.year * 12 + db.month) - (da.year * 12 + da.month)
    abs_a = ta[0] * st.TICKS_PER_DAY + ta[1] - ta[2] * 600000000
    abs_b = tb[0] * st.TICKS_PER_DAY + tb[1] - tb[2] * 600000000
    if part == 'week':                           # Sunday boundaries; day 0 (0001-01-01) is a Monday
        return (abs_b // st.TICKS_PER_DAY + 1) // 7 - (abs_a // st.TICKS_PER_DAY + 1) // 7
    unit = _TICKS['day' if part in ('dayofyear', 'weekday') else part]
    return abs_b // unit - abs_a // unit


def _top(n):
    """The row count of TOP (n) where n is known as the query runs: a whole number, not negative."""
    if n is None or isinstance(n, (str, bytes)) or n < 0:
        _fail(SqlError(1014, 15, 'A TOP or FETCH clause contains an invalid value.'))
    if n != int(n):
        _fail(SqlError(1060, 15, 'The number of rows in the TOP clause must be an integer.'))
    return int(n)


def _int_datediff(part, a, b):
    """DATEDIFF: an int, 535 where the count does not fit one."""
    n = _datediff(part, a, b)
    if n is not None and not -2 ** 31 <= n < 2 ** 31:
        _fail(SqlError(535, 16, 'The datediff function resulted in an overflow. The number of dateparts separating '
                       'two date/time instances is too large. Try to use datediff with a less precise datepart.'))
    return n


def _left(text, n):
    if text is None or n is None:
        return None
    if int(n) < 0:
        _fail(SqlError(537, 16, 'Invalid length parameter passed to the LEFT or SUBSTRING function.'))
    return (text if isinstance(text, bytes) else str(text))[:int(n)]


def _right(text, n):
    if text is None or n is None:
        return None
    if int(n) < 0:
        _fail(SqlError(536, 16, 'Invalid length parameter passed to the RIGHT function.'))
    n = int(n)
    return (text if isinstance(text, bytes) else str(text))[-n:] if n else text[:0] if isinstance(text, bytes) \
        else ''


def _substring(text, start, length):
    """SUBSTRING: the characters (bytes) from position start to start + length - 1 that exist; a start
    before 1 shortens the result, as in SQL Server."""
    if text is None or start is None or length is None:
        return None
    start, length = int(start), int(length)
    if length < 0:
        _fail(SqlError(537, 16, 'Invalid length parameter passed to the LEFT or SUBSTRING function.'))
    value = text if isinstance(text, bytes) else str(text)
    return value[max(start, 1) - 1:max(start + length - 1, 0)]


def _char(n):
    """CHAR(n): the character of code n in the server's code page (cp1252), NULL outside 0..255."""
    if n is None or isinstance(n, (bytes, str)) and not str(n).strip().lstrip('-').isdigit():
        return None
    n = int(float(n))
    if not 0 <= n <= 255:
        return None
    try:
        return bytes([n]).decode('cp1252')
    except UnicodeDecodeError:
        return chr(n)       # the five codes cp1252 leaves out stand for the control character of that number


class _One:
    """ts_one(v): the value of a subquery used as an expression; a second row is error 512."""

    def __init__(self):
        self.rows, self.value = 0, None

    def step(self, v):
        self.rows += 1
        if self.rows == 1:
            self.value = v

    def finalize(self):
        if self.rows > 1:
            _fail(SqlError(512, 16, 'Subquery returned more than 1 value. This is not permitted when the subquery '
                           'follows =, !=, <, <= , >, >= or when the subquery is used as an expression.'))
        return self.value


def _datetime_days(v, whole):
    """A datetime as the number of days after 1900-01-01 (whole: rounded to the nearest day)."""
    t = _temporal(v)
    if t is None:
        return None
    days = t[0] - st._DAYS_1900 + Decimal(t[1]) / st.TICKS_PER_DAY
    return int((days + Decimal('0.5')) // 1) if whole else float(days)


def _text_datetime(v, try_):
    """CAST(text AS datetime): as the other conversions, but a fraction of more than three digits is 241."""
    if v is None:
        return None
    text = v.decode(st.CODEPAGE, 'replace') if isinstance(v, bytes) else str(v)
    m = st._DT_RE.match(text)
    try:
        if m and m.group(7) and len(m.group(7)) > 3:
            raise SqlError(241, 16, 'Conversion failed when converting date and/or time from character string.')
        return st.to_storage(SqlType('datetime'), text)
    except SqlError as e:
        if try_:
            return None
        _fail(e)


def _avg_int(total, count):
    """AVG of an int, smallint or tinyint column: the sum must fit int (8115); the quotient is truncated."""
    if total is None or not count:
        return None
    if not -2 ** 31 <= total < 2 ** 31:
        _fail(SqlError(8115, 16, 'Arithmetic overflow error converting expression to data type int.'))
    q = abs(int(total)) // int(count)
    return q if total >= 0 else -q


def _int_fits(v, name):
    """An integer expression's value where it is compared: 8115 where it left its type."""
    if v is not None and not isinstance(v, (str, bytes)):
        lo, hi = st.INT_RANGES[name]
        if not lo <= v <= hi:
            _fail(SqlError(8115, 16, 'Arithmetic overflow error converting expression to data type %s.' % name))
    return v


def _guid_text(v, length, try_):
    """CAST(uniqueidentifier AS char/varchar(n)) with n below 36: no room (8170)."""
    if v is None or try_:
        return None
    _fail(SqlError(8170, 16, 'Insufficient result space to convert uniqueidentifier value to char.'))


def _hex_text(v, prefix):
    """CONVERT(varchar, binary, 1 or 2): the bytes as hexadecimal digits, with 0x for style 1."""
    if v is None:
        return None
    data = v if isinstance(v, bytes) else str(v).encode(st.CODEPAGE, 'replace')
    return ('0x' if prefix else '') + data.hex().upper()


def _text_fit(v, length, fixed):
    """A text cast to char(n), varchar(n), nchar(n) or nvarchar(n) in an expression: cut to n, and a char or
    nchar padded with blanks to n."""
    if v is None:
        return None
    text = v.decode(st.CODEPAGE, 'replace') if isinstance(v, bytes) else v if isinstance(v, str) else str(v)
    if length >= 0:
        text = text[:length]
        if fixed:
            text = text.ljust(length)
    return text


def install(con):
    """Registers the helper functions on one SQLite connection."""
    con.create_function('ts_nz', 1, _nonzero, deterministic=True)
    con.create_aggregate('ts_one', 1, _One)
    con.create_function('ts_int_binary', 4, _int_binary, deterministic=True)
    con.create_function('ts_datetime_days', 2, _datetime_days, deterministic=True)
    con.create_function('ts_guid_text', 3, _guid_text)
    con.create_function('ts_avg_int', 2, _avg_int, deterministic=True)
    con.create_function('ts_int_fits', 2, _int_fits, deterministic=True)
    con.create_function('ts_hex_text', 2, _hex_text, deterministic=True)
    con.create_function('ts_text_fit', 3, _text_fit, deterministic=True)
    con.create_function('ts_text_datetime', 2, _text_datetime, deterministic=True)
    con.create_function('ts_codepage', 2, _in_codepage, deterministic=True)
    con.create_function('ts_datalength_cp', 2, lambda v, codec: None if v is None else len(
        v if isinstance(v, bytes) else str(v).encode(codec, 'replace')), deterministic=True)
    con.create_function('ts_left', 2, _left, deterministic=True)
    con.create_function('ts_right', 2, _right, deterministic=True)
    con.create_function('ts_binary', 2, _to_binary, deterministic=True)
    con.create_function('ts_charindex', -1, _charindex, deterministic=True)
    con.create_function('ts_datepart', 2, _guarded(_datepart), deterministic=True)
    con.create_function('ts_dateadd', 3, _dateadd, deterministic=True)
    con.create_function('ts_dateadd', 4, _dateadd, deterministic=True)
    con.create_function('ts_datediff', 3, _int_datediff, deterministic=True)
    con.create_function('ts_top', 1, _top, deterministic=True)
    for case in (False, True):
        for accent in (False, True):
            con.create_collation('ts_%s_%s' % ('cs' if case else 'ci', 'as' if accent else 'ai'),
                                 _text_collation(case, accent))
    con.create_collation('ts_bin', lambda a, b: _cmp(a.rstrip(' '), b.rstrip(' ')))
    con.create_collation('ts_temporal', lambda a, b: _cmp(_temporal_key(a), _temporal_key(b)))
    con.create_window_function('ts_dsum', 1, _DecimalSum)
    con.create_window_function('ts_davg', 1, _DecimalAvg)
    con.create_window_function('ts_dmax', 1, _DecimalMax)
    con.create_window_function('ts_dmin', 1, _DecimalMin)
    con.create_function('ts_decs', -1, lambda *args: decimal_steps(args, _fail), deterministic=True)
    con.create_function('ts_dec', 5, lambda op, a, b, p, sc: decimal_op(op, a, b, p, sc, _fail),
                        deterministic=True)
    con.create_function('ts_concat', 2, concat, deterministic=True)
    con.create_function('ts_cast', 4, lambda v, t, try_, text: convert(v, t, try_, text, _fail, _parsed_type),
                        deterministic=True)
    con.create_function('like', 2, _guarded(lambda p, v: cv.like(p, v, None, _ignore_case())), deterministic=True)
    con.create_function('like', 3, _guarded(lambda p, v, e: cv.like(p, v, e, _ignore_case())), deterministic=True)
    con.create_function('ts_like', 5, _guarded(cv.typed_like), deterministic=True)
    con.create_function('ts_upper', 1, cv.upper, deterministic=True)
    con.create_function('ts_lower', 1, cv.lower, deterministic=True)
    con.create_function('ts_replace', 4, cv.replace, deterministic=True)
    con.create_function('ts_date_style', 4, _guarded(cv.date_style), deterministic=True)
    con.create_function('ts_temporal_text', 2, _guarded(
        lambda v, t: v if v is None else st.to_storage(_parsed_type(t), v)), deterministic=True)
    con.create_function('ts_format', 4, _guarded(cv.format_value), deterministic=True)
    con.create_function('ts_len', 1, _len, deterministic=True)
    fixed_schemas = {k: n for n, k in FIXED_SCHEMAS}

    def schema_name(sid):
        """SCHEMA_NAME(id): the fixed schemas and those of CREATE SCHEMA (NULL for another id)."""
        if sid in fixed_schemas:
            return fixed_schemas[sid]
        row = con.execute("SELECT json_extract(definition, '$.name') FROM main.__ts_schemas "
                          "WHERE json_extract(definition, '$.id') = ?", (sid,)).fetchone()
        return row[0] if row else None
    con.create_function('ts_schema_name', 1, schema_name)
    con.create_function('ts_user_name', 1, lambda uid: {1: 'dbo', 2: 'guest', 3: 'INFORMATION_SCHEMA', 4: 'sys'}.get(
        uid), deterministic=True)
    con.create_function('ts_char', 1, _char, deterministic=True)
    con.create_function('ts_substring', 3, _substring, deterministic=True)
    con.create_function('ts_datetime_op', 3, _guarded(datetime_op), deterministic=True)
    con.create_function('ts_text_temporal', 4, lambda v, style, t, try_: text_temporal(v, style, t, try_, _fail,
                                                                                       _parsed_type),
                        deterministic=True)
    con.create_function('ts_number_text', 5, lambda v, s, t, try_, style: number_text(v, s, t, try_, style, _fail,
                                                                                     _parsed_type),
                        deterministic=True)
    con.create_function('ts_datalength', 2, _datalength, deterministic=True)


def datalength_width(t):
    if t is None:
        return 2
    if t.name in ('nchar', 'nvarchar', 'ntext', 'xml'):
        return 2
    if t.name in ('char', 'varchar', 'text'):
        return 1
    if t.name in _FIXED_SIZE:
        return _FIXED_SIZE[t.name]
    if t.name in _EXACT:
        return 5 if t.precision <= 9 else 9 if t.precision <= 19 else 13 if t.precision <= 28 else 17
    if t.name in ('time', 'datetime2', 'datetimeoffset'):
        base = 3 if t.scale <= 2 else 4 if t.scale <= 4 else 5
        return base + (3 if t.name != 'time' else 0) + (2 if t.name == 'datetimeoffset' else 0)
    return 1
