// GetBytes into a window of the host's buffer. Whatever the offset, the
// room (lastIndex - valueOffset) and the length asked for, the bytes go to
// value + valueOffset, never past value[lastIndex - 1] nor past the length
// asked for, and every other byte of the buffer and of the guards around it
// stays as it was; no room, or a length of 0, writes nothing and reports
// nothing. Every kind of column GetBytes reads (byte strings of fixed and
// of variable length, long ones, texts and wide texts, long and of the old
// kinds, and a null), buffered and forward-only. python3-tds reads the
// values the pieces are cut from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace {

// kByteColumns: 24 bytes each for the byte strings, texts of 24 characters
// with two outside ASCII, a null.
constexpr const char16_t* kByteColumns =
    u"SELECT CAST(0x000102030405060708090A0B0C0D0E0F1011121314155A17 AS varbinary(max)) AS vm, "
    u"CAST(0x000102030405060708090A0B0C0D0E0F1011121314155A17 AS image) AS im, "
    u"CAST(0x000102030405060708090A0B0C0D0E0F1011121314155A17 AS varbinary(30)) AS vb, "
    u"CAST(0x000102030405060708090A0B0C0D0E0F1011121314155A17 AS binary(24)) AS bn, "
    u"CAST('abcdefghij\u00e9klmnopqrstu\u00e8w' AS varchar(max)) AS am, "
    u"CAST('abcdefghij\u00e9klmnopqrstu\u00e8w' AS text) AS tx, "
    u"CAST(N'abcdefghij\u20acklmnopqrstu\u0416w' AS nvarchar(max)) AS wm, "
    u"CAST(N'abcdefghij\u20acklmnopqrstu\u0416w' AS ntext) AS nt, "
    u"CAST(NULL AS varbinary(max)) AS nl";

