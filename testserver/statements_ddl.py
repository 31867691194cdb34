"""CREATE and DROP of tables, indexes, procedures, views and synonyms (methods of Engine)."""
import json
import re
import zlib

from .sqltypes import parse_type
from .lexer import kw, tokenize
from .errors import SqlError
from .unsupported import unsupported
from .sqlcommon import Column, Table, Scope, catalog_of, local_temporary, _syntax, _name, _object_name, _q, foreign_key_id
from .sqlcommon import _object_schema, index_storage_name, index_own_name
from .exprtypes import sqlite_collation
from . import collations
from .sqlcommon import TEXT_TYPES, procedures_of
from .procedure_check import check_body, check_parameters
from . import functions


# a foreign key as SQLite keeps it: deferred, the server checks after each statement and names the constraint
_FK_CLAUSE = re.compile(r',\s*FOREIGN KEY \([^)]*\) REFERENCES "(?:[^"]|"")*" \([^)]*\)'
                        r'(?: ON (?:DELETE|UPDATE) (?:CASCADE|SET NULL|SET DEFAULT))* DEFERRABLE INITIALLY DEFERRED')


# words that end a column's DEFAULT expression (the next part of its definition)
_COLUMN_WORDS = ('NOT', 'NULL', 'PRIMARY', 'UNIQUE', 'CHECK', 'CONSTRAINT', 'REFERENCES', 'FOREIGN', 'IDENTITY',
                 'COLLATE', 'CLUSTERED', 'NONCLUSTERED', 'ROWGUIDCOL', 'SPARSE')


