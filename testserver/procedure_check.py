"""A procedure's body parsed and bound when CREATE PROCEDURE makes it, as SQL Server compiles it then: a
syntax error (156, 102), a variable used before any DECLARE of it (137, 1087 for a table variable), a
variable declared twice or with a parameter's name (134) and a column that a table of the database does not
have (207) fail the CREATE, and the procedure is not made (an EXEC of it then gives 2812). A table that does
not exist yet (made by the body itself, or later) is resolved when the statement runs (SQL Server's deferred
name resolution). A statement of a kind this check does not read refuses the body (40000, naming it), so
that no body is made that would fail half-way through a call for what SQL Server finds at CREATE."""
import sqlite3

from .errors import SqlError, Attention, ConnectionGone
from .lexer import kw, split_statements, STARTERS
from .sqlcommon import RESERVED, Scope, TableType, _syntax
from .sqltypes import parse_type
from .allowlist import UNSUPPORTED

# words before a table variable's name: an undeclared one there is 1087, not 137
_TABLE_PLACES = ('FROM', 'JOIN', 'INTO', 'UPDATE', 'DELETE', 'INSERT', 'APPLY')

# the statements whose text is read by the query handlers (SQLite prepares them without running)
_QUERIES = ('SELECT', 'INSERT', 'UPDATE', 'DELETE')

# DDL inside a body: the shapes read here; any other (CREATE INDEX, ALTER, ...) refuses the body
_CHECKED_DDL = ('CREATE TABLE', 'DROP TABLE', 'TRUNCATE TABLE')

_COMPILE_ERRORS_KEPT = (208,)       # resolved when the statement runs: never a failure of CREATE


def duplicate_variable(tok):
    e = SqlError(134, 15, "The variable name '@%s' has already been declared. Variable names must be unique within "
                 "a query batch or stored procedure." % getattr(tok[1], 'spelled', tok[1]), abort_batch=True)
    e.line = tok[2]
    return e


def check_parameters(name, param_tokens):
    """134 for a parameter of procedure name named twice; param_tokens: the name token of each parameter in
    order."""
    seen = set()
    for tok in param_tokens:
        if tok[1] in seen:
            e = duplicate_variable(tok)
            e.proc = name
            raise e
        seen.add(tok[1])


def check_body(engine, name, params, body):
    """Parses and binds body (the tokens after AS) with the parameters [(name, SqlType)] declared; raises the
    SqlError SQL Server's CREATE PROCEDURE fails with, naming the procedure."""
    scope = Scope(name)
    mark = len(engine.temp_tables)
    statement = engine.statement_tokens
    for pname, t in params:
        # a table-valued parameter: an empty table of its type, for the statements that read it
        scope.vars[pname] = [t, engine.materialize(t, None) if isinstance(t, TableType) else None]
    engine.checking = True
    try:
        _Checker(engine, scope).statements(split_statements([tuple(t) for t in body]), first=True)
    except SqlError as e:
        e.proc = name
        e.abort_batch = True
        raise
    finally:
        engine.checking = False
        engine.statement_tokens = statement
        engine.drop_temp_tables(mark)       # the table variables the check declared


