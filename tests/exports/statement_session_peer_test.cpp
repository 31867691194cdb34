// A statement runs on its connection's session or fails. The rest of
// another command's answer that is still arriving (the server stalls it
// past the statement's time-out) is waited for under the statement's own
// limit: when it does not come the statement fails with the time-out and
// is sent nowhere (no other login), the rest stays with its command, and
// once it has come the next statement runs on the same session, with what
// the rest did there (a database, a transaction). The clock of such a wait
// is the waiting call's: the command that owns the rest reads it later
// under its own. A connection opened for a command beside a reader lives
// as long as that execution: a prepared command runs on the connection's
// own session inside a transaction begun later (the host's or one begun
// in SQL), and a failure that ends
// such a connection ends it alone. Under MARS a wait for another
// session's rest that runs out closes nothing, and a response a failed
// link cut ends in the link's reason, not as results that ended. The server's request and
// login log, and python3-tds on a session of its own, tell what ran where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/wait.h"

namespace jvo::test {
namespace statementsession {

using TSession = TDriverSession;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Exec: "ok", or "fail: " and the message of a statement on a new command.
std::string Exec(TSession& s, const std::u16string& sql) { return RunOnNewCommand(s, sql); }

// Counts: the rows of each result of a command still to come ("|" between
// results), from its reader R (or none), then "fail: " and the message of
// a step that failed.
std::string Counts(TSession& s, DBXCommand c, DBXReader r) {
  std::string out;
  for (int step = 0; step < 20; ++step) {
    if (r != nullptr) {
      int n = 0;
      DBXStatus st;
      while ((st = s.H.DBXReader_Next(r)) == 0) ++n;
      out += (out.empty() ? "" : "|") + std::to_string(n);
      if (st != DBX_END_OF_DATA) return out + " fail: " + ErrorMessage(r);
    }
    r = nullptr;
    const DBXStatus st = s.H.DBXCommand_GetNextReader(c, &r);
    if (st == DBX_NO_MORE_RESULTS) break;
    if (st != 0) return out + " fail: " + ErrorMessage(c);
  }
  return out;
}

size_t CountTexts(const std::vector<std::string>& texts, const std::string& part) {
  size_t n = 0;
  for (const std::string& t : texts) n += Has(t, part) ? 1 : 0;
  return n;
}

struct TLinkKind {
  const char* Name;
  const char16_t* Custom;
};
const TLinkKind kLinks[] = {
    {"clear", u""},
    {"TLS", u"Encrypt=True;TrustServerCertificate=True"},
};

// Command Timeout=1 and a kept answer that stalls 3.5 s part-way: each
// statement tried meanwhile fails with the time-out and reaches the server
// nowhere (the rest comes half-way through a try's limit, which leaves its
// answer the other half); the first one that runs runs on the same session, after what
// the rest did there (its USE, its BEGIN TRANSACTION), and no second login
// was made. The kept command then reads the rest of its rows.
TEST(ExportsStatementSession, AStatementThatOutwaitsAKeptRestFailsWithTheTimeOutAndRunsNowhere) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv(
      {"--encryption", "off", "--fault", "kind=split,offsets=5000,delay=3.5,tail=0,match=/*stall*/,count=100"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"ssbig", 90, 300));
  struct TCase {
    const char* Name;
    const char16_t* Batch;  // %T: the table
    bool Transaction;       // the rest begins one: the statement's INSERT lands in it, rolled back after
  };
  const TCase cases[] = {
      {"USE in the rest", u"/*stall*/ SELECT 1 AS a UNION ALL SELECT 2; SELECT TOP 300 id, pad FROM ssbig; USE testdb",
       false},
      {"BEGIN TRANSACTION in the rest",
       u"/*stall*/ SELECT 1 AS a UNION ALL SELECT 2; SELECT TOP 300 id, pad FROM ssbig; BEGIN TRANSACTION", true},
  };
  std::vector<std::string> tables;
  std::string want;
  int n = 0;
  for (const TLinkKind& link : kLinks) {
    for (const TCase& k : cases) {
      SCOPED_TRACE(std::string(link.Name) + ", " + k.Name);
      const std::string table = "ss_" + std::to_string(n++);
      const std::u16string t = Utf16(table);
      TSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Command Timeout", u"1"}, {u"Custom String", link.Custom}}), 0)
          << ErrorMessage(s.Connection);
      ASSERT_EQ(Exec(s, u"CREATE TABLE " + t + u" (v int)"), "ok");
      ASSERT_EQ(Exec(s, u"CREATE TABLE #tt (v int)"), "ok");
      const std::string spid = Scalar(s, u"SELECT @@SPID");
      const size_t logins = srv.Events("login").size();
      DBXCommand kept = s.NewCommand();
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(kept, k.Batch, &r), 0) << ErrorMessage(kept);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
      EXPECT_EQ(s.H.DBXBase_Close(r), 0);
      // Each try is told apart in the request log by its number.
      int ran = -1;
      std::vector<std::string> failures;
      for (int attempt = 0; attempt < 30 && ran < 0; ++attempt) {
        const std::string told = Exec(s, u"/*try " + t + u" " + Utf16(std::to_string(attempt)) + u"*/ INSERT INTO " +
                                             t + u" VALUES (" + Utf16(std::to_string(attempt + 1)) + u")");
        if (told == "ok")
          ran = attempt;
        else
          failures.push_back(told);
      }
      ASSERT_GE(ran, 1) << "the first statement did not wait for the stalled rest";
      for (const std::string& f : failures)
        EXPECT_EQ(f,
                  "fail: Query timeout expired after 1 second waiting for the rest of another command's answer on the "
                  "connection; the statement was not sent (that answer stays with its command)");
      const std::vector<std::string> texts = srv.BatchTexts();
      for (int attempt = 0; attempt <= ran; ++attempt)
        EXPECT_EQ(CountTexts(texts, "/*try " + table + " " + std::to_string(attempt) + "*/"), attempt == ran ? 1u : 0u)
            << attempt;
      EXPECT_EQ(srv.Events("login").size(), logins);  // nothing ran on a login of its own
      EXPECT_EQ(Scalar(s, u"SELECT @@SPID"), spid);
      EXPECT_EQ(Scalar(s, u"SELECT COUNT(*) FROM #tt"), "0");
      if (k.Transaction) {
        EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
        EXPECT_EQ(Exec(s, u"ROLLBACK TRANSACTION"), "ok");
        want += (want.empty() ? "" : " ") + table + ":";
      } else {
        EXPECT_EQ(Scalar(s, u"SELECT CASE WHEN DB_NAME() = 'testdb' THEN 1 ELSE 0 END"), "1");
        want += (want.empty() ? "" : " ") + table + ":" + std::to_string(ran + 1);
      }
      // The rest stayed with its command: the big result whole.
      EXPECT_EQ(Counts(s, kept, nullptr), "300");
      EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
      tables.push_back(table);
    }
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// The wait of BeginTransaction (Connection Timeout=2) for a kept answer
// that stalls 4 s runs out; the kept command, which has no limit of its
// own (Command Timeout 0), then reads the rest to its end: its reads are
// not cut by the clock of the call that returned.
TEST(ExportsStatementSession, TheOwnerOfARestReadsItUnderItsOwnClockAfterAnotherCallsWaitRanOut) {
  THostServer srv(
      {"--encryption", "off", "--fault", "kind=split,offsets=5000,delay=4,tail=0,match=/*stall*/,count=100"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"ssbig", 90, 300));
  for (const TLinkKind& link : kLinks) {
    SCOPED_TRACE(link.Name);
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Connection Timeout", u"2"}, {u"Custom String", link.Custom}}), 0)
        << ErrorMessage(s.Connection);
    DBXCommand kept = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                  kept, u"/*stall*/ SELECT 1 AS a UNION ALL SELECT 2; SELECT TOP 300 id, pad FROM ssbig", &r),
              0)
        << ErrorMessage(kept);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    DBXTransaction tx = nullptr;
    const DBXStatus begun = s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED);
    EXPECT_NE(begun, 0);
    EXPECT_TRUE(Has(ErrorMessage(s.Connection), "Query timeout expired")) << ErrorMessage(s.Connection);
    EXPECT_EQ(Counts(s, kept, nullptr), "300");
    EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
    if (begun != 0 && tx != nullptr) s.H.DBXConnection_Rollback(s.Connection, tx);
  }
}

