"""User-defined functions: CREATE FUNCTION and DROP FUNCTION of scalar functions whose body is one RETURN of an
expression (type FN) and of inline table-valued functions (type IF), and their calls.

A call is expanded in the batch's tokens before anything else reads them: `dbo.f(1, N'x')` in an expression
becomes `CAST((body) AS type)` with each parameter replaced by `CAST((argument) AS its type)`, and
`FROM dbo.tvf(3) [AS x]` becomes `FROM (query) AS x` (the function's name without an alias), each parameter
replaced so. A function that calls another is expanded again, 32 levels deep at most (217), as SQL Server
nests them. The functions are kept in __ts_functions (name, definition as JSON) and listed by the catalog
views of sysviews (sysobjects, syscolumns, sys.objects, sys.all_parameters, INFORMATION_SCHEMA.ROUTINES and
PARAMETERS)."""
import json

from .allowlist import unsupported
from .errors import SqlError
from .lexer import VarName, kw, tokenize
from .sqlcommon import Scope, _name, _object_name, _syntax

FUNCTION_IDS = 6000000       # object ids: FUNCTION_IDS + rowid

# words after which a name followed by ( is a call of a scalar function
_VALUE_AFTER = frozenset(('SELECT', 'WHERE', 'AND', 'OR', 'NOT', 'THEN', 'ELSE', 'WHEN', 'CASE', 'RETURN', 'PRINT',
                          'HAVING', 'BY', 'DISTINCT', 'IS'))

NESTING_LIMIT = 32
EXPANDED_LIMIT = 200000    # tokens of a statement with its calls expanded: the work stays bounded


def _nesting_error():
    return SqlError(217, 16, 'Maximum stored procedure, function, trigger, or view nesting level exceeded '
                    '(limit 32).', abort_batch=True)


def _strip_semicolons(toks):
    while toks and toks[-1][1] == ';':
        toks = toks[:-1]
    return toks


def create_function(engine, toks):
    """CREATE FUNCTION [schema.]name ([@p type [= default], ...]) RETURNS type [WITH ...] AS BEGIN RETURN expr
    END, or RETURNS TABLE [WITH ...] AS RETURN [(] select [)]."""
    name, i = _object_name(toks, 2)
    schema_id = engine.schema_of_new(toks, name)
    if i >= len(toks) or toks[i][1] != '(':
        raise _syntax(toks[min(i, len(toks) - 1)])
    close = engine._close_paren(toks, i)
    params = []
    for p in engine._split_commas(toks[i + 1:close]):
        if not p or p[0][0] != 'var':
            raise _syntax(p[0] if p else toks[i])
        t, j = engine.declared_type(p, 2 if len(p) > 1 and kw(p[1], 'AS') else 1)
        if hasattr(t, 'sqlite_defs'):
            raise unsupported('table-valued parameters of functions')
        if j < len(p):
            raise unsupported('defaults and options of function parameters')
        if any(q[0] == p[0][1] for q in params):
            raise SqlError(134, 15, "The variable name '@%s' has already been declared. Variable names must be "
                           "unique within a query batch or stored procedure." % p[0][1], abort_batch=True)
        params.append([p[0][1], t.sql(), getattr(p[0][1], 'spelled', p[0][1])])
    i = close + 1
    if i >= len(toks) or not kw(toks[i], 'RETURNS'):
        raise _syntax(toks[min(i, len(toks) - 1)])
    i += 1
    if i < len(toks) and toks[i][0] == 'var':
        raise unsupported('multi-statement table-valued functions (RETURNS @table TABLE)')
    as_at = engine._top_kw(toks, 'AS', i)
    if as_at < 0:
        raise _syntax(toks[-1])
    if as_at > i + 1 and kw(toks[i + 1], 'WITH') or kw(toks[i], 'TABLE') and as_at > i + 1:
        raise unsupported('function options (WITH ...)')
    body = _strip_semicolons(toks[as_at + 1:])
    scratch = Scope()
    for pname, ptype, _ in params:
        scratch.vars[pname] = [engine.declared_type(tokenize(ptype), 0)[0], None]
    definition = {'name': name, 'params': params, 'text': engine.source_text(toks)}
    if kw(toks[i], 'TABLE'):
        if not body or not kw(body[0], 'RETURN'):
            raise _syntax(body[0] if body else toks[-1])
        query = body[1:]
        if query and query[0][1] == '(' and engine._close_paren(query, 0) == len(query) - 1:
            query = query[1:-1]
        if not query or not kw(query[0], 'SELECT'):
            raise _syntax(query[0] if query else body[0])
        cols, _ = engine.do_select(expand_calls(engine, query), scratch, capture=True)
        for k, c in enumerate(cols, 1):
            if not c[0]:
                raise SqlError(4511, 16, 'Create View or Function failed because no column name was specified '
                               'for column %d.' % k)
        definition.update(kind='IF', body=[list(t) for t in query],
                          columns=[{'name': c[0], 'type': c[1].sql(), 'nullable': bool(c[2])} for c in cols])
    else:
        returns, j = engine.declared_type(toks[:as_at], i)
        if j != as_at:
            raise unsupported('function options (WITH ...)')
        if len(body) < 3 or not kw(body[0], 'BEGIN') or not kw(body[1], 'RETURN') or not kw(body[-1], 'END'):
            raise unsupported('scalar functions whose body is more than BEGIN RETURN expression END')
        expr = _strip_semicolons(body[2:-1])
        if not expr:
            raise _syntax(body[-1])
        # bound now, as SQL Server compiles it: an unknown variable or column fails the CREATE
        engine.do_select(expand_calls(engine, [('ident', 'SELECT', expr[0][2])] + list(expr)), scratch,
                         capture=True)
        definition.update(kind='FN', body=[list(t) for t in expr], returns=returns.sql())
    if engine.object_exists(name):
        raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
    if schema_id is not None:
        definition['schema_id'] = schema_id
    engine.con.execute('INSERT INTO __ts_functions VALUES (?, ?)', (name.lower(), json.dumps(definition)))
    engine.out.statement_done(0, None)


