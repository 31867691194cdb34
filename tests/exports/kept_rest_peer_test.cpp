// The rest of an answer that a command keeps (its reader closed with the
// command kept, or left open; an Execute that failed with more to come)
// while the host goes on with another command, BeginTransaction, Commit or
// Rollback: what that rest says about the session (a transaction begun,
// committed or rolled back there, an error that ended the session) holds
// for the next request at once, and the kept rows stay readable by their
// command. The rows each case leaves are read by python3-tds on a session
// of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace keptrest {

using TSession = TDriverSession;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::u16string WithTable(const char16_t* sql, const std::string& table) {
  std::u16string out(sql);
  for (size_t at = out.find(u"%T"); at != std::u16string::npos; at = out.find(u"%T"))
    out.replace(at, 2, Utf16(table));
  return out;
}

// Exec: "ok", or "fail: " and the message of the first failure among the
// batch's results (each one read).
std::string Exec(TSession& s, const std::u16string& sql) { return RunBatchOnNewCommand(s, sql); }

// Walk: the kept command's results from where the host left them: the
// integer values of every row still to come, space-separated ("|" between
// results), or "fail: " and the message.
std::string Walk(TSession& s, DBXCommand c, DBXReader r) {
  std::string out;
  for (int step = 0; step < 20; ++step) {
    if (r != nullptr) {
      while (s.H.DBXReader_Next(r) == 0) {
        int32_t v = 0, isNull = 0;
        if (s.H.DBXRow_GetInt32(r, 0, &v, &isNull) != 0) return "fail: " + ErrorMessage(r);
        out += (out.empty() || out.back() == '|' ? "" : " ") + std::to_string(v);
      }
    }
    r = nullptr;
    const DBXStatus st = s.H.DBXCommand_GetNextReader(c, &r);
    if (st == DBX_NO_MORE_RESULTS) break;
    if (st != 0) return "fail: " + ErrorMessage(c);
    if (r != nullptr) out += "|";
  }
  return out;
}

// How the host keeps the rest: the reader closed with its command kept,
// or the reader left open.
// (kpCommandClosed: the command closed, nothing kept.)
enum TKeep { kpReaderClosed, kpReaderOpen, kpCommandClosed };
const char* const kKeepNames[] = {"reader closed", "reader left open", "command closed"};

// The servers: the usual one (TLS and MARS offered) and one that answers
// no higher than 7.2.
const std::vector<std::string> kServerArgs = {"--encryption", "off", "--mars"};
const std::vector<std::string> kTds72Args = {"--tds", "7.2"};
struct TSetting {
  const char* Name;
  const char16_t* Property;
  const char16_t* Value;
  bool Tds72 = false;
};
const TSetting kSettings[] = {
    {"FetchAll=True", u"FetchAll", u"True"},
    {"FetchAll=False", u"FetchAll", u"False"},
    {"Prepared=True", u"Prepared", u"True"},
    {"MARS", u"Custom String", u"MultipleActiveResultSets=True"},
    {"TLS", u"Custom String", u"Encrypt=True;TrustServerCertificate=True"},
    {"TDS 7.2", u"FetchAll", u"False", true},
};

// The server's own state, as the host's next requests see it: each case
// keeps a rest that begins or ends a transaction, then does what a host
// does next; the table must then hold Rows.
enum TThen {
  // BEGIN TRANSACTION and an INSERT of 2 in the rest: another command runs
  // inside that transaction (its INSERT of 3 included), BeginTransaction is
  // refused as a transaction begun in SQL is open, and the SQL ROLLBACK on
  // another command ends it.
  thSqlBeginInRest,
  // The host's transaction (INSERT of 1) ended by a ROLLBACK or COMMIT in
  // the rest: a statement on another command is refused naming it, and the
  // host's Rollback / Commit ends the handle with nothing sent.
  thHostEndedRefuseThenRollback,
  thHostEndedRefuseThenCommit,
};
struct TCase {
  const char* Name;
  bool HostTransaction;
  const char16_t* Batch;
  TThen Then;
  const char* Rows;
  const char* Walked;  // what the kept command's walk gives afterwards
};
const TCase kCases[] = {
    {"BEGIN in the rest", false, u"SELECT 1 AS a UNION ALL SELECT 5; BEGIN TRANSACTION; INSERT INTO %T VALUES (2); SELECT 2 AS b",
     thSqlBeginInRest, "", "5|2"},
    {"ROLLBACK in the rest", true, u"SELECT 1 AS a UNION ALL SELECT 5; ROLLBACK TRANSACTION; SELECT 2 AS b",
     thHostEndedRefuseThenRollback, "", "5|2"},
    {"COMMIT in the rest", true, u"SELECT 1 AS a UNION ALL SELECT 5; COMMIT TRANSACTION; SELECT 2 AS b",
     thHostEndedRefuseThenCommit, "1", "5|2"},
};

