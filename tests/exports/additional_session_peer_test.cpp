// A statement beside a reader that still reads (K: a command whose reader,
// FetchAll False, has read one row of a 3,000-row SELECT) runs as it would
// on the connection's one session. A table of session states (a database
// chosen with USE, a language, a SET option, a #temporary table, a
// transaction begun in SQL) at TDS 7.4 (clear and over TLS) and 7.1,
// crossed with statements run beside K and steps after it: python3-tds
// runs the same steps on one session of its own server (it gives up K's
// rows for the next statement, which changes nothing of the session) and
// every result must be its result, the rows left in the table too. The
// server's request and login log says where each statement ran: on a
// login of its own only at 7.4, in a session holding nothing a new login
// lacks, for a statement that changes nothing of the session, and that
// login is in the session's database and language; anywhere else on K's
// session, after K's rest was received. And the one-SELECT check reads K's
// text as the server does: a statement word glued to a binary constant, or
// a character the server may read otherwise, keeps the next statement on
// K's session.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace additionalsession {

using TSession = TDriverSession;

constexpr int kBigRows = 3000;

std::u16string WithTable(const char16_t* sql, const std::string& table) {
  std::u16string out(sql);
  for (size_t at = out.find(u"%T"); at != std::u16string::npos; at = out.find(u"%T"))
    out.replace(at, 2, Utf16(table));
  return out;
}

// Result: what a statement gave on a new command: the first column of the
// first row of its results as text, "ok" without a row, "error" when any
// step failed (the results walked to their end).
std::string Result(TSession& s, const std::u16string& sql) {
  if (sql.empty()) return "-";
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
  std::string first;
  bool failed = st != 0;
  for (int step = 0; step < 20 && !failed; ++step) {
    if (r != nullptr) {
      DBXStatus next;
      while ((next = s.H.DBXReader_Next(r)) == 0) {
        if (!first.empty()) continue;
        std::vector<char16_t> text(4096);
        int32_t isNull = 0;
        int32_t v = 0;
        if (s.H.DBXRow_GetWideString(r, 0, text.data(), &isNull) == 0) {
          first = isNull != 0 ? "null" : Utf8Of(std::u16string(text.data()));
        } else if (s.H.DBXRow_GetInt32(r, 0, &v, &isNull) == 0) {
          first = std::to_string(v);
        } else {
          first = "?";
        }
      }
      failed = next != DBX_END_OF_DATA;
      r = nullptr;
    }
    if (failed) break;
    st = s.H.DBXCommand_GetNextReader(c, &r);
    if (st == DBX_NO_MORE_RESULTS) break;
    failed = st != 0;
  }
  s.H.DBXBase_Close(c);
  return failed ? "error" : first.empty() ? "ok" : first;
}

struct TState {
  const char* Name;
  const char16_t* Steps;  // run on the session before K
  bool NewLoginHasIt;     // a new login can be given it (a database, a language)
  const char* Database;   // the session's database then
  const char* Language;   // and language
  const char16_t* Close;  // run last
};
const TState kStates[] = {
    {"pristine", u"", true, "master", "us_english", u""},
    {"database", u"USE testdb", true, "testdb", "us_english", u""},
    {"language", u"SET LANGUAGE Deutsch", true, "master", "Deutsch", u""},
    {"SET option", u"SET XACT_ABORT ON", false, "master", "us_english", u""},
    {"#temp", u"CREATE TABLE #t (v int)", false, "master", "us_english", u""},
    {"SQL transaction", u"BEGIN TRANSACTION", false, "master", "us_english", u"ROLLBACK TRANSACTION"},
};

struct TBeside {
  const char* Name;
  const char16_t* Sql;    // run beside K (%T: the case's table, v int PRIMARY KEY)
  const char16_t* After;  // run once K was read to its end
  bool SessionFree;       // changes nothing of the session, reads nothing of its own
};
const char16_t kProbe[] = u"SELECT DB_NAME() + ' ' + @@LANGUAGE + ' ' + CAST(@@TRANCOUNT AS varchar(9))";
const char16_t kInserts[] = u"INSERT INTO %T VALUES (1); INSERT INTO %T VALUES (1); INSERT INTO %T VALUES (2)";
const TBeside kBesides[] = {
    {"state read", kProbe, u"", true},
    {"inserts", kInserts, u"", true},
    {"#temp insert", u"INSERT INTO #t VALUES (5); SELECT CAST(COUNT(*) AS varchar(9)) FROM #t", u"", false},
    {"SET XACT_ABORT", u"SET XACT_ABORT ON", kInserts, false},
    {"USE", u"USE testdb", u"", false},
    {"SET LANGUAGE", u"SET LANGUAGE Deutsch", u"", false},
    {"BEGIN TRANSACTION", u"BEGIN TRANSACTION; INSERT INTO %T VALUES (7)", u"COMMIT TRANSACTION", false},
};

