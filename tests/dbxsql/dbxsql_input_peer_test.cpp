// dbxsql's scripts as users hand them over: text in another encoding than
// UTF-8 (written by python3's codecs) refused before anything connects,
// with the file and the byte's offset, unless -f names the encoding, and
// then stored as python3-tds reads it back; GO with a comment; -e and -i
// run in the order given; dbxsql's own complaints naming the script and
// line; a login cut short naming host and port; Ctrl-C at the password
// prompt and during a long statement; --version.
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

// Encoded: text (UTF-8, with \u escapes python3 reads) written to path in
// the codec named, by python3.
void Encoded(const std::string& path, const std::string& codec, const std::string& text) {
  int status = -1;
  const std::string out = RunCommand(Python() + " -c \"import sys; open(sys.argv[1], 'wb').write(sys.stdin.buffer"
                                                ".read().decode('unicode_escape').encode(sys.argv[2], 'surrogatepass'))"
                                                "\" '" + path + "' " + codec,
                                     text, &status);
  ASSERT_EQ(status, 0) << out;
}

// PytdsRows: the rows of a query as python3-tds reads them, repr() a line.
std::string PytdsRows(int port, const std::string& sql) {
  return RunCommand(Python() + " -c \"import pytds, sys\n"
                               "con = pytds.connect(dsn='127.0.0.1', port=" +
                    std::to_string(port) +
                    ", user='sa', password='Loopback#1', autocommit=True)\n"
                    "c = con.cursor()\n"
                    "c.execute(sys.stdin.read())\n"
                    "for r in c.fetchall(): print(repr(r))\"",
                    sql, nullptr);
}

const std::string kCodePages = " (-f names the script's code page: 65001 (UTF-8), 1200 (UTF-16 little-endian), "
                               "1201 (UTF-16 big-endian), 1252 (Windows-1252))\n";

