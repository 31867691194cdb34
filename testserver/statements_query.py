"""SELECT, INSERT, UPDATE, DELETE and TRUNCATE of the T-SQL layer (methods of Engine)."""

import sqlite3

from .sqltypes import SqlType, to_storage, conversion_overflow, infer_type, parse_type, cast_type, u16len, truncates, MAX
from .sqltypes import INT_RANGES, exact_to_integer
from .lexer import tokenize, kw
from .errors import SqlError
from .unsupported import unsupported
from . import tokens as tk
from . import collations, variant
from .exprtypes import sqlite_collation_of, union_type, _parsed_type
from .operators import number_text, _number_text, explicit_refused
from .grouping import check_query
from .sqlcommon import TEXT_TYPES, CLAUSE_WORDS, NOT_ALIAS, RESERVED, Scope, Table, TableType, Column, _syntax, _name, \
    _object_name, _q, _lit, split_list, local_temporary
from .allowlist import _close


def _row_error(e):
    """Whether a storage error is one of a row being made (a helper function's server error, an integer
    overflow), not of the statement's compilation."""
    text = str(e)
    return 'user-defined function raised exception' in text or "user-defined aggregate's" in text or \
        'integer overflow' in text


def _alias(toks, j):
    """The alias written at toks[j] after a table ([AS] name, a name that is no
    keyword of the FROM clause) and the index after it; None when there is none."""
    if j < len(toks) and kw(toks[j], 'AS'):
        j += 1
    if j < len(toks) and toks[j][0] in ('ident', 'qident') and not (
            toks[j][0] == 'ident' and toks[j][1].upper() in NOT_ALIAS):
        return toks[j][1], j + 1
    return None, j


def _null_item(item):
    """A select-list item that is NULL alone (with or without a column name)."""
    if len(item) >= 3 and item[1][1] == '=' and item[0][0] in ('ident', 'qident'):
        item = item[2:]
    elif len(item) == 3 and kw(item[1], 'AS') or len(item) == 2 and item[1][0] in ('ident', 'qident', 'str'):
        item = item[:1]
    return len(item) == 1 and kw(item[0], 'NULL')


def row_count_literal(toks):
    """The number a TOP, OFFSET or FETCH count is written as (a literal, maybe with a sign), else None."""
    sign = 1
    if len(toks) == 2 and toks[0][0] == 'op' and toks[0][1] in ('-', '+'):
        sign, toks = (-1 if toks[0][1] == '-' else 1), toks[1:]
    if len(toks) != 1 or toks[0][0] != 'num':
        return None
    try:
        return sign * (int(toks[0][1]) if toks[0][1].isdigit() else float(toks[0][1]))
    except ValueError:
        return None


def _check_top(count, after):
    """1060 for a TOP count that is no integer (without PERCENT), 1014 for a negative one."""
    value = row_count_literal(count)
    if value is None:
        return
    if isinstance(value, float) and not kw(after[0] if after else None, 'PERCENT'):
        raise SqlError(1060, 15, 'The number of rows in the TOP clause must be an integer.', abort_batch=True)
    if value < 0:
        raise SqlError(1014, 15, 'A TOP or FETCH clause contains an invalid value.', abort_batch=True)


def _assigned_once(names):
    """264 for a column named twice in an INSERT column list or an UPDATE's SET."""
    seen = set()
    for n in names:
        if n.lower() in seen:
            raise SqlError(264, 16, "The column name '%s' is specified more than once in the SET clause or column "
                           "list of an INSERT. A column cannot be assigned more than one value in the same clause. "
                           "Modify the clause to make sure that a column is updated only once. If this statement "
                           "updates or inserts columns into a view, column name aliasing can conceal the "
                           "duplication in your code." % n, abort_batch=True)
        seen.add(n.lower())


