// What another command's unread answer means for the calls that come
// while it is still arriving, through the exported functions:
// - a link cut inside it (the server closes the socket part way): the
//   first call that meets the cut says why, every later call says that
//   the connection was closed after that failure, and the command whose
//   answer was cut never reports its results as ended (no 100, no 10),
//   whichever call met the cut first: its own, or the first, second or
//   third statement of other commands;
// - a statement beside a reader with rows to come whose rest begins a
//   transaction or changes the database: it runs on the connection's own
//   session, after that rest (its rows kept for the reader), never on a
//   second session; past 1 MiB of that rest it fails as busy, unsent
//   (the server's request log and login count say where it ran; the
//   table's rows what the host's ROLLBACK undid);
// - Commit and Rollback waiting for another command's paused rest give up
//   after one Connection Timeout;
// - under MARS, an error of severity 20 at the end of a closed reader's
//   rest ends the session as the Reconnect option says, run after run
//   (the server closes the socket after it, which a window update written
//   meanwhile finds broken).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fault_relay.h"
#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::unread_rest {
namespace {

constexpr char kLater[] = "The connection was closed by the client after an earlier failure: ";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// MakeBig: the table big (id, s) of 300 rows of about 90 bytes each, and
// the empty tables kr and kr1.
::testing::AssertionResult MakeTables(int port, const TProps& props) {
  TDriverSession s;
  if (s.Connect(port, props) != 0) return ::testing::AssertionFailure() << ErrorMessage(s.Connection);
  std::u16string ins = u"INSERT INTO big VALUES (0, N'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx')";
  for (int i = 1; i < 300; ++i)
    ins += u", (" + Utf16(std::to_string(i)) + u", N'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx')";
  for (const std::u16string& sql : {std::u16string(u"CREATE TABLE big (id int NOT NULL PRIMARY KEY, s nvarchar(40))"),
                                     ins, std::u16string(u"CREATE TABLE kr (a int, b int)"),
                                     std::u16string(u"CREATE TABLE kr1 (a int)")})
    if (s.Run(sql.c_str()) != 0) return ::testing::AssertionFailure() << Utf8Of(sql);
  return ::testing::AssertionSuccess();
}

// Moved: what the command's GetNextReader gives, "100" or "fail: " and
// its message; for a reader, what its rows end in ("10" at their end).
std::string Moved(TDriverSession& s, DBXCommand c) {
  DBXReader r = nullptr;
  DBXStatus st = s.H.DBXCommand_GetNextReader(c, &r);
  if (st == DBX_NO_MORE_RESULTS) return "100";
  if (st != 0) return "fail: " + ErrorMessage(c);
  if (r == nullptr) return "ok";
  while ((st = s.H.DBXReader_Next(r)) == 0) {
  }
  return st == DBX_END_OF_DATA ? "10" : "fail: " + ErrorMessage(r);
}

// Start: K runs Sql, as a batch or, with Params, with its one marker set
// to 0 (sent with sp_executesql, or prepared where the connection has the
// Prepared option); the status.
DBXStatus Start(TDriverSession& s, DBXCommand k, const std::u16string& sql, bool params, DBXReader& r) {
  r = nullptr;
  if (!params) return s.H.DBXCommand_ExecuteImmediate(k, sql.c_str(), &r);
  DBXStatus st = s.H.DBXCommand_Prepare(k, sql.c_str(), 0);
  if (st == 0) st = s.H.DBXParameterRow_SetParameterType(k, 0, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0);
  if (st == 0) st = s.H.DBXWritableRow_SetInt32(k, 0, 0);
  if (st == 0) st = s.H.DBXCommand_Execute(k, &r);
  return st;
}

// ---- a cut answer ----

struct TCutLink {
  const char* Name;
  std::vector<std::string> Server;
  TProps Props;
};

// The links a cut is met over (a relay between the driver and the server
// closes the client's socket after the server's first N bytes from K's
// execute on; the offsets fall inside K's second result: 300 rows after a
// first result of two).
std::vector<TCutLink> CutLinks() {
  return {
      {"clear, FetchAll=False", {"--encryption", "off"}, {{u"FetchAll", u"False"}}},
      {"clear, FetchAll=True", {"--encryption", "off"}, {{u"FetchAll", u"True"}}},
      {"TLS", {"--encryption", "on"},
       {{u"FetchAll", u"False"}, {u"Custom String", u"Encrypt=True;TrustServerCertificate=True"}}},
      {"MARS", {"--encryption", "off", "--mars"},
       {{u"FetchAll", u"False"}, {u"Custom String", u"MultipleActiveResultSets=True"}}},
      {"TDS 7.1", {"--encryption", "off", "--tds", "7.1"}, {{u"FetchAll", u"False"}}},
  };
}

// A command K whose answer the link loses 5,000, 7,000 or 9,000 bytes in
// (a batch, sp_executesql with a parameter, or prepared); one row read and
// its reader closed (K: a result of two rows, then 300, then one), or left
// open inside the result the cut falls in (K: 300 rows, then one; with
// FetchAll=True, which reads a whole result at once, left open after the
// first of two rows); then 0
// to 2 statements on other commands before K's reader reads on and K
// moves on. The first call that meets the cut (K's own or a statement)
// says why; every later one says that the connection was closed after
// that failure, K's moves to its next result (twice) and its reader's rows
// among them: never 100 or 10 (K's own calls after its own failure may
// repeat it).
TEST(UnreadRestPeer, ACutAnswerNeverEndsItsResultsWhicheverCallMetTheCutFirst) {
  JVO_REQUIRE_PYTHON();
  enum TWay { wBatch, wParams, wPrepared };
  const char* const wayNames[] = {"batch", "parameters", "prepared"};
  for (const TCutLink& link : CutLinks()) {
    SCOPED_TRACE(link.Name);
    THostServer srv(link.Server);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    TProps props = link.Props;
    ASSERT_TRUE(MakeTables(srv.Port(), props));
    int n = 0;
    for (int at : {5000, 7000, 9000})
      for (int between = 0; between <= 2; ++between)
        for (bool readerOpen : {false, true}) {
          const TWay way = TWay(n++ % 3);
          SCOPED_TRACE("cut at " + std::to_string(at) + ", " + wayNames[way] + ", " + std::to_string(between) +
                       " statement(s) between, reader " + (readerOpen ? "open" : "closed"));
          TFaultRelay relay(srv.Port());
          ASSERT_GT(relay.Port(), 0);
          TDriverSession s;
          TProps wayProps = props;
          if (way == wPrepared) wayProps.Add(u"Prepared", u"True");
          ASSERT_EQ(s.Connect(relay.Port(), wayProps), 0) << ErrorMessage(s.Connection);
          // (FetchAll=True reads a whole result at its execute: the cut
          // always falls in a later one there.)
          const bool midResult = readerOpen && !Has(link.Name, "FetchAll=True");
          const std::u16string sql =
              std::u16string(midResult ? u"" : u"SELECT 1 AS a UNION ALL SELECT 2; ") +
              u"SELECT TOP 300 id, s FROM big WHERE id >= " + (way == wBatch ? u"0" : u"?") + u" ORDER BY id; SELECT 3 AS c";
          DBXCommand k = s.NewCommand();
          DBXReader r = nullptr;
          relay.Arm(TFaultRelay::Cut(size_t(at), false));
          ASSERT_EQ(Start(s, k, sql, way != wBatch, r), 0) << ErrorMessage(k);
          ASSERT_NE(r, nullptr);
          ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
          if (!readerOpen) {
            EXPECT_EQ(s.H.DBXBase_Close(r), 0);
            r = nullptr;
          }
          // (owned: the call is K's or its reader's)
          std::vector<std::string> calls;
          std::vector<bool> owned;
          for (int i = 0; i < between; ++i) {
            calls.push_back(RunOnNewCommand(s, u"SELECT 11"));
            owned.push_back(false);
          }
          if (r != nullptr && !midResult) {
            // The open reader's result (two rows) came whole before the cut.
            EXPECT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
            EXPECT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA) << ErrorMessage(r);
          } else if (r != nullptr) {
            // The open reader's rows: those that came, then the cut.
            DBXStatus st;
            int rows = 1;
            while ((st = s.H.DBXReader_Next(r)) == 0) ++rows;
            EXPECT_LT(rows, 300);
            calls.push_back(st == DBX_END_OF_DATA ? "10" : "fail: " + ErrorMessage(r));
            owned.push_back(true);
          }
          for (int i = 0; i < 2; ++i) {
            calls.push_back(Moved(s, k));
            owned.push_back(true);
          }
          calls.push_back(RunOnNewCommand(s, u"SELECT 12"));
          owned.push_back(false);
          std::string all;
          for (const std::string& c : calls) all += "\n  " + c;
          SCOPED_TRACE("calls:" + all);
          // The first call meets the cut and says why; every later one says
          // that the link went with it (K's own move again may repeat its
          // own failure): no call gives 100 or succeeds.
          EXPECT_EQ(calls[0].rfind("fail: ", 0), 0u);
          EXPECT_NE(calls[0].rfind(std::string("fail: ") + kLater, 0), 0u);
          for (size_t i = 1; i < calls.size(); ++i)
            EXPECT_TRUE(calls[i].rfind(std::string("fail: ") + kLater, 0) == 0 ||
                        (owned[0] && owned[i] && calls[i] == calls[0]))
                << "call " << i;
          if (r != nullptr) s.H.DBXBase_Close(r);
          s.H.DBXBase_Close(k);
        }
  }
}

