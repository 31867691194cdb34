// A command executed again reads what changed since its last execution:
// what the driver keeps between executions (the statement with its
// markers named, a procedure's call text, a text value in its code page)
// follows a new text, new parameter names, types and directions, a new
// Prepare and a new value of the same length, with the Prepared option
// off and on; the server's answers and python3-tds reading the stored rows
// are the judges. And at TDS 7.1, where there is no MAX type, a text goes
// as VARCHAR or TEXT by the bytes it takes in the database's code page.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"

namespace jvo::test::repeated_execution {
namespace {

const char16_t* const kPrepared[] = {u"False", u"True"};

// TStep: one execution of the same command: a Prepare first when Sql is
// set; each parameter described (Name, Type) when Params is set; the
// values set by Set; Expected the row read ("a|b", each column as text) or
// "fail: " and the message.
struct TStep {
  const char* What;
  const char16_t* Sql;
  std::vector<std::pair<const char16_t*, int32_t>> Params;
  std::function<void(TDriverHost&, DBXCommand)> Set;
  std::string Expected;
};

std::string RowText(TDriverSession& s, DBXReader r) {
  std::string out;
  int32_t columns = 0;
  EXPECT_EQ(s.H.DBXReader_GetColumnCount(r, &columns), 0);
  if (s.H.DBXReader_Next(r) != 0) return "no row";
  for (int32_t i = 0; i < columns; ++i) {
    int32_t number = 0, isNull = 0;
    std::string value;
    if (s.H.DBXRow_GetInt32(r, i, &number, &isNull) == 0) {
      value = std::to_string(number);
    } else {
      TGuarded b(200);
      EXPECT_EQ(s.H.DBXRow_GetWideString(r, i, b.Data(), &isNull), 0) << ErrorMessage(r);
      value = Utf8Of(b.Text());
    }
    out += (i == 0 ? "" : "|") + (isNull != 0 ? std::string("NULL") : value);
  }
  return out;
}

void RunSteps(TDriverSession& s, DBXCommand c, const std::vector<TStep>& steps) {
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    if (step.Sql != nullptr) {
      ASSERT_EQ(s.H.DBXCommand_Prepare(c, step.Sql, int32_t(step.Params.size())), 0) << ErrorMessage(c);
    }
    for (size_t i = 0; i < step.Params.size(); ++i) {
      const auto& [name, type] = step.Params[i];
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, int32_t(i), name, 0, DBX_PARAM_IN, type, 0,
                                                     type == DBX_TYPE_INT32 ? 4 : 40, 0, 0),
                0);
    }
    step.Set(s.H, c);
    DBXReader r = nullptr;
    std::string row;
    if (s.H.DBXCommand_Execute(c, &r) != 0)
      row = "fail: " + ErrorMessage(c);
    else
      row = r != nullptr ? RowText(s, r) : "no reader";
    EXPECT_EQ(row, step.Expected);
  }
}

std::function<void(TDriverHost&, DBXCommand)> IntAndText(int32_t a, const char16_t* b) {
  return [=](TDriverHost& h, DBXCommand c) {
    ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 0, a), 0);
    ASSERT_EQ(h.DBXWritableRow_SetWideString(c, 1, b, int64_t(std::u16string(b).size())), 0);
  };
}

std::function<void(TDriverHost&, DBXCommand)> Ints(int32_t a, int32_t b) {
  return [=](TDriverHost& h, DBXCommand c) {
    ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 0, a), 0);
    ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 1, b), 0);
  };
}

