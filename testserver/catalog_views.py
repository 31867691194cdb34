"""Catalog views that clients read to learn the databases, schemas,
procedures and the columns of tables: sys.databases, sys.schemas,
sys.procedures, sys.columns and INFORMATION_SCHEMA.COLUMNS.

Like the views of sysviews they are SQLite temporary views of each
connection; a column's sizes come from ts_columninfo(type text, field)."""
from .sqltypes import parse_type, MAX
from .lexer import tokenize
from . import collations
from .sqlcommon import FIXED_SCHEMAS

_TEXT = ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext')
_DATES = ('date', 'time', 'datetime2', 'datetimeoffset')
_APPROXIMATE = ('real', 'float')


def declared_length(t):
    """The bytes of a parsed type whose size its declaration gives (-1 for max); None for the others."""
    if t.name in ('char', 'varchar', 'binary', 'varbinary'):
        return -1 if t.length == MAX else t.length
    if t.name in ('nchar', 'nvarchar'):
        return -1 if t.length == MAX else 2 * t.length
    if t.name in ('decimal', 'numeric'):
        return 5 if t.precision <= 9 else 9 if t.precision <= 19 else 13 if t.precision <= 28 else 17
    return None


def numeric_precision(t):
    """The precision of a parsed numeric type (None for the others)."""
    if t.name in ('decimal', 'numeric'):
        return t.precision
    return {'tinyint': 3, 'smallint': 5, 'int': 10, 'bigint': 19, 'real': 24, 'float': 53, 'money': 19,
            'smallmoney': 10}.get(t.name)


def numeric_scale(t):
    """The scale of a parsed exact numeric type (None for the others)."""
    if t.name in ('decimal', 'numeric'):
        return t.scale
    return {'tinyint': 0, 'smallint': 0, 'int': 0, 'bigint': 0, 'money': 4, 'smallmoney': 4}.get(t.name)


def _columninfo(text, field):
    """max_length, precision and scale as sys.columns shows them; datetime_precision, char_length,
    octet_length, numeric_precision, radix and numeric_scale as INFORMATION_SCHEMA.COLUMNS shows them."""
    if text == 'timestamp':
        return {'max_length': 8, 'precision': 0, 'scale': 0, 'data_type': 'timestamp'}.get(field)
    try:
        t, _ = parse_type(tokenize(text))
    except Exception:
        return None
    n, scale = t.name, t.scale if t.scale is not None else 7
    if field == 'max_length':
        declared = declared_length(t)
        if declared is not None:
            return declared
        if n in ('time', 'datetime2', 'datetimeoffset'):
            size = 3 if scale <= 2 else 4 if scale <= 4 else 5
            return size + {'time': 0, 'datetime2': 3, 'datetimeoffset': 5}[n]
        return {'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8, 'bit': 1, 'real': 4, 'float': 8, 'money': 8,
                'smallmoney': 4, 'datetime': 8, 'smalldatetime': 4, 'uniqueidentifier': 16, 'date': 3,
                'text': 16, 'ntext': 16, 'image': 16, 'sql_variant': 8016, 'xml': -1, 'timestamp': 8}.get(n, 0)
    if field == 'precision':
        if n in ('decimal', 'numeric'):
            return t.precision
        if n in ('time', 'datetime2', 'datetimeoffset'):
            return {'time': 9, 'datetime2': 20, 'datetimeoffset': 27}[n] + scale if scale else \
                {'time': 8, 'datetime2': 19, 'datetimeoffset': 26}[n]
        return {'tinyint': 3, 'smallint': 5, 'int': 10, 'bigint': 19, 'bit': 1, 'real': 24, 'float': 53,
                'money': 19, 'smallmoney': 10, 'datetime': 23, 'smalldatetime': 16, 'date': 10}.get(n, 0)
    if field == 'scale':
        if n in ('decimal', 'numeric'):
            return t.scale
        if n in ('time', 'datetime2', 'datetimeoffset'):
            return scale
        return {'money': 4, 'smallmoney': 4, 'datetime': 3}.get(n, 0)
    if field == 'data_type':
        return n
    if field in ('char_length', 'octet_length'):
        if n in ('char', 'varchar', 'binary', 'varbinary', 'nchar', 'nvarchar'):
            if t.length == MAX:
                return -1
            return 2 * t.length if field == 'octet_length' and n in ('nchar', 'nvarchar') else t.length
        if n in ('text', 'image'):
            return 2147483647
        if n == 'ntext':
            return 1073741823 if field == 'char_length' else 2147483646
        if n == 'xml':
            return -1
        return None
    if field == 'numeric_precision':
        return numeric_precision(t)
    if field == 'radix':
        if n in _APPROXIMATE:
            return 2
        return 10 if _columninfo(text, 'numeric_precision') is not None else None
    if field == 'numeric_scale':
        return numeric_scale(t)
    if field == 'datetime_precision':
        if n in _DATES:
            return 0 if n == 'date' else scale
        return {'datetime': 3, 'smalldatetime': 0}.get(n)
    if field == 'text':
        return n in _TEXT
    return None


