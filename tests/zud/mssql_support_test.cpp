// The SQL Server support routines: batch SQL, provider names, the OLE DB
// type map and the Transact-SQL name rules.
#include "zud/mssql_support.h"

#include <gtest/gtest.h>

#include "memdata/data_types.h"
#include "rtl/exception.h"
#include "rtl/utf8.h"
#include "zud/mssql_sql_info.h"

namespace jvo {
namespace {

// Narrow text lets expected values be plain literals and makes failures readable.
std::string U8(const String& s) { return StringToUtf8(s); }

// Markers: every ":name" of the text (1-based start, end one past), as the
// command's parser records them.
void Markers(const String& sql, TDAParamsInfo& info) {
  // Quotes and comments are not recognised here, so a test statement may hold no colon other than
  // those of its markers.
  info.Clear();
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != u':') continue;
    size_t j = i + 1;
    while (j < sql.size() && (std::isalnum(sql[j]) || sql[j] == u'_')) ++j;
    TDAParamInfo* p = info.Add();
    // For ":a" at index 7 the marker gets start 8 and end 10, so end minus start is its length
    // with the colon.
    p->StartPosition = int32_t(i) + 1;
    p->EndPosition = int32_t(j) + 1;
    // The loop's own ++i then lands on the character after the name, so a marker that follows
    // directly is not skipped.
    i = j - 1;
  }
}

// Records the markers first, because GetBatchSQL takes their positions from the list. Exceptions
// pass through to the caller, which the refusal tests depend on.
String Batch(const String& sql, TParsedSQLType type, int32_t iters) {
  TDAParamsInfo info;
  Markers(sql, info);
  return TMSSQLCommandHelper::GetBatchSQL(sql, type, info, iters);
}

