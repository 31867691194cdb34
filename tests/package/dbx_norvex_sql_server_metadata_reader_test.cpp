// The SQL Server metadata reader: fixed answers, the flags read from the
// connection, the choice of catalog SQL by version and edition, what each
// catalog query receives for awkward names, the synonym cursor, the
// procedure-parameter fetch with its fallbacks, NormalizeName.
#include "dbx_norvex_sql_server_metadata_reader.h"

#include <gtest/gtest.h>

#include "support/marker_texts.h"

#include <algorithm>
#include <cstring>

#include "package/package_fixture.h"

namespace jvo {
namespace {

using test::TRecordingContext;

// Drives the metadata reader with a recording context in place of a server. Use sets a version and
// an edition on the context and hands it to the reader. The tests then inspect the SQL texts the
// reader returns, or run its Fetch calls and look at the queries the context recorded, with
// Context.Answer supplying rows where a cursor needs them. The NamedParameters tests work without
// the reader and call the functions that bind and quote values directly.
struct ReaderTest : ::testing::Test {
  // Declared before Reader, so it is destroyed after the reader that was given its address.
  TRecordingContext Context;
  TDBXNorvexMsSqlMetaDataReader Reader;
  // The settings go in before SetContext. A test that changes the context's vendor properties
  // later calls SetContext again before it looks at the reader.
  void Use(const std::string& version, bool azure = false) {
    Context.Version = version;
    Context.Vendor["IsSQLAzureEdition"] = azure ? "True" : "false";
    Reader.SetContext(&Context);
  }
};

TEST_F(ReaderTest, FixedAnswersAndFlagsFromTheConnection) {
  EXPECT_EQ(Reader.GetProductName(), "NorvexSQLServer");
  EXPECT_EQ(Reader.GetSqlIdentifierQuotePrefix(), "[");
  EXPECT_EQ(Reader.GetSqlIdentifierQuoteSuffix(), "]");
  EXPECT_TRUE(Reader.IsLowerCaseIdentifiersSupported());
  EXPECT_TRUE(Reader.IsParameterMetadataSupported());
  EXPECT_TRUE(Reader.AreCatalogsSupported());
  EXPECT_TRUE(Reader.AreSchemasSupported());
  EXPECT_TRUE(Reader.IsSPReturnCodeSupported());
  EXPECT_EQ(Reader.GetTableType(), "U");
  EXPECT_EQ(Reader.GetViewType(), "V");
  EXPECT_EQ(Reader.GetSystemTableType(), "S");
  EXPECT_EQ(Reader.GetSystemViewType(), "V");
  EXPECT_EQ(Reader.GetSynonymType(), "SN");

  struct TCase {
    const char* ParamPrefix;
    const char* UseQuoteChar;
    bool Prefix, Quote;
  };
  // Case is ignored for both properties, but blanks are ignored only for UseQuoteChar: " true "
  // switches quoting on, while " true" leaves the parameter prefix off. Other words, "1" and an
  // empty text all count as false.
  const TCase cases[] = {{"True", " true ", true, true},   {"TRUE", "TRUE", true, true},
                         {" true", "yes", false, false},   {"", "", false, false},
                         {"false", "1", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ParamPrefix) + "/" + c.UseQuoteChar);
    Context.Vendor["ParamPrefix"] = c.ParamPrefix;
    Context.Vendor["UseQuoteChar"] = c.UseQuoteChar;
    Reader.SetContext(&Context);
    EXPECT_EQ(Reader.ParamPrefix(), c.Prefix);
    EXPECT_EQ(Reader.IsQuotedIdentifiersSupported(), c.Quote);
    // The quote character follows the same flag: without quoted identifiers it is an empty string,
    // not a default quote.
    EXPECT_EQ(Reader.GetSqlIdentifierQuoteChar(), c.Quote ? "\"" : "");
  }
}

// Lets the tests look for a telling fragment, so that they need not repeat whole catalog texts.
bool Has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

TEST_F(ReaderTest, VersionAndEditionChooseTheText) {
  struct TCase {
    const char* Version;
    bool Azure;
    bool Old;         // USER_NAME / dbo.sysobjects texts
    bool InfoIndex;   // INFORMATION_SCHEMA.INDEXES texts
  };
  // The rows sit on both sides of each boundary: 08 is old and 09 is not, and 05.00.0000 still
  // uses INFORMATION_SCHEMA.INDEXES while 05.00.0001 no longer does. The last row shows that the
  // cloud edition does not override the choice made by version.
  const TCase cases[] = {{"08.00.2039", false, true, false},  {"09.00.1399", false, false, false},
                         {"10.50.1600", false, false, false}, {"15.00.2000", false, false, false},
                         {"03.05.0000", false, true, true},   {"05.00.0000", false, true, true},
                         {"05.00.0001", false, true, false},  {"12.00.2000", true, false, false},
                         {"05.00.0000", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Version) + (c.Azure ? " Azure" : ""));
    Use(c.Version, c.Azure);
    // The catalog list depends on the edition alone; the version plays no part in it.
    EXPECT_EQ(Reader.GetSqlForCatalogs(),
              c.Azure ? "SELECT name FROM sysdatabases" : "SELECT name FROM master..sysdatabases");
    // The old and the new text are checked with opposite conditions, so finding both or neither
    // fails as well.
    EXPECT_EQ(Has(Reader.GetSqlForSchemas(), "USER_NAME(uid) FROM  dbo.sysobjects"), c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForSchemas(), "SCHEMA_NAME(schema_id) FROM  sys.objects"), !c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForTables(), "dbo.sysobjects"), c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForTables(), "sys.all_objects"), !c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForColumnConstraints(), "USER_NAME(T.uid)"), c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForForeignKeys(), "sysreferences"), c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForForeignKeyColumns(), "sys.foreign_key_columns"), !c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForSynonyms(), "sys.synonyms"), !c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForProcedureSources(), "2950"), c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForProcedureSources(), "4000"), !c.Old);
    EXPECT_EQ(Has(Reader.GetSqlForIndexes(), "INFORMATION_SCHEMA.INDEXES"), c.InfoIndex);
    EXPECT_EQ(Has(Reader.GetSqlForIndexColumns(), "INFORMATION_SCHEMA.INDEXES"), c.InfoIndex);
    // Where INFORMATION_SCHEMA.INDEXES is not used, the edition is what brings in sys.indexes and
    // sys.index_columns. The status mask is expected only for old versions outside the cloud
    // edition.
    if (!c.InfoIndex) {
      EXPECT_EQ(Has(Reader.GetSqlForIndexes(), "sys.indexes"), c.Azure);
      EXPECT_EQ(Has(Reader.GetSqlForIndexColumns(), "sys.index_columns"), c.Azure);
      EXPECT_EQ(Has(Reader.GetSqlForIndexes(), "I.status & 0x800000"), !c.Azure && c.Old);
    }
    // Azure: no default values (syscomments) in the column list.
    EXPECT_EQ(Has(Reader.GetSqlForColumns(), "syscomments"), !c.Azure);
    // The pattern with double parentheses concerns default values, which the cloud edition's
    // column list does not have, so it is looked for only elsewhere.
    if (!c.Azure) {
      EXPECT_EQ(Has(Reader.GetSqlForColumns(), "'((%))'"), !c.Old);
    }
    EXPECT_EQ(Has(Reader.GetSqlForSysProcedureParameters(""), "user_name(o.uid)"), c.Old);
  }
}

