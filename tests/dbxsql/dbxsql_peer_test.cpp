// dbxsql against the loopback test server: the tool is run as a user runs
// it (a child process, the password in DBXSQL_PASSWORD) and its output is
// compared whole: aligned text and TSV, every result set of a batch, rows
// affected, parameters bound with :param, the server's messages, scripts
// split at GO, SQL from standard input, and the failures (a bad statement,
// a wrong password, a password on the command line, an unknown option,
// a bad port or input file, :param lines that do not fit their batch, a
// server that never answers) with their status, message and exit code 1;
// XML and money shown exactly, no count where the server gave none, no
// connection to any monitor;
// TSV output written as it is fetched, in memory that does not grow with
// the rows; and the README's C example, built from the README's text and
// run against the same server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

std::string Script(const TScratchDir& dir, const std::string& text) {
  const std::string path = dir.Path("script.sql");
  std::ofstream(path) << text;
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

extern "C" char** environ;

// PeakRss: runs dbxsql itself (no shell between) with standard output
// thrown away and standard error to the file named; its peak resident
// set in KiB, or -1 when it did not run or exit 0.
long PeakRss(int port, const std::vector<std::string>& args, const std::string& stderrTo) {
  std::vector<std::string> argv{JVO_DBXSQL, "-S", "127.0.0.1," + std::to_string(port), "-U", "sa"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderrTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Under AddressSanitizer freed blocks wait in a quarantine of up to
  // 256 MB, which would count as growth: it is kept small here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "quarantine_size_mb=1").c_str(), 1);
  setenv("DBXSQL_PASSWORD", "Loopback#1", 1);
  pid_t pid = -1;
  const int started = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  unsetenv("DBXSQL_PASSWORD");
  if (asan != nullptr) setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
  if (started != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

TEST(DbxsqlPeer, AScriptPrintsAlignedResultSetsCountsAndMessages) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  // The table first, on its own (whether a CREATE TABLE gives a count is
  // not the point here).
  ASSERT_EQ(Dbxsql(srv.Port(), "-e 'CREATE TABLE t (id int, name nvarchar(20), amount decimal(10,2), at datetime2(3),"
                               " b varbinary(10))'").Status, 0);
  const std::string script = Script(dir,
                                    "INSERT INTO t VALUES (1, N'\xC3\x84rger', 12.50, '2026-12-13 12:34:56.123', 0x00FF),\n"
                                    "  (22, NULL, -0.05, NULL, NULL)\n"
                                    "  GO  \n"
                                    ":param int 2\n"
                                    ":param nvarchar NULL\n"
                                    "SELECT id, name, amount, at, b FROM t WHERE id >= ? OR name = ? ORDER BY id\n"
                                    "GO\n"
                                    "PRINT 'hello'\n"
                                    "SELECT 1 AS one; SELECT 2 AS two\n"
                                    "GO\n"
                                    "BEGIN TRANSACTION\n"
                                    "UPDATE t SET amount = 0 WHERE id = 1\n"
                                    "ROLLBACK\n"
                                    "GO\n"
                                    "SELECT SUM(amount) AS total FROM t\n");
  const TRun r = Dbxsql(srv.Port(), "-i '" + script + "'");
  EXPECT_EQ(r.Status, 0) << r.Out;
  // CREATE TABLE gives no count: nothing is printed for it.
  EXPECT_EQ(r.Out,
            "(2 rows affected)\n"
            "id name amount at   b\n"
            "-- ---- ------ ---- ----\n"
            "22 NULL  -0.05 NULL NULL\n"
            "(1 row affected)\n"
            "\n"
            "hello\n"
            "one\n"
            "---\n"
            "  1\n"
            "(1 row affected)\n"
            "\n"
            "two\n"
            "---\n"
            "  2\n"
            "(1 row affected)\n"
            "\n"
            "(1 row affected)\n"
            "total\n"
            "-----\n"
            "12.45\n"
            "(1 row affected)\n"
            "\n");
  // The batches reached the server without their GO lines and :param lines.
  const std::vector<std::string> batches = srv.BatchTexts();
  ASSERT_GE(batches.size(), 2u);
  for (const std::string& b : batches) {
    EXPECT_EQ(b.find("GO"), std::string::npos) << b;
    EXPECT_EQ(b.find(":param"), std::string::npos) << b;
  }
}

TEST(DbxsqlPeer, AlignedTextPadsWideTextByCharacters) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TRun r = Dbxsql(srv.Port(), "-e \"SELECT CAST(N'\xC3\x84' AS nvarchar(5)) AS w, CAST('ab' AS varchar(5)) AS x UNION ALL SELECT N'abc', 'c'\"");
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(r.Out,
            "w   x\n"
            "--- --\n"
            "\xC3\x84   ab\n"
            "abc c\n"
            "(2 rows affected)\n"
            "\n");
}

// Aligned output sizes its columns on the first 1,000 rows and writes the
// rows after them as they come, in those widths: a longer value widens its
// own line only, NULL is written left-aligned, a tab becomes a blank.
TEST(DbxsqlPeer, AlignedRowsAfterTheSizingRowsKeepTheirWidths) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_EQ(Dbxsql(srv.Port(), "-e 'CREATE TABLE d (x int); INSERT INTO d VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)'")
                .Status,
            0);
  const TRun r = Dbxsql(srv.Port(),
                        "-e \"SELECT 1 + t0.x + 10 * t1.x + 100 * t2.x AS id, N'n' AS name FROM d t0 CROSS JOIN d t1"
                        " CROSS JOIN d t2 UNION ALL SELECT 1001, N'a much longer name' UNION ALL SELECT 1002, NULL"
                        " UNION ALL SELECT NULL, N'tab\there'\"");
  EXPECT_EQ(r.Status, 0) << r.Out;
  const std::string head = "id   name\n---- ----\n   1 n\n";
  EXPECT_EQ(r.Out.substr(0, head.size()), head) << r.Out.substr(0, 200);
  const std::string tail = "1001 a much longer name\n1002 NULL\nNULL tab here\n(1003 rows affected)\n\n";
  ASSERT_GE(r.Out.size(), tail.size());
  EXPECT_EQ(r.Out.substr(r.Out.size() - tail.size()), tail);
  size_t lines = 0;
  for (char c : r.Out) lines += c == '\n';
  EXPECT_EQ(lines, 2u + 1003u + 2u);
}

// Values the server gives in forms of their own, and statements that give
// no count: XML is shown as its text (characters outside ASCII and the BMP
// included, its column as wide as it shows: the emoji takes two cells), money and smallmoney to
// the last of their four decimals at their limits, in both output forms;
// a statement whose DONE carries no count prints none (SET, DECLARE, an
// INSERT under SET NOCOUNT ON).
TEST(DbxsqlPeer, XmlMoneyAndStatementsWithoutACountAreShownAsTheServerGaveThem) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string xml = "<a b=\"\xC3\xA9\">\xE2\x82\xAC \xF0\x9F\x98\x80</a>";  // é, €, U+1F600
  const std::string money =
      "SELECT CAST(922337203685477.5807 AS money) AS a, CAST(-922337203685477.5808 AS money) AS b,"
      " CAST(100000000000.0001 AS money) AS c, CAST(214748.3647 AS smallmoney) AS d,"
      " CAST(-214748.3648 AS smallmoney) AS e";
  const struct {
    const char* Name;
    std::string Args, Sql, Out;  // standard error merged into Out
  } cases[] = {
      {"xml tsv", "--tsv", "SELECT CAST(N'" + xml + "' AS xml) AS x", "x\n" + xml + "\n(1 row affected)\n"},
      {"xml aligned", "", "SELECT CAST(N'" + xml + "' AS xml) AS x",
       "x\n-----------------\n" + xml + "\n(1 row affected)\n\n"},
      {"money tsv", "--tsv", money,
       "a\tb\tc\td\te\n"
       "922337203685477.5807\t-922337203685477.5808\t100000000000.0001\t214748.3647\t-214748.3648\n"
       "(1 row affected)\n"},
      {"money aligned", "", money,
       "a                    b                     c                 d           e\n"
       "-------------------- --------------------- ----------------- ----------- ------------\n"
       "922337203685477.5807 -922337203685477.5808 100000000000.0001 214748.3647 -214748.3648\n"
       "(1 row affected)\n\n"},
      {"set", "", "SET ANSI_NULLS ON", ""},
      {"declare and set", "--tsv", "DECLARE @x int; SET @x = 1", ""},
      {"insert with a count", "", "CREATE TABLE #c (a int); INSERT INTO #c VALUES (1), (2)", "(2 rows affected)\n"},
      {"insert under nocount", "", "SET NOCOUNT ON; CREATE TABLE #n (a int); INSERT INTO #n VALUES (1), (2)", ""},
      // After a result set, a count only where the server gave one.
      {"nocount tsv", "--tsv", "SET NOCOUNT ON; CREATE TABLE #t (a int); INSERT INTO #t VALUES (1); SELECT a FROM #t",
       "a\n1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRun r = Dbxsql(srv.Port(), c.Args, "merge", c.Sql + "\n");
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out, c.Out);
  }
}