// ---- a statement beside a rest that may change the session ----

// kTableOracle: python3-tds lists the column a of kr (port on stdin).
constexpr const char* kTableOracle = R"PY(
import sys, pytds
port = int(sys.stdin.read().split()[0])
conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
cur.execute('SELECT a FROM kr ORDER BY a')
print(','.join(str(r[0]) for r in cur.fetchall()))
)PY";

struct TRestCase {
  const char* Name;
  const char16_t* Rest;  // what follows the reader's result in its batch
  const char16_t* State;  // the session's state after it, as SELECT gives it
  const char* Want;
  const char* WantAfterCall;  // the same when the rest ran inside a call (sp_executesql, sp_prepexec)
};
// A USE inside a call ends with the call (the caller's database comes
// back); a transaction it began stays open.
const TRestCase kRests[] = {
    {"BEGIN TRAN", u"; BEGIN TRAN; SELECT COUNT(*) AS n FROM kr1", u"SELECT @@TRANCOUNT", "1", "1"},
    {"USE testdb", u"; USE testdb; SELECT 1 AS b", u"SELECT CASE WHEN DB_NAME() = 'testdb' THEN 1 ELSE 0 END", "1",
     "0"},
};

// FetchAll=False: K reads one row of a 300-row result whose batch goes on
// with BEGIN TRAN or USE; an INSERT of the session's @@SPID on another
// command runs on the connection's own session (no login, the SPID the
// session's), after K's rest: K then reads every one of its rows; the
// session is in the transaction or the database (a USE inside a call, as
// a parameter or prepared make it, ends with the call); a ROLLBACK takes the
// INSERT's row with it (the host was told both ran). The control: beside
// the reader of one SELECT an INSERT that reads nothing of the session's
// own runs on a connection of its own (one login, where the request log
// has it; at 7.1 the session, after K's rest), and the session stays as it
// was. In the clear, over TLS and at
// TDS 7.1; as a batch, with a parameter and prepared. python3-tds reads
// the table last (in the clear: it asks for TDS 7.4).
TEST(UnreadRestPeer, AStatementBesideARestThatMayChangeTheSessionRunsOnTheSessionAfterIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const struct {
    const char* Name;
    std::vector<std::string> Server;
    const char16_t* Custom;
  } links[] = {
      {"clear", {"--encryption", "off"}, u""},
      {"TLS", {"--encryption", "on"}, u"Encrypt=True;TrustServerCertificate=True"},
      {"TDS 7.1", {"--encryption", "off", "--tds", "7.1"}, u""},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.Name);
    THostServer srv(link.Server);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    const TProps props{{u"FetchAll", u"False"}, {u"Custom String", link.Custom}};
    ASSERT_TRUE(MakeTables(srv.Port(), props));
    int tag = 0;
    std::string kept;  // the rows of kr that must stay, as python3-tds lists them
    for (int way = 0; way < 3; ++way)
      for (int c = 0; c <= int(std::size(kRests)); ++c) {
        const bool params = way > 0;
        const bool control = c == int(std::size(kRests));
        const TRestCase* rest = control ? nullptr : &kRests[c];
        SCOPED_TRACE(std::string(control ? "one SELECT" : rest->Name) +
                     (way == 0 ? ", a batch" : way == 1 ? ", a parameter" : ", prepared"));
        TDriverSession s;
        TProps wayProps = props;
        if (way == 2) wayProps.Add(u"Prepared", u"True");
        ASSERT_EQ(s.Connect(srv.Port(), wayProps), 0) << ErrorMessage(s.Connection);
        const std::string spid = Scalar(s, u"SELECT @@SPID");
        const size_t logins = srv.Events("login").size();
        DBXCommand k = s.NewCommand();
        DBXReader r = nullptr;
        const std::u16string sql = std::u16string(u"SELECT TOP 300 id, s FROM big WHERE id >= ") +
                                   (params ? u"?" : u"0") + u" ORDER BY id" + (control ? u"" : rest->Rest);
        ASSERT_EQ(Start(s, k, sql, params, r), 0) << ErrorMessage(k);
        ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
        const std::string mark = "/*ins" + std::to_string(++tag) + "*/";
        // (Beside one SELECT the INSERT reads nothing of the session's own,
        // or it would run on the session.)
        const std::u16string insert = u"INSERT INTO kr VALUES (" + Utf16(std::to_string(tag)) +
                                      (control ? u", 0) " : u", @@SPID) ") + Utf16(mark);
        EXPECT_EQ(RunOnNewCommand(s, insert), "ok");
        int rows = 1;
        while (s.H.DBXReader_Next(r) == 0) ++rows;
        EXPECT_EQ(rows, 300);
        s.H.DBXBase_Close(k);
        const std::u16string where = u" FROM kr WHERE a = " + Utf16(std::to_string(tag));
        if (c != 0) kept += (kept.empty() ? "" : ",") + std::to_string(tag);
        if (control) {
          // A connection of its own: its login, where the INSERT ran (at
          // 7.1, where no transaction is announced, the session's own,
          // after K's rest).
          const std::vector<std::string> loginEvents = srv.Events("login");
          EXPECT_EQ(loginEvents.size(), logins + (std::string(link.Name) == "TDS 7.1" ? 0 : 1));
          for (const std::string& e : srv.Events("batch")) {
            if (Has(JsonString(e, "text"), mark)) {
              EXPECT_EQ(JsonNumber(e, "conn"), JsonNumber(loginEvents.back(), "conn"));
            }
          }
          EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
          continue;
        }
        EXPECT_EQ(srv.Events("login").size(), logins);
        EXPECT_EQ(Scalar(s, (u"SELECT b" + where).c_str()), spid);
        EXPECT_EQ(Scalar(s, rest->State), params ? rest->WantAfterCall : rest->Want);
        EXPECT_EQ(RunOnNewCommand(s, u"IF @@TRANCOUNT > 0 ROLLBACK"), "ok");
        // Rolled back with the transaction the rest began, or kept.
        EXPECT_EQ(Scalar(s, (u"SELECT COUNT(*) FROM master.dbo.kr WHERE a = " + Utf16(std::to_string(tag))).c_str()),
                  c == 0 ? "0" : "1");
        size_t sent = 0;
        for (const std::string& text : srv.BatchTexts()) sent += Has(text, mark) ? 1 : 0;
        EXPECT_EQ(sent, 1u);
      }
    // What the table holds, read by python3-tds on a session of its own
    // (the rows the host was told were rolled back are not there).
    if (std::string(link.Name) == "clear") {
      int status = -1;
      const std::string theirs = RunPythonScript(kTableOracle, std::to_string(srv.Port()) + "\n", &status);
      EXPECT_EQ(status, 0) << theirs;
      EXPECT_EQ(theirs, kept + "\n");
    }
  }
}

