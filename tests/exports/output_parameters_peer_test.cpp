// Output parameters of a procedure call read as a reader's columns read:
// bytes, text, long values and nulls report their length and null flag
// (GetByteLength), read whole or from an offset (GetBytes), and text that
// does not fit its buffer is refused, not cut. python3-tds calls the same
// procedure (callproc) and is the judge of every value; the call is made
// with the Prepared option off and on.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::output_parameters {
namespace {

// Procedure: the procedure; @m is 3000 bytes (0x00 to 0xFF over and over),
// @w 1000 characters.
std::string Procedure() {
  std::string m, w;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 3000; ++i) m += {digits[(i >> 4) & 15], digits[i & 15]};
  for (int i = 0; i < 250; ++i) w += "\xe2\x82\xacxyz";
  return "CREATE PROCEDURE outs @b varbinary(8000) OUTPUT, @x binary(4) OUTPUT, @n varbinary(10) OUTPUT,"
         " @t nvarchar(20) OUTPUT, @v varchar(20) OUTPUT, @m varbinary(max) OUTPUT, @w nvarchar(max) OUTPUT,"
         " @z nvarchar(max) OUTPUT AS BEGIN"
         " SET @b = 0x000102030405060708090a0b0c0d0e0f; SET @x = 0xdeadbeef; SET @n = NULL;"
         " SET @t = N'h\xc3\xa9llo\xe2\x82\xac'; SET @v = 'abc'; SET @m = 0x" +
         m + "; SET @w = N'" + w + "'; SET @z = NULL END";
}

// The oracle: python3-tds calls the procedure and prints each output value
// as the bytes GetBytes reads (hex; text as UTF-16LE for the wide
// parameters, UTF-8 for the others), or NULL.
constexpr const char* kOracle = R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
types = ['varbinary(8000)', 'varbinary(4)', 'varbinary(10)', 'nvarchar(20)', 'varchar(20)', 'varbinary(max)',
         'nvarchar(max)', 'nvarchar(max)']
out = cur.callproc('outs', [pytds.output(param_type=t) for t in types])
for t, v in zip(types, out):
    if v is None: print('NULL')
    elif isinstance(v, str): print(v.encode('utf-16-le' if t.startswith('n') else 'utf-8').hex())
    else: print(bytes(v).hex())
)PY";

struct TOutput {
  const char16_t* Name;
  int32_t Type, SubType;
  int64_t Size;
};
const TOutput kOutputs[] = {
    {u"@b", DBX_TYPE_VARBYTES, 0, 8000},
    {u"@x", DBX_TYPE_BYTES, 0, 4},
    {u"@n", DBX_TYPE_VARBYTES, 0, 10},
    {u"@t", DBX_TYPE_WIDESTRING, 0, 42},
    {u"@v", DBX_TYPE_ANSISTRING, 0, 21},
    {u"@m", DBX_TYPE_BLOB, DBX_SUBTYPE_BINARY, 0},
    {u"@w", DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, 0},
    {u"@z", DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, 0},
};

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

bool IsBytes(const TOutput& o) {
  return o.Type == DBX_TYPE_BYTES || o.Type == DBX_TYPE_VARBYTES || o.Type == DBX_TYPE_BLOB;
}

// CallOuts: the procedure called as a stored procedure with every
// parameter an output of kOutputs (@t described with TextSize bytes); the
// command, executed (null after a failure, which is reported).
DBXCommand CallOuts(TDriverSession& s, int64_t textSize) {
  DBXCommand c = s.NewCommand(u"Dbx.StoredProcedure");
  EXPECT_EQ(s.H.DBXCommand_Prepare(c, u"outs", int32_t(std::size(kOutputs))), 0) << ErrorMessage(c);
  for (size_t i = 0; i < std::size(kOutputs); ++i) {
    const TOutput& o = kOutputs[i];
    EXPECT_EQ(s.H.DBXParameterRow_SetParameterType(c, int32_t(i), o.Name, 0, DBX_PARAM_OUT, o.Type, o.SubType,
                                                   i == 3 ? textSize : o.Size, 0, 0),
              0);
  }
  DBXReader r = nullptr;
  const DBXStatus status = s.H.DBXCommand_Execute(c, &r);
  EXPECT_EQ(status, 0) << ErrorMessage(c);
  if (status == 0) return c;
  s.H.DBXBase_Close(c);
  return nullptr;
}

