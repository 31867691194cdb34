// dbxsql's scripts and output as sqlcmd users write and use them: a write
// that fails ends the run with the system's reason, several -i files run
// in order, GO with a repeat count, exit and refused directives end a
// script before anything more is sent (tsql's rule for exit), UTF-16
// scripts with a byte-order mark, -h refused, option values checked before
// connecting, texts that name what went wrong, and aligned columns as wide
// as their values show on a terminal (python3's Unicode tables the judge).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// Batches: the batches the server received, without the blanks at their
// end and without the one the driver sends after its login.
std::vector<std::string> Batches(const TLoggedTestServer& srv) {
  std::vector<std::string> batches;
  for (std::string b : srv.BatchTexts()) {
    while (!b.empty() && std::isspace(static_cast<unsigned char>(b.back()))) b.pop_back();
    if (b.rfind("SET NO_BROWSETABLE", 0) != 0) batches.push_back(b);
  }
  return batches;
}

// Sent: the batches joined with '|'.
std::string Sent(const TLoggedTestServer& srv) {
  std::string sent;
  for (const std::string& b : Batches(srv)) sent += b + "|";
  return sent;
}

// A write that fails is a failure of the run: the data is not where it was
// asked to go. Standard output on a full device (the rows, a message, the
// usage; the failure shows when a buffer is written or at the close) and
// standard error on one (the counts of --tsv): exit code 1, the system's
// reason when standard error can still say it, and nothing sent after.
TEST(DbxsqlScriptPeer, AFailedWriteEndsTheRunWithTheSystemsReason) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string errors = dir.Path("stderr.txt");
  const std::string full = "dbxsql: cannot write to standard output: " + std::string(std::strerror(ENOSPC)) + "\n";
  // 1,000 rows of 1,000 characters: past every buffer on the way.
  ASSERT_EQ(Dbxsql(srv.Port(), "-e 'CREATE TABLE d (x int); INSERT INTO d VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)'")
                .Status,
            0);
  const std::string many = "SELECT N'" + std::string(1000, 'x') + "' AS v FROM d t0 CROSS JOIN d t1 CROSS JOIN d t2";
  const struct {
    const char* Name;
    std::string Args;
  } cases[] = {
      {"tsv rows", "--tsv -e \"" + many + "\" -e 'SELECT 1 AS after1'"},
      {"aligned rows", "-e 'SELECT 1 AS a' -e 'SELECT 2 AS after2'"},
      {"a message", "-e \"PRINT 'hello'\" -e 'SELECT 3 AS after3'"},
      {"the usage", "--help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRun r = Dbxsql(srv.Port(), c.Args + " >/dev/full", errors);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(ReadFileText(errors), full);
  }
  EXPECT_EQ(Sent(srv).find("after"), std::string::npos) << Sent(srv);
  // The rows are written, the counts are not: standard error is full.
  const TRun r = Dbxsql(srv.Port(), "--tsv -e 'SELECT 7 AS a'", "/dev/full");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "a\n7\n");
}

// Each -i file is a script of its own, run in the order given, as -e texts
// are; a file that cannot be read is refused before anything is sent.
TEST(DbxsqlScriptPeer, SeveralInputFilesRunInTheOrderGiven) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("a.sql"), "CREATE TABLE o (n int)\nGO\nINSERT INTO o VALUES (1)");  // no GO at its end
  WriteFile(dir.Path("b.sql"), "INSERT INTO o VALUES (2)\nGO\nSELECT n FROM o ORDER BY n\n");
  TRun r = Dbxsql(srv.Port(), "--tsv -i '" + dir.Path("a.sql") + "' -i '" + dir.Path("b.sql") + "'", "drop");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "n\n1\n2\n");
  const size_t logins = srv.Events("login7").size();
  r = Dbxsql(srv.Port(), "-i '" + dir.Path("a.sql") + "' -i '" + dir.Path("missing.sql") + "'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "dbxsql: status 9: cannot read " + dir.Path("missing.sql") + ": " + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(srv.Events("login7").size(), logins);
}

