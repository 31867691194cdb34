// dbxsql's :param texts run as the server reads them: every text of the
// shared marker table (nested comments, statement ends after a call,
// statement words, "@var =" and "? =", glued markers, quotes and comments
// holding "?") goes through a script with its :param lines. dbxsql counts
// the markers as the library does (a text whose count differs is not sent
// and fails), fails where python3-tds's run of the same text fails, leaves
// the tables as that run leaves them, and calls a procedure by name only
// where the text is nothing but that call (the server's request log).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dbxsql_fixture.h"
#include "support/marker_texts.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// TablesOf: " T:<audit_log> O:<orders>" from the --tsv output of the two
// table queries that end a script (each set is a header line and its rows;
// a \. line parts one set from the next, and no row can be that line).
std::string TablesOf(const std::string& out) {
  const std::vector<std::string> lines = SplitLines(out);
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == "audit") at = i;
  std::string audit, orders;
  bool inOrders = false;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    if (lines[i] == "ordered") {
      inOrders = true;
      continue;
    }
    if (lines[i].empty() || lines[i] == "\\.") continue;
    std::string& into = inOrders ? orders : audit;
    into += (into.empty() ? "" : ",") + lines[i];
  }
  return " T:" + audit + " O:" + orders;
}

TEST(DbxsqlMarkerTextsPeer, ParamTextsRunAsTheServerReadsThemBesidePythonTds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  std::vector<std::string> args;
  for (const char* p : kProcedures) {
    args.push_back("--procedure");
    args.push_back(p);
  }
  TLoggedTestServer srv(args);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_EQ(Dbxsql(srv.Port(), "-e 'CREATE TABLE orders (v int); CREATE TABLE audit_log (v nvarchar(100))'").Status,
            0);
  int status = -1;
  const std::string oracle = RunPythonScript(kMarkerTextsOracle, MarkerTextsOracleInput(srv.Port()), &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> expected = SplitLines(oracle);
  ASSERT_GE(expected.size(), std::size(kMarkerTexts)) << oracle;

  TScratchDir dir("dbxsql");
  const std::string path = dir.Path("case.sql");
  for (size_t i = 0; i < std::size(kMarkerTexts); ++i) {
    const TMarkerText& k = kMarkerTexts[i];
    SCOPED_TRACE(k.Text);
    if (std::string(k.Values).find('@') != std::string::npos) continue;  // :param names no value
    std::string script = "DELETE FROM audit_log; DELETE FROM orders; INSERT INTO orders VALUES (1), (2)\nGO\n";
    for (const std::string& v : Values(k.Values))
      script += v.rfind("N:", 0) == 0 ? ":param nvarchar " + v.substr(2) + "\n" : ":param int " + v + "\n";
    script += std::string(k.Text) + "\nGO\n";
    std::ofstream(path, std::ios::trunc) << script;
    const size_t before = srv.Events("rpc").size();
    const TRun r = Dbxsql(srv.Port(), "--tsv -i '" + path + "'", "drop");
    const std::string& want = expected[i];
    const bool failed = want.rfind("E ", 0) == 0;
    EXPECT_EQ(r.Status != 0, failed) << r.Out << "\npython3-tds: " << want;
    // The tables in a run of their own: a text that leaves a block comment
    // open holds the rest of its script.
    const TRun tables = Dbxsql(srv.Port(), "--tsv -e 'SELECT v AS audit FROM audit_log ORDER BY v' "
                                           "-e 'SELECT v AS ordered FROM orders ORDER BY v'", "drop");
    EXPECT_EQ(TablesOf(tables.Out), want.substr(want.find(" T:"))) << r.Out;
    EXPECT_EQ(CallsSince(srv.Events("rpc"), before),
              k.Call[0] != 0 ? std::vector<std::string>{k.Call} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace jvo::test