// The server cuts the link inside a kept answer while another statement
// waits for its rest: the statement fails with the link's reason, and the
// command's walk of its results (GetNextReader or the next row: its
// results did not end, so no 100 or 10 stands for their end), at every
// later move to its next result as well, with the same reason as a call
// after the one that met it: the connection was closed after that
// failure.
TEST(ExportsStatementSession, ARestCutWhileAnotherStatementWaitedFailsItsCommandWithTheLinksReason) {
  THostServer srv({"--encryption", "off", "--fault", "kind=close,at=6000,match=/*cut*/,count=100"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"ssbig", 90, 300));
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", u"False"}}), 0) << ErrorMessage(s.Connection);
  DBXCommand kept = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                kept, u"/*cut*/ SELECT 1 AS a UNION ALL SELECT 2; SELECT TOP 300 id, pad FROM ssbig", &r),
            0)
      << ErrorMessage(kept);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
  EXPECT_EQ(s.H.DBXBase_Close(r), 0);
  const std::string told = Exec(s, u"SELECT 42");
  EXPECT_TRUE(Has(told, "fail: ")) << told;
  // The command's walk (the rows that came before the cut, then its next
  // result or row) ends in the same reason the statement met, the link's,
  // not in a clean end.
  const std::string later =
      "fail: The connection was closed by the client after an earlier failure: " + told.substr(told.find(' ') + 1);
  const std::string walked = Counts(s, kept, nullptr);
  EXPECT_TRUE(Has(walked, later)) << walked;
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call) + " after the walk");
    DBXReader next = nullptr;
    EXPECT_EQ(s.H.DBXCommand_GetNextReader(kept, &next), DBX_FAILURE);
    EXPECT_EQ("fail: " + ErrorMessage(kept), later);
    EXPECT_EQ(next, nullptr);
  }
  EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
}

