"""What the T-SQL layer runs, as one table; the check that refuses everything else.

The storage below this layer is SQLite, which would answer much that SQL
Server does not (its own functions, operators and quoting) or answers
differently. A batch is therefore checked against these tables before any
of it runs: a built-in function, SET option, global variable, operator or
statement that the server does not compute as SQL Server does is refused
with error 40000 naming it; a name SQL Server does not know either gets
SQL Server's own error (195, 174, 189, 102, 156). README.md lists these
tables, and a test checks that the two agree."""
from .errors import SqlError
from .lexer import kw, STARTERS
from .sqlcommon import RESERVED

UNSUPPORTED = 40000
MAX_SELECT_ITEMS = 2000      # the storage's limit (SQL Server takes 4096)


def unsupported(what, abort_batch=True):
    """The error for a construct that the test server does not support."""
    return SqlError(UNSUPPORTED, 16, 'The test server does not support %s.' % what, abort_batch=abort_batch)


# Statements, by their first word(s)
STATEMENTS = (
    'SELECT', 'INSERT', 'UPDATE', 'DELETE', 'TRUNCATE TABLE', 'CREATE TABLE', 'CREATE INDEX', 'CREATE VIEW',
    'CREATE PROCEDURE', 'CREATE TYPE', 'CREATE SYNONYM', 'ALTER TABLE', 'DROP', 'DECLARE', 'SET', 'USE', 'PRINT',
    'RAISERROR', 'BEGIN TRANSACTION', 'COMMIT', 'ROLLBACK', 'SAVE TRANSACTION', 'EXEC', 'RETURN', 'WAITFOR DELAY',
    'IF ... ELSE', 'BEGIN ... END',
)

# Statements of SQL Server that the server does not run (reserved words: they never stand for a name)
REFUSED_STATEMENTS = (
    'BACKUP', 'BULK', 'CHECKPOINT', 'DBCC', 'DENY', 'DUMP', 'GRANT', 'KILL', 'LINENO', 'LOAD', 'READTEXT',
    'RECONFIGURE', 'RESTORE', 'REVERT', 'REVOKE', 'SETUSER', 'SHUTDOWN', 'UPDATETEXT', 'WRITETEXT',
)

# Built-in functions computed as SQL Server computes them: name -> (fewest, most arguments) as SQL Server
# takes them, and, where the server computes fewer forms, the argument counts it computes
FUNCTIONS = {
    'ABS': (1, 1), 'AVG': (1, 1), 'CAST': (1, 1), 'CHAR': (1, 1), 'CHARINDEX': (2, 3), 'COALESCE': (2, 254),
    'COLUMNPROPERTY': (3, 3), 'CONVERT': (2, 3), 'COUNT': (1, 1), 'COUNT_BIG': (1, 1), 'DATALENGTH': (1, 1),
    'DATEADD': (3, 3), 'DATEDIFF': (3, 3), 'DATEPART': (2, 2), 'DAY': (1, 1), 'DB_NAME': (0, 1, (0,)),
    'DENSE_RANK': (0, 0), 'FORMAT': (2, 3), 'GETDATE': (0, 0), 'GETUTCDATE': (0, 0), 'INDEXKEY_PROPERTY': (4, 4),
    'INDEXPROPERTY': (3, 3), 'ISNULL': (2, 2), 'LEFT': (2, 2), 'LEN': (1, 1), 'LOWER': (1, 1),
    'LTRIM': (1, 2, (1,)), 'MAX': (1, 1), 'MIN': (1, 1), 'MONTH': (1, 1), 'NEWID': (0, 0), 'NTILE': (1, 1),
    'NULLIF': (2, 2), 'OBJECT_ID': (1, 2), 'OBJECTPROPERTY': (2, 2), 'RANK': (0, 0), 'REPLACE': (3, 3),
    'RIGHT': (2, 2), 'ROW_NUMBER': (0, 0), 'RTRIM': (1, 2, (1,)), 'SCHEMA_NAME': (0, 1),
    'SCOPE_IDENTITY': (0, 0), 'SERVERPROPERTY': (1, 1), 'SUBSTRING': (3, 3), 'SUM': (1, 1),
    'SUSER_SNAME': (0, 1, (0,)), 'SYSDATETIME': (0, 0), 'SYSDATETIMEOFFSET': (0, 0), 'TRY_CAST': (1, 1),
    'TRY_CONVERT': (2, 3), 'UPPER': (1, 1), 'USER_NAME': (0, 1), 'YEAR': (1, 1),
}

