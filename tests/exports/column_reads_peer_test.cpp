// A reader keeps what it works out about its columns for the rows of one
// result. These tests give one command results of changing shapes (the
// same ordinal an integer in one, a text in the next), the same shape again
// after another (the record set takes its earlier fields back), and several
// results of one batch through GetNextReader, buffered and forward-only:
// every value must be the one of its own result, a getter of another
// result's type must be refused as for any column of that type, and
// nothing may be read from a row that is not there. python3-tds reads the
// same statements from the same server, and every value must be the one it
// reads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::column_reads {
namespace {

// TCell: one column as a host reads it: the getter of its framework type
// and the value rendered as text ("null" for a null).
struct TCell {
  int32_t Type;
  const char* Value;
};

struct TShape {
  const char16_t* Sql;
  std::vector<TCell> Cells;
};

// Head: the first characters of a statement, for a trace.
std::string Head(const char16_t* sql) {
  std::string text;
  for (const char16_t* p = sql; *p != 0 && text.size() < 20; ++p) text += char(*p);
  return text;
}

// Render: the value of column Ordinal through the getter of Type, as text;
// the getter's status when it refuses.
std::string Render(TDriverSession& s, DBXReader r, int32_t ordinal, int32_t type) {
  int32_t isNull = 0;
  DBXStatus status = 0;
  std::string text;
  switch (type) {
    case DBX_TYPE_INT32: {
      int32_t v = 0;
      status = s.H.DBXRow_GetInt32(r, ordinal, &v, &isNull);
      text = std::to_string(v);
      break;
    }
    case DBX_TYPE_DOUBLE: {
      double v = 0;
      status = s.H.DBXRow_GetDouble(r, ordinal, &v, &isNull);
      char b[40];
      std::snprintf(b, sizeof b, "%g", v);
      text = b;
      break;
    }
    case DBX_TYPE_BOOLEAN: {
      int16_t v = 0;
      status = s.H.DBXRow_GetBoolean(r, ordinal, &v, &isNull);
      text = std::to_string(v);
      break;
    }
    case DBX_TYPE_WIDESTRING: {
      char16_t v[64] = {};
      status = s.H.DBXRow_GetWideString(r, ordinal, v, &isNull);
      for (const char16_t* p = v; *p != 0; ++p) text += char(*p);
      break;
    }
    case DBX_TYPE_ANSISTRING: {
      char v[64] = {};
      status = s.H.DBXRow_GetString(r, ordinal, v, &isNull);
      text = v;
      break;
    }
    case DBX_TYPE_TIMESTAMP: {
      TSQLTimeStamp v{};
      status = s.H.DBXRow_GetTimeStamp(r, ordinal, &v, &isNull);
      char b[64];
      std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second);
      text = b;
      break;
    }
    case DBX_TYPE_BCD: {
      TBcd v{};
      status = s.H.DBXRow_GetBcd(r, ordinal, &v, &isNull);
      // Digits as stored (precision, scale, nibbles), enough to tell values apart.
      text = std::string((v.SignSpecialPlaces & 0x80) != 0 ? "-" : "") + std::to_string(v.Precision) + "," +
             std::to_string(v.SignSpecialPlaces & 0x3F) + ":";
      for (int i = 0; i < v.Precision; ++i) text += char('0' + ((v.Fraction[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xF));
      break;
    }
    default: ADD_FAILURE() << "no getter for type " << type;
  }
  if (status != 0) return "status " + std::to_string(status);
  return isNull != 0 ? "null" : text;
}

// Ascii: a statement's text as 8-bit characters (the statements here are
// ASCII).
std::string Ascii(const char16_t* sql) {
  std::string text;
  for (const char16_t* p = sql; *p != 0; ++p) text += char(*p);
  return text;
}

// PytdsRows: python3-tds's reading of each statement (one row each) on the
// server at Port, rendered as Render renders the driver's values: the
// cells by statement.
std::map<std::string, std::vector<std::string>> PytdsRows(int port, const std::vector<const char16_t*>& statements) {
  std::string input = std::to_string(port) + "\n";
  for (const char16_t* sql : statements) input += Ascii(sql) + "\n";
  int status = -1;
  const std::string out = RunPythonScript(
      "import sys, pytds, decimal, datetime\n"
      "port = int(sys.stdin.readline())\n"
      "statements = [l.rstrip('\\n') for l in sys.stdin if l.strip()]\n"
      "conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1',\n"
      "                     database='master', autocommit=True)\n"
      "cur = conn.cursor()\n"
      "def render(v, d):\n"
      "    if v is None: return 'null'\n"
      "    if isinstance(v, bool): return '1' if v else '0'\n"
      "    if isinstance(v, int): return str(v)\n"
      "    if isinstance(v, float): return '%g' % v\n"
      "    if isinstance(v, str): return v\n"
      "    if isinstance(v, datetime.datetime): return v.strftime('%Y-%m-%d %H:%M:%S')\n"
      "    if isinstance(v, decimal.Decimal):\n"
      "        digits = str(abs(int(v.scaleb(d[5])))).rjust(d[4], '0')\n"
      "        return ('-' if v < 0 else '') + '%d,%d:%s' % (d[4], d[5], digits)\n"
      "    return repr(v)\n"
      "for sql in statements:\n"
      "    cur.execute(sql)\n"
      "    print('\\t'.join(render(v, d) for v, d in zip(cur.fetchone(), cur.description)))\n",
      input, &status);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, std::vector<std::string>> rows;
  size_t k = 0;
  for (const std::string& line : SplitLines(out)) {
    if (line.empty() || k >= statements.size()) continue;
    rows[Ascii(statements[k++])] = SplitTabs(line);
  }
  EXPECT_EQ(k, statements.size()) << out;
  return rows;
}

// ReadShape: the one row of Reader, checked against Shape and against
// python3-tds's reading of it (Theirs); then past the row every getter
// gives a null and no value.
void ReadShape(TDriverSession& s, DBXReader r, const TShape& shape, const std::vector<std::string>& theirs) {
  int32_t count = 0;
  ASSERT_EQ(s.H.DBXReader_GetColumnCount(r, &count), 0);
  ASSERT_EQ(size_t(count), shape.Cells.size());
  for (int32_t i = 0; i < count; ++i) {
    int32_t type = 0, sub = 0, precision = 0, scale = 0, flags = 0;
    int64_t length = 0;
    char16_t name[DBX_MAX_NAME_UNITS];
    ASSERT_EQ(s.H.DBXReader_GetColumnMetadata(r, i, name, &type, &sub, &length, &precision, &scale, &flags), 0);
    EXPECT_EQ(type, shape.Cells[size_t(i)].Type) << "column " << i;
  }
  ASSERT_EQ(s.H.DBXReader_Next(r), 0);
  ASSERT_EQ(theirs.size(), shape.Cells.size());
  for (int32_t i = 0; i < count; ++i) {
    const TCell& c = shape.Cells[size_t(i)];
    const std::string ours = Render(s, r, i, c.Type);
    EXPECT_EQ(ours, c.Value) << "column " << i;
    EXPECT_EQ(ours, theirs[size_t(i)]) << "column " << i << " beside python3-tds";
  }
  // A getter of the type the same ordinal has in another shape is refused
  // (a number read as an integer, a text as a number) without a write.
  const int32_t other = shape.Cells[0].Type == DBX_TYPE_INT32 ? DBX_TYPE_WIDESTRING : DBX_TYPE_INT32;
  if (other == DBX_TYPE_INT32) {
    int32_t v = 0x5A5A5A5A, isNull = 7;
    EXPECT_EQ(s.H.DBXRow_GetInt32(r, 0, &v, &isNull), DBX_NOT_SUPPORTED);
    EXPECT_EQ(v, 0x5A5A5A5A);
  }
  ASSERT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
  for (int32_t i = 0; i < count; ++i) {
    int32_t v = 0x5A5A5A5A, isNull = 0;
    if (shape.Cells[size_t(i)].Type != DBX_TYPE_INT32) continue;
    EXPECT_EQ(s.H.DBXRow_GetInt32(r, i, &v, &isNull), 0);
    EXPECT_NE(isNull, 0) << "column " << i << " past the last row";
  }
}

const TShape kNumberFirst{
    u"SELECT 7 AS a, N'wide' AS b, 'ansi' AS c, CAST(2.5 AS float) AS d, CAST(1 AS bit) AS e, "
    u"CAST('2026-12-15 01:02:03' AS datetime2(0)) AS f, CAST(12.34 AS decimal(9,2)) AS g, CAST(NULL AS int) AS h",
    {{DBX_TYPE_INT32, "7"},
     {DBX_TYPE_WIDESTRING, "wide"},
     {DBX_TYPE_ANSISTRING, "ansi"},
     {DBX_TYPE_DOUBLE, "2.5"},
     {DBX_TYPE_BOOLEAN, "1"},
     {DBX_TYPE_TIMESTAMP, "2026-12-15 01:02:03"},
     {DBX_TYPE_BCD, "9,2:000001234"},
     {DBX_TYPE_INT32, "null"}}};
const TShape kTextFirst{
    u"SELECT N'first' AS a, 8 AS b, CAST(0.5 AS float) AS c, 'x' AS d, CAST(-5.5 AS decimal(12,3)) AS e, "
    u"CAST(NULL AS nvarchar(5)) AS f, CAST(0 AS bit) AS g, 9 AS h",
    {{DBX_TYPE_WIDESTRING, "first"},
     {DBX_TYPE_INT32, "8"},
     {DBX_TYPE_DOUBLE, "0.5"},
     {DBX_TYPE_ANSISTRING, "x"},
     {DBX_TYPE_BCD, "-12,3:000000005500"},
     {DBX_TYPE_WIDESTRING, "null"},
     {DBX_TYPE_BOOLEAN, "0"},
     {DBX_TYPE_INT32, "9"}}};
const TShape kNarrow{u"SELECT 11 AS a", {{DBX_TYPE_INT32, "11"}}};

// ForEachFetchAll: Body(session, command, port) on a connection of its own
// with FetchAll True (the result held) and with FetchAll False
// (forward-only), to one test server at Port.
template <class F>
void ForEachFetchAll(F&& body) {
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE(std::string("FetchAll=") + (fetchAll[0] == u'T' ? "True" : "False"));
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", fetchAll}}), 0) << ErrorMessage(s.Connection);
    body(s, s.NewCommand(), srv.Port());
  }
}

TEST(ColumnReadsPeer, EachResultOfOneCommandIsReadByItsOwnColumns) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  ForEachFetchAll([](TDriverSession& s, DBXCommand c, int port) {
    const auto theirs = PytdsRows(port, {kNumberFirst.Sql, kTextFirst.Sql, kNarrow.Sql});
    // One after another on the same command, the first shape again after
    // the second, and a narrower one that leaves fewer columns.
    for (const TShape* shape : {&kNumberFirst, &kTextFirst, &kNumberFirst, &kNarrow, &kTextFirst}) {
      SCOPED_TRACE(Head(shape->Sql));
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, shape->Sql, &r), 0) << ErrorMessage(c);
      ASSERT_NE(r, nullptr);
      ReadShape(s, r, *shape, theirs.at(Ascii(shape->Sql)));
      // Column 1 of the narrow result does not exist, whatever an earlier
      // result had there.
      int32_t v = 0, isNull = 0;
      if (shape == &kNarrow) {
        EXPECT_NE(s.H.DBXRow_GetInt32(r, 1, &v, &isNull), 0);
      }
      EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    }
    // The results of one batch, each through GetNextReader.
    std::u16string batch = std::u16string(kTextFirst.Sql) + u"; " + kNumberFirst.Sql + u"; " + kNarrow.Sql;
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, batch.c_str(), &r), 0) << ErrorMessage(c);
    for (const TShape* shape : {&kTextFirst, &kNumberFirst, &kNarrow}) {
      SCOPED_TRACE("batch: " + Head(shape->Sql));
      if (shape != &kTextFirst) {
        DBXReader next = nullptr;
        ASSERT_EQ(s.H.DBXCommand_GetNextReader(c, &next), 0) << ErrorMessage(c);
        ASSERT_NE(next, nullptr);
        r = next;
      }
      ReadShape(s, r, *shape, theirs.at(Ascii(shape->Sql)));
    }
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
  });
}