// The statement sent with its markers named follows each change: a name
// kept from the run before would be declared under the new name and used
// under the old one (the server refuses the undeclared variable), a text
// kept from before would give the old columns.
TEST(ExportsRepeatedExecutionPeer, TheNamedStatementFollowsItsTextNamesTypesAndPrepare) {
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::vector<TStep> steps = {
      {"first run", u"SELECT ? AS a, ? AS b", {{u"x", DBX_TYPE_INT32}, {u"y", DBX_TYPE_WIDESTRING}},
       IntAndText(1, u"one"), "1|one"},
      {"again, other values", nullptr, {}, IntAndText(2, u"two"), "2|two"},
      {"first parameter renamed", nullptr, {{u"z", DBX_TYPE_INT32}, {u"y", DBX_TYPE_WIDESTRING}},
       IntAndText(3, u"three"), "3|three"},
      {"second parameter an int", nullptr, {{u"z", DBX_TYPE_INT32}, {u"y", DBX_TYPE_INT32}}, Ints(4, 44), "4|44"},
      {"names dropped", nullptr, {{nullptr, DBX_TYPE_INT32}, {nullptr, DBX_TYPE_INT32}}, Ints(5, 55), "5|55"},
      {"another text", u"SELECT ? + 100 AS a, ? AS b", {{u"x", DBX_TYPE_INT32}, {u"y", DBX_TYPE_INT32}}, Ints(6, 66),
       "106|66"},
      {"the first text prepared again", u"SELECT ? AS a, ? AS b", {{u"x", DBX_TYPE_INT32}, {u"y", DBX_TYPE_INT32}},
       Ints(7, 77), "7|77"},
      {"a value used by its name", u"SELECT ? AS a, @n AS b", {{u"x", DBX_TYPE_INT32}, {u"n", DBX_TYPE_INT32}},
       Ints(8, 88), "8|88"},
      {"the name the text uses renamed", u"SELECT ? AS a, @m AS b", {{u"x", DBX_TYPE_INT32}, {u"m", DBX_TYPE_INT32}},
       Ints(9, 99), "9|99"},
      {"the marker named as the text's own name", u"SELECT ? AS a, @m AS b",
       {{u"m", DBX_TYPE_INT32}, {u"m", DBX_TYPE_INT32}}, Ints(10, 100), "10|100"},
  };
  for (const char16_t* prepared : kPrepared) {
    SCOPED_TRACE("Prepared=" + Utf8Of(prepared));
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    RunSteps(s, c, steps);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

// A procedure's call follows the procedure's name and its parameters'
// names and directions: the outputs and the return value read are those
// of the procedure the host named last, described as it described them
// last.
TEST(ExportsRepeatedExecutionPeer, AProcedureCallFollowsItsNameAndParameters) {
  THostServer srv({"--procedure", "CREATE PROCEDURE rp1 @a int, @b int OUTPUT AS BEGIN SET @b = @a + 1; RETURN 7 END",
                   "--procedure", "CREATE PROCEDURE rp2 @a int, @b int OUTPUT AS BEGIN SET @b = @a * 10; RETURN 8 END"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  struct TCall {
    const char* What;
    const char16_t* Proc;  // nullptr: not prepared again (the same count)
    bool WithReturn;       // a return value described first
    int32_t BDirection;
    std::string Expected;  // "b ret"
  };
  const TCall calls[] = {
      {"rp1, an output", u"rp1", false, DBX_PARAM_OUT, "6 -"},
      {"again", nullptr, false, DBX_PARAM_OUT, "6 -"},
      {"the output made in-out", nullptr, false, DBX_PARAM_INOUT, "6 -"},
      {"rp1 with a return value", u"rp1", true, DBX_PARAM_OUT, "6 7"},
      {"another procedure", u"rp2", true, DBX_PARAM_OUT, "50 8"},
      {"again, the output in-out", nullptr, true, DBX_PARAM_INOUT, "50 8"},
      {"the return value left out", u"rp2", false, DBX_PARAM_OUT, "50 -"},
      {"the first procedure again", u"rp1", false, DBX_PARAM_OUT, "6 -"},
  };
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  DBXCommand c = s.NewCommand(u"Dbx.StoredProcedure");
  for (const TCall& call : calls) {
    SCOPED_TRACE(call.What);
    const int32_t count = call.WithReturn ? 3 : 2, first = call.WithReturn ? 1 : 0;
    if (call.Proc != nullptr) {
      ASSERT_EQ(s.H.DBXCommand_Prepare(c, call.Proc, count), 0) << ErrorMessage(c);
    }
    if (call.WithReturn) {
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"@RETURN_VALUE", 0, DBX_PARAM_RETURN, DBX_TYPE_INT32, 0,
                                                     4, 0, 0),
                0);
    }
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, first, u"@a", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, first + 1, u"@b", 0, call.BDirection, DBX_TYPE_INT32, 0, 4, 0,
                                                   0),
              0);
    ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, first, 5), 0);
    if (call.BDirection == DBX_PARAM_INOUT) {
      ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, first + 1, 0), 0);
    }
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    for (int guard = 0; guard < 10 && s.H.DBXCommand_GetNextReader(c, &r) == 0; ++guard) {
    }
    int32_t b = -1, ret = -1, isNull = 0;
    EXPECT_EQ(s.H.DBXRow_GetInt32(c, first + 1, &b, &isNull), 0) << ErrorMessage(c);
    std::string got = std::to_string(b) + " ";
    if (call.WithReturn) {
      EXPECT_EQ(s.H.DBXRow_GetInt32(c, 0, &ret, &isNull), 0) << ErrorMessage(c);
      got += std::to_string(ret);
    } else {
      got += "-";
    }
    EXPECT_EQ(got, call.Expected);
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
}

