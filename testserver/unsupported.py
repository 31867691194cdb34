"""T-SQL that this server does not run, found before a batch runs.

A construct the T-SQL layer lacks must not run as something else (a WITH
read as a procedure name, the rest of the batch as statements of their own)
nor end in a syntax error that blames the client's text. The batch is
refused as a whole with one error that names the construct, as SQL Server
refuses a batch that does not compile: nothing of it runs."""
from .lexer import kw
from .allowlist import UNSUPPORTED, unsupported, check as check_allowed  # noqa: F401  (UNSUPPORTED for users)
from .allowlist import _at, _close, _is_name


# CREATE and ALTER of objects that the server keeps
CREATABLE = {'TABLE', 'PROC', 'PROCEDURE', 'TYPE', 'VIEW', 'SYNONYM', 'INDEX', 'UNIQUE', 'CLUSTERED',
             'NONCLUSTERED'}

# reserved words that only introduce constructs the server lacks
_WORDS = {
    'WHILE': 'WHILE loops', 'BREAK': 'BREAK', 'CONTINUE': 'CONTINUE', 'GOTO': 'GOTO',
    'PIVOT': 'PIVOT', 'UNPIVOT': 'UNPIVOT', 'OPENJSON': 'OPENJSON', 'OPENXML': 'OPENXML',
    'OPENROWSET': 'OPENROWSET', 'OPENQUERY': 'OPENQUERY', 'OPENDATASOURCE': 'OPENDATASOURCE',
    'FETCH': 'cursors (FETCH)', 'DEALLOCATE': 'cursors (DEALLOCATE)', 'OPEN': 'cursors (OPEN)',
    'CLOSE': 'cursors (CLOSE)',
}


# table hints: WITH (NOLOCK), or (NOLOCK) after the table's name
_HINTS = {'NOLOCK', 'READUNCOMMITTED', 'UPDLOCK', 'ROWLOCK', 'HOLDLOCK', 'TABLOCK', 'TABLOCKX', 'PAGLOCK',
          'READPAST', 'XLOCK', 'SERIALIZABLE', 'REPEATABLEREAD', 'READCOMMITTED', 'READCOMMITTEDLOCK', 'NOEXPAND',
          'FORCESEEK', 'FORCESCAN', 'SNAPSHOT', 'INDEX', 'NOWAIT'}


# the hints that may stand without WITH: table (NOLOCK)
_LOCK_HINTS = {'NOLOCK', 'READUNCOMMITTED', 'UPDLOCK', 'ROWLOCK', 'HOLDLOCK', 'TABLOCK', 'TABLOCKX', 'PAGLOCK',
               'READPAST', 'XLOCK'}


def _statement_start(toks, i):
    """toks[i] starts a statement: first of the batch, after ';' or a block keyword."""
    prev = _at(toks, i - 1)
    return prev is None or (prev[0] == 'op' and prev[1] == ';') or kw(prev, 'BEGIN', 'ELSE', 'END')


def _construct(toks, i):
    """The construct toks[i] opens that the server does not support, or None."""
    t = toks[i]
    if t[0] != 'ident':
        return None
    up = t[1].upper()
    nxt, nxt2 = _at(toks, i + 1), _at(toks, i + 2)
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
    if up == 'BEGIN' and kw(nxt, 'TRY', 'CATCH'):
        return 'TRY...CATCH'
    if up == 'THROW' and (_statement_start(toks, i) or (nxt is not None and nxt[0] in ('num', 'var') and
                                                        nxt2 is not None and nxt2[1] == ',')):
        return 'THROW'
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
    if up in _WORDS and (up not in ('FETCH', 'OPEN', 'CLOSE') or _statement_start(toks, i)):
        if up == 'FETCH' and kw(_at(toks, i - 1), 'ROWS', 'ROW'):
            return None
        return _WORDS[up]
    return None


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


def check_batch(toks):
    """Raises the error of the first construct of the batch that the server does not support."""
    for i in range(len(toks)):
        what = _construct(toks, i)
        if what is not None:
            e = unsupported(what)
            e.line = toks[i][2]
            raise e
    check_allowed(toks)
