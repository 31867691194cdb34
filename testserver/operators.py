"""Binary operators by the types of their operands, as SQL Server decides them.

SQLite knows one `+` (numbers) and compares by storage classes; T-SQL looks at
the declared types first: `+` of two texts or two binaries concatenates, a
text meets a number in the number's type (data type precedence), and decimal
arithmetic is exact to the result's precision. Methods of Engine; the render
loop hands a binary operator here and falls back to its plain SQLite form
where the types are not known."""
import struct
from decimal import Decimal, ROUND_HALF_UP, InvalidOperation

from . import sqltypes as st
from .sqltypes import SqlType, MAX
from .conversions import date_style_layout
from .errors import SqlError
from .sqlcommon import RESERVED, _lit

TEXTS = ('char', 'varchar', 'nchar', 'nvarchar')
BINARIES = ('binary', 'varbinary')
INTEGERS = ('bit', 'tinyint', 'smallint', 'int', 'bigint')
EXACT = ('decimal', 'numeric', 'money', 'smallmoney')
NUMBERS = INTEGERS + EXACT + ('float', 'real')
DAYS = ('datetime', 'smalldatetime')        # the types to which + and - add days
TEMPORAL = ('date', 'time', 'datetime', 'smalldatetime', 'datetime2', 'datetimeoffset')
COMPARE = ('=', '<>', '!=', '<', '>', '<=', '>=', '!<', '!>')

# reserved words that stand for a value or start a function call
_VALUE_WORDS = {'NULL', 'COALESCE', 'CONVERT', 'TRY_CONVERT', 'NULLIF', 'CURRENT_TIMESTAMP', 'CURRENT_USER',
                'SESSION_USER', 'SYSTEM_USER', 'USER', 'LEFT', 'RIGHT', 'CURRENT_DATE'}



_LARGE_OBJECTS = ('text', 'ntext', 'image')
_OPERATOR_NAMES = {'+': 'add', '-': 'subtract', '*': 'multiply', '/': 'divide', '%': 'modulo'}

def concat_type(a, b):
    """Type of text + text or binary + binary: the lengths add up to the
    type's limit (8000 bytes; 4000 characters of an N type), max stays max."""
    if a.name in BINARIES:
        name, limit = ('binary' if a.name == b.name == 'binary' else 'varbinary'), 8000
    else:
        unicode = a.name.startswith('n') or b.name.startswith('n')
        fixed = a.name in ('char', 'nchar') and b.name in ('char', 'nchar')
        name = ('n' if unicode else '') + ('char' if fixed else 'varchar')
        limit = 4000 if unicode else 8000
    if MAX in (a.length, b.length):
        length = MAX
    else:
        length = min(limit, (a.length or 1) + (b.length or 1))
    t = SqlType(name, length)
    if name not in BINARIES:
        t.collation = a.collation or b.collation
    return t


def _value_sql(v):
    """SQL text of a value that SQLite computed, of the same storage class."""
    if isinstance(v, float) and v != v * 0:                # infinite
        return '9e999' if v > 0 else '-9e999'
    if isinstance(v, bytes):
        return "X'%s'" % v.hex()
    return _lit(v)


def _is_operand_token(t):
    if t[0] in ('str', 'nstr', 'num', 'hex', 'var', 'gvar', 'qident'):
        return True
    return t[0] == 'ident' and (t[1].upper() not in RESERVED or t[1].upper() in _VALUE_WORDS)


def _is_paren(t, which):
    return t[0] == 'op' and t[1] == which


def _is_word(t, which):
    return t[0] == 'ident' and t[1].upper() == which


def _matching(toks, j, is_open, is_close, step):
    """Index of the token that closes (step 1) or opens (step -1) the bracket
    at toks[j]: a parenthesis or CASE ... END; -1 when there is none."""
    depth = 0
    while 0 <= j < len(toks):
        if is_open(toks[j]):
            depth += step
        elif is_close(toks[j]):
            depth -= step
        if depth == 0:
            return j
        j += step
    return -1


def _open_paren(toks, j):
    return _matching(toks, j, lambda t: _is_paren(t, '('), lambda t: _is_paren(t, ')'), -1)