def drop_function(engine, name, if_exists):
    """DROP FUNCTION of one name; False when IF EXISTS finds none."""
    if function(engine, name) is None:
        if if_exists:
            return False
        raise SqlError(3701, 11, "Cannot drop the function '%s', because it does not exist or you do not have "
                       "permission." % name)
    engine.con.execute('DELETE FROM __ts_functions WHERE name = ?', (name.lower(),))
    return True


def function(engine, name):
    row = engine.con.execute('SELECT definition FROM __ts_functions WHERE name = ?', (name.lower(),)).fetchone()
    return None if row is None else json.loads(row[0])


def _tokens(stored, line):
    """Stored tokens as the lexer gives them, on the line of the call."""
    return [(k, VarName(t) if k == 'var' else t, line) for k, t, _ in stored]


def _substituted(body, params, args, line):
    """body with each parameter replaced by CAST((argument) AS its type)."""
    values = {}
    for (pname, ptype, _), arg in zip(params, args):
        values[pname] = ([('ident', 'CAST', line), ('op', '(', line), ('op', '(', line)] + list(arg) +
                         [('op', ')', line), ('ident', 'AS', line)] + _tokens(
                             [(k, t, 0) for k, t, _ in tokenize(ptype)], line) + [('op', ')', line)])
    out = []
    for t in _tokens(body, line):
        if t[0] == 'var' and t[1] in values:
            out.append(('op', '(', line))
            out.extend(values[t[1]])
            out.append(('op', ')', line))
        else:
            out.append(t)
    return out


def _arguments(engine, toks, open_at, close, d, written):
    args = engine._split_commas(toks[open_at + 1:close]) if close > open_at + 1 else []
    if any(not a for a in args):
        raise _syntax(toks[close])
    if len(args) < len(d['params']):
        raise SqlError(313, 16, 'An insufficient number of arguments were supplied for the procedure or function '
                       '%s.' % written, abort_batch=True)
    if len(args) > len(d['params']):
        raise SqlError(8144, 16, 'Procedure or function %s has too many arguments specified.' % written,
                       abort_batch=True)
    return args


def _is_name(t):
    return t is not None and t[0] in ('ident', 'qident')


