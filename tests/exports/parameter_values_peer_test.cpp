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

#include <cstring>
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

// Dblib: what FreeTDS db-lib's call program prints (its errors with it),
// run with Args against the server on Port at TDS version Tds; *status gets
// its exit status, or without status it is expected to exit 0.
std::string Dblib(int port, const char* tds, const std::string& args, int* status = nullptr) {
  int own = -1;
  const std::string out = RunCommand(std::string("'") + JVO_DBLIB_VARCHAR_CALL + "' " + std::to_string(port) + " " +
                                         tds + " " + args + " 2>&1",
                                     "", status != nullptr ? status : &own);
  if (status == nullptr) {
    EXPECT_EQ(own, 0) << out;
  }
  return out;
}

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
      auto dblib = [&](const std::string& args) { return Dblib(srv.Port(), tds, args); };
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

// ---- outputs of a text sent with its parameters ------------------------------

// Normal: a decimal's text without trailing fraction zeros ("2.5000" and
// "2.5" alike); any other text as it is.
std::string Normal(std::string t) {
  if (t.find('.') == std::string::npos || t.find_first_not_of("-0123456789.") != std::string::npos) return t;
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t;
}

// Output: output parameter Ordinal of the executed command C as text (a
// decimal by its digits), "NULL", or "fail: " and the message.
std::string Output(TDriverSession& s, DBXCommand c, int32_t ordinal, int32_t type) {
  int32_t isNull = 0;
  DBXStatus status;
  std::string text;
  if (type == DBX_TYPE_WIDESTRING) {
    TGuarded b(400);
    status = s.H.DBXRow_GetWideString(c, ordinal, b.Data(), &isNull);
    if (status == 0 && isNull == 0) text = Utf8Of(b.Text());
  } else if (type == DBX_TYPE_ANSISTRING) {
    std::vector<char> b(800, 0);
    status = s.H.DBXRow_GetString(c, ordinal, b.data(), &isNull);
    if (status == 0 && isNull == 0) text = b.data();
  } else {
    TBcd v{};
    status = s.H.DBXRow_GetBcd(c, ordinal, &v, &isNull);
    if (status == 0 && isNull == 0) text = Normal(BcdDigitsText(v));
  }
  if (status != 0) return "fail: " + ErrorMessage(c);
  return isNull != 0 ? "NULL" : text;
}

// The judge: python3-tds calls the procedures and prints each output.
constexpr const char* kOutputsOracle = R"PY(
import sys, decimal, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
def show(v):
    if isinstance(v, decimal.Decimal):
        t = format(v, 'f')
        return t.rstrip('0').rstrip('.') if '.' in t else t
    return str(v)
print(show(cur.callproc('p2', [pytds.output(param_type='nvarchar(100)', value='z')])[0]))
print(show(cur.callproc('p2v', [pytds.output(param_type='varchar(100)', value='o')])[0]))
print(show(cur.callproc('pn', [decimal.Decimal('1.25'), pytds.output(param_type='numeric(20, 10)')])[1]))
)PY";

const std::vector<std::string> kOutputProcedures = {
    "--procedure", "CREATE PROCEDURE p2 @o nvarchar(100) OUTPUT AS SET @o = N'abcdefghijklmnopqrstuvwxyz'",
    "--procedure", "CREATE PROCEDURE p2v @o varchar(100) OUTPUT AS SET @o = 'abcdefghijklmnopqrstuvwxyz'",
    "--procedure", "CREATE PROCEDURE pn @x numeric(20,10), @y numeric(20,10) OUTPUT AS SET @y = @x * 2"};

