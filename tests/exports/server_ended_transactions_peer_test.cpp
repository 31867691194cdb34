// Transactions the server ends on its own, and the Reconnect option, through
// the exports only: what Commit, Rollback, a statement and BeginTransaction
// give after an error rolled the transaction back, a ROLLBACK or COMMIT sent
// as SQL, an inner rollback or an error that ended the session; nested
// transactions; and whether the connection logs in again after the link
// ended (a fatal error, the peer gone between batches, an answer cut short)
// with a transaction begun in SQL, by the host, or none; transactions that
// end or begin in results the host passed over; transactions begun in SQL
// beside the host's; links below 7.2. The rows each case leaves are read by
// python3-tds on a session of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "loopback_relay.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace txend {

using TSession = TDriverSession;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Exec: "ok", or "fail: " and the message of the first failure among the
// batch's results (each one read).
std::string Exec(TSession& s, const std::u16string& sql) { return RunBatchOnNewCommand(s, sql); }

// Ways the server ends the transaction the host began (after its INSERT of
// 1), each with what the statement that ends it gives.
struct TServerEnd {
  const char* Name;
  const char16_t* Sql;  // null: the host's inner transaction, rolled back
  bool Fails;
};
const TServerEnd kEnds[] = {
    {"xact_abort", u"SET XACT_ABORT ON; INSERT INTO %T VALUES (2); SELECT 1/0", true},
    {"rollback_sql", u"INSERT INTO %T VALUES (2); ROLLBACK TRANSACTION", false},
    {"commit_sql", u"INSERT INTO %T VALUES (2); COMMIT TRANSACTION", false},
    {"inner_rollback", nullptr, false},
    {"severity_20", u"INSERT INTO %T VALUES (2); RAISERROR('fatal', 20, 1) WITH LOG", true},
};
enum TNext { nxCommit, nxRollback, nxStatement, nxBegin };
const char* const kNextNames[] = {"Commit", "Rollback", "statement", "BeginTransaction"};

std::u16string WithTable(const char16_t* sql, const std::string& table) {
  std::u16string out(sql);
  const size_t at = out.find(u"%T");
  if (at != std::u16string::npos) out.replace(at, 2, Utf16(table));
  return out;
}

// One row of the table: the host's next call after the server ended its
// transaction gives Status with a message holding Text ("" for none), and
// the table then holds Rows.
struct TExpected {
  DBXStatus Status;
  const char* Text;
  const char* Rows;
};