TEST(ExportsOutputParametersPeer, BytesTextLongValuesAndNullsReadAsColumnsDoAndAgreeWithPytds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--procedure", Procedure()});
  ASSERT_GT(srv.Port(), 0);
  int status = -1;
  const std::string oracle = RunPythonScript(kOracle, std::to_string(srv.Port()), &status);
  ASSERT_EQ(status, 0) << oracle;
  std::vector<std::string> theirs;
  for (const std::string& line : SplitLines(oracle))
    if (!line.empty()) theirs.push_back(line);
  ASSERT_EQ(theirs.size(), std::size(kOutputs)) << oracle;
  ASSERT_EQ(theirs[5].size(), 6000u);  // python3-tds read the long values whole
  ASSERT_EQ(theirs[6].size(), 4000u);

  // The same call with the Prepared option off and on: a procedure is
  // called by name with its parameters either way.
  for (const char16_t* prepared : {u"False", u"True"}) {
    SCOPED_TRACE(prepared[0] == u'T' ? "Prepared=True" : "Prepared=False");
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = CallOuts(s, kOutputs[3].Size);
    ASSERT_NE(c, nullptr);

    for (size_t i = 0; i < std::size(kOutputs); ++i) {
      const TOutput& o = kOutputs[i];
      const int32_t ordinal = int32_t(i);
      const std::string& expected = theirs[i];
      SCOPED_TRACE(std::string(o.Name, o.Name + 2) + " python3-tds: " + expected);
      const bool null = expected == "NULL";
      int64_t length = -7;
      int32_t isNull = 7;
      if (!IsBytes(o)) {
        // Text: its bytes' length as a text column's (the UTF-8 bytes, or
        // the UTF-16 units of a wide text); the text reads whole through the
        // buffer of the declared size.
        EXPECT_EQ(s.H.DBXRow_GetByteLength(c, ordinal, &length, &isNull), 0) << ErrorMessage(c);
        EXPECT_EQ(length, int64_t(expected.size() / 2));
        TBytesGuarded b(size_t(o.Size));
        if (o.Type == DBX_TYPE_WIDESTRING) {
          ASSERT_EQ(s.H.DBXRow_GetWideString(c, ordinal, b.As<char16_t>(), &isNull), 0) << ErrorMessage(c);
          size_t n = 0;
          while (b.As<char16_t>()[n] != 0) ++n;
          EXPECT_EQ(Hex(b.Data(), 2 * n), expected);
        } else {
          ASSERT_EQ(s.H.DBXRow_GetString(c, ordinal, b.As<char>(), &isNull), 0) << ErrorMessage(c);
          EXPECT_EQ(Hex(b.Data(), std::strlen(b.As<char>())), expected);
        }
        EXPECT_EQ(isNull, 0);
        EXPECT_TRUE(b.Intact());
        continue;
      }
      ASSERT_EQ(s.H.DBXRow_GetByteLength(c, ordinal, &length, &isNull), 0) << ErrorMessage(c);
      EXPECT_EQ(isNull != 0, null);
      EXPECT_EQ(length, null ? 0 : int64_t(expected.size() / 2));
      // Whole, into a buffer of exactly that length.
      TBytesGuarded whole(size_t(std::max<int64_t>(length, 0)));
      int64_t got = -7;
      isNull = 7;
      ASSERT_EQ(s.H.DBXRow_GetBytes(c, ordinal, 0, whole.Data(), length, 0, length, &got, &isNull), 0)
          << ErrorMessage(c);
      EXPECT_EQ(isNull != 0, null);
      EXPECT_EQ(got, length);
      EXPECT_TRUE(whole.Intact());
      if (!null) {
        EXPECT_EQ(Hex(whole.Data(), size_t(length)), expected);
      }
      // From blob position 3, at most 4 bytes, to buffer position 1; and from
      // past the end, nothing.
      TBytesGuarded part(8);
      got = -7;
      ASSERT_EQ(s.H.DBXRow_GetBytes(c, ordinal, 3, part.Data(), 8, 1, 4, &got, &isNull), 0) << ErrorMessage(c);
      const int64_t want = null ? 0 : std::min<int64_t>(4, std::max<int64_t>(length - 3, 0));
      EXPECT_EQ(got, want);
      EXPECT_EQ(part.Data()[0], TBytesGuarded::kGuard);
      EXPECT_EQ(Hex(part.Data() + 1, size_t(std::max<int64_t>(got, 0))), null ? "" : expected.substr(6, size_t(2 * want)));
      EXPECT_EQ(part.Data()[1 + want], TBytesGuarded::kGuard);
      EXPECT_TRUE(part.Intact());
      got = -7;
      ASSERT_EQ(s.H.DBXRow_GetBytes(c, ordinal, length + 1, part.Data(), 8, 0, 8, &got, &isNull), 0);
      EXPECT_EQ(got, 0);
    }
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

// A text output parameter longer than the buffer it was described with is
// refused (5, nothing written), never cut; a number getter on text is
// refused too.
TEST(ExportsOutputParametersPeer, TextLongerThanItsBufferIsRefusedNotCut) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--procedure", Procedure()});
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  // @t (six characters) described with room for five and the terminator.
  DBXCommand c = CallOuts(s, 12);
  ASSERT_NE(c, nullptr);
  TBytesGuarded b(12);
  int32_t isNull = 0x5A5A5A5A;
  EXPECT_EQ(s.H.DBXRow_GetWideString(c, 3, b.As<char16_t>(), &isNull), DBX_NOT_SUPPORTED);
  EXPECT_TRUE(b.Untouched());
  EXPECT_EQ(isNull, 0x5A5A5A5A);
  EXPECT_NE(ErrorMessage(c).find("GetWideString"), std::string::npos) << ErrorMessage(c);
  // The same text as UTF-8 needs 10 bytes with the terminator: it fits.
  EXPECT_EQ(s.H.DBXRow_GetString(c, 3, b.As<char>(), &isNull), 0) << ErrorMessage(c);
  EXPECT_STREQ(b.As<char>(), "h\xc3\xa9llo\xe2\x82\xac");
  int32_t number = -7;
  EXPECT_EQ(s.H.DBXRow_GetInt32(c, 4, &number, &isNull), DBX_NOT_SUPPORTED);
  EXPECT_EQ(number, -7);
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
}

// ---- an empty bytes output is empty, not null ----

// The procedures of the empty-value cases: pe sets a varbinary(20) output
// to 0x, pcast to CAST(0x AS varbinary(20)), pio hands its INOUT value back
// as it came, pmax sets a varbinary(max) output to 0x, pnull a varbinary(20)
// output to NULL.
const char* const kEmptyProcedures[] = {
    "CREATE PROCEDURE pe @o varbinary(20) OUTPUT AS SET @o = 0x",
    "CREATE PROCEDURE pcast @o varbinary(20) OUTPUT AS SET @o = CAST(0x AS varbinary(20))",
    "CREATE PROCEDURE pio @o varbinary(20) OUTPUT AS SET @o = @o",
    "CREATE PROCEDURE pmax @o varbinary(max) OUTPUT AS SET @o = 0x",
    "CREATE PROCEDURE pnull @o varbinary(20) OUTPUT AS SET @o = NULL",
};

// TEmptyCase: one output parameter as the host describes it (an INOUT is
// given an empty value); Peer is the python3-tds call of the same request,
// whose value the oracle prints.
struct TEmptyCase {
  const char* Name;
  const char16_t* CommandType;
  const char16_t* Text;
  const char16_t* ParamName;
  int32_t Direction, Dbx, SubType;
  int64_t Size;
  const char* Peer;
};
const TEmptyCase kEmptyCases[] = {
    {"procedure", u"Dbx.StoredProcedure", u"pe", u"@o", DBX_PARAM_OUT, DBX_TYPE_VARBYTES, 0, 20,
     "cur.callproc('pe', [pytds.output(param_type='varbinary(20)')])[0]"},
    {"EXEC text sent as a call", u"Dbx.SQL", u"EXEC pe ? OUTPUT", nullptr, DBX_PARAM_OUT, DBX_TYPE_VARBYTES, 0, 20,
     "cur.callproc('pe', [pytds.output(param_type='varbinary(20)')])[0]"},
    {"sp_executesql", u"Dbx.SQL", u"SET ? = 0x", nullptr, DBX_PARAM_OUT, DBX_TYPE_VARBYTES, 0, 20,
     "cur.callproc('sp_executesql', ['SET @o = 0x', '@o varbinary(20) OUTPUT', "
     "pytds.output(param_type='varbinary(20)')])[2]"},
    {"BYTES output set to CAST(0x AS varbinary(20))", u"Dbx.StoredProcedure", u"pcast", u"@o", DBX_PARAM_OUT,
     DBX_TYPE_BYTES, 0, 20, "cur.callproc('pcast', [pytds.output(param_type='varbinary(20)')])[0]"},
    {"INOUT given an empty value, procedure", u"Dbx.StoredProcedure", u"pio", u"@o", DBX_PARAM_INOUT,
     DBX_TYPE_VARBYTES, 0, 20, "cur.callproc('pio', [pytds.output(value=b'', param_type='varbinary(20)')])[0]"},
    {"INOUT given an empty value, EXEC text", u"Dbx.SQL", u"EXEC pio ? OUTPUT", nullptr, DBX_PARAM_INOUT,
     DBX_TYPE_VARBYTES, 0, 20, "cur.callproc('pio', [pytds.output(value=b'', param_type='varbinary(20)')])[0]"},
    {"varbinary(max)", u"Dbx.StoredProcedure", u"pmax", u"@o", DBX_PARAM_OUT, DBX_TYPE_BLOB, DBX_SUBTYPE_BINARY, 0,
     "cur.callproc('pmax', [pytds.output(param_type='varbinary(max)')])[0]"},
    {"NULL stays NULL", u"Dbx.StoredProcedure", u"pnull", u"@o", DBX_PARAM_OUT, DBX_TYPE_VARBYTES, 0, 20,
     "cur.callproc('pnull', [pytds.output(param_type='varbinary(20)')])[0]"},
};

// The oracle: the port, then one python3-tds call a line; each value is
// printed as NULL or as x and its hex digits (x alone: empty).
constexpr const char* kEmptyOracle = R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
for call in (l for l in lines[1:] if l):
    v = eval(call)
    print('NULL' if v is None else 'x' + bytes(v).hex())
)PY";