# Built-in functions of SQL Server that the server lacks
REFUSED_FUNCTIONS = frozenset("""
    ACOS APP_NAME COLLATIONPROPERTY APPLOCK_MODE APPLOCK_TEST APPROX_COUNT_DISTINCT APPROX_PERCENTILE_CONT APPROX_PERCENTILE_DISC
    ASCII ASIN ASSEMBLYPROPERTY ATAN ATN2 BINARY_CHECKSUM BIT_COUNT CEILING CERTENCODED CERTPRIVATEKEY
    CHECKSUM CHECKSUM_AGG CHOOSE COL_LENGTH COL_NAME COLUMNS_UPDATED COMPRESS CONCAT CONCAT_WS CONNECTIONPROPERTY
    CONTEXT_INFO COS COT CRYPT_GEN_RANDOM CUME_DIST CURRENT_REQUEST_ID CURRENT_TIMEZONE CURRENT_TIMEZONE_ID
    CURRENT_TRANSACTION_ID CURSOR_STATUS DATABASE_PRINCIPAL_ID DATABASEPROPERTYEX DATE_BUCKET DATEDIFF_BIG
    DATEFROMPARTS DATENAME DATETIME2FROMPARTS DATETIMEFROMPARTS DATETIMEOFFSETFROMPARTS DATETRUNC DB_ID
    DECOMPRESS DECRYPTBYASYMKEY DECRYPTBYCERT DECRYPTBYKEY DECRYPTBYKEYAUTOCERT DECRYPTBYPASSPHRASE DEGREES
    DIFFERENCE ENCRYPTBYASYMKEY ENCRYPTBYCERT ENCRYPTBYKEY ENCRYPTBYPASSPHRASE EOMONTH ERROR_LINE ERROR_MESSAGE
    ERROR_NUMBER ERROR_PROCEDURE ERROR_SEVERITY ERROR_STATE EVENTDATA EXP FILE_ID FILE_IDEX FILE_NAME
    FILEGROUP_ID FILEGROUP_NAME FILEGROUPPROPERTY FILEPROPERTY FIRST_VALUE FLOOR FORMATMESSAGE
    FULLTEXTCATALOGPROPERTY FULLTEXTSERVICEPROPERTY GENERATE_SERIES GET_BIT GET_FILESTREAM_TRANSACTION_CONTEXT
    GETANSINULL GREATEST GROUPING GROUPING_ID HAS_DBACCESS HAS_PERMS_BY_NAME HASHBYTES HOST_ID HOST_NAME
    IDENT_CURRENT IDENT_INCR IDENT_SEED IIF INDEX_COL IS_MEMBER IS_ROLEMEMBER IS_SRVROLEMEMBER ISDATE ISJSON
    ISNUMERIC JSON_ARRAY JSON_MODIFY JSON_OBJECT JSON_PATH_EXISTS JSON_QUERY JSON_VALUE KEY_GUID KEY_ID
    KEY_NAME LAG LAST_VALUE LEAD LEAST LEFT_SHIFT LOG LOG10 LOGINPROPERTY MIN_ACTIVE_ROWVERSION NCHAR
    NEWSEQUENTIALID OBJECT_DEFINITION OBJECT_NAME OBJECT_SCHEMA_NAME OBJECTPROPERTYEX ORIGINAL_DB_NAME
    ORIGINAL_LOGIN PARSE PARSENAME PATINDEX PERCENT_RANK PERCENTILE_CONT PERCENTILE_DISC PERMISSIONS PI POWER
    PWDCOMPARE PWDENCRYPT QUOTENAME RADIANS RAND REPLICATE REVERSE RIGHT_SHIFT ROUND ROWCOUNT_BIG SCHEMA_ID
    SESSION_CONTEXT SET_BIT SIGN SIGNBYASYMKEY SIGNBYCERT SIN SMALLDATETIMEFROMPARTS SOUNDEX SPACE
    SQL_VARIANT_PROPERTY SQRT SQUARE STATS_DATE STDEV STDEVP STR STRING_AGG STRING_ESCAPE STRING_SPLIT STUFF
    SUSER_ID SUSER_NAME SUSER_SID SWITCHOFFSET SYSUTCDATETIME TAN TEXTPTR TEXTVALID TIMEFROMPARTS
    TODATETIMEOFFSET TRANSLATE TRIGGER_NESTLEVEL TRIM TRY_PARSE TYPE_ID TYPE_NAME TYPEPROPERTY UNICODE USER_ID
    VAR VARP VERIFYSIGNEDBYASYMKEY VERIFYSIGNEDBYCERT XACT_STATE
""".split())

# reserved words that are also built-in functions (any other reserved word before '(' opens no call)
_RESERVED_FUNCTIONS = {'COALESCE', 'CONVERT', 'NULLIF', 'LEFT', 'RIGHT', 'TRY_CONVERT', 'CONTAINS', 'FREETEXT',
                       'CONTAINSTABLE', 'FREETEXTTABLE', 'SESSION_USER', 'SYSTEM_USER', 'CURRENT_USER', 'USER'}

# Global variables the server keeps as SQL Server does
GLOBALS = ('VERSION', 'TRANCOUNT', 'IDENTITY', 'ROWCOUNT', 'ERROR', 'SPID', 'SERVERNAME', 'LANGUAGE',
           'MAX_PRECISION')

# SQL Server's global variables that the server lacks
REFUSED_GLOBALS = frozenset("""
    CONNECTIONS CPU_BUSY CURSOR_ROWS DATEFIRST DBTS FETCH_STATUS IDLE IO_BUSY LANGID LOCK_TIMEOUT
    MAX_CONNECTIONS MICROSOFTVERSION NESTLEVEL OPTIONS PACK_RECEIVED PACK_SENT PACKET_ERRORS PROCID REMSERVER
    SERVICENAME TEXTSIZE TIMETICKS TOTAL_ERRORS TOTAL_READ TOTAL_WRITE
""".split())

