"""Rewrites of the T-SQL layer where the storage would answer otherwise: a subquery standing for a
value (one row at most, 512), a text meeting a number in IN, BETWEEN and a simple CASE (converted as with =),
LEN of a number, date parts a type lacks (9810), and query hints that change no answer."""
from .allowlist import clause_words, _close as close_paren, unsupported
from .errors import SqlError
from .exprtypes import DAY_PARTS, TIME_PARTS
from .lexer import kw, tokenize
from .operators import operand_start, operand_end, TEXTS as TEXT_OPERANDS, NUMBERS, _case_end, computes_integer, \
    fits_integer
from .sqlcommon import RESERVED, TEXT_TYPES, _lit


def _without_ignored_hints(toks):
    """toks without OPTION (RECOMPILE): a hint that changes how SQL Server plans a query, not its answer
    (the allow-list refuses the other query hints)."""
    if not any(kw(t, 'OPTION') for t in toks):
        return toks
    out, k = [], 0
    while k < len(toks):
        if kw(toks[k], 'OPTION') and k + 1 < len(toks) and toks[k + 1][1] == '(':
            k = close_paren(toks, k + 1) + 1
            continue
        out.append(toks[k])
        k += 1
    return out


# bytes of the integer types in a binary value
_INTEGER_WIDTHS = {'bit': 1, 'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8}

# tokens after which a parenthesized SELECT is a value
_VALUE_BEFORE = frozenset(('=', '<>', '!=', '<', '>', '<=', '>=', '!<', '!>', '+', '-', '*', '/', '%', ',', '(',
                           '&', '|', '^', '~'))


def _top_words(query):
    """(index, upper-case word) of the words of query outside parentheses."""
    depth = 0
    for k, t in enumerate(query):
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
        elif depth == 0 and t[0] == 'ident':
            yield k, t[1].upper()


_AGGREGATES = frozenset(('COUNT', 'COUNT_BIG', 'SUM', 'AVG', 'MIN', 'MAX'))


def _one_row(query):
    """The query gives one row at most whatever the data: SELECT without FROM, TOP (1), or aggregates
    without GROUP BY."""
    if len(query) > 2 and kw(query[1], 'TOP'):
        n = query[3] if query[2][1] == '(' and len(query) > 3 else query[2]
        if n[0] == 'num' and n[1] in ('0', '1'):
            return True
    words = dict((w, k) for k, w in reversed(list(_top_words(query))))
    if any(w in words for w in ('UNION', 'EXCEPT', 'INTERSECT', 'GROUP', 'OVER')):
        return False
    if _select_items(query) > 1:
        return True          # not a value at all: the storage's error for it is SQL Server's 116
    if 'FROM' not in words:
        return True
    items = query[1:words['FROM']]
    return len(items) > 2 and items[0][0] == 'ident' and items[0][1].upper() in _AGGREGATES and \
        items[1][1] == '(' and close_paren(items, 1) == len(items) - 1


def _select_items(query):
    """The number of items of the select list of query (SELECT ... FROM, or to its end)."""
    words = [(k, w) for k, w in _top_words(query) if w in ('FROM', 'UNION', 'EXCEPT', 'INTERSECT', 'WHERE')]
    end = words[0][0] if words else len(query)
    depth, n = 0, 1
    for t in query[1:end]:
        depth += 1 if t[1] == '(' and t[0] == 'op' else -1 if t[1] == ')' and t[0] == 'op' else 0
        n += depth == 0 and t[0] == 'op' and t[1] == ','
    return n


def _one_value_query(query):
    """SELECT x FROM ... [WHERE ...] as SELECT ts_one(x) FROM ...: the rows of a plain query with one item
    go through the aggregate; None for other queries (DISTINCT, TOP, grouping, set operators, ORDER BY)."""
    words = list(_top_words(query))
    names = {w for _, w in words}
    if names & {'DISTINCT', 'TOP', 'GROUP', 'HAVING', 'UNION', 'EXCEPT', 'INTERSECT', 'ORDER', 'INTO', 'OVER'} or \
            'FROM' not in names:
        return None
    start = next(k for k, w in words if w == 'FROM')
    item = query[1:start]
    depth = 0
    for t in item:
        depth += 1 if t[1] == '(' and t[0] == 'op' else -1 if t[1] == ')' and t[0] == 'op' else 0
        if depth == 0 and t[0] == 'op' and t[1] == ',':
            return None
    if len(item) >= 3 and kw(item[-2], 'AS'):
        item = item[:-2]
    elif len(item) >= 2 and item[-1][0] in ('ident', 'qident') and item[-2][0] in ('ident', 'qident', 'num') \
            and not kw(item[-1], 'END'):
        item = item[:-1]
    if not item or any(kw(t, *_AGGREGATES) for t in item):
        return None
    line = query[0][2]
    return [query[0], ('ident', 'ts_one', line), ('op', '(', line)] + item + [('op', ')', line)] + query[start:]


class _LazyClauses:
    """The clause word before each token at its depth (see clause_words), worked out on first use."""
    WORDS = frozenset(('SELECT', 'FROM', 'WHERE', 'VALUES', 'SET', 'ON', 'BY', 'HAVING'))

    def __init__(self, toks):
        self.toks, self.words = toks, None

    def __getitem__(self, i):
        if self.words is None:
            self.words = clause_words(self.toks, self.WORDS)
        return self.words[i]


class Rewrites:
    """Mixin of the Engine: the rewrites above, called while rendering."""

    def _date_part_fits(self, toks, i, fn, part, scope):
        """9810 for a part of a day given to DATEADD or DATEPART of a time, or a part of a time of a date.
        Returns the type of the date or time argument (None for DATEDIFF, or where it is not known)."""
        if part in ('iso_week', 'tzoffset') and fn != 'DATEPART':
            raise unsupported('%s with the date part %s' % (fn, part))
        if fn == 'DATEDIFF':
            return None
        args = self._split_commas(toks[i + 2:self._close_paren(toks, i + 1)])
        t = self.expr_type(args[-1], scope, self.ctx_tables) if len(args) in (2, 3) else None
        if t is not None and (t.name == 'date' and part in TIME_PARTS or
                              t.name == 'time' and part in DAY_PARTS and fn == 'DATEADD'):
            raise SqlError(9810, 16, 'The datepart %s is not supported by date function %s for data type %s.'
                           % (part, fn.lower(), t.name), abort_batch=True)
        return t

    @staticmethod
    def _scalar_subquery(toks, i, clauses):
        """The subquery whose '(' is toks[i] stands for a value (not a table, an IN list or EXISTS)."""
        prev = toks[i - 1] if i else None
        if prev is None:
            # an expression of its own (a select item, an assigned value)
            return close_paren(toks, i) == len(toks) - 1
        if prev[0] == 'op' and prev[1] == '(':
            # ((SELECT ...)): a value inside a call or an expression, not a table or a list in parentheses
            before = toks[i - 2] if i >= 2 else None
            return before is not None and (before[0] == 'op' and before[1] in _VALUE_BEFORE or
                                           before[0] in ('ident', 'qident') and before[1].upper() not in RESERVED)
        if prev[0] == 'op':
            return prev[1] in _VALUE_BEFORE and not (prev[1] == ',' and clauses[i] == 'FROM')
        return prev[0] == 'ident' and prev[1].upper() in ('SELECT', 'THEN', 'ELSE', 'WHEN', 'RETURN')

    def _mixed_predicate(self, toks, i, scope, numeric, out, marks):
        """x [NOT] IN (list) and x [NOT] BETWEEN a AND b where a text meets a number: as the comparisons they
        stand for (x = a OR ..., x >= a AND x <= b), so that the text becomes a number as with = (245 when
        it is none). Returns the index after the predicate, or None to render it as it is."""
        arith = ('+', '-', '*', '/', '%')
        negate = kw(toks[i - 1], 'NOT')
        k = i - 1 if negate else i
        start = operand_start(toks, k, arith)
        if start is None or start not in marks or start >= k:
            return None
        left = toks[start:k]
        if toks[i][1].upper() == 'IN' and i + 2 < len(toks) and toks[i + 1][1] == '(' and kw(toks[i + 2], 'SELECT'):
            after = self._mixed_in_subquery(toks, i, left, negate, scope, numeric, out, marks[start])
            if after is None:
                self._integer_tested(left, scope, out, marks[start], marks[k])
            return after
        if toks[i][1].upper() == 'IN':
            if i + 2 >= len(toks) or toks[i + 1][1] != '(':
                return None
            close = self._close_paren(toks, i + 1)
            items, end = self._split_commas(toks[i + 2:close]), close + 1
        else:
            a_end = operand_end(toks, i + 1, arith)
            if a_end is None or a_end >= len(toks) or not kw(toks[a_end], 'AND'):
                return None
            end = operand_end(toks, a_end + 1, arith)
            if end is None:
                return None
            items = [toks[i + 1:a_end], toks[a_end + 1:end]]
        lt = self.expr_type(left, scope, self.ctx_tables)
        if lt is None or lt.name not in TEXT_OPERANDS + NUMBERS:
            return None
        kinds = {t.name in NUMBERS for t in (self.expr_type(x, scope, self.ctx_tables) for x in items)
                 if t is not None and t.name in TEXT_OPERANDS + NUMBERS}
        if (lt.name not in NUMBERS) not in kinds:
            self._integer_tested(left, scope, out, marks[start], marks[k], lt)
            return None          # no text meets a number here

        def par(x):
            return [('op', '(', x[0][2] if x else 0)] + x + [('op', ')', x[-1][2] if x else 0)]
        if toks[i][1].upper() == 'IN':
            parts = []
            for x in items:
                parts += ([('ident', 'OR', x[0][2])] if parts else []) + par(left) + [('op', '=', 0)] + par(x)
        else:
            parts = par(left) + [('op', '>=', 0)] + par(items[0]) + [('ident', 'AND', 0)] + par(left) + \
                [('op', '<=', 0)] + par(items[1])
        out[marks[start]:] = [('NOT ' if negate else '') + '(%s)' % self.render(parts, scope, numeric)]
        return end

    def _integer_tested(self, left, scope, out, at, end, lt=None):
        """The integer value that IN or BETWEEN tests (rendered as out[at:end]) is checked against its type
        once, as a comparison's operand is (8115)."""
        lt = lt or self.expr_type(left, scope, self.ctx_tables)
        if computes_integer(lt, left):
            out[at:end] = [fits_integer(' '.join(out[at:end]), lt)]

    def _mixed_in_subquery(self, toks, i, left, negate, scope, numeric, out, at):
        """x [NOT] IN (SELECT c ...) where a text meets a number: the text side is CAST to the number's type
        (245 for a text that is no number), as SQL Server converts it. None where they do not meet, or the
        subquery is not SELECT [DISTINCT] c FROM ..."""
        close = self._close_paren(toks, i + 1)
        query = toks[i + 2:close]
        words = [k for k, w in _top_words(query) if w == 'FROM']
        first = 2 if len(query) > 1 and kw(query[1], 'DISTINCT') else 1
        if not words or _select_items(query) != 1 or kw(query[1], 'TOP'):
            return None
        item = query[first:words[0]]
        if len(item) >= 3 and kw(item[-2], 'AS'):
            item = item[:-2]
        lt = self.expr_type(left, scope, self.ctx_tables)
        ct = self.expr_type(toks[i + 1:close + 1], scope, self.ctx_tables)
        if lt is None or ct is None or ct.udt or lt.udt or not (
                lt.name in TEXT_OPERANDS and ct.name in NUMBERS or lt.name in NUMBERS and ct.name in TEXT_OPERANDS):
            return None
        line = toks[i][2]

        def cast(x, t):
            return [('ident', 'CAST', line), ('op', '(', line)] + x + [('ident', 'AS', line)] + \
                tokenize(t.sql()) + [('op', ')', line)]
        if lt.name in NUMBERS:
            query = query[:first] + cast(item, lt) + query[words[0]:]
        else:
            left = cast(left, ct)
        parts = left + [('ident', 'NOT', line)] * negate + [('ident', 'IN', line), ('op', '(', line)] + query + \
            [('op', ')', line)]
        out[at:] = ['(%s)' % self.render(parts, scope, numeric)]
        return close + 1

    def _len_of_number(self, toks, i, scope, out):
        """LEN(x) of a number that is not an integer: the length of the text the number becomes (LEN(1.50)
        is 4); of a date or time: refused. False where LEN's argument is text (or an integer)."""
        arg = toks[i + 2:self._close_paren(toks, i + 1)]
        t = self.expr_type(arg, scope, self.ctx_tables)
        if t is None or t.name in ('tinyint', 'smallint', 'int', 'bigint') or t.name in TEXT_TYPES or t.udt:
            return False
        if t.name not in NUMBERS:
            raise unsupported('LEN of a %s value' % t.name)
        out.append("ts_len(ts_number_text(%s, %s, 'varchar(8000)', 0, 0))" % (self.render(arg, scope),
                                                                          _lit(t.sql())))
        return True

    def _mixed_case(self, toks, i, scope, numeric, out):
        """CASE x WHEN a THEN ... where a text meets a number: as CASE WHEN x = a THEN ..., so that the text
        becomes a number as with = . Returns the index after its END, or None to render it as it is."""
        end = _case_end(toks, i)
        if end is None or end < 0 or end >= len(toks):
            return None
        marks, depth, cases = [], 0, 0
        for j in range(i + 1, end):
            t = toks[j]
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif kw(t, 'CASE'):
                cases += 1
            elif kw(t, 'END'):
                cases -= 1
            elif depth == 0 and cases == 0 and kw(t, 'WHEN', 'THEN', 'ELSE'):
                marks.append(j)
        if not marks or not kw(toks[marks[0]], 'WHEN'):
            return None
        subject = toks[i + 1:marks[0]]
        st_ = self.expr_type(subject, scope, self.ctx_tables)
        if st_ is None or st_.name not in TEXT_OPERANDS + NUMBERS:
            return None
        values = [toks[a + 1:b] for a, b in zip(marks, marks[1:]) if kw(toks[a], 'WHEN')]
        kinds = {t.name in NUMBERS for t in (self.expr_type(v, scope, self.ctx_tables) for v in values)
                 if t is not None and t.name in TEXT_OPERANDS + NUMBERS}
        if (st_.name not in NUMBERS) not in kinds:
            return None
        line = toks[i][2]
        searched = [toks[i]]
        for a, b in zip(marks, marks[1:] + [end]):
            part = toks[a + 1:b]
            if kw(toks[a], 'WHEN'):
                searched += [toks[a], ('op', '(', line)] + subject + [('op', ')', line), ('op', '=', line),
                                                                     ('op', '(', line)] + part + [('op', ')', line)]
            else:
                searched += [toks[a]] + part
        searched.append(toks[end])
        out.append('(%s)' % self.render(searched, scope, numeric))
        return end + 1
