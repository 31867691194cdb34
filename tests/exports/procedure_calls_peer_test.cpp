// A procedure call reports what the server did: its outputs and return
// value whatever names the host gave the parameters (the procedure's own,
// none, empty texts) and wherever it described the return value, with the
// Prepared option off and on. python3-tds's positional callproc of the same
// call is the judge; the row the procedure inserts shows that the call ran
// once per execute, no more and no less.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/marker_texts.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::procedure_calls {
namespace {

constexpr const char* kProc =
    "CREATE PROCEDURE pcall @a int, @b nvarchar(20) OUTPUT, @c int OUTPUT AS BEGIN "
    "INSERT INTO pcall_log VALUES (@a); SET @b = @b + N'!'; SET @c = @a * 2; RETURN 15 END";

// The oracle: the port on standard input; it calls the procedure with 5 and
// 'hi' by position and prints "b|c|return status".
constexpr const char* kOracle = R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
out = cur.callproc('pcall', (5, pytds.output(value='hi', param_type='nvarchar(20)'), pytds.output(param_type='int')))
while cur.nextset():
    pass
print('%s|%s|%s' % (out[1], out[2], cur.get_proc_return_status()))
)PY";

// The parameters as the host describes them: the procedure's three and, at
// ReturnAt (-1: none), the return value; names as Names says.
enum TNames { nProcedure, nNull, nEmpty };
struct TCallCase {
  const char* Name;
  TNames Names;
  int32_t ReturnAt;
};
const TCallCase kCases[] = {
    {"named, return first", nProcedure, 0},
    {"named, return last", nProcedure, 3},
    {"named, return between", nProcedure, 2},
    {"null names, return first", nNull, 0},
    {"null names, return between", nNull, 1},
    {"null names, no return", nNull, -1},
    {"empty names, return first", nEmpty, 0},
    {"empty names, return last", nEmpty, 3},
};

int64_t LoggedRows(TDriverSession& s) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  int64_t count = -1;
  int32_t isNull = 0;
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT CAST(COUNT(*) AS bigint) FROM pcall_log", &r), 0)
      << ErrorMessage(c);
  if (r != nullptr && s.H.DBXReader_Next(r) == 0) {
    EXPECT_EQ(s.H.DBXRow_GetInt64(r, 0, &count, &isNull), 0);
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  return count;
}