def _close_paren(toks, j):
    return _matching(toks, j, lambda t: _is_paren(t, '('), lambda t: _is_paren(t, ')'), 1)


def _case_start(toks, j):
    return _matching(toks, j, lambda t: _is_word(t, 'CASE'), lambda t: _is_word(t, 'END'), -1)


def _case_end(toks, j):
    return _matching(toks, j, lambda t: _is_word(t, 'CASE'), lambda t: _is_word(t, 'END'), 1)


def operand_start(toks, i, joins, known=None):
    """Start of the operand that ends just before toks[i]: a run of operands
    joined by the operators in joins (None where it cannot be told).

    known: {(operator index, joins): start} of operators met before, filled
    in here, so that a long chain is walked once, not once per operator."""
    j, need = i - 1, True
    while j >= 0:
        t = toks[j]
        if need:
            if t[0] == 'op' and t[1] == ')':
                j = _open_paren(toks, j)
                if j < 0:
                    return None
                if j > 0 and toks[j - 1][0] in ('ident', 'qident') and _is_operand_token(toks[j - 1]):
                    j -= 1          # a function's name
            elif t[0] == 'ident' and t[1].upper() == 'END':
                j = _case_start(toks, j)
                if j < 0:
                    return None
            elif _is_operand_token(t):
                while j >= 2 and toks[j - 1][1] == '.' and toks[j - 1][0] == 'op' and \
                        toks[j - 2][0] in ('ident', 'qident'):
                    j -= 2          # a qualified name
            else:
                return None
            need = False
            # signs before an operand belong to it
            while j >= 1 and toks[j - 1][0] == 'op' and toks[j - 1][1] in ('-', '+', '~') and \
                    (j == 1 or not _ends_operand(toks[j - 2])):
                j -= 1
            j -= 1
            continue
        if t[0] == 'op' and t[1] in joins:
            if known is not None and (j, joins) in known:
                known[i, joins] = known[j, joins]
                return known[j, joins]
            need = True
            j -= 1
            continue
        break
    start = None if need else j + 1
    if known is not None:
        known[i, joins] = start
    return start


def _ends_operand(t):
    return (t[0] == 'op' and t[1] == ')') or _is_operand_token(t) or (t[0] == 'ident' and t[1].upper() == 'END')


def operand_end(toks, i, joins):
    """End (exclusive) of the operand that starts at toks[i] and goes on over
    the operators in joins; None where it cannot be told."""
    n = len(toks)
    while True:
        while i < n and toks[i][0] == 'op' and toks[i][1] in ('-', '+', '~'):
            i += 1
        if i >= n:
            return None
        t = toks[i]
        if t[0] == 'op' and t[1] == '(':
            i = _close_paren(toks, i)
        elif t[0] == 'ident' and t[1].upper() == 'CASE':
            i = _case_end(toks, i)
        elif _is_operand_token(t):
            while i + 2 < n and toks[i + 1][1] == '.' and toks[i + 2][0] in ('ident', 'qident'):
                i += 2
            if i + 1 < n and toks[i + 1][0] == 'op' and toks[i + 1][1] == '(' and t[0] in ('ident', 'qident'):
                i = _close_paren(toks, i + 1)
        else:
            return None
        if i < 0:
            return None
        i += 1
        if i < n and toks[i][0] == 'op' and toks[i][1] in joins:
            i += 1
            continue
        return i


def _exact_literal(toks):
    """A numeric literal (with a sign) as SQL text that keeps every digit, else None."""
    if toks is None:
        return None
    sign = ''
    if len(toks) == 2 and toks[0][0] == 'op' and toks[0][1] in ('-', '+'):
        sign, toks = toks[0][1], toks[1:]
    if len(toks) == 1 and toks[0][0] == 'num' and 'e' not in toks[0][1].lower():
        return _lit(sign + toks[0][1])
    return None


def computes_integer(t, toks):
    """toks compute a value of a limited integer type t that could leave it: more than a column, a variable or
    a literal (SQLite computes integers in 64 bits, and past them in floating point)."""
    return t is not None and t.name in st.INT_RANGES and len(toks) > 1 and _exact_literal(toks) is None and \
        any(x[0] == 'op' and x[1] in ('+', '-', '*', '/', '%') for x in toks)


