"""The old system tables as views over the server's own catalog, so that
catalog queries over sysobjects, syscolumns and systypes (and
master.dbo.syslogins, master.dbo.sysdatabases) read the tables, their
columns, the procedures and the types that this server holds.

The views are SQLite temporary views of each connection; the column values
that need a type's details come from ts_typeinfo(type text, field)."""
import json

from .sqltypes import parse_type, MAX, CLR_TYPES
from .lexer import tokenize
from .sqlcommon import Column, Table, own_name, index_own_name, constraint_name
from .catalog import _SYSTEM_TYPE_IDS
from . import languages, catalog_views
from . import functions as functions_sql

SYSTEM_TYPES = ['bigint', 'binary', 'bit', 'char', 'date', 'datetime', 'datetime2', 'datetimeoffset', 'decimal',
                'float', 'image', 'int', 'money', 'nchar', 'ntext', 'numeric', 'nvarchar', 'real', 'smalldatetime',
                'smallint', 'smallmoney', 'sql_variant', 'text', 'time', 'timestamp', 'tinyint',
                'uniqueidentifier', 'varbinary', 'varchar', 'xml', 'sysname']


# object ids of the kinds of objects (tables have their catalog row number)
PROC_IDS, VIEW_IDS, SYNONYM_IDS, FK_IDS = 1000000, 4000000, 5000000, 3000000
_RULES = "CASE json_extract(f.value, '$.on_%s') WHEN 'CASCADE' THEN %s WHEN 'SET NULL' THEN %s " \
         "WHEN 'SET DEFAULT' THEN %s ELSE %s END"
# one row per foreign key: the constraint, its table, the referenced table
_FKS = ("SELECT %d + c.rowid * 100 + f.key + 1 AS fkid, json_extract(f.value, '$.name') AS name, c.rowid AS tabid, "
        "json_extract(c.definition, '$.name') AS tabname, r.rowid AS refid, "
        "json_extract(r.definition, '$.name') AS refname, f.value AS fk "
        "FROM main.__ts_catalog c, json_each(c.definition, '$.foreign_keys') f, main.__ts_catalog r "
        "WHERE r.name = lower(json_extract(f.value, '$.ref_table'))" % FK_IDS)
# one row per column of a foreign key
_FK_COLUMNS = ("SELECT k.fkid, k.tabid, k.refid, n.key + 1 AS keyno, "
               "(SELECT colid FROM temp.syscolumns WHERE id = k.tabid AND name = n.value) AS fkey, "
               "(SELECT colid FROM temp.syscolumns WHERE id = k.refid AND "
               "name = json_extract(k.fk, '$.ref_columns[' || n.key || ']')) AS rkey "
               "FROM (%s) k, json_each(k.fk, '$.columns') n" % _FKS)


def _clr_typeinfo(text, field):
    """The catalog's view of a CLR type (None for any other type): its name,
    xtype 240 and its own xusertype; the rest is the varbinary it is kept as."""
    name = (text or '').lower()
    if name not in CLR_TYPES:
        return None
    return {'name': name, 'xtype': 240, 'xusertype': CLR_TYPES[name][0]}.get(field)


def _typeinfo(text, field):
    clr = _clr_typeinfo(text, field)
    if clr is not None:
        return clr
    if text and text.startswith('table:'):        # a table type (procedure parameters)
        return {'xtype': 243, 'xusertype': 256, 'length': -1, 'name': text[6:]}.get(field)
    if field == 'xusertype':
        field = 'xtype'
    try:
        t, _ = parse_type(tokenize(text))
    except Exception:
        return None
    n = t.name
    if field == 'name':
        return n
    if field == 'charlen':
        if n in ('char', 'varchar', 'binary', 'varbinary', 'nchar', 'nvarchar'):
            return -1 if t.length == MAX else t.length
        return {'text': 2147483647, 'image': 2147483647, 'ntext': 1073741823, 'xml': -1}.get(n)
    if field == 'numprec':
        return catalog_views.numeric_precision(t)
    if field == 'numscale':
        return catalog_views.numeric_scale(t)
    if field == 'xtype':
        return _SYSTEM_TYPE_IDS.get(n, 0)
    if field in ('length', 'prec') and n in ('time', 'datetime2', 'datetimeoffset'):
        # by the fractional seconds kept, as sys.columns' max_length and precision
        return catalog_views._columninfo(text, 'max_length' if field == 'length' else 'precision')
    if field == 'length':
        declared = catalog_views.declared_length(t)
        if declared is not None:
            return declared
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


# the index id: 1 for the clustered index (the primary key's unless it was declared NONCLUSTERED, or the index
# made CLUSTERED), 2 and up for the others
_INDID = ("CASE WHEN ts_index_clustered(il.name, il.origin, json_extract(c.definition, '$.pk_nonclustered')) "
          "THEN 1 ELSE il.seq + 2 END")
_ROWID_KEY_INDID = ("CASE WHEN json_extract(c.definition, '$.pk_nonclustered') THEN (SELECT COUNT(*) FROM "
                    "pragma_index_list(json_extract(c.definition, '$.name'))) + 2 ELSE 1 END")

# a procedure parameter's name as it was declared (the first entry: as it compares, lower-case)
_PARAMETER_NAME = "coalesce(json_extract(j.value, '$[5]'), json_extract(j.value, '$[0]'))"