// -h is sqlcmd's header-line option: refused, nothing connects; -? and
// --help show the usage, which fits a terminal of 80 columns, as the
// option list does.
TEST(DbxsqlScriptPeer, DashHIsRefusedAndTheHelpFitsATerminal) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TRun r = Dbxsql(srv.Port(), "-h -1 -e 'SELECT 1'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out,
            "dbxsql: status 9: -h (sqlcmd's header lines) is not an option of dbxsql; --help or -? shows the usage\n");
  for (const char* args : {"-e 'SELECT 1' -?", "--help", "--help-options"}) {
    SCOPED_TRACE(args);
    r = Dbxsql(srv.Port(), args);
    EXPECT_EQ(r.Status, 0);
    EXPECT_NE(r.Out.find(std::string(args) == "--help-options" ? "Connection options" : "usage: dbxsql"),
              std::string::npos)
        << r.Out;
    for (const std::string& line : SplitLines(r.Out)) EXPECT_LT(line.size(), 80u) << line;
  }
  EXPECT_TRUE(srv.Events("login7").empty());
}

// GO N runs the batch before it N times, its parameters each time; the
// rows as python3-tds reads them afterwards. GO followed by anything else
// (but a comment) stops the script there.
TEST(DbxsqlScriptPeer, GoWithACountRunsTheBatchThatManyTimes) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TRun r = Dbxsql(srv.Port(), "", "merge",
                  "CREATE TABLE g (n int, s nvarchar(10))\nGO\nINSERT INTO g VALUES (1, N'a')\n  go 3  \n"
                  ":param int 2\n:param nvarchar b\nINSERT INTO g VALUES (?, ?)\nGO 2\n");
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(r.Out, "(1 row affected)\n(1 row affected)\n(1 row affected)\n(1 row affected)\n(1 row affected)\n");
  const std::string rows = RunCommand(Python() + " -c \"import pytds, sys\n"
                                                 "conn = pytds.connect(dsn='127.0.0.1', port=" +
                                      std::to_string(srv.Port()) +
                                      ", user='sa', password='Loopback#1', autocommit=True)\n"
                                      "c = conn.cursor()\n"
                                      "c.execute('SELECT n, s FROM g ORDER BY n')\n"
                                      "print(c.fetchall())\"");
  EXPECT_EQ(rows, "[(1, 'a'), (1, 'a'), (1, 'a'), (2, 'b'), (2, 'b')]\n");
  for (const char* go : {"GO x", "GO 0", "GO -1", "GO 2x -- twice", "GO 99999999999"}) {
    SCOPED_TRACE(go);
    r = Dbxsql(srv.Port(), "--tsv", "merge", "SELECT 1 AS before\n" + std::string(go) + "\nSELECT 2 AS after\n");
    EXPECT_EQ(r.Status, 1);
    const std::string count = std::string(go).substr(3, std::string(go).find(" --") - 3);
    EXPECT_EQ(r.Out, "dbxsql: status 9: standard input, line 2: GO takes a repeat count from 1 to 2147483647, not '" +
                         count + "'; the script stops here and nothing more is sent\n");
  }
  EXPECT_EQ(Sent(srv).find("before"), std::string::npos) << Sent(srv);
  // GO run on into other text without a blank ("GO;") is no GO line, as in
  // sqlcmd: it stays in the batch, and the server says what it makes of it.
  r = Dbxsql(srv.Port(), "--tsv", "merge", "SELECT 1 AS semi\nGO;\nSELECT 2 AS next\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("Incorrect syntax near 'GO'"), std::string::npos) << r.Out;
  const std::vector<std::string> sent = Batches(srv);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "SELECT 1 AS semi\nGO;\nSELECT 2 AS next");
}

