"""Limits of SQL Server's parser that a batch can run into before anything of it runs."""
from .errors import SqlError
from .lexer import kw

MAX_CASE_NESTING = 10      # CASE expressions inside CASE expressions


def check_nesting(toks):
    """Error 125 for a CASE nested deeper than SQL Server takes. An END closes
    the innermost open CASE; outside one it ends a BEGIN block."""
    depth = 0
    for t in toks:
        if kw(t, 'CASE'):
            depth += 1
            if depth > MAX_CASE_NESTING:
                e = SqlError(125, 15, 'Case expressions may only be nested to level %d.' % MAX_CASE_NESTING,
                             state=4, abort_batch=True)
                e.line = t[2]
                raise e
        elif kw(t, 'END') and depth:
            depth -= 1