// CallOutcome: the call made on a command of Type running Text (the
// procedure's name, or a call text with markers) with the parameters of
// Names and ReturnAt, a = 5 and b = 'hi'; its outputs as the oracle prints
// them ("15" for a return value not described).
std::string CallOutcome(TDriverSession& s, const char16_t* type, const char16_t* text, TNames names,
                        int32_t returnAt) {
  // The host's ordinals: the procedure's parameters in order, the return
  // value put in at ReturnAt.
  struct TParam {
    const char16_t* Name;
    int32_t Direction, Type;
    int64_t Size;
  };
  std::vector<TParam> params = {{u"@a", DBX_PARAM_IN, DBX_TYPE_INT32, 4},
                                {u"@b", DBX_PARAM_INOUT, DBX_TYPE_WIDESTRING, 42},
                                {u"@c", DBX_PARAM_OUT, DBX_TYPE_INT32, 4}};
  if (returnAt >= 0)
    params.insert(params.begin() + returnAt, TParam{u"@RETURN_VALUE", DBX_PARAM_RETURN, DBX_TYPE_INT32, 4});
  int32_t a = -1, b = -1, c = -1, ret = -1;
  DBXCommand cmd = s.NewCommand(type);
  std::string ours = "fail";
  if (s.H.DBXCommand_Prepare(cmd, text, int32_t(params.size())) != 0) {
    ADD_FAILURE() << ErrorMessage(cmd);
    EXPECT_EQ(s.H.DBXBase_Close(cmd), 0);
    return ours;
  }
  for (int32_t i = 0; i < int32_t(params.size()); ++i) {
    const TParam& p = params[size_t(i)];
    const char16_t* name = names == nProcedure ? p.Name : names == nNull ? nullptr : u"";
    EXPECT_EQ(s.H.DBXParameterRow_SetParameterType(cmd, i, name, 0, p.Direction, p.Type, 0, p.Size, 0, 0), 0);
    if (p.Direction == DBX_PARAM_RETURN) ret = i;
    else if (p.Name[1] == u'a') a = i;
    else if (p.Name[1] == u'b') b = i;
    else c = i;
  }
  EXPECT_EQ(s.H.DBXWritableRow_SetInt32(cmd, a, 5), 0) << ErrorMessage(cmd);
  EXPECT_EQ(s.H.DBXWritableRow_SetWideString(cmd, b, u"hi", 2), 0) << ErrorMessage(cmd);
  DBXReader r = nullptr;
  if (s.H.DBXCommand_Execute(cmd, &r) != 0) {
    ours += ": " + ErrorMessage(cmd);
    EXPECT_EQ(s.H.DBXBase_Close(cmd), 0);
    return ours;
  }
  // The outputs follow the procedure's own results (its INSERT's count is
  // one where the host's text runs it).
  DBXStatus step = 0;
  for (int guard = 0; step == 0 && guard < 10; ++guard) {
    r = nullptr;
    step = s.H.DBXCommand_GetNextReader(cmd, &r);
  }
  EXPECT_EQ(step, DBX_NO_MORE_RESULTS) << ErrorMessage(cmd);
  int32_t isNull = -1;
  TBytesGuarded textOut{42}, number{4}, returned{4};
  EXPECT_EQ(s.H.DBXRow_GetWideString(cmd, b, textOut.As<char16_t>(), &isNull), 0) << ErrorMessage(cmd);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(s.H.DBXRow_GetInt32(cmd, c, number.As<int32_t>(), &isNull), 0) << ErrorMessage(cmd);
  EXPECT_EQ(isNull, 0);
  ours = Utf8Of(textOut.As<char16_t>()) + "|" + std::to_string(*number.As<int32_t>()) + "|";
  if (ret >= 0) {
    EXPECT_EQ(s.H.DBXRow_GetInt32(cmd, ret, returned.As<int32_t>(), &isNull), 0) << ErrorMessage(cmd);
    EXPECT_EQ(isNull, 0);
    ours += std::to_string(*returned.As<int32_t>());
  } else {
    ours += "15";  // no return value described: nothing to compare
  }
  EXPECT_TRUE(textOut.Intact() && number.Intact() && returned.Intact());
  EXPECT_EQ(s.H.DBXBase_Close(cmd), 0);
  return ours + "\n";
}

TEST(ExportsProcedureCallsPeer, OutputsAndReturnValueWhateverTheNamesAndWhereverTheReturnIs) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--procedure", kProc});
  ASSERT_GT(srv.Port(), 0);
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE pcall_log (a int)"), 0);
  }
  int status = -1;
  const std::string oracle = RunPythonScript(kOracle, std::to_string(srv.Port()), &status);
  ASSERT_EQ(status, 0) << oracle;
  ASSERT_EQ(oracle, "hi!|10|15\n");

  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    for (const TCallCase& k : kCases) {
      SCOPED_TRACE(std::string(k.Name) + (prepared[0] == u'T' ? ", Prepared=True" : ", Prepared=False"));
      const int64_t before = LoggedRows(s);
      EXPECT_EQ(CallOutcome(s, u"Dbx.StoredProcedure", u"pcall", k.Names, k.ReturnAt), oracle);
      EXPECT_EQ(LoggedRows(s), before + 1);
    }
  }
}