// A directive dbxsql does not carry out (sqlcmd's :setvar, :on error
// exit, :r) stops the script where it stands: what came before ran,
// nothing after it is sent, later -i files and -e texts included. exit or
// quit alone on a line ends the run there too, with the exit code of what
// ran, the batch collected so far unsent: what the server received is what
// it receives from tsql for the same input.
TEST(DbxsqlScriptPeer, ExitAndRefusedDirectivesEndTheScriptThere) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("tsql");
  TScratchDir dir("dbxsql");
  const std::string stop = "; the script stops here and nothing more is sent\n";
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (const char* directive :
       {":setvar name value", ":on error exit", ":r other.sql", ":ON ERROR ignore", ":exit(SELECT 7)", ":EXIT()",
        "exit()", "quit(1)", "EXIT (SELECT 7)"}) {
    SCOPED_TRACE(directive);
    const std::string name = std::string(directive).substr(0, std::string(directive).find(' '));
    const std::string script = "SELECT 1 AS before\nGO\nSELECT 2 AS pending1\n" + std::string(directive) +
                               "\nSELECT 3 AS pending2\nGO\nSELECT 4 AS later1\n";
    WriteFile(dir.Path("one.sql"), script);
    WriteFile(dir.Path("two.sql"), "SELECT 5 AS later2\n");
    // The refusal names the script and the directive's line; exit(...) and
    // quit(...), with ":" or without (sqlcmd's EXIT(...) would run a
    // batch), are one rule and never go to the server as SQL.
    const std::string d = directive;
    const bool colon = d[0] == ':';
    const std::string word = d.substr(colon ? 1 : 0, 4);
    const bool exitCall = word == "exit" || word == "EXIT" || word == "quit";
    const std::string problem =
        exitCall ? std::string(colon ? ":" : "") + (word == "quit" ? "quit" : "exit") +
                       "(...) is not carried out (exit, quit, :exit or :quit alone ends the run, the batch unsent)"
                 : "unknown command " + name + " (dbxsql knows :param, :exit and :quit only)";
    auto expected = [&](const std::string& source) {
      return "before\n1\n(1 row affected)\ndbxsql: status 9: " + source + ", line 4: " + problem + stop;
    };
    const std::string files = "-i '" + dir.Path("one.sql") + "' -i '" + dir.Path("two.sql") + "'";
    TRun r = Dbxsql(srv.Port(), "--tsv " + files, "merge");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, expected(dir.Path("one.sql")));
    r = Dbxsql(srv.Port(), "--tsv -e \"$(cat '" + dir.Path("one.sql") + "')\" -e 'SELECT 6 AS later3'", "merge");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, expected("-e text 1"));
    const TRun piped = Dbxsql(srv.Port(), "--tsv", "merge", script);
    EXPECT_EQ(piped.Status, 1);
    EXPECT_EQ(piped.Out, expected("standard input"));
  }
  const std::string sent = Sent(srv);
  EXPECT_EQ(sent.find("pending"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("later"), std::string::npos) << sent;
  TLoggedTestServer theirs, ours;
  ASSERT_GT(theirs.Port(), 0) << theirs.Banner();
  ASSERT_GT(ours.Port(), 0) << ours.Banner();
  // sqlcmd's :exit (without parentheses) and :quit end the run as exit
  // and quit do, the batch unsent; tsql, which knows no such command, is
  // asked with the words alone.
  const char* const words[] = {"exit", "QUIT", ":exit", ":Quit", ":quit -- bye", "exit-- done"};
  for (const char* word : words) {
    SCOPED_TRACE(word);
    const std::string script = "SELECT 1 AS a\ngo\nSELECT 2 AS pending\n" + std::string(word) + "\nSELECT 3 AS later\ngo\n";
    int status = -1;
    if (word[0] != ':' && std::string(word).find("--") == std::string::npos)
      RunCommand("tsql -H 127.0.0.1 -p " + std::to_string(theirs.Port()) + " -U sa -P 'Loopback#1' >/dev/null 2>&1",
                 script, &status);
    WriteFile(dir.Path("exit.sql"), script);
    for (const std::string& args :
         {std::string(), "-i '" + dir.Path("exit.sql") + "' -i '" + dir.Path("two.sql") + "'"}) {
      const TRun r = Dbxsql(ours.Port(), "--tsv " + args, "merge", args.empty() ? script : "");
      EXPECT_EQ(r.Status, 0);
      EXPECT_EQ(r.Out, "a\n1\n(1 row affected)\n");
    }
  }
  // tsql sent the first batch once a run, dbxsql once a run too (two runs
  // a word): the same text, nothing after the exit.
  const std::vector<std::string> tsql = Batches(theirs), dbxsql = Batches(ours);
  ASSERT_EQ(tsql.size(), 2u) << Sent(theirs);
  ASSERT_EQ(dbxsql.size(), 2 * std::size(words)) << Sent(ours);
  for (const std::string& b : dbxsql) EXPECT_EQ(b, tsql[0]);
  EXPECT_EQ(tsql[1], tsql[0]);
}

