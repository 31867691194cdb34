// Values whose text is easy to get wrong, printed by dbxsql beside what
// python3-tds reads from the same server: datetimeoffset values at offsets
// on both sides of UTC, under an hour among them, read and bound as
// parameters (Z among them); text with a NUL character inside; control characters in
// names and values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// The oracle: the rows of argv[2] as python3-tds reads them, each value of
// a row in dbxsql's TSV form, tab-separated.
constexpr const char* kOracle = R"PY(import datetime, sys, pytds
con = pytds.connect(dsn='127.0.0.1', port=int(sys.argv[1]), user='sa', password='Loopback#1', autocommit=True)
cur = con.cursor()
cur.execute(sys.argv[2])
def show(v):
    if isinstance(v, datetime.datetime):
        s = v.strftime('%Y-%m-%dT%H:%M:%S')
        off = int(v.utcoffset().total_seconds() // 60)
        return s + '%s%02d:%02d' % ('-' if off < 0 else '+', abs(off) // 60, abs(off) % 60)
    return str(v)
for row in cur.fetchall():
    print('\t'.join(show(v) for v in row))
)PY";

// Under an hour on both sides, and hours with minutes on both sides.
const char* const kOffsets[] = {"-14:00", "-09:30", "-00:45", "-00:30", "+00:00", "+00:30", "+05:45", "+14:00"};

TEST(DbxsqlValuesPeer, DatetimeoffsetPrintsEveryOffsetWithItsSignAsPytdsReadsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("oracle.py"), kOracle);
  auto oracle = [&](const std::string& sql) {
    return RunCommand(Python() + " '" + dir.Path("oracle.py") + "' " + std::to_string(srv.Port()) + " \"" + sql + "\"");
  };
  std::string select;
  for (const char* offset : kOffsets)
    select += std::string(select.empty() ? "" : " UNION ALL ") + "SELECT CAST('2024-02-29 12:00:00 " + offset +
              "' AS datetimeoffset(0)) AS v";
  const std::string theirs = oracle(select);
  ASSERT_EQ(SplitLines(theirs).size(), std::size(kOffsets)) << theirs;
  TRun r = Dbxsql(srv.Port(), "--tsv -e \"" + select + "\"", "drop");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "v\n" + theirs);
  // Aligned: the same values under the header.
  r = Dbxsql(srv.Port(), "-e \"" + select + "\"", "drop");
  EXPECT_EQ(r.Out, "v\n-------------------------\n" + theirs + "(8 rows affected)\n\n");

  // Bound with :param, stored, and read back by python3-tds: the value the
  // script gave, offset and all.
  std::string script = "CREATE TABLE o (n int, v datetimeoffset(0))\nGO\n";
  std::string given;
  for (size_t i = 0; i < std::size(kOffsets); ++i) {
    const std::string value = std::string("2024-02-29T12:00:00") + kOffsets[i];
    script += ":param int " + std::to_string(i) + "\n:param datetimeoffset " + value +
              "\nINSERT INTO o VALUES (?, ?)\nGO\n";
    given += value + "\n";
  }
  r = Dbxsql(srv.Port(), "", "merge", script);
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(oracle("SELECT v FROM o ORDER BY n"), given);

  // ISO 8601's Z (or z) is +00:00, bound as the server reads the same text.
  const std::string zulu = oracle(
      "SELECT CAST('2024-02-29T12:00:00Z' AS datetimeoffset(0)), CAST('2024-03-01T01:02:03z' AS datetimeoffset(0))");
  ASSERT_EQ(zulu, "2024-02-29T12:00:00+00:00\t2024-03-01T01:02:03+00:00\n");
  r = Dbxsql(srv.Port(), "", "merge",
             ":param int 100\n:param datetimeoffset 2024-02-29T12:00:00Z\nINSERT INTO o VALUES (?, ?)\nGO\n"
             ":param int 101\n:param datetimeoffset 2024-03-01T01:02:03z\nINSERT INTO o VALUES (?, ?)\n");
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(oracle("SELECT v FROM o WHERE n >= 100 ORDER BY n"), zulu.substr(0, 25) + "\n" + zulu.substr(26));
}

