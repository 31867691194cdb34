// A reader keeps what it works out about its columns for the rows of one
// result. These tests give one command results of changing shapes (the
// same ordinal an integer in one, a text in the next), the same shape again
// after another (the record set takes its earlier fields back), and several
// results of one batch through GetNextReader, buffered and forward-only:
// every value must be the one of its own result, a getter of another
// result's type must be refused as for any column of that type, and
// nothing may be read from a row that is not there. python3-tds reads the
// same statements from the same server, and every value must be the one it
// reads; also over hundreds of rows of every kind of value the fetch puts
// in the record in its own way, with nulls, in both fetch modes.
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
    case DBX_TYPE_INT64: {
      int64_t v = 0;
      status = s.H.DBXRow_GetInt64(r, ordinal, &v, &isNull);
      text = std::to_string(v);
      break;
    }
    case DBX_TYPE_WIDESTRING: {
      char16_t v[64] = {};
      status = s.H.DBXRow_GetWideString(r, ordinal, v, &isNull);
      text = Utf8Of(v);
      break;
    }
    case DBX_TYPE_VARBYTES: {
      uint8_t v[64] = {};
      int64_t got = 0;
      status = s.H.DBXRow_GetBytes(r, ordinal, 0, v, sizeof v - 1, 0, sizeof v, &got, &isNull);
      for (int64_t i = 0; i < got; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", v[i]);
        text += b;
      }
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
      // Microseconds when there are any (nanoseconds in the record).
      if (v.Fractions != 0) {
        std::snprintf(b, sizeof b, ".%06u", unsigned(v.Fractions / 1000));
        text += b;
      }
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

using TRows = std::vector<std::vector<std::string>>;

// PytdsRows: python3-tds's reading of each statement on the server at Port,
// rendered as Render renders the driver's values: the rows of cells by
// statement.
std::map<std::string, TRows> PytdsRows(int port, const std::vector<const char16_t*>& statements) {
  std::string input = std::to_string(port) + "\n";
  for (const char16_t* sql : statements) input += Ascii(sql) + "\n";
  int status = -1;
  const std::string out = RunPythonScript(
      "import sys, pytds, decimal, datetime\n"
      "decimal.getcontext().prec = 80  # exact for 38 digits (the default 28 would round them)\n"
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
      "    if isinstance(v, (bytes, bytearray)): return v.hex()\n"
      "    if isinstance(v, datetime.datetime):\n"
      "        return v.strftime('%Y-%m-%d %H:%M:%S') + ('.%06d' % v.microsecond if v.microsecond else '')\n"
      "    if isinstance(v, decimal.Decimal):\n"
      "        digits = str(abs(int(v.scaleb(d[5])))).rjust(d[4], '0')\n"
      "        return ('-' if v < 0 else '') + '%d,%d:%s' % (d[4], d[5], digits)\n"
      "    return repr(v)\n"
      "for sql in statements:\n"
      "    cur.execute(sql)\n"
      "    for row in cur.fetchall():\n"
      "        print('\\t'.join(render(v, d) for v, d in zip(row, cur.description)))\n"
      "    print('end')\n",
      input, &status);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, TRows> rows;
  size_t k = 0;
  TRows current;
  for (const std::string& line : SplitLines(out)) {
    if (k >= statements.size()) break;
    if (line == "end") {
      rows[Ascii(statements[k++])] = std::move(current);
      current.clear();
    } else {
      current.push_back(SplitTabs(line));
    }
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
  // Past the last row there is no row to read: the getter fails and writes
  // nothing (it never passes a null off as a value).
  ASSERT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
  for (int32_t i = 0; i < count; ++i) {
    int32_t v = 0x5A5A5A5A, isNull = 7;
    if (shape.Cells[size_t(i)].Type != DBX_TYPE_INT32) continue;
    EXPECT_EQ(s.H.DBXRow_GetInt32(r, i, &v, &isNull), DBX_FAILURE) << "column " << i << " past the last row";
    EXPECT_EQ(v, 0x5A5A5A5A);
    EXPECT_EQ(isNull, 7);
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
      ReadShape(s, r, *shape, theirs.at(Ascii(shape->Sql)).at(0));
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
      ReadShape(s, r, *shape, theirs.at(Ascii(shape->Sql)).at(0));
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

// Many rows, each value the way the fetch puts it in the record (fixed
// sizes, BIT, byte strings, decimals of 4-, 8-, 12- and 16-byte magnitudes,
// texts shorter and longer than eight characters, one- and two-byte heap
// texts, datetime2 of 8 and 6 bytes), nulls among them (rows with a null
// come as NBCROW), over many packets: read through the getters with both
// fetch modes, every cell must be the one python3-tds reads.
TEST(ColumnReadsPeer, ManyRowsOfEveryKindReadAsPythonTdsReadsThem) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const std::vector<int32_t> types = {DBX_TYPE_INT32, DBX_TYPE_INT64,      DBX_TYPE_BCD,        DBX_TYPE_BCD,
                                      DBX_TYPE_BCD,   DBX_TYPE_BCD,        DBX_TYPE_WIDESTRING, DBX_TYPE_ANSISTRING,
                                      DBX_TYPE_TIMESTAMP, DBX_TYPE_TIMESTAMP, DBX_TYPE_BOOLEAN, DBX_TYPE_VARBYTES};
  constexpr int kRows = 400;
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(
                  c,
                  u"CREATE TABLE many (i int, b bigint, d4 decimal(9,2), d8 decimal(18,4), d12 decimal(28,6), "
                  u"d16 decimal(38,0), w nvarchar(40), a varchar(40), t7 datetime2(7), t2 datetime2(2), f bit, "
                  u"v varbinary(16))",
                  &r),
              0)
        << ErrorMessage(c);
    std::u16string insert;
    for (int k = 0; k < kRows; ++k) {
      // Column j of row k is null when (k + j) % 29 == 0 (rows with one come
      // as NBCROW, the others as ROW).
      auto cell = [&](int j, const std::u16string& value) {
        const std::u16string v = (k + j) % 29 == 0 ? u"NULL" : value;
        return (j == 0 ? u"(" : u", ") + v;
      };
      const std::string sign = k % 2 != 0 ? "-" : "";
      std::u16string text;
      std::string ansi;
      for (int n = 0; n < k % 23; ++n) {
        text += char16_t('a' + (k + n) % 26);
        ansi += char('A' + (k * 7 + n) % 26);
      }
      if (k % 5 == 1) text += u"\u00e9t\u00e9";  // heap text of one byte a character
      if (k % 5 == 3) text += u"\u0416\u0418";   // of two
      std::string bytes;
      for (int n = 0; n < k % 17; ++n) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", (k * 31 + n * 7) & 0xFF);
        bytes += h;
      }
      char t7[64], t2[64];
      std::snprintf(t7, sizeof t7, "'2026-%02d-%02d %02d:%02d:%02d.%06d'", 1 + k % 12, 1 + k % 28, k % 24, k % 60,
                    (k * 7) % 60, (k * 104729) % 1000000);
      std::snprintf(t2, sizeof t2, "'1999-12-31 23:59:%02d.%02d'", k % 60, (k * 13) % 100);
      if (!insert.empty()) insert += u", ";
      insert += cell(0, Utf16(std::to_string(k * 5003 - 1000000))) +
                cell(1, Utf16(std::to_string((int64_t(k) * 1234567890123LL) * (k % 2 != 0 ? -1 : 1)))) +
                cell(2, Utf16(sign + std::to_string(k * 12345 % 10000000) + ".25")) +
                cell(3, Utf16(sign + std::to_string(int64_t(k) * 98765432109LL % 99999999999999LL) + ".0001")) +
                cell(4, Utf16(sign + std::to_string(int64_t(k) * 7777777777777LL + 1) + "123456.654321")) +
                cell(5, Utf16(sign + "12345678901234567890" + std::to_string(100000000000000000LL + k))) +
                cell(6, u"N'" + text + u"'") + cell(7, Utf16("'" + ansi + "'")) + cell(8, Utf16(t7)) +
                cell(9, Utf16(t2)) + cell(10, Utf16(std::to_string(k % 3 == 0 ? 1 : 0))) +
                cell(11, Utf16("0x" + bytes)) + u")";
      if (k % 50 == 49) {
        insert = u"INSERT INTO many VALUES " + insert;
        ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, insert.c_str(), &r), 0) << ErrorMessage(c);
        insert.clear();
      }
    }
  }
  const char16_t* const kSelect = u"SELECT i, b, d4, d8, d12, d16, w, a, t7, t2, f, v FROM many ORDER BY i";
  const TRows theirs = PytdsRows(srv.Port(), {kSelect}).at(Ascii(kSelect));
  ASSERT_EQ(theirs.size(), size_t(kRows));
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE(std::string("FetchAll=") + (fetchAll[0] == u'T' ? "True" : "False"));
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", fetchAll}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, kSelect, &r), 0) << ErrorMessage(c);
    for (const std::vector<std::string>& row : theirs) {
      ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
      ASSERT_EQ(row.size(), types.size());
      for (size_t j = 0; j < types.size(); ++j)
        EXPECT_EQ(Render(s, r, int32_t(j), types[j]), row[j]) << "row " << row[0] << ", column " << j;
    }
    EXPECT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
  }
}