// Scripts saved as UTF-16 with a byte-order mark (little- and big-endian,
// CR LF line ends, a character outside the BMP) run as the same script in
// UTF-8 does; python3's codecs write them.
TEST(DbxsqlScriptPeer, Utf16ScriptsWithAByteOrderMarkRunAsTheirUtf8Text) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string text = "SELECT N'\xC3\x84rger \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80' AS v\r\nGO 2\r\n"
                           ":param nvarchar \xC3\xA9t\xC3\xA9\r\nSELECT ? AS p";
  WriteFile(dir.Path("utf8.sql"), text);
  const std::string expected = "v\n\xC3\x84rger \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80\n\\.\nv\n"
                               "\xC3\x84rger \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80\n\\.\np\n\xC3\xA9t\xC3\xA9\n";
  TRun r = Dbxsql(srv.Port(), "--tsv -i '" + dir.Path("utf8.sql") + "'", "drop");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, expected);
  for (const char* codec : {"utf-16-le", "utf-16-be"}) {
    SCOPED_TRACE(codec);
    const std::string path = dir.Path(std::string(codec) + ".sql");
    int status = -1;
    RunCommand(Python() + " -c \"import sys; t = open(sys.argv[1], 'rb').read().decode('utf-8'); "
                          "open(sys.argv[2], 'wb').write('\\ufeff'.encode(sys.argv[3]) + t.encode(sys.argv[3]))\" '" +
                   dir.Path("utf8.sql") + "' '" + path + "' " + codec,
               &status);
    ASSERT_EQ(status, 0);
    r = Dbxsql(srv.Port(), "--tsv -i '" + path + "'", "drop");
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, expected);
    r = Dbxsql(srv.Port(), "--tsv < '" + path + "'", "drop");
    EXPECT_EQ(r.Out, expected);
  }
}

// Option values that the driver would change or not honour are refused
// before connecting, with the reason; those it takes reach the server.
TEST(DbxsqlScriptPeer, OptionValuesAreCheckedBeforeConnecting) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string port = std::to_string(srv.Port());
  const struct {
    std::string Args, Message;
  } refused[] = {
      {"-o 'Packet Size=20000'", "-o Packet Size takes 512 to 16384 (bytes), not '20000'"},
      {"-o 'PacketSize=32767'", "-o PacketSize takes 512 to 16384 (bytes), not '32767'"},
      {"-o 'Packet Size=511'", "-o Packet Size takes 512 to 16384 (bytes), not '511'"},
      {"-o IPVersion=IPv9", "-o IPVersion takes IPv4, IPv6 or IPBoth, not 'IPv9'"},
      {"-o IPVersion=", "-o IPVersion takes IPv4, IPv6 or IPBoth, not ''"},
      {"-o IPVersion=IPv6", "-S 127.0.0.1 is an IPv4 address, and -o IPVersion=IPv6 connects over IPv6 only"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Args);
    const TRun r = Dbxsql(srv.Port(), c.Args + " -e 'SELECT 1'");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "dbxsql: status 9: " + c.Message + "\n");
  }
  TRun r;
  r.Out = RunCommand("DBXSQL_PASSWORD=x '" + std::string(JVO_DBXSQL) + "' -S '::1," + port +
                         "' -U sa -o IPVersion=ipv4 -e 'SELECT 1' 2>&1",
                     &r.Status);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "dbxsql: status 9: -S ::1 is an IPv6 address, and -o IPVersion=IPv4 connects over IPv4 only\n");
  EXPECT_TRUE(srv.Events("login7").empty());
  for (const char* size : {"512", "16384"}) {
    r = Dbxsql(srv.Port(), "-o 'Packet Size=" + std::string(size) + "' -o IPVersion=IPBoth --tsv -e 'SELECT 1 AS a'");
    EXPECT_EQ(r.Status, 0) << r.Out;
    const std::vector<std::string> logins = srv.Events("login7");
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(JsonNumber(logins.back(), "packet_size"), std::stoll(size)) << logins.back();
  }
}