TEST(ExportsKeptRestPeer, AnotherRequestSeesWhatAKeptRestSaysAboutTheSession) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv(kServerArgs);
  THostServer srv72(kTds72Args);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_GT(srv72.Port(), 0) << srv72.Banner();
  std::vector<std::string> tables, tables72;
  std::string want, want72;
  int n = 0;
  for (const TSetting& setting : kSettings) {
    for (int keep = kpReaderClosed; keep <= kpReaderOpen; ++keep) {
      for (const TCase& k : kCases) {
        SCOPED_TRACE(std::string(setting.Name) + ", " + kKeepNames[keep] + ", " + k.Name);
        const std::string table = "kr_" + std::to_string(n++);
        TSession s;
        ASSERT_EQ(s.Connect((setting.Tds72 ? srv72 : srv).Port(), {{setting.Property, setting.Value}}), 0)
            << ErrorMessage(s.Connection);
        ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
        DBXTransaction t = nullptr;
        if (k.HostTransaction) {
          ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0);
          ASSERT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (1)", table)), "ok");
        }
        DBXCommand kept = s.NewCommand();
        DBXReader r = nullptr;
        ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(kept, WithTable(k.Batch, table).c_str(), &r), 0)
            << ErrorMessage(kept);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
        if (keep == kpReaderClosed) {
          EXPECT_EQ(s.H.DBXBase_Close(r), 0);
          r = nullptr;
        }
        switch (k.Then) {
          case thSqlBeginInRest: {
            EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
            // A metadata command and a statement with a parameter go in
            // the same transaction.
            DBXCommand meta = s.NewCommand(u"Dbx.MetaData");
            DBXReader tablesRead = nullptr;
            EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(meta, u"GetTables", &tablesRead), 0) << ErrorMessage(meta);
            s.H.DBXBase_Close(meta);
            DBXCommand withParam = s.NewCommand();
            ASSERT_EQ(s.H.DBXCommand_Prepare(withParam, WithTable(u"INSERT INTO %T VALUES (?)", table).c_str(), 1), 0)
                << ErrorMessage(withParam);
            ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(withParam, 0, u"v", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4,
                                                            0, 0),
                      0);
            ASSERT_EQ(s.H.DBXWritableRow_SetInt32(withParam, 0, 3), 0) << ErrorMessage(withParam);
            DBXReader none = nullptr;
            EXPECT_EQ(s.H.DBXCommand_Execute(withParam, &none), 0) << ErrorMessage(withParam);
            s.H.DBXBase_Close(withParam);
            DBXTransaction refused = nullptr;
            EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &refused, xilREADCOMMITTED), DBX_FAILURE);
            EXPECT_TRUE(Has(ErrorMessage(s.Connection), "A transaction begun in SQL")) << ErrorMessage(s.Connection);
            EXPECT_EQ(Exec(s, u"ROLLBACK TRANSACTION"), "ok");
            break;
          }
          case thHostEndedRefuseThenRollback:
          case thHostEndedRefuseThenCommit: {
            const std::string next = Exec(s, WithTable(u"INSERT INTO %T VALUES (77)", table));
            EXPECT_TRUE(Has(next, "Commit or roll back that transaction before anything else runs")) << next;
            if (k.Then == thHostEndedRefuseThenRollback) {
              EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, t), 0) << ErrorMessage(s.Connection);
            } else {
              EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), 0) << ErrorMessage(s.Connection);
            }
            break;
          }
        }
        // The kept rows are still the kept command's.
        if (keep == kpReaderOpen) {
          EXPECT_EQ(Walk(s, kept, r), k.Walked);
        } else {
          std::string walked = Walk(s, kept, nullptr);
          EXPECT_EQ(walked, std::string(k.Walked).substr(std::string(k.Walked).find('|')));
        }
        EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
        EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
        EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (9)", table)), "ok");
        (setting.Tds72 ? tables72 : tables).push_back(table);
        std::string& w = setting.Tds72 ? want72 : want;
        w += (w.empty() ? "" : " ") + table + ":" + k.Rows + (std::string(k.Rows).empty() ? "9" : ",9");
      }
    }
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
  EXPECT_EQ(PeerTableValues(srv72.Port(), tables72), want72);
}

