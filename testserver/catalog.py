"""Catalog procedures answered from the server's own catalog.

sp_table_type_columns_100 (table_name, table_owner): the columns of a table
type in the shape of sp_columns_100 (ODBC 3 codes), one row per column in
declaration order; no rows for a type that does not exist, as on SQL Server."""
import re

from .sqltypes import SqlType, MAX

TYPE_COLUMNS = [
    ('TABLE_QUALIFIER', 'nvarchar(128)'), ('TABLE_OWNER', 'nvarchar(128)'), ('TABLE_NAME', 'nvarchar(128)'),
    ('COLUMN_NAME', 'nvarchar(128)'), ('DATA_TYPE', 'smallint'), ('TYPE_NAME', 'nvarchar(128)'),
    ('PRECISION', 'int'), ('LENGTH', 'int'), ('SCALE', 'smallint'), ('RADIX', 'smallint'),
    ('NULLABLE', 'smallint'), ('REMARKS', 'varchar(254)'), ('COLUMN_DEF', 'nvarchar(4000)'),
    ('SQL_DATA_TYPE', 'smallint'), ('SQL_DATETIME_SUB', 'smallint'), ('CHAR_OCTET_LENGTH', 'int'),
    ('ORDINAL_POSITION', 'int'), ('IS_NULLABLE', 'varchar(254)'), ('SS_IS_SPARSE', 'smallint'),
    ('SS_IS_COLUMN_SET', 'smallint'), ('SS_IS_COMPUTED', 'smallint'), ('SS_IS_IDENTITY', 'smallint'),
    ('SS_UDT_CATALOG_NAME', 'nvarchar(128)'), ('SS_UDT_SCHEMA_NAME', 'nvarchar(128)'),
    ('SS_UDT_ASSEMBLY_TYPE_NAME', 'nvarchar(4000)'), ('SS_XML_SCHEMACOLLECTION_CATALOG_NAME', 'nvarchar(128)'),
    ('SS_XML_SCHEMACOLLECTION_SCHEMA_NAME', 'nvarchar(128)'), ('SS_XML_SCHEMACOLLECTION_NAME', 'nvarchar(128)'),
    ('SS_DATA_TYPE', 'tinyint'),
]

# name: (ODBC DATA_TYPE, SS_DATA_TYPE nullable, SS_DATA_TYPE not null, radix)
_ODBC = {
    'bit': (-7, 50, 50, None), 'tinyint': (-6, 38, 48, 10), 'smallint': (5, 38, 52, 10), 'int': (4, 38, 56, 10),
    'bigint': (-5, 38, 127, 10), 'decimal': (3, 106, 106, 10), 'numeric': (2, 108, 108, 10),
    'money': (3, 110, 60, 10), 'smallmoney': (3, 110, 122, 10), 'float': (6, 109, 62, 2), 'real': (7, 109, 59, 2),
    'char': (1, 47, 47, None), 'varchar': (12, 39, 39, None), 'nchar': (-8, 0, 0, None),
    'nvarchar': (-9, 0, 0, None), 'text': (-1, 35, 35, None), 'ntext': (-10, 0, 0, None),
    'image': (-4, 34, 34, None), 'binary': (-2, 45, 45, None), 'varbinary': (-3, 37, 37, None),
    'uniqueidentifier': (-11, 0, 0, None), 'datetime': (11, 111, 61, None), 'smalldatetime': (11, 111, 58, None),
    'date': (-9, 0, 0, None), 'time': (-9, 0, 0, None), 'datetime2': (-9, 0, 0, None),
    'datetimeoffset': (-9, 0, 0, None), 'xml': (-152, 0, 0, None), 'sql_variant': (-150, 39, 39, None),
}
_FIXED = {'bit': (1, 1), 'tinyint': (3, 1), 'smallint': (5, 2), 'int': (10, 4), 'bigint': (19, 8),
          'money': (19, 21), 'smallmoney': (10, 12), 'float': (15, 8), 'real': (7, 4),
          'uniqueidentifier': (36, 16), 'datetime': (23, 16), 'smalldatetime': (16, 16), 'date': (10, 20),
          'xml': (0, 0), 'sql_variant': (0, 8000), 'text': (2147483647, 2147483647),
          'ntext': (1073741823, 2147483646), 'image': (2147483647, 2147483647)}


