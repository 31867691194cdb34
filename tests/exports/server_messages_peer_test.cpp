// The server's messages of one failure one at a time (DBXBase_GetServerMessage
// in its published eleven-argument form, the sending server's name through
// DBXBase_GetServerMessageServer), the count a result set's DONE gave (DBXCommand_GetRowsAffected after the
// rows), and the flag of a column the server gave no name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace {

TEST(ExportsServerMessages, EachMessageOfAFailureWithItsOwnFieldsAndText) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  // A login to a database that does not exist: SQL Server answers 4060,
  // then 18456 (python3-tds and tedious see both, in this order).
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"nosuchdb"}, {u"User_Name", u"sa"},
               {u"Password", u"Loopback#1"}, {u"Server Port", Utf16(std::to_string(srv.Port()))}};
  EXPECT_EQ(s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values()), DBX_FAILURE);
  struct TCase {
    int32_t Number, Level;
    std::u16string Text;
  };
  const TCase messages[] = {
      {4060, 11, u"Cannot open database \"nosuchdb\" requested by the login. The login failed."},
      {18456, 14, u"Login failed for user 'sa'."},
  };
  for (int32_t i = 0; i < 2; ++i) {
    int32_t number = -7, level = -7, state = -7, line = -7, length = -7;
    TGuarded procedure(8), text(200), server(16);
    ASSERT_EQ(s.H.DBXBase_GetServerMessage(s.Connection, i, &number, &level, &state, &line, procedure.Data(), 8,
                                           text.Data(), 200, &length),
              DBX_SUCCESS)
        << i;
    ASSERT_EQ(s.H.DBXBase_GetServerMessageServer(s.Connection, i, server.Data(), 16), DBX_SUCCESS) << i;
    EXPECT_EQ(number, messages[i].Number);
    EXPECT_EQ(level, messages[i].Level);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(line, 1);
    EXPECT_EQ(procedure.Text(), u"");
    EXPECT_EQ(text.Text(), messages[i].Text);
    EXPECT_EQ(length, int32_t(messages[i].Text.size()));
    EXPECT_EQ(server.Text(), u"LOOPBACK");  // the test server's name, as its ERROR tokens carry it
    EXPECT_TRUE(procedure.Intact() && text.Intact() && server.Intact());
  }
  // The first is GetServerError's; a short buffer gets the start of the
  // text and the whole length; null pointers are left alone.
  int32_t number = -7, length = -7;
  EXPECT_EQ(s.H.DBXBase_GetServerError(s.Connection, &number, nullptr, nullptr, nullptr, nullptr, 0), DBX_SUCCESS);
  EXPECT_EQ(number, 4060);
  TGuarded shortText(6), shortServer(5);
  EXPECT_EQ(s.H.DBXBase_GetServerMessage(s.Connection, 1, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                         shortText.Data(), 6, &length),
            DBX_SUCCESS);
  EXPECT_EQ(s.H.DBXBase_GetServerMessageServer(s.Connection, 1, shortServer.Data(), 5), DBX_SUCCESS);
  EXPECT_EQ(s.H.DBXBase_GetServerMessageServer(s.Connection, 1, nullptr, 0), DBX_SUCCESS);
  EXPECT_EQ(shortText.Text(), u"Login");
  EXPECT_EQ(shortServer.Text(), u"LOOP");
  EXPECT_EQ(length, 27);
  EXPECT_TRUE(shortText.Intact() && shortServer.Intact());
  // Past the last message, or before the first: 5, nothing written.
  for (int32_t index : {2, -1}) {
    number = -7;
    TGuarded text(20), server(20);
    EXPECT_EQ(s.H.DBXBase_GetServerMessage(s.Connection, index, &number, nullptr, nullptr, nullptr, nullptr, 0,
                                           text.Data(), 20, nullptr),
              DBX_NOT_SUPPORTED);
    EXPECT_EQ(s.H.DBXBase_GetServerMessageServer(s.Connection, index, server.Data(), 20), DBX_NOT_SUPPORTED);
    EXPECT_EQ(number, -7);
    EXPECT_TRUE(text.Untouched() && server.Untouched());
  }
  // A failure of the library itself has no server messages.
  TDriverSession refused;
  TProps nobody{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"}, {u"User_Name", u"sa"},
                {u"Password", u"Loopback#1"}, {u"Server Port", u"1"}};
  EXPECT_EQ(refused.H.DBXConnection_Connect(refused.Connection, nobody.Count(), nobody.Names(), nobody.Values()),
            DBX_FAILURE);
  EXPECT_EQ(refused.H.DBXBase_GetServerMessage(refused.Connection, 0, &number, nullptr, nullptr, nullptr, nullptr, 0,
                                               nullptr, 0, nullptr),
            DBX_NOT_SUPPORTED);
  EXPECT_EQ(refused.H.DBXBase_GetServerMessageServer(refused.Connection, 0, nullptr, 0), DBX_NOT_SUPPORTED);
}

