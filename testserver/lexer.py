"""A small T-SQL lexer and statement splitter.

Tokens are tuples (kind, text, line) where kind is one of:
ident (bare word), qident ([x] or "x", text without quotes), str ('x'), nstr (N'x'),
num, hex (0x.., text = hex digits), var (@x, text lower-case without @),
gvar (@@x, text upper-case without @@), op (punctuation and operators)."""
import re

from .errors import SqlError

_TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<lc>--[^\n]*)
  | (?P<bc>/\*.*?\*/)
  | (?P<nstr>[Nn]'(?:[^']|'')*')
  | (?P<str>'(?:[^']|'')*')
  | (?P<qb>\[(?:[^\]]|\]\])*\])
  | (?P<qd>"(?:[^"]|"")*")
  | (?P<hex>0[xX][0-9a-fA-F]*)
  | (?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
  | (?P<gvar>@@\w+)
  | (?P<var>@\w+)
  | (?P<ident>[A-Za-z_\#][\w\#$]*)
  | (?P<op><>|!=|>=|<=|!<|!>|\|\||[-+*/%=<>(),.;~&|^])
""", re.S | re.X)


def tokenize(text):
    out = []
    pos, line = 0, 1
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m and text[pos] in "'[\"":
            raise SqlError(105, 15, "Unclosed quotation mark after the character string '%s'." % text[pos + 1:pos + 40],
                           abort_batch=True)
        if not m:
            raise SqlError(102, 15, "Incorrect syntax near '%s'." % text[pos:pos + 10], abort_batch=True)
        kind = m.lastgroup
        raw = m.group()
        if kind == 'bc' or kind == 'lc' or kind == 'ws':
            pass
        elif kind == 'nstr':
            out.append(('nstr', raw[2:-1].replace("''", "'"), line))
        elif kind == 'str':
            out.append(('str', raw[1:-1].replace("''", "'"), line))
        elif kind == 'qb':
            out.append(('qident', raw[1:-1].replace(']]', ']'), line))
        elif kind == 'qd':
            out.append(('qident', raw[1:-1].replace('""', '"'), line))
        elif kind == 'hex':
            out.append(('hex', raw[2:], line))
        elif kind == 'gvar':
            out.append(('gvar', raw[2:].upper(), line))
        elif kind == 'var':
            out.append(('var', raw[1:].lower(), line))
        else:
            out.append((kind, raw, line))
        line += raw.count('\n')
        pos = m.end()
    if text[pos:].strip():
        raise SqlError(105, 15, "Unclosed quotation mark after the character string.", abort_batch=True)
    return out


def kw(tok, *words):
    return tok is not None and tok[0] == 'ident' and tok[1].upper() in words


STARTERS = {'SELECT', 'INSERT', 'UPDATE', 'DELETE', 'CREATE', 'DROP', 'SET', 'USE', 'PRINT', 'RAISERROR',
            'BEGIN', 'COMMIT', 'ROLLBACK', 'SAVE', 'EXEC', 'EXECUTE', 'DECLARE', 'RETURN', 'WAITFOR',
            'TRUNCATE', 'IF', 'WHILE', 'ALTER', 'GO'}


def split_statements(tokens):
    """Splits a batch into statements; drops BEGIN ... END blocks around them."""
    stmts, cur = [], []
    depth = case_depth = 0
    i = 0

    def flush():
        if cur:
            stmts.append(list(cur))
            cur.clear()

    while i < len(tokens):
        t = tokens[i]
        up = t[1].upper() if t[0] == 'ident' else None
        in_proc = len(cur) > 1 and kw(cur[0], 'CREATE', 'ALTER') and kw(cur[1], 'PROC', 'PROCEDURE')
        if in_proc:
            cur.append(t)      # a procedure body runs to the end of the batch
            i += 1
            continue
        if t[0] == 'op' and t[1] == ';' and depth == 0:
            flush()
            i += 1
            continue
        if t[0] == 'op' and t[1] == '(':
            depth += 1
        elif t[0] == 'op' and t[1] == ')':
            depth -= 1
        if depth == 0 and up == 'CASE':
            case_depth += 1
        elif depth == 0 and up == 'END':
            if case_depth:
                case_depth -= 1
            else:
                flush()
                i += 1
                continue
        elif depth == 0 and up in STARTERS:
            first = cur[0][1].upper() if cur and cur[0][0] == 'ident' else None
            prev = cur[-1][1].upper() if cur and cur[-1][0] == 'ident' else None
            if first in ('CREATE', 'ALTER') and len(cur) > 1 and kw(cur[1], 'PROC', 'PROCEDURE'):
                cur.append(t)          # a procedure body runs to the end of the batch
                i += 1
                continue
            cont = False
            if up == 'SELECT' and (prev in ('UNION', 'ALL', 'EXCEPT', 'INTERSECT') or
                                   (first == 'INSERT' and not any(kw(x, 'VALUES', 'SELECT') for x in cur))):
                cont = True
            if up == 'SET' and first == 'UPDATE' and not any(kw(x, 'SET') for x in cur):
                cont = True
            if up in ('EXEC', 'EXECUTE') and first == 'INSERT' and not any(kw(x, 'VALUES', 'SELECT') for x in cur):
                cont = True
            if up == 'BEGIN' and not kw(tokens[i + 1] if i + 1 < len(tokens) else None,
                                        'TRAN', 'TRANSACTION', 'DISTRIBUTED'):
                flush()
                i += 1
                continue   # block start
            if first in ('CREATE', 'DROP', 'ALTER') and up in ('PROC', 'PROCEDURE'):
                cont = True
            if not cont:
                flush()
        cur.append(t)
        i += 1
    flush()
    return stmts
