"""Pieces shared by the T-SQL layer: names, literals, the catalog records, scopes."""
import collections
import re
import sqlite3
import threading
import time
import zlib
from decimal import Decimal

from .sqltypes import parse_type, cast_type, to_storage
from .lexer import tokenize
from .errors import SqlError
from . import collations

TEXT_TYPES = ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext')

CATALOG_DDL = ['CREATE TABLE IF NOT EXISTS __ts_catalog (name TEXT PRIMARY KEY, definition TEXT)',
               'CREATE TABLE IF NOT EXISTS __ts_procs (name TEXT PRIMARY KEY, definition TEXT)',
               'CREATE TABLE IF NOT EXISTS __ts_types (name TEXT PRIMARY KEY, definition TEXT)',
               'CREATE TABLE IF NOT EXISTS __ts_views (name TEXT PRIMARY KEY, definition TEXT)',
               'CREATE TABLE IF NOT EXISTS __ts_synonyms (name TEXT PRIMARY KEY, definition TEXT)',
               'CREATE TABLE IF NOT EXISTS __ts_schemas (name TEXT PRIMARY KEY, definition TEXT)',
               'CREATE TABLE IF NOT EXISTS __ts_functions (name TEXT PRIMARY KEY, definition TEXT)']

# The schemas every database has, with SQL Server's ids: dbo, guest,
# INFORMATION_SCHEMA, sys and those of the fixed database roles. CREATE
# SCHEMA adds others (ids from 5 on, kept in __ts_schemas).
FIXED_SCHEMAS = [('dbo', 1), ('guest', 2), ('INFORMATION_SCHEMA', 3), ('sys', 4), ('db_owner', 16384),
                 ('db_accessadmin', 16385), ('db_securityadmin', 16386), ('db_ddladmin', 16387),
                 ('db_backupoperator', 16389), ('db_datareader', 16390), ('db_datawriter', 16391),
                 ('db_denydatareader', 16392), ('db_denydatawriter', 16393)]

CLAUSE_WORDS = {'FROM', 'WHERE', 'GROUP', 'ORDER', 'HAVING', 'UNION', 'EXCEPT', 'INTERSECT', 'OPTION', 'FOR',
                'INTO'}
NOT_ALIAS = CLAUSE_WORDS | {'ON', 'JOIN', 'INNER', 'LEFT', 'RIGHT', 'FULL', 'OUTER', 'CROSS', 'WITH', 'AS',
                            'AND', 'OR', 'NOT', 'NULL', 'IS', 'IN', 'LIKE', 'BETWEEN', 'END', 'ELSE', 'THEN',
                            'WHEN', 'CASE', 'DESC', 'ASC', 'BY'}


# Procedures of the server itself: callable by RPC and by EXEC in a batch
SYSTEM_PROCEDURES = frozenset(('sp_executesql', 'sp_prepare', 'sp_prepexec', 'sp_execute', 'sp_unprepare',
                               'sp_table_type_columns_100', 'sp_procedure_params_rowset',
                               'sp_describe_undeclared_parameters', 'sp_cursoropen', 'sp_cursorprepexec',
                               'sp_cursorprepare', 'sp_cursorexecute', 'sp_cursorunprepare', 'sp_cursorfetch',
                               'sp_cursor', 'sp_cursoroption', 'sp_cursorclose'))


