// The test host's commands against the loopback test server, through the
// exports only: parameters of every framework type sent and read back,
// readers over every column type with their metadata for framework
// versions 250 and 110, several result sets until status 100, rows
// affected, and output parameters of a procedure read through the command
// handle. Every output buffer has guard bytes around it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "row_getters.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace {

using TSession = TDriverSession;

struct TColumn {
  std::u16string Name;
  int32_t Type = 0, SubType = 0, Precision = 0, Scale = 0, Flags = 0;
  int64_t Length = 0;
};

TColumn Metadata(TDriverHost& h, DBXReader r, int32_t ordinal) {
  TColumn c;
  TGuarded name(DBX_MAX_NAME_UNITS);
  EXPECT_EQ(h.DBXReader_GetColumnMetadata(r, ordinal, name.Data(), &c.Type, &c.SubType, &c.Length, &c.Precision,
                                          &c.Scale, &c.Flags),
            0);
  EXPECT_TRUE(name.Intact());
  c.Name = name.Text();
  return c;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// FixedText: a fixed-size value as Value shows it.
std::string FixedText(int32_t type, const TFixedValue& v) {
  char t[80];
  switch (type) {
    case DBX_TYPE_UINT8: return std::to_string(v.As<uint16_t>());
    case DBX_TYPE_BOOLEAN:
    case DBX_TYPE_INT8:
    case DBX_TYPE_INT16: return std::to_string(v.As<int16_t>());
    case DBX_TYPE_INT32: return std::to_string(v.As<int32_t>());
    case DBX_TYPE_INT64: return std::to_string(v.As<int64_t>());
    case DBX_TYPE_DOUBLE:
      std::snprintf(t, sizeof t, "%.17g", v.As<double>());
      return t;
    case DBX_TYPE_SINGLE:
      std::snprintf(t, sizeof t, "f%.9g", double(v.As<float>()));
      return t;
    case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD: return "n:" + BcdDigitsText(v.As<TBcd>());
    case DBX_TYPE_DATE: return "d:" + std::to_string(v.As<int32_t>());
    case DBX_TYPE_TIME: return "t:" + std::to_string(v.As<int32_t>());
    case DBX_TYPE_TIMESTAMP: {
      const TSQLTimeStamp s = v.As<TSQLTimeStamp>();
      // Fractions are nanoseconds: seven digits are the server's finest.
      std::snprintf(t, sizeof t, "%04u-%02u-%02u %02u:%02u:%02u.%07u", s.Year, s.Month, s.Day, s.Hour, s.Minute,
                    s.Second, s.Fractions / 100);
      return t;
    }
    case DBX_TYPE_TIMESTAMPOFFSET: {
      const TSQLTimeStampOffset s = v.As<TSQLTimeStampOffset>();
      std::snprintf(t, sizeof t, "%04u-%02u-%02u %02u:%02u:%02u.%07u %+d:%02d", s.Year, s.Month, s.Day, s.Hour,
                    s.Minute, s.Second, s.Fractions / 100, s.TimeZoneHour, std::abs(s.TimeZoneMinute));
      return t;
    }
    default: return "type " + std::to_string(type);
  }
}

// Value: column ordinal of the current row read with the getter its
// framework type calls for, as text ("NULL" for null), buffers guarded.
std::string Value(TDriverHost& h, DBXReader r, int32_t ordinal) {
  const TColumn c = Metadata(h, r, ordinal);
  int32_t isNull = 0;
  std::string out;
  switch (c.Type) {
    case DBX_TYPE_ANSISTRING: {
      TBytesGuarded b{size_t(c.Length)};
      EXPECT_EQ(h.DBXRow_GetString(r, ordinal, reinterpret_cast<char*>(b.Data()), &isNull), 0);
      EXPECT_TRUE(b.Intact());
      if (isNull == 0) out = "s:" + std::string(reinterpret_cast<char*>(b.Data()));
      break;
    }
    case DBX_TYPE_WIDESTRING: {
      TGuarded b(size_t(c.Length));
      EXPECT_EQ(h.DBXRow_GetWideString(r, ordinal, b.Data(), &isNull), 0);
      EXPECT_TRUE(b.Intact());
      if (isNull == 0) {
        out = "w:";
        for (char16_t u : b.Text()) out += u < 0x80 ? char(u) : '?';
      }
      break;
    }
    case DBX_TYPE_BYTES:
    case DBX_TYPE_VARBYTES:
    case DBX_TYPE_BLOB: {
      int64_t length = -1;
      EXPECT_EQ(h.DBXRow_GetByteLength(r, ordinal, &length, &isNull), 0);
      if (isNull != 0) break;
      TBytesGuarded b{size_t(length)};
      int64_t got = -1;
      EXPECT_EQ(h.DBXRow_GetBytes(r, ordinal, 0, b.Data(), length, 0, length, &got, &isNull), 0);
      EXPECT_TRUE(b.Intact());
      EXPECT_EQ(got, length);
      out = "b:" + Hex(b.Data(), size_t(got));
      break;
    }
    default:
      if (const std::optional<TFixedValue> v = GetFixed(h, r, ordinal, c.Type)) {
        if (c.Type == DBX_TYPE_BCD || c.Type == DBX_TYPE_FMTBCD) {
          EXPECT_EQ(c.Length, 34);
        }
        EXPECT_EQ(v->Status, 0);
        EXPECT_TRUE(v->Intact);
        isNull = v->IsNull;
        if (isNull == 0) out = FixedText(c.Type, *v);
      } else {
        out = "type " + std::to_string(c.Type);
      }
  }
  return isNull != 0 ? "NULL" : out;
}

// Rows: every row of the reader, "a;b/c;d".
std::string Rows(TDriverHost& h, DBXReader r) {
  int32_t count = 0;
  EXPECT_EQ(h.DBXReader_GetColumnCount(r, &count), 0);
  std::string out;
  for (bool first = true;; first = false) {
    const DBXStatus status = h.DBXReader_Next(r);
    if (status == DBX_END_OF_DATA) break;
    EXPECT_EQ(status, 0);
    if (status != 0) break;
    if (!first) out += "/";
    for (int32_t i = 0; i < count; ++i) {
      if (i) out += ';';  // appended on its own: with (";" or "") + ... GCC 12 at -O3 warns falsely of an out-of-bounds copy
      out += Value(h, r, i);
    }
  }
  return out;
}

TEST(ExportsCommandsPeer, ReadersOverEveryColumnTypeWithTheirMetadata) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  // Strings longer than the getters' stack scratch buffer (512 bytes).
  const std::u16string longSql = u"SELECT CAST('" + std::u16string(600, u'a') + u"' AS varchar(600)), CAST(N'" +
                                 std::u16string(300, u'b') + u"' AS nvarchar(300))";
  const std::string longRows = "s:" + std::string(600, 'a') + ";w:" + std::string(300, 'b');
  const struct {
    const char16_t* Sql;
    std::string Rows;
  } cases[] = {
      {u"SELECT CAST(0 AS tinyint), CAST(255 AS tinyint), CAST(NULL AS tinyint)", "0;255;NULL"},
      {longSql.c_str(), longRows},
      {u"SELECT CAST(-32768 AS smallint), CAST(2147483647 AS int), CAST(-9223372036854775808 AS bigint)",
       "-32768;2147483647;n:-9223372036854775808"},
      {u"SELECT CAST(0 AS bit), CAST(1 AS bit), CAST(NULL AS bit)", "0;1;NULL"},
      // Money as a decimal in the precision and scale it is described with.
      {u"SELECT CAST(12.5 AS money), CAST(-3.25 AS smallmoney)", "n:12.5000;n:-3.2500"},
      {u"SELECT CAST(0.5 AS float), CAST(1.5 AS real)", "0.5;f1.5"},
      {u"SELECT CAST('123.45' AS decimal(10,2)), CAST('-0.000001' AS numeric(20,6))",
       "n:123.45;n:-0.000001"},
      {u"SELECT CAST('abc' AS varchar(10)), CAST('ab' AS char(5)), CAST(NULL AS varchar(3))", "s:abc;s:ab   ;NULL"},
      {u"SELECT CAST(N'x\u0416' AS nvarchar(40)), CAST(N'' AS nvarchar(5))", "w:x?;w:"},
      {u"SELECT CAST(0x00FF10 AS varbinary(10)), CAST(0x0102 AS binary(4))", "b:00ff10;b:01020000"},
      {u"SELECT CAST('2000-02-29 12:34:56.790' AS datetime)", "2000-02-29 12:34:56.7900000"},
      {u"SELECT CAST('0001-01-01' AS date), CAST('12:34:56.789' AS time(3))", "d:1;t:45296789"},
      {u"SELECT CAST('2024-02-29 23:59:59.123' AS datetime2(3))", "2024-02-29 23:59:59.1230000"},
      {u"SELECT CAST('2024-06-01 10:00:00.5 +02:00' AS datetimeoffset(3))", "2024-06-01 10:00:00.5000000 +2:00"},
      // Below a millisecond nothing is lost.
      {u"SELECT CAST('2024-02-29 23:59:59.1234567' AS datetime2(7))", "2024-02-29 23:59:59.1234567"},
      {u"SELECT CAST('2024-06-01 10:00:00.0000001 -05:30' AS datetimeoffset(7))", "2024-06-01 10:00:00.0000001 -5:30"},
      {u"SELECT CAST('memo text' AS varchar(max)), CAST(0x0A0B0C AS varbinary(max))", "b:6d656d6f2074657874;b:0a0b0c"},
  };
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Rows));
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, k.Sql, &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Rows(s.H, r), k.Rows);
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

