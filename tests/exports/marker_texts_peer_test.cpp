// A text sent with parameters runs as the server reads it: nested comments
// at several depths, every statement end after a call, statement words where
// a procedure name could stand, "@var =" and "? =" before a procedure,
// markers glued to words, and quotes, brackets, "/*" and "--" holding "?".
// Each text runs through the exports with Prepared off and on; python3-tds
// sending the same text with the same values is the judge of what the
// server answers and of the rows the tables hold afterwards, and the
// server's request log shows whether the driver called a procedure by name
// or sent the text for the server to read (sp_executesql, sp_prepare).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "support/marker_texts.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::marker_texts {
namespace {

// ReadRows: the rows of a reader, columns "/"-separated, rows ","-separated;
// integer and text columns as python3-tds prints them.
std::string ReadRows(TDriverSession& s, DBXReader r) {
  int32_t columns = 0;
  EXPECT_EQ(s.H.DBXReader_GetColumnCount(r, &columns), 0);
  std::string rows;
  for (bool first = true; s.H.DBXReader_Next(r) == 0; first = false) {
    if (!first) rows += ",";
    for (int32_t i = 0; i < columns; ++i) {
      if (i > 0) rows += "/";
      int32_t v = 0, isNull = 0;
      if (s.H.DBXRow_GetInt32(r, i, &v, &isNull) == 0) {
        rows += isNull ? "None" : std::to_string(v);
        continue;
      }
      TBytesGuarded text{512};
      EXPECT_EQ(s.H.DBXRow_GetWideString(r, i, text.As<char16_t>(), &isNull), 0);
      rows += isNull ? "None" : Utf8Of(text.As<char16_t>());
    }
  }
  return rows;
}

std::string Table(TDriverSession& s, const char16_t* sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  std::string rows = "?";
  if (s.H.DBXCommand_ExecuteImmediate(c, sql, &r) == 0 && r != nullptr) rows = ReadRows(s, r);
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  return rows;
}

std::string Tables(TDriverSession& s) {
  return " T:" + Table(s, u"SELECT v FROM audit_log ORDER BY v") + " O:" + Table(s, u"SELECT v FROM orders ORDER BY v");
}

void Reset(TDriverSession& s) {
  ASSERT_EQ(s.Run(u"DELETE FROM audit_log; DELETE FROM orders; INSERT INTO orders VALUES (1), (2)"), 0);
}

// RunThroughExports: the outcome of the driver's text with its values, as
// the oracle writes it.
std::string RunThroughExports(TDriverSession& s, const TMarkerText& k) {
  DBXCommand c = s.NewCommand();
  const std::vector<std::string> values = Values(k.Values);
  std::string outcome;
  if (s.H.DBXCommand_Prepare(c, Utf16(k.Text).c_str(), int32_t(values.size())) != 0) {
    outcome = "E";
  } else {
    for (int32_t i = 0; i < int32_t(values.size()); ++i) {
      std::string v = values[size_t(i)];
      const std::u16string name = Utf16(NamedValue(v));
      const char16_t* named = name.empty() ? nullptr : name.c_str();
      if (v.rfind("N:", 0) == 0) {
        const std::u16string text = Utf16(v.substr(2));
        EXPECT_EQ(s.H.DBXParameterRow_SetParameterType(c, i, named, 0, DBX_PARAM_IN, DBX_TYPE_WIDESTRING, 0,
                                                       int64_t(text.size() * 2 + 2), 0, 0), 0);
        EXPECT_EQ(s.H.DBXWritableRow_SetWideString(c, i, text.c_str(), int64_t(text.size())), 0);
      } else {
        EXPECT_EQ(s.H.DBXParameterRow_SetParameterType(c, i, named, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
        EXPECT_EQ(s.H.DBXWritableRow_SetInt32(c, i, std::stoi(v)), 0);
      }
    }
    DBXReader r = nullptr;
    DBXStatus step = s.H.DBXCommand_Execute(c, &r);
    std::string sets;
    bool firstSet = true;
    for (int guard = 0; step == 0 && guard < 20; ++guard) {
      if (r != nullptr) {
        int32_t columns = 0;
        if (s.H.DBXReader_GetColumnCount(r, &columns) == 0 && columns > 0) {
          sets += (firstSet ? "" : ";") + ReadRows(s, r);
          firstSet = false;
        }
      }
      r = nullptr;
      step = s.H.DBXCommand_GetNextReader(c, &r);
    }
    outcome = step == DBX_NO_MORE_RESULTS ? "R:" + sets : "E";
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  return outcome;
}

TEST(ExportsMarkerTextsPeer, EveryTextRunsAsTheServerReadsItBesidePythonTds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  std::vector<std::string> args;
  for (const char* p : kProcedures) {
    args.push_back("--procedure");
    args.push_back(p);
  }
  THostServer srv(args);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE orders (v int)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE audit_log (v nvarchar(100))"), 0);
  }
  int status = -1;
  const std::string oracle = RunPythonScript(kMarkerTextsOracle, MarkerTextsOracleInput(srv.Port()), &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> expected = SplitLines(oracle);
  ASSERT_GE(expected.size(), std::size(kMarkerTexts)) << oracle;

  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    for (size_t i = 0; i < std::size(kMarkerTexts); ++i) {
      const TMarkerText& k = kMarkerTexts[i];
      SCOPED_TRACE(std::string(k.Text) + (prepared[0] == u'T' ? " (Prepared=True)" : " (Prepared=False)"));
      Reset(s);
      const size_t before = srv.Events("rpc").size();
      const std::string outcome = RunThroughExports(s, k);
      const std::vector<std::string> calls = CallsSince(srv.Events("rpc"), before);
      EXPECT_EQ(outcome + Tables(s), expected[i]);
      // A call by name only where the text is nothing but that call.
      EXPECT_EQ(calls, k.Call[0] != 0 ? std::vector<std::string>{k.Call} : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace jvo::test::marker_texts