def fits_integer(sql, t):
    """sql, failing with 8115 where its value leaves integer type t."""
    return 'ts_int_fits(%s, %s)' % (sql, _lit(t.name))


def _is_null(toks, start, end):
    return end - start == 1 and toks[start][0] == 'ident' and toks[start][1].upper() == 'NULL'


_CONSTANT_KINDS = ('num', 'str', 'nstr', 'hex', 'var', 'gvar', 'op')


def _constant(toks):
    """toks name no column and call nothing: literals, variables, NULL and operators."""
    return all(t[0] in _CONSTANT_KINDS or t[0] == 'ident' and t[1].upper() == 'NULL' for t in toks)


class OperatorChains:
    """What one render knows of the chains of binary operators in it: where
    each operator's left operand starts, and per operand span (start, end)
    its type, whether it is constant, and how many calls and operators its
    SQL nests since the last fold."""
    CALLS = 6       # nested function calls (SQLite's parser stack takes 18)
    OPS = 100       # binary operators (SQLite's expression tree takes 1000 levels)
    DECIMAL_ARGS = 127      # arguments of one ts_decs call (SQLite's limit of a function)

    def __init__(self):
        self.starts = {}
        self.spans = {}
        self.decimal = {}   # (start, end): the arguments of the ts_decs call that is the SQL of the span