// ConnectedPorts: the TCP ports a program connected to (or tried to), from
// strace's log of its connect calls.
std::set<int> ConnectedPorts(const std::string& log) {
  std::set<int> ports;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    if (line.find("connect(") == std::string::npos || line.find("sin") == std::string::npos) continue;
    const size_t at = line.find("_port=htons(");
    if (at != std::string::npos) ports.insert(std::atoi(line.c_str() + at + 12));
  }
  return ports;
}

// The monitor receives statements and parameter values, the user's data,
// and only a connection whose options name it reports to it; dbxsql, which
// installs a trace callback, offers no such option. A run connects to the
// server and nowhere else: strace sees every connect of the process, to
// any port (the monitor's old default was 1000), the server's included.
TEST(DbxsqlPeer, ARunConnectsToTheServerAndToNoMonitor) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("strace");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string log = dir.Path("connects.txt");
  const std::string script = Script(dir, ":param nvarchar user data\nSELECT ? AS v\n");
  int status = -1;
  // The leak checker of a sanitizer build cannot run under the tracer; the
  // other runs of dbxsql keep it.
  const std::string out =
      RunCommand("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" DBXSQL_PASSWORD='Loopback#1' "
                 "strace -f -qq -e trace=connect -o '" + log + "' '" + JVO_DBXSQL +
                     "' -S 127.0.0.1," + std::to_string(srv.Port()) + " -U sa --tsv -i '" + script + "' 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "v\nuser data\n(1 row affected)\n");
  EXPECT_EQ(ConnectedPorts(log), std::set<int>{srv.Port()}) << ReadFile(log);
}

TEST(DbxsqlPeer, TsvKeepsValuesExactNullApartAndSendsCountsToStandardError) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string errors = dir.Path("stderr.txt");
  const std::string sql =
      "SELECT CAST(1 AS int) AS a, N'x\ty\\\\z' AS b, NULL AS c, CAST('12345678901234.567891' AS decimal(20,6)) AS d,"
      " CAST(0.1 AS float) AS e, CAST(0.1 AS real) AS f, CAST(-9223372036854775808 AS bigint) AS g,"
      " CAST(0x00FF10 AS varbinary(10)) AS h, CAST('2000-02-29 12:34:56.790' AS datetime) AS i,"
      " CAST('2024-06-01 10:00:00.5 -02:30' AS datetimeoffset(3)) AS j, CAST('0001-01-01' AS date) AS k,"
      " CAST('12:34:56.789' AS time(3)) AS l, CAST(1 AS bit) AS m, CAST(255 AS tinyint) AS n,"
      " CAST(12.5 AS money) AS o, CAST(N'memo' AS nvarchar(max)) AS p, CAST(0x0A AS varbinary(max)) AS q,"
      " 'NULL' AS r, '\\N' AS s";
  const TRun r = Dbxsql(srv.Port(), "--tsv", errors, sql + "\nGO\nSELECT 7 AS x WHERE 1 = 0\n");
  EXPECT_EQ(r.Status, 0) << r.Out << ReadFile(errors);
  EXPECT_EQ(r.Out,
            "a\tb\tc\td\te\tf\tg\th\ti\tj\tk\tl\tm\tn\to\tp\tq\tr\ts\n"
            "1\tx\\ty\\\\\\\\z\t\\N\t12345678901234.567891\t0.1\t0.1\t-9223372036854775808\t0x00FF10\t"
            "2000-02-29T12:34:56.790\t2024-06-01T10:00:00.500-02:30\t0001-01-01\t12:34:56.789\t1\t255\t12.5000\t"
            "memo\t0x0A\tNULL\t\\\\N\n"
            "\\.\n"
            "x\n");
  EXPECT_EQ(ReadFile(errors), "(1 row affected)\n(0 rows affected)\n");
  // --null names the text of NULL, in both forms.
  for (const char* form : {"--tsv", ""}) {
    const TRun n = Dbxsql(srv.Port(), std::string(form) + " --null '(none)' -e \"SELECT NULL AS a\"", "drop");
    EXPECT_EQ(n.Status, 0);
    EXPECT_NE(n.Out.find("\n(none)\n"), std::string::npos) << form << ": " << n.Out;
  }
}

TEST(DbxsqlPeer, ParametersOfSeveralTypesReachTheServerAsValues) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string input =
      ":param bigint -9000000000\n"
      ":param decimal -123.450\n"
      ":param nvarchar it's\n"
      ":param varbinary 0x01ff\n"
      ":param datetime2 2024-02-29T23:59:58.1234567\n"
      ":param date 2024-02-29\n"
      ":param bit 1\n"
      "SELECT ? AS a, ? AS b, ? AS c, ? AS d, ? AS e, ? AS f, ? AS g\n";
  const TRun r = Dbxsql(srv.Port(), "--tsv", "drop", input);
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(r.Out,
            "a\tb\tc\td\te\tf\tg\n"
            // the decimal in its own scale, not money's four decimals
            "-9000000000\t-123.450\tit's\t0x01FF\t2024-02-29T23:59:58.1234567\t2024-02-29\t1\n");
  // A value that does not parse as its type fails before anything runs.
  const TRun bad = Dbxsql(srv.Port(), "", "merge", ":param int 12x\nSELECT ? AS a\n");
  EXPECT_EQ(bad.Status, 1);
  EXPECT_EQ(bad.Out, "dbxsql: status 9: standard input, line 1: invalid int parameter value: 12x\n");
}

