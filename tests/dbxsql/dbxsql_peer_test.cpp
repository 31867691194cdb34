// dbxsql against the loopback test server: the tool is run as a user runs
// it (a child process, the password in DBXSQL_PASSWORD) and its output is
// compared whole: aligned text and TSV, every result set of a batch, rows
// affected, parameters bound with :param, the server's messages, scripts
// split at GO, SQL from standard input, and the failures (a bad statement,
// a wrong password, a password on the command line, an unknown option)
// with their status, message and exit code 1.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

struct TRun {
  std::string Out;  // standard output (with standard error when merged)
  int Status = -1;
};

// Dbxsql: runs the tool against the server with the given arguments;
// stderr "merge" joins standard error to standard output, "drop" discards
// it, else it goes to the file named.
TRun Dbxsql(int port, const std::string& args, const std::string& stderrTo = "merge", const std::string& input = "",
            const std::string& password = "Loopback#1") {
  std::string command = "DBXSQL_PASSWORD='" + password + "' '" + JVO_DBXSQL + "' -S 127.0.0.1," +
                        std::to_string(port) + " -U sa " + args;
  if (stderrTo == "merge") command += " 2>&1";
  else if (stderrTo == "drop") command += " 2>/dev/null";
  else command += " 2>'" + stderrTo + "'";
  TRun r;
  r.Out = RunCommand(command, input, &r.Status);
  return r;
}

std::string Script(const TScratchDir& dir, const std::string& text) {
  const std::string path = dir.Path("script.sql");
  std::ofstream(path) << text;
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DbxsqlPeer, AScriptPrintsAlignedResultSetsCountsAndMessages) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string script = Script(dir,
                                    "CREATE TABLE t (id int, name nvarchar(20), amount decimal(10,2), at datetime2(3),"
                                    " b varbinary(10))\n"
                                    "go\n"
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

TEST(DbxsqlPeer, TsvKeepsValuesExactAndSendsCountsToStandardError) {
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
      " CAST(12.5 AS money) AS o, CAST(N'memo' AS nvarchar(max)) AS p, CAST(0x0A AS varbinary(max)) AS q";
  const TRun r = Dbxsql(srv.Port(), "--tsv", errors, sql + "\nGO\nSELECT 7 AS x WHERE 1 = 0\n");
  EXPECT_EQ(r.Status, 0) << r.Out << ReadFile(errors);
  EXPECT_EQ(r.Out,
            "a\tb\tc\td\te\tf\tg\th\ti\tj\tk\tl\tm\tn\to\tp\tq\n"
            "1\tx\\ty\\\\\\\\z\tNULL\t12345678901234.567891\t0.1\t0.1\t-9223372036854775808\t0x00FF10\t"
            "2000-02-29T12:34:56.790\t2024-06-01T10:00:00.500-02:30\t0001-01-01\t12:34:56.789\t1\t255\t12.5\t"
            "memo\t0x0A\n"
            "x\n");
  EXPECT_EQ(ReadFile(errors), "(1 row affected)\n(0 rows affected)\n");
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
            "-9000000000\t-123.45\tit's\t0x01FF\t2024-02-29T23:59:58.1234567\t2024-02-29\t1\n");
  // A value that does not parse as its type fails before anything runs.
  const TRun bad = Dbxsql(srv.Port(), "", "merge", ":param int 12x\nSELECT ? AS a\n");
  EXPECT_EQ(bad.Status, 1);
  EXPECT_EQ(bad.Out, "dbxsql: status 9: invalid int parameter value: 12x\n");
}

TEST(DbxsqlPeer, FailuresGiveTheStatusTheServerMessageAndExitCode1) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // A failing batch: its message; the batches after it still run.
  TRun r = Dbxsql(srv.Port(), "", "merge", "SELECT nothing FROM nowhere\nGO\nSELECT 5 AS five\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out,
            "dbxsql: status 65535: Invalid object name 'nowhere'.\n"
            "five\n"
            "----\n"
            "   5\n"
            "(1 row affected)\n"
            "\n");
  // Several -e statements, one failing.
  r = Dbxsql(srv.Port(), "-e 'SELECT 1 AS a' -e \"RAISERROR('broken', 16, 1)\"", "drop");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "a\n-\n1\n(1 row affected)\n\n");
  // A wrong password: 12 and the server's message; nothing runs.
  r = Dbxsql(srv.Port(), "-e 'SELECT 1'", "merge", "", "wrong");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "dbxsql: status 12: Login failed for user 'sa'.\n");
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
}

}  // namespace
}  // namespace jvo::test
