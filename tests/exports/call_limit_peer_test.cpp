// One limit for the whole call: a call that first waits for the rest of
// another command's answer (a reader closed after one row while the server
// stalls the rest far longer than the limit) spends that wait out of its
// own one limit, the Connection Timeout of BeginTransaction, Commit and
// Rollback, the Command Timeout of a statement, at TDS 7.1 (where the
// transaction calls are SQL statements and a commit asks @@TRANCOUNT), at
// 7.4 and under MARS. A second wait, or the request after the wait, never
// starts the limit again: each call fails by its limit, judged by wall
// time with room for a loaded machine yet below twice the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"

namespace jvo::test::calllimit {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kLimit = 5;
// The guard: the limit and a loaded machine's room, below a second limit.
constexpr double kGuard = kLimit + 4.0;

// The links each case runs on: the test server's extra arguments and the
// connection's Custom String.
struct TLink {
  const char* Name;
  std::vector<std::string> Args;
  const char16_t* Custom;
};
const TLink kLinks[] = {
    {"TDS 7.4", {}, u""},
    {"TDS 7.1", {"--tds", "7.1"}, u""},
    {"MARS", {"--mars"}, u"MultipleActiveResultSets=True"},
};

TEST(ExportsCallLimit, AWaitForAnotherCommandsRestIsChargedToTheCallsOneLimit) {
  JVO_REQUIRE_PYTHON();
  enum TCall { cBegin, cCommit, cRollback, cStatement };
  const struct {
    const char* Name;
    TCall Call;
  } calls[] = {{"BeginTransaction", cBegin}, {"Commit", cCommit}, {"Rollback", cRollback}, {"statement", cStatement}};
  for (const TLink& link : kLinks) {
    std::vector<std::string> args = {"--encryption", "off", "--fault",
                                     "kind=split,offsets=5000,delay=40,tail=0,match=/*stall*/,count=100"};
    args.insert(args.end(), link.Args.begin(), link.Args.end());
    THostServer srv(args);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"clbig", 90, 300));
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(link.Name) + ", " + call.Name);
      TDriverSession s;
      const std::u16string limit = Utf16(std::to_string(kLimit));
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Connection Timeout", limit},
                                       {u"Command Timeout", limit},
                                       {u"Custom String", link.Custom}}),
                0)
          << ErrorMessage(s.Connection);
      DBXTransaction tx = nullptr;
      if (call.Call != cBegin) {
        ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
            << ErrorMessage(s.Connection);
      }
      DBXCommand kept = s.NewCommand();
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                    kept, u"/*stall*/ SELECT 1 AS a UNION ALL SELECT 2; SELECT TOP 300 id, pad FROM clbig", &r),
                0)
          << ErrorMessage(kept);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
      EXPECT_EQ(s.H.DBXBase_Close(r), 0);
      const auto start = std::chrono::steady_clock::now();
      DBXStatus st = 0;
      std::string told;
      switch (call.Call) {
        case cBegin: {
          DBXTransaction other = nullptr;
          st = s.H.DBXConnection_BeginTransaction(s.Connection, &other, xilREADCOMMITTED);
          told = ErrorMessage(s.Connection);
          break;
        }
        case cCommit:
          st = s.H.DBXConnection_Commit(s.Connection, tx);
          told = ErrorMessage(s.Connection);
          break;
        case cRollback:
          st = s.H.DBXConnection_Rollback(s.Connection, tx);
          told = ErrorMessage(s.Connection);
          break;
        case cStatement: {
          told = RunOnNewCommand(s, u"SELECT 2");
          st = Has(told, "fail: ") ? DBX_FAILURE : 0;
          break;
        }
      }
      const double took = SecondsSince(start);
      EXPECT_NE(st, 0);
      std::string lower = told;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      EXPECT_TRUE(Has(lower, "timeout expired")) << told;
      EXPECT_LT(took, kGuard) << told;
    }
  }
}

// A statement (Command Timeout=8) waits 6 s for another command's rest,
// which then comes; its own answer stalls. What the wait left (2 s) is its
// answer's limit, then the attention's grace (5 s at most) as the header
// states: the statement fails by the limit and the grace, never by the
// wait, a fresh limit and the grace.
TEST(ExportsCallLimit, AStatementsOwnAnswerGetsWhatTheWaitLeftOfItsLimit) {
  JVO_REQUIRE_PYTHON();
  constexpr int kCommandLimit = 8;
  constexpr double kGrace = 5.0;
  for (const TLink& link : kLinks) {
    SCOPED_TRACE(link.Name);
    std::vector<std::string> args = {"--encryption", "off", "--fault",
                                     "kind=split,offsets=5000,delay=6,tail=0,match=/*late*/,count=100", "--fault",
                                     "kind=split,offsets=1,delay=60,match=/*slow*/,count=100"};
    args.insert(args.end(), link.Args.begin(), link.Args.end());
    THostServer srv(args);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"clbig", 90, 300));
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Command Timeout", Utf16(std::to_string(kCommandLimit))},
                                     {u"Custom String", link.Custom}}),
              0)
        << ErrorMessage(s.Connection);
    DBXCommand kept = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                  kept, u"/*late*/ SELECT 1 AS a UNION ALL SELECT 2; SELECT TOP 300 id, pad FROM clbig", &r),
              0)
        << ErrorMessage(kept);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string told = RunOnNewCommand(s, u"/*slow*/ SELECT 2");
    const double took = SecondsSince(start);
    EXPECT_TRUE(Has(told, "fail: Query timeout expired after 8 seconds")) << told;
    // The wait alone, 6 s, then 2 s: a fresh 8 s would end past 14 s.
    EXPECT_GT(took, 6.0) << told;
    EXPECT_LT(took, kCommandLimit + kGrace + 3.0) << told;
  }
}

}  // namespace
}  // namespace jvo::test::calllimit
