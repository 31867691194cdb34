"""Server cursors: sp_cursoropen, sp_cursorfetch, sp_cursoroption, sp_cursorclose,
sp_cursorprepare, sp_cursorexecute, sp_cursorprepexec, sp_cursorunprepare
(methods of Session).

A cursor is the result of one SELECT, read when the cursor opens. The rows
of a cursor on one updatable base table keep their base rows: a keyset
cursor reports a row whose base row is gone (deleted through the cursor or
by another connection) with ROWSTAT 2, a dynamic cursor no longer has it;
other changes by other connections are not seen. Its answer to sp_cursoropen is
the column description with a trailing ROWSTAT int column and no rows; each
sp_cursorfetch sends rows of that shape (ROWSTAT 1: fetched). An RPC with the
fNoMetaData option (0x02) gets a COLMETADATA without columns (0xFFFF) before
its rows: the description of sp_cursoropen stands."""
import sqlite3

from . import sqltypes as st
from . import tokens as tk
from .errors import SqlError
from .unsupported import unsupported, check_batch
from .lexer import tokenize, split_statements, kw
from .sqlcommon import Scope

# scrollopt: the types, by preference, then the "acceptable" bits (0x8000,
# CHECK_ACCEPTED_TYPES, only says that the acceptable bits are to be read)
KEYSET, DYNAMIC, FORWARD_ONLY, STATIC, FAST_FORWARD = 0x1, 0x2, 0x4, 0x8, 0x10
ACCEPTABLE = {0x10000: KEYSET, 0x20000: DYNAMIC, 0x40000: FORWARD_ONLY, 0x80000: STATIC, 0x100000: FAST_FORWARD}
# ccopt: READ_ONLY, SCROLL_LOCKS, OPTIMISTIC (checksum), OPTIMISTIC (timestamp)
CC_TYPES = (0x1, 0x2, 0x4, 0x8)
# sp_cursorfetch types
FIRST, NEXT, PREV, LAST, ABSOLUTE, RELATIVE, REFRESH, INFO, PREV_NOADJUST, SKIP_UPDT_CNCY = \
    0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x80, 0x100, 0x200, 0x400
INT = st.SqlType('int')


def _qn(name):
    return '"' + name.replace('"', '""') + '"'


class Cursor:
    def __init__(self, columns, rows, scroll, cc, table=None):
        self.columns, self.rows, self.scroll, self.cc = columns, list(rows), scroll, cc
        self.table = table    # the one base table, when changes through the cursor can reach it
        self.status = [1] * len(rows)   # ROWSTAT: 1 fetched, 2 deleted through the cursor
        self.pos = 0          # first row of the last block (1-based); 0 before the first, n+1 after the last
        self.block = 0        # rows in the last block
        self.rowids = []      # the base row of each row (None: none found), when there is one base table


def _value(params, k, default=None):
    return params[k]['value'] if k < len(params) and params[k]['value'] is not None else default


def granted_scroll(requested):
    kinds = requested & 0x1F
    for kind in (KEYSET, DYNAMIC, FORWARD_ONLY, STATIC, FAST_FORWARD):
        if kinds & kind:
            return kind
    for bit, kind in ACCEPTABLE.items():
        if requested & bit:
            return kind
    return FORWARD_ONLY


def granted_cc(requested):
    for kind in CC_TYPES:
        if requested & kind:
            return kind
    return 0x1