TEST(ExportsServerEndedTransactionsPeer, EachCallAfterTheServerEndedTheTransaction) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const char* const rolledBack = "its work was not committed";
  const char* const pending = "Commit or roll back that transaction before anything else runs";
  // [end][next]
  const TExpected expected[5][4] = {
      {{DBX_FAILURE, rolledBack, ""}, {0, "", ""}, {DBX_FAILURE, pending, ""}, {DBX_FAILURE, pending, ""}},
      {{DBX_FAILURE, rolledBack, ""}, {0, "", ""}, {DBX_FAILURE, pending, ""}, {DBX_FAILURE, pending, ""}},
      {{0, "", "1,2"},
       {DBX_FAILURE, "committed on the server by a COMMIT statement; nothing was rolled back", "1,2"},
       {DBX_FAILURE, pending, "1,2"},
       {DBX_FAILURE, pending, "1,2"}},
      {{DBX_FAILURE, "rolled back with transaction", ""},
       {0, "", ""},
       {DBX_FAILURE, pending, ""},
       {DBX_FAILURE, pending, ""}},
      {{DBX_FAILURE, "The server session ended and rolled the transaction back", ""},
       {0, "", ""},
       {DBX_FAILURE, pending, ""},
       {DBX_FAILURE, pending, ""}},
  };
  std::vector<std::string> tables;
  std::vector<std::string> wantRows;
  for (size_t e = 0; e < std::size(kEnds); ++e) {
    for (int next = nxCommit; next <= nxBegin; ++next) {
      const std::string table = std::string("t_") + kEnds[e].Name + "_" + std::to_string(next);
      SCOPED_TRACE(std::string(kEnds[e].Name) + " then " + kNextNames[next]);
      const TExpected& want = expected[e][next];
      TSession s;
      ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
      DBXTransaction t1 = nullptr;
      ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t1, xilREADCOMMITTED), 0);
      ASSERT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (1)", table)), "ok");
      if (kEnds[e].Sql == nullptr) {
        DBXTransaction t2 = nullptr;
        ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t2, xilREADCOMMITTED), 0);
        ASSERT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (2)", table)), "ok");
        ASSERT_EQ(s.H.DBXConnection_Rollback(s.Connection, t2), 0) << ErrorMessage(s.Connection);
      } else {
        EXPECT_EQ(Exec(s, WithTable(kEnds[e].Sql, table)).rfind("fail: ", 0) == 0, kEnds[e].Fails);
      }
      DBXStatus status = 0;
      std::string text;
      DBXTransaction another = nullptr;
      switch (next) {
        case nxCommit: status = s.H.DBXConnection_Commit(s.Connection, t1); break;
        case nxRollback: status = s.H.DBXConnection_Rollback(s.Connection, t1); break;
        case nxStatement: {
          text = Exec(s, WithTable(u"INSERT INTO %T VALUES (3)", table));
          status = text == "ok" ? 0 : DBX_FAILURE;
          break;
        }
        case nxBegin: status = s.H.DBXConnection_BeginTransaction(s.Connection, &another, xilREADCOMMITTED); break;
      }
      if (next != nxStatement && status != 0) text = ErrorMessage(s.Connection);
      EXPECT_EQ(status, want.Status) << text;
      if (*want.Text != 0) {
        EXPECT_TRUE(Has(text, want.Text)) << text;
      }
      // The handle is still the host's after a failure: Rollback ends it
      // (once more after a statement or begin was refused behind a COMMIT
      // statement: the first says that nothing was rolled back).
      if (status != 0 || next >= nxStatement) {
        DBXStatus ended = s.H.DBXConnection_Rollback(s.Connection, t1);
        if (e == 2 && next >= nxStatement) {
          EXPECT_EQ(ended, DBX_FAILURE);
          ended = s.H.DBXConnection_Rollback(s.Connection, t1);
        }
        EXPECT_EQ(ended, 0) << ErrorMessage(s.Connection);
        if (another != nullptr) {
          EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, another), 0);
        }
      }
      // Every handle ended: a commit of it now commits nothing.
      EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t1), DBX_INVALID_HANDLE);
      if (std::string(kEnds[e].Name) == "severity_20") {
        EXPECT_TRUE(Has(Exec(s, u"SELECT 1"), "The server ended the session after an error of severity 20"));
      } else {
        EXPECT_EQ(Exec(s, u"SELECT 1"), "ok");
      }
      tables.push_back(table);
      wantRows.push_back(table + ":" + want.Rows);
    }
  }
  std::string want;
  for (const std::string& w : wantRows) want += (want.empty() ? "" : " ") + w;
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// Nested transactions as the server nests them: the inner one's commit
// saves nothing until the outer one commits; an outer commit while the
// inner one is open is refused; a transaction whose begin failed commits
// nothing and says so.
TEST(ExportsServerEndedTransactionsPeer, NestingAndABeginThatFailed) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  {
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(Exec(s, u"CREATE TABLE nest_a (v int)"), "ok");
    DBXTransaction t1 = nullptr, t2 = nullptr;
    ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t1, xilREADCOMMITTED), 0);
    ASSERT_EQ(Exec(s, u"INSERT INTO nest_a VALUES (1)"), "ok");
    ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t2, xilREADCOMMITTED), 0);
    ASSERT_EQ(Exec(s, u"INSERT INTO nest_a VALUES (2)"), "ok");
    EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t1), DBX_FAILURE);
    EXPECT_TRUE(Has(ErrorMessage(s.Connection), "is still open: commit or roll it back first; nothing was committed"))
        << ErrorMessage(s.Connection);
    EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t2), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t1), 0) << ErrorMessage(s.Connection);
    // A begin refused (a custom isolation level): its commit fails and
    // commits nothing, its rollback frees it.
    DBXTransaction failed = nullptr;
    ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &failed, -1), 15);
    EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, failed), DBX_FAILURE);
    EXPECT_TRUE(Has(ErrorMessage(s.Connection), "is not open: it was not begun")) << ErrorMessage(s.Connection);
    EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, failed), 0);
    EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, failed), DBX_INVALID_HANDLE);
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), {"nest_a"}), "nest_a:1,2");
}