const char16_t kBigSelect[] = u"SELECT TOP 3000 id, pad FROM kbig ORDER BY id";

// OracleLines: python3-tds on one session of the server on Port, per case
// line (table, then the steps, the statement beside K, the step after it,
// the probe and the closing step, tab-separated): the same line of
// results the driver's side makes.
std::vector<std::string> OracleLines(int port, const std::string& cases) {
  int status = -1;
  const std::string out = RunPythonScript(R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
port = int(lines[0])
def result(cur, sql):
    if not sql:
        return '-'
    first = None
    try:
        cur.execute(sql)
        while True:
            if cur.description:
                for row in cur.fetchall():
                    if first is None:
                        first = 'null' if row[0] is None else str(row[0])
            if not cur.nextset():
                break
    except pytds.Error:
        return 'error'
    return 'ok' if first is None else first
for line in lines[1:]:
    if not line:
        continue
    table, steps, beside, after, probe, close = line.split('\t')
    conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1', autocommit=True,
                         database='master', login_timeout=20)
    cur = conn.cursor()
    cur.execute('CREATE TABLE %s (v int PRIMARY KEY)' % table)
    got = [result(cur, steps)]
    k = conn.cursor()
    k.execute('SELECT TOP 3000 id, pad FROM kbig ORDER BY id')
    k.fetchone()
    b = conn.cursor()
    got += [result(b, beside), result(b, after), result(b, probe), result(b, close)]
    b.execute('SELECT v FROM %s ORDER BY v' % table)
    got.append(','.join(str(r[0]) for r in b.fetchall()))
    conn.close()
    print(' | '.join(got))
)PY",
                                          std::to_string(port) + "\n" + cases, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}

// TableValues: table name -> its values, from PeerTableValues' line.
std::map<std::string, std::string> TableValues(int port, const std::vector<std::string>& tables) {
  std::map<std::string, std::string> out;
  const std::string line = PeerTableValues(port, tables) + " ";
  size_t at = 0;
  for (size_t sp; (sp = line.find(' ', at)) != std::string::npos; at = sp + 1) {
    const std::string item = line.substr(at, sp - at);
    const size_t colon = item.find(':');
    if (colon != std::string::npos) out[item.substr(0, colon)] = item.substr(colon + 1);
  }
  return out;
}

// TLogged: where a tagged statement ran, from the server's log: the
// connection of each batch whose text starts with a tag, and the database
// and language each connection logged in with.
struct TLogged {
  std::map<std::string, long long> TagConn;
  std::map<long long, std::string> LoginDatabase, LoginLanguage;

  explicit TLogged(const THostServer& srv) {
    for (const std::string& e : srv.Events("batch")) {
      const std::string text = JsonString(e, "text");
      if (text.rfind("/*", 0) == 0 && text.find("*/") != std::string::npos)
        TagConn[text.substr(0, text.find("*/") + 2)] = JsonNumber(e, "conn");
    }
    for (const std::string& e : srv.Events("login7")) {
      LoginDatabase[JsonNumber(e, "conn")] = JsonString(e, "database");
      LoginLanguage[JsonNumber(e, "conn")] = JsonString(e, "language");
    }
  }
};

// DriverTableValues: the same, read by another session of the driver
// (python3-tds does not log in at 7.1).
std::map<std::string, std::string> DriverTableValues(int port, const std::vector<std::string>& tables) {
  std::map<std::string, std::string> out;
  TSession s;
  EXPECT_EQ(s.Connect(port), 0) << ErrorMessage(s.Connection);
  for (const std::string& t : tables) {
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    const std::u16string sql = u"SELECT v FROM " + Utf16(t) + u" ORDER BY v";
    EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r), 0) << ErrorMessage(c);
    std::string values;
    while (r != nullptr && s.H.DBXReader_Next(r) == 0) {
      int32_t v = 0, isNull = 0;
      EXPECT_EQ(s.H.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
      values += (values.empty() ? "" : ",") + std::to_string(v);
    }
    out[t] = values;
    s.H.DBXBase_Close(c);
  }
  return out;
}

std::string Tag(const char* kind, int n) { return std::string("/*") + kind + " " + std::to_string(n) + "*/"; }