# the columns of tables and views, one row each, with the JSON of the column (c.value) and of its owner
_COLUMNS = ("SELECT o.id AS object_id, o.name AS object_name, j.key + 1 AS column_id, j.value AS col, "
            "coalesce(json_extract(o.definition, '$.schema_id'), 1) AS schema_id "
            "FROM (SELECT rowid AS id, json_extract(definition, '$.name') AS name, definition "
            "FROM main.__ts_catalog UNION ALL SELECT %d + rowid, json_extract(definition, '$.name'), definition "
            "FROM main.__ts_views) o, json_each(o.definition, '$.columns') j")


def _type_of(col):
    """The SQL text of the column's type (rowversion columns are timestamp)."""
    return "CASE WHEN json_extract(%s, '$.rowversion') THEN 'timestamp' ELSE json_extract(%s, '$.type') END" % (
        col, col)


def _collation(col):
    return ("CASE WHEN ts_columninfo(%s, 'text') THEN coalesce(json_extract(%s, '$.collation'), ts_server_collation()) "
            "END" % (_type_of(col), col))


# A representative set of SQL Server's system procedures, as sys.all_objects (schema sys, type P, or X for an
# extended procedure) and sys.all_parameters list them: (name, type, [(parameter, type name, user type id,
# max_length, output)]). sysobjects and syscolumns list none of them, as SQL Server's compatibility views do not.
SYSTEM_PROCEDURES_LISTED = [
    ('sp_columns', 'P', [('@table_name', 'nvarchar', 231, 768, 0), ('@table_owner', 'nvarchar', 231, 768, 0),
                         ('@table_qualifier', 'sysname', 256, 256, 0), ('@column_name', 'nvarchar', 231, 768, 0),
                         ('@ODBCVer', 'int', 56, 4, 0)]),
    ('sp_executesql', 'X', []),
    ('sp_help', 'P', [('@objname', 'nvarchar', 231, 1552, 0)]),
    ('sp_helptext', 'P', [('@objname', 'nvarchar', 231, 1552, 0), ('@columnname', 'sysname', 256, 256, 0)]),
    ('sp_rename', 'P', [('@objname', 'nvarchar', 231, 2070, 0), ('@newname', 'sysname', 256, 256, 0),
                        ('@objtype', 'varchar', 167, 13, 0)]),
    ('sp_tables', 'P', [('@table_name', 'nvarchar', 231, 768, 0), ('@table_owner', 'nvarchar', 231, 768, 0),
                        ('@table_qualifier', 'sysname', 256, 256, 0), ('@table_type', 'varchar', 167, 100, 0),
                        ('@fUsePattern', 'bit', 104, 1, 0)]),
    ('sp_who', 'P', [('@loginame', 'sysname', 256, 256, 0)]),
    ('xp_cmdshell', 'X', []),
    ('xp_msver', 'X', []),
]
SYSTEM_PROCEDURE_IDS = -2000      # object_id of the first, the others below it


def system_procedure_objects():
    """The rows of SYSTEM_PROCEDURES_LISTED in sys.system_objects (a SQLite UNION ALL tail)."""
    return ''.join(" UNION ALL SELECT %d, '%s', 4, '%s', 0" % (SYSTEM_PROCEDURE_IDS - k, n, t)
                   for k, (n, t, _) in enumerate(SYSTEM_PROCEDURES_LISTED))


