/*
 * Pins down how Variant tags, converts, copies and shares its values. Most tests build a Variant
 * from a C++ value or a factory function, then read it through the As... methods or the free
 * Var... functions and compare the result or the exception class. Three classes recur: ERangeError
 * for a value or index that does not fit, EConvertError for text or date fields that make no
 * value, and EVariantError for a pair of types with no conversion between them. Later tests cover
 * arrays, references to another Variant, and objects with a reference count.
 */
#include "rtl/variant.h"

#include <gtest/gtest.h>

#include <cmath>

namespace jvo {
namespace {

// The tag follows the static type of the argument, not its value: 1 gives varInteger but 1LL
// varInt64, and a narrow literal gives varString where a u"" literal gives varUString. A new
// constructor overload can silently shift one of these.
TEST(Variant, TagsOfConstructors) {
  struct Case {
    Variant v;
    TVarType t;
  } cases[] = {
      {Variant(), varEmpty},
      {Variant::Null(), varNull},
      {Variant(int16_t(1)), varSmallint},
      {Variant(1), varInteger},
      {Variant(1.5f), varSingle},
      {Variant(1.5), varDouble},
      {Variant(Currency::FromRaw(1)), varCurrency},
      {Variant::FromDateTime(1), varDate},
      {Variant::FromOleStr(u"x"), varOleStr},
      {Variant(true), varBoolean},
      {Variant(int8_t(1)), varShortInt},
      {Variant(uint8_t(1)), varByte},
      {Variant(uint16_t(1)), varWord},
      {Variant(1u), varLongWord},
      {Variant(int64_t(1)), varInt64},
      {Variant(1LL), varInt64},
      {Variant(uint64_t(1)), varUInt64},
      {Variant("utf8"), varString},
      {Variant(u"wide"), varUString},
      {Variant(StrToBcd(u"1.5")), varFMTBcd},
      {Variant(TSQLTimeStamp{}), varSQLTimeStamp},
      {Variant(TSQLTimeStampOffset{}), varSQLTimeStampOffset},
      {Variant::FromBytes(TBytes{1, 2}), 0x2011},
      {VarArrayOf({1, u"a"}), 0x200C},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.VType(), c.t) << StringToUtf8(VarTypeName(c.t));
  EXPECT_EQ(VarTypeName(varUString), u"UnicodeString");
  EXPECT_EQ(VarTypeName(varByteArray), u"Array Byte");
}

TEST(Variant, NumericConversionsRoundAndCheckRange) {
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // ties to even
  EXPECT_EQ(Variant(3.5).AsInteger(), 4);
  EXPECT_EQ(Variant(-2.5).AsInt64(), -2);
  // FromRaw counts ten-thousandths: 25000 is 2.5 and goes to the even 2, while -35000 is -3.5 and
  // goes to -4.
  EXPECT_EQ(Variant(Currency::FromRaw(25000)).AsInteger(), 2);
  EXPECT_EQ(Variant(Currency::FromRaw(-35000)).AsInteger(), -4);
  EXPECT_EQ(Variant(StrToBcd(u"7.5")).AsInteger(), 8);
  EXPECT_EQ(Variant(u"12").AsInt64(), 12);
  EXPECT_EQ(Variant(u"1.5").AsInteger(), 2);
  // True becomes -1, not 1, so code that compares the integer with 1 would fail.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_EQ(Variant(uint64_t(UINT64_MAX)).AsUInt64(), UINT64_MAX);
  // A tie between ...614 and ...615 that goes to the even one. Passing through a double would
  // break this, as its 53 bits cannot hold 20 digits and the value would round up to 2^64, which
  // is out of range.
  EXPECT_EQ(Variant(StrToBcd(u"18446744073709551614.5")).AsUInt64(), 18446744073709551614ull);
  EXPECT_EQ(Variant(u"18446744073709551615").AsUInt64(), UINT64_MAX);

  // Out of range: ERangeError, never a cut value.
  EXPECT_THROW(Variant(300).AsByte(), ERangeError);
  EXPECT_THROW(Variant(-1).AsWord(), ERangeError);
  EXPECT_THROW(Variant(int64_t(1) << 40).AsInteger(), ERangeError);
  EXPECT_THROW(Variant(uint64_t(UINT64_MAX)).AsInt64(), ERangeError);
  EXPECT_THROW(Variant(-1).AsUInt64(), ERangeError);
  EXPECT_THROW(Variant(1e300).AsInt64(), ERangeError);
  EXPECT_THROW(Variant(NAN).AsInteger(), ERangeError);
  EXPECT_THROW(Variant(1e300).AsSingle(), ERangeError);
  EXPECT_THROW(Variant(1e300).AsCurrency(), ERangeError);
  EXPECT_THROW(Variant(u"99999999999").AsInteger(), ERangeError);
  // Text that is a well-formed number but too large counts as a range error, even where, as with
  // 1e999, it exceeds a double too; EConvertError is kept for text that is no number.
  EXPECT_THROW(Variant(u"1e999").AsInteger(), ERangeError);
  EXPECT_THROW(Variant(uint64_t(UINT64_MAX)).AsCurrency(), ERangeError);

  // Text that is no number: EConvertError.
  EXPECT_THROW(Variant(u"abc").AsInteger(), EConvertError);
  EXPECT_THROW(Variant(u"abc").AsDouble(), EConvertError);
  EXPECT_THROW(Variant(u"yes").AsBoolean(), EConvertError);
  EXPECT_THROW(Variant(u"x").AsBcd(), EConvertError);
}

TEST(Variant, ImpossibleConversionsRaiseVariantError) {
  const Variant null = Variant::Null();
  const Variant bytes = Variant::FromBytes(TBytes{1});
  const Variant array = VarArrayOf({1});
  const Variant stamp = Variant(TSQLTimeStamp{2021, 3, 1, 0, 0, 0, 0});
  // Null and both kinds of array have no scalar value, so each conversion in the loop must raise
  // rather than give 0 or empty text.
  for (const Variant* v : {&null, &bytes, &array}) {
    EXPECT_THROW(v->AsInteger(), EVariantError);
    EXPECT_THROW(v->AsDouble(), EVariantError);
    EXPECT_THROW(v->AsString(), EVariantError);
    EXPECT_THROW(v->AsAnsiString(), EVariantError);
    EXPECT_THROW(v->AsBoolean(), EVariantError);
    EXPECT_THROW(v->AsCurrency(), EVariantError);
    EXPECT_THROW(v->AsBcd(), EVariantError);
    EXPECT_THROW(v->AsDateTime(), EVariantError);
    EXPECT_THROW(v->AsSQLTimeStamp(), EVariantError);
  }
  // A time stamp has a text and a date form, but no integer or boolean one.
  EXPECT_THROW(stamp.AsInteger(), EVariantError);
  EXPECT_THROW(stamp.AsBoolean(), EVariantError);
  EXPECT_THROW(Variant(1).AsSQLTimeStamp(), EVariantError);
  EXPECT_THROW(Variant(1).AsBytes(), EVariantError);
  try {
    // The loop above has already required this call to throw, so the try block only needs to look
    // at the message, which names the source and the target type.
    null.AsInteger();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message(), u"Could not convert variant of type (Null) into type (Integer)");
  }
  // VarToStr is the lenient way to text: it gives an empty string for the Null that AsString
  // refuses.
  EXPECT_EQ(VarToStr(null), u"");
}

// Notable cases: 0.1f prints as 0.1, without the extra digits that widening it to a double would
// show; a BCD keeps its trailing zero (-1.50); and a time stamp at midnight prints its date alone.
TEST(Variant, TextForms) {
  struct Case {
    Variant v;
    const char16_t* s;
  } cases[] = {
      {Variant(-5), u"-5"},
      {Variant(uint64_t(UINT64_MAX)), u"18446744073709551615"},
      {Variant(0.1), u"0.1"},
      {Variant(0.1f), u"0.1"},
      {Variant(true), u"True"},
      {Variant(Currency::FromRaw(-15)), u"-0.0015"},
      {Variant::FromDateTime(EncodeDate(2021, 3, 1) + 0.5), u"2021-03-01 12:00:00"},
      {Variant(StrToBcd(u"-1.50")), u"-1.50"},
      {Variant("caf\xC3\xA9"), u"caf\u00e9"},
      {Variant(TSQLTimeStamp{2021, 3, 1, 0, 0, 0, 0}), u"2021-03-01"},
      {Variant(TSQLTimeStampOffset{2021, 3, 1, 10, 0, 0, 0, -3, 30}), u"2021-03-01 10:00:00 -03:30"},
      {Variant(TSQLTimeStampOffset{2021, 3, 1, 10, 0, 0, 0, 0, 30}), u"2021-03-01 10:00:00 -00:30"},
      {Variant(TSQLTimeStampOffset{2021, 3, 1, 10, 0, 0, 0, 0, -30}), u"2021-03-01 10:00:00 +00:30"},
      {Variant(), u""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.AsString(), c.s);
  EXPECT_EQ(Variant(u"caf\u00e9").AsAnsiString(), "caf\xC3\xA9");
}

TEST(Variant, DatesAndTimeStamps) {
  const TDateTime dt = EncodeDate(2021, 3, 1) + EncodeTime(10, 20, 30, 400);
  const TSQLTimeStamp ts = Variant::FromDateTime(dt).AsSQLTimeStamp();
  EXPECT_EQ(ts.Year, 2021);
  EXPECT_EQ(ts.Minute, 20);
  EXPECT_EQ(ts.Fractions, 400000000u);  // nanoseconds
  EXPECT_EQ(Variant(ts).AsDateTime(), dt);
  EXPECT_EQ(Variant(u"2021-03-01 10:20:30.4").AsDateTime(), dt);
  EXPECT_EQ(Variant(u"2021-03-01").AsSQLTimeStamp().Day, 1);
  // Below a millisecond the rest becomes a part of the day; a whole second
  // of Fractions is no time of day: no silent carry.
  const TDateTime sub = Variant(TSQLTimeStamp{2021, 3, 1, 10, 20, 30, 400500000}).AsDateTime();
  // The extra 500000 ns are 500 microseconds. The difference is in days, hence the factor 86400e6.
  // The tolerance is needed because a double of this size, about 44256 days, moves in steps of
  // roughly 0.6 microseconds.
  EXPECT_NEAR(double(sub - dt) * 86400e6, 500.0, 0.5);  // microseconds
  EXPECT_THROW(Variant(TSQLTimeStamp{2021, 3, 1, 0, 0, 0, 1000000000}).AsDateTime(), EConvertError);
  // A day that the month lacks is refused, not rolled over into March.
  EXPECT_THROW(Variant(TSQLTimeStamp{2021, 2, 30, 0, 0, 0, 0}).AsDateTime(), EConvertError);
  // A plain time stamp carries no zone: the offset becomes zero and the clock time stays as it
  // was.
  const TSQLTimeStampOffset o = Variant(ts).AsSQLTimeStampOffset();
  EXPECT_EQ(o.TimeZoneHour, 0);
  EXPECT_EQ(o.Hour, 10);
}

TEST(Variant, VarAsTypeFollowsTheTable) {
  EXPECT_EQ(VarAsType(Variant(u"42"), varInteger).AsInteger(), 42);
  EXPECT_EQ(VarAsType(Variant(42), varUString).VType(), varUString);
  EXPECT_EQ(VarAsType(Variant(42), varOleStr).AsString(), u"42");
  EXPECT_EQ(VarAsType(Variant(1.5), varFMTBcd).AsString(), u"1.5");
  // 1.5 is stored as 15000 ten-thousandths.
  EXPECT_EQ(VarAsType(Variant(1.5), varCurrency).AsCurrency().Value, 15000);
  EXPECT_EQ(VarAsType(Variant(u"True"), varBoolean).AsBoolean(), true);
  EXPECT_THROW(VarAsType(Variant::Null(), varInteger), EVariantError);
  // A scalar is not wrapped into a one-element array.
  EXPECT_THROW(VarAsType(Variant(1), varByteArray), EVariantError);
}

TEST(Variant, ArraysAndCopies) {
  Variant key = VarArrayOf({1, u"two", Variant::Null()});
  EXPECT_EQ(VarArrayLowBound(key), 0);
  EXPECT_EQ(VarArrayHighBound(key), 2);
  EXPECT_EQ(key.ArrayGet(1).AsString(), u"two");
  EXPECT_TRUE(key.ArrayGet(2).IsNull());
  EXPECT_THROW(key.ArrayGet(3), ERangeError);
  EXPECT_THROW(key.ArrayGet(-1), ERangeError);

  // Copies are deep: changing one leaves the other.
  Variant copy = key;
  copy.ArrayPut(0, u"changed");
  EXPECT_EQ(key.ArrayGet(0).AsInteger(), 1);
  EXPECT_TRUE(copy.ArrayGet(0).IsIdentical(Variant(u"changed")));

  // Both bounds are inclusive, so 5 to 7 makes three bytes, which start at zero. Index 6 is the
  // middle one, and AsBytes drops the lower bound: {0, 200, 0}.
  Variant bytes = VarArrayCreate(5, 7, varByte);
  EXPECT_EQ(bytes.VType(), varByteArray);
  EXPECT_EQ(bytes.ArrayCount(), 3);
  bytes.ArrayPut(6, 200);
  EXPECT_EQ(bytes.AsBytes(), (TBytes{0, 200, 0}));
  // Here the index is valid and the value is not, as 256 exceeds a byte; on the next line it is
  // the other way round.
  EXPECT_THROW(bytes.ArrayPut(5, 256), ERangeError);
  EXPECT_THROW(bytes.ArrayPut(8, 1), ERangeError);
  const Variant empty = Variant::FromBytes(TBytes{});
  EXPECT_EQ(empty.ArrayCount(), 0);
  // An empty array has its high bound one below its low bound, so a loop from low to high runs
  // zero times.
  EXPECT_EQ(empty.ArrayHighBound(), -1);
  EXPECT_THROW(VarArrayCreate(0, 1, varInteger), EVariantError);
  // Bounds 0 to -2 would mean a count of -1.
  EXPECT_THROW(VarArrayCreate(0, -2, varVariant), EVariantError);
  EXPECT_THROW(Variant(1).ArrayLowBound(), EVariantError);
  EXPECT_FALSE(key.IsIdentical(VarArrayOf({1, u"two"})));
}

TEST(Variant, ByReferenceFollowsTarget) {
  Variant target(u"text");
  const Variant ref = Variant::ByRef(&target);
  EXPECT_EQ(ref.VType(), varByRef | varVariant);
  // VType shows the reference itself, while VarType looks through it to the target's tag.
  EXPECT_EQ(VarType(ref), varUString);
  EXPECT_TRUE(VarIsStr(ref));
  // The reference reads its target at each use, so it sees the new integer; the target must
  // therefore outlive it.
  target = Variant(7);
  EXPECT_EQ(ref.AsInteger(), 7);
}

class CountedObject : public IVariantObject {
 public:
  void VariantAddRef() override { ++refs; }
  void VariantRelease() override { --refs; }
  // Starts at 1 for the test's own hold. VariantRelease never deletes, because the object lives on
  // the stack.
  int refs = 1;
};

TEST(Variant, SharedObjectsAreCounted) {
  CountedObject obj;
  {
    Variant a = Variant::FromSharedObject(&obj);
    EXPECT_EQ(obj.refs, 2);
    Variant b = a;
    EXPECT_EQ(obj.refs, 3);
    // A move hands the reference over without touching the count, and leaves b with nothing to
    // release.
    Variant c = std::move(b);
    EXPECT_EQ(obj.refs, 3);
    EXPECT_EQ(c.AsSharedObject(), &obj);
    // Assigning over a releases its hold, 3 to 2; c gives up the last Variant's hold when the
    // block ends, which brings the count back to 1.
    a = Variant(1);
    EXPECT_EQ(obj.refs, 2);
    EXPECT_THROW(c.AsInteger(), EVariantError);
  }
  EXPECT_EQ(obj.refs, 1);
  // A null object gives an empty Variant, so there is no pointer to count on later.
  EXPECT_TRUE(Variant::FromSharedObject(nullptr).IsEmpty());
}

// The groups are not what the storage suggests: a boolean is ordinal but not numeric, and a date
// is a float but not numeric.
TEST(Variant, TagTests) {
  EXPECT_TRUE(VarIsNumeric(Variant(1)));
  EXPECT_TRUE(VarIsNumeric(Variant(Currency())));
  EXPECT_FALSE(VarIsNumeric(Variant(true)));
  EXPECT_FALSE(VarIsNumeric(Variant::FromDateTime(1)));
  EXPECT_TRUE(VarIsOrdinal(Variant(true)));
  EXPECT_TRUE(VarIsFloat(Variant::FromDateTime(1)));
  EXPECT_TRUE(VarIsStr(Variant("a")));
  EXPECT_TRUE(VarIsArray(Variant::FromBytes(TBytes{})));
  EXPECT_TRUE(VarIsNull(Variant::Null()));
  EXPECT_TRUE(VarIsEmpty(Variant()));
}

}  // namespace
}  // namespace jvo
