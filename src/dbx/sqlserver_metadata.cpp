/*
 * Answers the framework's catalogue requests (object lists, tables, procedures, columns,
 * parameters, indexes) with SQL run on one cursor that the metadata object owns. A request picks a
 * query template, builds its filters with Param, which stores a value and leaves a mark in the
 * text, and joins the two with Fill. OpenMetaDataQuery then turns the marks into statement
 * parameters, executes, and has PrepareMetaDataRows number the rows and convert server type
 * numbers before the cursor is handed out. FValues carries the values from building to opening, so
 * a query's Param calls must come before its open, which empties the list. Error text and server
 * error are kept on the same cursor.
 */
#include "dbx/sqlserver_metadata.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "access/cr_props.h"
#include "access/cr_record_set.h"
#include "dbx/sqlserver_command.h"
#include "memdata/data.h"
#include "rtl/format.h"
#include "zud/mssql_connection.h"
#include "zud/mssql_parser.h"
#include "zud/mssql_sql_info.h"
#include "zud/mssql_support.h"

namespace jvo {

namespace {

// The catalogue queries. A %s takes the argument the operation names, in
// order (Fill).
constexpr const char16_t kDatabasesCloud[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM sysdatabases \r\n"
    u"ORDER BY name ";
// Reads the list from master, whatever the current database is. RECNO is a placeholder here as in
// the other templates: PrepareMetaDataRows overwrites 999999 with 1, 2, 3 and so on, and asserts
// when the column is missing.
constexpr const char16_t kDatabases[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM master.dbo.sysdatabases \r\n"
    u"ORDER BY name ";
constexpr const char16_t kDataTypesCloud[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM sys.types\r\n"
    u"ORDER BY name ";
// Used when the server's major version is 8 or lower, which includes the 0 that ServerMajorVersion
// gives when there is no connection.
constexpr const char16_t kDataTypesCatalog[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(type_name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM master.dbo.spt_provider_types \r\n"
    u"ORDER BY type_name ";
// A batch of several statements: it drops a work table left on the session, creates it, fills it
// from the system procedure, selects from it and drops it again. INSERT with EXEC matches by
// position, so the columns of the table must agree in number and order with what the procedure
// returns. Used from major version 9 on, outside the cloud edition.
constexpr const char16_t kDataTypesRowset[] =
    u"if exists (select * from tempdb.sys.sysobjects where id = object_id(N'tempdb..#tt_provider_types'))\r\n"
    u"DROP TABLE #tt_provider_types\r\n"
    u"CREATE TABLE #tt_provider_types(\r\n"
    u"\t TYPE_NAME           sysname NOT NULL,\r\n"
    u"  DATA_TYPE           smallint NOT NULL,\r\n"
    u"  COLUMN_SIZE         int,\r\n"
    u"  LITERAL_PREFIX      nvarchar(32) NULL,\r\n"
    u"  LITERAL_SUFFIX      nvarchar(32) NULL,\r\n"
    u"  CREATE_PARAMS       nvarchar(32),\r\n"
    u"  IS_NULLABLE         bit,\r\n"
    u"  CASE_SENSITIVE      bit NOT NULL,\r\n"
    u"  SEARCHABLE          int NOT NULL,\r\n"
    u"  UNSIGNED_ATTRIBUTE  tinyint NULL,\r\n"
    u"  FIXED_PREC_SCALE    bit NOT NULL,\r\n"
    u"  AUTO_UNIQUE_VALUE   tinyint NOT NULL,\r\n"
    u"  LOCAL_TYPE_NAME     sysname NULL,\r\n"
    u"  MINIMUM_SCALE       smallint NULL,\r\n"
    u"  MAXIMUM_SCALE       smallint NULL,\r\n"
    u"  GUID                uniqueidentifier NULL,--\r\n"
    u"  TYPELIB             sysname NULL,\r\n"
    u"  VERSION             sysname NULL,\r\n"
    u"  IS_LONG             bit NOT NULL,\r\n"
    u"  BEST_MATCH          tinyint NOT NULL,\r\n"
    u"  IS_FIXEDLENGTH      bit)\r\n"
    u"INSERT #tt_provider_types EXEC master.sys.sp_provider_types_rowset \r\n"
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(NULL AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(type_name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM #tt_provider_types\r\n"
    u"ORDER BY type_name \r\n"
    u"DROP TABLE #tt_provider_types\r\n";
// The spelling user_name(uid) matters: OwnerColumns looks for exactly this text, and for
// user_name(o.uid), to put the schema function in its place on newer servers. A space added inside
// the brackets would leave the old function in the query.
constexpr const char16_t kTables[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM sysobjects \r\n"
    u"WHERE type = 'U' \r\n"
    u"ORDER BY name ";
constexpr const char16_t kViews[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM sysobjects \r\n"
    u"WHERE type = 'V' \r\n"
    u"ORDER BY name ";
// Numbers up to 256 belong to the built-in types, sysname being 256, so the condition keeps the
// types users defined. getObjectList returns this list for eObjTypeSynonym.
constexpr const char16_t kUserTypes[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM systypes \r\n"
    u"WHERE xusertype > 256 \r\n"
    u"ORDER BY name ";
constexpr const char16_t kProcedures[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM sysobjects \r\n"
    u"WHERE type = 'P' \r\n"
    u"ORDER BY name ";
// Lists users of the current database, where the form for other servers lists the logins in
// master. user_name() without an argument is the current user, and OwnerColumns leaves it alone
// because it looks for the forms with a uid.
constexpr const char16_t kUsersCloud[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name() AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM sys.sysusers \r\n"
    u"WHERE islogin = 1 AND hasdbaccess = 1 \r\n"
    u"ORDER BY name ";
constexpr const char16_t kLogins[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name() AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS OBJECT_NAME \r\n"
    u"FROM master.dbo.syslogins \r\n"
    u"ORDER BY name ";
// The %s takes a whole WHERE clause, keyword included, which getTables builds. TABLE_TYPE is
// computed from the object's type letters, so a kind added to that filter needs a WHEN here too,
// or its rows carry NULL.
constexpr const char16_t kTablesQuery[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CASE type \r\n"
    u"    WHEN 'U' THEN 1 \r\n"
    u"    WHEN 'V' THEN 2 \r\n"
    u"    WHEN 'S' THEN 4 \r\n"
    u"    WHEN 'SN' THEN 8 \r\n"
    u"  END AS TABLE_TYPE \r\n"
    u"FROM sysobjects \r\n"
    u"%s \r\n"
    u"ORDER BY name ";
// The %s takes conditions that each end in AND, so an empty argument leaves valid SQL. OUT_PARAMS
// counts one more than the output parameters, for the return value: a procedure with two inputs
// and one output gives IN_PARAMS 2 and OUT_PARAMS 2.
constexpr const char16_t kProcPart[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS PROC_NAME,\r\n"
    u"  1 AS PROC_TYPE,\r\n"
    u"  (SELECT COUNT(*)     FROM syscolumns c WHERE c.id = o.id and (c.isoutparam = 0)) AS IN_PARAMS,\r\n"
    u"  (SELECT COUNT(*) + 1 FROM syscolumns c WHERE c.id = o.id and (c.isoutparam = 1)) AS OUT_PARAMS \r\n"
    u"FROM sysobjects o \r\n"
    u"WHERE  \r\n"
    u"  %s (type = 'P') ";
// getProcedures joins this part to the others with UNION, so the columns of all the parts must
// stay equal in number and order and of compatible types.
constexpr const char16_t kFuncPart[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS PROC_NAME,\r\n"
    u"  2 AS PROC_TYPE,\r\n"
    u"  (SELECT COUNT(*)     FROM syscolumns c WHERE c.id = o.id and (c.isoutparam = 0)) AS IN_PARAMS,\r\n"
    u"  (SELECT COUNT(*) + 1 FROM syscolumns c WHERE c.id = o.id and (c.isoutparam = 1)) AS OUT_PARAMS \r\n"
    u"FROM sysobjects o \r\n"
    u"WHERE  \r\n"
    u"  %s type in ('FN', 'IF', 'RF', 'TF') ";
// The brackets around the two type tests are needed: the %s puts conditions joined by AND in
// front, and without the brackets those would bind to the sp_ half alone and let every xp_ row
// through.
constexpr const char16_t kSysProcPartCloud[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(schema_name(schema_id) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS PROC_NAME,\r\n"
    u"  8 AS PROC_TYPE,\r\n"
    u"  (SELECT COUNT(*)     FROM sys.all_parameters c WHERE c.object_id = o.object_id and (c.is_output = 0)) AS IN_PARAMS,\r\n"
    u"  (SELECT COUNT(*) + 1 FROM sys.all_parameters c WHERE c.object_id = o.object_id and (c.is_output = 1)) AS OUT_PARAMS \r\n"
    u"FROM sys.all_objects o \r\n"
    u"WHERE \r\n"
    u"  %s ((type = 'P' and LEFT(name, 3) = 'sp_') or \r\n"
    u"     (type = 'X' and LEFT(name, 3) = 'xp_')) ";
// The catalogue column is the literal master because the rows come from master while db_name()
// would name the current database. getProcedures passes the same literal to ScopeFilter so that a
// catalogue filter compares what is listed.
constexpr const char16_t kSysProcPart[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(N'master' AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(name AS NVARCHAR(128)) AS PROC_NAME,\r\n"
    u"  8 AS PROC_TYPE,\r\n"
    u"  (SELECT COUNT(*)     FROM master..syscolumns c WHERE c.id = o.id and (c.isoutparam = 0)) AS IN_PARAMS,\r\n"
    u"  (SELECT COUNT(*) + 1 FROM master..syscolumns c WHERE c.id = o.id and (c.isoutparam = 1)) AS OUT_PARAMS \r\n"
    u"FROM master..sysobjects o \r\n"
    u"WHERE \r\n"
    u"  %s ((type = 'P' and LEFT(name, 3) = 'sp_') or \r\n"
    u"     (type = 'X' and LEFT(name, 3) = 'xp_')) ";
// COLUMN_TYPE is a set of bits: 2 for a timestamp column (type 189), 13 (8 + 4 + 1) for an
// identity column, 8 for a column with a default. A plain column gives 0, and an identity column
// with a default still gives 13. The notes after -- are part of the SQL text, so the line ends
// behind them must stay or the rest of the query becomes a remark. A (max) column keeps its length
// of -1 through the ELSE, and PrepareMetaDataRows tests for it.
constexpr const char16_t kColumnsQuery[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(o.uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(o.name AS NVARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(c.name AS NVARCHAR(128)) AS COLUMN_NAME,\r\n"
    u"  c.colorder /*WAR undoc*/ AS COLUMN_POSITION,\r\n"
    u"  CAST((CASE WHEN c.xtype = 189 THEN 2 ELSE 0 END) | \r\n"
    u"    (CASE WHEN (c.status & 128) <> 0 THEN (8 + 4 + 1) ELSE 0 END) | \r\n"
    u"    (CASE WHEN c.cdefault <> 0 THEN 8 ELSE 0 END) AS SMALLINT)\r\n"
    u"  AS COLUMN_TYPE,\r\n"
    u"  c.xtype AS COLUMN_DATATYPE,\r\n"
    u"  CAST(t.name AS NVARCHAR(128)) AS COLUMN_TYPENAME,\r\n"
    u"  CAST(c.xtype AS SMALLINT) AS COLUMN_SUBTYPE,\r\n"
    u"  CASE \r\n"
    u"    WHEN c.xtype in (58, 61) THEN 16 -- datetime and smalldatetime \r\n"
    u"    WHEN c.xtype in (60, 122) THEN 8 -- money and smallmoney \r\n"
    u"    WHEN c.xtype = 59 THEN 8 -- real \r\n"
    u"    WHEN c.xtype = 127 THEN 34 -- bigint \r\n"
    u"    WHEN c.xtype = 36 THEN 38 -- uniqueidentifier (GUID) \r\n"
    u"    ELSE c.length \r\n"
    u"  END \r\n"
    u"  AS COLUMN_LENGTH,\r\n"
    u"  c.prec AS COLUMN_PRECISION,\r\n"
    u"  CAST(c.scale AS SMALLINT)AS COLUMN_SCALE,\r\n"
    u"  CAST(c.isnullable AS SMALLINT) AS COLUMN_NULLABLE \r\n"
    u"FROM \r\n"
    u"  sysobjects o, syscolumns c, systypes t \r\n"
    u"WHERE \r\n"
    u"  o.type in ('U', 'V', 'S') \r\n"
    u"  AND o.id = c.id \r\n"
    u"  AND c.xusertype = t.xusertype\r\n"
    u"  %s\r\n"
    u"ORDER BY SCHEMA_NAME, TABLE_NAME, COLUMN_POSITION";
// INDEX_TYPE is 1 for an index that is not unique, 2 for a unique one and 6 (2 + 4) for a primary
// key. The schema is read with schema_name from the start, so this text needs no pass through
// OwnerColumns. Names beginning with _WA_Sys_ are statistics the server makes by itself, not
// indexes.
constexpr const char16_t kIndicesCloud[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(schema_name(o.uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(o.name AS NVARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(x.name AS NVARCHAR(128)) AS INDEX_NAME,\r\n"
    u"  CAST(c.name AS NVARCHAR(128)) AS COLUMN_NAME,\r\n"
    u"  xc.key_ordinal AS COLUMN_POSITION,\r\n"
    u"  CAST(NULL AS VARCHAR(1)) AS PKEY_NAME,\r\n"
    u"  CASE x.is_unique \r\n"
    u"    WHEN 0 THEN 1 \r\n"
    u"    ELSE (x.is_unique * 2) + (4 * x.is_primary_key) \r\n"
    u"  END AS INDEX_TYPE,\r\n"
    u"  (CASE WHEN xc.is_descending_key <> 0 THEN 'D' ELSE 'A' END) AS SORT_ORDER,\r\n"
    u"  CAST(NULL AS VARCHAR(1)) AS FILTER \r\n"
    u"FROM \r\n"
    u"  sysobjects o, sys.indexes x, syscolumns c, sys.index_columns xc \r\n"
    u"WHERE \r\n"
    u"  o.id = x.object_id \r\n"
    u"  AND o.id = c.id \r\n"
    u"  AND o.id = xc.object_id \r\n"
    u"  AND x.index_id = xc.index_id \r\n"
    u"  AND c.colid = xc.column_id \r\n"
    u"  AND o.xtype <> 'S' \r\n"
    u"  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
    u"  %s \r\n"
    u"ORDER BY x.name, xc.key_ordinal";
// Gives the same INDEX_TYPE values as the cloud form, from status bits: 0x2 marks a unique index
// and 0x800 a primary key, so a primary key is 4 + 2 = 6. The first %s is the whole SORT_ORDER
// expression and the second the extra conditions; Fill assigns them in that order.
constexpr const char16_t kIndices[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(o.uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(o.name AS NVARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(x.name AS NVARCHAR(128)) AS INDEX_NAME,\r\n"
    u"  CAST(c.name AS NVARCHAR(128)) AS COLUMN_NAME,\r\n"
    u"  xk.keyno AS COLUMN_POSITION,\r\n"
    u"  CAST(NULL AS VARCHAR(1)) AS PKEY_NAME,\r\n"
    u"  (CASE WHEN x.status & 0x800 <> 0 THEN 4 ELSE 0 END) + \r\n"
    u"  (CASE WHEN x.status & 0x2 <> 0 THEN 2 ELSE 1 END) \r\n"
    u"  AS INDEX_TYPE,\r\n"
    u"  %s AS SORT_ORDER,\r\n"
    u"  CAST(NULL AS VARCHAR(1)) AS FILTER \r\n"
    u"FROM \r\n"
    u"  sysobjects o, sysindexes x, syscolumns c, sysindexkeys xk \r\n"
    u"WHERE \r\n"
    u"  o.id = x.id \r\n"
    u"  AND o.id = c.id \r\n"
    u"  AND o.id = xk.id \r\n"
    u"  AND x.indid = xk.indid \r\n"
    u"  AND c.colid = xk.colid \r\n"
    u"  AND xk.keyno <= x.keycnt \r\n"
    u"  AND o.xtype <> 'S' \r\n"
    u"  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
    u"  %s \r\n"
    u"ORDER BY x.name, xk.keyno";
// Takes eight arguments: name prefix, three database prefixes and a condition for the parameters,
// then name prefix, database prefix and condition for the return value. SUBSTRING from the second
// character drops the @ of a parameter's name, and the name prefix can put it back. PARAM_TYPE is
// 1 for input, 3 for output and 4 for the return value, whose position 0 sorts it ahead of the
// parameters.
constexpr const char16_t kProcParams[] =
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(o.uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(o.name AS NVARCHAR(128)) AS PROCEDURE_NAME,\r\n"
    u"  %sCAST(SUBSTRING(c.name, 2, 1000) AS NVARCHAR(128)) AS PARAM_NAME,\r\n"
    u"  c.colorder AS PARAM_POSITION,\r\n"
    u"  CAST(CASE c.isoutparam \r\n"
    u"    WHEN 0 THEN 1\r\n"
    u"    WHEN 1 THEN 3\r\n"
    u"  END AS SMALLINT) AS PARAM_TYPE,\r\n"
    u"  CAST(c.xtype AS SMALLINT) AS PARAM_DATATYPE, --OLEDB\r\n"
    u"  CAST(c.xtype AS SMALLINT) AS PARAM_SUBTYPE, --MSSQL\r\n"
    u"  CAST(t.name AS NVARCHAR(128)) AS PARAM_TYPENAME,\r\n"
    u"  CASE \r\n"
    u"    WHEN c.xtype in (58, 61) THEN 16 -- datetime and smalldatetime \r\n"
    u"    WHEN c.xtype in (60, 122) THEN 8 -- money and smallmoney \r\n"
    u"    WHEN c.xtype = 59 THEN 8 -- real \r\n"
    u"    WHEN c.xtype = 127 THEN 34 -- bigint \r\n"
    u"    WHEN c.xtype = 36 THEN 38 -- uniqueidentifier (GUID) \r\n"
    u"    ELSE c.length \r\n"
    u"  END \r\n"
    u"  AS PARAM_LENGTH,\r\n"
    u"  CAST(c.prec AS SMALLINT) AS PARAM_PRECISION,\r\n"
    u"  CAST(c.scale AS SMALLINT) AS PARAM_SCALE,\r\n"
    u"  CAST(c.isnullable AS SMALLINT) AS PARAM_NULLABLE \r\n"
    u"FROM \r\n"
    u"  %ssysobjects o, %ssyscolumns c, %ssystypes t \r\n"
    u"WHERE \r\n"
    u"  o.type in ('P', /*'fn', 'if', 'rf', 'tf',*/ 'X')\r\n"
    u"  and ((o.id = c.id) and (c.number <= 1))\r\n"
    u"  and c.xusertype = t.xusertype\r\n"
    u"  %s\r\n"
    u"UNION\r\n"
    u"SELECT \r\n"
    u"  999999 AS RECNO,\r\n"
    u"  CAST(db_name() AS NVARCHAR(128)) AS CATALOG_NAME,\r\n"
    u"  CAST(user_name(o.uid) AS NVARCHAR(128)) AS SCHEMA_NAME,\r\n"
    u"  CAST(o.name AS NVARCHAR(128)) AS PROCEDURE_NAME,\r\n"
    u"  %sN'RETURN_VALUE' AS PARAM_NAME,\r\n"
    u"  CAST(0 AS SMALLINT) AS PARAM_POSITION,\r\n"
    u"  CAST(4 AS SMALLINT) AS PARAM_TYPE,\r\n"
    u"  CAST(56 AS SMALLINT) AS PARAM_DATATYPE, --OLEDB \r\n"
    u"  CAST(56 AS SMALLINT) AS PARAM_SUBTYPE, --MSSQL \r\n"
    u"  CAST(N'int' AS NVARCHAR(128)) AS PARAM_TYPENAME,\r\n"
    u"  4 AS PARAM_LENGTH,\r\n"
    u"  CAST(10 AS SMALLINT) AS PARAM_PRECISION,\r\n"
    u"  CAST(0 AS SMALLINT) AS PARAM_SCALE,\r\n"
    u"  CAST(1 AS SMALLINT) AS PARAM_NULLABLE \r\n"
    u"FROM  \r\n"
    u"  %ssysobjects o\r\n"
    u"WHERE  \r\n"
    u"  o.type in ('P', 'X') \r\n"
    u"  %s\r\n"
    u"ORDER BY PROCEDURE_NAME, c.colorder ";

// Fill: Text with each %s replaced by the next argument (arguments are not
// read for further %s).
String Fill(const String& text, std::initializer_list<String> args) {
  String out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    // A %s left over when the arguments run out stays in the text, and surplus arguments are
    // dropped, both without an error, so the argument list has to match the template by hand. For
    // example "a %s b %s" with the one argument x gives "a x b %s".
    if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] == u's' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ReaderDataType: the data type a reader gives a column of server type
// Sub where the OLE DB type's mapping (D) says less: the date and time
// types with fractions and offsets, XML and sql_variant.
uint16_t ReaderDataType(int32_t sub, uint16_t d) {
  // ServerTypeToOLEDBType folds several server types into one: datetime2 (42) shares its result
  // with datetime (61), and xml (241) with nvarchar (231). The server's number is needed here to
  // tell them apart again.
  switch (sub) {
    case 42: return dtSQLTimeStamp;
    case 43: return dtSQLTimeStampOffset;
    case 98: return dtVariant;
    case 241: return dtXML;
    default: return d;
  }
}

// The marks of a value in a query while it is built (Param): U+E000, the
// value's index, U+E001. Only this unit's SQL and these marks make up the
// text: no name ever does.
constexpr char16_t kValueOpen = 0xE000, kValueClose = 0xE001;

// BracketName: a name as one delimited identifier, [ ] with ] doubled (the
// name as it is: brackets of its own are part of it).
String BracketName(const String& name) {
  // For example a]b becomes [a]]b], and [x] becomes [[x]]]. QuoteIdentifierText differs in this:
  // it takes existing quotes off first.
  String out = u"[";
  for (char16_t c : name) {
    out += c;
    if (c == u']') out += u']';
  }
  return out + u"]";
}

// Null from the host becomes an empty string, which the request methods below read as no filter on
// that name.
String TextOf(const char16_t* text) { return text != nullptr ? String(text) : String(); }

// Returns null when no field has the name. PrepareMetaDataRows relies on that to tell a parameter
// list, a column list and a plain object list apart.
TFieldDesc* FindFieldCI(TData* data, const char16_t* name) {
  for (TFieldDesc* f : data->Fields())
    if (f != nullptr && SameText(f->FName, name)) return f;
  return nullptr;
}

// A missing field, a null and an empty value all read as 0, so the scale of a text column, which
// the server gives as NULL, needs no case of its own.
int32_t IntOf(TData* data, TFieldDesc* field, void* rec) {
  if (field == nullptr) return 0;
  Variant v;
  data->GetFieldAsVariant(field, rec, v);
  return v.IsNull() || v.IsEmpty() ? 0 : v.AsInteger();
}

}  // namespace

// Maps the server's system type number (xtype) to the OLE DB type from which the framework type is
// worked out, for example 231 (nvarchar) to DBTYPE_WSTR. A number without a case fails the
// assertion instead of getting a default, so a type must be added here before rows that hold it
// can be listed.
uint16_t ServerTypeToOLEDBType(int32_t serverType) {
  switch (serverType) {
    case 34:
    case 165:
    case 173:
    case 189: return DBTYPE_BYTES;
    case 35:
    case 167:
    case 175: return DBTYPE_STR;
    case 36: return DBTYPE_GUID;
    case 40: return DBTYPE_DBDATE;
    case 41: return DBTYPE_DBTIME2;
    case 42:
    case 58:
    case 61: return DBTYPE_DBTIMESTAMP;
    case 43: return DBTYPE_DBTIMESTAMPOFFSET;
    case 48: return DBTYPE_UI1;
    case 52: return DBTYPE_I2;
    case 56: return DBTYPE_I4;
    case 59: return DBTYPE_R4;
    case 60:
    case 122: return DBTYPE_CY;
    case 62: return DBTYPE_R8;
    case 98: return DBTYPE_VARIANT;
    case 99:
    case 231:
    case 239:
    case 240:
    case 241: return DBTYPE_WSTR;
    case 104: return DBTYPE_BOOL;
    case 106:
    case 108: return DBTYPE_NUMERIC;
    case 127: return DBTYPE_I8;
    case 243: return DBTYPE_TABLE;
    default: DbxAssertFailure(u"Unknown server datatype", kDbxJvoUnit, 1990);
  }
}

// Doubles the single quotes and adds none around the text: O'Brien becomes O''Brien.
String QuoteLiteralText(const String& text) {
  String out;
  out.reserve(text.size());
  for (char16_t c : text) {
    out += c;
    if (c == u'\'') out += u'\'';
  }
  return out;
}

// The N prefix makes the literal Unicode, so characters outside the database's code page survive.
// O'Brien becomes N'O''Brien'.
String UnicodeLiteral(const String& text) { return u"N'" + QuoteLiteralText(text) + u"'"; }

// Accepts a name with or without quotes and gives it exactly one pair of brackets.
String QuoteIdentifierText(const String& text) {
  // Existing quotes come off first, so [a b] and a b both end as [a b]. Without this step the
  // brackets of the first would become part of the name.
  const String name = MSSQLInfo()->IsQuoted(text) ? MSSQLInfo()->UnQuote(text) : text;
  String out = u"[";
  for (char16_t c : name) {
    out += c;
    if (c == u']') out += u']';
  }
  return out + u"]";
}

// ---- TSQLServerSQLMetaData ----

TSQLServerSQLMetaData::TSQLServerSQLMetaData(TSQLServerSQLConnection* connection) : TCRSQLMetaData(connection) {
  // The cursor is made once and serves every query of this object. A null connection is accepted
  // here; OpenMetaDataQuery reports it later as an error.
  FSQLCursor = std::make_unique<TSQLServerSQLCursor>(FIdeVer);
  FSQLCursor->Init(connection != nullptr ? connection->GetInternalConnection() : nullptr);
  TCRRecordSet* rs = FSQLCursor->RecordSet();
  // The rows are walked once to be rewritten and then walked again by the host from the first one,
  // so the record set must be able to go back.
  rs->SetProp(prUniDirectional, false);
  rs->SetProp(prFlatBuffers, false);
  // Every row is read at once: the rows are numbered and rewritten before
  // the cursor is handed out, and the statements after the query (the data
  // type list drops its work table) finish with it.
  rs->SetProp(prFetchAll, true);
  FSQLCursor->SetConnection(connection);
  if (connection != nullptr) {
    // FMetaData holds one object while the list holds them all. When the object in FMetaData is
    // destroyed the place stays empty until the next one is constructed.
    if (connection->FMetaData == nullptr) connection->FMetaData = this;
    connection->FMetaDataObjects.push_back(this);
    // These are copies taken at construction. PrepareMetaDataRows reads the decimal settings from
    // the cursor and not from the connection.
    FSQLCursor->FEnableBCD = connection->FEnableBCD;
    FSQLCursor->FBCDPrecision = connection->FBCDPrecision;
    FSQLCursor->FBCDScale = connection->FBCDScale;
  }
}

// Takes the object out of both places where the connection keeps a bare pointer to it; otherwise
// the connection would later reach a destroyed object. The cursor goes first, while the connection
// it was given is still there. Without a connection there is nothing to leave.
TSQLServerSQLMetaData::~TSQLServerSQLMetaData() {
  FSQLCursor.reset();
  if (TSQLServerSQLConnection* c = Connection()) {
    if (c->FMetaData == this) c->FMetaData = nullptr;
    std::erase(c->FMetaDataObjects, this);
  }
}

// The cursor was given a connection pointer of its own in the constructor, so letting go in the
// base class is not enough: both have to be cleared before the connection goes away.
void TSQLServerSQLMetaData::Detach() {
  TCRSQLMetaData::Detach();
  if (FSQLCursor) FSQLCursor->SetConnection(nullptr);
}

// These four pass straight to the cursor, so an error raised while a query runs and one set on
// this object are read back from the same place.
const String& TSQLServerSQLMetaData::GetErrorText() const { return FSQLCursor->GetErrorText(); }
void TSQLServerSQLMetaData::SetErrorText(const String& message) { FSQLCursor->SetErrorText(message); }
const TServerError& TSQLServerSQLMetaData::GetServerError() const { return FSQLCursor->GetServerError(); }
void TSQLServerSQLMetaData::SetServerError(const TServerError& error) { FSQLCursor->SetServerError(error); }

TParser* TSQLServerSQLMetaData::CreateParser() { return new TMSParser(String()); }

// Answers two options here, as 32-bit integers: -1 for eMetaSupportsTransaction and 0 for
// eMetaSupportsTransactions. A null buffer is accepted and still gives success. Other codes go to
// the base class.
uint16_t TSQLServerSQLMetaData::GetOption(int32_t code, void* buffer, int32_t capacity, int16_t* length) {
  if (code == eMetaSupportsTransaction || code == eMetaSupportsTransactions) {
    const int32_t value = code == eMetaSupportsTransaction ? -1 : 0;
    if (buffer != nullptr) std::memcpy(buffer, &value, sizeof value);
    return DBXERR_NONE;
  }
  return TCRSQLMetaData::GetOption(code, buffer, capacity, length);
}

// False without a connection: the caller then builds the ordinary query and OpenMetaDataQuery
// turns the missing connection into an error status.
bool TSQLServerSQLMetaData::IsCloud() {
  TSQLServerSQLConnection* c = Connection();
  if (c == nullptr || c->GetMSConnection() == nullptr) return false;
  // The first call asks the server for its edition, before the catalogue
  // query: a transaction of the host's that the server ended (in the rest
  // of an answer a command keeps) refuses that request as it refuses every
  // statement, saying how the transaction ended.
  c->CheckTransactionsUsable(TCRSQLConnection::cfStatement);
  return c->GetMSConnection()->IsSQLAzureEdition();
}

// The 0 given without a connection falls on the old side of every version test in this unit, so
// the text is built as for the oldest servers.
int32_t TSQLServerSQLMetaData::ServerMajorVersion() {
  TSQLServerSQLConnection* c = Connection();
  return c != nullptr && c->GetMSConnection() != nullptr ? c->GetMSConnection()->ServerMajorVer() : 0;
}

// Stores the value and returns the mark that stands for it: the first value of a query gives
// U+E000, 0, U+E001. Because the mark carries the index, several calls in one expression may be
// evaluated in any order. The marks mean something only to the next OpenMetaDataQuery, which takes
// the values away.
String TSQLServerSQLMetaData::Param(const String& value) {
  FValues.push_back(value);
  return String(1, kValueOpen) + IntToStr(int64_t(FValues.size() - 1)) + String(1, kValueClose);
}

// Runs the query in the catalogue named by the command, or in the connection's own when that is
// empty.
uint16_t TSQLServerSQLMetaData::OpenMetaDataQuery(const String& sql, TMemSQLCursor** cursor) {
  return OpenMetaDataQuery(sql, cursor, FScopeCatalog);
}

// Runs Sql with its marked values, in Catalog when that is not empty, and prepares the rows.
// Exceptions raised while the statement is built or the rows are prepared become a status through
// the cursor's GetError. *cursor is set at the very end, so after any failure it is null.
uint16_t TSQLServerSQLMetaData::OpenMetaDataQuery(const String& sql, TMemSQLCursor** cursor, const String& catalog) {
  *cursor = nullptr;
  // Reset before anything can fail, so that a count from an earlier query is not taken for this
  // one's.
  FLastRows = 0;
  // The swap empties FValues at once. Even when this query fails, the next one starts again at
  // index 0 and its marks point at its own values.
  std::vector<String> marked;
  marked.swap(FValues);
  try {
    // Thrown inside the try so that it ends as a status with its message on the cursor, like the
    // other failures of this block.
    if (Connection() == nullptr) throw Exception(u"The connection of this metadata command is closed");
    // The text holds only this unit's own SQL and the marks of the values:
    // each mark becomes a ? marker, its value a parameter. Another
    // catalog's objects are read in that catalog: its sp_executesql runs
    // the query there (db_name(), the schema functions and the unqualified
    // catalogue views are that database's), the statement and its
    // declarations going as values too, the marks as its @v1, @v2, ...
    const bool there = !catalog.empty();
    // From version 9 on there are nvarchar(max) and the sys schema. Older servers get
    // nvarchar(4000), the longest they have, and the procedure is named with the owner left out.
    const bool modern = ServerMajorVersion() >= 9 || IsCloud();
    const String type = modern ? u"nvarchar(max)" : u"nvarchar(4000)";
    String text, declarations;
    std::vector<String> values;
    // Copies the text and replaces the marks as it meets them. With marks 0 and 1 in "a = 0 AND b
    // = 1", the result is "a = ? AND b = ?" here, or "a = @v1 AND b = @v2" for another catalogue.
    for (size_t i = 0; i < sql.size(); ++i) {
      if (sql[i] != kValueOpen) {
        text += sql[i];
        continue;
      }
      const size_t close = sql.find(kValueClose, i);
      const size_t index = size_t(StrToInt(sql.substr(i + 1, close - i - 1)));
      // Values are collected in the order of their places in the text, not of their indexes,
      // because ? markers are bound by position. A mark met twice is bound twice, which
      // getProcedures uses when it puts one scope into two parts; a value whose mark is not in the
      // text is left out. An index outside the list throws.
      values.push_back(marked.at(index));
      if (there) {
        // The count already includes the value just added, so names start at @v1. Two values give
        // the declarations "@v1 nvarchar(max), @v2 nvarchar(max)".
        const String name = u"@v" + IntToStr(int64_t(values.size()));
        text += name;
        declarations += (values.size() > 1 ? u", " : u"") + name + u" " + type;
      } else {
        text += u'?';
      }
      // Moves to the closing mark; the loop's own step then goes past it.
      i = close;
    }
    if (there) {
      // The count is taken before the statement and its declarations are put in front, since those
      // two have their markers in the EXEC text already. For catalogue Sales and two values the
      // text becomes "EXEC [Sales].sys.sp_executesql ?, ?, ?, ?". A database name cannot be sent
      // as a parameter here, so BracketName makes it one delimited identifier.
      const size_t k = values.size();
      values.insert(values.begin(), {text, declarations});
      text = u"EXEC " + BracketName(catalog) + (modern ? u".sys.sp_executesql ?, ?" : u"..sp_executesql ?, ?");
      for (size_t j = 0; j < k; ++j) text += u", ?";
    }
    FSQLCursor->SetSQL(text);
    TCRCommand* command = FSQLCursor->RecordSet()->GetCommand();
    TParamDescs& params = command->Params();
    // The cursor is used again from query to query, so descriptors of an earlier statement must go
    // before this one's are added.
    params.Clear();
    for (const String& v : values) {
      // The smart pointer owns the descriptor until Add has returned; only then is it released to
      // the list. An exception in between frees it.
      std::unique_ptr<TParamDesc> p(command->CommandClass()->GetParamDescClass()->Create());
      p->SetCommand(command);
      p->SetParamType(pdInput);
      p->SetDataType(dtWideString);
      // The cap keeps twice the length, at two bytes a character, within 32 bits.
      p->SetSize(int32_t(std::min<size_t>(v.size(), INT32_MAX / 2)));
      p->SetNull(false);
      p->SetValue(Variant(v));
      p->SetIsBound(true);
      params.Add(p.get());
      p.release();
    }
  } catch (const Exception& e) {
    return FSQLCursor->GetError(e);
  }
  bool noResult = true;
  TParamDescs& params = FSQLCursor->RecordSet()->GetCommand()->Params();
  const uint16_t status = ExecuteTraced(FSQLCursor.get(), params.Count() > 0 ? &params : nullptr, TParamToString(),
                                        noResult);
  // A statement that succeeds without a result set returns success with *cursor still null, so a
  // caller has to look at the cursor as well as the status.
  if (status != DBXERR_NONE || noResult) return status;
  try {
    PrepareMetaDataRows();
  } catch (const Exception& e) {
    return FSQLCursor->GetError(e);
  }
  *cursor = FSQLCursor.get();
  // The cursor stays owned by this object and is the same one for every query: opening another
  // list replaces the rows of the one handed out before.
  return status;
}

// Rewrites the fetched rows in place: RECNO gets the row number, and in column and parameter lists
// the server's type numbers become the framework's type and subtype. It must run once for each
// result, since a second pass would take converted types for server types. The caller has made
// sure that there is a connection.
void TSQLServerSQLMetaData::PrepareMetaDataRows() {
  TSQLServerSQLCursor* cursor = FSQLCursor.get();
  TData* rs = cursor->FRecordSet;
  TFieldDesc* recno = FindFieldCI(rs, u"RECNO");
  if (recno == nullptr) DbxAssertFailure(u"RecNo not found", kDbxJvoUnit, 1850);
  bool params = false;
  // The field names decide what kind of list this is. PARAM_DATATYPE means parameters and
  // COLUMN_DATATYPE columns; with neither, dataType stays null and the rows are just numbered.
  TFieldDesc *dataType = FindFieldCI(rs, u"PARAM_DATATYPE"), *subType = nullptr, *precision = nullptr,
             *scale = nullptr, *length = nullptr;
  if (dataType != nullptr) {
    params = true;
    subType = FindFieldCI(rs, u"PARAM_SUBTYPE");
    precision = FindFieldCI(rs, u"PARAM_PRECISION");
    scale = FindFieldCI(rs, u"PARAM_SCALE");
    length = FindFieldCI(rs, u"PARAM_LENGTH");
  } else if ((dataType = FindFieldCI(rs, u"COLUMN_DATATYPE")) != nullptr) {
    subType = FindFieldCI(rs, u"COLUMN_SUBTYPE");
    precision = FindFieldCI(rs, u"COLUMN_PRECISION");
    scale = FindFieldCI(rs, u"COLUMN_SCALE");
    length = FindFieldCI(rs, u"COLUMN_LENGTH");
  }
  TSQLServerSQLConnection* connection = Connection();
  const bool useUnicode = connection->FUseUnicode;
  const TMSProvider provider = connection->GetMSConnection()->FProvider;
  cursor->DropRowBuffer();
  // The record buffer is freed by hand on both ways out: after the loop, and in the catch before
  // the exception goes on.
  void* rec = rs->AllocRecBuf();
  try {
    rs->SetToBegin();
    int32_t row = 0;
    for (;;) {
      // The end shows only after a read that found no row, so Eof is tested between reading and
      // using the record.
      rs->GetNextRecord(rec);
      if (rs->Eof()) break;
      rs->PutFieldAsVariant(recno, rec, Variant(++row));
      if (dataType != nullptr) {
        // All the server's values are read before anything is written, because the type fields are
        // overwritten further down.
        const uint16_t oledb = ServerTypeToOLEDBType(IntOf(rs, dataType, rec));
        const int32_t sub = IntOf(rs, subType, rec);
        const int32_t p = IntOf(rs, precision, rec);
        const int32_t c = IntOf(rs, scale, rec);
        // A (max) column is read as a long value, as text, ntext and image are.
        const bool isMax = (sub == 165 || sub == 167 || sub == 231) && IntOf(rs, length, rec) == -1;
        // The old long types text, image and ntext count as long in column lists but not for
        // parameters, while the (max) types do in both. So varchar(max), with length -1, is long,
        // and varchar(50) is not.
        const bool isLong = isMax || (!params && (sub == 34 || sub == 35 || sub == 99));
        uint16_t d = dtUnknown;
        ConvertOLEDBTypeToInternalType(oledb, isLong, sub != 165, false, cursor->FEnableBCD, cursor->FBCDPrecision,
                                       cursor->FBCDScale, p, c, useUnicode, useUnicode, provider, d);
        // Comes after the general mapping, which knows just the OLE DB type, and before the length
        // rules, which work on the final type.
        d = ReaderDataType(sub, d);
        // Only parameters get their length adjusted. A Unicode text parameter that maps to
        // dtString takes its precision, which counts characters: nvarchar(50) has a length of 100
        // bytes and a precision of 50, so 50 is listed. A memo parameter is listed as a string and
        // keeps the length from the query.
        if (params) {
          if ((d == dtString && oledb == DBTYPE_WSTR && p != 0))
            rs->PutFieldAsVariant(length, rec, Variant(p));
          else if ((d == dtCurrency && cursor->FEnableBCD) || d == dtBCD || d == dtFMTBCD)
            rs->PutFieldAsVariant(length, rec, Variant(int32_t(34)));
          else if (d == dtBoolean)
            rs->PutFieldAsVariant(length, rec, Variant(int32_t(2)));
          else if (d == dtMemo)
            d = dtString;
        }
        uint16_t u = 0;
        uint16_t t = cursor->FromDataType(d, u, p, c);
        // As a reader describes its columns: fixed-length text, and the
        // framework version's decimal type.
        if (d == dtString && (sub == 175 || sub == 239)) u = fldstFIXED;
        t = ReaderColumnType(cursor->FIdeVer, t);
        rs->PutFieldAsVariant(dataType, rec, Variant(int16_t(t)));
        if (subType != nullptr) rs->PutFieldAsVariant(subType, rec, Variant(int16_t(u)));
      }
      // Writes the changed buffer back to the record set; until then the number and the types
      // exist only in the buffer.
      rs->UpdateRecord(rec);
    }
    // getProcedureParams reads this count to decide whether to look in master.
    FLastRows = row;
  } catch (...) {
    rs->FreeRecBuf(rec);
    throw;
  }
  rs->FreeRecBuf(rec);
  // The loop has left the record set at its end; the host's first read must find row 1.
  rs->SetToBegin();
}

String TSQLServerSQLMetaData::SchemaOf(const char16_t* uid) {
  // The uid of the old catalogue tables is the schema from SQL Server 2005
  // on, the owner before.
  const bool schemas = IsCloud() || ServerMajorVersion() >= 9;
  return String(schemas ? u"schema_name(" : u"user_name(") + uid + u")";
}

// Replaces both spellings of the owner function in a template with what SchemaOf gives, so one
// template serves old and new servers: user_name(o.uid) becomes schema_name(o.uid) from version 9
// on. Callers apply it before Fill, so the filters put in later are not searched.
String TSQLServerSQLMetaData::OwnerColumns(const char16_t* text) {
  String out(text);
  for (const char16_t* uid : {u"uid", u"o.uid"}) {
    const String owner = String(u"user_name(") + uid + u")", schema = SchemaOf(uid);
    // On older servers both texts are the same and there is nothing to replace.
    if (owner == schema) continue;
    // The search goes on behind the inserted text, so a replacement is not scanned again.
    for (size_t at = out.find(owner); at != String::npos; at = out.find(owner, at + schema.size()))
      out.replace(at, owner.size(), schema);
  }
  return out;
}

// Builds the conditions for the catalogue and schema named in the command; the arguments are the
// SQL expressions to compare with. With both set the result has the form "db_name() = mark AND
// schema_name(uid) = mark AND ". The trailing AND lets it stand in front of another condition;
// callers that put it last cut the final four characters, "AND ". With neither set it is empty,
// which has to be tested before cutting.
String TSQLServerSQLMetaData::ScopeFilter(const String& catalog, const String& schema) {
  String out;
  if (!FScopeCatalog.empty()) out += catalog + u" = " + Param(FScopeCatalog) + u" AND ";
  if (!FScopeSchema.empty()) out += schema + u" = " + Param(FScopeSchema) + u" AND ";
  return out;
}

// Picks a fixed query by object type and server. A type without a query gives DBXERR_NOTSUPPORTED
// and a null cursor. The command's schema does not narrow these lists; its catalogue decides where
// the query runs.
uint16_t TSQLServerSQLMetaData::getObjectList(int32_t objectType, TMemSQLCursor** cursor) {
  *cursor = nullptr;
  const char16_t* sql = nullptr;
  switch (objectType) {
    case eObjTypeDatabase: sql = IsCloud() ? kDatabasesCloud : kDatabases; break;
    case eObjTypeDataType:
      // Three sources for one list: sys.types in the cloud edition, the system procedure's rows
      // above version 8, and the table in master below that.
      sql = IsCloud() ? kDataTypesCloud : ServerMajorVersion() > 8 ? kDataTypesRowset : kDataTypesCatalog;
      break;
    case eObjTypeTable: sql = kTables; break;
    case eObjTypeView: sql = kViews; break;
    case eObjTypeSynonym: sql = kUserTypes; break;
    case eObjTypeProcedure: sql = kProcedures; break;
    case eObjTypeUser: sql = IsCloud() ? kUsersCloud : kLogins; break;
    default: return DBXERR_NOTSUPPORTED;
  }
  return OpenMetaDataQuery(OwnerColumns(sql), cursor);
}

// Name is a LIKE pattern, so % and _ in it are wildcards; null or empty leaves the names
// unfiltered.
uint16_t TSQLServerSQLMetaData::getTables(const char16_t* name, uint32_t typeMask, TMemSQLCursor** cursor) {
  const String n = TextOf(name);
  // A mask of 0 stands for tables, views and system tables. Synonyms are listed only when their
  // bit is given.
  const uint32_t mask = typeMask == 0 ? (eSQLTable | eSQLView | eSQLSystemTable) : typeMask;
  String condition;
  auto add = [&condition](const char16_t* part) {
    if (!condition.empty()) condition += u" OR ";
    condition += part;
  };
  if (mask & eSQLTable) add(u"type = 'U'");
  if (mask & eSQLView) add(u"type = 'V'");
  if (mask & eSQLSystemTable) add(u"type = 'S'");
  if (mask & eSQLSynonym) add(u"type = 'SN'");
  // A mask of kinds this server has none of lists nothing (never every
  // object of the database).
  if (condition.empty()) add(u"1 = 0");
  // A schema or catalogue named in the command keeps the list to its objects.
  const String scope = ScopeFilter(u"db_name()", SchemaOf(u"uid"));
  // The type tests are joined by OR, and AND binds tighter, so they need brackets as soon as a
  // name or scope stands in front. A pattern with tables and views asked for gives "WHERE name
  // LIKE mark AND(type = 'U' OR type = 'V')".
  String clause;
  if (!n.empty()) clause = u"WHERE " + scope + u"name LIKE " + Param(n) + u" AND(" + condition + u")";
  else if (!scope.empty()) clause = u"WHERE " + scope + u"(" + condition + u")";
  else clause = u"WHERE " + condition;
  return OpenMetaDataQuery(Fill(OwnerColumns(kTablesQuery), {clause}), cursor);
}

// Puts one SELECT together for each kind in the mask: 1 procedures, 2 functions, 8 system
// procedures, and 0 for all three. The name is compared for equality, not as the pattern getTables
// takes.
uint16_t TSQLServerSQLMetaData::getProcedures(const char16_t* name, uint32_t procType, TMemSQLCursor** cursor) {
  const String n = TextOf(name);
  const uint32_t mask = procType == 0 ? 1u | 2u | 8u : procType;
  String sql;
  // Adds one part, with UNION before it unless it is the first. The scope and the name test both
  // end in AND, as the templates expect in front of their own type test.
  auto add = [this, &sql, &n](const char16_t* part, const String& scope) {
    if (!sql.empty()) sql += u" UNION ";
    sql += Fill(OwnerColumns(part), {scope + (n.empty() ? String() : u"name = " + Param(n) + u" AND ")});
  };
  // Each part's scope compares what the part lists as its catalogue and schema.
  const String scope = ScopeFilter(u"db_name()", SchemaOf(u"uid"));
  if (mask & 1) add(kProcPart, scope);
  if (mask & 2) add(kFuncPart, scope);
  if (mask & 8) {
    // System procedures need a scope of their own, because this part lists another catalogue or
    // reads its schema from another column than the first two.
    if (IsCloud()) add(kSysProcPartCloud, ScopeFilter(u"db_name()", u"schema_name(schema_id)"));
    else add(kSysProcPart, ScopeFilter(u"'master'", SchemaOf(u"uid")));
  }
  // One ORDER BY after the last part sorts the whole union; it cannot stand inside a part.
  sql += u"\r\nORDER BY PROC_NAME ";
  return OpenMetaDataQuery(sql, cursor);
}

// Table and column are LIKE patterns, and the third argument is not used. The template already has
// conditions in its WHERE, so each filter added here begins with AND.
uint16_t TSQLServerSQLMetaData::getColumns(const char16_t* table, const char16_t* column, uint32_t,
                                           TMemSQLCursor** cursor) {
  const String t = TextOf(table), c = TextOf(column);
  String condition = t.empty() ? String() : u"AND o.name LIKE " + Param(t) + u" ";
  if (!c.empty()) condition += u" AND  c.name LIKE " + Param(c) + u" ";
  const String scope = ScopeFilter(u"db_name()", SchemaOf(u"o.uid"));
  // The scope comes last here, so its closing "AND " is cut off: "db_name() = mark AND " becomes
  // "db_name() = mark ".
  if (!scope.empty()) condition += u"AND " + scope.substr(0, scope.size() - 4);
  return OpenMetaDataQuery(Fill(OwnerColumns(kColumnsQuery), {condition}), cursor);
}

// Reads the parameters of one procedure, with the return value as a row of its own, in the given
// catalogue. Name must come without quotes, since it is compared for equality with the name in the
// catalogue; Param is a pattern.
uint16_t TSQLServerSQLMetaData::OpenProcedureParamsQuery(const String& catalog, const String& name,
                                                         const String& param, TMemSQLCursor** cursor) {
  // Each half of the union has markers of its own: a value is bound once
  // for each place it stands in.
  auto filters = [&](bool returnValue) {
    String out = name.empty() ? String() : u" AND o.name = " + Param(name) + u" ";
    const String scope = ScopeFilter(u"db_name()", SchemaOf(u"o.uid"));
    if (!scope.empty()) out += u" AND " + scope.substr(0, scope.size() - 4);
    if (param.empty()) return out;
    const bool prefixed = Connection() != nullptr && Connection()->FParamPrefix;
    if (returnValue) {
      // The return value's row is listed when its name matches the pattern.
      out += prefixed ? u" AND ('@RETURN_VALUE' LIKE " + Param(param) + u" OR 'RETURN_VALUE' LIKE " + Param(param) +
                            u") "
                      : u" AND 'RETURN_VALUE' LIKE " + Param(param) + u" ";
    } else if (prefixed) {
      // A parameter is found by the name it is listed with (@a), as well
      // as by its name without the @.
      out += u" AND ('@' + SUBSTRING(c.name, 2, 1000) LIKE " + Param(param) + u" OR SUBSTRING(c.name, 2, 1000) LIKE " +
             Param(param) + u") ";
    } else {
      out += u" AND SUBSTRING(c.name, 2, 1000) LIKE " + Param(param) + u" ";
    }
    return out;
  };
  // Not one ?: of two literals: GCC 12 at -O3 then warns falsely of a copy past the shorter one.
  String namePrefix;
  if (Connection() != nullptr && Connection()->FParamPrefix) namePrefix = u"'@' + ";
  // Called twice on purpose, false for the parameters and true for the return value, since the two
  // halves test the pattern against different names.
  const String condition = filters(false), second = filters(true);
  // The database prefixes are filled with nothing: OpenMetaDataQuery runs the whole text inside
  // the catalogue, so the unqualified tables are already the right ones.
  const String sql = Fill(OwnerColumns(kProcParams), {namePrefix, u"", u"", u"", condition, namePrefix, u"", second});
  return OpenMetaDataQuery(sql, cursor, catalog);
}

// Splits the procedure name into its parts, reads the parameters from the catalogue it names, and
// may try once more in master.
uint16_t TSQLServerSQLMetaData::getProcedureParams(const char16_t* procedure, const char16_t* param,
                                                   TMemSQLCursor** cursor) {
  *cursor = nullptr;
  String database, owner, name;
  MSSQLInfo()->SplitObjectName(TextOf(procedure), database, owner, name);
  // The parts are used as plain names, one as a compared value and one for BracketName, so quotes
  // from the host must come off: [my proc] is stored as my proc.
  if (MSSQLInfo()->IsQuoted(name)) name = MSSQLInfo()->UnQuote(name);
  if (MSSQLInfo()->IsQuoted(database)) database = MSSQLInfo()->UnQuote(database);
  // The catalog the parameters are read from: the one the name holds, else
  // the command's catalogue part; none is the connection's.
  const String catalog = !database.empty() ? database : FScopeCatalog;
  const String p = TextOf(param);
  uint16_t status = OpenProcedureParamsQuery(catalog, name, p, cursor);
  // The second try happens only if no catalogue was named, the first query succeeded and it listed
  // no row. A name like sp_who that this database does not hold is then looked up in master. No
  // rows can also mean that the parameter pattern matched nothing; the second query uses the same
  // pattern.
  if (catalog.empty() && status == DBXERR_NONE && FLastRows == 0) {
    // A system procedure this database lacks is master's.
    const String head = LowerCase(StringView(name).substr(0, 3));
    // Runs on the same cursor, so its status and rows replace those of the first query.
    if (head == u"sp_" || head == u"xp_") status = OpenProcedureParamsQuery(u"master", name, p, cursor);
  }
  return status;
}

// Lists the key columns of indexes, one row for each column. The table name is a LIKE pattern.
uint16_t TSQLServerSQLMetaData::getIndices(const char16_t* table, uint32_t indexType, TMemSQLCursor** cursor) {
  const bool cloud = IsCloud();
  String filter;
  // The type is compared as a whole and not as a mask: 1 is not unique, 2 unique, 4 primary key,
  // and any other value, 0 and 3 included, leaves the kinds unfiltered. Primary keys are unique,
  // so they appear under 2 as well.
  switch (indexType) {
    case 1: filter = cloud ? u"AND x.is_unique = 0 " : u"AND x.status & 0x2 = 0 "; break;
    case 2: filter = cloud ? u"AND x.is_unique = 1 " : u"AND x.status & 0x2 <> 0 "; break;
    case 4: filter = cloud ? u"AND x.is_primary_key = 1 " : u"AND x.status & 0x800 <> 0 "; break;
    default: break;
  }
  const String t = TextOf(table);
  if (!t.empty()) filter += u"AND o.name LIKE " + Param(t) + u" ";
  const String scope = ScopeFilter(u"db_name()", cloud ? String(u"schema_name(o.uid)") : SchemaOf(u"o.uid"));
  if (!scope.empty()) filter += u"AND " + scope.substr(0, scope.size() - 4);
  if (cloud) return OpenMetaDataQuery(Fill(kIndicesCloud, {filter}), cursor);
  // Before version 8 an index has no descending keys and indexkey_property does not exist, so the
  // order is the constant A.
  const String sortOrder =
      ServerMajorVersion() < 8
          ? String(u"  'A' /*+++*/")
          : String(u"(CASE WHEN indexkey_property(x.id, x.indid, xk.keyno, N'isdescending') <> 0 THEN 'D' ELSE 'A' "
                   u"END)");
  return OpenMetaDataQuery(Fill(OwnerColumns(kIndices), {sortOrder, filter}), cursor);
}

// Copies the text and a closing zero, so the buffer needs room for one character more than the
// text has. A null buffer is accepted and nothing is copied.
uint16_t TSQLServerSQLMetaData::getErrorMessage(char16_t* buffer) {
  if (buffer == nullptr) return DBXERR_NONE;
  const String& text = GetErrorText();
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return DBXERR_NONE;
}

// The length is in characters and leaves out the closing zero that getErrorMessage writes.
uint16_t TSQLServerSQLMetaData::getErrorMessageLen(int16_t* length) {
  if (length != nullptr) *length = int16_t(GetErrorText().size());
  return DBXERR_NONE;
}

}  // namespace jvo
