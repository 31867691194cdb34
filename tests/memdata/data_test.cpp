// TData: lifecycle, field names, record layout and field value access.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "memdata/blob.h"
#include "memdata/memdata_fixture.h"
#include "memdata/variant_object.h"
#include "rtl/bcd.h"
#include "rtl/exception.h"

namespace jvo::test {
namespace {

TEST(RecordLayout, OffsetsPaddingAndIndicators) {
  TTestRecordSet rs({{u"S", dtString, 2}, {u"W", dtWideString, 1}, {u"I", dtInt32}});
  rs.Open();
  EXPECT_EQ(rs.F(0)->FOffset, 0);
  EXPECT_EQ(rs.F(1)->FOffset, 4);  // padded to an even offset
  EXPECT_EQ(rs.F(2)->FOffset, 8);
  EXPECT_EQ(rs.DataSize(), 12);
  EXPECT_EQ(rs.RecordSize(), 14);  // one byte of null flags, rounded up to even
  EXPECT_EQ(rs.CalcRecordSize(), 0);
  EXPECT_EQ(rs.BlockMan.RecordSize, 14);
  uint8_t rec[14];
  std::memset(rec, 0xA8, sizeof rec);
  rs.InitRecord(rec);  // no complex fields: data bytes untouched
  EXPECT_EQ(rec[0], 0xA8);
  EXPECT_EQ(rec[12], 0xAF);  // bits 0 to 2 set, the unused bits left alone
  rs.PutInt(rec, 2, 7);
  EXPECT_EQ(rec[12], 0xAB);

  TTestRecordSet empty({});
  empty.Open();
  EXPECT_EQ(empty.DataSize(), 0);
  EXPECT_EQ(empty.RecordSize(), 0);

  TTestRecordSet ext({{u"A", dtString, 1}, {u"E", dtExtWideString, 5}});
  ext.Open();
  EXPECT_EQ(ext.F(1)->FOffset, 2);  // ExtWideString is never padded
}

// Null flags are bits: setting or clearing one field's flag leaves every
// other field's alone, across flag-byte boundaries (fields 8, 9, 16, 17) and
// in the calculated fields' region, which numbers its flags on its own.
TEST(RecordLayout, NullFlagsOfEveryFieldAreIndependent) {
  std::vector<FieldDef> defs;
  static const char16_t* const names[] = {u"F1",  u"F2",  u"F3",  u"F4",  u"F5",  u"F6",  u"F7",
                                          u"F8",  u"F9",  u"F10", u"F11", u"F12", u"F13", u"F14",
                                          u"F15", u"F16", u"F17", u"F18", u"F19", u"F20"};
  for (const char16_t* name : names) defs.push_back({name, dtInt32});
  TTestRecordSet rs(defs);
  rs.Open();
  // The last nine become calculated fields: 11 data fields, 9 calculated.
  for (int i = 11; i < 20; ++i) rs.F(i)->FFieldDescKind = fdkCalculated;
  rs.InitRecordSize();
  rs.InitCalcDataSize();
  ASSERT_EQ(rs.DataSize(), 44);
  EXPECT_EQ(rs.RecordSize(), 48);  // 20 flags in 3 bytes, rounded up to even
  EXPECT_EQ(rs.CalcRecordSize(), 36 + 2);
  std::vector<uint8_t> rec(static_cast<size_t>(rs.RecordSize() + rs.CalcRecordSize()), 0);
  for (int i = 0; i < 20; ++i) rs.SetNull(rs.F(i), rec.data(), true);
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    rs.PutInt(rec.data(), k, 1000 + k);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rs.GetNull(rs.F(i), rec.data()), i != k) << i;
    EXPECT_EQ(rs.GetInt(rec.data(), k), 1000 + k);
    rs.SetNull(rs.F(k), rec.data(), true);
  }
  for (int i = 0; i < 20; ++i) rs.PutInt(rec.data(), i, i);
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    rs.SetNull(rs.F(k), rec.data(), true);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rs.GetNull(rs.F(i), rec.data()), i == k) << i;
    rs.SetNull(rs.F(k), rec.data(), false);
    EXPECT_EQ(rs.GetInt(rec.data(), k), k);
  }
}

