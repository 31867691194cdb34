"""What SQL Server checks of a grouped or DISTINCT query when it compiles it:
a column outside an aggregate must be grouped (8120, in HAVING 8121), and
the ORDER BY of a SELECT DISTINCT names only what the select list has (145).
SQLite takes any such query and answers it with the values of some row."""
from .errors import SqlError
from .lexer import kw
from .allowlist import split_items, _close

AGGREGATES = frozenset(('COUNT', 'COUNT_BIG', 'SUM', 'AVG', 'MIN', 'MAX', 'STDEV', 'STDEVP', 'VAR', 'VARP',
                        'STRING_AGG', 'CHECKSUM_AGG', 'GROUPING', 'GROUPING_ID', 'APPROX_COUNT_DISTINCT'))
_ENDS = frozenset(('UNION', 'EXCEPT', 'INTERSECT'))


def _depth_split(toks):
    """Top-level clauses of the part of a query after its select list: word -> tokens after it."""
    out, cur, depth = {}, None, 0
    k = 0
    while k < len(toks):
        t = toks[k]
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
        elif depth == 0 and t[0] == 'ident':
            up = t[1].upper()
            if up in _ENDS:
                break
            if up in ('GROUP', 'ORDER') and k + 1 < len(toks) and kw(toks[k + 1], 'BY'):
                cur = out.setdefault(up, [])
                k += 2
                continue
            if up in ('FROM', 'WHERE', 'HAVING', 'OPTION', 'FOR'):
                cur = out.setdefault(up, [])
                k += 1
                continue
        if cur is not None:
            cur.append(t)
        k += 1
    return out


def _items(toks):
    """The comma-separated expressions of a list (depth 0 commas); an empty last one is left out."""
    items = split_items(toks)
    return items if items[-1] else items[:-1]


def _key(toks):
    return tuple((t[0], t[1].lower() if t[0] in ('ident', 'qident') else t[1]) for t in toks)


def _strip_alias(item):
    if len(item) > 2 and item[0][0] in ('ident', 'qident') and item[1][0] == 'op' and item[1][1] == '=':
        return item[2:]
    if len(item) >= 3 and kw(item[-2], 'AS'):
        return item[:-2]
    if len(item) >= 2 and item[-1][0] in ('ident', 'qident', 'str') and \
            (item[-2][0] != 'op' or item[-2][1] == ')') and not kw(item[-1], 'END', 'NULL'):
        return item[:-1]
    return item


_PART_ARGUMENT = frozenset(('DATEADD', 'DATEDIFF', 'DATEPART', 'DATENAME', 'DATETRUNC', 'DATEDIFF_BIG'))


def _column_ref(toks, k, tables):
    """(exposed name, end index, (table, column)) of the column reference at toks[k], or None."""
    t = toks[k]
    if t[0] not in ('ident', 'qident'):
        return None
    if k >= 2 and toks[k - 1][1] == '(' and kw(toks[k - 2], *_PART_ARGUMENT):
        return None          # DATEADD(day, ...): a date part, not a column
    if k + 1 < len(toks) and toks[k + 1][1] in ('(', '.') and toks[k + 1][0] == 'op':
        if toks[k + 1][1] == '(' or k + 2 >= len(toks) or toks[k + 2][0] not in ('ident', 'qident'):
            return None
        if k + 3 < len(toks) and toks[k + 3][1] in ('.', '('):
            return None      # a longer name or a method: left alone
        qual, name = t[1], toks[k + 2][1]
        for tab, alias in tables:
            if tab is not None and qual.lower() in (alias.lower(), tab.name.lower()) and tab.column(name):
                return '%s.%s' % (qual, tab.column(name).name), k + 3, (id(tab), name.lower())
        return None
    if k and toks[k - 1][0] == 'op' and toks[k - 1][1] == '.':
        return None
    for tab, alias in tables:
        if tab is not None and tab.column(t[1]):
            return '%s.%s' % (alias, tab.column(t[1]).name), k + 1, (id(tab), t[1].lower())
    return None