// Shape: "name:type/length/precision/scale" of every column of the reader.
std::string Shape(TDriverHost& h, DBXReader r) {
  int32_t count = 0;
  EXPECT_EQ(h.DBXReader_GetColumnCount(r, &count), 0);
  std::string out;
  for (int32_t i = 0; i < count; ++i) {
    const TColumn c = Metadata(h, r, i);
    if (i) out += ' ';
    for (char16_t u : c.Name) out += char(u);
    out += ":" + std::to_string(c.Type) + "/" + std::to_string(c.Length) + "/" + std::to_string(c.Precision) + "/" +
           std::to_string(c.Scale);
  }
  return out;
}

// One command runs result after result whose columns have the same count
// and names and differ in one attribute: each reader describes and reads its
// own result, whether the result before it was the same, different, a
// failure, or the one before it in the same batch.
TEST(ExportsCommandsPeer, OneCommandDescribesEachResultAsItsColumnsAre) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const struct {
    const char16_t* Sql;
    std::string Shape;  // empty: the statement fails
    std::string Rows;
  } steps[] = {
      {u"SELECT CAST(7 AS int) AS v, CAST('ab' AS varchar(5)) AS w", "v:6/4/0/0 w:1/21/20/0", "7;s:ab"},
      {u"SELECT CAST(8 AS int) AS v, CAST('cd' AS varchar(5)) AS w", "v:6/4/0/0 w:1/21/20/0", "8;s:cd"},
      // the type of one column
      {u"SELECT CAST(7 AS smallint) AS v, CAST('ab' AS varchar(5)) AS w", "v:5/2/0/0 w:1/21/20/0", "7;s:ab"},
      // its length
      {u"SELECT CAST(7 AS smallint) AS v, CAST('abcdefgh' AS varchar(9)) AS w", "v:5/2/0/0 w:1/37/36/0",
       "7;s:abcdefgh"},
      // the scale, then the precision
      {u"SELECT CAST('1.25' AS decimal(10,2)) AS v, CAST('ab' AS varchar(9)) AS w", "v:8/34/10/2 w:1/37/36/0",
       "n:1.25;s:ab"},
      {u"SELECT CAST('1.25' AS decimal(10,4)) AS v, CAST('ab' AS varchar(9)) AS w", "v:8/34/10/4 w:1/37/36/0",
       "n:1.2500;s:ab"},
      {u"SELECT CAST('1.25' AS decimal(12,4)) AS v, CAST('ab' AS varchar(9)) AS w", "v:8/34/12/4 w:1/37/36/0",
       "n:1.2500;s:ab"},
      // the collation: the same byte in two code pages
      {u"SELECT CAST(1 AS int) AS v, CAST(0xC6 AS varchar(5)) COLLATE Cyrillic_General_CI_AS AS w",
       "v:6/4/0/0 w:1/21/20/0", "1;s:\xD0\x96"},
      {u"SELECT CAST(1 AS int) AS v, CAST(0xC6 AS varchar(5)) COLLATE Latin1_General_CI_AS AS w",
       "v:6/4/0/0 w:1/21/20/0", "1;s:\xC3\x86"},
      // a failure, then the result before it again
      {u"SELECT v FROM nowhere", "", ""},
      {u"SELECT CAST(1 AS int) AS v, CAST(0xC6 AS varchar(5)) COLLATE Latin1_General_CI_AS AS w",
       "v:6/4/0/0 w:1/21/20/0", "1;s:\xC3\x86"},
      // a name
      {u"SELECT CAST(1 AS int) AS v, CAST(NULL AS varchar(5)) AS x", "v:6/4/0/0 x:1/21/20/0", "1;NULL"},
      // a repeated name, renamed the same way each time
      {u"SELECT CAST(1 AS int) AS v, CAST(2 AS int) AS v", "v:6/4/0/0 v_1:6/4/0/0", "1;2"},
      {u"SELECT CAST(3 AS int) AS v, CAST(4 AS int) AS v", "v:6/4/0/0 v_1:6/4/0/0", "3;4"},
  };
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE(fetchAll[0] == u'T' ? "FetchAll=True" : "FetchAll=False");
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", fetchAll}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    for (const auto& k : steps) {
      std::string sql;
      for (const char16_t* p = k.Sql; *p; ++p) sql += char(*p);
      SCOPED_TRACE(sql);
      DBXReader r = nullptr;
      const DBXStatus status = s.H.DBXCommand_ExecuteImmediate(c, k.Sql, &r);
      if (k.Shape.empty()) {
        EXPECT_EQ(status, DBX_FAILURE);
        EXPECT_EQ(r, nullptr);
        continue;
      }
      ASSERT_EQ(status, 0) << ErrorMessage(c);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(Shape(s.H, r), k.Shape);
      EXPECT_EQ(Rows(s.H, r), k.Rows);
      EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    }
    // Two results of one batch with the same names, the second one's type
    // wider; then the first one alone.
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                  c, u"SELECT CAST(5 AS int) AS v; SELECT CAST(12345678901 AS decimal(11,0)) AS v", &r),
              0)
        << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Shape(s.H, r), "v:6/4/0/0");
    EXPECT_EQ(Rows(s.H, r), "5");
    DBXReader next = nullptr;
    ASSERT_EQ(s.H.DBXCommand_GetNextReader(c, &next), 0) << ErrorMessage(c);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Shape(s.H, next), "v:8/34/11/0");
    EXPECT_EQ(Rows(s.H, next), "n:12345678901");
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT CAST(6 AS int) AS v", &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Shape(s.H, r), "v:6/4/0/0");
    EXPECT_EQ(Rows(s.H, r), "6");
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