// A packed-decimal field's slot holds only the digits of its precision; a
// server's value put into it with more digits loses leading zeros, then
// trailing fraction zeros; one that still needs more is refused and the slot
// keeps its value. The field after the slot is never touched.
TEST(RecordLayout, PackedDecimalSlotsHoldTheFieldsDigits) {
  TTestRecordSet rs({{u"D", dtFMTBCD, 5, false, 2}, {u"I", dtInt32}, {u"W", dtFMTBCD}});
  rs.Open();
  EXPECT_EQ(rs.F(0)->FSize, 5);   // two bytes of precision and sign, three of digits
  EXPECT_EQ(rs.F(2)->FSize, 34);  // no precision: the whole value
  EXPECT_EQ(rs.F(1)->FOffset, 5);
  std::vector<uint8_t> rec(static_cast<size_t>(rs.RecordSize()), 0xCC);
  rs.InitRecord(rec.data());
  rs.PutInt(rec.data(), 1, 0x11223344);
  auto bcd = [](int precision, int scale, bool negative, const char* digits) {
    TBcd b{};
    b.Precision = static_cast<uint8_t>(precision);
    b.SignSpecialPlaces = static_cast<uint8_t>(scale | (negative ? 0x80 : 0));
    for (int k = 0; digits[k] != 0; ++k)
      b.Fraction[k / 2] = static_cast<uint8_t>(b.Fraction[k / 2] | ((digits[k] - '0') << ((k & 1) != 0 ? 0 : 4)));
    return b;
  };
  auto read = [&] {
    TBcd b;
    bool blank = false;
    rs.GetField(rs.F(0), rec.data(), &b, false, blank);
    Variant v;
    rs.GetFieldAsVariant(rs.F(0), rec.data(), v);
    EXPECT_EQ(BcdToStr(v.AsBcd()), BcdToStr(b));
    return blank ? std::string("<null>") : StringToUtf8(BcdToStr(b));
  };
  struct TCase {
    const char* what;
    TBcd value;
    const char* stored;  // null: refused
  } cases[] = {
      {"fits", bcd(5, 2, false, "12345"), "123.45"},
      {"negative, all nines", bcd(5, 2, true, "99999"), "-999.99"},
      {"fraction only", bcd(4, 4, false, "0005"), "0.0005"},
      {"leading zeros go", bcd(8, 2, false, "00012345"), "123.45"},
      {"trailing fraction zeros go", bcd(8, 7, true, "12345000"), "-1.2345"},
      {"both, no more than needed", bcd(9, 5, false, "001230000"), "12.300"},
      {"too many integer digits", bcd(6, 0, false, "123456"), nullptr},
      {"too many fraction digits", bcd(6, 6, false, "123456"), nullptr},
      {"not a valid value", bcd(6, 0, false, "12345:"), nullptr},
  };
  rs.PutField(rs.F(0), rec.data(), &cases[0].value);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = read();
    if (c.stored == nullptr) {
      EXPECT_THROW(rs.PutField(rs.F(0), rec.data(), &c.value, false, true), EConvertError);
      EXPECT_EQ(read(), before);
    } else {
      rs.PutField(rs.F(0), rec.data(), &c.value, false, true);
      EXPECT_EQ(read(), c.stored);
    }
    EXPECT_EQ(rs.GetInt(rec.data(), 1), 0x11223344);
  }
  // The value in a field of either size compares by value.
  std::vector<uint8_t> rec2(rec.size(), 0);
  rs.InitRecord(rec2.data());
  const TBcd small = bcd(3, 2, true, "500"), big = bcd(2, 0, false, "12");
  rs.PutField(rs.F(0), rec.data(), &small);
  rs.PutField(rs.F(0), rec2.data(), &big);
  EXPECT_LT(rs.CompareFields(rec.data(), rec2.data(), rs.F(0), 0), 0);
  EXPECT_GT(rs.CompareFields(rec2.data(), rec.data(), rs.F(0), 0), 0);
  rs.PutField(rs.F(0), rec2.data(), &small);
  EXPECT_EQ(rs.CompareFields(rec.data(), rec2.data(), rs.F(0), 0), 0);
  // Sixty-four digits in a field without a precision.
  const TBcd wide = StrToBcd(u"-1234567890123456789012345678901234567890123456.789012345678901234");
  rs.PutField(rs.F(2), rec.data(), &wide);
  TBcd back;
  bool blank = false;
  rs.GetField(rs.F(2), rec.data(), &back, false, blank);
  EXPECT_EQ(BcdToStr(back), BcdToStr(wide));
}