// An output sent in a text with its parameters (Prepared False: the text
// with its declarations; True: prepared) is declared by its described size
// (MAX where none is described), a decimal output for 38 digits at its
// described or its value's scale: it reads what the statement set, as the
// procedure's call (RPC) and python3-tds's call read it, at 7.1 and 7.4. The
// request log shows the declarations.
TEST(ExportsParameterValuesPeer, OutputsOfATextReadWhatTheStatementSetBesidePythonTds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  std::vector<std::string> theirs;
  {
    THostServer srv(kOutputProcedures);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    int status = -1;
    const std::string out = RunPythonScript(kOutputsOracle, std::to_string(srv.Port()), &status);
    ASSERT_EQ(status, 0) << out;
    theirs = SplitLines(out);
    ASSERT_GE(theirs.size(), 3u) << out;
  }
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  ASSERT_EQ(theirs[0], alphabet);
  ASSERT_EQ(theirs[1], alphabet);
  ASSERT_EQ(theirs[2], "2.5");

  TBcd x{}, half{};
  const auto bcd = [](const char* digits, int precision, int scale) {
    TBcd b{};
    b.Precision = uint8_t(precision);
    b.SignSpecialPlaces = uint8_t(scale);
    for (int k = 0; digits[k] != 0; ++k)
      b.Fraction[k >> 1] |= uint8_t((digits[k] - '0') << ((k & 1) ? 0 : 4));
    return b;
  };
  x = bcd("125", 3, 2);   // 1.25
  half = bcd("05", 2, 1);  // 0.5
  struct TCase {
    const char16_t* Sql;   // the text, or a procedure's name
    const char16_t* Type;  // Dbx.SQL or Dbx.StoredProcedure
    std::function<void(TDriverHost&, DBXCommand)> Describe;
    int32_t Ordinal, OutType;
    std::string Expected;
    const char* Declared;  // in the log of the text forms
  };
  const auto inoutText = [](int32_t type, int64_t size, const char* value) {
    return [=](TDriverHost& h, DBXCommand c) {
      ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"o", 0, DBX_PARAM_INOUT, type, 0, size, 0, 0), 0);
      if (type == DBX_TYPE_WIDESTRING) {
        const std::u16string v = Utf16Of(value);
        ASSERT_EQ(h.DBXWritableRow_SetWideString(c, 0, v.data(), int64_t(v.size())), 0);
      } else {
        ASSERT_EQ(h.DBXWritableRow_SetString(c, 0, value, int64_t(std::strlen(value))), 0);
      }
    };
  };
  const auto doubled = [&](TDriverHost& h, DBXCommand c) {
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"x", 0, DBX_PARAM_IN, DBX_TYPE_FMTBCD, 0, 34, 0, 0), 0);
    ASSERT_EQ(h.DBXWritableRow_SetBcd(c, 0, x), 0);
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 1, u"y", 0, DBX_PARAM_OUT, DBX_TYPE_FMTBCD, 0, 34, 0, 0), 0);
  };
  const TCase cases[] = {
      {u"SET ? = N'abcdefghijklmnopqrstuvwxyz'", u"Dbx.SQL", inoutText(DBX_TYPE_WIDESTRING, 400, "z"), 0,
       DBX_TYPE_WIDESTRING, alphabet, "NVARCHAR(200) OUTPUT"},
      {u"SET ? = 'abcdefghijklmnopqrstuvwxyz'", u"Dbx.SQL", inoutText(DBX_TYPE_ANSISTRING, 101, "z"), 0,
       DBX_TYPE_ANSISTRING, alphabet, "VARCHAR(101) OUTPUT"},
      {u"EXEC p2 @o = ? OUTPUT", u"Dbx.SQL", inoutText(DBX_TYPE_WIDESTRING, 400, "z"), 0, DBX_TYPE_WIDESTRING,
       theirs[0], "NVARCHAR(200) OUTPUT"},
      {u"EXEC p2v @o = ? OUTPUT", u"Dbx.SQL", inoutText(DBX_TYPE_ANSISTRING, 101, "o"), 0, DBX_TYPE_ANSISTRING,
       theirs[1], "VARCHAR(101) OUTPUT"},
      {u"EXEC pn @x = ?, @y = ? OUTPUT", u"Dbx.SQL", doubled, 1, DBX_TYPE_FMTBCD, theirs[2],
       "NUMERIC(38,10) OUTPUT"},
      {u"SET ? = 0.25",
       u"Dbx.SQL",
       [&](TDriverHost& h, DBXCommand c) {
         ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"h", 0, DBX_PARAM_INOUT, DBX_TYPE_FMTBCD, 0, 34, 10, 2),
                   0);
         ASSERT_EQ(h.DBXWritableRow_SetBcd(c, 0, half), 0);
       },
       0, DBX_TYPE_FMTBCD, "0.25", "NUMERIC(38,2) OUTPUT"},
      // The procedures' calls, beside.
      {u"p2", u"Dbx.StoredProcedure", inoutText(DBX_TYPE_WIDESTRING, 400, "z"), 0, DBX_TYPE_WIDESTRING, theirs[0],
       nullptr},
      {u"p2v", u"Dbx.StoredProcedure", inoutText(DBX_TYPE_ANSISTRING, 101, "o"), 0, DBX_TYPE_ANSISTRING, theirs[1],
       nullptr},
      {u"pn", u"Dbx.StoredProcedure", doubled, 1, DBX_TYPE_FMTBCD, theirs[2], nullptr},
  };
  for (const char* tds : kTdsVersions) {
    std::vector<std::string> args = kOutputProcedures;
    args.insert(args.begin(), {"--tds", tds});
    THostServer srv(args);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    for (const char16_t* prepared : kPrepared) {
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
      for (const TCase& k : cases) {
        SCOPED_TRACE(Utf8Of(std::u16string(k.Sql) + u" Prepared=" + prepared) + " TDS " + tds);
        DBXCommand c = s.NewCommand(k.Type);
        ASSERT_EQ(s.H.DBXCommand_Prepare(c, k.Sql, k.Ordinal + 1), 0) << ErrorMessage(c);
        k.Describe(s.H, c);
        const size_t before = srv.Events("rpc").size();
        DBXReader r = nullptr;
        ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
        EXPECT_EQ(Output(s, c, k.Ordinal, k.OutType), k.Expected);
        EXPECT_EQ(s.H.DBXBase_Close(c), 0);
        if (k.Declared != nullptr) {
          const std::vector<std::string> events = srv.Events("rpc");
          std::string sent;
          for (size_t i = before; i < events.size(); ++i) sent += events[i];
          EXPECT_NE(sent.find(k.Declared), std::string::npos) << sent;
        }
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

// ---- 8-bit text for Unicode parameters ----------------------------------------

// SentTypesOf: the type and the value (as the log writes it) of each
// parameter of the requests logged from event Before on.
std::vector<std::pair<std::string, std::string>> SentTypesOf(const THostServer& srv, size_t before) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<std::string> events = srv.Events("rpc");
  const std::string valueKey = "\"value\": \"";
  for (size_t i = before; i < events.size(); ++i) {
    const std::string& e = events[i];
    for (size_t at = e.find("\"type\": \""); at != std::string::npos; at = e.find("\"type\": \"", at + 1)) {
      // (A value that is not a string, a number, is not looked for past its
      // parameter.)
      const size_t value = e.find(valueKey, at);
      if (value == std::string::npos || value > e.find("\"type\": \"", at + 1)) continue;
      const size_t from = value + valueKey.size();
      out.emplace_back(JsonString(e.substr(at), "type"), e.substr(from, e.find('"', from) - from));
    }
  }
  return out;
}

// 8-bit host text for an nvarchar parameter is stored whole in every form
// (the procedure's call, EXEC and {call} texts, an INSERT text; Prepared
// False and True; TDS 7.1 and 7.4), as FreeTDS db-lib's call stores it and
// python3-tds reads it: text the database's code page cannot hold (Cyrillic
// on a Latin1 server, Latin-1 letters on a Cyrillic one, a character outside
// the BMP on both) goes as nvarchar, never cut to '?'; text the code page
// holds still goes as varchar in the database's collation.
TEST(ExportsParameterValuesPeer, EightBitTextForAUnicodeParameterIsStoredWholeBesideDblib) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  JVO_REQUIRE_PEER(std::string(JVO_DBLIB_VARCHAR_CALL) != "", "FreeTDS db-lib (freetds-dev)");
  struct TText {
    std::string Utf8;
    bool Held;  // by the code page of the server's collation
  };
  const struct {
    const char* Collation;
    std::vector<TText> Texts;
  } servers[] = {
      {"Latin1_General_CI_AS",
       {{"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xc3\xbc\xe2\x82\xac", false},  // привет ü€
        {"\xf0\x9f\x98\x80 \xc3\xbc", false},                                             // 😀 ü
        {"Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac", true}}},                                  // Grüße €
      {"Cyrillic_General_CI_AS",
       {{"Gr\xc3\xbc\xc3\x9f\x65 \xc3\xb1", false},                   // Grüße ñ
        {"\xf0\x9f\x98\x80 \xd0\x96", false},                         // 😀 Ж
        {"\xd0\x81\xd0\xb6 \xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", true}}},  // Ёж привет
  };
  const struct {
    const char16_t* Sql;
    const char16_t* Type;
  } forms[] = {
      {u"pnv", u"Dbx.StoredProcedure"},
      {u"EXEC pnv ?, ?", u"Dbx.SQL"},
      {u"{call pnv(?, ?)}", u"Dbx.SQL"},
      {u"INSERT INTO t VALUES (?, ?)", u"Dbx.SQL"},
  };
  for (const auto& server : servers) {
    for (const char* tds : kTdsVersions) {
      SCOPED_TRACE(std::string(server.Collation) + " TDS " + tds);
      THostServer srv({"--tds", tds, "--collation", server.Collation, "--procedure",
                       "CREATE TABLE t (id int, v nvarchar(60))", "--procedure", "CREATE TABLE d (v nvarchar(60))",
                       "--procedure", "CREATE PROCEDURE pnv @id int, @v nvarchar(60) AS INSERT INTO t VALUES (@id, @v)",
                       "--procedure", "CREATE PROCEDURE dnv @v nvarchar(60) AS INSERT INTO d VALUES (@v)"});
      ASSERT_GT(srv.Port(), 0) << srv.Banner();
      auto dblib = [&](const std::string& args) { return Dblib(srv.Port(), tds, args); };
      std::string dblibExpected;
      for (const TText& text : server.Texts) {
        dblib("call dnv '" + text.Utf8 + "'");
        dblibExpected += text.Utf8 + "\n";
      }
      ASSERT_EQ(dblib("query 'SELECT v FROM d'"), dblibExpected) << "db-lib stores each whole";

      std::string expected, values;
      int id = 0;
      for (const char16_t* prepared : kPrepared) {
        TDriverSession s;
        ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
        for (const auto& form : forms) {
          for (const TText& text : server.Texts) {
            SCOPED_TRACE(Utf8Of(std::u16string(form.Sql) + u" Prepared=") + Utf8Of(prepared) + " " + text.Utf8);
            ++id;
            const size_t before = srv.Events("rpc").size();
            EXPECT_EQ(RunWith(
                          s, form.Sql, 2,
                          [&](DBXCommand c) {
                            TDriverHost& h = Host();
                            ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"id", 0, DBX_PARAM_IN,
                                                                         DBX_TYPE_INT32, 0, 4, 0, 0),
                                      0);
                            ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 0, id), 0);
                            ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 1, u"v", 0, DBX_PARAM_IN,
                                                                         DBX_TYPE_ANSISTRING, 0, 61, 0, 0),
                                      0);
                            ASSERT_EQ(h.DBXWritableRow_SetString(c, 1, text.Utf8.data(), int64_t(text.Utf8.size())),
                                      0);
                          },
                          form.Type),
                      "");
            expected += std::to_string(id) + "\t" + text.Utf8 + "\n";
            values += text.Utf8 + "\n";
            // The request log: the value went whole, as nvarchar where the
            // code page cannot hold it.
            int sent = 0;
            for (const auto& [type, value] : SentTypesOf(srv, before)) {
              if (value != JsonText(Utf16Of(text.Utf8))) continue;
              ++sent;
              EXPECT_EQ(type.rfind(text.Held ? "varchar" : "nvarchar", 0), 0u) << type;
            }
            EXPECT_EQ(sent, 1);
          }
        }
      }
      EXPECT_EQ(dblib("query 'SELECT v FROM t ORDER BY id'"), values) << "db-lib reads each whole";
      if (std::string(tds) == "7.4") {
        int status = -1;
        const std::string theirs = PeerIdValueRows(srv.Port(), "t", &status);
        ASSERT_EQ(status, 0) << theirs;
        EXPECT_EQ(theirs, expected) << "python3-tds reads each whole";
      }
    }
  }
}