TEST(ExportsServerMessages, AResultSetsCountAndItsUnnamedColumns) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), DBX_SUCCESS) << ErrorMessage(s.Connection);
  // After the rows of a result set, the count its DONE gave; -1 under SET
  // NOCOUNT ON, where the server gives none. A batch, and a parameterised
  // call, whose count comes in a DONEINPROC before the procedure's end.
  struct TCase {
    const char16_t* Sql;
    int64_t Count;
  };
  const TCase cases[] = {
      {u"SELECT 1 AS a UNION ALL SELECT 2 UNION ALL SELECT 3", 3},
      {u"SELECT 1 AS a WHERE 1 = 0", 0},
      {u"SET NOCOUNT ON; SELECT 1 AS a", -1},
      {u"SET NOCOUNT OFF; EXEC sp_executesql N'SELECT 1 AS a UNION ALL SELECT 2'", 2},
  };
  // A SELECT that assigns a variable is a count of its own: the rows it
  // assigned, as its DONE gives them (python3-tds's rowcount is 1).
  {
    DBXCommand a = s.NewCommand();
    DBXReader none = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(a, u"DECLARE @x int; SELECT @x = 7", &none), DBX_SUCCESS)
        << ErrorMessage(a);
    EXPECT_EQ(none, nullptr);
    int64_t rows = -7;
    EXPECT_EQ(s.H.DBXCommand_GetRowsAffected(a, &rows), DBX_SUCCESS);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(s.H.DBXBase_Close(a), 0);
  }
  DBXCommand c = s.NewCommand();
  for (const TCase& t : cases) {
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, t.Sql, &r), DBX_SUCCESS) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    while (s.H.DBXReader_Next(r) == DBX_SUCCESS) {
    }
    int64_t rows = -7;
    EXPECT_EQ(s.H.DBXCommand_GetRowsAffected(c, &rows), DBX_SUCCESS);
    EXPECT_EQ(rows, t.Count) << std::string(t.Sql, t.Sql + std::char_traits<char16_t>::length(t.Sql));
  }
  // A column without a name: flagged, under the name the driver made up.
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 1 AS _0, 2, 3 AS named", &r), DBX_SUCCESS);
  const bool unnamed[] = {false, true, false};
  for (int32_t i = 0; i < 3; ++i) {
    TGuarded name(DBX_MAX_NAME_UNITS);
    int32_t type = 0, subType = 0, precision = 0, scale = 0, flags = 0;
    int64_t length = 0;
    ASSERT_EQ(s.H.DBXReader_GetColumnMetadata(r, i, name.Data(), &type, &subType, &length, &precision, &scale, &flags),
              DBX_SUCCESS);
    EXPECT_EQ((flags & DBX_COLUMN_UNNAMED) != 0, unnamed[i]) << i;
    EXPECT_FALSE(name.Text().empty()) << i;
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
}

// A SELECT that assigns variables gives the count its DONE carries (the
// rows it assigned over), in each way the driver sends the text: plain,
// with a parameter (sp_executesql) and prepared (executed twice, the second
// time by its handle). python3-tds's rowcount for the same batch, plain and
// with the parameter, judges; it prepares nothing, so the prepared way is
// judged by its parameterised count.
TEST(ExportsServerMessages, AnAssigningSelectCountsAsItsDoneSaysInEveryWay) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), DBX_SUCCESS) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE assign_src (a int); INSERT INTO assign_src VALUES (1), (2), (3)"), 0);
  }
  // %V: the value 7, as a literal or as the parameter.
  const std::string batches[] = {
      "DECLARE @x int; SELECT @x = %V",
      "DECLARE @x int; SELECT @x = %V + a FROM assign_src",
      "DECLARE @x int; SELECT @x = %V WHERE 1 = 0",
      "DECLARE @x int, @y int; SELECT @x = %V, @y = a FROM assign_src WHERE a > 1",
  };
  auto with = [](std::string sql, const char* value) { return sql.replace(sql.find("%V"), 2, value); };
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const std::string& b : batches) input += with(b, "7") + "\n" + with(b, "%s") + "\n";
  int status = -1;
  const std::string oracle = RunPythonScript(R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
for plain, marked in zip(lines[1::2], lines[2::2]):
    cur.execute(plain)
    sys.stdout.write(str(cur.rowcount) + ' ')
    cur.execute(marked, (7,))
    sys.stdout.write(str(cur.rowcount) + '\n')
)PY",
                                             input, &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> theirs = SplitLines(oracle);
  ASSERT_GE(theirs.size(), std::size(batches)) << oracle;
  for (const bool prepared : {false, true}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared ? u"True" : u"False"}}), DBX_SUCCESS)
        << ErrorMessage(s.Connection);
    for (size_t i = 0; i < std::size(batches); ++i) {
      SCOPED_TRACE(batches[i] + (prepared ? " (Prepared)" : ""));
      // The count of one run: Execute's result is the count, and the last.
      auto count = [&](DBXCommand c, DBXStatus executed, DBXReader r) {
        EXPECT_EQ(executed, DBX_SUCCESS) << ErrorMessage(c);
        EXPECT_EQ(r, nullptr);
        int64_t rows = -7;
        EXPECT_EQ(s.H.DBXCommand_GetRowsAffected(c, &rows), DBX_SUCCESS);
        DBXReader next = nullptr;
        EXPECT_EQ(s.H.DBXCommand_GetNextReader(c, &next), DBX_NO_MORE_RESULTS);
        return std::to_string(rows);
      };
      std::string ours;
      DBXCommand c = s.NewCommand();
      DBXReader r = nullptr;
      if (!prepared) {
        const std::u16string plain = Utf16(with(batches[i], "7"));
        const DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, plain.c_str(), &r);
        ours += count(c, st, r) + " ";
      }
      const std::u16string marked = Utf16(with(batches[i], "?"));
      ASSERT_EQ(s.H.DBXCommand_Prepare(c, marked.c_str(), 1), 0) << ErrorMessage(c);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"v", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      for (int run = 0; run < (prepared ? 2 : 1); ++run) {
        ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, 7), 0) << ErrorMessage(c);
        r = nullptr;
        const DBXStatus st = s.H.DBXCommand_Execute(c, &r);
        ours += count(c, st, r) + (run == 0 && !prepared ? "" : " ");
      }
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
      const std::string& want = theirs[i];
      const std::string param = want.substr(want.find(' ') + 1);
      EXPECT_EQ(ours, prepared ? param + " " + param + " " : want) << oracle;
    }
  }
}