// A caller's value put into a packed-decimal field keeps the field's places:
// the fraction is rounded half away from zero, as a parameter's value is
// when sent, and only a value whose integer part then needs more digits than
// the field has is refused (the field keeps its value). Both ways in, a
// TBcd and a Variant, store the same.
TEST(RecordLayout, CallersPackedDecimalsAreRoundedToTheFieldsScale) {
  TTestRecordSet rs({{u"D42", dtFMTBCD, 4, false, 2},
                     {u"D40", dtFMTBCD, 4, false, 0},
                     {u"D44", dtFMTBCD, 4, false, 4},
                     {u"D38", dtFMTBCD, 38, false, 10}});
  rs.Open();
  std::vector<uint8_t> rec(static_cast<size_t>(rs.RecordSize()), 0);
  rs.InitRecord(rec.data());
  const TBcd first = StrToBcd(u"0");
  for (int f = 0; f < 4; ++f) rs.PutField(rs.F(f), rec.data(), &first);
  struct TCase {
    int field;
    const char16_t* value;
    const char* stored;  // null: refused
  } cases[] = {
      {0, u"12.345", "12.35"},
      {0, u"-12.345", "-12.35"},
      {0, u"12.344", "12.34"},
      {0, u"0.005", "0.01"},
      {0, u"-0.004", "0.00"},
      {0, u"-0.00000000000000000000000000000000000000009", "0.00"},
      {0, u"99.994999", "99.99"},
      {0, u"99.995", nullptr},  // 100.00
      {0, u"-99.995", nullptr},
      {0, u"123.4", nullptr},  // fewer digits than the field's, but not left of its point
      {0, u"0099.99", "99.99"},
      {0, u"12.3", "12.3"},
      {0, u"-99.99", "-99.99"},
      {1, u"2.5", "3"},
      {1, u"-2.5", "-3"},
      {1, u"9999.49", "9999"},
      {1, u"9999.5", nullptr},
      {2, u"0.12345", "0.1235"},
      {2, u"-0.00004", "0.0000"},
      {2, u"0.99995", nullptr},
      {3, u"1234567890123456789012345678.12345678905", "1234567890123456789012345678.1234567891"},
      {3, u"-0.00000000005", "-0.0000000001"},
      {3, u"9999999999999999999999999999.99999999994", "9999999999999999999999999999.9999999999"},
      {3, u"9999999999999999999999999999.99999999995", nullptr},
  };
  auto read = [&](int f, bool& negative) {
    TBcd b;
    bool blank = false;
    rs.GetField(rs.F(f), rec.data(), &b, false, blank);
    negative = IsBcdNegative(b);
    return StringToUtf8(BcdToStr(b));
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.value));
    const TBcd value = StrToBcd(c.value);
    for (const bool asVariant : {false, true}) {
      SCOPED_TRACE(asVariant ? "Variant" : "TBcd");
      bool negative = false;
      const std::string before = read(c.field, negative);
      auto put = [&] {
        if (asVariant) rs.PutFieldAsVariant(rs.F(c.field), rec.data(), Variant(value));
        else rs.PutField(rs.F(c.field), rec.data(), &value);
      };
      if (c.stored == nullptr) {
        EXPECT_THROW(put(), EConvertError);
        EXPECT_EQ(read(c.field, negative), before);
        continue;
      }
      put();
      EXPECT_EQ(read(c.field, negative), c.stored);
      EXPECT_EQ(negative, c.stored[0] == '-');
      rs.PutField(rs.F(c.field), rec.data(), &first);
    }
  }
  // A server's value is stored as it came, beyond the field's places.
  const TBcd exact = StrToBcd(u"1.005");
  rs.PutField(rs.F(0), rec.data(), &exact, false, true);
  bool negative = false;
  EXPECT_EQ(read(0, negative), "1.005");
}

