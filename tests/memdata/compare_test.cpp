// Value comparison: the comparison options as a table over the text
// comparisons, the key codes against field buffers, CompareFields with
// nulls, and the Variant comparison table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memdata/memdata_utils.h"
#include "memdata/variant_compare.h"
#include "memdata/variant_object.h"
#include "memdata_fixture.h"
#include "rtl/bcd.h"
#include "rtl/datetime.h"

namespace jvo::test {
namespace {

// Checks how field values and Variants compare, calling a test record set's comparison methods on
// small hand-built buffers. One table of text pairs runs through the 8-bit and UTF-16 string
// comparisons directly and then through InternalCompareFieldValue, so that both routes must agree.
// Later tests give that method keys whose type differs from the field's, and the last one runs
// VarCompareValue over pairs of Variants. Where only the direction of a result matters, Sign
// reduces it to -1, 0 or 1.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// One-option sets, joined with | in the tables. With 0 the comparison covers the whole text and
// minds case, so ABC against abc gives -1.
constexpr TCompareOptions CI = CompareOptionBit(coCaseInsensitive);
constexpr TCompareOptions PK = CompareOptionBit(coPartialKey);
constexpr TCompareOptions PC = CompareOptionBit(coPartialCompare);
constexpr TCompareOptions ORD = CompareOptionBit(coOrdinalCompare);

struct TextCase {
  const char16_t* Key;
  const char16_t* Value;
  // coPartialCompare looks for the key anywhere in the value, and its 1 means not found rather
  // than greater: BC against abc gives 1 although B sorts before a. coPartialKey matches a prefix,
  // so ab equals abc, but abc against ab gives 1.
  TCompareOptions Options;
  int Ansi;  // sign through the 8-bit comparisons (2: not applicable)
  int Wide;  // sign through the UTF-16 comparisons
};

// The options as sorting, locating and the statement generator use them.
const TextCase kTextCases[] = {
    {u"ab", u"abc", 0, -1, -1},
    {u"ab", u"abc", PK, 0, 0},
    {u"ab", u"abc", PC, 0, 0},
    {u"ac", u"abc", PC, 1, 1},
    {u"bc", u"abc", PC, 0, 0},
    {u"BC", u"abc", PC, 1, 1},
    {u"BC", u"abc", PC | CI, 0, 0},
    {u"abc", u"ab", PK, 1, 1},
    {u"AB", u"abc", PK | CI, 0, 0},
    {u"AB", u"abc", PK, -1, -1},
    {u"", u"abc", PK, -1, 0},  // an empty 8-bit key matches only an empty value
    {u"", u"", PK, 0, 0},
    {u"ABC", u"abc", 0, -1, -1},
    {u"ABC", u"abc", CI, 0, 0},
    {u"ABC", u"abc", ORD, -1, -1},
    {u"ABC", u"abc", ORD | CI, -1, -1},  // ordinal ignores the case flag
    {u"abd", u"ABC", CI, 1, 1},
    {u"\u00e9", u"z", 0, 1, 1},
    {u"\u00e9", u"z", ORD, 1, 1},
    {u"\u00c4x", u"\u00e4X", CI, 0, 0},
    {u"\U0001F600", u"\uFFFD", 0, 1, 1},     // by code point
    {u"\U0001F600", u"\uFFFD", ORD, 1, -1},  // by UTF-8 bytes / UTF-16 units
    {u"a_", u"aB", CI, 1, 1},                // '_' sorts after the upper-case letters
    {u"x", u"x", CompareOptionBit(coInvertNullOrder), 0, 0},
};

TEST(CompareOptions, TextComparisonsFollowTheOptions) {
  TTestRecordSet rs({{u"s", dtString, 20}, {u"w", dtWideString, 20}});
  for (const TextCase& c : kTextCases) {
    const std::string k8 = StringToUtf8(c.Key);
    const std::string v8 = StringToUtf8(c.Value);
    EXPECT_EQ(Sign(rs.CompareAnsiStrings(k8, v8, c.Options)), c.Ansi)
        << "8-bit " << k8 << " / " << v8 << " options " << int(c.Options);
    // Ordinal order depends on the encoding: U+1F600 begins with the UTF-8 byte F0, above the EF
    // of U+FFFD, but with the UTF-16 unit D83D, below FFFD. That row therefore expects 1 from the
    // 8-bit call and -1 from this one.
    EXPECT_EQ(Sign(rs.CompareWideStrings(c.Key, c.Value, c.Options)), c.Wide)
        << "UTF-16 " << k8 << " / " << v8 << " options " << int(c.Options);
    // The same through a key of the field's own code against a record.
    char key8[64] = {};
    // Only the characters are copied; the zeroed buffer supplies the terminator.
    std::memcpy(key8, k8.data(), k8.size());
    char field8[64] = {};
    std::memcpy(field8, v8.data(), v8.size());
    EXPECT_EQ(Sign(rs.InternalCompareFieldValue(key8, dtString, field8, dtString, 20, false, false, c.Options)), c.Ansi)
        << "String field " << k8 << " / " << v8;
    char16_t keyW[32] = {};
    std::memcpy(keyW, c.Key, std::char_traits<char16_t>::length(c.Key) * 2);
    char16_t fieldW[32] = {};
    std::memcpy(fieldW, c.Value, std::char_traits<char16_t>::length(c.Value) * 2);
    EXPECT_EQ(Sign(rs.InternalCompareFieldValue(keyW, dtWideString, fieldW, dtWideString, 20, false, false,
                                                c.Options)),
              c.Wide)
        << "WideString field " << k8 << " / " << v8;
  }
}

TEST(CompareOptions, NullsOrderFirstUnlessInverted) {
  TTestRecordSet rs({{u"i", dtInt32}});
  rs.Open();
  void* r1 = rs.AllocRecBuf();
  void* r2 = rs.AllocRecBuf();
  rs.InitRecord(r1);
  rs.InitRecord(r2);
  TFieldDesc* f = rs.F(0);
  const TCompareOptions inv = CompareOptionBit(coInvertNullOrder);
  EXPECT_EQ(rs.CompareFields(r1, r2, f, 0), 0);
  rs.PutInt(r2, 0, 1);
  EXPECT_EQ(rs.CompareFields(r1, r2, f, 0), -1);
  EXPECT_EQ(rs.CompareFields(r1, r2, f, inv), 1);
  EXPECT_EQ(rs.CompareFields(r2, r1, f, 0), 1);
  EXPECT_EQ(rs.CompareFields(r2, r1, f, inv), -1);
  rs.PutInt(r1, 0, 5);
  // Both values are set now, so the option has no say: 5 against 1 gives 1. If it reversed values
  // as well as nulls, this would be -1.
  EXPECT_EQ(rs.CompareFields(r1, r2, f, inv), 1);
  rs.FreeRecBuf(r1);
  rs.FreeRecBuf(r2);
}

// Copies a key and a field value into zeroed buffers, which are then read by their type codes.
// Each argument needs the width and layout its code has in a record, hence int32_t{5} for dtInt32,
// uint16_t for dtBoolean and a raw int64_t for dtBCD. A type larger than 64 bytes would overrun
// the buffers.
template <class A, class B>
int KeyCompare(TTestRecordSet& rs, uint16_t keyType, A key, uint16_t fieldType, B field, TCompareOptions o = 0,
               int length = 0) {
  uint8_t k[64] = {}, f[64] = {};
  std::memcpy(k, &key, sizeof(A));
  std::memcpy(f, &field, sizeof(B));
  return Sign(rs.InternalCompareFieldValue(k, keyType, f, fieldType, length, false, false, o));
}

TEST(CompareFieldValue, KeyCodesReadTheFieldAsTheKeysType) {
  TTestRecordSet rs({{u"x", dtInt32}});
  EXPECT_EQ(KeyCompare(rs, dtInt32, int32_t{5}, dtInt32, int32_t{7}), -1);
  EXPECT_EQ(KeyCompare(rs, dtInt16, int16_t{5}, dtInt32, int32_t{0x00010005}), 0);  // two bytes only
  EXPECT_EQ(KeyCompare(rs, dtUInt64, uint64_t{1} << 63, dtUInt64, uint64_t{1}), 1);
  EXPECT_EQ(KeyCompare(rs, dtInt64, int64_t{-1}, dtInt64, int64_t{1}), -1);
  const double day = 45000.5;
  // Half a millisecond as a fraction of a day. Date values this close count as equal, while 4 *
  // halfMs, two milliseconds, is a difference. Two dtFloat values get no such tolerance.
  const double halfMs = 0.5 / 86400000.0;
  EXPECT_EQ(KeyCompare(rs, dtDateTime, day, dtDateTime, day + halfMs), 0);
  EXPECT_EQ(KeyCompare(rs, dtDateTime, day, dtDateTime, day + 4 * halfMs), -1);
  EXPECT_EQ(KeyCompare(rs, dtFloat, day, dtDate, day + halfMs), 0);  // a double key against a date field
  EXPECT_EQ(KeyCompare(rs, dtFloat, 1.0, dtFloat, 1.0 + 1e-12), -1);
  // The gap of 1e-18 is below what a double resolves near 1 (about 2.2e-16), so narrowing both
  // values to double would make them equal. The check needs a long double wider than double.
  long double e1 = 1.0L, e2 = 1.0L + 1e-18L;
  EXPECT_EQ(KeyCompare(rs, dtExtended, e1, dtExtended, e2), -1);  // Extended keys compare
  // A nonzero word is true, so 2 equals 1. The low byte of 256 is zero, which shows that both
  // bytes count.
  EXPECT_EQ(KeyCompare(rs, dtBoolean, uint16_t{2}, dtBoolean, uint16_t{1}), 0);
  EXPECT_EQ(KeyCompare(rs, dtBoolean, uint16_t{256}, dtBoolean, uint16_t{0}), 1);
  EXPECT_EQ(KeyCompare(rs, dtBoolean, uint16_t{0}, dtBoolean, uint16_t{1}), -1);
  EXPECT_EQ(KeyCompare(rs, dtBCD, int64_t{15000}, dtBCD, int64_t{-15000}), 1);
  EXPECT_EQ(KeyCompare(rs, dtFMTBCD, StrToBcd(u"0.5"), dtFMTBCD, StrToBcd(u"0.25")), 1);
  EXPECT_EQ(KeyCompare(rs, dtFMTBCD, StrToBcd(u"-0.5"), dtFMTBCD, StrToBcd(u"-0.25")), -1);
  EXPECT_EQ(KeyCompare(rs, dtFMTBCD, StrToBcd(u"1.50"), dtFMTBCD, StrToBcd(u"1.5")), 0);
  EXPECT_THROW(KeyCompare(rs, dtReserved5, int64_t{0}, dtReserved5, int64_t{0}), EAssertionFailed);
  EXPECT_THROW(KeyCompare(rs, dtObject, int64_t{0}, dtObject, int64_t{0}), EAssertionFailed);
}

TEST(CompareFieldValue, TextKeysCompareWithTheFieldsText) {
  TTestRecordSet rs({{u"x", dtInt32}});
  char key[16] = "1.5";
  double f = 1.5;
  EXPECT_EQ(rs.InternalCompareFieldValue(key, dtString, &f, dtFloat, 0, false, false, 0), 0);
  int32_t i = 42;
  char key42[16] = "42";
  EXPECT_EQ(rs.InternalCompareFieldValue(key42, dtString, &i, dtInt32, 0, false, false, 0), 0);
  char16_t wkey[16] = u"4";
  // The integer is compared as the text 42, so the partial key 4 matches its start; as numbers, 4
  // and 42 would differ.
  EXPECT_EQ(rs.InternalCompareFieldValue(wkey, dtWideString, &i, dtInt32, 0, false, false, PK), 0);
  char g1[39] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  char g2[39] = "{6f9619ff-8b86-d011-b42d-00c04fc964ff}";
  EXPECT_EQ(rs.InternalCompareFieldValue(g1, dtGUID, g2, dtGUID, 38, false, false, 0), 0);
  int64_t raw = 15000;  // BCD code 19: 1.5
  char cur[16] = "1.5";
  EXPECT_EQ(rs.InternalCompareFieldValue(cur, dtString, &raw, dtBCD, 0, false, false, 0), 0);
  // Trimmed fixed text: trailing blanks of key and value are left out.
  rs.FTrimFixedChar = true;
  char k2[16] = "ab  ";
  char v2[16] = "ab";
  EXPECT_EQ(rs.InternalCompareFieldValue(k2, dtString, v2, dtString, 10, false, true, 0), 0);
  EXPECT_THROW(rs.InternalCompareFieldValue(wkey, dtWideString, g1, dtGUID, 38, false, false, 0), EConvertError);
  // A time stamp's text: milliseconds, or seven digits when there is more.
  // (The field's value in its record form.)
  TSQLTimeStamp ts{2021, 3, 1, 10, 0, 0, 250000000};
  uint8_t slot[mdutil::kStampSlotSize];
  mdutil::StoreStampSlot(slot, ts);
  char16_t ms[32] = u"2021-03-01 10:00:00.250";
  EXPECT_EQ(rs.InternalCompareFieldValue(ms, dtWideString, slot, dtSQLTimeStamp, 0, false, false, 0), 0);
  ts.Fractions = 123456700;
  // The slot is a packed copy, so a change to ts reaches the comparison only once it is stored
  // again. 123456700 nanoseconds need seven digits, .1234567, where 250000000 needed only .250.
  mdutil::StoreStampSlot(slot, ts);
  char16_t fine[32] = u"2021-03-01 10:00:00.1234567";
  EXPECT_EQ(rs.InternalCompareFieldValue(fine, dtWideString, slot, dtSQLTimeStamp, 0, false, false, 0), 0);
}

TEST(CompareFieldValue, BytesAndVariants) {
  TTestRecordSet rs({{u"x", dtInt32}});
  // VarBytes start with a two-byte count, low byte first: the key holds the bytes 2, 3 and the
  // field 1, 2, 3. The key therefore lies inside the field for PC, but compared in full it is
  // greater, since 2 exceeds 1.
  uint8_t key[8] = {2, 0, 2, 3};
  uint8_t field[8] = {3, 0, 1, 2, 3};
  EXPECT_EQ(rs.InternalCompareFieldValue(key, dtVarBytes, field, dtVarBytes, 5, false, false, PC), 0);
  EXPECT_EQ(rs.InternalCompareFieldValue(key, dtVarBytes, field, dtVarBytes, 5, false, false, 0), 1);
  EXPECT_EQ(rs.InternalCompareFieldValue(field, dtVarBytes, field, dtVarBytes, 5, false, false, PC), 0);
  uint8_t key2[8] = {2, 0, 1, 2};
  EXPECT_EQ(rs.InternalCompareFieldValue(key2, dtVarBytes, field, dtVarBytes, 5, false, false, PK), 0);
  EXPECT_EQ(rs.InternalCompareFieldValue(key2, dtVarBytes, field, dtVarBytes, 5, false, false, 0), -1);
  // A Bytes value has no count in front: field + 2 steps over it, and the length argument 3 says
  // how many bytes belong to the value.
  EXPECT_EQ(rs.InternalCompareFieldValue(key2, dtVarBytes, field + 2, dtBytes, 3, false, false, 0), -1);

  auto* a = new TVariantObject();
  auto* b = new TVariantObject();
  // A Variant field holds a handle to its object, so the comparison is given the handle's address.
  // Values put into FValue later are seen through the same handles.
  void* ha = a->GCHandle();
  void* hb = b->GCHandle();
  a->FValue = Variant(int32_t{5});
  b->FValue = Variant(String(u"5"));
  EXPECT_EQ(rs.InternalCompareFieldValue(&ha, dtVariant, &hb, dtVariant, 0, false, false, 0), 0);
  b->FValue = Variant(2.5);
  EXPECT_EQ(Sign(rs.InternalCompareFieldValue(&ha, dtVariant, &hb, dtVariant, 0, false, false, 0)), 1);
  b->FValue = Variant(static_cast<unsigned long long>(5));  // one numeric set: UInt64 against Integer
  EXPECT_EQ(rs.InternalCompareFieldValue(&ha, dtVariant, &hb, dtVariant, 0, false, false, 0), 0);
  a->FValue = Variant::FromBytes(TBytes{1, 2});
  b->FValue = Variant::FromBytes(TBytes{1, 3});
  EXPECT_EQ(rs.InternalCompareFieldValue(&ha, dtVariant, &hb, dtVariant, 0, false, false, 0), -1);
  b->FValue = Variant::Null();
  EXPECT_EQ(rs.InternalCompareFieldValue(&ha, dtVariant, &hb, dtVariant, 0, false, false, 0), 1);
  a->Free();
  b->Free();
}

struct VarCase {
  Variant A;
  Variant B;
  int Expected;  // 2: raises EConvertError, 3: raises EVariantError
};

TEST(VariantCompare, TheDecisionTable) {
  const double d = EncodeDate(2021, 3, 1);
  TSQLTimeStamp ts;
  ts.Year = 2021;
  ts.Month = 3;
  ts.Day = 1;
  // Some rows rule out simple conversions. 2^53 + 1 is greater than the double 2^53, though
  // rounded to double both are 9007199254740992; UINT64_MAX and -1 share the same 64 bits but
  // differ; the text 10 is above the number 9, though as text it would sort below it.
  const VarCase cases[] = {
      {Variant::Null(), Variant::Null(), 0},
      {Variant::Null(), Variant(), -1},
      {Variant(), Variant(int32_t{-5}), -1},
      {Variant(int32_t{1}), Variant::Null(), 1},
      {Variant(int32_t{5}), Variant(5.0), 0},
      {Variant(static_cast<long long>((1LL << 53) + 1)), Variant(static_cast<double>(1LL << 53)), 1},
      {Variant(static_cast<unsigned long long>(UINT64_MAX)), Variant(static_cast<long long>(-1)), 1},
      {Variant(Currency::FromRaw(15000)), Variant(1.5), 0},
      {Variant(Currency::FromRaw(10000)), Variant(int8_t{1}), 0},
      {Variant(Currency::FromRaw(1)), Variant(int32_t{0}), 1},
      {Variant(StrToBcd(u"0.1")), Variant(0.1), 0},
      {Variant(StrToBcd(u"-0.3")), Variant(int32_t{0}), -1},
      {Variant(String(u"10")), Variant(int32_t{9}), 1},
      {Variant(String(u"1.5")), Variant(int32_t{1}), 1},
      {Variant(String(u"abc")), Variant(int32_t{1}), 2},
      {Variant(String(u"a")), Variant(String(u"B")), 1},
      {Variant(std::string("\xC3\xA9")), Variant(String(u"\u00e9")), 0},
      {Variant(true), Variant(false), 1},
      {Variant(true), Variant(int32_t{5}), 0},
      {Variant(false), Variant(String(u"False")), 0},
      {Variant::FromDateTime(d), Variant(String(u"2021-03-01")), 0},
      {Variant::FromDateTime(d), Variant(d + 0.5), -1},
      {Variant(ts), Variant::FromDateTime(d), 0},
      {Variant(ts), Variant(ts), 0},
      {Variant::FromBytes(TBytes{1, 2}), Variant::FromBytes(TBytes{1, 2, 0}), -1},
      {Variant::FromBytes(TBytes{1}), Variant(int32_t{1}), 3},
      {VarArrayOf({Variant(int32_t{1})}), Variant(int32_t{1}), 3},
      {Variant::FromDateTime(d), Variant(String(u"no date")), 2},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const VarCase& c = cases[i];
    if (c.Expected == 2) {
      EXPECT_THROW(VarCompareValue(c.A, c.B), EConvertError) << "case " << i;
    } else if (c.Expected == 3) {
      EXPECT_THROW(VarCompareValue(c.A, c.B), EVariantError) << "case " << i;
    } else {
      EXPECT_EQ(VarCompareValue(c.A, c.B), c.Expected) << "case " << i;
      // Swapping the operands must negate the result, so a pair needs only one row. The rows that
      // raise are tried only in the order given.
      EXPECT_EQ(VarCompareValue(c.B, c.A), -c.Expected) << "case " << i << " reversed";
      EXPECT_EQ(VarSameValue(c.A, c.B), c.Expected == 0) << "case " << i;
    }
  }
  // Null is neither zero nor empty text.
  EXPECT_FALSE(VarSameValue(Variant::Null(), Variant(int32_t{0})));
  EXPECT_FALSE(VarSameValue(Variant::Null(), Variant(String(u""))));
  EXPECT_EQ(FoldUpper(u"stra\u00dfe \u00e9\U00010428"), u"STRA\u00dfE \u00c9\U00010400");
  EXPECT_EQ(FoldLower(u"ABC \u00c9"), u"abc \u00e9");
}

}  // namespace
}  // namespace jvo::test
