"""T-SQL that this server does not run, found before a batch runs.

A construct the T-SQL layer lacks must not run as something else (a WITH
read as a procedure name, the rest of the batch as statements of their own)
nor end in a syntax error that blames the client's text. The batch is
refused as a whole with one error that names the construct, as SQL Server
refuses a batch that does not compile: nothing of it runs."""
from .lexer import kw
from .allowlist import UNSUPPORTED, unsupported, check as check_allowed  # noqa: F401  (UNSUPPORTED for users)
from .allowlist import _at, _close, _open, _is_name, _same_depth_before, _same_depth_indexes, _RESERVED_FUNCTIONS
from .sqlcommon import RESERVED
from .sqltypes import LENGTH_NAMES, SCALE_NAMES, PREC_NAMES

# type names whose parentheses hold a length, precision or scale (no call)
_TYPE_LENGTHS = LENGTH_NAMES | SCALE_NAMES | PREC_NAMES | {'float', 'dec'}


# CREATE and ALTER of objects that the server keeps
CREATABLE = {'TABLE', 'PROC', 'PROCEDURE', 'TYPE', 'VIEW', 'SYNONYM', 'INDEX', 'UNIQUE', 'CLUSTERED',
             'NONCLUSTERED', 'SCHEMA', 'FUNCTION'}

# reserved words that only introduce constructs the server lacks
_WORDS = {
    'WHILE': 'WHILE loops', 'BREAK': 'BREAK', 'CONTINUE': 'CONTINUE', 'GOTO': 'GOTO',
    'PIVOT': 'PIVOT', 'UNPIVOT': 'UNPIVOT', 'OPENJSON': 'OPENJSON', 'OPENXML': 'OPENXML',
    'OPENROWSET': 'OPENROWSET', 'OPENQUERY': 'OPENQUERY', 'OPENDATASOURCE': 'OPENDATASOURCE',
    'FETCH': 'cursors (FETCH)', 'DEALLOCATE': 'cursors (DEALLOCATE)', 'OPEN': 'cursors (OPEN)',
    'CLOSE': 'cursors (CLOSE)',
}


# statement words of SQL Server that are no reserved words, with the words that make them statements
# (ENABLE TRIGGER, GET CONVERSATION GROUP, SEND ON CONVERSATION, BEGIN DIALOG, ...); SEND ON and
# ADD COUNTER only where a statement starts (an alias "send" before ON, a column "counter" after ADD)
_WORD_STATEMENTS = {
    'ENABLE': ('TRIGGER',), 'DISABLE': ('TRIGGER',), 'GET': ('CONVERSATION',), 'MOVE': ('CONVERSATION',),
    'SEND': ('ON',), 'ADD': ('SIGNATURE', 'COUNTER'), 'END': ('CONVERSATION',), 'BEGIN': ('DIALOG', 'CONVERSATION'),
}


# table hints: WITH (NOLOCK), or (NOLOCK) after the table's name
_HINTS = {'NOLOCK', 'READUNCOMMITTED', 'UPDLOCK', 'ROWLOCK', 'HOLDLOCK', 'TABLOCK', 'TABLOCKX', 'PAGLOCK',
          'READPAST', 'XLOCK', 'SERIALIZABLE', 'REPEATABLEREAD', 'READCOMMITTED', 'READCOMMITTEDLOCK', 'NOEXPAND',
          'FORCESEEK', 'FORCESCAN', 'SNAPSHOT', 'INDEX', 'NOWAIT'}


# the hints that may stand without WITH: table (NOLOCK)
_LOCK_HINTS = {'NOLOCK', 'READUNCOMMITTED', 'UPDLOCK', 'ROWLOCK', 'HOLDLOCK', 'TABLOCK', 'TABLOCKX', 'PAGLOCK',
               'READPAST', 'XLOCK'}


# SQL Server's system procedures that the server does not have (EXEC of one is refused, not 2812)
_SYSTEM_PROCEDURES = frozenset("""
    sp_columns sp_columns_ex sp_tables sp_tables_ex sp_help sp_helptext sp_helpindex sp_helpconstraint sp_helpdb
    sp_helpuser sp_helplogins sp_helprole sp_who sp_who2 sp_lock sp_rename sp_configure sp_databases
    sp_stored_procedures sp_sproc_columns sp_pkeys sp_fkeys sp_special_columns sp_statistics sp_server_info
    sp_datatype_info sp_spaceused sp_depends sp_getapplock sp_releaseapplock sp_set_session_context
    sp_describe_first_result_set sp_addlogin sp_adduser sp_droplogin sp_password sp_addrolemember
    sp_table_privileges sp_column_privileges sp_monitor sp_helpserver sp_linkedservers sp_addlinkedserver
    sp_recompile sp_refreshview sp_updatestats sp_msforeachtable sp_msforeachdb sp_sequence_get_range
    sp_xml_preparedocument sp_xml_removedocument sp_addextendedproperty sp_helpfile sp_helpfilegroup
""".split())