TEST(ExportsCommandsPeer, MetadataDependsOnTheFrameworkVersion) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  // type, subtype, length of: tinyint, bigint, real, decimal(10,2), nvarchar(50), money, uniqueidentifier,
  // datetime2, datetimeoffset, nvarchar(max), date
  const char16_t* sql =
      u"SELECT CAST(1 AS tinyint) AS a, CAST(2 AS bigint) AS b, CAST(1 AS real) AS c, CAST(1 AS decimal(10,2)) AS d, "
      u"CAST(N'x' AS nvarchar(50)) AS e, CAST(1 AS money) AS f, CAST(NULL AS uniqueidentifier) AS g, "
      u"CAST('2024-01-01' AS datetime2(7)) AS h, CAST('2024-01-01 +01:00' AS datetimeoffset(7)) AS i, "
      u"CAST(N'x' AS nvarchar(max)) AS j, CAST('2024-01-01' AS date) AS k";
  const struct {
    const char16_t* Loader;
    std::string Described;
  } versions[] = {
      {u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl",
       "a:29/0/2 b:25/0/34 c:27/0/4 d:8/0/34 e:26/32/51 f:25/0/34 g:1/31/39 h:24/0/16 i:36/0/20 j:3/32/8 k:2/0/4"},
      {u"TDBXDynalinkDriverLoader,DBXCommonDriver110.bpl",
       "a:5/0/2 b:8/0/34 c:7/0/8 d:8/0/34 e:26/32/51 f:8/0/34 g:1/31/39 h:24/0/16 i:36/0/20 j:3/32/8 k:2/0/4"},
  };
  for (const auto& v : versions) {
    SCOPED_TRACE(v.Described);
    TSession s(v.Loader);
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, sql, &r), 0) << ErrorMessage(c);
    int32_t count = 0;
    ASSERT_EQ(s.H.DBXReader_GetColumnCount(r, &count), 0);
    std::string described;
    for (int32_t i = 0; i < count; ++i) {
      const TColumn col = Metadata(s.H, r, i);
      if (i) described += " ";
      for (char16_t u : col.Name) described += char(u);
      described += ":" + std::to_string(col.Type) + "/" + std::to_string(col.SubType) + "/" +
                   std::to_string(col.Length);
      EXPECT_NE(col.Flags & DBX_COLUMN_NULLABLE, 0);
    }
    EXPECT_EQ(described, v.Described);
    // Ordinals outside the columns: a status and the message, nothing written.
    TGuarded name(DBX_MAX_NAME_UNITS);
    int32_t t = -7, st = -7, p = -7, sc = -7, f = -7;
    int64_t len = -7;
    EXPECT_EQ(s.H.DBXReader_GetColumnMetadata(r, count, name.Data(), &t, &st, &len, &p, &sc, &f), DBX_OUT_OF_RANGE);
    EXPECT_TRUE(name.Untouched());
    EXPECT_EQ(t, -7);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

TEST(ExportsCommandsPeer, ResultSetsFollowUntil100AndRowsAffectedAre64Bit) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"CREATE TABLE t (a int)"), 0);
  DBXCommand c = s.NewCommand();
  DBXReader r = reinterpret_cast<DBXReader>(&c);
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"INSERT INTO t VALUES (1), (2), (3)", &r), 0) << ErrorMessage(c);
  EXPECT_EQ(r, nullptr);
  int64_t rows = -1;
  EXPECT_EQ(s.H.DBXCommand_GetRowsAffected(c, &rows), 0);
  EXPECT_EQ(rows, 3);
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT a FROM t ORDER BY a; SELECT a * 10 FROM t WHERE a > 1 ORDER BY a",
                                            &r),
            0)
      << ErrorMessage(c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Rows(s.H, r), "1/2/3");
  DBXReader next = nullptr;
  ASSERT_EQ(s.H.DBXCommand_GetNextReader(c, &next), 0) << ErrorMessage(c);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Rows(s.H, next), "20/30");
  next = r;
  EXPECT_EQ(s.H.DBXCommand_GetNextReader(c, &next), DBX_NO_MORE_RESULTS);
  EXPECT_EQ(next, nullptr);
  // A failing statement: 0xFFFF and the server's message on the command.
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT nothing FROM nowhere", &r), DBX_FAILURE);
  EXPECT_EQ(r, nullptr);
  EXPECT_NE(ErrorMessage(c).find("nowhere"), std::string::npos) << ErrorMessage(c);
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
}

// BatchResults: every result of a batch as a host walks them, in order:
// "count N" for a statement's count (no reader), "rows ..." for a result
// set, "Msg N/class/state/line/procedure" for a failure, up to "end" (100).
std::string BatchResults(TDriverHost& h, DBXCommand c, const char16_t* sql) {
  std::string out;
  DBXReader r = nullptr;
  DBXStatus status = h.DBXCommand_ExecuteImmediate(c, sql, &r);
  for (int n = 0; n < 50; ++n) {
    if (status == DBX_NO_MORE_RESULTS) return out + "end";
    if (status == DBX_FAILURE) {
      int32_t number = -7, level = -7, state = -7, line = -7;
      TGuarded procedure(DBX_MAX_NAME_UNITS);
      EXPECT_EQ(h.DBXBase_GetServerError(c, &number, &level, &state, &line, procedure.Data(), DBX_MAX_NAME_UNITS), 0)
          << ErrorMessage(c);
      EXPECT_TRUE(procedure.Intact());
      EXPECT_EQ(r, nullptr);
      out += "Msg " + std::to_string(number) + "/" + std::to_string(level) + "/" + std::to_string(state) + "/" +
             std::to_string(line) + "/";
      for (char16_t ch : procedure.Text()) out += char(ch);
      out += " | ";
    } else if (status != 0) {
      return out + "status " + std::to_string(status) + ": " + ErrorMessage(c);
    } else if (r != nullptr) {
      out += "rows " + Rows(h, r) + " | ";
    } else {
      int64_t rows = -7;
      EXPECT_EQ(h.DBXCommand_GetRowsAffected(c, &rows), 0);
      out += "count " + std::to_string(rows) + " | ";
    }
    r = reinterpret_cast<DBXReader>(&out);  // written over by every call
    status = h.DBXCommand_GetNextReader(c, &r);
  }
  return out + "(no end)";
}

