"""T-SQL statements executed on SQLite.

One `Engine` per client connection holds its own SQLite connection to the
server's database file, its variables, its transaction count and its SET
options. The table catalog (declared SQL Server types) and the procedures
live in SQLite tables of their own, so they follow transactions like data.

Results go to an `out` object (the session) through these calls:
  out.result(columns, rows)           columns: list of (name, SqlType, nullable, table or None, identity)
  out.statement_done(cmd, count)      count None: no row count
  out.message(SqlError or info)       out.info(number, text, severity, state, line)
  out.error(SqlError)
  out.env_database(new, old); out.env_tran(kind, new, old); out.env_language(new, old)
  out.proc_done(status, outputs, failed)  end of an EXEC inside a batch
  out.sleep(seconds)                  WAITFOR; raises Attention when cancelled
"""
import contextlib
import json
import re
import sqlite3
import struct
import time
import uuid
import datetime

from .sqltypes import parse_type, cast_type, MAX
from . import sqltypes as st
from .lexer import tokenize, split_statements, kw
from .errors import SqlError, Attention, ConnectionGone
from .unsupported import check_batch
from .allowlist import _close as close_paren, peel_parens
from .limits import check_nesting
from .grouping import check_windows_and_subqueries
from .functions import expand_calls, starts_create_function
from .sqlcommon import FIXED_SCHEMAS, own_name, own_schema, index_own_name, constraint_name
from .sqlcommon import Scope, Table, TableType, Column, Procedure, TEMP_CATALOG, TEMP_PROCS, procedures_of, TEXT_TYPES, catalog_of, local_temporary, _object_name, _syntax, _q, _lit, _literal, _NOT_LITERAL, _Return, _Abort, \
    RESERVED, syntax_error_near
from .statements_query import QueryStatements, write_top_end, row_count_literal, _check_top
from .sysviews import view_table, install as install_views, VIEWS as SYSTEM_VIEWS
from .statements_ddl import DdlStatements
from .statements_session import SessionStatements
from .operators import Operators, OperatorChains, operand_start, operand_end
from .rewrites import Rewrites, _LazyClauses, _one_row, _one_value_query, _without_ignored_hints, _INTEGER_WIDTHS
from .exprtypes import ExpressionTypes, install as install_functions, datalength_width, take_error, DATE_PARTS, \
    sqlite_collation_of
from . import collations, languages, variant


STATEMENT_WORDS = {'SELECT', 'INSERT', 'UPDATE', 'DELETE', 'CREATE', 'DROP', 'SET', 'USE', 'PRINT', 'RAISERROR',
                   'BEGIN', 'COMMIT', 'ROLLBACK', 'SAVE', 'EXEC', 'EXECUTE', 'DECLARE', 'RETURN', 'WAITFOR',
                   'TRUNCATE', 'IF', 'ELSE', 'WHILE', 'ALTER', 'GO'}
COMPARE = ('=', '<>', '!=', '<', '>', '<=', '>=')
OPERATORS = ('+', '-', '*', '/', '%') + COMPARE
# Errors that end the batch from inside a procedure or dynamic batch too (SQL Server's batch abortion):
# conversion errors and the nesting limit; so does any run-time error under XACT_ABORT ON, and a fatal
# one. Every other batch-ending error here (a missing table or column, syntax, an undeclared variable:
# what SQL Server finds when it compiles a statement, and this server's refusals) ends only the
# procedure, sp_executesql or batch it happens in; the caller goes on with its next statement.
PASSED_UP = frozenset((241, 242, 245, 8114, 217))


def passes_up(e):
    """The batch-ending error e ends every caller up to the request's batch."""
    return e.number in PASSED_UP or getattr(e, 'fatal', False) or getattr(e, 'xact_abort', False)


STATEMENT_TERMINATED = (2627, 2601, 547, 515, 8152)    # errors followed by "The statement has been terminated."
# and arithmetic errors (overflow, a zero divisor) where they end an INSERT, UPDATE or DELETE
ARITHMETIC_ERRORS = (8115, 8134, 220, 232, 517)
WRITES = {'INSERT', 'UPDATE', 'DELETE', 'TRUNCATE', 'CREATE', 'DROP', 'ALTER'}
# text functions whose result keeps the collation of their text argument
_COLLATION_KEEPING = {'ISNULL', 'COALESCE', 'LTRIM', 'RTRIM', 'TRIM', 'SUBSTRING', 'LEFT', 'RIGHT', 'UPPER', 'LOWER',
                      'REPLACE', 'REVERSE', 'STUFF', 'REPLICATE', 'NULLIF', 'CAST', 'CONVERT', 'TRY_CAST',
                      'TRY_CONVERT'}


# The storage's messages (patterns) and the SQL Server errors a client gets for them
_FUNCTION_ARGS = {'substr': ('substring', 3), 'abs': ('abs', 1), 'upper': ('upper', 1), 'lower': ('lower', 1),
                  'ifnull': ('isnull', 2), 'ts_len': ('len', 1), 'replace': ('replace', 3),
                  'ltrim': ('ltrim', 1), 'rtrim': ('rtrim', 1), 'round': ('round', 2)}


def _function_args(engine, m):
    name, count = _FUNCTION_ARGS.get(m.group(1).lower(), (None, None))
    if name is None:
        return engine.unmapped_error(m.group(0))
    return SqlError(174, 15, 'The %s function requires %d argument(s).' % (name, count), abort_batch=True)


def _existing_index(engine, m):
    row = engine.con.execute('SELECT tbl_name FROM sqlite_master WHERE type = ? AND name = ?',
                             ('index', m.group(1))).fetchone()
    return SqlError(1913, 16, "The operation failed because an index or statistics with name '%s' already exists on "
                    "table 'dbo.%s'." % (index_own_name(m.group(1))[0], row[0] if row else ''))


STORAGE_ERRORS = [
    (r'index (\S+) already exists', _existing_index),
    (r'table "?([^"]+)"? already exists',
     lambda e, m: SqlError(2714, 16, "There is already an object named '%s' in the database." % m.group(1))),
    (r'SELECTs to the left and right of \w+ do not have the same number of result columns',
     lambda e, m: SqlError(205, 16, 'All queries combined using a UNION, INTERSECT or EXCEPT operator must have an '
                           'equal number of expressions in their target lists.', abort_batch=True)),
    (r'misuse of aggregate',
     lambda e, m: SqlError(147, 15, 'An aggregate may not appear in the WHERE clause unless it is in a subquery '
                           'contained in a HAVING clause or a select list, and the column being aggregated is an '
                           'outer reference.', abort_batch=True)),
    (r'aggregate functions are not allowed in the GROUP BY clause',
     lambda e, m: SqlError(144, 15, 'Cannot use an aggregate or a subquery in an expression used for the group by '
                           'list of a GROUP BY clause.', abort_batch=True)),
    (r'(\d+)\w\w ORDER BY term out of range', lambda e, m: SqlError(
        108, 15, 'The ORDER BY position number %s is out of range of the number of items in the select list.'
        % e.order_by_term(int(m.group(1))), abort_batch=True)),
    (r'ORDER BY term does not match any column in the result set',
     lambda e, m: SqlError(104, 15, 'ORDER BY items must appear in the select list if the statement contains a '
                           'UNION, INTERSECT or EXCEPT operator.', abort_batch=True)),
    (r'sub-select returns \d+ columns - expected 1',
     lambda e, m: SqlError(116, 16, 'Only one expression can be specified in the select list when the subquery is '
                           'not introduced with EXISTS.', abort_batch=True)),
    (r'wrong number of arguments to function (\w+)\(\)', _function_args),
    (r'ambiguous column name: (?:\S+\.)?(\S+)',
     lambda e, m: SqlError(209, 16, "Ambiguous column name '%s'." % m.group(1), abort_batch=True)),
    (r'integer overflow',
     lambda e, m: SqlError(8115, 16, 'Arithmetic overflow error converting expression to data type bigint.')),
    (r'Expression tree is too large|parser stack overflow|too many terms in compound SELECT',
     lambda e, m: SqlError(191, 15, 'Some part of your SQL statement is nested too deeply. Rewrite the query or '
                           'break it up into smaller queries.', abort_batch=True)),
    (r'no such collation sequence: (\S+)',
     lambda e, m: SqlError(448, 16, "Invalid collation '%s'." % m.group(1))),
]


# SQLite asks every PROGRESS_STEPS virtual machine steps whether to go on; the
# client's connection is looked at no more often than every POLL_SECONDS
PROGRESS_STEPS = 20000
POLL_SECONDS = 0.02


