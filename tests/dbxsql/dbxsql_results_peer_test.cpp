// dbxsql prints every result of a batch whole: result sets of 0, 1, 25,
// 26, 40, 100 and 10,000 rows one after another, with counts and server
// errors between them, streamed (its default) or read whole, prepared or
// not, in the clear and over TLS. python3-tds reads the same batch on the
// same server (cursor.nextset()) and prints what dbxsql must print: the
// TSV rows on standard output (a line "\." between two result sets), and the "(N rows affected)" lines and the
// heads of the server's messages on standard error.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test::dbxsql_results {
namespace {

std::string Sel(int n) { return "SELECT id FROM tn WHERE id < " + std::to_string(n) + " ORDER BY id"; }

// The oracle: argv[1] the port, argv[2] the batch, argv[3] (when given)
// its count of ? markers, each bound to 0; "--out" then what
// dbxsql's standard output must be, "--err" then the lines of its standard
// error that count ("(N rows affected)" and "Msg N, Level L, State S").
constexpr const char* kOracle = R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.argv[1]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
out, err = [], []
seen = [None, False]
def affected(n):
    err.append('(1 row affected)' if n == 1 else '(%d rows affected)' % n)
def take():
    info = cur._session.res_info
    # A count of a statement leaves the last description in place.
    if info is None or info is seen[0]:
        affected(cur.rowcount)
        return
    # dbxsql's line between two result sets of its TSV output.
    if seen[1]:
        out.append('\\.')
    seen[0], seen[1] = info, True
    rows = cur.fetchall()
    out.append('\t'.join(d[0] for d in cur.description))
    out.extend('\t'.join(str(v) for v in r) for r in rows)
    # The server's count of the result set (none under SET NOCOUNT ON).
    if cur.rowcount >= 0:
        affected(len(rows))
def failed(e):
    err.append('Msg %d, Level %d, State %d' % (e.number, e.severity, e.state))
markers = int(sys.argv[3]) if len(sys.argv) > 3 else 0
try:
    sql = open(sys.argv[2]).read()
    if markers:
        cur.execute(sql.replace('?', '%s'), tuple([0] * markers))
    else:
        cur.execute(sql)
    take()
except pytds.Error as e:
    failed(e)
while True:
    try:
        if not cur.nextset():
            break
        take()
    except pytds.Error as e:
        failed(e)
print('--out')
print('\n'.join(out))
print('--err')
print('\n'.join(err))
)PY";

// ExpectPrintsAsPytds: the batch in file Batch (Markers ? markers, each
// bound to 0) read by the oracle, then the script file Script run by
// dbxsql with each of Options: its standard output, and the counts and
// message heads of its standard error, are the oracle's; its exit code is
// 1 when the batch has a failure, else 0.
void ExpectPrintsAsPytds(const TScratchDir& dir, const std::string& dbxsql, const std::string& port,
                         const std::string& batch, int markers, const std::string& script,
                         const std::vector<const char*>& options) {
  int status = -1;
  const std::string theirs = RunCommand(Python() + " '" + dir.Path("oracle.py") + "' " + port + " '" + batch +
                                            "' " + std::to_string(markers),
                                        &status);
  ASSERT_EQ(status, 0) << theirs;
  const size_t split = theirs.find("--err\n");
  ASSERT_EQ(theirs.rfind("--out\n", 0), 0u) << theirs;
  ASSERT_NE(split, std::string::npos) << theirs;
  const std::string out = theirs.substr(6, split - 6);
  const std::string err = theirs.substr(split + 6);
  for (const char* option : options) {
    SCOPED_TRACE(option);
    const std::string errFile = dir.Path("stderr.txt");
    const std::string ours = RunCommand(dbxsql + option + "-i '" + script + "' 2>'" + errFile + "'", &status);
    EXPECT_EQ(status, err.find("Msg ") == std::string::npos ? 0 : 1);
    EXPECT_EQ(ours, out);
    std::string counted;
    for (const std::string& line : SplitLines(RunCommand("cat '" + errFile + "'"))) {
      if (line.rfind("(", 0) == 0) counted += line + "\n";
      if (line.rfind("Msg ", 0) == 0) counted += line.substr(0, line.find(", Server")) + "\n";
    }
    EXPECT_EQ(counted, err);
  }
}