// SentType: the type the last logged request gave the parameter whose value
// is Value ("" when none had it).
std::string SentType(const THostServer& srv, const std::string& value) {
  const std::vector<std::string> events = srv.Events("rpc");
  if (events.empty()) return "";
  const std::string& e = events.back();
  const std::string key = "\"value\": \"" + value + "\"";
  const size_t at = e.find(key);
  if (at == std::string::npos) return "";
  const size_t type = e.rfind("\"type\": \"", at);
  return type == std::string::npos ? "" : JsonString(e.substr(type), "type");
}

// The text of a prepared INSERT executed again with each value in turn:
// one of the same length but other letters, one the code page cannot hold
// (nvarchar), one it holds again (varchar); each is stored as set, which
// python3-tds reads, and goes with the type its own text asks for.
TEST(ExportsRepeatedExecutionPeer, ATextValueChangedBetweenExecutionsIsSentAsItIsNow) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--collation", "Latin1_General_CI_AS", "--procedure", "CREATE TABLE rv (id int, v nvarchar(40))"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const struct {
    const char* Utf8;
    const char16_t* Utf16;
    const char* Type;
  } values[] = {
      {"abc", u"abc", "varchar"},
      {"abd", u"abd", "varchar"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", u"\u00e9\u00e9\u00e9", "varchar"},
      {"\xc3\xa9\xc3\xa9\xc3\xa8", u"\u00e9\u00e9\u00e8", "varchar"},
      {"\xcf\x89\xcf\x89\xcf\x89", u"\u03c9\u03c9\u03c9", "nvarchar"},
      {"\xcf\x89\xc3\xa9\xc3\xa9", u"\u03c9\u00e9\u00e9", "nvarchar"},
      {"\xc3\xa9\xc3\xa9\xcf\x89", u"\u00e9\u00e9\u03c9", "nvarchar"},
      {"abc", u"abc", "varchar"},
  };
  std::string expected;
  int32_t id = 0;
  for (const char16_t* prepared : kPrepared) {
    SCOPED_TRACE("Prepared=" + Utf8Of(prepared));
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    ASSERT_EQ(s.H.DBXCommand_Prepare(c, u"INSERT INTO rv VALUES (?, ?)", 2), 0) << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"id", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 1, u"v", 0, DBX_PARAM_IN, DBX_TYPE_ANSISTRING, 0, 41, 0, 0), 0);
    for (const auto& v : values) {
      SCOPED_TRACE(v.Utf8);
      ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, ++id), 0);
      ASSERT_EQ(s.H.DBXWritableRow_SetString(c, 1, v.Utf8, int64_t(std::string(v.Utf8).size())), 0);
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      EXPECT_EQ(SentType(srv, JsonText(v.Utf16)).rfind(v.Type, 0), 0u) << SentType(srv, JsonText(v.Utf16));
      expected += std::to_string(id) + "\t" + v.Utf8 + "\n";
    }
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
  int status = -1;
  const std::string theirs = PeerIdValueRows(srv.Port(), "rv", &status);
  ASSERT_EQ(status, 0) << theirs;
  EXPECT_EQ(theirs, expected) << "python3-tds reads each as it was set";
}