// A script that is not valid in its encoding never reaches the server: the
// run ends before it connects, naming the script and the first byte that
// is wrong. -f names the encoding of a script without a byte-order mark,
// and its text then arrives as written.
TEST(DbxsqlInputPeer, TextNotValidInItsEncodingIsRefusedBeforeConnecting) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string insert = "INSERT INTO enc VALUES (N'caf\\u00e9 \\u20ac')\nGO\n";
  ASSERT_EQ(Dbxsql(srv.Port(), "-e 'CREATE TABLE enc (v nvarchar(20))'").Status, 0);
  const size_t logins = srv.Events("login7").size();
  const struct {
    const char* Name;
    std::string Codec, Text, Tail, Args, Message;  // Tail: raw bytes after the text; Message after
                                                   // "dbxsql: status 9: <script>: "
  } refused[] = {
      {"windows-1252", "cp1252", insert, "", "", "byte 0xE9, which is not UTF-8, at offset 29 (line 1); nothing was sent"},
      {"windows-1252 on line 3", "cp1252", "SELECT 1\nGO\n" + insert, "", "",
       "byte 0xE9, which is not UTF-8, at offset 41 (line 3); nothing was sent"},
      {"utf-16le without a mark", "utf-16-le", insert, "", "",
       "a NUL byte, as UTF-16 little-endian text without a byte-order mark has (-f 1200 reads that), at offset 1 "
       "(line 1); nothing was sent"},
      {"utf-16be without a mark", "utf-16-be", insert, "", "",
       "a NUL byte, as UTF-16 big-endian text without a byte-order mark has (-f 1201 reads that), at offset 0 "
       "(line 1); nothing was sent"},
      {"an overlong slash", "latin-1", "SELECT '\\u00c0\\u00af' AS v\n", "", "",
       "byte 0xC0, which is not UTF-8, at offset 8 (line 1); nothing was sent"},
      {"a surrogate in utf-8", "utf-8", "SELECT N'\\ud800' AS v\n", "", "",
       "byte 0xED, which is not UTF-8, at offset 9 (line 1); nothing was sent"},
      {"a lone surrogate in utf-16", "utf-16", "SELECT N'\\udc00' AS v\n", "", "",
       "half a UTF-16 character (a lone surrogate) at offset 20 (line 1); nothing was sent"},
      {"half a character at the end", "utf-16-le", "SELECT 1 AS v\n", "X", "-f 1200",
       "a last byte that is half a UTF-16 character at offset 28 (line 2); nothing was sent\n"},
      {"a byte windows-1252 leaves undefined", "latin-1", "SELECT 'a\\u0081' AS v\n", "", "-f 1252",
       "byte 0x81, which Windows-1252 leaves undefined, at offset 9 (line 1); nothing was sent\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.Path("refused.sql");
    Encoded(path, c.Codec, c.Text);
    ASSERT_EQ(RunShell("printf '" + c.Tail + "' >> '" + path + "'"), 0);
    const std::string message = c.Message + (c.Args.empty() ? kCodePages : "");
    TRun r = Dbxsql(srv.Port(), c.Args + " -i '" + path + "'");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "dbxsql: status 9: " + path + ": " + message);
    // Standard input from a pipe and from a file, and a file after
    // another: nothing of either is sent.
    r = Dbxsql(srv.Port(), c.Args + " < '" + path + "'");
    EXPECT_EQ(r.Out, "dbxsql: status 9: standard input: " + message);
    r = Dbxsql(srv.Port(), c.Args, "merge", RunCommand("cat '" + path + "'"));
    EXPECT_EQ(r.Out, "dbxsql: status 9: standard input: " + message);
    r = Dbxsql(srv.Port(), c.Args + " -e \"INSERT INTO enc VALUES (N'first')\" -i '" + path + "'");
    EXPECT_EQ(r.Out, "dbxsql: status 9: " + path + ": " + message);
  }
  // An -e text the shell passed in Windows-1252.
  TRun r = Dbxsql(srv.Port(), "-e 'SELECT 1' -e \"$(printf 'SELECT 2 AS caf\\351')\"");
  EXPECT_EQ(r.Out, "dbxsql: status 9: -e text 2: byte 0xE9, which is not UTF-8, at offset 15 (line 1); nothing "
                   "was sent" + kCodePages);
  EXPECT_EQ(srv.Events("login7").size(), logins);
  EXPECT_EQ(PytdsRows(srv.Port(), "SELECT v FROM enc"), "");

  // With the encoding named the same scripts run, and python3-tds reads
  // back what they said. A byte-order mark is the file's own word: a UTF-8
  // file with one runs as UTF-8 whatever -f says, UTF-16's included. An
  // output code page beside the input's (sqlcmd's o:) is UTF-8's, which
  // dbxsql writes.
  const struct {
    std::string Codec, Pages;
  } named[] = {{"cp1252", "1252"},        {"utf-16-le", "1200"},       {"utf-16-be", "i:1201"},
               {"utf-8-sig", "1252"},     {"utf-8-sig", "1200"},       {"utf-8-sig", "i:1201,o:65001"},
               {"utf-16-be", "o:65001,i:1201"}, {"utf-8", "o:65001"}};
  for (const auto& c : named) {
    SCOPED_TRACE(c.Codec);
    const std::string path = dir.Path("named.sql");
    Encoded(path, c.Codec, insert);
    r = Dbxsql(srv.Port(), "-f " + c.Pages + " -i '" + path + "'");
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, "(1 row affected)\n");
  }
  std::string stored;
  for (size_t i = 0; i < std::size(named); ++i) stored += "('caf\xC3\xA9 \xE2\x82\xAC',)\n";
  EXPECT_EQ(PytdsRows(srv.Port(), "SELECT v FROM enc"), stored);
  const std::string pages = "dbxsql reads scripts in code page 65001 (UTF-8), 1200 (UTF-16 little-endian), 1201 "
                            "(UTF-16 big-endian), 1252 (Windows-1252)";
  const struct {
    const char* Page;
    std::string Message;
  } refusedPages[] = {
      {"437", pages},
      {"utf-8", pages},
      {"", pages},
      {"i:437,o:65001", pages},
      {"o:1252", "dbxsql writes UTF-8 (o:65001) only"},
      {"i:1252,o:437", "dbxsql writes UTF-8 (o:65001) only"},
      {"1252,1200", "a code page after the comma is i:N or o:N"},
      {"i:1252,i:1200", "i: is named twice"},
      {"o:65001,o:65001", "o: is named twice"},
  };
  for (const auto& c : refusedPages) {
    r = Dbxsql(srv.Port(), "-f '" + std::string(c.Page) + "' -e 'SELECT 1'");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "dbxsql: status 9: -f " + std::string(c.Page) + ": " + c.Message + "\n");
  }
}

