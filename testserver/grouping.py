"""What SQL Server checks of a query when it compiles it: a column outside an
aggregate must be grouped (8120, in HAVING 8121, in ORDER BY 8127), the ORDER
BY of a SELECT DISTINCT names only what the select list has (145), select-list
aliases count only as whole ORDER BY items, the GROUP BY, ORDER BY, window and
subquery rules of check_query and check_windows_and_subqueries. SQLite takes
any such query and answers it with the values of some row."""
from .errors import SqlError
from .lexer import kw
from .allowlist import split_items, _close, _open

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


def _outside_subqueries(expr, word):
    """expr has the word outside its subqueries."""
    k = 0
    while k < len(expr):
        if expr[k][0] == 'op' and expr[k][1] == '(' and k + 1 < len(expr) and kw(expr[k + 1], 'SELECT'):
            k = _close(expr, k) + 1
            continue
        if kw(expr[k], word):
            return True
        k += 1
    return False


def _aggregate_calls(expr):
    """(index of the name, index of the closing parenthesis) of each aggregate call of expr outside its
    subqueries, the outermost ones."""
    k = 0
    while k < len(expr):
        t = expr[k]
        if t[0] == 'op' and t[1] == '(' and k + 1 < len(expr) and kw(expr[k + 1], 'SELECT'):
            k = _close(expr, k) + 1
            continue
        if t[0] == 'ident' and t[1].upper() in AGGREGATES and k + 1 < len(expr) and expr[k + 1][1] == '(':
            close = _close(expr, k + 1)
            yield k, close
            k = close + 1
            continue
        k += 1


def _nested_aggregate(expr):
    """An aggregate of expr holds another aggregate or a subquery (SUM(COUNT(*))); OVER windows aside."""
    for k, close in _aggregate_calls(expr):
        inner = expr[k + 2:close]
        if not kw(expr[close + 1] if close + 1 < len(expr) else None, 'OVER') and (_has_aggregate(inner) or any(
                x[1] == '(' and j + 1 < len(inner) and kw(inner[j + 1], 'SELECT') for j, x in enumerate(inner))):
            return True
    return False


def _has_aggregate(expr):
    return next(_aggregate_calls(expr), None) is not None


def _alias_of(item, expr, tables):
    """The name a select item goes by: its alias, else the name of the column it is; None without one."""
    if item is not expr and item:
        return (item[0][1] if item[1][1] == '=' else item[-1][1]).lower()
    ref = _column_ref(expr, 0, tables) if expr else None
    if ref is not None and ref[1] == len(expr):
        return ref[0].split('.')[-1].lower()
    return None


def _alias_named(expr, aliases, tables):
    """The first name in expr that is a select-list alias and no column of the FROM tables, or None."""
    if any(tab is None for tab, _ in tables):
        return None
    for k, t in enumerate(expr):
        if t[0] in ('ident', 'qident') and t[1].lower() in aliases and \
                not (k + 1 < len(expr) and expr[k + 1][1] in ('(', '.')) and not (k and expr[k - 1][1] == '.') \
                and not any(tab.column(t[1]) for tab, _ in tables):
            return t[1]
    return None


def _invalid_column(name):
    return SqlError(207, 16, "Invalid column name '%s'." % name, abort_batch=True)


def _check_clauses(items, exprs, clauses, tables):
    """What SQL Server refuses in GROUP BY, HAVING and ORDER BY whatever the query groups: a constant to
    group by (164), a select-list alias where only columns count (207), a constant to sort by (408), an item
    sorted twice (169), a name two select items go by (209)."""
    aliases = {(item[0][1] if item[1][1] == '=' else item[-1][1]).lower()
               for item, e in zip(items, exprs) if item is not e and item}
    for g in _items(clauses.get('GROUP', [])):
        name = _alias_named(g, aliases, tables)
        if name is not None:
            raise _invalid_column(name)
        if g and not any(t[0] in ('ident', 'qident') for t in g):
            raise SqlError(164, 15, 'Each GROUP BY expression must contain at least one column that is not an '
                           'outer reference.', abort_batch=True)
    name = _alias_named(clauses.get('HAVING', []), aliases, tables)
    if name is not None:
        raise _invalid_column(name)
    names = {}
    for item, e in zip(items, exprs):
        named = _alias_of(item, e, tables)
        if named is not None:
            names.setdefault(named, set()).add(_key(e))
    seen = set()
    for position, o in enumerate(_items(clauses.get('ORDER', [])), 1):
        if o and kw(o[-1], 'ASC', 'DESC'):
            o = o[:-1]
        if len(o) == 1 and o[0][0] in ('str', 'nstr'):
            raise SqlError(408, 16, 'A constant expression was encountered in the ORDER BY list, position %d.'
                           % position, abort_batch=True)
        if len(o) > 1:
            name = _alias_named(o, aliases, tables)
            if name is not None:
                raise _invalid_column(name)
        if len(o) == 1 and o[0][0] in ('ident', 'qident') and len(names.get(o[0][1].lower(), ())) > 1:
            raise SqlError(209, 16, "Ambiguous column name '%s'." % o[0][1], abort_batch=True)
        if _key(o) in seen:
            raise SqlError(169, 15, 'A column has been specified more than once in the order by list. Columns in '
                           'the order by list must be unique.', abort_batch=True)
        seen.add(_key(o))


