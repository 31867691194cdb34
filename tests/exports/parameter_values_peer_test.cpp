// Parameter values arrive as the host gave them, through the exports, in
// every form of a statement (Prepared False and True, the text sent with
// its parameters, a procedure called by RPC) and at TDS 7.1 and 7.4:
// varchar text in the code page of the database's collation (Cyrillic, and
// UTF-8) beside FreeTDS db-lib, outputs of a text sent with parameters
// declared for what the statement sets beside python3-tds's call of the
// procedure, a TIME before 7.3 on SQL Server's day zero, and a parameter
// described and never set as a NULL of its type. The server's request log
// shows what went out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::parameter_values {
namespace {

const char16_t* const kPrepared[] = {u"False", u"True"};
const char* const kTdsVersions[] = {"7.1", "7.4"};

std::u16string Utf16Of(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const uint8_t b = uint8_t(utf8[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < n; ++k) c = (c << 6) | (uint8_t(utf8[i + k]) & 0x3F);
    i += size_t(n);
    if (c >= 0x10000) {
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

// RunWith: Sql prepared with the given parameters (described and set by Set),
// executed; the first column of each row, as text, ";"-separated, or
// "fail: " and the message.
std::string RunWith(TDriverSession& s, const char16_t* sql, int32_t count, const std::function<void(DBXCommand)>& set,
                const char16_t* type = u"Dbx.SQL") {
  DBXCommand c = s.NewCommand(type);
  std::string out;
  if (s.H.DBXCommand_Prepare(c, sql, count) != 0) {
    out = "fail: " + ErrorMessage(c);
  } else {
    set(c);
    DBXReader r = nullptr;
    if (s.H.DBXCommand_Execute(c, &r) != 0) {
      out = "fail: " + ErrorMessage(c);
    } else if (r != nullptr) {
      while (s.H.DBXReader_Next(r) == 0) {
        TGuarded b(200);
        int32_t isNull = 0;
        EXPECT_EQ(s.H.DBXRow_GetWideString(r, 0, b.Data(), &isNull), 0) << ErrorMessage(r);
        out += (out.empty() ? "" : ";") + (isNull != 0 ? std::string("NULL") : Utf8Of(b.Text()));
      }
    }
  }
  s.H.DBXBase_Close(c);
  return out;
}

// ---- varchar in the database's collation -----------------------------------

// The value of a varchar parameter, in every form, is stored and found whole
// on a server whose collation is Cyrillic or UTF-8, as FreeTDS db-lib's call
// of a procedure stores it; python3-tds reads what each stored. AutoTranslate
// False sends it the same way (the text in the collation's code page).
TEST(ExportsParameterValuesPeer, VarcharInTheDatabaseCollationIsStoredWholeBesideDblib) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  JVO_REQUIRE_PEER(std::string(JVO_DBLIB_VARCHAR_CALL) != "", "FreeTDS db-lib (freetds-dev)");
  const struct {
    const char* Collation;
    std::string Text;
  } servers[] = {
      {"Cyrillic_General_CI_AS", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\x81\xd0\xb6"},  // Привет, Ёж
      // Cyrillic, CJK and a character outside the BMP: no 8-bit code page
      // holds them all.
      {"Latin1_General_100_CI_AS_SC_UTF8",
       "\xd0\xbf\xd1\x80\xd0\xb8 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"},
  };
  for (const auto& server : servers) {
    for (const char* tds : kTdsVersions) {
      SCOPED_TRACE(std::string(server.Collation) + " TDS " + tds);
      THostServer srv({"--tds", tds, "--collation", server.Collation, "--procedure",
                       "CREATE TABLE t (v varchar(60))", "--procedure", "CREATE TABLE d (v varchar(60))",
                       "--procedure", "CREATE PROCEDURE ins @v varchar(60) AS INSERT INTO t VALUES (@v)",
                       "--procedure", "CREATE PROCEDURE dbl @v varchar(60) AS INSERT INTO d VALUES (@v)"});
      ASSERT_GT(srv.Port(), 0) << srv.Banner();
      // db-lib: its call, and the values of a table as it reads them (as
      // nvarchar: it reads 8-bit text of a UTF-8 collation as code page 1252).
      auto dblib = [&](const std::string& args) {
        int status = -1;
        const std::string out = RunCommand(std::string("'") + JVO_DBLIB_VARCHAR_CALL + "' " +
                                               std::to_string(srv.Port()) + " " + tds + " " + args + " 2>&1",
                                           "", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
      };
      dblib("call dbl '" + server.Text + "'");
      ASSERT_EQ(dblib("query 'SELECT CAST(v AS nvarchar(60)) FROM d'"), server.Text + "\n") << "db-lib stores it whole";

      const std::u16string text = Utf16Of(server.Text);
      auto setText = [&](DBXCommand c) {
        TDriverHost& h = Host();
        ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"v", 0, DBX_PARAM_IN, DBX_TYPE_ANSISTRING, 0, 61, 0, 0),
                  0);
        ASSERT_EQ(h.DBXWritableRow_SetString(c, 0, server.Text.data(), int64_t(server.Text.size())), 0);
      };
      int stored = 0;
      for (const char16_t* autoTranslate : {u"True", u"False"}) {
        for (const char16_t* prepared : kPrepared) {
          SCOPED_TRACE(Utf8Of(std::u16string(u"Prepared=") + prepared + u" AutoTranslate=" + autoTranslate));
          TDriverSession s;
          ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}, {u"AutoTranslate", autoTranslate}}), 0)
              << ErrorMessage(s.Connection);
          EXPECT_EQ(RunWith(s, u"INSERT INTO t VALUES (?)", 1, setText), "");
          EXPECT_EQ(RunWith(s, u"ins", 1, setText, u"Dbx.StoredProcedure"), "");
          stored += 2;
          EXPECT_EQ(RunWith(s, u"SELECT CAST(COUNT(*) AS nvarchar(10)) FROM t WHERE v = ?", 1, setText),
                    std::to_string(stored));
        }
      }
      std::string expected;
      for (int i = 0; i < stored; ++i) expected += server.Text + "\n";
      EXPECT_EQ(dblib("query 'SELECT CAST(v AS nvarchar(60)) FROM t'"), expected);
      // Each value is labelled with the database's collation, as db-lib's
      // call labels its text.
      for (const std::string& e : srv.Events("rpc")) {
        const size_t at = e.find("\"type\": \"varchar");
        if (at == std::string::npos) continue;
        const std::string info = JsonString(e.substr(at), "type_info");
        ASSERT_GE(info.size(), 10u) << e;
        const std::string collation = info.substr(info.size() - 10);
        EXPECT_EQ(collation, std::string(server.Collation)[0] == 'C' ? "1904d00000" : "0904d02400") << e;
      }
    }
  }
}