TEST(ExportsAdditionalSessionPeer, AStatementBesideAReaderRunsAsOnTheConnectionsOneSession) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer oracle({"--encryption", "off"});
  THostServer srv74({"--encryption", "off"});
  THostServer srvTls({"--encryption", "off"});  // the driver asks for TLS
  THostServer srv71({"--encryption", "off", "--tds", "7.1"});
  for (const THostServer* srv : {&oracle, &srv74, &srvTls, &srv71}) {
    ASSERT_GT(srv->Port(), 0) << srv->Banner();
    ASSERT_TRUE(MakePaddedTable(srv->Port(), {}, u"kbig", 90, kBigRows));
  }
  // The oracle's lines, one per state and statement.
  std::string cases;
  std::vector<std::string> names;
  for (const TState& state : kStates) {
    for (const TBeside& beside : kBesides) {
      const std::string table = "kx_" + std::to_string(names.size());
      names.push_back(std::string(state.Name) + ", " + beside.Name);
      std::string line = table;
      for (const std::u16string& field : {std::u16string(state.Steps), WithTable(beside.Sql, table),
                                          WithTable(beside.After, table), std::u16string(kProbe),
                                          std::u16string(state.Close)})
        line += "\t" + Utf8Of(field);
      cases += line + "\n";
    }
  }
  const std::vector<std::string> want = OracleLines(oracle.Port(), cases);
  ASSERT_EQ(want.size(), names.size());
  struct TLink {
    const char* Name;
    const THostServer* Server;
    const char16_t* Custom;
  };
  for (const TLink& link : {TLink{"7.4, ", &srv74, u""},
                            TLink{"7.4 over TLS, ", &srvTls, u"Encrypt=True;TrustServerCertificate=True"},
                            TLink{"7.1, ", &srv71, u""}}) {
    const THostServer* srv = link.Server;
    const bool tds71 = srv == &srv71;
    std::vector<std::string> got, tables;
    int n = 0;
    for (const TState& state : kStates) {
      for (const TBeside& beside : kBesides) {
        SCOPED_TRACE(link.Name + names[size_t(n)]);
        const std::string table = "kx_" + std::to_string(n);
        tables.push_back(table);
        TSession s;
        ASSERT_EQ(s.Connect(srv->Port(), {{u"FetchAll", u"False"}, {u"Custom String", link.Custom}}), 0)
            << ErrorMessage(s.Connection);
        EXPECT_EQ(Result(s, WithTable(u"CREATE TABLE %T (v int PRIMARY KEY)", table)), "ok");
        std::vector<std::string> line{Result(s, state.Steps)};
        DBXCommand k = s.NewCommand();
        DBXReader r = nullptr;
        const std::u16string kText = Utf16(Tag("k", n)) + u" " + kBigSelect;
        ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(k, kText.c_str(), &r), 0) << ErrorMessage(k);
        ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
        line.push_back(Result(s, Utf16(Tag("b", n)) + u" " + WithTable(beside.Sql, table)));
        // K's rows are K's, wherever the statement ran.
        int rows = 1;
        DBXStatus st;
        while ((st = s.H.DBXReader_Next(r)) == 0) ++rows;
        EXPECT_EQ(st, DBX_END_OF_DATA) << ErrorMessage(r);
        EXPECT_EQ(rows, kBigRows);
        EXPECT_EQ(s.H.DBXBase_Close(k), 0);
        line.push_back(Result(s, WithTable(beside.After, table)));
        line.push_back(Result(s, kProbe));
        line.push_back(Result(s, state.Close));
        got.push_back([&] {
          std::string joined;
          for (const std::string& part : line) joined += part + " | ";
          return joined;
        }());
        ++n;
      }
    }
    // The rows each case left, as python3-tds reads them (at 7.1 another
    // session of the driver).
    const std::map<std::string, std::string> values =
        tds71 ? DriverTableValues(srv->Port(), tables) : TableValues(srv->Port(), tables);
    const TLogged log(*srv);
    n = 0;
    for (const TState& state : kStates) {
      for (const TBeside& beside : kBesides) {
        SCOPED_TRACE(link.Name + names[size_t(n)]);
        const std::string table = "kx_" + std::to_string(n);
        EXPECT_EQ(got[size_t(n)] + (values.count(table) != 0 ? values.at(table) : "?"), want[size_t(n)]);
        // Where the statement ran.
        const bool own = !tds71 && state.NewLoginHasIt && beside.SessionFree;
        ASSERT_EQ(log.TagConn.count(Tag("k", n)), 1u);
        ASSERT_EQ(log.TagConn.count(Tag("b", n)), 1u);
        const long long kConn = log.TagConn.at(Tag("k", n));
        const long long bConn = log.TagConn.at(Tag("b", n));
        EXPECT_EQ(bConn != kConn, own);
        if (own && bConn != kConn) {
          EXPECT_EQ(log.LoginDatabase.at(bConn), state.Database);
          EXPECT_EQ(log.LoginLanguage.at(bConn), state.Language);
        }
        ++n;
      }
    }
  }
}

