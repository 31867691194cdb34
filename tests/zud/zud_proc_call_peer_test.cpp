// The request that learns a stored procedure's parameters, and the describe
// of untyped parameters, on the server kinds that take other texts: a
// temporary (#) procedure lives in tempdb, a server speaking 7.1 is asked
// with the "db..name" form, and the cloud edition (SERVERPROPERTY('EDITION')
// = 'SQL Azure') has its own procedure and describes parameters with
// sp_describe_undeclared_parameters whatever the protocol version. The
// loopback test server's rpc and batch events show what went out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/testserver_process.h"
#include "zud/mssql_connection.h"
#include "zud/zud_command.h"
#include "zud/zud_record_set.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

using test::JsonNumber;
using test::JsonString;

constexpr const char* kProcCallProc =
    "CREATE PROCEDURE dp @n int, @s nvarchar(30) OUTPUT AS BEGIN SET @s = @s + N'!'; SELECT @n AS n; RETURN 3 END";

std::string Names(TParamDescs& Ps) {
  std::string out;
  for (int32_t i = 0; i < Ps.Count(); ++i) out += (i ? "," : "") + StringToUtf8(Ps.Items(i)->GetName());
  return out;
}

// The rpc events' procedure names, oldest first.
std::vector<std::string> RpcNames(const test::TPeerServer& Srv) {
  std::vector<std::string> out;
  for (const std::string& e : Srv.Events("rpc")) out.push_back(JsonString(e, "name"));
  return out;
}

TEST(ZudProcCallPeer, TemporaryProcedureIsDescribedInTempdb) {
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  auto c = srv.Connect();
  c->ExecuteSQL(u"CREATE PROCEDURE #tp @a int AS SELECT @a AS a");
  const size_t before = RpcNames(srv).size();
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(c.get());
  // The name is bracketed in the call ("#" is no identifier character).
  EXPECT_EQ(cmd->CreateProcCall(u"#tp", true, false), u"EXEC :RETURN_VALUE = [#tp] :a");
  EXPECT_EQ(Names(cmd->Params()), "RETURN_VALUE,a");
  const auto names = RpcNames(srv);
  ASSERT_EQ(names.size(), before + 1);
  EXPECT_EQ(names.back(), "[tempdb].[sys].[sp_procedure_params_rowset]");
  // The name goes as written, # included.
  const std::string rpc = srv.Events("rpc").back();
  EXPECT_NE(rpc.find("\"value\": \"#tp\""), std::string::npos) << rpc;
  // A plain name is looked up in the current database, one starting with
  // "#" but nothing more is not a temporary procedure.
  cmd->CreateProcCall(u"#", true, false);
  cmd->CreateProcCall(u"dp", true, false);
  const auto later = RpcNames(srv);
  ASSERT_EQ(later.size(), names.size() + 2);
  EXPECT_EQ(later[names.size()], "[master].[sys].[sp_procedure_params_rowset]");
  EXPECT_EQ(later[names.size() + 1], "[master].[sys].[sp_procedure_params_rowset]");
}

TEST(ZudProcCallPeer, BelowTds72TheProcedureIsAskedInTheDotDotForm) {
  test::TPeerServer srv({"--tds", "7.1", "--procedure", kProcCallProc});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  auto c = srv.Connect();
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(c.get());
  EXPECT_EQ(cmd->CreateProcCall(u"dp", true, false), u"EXEC :RETURN_VALUE = dp :n, :s");
  EXPECT_EQ(Names(cmd->Params()), "RETURN_VALUE,n,s");
  const auto names = RpcNames(srv);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "[master]..sp_procedure_params_rowset");

  // The call itself goes out by name with the parameters the server gave.
  TParamDescs& ps = cmd->Params();
  ps.FindParam(u"n")->SetValue(int32_t(7));
  ps.FindParam(u"s")->SetValue(String(u"hi"));
  cmd->Execute();
  EXPECT_EQ(ps.FindParam(u"RETURN_VALUE")->GetValue().AsInteger(), 3);
  EXPECT_EQ(ps.FindParam(u"s")->GetValue().AsString(), u"hi!");
  ASSERT_EQ(RpcNames(srv).size(), 2u);
  EXPECT_EQ(RpcNames(srv)[1], "dp");
}

