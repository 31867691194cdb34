// What an answer says about the session counts whether the host reads it or
// passes over it: a COMMIT, ROLLBACK or BEGIN TRANSACTION, or an error that
// rolls the transaction back (XACT_ABORT), in a result after the one the host
// read reaches the connection when the host closes the command, closes the
// reader and then the command, executes the command again or never reads a
// row at all; with FetchAll True and False, Prepared and MARS. After each,
// the host's next statement, its Commit or Rollback and @@TRANCOUNT must be
// what they are when every result is read; python3-tds, on a session of its
// own, reads the rows each case left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace passed_over {

using TSession = TDriverSession;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Exec: "ok" or "fail: " and the first failure among the batch's results,
// each read to its end.
std::string Exec(TSession& s, const std::u16string& sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
  std::string text = st == 0 ? "ok" : "fail: " + ErrorMessage(c);
  for (int step = 0; step < 50 && st != DBX_NO_MORE_RESULTS && st != DBX_INVALID_HANDLE; ++step) {
    if (r != nullptr) {
      while (s.H.DBXReader_Next(r) == 0) {
      }
      r = nullptr;
    }
    st = s.H.DBXCommand_GetNextReader(c, &r);
    if (st != 0 && st != DBX_NO_MORE_RESULTS && text == "ok") text = "fail: " + ErrorMessage(c);
  }
  s.H.DBXBase_Close(c);
  return text;
}

// Scalar: the first column of the first row as an integer's text, or
// "fail: " and the message.
std::string Scalar(TSession& s, const char16_t* sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  std::string out;
  if (s.H.DBXCommand_ExecuteImmediate(c, sql, &r) != 0 || r == nullptr) {
    out = "fail: " + ErrorMessage(c);
  } else if (s.H.DBXReader_Next(r) != 0) {
    out = "fail: no row";
  } else {
    int32_t v = 0, isNull = 0;
    out = s.H.DBXRow_GetInt32(r, 0, &v, &isNull) == 0 ? std::to_string(v) : "fail: " + ErrorMessage(r);
  }
  s.H.DBXBase_Close(c);
  return out;
}

std::u16string WithTable(const char16_t* sql, const std::string& table) {
  std::u16string out(sql);
  for (size_t at = out.find(u"%T"); at != std::u16string::npos; at = out.find(u"%T"))
    out.replace(at, 2, Utf16(table));
  return out;
}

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

TEST(ExportsPassedOverAnswersPeer, TheSessionFollowsResultsTheHostNeverRead) {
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

}  // namespace passed_over
}  // namespace jvo::test