TEST(DbxsqlPeer, FailuresGiveTheStatusTheServerMessageAndExitCode1) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // A failing batch: its message; the batches after it still run.
  TRun r = Dbxsql(srv.Port(), "", "merge", "SELECT nothing FROM nowhere\nGO\nSELECT 5 AS five\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out,
            "Msg 208, Level 16, State 1, Server LOOPBACK, Line 1\n"
            "Invalid object name 'nowhere'.\n"
            "five\n"
            "----\n"
            "   5\n"
            "(1 row affected)\n"
            "\n");
  // Several -e statements, one failing.
  r = Dbxsql(srv.Port(), "-e 'SELECT 1 AS a' -e \"RAISERROR('broken', 16, 1)\"", "drop");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "a\n-\n1\n(1 row affected)\n\n");
  // A wrong password: the server's error; nothing runs.
  r = Dbxsql(srv.Port(), "-e 'SELECT 1'", "merge", "", "wrong");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "Msg 18456, Level 14, State 1, Server LOOPBACK, Line 1\nLogin failed for user 'sa'.\n");
  // The password is never taken from the command line.
  for (const char* args : {"-P secret -e 'SELECT 1'", "--password=secret -e 'SELECT 1'"}) {
    r = Dbxsql(srv.Port(), args);
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Out.find("never taken from the command line"), std::string::npos) << r.Out;
  }
  r = Dbxsql(srv.Port(), "-o Password=secret -e 'SELECT 1'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("-o Password is not accepted"), std::string::npos) << r.Out;
  // A driver option that does not apply fails the connect.
  r = Dbxsql(srv.Port(), "-o 'Custom String=Bogus Key=1' -e 'SELECT 1'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out.rfind("dbxsql: status 9: ", 0), 0u) << r.Out;
  // Nothing listening.
  r = Dbxsql(1, "-e 'SELECT 1'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out.rfind("dbxsql: status 65535: ", 0), 0u) << r.Out;
}

TEST(DbxsqlPeer, DriverOptionsReachTheServer) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TRun r = Dbxsql(srv.Port(), "-d tempdb -o 'Custom String=Application Name=dbxsql-test' --tsv -e 'SELECT DB_NAME() AS d'",
                        "drop");
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(r.Out, "d\ntempdb\n");
  const std::vector<std::string> logins = srv.Events("login7");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(JsonString(logins[0], "appname"), "dbxsql-test") << logins[0];
  EXPECT_EQ(JsonString(logins[0], "database"), "tempdb");
  // Custom String keys by their own names, beside the user's own Custom
  // String; a value with blanks arrives whole.
  const TRun keys = Dbxsql(srv.Port(),
                           "-o 'Custom String=Packet Size=8192' -o 'Application Name=dbxsql two' "
                           "-o TrustServerCertificate=True -o 'connection timeout=5' --tsv -e 'SELECT 1 AS a'",
                           "merge");
  EXPECT_EQ(keys.Status, 0) << keys.Out;
  EXPECT_EQ(keys.Out, "a\n1\n(1 row affected)\n");
  const std::vector<std::string> both = srv.Events("login7");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(JsonString(both[1], "appname"), "dbxsql two") << both[1];
  EXPECT_NE(both[1].find("\"packet_size\": 8192,"), std::string::npos) << both[1];
}

TEST(DbxsqlPeer, AFailureInABatchKeepsWhatCameBeforeAndAfterItAndTheExitCode) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // Every result of the batch in the server's order, as tsql and
  // python3-tds read it: the count before the failure, the failure in
  // sqlcmd's form, the count and the rows after it; the next batch still
  // runs, and the exit code says a failure came. A procedure's error names
  // the procedure.
  const TRun r = Dbxsql(srv.Port(), "", "merge",
                        "SELECT 1 AS a; SELECT * FROM nowhere\nGO\nCREATE TABLE hw (id int CONSTRAINT PK_hw PRIMARY KEY)\n"
                        "INSERT INTO hw VALUES (1); INSERT INTO hw VALUES (1); INSERT INTO hw VALUES (2);"
                        " SELECT id FROM hw ORDER BY id\nGO\n"
                        "CREATE PROCEDURE pfail AS BEGIN RAISERROR('boom', 16, 3); END\nGO\n"
                        "EXEC pfail; DELETE FROM hw WHERE id = 2\nGO\nSELECT id FROM hw\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out,
            "a\n-\n1\n(1 row affected)\n\n"
            "Msg 208, Level 16, State 1, Server LOOPBACK, Line 1\nInvalid object name 'nowhere'.\n"
            "(1 row affected)\n"
            // The server's INFO 3621 follows the 2627, as the server sent them.
            "Msg 2627, Level 14, State 1, Server LOOPBACK, Line 2\n"
            "Violation of PRIMARY KEY constraint 'PK_hw'. Cannot insert duplicate key in object 'dbo.hw'.\n"
            "The statement has been terminated.\n"
            "(1 row affected)\n"
            "id\n--\n 1\n 2\n(2 rows affected)\n\n"
            "Msg 50000, Level 16, State 3, Server LOOPBACK, Procedure pfail, Line 1\nboom\n"
            "(1 row affected)\n"
            "id\n--\n 1\n(1 row affected)\n\n");
}

// The sql_variant values of one row as python3-tds reads them, in dbxsql's
// TSV forms (NULL as \N), one per line. argv[3] names each value's base type
// as the query cast it, for what python3-tds's value does not say: the
// decimals of money and decimal (it drops zeros at the end), the fraction
// digits of a time stamp.
constexpr const char* kVariantOracle = R"PY(
import sys, datetime, decimal, uuid
import pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.argv[1]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
cur.execute(open(sys.argv[2]).read())
def fraction(v, digits):
    return ('.' + ('%06d0' % v.microsecond)[:digits]) if digits > 0 else ''