// A time stamp's slot keeps every part of every valid value (to the
// nanosecond, the whole 16-bit year); parts beyond their bits are refused
// and the slot keeps its value.
TEST(RecordLayout, TimeStampSlotsKeepEveryPart) {
  TTestRecordSet rs({{u"T", dtSQLTimeStamp}, {u"I", dtInt32}});
  rs.Open();
  EXPECT_EQ(rs.F(1)->FOffset, 9);
  std::vector<uint8_t> rec(static_cast<size_t>(rs.RecordSize()), 0xCC);
  rs.InitRecord(rec.data());
  rs.PutInt(rec.data(), 1, 0x11223344);
  auto parts = [](const TSQLTimeStamp& t) {
    return std::vector<uint32_t>{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions};
  };
  auto read = [&] {
    TSQLTimeStamp t;
    bool blank = false;
    rs.GetField(rs.F(0), rec.data(), &t, false, blank);
    return parts(t);
  };
  struct TCase {
    const char* what;
    TSQLTimeStamp value;
    bool stored;
  } cases[] = {
      {"first day", {1, 1, 1, 0, 0, 0, 0}, true},
      {"last nanosecond", {9999, 12, 31, 23, 59, 59, 999999999}, true},
      {"every bit of a part", {65535, 15, 31, 31, 63, 63, 0x3FFFFFFF}, true},
      {"zero", {0, 0, 0, 0, 0, 0, 0}, true},
      {"month 16", {2000, 16, 1, 0, 0, 0, 0}, false},
      {"day 32", {2000, 1, 32, 0, 0, 0, 0}, false},
      {"hour 32", {2000, 1, 1, 32, 0, 0, 0}, false},
      {"minute 64", {2000, 1, 1, 0, 64, 0, 0}, false},
      {"second 64", {2000, 1, 1, 0, 0, 64, 0}, false},
      {"fractions of 2^30", {2000, 1, 1, 0, 0, 0, 0x40000000}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint32_t> before = read();
    if (c.stored) {
      rs.PutField(rs.F(0), rec.data(), &c.value);
      EXPECT_EQ(read(), parts(c.value));
    } else {
      EXPECT_THROW(rs.PutField(rs.F(0), rec.data(), &c.value), EConvertError);
      EXPECT_EQ(read(), before);
    }
    EXPECT_EQ(rs.GetInt(rec.data(), 1), 0x11223344);
  }
  // Ordered by value, whatever the packed bytes' order.
  std::vector<uint8_t> rec2(rec.size(), 0);
  rs.InitRecord(rec2.data());
  const TSQLTimeStamp early{2000, 12, 31, 23, 59, 59, 999999999}, late{2001, 1, 1, 0, 0, 0, 0};
  rs.PutField(rs.F(0), rec.data(), &early);
  rs.PutField(rs.F(0), rec2.data(), &late);
  EXPECT_LT(rs.CompareFields(rec.data(), rec2.data(), rs.F(0), 0), 0);
  EXPECT_GT(rs.CompareFields(rec2.data(), rec.data(), rs.F(0), 0), 0);
}

TEST(RecordSet, UniqueFieldNames) {
  struct Case {
    std::vector<FieldDef> fields;
    std::vector<String> names;
  } cases[] = {
      {{{u"ID", dtInt32}, {u"id", dtInt32}}, {u"ID", u"id_1"}},
      {{{u"ID", dtInt32}, {u"id", dtInt32}, {u"id_1", dtInt32}}, {u"ID", u"id_2", u"id_1"}},
      {{{u"", dtInt32}, {u"", dtInt32}, {u"", dtInt32}}, {u"_0", u"_1", u"_2"}},
      {{{u"A", dtInt32}, {u"B", dtInt32}}, {u"A", u"B"}},
  };
  for (auto& c : cases) {
    TTestRecordSet rs(c.fields);
    rs.Open();
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(rs.F(static_cast<int>(i))->FName, c.names[i]);
  }
}

// The renaming rules in the cases the table above leaves open: names are
// taken in the order of their names (ASCII letters folded), then of their
// field numbers; a suffix skips any name a field already answers to (its
// name, its actual name, or a child field's name); the count goes on
// across a lone nameless field.
TEST(RecordSet, UniqueFieldNamesOrderAndWhatIsTaken) {
  struct TField {
    String Name;
    uint16_t FieldNo;
    String ActualName{};
  };
  struct TCase {
    const char* What;
    std::vector<TField> Fields;
    std::vector<String> Names;
    String ChildName{};  // a child field of the last one with this name
  } cases[] = {
      {"case folded", {{u"a", 1}, {u"A", 2}, {u"a", 3}}, {u"a", u"A_1", u"a_2"}},
      {"by field number", {{u"x", 2}, {u"x", 1}}, {u"x_1", u"x"}},
      {"groups in name order", {{u"b", 1}, {u"b", 2}, {u"a", 3}, {u"a", 4}}, {u"b", u"b_1", u"a", u"a_1"}},
      {"a name taken later in the group", {{u"a", 1}, {u"a", 2}, {u"a", 3}, {u"a_2", 4}}, {u"a", u"a_1", u"a_3", u"a_2"}},
      {"taken by an actual name", {{u"a", 1}, {u"a", 2}, {u"b", 3, u"A_1"}}, {u"a", u"a_2", u"b"}},
      {"taken by a child field", {{u"a", 1}, {u"a", 2}, {u"o", 3}}, {u"a", u"a_2", u"o"}, u"a_1"},
      {"nameless ones first", {{u"", 1}, {u"", 2}, {u"x", 3}, {u"x", 4}}, {u"_0", u"_1", u"x", u"x_1"}},
      {"a nameless one skips a taken name", {{u"", 1}, {u"_0", 2}}, {u"_1", u"_0"}},
      {"the count goes on after a lone nameless one", {{u"", 1}, {u"b", 2}, {u"b", 3}}, {u"_0", u"b_1", u"b_2"}},
      {"two-digit suffixes",
       std::vector<TField>(12, TField{u"a", 0}),
       {u"a", u"a_1", u"a_2", u"a_3", u"a_4", u"a_5", u"a_6", u"a_7", u"a_8", u"a_9", u"a_10", u"a_11"}},
  };
  // Each case alone, and after 40 more fields of names of their own (sorted
  // last): past 32 fields the check counts the names instead of passing
  // over the fields, by the same rules.
  for (const int pad : {0, 40}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (pad != 0 ? ", padded" : ""));
      const int count = int(c.Fields.size());
      TTestRecordSet rs(std::vector<FieldDef>(size_t(count + pad), FieldDef{u"f", dtInt32}));
      rs.Open();
      for (int i = 0; i < count + pad; ++i) {
        TFieldDesc* f = rs.F(i);
        const bool mine = i < count;
        f->FName = mine ? c.Fields[size_t(i)].Name : u"~" + IntToStr(i);
        f->FFieldNo = mine && c.Fields[size_t(i)].FieldNo != 0 ? c.Fields[size_t(i)].FieldNo : uint16_t(i + 1);
        f->FActualName = mine ? c.Fields[size_t(i)].ActualName : String();
        f->FReserved = false;  // as fields come from a result
      }
      if (!c.ChildName.empty()) {
        auto* child = rs.CreateFieldDesc();
        child->FName = c.ChildName;
        child->SetParentField(rs.F(count - 1));
        rs.Fields().Add(child);
      }
      rs.CheckFieldNames();
      for (size_t i = 0; i < c.Names.size(); ++i) EXPECT_EQ(rs.F(int(i))->FName, c.Names[i]) << i;
      for (int i = count; i < count + pad; ++i) EXPECT_EQ(rs.F(i)->FName, u"~" + IntToStr(i));
      // Reserved: the fields whose name another one had too.
      for (size_t i = 0; i < c.Fields.size(); ++i) {
        const auto same = [&](const TField& o) { return SameText(o.Name, c.Fields[i].Name); };
        EXPECT_EQ(rs.F(int(i))->FReserved, std::count_if(c.Fields.begin(), c.Fields.end(), same) > 1) << i;
      }
    }
  }
}

