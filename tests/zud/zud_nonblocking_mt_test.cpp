// Non-blocking commands and record sets against the loopback test server
// (testserver/, Python): a record set whose rows are fetched on a worker
// thread while the caller reads the ones already there, a command whose
// response is read on a worker while Execute has returned, the cancel of
// both with an attention, closing and freeing a record set in the middle of
// its background fetch, and server errors met by the worker. The long
// result is slowed down by the server (a pause between packets) so that the
// worker is still busy when the caller looks. A missing python3 fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "login_fixture.h"
#include "support/peers.h"
#include "zud/mssql_connection.h"
#include "zud/mssql_errors.h"
#include "zud/zud_command.h"
#include "zud/zud_fixture.h"
#include "zud/zud_link.h"
#include "zud/zud_record_set.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;

// The long query: 100,000 rows numbered 0 .. 99999 in order, 2 ms between
// its packets. "d e" appears in no other statement of these tests. The
// server sends such a slowed response whole and sees an attention only
// after it. kLiveQuery, the same rows 1 ms apart, is cancelled between two
// packets: paced so that the worker cannot have read the last row before
// the caller cancels, however slowly the caller's thread runs.
constexpr const char16_t* kLongQuery =
    u"SELECT a.i * 10000 + b.i * 1000 + c.i * 100 + d.i * 10 + e.i AS n, b.s "
    u"FROM d a, d b, d c, d d, d e ORDER BY n";
constexpr const char16_t* kLiveQuery =
    u"SELECT a.i * 10000 + b.i * 1000 + c.i * 100 + x.i * 10 + y.i AS n, b.s "
    u"FROM d a, d b, d c, d x, d y ORDER BY n";

test::TPeerServer* NewServer() {
  return new test::TPeerServer({"--fault", "kind=pause,delay=0.002,match=d e,count=1000", "--fault",
                                      "kind=slow,delay=0.001,match=x.i,count=1000"});
}

std::unique_ptr<TMSSQLConnection> Connect(const test::TPeerServer& Srv) {
  auto c = Srv.Connect();
  c->ExecuteSQL(u"CREATE TABLE d (i int, s varchar(40))");
  c->ExecuteSQL(u"INSERT INTO d VALUES (0,'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'),(1,'b'),(2,'c'),(3,'d'),(4,'e'),"
                u"(5,'f'),(6,'g'),(7,'h'),(8,'i'),(9,'j')");
  return c;
}

std::unique_ptr<TTDS7RecordSet> NewRecordSet(TMSSQLConnection& C, const String& SQL, bool NonBlocking = true) {
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(&C);
  rs->SetSQL(SQL);
  rs->SetProp(prNonBlocking, NonBlocking);
  return rs;
}

std::unique_ptr<TTDS7Command> NewCommand(TMSSQLConnection& C, const String& SQL) {
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(&C);
  cmd->SetSQL(SQL);
  cmd->SetProp(prNonBlocking, true);
  return cmd;
}

// Count: the single integer a query answers (a blocking record set).
int64_t Count(TMSSQLConnection& C, const String& SQL) {
  auto rs = NewRecordSet(C, SQL, false);
  rs->Open();
  void* rec = rs->AllocRecBuf();
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  EXPECT_FALSE(rs->Eof());
  Variant v;
  rs->GetFieldAsVariant(rs->Fields().Items(0), rec, v);
  rs->FreeRecBuf(rec);
  return v.AsInt64();
}

// TReader: reads the record set's rows one by one through field access.
struct TReader {
  explicit TReader(TTDS7RecordSet& Rs) : R(Rs), Rec(Rs.AllocRecBuf()) { R.SetToBegin(); }
  ~TReader() { R.FreeRecBuf(Rec); }
  // Next: the value of the first field of the next row; False at the end.
  bool Next(int64_t& N) {
    R.GetNextRecord(Rec);
    if (R.Eof()) return false;
    Variant v;
    R.GetFieldAsVariant(R.Fields().Items(0), Rec, v);
    N = v.AsInt64();
    return true;
  }
  TTDS7RecordSet& R;
  void* Rec;
};