class Operators:
    """Methods of Engine."""

    def fold_constant(self, out, at, scope):
        """Replaces the constant SQL out[at:] by its value, computed now
        (while checking a batch, by NULL: nothing runs then)."""
        sql = ' '.join(out[at:])
        value = None if self.checking else self.query('SELECT ' + sql, scope).fetchone()[0]
        out[at:] = [_value_sql(value)]

    def binary_operator(self, toks, i, scope, numeric, out, marks, chains=None):
        """Renders the operator toks[i] with both operands when their types
        decide it; returns the index after the right operand, or None to
        leave the operator to SQLite.

        chains: the OperatorChains of this render, which keep what is known
        of the operands before i; every operator then costs the size of its
        right operand alone."""
        op = toks[i][1]
        if i == 0 or not _ends_operand(toks[i - 1]):
            return None         # a sign
        if chains is None:
            chains = OperatorChains()
        compare = op in COMPARE
        left_joins = ('+', '-', '*', '/', '%') if compare or op in ('+', '-') else ('*', '/', '%')
        right_joins = ('+', '-', '*', '/', '%') if compare else ('*', '/', '%') if op in ('+', '-') else ()
        start = operand_start(toks, i, left_joins, chains.starts)
        end = operand_end(toks, i + 1, right_joins)
        if start is None or end is None or start not in marks:
            return None
        right = toks[i + 1:end]
        known = chains.spans.get((start, i))
        if known is None:
            left = toks[start:i]
            known = (self.expr_type(left, scope, self.ctx_tables), _constant(left), 0, 0)
        lt, constant, calls, ops = known
        steps = chains.decimal.get((start, i))
        if constant and (calls >= OperatorChains.CALLS or ops >= OperatorChains.OPS):
            # the storage parses only so deep: the value of a long constant left side is computed now
            self.fold_constant(out, marks[start], scope)
            calls = ops = 0
            steps = None
        rt = self.expr_type(right, scope, self.ctx_tables)
        from .exprtypes import operator_type, operand_types
        left_null, right_null = _is_null(toks, start, i), _is_null(toks, i + 1, end)
        step_type = None     # the type of left op right
        if op in ('+', '-', '*', '/', '%'):
            step_type = operator_type(op, *operand_types(lt, left_null, rt, right_null)) \
                if lt is not None and rt is not None else None
            chains.spans[start, end] = (step_type, constant and _constant(right), calls, ops + 1)
        if left_null or right_null:
            return None         # a bare NULL takes the other operand's type: the result is NULL
        if lt is None or rt is None or lt.udt or rt.udt:
            return None
        left = toks[start:i] if i - start <= 2 else None      # _exact_literal looks at short ones only
        ln, rn = lt.name, rt.name
        lsql = None          # set when the left side changes
        rsql = None
        opened = True        # lsql calls a function around the left side
        if ln in TEXTS and rn in NUMBERS or ln in NUMBERS and rn in TEXTS:
            # the number's type wins: the text is converted to it (245 and 8114 when it is no number)
            if ln in TEXTS:
                lsql, lt = self.convert_text(' '.join(out[marks[start]:]), rt), rt
            else:
                rsql, rt = self.convert_text(self.render(right, scope, numeric), lt), lt
            ln, rn = lt.name, rt.name
        if not compare and op in _OPERATOR_NAMES and (ln in _LARGE_OBJECTS or rn in _LARGE_OBJECTS) and \
                ln in TEXTS + BINARIES + _LARGE_OBJECTS and rn in TEXTS + BINARIES + _LARGE_OBJECTS:
            # text, ntext and image take no arithmetic, + neither
            raise SqlError(402, 16, 'The data types %s and %s are incompatible in the %s operator.'
                           % (ln, rn, _OPERATOR_NAMES[op]), abort_batch=True)
        if op in ('-', '*', '/', '%') and ln in TEXTS and rn in TEXTS:
            raise SqlError(8117, 16, 'Operand data type %s is invalid for %s operator.' % (
                ln, {'-': 'subtract', '*': 'multiply', '/': 'divide', '%': 'modulo'}[op]), abort_batch=True)
        if ln in BINARIES and rn in INTEGERS or ln in INTEGERS and rn in BINARIES:
            # the integer's type wins: the bytes are read as a big-endian integer of it
            if ln in BINARIES:
                lsql, lt = 'ts_cast(%s, %s, 0, 0)' % (' '.join(out[marks[start]:]), _lit(rt.sql())), rt
            else:
                rsql, rt = 'ts_cast(%s, %s, 0, 0)' % (self.render(right, scope, numeric), _lit(lt.sql())), lt
            ln, rn = lt.name, rt.name
        if compare:
            # SQLite computes integers in 64 bits: the value an integer operand holds is checked against its type
            # once, where it is compared (a step in between that leaves the type and comes back is not seen)
            if lsql is None and computes_integer(lt, toks[start:i]):
                lsql = fits_integer(' '.join(out[marks[start]:]), lt)
            if rsql is None and computes_integer(rt, right):
                rsql = fits_integer(self.render(right, scope, numeric), rt)
            if (ln in EXACT or rn in EXACT) and ln in NUMBERS and rn in NUMBERS:
                # decimal texts of the exact arithmetic compare as numbers
                lsql = 'CAST(%s AS REAL)' % (lsql or ' '.join(out[marks[start]:]))
                rsql = 'CAST(%s AS REAL)' % (rsql or self.render(right, scope, numeric))
            elif lsql is None and rsql is None:
                return None
        elif op == '+' and (ln in TEXTS and rn in TEXTS):
            op = '||'           # binds tighter than every other binary operator, and from the left
        elif op in ('+', '-') and ln in DAYS and rn in INTEGERS or op == '+' and ln in INTEGERS and rn in DAYS:
            # datetime plus or minus an integer counts in days
            days = rsql or self.render(right, scope, numeric)
            value = lsql or ' '.join(out[marks[start]:])
            if ln in INTEGERS:
                days, value = value, days
            lsql = "ts_dateadd('day', %s(%s), %s)" % ('-' if op == '-' else '', days, value)
            op = rsql = None
        elif op in ('+', '-') and ln == rn == 'datetime':
            # datetime +/- datetime: the sum or difference of both as days after 1900-01-01
            lsql = "ts_datetime_op(%s, %s, %s)" % (_lit(op), lsql or ' '.join(out[marks[start]:]),
                                                   rsql or self.render(right, scope, numeric))
            op = rsql = None
        elif op in ('+', '-') and (ln in TEMPORAL or rn in TEMPORAL):
            if ln in TEMPORAL and rn in TEMPORAL or ln in DAYS or rn in DAYS:
                from .allowlist import unsupported
                raise unsupported('%s %s %s' % (ln, op, rn))
            raise SqlError(206, 16, 'Operand type clash: %s is incompatible with %s' % (ln, rn), abort_batch=True)
        elif op == '+' and ln in BINARIES and rn in BINARIES:
            lsql = 'ts_concat(%s, %s)' % (lsql or ' '.join(out[marks[start]:]),
                                          rsql or self.render(right, scope, numeric))
            op = rsql = None
        elif ln in NUMBERS and rn in NUMBERS and op in ('+', '-', '*', '/', '%') and numeric is None:
            converted = lsql is not None or rsql is not None
            result = operator_type(op, lt, rt) if converted else step_type
            if result is None or result.name not in EXACT:
                if lsql is None and rsql is None:
                    return None
            else:
                # one call takes the steps of a chain from the left, so that it nests no deeper
                step = [_lit(op), _exact_literal(right) or rsql or self.render(right, scope, numeric),
                        str(result.precision), str(result.scale)]
                if steps is not None and lsql is None and len(steps) + 4 <= OperatorChains.DECIMAL_ARGS:
                    args, opened = steps + step, False
                else:
                    args = [_exact_literal(left) or lsql or ' '.join(out[marks[start]:])] + step
                chains.decimal[start, end] = args
                lsql = 'ts_decs(%s)' % ', '.join(args)
                op = rsql = None
        elif lsql is None and rsql is None:
            return None
        if lsql is not None:
            out[marks[start]:] = [lsql]
            if (start, end) in chains.spans and opened:
                result, constant, calls, ops = chains.spans[start, end]
                chains.spans[start, end] = (result, constant, calls + 1, ops)
        if op is not None:
            r = rsql or self.render(right, scope, numeric)
            if op in ('/', '%') and str(self.settings.get('ansi_warnings', 'ON')).upper() != 'OFF':
                r = 'ts_nz(%s)' % r
            out.append('%s %s' % (op, r))
        return end

    @staticmethod
    def convert_text(sql, t):
        """SQL that converts a text to number type t as an implicit conversion does."""
        return 'ts_cast(%s, %s, 0, 1)' % (sql, _lit(t.sql()))

    def cast_sql(self, t, expr, style, scope, try_, numeric=None):
        """SQL of CAST(expr AS t) / CONVERT(t, expr, style) where SQLite's CAST
        answers differently (a text that is no number, TRY_ forms, date
        styles); None to leave it to the plain form."""
        source = self.expr_type(expr, scope, self.ctx_tables)
        if source is not None and explicit_refused(source.name, t.name) and \
                not (len(expr) == 1 and _is_word(expr[0], 'NULL')):      # NULL converts to any type
            raise SqlError(529, 16, 'Explicit conversion from data type %s to %s is not allowed.'
                           % (source.name, t.name), abort_batch=True)
        if source is not None and source.name in ('datetime', 'smalldatetime') and t.name in NUMBERS and \
                t.name != 'bit':
            # a datetime is a number of days after 1900-01-01 (to an integer: to the nearest day)
            return 'ts_cast(ts_datetime_days(%s, %d), %s, %d, 3)' % (self.render(expr, scope), t.name in INTEGERS,
                                                                   _lit(t.sql()), 1 if try_ else 0)
        if t.name in TEXTS and source is not None and source.name == 'uniqueidentifier' and t.length != st.MAX and \
                (t.length or 30) < 36:
            return 'ts_guid_text(%s, %d, %d)' % (self.render(expr, scope), t.length or 30, 1 if try_ else 0)
        if t.name in TEXTS and source is not None and source.name in ('binary', 'varbinary', 'image') and style:
            number = int(style[0][1]) if len(style) == 1 and style[0][0] == 'num' and style[0][1].isdigit() else None
            if number not in (0, 1, 2):
                from .allowlist import unsupported
                raise unsupported('CONVERT of %s to text with style %s' % (source.name, ' '.join(x[1] for x in style)))
            if number:
                return "ts_hex_text(%s, %d)" % (self.render(expr, scope), number == 1)
        if t.name == 'datetime' and (source is None or source.name in TEXTS) and not style:
            return 'ts_text_datetime(%s, %d)' % (self.render(expr, scope), 1 if try_ else 0)
        if t.name in TEXTS + ('text', 'ntext') and source is not None and \
                (style and source.name in st.SCALE_NAMES | {'date', 'datetime', 'smalldatetime'} or
                 source.name in ('datetime', 'smalldatetime')):
            # without a style datetime and smalldatetime read 'Mar  6 2024  1:04PM' (style 0)
            if style and len(style) == 1 and style[0][0] == 'num' and style[0][1].isdigit():
                date_style_layout(int(style[0][1]), source.name)        # a style it does not write is refused now
            return 'ts_date_style(%s, %s, %s, %d)' % (self.render(expr, scope),
                                                      self.render(style, scope) if style else '0',
                                                      _lit(source.name), source.scale or 0)
        if t.name in TEXTS + ('text', 'ntext') and source is not None and source.name in st.SCALE_NAMES and \
                not style:
            # every fraction digit of the scale, as the type holds the value ('01:02:03.0000000')
            return 'ts_temporal_text(%s, %s)' % (self.render(expr, scope), _lit(source.sql()))
        if t.name in TEMPORAL and style and (source is None or source.name in TEXTS):
            number = int(style[0][1]) if len(style) == 1 and style[0][0] == 'num' and style[0][1].isdigit() \
                else None
            if number not in st.DATE_STYLE_ORDER and number not in (20, 120, 21, 121, 23, 126):
                from .allowlist import unsupported
                raise unsupported('CONVERT of text to %s with style %s' % (t.name, ' '.join(x[1] for x in style)))
            return 'ts_text_temporal(%s, %d, %s, %d)' % (self.render(expr, scope), number, _lit(t.sql()),
                                                         1 if try_ else 0)
        if t.name in TEXTS and source is not None and source.name in NUMBERS and not source.udt:
            number = int(style[0][1]) if style and len(style) == 1 and style[0][0] == 'num' and \
                style[0][1].isdigit() else 0 if not style else None
            if number not in (0, 1, 2, 126) if source.name in ('money', 'smallmoney') else number != 0:
                from .allowlist import unsupported
                raise unsupported('CONVERT of %s to text with style %s' % (source.name, ' '.join(x[1] for x in style)))
            return 'ts_number_text(%s, %s, %s, %d, %d)' % (_exact_literal(expr) or self.render(expr, scope),
                                                           _lit(source.sql()), _lit(t.sql()), 1 if try_ else 0,
                                                           number)
        if t.name in NUMBERS or try_ and t.name not in TEXTS + ('text', 'ntext', 'xml'):
            from_text = 1 if source is None or source.name in TEXTS + ('text', 'ntext') else \
                2 if source.name in ('tinyint', 'smallint', 'int') else 3 if source.name in ('float', 'real') else \
                4 if source.name in ('money', 'smallmoney') and not source.udt else 0
            sql = 'ts_cast(%s, %s, %d, %d)' % (_exact_literal(expr) if from_text != 1 and _exact_literal(expr) else
                                               self.render(expr, scope), _lit(t.sql()), 1 if try_ else 0, from_text)
            return 'CAST(%s AS REAL)' % sql if t.name in EXACT and numeric is not None else sql
        return None


