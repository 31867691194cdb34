// The SQL command and record-set bases: properties, the OUT marker, batch
// sizes and the batched array execution, the record set's buffer sizes,
// blobs of long text, property routing, table names and key fields.
#include "zud/mssql_command_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zud/mssql_parser.h"
#include "zud/zud_values.h"
#include "zud_fixture.h"

namespace jvo {
namespace {

using test::Message;

// The class object for TTestCommand: it supplies the factory and the T-SQL parser that SetSQL
// relies on to find parameters. Create is only declared here because its body needs the complete
// TTestCommand, which follows.
class TTestCommandClass : public TSqlCommandClass {
 public:
  using TSqlCommandClass::TSqlCommandClass;
  TCRCommand* Create() const override;
  const TSQLParserClass* GetParserClass() const override { return TMSParser::ClassInfo(); }
};

// A command without a server: prepare, unprepare and execute write to Log and the first two also
// move the cursor state, so a test can compare the exact order of calls the base class makes.
class TTestCommand : public TSqlCommand {
  JVO_CLASS_META(TTestCommand, TSqlCommand, TTestCommandClass)
 public:
  void ProcessExecError(const std::exception&, bool&) override {}
  void WaitAsyncEnd() override {}
  void SendAttention() override { ++Attentions; }
  int64_t GetRowsAffected() override { return Rows; }
  void SetRowsAffected(int64_t v) override { Rows = v; }
  bool GetPrepared() override { return GetCursorState() >= csPrepared; }
  void Prepare() override {
    Log.push_back("prepare");
    SetCursorState(csPrepared);
  }
  void Unprepare() override {
    Log.push_back("unprepare");
    SetCursorState(csInactive);
  }
  void Execute() override {
    // An entry reads "execute <rows>@<first row> <text>", so "execute 500@4010 batch of 500" is
    // 500 rows starting at row 4010.
    Log.push_back("execute " + std::to_string(FBatchIters) + "@" + std::to_string(FBatchOffset) + " " +
                  StringToUtf8(FSQL));
    // The entry is logged before this check, so a refused execution still shows in Log. The test
    // is on the number of entries, prepares included, not on the number of executions; a negative
    // FailAt turns it off.
    if (FailAt >= 0 && int(Log.size()) > FailAt) throw Exception(u"server refused");
    // Two affected rows per iteration keep the row count apart from the iteration count, so a test
    // can tell which of the two the base class added up.
    Rows = FBatchIters * 2;
  }
  String CreateProcCall(const String&, bool, bool) override { return String(); }
  String BuildBatchSQL(const String&, TParsedSQLType, TDAParamsInfo&, int32_t iters) override {
    // The text carries nothing but the row count, which makes a rebuild for a different batch size
    // visible in Log.
    return u"batch of " + IntToStr(iters);
  }
  // A positive MaxIters forces the batch size; 0 leaves the choice to the base class, whose limits
  // the MaxBatchIters test checks.
  int32_t GetMaxBatchIters() override { return MaxIters > 0 ? MaxIters : TSqlCommand::GetMaxBatchIters(); }