// PytdsValues: python3-tds's reading of the one row of Sql on the server at
// Port: each value as hex, a text as its UTF-8 and its UTF-16LE bytes
// ("utf8 utf16"), a null as "null".
std::vector<std::string> PytdsValues(int port, const std::u16string& sql) {
  int status = -1;
  const std::string out = RunPythonScript(
      "import sys, pytds\n"
      "port = int(sys.stdin.readline())\n"
      "sql = sys.stdin.readline().rstrip('\\n')\n"
      "conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1',\n"
      "                     database='master', autocommit=True)\n"
      "cur = conn.cursor()\n"
      "cur.execute(sql)\n"
      "for v in cur.fetchone():\n"
      "    if v is None: print('null')\n"
      "    elif isinstance(v, str): print(v.encode('utf-8').hex(), v.encode('utf-16-le').hex())\n"
      "    else: print(bytes(v).hex())\n",
      std::to_string(port) + "\n" + Utf8Of(sql) + "\n", &status);
  EXPECT_EQ(status, 0) << out;
  return SplitLines(out);
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(ExportsGetBytesPeer, NothingIsWrittenOutsideTheWindowTheHostGave) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const std::vector<std::string> theirs = PytdsValues(srv.Port(), kByteColumns);
  ASSERT_EQ(theirs.size(), 9u);
  const struct {
    int64_t Offset, LastIndex, ValueOffset, Length;
  } windows[] = {
      {0, 4, 4, 10},      // no room: the value starts at the end of the buffer
      {0, 16, 3, 0},      // a length of 0
      {0, 0, 0, 10},      // an empty buffer
      {5, 9, 9, 0},       // neither
      {0, 64, 0, 64},     // the whole value, with room to spare
      {0, 64, 2, 5},      // a piece, cut by the length
      {3, 9, 4, 64},      // a piece, cut by the room
      {1, 64, 63, 64},    // room for one byte at the end of the buffer
      {23, 64, 0, 64},    // from the last byte of the byte strings
      {24, 64, 8, 64},    // from their end
      {1000, 64, 0, 64},  // from far past any end
  };
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE(std::string("FetchAll=") + (fetchAll[0] == u'T' ? "True" : "False"));
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", fetchAll}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, kByteColumns, &r), 0) << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    for (int32_t ordinal = 0; ordinal < int32_t(theirs.size()); ++ordinal) {
      char16_t name[DBX_MAX_NAME_UNITS] = {};
      int32_t type = 0, subType = 0, precision = 0, scale = 0, flags = 0;
      int64_t length = 0;
      ASSERT_EQ(s.H.DBXReader_GetColumnMetadata(r, ordinal, name, &type, &subType, &length, &precision, &scale,
                                                &flags),
                0);
      SCOPED_TRACE("column " + Utf8Of(name) + ", type " + std::to_string(type) + "/" + std::to_string(subType));
      // The value as GetBytes gives it: a text as UTF-8, a wide one as UTF-16.
      const std::string& their = theirs[size_t(ordinal)];
      const bool null = their == "null";
      const size_t space = their.find(' ');
      const std::vector<uint8_t> value =
          null ? std::vector<uint8_t>()
               : FromHex(space == std::string::npos     ? their
                         : subType == DBX_SUBTYPE_WIDEMEMO ? their.substr(space + 1)
                                                           : their.substr(0, space));
      for (const auto& w : windows) {
        SCOPED_TRACE("offset " + std::to_string(w.Offset) + ", lastIndex " + std::to_string(w.LastIndex) +
                     ", valueOffset " + std::to_string(w.ValueOffset) + ", length " + std::to_string(w.Length));
        TBytesGuarded buffer(size_t(w.LastIndex));
        int64_t got = -1;
        int32_t isNull = 7;
        ASSERT_EQ(s.H.DBXRow_GetBytes(r, ordinal, w.Offset, buffer.Data(), w.LastIndex, w.ValueOffset, w.Length,
                                      &got, &isNull),
                  0)
            << ErrorMessage(r);
        EXPECT_EQ(isNull != 0, null);
        const size_t from = std::min(size_t(w.Offset), value.size());
        const size_t n = std::min({value.size() - from, size_t(w.Length), size_t(w.LastIndex - w.ValueOffset)});
        ASSERT_EQ(got, int64_t(n));
        EXPECT_TRUE(buffer.Intact()) << "written outside the buffer";
        for (size_t i = 0; i < buffer.Size(); ++i) {
          const bool inside = i >= size_t(w.ValueOffset) && i < size_t(w.ValueOffset) + n;
          EXPECT_EQ(buffer.Data()[i], inside ? value[from + i - size_t(w.ValueOffset)] : TBytesGuarded::kGuard)
              << "byte " << i;
        }
      }
    }
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
  }
}