# SET options: name -> the values the server honours (None: any value; the others are refused with 40000).
# The ON/OFF options that the server does not change behave as their value here says.
SET_OPTIONS = {
    'NOCOUNT': ('ON', 'OFF'), 'XACT_ABORT': ('ON', 'OFF'), 'FMTONLY': ('ON', 'OFF'), 'TEXTSIZE': None,
    'LOCK_TIMEOUT': None, 'LANGUAGE': None, 'IDENTITY_INSERT': None, 'TRANSACTION ISOLATION LEVEL': None,
    'QUOTED_IDENTIFIER': ('ON', 'OFF'), 'ANSI_WARNINGS': ('ON', 'OFF'), 'ARITHABORT': ('ON', 'OFF'),
    'NO_BROWSETABLE': ('ON', 'OFF'), 'DEADLOCK_PRIORITY': None, 'ROWCOUNT': ('0',),
    'ANSI_NULLS': ('ON',), 'ANSI_PADDING': ('ON',), 'ANSI_NULL_DFLT_ON': ('ON',), 'ANSI_NULL_DFLT_OFF': ('OFF',),
    'CONCAT_NULL_YIELDS_NULL': ('ON',), 'NUMERIC_ROUNDABORT': ('OFF',), 'CURSOR_CLOSE_ON_COMMIT': ('OFF',),
    'IMPLICIT_TRANSACTIONS': ('OFF',), 'DATEFORMAT': ('MDY',), 'DATEFIRST': ('7',), 'ARITHIGNORE': ('OFF',),
    'NOEXEC': ('OFF',), 'PARSEONLY': ('OFF',), 'FORCEPLAN': ('OFF',), 'SHOWPLAN_ALL': ('OFF',),
    'SHOWPLAN_TEXT': ('OFF',), 'SHOWPLAN_XML': ('OFF',), 'STATISTICS IO': ('OFF',), 'STATISTICS TIME': ('OFF',),
    'STATISTICS XML': ('OFF',), 'STATISTICS PROFILE': ('OFF',), 'REMOTE_PROC_TRANSACTIONS': ('OFF',),
}

# SET options of SQL Server that the server does not have in any form
REFUSED_SET_OPTIONS = ('ANSI_DEFAULTS', 'CONTEXT_INFO', 'OFFSETS', 'QUERY_GOVERNOR_COST_LIMIT', 'FIPS_FLAGGER')

# Operators the server computes (symbols: every other one of the text is refused; || is none of SQL
# Server's, ^ is refused, & and | beside + or - without parentheses too)
OPERATORS = ('+', '-', '*', '/', '%', '=', '<>', '!=', '<', '>', '<=', '>=', '!<', '!>', '&', '|', '~',
             'AND', 'OR', 'NOT', 'LIKE', 'IN', 'BETWEEN', 'IS [NOT] NULL', 'EXISTS')
PUNCTUATION = ('(', ')', ',', '.', ';')

# the words a statement starts with (STATEMENTS), and the refused ones
_STATEMENT_WORDS = {s.split()[0] for s in STATEMENTS} | {'EXECUTE', 'PROC', 'ELSE', 'END', 'IF'}

# words of SQLite's dialect that are no part of T-SQL (or not of what the server runs)
REFUSED_WORDS = {'GLOB': 'the GLOB operator', 'REGEXP': 'the REGEXP operator', 'MATCH': 'the MATCH operator',
                 'NOTNULL': 'NOTNULL', 'LIMIT': 'LIMIT', 'NATURAL': 'NATURAL joins', 'USING': 'USING',
                 'RETURNING': 'RETURNING', 'PRAGMA': 'PRAGMA', 'NULLS': 'NULLS FIRST and NULLS LAST',
                 'INDEXED': 'INDEXED BY', 'FILTER': 'FILTER (WHERE ...)', 'WITHOUT': 'WITHOUT ROWID'}

_NAME_BEFORE = {'INTO', 'INSERT', 'TABLE', 'REFERENCES', 'VIEW', 'PROC', 'PROCEDURE', 'TYPE', 'FUNCTION',
                'EXEC', 'EXECUTE', 'INDEX', 'UPDATE', 'TRIGGER', 'SYNONYM', 'AS'}


def _is_name(t):
    return t is not None and t[0] in ('ident', 'qident')


def _at(toks, i):
    return toks[i] if 0 <= i < len(toks) else None


def _open(toks, close):
    """Index of the '(' that the ')' at toks[close] closes (0 when it is missing)."""
    depth, j = 0, close
    while j >= 0:
        if toks[j][0] == 'op' and toks[j][1] == ')':
            depth += 1
        elif toks[j][0] == 'op' and toks[j][1] == '(':
            depth -= 1
            if depth == 0:
                return j
        j -= 1
    return 0