def _precision_length(t):
    n = t.name
    if n in ('decimal', 'numeric'):
        return t.precision, t.precision + 2
    if n in ('char', 'varchar', 'binary', 'varbinary'):
        return (2147483647, 2147483647) if t.length == MAX else (t.length, t.length)
    if n in ('nchar', 'nvarchar'):
        return (1073741823, 2147483646) if t.length == MAX else (t.length, 2 * t.length)
    if n == 'time':
        p = 8 + (t.scale + 1 if t.scale else 0)
        return p, 2 * p
    if n == 'datetime2':
        p = 19 + (t.scale + 1 if t.scale else 0)
        return p, 2 * p
    if n == 'datetimeoffset':
        p = 26 + (t.scale + 1 if t.scale else 0)
        return p, 2 * p
    return _FIXED.get(n, (0, 0))


def _scale(t):
    if t.name in ('decimal', 'numeric', 'money', 'smallmoney', 'time', 'datetime2', 'datetimeoffset'):
        return t.scale
    if t.name in ('tinyint', 'smallint', 'int', 'bigint', 'bit'):
        return 0
    if t.name == 'datetime':
        return 3
    if t.name == 'smalldatetime':
        return 0
    return None


def table_type_columns(engine, name, owner):
    """(result columns, rows) of sp_table_type_columns_100."""
    columns = [(n, SqlType(*_split(t)), True, None, False) for n, t in TYPE_COLUMNS]
    tt = engine.table_type(name) if name else None
    rows = []
    if tt is not None:
        for pos, c in enumerate(tt.columns, 1):
            t = c.type
            odbc, ss_null, ss_not_null, radix = _ODBC.get(t.name, (0, 0, 0, None))
            precision, length = _precision_length(t)
            char_octets = length if t.name in ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary',
                                               'text', 'ntext', 'image') else None
            sql_data_type, sub = (9, 3) if t.name in ('datetime', 'smalldatetime') else (odbc, None)
            rows.append([engine.database, owner or 'dbo', tt.name.split('.')[-1], c.name, odbc, t.name,
                         precision, length, _scale(t), radix, 1 if c.nullable else 0, None, c.default,
                         sql_data_type, sub, char_octets, pos, 'YES' if c.nullable else 'NO', 0, 0, 0,
                         1 if c.identity else 0, None, None, None, None, None, None,
                         ss_null if c.nullable else ss_not_null])
    return columns, rows


def _split(decl):
    if '(' not in decl:
        return (decl,)
    name, arg = decl[:-1].split('(')
    return name, int(arg)


# sp_procedure_params_rowset: the OLE DB PROCEDURE_PARAMETERS rowset
PARAM_COLUMNS = [
    ('PROCEDURE_CATALOG', 'nvarchar(128)'), ('PROCEDURE_SCHEMA', 'nvarchar(128)'), ('PROCEDURE_NAME', 'nvarchar(134)'),
    ('PARAMETER_NAME', 'nvarchar(128)'), ('ORDINAL_POSITION', 'smallint'), ('PARAMETER_TYPE', 'smallint'),
    ('PARAMETER_HASDEFAULT', 'bit'), ('PARAMETER_DEFAULT', 'nvarchar(255)'), ('IS_NULLABLE', 'bit'),
    ('DATA_TYPE', 'smallint'), ('CHARACTER_MAXIMUM_LENGTH', 'int'), ('CHARACTER_OCTET_LENGTH', 'int'),
    ('NUMERIC_PRECISION', 'smallint'), ('NUMERIC_SCALE', 'smallint'), ('DESCRIPTION', 'nvarchar(1)'),
    ('TYPE_NAME', 'nvarchar(128)'), ('LOCAL_TYPE_NAME', 'nvarchar(128)'),
]
# OLE DB type codes (DBTYPE_*) of the SQL Server types
_OLEDB = {'smallint': 2, 'int': 3, 'real': 4, 'float': 5, 'money': 6, 'smallmoney': 6, 'bit': 11,
          'sql_variant': 12, 'tinyint': 17, 'bigint': 20, 'uniqueidentifier': 72, 'binary': 128, 'varbinary': 128,
          'image': 128, 'char': 129, 'varchar': 129, 'text': 129, 'nchar': 130, 'nvarchar': 130, 'ntext': 130,
          'decimal': 131, 'numeric': 131, 'date': 133, 'datetime': 135, 'smalldatetime': 135, 'datetime2': 135,
          'xml': 141, 'time': 145, 'datetimeoffset': 146}
_NUMERIC_PRECISION = {'tinyint': 3, 'smallint': 5, 'int': 10, 'bigint': 19, 'real': 7, 'float': 15,
                      'money': 19, 'smallmoney': 10}