def _default_text(expr):
    """The text of a DEFAULT expression as the catalog keeps it: literals with N, calls as name()."""
    out = ''
    for x in expr:
        text = ("N'%s'" % x[1].replace("'", "''")) if x[0] in ('str', 'nstr') else x[1]
        glue = out and out not in ('-', '+') and not out.endswith('(') and text not in ('(', ')', ',')
        out += (' ' if glue else '') + text
    return out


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
        if len(toks) > 1 and kw(toks[1], 'SCHEMA'):
            return self.create_schema(toks)
        if len(toks) > 1 and kw(toks[1], 'FUNCTION'):
            return functions.create_function(self, toks)
        j = 1
        while j < len(toks) and kw(toks[j], 'UNIQUE', 'CLUSTERED', 'NONCLUSTERED'):
            j += 1
        if j < len(toks) and kw(toks[j], 'INDEX'):
            return self.create_index(toks, j, scope)
        raise unsupported('CREATE %s' % (toks[1][1] if len(toks) > 1 else ''))

    def create_index(self, toks, j, scope):
        """CREATE [UNIQUE] [CLUSTERED | NONCLUSTERED] INDEX name ON table (columns) [INCLUDE (columns)]
        [WHERE filter]: the name belongs to the table, the index is NONCLUSTERED unless it says otherwise, and a
        table has one clustered index at most (1902). The INCLUDE columns are kept in the catalog (a
        nonclustered index's leaf level holds them; the storage needs them nowhere)."""
        words = [t[1].upper() for t in toks[1:j]]
        unique, clustered = 'UNIQUE' in words, 'CLUSTERED' in words
        if 'CLUSTERED' in words and 'NONCLUSTERED' in words:
            raise _syntax(toks[j - 1])
        name = _name(toks[j + 1] if j + 1 < len(toks) else None)
        if j + 2 >= len(toks) or not kw(toks[j + 2], 'ON'):
            raise _syntax(toks[min(j + 2, len(toks) - 1)])
        table, k = _object_name(toks, j + 3)
        tab = self.table(table)
        if k >= len(toks) or toks[k][1] != '(':
            raise _syntax(toks[min(k, len(toks) - 1)])
        end = self._close_paren(toks, k)
        keys = [_name(g[0]).lower() for g in self._split_commas(toks[k + 1:end]) if g]
        included, rest = [], toks[end + 1:]
        if rest and kw(rest[0], 'INCLUDE'):
            if len(rest) < 2 or rest[1][1] != '(':
                raise _syntax(rest[min(1, len(rest) - 1)])
            e = self._close_paren(rest, 1)
            for g in self._split_commas(rest[2:e]):
                col = tab.column(_name(g[0]))
                if col is None:
                    raise SqlError(1911, 16, "Column name '%s' does not exist in the target table or view."
                                   % g[0][1])
                if col.name.lower() in keys or col.name in included:
                    raise SqlError(1909, 16, "Cannot use duplicate column names in index. Column name '%s' listed "
                                   "more than once." % col.name)
                included.append(col.name)
            rest = rest[e + 1:]
        existing = [index_own_name(r[0]) for r in self.con.execute(
            "SELECT name FROM pragma_index_list(?) WHERE origin = 'c'", (tab.name,))]
        keys = self.key_indexes(tab.name)
        if any(n.lower() == name.lower() for n, _ in existing) or any(n.lower() == name.lower() for n, _, _ in keys):
            raise SqlError(1913, 16, "The operation failed because an index or statistics with name '%s' already "
                           "exists on table '%s'." % (name, self.full_name(tab.name).split(".", 1)[-1]))
        if clustered:
            held = next((n for n, c in existing if c), None)
            if held is None and self._clustered_key(tab.name):
                held = next(n for n, origin, _ in keys if origin == 'pk')
            if held is not None:
                raise SqlError(1902, 16, "Cannot create more than one clustered index on table '%s'. Drop the "
                               "existing clustered index '%s' before creating another."
                               % (self.full_name(tab.name).split(".", 1)[-1], held))
        stored = index_storage_name(tab.name, name, clustered)
        self.con.execute('CREATE %s INDEX %s ON %s' % ('UNIQUE' if unique else '', _q(stored),
                                                        self.render(toks[j + 3:end + 1] + rest, scope)))
        if included:
            catalog = catalog_of(tab.name)
            row = self.con.execute('SELECT definition FROM %s WHERE name = ?' % catalog, (tab.name.lower(),))
            definition = json.loads(row.fetchone()[0])
            definition.setdefault('included', []).append([name, included])
            self.con.execute('UPDATE %s SET definition = ? WHERE name = ?' % catalog,
                             (json.dumps(definition), tab.name.lower()))
        self.out.statement_done(0, None)

    def _clustered_key(self, table):
        """Whether the table's primary key is its clustered index (as it is unless declared NONCLUSTERED)."""
        if not self.con.execute('SELECT 1 FROM pragma_table_info(?) WHERE pk > 0', (table,)).fetchone():
            return False
        row = self.con.execute('SELECT definition FROM %s WHERE name = ?' % catalog_of(table),
                               (table.lower(),)).fetchone()
        return not (row and json.loads(row[0]).get('pk_nonclustered'))

    def drop_index(self, toks):
        """DROP INDEX [IF EXISTS] index ON [schema.]table, and the form before
        2005, DROP INDEX [schema.]table.index; several, comma-separated.
        Index names belong to their table. The index of a PRIMARY KEY or
        UNIQUE constraint is not dropped this way (3723)."""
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
            master = 'sqlite_temp_master' if local_temporary(table) else 'sqlite_master'
            row = next((r for r in self.con.execute(
                "SELECT name, tbl_name FROM %s WHERE type = 'index' AND sql IS NOT NULL AND lower(tbl_name) = "
                "lower(?)" % master, (table,)) if index_own_name(r[0])[0].lower() == index.lower()), None)
            key = next((k for k in self.key_indexes(table) if k[0].lower() == index.lower()), None) \
                if row is None else None
            if key is not None:
                raise SqlError(3723, 16, "An explicit DROP INDEX is not allowed on index '%s.%s'. It is being used "
                               "for %s constraint enforcement." % (table, key[0], 'PRIMARY KEY' if key[1] == 'pk'
                                                                   else 'UNIQUE KEY'), state=4)
            if row is None:
                if if_exists:
                    continue
                raise SqlError(3701, 11, "Cannot drop the index '%s.%s', because it does not exist or you do not "
                               "have permission." % (table, index))
            self.con.execute('DROP INDEX %s.%s' % ('temp' if local_temporary(table) else 'main', _q(row[0])))
            self._forget_included(row[1], index_own_name(row[0])[0])
        self.out.statement_done(0, None)

    def _forget_included(self, table, index):
        """Removes the INCLUDE columns that the catalog keeps for a dropped index."""
        catalog = catalog_of(table)
        row = self.con.execute('SELECT definition FROM %s WHERE name = ?' % catalog, (table.lower(),)).fetchone()
        definition = json.loads(row[0]) if row else {}
        kept = [x for x in definition.get('included', ()) if x[0].lower() != index.lower()]
        if len(kept) != len(definition.get('included', ())):
            definition['included'] = kept
            self.con.execute('UPDATE %s SET definition = ? WHERE name = ?' % catalog,
                             (json.dumps(definition), table.lower()))

    def create_schema(self, toks):
        """CREATE SCHEMA name [AUTHORIZATION owner], alone in its batch (the
        check before the batch refuses schema elements): a schema owned by
        dbo, with the next free id from 5 on."""
        name = _name(toks[2] if len(toks) > 2 else None)
        if self.schema_id(name) is not None:
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        if len(toks) > 3 and kw(toks[3], 'AUTHORIZATION'):
            owner = _name(toks[4] if len(toks) > 4 else None)
            if owner.lower() != 'dbo':
                raise SqlError(15151, 16, "Cannot find the user '%s', because it does not exist or you do not "
                               "have permission." % owner)
        used = [r[0] for r in self.con.execute("SELECT json_extract(definition, '$.id') FROM main.__ts_schemas")]
        definition = {'name': name, 'id': max(used + [4]) + 1}
        self.con.execute('INSERT INTO main.__ts_schemas VALUES (?, ?)', (name.lower(), json.dumps(definition)))
        self.out.statement_done(0, None)

    def schema_of_new(self, toks, name):
        """The schema id of an object that CREATE names at toks[2] (None for dbo):
        an unknown schema, and sys and INFORMATION_SCHEMA, are 2760. This
        server keeps one name space for all schemas, so an object of the
        name of one in another schema is refused by name."""
        schema = None if local_temporary(name) else _object_schema(toks, 2)
        sid = 1 if schema is None else self.schema_id(schema)
        if sid is None or sid in (3, 4):
            raise SqlError(2760, 16, 'The specified schema name "%s" either does not exist or you do not have '
                           'permission to use it.' % schema)
        other = self.object_schema_id(name)
        if other is not None and other != sid:
            raise unsupported('objects of one name in two schemas')
        return None if sid == 1 else sid

    def create_table(self, toks, scope):
        name, i = _object_name(toks, 2)
        schema_id = self.schema_of_new(toks, name)
        if self.object_exists(name):
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        fks, checks, names = [], [], {}
        columns, sqlite_defs, table_constraints = self.column_definitions(toks, i, scope, fks, checks, names)
        self._constraint_names_free(
            ([names['pk']] if 'pk' in names else []) + [n for n, _ in names.get('unique', ())] +
            list(names.get('default', {}).values()) + [c['name'] for c in checks if c['name']] +
            [f['name'] for f in fks if f['name']])
        fks = self.check_foreign_keys(name, columns, table_constraints, fks)
        sqlite_fks = [_fk_clause(fk) for fk in fks]
        sqlite_checks = self.check_constraints(name, columns, checks)
        if local_temporary(name) and any(not local_temporary(fk['ref_table']) for fk in fks):
            raise unsupported('FOREIGN KEY constraints from a #temporary table to a permanent table')
        self.forget_identity(name)
        if name.startswith('##'):
            self.global_temps.add(name.lower())
        self.con.execute('CREATE %s %s (%s)' % ('TEMP TABLE' if local_temporary(name) else 'TABLE', _q(name),
                                                ', '.join(sqlite_defs + table_constraints + sqlite_fks + sqlite_checks)))
        definition = {'name': name, 'columns': [c.definition() for c in columns]}
        if any(kw(a, 'PRIMARY') and kw(b, 'KEY') and kw(c, 'NONCLUSTERED') for a, b, c in zip(toks, toks[1:],
                                                                                          toks[2:])):
            definition['pk_nonclustered'] = True
        if schema_id is not None:
            definition['schema_id'] = schema_id
        if names:
            definition['constraint_names'] = names
        if fks:
            definition['foreign_keys'] = fks
        if checks:
            definition['checks'] = checks
        catalog = catalog_of(name)
        self.con.execute('INSERT INTO %s VALUES (?, ?)' % catalog, (name.lower(), json.dumps(definition)))
        if fks:
            # a constraint without a name gets SQL Server's form of one: FK__table__column__<object id>
            rowid = self.con.execute('SELECT rowid FROM %s WHERE name = ?' % catalog, (name.lower(),)).fetchone()[0]
            for k, fk in enumerate(fks, 1):
                if not fk['name']:
                    fk['name'] = 'FK__%s__%s__%08X' % (name[:8], fk['columns'][0][:8], foreign_key_id(rowid, k))
            self.con.execute('UPDATE %s SET definition = ? WHERE name = ?' % catalog,
                             (json.dumps(definition), name.lower()))
        self.out.statement_done(0, None)

    def _constraint_names_free(self, declared):
        """A constraint is an object of its schema: a declared name that another object or constraint has, or
        that the statement gives twice, is 2714, and SQL Server adds 1750."""
        seen = set()
        for n in declared:
            if n.lower() in seen or self.object_exists(n):
                e = SqlError(2714, 16, "There is already an object named '%s' in the database." % n, state=5)
                e.followed = [SqlError(1750, 16, 'Could not create constraint or index. See previous errors.',
                                       state=0)]
                raise e
            seen.add(n.lower())

    def constraint_exists(self, name):
        """Whether a table has a constraint of this name that was declared or, for a foreign key or CHECK, made
        (the keys' and DEFAULTs' made names hold the table's name and a hash; no declared name is checked
        against them)."""
        low = name.lower()
        for text in self.catalog_definitions('"constraint_names"'):
            names = json.loads(text).get('constraint_names') or {}
            if low in [n.lower() for n in [names.get('pk') or ''] + [u[0] for u in names.get('unique', ())] +
                       list((names.get('default') or {}).values())]:
                return True
        for holding, key in (('"foreign_keys"', 'foreign_keys'), ('"checks"', 'checks')):
            for text in self.catalog_definitions(holding):
                if any((c.get('name') or '').lower() == low for c in json.loads(text).get(key, ())):
                    return True
        return False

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
                tab = self.con.execute('SELECT definition FROM %s WHERE name = ?' % catalog_of(ref),
                                       (ref.lower(),)).fetchone()
                if tab is not None and local_temporary(ref) and not local_temporary(name):
                    raise SqlError(1766, 16, 'Foreign key references to temporary tables are not supported.')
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

    def table_keys(self, name, filtered=False):
        """The primary key and UNIQUE column sets of an existing table, in key order (lower case); a filtered
        unique index's only when filtered is true, then as (columns, the storage's text of its filter)."""
        keys = []
        for il in self.con.execute('SELECT name, "unique", partial FROM pragma_index_list(?)', (name,)).fetchall():
            if il[1] and (filtered or not il[2]):
                key = [r[0].lower() for r in self.con.execute(
                    'SELECT name FROM pragma_index_info(?) ORDER BY seqno', (il[0],))]
                keys.append((key, self._index_filter(il[0]) if il[2] else None) if filtered else key)
        pk = self.con.execute('SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk', (name,)).fetchall()
        if pk and [r[0].lower() for r in pk] not in [k[0] if filtered else k for k in keys]:
            pk = [r[0].lower() for r in pk]
            keys.insert(0, (pk, None) if filtered else pk)
        return keys

    def _index_filter(self, index):
        """The WHERE condition of a filtered index, as the storage keeps it."""
        row = self.con.execute("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ? UNION ALL "
                               "SELECT sql FROM sqlite_temp_master WHERE type = 'index' AND name = ?",
                               (index, index)).fetchone()
        m = re.search(r'\)\s+WHERE\s', row[0] if row and row[0] else '', re.IGNORECASE)
        return row[0][m.end():] if m else '1'

    def do_alter(self, toks, scope):
        """ALTER TABLE t [WITH CHECK | NOCHECK] ADD [CONSTRAINT n] FOREIGN KEY (...) REFERENCES ...
        | CHECK (condition) [, ...] and ALTER TABLE t DROP CONSTRAINT n of a foreign key or a CHECK."""
        if len(toks) < 4 or not kw(toks[1], 'TABLE'):
            raise unsupported('this form of ALTER TABLE (only ADD and DROP CONSTRAINT)')
        name, i = _object_name(toks, 2)
        row = self.con.execute('SELECT rowid, definition FROM %s WHERE name = ?' % catalog_of(name),
                               (name.lower(),)).fetchone()
        if row is None:
            raise SqlError(4902, 16, 'Cannot find the object "%s" because it does not exist or you do not have '
                           'permissions.' % name)
        if local_temporary(name):
            raise unsupported('ALTER TABLE of #temporary tables')
        rowid, d = row[0], json.loads(row[1])
        current = d.get('foreign_keys', [])
        checks = d.get('checks', [])
        nocheck = False
        if i + 1 < len(toks) and kw(toks[i], 'WITH') and kw(toks[i + 1], 'CHECK', 'NOCHECK'):
            nocheck = kw(toks[i + 1], 'NOCHECK')
            i += 2
        if i < len(toks) and kw(toks[i], 'ADD'):
            fks, added = [], []
            for group in self._split_commas(toks[i + 1:]):
                j, cname = 0, None
                if kw(group[0], 'CONSTRAINT') and len(group) > 1:
                    cname, j = _name(group[1]), 2
                if j < len(group) and kw(group[j], 'CHECK'):
                    if self._check(group, j, cname, None, added) != len(group):
                        raise _syntax(group[-1])
                    continue
                if not (len(group) > j + 2 and kw(group[j], 'FOREIGN') and kw(group[j + 1], 'KEY') and
                        group[j + 2][1] == '('):
                    if j == 0 and not kw(group[0], 'PRIMARY', 'UNIQUE', 'DEFAULT', 'FOREIGN'):
                        raise unsupported('ALTER TABLE ... ADD of columns')
                    what = group[j][1].upper() if j < len(group) else 'this'
                    raise unsupported('ALTER TABLE ... ADD of %s constraints' % ('PRIMARY KEY' if what == 'PRIMARY'
                                                                              else what))
                if nocheck:
                    raise unsupported('WITH NOCHECK of FOREIGN KEY constraints')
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
                self._constraint_names_free([fk['name']] + ([fk['name']] if fk['name'].lower() in taken else []))
                taken.add(fk['name'].lower())
            d['foreign_keys'] = current + fks
            if added:
                self._add_checks(d, columns, added, nocheck)
        elif i + 1 < len(toks) and kw(toks[i], 'DROP'):
            j = i + 2 if kw(toks[i + 1], 'CONSTRAINT') else i + 1
            cname = _name(toks[j] if j < len(toks) else None)
            keep = [f for f in current if f['name'].lower() != cname.lower()]
            dropped = [c for c in checks if c['name'].lower() == cname.lower()]
            if dropped:
                self._rewrite_table_sql(d['name'], lambda sql: sql.replace(', ' + dropped[0]['sqlite'], ''))
                d['checks'] = [c for c in checks if c is not dropped[0]]
                if not d['checks']:
                    del d['checks']
            elif len(keep) == len(current):
                if self.object_id(cname) is not None:
                    raise unsupported('ALTER TABLE ... DROP CONSTRAINT of this constraint')
                raise SqlError(3728, 16, "'%s' is not a constraint." % cname)
            d['foreign_keys'] = keep
        else:
            raise unsupported('this form of ALTER TABLE (only ADD and DROP CONSTRAINT)')
        if not d['foreign_keys']:
            del d['foreign_keys']
        self._set_foreign_key_clauses(d['name'], d.get('foreign_keys', []))
        self.con.execute('UPDATE %s SET definition = ? WHERE name = ?' % catalog_of(name),
                         (json.dumps(d), name.lower()))
        self.out.statement_done(0, None)

    def _add_checks(self, d, columns, added, nocheck):
        """ALTER TABLE ... ADD CHECK: the constraints join the table's; its rows must
        meet them (547 for the ALTER TABLE statement) unless WITH NOCHECK."""
        checks = d.get('checks', [])
        clauses = self.check_constraints(d['name'], columns, added, first=len(checks) + 1)
        taken = {c['name'].lower() for c in checks}
        for ck in added:
            self._constraint_names_free([ck['name']] + ([ck['name']] if ck['name'].lower() in taken else []))
            taken.add(ck['name'].lower())
            if not nocheck and self.con.execute('SELECT 1 FROM %s WHERE NOT (%s) LIMIT 1'
                                                % (_q(d['name']), ck['test'])).fetchone():
                raise self._check_conflict('ALTER TABLE', d['name'], ck)
        head = ''.join(', ' + c for c in clauses)
        self._rewrite_table_sql(d['name'], lambda sql: _FK_CLAUSE.sub(lambda m: head + m.group(0), sql, count=1)
                                if _FK_CLAUSE.search(sql) else sql[:sql.rindex(')')] + head + ')')
        d['checks'] = checks + added

    def _set_foreign_key_clauses(self, name, fks):
        """Gives the SQLite table these foreign keys. The stored table text changes
        in place (the rows' format stays the same), so the table keeps its rows
        and indexes; the statement's checks then look at the rows it holds."""
        def change(sql):
            head, _, _ = _FK_CLAUSE.sub('', sql).rpartition(')')
            return head + ''.join(', ' + _fk_clause(fk) for fk in fks) + ')'
        self._rewrite_table_sql(name, change)

    def _rewrite_table_sql(self, name, change):
        """Replaces the SQLite text of table name by change(text), in place."""
        sql = change(self.con.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                                      (name,)).fetchone()[0])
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
        schema_id = self.schema_of_new(toks, name)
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
        if schema_id is not None:
            definition['schema_id'] = schema_id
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
        schema_id = self.schema_of_new(toks, name)
        if self.object_exists(name):
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        target = parts[-1]
        definition = {'name': name, 'base': '.'.join('[%s]' % p.replace(']', ']]') for p in parts), 'target': target}
        if schema_id is not None:
            definition['schema_id'] = schema_id
        self.con.execute('INSERT INTO __ts_synonyms VALUES (?, ?)', (name.lower(), json.dumps(definition)))
        # reading through the synonym: a SQLite view of its object
        self.con.execute('CREATE VIEW %s AS SELECT * FROM %s' % (_q(name), _q(target)))
        self.out.statement_done(0, None)

    def create_type(self, toks, scope):
        """CREATE TYPE [schema.]name AS TABLE (columns): a table type for
        table-valued parameters."""
        name, i = _object_name(toks, 2)
        if i + 1 >= len(toks) or not kw(toks[i], 'AS') or not kw(toks[i + 1], 'TABLE'):
            raise unsupported('CREATE TYPE other than AS TABLE')
        if self.table_type(name) is not None:
            raise SqlError(219, 16, "The type '%s' already exists, or you do not have permission to create it."
                           % name)
        schema = _object_schema(toks, 2)
        schema_id = 1 if schema is None else self.schema_id(schema)
        if schema_id is None or schema_id in (3, 4):
            raise SqlError(2760, 16, 'The specified schema name "%s" either does not exist or you do not have '
                           'permission to use it.' % schema)
        columns, sqlite_defs, table_constraints = self.column_definitions(toks, i + 2, scope)
        definition = {'name': name, 'columns': [c.definition() for c in columns],
                      'sqlite': sqlite_defs + table_constraints}
        if schema_id != 1:
            definition['schema_id'] = schema_id       # (types have a name space of their own)
        self.con.execute('INSERT INTO __ts_types VALUES (?, ?)', (name.lower(), json.dumps(definition)))
        self.out.statement_done(0, None)

    def column_definitions(self, toks, i, scope, fks=None, checks=None, names=None):
        """The parenthesised column list at toks[i]: (Columns, SQLite column
        definitions, SQLite table constraints). FOREIGN KEY and REFERENCES
        constraints are appended to fks, CHECK constraints to checks as
        {name, column, condition tokens} (both refused where the list is None).
        names, where given, takes the declared names of the PRIMARY KEY ('pk'),
        UNIQUE constraints ('unique': [name, lower-case columns]) and DEFAULTs
        ('default': {lower-case column: name})."""
        names = {} if names is None else names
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
                    extra = self._top_level(body, 0, lambda t: kw(t, 'WITH', 'ON'))
                    if extra >= 0:
                        raise unsupported('%s of PRIMARY KEY and UNIQUE constraints' % (
                            'index options (WITH ...)' if kw(body[extra], 'WITH') else 'filegroups (ON ...)'))
                    table_constraints.append(self.render(body, scope))
                    if j:
                        k = 2 if len(body) > 2 and kw(body[1], 'KEY') else 1
                        e = self._close_paren(body, k) if k < len(body) and body[k][1] == '(' else k
                        cols = [_name(g[0]).lower() for g in self._split_commas(body[k + 1:e]) if g]
                        if kw(body[0], 'PRIMARY'):
                            names['pk'] = _name(d[1])
                        else:
                            names.setdefault('unique', []).append([_name(d[1]), cols])
                elif kw(body[0], 'FOREIGN') and len(body) > 2 and kw(body[1], 'KEY') and body[2][1] == '(':
                    e = self._close_paren(body, 2)
                    cols = [_name(g[0]) for g in self._split_commas(body[3:e])]
                    self._references(body, e + 1, cols, _name(d[1]) if j else None, fks)
                elif kw(body[0], 'CHECK'):
                    if self._check(body, 0, _name(d[1]) if j else None, None, checks) != len(body):
                        raise _syntax(body[-1])
                else:
                    raise unsupported('table-level DEFAULT constraints (DEFAULT ... FOR column)'
                                      if kw(body[0], 'DEFAULT') else '%s constraints' % body[0][1].upper())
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
                elif kw(tok, 'NOT') and j + 2 < len(d) and kw(d[j + 1], 'FOR') and kw(d[j + 2], 'REPLICATION'):
                    j += 2               # NOT FOR REPLICATION: no replication here
                elif kw(tok, 'NULL'):
                    col.nullable = True
                elif kw(tok, 'PRIMARY'):
                    extra.append('PRIMARY KEY')
                    col.nullable = False
                    col.key = True
                    j += 1
                    if constraint:
                        names['pk'], constraint = constraint, None
                elif kw(tok, 'UNIQUE'):
                    extra.append('UNIQUE')
                    col.key = True
                    if constraint:
                        names.setdefault('unique', []).append([constraint, [cname.lower()]])
                        constraint = None
                elif kw(tok, 'DEFAULT'):
                    k = j + 1
                    if k < len(d) and d[k][1] == '(':
                        e = self._close_paren(d, k)
                        expr = d[k + 1:e]
                        j = e
                    else:
                        # an expression without parentheses around it: DEFAULT GETDATE(), DEFAULT -1
                        e = k + 1 if k < len(d) and kw(d[k], 'NULL') else k
                        while e < len(d) and not kw(d[e], *_COLUMN_WORDS):
                            e = self._close_paren(d, e) + 1 if d[e][1] == '(' else e + 1
                        expr = d[k:e]
                        j = e - 1
                    if not expr:
                        raise _syntax(d[k] if k < len(d) else d[-1])
                    col.default = _default_text(expr)
                    if constraint:
                        names.setdefault('default', {})[cname.lower()], constraint = constraint, None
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
                    constraint = None           # a CONSTRAINT name names the one constraint after it
                elif kw(tok, 'CHECK'):
                    j = self._check(d, j, constraint, cname, checks) - 1
                    constraint = None
                elif kw(tok, 'CLUSTERED', 'NONCLUSTERED'):
                    pass
                elif kw(tok, 'ROWGUIDCOL', 'SPARSE', 'FILESTREAM', 'MASKED', 'ENCRYPTED', 'GENERATED', 'HIDDEN',
                        'PERSISTED'):
                    raise unsupported('the column option %s' % tok[1].upper())
                else:
                    raise _syntax(tok)
                j += 1
            if col.collation is not None:
                if t.name not in TEXT_TYPES:
                    raise SqlError(447, 16, "Expression type %s is invalid for COLLATE clause." % t.name)
                t.collation = collations.lookup(col.collation)
            columns.append(col)
            coll = sqlite_collation(t, col.collation)
            # float and real columns without SQLite's REAL affinity: that one writes integral values as
            # integers, which turns -0.0 into 0; the values stored are Python floats either way
            declared = '' if t.name in ('float', 'real') else t.sqlite_affinity
            sqlite_defs.append('%s %s %s %s %s' % (_q(cname), declared, 'COLLATE ' + coll if coll else '',
                                                   '' if col.nullable else 'NOT NULL', ' '.join(extra)))
        if not columns:
            raise _syntax(toks[end])
        for text in table_constraints:
            if text.upper().startswith('PRIMARY'):
                # the columns of a primary key take no NULL, whatever their definitions say
                keys = self._declared_keys([], [text])[0]
                for k, c in enumerate(columns):
                    if c.name.lower() in keys and c.nullable:
                        c.nullable = False
                        sqlite_defs[k] += ' NOT NULL'
        return columns, sqlite_defs, table_constraints

    def _check(self, d, j, constraint, column, checks):
        """CHECK [NOT FOR REPLICATION] (condition) at d[j]; returns the next index."""
        if checks is None:
            raise unsupported('CHECK constraints in table types')
        k = j + 1
        if kw(d[k] if k < len(d) else None, 'NOT') and k + 2 < len(d) and kw(d[k + 1], 'FOR'):
            k += 3                   # NOT FOR REPLICATION
        if k >= len(d) or d[k][1] != '(':
            raise _syntax(d[k] if k < len(d) else d[-1])
        e = self._close_paren(d, k)
        if e == k + 1:
            raise _syntax(d[e])
        checks.append({'name': constraint, 'column': column, 'condition': d[k + 1:e]})
        return e + 1

    def check_constraints(self, name, columns, checks, first=1):
        """The SQLite CHECK clauses of a table's new constraints (first: the number of
        the first of the table's constraints); names the constraints that have none as
        SQL Server does (CK__table__column__<number>, CK__table__<number>). Each
        check keeps its clause ('sqlite') and its condition in SQLite ('test')."""
        known = {c.name.lower(): c.name for c in columns}
        tab = Table(name, columns)
        clauses = []
        for k, ck in enumerate(checks, first):
            used = {known[t[1].lower()] for t in ck['condition']
                    if t[0] in ('ident', 'qident') and t[1].lower() in known}
            if ck['column'] is not None and used - {ck['column']}:
                raise SqlError(8141, 16, "Column CHECK constraint for column '%s' references another column, "
                               "table '%s'." % (ck['column'], name))
            if not ck['name']:
                number = zlib.crc32(('%s.%d' % (name.lower(), k)).encode()) & 0x7FFFFFFF
                ck['name'] = ('CK__%s__%s__%08X' % (name[:8], ck['column'][:8], number) if ck['column'] else
                              'CK__%s__%08X' % (name[:8], number))
            saved = self.ctx_tables
            self.ctx_tables = [(tab, name)]
            try:
                sql = self.render(ck['condition'], Scope(), self.exact_numeric_columns([(tab, name)]))
            finally:
                self.ctx_tables = saved
            clauses.append('CONSTRAINT %s CHECK (%s)' % (_q(ck['name']), sql))
            ck['sqlite'], ck['test'] = clauses[-1], sql
            ck['column'] = ck['column'] or (used.pop() if len(used) == 1 else None)
            ck['condition'] = ' '.join(t[1] for t in ck['condition'])
        return clauses

    def check_violation(self, constraint):
        """Error 547 for a row that the CHECK constraint of this name refused."""
        verb = (self.statement_tokens[0][1].upper() if self.statement_tokens and
                self.statement_tokens[0][0] == 'ident' else 'INSERT')
        for text in self.catalog_definitions('"checks"'):
            d = json.loads(text)
            for ck in d['checks']:
                if ck['name'].lower() == constraint.lower():
                    return self._check_conflict(verb, d['name'], ck)
        return SqlError(547, 16, 'The %s statement conflicted with the CHECK constraint "%s".' % (verb, constraint))

    def _check_conflict(self, verb, table, ck):
        return SqlError(547, 16, 'The %s statement conflicted with the CHECK constraint "%s". The conflict occurred '
                        'in database "%s", table "dbo.%s"%s.'
                        % (verb, ck['name'], 'tempdb' if table.startswith('#') else self.database, table,
                           ", column '%s'" % ck['column'] if ck['column'] else ''))

    def _references(self, d, j, cols, constraint, fks):
        """REFERENCES table [(columns)] [ON DELETE|UPDATE action]... at d[j]; returns the next index."""
        if fks is None:
            raise unsupported('FOREIGN KEY constraints outside CREATE TABLE')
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
        schema_id = self.schema_of_new(toks, name)
        params, checked = [], []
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
            # the name as it compares, ..., and as it was declared
            params.append([p[0][1], t.sql(), output, default, optional, getattr(p[0][1], 'spelled', p[0][1])])
            checked.append((p[0], t))
        use = next((t for t in toks[as_at + 1:] if t[0] == 'ident' and t[1].upper() == 'USE'), None)
        if use is not None:
            # USE is a reserved word: unquoted it starts a USE statement, which no procedure may hold
            e = SqlError(154, 15, 'a USE database statement is not allowed in a procedure, function or trigger.',
                         abort_batch=True)
            e.line = use[2]
            raise e
        # the body is parsed and bound now, as SQL Server compiles it (procedure_check.py)
        check_parameters(name, [p for p, _ in checked])
        check_body(self, name, [(p[1], t) for p, t in checked], toks[as_at + 1:])
        if self.object_exists(name):
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        body = [list(t) for t in toks[as_at + 1:]]
        definition = {'name': name, 'params': params, 'body': body, 'text': self.source_text(toks)}
        if schema_id is not None:
            definition['schema_id'] = schema_id
        self.con.execute('INSERT INTO %s VALUES (?, ?)' % procedures_of(name), (name.lower(), json.dumps(definition)))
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
                if self.con.execute('SELECT 1 FROM %s WHERE name = ?' % catalog_of(name),
                                    (name.lower(),)).fetchone() is None:
                    if if_exists:
                        continue
                    raise SqlError(3701, 11, "Cannot drop the table '%s', because it does not exist or you do not "
                                   "have permission." % name)
                if self.referencing(name):
                    raise SqlError(3726, 16, "Could not drop object '%s' because it is referenced by a FOREIGN KEY "
                                   "constraint." % name)
                self.con.execute('DROP TABLE %s' % _q(name))
                self.con.execute('DELETE FROM %s WHERE name = ?' % catalog_of(name), (name.lower(),))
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
                self.con.execute('DELETE FROM %s WHERE name = ?' % procedures_of(name), (name.lower(),))
            elif what == 'FUNCTION':
                functions.drop_function(self, name, if_exists)
            else:
                raise unsupported('DROP %s' % what)
        self.out.statement_done(0, None)