struct TAfterExecute {
  void Done(bool Ok) {
    Succeeded = Ok;
    Calls.fetch_add(1);
  }
  std::atomic<int> Calls{0};
  std::atomic<bool> Succeeded{false};
};

TEST(ZudNonBlocking, OpenReturnsBeforeTheRowsWhichThenAllArriveInOrderWhileTheCallerReads) {
  std::unique_ptr<test::TPeerServer> srv(NewServer());
  ASSERT_GT(srv->Port(), 0);
  auto c = Connect(*srv);
  auto rs = NewRecordSet(*c, kLongQuery);
  std::atomic<int> afterFetch{0};
  auto onAfterFetch = [&] { afterFetch.fetch_add(1); };
  rs->FOnAfterFetch = TAfterFetchProc::FromCallable(&onAfterFetch);
  rs->Open();
  // Open has returned with the rows still coming.
  EXPECT_TRUE(rs->BackgroundFetching());
  EXPECT_LT(rs->GetRecordCount(), kRows);
  EXPECT_FALSE(c->GetLink()->IsConnectionFree());

  TReader r(*rs);
  int64_t n = -1, expected = 0;
  int readWhileFetching = 0;
  while (r.Next(n)) {
    if (n != expected) break;
    ++expected;
    if (rs->BackgroundFetching()) ++readWhileFetching;
  }
  EXPECT_EQ(expected, kRows) << "row " << expected << " was " << n;
  EXPECT_GT(readWhileFetching, 0);
  rs->WaitForFetch();
  EXPECT_FALSE(rs->BackgroundFetching());
  EXPECT_EQ(rs->GetRecordCount(), kRows);
  EXPECT_GT(afterFetch.load(), 1);
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), csFetched);
  // The whole result has been read: the link is free for the next query.
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM d"), 10);
  // The record set reads the same rows again after a reopen.
  rs->Close();
  rs->Open();
  rs->WaitForFetch();
  EXPECT_EQ(rs->GetRecordCount(), kRows);
  // A local sort waits for the last row: the worker sorts at its end.
  auto sorted = NewRecordSet(*c, kLongQuery);
  sorted->SetIndexFieldNames(u"n DESC");
  sorted->Open();
  EXPECT_TRUE(sorted->BackgroundFetching());
  sorted->WaitForFetch();
  {
    TReader s(*sorted);
    ASSERT_TRUE(s.Next(n));
    EXPECT_EQ(n, kRows - 1);
    ASSERT_TRUE(s.Next(n));
    EXPECT_EQ(n, kRows - 2);
  }
  // An empty result: the worker finds no row.
  auto empty = NewRecordSet(*c, u"SELECT i FROM d WHERE i > 100");
  empty->Open();
  TReader e(*empty);
  EXPECT_FALSE(e.Next(n));
  empty->WaitForFetch();
  EXPECT_EQ(empty->GetRecordCount(), 0);
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
}

TEST(ZudNonBlocking, BreakExecDuringABackgroundFetchCancelsTheResultAndTheLinkStaysUsable) {
  std::unique_ptr<test::TPeerServer> srv(NewServer());
  ASSERT_GT(srv->Port(), 0);
  auto c = Connect(*srv);
  auto rs = NewRecordSet(*c, kLiveQuery);
  rs->Open();
  {
    TReader r(*rs);
    int64_t n = -1;
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(r.Next(n));
      ASSERT_EQ(n, i);
    }
  }
  const auto start = Clock::now();
  rs->GetCommand()->BreakExec();
  rs->WaitForFetch();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // a hang guard with room for a busy machine
  EXPECT_EQ(srv->Events("attention").size(), 1u);
  // The rows that came before the server stopped are there, in order.
  const int32_t got = rs->GetRecordCount();
  EXPECT_GE(got, 100);
  EXPECT_LT(got, kRows);
  TReader r(*rs);
  int64_t n = -1, expected = 0;
  while (r.Next(n) && n == expected) ++expected;
  EXPECT_EQ(expected, got) << "row " << expected << " was " << n;
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM d"), 10);
  // A BreakExec once every row is in sends nothing.
  auto small = NewRecordSet(*c, u"SELECT i FROM d");
  small->Open();
  small->WaitForFetch();
  small->GetCommand()->BreakExec();
  EXPECT_EQ(srv->Events("attention").size(), 1u);
  EXPECT_EQ(small->GetRecordCount(), 10);
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM d"), 10);
}