// An Execute that failed with the rest kept (XACT_ABORT: the server's
// rollback comes after the failed statement's DONE), and a COMMIT the host
// read past while another command began a transaction: the next request
// carries the session as the server has it.
TEST(ExportsKeptRestPeer, AFailedExecuteAndALateCommitAreTakenBeforeTheNextRequest) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv(kServerArgs);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  std::vector<std::string> tables;
  std::string want;
  int n = 0;
  for (const TSetting& setting : kSettings) {
    if (setting.Tds72) continue;
    SCOPED_TRACE(setting.Name);
    {
      // XACT_ABORT: the UPDATE fails (rightly); the rollback it caused
      // holds for the INSERT on another command and for the host's calls.
      const std::string table = "kx_" + std::to_string(n++);
      TSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{setting.Property, setting.Value}}), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
      DBXTransaction t = nullptr;
      ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0);
      ASSERT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (1)", table)), "ok");
      DBXCommand kept = s.NewCommand();
      DBXReader r = nullptr;
      EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(
                    kept, WithTable(u"SET XACT_ABORT ON; UPDATE %T SET v = CAST('x' AS int)", table).c_str(), &r),
                DBX_FAILURE);
      const std::string next = Exec(s, WithTable(u"INSERT INTO %T VALUES (77)", table));
      EXPECT_TRUE(Has(next, "Commit or roll back that transaction before anything else runs")) << next;
      EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, t), 0) << ErrorMessage(s.Connection);
      EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
      EXPECT_EQ(Exec(s, u"SET XACT_ABORT OFF"), "ok");
      EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
      tables.push_back(table);
      want += (want.empty() ? "" : " ") + table + ":";
    }
    {
      // A COMMIT the host has not read yet, then BEGIN TRANSACTION on
      // another command: the COMMIT was the server's first and is the
      // session's first; the later transaction goes on and its COMMIT
      // saves the INSERT.
      const std::string table = "kc_" + std::to_string(n++);
      TSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{setting.Property, setting.Value}}), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
      ASSERT_EQ(Exec(s, u"BEGIN TRANSACTION"), "ok");
      DBXCommand a = s.NewCommand();
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(a, u"SELECT 1 AS a; COMMIT TRANSACTION", &r), 0) << ErrorMessage(a);
      while (s.H.DBXReader_Next(r) == 0) {
      }
      EXPECT_EQ(Exec(s, WithTable(u"BEGIN TRANSACTION; INSERT INTO %T VALUES (4)", table)), "ok");
      EXPECT_EQ(s.H.DBXBase_Close(a), 0);
      EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
      EXPECT_EQ(Exec(s, u"COMMIT TRANSACTION"), "ok");
      EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
      tables.push_back(table);
      want += (want.empty() ? "" : " ") + table + ":4";
    }
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// A Prepare of another text on the command that keeps a rest: what the
// rest said holds (a transaction begun there), and nothing of the old
// batch is walked after the new statement's results.
TEST(ExportsKeptRestPeer, APrepareOfAnotherTextTakesTheRestAndLeavesNothingOfIt) {
  THostServer srv(kServerArgs);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (const TSetting& setting : kSettings) {
    if (setting.Tds72) continue;
    SCOPED_TRACE(setting.Name);
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{setting.Property, setting.Value}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 1 AS a UNION ALL SELECT 5; BEGIN TRANSACTION; SELECT 2 AS b",
                                              &r),
              0)
        << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    ASSERT_EQ(s.H.DBXCommand_Prepare(c, u"SELECT @@TRANCOUNT AS n", 0), 0) << ErrorMessage(c);
    r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    EXPECT_EQ(Walk(s, c, r), "1");
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    EXPECT_EQ(Exec(s, u"COMMIT TRANSACTION"), "ok");
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
  }
}