// ---- TIME outputs ---------------------------------------------------------------

// A TIME output reads as a time(7) column of the same value reads it (the
// millisecond cut, never the next day's midnight), at 7.3 and 7.4, in a
// SELECT and a SET, sent with the text and prepared, undescribed (scale 0)
// or described with a scale of 3; python3-tds reads the column. The request
// log shows the output declared TIME(7).
TEST(ExportsParameterValuesPeer, ATimeOutputReadsAsItsColumnNeverTheNextDay) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const char* const times[] = {"23:59:59.9999999", "23:59:59.9995", "12:34:56.7891234", "00:00:00"};
  for (const char* tds : {"7.3B", "7.4"}) {
    SCOPED_TRACE(std::string("TDS ") + tds);
    THostServer srv({"--tds", tds, "--procedure", "CREATE TABLE ty (n int, t time(7))"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    {
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
      for (size_t i = 0; i < std::size(times); ++i)
        ASSERT_EQ(s.Run(Utf16("INSERT INTO ty VALUES (" + std::to_string(i) + ", '" + times[i] + "')").c_str()), 0);
    }
    int status = -1;
    const std::string theirs = RunPythonScript(R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
cur.execute('SELECT t FROM ty ORDER BY n')
for r in cur.fetchall():
    t = r[0]
    print(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.microsecond // 1000)
)PY",
                                               std::to_string(srv.Port()), &status);
    ASSERT_EQ(status, 0) << theirs;
    const std::vector<std::string> ms = SplitLines(theirs);
    ASSERT_EQ(ms.size(), std::size(times)) << theirs;
    ASSERT_EQ(ms[0], "86399999");
    for (const char16_t* prepared : kPrepared) {
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
      for (size_t i = 0; i < std::size(times); ++i) {
        const std::string n = std::to_string(i);
        // The column as the host reads it.
        int32_t column = -1;
        {
          DBXCommand q = s.NewCommand();
          DBXReader r = nullptr;
          ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(q, Utf16("SELECT t FROM ty WHERE n = " + n).c_str(), &r), 0)
              << ErrorMessage(q);
          ASSERT_EQ(s.H.DBXReader_Next(r), 0);
          int32_t isNull = 1;
          ASSERT_EQ(s.H.DBXRow_GetTime(r, 0, &column, &isNull), 0) << ErrorMessage(r);
          EXPECT_EQ(s.H.DBXBase_Close(q), 0);
        }
        EXPECT_EQ(std::to_string(column), ms[i]) << times[i];
        for (const std::string& sql : {"SELECT ? = t FROM ty WHERE n = " + n,
                                       "SET ? = CAST('" + std::string(times[i]) + "' AS time(7))"}) {
          for (const int32_t scale : {0, 3}) {
            for (const int32_t direction : {DBX_PARAM_OUT, DBX_PARAM_INOUT}) {
              SCOPED_TRACE(sql + " scale " + std::to_string(scale) + (direction == DBX_PARAM_OUT ? " OUT" : " INOUT") +
                           Utf8Of(std::u16string(u" Prepared=") + prepared));
              DBXCommand c = s.NewCommand();
              ASSERT_EQ(s.H.DBXCommand_Prepare(c, Utf16(sql).c_str(), 1), 0) << ErrorMessage(c);
              ASSERT_EQ(
                  s.H.DBXParameterRow_SetParameterType(c, 0, u"o", 0, direction, DBX_TYPE_TIME, 0, 4, 0, scale), 0);
              if (direction == DBX_PARAM_INOUT) {
                ASSERT_EQ(s.H.DBXWritableRow_SetTime(c, 0, 1000), 0);
              }
              const size_t before = srv.Events("rpc").size();
              DBXReader none = nullptr;
              ASSERT_EQ(s.H.DBXCommand_Execute(c, &none), 0) << ErrorMessage(c);
              int32_t out = -1, isNull = 1;
              ASSERT_EQ(s.H.DBXRow_GetTime(c, 0, &out, &isNull), 0) << ErrorMessage(c);
              EXPECT_EQ(isNull, 0);
              EXPECT_EQ(out, column);
              std::string sent;
              const std::vector<std::string> events = srv.Events("rpc");
              for (size_t k = before; k < events.size(); ++k) sent += events[k];
              if (prepared[0] == u'F') {
                EXPECT_NE(sent.find("TIME(7) OUTPUT"), std::string::npos) << sent;
              }
              EXPECT_EQ(s.H.DBXBase_Close(c), 0);
            }
          }
        }
      }
    }
  }
}