// Past 1 MiB of rest before the BEGIN TRAN, the statement is not sent: it
// fails as busy, with no login and nothing in the request log; the
// reader then reads every one of its rows, and the session is in the
// transaction the rest began.
TEST(UnreadRestPeer, AStatementBesideMoreThanAMebibyteOfSuchARestFailsBusyUnsent) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TProps props{{u"FetchAll", u"False"}};
  ASSERT_TRUE(MakeTables(srv.Port(), props));
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
  const size_t logins = srv.Events("login").size();
  DBXCommand k = s.NewCommand();
  DBXReader r = nullptr;
  // 9,000 rows of about 170 bytes: 1.5 MB.
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                k, u"SELECT TOP 9000 a.id, a.s, b.s AS t FROM big a CROSS JOIN big b; BEGIN TRAN; SELECT 1 AS b", &r),
            0)
      << ErrorMessage(k);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
  EXPECT_EQ(RunOnNewCommand(s, u"INSERT INTO kr VALUES (99, 0) /*big*/"),
            "fail: Connection is busy with results for another command");
  int rows = 1;
  while (s.H.DBXReader_Next(r) == 0) ++rows;
  EXPECT_EQ(rows, 9000);
  s.H.DBXBase_Close(k);
  EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
  EXPECT_EQ(RunOnNewCommand(s, u"ROLLBACK"), "ok");
  EXPECT_EQ(srv.Events("login").size(), logins);
  for (const std::string& text : srv.BatchTexts()) EXPECT_FALSE(Has(text, "/*big*/")) << text;
}