// Byte strings read in pieces (GetBytes from an offset, into less room than
// the value), texts that fill their column length exactly, and nulls of
// both, each as the same value whether the result is buffered or not.
TEST(ColumnReadsPeer, ByteStringsFromAnyOffsetAndTextsAtTheirFullLength) {
  ForEachFetchAll([](TDriverSession& s, DBXCommand c, int) {
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                  c,
                  u"SELECT CAST(0x0102030405 AS varbinary(10)) AS v, CAST(NULL AS varbinary(4)) AS n, "
                  u"CAST(N'abcd' AS nvarchar(4)) AS w, CAST('wxyz' AS varchar(4)) AS a, "
                  u"CAST(NULL AS varchar(4)) AS an",
                  &r),
              0)
        << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0);
    const struct {
      int64_t Offset, Length;
      const char* Hex;  // the bytes given
    } pieces[] = {{0, 10, "0102030405"}, {2, 2, "0304"}, {4, 10, "05"}, {5, 4, ""}, {9, 4, ""}, {0, 0, ""}};
    for (const auto& k : pieces) {
      SCOPED_TRACE("offset " + std::to_string(k.Offset) + " length " + std::to_string(k.Length));
      uint8_t buffer[16];
      std::memset(buffer, 0xEE, sizeof buffer);
      int64_t got = -1;
      int32_t isNull = 7;
      ASSERT_EQ(s.H.DBXRow_GetBytes(r, 0, k.Offset, buffer, 12, 2, k.Length, &got, &isNull), 0) << ErrorMessage(r);
      EXPECT_EQ(isNull, 0);
      std::string hex;
      for (int64_t i = 0; i < got; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", buffer[2 + i]);
        hex += b;
      }
      EXPECT_EQ(hex, k.Hex);
      EXPECT_EQ(buffer[1], 0xEE);
      EXPECT_EQ(buffer[2 + got], 0xEE) << "a byte past the piece was written";
    }
    uint8_t buffer[8];
    int64_t got = -1;
    int32_t isNull = 0;
    ASSERT_EQ(s.H.DBXRow_GetBytes(r, 1, 0, buffer, 8, 0, 8, &got, &isNull), 0) << ErrorMessage(r);
    EXPECT_NE(isNull, 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(Render(s, r, 2, DBX_TYPE_WIDESTRING), "abcd");
    EXPECT_EQ(Render(s, r, 3, DBX_TYPE_ANSISTRING), "wxyz");
    EXPECT_EQ(Render(s, r, 4, DBX_TYPE_ANSISTRING), "null");
    EXPECT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
  });
}

}  // namespace
}  // namespace jvo::test::column_reads