class CursorHandling:
    def cursor_rpc(self, lname, params, name):
        """Runs one sp_cursor* procedure; returns (status, [(ordinal, name, SqlType, value)])."""
        cursors = self.__dict__.setdefault('cursors', {})
        returns = []
        if lname in ('sp_cursoropen', 'sp_cursorprepexec'):
            if lname == 'sp_cursoropen':
                self._need(params, 2, name)
                stmt, decl, args, at = _value(params, 1), _value(params, 5), params[6:], 2
                handle_at = 0
            else:
                # prepared handle OUTPUT, cursor OUTPUT, params, statement, options, scrollopt, ccopt, rowcount
                self._need(params, 4, name)
                h = self._prepare(_value(params, 2), _value(params, 3))
                returns.append((0, params[0]['name'], INT, h))
                stmt, decl, args, at = _value(params, 3), _value(params, 2), params[8:], 5
                handle_at = 1
            return self._open_cursor(stmt, decl, args, params, at, handle_at, cursors, returns)
        if lname == 'sp_cursorprepare':
            self._need(params, 4, name)
            h = self._prepare(_value(params, 1), _value(params, 2))
            returns.append((0, params[0]['name'], INT, h))
            # prepared handle OUTPUT, params, statement, options, scrollopt OUTPUT, ccopt OUTPUT
            for k, grant in ((4, granted_scroll), (5, granted_cc)):
                if k < len(params) and params[k]['output']:
                    returns.append((k, params[k]['name'], INT, grant(_value(params, k, 0))))
            return 0, returns
        if lname == 'sp_cursorexecute':
            self._need(params, 2, name)
            h = _value(params, 0)
            if h not in self.prepared:
                raise SqlError(8179, 16, 'Could not find prepared statement with handle %s.' % h)
            decl, stmt = self.prepared[h]
            return self._open_cursor(stmt, decl, params[5:], params, 2, 1, cursors, returns)
        if lname == 'sp_cursorunprepare':
            self._need(params, 1, name)
            self.prepared.pop(_value(params, 0), None)
            return 0, returns
        self._need(params, 1, name)
        handle = _value(params, 0)
        cur = cursors.get(handle)
        if cur is None:
            raise SqlError(16950, 16, 'The variable \'@cursor\' does not currently have a cursor allocated to it.')
        if lname == 'sp_cursorclose':
            del cursors[handle]
            return 0, returns
        if lname == 'sp_cursoroption':
            return 0, returns         # text pointers, names and the like change nothing here
        if lname == 'sp_cursorfetch':
            return self._fetch(cur, params, returns)
        if lname == 'sp_cursor':
            return self._positioned(cur, params), returns
        raise unsupported(name)

    # ---- sp_cursor: positioned changes --------------------------------------------------

    def _positioned(self, cur, params):
        """sp_cursor cursor, optype, rownum [, table] [, named column values]:
        UPDATE 1, DELETE 2, INSERT 4, REFRESH 8 (LOCK 0x10, SETPOSITION 0x20 and
        ABSOLUTE 0x40 only pick the row). rownum counts in the last fetched
        block from 1; 0 means every row of it."""
        optype = _value(params, 1, 0)
        rownum = _value(params, 2, 0)
        values = {}
        for p in params[3:]:
            if p['name']:
                values[p['name'].lstrip('@').lower()] = p['value']
            elif p is not params[3]:
                raise unsupported('sp_cursor values by position (name them)')
        e = self.engine
        tab = cur.table
        if tab is None:
            raise SqlError(16933, 16, 'The cursor does not include the table being modified or the table is not '
                           'updatable through the cursor.')
        if optype & 0x4:
            names = [c.name for c in tab.columns if c.name.lower() in values]
            for key in values:
                if tab.column(key) is None:
                    raise SqlError(207, 16, "Invalid column name '%s'." % key)
            e.run_write(lambda _t, _s: e._insert_rows(tab, names, [[values[n.lower()] for n in names]]), None, None)
            return 0
        if cur.block == 0:
            raise SqlError(16931, 16, 'There are no rows in the current fetch buffer.')
        if not 0 <= rownum <= cur.block:
            raise SqlError(16932, 16, 'The row number %d is outside the fetch buffer.' % rownum)
        picked = range(cur.pos, cur.pos + cur.block) if rownum == 0 else [cur.pos + rownum - 1]
        if not optype & 0x3:
            return 0          # REFRESH, LOCK, SETPOSITION: nothing changes here
        for at in picked:
            rowid = self._base_rowid(cur, at)
            if rowid is None:
                raise SqlError(16934, 10, 'Optimistic concurrency check failed. The row was modified outside of '
                               'this cursor.')
            if optype & 0x2:
                e.run_write(lambda _t, _s: e.con.execute('DELETE FROM %s WHERE rowid = ?' % _qn(tab.name),
                                                         (rowid,)), None, None, 'DELETE')
                cur.status[at - 1] = 2
            else:
                sets = []
                for key, v in values.items():
                    c = tab.column(key)
                    if c is None:
                        raise SqlError(207, 16, "Invalid column name '%s'." % key)
                    if c.identity:
                        raise SqlError(8102, 16, "Cannot update identity column '%s'." % c.name)
                    e.check_truncation(c, v)
                    sets.append((c, st.to_storage(c.type, v)))
                if sets:
                    sql = 'UPDATE %s SET %s WHERE rowid = ?' % (_qn(tab.name), ', '.join('%s = ?' % _qn(c.name)
                                                                                       for c, _ in sets))
                    args = [v for _, v in sets] + [rowid]
                    e.run_write(lambda _t, _s: e.con.execute(sql, args), None, None, 'UPDATE')
                    row = list(cur.rows[at - 1])
                    for k, col in enumerate(cur.columns):
                        for c, v in sets:
                            if col[0].lower() == c.name.lower():
                                row[k] = v
                    cur.rows[at - 1] = row
        return 0

    def _base_rowid(self, cur, at):
        """The SQLite rowid of the base-table row behind cursor row `at`, found by
        the values of the cursor's columns that belong to the table."""
        tab = cur.table
        conds, args = [], []
        for (cname, _, _, _, _), v in zip(cur.columns, cur.rows[at - 1]):
            if tab.column(cname) is not None:
                conds.append('%s IS ?' % _qn(tab.column(cname).name))
                args.append(v)
        if not conds or cur.status[at - 1] == 2:
            return None
        row = self.engine.con.execute('SELECT rowid FROM %s WHERE %s LIMIT 1' % (_qn(tab.name), ' AND '.join(conds)),
                                      args).fetchone()
        return row[0] if row else None

    def _open_cursor(self, stmt, decl, args, params, at, handle_at, cursors, returns):
        e = self.engine
        toks = tokenize(str(stmt or ''))
        check_batch(toks)
        stmts = split_statements(toks)
        if len(stmts) != 1 or not kw(stmts[0][0], 'SELECT'):
            raise SqlError(16937, 16, 'A server cursor is not allowed on a remote stored procedure or stored '
                           'procedure with more than one SELECT statement. Use a default result set or client '
                           'cursor.')
        decls = e.parse_declarations(decl)
        scope = Scope()
        for n, t, _ in decls:
            scope.vars[n] = [t, None]
        mark = len(e.temp_tables)
        try:
            e._bind(scope, [(n, t) for n, t, _ in decls],
                    [(p['name'] or None, p['type'], p['value']) for p in args], 'sp_cursoropen')
            try:
                columns, rows = e.do_select(stmts[0], scope, capture=True)
            except sqlite3.Error as err:
                raise e._sqlite_error(err)
        finally:
            e.drop_temp_tables(mark)
        scroll = granted_scroll(_value(params, at, 0))
        cc = granted_cc(_value(params, at + 1, 0))
        self.next_cursor = getattr(self, 'next_cursor', 180150000) + 1
        handle = self.next_cursor
        tables = [t for t, _ in e.ctx_tables]
        table = tables[0] if len(tables) == 1 and not e._derived and cc != 0x1 else None
        cursors[handle] = cur = Cursor(columns, rows, scroll, cc, table)
        if table is not None:
            cur.rowids = [self._base_rowid(cur, at) for at in range(1, len(rows) + 1)]
        # the description with ROWSTAT, no rows
        self.result(self._cursor_columns(cur), [])
        self.response.done(tk.TOK_DONEINPROC, 0, 0, 0)
        returns.append((handle_at, params[handle_at]['name'], INT, handle))
        for k, value in ((at, scroll), (at + 1, cc), (at + 2, -1 if scroll == DYNAMIC else len(rows))):
            if k < len(params) and params[k]['output']:
                returns.append((k, params[k]['name'], INT, value))
        self.log('cursor', event='open', handle=handle, scrollopt=scroll, ccopt=cc, rows=len(rows))
        return 0, returns

    @staticmethod
    def _cursor_columns(cur):
        return list(cur.columns) + [('ROWSTAT', INT, False, None, False)]

    def _base_rows_gone(self, cur):
        """Keyset: rows whose base row is gone get ROWSTAT 2. Dynamic: such rows
        leave the cursor (the position moves with the rows before it)."""
        if cur.table is None or cur.scroll not in (KEYSET, DYNAMIC):
            return
        con = self.engine.con
        gone = [cur.status[k] == 2 or cur.rowids[k] is None or
                con.execute('SELECT 1 FROM %s WHERE rowid = ?' % _qn(cur.table.name),
                            (cur.rowids[k],)).fetchone() is None
                for k in range(len(cur.rows))]
        if cur.scroll == KEYSET:
            for k, g in enumerate(gone):
                if g:
                    cur.status[k] = 2
            return
        if cur.pos > 0:
            first = cur.pos - 1
            before = sum(1 for k in range(min(first, len(gone))) if gone[k])
            in_block = sum(1 for k in range(first, min(first + cur.block, len(gone))) if gone[k])
            cur.pos, cur.block = cur.pos - before, cur.block - in_block
        keep = [k for k, g in enumerate(gone) if not g]
        cur.rows = [cur.rows[k] for k in keep]
        cur.status = [cur.status[k] for k in keep]
        cur.rowids = [cur.rowids[k] for k in keep]

    def _fetch(self, cur, params, returns):
        self._base_rows_gone(cur)
        ftype = _value(params, 1, NEXT)
        rownum = _value(params, 2, 0)
        nrows = _value(params, 3, 20)
        self.log('cursor', event='fetch', fetchtype=ftype, rownum=rownum, nrows=nrows)
        n = len(cur.rows)
        kind = ftype & ~SKIP_UPDT_CNCY
        if kind == INFO:
            # the position (row of the last block's first row) and the row count
            for k, value in ((2, cur.pos if 0 < cur.pos <= n else 0), (3, n)):
                if k < len(params) and params[k]['output']:
                    returns.append((k, params[k]['name'], INT, value))
            self._send_rows(cur, [])
            return 0, returns
        if nrows < 1:
            nrows = 1
        if kind == FIRST:
            start = 1
        elif kind == NEXT:
            start = cur.pos + cur.block if cur.pos > 0 else 1
        elif kind in (PREV, PREV_NOADJUST):
            # the rows before the last block; at the top PREV gives the first nrows rows,
            # PREV_NOADJUST only those that are there
            end = min(cur.pos, n + 1) - 1
            start = end - nrows + 1
            if end < 1:
                start = 0
            elif start < 1:
                start = 1
                if kind == PREV_NOADJUST:
                    nrows = end
        elif kind == LAST:
            start = max(1, n - nrows + 1)
        elif kind == ABSOLUTE:
            start = rownum if rownum >= 0 else n + rownum + 1
        elif kind == RELATIVE:
            start = (cur.pos if cur.pos > 0 else 0) + rownum
        elif kind == REFRESH:
            start = cur.pos
            nrows = cur.block or nrows
        else:
            raise SqlError(16902, 16, 'sp_cursorfetch: The value of the parameter \'fetchtype\' is invalid.')
        if start < 1 or start > n:
            cur.pos, cur.block = (0 if start < 1 else n + 1), 0
            self._send_rows(cur, [])
            return 0, returns
        block = cur.rows[start - 1:start - 1 + nrows]
        cur.pos, cur.block = start, len(block)
        self._send_rows(cur, block, cur.status[start - 1:start - 1 + nrows])
        return 0, returns

    def _send_rows(self, cur, block, status=()):
        rows = [list(r) + [k] for r, k in zip(block, status)]
        if getattr(self, 'rpc_flags', 0) & 0x02:
            self.result(self._cursor_columns(cur), rows, metadata=False)
        else:
            self.result(self._cursor_columns(cur), rows)
        self.response.done(tk.TOK_DONEINPROC, tk.DONE_COUNT, tk.CMD_SELECT, len(rows))