def _system_procedure_parameters():
    rows = []
    for k, (_, _, params) in enumerate(SYSTEM_PROCEDURES_LISTED):
        for j, (pname, tname, user_type, length, output) in enumerate(params):
            system_type = 231 if tname == 'sysname' else user_type
            precision = {'int': 10, 'bit': 1}.get(tname, 0)
            rows.append(" UNION ALL SELECT %d, '%s', %d, %d, %d, %d, %d, 0, %d"
                        % (SYSTEM_PROCEDURE_IDS - k, pname, j + 1, system_type, user_type, length, precision, output))
    return ''.join(rows)


def views(view_ids):
    """name: (SQLite query, [(column, type)]) of the views of this module."""
    cols = _COLUMNS % view_ids
    typ = _type_of('c.col')
    return {
        'sys.columns': (
            "SELECT c.object_id, json_extract(c.col, '$.name') COLLATE ts_ci_as AS name, c.column_id, "
            "s.xtype AS system_type_id, s.xusertype AS user_type_id, ts_columninfo(%s, 'max_length') AS max_length, "
            "ts_columninfo(%s, 'precision') AS precision, ts_columninfo(%s, 'scale') AS scale, "
            "%s AS collation_name, s.isnullable AS is_nullable, "
            "CASE WHEN s.status & 128 THEN 1 ELSE 0 END AS is_identity, 0 AS is_computed "
            "FROM (%s) c JOIN temp.syscolumns s ON s.id = c.object_id AND s.colid = c.column_id AND s.number = 0"
            % (typ, typ, typ, _collation('c.col'), cols),
            [('object_id', 'int'), ('name', 'nvarchar(128)'), ('column_id', 'int'), ('system_type_id', 'tinyint'),
             ('user_type_id', 'int'), ('max_length', 'smallint'), ('precision', 'tinyint'), ('scale', 'tinyint'),
             ('collation_name', 'nvarchar(128)'), ('is_nullable', 'bit'), ('is_identity', 'bit'),
             ('is_computed', 'bit')]),
        'information_schema.columns': (
            "SELECT ts_db_name() COLLATE ts_ci_as AS TABLE_CATALOG, ts_schema_name(c.schema_id) COLLATE ts_ci_as AS "
            "TABLE_SCHEMA, "
            "c.object_name COLLATE ts_ci_as AS TABLE_NAME, "
            "json_extract(c.col, '$.name') COLLATE ts_ci_as AS COLUMN_NAME, c.column_id AS ORDINAL_POSITION, "
            "(SELECT m.text FROM temp.syscomments m WHERE m.id = s.cdefault AND s.cdefault <> 0) AS COLUMN_DEFAULT, "
            "CASE WHEN s.isnullable THEN 'YES' ELSE 'NO' END AS IS_NULLABLE, "
            "ts_columninfo(%s, 'data_type') AS DATA_TYPE, "
            "ts_columninfo(%s, 'char_length') AS CHARACTER_MAXIMUM_LENGTH, "
            "ts_columninfo(%s, 'octet_length') AS CHARACTER_OCTET_LENGTH, "
            "ts_columninfo(%s, 'numeric_precision') AS NUMERIC_PRECISION, "
            "ts_columninfo(%s, 'radix') AS NUMERIC_PRECISION_RADIX, "
            "ts_columninfo(%s, 'numeric_scale') AS NUMERIC_SCALE, "
            "ts_columninfo(%s, 'datetime_precision') AS DATETIME_PRECISION, "
            "CASE WHEN ts_columninfo(%s, 'text') THEN CASE WHEN ts_columninfo(%s, 'data_type') LIKE 'n%%' "
            "THEN 'UNICODE' ELSE ts_charset(%s) END END AS CHARACTER_SET_NAME, %s AS COLLATION_NAME "
            "FROM (%s) c JOIN temp.syscolumns s ON s.id = c.object_id AND s.colid = c.column_id AND s.number = 0"
            % ((typ,) * 9 + (_collation('c.col'),) * 2 + (cols,)),
            [('TABLE_CATALOG', 'nvarchar(128)'), ('TABLE_SCHEMA', 'nvarchar(128)'), ('TABLE_NAME', 'nvarchar(128)'),
             ('COLUMN_NAME', 'nvarchar(128)'), ('ORDINAL_POSITION', 'int'), ('COLUMN_DEFAULT', 'nvarchar(4000)'),
             ('IS_NULLABLE', 'varchar(3)'), ('DATA_TYPE', 'nvarchar(128)'), ('CHARACTER_MAXIMUM_LENGTH', 'int'),
             ('CHARACTER_OCTET_LENGTH', 'int'), ('NUMERIC_PRECISION', 'tinyint'),
             ('NUMERIC_PRECISION_RADIX', 'smallint'), ('NUMERIC_SCALE', 'int'), ('DATETIME_PRECISION', 'smallint'),
             ('CHARACTER_SET_NAME', 'nvarchar(128)'), ('COLLATION_NAME', 'nvarchar(128)')]),
        'sys.procedures': (
            "SELECT id AS object_id, name, uid AS schema_id, 0 AS parent_object_id, type, "
            "'SQL_STORED_PROCEDURE' AS type_desc FROM temp.sysobjects WHERE type = 'P'",
            [('object_id', 'int'), ('name', 'nvarchar(128)'), ('schema_id', 'int'), ('parent_object_id', 'int'),
             ('type', 'char(2)'), ('type_desc', 'nvarchar(60)')]),
        # the parameters of the procedures: the database's (from syscolumns) and the system procedures'
        'sys.all_parameters': (
            "SELECT id AS object_id, name, colid AS parameter_id, xtype AS system_type_id, xusertype AS user_type_id, "
            "length AS max_length, prec AS precision, scale, isoutparam AS is_output FROM temp.syscolumns "
            "WHERE number = 1" + _system_procedure_parameters(),
            [('object_id', 'int'), ('name', 'nvarchar(128)'), ('parameter_id', 'int'), ('system_type_id', 'tinyint'),
             ('user_type_id', 'int'), ('max_length', 'smallint'), ('precision', 'tinyint'), ('scale', 'tinyint'),
             ('is_output', 'bit')]),
        # dbo, guest, INFORMATION_SCHEMA, sys and the schemas of the fixed database roles
        'sys.schemas': (
            ' UNION ALL '.join("SELECT '%s' COLLATE ts_ci_as AS name, %d AS schema_id, %d AS principal_id" % (n, k, k)
                               for n, k in FIXED_SCHEMAS) +
            # the schemas of CREATE SCHEMA, owned by dbo
            " UNION ALL SELECT json_extract(definition, '$.name'), json_extract(definition, '$.id'), 1 "
            "FROM main.__ts_schemas",
            [('name', 'nvarchar(128)'), ('schema_id', 'int'), ('principal_id', 'int')]),
        'sys.databases': (
            "SELECT name COLLATE ts_ci_as AS name, dbid AS database_id, 0 AS state, 'ONLINE' AS state_desc, "
            "ts_server_collation() AS collation_name, 160 AS compatibility_level, 0 AS is_read_only "
            "FROM temp.sysdatabases",
            [('name', 'nvarchar(128)'), ('database_id', 'int'), ('state', 'tinyint'), ('state_desc', 'nvarchar(60)'),
             ('collation_name', 'nvarchar(128)'), ('compatibility_level', 'tinyint'), ('is_read_only', 'bit')]),
    }


# the character set of a code page, as SQL Server names it
_CHARSETS = {'cp1252': 'iso_1', 'cp1253': 'iso_88597', 'cp1254': 'iso_88599', 'cp1255': 'iso_88598',
             'cp1256': 'iso_88596', 'utf-8': 'UTF8'}


def _charset(collation):
    if collation is None:
        return None
    codec = collations.lookup(collation).codec
    return _CHARSETS.get(codec, codec)


def install_functions(con):
    con.create_function('ts_charset', 1, _charset, deterministic=True)
    con.create_function('ts_columninfo', 2, _columninfo, deterministic=True)
    con.create_function('ts_server_collation', 0, lambda: collations.DEFAULT.name)