// At TDS 7.1 as at 7.4 an output whose parameter the host gave no name (or
// a name the procedure's own does not match) is found by its ordinal in the
// call: a stored procedure's unnamed parameters, "EXEC p ?, ?, ?" and the
// escape and "? =" call texts. The server's log shows the one call by
// name with unnamed values, so the server named each output after the
// procedure's parameter; the procedure ran once, and python3-tds's
// callproc (at 7.4: it does not log in at 7.1 here) is the judge of the
// values.
TEST(ExportsProcedureCallsPeer, AtTds71UnnamedOutputsAreFoundByTheirOrdinal) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv74({"--procedure", kProc});
  THostServer srv({"--tds", "7.1", "--procedure", kProc});
  ASSERT_GT(srv74.Port(), 0);
  ASSERT_GT(srv.Port(), 0);
  for (const THostServer* server : {&srv74, &srv}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(server->Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE pcall_log (a int)"), 0);
  }
  int status = -1;
  const std::string oracle = RunPythonScript(kOracle, std::to_string(srv74.Port()), &status);
  ASSERT_EQ(status, 0) << oracle;
  ASSERT_EQ(oracle, "hi!|10|15\n");
  const struct {
    const char16_t* Type;
    const char16_t* Text;
    TNames Names;
    int32_t ReturnAt;
  } cases[] = {
      {u"Dbx.StoredProcedure", u"pcall", nNull, 0},
      {u"Dbx.StoredProcedure", u"pcall", nEmpty, -1},
      {u"Dbx.StoredProcedure", u"pcall", nProcedure, 3},
      {u"Dbx.SQL", u"EXEC pcall ?, ?, ?", nNull, -1},
      {u"Dbx.SQL", u"{? = call pcall(?, ?, ?)}", nNull, 0},
      {u"Dbx.SQL", u"EXEC ? = pcall ?, ?, ?", nEmpty, 0},
  };
  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    for (const auto& k : cases) {
      SCOPED_TRACE(Utf8Of(k.Text) + " names " + std::to_string(int(k.Names)) + " return at " +
                   std::to_string(k.ReturnAt) + (prepared[0] == u'T' ? ", Prepared=True" : ", Prepared=False"));
      const int64_t before = LoggedRows(s);
      const size_t sent = srv.Events("rpc").size();
      EXPECT_EQ(CallOutcome(s, k.Type, k.Text, k.Names, k.ReturnAt), oracle);
      EXPECT_EQ(LoggedRows(s), before + 1);
      const std::vector<std::string> rpcs = srv.Events("rpc");
      ASSERT_EQ(rpcs.size(), sent + 1);
      const std::string& call = rpcs.back();
      EXPECT_EQ(JsonString(call, "name"), "pcall") << call;
      if (k.Names != nProcedure) {
        const size_t params = call.find("\"params\": [");
        ASSERT_NE(params, std::string::npos) << call;
        // Every value unnamed: the server names each output.
        size_t named = 0, unnamed = 0;
        for (size_t at = call.find("{\"name\": \"", params); at != std::string::npos;
             at = call.find("{\"name\": \"", at + 1))
          ++(call.compare(at, 11, "{\"name\": \"\"") == 0 ? unnamed : named);
        EXPECT_EQ(named, 0u) << call.substr(0, 600);
        EXPECT_EQ(unnamed, 3u) << call.substr(0, 600);
      }
    }
  }
}

// A described input parameter the host never set is left out of the call,
// so that the procedure's default applies, wherever it stands (the values
// after it go by name); without a name to send the others by, the call is
// refused naming it. python3-tds's callproc by name is the judge. A
// parameter is described by GetParameterType before any value is set.
constexpr const char* kDefaultsProc = "CREATE PROCEDURE pdef @a int = 1, @b int = 2 AS SELECT @a AS a, @b AS b";
constexpr const char* kDefaultsOracle = R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
for params in ({'@a': 5, '@b': 6}, {'@b': 6}, {'@a': 5}, {}):
    cur.callproc('pdef', params)
    print('/'.join(str(v) for v in cur.fetchall()[0]))
    while cur.nextset():
        pass
)PY";

