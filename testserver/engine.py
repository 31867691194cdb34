"""T-SQL statements executed on SQLite.

One `Engine` per client connection holds its own SQLite connection to the
server's database file, its variables, its transaction count and its SET
options. The table catalog (declared SQL Server types) and the procedures
live in SQLite tables of their own, so they follow transactions like data.

Results go to an `out` object (the session) through these calls:
  out.result(columns, rows)           columns: list of (name, SqlType, nullable, table or None)
  out.statement_done(cmd, count)      count None: no row count
  out.message(SqlError or info)       out.info(number, text, severity, state, line)
  out.error(SqlError)
  out.env_database(new, old); out.env_tran(kind, new, old)
  out.proc_done(status, outputs)      end of an EXEC inside a batch
  out.sleep(seconds)                  WAITFOR; raises Attention when cancelled
"""
import json
import re
import sqlite3
import struct
import threading
import uuid
import datetime
from decimal import Decimal

from . import sqltypes as st
from .sqltypes import SqlType, to_storage, infer_type, parse_type, MAX
from .lexer import tokenize, split_statements, kw
from .errors import SqlError, Attention, ConnectionGone
from . import tokens as tk

CATALOG_DDL = ['CREATE TABLE IF NOT EXISTS __ts_catalog (name TEXT PRIMARY KEY, spec TEXT)',
               'CREATE TABLE IF NOT EXISTS __ts_procs (name TEXT PRIMARY KEY, spec TEXT)']

CLAUSE_WORDS = {'FROM', 'WHERE', 'GROUP', 'ORDER', 'HAVING', 'UNION', 'EXCEPT', 'INTERSECT', 'OPTION', 'FOR',
                'INTO'}
NOT_ALIAS = CLAUSE_WORDS | {'ON', 'JOIN', 'INNER', 'LEFT', 'RIGHT', 'FULL', 'OUTER', 'CROSS', 'WITH', 'AS',
                            'AND', 'OR', 'NOT', 'NULL', 'IS', 'IN', 'LIKE', 'BETWEEN', 'END', 'ELSE', 'THEN',
                            'WHEN', 'CASE', 'DESC', 'ASC', 'BY'}


def _syntax(tok):
    return SqlError(102, 15, "Incorrect syntax near '%s'." % (tok[1] if tok else 'end of batch'), abort_batch=True)


def _name(tok):
    if tok is None or tok[0] not in ('ident', 'qident'):
        raise _syntax(tok)
    return tok[1]


def _object_name(toks, i):
    """Reads a possibly qualified name (db.schema.name); returns (last part, next index)."""
    name = _name(toks[i] if i < len(toks) else None)
    i += 1
    while i + 1 < len(toks) and toks[i][1] == '.':
        name = _name(toks[i + 1])
        i += 2
    return name, i


def _q(name):
    return '"' + name.replace('"', '""') + '"'


def _lit(v):
    if v is None:
        return 'NULL'
    if isinstance(v, (int, float)):
        return repr(v)
    return "'" + str(v).replace("'", "''") + "'"


class Column:
    def __init__(self, name, t, nullable=True, identity=None, default=None):
        self.name, self.type, self.nullable, self.identity, self.default = name, t, nullable, identity, default

    def spec(self):
        return {'name': self.name, 'type': self.type.sql(), 'nullable': self.nullable,
                'identity': self.identity, 'default': self.default}

    @staticmethod
    def load(d):
        t, _ = parse_type(tokenize(d['type']))
        return Column(d['name'], t, d['nullable'], d['identity'], d['default'])


class Table:
    def __init__(self, name, columns):
        self.name, self.columns = name, columns

    def column(self, name):
        for c in self.columns:
            if c.name.lower() == name.lower():
                return c
        return None


class Procedure:
    def __init__(self, name, params, body):
        self.name, self.params, self.body = name, params, body   # params: [(name, SqlType, output, default)]


class Database:
    """Server-wide state: the SQLite file, transaction descriptors, version text."""

    def __init__(self, path, server_name, version_text, edition, databases):
        self.path, self.server_name, self.version_text, self.edition = path, server_name, version_text, edition
        self.databases = databases
        self.lock = threading.Lock()
        self.next_desc = 1
        con = sqlite3.connect(path)
        # readers of other connections (and of the tests) do not wait for a writer
        con.execute('PRAGMA journal_mode=WAL')
        for ddl in CATALOG_DDL:
            con.execute(ddl)
        con.commit()
        con.close()

    def new_descriptor(self):
        with self.lock:
            d = self.next_desc
            self.next_desc += 1
        return d


class Scope:
    """Variables of a batch or procedure call: lower-case name -> [SqlType, value]."""

    def __init__(self, proc=''):
        self.vars = {}
        self.proc = proc
        self.return_status = None


