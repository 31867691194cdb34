// dbxsql reads a script's lines as sqlcmd does: GO, exit, quit and the ':'
// commands only on a line that starts outside quoted text and block
// comments, GO's line with comments before and after it; judged by the
// tables the scripts leave, as python3-tds reads them. And on a terminal
// (a pseudo-terminal of python3's pty module) rows show as they arrive.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// Rows: the rows of table name as python3-tds reads them (repr of the
// list), or "missing" when the table is not there.
std::string Rows(int port, const std::string& name) {
  return RunCommand(Python() + " -c \"import pytds, sys\n"
                               "con = pytds.connect(dsn='127.0.0.1', port=" +
                    std::to_string(port) +
                    ", user='sa', password='Loopback#1', autocommit=True)\n"
                    "c = con.cursor()\n"
                    "try:\n"
                    "    c.execute('SELECT n, s FROM " + name + " ORDER BY n, s')\n"
                    "    print(repr(c.fetchall()))\n"
                    "except pytds.Error as e:\n"
                    "    print('missing' if 'Invalid object name' in str(e) else e)\"");
}

// Each script starts with a table T holding (1, 'kept'); what follows is
// the case's text (T replaced by the case's own table). Quoted text and
// block comments that run over lines keep GO, exit, quit and ':' lines
// inside them as text, as sqlcmd keeps them: nothing commented out or
// quoted runs, and the run does not end early. A GO line may carry
// comments before and after GO and its count.
TEST(DbxsqlBatchLinesPeer, LinesInsideQuotesAndCommentsAreTextAndGoLinesTakeComments) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const struct {
    const char* Name;
    std::string Script;
    int Status;
    std::string Rows;
  } cases[] = {
      {"a block comment holding GO and a DROP",
       "/* disabled:\nGO\nDROP TABLE T\nGO\n*/\nINSERT INTO T VALUES (2, N'after')\nGO\n", 0,
       "[(1, 'kept'), (2, 'after')]"},
      {"nested block comments (the inner */ does not end the outer one)",
       "/* outer /* inner */ still a comment\nGO\nDROP TABLE T\nGO\n*/ INSERT INTO T VALUES (2, N'nested')\nGO\n", 0,
       "[(1, 'kept'), (2, 'nested')]"},
      {"an N'...' text holding GO and a DELETE",
       "INSERT INTO T VALUES (2, N'one\nGO\nDELETE FROM T\nGO\ntwo')\nGO\n", 0,
       "[(1, 'kept'), (2, 'one\\nGO\\nDELETE FROM T\\nGO\\ntwo')]"},
      {"a text holding a doubled quote and exit",
       "INSERT INTO T VALUES (2, N'it''s\nexit\nquit')\nGO\nINSERT INTO T VALUES (3, N'ran')\n", 0,
       "[(1, 'kept'), (2, \"it's\\nexit\\nquit\"), (3, 'ran')]"},
      {"a text holding a ':' line", "INSERT INTO T VALUES (2, N'a\n:setvar x 1\n:exit\nb')\nGO\n", 0,
       "[(1, 'kept'), (2, 'a\\n:setvar x 1\\n:exit\\nb')]"},
      {"a block comment holding quit", "/* how to leave:\nquit\n:r other.sql\n*/\nINSERT INTO T VALUES (2, N'x')\n",
       0, "[(1, 'kept'), (2, 'x')]"},
      {"a [name] over lines holding GO and a DELETE",
       "INSERT INTO T SELECT 2 AS [a\nGO\nDELETE FROM T\nGO\nb], N'br'\nGO\n", 0, "[(1, 'kept'), (2, 'br')]"},
      {"a quote inside a -- comment opens nothing",
       "INSERT INTO T VALUES (2, N'x') -- it's here\nGO\nDELETE FROM T WHERE n = 1 /* it's */\nGO\n", 0,
       "[(2, 'x')]"},
      {"a comment mark inside a text opens nothing",
       "INSERT INTO T VALUES (2, N'/* no comment')\nGO\nDELETE FROM T WHERE n = 1\nGO\n", 0,
       "[(2, '/* no comment')]"},
      {"GO with comments after it and before it",
       "INSERT INTO T VALUES (2, N'a')\nGO /* end of part 1 */\nINSERT INTO T VALUES (3, N'b')\n/* a comment */ GO\n"
       "INSERT INTO T VALUES (4, N'c')\n  go -- x\n",
       0, "[(1, 'kept'), (2, 'a'), (3, 'b'), (4, 'c')]"},
      {"GO with a count and comments",
       "INSERT INTO T VALUES (2, N'twice')\nGO 2 /* twice */\nINSERT INTO T VALUES (3, N'thrice')\n"
       "/* a */ GO /* b */ 3 -- c\n",
       0, "[(1, 'kept'), (2, 'twice'), (2, 'twice'), (3, 'thrice'), (3, 'thrice'), (3, 'thrice')]"},
      {"a block comment begun on a GO line and ended later",
       "INSERT INTO T VALUES (2, N'before')\nGO /* the rest\nGO\nDROP TABLE T\nGO\n*/\nINSERT INTO T VALUES (3, N'after')\n",
       0, "[(1, 'kept'), (2, 'before'), (3, 'after')]"},
      {"a GO after a comment that began on a line before is text",
       "INSERT INTO T VALUES (2, N'x') /* a\n*/ GO\n", 1, "[(1, 'kept')]"},
      {"exit with a comment ends the run",
       "INSERT INTO T VALUES (2, N'unsent')\nexit /* bye */\nINSERT INTO T VALUES (3, N'never')\nGO\n", 0,
       "[(1, 'kept')]"},
      {"a text never closed is sent as it is", "INSERT INTO T VALUES (2, N'open\nexit\nGO\n", 1, "[(1, 'kept')]"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = "lines" + std::to_string(++k);
    // T alone (a word of its own) is the table.
    auto named = [&](std::string text) {
      for (size_t at = 0; (at = text.find('T', at)) != std::string::npos;) {
        const bool word = (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) &&
                          (at + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[at + 1])));
        if (word) text.replace(at, 1, table);
        at += word ? table.size() : 1;
      }
      return text;
    };
    const std::string script =
        named("CREATE TABLE T (n int, s nvarchar(200))\nGO\nINSERT INTO T VALUES (1, N'kept')\nGO\n" + c.Script);
    const TRun r = Dbxsql(srv.Port(), "", "merge", script);
    EXPECT_EQ(r.Status, c.Status) << r.Out;
    EXPECT_EQ(Rows(srv.Port(), table), named(c.Rows) + "\n") << r.Out;
  }
}

