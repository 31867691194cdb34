// The response state of a command context against the loopback test server
// (testserver/, Python): each operation (next row, next result, skip,
// cancel) in each state a real response passes through, with what it must
// do there: deliver, refuse without reading, or drop and read on; and what
// the state is afterwards. A missing peer fails the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/testserver_process.h"
#include "zud/mssql_connection.h"
#include "zud/zud_command.h"
#include "zud/zud_link.h"
#include "zud/zud_values.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

namespace rs = TTDSResponseState;

// A response of two results: "1/2" and then "10/20/30".
constexpr const char16_t* kTwoResults = u"SELECT a FROM t WHERE a < 3 ORDER BY a; SELECT a * 10 AS b FROM t ORDER BY a";

class ZudResponseStatePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(Srv.Port(), 0);
    Conn = test::ConnectLoopback(Srv.Port());
    Conn->ExecuteSQL(u"CREATE TABLE t (a int)");
    Conn->ExecuteSQL(u"INSERT INTO t VALUES (1), (2), (3)");
  }

  // Run: the statement executed as a record set's command does; its
  // response stays on the link for the context's operations.
  TTDSCommandContext& Run(const String& SQL) {
    Cmd = std::make_unique<TTDS7Command>();
    Cmd->FRequestResultSet = true;
    Cmd->SetConnection(Conn.get());
    Cmd->SetSQL(SQL);
    Cmd->Execute();
    return *Cmd->Context();
  }

  // Value: the first column of the row FetchRow delivered, as text.
  static std::string Value(const TTDSCommandContext& C, const std::vector<TTDSColumnValue>& Row) {
    if (Row.empty() || Row[0].IsNull) return "null";
    return StringToUtf8(OutputValueToVariant(C.Columns[0], Row[0], true).AsString());
  }

  test::TLoggedTestServer Srv;
  std::unique_ptr<TMSSQLConnection> Conn;
  std::unique_ptr<TTDS7Command> Cmd;
};

// Every state of a two-result response, and what each operation does there.
TEST_F(ZudResponseStatePeer, OperationsInEachStateDeliverRefuseOrReadOn) {
  TTDSCommandContext& c = Run(kTwoResults);
  std::vector<TTDSColumnValue> row;

  // A row waits: FetchRow delivers it and stops at the next one.
  ASSERT_EQ(c.Position(), rs::RowAvailable);
  ASSERT_TRUE(c.FetchRow(row));
  EXPECT_EQ(Value(c, row), "1");
  EXPECT_EQ(c.Position(), rs::RowAvailable);

  // NextResult at a waiting row drops the row and reads on to the end of
  // the result, which ends it.
  c.ProcessTokens();
  ASSERT_EQ(c.Position(), rs::ResultEnded);
  EXPECT_TRUE(c.MoreResults());

  // At an ended result FetchRow is refused and reads nothing: the columns
  // are still those of the first result, and repeating it changes nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(c.FetchRow(row));
    EXPECT_EQ(c.Position(), rs::ResultEnded);
    ASSERT_EQ(c.Columns.size(), 1u);
    EXPECT_EQ(StringToUtf8(c.Columns[0].Name), "a");
  }
  // Reset keeps the ended result pending (the next-result call still finds it).
  c.Reset();
  EXPECT_EQ(c.Position(), rs::ResultEnded);

  // NextResult stops at the second result's description, before any of
  // its rows: FetchRow is refused there and reads nothing; the next
  // NextResult reaches the first row.
  c.ProcessTokens();
  EXPECT_EQ(c.Position(), rs::Idle);
  ASSERT_EQ(c.Columns.size(), 1u);
  EXPECT_EQ(StringToUtf8(c.Columns[0].Name), "b");
  EXPECT_FALSE(c.FetchRow(row));
  EXPECT_EQ(c.Position(), rs::Idle);
  c.ProcessTokens();
  ASSERT_EQ(c.Position(), rs::RowAvailable);
  std::vector<std::string> rest;
  while (c.FetchRow(row)) rest.push_back(Value(c, row));
  EXPECT_EQ(rest, (std::vector<std::string>{"10", "20", "30"}));

  // The response is done: every operation is a no-op and nothing waits.
  ASSERT_TRUE(c.ResponseDone());
  EXPECT_EQ(c.Position(), rs::Idle);
  EXPECT_FALSE(c.FetchRow(row));
  c.ProcessTokens();
  c.SkipResponse();
  EXPECT_EQ(c.Position(), rs::Idle);
  EXPECT_TRUE(c.ResponseDone());
  EXPECT_FALSE(c.AttentionSent());
  EXPECT_TRUE(Conn->GetLink()->IsConnectionFree());
}

// A cancel while rows wait: one attention, its acknowledgement read, then
// nothing waits and the link carries the next request. A second cancel with
// one outstanding sends nothing.
TEST_F(ZudResponseStatePeer, CancelDrainsToTheAcknowledgementAndLeavesNothingWaiting) {
  Conn->ExecuteSQL(u"CREATE TABLE d (i int)");
  Conn->ExecuteSQL(u"INSERT INTO d VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)");
  TTDSCommandContext& c = Run(u"SELECT a.i FROM d a, d b, d c, d d");
  ASSERT_EQ(c.Position(), rs::RowAvailable);
  c.SendAttention();
  c.SendAttention();
  EXPECT_TRUE(c.AttentionSent());
  // Rows before the acknowledgement are still framed and dropped, whatever
  // operation reads them.
  std::vector<TTDSColumnValue> row;
  while (c.AttentionSent()) {
    if (!c.FetchRow(row)) c.ProcessResponse();
  }
  EXPECT_EQ(Srv.Events("attention").size(), 1u);
  EXPECT_TRUE(c.ResponseDone());
  EXPECT_FALSE(c.FetchRow(row));
  EXPECT_EQ(c.Position(), rs::Idle);
  Cmd.reset();
  EXPECT_TRUE(Conn->GetLink()->IsConnectionFree());

  // CancelResponse does the same in one step.
  TTDSCommandContext& again = Run(u"SELECT a.i FROM d a, d b, d c, d d");
  ASSERT_EQ(again.Position(), rs::RowAvailable);
  again.CancelResponse();
  EXPECT_EQ(again.State() & ~rs::Received, rs::Idle);
  EXPECT_TRUE(again.ResponseDone());
  EXPECT_EQ(Srv.Events("attention").size(), 2u);
  Cmd.reset();
  EXPECT_TRUE(Conn->GetLink()->IsConnectionFree());
  TTDSCommandContext& next = Run(u"SELECT COUNT(*) FROM d");
  ASSERT_TRUE(next.FetchRow(row));
  EXPECT_EQ(Value(next, row), "10");
}

}  // namespace
}  // namespace jvo
