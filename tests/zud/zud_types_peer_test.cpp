// Values read from the loopback test server through the token engine
// against python3-tds (pytds), an independent client, reading the same
// queries from the same server: every type at its limits, NULLs, every
// time scale, every decimal precision, PLP values in many chunks, at
// protocol 7.4 and a subset at 7.1, 7.2 and 7.3. Both sides print each
// value in one text form (exact decimals, floats to 17 digits, text and
// bytes as hex, date-times to the microsecond: our time stamps keep every
// 100-ns step and are cut to microseconds as pytds cuts them). A missing
// peer (python3, pytds) fails the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "login_fixture.h"
#include "rtl/bcd.h"
#include "support/peers.h"
#include "support/process.h"
#include "zud/sql_numeric.h"
#include "zud/zud_data_types.h"
#include "zud/zud_datetime.h"
#include "zud/zud_values.h"

namespace jvo {
namespace {

constexpr const char* kTypesScript = R"PY(
import sys, datetime, decimal, uuid
import pytds

def fmt(dt):
    return '%04d-%02d-%02d %02d:%02d:%02d.%06d' % (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
                                                    dt.microsecond)

def show(v):
    if v is None: return 'NULL'
    if isinstance(v, bool): return '1' if v else '0'
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return '%.17g' % v
    if isinstance(v, decimal.Decimal):
        if v == 0: v = abs(v)
        return 'n:' + format(v, 'f')
    if isinstance(v, str): return 's:' + v.encode('utf-8').hex()
    if isinstance(v, (bytes, bytearray)): return 'b:' + bytes(v).hex()
    if isinstance(v, uuid.UUID): return '{' + str(v).upper() + '}'
    if isinstance(v, datetime.datetime):
        if v.tzinfo is not None:
            return fmt(v) + ' %d' % (v.utcoffset().total_seconds() // 60)
        return fmt(v)
    if isinstance(v, datetime.date): return fmt(datetime.datetime.combine(v, datetime.time()))
    if isinstance(v, datetime.time): return fmt(datetime.datetime.combine(datetime.date(1899, 12, 30), v))
    return 'type:' + type(v).__name__

lines = open(sys.argv[1]).read().split('\n')
port, version = lines[0].split()
conn = pytds.connect(dsn='127.0.0.1', port=int(port), user='sa', password='Loopback#1', database='master',
                     tds_version=int(version, 16), autocommit=True)
cur = conn.cursor()
print('login')
for q in lines[1:]:
    if not q: continue
    try:
        cur.execute(q)
        print('/'.join(';'.join(show(v) for v in row) for row in cur.fetchall()))
    except pytds.tds_base.Error as e:
        print('error: ' + str(e).replace('\n', ' '))
)PY";

std::string HexOf(const uint8_t* p, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

std::string Stamp(const TSQLTimeStamp& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second, t.Fractions / 1000);
  return buf;
}

// Exact: a decimal text without trailing fraction zeros ("-0" is "0").
std::string TypesExact(std::string s) {
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return "n:" + s;
}

int64_t LittleEndian(const TBytes& d) {
  uint64_t v = 0;
  for (size_t i = d.size(); i-- > 0;) v = (v << 8) | d[i];
  if (d.size() < 8 && d.size() > 1 && (d.back() & 0x80)) v |= ~uint64_t(0) << (8 * d.size());
  return int64_t(v);
}

// Ours: one value in the script's text form.
std::string Ours(const TTDSFieldInfo& f, const TTDSColumnValue& v) {
  if (v.IsNull) return "NULL";
  const uint8_t* p = v.Data.data();
  const size_t n = v.Data.size();
  TSQLTimeStamp ts;
  switch (f.TdsFieldType) {
    case TDS_INT1TYPE: return std::to_string(p[0]);
    case TDS_INT2TYPE:
    case TDS_INT4TYPE:
    case TDS_INT8TYPE:
    case TDS_INTNTYPE: return n == 1 ? std::to_string(p[0]) : std::to_string(LittleEndian(v.Data));
    case TDS_BITTYPE:
    case TDS_BITNTYPE: return p[0] ? "1" : "0";
    case TDS_FLT4TYPE:
    case TDS_FLT8TYPE:
    case TDS_FLTNTYPE: {
      double d;
      if (n == 4) {
        float x;
        std::memcpy(&x, p, 4);
        d = x;
      } else {
        std::memcpy(&d, p, 8);
      }
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    case TDS_MONEYTYPE:
    case TDS_MONEY4TYPE:
    case TDS_MONEYNTYPE: return TypesExact(StringToUtf8(BcdToStr(MoneyToBcd(p, n))));
    case TDS_DECIMALNTYPE:
    case TDS_NUMERICNTYPE: return TypesExact(StringToUtf8(BcdToStr(NumericBytesToBcd(f.Precision, f.Scale, p, n))));
    case TDS_GUIDTYPE: return GuidToString(p);
    case TDS_DATETIMETYPE:
    case TDS_DATETIM4TYPE:
    case TDS_DATETIMNTYPE:
      DecodeDateTimeStamp(n == 4 ? TDS_DATETIM4TYPE : TDS_DATETIMETYPE, 0, p, n, ts);
      return Stamp(ts);
    case TDS_DATENTYPE:
    case TDS_TIMENTYPE:
    case TDS_DATETIME2NTYPE:
      DecodeDateTimeStamp(f.TdsFieldType, f.Scale, p, n, ts);
      return Stamp(ts);
    case TDS_DATETIMEOFFSETNTYPE: {
      TSQLTimeStampOffset o;
      DecodeDateTimeOffset(f.Scale, n, p, o);
      AssignStampFields(ts, o);
      return Stamp(ts) + " " + std::to_string(OffsetMinutesOf(o));
    }
    default: break;
  }
  if (f.Desc != nullptr && f.Desc->HasCollation) {
    const std::string u = StringToUtf8(CharDataToVariant(*f.Desc, f.Collation, p, n, true).AsString());
    return "s:" + HexOf(reinterpret_cast<const uint8_t*>(u.data()), u.size());
  }
  return "b:" + HexOf(p, n);
}

// ReadAll: each query's rows in the script's form, through our engine.
std::vector<std::string> ReadAll(int port, uint32_t version, const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  test::TLoginSession s(port, version, "sa", "Loopback#1");
  out.push_back("login");
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    std::string line;
    try {
      s.Batch(Utf8ToString(q));
      TTDSCommandContext& c = *s.Context;
      std::vector<TTDSColumnValue> v;
      bool firstRow = true;
      for (;;) {
        while (c.FetchRow(v)) {
          if (!firstRow) line += "/";
          firstRow = false;
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) line += ";";
            line += Ours(c.Columns[i], v[i]);
          }
        }
        if (c.GetResponseComplete() && !c.GetReader()->HasUnreadData()) break;
        c.ProcessTokens();
      }
    } catch (const Exception& e) {
      line = std::string("error: ") + e.what();
      // a server error ends the request; read past what is left of it
      try {
        s.Context->SkipResponse();
      } catch (const Exception&) {
      }
    }
    out.push_back(line);
  }
  return out;
}