TEST(ExportsProcedureCallsPeer, AnUnsetInParameterTakesTheProceduresDefault) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--procedure", kDefaultsProc});
  ASSERT_GT(srv.Port(), 0);
  int status = -1;
  const std::string oracle = RunPythonScript(kDefaultsOracle, std::to_string(srv.Port()), &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> expected = SplitLines(oracle);
  ASSERT_EQ(expected, (std::vector<std::string>{"5/6", "1/6", "5/2", "1/2"}));
  const struct {
    bool SetA, SetB;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(expected[i] + (prepared[0] == u'T' ? ", Prepared=True" : ", Prepared=False"));
      DBXCommand cmd = s.NewCommand(u"Dbx.StoredProcedure");
      ASSERT_EQ(s.H.DBXCommand_Prepare(cmd, u"pdef", 2), 0) << ErrorMessage(cmd);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(cmd, 0, u"@a", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(cmd, 1, u"@b", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      int32_t type = -1, subType = -1, scale = -1, nullable = 0;
      int64_t size = -1, precision = -1;
      ASSERT_EQ(s.H.DBXCommand_GetParameterType(cmd, 1, &type, &subType, &size, &precision, &scale, &nullable), 0);
      EXPECT_EQ(type, DBX_TYPE_INT32);
      EXPECT_EQ(nullable, -1);  // no value yet
      if (cases[i].SetA) {
        ASSERT_EQ(s.H.DBXWritableRow_SetInt32(cmd, 0, 5), 0) << ErrorMessage(cmd);
      }
      if (cases[i].SetB) {
        ASSERT_EQ(s.H.DBXWritableRow_SetInt32(cmd, 1, 6), 0) << ErrorMessage(cmd);
      }
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_Execute(cmd, &r), 0) << ErrorMessage(cmd);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0);
      int32_t a = 0, b = 0, isNull = 0;
      EXPECT_EQ(s.H.DBXRow_GetInt32(r, 0, &a, &isNull), 0);
      EXPECT_EQ(s.H.DBXRow_GetInt32(r, 1, &b, &isNull), 0);
      EXPECT_EQ(std::to_string(a) + "/" + std::to_string(b), expected[i]);
      EXPECT_EQ(s.H.DBXBase_Close(cmd), 0);
    }
    // Unnamed: the later value cannot go by name; the unset one is named
    // in the refusal, and nothing reaches the server.
    DBXCommand cmd = s.NewCommand(u"Dbx.StoredProcedure");
    ASSERT_EQ(s.H.DBXCommand_Prepare(cmd, u"pdef", 2), 0) << ErrorMessage(cmd);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(cmd, 0, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(cmd, 1, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    ASSERT_EQ(s.H.DBXWritableRow_SetInt32(cmd, 1, 6), 0) << ErrorMessage(cmd);
    const size_t before = srv.Events("rpc").size();
    DBXReader r = nullptr;
    EXPECT_EQ(s.H.DBXCommand_Execute(cmd, &r), DBX_FAILURE);
    EXPECT_NE(ErrorMessage(cmd).find("parameter 0"), std::string::npos) << ErrorMessage(cmd);
    EXPECT_EQ(srv.Events("rpc").size(), before);
    EXPECT_EQ(s.H.DBXBase_Close(cmd), 0);
  }
}

// A text with parameters that begins with "EXEC name;" is a batch whose
// first statement calls the procedure (";" ends the statement; ";n" would
// name an overload): its results come as python3-tds reads the same
// batch, the procedure's result, then the later statement's.
constexpr const char* kBatchOracle = R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
cur.execute('EXEC pselect; SELECT %s AS p', (5,))
out = []
while True:
    out.append(','.join(str(r[0]) for r in cur.fetchall()))
    if not cur.nextset(): break
print('|'.join(out))
)PY";