// FetchAll=False: a prepared INSERT (DBXCommand_Prepare) runs beside a reader
// still reading (on a connection of its own), the reader is read to its
// end, a transaction begins (the host's, or one begun in SQL) and the
// prepared INSERT runs again: it runs on the connection's own session,
// inside the transaction, so the rollback takes it back. python3-tds reads
// the first row only.
TEST(ExportsStatementSession, APreparedCommandRunsInsideTheTransactionOnTheConnectionsOwnSession) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"ssbig", 90, 3000));
  std::vector<std::string> tables;
  std::string want;
  int n = 0;
  for (const TLinkKind& link : kLinks) {
    for (const bool inSql : {false, true}) {
      SCOPED_TRACE(std::string(link.Name) + (inSql ? ", begun in SQL" : ", the host's"));
      const std::string table = "sp_" + std::to_string(n++);
      const std::u16string t = Utf16(table);
      TSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", u"False"}, {u"Custom String", link.Custom}}), 0)
          << ErrorMessage(s.Connection);
      ASSERT_EQ(Exec(s, u"CREATE TABLE " + t + u" (v int)"), "ok");
      DBXCommand reader = s.NewCommand();
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(reader, u"SELECT id FROM ssbig", &r), 0) << ErrorMessage(reader);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
      DBXCommand a = s.NewCommand();
      const std::u16string insert = u"INSERT INTO " + t + u" VALUES (?)";
      ASSERT_EQ(s.H.DBXCommand_Prepare(a, insert.c_str(), 1), 0) << ErrorMessage(a);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(a, 0, u"v", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      auto run = [&](int32_t v) {
        EXPECT_EQ(s.H.DBXWritableRow_SetInt32(a, 0, v), 0);
        DBXReader none = nullptr;
        const DBXStatus st = s.H.DBXCommand_Execute(a, &none);
        return st == 0 ? std::string("ok") : "fail: " + ErrorMessage(a);
      };
      const size_t logins = srv.Events("login").size();
      EXPECT_EQ(run(1), "ok");
      EXPECT_EQ(srv.Events("login").size(), logins + 1);  // beside the reader: a login of its own
      int rows = 1;
      while (s.H.DBXReader_Next(r) == 0) ++rows;
      EXPECT_EQ(rows, 3000);
      DBXTransaction tx = nullptr;
      if (inSql) {
        ASSERT_EQ(Exec(s, u"BEGIN TRANSACTION"), "ok");
      } else {
        ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
            << ErrorMessage(s.Connection);
      }
      EXPECT_EQ(run(2), "ok");
      if (inSql) {
        EXPECT_EQ(Exec(s, u"ROLLBACK TRANSACTION"), "ok");
      } else {
        EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, tx), 0) << ErrorMessage(s.Connection);
      }
      EXPECT_EQ(srv.Events("login").size(), logins + 1);
      EXPECT_EQ(s.H.DBXBase_Close(a), 0);
      EXPECT_EQ(s.H.DBXBase_Close(reader), 0);
      tables.push_back(table);
      want += (want.empty() ? "" : " ") + table + ":1";
    }
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// FetchAll=False: beside a reader still reading a big result, a statement
// runs on a connection of its own and the server ends that connection (it
// closes the link as the statement's answer is due; a statement that ends
// its session itself, RAISERROR ... WITH LOG, runs on the connection's own
// session, as it would on one session): the statement fails with the
// link's reason and no word of a new login, the reader reads on to its
// end, and the connection's own session is untouched (the same @@SPID, no
// login made for it).
TEST(ExportsStatementSession, AFailureThatEndsAnAdditionalConnectionEndsThatConnectionOnly) {
  THostServer srv({"--encryption", "off", "--fault", "kind=close,at=0,match=/*end*/,count=1"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"ssbig", 90, 3000));
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", u"False"}}), 0) << ErrorMessage(s.Connection);
  const std::string spid = Scalar(s, u"SELECT @@SPID");
  DBXCommand reader = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(reader, u"SELECT id FROM ssbig", &r), 0) << ErrorMessage(reader);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
  const size_t logins = srv.Events("login").size();
  const std::string told = Exec(s, u"/*end*/ SELECT 42");
  EXPECT_TRUE(Has(told, "fail: ")) << told;
  EXPECT_FALSE(Has(told, "logged in again")) << told;
  EXPECT_EQ(srv.Events("login").size(), logins + 1);  // the additional connection's, no second one
  int rows = 1;
  DBXStatus st;
  while ((st = s.H.DBXReader_Next(r)) == 0) ++rows;
  EXPECT_EQ(st, DBX_END_OF_DATA) << ErrorMessage(r);
  EXPECT_EQ(rows, 3000);
  EXPECT_EQ(s.H.DBXBase_Close(reader), 0);
  EXPECT_EQ(Scalar(s, u"SELECT @@SPID"), spid);
  EXPECT_EQ(Scalar(s, u"SELECT 40 + 2"), "42");
  EXPECT_EQ(srv.Events("login").size(), logins + 1);
}