TEST(ExportsCommandsPeer, EveryCountResultSetAndErrorOfABatchComesInTheServersOrder) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"CREATE TABLE hw (id int PRIMARY KEY)"), 0);
  ASSERT_EQ(s.Run(u"CREATE PROCEDURE pfail AS BEGIN RAISERROR('boom', 16, 3); END"), 0);
  // What python3-tds and tsql read from the same batches: a failure in the
  // middle is followed by the later counts and rows; statements without a
  // count (SET) are no result; each statement's count is one, before,
  // between and after result sets.
  struct TCase {
    const char16_t* Sql;
    const char* Results;
  };
  const TCase cases[] = {
      {u"INSERT hw VALUES(1); INSERT hw VALUES(1); INSERT hw VALUES(2); SELECT id FROM hw ORDER BY id",
       "count 1 | Msg 2627/14/1/1/ | count 1 | rows 1/2 | end"},
      {u"INSERT hw VALUES(3); SELECT id FROM hw WHERE id = 3; INSERT hw VALUES(4); SELECT 5 AS x",
       "count 1 | rows 3 | count 1 | rows 5 | end"},
      {u"SELECT 6 AS y; UPDATE hw SET id = id WHERE id > 100; DELETE FROM hw WHERE id = 4",
       "rows 6 | count 0 | count 1 | end"},
      {u"SET NOCOUNT ON; SELECT 7 AS z; INSERT hw VALUES(7); SET NOCOUNT OFF", "rows 7 | end"},
      {u"INSERT hw VALUES(8); INSERT hw VALUES(8)", "count 1 | Msg 2627/14/1/1/ | end"},
      {u"SELECT id FROM nowhere", "Msg 208/16/1/1/ | end"},
      {u"INSERT hw VALUES(9); RAISERROR('plain', 15, 2); INSERT hw VALUES(10)",
       "count 1 | Msg 50000/15/2/1/ | count 1 | end"},
      {u"EXEC pfail; SELECT 11 AS w", "Msg 50000/16/3/1/pfail | rows 11 | end"},
  };
  DBXCommand c = s.NewCommand();
  for (const TCase& t : cases) {
    std::string sql;
    for (const char16_t* p = t.Sql; *p != 0; ++p) sql += char(*p);
    EXPECT_EQ(BatchResults(s.H, c, t.Sql), t.Results) << sql;
  }
  // An Execute whose only statement fails still fails, with the server's
  // message.
  DBXReader r = nullptr;
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"INSERT hw VALUES(1)", &r), DBX_FAILURE);
  EXPECT_NE(ErrorMessage(c).find("PRIMARY KEY"), std::string::npos) << ErrorMessage(c);
  // A success leaves the last failure's fields in place (as its message);
  // a command that never failed has none: 5, nothing written.
  int32_t number = -7;
  EXPECT_EQ(BatchResults(s.H, c, u"SELECT 1 AS a"), "rows 1 | end");
  EXPECT_EQ(s.H.DBXBase_GetServerError(c, &number, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(number, 2627);
  DBXCommand fresh = s.NewCommand();
  number = -7;
  EXPECT_EQ(s.H.DBXBase_GetServerError(fresh, &number, nullptr, nullptr, nullptr, nullptr, 0), DBX_NOT_SUPPORTED);
  EXPECT_EQ(number, -7);
  EXPECT_EQ(s.H.DBXBase_Close(fresh), 0);
  // Results not reached are dropped by the next execution: the link is
  // free for it and for other commands.
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"INSERT hw VALUES(20); SELECT 1 AS a; SELECT 2 AS b", &r), 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(BatchResults(s.H, c, u"SELECT COUNT(*) FROM hw"), "rows 8 | end");
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"INSERT hw VALUES(21); SELECT 1 AS a", &r), 0);
  DBXCommand other = s.NewCommand();
  EXPECT_EQ(BatchResults(s.H, other, u"SELECT COUNT(*) FROM hw"), "rows 9 | end");
  EXPECT_EQ(s.H.DBXBase_Close(other), 0);
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
}

TEST(ExportsCommandsPeer, ConnectFailuresTellTheServersErrorFromTheLibrarysOwn) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  // A refused login is the server's error 18456; a port nobody listens on
  // is a link failure, which has no server fields (5, nothing written).
  struct TCase {
    const char16_t* Password;
    bool OwnPort;
    DBXStatus Status, Fields;
    int32_t Number, Level;
  };
  const TCase cases[] = {
      {u"wrong", true, DBX_LOGIN_FAILED, DBX_SUCCESS, 18456, 14},
      {u"Loopback#1", false, DBX_FAILURE, DBX_NOT_SUPPORTED, -7, -7},
  };
  for (const TCase& t : cases) {
    TSession s;
    const std::u16string port = t.OwnPort ? Utf16(std::to_string(srv.Port())) : u"1";
    TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"}, {u"User_Name", u"sa"},
                 {u"Password", t.Password},   {u"Server Port", port}};
    EXPECT_EQ(s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values()), t.Status);
    int32_t number = -7, level = -7;
    TGuarded procedure(4);
    EXPECT_EQ(s.H.DBXBase_GetServerError(s.Connection, &number, &level, nullptr, nullptr, procedure.Data(), 4),
              t.Fields)
        << ErrorMessage(s.Connection);
    EXPECT_EQ(number, t.Number);
    EXPECT_EQ(level, t.Level);
    EXPECT_TRUE(procedure.Intact());
    if (t.Fields == DBX_SUCCESS) {
      EXPECT_EQ(procedure.Text(), u"");
    } else {
      EXPECT_TRUE(procedure.Untouched());
    }
  }
}

TEST(ExportsCommandsPeer, SqlVariantColumnsReadAsTheirBaseTypesRead) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                c,
                u"SELECT CAST(7 AS sql_variant) AS i, CAST(CAST(-9000000000 AS bigint) AS sql_variant) AS b,"
                u" CAST(CAST(1.5 AS float) AS sql_variant) AS f, CAST(N'\u00e9t\u00e9' AS sql_variant) AS n,"
                u" CAST(0x00FF AS sql_variant) AS v, CAST(NULL AS sql_variant) AS z",
                &r),
            0)
      << ErrorMessage(c);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0);
  // Described as a variant whose text fits the column's length; read as
  // text (UTF-16 and UTF-8) within that length, and with the getter of
  // any number getter that holds its base type's value exactly (a value
  // that does not fit a getter, or another base, gives 5 and nothing
  // written). GetObjectTypeName names the value's base type as the server
  // sent it (empty for NULL).
  struct TCase {
    const char16_t* Wide;
    const char* Narrow;
    DBXStatus Int32, Int64, Double;
    const char16_t* BaseType;
  };
  const TCase cases[] = {
      {u"7", "7", 0, 0, 0, u"int"},
      {u"-9000000000", "-9000000000", DBX_NOT_SUPPORTED, 0, 0, u"bigint"},
      {u"1.5", "1.5", DBX_NOT_SUPPORTED, DBX_NOT_SUPPORTED, 0, u"float"},
      {u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9", DBX_NOT_SUPPORTED, DBX_NOT_SUPPORTED, DBX_NOT_SUPPORTED, u"nvarchar(3)"},
      {u"0x00FF", "0x00FF", DBX_NOT_SUPPORTED, DBX_NOT_SUPPORTED, DBX_NOT_SUPPORTED, u"varbinary(2)"},
      {nullptr, nullptr, 0, 0, 0, u""},
  };
  for (int32_t i = 0; i < 6; ++i) {
    const TCase& t = cases[i];
    SCOPED_TRACE(i);
    const TColumn col = Metadata(s.H, r, i);
    EXPECT_EQ(col.Type, DBX_TYPE_VARIANT);
    ASSERT_GT(col.Length, 16000);
    TGuarded text(size_t(col.Length));
    int32_t isNull = 7;
    EXPECT_EQ(s.H.DBXRow_GetWideString(r, i, text.Data(), &isNull), 0) << ErrorMessage(r);
    EXPECT_TRUE(text.Intact());
    EXPECT_EQ(isNull != 0, t.Wide == nullptr);
    if (t.Wide != nullptr) {
      EXPECT_EQ(text.Text(), t.Wide);
    }
    TBytesGuarded bytes(size_t(col.Length));
    EXPECT_EQ(s.H.DBXRow_GetString(r, i, bytes.As<char>(), &isNull), 0) << ErrorMessage(r);
    EXPECT_TRUE(bytes.Intact());
    if (t.Narrow != nullptr) {
      EXPECT_STREQ(bytes.As<char>(), t.Narrow);
    }
    int32_t i32 = -7;
    int64_t i64 = -7;
    double d = -7;
    EXPECT_EQ(s.H.DBXRow_GetInt32(r, i, &i32, &isNull), t.Int32);
    EXPECT_EQ(s.H.DBXRow_GetInt64(r, i, &i64, &isNull), t.Int64);
    EXPECT_EQ(s.H.DBXRow_GetDouble(r, i, &d, &isNull), t.Double);
    char16_t baseType[32] = {u'?'};
    EXPECT_EQ(s.H.DBXRow_GetObjectTypeName(r, i, baseType, 32), 0);
    EXPECT_EQ(std::u16string(baseType), t.BaseType);
    if (i == 0) {
      EXPECT_EQ(i32, 7);
      EXPECT_EQ(i64, 7);
      EXPECT_EQ(d, 7.0);
    } else if (i == 1) {
      EXPECT_EQ(i32, -7);
      EXPECT_EQ(i64, -9000000000LL);
      EXPECT_EQ(d, -9000000000.0);
    } else if (i == 2) {
      EXPECT_EQ(d, 1.5);
    } else if (i != 5) {
      EXPECT_EQ(i32, -7);
      EXPECT_EQ(i64, -7);
      EXPECT_EQ(d, -7);
    }
  }
  // Past the last row no value has a type.
  EXPECT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
  char16_t baseType[32] = {u'?'};
  EXPECT_EQ(s.H.DBXRow_GetObjectTypeName(r, 0, baseType, 32), 0);
  EXPECT_EQ(std::u16string(baseType), u"");
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
}