def show(v, hint):
    kind, _, digits = hint.partition(':')
    digits = int(digits or 0)
    if v is None: return '\\N'
    if kind == 'real':
        # python3-tds reads a real as a double: shown as the float32 it is,
        # in its shortest digits that read back as that float32.
        import struct
        for digits in range(1, 18):
            text = '%.*g' % (digits, v)
            if struct.unpack('f', struct.pack('f', float(text)))[0] == v: return repr(float(text))
    if isinstance(v, bool): return '1' if v else '0'
    if isinstance(v, (int, float)): return repr(v)
    if isinstance(v, decimal.Decimal): return format(v, '.%df' % digits)
    if isinstance(v, (bytes, bytearray)): return '0x' + bytes(v).hex().upper()
    if isinstance(v, uuid.UUID): return str(v).upper()
    if isinstance(v, datetime.datetime):
        text = v.strftime('%Y-%m-%dT%H:%M:%S') + fraction(v, digits)
        if kind == 'offset':
            minutes = int(v.utcoffset().total_seconds() // 60)
            text += '%s%02d:%02d' % ('-' if minutes < 0 else '+', abs(minutes) // 60, abs(minutes) % 60)
        return text
    if isinstance(v, datetime.time): return v.strftime('%H:%M:%S') + fraction(v, min(digits, 3))
    if isinstance(v, datetime.date): return v.isoformat()
    return str(v)
for v, hint in zip(cur.fetchone(), sys.argv[3].split(',')): print(show(v, hint))
)PY";

// A sql_variant value prints as its base type prints in a column of that
// type: dbxsql's row of the values cast to sql_variant is its row of the
// same values as columns, and python3-tds reads the same values. Money
// keeps its four decimals, a GUID has no braces, a datetime at midnight and
// one on 1899-12-30 (whose text the library shortens) keep their date and
// time, datetime2(n), time(n) and datetimeoffset(n) their digits.
TEST(DbxsqlPeer, SqlVariantValuesPrintAsTheirBaseTypesPrintInAColumn) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(RunShell(Python() + " -c 'import pytds' 2>/dev/null") == 0, "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const struct {
    const char* Value;  // an expression of the base type
    const char* Hint;   // for the oracle
    const char* Shown;  // as dbxsql prints it
  } values[] = {
      {"CAST(7 AS int)", "", "7"},
      {"CAST(-9000000000 AS bigint)", "", "-9000000000"},
      {"CAST(12.50 AS decimal(10,2))", "decimal:2", "12.50"},
      {"CAST(-12.5 AS money)", "decimal:4", "-12.5000"},
      {"CAST(3 AS smallmoney)", "decimal:4", "3.0000"},
      {"CAST(0.1 AS float)", "", "0.1"},
      {"CAST(3.3 AS real)", "real", "3.3"},
      {"CAST(-1.5e-7 AS real)", "real", "-1.5e-07"},
      {"CAST('2026-12-13 12:34:56.123' AS datetime)", "stamp:3", "2026-12-13T12:34:56.123"},
      {"CAST('2024-01-01' AS datetime)", "stamp:3", "2024-01-01T00:00:00.000"},
      {"CAST('1899-12-30 12:00' AS datetime)", "stamp:3", "1899-12-30T12:00:00.000"},
      {"CAST('2024-01-01 12:34' AS smalldatetime)", "stamp:0", "2024-01-01T12:34:00"},
      {"CAST('2024-01-01 12:34:56.123' AS datetime2(7))", "stamp:7", "2024-01-01T12:34:56.1230000"},
      {"CAST('2024-01-01 12:34:56.123456' AS datetime2(7))", "stamp:7", "2024-01-01T12:34:56.1234560"},
      {"CAST('2024-01-01 12:34:56.12' AS datetime2(2))", "stamp:2", "2024-01-01T12:34:56.12"},
      {"CAST('2024-01-01 00:00:00' AS datetime2(0))", "stamp:0", "2024-01-01T00:00:00"},
      {"CAST('2026-12-13' AS date)", "", "2026-12-13"},
      {"CAST('00:00:00' AS time(7))", "time:7", "00:00:00.000"},
      {"CAST('12:34:56.5' AS time(1))", "time:1", "12:34:56.5"},
      {"CAST('12:34:56' AS time(0))", "time:0", "12:34:56"},
      {"CAST('2024-01-01 12:34:56.5 +05:45' AS datetimeoffset(4))", "offset:4", "2024-01-01T12:34:56.5000+05:45"},
      {"CAST('2024-01-01 00:00:00 -00:30' AS datetimeoffset(0))", "offset:0", "2024-01-01T00:00:00-00:30"},
      {"'ab'", "", "ab"},
      {"N'\xC3\xA9t\xC3\xA9'", "", "\xC3\xA9t\xC3\xA9"},
      {"0x00FF", "", "0x00FF"},
      {"CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier)", "",
       "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      // Text that looks like a GUID is text: its braces stay.
      {"'{6F9619FF-8B86-D011-B42D-00C04FC964FF}'", "", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {"NULL", "", "\\N"},
  };
  std::string variants, columns, hints, shown;
  for (size_t i = 0; i < std::size(values); ++i) {
    const std::string name = " AS c" + std::to_string(i);
    variants += std::string(i ? ", " : "SELECT ") + "CAST(" + values[i].Value + " AS sql_variant)" + name;
    columns += std::string(i ? ", " : "SELECT ") + values[i].Value + name;
    hints += std::string(i ? "," : "") + values[i].Hint;
    shown += std::string(values[i].Shown) + "\n";
  }
  std::ofstream(dir.Path("variants.sql")) << variants;
  std::ofstream(dir.Path("columns.sql")) << columns;
  std::ofstream(dir.Path("oracle.py")) << kVariantOracle;
  int status = -1;
  const std::string theirs = RunCommand(Python() + " '" + dir.Path("oracle.py") + "' " + std::to_string(srv.Port()) +
                                            " '" + dir.Path("variants.sql") + "' '" + hints + "'",
                                        "", &status);
  ASSERT_EQ(status, 0) << theirs;
  EXPECT_EQ(theirs, shown);
  // The data line of the TSV output, one value per line.
  auto row = [&](const std::string& script) {
    const TRun ours = Dbxsql(srv.Port(), "--tsv -i '" + dir.Path(script) + "'", "drop");
    EXPECT_EQ(ours.Status, 0) << ours.Out;
    std::string line = ours.Out.substr(std::min(ours.Out.find('\n') + 1, ours.Out.size()));
    for (char& c : line)
      if (c == '\t') c = '\n';
    return line;
  };
  EXPECT_EQ(row("variants.sql"), shown);
  EXPECT_EQ(row("columns.sql"), shown);
}

TEST(DbxsqlPeer, BadArgumentsAreRefusedBeforeConnecting) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string port = std::to_string(srv.Port());
  struct TCase {
    std::string Args, Message;
  };
  const TCase cases[] = {
      // Options the driver does not know, misspelled ones, values of the wrong kind.
      {"-o NoSuchOption=1", "unknown option -o NoSuchOption; accepted: Connection Timeout, "},
      {"-o ConnectionTimeout=3", "unknown option -o ConnectionTimeout;"},
      {"-o TrustServerCertificate=yes", "-o TrustServerCertificate takes True, False, 1 or 0, not 'yes'"},
      {"-o 'Connection Timeout=soon'", "-o Connection Timeout takes a whole number of 0 or more, not 'soon'"},
      {"-o 'Application Name=a\"b'", "-o Application Name needs a value without double quotes"},
      {"-o HostName=elsewhere", "-o HostName is not accepted (use -S host[,port] and -d database)"},
      // Ports that are no port.
      {"-S 127.0.0.1,abc", "-S 127.0.0.1,abc: the port must be a number from 1 to 65535"},
      {"-S 127.0.0.1,", "-S 127.0.0.1,: the port must be a number from 1 to 65535"},
      {"-S 127.0.0.1,70000", "the port must be a number from 1 to 65535"},
      {"-S 127.0.0.1,0\\\\inst", "the port must be a number from 1 to 65535"},
      {"-S ,1433", "-S needs a host"},
      // The port follows a comma, as in sqlcmd and tsql.
      {"-S 127.0.0.1:" + port, "-S 127.0.0.1:" + port + ": the port follows a comma, not a colon (-S host,port)"},
      {"-S [::1]:" + port, "only ,port may follow the IPv6 address"},
      // An option's value is never the next option.
      {"--tsv --null", "--null needs a value before the next option -e"},
      // A NULL text TSV output could not keep apart from a row's columns,
      // its rows or the line between result sets.
      {"--tsv --null '\\.'", "--null TEXT with --tsv may hold no tab or line break and may not be \\."},
      {"--tsv --null \"$(printf 'a\\tb')\"", "--null TEXT with --tsv may hold no tab or line break"},
      {"--null \"$(printf 'a\\nb')\" --tsv", "--null TEXT with --tsv may hold no tab or line break"},
      // A folder or a missing file as input: an argument that names no
      // script, either way.
      {"-i '" + dir.Path("") + "'", "-i " + dir.Path("") + " is a directory"},
      {"-i '" + dir.Path("missing.sql") + "'",
       "cannot read " + dir.Path("missing.sql") + ": " + std::strerror(ENOENT)},
      // sqlcmd's -o FILE.
      {"-o out.txt",
       "-o takes a connection option, Name=Value, not 'out.txt' (dbxsql writes to standard output: > FILE for "
       "sqlcmd's -o FILE)"},
  };
  for (const TCase& c : cases) {
    const bool file = c.Args.rfind("-i ", 0) == 0;
    const TRun r = Dbxsql(srv.Port(), c.Args + (file ? "" : " -e 'SELECT 1'"), "merge");
    EXPECT_EQ(r.Status, 1) << c.Args;
    EXPECT_EQ(r.Out.rfind("dbxsql: status 9: ", 0), 0u) << c.Args << ": " << r.Out;
    EXPECT_NE(r.Out.find(c.Message), std::string::npos) << c.Args << ": " << r.Out;
  }
  // No -U: refused with the reason, instead of the driver's attempt at
  // integrated login.
  TRun r;
  r.Out = RunCommand("DBXSQL_PASSWORD=x '" + std::string(JVO_DBXSQL) + "' -S 127.0.0.1," + port + " -e 'SELECT 1' 2>&1",
                     &r.Status);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("-U user is required: without it the driver would try integrated (Windows) login"),
            std::string::npos) << r.Out;
  EXPECT_TRUE(srv.Events("login7").empty());
  // The list of options, with their defaults.
  r.Out = RunCommand("'" + std::string(JVO_DBXSQL) + "' --help-options", &r.Status);
  EXPECT_EQ(r.Status, 0);
  for (const char* line : {"  TrustServerCertificate ", "[default: False]", "  Connection Timeout ", "[default: 15]",
                           "(also: Encryption, Use Encryption for Data)"})
    EXPECT_NE(r.Out.find(line), std::string::npos) << line << "\n" << r.Out;
}