  int Attentions = 0;
  int64_t Rows = -1;
  int32_t MaxIters = 0;
  int FailAt = -1;
  std::vector<std::string> Log;
};

TCRCommand* TTestCommandClass::Create() const { return new TTestCommand(); }

TEST(MSSQLCommandBase, CommandProperties) {
  TTestCommand cmd;
  Variant v;
  // Rows still holds its initial -1 here, which the property has to turn into 0.
  ASSERT_TRUE(cmd.GetProp(prRowsProcessed, v));
  EXPECT_EQ(v.AsInt64(), 0) << "no row count reads as 0";
  cmd.Rows = 7;
  cmd.GetProp(prRowsProcessed, v);
  EXPECT_EQ(v.AsInt64(), 7);
  for (int32_t prop : {prCanReadParams, prIsStoredProc, prUseDescribeParams, prNonBlocking}) {
    cmd.SetProp(prop, true);
    cmd.GetProp(prop, v);
    EXPECT_TRUE(v.AsBoolean()) << prop;
  }
  cmd.SetProp(prCommandTimeout, 30);
  cmd.GetProp(prCommandTimeout, v);
  EXPECT_EQ(v.AsInteger(), 30);
  EXPECT_TRUE(cmd.FIsSProc);
  EXPECT_EQ(cmd.GetCursorState(), csInactive);
  // An unknown property number has to raise, so the message must be something other than "no
  // error".
  EXPECT_NE(Message([&] { cmd.SetProp(9999, 1); }), "no error");
}

TEST(MSSQLCommandBase, BcdMappingChoice) {
  TTestCommand cmd;
  cmd.FEnableBCD = true;
  cmd.FEnableFMTBCD = true;
  EXPECT_TRUE(cmd.CalcEnableBCD());
  // With both flags set only plain BCD is in force; prSensibleBCDMapping is what lets the two be
  // on together.
  EXPECT_FALSE(cmd.CalcEnableFMTBCD()) << "BCD wins unless both may be on";
  cmd.SetProp(prSensibleBCDMapping, true);
  EXPECT_TRUE(cmd.CalcEnableFMTBCD());
}

TEST(MSSQLCommandBase, OutAfterAParameterMakesItInputOutput) {
  TTestCommand cmd;
  // The marker counts in either case and after more than one space. The name :outer starts with
  // the same letters but is a parameter of its own, so neither it nor the :c before it becomes
  // input/output.
  cmd.SetSQL(u"EXEC p :a out, :b  OUT, :c, :outer");
  EXPECT_EQ(StringToUtf8(cmd.SQL()), "EXEC p ? out, ?  OUT, ?, ?");
  ASSERT_EQ(cmd.Params().Count(), 4);
  EXPECT_EQ(cmd.Params().Items(0)->GetParamType(), pdInputOutput);
  EXPECT_EQ(cmd.Params().Items(1)->GetParamType(), pdInputOutput);
  EXPECT_NE(cmd.Params().Items(2)->GetParamType(), pdInputOutput);
  EXPECT_NE(cmd.Params().Items(3)->GetParamType(), pdInputOutput);
}

TEST(MSSQLCommandBase, MaxBatchIters) {
  TTestCommand cmd;
  // With no parameters there is nothing to divide by, and the cap of 1,000 applies alone.
  EXPECT_EQ(cmd.GetMaxBatchIters(), 1000) << "at most 1,000 row values in one statement";
  cmd.ParamsInfo().Add();
  EXPECT_EQ(cmd.GetMaxBatchIters(), 1000);
  cmd.ParamsInfo().Add();
  cmd.ParamsInfo().Add();
  // Three parameters a row bring the limit below the cap: 666 * 3 is 1,998 values, and one more
  // row would make 2,001.
  EXPECT_EQ(cmd.GetMaxBatchIters(), 666);
  // Now there are 2,004 parameters, too many for even one row in a batch, and the result is 0
  // rather than 1.
  for (int i = 0; i < 2001; ++i) cmd.ParamsInfo().Add();
  EXPECT_EQ(cmd.GetMaxBatchIters(), 0) << "row by row";
}

TEST(MSSQLCommandBase, BatchedArrayExecution) {
  TTestCommand cmd, batch;
  cmd.FBatchCommand = &batch;
  cmd.ParamsInfo().Add();
  cmd.ParamsInfo().Add();
  // 4,500 rows from offset 10 with two parameters each go out in batches of 1,000. The four full
  // batches share one prepared statement; the last 500 rows need another text, so the statement is
  // unprepared, rebuilt and prepared again. Offsets run on from the start offset: 10, 1010, 2010,
  // 3010, 4010.
  cmd.InternalExecuteBatch(4500, 10);
  const std::vector<std::string> expected = {
      "prepare",          "execute 1000@10 batch of 1000",   "execute 1000@1010 batch of 1000",
      "execute 1000@2010 batch of 1000", "execute 1000@3010 batch of 1000", "unprepare",
      "prepare",          "execute 500@4010 batch of 500",  "unprepare"};
  EXPECT_EQ(batch.Log, expected);
  // The total is summed over the batches: 4,500 iterations at two rows each.
  EXPECT_EQ(cmd.Rows, 9000);
  EXPECT_EQ(cmd.FParamsProcessed, 4500);

  // A failure unprepares the rebuilt statement too.
  TTestCommand failing;
  cmd.FBatchCommand = &failing;
  // The prepare and the first execute fill the log to two entries; the second execute makes it
  // three and throws, in the middle of the 3,000 rows.
  failing.FailAt = 2;
  EXPECT_EQ(Message([&] { cmd.InternalExecuteBatch(3000, 0); }), "server refused");
  EXPECT_EQ(failing.Log.back(), "unprepare");
  // The batch commands are stack objects destroyed before cmd, so cmd must not still point to one
  // when its own destructor runs.
  cmd.FBatchCommand = nullptr;
}

TEST(MSSQLCommandBase, RowByRowWhenOneRowPerBatch) {
  TTestCommand cmd, batch;
  cmd.FBatchCommand = &batch;
  // The limit is read from the command that owns the rows, not from the batch command, so it is
  // set on cmd.
  cmd.MaxIters = 1;
  cmd.FSQL = u"INSERT INTO t VALUES (?)";
  cmd.InternalExecuteBatch(3, 5);
  // Three entries for three rows: neither a prepare nor an unprepare is logged on this path.
  ASSERT_EQ(batch.Log.size(), 3u);
  // The third row is at offset 5 + 2 = 7, and the "I" is the start of INSERT: the statement's own
  // text is run, not one made by BuildBatchSQL.
  EXPECT_EQ(batch.Log[2].substr(0, 13), "execute 1@7 I");
  // Each execution sets batch.Rows to 2, yet the total is 3, so this path counts executions
  // instead of adding up the batch command's rows.
  EXPECT_EQ(cmd.Rows, 3) << "one row per execution";
  cmd.FBatchCommand = nullptr;
}

TEST(MSSQLCommandBase, BreakExecSendsAttentionWhileExecuting) {
  TTestCommand cmd;
  // Outside csExecuting a break is only remembered in FWaitForBreak; there is no running request
  // to send an attention for.
  cmd.BreakExec();
  EXPECT_EQ(cmd.Attentions, 0);
  EXPECT_TRUE(cmd.FWaitForBreak);
  cmd.SetCursorState(csExecuting);
  cmd.BreakExec();
  EXPECT_EQ(cmd.Attentions, 1);
  bool ok = false;
  auto after = [&](bool success) { ok = success; };
  cmd.FAfterExecute = TBoolProc::FromCallable(&after);
  cmd.FExecuting = true;
  // A null exception pointer stands for success, which is what the callback receives. EndExecute
  // also clears the break request, so it does not carry over to the next execution.
  cmd.EndExecute(nullptr);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(cmd.FExecuting);
  EXPECT_FALSE(cmd.FWaitForBreak);
}

// ---- record set ------------------------------------------------------------

class TTestRecordSet : public TSqlRecordSet {
  using TMeta = TCRRecordSetMeta<TTestRecordSet, TSqlRecordSetClass>;
  JVO_CLASS_META(TTestRecordSet, TSqlRecordSet, TMeta)
 public:
  // Closing happens here, while the overrides of this class can still be called; in a base
  // destructor they no longer could. The catch keeps an exception from leaving the destructor,
  // which would end the test program.
  ~TTestRecordSet() override {
    try {
      Close();
    } catch (...) {
    }
  }
  // This override is why the tests may cast GetCommand() to TTestCommand.
  void CreateCommand() override { SetCommand(new TTestCommand()); }
  bool IsUnicodeField(const TFieldDesc*) override { return Unicode; }
  // Decides whether blobs made for this record set's text fields are Unicode; LongTextBlobs
  // switches it off halfway.
  bool Unicode = true;
};

TEST(MSSQLCommandBase, RecordSetBasics) {
  TTestRecordSet rs;
  EXPECT_EQ(rs.FetchRows(), 25);
  EXPECT_EQ(rs.GetBufferSize(dtInt8, 0), 1);
  EXPECT_EQ(rs.GetBufferSize(dtUInt8, 0), 1);
  EXPECT_EQ(rs.GetBufferSize(dtInt16, 0), 2);
  EXPECT_TRUE(rs.IsBlobDataType(dtLongText));
  EXPECT_TRUE(rs.IsBlobDataType(dtMemo));
  EXPECT_FALSE(rs.IsCaseSensitive());

  auto* cmd = static_cast<TTestCommand*>(rs.GetCommand());
  ASSERT_EQ(rs.SqlCommand(), cmd);
  EXPECT_FALSE(rs.FieldListDependsOnParams());
  // The record set hands this property to its command, and the field list then counts as depending
  // on parameters. prCommandTimeout goes the same way, while prCursorUpdate stays in the record
  // set's own FCursorUpdate.
  rs.SetProp(prIsStoredProc, true);
  EXPECT_TRUE(cmd->FIsSProc);
  EXPECT_TRUE(rs.FieldListDependsOnParams());
  rs.SetProp(prOpenNext, true);
  rs.SetProp(prCommandTimeout, 12);
  rs.SetProp(prCursorUpdate, false);
  Variant v;
  rs.GetProp(prOpenNext, v);
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_EQ(cmd->FCommandTimeout, 12);
  EXPECT_FALSE(rs.FCursorUpdate);
  rs.GetProp(prIsStoredProc, v);
  EXPECT_TRUE(v.AsBoolean());
}

TEST(MSSQLCommandBase, TableNamesAndLookup) {
  TTestRecordSet rs;
  // The last argument is the default catalog. A catalog equal to it in any case is dropped,
  // another one is kept, and empty parts leave no stray dots. Brackets appear only where a name
  // needs them, as the space in "my t" does.
  EXPECT_EQ(StringToUtf8(rs.GenerateTableName(u"DB", u"dbo", u"t", u"db")), "dbo.t");
  EXPECT_EQ(StringToUtf8(rs.GenerateTableName(u"other", u"dbo", u"my t", u"db")), "other.dbo.[my t]");
  EXPECT_EQ(StringToUtf8(rs.GenerateTableName(u"", u"", u"t", u"db")), "t");
  TCRTableInfo* t = rs.TablesInfo()->Add();
  t->SetTableName(u"dbo.Orders");
  EXPECT_EQ(rs.FindTableInfoIdx(u"DBO.ORDERS"), 0);
  EXPECT_EQ(rs.FindTableInfoIdx(u"dbo.Items"), -1);
}

TEST(MSSQLCommandBase, LongTextBlobs) {
  TTestRecordSet rs;
  auto* f = static_cast<TSqlFieldDesc*>(rs.GetFieldDescType()->Create(TTestRecordSet::ClassInfo()));
  f->SetDataType(dtLongText);
  EXPECT_TRUE(f->FIsBlob);
  // The field's slot starts at the first byte of rec and holds a pointer to the blob, not the text
  // itself.
  f->FOffset = 0;
  uint8_t rec[16] = {};
  rs.CreateComplexField(rec, f);
  auto* blob = static_cast<TBlob*>(static_cast<TSharedObject*>(TData::ReadPtr(rec)));
  ASSERT_NE(blob, nullptr);
  EXPECT_TRUE(blob->IsUnicode());
  EXPECT_TRUE(blob->RollbackEnabled());
  blob->AddRef();  // a second holder
  // The blob has two references here. This call gives up one and leaves the slot filled; the next
  // call gives up the last one and sets the slot to null.
  rs.FreeComplexField(rec, f);
  EXPECT_NE(TData::ReadPtr(rec), nullptr) << "the slot stays while another reference lives";
  rs.FreeComplexField(rec, f);
  EXPECT_EQ(TData::ReadPtr(rec), nullptr);
  rs.Unicode = false;
  // Called directly, so there is no record slot and the reference is the test's own to release.
  TBlob* memo = CreateBlobForField(&rs, f);
  EXPECT_FALSE(memo->IsUnicode());
  memo->Release();
  // The descriptor was never added to rs.FFields, so the test has to delete it.
  delete f;
}

TEST(MSSQLCommandBase, KeyFieldsSkipRepeats) {
  TTestRecordSet rs;
  std::vector<TSqlFieldDesc*> fields;
  // Two fields share the name "id" and the base table "t", as when a column is selected twice;
  // only the first may become a key field. "x" is no key at all.
  for (const char16_t* name : {u"id", u"id", u"code", u"x"}) {
    auto* f = static_cast<TSqlFieldDesc*>(rs.GetFieldDescType()->Create(TTestRecordSet::ClassInfo()));
    f->FName = f->FActualName = name;
    f->FBaseTableName = u"t";
    f->FIsKey = String(name) != u"x";
    rs.FFields.Add(f);
    fields.push_back(f);
  }
  // "code" loses its key flag and becomes an auto-increment field, which is enough to have it
  // picked as well.
  fields[2]->FIsKey = false;
  fields[2]->FIsAutoIncrement = true;
  TFieldDescArray keys;
  rs.DetectKeyFieldDescs(keys, true);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], fields[0]);
  EXPECT_EQ(keys[1], fields[2]);
}

