/*
 * Checks how a command rewrites named parameters into '?' markers, and what it then does when it
 * runs. The CommandScan tests need no database: they set a text and look at the rewritten SQL, the
 * parameter list, the marker positions and the statement type. CommandSqlite opens a real SQLite
 * database and compares the rows of the original text with those of the rewritten one.
 * CommandBatch builds on that fixture, binds arrays and reads the transaction's log to see which
 * steps a batch took. Its SetUp must call the base SetUp first, because the command needs the open
 * connection.
 */
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "access/sqlite_fixture.h"

namespace jvo::test {
namespace {

// A command without a connection, for the scan alone.
std::unique_ptr<TSqliteCommand> ScanCommand() { return std::make_unique<TSqliteCommand>(); }

TEST(CommandScan, TextWithoutColonIsUnchanged) {
  auto cmd = ScanCommand();
  cmd->SetSQL(u"SELECT 1");
  EXPECT_EQ(cmd->SQL(), u"SELECT 1");
  // Without a colon, SetSQL leaves the type undetermined until ParseSQLType is called. A SELECT
  // that has no FROM then counts as qtSelectProc.
  EXPECT_EQ(cmd->ParsedSQLType(), qtUnparsed);
  cmd->ParseSQLType();
  EXPECT_EQ(cmd->ParsedSQLType(), qtSelectProc);
}

TEST(CommandScan, MarkersAndPositions) {
  auto cmd = ScanCommand();
  cmd->SetSQL(u"SELECT * FROM t WHERE a = :a AND b = :b");
  EXPECT_EQ(cmd->SQL(), u"SELECT * FROM t WHERE a = ? AND b = ?");
  // No ParseSQLType call is needed here: scanning a text with markers sets the type as well.
  EXPECT_EQ(cmd->ParsedSQLType(), qtSelect);
  ASSERT_EQ(cmd->Params().Count(), 2);
  EXPECT_EQ(cmd->Params()[0]->GetName(), u"a");
  EXPECT_EQ(cmd->Params()[1]->GetName(), u"b");
  ASSERT_EQ(cmd->ParamsInfo().Count(), 2);
  // Positions count from 1, refer to the rewritten text, and the end is exclusive. The first '?'
  // is character 27, so it spans 27 to 28. The second is character 37, although ":b" began at 38
  // in the original, because ":a" shrank by one character.
  EXPECT_EQ(cmd->ParamsInfo()[0]->StartPosition, 27);
  EXPECT_EQ(cmd->ParamsInfo()[0]->EndPosition, 28);
  EXPECT_EQ(cmd->ParamsInfo()[1]->StartPosition, 37);
  EXPECT_EQ(cmd->ParamsInfo()[1]->EndPosition, 38);
  // The marker refers to the very object in the parameter list, not to a copy, so a value set
  // there is the one the marker sees.
  EXPECT_EQ(cmd->ParamsInfo()[1]->ParamRef, cmd->Params()[1]);
}

TEST(CommandScan, Table) {
  struct Case {
    const char16_t* In;
    const char16_t* Out;
    std::vector<String> Names;
    TParsedSQLType Type;
  };
  // A name used twice gives two entries, one for each marker, and a quoted name loses its quotes.
  // Colons in literals, quoted identifiers and comments, and those in "::", ":=" or before a
  // space, stay as they are. "SELECT :1" is qtSelect here even without a FROM, unlike the result
  // of ParseSQLType for such a text.
  const Case cases[] = {
      {u"UPDATE t SET a = :a WHERE a = :a", u"UPDATE t SET a = ? WHERE a = ?", {u"a", u"a"}, qtUpdate},
      {u"x := 1", u"x := 1", {}, qtUnknown},
      {u"SELECT :@p", u"SELECT ?", {u"@p"}, qtSelect},
      {u"SELECT :1", u"SELECT ?", {u"1"}, qtSelect},
      {u"SELECT :1abc", u"SELECT ?", {u"1abc"}, qtSelect},
      {u"SELECT :\"my p\"", u"SELECT ?", {u"my p"}, qtSelect},
      {u"SELECT 'a:b', \"c:d\" FROM t -- :e\nWHERE x = :f", u"SELECT 'a:b', \"c:d\" FROM t -- :e\nWHERE x = ?",
       {u"f"}, qtSelect},
      {u"SELECT a::int, b FROM t /* :c */", u"SELECT a::int, b FROM t /* :c */", {}, qtSelect},
      {u"SELECT : x", u"SELECT : x", {}, qtSelect},
      {u"INSERT INTO t VALUES (:from, :select)", u"INSERT INTO t VALUES (?, ?)", {u"from", u"select"}, qtInsert},
      {u"DELETE FROM t WHERE a=:a", u"DELETE FROM t WHERE a=?", {u"a"}, qtDelete},
      {u"WITH q AS (SELECT 1) SELECT :a", u"WITH q AS (SELECT 1) SELECT ?", {u"a"}, qtSelect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.In));
    auto cmd = ScanCommand();
    cmd->SetSQL(c.In);
    EXPECT_EQ(cmd->SQL(), c.Out);
    std::vector<String> names;
    for (TParamDesc* p : cmd->Params()) names.push_back(p->GetName());
    EXPECT_EQ(names, c.Names);
    EXPECT_EQ(cmd->ParsedSQLType(), c.Type);
    // Every marker's positions point at a '?' of the sent text.
    for (TDAParamInfo* info : cmd->ParamsInfo()) {
      ASSERT_EQ(info->EndPosition, info->StartPosition + 1);
      // The start counts from 1 and the index from 0. In the first case the first '?' is character
      // 18, so index 17 is read.
      EXPECT_EQ(cmd->SQL()[static_cast<size_t>(info->StartPosition - 1)], u'?');
    }
  }
}

TEST(CommandScan, RenamePrefixWithoutList) {
  auto cmd = ScanCommand();
  // With a prefix given, the marker keeps its name behind that prefix instead of becoming '?'.
  // Passing no list is allowed, and nothing is recorded in ParamsInfo.
  EXPECT_EQ(cmd->ParseSQL(u"a = :p", nullptr, u"@"), u"a = @p");
  EXPECT_EQ(cmd->ParamsInfo().Count(), 0);
}

TEST(CommandScan, ScanParamsProperty) {
  auto cmd = ScanCommand();
  // Turning the scan off stops the parameter list from being rebuilt, but the markers are still
  // found and recorded. With an empty list they have no parameter to refer to, hence the null
  // ParamRef below.
  cmd->SetProp(prScanParams, false);
  cmd->SetSQL(u"SELECT :a, :b");
  EXPECT_EQ(cmd->Params().Count(), 0);  // the list stays
  EXPECT_EQ(cmd->ParamsInfo().Count(), 2);
  EXPECT_EQ(cmd->ParamsInfo()[0]->ParamRef, nullptr);
  cmd->SetProp(prScanParams, false);  // unchanged: nothing happens
  EXPECT_EQ(cmd->Params().Count(), 0);
  cmd->SetProp(prScanParams, true);  // changed with SQL: parsed at once
  EXPECT_EQ(cmd->Params().Count(), 2);
  // Without the scan, names are looked up in the existing list.
  cmd->SetProp(prScanParams, false);
  cmd->SetSQL(u"SELECT :B, :A");
  // The lookup ignores case and goes by name, not by place: the list holds a, b, so :B finds entry
  // 1 and :A finds entry 0.
  EXPECT_EQ(cmd->ParamsInfo()[0]->ParamRef, cmd->Params()[1]);
  EXPECT_EQ(cmd->ParamsInfo()[1]->ParamRef, cmd->Params()[0]);
  // A name that is not in the existing list is an error in this mode, since no entry is created
  // for it.
  EXPECT_THROW(cmd->SetSQL(u"SELECT :a, :zz"), EAssertionFailed);
}

TEST(CommandScan, DisableParamScanSendsTextUnchanged) {
  auto cmd = ScanCommand();
  // This goes further than switching prScanParams off: the text itself keeps its colon and no '?'
  // is written.
  cmd->SetProp(prDisableParamScan, true);
  cmd->SetSQL(u"SELECT :a");
  EXPECT_EQ(cmd->SQL(), u"SELECT :a");
  EXPECT_EQ(cmd->Params().Count(), 0);
}

TEST(CommandScan, StatementTypes) {
  struct Case {
    const char16_t* Sql;
    TParsedSQLType Type;
  };
  // A FROM counts for the type when it stands outside parentheses. "SELECT (SELECT 1 FROM t)" has
  // one only inside, so it is qtSelectProc, while a text opening with WITH is qtSelect even though
  // it has no FROM at all.
  const Case cases[] = {
      {u"SELECT a FROM t", qtSelect},      {u"SELECT a INTO x FROM t", qtSelectInto},
      {u"SELECT (SELECT 1 FROM t)", qtSelectProc}, {u"WITH q AS (SELECT 1) SELECT 1", qtSelect},
      {u"INSERT INTO t VALUES (1)", qtInsert}, {u"UPDATE t SET a = 1", qtUpdate},
      {u"DELETE FROM t", qtDelete},         {u"CREATE TABLE t (a INT)", qtUnknown},
  };
  for (const Case& c : cases) {
    auto cmd = ScanCommand();
    cmd->ParseSQLType(c.Sql);
    EXPECT_EQ(cmd->ParsedSQLType(), c.Type) << StringToUtf8(c.Sql);
  }
}

// The rewritten text, bound in FParamsInfo order, gives SQLite's rows for
// the original text with its named parameters.
class CommandSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    Conn.reset(OpenConnection(Db.Path));
    Conn->Exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL)");
    // Row i holds i, the text 'b' followed by i, and half of i; row 3 is (3, 'b3', 1.5). The
    // values in ValueOf are chosen to match this data.
    for (int i = 1; i <= 20; ++i)
      Conn->Exec("INSERT INTO t VALUES (" + std::to_string(i) + ", 'b" + std::to_string(i) + "', " +
                 std::to_string(i * 0.5) + ")");
  }

  // Both runs of a query take their values from here by name, so they differ only in how the
  // values are bound. The lookup respects case: A1 and a1 are separate keys with the same value 4,
  // so that a query requiring both still finds row 4. Names not in the map get 5.
  Variant ValueOf(const std::string& name) {
    static const std::map<std::string, Variant> values = {
        {"a", int32_t(3)},   {"b", Variant("b3")},  {"lo", int32_t(2)},  {"hi", int32_t(9)},
        {"p1", int32_t(1)},  {"p2", int32_t(4)},    {"p3", int32_t(7)},  {"v", Variant("hello")},
        {"n", int32_t(5)},   {"c", 2.5},            {"pat", Variant("b1%")}, {"d", int32_t(10)},
        {"A1", int32_t(4)},  {"a1", int32_t(4)},    {"_x", int32_t(6)},  {"select", int32_t(8)},
        {"c1", 3.0}};
    auto it = values.find(name);
    return it != values.end() ? it->second : Variant(int32_t(5));
  }

  // Steps through the statement and then finalizes it, so the caller must not use the handle
  // afterwards. Each column is followed by '|' and NULL becomes empty text; row 3 of t reads
  // "3|b3|1.5|".
  std::vector<std::string> Rows(sqlite3_stmt* stmt) {
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        line += (t != nullptr ? reinterpret_cast<const char*>(t) : "") + std::string("|");
      }
      rows.push_back(line);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  // The index counts from 1, as SQLite requires. SQLITE_TRANSIENT makes SQLite copy the text
  // during the call, so the string need not live until the statement is stepped. Types other than
  // double and string are bound as 64-bit integers.
  static void Bind(sqlite3_stmt* stmt, int index, const Variant& v) {
    if (v.VType() == varDouble) sqlite3_bind_double(stmt, index, v.AsDouble());
    else if (v.VType() == varString) sqlite3_bind_text(stmt, index, v.AsAnsiString().c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_int64(stmt, index, v.AsInt64());
  }

  // Members are destroyed in reverse order, so the connection goes before the database it was
  // opened on.
  TempDb Db;
  std::unique_ptr<TSqliteConnection> Conn;
};