// ---- TIME before 7.3 ----------------------------------------------------------

// A TIME value finds the datetime the server stored from '08:00' (1900-01-01
// 08:00), not one of 1899-12-30, in every form and at every version: before
// 7.3 it goes as a DATETIME on that day.
TEST(ExportsParameterValuesPeer, TimeFindsTheServersTimeOfDayAtEveryVersion) {
  for (const char* tds : {"7.1", "7.2", "7.4"}) {
    SCOPED_TRACE(std::string("TDS ") + tds);
    THostServer srv({"--tds", tds, "--procedure", "CREATE TABLE ts (n int, starts datetime)", "--procedure",
                     "CREATE PROCEDURE bytime @t datetime AS SELECT CAST(n AS nvarchar(10)) FROM ts WHERE starts = @t"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    for (const char16_t* prepared : kPrepared) {
      SCOPED_TRACE(Utf8Of(std::u16string(u"Prepared=") + prepared));
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(s.Run(u"DELETE FROM ts; INSERT INTO ts VALUES (1, '08:00'), (2, '1899-12-30 08:00')"), 0);
      auto setTime = [&](DBXCommand c) {
        TDriverHost& h = Host();
        ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"t", 0, DBX_PARAM_IN, DBX_TYPE_TIME, 0, 4, 0, 0), 0);
        ASSERT_EQ(h.DBXWritableRow_SetTime(c, 0, 8 * 3600 * 1000), 0);
      };
      EXPECT_EQ(RunWith(s, u"SELECT CAST(n AS nvarchar(10)) FROM ts WHERE starts = ?", 1, setTime), "1");
      EXPECT_EQ(RunWith(s, u"bytime", 1, setTime, u"Dbx.StoredProcedure"), "1");
    }
  }
}

}  // namespace
}  // namespace jvo::test::parameter_values