TEST(ExportsProcedureCallsPeer, ATextBeginningWithACallAndAStatementEndIsABatch) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--procedure", "CREATE PROCEDURE pselect AS SELECT 41 AS a UNION ALL SELECT 42"});
  ASSERT_GT(srv.Port(), 0);
  int status = -1;
  const std::string oracle = RunPythonScript(kBatchOracle, std::to_string(srv.Port()), &status);
  ASSERT_EQ(status, 0) << oracle;
  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    ASSERT_EQ(s.H.DBXCommand_Prepare(c, u"EXEC pselect; SELECT ? AS p", 1), 0) << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, 5), 0);
    DBXReader r = nullptr;
    DBXStatus step = s.H.DBXCommand_Execute(c, &r);
    std::string mine;
    for (int guard = 0; step == 0 && guard < 10; ++guard) {
      std::string rows;
      while (r != nullptr && s.H.DBXReader_Next(r) == 0) {
        int32_t v = -1, isNull = 0;
        EXPECT_EQ(s.H.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
        rows += (rows.empty() ? "" : ",") + std::to_string(v);
      }
      mine += (mine.empty() ? "" : "|") + rows;
      r = nullptr;
      step = s.H.DBXCommand_GetNextReader(c, &r);
    }
    EXPECT_EQ(step, DBX_NO_MORE_RESULTS) << ErrorMessage(c);
    EXPECT_EQ(mine, SplitLines(oracle)[0]) << "Prepared=" << Utf8Of(prepared);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

// ---- a call text with a return value and "@name" arguments ----

// The procedure: its arguments as a row, and a return value that tells them
// apart.
constexpr const char* kReturnProc =
    "CREATE PROCEDURE pret @a int = NULL, @b int = NULL AS BEGIN SELECT @a AS a, @b AS b; "
    "RETURN ISNULL(@a, 0) * 10 + ISNULL(@b, 0) END";

// The oracle: the port, then a text a line; python3-tds runs each through
// sp_executesql as its execute sends a text with named values, r declared
// an int OUTPUT (execute leaves OUTPUT out of its declarations), a = 1 and
// b = 2, and prints its result sets (rows ","-, columns "/"-separated, sets
// ";"-separated) and r's value after "|", or "E" when the server refused
// it.
constexpr const char* kReturnOracle = R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
for text in lines[1:]:
    if not text:
        continue
    sets = []
    try:
        r = pytds.output(param_type='int')
        cur.callproc('sp_executesql', {'@stmt': text, '@params': '@r int OUTPUT, @a int, @b int', '@r': r,
                                       '@a': 1, '@b': 2})
        while True:
            if cur.description:
                sets.append(','.join('/'.join(str(c) for c in row) for row in cur.fetchall()))
            if not cur.nextset():
                break
        outs = [p.value for p in cur._session.output_params.values()]
        print(';'.join(sets) + '|' + ','.join(str(v) for v in outs))
    except pytds.Error:
        print('E')
)PY";

