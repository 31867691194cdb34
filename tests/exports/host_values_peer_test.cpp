// Values as the host gave them, through the exports: a time or a date the
// types cannot hold is refused, not wrapped; UseDescribeParams never cuts a
// time's fraction; a decimal zero stays zero and a decimal SQL Server cannot
// hold is refused naming its digits; DBX_TYPE_DATETIME outputs read through
// the getters its inputs take; empty fixed text stays empty in a procedure
// call; the unsigned types take their whole ranges; argument extremes fail
// with their status, without an overflow (run under the sanitizers too).
// python3-tds reads what was stored.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::host_values {
namespace {

// The oracle: python3-tds's rows of the statement on stdin's third line
// (the port and the TDS version on the first two), each value's repr,
// tab-separated.
constexpr const char* kOracle = R"PY(import sys, pytds
port, tds, sql = sys.stdin.read().split('\n', 2)
version = {'7.1': pytds.tds_base.TDS71, '7.3B': pytds.tds_base.TDS73B, '7.4': pytds.tds_base.TDS74}[tds]
con = pytds.connect(dsn='127.0.0.1', port=int(port), user='sa', password='Loopback#1', autocommit=True,
                    tds_version=version)
cur = con.cursor()
cur.execute(sql)
for row in cur.fetchall():
    print('\t'.join(repr(v) for v in row))
)PY";