// MARS, Command Timeout=3: a command's reader closed after one row while
// its answer stalls 8 s. A statement of another command waits for that
// answer under its own limit (its request must carry the transaction
// descriptor the rest may change): it fails with the time-out, unsent,
// and closes nothing (no session of the connection is lost); once the
// answer has come, statements run on the same session, and the command
// still reads its rows.
TEST(ExportsStatementSession, UnderMarsATimeOutWaitingForAnotherSessionsAnswerClosesNothing) {
  THostServer srv({"--encryption", "off", "--mars", "--fault",
                   "kind=split,offsets=5000,delay=8,tail=0,match=/*stall*/,count=100"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"ssbig", 90, 300));
  const TLinkKind links[] = {
      {"MARS", u"MultipleActiveResultSets=True"},
      {"TLS and MARS", u"Encrypt=True;TrustServerCertificate=True;MultipleActiveResultSets=True"},
  };
  for (const TLinkKind& link : links) {
    SCOPED_TRACE(link.Name);
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Command Timeout", u"3"}, {u"Custom String", link.Custom}}), 0)
        << ErrorMessage(s.Connection);
    const std::string spid = Scalar(s, u"SELECT @@SPID");
    const size_t logins = srv.Events("login").size();
    DBXCommand kept = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                  kept, u"/*stall*/ SELECT 1 AS a UNION ALL SELECT 2; SELECT TOP 300 id, pad FROM ssbig", &r),
              0)
        << ErrorMessage(kept);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    std::string got;
    int failures = 0;
    for (int attempt = 0; attempt < 30 && got != "42"; ++attempt) {
      got = Scalar(s, u"SELECT 40 + 2");
      if (got == "42") break;
      ++failures;
      EXPECT_EQ(got,
                "fail: Query timeout expired waiting for the rest of another command's answer on the connection; the "
                "request was not sent (that answer stays with its command)");
    }
    EXPECT_EQ(got, "42");
    EXPECT_GE(failures, 1);
    EXPECT_EQ(Scalar(s, u"SELECT @@SPID"), spid);
    EXPECT_EQ(Counts(s, kept, nullptr), "300");
    s.H.DBXBase_Close(kept);
    EXPECT_EQ(srv.Events("login").size(), logins);
  }
}

