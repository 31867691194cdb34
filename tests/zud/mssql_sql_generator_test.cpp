// The SQL Server statement generator, checked as exact texts: the SET
// statements of a connection, the record-count query in each of its forms,
// TRUNCATE, INSERT without values, lock hints, and the [ ] quoting of every
// name it writes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rtl/exception.h"
#include "zud/mssql_sql_generator.h"
#include "zud/mssql_sql_info.h"

namespace jvo {
namespace {

// Stands in for the generator's source of SQL: both queries return Base, so a test chooses the
// statement by assigning that field. The class metadata lets Fixture hand the generator the class
// itself instead of an instance.
class TTextService : public TSQLGeneratorService {
  JVO_CLASS_META(TTextService, TSQLGeneratorService, TSQLGeneratorServiceMeta<TTextService>)
 public:
  String BaseSQL() override { return Base; }
  String FinalSQL() override { return Base; }
  String Base;
};

TEST(MSSQLGenerator, ConnectionStatements) {
  using G = TCustomMSSQLGenerator;
  EXPECT_EQ(G::GenerateQuotedIdentifierSQL(true), u"SET QUOTED_IDENTIFIER ON");
  EXPECT_EQ(G::GenerateQuotedIdentifierSQL(false), u"SET QUOTED_IDENTIFIER OFF");
  // For SQL Server -1 means waiting without limit and other values are milliseconds, so the sign
  // has to reach the text unchanged.
  EXPECT_EQ(G::GenerateLockTimeoutSQL(-1), u"SET LOCK_TIMEOUT -1");
  EXPECT_EQ(G::GenerateLockTimeoutSQL(5000), u"SET LOCK_TIMEOUT 5000");
  const struct {
    TCRIsolationLevel Level;
    const char16_t* Text;
  } levels[] = {{ilReadCommitted, u"SET TRANSACTION ISOLATION LEVEL READ COMMITTED"},
                {ilReadUnCommitted, u"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"},
                {ilRepeatableRead, u"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"},
                {ilIsolated, u"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"},
                {ilSnapshot, u"SET TRANSACTION ISOLATION LEVEL SNAPSHOT"}};
  for (const auto& l : levels) EXPECT_EQ(G::GenerateIsolationLevelSQL(l.Level), l.Text);
  // ilCustom has no SET text, so an exception is expected. FAIL returns from the test, so a call
  // that does not throw is reported and never reaches the catch.
  try {
    G::GenerateIsolationLevelSQL(ilCustom);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Unsupported transaction isolation level");
  }
}

// Holds a generator together with the table, field descriptors and parameter list it is given by
// pointer, so one Fixture has to outlive every call made with them.
struct Fixture {
  Fixture() : Gen(TTextService::ClassInfo()), Table(nullptr) {}
  // The cast relies on the constructor having named TTextService as the service class.
  TTextService* Service() { return static_cast<TTextService*>(Gen.Service()); }
  // Base must be set before the call, since the generator reads the statement from its service.
  String Count(const String& sql) {
    Service()->Base = sql;
    return Gen.GenerateRecCountSQL(true);
  }
  // The unique_ptr keeps each descriptor at a fixed address while the vector grows, so pointers
  // returned earlier stay valid. The fixture owns them.
  TCRFieldDesc* Field(const char16_t* name) {
    Fields.push_back(std::make_unique<TCRFieldDesc>(nullptr));
    TCRFieldDesc* f = Fields.back().get();
    f->FName = name;
    f->FActualName = name;
    return f;
  }
  TCustomMSSQLGenerator Gen;
  TCRTableInfo Table;
  std::vector<std::unique_ptr<TCRFieldDesc>> Fields;
  TDAParamsInfo Params;
};

TEST(MSSQLGenerator, RecordCount) {
  // A plain SELECT has its column list replaced by COUNT(*). DISTINCT, TOP, UNION, GROUP BY or a
  // missing FROM would make that count wrong, so the whole statement becomes the derived table q.
  // There SELECT 1 gets the alias f, because a derived table's columns need names.
  struct Case {
    const char16_t* SQL;
    // Compared character for character, so the double blank in "SELECT  DISTINCT" is part of the
    // expected text.
    const char16_t* Expected;
    // True when the count comes back in :PCOUNT; false when it is the column FCOUNT, and for the
    // UPDATE, which is returned unchanged.
    bool IsParam;
  };
  const Case cases[] = {
      {u"SELECT a FROM t", u"SET :PCOUNT = (SELECT COUNT(*) FROM t)", true},
      {u"SELECT a, b FROM t WHERE x = 1 ORDER BY a", u"SET :PCOUNT = (SELECT COUNT(*) FROM t WHERE x = 1)", true},
      {u"SELECT DISTINCT a FROM t", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT a FROM t) q", false},
      {u"SELECT TOP 10 a FROM t", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  TOP 10 a FROM t) q", false},
      {u"SELECT a FROM t UNION SELECT b FROM u",
       u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t UNION SELECT b FROM u) q", false},
      {u"SELECT a FROM t GROUP BY a", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t GROUP BY a) q", false},
      {u"SELECT 1", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 f) q", false},
      // Parentheses hide the FROM and the DISTINCT of a subquery.
      {u"SELECT (SELECT DISTINCT x FROM u) FROM t", u"SET :PCOUNT = (SELECT COUNT(*) FROM t)", true},
      {u"WITH c AS (SELECT a FROM t) SELECT a FROM c",
       u"WITH c AS (SELECT a FROM t) SELECT COUNT(*) AS FCOUNT  FROM c", false},
      // A trailing ";" and what follows are dropped.
      {u"SELECT a FROM t; SELECT 2", u"SET :PCOUNT = (SELECT COUNT(*) FROM t)", true},
      {u"SELECT DISTINCT a FROM t;", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT a FROM t) q", false},
      // Comments are no keywords.
      {u"SELECT a /* DISTINCT */ FROM t", u"SET :PCOUNT = (SELECT COUNT(*) FROM t)", true},
      {u"UPDATE t SET a = 1", u"UPDATE t SET a = 1", false},
  };
  for (const Case& c : cases) {
    // CountIsParam tells about the statement last generated, so each case gets a generator that
    // carries no flag from the case before.
    Fixture fx;
    EXPECT_EQ(fx.Count(c.SQL), c.Expected) << StringToUtf8(c.SQL);
    EXPECT_EQ(fx.Gen.CountIsParam(), c.IsParam) << StringToUtf8(c.SQL);
  }
  Fixture compact;
  // The statement that gave SET :PCOUNT in the first case must now return its count as a column.
  compact.Gen.Env.CompactProvider = true;
  EXPECT_EQ(compact.Count(u"SELECT a FROM t"), u"SELECT COUNT(*) AS FCOUNT  FROM t");
  EXPECT_FALSE(compact.Gen.CountIsParam());
}

TEST(MSSQLGenerator, NamesAreBracketed) {
  Fixture fx;
  // The dot splits the name, and each part gets its own brackets.
  EXPECT_EQ(fx.Gen.GenerateEmptyTableSQL(u"dbo.Order Details"), u"TRUNCATE TABLE [dbo].[Order Details]");
  EXPECT_EQ(fx.Gen.GenerateEmptyTableSQL(u"a]b"), u"TRUNCATE TABLE [a]]b]");
  // This text begins with [ and ends with ], but the single ] after t closes the name early, so it
  // does not pass as quoted. It is bracketed whole with each ] doubled, which leaves the semicolon
  // and the DROP as characters of one name.
  EXPECT_EQ(fx.Gen.GenerateEmptyTableSQL(u"[t]; DROP TABLE x; [y]"), u"TRUNCATE TABLE [[t]]; DROP TABLE x; [y]]]");
  // The only inner ] is doubled, so the name counts as quoted already and is not bracketed twice.
  EXPECT_EQ(fx.Gen.GenerateEmptyTableSQL(u"[ok]]name]"), u"TRUNCATE TABLE [ok]]name]");
  TMSSQLInfo* info = MSSQLInfo();
  // After the opening bracket, ]] stands for one ] and the last ] closes the name. In the next
  // text the ]] uses up both brackets and nothing closes it.
  EXPECT_TRUE(info->IsQuoted(u"[a]]]"));
  EXPECT_FALSE(info->IsQuoted(u"[a]]"));
  EXPECT_FALSE(info->IsQuoted(u"[a]b]"));
}

TEST(MSSQLGenerator, InsertWithoutValues) {
  Fixture fx;
  fx.Table.FTableName = u"my table";
  fx.Gen.SetTableInfo(&fx.Table);
  // Left empty on purpose: with no field to write, the generator has to choose DEFAULT VALUES over
  // an empty column list.
  TKeyAndDataFields fields;
  fx.Gen.GenerateInsertSQL(&fx.Params, fields, false, -1);
  EXPECT_EQ(fx.Gen.AssembleSQL(), u"INSERT INTO [my table] DEFAULT VALUES");
  EXPECT_FALSE(fx.Gen.UseParamType());
}

TEST(MSSQLGenerator, LockStatements) {
  struct Case {
    TMSLockTypeI Type;
    TMSLockObjectI Object;
    const char16_t* Expected;
  };
  // A row lock finds its row by key, while a table lock needs only the hint, so 1 = 0 keeps rows
  // from being returned.
  const Case cases[] = {
      {iltUpdate, iloRow, u"SELECT * FROM [dbo].[t]\nWITH (UPDLOCK, ROWLOCK, HOLDLOCK)\nWHERE\n  [id] = ?"},
      {iltUpdate, iloTable, u"SELECT * FROM [dbo].[t]\nWITH (UPDLOCK, TABLOCK, HOLDLOCK)\nWHERE\n  1 = 0"},
      {iltExclusive, iloRow, u"SELECT * FROM [dbo].[t]\nWITH (ROWLOCK, XLOCK)\nWHERE\n  [id] = ?"},
      {iltExclusive, iloTable, u"SELECT * FROM [dbo].[t]\nWITH (TABLOCKX, HOLDLOCK)\nWHERE\n  1 = 0"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    fx.Table.FTableName = u"dbo.t";
    fx.Gen.SetTableInfo(&fx.Table);
    fx.Gen.FDesignMode = true;
    fx.Gen.SetLockType(c.Type);
    fx.Gen.SetLockObject(c.Object);
    TKeyAndDataFields fields;
    // The key is supplied in all four cases; the table locks must ignore it and record no
    // parameter.
    fields.KeyFieldDescs = {fx.Field(u"id")};
    fx.Gen.GenerateLockSQL(&fx.Params, fields, -1);
    EXPECT_EQ(fx.Gen.AssembleSQL(), c.Expected);
    EXPECT_EQ(fx.Params.Count(), c.Object == iloRow ? 1 : 0);
  }
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

// Each recorded parameter points at its marker in the assembled text.
void ExpectParamPositions(TCustomMSSQLGenerator& gen, TDAParamsInfo& params) {
  const String sql = gen.AssembleSQL();
  for (TDAParamInfo* p : params) {
    // StartPosition is 1-based and counts from the parameter's own offset, hence the - 1. In the
    // first UPDATE below the colon of :[a] has index 23, so offset and StartPosition must add up
    // to 24.
    const int32_t at = gen.GetParamOffset(p) + p->StartPosition - 1;
    const int32_t len = p->EndPosition - p->StartPosition;
    // Stops before substr could throw on a start beyond the text. ASSERT leaves only this helper,
    // and the calling test goes on.
    ASSERT_LE(static_cast<size_t>(at + len), sql.size());
    EXPECT_EQ(sql.substr(static_cast<size_t>(at), static_cast<size_t>(len)), u":" + p->ParamName)
        << StringToUtf8(sql);
  }
}

TEST(MSSQLGenerator, UpdateWithRowRefresh) {
  Fixture fx;
  fx.Table.FTableName = u"t";
  fx.Gen.SetTableInfo(&fx.Table);
  fx.Gen.FDesignMode = true;
  // Adds the second statement, which reads the row back into the parameters the UPDATE has just
  // used.
  fx.Gen.FDMLRefresh = true;
  fx.Gen.FSubstituteParamName = false;
  TKeyAndDataFields fields;
  fields.KeyFieldDescs = {fx.Field(u"id")};
  fields.DataFieldDescs = {fx.Field(u"a"), fx.Field(u"b")};
  fx.Gen.GenerateUpdateSQL(&fx.Params, fields, false, -1);
  EXPECT_EQ(fx.Gen.AssembleSQL(),
            u"UPDATE [t]\nSET\n  [a] = :[a], [b] = :[b]\nWHERE\n  [id] = :[Old_id]"
            u"\nSELECT :[a] = [a], :[b] = [b] FROM [t]\nWHERE\n  [id] = :[Old_id]");
  EXPECT_TRUE(fx.Gen.UseParamType());
  // Six markers share four entries: [a], [b] and one [Old_id] for each WHERE.
  EXPECT_EQ(fx.Params.Count(), 4);  // the refresh reuses :[a] and :[b] as input-output
  ExpectParamPositions(fx.Gen, fx.Params);

  // Row-version conditions: the timestamp column when there is one.
  Fixture rv;
  rv.Table.FTableName = u"t";
  rv.Gen.SetTableInfo(&rv.Table);
  rv.Gen.FDesignMode = true;
  rv.Gen.FDMLRefresh = true;
  rv.Gen.FSubstituteParamName = false;
  rv.Gen.SetCheckRowVersion(true);
  rv.Gen.Env.TimestampField = rv.Field(u"ts");
  TKeyAndDataFields f2;
  // The key is given but must appear in neither WHERE, since the timestamp column takes its place.
  f2.KeyFieldDescs = {rv.Field(u"id")};
  f2.DataFieldDescs = {rv.Field(u"a")};
  rv.Gen.GenerateUpdateSQL(&rv.Params, f2, false, -1);
  EXPECT_EQ(rv.Gen.AssembleSQL(), u"UPDATE [t]\nSET\n  [a] = :[a]\nWHERE\n  [ts] = :[Old_ts]"
                                  u"\nSELECT :[a] = [a] FROM [t]\nWHERE\n  [ts] = :[Old_ts]");
  ExpectParamPositions(rv.Gen, rv.Params);
}

TEST(MSSQLGenerator, TimestampCondition) {
  Fixture fx;
  WideStringBuilder sb(10);
  TKeyAndDataFields none;
  try {
    // The builder is used again below and compared whole, so this refused call must not leave any
    // text in it.
    fx.Gen.GenerateConditions(&fx.Params, &sb, _stRefreshQuick, none, -1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Timestamp field required");
  }
  fx.Gen.Env.TimestampField = fx.Field(u"rv");
  // Written as 16 hexadecimal digits, the full eight bytes of a SQL Server timestamp, with leading
  // zeros.
  fx.Gen.Env.MaxTimestamp = 0x1A2B;
  fx.Gen.GenerateConditions(&fx.Params, &sb, _stRefreshQuick, none, -1);
  EXPECT_EQ(sb.ToString(), u"[rv] > 0x0000000000001A2B");
}

}  // namespace
}  // namespace jvo