// An error that ends the session in a rest the host passes over: the
// first call that meets it (another command's statement, a transaction
// call) fails with the server's error and the re-login notice; nothing of
// that call ran, and the next statement runs on the new session. A close
// of the command, which reports nothing, leaves the error to the next call.
TEST(ExportsKeptRestPeer, AnErrorThatEndedTheSessionReachesTheNextCall) {
  THostServer srv(kServerArgs);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  enum { ncStatement, ncBegin };
  for (const TSetting& setting : kSettings) {
    if (setting.Tds72) continue;
    for (int keep = kpReaderClosed; keep <= kpCommandClosed; ++keep) {
      for (int call = ncStatement; call <= ncBegin; ++call) {
        SCOPED_TRACE(std::string(setting.Name) + ", " + kKeepNames[keep] + (call == ncBegin ? ", begin" : ""));
        TSession s;
        ASSERT_EQ(s.Connect(srv.Port(), {{setting.Property, setting.Value}}), 0) << ErrorMessage(s.Connection);
        ASSERT_EQ(Exec(s, u"CREATE TABLE #gone (v int)"), "ok");
        DBXCommand kept = s.NewCommand();
        DBXReader r = nullptr;
        ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                      kept, u"SELECT 1 AS a UNION ALL SELECT 5; RAISERROR('fatal here', 20, 1) WITH LOG", &r),
                  0)
            << ErrorMessage(kept);
        ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
        if (keep == kpReaderClosed) {
          EXPECT_EQ(s.H.DBXBase_Close(r), 0);
        }
        if (keep == kpCommandClosed) {
          EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
          kept = nullptr;
        }
        std::string met;
        if (call == ncStatement) {
          met = Exec(s, u"SELECT COUNT(*) FROM #gone");
        } else {
          DBXTransaction t = nullptr;
          const DBXStatus st = s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED);
          met = st == 0 ? "ok" : "fail: " + ErrorMessage(s.Connection);
          if (st == 0) s.H.DBXConnection_Rollback(s.Connection, t);
        }
        EXPECT_TRUE(Has(met, "fatal here")) << met;
        EXPECT_TRUE(Has(met, "logged in again as a new session")) << met;
        EXPECT_EQ(Scalar(s, u"SELECT 7"), "7");
        EXPECT_TRUE(Has(Exec(s, u"SELECT COUNT(*) FROM #gone"), "fail")) << "the new session has no #gone";
        if (kept != nullptr) s.H.DBXBase_Close(kept);
      }
    }
  }
}

// A BeginTransaction refused as busy (the answer of another command still
// arriving) began nothing: a BEGIN TRANSACTION in SQL once the answer is
// read is the session's, so the next BeginTransaction is refused for it, and the SQL
// transaction goes on until its COMMIT.
TEST(ExportsKeptRestPeer, ABeginRefusedAsBusyLeavesNothingRegistered) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", u"False"}}), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(Exec(s, u"CREATE TABLE kb_0 (v int)"), "ok");
  ASSERT_EQ(Exec(s, u"CREATE TABLE kb_wide (c char(1000))"), "ok");
  ASSERT_EQ(Exec(s, u"INSERT INTO kb_wide SELECT TOP 200 'x' FROM sys.all_objects a, sys.all_objects b"), "ok");
  DBXCommand a = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(a, u"SELECT c FROM kb_wide", &r), 0) << ErrorMessage(a);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
  DBXTransaction busy = nullptr;
  EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &busy, xilREADCOMMITTED), DBX_FAILURE);
  EXPECT_TRUE(Has(ErrorMessage(s.Connection), "busy")) << ErrorMessage(s.Connection);
  while (s.H.DBXReader_Next(r) == 0) {
  }
  EXPECT_EQ(s.H.DBXBase_Close(a), 0);
  EXPECT_EQ(Exec(s, u"BEGIN TRANSACTION; INSERT INTO kb_0 VALUES (1)"), "ok");
  DBXTransaction refused = nullptr;
  EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &refused, xilREADCOMMITTED), DBX_FAILURE);
  EXPECT_TRUE(Has(ErrorMessage(s.Connection), "A transaction begun in SQL")) << ErrorMessage(s.Connection);
  EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
  EXPECT_EQ(Exec(s, u"INSERT INTO kb_0 VALUES (2); COMMIT TRANSACTION"), "ok");
  EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
  EXPECT_EQ(PeerTableValues(srv.Port(), {"kb_0"}), "kb_0:1,2");
}