void Compare(const std::vector<std::string>& args, uint32_t version, const std::vector<std::string>& queries) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  test::TPeerServer srv(args);
  ASSERT_NE(srv.Port(), 0) << "the test server did not start (python3, scripts/apt/testserver.txt)";
  char head[64];
  std::snprintf(head, sizeof head, "%d %08x", srv.Port(), version);
  std::vector<std::string> input{head};
  input.insert(input.end(), queries.begin(), queries.end());
  const auto theirs = test::RunPythonOracle(kTypesScript, input);
  ASSERT_EQ(theirs.size(), queries.size() + 1) << "pytds (python3-tds) did not read every query";
  const auto ours = ReadAll(srv.Port(), version, queries);
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 1; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << queries[i - 1];
  // Every query is one the server answers: an error line would compare
  // two error texts, not values.
  for (size_t i = 1; i < ours.size(); ++i) EXPECT_EQ(ours[i].rfind("error", 0), std::string::npos) << ours[i];
}

std::string Nines(int p, int s, bool negative) {
  std::string d(size_t(p - s), '9');
  if (d.empty()) d = "0";
  if (s > 0) d += "." + std::string(size_t(s), '9');
  return (negative ? "-" : "") + d;
}

// The boundaries every version reads (dates below 7.3 travel as text).
std::vector<std::string> CommonQueries() {
  std::vector<std::string> q = {
      "SELECT CAST(0 AS tinyint), CAST(255 AS tinyint), CAST(NULL AS tinyint)",
      "SELECT CAST(-32768 AS smallint), CAST(32767 AS smallint), CAST(NULL AS smallint)",
      "SELECT CAST(-2147483648 AS int), CAST(2147483647 AS int), CAST(NULL AS int)",
      "SELECT CAST(-9223372036854775808 AS bigint), CAST(9223372036854775807 AS bigint), CAST(NULL AS bigint)",
      "SELECT CAST(0 AS bit), CAST(1 AS bit), CAST(NULL AS bit)",
      "SELECT CAST('-922337203685477.5808' AS money), CAST('922337203685477.5807' AS money), CAST(0.0001 AS money), "
      "CAST(NULL AS money)",
      "SELECT CAST('-214748.3648' AS smallmoney), CAST('214748.3647' AS smallmoney), CAST(NULL AS smallmoney)",
      "SELECT CAST(-1.79E+308 AS float), CAST(1.79E+308 AS float), CAST(2.23E-308 AS float), CAST(NULL AS float)",
      "SELECT CAST(-3.40E+38 AS real), CAST(3.40E+38 AS real), CAST(1.18E-38 AS real), CAST(NULL AS real)",
      "SELECT CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier), CAST(NULL AS uniqueidentifier)",
      "SELECT CAST('' AS varchar(10)), CAST('abc' AS varchar(10)), CAST(NULL AS varchar(10))",
      "SELECT CAST('ab' AS char(5)), CAST(N'x' AS nchar(3))",
      // Code page 1252 beyond ASCII: the euro sign, S caron, y diaeresis.
      "SELECT CAST('caf\xc3\xa9 \xe2\x82\xac\xc5\xa0\xc3\xbf' AS varchar(20))",
      "SELECT CAST(N'\xd0\x96\xd1\x84 \xe6\x97\xa5\xe6\x9c\xac \xe2\x82\xac \xf0\x9f\x98\x80' AS nvarchar(40)), "
      "CAST(N'' AS nvarchar(5)), CAST(NULL AS nvarchar(5))",
      "SELECT CAST(0x00FF10 AS varbinary(10)), CAST(0x0102 AS binary(4)), CAST(NULL AS varbinary(4))",
      "SELECT CAST('1753-01-01' AS datetime), CAST('9999-12-31 23:59:59.997' AS datetime), "
      "CAST('2000-02-29 12:34:56.789' AS datetime), CAST(NULL AS datetime)",
      "SELECT CAST('1900-01-01' AS smalldatetime), CAST('2079-06-06 23:59' AS smalldatetime), "
      "CAST(NULL AS smalldatetime)",
  };
  for (int p : {1, 9, 10, 19, 20, 28, 29, 38})
    for (int s : {0, p / 2, p}) {
      const std::string t = "decimal(" + std::to_string(p) + "," + std::to_string(s) + ")";
      q.push_back("SELECT CAST('" + Nines(p, s, true) + "' AS " + t + "), CAST('" + Nines(p, s, false) + "' AS " + t +
                  "), CAST('0' AS " + t + "), CAST(NULL AS " + t + ")");
    }
  return q;
}