TEST(DbxsqlResultsPeer, EveryResultOfABatchPrintsWholeAsPytdsReadsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string port = std::to_string(srv.Port());
  TScratchDir dir("dbxsql_results");
  const std::string dbxsql =
      "DBXSQL_PASSWORD='Loopback#1' '" + std::string(JVO_DBXSQL) + "' -S 127.0.0.1," + port + " -U sa --tsv ";
  {
    std::string setup = "CREATE TABLE tn (id int NOT NULL PRIMARY KEY); CREATE TABLE tc (a int);";
    for (int from = 0; from < 10000; from += 1000) {
      setup += " INSERT INTO tn VALUES ";
      for (int id = from; id < from + 1000; ++id) setup += (id == from ? "(" : ", (") + std::to_string(id) + ")";
      setup += ";";
    }
    std::ofstream(dir.Path("setup.sql")) << setup;
    int status = -1;
    const std::string out = RunCommand(dbxsql + "-i '" + dir.Path("setup.sql") + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
  }
  const std::vector<std::string> batches = {
      Sel(40) + "; " + Sel(40) + "; SELECT 7 AS s",
      "INSERT tc VALUES (1), (2); " + Sel(26) + "; RAISERROR('between', 16, 1); " + Sel(100) +
          "; UPDATE tn SET id = id WHERE id < 3; INSERT tn VALUES (0); " + Sel(25) + "; DELETE FROM tc; " + Sel(0) +
          "; " + Sel(1) + "; " + Sel(10000),
  };
  std::ofstream(dir.Path("oracle.py")) << kOracle;
  for (size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(batches[b]);
    const std::string batch = dir.Path("batch" + std::to_string(b) + ".sql");
    std::ofstream(batch) << batches[b];
    ExpectPrintsAsPytds(dir, dbxsql, port, batch, 0, batch,
                        {"", "-o FetchAll=True ", "-o Prepared=True ", "-o FetchAll=True -o Prepared=True ",
                         "-o Encrypt=True -o TrustServerCertificate=True ",
                         "-o Encrypt=True -o TrustServerCertificate=True -o FetchAll=True -o Prepared=True "});
  }
  // The sessions with Encrypt=True were encrypted past the login.
  bool whole = false;
  for (const std::string& e : srv.Events("tls")) whole = whole || e.find("\"login_only\": false") != std::string::npos;
  EXPECT_TRUE(whole);
}

// A batch with :param values goes out as a call (sp_executesql, or
// prepared): a result set followed by a failure keeps all its rows, the
// failure is a result of its own and the results after it follow.
TEST(DbxsqlResultsPeer, AParameterisedBatchKeepsTheRowsBeforeAFailure) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string port = std::to_string(srv.Port());
  TScratchDir dir("dbxsql_params");
  const std::string dbxsql =
      "DBXSQL_PASSWORD='Loopback#1' '" + std::string(JVO_DBXSQL) + "' -S 127.0.0.1," + port + " -U sa --tsv ";
  {
    std::string setup = "CREATE TABLE tn (id int NOT NULL PRIMARY KEY); INSERT INTO tn VALUES ";
    for (int id = 0; id < 1000; ++id) setup += (id == 0 ? "(" : ", (") + std::to_string(id) + ")";
    std::ofstream(dir.Path("setup.sql")) << setup;
    int status = -1;
    const std::string out = RunCommand(dbxsql + "-i '" + dir.Path("setup.sql") + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
  }
  const std::vector<std::string> batches = {
      "SELECT id FROM tn WHERE id < 1000 + ? ORDER BY id; INSERT INTO tn VALUES (0); SELECT 1 AS x",
      "SET NOCOUNT ON; SELECT id FROM tn WHERE id < 26 + ? ORDER BY id; RAISERROR('between', 16, 1); SELECT 1 AS x",
  };
  std::ofstream(dir.Path("oracle.py")) << kOracle;
  for (size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(batches[b]);
    const std::string batch = dir.Path("batch" + std::to_string(b) + ".sql");
    const std::string script = dir.Path("script" + std::to_string(b) + ".sql");
    std::ofstream(batch) << batches[b];
    std::ofstream(script) << ":param int 0\n" << batches[b] << "\nGO\n";
    ExpectPrintsAsPytds(dir, dbxsql, port, batch, 1, script,
                        {"", "-o FetchAll=True ", "-o Prepared=True ", "-o FetchAll=True -o Prepared=True "});
  }
}

}  // namespace
}  // namespace jvo::test::dbxsql_results