def _close(toks, i):
    """Index of the ')' that closes the '(' at toks[i] (len(toks) when it is missing)."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j][0] == 'op' and toks[j][1] == '(':
            depth += 1
        elif toks[j][0] == 'op' and toks[j][1] == ')':
            depth -= 1
            if depth == 0:
                return j
    return len(toks)


def peel_parens(toks):
    """toks without the parentheses that enclose all of it, however many pairs (one pass over toks)."""
    if len(toks) < 2 or toks[0][0] != 'op' or toks[0][1] != '(':
        return toks
    pairs, opened = {}, []
    for j, t in enumerate(toks):
        if t[0] == 'op' and t[1] == '(':
            opened.append(j)
        elif t[0] == 'op' and t[1] == ')' and opened:
            pairs[opened.pop()] = j
    lo, hi = 0, len(toks) - 1
    while hi - lo >= 1 and toks[lo][0] == 'op' and toks[lo][1] == '(' and pairs.get(lo) == hi:
        lo, hi = lo + 1, hi - 1
    return toks[lo:hi + 1]


def clause_words(toks, words):
    """For each index, the nearest of `words` (or ';') before it at its parenthesis depth, within the
    enclosing parentheses, upper-cased (None: there is none); one pass over toks."""
    out, frames = [], [None]
    for t in toks:
        out.append(frames[-1])
        if t[0] == 'op' and t[1] == '(':
            frames.append(None)
        elif t[0] == 'op' and t[1] == ')':
            if len(frames) > 1:
                frames.pop()
            else:
                frames[-1] = None
        elif t[0] == 'op' and t[1] == ';':
            frames[-1] = ';'
        elif t[0] == 'ident' and t[1].upper() in words:
            frames[-1] = t[1].upper()
    return out


def _same_depth_indexes(toks, i):
    """The indexes of the tokens before toks[i] at its parenthesis depth (parentheses left out), nearest first;
    the walk ends at the '(' that encloses toks[i] (or at the start)."""
    depth = 0
    for j in range(i - 1, -1, -1):
        t = toks[j]
        if t[0] == 'op' and t[1] == ')':
            depth += 1
        elif t[0] == 'op' and t[1] == '(':
            depth -= 1
            if depth < 0:
                return
        elif depth == 0:
            yield j


def _same_depth_before(toks, i):
    """The tokens at _same_depth_indexes(toks, i)."""
    return (toks[j] for j in _same_depth_indexes(toks, i))


def _count_args(toks, open_, close):
    """Arguments between the parentheses at open_ and close (top-level commas)."""
    if close == open_ + 1:
        return 0
    depth, n = 0, 1
    for t in toks[open_ + 1:close]:
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
        elif depth == 0 and t[0] == 'op' and t[1] == ',':
            n += 1
    return n


def _args(toks, open_, close):
    """The argument token lists between the parentheses at open_ and close."""
    return split_items(toks[open_ + 1:close])


def split_items(toks):
    """The token lists of a list's items, cut at the commas outside parentheses (an empty list is one empty
    item)."""
    out, cur, depth = [], [], 0
    for t in toks:
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
        elif depth == 0 and t[0] == 'op' and t[1] == ',':
            out.append(cur)
            cur = []
            continue
        cur.append(t)
    return out + [cur]


def _top_error(toks, i):
    """TOP n PERCENT and TOP n WITH TIES: 1062 without an ORDER BY, else not run here."""
    j = _close(toks, i + 1) + 1 if _at(toks, i + 1) is not None and toks[i + 1][1] == '(' else i + 2
    if kw(_at(toks, j), 'PERCENT'):
        return unsupported('TOP ... PERCENT')
    if not (kw(_at(toks, j), 'WITH') and kw(_at(toks, j + 1), 'TIES')):
        return None
    depth = 0
    for t in toks[j + 2:]:
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
            if depth < 0:
                break
        elif t[0] == 'op' and t[1] == ';' and depth == 0:
            break
        elif depth == 0 and kw(t, 'ORDER'):
            return unsupported('TOP ... WITH TIES')
        elif depth == 0 and kw(t, *STARTERS) and not kw(t, 'SET'):
            break
    return SqlError(1062, 16, 'The TOP N WITH TIES clause is not allowed without a corresponding ORDER BY clause.',
                    abort_batch=True)


def _in_index_definition(toks, i):
    """toks[i] (ON) belongs to CREATE [UNIQUE] [NON]CLUSTERED INDEX name ON table."""
    return kw(_at(toks, i - 2), 'INDEX') or (kw(_at(toks, i - 4), 'INDEX') and toks[i - 2][1] == '.')


def _call_error(toks, i, close):
    """The error of the call toks[i] ( ... ), or None when the server computes it."""
    name = toks[i][1].upper()
    s = i
    while s >= 2 and toks[s - 1][0] == 'op' and toks[s - 1][1] == '.' and _is_name(toks[s - 2]):
        s -= 2
    prev = _at(toks, s - 1)
    if toks[i][0] == 'ident' and name in RESERVED and name not in _RESERVED_FUNCTIONS:
        return None          # IN (, VALUES (, OVER (, KEY (, ...
    if prev is not None and (prev[0] == 'var' or (prev[0] in ('ident', 'qident') and not (
            prev[0] == 'ident' and prev[1].upper() in RESERVED and prev[1].upper() not in _NAME_BEFORE))):
        return None          # a type after a column or variable name, or a name after INTO, TABLE, AS, ...
    if kw(prev, 'ON') and _in_index_definition(toks, s - 1):
        return None
    if prev is not None and prev[1] == '(' and kw(_at(toks, s - 2), 'CONVERT', 'TRY_CONVERT'):
        return None          # CONVERT(varchar(10), ...)
    if s < i:
        return unsupported('user-defined functions and methods (%s)' % ''.join(t[1] for t in toks[s:i + 1]))
    if name == 'INCLUDE' and prev is not None and prev[1] == ')' and _after_index_columns(toks, s - 1):
        return None          # CREATE INDEX ... (columns) INCLUDE (columns)
    if prev is not None and prev[0] == 'op' and prev[1] == ')' and name != 'INCLUDE':
        return unsupported('%s (...) after an expression' % toks[i][1])
    if kw(prev, 'FROM') and (kw(_at(toks, s - 3), 'TYPE') or kw(_at(toks, s - 5), 'TYPE')):
        return None          # CREATE TYPE name FROM varchar(11)
    if kw(prev, 'FROM', 'JOIN', 'APPLY'):
        return unsupported('table-valued functions (%s)' % toks[i][1])
    if name in FUNCTIONS:
        low, high = FUNCTIONS[name][:2]
        n = _count_args(toks, i + 1, close)
        if name in ('CAST', 'TRY_CAST'):
            return None
        if n < low or n > high:
            if low == high:
                return SqlError(174, 15, 'The %s function requires %d argument(s).' % (name.lower(), low),
                                abort_batch=True)
            if name == 'COALESCE':
                return unsupported('COALESCE with %d argument(s)' % n)
            return SqlError(189, 15, 'The %s function requires %d to %d arguments.' % (name.lower(), low, high),
                            abort_batch=True)
        if name == 'COALESCE' and all(len(a) == 1 and kw(a[0], 'NULL') for a in _args(toks, i + 1, close)):
            return SqlError(4127, 16, 'At least one of the arguments to COALESCE must be an expression that is not '
                            'the NULL constant.', abort_batch=True)
        if len(FUNCTIONS[name]) > 2 and n not in FUNCTIONS[name][2]:
            return unsupported('%s with %d argument(s)' % (name, n))
        return None
    if name in REFUSED_FUNCTIONS or name in _RESERVED_FUNCTIONS:
        return unsupported('the built-in function %s' % name)
    if toks[i][0] == 'qident':
        return unsupported('a quoted name called as a function ([%s](...))' % toks[i][1])
    return SqlError(195, 15, "'%s' is not a recognized built-in function name." % toks[i][1], abort_batch=True)


def _after_index_columns(toks, j):
    """toks[j] (a ')') ends the key columns of CREATE [UNIQUE] [NON]CLUSTERED INDEX name ON table (...)."""
    depth = 0
    for k in range(j, -1, -1):
        if toks[k][1] == ')':
            depth += 1
        elif toks[k][1] == '(':
            depth -= 1
            if depth == 0:
                head = k - 1
                while head >= 0 and (toks[head][0] in ('ident', 'qident') or toks[head][1] == '.') and \
                        not kw(toks[head], 'ON'):
                    head -= 1
                return kw(_at(toks, head), 'ON') and _in_index_definition(toks, head)
    return False


def _set_error(toks, i):
    """The error of the SET statement at toks[i], or None when the server honours it."""
    nxt = _at(toks, i + 1)
    if nxt is None or nxt[0] != 'ident':
        return None          # SET @v = ..., or a syntax error left to the statement
    if _at(toks, i + 2) is not None and toks[i + 2][1] == ',':
        # SET ANSI_NULLS, QUOTED_IDENTIFIER ON: ON/OFF options sharing one value
        names, k = [], i + 1
        while _is_name(_at(toks, k)) and _at(toks, k + 1) is not None and toks[k + 1][1] == ',':
            names.append(toks[k])
            k += 2
        names.append(_at(toks, k))
        value = _at(toks, k + 1)
        for name in names:
            if name is None or name[0] != 'ident':
                return None
            err = _option_error(name[1].upper(), name, value)
            if err is not None:
                return err
        return None
    for width in (3, 2, 1):
        words = toks[i + 1:i + 1 + width]
        option = ' '.join(w[1].upper() for w in words if w[0] == 'ident')
        if len(words) == width and all(w[0] == 'ident' for w in words) and \
                (option in SET_OPTIONS or option in REFUSED_SET_OPTIONS):
            value = _at(toks, i + 1 + width)
            if value is not None and value[0] == 'op' and value[1] in ('-', '+'):
                value = _at(toks, i + 2 + width)
                value = value and (value[0], '-' + value[1] if toks[i + 1 + width][1] == '-' else value[1],
                                   value[2])
            return _option_error(option, nxt, value)
    return SqlError(195, 15, "'%s' is not a recognized SET option." % nxt[1], abort_batch=True)


def _option_error(option, at, value):
    if option in REFUSED_SET_OPTIONS:
        return unsupported('SET %s' % option)
    if option not in SET_OPTIONS:
        return SqlError(195, 15, "'%s' is not a recognized SET option." % at[1], abort_batch=True)
    allowed = SET_OPTIONS[option]
    if allowed is None:
        return None
    if value is not None and value[0] == 'var':
        return unsupported('SET %s with a variable' % option)
    text = value[1].upper() if value is not None else ''
    if text not in allowed:
        return unsupported('SET %s %s' % (option, text))
    return None


def _clause_of_update(toks, i):
    """The SET at toks[i] is UPDATE's (UPDATE t [hints] SET) or a foreign key's action (ON DELETE SET NULL)."""
    if kw(_at(toks, i - 1), 'UPDATE', 'DELETE') and kw(_at(toks, i - 2), 'ON'):
        return True
    for t in _same_depth_before(toks, i):
        if kw(t, 'UPDATE'):
            return True
        if kw(t, *STARTERS) or (t[0] == 'op' and t[1] == ';'):
            return False
    return False


def _statement_start(toks, i):
    prev = _at(toks, i - 1)
    return prev is None or (prev[0] == 'op' and prev[1] == ';') or kw(prev, 'BEGIN', 'ELSE', 'END') or \
        (prev[2] < toks[i][2] and prev[0] != 'op')


def check(toks):
    """Raises the error of the first construct of the batch that the server does not run as SQL Server does."""
    n = len(toks)
    bitwise_checked = 0        # the run of operators up to here has been looked at for & and | beside + and -
    for i, t in enumerate(toks):
        kind, text = t[0], t[1]
        up = text.upper() if kind == 'ident' else None
        nxt = _at(toks, i + 1)
        err = None
        if i == 0 and up in RESERVED and up not in _STATEMENT_WORDS and up not in _FIRST_WORDS:
            err = SqlError(156, 15, "Incorrect syntax near the keyword '%s'." % text, abort_batch=True)
        elif up == 'TOP':
            err = _top_error(toks, i)
        elif up in ('ALL', 'ANY', 'SOME') and i and toks[i - 1][0] == 'op' and toks[i - 1][1] in _PREDICATE_OPS:
            err = unsupported('comparisons with %s (subquery)' % up)
        elif up == 'SELECT':
            err = _select_list_error(toks, i)
        elif up == 'IF' and kw(_at(toks, i - 2), 'CREATE'):
            err = SqlError(156, 15, "Incorrect syntax near the keyword '%s'." % text, abort_batch=True)
        elif up in _CONDITIONS:
            err = _condition_error(toks, i)
        elif up in ('CURRENT_DATE', 'CURRENT_TIME') and not (nxt is not None and nxt[1] == '.'):
            err = unsupported(up)
        elif up == 'IN' and nxt is not None and nxt[1] == '(' and _at(toks, i + 2) is not None and \
                toks[i + 2][1] == ')' and toks[i + 2][0] == 'op':
            err = SqlError(102, 15, "Incorrect syntax near ')'.", abort_batch=True)
        elif kind == 'op' and text in ('&', '|') and i >= bitwise_checked:
            mixed, bitwise_checked = _mixes_with_sums(toks, i)
            if mixed:
                err = unsupported('%s beside + or - without parentheses' % text)
        elif up in ('EXEC', 'EXECUTE') and nxt is not None and (nxt[1] == '(' or kw(nxt, 'AS')):
            err = unsupported('dynamic SQL (EXEC (...))' if nxt[1] == '(' else 'EXECUTE AS')
        elif kind == 'op' and text not in OPERATORS and text not in PUNCTUATION:
            err = SqlError(102, 15, "Incorrect syntax near '|'.", abort_batch=True) if text == '||' else \
                unsupported('the %s operator' % text)
        elif kind == 'gvar' and text in REFUSED_GLOBALS:
            err = unsupported('@@%s' % text)
        elif kind in ('ident', 'qident') and nxt is not None and nxt[0] == 'op' and nxt[1] == '(':
            err = _call_error(toks, i, _close(toks, i + 1))
        elif kind != 'ident' or (i and toks[i - 1][1] == '.') or (nxt is not None and nxt[1] == '.'):
            continue
        elif up in REFUSED_STATEMENTS and not (up == 'BULK' and kw(_at(toks, i - 1), 'INSERT')):
            err = unsupported('the %s statement' % up)
        elif up in REFUSED_WORDS and _dialect_word(toks, i):
            err = unsupported(REFUSED_WORDS[up])
        elif up == 'SET' and not _clause_of_update(toks, i):
            err = _set_error(toks, i)
        elif up == 'IS' and not kw(nxt, 'NULL', 'NOT'):
            err = unsupported('IS without NULL')
        elif up in ('INSERT', 'UPDATE') and kw(nxt, 'OR'):
            err = SqlError(156, 15, "Incorrect syntax near the keyword '%s'." % nxt[1], abort_batch=True)
        elif up == 'GROUP' and kw(nxt, 'BY') and _group_by_constant(toks, i + 2):
            err = SqlError(164, 15, 'Each GROUP BY expression must contain at least one column that is not an '
                           'outer reference.', abort_batch=True)
        elif up == 'GO' and i + 1 <= n and (i == 0 or toks[i - 1][2] < t[2]) and \
                (nxt is None or nxt[2] > t[2]):
            err = _go_error(toks, i)
        if err is not None:
            err.line = t[2]
            raise err


def _operand_end(t):
    return t is not None and (t[0] in ('qident', 'str', 'nstr', 'num', 'hex', 'var', 'gvar') or
                              (t[0] == 'ident' and t[1].upper() not in RESERVED) or (t[0] == 'op' and t[1] == ')'))


def _operand_start(t):
    return t is not None and (t[0] in ('qident', 'str', 'nstr', 'num', 'hex', 'var', 'gvar') or
                              (t[0] == 'ident' and t[1].upper() not in RESERVED) or (t[0] == 'op' and t[1] == '('))


def _dialect_word(toks, i):
    """toks[i] (a word of REFUSED_WORDS) is used as SQLite's dialect uses it, not as a name."""
    up, prev, nxt = toks[i][1].upper(), _at(toks, i - 1), _at(toks, i + 1)
    if up == 'PRAGMA':
        return prev is None or (prev[0] == 'op' and prev[1] == ';')
    if up == 'NATURAL':
        return kw(nxt, 'JOIN', 'LEFT', 'INNER', 'CROSS', 'RIGHT', 'FULL')
    if up == 'USING':
        return nxt is not None and nxt[1] == '(' and not kw(_at(toks, i - 2), 'MERGE')
    if up == 'NOTNULL':
        return _operand_end(prev) and not kw(nxt, 'AS')
    if up == 'NULLS':
        return kw(nxt, 'FIRST', 'LAST')
    if up == 'INDEXED':
        return kw(nxt, 'BY') or kw(prev, 'NOT')
    if up == 'WITHOUT':
        return kw(nxt, 'ROWID')
    if up == 'FILTER':
        return prev is not None and prev[1] == ')' and nxt is not None and nxt[1] == '('
    if not _operand_end(prev) or kw(prev, 'AS'):
        return False
    return _operand_start(nxt) or (up == 'RETURNING' and nxt is not None and nxt[1] == '*')