TEST(ExportsCommandsPeer, ParametersOfEveryFrameworkTypeComeBackThroughASelect) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  TBcd bcd{};  // -123.45: precision 5, scale 2
  bcd.Precision = 5;
  bcd.SignSpecialPlaces = 0x80 | 2;
  bcd.Fraction[0] = 0x12;
  bcd.Fraction[1] = 0x34;
  bcd.Fraction[2] = 0x50;
  TBcd five{};  // 5: precision 1, scale 0
  five.Precision = 1;
  five.Fraction[0] = 0x50;
  TBcd wide{};  // 12345678901234.567891: precision 20, scale 6
  wide.Precision = 20;
  wide.SignSpecialPlaces = 6;
  const uint8_t digits[] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x91};
  std::memcpy(wide.Fraction, digits, sizeof digits);
  const TSQLTimeStamp stamp{2024, 2, 29, 23, 59, 58, 123456700};  // nanoseconds
  const TSQLTimeStampOffset offset{2024, 6, 1, 10, 0, 0, 500000000, 2, 0};
  const uint8_t bytes[] = {0, 1, 0xFF};
  struct TCase {
    int32_t Type, SubType;
    int64_t Size;
    std::function<DBXStatus(DBXCommand)> Set;
    std::string Expected;
    const char* Declared;  // the declaration the server read: as the header says
    int64_t Precision = 0;
    int32_t Scale = 0;
  };
  TDriverHost& h = s.H;
  const TCase cases[] = {
      {DBX_TYPE_ANSISTRING, 0, 20, [&](DBXCommand c) { return h.DBXWritableRow_SetString(c, 0, "abc", 3); }, "s:abc",
       "VARCHAR(3)"},
      {DBX_TYPE_WIDESTRING, 0, 40, [&](DBXCommand c) { return h.DBXWritableRow_SetWideString(c, 0, u"xy", 2); },
       "w:xy", "NVARCHAR(2)"},
      {DBX_TYPE_BOOLEAN, 0, 2, [&](DBXCommand c) { return h.DBXWritableRow_SetBoolean(c, 0, 1); }, "1", "BIT"},
      {DBX_TYPE_UINT8, 0, 1, [&](DBXCommand c) { return h.DBXWritableRow_SetUInt8(c, 0, 200); }, "200", "SMALLINT"},
      {DBX_TYPE_INT8, 0, 1, [&](DBXCommand c) { return h.DBXWritableRow_SetInt8(c, 0, -5); }, "-5", "SMALLINT"},
      {DBX_TYPE_INT16, 0, 2, [&](DBXCommand c) { return h.DBXWritableRow_SetInt16(c, 0, -32768); }, "-32768",
       "SMALLINT"},
      {DBX_TYPE_INT32, 0, 4, [&](DBXCommand c) { return h.DBXWritableRow_SetInt32(c, 0, 2147483647); },
       "2147483647", "INT"},
      {DBX_TYPE_INT64, 0, 8, [&](DBXCommand c) { return h.DBXWritableRow_SetInt64(c, 0, -9223372036854775807LL); },
       "n:-9223372036854775807", "BIGINT"},
      {DBX_TYPE_DOUBLE, 0, 8, [&](DBXCommand c) { return h.DBXWritableRow_SetDouble(c, 0, 0.1); },
       "0.10000000000000001", "FLOAT"},
      {DBX_TYPE_SINGLE, 0, 4, [&](DBXCommand c) { return h.DBXWritableRow_SetSingle(c, 0, 1.5f); }, "1.5", "FLOAT"},
      // A decimal is declared of its precision and scale (the value's own,
      // or as described, widened to hold the value), never as money or an
      // integer.
      {DBX_TYPE_BCD, 0, 34, [&](DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, bcd); }, "n:-123.45",
       "NUMERIC(5,2)"},
      {DBX_TYPE_FMTBCD, 0, 34, [&](DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, bcd); }, "n:-123.4500",
       "NUMERIC(10,4)", 10, 4},
      {DBX_TYPE_FMTBCD, 0, 34, [&](DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, bcd); }, "n:-123.45",
       "NUMERIC(5,2)", 3, 1},
      {DBX_TYPE_BCD, 0, 34, [&](DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, five); }, "n:5", "NUMERIC(1,0)"},
      {DBX_TYPE_FMTBCD, 0, 34, [&](DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, five); }, "n:5.00",
       "NUMERIC(4,2)", 4, 2},
      {DBX_TYPE_DOUBLE, DBX_SUBTYPE_MONEY, 8, [&](DBXCommand c) { return h.DBXWritableRow_SetDouble(c, 0, 2.5); },
       "n:2.5000", "MONEY"},
      {DBX_TYPE_INT64, 0, 8, [&](DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, five); }, "n:5", "BIGINT"},
      {DBX_TYPE_FMTBCD, 0, 34, [&](DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, wide); },
       "n:12345678901234.567891", "NUMERIC(20,6)"},
      {DBX_TYPE_TIMESTAMP, 0, 16, [&](DBXCommand c) { return h.DBXWritableRow_SetTimeStamp(c, 0, &stamp); },
       "2024-02-29 23:59:58.1234567", "DATETIME2(7)"},
      {DBX_TYPE_TIMESTAMPOFFSET, 0, 20,
       [&](DBXCommand c) { return h.DBXWritableRow_SetTimeStampOffset(c, 0, &offset); },
       "2024-06-01 10:00:00.5000000 +2:00", "DATETIMEOFFSET(7)"},
      {DBX_TYPE_DATE, 0, 4, [&](DBXCommand c) { return h.DBXWritableRow_SetDate(c, 0, 738945); }, "d:738945", "DATE"},
      {DBX_TYPE_TIME, 0, 4, [&](DBXCommand c) { return h.DBXWritableRow_SetTime(c, 0, 45296000); }, "t:45296000",
       "TIME(3)"},
      // The milliseconds of a time reach the server (not a TIME(0)).
      {DBX_TYPE_TIME, 0, 4, [&](DBXCommand c) { return h.DBXWritableRow_SetTime(c, 0, 45296789); }, "t:45296789",
       "TIME(3)"},
      {DBX_TYPE_TIME, 0, 4, [&](DBXCommand c) { return h.DBXWritableRow_SetTime(c, 0, 86399999); }, "t:86399999",
       "TIME(3)"},
      {DBX_TYPE_VARBYTES, 0, 3,
       [&](DBXCommand c) { return h.DBXWritableRow_SetBytes(c, 0, 0, bytes, 3, 0, 3); }, "b:0001ff", "VARBINARY(MAX)"},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_BINARY, 3,
       [&](DBXCommand c) { return h.DBXWritableRow_SetBytes(c, 0, 0, bytes, 3, 0, 3); }, "b:0001ff", "VARBINARY(MAX)"},
      {DBX_TYPE_INT32, 0, 4, [&](DBXCommand c) { return h.DBXWritableRow_SetNull(c, 0); }, "NULL", "INT"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Expected);
    DBXCommand c = s.NewCommand();
    ASSERT_EQ(h.DBXCommand_Prepare(c, u"  SELECT ? AS v\n", 1), 0) << ErrorMessage(c);
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"v", 0, DBX_PARAM_IN, k.Type, k.SubType, k.Size,
                                                 k.Precision, k.Scale), 0);
    ASSERT_EQ(k.Set(c), 0) << ErrorMessage(c);
    DBXReader r = nullptr;
    const size_t before = srv.Events("rpc").size();
    ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Rows(h, r), k.Expected);
    EXPECT_EQ(h.DBXBase_Close(c), 0);
    const std::vector<std::string> sent = srv.Events("rpc");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_NE(sent.back().find(std::string("\"@v ") + k.Declared + "\""), std::string::npos) << sent.back();
  }
  // A value for a parameter that was never described: 8.
  DBXCommand c = s.NewCommand();
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 1, u"b", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
  EXPECT_EQ(h.DBXWritableRow_SetInt32(c, 0, 1), DBX_OUT_OF_RANGE);
  EXPECT_EQ(h.DBXWritableRow_SetBytes(c, 1, 1, bytes, 3, 0, 3), DBX_NOT_SUPPORTED);
  EXPECT_EQ(h.DBXBase_Close(c), 0);
}