// A transaction begun in SQL and the host's: BeginTransaction while one
// begun in SQL is open is refused and the connection goes on inside the
// SQL's transaction, which its own COMMIT or ROLLBACK ends; a host Commit
// that leaves the server's transaction open (BEGIN TRANSACTION in SQL
// inside it) saves nothing and fails saying so, and the transaction stays
// the host's to commit again or roll back.
TEST(ExportsServerEndedTransactionsPeer, TransactionsBegunInSqlAndByTheHost) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  std::vector<std::string> tables;
  std::string want;
  auto expectTable = [&](const std::string& table, const std::string& rows) {
    tables.push_back(table);
    want += (want.empty() ? "" : " ") + table + ":" + rows;
  };
  for (const char16_t* end : {u"COMMIT TRANSACTION", u"ROLLBACK TRANSACTION"}) {
    const bool commits = end[0] == u'C';
    SCOPED_TRACE(commits ? "BEGIN in SQL, then BeginTransaction, then COMMIT in SQL"
                         : "BEGIN in SQL, then BeginTransaction, then ROLLBACK in SQL");
    const std::string table = std::string("sql_first_") + (commits ? "c" : "r");
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
    ASSERT_EQ(Exec(s, WithTable(u"BEGIN TRANSACTION; INSERT INTO %T VALUES (1)", table)), "ok");
    DBXTransaction t = nullptr;
    EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), DBX_FAILURE);
    EXPECT_TRUE(Has(ErrorMessage(s.Connection), "A transaction begun in SQL (BEGIN TRANSACTION) is open"))
        << ErrorMessage(s.Connection);
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
    EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (2)", table)), "ok");
    EXPECT_EQ(Exec(s, end), "ok");
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
    EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (3)", table)), "ok");
    EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), 0) << ErrorMessage(s.Connection);
    expectTable(table, commits ? "1,2,3" : "3");
  }
  for (bool thenCommit : {true, false}) {
    SCOPED_TRACE(thenCommit ? "BeginTransaction, BEGIN in SQL, Commit, Commit"
                            : "BeginTransaction, BEGIN in SQL, Commit, Rollback");
    const std::string table = std::string("host_first_") + (thenCommit ? "c" : "r");
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
    DBXTransaction t = nullptr;
    ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0);
    ASSERT_EQ(Exec(s, WithTable(u"BEGIN TRANSACTION; INSERT INTO %T VALUES (1)", table)), "ok");
    EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), DBX_FAILURE);
    EXPECT_TRUE(Has(ErrorMessage(s.Connection), "the server's transaction is still open")) << ErrorMessage(s.Connection);
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
    if (thenCommit) {
      EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), 0) << ErrorMessage(s.Connection);
    } else {
      EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, t), 0) << ErrorMessage(s.Connection);
    }
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
    EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), DBX_INVALID_HANDLE);
    expectTable(table, thenCommit ? "1" : "");
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// Below 7.2 the server announces no transaction (the test server at 7.1
// sends no transaction ENVCHANGE, as 7.1 servers do): after a session that
// ended with a transaction open (a fatal error, or a Disconnect and a new
// login), the next transaction begins, runs and commits as any other, and
// later statements are autocommitted. (python3-tds cannot log in at 7.1:
// another session of the driver reads the rows, and the server's log shows
// the COMMIT.)
TEST(ExportsServerEndedTransactionsPeer, BelowTds72ASessionEndLeavesLaterTransactionsWhole) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--tds", "7.1"});
  ASSERT_GT(srv.Port(), 0);
  for (bool fatal : {true, false}) {
    SCOPED_TRACE(fatal ? "severity 20 in the transaction" : "Disconnect and a new login in the transaction");
    const std::string table = std::string("old_") + (fatal ? "fatal" : "relogin");
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
    DBXTransaction t1 = nullptr, t2 = nullptr;
    ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t1, xilREADCOMMITTED), 0);
    ASSERT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (1)", table)), "ok");
    if (fatal) {
      EXPECT_EQ(Exec(s, u"RAISERROR('fatal', 20, 1) WITH LOG").rfind("fail: ", 0), 0u);
      EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, t1), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
    } else {
      ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
    }
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    if (!fatal) {
      // The old session took the transaction with it: rolled back.
      EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, t1), 0) << ErrorMessage(s.Connection);
    }
    ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t2, xilREADCOMMITTED), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (2)", table)), "ok");
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
    EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t2), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
    EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (99)", table)), "ok");
    // What the server keeps, on a session of its own (python3-tds does not
    // log in at 7.1): every row, none left in a transaction.
    TSession other;
    ASSERT_EQ(other.Connect(srv.Port()), 0) << ErrorMessage(other.Connection);
    EXPECT_EQ(Scalar(other, WithTable(u"SELECT COUNT(*) * 1000 + SUM(v) FROM %T", table).c_str()), "2101");
  }
  // The server was asked to commit the second transaction.
  std::string sent;
  for (const std::string& b : srv.BatchTexts()) sent += b + "|";
  for (const char* table : {"old_fatal", "old_relogin"}) {
    const size_t at = sent.find(std::string("INSERT INTO ") + table + " VALUES (2)|");
    ASSERT_NE(at, std::string::npos) << sent;
    EXPECT_NE(sent.find("|COMMIT|", at), std::string::npos) << sent;
  }
}

