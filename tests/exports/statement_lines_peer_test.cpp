// The line a server message names is the line of the text as the host wrote
// it: blank lines before a statement are lines of the text, whichever way
// the statement goes (a batch, sp_executesql with a parameter, a prepared
// statement). python3-tds sends the same texts and reads the line of the
// same failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::statement_lines {
namespace {

// The texts: each fails on its last statement, which reads a table that is
// not there; "?" marks a parameter (an int, 1).
std::vector<std::string> Texts() {
  std::vector<std::string> texts = {
      "\n\n\nSELECT * FROM nothere_x",
      "\r\n\r\nSELECT * FROM nothere_x",
      "  \n\t\n   SELECT * FROM nothere_x  \n\n",
      "\n\nSELECT 1 AS a;\n\nSELECT * FROM nothere_x",
      "SELECT * FROM nothere_x",
      "\n\n\nSELECT * FROM nothere_x WHERE 1 = ?",
  };
  // Made apart: GCC 12 takes the copy of a long temporary's concatenation
  // for a read past its end (a false -Warray-bounds).
  std::string many(69999, '\n');
  many.append("SELECT * FROM nothere_x");
  texts.push_back(std::move(many));
  return texts;
}

// The oracle: the port, then one text a line (escaped with \n and \r); it
// prints the line of each text's failure.
constexpr const char* kOracle = R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
for escaped in lines[1:]:
    if not escaped: continue
    text = escaped.replace('\\n', '\n').replace('\\r', '\r')
    try:
        if '?' in text: cur.execute(text.replace('?', '%s'), (1,))
        else: cur.execute(text)
        while cur.nextset(): pass
        print('no failure')
    except pytds.ProgrammingError as e:
        print(e.line)
)PY";

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  return out;
}

// LineOf: the line of the command's failure (GetServerError), or a text
// naming what happened instead.
std::string LineOf(TDriverHost& h, DBXCommand c, DBXStatus status) {
  if (status == 0) return "no failure";
  int32_t number = 0, line = -7;
  if (h.DBXBase_GetServerError(c, &number, nullptr, nullptr, &line, nullptr, 0) != 0)
    return "not a server's failure: " + ErrorMessage(c);
  if (number != 208) return "message " + std::to_string(number);
  return std::to_string(line);
}

TEST(ExportsStatementLinesPeer, ServerLinesCountTheBlankLinesTheHostWrote) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const std::vector<std::string> texts = Texts();
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const std::string& t : texts) input += Escaped(t) + "\n";
  int status = -1;
  const std::string oracle = RunPythonScript(kOracle, input, &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> theirs = SplitLines(oracle);
  ASSERT_GE(theirs.size(), texts.size()) << oracle;
  // The oracle's own reading of the first and the last: the lines as written.
  EXPECT_EQ(theirs[0], "4");
  EXPECT_EQ(theirs[texts.size() - 1], "70000");

  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(std::string(prepared[0] == u'T' ? "Prepared=True " : "Prepared=False ") + "text " +
                   std::to_string(i) + ": " + Escaped(texts[i]).substr(0, 60));
      const std::u16string sql = Utf16(texts[i]);
      const bool parameter = texts[i].find('?') != std::string::npos;
      // Through Prepare and Execute, with the parameter when there is one.
      DBXCommand c = s.NewCommand();
      ASSERT_EQ(s.H.DBXCommand_Prepare(c, sql.c_str(), parameter ? 1 : 0), 0) << ErrorMessage(c);
      if (parameter) {
        ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
        ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, 1), 0) << ErrorMessage(c);
      }
      DBXReader r = nullptr;
      DBXStatus executed = s.H.DBXCommand_Execute(c, &r);
      // A batch whose first statement gives rows fails on the next result.
      if (executed == 0 && r != nullptr) executed = s.H.DBXCommand_GetNextReader(c, &r);
      EXPECT_EQ(LineOf(s.H, c, executed), theirs[i]);
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
      // Through ExecuteImmediate (texts without a parameter).
      if (parameter) continue;
      c = s.NewCommand();
      r = nullptr;
      executed = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
      if (executed == 0 && r != nullptr) executed = s.H.DBXCommand_GetNextReader(c, &r);
      EXPECT_EQ(LineOf(s.H, c, executed), theirs[i]);
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    }
  }
}

}  // namespace
}  // namespace jvo::test::statement_lines