TEST(MSSQLBatchSQL, StatementsForRows) {
  // An INSERT with a VALUES list repeats only its row group, separated by commas; other INSERT,
  // UPDATE and DELETE statements are repeated whole, each ended by one semicolon. Named markers
  // become "?" in both forms.
  struct Case {
    const char16_t* Sql;
    TParsedSQLType Type;
    int32_t Iters;
    // An empty text, as for the SELECT, means that no batch is built for this statement type.
    const char* Expected;
  } cases[] = {
      {u"INSERT INTO t (a, b) VALUES (:a, :b)", qtInsert, 3, "INSERT INTO t (a, b) VALUES (?, ?),(?, ?),(?, ?)"},
      {u"  INSERT INTO t VALUES (:a)  ", qtInsert, 2, "INSERT INTO t VALUES (?),(?)"},
      // A function call inside the row is part of the row.
      {u"INSERT INTO t VALUES (:a, ISNULL(:b, 0)) ", qtInsert, 2,
       "INSERT INTO t VALUES (?, ISNULL(?, 0)),(?, ISNULL(?, 0))"},
      // Parentheses inside literals and quoted names do not count.
      {u"INSERT INTO [t(]  VALUES ('x)', :a) -- )", qtInsert, 2,
       "INSERT INTO [t(]  VALUES ('x)', ?),('x)', ?) -- )"},
      {u"INSERT INTO t VALUES (:a);", qtInsert, 2, "INSERT INTO t VALUES (?),(?);"},
      {u"INSERT INTO t DEFAULT VALUES", qtInsert, 2, "INSERT INTO t DEFAULT VALUES;INSERT INTO t DEFAULT VALUES;"},
      // Not a VALUES list: the statement once per row.
      {u"INSERT INTO t SELECT :a", qtInsert, 2, "INSERT INTO t SELECT ?;INSERT INTO t SELECT ?;"},
      // A line comment at the end would swallow the statements after it.
      {u"DELETE FROM t WHERE id = :id -- x", qtDelete, 2, "DELETE FROM t WHERE id = ? -- x\n;DELETE FROM t WHERE id = ? -- x\n;"},
      {u"DELETE FROM t WHERE id = :id;", qtDelete, 2, "DELETE FROM t WHERE id = ?;DELETE FROM t WHERE id = ?;"},
      {u"UPDATE t SET a = :a WHERE id = :id", qtUpdate, 2,
       "UPDATE t SET a = ? WHERE id = ?;UPDATE t SET a = ? WHERE id = ?;"},
      {u"UPDATE t SET a = 1", qtUpdate, 2, "UPDATE t SET a = 1;UPDATE t SET a = 1;"},
      {u"SELECT :a", qtSelect, 2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(Batch(c.Sql, c.Type, c.Iters)), c.Expected) << U8(c.Sql);
  // Row 1001 no longer fits the first INSERT and opens a second one. The first ends in a line
  // comment, so a line break has to come before the semicolon, or the second statement would be
  // part of that comment.
  const std::string split = U8(Batch(u"INSERT INTO t VALUES (:a) -- x", qtInsert, 1001));
  EXPECT_NE(split.find("-- x\n;INSERT INTO t VALUES (?) -- x"), std::string::npos);
}

// One INSERT holds at most 1,000 row values: more rows become several
// statements, every row exactly once.
TEST(MSSQLBatchSQL, InsertSplitsAtThousandRowValues) {
  // With one parameter per row, 2100 rows also sit exactly on the parameter limit tested below, so
  // the call still passes.
  const String out = Batch(u"INSERT INTO t VALUES (:a)", qtInsert, 2100);
  const std::string s = U8(out);
  size_t statements = 0, rows = 0, pos = 0;
  while ((pos = s.find("INSERT INTO t VALUES ", pos)) != std::string::npos) ++statements, ++pos;
  // Each row holds exactly one "?", so counting them counts the rows.
  for (char c : s) rows += c == '?';
  EXPECT_EQ(statements, 3u);
  EXPECT_EQ(rows, 2100u);
  // The statements hold 1000, 1000 and 100 rows.
  const size_t first = s.find(';');
  ASSERT_NE(first, std::string::npos);
  // Counts only up to the first semicolon, which is the first statement.
  EXPECT_EQ(std::count(s.begin(), s.begin() + long(first), '?'), 1000);

  // A statement that already holds two row values per row.
  const std::string two = U8(Batch(u"INSERT INTO t VALUES (:a), (:b)", qtInsert, 600));
  const size_t cut = two.find(';');
  ASSERT_NE(cut, std::string::npos);
  // The text has no column list, so each "(" opens one row value. 600 rows of two values make
  // 1200, and the cut falls after 500 rows, or 1000 values, without parting a pair.
  EXPECT_EQ(std::count(two.begin(), two.begin() + long(cut), '('), 1000);
  // Two parameters for each of 600 rows: none lost or doubled at the cut.
  EXPECT_EQ(std::count(two.begin(), two.end(), '?'), 1200);
}

TEST(MSSQLBatchSQL, RefusesWhatTheServerRefuses) {
  // 2,100 parameters pass, 2,101 do not.
  EXPECT_NO_THROW(Batch(u"INSERT INTO t VALUES (:a, :b, :c)", qtInsert, 700));
  // 701 rows of three parameters make 2103, while 700 rows make exactly 2100.
  EXPECT_THROW(Batch(u"INSERT INTO t VALUES (:a, :b, :c)", qtInsert, 701), Exception);
  // The limit holds for repeated statements as well: 1051 rows of two parameters make 2102.
  EXPECT_THROW(Batch(u"UPDATE t SET a = :a WHERE b = :b", qtUpdate, 1051), Exception);
  // Marker positions outside the text and a row count below 1.
  TDAParamsInfo info;
  TDAParamInfo* p = info.Add();
  // The text has 25 characters, so this start still lies inside it and only the end, 40, is
  // beyond. Checking the start alone would not be enough.
  p->StartPosition = 20;
  p->EndPosition = 40;
  EXPECT_THROW(TMSSQLCommandHelper::GetBatchSQL(u"INSERT INTO t VALUES (:a)", qtInsert, info, 2), Exception);
  EXPECT_THROW(Batch(u"INSERT INTO t VALUES (:a)", qtInsert, 0), Exception);
}

// Names match in any letter case but only as a whole: SQLNCLI12.1 shares its beginning with known
// names and still gives prAuto, as the empty name does.
TEST(MSSQLProviderNames, Parsers) {
  EXPECT_EQ(ProviderFromName(u"ZUD"), prDirect);
  EXPECT_EQ(ProviderFromName(u"zud"), prDirect);
  EXPECT_EQ(ProviderFromName(u"sqloledb.1"), prSQL);
  EXPECT_EQ(ProviderFromName(u"MSOLEDBSQL.1"), prMSOLEDB);
  EXPECT_EQ(ProviderFromName(u"sqlncli11.1"), prNativeClient);
  EXPECT_EQ(ProviderFromName(u"SQLNCLI.1"), prNativeClient);
  EXPECT_EQ(ProviderFromName(u"Microsoft.SQLSERVER.MOBILE.OLEDB.3.5"), prCompact);
  EXPECT_EQ(ProviderFromName(u"SQLNCLI12.1"), prAuto);
  EXPECT_EQ(ProviderFromName(u""), prAuto);
  EXPECT_EQ(CompactVersionFromName(u"microsoft.sqlserver.mobile.oledb.3.0"), cv30);
  EXPECT_EQ(CompactVersionFromName(u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.4.0"), cv40);
  EXPECT_EQ(CompactVersionFromName(u"SQLNCLI.1"), cvAuto);
  EXPECT_EQ(NativeClientVersionFromName(u"sqlncli11.1", ncAuto), nc2012);
  // The version in the name wins over the one passed in.
  EXPECT_EQ(NativeClientVersionFromName(u"SQLNCLI10.1", nc2005), nc2008);
  // This name carries no version number, so the second argument decides: nc2005 is kept, while
  // nc2012, which goes with sqlncli11.1, falls back to ncAuto.
  EXPECT_EQ(NativeClientVersionFromName(u"SQLNCLI.1", nc2005), nc2005);
  EXPECT_EQ(NativeClientVersionFromName(u"SQLNCLI.1", nc2012), ncAuto);
  // The argument is the major version, 3 or 4 for the Compact names above.
  EXPECT_TRUE(IsCompactServerVersion(3));
  EXPECT_TRUE(IsCompactServerVersion(4));
  EXPECT_FALSE(IsCompactServerVersion(9));
}

uint16_t Map(uint16_t t, bool isLong = false, bool isFixed = false, TMSProvider provider = prDirect) {
  // Starts at a value no case expects, so a conversion that returns true without setting a type is
  // noticed.
  uint16_t dt = 0xFFFF;
  EXPECT_TRUE(ConvertOLEDBTypeToInternalType(t, isLong, isFixed, false, false, 0, 0, 0, 0, true, true, provider, dt));
  return dt;
}

TEST(MSSQLOLEDBTypes, Map) {
  struct Case {
    uint16_t Type;
    // Long turns bytes and text into dtBlob, dtMemo or dtWideMemo; Fixed parts dtBytes from
    // dtVarBytes.
    bool Long, Fixed;
    // Matters here for the unsigned types: DBTYPE_UI2 and DBTYPE_UI4 become dtInt32 with prDirect,
    // but dtWord and dtUInt32 with prCompact.
    TMSProvider Provider;
    uint16_t Expected;
  } cases[] = {
      {DBTYPE_I2, false, false, prDirect, dtInt16},        {DBTYPE_I4, false, false, prDirect, dtInt32},
      {DBTYPE_R4, false, false, prDirect, dtSingle},       {DBTYPE_R8, false, false, prDirect, dtFloat},
      {DBTYPE_CY, false, false, prDirect, dtCurrency},     {DBTYPE_DATE, false, false, prDirect, dtDateTime},
      {DBTYPE_DBTIMESTAMP, false, false, prDirect, dtDateTime},
      {DBTYPE_DBTIMESTAMPOFFSET, false, false, prDirect, dtDateTime},
      {DBTYPE_BOOL, false, false, prDirect, dtBoolean},    {DBTYPE_VARIANT, false, false, prDirect, dtString},
      {DBTYPE_UI1, false, false, prDirect, dtUInt8},       {DBTYPE_UI2, false, false, prDirect, dtInt32},
      {DBTYPE_UI2, false, false, prCompact, dtWord},       {DBTYPE_UI4, false, false, prDirect, dtInt32},
      {DBTYPE_UI4, false, false, prCompact, dtUInt32},     {DBTYPE_I8, false, false, prDirect, dtInt64},
      {DBTYPE_UI8, false, false, prDirect, dtUInt64},      {DBTYPE_GUID, false, false, prDirect, dtGUID},
      {DBTYPE_BYTES, true, false, prDirect, dtBlob},       {DBTYPE_BYTES, false, true, prDirect, dtBytes},
      {DBTYPE_BYTES, false, false, prDirect, dtVarBytes},  {DBTYPE_STR, true, false, prDirect, dtMemo},
      {DBTYPE_STR, false, false, prDirect, dtString},      {DBTYPE_WSTR, true, false, prDirect, dtWideMemo},
      {DBTYPE_WSTR, false, false, prDirect, dtWideString}, {DBTYPE_UDT, false, false, prDirect, dtBlob},
      {DBTYPE_DBDATE, false, false, prDirect, dtDate},     {DBTYPE_XML, false, false, prDirect, dtWideMemo},
      {DBTYPE_TABLE, false, false, prDirect, dtTable},     {DBTYPE_DBTIME2, false, false, prDirect, dtTime},
  };
  for (const Case& c : cases) EXPECT_EQ(Map(c.Type, c.Long, c.Fixed, c.Provider), c.Expected) << c.Type;
  // A marker value: for a type without a mapping the function returns false and must leave the
  // caller's variable as it was.
  uint16_t dt = 77;
  EXPECT_FALSE(ConvertOLEDBTypeToInternalType(8, false, false, false, false, 0, 0, 0, 0, true, true, prDirect, dt));
  EXPECT_EQ(dt, 77);
  // Wide text without Unicode, long wide text without wide memos.
  ASSERT_TRUE(ConvertOLEDBTypeToInternalType(DBTYPE_WSTR, false, false, false, false, 0, 0, 0, 0, false, true,
                                             prDirect, dt));
  EXPECT_EQ(dt, dtString);
  ASSERT_TRUE(ConvertOLEDBTypeToInternalType(DBTYPE_WSTR, true, false, false, false, 0, 0, 0, 0, true, false,
                                             prDirect, dt));
  EXPECT_EQ(dt, dtMemo);
}

TEST(MSSQLOLEDBTypes, Numeric) {
  struct Case {
    bool BCD, FMTBCD;
    // LimitP and LimitS are the largest precision and scale that still give dtBCD when FMTBCD is
    // on. Within 14 and 4, (10, 2) fits, (18, 2) has too many digits and (10, 5) too many
    // decimals. With only BCD on, (18, 2) stays dtBCD under limits of 0, and with both flags off
    // the result is dtFloat.
    int32_t LimitP, LimitS, P, S;
    uint16_t Expected;
  } cases[] = {
      {false, true, 14, 4, 10, 2, dtBCD},   {false, true, 14, 4, 18, 2, dtFMTBCD}, {false, true, 14, 4, 10, 5, dtFMTBCD},
      {false, true, 0, 0, 10, 2, dtFMTBCD}, {true, false, 0, 0, 18, 2, dtBCD},     {false, false, 14, 4, 10, 2, dtFloat},
  };
  for (const Case& c : cases) {
    uint16_t dt = 0;
    ASSERT_TRUE(ConvertOLEDBTypeToInternalType(DBTYPE_NUMERIC, false, false, c.BCD, c.FMTBCD, c.LimitP, c.LimitS,
                                               c.P, c.S, true, true, prDirect, dt));
    EXPECT_EQ(dt, c.Expected) << c.P << "," << c.S;
  }
}

TEST(MSSQLOLEDBTypes, ParamDirections) {
  EXPECT_EQ(ParamDirectionFromOLEDB(1), pdInput);
  EXPECT_EQ(ParamDirectionFromOLEDB(2), pdInputOutput);
  EXPECT_EQ(ParamDirectionFromOLEDB(4), pdResult);
  // Only 1, 2 and 4 are tested as valid; 3 lies between them and must be refused, not rounded to a
  // neighbour.
  EXPECT_THROW(ParamDirectionFromOLEDB(3), EAssertionFailed);
  // EXPECT_THROW discards the exception, so the call is repeated to read its text, which has to
  // name the refused value.
  try {
    ParamDirectionFromOLEDB(3);
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid value 3"), std::string::npos);
  }
}

TEST(MSSQLParamList, Text) {
  String at, colon;
  // One call fills both lists from the same names, which keeps their order equal. The separator
  // stands between names only.
  AddParamListText({u"a", u"b"}, at, colon);
  EXPECT_EQ(U8(at), "@a, @b");
  EXPECT_EQ(U8(colon), ":a, :b");
}

TEST(MSSQLTargetTable, FromStatement) {
  struct {
    const char16_t* Sql;
    // The name as written, with its brackets, quotes and empty parts. It is empty when no plain
    // name follows INTO, UPDATE or FROM: a subquery, an INSERT without INTO, a missing FROM or a
    // bracket that never closes.
    const char* Table;
  } cases[] = {
      {u"INSERT INTO t (a) VALUES (?)", "t"},
      {u"insert /* c */ into [dbo].[my table] VALUES (?)", "[dbo].[my table]"},
      {u"UPDATE db..t SET a = ?", "db..t"},
      {u"SELECT a FROM \"s\".t WHERE b = ?", "\"s\".t"},
      {u"DELETE FROM  -- x\n  t2 WHERE a = ?", "t2"},
      {u"SELECT 'FROM x' AS a FROM y", "y"},
      {u"SELECT a FROM (SELECT 1 AS a) q", ""},
      {u"INSERT t VALUES (1)", ""},
      {u"SELECT 1", ""},
      {u"SELECT a FROM [unclosed", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(GetTargetTableName(c.Sql)), c.Table) << U8(c.Sql);
}

TEST(MSSQLTableObject, NullUntilRecordSetSet) {
  // Created without a record set, so it has to report null from the start. It is released through
  // Free, not delete.
  auto* obj = new TMSSQLTableObject();
  EXPECT_TRUE(obj->GetIsNull());
  EXPECT_TRUE(obj->InheritsFrom(TSharedObject::ClassInfo()));
  obj->Free();
}

TEST(MSSQLInfoNames, Rules) {
  TMSSQLInfo* info = MSSQLInfo();
  // Transact-SQL writes a numbered procedure as name;2.
  EXPECT_EQ(info->ProcedureOverloadSeparator(), u';');
  // Matching first and last marks are not enough: a closing mark inside must be doubled, and a
  // lone [ or quote cannot both open and close a name.
  struct {
    const char16_t* Text;
    bool Quoted;
  } quoted[] = {{u"[a b]", true},  {u"\"a b\"", true}, {u"[a", false},     {u"[", false},
                {u"\"", false},    {u"a", false},      {u"[a]]b]", true},  {u"[a]; DROP x; [b]", false},
                {u"\"a\"\"b\"", true}, {u"\"a\" + \"b\"", false}};
  for (const auto& q : quoted) EXPECT_EQ(info->IsQuoted(q.Text), q.Quoted) << U8(q.Text);
  // UnQuote removes the outer marks and turns each doubled inner mark back into one.
  EXPECT_EQ(U8(info->UnQuote(u"\"a\"\"b\"")), "a\"b");
  EXPECT_EQ(U8(info->UnQuote(u"[a]]b]")), "a]b");
  EXPECT_EQ(U8(info->NamesFromList({u"a", u"b"}, false, u";")), "a,b");

  String catalog, schema, object;
  info->SplitObjectName(u"other.dbo.Ids", catalog, schema, object);
  EXPECT_EQ(U8(catalog), "other");
  EXPECT_EQ(U8(schema), "dbo");
  EXPECT_EQ(U8(object), "Ids");
  // Dots inside brackets or quotes do not split, and ]] does not end a name. The parts keep their
  // quoting.
  info->SplitObjectName(u"[my.db].\"s.x\".[t]].y]", catalog, schema, object);
  EXPECT_EQ(U8(catalog), "[my.db]");
  EXPECT_EQ(U8(schema), "\"s.x\"");
  EXPECT_EQ(U8(object), "[t]].y]");
  // The three strings still hold the previous parts, so this also shows that missing parts are
  // cleared.
  info->SplitObjectName(u"Ids", catalog, schema, object);
  EXPECT_TRUE(catalog.empty() && schema.empty());
  EXPECT_EQ(U8(object), "Ids");
  TSQLObjectInfo parts;
  // Parts are assigned from the right: t is the name, the gap between the two dots is an empty
  // schema, then come db and the linked server. Dropping the gap would move db into the schema.
  info->SplitObjectName(u"srv.db..t", parts);
  EXPECT_EQ(U8(parts.DBLink), "srv");
  EXPECT_EQ(U8(parts.Catalog), "db");
  EXPECT_TRUE(parts.Schema.empty());
  EXPECT_EQ(U8(parts.Name), "t");
}

}  // namespace
}  // namespace jvo
