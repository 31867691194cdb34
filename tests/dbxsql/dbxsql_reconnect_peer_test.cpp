// dbxsql when the server ends the session in the middle of a script: with
// a transaction begun in SQL or none, after an error of severity 20 (alone,
// after a result set or after a count, with a :param value or without) or
// an answer cut short. Only the fatal error outside a transaction logs in
// again; dbxsql says so and the script stops there (its later batches
// would run on a session it did not set up). The batches the server
// received and the rows python3-tds reads afterwards show what ran. A
// batch whose results were still coming when its session ended ends there
// with the reason shown once, never read for ever.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/process.h"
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

// A batch whose session ends while its results are still coming: the
// server cuts the link inside the batch's second result (read row by row,
// dbxsql's default; by the move to it with FetchAll; on a multiplexed link)
// or ends the session with an error of severity 20 between two results.
// The driver fails every later move to the batch's next result with the
// reason; dbxsql shows that reason once, stops reading the batch and goes
// on as after any failure: the next batch fails on the closed link, or
// the script stops after the new login; exit code 1. The timeout guard,
// far above the second or so such a run takes, keeps a run that reads for
// ever from hanging the test (it would exit 124); its output goes to a
// file of which the test reads the first megabyte.
TEST(DbxsqlReconnectPeer, ABatchWhoseSessionEndsWithResultsToComeEndsThereWithTheReason) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv({"--mars", "--fault", "kind=close,at=10000,match=/*cut*/,count=100"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  std::string values;
  for (int i = 0; i < 60; ++i) values += (i ? ",(" : "(") + std::to_string(i) + ")";
  const std::string cut = "CREATE TABLE #t (i int)\nGO\nINSERT INTO #t VALUES " + values +
                          "\nGO\nSELECT 1 AS a; SELECT a.i * 60 + b.i AS v FROM #t a CROSS JOIN #t b /*cut*/";
  const std::string fatal = "SELECT 1 AS a; RAISERROR('fatal', 20, 1) WITH LOG; SELECT 2 AS b";
  const std::string linkLine = "dbxsql: status 65535: Connection has been gracefully closed by server";
  // The next batch on the closed link: a call after the one that met it.
  const std::string laterLine =
      "dbxsql: status 65535: The connection was closed by the client after an earlier failure: Connection has been "
      "gracefully closed by server";
  const std::string endedLine =
      "dbxsql: status 65535: The session of this reader ended: the connection logged in again as a new session "
      "(Reconnect) after an error that ended the old one";
  const struct {
    const char* Name;
    const char* Options;
    const std::string& Batch;
    const std::string& Reason;
    size_t Times;  // lines of the reason (the batch's; the next batch's on a closed link says it came after it)
  } cases[] = {
      {"cut", "", cut, linkLine, 1},
      {"cut, FetchAll", "-o FetchAll=True", cut, linkLine, 1},
      {"cut, MARS", "-o MultipleActiveResultSets=True", cut, linkLine, 1},
      {"severity 20", "", fatal, endedLine, 1},
      {"severity 20, FetchAll", "-o FetchAll=True", fatal, endedLine, 1},
  };
  const TScratchDir dir("dbxsql");
  const std::string outPath = dir.Path("out.txt");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::string script = k.Batch + "\nGO\nSELECT 7 AS after_it\nGO\n";
    int status = -1;
    RunCommand("DBXSQL_PASSWORD='Loopback#1' timeout -k 10 60 '" JVO_DBXSQL "' -S 127.0.0.1," +
                   std::to_string(srv.Port()) + " -U sa --tsv " + k.Options + " >'" + outPath + "' 2>&1",
               script, &status);
    std::string out(1 << 20, '\0');
    {
      std::ifstream in(outPath, std::ios::binary);
      in.read(out.data(), std::streamsize(out.size()));
      out.resize(size_t(in.gcount()));
    }
    EXPECT_EQ(status, 1) << out.substr(0, 3000);
    const std::vector<std::string> lines = SplitLines(out);
    EXPECT_NE(out.find("a\n1\n(1 row affected)\n"), std::string::npos) << out.substr(0, 3000);
    size_t times = 0;
    for (const std::string& l : lines) times += l == k.Reason ? 1 : 0;
    EXPECT_EQ(times, k.Times) << out.substr(0, 3000);
    EXPECT_EQ(out.find("after_it"), std::string::npos) << out.substr(0, 3000);
    if (&k.Batch == &fatal) {
      EXPECT_NE(out.find("Msg 50000, Level 20"), std::string::npos) << out;
      EXPECT_NE(out.find("the script stops here"), std::string::npos) << out;
      EXPECT_EQ(out.find("\nb\n"), std::string::npos) << out;
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), laterLine);
    }
  }
}

}  // namespace
}  // namespace jvo::test