// UTF-8's byte-order mark under -f 1200 or 1201 is the file's word, however
// short the file: one of 17 bytes (an odd count, which UTF-16 could not
// have) runs. A UTF-16 text without a mark whose first byte is the mark's
// first (U+00EF, little-endian: EF 00) is read as UTF-16 all the same.
TEST(DbxsqlInputPeer, Utf8sMarkWinsOverAUtf16CodePage) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  const std::string path = dir.Path("short.sql");
  WriteFile(path, "\xEF\xBB\xBFSELECT 1 AS v\n");
  ASSERT_EQ(ReadFile(path).size(), 17u);
  for (const char* page : {"1200", "1201", "i:1200,o:65001"}) {
    SCOPED_TRACE(page);
    TRun r = Dbxsql(srv.Port(), "--tsv -f " + std::string(page) + " -i '" + path + "'", "merge");
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, "v\n1\n(1 row affected)\n");
    r = Dbxsql(srv.Port(), "--tsv -f " + std::string(page) + " < '" + path + "'", "merge");
    EXPECT_EQ(r.Out, "v\n1\n(1 row affected)\n");
  }
  // Text that only starts like the mark: EF 00 is U+00EF.
  Encoded(path, "utf-16-le", "SELECT 2\n");
  ASSERT_EQ(RunShell("printf '\\357\\000' | cat - '" + path + "' > '" + path + ".2'"), 0);
  // (The server takes the text it got, a letter and SELECT, for a procedure's name, as SQL Server, whose
  // names may begin with any letter, does, and quotes it.)
  const TRun r = Dbxsql(srv.Port(), "--tsv -f 1200 -i '" + path + ".2'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("Could not find stored procedure '\xC3\xAFSELECT'"), std::string::npos) << r.Out;
}

// GO takes a "--" comment after it, with or without a count; -e texts and
// -i files run in the order given, mixed; dbxsql's own complaints about a
// script name the script and its line (for a batch, its first line).
TEST(DbxsqlInputPeer, ScriptsRunInTheOrderGivenAndComplaintsNameTheirLine) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("b.sql"), "SELECT 2 AS b\nGO -- once\nSELECT 3 AS c\n  go 2 -- twice\nSELECT 4 AS d\nGO--\n");
  TRun r = Dbxsql(srv.Port(), "--tsv -e 'SELECT 1 AS a' -i '" + dir.Path("b.sql") + "' -e 'SELECT 5 AS e'", "drop");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "a\n1\n\\.\nb\n2\n\\.\nc\n3\n\\.\nc\n3\n\\.\nd\n4\n\\.\ne\n5\n");

  const std::string bad = dir.Path("bad.sql");
  const struct {
    std::string Script, Where, Message;
  } cases[] = {
      {"SELECT 1 AS a\nGO\n\n:setvar x 1\n", ", line 4: ",
       "unknown command :setvar (dbxsql knows :param, :exit and :quit only); the script stops here and nothing more is sent"},
      {"SELECT 1 AS a\nGO\nSELECT 2 AS b\nGO x -- not a count\n", ", line 4: ",
       "GO takes a repeat count from 1 to 2147483647, not 'x'; the script stops here and nothing more is sent"},
      {"SELECT 1 AS a\nGO\n:param int 12x\nSELECT ? AS p\nGO\n", ", line 3: ", "invalid int parameter value: 12x"},
      {"SELECT 1 AS a\nGO\n:param integer 1\nSELECT ? AS p\nGO\n", ", line 3: ",
       "unknown parameter type integer (int, bigint, smallint, bit, float, decimal, nvarchar, varchar, date, time, "
       "datetime2, datetimeoffset, varbinary); the batch is not sent"},
      {"SELECT 1 AS a\nGO\n\n  \nSELECT ? AS p,\n ? AS q\nGO\n", ", line 5: ",
       "the batch has 2 parameter markers (?) and 0 :param values; it was not sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    WriteFile(bad, c.Script);
    const std::string expected = "a\n1\ndbxsql: status 9: ";
    r = Dbxsql(srv.Port(), "--tsv -i '" + bad + "'", "merge");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "a\n1\n(1 row affected)\ndbxsql: status 9: " + bad + c.Where + c.Message + "\n");
    r = Dbxsql(srv.Port(), "--tsv", "merge", c.Script);
    EXPECT_EQ(r.Out, "a\n1\n(1 row affected)\ndbxsql: status 9: standard input" + c.Where + c.Message + "\n");
    r = Dbxsql(srv.Port(), "--tsv -e 'SELECT 0 AS z' -e \"$(cat '" + bad + "')\"", "merge");
    EXPECT_EQ(r.Out, "z\n0\n(1 row affected)\n\\.\na\n1\n(1 row affected)\ndbxsql: status 9: -e text 2" + c.Where +
                         c.Message + "\n");
  }
}