// K's text read as the server reads it: a statement word glued to a
// binary constant is a statement (the rest of K's answer runs it, so the
// next statement runs on K's session, after it); a character the server
// may read otherwise (VT, 0x1F, a CR alone ending a "--" comment) makes
// the text no one SELECT, and fails nothing: K runs and gives its rows. A
// word inside a comment, a string or a name is no statement.
TEST(ExportsAdditionalSessionPeer, TheOneSelectCheckReadsTheTextAsTheServerDoes) {
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"kbig", 90, kBigRows));
  struct TLexCase {
    const char* Name;
    const char16_t* K;   // its first result is K's 3,000 rows
    bool OneSelect;      // the next statement runs on a login of its own
    const char* Beside;  // what the next statement reads: DB_NAME() and @@LANGUAGE
  };
  const TLexCase cases[] = {
      {"one SELECT", u"SELECT TOP 3000 id, pad FROM kbig ORDER BY id", true, "master us_english"},
      {"0xUSE", u"SELECT TOP 3000 id, pad FROM kbig ORDER BY id SELECT 0xUSE testdb", false, "testdb us_english"},
      {"0x1fUSE", u"SELECT TOP 3000 id, pad FROM kbig ORDER BY id SELECT 0x1fUSE testdb", false,
       "testdb us_english"},
      {"0xSET LANGUAGE", u"SELECT TOP 3000 id, pad FROM kbig ORDER BY id SELECT 0xSET LANGUAGE Deutsch", false,
       "master Deutsch"},
      {"VT", u"SELECT TOP 3000 id,\vpad FROM kbig ORDER BY id", false, "master us_english"},
      {"0x1F", u"SELECT TOP 3000 id,\x1fpad FROM kbig ORDER BY id", false, "master us_english"},
      {"CR alone ending a comment", u"SELECT TOP 3000 id, pad FROM kbig ORDER BY id -- note\rUSE testdb", false,
       "testdb us_english"},
      {"words in a comment, a string and a name",
       u"SELECT TOP 3000 id, pad, 'USE testdb' AS [SET] FROM kbig /* USE testdb */ ORDER BY id", true,
       "master us_english"},
  };
  int n = 0;
  for (const TLexCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", u"False"}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    const std::u16string kText = Utf16(Tag("k", n)) + u" " + k.K;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, kText.c_str(), &r), 0) << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    EXPECT_EQ(Result(s, Utf16(Tag("b", n)) + u" SELECT DB_NAME() + ' ' + @@LANGUAGE"), k.Beside);
    int rows = 1;
    while (s.H.DBXReader_Next(r) == 0) ++rows;
    EXPECT_EQ(rows, kBigRows);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    // A statement with such a character runs beside a reader too.
    DBXCommand again = s.NewCommand();
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(again, kText.c_str(), &r), 0) << ErrorMessage(again);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    EXPECT_EQ(Result(s, u"SELECT 1 AS a,\v2 AS b"), "1");
    EXPECT_EQ(Result(s, u"SELECT 1 AS a,\x1f" u"2 AS b"), "1");
    // With a parameter marker as well: the markers are found around them.
    for (const char16_t* text : {u"SELECT ? AS a,\v2 AS b", u"SELECT\x1f? AS a"}) {
      DBXCommand p = s.NewCommand();
      ASSERT_EQ(s.H.DBXCommand_Prepare(p, text, 1), 0) << ErrorMessage(p);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(p, 0, u"p", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 10, 0), 0);
      ASSERT_EQ(s.H.DBXWritableRow_SetInt32(p, 0, 7), 0);
      DBXReader pr = nullptr;
      ASSERT_EQ(s.H.DBXCommand_Execute(p, &pr), 0) << ErrorMessage(p);
      ASSERT_EQ(s.H.DBXReader_Next(pr), 0) << ErrorMessage(pr);
      int32_t v = 0;
      int32_t isNull = 1;
      EXPECT_EQ(s.H.DBXRow_GetInt32(pr, 0, &v, &isNull), 0);
      EXPECT_EQ(v, 7);
      EXPECT_EQ(s.H.DBXBase_Close(p), 0);
    }
    EXPECT_EQ(s.H.DBXBase_Close(again), 0);
    const TLogged log(srv);
    ASSERT_EQ(log.TagConn.count(Tag("b", n)), 1u);
    EXPECT_EQ(log.TagConn.at(Tag("b", n)) != log.TagConn.at(Tag("k", n)), k.OneSelect);
    ++n;
  }
}

}  // namespace additionalsession
}  // namespace jvo::test