// PytdsValueLines: python3-tds's rows of Select on the server at Port, a
// line a row of each value's repr, tab-separated.
std::string PytdsValueLines(int port, const std::string& select) {
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("oracle.py"), R"PY(import sys, pytds
con = pytds.connect(dsn='127.0.0.1', port=int(sys.argv[1]), user='sa', password='Loopback#1', autocommit=True)
cur = con.cursor()
cur.execute(sys.argv[2])
for row in cur.fetchall():
    print('\t'.join(repr(v) for v in row))
)PY");
  return RunCommand(Python() + " '" + dir.Path("oracle.py") + "' " + std::to_string(port) + " \"" + select + "\"");
}

// A NUL inside long text (varchar(max), nvarchar(max)) is part of the
// value: --tsv writes it escaped as it escapes a tab (\0), aligned output
// shows it as the sign for it (U+2400); python3-tds reads the same text.
TEST(DbxsqlValuesPeer, ANulInsideLongTextIsWrittenNotCut) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string select = "SELECT CAST(0x410000004200 AS nvarchar(max)) AS w, CAST(0x4100 AS varchar(max)) AS n,"
                             " CAST(0x00 AS varchar(max)) AS z, CAST(0x5C30 AS varchar(max)) AS t";
  EXPECT_EQ(PytdsValueLines(srv.Port(), select), "'A\\x00B'\t'A\\x00'\t'\\x00'\t'\\\\0'\n");
  TRun r = Dbxsql(srv.Port(), "--tsv -e \"" + select + "\"", "drop");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "w\tn\tz\tt\nA\\0B\tA\\0\t\\0\t\\\\0\n");
  r = Dbxsql(srv.Port(), "-e \"" + select + "\"", "drop");
  EXPECT_EQ(r.Out, "w   n  z t\n--- -- - --\nA\xE2\x90\x80" "B A\xE2\x90\x80 \xE2\x90\x80 \\0\n(1 row affected)\n\n");
}

// The same in the shorter text types (the library's text getters end a
// value at its first NUL; dbxsql reads such a value whole by its length).
TEST(DbxsqlValuesPeer, ANulInsideShortTextIsWrittenNotCut) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string v = "N'A' + CHAR(0) + CHAR(0) + N'B'";
  const std::string select = "SELECT CAST(" + v + " AS nvarchar(10)) AS w, CAST(" + v + " AS varchar(10)) AS n, CAST(" +
                             v + " AS nchar(6)) AS wc, CAST(" + v + " AS char(6)) AS c, CAST(CHAR(0) AS varchar(40)) AS z";
  EXPECT_EQ(PytdsValueLines(srv.Port(), select),
            "'A\\x00\\x00B'\t'A\\x00\\x00B'\t'A\\x00\\x00B  '\t'A\\x00\\x00B  '\t'\\x00'\n");
  TRun r = Dbxsql(srv.Port(), "--tsv -e \"" + select + "\"", "drop");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "w\tn\twc\tc\tz\nA\\0\\0B\tA\\0\\0B\tA\\0\\0B  \tA\\0\\0B  \t\\0\n");
  r = Dbxsql(srv.Port(), "-e \"" + select + "\"", "drop");
  const std::string nuls = "A\xE2\x90\x80\xE2\x90\x80" "B";
  EXPECT_EQ(r.Out, "w    n    wc     c      z\n---- ---- ------ ------ -\n" + nuls + " " + nuls + " " + nuls + "   " +
                       nuls + "   \xE2\x90\x80\n(1 row affected)\n\n");
}

