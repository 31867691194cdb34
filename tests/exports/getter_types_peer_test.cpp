// Every typed row getter against every column type, under several option
// sets: a getter reads a value of another type than its own only where the
// value reads back unchanged, else it gives 5 and writes nothing (the
// header's rule). python3-tds reads the same rows; the oracle applies the
// header's rule to its values (Python's exact decimals and IEEE packing),
// so each cell is either the value python3-tds read, in the getter's
// type, or a refusal, and for a null either a null or a refusal by type.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::getter_types {
namespace {

// The columns: name, declaration, literal, and the kind of value the
// oracle judges it as.
struct TGetterColumn {
  const char* Name;
  const char* Decl;
  const char* Literal;
  const char* Kind;  // bit, whole, float, decimal, text, date, time, stamp, offset, bytes
};

const TGetterColumn kColumns[] = {
    {"ti", "tinyint", "200", "whole"},
    {"si", "smallint", "300", "whole"},
    {"i", "int", "42", "whole"},
    {"ineg", "int", "-70000", "whole"},
    {"bi", "bigint", "-5", "whole"},
    {"big", "bigint", "9007199254740993", "whole"},  // 2^53 + 1: no double holds it
    {"b", "bit", "1", "bit"},
    {"r", "real", "2.5", "float"},
    {"f", "float", "0.1", "float"},
    {"f3", "float", "3", "float"},
    {"d", "decimal(9,2)", "12.50", "decimal"},
    {"d7", "decimal(10,0)", "7", "decimal"},
    {"dn", "decimal(20,1)", "0.1", "decimal"},
    {"dw", "decimal(20,0)", "12345678901234567890", "decimal"},  // past int64
    {"m", "money", "12.3456", "decimal"},
    // A double holds these exactly, with more digits than its shortest form.
    {"mx", "money", "167780919094516.8125", "decimal"},
    {"dx", "decimal(38,30)", "0.000000000931322574615478515625", "decimal"},  // 2^-30
    // Whole doubles of 64 digits (2^210: a TBcd holds it exactly) and 65
    // (2^213: it does not).
    {"f64", "float", "1.645504557321206042154969182557350504982735865633579863348609024E63", "float"},
    {"f65", "float", "1.3164036458569648337239753460458804039861886925068638906788872192E64", "float"},
    {"vc", "varchar(20)", "'abc'", "text"},
    {"nv", "nvarchar(20)", "N'h\xc3\xa9llo\xe2\x82\xac'", "text"},
    {"g", "uniqueidentifier", "'6F9619FF-8B86-D011-B42D-00C04FC964FF'", "text"},
    {"dd", "date", "'2026-12-13'", "date"},
    {"t", "time(7)", "'12:34:56.1234567'", "time"},
    {"dt2", "datetime2(7)", "'2026-12-13 12:34:56.1234567'", "stamp"},
    {"dt", "datetime", "'2026-12-13 12:34:56.123'", "stamp"},
    {"dto", "datetimeoffset(7)", "'2026-12-13 12:34:56.1234567 +05:30'", "offset"},
    {"vb", "varbinary(10)", "0x0102", "bytes"},
};

// The getters, in the oracle's order, with the slot each writes (0: the
// column's length, bytes for GetString, UTF-16 units for GetWideString).
enum TGetter { gString, gWideString, gBoolean, gUInt8, gInt8, gInt16, gInt32, gInt64, gSingle, gDouble, gBcd,
               gTimeStamp, gTimeStampOffset, gTime, gDate };
struct TGetterCase {
  TGetter Getter;
  const char* Name;
  size_t Slot;
};
const TGetterCase kGetters[] = {
    {gString, "String", 0},        {gWideString, "WideString", 0},
    {gBoolean, "Boolean", 2},      {gUInt8, "UInt8", 2},
    {gInt8, "Int8", 2},            {gInt16, "Int16", 2},
    {gInt32, "Int32", 4},          {gInt64, "Int64", 8},
    {gSingle, "Single", 4},        {gDouble, "Double", 8},
    {gBcd, "Bcd", sizeof(TBcd)},   {gTimeStamp, "TimeStamp", sizeof(TSQLTimeStamp)},
    {gTimeStampOffset, "TimeStampOffset", sizeof(TSQLTimeStampOffset)},
    {gTime, "Time", 4},            {gDate, "Date", 4},
};

// The oracle: input lines are the port, the query, and the kind of each
// column (tab-separated); it prints, for each row, the cells of every
// column through every getter (tab-separated, column by column).
constexpr const char* kOracle = R"PY(
import sys, struct, decimal
import pytds

D = decimal.Decimal
decimal.getcontext().prec = 100
GETTERS = ['String', 'WideString', 'Boolean', 'UInt8', 'Int8', 'Int16', 'Int32', 'Int64', 'Single', 'Double',
           'Bcd', 'TimeStamp', 'TimeStampOffset', 'Time', 'Date']
RANGES = {'UInt8': (0, 255), 'Int8': (-128, 127), 'Int16': (-32768, 32767), 'Int32': (-2**31, 2**31 - 1),
          'Int64': (-2**63, 2**63 - 1)}
NUMBERS = ('bit', 'whole', 'float', 'decimal')
OWN = {'bit': ['Boolean'], 'text': ['String', 'WideString'], 'date': ['Date', 'TimeStamp'], 'time': ['Time'],
       'stamp': ['TimeStamp'], 'offset': ['TimeStampOffset'], 'bytes': []}

def converts(kind, g):
    if kind in NUMBERS and (g in RANGES or g in ('Single', 'Double', 'Bcd')): return True
    return g in OWN.get(kind, [])

def canon(x):
    s = format(x, 'f')
    if '.' in s: s = s.rstrip('0').rstrip('.')
    return '0' if s in ('-0', '') else s

def stamp(v):
    return '%04d-%02d-%02d %02d:%02d:%02d.%06d' % (v.year, v.month, v.day, v.hour, v.minute, v.second,
                                                   v.microsecond)

def number(kind, v, g):
    if kind == 'float': v = float(v)   # a decimal the driver describes as a double
    x = D(int(v)) if kind == 'bit' else D(v)   # the exact value (a float's binary value)
    if g in RANGES:
        lo, hi = RANGES[g]
        return str(int(x)) if x == x.to_integral_value() and lo <= x <= hi else None
    if g == 'Bcd':   # a whole double exactly (64 digits at most), any other by its shortest form
        if kind == 'float' and x != x.to_integral_value(): return canon(D(repr(v)))
        return canon(x) if len(str(abs(int(x)))) <= 64 else None
    f = float(x)
    # A number converts when the double is its exact value; a decimal also
    # when it is the double's shortest form.
    if D(f) != x and (kind != 'decimal' or D(repr(f)) != x): return None
    if g == 'Double': return struct.pack('<d', f).hex()
    try:
        single = struct.pack('<f', f)
    except OverflowError:
        return None
    return single.hex() if struct.unpack('<f', single)[0] == f else None

def cell(kind, v, g):
    if not converts(kind, g): return '-'
    if v is None: return 'NULL'
    if kind == 'bit' and g == 'Boolean': return '1' if v else '0'
    if kind in NUMBERS: r = number(kind, v, g)
    elif kind == 'text':
        text = '{' + str(v).upper() + '}' if not isinstance(v, str) else v
        r = text.encode('utf-8').hex() if g == 'String' else text.encode('utf-16-le').hex()
    elif kind == 'date': r = str(v.toordinal()) if g == 'Date' else '%04d-%02d-%02d 00:00:00.000000' % (v.year, v.month, v.day)
    elif kind == 'time': r = str(((v.hour * 60 + v.minute) * 60 + v.second) * 1000 + v.microsecond // 1000)
    elif kind == 'stamp': r = stamp(v)
    else: r = stamp(v) + ' %d' % (v.utcoffset().total_seconds() // 60)
    return '-' if r is None else r

lines = sys.stdin.read().split('\n')
kinds = lines[2].split('\t')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
cur.execute(lines[1])
for row in cur.fetchall():
    print('\t'.join(cell(kinds[i], v, g) for i, v in enumerate(row) for g in GETTERS))
)PY";

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char t[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02x", p[i]);
    s += t;
  }
  return s;
}

std::string BcdText(const TBcd& b) {
  const int scale = b.SignSpecialPlaces & 0x3F;
  std::string whole, fraction;
  for (int k = 0; k < b.Precision; ++k) {
    const char digit = char('0' + ((k & 1) ? (b.Fraction[k >> 1] & 15) : (b.Fraction[k >> 1] >> 4)));
    (k < b.Precision - scale ? whole : fraction) += digit;
  }
  while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (whole.empty()) whole = "0";
  const std::string text = whole + (fraction.empty() ? "" : "." + fraction);
  return (b.SignSpecialPlaces & 0x80) != 0 && text != "0" ? "-" + text : text;
}

std::string StampText(const TSQLTimeStamp& t) {
  char s[64];
  std::snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u.%06u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second, t.Fractions / 1000);
  return s;
}