# The reserved words of T-SQL: a syntax error found at one of them is 156, elsewhere 102.
RESERVED = frozenset("""
    ADD ALL ALTER AND ANY AS ASC AUTHORIZATION BACKUP BEGIN BETWEEN BREAK BROWSE BULK BY CASCADE CASE CHECK
    CHECKPOINT CLOSE CLUSTERED COALESCE COLLATE COLUMN COMMIT COMPUTE CONSTRAINT CONTAINS CONTAINSTABLE CONTINUE
    CONVERT CREATE CROSS CURRENT CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER CURSOR DATABASE DBCC
    DEALLOCATE DECLARE DEFAULT DELETE DENY DESC DISK DISTINCT DISTRIBUTED DOUBLE DROP DUMP ELSE END ERRLVL ESCAPE
    EXCEPT EXEC EXECUTE EXISTS EXIT EXTERNAL FETCH FILE FILLFACTOR FOR FOREIGN FREETEXT FREETEXTTABLE FROM FULL
    FUNCTION GOTO GRANT GROUP HAVING HOLDLOCK IDENTITY IDENTITY_INSERT IDENTITYCOL IF IN INDEX INNER INSERT
    INTERSECT INTO IS JOIN KEY KILL LEFT LIKE LINENO LOAD MERGE NATIONAL NOCHECK NONCLUSTERED NOT NULL NULLIF OF
    OFF OFFSETS ON OPEN OPENDATASOURCE OPENQUERY OPENROWSET OPENXML OPTION OR ORDER OUTER OVER PERCENT PIVOT PLAN
    PRECISION PRIMARY PRINT PROC PROCEDURE PUBLIC RAISERROR READ READTEXT RECONFIGURE REFERENCES REPLICATION
    RESTORE RESTRICT RETURN REVERT REVOKE RIGHT ROLLBACK ROWCOUNT ROWGUIDCOL RULE SAVE SCHEMA SECURITYAUDIT SELECT
    SEMANTICKEYPHRASETABLE SEMANTICSIMILARITYDETAILSTABLE SEMANTICSIMILARITYTABLE SESSION_USER SET SETUSER
    SHUTDOWN SOME STATISTICS SYSTEM_USER TABLE TABLESAMPLE TEXTSIZE THEN TO TOP TRAN TRANSACTION TRIGGER TRUNCATE
    TRY_CONVERT TSEQUAL UNION UNIQUE UNPIVOT UPDATE UPDATETEXT USE USER VALUES VARYING VIEW WAITFOR WHEN WHERE
    WHILE WITH WITHIN WRITETEXT""".split())


def syntax_error_near(text, keyword=None):
    """Error 156 near a reserved word (keyword: whether text is one, by default
    by its spelling), 102 near anything else."""
    if keyword is None:
        keyword = text.upper() in RESERVED
    if keyword:
        return SqlError(156, 15, "Incorrect syntax near the keyword '%s'." % text, abort_batch=True)
    return SqlError(102, 15, "Incorrect syntax near '%s'." % text, abort_batch=True)


def _syntax(tok):
    if not tok:
        return SqlError(102, 15, "Incorrect syntax near 'end of batch'.", abort_batch=True)
    e = syntax_error_near(tok[1], tok[0] == 'ident' and tok[1].upper() in RESERVED)
    e.line = tok[2] if len(tok) > 2 else None     # the line of the token, not of its statement
    return e


def split_list(toks, start, end):
    """The items of a comma-separated list toks[start:end] (top level); an
    empty item is a syntax error at the comma or parenthesis after it."""
    items, cur, depth = [], [], 0
    for k in range(start, end):
        t = toks[k]
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
        if depth == 0 and t[0] == 'op' and t[1] == ',':
            if not cur:
                raise _syntax(t)
            items.append(cur)
            cur = []
            continue
        cur.append(t)
    if not cur and items:
        raise _syntax(toks[end] if end < len(toks) else None)
    if cur:
        items.append(cur)
    return items


def _name(tok):
    if tok is None or tok[0] not in ('ident', 'qident'):
        raise _syntax(tok)
    return tok[1]


def _object_name(toks, i):
    """Reads a possibly qualified name (db.schema.name); returns (last part, next index)."""
    name = _name(toks[i] if i < len(toks) else None)
    i += 1
    while i < len(toks) and toks[i][1] == '.':
        i += 1
        while i < len(toks) and toks[i][1] == '.':
            i += 1          # db..table leaves the schema out
        name = _name(toks[i] if i < len(toks) else None)
        i += 1
    return name, i