TEST_F(ReaderTest, ProcedureParameterTextsFollowParamPrefix) {
  Use("15.00.2000");
  const std::string plain = Reader.GetSqlForProcedureParameters();
  // rfind with position 0 tests only the start of the text, so a result of 0 means that it begins
  // with this fragment.
  EXPECT_EQ(plain.rfind("SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, CAST(SUBSTRING(", 0), 0u);
  EXPECT_TRUE(Has(plain, "SELECT SPECIFIC_CATALOG, SPECIFIC_SCHEMA, SPECIFIC_NAME, 'RETURN_VALUE', 'RESULT'"));
  EXPECT_TRUE(Has(plain, "HAVING MAX(IS_RESULT) = 'NO' ORDER BY 3,9"));
  Context.Vendor["ParamPrefix"] = "true";
  Reader.SetContext(&Context);
  const std::string at = Reader.GetSqlForProcedureParameters();
  // The prefix has to reach both halves of the query: the named parameters and the added
  // RETURN_VALUE row.
  EXPECT_TRUE(Has(at, "SPECIFIC_NAME, '@' + CAST(SUBSTRING(PARAMETER_NAME"));
  EXPECT_TRUE(Has(at, "SPECIFIC_NAME, '@' + 'RETURN_VALUE'"));
  const std::string sys = Reader.GetSqlForSysProcedureParameters("master.dbo.");
  // The given prefix is put before each of the three system tables, so that all of them are read
  // from the same database.
  EXPECT_TRUE(Has(sys, "FROM master.dbo.sysobjects o, master.dbo.syscolumns c, master.dbo.systypes t WHERE"));
  EXPECT_TRUE(Has(sys, "'@' + CAST(SUBSTRING(c.name"));
  EXPECT_TRUE(Has(sys, "'@' + 'RETURN_VALUE'"));
  EXPECT_FALSE(Has(sys, "%"));
}