class _Checker:
    def __init__(self, engine, scope):
        self.e, self.scope = engine, scope

    def statements(self, stmts, first=False):
        for k, stmt in enumerate(stmts):
            if stmt:
                self.statement(stmt, first and k == 0)

    def statement(self, stmt, first):
        e = self.e
        e.statement_tokens = stmt
        e.subquery_types = {}
        head = stmt[0][1].upper() if stmt[0][0] == 'ident' else None
        try:
            if head == 'DECLARE':
                return self.declare(stmt)
            self.variables(stmt, head)
            if head in _QUERIES:
                self.query(lambda: getattr(e, 'do_' + head.lower())(stmt, self.scope))
            elif head == 'IF':
                self.if_statement(stmt)
            elif head == 'SET':
                self.set_statement(stmt)
            elif head in ('PRINT', 'RETURN'):
                if len(stmt) > 1:
                    self.expressions([stmt[1:]])
                elif head == 'PRINT':
                    raise _syntax(None)
            elif head == 'RAISERROR':
                self.raiserror(stmt)
            elif head in ('BEGIN', 'COMMIT', 'ROLLBACK', 'SAVE'):
                self.transaction(stmt, head)
            elif head in ('EXEC', 'EXECUTE'):
                if len(stmt) < 2:
                    raise _syntax(None)
            elif head == 'WAITFOR':
                if len(stmt) != 3 or not kw(stmt[1], 'DELAY', 'TIME') or stmt[2][0] not in ('str', 'nstr', 'var'):
                    raise _syntax(stmt[min(len(stmt) - 1, 2)])
            elif head in ('CREATE', 'DROP', 'TRUNCATE', 'ALTER'):
                self.ddl(stmt, head)
            elif head in STARTERS or head is None:
                # GO on the line of another statement, a stray ELSE or END; a name in brackets is a call
                # only as the body's first statement
                if not (first and stmt[0][0] == 'qident'):
                    raise _syntax(stmt[0])
            elif first:
                pass        # the body's first statement may be a procedure's name alone: a call
            elif head in RESERVED:
                raise self.refused('%s statements' % head, stmt[0])
            else:
                raise _syntax(stmt[0])
        except SqlError as err:
            err.line = err.line or stmt[0][2]
            raise

    @staticmethod
    def refused(what, tok):
        err = SqlError(UNSUPPORTED, 16, 'The test server does not check %s in a procedure body when CREATE '
                       'PROCEDURE makes it, so it does not make the procedure.' % what, abort_batch=True)
        err.line = tok[2]
        return err

    # ---- the parts -------------------------------------------------------------------------------

    def query(self, run):
        """A query handler run in checking mode: its compile errors fail the CREATE; a table that does not
        exist, and what only running finds, wait for the run."""
        e = self.e
        try:
            run()
        except SqlError as err:
            if err.number in e.COMPILE_ERRORS and err.abort_batch and err.number not in _COMPILE_ERRORS_KEPT:
                raise
        except sqlite3.Error as raw:
            err = e._sqlite_error(raw)
            if err.number in e.COMPILE_ERRORS and err.number not in _COMPILE_ERRORS_KEPT:
                raise err
        except (Attention, ConnectionGone):
            raise
        except Exception:
            pass

    def expressions(self, exprs):
        """Expressions read as a SELECT list reads them (their syntax, variables and functions)."""
        toks = [('ident', 'SELECT', exprs[0][0][2])]
        for k, expr in enumerate(exprs):
            if not expr:
                raise _syntax(toks[-1])
            if k:
                toks.append(('op', ',', expr[0][2]))
            toks += expr
        self.query(lambda: self.e.do_select(toks, self.scope))

    def variables(self, stmt, head):
        """Every variable the statement reads or assigns is declared before it; in a call (EXEC, or a
        procedure's name alone), '@name =' names a parameter of the procedure called."""
        call = head is None or head in ('EXEC', 'EXECUTE') or head not in STARTERS
        for k, t in enumerate(stmt):
            if t[0] != 'var' or t[1] in self.scope.vars:
                continue
            nxt = stmt[k + 1] if k + 1 < len(stmt) else None
            if call and k > 0 and nxt is not None and nxt[0] == 'op' and nxt[1] == '=':
                continue
            prev = stmt[k - 1] if k > 0 else None
            if kw(prev, *_TABLE_PLACES):
                err = SqlError(1087, 15, 'Must declare the table variable "@%s".' % getattr(t[1], 'spelled', t[1]),
                               state=2, abort_batch=True)
            else:
                err = SqlError(137, 15, 'Must declare the scalar variable "@%s".' % getattr(t[1], 'spelled', t[1]),
                               abort_batch=True)
            err.line = t[2]
            raise err

    def declare(self, stmt):
        e = self.e
        items = e._split_commas(stmt[1:])
        for d in items:
            if not d or d[0][0] != 'var':
                raise _syntax(d[0] if d else stmt[-1])
            if d[0][1] in self.scope.vars:
                raise duplicate_variable(d[0])
            j = 2 if len(d) > 1 and kw(d[1], 'AS') else 1
            t, j = e.declared_type(d, j)
            if isinstance(t, TableType):
                if j < len(d):
                    raise _syntax(d[j])
                self.scope.vars[d[0][1]] = [t, e.materialize(t, None)]     # its columns, for the statements
                continue
            if j < len(d):
                if d[j][1] != '=' or j + 1 >= len(d):
                    raise _syntax(d[j])
                self.variables(d[j + 1:], 'SELECT')
                self.expressions([d[j + 1:]])
            self.scope.vars[d[0][1]] = [t, None]

    def set_statement(self, stmt):
        if len(stmt) < 2:
            raise _syntax(None)
        if stmt[1][0] == 'var':
            op = stmt[2][1] if len(stmt) > 2 else None
            expr = stmt[3:]
            if op in ('+', '-', '*', '/') and expr and expr[0][1] == '=':
                expr = expr[1:]
            elif op != '=':
                raise _syntax(stmt[2] if len(stmt) > 2 else None)
            if not expr:
                raise _syntax(None)
            self.expressions([expr])
            self.query(lambda: self.e.implicit_conversion(self.scope.vars[stmt[1][1]][0], expr, self.scope))
            return
        # SET option value: a word (or words) and its value
        if stmt[1][0] != 'ident' or len(stmt) < 3:
            raise _syntax(stmt[min(len(stmt) - 1, 2)] if len(stmt) > 2 else None)

    def if_statement(self, stmt):
        # The condition's tokens carry the line of its first token.
        line = stmt[1][2] if len(stmt) > 1 else 0
        test, rest = self.e._if_condition(stmt, line)
        self.expressions([test])
        for branch in self.e._if_branches(rest):
            self.statements(split_statements(branch))

    def raiserror(self, stmt):
        if len(stmt) < 3 or stmt[1][1] != '(':
            raise _syntax(stmt[min(len(stmt) - 1, 1)])
        end = self.e._close_paren(stmt, 1)
        args = self.e._split_commas(stmt[2:end])
        if len(args) < 3:
            raise _syntax(stmt[end])
        self.expressions(args)
        rest = stmt[end + 1:]
        if rest and not (kw(rest[0], 'WITH') and len(rest) > 1 and
                         all(kw(t, 'LOG', 'NOWAIT', 'SETERROR') or t[1] == ',' for t in rest[1:])):
            raise _syntax(rest[0])

    @staticmethod
    def transaction(stmt, head):
        words = ('TRAN', 'TRANSACTION') if head in ('BEGIN', 'SAVE') else ('TRAN', 'TRANSACTION', 'WORK')
        k = 1
        if head == 'BEGIN' and len(stmt) > 1 and kw(stmt[1], 'DISTRIBUTED'):
            k = 2
        if k < len(stmt) and kw(stmt[k], *words):
            k += 1
        elif head in ('BEGIN', 'SAVE'):
            raise _syntax(stmt[k] if k < len(stmt) else None)
        if k < len(stmt) and not kw(stmt[k - 1], 'WORK') and (
                stmt[k][0] in ('qident', 'var') or (stmt[k][0] == 'ident' and stmt[k][1].upper() not in RESERVED)):
            k += 1
        if k < len(stmt):
            raise _syntax(stmt[k])

    def ddl(self, stmt, head):
        what = ' '.join(t[1].upper() for t in stmt[:2] if t[0] == 'ident')
        if what not in _CHECKED_DDL:
            raise self.refused(what or head, stmt[0])
        if head == 'CREATE':
            self.create_table(stmt)
        elif len(stmt) < 3:
            raise _syntax(None)

    def create_table(self, stmt):
        """CREATE TABLE name (column type ..., constraint ...): the column list and each column's type."""
        k = 2
        while k < len(stmt) and stmt[k][1] != '(':
            k += 1
        if k == 2 or k >= len(stmt):
            raise _syntax(stmt[k] if k < len(stmt) else None)
        end = self.e._close_paren(stmt, k)
        if end != len(stmt) - 1:
            raise _syntax(stmt[end + 1] if end + 1 < len(stmt) else None)
        for a, b in zip(stmt[k:end], stmt[k + 1:end + 1]):
            if a[0] == 'op' and a[1] in ('(', ',') and b[0] == 'op' and b[1] in (',', ')'):
                raise _syntax(b)        # an empty item: "(a int,)", "(,"
        for item in self.e._split_commas(stmt[k + 1:end]):
            if not item:
                raise _syntax(stmt[end])
            if kw(item[0], 'CONSTRAINT', 'PRIMARY', 'UNIQUE', 'FOREIGN', 'CHECK', 'INDEX', 'PERIOD'):
                continue
            if item[0][0] not in ('ident', 'qident') or len(item) < 2:
                raise _syntax(item[0])
            if kw(item[1], 'AS'):
                continue        # a computed column
            parse_type(item, 1)