// A decimal computes as a decimal: the server reads "? / 2" of 5, "? / 3"
// of 50 and "? / 4" of 12.5 as python3-tds sends them (DECIMAL of the
// value's precision and scale), not in integer or money arithmetic.
TEST(ExportsCommandsPeer, DecimalParametersComputeAsDecimalsBesidePythonTds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const struct {
    const char16_t* Sql;
    const char* PeerSql;
    const char* Value;
    int32_t Type;
    int64_t Precision;
    int32_t Scale;
  } cases[] = {
      {u"SELECT CAST(? / 2 AS nvarchar(60))", "SELECT CAST(%s / 2 AS nvarchar(60))", "5", DBX_TYPE_BCD, 0, 0},
      {u"SELECT CAST(? / 3 AS nvarchar(60))", "SELECT CAST(%s / 3 AS nvarchar(60))", "50", DBX_TYPE_FMTBCD, 2, 0},
      {u"SELECT CAST(? / 3 AS nvarchar(60))", "SELECT CAST(%s / 3 AS nvarchar(60))", "50", DBX_TYPE_BCD, 0, 0},
      {u"SELECT CAST(? * 3 AS nvarchar(60))", "SELECT CAST(%s * 3 AS nvarchar(60))", "0.3333", DBX_TYPE_FMTBCD, 4, 4},
      {u"SELECT CAST(? / 4 AS nvarchar(60))", "SELECT CAST(%s / 4 AS nvarchar(60))", "12.5", DBX_TYPE_BCD, 0, 0},
  };
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const auto& k : cases) input += std::string(k.Value) + "\t" + k.PeerSql + "\n";
  int status = -1;
  const std::string oracle = RunPythonScript(R"PY(
import sys, decimal, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
for line in lines[1:]:
    if line:
        value, sql = line.split('\t', 1)
        cur.execute(sql, (decimal.Decimal(value),))
        print('w:' + cur.fetchall()[0][0])
)PY", input, &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> expected = SplitLines(oracle);
  ASSERT_EQ(expected.size(), std::size(cases)) << oracle;
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  TDriverHost& h = s.H;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(std::string(k.PeerSql) + " " + k.Value);
    TBcd b{};
    std::string digits;
    int scale = 0;
    for (const char* p = k.Value; *p != 0; ++p) {
      if (*p == '.') scale = int(std::strlen(p + 1));
      else digits += *p;
    }
    b.Precision = uint8_t(digits.size());
    b.SignSpecialPlaces = uint8_t(scale);
    for (size_t d = 0; d < digits.size(); ++d) b.Fraction[d / 2] |= uint8_t((digits[d] - '0') << ((d & 1) ? 0 : 4));
    DBXCommand c = s.NewCommand();
    ASSERT_EQ(h.DBXCommand_Prepare(c, k.Sql, 1), 0) << ErrorMessage(c);
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, nullptr, 0, DBX_PARAM_IN, k.Type, 0, 34, k.Precision, k.Scale),
              0);
    ASSERT_EQ(h.DBXWritableRow_SetBcd(c, 0, b), 0) << ErrorMessage(c);
    DBXReader r = nullptr;
    ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Rows(h, r), expected[i]);
    EXPECT_EQ(h.DBXBase_Close(c), 0);
  }
}

// At TDS 7.1 (no MAX types) values go as python3-tds sends them there: an
// empty binary value is empty, not NULL; text and bytes past a VARCHAR's
// 8,000 bytes or an NVARCHAR's 4,000 characters go as TEXT, NTEXT and
// IMAGE, whole; a DATETIMEOFFSET, which 7.1 has not, is refused naming the
// type and the protocol version, nothing sent. The server's request log
// shows the declarations (python3-tds does not log in at 7.1 here).
TEST(ExportsCommandsPeer, ValuesAtTds71GoAsTheProtocolHasThem) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--tds", "7.1"});
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  TDriverHost& h = s.H;
  const std::string text9000(9000, 't');
  const std::u16string wide5000(5000, u'w');
  const std::vector<uint8_t> bytes9000(9000, 0xAB);
  const uint8_t none[1] = {0};
  struct TCase {
    const char16_t* Sql;
    int32_t Type, SubType;
    int64_t Size;
    std::function<DBXStatus(DBXCommand)> Set;
    std::string Expected;
    const char* Declared;
  };
  const TCase cases[] = {
      {u"SELECT ? AS v", DBX_TYPE_VARBYTES, 0, 8,
       [&](DBXCommand c) { return h.DBXWritableRow_SetBytes(c, 0, 0, none, 0, 0, 0); }, "b:", "VARBINARY(8000)"},
      {u"SELECT ? AS v", DBX_TYPE_BYTES, 0, 8,
       [&](DBXCommand c) { return h.DBXWritableRow_SetBytes(c, 0, 0, none, 0, 0, 0); }, "b:", "VARBINARY(8000)"},
      {u"SELECT DATALENGTH(?) AS n", DBX_TYPE_ANSISTRING, 0, 9001,
       [&](DBXCommand c) { return h.DBXWritableRow_SetString(c, 0, text9000.data(), 9000); }, "9000", "TEXT"},
      {u"SELECT DATALENGTH(?) AS n", DBX_TYPE_WIDESTRING, 0, 10002,
       [&](DBXCommand c) { return h.DBXWritableRow_SetWideString(c, 0, wide5000.data(), 5000); }, "10000", "NTEXT"},
      {u"SELECT DATALENGTH(?) AS n", DBX_TYPE_VARBYTES, 0, 9000,
       [&](DBXCommand c) { return h.DBXWritableRow_SetBytes(c, 0, 0, bytes9000.data(), 9000, 0, 9000); }, "9000",
       "IMAGE"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Declared);
    DBXCommand c = s.NewCommand();
    ASSERT_EQ(h.DBXCommand_Prepare(c, k.Sql, 1), 0) << ErrorMessage(c);
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"v", 0, DBX_PARAM_IN, k.Type, k.SubType, k.Size, 0, 0), 0);
    ASSERT_EQ(k.Set(c), 0) << ErrorMessage(c);
    const size_t before = srv.Events("rpc").size();
    DBXReader r = nullptr;
    ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Rows(h, r), k.Expected);
    EXPECT_EQ(h.DBXBase_Close(c), 0);
    const std::vector<std::string> sent = srv.Events("rpc");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_NE(sent.back().find(std::string("\"@v ") + k.Declared + "\""), std::string::npos)
        << sent.back().substr(0, 400);
  }
  const TSQLTimeStampOffset offset{2024, 6, 1, 10, 0, 0, 0, 2, 0};
  DBXCommand c = s.NewCommand();
  ASSERT_EQ(h.DBXCommand_Prepare(c, u"SELECT ? AS v", 1), 0) << ErrorMessage(c);
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"v", 0, DBX_PARAM_IN, DBX_TYPE_TIMESTAMPOFFSET, 0, 20, 0, 0), 0);
  const DBXStatus set = h.DBXWritableRow_SetTimeStampOffset(c, 0, &offset);
  const size_t before = srv.Events("rpc").size();
  DBXReader r = nullptr;
  const DBXStatus run = set == 0 ? h.DBXCommand_Execute(c, &r) : set;
  EXPECT_EQ(run, DBX_FAILURE);
  const std::string message = ErrorMessage(c);
  EXPECT_NE(message.find("DATETIMEOFFSET"), std::string::npos) << message;
  EXPECT_NE(message.find("7.1"), std::string::npos) << message;
  EXPECT_EQ(message.find("Assertion"), std::string::npos) << message;
  EXPECT_EQ(srv.Events("rpc").size(), before);
  EXPECT_EQ(h.DBXBase_Close(c), 0);
}