class QueryStatements:
    def _from_tables(self, toks, scope=None):
        """(table, alias) pairs named in a FROM clause, tables that the catalog knows
        and table-valued parameters."""
        out = []
        i = self._top_kw(toks, 'FROM')
        if i < 0:
            return out
        i += 1
        expect_table = True
        depth = 0
        while i < len(toks):
            t = toks[i]
            if depth == 0 and expect_table and t[0] == 'ident' and t[1].upper() in RESERVED:
                raise _syntax(t)        # FROM WHERE, JOIN ON: a reserved word where a table belongs
            if depth == 0 and expect_table and t[0] == 'op' and t[1] == '(':
                # a derived table: a Table of its result columns when this layer can type them
                close = self._close_paren(toks, i)
                alias, j = _alias(toks, close + 1)
                if alias and j < len(toks) and toks[j][0] == 'op' and toks[j][1] == '(':
                    raise unsupported('column lists of derived tables (AS %s (columns))' % alias)
                inner = toks[i + 1:close]
                tab = self.derived_table(inner, alias, scope or Scope()) \
                    if alias and inner and kw(inner[0], 'SELECT') else None
                if tab is not None:
                    out.append((tab, alias))      # its columns are typed like a table's
                else:
                    self._untyped_derived = True
                self._derived = True
                expect_table = False
                i = j
                continue
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif depth == 0 and kw(t, 'WHERE', 'GROUP', 'ORDER', 'HAVING', 'UNION', 'EXCEPT', 'INTERSECT',
                                   'OPTION'):
                break
            elif depth == 0 and expect_table and t[0] == 'var' and scope is not None and \
                    isinstance(scope.vars.get(t[1], [None])[0], TableType):
                tt, temp = scope.vars[t[1]]
                alias, j = _alias(toks, i + 1)
                out.append((Table(temp, tt.columns), alias or temp))
                expect_table = False
                i = j
                continue
            elif depth == 0 and expect_table and t[0] in ('ident', 'qident'):
                name, j = _object_name(toks, i)
                alias, j = _alias(toks, j)
                out.append((self.table(name), alias or name))
                expect_table = False
                i = j
                continue
            elif depth == 0 and (kw(t, 'JOIN') or (t[0] == 'op' and t[1] == ',')):
                expect_table = True
            i += 1
        return out

    def describe_select(self, toks, scope):
        """([(name, SqlType or None, nullable, ...)], [item is NULL alone]) of
        the result columns of a SELECT, found without running it."""
        saved = self.ctx_tables, self._derived, self._untyped_derived
        try:
            return self.do_select(toks, scope, describe=True)
        finally:
            self.ctx_tables, self._derived, self._untyped_derived = saved

    @staticmethod
    def _union_branches(rest):
        """The SELECTs after each UNION, EXCEPT or INTERSECT at the top level of rest."""
        branches, cur, depth = [], None, 0
        for k, t in enumerate(rest):
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            if depth == 0 and kw(t, 'UNION', 'EXCEPT', 'INTERSECT'):
                cur = []
                branches.append(cur)
                continue
            if depth == 0 and kw(t, 'ORDER') and k + 1 < len(rest) and kw(rest[k + 1], 'BY'):
                cur = None           # ORDER BY sorts the whole result
            if cur is not None and (cur or not kw(t, 'ALL')):
                cur.append(t)
        return branches

    def _merge_union(self, cols, nulls, branches, scope):
        """The columns of a SELECT followed by UNION branches: each type by
        SQL Server's rules over every branch, where a NULL alone takes the
        others' type; None for a type this layer cannot tell."""
        unknown = [c[:1] + (None,) + c[2:] for c in cols]
        for branch in branches:
            if not branch or not kw(branch[0], 'SELECT') or any(c[0] is None for c in cols):
                return unknown, nulls
            other, other_nulls = self.describe_select(branch, scope)
            if len(other) != len(cols):
                return unknown, nulls
            merged = []
            for k, (c, o) in enumerate(zip(cols, other)):
                t = o[1] if nulls[k] else c[1] if other_nulls[k] else union_type(c[1], o[1])
                merged.append((c[0], t, c[2] or o[2]) + tuple(c[3:]))
            cols, nulls = merged, [a and b for a, b in zip(nulls, other_nulls)]
        return cols, nulls

    def _union_order(self, rest, cols):
        """(where the ORDER BY of a UNION starts in rest, its tokens with each
        ORDER BY n written as the n-th column's name) when a term names a
        decimal or money column of the result; (None, None) otherwise."""
        order = self._top_kw(rest, 'ORDER')
        if order < 0 or order + 1 >= len(rest) or not kw(rest[order + 1], 'BY'):
            return None, None
        terms, exact = list(rest[order:]), False
        names = {c[0].lower(): c for c in cols if c[0]}
        for k in range(2, len(terms)):
            t = terms[k]
            if not (terms[k - 1][1] == ',' or kw(terms[k - 1], 'BY')):
                continue
            col = None
            if t[0] == 'num' and t[1].isdigit() and 0 < int(t[1]) <= len(cols) and cols[int(t[1]) - 1][0]:
                col = cols[int(t[1]) - 1]
                terms[k] = ('qident', col[0], t[2])
            elif t[0] in ('ident', 'qident') and not (k + 1 < len(terms) and terms[k + 1][1] == '.'):
                col = names.get(t[1].lower())
            if col is not None and col[1] is not None and col[1].name in ('decimal', 'numeric', 'money',
                                                                            'smallmoney'):
                exact = True
        return (order, terms) if exact else (None, None)

    def _assigns_in_order(self, items, rest, scope, capture):
        """SELECT @a = x, @b = @a: SQL Server assigns item after item, row after row, so an item reads what
        the items before it assigned. Without FROM (one row) the items are assigned one at a time here (True:
        done); over the rows of a FROM that is refused by name."""
        assigned, reads = set(), False
        for item in items:
            var = item[0][1] if len(item) > 2 and item[0][0] == 'var' and item[1][1] == '=' else None
            exprs = item[2:] if var else item
            reads = reads or any(t[0] == 'var' and t[1] in assigned | {var} for t in exprs)
            if var:
                assigned.add(var)
        if not reads or not all(len(it) > 2 and it[0][0] == 'var' and it[1][1] == '=' for it in items):
            return False
        if rest or capture:
            raise unsupported('a SELECT over rows that reads a variable it assigns (SELECT @v = @v + column '
                              'FROM ...)')
        if self.checking:
            return True
        for item in items:
            if item[0][1] not in scope.vars:
                raise SqlError(137, 15, 'Must declare the scalar variable "@%s".' % item[0][1], abort_batch=True)
            self._assign(scope, item[0][1], self.eval_exprs([item[2:]], scope)[0], item[2:])
        self.rowcount = 1
        self.out.statement_done(tk.CMD_SELECT, None if self.nocount else 1)
        return True

    def derived_table(self, toks, alias, scope):
        """A derived table (SELECT ...) AS alias as a Table of its result
        columns, or None when a column's name or type depends on the values."""
        cols, _ = self.describe_select(toks, scope)
        if cols and not any(c[0] is None for c in cols):
            # every column of a derived table has a name of its own
            seen = set()
            for k, c in enumerate(cols):
                if not c[0]:
                    raise SqlError(8155, 16, "No column name was specified for column %d of '%s'." % (k + 1, alias),
                                   abort_batch=True)
                if c[0].lower() in seen:
                    raise SqlError(8156, 16, "The column '%s' was specified multiple times for '%s'." % (c[0], alias),
                                   abort_batch=True)
                seen.add(c[0].lower())
        if not cols or any(c[0] is None or not c[0] or c[1] is None for c in cols):
            return None
        tab = Table(alias, [Column(c[0], c[1], c[2]) for c in cols])
        tab.derived = True
        return tab

    def do_select(self, toks, scope, capture=False, describe=False, known=None):
        """known: a list that a capture fills with whether each column's type is the
        expression's own (False where it was guessed from the values)."""
        i = 1
        distinct = ''
        top = None
        if i < len(toks) and kw(toks[i], 'DISTINCT', 'ALL'):
            distinct = toks[i][1].upper() if kw(toks[i], 'DISTINCT') else ''
            i += 1
        if i < len(toks) and kw(toks[i], 'TOP'):
            if toks[i + 1][1] == '(':
                end = self._close_paren(toks, i + 1)
                top = self.render(toks[i + 2:end], scope)
                count = toks[i + 2:end]
                i = end + 1
            else:
                top = toks[i + 1][1]
                count = toks[i + 1:i + 2]
                i += 2
            _check_top(count, toks[i:])
        # select list ends at the first clause word at depth 0
        end = i
        depth = 0
        while end < len(toks):
            t = toks[end]
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif depth == 0 and t[0] == 'ident' and t[1].upper() in CLAUSE_WORDS:
                break
            end += 1
        if end == i:
            raise _syntax(toks[end] if end < len(toks) else toks[-1])     # no select list
        items = split_list(toks, i, end)
        rest = toks[end:]
        if rest and kw(rest[0], 'INTO'):
            raise unsupported('SELECT INTO')
        if self._assigns_in_order(items, rest, scope, capture or describe):
            return
        self._derived = self._untyped_derived = False
        tables = self._from_tables(rest, scope)
        self.ctx_tables = tables
        check_query(items, rest, tables, distinct)
        cols = []     # (name, SqlType or None, nullable, sql, var, table, identity)
        for item in items:
            cols.extend(self._select_item(item, tables, scope))
        # a text that is no column's compares (DISTINCT, UNION, a derived table's GROUP BY and MIN) by its
        # collation, the server's where it has none of its own, as in SQL Server
        cols = [c[:3] + ('(%s) COLLATE %s' % (c[3], sqlite_collation_of(c[1].collation or collations.DEFAULT)),)
                + c[4:] if c[1] is not None and c[1].name in ('char', 'varchar', 'nchar', 'nvarchar') and
                c[5] is None and c[3] != '*' and 'COLLATE' not in c[3].upper() else c for c in cols]
        nulls = [_null_item(it) for it in items] if len(items) == len(cols) else [False] * len(cols)
        branches = self._union_branches(rest)
        if branches:
            cols, nulls = self._merge_union(cols, nulls, branches, scope)
        if describe:
            return cols, nulls
        # named items keep their names in SQLite too, so that ORDER BY can use them
        order, terms = self._union_order(rest, cols) if branches else (None, None)
        sql = 'SELECT %s %s %s' % (distinct, ', '.join(c[3] + (' AS ' + _q(c[0]) if c[0] and c[3] != '*' else '')
                                                        for c in cols),
                                   self.render(rest[:order], scope, self.exact_numeric_columns(tables)))
        if order is not None:
            # the ORDER BY of a UNION that names a decimal result column sorts it as numbers
            numeric = {c[0].lower() for c in cols if c[0] and c[1] is not None and
                       c[1].name in ('decimal', 'numeric', 'money', 'smallmoney')}
            sql = 'SELECT * FROM (%s) %s' % (sql, self.render(terms, scope, numeric))
        if top is not None:
            sql += ' LIMIT ' + str(top)
        if self.checking:
            self.con.execute('EXPLAIN ' + sql, self.params(scope))
            # a capture learns the column types that the expressions give (None where the values would tell)
            return None if not capture else ([(c[0], c[1], c[2], c[5], c[6]) for c in cols], [])
        described = not capture and not any(c[4] for c in cols) and not any(c[0] is None for c in cols)
        try:
            cur = self.query(sql, scope)
        except sqlite3.Error as e:
            # The storage makes the first row as it starts: an error of that row (a zero divisor, a text that
            # is no number) comes, as in SQL Server, after the result set's description
            if not described or not _row_error(e):
                raise
            cur, first_failed = None, e
        else:
            first_failed = None
        if cur is not None and not capture and not self.fmtonly and all(c[1] is not None for c in cols) and \
                not any(c[4] for c in cols):
            # every column type is known: rows are converted as they are sent
            types = [c[1] for c in cols]
            columns = [(c[0], c[1], c[2], c[5], c[6]) for c in cols]
            counter = [0]

            def stream():
                for r in self._rows_until_error(cur, sql, scope):
                    counter[0] += 1
                    yield [to_storage(t, v) for t, v in zip(types, r)]
            try:
                self.out.result(columns, stream())
            finally:
                cur.close()         # a cancelled result leaves no read open in SQLite
            self.rowcount = counter[0]
            self.out.statement_done(tk.CMD_SELECT, None if self.nocount else counter[0])
            return
        rows, failed = [], first_failed
        try:
            for r in self._rows_until_error(cur, sql, scope) if cur is not None else ():
                rows.append(r)
        except sqlite3.Error as e:
            if not described or (not rows and not _row_error(e)):
                raise
            failed = e          # the rows before the failing one go out first, as SQL Server streams them
        if any(c[0] is None for c in cols):
            # '*' over a derived table: one column per result column
            if len(cols) != 1:
                raise unsupported("'*' over a derived table beside other select items")
            cols = [(d[0], None, True, '', None, None, False) for d in cur.description]
        assigns = [c[4] for c in cols]
        if any(assigns):
            if not all(assigns):
                raise SqlError(141, 15, "A SELECT statement that assigns a value to a variable must not be "
                               "combined with data-retrieval operations.", abort_batch=True)
            for row in rows:
                for c, v in zip(cols, row):
                    # the value as its expression's type holds it (a CAST's rounding), then the variable's
                    if c[1] is not None and v is not None and c[1].name not in ('sql_variant', 'xml') and not c[1].udt:
                        v = to_storage(c[1], v)
                    self._assign(scope, c[4], v, src=c[1])
            self.rowcount = len(rows)
            self.out.statement_done(tk.CMD_SELECT, None if self.nocount else len(rows))
            return
        types = []
        for k, c in enumerate(cols):
            t = c[1]
            if t is None:
                t = infer_type([r[k] for r in rows])
            types.append(t)
        data = []
        for r in rows:
            try:
                data.append([to_storage(t, v) for t, v in zip(types, r)])
            except SqlError as e:
                if not described:
                    raise
                failed = e      # after the description, as SQL Server sends an error of the first row
                break
        columns = [(c[0], t, c[2], c[5], c[6]) for c, t in zip(cols, types)]
        self.rowcount = len(data)
        if capture:
            if known is not None:
                known[:] = [c[1] is not None for c in cols]
            return columns, data
        if self.fmtonly:
            data = []          # SET FMTONLY ON: descriptions only
        self.out.result(columns, data)
        if failed is not None:
            raise failed
        self.out.statement_done(tk.CMD_SELECT, None if self.nocount else len(data))

    def _rows_until_error(self, cur, sql, scope):
        """The rows of a running query, one by one. The storage reads one row
        ahead: when reading a row fails, the row before it has been read and
        would be lost; it is read again on its own before the error goes on."""
        taken = 0
        it = iter(cur)
        while True:
            try:
                r = next(it)
            except StopIteration:
                return
            except sqlite3.Error:
                try:
                    again = self.con.execute('SELECT * FROM (%s) LIMIT 1 OFFSET %d' % (sql, taken),
                                             self.params(scope)).fetchone()
                except sqlite3.Error:
                    again = None
                if again is not None:
                    yield again
                raise
            taken += 1
            yield r

    def _select_item(self, item, tables, scope):
        """The result columns of one select-list item; `expr COLLATE name` gives
        the column that collation."""
        depth, at = 0, -1
        for k, tok in enumerate(item):
            if tok[0] == 'op' and tok[1] == '(' or kw(tok, 'CASE'):
                depth += 1
            elif tok[0] == 'op' and tok[1] == ')' or kw(tok, 'END'):
                depth -= 1
            elif depth == 0 and k and kw(tok, 'COLLATE') and k + 1 < len(item) and \
                    item[k + 1][0] in ('ident', 'qident'):
                at = k
        if at > 0:
            collation = collations.lookup(item[at + 1][1])
            cols = self._select_item_plain(item[:at] + item[at + 2:], tables, scope)
            out = []
            for name, t, nullable, sql, var, table, ident in cols:
                if t is not None and t.name not in TEXT_TYPES:
                    raise SqlError(447, 16, "Expression type %s is invalid for COLLATE clause." % t.name)
                if t is not None and t.name in ('char', 'varchar', 'text'):
                    # the text is in its own code page first, then in the new one
                    sql = "ts_codepage(%s, '%s')" % (sql, collations.codec_of(t))
                out.append((name, t.collated(collation) if t is not None else None, nullable,
                            '%s COLLATE %s' % (sql, sqlite_collation_of(collation)), var, None, False))
            return out
        return self._select_item_plain(item, tables, scope)

    def text_collation(self, expr, scope, tables):
        """The collation an expression names (`x COLLATE name`) or its column has; None: the server's."""
        if len(expr) >= 3 and kw(expr[-2], 'COLLATE'):
            return collations.lookup(expr[-1][1])
        t = self.expr_type(expr, scope, tables)
        return getattr(t, 'collation', None)

    def _select_item_plain(self, item, tables, scope):
        var = None
        if len(item) > 2 and item[0][0] == 'var' and item[1][1] == '=':
            var = item[0][1]
            if var not in scope.vars:
                raise SqlError(137, 15, 'Must declare the scalar variable "@%s".' % var, abort_batch=True)
            item = item[2:]
        alias = None
        if len(item) > 2 and item[0][0] in ('ident', 'qident') and item[1][1] == '=' and item[0][0] != 'var':
            alias, item = item[0][1], item[2:]
        elif len(item) >= 3 and kw(item[-2], 'AS') and item[-1][0] in ('ident', 'qident', 'str', 'nstr'):
            alias, item = item[-1][1], item[:-2]
        elif len(item) >= 2 and item[-1][0] in ('ident', 'qident', 'str') and not (
                item[-1][0] == 'ident' and item[-1][1].upper() in NOT_ALIAS) and \
                item[-2][1] not in ('.',) and item[-2][0] != 'op' or \
                (len(item) >= 2 and item[-1][0] in ('ident', 'qident') and item[-2][1] == ')' and
                 not (item[-1][0] == 'ident' and item[-1][1].upper() in NOT_ALIAS)):
            alias, item = item[-1][1], item[:-1]
        # *, t.*
        if len(item) == 1 and item[0][1] == '*' or (len(item) == 3 and item[2][1] == '*' and item[1][1] == '.'):
            which = tables if len(item) == 1 else [x for x in tables if x[1].lower() == item[0][1].lower()]
            if len(item) == 1 and self._untyped_derived:
                return [(None, None, True, '*', var, None, False)]    # names and types come from the result
            if not which:
                raise SqlError(263, 16, "Must specify table to select from.", abort_batch=True)
            out = []
            for tab, al in which:
                for c in tab.columns:
                    out.append((c.name, c.type, c.nullable, '%s.%s' % (_q(al), _q(c.name)), None, tab.name,
                                'rowversion' if c.rowversion else c.identity is not None))
            return out
        sql = self.render(item, scope)
        # CAST(expr AS type) as the whole item gives that column type
        if len(item) > 3 and kw(item[0], 'CAST', 'CONVERT', 'TRY_CAST', 'TRY_CONVERT') and \
                self._close_paren(item, 1) == len(item) - 1:
            inner = item[2:-1]
            style = None
            if kw(item[0], 'CAST', 'TRY_CAST'):
                asx = self._top_kw(inner, 'AS')
                t, _ = cast_type(inner[asx + 1:])
                expr = inner[:asx]
            else:
                tend = self._top_comma(inner, 0)
                t, _ = cast_type(inner[:tend])
                expr = inner[tend + 1:]
                if self._top_comma(expr, 0) < len(expr):
                    style = expr[self._top_comma(expr, 0) + 1:]
                expr = expr[:self._top_comma(expr, 0)]
            sql = self.render(expr, scope) if t.name != 'sql_variant' else self.render(item, scope)
            from_variant = t.name != 'sql_variant' and len(expr) <= 3 and \
                getattr(self.expr_type(expr, scope, tables), 'name', None) == 'sql_variant'
            if from_variant:
                sql = 'ts_variant_value(%s, %s)' % (sql, _lit(t.name))     # the value, not its stored form
            literal = len(expr) == 1 and expr[0][0] in ('num', 'str', 'nstr') or len(expr) == 2 and \
                expr[0][0] == 'op' and expr[0][1] in ('-', '+') and expr[1][0] == 'num'
            try_ = kw(item[0], 'TRY_CAST', 'TRY_CONVERT')
            if (not literal or try_ or t.name in ('char', 'varchar', 'nchar', 'nvarchar', 'tinyint', 'smallint',
                                                  'int', 'bigint', 'date', 'datetime', 'smalldatetime',
                                                  'datetime2', 'datetimeoffset')) and \
                    t.name != 'sql_variant' and not from_variant:
                sql = self.cast_sql(t, expr, style, scope, try_) or sql
            if t.name in TEXT_TYPES:
                source = self.text_collation(expr, scope, tables)
                if source is not None:
                    t = t.collated(source)       # a text keeps its collation through CAST
            if t.name in ('binary', 'varbinary', 'image'):
                sql = self.binary_of(expr, sql, scope, t)
            if try_:
                pass
            elif t.name in ('decimal', 'numeric', 'money', 'smallmoney') and len(expr) == 1 and \
                    expr[0][0] in ('num', 'str', 'nstr'):
                if expr[0][0] != 'num' and not self.checking:
                    _number_text(expr[0][1], t)      # a text that is no such number fails as it runs
                # keep every digit of a literal; a text or an integer converts as it runs (its 8115 names it)
                sql = _lit(expr[0][1]) if expr[0][0] == 'num' and not expr[0][1].isdigit() else \
                    self.cast_sql(t, expr, style, scope, False)
            elif t.name in ('decimal', 'numeric', 'money', 'smallmoney') and len(expr) == 2 and \
                    expr[0][0] == 'op' and expr[0][1] in ('-', '+') and expr[1][0] == 'num':
                sql = _lit(expr[0][1] + expr[1][1])
            return [(alias or '', t, True, sql, var, None, False)]
        # functions whose type SQL Server knows
        if len(item) == 3 and item[0][0] == 'ident' and item[1][1] == '(' and item[2][1] == ')':
            t = {'GETDATE': 'datetime', 'GETUTCDATE': 'datetime', 'SYSDATETIME': 'datetime2',
                 'SYSDATETIMEOFFSET': 'datetimeoffset', 'NEWID': 'uniqueidentifier'}.get(item[0][1].upper())
            if t:
                return [(alias or '', SqlType(t), False, sql, var, None, False)]
        # a bare column
        ref = None
        if len(item) == 1 and item[0][0] in ('ident', 'qident'):
            ref = (None, item[0][1])
        elif len(item) == 3 and item[1][1] == '.' and item[0][0] in ('ident', 'qident'):
            ref = (item[0][1], item[2][1])
        if ref:
            for tab, al in tables:
                if ref[0] and ref[0].lower() not in (al.lower(), tab.name.lower()):
                    continue
                c = tab.column(ref[1])
                if c:
                    return [(alias or c.name, c.type, c.nullable, sql, var, tab.name,
                             'rowversion' if c.rowversion else c.identity is not None)]
        if len(item) == 1 and item[0][0] in ('str', 'nstr'):
            v = item[0][1]
            n = u16len(v) if item[0][0] == 'nstr' else len(v)
            return [(alias or '', SqlType('nvarchar' if item[0][0] == 'nstr' else 'varchar',
                                          MAX if n > (4000 if item[0][0] == 'nstr' else 8000) else max(1, n)),
                     False, sql, var, None, False)]
        return [(alias or '', self.expr_type(item, scope, tables), True, sql, var, None, False)]

    def check_truncation(self, col, value):
        """ANSI_WARNINGS ON (the default of every client here): a value too long
        for its column is an error, not silently cut."""
        if truncates(col.type, value) and str(self.settings.get('ansi_warnings', 'ON')).upper() != 'OFF':
            raise SqlError(8152, 16, "String or binary data would be truncated.")

    def number_to_target(self, target, expr, value, scope):
        """value of expression expr as it goes into a variable or column of type target: a number becomes
        text as CAST makes it ('*' for an integer too long for a varchar, two decimals of money, six digits of
        a float); a decimal becomes an integer truncated, money rounded."""
        if value is None or expr is None or target is None or getattr(target, 'name', None) not in (
                'char', 'varchar', 'nchar', 'nvarchar') + tuple(INT_RANGES):
            return value
        return self.number_value_for(target, self.expr_type(expr, scope, self.ctx_tables), value)

    @staticmethod
    def number_value_for(target, src, value):
        """value of type src as it goes into a variable or column of type target (see number_to_target)."""
        name = getattr(target, 'name', None)
        if value is None or src is None or src.udt:
            return value
        if name in INT_RANGES:
            if src.name in ('decimal', 'numeric', 'money', 'smallmoney') and not isinstance(value, bytes):
                return exact_to_integer(src.name, value)
            return value
        if name not in ('char', 'varchar', 'nchar', 'nvarchar') or \
                src.name not in ('bit', 'tinyint', 'smallint', 'int', 'bigint', 'decimal', 'numeric', 'money',
                                 'smallmoney', 'float', 'real'):
            return value

        def fail(e):
            raise e
        return number_text(value, src.sql(), target.sql(), False, 0, fail, _parsed_type)

    def implicit_conversion(self, target, expr, scope):
        """257 where a value of expr would become target without CAST or CONVERT and SQL Server does not
        allow that (text into a binary type); 206 where not even CAST converts it (a date into a time)."""
        if target is None or not expr or (len(expr) == 1 and kw(expr[0], 'NULL')):
            return
        source = self.expr_type(expr, scope, self.ctx_tables)
        if source is None:
            return
        if target.name in ('binary', 'varbinary', 'image') and \
                source.name in ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext'):
            raise SqlError(257, 16, 'Implicit conversion from data type %s to %s is not allowed. Use the CONVERT '
                           'function to run this query.' % (source.name, target.name), abort_batch=True)
        _operand_clash(source, target)

    def _assign(self, scope, var, value, expr=None, src=None):
        """var = value of expression expr, or of a value of type src."""
        t = scope.vars[var][0]
        if expr:
            self.implicit_conversion(t, expr, scope)
            value = self.cast_applied(expr, value)
            value = self.number_to_target(t, expr, value, scope)
        else:
            value = self.number_value_for(t, src, value)
        try:
            scope.vars[var][1] = to_storage(t, value)
        except SqlError as e:
            source = self.expr_type(expr, scope, self.ctx_tables) if expr and e.number == 8115 else None
            raise (source and conversion_overflow(t, source.name, value)) or e

    def cast_applied(self, expr, value):
        """value of expr, a CAST or CONVERT, as its type holds it (rounded, padded) before it goes on to a
        variable or column of another type: SET @p = CAST(x AS datetime2(3)) stores x rounded to milliseconds
        whatever @p's own precision."""
        if value is None or len(expr) < 4 or expr[0][0] != 'ident' or expr[0][1].upper() not in ('CAST', 'CONVERT') \
                or expr[1][1] != '(' or _close(expr, 1) != len(expr) - 1:
            return value
        inner = expr[2:-1]
        if expr[0][1].upper() == 'CAST':
            at = self._top_kw(inner, 'AS')
            decl = inner[at + 1:] if at > 0 else None
        else:
            at = self._top_comma(inner, 0)
            decl = inner[:at] if 0 < at < len(inner) else None
        if not decl:
            return value
        t, _ = cast_type(decl)
        if t is None or t.udt or t.name in ('sql_variant', 'xml'):
            return value
        return to_storage(t, value)

    # ---- DML ----------------------------------------------------------------------

    def _identities(self, tab):
        return self.temp_identities if local_temporary(tab.name) else self.db.identities

    def forget_identity(self, name):
        """A table made again or truncated numbers from its seed."""
        with self.db.lock:
            self.temp_identities.pop(name.lower(), None)
            self.db.identities.pop(name.lower(), None)

    def _identity_next(self, tab, col):
        """The table's next identity value: a counter that neither a rollback, a failed insert nor a DELETE
        winds back (a table of earlier rows without one goes on from their highest)."""
        seed, inc = col.identity
        store = self._identities(tab)
        with self.db.lock:
            last = store.get(tab.name.lower())
            if last is None:
                row = self.con.execute('SELECT MAX(%s), MIN(%s) FROM %s' % (_q(col.name), _q(col.name),
                                                                             _q(tab.name))).fetchone()
                value = seed if row[0] is None else row[0] + inc if inc > 0 else row[1] + inc
            else:
                value = last + inc
            _identity_fits(col, value)
            store[tab.name.lower()] = value
        return value

    def _identity_given(self, tab, col, value):
        """An explicit value (IDENTITY_INSERT ON) beyond the counter moves it on."""
        if value is None:
            return
        store = self._identities(tab)
        inc = col.identity[1]
        with self.db.lock:
            last = store.get(tab.name.lower())
            if last is None or (value > last if inc > 0 else value < last):
                store[tab.name.lower()] = int(value)

    def _insert_rows(self, tab, names, rows):
        cols = [tab.column(n) for n in names]
        for n, c in zip(names, cols):
            if c is None:
                raise SqlError(207, 16, "Invalid column name '%s'." % n, abort_batch=True)
            if c.rowversion:
                raise SqlError(273, 16, 'Cannot insert an explicit value into a timestamp column. Use INSERT '
                               'with a column list to exclude the timestamp column, or insert a DEFAULT into '
                               'the timestamp column.')
            if c.identity and not self.identity_insert_on(tab):
                raise SqlError(544, 16, "Cannot insert explicit value for identity column in table '%s' when "
                               "IDENTITY_INSERT is set to OFF." % tab.name)
        if self.identity_insert_on(tab) and any(c.identity and c.name.lower() not in [x.name.lower() for x in cols] for c in tab.columns):
            raise SqlError(545, 16, "Explicit value must be specified for identity column in table '%s' either "
                           "when IDENTITY_INSERT is set to ON or when a replication user is inserting into a NOT "
                           "FOR REPLICATION identity column." % tab.name)
        count = 0
        keys = self.table_keys(tab.name, filtered=True) if not self.checking else []
        if not any(c.identity for c in tab.columns):
            self.last_identity = None         # @@IDENTITY: the last insert touched no identity column
        for values in rows:
            if len(values) != len(cols):
                raise SqlError(110, 15, "There are fewer columns in the INSERT statement than values specified "
                               "in the VALUES clause.", abort_batch=True)
            record = {}
            for c, v in zip(cols, values):
                self.check_truncation(c, v)
                record[c.name] = to_storage(c.type, v)
            ident = None
            for c in tab.columns:
                if c.name in record:
                    if c.identity:
                        self._identity_given(tab, c, record[c.name])
                    continue
                if c.rowversion:
                    record[c.name] = self.db.next_rowversion(self.con)
                elif c.identity:
                    ident = record[c.name] = self._identity_next(tab, c)
                elif c.default is not None:
                    record[c.name] = to_storage(c.type, self.eval_exprs([tokenize(c.default)], Scope())[0])
            for c in tab.columns:
                if record.get(c.name) is None and not c.nullable:
                    raise SqlError(515, 16, "Cannot insert the value NULL into column '%s', table '%s'; column does "
                                   "not allow nulls. INSERT fails." % (c.name, self.full_name(tab.name)))
            self._null_key_taken(tab, keys, record)
            keys_ = list(record)
            if not keys_:
                self.con.execute('INSERT INTO %s DEFAULT VALUES' % _q(tab.name))
            else:
                self.con.execute('INSERT INTO %s (%s) VALUES (%s)' % (
                    _q(tab.name), ', '.join(_q(k) for k in keys_), ', '.join('?' * len(keys_))),
                    [record[k] for k in keys_])
            if ident is not None:
                self.last_identity = ident
                if self.running_scope is not None:
                    self.running_scope.identity = ident
            count += 1
        return count

    def _null_key_taken(self, tab, keys, record):
        """A UNIQUE key takes NULL once, as a value (the storage would take any number of NULLs)."""
        names = {c.name.lower(): c.name for c in tab.columns}
        for key, condition in keys:
            values = [record.get(names.get(k, k)) for k in key]
            if None not in values:
                continue
            where = ' AND '.join('%s IS ?' % _q(names.get(k, k)) for k in key)
            if condition is not None:
                # a filtered index holds the rows its filter takes: this one and those it would meet
                row = [record.get(c.name) for c in tab.columns]
                if not self.con.execute('SELECT 1 FROM (SELECT %s) WHERE %s' % (', '.join(
                        '? AS %s' % _q(c.name) for c in tab.columns), condition), row).fetchone():
                    continue
                where += ' AND (%s)' % condition
            if self.con.execute('SELECT 1 FROM %s WHERE %s LIMIT 1' % (_q(tab.name), where), values).fetchone():
                raise self._duplicate_key(', '.join('%s.%s' % (tab.name, names.get(k, k)) for k in key))

    def table_variable(self, tok, scope):
        """The table behind a table variable (DECLARE @t type), or None while
        the batch is only being checked."""
        t, temp = scope.vars.get(tok[1], (None, None))
        if not isinstance(t, TableType):
            raise SqlError(1087, 15, 'Must declare the table variable "@%s".' % tok[1], abort_batch=True)
        return Table(temp, t.columns) if temp is not None else None

    def do_insert(self, toks, scope):
        if self.fmtonly:
            return self.out.statement_done(0, None)
        i = 1
        if i < len(toks) and kw(toks[i], 'INTO'):
            i += 1
        if i < len(toks) and toks[i][0] == 'var':
            tab = self.table_variable(toks[i], scope)
            if tab is None:
                return None          # checked before the batch runs: the table exists when it does
            i += 1
        else:
            tab, i = self.named_table(toks, i)
        listed = i < len(toks) and toks[i][1] == '(' and toks[i][0] == 'op'
        if listed:
            end = self._close_paren(toks, i)
            names = [_name(x[0]) for x in self._split_commas(toks[i + 1:end])]
            _assigned_once(names)
            i = end + 1
        else:
            names = [c.name for c in tab.columns if not c.identity]
            if any(c.identity for c in tab.columns) and self.identity_insert_on(tab):
                raise SqlError(8101, 16, "An explicit value for the identity column in table '%s' can only be "
                               "specified when a column list is used and IDENTITY_INSERT is ON." % tab.name,
                               abort_batch=True)
        if i < len(toks) and kw(toks[i], 'VALUES'):
            for group in split_list(toks, i + 1, len(toks)):
                if group[0][1] == '(' and self._close_paren(group, 0) == len(group) - 1:
                    _value_count(len(split_list(group, 1, len(group) - 1)), len(names), listed)
        if self.checking:
            for n in names:
                if tab.column(n) is None:
                    raise SqlError(207, 16, "Invalid column name '%s'." % n, abort_batch=True)
            if i < len(toks) and kw(toks[i], 'SELECT'):
                cols, _ = self.do_select(toks[i:], scope, capture=True)
                for n, c in zip(names, cols or []):
                    if c[1] is not None:
                        _operand_clash(c[1], tab.column(n).type)
            elif i < len(toks) and kw(toks[i], 'VALUES'):
                for group in split_list(toks, i + 1, len(toks)):      # VALUES (1,,2) does not compile
                    if group[0][1] == '(' and self._close_paren(group, 0) == len(group) - 1:
                        for n, e in zip(names, split_list(group, 1, len(group) - 1)):
                            self.implicit_conversion(tab.column(n).type, e, scope)
            return
        if i < len(toks) and kw(toks[i], 'EXEC', 'EXECUTE'):
            # INSERT ... EXEC of the system rowset procedure the metadata layer copies
            proc, _ = _object_name(toks, i + 1)
            if (proc or '').lower() != 'sp_provider_types_rowset' or _ != len(toks):
                raise unsupported('INSERT ... EXEC of procedures other than sp_provider_types_rowset')
            from .catalog import provider_types
            rows = provider_types()
            if len(names) != len(rows[0]):
                raise SqlError(213, 16, 'Column name or number of supplied values does not match table '
                               'definition.')
            count = self._insert_rows(tab, names, rows)
        elif i < len(toks) and kw(toks[i], 'DEFAULT'):
            count = self._insert_rows(tab, [], [[]])
        elif i < len(toks) and kw(toks[i], 'VALUES'):
            rows = []
            i += 1
            for group in split_list(toks, i, len(toks)):
                if group[0][1] != '(' or self._close_paren(group, 0) != len(group) - 1:
                    raise _syntax(group[0])
                exprs = split_list(group, 1, len(group) - 1)
                targets = [tab.column(n) for n in names]
                for c, e in zip(targets, exprs):
                    self.implicit_conversion(c and c.type, e, scope)
                exprs = [variant.held_as_variant(e) if k < len(targets) and targets[k] is not None and
                         targets[k].type.name == 'sql_variant' else e for k, e in enumerate(exprs)]
                values = [self.cast_applied(e, v) for e, v in zip(exprs, self.eval_exprs(exprs, scope))]
                rows.append([self.number_to_target(targets[k].type if k < len(targets) and targets[k] is not None
                                                 else None, e, v, scope) for k, (e, v) in enumerate(zip(exprs, values))])
            count = self._insert_rows(tab, names, rows)
        elif i < len(toks) and kw(toks[i], 'SELECT'):
            known = []
            columns, data = self.do_select(toks[i:], scope, capture=True, known=known)
            targets = [tab.column(n) for n in names]
            wrap = [k for k, (c, src) in enumerate(zip(targets, columns))
                    if c is not None and c.type.name == 'sql_variant' and src[1].name != 'sql_variant']
            # a number going into a text column becomes text as CAST makes it, a decimal going into an integer
            # column is truncated and money rounded, as in INSERT ... VALUES
            texts = [k for k, (c, src) in enumerate(zip(targets, columns)) if c is not None and known[k] and
                     c.type.name in ('char', 'varchar', 'nchar', 'nvarchar') + tuple(INT_RANGES)]
            for row in data:
                for k in wrap:
                    row[k] = variant.pack(columns[k][1], row[k])     # the variant keeps the column's type
                for k in texts:
                    row[k] = self.number_value_for(targets[k].type, columns[k][1], row[k])
            count = self._insert_rows(tab, names, data)
        else:
            raise _syntax(toks[i] if i < len(toks) else None)
        self.rowcount = count
        self.out.statement_done(tk.CMD_INSERT, None if self.nocount else count)

    def do_update(self, toks, scope):
        if self.fmtonly:
            return self.out.statement_done(0, None)
        top, toks = _write_top(toks)
        tab, i = self.named_table(toks, 1)
        if i >= len(toks) or not kw(toks[i], 'SET'):
            raise _syntax(toks[i] if i < len(toks) else None)
        where = self._top_kw(toks, 'WHERE', i)
        set_toks = toks[i + 1:where if where >= 0 else len(toks)]
        cols, exprs = [], []
        assigned = {a[0][1] for a in self._split_commas(set_toks) if a and a[0][0] == 'var'}
        for a in self._split_commas(set_toks):
            if len(a) < 3 or a[1][1] != '=':
                raise _syntax(a[0])
            if any(t[0] == 'var' and t[1] in assigned for t in a[2:]):
                # SQL Server assigns row after row: SET @s = @s + a sums the rows
                raise unsupported('an UPDATE that reads a variable it assigns (SET @v = @v + column)')
            if a[0][0] == 'var':
                if any(t[1] == '=' and t[0] == 'op' for t in a[2:]):
                    raise unsupported('SET @variable = column = expression in an UPDATE')
                cols.append(('var', a[0][1]))
            else:
                c = tab.column(_name(a[0]))
                if c is None:
                    raise SqlError(207, 16, "Invalid column name '%s'." % a[0][1], abort_batch=True)
                if c.identity:
                    raise SqlError(8102, 16, "Cannot update identity column '%s'." % c.name)
                cols.append(('col', c))
                _assigned_once([k.name for kind, k in cols if kind == 'col'])
            exprs.append(variant.held_as_variant(a[2:]) if cols[-1][0] == 'col' and c.type.name == 'sql_variant' else a[2:])
        numeric = self.exact_numeric_columns([(tab, tab.name)])
        self.ctx_tables = [(tab, tab.name)]
        cond = (' WHERE ' + self.render(toks[where + 1:], scope, numeric)) if where >= 0 else ''
        sql = 'SELECT rowid, %s FROM %s%s' % (', '.join(self.render(e, scope) for e in exprs), _q(tab.name), cond)
        if top is not None:
            sql += ' LIMIT %d' % top
        if self.checking:
            self.con.execute('EXPLAIN ' + sql, self.params(scope))
            return
        rows = self.query(sql, scope).fetchall()
        # the type of each value, once: a number going into a text or integer converts as CAST makes it
        sources = [self.expr_type(e, scope, self.ctx_tables) if rows else None for e in exprs]
        updates = []        # (rowid, [column], [value]) of each row
        for r in rows:
            sets, vals = [], []
            for (kind, c), e, v, src in zip(cols, exprs, r[1:], sources):
                v = self.cast_applied(e, v)
                if kind == 'var':
                    self._assign(scope, c, v, src=src)
                    continue
                if c.rowversion:
                    raise SqlError(272, 16, 'Cannot update a timestamp column.')
                v = self.number_value_for(c.type, src, v)
                self.check_truncation(c, v)
                v = to_storage(c.type, v)
                if v is None and not c.nullable:
                    raise SqlError(515, 16, "Cannot insert the value NULL into column '%s', table '%s'; column "
                                   "does not allow nulls. UPDATE fails." % (c.name, self.full_name(tab.name)))
                sets.append(c.name)
                vals.append(v)
            for c in tab.columns:
                if c.rowversion and sets:
                    sets.append(c.name)
                    vals.append(self.db.next_rowversion(self.con))
            if sets:
                updates.append((r[0], sets, vals))
        self._update_rows(tab, updates)
        self.rowcount = len(rows)
        self.out.statement_done(tk.CMD_UPDATE, None if self.nocount else len(rows))

    def _update_rows(self, tab, updates):
        """Writes the new values of an UPDATE's rows. SQL Server checks the keys of the statement as a whole
        (SET id = id + 1, a swap of two rows' keys); the storage checks them row by row. When a row's new key
        is still held by a row the statement has yet to write, the rows not written yet first move their key
        columns aside (to values no row holds or gets), then take their new values: a key still taken then
        is a duplicate of the statement's result."""
        name = _q(tab.name)
        for k, (rowid, sets, vals) in enumerate(updates):
            try:
                self.con.execute('UPDATE %s SET %s WHERE rowid = ?' % (name, ', '.join(_q(c) + ' = ?' for c in sets)),
                                 vals + [rowid])
            except sqlite3.IntegrityError as e:
                if 'UNIQUE' not in str(e):
                    raise
                break
        else:
            return
        rest = updates[k:]
        keyed = {c for key, _ in self.table_keys(tab.name, filtered=True) for c in key}
        alias = self._rowid_alias(tab.name)
        moved = sorted({c for _, sets, _ in rest for c in sets if c.lower() in keyed}, key=str.lower)
        aside = {}
        for c in moved:
            if self._integer_affinity(tab.name, c):
                # above every value the column holds and every value the statement gives it (a CHECK of a key
                # more often bounds it below)
                given = [v for _, sets, vals in updates for s, v in zip(sets, vals) if s == c and v is not None]
                high = self.con.execute('SELECT MAX(%s) FROM %s' % (_q(c), name)).fetchone()[0]
                ceiling = max([int(v) for v in given] + ([int(high)] if isinstance(high, (int, float)) else []) + [0])
                aside[c] = lambda n, ceiling=ceiling: ceiling + 1 + n
            else:
                aside[c] = lambda n, c=c: b'\xff\x00ts-moved\x00' + c.encode() + b'\x00' + str(n).encode()
        current = []
        for n, (rowid, sets, vals) in enumerate(rest):
            mine = [c for c in moved if c in sets]
            if mine:
                values = [aside[c](n) for c in mine]
                self.con.execute('UPDATE %s SET %s WHERE rowid = ?' % (name, ', '.join(_q(c) + ' = ?' for c in mine)),
                                 values + [rowid])
                if alias is not None and alias in [c.lower() for c in mine]:
                    rowid = values[[c.lower() for c in mine].index(alias)]
            current.append(rowid)
        for rowid, (_, sets, vals) in zip(current, rest):
            self.con.execute('UPDATE %s SET %s WHERE rowid = ?' % (name, ', '.join(_q(c) + ' = ?' for c in sets)),
                             vals + [rowid])

    def _rowid_alias(self, table):
        """The lower-case name of the column the storage keeps as the row's id (an INTEGER PRIMARY KEY), else
        None."""
        pk = self.con.execute('SELECT name, type FROM pragma_table_info(?) WHERE pk > 0', (table,)).fetchall()
        return pk[0][0].lower() if len(pk) == 1 and pk[0][1].upper() == 'INTEGER' else None

    def _integer_affinity(self, table, column):
        row = self.con.execute('SELECT type FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE',
                               (table, column)).fetchone()
        return row is not None and 'INT' in row[0].upper()

    def do_delete(self, toks, scope):
        if self.fmtonly:
            return self.out.statement_done(0, None)
        top, toks = _write_top(toks)
        i = 1
        if i < len(toks) and kw(toks[i], 'FROM'):
            i += 1
        tab, i = self.named_table(toks, i)
        self.ctx_tables = [(tab, tab.name)]
        sql = 'DELETE FROM %s %s' % (_q(tab.name), self.render(
            toks[i:], scope, self.exact_numeric_columns([(tab, tab.name)])))
        if top is not None:
            # TOP (n): any n of the rows the rest of the statement names, as SQL Server picks them
            sql = 'DELETE FROM %s WHERE rowid IN (SELECT rowid FROM %s LIMIT %d)' % (
                _q(tab.name), sql[len('DELETE FROM '):], top)
        if self.checking:
            self.con.execute('EXPLAIN ' + sql, self.params(scope))
            return
        cur = self.query(sql, scope)
        self.rowcount = cur.rowcount
        self.out.statement_done(tk.CMD_DELETE, None if self.nocount else cur.rowcount)

    def do_truncate(self, toks, scope):
        if len(toks) < 3 or not kw(toks[1], 'TABLE'):
            raise _syntax(toks[1] if len(toks) > 1 else None)
        name, _ = _object_name(toks, 2)
        tab = self.table(name)
        if self.referencing(tab.name):
            raise SqlError(4712, 16, "Cannot truncate table '%s' because it is being referenced by a FOREIGN KEY "
                           "constraint." % tab.name)
        self.con.execute('DELETE FROM ' + _q(tab.name))
        self.forget_identity(tab.name)
        self.out.statement_done(0, None)