def _param_row(db, schema, proc, name, ordinal, kind, t, default=None, has_default=False):
    """One row of the rowset for parameter `name` of SqlType (or table type) t."""
    if getattr(t, 'is_table', False):
        return [db, schema, proc, name, ordinal, kind, has_default, default, True, 143, None, None, None, None,
                None, t.name, t.name]
    n = t.name
    max_len = octets = prec = scale = None
    if n in ('char', 'varchar', 'binary', 'varbinary'):
        max_len = octets = 0 if t.length == MAX else t.length
    elif n in ('nchar', 'nvarchar'):
        max_len, octets = (0, 0) if t.length == MAX else (t.length, 2 * t.length)
    elif n in ('text', 'image', 'xml'):
        max_len = octets = 0 if n == 'xml' else 2147483647
    elif n == 'ntext':
        max_len, octets = 1073741823, 2147483646
    if n in ('decimal', 'numeric'):
        prec, scale = t.precision, t.scale
    elif n in _NUMERIC_PRECISION:
        prec = _NUMERIC_PRECISION[n]
        scale = 4 if n in ('money', 'smallmoney') else None
    elif n in ('time', 'datetime2', 'datetimeoffset'):
        scale = t.scale
    return [db, schema, proc, name, ordinal, kind, has_default, default, True, _OLEDB.get(n, 12), max_len, octets,
            prec, scale, None, n, n]


def procedure_params(engine, name, group, schema, param_name):
    """(result columns, rows) of sp_procedure_params_rowset: the return value
    (ordinal 0, type 4), then each parameter (1 input, 2 input/output)."""
    columns = [(n, SqlType(*_split(t)), True, None, False) for n, t in PARAM_COLUMNS]
    bare = (name or '').split('.')[-1].strip('[]')
    if ';' in bare:
        bare, _, group_text = bare.partition(';')
        group = group or int(group_text or 1)
    proc = engine.procedure(bare) if bare else None
    rows = []
    if proc is not None and (group or 1) == 1:
        full = '%s;%d' % (proc.name, group or 1)
        db, owner = engine.database, schema or 'dbo'
        rows.append(_param_row(db, owner, full, '@RETURN_VALUE', 0, 4, SqlType('int')))
        for k, (pname, t, output, default) in enumerate(proc.params, 1):
            rows.append(_param_row(db, owner, full, '@' + proc.spelled.get(pname, pname), k, 2 if output else 1, t,
                                   None if default is None else str(default), default is not None))
        if param_name:
            rows = [r for r in rows if r[3].lower() == param_name.lower()]
    return columns, rows


# sys.sp_describe_undeclared_parameters
DESCRIBE_COLUMNS = [
    ('parameter_ordinal', 'int'), ('name', 'nvarchar(128)'), ('suggested_system_type_id', 'int'),
    ('suggested_system_type_name', 'nvarchar(256)'), ('suggested_max_length', 'smallint'),
    ('suggested_precision', 'tinyint'), ('suggested_scale', 'tinyint'), ('suggested_user_type_id', 'int'),
    ('suggested_user_type_database', 'nvarchar(128)'), ('suggested_user_type_schema', 'nvarchar(128)'),
    ('suggested_user_type_name', 'nvarchar(128)'), ('suggested_assembly_qualified_type_name', 'nvarchar(4000)'),
    ('suggested_xml_collection_id', 'int'), ('suggested_xml_collection_database', 'nvarchar(128)'),
    ('suggested_xml_collection_schema', 'nvarchar(128)'), ('suggested_xml_collection_name', 'nvarchar(128)'),
    ('suggested_is_xml_collection', 'bit'), ('suggested_is_input', 'bit'), ('suggested_is_output', 'bit'),
    ('formal_parameter_name', 'nvarchar(128)'), ('suggested_tds_type_id', 'int'), ('suggested_tds_length', 'int'),
]
_SYSTEM_TYPE_IDS = {'image': 34, 'text': 35, 'uniqueidentifier': 36, 'date': 40, 'time': 41, 'datetime2': 42,
                    'datetimeoffset': 43, 'tinyint': 48, 'smallint': 52, 'int': 56, 'smalldatetime': 58,
                    'real': 59, 'money': 60, 'datetime': 61, 'float': 62, 'sql_variant': 98, 'ntext': 99,
                    'bit': 104, 'decimal': 106, 'numeric': 108, 'smallmoney': 122, 'bigint': 127,
                    'varbinary': 165, 'varchar': 167, 'binary': 173, 'char': 175, 'nvarchar': 231, 'nchar': 239,
                    'xml': 241}
