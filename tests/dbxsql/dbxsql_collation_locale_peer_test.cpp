// 8-bit text in the database's own code page whatever the client's locale:
// dbxsql run under several locales against servers of several collations
// stores and reads what python3-tds stores and reads from the same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// DbxsqlInLocale: dbxsql against the server with LC_ALL and LANG set to
// Locale (the driver takes the process's code page from them), the script
// on its standard input; standard error dropped.
TRun DbxsqlInLocale(int port, const std::string& locale, const std::string& args, const std::string& script) {
  const std::string command = "LC_ALL='" + locale + "' LANG='" + locale + "' DBXSQL_PASSWORD='Loopback#1' '" +
                              JVO_DBXSQL + "' -S 127.0.0.1," + std::to_string(port) + " -U sa " + args +
                              " 2>/dev/null";
  TRun r;
  r.Out = RunCommand(command, script, &r.Status);
  return r;
}

// The oracle: "store WHO TEXT...": python3-tds stores each text as a row
// labelled WHO (its parameters are Unicode, the server converts them);
// "select SQL": the rows it reads, tab-separated.
constexpr const char* kOracle = R"PY(import sys, pytds
con = pytds.connect(dsn='127.0.0.1', port=int(sys.argv[1]), user='sa', password='Loopback#1', autocommit=True)
cur = con.cursor()
if sys.argv[2] == 'store':
    for text in sys.argv[4:]:
        cur.execute('INSERT INTO t VALUES (%s, %s, %s)', (sys.argv[3], text, text))
else:
    cur.execute(sys.argv[3])
    for row in cur.fetchall():
        print('\t'.join(str(v) for v in row))
)PY";

TEST(DbxsqlCollationLocalePeer, TextGoesInTheCollationsCodePageUnderEveryLocale) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  TScratchDir dir("dbxsql");
  WriteFile(dir.Path("oracle.py"), kOracle);
  const std::string oracle = "PYTHONIOENCODING=utf-8 " + Python() + " '" + dir.Path("oracle.py") + "' ";
  const std::vector<std::string> texts = {"caf\xC3\xA9", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                                          "\xE6\x97\xA5\xE6\x9C\xAC", "plain"};
  // Kazakh and Georgian keep their 8-bit text in a page their locale's
  // Windows page is not (1251, 1252).
  for (const char* collation : {"Kazakh_90_CI_AS", "Georgian_Modern_Sort_CI_AS",
                                "Cyrillic_General_CI_AS", "Latin1_General_CI_AS", "Japanese_CI_AS"}) {
    SCOPED_TRACE(collation);
    TLoggedTestServer srv({"--collation", collation, "--procedure",
                           "CREATE TABLE t (who varchar(40), v varchar(40), n nvarchar(40))"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    std::string stored = oracle + std::to_string(srv.Port()) + " store pytds";
    for (const std::string& text : texts) stored += " '" + text + "'";
    ASSERT_EQ(RunCommand(stored), "");
    const std::string expected =
        RunCommand(oracle + std::to_string(srv.Port()) + " select \"SELECT CAST(v AS nvarchar(40)), n FROM t "
                   "WHERE who = 'pytds'\"");
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), std::ptrdiff_t(texts.size())) << expected;
    for (const char* locale : {"C.UTF-8", "ja_JP.UTF-8"}) {
      SCOPED_TRACE(locale);
      for (const char* prepared : {"False", "True"}) {
        SCOPED_TRACE(std::string("Prepared=") + prepared);
        const std::string who = std::string(locale) + " " + prepared;
        std::string script;
        for (const std::string& text : texts)
          script += ":param varchar " + text + "\n:param varchar " + text + "\nINSERT INTO t VALUES ('" + who +
                    "', ?, ?)\nGO\n";
        TRun r = DbxsqlInLocale(srv.Port(), locale, "--tsv -o Prepared=" + std::string(prepared), script);
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_EQ(RunCommand(oracle + std::to_string(srv.Port()) +
                             " select \"SELECT CAST(v AS nvarchar(40)), n FROM t WHERE who = '" + who + "'\""),
                  expected);
        // And read back as python3-tds reads what it stored.
        r = DbxsqlInLocale(srv.Port(), locale, "--tsv -o Prepared=" + std::string(prepared),
                           "SELECT v, n FROM t WHERE who = 'pytds'\nGO\n");
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_EQ(r.Out, "v\tn\n" + expected);
      }
    }
  }
}

}  // namespace
}  // namespace jvo::test