# options of a query (OPTION (...)) that do not change its answer
_QUERY_HINTS_IGNORED = frozenset(('RECOMPILE',))


def _schema_alone(toks, i):
    """CREATE SCHEMA at toks[i] is the whole batch: CREATE SCHEMA name
    [AUTHORIZATION owner] [;] (SQL Server reads what follows as schema
    elements, which this server does not make)."""
    rest = [t for t in toks[i + 2:] if t[1] != ';']
    if i != 0 or not rest or not _is_name(rest[0]):
        return False
    return len(rest) == 1 or (len(rest) == 3 and kw(rest[1], 'AUTHORIZATION') and _is_name(rest[2]))


def _statement_start(toks, i):
    """toks[i] starts a statement: first of the batch, after ';' or a block keyword."""
    prev = _at(toks, i - 1)
    return prev is None or (prev[0] == 'op' and prev[1] == ';') or kw(prev, 'BEGIN', 'ELSE', 'END')


def _in_values(toks, i):
    """toks[i] is an item of a row of INSERT ... VALUES: (a, DEFAULT, ...)."""
    if _at(toks, i - 1) is None or toks[i - 1][1] not in ('(', ',') or _at(toks, i + 1) is None or \
            toks[i + 1][1] not in (')', ','):
        return False
    depth, j = 0, i - 1
    while j >= 0:
        t = toks[j]
        if t[0] == 'op' and t[1] == ')':
            depth += 1
        elif t[0] == 'op' and t[1] == '(':
            if depth == 0:
                return kw(_at(toks, j - 1), 'VALUES') or (_at(toks, j - 1) is not None and toks[j - 1][1] == ',' and
                                                           _row_of_values(toks, j - 1))
            depth -= 1
        j -= 1
    return False


def _row_of_values(toks, j):
    """toks[j] is the comma between two rows of a VALUES list."""
    while j >= 0 and toks[j][1] == ',' and _at(toks, j - 1) is not None and toks[j - 1][1] == ')':
        j = _open(toks, j - 1) - 1
        if kw(_at(toks, j), 'VALUES'):
            return True
    return False