// ---- the widest results ------------------------------------------------------

// Results of 32,767, 32,768 and 65,534 columns (the widest description the
// protocol allows: a count of 65,535 means no description), one row of
// zeros: GetColumnCount gives every column, the last one is described and
// read, and one past it is refused. python3-tds reads the 32,767 columns
// alike; past 32,767 it fails on the stream itself (as FreeTDS's tsql
// does), so there the test server's description of what it sent is the
// judge.
TEST(ColumnReadsPeer, EveryColumnOfTheWidestResultsIsCountedAndRead) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const int widths[] = {32767, 32768, 65534};
  std::vector<std::string> args;
  for (int n : widths) {
    args.push_back("--fault");
    args.push_back("kind=columns,count=2,size=" + std::to_string(n) + ",name=c,match=/*w" + std::to_string(n) + "*/");
  }
  THostServer srv(args);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  int status = -1;
  const std::string theirs = RunPythonScript(R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
cur.execute('SELECT 1 /*w32767*/')
row = cur.fetchone()
print(len(cur.description), len(row), row[-1])
)PY",
                                             std::to_string(srv.Port()), &status);
  ASSERT_EQ(status, 0) << theirs;
  EXPECT_EQ(theirs, "32767 32767 0\n") << "python3-tds";
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  for (size_t i = 0; i < std::size(widths); ++i) {
    const int n = widths[i];
    SCOPED_TRACE(std::to_string(n) + " columns");
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, Utf16("SELECT 1 /*w" + std::to_string(n) + "*/").c_str(), &r), 0)
        << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    int32_t count = -1;
    ASSERT_EQ(s.H.DBXReader_GetColumnCount(r, &count), 0) << ErrorMessage(r);
    EXPECT_EQ(count, n);
    char16_t name[DBX_MAX_NAME_UNITS] = {};
    int32_t type = 0, subType = 0, precision = 0, scale = 0, flags = 0;
    int64_t length = 0;
    EXPECT_EQ(s.H.DBXReader_GetColumnMetadata(r, n - 1, name, &type, &subType, &length, &precision, &scale, &flags),
              0)
        << ErrorMessage(r);
    EXPECT_EQ(type, DBX_TYPE_INT32);
    EXPECT_NE(s.H.DBXReader_GetColumnMetadata(r, n, name, &type, &subType, &length, &precision, &scale, &flags), 0);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    for (int32_t ordinal : {0, n / 2, n - 1}) {
      int32_t value = -1, isNull = 1;
      EXPECT_EQ(s.H.DBXRow_GetInt32(r, ordinal, &value, &isNull), 0) << ordinal << ": " << ErrorMessage(r);
      EXPECT_EQ(value, 0) << ordinal;
      EXPECT_EQ(isNull, 0) << ordinal;
    }
    EXPECT_NE(s.H.DBXReader_Next(r), 0);
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

}  // namespace
}  // namespace jvo::test::column_reads
