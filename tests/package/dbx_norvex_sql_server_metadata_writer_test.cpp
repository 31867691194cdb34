// The SQL Server metadata writer: fixed answers, the reader it opens, the
// pre-9.0 form of dropping an index, and the DDL of a table with every type,
// its keys and indexes.
#include "dbx_norvex_sql_server_metadata_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dbx_norvex_sql_server_metadata_reader.h"
#include "package/package_fixture.h"

namespace jvo {
namespace {

// The raw reader pointer is taken before Open and compared again afterwards, because the server
// version is set on that object. If Open replaced the reader, a version given earlier would be
// lost and the DDL would follow the wrong server.
TEST(MetaDataWriter, FixedAnswersAndItsOwnReader) {
  TDBXNorvexMsSqlMetaDataWriter writer;
  EXPECT_EQ(writer.GetSqlAutoIncrementKeyword(), "IDENTITY");
  EXPECT_EQ(writer.GetSqlAutoIncrementInserts(), "IDENTITY_INSERT");
  EXPECT_EQ(writer.GetSqlRenameTable(), "EXEC sp_rename ':SCHEMA_NAME.:TABLE_NAME', ':NEW_TABLE_NAME', 'OBJECT'");
  EXPECT_TRUE(writer.IsCatalogsSupported());
  EXPECT_TRUE(writer.IsSchemasSupported());
  EXPECT_TRUE(writer.IsMultipleStatementsSupported());
  TDBXBaseMetaDataReader* reader = writer.GetMetaDataReader();
  ASSERT_NE(dynamic_cast<TDBXNorvexMsSqlMetaDataReader*>(reader), nullptr);
  writer.Open();
  EXPECT_EQ(writer.GetMetaDataReader(), reader);
  // The factory returns a smart pointer that lives only until the end of the statement. That is
  // long enough for the cast, but the raw pointer must not be kept.
  TDBXNorvexMSSQLMetaDataCommandFactory factory;
  EXPECT_NE(dynamic_cast<TDBXNorvexMsSqlMetaDataReader*>(factory.CreateMetaDataReader().get()), nullptr);
}

// A version 8 server gets the table.index form, which leaves out the schema even though "dbo" is
// passed in every case. Version 9 and later get the index name first and then ON with schema and
// table.
TEST(MetaDataWriter, DropIndexFollowsTheServerVersion) {
  struct TCase {
    const char* Version;
    const char* Table;
    const char* Index;
    const char* Sql;
  };
  // Inside brackets only the closing bracket is doubled, so i] becomes [i]]], two characters for
  // the name's own bracket and one that ends it. The apostrophe in i'x stays single because no
  // string literal surrounds it.
  const TCase cases[] = {
      {"08.00.2039", "t", "ix", "DROP INDEX [t].[ix];\n"},
      {"08.00.2039", "a]b", "i'x", "DROP INDEX [a]]b].[i'x];\n"},
      {"09.00.1399", "t", "ix", "DROP INDEX [ix] ON [dbo].[t];\n"},
      {"15.00.2000", "a]b", "i]", "DROP INDEX [i]]] ON [dbo].[a]]b];\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Version);
    TDBXNorvexMsSqlMetaDataWriter writer;
    // The writer picks the syntax from its reader's version, so this has to come before the SQL is
    // made.
    writer.GetMetaDataReader()->SetVersion(c.Version);
    std::string sql;
    writer.MakeSqlDropSecondaryIndex(sql, {std::nullopt, "dbo", c.Table, c.Index});
    EXPECT_EQ(sql, c.Sql);
  }
}

// The old name is quoted twice: first as bracketed identifiers, then as the content of a string
// literal, so d'o becomes [d''o] and o]ld becomes [o]]ld]. The new name gets only the literal
// quoting, since sp_rename takes it verbatim and brackets would become part of the name.
TEST(MetaDataWriter, RenameKeepsNamesInsideTheirLiterals) {
  TDBXNorvexMsSqlMetaDataWriter writer;
  EXPECT_EQ(writer.MakeSqlRenameTable("dbo", "old", "new"),
            "EXEC sp_rename '[dbo].[old]', 'new', 'OBJECT'");
  EXPECT_EQ(writer.MakeSqlRenameTable("d'o", "o]ld", "n'; DROP TABLE t; --"),
            "EXEC sp_rename '[d''o].[o]]ld]', 'n''; DROP TABLE t; --', 'OBJECT'");
}

// Builds one column for each type name the reader describes, in the reader's order. A type added
// to or moved in that list therefore changes the CREATE TABLE text expected below.
TDBXTableDef EveryTypeTable() {
  TDBXTableDef t;
  t.Schema = "dbo";
  t.Name = "every type";
  TDBXNorvexMsSqlMetaDataReader reader;
  std::vector<std::string> seen;
  for (const auto& d : reader.GetDataTypeDescriptions()) {
    // Column names derive from the type name, so a second description of the same type would
    // produce a duplicate column. The first description wins.
    if (std::find(seen.begin(), seen.end(), d->TypeName) != seen.end()) continue;
    seen.push_back(d->TypeName);
    TDBXColumnDef c;
    c.Name = "c_" + d->TypeName;
    c.TypeName = d->TypeName;
    // Types without a length also receive 20, which shows that the writer ignores it for them:
    // bigint comes out bare while binary becomes binary(20). Types with precision and scale get 18
    // and 4, as in decimal(18, 4).
    c.Precision = d->TypeName == "float" ? 53 : d->CreateParameters == "Precision, Scale" ? 18 : 20;
    c.Scale = d->CreateParameters == "Precision, Scale" ? 4 : 0;
    // The int column serves as primary key and identity, and SQL Server accepts neither on a
    // nullable column.
    c.Nullable = d->TypeName != "int";
    c.AutoIncrement = d->TypeName == "int";
    // The default is SQL text and reaches the statement unquoted, as DEFAULT 0.
    if (d->TypeName == "bit") c.DefaultValue = "0";
    t.Columns.push_back(c);
  }
  t.PrimaryKeyName = "pk_every";
  t.PrimaryKey = {"c_int"};
  // The flag after the index name makes it unique; the flag beside each column means ascending, so
  // false on c_bigint yields DESC.
  t.Indexes.push_back({"ix_name", true, {{"c_varchar", true}, {"c_bigint", false}}});
  t.Indexes.push_back({"ix]odd", false, {{"c_date", true}}});
  t.ForeignKeys.push_back({"fk_parent", {"c_bigint"}, "dbo", "parent", {"id"}});
  return t;
}

// The comparison covers the whole script, so statement order counts: the table with its primary
// key inside, then the indexes, then the foreign key as a separate ALTER TABLE.
TEST(MetaDataWriter, CreateTableWithEveryTypeKeysAndIndexes) {
  TDBXNorvexMsSqlMetaDataWriter writer;
  // Newer types such as date are refused for a version 8 server, so a recent version is needed
  // before the full table can be written.
  writer.GetMetaDataReader()->SetVersion("15.00.2000");
  const std::string sql = writer.MakeSqlCreate(EveryTypeTable());
  EXPECT_EQ(sql,
            "CREATE TABLE [dbo].[every type] (\n"
            "  [c_smallint] smallint NULL,\n"
            "  [c_int] int IDENTITY NOT NULL,\n"
            "  [c_real] real NULL,\n"
            "  [c_float] float(53) NULL,\n"
            "  [c_money] money NULL,\n"
            "  [c_smallmoney] smallmoney NULL,\n"
            "  [c_bit] bit DEFAULT 0 NULL,\n"
            "  [c_tinyint] tinyint NULL,\n"
            "  [c_bigint] bigint NULL,\n"
            "  [c_timestamp] timestamp NULL,\n"
            "  [c_binary] binary(20) NULL,\n"
            "  [c_image] image NULL,\n"
            "  [c_text] text NULL,\n"
            "  [c_ntext] ntext NULL,\n"
            "  [c_decimal] decimal(18, 4) NULL,\n"
            "  [c_numeric] numeric(18, 4) NULL,\n"
            "  [c_datetime] datetime NULL,\n"
            "  [c_smalldatetime] smalldatetime NULL,\n"
            "  [c_sql_variant] sql_variant NULL,\n"
            "  [c_xml] xml NULL,\n"
            "  [c_varchar] varchar(20) NULL,\n"
            "  [c_char] char(20) NULL,\n"
            "  [c_nchar] nchar(20) NULL,\n"
            "  [c_nvarchar] nvarchar(20) NULL,\n"
            "  [c_varbinary] varbinary(20) NULL,\n"
            "  [c_uniqueidentifier] uniqueidentifier NULL,\n"
            "  [c_date] date NULL,\n"
            "  [c_datetime2] datetime2 NULL,\n"
            "  [c_datetimeoffset] datetimeoffset NULL,\n"
            "  [c_time] time NULL,\n"
            "  [c_hierarchyid] hierarchyid NULL,\n"
            "  [c_geometry] geometry NULL,\n"
            "  [c_geography] geography NULL,\n"
            "  CONSTRAINT [pk_every] PRIMARY KEY ([c_int])\n"
            ");\n"
            "CREATE UNIQUE INDEX [ix_name] ON [dbo].[every type] ([c_varchar], [c_bigint] DESC);\n"
            "CREATE INDEX [ix]]odd] ON [dbo].[every type] ([c_date]);\n"
            "ALTER TABLE [dbo].[every type] ADD CONSTRAINT [fk_parent] FOREIGN KEY ([c_bigint]) "
            "REFERENCES [dbo].[parent] ([id]);\n");
}

// Two refusals are covered: date is a described type but too new for version 8, and nosuchtype is
// not described at all. The varchar column between them shows that the writer still works after
// throwing.
TEST(MetaDataWriter, TypesOutsideTheServerVersionAreRefused) {
  TDBXNorvexMsSqlMetaDataWriter writer;
  writer.GetMetaDataReader()->SetVersion("08.00.2039");
  TDBXTableDef t;
  t.Name = "t";
  // Nullable is left at its initial value, which the expected text shows as NULL. The table has no
  // schema either, so its name is written as [t] alone.
  auto column = [](const char* name, const char* type, int64_t precision) {
    TDBXColumnDef c;
    c.Name = name;
    c.TypeName = type;
    c.Precision = precision;
    return c;
  };
  t.Columns.push_back(column("d", "date", 0));
  EXPECT_THROW(writer.MakeSqlCreate(t), EDBXError);
  t.Columns[0] = column("v", "varchar", 8000);
  EXPECT_EQ(writer.MakeSqlCreate(t), "CREATE TABLE [t] (\n  [v] varchar(8000) NULL\n);\n");
  t.Columns[0] = column("v", "nosuchtype", 0);
  EXPECT_THROW(writer.MakeSqlCreate(t), EDBXError);
}

// A (max) column reports no length (-1 or 0, as the catalogs give it): the
// variable types write (max); a length stays a length.
TEST(MetaDataWriter, MaxColumnsAreWrittenAsMax) {
  TDBXNorvexMsSqlMetaDataWriter writer;
  writer.GetMetaDataReader()->SetVersion("15.00.2000");
  // Both markers for a missing length are tried, along with the smallest length, 1, and 8000, the
  // largest that varchar can state explicitly.
  const struct {
    const char* Type;
    int64_t Precision;
    const char* Written;
  } cases[] = {
      {"varchar", -1, "varchar(max)"},   {"varchar", 0, "varchar(max)"},     {"nvarchar", -1, "nvarchar(max)"},
      {"varbinary", 0, "varbinary(max)"}, {"varchar", 8000, "varchar(8000)"}, {"nvarchar", 1, "nvarchar(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Type) + " " + std::to_string(c.Precision));
    TDBXTableDef t;
    t.Name = "t";
    TDBXColumnDef column;
    column.Name = "v";
    column.TypeName = c.Type;
    column.Precision = c.Precision;
    t.Columns.push_back(column);
    EXPECT_EQ(writer.MakeSqlCreate(t), "CREATE TABLE [t] (\n  [v] " + std::string(c.Written) + " NULL\n);\n");
  }
}

}  // namespace
}  // namespace jvo