TEST_F(ReaderTest, NormalizeNameNeverLetsANameOutOfItsIdentifier) {
  struct TCase {
    const char* Name;
    const char* Result;
  };
  // A name already in delimiters is kept only if every closing delimiter inside it is doubled;
  // otherwise the whole text is wrapped and each ] is doubled. So "[a]]b]" stays, while "[a]b" has
  // a single ] inside and becomes "[[a]]b]". Blanks around a delimited name are dropped, blanks
  // around a plain one become part of the name, and a name of blanks alone gives an empty text.
  const TCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"db", "[db]"},
      {" db ", "[ db ]"},
      {"[db]", "[db]"},
      {"  [db] ", "[db]"},
      {"\"db\"", "\"db\""},
      {"[a]]b]", "[a]]b]"},
      {"\"a\"\"b\"", "\"a\"\"b\""},
      {"a]b", "[a]]b]"},
      {"[a]b", "[[a]]b]"},
      {"[x].[y]", "[[x]].[y]]]"},
      {"[db]; DROP TABLE t; --]", "[[db]]; DROP TABLE t; --]]]"},
      {"\"a\" + \"b\"", "[\"a\" + \"b\"]"},
      {"it's", "[it's]"},
      {"[open", "[[open]"},
      {"close]", "[close]]]"},
      {"\"", "[\"]"},
      {"[", "[[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Reader.NormalizeName(c.Name), c.Result);
  }
}