// The terminal is a pseudo-terminal of python3's pty module; the server
// sends the result a packet every 0.3 s. The script reads what dbxsql
// writes and notes, at the first row, whether dbxsql still runs and the
// result's count has not come (the rows are still arriving); then the
// number of row lines and how dbxsql ended.
constexpr const char* kFirstRow = R"PY(import os, pty, select, sys, time
pid, master = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out = b''
seen = None
end = time.time() + 120
while time.time() < end:
    ready, _, _ = select.select([master], [], [], 1)
    if not ready:
        continue
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    if seen is None and b'\r\n1' in out.replace(b' ', b''):
        done, _ = os.waitpid(pid, os.WNOHANG)
        seen = 'first row while arriving' if done == 0 and b'rows affected' not in out else 'first row at the end'
_, status = os.waitpid(pid, 0)
lines = out.replace(b' ', b'').split(b'\r\n')
print(seen, lines.count(b'1'), 'exit', os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1)
)PY";

// On a terminal rows show as they are fetched, in TSV and in aligned
// output (whose columns are sized from the rows of the first moments): the
// first row shows while the server still sends the rest. (A hang guard,
// not a measure of speed: the result takes seconds to arrive.)
TEST(DbxsqlBatchLinesPeer, OnATerminalTheFirstRowsShowWhileTheResultArrives) {
  JVO_REQUIRE_PYTHON();
  TLoggedTestServer srv({"--fault", "kind=slow,delay=0.3,count=100,match=slowrows"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("first_row.py"), kFirstRow);
  ASSERT_EQ(Dbxsql(srv.Port(), "-e 'CREATE TABLE d (x int); INSERT INTO d VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)'")
                .Status,
            0);
  // 10,000 rows of one int: a dozen packets.
  const std::string query = "SELECT 1 AS slowrows FROM d t0 CROSS JOIN d t1 CROSS JOIN d t2 CROSS JOIN d t3";
  for (const char* format : {"", "--tsv"}) {
    SCOPED_TRACE(*format ? format : "aligned");
    const std::string out =
        RunCommand("DBXSQL_PASSWORD='Loopback#1' " + Python() + " '" + dir.Path("first_row.py") + "' '" + JVO_DBXSQL +
                   "' -S 127.0.0.1," + std::to_string(srv.Port()) + " -U sa " + format + " -e '" + query + "'");
    EXPECT_EQ(out, "first row while arriving 10000 exit 0\n");
  }
}

}  // namespace
}  // namespace jvo::test