// A login answered with 20 bytes and a closed link: the failure names the
// host and port it was talking to, as a refused connection does.
TEST(DbxsqlInputPeer, ALoginCutShortNamesTheHostAndPort) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv({"--fault", "kind=close,at=20,login=1"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TRun r = Dbxsql(srv.Port(), "-e 'SELECT 1'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out.rfind("dbxsql: status 65535: Cannot log in to server on host '127.0.0.1', port " +
                            std::to_string(srv.Port()) + ":\n",
                        0),
            0u)
      << r.Out;
}

// --version: the program's version, nothing connected.
TEST(DbxsqlInputPeer, VersionPrintsTheVersionAlone) {
  int status = -1;
  const std::string out = RunCommand("'" + std::string(JVO_DBXSQL) + "' --version 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "dbxsql " JVO_VERSION "\n");
}

// The terminal of these tests is a pseudo-terminal of python3's pty
// module: dbxsql is its session's foreground program, so ^C typed there is
// SIGINT, as on a user's terminal. The script prints the echo flag of the
// terminal after dbxsql ended, and how it ended.
constexpr const char* kTerminal = R"PY(import os, pty, signal, sys, termios, time
pid, master = pty.fork()
if pid == 0:
    env = dict(os.environ)
    env.pop('DBXSQL_PASSWORD', None)
    os.execve(sys.argv[1], sys.argv[1:], env)
out = b''
end = time.time() + 60
while b'Password: ' not in out and time.time() < end:
    try:
        out += os.read(master, 4096)
    except OSError:
        break
time.sleep(0.2)
echo_while_asking = bool(termios.tcgetattr(master)[3] & termios.ECHO)
os.write(master, b'\x03')
deadline = time.time() + 60
status = None
while time.time() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.05)
else:
    os.kill(pid, signal.SIGKILL)
    print('hung')
echo = bool(termios.tcgetattr(master)[3] & termios.ECHO)
how = 'signal %d' % os.WTERMSIG(status) if os.WIFSIGNALED(status) else 'exit %d' % os.WEXITSTATUS(status)
print('asked' if b'Password: ' in out else 'not asked', 'echo off' if not echo_while_asking else 'echo on',
      'echo after', 'on' if echo else 'off', how)
)PY";

TEST(DbxsqlInputPeer, CtrlCAtThePasswordPromptPutsTheEchoBack) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("terminal.py"), kTerminal);
  const std::string out = RunCommand(Python() + " '" + dir.Path("terminal.py") + "' '" + JVO_DBXSQL + "' -S 127.0.0.1," +
                                     std::to_string(srv.Port()) + " -U sa -e 'SELECT 1'");
  EXPECT_EQ(out, "asked echo off echo after on signal 2\n");
  EXPECT_TRUE(srv.Events("login7").empty());
}