# the nullable TDS type a client sends for the type, with its length
_TDS = {'tinyint': (38, 1), 'smallint': (38, 2), 'int': (38, 4), 'bigint': (38, 8), 'bit': (104, 1),
        'real': (109, 4), 'float': (109, 8), 'smallmoney': (110, 4), 'money': (110, 8),
        'smalldatetime': (111, 4), 'datetime': (111, 8), 'uniqueidentifier': (36, 16), 'date': (40, 3),
        'decimal': (106, 17), 'numeric': (108, 17), 'sql_variant': (98, 8016), 'text': (35, 2147483647),
        'ntext': (99, 2147483646), 'image': (34, 2147483647), 'xml': (241, 65535)}


def _max_length(t):
    n = t.name
    if n in ('char', 'varchar', 'binary', 'varbinary'):
        return -1 if t.length == MAX else t.length
    if n in ('nchar', 'nvarchar'):
        return -1 if t.length == MAX else 2 * t.length
    if n in ('time', 'datetime2', 'datetimeoffset'):
        return {'time': 3, 'datetime2': 6, 'datetimeoffset': 8}[n] + (0 if t.scale <= 2 else 1 if t.scale <= 4
                                                                         else 2)
    if n in ('decimal', 'numeric'):
        return 5 if t.precision <= 9 else 9 if t.precision <= 19 else 13 if t.precision <= 28 else 17
    return {'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8, 'bit': 1, 'real': 4, 'float': 8, 'money': 8,
            'smallmoney': 4, 'datetime': 8, 'smalldatetime': 4, 'uniqueidentifier': 16, 'date': 3,
            'sql_variant': 8016, 'text': 16, 'ntext': 16, 'image': 16, 'xml': -1}.get(n, 0)


def _tds(t):
    n = t.name
    if n in ('char', 'varchar', 'binary', 'varbinary', 'nchar', 'nvarchar'):
        code = {'char': 175, 'varchar': 167, 'binary': 173, 'varbinary': 165, 'nchar': 239, 'nvarchar': 231}[n]
        return code, 65535 if t.length == MAX else _max_length(t)
    if n in ('time', 'datetime2', 'datetimeoffset'):
        return {'time': 41, 'datetime2': 42, 'datetimeoffset': 43}[n], _max_length(t)
    return _TDS.get(n, (0, 0))


def describe_row(ordinal, name, t):
    return [ordinal, name, _SYSTEM_TYPE_IDS.get(t.name, 0), t.sql(), _max_length(t),
            t.precision if t.name in ('decimal', 'numeric') else _NUMERIC_PRECISION.get(t.name, 0),
            t.scale if t.name in ('decimal', 'numeric', 'time', 'datetime2', 'datetimeoffset') else 0,
            _SYSTEM_TYPE_IDS.get(t.name, 0), None, None, None, None, None, None, None, None, False, True, False,
            None] + list(_tds(t))


def describe_undeclared(engine, tsql, declared):
    """(columns, rows) of sys.sp_describe_undeclared_parameters: each @name of
    the text that `declared` (declarations text) does not declare, typed by
    the column it is compared with, assigned to or inserted into."""
    from .lexer import tokenize
    from .errors import SqlError
    columns = [(n, SqlType(*_split(t)), True, None, False) for n, t in DESCRIBE_COLUMNS]
    toks = tokenize(tsql or '')
    known = {n for n, _, _ in engine.parse_declarations(declared)} if declared else set()
    tables = []
    for k, tok in enumerate(toks):
        if tok[0] in ('ident', 'qident') and not (k + 1 < len(toks) and toks[k + 1][1] == '.'):
            tab = engine.table(tok[1], required=False)
            if tab is not None and tab not in tables:
                tables.append(tab)

    def column(name):
        for tab in tables:
            c = tab.column(name)
            if c is not None:
                return c
        return None

    found = {}
    order = []
    for k, tok in enumerate(toks):
        if tok[0] != 'var' or tok[1] in known:
            continue
        if tok[1] not in found:
            found[tok[1]] = None
            order.append(tok[1])
        if found[tok[1]] is not None:
            continue
        c = None
        # column <op> @p  /  @p <op> column  /  SET column = @p
        if k >= 2 and toks[k - 1][0] == 'op' and toks[k - 1][1] in ('=', '<', '>', '<=', '>=', '<>', '!='):
            c = column(toks[k - 2][1]) if toks[k - 2][0] in ('ident', 'qident') else None
        if c is None and k + 2 < len(toks) and toks[k + 1][0] == 'op' and \
                toks[k + 1][1] in ('=', '<', '>', '<=', '>=', '<>', '!=') and toks[k + 2][0] in ('ident', 'qident'):
            c = column(toks[k + 2][1])
        if c is None:
            c = _insert_target(toks, k, engine)
        found[tok[1]] = c.type if c is not None else None
    rows = []
    for ordinal, name in enumerate(order, 1):
        if found[name] is None:
            raise SqlError(11503, 16, "The type of parameter '@%s' cannot be deduced in this context." % name)
        written = re.search(r'@' + re.escape(name) + r'(?![\w@#$])', tsql, re.I)
        rows.append(describe_row(ordinal, written.group(0) if written else '@' + name, found[name]))
    return columns, rows


