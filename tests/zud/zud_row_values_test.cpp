// Row values into record buffers: each data type's stored form, NULL
// handling, text conversion and trimming, the values that do not fit their
// field (which must raise, never write past it), and long values put into
// their blob piece by piece as they arrive.
#include "zud/zud_row_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "memdata/blob.h"
#include "memdata/blob_data.h"
#include "memdata/data_types.h"
#include "memdata/mem_data.h"
#include "memdata/variant_object.h"
#include "rtl/bcd.h"
#include "zud/zud_values.h"
#include "zud_fixture.h"

namespace jvo {
namespace {

using test::FromHex;
using test::Hex;
using test::Message;

// Given to each column whose type has a collation. Under it the byte E9 reads as U+00E9, which is
// C3 A9 in UTF-8; several cases below rely on that.
const TTDSCollation kRowLatin1 = TTDSCollation::FromBytes(reinterpret_cast<const uint8_t*>("\x09\x04\xD0\x00\x34"));

// What a test has to say about a field. Length counts bytes for dtString and the byte types and
// characters for dtWideString, and stays 0 for types whose width is fixed.
struct TFieldSpec {
  uint16_t DataType;
  uint16_t Length = 0;
  bool Fixed = false;
  uint16_t SubType = 0;
};

// A record set in memory whose fields come straight from the specs, so a row can be stored without
// a connection.
class TRowSet : public TMemData {
 public:
  explicit TRowSet(std::vector<TFieldSpec> specs) : FSpecs(std::move(specs)) {}
  // Close runs here, while this class's overrides are still in force; in the base destructor they
  // no longer would be. Exceptions are swallowed because one that leaves a destructor ends the
  // program.
  ~TRowSet() override {
    try {
      Close();
    } catch (...) {
    }
  }
  // Turns each spec into a field, in order. The buffer size is worked out from the type and the
  // length, so a change to either has to come before it.
  void CreateFieldDescs() override {
    int32_t no = 0;
    for (const TFieldSpec& s : FSpecs) {
      TFieldDesc* f = CreateFieldDesc();
      f->FName = u"F" + IntToStr(no);
      f->SetDataType(s.DataType);
      f->FSubDataType = s.SubType;
      f->FLength = s.Length;
      f->FFixed = s.Fixed;
      f->FSize = GetBufferSize(s.DataType, s.Length);
      // FFieldNo counts from 1 and FActualFieldNo from 0. The second is the index into the row's
      // columns and values, so the first field has 1 and 0.
      f->FFieldNo = uint16_t(no + 1);
      f->FActualFieldNo = no++;
      FFields.Add(f);
    }
  }
  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
  void InternalAppend(void*) override {}
  void InternalUpdate(void*) override {}
  void InternalDelete() override {}

 private:
  std::vector<TFieldSpec> FSpecs;
};

// Describes a column as the row copy needs it: the type settled by its size, and a collation where
// the type has one, without which varchar bytes could not be turned into other text.
TTDSFieldInfo RowCol(uint8_t type, int32_t size = 0, int32_t precision = 0, int32_t scale = 0) {
  TTDSFieldInfo c;
  c.Desc = &Tds7TypeTable()[type];
  uint8_t selected = type;
  if (SelectTypeByLength(type, size, selected)) c.TdsFieldType = selected;
  else c.TdsFieldType = type;
  c.Size = size;
  c.Precision = precision;
  c.Scale = scale;
  if (c.Desc->HasCollation) c.Collation = kRowLatin1;
  return c;
}

// A value from hex digits as it would arrive on the wire. An empty string gives a value of no
// bytes, which is not the same as NULL.
TTDSColumnValue Val(const std::string& hex) {
  TTDSColumnValue v;
  const std::string b = FromHex(hex);
  v.Data.assign(b.begin(), b.end());
  return v;
}

TTDSColumnValue Null() {
  TTDSColumnValue v;
  v.IsNull = true;
  return v;
}

// One field, one column: the record after the copy.
struct TOne {
  // A guard field follows the field under test.
  TOne(TFieldSpec field, TTDSFieldInfo column) : Set({field, {dtInt64}}) {
    // Open comes before AllocRecBuf, because the record's size follows from the fields.
    Set.Open();
    // The columns stand in the order of the fields: index 0 for the field under test, index 1 for
    // the guard.
    Columns.push_back(column);
    Columns.push_back(RowCol(TDS_INT8TYPE, 8));
    Rec = static_cast<uint8_t*>(Set.AllocRecBuf());
    std::memset(Rec, 0, size_t(Set.RecordSize()));  // empty slots, as a fetch block's records have
    // Copy holds the addresses of two members of this object, so a copied or moved TOne would
    // still point into the old one.
    Copy.Data = &Set;
    Copy.Columns = &Columns;
  }
  ~TOne() {
    // Strings, blobs and variant objects hang off pointers in the record, so they are released
    // before the record itself goes.
    Set.FreeComplexFields(Rec, true);
    Set.FreeRecBuf(Rec);
  }
  TFieldDesc* Field() { return Set.FFields.Items(0); }
  // Stores the first field alone. The guard's NULL merely fills its place in the row, and a value
  // set with SetGuard stays unless the copy writes too far.
  void Put(const TTDSColumnValue& v) { PutColumnValue(Copy, Field(), Rec, {v, Null()}); }
  // The raw bytes at the start of the field's slot, as hex.
  std::string Bytes(size_t n) { return Hex(Rec + Field()->FOffset, n); }
  // For heap strings, heap bytes, blobs and variants the slot holds a pointer and not the value.
  void* Ptr() { return TData::ReadPtr(Rec + Field()->FOffset); }
  bool IsNull() { return Set.GetNull(Field(), Rec); }
  // The guard field: set before a copy, read after it.
  void SetGuard(int64_t v) { Set.PutField(Set.FFields.Items(1), Rec, &v); }
  int64_t Guard() {
    int64_t v = 0;
    bool blank;
    Set.GetField(Set.FFields.Items(1), Rec, &v, false, blank);
    return v;
  }