// Failures that name what to do about them: a time-out in the singular, an
// instance that could not be reached, a library that is not found, a
// certificate no trusted CA signed.
TEST(DbxsqlScriptPeer, FailureTextsNameWhatWentWrongAndWhatHelps) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TRun r = Dbxsql(srv.Port(), "-o 'Command Timeout=1' -e \"WAITFOR DELAY '00:00:05'\"");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out.rfind("dbxsql: status 65535: Query timeout expired after 1 second;", 0), 0u) << r.Out;
  // The system's bundle does not hold the test server's CA.
  r = Dbxsql(srv.Port(), "-o Encrypt=True -e 'SELECT 1'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("The certificate is not trusted"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("SSL_CERT_FILE=ca.pem names the server's CA; -o TrustServerCertificate=True"),
            std::string::npos)
      << r.Out;
  // No SQL Browser on this machine lists the instance; nothing listens on
  // 1433.
  r.Out = RunCommand("DBXSQL_PASSWORD=x '" + std::string(JVO_DBXSQL) +
                         "' -S '127.0.0.1\\NOSUCH' -U sa -o 'Connection Timeout=30' -e 'SELECT 1' 2>&1",
                     &r.Status);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "dbxsql: status 65535: Cannot connect to server on host '127.0.0.1', instance NOSUCH (the port "
                   "the host's SQL Browser lists for it; 1433 when it lists none):\n" +
                       std::string(std::strerror(ECONNREFUSED)) + ".\n");
  // dbxsql copied to a folder without the library.
  TScratchDir dir("dbxsql");
  const std::string copy = dir.Path("dbxsql");
  ASSERT_EQ(RunShell("cp '" + std::string(JVO_DBXSQL) + "' '" + copy + "'"), 0);
  r.Out = RunCommand("DBXSQL_PASSWORD=x '" + copy + "' -S 127.0.0.1,1 -U sa -e 'SELECT 1' 2>&1", &r.Status);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("cannot open shared object file"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("--library PATH names the library"), std::string::npos) << r.Out;
}