// An empty varbinary(n) output (a procedure's, a statement's through
// sp_executesql, prepared or not, an INOUT given an empty value, a BYTES
// output) reads as python3-tds reads it, b'': not null, length 0, GetBytes
// gives 0 bytes; varbinary(max) agrees, and a NULL stays NULL.
TEST(ExportsOutputParametersPeer, AnEmptyBytesOutputIsEmptyNotNullAsPytdsReadsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    for (const char* create : kEmptyProcedures) ASSERT_EQ(s.Run(Utf16(create).c_str()), 0) << create;
  }
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const TEmptyCase& k : kEmptyCases) input += std::string(k.Peer) + "\n";
  int status = -1;
  const std::string oracle = RunPythonScript(kEmptyOracle, input, &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> theirs = SplitLines(oracle);
  ASSERT_EQ(theirs.size(), std::size(kEmptyCases)) << oracle;
  ASSERT_EQ(theirs[0], "x") << "python3-tds reads the empty value as empty";

  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
    for (size_t i = 0; i < std::size(kEmptyCases); ++i) {
      const TEmptyCase& k = kEmptyCases[i];
      SCOPED_TRACE(std::string(k.Name) + (prepared[0] == u'T' ? ", Prepared=True" : ", Prepared=False"));
      DBXCommand c = s.NewCommand(k.CommandType);
      ASSERT_EQ(s.H.DBXCommand_Prepare(c, k.Text, 1), 0) << ErrorMessage(c);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, k.ParamName, 0, k.Direction, k.Dbx, k.SubType, k.Size, 0,
                                                     0),
                0);
      if (k.Direction == DBX_PARAM_INOUT) {
        const uint8_t none = 0;
        ASSERT_EQ(s.H.DBXWritableRow_SetBytes(c, 0, 0, &none, 0, 0, 0), 0) << ErrorMessage(c);
      }
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      int64_t length = -7;
      int32_t isNull = 7;
      ASSERT_EQ(s.H.DBXRow_GetByteLength(c, 0, &length, &isNull), 0) << ErrorMessage(c);
      std::string mine = isNull != 0 ? "NULL" : "x";
      if (isNull == 0) {
        TBytesGuarded b(size_t(std::max<int64_t>(length, 1)));
        int64_t got = -7;
        int32_t bytesNull = 7;
        ASSERT_EQ(s.H.DBXRow_GetBytes(c, 0, 0, b.Data(), length, 0, length, &got, &bytesNull), 0) << ErrorMessage(c);
        EXPECT_EQ(bytesNull, 0);
        EXPECT_EQ(got, length);
        EXPECT_TRUE(b.Intact());
        mine += Hex(b.Data(), size_t(std::max<int64_t>(got, 0)));
      } else {
        EXPECT_EQ(length, 0);
      }
      EXPECT_EQ(mine, theirs[i]);
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    }
  }
}

// ---- every output type, read as the same value in a column reads ----