// ---- Commit and Rollback beside a paused rest ----

// Connection Timeout=3; K's first result read to its end, the rest of its
// answer paused for 5.5 s: Commit and Rollback fail with the time-out after
// one limit (a second wait would have met the rest and ended the
// transaction, or timed out after two), and the transaction stays the
// host's.
TEST(UnreadRestPeer, CommitAndRollbackWaitingForAnotherCommandsRestWaitOneConnectionTimeout) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--encryption", "off", "--fault", "kind=split,offsets=8192,delay=5.5,tail=0,match=stall,count=100"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TProps props{{u"FetchAll", u"False"}, {u"Connection Timeout", u"3"}};
  ASSERT_TRUE(MakeTables(srv.Port(), props));
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "Commit" : "Rollback");
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
    DBXTransaction tx = nullptr;
    ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
        << ErrorMessage(s.Connection);
    DBXCommand k = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(k, u"SELECT 1 AS a; SELECT TOP 300 id, s FROM big /*stall*/", &r), 0)
        << ErrorMessage(k);
    while (s.H.DBXReader_Next(r) == 0) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    const DBXStatus st = commit ? s.H.DBXConnection_Commit(s.Connection, tx) : s.H.DBXConnection_Rollback(s.Connection, tx);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(st, DBX_FAILURE);
    EXPECT_TRUE(Has(ErrorMessage(s.Connection), "Query timeout expired")) << ErrorMessage(s.Connection);
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 5.0);
    // K reads its rest under its own limit; the transaction then ends.
    EXPECT_EQ(Moved(s, k), "10");
    s.H.DBXBase_Close(k);
    EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, tx), 0) << ErrorMessage(s.Connection);
  }
}