TEST(MSSQLCommandBase, UnitProcedures) {
  EXPECT_EQ(Message([] { DatabaseError(u"boom", u"Query1"); }), "Query1: boom");
  EXPECT_EQ(Message([] { DatabaseError(u"boom"); }), "boom");
  EXPECT_EQ(StringToUtf8(StripParamPrefix(u"@a")), "a");
  EXPECT_EQ(StringToUtf8(StripParamPrefix(u"a@")), "a@");
  // Besides the leading @, the length is limited: 2,000 characters come back as 1,000.
  EXPECT_EQ(StripParamPrefix(u"@" + String(2000, u'n')).size(), 1000u);
  const struct {
    const char16_t* in;
    const char* name;
    const char* number;
  } procs[] = {{u"p;12", "p", "12"}, {u"p;x", "p;x", ""}, {u"p;", "p;", ""}, {u"p", "p", ""}, {u"a;1;2", "a;1", "2"}};
  // SplitProcedureNumber changes name in place. It cuts at the last semicolon and only when digits
  // follow, so "a;1;2" gives "a;1" and "2", while "p;x" and "p;" stay whole with an empty number.
  for (const auto& c : procs) {
    String name = c.in, number;
    SplitProcedureNumber(name, number);
    EXPECT_EQ(StringToUtf8(name), c.name);
    EXPECT_EQ(StringToUtf8(number), c.number);
  }
  EXPECT_TRUE(ParenthesesBalanced(u"f(a(b))"));
  EXPECT_FALSE(ParenthesesBalanced(u"f(a"));
  uint8_t g[16];
  ParseGUIDText(u" 00112233-4455-6677-8899-AABBCCDDEEFF ", g);
  // The first group is stored with its low byte first, so 00112233 becomes 33 22 11 00. The blanks
  // around the text are accepted.
  EXPECT_EQ(test::Hex(g, 4), "33 22 11 00");
  EXPECT_EQ(Message([&] { ParseGUIDText(u"nope", g); }), "'nope' is not a valid GUID value");
}