// TValueCase: an output of SQL type Type set to Literal, described to the
// driver as Dbx (type, subtype, size, precision, scale); Kind says how
// python3-tds's value and the host's native getter are written down for
// the comparison (see kValueOracle).
struct TValueCase {
  const char* Type;
  const char* Literal;
  int32_t Dbx, SubType;
  int64_t Size, Precision;
  int32_t Scale;
  char Kind;
};
const TValueCase kValueCases[] = {
    {"date", "'2026-12-13'", DBX_TYPE_DATE, 0, 4, 0, 0, 'd'},
    {"time(0)", "'12:34:56'", DBX_TYPE_TIME, 0, 4, 0, 0, 't'},
    {"time(3)", "'12:34:56.789'", DBX_TYPE_TIME, 0, 4, 0, 3, 't'},
    {"time(7)", "'12:00:00.0005'", DBX_TYPE_TIME, 0, 4, 0, 7, 't'},
    {"time(7)", "'12:00:00.0004999'", DBX_TYPE_TIME, 0, 4, 0, 7, 't'},
    {"time(7)", "'23:59:59.9999999'", DBX_TYPE_TIME, 0, 4, 0, 7, 't'},
    {"datetime2(0)", "'2026-12-13 12:34:56'", DBX_TYPE_TIMESTAMP, 0, 16, 0, 0, 's'},
    {"datetime2(3)", "'2026-12-13 12:34:56.123'", DBX_TYPE_TIMESTAMP, 0, 16, 0, 3, 's'},
    {"datetime2(7)", "'2026-12-13 12:34:56.1234567'", DBX_TYPE_TIMESTAMP, 0, 16, 0, 7, 's'},
    {"datetime2(7)", "'0001-01-01 00:00:00.0000001'", DBX_TYPE_TIMESTAMP, 0, 16, 0, 7, 's'},
    {"datetimeoffset(7)", "'2026-12-13 12:34:56.1234567 -03:30'", DBX_TYPE_TIMESTAMPOFFSET, 0, 20, 0, 7, 'o'},
    {"datetimeoffset(3)", "'2026-12-13 12:34:56.123 +05:45'", DBX_TYPE_TIMESTAMPOFFSET, 0, 20, 0, 3, 'o'},
    {"datetimeoffset(0)", "'2026-12-13 23:59:59 +00:30'", DBX_TYPE_TIMESTAMPOFFSET, 0, 20, 0, 0, 'o'},
    {"datetimeoffset(7)", "'9999-12-31 23:59:59.9999999 +00:30'", DBX_TYPE_TIMESTAMPOFFSET, 0, 20, 0, 7, 'o'},
    {"smalldatetime", "'2026-12-13 12:34:00'", DBX_TYPE_TIMESTAMP, 0, 16, 0, 0, 's'},
    {"datetime", "'2026-12-13 12:34:56.120'", DBX_TYPE_TIMESTAMP, 0, 16, 0, 3, 's'},
    {"decimal(38,10)", "1234567890123456789012345678.0123456789", DBX_TYPE_FMTBCD, 0, 34, 38, 10, 'n'},
    {"decimal(38,0)", "-99999999999999999999999999999999999999", DBX_TYPE_FMTBCD, 0, 34, 38, 0, 'n'},
    {"decimal(10,2)", "-12.50", DBX_TYPE_FMTBCD, 0, 34, 10, 2, 'n'},
    // Money as a money column is described under EnableBCD=True (the
    // default): a decimal of 19 digits, 4 after the point.
    {"money", "167780919094516.8125", DBX_TYPE_FMTBCD, 0, 34, 19, 4, 'm'},
    {"money", "-12.5", DBX_TYPE_FMTBCD, 0, 34, 19, 4, 'm'},
    {"smallmoney", "-12.5", DBX_TYPE_FMTBCD, 0, 34, 10, 4, 'm'},
    {"bigint", "-9223372036854775808", DBX_TYPE_INT64, 0, 8, 0, 0, 'i'},
    {"bigint", "9223372036854775807", DBX_TYPE_INT64, 0, 8, 0, 0, 'i'},
    {"int", "-2147483648", DBX_TYPE_INT32, 0, 4, 0, 0, 'i'},
    {"smallint", "-32768", DBX_TYPE_INT16, 0, 2, 0, 0, 'i'},
    {"tinyint", "200", DBX_TYPE_UINT8, 0, 2, 0, 0, 'i'},
    {"bit", "1", DBX_TYPE_BOOLEAN, 0, 2, 0, 0, 'b'},
    {"float", "0.1", DBX_TYPE_DOUBLE, 0, 8, 0, 0, 'f'},
    {"real", "-0.25", DBX_TYPE_SINGLE, 0, 4, 0, 0, 'f'},
    {"varchar(20)", "'a' + CHAR(0) + 'b'", DBX_TYPE_ANSISTRING, 0, 21, 0, 0, 'a'},
    {"varchar(20)", "'abc'", DBX_TYPE_ANSISTRING, 0, 21, 0, 0, 'a'},
    {"nvarchar(20)", "N'wi' + CAST(CHAR(0) AS nvarchar(1)) + N'de'", DBX_TYPE_WIDESTRING, 0, 42, 0, 0, 'w'},
    {"nvarchar(20)", "N'wide'", DBX_TYPE_WIDESTRING, 0, 42, 0, 0, 'w'},
    {"varchar(max)", "'long' + CHAR(0) + 'text'", DBX_TYPE_BLOB, DBX_SUBTYPE_MEMO, 0, 0, 0, 'a'},
    {"nvarchar(max)", "N'wide' + CAST(CHAR(0) AS nvarchar(1)) + N'text'", DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, 0, 0, 0,
     'w'},
    {"binary(4)", "0xdeadbeef", DBX_TYPE_BYTES, 0, 4, 0, 0, 'x'},
    {"varbinary(10)", "0x00ff00", DBX_TYPE_VARBYTES, 0, 10, 0, 0, 'x'},
    {"varbinary(20)", "0x", DBX_TYPE_VARBYTES, 0, 20, 0, 0, 'x'},
    {"varbinary(max)", "0x", DBX_TYPE_BLOB, DBX_SUBTYPE_BINARY, 0, 0, 0, 'x'},
    {"sql_variant", "CAST(42 AS int)", DBX_TYPE_VARIANT, 0, 32006, 0, 0, 'v'},
    {"sql_variant", "CAST(2.5 AS float)", DBX_TYPE_VARIANT, 0, 32006, 0, 0, 'v'},
    {"sql_variant", "CAST(N'abc' AS nvarchar(10))", DBX_TYPE_VARIANT, 0, 32006, 0, 0, 'v'},
};