def own_name(text):
    """The object's own name in the text of a possibly qualified and quoted name, as OBJECT_ID and an RPC read
    it: db.dbo.[pr]]br] names pr]br, [pr.oc] names pr.oc. A text that is no such name is read as its last
    dot-separated part without brackets."""
    try:
        toks = tokenize(text)
        name, end = _object_name(toks, 0)
        if end == len(toks):
            return name
    except SqlError:
        pass
    return text.split('.')[-1].strip('[]"')


def own_database(text):
    """The database part of a possibly qualified and quoted three-part name in a text (db.sys.pr, db..pr), else
    None."""
    try:
        toks = tokenize(text)
        _, end = _object_name(toks, 0)
        return _database_part(toks, 0) if end == len(toks) else None
    except SqlError:
        return None


def own_schema(text):
    """The schema part of a possibly qualified and quoted name in a text (None where it names none, as in pr or
    db..pr, or is no such name)."""
    try:
        toks = tokenize(text)
        _, end = _object_name(toks, 0)
        return _object_schema(toks, 0) if end == len(toks) else None
    except SqlError:
        return None


def index_storage_name(table, name, clustered):
    """The storage's name of index name of table: index names belong to their table (two tables may each have an
    index ix, and an index may share a table's name), the storage's share one space; it also keeps whether the
    index is the clustered one."""
    return '%s%d$%s$%s' % ('c' if clustered else 'n', len(table), table.lower(), name)


_STORED_INDEX = re.compile(r'([cn])(\d+)\$')


def index_own_name(stored):
    """(name, clustered) of an index by its storage name (see index_storage_name); (stored, False) for the
    storage's own indexes (of PRIMARY KEY and UNIQUE constraints)."""
    m = _STORED_INDEX.match(stored or '')
    if m:
        end = m.end() + int(m.group(2))
        if stored[end:end + 1] == '$':
            return stored[end + 1:], m.group(1) == 'c'
    return stored, False


def _database_part(toks, i):
    """The database part of a qualified name at toks[i] (db.sys.pr, db..pr), None when it has none."""
    parts, j = [], i
    while j < len(toks) and toks[j][0] in ('ident', 'qident'):
        parts.append(toks[j][1])
        j += 1
        if j < len(toks) and toks[j][1] == '.':
            if j + 1 < len(toks) and toks[j + 1][1] == '.':
                parts.append(None)
                j += 1
            j += 1
            continue
        break
    return parts[-3] if len(parts) >= 3 else None


def _object_schema(toks, i):
    """The schema part of a possibly qualified name at toks[i] (None when
    it has none, as in t or db..t)."""
    parts, j = [], i
    while True:
        if j >= len(toks) or toks[j][0] not in ('ident', 'qident'):
            return None
        parts.append(toks[j][1])
        j += 1
        if j < len(toks) and toks[j][1] == '.':
            if j + 1 < len(toks) and toks[j + 1][1] == '.':
                parts.append(None)       # db..table leaves the schema out
                j += 1
            j += 1
            continue
        return parts[-2] if len(parts) >= 2 else None


def _q(name):
    return '"' + name.replace('"', '""') + '"'


def _lit(v):
    if v is None:
        return 'NULL'
    if isinstance(v, (int, float)):
        return repr(v)
    return "'" + str(v).replace("'", "''") + "'"


# #name: a local temporary table, seen by its own session only (##name is global, one for all)
TEMP_CATALOG = 'temp.__ts_temp_catalog'


def local_temporary(name):
    return name.startswith('#') and not name.startswith('##')


# this session's #procedures: private to it and gone with it, as its #tables
TEMP_PROCS = 'temp.__ts_temp_procs'


def procedures_of(name):
    """The table that keeps the procedure of this name."""
    return TEMP_PROCS if local_temporary(name) else '__ts_procs'


def catalog_of(name):
    """The catalog table that holds table name: the session's own for a #temporary table."""
    return TEMP_CATALOG if local_temporary(name) else '__ts_catalog'