TEST(DbxsqlPeer, ScriptInputByteOrderMarkAndParameterLines) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  // A byte-order mark before the first line is skipped; markers inside
  // strings, names and comments are no markers.
  TRun r = Dbxsql(srv.Port(), "--tsv -i '" + Script(dir, "\xEF\xBB\xBFSELECT '?' AS [q?] -- ?\n/* ? /* ? */ ? */\n") + "'",
                  "drop");
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(r.Out, "q?\n?\n");
  struct TCase {
    std::string Input, Message;
  };
  const TCase cases[] = {
      {":param\nSELECT ? AS a /*bad1*/\n", ":param needs a type and a value; the batch is not sent"},
      {":param integer 1\nSELECT ? AS a /*bad2*/\n", "unknown parameter type integer (int, bigint,"},
      {":param int 12x\nSELECT ? AS a /*bad3*/\n", "invalid int parameter value: 12x"},
      // Days past the month's end and offsets past 14 hours are no values.
      {":param date 2023-02-29\nSELECT ? AS a /*bad7*/\n", "invalid date parameter value: 2023-02-29"},
      {":param date 2024-04-31\nSELECT ? AS a /*bad8*/\n", "invalid date parameter value: 2024-04-31"},
      {":param datetime2 2024-02-30T00:00:00\nSELECT ? AS a /*bad9*/\n",
       "invalid datetime2 parameter value: 2024-02-30T00:00:00"},
      {":param datetimeoffset 2024-02-29T10:00:00+15:00\nSELECT ? AS a /*bad10*/\n",
       "invalid datetimeoffset parameter value: 2024-02-29T10:00:00+15:00"},
      {":param int 1\n:param int 2\nSELECT ? AS a /*bad4*/\n",
       "the batch has 1 parameter marker (?) and 2 :param values; it was not sent"},
      {":param int 1\nSELECT ? AS a, ? AS b /*bad5*/\n",
       "the batch has 2 parameter markers (?) and 1 :param value; it was not sent"},
      {"SELECT ? AS a /*bad6*/\n", "the batch has 1 parameter marker (?) and 0 :param values"},
      // One digit more than decimal(38) holds, named with its line as any
      // other value that is none.
      {":param decimal 1" + std::string(38, '0') + "\nSELECT ? AS a /*bad11*/\n",
       "standard input, line 1: invalid decimal parameter value: 1" + std::string(38, '0') +
           " (a decimal has at most 38 digits)"},
      {":param decimal 0." + std::string(38, '0') + "1\nSELECT ? AS a /*bad12*/\n",
       "standard input, line 1: invalid decimal parameter value: 0." + std::string(38, '0') +
           "1 (a decimal has at most 38 digits)"},
      // The library's time carries milliseconds: a finer fraction is
      // refused, never cut.
      {":param time 23:59:58.1234\nSELECT ? AS a /*bad13*/\n",
       "standard input, line 1: invalid time parameter value: 23:59:58.1234 (a time parameter carries milliseconds: "
       "at most three fraction digits)"},
      {"SELECT 1 AS z\n:param time 00:00:00.0000001\nSELECT ? AS a /*bad14*/\n",
       "standard input, line 2: invalid time parameter value: 00:00:00.0000001"},
      // A datetime2 or datetimeoffset text carries seven fraction digits at
      // most (SQL Server refuses an eighth): refused, never rounded.
      {":param datetime2 2024-02-29T23:59:58.12345678\nSELECT ? AS a /*bad15*/\n",
       "standard input, line 1: invalid datetime2 parameter value: 2024-02-29T23:59:58.12345678 (it carries "
       "100-nanosecond steps: at most seven fraction digits)"},
      {":param datetimeoffset 2024-02-29T23:59:58.00000001+02:00\nSELECT ? AS a /*bad16*/\n",
       "invalid datetimeoffset parameter value: 2024-02-29T23:59:58.00000001+02:00 (it carries 100-nanosecond"},
      {":param datetimeoffset 2024-02-29T23:59:58.123456789Z\nSELECT ? AS a /*bad17*/\n",
       "at most seven fraction digits"},
      // Z ends the text.
      {":param datetimeoffset 2024-02-29T23:59:58Z+01:00\nSELECT ? AS a /*bad18*/\n",
       "invalid datetimeoffset parameter value: 2024-02-29T23:59:58Z+01:00"},
  };
  for (const TCase& c : cases) {
    r = Dbxsql(srv.Port(), "", "merge", c.Input + "GO\nSELECT 2 AS b\n");
    EXPECT_EQ(r.Status, 1) << c.Input;
    EXPECT_EQ(r.Out.rfind("dbxsql: status 9: ", 0), 0u) << c.Input << r.Out;
    EXPECT_NE(r.Out.find(c.Message), std::string::npos) << c.Input << r.Out;
    // The next batch still runs.
    EXPECT_NE(r.Out.find("b\n-\n2\n(1 row affected)\n"), std::string::npos) << c.Input << r.Out;
  }
  // None of the refused batches reached the server.
  for (const std::string& b : srv.BatchTexts()) EXPECT_EQ(b.find("/*bad"), std::string::npos) << b;
  // 38 digits, whole or all behind the point, are bound and come back.
  const std::string whole = "-9" + std::string(37, '8'), fraction = "0." + std::string(37, '0') + "7";
  r = Dbxsql(srv.Port(), "--tsv", "drop", ":param decimal " + whole + "\n:param decimal " + fraction + "\nSELECT ? AS w, ? AS f\n");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "w\tf\n" + whole + "\t" + fraction + "\n");
  // Three fraction digits, or fewer, are bound whole.
  r = Dbxsql(srv.Port(), "--tsv", "drop", ":param time 23:59:58.123\n:param time 01:02:03.5\nSELECT ? AS t, ? AS u\n");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "t\tu\n23:59:58.123\t01:02:03.500\n");
}

TEST(DbxsqlPeer, TsvRowsAreWrittenAsFetchedInMemoryThatDoesNotGrowWithTheRows) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  ASSERT_EQ(Dbxsql(srv.Port(), "-e 'CREATE TABLE d (x int); INSERT INTO d VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)'")
                .Status,
            0);
  // 10^n rows from n copies of d.
  auto rows = [](int n) {
    std::string sql = "SELECT t0.x";
    for (int i = 1; i < n; ++i) sql += " + " + std::to_string(static_cast<int>(std::pow(10, i))) + " * t" + std::to_string(i) + ".x";
    sql += " AS r FROM d t0";
    for (int i = 1; i < n; ++i) sql += " CROSS JOIN d t" + std::to_string(i);
    return sql;
  };
  const std::string errors = dir.Path("stderr.txt");
  const long small = PeakRss(srv.Port(), {"--tsv", "-e", rows(5)}, errors);
  EXPECT_EQ(ReadFile(errors), "(100000 rows affected)\n");
  const long large = PeakRss(srv.Port(), {"--tsv", "-e", rows(6)}, errors);
  EXPECT_EQ(ReadFile(errors), "(1000000 rows affected)\n");
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  EXPECT_LT(large, 2 * small) << "peak RSS " << small << " KiB at 100,000 rows, " << large << " KiB at 1,000,000";
}