def check_query(items, rest, tables, distinct):
    """Raises 8120, 8121, 8127 or 145 (and the errors of _check_clauses) for the SELECT whose select list is
    items and whose clauses follow in rest; tables: the (Table, alias) pairs of its FROM clause."""
    clauses = _depth_split(rest)
    exprs = [_strip_alias(item) for item in items]
    _check_clauses(items, exprs, clauses, tables)
    for e in exprs + [clauses.get('HAVING', []), clauses.get('ORDER', [])]:
        if _nested_aggregate(e):
            raise SqlError(130, 16, 'Cannot perform an aggregate function on an expression containing an aggregate '
                           'or a subquery.', abort_batch=True)
    for clause in ('WHERE', 'GROUP', 'HAVING'):
        if _outside_subqueries(clauses.get(clause, []), 'OVER'):
            raise SqlError(4108, 15, 'Windowed functions can only appear in the SELECT or ORDER BY clauses.',
                           abort_batch=True)
    if any(kw(t, 'OVER', 'ROLLUP', 'CUBE', 'GROUPING') for t in rest) or \
            any(kw(t, 'OVER') for item in items for t in item):
        return       # windows and grouping sets: not checked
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
        listed = groups + [_key(e) for e in exprs]
        aliases = {_alias_of(item, e, tables) for item, e in zip(items, exprs)}
        for o in _items(clauses.get('ORDER', [])):
            if o and kw(o[-1], 'ASC', 'DESC'):
                o = o[:-1]
            if len(o) == 1 and (o[0][0] == 'num' or o[0][1].lower() in aliases):
                continue
            col = _ungrouped(o, listed, tables, grouped_columns)
            if col is not None:
                raise SqlError(8127, 16, 'Column "%s" is invalid in the ORDER BY clause because it is not contained '
                               'in either an aggregate function or the GROUP BY clause.' % col, abort_batch=True)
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


# functions whose OVER clause must have an ORDER BY (4112)
_ORDERED_WINDOWS = frozenset(('ROW_NUMBER', 'RANK', 'DENSE_RANK', 'NTILE', 'LAG', 'LEAD', 'FIRST_VALUE',
                              'LAST_VALUE', 'PERCENT_RANK', 'CUME_DIST'))


def _error_at(number, severity, text, t):
    e = SqlError(number, severity, text, abort_batch=True)
    e.line = t[2]
    return e


def check_windows_and_subqueries(toks):
    """What SQL Server refuses of windows and subqueries when it compiles the batch: a ranking or offset
    function without ORDER BY in its OVER clause (4112), a RANGE frame bounded by a number of rows (4194),
    and an ORDER BY in a subquery or derived table without TOP or OFFSET (1033). One pass, plus one scan of
    each subquery and OVER clause."""
    for k, t in enumerate(toks):
        if t[0] != 'op' or t[1] != '(':
            continue
        nxt = toks[k + 1] if k + 1 < len(toks) else None
        if kw(nxt, 'SELECT') and k:
            _subquery_order(toks, k)
        elif k and kw(toks[k - 1], 'OVER'):
            _over_clause(toks, k)


def _top_level(toks, start, end):
    """The tokens of toks[start:end] outside parentheses within it."""
    depth = 0
    for t in toks[start:end]:
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
        elif depth == 0:
            yield t


def _subquery_order(toks, k):
    close = _close(toks, k)
    words = [t for t in _top_level(toks, k + 1, close)]
    order = next((j for j, t in enumerate(words) if kw(t, 'ORDER') and j + 1 < len(words) and
                  kw(words[j + 1], 'BY')), None)
    if order is None:
        return
    top = len(words) > 1 and (kw(words[1], 'TOP') or kw(words[1], 'DISTINCT', 'ALL') and len(words) > 2 and
                              kw(words[2], 'TOP'))
    if not top and not any(kw(t, 'OFFSET') for t in words[order:]) and \
            not any(kw(t, 'FOR') for t in words[order:]):
        raise _error_at(1033, 15, 'The ORDER BY clause is invalid in views, inline functions, derived tables, '
                        'subqueries, and common table expressions, unless TOP, OFFSET or FOR XML is also '
                        'specified.', words[order])


def _over_clause(toks, k):
    close = _close(toks, k)
    words = list(_top_level(toks, k + 1, close))
    # the function before OVER: the name before the parentheses of its arguments
    opened = _open(toks, k - 2) if k >= 3 and toks[k - 2][1] == ')' else 0
    name = toks[opened - 1] if opened else None
    if name is not None and name[0] == 'ident' and name[1].upper() in _ORDERED_WINDOWS and \
            not any(kw(t, 'ORDER') for t in words):
        raise _error_at(4112, 15, "The function '%s' must have an OVER clause with ORDER BY." % name[1].upper(),
                        name)
    for j, t in enumerate(words):
        if kw(t, 'RANGE'):
            bounds = words[j + 1:]
            if any(b[0] == 'num' or b[0] == 'var' for b in bounds):
                raise _error_at(4194, 16, 'RANGE is only supported with UNBOUNDED and CURRENT ROW window frame '
                                'delimiters.', t)