# reserved words that may start a batch besides the statement words (the others are 156)
_FIRST_WORDS = {'WITH', 'MERGE', 'OPEN', 'CLOSE', 'FETCH', 'DEALLOCATE', 'GOTO', 'BREAK', 'CONTINUE', 'END',
                'ELSE', 'CHECKPOINT', 'DBCC', 'DENY', 'GRANT', 'KILL', 'BACKUP', 'RESTORE', 'REVOKE', 'SETUSER',
                'SHUTDOWN', 'READTEXT', 'WRITETEXT', 'UPDATETEXT', 'RECONFIGURE', 'REVERT', 'BULK', 'DUMP', 'LOAD',
                'LINENO', 'DISABLE', 'ENABLE'}

# what makes a condition: comparisons and predicates
_PREDICATE_OPS = {'=', '<>', '!=', '<', '>', '<=', '>=', '!<', '!>'}
_PREDICATE_WORDS = {'IS', 'LIKE', 'IN', 'BETWEEN', 'EXISTS', 'CONTAINS', 'FREETEXT', 'AND', 'OR', 'NOT'}

# words that end a clause of a query at its own depth
_CLAUSE_END = {'FROM', 'WHERE', 'GROUP', 'HAVING', 'ORDER', 'UNION', 'EXCEPT', 'INTERSECT', 'INTO', 'OPTION', 'FOR',
               'ELSE', 'END', 'JOIN', 'INNER', 'LEFT', 'RIGHT', 'FULL', 'CROSS', 'OUTER', 'ON', 'THEN', 'WHEN'}

