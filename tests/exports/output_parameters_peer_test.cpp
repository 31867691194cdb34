// Output parameters of a procedure call read as a reader's columns read:
// bytes, text, long values and nulls report their length and null flag
// (GetByteLength), read whole or from an offset (GetBytes), and text that
// does not fit its buffer is refused, not cut. python3-tds calls the same
// procedure (callproc) and is the judge of every value; the call is made
// with the Prepared option off and on.
#include <gtest/gtest.h>

#include <algorithm>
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
        // Text: the length is not a text's (5, as on a reader); the text reads
        // whole through the buffer of the declared size.
        EXPECT_EQ(s.H.DBXRow_GetByteLength(c, ordinal, &length, &isNull), DBX_NOT_SUPPORTED);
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

}  // namespace
}  // namespace jvo::test::output_parameters
