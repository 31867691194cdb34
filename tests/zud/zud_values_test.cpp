// Value reading: type information and value bytes in, the decoded value out,
// the whole input consumed; PLP forms, NULL marks, bad lengths; sql_variant
// values and GUID text.
#include <gtest/gtest.h>

#include <cstdio>

#include "rtl/datetime.h"
#include "zud/zud_datetime.h"
#include "zud/zud_fixture.h"
#include "zud/zud_values.h"

namespace jvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left operand by value and appends to that copy, so shared constants such as kGuid stay
// untouched when a wire image is chained from them. In those chains braces and parentheses differ:
// Bytes{16} is the single byte 16, while Bytes(16, 0xAA) is sixteen bytes of 0xAA.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Emits the low n bytes of v, least significant first, and drops the rest without a check.
// ValueLE(0xFFFFFFD6, 4) gives D6 FF FF FF, which a signed 4-byte read turns into -42.
Bytes ValueLE(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i, v >>= 8) b.push_back(static_cast<uint8_t>(v));
  return b;
}
// Copies the bytes as they are, with no length prefix or terminator; a case that needs a length
// has to put it in front.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Writes each UTF-16 code unit low byte first, so the result is twice as many bytes as units.
// Length prefixes in the cases count bytes: the two characters of "éx" follow a length of 4.
Bytes Wide(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) b = b + ValueLE(c, 2);
  return b;
}

// The two collations make the code page visible in the results: under kColl1251 the bytes C4 E0
// must read as "Да", and under kColl1252 the byte E9 must read as "é".
const Bytes kColl1251 = {0x19, 0x04, 0xD0, 0x00, 0x00};
const Bytes kColl1252 = {0x09, 0x04, 0xD0, 0x00, 0x34};
// The first three groups of the text form are stored with their bytes reversed and the last eight
// bytes in order: 33 22 11 00 reads as 00112233, 55 44 as 4455, 77 66 as 6677, then 8899 and the
// rest as they stand.
const Bytes kGuid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TTDSValueType Type(uint8_t id, int32_t size, int precision = 0, int scale = 0, const Bytes& coll = {}) {
  TTDSValueType t;
  t.TdsFieldType = id;
  // Desc points into the type table and copies nothing, so the table has to outlive the value
  // type; id is used directly as the index.
  t.Desc = &Tds7TypeTable()[id];
  t.Size = size;
  t.Precision = precision;
  t.Scale = scale;
  // Without collation bytes the member keeps its default, which suits the types that carry no
  // text.
  if (!coll.empty()) t.Collation = TTDSCollation::FromBytes(coll.data());
  return t;
}

// Selected: a nullable type whose length selected a fixed type: the value
// is framed as announced and decoded as selected.
TTDSValueType Selected(uint8_t announced, uint8_t selected, int32_t size) {
  TTDSValueType t = Type(announced, size);
  // Only the id changes; Desc still describes the announced type. That is why "moneyn 4" has a
  // length byte before its four value bytes, while the plain "smallmoney" case, with the same id
  // 0x7A, has none.
  t.TdsFieldType = selected;
  return t;
}

// Show: a Variant as "type:text", text in a form that pins the value down.
std::string ShowWithType(const Variant& v) { return test::Show(v, true); }