// ---- MARS: a session the server ended at the end of a closed reader's rest ----

// Eight fresh connections under MARS (Reconnect on, as by default): K's
// answer ends with RAISERROR of severity 20, after which the server ends
// the session and closes the socket; K's reader is closed after one row.
// The next statement fails with the server's error and the line that the
// connection logged in again; the one after it runs on the new session.
// Never a socket's error.
TEST(UnreadRestPeer, UnderMarsAnErrorThatEndsTheSessionAfterAClosedReaderLogsInAgain) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--encryption", "off", "--mars"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TProps props{{u"FetchAll", u"False"}, {u"Custom String", u"MultipleActiveResultSets=True"}};
  ASSERT_TRUE(MakeTables(srv.Port(), props));
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
    const size_t logins = srv.Events("login").size();
    DBXCommand k = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                  k, u"SELECT TOP 300 id, s FROM big ORDER BY id; RAISERROR('fatal', 20, 1) WITH LOG", &r),
              0)
        << ErrorMessage(k);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    const std::string first = RunOnNewCommand(s, u"SELECT 11");
    EXPECT_EQ(first.rfind("fail: fatal", 0), 0u) << first;
    EXPECT_TRUE(Has(first, "logged in again")) << first;
    EXPECT_EQ(Scalar(s, u"SELECT 12"), "12");
    EXPECT_EQ(srv.Events("login").size(), logins + 1);
    s.H.DBXBase_Close(k);
  }
}

}  // namespace
}  // namespace jvo::test::unread_rest