// As many columns as a result can describe, all of one name or of none:
// each gets a name of its own in time that grows with their number, not
// with its square.
TEST(RecordSet, UniqueFieldNamesOfTheWidestResult) {
  constexpr int kColumns = 65534;
  for (const String name : {u"c", u""}) {
    SCOPED_TRACE(StringToUtf8(name));
    TTestRecordSet rs(std::vector<FieldDef>(kColumns, FieldDef{name.c_str(), dtInt32}));
    rs.Open();
    ASSERT_EQ(rs.Fields().Count(), kColumns);
    EXPECT_EQ(rs.F(0)->FName, name.empty() ? String(u"_0") : name);
    for (int i = 1; i < kColumns; ++i)
      if (rs.F(i)->FName != name + u"_" + IntToStr(i)) FAIL() << i << ": " << StringToUtf8(rs.F(i)->FName);
  }
}

TEST(RecordSet, OpenCloseAndPrepare) {
  // changed counts the field-list notifications: one per build (InitFields)
  // and one per clear (ClearFields). It outlives the set, whose
  // destructor clears the fields once more.
  int changed = 0;
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.FOnFieldsChanged = [&] { ++changed; };
  rs.Open();
  EXPECT_TRUE(rs.Active());
  EXPECT_EQ(rs.Fields().Count(), 1);
  EXPECT_EQ(changed, 1);  // built
  rs.Open();  // nothing on an active set
  EXPECT_EQ(changed, 1);
  rs.Close();
  EXPECT_FALSE(rs.Active());
  EXPECT_EQ(rs.Fields().Count(), 0);  // cleared: not prepared, AutoInitFields
  EXPECT_EQ(changed, 2);
  rs.Prepare();
  EXPECT_EQ(changed, 2);  // preparing builds nothing by itself
  rs.Open();
  EXPECT_EQ(changed, 3);
  rs.Close();
  EXPECT_EQ(rs.Fields().Count(), 1);  // prepared keeps the fields
  EXPECT_EQ(changed, 3);
  rs.UnPrepare();
  EXPECT_EQ(rs.Fields().Count(), 0);
  EXPECT_EQ(changed, 4);
  rs.FAutoInitFields = false;
  rs.Open();
  EXPECT_EQ(rs.Fields().Count(), 0);  // never built without AutoInitFields
  EXPECT_EQ(changed, 5);              // the (empty) list is still announced
  rs.Close();
  EXPECT_EQ(changed, 5);  // and not cleared on close
}