// A text "EXEC @r = p @x, @y" with the host's parameters r (the return
// value), a and b is the command's own call only where each "@name" is the
// host's parameter of that place (the result's too); any other such text is
// the batch it is, and the server reads its names: "@b, @a" gives a the
// value of b, an undeclared name is the server's error, and a batch with
// more statements runs with r an output of the batch as python3-tds sends
// it. python3-tds executing the same text with the same named values is the
// judge, with Prepared off and on; the server's log shows which went as the
// procedure's call.
TEST(ExportsProcedureCallsPeer, ACallTextWithAReturnValueGoesByItsArgumentNames) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--procedure", kReturnProc});
  ASSERT_GT(srv.Port(), 0);
  const struct {
    const char* Text;
    bool Call;  // sent as the procedure's call
  } cases[] = {
      {"EXEC @r = pret @a, @b", true},
      {"EXEC @R = pret @A, @B", true},
      {"EXEC @r = pret @b, @a", false},
      {"EXEC @r = pret @b", false},
      {"EXEC @r = pret @a", false},
      {"EXEC @x = pret @a, @b", false},
      {"EXEC @r = pret @nosuch1, @nosuch2", false},
      {"EXEC @r = pret @a = @b, @b = @a", false},
      {"EXEC @r = pret @b; SELECT @r AS r", false},
      {"EXEC @r = pret @a, @b; SELECT @r + 1 AS r", false},
  };
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const auto& k : cases) input += std::string(k.Text) + "\n";
  int status = -1;
  const std::string oracle = RunPythonScript(kReturnOracle, input, &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> expected = SplitLines(oracle);
  ASSERT_GE(expected.size(), std::size(cases)) << oracle;
  // The judge tells the orders apart.
  ASSERT_EQ(expected[0], "1/2|12");
  ASSERT_EQ(expected[2], "2/1|21");
  ASSERT_EQ(expected[6], "E");
  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(std::string(cases[i].Text) + (prepared[0] == u'T' ? ", Prepared=True" : ", Prepared=False"));
      DBXCommand c = s.NewCommand();
      ASSERT_EQ(s.H.DBXCommand_Prepare(c, Utf16(cases[i].Text).c_str(), 3), 0) << ErrorMessage(c);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"r", 0, DBX_PARAM_RETURN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 1, u"a", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 2, u"b", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 1, 1), 0) << ErrorMessage(c);
      ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 2, 2), 0) << ErrorMessage(c);
      const size_t before = srv.Events("rpc").size();
      DBXReader r = nullptr;
      DBXStatus step = s.H.DBXCommand_Execute(c, &r);
      std::string sets;
      for (int guard = 0; step == 0 && guard < 10; ++guard) {
        int32_t columns = 0;
        if (r != nullptr && s.H.DBXReader_GetColumnCount(r, &columns) == 0 && columns > 0) {
          std::string rows;
          while (s.H.DBXReader_Next(r) == 0) {
            if (!rows.empty()) rows += ",";
            for (int32_t col = 0; col < columns; ++col) {
              int32_t v = 0, isNull = 0;
              EXPECT_EQ(s.H.DBXRow_GetInt32(r, col, &v, &isNull), 0);
              rows += (col > 0 ? "/" : "") + (isNull ? std::string("None") : std::to_string(v));
            }
          }
          sets += (sets.empty() ? "" : ";") + rows;
        }
        r = nullptr;
        step = s.H.DBXCommand_GetNextReader(c, &r);
      }
      std::string ours = "E";
      if (step == DBX_NO_MORE_RESULTS) {
        int32_t v = 0, isNull = 0;
        EXPECT_EQ(s.H.DBXRow_GetInt32(c, 0, &v, &isNull), 0) << ErrorMessage(c);
        ours = sets + "|" + (isNull ? std::string("None") : std::to_string(v));
      }
      EXPECT_EQ(ours, expected[i]) << ErrorMessage(c);
      EXPECT_EQ(CallsSince(srv.Events("rpc"), before),
                cases[i].Call ? std::vector<std::string>{"pret"} : std::vector<std::string>{});
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    }
  }
}

// ---- a procedure's own counts ----

// The procedure: statements with counts before and after its result set,
// and statements without one between them. Each call leaves the table as
// it found it (empty), so every call gives the same counts.
constexpr const char* kCountingProc =
    "CREATE PROCEDURE pcount @a int AS BEGIN INSERT INTO pcount_t VALUES (@a); "
    "UPDATE pcount_t SET a = a WHERE a = @a; SELECT a FROM pcount_t WHERE a = @a; SET NOCOUNT ON; "
    "INSERT INTO pcount_t VALUES (@a); SET NOCOUNT OFF; DELETE FROM pcount_t WHERE a = @a END";

// The oracle: python3-tds runs each text of the input (the statement text
// and, when it has one, its parameter's value after a tab) and prints its
// results in order, each a count ("n3") or a result set's values ("r:5,6"),
// joined by '|'. A result is a result set when python3-tds described a new
// one for it, else the count it stopped at.
constexpr const char* kCountingOracle = R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
for line in (l for l in lines[1:] if l):
    parts = line.split('\t')
    if len(parts) > 1: cur.execute(parts[0], (int(parts[1]),))
    else: cur.execute(parts[0])
    out, seen = [], None
    while True:
        info = cur._session.res_info
        if info is not None and info is not seen:
            out.append('r:' + ','.join(str(r[0]) for r in cur.fetchall()))
        else:
            out.append('n%d' % cur.rowcount)
        seen = info
        if not cur.nextset(): break
    print('|'.join(out))
)PY";