def _construct(toks, i):
    """The construct toks[i] opens that the server does not support, or None."""
    t = toks[i]
    if t[0] != 'ident':
        return None
    up = t[1].upper()
    nxt, nxt2 = _at(toks, i + 1), _at(toks, i + 2)
    if up == 'WITH' and kw(nxt, 'ROLLUP', 'CUBE'):
        return 'GROUP BY ... WITH %s' % nxt[1].upper()
    if up == 'WITH' and _is_name(nxt) and not kw(nxt, 'CHECK', 'NOCHECK', 'XMLNAMESPACES'):
        j = i + 2
        if nxt2 is not None and nxt2[1] == '(':
            j = _close(toks, j) + 1
        if kw(_at(toks, j), 'AS') and _at(toks, j + 1) is not None and toks[j + 1][1] == '(':
            return 'common table expressions (WITH)'
        return None
    if up in _HINTS and _at(toks, i - 1) is not None and toks[i - 1][1] == '(' and nxt is not None and \
            nxt[1] in (')', ',', '(', '=') and \
            (kw(_at(toks, i - 2), 'WITH') or (up in _LOCK_HINTS and _is_name(_at(toks, i - 2)))) and \
            not (kw(toks[0], 'INSERT') and kw(_at(toks, 1), 'BULK')):
        return 'table hints (%s)' % up
    if up == 'WITH' and kw(nxt, 'XMLNAMESPACES'):
        return 'WITH XMLNAMESPACES'
    if up == 'BY' and kw(_at(toks, i - 1), 'GROUP'):
        if kw(nxt, 'ROLLUP', 'CUBE') and nxt2 is not None and nxt2[1] == '(':
            return 'GROUP BY %s' % nxt[1].upper()
        if kw(nxt, 'GROUPING') and kw(nxt2, 'SETS'):
            return 'GROUP BY GROUPING SETS'
        if nxt is not None and nxt[1] == '(' and nxt2 is not None and nxt2[1] == ')':
            return 'GROUP BY ()'
    if up == 'DEFAULT' and _in_values(toks, i):
        return 'DEFAULT in a VALUES list'
    if up == 'BEGIN' and kw(nxt, 'TRY', 'CATCH'):
        return 'TRY...CATCH'
    if up == 'THROW' and (_statement_start(toks, i) or (nxt is not None and nxt[0] in ('num', 'var') and
                                                        nxt2 is not None and nxt2[1] == ',')):
        return 'THROW'
    # statements whose first word is no reserved word (read as a procedure name they would run as
    # something else): refused by the word that follows it
    if _WORD_STATEMENTS.get(up) and kw(nxt, *_WORD_STATEMENTS[up]) and \
            (_statement_start(toks, i) or up not in ('SEND', 'ADD')):
        return 'the %s %s statement' % (up, nxt[1].upper())
    if up == 'RECEIVE' and _statement_start(toks, i) and (kw(nxt, 'TOP') or (nxt is not None and nxt[1] == '*')):
        return 'the RECEIVE statement'
    if up == 'MERGE' and (kw(nxt, 'INTO', 'TOP') or
                          (_is_name(nxt) and any(kw(x, 'USING') for x in toks[i + 2:]))):
        return 'MERGE'
    if up == 'OUTPUT' and kw(nxt, 'INSERTED', 'DELETED'):
        return 'the OUTPUT clause'
    if up == 'DECLARE' and nxt is not None and nxt[0] == 'var':
        j = i + 3 if kw(nxt2, 'AS') else i + 2
        if kw(_at(toks, j), 'TABLE'):
            return 'table variables (DECLARE @%s TABLE)' % nxt[1]
    if up == 'DECLARE' and _is_name(nxt) and kw(nxt2, 'CURSOR', 'INSENSITIVE', 'SCROLL'):
        return 'cursors (DECLARE CURSOR)'
    if up in ('CROSS', 'OUTER') and kw(nxt, 'APPLY'):
        return '%s APPLY' % up
    if up == 'FOR' and kw(nxt, 'XML', 'JSON', 'BROWSE'):
        return 'FOR %s' % nxt[1].upper()
    if up == 'NEXT' and kw(nxt, 'VALUE') and kw(nxt2, 'FOR'):
        return 'sequences (NEXT VALUE FOR)'
    if (up == 'CREATE' or (up == 'ALTER' and not kw(_at(toks, i - 1), 'OR'))) and nxt is not None:
        # both words start statements only
        what = nxt[1].upper() if nxt[0] == 'ident' else None
        if up == 'CREATE' and what not in CREATABLE:
            return 'CREATE %s' % (nxt[1] if what != 'OR' else 'OR ALTER')
        if up == 'ALTER' and what in ('PROC', 'PROCEDURE', 'VIEW', 'FUNCTION', 'TRIGGER', 'TYPE', 'INDEX',
                                      'SCHEMA', 'SEQUENCE', 'DATABASE'):
            return 'ALTER %s' % nxt[1]
        if up == 'CREATE' and what == 'TABLE':
            return _computed_column(toks, i)
        if up == 'CREATE' and what == 'SCHEMA' and not _schema_alone(toks, i):
            return 'CREATE SCHEMA with schema elements or other statements in its batch'
    if up in ('EXEC', 'EXECUTE') and _is_name(nxt):
        # EXEC [sys.]sp_name
        j = i + 1
        while _at(toks, j + 1) is not None and toks[j + 1][1] == '.' and _is_name(_at(toks, j + 2)):
            j += 2
        if toks[j][1].lower() in _SYSTEM_PROCEDURES:
            return 'the system procedure %s' % toks[j][1]
    if up in ('SYS', 'INFORMATION_SCHEMA') and nxt is not None and nxt[1] == '.' and _is_name(nxt2) and \
            not nxt2[1].lower().startswith(('sp_', 'xp_', 'fn_')) and not kw(_at(toks, i - 1), 'EXEC', 'EXECUTE'):
        return 'the catalog view %s.%s' % (t[1], nxt2[1])
    if up == 'OFFSET' and nxt is not None and nxt[0] in ('num', 'var') and kw(nxt2, 'ROW', 'ROWS') and \
            not _ordered(toks, i):
        return 'OFFSET without ORDER BY'
    if up in ('UPDATE', 'DELETE') and kw(nxt, 'TOP'):
        n = _at(toks, i + 3)
        if not (nxt2 is not None and nxt2[1] == '(' and n is not None and n[0] == 'num' and n[1].isdigit() and
                _at(toks, i + 4) is not None and toks[i + 4][1] == ')'):
            return '%s TOP other than TOP (number of rows)' % up
    if up == 'FROM' and _second_from(toks, i):
        return 'UPDATE ... FROM and DELETE ... FROM ... FROM (joins and aliases of the target)'
    if up == 'OPTION' and nxt is not None and nxt[1] == '(':
        hints = [t_ for t_ in toks[i + 2:_close(toks, i + 1)] if t_[1] != ',']
        if not all(kw(h, *_QUERY_HINTS_IGNORED) for h in hints):
            return 'query hints (OPTION (%s))' % ' '.join(h[1] for h in hints)
    if up in _WORDS and (up not in ('FETCH', 'OPEN', 'CLOSE') or _statement_start(toks, i)):
        if up == 'FETCH' and kw(_at(toks, i - 1), 'ROWS', 'ROW'):
            return None
        return _WORDS[up]
    return None