// Control characters reach the terminal as signs, never as controls: in
// aligned output a tab or line break in a column name becomes a blank as
// in a value, and VT, FF, ESC, DEL and the other C0 controls show as their
// signs (U+2400 to U+241F, U+2421), so an ESC sequence in the data does not
// colour the terminal. python3-tds reads the same names and values; --tsv
// keeps the data as it is, escaping only what its rows cannot hold.
TEST(DbxsqlValuesPeer, ControlCharactersInNamesAndValuesPrintVisibly) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string select = "SELECT 'a' + CHAR(11) + CHAR(12) + CHAR(27) + '[31mred' + CHAR(127) + CHAR(1) AS [x\ty],"
                             " 1 AS [c\nd], 'e' + CHAR(31) AS [f\x1B]";
  WriteFile(dir.Path("select.sql"), select);
  WriteFile(dir.Path("oracle.py"), R"PY(import sys, pytds
con = pytds.connect(dsn='127.0.0.1', port=int(sys.argv[1]), user='sa', password='Loopback#1', autocommit=True)
cur = con.cursor()
cur.execute(open(sys.argv[2]).read())
print([d[0] for d in cur.description], cur.fetchall())
)PY");
  EXPECT_EQ(RunCommand(Python() + " '" + dir.Path("oracle.py") + "' " + std::to_string(srv.Port()) + " '" +
                       dir.Path("select.sql") + "'"),
            "['x\\ty', 'c\\nd', 'f\\x1b'] [('a\\x0b\\x0c\\x1b[31mred\\x7f\\x01', 1, 'e\\x1f')]\n");
  TRun r = Dbxsql(srv.Port(), "-i '" + dir.Path("select.sql") + "'", "drop");
  EXPECT_EQ(r.Status, 0);
  const std::string value = "a\u240B\u240C\u241B[31mred\u2421\u2401";
  EXPECT_EQ(r.Out, "x y" + std::string(11, ' ') + "c d f\u241B\n" + std::string(13, '-') + " --- --\n" + value +
                       "   1 e\u241F\n(1 row affected)\n\n");
  r = Dbxsql(srv.Port(), "--tsv -i '" + dir.Path("select.sql") + "'", "drop");
  EXPECT_EQ(r.Out, "x\\ty\tc\\nd\tf\x1B\na\x0B\x0C\x1B[31mred\x7F\x01\t1\te\x1F\n");
}

// C1 control characters (U+0080 to U+009F; U+009B is a terminal's CSI, as
// ESC [) reach the terminal as a sign too (U+FFFD), in values and in
// messages; --tsv keeps the data as it is.
TEST(DbxsqlValuesPeer, C1ControlCharactersPrintAsASign) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string sql = "SELECT N'a\u009B31mred\u0085' AS v\nPRINT N'p\u009Bx'";
  TRun r = Dbxsql(srv.Port(), "-e \"" + sql + "\"", "merge");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "v\n" + std::string(9, '-') + "\na\uFFFD31mred\uFFFD\n(1 row affected)\n\np\uFFFDx\n") << r.Out;
  EXPECT_EQ(r.Out.find("\xC2\x9B"), std::string::npos);
  r = Dbxsql(srv.Port(), "--tsv -e \"" + sql + "\"", "drop");
  EXPECT_EQ(r.Out, "v\na\u009B31mred\u0085\n");
}

// The server's messages (PRINT, an error that quotes data) show control
// characters as values do, their line breaks and tabs kept: python3-tds
// reads the same texts, which the oracle shows so.
TEST(DbxsqlValuesPeer, ControlCharactersInMessagesPrintVisibly) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string print = "PRINT 'a' + CHAR(27) + '[31mred' + CHAR(13) + 'x' + CHAR(10) + 'y' + CHAR(9) + 'z' + CHAR(127)";
  const std::string error = "RAISERROR('bad %s', 16, 1, 'q' + CHAR(7) + CHAR(1) + 'w')";
  WriteFile(dir.Path("oracle.py"), R"PY(import sys, pytds
con = pytds.connect(dsn='127.0.0.1', port=int(sys.argv[1]), user='sa', password='Loopback#1', autocommit=True)
cur = con.cursor()
def show(text):
    return ''.join(c if c in '\n\t' or (' ' <= c and c != '\x7f') else
                   '\u2421' if c == '\x7f' else chr(0x2400 + ord(c)) for c in text)
cur.execute(sys.argv[2])
print(show(str(cur.messages[0][1])))
try:
    cur.execute(sys.argv[3])
except pytds.Error as e:
    print('Msg %d, Level %d, State %d, Server LOOPBACK, Line 2' % (e.number, e.severity, e.state))
    print(show(str(e)))
)PY");
  const std::string theirs = RunCommand(Python() + " '" + dir.Path("oracle.py") + "' " + std::to_string(srv.Port()) +
                                        " \"" + print + "\" \"" + error + "\"");
  EXPECT_EQ(theirs, "a\u241B[31mred\u240Dx\ny\tz\u2421\nMsg 50000, Level 16, State 1, Server LOOPBACK, Line 2\n"
                    "bad q\u2407\u2401w\n");
  WriteFile(dir.Path("messages.sql"), print + "\n" + error + "\n");
  TRun r = Dbxsql(srv.Port(), "-i '" + dir.Path("messages.sql") + "'", "merge");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, theirs);
  // With --tsv the same lines go to standard error.
  r = Dbxsql(srv.Port(), "--tsv -i '" + dir.Path("messages.sql") + "'", "merge");
  EXPECT_EQ(r.Out, theirs);
}