TEST_F(CommandSqlite, RewrittenTextsGiveTheSameRows) {
  const char* texts[] = {
      "SELECT * FROM t WHERE a = :a",
      "SELECT * FROM t WHERE a = :a AND b = :b",
      "SELECT * FROM t WHERE a > :lo AND a < :hi ORDER BY a",
      "SELECT * FROM t WHERE a = :a OR a = :a",
      "SELECT * FROM t WHERE b = 'x:y' OR a = :a",
      "SELECT * FROM t WHERE a = :a -- comment :b\n",
      "SELECT * FROM t /* :zz */ WHERE a = :a",
      "SELECT \"a\" FROM t WHERE a=:a",
      "SELECT a FROM t WHERE a IN (:p1, :p2, :p3) ORDER BY a",
      "SELECT :v AS x",
      "SELECT a, :v AS k FROM t WHERE a <= :n ORDER BY a",
      "SELECT count(*) FROM t WHERE c > :c",
      "SELECT * FROM t WHERE a BETWEEN :lo AND :hi ORDER BY a",
      "SELECT * FROM t WHERE b LIKE :pat ORDER BY a",
      "SELECT * FROM (SELECT a FROM t WHERE a > :lo) WHERE a < :hi ORDER BY a",
      "WITH q AS (SELECT a FROM t WHERE a > :lo) SELECT * FROM q ORDER BY a",
      "SELECT a FROM t WHERE a = :a UNION SELECT a FROM t WHERE a = :b ORDER BY 1",
      "SELECT a+:d FROM t WHERE a<:n ORDER BY 1",
      "SELECT * FROM t WHERE a=:a AND b<>'::'",
      "SELECT * FROM t WHERE a = :A1 AND a = :a1",
      "SELECT * FROM t WHERE a = :_x",
      "SELECT * FROM t WHERE a = :select",
      "SELECT * FROM t WHERE a = (:a)",
      "SELECT * FROM t WHERE a = :a\n AND\tb = :b",
      "SELECT CASE WHEN a = :a THEN 'y' ELSE 'n' END FROM t ORDER BY a",
      "SELECT * FROM t WHERE a = :a1 AND c < :c1",
      "SELECT a FROM t WHERE b = :b||'' ORDER BY a",
      "SELECT a FROM t WHERE a = :a;",
      "SELECT 'text :notparam', a FROM t WHERE a = :a",
      "SELECT a FROM t t1 WHERE t1.a = :a",
      "SELECT a FROM t WHERE a > :n AND a < :n + :d ORDER BY a",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Original: SQLite's own named parameters.
    sqlite3_stmt* original = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Conn->Db, text, -1, &original, nullptr), SQLITE_OK);
    // SQLite gives a repeated name a single index: "a = :a OR a = :a" has one parameter here but
    // two markers after the rewrite. Adding 1 to the name skips its colon.
    for (int i = 1; i <= sqlite3_bind_parameter_count(original); ++i)
      Bind(original, i, ValueOf(sqlite3_bind_parameter_name(original, i) + 1));
    const std::vector<std::string> expected = Rows(original);
    // Two empty results would compare equal and prove nothing, so each query has to return at
    // least one row.
    ASSERT_FALSE(expected.empty());

    // Rewritten: '?' markers bound in FParamsInfo order.
    TSqliteCommand cmd;
    cmd.SetConnection(Conn.get());
    cmd.SetSQL(Utf8ToString(text));
    const std::string sent = StringToUtf8(cmd.SQL());
    // No literal or comment in the texts contains ":a ", so finding it would mean that a marker
    // was missed.
    EXPECT_EQ(sent.find(':' + std::string("a ")), std::string::npos);
    sqlite3_stmt* rewritten = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Conn->Db, sent.c_str(), -1, &rewritten, nullptr), SQLITE_OK) << sent;
    ASSERT_EQ(sqlite3_bind_parameter_count(rewritten), cmd.ParamsInfo().Count()) << sent;
    // ParamsInfo counts from 0 and SQLite's parameters from 1, hence i + 1 in the binding.
    for (int i = 0; i < cmd.ParamsInfo().Count(); ++i)
      Bind(rewritten, i + 1, ValueOf(StringToUtf8(cmd.ParamsInfo()[i]->ParamName)));
    EXPECT_EQ(Rows(rewritten), expected) << sent;
  }
}