// ---- DATETIME before 7.3 ---------------------------------------------------------

// A TIMESTAMP parameter sent as a DATETIME (TDS 7.1 and 7.2) is rounded
// once, from its own nanoseconds to the 1/300 s tick, as the server rounds
// the same value sent as a datetime2 (TDS 7.4): 23:59:59.9984 is midnight
// of the next day, 10:00:00.0016 is .000, .995 is .997; 9999-12-31
// 23:59:59.9984 is refused. A TIME keeps to its day: 23:59:59.999 is held at
// 23:59:59.997 of 1900-01-01. FreeTDS db-lib reads what was stored (style
// 121), python3-tds too at 7.4.
TEST(ExportsParameterValuesPeer, ADatetimeBeforeTds73IsRoundedOnceAsTheServerRoundsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  JVO_REQUIRE_PEER(std::string(JVO_DBLIB_VARCHAR_CALL) != "", "FreeTDS db-lib (freetds-dev)");
  struct TCase {
    TSQLTimeStamp Value;
    const char* Stored;  // style 121; nullptr: refused
  };
  const auto stamp = [](int y, int mo, int d, int h, int mi, int sec, uint32_t ns) {
    TSQLTimeStamp t{};
    t.Year = uint16_t(y), t.Month = uint16_t(mo), t.Day = uint16_t(d);
    t.Hour = uint16_t(h), t.Minute = uint16_t(mi), t.Second = uint16_t(sec), t.Fractions = ns;
    return t;
  };
  const TCase cases[] = {
      {stamp(2026, 12, 17, 23, 59, 59, 998400000), "2026-12-18 00:00:00.000"},
      {stamp(2026, 12, 17, 23, 59, 59, 999499900), "2026-12-18 00:00:00.000"},
      {stamp(2026, 12, 17, 23, 59, 59, 999500000), "2026-12-18 00:00:00.000"},
      {stamp(2026, 12, 17, 23, 59, 59, 998300000), "2026-12-17 23:59:59.997"},
      {stamp(2026, 12, 17, 10, 0, 0, 1600000), "2026-12-17 10:00:00.000"},
      {stamp(2026, 12, 17, 10, 0, 0, 1700000), "2026-12-17 10:00:00.003"},
      {stamp(2026, 12, 17, 10, 0, 0, 995000000), "2026-12-17 10:00:00.997"},
      {stamp(2026, 12, 31, 23, 59, 59, 999000000), "2027-01-01 00:00:00.000"},
      {stamp(1753, 1, 1, 0, 0, 0, 0), "1753-01-01 00:00:00.000"},
      {stamp(9999, 12, 31, 23, 59, 59, 998000000), "9999-12-31 23:59:59.997"},
      {stamp(9999, 12, 31, 23, 59, 59, 998400000), nullptr},
  };
  std::string reference;  // TDS 7.4: the server's own rounding of the same stamps
  for (const char* tds : {"7.4", "7.1", "7.2"}) {
    SCOPED_TRACE(std::string("TDS ") + tds);
    THostServer srv({"--tds", tds, "--procedure", "CREATE TABLE ts (n int, v datetime)", "--procedure",
                     "CREATE PROCEDURE pts @n int, @v datetime AS INSERT INTO ts VALUES (@n, @v)"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    std::string expected;
    int n = 0;
    for (const char16_t* prepared : kPrepared) {
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
      for (const auto& [sql, type] : {std::pair{u"INSERT INTO ts VALUES (?, ?)", u"Dbx.SQL"},
                                      std::pair{u"pts", u"Dbx.StoredProcedure"}}) {
        for (const TCase& k : cases) {
          ++n;
          SCOPED_TRACE(Utf8Of(std::u16string(sql) + u" Prepared=" + prepared) + " case " + std::to_string(n));
          const std::string result = RunWith(
              s, sql, 2,
              [&](DBXCommand c) {
                TDriverHost& h = Host();
                ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"n", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0),
                          0);
                ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 0, n), 0);
                ASSERT_EQ(
                    h.DBXParameterRow_SetParameterType(c, 1, u"v", 0, DBX_PARAM_IN, DBX_TYPE_TIMESTAMP, 0, 16, 0, 0),
                    0);
                ASSERT_EQ(h.DBXWritableRow_SetTimeStamp(c, 1, &k.Value), 0);
              },
              type);
          if (k.Stored == nullptr) {
            // Before 7.3 the driver refuses it; a datetime2 the server does.
            EXPECT_NE(result.find(std::string(tds) == "7.4" ? "fail: " : "out of range for DATETIME"),
                      std::string::npos)
                << result;
          } else {
            EXPECT_EQ(result, "");
            expected += std::string(k.Stored) + "\n";
          }
        }
      }
    }
    if (std::string(tds) != "7.4") {
      // A TIME: held at the end of its day.
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
      ++n;
      EXPECT_EQ(RunWith(s, u"INSERT INTO ts VALUES (?, ?)", 2,
                        [&](DBXCommand c) {
                          TDriverHost& h = Host();
                          ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"n", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0,
                                                                       4, 0, 0),
                                    0);
                          ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 0, n), 0);
                          ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 1, u"v", 0, DBX_PARAM_IN, DBX_TYPE_TIME, 0,
                                                                       4, 0, 0),
                                    0);
                          ASSERT_EQ(h.DBXWritableRow_SetTime(c, 1, 86399999), 0);
                        }),
                "");
      expected += "1900-01-01 23:59:59.997\n";
    }
    int status = -1;
    const std::string theirs =
        Dblib(srv.Port(), tds, "query 'SELECT CONVERT(varchar(23), v, 121) FROM ts ORDER BY n'", &status);
    ASSERT_EQ(status, 0) << theirs;
    EXPECT_EQ(theirs, expected) << "db-lib";
    if (reference.empty()) {
      reference = theirs;
      const std::string pytds = RunPythonScript(R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
cur.execute('SELECT v FROM ts ORDER BY n')
for r in cur.fetchall():
    print(r[0].strftime('%Y-%m-%d %H:%M:%S.') + '%03d' % (r[0].microsecond // 1000))
)PY",
                                                std::to_string(srv.Port()), &status);
      ASSERT_EQ(status, 0) << pytds;
      EXPECT_EQ(pytds, expected) << "python3-tds";
    } else {
      EXPECT_EQ(theirs.substr(0, reference.size()), reference) << "as the server rounds them at TDS 7.4";
    }
  }
}