// What an answer says about the session counts whether the host reads it or
// passes over it: a COMMIT, ROLLBACK or BEGIN TRANSACTION, or an error that
// rolls the transaction back (XACT_ABORT), in a result after the one the host
// read reaches the connection when the host closes the command, closes the
// reader and then the command, executes the command again or never reads a
// row at all; with FetchAll True and False, Prepared and MARS. After each,
// the host's next statement, its Commit or Rollback and @@TRANCOUNT must be
// what they are when every result is read; python3-tds, on a session of its
// own, reads the rows each case left.
// How the host passes over the results after the first one's first row.
enum TPass { psCloseCommand, psCloseReader, psExecuteAgain, psNoRowRead };
const char* const kPassNames[] = {"command closed", "reader then command closed", "command executed again",
                                  "closed before any row"};

// The settings of the connection.
struct TSetting {
  const char* Name;
  const char16_t* Property;
  const char16_t* Value;
  bool Mars;
};
const TSetting kSettings[] = {
    {"FetchAll=True", u"FetchAll", u"True", false},
    {"FetchAll=False", u"FetchAll", u"False", false},
    {"Prepared=True", u"Prepared", u"True", false},
    {"MARS", u"Custom String", u"MultipleActiveResultSets=True", true},
};

// A case: the host begins a transaction (or not) and inserts 1 in it; the
// batch, whose first result is a one-row result set, then ends or begins a
// transaction in a later result; after the host passed over it, Then is run
// and the table must hold Rows.
enum TThen { thCommitSaves, thRollbackAfterRefusal, thSqlTransactionGoesOn };
struct TCase {
  const char* Name;
  bool HostTransaction;
  const char16_t* Batch;
  TThen Then;
  const char* Rows;
};
const TCase kCases[] = {
    // The COMMIT ended the host's transaction: the next statement is
    // refused naming it, the host's Commit succeeds (nothing is sent).
    {"COMMIT", true, u"SELECT 1 AS a; COMMIT TRANSACTION", thCommitSaves, "1"},
    // The ROLLBACK after a failed statement ended it: the next statement
    // is refused, the Rollback succeeds; nothing stays.
    {"ROLLBACK", true, u"SELECT 1 AS a; SELECT 1/0 AS b; ROLLBACK TRANSACTION", thRollbackAfterRefusal, ""},
    // XACT_ABORT: the failed statement rolled back (the ENVCHANGE comes
    // after its DONE).
    {"XACT_ABORT", true, u"SET XACT_ABORT ON; SELECT 1 AS a; SELECT 1/0 AS b; INSERT INTO %T VALUES (5)",
     thRollbackAfterRefusal, ""},
    // BEGIN TRANSACTION in a later result: later requests run inside it.
    {"BEGIN", false, u"SELECT 1 AS a; BEGIN TRANSACTION; INSERT INTO %T VALUES (2)", thSqlTransactionGoesOn, "1,2,3"},
};