constexpr const char* kProc =
    "CREATE PROCEDURE p @a int, @b nvarchar(20) OUTPUT, @c int OUTPUT AS BEGIN "
    "SELECT @a AS a; SET @b = @b + N'!'; SET @c = @a * 2; RETURN 7 END";

TEST(ExportsCommandsPeer, OutputParametersAreReadThroughTheCommandHandle) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--procedure", kProc});
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  TDriverHost& h = s.H;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  DBXCommand c = s.NewCommand(u"Dbx.StoredProcedure");
  ASSERT_EQ(h.DBXCommand_Prepare(c, u"p", 3), 0) << ErrorMessage(c);
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"@RETURN_VALUE", 0, DBX_PARAM_RETURN, DBX_TYPE_INT32, 0, 4, 0, 0),
            0);
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 1, u"@a", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 2, u"@b", 0, DBX_PARAM_INOUT, DBX_TYPE_WIDESTRING, 0, 12, 0, 0), 0);
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 3, u"@c", 0, DBX_PARAM_OUT, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
  ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 1, 5), 0) << ErrorMessage(c);
  ASSERT_EQ(h.DBXWritableRow_SetWideString(c, 2, u"hi", 2), 0) << ErrorMessage(c);
  DBXReader r = nullptr;
  ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Rows(h, r), "5");
  DBXReader next = nullptr;
  EXPECT_EQ(h.DBXCommand_GetNextReader(c, &next), DBX_NO_MORE_RESULTS);
  int32_t isNull = -1;
  TBytesGuarded ret{4}, out{4};
  EXPECT_EQ(h.DBXRow_GetInt32(c, 0, ret.As<int32_t>(), &isNull), 0) << ErrorMessage(c);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(*ret.As<int32_t>(), 7);
  EXPECT_EQ(h.DBXRow_GetInt32(c, 3, out.As<int32_t>(), &isNull), 0);
  EXPECT_EQ(*out.As<int32_t>(), 10);
  // The text goes into the 12 bytes described: "hi!" and its terminator,
  // nothing beyond.
  TBytesGuarded text{12};
  EXPECT_EQ(h.DBXRow_GetWideString(c, 2, text.As<char16_t>(), &isNull), 0);
  EXPECT_TRUE(text.Intact());
  EXPECT_EQ(std::u16string(text.As<char16_t>()), u"hi!");
  EXPECT_TRUE(ret.Intact() && out.Intact());
  // An ordinal that was not described: 8.
  EXPECT_EQ(h.DBXRow_GetInt32(c, 9, out.As<int32_t>(), &isNull), DBX_OUT_OF_RANGE);
  EXPECT_EQ(h.DBXBase_Close(c), 0);
}

// A procedure call with inputs, an in-out and an output parameter and the
// return value, made three times with new values on one command, gives
// the same rows, outputs and return value with the Prepared option off and
// on (the procedure is called by name with its parameters either way), and
// python3-tds's callproc of the same calls is the judge.
TEST(ExportsCommandsPeer, AProcedureCallIsTheSameWithAndWithoutPrepared) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--procedure", kProc});
  ASSERT_GT(srv.Port(), 0);
  // (pytds's get_proc_outputs sizes its list by the count of outputs, not
  // by their ordinals: the outputs are read from its session.)
  int status = -1;
  const std::string theirs = RunPythonScript(R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
for a, b in ((5, 'hi'), (-3, 'x'), (0, '')):
    cur.callproc('p', (a, pytds.output(value=b, param_type='nvarchar(20)'), pytds.output(param_type='int')))
    rows = cur.fetchall()
    while cur.nextset():
        pass
    cur._session.complete_rpc()
    out = {k: p.value for k, p in cur._session.output_params.items()}
    print('%s|%s|%s|%s' % (';'.join(str(r[0]) for r in rows), out[1], out[2], cur.get_proc_return_status()))
)PY",
                                             std::to_string(srv.Port()), &status);
  ASSERT_EQ(status, 0) << theirs;
  ASSERT_EQ(theirs, "5|hi!|10|7\n-3|x!|-6|7\n0|!|0|7\n");
  for (const char16_t* prepared : {u"False", u"True"}) {
    SCOPED_TRACE(prepared[0] == u'T' ? "Prepared=True" : "Prepared=False");
    TSession s;
    TDriverHost& h = s.H;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand(u"Dbx.StoredProcedure");
    ASSERT_EQ(h.DBXCommand_Prepare(c, u"p", 4), 0) << ErrorMessage(c);
    ASSERT_EQ(
        h.DBXParameterRow_SetParameterType(c, 0, u"@RETURN_VALUE", 0, DBX_PARAM_RETURN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 1, u"@a", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 2, u"@b", 0, DBX_PARAM_INOUT, DBX_TYPE_WIDESTRING, 0, 42, 0, 0),
              0);
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 3, u"@c", 0, DBX_PARAM_OUT, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    std::string ours;
    const struct {
      int32_t A;
      std::u16string B;
    } calls[] = {{5, u"hi"}, {-3, u"x"}, {0, u""}};
    for (const auto& k : calls) {
      ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 1, k.A), 0) << ErrorMessage(c);
      ASSERT_EQ(h.DBXWritableRow_SetWideString(c, 2, k.B.c_str(), int64_t(k.B.size())), 0) << ErrorMessage(c);
      DBXReader r = nullptr;
      ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      ASSERT_NE(r, nullptr);
      const std::string rows = Rows(h, r);
      DBXReader next = nullptr;
      EXPECT_EQ(h.DBXCommand_GetNextReader(c, &next), DBX_NO_MORE_RESULTS);
      int32_t ret = -1, out = -1, isNull = -1;
      char16_t text[21] = {};
      EXPECT_EQ(h.DBXRow_GetInt32(c, 0, &ret, &isNull), 0) << ErrorMessage(c);
      EXPECT_EQ(h.DBXRow_GetWideString(c, 2, text, &isNull), 0) << ErrorMessage(c);
      EXPECT_EQ(h.DBXRow_GetInt32(c, 3, &out, &isNull), 0) << ErrorMessage(c);
      std::string b;  // ASCII
      for (const char16_t* u = text; *u != 0; ++u) b += char(*u);
      ours += rows + "|" + b + "|" + std::to_string(out) + "|" + std::to_string(ret) + "\n";
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(h.DBXBase_Close(c), 0);
  }
}