// At TDS 7.1 a text of more than 8,000 bytes in the database's code page
// goes as TEXT, whatever its count of UTF-16 units: 5,000 '日' are 10,000
// bytes of code page 932, 5,000 'ж' 10,000 bytes of UTF-8; 4,000 of them
// (8,000 bytes) still go as VARCHAR. Each is stored whole into a
// varchar(max) and a text column, as python3-tds reads it back (its length
// in characters and its first and last).
TEST(ExportsRepeatedExecutionPeer, AtTds71ALongTextIsChosenByItsBytesInTheCodePage) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const struct {
    const char* Collation;
    const char* Char;  // UTF-8 of a character of two bytes in the code page
  } servers[] = {
      {"Japanese_CI_AS", "\xe6\x97\xa5"},                      // 日
      {"Latin1_General_100_CI_AS_SC_UTF8", "\xd0\xb6"},  // ж
  };
  for (const auto& server : servers) {
    SCOPED_TRACE(server.Collation);
    // python3-tds reads the rows through a server of 7.4 on the same
    // database file.
    TScratchDir dir{"tds71"};
    const std::string db = dir.Path("lt.sqlite");
    auto srv = std::make_unique<THostServer>(std::vector<std::string>{
        "--tds", "7.1", "--collation", server.Collation, "--db", db, "--procedure",
        "CREATE TABLE lt (id int, m varchar(max), t text)"});
    ASSERT_GT(srv->Port(), 0) << srv->Banner();
    auto s = std::make_unique<TDriverSession>();
    ASSERT_EQ(s->Connect(srv->Port()), 0) << ErrorMessage(s->Connection);
    std::string expected;
    const struct {
      int32_t Chars;
      const char* Type;
    } sizes[] = {{5000, "text"}, {4000, "varchar"}};
    int32_t id = 0;
    for (const auto& size : sizes) {
      SCOPED_TRACE(size.Chars);
      std::string text;
      for (int32_t i = 0; i < size.Chars; ++i) text += server.Char;
      DBXCommand c = s->NewCommand();
      ASSERT_EQ(s->H.DBXCommand_Prepare(c, u"INSERT INTO lt VALUES (?, ?, ?)", 3), 0) << ErrorMessage(c);
      ASSERT_EQ(s->H.DBXParameterRow_SetParameterType(c, 0, u"id", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      for (int32_t p = 1; p <= 2; ++p) {
        ASSERT_EQ(s->H.DBXParameterRow_SetParameterType(c, p, p == 1 ? u"m" : u"t", 0, DBX_PARAM_IN,
                                                       DBX_TYPE_ANSISTRING, 0, int64_t(text.size()) + 1, 0, 0),
                  0);
        ASSERT_EQ(s->H.DBXWritableRow_SetString(c, p, text.data(), int64_t(text.size())), 0);
      }
      ASSERT_EQ(s->H.DBXWritableRow_SetInt32(c, 0, ++id), 0);
      DBXReader r = nullptr;
      EXPECT_EQ(s->H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      // Both values went with the type their bytes ask for.
      const std::vector<std::string> events = srv->Events("rpc");
      ASSERT_FALSE(events.empty());
      size_t typed = 0;
      for (size_t at = events.back().find("\"type\": \""); at != std::string::npos;
           at = events.back().find("\"type\": \"", at + 1))
        if (JsonString(events.back().substr(at), "type").rfind(size.Type, 0) == 0) ++typed;
      EXPECT_GE(typed, 2u) << events.back().substr(0, 2000);
      EXPECT_EQ(s->H.DBXBase_Close(c), 0);
      expected += std::to_string(id) + " " + std::to_string(size.Chars) + " " + std::to_string(size.Chars) + " " +
                  server.Char + server.Char + "\n";
    }
    s.reset();
    srv.reset();
    THostServer reader({"--collation", server.Collation, "--db", db});
    ASSERT_GT(reader.Port(), 0) << reader.Banner();
    int status = -1;
    const std::string theirs = RunPythonScript(R"PY(
import sys, pytds
port, utf8 = sys.stdin.read().split()
conn = pytds.connect(dsn='127.0.0.1', port=int(port), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
cur.execute('SELECT id, m, t FROM lt ORDER BY id')
for r in cur.fetchall():
    m, t = r[1], r[2]
    # python3-tds reads the 8-bit text of a UTF-8 collation as code page
    # 1252: its bytes are those characters' codes there.
    if utf8 == '1':
        m, t = m.encode('cp1252').decode('utf-8'), t.encode('cp1252').decode('utf-8')
    ok = m == t and len(set(m)) == 1
    print('%d %d %d %s' % (r[0], len(m), len(t), (m[0] + t[-1]) if ok else 'differ'))
)PY",
                                               std::to_string(reader.Port()) + " " +
                                                   (std::string(server.Collation).find("UTF8") != std::string::npos
                                                        ? "1"
                                                        : "0"),
                                               &status);
    ASSERT_EQ(status, 0) << theirs;
    EXPECT_EQ(theirs, expected) << "python3-tds reads each whole";
  }
}

}  // namespace
}  // namespace jvo::test::repeated_execution