TEST(DbxsqlPeer, TheReadmeCExampleBuildsAndRunsAgainstTheTestServer) {
  JVO_REQUIRE_PYTHON();
  // The program between the README's "```c" line and the next "```".
  const std::string readme = ReadFile(std::string(JVO_SOURCE_DIR) + "/README.md");
  const size_t start = readme.find("\n```c\n");
  ASSERT_NE(start, std::string::npos) << "README.md has no C example";
  const size_t end = readme.find("\n```\n", start + 6);
  ASSERT_NE(end, std::string::npos);
  const std::string example = readme.substr(start + 6, end + 1 - (start + 6));
  TScratchDir dir("dbxsql");
  int status = -1;
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // The example as written, and with its query changed to one whose text
  // column is wider than any fixed buffer, one that is NULL and one that
  // fails: a safe copy reads each whole (the sanitizer tree's build would
  // catch a write past a buffer or a read of one never written).
  const std::string query = "SELECT DB_NAME(), 42";
  ASSERT_NE(example.find(query), std::string::npos);
  const struct {
    std::string Query, Out;
  } cases[] = {
      {"SELECT DB_NAME(), 42", "master 42\n"},
      {"SELECT N'" + std::string(3000, 'w') + "', 7", std::string(3000, 'w') + " 7\n"},
      {"SELECT CAST(NULL AS nvarchar(10)), NULL", "NULL NULL\n"},
      {"SELECT 1/0, 5", "status 65535: Divide by zero error encountered.\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Query.substr(0, 40));
    std::string text = example;
    text.replace(text.find(query), query.size(), cases[i].Query);
    const std::string source = dir.Path("example" + std::to_string(i) + ".c");
    const std::string program = dir.Path("example" + std::to_string(i));
    std::ofstream(source) << text;
    const std::string compiler =
        RunCommand(std::string("'") + JVO_C_COMPILER + "' -std=c11 -Wall -Wextra -pedantic -Werror " +
                       JVO_C_EXAMPLE_FLAGS + " -I'" + JVO_SOURCE_DIR + "/include' '" + source + "' -o '" + program +
                       "' -L'" + JVO_LIBRARY_DIR + "' -ldbexpjvo40 -Wl,-rpath,'" + JVO_LIBRARY_DIR + "' 2>&1",
                   &status);
    ASSERT_EQ(status, 0) << compiler;
    const std::string run = "'" + program + "' 127.0.0.1," + std::to_string(srv.Port()) + " sa 2>&1";
    EXPECT_EQ(RunCommand("DBX_PASSWORD='Loopback#1' " + run, &status), cases[i].Out);
    EXPECT_EQ(status, cases[i].Out.rfind("status ", 0) == 0 ? 1 : 0);
    if (i == 0) {
      // A failure: its status and the driver's message.
      EXPECT_EQ(RunCommand("DBX_PASSWORD=wrong " + run, &status), "status 12: Login failed for user 'sa'.\n");
      EXPECT_EQ(status, 1);
    }
  }
}

TEST(DbxsqlPeer, AServerThatNeverAnswersIsReportedAsATimeOut) {
  // A listener that never accepts: the connection is made by the kernel,
  // and the PRELOGIN gets no answer.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const TRun r = Dbxsql(ntohs(address.sin_port), "-o 'Connection Timeout=1' -e 'SELECT 1'");
  close(listener);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out.rfind("dbxsql: status 65535: ", 0), 0u) << r.Out;
  // The driver says it in words; one limit over the whole login.
  EXPECT_NE(r.Out.find("Login timeout expired"), std::string::npos) << r.Out;
}

// CountLines: the "(N row(s) affected)" lines of an output, in order.
std::vector<std::string> CountLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& l : SplitLines(out))
    if (l.size() > 2 && l[0] == '(' && l.find(" affected)") != std::string::npos) lines.push_back(l);
  return lines;
}

// TediousDir: the folder of the tedious installation (scripts/setup).
std::string TediousDir() { return SourcePath("tests/testserver/node"); }

#define REQUIRE_TEDIOUS()                                                                                 \
  JVO_REQUIRE_TOOL("node");                                                                               \
  JVO_REQUIRE_PEER(CommandSucceeds("test -f '" + TediousDir() + "/node_modules/tedious/package.json'"), \
                   "tedious (npm, scripts/setup/testserver.sh)")

TEST(DbxsqlPeer, CountsAreTheServersDoneCountsAsTediousReadsThem) {
  JVO_REQUIRE_PYTHON();
  REQUIRE_TEDIOUS();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  // A count wherever a DONE carries one (an empty result set's 0 too), none
  // under SET NOCOUNT ON or for SET, CREATE and DROP.
  // Each batch sets NOCOUNT itself: tedious runs them on one connection.
  const std::vector<std::string> batches = {
      "SET NOCOUNT ON; SELECT 1 AS one",
      "SET NOCOUNT OFF; SELECT 1 AS a UNION ALL SELECT 2",
      "SET NOCOUNT OFF; SELECT 3 AS x WHERE 1 = 0",
      "SET NOCOUNT OFF; CREATE TABLE counted (i int); INSERT INTO counted VALUES (1), (2); SELECT i FROM counted; "
      "SET NOCOUNT ON; SELECT i FROM counted; UPDATE counted SET i = 3; SET NOCOUNT OFF; "
      "UPDATE counted SET i = 4; DROP TABLE counted",
  };
  std::string json = "[";
  for (const std::string& b : batches) json += std::string(json.size() > 1 ? "," : "") + "\"" + b + "\"";
  WriteFile(dir.Path("batches.json"), json + "]");
  // tedious: the count of each 'done' event, null where the DONE had none.
  const std::string events = RunCommand("node '" + SourcePath("tests/testserver/tedious_batches.js") + "' " +
                                        std::to_string(srv.Port()) + " sa 'Loopback#1' < '" + dir.Path("batches.json") +
                                        "'");
  const std::string theirs = RunCommand(Python() + " -c \"import json, sys\n"
                                                   "for b in json.load(sys.stdin):\n"
                                                   "    print(';'.join(str(e[1]) for e in b if e[0] in ('done', 'doneInProc') and e[1] is not None))\"",
                                        events, nullptr);
  const std::vector<std::string> expected = SplitLines(theirs);
  ASSERT_EQ(expected.size(), batches.size()) << events;
  for (size_t i = 0; i < batches.size(); ++i) {
    const TRun r = Dbxsql(srv.Port(), "-e \"" + batches[i] + "\"", "merge");
    EXPECT_EQ(r.Status, 0) << r.Out;
    std::string ours;
    for (const std::string& l : CountLines(r.Out)) {
      const std::string n = l.substr(1, l.find(' ') - 1);
      EXPECT_EQ(l, "(" + n + (n == "1" ? " row" : " rows") + " affected)");
      ours += (ours.empty() ? "" : ";") + n;
    }
    EXPECT_EQ(ours, expected[i]) << batches[i] << "\n" << r.Out;
  }
}

TEST(DbxsqlPeer, EachServerMessageIsABlockOfItsOwnInTheServersOrder) {
  JVO_REQUIRE_PYTHON();
  REQUIRE_TEDIOUS();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  // A login to a database that does not exist fails with two messages;
  // tedious reports each with its fields (the oracle prints them in
  // sqlcmd's form).
  WriteFile(dir.Path("login.js"), R"(const path = require('path');
const { Connection } = require(path.join(process.argv[2], 'node_modules', 'tedious'));
const conn = new Connection({ server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: 'sa', password: 'Loopback#1' } },
  options: { port: Number(process.argv[3]), encrypt: false, database: 'nosuchdb', connectTimeout: 60000 } });
conn.on('errorMessage', (m) => console.log('Msg ' + m.number + ', Level ' + m.class + ', State ' + m.state +
  ', Server ' + m.serverName + ', Line ' + m.lineNumber + '\n' + m.message));
conn.on('connect', () => process.exit(0));
conn.connect();
)");
  const std::string theirs =
      RunCommand("node '" + dir.Path("login.js") + "' '" + TediousDir() + "' " + std::to_string(srv.Port()));
  ASSERT_EQ(std::count(theirs.begin(), theirs.end(), '\n'), 4) << theirs;
  TRun r = Dbxsql(srv.Port(), "-d nosuchdb -e 'SELECT 1'", "merge");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, theirs);

  // A failed statement's error and the INFO 3621 the server sends after
  // it: in the server's order (tedious's events), the INFO as its text.
  const std::string batch = "CREATE TABLE dupk (id int PRIMARY KEY); INSERT INTO dupk VALUES (1); "
                            "INSERT INTO dupk VALUES (1); DROP TABLE dupk";
  WriteFile(dir.Path("batches.json"), "[\"" + batch + "\"]");
  const std::string events = RunCommand("node '" + SourcePath("tests/testserver/tedious_batches.js") + "' " +
                                        std::to_string(srv.Port()) + " sa 'Loopback#1' < '" + dir.Path("batches.json") +
                                        "'");
  const std::string expected = RunCommand(Python() + " -c \"import json, sys\n"
                                                     "for e in json.load(sys.stdin)[0]:\n"
                                                     "    if e[0] == 'error': print('Msg %d' % e[1]); print(e[2])\n"
                                                     "    elif e[0] == 'info': print(e[2])\"",
                                          events, nullptr);
  ASSERT_NE(expected.find("Msg 2627\n"), std::string::npos) << events;
  r = Dbxsql(srv.Port(), "-e \"" + batch + "\"", "merge");
  EXPECT_EQ(r.Status, 1);
  std::string ours;
  for (const std::string& l : SplitLines(r.Out)) {
    if (l.rfind("(", 0) == 0) continue;  // the counts
    ours += (l.rfind("Msg ", 0) == 0 ? l.substr(0, l.find(',')) : l) + "\n";
  }
  EXPECT_EQ(ours, expected) << r.Out;
}