TEST(ExportsServerEndedTransactionsPeer, TheSessionFollowsResultsTheHostNeverRead) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer plain;
  THostServer mars({"--mars"});
  ASSERT_GT(plain.Port(), 0);
  ASSERT_GT(mars.Port(), 0);
  std::vector<std::string> plainTables, marsTables;
  std::string plainWant, marsWant;
  int n = 0;
  for (const TSetting& setting : kSettings) {
    for (int pass = psCloseCommand; pass <= psNoRowRead; ++pass) {
      for (const TCase& k : kCases) {
        SCOPED_TRACE(std::string(setting.Name) + ", " + kPassNames[pass] + ", " + k.Name);
        const std::string table = "po_" + std::to_string(n++);
        const int port = setting.Mars ? mars.Port() : plain.Port();
        TSession s;
        ASSERT_EQ(s.Connect(port, {{setting.Property, setting.Value}}), 0) << ErrorMessage(s.Connection);
        ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
        DBXTransaction t = nullptr;
        if (k.HostTransaction) {
          ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0);
        }
        ASSERT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (1)", table)), "ok");
        DBXCommand c = s.NewCommand();
        DBXReader r = nullptr;
        ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, WithTable(k.Batch, table).c_str(), &r), 0) << ErrorMessage(c);
        ASSERT_NE(r, nullptr);
        if (pass != psNoRowRead) {
          ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
        }
        if (pass == psCloseReader) {
          EXPECT_EQ(s.H.DBXBase_Close(r), 0);
        }
        if (pass == psExecuteAgain) {
          // The command's next text is the host's next statement: refused
          // once the server ended the host's transaction.
          DBXReader again = nullptr;
          const DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 2 AS b", &again);
          EXPECT_EQ(st, k.HostTransaction ? DBX_FAILURE : 0) << ErrorMessage(c);
          if (k.HostTransaction) {
            EXPECT_TRUE(Has(ErrorMessage(c), "Commit or roll back that transaction before anything else runs"));
          }
        }
        EXPECT_EQ(s.H.DBXBase_Close(c), 0);
        switch (k.Then) {
          case thCommitSaves:
            EXPECT_TRUE(Has(Exec(s, WithTable(u"INSERT INTO %T VALUES (9)", table)),
                            "Commit or roll back that transaction before anything else runs"));
            EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), 0) << ErrorMessage(s.Connection);
            break;
          case thRollbackAfterRefusal:
            EXPECT_TRUE(Has(Exec(s, WithTable(u"INSERT INTO %T VALUES (9)", table)),
                            "Commit or roll back that transaction before anything else runs"));
            EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, t), 0) << ErrorMessage(s.Connection);
            break;
          case thSqlTransactionGoesOn:
            EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "1");
            EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (3); COMMIT TRANSACTION", table)), "ok");
            break;
        }
        EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
        EXPECT_EQ(Exec(s, u"SET XACT_ABORT OFF"), "ok");
        (setting.Mars ? marsTables : plainTables).push_back(table);
        std::string& want = setting.Mars ? marsWant : plainWant;
        want += (want.empty() ? "" : " ") + table + ":" + k.Rows;
      }
    }
  }
  EXPECT_EQ(PeerTableValues(plain.Port(), plainTables), plainWant);
  EXPECT_EQ(PeerTableValues(mars.Port(), marsTables), marsWant);
}

// TCuttingRelay: a relay that passes bytes both ways until Cut() closes the
// link it carries (the server's session ends as at a restart); later
// connections pass again.
class TCuttingRelay {
 public:
  explicit TCuttingRelay(int serverPort)
      : FRelay(serverPort, [this](int client, int server) { Pump(client, server); }) {}
  int Port() const { return FRelay.Port(); }
  // Cut: the link being relayed ends; returns once both sockets are closed.
  void Cut() {
    const int want = FCuts.load() + 1;
    FCutAsked.store(want);
    for (int i = 0; i < 2000 && FCuts.load() < want; ++i) ::usleep(10000);
  }

 private:
  void Pump(int client, int server) {
    const int asked = FCutAsked.load();
    uint8_t buf[16384];
    for (;;) {
      if (FCutAsked.load() != asked || FRelay.Stopping()) break;
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && TLoopbackRelay::SendAll(i == 0 ? server : client, buf, size_t(n));
      }
      if (!open) break;
    }
    ++FCuts;  // (the relay closes both sockets when this returns)
  }

  std::atomic<int> FCutAsked{0};
  std::atomic<int> FCuts{0};
  TLoopbackRelay FRelay;  // last: stops before the state above goes
};