def expand_calls(engine, toks, depth=0):
    """toks with every call of a user-defined function expanded (see the module's text). A schema-qualified
    call of a function the database lacks is 4121 in an expression and 208 after FROM or JOIN, as SQL Server
    compiles them; other names are left for the rest of the layer to judge."""
    if not any(t[1] == '(' for t in toks) or not engine.con.execute(
            'SELECT 1 FROM __ts_functions LIMIT 1').fetchone() and not _qualified_calls(toks):
        return toks
    out, k, changed = [], 0, False
    while k < len(toks):
        t = toks[k]
        prev = toks[k - 1] if k else None
        if not _is_name(t) or (prev is not None and prev[1] == '.'):
            out.append(t)
            k += 1
            continue
        parts, j = [t], k + 1
        while j + 1 < len(toks) and toks[j][1] == '.' and _is_name(toks[j + 1]):
            parts.append(toks[j + 1])
            j += 2
        if j >= len(toks) or toks[j][1] != '(' or len(parts) > 2:
            out.extend(toks[k:j])
            k = j
            continue
        table_place = kw(prev, 'FROM', 'JOIN')
        value_place = prev is not None and len(parts) == 2 and (
            (prev[0] == 'op' and prev[1] not in ('.', ')')) or kw(prev, *_VALUE_AFTER))
        schema = _name(parts[0]) if len(parts) == 2 else None
        if not (table_place or value_place) or (schema is not None and engine.schema_id(schema) is None):
            out.extend(toks[k:j])
            k = j
            continue
        fname = _name(parts[-1])
        written = '.'.join(_name(p) for p in parts)
        d = function(engine, fname)
        if d is not None and schema is not None and engine.schema_id(schema) != d.get('schema_id', 1):
            d = None
        if d is None or (d['kind'] == 'IF') != table_place:
            if schema is None or (engine.schema_id(schema) in (3, 4) and d is None) or (
                    d is None and engine.object_exists(fname)):
                # a built-in name, a system function, or another object (a table with a hint, FROM dbo.t
                # (NOLOCK)): the rest of the layer says
                out.extend(toks[k:j])
                k = j
                continue
            if table_place:
                raise SqlError(208, 16, "Invalid object name '%s'." % written, abort_batch=True)
            raise SqlError(4121, 16, 'Cannot find either column "%s" or the user-defined function or aggregate '
                           '"%s", or the name is ambiguous.' % (schema, written), abort_batch=True)
        if depth >= NESTING_LIMIT:
            raise _nesting_error()
        close = engine._close_paren(toks, j)
        args = _arguments(engine, toks, j, close, d, written)
        line = t[2]
        body = _substituted(d['body'], d['params'], args, line)
        if d['kind'] == 'FN':
            out += [('ident', 'CAST', line), ('op', '(', line), ('op', '(', line)] + body + \
                [('op', ')', line), ('ident', 'AS', line)] + _tokens(
                    [(kk, tt, 0) for kk, tt, _ in tokenize(d['returns'])], line) + [('op', ')', line)]
        else:
            out += [('op', '(', line)] + body + [('op', ')', line)]
            nxt = toks[close + 1] if close + 1 < len(toks) else None
            if not (kw(nxt, 'AS') or (nxt is not None and nxt[0] == 'qident') or (
                    nxt is not None and nxt[0] == 'ident' and not kw(nxt, *_CLAUSE_WORDS))):
                out += [('ident', 'AS', line), ('qident', d['name'], line)]
        k = close + 1
        changed = True
        if len(out) > EXPANDED_LIMIT:
            raise unsupported('function calls that expand to more than %d tokens' % EXPANDED_LIMIT)
    return expand_calls(engine, out, depth + 1) if changed else out


# words that may follow a table in FROM (so they are no alias)
_CLAUSE_WORDS = ('WHERE', 'GROUP', 'HAVING', 'ORDER', 'UNION', 'EXCEPT', 'INTERSECT', 'JOIN', 'INNER', 'LEFT',
                 'RIGHT', 'FULL', 'CROSS', 'OUTER', 'ON', 'OPTION', 'FOR', 'WITH', 'SELECT', 'INSERT', 'UPDATE',
                 'DELETE', 'SET', 'DECLARE', 'EXEC', 'EXECUTE', 'IF', 'ELSE', 'BEGIN', 'END', 'PRINT', 'RETURN',
                 'OFFSET', 'FETCH', 'DROP', 'CREATE', 'TRUNCATE', 'WAITFOR', 'RAISERROR', 'USE', 'COMMIT',
                 'ROLLBACK', 'SAVE')


def _qualified_calls(toks):
    """True when toks hold name.name( : a call that may name a missing function."""
    return any(toks[k][1] == '(' and k >= 3 and toks[k - 2][1] == '.' and _is_name(toks[k - 1])
               and _is_name(toks[k - 3]) for k in range(len(toks)))