// ---- described and never set ------------------------------------------------

// A parameter described and never set goes as a NULL of its described type
// in every form: alone or beside a set one, first or last, Prepared False
// and True, in a text, an EXEC text and a procedure's call (an INOUT one;
// an input parameter of a procedure's call is left out, so that its default
// applies), at 7.1 and 7.4. python3-tds's NULL parameter reads the same; the
// request log shows the described type with a null value.
TEST(ExportsParameterValuesPeer, ADescribedParameterNeverSetIsANullOfItsType) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const std::vector<std::string> procedures = {
      "--procedure", "CREATE PROCEDURE pio @v int OUTPUT AS SELECT CAST(ISNULL(@v, -1) AS nvarchar(10)) AS v",
      "--procedure", "CREATE PROCEDURE pin @v int = 7 AS SELECT CAST(ISNULL(@v, -1) AS nvarchar(10)) AS v"};
  {
    THostServer srv(procedures);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    int status = -1;
    const std::string out = RunPythonScript(R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
cur.execute('SELECT CAST(ISNULL(%s, -1) AS nvarchar(10)) AS v', (None,))
print(cur.fetchall()[0][0])
)PY",
                                            std::to_string(srv.Port()), &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(out, "-1\n") << "python3-tds: a NULL";
  }
  // (Named as the procedures name their parameter: TDS 7.1 returns an
  // output by its name.)
  const auto describe = [](TDriverHost& h, DBXCommand c, int32_t ordinal, int32_t direction, int32_t type) {
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, ordinal, ordinal == 0 ? u"v" : u"w", 0, direction, type, 0,
                                                 type == DBX_TYPE_WIDESTRING ? 20 : 4, 0, 0),
              0);
  };
  struct TCase {
    const char* What;
    const char16_t* Sql;
    const char16_t* Type;
    int32_t Count;
    std::function<void(TDriverHost&, DBXCommand)> Describe;
    const char* Expected;
    const char* Sent;  // the type of the never set parameter in the log (null: left out)
  };
  const TCase cases[] = {
      {"alone", u"SELECT CAST(ISNULL(?, -1) AS nvarchar(10))", u"Dbx.SQL", 1,
       [&](TDriverHost& h, DBXCommand c) { describe(h, c, 0, DBX_PARAM_IN, DBX_TYPE_INT32); }, "-1", "int"},
      {"before a set one", u"SELECT CAST(ISNULL(?, -1) AS nvarchar(10)) + N'/' + CAST(? AS nvarchar(10))",
       u"Dbx.SQL", 2,
       [&](TDriverHost& h, DBXCommand c) {
         describe(h, c, 0, DBX_PARAM_IN, DBX_TYPE_INT32);
         describe(h, c, 1, DBX_PARAM_IN, DBX_TYPE_INT32);
         ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 1, 5), 0);
       },
       "-1/5", "int"},
      {"after a set one", u"SELECT CAST(? AS nvarchar(10)) + N'/' + ISNULL(?, N'null')", u"Dbx.SQL", 2,
       [&](TDriverHost& h, DBXCommand c) {
         describe(h, c, 0, DBX_PARAM_IN, DBX_TYPE_INT32);
         ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 0, 5), 0);
         describe(h, c, 1, DBX_PARAM_IN, DBX_TYPE_WIDESTRING);
       },
       "5/null", "nvarchar"},
      {"INOUT in a text", u"SELECT CAST(ISNULL(?, -1) AS nvarchar(10))", u"Dbx.SQL", 1,
       [&](TDriverHost& h, DBXCommand c) { describe(h, c, 0, DBX_PARAM_INOUT, DBX_TYPE_INT32); }, "-1", "int"},
      {"EXEC text", u"EXEC pin @v = ?", u"Dbx.SQL", 1,
       [&](TDriverHost& h, DBXCommand c) { describe(h, c, 0, DBX_PARAM_IN, DBX_TYPE_INT32); }, "-1", "int"},
      {"INOUT of a procedure's call", u"pio", u"Dbx.StoredProcedure", 1,
       [&](TDriverHost& h, DBXCommand c) { describe(h, c, 0, DBX_PARAM_INOUT, DBX_TYPE_INT32); }, "-1", "int"},
      {"input of a procedure's call: its default", u"pin", u"Dbx.StoredProcedure", 1,
       [&](TDriverHost& h, DBXCommand c) { describe(h, c, 0, DBX_PARAM_IN, DBX_TYPE_INT32); }, "7", nullptr},
  };
  for (const char* tds : kTdsVersions) {
    std::vector<std::string> args = procedures;
    args.insert(args.begin(), {"--tds", tds});
    THostServer srv(args);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    for (const char16_t* prepared : kPrepared) {
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
      for (const TCase& k : cases) {
        SCOPED_TRACE(std::string(k.What) + Utf8Of(std::u16string(u" Prepared=") + prepared) + " TDS " + tds);
        const size_t before = srv.Events("rpc").size();
        EXPECT_EQ(RunWith(s, k.Sql, k.Count, [&](DBXCommand c) { k.Describe(s.H, c); }, k.Type), k.Expected);
        const std::vector<std::string> events = srv.Events("rpc");
        std::string sent;
        for (size_t i = before; i < events.size(); ++i) sent += events[i];
        if (k.Sent != nullptr) {
          EXPECT_NE(sent.find(std::string("\"type\": \"") + k.Sent), std::string::npos) << sent;
        }
        EXPECT_EQ(sent.find("sql_variant"), std::string::npos) << sent;
      }
    }
  }
}