// Below 7.2 (no transaction ENVCHANGE): a Commit that leaves a transaction
// begun in SQL open says so (the server is asked), and a second Commit
// saves the work; after the host's transaction ended, an error that ends
// the session does not log in again (one begun in SQL may be open unseen):
// the statement fails and so do later ones. (python3-tds does not log in
// at 7.1: another session of the driver reads the rows.)
TEST(ExportsKeptRestPeer, BelowTds72TheServerIsAskedWhereTheDriverMustKnow) {
  THostServer srv({"--tds", "7.1"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(Exec(s, u"CREATE TABLE k71 (v int)"), "ok");
  ASSERT_EQ(Exec(s, u"BEGIN TRANSACTION"), "ok");
  DBXTransaction t = nullptr;
  ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(Exec(s, u"INSERT INTO k71 VALUES (1)"), "ok");
  EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), DBX_FAILURE);
  EXPECT_TRUE(Has(ErrorMessage(s.Connection), "still open")) << ErrorMessage(s.Connection);
  EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
  EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), 0) << ErrorMessage(s.Connection);
  EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
  // The host's transaction ended; a SQL one may be open unseen.
  ASSERT_EQ(Exec(s, u"BEGIN TRANSACTION; INSERT INTO k71 VALUES (2)"), "ok");
  const std::string fatal = Exec(s, u"RAISERROR('fatal', 20, 1) WITH LOG");
  EXPECT_TRUE(Has(fatal, "fatal")) << fatal;
  EXPECT_FALSE(Has(fatal, "logged in again")) << fatal;
  EXPECT_TRUE(Has(Exec(s, u"INSERT INTO k71 VALUES (3)"), "fail")) << "no statement runs on a new session";
  TSession other;
  ASSERT_EQ(other.Connect(srv.Port()), 0) << ErrorMessage(other.Connection);
  EXPECT_EQ(Scalar(other, u"SELECT COUNT(*) * 1000 + SUM(v) FROM k71"), "1001");
}