// A procedure's own statements' counts are results in the server's order
// wherever the host's text runs it: EXEC with its arguments in a batch,
// the same with a parameter (sent as the procedure's call), inside a batch
// sent with parameters (sp_executesql), each with the Prepared option off
// and on. python3-tds gives the same results for the same texts. The test
// server ends a procedure's statements with DONEINPROC on every path, as
// SQL Server does (MS-TDS 2.2.7.7), also when a batch runs the procedure.
TEST(ExportsProcedureCallsPeer, AProceduresOwnCountsAreResultsOnEveryPathAsPytdsGivesThem) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--procedure", kCountingProc});
  ASSERT_GT(srv.Port(), 0);
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE pcount_t (a int)"), 0);
  }
  struct TPath {
    const char* Name;
    const char16_t* Text;  // the host's text
    bool Parameter;        // one int parameter, 11
    const char* Peer;      // python3-tds's text (%s: the parameter)
  };
  const TPath paths[] = {
      {"batch", u"EXEC pcount 11", false, "EXEC pcount 11"},
      {"EXEC text sent as the call", u"EXEC pcount ?", true, "EXEC pcount %s"},
      {"batch with parameters", u"EXEC pcount ?; SELECT 5 AS five", true, "EXEC pcount %s; SELECT 5 AS five"},
      {"batch with parameters, the call second", u"SELECT ? AS p; EXEC pcount 11", true,
       "SELECT %s AS p; EXEC pcount 11"},
  };
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const TPath& p : paths) input += std::string(p.Peer) + (p.Parameter ? "\t11\n" : "\n");
  int status = -1;
  const std::string oracle = RunPythonScript(kCountingOracle, input, &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> theirs = SplitLines(oracle);
  ASSERT_EQ(theirs.size(), std::size(paths)) << oracle;
  ASSERT_EQ(theirs[0], "n1|n1|r:11|n2") << "python3-tds gives the procedure's counts";

  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    for (size_t i = 0; i < std::size(paths); ++i) {
      const TPath& p = paths[i];
      SCOPED_TRACE(std::string(p.Name) + (prepared[0] == u'T' ? ", Prepared=True" : ", Prepared=False"));
      DBXCommand c = s.NewCommand();
      ASSERT_EQ(s.H.DBXCommand_Prepare(c, p.Text, p.Parameter ? 1 : 0), 0) << ErrorMessage(c);
      if (p.Parameter) {
        ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0),
                  0);
        ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, 11), 0) << ErrorMessage(c);
      }
      DBXReader r = nullptr;
      DBXStatus step = s.H.DBXCommand_Execute(c, &r);
      std::string mine;
      for (int guard = 0; step == 0 && guard < 20; ++guard) {
        std::string item;
        if (r != nullptr) {
          item = "r:";
          for (bool first = true; s.H.DBXReader_Next(r) == 0; first = false) {
            int32_t v = -1, isNull = 0;
            EXPECT_EQ(s.H.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
            item += (first ? "" : ",") + std::to_string(v);
          }
        } else {
          int64_t rows = -7;
          EXPECT_EQ(s.H.DBXCommand_GetRowsAffected(c, &rows), 0);
          item = "n" + std::to_string(rows);
        }
        mine += (mine.empty() ? "" : "|") + item;
        r = nullptr;
        step = s.H.DBXCommand_GetNextReader(c, &r);
      }
      EXPECT_EQ(step, DBX_NO_MORE_RESULTS) << ErrorMessage(c);
      EXPECT_EQ(mine, theirs[i]);
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    }
  }
}

}  // namespace
}  // namespace jvo::test::procedure_calls