// The informational messages of a batch (PRINT, RAISERROR of severity 0 to
// 10) through the trace callback, as python3-tds reads them from the same
// batch: in the ordinary run, on a connection of the command's own
// (FetchAll off, another command's reader holding the session) and under
// MARS, each message once and in the server's order.
constexpr const char* kMessagesOracle = R"PY(
import sys, pytds
port, sql = sys.stdin.read().split('\n', 1)
conn = pytds.connect(dsn='127.0.0.1', port=int(port), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
cur.execute(sql.strip())
seen = []
while True:
    seen += [m['message'] for m in cur._session.messages if m['severity'] <= 10]
    del cur._session.messages[:]
    if cur.description: cur.fetchall()
    if not cur.nextset(): break
seen += [m['message'] for m in cur._session.messages if m['severity'] <= 10]
for m in seen: print(m)
)PY";

struct TTraced {
  std::vector<std::string> Texts;
};
int32_t CollectMisc(void* handle, int64_t category, const char16_t* text) {
  if (category == 128 && text != nullptr) static_cast<TTraced*>(handle)->Texts.push_back(Utf8Of(text));
  return 0;
}

TEST(ExportsServerMessages, InformationalMessagesReachTheTraceCallbackOnEveryConnection) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--mars"});
  ASSERT_GT(srv.Port(), 0);
  std::string sql = "PRINT 'note'";
  for (int severity = 0; severity <= 10; ++severity)
    sql += "; RAISERROR('low " + std::to_string(severity) + "', " + std::to_string(severity) + ", 1)";
  sql += "; SELECT 1 AS a; PRINT 'after'";
  int status = -1;
  const std::string oracle = RunPythonScript(kMessagesOracle, std::to_string(srv.Port()) + "\n" + sql, &status);
  ASSERT_EQ(status, 0) << oracle;
  std::vector<std::string> theirs;
  for (const std::string& line : SplitLines(oracle))
    if (!line.empty()) theirs.push_back(line);
  ASSERT_EQ(theirs.size(), 13u) << oracle;
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE th (id int)"), 0);
    std::u16string values = u"INSERT INTO th VALUES (0)";
    for (int i = 1; i < 1000; ++i) values += u", (" + Utf16(std::to_string(i)) + u")";
    ASSERT_EQ(s.Run(values.c_str()), 0);
  }
  struct TSetting {
    const char* Name;
    const char16_t* FetchAll;
    const char16_t* Custom;
    bool Held;
  };
  const TSetting settings[] = {{"ordinary", u"True", u"", false},
                               {"connection of its own", u"False", u"", true},
                               {"MARS", u"False", u"MultipleActiveResultSets=True", true}};
  for (const TSetting& t : settings) {
    SCOPED_TRACE(t.Name);
    TDriverSession s;
    TTraced traced;
    ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, &traced, &CollectMisc), 0);
    ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", t.FetchAll}, {u"Custom String", t.Custom}}), 0)
        << ErrorMessage(s.Connection);
    DBXCommand holder = s.NewCommand();
    if (t.Held) {
      // A reader with rows to come holds the session.
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(holder, u"SELECT id FROM th ORDER BY id", &r), 0)
          << ErrorMessage(holder);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0);
    }
    traced.Texts.clear();
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    DBXStatus step = s.H.DBXCommand_ExecuteImmediate(c, Utf16(sql).c_str(), &r);
    for (int guard = 0; step == 0 && guard < 20; ++guard) {
      while (r != nullptr && s.H.DBXReader_Next(r) == 0) {
      }
      r = nullptr;
      step = s.H.DBXCommand_GetNextReader(c, &r);
    }
    EXPECT_EQ(step, DBX_NO_MORE_RESULTS) << ErrorMessage(c);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    EXPECT_EQ(traced.Texts, theirs);
    EXPECT_EQ(s.H.DBXBase_Close(holder), 0);
  }
}

}  // namespace
}  // namespace jvo::test