TEST(DbxsqlPeer, ValuesPrintInTheirTypesFormAsTsqlAndPytdsReadThem) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("tsql");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string port = std::to_string(srv.Port());
  // Money with its four decimals, a decimal with its scale, a GUID without
  // braces and a column without a name under an empty header: tsql's tab-
  // separated header and row.
  const std::string sql =
      "SELECT CAST(100 AS money) AS m, CAST(-1.5 AS smallmoney) AS sm, "
      "CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier) AS g, 7, CAST(2 AS decimal(6,3)) AS d";
  int status = -1;
  const std::vector<std::string> tsql = RunLines(
      "printf '%s\\ngo\\n' \"" + sql + "\" | tsql -H 127.0.0.1 -p " + port + " -U sa -P 'Loopback#1' 2>/dev/null",
      &status);
  std::vector<std::string> theirs;
  for (const std::string& l : tsql) {
    std::string line = l;
    while (line.rfind("1> ", 0) == 0 || line.rfind("2> ", 0) == 0) line.erase(0, 3);
    if (line.find('\t') != std::string::npos) theirs.push_back(line);
  }
  ASSERT_EQ(theirs.size(), 2u) << status;
  TRun r = Dbxsql(srv.Port(), "--tsv -e \"" + sql + "\"", "drop");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, theirs[0] + "\n" + theirs[1] + "\n");
  // The aligned form has the empty header too.
  r = Dbxsql(srv.Port(), "-e 'SELECT 1 AS one, 2'", "drop");
  EXPECT_EQ(r.Out, "one\n--- -\n  1 2\n(1 row affected)\n\n");

  // Times: the type's fraction digits in every row, the values as pytds
  // reads them (a zero fraction and a fine one in one column).
  const std::string times =
      "SELECT CAST(x AS datetime2(0)) AS a, CAST(x AS datetime2(2)) AS b, CAST(x AS datetime2(6)) AS c, "
      "CAST(x AS datetimeoffset(1)) AS d, CAST(x AS time(2)) AS e, CAST(x AS datetime) AS f, "
      "CAST(x AS smalldatetime) AS g FROM (SELECT CAST('2024-03-06 10:00:00' AS datetime2) AS x UNION ALL "
      "SELECT CAST('2024-03-06 10:00:10.1234567' AS datetime2)) AS q";
  const std::string oracle = R"(import sys, pytds
digits = [0, 2, 6, 1, 2, 3, 0]
def frac(us, n, ticks=None):
    text = '%06d0' % us if ticks is None else '%07d' % ticks
    return '.' + text[:n] if n else ''
con = pytds.connect(dsn='127.0.0.1', port=int(sys.argv[1]), user='sa', password='Loopback#1', autocommit=True)
cur = con.cursor()
cur.execute(sys.argv[2])
for row in cur.fetchall():
    cells = []
    for v, n in zip(row, digits):
        if hasattr(v, 'date'):
            s = v.strftime('%Y-%m-%dT%H:%M:%S') + frac(v.microsecond, n)
            if v.tzinfo is not None:
                off = int(v.utcoffset().total_seconds() // 60)
                s += '%s%02d:%02d' % ('-' if off < 0 else '+', abs(off) // 60, abs(off) % 60)
        else:
            s = v.strftime('%H:%M:%S') + frac(v.microsecond, n)
        cells.append(s)
    print('\t'.join(cells))
)";
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("times.py"), oracle);
  const std::string rows = RunCommand(Python() + " '" + dir.Path("times.py") + "' " + port + " \"" + times + "\"");
  ASSERT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;
  r = Dbxsql(srv.Port(), "--tsv -e \"" + times + "\"", "drop");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "a\tb\tc\td\te\tf\tg\n" + rows);
}

TEST(DbxsqlPeer, InputCommandsOfSqlcmdAreRefusedAndExitEndsAnInteractiveSession) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // A line starting with ':' that dbxsql does not know: the script stops
  // there, the batch it stands in unsent, nothing after it either.
  TRun r = Dbxsql(srv.Port(), "--tsv", "merge",
                  "SELECT 1 AS before\nGO\n:setvar name value\nSELECT 2 AS inside\nGO\n:r other.sql\nGO\n"
                  "SELECT 3 AS after\nGO\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "before\n1\n(1 row affected)\ndbxsql: status 9: standard input, line 3: unknown command :setvar "
                   "(dbxsql knows :param, :exit and :quit only); the script stops here and nothing more is sent\n");
  std::string sent;
  for (const std::string& b : srv.BatchTexts()) sent += b + "|";
  EXPECT_NE(sent.find("SELECT 1 AS before"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("after"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("inside"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("setvar"), std::string::npos) << sent;

  // On a terminal: exit or quit alone on a line ends the session, the batch
  // typed so far unsent (tsql's rule); a command dbxsql does not know drops
  // the batch typed so far and the session goes on. The terminal is a
  // pseudo-terminal.
  const std::string typist = R"(import os, pty, subprocess, sys, time
master, slave = pty.openpty()
env = dict(os.environ, DBXSQL_PASSWORD='Loopback#1')
p = subprocess.Popen([sys.argv[1], '-S', '127.0.0.1,' + sys.argv[2], '-U', 'sa'], stdin=slave, stdout=slave,
                     stderr=slave, env=env, close_fds=True)
os.close(slave)
out = b''
def read_until(text, limit=60):
    global out
    end = time.time() + limit
    while text not in out and time.time() < end:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
for line in sys.argv[3:]:
    read_until(b'> ')
    out = b''
    os.write(master, line.encode() + b'\n')
try:
    code = p.wait(60)
except subprocess.TimeoutExpired:
    p.kill()
    code = 'hung'
print(code)
)";
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("typist.py"), typist);
  for (const char* word : {"exit", "QUIT"}) {
    const std::string code = RunCommand(Python() + " '" + dir.Path("typist.py") + "' '" + JVO_DBXSQL + "' " +
                                        std::to_string(srv.Port()) + " 'SELECT 40 AS typed' GO 'SELECT 41 AS pending' " +
                                        word);
    EXPECT_EQ(code, "0\n") << word;
  }
  // The refused command counts as a failure in the exit code.
  const std::string code = RunCommand(Python() + " '" + dir.Path("typist.py") + "' '" + JVO_DBXSQL + "' " +
                                      std::to_string(srv.Port()) +
                                      " 'SELECT 39 AS dropped' ':setvar x 1' 'SELECT 38 AS kept' GO exit");
  EXPECT_EQ(code, "1\n");
  sent.clear();
  for (const std::string& b : srv.BatchTexts()) sent += b + "|";
  EXPECT_NE(sent.find("SELECT 40 AS typed"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("pending"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("dropped"), std::string::npos) << sent;
  EXPECT_NE(sent.find("SELECT 38 AS kept"), std::string::npos) << sent;
}

// -e text is a script as -i and standard input are: split at GO lines,
// :param lines bound, sqlcmd's other commands refused before anything is
// sent; the output and exit code are those of the same text on standard
// input (a refusal names the one or the other: SOURCE below).
TEST(DbxsqlPeer, ETextFollowsTheRulesOfInputScripts) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  struct TCase {
    std::string Script, Expected;
    int Status;
  };
  const TCase cases[] = {
      {"SELECT 1 AS a\nGO\nSELECT 2 AS b", "a\n1\n(1 row affected)\n\\.\nb\n2\n(1 row affected)\n", 0},
      {":param int 5\nSELECT ? AS p", "p\n5\n(1 row affected)\n", 0},
      {":setvar name value\nSELECT 3 AS c /*refused1*/\nGO\nSELECT 4 AS d /*refused3*/",
       "dbxsql: status 9: SOURCE, line 1: unknown command :setvar (dbxsql knows :param, :exit and :quit only); the script stops "
       "here and nothing more is sent\n",
       1},
      {":connect elsewhere\nSELECT 5 AS e /*refused2*/",
       "dbxsql: status 9: SOURCE, line 1: unknown command :connect (dbxsql knows :param, :exit and :quit only); the script stops "
       "here and nothing more is sent\n",
       1},
      {"SELECT 6 AS f\nGO\n:r other.sql\nGO\nSELECT 7 AS g /*refused4*/",
       "f\n6\n(1 row affected)\ndbxsql: status 9: SOURCE, line 3: unknown command :r (dbxsql knows :param, :exit and :quit only); "
       "the script stops here and nothing more is sent\n",
       1},
      {"SELECT 7 AS g\nSELECT * FROM nowhere",
       "g\n7\n(1 row affected)\nMsg 208, Level 16, State 1, Server LOOPBACK, Line 2\nInvalid object name "
       "'nowhere'.\n",
       1},
  };
  TScratchDir dir("dbxsql");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Script);
    WriteFile(dir.Path("e.sql"), c.Script);
    auto expected = [&](const std::string& source) {
      std::string text = c.Expected;
      if (const size_t at = text.find("SOURCE"); at != std::string::npos) text.replace(at, 6, source);
      return text;
    };
    const TRun e = Dbxsql(srv.Port(), "--tsv -e \"$(cat '" + dir.Path("e.sql") + "')\"", "merge");
    EXPECT_EQ(e.Out, expected("-e text 1"));
    EXPECT_EQ(e.Status, c.Status);
    const TRun in = Dbxsql(srv.Port(), "--tsv", "merge", c.Script + "\n");
    EXPECT_EQ(in.Out, expected("standard input"));
    EXPECT_EQ(in.Status, e.Status);
  }
  // Neither a GO line nor a refused batch nor a command reached the server.
  for (const std::string& b : srv.BatchTexts()) {
    EXPECT_EQ(b.find("GO"), std::string::npos) << b;
    EXPECT_EQ(b.find("refused"), std::string::npos) << b;
    EXPECT_EQ(b.find(':'), std::string::npos) << b;
  }
}