TEST(MSSQLCommandBase, TablesFromTheSelectText) {
  const struct {
    const char16_t* sql;
    // Expected tables as name/alias, separated by blanks, with nothing after the slash when there
    // is no alias. An alias on a parenthesised join replaces those inside it, so both tables get
    // g. Tables inside a derived table or a WITH body are not listed, but the WITH name itself is.
    // The selects of a UNION all contribute.
    const char* tables;  // name/alias ...
  } cases[] = {
      {u"SELECT * FROM dbo.T1 a JOIN T2 b ON a.id = b.id", "dbo.T1/a T2/b"},
      {u"SELECT * FROM mydb.dbo.T1", "dbo.T1/"},
      {u"SELECT * FROM other.dbo.[T 1] AS x", "other.dbo.[T 1]/x"},
      {u"SELECT x FROM t1, t2 AS z WHERE 1=1 UNION SELECT y FROM t3 ORDER BY 1", "t1/ t2/z t3/"},
      {u"SELECT * FROM (t1 a JOIN t2 b ON a.x = b.x) g", "t1/g t2/g"},
      {u"SELECT * FROM (SELECT * FROM inner1) d, t2", "t2/"},
      {u"SELECT * FROM t1 LEFT OUTER JOIN t2 ON t1.a = t2.a", "t1/ t2/"},
      {u"WITH c AS (SELECT * FROM q) SELECT * FROM c", "c/"},
      {u"SELECT 1", ""},
      {u"SELECT * FROM dbo.[order]", "dbo.order/"},  // quoted only where characters need it
  };
  const auto tablesOf = [](TTestRecordSet& rs) {
    std::string got;
    for (int i = 0; i < rs.TablesInfo()->Count(); ++i) {
      const TCRTableInfo* t = rs.TablesInfo()->GetItem(i);
      got += (got.empty() ? "" : " ") + StringToUtf8(t->FTableName) + "/" + StringToUtf8(t->FTableAlias);
    }
    return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.sql));
    TTestRecordSet rs;
    rs.GetCommand()->SetSQL(c.sql);
    // The default catalog is given in capitals while a case writes "mydb", so dropping it must
    // ignore case.
    FillTablesInfoFromSQL(&rs, u"MYDB");
    EXPECT_EQ(tablesOf(rs), c.tables);
    // The list starts empty here, so the flag is set exactly when the statement added a table.
    EXPECT_EQ(rs.FTableInfoWasModified, rs.TablesInfo()->Count() > 0);
  }
  // One record set over the statements in turn, each read twice: what was
  // read for one statement does not stay for the next.
  TTestRecordSet shared;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // The second pass repeats the same text on a cleared list, and the second round returns to
      // each statement after all the others have been read.
      for (int twice = 0; twice < 2; ++twice) {
        SCOPED_TRACE(StringToUtf8(c.sql));
        shared.TablesInfo()->Clear();
        shared.GetCommand()->SetSQL(c.sql);
        FillTablesInfoFromSQL(&shared, u"MYDB");
        EXPECT_EQ(tablesOf(shared), c.tables);
      }
    }
  }
  // Both names end in a dot with no table part after it, which must raise rather than add a
  // nameless entry.
  for (const char16_t* sql : {u"SELECT * FROM .", u"SELECT * FROM db.."}) {
    TTestRecordSet empty;
    empty.GetCommand()->SetSQL(sql);
    EXPECT_EQ(Message([&] { FillTablesInfoFromSQL(&empty, u"db"); }), "TableName cannot be empty") << StringToUtf8(sql);
  }
  // The base table of a view: the one entry becomes the view, under the
  // name the statement writes.
  TTestRecordSet rs;
  // One entry beforehand and one differently named table in the statement: the entry is reused, so
  // nothing is added and the modified flag stays off.
  rs.TablesInfo()->Add()->SetTableName(u"dbo.BaseT");
  rs.GetCommand()->SetSQL(u"SELECT * FROM v1");
  FillTablesInfoFromSQL(&rs, u"db");
  ASSERT_EQ(rs.TablesInfo()->Count(), 1);
  EXPECT_TRUE(rs.TablesInfo()->GetItem(0)->FIsView);
  EXPECT_EQ(StringToUtf8(rs.TablesInfo()->GetItem(0)->FTableAlias), "v1");
  EXPECT_FALSE(rs.FTableInfoWasModified);
}