class Engine(QueryStatements, DdlStatements, SessionStatements, ExpressionTypes, Operators, Rewrites):
    def __init__(self, db, out, database='master'):
        self.db, self.out = db, out
        self.con = sqlite3.connect(db.path, timeout=5.0, isolation_level=None, check_same_thread=False)
        # cascading actions of foreign keys; their checks run after each statement (check_references)
        self.con.execute('PRAGMA foreign_keys = ON')
        install_functions(self.con)
        self.con.create_function('ts_variant', 3, variant.sql_function, deterministic=True)
        self.con.create_function('ts_variant_value', 2, variant.value_of, deterministic=True)
        # the catalog of this session's #temporary tables: they live in SQLite's per-connection schema temp
        for table in (TEMP_CATALOG, TEMP_PROCS):
            self.con.execute('CREATE TEMP TABLE IF NOT EXISTS %s (name TEXT PRIMARY KEY, definition TEXT)'
                             % table.split('.')[1])
        self.ctx_tables = []       # (Table, alias) of the statement being rendered
        self.trancount = 0
        self.tran_desc = 0
        self.savepoints = []
        self.settings = {}
        self.nocount = False
        self.fmtonly = False
        self._derived = False      # the current SELECT reads a derived table
        self._untyped_derived = False   # ... one whose columns are typed by their values
        self.statement_tokens = None     # the statement being checked or run
        self.last_identity = None
        self.temp_identities = {}  # #table -> the last identity value it handed out
        self.global_temps = set()  # the ##tables this session made (dropped when it ends)
        self.subquery_types = {}   # the types of the statement's scalar subqueries (see expr_type)
        self.running_scope = None  # the Scope of the statement that runs
        self.statement_now = None
        self.database = database
        self.language = languages.DEFAULT
        self.rowcount = 0
        self.error_number = 0
        self.checking = False      # compile_check: statements are prepared, not run
        self.writing = False       # holds the server's writer lock
        self.sqlite_tx = False     # a SQLite transaction is open
        self.temp_tables = []      # SQLite temporary tables holding table-valued parameters
        # the system views (sysobjects, ...) exist on this connection: temporary views made inside a SQLite
        # transaction go with its rollback (or a rollback to a savepoint made before them), so every
        # rollback has them made again when next named
        self.views_ready = False
        self.call_failed = False      # the last procedure call ended with 266 or an error that ended it (its
        #                               DONEPROC carries the error bit)
        self.call_error = 0           # the error that ended the statement's call (its @@ERROR)
        self.batch_text = ''       # the text of the batch that runs
        self.stopped = None        # the Attention or ConnectionGone that interrupted SQLite, until raised
        self._next_poll = 0.0
        self.con.set_progress_handler(self._progress, PROGRESS_STEPS)

    def close(self):
        try:
            if self.sqlite_tx:
                self.con.execute('ROLLBACK')
        except sqlite3.Error:
            pass
        self.sqlite_tx = False
        self._release_writer()
        self._drop_global_temps()
        self.con.close()        # and with it the session's #temporary tables (SQLite's schema temp)

    def _drop_global_temps(self):
        """The ##tables this session made go with it (those another session still uses too: not kept)."""
        if not self.global_temps:
            return
        if not self.db.writer.acquire(self, self.db.lock_timeout, None):
            return
        self.writing = True
        try:
            self.con.execute('BEGIN IMMEDIATE')
            for name in self.global_temps:
                self.con.execute('DROP TABLE IF EXISTS %s' % _q(name))
                self.con.execute('DELETE FROM __ts_catalog WHERE name = ?', (name,))
            self.con.execute('COMMIT')
        except sqlite3.Error:
            try:
                self.con.execute('ROLLBACK')
            except sqlite3.Error:
                pass
        finally:
            self.global_temps = set()
            self._release_writer()

    # ---- one writer at a time -------------------------------------------------

    def ensure_writing(self):
        """Waits for the writer lock (SET LOCK_TIMEOUT, else the server's limit)
        and opens the SQLite transaction that this session's writes go into."""
        if not self.writing:
            try:
                ms = int(str(self.settings.get('lock_timeout', '-1')).strip())
            except ValueError:
                ms = -1
            timeout = ms / 1000.0 if ms >= 0 else self.db.lock_timeout
            poll = getattr(self.out, 'check_attention', None)
            if not self.db.writer.acquire(self, timeout, poll):
                raise SqlError(1222, 16, "Lock request time out period exceeded.")
            self.writing = True
        if not self.sqlite_tx:
            try:
                self.con.execute('BEGIN IMMEDIATE')
            except BaseException:
                self._release_writer()
                raise
            self.sqlite_tx = True

    # ---- cancellation ---------------------------------------------------------

    def poll_client(self):
        """Raises Attention when the client cancelled the request (ConnectionGone
        when it left); looks at the connection at most every POLL_SECONDS."""
        now = time.monotonic()
        if now < self._next_poll:
            return
        self._next_poll = now + POLL_SECONDS
        poll = getattr(self.out, 'check_attention', None)
        if poll is not None:
            poll()

    def _progress(self):
        """SQLite's progress handler: a nonzero answer interrupts the running statement."""
        if self.stopped is None:
            try:
                self.poll_client()
            except (Attention, ConnectionGone) as e:
                self.stopped = e
            except Exception:
                return 0
        return 1 if self.stopped is not None else 0

    def raise_stopped(self):
        """Raises the Attention or ConnectionGone that interrupted SQLite, if one did.
        An interrupted write has rolled the whole SQLite transaction back: so does
        the session's transaction."""
        stopped, self.stopped = self.stopped, None
        if stopped is None:
            return
        if self.sqlite_tx and not self.con.in_transaction:
            self.sqlite_tx = False
            self._release_writer()
            if self.trancount:
                self.trancount, self.savepoints = 0, []
                old, self.tran_desc = self.tran_desc, 0
                self.out.env_tran(10, b'', struct.pack('<q', old))
        raise stopped

    def _release_writer(self):
        if self.writing:
            self.writing = False
            self.db.writer.release(self)

    def _end_sqlite_tx(self, how):
        if how == 'ROLLBACK':
            self.views_ready = False
        if self.sqlite_tx:
            self.sqlite_tx = False
            try:
                self.con.execute(how)
            finally:
                self._release_writer()
        else:
            self._release_writer()

    def run_write(self, handler, toks, scope, verb=None):
        """A statement that writes: atomic (all its rows or none), in one
        SQLite transaction of its own outside a user transaction. Foreign keys
        are checked when it has run (verb: INSERT, UPDATE or DELETE where toks
        do not tell)."""
        self.ensure_writing()
        verb = verb or (toks[0][1].upper() if toks else 'INSERT')
        inner = handler

        def handler(toks, scope):
            # the statement's DONE waits for the check, which may replace it with error 547
            held, out = [], self.out
            own = 'statement_done' in vars(out)
            real = out.statement_done
            out.statement_done = lambda *a, **k: held.append((a, k))
            try:
                inner(toks, scope)
            finally:
                if own:
                    out.statement_done = real
                else:
                    del out.statement_done
            self.check_references(verb, toks)
            if verb == 'UPDATE':
                self.check_null_keys(toks)
            for a, k in held:
                real(*a, **k)
        if self.trancount == 0:
            try:
                handler(toks, scope)
            except BaseException:
                self.rowcount = 0       # the statement's rows are undone: @@ROWCOUNT tells of none
                self._end_sqlite_tx('ROLLBACK')
                raise
            if self.trancount == 0:
                self._end_sqlite_tx('COMMIT')
            return
        self.con.execute('SAVEPOINT ts_statement')
        try:
            handler(toks, scope)
        except BaseException:
            self.rowcount = 0
            if self.sqlite_tx:
                self.views_ready = False
                self.con.execute('ROLLBACK TO ts_statement')
                self.con.execute('RELEASE ts_statement')
            raise
        if self.sqlite_tx:
            self.con.execute('RELEASE ts_statement')

    def check_null_keys(self, toks):
        """2627 when an UPDATE left two rows with the same key of a UNIQUE constraint or index, NULLs counted
        as equal (the storage lets any number of NULLs through)."""
        if not toks or len(toks) < 2 or toks[1][0] not in ('ident', 'qident'):
            return          # (a cursor's positioned update names no table here)
        tab = self.table(_object_name(toks, 1)[0], required=False)
        if tab is None:
            return
        names = {c.name.lower(): c for c in tab.columns}
        for key, condition in self.table_keys(tab.name, filtered=True):
            if not any(names[k].nullable for k in key if k in names):
                continue
            cols = [_q(names[k].name if k in names else k) for k in key]
            if self.con.execute('SELECT 1 FROM %s WHERE (%s) AND (%s) GROUP BY %s HAVING COUNT(*) > 1 LIMIT 1' % (
                    _q(tab.name), ' OR '.join('%s IS NULL' % c for c in cols), condition or '1',
                    ', '.join(cols))).fetchone():
                raise self._duplicate_key(', '.join('%s.%s' % (tab.name, names[k].name if k in names else k)
                                                    for k in key))

    def check_references(self, verb, toks):
        """Error 547 when the statement left a row whose foreign key finds no
        referenced row (SQLite keeps the checks deferred to here)."""
        if not self.catalog_definitions('"foreign_keys"'):
            return
        bad = self.con.execute('PRAGMA main.foreign_key_check').fetchone() or \
            self.con.execute('PRAGMA temp.foreign_key_check').fetchone()
        if bad is None:
            return
        child, _, parent, fkid = bad
        cols = [r[0] for r in self.con.execute('SELECT "from" FROM pragma_foreign_key_list(?) WHERE id = ? '
                                               'ORDER BY seq', (child, fkid))]
        row = self.con.execute('SELECT definition FROM %s WHERE name = ?' % catalog_of(child),
                               (child.lower(),)).fetchone()
        fk = next((f for f in json.loads(row[0]).get('foreign_keys', []) if f['ref_table'].lower() == parent.lower()
                   and [c.lower() for c in f['columns']] == [c.lower() for c in cols]), None) if row else None
        if fk is None:
            raise SqlError(547, 16, 'The %s statement conflicted with a FOREIGN KEY constraint.' % verb)
        target = None
        if toks and verb == 'UPDATE' and len(toks) > 1:
            target = _object_name(toks, write_top_end(toks))[0]
        elif toks and verb == 'INSERT' and len(toks) > 1:
            target = _object_name(toks, 2 if len(toks) > 1 and kw(toks[1], 'INTO') else 1)[0]
        if verb in ('INSERT', 'ALTER') or (verb == 'UPDATE' and (target is None or target.lower() == child.lower())):
            raise SqlError(547, 16, 'The %s statement conflicted with the FOREIGN KEY constraint "%s". The conflict '
                           'occurred in database "%s", table "dbo.%s", column \'%s\'.'
                           % ('ALTER TABLE' if verb == 'ALTER' else verb, fk['name'], self.database, fk['ref_table'], fk['ref_columns'][0]))
        raise SqlError(547, 16, 'The %s statement conflicted with the REFERENCE constraint "%s". The conflict '
                       'occurred in database "%s", table "dbo.%s", column \'%s\'.'
                       % (verb, fk['name'], self.database, json.loads(row[0])['name'], fk['columns'][0]))

    def referencing(self, name):
        """(table, constraint) of the foreign keys of other tables that reference table name."""
        out = []
        for text in self.catalog_definitions('"foreign_keys"'):
            d = json.loads(text)
            out += [(d['name'], f['name']) for f in d.get('foreign_keys', [])
                    if f['ref_table'].lower() == name.lower() and d['name'].lower() != name.lower()]
        return out

    # ---- catalog -------------------------------------------------------------

    def table_definition(self, table):
        """The catalog's definition of a table (this session's for a #temporary one), else None."""
        try:
            row = self.con.execute('SELECT definition FROM %s WHERE name = ?' % catalog_of(table),
                                   (table.lower(),)).fetchone()
        except sqlite3.Error:
            return None
        return json.loads(row[0]) if row else None

    def key_indexes(self, table):
        """[(constraint name, 'pk' or 'u', storage index name or None)] of a table's PRIMARY KEY and UNIQUE
        constraints (None: a key the storage keeps without an index)."""
        definition = self.table_definition(table)
        if definition is None:
            return []
        out = []
        for _, ix, _, origin, _ in self.con.execute('SELECT * FROM pragma_index_list(?)', (table,)).fetchall():
            if origin in ('pk', 'u'):
                keys = [r[0] for r in self.con.execute('SELECT name FROM pragma_index_info(?) ORDER BY seqno',
                                                      (ix,))]
                out.append((constraint_name(definition, 'PK' if origin == 'pk' else 'UQ', keys), origin, ix))
        if not any(o == 'pk' for _, o, _ in out) and \
                self.con.execute('SELECT 1 FROM pragma_table_info(?) WHERE pk > 0', (table,)).fetchone():
            out.insert(0, (constraint_name(definition, 'PK'), 'pk', None))
        return out

    def catalog_definitions(self, holding):
        """The definitions of the tables (this session's #temporary ones too) whose text holds `holding`."""
        pattern = '%' + holding + '%'
        return [r[0] for r in self.con.execute(
            'SELECT definition FROM __ts_catalog WHERE definition LIKE ? UNION ALL '
            'SELECT definition FROM %s WHERE definition LIKE ?' % TEMP_CATALOG, (pattern, pattern))]

    def drop_session_tables(self):
        """Drops this session's #temporary tables (at a reset, outside a transaction);
        foreign keys between them do not hold up the drop."""
        self.con.execute('PRAGMA foreign_keys = OFF')
        try:
            for (name,) in self.con.execute('SELECT name FROM %s' % TEMP_CATALOG).fetchall():
                self.con.execute('DROP TABLE IF EXISTS temp.%s' % _q(name))
            self.con.execute('DELETE FROM %s' % TEMP_CATALOG)
            self.con.execute('DELETE FROM %s' % TEMP_PROCS)
        finally:
            self.con.execute('PRAGMA foreign_keys = ON')

    def local_temp_names(self):
        return {name for (name,) in self.con.execute('SELECT name FROM %s' % TEMP_CATALOG).fetchall()}

    def drop_local_temps_since(self, before):
        """Drops the #temporary tables made since `before` (local_temp_names): those a procedure or an
        sp_executesql call made end with it."""
        for name in self.local_temp_names() - before:
            try:
                self.con.execute('DROP TABLE IF EXISTS temp.%s' % _q(name))
                self.con.execute('DELETE FROM %s WHERE name = ?' % TEMP_CATALOG, (name,))
            except sqlite3.Error:
                pass

    def table(self, name, required=True):
        row = self.con.execute('SELECT definition FROM %s WHERE name = ?' % catalog_of(name),
                               (name.lower(),)).fetchone()
        if row is None:
            made = self.view(name)
            if made is not None:
                return made
            syn = self.synonym(name)
            if syn is not None:
                base = self.table(syn['target'], required=False)
                if base is not None:
                    return Table(syn['name'], base.columns)
            view = view_table(name)
            if view is not None:
                if not self.views_ready:
                    install_views(self)
                    self.views_ready = True
                return view
            if required:
                raise SqlError(208, 16, "Invalid object name '%s'." % name, abort_batch=True)
            return None
        d = json.loads(row[0])
        return Table(d['name'], [Column.load(c) for c in d['columns']])

    def full_name(self, table):
        """database.schema.table as SQL Server names a table in messages."""
        return '%s.dbo.%s' % ('tempdb' if table.startswith('#') else self.database, table)

    def view(self, name):
        """The Table of a view made with CREATE VIEW (its columns' types), or None."""
        row = self.con.execute('SELECT definition FROM __ts_views WHERE name = ?', (name.lower(),)).fetchone()
        if row is None:
            return None
        d = json.loads(row[0])
        return Table(d['name'], [Column.load(c) for c in d['columns']])

    def synonym(self, name):
        """The definition of a synonym ({name, base, target}), or None."""
        row = self.con.execute('SELECT definition FROM __ts_synonyms WHERE name = ?', (name.lower(),)).fetchone()
        return None if row is None else json.loads(row[0])

    def object_exists(self, name):
        """True when a table, view, procedure, synonym or constraint has this name (one name space, as in a
        schema)."""
        if local_temporary(name):
            return self.table(name, required=False) is not None or self.procedure(name) is not None
        return self.object_schema_id(name) is not None or self.constraint_exists(name)

    def procedure(self, name):
        row = self.con.execute('SELECT definition FROM %s WHERE name = ?' % procedures_of(name),
                               (name.lower(),)).fetchone()
        if row is None:
            return None
        d = json.loads(row[0])
        params = []
        for p in d['params']:
            if p[1].startswith('table:'):
                t = self.table_type(p[1][6:])
                if t is None:
                    raise SqlError(2715, 16, "Column, parameter, or variable #%d: Cannot find data type %s."
                                   % (len(params) + 1, p[1][6:]))
            else:
                t, _ = parse_type(tokenize(p[1]))
            params.append((p[0], t, p[2], p[3]))
        proc = Procedure(d['name'], params, d['body'])
        proc.required = [p[0] for p in d['params'] if len(p) > 4 and not p[4]]
        proc.spelled = {p[0]: p[5] for p in d['params'] if len(p) > 5}     # the names as declared
        return proc

    def table_type(self, name):
        row = self.con.execute('SELECT definition FROM __ts_types WHERE name = ?', (name.lower(),)).fetchone()
        if row is None:
            return None
        d = json.loads(row[0])
        return TableType(d['name'], [Column.load(c) for c in d['columns']], d['sqlite'])

    def declared_type(self, toks, j):
        """The type of a parameter or variable declaration at toks[j]: a table
        type by its (possibly qualified) name, else a SQL Server type."""
        if j < len(toks) and toks[j][0] in ('ident', 'qident'):
            try:
                name, k = _object_name(toks, j)
            except SqlError:
                name = None
            if name is not None and (k > j + 1 or toks[j][0] == 'qident' or
                                     not (k < len(toks) and toks[k][1] == '(')):
                t = self.table_type(name)
                if t is not None:
                    return t, k
        return parse_type(toks, j)

    def materialize(self, t, value):
        """A table-valued parameter's rows as a SQLite temporary table of the
        table type's columns; returns its name."""
        self.tvp_count = getattr(self, 'tvp_count', 0) + 1
        tname = 'ts_tvp_%d' % self.tvp_count
        self.con.execute('CREATE TEMP TABLE %s (%s)' % (_q(tname), ', '.join(t.sqlite_defs)))
        self.temp_tables.append(tname)
        if value is None:
            return tname
        if isinstance(value, dict) and 'table_variable' in value:
            # a table variable passed on: a copy of its rows (the parameter is read-only)
            if value['type'].lower() != t.name.lower():
                raise SqlError(206, 16, 'Operand type clash: %s is incompatible with %s' % (value['type'], t.name))
            names = ', '.join(_q(c.name) for c in t.columns)
            self.con.execute('INSERT INTO temp.%s (%s) SELECT %s FROM temp.%s'
                             % (_q(tname), names, names, _q(value['table_variable'])))
            return tname
        if not isinstance(value, dict) or 'rows' not in value:
            raise SqlError(206, 16, 'Operand type clash: %s is incompatible with %s'
                           % ('a value' if value is not None else 'NULL', t.name))
        if len(value['columns']) != len(t.columns):
            raise SqlError(8047, 16, "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                           "stream is incorrect. Table-valued parameter, type %s: %d columns were sent, the "
                           "type has %d." % (t.name, len(value['columns']), len(t.columns)))
        names = [c.name for c, sent in zip(t.columns, value['columns']) if not sent['default']]
        positions = [k for k, sent in enumerate(value['columns']) if not sent['default']]
        rows = [[row[k] for k in positions] for row in value['rows']]
        tab = Table(tname, t.columns)
        self._insert_rows(tab, names, rows)
        return tname

    def drop_temp_tables(self, mark=0):
        """Drops the temporary tables made since there were `mark` of them."""
        while len(self.temp_tables) > mark:
            tname = self.temp_tables.pop()
            try:
                self.con.execute('DROP TABLE IF EXISTS temp.%s' % _q(tname))
            except sqlite3.Error:
                pass

    # ---- transactions ----------------------------------------------------------

    def begin(self, name=None):
        # The SQLite transaction starts with the first write (ensure_writing):
        # until then reads see what others committed, as under READ COMMITTED.
        if self.trancount == 0:
            self.tran_desc = self.db.new_descriptor()
            self.tran_name = name        # only the outermost name counts for ROLLBACK
            self.out.env_tran(8, struct.pack('<q', self.tran_desc), b'')
        self.trancount += 1

    def commit(self):
        if self.trancount == 0:
            raise SqlError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        self.trancount -= 1
        if self.trancount == 0:
            self._end_sqlite_tx('COMMIT')
            self.savepoints = []
            old, self.tran_desc = self.tran_desc, 0
            self.out.env_tran(9, b'', struct.pack('<q', old))

    def rollback(self, name=None):
        if self.trancount == 0:
            raise SqlError(3903, 16, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        if name and name.lower() in self.savepoints:
            idx = self.savepoints.index(name.lower())
            self.views_ready = False
            with self._table_variables_kept():
                self.con.execute('ROLLBACK TO ' + _q('sp_' + name.lower()))
            del self.savepoints[idx + 1:]
            return
        if name and name != getattr(self, 'tran_name', None):
            raise SqlError(6401, 16, "Cannot roll back %s. No transaction or savepoint of that name was found."
                           % name)
        with self._table_variables_kept():
            self._end_sqlite_tx('ROLLBACK')
        self.trancount = 0
        self.savepoints = []
        old, self.tran_desc = self.tran_desc, 0
        self.out.env_tran(10, b'', struct.pack('<q', old))

    @contextlib.contextmanager
    def _table_variables_kept(self):
        """Table variables (and table-valued parameters) keep their rows through a ROLLBACK, as SQL Server's
        do: their tables and rows are read before it and put back after it."""
        kept = []
        if self.sqlite_tx:
            for tname in self.temp_tables:
                row = self.con.execute("SELECT sql FROM sqlite_temp_master WHERE type = 'table' AND name = ?",
                                       (tname,)).fetchone()
                if row is not None:
                    kept.append((tname, row[0], self.con.execute('SELECT * FROM temp.%s' % _q(tname)).fetchall()))
        yield
        for tname, create, rows in kept:
            if self.con.execute("SELECT 1 FROM sqlite_temp_master WHERE type = 'table' AND name = ?",
                                (tname,)).fetchone() is None:
                self.con.execute(create.replace('CREATE TABLE', 'CREATE TEMP TABLE', 1))
            self.con.execute('DELETE FROM temp.%s' % _q(tname))
            if rows:
                self.con.executemany('INSERT INTO temp.%s VALUES (%s)' % (_q(tname), ', '.join('?' * len(rows[0]))),
                                     rows)

    def save(self, name):
        if self.trancount == 0:
            raise SqlError(628, 16, "Cannot issue SAVE TRANSACTION when there is no active transaction.")
        self.ensure_writing()
        self.con.execute('SAVEPOINT ' + _q('sp_' + name.lower()))
        self.savepoints.append(name.lower())

    # ---- batches -----------------------------------------------------------------

    def execute_batch(self, text, scope=None, first_line=1):
        """Runs every statement of text; reports each through out. Returns the scope."""
        scope = scope or Scope()
        st.SESSION.english = self.language == languages.DEFAULT
        try:
            toks = tokenize(text, str(self.settings.get('quoted_identifier', 'ON')).upper() != 'OFF',
                            poll=self.poll_client)
        except SqlError as e:
            e.line = e.line or 1
            self.out.error(e)
            return self._not_run(scope, e)
        try:
            # calls of user-defined functions (functions.py); a function's body keeps its calls, checked here
            checked = expand_calls(self, toks)
            if not starts_create_function(toks):
                toks = checked
            check_nesting(checked)
            check_batch(checked)
            check_windows_and_subqueries(checked)
        except SqlError as e:
            self.error_number = e.number
            self.out.error(e)
            return self._not_run(scope, e)
        toks = _without_ignored_hints(toks)
        self.poll_client()
        stmts = split_statements(toks)
        self.poll_client()
        self.batch_text = text      # the source of CREATE PROCEDURE and CREATE VIEW
        try:
            self.compile_check(stmts, scope)
        except SqlError as e:
            self.error_number = e.number
            self.out.error(e)
            return self._not_run(scope, e)
        mark = len(self.temp_tables)
        try:
            scope.batch_ended = not self.run_statements(stmts, scope)
        finally:
            self.drop_temp_tables(mark)      # the batch's table variables
        return scope

    @staticmethod
    def _not_run(scope, e):
        """A batch that does not compile ends before anything of it ran (sp_executesql's: that call alone)."""
        scope.batch_ended, scope.ending_error, scope.passed_up = True, e.number, False
        return scope

    COMPILE_ERRORS = (102, 104, 109, 110, 111, 130, 134, 137, 145, 156, 164, 169, 174, 178, 189, 195, 206, 207, 209, 213, 257,
                      264, 408, 529, 1014, 1060, 1062, 1087, 4104, 4108, 4127, 4151, 8101, 8117, 8120, 8121, 8127,
                      8155, 8156, 9810, 10742, 10744, 40000)

    def compile_check(self, stmts, scope):
        """What SQL Server finds when it compiles a batch, before anything runs:
        syntax errors, unknown columns of existing tables, undeclared variables
        and unknown functions end the batch with nothing done. SELECT, INSERT,
        UPDATE and DELETE are checked (SQLite prepares them without running);
        names of tables that do not exist yet are resolved when they run."""
        for stmt in stmts[1:]:
            # a procedure or view is a batch of its own
            if len(stmt) > 1 and kw(stmt[0], 'CREATE', 'ALTER') and kw(stmt[1], 'PROC', 'PROCEDURE', 'VIEW',
                                                                       'FUNCTION'):
                what = 'CREATE/ALTER PROCEDURE' if kw(stmt[1], 'PROC', 'PROCEDURE') else \
                    '%s %s' % (stmt[0][1].upper(), stmt[1][1].upper())
                e = SqlError(111, 15, "'%s' must be the first statement in a query batch." % what, abort_batch=True)
                e.line = stmt[0][2]
                raise e
        if self.fmtonly or any(len(s) > 1 and kw(s[0], 'CREATE') and kw(s[1], 'PROC', 'PROCEDURE', 'VIEW',
                                                                         'FUNCTION') for s in stmts):
            return
        scratch = Scope(scope.proc)
        scratch.vars = {k: [v[0], None] for k, v in scope.vars.items()}
        handlers = {'SELECT': self.do_select, 'INSERT': self.do_insert, 'UPDATE': self.do_update,
                    'DELETE': self.do_delete}
        self.checking = True
        try:
            for stmt in stmts:
                self.statement_tokens = stmt
                self.subquery_types = {}
                head = stmt[0][1].upper() if stmt[0][0] == 'ident' else None
                try:
                    if head == 'DECLARE':
                        for d in self._split_commas(stmt[1:]):
                            if d and d[0][0] == 'var':
                                if d[0][1] in scratch.vars:
                                    raise SqlError(134, 15, "The variable name '@%s' has already been declared. "
                                                   "Variable names must be unique within a query batch or stored "
                                                   "procedure." % d[0][1], abort_batch=True)
                                j = 2 if len(d) > 1 and kw(d[1], 'AS') else 1
                                t, k = self.declared_type(d, j)
                                scratch.vars[d[0][1]] = [t, None]
                                if k < len(d) and d[k][1] == '=':
                                    self.implicit_conversion(t, d[k + 1:], scratch)
                    elif head in handlers:
                        handlers[head](stmt, scratch)
                    elif head == 'SET' and len(stmt) > 3 and stmt[1][0] == 'var' and stmt[2][1] == '=' and \
                            stmt[1][1] in scratch.vars:
                        self.implicit_conversion(scratch.vars[stmt[1][1]][0], stmt[3:], scratch)
                    elif head in ('EXEC', 'EXECUTE'):
                        self._check_exec_variables(stmt[1:], scratch)
                    elif head == 'GO':
                        # GO on the line of another statement ("INSERT ... VALUES (1) GO") is no separator
                        raise _syntax(stmt[0])
                    elif head == 'RETURN' and len(stmt) > 1 and not scope.proc:
                        raise SqlError(178, 15, "A RETURN statement with a return value cannot be used in this "
                                       "context.", abort_batch=True)
                    elif (head is None and stmt[0][0] != 'qident') or (
                            head is not None and head not in STATEMENT_WORDS and stmt is not stmts[0]):
                        # only the first statement of a batch may be a bare procedure name
                        raise _syntax(stmt[0])
                    elif head not in STATEMENT_WORDS and head not in RESERVED:
                        self._check_exec_variables(stmt[1:], scratch)
                        # a procedure's arguments are values and variables: no reserved word but NULL and DEFAULT
                        for t in stmt[1:]:
                            if t[0] == 'ident' and t[1].upper() in RESERVED and t[1].upper() not in ('NULL',
                                                                                                   'DEFAULT'):
                                raise _syntax(t)
                except SqlError as e:
                    if e.number in self.COMPILE_ERRORS and e.abort_batch:
                        e.line = e.line or stmt[0][2]
                        raise
                except sqlite3.Error as e:
                    err = self._sqlite_error(e)
                    if err.number in self.COMPILE_ERRORS:
                        err.line = err.line or stmt[0][2]
                        err.abort_batch = True
                        raise err
                except (Attention, ConnectionGone):
                    raise
                except Exception:
                    pass        # left to the run, which reports it in place
        finally:
            self.checking = False

    def run_statements(self, stmts, scope, nested=False):
        """Runs statements; False when an error ended the batch.

        nested (the branch of an IF): RETURN and batch-ending errors travel on
        to the enclosing run."""
        outer = self.running_scope
        try:
            return self._run_statements(stmts, scope, nested)
        finally:
            self.running_scope = outer

    def _run_statements(self, stmts, scope, nested):
        for stmt in stmts:
            self.statement_tokens = stmt
            self.running_scope = scope
            self.statement_now = None      # GETDATE() and the like: one value per statement
            self.subquery_types = {}
            st.SESSION.english = self.language == languages.DEFAULT
            self.poll_client()
            self.call_error = 0
            try:
                try:
                    self.run_statement(stmt, scope)
                except (SqlError, _Abort, _Return, Attention, ConnectionGone):
                    raise
                except Exception as e:
                    # Anything the T-SQL layer did not foresee ends this statement with an
                    # error message, never the connection.
                    if isinstance(e, sqlite3.Error):
                        raise self._sqlite_error(e)
                    err = self.unmapped_error('%s: %s' % (type(e).__name__, e))
                    if isinstance(e, (ValueError, ArithmeticError)):
                        err = SqlError(8114, 16, 'Error converting data type.')     # the types are not known here
                    raise err
                if stmt[0][1].upper() != 'IF':
                    # @@ERROR tells about the statement before (an EXEC: the error that ended its call)
                    self.error_number = self.call_error
            except SqlError as e:
                if e.line is None:
                    e.line = stmt[0][2]
                if not e.proc:
                    e.proc = scope.proc
                self.error_number = e.number
                xact_abort = str(self.settings.get('xact_abort', '')).upper() == 'ON' and \
                    not e.raised
                # a constraint or truncation error ends the statement alone: SQL Server says so (INFO 3621)
                e.terminated = not xact_abort and (e.number in STATEMENT_TERMINATED or (
                    e.number in ARITHMETIC_ERRORS and stmt[0][1].upper() in ('INSERT', 'UPDATE', 'DELETE')))
                self.out.error(e)
                if xact_abort:
                    # SET XACT_ABORT ON: a run-time error ends the batch and rolls back any transaction
                    # (RAISERROR does neither)
                    if self.trancount:
                        self.rollback()
                    e.abort_batch = e.xact_abort = True
                if e.abort_batch:
                    scope.ending_error, scope.passed_up = e.number, passes_up(e)
                    if nested:
                        raise _Abort(scope.passed_up, e.number)
                    return False
            except _Abort as a:
                # an IF branch's, or one that a called procedure passed up
                scope.ending_error, scope.passed_up = a.number, a.up
                if nested:
                    raise
                return False
            except _Return:
                if nested:
                    raise
                return True
        return True

    def _sqlite_error(self, e):
        """The SQL Server error that a client gets where the storage reported e;
        the storage's own text never reaches the client (it goes to the log)."""
        self.raise_stopped()
        text = str(e)
        failed = take_error()
        if failed is not None and ('user-defined function raised exception' in text or
                                   "user-defined aggregate's" in text):
            return failed
        if 'no such function' in text:
            name = text.split(':', 1)[-1].strip()
            return SqlError(195, 15, "'%s' is not a recognized built-in function name." % name, abort_batch=True)
        if isinstance(e, sqlite3.IntegrityError):
            if 'NOT NULL' in text:
                table, _, column = text.split(':', 1)[-1].strip().rpartition('.')
                return SqlError(515, 16, "Cannot insert the value NULL into column '%s', table '%s'; column does not "
                                "allow nulls. INSERT fails." % (column, self.full_name(table)))
            if 'UNIQUE' in text:
                return self._duplicate_key(text.split(':', 1)[-1].strip())
            if 'CHECK constraint failed' in text:
                return self.check_violation(text.split(':', 1)[-1].strip())
        if 'no such column' in text:
            name = text.split(':', 1)[-1].strip()
            if '.' in name:
                # a qualifier that names no table of the query (t1.id where t1 is aliased)
                return SqlError(4104, 16, 'The multi-part identifier "%s" could not be bound.' % name,
                                abort_batch=True)
            return SqlError(207, 16, "Invalid column name '%s'." % name, abort_batch=True)
        if 'no such table' in text:
            return SqlError(208, 16, "Invalid object name '%s'." % text.split(':', 1)[-1].strip(), abort_batch=True)
        if 'locked' in text or 'busy' in text:
            return SqlError(1222, 16, "Lock request time out period exceeded.")
        for pattern, make in STORAGE_ERRORS:
            m = re.search(pattern, text)
            if m:
                return make(self, m)
        if 'syntax error' in text or 'incomplete input' in text or 'unrecognized token' in text:
            m = re.search(r'near "(.*)": syntax error', text) or re.search(r'unrecognized token: "(.*)"', text)
            if m:
                err = syntax_error_near(m.group(1))
                err.line = next((t[2] for t in self.statement_tokens or () if t[1] == m.group(1)), None)
                return err
            last = self.statement_tokens[-1] if self.statement_tokens else None
            return _syntax(last)
        return self.unmapped_error(text)

    UNMAPPED = 50100

    def order_by_term(self, n):
        """The text of the n-th term of the statement's last ORDER BY."""
        toks = self.statement_tokens or []
        at = max((k for k in range(len(toks) - 1) if kw(toks[k], 'ORDER') and kw(toks[k + 1], 'BY')), default=None)
        terms = self._split_commas(toks[at + 2:]) if at is not None else []
        if 0 < n <= len(terms) and terms[n - 1]:
            return terms[n - 1][0][1]
        return n

    def unmapped_error(self, text):
        """What the client gets for a failure that has no SQL Server counterpart
        here; the cause goes to the event log only."""
        self.out.log('unmapped_error', message=text)
        return SqlError(self.UNMAPPED, 16, 'The test server could not run the statement.')

    def _duplicate_key(self, columns):
        """2627 for a primary key or UNIQUE constraint, 2601 for a unique index;
        columns: 'table.a, table.b' as the storage names them."""
        names = [c.strip().split('.', 1) for c in columns.split(',')]
        table = names[0][0] if names and len(names[0]) == 2 else ''
        cols = [n[-1].lower() for n in names]
        definition = self.table_definition(table) or {'name': table}
        kind, name = 'PRIMARY KEY', constraint_name(definition, 'PK')
        try:
            for _, ix, unique, origin, _ in self.con.execute('SELECT * FROM pragma_index_list(?)', (table,)):
                keys = [r[2].lower() for r in self.con.execute('SELECT * FROM pragma_index_info(?)', (ix,))]
                if unique and keys == cols:
                    if origin == 'c':
                        return SqlError(2601, 14, "Cannot insert duplicate key row in object 'dbo.%s' with unique "
                                        "index '%s'." % (table, index_own_name(ix)[0]))
                    if origin == 'u':
                        kind, name = 'UNIQUE KEY', constraint_name(definition, 'UQ', keys)
                    break
        except sqlite3.Error:
            pass
        return SqlError(2627, 14, "Violation of %s constraint '%s'. Cannot insert duplicate key in object 'dbo.%s'."
                        % (kind, name, table))

    @staticmethod
    def _check_exec_variables(toks, scratch):
        """The variables of an EXEC (after EXEC, or after a bare procedure
        name) are the batch's: the return target of EXEC @r = p, the @name of
        EXEC @name and every argument that is a variable. A parameter's name
        (@a = ...) is none of them. An undeclared one ends the batch before
        anything of it runs, as SQL Server's compilation does."""
        for k, t in enumerate(toks):
            nxt = toks[k + 1] if k + 1 < len(toks) else None
            if t[0] != 'var' or t[1] in scratch.vars:
                continue
            if nxt is not None and nxt[0] == 'op' and nxt[1] == '=' and k > 0:
                continue        # @param = value
            e = SqlError(137, 15, 'Must declare the scalar variable "@%s".' % t[1], abort_batch=True)
            e.line = t[2]
            raise e

    def run_statement(self, toks, scope):
        head = toks[0][1].upper() if toks[0][0] == 'ident' else None
        handler = {
            'SELECT': self.do_select, 'INSERT': self.do_insert, 'UPDATE': self.do_update, 'DELETE': self.do_delete,
            'CREATE': self.do_create, 'DROP': self.do_drop, 'SET': self.do_set, 'USE': self.do_use,
            'PRINT': self.do_print, 'RAISERROR': self.do_raiserror, 'BEGIN': self.do_begin,
            'COMMIT': self.do_commit, 'ROLLBACK': self.do_rollback, 'SAVE': self.do_save, 'EXEC': self.do_exec,
            'EXECUTE': self.do_exec, 'DECLARE': self.do_declare, 'RETURN': self.do_return,
            'WAITFOR': self.do_waitfor, 'TRUNCATE': self.do_truncate, 'IF': self.do_if, 'ALTER': self.do_alter,
        }.get(head)
        if handler is None:
            if toks[0][0] in ('ident', 'qident') and head not in ('WHILE', 'ALTER', 'GO', 'ELSE'):
                # A procedure name alone runs it, as at the start of a batch.
                return self.do_exec([('ident', 'EXEC', toks[0][2])] + toks, scope)
            raise _syntax(toks[0])
        if head in WRITES and not (self.fmtonly and head in ('INSERT', 'UPDATE', 'DELETE')):
            self.run_write(handler, toks, scope)
        else:
            handler(toks, scope)
            if head in ('PRINT', 'USE', 'RAISERROR', 'COMMIT', 'SET') or \
                    head == 'BEGIN' and kw(toks[1] if len(toks) > 1 else None, 'TRAN', 'TRANSACTION', 'DISTRIBUTED'):
                # these reset @@ROWCOUNT; an assignment (SET @v = ...) counts one row
                self.rowcount = 1 if head == 'SET' and len(toks) > 1 and toks[1][0] == 'var' else 0
            if head in self.QUIET_STATEMENTS and (head != 'BEGIN' or kw(toks[1] if len(toks) > 1 else None,
                                                                     'TRAN', 'TRANSACTION', 'DISTRIBUTED')):
                # every statement but a declaration ends with a DONE of its own, without a count
                self.out.statement_done(0, None)

    # statements whose handler sends no DONE of its own
    QUIET_STATEMENTS = frozenset(('SET', 'USE', 'PRINT', 'RAISERROR', 'BEGIN', 'COMMIT', 'ROLLBACK', 'SAVE',
                                  'WAITFOR'))

    # ---- expressions ---------------------------------------------------------------

    @staticmethod
    def exact_numeric_columns(tables):
        """Names (bare and alias-qualified, lower case) of the decimal, money and
        float columns of FROM tables: the first are stored as exact text, the
        floats without a column affinity; they must compare as numbers in
        conditions and sort keys."""
        names = set()
        for tab, alias in tables:
            if getattr(tab, 'derived', False):
                continue        # a derived table's values are what its query made of them
            for c in tab.columns:
                if c.type.name in ('decimal', 'numeric', 'money', 'smallmoney', 'float', 'real'):
                    names.add(c.name.lower())
                    names.add((alias.lower(), c.name.lower()))
        return names

    @staticmethod
    def _beside_number_column(toks, i, numeric):
        """toks[i] is compared with a column of `numeric` (see exact_numeric_columns)."""
        other = toks[i - 2] if i >= 2 and toks[i - 1][0] == 'op' and toks[i - 1][1] in COMPARE else \
            toks[i + 2] if i + 2 < len(toks) and toks[i + 1][0] == 'op' and toks[i + 1][1] in COMPARE else None
        return other is not None and other[0] in ('ident', 'qident') and other[1].lower() in numeric

    def render(self, toks, scope, numeric=None):
        """T-SQL tokens -> SQLite SQL text; variables become named parameters.

        numeric: column names (see exact_numeric_columns) to compare as numbers."""
        out = []
        marks = {}          # token index -> where its SQL starts in out
        chains = OperatorChains()
        clauses = _LazyClauses(toks)
        i = 0
        n = len(toks)
        collate_at = []     # (index of a text function's closing parenthesis, the SQLite collation it keeps)
        while i < n:
            self.poll_client()
            while collate_at and collate_at[-1][0] < i:
                out.append('COLLATE ' + collate_at.pop()[1])
            kind, text, _ = toks[i]
            nxt = toks[i + 1] if i + 1 < n else None
            up = text.upper() if kind == 'ident' else None
            marks[i] = len(out)
            if up in _COLLATION_KEEPING and nxt is not None and nxt[1] == '(' and not collate_at and \
                    not (i and toks[i - 1][1] == '.'):
                kept = self._kept_collation(toks, i, scope)
                if kept is not None:
                    collate_at.append(kept)
            if kind == 'op' and text in OPERATORS and i:
                after = self.binary_operator(toks, i, scope, numeric, out, marks, chains)
                if after is not None:
                    i = after
                    continue
            if kind == 'op' and text == '(' and nxt is not None and kw(nxt, 'SELECT'):
                # a subquery or derived table: its own FROM tables type its expressions (then the outer ones)
                close = self._close_paren(toks, i)
                inner = toks[i + 1:close]
                # a subquery that stands for a value: its rows go through the aggregate ts_one, which fails at
                # a second one (in its select list where the query is a plain one, else around it)
                single = self._scalar_subquery(toks, i, clauses) and not _one_row(inner)
                plain = _one_value_query(inner) if single else None
                saved = self.ctx_tables, self._derived, self._untyped_derived
                try:
                    tables = self._from_tables(inner, scope)
                    self.ctx_tables = tables + [t for t in saved[0] if t not in tables]
                    sub = self.render(plain or inner, scope, numeric)
                finally:
                    self.ctx_tables, self._derived, self._untyped_derived = saved
                if single and plain is None:
                    name = '_ts_one%d' % close
                    out.append('(WITH %s(v) AS (%s) SELECT ts_one(v) FROM %s)' % (name, sub, name))
                else:
                    out.append('(%s)' % sub)
                i = close + 1
                continue
            if up == 'CASE' and nxt is not None and not kw(nxt, 'WHEN'):
                after = self._mixed_case(toks, i, scope, numeric, out)
                if after is not None:
                    i = after
                    continue
            if up in ('IN', 'BETWEEN') and i:
                after = self._mixed_predicate(toks, i, scope, numeric, out, marks)
                if after is not None:
                    i = after
                    continue
            if up == 'LIKE' and i:
                after = self._like(toks, i, scope, numeric, out, marks)
                if after is not None:
                    i = after
                    continue
            if not self.views_ready and kind in ('ident', 'qident') and text.lower() in SYSTEM_VIEWS:
                install_views(self)      # a system view named where no table lookup ran (IF EXISTS)
                self.views_ready = True
            if kind in ('ident', 'qident') and nxt is not None and nxt[1] == '.' and \
                    text.lower() in self.qualifiers() and not (i and toks[i - 1][1] == '.'):
                # database and schema parts of a name: one SQLite store, one schema
                j = i + 1
                while j < n and toks[j][1] == '.' or (j + 1 < n and toks[j + 1][1] == '.' and
                                                      toks[j][1].lower() in self.qualifiers()):
                    j += 1
                self._schema_matches(toks, i, j)
                i = j
                continue
            if up == 'SELECT' and kw(nxt, 'TOP') and i == 0 and i + 2 < n and \
                    not any(kw(t, 'UNION', 'EXCEPT', 'INTERSECT', 'PERCENT', 'TIES') for t in toks):
                # SELECT TOP n ... of a subquery or derived table: its rows in its own order, then the limit
                if toks[2][1] == '(':
                    close = self._close_paren(toks, 2)
                    count, body = toks[3:close], toks[close + 1:]
                else:
                    count, body = toks[2:3], toks[3:]
                _check_top(count, body)
                out.append('SELECT %s LIMIT ts_top(%s)' % (self.render(body, scope, numeric),
                                                           self.render(count, scope, numeric)))
                break
            if up == 'SELECT' and nxt is not None and kw(nxt, 'TOP') and i and kw(toks[i - 1], 'UNION', 'ALL'):
                # ... UNION [ALL] SELECT TOP n ...: the limit of that branch alone
                j, depth = i + 1, 0
                while j < n:
                    if toks[j][0] == 'op' and toks[j][1] == '(':
                        depth += 1
                    elif toks[j][0] == 'op' and toks[j][1] == ')':
                        depth -= 1
                    elif depth == 0 and kw(toks[j], 'UNION', 'EXCEPT', 'INTERSECT', 'ORDER'):
                        break
                    j += 1
                if toks[i + 2][1] == '(':
                    close = self._close_paren(toks, i + 2)
                    limit, body = self.render(toks[i + 3:close], scope, numeric), toks[close + 1:j]
                else:
                    limit, body = self.render(toks[i + 2:i + 3], scope, numeric), toks[i + 3:j]
                out.append('SELECT * FROM (SELECT %s LIMIT %s)' % (self.render(body, scope, numeric), limit))
                i = j
                continue
            if numeric and kind in ('ident', 'qident') and not (nxt and nxt[1] == '(') and \
                    not (i and (toks[i - 1][1] == '.' or kw(toks[i - 1], 'FROM', 'JOIN'))):
                if nxt and nxt[1] == '.' and i + 2 < n and toks[i + 2][0] in ('ident', 'qident') and \
                        (text.lower(), toks[i + 2][1].lower()) in numeric:
                    out.append('CAST(%s.%s AS REAL)' % (_q(text), _q(toks[i + 2][1])))
                    i += 3
                    continue
                if text.lower() in numeric and not (nxt and nxt[1] == '.'):
                    out.append('CAST(%s AS REAL)' % _q(text))
                    i += 1
                    continue
            if up in ('ROWID', 'OID', '_ROWID_') and not (i and toks[i - 1][1] == '.') and self.ctx_tables and \
                    not any(tab is not None and tab.column(text) for tab, _ in self.ctx_tables):
                raise SqlError(207, 16, "Invalid column name '%s'." % text, abort_batch=True)    # the storage's own
            if kind == 'qident' or up in ('TRUE', 'FALSE') and not (nxt is not None and nxt[1] in ('(', '.')):
                # backquotes: a name SQLite does not find is an error, never a string or a value
                out.append('`%s`' % text.replace('`', '``'))
            elif kind == 'ident' and text.startswith('#'):
                out.append(_q(text))
            elif kind in ('str', 'nstr') and self._literal_item(toks, i, clauses):
                # a literal that is a whole select item has the server's collation (DISTINCT, UNION)
                out.append('%s COLLATE %s' % (_lit(text), sqlite_collation_of(collations.DEFAULT)))
            elif kind in ('str', 'nstr'):
                out.append(_lit(text))
                # a literal compared with a literal or a variable: the server's collation
                prev = toks[i - 2] if i >= 2 and toks[i - 1][0] == 'op' and toks[i - 1][1] in COMPARE else None
                after = toks[i + 2] if nxt is not None and nxt[0] == 'op' and nxt[1] in COMPARE and i + 2 < n \
                    else None
                if (prev or after) and (prev or after)[0] in ('ident', 'qident') and not self.checking:
                    self._temporal_literal(toks, i, scope, prev is not None)
                if (prev or after) and (prev or after)[0] in ('str', 'nstr', 'var') or kw(nxt, 'IN', 'BETWEEN') or \
                        kw(nxt, 'NOT') and i + 2 < n and kw(toks[i + 2], 'IN', 'BETWEEN'):
                    out[-1] += ' COLLATE ts_ci_as'
                elif numeric and self._beside_number_column(toks, i, numeric):
                    out[-1] = 'CAST(%s AS REAL)' % out[-1]      # text compared with a number column is a number
            elif kind == 'var' and text in scope.vars and getattr(scope.vars[text][0], 'name', None) in TEXT_TYPES and \
                    (kw(nxt, 'IN', 'BETWEEN') or kw(nxt, 'NOT') and i + 2 < n and kw(toks[i + 2], 'IN', 'BETWEEN')):
                out.append('@' + text + ' COLLATE ts_ci_as')
            elif kind == 'var' and nxt is not None and nxt[0] == 'op' and nxt[1] in COMPARE and i + 2 < n and \
                    toks[i + 2][0] in ('str', 'nstr', 'var') and text in scope.vars:
                out.append('@' + text + ' COLLATE ts_ci_as')
            elif kind == 'hex' and ((i and toks[i - 1][0] == 'op' and toks[i - 1][1] in ('&', '|', '^')) or
                                    (nxt is not None and nxt[0] == 'op' and nxt[1] in ('&', '|', '^'))):
                out.append(str(int(text or '0', 16)))      # a bit mask: the number, as in SQL Server
            elif kind == 'hex':
                out.append("X'%s'" % (text if len(text) % 2 == 0 else '0' + text))
            elif kind == 'var':
                if text not in scope.vars:
                    raise SqlError(137, 15, 'Must declare the scalar variable "@%s".' % text, abort_batch=True)
                if isinstance(scope.vars[text][0], TableType):
                    out.append(_q(scope.vars[text][1]))      # its temporary table
                elif numeric and scope.vars[text][0].name in TEXT_TYPES and \
                        self._beside_number_column(toks, i, numeric):
                    out.append('CAST(@%s AS REAL)' % text)   # text compared with a number column is a number
                else:
                    out.append('@' + text)
            elif kind == 'gvar':
                value = self.global_var(text)
                # a text (@@SERVERNAME, @@LANGUAGE, @@VERSION) compares in the server's collation
                out.append('(%s COLLATE ts_ci_as)' % _lit(value) if isinstance(value, str) else _lit(value))
            elif kind == 'op' and text in ('/', '%') and i + 1 < n and i > 0 and \
                    str(self.settings.get('ansi_warnings', 'ON')).upper() != 'OFF':
                end = self._factor_end(toks, i + 1)
                out.append('%s ts_nz(%s)' % (text, self.render(toks[i + 1:end], scope, numeric)))
                i = end
                continue
            elif kind == 'op' and text == '+' and (
                    (out and out[-1].startswith("'")) or (nxt is not None and nxt[0] in ('str', 'nstr'))):
                out.append('||')
            elif up == 'COLLATE' and nxt is not None and nxt[0] in ('ident', 'qident'):
                out.append('COLLATE ' + sqlite_collation_of(collations.lookup(nxt[1])))
                i += 2
                continue
            elif up in ('CAST', 'TRY_CAST', 'CONVERT', 'TRY_CONVERT') and nxt and nxt[1] == '(':
                end = self._close_paren(toks, i + 1)
                inner = toks[i + 2:end]
                if up.endswith('CONVERT'):
                    tend = self._top_comma(inner, 0)
                    t, _ = cast_type(inner[:tend])
                    expr = inner[tend + 1:]
                    tend2 = self._top_comma(expr, 0)
                    expr = expr[:tend2]
                else:
                    asx = self._top_kw(inner, 'AS')
                    if asx < 0:
                        raise _syntax(toks[i])
                    t, _ = cast_type(inner[asx + 1:])
                    expr = inner[:asx]
                aff = t.sqlite_affinity or 'BLOB'
                base = self.expr_type(expr, scope, self.ctx_tables) if t.name == 'sql_variant' or len(expr) <= 3 \
                    else None
                style = self._split_commas(inner)[2] if up.endswith('CONVERT') and \
                    len(self._split_commas(inner)) > 2 else None
                special = None if 'sql_variant' in (t.name, getattr(base, 'name', None)) else \
                    self.cast_sql(t, expr, style, scope, up.startswith('TRY_'), numeric)
                sub = self.render(expr, scope) if special is None else None
                if t.name != 'sql_variant' and base is not None and base.name == 'sql_variant':
                    sub = 'ts_variant_value(%s, %s)' % (sub, _lit(t.name))    # the value, not its stored form
                if special is not None:
                    out.append(special)
                elif t.name == 'sql_variant':
                    # the variant keeps the type of what it holds (where that is known)
                    out.append('(%s)' % sub if base is None else 'ts_variant(%s, %s, %s)' % (_lit(base.sql()), _lit(
                        base.collation.bytes.hex() if base.collation is not None else ''), sub))
                elif t.name in ('binary', 'varbinary', 'image'):
                    out.append(self.binary_of(expr, sub, scope, t))
                elif t.name in ('decimal', 'numeric', 'money', 'smallmoney'):
                    out.append('ROUND(CAST(%s AS REAL), %d)' % (sub, t.scale))
                elif aff == 'TEXT' and t.name not in ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext',
                                                      'xml'):
                    out.append('(%s)' % sub)
                elif t.name in ('char', 'varchar', 'nchar', 'nvarchar'):
                    # cut to its length (and a char padded to it) where it goes on in an expression
                    out.append('ts_text_fit(%s, %d, %d)' % (sub, -1 if t.length == MAX or t.length is None
                                                            else t.length, t.name in ('char', 'nchar')))
                else:
                    out.append('CAST(%s AS %s)' % (sub, aff))
                i = end + 1
                continue
            elif up == 'OBJECT_ID' and nxt and nxt[1] == '(':
                end = self._close_paren(toks, i + 1)
                args = self._split_commas(toks[i + 2:end])
                first = args[0]
                if any(t[0] in ('ident', 'qident') for t in first):
                    # a name read from a row (OBJECT_ID(I.name)): looked up per row
                    if len(args) > 1:
                        from .allowlist import unsupported
                        raise unsupported('OBJECT_ID of a column with an object type')
                    out.append('ts_object_id(%s)' % self.render(first, scope))
                else:
                    values = self.eval_exprs(args, scope)
                    oid = self.object_id(values[0])
                    if oid is not None and len(values) > 1:
                        # OBJECT_ID(name, type): NULL for an object of another type
                        kind = 'U' if oid < 0 else (self.con.execute('SELECT type FROM temp.sysobjects WHERE id = ?',
                                                                     (oid,)).fetchone() or ('',))[0]
                        oid = oid if str(values[1] or '').strip().upper() == str(kind).strip().upper() else None
                    out.append(_lit(oid))
                i = end + 1
                continue
            elif up in ('SCHEMA_NAME', 'USER_NAME') and nxt and nxt[1] == '(' and \
                    self._close_paren(toks, i + 1) > i + 2:
                # the schema (user) of an id: 1 dbo, 2 guest, 3 INFORMATION_SCHEMA, 4 sys
                end = self._close_paren(toks, i + 1)
                # names compare in the server's collation, as SQL Server's sysname results do
                out.append('ts_%s(%s) COLLATE ts_ci_as' % (up.lower(), self.render(toks[i + 2:end], scope)))
                i = end + 1
                continue
            elif up == 'CHAR' and nxt and nxt[1] == '(':
                out.append('ts_char')
                i += 1
                continue
            elif up == 'SCOPE_IDENTITY' and nxt and nxt[1] == '(':
                out.append(_lit(scope.identity))      # of this batch or procedure call alone
                i = self._close_paren(toks, i + 1) + 1
                continue
            elif up in ('SCOPE_IDENTITY', 'GETDATE', 'SYSDATETIME', 'GETUTCDATE', 'NEWID', 'SERVERPROPERTY',
                        'DB_NAME', 'USER_NAME', 'SCHEMA_NAME', 'SUSER_SNAME', 'SYSDATETIMEOFFSET') and nxt and nxt[1] == '(':
                end = self._close_paren(toks, i + 1)
                args = toks[i + 2:end]
                value = _lit(self.function(up, args))
                if up in ('DB_NAME', 'USER_NAME', 'SCHEMA_NAME', 'SUSER_SNAME') and value != 'NULL':
                    value = '(%s COLLATE ts_ci_as)' % value     # a name: the server's collation
                out.append(value)
                i = end + 1
                continue
            elif up == 'DATALENGTH' and nxt and nxt[1] == '(':
                end = self._close_paren(toks, i + 1)
                inner = toks[i + 2:end]
                t = self.expr_type(inner, scope, self.ctx_tables)
                width = datalength_width(t)
                if width == 1 and getattr(t, 'collation', None) is not None:
                    # bytes of the column's code page
                    out.append("ts_datalength_cp((%s), '%s')" % (self.render(inner, scope), t.collation.codec))
                else:
                    out.append('ts_datalength((%s), %d)' % (self.render(inner, scope), width))
                i = end + 1
                continue
            elif up in ('SUM', 'AVG', 'MAX', 'MIN') and nxt and nxt[1] == '(':
                end = self._close_paren(toks, i + 1)
                inner = toks[i + 2:end]
                if inner and kw(inner[0], 'DISTINCT', 'ALL'):
                    inner = inner[1:]
                t = self.expr_type(inner, scope, self.ctx_tables)
                close = self._close_paren(toks, i + 1)
                if t is not None and t.name in ('decimal', 'numeric', 'money', 'smallmoney') and \
                        numeric is not None and not kw(toks[close + 1] if close + 1 < n else None, 'OVER'):
                    # in a condition or sort key the exact total is compared as a number
                    out.append('CAST(ts_d%s(%s) AS REAL)' % (up.lower(), self.render(toks[i + 2:close], scope,
                                                                                       numeric)))
                    i = close + 1
                    continue
                if up == 'AVG' and t is not None and t.name in ('tinyint', 'smallint', 'int') and \
                        not kw(toks[close + 1] if close + 1 < n else None, 'OVER'):
                    # the sum is an int as it goes: past int it is 8115
                    arg = self.render(toks[i + 2:close], scope, numeric)
                    out.append('ts_avg_int(SUM(%s), COUNT(%s))' % (arg, arg))
                    i = close + 1
                    continue
                if t is not None and t.name in ('decimal', 'numeric', 'money', 'smallmoney'):
                    out.append('ts_d' + up.lower())     # exact: these are stored as text
                elif t is not None and t.name == 'bit' and up in ('MAX', 'MIN'):
                    raise SqlError(8117, 16, "Operand data type bit is invalid for %s operator." % up.lower())
                else:
                    out.append(text)
            elif up in ('YEAR', 'MONTH', 'DAY') and nxt and nxt[1] == '(':
                out.append("ts_datepart('%s', " % up.lower())
                i += 2
                continue
            elif up in ('DATEADD', 'DATEDIFF', 'DATEPART') and nxt and nxt[1] == '(' and i + 3 < n and \
                    toks[i + 2][0] in ('ident', 'qident', 'str') and toks[i + 3][1] == ',':
                part = toks[i + 2][1].lower()
                if part not in DATE_PARTS:
                    raise SqlError(155, 15, "'%s' is not a recognized %s option." % (toks[i + 2][1], up.lower()),
                                   abort_batch=True)
                value_type = self._date_part_fits(toks, i, up, DATE_PARTS[part], scope)
                end = self._close_paren(toks, i + 1)
                args = self._split_commas(toks[i + 2:end])
                source = value_type if up == 'DATEADD' and len(args) == 3 else None
                if source is not None and source.name in ('datetime', 'smalldatetime'):
                    # the sum must stay in its type's range (517 names the type)
                    out.append("ts_dateadd('%s', %s, %s, %s)" % (part, self.render(args[1], scope),
                                                                 self.render(args[2], scope), _lit(source.name)))
                    i = end + 1
                    continue
                out.append("ts_%s('%s', " % (up.lower(), part))
                i += 4
                continue
            elif up == 'OFFSET' and i > 0 and self._top_kw(toks, 'ROWS', i + 1) > i + 1 or \
                    up == 'OFFSET' and i > 0 and self._top_kw(toks, 'ROW', i + 1) > i + 1:
                # ORDER BY ... OFFSET n ROWS [FETCH FIRST|NEXT m ROWS ONLY]
                j = i + 1
                while j < n and not kw(toks[j], 'ROWS', 'ROW'):
                    j += 1
                skip = self.render(toks[i + 1:j], scope, numeric)
                value = row_count_literal(toks[i + 1:j])
                if value is not None and value < 0:
                    raise SqlError(10742, 15, 'The offset specified in a OFFSET clause may not be negative.',
                                   abort_batch=True)
                j += 1
                limit = '-1'
                if j < n and kw(toks[j], 'FETCH'):
                    k = j + 2
                    while k < n and not kw(toks[k], 'ROWS', 'ROW'):
                        k += 1
                    limit = self.render(toks[j + 2:k], scope, numeric)
                    value = row_count_literal(toks[j + 2:k])
                    if value is not None and value <= 0:
                        raise SqlError(10744, 15, 'The number of rows provided for a FETCH clause must be greater '
                                       'then zero.', abort_batch=True)
                    j = k + 1
                    if j < n and kw(toks[j], 'ONLY'):
                        j += 1
                out.append('LIMIT (%s) OFFSET (%s)' % (limit, skip))
                i = j
                continue
            elif up == 'CHARINDEX' and nxt and nxt[1] == '(':
                # the collation of the searched text (or of what is sought) decides about case
                end = self._close_paren(toks, i + 1)
                args = self._split_commas(toks[i + 2:end])
                c = (len(args) > 1 and self.text_collation(args[1], scope, self.ctx_tables)) or \
                    self.text_collation(args[0], scope, self.ctx_tables) or collations.DEFAULT
                self._accent_sensitive(c, 'CHARINDEX')
                sql = [self.render(a, scope, numeric) for a in args] + (['1'] if len(args) == 2 else [])
                out.append('ts_charindex(%s, %d)' % (', '.join(sql), not (c.case_sensitive or c.binary)))
                i = end + 1
                continue
            elif up == 'NULLIF' and nxt and nxt[1] == '(':
                # NULLIF(a, b) is CASE WHEN a = b THEN NULL ELSE a END: the comparison of T-SQL's =
                end = self._close_paren(toks, i + 1)
                args = self._split_commas(toks[i + 2:end])
                if args and len(peel_parens(args[0])) == 1 and kw(peel_parens(args[0])[0], 'NULL'):
                    raise SqlError(4151, 16, 'The type of the first argument to NULLIF cannot be the NULL constant '
                                   'because the type of the first argument has to be known.', abort_batch=True)
                if len(args) == 2:
                    line = toks[i][2]
                    a, b = [x if len(x) == 1 else [('op', '(', line)] + x + [('op', ')', line)] for x in args]
                    case = [('ident', 'CASE', line), ('ident', 'WHEN', line)] + a + [('op', '=', line)] + b + [
                        ('ident', 'THEN', line), ('ident', 'NULL', line), ('ident', 'ELSE', line)] + a + [
                        ('ident', 'END', line)]
                    out.append('(%s)' % self.render(case, scope, numeric))
                    i = end + 1
                    continue
                out.append(text)
            elif up == 'COUNT_BIG' and nxt and nxt[1] == '(':
                out.append('COUNT')
            elif up == 'SYSTEM_USER' and not (nxt and nxt[1] == '('):
                out.append(_lit(self.out.user))
            elif up in ('SESSION_USER', 'CURRENT_USER', 'USER') and not (nxt and nxt[1] in ('(', '.')) and \
                    not (i and toks[i - 1][1] == '.'):
                out.append(_lit('dbo'))       # the database user of every login here (the owner)
            elif up == 'LEN' and nxt and nxt[1] == '(' and self._len_of_number(toks, i, scope, out):
                i = self._close_paren(toks, i + 1) + 1
                continue
            elif up in ('ISNULL', 'LEN', 'SUBSTRING') and nxt and nxt[1] == '(':
                out.append({'ISNULL': 'IFNULL', 'LEN': 'ts_len', 'SUBSTRING': 'ts_substring'}[up])
            elif up in ('LEFT', 'RIGHT') and nxt and nxt[1] == '(':
                out.append('ts_' + up.lower())
            elif up in ('UPPER', 'LOWER') and nxt and nxt[1] == '(':
                out.append('ts_' + up.lower())
            elif up in ('REPLACE', 'FORMAT') and nxt and nxt[1] == '(':
                end = self._close_paren(toks, i + 1)
                args = self._split_commas(toks[i + 2:end])
                if len(args) not in ((3,) if up == 'REPLACE' else (2, 3)):
                    raise SqlError(174, 15, 'The %s function requires %s argument(s).'
                                   % (up.lower(), 3 if up == 'REPLACE' else '2 to 3'), abort_batch=True)
                sql = [self.render(a, scope, numeric) for a in args]
                if up == 'REPLACE':
                    c = self.text_collation(args[0], scope, self.ctx_tables) or collations.DEFAULT
                    self._accent_sensitive(c, 'REPLACE')
                    out.append('ts_replace(%s, %d)' % (', '.join(sql), not (c.case_sensitive or c.binary)))
                else:
                    source = self.expr_type(args[0], scope, self.ctx_tables)
                    out.append('ts_format(%s, %s, %s, %s)' % (sql[0], sql[1], sql[2] if len(sql) > 2 else 'NULL',
                                                              _lit(source.name if source else None)))
                i = end + 1
                continue
            elif up == 'CURRENT_TIMESTAMP' and not (nxt and nxt[1] == '('):
                out.append(_lit(self.function('GETDATE', [])))
            else:
                out.append(text)
            i += 1
        out.extend('COLLATE ' + c for _, c in reversed(collate_at))
        return ' '.join(out)

    def _temporal_literal(self, toks, i, scope, before):
        """A text literal compared with a date/time column becomes that type: a text that is no date is
        SQL Server's conversion error (241), where the storage would compare it as text."""
        if before:
            other = toks[i - 4:i - 1] if i >= 4 and toks[i - 3][1] == '.' else toks[i - 2:i - 1]
        else:
            other = toks[i + 2:i + 5] if i + 4 < len(toks) and toks[i + 3][1] == '.' else toks[i + 2:i + 3]
        try:
            t = self.expr_type(other, scope, self.ctx_tables)
        except SqlError:
            return
        if t is not None and t.name in ('date', 'time', 'datetime', 'smalldatetime', 'datetime2', 'datetimeoffset'):
            try:
                st.to_storage(t, toks[i][1])
            except SqlError as e:
                if e.number == 241:
                    e.abort_batch = True
                    raise

    def _kept_collation(self, toks, i, scope):
        """(closing parenthesis, SQLite collation) of the text function call at toks[i]: its result keeps the
        collation of its text argument (a column's, else the server's), so it compares, groups and sorts as the
        column does; None where the call gives no text."""
        close = self._close_paren(toks, i + 1)
        try:
            t = self.expr_type(toks[i:close + 1], scope, self.ctx_tables)
        except SqlError:
            return None
        if t is None or t.name not in TEXT_TYPES or t.name in ('text', 'ntext'):
            return None
        return close, sqlite_collation_of(t.collation or collations.DEFAULT)

    @staticmethod
    def _accent_sensitive(c, what):
        """Refuses what (LIKE, CHARINDEX, REPLACE) under an accent-insensitive collation: they match accents
        exactly here."""
        if not c.accent_sensitive and not c.binary:
            from .allowlist import unsupported
            raise unsupported('%s under the accent-insensitive collation %s' % (what, c.name))

    @staticmethod
    def _literal_item(toks, i, clauses):
        """toks[i] (a text literal) is a whole item of a select list; clauses: a _LazyClauses of toks."""
        prev = toks[i - 1] if i else None
        nxt = toks[i + 1] if i + 1 < len(toks) else None
        if not (kw(prev, 'SELECT', 'DISTINCT') or (prev is not None and prev[0] == 'op' and prev[1] == ',')):
            return False
        if not (nxt is None or kw(nxt, 'AS', 'FROM', 'UNION', 'EXCEPT', 'INTERSECT', 'WHERE', 'ORDER', 'GROUP') or
                (nxt[0] == 'op' and nxt[1] in (',', ')', ';')) or
                (nxt[0] in ('ident', 'qident') and nxt[1].upper() not in RESERVED)):
            return False
        # not an argument of a call or a list of IN or VALUES: the nearest open parenthesis (if any) opens
        # a subquery, and the statement or subquery is a SELECT
        return clauses[i] == 'SELECT'

    def _like(self, toks, i, scope, numeric, out, marks):
        """x [NOT] LIKE pattern [ESCAPE c] at toks[i] (LIKE) with the match expression's collation (case)
        and type: trailing blanks of a char, varchar or text value are ignored, of the N types they count.
        Returns the index after it, or None to leave it to the storage's LIKE."""
        negate = kw(toks[i - 1], 'NOT')
        k = i - 1 if negate else i
        start = operand_start(toks, k, ('+',))
        if start is not None and start >= 2 and kw(toks[start - 1], 'COLLATE'):
            start = operand_start(toks, start - 1, ('+',))      # x COLLATE name LIKE ...
        end = operand_end(toks, i + 1, ('+',))
        if start is None or end is None or start not in marks:
            return None
        left, right = toks[start:k], toks[i + 1:end]
        escape = 'NULL'
        if end < len(toks) and kw(toks[end], 'ESCAPE'):
            esc_end = operand_end(toks, end + 1, ())
            if esc_end is None:
                return None
            escape = self.render(toks[end + 1:esc_end], scope, numeric)
            end = esc_end
        lt = self.expr_type(left, scope, self.ctx_tables)
        c = self.text_collation(left, scope, self.ctx_tables) or \
            self.text_collation(right, scope, self.ctx_tables) or collations.DEFAULT
        self._accent_sensitive(c, 'LIKE')
        trim = lt is not None and lt.name in ('char', 'varchar', 'text')
        sql = 'ts_like(%s, %s, %s, %d, %d)' % (self.render(right, scope, numeric), ' '.join(out[marks[start]:k and
                                                                                              marks.get(k, len(out))]),
                                               escape, not (c.case_sensitive or c.binary), trim)
        out[marks[start]:] = [('NOT ' if negate else '') + sql]
        return end

    def binary_of(self, expr, sql, scope, target=None):
        """SQL for CAST(expr AS binary type): the bytes a text has in its own type, an integer's bytes
        (big-endian, cut or padded with zeros on the left to a binary(n))."""
        et = self.expr_type(expr, scope, self.ctx_tables)
        if et is not None and et.name in _INTEGER_WIDTHS and target is not None:
            length = -1 if target.length == MAX or target.length is None else target.length
            return 'ts_int_binary(%s, %d, %d, %d)' % (sql, _INTEGER_WIDTHS[et.name], length,
                                                      target.name == 'binary')
        if et is not None and et.name not in ('nchar', 'nvarchar', 'ntext', 'xml', 'char', 'varchar', 'text',
                                              'binary', 'varbinary', 'image', 'sql_variant') and not et.udt:
            from .allowlist import unsupported
            raise unsupported('CAST and CONVERT of %s to a binary type' % et.name)
        if et is not None and et.name in ('nchar', 'nvarchar', 'ntext', 'xml'):
            return 'ts_binary(%s, 1)' % sql
        if et is not None and et.name in ('char', 'varchar', 'text'):
            return 'ts_binary(%s, 0)' % sql
        return 'CAST(%s AS BLOB)' % sql

    def _factor_end(self, toks, i):
        """End (exclusive) of the operand that starts at i: a signed term, a
        parenthesised expression, a function call or a (qualified) name."""
        n = len(toks)
        while i < n and toks[i][0] == 'op' and toks[i][1] in ('-', '+', '~'):
            i += 1
        if i >= n:
            return n
        if toks[i][0] == 'op' and toks[i][1] == '(':
            return self._close_paren(toks, i) + 1
        if toks[i][0] in ('ident', 'qident'):
            while i + 2 < n and toks[i + 1][1] == '.' and toks[i + 2][0] in ('ident', 'qident'):
                i += 2
            if i + 1 < n and toks[i + 1][0] == 'op' and toks[i + 1][1] == '(':
                return self._close_paren(toks, i + 1) + 1
        return i + 1

    def qualifiers(self):
        """Lower-case names that may stand before a table name: databases, dbo and the schemas of CREATE SCHEMA."""
        return {'dbo'} | {d.lower() for d in self.db.databases} | {
            r[0] for r in self.con.execute('SELECT name FROM main.__ts_schemas')}

    def named_table(self, toks, i):
        """The table (view, synonym) whose possibly qualified name starts at
        toks[i], and the index after the name (see _schema_matches)."""
        name, end = _object_name(toks, i)
        self._schema_matches(toks, i, end - 1)
        return self.table(name), end

    def _schema_matches(self, toks, first, at):
        """toks[at] names an object after the qualifiers from toks[first]: an
        object of another schema than the one named is 208, as SQL Server
        finds none there."""
        if at >= len(toks) or at - 2 < first or toks[at - 1][1] != '.' or \
                toks[at - 2][0] not in ('ident', 'qident'):
            return
        schema, name = toks[at - 2][1], toks[at][1]
        wanted = self.schema_id(schema)
        found = self.object_schema_id(name) if wanted is not None else None
        if found is not None and found != wanted:
            raise SqlError(208, 16, "Invalid object name '%s.%s'." % (schema, name), abort_batch=True)

    def schema_id(self, name):
        """The id of a schema by its name (the fixed ones and those of CREATE SCHEMA), else None."""
        for n, k in FIXED_SCHEMAS:
            if n.lower() == name.lower():
                return k
        row = self.con.execute("SELECT json_extract(definition, '$.id') FROM main.__ts_schemas WHERE name = ?",
                               (name.lower(),)).fetchone()
        return row[0] if row else None

    def schema_holds(self, schema, name):
        """True where an object called name is found in schema (None: no schema named, found in any). SQL Server
        finds no object of another schema, nor in a schema that does not exist."""
        if not schema:
            return True
        wanted = self.schema_id(schema)
        return wanted is not None and self.object_schema_id(name) == wanted

    def object_schema_id(self, name):
        """The schema id of a table, view or procedure (1, dbo, when it names none), else None."""
        for t in ('__ts_catalog', '__ts_views', '__ts_procs', '__ts_synonyms', '__ts_functions'):
            row = self.con.execute("SELECT coalesce(json_extract(definition, '$.schema_id'), 1) FROM %s WHERE name = ?"
                                   % t, (name.lower(),)).fetchone()
            if row is not None:
                return row[0]
        return None

    def ensure_views(self):
        """The system views on this connection, made on first use."""
        if not self.views_ready:
            install_views(self)
            self.views_ready = True

    def object_id(self, name):
        """The id of an object the catalog knows (as sysobjects and sys.objects show it), else None."""
        if not name:
            return None
        last = own_name(str(name))
        if local_temporary(last):
            # tempdb..#t: this session's table (SQL Server's ids of temporary tables are negative)
            row = self.con.execute('SELECT rowid FROM %s WHERE name = ?' % TEMP_CATALOG, (last.lower(),)).fetchone()
            return -row[0] if row else None
        self.ensure_views()
        row = self.con.execute('SELECT id, uid FROM temp.sysobjects WHERE name = ?', (last,)).fetchone()
        if row is None:
            return None
        # SQL Server finds an object of another schema, or of a schema that does not exist, nowhere (NULL)
        schema = own_schema(str(name))
        return row[0] if not schema or self.schema_id(schema) == row[1] else None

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
            return self.language
        if name == 'MAX_PRECISION':
            return 38
        if name == 'OPTIONS':
            return 0
        raise SqlError(137, 15, 'Must declare the scalar variable "@@%s".' % name, abort_batch=True)

    def function(self, name, args):
        if name == 'SCOPE_IDENTITY':
            return self.last_identity
        if self.statement_now is None:
            self.statement_now = datetime.datetime.now()
        if name in ('GETDATE', 'SYSDATETIME', 'GETUTCDATE'):
            return self.statement_now.isoformat(' ', 'milliseconds')
        if name == 'SYSDATETIMEOFFSET':
            return self.statement_now.astimezone().isoformat(' ')
        if name == 'NEWID':
            return str(uuid.uuid4()).upper()
        if name == 'DB_NAME':
            return self.database
        if name in ('USER_NAME', 'SCHEMA_NAME'):
            return 'dbo'         # every login of this server owns the databases
        if name == 'SUSER_SNAME':
            return self.out.user
        if name == 'SERVERPROPERTY':
            prop = args[0][1].upper() if args else ''
            version = (self.out.product_version or '0.0.0').split('.')
            return {'EDITION': self.db.edition, 'PRODUCTVERSION': self.out.product_version + '.0',
                    'PRODUCTMAJORVERSION': version[0], 'PRODUCTMINORVERSION': version[1],
                    'PRODUCTBUILD': version[2],
                    'SERVERNAME': self.db.server_name, 'MACHINENAME': self.db.server_name,
                    'ENGINEEDITION': 3, 'COLLATION': collations.DEFAULT.name,
                    'PRODUCTLEVEL': 'RTM'}.get(prop)
        raise AssertionError(name)

    @staticmethod
    def _close_paren(toks, i):
        j = close_paren(toks, i)
        if j == len(toks):
            raise SqlError(102, 15, "Incorrect syntax: missing ')'.", abort_batch=True)
        return j

    @staticmethod
    def _top_level(toks, start, wanted):
        """The index of the first token from `start` outside parentheses for
        which wanted(token) holds; -1 when there is none."""
        depth = 0
        for j in range(start, len(toks)):
            t = toks[j]
            if t[0] == 'op' and t[1] == '(':
                depth += 1
            elif t[0] == 'op' and t[1] == ')':
                depth -= 1
            elif depth == 0 and wanted(t):
                return j
        return -1

    @classmethod
    def _top_kw(cls, toks, word, start=0):
        return cls._top_level(toks, start, lambda t: kw(t, word))

    @classmethod
    def _top_comma(cls, toks, start):
        j = cls._top_level(toks, start, lambda t: t[0] == 'op' and t[1] == ',')
        return j if j >= 0 else len(toks)

    def _split_commas(self, toks):
        items, start = [], 0
        while start <= len(toks):
            end = self._top_comma(toks, start)
            items.append(toks[start:end])
            start = end + 1
        return [x for x in items if x] if len(toks) else []

    def params(self, scope):
        return {k: v[1] for k, v in scope.vars.items() if not isinstance(v[0], TableType)}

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