TEST(FieldAccess, StringsTrimmingAndBounds) {
  TTestRecordSet rs({{u"V", dtString, 4}, {u"F", dtString, 4, true}, {u"E", dtExtString, 4}, {u"W", dtExtWideString, 3}});
  rs.Open();
  void* rec = rs.AllocRecBuf();
  rs.InitRecord(rec);
  rs.PutStr(rec, 0, "ab  ");
  rs.PutStr(rec, 1, "ab  ");
  EXPECT_EQ(rs.GetStr(rec, 0), "ab  ");
  rs.FTrimVarChar = true;
  EXPECT_EQ(rs.GetStr(rec, 0), "ab");
  EXPECT_EQ(rs.GetStr(rec, 1), "ab  ");  // fixed field: TrimFixedChar decides
  rs.FTrimFixedChar = true;
  EXPECT_EQ(rs.GetStr(rec, 1), "ab");
  // Reading never changes the record.
  EXPECT_EQ(std::memcmp(static_cast<char*>(rec) + rs.F(0)->FOffset, "ab  ", 4), 0);

  // A String field keeps at most Length characters.
  rs.PutStr(rec, 0, "abcdefgh");
  rs.FTrimVarChar = false;
  EXPECT_EQ(rs.GetStr(rec, 0), "abcd");
  // An ExtString value longer than the field raises and leaves the old one.
  rs.PutStr(rec, 2, "xyz");
  EXPECT_THROW(rs.PutStr(rec, 2, "toolong"), EConvertError);
  EXPECT_EQ(rs.GetStr(rec, 2), "xyz");
  rs.PutStr(rec, 2, "");
  bool blank;
  char buf[5] = "qqqq";
  rs.GetField(rs.F(2), rec, buf, false, blank);
  EXPECT_FALSE(blank);
  EXPECT_EQ(buf[0], 0);
  // A null String field leaves Dest unchanged; Dest null only answers.
  rs.PutField(rs.F(0), rec, nullptr);
  std::memcpy(buf, "keep", 5);
  rs.GetField(rs.F(0), rec, buf, false, blank);
  EXPECT_TRUE(blank);
  EXPECT_STREQ(buf, "keep");
  rs.GetField(rs.F(2), rec, nullptr, false, blank);
  EXPECT_FALSE(blank);
  // UTF-16 heap string.
  rs.PutField(rs.F(3), rec, u"xyz");
  char16_t w[4] = {};
  rs.GetField(rs.F(3), rec, w, false, blank);
  EXPECT_EQ(String(w), u"xyz");
  EXPECT_THROW(rs.PutField(rs.F(3), rec, u"wxyz"), EConvertError);
  rs.FreeComplexFields(rec, true);
  rs.FreeRecBuf(rec);
}

TEST(FieldAccess, HeapValuesOfLengthZeroFieldsNeverOverrunDest) {
  // A field of length 0 takes a value of any length, but the caller's buffer
  // of GetField holds only the terminator: a value that does not fit raises
  // instead of being copied past it; the whole value reads as a Variant.
  TTestRecordSet rs({{u"E", dtExtString, 0}, {u"W", dtExtWideString, 0}, {u"X", dtExtVarBytes, 0}});
  rs.Open();
  void* rec = rs.AllocRecBuf();
  rs.InitRecord(rec);
  rs.CreateComplexFields(rec, true);
  const std::string longText(200, 'a');
  rs.PutStr(rec, 0, longText);
  rs.PutField(rs.F(1), rec, u"wide text");
  const uint8_t bytes[5] = {3, 0, 'a', 'b', 'c'};
  rs.PutField(rs.F(2), rec, bytes);
  bool blank;
  char dest[4] = {'k', 'e', 'e', 'p'};
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(rs.GetField(rs.F(i), rec, dest, false, blank), EConvertError) << i;
    EXPECT_EQ(std::string(dest, 4), "keep") << i;
  }
  Variant whole;
  rs.GetFieldAsVariant(rs.F(0), rec, whole);
  EXPECT_EQ(whole.AsString(), String(200, u'a'));
  // Empty values still fit.
  rs.PutStr(rec, 0, "");
  rs.GetField(rs.F(0), rec, dest, false, blank);
  EXPECT_EQ(dest[0], 0);
  rs.FreeComplexFields(rec, true);
  rs.FreeRecBuf(rec);
}