// Ctrl-C while a batch runs, from a program that waits until the
// server's log (argv[1]) shows the batch (argv[2]), waits argv[3] seconds
// more, sends SIGINT to dbxsql (argv[4:]), and prints dbxsql's standard
// error, how it ended and the seconds it took to end after the signal.
constexpr const char* kInterrupt = R"PY(import os, signal, subprocess, sys, time
env = dict(os.environ, DBXSQL_PASSWORD='Loopback#1')
p = subprocess.Popen(sys.argv[4:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
end = time.time() + 60
while time.time() < end and sys.argv[2] not in open(sys.argv[1], errors='replace').read():
    time.sleep(0.05)
time.sleep(float(sys.argv[3]))
sent = time.time()
p.send_signal(signal.SIGINT)
try:
    err = p.communicate(timeout=60)[1]
except subprocess.TimeoutExpired:
    p.kill()
    err = p.communicate()[1]
sys.stdout.write(err.decode())
print('status', p.returncode)
print(int(time.time() - sent))
)PY";

// Ctrl-C while a batch runs, however the main thread waits for the server:
// between rows of a streamed result (the command is closed, which cancels
// the answer with an attention), inside one call that reads a whole result
// (FetchAll=True) or one long value, or before the server answered at all
// (the thread is cancelled inside the call, and the library sends the
// attention on its way out). Each time the server's log shows the attention
// arriving while the statement ran, dbxsql says so and ends as SIGINT ends
// a program, well before the answer would have ended, and nothing after
// the batch is sent (python3-tds sees that the INSERTs behind it never ran,
// past the WAITFOR's end too).
TEST(DbxsqlInputPeer, CtrlCDuringABatchCancelsItAndEndsTheRun) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv({"--fault", "kind=slow,delay=0.5,count=3,match=slowrows"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("interrupt.py"), kInterrupt);
  ASSERT_EQ(Dbxsql(srv.Port(), "-e 'CREATE TABLE d (x int); INSERT INTO d VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);"
                               " CREATE TABLE later (x int)'")
                .Status,
            0);
  const std::string interrupt = Python() + " '" + dir.Path("interrupt.py") + "' '" + srv.LogPath() + "' ";
  const std::string dbxsql = " '" + std::string(JVO_DBXSQL) + "' -S 127.0.0.1," + std::to_string(srv.Port()) + " -U sa ";
  // 100,000 small rows, a packet of them every half second; one value of
  // 1,000,000 bytes, the same.
  auto rows = [](const char* name) {
    return std::string("SELECT 1 AS ") + name + " FROM d t0 CROSS JOIN d t1 CROSS JOIN d t2 CROSS JOIN d t3 CROSS JOIN d t4";
  };
  ASSERT_EQ(PytdsRows(srv.Port(), "SET NOCOUNT ON; CREATE TABLE big (v nvarchar(max)); INSERT INTO big VALUES (N'" +
                                      std::string(500000, 'x') + "'); SELECT COUNT(*) FROM big"),
            "(1,)\n");
  const std::string value = "SELECT v AS slowrows3 FROM big";
  struct TCase {
    const char* Name;
    std::string Wait;  // the batch text the log shows, and the seconds after it
    std::string Run;
  };
  const TCase cases[] = {
      {"rows streamed", "slowrows1 1", "--tsv -e \"" + rows("slowrows1") + "\" -e 'INSERT INTO later VALUES (1)'"},
      {"FetchAll=True", "slowrows2 1",
       "-o FetchAll=True --tsv -e \"" + rows("slowrows2") + "\" -e 'INSERT INTO later VALUES (2)'"},
      {"one long value", "slowrows3 1", "--tsv -e \"" + value + "\" -e 'INSERT INTO later VALUES (3)'"},
      {"no answer yet", "WAITFOR 0.5", "-e \"WAITFOR DELAY '00:00:09'; INSERT INTO later VALUES (4)\""},
  };
  size_t cancelled = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = RunCommand(interrupt + c.Wait + dbxsql + c.Run);
    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], "dbxsql: cancelled (Ctrl-C): the running batch was stopped and nothing more is sent");
    EXPECT_EQ(lines[1], "status -2");
    EXPECT_LT(std::stoi(lines[2]), 30);
    size_t seen = 0;
    for (const std::string& e : srv.Events("attention")) seen += e.find("\"while_idle\": false") != std::string::npos;
    EXPECT_EQ(seen, cancelled + 1);
    cancelled = seen;
  }
  // Past the WAITFOR's end: nothing after it ran, and nothing of the batch
  // after the cancelled one reached the server.
  RunShell("sleep 9");
  EXPECT_EQ(PytdsRows(srv.Port(), "SELECT COUNT(*) FROM later"), "(0,)\n");
}

// Ctrl-C while the library waits for the acknowledgement of the attention
// that a Command Timeout sent (the server sends the rest of its answer
// slowly first): that wait is no cancellation point, and dbxsql ends as
// SIGINT ends a program once the call has returned, never by an abort.
TEST(DbxsqlInputPeer, CtrlCWhileATimedOutBatchWaitsForItsCancelEndsByTheSignal) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv({"--fault", "kind=pause,delay=2,match=pausedrows"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("interrupt.py"), kInterrupt);
  ASSERT_EQ(Dbxsql(srv.Port(), "-e 'CREATE TABLE d (x int); INSERT INTO d VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)'")
                .Status,
            0);
  const std::string interrupt = Python() + " '" + dir.Path("interrupt.py") + "' '" + srv.LogPath() + "' ";
  const std::string dbxsql = " '" + std::string(JVO_DBXSQL) + "' -S 127.0.0.1," + std::to_string(srv.Port()) + " -U sa ";
  // The statement times out after 1 s; the signal comes 2.5 s after the
  // batch, inside the acknowledgement's grace of 5 s.
  const std::string out = RunCommand(interrupt + "pausedrows 2.5" + dbxsql +
                                     "-o 'Command Timeout=1' --tsv -e \"SELECT 1 AS pausedrows FROM d t0 CROSS JOIN d t1 "
                                     "CROSS JOIN d t2 CROSS JOIN d t3\"");
  const std::vector<std::string> lines = SplitLines(out);
  ASSERT_GE(lines.size(), 2u) << out;
  EXPECT_EQ(lines[lines.size() - 2], "status -2") << out;
  EXPECT_LT(std::stoi(lines.back()), 30) << out;
}

}  // namespace
}  // namespace jvo::test