// The first message of a failure on a batch line past 65,535 carries its
// whole line number (4 bytes on the wire), as python3-tds reads it.
TEST(DbxsqlPeer, AnErrorPastLine65535CarriesItsWholeLineNumber) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string batch = "SELECT 1 AS a;" + std::string(70001, '\n') + "SELECT * FROM nowhere";
  WriteFile(dir.Path("far.sql"), batch);
  WriteFile(dir.Path("oracle.py"), R"(import sys, pytds
con = pytds.connect(dsn='127.0.0.1', port=int(sys.argv[1]), user='sa', password='Loopback#1', autocommit=True)
cur = con.cursor()
try:
    cur.execute(open(sys.argv[2]).read())
    while cur.nextset():
        pass
except pytds.Error as e:
    print('Msg %d, Level %d, State %d, Server %s, Line %d' % (e.number, e.severity, e.state, e.srvname, e.line))
    print(e.text)
)");
  const std::string theirs = RunCommand(Python() + " '" + dir.Path("oracle.py") + "' " + std::to_string(srv.Port()) +
                                        " '" + dir.Path("far.sql") + "'");
  ASSERT_NE(theirs.find(", Line 70002\n"), std::string::npos) << theirs;
  const TRun r = Dbxsql(srv.Port(), "--tsv -i '" + dir.Path("far.sql") + "'", "merge");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "a\n1\n(1 row affected)\n" + theirs);
}

// --tsv prints every column of the widest results (32,768 and 65,534
// columns, one row of zeros): a header and a row of as many fields.
TEST(DbxsqlPeer, TsvPrintsEveryColumnOfTheWidestResults) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv({"--fault", "kind=columns,size=32768,name=c,match=/*w32768*/", "--fault",
                         "kind=columns,size=65534,match=/*w65534*/"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (const int n : {32768, 65534}) {
    SCOPED_TRACE(std::to_string(n) + " columns");
    const TRun r = Dbxsql(srv.Port(), "--tsv -e 'SELECT 1 /*w" + std::to_string(n) + "*/'", "drop");
    EXPECT_EQ(r.Status, 0) << r.Out.substr(0, 300);
    const std::vector<std::string> lines = SplitLines(r.Out);
    ASSERT_GE(lines.size(), 2u) << r.Out.substr(0, 300);
    auto fields = [](const std::string& line) {
      std::vector<std::string> out(1);
      for (const char ch : line) {
        if (ch == '\t') out.emplace_back();
        else out.back() += ch;
      }
      return out;
    };
    const std::vector<std::string> header = fields(lines[0]), row = fields(lines[1]);
    EXPECT_EQ(header.size(), size_t(n));
    if (n == 32768) {
      EXPECT_EQ(header.front(), "c");
    } else {
      EXPECT_EQ(header.front(), "") << "a nameless column has an empty header";
    }
    ASSERT_EQ(row.size(), size_t(n));
    EXPECT_EQ(std::count(row.begin(), row.end(), "0"), n);
  }
}

TEST(DbxsqlPeer, AddressesAsSqlcmdTakesThemAndARefusalInWords) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string port = std::to_string(srv.Port());
  const std::string dbxsql = "DBXSQL_PASSWORD='Loopback#1' '" + std::string(JVO_DBXSQL) + "' -U sa ";
  // An IPv6 address, bare or in brackets, also after a tcp: prefix: the
  // connection arrives over IPv6 (the server's log names the peer).
  bool ipv6 = false;
  for (const std::string& line : srv.Events("listening")) ipv6 = line.find("::1") != std::string::npos;
  if (ipv6) {
    for (const std::string& server : {"::1," + port, "[::1]," + port, "tcp:[::1]," + port}) {
      int status = -1;
      const std::string out = RunCommand(dbxsql + "-S '" + server + "' --tsv -e 'SELECT 6 AS six' 2>&1", &status);
      EXPECT_EQ(status, 0) << server << ": " << out;
      EXPECT_EQ(out, "six\n6\n(1 row affected)\n") << server;
    }
    int v6 = 0;
    for (const std::string& e : srv.Events("connect")) v6 += JsonString(e, "peer") == "::1";
    EXPECT_EQ(v6, 3);
  } else {
    // The machine has no IPv6 loopback: the address is still taken apart
    // and tried over IPv6, and the refusal says so.
    int status = -1;
    const std::string out = RunCommand(dbxsql + "-S '[::1]," + port + "' -e 'SELECT 1' 2>&1", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out.find("Unknown host"), std::string::npos) << out;
  }
  // A refused connection: the host, the port and the system's reason in
  // words; no socket error code.
  int status = -1;
  const std::string out = RunCommand(dbxsql + "-S 127.0.0.1,1 -e 'SELECT 1' 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "dbxsql: status 65535: Cannot connect to server on host '127.0.0.1', port 1:\n" +
                     std::string(std::strerror(ECONNREFUSED)) + ".\n");
  // A name no resolver knows (.invalid is reserved for that): the name, and
  // no socket error code either.
  const std::string unknown = RunCommand(dbxsql + "-S nosuchhost.invalid," + port + " -e 'SELECT 1' 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(unknown, "dbxsql: status 65535: Cannot log in to server on host 'nosuchhost.invalid', port " + port +
                         ":\nUnknown host 'nosuchhost.invalid'.\n");
}

TEST(DbxsqlPeer, AnInputFileThatCannotBeReadIsRefusedWithTheSystemsReason) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("setpriv");
  TScratchDir dir("dbxsql");
  const std::string path = dir.Path("secret.sql");
  WriteFile(path, "SELECT 1\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // As root every file can be read: the run drops to nobody for this.
  const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  int status = -1;
  const std::string out = RunCommand("DBXSQL_PASSWORD=x " + as + "'" + std::string(JVO_DBXSQL) +
                                         "' -S 127.0.0.1,1 -U sa -i '" + path + "' 2>&1",
                                     &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "dbxsql: status 9: cannot read " + path + ": " + std::strerror(EACCES) + "\n");
}

}  // namespace
}  // namespace jvo::test