def explicit_refused(source, target):
    """SQL Server's conversions that not even CAST makes (529; 206 where the
    value would convert without CAST), after its table of conversions:
    text and ntext become text types and xml only, image binary types only,
    xml text and binary types only; numbers and date/time values do not
    become text, ntext or image; date and time do not become each other;
    uniqueidentifier becomes no number and no date or time."""
    dates = ('date', 'time', 'datetime2', 'datetimeoffset')
    numbers = INTEGERS + EXACT + ('float', 'real')
    if source == target:
        return False
    if source in ('text', 'ntext'):
        return target not in TEXTS + ('text', 'ntext', 'xml')
    if source == 'image':
        return target not in BINARIES + ('image', 'xml')
    if source == 'xml':
        return target not in TEXTS + BINARIES
    if target in ('text', 'ntext', 'image') and source in numbers + TEMPORAL:
        return True
    if {source, target} == {'date', 'time'}:
        return True
    if source == 'uniqueidentifier' and target in numbers + TEMPORAL:
        return True
    return source in dates and target in numbers or target in dates and source in numbers or \
        target == 'uniqueidentifier' and source in numbers


# ---- SQLite functions ----------------------------------------------------------------------------------------------

_DEC = st.DEC


def _to_dec(v):
    if isinstance(v, float):
        return Decimal(repr(v))
    if isinstance(v, bytes):
        raise ValueError('binary operand')
    return Decimal(str(v).strip())


