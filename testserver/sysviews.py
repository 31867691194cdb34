"""The old system tables as views over the server's own catalog, so that
catalog queries over sysobjects, syscolumns and systypes (and
master.dbo.syslogins, master.dbo.sysdatabases) read the tables, their
columns, the procedures and the types that this server holds.

The views are SQLite temporary views of each connection; the column values
that need a type's details come from ts_typeinfo(type text, field)."""
from .sqltypes import parse_type, MAX
from .lexer import tokenize
from .sqlcommon import Column, Table
from .catalog import _SYSTEM_TYPE_IDS

SYSTEM_TYPES = ['bigint', 'binary', 'bit', 'char', 'date', 'datetime', 'datetime2', 'datetimeoffset', 'decimal',
                'float', 'image', 'int', 'money', 'nchar', 'ntext', 'numeric', 'nvarchar', 'real', 'smalldatetime',
                'smallint', 'smallmoney', 'sql_variant', 'text', 'time', 'timestamp', 'tinyint',
                'uniqueidentifier', 'varbinary', 'varchar', 'xml', 'sysname']


def _typeinfo(text, field):
    if text and text.startswith('table:'):        # a table type (procedure parameters)
        return {'xtype': 243, 'xusertype': 256, 'length': -1}.get(field)
    if field == 'xusertype':
        field = 'xtype'
    try:
        t, _ = parse_type(tokenize(text))
    except Exception:
        return None
    n = t.name
    if field == 'xtype':
        return _SYSTEM_TYPE_IDS.get(n, 0)
    if field == 'length':
        if n in ('char', 'varchar', 'binary', 'varbinary'):
            return -1 if t.length == MAX else t.length
        if n in ('nchar', 'nvarchar'):
            return -1 if t.length == MAX else 2 * t.length
        if n in ('decimal', 'numeric'):
            return 5 if t.precision <= 9 else 9 if t.precision <= 19 else 13 if t.precision <= 28 else 17
        return {'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8, 'bit': 1, 'real': 4, 'float': 8, 'money': 8,
                'smallmoney': 4, 'datetime': 8, 'smalldatetime': 4, 'uniqueidentifier': 16, 'date': 3,
                'time': 5, 'datetime2': 8, 'datetimeoffset': 10, 'text': 16, 'ntext': 16, 'image': 16,
                'sql_variant': 8016, 'xml': -1}.get(n, 0)
    if field == 'prec':
        if n in ('decimal', 'numeric'):
            return t.precision
        if n in ('char', 'varchar', 'binary', 'varbinary', 'nchar', 'nvarchar'):
            return -1 if t.length == MAX else t.length
        return {'tinyint': 3, 'smallint': 5, 'int': 10, 'bigint': 19, 'bit': 1, 'real': 24, 'float': 53,
                'money': 19, 'smallmoney': 10, 'datetime': 23, 'smalldatetime': 16, 'date': 10}.get(n, 0)
    if field == 'scale':
        if n in ('decimal', 'numeric', 'time', 'datetime2', 'datetimeoffset'):
            return t.scale
        return {'money': 4, 'smallmoney': 4, 'datetime': 3}.get(n)
    return None


