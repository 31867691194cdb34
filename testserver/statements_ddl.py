"""CREATE and DROP of tables, indexes and procedures (methods of Engine)."""
import json

from .sqltypes import parse_type
from .lexer import kw
from .errors import SqlError
from .sqlcommon import Column, _syntax, _name, _object_name, _q
from .exprtypes import sqlite_collation
from . import collations
from .sqlcommon import TEXT_TYPES


class DdlStatements:
    def do_create(self, toks, scope):
        if len(toks) > 1 and kw(toks[1], 'TABLE'):
            return self.create_table(toks, scope)
        if len(toks) > 1 and kw(toks[1], 'PROC', 'PROCEDURE'):
            return self.create_procedure(toks)
        if len(toks) > 1 and kw(toks[1], 'TYPE'):
            return self.create_type(toks, scope)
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
        columns, sqlite_defs, table_constraints = self.column_definitions(toks, i, scope)
        self.con.execute('CREATE TABLE %s (%s)' % (_q(name), ', '.join(sqlite_defs + table_constraints)))
        definition = {'name': name, 'columns': [c.definition() for c in columns]}
        self.con.execute('INSERT INTO __ts_catalog VALUES (?, ?)', (name.lower(), json.dumps(definition)))
        self.out.statement_done(0, None)

    def create_type(self, toks, scope):
        """CREATE TYPE [schema.]name AS TABLE (columns): a table type for
        table-valued parameters."""
        name, i = _object_name(toks, 2)
        if i + 1 >= len(toks) or not kw(toks[i], 'AS') or not kw(toks[i + 1], 'TABLE'):
            raise SqlError(40000, 16, "This server supports only CREATE TYPE ... AS TABLE.")
        if self.table_type(name) is not None:
            raise SqlError(219, 16, "The type '%s' already exists, or you do not have permission to create it."
                           % name)
        columns, sqlite_defs, table_constraints = self.column_definitions(toks, i + 2, scope)
        definition = {'name': name, 'columns': [c.definition() for c in columns],
                      'sqlite': sqlite_defs + table_constraints}
        self.con.execute('INSERT INTO __ts_types VALUES (?, ?)', (name.lower(), json.dumps(definition)))
        self.out.statement_done(0, None)

    def column_definitions(self, toks, i, scope):
        """The parenthesised column list at toks[i]: (Columns, SQLite column
        definitions, SQLite table constraints)."""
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
            if kw(d[1], 'ROWVERSION', 'TIMESTAMP'):
                col.rowversion, col.nullable = True, False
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
                    col.collation = _name(d[j] if j < len(d) else None)
                elif kw(tok, 'CONSTRAINT'):
                    j += 1
                elif kw(tok, 'CLUSTERED', 'NONCLUSTERED'):
                    pass
                else:
                    raise _syntax(tok)
                j += 1
            if col.collation is not None:
                if t.name not in TEXT_TYPES:
                    raise SqlError(447, 16, "Expression type %s is invalid for COLLATE clause." % t.name)
                t.collation = collations.lookup(col.collation)
            columns.append(col)
            coll = sqlite_collation(t, col.collation)
            sqlite_defs.append('%s %s %s %s %s' % (_q(cname), t.sqlite_affinity, 'COLLATE ' + coll if coll else '',
                                                   '' if col.nullable else 'NOT NULL', ' '.join(extra)))
        if not columns:
            raise _syntax(toks[end])
        return columns, sqlite_defs, table_constraints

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
            t, j = self.declared_type(p, 1)
            output, default = False, None
            while j < len(p):
                if kw(p[j], 'OUTPUT', 'OUT'):
                    output = True
                elif kw(p[j], 'READONLY'):
                    pass
                elif p[j][1] == '=':
                    j += 1
                    default = p[j][1] if p[j][0] != 'ident' or p[j][1].upper() != 'NULL' else None
                j += 1
            params.append([p[0][1], t.sql(), output, default])
        if self.procedure(name) is not None:
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        body = [list(t) for t in toks[as_at + 1:]]
        definition = {'name': name, 'params': params, 'body': body}
        self.con.execute('INSERT INTO __ts_procs VALUES (?, ?)', (name.lower(), json.dumps(definition)))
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
            elif what == 'TYPE':
                if self.table_type(name) is None:
                    if if_exists:
                        continue
                    raise SqlError(218, 16, "Cannot find the type '%s', because it does not exist or you do not "
                                   "have permission." % name)
                self.con.execute('DELETE FROM __ts_types WHERE name = ?', (name.lower(),))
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