  TRowSet Set;
  std::vector<TTDSFieldInfo> Columns;
  uint8_t* Rec;
  TTDSRowCopy Copy;
};

// Checks the bytes in the slot against a hand-made form. A boolean takes two bytes, FF FF or 00
// 00. A dtBCD is a 64-bit integer counting ten-thousandths: numeric(5,1) "00 0F" is -1.5, since
// sign byte 00 means negative, and is stored as -15000. With scale 6 the digits are cut down
// instead, 1000000 becoming 10000. Date 0x0B2407 is day 730119, 2000-01-01, stored as the double
// 36526.
TEST(ZudRowValues, StoredFormByDataType) {
  struct TCase {
    const char* what;
    TFieldSpec field;
    TTDSFieldInfo column;
    std::string value;
    // The bytes expected at the start of the slot. Strings end with a zero and var bytes begin
    // with a two-byte length.
    std::string stored;
  } cases[] = {
      {"int8", {dtUInt8}, RowCol(TDS_INTNTYPE, 1), "FF", "FF"},
      {"int16", {dtInt16}, RowCol(TDS_INTNTYPE, 2), "FE FF", "FE FF"},
      {"int32", {dtInt32}, RowCol(TDS_INTNTYPE, 4), "01 02 03 04", "01 02 03 04"},
      {"int64", {dtInt64}, RowCol(TDS_INT8TYPE, 8), "01 02 03 04 05 06 07 08", "01 02 03 04 05 06 07 08"},
      {"bit 1", {dtBoolean}, RowCol(TDS_BITNTYPE, 1), "01", "FF FF"},
      {"bit 0", {dtBoolean}, RowCol(TDS_BITNTYPE, 1), "00", "00 00"},
      {"single", {dtSingle}, RowCol(TDS_FLTNTYPE, 4), "00 00 C0 3F", "00 00 C0 3F"},
      {"double", {dtFloat}, RowCol(TDS_FLTNTYPE, 8), "00 00 00 00 00 00 F8 3F", "00 00 00 00 00 00 F8 3F"},
      {"real into a double", {dtFloat}, RowCol(TDS_FLTNTYPE, 4), "00 00 C0 3F", "00 00 00 00 00 00 F8 3F"},
      {"numeric into a double", {dtFloat, 0, false, 0xCA}, RowCol(TDS_NUMERICNTYPE, 17, 5, 1),
       "01 0F 00 00 00", "00 00 00 00 00 00 F8 3F"},
      {"money into currency", {dtCurrency}, RowCol(TDS_MONEYNTYPE, 8), "00 00 00 00 98 3A 00 00",
       "00 00 00 00 00 00 F8 3F"},
      {"smallmoney into bcd", {dtBCD}, RowCol(TDS_MONEYNTYPE, 4), "98 3A 00 00", "98 3A 00 00 00 00 00 00"},
      {"numeric into bcd", {dtBCD, 0, false, 0xCA}, RowCol(TDS_NUMERICNTYPE, 17, 5, 1), "00 0F 00 00 00",
       "68 C5 FF FF FF FF FF FF"},
      {"numeric(18,4) into bcd", {dtBCD, 0, false, 0xCA}, RowCol(TDS_NUMERICNTYPE, 17, 18, 4),
       "01 D2 02 96 49 00 00 00 00", "D2 02 96 49 00 00 00 00"},
      {"numeric(5,0) into bcd", {dtBCD, 0, false, 0xCA}, RowCol(TDS_NUMERICNTYPE, 17, 5, 0), "01 07 00 00 00",
       "70 11 01 00 00 00 00 00"},
      {"numeric(10,6) into bcd", {dtBCD, 0, false, 0xCA}, RowCol(TDS_NUMERICNTYPE, 17, 10, 6), "01 40 42 0F 00",
       "10 27 00 00 00 00 00 00"},
      {"date", {dtDate}, RowCol(TDS_DATENTYPE, 3), "07 24 0B", "00 00 00 00 C0 D5 E1 40"},
      {"datetime", {dtDateTime}, RowCol(TDS_DATETIMNTYPE, 8), "00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 40"},
      {"guid", {dtGUID}, RowCol(TDS_GUIDTYPE, 16), "33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF",
       Hex("{00112233-4455-6677-8899-AABBCCDDEEFF}") + " 00"},
      {"fixed bytes", {dtBytes, 8, true}, RowCol(TDS_BIGBINARYTYPE, 8), "01 02 03", "01 02 03 00 00 00 00 00"},
      {"var bytes", {dtVarBytes, 8}, RowCol(TDS_BIGVARBINTYPE, 8), "01 02 03", "03 00 01 02 03"},
      {"string from nvarchar", {dtString, 12}, RowCol(TDS_NVARCHARTYPE, 6), "61 00 62 00 63 00", "61 62 63 00"},
      {"string from varchar in its code page", {dtString, 12}, RowCol(TDS_BIGVARCHRTYPE, 4), "63 61 66 E9",
       "63 61 66 C3 A9 00"},
      {"wide string from varchar", {dtWideString, 4}, RowCol(TDS_BIGVARCHRTYPE, 4), "E9", "E9 00 00 00"},
      {"wide string", {dtWideString, 4}, RowCol(TDS_NVARCHARTYPE, 8), "2D 4E 61 00", "2D 4E 61 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TOne one(c.field, c.column);
    one.Put(Val(c.value));
    EXPECT_FALSE(one.IsNull());
    // The expected text decides how many bytes are compared, so what lies behind them in a longer
    // slot is not looked at.
    const size_t n = FromHex(c.stored).size();
    EXPECT_EQ(one.Bytes(n), Hex(FromHex(c.stored)));
  }
}

TEST(ZudRowValues, TimeStampsAndDecimals) {
  {
    TOne one({dtFMTBCD}, RowCol(TDS_DECIMALNTYPE, 17, 10, 4));
    // Sign byte 00 is negative and 0x3039 is 12345, which at scale 4 reads -1.2345.
    one.Put(Val("00 39 30 00 00"));
    TBcd b;
    // Copied out and not read through a cast pointer, as a slot in a record need not be aligned
    // for a TBcd.
    std::memcpy(&b, one.Rec + one.Field()->FOffset, sizeof b);
    EXPECT_EQ(StringToUtf8(BcdToStr(b)), "-1.2345");
  }
  {
    TOne one({dtSQLTimeStamp}, RowCol(TDS_DATETIME2NTYPE, 8, 0, 7));
    // Five bytes of time, then three of date: 0x989680 is 10,000,000 units of 100 ns, which is one
    // second.
    one.Put(Val("80 96 98 00 00 07 24 0B"));  // 2000-01-01 00:00:01
    TSQLTimeStamp ts;
    bool blank = true;
    one.Set.GetField(one.Field(), one.Rec, &ts, false, blank);
    EXPECT_EQ(ts.Year, 2000);
    EXPECT_EQ(ts.Second, 1);
  }
  {
    TOne one({dtSQLTimeStampOffset}, RowCol(TDS_DATETIMEOFFSETNTYPE, 10, 0, 0));
    // The wire carries the time in UTC and the offset in minutes, 0x78 = 120. The stored hour is
    // the local one, 0 + 2.
    one.Put(Val("00 00 00 07 24 0B 78 00"));  // UTC midnight, +02:00
    TSQLTimeStampOffset ts;
    std::memcpy(&ts, one.Rec + one.Field()->FOffset, sizeof ts);
    EXPECT_EQ(ts.Hour, 2);
    EXPECT_EQ(ts.TimeZoneHour, 2);
  }
}

// LittleEndianHex: the low count bytes of v, least significant first.
template <class T>
std::string LittleEndianHex(T v, int count) {
  // The count must not exceed the width of T, as a shift by the full width is undefined.
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += char(uint8_t(v >> (8 * i)));
  return Hex(bytes);
}

// Decimals of every wire width at the ends of their precision, negative and
// positive, in a field of the column's precision (as the record set makes
// it): read back exact to the digit, the field after the slot untouched.
TEST(ZudRowValues, DecimalsAtTheirPrecisionLimits) {
  using u128 = unsigned __int128;
  // The precisions sit on both sides of each change of width: 9 and 10, 19 and 20, 28 and 29, and
  // the limit of 38.
  for (int precision : {1, 2, 9, 10, 18, 19, 20, 28, 29, 37, 38}) {
    const int bytes = precision <= 9 ? 4 : precision <= 19 ? 8 : precision <= 28 ? 12 : 16;
    u128 largest = 0;
    // Builds a number of precision nines. Even 38 of them fit in 128 bits.
    for (int k = 0; k < precision; ++k) largest = largest * 10 + 9;
    for (int scale : {0, precision / 2, precision}) {
      for (u128 magnitude : {largest, u128(1), u128(0)}) {
        for (bool negative : {false, true}) {
          std::string digits;
          // Written out by hand, as the standard library has no to_string for 128-bit integers.
          // Zero leaves the string empty, and the padding below fills it.
          for (u128 m = magnitude; m != 0; m /= 10) digits.insert(digits.begin(), char('0' + int(m % 10)));
          // Pads until one digit stands before the point: 1 at scale 4 has one digit, gets 4 + 1 -
          // 1 = 4 zeros and reads 0.0001.
          if (int(digits.size()) <= scale) digits.insert(0, size_t(scale + 1 - int(digits.size())), '0');
          std::string text = scale > 0 ? digits.substr(0, digits.size() - size_t(scale)) + "." +
                                             digits.substr(digits.size() - size_t(scale))
                                       : digits;
          // Zero is also sent with the negative sign byte, but has to read back without a minus.
          if (negative && magnitude != 0) text.insert(0, "-");
          SCOPED_TRACE(text + " in decimal(" + std::to_string(precision) + "," + std::to_string(scale) + ")");
          TOne one({dtFMTBCD, uint16_t(precision)}, RowCol(TDS_DECIMALNTYPE, 17, precision, scale));
          // None of the bytes of -2 is zero, so zeros written past the slot would show as well.
          one.SetGuard(-2);
          one.Put(Val((negative ? "00 " : "01 ") + LittleEndianHex(magnitude, bytes)));
          ASSERT_FALSE(one.IsNull());
          TBcd b;
          bool blank = true;
          one.Set.GetField(one.Field(), one.Rec, &b, false, blank);
          EXPECT_EQ(StringToUtf8(BcdToStr(b)), text == "-0" ? "0" : text);
          Variant v;
          one.Set.GetFieldAsVariant(one.Field(), one.Rec, v);
          // Reading the field as a variant takes another way through the record set and must give
          // the same number.
          EXPECT_EQ(BcdCompare(v.AsBcd(), b), 0);
          EXPECT_EQ(one.Guard(), -2);
        }
      }
    }
  }
}

// datetime2 at both ends of its range, at every fractional scale: read back
// to the last digit of the scale, the field after the slot untouched.
TEST(ZudRowValues, DateTime2AtItsRangeEndsAndEveryScale) {
  // The scale sets both the unit of the time and its width on the wire: three bytes up to scale 2,
  // four up to 4, five up to 7.
  for (int scale = 0; scale <= 7; ++scale) {
    const int timeBytes = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
    uint64_t unitsPerSecond = 1;
    for (int k = 0; k < scale; ++k) unitsPerSecond *= 10;
    struct TEnd {
      uint32_t days;  // since 0001-01-01
      // Units of 10^-scale seconds since midnight, so the last one of a day is 86400 *
      // unitsPerSecond - 1.
      uint64_t units;
      // Fractions are nanoseconds. At scale 7 the last unit of a second is 9999999 * 100 =
      // 999999900, and at scale 0 it is 0. In the third entry 45296 seconds are 12:34:56, and the
      // half second added to them vanishes at scale 0, where 1 / 2 is 0.
      TSQLTimeStamp expected;
    } ends[] = {
        {0, 0, {1, 1, 1, 0, 0, 0, 0}},
        {3652058, 86400 * unitsPerSecond - 1,
         {9999, 12, 31, 23, 59, 59, uint32_t((unitsPerSecond - 1) * (1000000000 / unitsPerSecond))}},
        {730119, 45296 * unitsPerSecond + unitsPerSecond / 2, {2000, 1, 1, 12, 34, 56, scale > 0 ? 500000000u : 0u}},
    };
    for (const TEnd& e : ends) {
      SCOPED_TRACE("scale " + std::to_string(scale) + ", day " + std::to_string(e.days));
      TOne one({dtSQLTimeStamp}, RowCol(TDS_DATETIME2NTYPE, 8, 0, scale));
      one.SetGuard(-2);
      one.Put(Val(LittleEndianHex(e.units, timeBytes) + " " + LittleEndianHex(e.days, 3)));
      ASSERT_FALSE(one.IsNull());
      TSQLTimeStamp ts;
      bool blank = true;
      one.Set.GetField(one.Field(), one.Rec, &ts, false, blank);
      EXPECT_EQ(std::vector<uint32_t>({ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, ts.Fractions}),
                std::vector<uint32_t>({e.expected.Year, e.expected.Month, e.expected.Day, e.expected.Hour,
                                       e.expected.Minute, e.expected.Second, e.expected.Fractions}));
      Variant v;
      one.Set.GetFieldAsVariant(one.Field(), one.Rec, v);
      const TSQLTimeStamp fromVariant = v.AsSQLTimeStamp();
      // The variant has to carry the same time stamp as GetField, byte for byte.
      EXPECT_EQ(std::memcmp(&ts, &fromVariant, sizeof ts), 0);
      EXPECT_EQ(one.Guard(), -2);
    }
  }
}

TEST(ZudRowValues, TrimFollowsTheFieldKind) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    TOne one({dtString, 8, fixed}, RowCol(fixed ? TDS_BIGCHARTYPE : TDS_BIGVARCHRTYPE, 5));
    // The two switches are set apart, so the same blanks are cut from a char field and kept in a
    // varchar field.
    one.Set.FTrimFixedChar = true;
    one.Set.FTrimVarChar = false;
    one.Put(Val("61 62 20 20 20"));
    // Counts include the closing zero: "ab" takes 3 bytes, and "ab" with its three blanks takes 6.
    EXPECT_EQ(one.Bytes(fixed ? 3 : 6), fixed ? "61 62 00" : "61 62 20 20 20 00");
  }
}

TEST(ZudRowValues, HeapStringsBlobsAndVariants) {
  {
    TOne one({dtExtString, 10}, RowCol(TDS_NVARCHARTYPE, 4));
    one.Put(Val("78 00 79 00"));
    EXPECT_STREQ(static_cast<const char*>(one.Ptr()), "xy");
  }
  {
    TOne one({dtExtWideString, 10}, RowCol(TDS_BIGVARCHRTYPE, 2));
    // Two code page bytes become two characters, so the conversion happens before the text goes to
    // the heap.
    one.Put(Val("E9 61"));
    EXPECT_EQ(TStringHeap::TextOf(one.Ptr()), u"\u00e9a");
  }
  for (const char* wire : {"E9 00 61 00", "2D 4E 61 00"}) {  // held one byte a character, then as UTF-16
    TOne one({dtExtWideString, 10}, RowCol(TDS_NVARCHARTYPE, 4));
    one.Put(Val(wire));
    EXPECT_EQ(TStringHeap::TextOf(one.Ptr()), wire[0] == 'E' ? u"\u00e9a" : u"\u4e2da");
    // U+00E9 and "a" each fit in one byte, so that text is held narrow. U+4E2D does not fit, which
    // makes the whole text wide.
    EXPECT_EQ(TStringHeap::IsNarrowText(one.Ptr()), wire[0] == 'E');
  }
  {
    TOne one({dtExtVarBytes, 4, true}, RowCol(TDS_BIGBINARYTYPE, 4));
    // The heap form is a two-byte length followed by the bytes. The length is that of the value,
    // 1, while the rest of the fixed four bytes is filled with zeros.
    one.Put(Val("AB"));
    EXPECT_EQ(Hex(static_cast<const uint8_t*>(one.Ptr()), 6), "01 00 AB 00 00 00");
  }
  {
    TOne one({dtMemo}, RowCol(TDS_TEXTTYPE, 0x7FFFFFFF));
    one.Put(Val("63 61 66 E9"));
    TBlob* blob = one.Set.GetBlob(one.Field(), one.Rec);
    ASSERT_NE(blob, nullptr);
    EXPECT_FALSE(blob->IsUnicode());
    // The memo holds UTF-8, so the four bytes of the code page come back as five.
    EXPECT_EQ(blob->GetAsAnsiString(), "caf\xC3\xA9");
    EXPECT_TRUE(blob->RollbackEnabled());
  }
  {
    TOne one({dtWideMemo}, RowCol(TDS_NTEXTTYPE, 0x7FFFFFFF));
    one.Put(Val("2D 4E 61 00"));
    TBlob* blob = one.Set.GetBlob(one.Field(), one.Rec);
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(blob->IsUnicode());
    EXPECT_EQ(blob->GetAsWideString(), u"\u4e2da");
  }
  {
    TOne one({dtBlob}, RowCol(TDS_IMAGETYPE, 0x7FFFFFFF));
    one.Put(Val("00 01 02"));
    EXPECT_EQ(Hex(one.Set.GetBlob(one.Field(), one.Rec)->GetAsBytes().data(), 3), "00 01 02");
  }
  {
    TOne one({dtVariant}, RowCol(TDS_SSVARIANTTYPE, 8016));
    // A sql_variant carries its own type: the type byte 38 for a four-byte integer, a count of 0
    // property bytes, then the value 5.
    one.Put(Val("38 00 05 00 00 00"));
    // The slot's pointer is read as one to TSharedObject and cast down from there. A direct cast
    // from void* to the derived class would be right only if both had the same address.
    auto* obj = static_cast<TVariantObject*>(static_cast<TSharedObject*>(one.Ptr()));
    EXPECT_EQ(obj->FValue.AsInteger(), 5);
    EXPECT_FALSE(one.IsNull());
  }
}

TEST(ZudRowValues, NullValues) {
  struct TCase {
    TFieldSpec field;
    TTDSFieldInfo column;
    bool object;  // a fresh object is stored
  } cases[] = {
      {{dtInt32}, RowCol(TDS_INTNTYPE, 4), false},
      {{dtExtString, 10}, RowCol(TDS_BIGVARCHRTYPE, 10), false},
      {{dtExtVarBytes, 10}, RowCol(TDS_BIGVARBINTYPE, 10), false},
      {{dtMemo}, RowCol(TDS_TEXTTYPE, 100), true},
      {{dtVariant}, RowCol(TDS_SSVARIANTTYPE, 8016), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.DataType);
    TOne one(c.field, c.column);
    // Leftover bytes stand in the slot, so a NULL has to overwrite the pointer. Otherwise the
    // clean-up in the destructor would follow 0xEE bytes as an address.
    std::memset(one.Rec + one.Field()->FOffset, 0xEE, size_t(one.Field()->FSize));
    one.Put(Null());
    EXPECT_TRUE(one.IsNull());
    // An integer slot holds no pointer, and the null flag is what counts for it.
    if (c.field.DataType == dtInt32) continue;
    if (c.object)
      EXPECT_NE(one.Ptr(), nullptr);
    else
      EXPECT_EQ(one.Ptr(), nullptr);
  }
  // A NULL TEXT column still gets an empty blob.
  TOne one({dtMemo}, RowCol(TDS_TEXTTYPE, 100));
  // The blob behind a NULL is there and can be asked for its size, which is 0.
  one.Put(Null());
  EXPECT_EQ(one.Set.GetBlob(one.Field(), one.Rec)->GetSize(), 0u);
}

// Lengths are checked after conversion and in the field's own unit: "61 62 E9" is three bytes on
// the wire but four in UTF-8, too long for a dtString of 3, and a wide string is measured in
// characters. Types of fixed width refuse a shorter value as well.
TEST(ZudRowValues, ValuesThatDoNotFitRaise) {
  struct TCase {
    const char* what;
    TFieldSpec field;
    TTDSFieldInfo column;
    std::string value;
    const char* message;
  } cases[] = {
      {"bytes", {dtBytes, 2, true}, RowCol(TDS_BIGBINARYTYPE, 8), "01 02 03", "Broken packet, data length 3 exceeds field length 2"},
      {"var bytes", {dtVarBytes, 2}, RowCol(TDS_BIGVARBINTYPE, 8), "01 02 03", "Broken packet, data length 3 exceeds field length 2"},
      {"heap bytes", {dtExtVarBytes, 2, true}, RowCol(TDS_BIGBINARYTYPE, 8), "01 02 03",
       "Broken packet, data length 3 exceeds field length 2"},
      {"string after conversion", {dtString, 3}, RowCol(TDS_BIGVARCHRTYPE, 8), "61 62 E9", "Broken packet, data length 4 exceeds field length 3"},
      {"wide string", {dtWideString, 1}, RowCol(TDS_NVARCHARTYPE, 8), "61 00 62 00", "Broken packet, data length 2 exceeds field length 1"},
      {"int of the wrong width", {dtInt32}, RowCol(TDS_INTNTYPE, 4), "01 02", "Broken packet, data length 2 does not match field length 4"},
      {"double of 3 bytes", {dtFloat}, RowCol(TDS_FLTNTYPE, 8), "01 02 03", "Broken packet, data length 3 does not match field length 8"},
      {"guid of 15 bytes", {dtGUID}, RowCol(TDS_GUIDTYPE, 16), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E",
       "Broken packet, data length 15 does not match field length 16"},
      {"empty bit", {dtBoolean}, RowCol(TDS_BITNTYPE, 1), "", "Broken packet, data length 0 does not match field length 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TOne one(c.field, c.column);
    const size_t end = size_t(one.Field()->FOffset + one.Field()->FSize);
    // Everything behind the field is painted, the guard's slot included, so that even a single
    // stray byte shows.
    std::memset(one.Rec + end, 0xEE, size_t(one.Set.DataSize()) - end);
    std::vector<uint8_t> before(one.Rec, one.Rec + one.Set.RecordSize());
    // Without room behind the field the comparison below would prove nothing; the guard's eight
    // bytes provide it.
    ASSERT_GE(one.Set.DataSize() - int32_t(end), 8);
    EXPECT_EQ(Message([&] { one.Put(Val(c.value)); }), c.message);
    EXPECT_EQ(Hex(one.Rec + end, size_t(one.Set.DataSize()) - end), Hex(before.data() + end, size_t(one.Set.DataSize()) - end))
        << "nothing written past the field";
  }
}

// The store a fetch prepares once per result (PrepareFieldStore) and puts
// each value through (PutFieldBytes, with the ways it takes in line) must
// leave the record as the general copy does, for a value, a NULL, a value
// that takes a different way than its column's usual one (a REAL into a
// double field) and a value the field refuses (same message, nothing past
// the field): the whole record compared, null flags and the guard field
// after the field included. Records start with a value already in place,
// and the opposite null state, so that both ways must write every byte.
TEST(ZudRowValues, ThePreparedStoreLeavesTheRecordOfTheGeneralCopy) {
  struct TCase {
    const char* what;
    TFieldSpec field;
    TTDSFieldInfo column;
    const char* value;  // nullptr: NULL
  } cases[] = {
      {"int8", {dtUInt8}, RowCol(TDS_INTNTYPE, 1), "FF"},
      {"int16", {dtInt16}, RowCol(TDS_INTNTYPE, 2), "FE FF"},
      {"int32", {dtInt32}, RowCol(TDS_INTNTYPE, 4), "01 02 03 04"},
      {"int32 NULL", {dtInt32}, RowCol(TDS_INTNTYPE, 4), nullptr},
      {"int32 of 2 bytes", {dtInt32}, RowCol(TDS_INTNTYPE, 4), "01 02"},
      {"int32 of 8 bytes", {dtInt32}, RowCol(TDS_INTNTYPE, 4), "01 02 03 04 05 06 07 08"},
      {"int64", {dtInt64}, RowCol(TDS_INT8TYPE, 8), "01 02 03 04 05 06 07 80"},
      {"int64 of 4 bytes", {dtInt64}, RowCol(TDS_INTNTYPE, 8), "01 02 03 04"},
      {"single", {dtSingle}, RowCol(TDS_FLTNTYPE, 4), "00 00 C0 3F"},
      {"double", {dtFloat}, RowCol(TDS_FLTNTYPE, 8), "00 00 00 00 00 00 F8 3F"},
      {"real into a double", {dtFloat}, RowCol(TDS_FLTNTYPE, 8), "00 00 C0 3F"},
      {"double NULL", {dtFloat}, RowCol(TDS_FLTNTYPE, 8), nullptr},
      {"bit 1", {dtBoolean}, RowCol(TDS_BITNTYPE, 1), "01"},
      {"bit 0", {dtBoolean}, RowCol(TDS_BITNTYPE, 1), "00"},
      {"bit 2", {dtBoolean}, RowCol(TDS_BITNTYPE, 1), "02"},
      {"bit of 2 bytes", {dtBoolean}, RowCol(TDS_BITNTYPE, 1), "00 01"},
      {"bit empty", {dtBoolean}, RowCol(TDS_BITNTYPE, 1), ""},
      {"bit NULL", {dtBoolean}, RowCol(TDS_BITNTYPE, 1), nullptr},
      {"var bytes empty", {dtVarBytes, 4}, RowCol(TDS_BIGVARBINTYPE, 4), ""},
      {"var bytes", {dtVarBytes, 4}, RowCol(TDS_BIGVARBINTYPE, 4), "01 02 03"},
      {"var bytes full", {dtVarBytes, 4}, RowCol(TDS_BIGVARBINTYPE, 4), "01 02 03 04"},
      {"var bytes too long", {dtVarBytes, 4}, RowCol(TDS_BIGVARBINTYPE, 8), "01 02 03 04 05"},
      {"var bytes NULL", {dtVarBytes, 4}, RowCol(TDS_BIGVARBINTYPE, 4), nullptr},
      {"string", {dtString, 8}, RowCol(TDS_BIGVARCHRTYPE, 8), "61 62 63 20 20"},
      {"string in its code page", {dtString, 8}, RowCol(TDS_BIGVARCHRTYPE, 8), "63 61 66 E9"},
      {"wide string", {dtWideString, 4}, RowCol(TDS_NVARCHARTYPE, 8), "2D 4E 61 00"},
      {"wide string too long", {dtWideString, 1}, RowCol(TDS_NVARCHARTYPE, 8), "61 00 62 00"},
      {"time stamp", {dtSQLTimeStamp}, RowCol(TDS_DATETIME2NTYPE, 8, 0, 7), "FF 3F 7A 10 C9 86 BD 0B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TTDSColumnValue v = c.value != nullptr ? Val(c.value) : Null();
    // Two records of their own, one for each way, prepared alike up to the copy.
    TOne general(c.field, c.column), prepared(c.field, c.column);
    for (TOne* one : {&general, &prepared}) {
      // A value in place first (the opposite of a NULL), then the guard.
      const TTDSColumnValue before = c.value != nullptr ? Null() : Val("01 00 00 00 00 00 00 00");
      try {
        one->Put(before);
      } catch (const std::exception&) {
        // A field that takes no 8-byte value: it starts as allocated.
      }
      // Set after the first copy, so that both records have the same guard when the compared copy
      // starts.
      one->SetGuard(0x0123456789ABCDEF);
    }
    // Both ways run through the same helper, so they must agree on whether a value is refused as
    // well as on the message.
    const std::string generalError = Message([&] { general.Put(v); });
    TTDSFieldStore store;
    // The store is made from the field and its column before any value is known. How a value of
    // unusual length is treated must therefore be decided when it is put.
    PrepareFieldStore(prepared.Copy, prepared.Field(), store);
    const std::string preparedError = Message([&] {
      // A NULL comes with no data pointer and a length of 0.
      PutFieldBytes(prepared.Copy, store, prepared.Rec, v.IsNull, v.IsNull ? nullptr : v.Data.data(), v.Data.size());
    });
    EXPECT_EQ(preparedError, generalError);
    // Comparing raw bytes works because these field types keep their values in the record. Heap
    // types would hold different pointers in the two records.
    EXPECT_EQ(Hex(prepared.Rec, size_t(prepared.Set.RecordSize())), Hex(general.Rec, size_t(general.Set.RecordSize())));
    EXPECT_EQ(prepared.Guard(), 0x0123456789ABCDEF);
  }
}

// PLP wire bytes: the 8-byte total (kUnknown: not announced), the value in
// chunks of the given sizes, the terminating zero chunk.
constexpr uint64_t kUnknown = ~uint64_t{1};
// The last chunk size repeats until the value is used up, so {3, 70000, 5, 8000} goes on in chunks
// of 8000. The list must not be empty and must not end in 0, or the loop would not finish. The
// total is written as given, which lets the tests announce a wrong one.
std::string PlpWire(const std::string& value, uint64_t total, std::vector<size_t> chunks) {
  auto le = [](uint64_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i, v >>= 8) b += char(v & 0xFF);
    return b;
  };
  std::string out = le(total, 8);
  size_t at = 0;
  // An empty value skips the loop, leaving the total followed at once by the terminator.
  for (size_t i = 0; at < value.size(); i = std::min(i + 1, chunks.size() - 1)) {
    const size_t n = std::min(chunks[i], value.size() - at);
    out += le(n, 4) + value.substr(at, n);
    at += n;
  }
  return out + le(0, 4);
}

// The blob a field holds: its bytes, width and null state, and whether its
// pieces hold nothing but the value.
struct TBlobView {
  std::string Bytes;
  bool Unicode = false;
  bool Null = false;
  bool Rollback = false;
  uint64_t Capacity = 0;
  int Pieces = 0;
};

// Reads back what the field holds. The null state is taken first, so it is right even where there
// is no blob and the rest keeps its defaults.
TBlobView View(TOne& one) {
  TBlobView v;
  v.Null = one.IsNull();
  TBlob* blob = one.Set.GetBlob(one.Field(), one.Rec);
  if (blob == nullptr) return v;
  const TBytes b = blob->GetAsBytes();
  v.Bytes.assign(b.begin(), b.end());
  v.Unicode = blob->IsUnicode();
  v.Rollback = blob->RollbackEnabled();
  // Adds up the sizes of the pieces, which equals the length of the value when none of them has
  // spare room.
  for (TPieceHeader* p = blob->FirstPiece(); p != nullptr; p = p->Next, ++v.Pieces) v.Capacity += uint64_t(p->Size);
  return v;
}

TEST(ZudRowValues, LongValuesGoIntoTheBlobAsTheyArriveAndEndAsAWholeValueWould) {
  // Each value goes once through ReadPLPPieces into the field's blob and
  // once whole through ReadColumnValue and PutColumnValue: the blobs must
  // agree, and the pieces must hold the value and (nearly) nothing more.
  std::string big(300000, '\0');
  // The pattern repeats after 251 bytes, which does not divide the chunk sizes used with it, so a
  // lost or doubled chunk changes the bytes that follow.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7) % 251);
  const std::string ascii(70000, 'q');
  struct TCase {
    const char* Name;
    TFieldSpec Field;
    uint8_t Type;
    std::string Value;
    uint64_t Total;  // the announced total, or kUnknown; ~0: NULL
    // The chunk sizes are chosen to cut awkwardly: 9 bytes split the two-byte characters of the
    // nvarchar value.
    std::vector<size_t> Chunks;
  } cases[] = {
      {"varbinary(max), several pieces", {dtBlob}, TDS_BIGVARBINTYPE, big, big.size(), {3, 70000, 5, 8000}},
      {"varbinary(max), unknown length", {dtBlob}, TDS_BIGVARBINTYPE, big, kUnknown, {7000}},
      {"varchar(max), ASCII", {dtMemo}, TDS_BIGVARCHRTYPE, ascii, ascii.size(), {4000}},
      {"varchar(max), code page 1252 text", {dtMemo}, TDS_BIGVARCHRTYPE, ascii + "caf\xE9", kUnknown, {65536}},
      {"nvarchar(max)", {dtWideMemo}, TDS_NVARCHARTYPE, std::string("\x2D\x4E\x61\x00", 4) + ascii, kUnknown, {9}},
      {"empty, not NULL", {dtBlob}, TDS_BIGVARBINTYPE, "", 0, {1}},
      {"NULL", {dtMemo}, TDS_BIGVARCHRTYPE, "", ~uint64_t{0}, {1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // NULL is the eight FF bytes of the total alone, with neither chunks nor a terminator after
    // it.
    const std::string wire = c.Total == ~uint64_t{0} ? std::string(8, '\xFF') : PlpWire(c.Value, c.Total, c.Chunks);
    TOne pieces(c.Field, RowCol(c.Type, 0xFFFF));
    // A field that does not take pieces must not be given to TTDSBlobPieces, so this is settled
    // before Setup.
    ASSERT_TRUE(TTDSBlobPieces::Accepts(pieces.Columns[0], pieces.Field()));
    TTDSBlobPieces target;
    target.Setup(pieces.Copy, pieces.Field(), pieces.Rec);
    TTDSSpanSource source(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    ReadPLPPieces(source, pieces.Columns[0], target);
    // The terminator has to be read too, or the next column of a row would start at the wrong
    // byte.
    EXPECT_EQ(source.Remaining(), 0u);

    TOne whole(c.Field, RowCol(c.Type, 0xFFFF));
    TTDSSpanSource again(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    TTDSColumnValue value;
    // The same wire bytes, collected into one value first and then put by the general copy.
    ReadColumnValue(again, whole.Columns[0], kTdsVersion74, false, value);
    whole.Put(value);

    const TBlobView got = View(pieces), expected = View(whole);
    EXPECT_EQ(got.Null, expected.Null);
    EXPECT_EQ(got.Unicode, expected.Unicode);
    EXPECT_EQ(got.Rollback, expected.Rollback);
    EXPECT_EQ(got.Bytes.size(), expected.Bytes.size());
    EXPECT_TRUE(got.Bytes == expected.Bytes);
    // Held once: the pieces hold the value and no spare room (an unknown
    // length's last piece gave its spare room back), in few pieces.
    EXPECT_EQ(got.Capacity, got.Bytes.size());
    // Pieces must not follow the chunks one to one: 300000 bytes in chunks of 7000 are 43 chunks,
    // and 70004 bytes in chunks of 9 are 7779.
    EXPECT_LE(got.Pieces, 12);
  }
}

TEST(ZudRowValues, LongValuesInPiecesFailAsWholeValuesDoAndLeaveNothingBehind) {
  // The same errors as ReadColumnValue; the blob made for the value stays in
  // the record's slot, released with the record (the address sanitizer
  // build sees a leak otherwise).
  const std::string tooMany = PlpWire(std::string(10, 'x'), 6, {4});
  // Four bytes came where 10 were announced, which shows when the terminator arrives. In the case
  // above, with 6 announced, the second chunk of 4 already brings the length to 8, so the last two
  // bytes do not appear in the message.
  const std::string tooFew = PlpWire(std::string(4, 'x'), 10, {4});
  // The second chunk starts at byte 70016 of the wire and announces 30000 bytes, of which the cut
  // at 90000 leaves 19984.
  const std::string cutShort = PlpWire(std::string(100000, 'x'), kUnknown, {70000}).substr(0, 90000);
  struct TCase {
    const char* Name;
    // Refers to the strings above, which live as long as the cases do.
    const std::string& Wire;
    const char* Message;
  } cases[] = {
      {"chunks beyond the total", tooMany, "Broken packet, data length 8 exceeds field length 6"},
      {"chunks short of the total", tooFew, "Broken packet, data length 4 differs from announced length 10"},
      {"data ends inside a chunk", cutShort, "Broken packet, unexpected end of data"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOne one({dtBlob}, RowCol(TDS_BIGVARBINTYPE, 0xFFFF));
    TTDSBlobPieces target;
    target.Setup(one.Copy, one.Field(), one.Rec);
    TTDSSpanSource source(reinterpret_cast<const uint8_t*>(c.Wire.data()), c.Wire.size());
    EXPECT_EQ(Message([&] { ReadPLPPieces(source, one.Columns[0], target); }), c.Message);
  }
}

// Pieces go in unconverted, so the width of the text has to match: a memo refuses nvarchar and a
// wide memo refuses varchar. A memo does take varbinary and a blob takes varchar. Strings in the
// record and heap bytes are not blobs and are refused.
TEST(ZudRowValues, OnlyFieldsThatStoreTheWireBytesTakeLongValuesInPieces) {
  struct TCase {
    uint16_t DataType;
    uint8_t Type;
    bool Accepted;
  } cases[] = {
      {dtBlob, TDS_BIGVARBINTYPE, true},     {dtBlob, TDS_BIGVARCHRTYPE, true},
      {dtMemo, TDS_BIGVARCHRTYPE, true},     {dtMemo, TDS_BIGVARBINTYPE, true},
      {dtMemo, TDS_NVARCHARTYPE, false},     {dtWideMemo, TDS_NVARCHARTYPE, true},
      {dtWideMemo, TDS_BIGVARCHRTYPE, false}, {dtString, TDS_BIGVARCHRTYPE, false},
      {dtExtVarBytes, TDS_BIGVARBINTYPE, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.DataType) + " from " + std::to_string(c.Type));
    TOne one({c.DataType, 20}, RowCol(c.Type, 0xFFFF));
    EXPECT_EQ(TTDSBlobPieces::Accepts(one.Columns[0], one.Field()), c.Accepted);
  }
}

TEST(ZudRowValues, RowCopyAndTimestamps) {
  TRowSet set({{dtInt32}, {dtString, 4}, {dtVarBytes, 8}});
  set.Open();
  std::vector<TTDSFieldInfo> columns = {RowCol(TDS_INTNTYPE, 4), RowCol(TDS_BIGVARCHRTYPE, 4), RowCol(TDS_BIGBINARYTYPE, 8)};
  // The flag, not the type, makes this binary column count as a timestamp.
  columns[2].IsTimestamp = true;
  uint64_t maxStamp = 5;
  // The copy is given the address of maxStamp and raises it while rows are stored.
  TTDSRowCopy copy{&set, &columns, true, &maxStamp};
  auto* rec = static_cast<uint8_t*>(set.AllocRecBuf());
  std::memset(rec, 0, size_t(set.RecordSize()));
  // Timestamps are read with the most significant byte first, so this one is 256 and replaces the
  // starting 5.
  CopyRowToRecord(copy, rec, {Val("07 00 00 00"), Null(), Val("00 00 00 00 00 00 01 00")});
  EXPECT_EQ(maxStamp, 256u);
  // This one is 9 and leaves the maximum at 256; read the other way round it would be by far the
  // larger.
  CopyRowToRecord(copy, rec, {Val("07 00 00 00"), Val("61"), Val("00 00 00 00 00 00 00 09")});
  EXPECT_EQ(maxStamp, 256u);
  // The first row set this field to NULL, so a value in the same record has to clear the flag
  // again.
  EXPECT_TRUE(set.GetNull(set.FFields.Items(1), rec) == false);
  // One byte would fit the var bytes field, but a timestamp must have exactly eight.
  EXPECT_EQ(Message([&] { CopyRowToRecord(copy, rec, {Val("07 00 00 00"), Val("61"), Val("01")}); }),
            "Broken packet, data length 1 does not match field length 8");
  // A field whose column the result does not have.
  set.FFields.Items(0)->FActualFieldNo = 3;
  EXPECT_EQ(Message([&] { CopyRowToRecord(copy, rec, {Val("07 00 00 00"), Val("61"), Val("01")}); }),
            "Field index out of range");
  // These three field types keep their values in the record, so there is no heap data to release
  // first.
  set.FreeRecBuf(rec);
}

}  // namespace
}  // namespace jvo