// The Reconnect option (on, the default): (how the transaction began) x
// (what ended the link) -> logged in again or not, what the host is told,
// and the rows left. Only a fatal error outside any transaction logs in
// again, and the statement's message says so; the batch after it then runs
// on the new session. Otherwise the later statement fails and the server
// has rolled back what the session had open.
TEST(ExportsServerEndedTransactionsPeer, ReconnectOnlyOutsideATransactionAndSaysSo) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--fault", "kind=close,at=20,match=cut_here,count=3"});
  ASSERT_GT(srv.Port(), 0);
  TCuttingRelay relay(srv.Port());
  ASSERT_GT(relay.Port(), 0);
  enum TBegin { bgSql, bgHost, bgNone };
  enum TLinkEnd { leFatal, leRestart, leCut };
  const char* const beginNames[] = {"BEGIN TRANSACTION in SQL", "BeginTransaction", "no transaction"};
  const char* const endNames[] = {"severity 20", "peer gone between batches", "answer cut"};
  std::vector<std::string> tables, wantRows;
  for (int b = bgSql; b <= bgNone; ++b) {
    for (int l = leFatal; l <= leCut; ++l) {
      SCOPED_TRACE(std::string(beginNames[b]) + ", " + endNames[l]);
      const std::string table = "acct_" + std::to_string(b) + "_" + std::to_string(l);
      const size_t loginsBefore = srv.Events("login7").size();
      TSession s;
      ASSERT_EQ(s.Connect(relay.Port()), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
      DBXTransaction t = nullptr;
      if (b == bgHost) {
        ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0);
      }
      ASSERT_EQ(Exec(s, WithTable(b == bgSql ? u"BEGIN TRANSACTION; INSERT INTO %T VALUES (1)"
                                             : u"INSERT INTO %T VALUES (1)",
                                  table)),
                "ok");
      std::string ended;
      switch (l) {
        case leFatal: ended = Exec(s, u"RAISERROR('fatal', 20, 1) WITH LOG"); break;
        case leRestart: relay.Cut(); break;
        case leCut: ended = Exec(s, u"SELECT 42 AS cut_here"); break;
      }
      if (l != leRestart) {
        EXPECT_EQ(ended.rfind("fail: ", 0), 0u) << ended;
      }
      const bool reconnects = l == leFatal && b == bgNone;
      EXPECT_EQ(Has(ended, "The connection logged in again as a new session"), reconnects) << ended;
      const std::string later = Exec(s, WithTable(b == bgSql ? u"INSERT INTO %T VALUES (2); COMMIT TRANSACTION"
                                                              : u"INSERT INTO %T VALUES (2)",
                                                   table));
      EXPECT_EQ(later == "ok", b == bgNone && (l == leFatal)) << later;
      if (b == bgHost) {
        // After the fatal error the server has said that the session ended
        // (and rolled back): the rollback succeeds. A link that broke
        // otherwise leaves the outcome unknown (a COMMIT may have run before
        // the break): neither call claims it; the handle goes with the
        // connection.
        EXPECT_NE(s.H.DBXConnection_Commit(s.Connection, t), 0);
        EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, t), l == leFatal ? 0 : DBX_FAILURE)
            << ErrorMessage(s.Connection);
      }
      EXPECT_EQ(srv.Events("login7").size() - loginsBefore, reconnects ? 2u : 1u);
      tables.push_back(table);
      // Without a transaction the first row was committed; a reconnect lets
      // the second run on the new session.
      wantRows.push_back(table + ":" + (b == bgNone ? (reconnects ? "1,2" : "1") : ""));
    }
  }
  std::string want;
  for (const std::string& w : wantRows) want += (want.empty() ? "" : " ") + w;
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// A fatal error that follows a result (a result set, or an INSERT's count)
// is met by GetNextReader, not by the execute: the new login is reported
// there as well, in each way a text reaches the server (plain, with a
// parameter, prepared). The server then answers as to a new session: the
// #temp table made before the error is unknown, and that failure, the new
// session's own, carries no notice. python3-tds reads the rows the
// counted INSERT left.
TEST(ExportsServerEndedTransactionsPeer, ANewLoginAfterAResultIsReportedWhereTheErrorIsMet) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const char* const notice = "The connection logged in again as a new session";
  const struct {
    const char* Name;
    const char16_t* Prepared;  // the Prepared property
    bool Parameter;            // the value 1 goes as a parameter
  } ways[] = {{"plain", u"False", false}, {"parameter", u"False", true}, {"prepared", u"True", true}};
  const struct {
    const char* Name;
    const char16_t* Sql;  // %V: the value 1, as a literal or a marker
  } batches[] = {
      {"after_result", u"SELECT %V AS a; RAISERROR('fatal', 20, 1) WITH LOG"},
      {"after_count", u"INSERT INTO %T VALUES (%V); RAISERROR('fatal', 20, 1) WITH LOG"},
  };
  std::vector<std::string> tables;
  std::string want;
  for (const auto& w : ways) {
    for (const auto& b : batches) {
      SCOPED_TRACE(std::string(w.Name) + ", " + b.Name);
      const std::string table = std::string("relog_") + w.Name + "_" + b.Name;
      const size_t loginsBefore = srv.Events("login7").size();
      TSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Reconnect", u"True"}, {u"Prepared", w.Prepared}}), 0)
          << ErrorMessage(s.Connection);
      ASSERT_EQ(Exec(s, u"CREATE TABLE #gone (v int)"), "ok");
      ASSERT_EQ(Exec(s, WithTable(u"CREATE TABLE %T (v int)", table)), "ok");
      std::u16string sql = WithTable(b.Sql, table);
      sql.replace(sql.find(u"%V"), 2, w.Parameter ? u"?" : u"1");
      DBXCommand c = s.NewCommand();
      DBXReader r = nullptr;
      DBXStatus st = 0;
      if (w.Parameter) {
        ASSERT_EQ(s.H.DBXCommand_Prepare(c, sql.c_str(), 1), 0) << ErrorMessage(c);
        ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"v", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
        ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, 1), 0) << ErrorMessage(c);
        st = s.H.DBXCommand_Execute(c, &r);
      } else {
        st = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
      }
      // The first result comes whole; the error is met by the step past it.
      ASSERT_EQ(st, 0) << ErrorMessage(c);
      if (r != nullptr) {
        int rows = 0;
        while (s.H.DBXReader_Next(r) == 0) ++rows;
        EXPECT_EQ(rows, 1);
      }
      r = nullptr;
      st = s.H.DBXCommand_GetNextReader(c, &r);
      EXPECT_NE(st, 0);
      EXPECT_NE(st, DBX_NO_MORE_RESULTS);
      const std::string met = ErrorMessage(c);
      EXPECT_TRUE(Has(met, "fatal")) << met;
      EXPECT_TRUE(Has(met, notice)) << met;
      s.H.DBXBase_Close(c);
      EXPECT_EQ(srv.Events("login7").size() - loginsBefore, 2u);
      const std::string after = Exec(s, u"SELECT COUNT(*) AS n FROM #gone");
      EXPECT_TRUE(Has(after, "fail: ") && Has(after, "#gone")) << after;
      EXPECT_FALSE(Has(after, notice)) << after;
      EXPECT_EQ(Exec(s, WithTable(u"INSERT INTO %T VALUES (2)", table)), "ok");
      tables.push_back(table);
      want += (want.empty() ? "" : " ") + table + (b.Name == std::string("after_count") ? ":1,2" : ":2");
    }
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// Only a commit that went out may have an unknown outcome: a Commit on a
// link that had already failed sent nothing, says the link's failure, and
// after a new login the transaction is one the old session took with it
// (its Rollback succeeds; it never says a commit was sent).
TEST(ExportsServerEndedTransactionsPeer, ACommitThatNeverWentOutIsNoUnknownOutcome) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TCuttingRelay relay(srv.Port());
  ASSERT_GT(relay.Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(relay.Port()), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(Exec(s, u"CREATE TABLE never_sent (v int)"), "ok");
  DBXTransaction t = nullptr;
  ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0);
  ASSERT_EQ(Exec(s, u"INSERT INTO never_sent VALUES (1)"), "ok");
  relay.Cut();
  EXPECT_EQ(Exec(s, u"INSERT INTO never_sent VALUES (2)").rfind("fail: ", 0), 0u);
  EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), DBX_FAILURE);
  EXPECT_FALSE(Has(ErrorMessage(s.Connection), "whether the server committed")) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
  ASSERT_EQ(s.Connect(relay.Port()), 0) << ErrorMessage(s.Connection);
  EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, t), 0) << ErrorMessage(s.Connection);
  EXPECT_EQ(Exec(s, u"INSERT INTO never_sent VALUES (3)"), "ok");
  EXPECT_EQ(PeerTableValues(srv.Port(), {"never_sent"}), "never_sent:3");
}

}  // namespace txend
}  // namespace jvo::test