// Host text that is not well-formed UTF-8 (an overlong ', an encoded
// surrogate, a value past U+10FFFF, a cut sequence) is refused where it is
// set, for a wide and an 8-bit parameter, through SetString (and SetBytes
// for the 8-bit one):
// 9, a message naming the byte, and the execute that follows sends no
// value of it (the statement fails for its unset parameter, or runs with
// the value set before). The same characters well formed arrive whole.
TEST(ExportsParameterValuesPeer, IllFormedUtf8TextIsRefusedWhereItIsSet) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  const struct {
    const char* What;
    std::string Bytes;
    const char* Message;
  } bad[] = {
      {"overlong '", "x\xC0\xA7", "an overlong form at byte 1"},
      {"overlong ' in three bytes", "x\xE0\x80\xA7", "an overlong form at byte 1"},
      {"encoded surrogate", "\xED\xA0\x80", "an encoded surrogate at byte 0"},
      {"past U+10FFFF", "ab\xF4\x90\x80\x80", "a value past U+10FFFF at byte 2"},
      {"cut", "abc\xE2\x82", "a sequence cut short at byte 3"},
  };
  for (int32_t type : {DBX_TYPE_WIDESTRING, DBX_TYPE_ANSISTRING}) {
    for (const auto& c : bad) {
      for (bool bytes : {false, true}) {
        // SetBytes gives a wide type UTF-16 units, no UTF-8.
        if (bytes && type == DBX_TYPE_WIDESTRING) continue;
        SCOPED_TRACE(std::string(c.What) + (type == DBX_TYPE_WIDESTRING ? " wide" : " 8-bit") +
                     (bytes ? " SetBytes" : " SetString"));
        DBXCommand m = s.NewCommand(u"Dbx.SQL");
        ASSERT_EQ(s.H.DBXCommand_Prepare(m, u"SELECT ?", 1), 0) << ErrorMessage(m);
        ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(m, 0, u"v", 0, DBX_PARAM_IN, type, 0, 40, 0, 0), 0);
        const std::string good = "ok";
        ASSERT_EQ(s.H.DBXWritableRow_SetString(m, 0, good.data(), int64_t(good.size())), 0);
        const size_t before = srv.Requests().size();
        const DBXStatus status =
            bytes ? s.H.DBXWritableRow_SetBytes(m, 0, 0, reinterpret_cast<const uint8_t*>(c.Bytes.data()),
                                                int64_t(c.Bytes.size()), 0, int64_t(c.Bytes.size()))
                  : s.H.DBXWritableRow_SetString(m, 0, c.Bytes.data(), int64_t(c.Bytes.size()));
        EXPECT_EQ(status, 9);
        EXPECT_NE(ErrorMessage(m).find(std::string("is not well-formed UTF-8: ") + c.Message), std::string::npos)
            << ErrorMessage(m);
        EXPECT_EQ(srv.Requests().size(), before);
        // The value set before stays.
        DBXReader r = nullptr;
        ASSERT_EQ(s.H.DBXCommand_Execute(m, &r), 0) << ErrorMessage(m);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(s.H.DBXReader_Next(r), 0);
        char16_t value[64] = {};
        int32_t isNull = 0;
        ASSERT_EQ(s.H.DBXRow_GetWideString(r, 0, value, &isNull), 0) << ErrorMessage(r);
        EXPECT_EQ(std::u16string(value), u"ok");
        EXPECT_EQ(s.H.DBXBase_Close(m), 0);
      }
    }
  }
}

}  // namespace
}  // namespace jvo::test::parameter_values