def decimal_op(op, a, b, precision, scale, fail):
    """a op b exactly, rounded to the result's scale; 8134 for a zero divisor,
    8115 when the result has more digits than its precision."""
    if a is None or b is None:
        return None
    x, y = _to_dec(a), _to_dec(b)
    if op in ('/', '%') and y == 0:
        fail(SqlError(8134, 16, "Divide by zero error encountered."))
    r = {'+': lambda: _DEC.add(x, y), '-': lambda: _DEC.subtract(x, y), '*': lambda: _DEC.multiply(x, y),
         '/': lambda: _DEC.divide(x, y), '%': lambda: _DEC.remainder(x, y)}[op]()
    r = r.quantize(Decimal(1).scaleb(-scale), rounding=ROUND_HALF_UP, context=_DEC)
    if r and len(r.as_tuple().digits) > precision:
        fail(SqlError(8115, 16, "Arithmetic overflow error converting expression to data type numeric."))
    text = format(r, 'f')
    return '0' + text[1:] if text.startswith('-') and r == 0 else text


def decimal_steps(args, fail):
    """ts_decs(a, op, b, precision, scale, op, c, precision, scale, ...): the
    steps of decimal_op from the left, in one call."""
    v = args[0]
    for k in range(1, len(args), 4):
        v = decimal_op(args[k], v, args[k + 1], args[k + 2], args[k + 3], fail)
    return v


