/*
 * Supplies the SQL texts, type table and word list from which the base metadata reader describes a
 * SQL Server database, and runs the few collections that need more than one plain query. Each
 * GetSqlFor method picks a text by server version and by the Azure flag in the vendor properties;
 * variants of one collection return the same columns in the same positions, because callers read
 * them by ordinal. Synonyms pass through a cursor that splits the base object's name, and
 * procedure parameters first count rows to choose between INFORMATION_SCHEMA and the older system
 * tables. SetContext must run before these methods, as the context and the two flags cached there
 * shape the results.
 */
#include "dbx_norvex_sql_server_metadata_reader.h"

#include <charconv>

namespace jvo {

namespace {

// clang-format off
const char* const kCatalogsAzure =
    R"SQL(SELECT name FROM sysdatabases)SQL";
// Reads the list through master, so it is the same whichever database the connection is in. The
// Azure text above leaves the qualifier out, because Azure SQL Database does not let a query name
// another database this way.
const char* const kCatalogs =
    R"SQL(SELECT name FROM master..sysdatabases)SQL";
// Before 9.0 an owner and a schema are one thing, so USER_NAME(uid) stands in for the schema name.
// A name appears only when it owns at least one object of the listed types; an empty schema is not
// returned.
const char* const kSchemasBefore9 =
    R"SQL(SELECT DISTINCT DB_NAME(), USER_NAME(uid) FROM  dbo.sysobjects WHERE   type IN ('U', 'V', 'S', 'P', 'FN', 'IF', 'TF') ORDER BY 1,2)SQL";
// SCHEMA_NAME and the sys catalog views came with 9.0, so this text fails on an older server. As
// above, schemas are derived from the objects in them.
const char* const kSchemas =
    R"SQL(SELECT DISTINCT DB_NAME(), SCHEMA_NAME(schema_id) FROM  sys.objects WHERE   type IN ('U', 'V', 'S', 'P', 'FN', 'IF', 'TF') ORDER BY 1,2)SQL";
// Each name filter has the form "x = :P OR :P IS NULL", so a null parameter lets every row
// through. The four type parameters have no such escape: a null one compares as unknown and
// matches nothing, which is how a kind of table is left out.
const char* const kTablesBefore9 =
    R"SQL(SELECT DB_NAME(), USER_NAME(uid), name, CASE type WHEN 'U' THEN 'TABLE' WHEN 'V' THEN 'VIEW' WHEN 'S' THEN 'SYSTEM TABLE' WHEN 'SN' THEN 'SYNONYM' END FROM  dbo.sysobjects WHERE   (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (type = :TABLES OR type = :VIEWS OR type = :SYSTEM_TABLES OR type = :SYNONYMS) ORDER BY 1,2,3)SQL";
// The outer join finds a partner in sys.system_objects only for system objects. The CASE must test
// s.type='V' before a.type='V': a system view satisfies both, and the other order would label it
// plain VIEW.
const char* const kTables =
    R"SQL(SELECT DB_NAME(), SCHEMA_NAME(a.schema_id), a.name, CASE WHEN a.type='U' THEN 'TABLE' WHEN s.type='V' THEN 'SYSTEM VIEW' WHEN a.type='V' THEN 'VIEW' WHEN a.type='S' THEN 'SYSTEM TABLE' WHEN a.type='SN' THEN 'SYNONYM' END FROM  sys.all_objects a LEFT OUTER JOIN sys.system_objects s ON a.object_id=s.object_id WHERE   (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(a.schema_id) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (a.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (a.type = :TABLES OR a.type = :VIEWS OR a.type = :SYSTEM_TABLES OR s.type = :SYSTEM_VIEWS OR a.type = :SYNONYMS) ORDER BY 1,2,3)SQL";
// INFORMATION_SCHEMA hides the owner and schema difference between versions, so one text serves
// them all.
const char* const kViews =
    R"SQL(SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM INFORMATION_SCHEMA.VIEWS WHERE   (TABLE_CATALOG = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (TABLE_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (TABLE_NAME = :VIEW_NAME OR (:VIEW_NAME IS NULL)) ORDER BY 1,2,3)SQL";
// Returns the same twelve columns as the two texts below, but puts NULL in the ninth, the default
// value, and so needs no join to syscomments. The sum of the two OBJECTPROPERTY calls is above
// zero for a view or a user table and drops other objects.
const char* const kColumnsAzure =
    R"SQL(SELECT DB_NAME(), SCHEMA_NAME(O.uid), O.name, C.name, T.name, CONVERT(INT,C.prec), CONVERT(INT,C.scale), CONVERT(INT,C.colid), NULL, CONVERT(BIT, C.isnullable), CONVERT(BIT, COLUMNPROPERTY(O.id, C.name, 'ISIDENTITY')), NULL FROM sysobjects O INNER JOIN syscolumns C ON O.id=C.id  INNER JOIN systypes T ON C.xusertype = T.xusertype WHERE   OBJECTPROPERTY(O.id,'IsView')+OBJECTPROPERTY(O.id,'IsUserTable') > 0   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,C.colid)SQL";
// Strips the one pair of parentheses the server stores around a default: "(0)" has length 3, so
// SUBSTRING(text,2,1) gives "0", and "('abc')" gives "'abc'" with its quotes. The outer join keeps
// columns that have no default, with NULL in that place.
const char* const kColumnsBefore9 =
    R"SQL(SELECT DB_NAME(), USER_NAME(O.uid), O.name, C.name, T.name, CONVERT(INT,C.prec), CONVERT(INT,C.scale), CONVERT(INT,C.colid), CASE WHEN COM.text LIKE '(%)' THEN SUBSTRING(COM.text,2,LEN(COM.text)-2) WHEN COM.text LIKE '(''%'')'  THEN SUBSTRING(COM.text,2,LEN(COM.text)-2) ELSE COM.text END AS DEFAULT_VALUE, CONVERT(BIT, C.isnullable), CONVERT(BIT, COLUMNPROPERTY(O.id, C.name, 'ISIDENTITY')), NULL FROM sysobjects O INNER JOIN syscolumns C ON O.id=C.id  INNER JOIN systypes T ON C.xusertype = T.xusertype  LEFT OUTER JOIN syscomments COM ON CDEFAULT=COM.id WHERE   OBJECTPROPERTY(O.id,'IsView')+OBJECTPROPERTY(O.id,'IsUserTable') > 0   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,C.colid)SQL";
// From 9.0 numeric defaults are stored in two pairs of parentheses, so the first case strips two
// characters at each end: "((0))" has length 5, and SUBSTRING(text,3,1) gives "0". A string
// default "('abc')" still loses one pair, and an expression such as "(getdate())" matches neither
// pattern and is returned whole.
const char* const kColumns =
    R"SQL(SELECT DB_NAME(), SCHEMA_NAME(O.uid), O.name, C.name, T.name, CONVERT(INT,C.prec), CONVERT(INT,C.scale), CONVERT(INT,C.colid), CASE WHEN COM.text LIKE '((%))' THEN SUBSTRING(COM.text,3,LEN(COM.text)-4) WHEN COM.text LIKE '(''%'')'  THEN SUBSTRING(COM.text,2,LEN(COM.text)-2) ELSE COM.text END AS DEFAULT_VALUE, CONVERT(BIT, C.isnullable), CONVERT(BIT, COLUMNPROPERTY(O.id, C.name, 'ISIDENTITY')), NULL FROM sysobjects O INNER JOIN syscolumns C ON O.id=C.id  INNER JOIN systypes T ON C.xusertype = T.xusertype  LEFT OUTER JOIN syscomments COM ON CDEFAULT=COM.id WHERE   OBJECTPROPERTY(O.id,'IsView')+OBJECTPROPERTY(O.id,'IsUserTable') > 0   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,C.colid)SQL";
// Matches a constraint to its column through syscolumns.cdefault, so the rows are default
// constraints; check and key constraints are not found this way. Columns without a default drop
// out because the join is an inner one.
const char* const kColumnConstraintsBefore9 =
    R"SQL(SELECT DB_NAME(), USER_NAME(T.uid), T.name, CON.name AS CONSTRAINT_NAME, COL.name AS COLUMN_NAME FROM sysobjects T, syscolumns COL, sysobjects CON WHERE   T.id=CON.parent_obj AND CON.id=COL.cdefault   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(T.uid)=:SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (T.name=:TABLE_NAME OR (:TABLE_NAME IS NULL)))SQL";
// From 9.0 the uid column of sysobjects holds a schema id, which is why SCHEMA_NAME can be applied
// to it here and in the other 9.0 texts that still read the old tables.
const char* const kColumnConstraints =
    R"SQL(SELECT DB_NAME(), SCHEMA_NAME(T.uid), T.name, CON.name AS CONSTRAINT_NAME, COL.name AS COLUMN_NAME FROM sysobjects T, syscolumns COL, sysobjects CON WHERE   T.id=CON.parent_obj AND CON.id=COL.cdefault   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(T.uid)=:SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (T.name=:TABLE_NAME OR (:TABLE_NAME IS NULL)))SQL";
// Filters by table name alone; catalog and schema have no effect on this variant. UNIQUE is a
// keyword and needs its brackets. The fifth column repeats the index name for a unique index and
// is NULL otherwise, as in the later variants.
const char* const kIndexesUpto5 =
    R"SQL(SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, INDEX_NAME, CASE [UNIQUE] WHEN 1 THEN INDEX_NAME ELSE NULL END, CONVERT(BIT, [PRIMARY_KEY]), CONVERT(BIT, [UNIQUE]), CONVERT(BIT, 1) FROM INFORMATION_SCHEMA.INDEXES WHERE   (TABLE_NAME = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY INDEX_NAME, ORDINAL_POSITION)SQL";
// The join to sys.index_columns yields a row per index column, and DISTINCT folds these back into
// one row per index. A heap has no index columns and so drops out. The primary key test looks up
// an object with the index's name; when none exists the property is NULL and COALESCE turns it
// into 0.
const char* const kIndexesAzure =
    R"SQL(SELECT DISTINCT DB_NAME(), SCHEMA_NAME(O.uid), O.name, I.name, CASE WHEN INDEXPROPERTY(I.object_id, I.name,  'IsUnique') > 0 THEN I.name ELSE NULL END, CONVERT(BIT, COALESCE(OBJECTPROPERTY(object_id(I.name), 'IsPrimaryKey'), 0)), CONVERT(BIT, COALESCE(INDEXPROPERTY(I.object_id, I.name,  'IsUnique'), 0)), CONVERT(BIT, 1) FROM sysobjects O, sys.indexes I, sys.index_columns IC WHERE   O.type IN ('U') AND I.object_id = O.id AND O.id = IC.object_id AND I.index_id = IC.index_id   AND (DB_NAME() = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,4)SQL";
// Like the Azure text but on sysindexes and sysindexkeys. Rows whose status has the bit 0x800000
// set are dropped, a test the 9.0 text below does not make.
const char* const kIndexesBefore9 =
    R"SQL(SELECT DISTINCT DB_NAME(), USER_NAME(O.uid), O.name, I.name, CASE WHEN INDEXPROPERTY(I.id, I.name,  'IsUnique') > 0 THEN I.name ELSE NULL END, CONVERT(BIT, COALESCE(OBJECTPROPERTY(object_id(I.name), 'IsPrimaryKey'), 0)), CONVERT(BIT, COALESCE(INDEXPROPERTY(I.id, I.name,  'IsUnique'), 0)), CONVERT(BIT, 1) FROM sysobjects O, sysindexes I, sysindexkeys IK WHERE   O.type IN ('U') AND I.id = O.id AND O.id = IK.id AND I.indid = IK.indid   AND IK.keyno <= I.keycnt  AND I.status & 0x800000 = 0   AND (DB_NAME() = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (USER_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,4)SQL";
// Differs from the text before 9.0 in two places: SCHEMA_NAME replaces USER_NAME, and there is no
// test of the status bits. A change to the column list must be made in all four index texts.
const char* const kIndexes =
    R"SQL(SELECT DISTINCT DB_NAME(), SCHEMA_NAME(O.uid), O.name, I.name, CASE WHEN INDEXPROPERTY(I.id, I.name,  'IsUnique') > 0 THEN I.name ELSE NULL END, CONVERT(BIT, COALESCE(OBJECTPROPERTY(object_id(I.name), 'IsPrimaryKey'), 0)), CONVERT(BIT, COALESCE(INDEXPROPERTY(I.id, I.name,  'IsUnique'), 0)), CONVERT(BIT, 1) FROM sysobjects O, sysindexes I, sysindexkeys IK WHERE   O.type IN ('U') AND I.id = O.id AND O.id = IK.id AND I.indid = IK.indid   AND IK.keyno <= I.keycnt   AND (DB_NAME() = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,4)SQL";
// The last column, the ascending flag, is the constant 1 here: this variant reads no sort
// direction.
const char* const kIndexColumnsUpto5 =
    R"SQL(SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, INDEX_NAME, COLUMN_NAME, ORDINAL_POSITION, CONVERT(BIT, 1) FROM INFORMATION_SCHEMA.INDEXES WHERE   (TABLE_NAME = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY INDEX_NAME, ORDINAL_POSITION)SQL";
// The last column is 1 minus the descending flag, so 1 means ascending and 0 descending. Included
// columns are filtered out because they are not part of the key. Sorting by the sixth output
// column returns the columns of an index in key order.
const char* const kIndexColumnsAzure =
    R"SQL(SELECT DISTINCT DB_NAME(), SCHEMA_NAME(O.uid), O.name, I.name, C.name, CONVERT(INT, IC.key_ordinal), CONVERT(BIT, 1 - IC.is_descending_key) FROM sysobjects O, sys.indexes I, sys.index_columns IC, syscolumns C WHERE   O.type IN ('U') AND I.object_id = O.id AND O.id = IC.object_id AND O.id = C.id   AND C.colid = IC.column_id AND I.index_id = IC.index_id AND IC.is_included_column = 0   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (I.name = :INDEX_NAME OR (:INDEX_NAME IS NULL)) ORDER BY 1,2,3,4,6)SQL";
// The test keyno <= keycnt keeps to the columns within the index's key count. The direction comes
// from INDEXKEY_PROPERTY and is turned round as in the Azure text: descending 1 becomes 0.
const char* const kIndexColumnsBefore9 =
    R"SQL(SELECT DISTINCT DB_NAME(), USER_NAME(O.uid), O.name, I.name, C.name, CONVERT(INT, IK.keyno), CONVERT(BIT, 1 - INDEXKEY_PROPERTY(O.id, I.indid, IK.keyno, 'IsDescending')) FROM sysobjects O, sysindexes I, sysindexkeys IK, syscolumns C WHERE   O.type IN ('U') AND I.id = O.id AND O.id = IK.id AND O.id = C.id   AND C.colid = IK.colid AND I.indid = IK.indid AND IK.keyno <= I.keycnt   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (I.name = :INDEX_NAME OR (:INDEX_NAME IS NULL)) ORDER BY 1,2,3,4,6)SQL";
const char* const kIndexColumns =
    R"SQL(SELECT DISTINCT DB_NAME(), SCHEMA_NAME(O.uid), O.name, I.name, C.name, CONVERT(INT, IK.keyno), CONVERT(BIT, 1 - INDEXKEY_PROPERTY(O.id, I.indid, IK.keyno, 'IsDescending')) FROM sysobjects O, sysindexes I, sysindexkeys IK, syscolumns C WHERE   O.type IN ('U') AND I.id = O.id AND O.id = IK.id AND O.id = C.id   AND C.colid = IK.colid AND I.indid = IK.indid AND IK.keyno <= I.keycnt   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(O.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (O.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (I.name = :INDEX_NAME OR (:INDEX_NAME IS NULL)) ORDER BY 1,2,3,4,6)SQL";
// sysreferences holds one row per foreign key, so this lists each key once. sysobjects is joined
// twice, as FK for the constraint's name and as FT for the table that declares it.
const char* const kForeignKeysBefore9 =
    R"SQL(SELECT DB_NAME(), USER_NAME(FT.uid), FT.name, FK.name FROM sysreferences R, sysobjects FK, sysobjects FT WHERE   R.fkeyid=FT.id AND R.constid=FK.id   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(FT.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (FT.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,4)SQL";
const char* const kForeignKeys =
    R"SQL(SELECT DB_NAME(), SCHEMA_NAME(FT.schema_id), FT.name, FK.name FROM sys.foreign_keys FK, sys.tables FT WHERE   FK.parent_object_id = FT.object_id   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(FT.schema_id) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (FT.name = :TABLE_NAME OR (:TABLE_NAME IS NULL)) ORDER BY 1,2,3,4)SQL";
// Gives one row per column pair of a key, ordered by its place in the key. sysforeignkeys lacks
// the index behind the referenced key, so sysreferences is joined for rkeyindid, which leads to
// that index's name. Both catalogs are DB_NAME(), since a foreign key cannot leave its database;
// asking for another primary catalog gives no rows.
const char* const kForeignKeyColumnsBefore9 =
    R"SQL(SELECT DB_NAME(), USER_NAME(FT.uid), FT.name, FK.name, FC.name, DB_NAME(), USER_NAME(PT.uid), PT.name, I.name, PC.name, F.keyno FROM sysforeignkeys F, sysobjects FK, sysobjects FT, syscolumns FC, sysobjects PT, syscolumns PC, sysreferences R, sysindexes I WHERE   F.constid=FK.id AND F.fkeyid=FT.id AND F.rkeyid=PT.id   AND F.fkeyid=FC.id AND F.fkey=FC.colid AND F.rkeyid=PC.id AND F.rkey=PC.colid   AND R.constid=F.constid AND F.rkeyid=I.id AND R.rkeyindid=I.indid   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (USER_NAME(FT.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (FT.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (FK.name = :FOREIGN_KEY_NAME OR (:FOREIGN_KEY_NAME IS NULL))   AND (DB_NAME() = :PRIMARY_CATALOG_NAME OR (:PRIMARY_CATALOG_NAME IS NULL))   AND (USER_NAME(PT.uid) = :PRIMARY_SCHEMA_NAME OR (:PRIMARY_SCHEMA_NAME IS NULL))   AND (PT.name = :PRIMARY_TABLE_NAME OR (:PRIMARY_TABLE_NAME IS NULL))   AND (I.name = :PRIMARY_KEY_NAME OR (:PRIMARY_KEY_NAME IS NULL)) ORDER BY 1, 2, 3, 4, F.keyno)SQL";
// A column id is unique only within its table, so PC and FC are tied to both object_id and
// column_id; with one of these conditions missing, columns of other tables would be joined in. The
// same holds for the index, matched by object_id and key_index_id.
const char* const kForeignKeyColumns =
    R"SQL(SELECT DB_NAME(), SCHEMA_NAME(FT.schema_id), FT.name, FK.name, FC.name, DB_NAME(), SCHEMA_NAME(PT.schema_id), PT.name, I.name, PC.name, FKC.constraint_column_id FROM sys.foreign_keys FK, sys.foreign_key_columns FKC, sys.tables PT, sys.tables FT, sys.columns PC, sys.columns FC, sys.indexes I WHERE   FK.parent_object_id = FT.object_id   AND FK.referenced_object_id = PT.object_id   AND FKC.constraint_object_id = FK.object_id   AND FKC.referenced_column_id = PC.column_id   AND FKC.parent_object_id = FT.object_id   AND FKC.parent_column_id = FC.column_id   AND PC.object_id = PT.object_id   AND FC.object_id = FT.object_id   AND PC.object_id = I.object_id   AND FK.key_index_id = I.index_id   AND (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(FT.schema_id) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (FT.name = :TABLE_NAME OR (:TABLE_NAME IS NULL))   AND (FK.name = :FOREIGN_KEY_NAME OR (:FOREIGN_KEY_NAME IS NULL))   AND (DB_NAME() = :PRIMARY_CATALOG_NAME OR (:PRIMARY_CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(PT.schema_id) = :PRIMARY_SCHEMA_NAME OR (:PRIMARY_SCHEMA_NAME IS NULL))   AND (PT.name = :PRIMARY_TABLE_NAME OR (:PRIMARY_TABLE_NAME IS NULL))   AND (I.name = :PRIMARY_KEY_NAME OR (:PRIMARY_KEY_NAME IS NULL)) ORDER BY 1, 2, 3, 4, FKC.constraint_column_id)SQL";
// A placeholder with the four columns and the three parameters of the real query, so FetchSynonyms
// needs no special case. It returns a row of NULLs per object when no filter is set, and the
// synonym cursor skips these rows because their name is NULL.
const char* const kSynonymsBefore9 =
    R"SQL(SELECT NULL, NULL, NULL, NULL FROM sysobjects WHERE   (:CATALOG_NAME IS NULL) AND   (:SCHEMA_NAME IS NULL) AND   (:SYNONYM_NAME IS NULL))SQL";
// base_object_name is one text of up to four dotted parts; ParseBaseObject splits it for the
// cursor.
const char* const kSynonyms =
    R"SQL(SELECT DB_NAME(), SCHEMA_NAME(schema_id), name, base_object_name FROM sys.synonyms WHERE   (DB_NAME() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SCHEMA_NAME(schema_id) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (name = :SYNONYM_NAME OR (:SYNONYM_NAME IS NULL)) ORDER BY 1, 2, 3)SQL";
// ROUTINES lists functions as well as procedures, so a null PROCEDURE_TYPE returns both.
const char* const kProcedures =
    R"SQL(SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ROUTINE_TYPE FROM INFORMATION_SCHEMA.ROUTINES WHERE   (SPECIFIC_CATALOG = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (SPECIFIC_NAME = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL))   AND (ROUTINE_TYPE = :PROCEDURE_TYPE OR (:PROCEDURE_TYPE IS NULL)) ORDER BY ROUTINE_CATALOG,ROUTINE_SCHEMA,ROUTINE_NAME)SQL";
// Cuts a long body and marks the cut: a definition of 3000 characters comes back as its first 2950
// plus " ...", 2954 in all, while one of 2950 is returned whole.
const char* const kProcedureSourcesBefore9 =
    R"SQL(SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ROUTINE_TYPE, CASE WHEN LEN(ROUTINE_DEFINITION) > 2950 THEN LEFT(ROUTINE_DEFINITION,2950)+' ...' ELSE ROUTINE_DEFINITION END, EXTERNAL_NAME FROM INFORMATION_SCHEMA.ROUTINES WHERE   (SPECIFIC_CATALOG = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (SPECIFIC_NAME = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ORDER BY ROUTINE_CATALOG,ROUTINE_SCHEMA,ROUTINE_NAME)SQL";
// The same query with the cut at 4000 characters.
const char* const kProcedureSources =
    R"SQL(SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ROUTINE_TYPE, CASE WHEN LEN(ROUTINE_DEFINITION) > 4000 THEN LEFT(ROUTINE_DEFINITION,4000)+' ...' ELSE ROUTINE_DEFINITION END, EXTERNAL_NAME FROM INFORMATION_SCHEMA.ROUTINES WHERE   (SPECIFIC_CATALOG = :CATALOG_NAME or (:CATALOG_NAME IS NULL))   AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (SPECIFIC_NAME = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ORDER BY ROUTINE_CATALOG,ROUTINE_SCHEMA,ROUTINE_NAME)SQL";
// The sid test leaves out built-in entries such as INFORMATION_SCHEMA, which have no security
// identifier.
const char* const kUsers =
    R"SQL(SELECT name FROM sysusers WHERE islogin=1 AND (sid IS NOT NULL) ORDER BY 1)SQL";
// Application roles are listed with the database roles. The entry with uid 0 is the public role,
// which is excluded.
const char* const kRoles =
    R"SQL(SELECT name FROM sysusers WHERE uid != 0 AND (issqlrole=1 OR isapprole=1) ORDER BY 1)SQL";
// The system tables' parameters: a parameter is found by the name the rows
// list, with or without its '@'; the return value's row only when no name or
// its own is asked for. %3:s names the catalog the rows come from.
const char* const kSysProcedureParametersTemplate =
    R"SQL(SELECT    CAST(%3:s AS NVARCHAR(128)) AS SPECIFIC_CATALOG,   CAST(%0:s(o.uid) AS NVARCHAR(128)) AS SPECIFIC_SCHEMA,   CAST(o.name AS NVARCHAR(128)) AS SPECIFIC_NAME,   %1:sCAST(SUBSTRING(c.name, 2, 1000) AS NVARCHAR(128)) AS PARAMETER_NAME,   CAST(CASE c.isoutparam WHEN 0 THEN 'IN' WHEN 1 THEN 'INOUT' END AS NVARCHAR(128)) AS PARAMETER_MODE,   CAST(t.name AS NVARCHAR(128)) AS DATA_TYPE,   c.prec AS NUMERIC_PRECISION, c.scale AS NUMERIC_SCALE, c.colorder AS ORDINAL_POSITION,   CAST(c.isnullable AS BIT) AS IS_NULLABLE FROM %2:ssysobjects o, %2:ssyscolumns c, %2:ssystypes t WHERE   o.type IN ('P', 'X') AND o.id = c.id AND c.number <= 1 AND c.xusertype = t.xusertype   AND (db_name() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (%0:s(o.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (o.name = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL))   AND (c.name = :PARAMETER_NAME OR SUBSTRING(c.name, 2, 1000) = :PARAMETER_NAME OR (:PARAMETER_NAME IS NULL)) UNION ALL SELECT TOP 1   CAST(%3:s AS NVARCHAR(128)) AS SPECIFIC_CATALOG,   CAST(%0:s(o.uid) AS NVARCHAR(128)) AS SPECIFIC_SCHEMA,   CAST(o.name AS NVARCHAR(128)) AS SPECIFIC_NAME,   %1:s'RETURN_VALUE', 'RESULT', 'int', 10, 0, 0, CONVERT(BIT,1) FROM %2:ssysobjects o WHERE   o.type IN ('P', 'X')   AND (db_name() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (%0:s(o.uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (o.name = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL))   AND (:PARAMETER_NAME IS NULL OR :PARAMETER_NAME = '@RETURN_VALUE' OR :PARAMETER_NAME = 'RETURN_VALUE') ORDER BY 3,9 )SQL";
// Decides which path FetchProcedureParameters takes. Zero means either that the procedure is not
// listed or that it has no parameters, since this view has a row per parameter and none for a
// procedure without them.
const char* const kParameterCount =
    R"SQL(SELECT COUNT(*) FROM INFORMATION_SCHEMA.PARAMETERS WHERE   (SPECIFIC_CATALOG = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (SPECIFIC_NAME = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) )SQL";
// %0:s: the owner function, as in the template above.
const char* const kSysProcedureCountTemplate =
    R"SQL(SELECT COUNT(*) FROM sysobjects WHERE   type IN ('P', 'X')   AND (db_name() = :CATALOG_NAME OR (:CATALOG_NAME IS NULL))   AND (%0:s(uid) = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL))   AND (name = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) )SQL";
// clang-format on

std::string Text(const TDBXValue& v) { return v ? *v : std::string(); }

// Count: the first value of the first row as an integer, when there is one.
std::optional<long long> Count(std::unique_ptr<TDBXTable> table) {
  // No table, no row and a NULL value all give nullopt, which callers treat like a count of zero.
  if (!table || !table->Next()) return std::nullopt;
  const TDBXValue v = table->GetValue(0);
  if (!v) return std::nullopt;
  // from_chars does not skip leading blanks, so they are removed first.
  const std::string t = TrimBlanks(*v);
  long long n = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The number must fill the whole text: "12" gives 12, while "12.0", an empty text or a value too
  // large for long long gives nullopt.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

// Tells whether the text is one complete quoted identifier: opener first, closer last, and each
// closer in between doubled. "[a]]b]" passes; "[a].[b]" fails, because the first ] is followed by
// a dot, so a dotted name is not taken for a single one. "[]" passes, and NormalizeName deals with
// it apart.
bool WellDelimited(const std::string& t, char open, char close) {
  if (t.size() < 2 || t.front() != open || t.back() != close) return false;
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    if (t[i] != close) continue;
    // The second closer of a pair must lie before the last character, which is the delimiter
    // itself. In "[a]]" the size is 4 and i is 2, so i + 2 < 4 fails and the text is rejected: its
    // final ] cannot both end the name and complete a pair.
    if (i + 2 < t.size() && t[i + 1] == close) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// Undelimited: the name a well delimited identifier stands for (its closer
// undoubled); any other text as it is.
std::string Undelimited(const std::string& name) {
  // Trimming serves the test and the unquoting only. A name that is not delimited is returned
  // untrimmed, as NormalizeName also quotes it untrimmed, so both treat its outer blanks as part
  // of the name.
  const std::string t = TrimBlanks(name);
  // back() is undefined on an empty string, hence the guard.
  const char close = t.empty() ? '\0' : t.back();
  if (!(WellDelimited(t, '[', ']') || WellDelimited(t, '"', '"'))) return name;
  std::string r;
  // For "[a]]b]" the loop appends a, then the first ] and jumps over the second, then b, giving
  // "a]b". The outer delimiters lie outside its range.
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    r += t[i];
    if (t[i] == close) ++i;  // the doubled closer stands for one
  }
  return r;
}

// Replaces each occurrence and resumes the search after the inserted text, so a replacement that
// contains the placeholder is not expanded again and cannot loop forever. The placeholder must not
// be empty, as an empty one would be found without end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

// ---- Custom reader -------------------------------------------------------------------

void TDBXNorvexMsSqlCustomMetaDataReader::SetContext(TDBXProviderContext* context) {
  // Reads both flags once, so a later change of the vendor property has no effect until SetContext
  // runs again. Without a context both are false. Only the word "true" in any letter case counts;
  // "1" is taken as false here, although TryTextToBool would accept it.
  TDBXBaseMetaDataReader::SetContext(context);
  FParamPrefix = context && AsciiLower(context->GetVendorProperty("ParamPrefix")) == "true";
  FUseQuoteChar = context && AsciiUpper(TrimBlanks(context->GetVendorProperty("UseQuoteChar"))) == "TRUE";
}

// Looks the property up on each call instead of caching it, and answers false when there is no
// context.
bool TDBXNorvexMsSqlCustomMetaDataReader::IsAzure() const {
  TDBXProviderContext* c = GetContext();
  return c && AsciiLower(c->GetVendorProperty("IsSQLAzureEdition")) == "true";
}

// Creates the scanner on first use and returns the same one afterwards. The reader owns it and
// callers borrow it. Its quote characters are those in force at the first call.
TDBXSqlScanner* TDBXNorvexMsSqlCustomMetaDataReader::CreateScanner() {
  if (!FScanner)
    FScanner = std::make_unique<TDBXSqlScanner>(GetSqlIdentifierQuoteChar(), GetSqlIdentifierQuotePrefix(),
                                                GetSqlIdentifierQuoteSuffix());
  return FScanner.get();
}

std::unique_ptr<TDBXTable> TDBXNorvexMsSqlCustomMetaDataReader::FetchSynonyms(const TDBXValue& catalog,
                                                                              const TDBXValue& schema,
                                                                              const TDBXValue& synonym) {
  // Names and values are paired by position, so the two lists must be kept in the same order.
  auto rows = Query(GetSqlForSynonyms(), {"CATALOG_NAME", "SCHEMA_NAME", "SYNONYM_NAME"}, {catalog, schema, synonym});
  // The cursor keeps the bare scanner pointer, so the reader must outlive it. Cursors of one
  // reader share that scanner; this works because each row's name is scanned to its end before
  // Next returns.
  return std::make_unique<TDBXMsSqlSynonymTableCursor>(GetContext(), CreateScanner(),
                                                       TDBXMetaDataCollectionColumns::CreateSynonymsColumns(),
                                                       std::move(rows));
}

// Rows still come from the wrapped cursor; FRow only holds the three values worked out from the
// base object's name. It is built on the full column list so that it can be addressed with the
// same ordinals.
TDBXNorvexMsSqlCustomMetaDataReader::TDBXMsSqlSynonymTableCursor::TDBXMsSqlSynonymTableCursor(
    TDBXProviderContext*, TDBXSqlScanner* scanner, const TDBXColumns& columns, std::unique_ptr<TDBXTable> cursor)
    : TDBXCustomMetaDataTable("Synonyms", columns, std::move(cursor)),
      FScanner(scanner),
      FRow(std::make_unique<TDBXSingleValueRow>(columns)) {}

// Ordinals 3 to 5, the catalog, schema and name of the base object, are computed in Next. The
// query itself has just one column for them, the unsplit text at ordinal 3, so these must not be
// passed on to the wrapped cursor.
TDBXValue TDBXNorvexMsSqlCustomMetaDataReader::TDBXMsSqlSynonymTableCursor::GetWritableValue(int ordinal) const {
  if (ordinal >= 3 && ordinal <= 5) return FRow->GetValue(ordinal);
  return TDBXCustomMetaDataTable::GetWritableValue(ordinal);
}

// The computed columns borrow the sizes of the synonym's own catalog, schema and name: 3 maps to
// 0, 4 to 1 and 5 to 2. Ordinals 4 and 5 do not exist in the underlying query.
int64_t TDBXNorvexMsSqlCustomMetaDataReader::TDBXMsSqlSynonymTableCursor::FindStringSize(int ordinal) const {
  if (ordinal >= 3 && ordinal <= 5) return TDBXCustomMetaDataTable::FindStringSize(ordinal - 3);
  return TDBXCustomMetaDataTable::FindStringSize(ordinal);
}

bool TDBXNorvexMsSqlCustomMetaDataReader::TDBXMsSqlSynonymTableCursor::Next() {
  // The parts must start empty for each row: ParseBaseObject shifts values through them and fills
  // in what is still empty, so leftovers would appear as the next row's schema or catalog.
  FCatalog.clear();
  FSchema.clear();
  FTable.clear();
  // A row without a synonym name is none: the text for servers before 9.0
  // (which have no synonyms) gives one such row per object it scans.
  do {
    // At the end FRow still holds the last row's values; only the return value says there is no
    // row.
    if (!TDBXCustomMetaDataTable::Next()) return false;
  } while (!Cursor().GetValue(2));
  // Must come before the values are stored, since it fills the three fields that put copies into
  // the row.
  ParseBaseObject();
  // An empty part is stored as null, not as an empty string.
  auto put = [&](int ordinal, const std::string& v) {
    FRow->SetValue(ordinal, v.empty() ? TDBXValue() : TDBXValue(v));
  };
  put(3, FCatalog);
  put(4, FSchema);
  put(5, FTable);
  return true;
}

// Splits a dotted name without knowing its number of parts by shifting each new part in from the
// right. For "[db].[dbo].[t]" the table is first db, then dbo with schema db, and finally t with
// schema dbo and catalog db. With four parts the first, the server, is shifted out.
void TDBXNorvexMsSqlCustomMetaDataReader::TDBXMsSqlSynonymTableCursor::ParseBaseObject() {
  FScanner->Init(Text(Cursor().GetValue(3)));
  TDBXSqlScanner::TToken token = FScanner->NextToken();
  while (token == TDBXSqlScanner::TokenId) {
    FCatalog = FSchema;
    FSchema = FTable;
    FTable = FScanner->GetId();
    token = FScanner->NextToken();
    // Anything but a dot after an identifier ends the name.
    if (token != TDBXSqlScanner::TokenSymbol || FScanner->GetSymbol() != '.') break;
    token = FScanner->NextToken();
  }
  // A base name without schema or catalog takes them from the synonym's own row, columns 1 and 0.
  // This has to wait until the loop is done, because until then an empty field may still be filled
  // by a shift.
  if (FSchema.empty()) FSchema = Text(Cursor().GetValue(1));
  if (FCatalog.empty()) FCatalog = Text(Cursor().GetValue(0));
}

// ---- Reader -----------------------------------------------------------------------------

std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForCatalogs() const { return IsAzure() ? kCatalogsAzure : kCatalogs; }
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForSchemas() const { return Before9() ? kSchemasBefore9 : kSchemas; }
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForTables() const { return Before9() ? kTablesBefore9 : kTables; }
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForViews() const { return kViews; }

// Azure is tested first, so its text is used whatever version the server reports.
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForColumns() const {
  if (IsAzure()) return kColumnsAzure;
  return Before9() ? kColumnsBefore9 : kColumns;
}

std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForColumnConstraints() const {
  return Before9() ? kColumnConstraintsBefore9 : kColumnConstraints;
}

// The version is compared as text, which orders correctly only because the parts have fixed width
// and leading zeros: "05.00.0000" sorts before "10.00.0000", whereas "5" would not. This test
// precedes the Azure one, so such a low version wins over the flag.
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForIndexes() const {
  if (GetVersion() <= "05.00.0000") return kIndexesUpto5;
  if (IsAzure()) return kIndexesAzure;
  return Before9() ? kIndexesBefore9 : kIndexes;
}

// The tests must stay in step with GetSqlForIndexes, so that an index and its columns are read
// from the same source.
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForIndexColumns() const {
  if (GetVersion() <= "05.00.0000") return kIndexColumnsUpto5;
  if (IsAzure()) return kIndexColumnsAzure;
  return Before9() ? kIndexColumnsBefore9 : kIndexColumns;
}

std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForForeignKeys() const {
  return Before9() ? kForeignKeysBefore9 : kForeignKeys;
}

// Both texts accept the same eight filters, four for the referencing side and four for the
// referenced one, and return eleven columns in the same order.
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForForeignKeyColumns() const {
  return Before9() ? kForeignKeyColumnsBefore9 : kForeignKeyColumns;
}

// Servers before 9.0 have no synonyms but still get a valid query; the cursor then drops its rows.
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForSynonyms() const {
  return Before9() ? kSynonymsBefore9 : kSynonyms;
}

std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForProcedures() const { return kProcedures; }

std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForProcedureSources() const {
  return Before9() ? kProcedureSourcesBefore9 : kProcedureSources;
}

std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForUsers() const { return kUsers; }
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForRoles() const { return kRoles; }

// Built in code because the '@' prefix depends on a flag. It joins the declared parameters with
// one return value row per procedure; both halves must list the same ten columns in the same
// order.
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForProcedureParameters() const {
  // The server stores names with their '@'. The SUBSTRING below removes it, and this fragment puts
  // it back when the flag is set, so "@id" is returned as "id" or "@id". The return value row uses
  // the same fragment.
  const std::string p = FParamPrefix ? "'@' + " : "";
  std::string s = "SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ";
  s += p;
  s += "CAST(SUBSTRING(PARAMETER_NAME, 2, 1000) AS NVARCHAR(128)) AS PARAMETER_NAME, ";
  s += "CASE WHEN IS_RESULT='YES' THEN 'RESULT' ELSE PARAMETER_MODE END, DATA_TYPE, ";
  // Character types report a length and numeric types a precision, so COALESCE takes whichever is
  // present. A timestamp gets the fixed size 8, the same as in the type table below.
  s += "CASE WHEN DATA_TYPE = 'timestamp' THEN 8 ELSE COALESCE(CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION) END, ";
  // The view does not say whether a parameter is nullable, so the last column is the constant 1.
  s += "NUMERIC_SCALE, ORDINAL_POSITION, CONVERT(BIT,1) ";
  s += "FROM INFORMATION_SCHEMA.PARAMETERS ";
  s += "WHERE ";
  s += "  (SPECIFIC_CATALOG = :CATALOG_NAME OR (:CATALOG_NAME IS NULL)) ";
  s += "  AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL)) ";
  s += "  AND (SPECIFIC_NAME = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ";
  // A parameter is found by the name the rows list, with or without its '@'.
  s += "  AND (PARAMETER_NAME = :PARAMETER_NAME OR SUBSTRING(PARAMETER_NAME, 2, 1000) = :PARAMETER_NAME"
       " OR (:PARAMETER_NAME IS NULL)) ";
  // The return status: one row for each procedure the filters name (a
  // function has a result row of its own instead), under its names.
  s += "UNION ALL ";
  s += "SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, ";
  s += p;
  // Precision 10 and scale 0 describe an int. The ordinal 0 places this row ahead of the
  // parameters, which are numbered from 1.
  s += "'RETURN_VALUE', 'RESULT', 'int', 10, 0, 0, CONVERT(BIT,1) ";
  s += "FROM INFORMATION_SCHEMA.PARAMETERS ";
  s += "WHERE ";
  s += "  (SPECIFIC_CATALOG = :CATALOG_NAME OR (:CATALOG_NAME IS NULL)) ";
  s += "  AND (SPECIFIC_SCHEMA = :SCHEMA_NAME OR (:SCHEMA_NAME IS NULL)) ";
  s += "  AND (SPECIFIC_NAME = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ";
  // The row appears when no parameter was named or when the return value itself was, with or
  // without '@'. A request for "@id" must not bring it along.
  s += "  AND (:PARAMETER_NAME IS NULL OR :PARAMETER_NAME = '@RETURN_VALUE' OR :PARAMETER_NAME = 'RETURN_VALUE') ";
  // The view has a row per parameter; grouping reduces them to one per procedure.
  s += "GROUP BY SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME ";
  // "YES" sorts after "NO", so the maximum is "NO" only when none of the group's rows is a
  // function result. A function has such a row, and its group is dropped.
  s += "HAVING MAX(IS_RESULT) = 'NO' ";
  // Column 9 is the ordinal position, so each procedure's rows follow each other with the return
  // value first.
  s += "ORDER BY 3,9";
  return s;
}

std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForSysProcedureParameters(const std::string& databasePrefix,
                                                                           const std::string& rowsCatalog) const {
  // The database prefix goes in last because it can contain a catalog name given by the caller. If
  // it were inserted earlier, a "%3:s" within that name would be replaced as well. Replace does
  // not rescan what it inserts, so a "%2:s" in the name also stays as it is.
  std::string s = kSysProcedureParametersTemplate;
  s = Replace(s, "%0:s", OwnerFunction());
  s = Replace(s, "%1:s", FParamPrefix ? "'@' + " : "");
  s = Replace(s, "%3:s", rowsCatalog);
  return Replace(s, "%2:s", databasePrefix);
}

// A scalar subquery that takes the place of the catalog column. It returns the name as the server
// spells it, or NULL when there is no such catalog. The name is bound as :ROWS_CATALOG, so whoever
// uses this text must supply that parameter.
std::string TDBXNorvexMsSqlMetaDataReader::GetSqlForListedCatalog() const {
  return std::string("(SELECT name FROM ") + (IsAzure() ? "sysdatabases" : "master..sysdatabases") +
         " WHERE name = :ROWS_CATALOG)";
}

// The result is inserted in front of "(uid)" in the templates, so it must be a bare function name.
std::string TDBXNorvexMsSqlMetaDataReader::OwnerFunction() const { return Before9() ? "user_name" : "schema_name"; }

std::string TDBXNorvexMsSqlMetaDataReader::NormalizeName(const std::string& name) const {
  // Checked before it is quoted or kept: only then is each byte ] or " the
  // character itself.
  CheckUtf8(name, "name");
  const std::string t = TrimBlanks(name);
  // A blank name stays empty instead of becoming a pair of quotes. With catalog db and no schema
  // the caller thus builds "db..", which leaves the schema to the server.
  if (t.empty()) return t;
  if (t == "[]" || t == "\"\"")
    throw EDBXError("An empty quoted name (" + t + ") names no catalog or schema");
  // A name that is already delimited keeps its own quotes, without the outer blanks; quoting it
  // again would make the quotes part of the name.
  if (WellDelimited(t, '[', ']') || WellDelimited(t, '"', '"')) return t;
  // Everything else is quoted as one identifier, dots included: "a.b" is a name containing a dot,
  // not a schema and a table. The untrimmed name is used, so its blanks count.
  return QuoteSqlIdentifier(name);
}

// Counts first, then runs one of two queries. With rows in INFORMATION_SCHEMA.PARAMETERS that view
// is used. Otherwise the system tables are read: those of master for a system procedure this
// database lacks, those of the catalog asked for when one is given, and those of the connection's
// database in the remaining case. A procedure without parameters also ends up here and still gets
// its return value row.
std::unique_ptr<TDBXTable> TDBXNorvexMsSqlMetaDataReader::FetchProcedureParameters(const TDBXValue& catalog,
                                                                                   const TDBXValue& schema,
                                                                                   const TDBXValue& procedure,
                                                                                   const TDBXValue& parameter) {
  const std::vector<std::string> names{"CATALOG_NAME", "SCHEMA_NAME", "PROCEDURE_NAME", "PARAMETER_NAME"};
  std::vector<TDBXValue> values{catalog, schema, procedure, parameter};
  std::unique_ptr<TDBXTable> rows;
  // The filters are bound as they came. The parameter name is passed too, although the count does
  // not use it, so a procedure that exists but lacks that parameter still takes the first path.
  const std::optional<long long> found = Count(Query(kParameterCount, names, values));
  if (found && *found > 0) {
    rows = Query(GetSqlForProcedureParameters(), names, values);
  } else {
    // A null procedure becomes an empty text, for which substr(0, 3) is valid and matches neither
    // prefix. Letter case is ignored, so "SP_help" counts as a system procedure.
    const std::string head = AsciiLower(Text(procedure).substr(0, 3));
    bool systemRan = false;
    std::optional<long long> systemFound;
    if (head == "sp_" || head == "xp_") {
      systemRan = true;
      // Looks in the connection's own database, because a local procedure may also be named with
      // sp_ and must then win over master's.
      systemFound = Count(Query(Replace(kSysProcedureCountTemplate, "%0:s", OwnerFunction()), names, values));
    }
    // The system tables of the catalog asked for are read (its name before
    // theirs), so db_name() is not compared with it; the schema stays a
    // filter. A system procedure that this database lacks is master's,
    // whatever catalog and schema were asked for. The rows carry the
    // catalog they were read from: the connection's, master, or the one
    // asked for as the server lists its catalogs (none where it lists no
    // such catalog).
    std::string prefix;
    std::string rowsCatalog = "db_name()";
    std::vector<std::string> rowNames = names;
    // True when the count is zero and also when it could not be read, so a failed count falls back
    // to master.
    if (systemRan && !(systemFound && *systemFound > 0)) {
      prefix = "master.dbo.";
      rowsCatalog = "N'master'";
      // The schema asked for belongs to the caller's database and would hide the procedure in
      // master.
      values[1] = std::nullopt;
    } else if (!Text(catalog).empty()) {
      // The prefix is part of the SQL text and cannot be bound as a parameter, so both names go
      // through NormalizeName, which throws on an empty quoted name.
      prefix = NormalizeName(Text(catalog)) + "." + NormalizeName(Text(schema)) + ".";
      rowsCatalog = GetSqlForListedCatalog();
      // Only this branch inserts the subquery that mentions :ROWS_CATALOG, so the name and its
      // value are added here together; the two lists must stay equally long.
      rowNames.push_back("ROWS_CATALOG");
      // The server lists plain names, so the quotes have to go: "[a]]b]" is looked up as "a]b".
      values.push_back(Undelimited(Text(catalog)));
    }
    // db_name() is the connection's database even when the tables of another are read, so leaving
    // the catalog filter set would reject each row of another catalog. It also turns an empty
    // catalog into a null one, which means no filter.
    values[0] = std::nullopt;
    rows = Query(GetSqlForSysProcedureParameters(prefix, rowsCatalog), rowNames, values);
  }
  return std::make_unique<TDBXColumnsTableCursor>(
      "ProcedureParameters", TDBXMetaDataCollectionColumns::CreateProcedureParametersColumns(), std::move(rows));
}

// SQL Server has no packages, so this and the three methods after it ignore their filters and
// return an empty table with the right columns, without a query.
std::unique_ptr<TDBXTable> TDBXNorvexMsSqlMetaDataReader::FetchPackages(const TDBXValue&, const TDBXValue&,
                                                                        const TDBXValue&) {
  return std::make_unique<TDBXEmptyTableCursor>("Packages", TDBXMetaDataCollectionColumns::CreatePackagesColumns());
}

std::unique_ptr<TDBXTable> TDBXNorvexMsSqlMetaDataReader::FetchPackageProcedures(const TDBXValue&, const TDBXValue&,
                                                                                 const TDBXValue&, const TDBXValue&,
                                                                                 const TDBXValue&) {
  return std::make_unique<TDBXEmptyTableCursor>("PackageProcedures",
                                                TDBXMetaDataCollectionColumns::CreatePackageProceduresColumns());
}

std::unique_ptr<TDBXTable> TDBXNorvexMsSqlMetaDataReader::FetchPackageProcedureParameters(
    const TDBXValue&, const TDBXValue&, const TDBXValue&, const TDBXValue&, const TDBXValue&) {
  return std::make_unique<TDBXEmptyTableCursor>(
      "PackageProcedureParameters", TDBXMetaDataCollectionColumns::CreatePackageProcedureParametersColumns());
}

std::unique_ptr<TDBXTable> TDBXNorvexMsSqlMetaDataReader::FetchPackageSources(const TDBXValue&, const TDBXValue&,
                                                                              const TDBXValue&) {
  return std::make_unique<TDBXEmptyTableCursor>("PackageSources",
                                                TDBXMetaDataCollectionColumns::CreatePackageSourcesColumns());
}

// ---- Data types and reserved words ----------------------------------------------------

TDBXDataTypeDescriptions TDBXNorvexMsSqlMetaDataReader::GetDataTypeDescriptions() const {
  TDBXDataTypeDescriptions r;
  // Note the order of the arguments: the maximum comes before the minimum for both scale and
  // version. A scale of -1 marks a type without one, and an empty version text leaves that end
  // open.
  auto Add = [&r](const char* name, int type, int64_t size, const char* format, const char* params, int maxScale,
                  int minScale, const char* prefix, const char* suffix, const char* maxVersion,
                  const char* minVersion, int flags) {
    // The list owns its descriptions through unique_ptr, so it can be moved but not copied.
    r.push_back(std::make_unique<TDBXDataTypeDescription>(name, type, size, format, params, maxScale, minScale,
                                                          prefix, suffix, maxVersion, minVersion, flags));
  };
  // clang-format off
  Add("smallint", 5, 5, "smallint", "", -1, -1, "", "", "", "", 0xD7);
  // For the integer types the size is the number of decimal digits: 2147483647 has 10, and the
  // largest bigint has 19.
  Add("int", 6, 10, "int", "", -1, -1, "", "", "", "", 0xD7);
  Add("real", 27, 7, "real", "", -1, -1, "", "", "", "", 0xC6);
  // The size 53 counts bits of the mantissa, the unit that float(n) takes, and not decimal digits
  // as for real.
  Add("float", 7, 53, "float({0})", "Precision", -1, -1, "", "", "", "", 0xC6);
  Add("money", 8, 19, "money", "", -1, -1, "", "", "", "", 0xD4);
  Add("smallmoney", 8, 10, "smallmoney", "", -1, -1, "", "", "", "", 0xD4);
  Add("bit", 4, 1, "bit", "", -1, -1, "", "", "", "", 0xC4);
  Add("tinyint", 29, 3, "tinyint", "", -1, -1, "", "", "", "", 0x2D7);
  Add("bigint", 18, 19, "bigint", "", -1, -1, "", "", "", "", 0xD7);
  Add("timestamp", 9, 8, "timestamp", "", -1, -1, "0x", "", "", "", 0x484);
  Add("binary", 9, 8000, "binary({0})", "Precision", -1, -1, "0x", "", "", "", 0xC6);
  Add("image", 3, 2147483647, "image", "", -1, -1, "0x", "", "", "", 0x62);
  Add("text", 1, 2147483647, "text", "", -1, -1, "'", "'", "", "", 0x162);
  // Two bytes per character halve the limit of text: 2147483647 / 2 is 1073741823. The literal
  // prefix N' marks Unicode text.
  Add("ntext", 26, 1073741823, "ntext", "", -1, -1, "N'", "'", "", "", 0x1162);
  // The placeholders follow the order of the parameter list, {0} for precision and {1} for scale,
  // so 10 and 2 give "decimal(10, 2)".
  Add("decimal", 8, 38, "decimal({0}, {1})", "Precision, Scale", 38, 0, "", "", "", "", 0xC7);
  Add("numeric", 8, 38, "numeric({0}, {1})", "Precision, Scale", 38, 0, "", "", "", "", 0xC7);
  // Prefix and suffix form the ODBC timestamp escape, as in {ts '2001-02-03 04:05:06'}. The size
  // is the length of the text form: 10 for the date, 1 blank and 12 for the time with milliseconds
  // make 23. smalldatetime stops at the minutes, which gives 16.
  Add("datetime", 24, 23, "datetime", "", -1, -1, "{ts '", "'}", "", "", 0x1C6);
  Add("smalldatetime", 24, 16, "smalldatetime", "", -1, -1, "{ts '", "'}", "", "", 0x1C6);
  Add("sql_variant", 26, 0, "sql_variant", "", -1, -1, "", "", "", "", 0xC2);
  Add("xml", 26, 2147483647, "xml", "", -1, -1, "", "", "", "09.00.0000", 0x60);
  // Types whose limit changed with 9.0 are entered twice under one name. The first entry ends at
  // 08.99.9999 and the second starts at 09.00.0000, so a server version falls into just one; keep
  // the bounds adjoining when either is edited.
  Add("varchar", 1, 8000, "varchar({0})", "Precision", -1, -1, "'", "'", "08.99.9999", "", 0x1C2);
  Add("varchar", 1, 2147483647, "varchar({0})", "Precision", -1, -1, "'", "'", "", "09.00.0000", 0x1C2);
  Add("char", 1, 8000, "char({0})", "Precision", -1, -1, "'", "'", "08.99.9999", "", 0x1C6);
  Add("char", 1, 2147483647, "char({0})", "Precision", -1, -1, "'", "'", "", "09.00.0000", 0x1C6);
  // The older limit is 4000 characters, half the 8000 of char, for the same reason as with ntext.
  Add("nchar", 26, 4000, "nchar({0})", "Precision", -1, -1, "N'", "'", "08.99.9999", "", 0x11C6);
  Add("nchar", 26, 1073741823, "nchar({0})", "Precision", -1, -1, "N'", "'", "", "09.00.0000", 0x11C6);
  Add("nvarchar", 26, 4000, "nvarchar({0})", "Precision", -1, -1, "N'", "'", "08.99.9999", "", 0x11C2);
  Add("nvarchar", 26, 1073741823, "nvarchar({0})", "Precision", -1, -1, "N'", "'", "", "09.00.0000", 0x11C2);
  Add("varbinary", 15, 8000, "varbinary({0})", "Precision", -1, -1, "0x", "", "08.99.9999", "", 0xC2);
  Add("varbinary", 15, 1073741823, "varbinary({0})", "Precision", -1, -1, "0x", "", "", "09.00.0000", 0xC2);
  // The size is the 16 bytes of the stored value, although the literal is written as quoted text.
  Add("uniqueidentifier", 1, 16, "uniqueidentifier", "", -1, -1, "'", "'", "", "", 0xC6);
  // The types from here to the end of the table need 10.0 or later, so each carries that minimum
  // version.
  Add("date", 2, 10, "date", "", -1, -1, "'", "'", "", "10.00.0000", 0x1C6);
  // The text form has seven fractional digits: 19 characters up to the seconds, a dot and 7 digits
  // make 27. datetimeoffset adds a blank and an offset such as +01:00, 7 more, for 34.
  Add("datetime2", 24, 27, "datetime2", "", -1, -1, "{ts '", "'}", "", "10.00.0000", 0x1C6);
  Add("datetimeoffset", 36, 34, "datetimeoffset", "", -1, -1, "{ts '", "'}", "", "10.00.0000", 0x1C6);
  Add("time", 10, 16, "time", "", -1, -1, "'", "'", "", "10.00.0000", 0x1C6);
  Add("hierarchyid", 15, 892, "hierarchyid", "", -1, -1, "0x", "", "", "10.00.0000", 0xC0);
  Add("geometry", 15, 1073741823, "geometry", "", -1, -1, "0x", "", "", "10.00.0000", 0xC0);
  Add("geography", 15, 1073741823, "geography", "", -1, -1, "0x", "", "", "10.00.0000", 0xC0);
  // clang-format on
  return r;
}

// Holds more than the words Transact-SQL itself reserves: FORTRAN and PASCAL, for instance, come
// from the ODBC keyword list. The words are in upper case and not in alphabetical order, so a
// lookup needs a matching letter case and cannot rely on a binary search.
std::vector<std::string> TDBXNorvexMsSqlMetaDataReader::GetReservedWords() const {
  // clang-format off
  return {
    "ADD", "EXCEPT", "PERCENT", "ALL", "EXEC", "PLAN", "ALTER", "EXECUTE", "PRECISION", "AND", "EXISTS",
    "PRIMARY", "ANY", "EXIT", "PRINT", "AS", "FETCH", "PROC", "ASC", "FILE", "PROCEDURE", "AUTHORIZATION",
    "FILLFACTOR", "PUBLIC", "BACKUP", "FOR", "RAISERROR", "BEGIN", "FOREIGN", "READ", "BETWEEN", "FREETEXT",
    "READTEXT", "BREAK", "FREETEXTTABLE", "RECONFIGURE", "BROWSE", "FROM", "REFERENCES", "BULK", "FULL",
    "REPLICATION", "BY", "FUNCTION", "RESTORE", "CASCADE", "GOTO", "RESTRICT", "CASE", "GRANT", "RETURN",
    "CHECK", "GROUP", "REVOKE", "CHECKPOINT", "HAVING", "RIGHT", "CLOSE", "HOLDLOCK", "ROLLBACK", "CLUSTERED",
    "IDENTITY", "ROWCOUNT", "COALESCE", "IDENTITY_INSERT", "ROWGUIDCOL", "COLLATE", "IDENTITYCOL", "RULE",
    "COLUMN", "IF", "SAVE", "COMMIT", "IN", "SCHEMA", "COMPUTE", "INDEX", "SELECT", "CONSTRAINT", "INNER",
    "SESSION_USER", "CONTAINS", "INSERT", "SET", "CONTAINSTABLE", "INTERSECT", "SETUSER", "CONTINUE", "INTO",
    "SHUTDOWN", "CONVERT", "IS", "SOME", "CREATE", "JOIN", "STATISTICS", "CROSS", "KEY", "SYSTEM_USER",
    "CURRENT", "KILL", "TABLE", "CURRENT_DATE", "LEFT", "TEXTSIZE", "CURRENT_TIME", "LIKE", "THEN",
    "CURRENT_TIMESTAMP", "LINENO", "TO", "CURRENT_USER", "LOAD", "TOP", "CURSOR", "NATIONAL", "TRAN",
    "DATABASE", "NOCHECK", "TRANSACTION", "DBCC", "NONCLUSTERED", "TRIGGER", "DEALLOCATE", "NOT", "TRUNCATE",
    "DECLARE", "NULL", "TSEQUAL", "DEFAULT", "NULLIF", "UNION", "DELETE", "OF", "UNIQUE", "DENY", "OFF",
    "UPDATE", "DESC", "OFFSETS", "UPDATETEXT", "DISK", "ON", "USE", "DISTINCT", "OPEN", "USER", "DISTRIBUTED",
    "OPENDATASOURCE", "VALUES", "DOUBLE", "OPENQUERY", "VARYING", "DROP", "OPENROWSET", "VIEW", "DUMMY",
    "OPENXML", "WAITFOR", "DUMP", "OPTION", "WHEN", "ELSE", "OR", "WHERE", "END", "ORDER", "WHILE", "ERRLVL",
    "OUTER", "WITH", "ESCAPE", "OVER", "WRITETEXT", "ABSOLUTE", "FOUND", "PRESERVE", "ACTION", "FREE",
    "PRIOR", "ADMIN", "GENERAL", "PRIVILEGES", "AFTER", "GET", "READS", "AGGREGATE", "GLOBAL", "REAL",
    "ALIAS", "GO", "RECURSIVE", "ALLOCATE", "GROUPING", "REF", "ARE", "HOST", "REFERENCING", "ARRAY", "HOUR",
    "RELATIVE", "ASSERTION", "IGNORE", "RESULT", "AT", "IMMEDIATE", "RETURNS", "BEFORE", "INDICATOR", "ROLE",
    "BINARY", "INITIALIZE", "ROLLUP", "BIT", "INITIALLY", "ROUTINE", "BLOB", "INOUT", "ROW", "BOOLEAN",
    "INPUT", "ROWS", "BOTH", "INT", "SAVEPOINT", "BREADTH", "INTEGER", "SCROLL", "CALL", "INTERVAL", "SCOPE",
    "CASCADED", "ISOLATION", "SEARCH", "CAST", "ITERATE", "SECOND", "CATALOG", "LANGUAGE", "SECTION", "CHAR",
    "LARGE", "SEQUENCE", "CHARACTER", "LAST", "SESSION", "CLASS", "LATERAL", "SETS", "CLOB", "LEADING",
    "SIZE", "COLLATION", "LESS", "SMALLINT", "COMPLETION", "LEVEL", "SPACE", "CONNECT", "LIMIT", "SPECIFIC",
    "CONNECTION", "LOCAL", "SPECIFICTYPE", "CONSTRAINTS", "LOCALTIME", "SQL", "CONSTRUCTOR", "LOCALTIMESTAMP",
    "SQLEXCEPTION", "CORRESPONDING", "LOCATOR", "SQLSTATE", "CUBE", "MAP", "SQLWARNING", "CURRENT_PATH",
    "MATCH", "START", "CURRENT_ROLE", "MINUTE", "STATE", "CYCLE", "MODIFIES", "STATEMENT", "DATA", "MODIFY",
    "STATIC", "DATE", "MODULE", "STRUCTURE", "DAY", "MONTH", "TEMPORARY", "DEC", "NAMES", "TERMINATE",
    "DECIMAL", "NATURAL", "THAN", "DEFERRABLE", "NCHAR", "TIME", "DEFERRED", "NCLOB", "TIMESTAMP", "DEPTH",
    "NEW", "TIMEZONE_HOUR", "DEREF", "NEXT", "TIMEZONE_MINUTE", "DESCRIBE", "NO", "TRAILING", "DESCRIPTOR",
    "NONE", "TRANSLATION", "DESTROY", "NUMERIC", "TREAT", "DESTRUCTOR", "OBJECT", "TRUE", "DETERMINISTIC",
    "OLD", "UNDER", "DICTIONARY", "ONLY", "UNKNOWN", "DIAGNOSTICS", "OPERATION", "UNNEST", "DISCONNECT",
    "ORDINALITY", "USAGE", "DOMAIN", "OUT", "USING", "DYNAMIC", "OUTPUT", "VALUE", "EACH", "PAD", "VARCHAR",
    "END-EXEC", "PARAMETER", "VARIABLE", "EQUALS", "PARAMETERS", "WHENEVER", "EVERY", "PARTIAL", "WITHOUT",
    "EXCEPTION", "PATH", "WORK", "EXTERNAL", "POSTFIX", "WRITE", "FALSE", "PREFIX", "YEAR", "FIRST",
    "PREORDER", "ZONE", "FLOAT", "PREPARE", "ADA", "AVG", "BIT_LENGTH", "CHAR_LENGTH", "CHARACTER_LENGTH",
    "COUNT", "EXTRACT", "FORTRAN", "INCLUDE", "INSENSITIVE", "LOWER", "MAX", "MIN", "OCTET_LENGTH",
    "OVERLAPS", "PASCAL", "POSITION", "SQLCA", "SQLCODE", "SQLERROR", "SUBSTRING", "SUM", "TRANSLATE", "TRIM",
    "UPPER",
  };
  // clang-format on
}

}  // namespace jvo
