"""CREATE and DROP of tables, indexes, procedures, views and synonyms (methods of Engine)."""
import json
import re

from .sqltypes import parse_type
from .lexer import kw, tokenize
from .errors import SqlError
from .sqlcommon import Column, Scope, _syntax, _name, _object_name, _q, foreign_key_id
from .exprtypes import sqlite_collation
from . import collations
from .sqlcommon import TEXT_TYPES


# a foreign key as SQLite keeps it: deferred, the server checks after each statement and names the constraint
_FK_CLAUSE = re.compile(r',\s*FOREIGN KEY \([^)]*\) REFERENCES "(?:[^"]|"")*" \([^)]*\)'
                        r'(?: ON (?:DELETE|UPDATE) (?:CASCADE|SET NULL|SET DEFAULT))* DEFERRABLE INITIALLY DEFERRED')


def _fk_clause(fk):
    return 'FOREIGN KEY (%s) REFERENCES %s (%s)%s%s DEFERRABLE INITIALLY DEFERRED' % (
        ', '.join(_q(c) for c in fk['columns']), _q(fk['ref_table']), ', '.join(_q(c) for c in fk['ref_columns']),
        '' if fk['on_delete'] == 'NO ACTION' else ' ON DELETE ' + fk['on_delete'],
        '' if fk['on_update'] == 'NO ACTION' else ' ON UPDATE ' + fk['on_update'])