// Read: column Ordinal of the current row through Getter, into a guarded
// buffer with a guarded null flag; the cell as the oracle writes it ("-"
// for a refusal that wrote nothing, a text naming the fault otherwise).
std::string Read(TDriverHost& h, DBXReader r, int32_t ordinal, const TGetterCase& g, int64_t length) {
  const size_t size = g.Slot != 0 ? g.Slot : size_t(length) * (g.Getter == gWideString ? 2 : 1);
  TBytesGuarded b(size);
  int32_t isNull = 0x5A5A5A5A;
  DBXStatus status = -1;
  uint8_t* v = b.Data();
  switch (g.Getter) {
    case gString: status = h.DBXRow_GetString(r, ordinal, b.As<char>(), &isNull); break;
    case gWideString: status = h.DBXRow_GetWideString(r, ordinal, b.As<char16_t>(), &isNull); break;
    case gBoolean: status = h.DBXRow_GetBoolean(r, ordinal, b.As<int16_t>(), &isNull); break;
    case gUInt8: status = h.DBXRow_GetUInt8(r, ordinal, b.As<int16_t>(), &isNull); break;
    case gInt8: status = h.DBXRow_GetInt8(r, ordinal, b.As<int16_t>(), &isNull); break;
    case gInt16: status = h.DBXRow_GetInt16(r, ordinal, b.As<int16_t>(), &isNull); break;
    case gInt32: status = h.DBXRow_GetInt32(r, ordinal, b.As<int32_t>(), &isNull); break;
    case gInt64: status = h.DBXRow_GetInt64(r, ordinal, b.As<int64_t>(), &isNull); break;
    case gSingle: status = h.DBXRow_GetSingle(r, ordinal, b.As<float>(), &isNull); break;
    case gDouble: status = h.DBXRow_GetDouble(r, ordinal, b.As<double>(), &isNull); break;
    case gBcd: status = h.DBXRow_GetBcd(r, ordinal, b.As<TBcd>(), &isNull); break;
    case gTimeStamp: status = h.DBXRow_GetTimeStamp(r, ordinal, b.As<TSQLTimeStamp>(), &isNull); break;
    case gTimeStampOffset:
      status = h.DBXRow_GetTimeStampOffset(r, ordinal, b.As<TSQLTimeStampOffset>(), &isNull);
      break;
    case gTime: status = h.DBXRow_GetTime(r, ordinal, b.As<int32_t>(), &isNull); break;
    case gDate: status = h.DBXRow_GetDate(r, ordinal, b.As<int32_t>(), &isNull); break;
  }
  if (status == DBX_NOT_SUPPORTED) {
    if (!b.Untouched() || isNull != 0x5A5A5A5A) return "refused, but written";
    if (ErrorMessage(r).find(std::string("Get") + g.Name) == std::string::npos) return "refused without a message";
    return "-";
  }
  if (status != 0) return "status " + std::to_string(status);
  if (!b.Intact()) return "written past the value";
  if (isNull == 0x5A5A5A5A) return "null flag not written";
  if (isNull != 0) return b.Untouched() ? "NULL" : "NULL, but written";
  auto as = [v](auto x) {
    std::memcpy(&x, v, sizeof x);
    return x;
  };
  switch (g.Getter) {
    case gString: {
      const size_t n = strnlen(b.As<char>(), size);
      return n < size ? Hex(v, n) : "no terminator";
    }
    case gWideString: {
      size_t n = 0;
      while (n < size / 2 && (v[2 * n] | v[2 * n + 1]) != 0) ++n;
      return n < size / 2 ? Hex(v, 2 * n) : "no terminator";
    }
    case gBoolean: return as(int16_t()) != 0 ? "1" : "0";
    case gUInt8: return std::to_string(as(uint16_t()));
    case gInt8:
    case gInt16: return std::to_string(as(int16_t()));
    case gInt32:
    case gTime:
    case gDate: return std::to_string(as(int32_t()));
    case gInt64: return std::to_string(as(int64_t()));
    case gSingle:
    case gDouble: return Hex(v, g.Slot);
    case gBcd: return BcdText(as(TBcd()));
    case gTimeStamp: return StampText(as(TSQLTimeStamp()));
    case gTimeStampOffset: {
      const TSQLTimeStampOffset t = as(TSQLTimeStampOffset());
      const int minutes = t.TimeZoneHour * 60 + (t.TimeZoneHour > 0 ? t.TimeZoneMinute : -t.TimeZoneMinute);
      return StampText({t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions}) + " " +
             std::to_string(minutes);
    }
  }
  return "?";
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

TEST(ExportsGetterTypesPeer, EveryGetterOnEveryColumnTypeConvertsExactlyOrRefuses) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  std::string create = "CREATE TABLE gt (id int", values = "INSERT INTO gt VALUES (1", nulls = "(2", select = "SELECT ";
  for (const TGetterColumn& c : kColumns) {
    create += std::string(", ") + c.Name + " " + c.Decl + " NULL";
    values += std::string(", ") + c.Literal;
    nulls += ", NULL";
    select += std::string(select.size() > 7 ? ", " : "") + c.Name;
  }
  select += " FROM gt ORDER BY id";
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(Utf16(create + ")").c_str()), 0);
    ASSERT_EQ(s.Run(Utf16(values + "), " + nulls + ")").c_str()), 0);
  }
  // Theirs: the oracle's cells by row; with DecimalsAsDoubles the decimal
  // columns are judged as the doubles the driver describes them as
  // (EnableBCD=False).
  const size_t columns = std::size(kColumns), getters = std::size(kGetters);
  auto theirs = [&](bool decimalsAsDoubles) {
    std::string kinds;
    for (const TGetterColumn& c : kColumns) {
      const bool asDouble = decimalsAsDoubles && std::strcmp(c.Kind, "decimal") == 0;
      kinds += std::string(kinds.empty() ? "" : "\t") + (asDouble ? "float" : c.Kind);
    }
    int status = -1;
    const std::string oracle =
        RunPythonScript(kOracle, std::to_string(srv.Port()) + "\n" + select + "\n" + kinds + "\n", &status);
    EXPECT_EQ(status, 0) << oracle;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : SplitLines(oracle))
      if (!line.empty()) rows.push_back(SplitTabs(line));
    EXPECT_EQ(rows.size(), 2u) << oracle;
    for (const auto& row : rows) EXPECT_EQ(row.size(), columns * getters);
    return rows;
  };
  const std::vector<std::vector<std::string>> exact = theirs(false), asDoubles = theirs(true);
  ASSERT_EQ(exact.size(), 2u);
  ASSERT_EQ(asDoubles.size(), 2u);
  // The oracle's own reading of a few cells: it applies the rule at all.
  EXPECT_EQ(exact[0][2 * getters + gInt64], "42");
  EXPECT_EQ(exact[0][2 * getters + gDouble], "0000000000004540");
  EXPECT_EQ(exact[0][2 * getters + gString], "-");
  EXPECT_EQ(exact[0][13 * getters + gBcd], "12345678901234567890");
  EXPECT_EQ(asDoubles[0][13 * getters + gBcd], "12345678901234567168");
  EXPECT_EQ(exact[0][16 * getters + gDouble], "000000000000103e");  // 2^-30
  EXPECT_EQ(exact[0][17 * getters + gBcd], "1645504557321206042154969182557350504982735865633579863348609024");
  EXPECT_EQ(exact[0][18 * getters + gBcd], "-");

  const struct {
    const char* Name;
    const char16_t* Loader;
    TProps Options;
    const std::vector<std::vector<std::string>>& Theirs;
  } sets[] = {
      {"defaults", u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl", {}, exact},
      {"EnableBCD=False UseUnicode=False EnableLargeint=True",
       u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl",
       {{u"EnableBCD", u"False"}, {u"UseUnicode", u"False"}, {u"EnableLargeint", u"True"}}, asDoubles},
      {"framework 110, FetchAll=False", u"loader.so", {{u"FetchAll", u"False"}}, exact},
  };
  for (const auto& set : sets) {
    SCOPED_TRACE(set.Name);
    TDriverSession s(set.Loader);
    ASSERT_EQ(s.Connect(srv.Port(), set.Options), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, Utf16(select).c_str(), &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    int differing = 0;
    for (size_t row = 0; row < 2; ++row) {
      ASSERT_EQ(s.H.DBXReader_Next(r), 0);
      for (size_t i = 0; i < columns; ++i) {
        int32_t type = 0, sub = 0, precision = 0, scale = 0, flags = 0;
        int64_t length = 0;
        char16_t name[DBX_MAX_NAME_UNITS];
        ASSERT_EQ(s.H.DBXReader_GetColumnMetadata(r, int32_t(i), name, &type, &sub, &length, &precision, &scale,
                                                  &flags),
                  0);
        for (const TGetterCase& g : kGetters) {
          const std::string ours = Read(s.H, r, int32_t(i), g, length);
          const std::string& expected = set.Theirs[row][i * getters + g.Getter];
          if (ours != expected && ++differing <= 30)
            ADD_FAILURE() << "row " << row + 1 << " " << kColumns[i].Name << " (" << kColumns[i].Decl << ", type "
                          << type << ") Get" << g.Name << ": read " << ours << ", expected " << expected;
        }
      }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

// What the header says of two families whose form is the framework's: a
// decimal column describes at most 32 digits (the framework's BCD) and
// GetBcd gives its value in that precision and the column's scale, with
// more digits only where the value has them (up to 38); GetTime gives the
// milliseconds of the day rounded half up from time(n)'s 100-nanosecond
// steps, and a value that would round to midnight as 23:59:59.999.
// python3-tds reads the same values (its microseconds lose only the
// seventh digit, which never decides the rounding).
TEST(ExportsGetterTypesPeer, DecimalPrecisionAndTimeRoundingAreAsTheHeaderSays) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  struct TCase {
    const char* Expression;
    int32_t Precision, Scale;  // GetColumnMetadata's
    int BcdPrecision;          // GetBcd's TBcd (0: a time)
  };
  const TCase cases[] = {
      {"CAST(1.5 AS decimal(10,4))", 10, 4, 10},
      {"CAST(1.5 AS decimal(32,2))", 32, 2, 32},
      {"CAST(-1.5 AS decimal(33,2))", 32, 2, 32},
      {"CAST(1.5 AS decimal(38,30))", 32, 30, 32},
      {"CAST(12345678901234567890123456789012345678 AS decimal(38,0))", 32, 0, 38},
      {"CAST(-12345678.123456789012345678901234567890 AS decimal(38,30))", 32, 30, 38},
      {"CAST('12:00:00.0004999' AS time(7))", 16, 7, 0},
      {"CAST('12:00:00.0005' AS time(7))", 16, 7, 0},
      {"CAST('12:00:00.0009999' AS time(7))", 16, 7, 0},
      {"CAST('23:59:59.9999999' AS time(7))", 16, 7, 0},
      {"CAST('23:59:59.9995' AS time(4))", 16, 4, 0},
      {"CAST('12:00:00.123' AS time(3))", 16, 3, 0},
      {"CAST('12:00:01' AS time(0))", 16, 0, 0},
  };
  std::string select = "SELECT ";
  for (const TCase& k : cases) select += std::string(select.size() > 7 ? ", " : "") + k.Expression;
  // Theirs: decimals as their text, times as the header's milliseconds.
  int status = -1;
  const std::string oracle = RunPythonScript(R"PY(
import sys, datetime, decimal
import pytds
port, query = sys.stdin.read().split('\n')[:2]
conn = pytds.connect(dsn='127.0.0.1', port=int(port), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
cur.execute(query)
for v in cur.fetchone():
    if isinstance(v, datetime.time):
        us = ((v.hour * 60 + v.minute) * 60 + v.second) * 1000000 + v.microsecond
        print(min((us + 500) // 1000, 86399999))
    else:
        s = format(v, 'f')
        print(s.rstrip('0').rstrip('.') if '.' in s else s)
)PY",
                                             std::to_string(srv.Port()) + "\n" + select + "\n", &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> theirs = SplitLines(oracle);
  ASSERT_GE(theirs.size(), std::size(cases)) << oracle;
  EXPECT_EQ(theirs[7], "43200001");  // the oracle rounds half up
  EXPECT_EQ(theirs[9], "86399999");

  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, Utf16(select).c_str(), &r), 0) << ErrorMessage(c);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0);
  for (int32_t i = 0; i < int32_t(std::size(cases)); ++i) {
    const TCase& k = cases[i];
    SCOPED_TRACE(k.Expression);
    int32_t type = 0, sub = 0, precision = 0, scale = 0, flags = 0, isNull = -1;
    int64_t length = 0;
    ASSERT_EQ(s.H.DBXReader_GetColumnMetadata(r, i, nullptr, &type, &sub, &length, &precision, &scale, &flags), 0);
    EXPECT_EQ(precision, k.Precision);
    EXPECT_EQ(scale, k.Scale);
    if (k.BcdPrecision != 0) {
      TBcd b{};
      ASSERT_EQ(s.H.DBXRow_GetBcd(r, i, &b, &isNull), 0) << ErrorMessage(r);
      EXPECT_EQ(int(b.Precision), k.BcdPrecision);
      EXPECT_EQ(b.SignSpecialPlaces & 0x3F, k.Scale);
      EXPECT_EQ(BcdText(b), theirs[size_t(i)]);
    } else {
      int32_t ms = -1;
      ASSERT_EQ(s.H.DBXRow_GetTime(r, i, &ms, &isNull), 0) << ErrorMessage(r);
      EXPECT_EQ(std::to_string(ms), theirs[size_t(i)]);
    }
    EXPECT_EQ(isNull, 0);
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
}

}  // namespace
}  // namespace jvo::test::getter_types