// A rest longer than what has arrived (3,000 rows of about 100 bytes after
// the result the host reads first): where it may change the session (the
// host closed the reader, or read the first result to its end), it is read
// for the session before the next statement, which runs on the same session
// (its @@SPID, its temporary table) with what the rest did there: the
// transaction it began, the database it chose, the host transaction it
// wrote in. The kept rows stay the kept command's. A result set the host
// still reads outside a transaction is received first as well, since the
// session holds a temporary table a new login would lack. python3-tds
// reads what each case committed.
TEST(ExportsKeptRestPeer, ARestStillArrivingIsReadForTheSessionBeforeTheNextStatement) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  // A lock wait on a second session fails in seconds, not in half a minute.
  THostServer srv({"--encryption", "off", "--mars", "--lock-timeout", "3"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"krbig", 90, 3000));
  // Counts: the rows of each result of the kept command still to come
  // ("|" between results).
  auto counts = [](TSession& s, DBXCommand c, DBXReader r) {
    std::string out;
    for (int step = 0; step < 20; ++step) {
      if (r != nullptr) {
        int n = 0;
        while (s.H.DBXReader_Next(r) == 0) ++n;
        out += (out.empty() ? "" : "|") + std::to_string(n);
      }
      r = nullptr;
      const DBXStatus st = s.H.DBXCommand_GetNextReader(c, &r);
      if (st == DBX_NO_MORE_RESULTS) break;
      if (st != 0) return out + "fail: " + ErrorMessage(c);
    }
    return out;
  };
  enum TAfter {
    afSqlTransaction,   // @@TRANCOUNT 1, an INSERT goes into it, COMMIT in SQL
    afDatabase,         // DB_NAME() is testdb
    afHostTransaction,  // the host's: an INSERT goes into it, Commit
    afStillReading,     // the host reads the big result: the session serves (it holds #work)
  };
  struct TRestCase {
    const char* Name;
    bool HostTransaction;
    bool ReadFirstResult;  // read the first result to its end, reader left open (else one row, reader closed)
    const char16_t* Batch;
    TAfter After;
    const char* Rows;    // the table's values python3-tds reads
    const char* Counts;  // what the kept command delivers afterwards
  };
  const TRestCase cases[] = {
      {"BEGIN, INSERT, big result; reader closed", false, false,
       u"SELECT 1 AS a UNION ALL SELECT 2; BEGIN TRANSACTION; INSERT INTO %T VALUES (100); SELECT id FROM krbig",
       afSqlTransaction, "3,100", "3000"},
      {"BEGIN after the big result; first result read, reader open", false, true,
       u"SELECT 1 AS a UNION ALL SELECT 2; SELECT id FROM krbig; BEGIN TRANSACTION; INSERT INTO %T VALUES (100)",
       afSqlTransaction, "3,100", "0|3000"},
      {"USE after the big result; reader closed", false, false,
       u"SELECT 1 AS a UNION ALL SELECT 2; SELECT id FROM krbig; USE testdb", afDatabase, "", "3000"},
      {"host transaction, INSERT before the big result; reader closed", true, false,
       u"SELECT 1 AS a UNION ALL SELECT 2; INSERT INTO %T VALUES (100); SELECT id FROM krbig", afHostTransaction,
       "1,3,100", "3000"},
      {"the big result read by the host", false, false, u"SELECT id FROM krbig", afStillReading, "3", "2999"},
  };
  std::vector<std::string> tables;
  std::string want;
  int n = 0;
  std::vector<TSetting> settings(std::begin(kSettings), std::end(kSettings));
  settings.push_back(
      {"TLS and MARS", u"Custom String", u"Encrypt=True;TrustServerCertificate=True;MultipleActiveResultSets=True"});
  for (const TSetting& setting : settings) {
    if (setting.Tds72) continue;
    for (const TRestCase& k : cases) {
      SCOPED_TRACE(std::string(setting.Name) + ", " + k.Name);
      const std::string table = "ks_" + std::to_string(n++);
      TSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{setting.Property, setting.Value}}), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
      ASSERT_EQ(Exec(s, u"CREATE TABLE #work (v int); INSERT INTO #work VALUES (1), (2)"), "ok");
      const std::string spid = Scalar(s, u"SELECT @@SPID");
      DBXTransaction t = nullptr;
      if (k.HostTransaction) {
        ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0);
        ASSERT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (1)", table)), "ok");
      }
      DBXCommand kept = s.NewCommand();
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(kept, WithTable(k.Batch, table).c_str(), &r), 0)
          << ErrorMessage(kept);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
      if (k.ReadFirstResult) {
        while (s.H.DBXReader_Next(r) == 0) {
        }
      } else if (k.After != afStillReading) {
        EXPECT_EQ(s.H.DBXBase_Close(r), 0);
        r = nullptr;
      }
      if (k.After == afStillReading) {
        // The result set being read outside a transaction, in a session
        // that holds a temporary table no other login has: the statement
        // runs on the session too, after the rest was received, and the
        // kept reader reads on.
        EXPECT_EQ(Scalar(s, u"SELECT @@SPID"), spid);
        EXPECT_EQ(Scalar(s, u"SELECT COUNT(*) FROM #work"), "2");
        EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (3)", table)), "ok");
      } else {
        EXPECT_EQ(Scalar(s, u"SELECT @@SPID"), spid);
        EXPECT_EQ(Scalar(s, u"SELECT COUNT(*) FROM #work"), "2");
        switch (k.After) {
          case afSqlTransaction:
            EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
            EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (3)", table)), "ok");
            EXPECT_EQ(Exec(s, u"COMMIT TRANSACTION"), "ok");
            break;
          case afDatabase:
            EXPECT_EQ(Scalar(s, u"SELECT CASE WHEN DB_NAME() = 'testdb' THEN 1 ELSE 0 END"), "1");
            EXPECT_EQ(Exec(s, u"USE master"), "ok");
            break;
          case afHostTransaction:
            EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
            EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (3)", table)), "ok");
            EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), 0) << ErrorMessage(s.Connection);
            break;
          case afStillReading: break;
        }
      }
      EXPECT_EQ(counts(s, kept, r), k.Counts);
      EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
      EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
      tables.push_back(table);
      want += (want.empty() ? "" : " ") + table + ":" + k.Rows;
    }
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// An error that ends the session in the rest of an answer a command keeps
// inside the host's transaction, met by Commit, by Rollback or by a
// statement first: Commit and Rollback follow how the server ended the
// transaction (a COMMIT before the error saved the work: Commit gives 0,
// Rollback fails with "nothing was rolled back"; the error alone rolled it
// back: Rollback gives 0, Commit fails saying so), and either ends the
// transaction: nothing after it is refused for it. python3-tds reads what
// was saved.
TEST(ExportsKeptRestPeer, CommitAndRollbackFollowTheOutcomeWhenTheRestEndsTheSession) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv(kServerArgs);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  struct TRest {
    const char* Name;
    const char16_t* Batch;
    bool Committed;
  };
  const TRest rests[] = {
      {"COMMIT, then the error",
       u"SELECT 1 AS a UNION ALL SELECT 5; COMMIT TRANSACTION; RAISERROR('boom', 20, 1) WITH LOG; SELECT 2 AS b", true},
      {"the error alone", u"SELECT 1 AS a UNION ALL SELECT 5; RAISERROR('boom', 20, 1) WITH LOG; SELECT 2 AS b", false},
  };
  enum TFirst { fcCommit, fcRollback, fcStatementThenCommit, fcStatementThenRollback };
  const char* const firstNames[] = {"Commit", "Rollback", "a statement, then Commit", "a statement, then Rollback"};
  std::vector<std::string> tables;
  std::string want;
  int n = 0;
  for (const TSetting& setting : kSettings) {
    if (setting.Tds72) continue;
    for (const TRest& rest : rests) {
      for (int keep = kpReaderClosed; keep <= kpReaderOpen; ++keep) {
        for (int first = fcCommit; first <= fcStatementThenRollback; ++first) {
          SCOPED_TRACE(std::string(setting.Name) + ", " + rest.Name + ", " + kKeepNames[keep] + ", " +
                       firstNames[first]);
          const std::string table = "ke_" + std::to_string(n++);
          TSession s;
          ASSERT_EQ(s.Connect(srv.Port(), {{setting.Property, setting.Value}}), 0) << ErrorMessage(s.Connection);
          ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
          DBXTransaction t = nullptr;
          ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0);
          ASSERT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (1)", table)), "ok");
          DBXCommand kept = s.NewCommand();
          DBXReader r = nullptr;
          ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(kept, rest.Batch, &r), 0) << ErrorMessage(kept);
          ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
          if (keep == kpReaderClosed) {
            EXPECT_EQ(s.H.DBXBase_Close(r), 0);
          } else {
            while (s.H.DBXReader_Next(r) == 0) {
            }
          }
          if (first == fcStatementThenCommit || first == fcStatementThenRollback) {
            const std::string met = Exec(s, u"SELECT 7");
            EXPECT_TRUE(Has(met, "boom")) << met;
          }
          const bool commit = first == fcCommit || first == fcStatementThenCommit;
          const DBXStatus st = commit ? s.H.DBXConnection_Commit(s.Connection, t)
                                      : s.H.DBXConnection_Rollback(s.Connection, t);
          const std::string text = st == 0 ? "" : ErrorMessage(s.Connection);
          if (commit == rest.Committed) {
            EXPECT_EQ(st, 0) << text;
          } else {
            EXPECT_EQ(st, DBX_FAILURE);
            EXPECT_TRUE(Has(text, rest.Committed ? "nothing was rolled back" : "not committed")) << text;
            EXPECT_FALSE(Has(text, "boom")) << text;
          }
          // The call ended the transaction: nothing is refused for it.
          const std::string after = Exec(s, u"SELECT 7");
          EXPECT_FALSE(Has(after, "Commit or roll back that transaction")) << after;
          DBXTransaction again = nullptr;
          const DBXStatus begin = s.H.DBXConnection_BeginTransaction(s.Connection, &again, xilREADCOMMITTED);
          if (begin == 0) {
            s.H.DBXConnection_Rollback(s.Connection, again);
          } else {
            EXPECT_FALSE(Has(ErrorMessage(s.Connection), "Commit or roll it back")) << ErrorMessage(s.Connection);
          }
          s.H.DBXBase_Close(kept);
          tables.push_back(table);
          want += (want.empty() ? "" : " ") + table + ":" + (rest.Committed ? "1" : "");
        }
      }
    }
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

}  // namespace keptrest
}  // namespace jvo::test