def _insert_target(toks, k, engine):
    """The column that INSERT INTO t (c1, ...) VALUES (..., @p, ...) puts toks[k] into."""
    from .lexer import kw
    i = 0
    while i < k and not kw(toks[i], 'INSERT'):
        i += 1
    if i >= k:
        return None
    j = i + 1
    if j < len(toks) and kw(toks[j], 'INTO'):
        j += 1
    if j >= len(toks) or toks[j][0] not in ('ident', 'qident'):
        return None
    while j + 2 < len(toks) and toks[j + 1][1] == '.':
        j += 2
    tab = engine.table(toks[j][1], required=False)
    if tab is None:
        return None
    j += 1
    names = []
    if j < len(toks) and toks[j][1] == '(':
        j += 1
        while j < len(toks) and toks[j][1] != ')':
            if toks[j][0] in ('ident', 'qident'):
                names.append(toks[j][1])
            j += 1
        j += 1
    else:
        names = [c.name for c in tab.columns if not c.identity and not c.rowversion]
    if j >= len(toks) or not kw(toks[j], 'VALUES') or j + 1 >= len(toks) or toks[j + 1][1] != '(':
        return None
    pos, depth = 0, 0
    for m in range(j + 2, len(toks)):
        t = toks[m]
        if t[1] == '(':
            depth += 1
        elif t[1] == ')':
            if depth == 0:
                break
            depth -= 1
        elif t[1] == ',' and depth == 0:
            pos += 1
        if m == k:
            return tab.column(names[pos]) if pos < len(names) else None
    return None


def provider_types():
    """Rows of sp_provider_types_rowset (the OLE DB PROVIDER_TYPES rowset) for
    the system types, in its column order: TYPE_NAME, DATA_TYPE, COLUMN_SIZE,
    LITERAL_PREFIX, LITERAL_SUFFIX, CREATE_PARAMS, IS_NULLABLE,
    CASE_SENSITIVE, SEARCHABLE, UNSIGNED_ATTRIBUTE, FIXED_PREC_SCALE,
    AUTO_UNIQUE_VALUE, LOCAL_TYPE_NAME, MINIMUM_SCALE, MAXIMUM_SCALE, GUID,
    TYPELIB, VERSION, IS_LONG, BEST_MATCH, IS_FIXEDLENGTH."""
    rows = []
    for n in sorted(_OLEDB):
        text = n in ('char', 'varchar', 'text', 'nchar', 'nvarchar', 'ntext', 'xml')
        binary = n in ('binary', 'varbinary', 'image')
        size = {'char': 8000, 'varchar': 8000, 'binary': 8000, 'varbinary': 8000, 'nchar': 4000,
                'nvarchar': 4000, 'decimal': 38, 'numeric': 38, 'time': 16, 'datetime2': 27,
                'datetimeoffset': 34}.get(n, _precision_length(_default_type(n))[0])
        params = {'char': 'max length', 'varchar': 'max length', 'binary': 'max length',
                  'varbinary': 'max length', 'nchar': 'max length', 'nvarchar': 'max length',
                  'decimal': 'precision,scale', 'numeric': 'precision,scale', 'time': 'scale',
                  'datetime2': 'scale', 'datetimeoffset': 'scale'}.get(n)
        scaled = n in ('decimal', 'numeric', 'time', 'datetime2', 'datetimeoffset')
        rows.append([n, _OLEDB[n], size, "N'" if n in ('nchar', 'nvarchar', 'ntext') else "'" if text else
                     '0x' if binary else None, "'" if text else None, params, True, False, 4 if text else 3,
                     None if text or binary else n not in ('smallint', 'int', 'bigint', 'real', 'float', 'money',
                                                           'smallmoney', 'decimal', 'numeric'),
                     n in ('money', 'smallmoney'), False, n, 0 if scaled else None,
                     {'time': 7, 'datetime2': 7, 'datetimeoffset': 7}.get(n, 38 if scaled else None), None, None,
                     None, n in ('text', 'ntext', 'image', 'xml'), True,
                     n not in ('varchar', 'nvarchar', 'varbinary', 'text', 'ntext', 'image', 'xml',
                               'sql_variant')])
    return rows


def _default_type(n):
    return SqlType(n) if n not in ('decimal', 'numeric') else SqlType(n, None, 18, 0)