// A batch cut by its command time-out far into a long value (past what the
// driver's reader keeps), after which the server had begun a transaction:
// the next batches run inside that transaction (the driver read what the
// server sent up to its acknowledgement), and ROLLBACK ends it. The
// server's log shows no request with a transaction descriptor it no longer
// had.
TEST(DbxsqlScriptPeer, ABatchCutByItsTimeOutLeavesTheTransactionItBeganKnown) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv(
      {"--encryption", "off", "--fault", "kind=split,offsets=300000,delay=2.5,match=SPLITLONG,count=1000"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // (The long value is stored first, without a time limit: a 400,000-
  // character text in the timed batch could spend its one-second limit in
  // the server's parsing on a busy machine.)
  const TRun stored = Dbxsql(srv.Port(), "--tsv", "merge",
                             "CREATE TABLE long_v (a varchar(max))\nGO\nINSERT INTO long_v VALUES ('" +
                                 std::string(400000, 'v') + "')\nGO\n");
  ASSERT_EQ(stored.Status, 0) << stored.Out.substr(0, 2000);
  const std::string script = "SELECT 1 AS k, a FROM long_v /* SPLITLONG */; BEGIN TRANSACTION; SELECT 99 AS b\nGO\n"
                             "SELECT @@TRANCOUNT AS n\nGO\nROLLBACK TRANSACTION\nGO\nSELECT @@TRANCOUNT AS n\nGO\n";
  const TRun r = Dbxsql(srv.Port(), "-o 'Command Timeout=1' --tsv", "merge", script);
  EXPECT_NE(r.Out.find("dbxsql: status 65535: Query timeout expired after 1 second; the command was canceled"),
            std::string::npos)
      << r.Out.substr(0, 2000);
  // The two counts, in order: inside the transaction, then after ROLLBACK.
  const size_t one = r.Out.find("n\n1\n");
  const size_t zero = r.Out.find("n\n0\n");
  EXPECT_NE(one, std::string::npos) << r.Out.substr(0, 2000);
  EXPECT_NE(zero, std::string::npos) << r.Out.substr(0, 2000);
  EXPECT_LT(one, zero);
  EXPECT_TRUE(srv.Events("descriptor_mismatch").empty());
}

// A batch whose answer the server cuts inside its first packet and then
// stalls past the time-out, after its BEGIN TRANSACTION: over TLS as on a
// clear link, the part of the packet that came is read on after the cancel,
// so the next batches run inside that transaction and ROLLBACK ends it.
TEST(DbxsqlScriptPeer, ABatchCutInsideItsFirstPacketLeavesTheTransactionItBeganKnownOverTls) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv({"--encryption", "off", "--fault", "kind=split,offsets=20,delay=1.6,match=CUTFIRST,count=1000"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string script =
      "BEGIN TRANSACTION; SELECT 1 AS a /* CUTFIRST */\nGO\nSELECT @@TRANCOUNT AS n\nGO\nROLLBACK TRANSACTION\nGO\n"
      "SELECT @@TRANCOUNT AS n\nGO\n";
  for (const char* options : {"-o 'Command Timeout=1' --tsv",
                              "-o 'Command Timeout=1' -o Encrypt=True -o TrustServerCertificate=True --tsv"}) {
    SCOPED_TRACE(options);
    const TRun r = Dbxsql(srv.Port(), options, "merge", script);
    EXPECT_NE(r.Out.find("Query timeout expired after 1 second; the command was canceled"), std::string::npos)
        << r.Out.substr(0, 2000);
    const size_t one = r.Out.find("n\n1\n");
    const size_t zero = r.Out.find("n\n0\n");
    EXPECT_NE(one, std::string::npos) << r.Out.substr(0, 2000);
    EXPECT_NE(zero, std::string::npos) << r.Out.substr(0, 2000);
    EXPECT_LT(one, zero);
  }
  EXPECT_TRUE(srv.Events("descriptor_mismatch").empty());
  bool encrypted = false;
  for (const std::string& e : srv.Events("tls")) encrypted = encrypted || e.find("\"login_only\": false") != std::string::npos;
  EXPECT_TRUE(encrypted);
}

// Aligned columns are as wide as their values show on a terminal: East
// Asian wide characters and emoji take two cells, combining marks none.
// The judge is python3's unicodedata, which pads each value to the widest
// of its column by the same rule.
TEST(DbxsqlScriptPeer, AlignedColumnsAreAsWideAsTheirValuesShow) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  // 漢字, 😀x, e + combining acute, ｱ (halfwidth: one cell), 가.
  const std::vector<std::string> values = {"\xE6\xBC\xA2\xE5\xAD\x97", "\xF0\x9F\x98\x80x", "e\xCC\x81",
                                           "\xEF\xBD\xB1", "\xEA\xB0\x80", "plain"};
  std::string sql;
  for (const std::string& v : values) sql += std::string(sql.empty() ? "" : " UNION ALL ") + "SELECT N'" + v + "' AS c, 1 AS n";
  WriteFile(dir.Path("q.sql"), sql);
  std::string lines;
  for (const std::string& v : values) lines += v + "\n";
  WriteFile(dir.Path("values.txt"), lines);
  const std::string oracle = RunCommand(
      Python() + " -c \"import sys, unicodedata\n"
                 "def w(s): return sum(0 if unicodedata.combining(ch) else 2 if unicodedata.east_asian_width(ch) in 'WF' else 1 for ch in s)\n"
                 "vals = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
                 "width = max([w('c')] + [w(v) for v in vals])\n"
                 "sys.stdout.write('c' + ' ' * (width - 1) + ' n\\n' + '-' * width + ' -\\n')\n"
                 "for v in vals: sys.stdout.write(v + ' ' * (width - w(v)) + ' 1\\n')\" '" +
      dir.Path("values.txt") + "'");
  const TRun r = Dbxsql(srv.Port(), "-i '" + dir.Path("q.sql") + "'", "merge");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, oracle + "(6 rows affected)\n\n");
}

}  // namespace
}  // namespace jvo::test