TEST(ZudProcCallPeer, CloudEditionHasItsOwnProcedureAndDescribeRequest) {
  test::TPeerServer srv({"--tds", "7.3B", "--edition", "SQL Azure", "--procedure", kProcCallProc});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  auto c = srv.Connect();
  EXPECT_TRUE(c->IsSQLAzureEdition());

  // The procedure's parameters: the cloud's own procedure, which this
  // server does not have (it answers 2812); the failure reaches the caller.
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(c.get());
  EXPECT_ANY_THROW(cmd->CreateProcCall(u"dp", true, false));
  auto names = RpcNames(srv);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "sys.sp_procedure_params_managed");
  const std::string rpc = srv.Events("rpc")[0];
  EXPECT_NE(rpc.find("\"value\": \"dp\""), std::string::npos) << rpc;

  // Untyped parameters below 7.4: described by sp_describe_undeclared_
  // parameters as from 7.4 on, not by an FMTONLY probe.
  c->ExecuteSQL(u"CREATE TABLE t (a int, s nvarchar(20))");
  c->ExecuteSQL(u"INSERT INTO t VALUES (1, N'one'), (2, N'two')");
  const size_t batches = srv.BatchTexts().size();
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(c.get());
  rs->SetSQL(u"SELECT s FROM t WHERE a = :a");
  TParamDesc* p = rs->GetCommand()->Params().FindParam(u"a");
  ASSERT_NE(p, nullptr);
  p->SetValue(int32_t(2));
  rs->Open();
  EXPECT_EQ(p->GetDataType(), dtInt32);
  void* rec = rs->AllocRecBuf();
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  ASSERT_FALSE(rs->Eof());
  Variant v;
  rs->GetFieldAsVariant(rs->Fields().FindField(u"s"), rec, v);
  EXPECT_EQ(v.AsString(), u"two");
  rs->FreeRecBuf(rec);
  rs->Close();
  names = RpcNames(srv);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "sys.sp_describe_undeclared_parameters");
  EXPECT_EQ(JsonNumber(srv.Events("rpc")[2], "procid"), 10);
  for (size_t i = batches; i < srv.BatchTexts().size(); ++i)
    EXPECT_EQ(srv.BatchTexts()[i].find("FMTONLY"), std::string::npos) << srv.BatchTexts()[i];
}

// ReadInts: the integer column of every row of the current result, "1/2".
std::string ReadInts(TTDS7RecordSet& Rs) {
  std::string out;
  void* rec = Rs.AllocRecBuf();
  Rs.SetToBegin();
  for (;;) {
    Rs.GetNextRecord(rec);
    if (Rs.Eof()) break;
    Variant v;
    Rs.GetFieldAsVariant(Rs.Fields().Items(0), rec, v);
    out += (out.empty() ? "" : "/") + std::to_string(v.AsInt64());
  }
  Rs.FreeRecBuf(rec);
  return out;
}

// Inside a procedure called by RPC, and inside sp_executesql, each statement
// ends with DONEINPROC: an empty result (a SELECT without rows) stays a result
// of its own, and the next one's rows are not read as its rows, also when
// statements without a result come between them.
TEST(ZudProcCallPeer, EmptyResultInsideAProcedureIsOneOfItsOwn) {
  test::TPeerServer srv(
      {"--procedure", "CREATE TABLE e (y int)", "--procedure", "CREATE TABLE seen (y int)", "--procedure",
       "CREATE PROCEDURE em @p int AS BEGIN SELECT y FROM e WHERE 1=0; INSERT INTO seen VALUES (@p); "
       "SELECT @p AS one; SELECT y FROM e END"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  auto c = srv.Connect();
  const struct {
    const char16_t* Sql;
    const char* Proc;  // the rpc event's name
  } kCases[] = {
      {u"EXEC em :p", "em"},
      {u"SELECT y FROM e WHERE 1=0; SELECT :p AS one; SELECT y FROM e", "sp_executesql"},
  };
  for (const auto& k : kCases) {
    for (bool fetchAll : {true, false}) {
      SCOPED_TRACE(std::string(k.Proc) + (fetchAll ? " fetch all" : " by block"));
      auto rs = std::make_unique<TTDS7RecordSet>();
      rs->SetConnection(c.get());
      rs->SetSQL(k.Sql);
      rs->FFetchAll = fetchAll;
      TParamDesc* p = rs->GetCommand()->Params().FindParam(u"p");
      ASSERT_NE(p, nullptr);
      p->SetDataType(dtInt32);
      p->SetParamType(pdInput);
      p->SetValue(int32_t(5));
      rs->Open();
      ASSERT_EQ(rs->Fields().Count(), 1);
      EXPECT_NE(rs->Fields().FindField(u"y"), nullptr);
      EXPECT_EQ(ReadInts(*rs), "");
      ASSERT_TRUE(test::OpenNextResult(*rs));
      ASSERT_EQ(rs->Fields().Count(), 1);
      EXPECT_NE(rs->Fields().FindField(u"one"), nullptr);
      EXPECT_EQ(ReadInts(*rs), "5");
      ASSERT_TRUE(test::OpenNextResult(*rs));
      EXPECT_NE(rs->Fields().FindField(u"y"), nullptr);
      EXPECT_EQ(ReadInts(*rs), "");
      EXPECT_FALSE(rs->HasNextResult());
      rs->Close();
      const auto rpcs = srv.Events("rpc");
      ASSERT_FALSE(rpcs.empty());
      const std::string name = JsonString(rpcs.back(), "name");
      EXPECT_TRUE(name == k.Proc || (name.empty() && std::string(k.Proc) == "sp_executesql")) << name;
    }
  }
}

}  // namespace
}  // namespace jvo