VIEWS = {
    'sysobjects': (
        "SELECT c.rowid AS id, json_extract(c.definition, '$.name') COLLATE ts_ci_as AS name, 'U' AS type, 'U' AS xtype, "
        "coalesce(json_extract(c.definition, '$.schema_id'), 1) AS uid, 0 AS parent_obj FROM main.__ts_catalog c "
        "UNION ALL SELECT 1000000 + p.rowid, json_extract(p.definition, '$.name'), 'P', 'P', "
        "coalesce(json_extract(p.definition, '$.schema_id'), 1), 0 "
        "FROM main.__ts_procs p " + functions_sql.OBJECTS +
        # a column's DEFAULT is a constraint object: id is the column's cdefault (constraints are in
        # their table's schema)
        "UNION ALL SELECT c.rowid * 1000 + j.key + 1, ts_default_name(c.definition, json_extract(j.value, '$.name')), "
        "'D', 'D', coalesce(json_extract(c.definition, '$.schema_id'), 1), c.rowid "
        "FROM main.__ts_catalog c, json_each(c.definition, '$.columns') j "
        "WHERE json_extract(j.value, '$.default') IS NOT NULL "
        # primary keys and UNIQUE constraints, named as their indexes
        "UNION ALL SELECT 2000000 + i.id * 100 + i.indid, i.name, t.type, t.type, "
        "(SELECT coalesce(json_extract(definition, '$.schema_id'), 1) FROM main.__ts_catalog WHERE rowid = i.id), "
        "i.id "
        "FROM (SELECT 'PK' AS type, 2048 AS bit UNION ALL SELECT 'UQ', 4096) t, temp.sysindexes i "
        "WHERE i.status & t.bit "
        # views, synonyms and foreign keys (a foreign key's parent is its table)
        "UNION ALL SELECT %d + v.rowid, json_extract(v.definition, '$.name'), 'V', 'V', "
        "coalesce(json_extract(v.definition, '$.schema_id'), 1), 0 "
        "FROM main.__ts_views v "
        "UNION ALL SELECT %d + s.rowid, json_extract(s.definition, '$.name'), 'SN', 'SN', "
        "coalesce(json_extract(s.definition, '$.schema_id'), 1), 0 "
        "FROM main.__ts_synonyms s "
        "UNION ALL SELECT %d + c.rowid * 100 + f.key + 1, json_extract(f.value, '$.name'), 'F', 'F', "
        "coalesce(json_extract(c.definition, '$.schema_id'), 1), c.rowid "
        "FROM main.__ts_catalog c, json_each(c.definition, '$.foreign_keys') f" % (VIEW_IDS, SYNONYM_IDS, FK_IDS),
        [('id', 'int'), ('name', 'nvarchar(128)'), ('type', 'char(2)'), ('xtype', 'char(2)'), ('uid', 'smallint'),
         ('parent_obj', 'int')]),
    'syscolumns': (
        "SELECT c.rowid AS id, json_extract(j.value, '$.name') COLLATE ts_ci_as AS name, j.key + 1 AS colorder, j.key + 1 AS colid, "
        "CASE WHEN json_extract(j.value, '$.rowversion') THEN 189 ELSE "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'xtype') END AS xtype, "
        "CASE WHEN json_extract(j.value, '$.rowversion') THEN 189 ELSE "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'xusertype') END AS xusertype, "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'length') AS length, "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'prec') AS prec, "
        "ts_typeinfo(json_extract(j.value, '$.type'), 'scale') AS scale, "
        "CASE WHEN json_extract(j.value, '$.nullable') THEN 1 ELSE 0 END AS isnullable, "
        "CASE WHEN json_extract(j.value, '$.identity') IS NOT NULL THEN 128 ELSE 0 END AS status, "
        "CASE WHEN json_extract(j.value, '$.default') IS NOT NULL THEN c.rowid * 1000 + j.key + 1 ELSE 0 END "
        "AS cdefault, 0 AS number, 0 AS isoutparam "
        "FROM (SELECT rowid, definition FROM main.__ts_catalog UNION ALL "
        "SELECT %d + rowid, definition FROM main.__ts_views) c, json_each(c.definition, '$.columns') j " % VIEW_IDS +
        # the parameters of procedures: '@name', number 1, isoutparam for OUTPUT ones
        "UNION ALL SELECT 1000000 + p.rowid, '@' || %s COLLATE ts_ci_as, j.key + 1, "
        "j.key + 1, ts_typeinfo(json_extract(j.value, '$[1]'), 'xtype'), "
        # a table type's user type id is its row's in systypes
        "coalesce((SELECT 256 + t.rowid FROM main.__ts_types t WHERE json_extract(j.value, '$[1]') LIKE 'table:%%' "
        "AND t.name = lower(substr(json_extract(j.value, '$[1]'), 7))), "
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'xusertype')), "
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'length'), ts_typeinfo(json_extract(j.value, '$[1]'), 'prec'), "
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'scale'), 1, 0, 0, 1, "
        "CASE WHEN json_extract(j.value, '$[2]') THEN 1 ELSE 0 END "
        "FROM main.__ts_procs p, json_each(p.definition, '$.params') j" % _PARAMETER_NAME + functions_sql.COLUMNS,
        [('id', 'int'), ('name', 'nvarchar(128)'), ('colorder', 'smallint'), ('colid', 'smallint'),
         ('xtype', 'tinyint'), ('xusertype', 'smallint'), ('length', 'smallint'),
         ('prec', 'smallint'), ('scale', 'int'), ('isnullable', 'int'), ('status', 'tinyint'),
         ('cdefault', 'int'), ('number', 'smallint'), ('isoutparam', 'int')]),
    'systypes': (
        ' UNION ALL '.join("SELECT '%s' COLLATE ts_ci_as AS name, %d AS xtype, %d AS xusertype, 4 AS uid"
                           % (n, 189 if n == 'timestamp' else 231 if n == 'sysname' else _SYSTEM_TYPE_IDS[n],
                              189 if n == 'timestamp' else 256 if n == 'sysname' else _SYSTEM_TYPE_IDS[n])
                           for n in SYSTEM_TYPES) +
        ''.join(" UNION ALL SELECT '%s', 240, %d, 4" % (n, ids[0]) for n, ids in sorted(CLR_TYPES.items())) +
        " UNION ALL SELECT json_extract(t.definition, '$.name'), 243, 256 + t.rowid, "
        "coalesce(json_extract(t.definition, '$.schema_id'), 1) FROM main.__ts_types t",
        [('name', 'nvarchar(128)'), ('xtype', 'tinyint'), ('xusertype', 'smallint'), ('uid', 'smallint')]),
    'sysindexes': (
        "SELECT c.rowid AS id, %s AS indid, "
        "CASE WHEN il.origin IN ('pk', 'u') THEN ts_key_name(c.definition, il.name, il.origin) "
        "ELSE ts_index_name(il.name) END COLLATE ts_ci_as AS name, "
        # status: 2 unique, 2048 a primary key's index, 4096 a UNIQUE constraint's
        "(CASE il.origin WHEN 'pk' THEN 2048 WHEN 'u' THEN 4096 ELSE 0 END) | "
        "(CASE WHEN il.\"unique\" THEN 2 ELSE 0 END) AS status, "
        "(SELECT COUNT(*) FROM pragma_index_info(il.name)) AS keycnt "
        "FROM main.__ts_catalog c, pragma_index_list(json_extract(c.definition, '$.name')) il "
        "UNION ALL SELECT c.rowid, %s, ts_key_name(c.definition, NULL, 'pk'), 2050, COUNT(*) "
        "FROM main.__ts_catalog c, pragma_table_info(json_extract(c.definition, '$.name')) p WHERE p.pk > 0 AND "
        "NOT EXISTS (SELECT 1 FROM pragma_index_list(json_extract(c.definition, '$.name')) WHERE origin = 'pk') "
        "GROUP BY c.rowid" % (_INDID, _ROWID_KEY_INDID),
        [('id', 'int'), ('indid', 'smallint'), ('name', 'nvarchar(128)'), ('status', 'int'),
         ('keycnt', 'smallint')]),
    'sysindexkeys': (
        "SELECT c.rowid AS id, %s AS indid, ix.cid + 1 AS colid, ix.seqno + 1 AS keyno, "
        "ix.\"desc\" AS isdescending "
        "FROM main.__ts_catalog c, pragma_index_list(json_extract(c.definition, '$.name')) il, "
        "pragma_index_xinfo(il.name) ix WHERE ix.key = 1 AND ix.cid >= 0 "
        "UNION ALL SELECT c.rowid, %s, p.cid + 1, p.pk, 0 "
        "FROM main.__ts_catalog c, pragma_table_info(json_extract(c.definition, '$.name')) p WHERE p.pk > 0 AND "
        "NOT EXISTS (SELECT 1 FROM pragma_index_list(json_extract(c.definition, '$.name')) WHERE origin = 'pk')"
        % (_INDID, _ROWID_KEY_INDID),
        [('id', 'int'), ('indid', 'smallint'), ('colid', 'smallint'), ('keyno', 'smallint'),
         ('isdescending', 'int')]),
    # the text of each DEFAULT, kept as SQL Server keeps it: ((0)), ('text'), (getdate())
    'syscomments': (
        "SELECT c.rowid * 1000 + j.key + 1 AS id, 1 AS colid, "
        "CASE WHEN json_extract(j.value, '$.default') GLOB '[A-Za-z]*()' "
        "THEN '(' || lower(json_extract(j.value, '$.default')) || ')' "
        "WHEN substr(json_extract(j.value, '$.default'), 1, 1) IN ('''', 'N') "
        "THEN '(' || json_extract(j.value, '$.default') || ')' "
        "ELSE '((' || json_extract(j.value, '$.default') || '))' END AS text "
        "FROM main.__ts_catalog c, json_each(c.definition, '$.columns') j "
        "WHERE json_extract(j.value, '$.default') IS NOT NULL "
        # and the text of procedures and views, in pieces of 4000 characters
        "UNION ALL SELECT m.id, n.k + 1, substr(m.text, n.k * 4000 + 1, 4000) "
        "FROM (SELECT %d + rowid AS id, json_extract(definition, '$.text') AS text FROM main.__ts_procs "
        "UNION ALL SELECT %d + rowid, json_extract(definition, '$.text') FROM main.__ts_views) m, "
        "(WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM r WHERE k < 1000) SELECT k FROM r) n "
        "WHERE n.k * 4000 < length(m.text)" % (PROC_IDS, VIEW_IDS),
        [('id', 'int'), ('colid', 'smallint'), ('text', 'nvarchar(4000)')]),
    # the database's users and roles: dbo (every login of this server), the
    # fixed users and the public and db_owner roles
    'sysusers': (
        "SELECT 'public' COLLATE ts_ci_as AS name, 0 AS uid, 0 AS islogin, X'01' AS sid, 1 AS issqlrole, "
        "0 AS isapprole, 0 AS hasdbaccess UNION ALL SELECT 'dbo', 1, 1, X'01', 0, 0, 1 "
        "UNION ALL SELECT 'guest', 2, 1, NULL, 0, 0, 0 "
        "UNION ALL SELECT 'INFORMATION_SCHEMA', 3, 1, NULL, 0, 0, 0 UNION ALL SELECT 'sys', 4, 1, NULL, 0, 0, 0 "
        "UNION ALL SELECT 'db_owner', 16384, 0, X'01', 1, 0, 0",
        [('name', 'nvarchar(128)'), ('uid', 'smallint'), ('islogin', 'int'), ('sid', 'varbinary(85)'),
         ('issqlrole', 'int'), ('isapprole', 'int'), ('hasdbaccess', 'int')]),
    'sys.sysobjects': (
        'SELECT * FROM temp.sysobjects',
        [('id', 'int'), ('name', 'nvarchar(128)'), ('type', 'char(2)'), ('xtype', 'char(2)'), ('uid', 'smallint'),
         ('parent_obj', 'int')]),
    # the languages of SET LANGUAGE
    'sys.syslanguages': (languages.view_sql(), [('langid', 'smallint'), ('name', 'nvarchar(128)'),
                                                ('alias', 'nvarchar(128)')]),
    'sys.sysusers': (
        'SELECT * FROM temp.sysusers',
        [('name', 'nvarchar(128)'), ('uid', 'smallint'), ('islogin', 'int'), ('sid', 'varbinary(85)'),
         ('issqlrole', 'int'), ('isapprole', 'int'), ('hasdbaccess', 'int')]),
    # the data types: system types (schema sys) and the table types (of their schemas)
    'sys.types': (
        "SELECT name, xtype AS system_type_id, xusertype AS user_type_id, uid AS schema_id, "
        "CASE WHEN xusertype > 256 THEN 1 ELSE 0 END AS is_user_defined, "
        "CASE WHEN xtype = 243 THEN 1 ELSE 0 END AS is_table_type FROM temp.systypes",
        [('name', 'nvarchar(128)'), ('system_type_id', 'tinyint'), ('user_type_id', 'int'), ('schema_id', 'int'),
         ('is_user_defined', 'bit'), ('is_table_type', 'bit')]),
    # master.dbo.spt_provider_types: the system types by name (the CLR types are no provider types)
    'spt_provider_types': (
        "SELECT name AS type_name, xtype AS ss_dtype FROM temp.systypes WHERE uid = 4 AND xtype <> 240",
        [('type_name', 'nvarchar(128)'), ('ss_dtype', 'tinyint')]),
    # the sys. catalog views over the same objects (schema_id 1 is dbo, 4 sys)
    'sys.objects': (
        "SELECT id AS object_id, name, uid AS schema_id, type, parent_obj AS parent_object_id "
        "FROM temp.sysobjects",
        [('object_id', 'int'), ('name', 'nvarchar(128)'), ('schema_id', 'int'), ('type', 'char(2)'),
         ('parent_object_id', 'int')]),
    'sys.system_objects': (
        ' UNION ALL '.join("SELECT %d AS object_id, '%s' COLLATE ts_ci_as AS name, %d AS schema_id, 'V' AS type, "
                           "0 AS parent_object_id" % (-100 - k, n.split('.')[-1], 4 if n.startswith('sys.') else 3)
                           for k, n in enumerate(['sys.objects', 'sys.all_objects', 'sys.system_objects',
                                                  'sys.tables', 'sys.columns', 'sys.indexes', 'sys.index_columns',
                                                  'sys.foreign_keys', 'sys.foreign_key_columns', 'sys.synonyms',
                                                  'sys.types', 'sys.sysusers', 'sys.sysobjects', 'sys.views',
                                                  'sys.sql_modules', 'sys.procedures', 'sys.schemas',
                                                  'sys.databases', 'information_schema.VIEWS',
                                                  'information_schema.ROUTINES', 'information_schema.PARAMETERS',
                                                  'information_schema.INDEXES', 'information_schema.TABLES',
                                                  'information_schema.TABLE_CONSTRAINTS',
                                                  'information_schema.REFERENTIAL_CONSTRAINTS',
                                                  'information_schema.KEY_COLUMN_USAGE',
                                                  'information_schema.COLUMNS', 'sys.all_parameters'])) +
        catalog_views.system_procedure_objects(),
        [('object_id', 'int'), ('name', 'nvarchar(128)'), ('schema_id', 'int'), ('type', 'char(2)'),
         ('parent_object_id', 'int')]),
    'sys.all_objects': (
        'SELECT * FROM temp."sys.objects" UNION ALL SELECT * FROM temp."sys.system_objects"',
        [('object_id', 'int'), ('name', 'nvarchar(128)'), ('schema_id', 'int'), ('type', 'char(2)'),
         ('parent_object_id', 'int')]),
    'sys.tables': (
        "SELECT id AS object_id, name, uid AS schema_id, type FROM temp.sysobjects WHERE type = 'U'",
        [('object_id', 'int'), ('name', 'nvarchar(128)'), ('schema_id', 'int'), ('type', 'char(2)')]),
    # a table without a clustered index is a heap: index 0, without a name
    'sys.indexes': (
        "SELECT id AS object_id, name, indid AS index_id, CASE WHEN status & 2 THEN 1 ELSE 0 END AS is_unique, "
        "CASE WHEN status & 2048 THEN 1 ELSE 0 END AS is_primary_key, "
        "CASE WHEN status & 4096 THEN 1 ELSE 0 END AS is_unique_constraint, "
        "CASE WHEN indid = 1 THEN 1 ELSE 2 END AS type, "
        "CASE WHEN indid = 1 THEN 'CLUSTERED' ELSE 'NONCLUSTERED' END AS type_desc FROM temp.sysindexes "
        "UNION ALL SELECT c.rowid, NULL, 0, 0, 0, 0, 0, 'HEAP' FROM main.__ts_catalog c "
        "WHERE NOT EXISTS (SELECT 1 FROM temp.sysindexes i WHERE i.id = c.rowid AND i.indid = 1)",
        [('object_id', 'int'), ('name', 'nvarchar(128)'), ('index_id', 'int'), ('is_unique', 'bit'),
         ('is_primary_key', 'bit'), ('is_unique_constraint', 'bit'), ('type', 'tinyint'),
         ('type_desc', 'nvarchar(60)')]),
    # the key columns, then the INCLUDE columns the catalog keeps
    'sys.index_columns': (
        "SELECT id AS object_id, indid AS index_id, keyno AS index_column_id, colid AS column_id, "
        "keyno AS key_ordinal, isdescending AS is_descending_key, 0 AS is_included_column FROM temp.sysindexkeys "
        "UNION ALL SELECT i.id, i.indid, i.keycnt + n.key + 1, sc.colid, 0, 0, 1 "
        "FROM temp.sysindexes i, main.__ts_catalog c, json_each(c.definition, '$.included') inc, "
        "json_each(inc.value, '$[1]') n, temp.syscolumns sc WHERE c.rowid = i.id "
        "AND lower(json_extract(inc.value, '$[0]')) = lower(i.name) AND sc.id = i.id AND sc.name = n.value",
        [('object_id', 'int'), ('index_id', 'int'), ('index_column_id', 'int'), ('column_id', 'int'),
         ('key_ordinal', 'tinyint'), ('is_descending_key', 'bit'), ('is_included_column', 'bit')]),
    'sys.foreign_keys': (
        "SELECT k.fkid AS object_id, k.name COLLATE ts_ci_as AS name, 1 AS schema_id, k.tabid AS parent_object_id, "
        "k.refid AS referenced_object_id, ts_key_index(k.refid, json_extract(k.fk, '$.ref_columns')) "
        "AS key_index_id, 'F' AS type, 0 AS is_disabled, "
        "%s AS delete_referential_action, %s AS delete_referential_action_desc, "
        "%s AS update_referential_action, %s AS update_referential_action_desc FROM (%s) k"
        % (_RULES.replace('f.value', 'k.fk') % ('delete', 1, 2, 3, 0),
           _RULES.replace('f.value', 'k.fk') % ('delete', "'CASCADE'", "'SET_NULL'", "'SET_DEFAULT'", "'NO_ACTION'"),
           _RULES.replace('f.value', 'k.fk') % ('update', 1, 2, 3, 0),
           _RULES.replace('f.value', 'k.fk') % ('update', "'CASCADE'", "'SET_NULL'", "'SET_DEFAULT'", "'NO_ACTION'"),
           _FKS),
        [('object_id', 'int'), ('name', 'nvarchar(128)'), ('schema_id', 'int'), ('parent_object_id', 'int'),
         ('referenced_object_id', 'int'), ('key_index_id', 'int'), ('type', 'char(2)'), ('is_disabled', 'bit'),
         ('delete_referential_action', 'tinyint'), ('delete_referential_action_desc', 'nvarchar(60)'),
         ('update_referential_action', 'tinyint'), ('update_referential_action_desc', 'nvarchar(60)')]),
    'sys.foreign_key_columns': (
        "SELECT fkid AS constraint_object_id, keyno AS constraint_column_id, tabid AS parent_object_id, "
        "fkey AS parent_column_id, refid AS referenced_object_id, rkey AS referenced_column_id FROM (%s)"
        % _FK_COLUMNS,
        [('constraint_object_id', 'int'), ('constraint_column_id', 'int'), ('parent_object_id', 'int'),
         ('parent_column_id', 'int'), ('referenced_object_id', 'int'), ('referenced_column_id', 'int')]),
    'sys.synonyms': (
        "SELECT %d + rowid AS object_id, json_extract(definition, '$.name') COLLATE ts_ci_as AS name, "
        "coalesce(json_extract(definition, '$.schema_id'), 1) AS schema_id, "
        "json_extract(definition, '$.base') AS base_object_name, 'SN' AS type "
        "FROM main.__ts_synonyms" % SYNONYM_IDS,
        [('object_id', 'int'), ('name', 'nvarchar(128)'), ('schema_id', 'int'),
         ('base_object_name', 'nvarchar(1035)'), ('type', 'char(2)')]),
    'sys.views': (
        "SELECT %d + rowid AS object_id, json_extract(definition, '$.name') COLLATE ts_ci_as AS name, "
        "coalesce(json_extract(definition, '$.schema_id'), 1) AS schema_id, 'V' AS type, "
        "CASE WHEN json_extract(definition, '$.check_option') THEN 1 ELSE 0 END "
        "AS with_check_option FROM main.__ts_views" % VIEW_IDS,
        [('object_id', 'int'), ('name', 'nvarchar(128)'), ('schema_id', 'int'), ('type', 'char(2)'),
         ('with_check_option', 'bit')]),
    # the source text of procedures and views
    'sys.sql_modules': (
        "SELECT %d + rowid AS object_id, json_extract(definition, '$.text') AS definition FROM main.__ts_procs "
        "UNION ALL SELECT %d + rowid, json_extract(definition, '$.text') FROM main.__ts_views"
        % (PROC_IDS, VIEW_IDS) + functions_sql.MODULES,
        [('object_id', 'int'), ('definition', 'nvarchar(max)')]),
    # INFORMATION_SCHEMA: views, tables, constraints, procedures and their parameters
    'information_schema.views': (
        "SELECT ts_db_name() COLLATE ts_ci_as AS TABLE_CATALOG, "
        "ts_schema_name(coalesce(json_extract(definition, '$.schema_id'), 1)) COLLATE ts_ci_as AS TABLE_SCHEMA, "
        "json_extract(definition, '$.name') COLLATE ts_ci_as AS TABLE_NAME, "
        "substr(json_extract(definition, '$.text'), 1, 4000) AS VIEW_DEFINITION, "
        "CASE WHEN json_extract(definition, '$.check_option') THEN 'CASCADE' ELSE 'NONE' END AS CHECK_OPTION, "
        "'NO' AS IS_UPDATABLE FROM main.__ts_views",
        [('TABLE_CATALOG', 'nvarchar(128)'), ('TABLE_SCHEMA', 'nvarchar(128)'), ('TABLE_NAME', 'nvarchar(128)'),
         ('VIEW_DEFINITION', 'nvarchar(4000)'), ('CHECK_OPTION', 'varchar(7)'), ('IS_UPDATABLE', 'varchar(2)')]),
    'information_schema.tables': (
        "SELECT ts_db_name() COLLATE ts_ci_as AS TABLE_CATALOG, ts_schema_name(uid) COLLATE ts_ci_as AS "
        "TABLE_SCHEMA, name AS TABLE_NAME, "
        "CASE type WHEN 'U' THEN 'BASE TABLE' ELSE 'VIEW' END AS TABLE_TYPE FROM temp.sysobjects "
        "WHERE type IN ('U', 'V')",
        [('TABLE_CATALOG', 'nvarchar(128)'), ('TABLE_SCHEMA', 'nvarchar(128)'), ('TABLE_NAME', 'nvarchar(128)'),
         ('TABLE_TYPE', 'varchar(10)')]),
    'information_schema.table_constraints': (
        # a constraint is in its table's schema
        "SELECT ts_db_name() COLLATE ts_ci_as AS CONSTRAINT_CATALOG, "
        "ts_schema_name(t.uid) COLLATE ts_ci_as AS CONSTRAINT_SCHEMA, o.name AS CONSTRAINT_NAME, "
        "ts_db_name() COLLATE ts_ci_as AS TABLE_CATALOG, ts_schema_name(t.uid) COLLATE ts_ci_as AS TABLE_SCHEMA, "
        "t.name AS TABLE_NAME, "
        "CASE o.type WHEN 'PK' THEN 'PRIMARY KEY' WHEN 'UQ' THEN 'UNIQUE' ELSE 'FOREIGN KEY' END "
        "AS CONSTRAINT_TYPE, 'NO' AS IS_DEFERRABLE, 'NO' AS INITIALLY_DEFERRED "
        "FROM temp.sysobjects o, temp.sysobjects t WHERE o.type IN ('PK', 'UQ', 'F') AND t.id = o.parent_obj",
        [('CONSTRAINT_CATALOG', 'nvarchar(128)'), ('CONSTRAINT_SCHEMA', 'nvarchar(128)'),
         ('CONSTRAINT_NAME', 'nvarchar(128)'), ('TABLE_CATALOG', 'nvarchar(128)'), ('TABLE_SCHEMA', 'nvarchar(128)'),
         ('TABLE_NAME', 'nvarchar(128)'), ('CONSTRAINT_TYPE', 'varchar(11)'), ('IS_DEFERRABLE', 'varchar(2)'),
         ('INITIALLY_DEFERRED', 'varchar(2)')]),
    'information_schema.referential_constraints': (
        "SELECT ts_db_name() COLLATE ts_ci_as AS CONSTRAINT_CATALOG, "
        "ts_schema_name((SELECT uid FROM temp.sysobjects WHERE id = k.tabid)) COLLATE ts_ci_as AS CONSTRAINT_SCHEMA, "
        "k.name COLLATE ts_ci_as AS CONSTRAINT_NAME, ts_db_name() COLLATE ts_ci_as AS UNIQUE_CONSTRAINT_CATALOG, "
        "ts_schema_name((SELECT uid FROM temp.sysobjects WHERE id = k.refid)) COLLATE ts_ci_as "
        "AS UNIQUE_CONSTRAINT_SCHEMA, (SELECT i.name FROM temp.sysindexes i WHERE i.id = k.refid AND "
        "i.indid = ts_key_index(k.refid, json_extract(k.fk, '$.ref_columns'))) AS UNIQUE_CONSTRAINT_NAME, "
        "'SIMPLE' AS MATCH_OPTION, json_extract(k.fk, '$.on_update') AS UPDATE_RULE, "
        "json_extract(k.fk, '$.on_delete') AS DELETE_RULE FROM (%s) k" % _FKS,
        [('CONSTRAINT_CATALOG', 'nvarchar(128)'), ('CONSTRAINT_SCHEMA', 'nvarchar(128)'),
         ('CONSTRAINT_NAME', 'nvarchar(128)'), ('UNIQUE_CONSTRAINT_CATALOG', 'nvarchar(128)'),
         ('UNIQUE_CONSTRAINT_SCHEMA', 'nvarchar(128)'), ('UNIQUE_CONSTRAINT_NAME', 'nvarchar(128)'),
         ('MATCH_OPTION', 'varchar(7)'), ('UPDATE_RULE', 'varchar(11)'), ('DELETE_RULE', 'varchar(11)')]),
    'information_schema.key_column_usage': (
        "SELECT ts_db_name() COLLATE ts_ci_as AS CONSTRAINT_CATALOG, "
        "ts_schema_name(o.uid) COLLATE ts_ci_as AS CONSTRAINT_SCHEMA, i.name AS CONSTRAINT_NAME, "
        "ts_db_name() COLLATE ts_ci_as AS TABLE_CATALOG, ts_schema_name(o.uid) COLLATE ts_ci_as AS TABLE_SCHEMA, "
        "o.name AS TABLE_NAME, c.name AS COLUMN_NAME, "
        "k.keyno AS ORDINAL_POSITION FROM temp.sysindexes i, temp.sysindexkeys k, temp.sysobjects o, "
        "temp.syscolumns c WHERE i.status & (2048 | 4096) AND k.id = i.id "
        "AND k.indid = i.indid AND o.id = i.id AND c.id = i.id AND c.colid = k.colid "
        "UNION ALL SELECT ts_db_name(), ts_schema_name(o.uid), f.name, ts_db_name(), ts_schema_name(o.uid), o.name, "
        "c.name, k.keyno "
        "FROM (%s) k, temp.sysobjects f, temp.sysobjects o, temp.syscolumns c "
        "WHERE f.id = k.fkid AND o.id = k.tabid AND c.id = k.tabid AND c.colid = k.fkey" % _FK_COLUMNS,
        [('CONSTRAINT_CATALOG', 'nvarchar(128)'), ('CONSTRAINT_SCHEMA', 'nvarchar(128)'),
         ('CONSTRAINT_NAME', 'nvarchar(128)'), ('TABLE_CATALOG', 'nvarchar(128)'), ('TABLE_SCHEMA', 'nvarchar(128)'),
         ('TABLE_NAME', 'nvarchar(128)'), ('COLUMN_NAME', 'nvarchar(128)'), ('ORDINAL_POSITION', 'int')]),
    'information_schema.routines': (
        "SELECT ts_db_name() COLLATE ts_ci_as AS SPECIFIC_CATALOG, "
        "ts_schema_name(coalesce(json_extract(p.definition, '$.schema_id'), 1)) COLLATE ts_ci_as AS SPECIFIC_SCHEMA, "
        "json_extract(p.definition, '$.name') COLLATE ts_ci_as AS SPECIFIC_NAME, ts_db_name() COLLATE ts_ci_as AS "
        "ROUTINE_CATALOG, "
        "ts_schema_name(coalesce(json_extract(p.definition, '$.schema_id'), 1)) COLLATE ts_ci_as AS ROUTINE_SCHEMA, "
        "json_extract(p.definition, '$.name') COLLATE ts_ci_as AS ROUTINE_NAME, "
        "'PROCEDURE' AS ROUTINE_TYPE, substr(json_extract(p.definition, '$.text'), 1, 4000) AS ROUTINE_DEFINITION, "
        "NULL AS EXTERNAL_NAME FROM main.__ts_procs p" + functions_sql.ROUTINES,
        [('SPECIFIC_CATALOG', 'nvarchar(128)'), ('SPECIFIC_SCHEMA', 'nvarchar(128)'),
         ('SPECIFIC_NAME', 'nvarchar(128)'), ('ROUTINE_CATALOG', 'nvarchar(128)'),
         ('ROUTINE_SCHEMA', 'nvarchar(128)'), ('ROUTINE_NAME', 'nvarchar(128)'), ('ROUTINE_TYPE', 'nvarchar(20)'),
         ('ROUTINE_DEFINITION', 'nvarchar(4000)'), ('EXTERNAL_NAME', 'nvarchar(128)')]),
    'information_schema.parameters': (
        "SELECT ts_db_name() COLLATE ts_ci_as AS SPECIFIC_CATALOG, "
        "ts_schema_name(coalesce(json_extract(p.definition, '$.schema_id'), 1)) COLLATE ts_ci_as AS SPECIFIC_SCHEMA, "
        "json_extract(p.definition, '$.name') COLLATE ts_ci_as AS SPECIFIC_NAME, j.key + 1 AS ORDINAL_POSITION, "
        "CASE WHEN json_extract(j.value, '$[2]') THEN 'INOUT' ELSE 'IN' END AS PARAMETER_MODE, "
        "'NO' AS IS_RESULT, '@' || %s COLLATE ts_ci_as AS PARAMETER_NAME, " % _PARAMETER_NAME +
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'name') AS DATA_TYPE, "
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'charlen') AS CHARACTER_MAXIMUM_LENGTH, "
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'numprec') AS NUMERIC_PRECISION, "
        "ts_typeinfo(json_extract(j.value, '$[1]'), 'numscale') AS NUMERIC_SCALE "
        "FROM main.__ts_procs p, json_each(p.definition, '$.params') j" + functions_sql.PARAMETERS,
        [('SPECIFIC_CATALOG', 'nvarchar(128)'), ('SPECIFIC_SCHEMA', 'nvarchar(128)'),
         ('SPECIFIC_NAME', 'nvarchar(128)'), ('ORDINAL_POSITION', 'int'), ('PARAMETER_MODE', 'nvarchar(10)'),
         ('IS_RESULT', 'nvarchar(10)'), ('PARAMETER_NAME', 'nvarchar(128)'), ('DATA_TYPE', 'nvarchar(128)'),
         ('CHARACTER_MAXIMUM_LENGTH', 'int'), ('NUMERIC_PRECISION', 'tinyint'), ('NUMERIC_SCALE', 'int')]),
    # the index keys as the metadata reader asks them of servers before 7.0
    'information_schema.indexes': (
        "SELECT ts_db_name() COLLATE ts_ci_as AS TABLE_CATALOG, ts_schema_name(o.uid) COLLATE ts_ci_as AS "
        "TABLE_SCHEMA, o.name AS TABLE_NAME, i.name AS INDEX_NAME, "
        "CASE WHEN i.status & 2048 THEN 1 ELSE 0 END AS PRIMARY_KEY, CASE WHEN i.status & 2 THEN 1 ELSE 0 END "
        "AS [UNIQUE], k.keyno AS ORDINAL_POSITION, c.name AS COLUMN_NAME "
        "FROM temp.sysobjects o, temp.sysindexes i, temp.sysindexkeys k, temp.syscolumns c "
        "WHERE o.type = 'U' AND i.id = o.id AND k.id = o.id AND k.indid = i.indid AND c.id = o.id "
        "AND c.colid = k.colid",
        [('TABLE_CATALOG', 'nvarchar(128)'), ('TABLE_SCHEMA', 'nvarchar(128)'), ('TABLE_NAME', 'nvarchar(128)'),
         ('INDEX_NAME', 'nvarchar(128)'), ('PRIMARY_KEY', 'bit'), ('UNIQUE', 'bit'), ('ORDINAL_POSITION', 'int'),
         ('COLUMN_NAME', 'nvarchar(128)')]),
    # the foreign keys as the old system tables show them
    'sysreferences': (
        "SELECT fkid AS constid, tabid AS fkeyid, refid AS rkeyid, "
        "ts_key_index(refid, json_extract(fk, '$.ref_columns')) AS rkeyindid, "
        "json_array_length(fk, '$.columns') AS keycnt FROM (%s)" % _FKS,
        [('constid', 'int'), ('fkeyid', 'int'), ('rkeyid', 'int'), ('rkeyindid', 'smallint'),
         ('keycnt', 'smallint')]),
    'sysforeignkeys': (
        "SELECT fkid AS constid, tabid AS fkeyid, refid AS rkeyid, fkey, rkey, keyno FROM (%s)" % _FK_COLUMNS,
        [('constid', 'int'), ('fkeyid', 'int'), ('rkeyid', 'int'), ('fkey', 'smallint'), ('rkey', 'smallint'),
         ('keyno', 'smallint')]),
    'syslogins': None,       # filled per server: the accounts
    'sysdatabases': None,    # filled per server: the database names
}
VIEWS.update(catalog_views.views(VIEW_IDS))
# the parameters of the database's own procedures and functions (sys.all_parameters lists the system ones too)
VIEWS['sys.parameters'] = ('SELECT * FROM temp."sys.all_parameters" WHERE object_id > 0',
                           VIEWS['sys.all_parameters'][1])