// FetchAll=False: a command runs beside another command's reader on a
// connection of its own, its own reader left open; Disconnect closes that
// connection with the connection's own (the server sees both sessions
// end), and the reader of it reads nothing more.
TEST(ExportsStatementSession, DisconnectClosesAConnectionOfACommandsOwn) {
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"ssbig", 90, 3000));
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", u"False"}}), 0) << ErrorMessage(s.Connection);
  DBXCommand first = s.NewCommand();
  DBXReader r1 = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(first, u"SELECT id FROM ssbig", &r1), 0) << ErrorMessage(first);
  ASSERT_EQ(s.H.DBXReader_Next(r1), 0) << ErrorMessage(r1);
  const size_t logins = srv.Events("login").size();
  const size_t ended = srv.Events("disconnect").size();
  DBXCommand second = s.NewCommand();
  DBXReader r2 = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(second, u"SELECT id FROM ssbig", &r2), 0) << ErrorMessage(second);
  ASSERT_EQ(s.H.DBXReader_Next(r2), 0) << ErrorMessage(r2);
  EXPECT_EQ(srv.Events("login").size(), logins + 1);
  ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0) << ErrorMessage(s.Connection);
  // The server logs a session's end on its own thread: a hang guard.
  EXPECT_TRUE(WaitUntil([&] { return srv.Events("disconnect").size() >= ended + 2; }));
  EXPECT_EQ(srv.Events("disconnect").size(), ended + 2);
  EXPECT_EQ(s.H.DBXReader_Next(r2), DBX_FAILURE);
  EXPECT_EQ(ErrorMessage(r2), "The connection was closed by the client (Disconnect)");
  EXPECT_EQ(s.H.DBXBase_Close(second), 0);
  EXPECT_EQ(s.H.DBXBase_Close(first), 0);
}

}  // namespace statementsession
}  // namespace jvo::test