std::string PytdsRows(int port, const std::string& sql, const std::string& tds = "7.4") {
  int status = -1;
  const std::string out = RunPythonScript(kOracle, std::to_string(port) + "\n" + tds + "\n" + sql, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

#define REQUIRE_PYTDS()    \
  JVO_REQUIRE_PYTHON();    \
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds")

// TCall: a command of Type prepared for Sql with Count parameters, Set
// describing and setting them, executed: "ok", or the failing status and
// message ("9: ...").
struct TCall {
  DBXStatus Status = 0;
  std::string Text;
};

TCall Execute(TDriverSession& s, const char16_t* sql, int32_t count, const std::function<DBXStatus(DBXCommand)>& set,
              const char16_t* type = u"Dbx.SQL", DBXCommand* keep = nullptr) {
  DBXCommand c = s.NewCommand(type);
  TCall call;
  auto fail = [&](DBXStatus st) {
    call.Status = st;
    call.Text = std::to_string(st) + ": " + ErrorMessage(c);
  };
  if (DBXStatus st = s.H.DBXCommand_Prepare(c, sql, count); st != 0) {
    fail(st);
  } else if (DBXStatus st2 = set(c); st2 != 0) {
    fail(st2);
  } else {
    DBXReader r = nullptr;
    if (DBXStatus st3 = s.H.DBXCommand_Execute(c, &r); st3 != 0) {
      fail(st3);
    } else {
      call.Text = "ok";
      if (r != nullptr) {
        while (s.H.DBXReader_Next(r) == 0) {
        }
        s.H.DBXBase_Close(r);
      }
    }
  }
  if (keep != nullptr && call.Status == 0) {
    *keep = c;
  } else {
    s.H.DBXBase_Close(c);
  }
  return call;
}

DBXStatus Describe(TDriverSession& s, DBXCommand c, int32_t ordinal, int32_t type, int32_t direction = DBX_PARAM_IN,
                   int32_t subType = 0, int64_t size = 0, int64_t precision = 0, int32_t scale = 0) {
  return s.H.DBXParameterRow_SetParameterType(c, ordinal, nullptr, 0, direction, type, subType, size, precision,
                                              scale);
}

// Bcd: the TBcd of decimal text ("-1.50"), every digit given kept.
TBcd Bcd(const std::string& text) {
  TBcd b{};
  std::string digits;
  int scale = 0;
  bool fraction = false;
  for (char ch : text) {
    if (ch == '.') fraction = true;
    if (ch < '0' || ch > '9') continue;
    digits += ch;
    scale += fraction ? 1 : 0;
  }
  b.Precision = uint8_t(digits.size());
  b.SignSpecialPlaces = uint8_t(scale | (text[0] == '-' ? 0x80 : 0));
  for (size_t k = 0; k < digits.size(); ++k)
    b.Fraction[k / 2] |= uint8_t((digits[k] - '0') << ((k & 1) ? 0 : 4));
  return b;
}

// DayNumber: the day of a date counted with 0001-01-01 as day 1.
int64_t DayNumber(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = y / 400, yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 306 + 1;  // 0001-01-01 is day 1
}

// ---- SetTime and SetDate edges -----------------------------------------------

// A time of day is 0 to 86,399,999 milliseconds and a day 1 (0001-01-01)
// to 3,652,059 (9999-12-31): a value outside is refused (9) with a message
// that names the range, at every TDS version, prepared or not; nothing is
// stored. The edges inside are stored as python3-tds reads them.
TEST(ExportsHostValuesPeer, TimesAndDatesOutsideTheirRangeAreRefusedNotWrapped) {
  REQUIRE_PYTDS();
  const struct {
    int32_t Type;
    int32_t Value;
    const char* Stored;  // python3-tds's repr, null: refused
  } cases[] = {
      {DBX_TYPE_TIME, 0, "datetime.time(0, 0)"},
      {DBX_TYPE_TIME, 86399999, "datetime.time(23, 59, 59, 999000)"},
      // Before 7.3 a TIME goes as a datetime on day zero (1/300 s steps,
      // the last of the day), read back as time(3)'s text.
      {DBX_TYPE_TIME, 0, "'00:00:00.000'"},
      {DBX_TYPE_TIME, 86399999, "'23:59:59.997'"},
      {DBX_TYPE_TIME, 86400000, nullptr},
      {DBX_TYPE_TIME, 90000000, nullptr},
      {DBX_TYPE_TIME, -1, nullptr},
      {DBX_TYPE_TIME, INT32_MIN, nullptr},
      {DBX_TYPE_TIME, INT32_MAX, nullptr},
      {DBX_TYPE_DATE, 1, "datetime.date(1, 1, 1)"},
      {DBX_TYPE_DATE, 3652059, "datetime.date(9999, 12, 31)"},
      {DBX_TYPE_DATE, 0, nullptr},
      {DBX_TYPE_DATE, 3652060, nullptr},
      {DBX_TYPE_DATE, -1, nullptr},
      {DBX_TYPE_DATE, INT32_MIN, nullptr},
      {DBX_TYPE_DATE, INT32_MAX, nullptr},
  };
  for (const char* tds : {"7.1", "7.4"}) {
    const bool early = std::string(tds) == "7.1";
    THostServer srv({"--tds", tds, "--procedure", "CREATE TABLE t (n int, tm time(3), d date)"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    int n = 0;
    std::string expected;
    for (const char16_t* prepared : {u"False", u"True"}) {
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0);
      for (const auto& c : cases) {
        // Before 7.3 a DATE goes as a datetime, from 1753 only.
        if (early && c.Type == DBX_TYPE_DATE && c.Stored != nullptr) continue;
        if (c.Stored != nullptr && c.Type == DBX_TYPE_TIME && early != (c.Stored[0] == '\'')) continue;
        ++n;
        SCOPED_TRACE(std::string("TDS ") + tds + (prepared[0] == u'T' ? " prepared" : "") + " type " +
                     std::to_string(c.Type) + " value " + std::to_string(c.Value));
        const std::u16string sql = c.Type == DBX_TYPE_TIME ? u"INSERT INTO t (n, tm) VALUES (?, ?)"
                                                           : u"INSERT INTO t (n, d) VALUES (?, ?)";
        const TCall call = Execute(s, sql.c_str(), 2, [&](DBXCommand cmd) {
          Describe(s, cmd, 0, DBX_TYPE_INT32);
          Describe(s, cmd, 1, c.Type);
          EXPECT_EQ(s.H.DBXWritableRow_SetInt32(cmd, 0, n), 0);
          return c.Type == DBX_TYPE_TIME ? s.H.DBXWritableRow_SetTime(cmd, 1, c.Value)
                                         : s.H.DBXWritableRow_SetDate(cmd, 1, c.Value);
        });
        if (c.Stored == nullptr) {
          EXPECT_EQ(call.Status, DBX_INVALID_OPTION) << call.Text;
          EXPECT_NE(call.Text.find(c.Type == DBX_TYPE_TIME ? "SetTime: " + std::to_string(c.Value) +
                                                                 " milliseconds is no time of day"
                                                           : "SetDate: day " + std::to_string(c.Value) + " is no date"),
                    std::string::npos)
              << call.Text;
        } else {
          EXPECT_EQ(call.Text, "ok");
          expected += std::to_string(n) + "\t" + (c.Type == DBX_TYPE_TIME ? c.Stored : "None") + "\t" +
                      (c.Type == DBX_TYPE_DATE ? c.Stored : "None") + "\n";
        }
      }
    }
    // The values taken, and nothing of those refused.
    EXPECT_EQ(PytdsRows(srv.Port(), "SELECT n, tm, d FROM t ORDER BY n", tds), expected);
  }
}

// ---- UseDescribeParams and time fractions --------------------------------------

// A TIME and a DATETIMEOFFSET keep their fractions with UseDescribeParams
// True as without it, as inputs and as outputs, at 7.3 and 7.4.
TEST(ExportsHostValuesPeer, DescribedParametersKeepTheFractionsOfTimes) {
  REQUIRE_PYTDS();
  for (const char* tds : {"7.3B", "7.4"}) {
    THostServer srv({"--tds", tds, "--procedure", "CREATE TABLE t (n int, tm time(7), o datetimeoffset(7))",
                     "--procedure",
                     "CREATE PROCEDURE outs @tm time(7) OUTPUT, @o datetimeoffset(7) OUTPUT AS "
                     "BEGIN SET @tm = '12:34:56.789'; SET @o = '2024-01-02 12:00:00.6 +05:30' END"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    int n = 0;
    for (const char16_t* describe : {u"False", u"True"}) {
      for (const char16_t* prepared : {u"False", u"True"}) {
        SCOPED_TRACE(std::string("TDS ") + tds + " UseDescribeParams=" + Utf8Of(describe) + " Prepared=" +
                     Utf8Of(prepared));
        TDriverSession s;
        ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}, {u"UseDescribeParams", describe}}), 0);
        ++n;
        const TSQLTimeStampOffset offset{2024, 1, 2, 12, 0, 0, 600000000, 5, 30};
        const TCall in = Execute(s, u"INSERT INTO t VALUES (?, ?, ?)", 3, [&](DBXCommand c) {
          Describe(s, c, 0, DBX_TYPE_INT32);
          Describe(s, c, 1, DBX_TYPE_TIME);
          Describe(s, c, 2, DBX_TYPE_TIMESTAMPOFFSET);
          EXPECT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, n), 0);
          EXPECT_EQ(s.H.DBXWritableRow_SetTime(c, 1, 45296789), 0);  // 12:34:56.789
          return s.H.DBXWritableRow_SetTimeStampOffset(c, 2, &offset);
        });
        EXPECT_EQ(in.Text, "ok");
        const std::string rows = PytdsRows(srv.Port(), "SELECT tm, o FROM t WHERE n = " + std::to_string(n), tds);
        EXPECT_NE(rows.find("datetime.time(12, 34, 56, 789000)"), std::string::npos) << rows;
        EXPECT_NE(rows.find("datetime.datetime(2024, 1, 2, 12, 0, 0, 600000"), std::string::npos) << rows;

        DBXCommand c = nullptr;
        const TCall out = Execute(
            s, u"EXEC outs ? OUTPUT, ? OUTPUT", 2,
            [&](DBXCommand cmd) {
              Describe(s, cmd, 0, DBX_TYPE_TIME, DBX_PARAM_OUT);
              return Describe(s, cmd, 1, DBX_TYPE_TIMESTAMPOFFSET, DBX_PARAM_OUT);
            },
            u"Dbx.SQL", &c);
        ASSERT_EQ(out.Text, "ok");
        int32_t time = 0, isNull = 1;
        EXPECT_EQ(s.H.DBXRow_GetTime(c, 0, &time, &isNull), 0) << ErrorMessage(c);
        EXPECT_EQ(time, 45296789);
        TSQLTimeStampOffset o{};
        EXPECT_EQ(s.H.DBXRow_GetTimeStampOffset(c, 1, &o, &isNull), 0) << ErrorMessage(c);
        EXPECT_EQ(o.Second, 0);
        EXPECT_EQ(o.Fractions, 600000000u);
        EXPECT_EQ(o.TimeZoneHour, 5);
        EXPECT_EQ(o.TimeZoneMinute, 30);
        s.H.DBXBase_Close(c);
      }
    }
  }
}