def foreign_key_id(table_id, k):
    """The object id of a table's k-th foreign key (the catalog views use the same)."""
    return 3000000 + table_id * 100 + k


def constraint_name(definition, kind, columns=(), column=None):
    """The name of a table's PRIMARY KEY ('PK'), of its UNIQUE constraint over columns ('UQ') or of the DEFAULT of
    its column ('D'): the one it was declared with, else one made as SQL Server makes it (PK__table__<16 hex
    digits>, UQ__table__<16>, DF__table__colum__<8>), the same for the same table each time."""
    names = definition.get('constraint_names') or {}
    table = definition['name']
    if kind == 'PK':
        return names.get('pk') or 'PK__%s__%016X' % (table[:8], _made_number(table, 'pk'))
    if kind == 'UQ':
        cols = [c.lower() for c in columns]
        return next((n for n, c in names.get('unique', ()) if c == cols), None) or \
            'UQ__%s__%016X' % (table[:8], _made_number(table, 'uq', *cols))
    return (names.get('default') or {}).get(column.lower()) or \
        'DF__%s__%s__%08X' % (table[:9], column[:5], _made_number(table, 'df', column.lower()) & 0x7FFFFFFF)


def _made_number(*parts):
    text = '\0'.join(p.lower() for p in parts).encode('utf-8')
    return zlib.crc32(text) << 32 | zlib.crc32(text[::-1])


class Column:
    def __init__(self, name, t, nullable=True, identity=None, default=None, collation=None, rowversion=False):
        self.name, self.type, self.nullable, self.identity, self.default = name, t, nullable, identity, default
        self.collation = collation
        self.key = False                 # PRIMARY KEY or UNIQUE on the column itself (while it is created)
        self.rowversion = rowversion     # rowversion (timestamp): the server sets it on every write

    def definition(self):
        d = {'name': self.name, 'type': self.type.sql(), 'nullable': self.nullable,
             'identity': self.identity, 'default': self.default, 'collation': self.collation}
        if self.rowversion:
            d['rowversion'] = True
        return d

    @staticmethod
    def load(d):
        t, _ = parse_type(tokenize(d['type']))
        if d.get('collation') and t.name in TEXT_TYPES:
            t.collation = collations.lookup(d['collation'])
        return Column(d['name'], t, d['nullable'], d['identity'], d['default'], d.get('collation'),
                      d.get('rowversion', False))


class Table:
    def __init__(self, name, columns):
        self.name, self.columns = name, columns

    def column(self, name):
        for c in self.columns:
            if c.name.lower() == name.lower():
                return c
        return None


class TableType:
    """A user table type (CREATE TYPE ... AS TABLE): the declared type of a
    table-valued parameter. A variable of this type holds the name of the
    SQLite temporary table with its rows."""

    is_table = True

    def __init__(self, name, columns, sqlite_defs):
        self.name, self.columns, self.sqlite_defs = name, columns, sqlite_defs

    def sql(self):
        return 'table:' + self.name

    def column(self, name):
        for c in self.columns:
            if c.name.lower() == name.lower():
                return c
        return None


class Procedure:
    def __init__(self, name, params, body):
        self.name, self.params, self.body = name, params, body   # params: [(name, SqlType, output, default)]
        self.spelled = {}       # a parameter's name as declared, by its name as it compares (lower-case)