def _ordered(toks, i):
    """An ORDER BY comes before toks[i] in its query (at its depth, after the query's SELECT)."""
    for t in _same_depth_before(toks, i):
        if kw(t, 'SELECT') or t[0] == 'op' and t[1] == ';':
            return False
        if kw(t, 'ORDER'):
            return True
    return False


def _second_from(toks, i):
    """The FROM at toks[i] is the FROM clause of an UPDATE (UPDATE t SET ... FROM ...) or the second FROM of a
    DELETE (DELETE [FROM] t FROM ...): statements SQL Server runs and this server does not."""
    froms = 1
    for j in _same_depth_indexes(toks, i):
        t = toks[j]
        if t[0] == 'op' and t[1] == ';':
            return False
        elif kw(t, 'FROM'):
            froms += 1
        elif kw(t, 'SELECT', 'INSERT', 'SET') and not (kw(t, 'SET') and j and _update_set(toks, j)):
            return False
        elif kw(t, 'UPDATE'):
            return True
        elif kw(t, 'DELETE'):
            k = j + 5 if kw(_at(toks, j + 1), 'TOP') else j + 1         # DELETE TOP (n) [PERCENT] FROM
            return froms > 1 or not kw(_at(toks, k + 1 if kw(_at(toks, k), 'PERCENT') else k), 'FROM')
        elif t[0] == 'ident' and t[1].upper() in _STATEMENT_ENDS:
            return False
    return False


_STATEMENT_ENDS = {'IF', 'ELSE', 'BEGIN', 'END', 'PRINT', 'DECLARE', 'EXEC', 'EXECUTE', 'RETURN', 'CREATE', 'DROP',
                   'ALTER', 'USE', 'RAISERROR', 'COMMIT', 'ROLLBACK', 'SAVE', 'WAITFOR', 'TRUNCATE', 'AS'}


def _update_set(toks, j):
    """The SET at toks[j] belongs to an UPDATE (not a SET statement)."""
    for k in range(j - 1, -1, -1):
        t = toks[k]
        if t[0] == 'op' and t[1] == ')' and kw(_at(toks, k - 3), 'TOP') and kw(_at(toks, k - 4), 'UPDATE'):
            return True          # UPDATE TOP (n) t SET
        if t[0] == 'op' and t[1] in (';', '(', ')'):
            return False
        if kw(t, 'UPDATE'):
            return True
        if t[0] == 'ident' and t[1].upper() in _STATEMENT_ENDS | {'SELECT', 'INSERT', 'DELETE', 'FROM', 'WHERE'}:
            return False
    return False


def _computed_column(toks, i):
    """'computed columns' when the CREATE TABLE at toks[i] declares one (name AS expression)."""
    j = i + 2
    while j < len(toks) and not (toks[j][0] == 'op' and toks[j][1] == '('):
        j += 1
    end = _close(toks, j)
    depth, start = 0, j + 1
    for k in range(j + 1, min(end, len(toks)) + 1):
        t = toks[k] if k < len(toks) else ('op', ',', 0)
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')' and depth:
            depth -= 1
        elif depth == 0 and (t[1] == ',' or k == end) and t[0] == 'op':
            item = toks[start:k]
            if len(item) > 1 and _is_name(item[0]) and kw(item[1], 'AS'):
                return 'computed columns (%s AS ...)' % item[0][1]
            start = k + 1
    return None


# subqueries inside subqueries: deeper than this the storage's parser gives up (SQL Server takes 32)
MAX_SUBQUERY_NESTING = 10


# AND and OR in one condition: the storage's expression tree stops at 1000 levels (SQL Server takes many more)
MAX_CONDITION_TERMS = 800
_CONDITION_BREAKS = {'SELECT', 'FROM', 'WHERE', 'ON', 'HAVING', 'WHEN', 'THEN', 'ELSE', 'END', 'SET', 'IF',
                     'VALUES', 'GROUP', 'ORDER', 'UNION', 'EXCEPT', 'INTERSECT', 'INSERT', 'UPDATE', 'DELETE',
                     'RETURN', 'PRINT', 'DECLARE', 'EXEC', 'EXECUTE', 'BEGIN', 'CASE'}


