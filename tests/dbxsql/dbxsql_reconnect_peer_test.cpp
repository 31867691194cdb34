// dbxsql when the server ends the session in the middle of a script: with
// a transaction begun in SQL or none, after an error of severity 20 (alone,
// after a result set or after a count, with a :param value or without) or
// an answer cut short. Only the fatal error outside a transaction logs in
// again; dbxsql says so and the script stops there (its later batches
// would run on a session it did not set up). The batches the server
// received and the rows python3-tds reads afterwards show what ran.
#include <gtest/gtest.h>

#include <string>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

TEST(DbxsqlReconnectPeer, AScriptStopsAfterANewLoginAndNeverSplitsATransaction) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv({"--fault", "kind=close,at=20,match=cut_here,count=3"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const struct {
    const char* Name;
    const char* Begin;
    const char* End;
    bool LogsInAgain;
    const char* Rows;
  } cases[] = {
      {"none_fatal", "", "print 'said first'; raiserror('fatal', 20, 1) with log", true, "1"},
      // The fatal error reached after a result set, or after a count: the
      // new login is reported there too.
      {"after_result", "", "select 1 as a; raiserror('fatal', 20, 1) with log", true, "1"},
      {"after_count", "", "insert into acct_after_count values (3); raiserror('fatal', 20, 1) with log", true, "1,3"},
      // The same in a batch sent with a :param value.
      {"param_result", "", ":param int 5\nselect ? as a; raiserror('fatal', 20, 1) with log", true, "1"},
      {"param_count", "", ":param int 3\ninsert into acct_param_count values (?); raiserror('fatal', 20, 1) with log",
       true, "1,3"},
      {"sql_fatal", "begin transaction; ", "raiserror('fatal', 20, 1) with log", false, ""},
      {"none_cut", "", "select 42 as cut_here", false, "1"},
      {"sql_cut", "begin transaction; ", "select 42 as cut_here", false, ""},
  };
  std::vector<std::string> tables;
  std::string want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = std::string("acct_") + c.Name;
    const size_t logins = srv.Events("login7").size();
    const std::string script = "create table " + table + " (v int)\nGO\n" + c.Begin + "insert into " + table +
                               " values (1)\nGO\n" + c.End + "\nGO\ninsert into " + table + " values (2)" +
                               (*c.Begin != 0 ? "; commit transaction" : "") + "\nGO\nselect 7 as after_" + c.Name +
                               "\nGO\n";
    const TRun r = Dbxsql(srv.Port(), "", "merge", script);
    EXPECT_EQ(r.Status, 1) << r.Out;
    const bool said = r.Out.find("dbxsql: the connection was logged in again as a new session") != std::string::npos;
    EXPECT_EQ(said, c.LogsInAgain) << r.Out;
    // The new login's messages are hidden as the first login's are; the
    // batch's own message before the fatal error is not.
    EXPECT_EQ(r.Out.find("Changed database context"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("Changed language setting"), std::string::npos) << r.Out;
    if (std::string(c.End).find("said first") != std::string::npos) {
      EXPECT_NE(r.Out.find("said first\nMsg 50000, Level 20"), std::string::npos) << r.Out;
    }
    EXPECT_EQ(r.Out.find("the script stops here") != std::string::npos, c.LogsInAgain) << r.Out;
    EXPECT_EQ(srv.Events("login7").size() - logins, c.LogsInAgain ? 2u : 1u);
    // After a new login nothing more is sent; without one the later
    // batches fail on the closed link and never reach the server.
    std::string sent;
    for (const std::string& b : srv.BatchTexts()) sent += b + "|";
    EXPECT_EQ(sent.find("values (2)"), std::string::npos) << sent;
    EXPECT_EQ(sent.find(std::string("after_") + c.Name), std::string::npos) << sent;
    tables.push_back(table);
    want += (want.empty() ? "" : " ") + table + ":" + c.Rows;
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

}  // namespace
}  // namespace jvo::test