_CONDITIONS = {'WHERE', 'HAVING', 'ON', 'WHEN', 'IF'}


def _clause(toks, i, ends):
    """Tokens from toks[i] up to a word of ends (or a statement's start, ';', a ')' closing an enclosing
    parenthesis) at the depth of toks[i]; CASE ... END and parentheses inside are kept whole."""
    out, depth, case = [], 0, 0
    for j in range(i, len(toks)):
        t = toks[j]
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
            if depth < 0:
                break
        elif depth == 0 and kw(t, 'CASE'):
            case += 1
        elif depth == 0 and case and kw(t, 'END'):
            case -= 1
        elif depth == 0 and not case and (kw(t, *ends) or (t[0] == 'op' and t[1] == ';') or
                                          (kw(t, *STARTERS) and j > i)):
            break
        out.append((t, depth == 0 and not case))
    return out


def _select_list_error(toks, i):
    """A comparison or predicate as a value of a select list (SELECT 1 = 1): T-SQL has no such values."""
    j = i + 1
    if kw(_at(toks, j), 'DISTINCT', 'ALL'):
        j += 1
    if kw(_at(toks, j), 'TOP'):
        j = _close(toks, j + 1) + 1 if _at(toks, j + 1) is not None and toks[j + 1][1] == '(' else j + 2
        if kw(_at(toks, j), 'PERCENT'):
            j += 1
        if kw(_at(toks, j), 'WITH') and kw(_at(toks, j + 1), 'TIES'):
            j += 2
    item = []
    items = 0
    for t, top in _clause(toks, j, _CLAUSE_END) + [(('op', ',', 0), True)]:
        if not (top and t[0] == 'op' and t[1] == ','):
            item.append((t, top))
            continue
        items += 1
        if items > MAX_SELECT_ITEMS:
            return unsupported('select lists of more than %d items' % MAX_SELECT_ITEMS)
        start = 0
        if len(item) > 2 and item[1][0][1] == '=' and item[0][0][0] in ('str', 'nstr'):
            return unsupported("'alias' = value in a select list")
        if len(item) > 3 and item[0][0][0] == 'var' and item[2][0][1] == '=' and item[1][0][0] == 'op' and \
                item[1][0][1] in ('+', '-', '*', '/', '%', '&', '|', '^'):
            return unsupported('%s= in a select list' % item[1][0][1])
        if len(item) > 2 and item[1][0][1] == '=' and item[0][0][0] in ('qident', 'var') or \
                len(item) > 2 and item[1][0][1] == '=' and item[0][0][0] == 'ident' and \
                item[0][0][1].upper() not in RESERVED:
            start = 2          # alias = value, @variable = value
        for tok, top_level in item[start:]:
            if top_level and ((tok[0] == 'op' and tok[1] in _PREDICATE_OPS) or
                              (tok[0] == 'ident' and tok[1].upper() in _PREDICATE_WORDS)):
                return unsupported('a condition as a value of a select list (%s)' % tok[1])
        item = []
    return None