TEST_F(CommandSqlite, ExecuteBindsParameters) {
  TSqliteCommand cmd;
  cmd.SetConnection(Conn.get());
  cmd.SetSQL(u"UPDATE t SET b = :b WHERE a = :a OR a = :a");
  // Each :a has its own entry in the list and is given its own value. The statement therefore
  // matches a = 2 or a = 4 and changes two rows.
  cmd.Params()[0]->SetValue(Variant(u"new"));
  cmd.Params()[1]->SetValue(int32_t(2));
  cmd.Params()[2]->SetValue(int32_t(4));
  cmd.Execute();
  EXPECT_EQ(cmd.RowsAffected, 2);
  EXPECT_EQ(Conn->Query("SELECT a FROM t WHERE b = 'new' ORDER BY a"), (std::vector<std::string>{"2", "4"}));
}

class CommandBatch : public CommandSqlite {
 protected:
  void SetUp() override {
    CommandSqlite::SetUp();
    // NOT NULL on b gives the tests a simple way to make one chosen row of a batch fail.
    Conn->Exec("CREATE TABLE u (a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
    Cmd.SetConnection(Conn.get());
    Cmd.SetSQL(u"INSERT INTO u VALUES (:a, :b)");
    Cmd.FAfterExecute = TBoolProc::Bind<&CommandBatch::AfterExecute>(this);
  }
  // Each parameter receives an array with one element per row, so a[i] and b[i] together form row
  // i.
  void SetRows(std::vector<Variant> a, std::vector<Variant> b) {
    Cmd.Params()[0]->SetValue(VarArrayOf(TVariantArray(a.begin(), a.end())));
    Cmd.Params()[1]->SetValue(VarArrayOf(TVariantArray(b.begin(), b.end())));
  }
  TSqliteTransaction* Tr() { return static_cast<TSqliteTransaction*>(Conn->GetInternalTransaction()); }
  void AfterExecute(bool ok) { After.push_back(ok); }

  // Declared in the derived class, the command is destroyed before the base's connection that it
  // refers to.
  TSqliteCommand Cmd;
  std::vector<bool> After;
};

TEST_F(CommandBatch, OwnTransactionCommitsAllRows) {
  SetRows({1, 2, 3, 4}, {Variant("w"), Variant("x"), Variant("y"), Variant("z")});
  // The arguments are the number of rows and the first element to use: 3 rows from element 1 send
  // 2, 3 and 4 and leave out 1.
  Cmd.ExecuteBatch(3, 1);
  EXPECT_EQ(Conn->Query("SELECT a, b FROM u ORDER BY a"), (std::vector<std::string>{"2|x", "3|y", "4|z"}));
  EXPECT_EQ(Tr()->Log, (TTrace{"start", "commit"}));
  EXPECT_FALSE(Tr()->GetInTransaction());
  // The hook reports once for the whole batch, not once per row.
  EXPECT_EQ(After, (std::vector<bool>{true}));
  // Iters + Offset equal to the array size passed; one more fails before
  // anything is sent.
  EXPECT_THROW(
      {
        try {
          Cmd.ExecuteBatch(4, 1);
        } catch (const Exception& e) {
          EXPECT_EQ(e.Message(), u"Invalid batch parameters count");
          throw;
        }
      },
      Exception);
  // The log still has just the start and commit of the first batch, so the refused one opened no
  // transaction.
  EXPECT_EQ(Tr()->Log.size(), 2u);
}

TEST_F(CommandBatch, FailingRowRollsBackOwnTransaction) {
  // The null in the second row violates NOT NULL after the first row has already gone in, so there
  // is something to undo.
  SetRows({1, 2, 3}, {Variant("x"), Variant::Null(), Variant("z")});
  EXPECT_THROW(Cmd.ExecuteBatch(3, 0), Exception);
  EXPECT_TRUE(Conn->Query("SELECT * FROM u").empty());
  EXPECT_EQ(Tr()->Log, (TTrace{"start", "rollback"}));
  EXPECT_EQ(After, (std::vector<bool>{false}));
}

TEST_F(CommandBatch, FailingRowUnderActiveTransactionUsesSavepoint) {
  // With a transaction already open, the batch may undo its own work but not the caller's, so it
  // sets a savepoint instead of starting and ending a transaction.
  Tr()->StartTransaction();
  Conn->Exec("INSERT INTO u VALUES (100, 'before')");
  SetRows({1, 2, 3}, {Variant("x"), Variant::Null(), Variant("z")});
  EXPECT_THROW(Cmd.ExecuteBatch(3, 0), Exception);
  // The batch's rows are gone, the transaction and its earlier row stay.
  EXPECT_TRUE(Tr()->GetInTransaction());
  EXPECT_EQ(Conn->Query("SELECT a FROM u"), (std::vector<std::string>{"100"}));
  EXPECT_EQ(Tr()->Log, (TTrace{"start", "savepoint", "rollback to savepoint"}));
  Tr()->Commit();
  EXPECT_EQ(Conn->Query("SELECT a FROM u"), (std::vector<std::string>{"100"}));
}

TEST_F(CommandBatch, SuccessUnderActiveTransactionLeavesItOpen) {
  Tr()->StartTransaction();
  SetRows({1, 2}, {Variant("x"), Variant("y")});
  Cmd.ExecuteBatch(2, 0);
  EXPECT_TRUE(Tr()->GetInTransaction());
  // A successful batch adds nothing to the log after its savepoint. Its rows belong to the
  // caller's transaction, and the rollback below removes them.
  EXPECT_EQ(Tr()->Log, (TTrace{"start", "savepoint"}));
  Tr()->Rollback();
  EXPECT_TRUE(Conn->Query("SELECT * FROM u").empty());
}

TEST_F(CommandBatch, RollbackFailureKeepsTheBatchError) {
  Tr()->StartTransaction();
  // Makes the rollback to the savepoint fail while the batch is already handling the NOT NULL
  // error. The caller must see that first error, not the one from the rollback.
  Tr()->FailRollback = true;
  SetRows({1, 2}, {Variant("x"), Variant::Null()});
  try {
    Cmd.ExecuteBatch(2, 0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(u"NOT NULL"), String::npos) << StringToUtf8(e.Message());
  }
  // The lock was released: another batch runs.
  Tr()->FailRollback = false;
  SetRows({5}, {Variant("y")});
  Cmd.ExecuteBatch(1, 0);
  Tr()->Commit();
  // Row 1 of the failed batch is still there because its rollback did not take place; 5 comes from
  // the second batch.
  EXPECT_EQ(Conn->Query("SELECT a FROM u ORDER BY a"), (std::vector<std::string>{"1", "5"}));
}

TEST_F(CommandBatch, NotABatchStatement) {
  TSqliteCommand select;
  select.SetConnection(Conn.get());
  select.SetSQL(u"SELECT * FROM t");
  try {
    select.ExecuteBatch(1, 0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"The SQL statement is not allowable for a bulk operation");
  }
}

}  // namespace
}  // namespace jvo::test