// The large-value and date-time boundaries of 7.3 and 7.4.
std::vector<std::string> NewerQueries() {
  std::vector<std::string> q;
  for (int p = 1; p <= 38; ++p) {
    const int s = p % 8;
    if (s > p) continue;
    const std::string t = "numeric(" + std::to_string(p) + "," + std::to_string(s) + ")";
    q.push_back("SELECT CAST('" + Nines(p, s, true) + "' AS " + t + "), CAST('" + Nines(p, s, false) + "' AS " + t +
                "), CAST('-0." + std::string(size_t(s), '0') + "1' AS decimal(38," + std::to_string(s + 1 > 38 ? 38 : s + 1) + "))");
  }
  q.push_back("SELECT CAST('0001-01-01' AS date), CAST('9999-12-31' AS date), CAST(NULL AS date)");
  for (int s = 0; s <= 7; ++s) {
    const std::string sc = std::to_string(s);
    // The last moment of a day at this scale, and one that rounds up.
    const std::string last = "23:59:59" + (s ? "." + std::string(size_t(s), '9') : std::string());
    q.push_back("SELECT CAST('00:00:00' AS time(" + sc + ")), CAST('" + last + "' AS time(" + sc +
                ")), CAST('23:59:59.9999999' AS time(" + sc + ")), CAST('12:34:56.1234567' AS time(" + sc +
                ")), CAST(NULL AS time(" + sc + "))");
    q.push_back("SELECT CAST('0001-01-01 00:00:00' AS datetime2(" + sc + ")), CAST('9999-12-31 " + last +
                "' AS datetime2(" + sc + ")), CAST('2024-02-29 23:59:59.9999996' AS datetime2(" + sc +
                ")), CAST(NULL AS datetime2(" + sc + "))");
    q.push_back("SELECT CAST('0001-01-01 14:00:00 +14:00' AS datetimeoffset(" + sc + ")), CAST('9999-12-31 09:" +
                last.substr(3) + " -14:00' AS datetimeoffset(" + sc + ")), CAST('2024-06-01 10:00:00.5 +02:00' AS datetimeoffset(" +
                sc + ")), CAST('2024-06-01 10:00:00 -05:30' AS datetimeoffset(" + sc + ")), CAST(NULL AS datetimeoffset(" +
                sc + "))");
  }
  return q;
}