TEST(FieldAccess, LineFeedConversionIsCutAtLength) {
  TTestRecordSet rs({{u"S", dtString, 4}});
  rs.ConvertEOL = true;
  rs.Open();
  void* rec = rs.AllocRecBuf();
  rs.InitRecord(rec);
  char out[5];
  bool blank;
  rs.PutStr(rec, 0, "a\nb");
  rs.GetField(rs.F(0), rec, out, false, blank);
  EXPECT_EQ(std::string(out, 5), std::string("a\r\nb\0", 5));
  rs.PutStr(rec, 0, "a\n\nb");
  rs.GetField(rs.F(0), rec, out, false, blank);
  EXPECT_EQ(std::string(out, 5), std::string("a\r\n\r\0", 5));
  rs.FreeRecBuf(rec);
}

TEST(FieldAccess, VarBytesAndExtVarBytesAreBounded) {
  TTestRecordSet rs({{u"V", dtVarBytes, 4}, {u"X", dtExtVarBytes, 4}});
  rs.Open();
  void* rec = rs.AllocRecBuf();
  rs.InitRecord(rec);
  rs.CreateComplexFields(rec, true);
  uint8_t src[8] = {3, 0, 'a', 'b', 'c'};
  rs.PutField(rs.F(0), rec, src);
  rs.PutField(rs.F(1), rec, src);
  uint8_t out[6] = {};
  bool blank;
  rs.GetField(rs.F(1), rec, out, false, blank);
  EXPECT_EQ(std::memcmp(out, src, 5), 0);
  uint8_t big[8] = {5, 0, 1, 2, 3, 4, 5};
  EXPECT_THROW(rs.PutField(rs.F(0), rec, big), EConvertError);
  EXPECT_THROW(rs.PutField(rs.F(1), rec, big), EConvertError);
  rs.GetField(rs.F(1), rec, out, false, blank);
  EXPECT_EQ(std::memcmp(out, src, 5), 0);
  rs.FreeComplexFields(rec, true);
  rs.FreeRecBuf(rec);
}

TEST(FieldAccess, FloatRoundingDatesAndVariants) {
  TTestRecordSet rs({{u"F", dtFloat, 0, false, 1}, {u"D", dtDate}, {u"T", dtTime}, {u"DT", dtDateTime}, {u"V", dtVariant}});
  rs.Open();
  void* rec = rs.AllocRecBuf();
  rs.InitRecord(rec);
  rs.CreateComplexFields(rec, true);
  struct Case {
    double in, out;
  } cases[] = {{1.25, 1.3}, {-1.25, -1.3}, {1.2, 1.2}, {1e300, 1e300}, {0.0, 0.0}, {5e-324, 5e-324}};
  for (const Case& c : cases) {
    rs.PutField(rs.F(0), rec, &c.in);
    double v;
    bool blank;
    rs.GetField(rs.F(0), rec, &v, false, blank);
    EXPECT_EQ(v, c.out) << c.in;
  }
  double fromServer = 1.25;
  rs.PutField(rs.F(0), rec, &fromServer, false, true);
  double v;
  bool blank;
  rs.GetField(rs.F(0), rec, &v, false, blank);
  EXPECT_EQ(v, 1.25);

  // Date: day number; Time: milliseconds; DateTime: day x 86400000 + ms.
  const int32_t day = DateDelta + 1;  // 1899-12-31
  rs.PutField(rs.F(1), rec, &day);
  int32_t dayOut = 0;
  rs.GetField(rs.F(1), rec, &dayOut, false, blank);
  EXPECT_EQ(dayOut, day);
  double stored;
  std::memcpy(&stored, static_cast<uint8_t*>(rec) + rs.F(1)->FOffset, 8);
  EXPECT_EQ(stored, 1.0);
  const int32_t noon = 12 * 3600 * 1000;
  rs.PutField(rs.F(2), rec, &noon);
  std::memcpy(&stored, static_cast<uint8_t*>(rec) + rs.F(2)->FOffset, 8);
  EXPECT_EQ(stored, 0.5);
  const double ms = static_cast<double>(DateDelta + 2) * MSecsPerDay + noon;
  rs.PutField(rs.F(3), rec, &ms);
  double msOut = 0;
  rs.GetField(rs.F(3), rec, &msOut, false, blank);
  EXPECT_EQ(msOut, ms);

  const Variant in(int32_t(42));  // may be const: it is copied, never changed
  rs.PutField(rs.F(4), rec, &in);
  EXPECT_EQ(in.AsInteger(), 42);
  Variant out;
  rs.GetField(rs.F(4), rec, &out, false, blank);
  EXPECT_EQ(out.AsInteger(), 42);
  rs.FreeComplexFields(rec, true);
  rs.FreeRecBuf(rec);
}