def concat(a, b):
    if a is None or b is None:
        return None
    return bytes(a if isinstance(a, bytes) else str(a).encode(st.CODEPAGE, 'replace')) + \
        bytes(b if isinstance(b, bytes) else str(b).encode(st.CODEPAGE, 'replace'))


def convert(v, type_sql, try_, from_text, fail, parse):
    """CAST(v AS type) by the server's conversion rules; NULL instead of the
    error where try_ (TRY_CAST, TRY_CONVERT). from_text: 1 v is of a text type,
    2 of tinyint, smallint or int, 3 of float or real, 4 of money or smallmoney
    (else a text value is the exact form of a decimal value)."""
    try:
        t = parse(type_sql)
        if isinstance(v, str) and t.name in NUMBERS:
            v = _number_text(v, t) if from_text == 1 else int(v) if from_text == 2 else Decimal(v.strip())
        if from_text == 4 and v is not None and t.name in st.INT_RANGES:
            v = st.exact_to_integer('money', v)          # money rounds to an integer where decimal truncates
        return st.to_storage(t, v)
    except SqlError as e:
        if try_:
            return None
        if e.number == 8115 and from_text == 1 and t.name in ('tinyint', 'smallint', 'int'):
            e = SqlError(248, 16, "The conversion of the varchar value '%s' overflowed an int column." % v) \
                if t.name == 'int' else \
                SqlError(244, 16, "The conversion of the varchar value '%s' overflowed an %s column. Use a larger "
                         "integer column." % (v, 'INT1' if t.name == 'tinyint' else 'INT2'))
        if e.number == 8115 and from_text in (1, 2, 3):
            e = st.conversion_overflow(t, {1: 'varchar', 2: 'int', 3: 'float'}[from_text], v) or e
        fail(e)
    except (ValueError, ArithmeticError):
        if try_:
            return None
        fail(SqlError(8114, 16, 'Error converting data type varchar to %s.' % parse(type_sql).name))


def _number_text(v, t):
    """A text that is to become a number of type t: what SQL Server accepts, else its error."""
    s = v.strip()
    if s == '' and t.name in INTEGERS + ('float', 'real'):
        return 0                     # an empty text is zero for these, as in SQL Server
    if t.name in INTEGERS:
        if t.name == 'bit' and s.lower() in ('true', 'false'):
            return s
        if not (s.lstrip('+-').isdigit() and s.count('-') + s.count('+') <= 1):
            raise SqlError(245, 16, "Conversion failed when converting the varchar value '%s' to data type %s."
                           % (v, t.name), abort_batch=True)
        return s
    target = 'numeric' if t.name in ('decimal', 'numeric') else t.name
    try:
        Decimal(s.replace('$', '') if t.name in ('money', 'smallmoney') else s)
    except InvalidOperation:
        raise SqlError(8114, 16, "Error converting data type varchar to %s." % target)
    if s.lower() in ('nan', 'inf', '-inf', 'infinity', '+inf', 'snan') or \
            target == 'numeric' and 'e' in s.lower():
        # a text becomes a decimal only written without an exponent
        raise SqlError(8114, 16, "Error converting data type varchar to %s." % target)
    return s