// The oracle: python3-tds calls procedure pvN (SET @o = the literal) for
// every case and prints the output value as the host writes its native
// getter's value down: whole numbers and bits in decimal, floats in their
// shortest form, decimals and money without trailing zeros, a date, a time
// as its milliseconds rounded half up from the microseconds (the 100-ns
// digit python3-tds drops never decides it), time stamps to the
// microsecond, an offset as +HH:MM, text as the hex of its UTF-8 or
// UTF-16LE bytes, bytes in hex, a sql_variant as its value's text.
constexpr const char* kValueOracle = R"PY(
import sys, datetime, decimal, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
def stamp(v):
    return '%04d-%02d-%02d %02d:%02d:%02d.%06d' % (v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond)
def number(d):
    t = format(d, 'f')
    return t.rstrip('0').rstrip('.') if '.' in t else t
for i, line in enumerate(l for l in lines[1:] if l):
    sqltype, kind = line.split('\t')
    peer = sqltype.replace('binary(', 'varbinary(').replace('varvarbinary', 'varbinary').upper().replace(',', ', ')
    v = cur.callproc('pv%d' % i, [pytds.output(param_type=peer)])[0]
    if v is None: out = 'NULL'
    elif kind == 'i': out = str(int(v))
    elif kind == 'b': out = '1' if v else '0'
    elif kind == 'f': out = repr(float(v))
    elif kind in 'nm': out = number(v)
    elif kind == 'd': out = v.isoformat()
    elif kind == 't':
        us = ((v.hour * 60 + v.minute) * 60 + v.second) * 1000000 + v.microsecond
        out = str(min((us + 500) // 1000, 86399999))
    elif kind == 's': out = stamp(v)
    elif kind == 'o':
        m = int(v.utcoffset().total_seconds() // 60)
        out = stamp(v) + '%s%02d:%02d' % ('-' if m < 0 else '+', abs(m) // 60, abs(m) % 60)
    elif kind == 'a': out = v.encode('utf-8').hex()
    elif kind == 'w': out = v.encode('utf-16-le').hex()
    elif kind == 'x': out = bytes(v).hex()
    else: out = str(v)
    print(out)
)PY";

std::string Digits(uint64_t value, int width) {
  std::string s = std::to_string(value);
  return std::string(size_t(std::max(0, width - int(s.size()))), '0') + s;
}
std::string StampText(const TSQLTimeStamp& t) {
  return Digits(t.Year, 4) + "-" + Digits(t.Month, 2) + "-" + Digits(t.Day, 2) + " " + Digits(t.Hour, 2) + ":" +
         Digits(t.Minute, 2) + ":" + Digits(t.Second, 2) + "." + Digits(t.Fractions / 1000, 6);
}
// BcdText: a TBcd's digits with its scale, without trailing zeros after
// the point.
std::string BcdText(const TBcd& b) {
  const int precision = b.Precision, scale = b.SignSpecialPlaces & 0x3F;
  std::string digits;
  for (int i = 0; i < precision; ++i) digits += char('0' + ((b.Fraction[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 15));
  std::string whole = digits.substr(0, size_t(precision - scale)), fraction = digits.substr(size_t(precision - scale));
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.empty()) whole = "0";
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return ((b.SignSpecialPlaces & 0x80) != 0 ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
}
std::string ShortestDouble(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// NativeText: the value of output Ordinal through the getter of its kind,
// written down as the oracle writes python3-tds's.
std::string NativeText(TDriverHost& h, DBXCommand c, const TValueCase& v) {
  int32_t isNull = 7;
  std::string out = "(failed)";
  DBXStatus status = 0;
  switch (v.Kind) {
    case 'i': {
      int64_t n = 0;
      status = h.DBXRow_GetInt64(c, 0, &n, &isNull);
      out = std::to_string(n);
      break;
    }
    case 'b': {
      int16_t b = 0x5A5A;
      status = h.DBXRow_GetBoolean(c, 0, &b, &isNull);
      out = std::to_string(b);
      break;
    }
    case 'f': {
      double d = 0;
      status = h.DBXRow_GetDouble(c, 0, &d, &isNull);
      out = ShortestDouble(d);
      break;
    }
    case 'n':
    case 'm': {
      TBcd b{};
      status = h.DBXRow_GetBcd(c, 0, &b, &isNull);
      out = BcdText(b);
      break;
    }
    case 'd':
    case 's': {
      TSQLTimeStamp t{};
      status = h.DBXRow_GetTimeStamp(c, 0, &t, &isNull);
      out = StampText(t);
      if (v.Kind == 'd') out = out.substr(0, 10);
      break;
    }
    case 't': {
      int32_t ms = -1;
      status = h.DBXRow_GetTime(c, 0, &ms, &isNull);
      out = std::to_string(ms);
      break;
    }
    case 'o': {
      TSQLTimeStampOffset o{};
      status = h.DBXRow_GetTimeStampOffset(c, 0, &o, &isNull);
      const int minutes = o.TimeZoneHour > 0 ? o.TimeZoneHour * 60 + o.TimeZoneMinute
                                             : o.TimeZoneHour * 60 - o.TimeZoneMinute;
      out = StampText({o.Year, o.Month, o.Day, o.Hour, o.Minute, o.Second, o.Fractions}) + (minutes < 0 ? "-" : "+") +
            Digits(uint64_t(std::abs(minutes) / 60), 2) + ":" + Digits(uint64_t(std::abs(minutes) % 60), 2);
      break;
    }
    case 'v': {
      std::vector<char16_t> text(16003, 0);
      status = h.DBXRow_GetWideString(c, 0, text.data(), &isNull);
      out = Utf8Of(std::u16string(text.data()));
      break;
    }
    default: {  // text and bytes: every byte, through GetBytes
      int64_t length = -1, got = -1;
      status = h.DBXRow_GetByteLength(c, 0, &length, &isNull);
      if (status != 0) break;
      std::vector<uint8_t> bytes(size_t(std::max<int64_t>(length, 1)));
      status = h.DBXRow_GetBytes(c, 0, 0, bytes.data(), length, 0, length, &got, &isNull);
      out = got == length ? Hex(bytes.data(), size_t(length)) : "(short)";
      break;
    }
  }
  if (status != 0) return "status " + std::to_string(status) + ": " + ErrorMessage(c);
  return isNull != 0 ? "NULL" : out;
}

// TRead: what one getter did: its status, null flag and every byte of its
// buffer (guard bytes where it wrote nothing).
struct TRead {
  DBXStatus Status = -1;
  int32_t IsNull = 0x5A5A5A5A;
  std::string Bytes;
  bool operator==(const TRead&) const = default;
};
std::string Show(const TRead& r) {
  return "status " + std::to_string(r.Status) + " null " + std::to_string(r.IsNull) + " bytes " + r.Bytes;
}

// ReadEvery: handle H's value 0 (a reader's column, or a command's output)
// through every typed getter, GetByteLength and GetBytes, each into a
// guarded buffer of Room bytes (16 and more for the fixed-width ones).
std::vector<TRead> ReadEvery(TDriverHost& h, DBXHandle row, size_t room) {
  std::vector<TRead> reads;
  auto one = [&](auto&& call) {
    TBytesGuarded b(room);
    TRead r;
    r.Status = call(b.Data(), &r.IsNull);
    if (r.Status == 0) r.IsNull = r.IsNull != 0 ? 1 : 0;  // a null is any non-zero flag
    EXPECT_TRUE(b.Intact());
    r.Bytes = Hex(b.Data(), b.Size());
    reads.push_back(r);
  };
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetString(row, 0, reinterpret_cast<char*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetWideString(row, 0, reinterpret_cast<char16_t*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetBoolean(row, 0, reinterpret_cast<int16_t*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetUInt8(row, 0, reinterpret_cast<int16_t*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetInt8(row, 0, reinterpret_cast<int16_t*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetInt16(row, 0, reinterpret_cast<int16_t*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetInt32(row, 0, reinterpret_cast<int32_t*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetInt64(row, 0, reinterpret_cast<int64_t*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetSingle(row, 0, reinterpret_cast<float*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetDouble(row, 0, reinterpret_cast<double*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetBcd(row, 0, reinterpret_cast<TBcd*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetTimeStamp(row, 0, reinterpret_cast<TSQLTimeStamp*>(p), n); });
  one([&](uint8_t* p, int32_t* n) {
    return h.DBXRow_GetTimeStampOffset(row, 0, reinterpret_cast<TSQLTimeStampOffset*>(p), n);
  });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetTime(row, 0, reinterpret_cast<int32_t*>(p), n); });
  one([&](uint8_t* p, int32_t* n) { return h.DBXRow_GetDate(row, 0, reinterpret_cast<int32_t*>(p), n); });
  one([&](uint8_t* p, int32_t* n) {
    int64_t length = -7;
    const DBXStatus status = h.DBXRow_GetByteLength(row, 0, &length, n);
    if (status == 0) std::memcpy(p, &length, sizeof length);
    return status;
  });
  one([&](uint8_t* p, int32_t* n) {
    int64_t got = -7;
    const DBXStatus status = h.DBXRow_GetBytes(row, 0, 0, p, int64_t(room), 0, int64_t(room), &got, n);
    if (status == 0) p[room - 1] = uint8_t(got);  // the count (short here) in the last byte
    return status;
  });
  return reads;
}
const char* const kGetterNames[] = {"GetString",    "GetWideString", "GetBoolean", "GetUInt8",  "GetInt8",
                                    "GetInt16",     "GetInt32",      "GetInt64",   "GetSingle", "GetDouble",
                                    "GetBcd",       "GetTimeStamp",  "GetTimeStampOffset",      "GetTime",
                                    "GetDate",      "GetByteLength", "GetBytes"};

// Every output type the header reads, set by a procedure, by a statement
// with parameters (sp_executesql: SET ? = ...) and by the same statement
// prepared: each getter reads the output as it reads a column of the same
// type and value (the same status, null flag and bytes, the slot filled
// alike), and the native getter's value is python3-tds's: datetimeoffset
// keeps its offset and datetime2 its 100-ns digits, a tinyint or bit fills
// its 16-bit slot, a text with a NUL reads whole through GetBytes.
TEST(ExportsOutputParametersPeer, EveryOutputTypeReadsAsTheSameColumnAndAsPytds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    for (size_t i = 0; i < std::size(kValueCases); ++i) {
      const TValueCase& v = kValueCases[i];
      const std::string create = "CREATE PROCEDURE pv" + std::to_string(i) + " @o " + v.Type + " OUTPUT AS SET @o = " +
                                 v.Literal;
      ASSERT_EQ(s.Run(Utf16(create).c_str()), 0) << create;
    }
  }
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const TValueCase& v : kValueCases) input += std::string(v.Type) + "\t" + v.Kind + "\n";
  int status = -1;
  const std::string oracle = RunPythonScript(kValueOracle, input, &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> theirs = SplitLines(oracle);
  ASSERT_GE(theirs.size(), std::size(kValueCases)) << oracle;

  enum TWay { wProcedure, wParameters, wPrepared };
  for (TWay way : {wProcedure, wParameters, wPrepared}) {
    SCOPED_TRACE(way == wProcedure ? "procedure" : way == wParameters ? "sp_executesql" : "prepared");
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", way == wPrepared ? u"True" : u"False"}}), 0)
        << ErrorMessage(s.Connection);
    for (size_t i = 0; i < std::size(kValueCases); ++i) {
      const TValueCase& v = kValueCases[i];
      SCOPED_TRACE(std::string(v.Type) + " = " + v.Literal + ", python3-tds: " + theirs[i]);
      // The column: the same value as a reader reads it.
      DBXCommand q = s.NewCommand();
      DBXReader r = nullptr;
      const std::string select = "SELECT CAST(" + std::string(v.Literal) + " AS " + v.Type + ") AS v";
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(q, Utf16(select).c_str(), &r), 0) << ErrorMessage(q);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0);
      const size_t room = 96;
      const std::vector<TRead> column = ReadEvery(s.H, r, room);

      DBXCommand c = s.NewCommand(way == wProcedure ? u"Dbx.StoredProcedure" : u"Dbx.SQL");
      const std::string text = way == wProcedure ? "pv" + std::to_string(i)
                                                 : "SET ? = CAST(" + std::string(v.Literal) + " AS " + v.Type + ")";
      ASSERT_EQ(s.H.DBXCommand_Prepare(c, Utf16(text).c_str(), 1), 0) << ErrorMessage(c);
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, way == wProcedure ? u"@o" : nullptr, 0, DBX_PARAM_OUT,
                                                     v.Dbx, v.SubType, v.Size, v.Precision, v.Scale),
                0);
      DBXReader none = nullptr;
      ASSERT_EQ(s.H.DBXCommand_Execute(c, &none), 0) << ErrorMessage(c);
      EXPECT_EQ(NativeText(s.H, c, v), theirs[i]);
      // GetFixedBytes into room for 3 bytes: never a byte past the room
      // (a value wider than it gives 14).
      TBytesGuarded three(3);
      int32_t threeNull = 7;
      s.H.DBXRow_GetFixedBytes(c, 0, three.Data(), 3, 0, &threeNull);
      EXPECT_TRUE(three.Intact());
      const std::vector<TRead> output = ReadEvery(s.H, c, room);
      for (size_t g = 0; g < column.size(); ++g) {
        EXPECT_TRUE(output[g] == column[g]) << kGetterNames[g] << "\n  output: " << Show(output[g])
                                            << "\n  column: " << Show(column[g]);
      }
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
      EXPECT_EQ(s.H.DBXBase_Close(q), 0);
    }
  }
}

// ---- decimals in their described form; a sql_variant's base type ----

// The values of the decimal cases: money, smallmoney and bigint, which
// EnableBCD=True describes as decimals (FMTBCD) of their own precision and
// scale, beside decimal columns.
struct TDecimalCase {
  const char* Type;
  const char* Literal;
};
const TDecimalCase kDecimalCases[] = {
    {"money", "0.1"},
    {"money", "-12.5"},
    {"money", "922337203685477.5807"},
    {"smallmoney", "0.1"},
    {"smallmoney", "-214748.3648"},
    {"bigint", "42"},
    {"bigint", "-9223372036854775808"},
    {"decimal(10,2)", "0.1"},
    {"decimal(38,30)", "1.5"},
    {"numeric(5,0)", "7"},
};

// The oracle: python3-tds selects each value and prints it as BcdText
// writes a TBcd (no trailing zeros after the point).
constexpr const char* kDecimalOracle = R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
for line in (l for l in lines[1:] if l):
    t, lit = line.split('\t')
    cur.execute('SELECT CAST(%s AS %s)' % (lit, t))
    t = format(cur.fetchone()[0], 'f')
    print(t.rstrip('0').rstrip('.') if '.' in t else t)
)PY";

// BcdDigits: a TBcd as its precision, scale, sign and every digit.
std::string BcdDigits(const TBcd& b) {
  std::string digits;
  for (int i = 0; i < b.Precision && i < 64; ++i) digits += char('0' + ((b.Fraction[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 15));
  return "{" + std::to_string(b.Precision) + "," + std::to_string(b.SignSpecialPlaces & 0x3F) +
         ((b.SignSpecialPlaces & 0x80) != 0 ? ",-" : "") + "} " + digits;
}

// GetBcd on a column described as a decimal (BCD or FMTBCD: money,
// smallmoney and bigint under EnableBCD=True, decimal and numeric) gives
// the precision and scale GetColumnMetadata describes (money 0.1 as
// 0.1000 in 19 digits, not 0.1), as the same value read as an output
// parameter of that description gives; the value is python3-tds's.
TEST(ExportsOutputParametersPeer, GetBcdGivesTheDescribedPrecisionAndScaleOnEveryDecimalColumnAsOnOutputs) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const TDecimalCase& k : kDecimalCases) input += std::string(k.Type) + "\t" + k.Literal + "\n";
  int status = -1;
  const std::string oracle = RunPythonScript(kDecimalOracle, input, &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> theirs = SplitLines(oracle);
  ASSERT_EQ(theirs.size(), std::size(kDecimalCases)) << oracle;

  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"EnableBCD", u"True"}}), 0) << ErrorMessage(s.Connection);
  for (size_t i = 0; i < std::size(kDecimalCases); ++i) {
    const TDecimalCase& k = kDecimalCases[i];
    SCOPED_TRACE(std::string(k.Type) + " " + k.Literal + ", python3-tds: " + theirs[i]);
    const std::string value = "CAST(" + std::string(k.Literal) + " AS " + k.Type + ")";
    DBXCommand q = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(q, Utf16("SELECT " + value + " AS v").c_str(), &r), 0)
        << ErrorMessage(q);
    int32_t type = 0, subType = 0, precision = 0, scale = 0, flags = 0;
    int64_t length = 0;
    ASSERT_EQ(s.H.DBXReader_GetColumnMetadata(r, 0, nullptr, &type, &subType, &length, &precision, &scale, &flags), 0);
    ASSERT_TRUE(type == DBX_TYPE_BCD || type == DBX_TYPE_FMTBCD) << "described as type " << type;
    ASSERT_EQ(s.H.DBXReader_Next(r), 0);
    TBcd column{};
    int32_t isNull = 7;
    ASSERT_EQ(s.H.DBXRow_GetBcd(r, 0, &column, &isNull), 0) << ErrorMessage(r);
    EXPECT_EQ(isNull, 0);
    EXPECT_EQ(int32_t(column.Precision), precision) << BcdDigits(column);
    EXPECT_EQ(int32_t(column.SignSpecialPlaces & 0x3F), scale) << BcdDigits(column);
    EXPECT_EQ(BcdText(column), theirs[i]);

    DBXCommand c = s.NewCommand();
    ASSERT_EQ(s.H.DBXCommand_Prepare(c, Utf16("SET ? = " + value).c_str(), 1), 0) << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, nullptr, 0, DBX_PARAM_OUT, type, subType, length, precision,
                                                   scale),
              0);
    DBXReader none = nullptr;
    ASSERT_EQ(s.H.DBXCommand_Execute(c, &none), 0) << ErrorMessage(c);
    TBcd output{};
    ASSERT_EQ(s.H.DBXRow_GetBcd(c, 0, &output, &isNull), 0) << ErrorMessage(c);
    EXPECT_EQ(BcdDigits(output), BcdDigits(column));
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    EXPECT_EQ(s.H.DBXBase_Close(q), 0);
  }
}

// GetObjectTypeName on a sql_variant output parameter names its value's
// base type as a reader's sql_variant column of the same value does
// ("money", "datetime", "datetime2(7)", "decimal(10,2)", "nvarchar(20)"),
// empty for NULL; on an output of another type, empty; on an ordinal not
// described, 8. python3-tds reads the same outputs' values.
TEST(ExportsOutputParametersPeer, ASqlVariantOutputNamesItsBaseTypeAsAColumnDoes) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  struct TVariantCase {
    const char* Literal;
    const char* BaseType;
    const char* Peer;  // python3-tds's value as str()
  };
  const TVariantCase cases[] = {
      {"CAST(1.5 AS money)", "money", "1.5"},
      {"CAST('2026-12-13 12:34:56.123' AS datetime)", "datetime", "2026-12-13 12:34:56.123000"},
      {"CAST('2026-12-13 12:34:56.1234567' AS datetime2(7))", "datetime2(7)", "2026-12-13 12:34:56.123456"},
      {"CAST(-12.5 AS decimal(10,2))", "decimal(10,2)", "-12.5"},
      {"CAST(N'abc' AS nvarchar(20))", "nvarchar(20)", "abc"},
      {"CAST(42 AS int)", "int", "42"},
      {"CAST(NULL AS int)", "", "None"},
  };
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  std::string input = std::to_string(srv.Port()) + "\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string create =
        "CREATE PROCEDURE pvar" + std::to_string(i) + " @o sql_variant OUTPUT AS SET @o = " + cases[i].Literal;
    ASSERT_EQ(s.Run(Utf16(create).c_str()), 0) << create;
    input += "pvar" + std::to_string(i) + "\n";
  }
  int status = -1;
  const std::string oracle = RunPythonScript(R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
for name in (l for l in lines[1:] if l):
    print(str(cur.callproc(name, [pytds.output(param_type='sql_variant')])[0]))
)PY",
                                             input, &status);
  ASSERT_EQ(status, 0) << oracle;
  const std::vector<std::string> theirs = SplitLines(oracle);
  ASSERT_EQ(theirs.size(), std::size(cases)) << oracle;

  for (const char16_t* prepared : {u"False", u"True"}) {
    TDriverSession p;
    ASSERT_EQ(p.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(p.Connection);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const TVariantCase& k = cases[i];
      SCOPED_TRACE(std::string(k.Literal) + (prepared[0] == u'T' ? ", Prepared=True" : ", Prepared=False"));
      EXPECT_EQ(theirs[i], k.Peer);
      // The reader's name for the same value in a sql_variant column.
      DBXCommand q = p.NewCommand();
      DBXReader r = nullptr;
      const std::string select = "SELECT CAST(" + std::string(k.Literal) + " AS sql_variant) AS v";
      ASSERT_EQ(p.H.DBXCommand_ExecuteImmediate(q, Utf16(select).c_str(), &r), 0) << ErrorMessage(q);
      ASSERT_EQ(p.H.DBXReader_Next(r), 0);
      TGuarded columnName(40);
      ASSERT_EQ(p.H.DBXRow_GetObjectTypeName(r, 0, columnName.Data(), 40), 0) << ErrorMessage(r);
      EXPECT_EQ(Utf8Of(columnName.Text()), k.BaseType);

      // The procedure's output (@o) and, after it, an int output.
      DBXCommand c = p.NewCommand(u"Dbx.StoredProcedure");
      ASSERT_EQ(p.H.DBXCommand_Prepare(c, Utf16("pvar" + std::to_string(i)).c_str(), 2), 0) << ErrorMessage(c);
      ASSERT_EQ(p.H.DBXParameterRow_SetParameterType(c, 0, u"@o", 0, DBX_PARAM_OUT, DBX_TYPE_VARIANT, 0, 32006, 0, 0),
                0);
      ASSERT_EQ(p.H.DBXParameterRow_SetParameterType(c, 1, u"@RETURN_VALUE", 0, DBX_PARAM_RETURN, DBX_TYPE_INT32, 0,
                                                     4, 0, 0),
                0);
      DBXReader none = nullptr;
      ASSERT_EQ(p.H.DBXCommand_Execute(c, &none), 0) << ErrorMessage(c);
      TGuarded name(40);
      ASSERT_EQ(p.H.DBXRow_GetObjectTypeName(c, 0, name.Data(), 40), 0) << ErrorMessage(c);
      EXPECT_TRUE(name.Intact());
      EXPECT_EQ(name.Text(), columnName.Text());
      // Whole or not at all: a name longer than the room given (with the
      // terminator) gives 14 and writes nothing; nothing for no room.
      TGuarded three(3);
      const bool fits = std::strlen(k.BaseType) < 3;
      ASSERT_EQ(p.H.DBXRow_GetObjectTypeName(c, 0, three.Data(), 3), fits ? 0 : DBX_BUFFER_TOO_SMALL);
      if (fits) EXPECT_EQ(Utf8Of(three.Text()), k.BaseType);
      else EXPECT_TRUE(three.Untouched());
      EXPECT_TRUE(three.Intact());
      TGuarded zero(1);
      EXPECT_EQ(p.H.DBXRow_GetObjectTypeName(c, 0, zero.Data(), 0), 0);
      EXPECT_TRUE(zero.Untouched());
      TGuarded other(40);
      ASSERT_EQ(p.H.DBXRow_GetObjectTypeName(c, 1, other.Data(), 40), 0) << ErrorMessage(c);
      EXPECT_EQ(other.Text(), u"");
      EXPECT_EQ(p.H.DBXRow_GetObjectTypeName(c, 2, other.Data(), 40), DBX_OUT_OF_RANGE);
      EXPECT_EQ(p.H.DBXBase_Close(c), 0);
      EXPECT_EQ(p.H.DBXBase_Close(q), 0);
    }
  }
}

}  // namespace
}  // namespace jvo::test::output_parameters