TEST(ZudNonBlocking, ClosingOrFreeingARecordSetInTheMiddleOfItsFetchLeavesTheLinkUsable) {
  std::unique_ptr<test::TPeerServer> srv(NewServer());
  ASSERT_GT(srv->Port(), 0);
  auto c = Connect(*srv);
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    auto rs = NewRecordSet(*c, kLiveQuery);
    rs->Open();
    ASSERT_TRUE(rs->BackgroundFetching());
    if (mode > 0) {
      TReader r(*rs);
      int64_t n = -1;
      ASSERT_TRUE(r.Next(n));
      EXPECT_EQ(n, 0);
    }
    const auto start = Clock::now();
    if (mode == 2) {
      rs.reset();
    } else {
      rs->Close();
      EXPECT_FALSE(rs->BackgroundFetching());
      EXPECT_EQ(rs->GetCommand()->GetCursorState(), csInactive);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // a hang guard with room for a busy machine
    EXPECT_TRUE(c->GetLink()->IsConnectionFree());
    EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM d"), 10);
    if (rs) {
      // Open again after the close: every row once more.
      rs->Open();
      rs->WaitForFetch();
      EXPECT_EQ(rs->GetRecordCount(), kRows);
    }
  }
  EXPECT_EQ(srv->Events("attention").size(), 3u);
}

TEST(ZudNonBlocking, AServerErrorOfTheBackgroundFetchReachesTheCaller) {
  std::unique_ptr<test::TPeerServer> srv(NewServer());
  ASSERT_GT(srv->Port(), 0);
  auto c = Connect(*srv);
  // The error comes after the first rows, while the worker reads.
  const String sql = u"SELECT a.i * 1000 + b.i * 100 + c.i * 10 + d.i AS n, 10 / (5 - a.i) AS q "
                     u"FROM d a, d b, d c, d d";
  // Through the caller's reading.
  {
    auto rs = NewRecordSet(*c, sql);
    rs->Open();
    TReader r(*rs);
    int64_t n = -1;
    int rows = 0;
    const std::string msg = test::Message([&] {
      while (r.Next(n)) ++rows;
    });
    EXPECT_NE(msg.find("Divide by zero error encountered."), std::string::npos) << msg;
    EXPECT_GT(rows, 0);
    EXPECT_NO_THROW(rs->WaitForFetch());  // raised once
    rs->Close();
  }
  // Through the wait.
  {
    auto rs = NewRecordSet(*c, sql);
    rs->Open();
    const std::string msg = test::Message([&] { rs->WaitForFetch(); });
    EXPECT_NE(msg.find("Divide by zero error encountered."), std::string::npos) << msg;
    rs->Close();
  }
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM d"), 10);
}