class Engine:
    def __init__(self, db, out, database='master'):
        self.db, self.out = db, out
        self.con = sqlite3.connect(db.path, timeout=5.0, isolation_level=None, check_same_thread=False)
        self.trancount = 0
        self.tran_desc = 0
        self.savepoints = []
        self.settings = {}
        self.nocount = False
        self.fmtonly = False
        self._derived = False      # the current SELECT reads a derived table
        self.last_identity = None
        self.database = database
        self.rowcount = 0
        self.error_number = 0

    def close(self):
        try:
            if self.trancount:
                self.con.execute('ROLLBACK')
        except sqlite3.Error:
            pass
        self.con.close()

    # ---- catalog -------------------------------------------------------------

    def table(self, name, required=True):
        row = self.con.execute('SELECT spec FROM __ts_catalog WHERE name = ?', (name.lower(),)).fetchone()
        if row is None:
            if required:
                raise SqlError(208, 16, "Invalid object name '%s'." % name, abort_batch=True)
            return None
        d = json.loads(row[0])
        return Table(d['name'], [Column.load(c) for c in d['columns']])

    def procedure(self, name):
        row = self.con.execute('SELECT spec FROM __ts_procs WHERE name = ?', (name.lower(),)).fetchone()
        if row is None:
            return None
        d = json.loads(row[0])
        params = []
        for p in d['params']:
            t, _ = parse_type(tokenize(p[1]))
            params.append((p[0], t, p[2], p[3]))
        return Procedure(d['name'], params, d['body'])

    # ---- transactions ----------------------------------------------------------

    def begin(self, name=None):
        if self.trancount == 0:
            self.con.execute('BEGIN')
            self.tran_desc = self.db.new_descriptor()
            self.out.env_tran(8, struct.pack('<q', self.tran_desc), b'')
        self.trancount += 1

    def commit(self):
        if self.trancount == 0:
            raise SqlError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        self.trancount -= 1
        if self.trancount == 0:
            self.con.execute('COMMIT')
            self.savepoints = []
            old, self.tran_desc = self.tran_desc, 0
            self.out.env_tran(9, b'', struct.pack('<q', old))

    def rollback(self, name=None):
        if self.trancount == 0:
            raise SqlError(3903, 16, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        if name and name.lower() in self.savepoints:
            idx = self.savepoints.index(name.lower())
            self.con.execute('ROLLBACK TO ' + _q('sp_' + name.lower()))
            del self.savepoints[idx + 1:]
            return
        self.con.execute('ROLLBACK')
        self.trancount = 0
        self.savepoints = []
        old, self.tran_desc = self.tran_desc, 0
        self.out.env_tran(10, b'', struct.pack('<q', old))

    def save(self, name):
        if self.trancount == 0:
            raise SqlError(628, 16, "Cannot issue SAVE TRANSACTION when there is no active transaction.")
        self.con.execute('SAVEPOINT ' + _q('sp_' + name.lower()))
        self.savepoints.append(name.lower())

    # ---- batches -----------------------------------------------------------------

    def execute_batch(self, text, scope=None, first_line=1):
        """Runs every statement of text; reports each through out. Returns the scope."""
        scope = scope or Scope()
        try:
            toks = tokenize(text)
        except SqlError as e:
            e.line = 1
            self.out.error(e)
            return scope
        self.run_statements(split_statements(toks), scope)
        return scope

    def run_statements(self, stmts, scope, nested=False):
        """Runs statements; False when an error ended the batch.

        nested (the branch of an IF): RETURN and batch-ending errors travel on
        to the enclosing run."""
        for stmt in stmts:
            try:
                self.run_statement(stmt, scope)
            except SqlError as e:
                if e.line is None:
                    e.line = stmt[0][2]
                if not e.proc:
                    e.proc = scope.proc
                self.error_number = e.number
                self.out.error(e)
                if e.abort_batch:
                    if nested:
                        raise _Abort()
                    return False
            except _Abort:
                if nested:
                    raise
                return False
            except _Return:
                if nested:
                    raise
                return True
            except (Attention, ConnectionGone):
                raise
            except Exception as e:
                # Anything the T-SQL layer did not foresee ends this statement with an
                # error message, never the connection.
                err = self._sqlite_error(e) if isinstance(e, sqlite3.Error) else SqlError(
                    8114 if isinstance(e, (ValueError, ArithmeticError)) else 50000, 16,
                    'Error executing the statement: %s: %s' % (type(e).__name__, e))
                err.line = stmt[0][2]
                err.proc = scope.proc
                self.out.error(err)
                if err.abort_batch:
                    return False
        return True

    def _sqlite_error(self, e):
        text = str(e)
        if isinstance(e, sqlite3.IntegrityError):
            if 'NOT NULL' in text:
                return SqlError(515, 16, "Cannot insert the value NULL into column '%s'; column does not allow nulls. "
                                "INSERT fails." % text.rsplit('.', 1)[-1], state=2)
            return SqlError(2627, 14, "Violation of PRIMARY KEY or UNIQUE constraint. Cannot insert duplicate key. (%s)"
                            % text)
        if 'no such column' in text:
            return SqlError(207, 16, "Invalid column name '%s'." % text.split(':', 1)[-1].strip(), abort_batch=True)
        if 'no such table' in text:
            return SqlError(208, 16, "Invalid object name '%s'." % text.split(':', 1)[-1].strip(), abort_batch=True)
        if 'locked' in text or 'busy' in text:
            return SqlError(1222, 16, "Lock request time out period exceeded.")
        if 'syntax error' in text or 'near' in text or 'incomplete input' in text:
            return SqlError(102, 15, "Incorrect syntax (%s)." % text, abort_batch=True)
        return SqlError(50000, 16, "SQLite: %s" % text)

    def run_statement(self, toks, scope):
        head = toks[0][1].upper() if toks[0][0] == 'ident' else None
        handler = {
            'SELECT': self.do_select, 'INSERT': self.do_insert, 'UPDATE': self.do_update, 'DELETE': self.do_delete,
            'CREATE': self.do_create, 'DROP': self.do_drop, 'SET': self.do_set, 'USE': self.do_use,
            'PRINT': self.do_print, 'RAISERROR': self.do_raiserror, 'BEGIN': self.do_begin,
            'COMMIT': self.do_commit, 'ROLLBACK': self.do_rollback, 'SAVE': self.do_save, 'EXEC': self.do_exec,
            'EXECUTE': self.do_exec, 'DECLARE': self.do_declare, 'RETURN': self.do_return,
            'WAITFOR': self.do_waitfor, 'TRUNCATE': self.do_truncate, 'IF': self.do_if,
        }.get(head)
        if handler is None:
            if toks[0][0] in ('ident', 'qident') and head not in ('WHILE', 'ALTER', 'GO', 'ELSE'):
                # A procedure name alone runs it, as at the start of a batch.
                return self.do_exec([('ident', 'EXEC', toks[0][2])] + toks, scope)
            raise SqlError(102, 15, "Incorrect syntax near '%s'." % toks[0][1], abort_batch=True)
        handler(toks, scope)

    # ---- expressions ---------------------------------------------------------------

    @staticmethod
    def exact_numeric_columns(tables):
        """Names (bare and alias-qualified, lower case) of the decimal and money
        columns of FROM tables: they are stored as exact text and must compare
        as numbers in conditions and sort keys."""
        names = set()
        for tab, alias in tables:
            for c in tab.columns:
                if c.type.name in ('decimal', 'numeric', 'money', 'smallmoney'):
                    names.add(c.name.lower())
                    names.add((alias.lower(), c.name.lower()))
        return names

    def render(self, toks, scope, numeric=None):
        """T-SQL tokens -> SQLite SQL text; variables become named parameters.

        numeric: column names (see exact_numeric_columns) to compare as numbers."""
        out = []
        i = 0
        n = len(toks)
        while i < n:
            kind, text, _ = toks[i]
            nxt = toks[i + 1] if i + 1 < n else None
            up = text.upper() if kind == 'ident' else None
            if numeric and kind in ('ident', 'qident') and not (nxt and nxt[1] == '(') and \
                    not (i and toks[i - 1][1] == '.'):
                if nxt and nxt[1] == '.' and i + 2 < n and toks[i + 2][0] in ('ident', 'qident') and \
                        (text.lower(), toks[i + 2][1].lower()) in numeric:
                    out.append('CAST(%s.%s AS REAL)' % (_q(text), _q(toks[i + 2][1])))
                    i += 3
                    continue
                if text.lower() in numeric and not (nxt and nxt[1] == '.'):
                    out.append('CAST(%s AS REAL)' % _q(text))
                    i += 1
                    continue
            if kind == 'qident':
                out.append(_q(text))
            elif kind in ('str', 'nstr'):
                out.append(_lit(text))
            elif kind == 'hex':
                out.append("X'%s'" % (text if len(text) % 2 == 0 else '0' + text))
            elif kind == 'var':
                if text not in scope.vars:
                    raise SqlError(137, 15, 'Must declare the scalar variable "@%s".' % text, abort_batch=True)
                out.append('@' + text)
            elif kind == 'gvar':
                out.append(_lit(self.global_var(text)))
            elif kind == 'op' and text == '+' and (
                    (out and out[-1].startswith("'")) or (nxt is not None and nxt[0] in ('str', 'nstr'))):
                out.append('||')
            elif up in ('CAST', 'TRY_CAST', 'CONVERT', 'TRY_CONVERT') and nxt and nxt[1] == '(':
                end = self._close_paren(toks, i + 1)
                inner = toks[i + 2:end]
                if up.endswith('CONVERT'):
                    tend = self._top_comma(inner, 0)
                    t, _ = parse_type(inner[:tend])
                    expr = inner[tend + 1:]
                    tend2 = self._top_comma(expr, 0)
                    expr = expr[:tend2]
                else:
                    asx = self._top_kw(inner, 'AS')
                    if asx < 0:
                        raise _syntax(toks[i])
                    t, _ = parse_type(inner[asx + 1:])
                    expr = inner[:asx]
                aff = t.sqlite_affinity or 'BLOB'
                sub = self.render(expr, scope)
                if t.name in ('decimal', 'numeric', 'money', 'smallmoney'):
                    out.append('ROUND(CAST(%s AS REAL), %d)' % (sub, t.scale))
                elif aff == 'TEXT' and t.name not in ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext',
                                                      'xml'):
                    out.append('(%s)' % sub)
                else:
                    out.append('CAST(%s AS %s)' % (sub, aff))
                i = end + 1
                continue
            elif up == 'OBJECT_ID' and nxt and nxt[1] == '(':
                end = self._close_paren(toks, i + 1)
                arg = self.eval_exprs([self._split_commas(toks[i + 2:end])[0]], scope)[0]
                out.append(_lit(self.object_id(arg)))
                i = end + 1
                continue
            elif up in ('SCOPE_IDENTITY', 'GETDATE', 'SYSDATETIME', 'GETUTCDATE', 'NEWID', 'SERVERPROPERTY',
                        'DB_NAME', 'USER_NAME', 'SUSER_SNAME', 'SYSDATETIMEOFFSET') and nxt and nxt[1] == '(':
                end = self._close_paren(toks, i + 1)
                args = toks[i + 2:end]
                out.append(_lit(self.function(up, args)))
                i = end + 1
                continue
            elif up in ('ISNULL', 'LEN', 'DATALENGTH', 'SUBSTRING') and nxt and nxt[1] == '(':
                out.append({'ISNULL': 'IFNULL', 'LEN': 'LENGTH', 'DATALENGTH': 'LENGTH',
                            'SUBSTRING': 'SUBSTR'}[up])
            else:
                out.append(text)
            i += 1
        return ' '.join(out)

    def object_id(self, name):
        """A stable number for a table or procedure the catalog knows, else None."""
        if not name:
            return None
        last = str(name).split('.')[-1].strip('[]"')
        for table, base in (('__ts_catalog', 1000), ('__ts_procs', 500000)):
            row = self.con.execute('SELECT rowid FROM %s WHERE name = ?' % table, (last.lower(),)).fetchone()
            if row:
                return base + row[0]
        return None

    def global_var(self, name):
        if name == 'VERSION':
            return self.db.version_text
        if name == 'TRANCOUNT':
            return self.trancount
        if name == 'IDENTITY':
            return self.last_identity
        if name == 'ROWCOUNT':
            return self.rowcount
        if name == 'ERROR':
            return self.error_number
        if name == 'SPID':
            return self.out.spid
        if name == 'SERVERNAME':
            return self.db.server_name
        if name == 'LANGUAGE':
            return 'us_english'
        if name == 'MAX_PRECISION':
            return 38
        if name == 'OPTIONS':
            return 0
        raise SqlError(137, 15, 'Must declare the scalar variable "@@%s".' % name, abort_batch=True)

    def function(self, name, args):
        if name == 'SCOPE_IDENTITY':
            return self.last_identity
        if name in ('GETDATE', 'SYSDATETIME', 'GETUTCDATE'):
            return datetime.datetime.now().isoformat(' ', 'milliseconds')
        if name == 'SYSDATETIMEOFFSET':
            return datetime.datetime.now().astimezone().isoformat(' ')
        if name == 'NEWID':
            return str(uuid.uuid4()).upper()
        if name == 'DB_NAME':
            return self.database
        if name in ('USER_NAME', 'SUSER_SNAME'):
            return self.out.user
        if name == 'SERVERPROPERTY':
            prop = args[0][1].upper() if args else ''
            return {'EDITION': self.db.edition, 'PRODUCTVERSION': self.out.product_version,
                    'SERVERNAME': self.db.server_name, 'MACHINENAME': self.db.server_name,
                    'ENGINEEDITION': 3, 'COLLATION': 'SQL_Latin1_General_CP1_CI_AS',
                    'PRODUCTLEVEL': 'RTM'}.get(prop)
        raise AssertionError(name)

    @staticmethod
    def _close_paren(toks, i):
        depth = 0
        for j in range(i, len(toks)):
            if toks[j][1] == '(' and toks[j][0] == 'op':
                depth += 1
            elif toks[j][1] == ')' and toks[j][0] == 'op':
                depth -= 1
                if depth == 0:
                    return j
        raise SqlError(102, 15, "Incorrect syntax: missing ')'.", abort_batch=True)

    @staticmethod
    def _top_kw(toks, word, start=0):
        depth = 0
        for j in range(start, len(toks)):
            t = toks[j]
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif depth == 0 and kw(t, word):
                return j
        return -1

    @staticmethod
    def _top_comma(toks, start):
        depth = 0
        for j in range(start, len(toks)):
            t = toks[j]
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif depth == 0 and t[0] == 'op' and t[1] == ',':
                return j
        return len(toks)

    def _split_commas(self, toks):
        items, start = [], 0
        while start <= len(toks):
            end = self._top_comma(toks, start)
            items.append(toks[start:end])
            start = end + 1
        return [x for x in items if x] if len(toks) else []

    def params(self, scope):
        return {k: v[1] for k, v in scope.vars.items()}

    def query(self, sql, scope):
        return self.con.execute(sql, self.params(scope))

    def eval_exprs(self, exprs, scope):
        out = [_literal(e) for e in exprs]
        todo = [k for k, v in enumerate(out) if v is _NOT_LITERAL]
        if todo:
            sql = 'SELECT ' + ', '.join(self.render(exprs[k], scope) for k in todo)
            for k, v in zip(todo, self.query(sql, scope).fetchone()):
                out[k] = v
        return out

    # ---- SELECT --------------------------------------------------------------------

    def _from_tables(self, toks):
        """(table, alias) pairs named in a FROM clause, tables that the catalog knows."""
        out = []
        i = self._top_kw(toks, 'FROM')
        if i < 0:
            return out
        i += 1
        expect_table = True
        depth = 0
        while i < len(toks):
            t = toks[i]
            if depth == 0 and expect_table and t[0] == 'op' and t[1] == '(':
                # a derived table: its columns have no catalog entry
                j = self._close_paren(toks, i) + 1
                if j < len(toks) and kw(toks[j], 'AS'):
                    j += 1
                if j < len(toks) and toks[j][0] in ('ident', 'qident') and not (
                        toks[j][0] == 'ident' and toks[j][1].upper() in NOT_ALIAS):
                    j += 1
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
            elif depth == 0 and expect_table and t[0] in ('ident', 'qident'):
                name, j = _object_name(toks, i)
                alias = None
                if j < len(toks) and kw(toks[j], 'AS'):
                    j += 1
                if j < len(toks) and toks[j][0] in ('ident', 'qident') and not (
                        toks[j][0] == 'ident' and toks[j][1].upper() in NOT_ALIAS):
                    alias = toks[j][1]
                    j += 1
                out.append((self.table(name), alias or name))
                expect_table = False
                i = j
                continue
            elif depth == 0 and (kw(t, 'JOIN') or (t[0] == 'op' and t[1] == ',')):
                expect_table = True
            i += 1
        return out

    def do_select(self, toks, scope, capture=False):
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
                i = end + 1
            else:
                top = toks[i + 1][1]
                i += 2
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
        items = self._split_commas(toks[i:end])
        rest = toks[end:]
        if rest and kw(rest[0], 'INTO'):
            raise SqlError(40000, 16, "SELECT INTO is not supported by this server.")
        self._derived = False
        tables = self._from_tables(rest)
        cols = []     # (name, SqlType or None, nullable, sql, var, table)
        for item in items:
            cols.extend(self._select_item(item, tables, scope))
        sql = 'SELECT %s %s %s' % (distinct, ', '.join(c[3] for c in cols),
                                   self.render(rest, scope, self.exact_numeric_columns(tables)))
        if top is not None:
            sql += ' LIMIT ' + str(top)
        cur = self.query(sql, scope)
        rows = cur.fetchall()
        if any(c[0] is None for c in cols):
            # '*' over a derived table: one column per result column
            if len(cols) != 1:
                raise SqlError(40000, 16, "'*' over a derived table must be the only select item.")
            cols = [(d[0], None, True, '', None, None) for d in cur.description]
        assigns = [c[4] for c in cols]
        if any(assigns):
            if not all(assigns):
                raise SqlError(141, 15, "A SELECT statement that assigns a value to a variable must not be "
                               "combined with data-retrieval operations.", abort_batch=True)
            for row in rows:
                for var, v in zip(assigns, row):
                    self._assign(scope, var, v)
            self.rowcount = len(rows)
            self.out.statement_done(tk.CMD_SELECT, None if self.nocount else len(rows))
            return
        types = []
        for k, c in enumerate(cols):
            t = c[1]
            if t is None:
                t = infer_type([r[k] for r in rows])
            types.append(t)
        data = [[to_storage(t, v) for t, v in zip(types, r)] for r in rows]
        columns = [(c[0], t, c[2], c[5]) for c, t in zip(cols, types)]
        self.rowcount = len(data)
        if capture:
            return columns, data
        if self.fmtonly:
            data = []          # SET FMTONLY ON: descriptions only
        self.out.result(columns, data)
        self.out.statement_done(tk.CMD_SELECT, None if self.nocount else len(data))

    def _select_item(self, item, tables, scope):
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
                (len(item) >= 2 and item[-1][0] in ('ident', 'qident') and item[-2][1] == ')'):
            alias, item = item[-1][1], item[:-1]
        # *, t.*
        if len(item) == 1 and item[0][1] == '*' or (len(item) == 3 and item[2][1] == '*' and item[1][1] == '.'):
            which = tables if len(item) == 1 else [x for x in tables if x[1].lower() == item[0][1].lower()]
            if len(item) == 1 and self._derived:
                return [(None, None, True, '*', var, None)]    # names and types come from the result
            if not which:
                raise SqlError(263, 16, "Must specify table to select from.", abort_batch=True)
            out = []
            for tab, al in which:
                for c in tab.columns:
                    out.append((c.name, c.type, c.nullable, '%s.%s' % (_q(al), _q(c.name)), None, tab.name))
            return out
        sql = self.render(item, scope)
        # CAST(expr AS type) as the whole item gives that column type
        if len(item) > 3 and kw(item[0], 'CAST', 'CONVERT', 'TRY_CAST', 'TRY_CONVERT') and \
                self._close_paren(item, 1) == len(item) - 1:
            inner = item[2:-1]
            if kw(item[0], 'CAST', 'TRY_CAST'):
                asx = self._top_kw(inner, 'AS')
                t, _ = parse_type(inner[asx + 1:])
                expr = inner[:asx]
            else:
                tend = self._top_comma(inner, 0)
                t, _ = parse_type(inner[:tend])
                expr = inner[tend + 1:]
                expr = expr[:self._top_comma(expr, 0)]
            sql = self.render(expr, scope)
            if t.name in ('decimal', 'numeric', 'money', 'smallmoney') and len(expr) == 1 and \
                    expr[0][0] in ('num', 'str', 'nstr'):
                sql = _lit(expr[0][1])   # keep every digit of a literal
            return [(alias or '', t, True, sql, var, None)]
        # functions whose type SQL Server knows
        if len(item) == 3 and item[0][0] == 'ident' and item[1][1] == '(' and item[2][1] == ')':
            t = {'GETDATE': 'datetime', 'GETUTCDATE': 'datetime', 'SYSDATETIME': 'datetime2',
                 'SYSDATETIMEOFFSET': 'datetimeoffset', 'NEWID': 'uniqueidentifier'}.get(item[0][1].upper())
            if t:
                return [(alias or '', SqlType(t), False, sql, var, None)]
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
                    return [(alias or c.name, c.type, c.nullable, sql, var, tab.name)]
        if len(item) == 1 and item[0][0] in ('str', 'nstr'):
            v = item[0][1]
            return [(alias or '', SqlType('nvarchar' if item[0][0] == 'nstr' else 'varchar',
                                          MAX if len(v) > 4000 else max(1, len(v))), False, sql, var, None)]
        return [(alias or '', None, True, sql, var, None)]

    def _assign(self, scope, var, value):
        t = scope.vars[var][0]
        scope.vars[var][1] = to_storage(t, value)

    # ---- DML ----------------------------------------------------------------------

    def _identity_next(self, tab, col):
        seed, inc = col.identity
        row = self.con.execute('SELECT MAX(%s), MIN(%s) FROM %s' % (_q(col.name), _q(col.name), _q(tab.name))).fetchone()
        if row[0] is None:
            return seed
        return row[0] + inc if inc > 0 else row[1] + inc

    def _insert_rows(self, tab, names, rows):
        cols = [tab.column(n) for n in names]
        for n, c in zip(names, cols):
            if c is None:
                raise SqlError(207, 16, "Invalid column name '%s'." % n, abort_batch=True)
            if c.identity and not self.settings.get('identity_insert'):
                raise SqlError(544, 16, "Cannot insert explicit value for identity column in table '%s' when "
                               "IDENTITY_INSERT is set to OFF." % tab.name)
        count = 0
        for values in rows:
            if len(values) != len(cols):
                raise SqlError(110, 15, "There are fewer columns in the INSERT statement than values specified "
                               "in the VALUES clause.", abort_batch=True)
            record = {}
            for c, v in zip(cols, values):
                record[c.name] = to_storage(c.type, v)
            ident = None
            for c in tab.columns:
                if c.name in record:
                    continue
                if c.identity:
                    ident = record[c.name] = self._identity_next(tab, c)
                elif c.default is not None:
                    record[c.name] = to_storage(c.type, self.eval_exprs([tokenize(c.default)], Scope())[0])
            for c in tab.columns:
                if record.get(c.name) is None and not c.nullable:
                    raise SqlError(515, 16, "Cannot insert the value NULL into column '%s', table '%s'; column does "
                                   "not allow nulls. INSERT fails." % (c.name, tab.name), state=2)
            keys = list(record)
            self.con.execute('INSERT INTO %s (%s) VALUES (%s)' % (
                _q(tab.name), ', '.join(_q(k) for k in keys), ', '.join('?' * len(keys))),
                [record[k] for k in keys])
            if ident is not None:
                self.last_identity = ident
            count += 1
        return count

    def do_insert(self, toks, scope):
        if self.fmtonly:
            return self.out.statement_done(0, None)
        i = 1
        if i < len(toks) and kw(toks[i], 'INTO'):
            i += 1
        name, i = _object_name(toks, i)
        tab = self.table(name)
        if i < len(toks) and toks[i][1] == '(' and toks[i][0] == 'op':
            end = self._close_paren(toks, i)
            names = [_name(x[0]) for x in self._split_commas(toks[i + 1:end])]
            i = end + 1
        else:
            names = [c.name for c in tab.columns if not c.identity]
        if i < len(toks) and kw(toks[i], 'DEFAULT'):
            count = self._insert_rows(tab, [], [[]])
        elif i < len(toks) and kw(toks[i], 'VALUES'):
            rows = []
            i += 1
            for group in self._split_commas(toks[i:]):
                if group[0][1] != '(' or self._close_paren(group, 0) != len(group) - 1:
                    raise _syntax(group[0])
                exprs = self._split_commas(group[1:-1])
                rows.append(self.eval_exprs(exprs, scope))
            count = self._insert_rows(tab, names, rows)
        elif i < len(toks) and kw(toks[i], 'SELECT'):
            columns, data = self.do_select(toks[i:], scope, capture=True)
            count = self._insert_rows(tab, names, data)
        else:
            raise _syntax(toks[i] if i < len(toks) else None)
        self.rowcount = count
        self.out.statement_done(tk.CMD_INSERT, None if self.nocount else count)

    def do_update(self, toks, scope):
        if self.fmtonly:
            return self.out.statement_done(0, None)
        name, i = _object_name(toks, 1)
        tab = self.table(name)
        if i >= len(toks) or not kw(toks[i], 'SET'):
            raise _syntax(toks[i] if i < len(toks) else None)
        where = self._top_kw(toks, 'WHERE', i)
        set_toks = toks[i + 1:where if where >= 0 else len(toks)]
        cols, exprs = [], []
        for a in self._split_commas(set_toks):
            if len(a) < 3 or a[1][1] != '=':
                raise _syntax(a[0])
            if a[0][0] == 'var':
                cols.append(('var', a[0][1]))
            else:
                c = tab.column(_name(a[0]))
                if c is None:
                    raise SqlError(207, 16, "Invalid column name '%s'." % a[0][1], abort_batch=True)
                if c.identity:
                    raise SqlError(8102, 16, "Cannot update identity column '%s'." % c.name)
                cols.append(('col', c))
            exprs.append(a[2:])
        numeric = self.exact_numeric_columns([(tab, tab.name)])
        cond = (' WHERE ' + self.render(toks[where + 1:], scope, numeric)) if where >= 0 else ''
        sql = 'SELECT rowid, %s FROM %s%s' % (', '.join(self.render(e, scope) for e in exprs), _q(tab.name), cond)
        rows = self.query(sql, scope).fetchall()
        for r in rows:
            sets, vals = [], []
            for (kind, c), v in zip(cols, r[1:]):
                if kind == 'var':
                    self._assign(scope, c, v)
                    continue
                v = to_storage(c.type, v)
                if v is None and not c.nullable:
                    raise SqlError(515, 16, "Cannot insert the value NULL into column '%s', table '%s'; column "
                                   "does not allow nulls. UPDATE fails." % (c.name, tab.name), state=2)
                sets.append(_q(c.name) + ' = ?')
                vals.append(v)
            if sets:
                self.con.execute('UPDATE %s SET %s WHERE rowid = ?' % (_q(tab.name), ', '.join(sets)), vals + [r[0]])
        self.rowcount = len(rows)
        self.out.statement_done(tk.CMD_UPDATE, None if self.nocount else len(rows))

    def do_delete(self, toks, scope):
        if self.fmtonly:
            return self.out.statement_done(0, None)
        i = 1
        if i < len(toks) and kw(toks[i], 'FROM'):
            i += 1
        name, i = _object_name(toks, i)
        tab = self.table(name)
        cur = self.query('DELETE FROM %s %s' % (_q(tab.name), self.render(
            toks[i:], scope, self.exact_numeric_columns([(tab, tab.name)]))), scope)
        self.rowcount = cur.rowcount
        self.out.statement_done(tk.CMD_DELETE, None if self.nocount else cur.rowcount)

    def do_truncate(self, toks, scope):
        if len(toks) < 3 or not kw(toks[1], 'TABLE'):
            raise _syntax(toks[1] if len(toks) > 1 else None)
        name, _ = _object_name(toks, 2)
        tab = self.table(name)
        self.con.execute('DELETE FROM ' + _q(tab.name))
        self.out.statement_done(0, None)

    # ---- DDL -------------------------------------------------------------------------

    def do_create(self, toks, scope):
        if len(toks) > 1 and kw(toks[1], 'TABLE'):
            return self.create_table(toks, scope)
        if len(toks) > 1 and kw(toks[1], 'PROC', 'PROCEDURE'):
            return self.create_procedure(toks)
        j = 1
        while j < len(toks) and kw(toks[j], 'UNIQUE', 'CLUSTERED', 'NONCLUSTERED'):
            j += 1
        if j < len(toks) and kw(toks[j], 'INDEX'):
            unique = any(kw(t, 'UNIQUE') for t in toks[1:j])
            rest = toks[j:]
            self.con.execute('CREATE %s %s' % ('UNIQUE' if unique else '', self.render(rest, scope)))
            self.out.statement_done(0, None)
            return
        raise SqlError(40000, 16, "This server does not support CREATE %s." % (toks[1][1] if len(toks) > 1 else ''))

    def create_table(self, toks, scope):
        name, i = _object_name(toks, 2)
        if self.table(name, required=False) is not None:
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        if i >= len(toks) or toks[i][1] != '(':
            raise _syntax(toks[i] if i < len(toks) else None)
        end = self._close_paren(toks, i)
        columns, sqlite_defs, table_constraints = [], [], []
        for d in self._split_commas(toks[i + 1:end]):
            if kw(d[0], 'CONSTRAINT', 'PRIMARY', 'UNIQUE', 'CHECK', 'FOREIGN'):
                j = 2 if kw(d[0], 'CONSTRAINT') else 0
                body = d[j:]
                if kw(body[0], 'PRIMARY', 'UNIQUE'):
                    body = [t for t in body if not kw(t, 'CLUSTERED', 'NONCLUSTERED')]
                    table_constraints.append(self.render(body, scope))
                continue
            cname = _name(d[0])
            t, j = parse_type(d, 1)
            col = Column(cname, t)
            extra = []
            while j < len(d):
                tok = d[j]
                if kw(tok, 'IDENTITY'):
                    seed, inc = 1, 1
                    if j + 1 < len(d) and d[j + 1][1] == '(':
                        e = self._close_paren(d, j + 1)
                        args = [int(''.join(x[1] for x in a)) for a in self._split_commas(d[j + 2:e])]
                        seed, inc = (args + [1, 1])[:2]
                        j = e
                    col.identity = [seed, inc]
                    col.nullable = False
                elif kw(tok, 'NOT') and j + 1 < len(d) and kw(d[j + 1], 'NULL'):
                    col.nullable = False
                    j += 1
                elif kw(tok, 'NULL'):
                    col.nullable = True
                elif kw(tok, 'PRIMARY'):
                    extra.append('PRIMARY KEY')
                    col.nullable = False
                    j += 1
                elif kw(tok, 'UNIQUE'):
                    extra.append('UNIQUE')
                elif kw(tok, 'DEFAULT'):
                    k = j + 1
                    if d[k][1] == '(':
                        e = self._close_paren(d, k)
                        expr = d[k + 1:e]
                        j = e
                    else:
                        expr = [d[k]]
                        j = k
                    col.default = ' '.join(("N'%s'" % x[1].replace("'", "''")) if x[0] in ('str', 'nstr')
                                           else x[1] for x in expr)
                elif kw(tok, 'COLLATE'):
                    j += 1
                elif kw(tok, 'CONSTRAINT'):
                    j += 1
                elif kw(tok, 'CLUSTERED', 'NONCLUSTERED'):
                    pass
                else:
                    raise _syntax(tok)
                j += 1
            columns.append(col)
            sqlite_defs.append('%s %s %s %s' % (_q(cname), t.sqlite_affinity, '' if col.nullable else 'NOT NULL',
                                                ' '.join(extra)))
        if not columns:
            raise _syntax(toks[end])
        self.con.execute('CREATE TABLE %s (%s)' % (_q(name), ', '.join(sqlite_defs + table_constraints)))
        spec = {'name': name, 'columns': [c.spec() for c in columns]}
        self.con.execute('INSERT INTO __ts_catalog VALUES (?, ?)', (name.lower(), json.dumps(spec)))
        self.out.statement_done(0, None)

    def create_procedure(self, toks):
        name, i = _object_name(toks, 2)
        params = []
        as_at = self._top_kw(toks, 'AS', i)
        if as_at < 0:
            raise _syntax(toks[-1])
        ptoks = toks[i:as_at]
        if ptoks and ptoks[0][1] == '(' and ptoks[-1][1] == ')':
            ptoks = ptoks[1:-1]
        for p in self._split_commas(ptoks):
            if p[0][0] != 'var':
                raise _syntax(p[0])
            t, j = parse_type(p, 1)
            output, default = False, None
            while j < len(p):
                if kw(p[j], 'OUTPUT', 'OUT'):
                    output = True
                elif p[j][1] == '=':
                    j += 1
                    default = p[j][1] if p[j][0] != 'ident' or p[j][1].upper() != 'NULL' else None
                j += 1
            params.append([p[0][1], t.sql(), output, default])
        if self.procedure(name) is not None:
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        body = [list(t) for t in toks[as_at + 1:]]
        spec = {'name': name, 'params': params, 'body': body}
        self.con.execute('INSERT INTO __ts_procs VALUES (?, ?)', (name.lower(), json.dumps(spec)))
        self.out.statement_done(0, None)

    def do_drop(self, toks, scope):
        if len(toks) < 3:
            raise _syntax(toks[-1])
        what = toks[1][1].upper()
        i = 2
        if_exists = False
        if kw(toks[i], 'IF') and i + 1 < len(toks) and kw(toks[i + 1], 'EXISTS'):
            if_exists, i = True, i + 2
        for group in self._split_commas(toks[i:]):
            name, _ = _object_name(group, 0)
            if what == 'TABLE':
                if self.table(name, required=False) is None:
                    if if_exists:
                        continue
                    raise SqlError(3701, 11, "Cannot drop the table '%s', because it does not exist or you do not "
                                   "have permission." % name)
                self.con.execute('DROP TABLE %s' % _q(name))
                self.con.execute('DELETE FROM __ts_catalog WHERE name = ?', (name.lower(),))
            elif what in ('PROC', 'PROCEDURE'):
                if self.procedure(name) is None:
                    if if_exists:
                        continue
                    raise SqlError(3701, 11, "Cannot drop the procedure '%s', because it does not exist or you do "
                                   "not have permission." % name)
                self.con.execute('DELETE FROM __ts_procs WHERE name = ?', (name.lower(),))
            else:
                raise SqlError(40000, 16, "This server does not support DROP %s." % what)
        self.out.statement_done(0, None)

    # ---- session statements --------------------------------------------------------

    def do_declare(self, toks, scope):
        for d in self._split_commas(toks[1:]):
            if d[0][0] != 'var':
                raise _syntax(d[0])
            j = 1
            if j < len(d) and kw(d[j], 'AS'):
                j += 1
            t, j = parse_type(d, j)
            value = None
            if j < len(d) and d[j][1] == '=':
                value = to_storage(t, self.eval_exprs([d[j + 1:]], scope)[0])
            scope.vars[d[0][1]] = [t, value]

    def do_set(self, toks, scope):
        if len(toks) >= 3 and toks[1][0] == 'var':
            var = toks[1][1]
            if var not in scope.vars:
                raise SqlError(137, 15, 'Must declare the scalar variable "@%s".' % var, abort_batch=True)
            op = toks[2][1]
            expr = toks[3:]
            if op in ('+', '-', '*', '/') and len(toks) > 3 and toks[3][1] == '=':
                expr = [toks[1], ('op', op, 0)] + toks[4:]
            elif op != '=':
                raise _syntax(toks[2])
            self._assign(scope, var, self.eval_exprs([expr], scope)[0])
            return
        words = [t[1] for t in toks[1:]]
        if len(words) >= 4 and [w.upper() for w in words[:3]] == ['TRANSACTION', 'ISOLATION', 'LEVEL']:
            self.settings['transaction isolation level'] = ' '.join(words[3:]).lower()
            return
        if not words:
            raise _syntax(toks[0])
        key = words[0].lower()
        value = ' '.join(words[1:])
        if key == 'identity_insert' and len(words) >= 3:
            self.settings['identity_insert'] = words[-1].upper() == 'ON'
            return
        self.settings[key] = value
        if key == 'nocount':
            self.nocount = value.upper() == 'ON'
        if key == 'fmtonly':
            self.fmtonly = value.upper() == 'ON'
        self.out.record_set(key, value)

    def do_use(self, toks, scope):
        name = _name(toks[1] if len(toks) > 1 else None)
        self.change_database(name)

    def change_database(self, name):
        if name.lower() not in [d.lower() for d in self.db.databases]:
            raise SqlError(911, 16, "Database '%s' does not exist. Make sure that the name is entered correctly."
                           % name)
        old, self.database = self.database, name
        self.out.env_database(name, old)
        self.out.info(5701, "Changed database context to '%s'." % name, 0, 1)

    def do_print(self, toks, scope):
        v = self.eval_exprs([toks[1:]], scope)[0]
        self.out.info(0, '' if v is None else str(v), 0, 1, line=toks[0][2], proc=scope.proc)

    def do_raiserror(self, toks, scope):
        body = toks[1:]
        if body and body[0][1] == '(':
            end = self._close_paren(body, 0)
            args = self._split_commas(body[1:end])
        else:
            args = self._split_commas(body)
        if len(args) < 3:
            raise _syntax(toks[0])
        vals = self.eval_exprs(args, scope)
        msg, severity, state = vals[0], int(vals[1]), int(vals[2])
        if isinstance(msg, int):
            number = msg
            msg = ("Error %d, severity %d, state %d was raised, but no message with that error number was found "
                   "in sys.messages. If error is larger than 50000, make sure the user-defined message is added "
                   "using sp_addmessage." % (number, severity, state))
            number = 18054
        else:
            number = 50000
            fmt_args = vals[3:]
            msg = re.sub(r'%[-+ 0#]*\d*(?:\.\d+)?[lh]?([dsiuxXo%])',
                         lambda m: '%' if m.group(1) == '%' else str(fmt_args.pop(0) if fmt_args else '(null)'),
                         str(msg))
        if severity <= 10:
            self.out.info(number, msg, severity, state, line=toks[0][2], proc=scope.proc)
        else:
            e = SqlError(number, min(severity, 25), msg, state=state)
            e.line = toks[0][2]
            e.proc = scope.proc
            raise e

    def do_begin(self, toks, scope):
        name = toks[2][1] if len(toks) > 2 else None
        self.begin(name)

    def do_commit(self, toks, scope):
        self.commit()

    def do_rollback(self, toks, scope):
        name = None
        if len(toks) > 2 and kw(toks[1], 'TRAN', 'TRANSACTION'):
            name = toks[2][1]
        self.rollback(name)

    def do_save(self, toks, scope):
        if len(toks) < 3:
            raise _syntax(toks[-1])
        self.save(toks[2][1])

    def do_return(self, toks, scope):
        scope.return_status = int(self.eval_exprs([toks[1:]], scope)[0] or 0) if len(toks) > 1 else 0
        raise _Return()

    def do_if(self, toks, scope):
        """IF condition statement-or-block [ELSE statement-or-block]."""
        from .lexer import STARTERS
        depth = 0
        j = 1
        while j < len(toks):
            t = toks[j]
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif depth == 0 and t[0] == 'ident' and t[1].upper() in STARTERS:
                break
            j += 1
        cond = toks[1:j]
        if not cond or j >= len(toks):
            raise _syntax(toks[j] if j < len(toks) else None)
        branches = self._if_branches(toks[j:])
        value = self.eval_exprs([[('ident', 'CASE', 0), ('ident', 'WHEN', 0)] + cond +
                                 [('ident', 'THEN', 0), ('num', '1', 0), ('ident', 'ELSE', 0), ('num', '0', 0),
                                  ('ident', 'END', 0)]], scope)[0]
        chosen = branches[0] if value else (branches[1] if len(branches) > 1 else [])
        if chosen:
            self.run_statements(split_statements(chosen), scope, nested=True)

    def _if_branches(self, toks):
        """Splits 'branch [ELSE branch]'; a BEGIN ... END branch loses its BEGIN and END."""
        depth = case_depth = block = 0
        for j, t in enumerate(toks):
            up = t[1].upper() if t[0] == 'ident' else None
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif depth == 0 and up == 'CASE':
                case_depth += 1
            elif depth == 0 and up == 'BEGIN' and not kw(toks[j + 1] if j + 1 < len(toks) else None,
                                                          'TRAN', 'TRANSACTION', 'DISTRIBUTED'):
                block += 1
            elif depth == 0 and up == 'END':
                if case_depth:
                    case_depth -= 1
                else:
                    block -= 1
            elif depth == 0 and up == 'ELSE' and not case_depth and block == 0:
                return [toks[:j], toks[j + 1:]]
        return [toks]

    def do_waitfor(self, toks, scope):
        if len(toks) < 3 or not kw(toks[1], 'DELAY'):
            raise _syntax(toks[1] if len(toks) > 1 else None)
        v = self.eval_exprs([toks[2:]], scope)[0]
        _, ticks, _ = st.parse_temporal(str(v))
        self.out.sleep(ticks / 1e7)

    def do_exec(self, toks, scope):
        i = 1
        ret_var = None
        if i + 1 < len(toks) and toks[i][0] == 'var' and toks[i + 1][1] == '=':
            ret_var, i = toks[i][1], i + 2
        name, i = _object_name(toks, i)
        args = []
        for a in self._split_commas(toks[i:]):
            pname = None
            if len(a) > 2 and a[0][0] == 'var' and a[1][1] == '=':
                pname, a = a[0][1], a[2:]
            output = bool(a) and kw(a[-1], 'OUTPUT', 'OUT')
            if output:
                a = a[:-1]
            args.append((pname, a, output))
        if name.lower() == 'sp_executesql':
            if not args:
                raise SqlError(201, 16, "Procedure or function 'sp_executesql' expects parameter '@statement', "
                               "which was not supplied.")
            stmt = self.eval_exprs([args[0][1]], scope)[0]
            decl = self.eval_exprs([args[1][1]], scope)[0] if len(args) > 1 else None
            rest = args[2:]
            values = [(pname, None, self.eval_exprs([a], scope)[0]) for pname, a, _ in rest]
            status, outs = self.executesql(stmt, decl, values)
            decls = self.parse_declarations(decl)
            by_name = {n: v for n, _, v in outs}
            for k, (pname, a, output) in enumerate(rest):
                key = pname if pname else (decls[k][0] if k < len(decls) else None)
                if output and a and a[0][0] == 'var' and key in by_name:
                    self._assign(scope, a[0][1], by_name[key])
            self.out.proc_done(status, [])
            return
        proc = self.procedure(name)
        if proc is None:
            raise SqlError(2812, 16, "Could not find stored procedure '%s'." % name)
        values = []
        for pname, a, output in args:
            v = self.eval_exprs([a], scope)[0]
            values.append((pname, None, v, a[0][1] if output and a[0][0] == 'var' else None))
        status, outs = self.call_procedure(proc, [(p, t, v) for p, t, v, _ in values])
        by_name = {o[0]: o for o in outs}
        # write back OUTPUT arguments that name variables
        for k, (pname, _, _, target) in enumerate(values):
            if target is None:
                continue
            pdef = proc.params[k] if pname is None else next((p for p in proc.params if p[0] == pname), None)
            if pdef and pdef[0] in by_name:
                self._assign(scope, target, by_name[pdef[0]][2])
        if ret_var:
            self._assign(scope, ret_var, status)
        self.out.proc_done(status, [])

    # ---- procedures and sp_executesql ---------------------------------------------------

    def parse_declarations(self, text):
        """'@a int, @b nvarchar(10) OUTPUT' -> [(name, SqlType, output)]."""
        out = []
        if not text:
            return out
        for d in self._split_commas(tokenize(text)):
            if d[0][0] != 'var':
                raise SqlError(8178, 16, "The parameterized query expects a parameter declaration.",
                               abort_batch=True)
            t, j = parse_type(d, 1)
            output = any(kw(x, 'OUTPUT', 'OUT') for x in d[j:])
            out.append((d[0][1], t, output))
        return out

    def executesql(self, stmt, decl_text, args, proc_name=''):
        """args: [(name or None, SqlType or None, storage value)] bound by name or position.

        Returns (status, [(name, SqlType, value) of each OUTPUT declaration])."""
        decls = self.parse_declarations(decl_text)
        scope = Scope(proc_name)
        for name, t, _ in decls:
            scope.vars[name] = [t, None]
        self._bind(scope, [(n, t) for n, t, _ in decls], args, 'sp_executesql')
        if stmt is None:
            stmt = ''
        self.execute_batch(str(stmt), scope)
        outs = [(n, t, scope.vars[n][1]) for n, t, o in decls if o]
        return 0, outs

    def _bind(self, scope, decls, args, where):
        pos = 0
        for name, t, v in args:
            if name:
                key = name.lstrip('@').lower()
                if key not in scope.vars:
                    raise SqlError(8145, 16, "@%s is not a parameter for procedure %s." % (key, where))
            else:
                if pos >= len(decls):
                    raise SqlError(8144, 16, "Procedure or function %s has too many arguments specified." % where)
                key = decls[pos][0]
                pos += 1
            scope.vars[key][1] = to_storage(scope.vars[key][0], v)

    def call_procedure(self, proc, args):
        scope = Scope(proc.name)
        for name, t, output, default in proc.params:
            scope.vars[name] = [t, to_storage(t, default) if default is not None else None]
        self._bind(scope, [(p[0], p[1]) for p in proc.params], args, proc.name)
        body = [tuple(t) for t in proc.body]
        self.run_statements(split_statements(body), scope)
        outs = [(p[0], p[1], scope.vars[p[0]][1]) for p in proc.params if p[2]]
        return scope.return_status or 0, outs


class _Return(Exception):
    pass


class _Abort(Exception):
    """A batch-ending error inside an IF branch, already reported."""


_NOT_LITERAL = object()


def _literal(toks):
    """The value of a lone literal, kept exact (SQLite would turn long decimals into floats)."""
    sign = toks[0][1] if len(toks) == 2 and toks[0][0] == 'op' and toks[0][1] in ('-', '+') else None
    neg = sign == '-'
    if sign:
        toks = toks[1:]
    if len(toks) != 1:
        return _NOT_LITERAL
    kind, text, _ = toks[0]
    if kind == 'num':
        if '.' in text or 'e' in text.lower():
            v = Decimal(text) if 'e' not in text.lower() else float(text)
        else:
            v = int(text)
        return (v.copy_negate() if isinstance(v, Decimal) else -v) if neg else v
    if sign:
        return _NOT_LITERAL
    if kind in ('str', 'nstr'):
        return text
    if kind == 'hex':
        return bytes.fromhex(text if len(text) % 2 == 0 else '0' + text)
    if kind == 'ident' and text.upper() == 'NULL':
        return None
    return _NOT_LITERAL