class WriterLock:
    """One writer at a time in the SQLite file: a session takes it before its
    first write and keeps it to the end of its transaction (or of the
    statement outside one). Waiters queue in arrival order."""

    def __init__(self):
        self.cond = threading.Condition()
        self.owner = None
        self.queue = collections.deque()

    def acquire(self, who, timeout, poll=None):
        """True once who holds the lock; False after timeout seconds (None: no limit).
        poll() runs between waits (it may raise to give up)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        ticket = object()
        with self.cond:
            if self.owner is who:
                return True
            self.queue.append(ticket)
        try:
            while True:
                with self.cond:
                    if self.owner is None and self.queue[0] is ticket:
                        self.owner = who
                        return True
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        return False
                    self.cond.wait(0.05 if left is None else min(left, 0.05))
                if poll is not None:
                    poll()
        finally:
            with self.cond:
                self.queue.remove(ticket)
                self.cond.notify_all()

    def release(self, who):
        with self.cond:
            if self.owner is who:
                self.owner = None
                self.cond.notify_all()


class Database:
    """Server-wide state: the SQLite file, transaction descriptors, version text."""

    def __init__(self, path, server_name, version_text, edition, databases):
        self.path, self.server_name, self.version_text, self.edition = path, server_name, version_text, edition
        self.databases = databases
        self.lock = threading.Lock()
        self.writer = WriterLock()
        self.lock_timeout = 30.0          # seconds a writer waits for another's transaction (then 1222)
        self.next_desc = 1
        self.identities = {}              # table -> the last identity value it handed out (under lock)
        con = sqlite3.connect(path)
        # readers of other connections (and of the tests) do not wait for a writer
        con.execute('PRAGMA journal_mode=WAL')
        for ddl in CATALOG_DDL:
            con.execute(ddl)
        con.commit()
        con.close()

    def next_rowversion(self, con):
        """The next database-wide rowversion value (8 bytes, big-endian), kept in
        the SQLite file so that it grows across restarts."""
        con.execute('CREATE TABLE IF NOT EXISTS __ts_dbts (v INTEGER)')
        row = con.execute('SELECT v FROM __ts_dbts').fetchone()
        value = (row[0] if row else 2000) + 1
        if row:
            con.execute('UPDATE __ts_dbts SET v = ?', (value,))
        else:
            con.execute('INSERT INTO __ts_dbts VALUES (?)', (value,))
        return value.to_bytes(8, 'big')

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
        self.identity = None       # SCOPE_IDENTITY(): the last identity this batch or call inserted
        # an error ended the batch or call (reported where it happened): ending_error is its number;
        # passed_up tells that it ends every caller up to the request's batch too (see passes_up)
        self.batch_ended = False
        self.ending_error = 0
        self.passed_up = False


class _Return(Exception):
    pass


class _Abort(Exception):
    """A batch-ending error inside an IF branch or a called procedure, already reported; `up` when it ends
    every caller too (see passes_up), not only the procedure or dynamic batch it happened in."""

    def __init__(self, up=False, number=0):
        super().__init__(number)
        self.up, self.number = up, number


_NOT_LITERAL = object()


def _literal(toks):
    """The value of a lone literal, kept exact (SQLite would turn long decimals into floats);
    so is CAST(literal AS decimal(p,s)) and CONVERT(decimal(p,s), literal)."""
    if len(toks) > 4 and toks[0][0] == 'ident' and toks[0][1].upper() in ('CAST', 'CONVERT') and \
            toks[1][1] == '(' and toks[-1][1] == ')':
        inner = toks[2:-1]
        if toks[0][1].upper() == 'CAST':
            at = next((k for k, t in enumerate(inner) if t[0] == 'ident' and t[1].upper() == 'AS'), -1)
            lit, decl = inner[:at], inner[at + 1:]
        else:
            at = next((k for k, t in enumerate(inner) if t[1] == ',' and
                       sum(1 if x[1] == '(' else -1 if x[1] == ')' else 0 for x in inner[:k]) == 0), -1)
            lit, decl = inner[at + 1:], inner[:at]
        if 0 < at and 1 <= len(lit) <= 2 and lit[-1][0] == 'num' and decl and decl[0][0] == 'ident' and \
                decl[0][1].lower() in ('decimal', 'numeric', 'dec', 'money', 'smallmoney'):
            v = _literal(lit)
            if isinstance(v, (int, Decimal)):
                return Decimal(to_storage(cast_type(decl)[0], v))
        return _NOT_LITERAL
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