// Max values long enough to take several chunks.
std::vector<std::string> PlpQueries() {
  std::string ascii, wide, hex;
  for (int i = 0; i < 300; ++i) {
    ascii += char('a' + i % 26);
    wide += (i % 3 == 0) ? "\xd0\x96" : (i % 3 == 1 ? "\xe2\x82\xac" : "z");
    char b[3];
    std::snprintf(b, sizeof b, "%02X", i & 0xFF);
    hex += b;
  }
  return {
      "SELECT CAST('" + ascii + "' AS varchar(max)), CAST('' AS varchar(max)), CAST(NULL AS varchar(max))",
      "SELECT CAST(N'" + wide + "' AS nvarchar(max)), CAST(N'' AS nvarchar(max)), CAST(NULL AS nvarchar(max))",
      "SELECT CAST(0x" + hex + " AS varbinary(max)), CAST(NULL AS varbinary(max))",
  };
}

// Character columns in collations of their own: the column metadata
// carries each column's collation and the server sends the bytes in its code
// page (1251, 932 with double-byte characters, padding of char counted in
// bytes, text with its text pointer, varchar(max) as PLP). The values go in
// through N'' literals, as a literal without N holds only code page 1252.
struct TCollationCase {
  const char* Name;
  const char* Collation;
  std::vector<std::string> Texts;  // UTF-8: char(8), varchar(20), text, varchar(max)
};

const std::vector<TCollationCase>& CollationCases() {
  static const std::vector<TCollationCase> cases = {
      {"cyr", "Cyrillic_General_CI_AS",
       {"\xd0\x96\xd1\x84", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\x81\xd0\xb6!",
        "\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c \xd0\xb6\xd0\xb5 \xd0\xb5\xd1\x89\xd1\x91 \xe2\x84\x96 1",
        "\xd0\xad\xd1\x82\xd0\xb8\xd1\x85 \xd0\xbc\xd1\x8f\xd0\xb3\xd0\xba\xd0\xb8\xd1\x85 \xd1\x84\xd1\x80\xd0\xb0"
        "\xd0\xbd\xd1\x86\xd1\x83\xd0\xb7\xd1\x81\xd0\xba\xd0\xb8\xd1\x85 \xd0\xb1\xd1\x83\xd0\xbb\xd0\xbe\xd0\xba"}},
      {"jpn", "Japanese_CI_AS",
       {"\xe6\x97\xa5\xe6\x9c\xac", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf ABC \xef\xbd\xb1",
        "\xe6\x9d\xb1\xe4\xba\xac\xe9\x83\xbd \xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88 \xe2\x80\xbb",
        "\xe8\xa1\xa8\xe7\xa4\xba\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88 \\ ~ \xe3\x82\xbd\xe3\x83\xbc\xe3\x82\xb9"}},
      {"utf", "Latin1_General_100_CI_AS_SC_UTF8",
       {"\xc3\xa9\xe2\x82\xac", "\xd0\x96 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
        "", "caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xd0\x96\xd1\x84"}},
  };
  return cases;
}