// --tsv writes a line "\." between two result sets of a run (batches
// apart too); no row can be that line, as a value's backslash is doubled.
TEST(DbxsqlValuesPeer, TsvResultSetsAreSeparatedByALineNoRowCanBe) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TRun r = Dbxsql(srv.Port(), "--tsv", "drop",
                        "SELECT '\\.' AS a; SELECT 1 AS b WHERE 1 = 0\nGO\nSET NOCOUNT OFF\nSELECT 2 AS c\n");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "a\n\\\\.\n\\.\nb\n\\.\nc\n2\n");
}

// :param varchar on a server whose collation is Cyrillic or UTF-8: the
// text is stored whole and found again, prepared or not, whatever the
// client's locale; python3-tds reads what was stored.
TEST(DbxsqlValuesPeer, VarcharParameterInTheServersCollationIsStoredWhole) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const struct {
    const char* Collation;
    const char* Text;
  } servers[] = {
      {"Cyrillic_General_CI_AS", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},  // привет
      {"Latin1_General_100_CI_AS_SC_UTF8", "\xd0\xbf\xd1\x80\xd0\xb8 \xe4\xb8\xad\xe6\x96\x87"},
  };
  for (const auto& server : servers) {
    SCOPED_TRACE(server.Collation);
    TLoggedTestServer srv({"--collation", server.Collation, "--procedure", "CREATE TABLE t (v varchar(40))"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    for (const char* prepared : {"False", "True"}) {
      SCOPED_TRACE(std::string("Prepared=") + prepared);
      const std::string script = ":param varchar " + std::string(server.Text) + "\nINSERT INTO t VALUES (?)\nGO\n" +
                                 ":param varchar " + server.Text + "\nSELECT COUNT(*) AS n FROM t WHERE v = ?\nGO\n";
      const TRun r = Dbxsql(srv.Port(), "--tsv -o Prepared=" + std::string(prepared), "drop", script);
      EXPECT_EQ(r.Status, 0) << r.Out;
      EXPECT_EQ(r.Out, std::string("n\n") + (prepared[0] == 'F' ? "1" : "2") + "\n");
    }
    // (As nvarchar: python3-tds reads 8-bit text of a UTF-8 collation as
    // code page 1252.)
    const std::string quoted = "'" + std::string(server.Text) + "'\n";
    EXPECT_EQ(PytdsValueLines(srv.Port(), "SELECT CAST(v AS nvarchar(40)) FROM t"), quoted + quoted);
  }
}

// :param time before TDS 7.3 goes as a DATETIME on SQL Server's day zero,
// 1900-01-01, and finds the row the server stored from '08:00' (as at 7.4,
// where it goes as TIME).
TEST(DbxsqlValuesPeer, TimeParameterBefore73IsOnTheServersDayZero) {
  for (const char* tds : {"7.1", "7.2", "7.4"}) {
    SCOPED_TRACE(std::string("TDS ") + tds);
    TLoggedTestServer srv({"--tds", tds, "--procedure", "CREATE TABLE ts (n int, starts datetime)", "--procedure",
                           "CREATE PROCEDURE fill AS INSERT INTO ts VALUES (1, '08:00'), (2, '1899-12-30 08:00')"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    TRun r = Dbxsql(srv.Port(), "--tsv -e \"EXEC fill\"", "merge");
    EXPECT_EQ(r.Status, 0) << r.Out;
    r = Dbxsql(srv.Port(), "--tsv", "drop", ":param time 08:00:00\nSELECT n FROM ts WHERE starts = ?\nGO\n");
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out, "n\n1\n");
    if (std::string(tds) != "7.4") {
      const std::vector<std::string> rpc = srv.Events("rpc");
      ASSERT_FALSE(rpc.empty());
      EXPECT_NE(rpc.back().find("\"type\": \"datetime\""), std::string::npos) << rpc.back();
      EXPECT_NE(rpc.back().find("1900-01-01 08:00:00"), std::string::npos) << rpc.back();
    }
  }
}

}  // namespace
}  // namespace jvo::test