// With the Prepared option a statement with "?" markers is prepared with the
// markers named and declared (sp_prepare), then run as sp_execute with each
// new set of values; sp_unprepare at close. A host describes the
// parameters before or after the prepare; an output parameter comes back
// through the command handle.
TEST(ExportsCommandsPeer, APreparedStatementRunsAgainWithNewValues) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  TDriverHost& h = s.H;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", u"True"}}), 0) << ErrorMessage(s.Connection);
  for (const bool describeFirst : {false, true}) {
    SCOPED_TRACE(describeFirst ? "described before the prepare" : "described after the prepare");
    DBXCommand c = s.NewCommand();
    auto describe = [&] {
      ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"a", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 1, u"b", 0, DBX_PARAM_IN, DBX_TYPE_WIDESTRING, 0, 20, 0, 0), 0);
      ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 2, u"c", 0, DBX_PARAM_IN, DBX_TYPE_DOUBLE, 0, 8, 0, 0), 0);
    };
    if (describeFirst) describe();
    ASSERT_EQ(h.DBXCommand_Prepare(c, u"SELECT ? AS a, ? AS b, ? AS c", 3), 0) << ErrorMessage(c);
    if (!describeFirst) describe();
    struct TRun {
      int32_t A;
      const char16_t* B;
      double C;
      const char* Expected;
    };
    const TRun runs[] = {{1, u"one", 0.5, "1;w:one;0.5"},
                         {-2, u"two", 2.25, "-2;w:two;2.25"},
                         {2147483647, u"three", -1, "2147483647;w:three;-1"}};
    for (const TRun& k : runs) {
      SCOPED_TRACE(k.Expected);
      ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 0, k.A), 0) << ErrorMessage(c);
      ASSERT_EQ(h.DBXWritableRow_SetWideString(c, 1, k.B, int64_t(std::char_traits<char16_t>::length(k.B))), 0)
          << ErrorMessage(c);
      ASSERT_EQ(h.DBXWritableRow_SetDouble(c, 2, k.C), 0) << ErrorMessage(c);
      DBXReader r = nullptr;
      ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(Rows(h, r), k.Expected);
    }
    EXPECT_EQ(h.DBXBase_Close(c), 0);
  }
  // An output parameter of a prepared statement.
  DBXCommand c = s.NewCommand();
  ASSERT_EQ(h.DBXCommand_Prepare(c, u"SET ? = ? * 2", 2), 0) << ErrorMessage(c);
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"r", 0, DBX_PARAM_OUT, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 1, u"x", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
  for (int32_t x : {21, -4}) {
    ASSERT_EQ(h.DBXWritableRow_SetInt32(c, 1, x), 0) << ErrorMessage(c);
    DBXReader r = nullptr;
    ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    int32_t isNull = -1;
    TBytesGuarded out{4};
    EXPECT_EQ(h.DBXRow_GetInt32(c, 0, out.As<int32_t>(), &isNull), 0) << ErrorMessage(c);
    EXPECT_EQ(isNull, 0);
    EXPECT_EQ(*out.As<int32_t>(), 2 * x);
    EXPECT_TRUE(out.Intact());
  }
  EXPECT_EQ(h.DBXBase_Close(c), 0);

  // What went out: every sp_prepare names the markers and declares them;
  // values go by sp_execute only.
  int prepares = 0, executes = 0;
  for (const std::string& e : srv.Events("rpc")) {
    const long long id = JsonNumber(e, "procid");
    if (id == 11) {
      ++prepares;
      EXPECT_EQ(e.find("?"), std::string::npos) << e;
      const bool declared = e.find("@a INT,@b NVARCHAR(") != std::string::npos ||
                            e.find("@r INT OUTPUT,@x INT") != std::string::npos;
      EXPECT_TRUE(declared) << e;
    }
    if (id == 12) ++executes;
    EXPECT_NE(id, 10) << e;
  }
  EXPECT_GE(prepares, 3);
  EXPECT_EQ(executes, 8);
}

// A command prepared again with another text runs that text from then on,
// as does a statement run immediately on a prepared command; the statement
// prepared before is released on the server (sp_unprepare). The same text
// prepared again stays prepared.
TEST(ExportsCommandsPeer, ACommandPreparedAgainRunsItsNewText) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  TDriverHost& h = s.H;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", u"True"}}), 0) << ErrorMessage(s.Connection);
  DBXCommand c = s.NewCommand();
  auto run = [&](const char16_t* sql, bool prepare) {
    DBXReader r = nullptr;
    if (prepare) {
      if (h.DBXCommand_Prepare(c, sql, 1) != 0) return "prepare failed: " + ErrorMessage(c);
      if (h.DBXParameterRow_SetParameterType(c, 0, u"p", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0) != 0 ||
          h.DBXWritableRow_SetInt32(c, 0, 10) != 0)
        return "parameter failed: " + ErrorMessage(c);
      if (h.DBXCommand_Execute(c, &r) != 0) return "execute failed: " + ErrorMessage(c);
    } else if (h.DBXCommand_ExecuteImmediate(c, sql, &r) != 0) {
      return "execute failed: " + ErrorMessage(c);
    }
    return r == nullptr ? std::string("no reader") : Rows(h, r);
  };
  const struct {
    const char16_t* Sql;
    bool Prepare;
    const char* Expected;
  } steps[] = {
      {u"SELECT ? + 1 AS a", true, "11"},      {u"SELECT ? + 2 AS a", true, "12"},
      {u"SELECT ? + 2 AS a", true, "12"},      {u"SELECT 3 AS a", false, "3"},
      {u"SELECT ? * 3 AS a, 'x' AS b", true, "30;s:x"}, {u"SELECT ? + 1 AS a", true, "11"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(Utf8Of(step.Sql));
    EXPECT_EQ(run(step.Sql, step.Prepare), step.Expected);
  }
  EXPECT_EQ(h.DBXBase_Close(c), 0);
  // Each prepared text was prepared once and released once: four prepares
  // (the repeated text is kept), four releases (three by a new text or the
  // immediate run, one at close).
  int prepares = 0, releases = 0;
  for (const std::string& e : srv.Events("rpc")) {
    const long long id = JsonNumber(e, "procid");
    prepares += id == 11;
    releases += id == 15;
  }
  EXPECT_EQ(prepares, 4);
  EXPECT_EQ(releases, 4);
}

// A command left open goes with its connection: calls on it give 4.
TEST(ExportsCommandsPeer, ACommandOfAClosedConnectionIsGone) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 1; SELECT 2", &r), 0) << ErrorMessage(c);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0);
  // The connection first, with a result still open.
  ASSERT_EQ(s.H.DBXBase_Close(s.Connection), 0);
  s.Connection = nullptr;
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 3", &r), DBX_INVALID_HANDLE);
  EXPECT_EQ(s.H.DBXReader_Next(r), DBX_INVALID_HANDLE);
  EXPECT_EQ(s.H.DBXBase_Close(c), DBX_INVALID_HANDLE);
}

}  // namespace
}  // namespace jvo::test