def _exponent_form(text):
    """1.23457e+06 -> 1.23457e+006: the exponent has three digits, as SQL Server writes it."""
    if 'e' not in text:
        return text
    mantissa, exp = text.split('e')
    return '%se%s%03d' % (mantissa, exp[0], int(exp[1:]))


def number_text(v, source, target, try_, style, fail, parse):
    """CAST(number AS char/varchar/nchar/nvarchar(n)) in SQL Server's form (style 0): integers as digits
    ('*' when they do not fit a char or varchar, 8115 for an nchar or nvarchar), decimal with every digit of
    its scale, money with two decimals (style 1: and commas, 2 and 126: four decimals), float and real with
    at most six significant digits (e-notation where C's %g uses it); a decimal, money, float or real value
    that does not fit is an error."""
    if v is None:
        return None
    src, t = parse(source), parse(target)
    if isinstance(v, bytes):
        v = v.decode(st.CODEPAGE, 'replace')
    if src.name in INTEGERS:
        text = str(int(Decimal(str(v))))
    elif src.name in ('decimal', 'numeric'):
        text = format(Decimal(str(v)).quantize(Decimal(1).scaleb(-src.scale), rounding=ROUND_HALF_UP,
                                               context=_DEC), 'f')
    elif src.name in ('money', 'smallmoney'):
        text = format(Decimal(str(v)).quantize(Decimal('0.0001' if style in (2, 126) else '0.01'),
                                               rounding=ROUND_HALF_UP, context=_DEC), ',f' if style == 1 else 'f')
    else:
        x = float(v)
        if src.name == 'real':
            x = struct.unpack('<f', struct.pack('<f', x))[0]
        text = _exponent_form('%g' % x)
    if text.startswith('-') and Decimal(text.split('e')[0]) == 0 and 'e' not in text:
        text = text[1:]
    if t.length == MAX or len(text) <= t.length:
        return text
    if src.name in INTEGERS and src.name != 'bit' and t.name in ('char', 'varchar'):
        return '*'
    if try_:
        return None
    if src.name in INTEGERS:
        fail(SqlError(8115, 16, 'Arithmetic overflow error converting expression to data type %s.' % t.name))
    if src.name in ('decimal', 'numeric'):
        fail(SqlError(8115, 16, 'Arithmetic overflow error converting numeric to data type %s.' % t.name))
    from .allowlist import unsupported
    fail(unsupported('the error of a %s value too long for %s' % (src.name, t.sql()), abort_batch=False))


def datetime_op(op, a, b):
    """datetime + or - datetime: each counts days from 1900-01-01; the result is a datetime again."""
    if a is None or b is None:
        return None
    (da, ta, _), (db, tb, _) = st.parse_temporal(str(a)), st.parse_temporal(str(b))
    base = st._DAYS_1900 * st.TICKS_PER_DAY
    x, y = da * st.TICKS_PER_DAY + ta - base, db * st.TICKS_PER_DAY + tb - base
    days, ticks = divmod(base + (x + y if op == '+' else x - y), st.TICKS_PER_DAY)
    return st.fmt_temporal('datetime', 3, days, ticks, 0)


def text_temporal(v, style, target, try_, fail, parse):
    """CONVERT(date/time type, text, style): a numeric date in the style's order of parts
    (101 mm/dd/yyyy, 103 dd/mm/yyyy, 104 dd.mm.yyyy, 111 yyyy/mm/dd, ...), else the ISO forms."""
    if v is None:
        return None
    t = parse(target)
    text = v.decode(st.CODEPAGE, 'replace') if isinstance(v, bytes) else str(v)
    try:
        if st._NUMERIC_DATE.match(text):
            iso = st.numeric_date(text, style)
            if iso is None:
                raise SqlError(241, 16, "Conversion failed when converting date and/or time from character string.")
            text = iso
        return st.to_storage(t, text)
    except SqlError as e:
        if try_:
            return None
        fail(e)