class DdlStatements:
    def do_create(self, toks, scope):
        if len(toks) > 1 and kw(toks[1], 'TABLE'):
            return self.create_table(toks, scope)
        if len(toks) > 1 and kw(toks[1], 'PROC', 'PROCEDURE'):
            return self.create_procedure(toks)
        if len(toks) > 1 and kw(toks[1], 'TYPE'):
            return self.create_type(toks, scope)
        if len(toks) > 1 and kw(toks[1], 'VIEW'):
            return self.create_view(toks, scope)
        if len(toks) > 1 and kw(toks[1], 'SYNONYM'):
            return self.create_synonym(toks)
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

    def drop_index(self, toks):
        """DROP INDEX [IF EXISTS] index ON [schema.]table, and the form before
        2005, DROP INDEX [schema.]table.index; several, comma-separated.
        Index names belong to their table. The index of a PRIMARY KEY or
        UNIQUE constraint is not found this way (3701; SQL Server says 3723)."""
        i = 2
        if_exists = False
        if kw(toks[i], 'IF') and i + 1 < len(toks) and kw(toks[i + 1], 'EXISTS'):
            if_exists, i = True, i + 2
        for group in self._split_commas(toks[i:]):
            parts, j = [_name(group[0])], 1
            while j + 1 < len(group) and group[j][1] == '.':
                parts.append(_name(group[j + 1]))
                j += 2
            if j < len(group) and kw(group[j], 'ON') and len(parts) == 1:
                index, (table, _) = parts[0], _object_name(group, j + 1)
            elif j == len(group) and len(parts) >= 2:
                table, index = parts[-2], parts[-1]
            else:
                raise _syntax(group[min(j, len(group) - 1)])
            row = self.con.execute("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                   "AND lower(name) = lower(?) AND lower(tbl_name) = lower(?)",
                                   (index, table)).fetchone()
            if row is None:
                if if_exists:
                    continue
                raise SqlError(3701, 11, "Cannot drop the index '%s.%s', because it does not exist or you do not "
                               "have permission." % (table, index))
            self.con.execute('DROP INDEX %s' % _q(row[0]))
        self.out.statement_done(0, None)

    def create_table(self, toks, scope):
        name, i = _object_name(toks, 2)
        if self.object_exists(name):
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        fks = []
        columns, sqlite_defs, table_constraints = self.column_definitions(toks, i, scope, fks)
        fks = self.check_foreign_keys(name, columns, table_constraints, fks)
        sqlite_fks = [_fk_clause(fk) for fk in fks]
        self.con.execute('CREATE TABLE %s (%s)' % (_q(name), ', '.join(sqlite_defs + table_constraints + sqlite_fks)))
        definition = {'name': name, 'columns': [c.definition() for c in columns]}
        if fks:
            definition['foreign_keys'] = fks
        self.con.execute('INSERT INTO __ts_catalog VALUES (?, ?)', (name.lower(), json.dumps(definition)))
        if fks:
            # a constraint without a name gets SQL Server's form of one: FK__table__column__<object id>
            rowid = self.con.execute('SELECT rowid FROM __ts_catalog WHERE name = ?', (name.lower(),)).fetchone()[0]
            for k, fk in enumerate(fks, 1):
                if not fk['name']:
                    fk['name'] = 'FK__%s__%s__%08X' % (name[:8], fk['columns'][0][:8], foreign_key_id(rowid, k))
            self.con.execute('UPDATE __ts_catalog SET definition = ? WHERE name = ?',
                             (json.dumps(definition), name.lower()))
        self.out.statement_done(0, None)

    def check_foreign_keys(self, name, columns, table_constraints, fks, creating=True):
        """Resolves each FOREIGN KEY / REFERENCES of a new (or, not creating, an
        existing) table: the referenced table (this one for a self-reference)
        and columns (its primary key when none are named), which must be its
        primary key or a UNIQUE set."""
        out = []
        for fk in fks:
            label = fk['name'] or 'FK__%s' % name
            ref = fk['ref_table']
            if ref.lower() == name.lower() and creating:
                ref_cols = columns
                keys = self._declared_keys(columns, table_constraints)
            else:
                tab = self.con.execute('SELECT definition FROM __ts_catalog WHERE name = ?', (ref.lower(),)).fetchone()
                if tab is None:
                    raise SqlError(1767, 16, "Foreign key '%s' references invalid table '%s'." % (label, ref))
                ref = json.loads(tab[0])['name']
                ref_cols = self.table(ref).columns
                keys = [[c.lower() for c in k] for k in self.table_keys(ref)]
            known = {c.name.lower(): c.name for c in ref_cols}
            for c in fk['columns']:
                if not any(x.name.lower() == c.lower() for x in columns):
                    raise SqlError(1769, 16, "Foreign key '%s' references invalid column '%s' in referencing table "
                                   "'%s'." % (label, c, name))
            wanted = fk['ref_columns'] or (keys[0] if keys else [])
            for c in wanted:
                if c.lower() not in known:
                    raise SqlError(1770, 16, "Foreign key '%s' references invalid column '%s' in referenced table "
                                   "'%s'." % (label, c, ref))
            if len(wanted) != len(fk['columns']):
                raise SqlError(8139, 16, "Number of referencing columns in foreign key differs from number of "
                               "referenced columns, table '%s'." % name)
            if sorted(c.lower() for c in wanted) not in [sorted(k) for k in keys]:
                raise SqlError(1776, 16, "There are no primary or candidate keys in the referenced table '%s' that "
                               "match the referencing column list in the foreign key '%s'." % (ref, label))
            out.append(dict(fk, ref_table=ref, ref_columns=[known[c.lower()] for c in wanted],
                            columns=[next(x.name for x in columns if x.name.lower() == c.lower())
                                     for c in fk['columns']]))
        return out

    @staticmethod
    def _declared_keys(columns, table_constraints):
        """The primary key and UNIQUE column sets of a table being created (lower case)."""
        keys = [[c.name.lower()] for c in columns if c.key]
        for text in table_constraints:
            inside = text[text.index('(') + 1:text.rindex(')')]
            keys.append([part.strip().strip('"').split('"')[0].lower() for part in inside.split(',')])
        return keys

    def table_keys(self, name):
        """The primary key and UNIQUE column sets of an existing table, in key order (lower case)."""
        keys = []
        for il in self.con.execute('SELECT name, "unique", origin FROM pragma_index_list(?)', (name,)).fetchall():
            if il[1]:
                keys.append([r[0].lower() for r in self.con.execute(
                    'SELECT name FROM pragma_index_info(?) ORDER BY seqno', (il[0],))])
        pk = self.con.execute('SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk', (name,)).fetchall()
        if pk and [r[0].lower() for r in pk] not in keys:
            keys.insert(0, [r[0].lower() for r in pk])
        return keys

    def do_alter(self, toks, scope):
        """ALTER TABLE t [WITH CHECK] ADD [CONSTRAINT n] FOREIGN KEY (...) REFERENCES ...[, ...]
        and ALTER TABLE t DROP CONSTRAINT n of a foreign key."""
        if len(toks) < 4 or not kw(toks[1], 'TABLE'):
            raise SqlError(40000, 16, "This server supports ALTER TABLE ... ADD or DROP CONSTRAINT of foreign keys "
                           "only.")
        name, i = _object_name(toks, 2)
        row = self.con.execute('SELECT rowid, definition FROM __ts_catalog WHERE name = ?', (name.lower(),)).fetchone()
        if row is None:
            raise SqlError(4902, 16, 'Cannot find the object "%s" because it does not exist or you do not have '
                           'permissions.' % name)
        rowid, d = row[0], json.loads(row[1])
        current = d.get('foreign_keys', [])
        if i + 1 < len(toks) and kw(toks[i], 'WITH') and kw(toks[i + 1], 'CHECK'):
            i += 2
        if i < len(toks) and kw(toks[i], 'ADD'):
            fks = []
            for group in self._split_commas(toks[i + 1:]):
                j, cname = 0, None
                if kw(group[0], 'CONSTRAINT') and len(group) > 1:
                    cname, j = _name(group[1]), 2
                if not (len(group) > j + 2 and kw(group[j], 'FOREIGN') and kw(group[j + 1], 'KEY') and
                        group[j + 2][1] == '('):
                    raise SqlError(40000, 16, "This server supports ALTER TABLE ... ADD of FOREIGN KEY constraints "
                                   "only.")
                e = self._close_paren(group, j + 2)
                cols = [_name(g[0]) for g in self._split_commas(group[j + 3:e])]
                if self._references(group, e + 1, cols, cname, fks) != len(group):
                    raise _syntax(group[-1])
            columns = [Column.load(c) for c in d['columns']]
            fks = self.check_foreign_keys(d['name'], columns, [], fks, creating=False)
            taken = {f['name'].lower() for f in current}
            for k, fk in enumerate(fks, len(current) + 1):
                if not fk['name']:
                    fk['name'] = 'FK__%s__%s__%08X' % (d['name'][:8], fk['columns'][0][:8], foreign_key_id(rowid, k))
                if fk['name'].lower() in taken or self.object_exists(fk['name']):
                    raise SqlError(2714, 16, "There is already an object named '%s' in the database." % fk['name'])
                taken.add(fk['name'].lower())
            d['foreign_keys'] = current + fks
        elif i + 1 < len(toks) and kw(toks[i], 'DROP'):
            j = i + 2 if kw(toks[i + 1], 'CONSTRAINT') else i + 1
            cname = _name(toks[j] if j < len(toks) else None)
            keep = [f for f in current if f['name'].lower() != cname.lower()]
            if len(keep) == len(current):
                if self.object_id(cname) is not None:
                    raise SqlError(40000, 16, "This server drops FOREIGN KEY constraints only.")
                raise SqlError(3728, 16, "'%s' is not a constraint." % cname)
            d['foreign_keys'] = keep
        else:
            raise SqlError(40000, 16, "This server supports ALTER TABLE ... ADD or DROP CONSTRAINT of foreign keys "
                           "only.")
        if not d['foreign_keys']:
            del d['foreign_keys']
        self._set_foreign_key_clauses(d['name'], d.get('foreign_keys', []))
        self.con.execute('UPDATE __ts_catalog SET definition = ? WHERE name = ?', (json.dumps(d), name.lower()))
        self.out.statement_done(0, None)

    def _set_foreign_key_clauses(self, name, fks):
        """Gives the SQLite table these foreign keys. The stored table text changes
        in place (the rows' format stays the same), so the table keeps its rows
        and indexes; the statement's checks then look at the rows it holds."""
        sql = self.con.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                               (name,)).fetchone()[0]
        sql = _FK_CLAUSE.sub('', sql)
        head, _, _ = sql.rpartition(')')
        sql = head + ''.join(', ' + _fk_clause(fk) for fk in fks) + ')'
        version = self.con.execute('PRAGMA schema_version').fetchone()[0]
        self.con.execute('PRAGMA writable_schema = ON')
        try:
            self.con.execute("UPDATE sqlite_master SET sql = ? WHERE type = 'table' AND name = ?", (sql, name))
            self.con.execute('PRAGMA schema_version = %d' % (version + 1))
        finally:
            self.con.execute('PRAGMA writable_schema = RESET')

    def source_text(self, toks):
        """The text of a CREATE statement as the batch holds it (from CREATE to the end)."""
        text = self.batch_text or ''
        offset = 0
        for _ in range(max(0, toks[0][2] - 1)):
            nl = text.find('\n', offset)
            if nl < 0:
                break
            offset = nl + 1
        m = re.compile(r'create\b', re.I).search(text, offset)
        if not m:
            return ' '.join(t[1] for t in toks)
        start = m.start()
        if not tokenize(text[:start]):
            start = 0         # comments before the first statement belong to it, as on SQL Server
        return text[start:].rstrip().rstrip(';').rstrip()

    def create_view(self, toks, scope):
        """CREATE VIEW name [(columns)] [WITH options] AS select [WITH CHECK OPTION]:
        a SQLite view of the query and its result columns in the catalog."""
        name, i = _object_name(toks, 2)
        names = None
        if i < len(toks) and toks[i][1] == '(':
            end = self._close_paren(toks, i)
            names = [_name(g[0]) for g in self._split_commas(toks[i + 1:end])]
            i = end + 1
        as_at = self._top_kw(toks, 'AS', i)
        if as_at < 0 or as_at + 1 >= len(toks) or not kw(toks[as_at + 1], 'SELECT'):
            raise _syntax(toks[as_at + 1] if 0 <= as_at < len(toks) - 1 else toks[-1])
        body = [t for t in toks[as_at + 1:]]
        while body and body[-1][1] == ';':
            body.pop()
        check = len(body) > 3 and kw(body[-3], 'WITH') and kw(body[-2], 'CHECK') and kw(body[-1], 'OPTION')
        if check:
            body = body[:-3]
        if self.object_exists(name):
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        cols, _ = self.do_select(body, Scope(), capture=True)
        if names is not None:
            if len(names) != len(cols):
                raise SqlError(8159, 16, "'%s' has fewer columns than were specified in the column list." % name
                               if len(names) > len(cols) else
                               "'%s' has more columns than were specified in the column list." % name)
            cols = [(n,) + tuple(c[1:]) for n, c in zip(names, cols)]
        for k, c in enumerate(cols, 1):
            if not c[0]:
                raise SqlError(4511, 16, "Create View or Function failed because no column name was specified for "
                               "column %d." % k)
        columns = [Column(c[0], c[1], c[2]) for c in cols]
        self.con.execute('CREATE VIEW %s (%s) AS %s' % (_q(name), ', '.join(_q(c.name) for c in columns),
                                                        self.render(body, Scope())))
        definition = {'name': name, 'columns': [c.definition() for c in columns], 'text': self.source_text(toks),
                      'check_option': check}
        self.con.execute('INSERT INTO __ts_views VALUES (?, ?)', (name.lower(), json.dumps(definition)))
        self.out.statement_done(0, None)

    def create_synonym(self, toks):
        """CREATE SYNONYM name FOR [database.][schema.]object: the object may not exist yet."""
        name, i = _object_name(toks, 2)
        if i >= len(toks) or not kw(toks[i], 'FOR'):
            raise _syntax(toks[i] if i < len(toks) else toks[-1])
        parts, j = [], i + 1
        while j < len(toks):
            if toks[j][1] == '.':
                j += 1
                continue
            parts.append(_name(toks[j]))
            j += 1
        if not parts or len(parts) > 4:
            raise _syntax(toks[-1])
        if self.object_exists(name):
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        target = parts[-1]
        definition = {'name': name, 'base': '.'.join('[%s]' % p.replace(']', ']]') for p in parts), 'target': target}
        self.con.execute('INSERT INTO __ts_synonyms VALUES (?, ?)', (name.lower(), json.dumps(definition)))
        # reading through the synonym: a SQLite view of its object
        self.con.execute('CREATE VIEW %s AS SELECT * FROM %s' % (_q(name), _q(target)))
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

    def column_definitions(self, toks, i, scope, fks=None):
        """The parenthesised column list at toks[i]: (Columns, SQLite column
        definitions, SQLite table constraints). FOREIGN KEY and REFERENCES
        constraints are appended to fks (refused where fks is None)."""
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
                elif kw(body[0], 'FOREIGN') and len(body) > 2 and kw(body[1], 'KEY') and body[2][1] == '(':
                    e = self._close_paren(body, 2)
                    cols = [_name(g[0]) for g in self._split_commas(body[3:e])]
                    self._references(body, e + 1, cols, _name(d[1]) if j else None, fks)
                continue
            cname = _name(d[0])
            t, j = parse_type(d, 1)
            col = Column(cname, t)
            if kw(d[1], 'ROWVERSION', 'TIMESTAMP'):
                col.rowversion, col.nullable = True, False
            extra = []
            constraint = None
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
                    col.key = True
                    j += 1
                elif kw(tok, 'UNIQUE'):
                    extra.append('UNIQUE')
                    col.key = True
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
                    constraint = _name(d[j] if j < len(d) else None)
                    j += 1
                    continue
                elif kw(tok, 'FOREIGN') and j + 1 < len(d) and kw(d[j + 1], 'KEY'):
                    j += 2
                    continue
                elif kw(tok, 'REFERENCES'):
                    j = self._references(d, j, [cname], constraint, fks) - 1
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

    def _references(self, d, j, cols, constraint, fks):
        """REFERENCES table [(columns)] [ON DELETE|UPDATE action]... at d[j]; returns the next index."""
        if fks is None:
            raise SqlError(40000, 16, "This server supports FOREIGN KEY constraints in CREATE TABLE only.")
        if j >= len(d) or not kw(d[j], 'REFERENCES'):
            raise _syntax(d[j] if j < len(d) else d[-1])
        ref, j = _object_name(d, j + 1)
        ref_cols = []
        if j < len(d) and d[j][1] == '(':
            e = self._close_paren(d, j)
            ref_cols = [_name(g[0]) for g in self._split_commas(d[j + 1:e])]
            j = e + 1
        actions = {'DELETE': 'NO ACTION', 'UPDATE': 'NO ACTION'}
        while j + 2 < len(d) and kw(d[j], 'ON') and kw(d[j + 1], 'DELETE', 'UPDATE'):
            what = d[j + 1][1].upper()
            if kw(d[j + 2], 'CASCADE'):
                actions[what], j = 'CASCADE', j + 3
            elif j + 3 < len(d) and kw(d[j + 2], 'NO') and kw(d[j + 3], 'ACTION'):
                actions[what], j = 'NO ACTION', j + 4
            elif j + 3 < len(d) and kw(d[j + 2], 'SET') and kw(d[j + 3], 'NULL', 'DEFAULT'):
                actions[what], j = 'SET ' + d[j + 3][1].upper(), j + 4
            else:
                raise _syntax(d[j + 2])
        if j < len(d) and kw(d[j], 'NOT') and j + 2 < len(d) and kw(d[j + 1], 'FOR'):
            j += 3                   # NOT FOR REPLICATION
        fks.append({'name': constraint, 'columns': cols, 'ref_table': ref, 'ref_columns': ref_cols,
                    'on_delete': actions['DELETE'], 'on_update': actions['UPDATE']})
        return j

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
            output, default, optional = False, None, hasattr(t, 'sqlite_defs')    # a table type may be left out
            while j < len(p):
                if kw(p[j], 'OUTPUT', 'OUT'):
                    output = True
                elif kw(p[j], 'READONLY'):
                    pass
                elif p[j][1] == '=' and j + 1 < len(p):
                    j += 1
                    optional = True
                    if p[j][0] == 'op' and p[j][1] in ('-', '+') and j + 1 < len(p) and p[j + 1][0] == 'num':
                        default = p[j][1] + p[j + 1][1]
                        j += 1
                    else:
                        default = p[j][1] if p[j][0] != 'ident' or p[j][1].upper() != 'NULL' else None
                j += 1
            params.append([p[0][1], t.sql(), output, default, optional])
        if self.object_exists(name):
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        body = [list(t) for t in toks[as_at + 1:]]
        definition = {'name': name, 'params': params, 'body': body, 'text': self.source_text(toks)}
        self.con.execute('INSERT INTO __ts_procs VALUES (?, ?)', (name.lower(), json.dumps(definition)))
        self.out.statement_done(0, None)

    def do_drop(self, toks, scope):
        if len(toks) < 3:
            raise _syntax(toks[-1])
        what = toks[1][1].upper()
        if what == 'INDEX':
            return self.drop_index(toks)
        i = 2
        if_exists = False
        if kw(toks[i], 'IF') and i + 1 < len(toks) and kw(toks[i + 1], 'EXISTS'):
            if_exists, i = True, i + 2
        for group in self._split_commas(toks[i:]):
            name, _ = _object_name(group, 0)
            if what == 'TABLE':
                if self.con.execute('SELECT 1 FROM __ts_catalog WHERE name = ?', (name.lower(),)).fetchone() is None:
                    if if_exists:
                        continue
                    raise SqlError(3701, 11, "Cannot drop the table '%s', because it does not exist or you do not "
                                   "have permission." % name)
                if self.referencing(name):
                    raise SqlError(3726, 16, "Could not drop object '%s' because it is referenced by a FOREIGN KEY "
                                   "constraint." % name)
                self.con.execute('DROP TABLE %s' % _q(name))
                self.con.execute('DELETE FROM __ts_catalog WHERE name = ?', (name.lower(),))
            elif what == 'TYPE':
                if self.table_type(name) is None:
                    if if_exists:
                        continue
                    raise SqlError(218, 16, "Cannot find the type '%s', because it does not exist or you do not "
                                   "have permission." % name)
                self.con.execute('DELETE FROM __ts_types WHERE name = ?', (name.lower(),))
            elif what == 'VIEW':
                if self.view(name) is None:
                    if if_exists:
                        continue
                    raise SqlError(3701, 11, "Cannot drop the view '%s', because it does not exist or you do not "
                                   "have permission." % name)
                self.con.execute('DROP VIEW %s' % _q(name))
                self.con.execute('DELETE FROM __ts_views WHERE name = ?', (name.lower(),))
            elif what == 'SYNONYM':
                if self.synonym(name) is None:
                    if if_exists:
                        continue
                    raise SqlError(3701, 11, "Cannot drop the synonym '%s', because it does not exist or you do "
                                   "not have permission." % name)
                self.con.execute('DROP VIEW IF EXISTS %s' % _q(name))
                self.con.execute('DELETE FROM __ts_synonyms WHERE name = ?', (name.lower(),))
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