TEST(ZudNonBlocking, ExecuteReturnsAtOnceAndTheExecutorEndsTheExecution) {
  std::unique_ptr<test::TPeerServer> srv(NewServer());
  ASSERT_GT(srv->Port(), 0);
  auto c = Connect(*srv);
  c->ExecuteSQL(u"CREATE TABLE t (a int)");
  // Long enough that a busy machine still returns from Execute well before it ends.
  auto cmd = NewCommand(*c, u"WAITFOR DELAY '00:00:05'; INSERT INTO t VALUES (1), (2), (3)");
  TAfterExecute after;
  cmd->FAfterExecute = TBoolProc::Bind<&TAfterExecute::Done>(&after);
  const auto start = Clock::now();
  cmd->Execute();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(cmd->AsyncExecuting());
  EXPECT_EQ(after.Calls.load(), 0);
  cmd->WaitForExecute();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4950));
  EXPECT_FALSE(cmd->AsyncExecuting());
  EXPECT_EQ(after.Calls.load(), 1);
  EXPECT_TRUE(after.Succeeded.load());
  EXPECT_EQ(cmd->GetCursorState(), csInactive);
  Variant rows;
  cmd->GetProp(prRowsProcessed, rows);
  EXPECT_EQ(rows.AsInt64(), 3);
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM t"), 3);

  // A second execution of the same command, and its error: raised by the
  // wait, reported to the after-execute event as a failure.
  cmd->SetSQL(u"WAITFOR DELAY '00:00:00.200'; RAISERROR('late failure', 16, 1)");
  cmd->Execute();
  EXPECT_TRUE(cmd->AsyncExecuting());
  const std::string msg = test::Message([&] { cmd->WaitForExecute(); });
  EXPECT_NE(msg.find("late failure"), std::string::npos) << msg;
  EXPECT_EQ(after.Calls.load(), 2);
  EXPECT_FALSE(after.Succeeded.load());
  EXPECT_NO_THROW(cmd->WaitForExecute());
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM t"), 3);

  // Freeing a command whose execution runs waits for its end.
  cmd->SetSQL(u"WAITFOR DELAY '00:00:00.200'; INSERT INTO t VALUES (4)");
  cmd->Execute();
  cmd.reset();
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_LE(Count(*c, u"SELECT COUNT(*) FROM t"), 4);
}

TEST(ZudNonBlocking, ACommandTimeOutOnTheExecutorCancelsTheRequestAndTheLinkStaysUsable) {
  std::unique_ptr<test::TPeerServer> srv(NewServer());
  ASSERT_GT(srv->Port(), 0);
  auto c = Connect(*srv);
  c->ExecuteSQL(u"CREATE TABLE t (a int)");
  auto cmd = NewCommand(*c, u"WAITFOR DELAY '00:01:00'; INSERT INTO t VALUES (1)");
  cmd->SetProp(prCommandTimeout, int32_t(1));
  TAfterExecute after;
  cmd->FAfterExecute = TBoolProc::Bind<&TAfterExecute::Done>(&after);
  cmd->Execute();
  EXPECT_EQ(test::Message([&] { cmd->WaitForExecute(); }),
            "Query timeout expired after 1 second; the command was canceled");
  EXPECT_EQ(after.Calls.load(), 1);
  EXPECT_FALSE(after.Succeeded.load());
  EXPECT_EQ(srv->Events("attention").size(), 1u);
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM t"), 0);
}