def write_top_end(toks):
    """The index after the TOP (n) of an UPDATE or DELETE (1 without one)."""
    return 5 if len(toks) > 4 and kw(toks[1], 'TOP') else 1


def _write_top(toks):
    """(n, toks without it) of UPDATE TOP (n) and DELETE TOP (n); (None, toks) without a TOP. The check before
    the batch ran refused every other form."""
    end = write_top_end(toks)
    if end == 1:
        return None, toks
    return int(toks[3][1]), toks[:1] + toks[end:]


def _operand_clash(source, target):
    """206 where a value of type source would become target without CAST or CONVERT and not even they convert
    it (a date into a time)."""
    if explicit_refused(source.name, target.name):
        raise SqlError(206, 16, 'Operand type clash: %s is incompatible with %s' % (source.name, target.name),
                       abort_batch=True)


def _identity_fits(col, value):
    """An identity value past its column's type (tinyint IDENTITY(254, 1) at its third row, decimal(3, 0) past
    999) is SQL Server's 8115; the statement stores nothing."""
    t = col.type
    if t.name in INT_RANGES:
        lo, hi = INT_RANGES[t.name]
    elif t.name in ('decimal', 'numeric'):
        hi = 10 ** (t.precision or 18) - 1
        lo = -hi
    else:
        return
    if not lo <= value <= hi:
        raise SqlError(8115, 16, 'Arithmetic overflow error converting IDENTITY to data type %s.' % t.name)


def _value_count(values, columns, listed):
    """The error of a VALUES row whose count of values does not match the columns (listed: named in the
    INSERT)."""
    if values == columns:
        return
    if not listed:
        raise SqlError(213, 16, 'Column name or number of supplied values does not match table definition.',
                       abort_batch=True)
    raise SqlError(109 if values < columns else 110, 15, 'There are %s columns in the INSERT statement than values '
                   'specified in the VALUES clause. The number of values in the VALUES clause must match the number '
                   'of columns specified in the INSERT statement.' % ('more' if values < columns else 'fewer'),
                   abort_batch=True)