TEST(FieldAccess, BlobFieldsNullStateAndAccess) {
  TTestRecordSet rs({{u"B", dtBlob}, {u"I", dtInt32}});
  rs.Open();
  void* rec = rs.AllocRecBuf();
  rs.InitRecord(rec);
  rs.CreateComplexFields(rec, true);
  bool blank;
  void* handle = nullptr;
  rs.GetField(rs.F(0), rec, &handle, false, blank);
  EXPECT_TRUE(blank);
  EXPECT_NE(handle, nullptr);  // a null blob field still hands out its blob
  TBlob* blob = rs.GetBlob(rs.F(0), rec);
  EXPECT_EQ(blob, handle);
  rs.WriteBlob(rs.F(0), rec, 0, 3, "abc");
  EXPECT_FALSE(rs.GetNull(rs.F(0), rec));
  EXPECT_EQ(rs.GetBlobSize(rs.F(0), rec), 3u);
  rs.SetNull(rs.F(0), rec, true);  // empties the blob
  EXPECT_EQ(blob->GetSize(), 0u);
  EXPECT_EQ(rs.GetBlobSize(rs.F(0), rec), 0u);
  rs.WriteBlob(rs.F(0), rec, 0, 3, "abc");
  // A blob that holds bytes reads as not null whatever the indicator says,
  // and reading does not change the indicator.
  rs.SetIndicator(rs.F(0), rec, true);
  EXPECT_FALSE(rs.GetNull(rs.F(0), rec));
  EXPECT_TRUE(rs.IndicatorNull(rs.F(0), rec));
  EXPECT_EQ(rs.GetBlobSize(rs.F(0), rec), 0u);  // the indicator says null
  rs.SetNull(rs.F(0), rec, false);
  EXPECT_EQ(rs.TruncateBlob(rs.F(0), rec, 2), 2u);
  EXPECT_FALSE(rs.GetNull(rs.F(0), rec));
  EXPECT_EQ(rs.TruncateBlob(rs.F(0), rec, 0), 0u);
  EXPECT_TRUE(rs.IndicatorNull(rs.F(0), rec));
  try {
    rs.GetBlob(rs.F(1), rec);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Field is not BLOB");
  }
  EXPECT_THROW(rs.GetBlobSize(rs.F(1), rec), Exception);
  rs.FreeComplexFields(rec, true);
  rs.FreeRecBuf(rec);
}

TEST(ComplexFields, SharedHeapStringsAreReleasedOnce) {
  TTestRecordSet rs({{u"E", dtExtString, 10}});
  rs.Open();
  void* a = rs.AllocRecBuf();
  void* b = rs.AllocRecBuf();
  rs.InitRecord(a);
  rs.PutStr(a, 0, "shared");
  std::memcpy(b, a, static_cast<size_t>(rs.RecordSize()));
  rs.AddRefComplexFields(b);
  rs.FreeComplexFields(a, true);
  EXPECT_NE(TData::ReadPtr(static_cast<uint8_t*>(a) + rs.F(0)->FOffset), nullptr);  // still shared
  EXPECT_EQ(rs.GetStr(b, 0), "shared");
  rs.FreeComplexFields(b, true);
  EXPECT_EQ(TData::ReadPtr(static_cast<uint8_t*>(b) + rs.F(0)->FOffset), nullptr);
  // After the heap was cleared nothing is released.
  rs.PutStr(a, 0, "x");
  rs.StringHeap()->Clear();
  rs.FreeComplexFields(a, true);
  rs.FreeRecBuf(a);
  rs.FreeRecBuf(b);
}

TEST(Bookmarks, AbstractComparison) {
  TTestRecordSet rs({{u"I", dtInt32}});
  TRecBookmark b;
  b.Order = 3;
  EXPECT_EQ(rs.TData::CompareBookmarks(nullptr, &b), 1);
  EXPECT_EQ(rs.TData::CompareBookmarks(&b, nullptr), -1);
  EXPECT_EQ(rs.TData::CompareBookmarks(nullptr, nullptr), 0);
  TRecBookmark none;
  none.Order = -1;
  EXPECT_FALSE(rs.TData::BookmarkValid(&none));
  EXPECT_EQ(rs.GetSortOptions(stCaseInsensitive), CompareOptionBit(coCaseInsensitive));
  EXPECT_EQ(rs.GetSortOptions(stBinary), CompareOptionBit(coOrdinalCompare));
  EXPECT_EQ(rs.GetSortOptions(stCaseSensitive), 0);
}

}  // namespace
}  // namespace jvo::test