// A time-out on the executor reads what the server flushed before the
// attention's acknowledgement through the token loop, as the caller's thread
// does: a transaction the cancelled batch began (or ended) is known to the
// link, so the next request carries the server's descriptor (a stale one
// is answered with 3989) and the host's commit or rollback agrees with the
// server's @@TRANCOUNT.
TEST(ZudNonBlocking, ACommandTimeOutOnTheExecutorKeepsTheTransactionTheBatchBeganOrEnded) {
  std::unique_ptr<test::TPeerServer> srv(NewServer());
  ASSERT_GT(srv->Port(), 0);
  auto c = Connect(*srv);
  TTDSConnection* link = c->GetLink();
  const struct {
    const char* Name;
    const char16_t* Batch;
    int64_t TranCount;
  } cases[] = {
      {"begin", u"BEGIN TRANSACTION; WAITFOR DELAY '00:00:03'", 1},
      {"rows, then a commit", u"SELECT i FROM d; COMMIT TRANSACTION; WAITFOR DELAY '00:00:03'", 0},
      {"rows, then a begin", u"SELECT i FROM d; BEGIN TRANSACTION; WAITFOR DELAY '00:00:03'", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    auto cmd = NewCommand(*c, k.Batch);
    cmd->SetProp(prCommandTimeout, int32_t(1));
    cmd->Execute();
    EXPECT_EQ(test::Message([&] { cmd->WaitForExecute(); }),
              "Query timeout expired after 1 second; the command was canceled");
    EXPECT_TRUE(link->IsConnectionFree());
    EXPECT_EQ(link->TransactionDescriptor != 0, k.TranCount != 0);
    EXPECT_EQ(Count(*c, u"SELECT @@TRANCOUNT"), k.TranCount);
    cmd.reset();
  }
  // The host's transaction agrees: a begin is refused while the batch's is
  // open; after a rollback in SQL one begins and commits.
  TCRTransaction* t = c->GetInternalTransaction();
  EXPECT_THROW(t->StartTransaction(), Exception);
  c->ExecuteSQL(u"ROLLBACK TRANSACTION");
  EXPECT_EQ(Count(*c, u"SELECT @@TRANCOUNT"), 0);
  t->StartTransaction();
  c->ExecuteSQL(u"INSERT INTO d VALUES (10, 'k')");
  t->Commit();
  EXPECT_EQ(Count(*c, u"SELECT @@TRANCOUNT"), 0);
  EXPECT_EQ(srv->Events("descriptor_mismatch").size(), 0u);
}

// A non-blocking record set whose command time-out runs out while the rest
// of its batch is still on its way: on the worker, inside the rows (the
// server holds its last packet through the WAITFOR), or in the close or the
// free of the record set, which cancel the batch and stop waiting for the
// acknowledgement (the server stalls the second result's row 2.5 s, past
// the time-out, the transaction statement behind it). Whatever the server
// sent up to the acknowledgement is read through the token loop before the
// link's next request (or by the free itself, whose command goes): the
// transaction the batch began or ended is known to the link, the next
// requests carry the server's descriptor, and the host's transaction calls
// agree with @@TRANCOUNT.
TEST(ZudNonBlocking, ACommandTimeOutOfARecordSetKeepsTheTransactionItsCancelledRestBeganOrEnded) {
  // A procedure call stalled the same way (its rest holds the server's
  // error for the transaction count it changed, and its return status), and
  // batches with parameters (sp_executesql), whose rest holds the output
  // value: dropped with the rest, whatever parameters the context holds.
  const std::string procedure = "CREATE PROCEDURE p_SPLITME @o int OUTPUT AS BEGIN SELECT i FROM d; SELECT '" +
                                std::string(900, 'x') + "' AS b; BEGIN TRANSACTION; SET @o = 5; RETURN 7 END";
  std::unique_ptr<test::TPeerServer> srv(
      new test::TPeerServer({"--fault", "kind=split,offsets=700,delay=2.5,match=SPLITME,count=1000", "--fault",
                             "kind=split,offsets=700,delay=2.5,match=sp_executesql,count=1000", "--procedure",
                             procedure}));
  ASSERT_GT(srv->Port(), 0);
  // Packets of 512 bytes: the first holds the first result (the rows of d)
  // and the start of the second one's row, the stall is inside the second.
  auto c = srv->NewConnection();
  c->SetProp(prMSPacketSize, int32_t(512));
  c->Connect(String());
  c->ExecuteSQL(u"CREATE TABLE d (i int, s varchar(40))");
  c->ExecuteSQL(
      u"INSERT INTO d VALUES (0,'a'),(1,'b'),(2,'c'),(3,'d'),(4,'e'),(5,'f'),(6,'g'),(7,'h'),(8,'i'),(9,'j')");
  TTDSConnection* link = c->GetLink();
  const String stalled = u"SELECT i FROM d; SELECT '" + String(900, u'x') + u"' AS b /* SPLITME */; ";
  enum TWay { wyWorker, wyClose, wyFree };
  const struct {
    const char* Name;
    bool BeginFirst;  // a transaction begun in SQL before the batch
    String Batch;
    TWay Way;
    int64_t TranCount;
  } cases[] = {
      {"the worker's fetch, a begin before the WAITFOR", false,
       u"SELECT a.i * 100 + b.i * 10 + c.i AS n FROM d a, d b, d c; BEGIN TRANSACTION; WAITFOR DELAY '00:00:03'",
       wyWorker, 1},
      {"the close, a begin behind the stall", false, stalled + u"BEGIN TRANSACTION; SELECT 2 AS c", wyClose, 1},
      {"the close, a commit behind the stall", true, stalled + u"COMMIT TRANSACTION; SELECT 2 AS c", wyClose, 0},
      {"the free, a begin behind the stall", false, stalled + u"BEGIN TRANSACTION; SELECT 2 AS c", wyFree, 1},
      {"the free, a rollback behind the stall", true, stalled + u"ROLLBACK TRANSACTION; SELECT 2 AS c", wyFree, 0},
      {"the free, a procedure's begin behind the stall", false, u"EXEC p_SPLITME :o", wyFree, 1},
      {"the close, a begin and an output value behind the stall", false, stalled + u"BEGIN TRANSACTION; SET :o = 5",
       wyClose, 1},
  };
  TCRTransaction* t = c->GetInternalTransaction();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    if (k.BeginFirst) c->ExecuteSQL(u"BEGIN TRANSACTION");
    auto rs = NewRecordSet(*c, k.Batch);
    rs->SetProp(prCommandTimeout, int32_t(1));
    TParamDescs& ps = rs->GetCommand()->Params();
    if (ps.Count() == 1) {
      ps.Items(0)->SetDataType(dtInt32);
      ps.Items(0)->SetParamType(pdOutput);
    }
    const auto start = Clock::now();
    rs->Open();
    if (k.Way == wyWorker) {
      EXPECT_EQ(test::Message([&] { rs->WaitForFetch(); }),
                "Query timeout expired after 1 second; the command was canceled");
      rs.reset();
    } else {
      rs->WaitForFetch();  // the first result, all of it
      EXPECT_EQ(rs->GetRecordCount(), 10);
      if (k.Way == wyClose)
        rs->Close();
      else
        rs.reset();
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // a hang guard with room for a busy machine
    EXPECT_EQ(Count(*c, u"SELECT @@TRANCOUNT"), k.TranCount);
    EXPECT_EQ(link->TransactionDescriptor != 0, k.TranCount != 0);
    if (k.TranCount != 0) {
      // The host's transaction agrees: a begin is refused while the
      // batch's is open.
      EXPECT_THROW(t->StartTransaction(), Exception);
      c->ExecuteSQL(u"ROLLBACK TRANSACTION");
    }
    EXPECT_EQ(Count(*c, u"SELECT @@TRANCOUNT"), 0);
    t->StartTransaction();
    c->ExecuteSQL(u"INSERT INTO d VALUES (10, 'k')");
    t->Rollback();
  }
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM d"), 10);
  EXPECT_EQ(srv->Events("descriptor_mismatch").size(), 0u);
}

TEST(ZudNonBlocking, BreakExecCancelsARunningExecutionWithAnAttention) {
  std::unique_ptr<test::TPeerServer> srv(NewServer());
  ASSERT_GT(srv->Port(), 0);
  auto c = Connect(*srv);
  c->ExecuteSQL(u"CREATE TABLE t (a int)");
  auto cmd = NewCommand(*c, u"WAITFOR DELAY '00:01:00'; INSERT INTO t VALUES (1)");
  TAfterExecute after;
  cmd->FAfterExecute = TBoolProc::Bind<&TAfterExecute::Done>(&after);
  const auto start = Clock::now();
  cmd->Execute();
  Sleep(100);
  cmd->BreakExec();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // far below the minute of the WAITFOR
  EXPECT_FALSE(cmd->AsyncExecuting());
  EXPECT_EQ(after.Calls.load(), 1);
  EXPECT_EQ(srv->Events("attention").size(), 1u);
  EXPECT_NO_THROW(cmd->WaitForExecute());
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM t"), 0);
  // The command runs again afterwards.
  cmd->SetSQL(u"INSERT INTO t VALUES (2)");
  cmd->Execute();
  cmd->WaitForExecute();
  EXPECT_EQ(Count(*c, u"SELECT COUNT(*) FROM t"), 1);
}

}  // namespace
}  // namespace jvo