// ---- decimals ---------------------------------------------------------------------

// A zero read through GetBcd (precision 0) goes back as zero, never NULL;
// only SetNull sets a null. Fraction zeros past the 38th digit are dropped
// (the value is the same); a value that needs more digits than SQL Server's
// decimal holds is refused naming them. python3-tds reads what was stored.
TEST(ExportsHostValuesPeer, DecimalZeroStaysZeroAndTooManyDigitsAreNamed) {
  REQUIRE_PYTDS();
  THostServer srv({"--procedure", "CREATE TABLE t (n int, v decimal(38, 10))", "--procedure",
                   "CREATE PROCEDURE zero @v decimal(18, 2) OUTPUT AS SET @v = 0"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (const char16_t* prepared : {u"False", u"True"}) {
    SCOPED_TRACE(Utf8Of(prepared));
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0);
    ASSERT_EQ(s.Run(u"DELETE FROM t"), 0);
    // The zero an output gives.
    DBXCommand c = nullptr;
    ASSERT_EQ(Execute(
                  s, u"EXEC zero ? OUTPUT", 1,
                  [&](DBXCommand cmd) { return Describe(s, cmd, 0, DBX_TYPE_FMTBCD, DBX_PARAM_OUT, 0, 0, 18, 2); },
                  u"Dbx.SQL", &c)
                  .Text,
              "ok");
    TBcd zero{};
    int32_t isNull = 1;
    ASSERT_EQ(s.H.DBXRow_GetBcd(c, 0, &zero, &isNull), 0) << ErrorMessage(c);
    EXPECT_EQ(isNull, 0);
    s.H.DBXBase_Close(c);

    std::string forty = "1.5";
    forty.append(39, '0');  // 40 digits after the point, 1.5
    std::string tooFine = "1.";
    tooFine.append(38, '0');
    tooFine += "1";  // 39 significant digits after the point
    const std::string tooLong = "1" + std::string(38, '0');  // 39 whole digits
    const struct {
      TBcd Value;
      bool Null;
      const char* Stored;  // python3-tds's repr, null: refused with Refusal
      const char* Refusal;
    } cases[] = {
        {zero, false, "Decimal('0')", nullptr},
        {TBcd{}, false, "Decimal('0')", nullptr},  // precision 0, as a host zeroes a record
        {TBcd{}, true, "None", nullptr},
        {Bcd(forty), false, "Decimal('1.5')", nullptr},
        {Bcd("-0.000000000100000000000000000000000000000"), false, "Decimal('-1E-10')", nullptr},
        {Bcd(tooFine), false, nullptr, "has 39 digits after the point; a decimal of SQL Server holds at most 38"},
        {Bcd(tooLong), false, nullptr, "has 39 digits; a decimal of SQL Server holds at most 38"},
    };
    int n = 0;
    for (const auto& k : cases) {
      SCOPED_TRACE(k.Stored != nullptr ? k.Stored : k.Refusal);
      ++n;
      const TCall call = Execute(s, u"INSERT INTO t VALUES (?, ?)", 2, [&](DBXCommand cmd) {
        Describe(s, cmd, 0, DBX_TYPE_INT32);
        Describe(s, cmd, 1, DBX_TYPE_FMTBCD);
        EXPECT_EQ(s.H.DBXWritableRow_SetInt32(cmd, 0, n), 0);
        return k.Null ? s.H.DBXWritableRow_SetNull(cmd, 1) : s.H.DBXWritableRow_SetBcd(cmd, 1, k.Value);
      });
      const std::string stored = PytdsRows(srv.Port(), "SELECT v FROM t WHERE n = " + std::to_string(n));
      if (k.Stored != nullptr) {
        EXPECT_EQ(call.Text, "ok");
        EXPECT_EQ(stored, std::string(k.Stored) + "\n");
      } else {
        EXPECT_EQ(call.Status, DBX_INVALID_OPTION);
        EXPECT_NE(call.Text.find(k.Refusal), std::string::npos) << call.Text;
        EXPECT_EQ(call.Text.find("Numeric overflow"), std::string::npos) << call.Text;
        EXPECT_EQ(stored, "");
      }
    }
  }
}

// ---- DBX_TYPE_DATETIME -------------------------------------------------------------

// A DBX_TYPE_DATETIME value is a double of milliseconds from day 0, the day
// before 0001-01-01 (day * 86,400,000 + time of day in DBX_TYPE_DATE's day
// numbers). It goes in through SetDouble and comes out of an output through
// GetDouble, and through GetTimeStamp, at every TDS version; python3-tds
// reads what went in.
TEST(ExportsHostValuesPeer, DateTimeOutputsReadAsTheirInputsAreGiven) {
  REQUIRE_PYTDS();
  const double ms = double(DayNumber(2024, 3, 1)) * 86400000.0 + ((10 * 60 + 20) * 60 + 30) * 1000.0 + 500;
  for (const char* tds : {"7.1", "7.3B", "7.4"}) {
    SCOPED_TRACE(std::string("TDS ") + tds);
    THostServer srv({"--tds", tds, "--procedure", "CREATE TABLE t (d datetime)", "--procedure",
                     "CREATE PROCEDURE outs @d datetime OUTPUT AS SET @d = '2024-03-01 10:20:30.500'"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0);
    EXPECT_EQ(Execute(s, u"INSERT INTO t VALUES (?)", 1,
                      [&](DBXCommand c) {
                        Describe(s, c, 0, DBX_TYPE_DATETIME);
                        return s.H.DBXWritableRow_SetDouble(c, 0, ms);
                      })
                  .Text,
              "ok");
    EXPECT_EQ(PytdsRows(srv.Port(), "SELECT d FROM t", tds), "datetime.datetime(2024, 3, 1, 10, 20, 30, 500000)\n");
    // 0001-01-01 00:00 is a whole day of milliseconds.
    EXPECT_EQ(DayNumber(1, 1, 1), 1);

    DBXCommand c = nullptr;
    ASSERT_EQ(Execute(
                  s, u"EXEC outs ? OUTPUT", 1,
                  [&](DBXCommand cmd) { return Describe(s, cmd, 0, DBX_TYPE_DATETIME, DBX_PARAM_OUT); }, u"Dbx.SQL",
                  &c)
                  .Text,
              "ok");
    double got = 0;
    int32_t isNull = 1;
    EXPECT_EQ(s.H.DBXRow_GetDouble(c, 0, &got, &isNull), 0) << ErrorMessage(c);
    EXPECT_EQ(isNull, 0);
    EXPECT_EQ(got, ms);
    TSQLTimeStamp stamp{};
    EXPECT_EQ(s.H.DBXRow_GetTimeStamp(c, 0, &stamp, &isNull), 0) << ErrorMessage(c);
    EXPECT_EQ(stamp.Year, 2024);
    EXPECT_EQ(stamp.Month, 3);
    EXPECT_EQ(stamp.Day, 1);
    EXPECT_EQ(stamp.Hour, 10);
    EXPECT_EQ(stamp.Minute, 20);
    EXPECT_EQ(stamp.Second, 30);
    EXPECT_EQ(stamp.Fractions, 500000000u);
    s.H.DBXBase_Close(c);
  }
}

// ---- empty fixed text --------------------------------------------------------------

// Empty text of subtype FIXED stays empty in a procedure call, as without
// the subtype and through EXEC; only SetNull gives a null.
TEST(ExportsHostValuesPeer, EmptyFixedTextToAProcedureStaysEmpty) {
  REQUIRE_PYTDS();
  THostServer srv({"--procedure", "CREATE TABLE t (k varchar(20), v varchar(10), w nvarchar(10))", "--procedure",
                   "CREATE PROCEDURE ins @k varchar(20), @v varchar(10), @w nvarchar(10) AS "
                   "INSERT INTO t VALUES (@k, @v, @w)"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0);
  const struct {
    const char* Key;
    const char16_t* Type;
    const char16_t* Sql;
    int32_t SubType;
    bool Null;
  } cases[] = {
      {"proc fixed", u"Dbx.StoredProcedure", u"ins", DBX_SUBTYPE_FIXED, false},
      {"proc plain", u"Dbx.StoredProcedure", u"ins", 0, false},
      {"exec fixed", u"Dbx.SQL", u"EXEC ins ?, ?, ?", DBX_SUBTYPE_FIXED, false},
      {"proc null", u"Dbx.StoredProcedure", u"ins", DBX_SUBTYPE_FIXED, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Key);
    const bool proc = k.Type[4] == u'S' && k.Type[5] == u't';
    EXPECT_EQ(Execute(
                  s, k.Sql, 3,
                  [&](DBXCommand c) {
                    const char16_t* names[] = {u"@k", u"@v", u"@w"};
                    for (int32_t i = 0; i < 3; ++i)
                      s.H.DBXParameterRow_SetParameterType(c, i, proc ? names[i] : nullptr, 0, DBX_PARAM_IN,
                                                           i == 2 ? DBX_TYPE_WIDESTRING : DBX_TYPE_ANSISTRING,
                                                           i == 0 ? 0 : k.SubType, i == 0 ? 20 : 10, 0, 0);
                    EXPECT_EQ(s.H.DBXWritableRow_SetString(c, 0, k.Key, int64_t(std::strlen(k.Key))), 0);
                    if (k.Null) {
                      s.H.DBXWritableRow_SetNull(c, 1);
                      return s.H.DBXWritableRow_SetNull(c, 2);
                    }
                    EXPECT_EQ(s.H.DBXWritableRow_SetString(c, 1, "", 0), 0);
                    return s.H.DBXWritableRow_SetWideString(c, 2, u"", 0);
                  },
                  k.Type)
                  .Text,
              "ok");
  }
  EXPECT_EQ(PytdsRows(srv.Port(), "SELECT k, v, w FROM t"),
            "'proc fixed'\t''\t''\n'proc plain'\t''\t''\n'exec fixed'\t''\t''\n'proc null'\tNone\tNone\n");
}

// ---- whole numbers and argument extremes ---------------------------------------------

// UINT16 and UINT32 take 0 to 65,535 and 0 to 4,294,967,295, stored whole;
// one past either end is refused (9).
TEST(ExportsHostValuesPeer, UnsignedTypesTakeTheirWholeRange) {
  REQUIRE_PYTDS();
  THostServer srv({"--procedure", "CREATE TABLE t (n int, v bigint)"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0);
  const struct {
    int32_t Type;
    int64_t Value;
    bool Taken;
  } cases[] = {
      {DBX_TYPE_UINT16, 0, true},           {DBX_TYPE_UINT16, 32768, true},         {DBX_TYPE_UINT16, 65535, true},
      {DBX_TYPE_UINT16, 65536, false},      {DBX_TYPE_UINT16, -1, false},           {DBX_TYPE_UINT32, 0, true},
      {DBX_TYPE_UINT32, 2147483648, true},  {DBX_TYPE_UINT32, 4294967295, true},    {DBX_TYPE_UINT32, 4294967296, false},
      {DBX_TYPE_UINT32, -1, false},
  };
  int n = 0;
  std::string expected;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.Type) + " " + std::to_string(k.Value));
    ++n;
    const TCall call = Execute(s, u"INSERT INTO t VALUES (?, ?)", 2, [&](DBXCommand c) {
      Describe(s, c, 0, DBX_TYPE_INT32);
      Describe(s, c, 1, k.Type);
      EXPECT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, n), 0);
      return s.H.DBXWritableRow_SetInt64(c, 1, k.Value);
    });
    if (k.Taken) {
      EXPECT_EQ(call.Text, "ok");
      expected += std::to_string(n) + "\t" + std::to_string(k.Value) + "\n";
    } else {
      EXPECT_EQ(call.Status, DBX_INVALID_OPTION) << call.Text;
      EXPECT_NE(call.Text.find("out of the range of parameter type " + std::to_string(k.Type)), std::string::npos)
          << call.Text;
    }
  }
  EXPECT_EQ(PytdsRows(srv.Port(), "SELECT n, v FROM t ORDER BY n"), expected);
}