def _ungrouped(expr, groups, tables, grouped_columns):
    """The first column of expr that is neither inside an aggregate nor part of a grouped expression."""
    k = 0
    while k < len(expr):
        t = expr[k]
        matched = next((len(g) for g in groups if _key(expr[k:k + len(g)]) == g), 0)
        if matched:
            k += matched
            continue
        if t[0] == 'op' and t[1] == '(' and k + 1 < len(expr) and kw(expr[k + 1], 'SELECT'):
            k = _close(expr, k) + 1          # a subquery: its columns are its own (or outer references)
            continue
        if t[0] == 'ident' and t[1].upper() in AGGREGATES and k + 1 < len(expr) and expr[k + 1][1] == '(':
            k = _close(expr, k + 1) + 1
            continue
        ref = _column_ref(expr, k, tables)
        if ref is not None and ref[2] not in grouped_columns:
            return ref[0]
        k = ref[1] if ref is not None else k + 1
    return None


def _has_aggregate(expr):
    k = 0
    while k < len(expr):
        t = expr[k]
        if t[0] == 'op' and t[1] == '(' and k + 1 < len(expr) and kw(expr[k + 1], 'SELECT'):
            k = _close(expr, k) + 1
            continue
        if t[0] == 'ident' and t[1].upper() in AGGREGATES and k + 1 < len(expr) and expr[k + 1][1] == '(':
            return True
        k += 1
    return False


def check_query(items, rest, tables, distinct):
    """Raises 8120, 8121 or 145 for the SELECT whose select list is items and whose clauses follow in rest;
    tables: the (Table, alias) pairs of its FROM clause."""
    if any(kw(t, 'OVER', 'ROLLUP', 'CUBE', 'GROUPING') for t in rest) or \
            any(kw(t, 'OVER') for item in items for t in item):
        return       # windows and grouping sets: not checked
    clauses = _depth_split(rest)
    exprs = [_strip_alias(item) for item in items]
    if any(len(e) == 1 and e[0][1] == '*' or (len(e) == 3 and e[2][1] == '*') for e in exprs):
        grouped_star = True
    else:
        grouped_star = False
    group_items = _items(clauses.get('GROUP', []))
    groups = [_key(g) for g in group_items]
    grouped_columns = set()
    for g in group_items:
        ref = _column_ref(g, 0, tables)
        if ref is not None and ref[1] == len(g):
            grouped_columns.add(ref[2])
    grouped = bool(groups) or 'HAVING' in clauses or any(_has_aggregate(e) for e in exprs)
    if grouped and not grouped_star:
        for e in exprs:
            if e and e[0][0] == 'var' and len(e) > 2 and e[1][1] == '=':
                e = e[2:]
            col = _ungrouped(e, groups, tables, grouped_columns)
            if col is not None:
                raise SqlError(8120, 16, "Column '%s' is invalid in the select list because it is not contained "
                               "in either an aggregate function or the GROUP BY clause." % col, abort_batch=True)
        col = _ungrouped(clauses.get('HAVING', []), groups, tables, grouped_columns)
        if col is not None:
            raise SqlError(8121, 16, "Column '%s' is invalid in the HAVING clause because it is not contained in "
                           "either an aggregate function or the GROUP BY clause." % col, abort_batch=True)
    if distinct and 'ORDER' in clauses and not grouped_star:
        listed = {_key(e) for e in exprs}
        names, columns = set(), set()
        for item, e in zip(items, exprs):
            if item is not e and item:
                names.add(item[0][1].lower() if item[1][1] == '=' else item[-1][1].lower())   # its alias
            ref = _column_ref(e, 0, tables) if e else None
            if ref is not None and ref[1] == len(e):
                columns.add(ref[2])
        for o in _items(clauses['ORDER']):
            if o and kw(o[-1], 'ASC', 'DESC'):
                o = o[:-1]
            if not o or _key(o) in listed or (len(o) == 1 and o[0][0] == 'num'):
                continue
            ref = _column_ref(o, 0, tables)
            if ref is not None and ref[1] == len(o) and ref[2] in columns or \
                    len(o) == 1 and o[0][1].lower() in names:
                continue
            raise SqlError(145, 15, 'ORDER BY items must appear in the select list if SELECT DISTINCT is '
                           'specified.', abort_batch=True)