// Runs each wire image through ReadColumnValue twice, once keeping the value and once skipping it.
// The source must be empty after both, so a framing error shows up even where the decoded value
// happens to be right.
TEST(ZudValues, RoundTripPerType) {
  const uint32_t v74 = kTdsVersion74;
  struct Case {
    const char* name;
    TTDSValueType type;
    // The version decides the framing of size 0xFFFF. At v74 the value starts with an 8-byte total
    // followed by chunks; at 7.1 the same type is read with a plain 2-byte length, as in 02 00
    // before "z".
    uint32_t version;
    // Framing included. A chunked value is an 8-byte total, chunks each led by a 4-byte length,
    // and a zero length as the end: 6, then 4 with "ab", then 2 with "c", then 0. A total of ~0
    // marks NULL and ~1 an unknown length. Text types instead carry a pointer length of 16, 24
    // bytes to pass over and a 4-byte length; a pointer length of 0 is NULL.
    Bytes wire;
    // The part before the colon pins the variant's type, so a right number in a wrong type fails
    // too. Some values are derived: datetime day 2 counts from 1900-01-01, itself day 2 of the
    // date value, and 300 * 3600 * 6 ticks of 1/300 second are six hours, hence 4.25. The
    // datetimeoffset stores 08:00 UTC and an offset of 240 minutes, hence 12:00 local.
    std::string expected;
  } cases[] = {
      {"int", Type(0x38, 4), v74, ValueLE(0xFFFFFFD6, 4), "3:-42"},
      {"bigint", Type(0x7F, 8), v74, ValueLE(0x8000000000000000ULL, 8), "14:-9223372036854775808"},
      {"intn 8", Type(0x26, 8), v74, Bytes{8} + ValueLE(1234567890123ULL, 8), "14:1234567890123"},
      {"intn 2", Type(0x26, 2), v74, Bytes{2} + ValueLE(0x8000, 2), "2:-32768"},
      {"intn null", Type(0x26, 4), v74, Bytes{0}, "null"},
      {"tinyint", Type(0x30, 1), v74, Bytes{0xFF}, "11:255"},
      {"bit", Type(0x32, 1), v74, Bytes{1}, "b:True"},
      {"bitn null", Type(0x68, 1), v74, Bytes{0}, "null"},
      {"float", Type(0x3E, 8), v74, ValueLE(0x3FF8000000000000ULL, 8), "5:1.5"},
      {"real", Type(0x3B, 4), v74, ValueLE(0x3FC00000, 4), "5:1.5"},
      {"fltn 8", Type(0x6D, 8), v74, Bytes{8} + ValueLE(0xC000000000000000ULL, 8), "5:-2"},
      {"money high half first", Type(0x3C, 8), v74, ValueLE(0, 4) + ValueLE(10000, 4), "6:1"},
      {"money min", Type(0x3C, 8), v74, ValueLE(0x80000000, 4) + ValueLE(0, 4), "6:-922337203685477.5808"},
      {"smallmoney", Type(0x7A, 4), v74, ValueLE(0xFFFFFFFF, 4), "6:-0.0001"},
      {"moneyn null", Type(0x6E, 8), v74, Bytes{0}, "null"},
      {"moneyn 4", Selected(0x6E, 0x7A, 4), v74, Bytes{4} + ValueLE(25000, 4), "6:2.5"},
      {"intn selected int4", Selected(0x26, 0x38, 4), v74, Bytes{4} + ValueLE(7, 4), "3:7"},
      {"intn selected null", Selected(0x26, 0x38, 4), v74, Bytes{0}, "null"},
      {"decimal(18,4)", Type(0x6A, 9, 18, 4), v74, Bytes{9, 1} + ValueLE(123456, 8), "110:12.3456"},
      {"decimal(38,0) negative", Type(0x6C, 17, 38, 0), v74, Bytes{17, 0} + ValueLE(0x098A223FFFFFFFFFULL, 8) + ValueLE(0x4B3B4CA85A86C47AULL, 8),
       "110:-99999999999999999999999999999999999999"},
      {"decimal null", Type(0x6A, 5, 9, 2), v74, Bytes{0}, "null"},
      {"guid", Type(0x24, 16), v74, Bytes{16} + kGuid, "102:{00112233-4455-6677-8899-AABBCCDDEEFF}"},
      {"guid null", Type(0x24, 16), v74, Bytes{0}, "null"},
      {"date", Type(0x28, 3), v74, Bytes{3} + ValueLE(DateToZudDay(2021, 3, 1), 3), "date:44256.000000000"},
      {"time(7)", Type(0x29, 5, 0, 7), v74, Bytes{5} + ValueLE(432000000000ULL, 5), "date:0.500000000"},
      {"datetime2(3)", Type(0x2A, 7, 0, 3), v74, Bytes{7} + ValueLE(43200000, 4) + ValueLE(DateToZudDay(2021, 3, 1), 3),
       "ts:2021-03-01 12:00:00.000"},
      {"datetimeoffset(0) local", Type(0x2B, 8, 0, 0), v74,
       Bytes{8} + ValueLE(8 * 3600, 3) + ValueLE(DateToZudDay(2021, 3, 1), 3) + ValueLE(240, 2), "tso:2021-03-01 12:00:00.000 +240"},
      {"datetime", Type(0x3D, 8), v74, ValueLE(2, 4) + ValueLE(300 * 3600 * 6, 4), "date:4.250000000"},
      {"datetimn 4", Selected(0x6F, 0x3A, 4), v74, Bytes{4} + ValueLE(0, 2) + ValueLE(720, 2), "date:2.500000000"},
      {"varchar 1251", Type(0xA7, 10, 0, 0, kColl1251), v74, ValueLE(3, 2) + Bytes{0xC4, 0xE0, 0x21}, "100:Да!"},
      {"varchar null", Type(0xA7, 10, 0, 0, kColl1251), v74, ValueLE(0xFFFF, 2), "null"},
      {"varchar empty", Type(0xA7, 10, 0, 0, kColl1251), v74, ValueLE(0, 2), "100:"},
      {"nvarchar", Type(0xE7, 20, 0, 0, kColl1252), v74, ValueLE(4, 2) + Wide(u"\u00e9x"), "102:éx"},
      {"nvarchar(max) known length", Type(0xE7, 0xFFFF, 0, 0, kColl1252), v74,
       ValueLE(6, 8) + ValueLE(4, 4) + Wide(u"ab") + ValueLE(2, 4) + Wide(u"c") + ValueLE(0, 4), "102:abc"},
      {"nvarchar(max) null", Type(0xE7, 0xFFFF, 0, 0, kColl1252), v74, ValueLE(~0ULL, 8), "null"},
      {"nvarchar(max) below 7.2 is not PLP", Type(0xE7, 0xFFFF, 0, 0, kColl1252), kTdsVersion71,
       ValueLE(2, 2) + Wide(u"z"), "102:z"},
      {"varchar(max) unknown length", Type(0xA7, 0xFFFF, 0, 0, kColl1252), v74,
       ValueLE(~1ULL, 8) + ValueLE(3, 4) + Str("abc") + ValueLE(5, 4) + Str("defgh") + ValueLE(0, 4), "100:abcdefgh"},
      // An empty value is an empty byte array, not an unassigned one.
      {"varbinary(max) empty", Type(0xA5, 0xFFFF), v74, ValueLE(0, 8) + ValueLE(0, 4), "bytes:"},
      {"varbinary empty", Type(0xA5, 20), v74, ValueLE(0, 2), "bytes:"},
      {"varbinary", Type(0xA5, 8000), v74, ValueLE(3, 2) + Bytes{0, 1, 0xFF}, "bytes:0001ff"},
      {"binary", Type(0xAD, 4), v74, ValueLE(4, 2) + Bytes{1, 2, 3, 4}, "bytes:01020304"},
      {"text", Type(0x23, 0x7FFFFFFF, 0, 0, kColl1252), v74,
       Bytes{16} + Bytes(16, 0xAA) + Bytes(8, 0xBB) + ValueLE(4, 4) + Bytes{'t', 0xE9, 'x', 't'}, "100:téxt"},
      {"text null", Type(0x23, 0x7FFFFFFF, 0, 0, kColl1252), v74, Bytes{0}, "null"},
      {"ntext", Type(0x63, 0x7FFFFFFF, 0, 0, kColl1252), v74,
       Bytes{16} + Bytes(16, 0) + Bytes(8, 0) + ValueLE(2, 4) + Wide(u"n"), "102:n"},
      {"image", Type(0x22, 0x7FFFFFFF), v74, Bytes{16} + Bytes(16, 1) + Bytes(8, 2) + ValueLE(1, 4) + Bytes{9},
       "bytes:09"},
      {"xml", Type(0xF1, 0), v74, ValueLE(~1ULL, 8) + ValueLE(6, 4) + Wide(u"<a/") + ValueLE(2, 4) + Wide(u">") + ValueLE(0, 4),
       "102:<a/>"},
      {"sql_variant int", Type(0x62, 8016), v74, ValueLE(6, 4) + Bytes{0x38, 0} + ValueLE(7, 4), "3:7"},
      {"sql_variant null", Type(0x62, 8016), v74, ValueLE(0, 4), "null"},
      {"nulltype", Type(0x1F, 0), v74, Bytes{}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTDSSpanSource source(c.wire.data(), c.wire.size());
    TTDSColumnValue value;
    // An exception is reported as a failure of this case alone; continue then keeps the half-read
    // value out of the comparisons and lets the remaining cases run.
    try {
      ReadColumnValue(source, c.type, c.version, false, value);
    } catch (const Exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    // Bytes left over here would be taken for the start of the next column in a real row.
    EXPECT_EQ(source.Remaining(), 0u);
    // TEXT goes into a blob, not a Variant; its characters decode alike.
    const Variant v = value.IsNull                         ? Variant::Null()
                      : c.type.TdsFieldType == TDS_TEXTTYPE
                          ? CharDataToVariant(*c.type.Desc, c.type.Collation, value.Data.data(), value.Data.size(), true)
                          : OutputValueToVariant(c.type, value, true);
    // NULL comes from the flag and not from the absence of characters: "varchar null" and "varchar
    // empty" both carry none, yet must show as "null" and "100:".
    const std::string shown = ShowWithType(v);
    EXPECT_EQ(shown, c.expected);
    // Skipping passes exactly the same bytes and keeps nothing.
    TTDSSpanSource again(c.wire.data(), c.wire.size());
    TTDSColumnValue skipped;
    ReadColumnValue(again, c.type, c.version, true, skipped);
    EXPECT_EQ(again.Remaining(), 0u);
    EXPECT_TRUE(skipped.Data.empty());
    // A skipped value drops its bytes but must still report whether it was NULL.
    EXPECT_EQ(skipped.IsNull, value.IsNull);
  }
}

// Feeds lengths that break a limit, contradict each other or run past the input, and compares the
// whole message, so the numbers in it prove which check fired and what it measured.
TEST(ZudValues, BadLengthsRaise) {
  const uint32_t v74 = kTdsVersion74;
  struct Case {
    const char* name;
    TTDSValueType type;
    // Several images sit right at a boundary. 0x8000000000000004 cut to 32 bits would be 4 and
    // would match the chunk that follows, so the total has to be checked at full width. ~2 is one
    // below the unknown-length mark and must count as a length. Chunks are added up: 3 + 3 exceeds
    // a total of 4 at the second chunk, while a lone 3 is found short only at the closing zero.
    // With an unknown total the sum is still limited to 2147483647.
    Bytes wire;
    const char* message;
  } cases[] = {
      {"varchar(10) with 11 bytes", Type(0xA7, 10, 0, 0, kColl1252), ValueLE(11, 2) + Bytes(11, 'x'),
       "Broken packet, data length 11 exceeds field length 10"},
      {"negative long length", Type(0x23, 100, 0, 0, kColl1252), Bytes{16} + Bytes(24, 0) + ValueLE(0xFFFFFFFB, 4),
       "Broken packet, data length -5 exceeds field length 100"},
      {"PLP total above MaxInt", Type(0xA5, 0xFFFF), ValueLE(0x80000000ULL, 8),
       "Data length 2147483648 exceeds MaxInt"},
      // A total with its top bit set is a length too (no mark of "no
      // data"): its bytes are never read as the tokens that follow.
      {"PLP total with its top bit set", Type(0xA5, 0xFFFF), ValueLE(0x8000000000000004ULL, 8) + ValueLE(4, 4) + Bytes(4, 0),
       "Data length 9223372036854775812 exceeds MaxInt"},
      {"PLP total just below the unknown mark", Type(0xE7, 0xFFFF, 0, 0, kColl1252), ValueLE(~2ULL, 8),
       "Data length 18446744073709551613 exceeds MaxInt"},
      {"UDT total beyond its declared size", Type(0xF0, 100), ValueLE(101, 8) + ValueLE(101, 4) + Bytes(101, 0),
       "Broken packet, data length 101 exceeds field length 100"},
      {"PLP chunks beyond the total", Type(0xA5, 0xFFFF), ValueLE(4, 8) + ValueLE(3, 4) + Bytes(3, 0) + ValueLE(3, 4) + Bytes(3, 0),
       "Broken packet, data length 6 exceeds field length 4"},
      {"PLP chunks short of the total", Type(0xA5, 0xFFFF), ValueLE(4, 8) + ValueLE(3, 4) + Bytes(3, 0) + ValueLE(0, 4),
       "Broken packet, data length 3 differs from announced length 4"},
      {"PLP chunk past MaxInt", Type(0xA5, 0xFFFF), ValueLE(~1ULL, 8) + ValueLE(0xFFFFFFFF, 4),
       "Broken packet, data length 4294967295 exceeds field length 2147483647"},
      {"truncated value", Type(0x38, 4), Bytes{1, 2}, "Broken packet, unexpected end of data"},
      {"truncated PLP chunk", Type(0xE7, 0xFFFF, 0, 0, kColl1252), ValueLE(~1ULL, 8) + ValueLE(100, 4) + Bytes(10, 0),
       "Broken packet, unexpected end of data"},
      {"truncated text pointer", Type(0x63, 100, 0, 0, kColl1252), Bytes{16} + Bytes(10, 0),
       "Broken packet, unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipping has to apply the same checks with the same messages as reading; otherwise a broken
    // length would go unnoticed whenever a column is not wanted.
    for (bool skip : {false, true}) {
      TTDSSpanSource source(c.wire.data(), c.wire.size());
      TTDSColumnValue value;
      try {
        ReadColumnValue(source, c.type, v74, skip, value);
        // Reached only when the read returned normally, which is itself the failure.
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

TEST(ZudValues, BuffersGrowWithTheDataNotTheAnnouncedLength) {
  // A total of 2 GB announced, then the data ends: nothing near that size
  // may have been allocated before the read fails.
  const Bytes wire = ValueLE(0x7FFFFFFF, 8) + ValueLE(2, 4) + Bytes{1, 2};
  TTDSSpanSource source(wire.data(), wire.size());
  // Declared outside the throwing call so that its buffer can still be measured after the
  // exception.
  TTDSColumnValue value;
  // 0x7FFFFFFF is the largest total allowed, so the length check passes and the read fails only
  // when the data ends after the two-byte chunk.
  EXPECT_THROW(ReadColumnValue(source, Type(0xA5, 0xFFFF), kTdsVersion74, false, value), Exception);
  EXPECT_LT(value.Data.capacity(), 1024u);
  // The same for a 4-byte length of a text value.
  const Bytes text = Bytes{16} + Bytes(24, 0) + ValueLE(0x7FFFFFF0, 4) + Bytes(100, 'x');
  TTDSSpanSource textSource(text.data(), text.size());
  // The same value object is used again, so the bound below covers its buffer after both reads.
  EXPECT_THROW(ReadColumnValue(textSource, Type(0x23, 0x7FFFFFFF, 0, 0, kColl1252), kTdsVersion74, false, value),
               Exception);
  // The bound is 2 MiB, looser than for chunks but still far below the announced 0x7FFFFFF0 bytes;
  // only 100 bytes really follow.
  EXPECT_LE(value.Data.capacity(), 2u << 20);
}

// Decodes the body of an sql_variant and checks both the value and the name of its base type,
// which are derived from the same property bytes.
TEST(ZudValues, SqlVariantBaseTypes) {
  struct Case {
    const char* name;
    // The body without its 4-byte total: base type id, number of property bytes, the properties,
    // then data up to the end. For decimal(10,2) that is 6A, 2, precision 10, scale 2, then sign
    // byte 1 for positive and 12345, giving 123.45. The data length is what remains, except that a
    // stated maximum cuts it: "ab" with maximum 1 becomes "a".
    Bytes value;
    // The variant's type can differ from that of a plain column: a GUID shows as 100 here and as
    // 102 in a column, and time becomes a timestamp on 1899-12-30 here but a date value there. In
    // datetime2(7) the count 452967890123 of 100-nanosecond steps is 45296.7890123 seconds, or
    // 12:34:56.7890123.
    std::string expected;
    // Built from the properties and not from the data, so an empty binary with maximum 10 is still
    // binary(10). Wide types state their maximum in bytes, so 8000 is named nvarchar(4000).
    const char16_t* baseType;  // as the server names it
  } cases[] = {
      {"int 7", Bytes{0x38, 0} + ValueLE(7, 4), "3:7", u"int"},
      {"tinyint is unsigned", Bytes{0x30, 0, 200}, "11:200", u"tinyint"},
      {"smallint", Bytes{0x34, 0} + ValueLE(0xFFFF, 2), "2:-1", u"smallint"},
      {"bigint", Bytes{0x7F, 0} + ValueLE(5, 8), "14:5", u"bigint"},
      {"bit", Bytes{0x32, 0, 2}, "b:True", u"bit"},
      {"real", Bytes{0x3B, 0} + ValueLE(0x3FC00000, 4), "5:1.5", u"real"},
      {"float", Bytes{0x3E, 0} + ValueLE(0x3FF8000000000000ULL, 8), "5:1.5", u"float"},
      {"money", Bytes{0x3C, 0} + ValueLE(0, 4) + ValueLE(15000, 4), "6:1.5", u"money"},
      {"smallmoney", Bytes{0x7A, 0} + ValueLE(0xFFFFFFFF, 4), "6:-0.0001", u"smallmoney"},
      {"decimal(10,2)", Bytes{0x6A, 2, 10, 2, 1} + ValueLE(12345, 4), "110:123.45", u"decimal(10,2)"},
      {"numeric(38,5) exact", Bytes{0x6C, 2, 38, 5, 0} + ValueLE(0x098A223FFFFFFFFFULL, 8) + ValueLE(0x4B3B4CA85A86C47AULL, 8),
       "110:-999999999999999999999999999999999.99999", u"numeric(38,5)"},
      {"varchar 'ab'", Bytes{0xA7, 7} + kColl1252 + ValueLE(8000, 2) + Str("ab"), "100:ab", u"varchar(8000)"},
      {"char 1251", Bytes{0xAF, 7} + kColl1251 + ValueLE(2, 2) + Bytes{0xC4, 0xE0}, "100:Да", u"char(2)"},
      {"nvarchar", Bytes{0xE7, 7} + kColl1252 + ValueLE(8000, 2) + Wide(u"\u00e9"), "102:é", u"nvarchar(4000)"},
      {"nchar", Bytes{0xEF, 7} + kColl1252 + ValueLE(4, 2) + Wide(u"ab"), "102:ab", u"nchar(2)"},
      {"maximum length cuts", Bytes{0xA7, 7} + kColl1252 + ValueLE(1, 2) + Str("ab"), "100:a", u"varchar(1)"},
      {"varbinary", Bytes{0xA5, 2} + ValueLE(8000, 2) + Bytes{0xDE, 0xAD}, "bytes:dead", u"varbinary(8000)"},
      {"binary empty", Bytes{0xAD, 2} + ValueLE(10, 2), "bytes:", u"binary(10)"},
      {"guid", Bytes{0x24, 0} + kGuid, "100:{00112233-4455-6677-8899-AABBCCDDEEFF}", u"uniqueidentifier"},
      {"date", Bytes{0x28, 0} + ValueLE(DateToZudDay(1899, 12, 31), 3), "date:1.000000000", u"date"},
      // A time of day on 1899-12-30 to its 100-nanosecond step.
      {"time(2)", Bytes{0x29, 1, 2} + ValueLE(360000, 3), "ts:1899-12-30 01:00:00.000", u"time(2)"},
      {"time(7)", Bytes{0x29, 1, 7} + ValueLE(452961234567ULL, 5), "ts:1899-12-30 12:34:56.123456700", u"time(7)"},
      {"datetime", Bytes{0x3D, 0} + ValueLE(0, 4) + ValueLE(0, 4), "date:2.000000000", u"datetime"},
      {"smalldatetime", Bytes{0x3A, 0} + ValueLE(1, 2) + ValueLE(60, 2), "date:3.041666667", u"smalldatetime"},
      {"datetime2(7)", Bytes{0x2A, 1, 7} + ValueLE(45296789012ULL * 10 + 3, 5) + ValueLE(DateToZudDay(2021, 3, 1), 3),
       "ts:2021-03-01 12:34:56.789012300", u"datetime2(7)"},
      {"datetime2 empty", Bytes{0x2A, 1, 7}, "ts:0000-00-00 00:00:00.000", u"datetime2(7)"},
      {"datetimeoffset(3)", Bytes{0x2B, 1, 3} + ValueLE(3600000, 4) + ValueLE(DateToZudDay(2021, 3, 1), 3) + ValueLE(330, 2),
       "tso:2021-03-01 06:30:00.000 +330", u"datetimeoffset(3)"},
      {"empty bit", Bytes{0x68, 0}, "b:False", u"bit"},
      {"nothing", Bytes{}, "null", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting text matches no expected name, so the "nothing" case proves that the decoder
    // sets an empty name instead of leaving the string alone.
    String baseType = u"not set";
    EXPECT_EQ(ShowWithType(DecodeSqlVariant(c.value.data(), c.value.size(), true, &baseType)), c.expected);
    // Both sides are turned into UTF-8 so that a mismatch prints as readable text.
    EXPECT_EQ(StringToUtf8(baseType), StringToUtf8(c.baseType));
  }
}

// Gives the decoder bodies that are cut short, too long or inconsistent, and pins the exact
// message for each. The messages print type ids in decimal: 0x99 is 153, 0x38 is 56 and 0xA7 is
// 167.
TEST(ZudValues, SqlVariantRejectsMalformedValues) {
  struct Case {
    const char* name;
    // Fixed-size types must match their size both ways: two bytes are too few for type 0x38 and
    // one too many for type 0x30. Property counts are checked against the type as well as against
    // the bytes present, so 0x38 with one property is refused although that byte exists.
    Bytes value;
    const char* message;
  } cases[] = {
      {"one byte", Bytes{0x38}, "Broken packet, sql_variant value without properties"},
      {"unknown base type", Bytes{0x99, 0, 1}, "Unknown VarFieldInfo.TdsFieldType 153"},
      {"wrong property count", Bytes{0x38, 1, 0, 1, 2, 3}, "Broken packet, sql_variant property count 1 for type 56"},
      {"properties past the end", Bytes{0xA7, 7, 1, 2}, "Broken packet, sql_variant property count 7 for type 167"},
      {"short fixed value", Bytes{0x38, 0, 7, 0}, "Broken packet, sql_variant value of 2 bytes for type 56"},
      {"long fixed value", Bytes{0x30, 0, 7, 0}, "Broken packet, sql_variant value of 2 bytes for type 48"},
      {"text base without a collation", Bytes{0x23, 0, 0x2B}, "Unknown LengthType 3 for dtVariant"},
      {"ntext base", Bytes{0x63, 7} + kColl1252 + ValueLE(2, 2) + Bytes{1, 0}, "Unknown LengthType 3 for dtVariant"},
      {"intn of 3 bytes", Bytes{0x26, 0, 1, 2, 3}, "TDS_INTNTYPE: unknown DataLen 3"},
      {"short guid", Bytes{0x24, 0, 1, 2, 3}, "Broken packet, sql_variant GUID shorter than 16 bytes"},
      {"bad date", Bytes{0x28, 0} + ValueLE(0xFFFFFF, 3), "Packet reading error: Wrong date value 16777215"},
      {"decimal digit beyond precision", Bytes{0x6A, 2, 2, 0, 1} + ValueLE(12345, 4),
       "Numeric value does not fit precision 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The name of the base type is not requested here, so the last argument is left to its
      // default.
      DecodeSqlVariant(c.value.data(), c.value.size(), true);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A body of 8024 bytes, four of them header. Its 8020 data bytes are below the stated maximum of
  // 9000, so that maximum alone must not let the value in. Only the fact of an exception is
  // checked, not its text.
  const Bytes huge = Bytes{0xA5, 2} + ValueLE(9000, 2) + Bytes(8020, 0);
  EXPECT_THROW(DecodeSqlVariant(huge.data(), huge.size(), true), Exception);
}

// Checks both directions against the same 16 bytes: output is upper case in braces, while input
// may be in either case and with or without the braces.
TEST(ZudValues, GuidText) {
  EXPECT_EQ(GuidToString(kGuid.data()), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  uint8_t out[16];
  // An assertion that ends the test, because on failure the uninitialised buffer would otherwise
  // be compared next.
  ASSERT_TRUE(StringToGuidBytes(u"{00112233-4455-6677-8899-aabbccddeeff}", out));
  EXPECT_EQ(Bytes(out, out + 16), kGuid);
  ASSERT_TRUE(StringToGuidBytes(u"00112233-4455-6677-8899-AABBCCDDEEFF", out));
  EXPECT_EQ(Bytes(out, out + 16), kGuid);
  // Each text breaks one rule: empty, an opening brace without its closing one, an underscore in
  // place of a hyphen, a G that is no hex digit, and parentheses instead of braces.
  for (const char16_t* bad : {u"", u"{00112233-4455-6677-8899-AABBCCDDEEFF", u"00112233-4455-6677-8899_AABBCCDDEEFF",
                              u"0011223G-4455-6677-8899-AABBCCDDEEFF", u"(00112233-4455-6677-8899-AABBCCDDEEFF)"})
    EXPECT_FALSE(StringToGuidBytes(bad, out)) << StringToUtf8(bad);
}

}  // namespace
}  // namespace jvo