// Ordinals at the ends of int32 fail with 8 (out of range) in the reader's
// metadata and every row getter; parameter types no SQL Server parameter
// has (CURSOR, ADT, REF) are refused naming the kind, not with an
// assertion's text.
TEST(ExportsHostValuesPeer, ArgumentExtremesFailWithTheirReason) {
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0);
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 1 AS a, N'x' AS b", &r), 0);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0);
  for (int32_t ordinal : {INT32_MAX, INT32_MAX - 1, 2, -1, INT32_MIN}) {
    SCOPED_TRACE(ordinal);
    char16_t name[DBX_MAX_NAME_UNITS] = {};
    int32_t type = 0, sub = 0, precision = 0, scale = 0, flags = 0, isNull = 0;
    int64_t length = 0;
    EXPECT_EQ(s.H.DBXReader_GetColumnMetadata(r, ordinal, name, &type, &sub, &length, &precision, &scale, &flags),
              DBX_OUT_OF_RANGE);
    int32_t i32 = 0;
    EXPECT_EQ(s.H.DBXRow_GetInt32(r, ordinal, &i32, &isNull), DBX_OUT_OF_RANGE);
    double d = 0;
    EXPECT_EQ(s.H.DBXRow_GetDouble(r, ordinal, &d, &isNull), DBX_OUT_OF_RANGE);
    TGuarded text(8);
    EXPECT_EQ(s.H.DBXRow_GetWideString(r, ordinal, text.Data(), &isNull), DBX_OUT_OF_RANGE);
    int64_t bytes = 0;
    EXPECT_EQ(s.H.DBXRow_GetByteLength(r, ordinal, &bytes, &isNull), DBX_OUT_OF_RANGE);
    uint8_t raw[16];
    EXPECT_EQ(s.H.DBXRow_GetFixedBytes(r, ordinal, raw, 16, 0, &isNull), DBX_OUT_OF_RANGE);
    EXPECT_EQ(s.H.DBXRow_GetBytes(r, ordinal, 0, raw, 16, 0, 16, &bytes, &isNull), DBX_OUT_OF_RANGE);
    EXPECT_EQ(s.H.DBXRow_GetObjectTypeName(r, ordinal, text.Data(), 8), DBX_OUT_OF_RANGE);
    EXPECT_TRUE(text.Intact());
  }
  s.H.DBXBase_Close(c);

  const struct {
    int32_t Type;
    const char* Kind;
  } kinds[] = {{DBX_TYPE_CURSOR, "a cursor (CURSOR)"}, {DBX_TYPE_ADT, "an object (ADT)"}, {DBX_TYPE_REF, "a reference (REF)"}};
  for (const auto& k : kinds) {
    for (int32_t direction : {DBX_PARAM_IN, DBX_PARAM_OUT}) {
      SCOPED_TRACE(std::string(k.Kind) + " direction " + std::to_string(direction));
      const TCall call = Execute(s, u"SELECT ?", 1, [&](DBXCommand cmd) {
        Describe(s, cmd, 0, k.Type, direction);
        return direction == DBX_PARAM_IN ? s.H.DBXWritableRow_SetNull(cmd, 0) : DBXStatus(0);
      });
      EXPECT_EQ(call.Status, DBX_NOT_SUPPORTED) << call.Text;
      EXPECT_NE(call.Text.find("declared with type " + std::to_string(k.Type) + ", " + k.Kind +
                               ": SQL Server takes no such parameter"),
                std::string::npos)
          << call.Text;
      EXPECT_EQ(call.Text.find("Assertion"), std::string::npos) << call.Text;
    }
  }
}

}  // namespace
}  // namespace jvo::test::host_values