// The same statement run again on the same record set, its table list not
// cleared in between (as a command run many times keeps it): each run
// leaves the list as applying the FROM list to it leaves it, whether the
// last run changed it or not, and whatever changed the list, the
// statement or the default catalog in between.
TEST(MSSQLCommandBase, TablesInfoFromSQLRunAgain) {
  const auto tablesOf = [](TTestRecordSet& rs) {
    std::string got;
    for (int i = 0; i < rs.TablesInfo()->Count(); ++i) {
      const TCRTableInfo* t = rs.TablesInfo()->GetItem(i);
      // Here a trailing "v" is the view flag and not part of the alias: "blast/v" has an empty
      // alias, "dbo.T1/av" has alias a. The " +" at the end shows that the run set the modified
      // flag.
      got += (got.empty() ? "" : " ") + StringToUtf8(t->FTableName) + "/" + StringToUtf8(t->FTableAlias) +
             (t->FIsView ? "v" : "");
    }
    return got + (rs.FTableInfoWasModified ? " +" : "");
  };
  struct TCase {
    const char16_t* Sql;
    // Only the first run adds entries and shows "+"; later ones find each table by name and alias.
    // That is why t under a and t under b remain two entries instead of merging or growing.
    std::vector<const char*> Runs;  // the tables after each run, "+": modified
  } cases[] = {
      {u"SELECT * FROM blast", {"blast/v +", "blast/v", "blast/v", "blast/v"}},
      {u"SELECT * FROM dbo.T1 a JOIN T2 b ON a.id = b.id", {"dbo.T1/av T2/bv +", "dbo.T1/av T2/bv", "dbo.T1/av T2/bv"}},
      {u"SELECT * FROM t a JOIN t b ON a.x = b.x", {"t/av t/bv +", "t/av t/bv", "t/av t/bv"}},
      {u"SELECT 1", {"", "", ""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TTestRecordSet rs;
    rs.GetCommand()->SetSQL(c.Sql);
    for (size_t run = 0; run < c.Runs.size(); ++run) {
      FillTablesInfoFromSQL(&rs, u"MYDB");
      EXPECT_EQ(tablesOf(rs), c.Runs[run]) << "run " << run + 1;
    }
  }
  // Whatever changes between two runs is met by the next one.
  struct TChange {
    const char* What;
    std::function<void(TTestRecordSet&)> Change;
    // The list after one more run. An alias the statement gives is restored, but a cleared view
    // flag stays cleared. Entries the statement no longer names are kept without their alias: the
    // renamed T9 loses b while T2 is added again at the end, and a shorter FROM list leaves
    // "T2/v".
    const char* After;
  } changes[] = {
      {"an alias", [](TTestRecordSet& rs) { rs.TablesInfo()->GetItem(0)->SetTableAlias(u"q"); }, "dbo.T1/av T2/bv"},
      {"a view flag", [](TTestRecordSet& rs) { rs.TablesInfo()->GetItem(1)->FIsView = false; }, "dbo.T1/av T2/b"},
      {"a table added", [](TTestRecordSet& rs) { rs.TablesInfo()->Add()->SetTableName(u"T3"); },
       "dbo.T1/av T2/bv T3/"},
      {"the list cleared", [](TTestRecordSet& rs) { rs.TablesInfo()->Clear(); }, "dbo.T1/av T2/bv +"},
      {"a table renamed", [](TTestRecordSet& rs) { rs.TablesInfo()->GetItem(1)->SetTableName(u"T9"); },
       "dbo.T1/av T9/v T2/bv +"},
      {"the statement", [](TTestRecordSet& rs) { rs.GetCommand()->SetSQL(u"SELECT * FROM dbo.T1 a"); },
       "dbo.T1/av T2/v"},
      {"the statement, naming the default catalog", [](TTestRecordSet& rs) { rs.GetCommand()->SetSQL(u"SELECT * FROM MYDB.dbo.T1 a, T2 b"); },
       "dbo.T1/av T2/bv"},
  };
  for (const TChange& c : changes) {
    SCOPED_TRACE(c.What);
    TTestRecordSet rs;
    rs.GetCommand()->SetSQL(u"SELECT * FROM dbo.T1 a JOIN T2 b ON a.id = b.id");
    // After three runs the list has settled at "dbo.T1/av T2/bv" and a run no longer modifies it,
    // so differences come from the change alone.
    for (int run = 0; run < 3; ++run) FillTablesInfoFromSQL(&rs, u"MYDB");
    c.Change(rs);
    FillTablesInfoFromSQL(&rs, u"MYDB");
    EXPECT_EQ(tablesOf(rs), c.After);
  }
  // The default catalog: the name of the one table, in a database that is
  // no longer the default one, differs from the entry's, which becomes
  // the view of it.
  TTestRecordSet rs;
  rs.GetCommand()->SetSQL(u"SELECT * FROM MYDB.dbo.T1");
  for (int run = 0; run < 3; ++run) FillTablesInfoFromSQL(&rs, u"MYDB");
  EXPECT_EQ(tablesOf(rs), "dbo.T1/v");
  FillTablesInfoFromSQL(&rs, u"OTHER");
  // Read as name dbo.T1, alias MYDB.dbo.T1 and the view flag: the entry keeps its name, and the
  // full name from the statement becomes its alias.
  EXPECT_EQ(tablesOf(rs), "dbo.T1/MYDB.dbo.T1v");
}

// A long FROM list (426 tables of one UNION ALL statement, the last one
// again under another alias) gives every table in order, run after run,
// and both indexes find each by its name (any case) and alias once the
// list is applied, also after a statement that failed halfway through.
TEST(MSSQLCommandBase, TablesOfALongFromList) {
  constexpr int kTables = 426;
  String sql;
  std::string expected;
  for (int i = 0; i < kTables; ++i) {
    const String n = IntToStr(i);
    // Even tables get an alias and odd ones none, so the text starts "dbo.T0 a0", "dbo.T1",
    // "dbo.T2 a2".
    sql += (i == 0 ? u"" : u" UNION ALL ") + String(u"SELECT a FROM dbo.T") + n + (i % 2 == 0 ? u" a" + n : u"");
    expected += (i == 0 ? "" : " ") + std::string("dbo.T") + std::to_string(i) + "/" +
                (i % 2 == 0 ? "a" + std::to_string(i) : "") + "v";
  }
  // The second dbo.T0 has another alias and so gets an entry of its own, at index 426.
  sql += u" UNION ALL SELECT a FROM dbo.T0 z";
  expected += " dbo.T0/zv";
  const auto check = [&](TTestRecordSet& rs, const char* modified) {
    std::string got;
    TCRTablesInfo* tables = rs.TablesInfo();
    for (int i = 0; i < tables->Count(); ++i) {
      const TCRTableInfo* t = tables->GetItem(i);
      got += (got.empty() ? "" : " ") + StringToUtf8(t->FTableName) + "/" + StringToUtf8(t->FTableAlias) +
             (t->FIsView ? "v" : "");
    }
    EXPECT_EQ(got + (rs.FTableInfoWasModified ? " +" : ""), expected + modified);
    // Checked before the lookups, as the indexes below mean something only when the list has this
    // length.
    ASSERT_EQ(tables->Count(), kTables + 1);
    for (int i = 0; i < kTables; ++i) {
      // The prefix is written in the opposite case to the list. For i = 0 two entries match, and
      // the first one, index 0, has to be returned.
      EXPECT_EQ(tables->IndexByName(u"DBO.t" + IntToStr(i)), i);
      if (i % 2 == 0) {
        EXPECT_EQ(tables->IndexByAlias(u"A" + IntToStr(i)), i);
      }
    }
    EXPECT_EQ(tables->IndexByAlias(u"z"), kTables);
    // The table numbers end at 425; entry 426 is dbo.T0 again.
    EXPECT_EQ(tables->IndexByName(u"dbo.T426"), -1);
  };
  TTestRecordSet rs;
  rs.GetCommand()->SetSQL(sql);
  for (const char* modified : {" +", "", ""}) {
    FillTablesInfoFromSQL(&rs, u"MYDB");
    check(rs, modified);
  }
  // The bad name comes last, so the error is raised after the 427 good tables have been read.
  // Running the good statement again must find the list and both indexes intact, with nothing to
  // modify.
  rs.GetCommand()->SetSQL(sql + u" UNION ALL SELECT a FROM db..");
  EXPECT_EQ(Message([&] { FillTablesInfoFromSQL(&rs, u"MYDB"); }), "TableName cannot be empty");
  rs.GetCommand()->SetSQL(sql);
  FillTablesInfoFromSQL(&rs, u"MYDB");
  check(rs, "");
  rs.TablesInfo()->Add()->SetTableName(u"dbo.Later");
  // An entry added straight to the list is found by name without another run, at index 427.
  EXPECT_EQ(rs.TablesInfo()->IndexByName(u"DBO.LATER"), kTables + 1);
  // Names compare as the list compares them: with a to z folded unless it
  // is case sensitive.
  for (const bool caseSensitive : {false, true}) {
    TTestRecordSet one;
    one.TablesInfo()->SetCaseSensitive(caseSensitive);
    one.GetCommand()->SetSQL(u"SELECT a FROM T UNION ALL SELECT a FROM t x UNION ALL SELECT a FROM T y");
    FillTablesInfoFromSQL(&one, u"MYDB");
    std::string got;
    for (int i = 0; i < one.TablesInfo()->Count(); ++i)
      got += StringToUtf8(one.TablesInfo()->GetItem(i)->FTableName) + "/" +
             StringToUtf8(one.TablesInfo()->GetItem(i)->FTableAlias) + " ";
    // An entry without an alias takes the alias of the next mention of its name; one that already
    // has another alias leads to a new entry. Ignoring case, T takes x from "t x" and "T y" is
    // added. With case, "t x" is a different table and is added, and T takes y.
    EXPECT_EQ(got, caseSensitive ? "T/y t/x " : "T/x T/y ") << caseSensitive;
  }
}

TEST(MSSQLCommandBase, ParameterHelpers) {
  TTestCommand cmd;
  InsertParam(&cmd, 0, u"b", pdInput, dtInt32, Variant(2));
  // Inserted at index 0 again, so "a" moves in front of "b".
  InsertParam(&cmd, 0, u"a", pdOutput, dtInt32, Variant(1));
  ASSERT_EQ(cmd.Params().Count(), 2);
  EXPECT_EQ(StringToUtf8(cmd.Params().Items(0)->GetName()), "a");
  EXPECT_EQ(cmd.Params().Items(0)->GetParamType(), pdOutput);
  const Variant* v = GetParamItemValuePtr(&cmd, 1, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->AsInteger(), 2);
  SetParamItemNull(&cmd, 1, 0, true);
  // For a null item the address itself is compared: callers get the one shared null value, not
  // null storage belonging to the parameter.
  EXPECT_EQ(GetParamItemValuePtr(&cmd, 1, 0), &SharedNullVariant());
  EXPECT_TRUE(SharedNullVariant().IsNull());
  // Removes one parameter starting at index 0, which leaves "b".
  DeleteParams(&cmd, 0, 1);
  ASSERT_EQ(cmd.Params().Count(), 1);
  EXPECT_EQ(StringToUtf8(cmd.Params().Items(0)->GetName()), "b");
  cmd.FOpenNext = true;
  // The second argument chooses the flag: true reads FOpenNext, and false reads another one, which
  // is still off.
  EXPECT_TRUE(GetCommandFlag(&cmd, true));
  EXPECT_FALSE(GetCommandFlag(&cmd, false));
}

TEST(MSSQLCommandBase, FetchAllOncePerResult) {
  TTestRecordSet rs;
  auto* cmd = static_cast<TTestCommand*>(rs.GetCommand());
  // The state is set by hand because nothing was executed; FetchAll decides by the cursor state
  // alone whether to start, moving csExecuted on to csFetchingAll.
  cmd->SetCursorState(csExecuted);
  rs.FetchAll();
  EXPECT_EQ(cmd->GetCursorState(), csFetchingAll);
  cmd->SetCursorState(csFetched);
  rs.FetchAll();
  EXPECT_EQ(cmd->GetCursorState(), csFetched) << "a fetched result is not fetched again";
}

}  // namespace
}  // namespace jvo