// Awkward names reach every catalog query as parameter values only: the
// text stays the reader's own, and bound as text each value is one N'...'
// literal with its apostrophes doubled.
TEST_F(ReaderTest, AwkwardNamesReachCatalogQueriesOnlyAsValues) {
  struct TCase {
    const char* Name;
    const char* Literal;
  };
  // Each apostrophe is doubled within the literal, so one at the very start gives N''' as the
  // opening. The name holding ":CATALOG_NAME" shows that an inserted value is not searched for
  // markers again.
  const TCase names[] = {
      {"plain", "N'plain'"},
      {"O'Brien", "N'O''Brien'"},
      {"x'; DROP TABLE t; --", "N'x''; DROP TABLE t; --'"},
      {"[br]]ack]", "N'[br]]ack]'"},
      {"\"dq\"", "N'\"dq\"'"},
      {"a:CATALOG_NAME", "N'a:CATALOG_NAME'"},
      {"' OR '1'='1", "N''' OR ''1''=''1'"},
  };
  Use("15.00.2000");
  for (const auto& n : names) {
    SCOPED_TRACE(n.Name);
    // Emptied for each name, so that the count of 12 below matches the twelve Fetch calls of one
    // round.
    Context.Queries.clear();
    const TDBXValue v = std::string(n.Name);
    Reader.FetchSchemas(v);
    Reader.FetchTables(v, v, v, {});
    Reader.FetchViews(v, v, v);
    Reader.FetchColumns(v, v, v);
    Reader.FetchColumnConstraints(v, v, v);
    Reader.FetchIndexes(v, v, v);
    Reader.FetchIndexColumns(v, v, v, v);
    Reader.FetchForeignKeys(v, v, v);
    Reader.FetchForeignKeyColumns(v, v, v, v, v, v, v, v);
    Reader.FetchSynonyms(v, v, v)->Next();
    Reader.FetchProcedures(v, v, v, v);
    Reader.FetchProcedureSources(v, v, v);
    ASSERT_EQ(Context.Queries.size(), 12u);
    for (const auto& q : Context.Queries) {
      // The unbound SQL must not hold the name at all, not even in quoted form.
      EXPECT_EQ(q.Sql.find(n.Name), std::string::npos) << q.Sql;
      if (!Has(q.Sql, ":CATALOG_NAME") && !Has(q.Sql, ":TABLE_NAME")) continue;  // the schema list takes none
      // Every marker is bound, to the literal (the table types are codes).
      EXPECT_NE(q.Bound.find(std::string("= ") + n.Literal), std::string::npos) << q.Bound;
      // The literals are cut out before looking for markers left unbound, because the name with
      // ":CATALOG_NAME" would itself look like one.
      std::string rest = q.Bound;
      for (size_t p = rest.find(n.Literal); p != std::string::npos; p = rest.find(n.Literal)) rest.erase(p, strlen(n.Literal));
      EXPECT_FALSE(Has(rest, "_NAME OR") || Has(rest, ":CATALOG_NAME") || Has(rest, ":TABLE_NAME")) << q.Bound;
      // Counts the bound values that equal the name itself, which shows that it was handed over
      // unquoted and unaltered.
      size_t markers = 0;
      for (const auto& value : q.Values)
        if (value == v) ++markers;
      EXPECT_GE(markers, 1u);
    }
  }
  // The table types are bound as the type codes, absent types as NULL.
  Context.Queries.clear();
  // Comparing with NULL is not true for any row, so the types that were not asked for select
  // nothing. An absent catalog works the other way round: its NULL IS NULL branch is true and
  // lifts the filter.
  Reader.FetchTables(std::nullopt, std::nullopt, std::nullopt, {"TABLE", "SYNONYM"});
  EXPECT_TRUE(Has(Context.Queries[0].Bound, "a.type = N'U' OR a.type = NULL OR a.type = NULL OR s.type = NULL OR "
                                            "a.type = N'SN'"));
  EXPECT_TRUE(Has(Context.Queries[0].Bound, "(DB_NAME() = NULL OR (NULL IS NULL))"));
}

TEST_F(ReaderTest, SynonymCursorSplitsTheBaseObjectName) {
  Use("15.00.2000");
  struct TCase {
    const char* Base;
    TDBXValue Catalog, Schema, Table;
  };
  // The name is read from its right-hand end: the last part is the table, then schema, then
  // catalog, and a server part in front is ignored. Parts that are not given come from the
  // synonym's own row, so "[s2].[t2]" keeps "cat". A dot inside delimiters does not split, as in
  // "[c.d]". An empty name leaves the table null, and reading stops at text that does not continue
  // the name, so "t2 garbage.x" gives t2.
  const TCase cases[] = {
      {"[srv].[db2].[s2].[t2]", "db2", "s2", "t2"},
      {"db2.s2.t2", "db2", "s2", "t2"},
      {"[s2].[t2]", "cat", "s2", "t2"},
      {"t2", "cat", "sch", "t2"},
      {"[a]]b].[c.d]", "cat", "a]b", "c.d"},
      {"\"q s\".\"t\"\"x\"", "cat", "q s", "t\"x"},
      {"", "cat", "sch", std::nullopt},
      {"t2 garbage.x", "cat", "sch", "t2"},
  };
  Context.Vendor["UseQuoteChar"] = "True";
  Reader.SetContext(&Context);
  // Ignores the query and returns one row per case in table order, which lets the loop below step
  // through the cursor and the cases together. Each row has four columns; the cursor replaces the
  // base name in the fourth with three columns of its own.
  Context.Answer = [&](const test::TRecordedQuery&) {
    std::vector<std::vector<TDBXValue>> rows;
    for (const auto& c : cases) rows.push_back({"cat", "sch", "syn", std::string(c.Base)});
    return rows;
  };
  auto cursor = Reader.FetchSynonyms(std::nullopt, std::nullopt, std::nullopt);
  // The cast reaches CollectionName and FindStringSize, which are called on the concrete table
  // type.
  auto* syn = dynamic_cast<TDBXCustomMetaDataTable*>(cursor.get());
  ASSERT_NE(syn, nullptr);
  EXPECT_EQ(syn->CollectionName(), "Synonyms");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Base);
    ASSERT_TRUE(cursor->Next());
    EXPECT_EQ(cursor->GetValue(0), TDBXValue("cat"));
    EXPECT_EQ(cursor->GetValue(2), TDBXValue("syn"));
    EXPECT_EQ(cursor->GetValue(3), c.Catalog);
    EXPECT_EQ(cursor->GetValue(4), c.Schema);
    EXPECT_EQ(cursor->GetValue(5), c.Table);
  }
  EXPECT_FALSE(cursor->Next());
  // The split-off table name is given the same string size as the synonym's name column.
  EXPECT_EQ(syn->FindStringSize(5), syn->FindStringSize(2));
}