namespace jvo::test::host_values {
namespace {

// ---- options' words ----------------------------------------------------------------

// ColumnType: the type GetColumnMetadata gives for the decimal of a
// connection made with Extra; -1 when the connect fails (its status in
// *status, its message in *message).
int32_t DecimalColumnType(int port, TProps extra, DBXStatus* status, std::string* message) {
  TDriverSession s;
  *status = s.Connect(port, std::move(extra));
  if (*status != 0) {
    *message = ErrorMessage(s.Connection);
    return -1;
  }
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT CAST(1234567890123456.78 AS decimal(18, 2)) AS d", &r), 0);
  char16_t name[DBX_MAX_NAME_UNITS] = {};
  int32_t type = -1, sub = 0, precision = 0, scale = 0, flags = 0;
  int64_t length = 0;
  EXPECT_EQ(s.H.DBXReader_GetColumnMetadata(r, 0, name, &type, &sub, &length, &precision, &scale, &flags), 0);
  s.H.DBXBase_Close(c);
  return type;
}

// A boolean option reads True and 1, False and 0 alike, as an option and
// as a Custom String key; any other word fails the connect (9) naming the
// option, where it used to mean False.
TEST(ExportsHostValuesPeer, BooleanOptionsReadOneSetOfWordsWhereverSet) {
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  DBXStatus status = 0;
  std::string message;
  const int32_t exact = DecimalColumnType(srv.Port(), {{u"EnableBCD", u"True"}}, &status, &message);
  const int32_t floating = DecimalColumnType(srv.Port(), {{u"EnableBCD", u"False"}}, &status, &message);
  ASSERT_NE(exact, floating);
  const struct {
    const char16_t* Name;
    const char16_t* Value;
    int32_t Type;  // the decimal's type; 0: the connect fails naming the option
  } cases[] = {
      {u"EnableBCD", u"1", exact},          {u"EnableBCD", u" true ", exact}, {u"EnableBCD", u"0", floating},
      {u"EnableBCD", u"FALSE", floating},   {u"EnableBCD", u"yes", 0},        {u"EnableBCD", u"2", 0},
      {u"EnableBCD", u"", 0},               {u"UseUnicode", u"yes", 0},       {u"UseUnicode", u"0", exact},
      {u"FetchAll", u"no", 0},              {u"Prepared", u"1", exact},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Utf8Of(k.Name) + "=" + Utf8Of(k.Value));
    message.clear();
    const int32_t type = DecimalColumnType(srv.Port(), {{k.Name, k.Value}}, &status, &message);
    if (k.Type != 0) {
      EXPECT_EQ(status, 0) << message;
      EXPECT_EQ(type, k.Type);
    } else {
      EXPECT_EQ(status, DBX_INVALID_OPTION);
      EXPECT_EQ(message, "'" + Utf8Of(k.Value) + "' is not a valid value of option " + Utf8Of(k.Name) +
                             " (True, False, 1 or 0)");
    }
  }
  // The Custom String's keys read the same words.
  for (const auto& [text, ok] : std::initializer_list<std::pair<const char16_t*, bool>>{
           {u"AutoTranslate=1", true},
           {u"AutoTranslate=0", true},
           {u"MultipleActiveResultSets=2", false},
           {u"AutoTranslate=yes", false}}) {
    SCOPED_TRACE(Utf8Of(text));
    message.clear();
    DecimalColumnType(srv.Port(), {{u"Custom String", text}}, &status, &message);
    EXPECT_EQ(status, ok ? 0 : DBX_INVALID_OPTION) << message;
    if (!ok) {
      EXPECT_NE(message.find("(True, False, 1 or 0)"), std::string::npos) << message;
    }
  }
}

// ---- the header's word on calls ----------------------------------------------------

// GetParameterCount gives the count Prepare was given, or the parameters
// described where they are more; a text parameter's value travels in the
// MAX form from 7.2 on whatever its length, declared VARCHAR(n); a login
// to a missing database gives 0xFFFF and the errors' texts the latest
// first, a wrong password 12.
TEST(ExportsHostValuesPeer, CallsDoWhatTheHeaderSays) {
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0);
  DBXCommand c = s.NewCommand();
  int32_t count = -1;
  ASSERT_EQ(s.H.DBXCommand_Prepare(c, u"SELECT ?, ?", 2), 0) << ErrorMessage(c);
  EXPECT_EQ(s.H.DBXCommand_GetParameterCount(c, &count), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(Describe(s, c, 0, DBX_TYPE_ANSISTRING, DBX_PARAM_IN, 0, 3), 0);
  ASSERT_EQ(Describe(s, c, 1, DBX_TYPE_INT32), 0);
  ASSERT_EQ(Describe(s, c, 2, DBX_TYPE_INT32), 0);
  EXPECT_EQ(s.H.DBXCommand_GetParameterCount(c, &count), 0);
  EXPECT_EQ(count, 3);
  s.H.DBXBase_Close(c);
  c = s.NewCommand();
  ASSERT_EQ(s.H.DBXCommand_Prepare(c, u"SELECT ?", 1), 0) << ErrorMessage(c);
  ASSERT_EQ(Describe(s, c, 0, DBX_TYPE_ANSISTRING, DBX_PARAM_IN, 0, 3), 0);
  ASSERT_EQ(s.H.DBXWritableRow_SetString(c, 0, "abc", 3), 0);
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
  EXPECT_EQ(s.H.DBXCommand_GetParameterCount(c, &count), 0);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 1", &r), 0) << ErrorMessage(c);
  EXPECT_EQ(s.H.DBXCommand_GetParameterCount(c, &count), 0);
  EXPECT_EQ(count, 0);
  s.H.DBXBase_Close(c);
  const std::vector<std::string> rpc = srv.Events("rpc");
  ASSERT_FALSE(rpc.empty());
  const std::string& call = rpc.back();
  EXPECT_NE(call.find("\"@P0 VARCHAR(3)\""), std::string::npos) << call;
  EXPECT_NE(call.find("\"type_info\": \"a7ffff"), std::string::npos) << call;

  TDriverSession missing;
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"nosuchdb"}, {u"User_Name", u"sa"},
               {u"Password", u"Loopback#1"}, {u"Server Port", Utf16(std::to_string(srv.Port()))}};
  EXPECT_EQ(missing.H.DBXConnection_Connect(missing.Connection, props.Count(), props.Names(), props.Values()),
            DBX_FAILURE);
  const std::string both = ErrorMessage(missing.Connection);
  const size_t login = both.find("Login failed for user 'sa'."), database = both.find("Cannot open database");
  ASSERT_NE(login, std::string::npos) << both;
  ASSERT_NE(database, std::string::npos) << both;
  EXPECT_LT(login, database) << both;
  TDriverSession wrong;
  TProps password{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"}, {u"User_Name", u"sa"},
                  {u"Password", u"not it"}, {u"Server Port", Utf16(std::to_string(srv.Port()))}};
  EXPECT_EQ(wrong.H.DBXConnection_Connect(wrong.Connection, password.Count(), password.Names(), password.Values()),
            DBX_LOGIN_FAILED);
}

}  // namespace
}  // namespace jvo::test::host_values