// Text with NUL characters of its own, in every text type (inline and
// heap-held lengths, fixed and variable, 8-bit and wide, long as the
// control): GetByteLength and GetBytes give the whole value python3-tds
// reads (an ANSISTRING column as UTF-8, a WIDESTRING one as UTF-16), and
// GetString / GetWideString still end it at its first NUL, whether the
// result is held whole or read forward only.
TEST(ExportsGetBytesPeer, TextWithNulsReadsWhole) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const char16_t* const values[] = {
      u"N'A' + CHAR(0) + CHAR(0) + N'B'",              // inside
      u"CHAR(0) + N'AB'",                               // leading
      u"N'AB' + CHAR(0)",                               // trailing
      u"CHAR(0) + CHAR(0) + CHAR(0)",                 // only NULs
      u"N''",                                            // empty
      u"N'AB'",                                          // none
      u"N'\u00e9' + CHAR(0) + N'\u20ac' + CHAR(0)",    // outside ASCII
      u"N'ABCDEFGHI' + CHAR(0)",                        // fills the ten
      u"N'ABCDE' + CHAR(0) + N'GHIJ'",                  // fills the ten, NUL inside
  };
  // Of 40 and 300 characters: held in the string heap when the result is
  // held whole, in the record otherwise.
  const char16_t* const types[] = {u"varchar(10)",  u"nvarchar(10)",  u"char(6)",      u"nchar(6)",
                                   u"varchar(40)",  u"nvarchar(40)",  u"varchar(300)", u"nvarchar(300)",
                                   u"varchar(max)", u"nvarchar(max)"};
  for (const char16_t* v : values) {
    std::u16string sql = u"SELECT ";
    for (const char16_t* t : types) sql += std::u16string(sql.size() > 7 ? u", " : u"") + u"CAST(" + v + u" AS " + t + u")";
    SCOPED_TRACE(Utf8Of(sql));
    const std::vector<std::string> theirs = PytdsValues(srv.Port(), sql);
    ASSERT_EQ(theirs.size(), std::size(types));
    for (const char16_t* fetchAll : {u"True", u"False"}) {
      SCOPED_TRACE(std::string("FetchAll=") + (fetchAll[0] == u'T' ? "True" : "False"));
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", fetchAll}}), 0) << ErrorMessage(s.Connection);
      DBXCommand c = s.NewCommand();
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r), 0) << ErrorMessage(c);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
      for (int32_t ordinal = 0; ordinal < int32_t(std::size(types)); ++ordinal) {
        SCOPED_TRACE(Utf8Of(types[ordinal]));
        int32_t type = 0, subType = 0, precision = 0, scale = 0, flags = 0;
        int64_t length = 0;
        ASSERT_EQ(s.H.DBXReader_GetColumnMetadata(r, ordinal, nullptr, &type, &subType, &length, &precision, &scale,
                                                  &flags),
                  0);
        const std::string& their = theirs[size_t(ordinal)];
        const size_t space = their.find(' ');
        ASSERT_NE(space, std::string::npos) << their;
        const bool wide = type == DBX_TYPE_WIDESTRING || subType == DBX_SUBTYPE_WIDEMEMO;
        const std::vector<uint8_t> value = FromHex(wide ? their.substr(space + 1) : their.substr(0, space));
        int64_t size = -1;
        int32_t isNull = 7;
        ASSERT_EQ(s.H.DBXRow_GetByteLength(r, ordinal, &size, &isNull), 0) << ErrorMessage(r);
        EXPECT_EQ(isNull, 0);
        ASSERT_EQ(size, int64_t(value.size()));
        std::vector<uint8_t> got(value.size() + 8, 0xEE);
        int64_t n = -1;
        ASSERT_EQ(s.H.DBXRow_GetBytes(r, ordinal, 0, got.data(), int64_t(got.size()), 0, int64_t(got.size()), &n,
                                      &isNull),
                  0)
            << ErrorMessage(r);
        ASSERT_EQ(n, int64_t(value.size()));
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), value);
        if (type == DBX_TYPE_BLOB) continue;
        // The zero-terminated getters: the value up to its first NUL.
        if (wide) {
          std::vector<char16_t> text(size_t(length) + 2, u'\xEEEE');
          ASSERT_EQ(s.H.DBXRow_GetWideString(r, ordinal, text.data(), &isNull), 0) << ErrorMessage(r);
          size_t k = 0;
          while (2 * k + 1 < value.size() && (value[2 * k] | value[2 * k + 1]) != 0) ++k;
          ASSERT_LT(k, text.size());
          EXPECT_EQ(text[k], 0);
          EXPECT_TRUE(k == 0 || std::memcmp(text.data(), value.data(), 2 * k) == 0);
        } else {
          std::vector<char> text(size_t(length) + 2, '\xEE');
          ASSERT_EQ(s.H.DBXRow_GetString(r, ordinal, text.data(), &isNull), 0) << ErrorMessage(r);
          const size_t k = size_t(std::find(value.begin(), value.end(), 0) - value.begin());
          ASSERT_LT(k, text.size());
          EXPECT_EQ(text[k], 0);
          EXPECT_TRUE(k == 0 || std::memcmp(text.data(), value.data(), k) == 0);
        }
      }
      EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    }
  }
}

}  // namespace
}  // namespace jvo::test