VIEWS = {
    'sysobjects': (
        "SELECT c.rowid AS id, json_extract(c.definition, '$.name') COLLATE ts_ci_as AS name, 'U' AS type, 'U' AS xtype, "
        "1 AS uid, 0 AS parent_obj FROM main.__ts_catalog c "
        "UNION ALL SELECT 1000000 + p.rowid, json_extract(p.definition, '$.name'), 'P', 'P', 1, 0 "
        "FROM main.__ts_procs p",
        [('id', 'int'), ('name', 'nvarchar(128)'), ('type', 'char(2)'), ('xtype', 'char(2)'), ('uid', 'smallint'),
         ('parent_obj', 'int')]),
    'syscolumns': (
        "SELECT c.rowid AS id, json_extract(j.value, '$.name') COLLATE ts_ci_as AS name, j.key + 1 AS colorder, j.key + 1 AS colid, "
        "CASE WHEN json_extract(j.value, '$.rowversion') THEN 189 ELSE "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'xtype') END AS xtype, "
        "CASE WHEN json_extract(j.value, '$.rowversion') THEN 189 ELSE "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'xtype') END AS xusertype, "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'length') AS length, "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'prec') AS prec, "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'scale') AS scale, "
        "CASE WHEN json_extract(j.value, '$.nullable') THEN 1 ELSE 0 END AS isnullable, "
        "CASE WHEN json_extract(j.value, '$.identity') IS NOT NULL THEN 128 ELSE 0 END AS status, "
        "CASE WHEN json_extract(j.value, '$.default') IS NOT NULL THEN c.rowid * 1000 + j.key + 1 ELSE 0 END "
        "AS cdefault, 0 AS number, 0 AS isoutparam "
        "FROM main.__ts_catalog c, json_each(c.definition, '$.columns') j "
        # the parameters of procedures: '@name', number 1, isoutparam for OUTPUT ones
        "UNION ALL SELECT 1000000 + p.rowid, '@' || json_extract(j.value, '$[0]') COLLATE ts_ci_as, j.key + 1, "
        "j.key + 1, ts_typeinfo(json_extract(j.value, '$[1]'), 'xtype'), "
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'xusertype'), "
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'length'), ts_typeinfo(json_extract(j.value, '$[1]'), 'prec'), "
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'scale'), 1, 0, 0, 1, "
        "CASE WHEN json_extract(j.value, '$[2]') THEN 1 ELSE 0 END "
        "FROM main.__ts_procs p, json_each(p.definition, '$.params') j",
        [('id', 'int'), ('name', 'nvarchar(128)'), ('colorder', 'smallint'), ('colid', 'smallint'),
         ('xtype', 'tinyint'), ('xusertype', 'smallint'), ('length', 'smallint'),
         ('prec', 'smallint'), ('scale', 'int'), ('isnullable', 'int'), ('status', 'tinyint'),
         ('cdefault', 'int'), ('number', 'smallint'), ('isoutparam', 'int')]),
    'systypes': (
        ' UNION ALL '.join("SELECT '%s' COLLATE ts_ci_as AS name, %d AS xtype, %d AS xusertype, 4 AS uid"
                           % (n, 189 if n == 'timestamp' else 231 if n == 'sysname' else _SYSTEM_TYPE_IDS[n],
                              189 if n == 'timestamp' else 256 if n == 'sysname' else _SYSTEM_TYPE_IDS[n])
                           for n in SYSTEM_TYPES) +
        " UNION ALL SELECT json_extract(t.definition, '$.name'), 243, 256 + t.rowid, 1 FROM main.__ts_types t",
        [('name', 'nvarchar(128)'), ('xtype', 'tinyint'), ('xusertype', 'smallint'), ('uid', 'smallint')]),
    'sysindexes': (
        "SELECT c.rowid AS id, il.seq + 2 AS indid, "
        "CASE WHEN il.origin = 'pk' THEN 'PK_' || json_extract(c.definition, '$.name') "
        "WHEN il.name LIKE 'sqlite_autoindex_%' THEN 'UQ_' || substr(il.name, 18) "
        "ELSE il.name END COLLATE ts_ci_as AS name, "
        "(CASE il.origin WHEN 'pk' THEN 2048 ELSE 0 END) | (CASE WHEN il.\"unique\" THEN 2 ELSE 0 END) AS status, "
        "(SELECT COUNT(*) FROM pragma_index_info(il.name)) AS keycnt "
        "FROM main.__ts_catalog c, pragma_index_list(json_extract(c.definition, '$.name')) il "
        "UNION ALL SELECT c.rowid, 1, 'PK_' || json_extract(c.definition, '$.name'), 2050, COUNT(*) "
        "FROM main.__ts_catalog c, pragma_table_info(json_extract(c.definition, '$.name')) p WHERE p.pk > 0 AND "
        "NOT EXISTS (SELECT 1 FROM pragma_index_list(json_extract(c.definition, '$.name')) WHERE origin = 'pk') "
        "GROUP BY c.rowid",
        [('id', 'int'), ('indid', 'smallint'), ('name', 'nvarchar(128)'), ('status', 'int'),
         ('keycnt', 'smallint')]),
    'sysindexkeys': (
        "SELECT c.rowid AS id, il.seq + 2 AS indid, ix.cid + 1 AS colid, ix.seqno + 1 AS keyno, "
        "ix.\"desc\" AS isdescending "
        "FROM main.__ts_catalog c, pragma_index_list(json_extract(c.definition, '$.name')) il, "
        "pragma_index_xinfo(il.name) ix WHERE ix.key = 1 AND ix.cid >= 0 "
        "UNION ALL SELECT c.rowid, 1, p.cid + 1, p.pk, 0 "
        "FROM main.__ts_catalog c, pragma_table_info(json_extract(c.definition, '$.name')) p WHERE p.pk > 0 AND "
        "NOT EXISTS (SELECT 1 FROM pragma_index_list(json_extract(c.definition, '$.name')) WHERE origin = 'pk')",
        [('id', 'int'), ('indid', 'smallint'), ('colid', 'smallint'), ('keyno', 'smallint'),
         ('isdescending', 'int')]),
    'syslogins': None,       # filled per server: the accounts
    'sysdatabases': None,    # filled per server: the database names
}


def install(engine):
    """Creates the views on the engine's connection (temporary, this connection only)."""
    con = engine.con
    con.create_function('ts_typeinfo', 2, _typeinfo, deterministic=True)

    def indexkey_property(obj, indid, keyno, prop):
        if str(prop).lower() != 'isdescending':
            return None
        row = con.execute('SELECT isdescending FROM temp.sysindexkeys WHERE id = ? AND indid = ? AND keyno = ?',
                          (obj, indid, keyno)).fetchone()
        return row[0] if row else None
    con.create_function('indexkey_property', 4, indexkey_property)
    for name, view in VIEWS.items():
        if view is None:
            continue
        con.execute('CREATE TEMP VIEW IF NOT EXISTS %s AS %s' % (name, view[0]))
    accounts = sorted(engine.out.cfg.accounts) if hasattr(engine.out, 'cfg') else ['sa']
    logins = ' UNION ALL '.join("SELECT '%s' AS name" % a.replace("'", "''") for a in accounts) or \
        "SELECT 'sa' AS name"
    con.execute('CREATE TEMP VIEW IF NOT EXISTS syslogins AS %s' % logins)
    dbs = ' UNION ALL '.join("SELECT '%s' AS name, %d AS dbid" % (d.replace("'", "''"), k + 1)
                             for k, d in enumerate(engine.db.databases))
    con.execute('CREATE TEMP VIEW IF NOT EXISTS sysdatabases AS %s' % dbs)


def view_table(name):
    """The Table of a system view (for the types of its columns), or None."""
    lname = name.lower()
    if lname in ('syslogins',):
        cols = [('name', 'nvarchar(128)')]
    elif lname == 'sysdatabases':
        cols = [('name', 'nvarchar(128)'), ('dbid', 'smallint')]
    elif lname in VIEWS and VIEWS[lname] is not None:
        cols = VIEWS[lname][1]
    else:
        return None
    return Table(lname, [Column(n, parse_type(tokenize(t))[0]) for n, t in cols])