def _condition_error(toks, i):
    """A WHERE, HAVING, ON, searched CASE WHEN or IF condition without a comparison or predicate
    (WHERE 1, CASE WHEN 1 THEN ...): SQL Server refuses a value where a condition belongs."""
    up = toks[i][1].upper()
    if up == 'WHEN' and not kw(_at(toks, i - 1), 'CASE'):
        return None            # CASE x WHEN value, or a later WHEN of either form
    if up == 'ON':
        # a join's condition: a JOIN before it at its depth, without a statement between
        for t in _same_depth_before(toks, i):
            if kw(t, 'JOIN'):
                break
            if kw(t, *STARTERS) or kw(t, 'ON', 'WHERE') or (t[0] == 'op' and t[1] == ';'):
                return None
        else:
            return None
    ends = _CLAUSE_END | {'BEGIN'} if up == 'IF' else _CLAUSE_END
    body = _clause(toks, i + 1, ends - {'ON'} if up != 'ON' else ends)
    if up == 'IF':
        body = _clause(toks, i + 1, ends - {'ON', 'FROM', 'WHERE', 'INTO', 'JOIN', 'INNER', 'LEFT', 'RIGHT',
                                           'FULL', 'CROSS', 'OUTER', 'GROUP', 'HAVING', 'ORDER', 'UNION',
                                           'EXCEPT', 'INTERSECT', 'OPTION', 'FOR', 'THEN', 'WHEN'})
    first = body[0][0] if body else None
    if first is None or first[0] == 'op' and first[1] not in ('(', '-', '+', '~') or \
            first[0] == 'ident' and first[1].upper() in RESERVED and \
            first[1].upper() not in ('NOT', 'EXISTS', 'CASE', 'NULL', 'COALESCE', 'CONVERT', 'NULLIF', 'LEFT',
                                     'RIGHT', 'TRY_CONVERT'):
        return None            # a syntax error, found by the statement's own check
    if any((t[0] == 'op' and t[1] in _PREDICATE_OPS) or (t[0] == 'ident' and t[1].upper() in _PREDICATE_WORDS)
           for t, _ in body):
        return None
    return unsupported('a value where a condition belongs (%s %s)' % (up, ' '.join(t[1] for t, _ in body[:4])))