def install(engine):
    """Creates the views on the engine's connection (temporary, this connection only)."""
    con = engine.con
    con.create_function('ts_typeinfo', 2, _typeinfo, deterministic=True)
    catalog_views.install_functions(con)
    con.create_function('ts_db_name', 0, lambda: engine.database)

    def indexkey_property(obj, indid, keyno, prop):
        if str(prop).lower() != 'isdescending':
            return None
        row = con.execute('SELECT isdescending FROM temp.sysindexkeys WHERE id = ? AND indid = ? AND keyno = ?',
                          (obj, indid, keyno)).fetchone()
        return row[0] if row else None
    con.create_function('indexkey_property', 4, indexkey_property)

    def one(sql, args):
        row = con.execute(sql, args).fetchone()
        return row[0] if row else None

    def object_property(obj, prop):
        kind = one('SELECT type FROM temp.sysobjects WHERE id = ?', (obj,))
        if kind is None:
            return None
        want = {'isusertable': 'U', 'istable': 'U', 'isview': 'V', 'isprocedure': 'P', 'isprimarykey': 'PK',
                'isuniquecnst': 'UQ', 'isdefaultcnst': 'D', 'isforeignkey': 'F',
                'isconstraint': None}.get(str(prop).lower(), '?')
        if want == '?':
            return None
        if want is None:
            return 1 if kind in ('PK', 'UQ', 'D', 'F') else 0
        return 1 if kind.strip() == want else 0

    def column_property(obj, column, prop):
        row = con.execute('SELECT status, isnullable, prec, scale, colid FROM temp.syscolumns '
                          'WHERE id = ? AND name = ?', (obj, column)).fetchone()
        if row is None:
            return None
        p = str(prop).lower()
        return {'isidentity': 1 if row[0] & 128 else 0, 'allowsnull': row[1], 'precision': row[2],
                'scale': row[3], 'columnid': row[4], 'iscomputed': 0}.get(p)

    def index_property(obj, index, prop):
        row = con.execute('SELECT status, indid FROM temp.sysindexes WHERE id = ? AND name = ?',
                          (obj, index)).fetchone()
        if row is None:
            return None
        return {'isunique': 1 if row[0] & 2 else 0, 'isclustered': 1 if row[1] == 1 else 0,
                'isdisabled': 0, 'ishypothetical': 0}.get(str(prop).lower())

    def key_index(ref_id, columns_json):
        """indid of the primary key or UNIQUE index of table ref_id whose keys are these columns."""
        import json
        wanted = sorted(str(c).lower() for c in json.loads(columns_json or '[]'))
        for (indid,) in con.execute('SELECT indid FROM temp.sysindexes WHERE id = ? AND status & 2 ORDER BY indid',
                                    (ref_id,)).fetchall():
            names = sorted(r[0].lower() for r in con.execute(
                'SELECT c.name FROM temp.sysindexkeys k, temp.syscolumns c WHERE k.id = ? AND k.indid = ? '
                'AND c.id = k.id AND c.colid = k.colid', (ref_id, indid)))
            if names == wanted:
                return indid
        return None
    con.create_function('ts_key_index', 2, key_index)

    def key_name(definition, index, origin):
        cols = () if origin == 'pk' else [r[0] for r in con.execute(
            'SELECT name FROM pragma_index_info(?) ORDER BY seqno', (index,))]
        return constraint_name(json.loads(definition), 'PK' if origin == 'pk' else 'UQ', cols)
    con.create_function('ts_key_name', 3, key_name)
    con.create_function('ts_default_name', 2, lambda definition, column: constraint_name(
        json.loads(definition), 'D', column=column))
    con.create_function('objectproperty', 2, object_property)
    con.create_function('columnproperty', 3, column_property)
    con.create_function('indexproperty', 3, index_property)
    con.create_function('ts_object_id', 1, lambda name: None if name is None else engine.object_id(name))
    con.create_function('ts_index_name', 1, lambda stored: index_own_name(stored)[0], deterministic=True)

    def index_clustered(stored, origin, pk_nonclustered):
        if origin == 'pk':
            return 0 if pk_nonclustered else 1
        return 1 if origin == 'c' and index_own_name(stored)[1] else 0
    con.create_function('ts_index_clustered', 3, index_clustered, deterministic=True)
    for name, view in VIEWS.items():
        if view is None:
            continue
        con.execute('CREATE TEMP VIEW IF NOT EXISTS "%s" AS %s' % (name, view[0]))
    accounts = sorted(engine.out.cfg.accounts) if hasattr(engine.out, 'cfg') else ['sa']
    logins = ' UNION ALL '.join("SELECT '%s' AS name" % a.replace("'", "''") for a in accounts) or \
        "SELECT 'sa' AS name"
    con.execute('CREATE TEMP VIEW IF NOT EXISTS syslogins AS %s' % logins)
    # names compare as every catalog name does, under the server's case-insensitive collation
    dbs = ' UNION ALL '.join("SELECT '%s' COLLATE ts_ci_as AS name, %d AS dbid" % (d.replace("'", "''"), k + 1)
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