// One situation for the parameter fetch: the arguments, what the two count queries answer, and
// what the last query should then look like.
struct TParamCase {
  const char* Name;
  const char* Version;
  TDBXValue Catalog, Schema, Procedure;
  long long SchemaCount;  // INFORMATION_SCHEMA count answer
  long long SystemCount;  // sysobjects count answer (-1: no row)
  // Two means the INFORMATION_SCHEMA count and the final query; three means that a sysobjects
  // count ran between them.
  size_t Queries;
  const char* Prefix;  // expected in the last query's FROM; nullptr: the main text ran
  // The catalog the system tables' rows carry: the text of their first
  // column, and the name bound to look it up in the catalog list (nullopt:
  // none bound).
  const char* RowsCatalog;
  TDBXValue Listed;
  bool Azure = false;  // the cloud edition lists its catalogs in its own sysdatabases
};

TEST_F(ReaderTest, ProcedureParametersFallBackToTheSystemTables) {
  // The catalog's name goes in as a bound value that is looked up in the server's list, so the
  // text of the query never carries it as a literal.
  const char* const kListed = "(SELECT name FROM master..sysdatabases WHERE name = :ROWS_CATALOG)";
  // A count above zero runs the main text at once. With zero, a name starting with sp_ or xp_ in
  // any case is first counted in the given database: 0 or no row sends the fetch to master, 1
  // keeps it in the database. Other names go to the system tables without that count. Without a
  // schema the prefix ends in two dots, and without a catalog the tables have no prefix at all.
  const TParamCase cases[] = {
      {"found in INFORMATION_SCHEMA", "15.00.2000", "db", "dbo", "p", 3, 0, 2, nullptr, nullptr, std::nullopt},
      {"system procedure in a user database", "15.00.2000", "db", "dbo", "sp_help", 0, 0, 3, "master.dbo.",
       "N'master'", std::nullopt},
      {"system procedure, no count row", "15.00.2000", "db", "dbo", "XP_cmd", 0, -1, 3, "master.dbo.", "N'master'",
       std::nullopt},
      {"system procedure here", "15.00.2000", "db", "dbo", "sp_mine", 0, 1, 3, "[db].[dbo].", kListed, "db"},
      {"other procedure with a catalog", "15.00.2000", "db", "dbo", "p", 0, 0, 2, "[db].[dbo].", kListed, "db"},
      {"the cloud edition's catalog", "12.00.2000", "db", "dbo", "p", 0, 0, 2, "[db].[dbo].",
       "(SELECT name FROM sysdatabases WHERE name = :ROWS_CATALOG)", "db", true},
      {"catalog delimited", "08.00.2039", "[my]]db]", std::nullopt, "p", 0, 0, 2, "[my]]db]..sysobjects", kListed,
       "my]db"},
      {"catalog that tries to escape", "15.00.2000", "x]; DROP TABLE t; --", std::nullopt, "p", 0, 0, 2,
       "[x]]; DROP TABLE t; --]..sysobjects", kListed, "x]; DROP TABLE t; --"},
      {"no catalog", "08.00.2039", std::nullopt, std::nullopt, "p", 0, 0, 2, "FROM sysobjects o, syscolumns c",
       "db_name()", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Context.Queries.clear();
    Use(c.Version, c.Azure);
    // Tells the queries apart by their text: the two counts get the case's numbers, with -1
    // answered by no row at all, and whatever else is asked gets one parameter row.
    Context.Answer = [&](const test::TRecordedQuery& q) -> std::vector<std::vector<TDBXValue>> {
      if (Has(q.Sql, "COUNT(*) FROM INFORMATION_SCHEMA")) return {{std::to_string(c.SchemaCount)}};
      if (Has(q.Sql, "COUNT(*) FROM sysobjects")) {
        if (c.SystemCount < 0) return {};
        return {{std::to_string(c.SystemCount)}};
      }
      return {{"db", "dbo", "p", "a", "IN", "int", "10", "0", "1", "1"}};
    };
    auto cursor = Reader.FetchProcedureParameters(c.Catalog, c.Schema, c.Procedure, std::nullopt);
    ASSERT_EQ(Context.Queries.size(), c.Queries);
    const auto& last = Context.Queries.back();
    if (!c.Prefix) {
      EXPECT_EQ(last.Sql, Reader.GetSqlForProcedureParameters());
      // When the main text runs, the catalog is still an ordinary filter value, unlike in the
      // fallback below.
      EXPECT_EQ(last.Values[0], c.Catalog);
    } else {
      EXPECT_TRUE(Has(last.Sql, c.Prefix)) << last.Sql;
      // The catalog is the prefix's; the schema stays a filter but for
      // master's system procedures; the names stay.
      const bool master = std::string(c.Prefix) == "master.dbo.";
      EXPECT_EQ(last.Names[0], "CATALOG_NAME");
      EXPECT_EQ(last.Values[0], std::nullopt);
      EXPECT_EQ(last.Values[1], master ? std::nullopt : c.Schema);
      EXPECT_EQ(last.Values[2], c.Procedure);
      // Both the parameters' rows and the return value's carry it.
      const std::string label = std::string("CAST(") + c.RowsCatalog + " AS NVARCHAR(128)) AS SPECIFIC_CATALOG";
      // The label has to appear twice in the text, but the name is bound once and serves both
      // places.
      EXPECT_EQ(std::count(last.Names.begin(), last.Names.end(), "ROWS_CATALOG"), c.Listed ? 1 : 0);
      // The second search starts one character after the first hit, so it succeeds only on a
      // separate occurrence.
      const size_t first = last.Sql.find(label);
      ASSERT_NE(first, std::string::npos) << last.Sql;
      EXPECT_NE(last.Sql.find(label, first + 1), std::string::npos) << last.Sql;
      if (c.Listed) {
        // The extra parameter comes last, so the positions of the catalog, schema and procedure
        // values checked above do not move.
        EXPECT_EQ(last.Names.back(), "ROWS_CATALOG");
        // The value is the bare name: the delimited "[my]]db]" is bound as my]db, while the table
        // prefix keeps the delimiters.
        EXPECT_EQ(last.Values.back(), c.Listed);
      }
    }
    EXPECT_EQ(dynamic_cast<TDBXCustomMetaDataTable&>(*cursor).CollectionName(), "ProcedureParameters");
    ASSERT_TRUE(cursor->Next());
    EXPECT_EQ(cursor->GetValue(3), TDBXValue("a"));
    EXPECT_FALSE(cursor->Next());
  }
}

TEST_F(ReaderTest, PackagesAreEmpty) {
  Use("15.00.2000");
  // These cursors have no rows but still carry their collection name, and the check at the end
  // shows that producing them ran no query.
  const std::pair<std::unique_ptr<TDBXTable>, const char*> cursors[] = {
      {Reader.FetchPackages("c", "s", "p"), "Packages"},
      {Reader.FetchPackageProcedures("c", "s", "p", "q", "t"), "PackageProcedures"},
      {Reader.FetchPackageProcedureParameters("c", "s", "p", "q", "r"), "PackageProcedureParameters"},
      {Reader.FetchPackageSources("c", "s", "p"), "PackageSources"},
  };
  for (const auto& [cursor, name] : cursors) {
    EXPECT_EQ(dynamic_cast<TDBXCustomMetaDataTable&>(*cursor).CollectionName(), name);
    EXPECT_FALSE(cursor->Next());
  }
  EXPECT_TRUE(Context.Queries.empty());
}

TEST(NamedParameters, BindingSkipsQuotedTextAndRefusesUnknownMarkers) {
  // The marker is replaced only in plain SQL; in the string, the brackets, the double quotes and
  // both kinds of comment it stays. Names match without regard to case, so :a takes the value of
  // A.
  EXPECT_EQ(TDBXProviderContext::BindNamedParameters(
                "SELECT ':A', [:A], \":A\" /* :A */ FROM t WHERE a = :A OR b = :a -- :A\n", {"A"}, {"x'y"}),
            "SELECT ':A', [:A], \":A\" /* :A */ FROM t WHERE a = N'x''y' OR b = N'x''y' -- :A\n");
  EXPECT_EQ(TDBXProviderContext::BindNamedParameters("SELECT name FROM master..sysdatabases", {}, {}),
            "SELECT name FROM master..sysdatabases");
  // Three refusals: a marker with no value of that name, a string literal that is never closed,
  // and lists of names and values that differ in length.
  EXPECT_THROW(TDBXProviderContext::BindNamedParameters("SELECT :B", {"A"}, {"1"}), EDBXError);
  EXPECT_THROW(TDBXProviderContext::BindNamedParameters("SELECT 'open", {}, {}), EDBXError);
  EXPECT_THROW(TDBXProviderContext::BindNamedParameters("SELECT :A", {"A", "B"}, {"1"}), EDBXError);
  // A NUL in a value would end the text where the C interface reads it: it
  // goes as NCHAR(0), the value whole.
  const std::string bound =
      TDBXProviderContext::BindNamedParameters("SELECT :A AS v", {"A"}, {std::string("a\0b'\0", 5)});
  // The value was built with an explicit length of 5, since a plain C string would have ended at
  // its first NUL. The parentheses keep the joined pieces together as one operand.
  EXPECT_EQ(bound, "SELECT (N'a' + NCHAR(0) + N'b''' + NCHAR(0) + N'') AS v");
  EXPECT_EQ(bound.find('\0'), std::string::npos);
}

// The binder reads comments (nested at any depth), quotes and brackets as
// the server does: over the shared table of marker texts, with each "?" as
// ":x ", it binds exactly the markers the server sees.
TEST(NamedParameters, BindingReadsTheSharedMarkerTextsAsTheServerDoes) {
  for (const test::TMarkerText& k : test::kMarkerTexts) {
    SCOPED_TRACE(k.Text);
    std::string sql;
    // The blank after :x ends the marker's name, so that letters following the question mark in
    // the table are not read as part of it.
    for (const char* p = k.Text; *p != 0; ++p) sql += *p == '?' ? std::string(":x ") : std::string(1, *p);
    // A negative count marks a text that has to be refused, so there is no bound result to
    // examine.
    if (k.Markers < 0) {
      EXPECT_THROW(TDBXProviderContext::BindNamedParameters(sql, {"x"}, {"v"}), EDBXError);
      continue;
    }
    const std::string bound = TDBXProviderContext::BindNamedParameters(sql, {"x"}, {"v"});
    int count = 0;
    // Each replaced marker leaves one N'v', so counting those literals counts the markers that
    // were found.
    for (size_t at = bound.find("N'v'"); at != std::string::npos; at = bound.find("N'v'", at + 1)) ++count;
    EXPECT_EQ(count, k.Markers) << bound;
  }
  // A "*/" that closes only the inner comment leaves the outer one open.
  EXPECT_THROW(TDBXProviderContext::BindNamedParameters("/* a /* b */ SELECT :x", {"x"}, {"v"}), EDBXError);
  // The apostrophe in "it's" is still inside the outer comment and must not open a string, or the
  // marker after it would be taken for quoted text.
  EXPECT_EQ(TDBXProviderContext::BindNamedParameters("/* a /* b */ it's */ SELECT :x AS v, ':x' AS lit", {"x"}, {"v"}),
            "/* a /* b */ it's */ SELECT N'v' AS v, ':x' AS lit");
}

// The driver context's binding: each marker the server would see becomes a
// ? and its value the next parameter (a name used twice is bound twice, a
// null stays null); quoted text, brackets and comments keep their :NAME.
TEST(NamedParameters, PositionalBindingMovesEveryValueOutOfTheText) {
  std::vector<TDBXValue> ordered;
  EXPECT_EQ(TDBXProviderContext::PositionalParameters(
                "SELECT ':A', [:A], \"':A\" /* :A */ FROM t WHERE a = :A OR b = :b OR c = :a -- :A\n", {"A", "B"},
                {"x'y", std::nullopt}, ordered),
            "SELECT ':A', [:A], \"':A\" /* :A */ FROM t WHERE a = ? OR b = ? OR c = ? -- :A\n");
  // The values follow the order of the markers in the text, not the order of the names given, and
  // x'y keeps its single apostrophe because it is no longer part of the SQL.
  EXPECT_EQ(ordered, (std::vector<TDBXValue>{"x'y", std::nullopt, "x'y"}));
  EXPECT_EQ(TDBXProviderContext::PositionalParameters("SELECT 1", {}, {}, ordered), "SELECT 1");
  // The list still held three values from the call before, so this shows that each call starts it
  // afresh.
  EXPECT_TRUE(ordered.empty());
  EXPECT_THROW(TDBXProviderContext::PositionalParameters("SELECT :B", {"A"}, {"1"}, ordered), EDBXError);
  // Over the shared marker texts it finds what the server finds.
  for (const test::TMarkerText& k : test::kMarkerTexts) {
    SCOPED_TRACE(k.Text);
    std::string sql;
    for (const char* p = k.Text; *p != 0; ++p) sql += *p == '?' ? std::string(":x ") : std::string(1, *p);
    if (k.Markers < 0) {
      EXPECT_THROW(TDBXProviderContext::PositionalParameters(sql, {"x"}, {"v"}, ordered), EDBXError);
      continue;
    }
    TDBXProviderContext::PositionalParameters(sql, {"x"}, {"v"}, ordered);
    // Each marker adds one entry, repeated names included, so the size alone gives the number of
    // markers found.
    EXPECT_EQ(int(ordered.size()), k.Markers);
  }
}

// Quoting checks its text first: a text that is not well-formed UTF-8 is
// never quoted (an overlong ' would stand undoubled in the literal).
TEST(NamedParameters, QuotingRefusesTextThatIsNotWellFormedUtf8) {
  // In order: overlong forms of the apostrophe and of the closing bracket, a surrogate code point,
  // a value above U+10FFFF, and a three-byte sequence cut off after two bytes.
  for (const std::string bad : {"x\xC0\xA7", "x\xC1\x9D", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xE2\x82"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_THROW(QuoteSqlLiteral(bad), EDBXError);
    EXPECT_THROW(QuoteSqlIdentifier(bad), EDBXError);
    EXPECT_THROW(TDBXProviderContext::BindNamedParameters("SELECT :A", {"A"}, {bad}), EDBXError);
  }
  // Well-formed sequences of two and four bytes pass through unchanged; only the apostrophe is
  // doubled, as is only the ] in the identifier below.
  EXPECT_EQ(QuoteSqlLiteral("\xC3\xA9'\xF0\x9F\x98\x80"), "N'\xC3\xA9''\xF0\x9F\x98\x80'");
  EXPECT_EQ(QuoteSqlIdentifier("a]\xD0\x96"), "[a]]\xD0\x96]");
}

}  // namespace
}  // namespace jvo