// One batch that fills a temporary table of the case's collation with a row
// of its texts and a row of NULLs and reads it back. UTF-8 text columns do
// not exist on SQL Server, so that case reads its varchar(20) twice.
std::string CollationQuery(const TCollationCase& c, bool withMax) {
  const std::string coll = std::string(" COLLATE ") + c.Collation;
  const bool utf8 = std::string(c.Name) == "utf";
  const std::string t = std::string("#") + c.Name;
  std::string q = "SET NOCOUNT ON; CREATE TABLE " + t + " (k int, c char(8)" + coll + ", v varchar(20)" + coll +
                  (utf8 ? std::string() : ", t text" + coll) + (withMax ? ", m varchar(max)" + coll : std::string()) +
                  "); INSERT INTO " + t + " VALUES (1, N'" + c.Texts[0] + "', N'" + c.Texts[1] + "'" +
                  (utf8 ? std::string() : ", N'" + c.Texts[2] + "'") +
                  (withMax ? ", N'" + c.Texts[3] + "'" : std::string()) + "), (2, NULL, NULL" +
                  (utf8 ? std::string() : ", NULL") + (withMax ? ", NULL" : std::string()) + "); SELECT c, v, " +
                  (utf8 ? "v" : "t") + (withMax ? ", m" : "") + " FROM " + t + " ORDER BY k; DROP TABLE " + t;
  return q;
}

std::string TextLine(const std::string& utf8) {
  return "s:" + HexOf(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

constexpr uint32_t v71 = 0x71000001, v72 = 0x72090002, v73 = 0x730B0003, v74 = 0x74000004;

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ZudTypesPeer, Tds74BoundariesAgreeWithPytds) {
  Compare({"--tds", "7.4"}, v74, Join(Join(CommonQueries(), NewerQueries()), PlpQueries()));
}

TEST(ZudTypesPeer, SmallPlpChunksAgreeWithPytds) {
  Compare({"--tds", "7.4", "--plp-chunk", "7"}, v74, PlpQueries());
}

TEST(ZudTypesPeer, NbcRowsAgreeWithPytds) {
  Compare({"--tds", "7.4", "--row-format", "nbcrow"}, v74, CommonQueries());
}

TEST(ZudTypesPeer, OlderVersionsAgreeWithPytds) {
  for (auto [name, version] : {std::pair{"7.1", v71}, std::pair{"7.2", v72}, std::pair{"7.3B", v73}}) {
    SCOPED_TRACE(name);
    auto q = CommonQueries();
    if (version >= v72) q = Join(q, PlpQueries());
    if (version >= v73) q = Join(q, NewerQueries());
    Compare({"--tds", name}, version, q);
  }
}

TEST(ZudTypesPeer, CodePageCollationsAgreeWithPytds) {
  // Chunks of 3 bytes cut double-byte characters of varchar(max) apart.
  for (auto [args, version] : {std::pair{std::vector<std::string>{"--tds", "7.4"}, v74},
                               std::pair{std::vector<std::string>{"--tds", "7.4", "--plp-chunk", "3"}, v74},
                               std::pair{std::vector<std::string>{"--tds", "7.1"}, v71}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> q;
    for (const TCollationCase& c : CollationCases())
      if (std::string(c.Name) != "utf") q.push_back(CollationQuery(c, version >= v72));
    Compare(args, version, q);
  }
}

// pytds reads the LCID of a collation but not its UTF-8 flag, so UTF-8
// columns are checked against the text that went in: the multi-byte
// characters whole, char(8) padded to 8 bytes.
TEST(ZudTypesPeer, Utf8CollationReadsAsUtf8) {
  const TCollationCase& c = CollationCases().back();
  ASSERT_STREQ(c.Name, "utf");
  for (auto [args, version] : {std::pair{std::vector<std::string>{"--tds", "7.4"}, v74},
                               std::pair{std::vector<std::string>{"--tds", "7.4", "--plp-chunk", "5"}, v74},
                               std::pair{std::vector<std::string>{"--tds", "7.4", "--row-format", "nbcrow"}, v74}}) {
    SCOPED_TRACE(args.back());
    JVO_REQUIRE_PYTHON();
    test::TPeerServer srv(args);
    ASSERT_NE(srv.Port(), 0) << "the test server did not start (python3, scripts/apt/testserver.txt)";
    const auto ours = ReadAll(srv.Port(), version, {CollationQuery(c, true)});
    ASSERT_EQ(ours.size(), 2u);
    std::string padded = c.Texts[0];
    padded.resize(8, ' ');
    EXPECT_EQ(ours[1], TextLine(padded) + ";" + TextLine(c.Texts[1]) + ";" + TextLine(c.Texts[1]) + ";" +
                           TextLine(c.Texts[3]) + "/NULL;NULL;NULL;NULL");
  }
}

}  // namespace
}  // namespace jvo