def starts_create_function(toks):
    return len(toks) > 1 and kw(toks[0], 'CREATE') and kw(toks[1], 'FUNCTION')


# ---- the catalog views' rows of the functions (SQLite UNION ALL tails of sysviews' views) ----

_SCHEMA = "coalesce(json_extract(f.definition, '$.schema_id'), 1)"
_RETURNS = "json_extract(f.definition, '$.returns')"
# a parameter's name as it was declared
_PARAM = "coalesce(json_extract(j.value, '$[2]'), json_extract(j.value, '$[0]'))"
_PTYPE = "json_extract(j.value, '$[1]')"

# sysobjects (id, name, type, xtype, uid, parent_obj)
OBJECTS = ("UNION ALL SELECT %d + f.rowid, json_extract(f.definition, '$.name'), json_extract(f.definition, "
           "'$.kind'), json_extract(f.definition, '$.kind'), %s, 0 FROM main.__ts_functions f "
           % (FUNCTION_IDS, _SCHEMA))

# syscolumns (id, name, colorder, colid, xtype, xusertype, length, prec, scale, isnullable, status, cdefault,
# number, isoutparam): the parameters as '@name' (number 1), and a scalar function's return value as SQL Server
# lists it, without a name, colid 0, isoutparam 1
COLUMNS = (" UNION ALL SELECT %d + f.rowid, '@' || %s, j.key + 1, j.key + 1, ts_typeinfo(%s, 'xtype'), "
           "ts_typeinfo(%s, 'xusertype'), ts_typeinfo(%s, 'length'), ts_typeinfo(%s, 'prec'), "
           "ts_typeinfo(%s, 'scale'), 1, 0, 0, 1, 0 FROM main.__ts_functions f, json_each(f.definition, '$.params') j"
           % ((FUNCTION_IDS, _PARAM) + (_PTYPE,) * 5) +
           " UNION ALL SELECT %d + f.rowid, '', 0, 0, ts_typeinfo(%s, 'xtype'), ts_typeinfo(%s, 'xusertype'), "
           "ts_typeinfo(%s, 'length'), ts_typeinfo(%s, 'prec'), ts_typeinfo(%s, 'scale'), 1, 0, 0, 1, 1 "
           "FROM main.__ts_functions f WHERE %s IS NOT NULL" % ((FUNCTION_IDS,) + (_RETURNS,) * 6))

# sys.sql_modules (object_id, definition)
MODULES = (" UNION ALL SELECT %d + rowid, json_extract(definition, '$.text') FROM main.__ts_functions"
           % FUNCTION_IDS)

# INFORMATION_SCHEMA.ROUTINES
ROUTINES = (" UNION ALL SELECT ts_db_name(), ts_schema_name(%s), json_extract(f.definition, '$.name'), ts_db_name(), "
            "ts_schema_name(%s), json_extract(f.definition, '$.name'), 'FUNCTION', "
            "substr(json_extract(f.definition, '$.text'), 1, 4000), NULL FROM main.__ts_functions f"
            % (_SCHEMA, _SCHEMA))

# INFORMATION_SCHEMA.PARAMETERS: the parameters, then a scalar function's result (ordinal 0, OUT, IS_RESULT
# YES, no name)
PARAMETERS = (" UNION ALL SELECT ts_db_name(), ts_schema_name(%s), json_extract(f.definition, '$.name'), "
              "j.key + 1, 'IN', 'NO', '@' || %s, ts_typeinfo(%s, 'name'), ts_typeinfo(%s, 'charlen'), "
              "ts_typeinfo(%s, 'numprec'), ts_typeinfo(%s, 'numscale') "
              "FROM main.__ts_functions f, json_each(f.definition, '$.params') j"
              % ((_SCHEMA, _PARAM) + (_PTYPE,) * 4) +
              " UNION ALL SELECT ts_db_name(), ts_schema_name(%s), json_extract(f.definition, '$.name'), 0, 'OUT', "
              "'YES', '', ts_typeinfo(%s, 'name'), ts_typeinfo(%s, 'charlen'), ts_typeinfo(%s, 'numprec'), "
              "ts_typeinfo(%s, 'numscale') FROM main.__ts_functions f WHERE %s IS NOT NULL"
              % ((_SCHEMA,) + (_RETURNS,) * 5))