def _mixes_with_sums(toks, i):
    """(the & or | at toks[i] stands in one run of operators with a binary + or - (the two groups bind
    alike in T-SQL, not in the storage), the index where that run ends)."""
    end = i + 1
    for step in (-1, 1):
        depth, j, first_open = 0, i + step, None
        while 0 <= j < len(toks):
            t = toks[j]
            if t[0] == 'op' and t[1] == ('(' if step > 0 else ')'):
                if first_open is None:
                    first_open = j     # what is inside is looked at on its own
                depth += 1
            elif t[0] == 'op' and t[1] == (')' if step > 0 else '('):
                depth -= 1
                if depth < 0:
                    break
            elif depth == 0:
                if t[0] == 'op' and t[1] in (',', ';') or t[0] == 'op' and t[1] in _PREDICATE_OPS or \
                        (t[0] == 'ident' and t[1].upper() in RESERVED and t[1].upper() != 'NULL'):
                    break
                if t[0] == 'op' and t[1] in ('+', '-') and j > 0 and _operand_end(toks[j - 1]) and \
                        not (toks[j - 1][0] == 'op' and toks[j - 1][1] == '(' ):
                    return True, i + 1
            j += step
        end = j if first_open is None else first_open
    return False, end


def _group_by_constant(toks, i):
    """A GROUP BY term from toks[i] is a number alone (SQL Server groups by no column there; the storage would
    take it for a column's position)."""
    for item in split_items(toks[i:]):
        end = next((k for k, t in enumerate(item) if kw(t, *_CLAUSE_END) or kw(t, *STARTERS) or
                    (t[0] == 'op' and t[1] in (';', ')'))), len(item))
        term = item[:end]
        if len(term) == 1 and term[0][0] == 'num':
            return True
        if end < len(item):
            break
    return False


def _go_error(toks, i):
    """A GO line: the separator of client tools, not T-SQL."""
    if i == 0:
        return unsupported('GO (a batch separator of client tools)')
    j = i - 1
    while j >= 0 and not kw(toks[j], *STARTERS):
        j -= 1
    if j >= 0 and kw(toks[j], 'SELECT') and _operand_end(toks[i - 1]):
        # after a select list or a FROM table SQL Server reads GO as an alias
        return unsupported('GO (a batch separator of client tools) after a SELECT')
    return SqlError(102, 15, "Incorrect syntax near 'GO'.", abort_batch=True)



def describe():
    """The lists of README.md's section "What the T-SQL layer runs", made from the tables above."""
    def words(items):
        return ', '.join('`%s`' % x for x in items)

    def arity(name):
        low, high = FUNCTIONS[name][:2]
        built = FUNCTIONS[name][2] if len(FUNCTIONS[name]) > 2 else None
        n = str(low) if low == high else '%d-%d' % (low, high) if high < 254 else '%d or more' % low
        return '`%s` (%s%s)' % (name, n, '; %s only' % ' or '.join(str(x) for x in built) if built else '')

    honoured = ['`%s` %s' % (k, '(any value)' if v is None else '/'.join(v)) for k, v in sorted(SET_OPTIONS.items())]
    return '\n'.join([
        '- Statements: ' + words(STATEMENTS) + '.',
        '- Statements refused with 40000: ' + words(REFUSED_STATEMENTS) + ', `EXEC (...)` and `EXECUTE AS`.',
        '- Built-in functions, with the argument counts SQL Server takes: ' +
        ', '.join(arity(k) for k in sorted(FUNCTIONS)) + '.',
        '- Built-in functions of SQL Server refused with 40000: ' + words(sorted(REFUSED_FUNCTIONS)) +
        '; any other name is 195.',
        '- Global variables: ' + words('@@' + g for g in GLOBALS) + '; refused with 40000: ' +
        words('@@' + g for g in sorted(REFUSED_GLOBALS)) + '.',
        '- SET options and the values honoured (another value is 40000): ' + ', '.join(honoured) +
        '; refused in any form: ' + words(REFUSED_SET_OPTIONS) + '; any other option is 195.',
        '- Operators: ' + words(OPERATORS) + '; `||` is 102 as in SQL Server, `^` and comparisons with `ALL`, '
        '`ANY` and `SOME` are refused with 40000, and so are `&` and `|` beside a binary `+` or `-` without '
        'parentheses.',
        '- Words of SQLite\'s dialect refused with 40000: ' + words(sorted(REFUSED_WORDS)) + '.',
    ])


if __name__ == '__main__':
    print(describe())