# function calls inside function calls: the storage's parser stack holds 30 (SQL Server takes many more)
MAX_CALL_NESTING = 30

# queries joined by UNION, EXCEPT and INTERSECT: the storage takes 500 (SQL Server many more)
MAX_COMPOUND_QUERIES = 500

# WHENs of one CASE: the storage prepares a CASE in time that grows with the square of its WHENs
MAX_CASE_WHENS = 1000


def _refusal(what, t):
    e = unsupported(what)
    e.line = t[2]
    return e


def _nesting_error(toks):
    """The refusal of subqueries nested deeper than MAX_SUBQUERY_NESTING, of function calls nested deeper
    than MAX_CALL_NESTING, of a CASE with more than MAX_CASE_WHENS WHENs, or of a condition of more than
    MAX_CONDITION_TERMS ANDs and ORs; None where there is none of them (one pass)."""
    opened = []          # for each open parenthesis: it opens a subquery
    depth = 0
    calls = []           # for each open parenthesis: it opens a function call
    call_depth = 0
    whens = []           # WHENs of each open CASE
    terms = [0]          # ANDs and ORs of the condition that runs at each parenthesis depth
    between = [0]        # BETWEENs waiting for their AND
    compound = [0]       # UNION, EXCEPT and INTERSECT of the query that runs at each parenthesis depth
    for k, t in enumerate(toks):
        if t[0] == 'ident':
            up = t[1].upper()
            if up in ('UNION', 'EXCEPT', 'INTERSECT'):
                compound[-1] += 1
                if compound[-1] >= MAX_COMPOUND_QUERIES:
                    return _refusal('UNION, EXCEPT and INTERSECT of more than %d queries' % MAX_COMPOUND_QUERIES, t)
            elif up == 'SELECT' and k and not kw(toks[k - 1], 'UNION', 'ALL', 'EXCEPT', 'INTERSECT'):
                compound[-1] = 0         # another statement
            if up == 'CASE':
                whens.append(0)
            elif up == 'WHEN' and whens:
                whens[-1] += 1
                if whens[-1] > MAX_CASE_WHENS:
                    return _refusal('CASE expressions of more than %d WHEN clauses' % MAX_CASE_WHENS, t)
            elif up == 'END' and whens:
                whens.pop()
            if up == 'BETWEEN':
                between[-1] += 1
            elif up == 'AND' and between[-1]:
                between[-1] -= 1
            elif up in ('AND', 'OR'):
                terms[-1] += 1
                if terms[-1] > MAX_CONDITION_TERMS:
                    e = unsupported('conditions of more than %d AND and OR' % MAX_CONDITION_TERMS)
                    e.line = t[2]
                    return e
            elif up in _CONDITION_BREAKS:
                terms[-1] = 0
            continue
        if t[0] != 'op':
            continue
        if t[1] == ';':
            terms[-1] = compound[-1] = 0
        elif t[1] == '(':
            terms.append(0)
            between.append(0)
            compound.append(0)
        elif t[1] == ')' and len(terms) > 1:
            terms.pop()
            between.pop()
            compound.pop()
        if t[1] == '(':
            sub = kw(_at(toks, k + 1), 'SELECT')
            opened.append(sub)
            depth += sub
            if depth > MAX_SUBQUERY_NESTING:
                return _refusal('subqueries nested more than %d deep' % MAX_SUBQUERY_NESTING, t)
            before = toks[k - 1] if k else None
            call = before is not None and before[0] == 'ident' and before[1].lower() not in _TYPE_LENGTHS and \
                (before[1].upper() not in RESERVED or before[1].upper() in _RESERVED_FUNCTIONS)
            calls.append(call)
            call_depth += call
            if call_depth > MAX_CALL_NESTING:
                return _refusal('function calls nested more than %d deep' % MAX_CALL_NESTING, t)
        elif t[1] == ')' and opened:
            depth -= opened.pop()
            call_depth -= calls.pop()
    return None


def check_batch(toks):
    """Raises the error of the first construct of the batch that the server does not support."""
    err = _nesting_error(toks)
    if err is not None:
        raise err
    for i in range(len(toks)):
        what = _construct(toks, i)
        if what is not None:
            e = unsupported(what)
            e.line = toks[i][2]
            raise e
    check_allowed(toks)
