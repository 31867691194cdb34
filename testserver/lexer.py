"""A small T-SQL lexer and statement splitter.

Tokens are tuples (kind, text, line) where kind is one of:
ident (bare word), qident ([x] or "x", text without quotes), str ('x'), nstr (N'x'),
num, hex (0x.., text = hex digits), var (@x, text lower-case without @),
gvar (@@x, text upper-case without @@), op (punctuation and operators)."""
import re

from .errors import SqlError

CODEPAGE = 'cp1252'      # of SQL_Latin1_General_CP1_CI_AS, the server's collation

_TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<lc>--[^\r\n]*)
  | (?P<bc>/\*)
  | (?P<nstr>[Nn]'[^']*(?:''[^']*)*')
  | (?P<str>'[^']*(?:''[^']*)*')
  | (?P<qb>\[[^\]]*(?:\]\][^\]]*)*\])
  | (?P<qd>"[^"]*(?:""[^"]*)*")
  | (?P<hex>0[xX][0-9a-fA-F]*)
  | (?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
  | (?P<gvar>@@\w+)
  | (?P<var>@\w+)
  | (?P<ident>(?:[^\W\d]|\#)[\w\#$]*)
  | (?P<op><>|!=|>=|<=|!<|!>|\|\||[-+*/%=<>(),.;~&|^])
""", re.S | re.X)


def _comment_end(text, pos):
    """End of the block comment that starts at pos; block comments nest."""
    depth, i = 0, pos
    while i < len(text) - 1:
        pair = text[i:i + 2]
        if pair == '/*':
            depth += 1
            i += 2
        elif pair == '*/':
            depth -= 1
            i += 2
            if depth == 0:
                return i
        else:
            i += 1
    raise SqlError(113, 15, "Missing end comment mark '*/'.", abort_batch=True)


MAX_IDENTIFIER = 128     # characters of a name (sysname)


def _name_of(kind, raw):
    """The name a name token stands for (quotes and @ removed, doubled quotes made single)."""
    if kind == 'qb':
        return raw[1:-1].replace(']]', ']')
    if kind == 'qd':
        return raw[1:-1].replace('""', '"')
    return raw.lstrip('@') if kind in ('var', 'gvar') else raw


class VarName(str):
    """A variable's name as a var token holds it: lower-case, as names compare, with the spelling it was written
    in (`spelled`) for where SQL Server shows a declared name."""
    __slots__ = ('spelled',)

    def __new__(cls, raw):
        name = super().__new__(cls, raw.lower())
        name.spelled = raw
        return name


def tokenize(text, quoted_identifier=True, poll=None):
    """The tokens of text. A "double-quoted" text is a name while QUOTED_IDENTIFIER
    is ON, else a string literal; a SET QUOTED_IDENTIFIER in the text changes
    that for the text after it, as SQL Server's parser does. poll: called
    every few thousand tokens (it raises when the request is cancelled)."""
    out = []
    pos, line = 0, 1
    steps = 0
    while pos < len(text):
        steps += 1
        if poll is not None and not steps & 4095:
            poll()
        m = _TOKEN.match(text, pos)
        if not m and text[pos] in "'[\"":
            raise SqlError(105, 15, "Unclosed quotation mark after the character string '%s'." % text[pos + 1:pos + 40],
                           abort_batch=True)
        if not m and text[pos] == '$' and text[pos + 1:pos + 2] in set('0123456789.-+'):
            from .allowlist import unsupported
            e = unsupported('money literals ($%s)' % text[pos + 1:pos + 10].split()[0])
            e.line = line
            raise e
        if not m:
            e = SqlError(102, 15, "Incorrect syntax near '%s'." % text[pos:pos + 10], abort_batch=True)
            e.line = line
            raise e
        kind = m.lastgroup
        raw = m.group()
        end = m.end()
        if kind == 'bc':
            end = _comment_end(text, pos)
            raw = text[pos:end]
        if kind == 'bc' or kind == 'lc' or kind == 'ws':
            pass
        elif kind in ('ident', 'qb', 'qd', 'var', 'gvar') and len(_name_of(kind, raw)) > MAX_IDENTIFIER:
            raise SqlError(103, 15, "The identifier that starts with '%s' is too long. Maximum length is %d."
                           % (_name_of(kind, raw)[:MAX_IDENTIFIER], MAX_IDENTIFIER), state=4, abort_batch=True)
        elif kind == 'nstr':
            out.append(('nstr', raw[2:-1].replace("''", "'"), line))
        elif kind == 'str':
            # a literal without N is varchar of the server's code page: what it lacks is '?'
            text_ = raw[1:-1].replace("''", "'")
            if not text_.isascii():
                text_ = text_.encode(CODEPAGE, 'replace').decode(CODEPAGE)
            out.append(('str', text_, line))
        elif kind == 'qb':
            out.append(('qident', raw[1:-1].replace(']]', ']'), line))
        elif kind == 'qd' and not quoted_identifier:
            out.append(('str', raw[1:-1].replace('""', '"'), line))
        elif kind == 'qd':
            out.append(('qident', raw[1:-1].replace('""', '"'), line))
        elif kind == 'hex':
            out.append(('hex', raw[2:], line))
        elif kind == 'gvar':
            out.append(('gvar', raw[2:].upper(), line))
        elif kind == 'var':
            out.append(('var', VarName(raw[1:]), line))
        else:
            out.append((kind, raw, line))
            if kind == 'ident' and raw.upper() in ('ON', 'OFF') and len(out) >= 3 and \
                    kw(out[-2], 'QUOTED_IDENTIFIER') and kw(out[-3], 'SET'):
                quoted_identifier = raw.upper() == 'ON'
        line += raw.count('\n')
        pos = end
    if text[pos:].strip():
        raise SqlError(105, 15, "Unclosed quotation mark after the character string.", abort_batch=True)
    return _system_views(out)


# the catalog views under sys. and INFORMATION_SCHEMA. that this server has
SYSTEM_VIEW_NAMES = {
    'sys': ('objects', 'all_objects', 'system_objects', 'tables', 'columns', 'indexes', 'index_columns',
            'foreign_keys', 'foreign_key_columns', 'synonyms', 'types', 'sysusers', 'syslanguages',
            'sysobjects', 'views', 'sql_modules', 'procedures', 'schemas', 'databases', 'all_parameters',
            'parameters'),
    'information_schema': ('views', 'routines', 'parameters', 'indexes', 'tables', 'referential_constraints',
                           'table_constraints', 'key_column_usage', 'columns'),
}


def _system_views(toks):
    """sys.objects, INFORMATION_SCHEMA.ROUTINES, ...: one name token
    'sys.objects', 'information_schema.routines', the server's view of that
    name; other names under these schemas stay as they are (and are unknown)."""
    k = 0
    while k + 2 < len(toks):
        a, dot, b = toks[k], toks[k + 1], toks[k + 2]
        if a[0] in ('ident', 'qident') and dot[1] == '.' and dot[0] == 'op' and b[0] in ('ident', 'qident') and \
                b[1].lower() in SYSTEM_VIEW_NAMES.get(a[1].lower(), ()):
            toks[k:k + 3] = [('qident', '%s.%s' % (a[1].lower(), b[1].lower()), a[2])]
        k += 1
    return toks


def kw(tok, *words):
    return tok is not None and tok[0] == 'ident' and tok[1].upper() in words


STARTERS = {'SELECT', 'INSERT', 'UPDATE', 'DELETE', 'CREATE', 'DROP', 'SET', 'USE', 'PRINT', 'RAISERROR',
            'BEGIN', 'COMMIT', 'ROLLBACK', 'SAVE', 'EXEC', 'EXECUTE', 'DECLARE', 'RETURN', 'WAITFOR',
            'TRUNCATE', 'IF', 'WHILE', 'ALTER', 'GO'}


def split_statements(tokens):
    """Splits a batch into statements; drops BEGIN ... END blocks around them.

    An IF keeps its condition, its statement (or BEGIN ... END block) and an
    ELSE branch together as one statement."""
    stmts, cur = [], []
    depth = case_depth = 0
    seg = 0            # where the innermost simple statement starts in cur
    if_state = None    # None, 'cond' (waiting for a branch), 'body', 'block', 'done'
    block = 0          # BEGIN ... END nesting inside an IF branch
    i = 0

    def flush():
        nonlocal seg, if_state
        if cur:
            stmts.append(list(cur))
            cur.clear()
        seg, if_state = 0, None

    while i < len(tokens):
        t = tokens[i]
        up = t[1].upper() if t[0] == 'ident' else None
        nxt = tokens[i + 1] if i + 1 < len(tokens) else None
        in_proc = len(cur) > 1 and kw(cur[0], 'CREATE', 'ALTER') and kw(cur[1], 'PROC', 'PROCEDURE', 'VIEW',
                                                                           'FUNCTION')
        if in_proc:
            cur.append(t)      # a procedure body (a view's query) runs to the end of the batch
            i += 1
            continue
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
        if if_state == 'block':
            # inside IF ... BEGIN ... END: keep everything up to the matching END
            if depth == 0 and up == 'CASE':
                case_depth += 1
            elif depth == 0 and up == 'BEGIN' and not kw(nxt, 'TRAN', 'TRANSACTION', 'DISTRIBUTED'):
                block += 1
            elif depth == 0 and up == 'END':
                if case_depth:
                    case_depth -= 1
                else:
                    block -= 1
                    if block == 0:
                        if_state = 'done'
            cur.append(t)
            i += 1
            continue
        if if_state == 'done' and not (depth == 0 and up == 'ELSE'):
            flush()
        if t[0] == 'op' and t[1] == ';' and depth == 0:
            flush()
            i += 1
            continue
        if depth == 0 and up == 'CASE':
            case_depth += 1
        elif depth == 0 and up == 'ELSE' and if_state in ('body', 'done') and not case_depth:
            cur.append(t)
            if_state = 'cond'
            i += 1
            continue
        elif depth == 0 and up == 'END':
            if case_depth:
                case_depth -= 1
            else:
                flush()
                i += 1
                continue
        elif depth == 0 and up == 'IF' and not cur:
            cur.append(t)
            if_state = 'cond'
            i += 1
            continue
        elif depth == 0 and up == 'IF' and if_state == 'cond':
            cur.append(t)          # the branch is an IF of its own (ELSE IF ...): its condition follows
            i += 1
            continue
        elif depth == 0 and up in STARTERS:
            if if_state == 'cond':
                # the branch of an IF (or ELSE) starts here
                cur.append(t)
                seg = len(cur) - 1
                if up == 'BEGIN' and not kw(nxt, 'TRAN', 'TRANSACTION', 'DISTRIBUTED'):
                    if_state, block = 'block', 1
                else:
                    if_state = 'body'
                i += 1
                continue
            part = cur[seg:]
            first = part[0][1].upper() if part and part[0][0] == 'ident' else None
            prev = cur[-1][1].upper() if cur and cur[-1][0] == 'ident' else None
            cont = False
            if up == 'SELECT' and (prev in ('UNION', 'ALL', 'EXCEPT', 'INTERSECT') or
                                   (first == 'INSERT' and
                                    not any(kw(x, 'VALUES', 'SELECT', 'EXEC', 'EXECUTE') for x in part))):
                cont = True
            if up == 'SET' and first == 'UPDATE' and not any(kw(x, 'SET') for x in part):
                cont = True
            if up in ('EXEC', 'EXECUTE') and first == 'INSERT' and not any(kw(x, 'VALUES', 'SELECT') for x in part):
                cont = True
            if up == 'IF' and first == 'DROP' and len(part) == 2 and kw(nxt, 'EXISTS'):
                cont = True      # DROP TABLE IF EXISTS ...
            if up == 'DROP' and first == 'ALTER' and not any(kw(x, 'DROP', 'ADD') for x in part):
                cont = True      # ALTER TABLE t DROP CONSTRAINT ...
            if up == 'BEGIN' and not kw(nxt, 'TRAN', 'TRANSACTION', 'DISTRIBUTED'):
                flush()
                i += 1
                continue   # block start
            if not cont:
                flush()
                if up == 'IF':
                    cur.append(t)
                    if_state = 'cond'
                    i += 1
                    continue
        cur.append(t)
        i += 1
    flush()
    return stmts
