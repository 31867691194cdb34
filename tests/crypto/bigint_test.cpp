// TBigInteger: representation, conversions, comparisons and arithmetic edge
// cases, and the fast engine against the plain word algorithms.
#include <gtest/gtest.h>

#include <cstdio>

#include <functional>
#include <random>

#include "crypto/bigint.h"
#include "crypto/bigint_kernel_sets.h"
#include "crypto/bigint_fixture.h"
#include "crypto/bigint_reference.h"
#include "rtl/bcd.h"
#include "rtl/exception.h"

namespace jvo {
namespace {

using bigint_test::FromHex;
using bigint_test::ToHex;

const String kInvalidArgs = u"Invalid input arguments";
const String kUnderflow = u"Value negative underflow";
const String kNoInverse = u"The BigInteger value has no inverse";
const String kRadix = u"Radix must be in following range: [2..36]";
const String kNegExp = u"Only positive exponent is allowed";
// Stands for an exception type, not a message: the helpers below return it for EZeroDivide
// whatever text the exception carries.
const String kDivByZero = u"<EZeroDivide>";

TBigIntegerPtr Dec(const char* s) { return std::make_unique<TBigInteger>(Utf8ToString(s), 10); }

// Outcome: the decimal text of a result, or the error it raised (the message,
// or "<EZeroDivide>" for the division error).
String Outcome(const std::function<TBigIntegerPtr()>& f) {
  // Handlers are tried in order, so the one for EZeroDivide has to stand before the general one.
  try {
    return f()->ToString();
  } catch (const EZeroDivide&) {
    return kDivByZero;
  } catch (const Exception& e) {
    return e.Message();
  }
}

// Runs f for its error alone and drops any result. An empty string means that nothing was thrown,
// so a comparison with an error text also fails when f succeeds.
template <class F>
String ErrorOf(F f) {
  try {
    f();
  } catch (const EZeroDivide&) {
    return kDivByZero;
  } catch (const Exception& e) {
    return e.Message();
  }
  return u"";
}

// --- representation ----------------------------------------------------------

TEST(BigInteger, MachineIntegersTakeTheCanonicalWords) {
  struct Case {
    int64_t value;
    // False reads value as signed; true reads the same 64 bits as unsigned, so -1 becomes
    // 18446744073709551615.
    bool isPositive;
    // Least significant word first. A negative v is held as v + 2^(32 * count) beside the sign
    // flag, so -4294967295 is the single word 1 and -1 the single word 0xFFFFFFFF. Zero is one
    // zero word, not an empty array.
    TLongWordArr words;
    bool negative;
    const char* text;
  } cases[] = {
      {0, false, {0}, false, "0"},
      {-1, false, {0xFFFFFFFF}, true, "-1"},
      {int64_t(1) << 31, false, {0x80000000}, false, "2147483648"},
      {-(int64_t(1) << 31), false, {0x80000000}, true, "-2147483648"},
      {-(int64_t(1) << 32), false, {0, 0xFFFFFFFF}, true, "-4294967296"},
      {-(int64_t(1) << 32) + 1, false, {1}, true, "-4294967295"},
      {int64_t(1) << 32, false, {0, 1}, false, "4294967296"},
      {INT64_MIN, false, {0, 0x80000000}, true, "-9223372036854775808"},
      {-1, true, {0xFFFFFFFF, 0xFFFFFFFF}, false, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TBigInteger x(c.value, c.isPositive);
    EXPECT_EQ(x.GetData(), c.words);
    EXPECT_EQ(x.IsNegative(), c.negative);
    EXPECT_EQ(StringToUtf8(x.ToString()), c.text);
    EXPECT_TRUE(TBigInteger(x).Equal(x));
  }
}

TEST(BigInteger, TextParsingAndItsErrors) {
  // The rows fix the grammar: blanks around the number are skipped but not inside it, a minus is
  // accepted and a plus is not, and digits may be in either case. A minus with a zero value or
  // with no digits gives the underflow error. "12g" in radix 17 is 289 + 34 + 16 = 339.
  struct Case {
    const char16_t* text;
    int radix;
    const char16_t* want;  // decimal, or the error text
  } cases[] = {
      {u"  -ff\t", 16, u"-255"},
      {u"-0", 10, kUnderflow.c_str()},
      {u"-", 10, kUnderflow.c_str()},
      {u"-000", 16, kUnderflow.c_str()},
      {u"12G", 16, kInvalidArgs.c_str()},
      {u"12g", 17, u"339"},
      {u"0007", 10, u"7"},
      {u"0", 2, u"0"},
      {u"", 10, kInvalidArgs.c_str()},
      {u"   ", 10, kInvalidArgs.c_str()},
      {u"+5", 10, kInvalidArgs.c_str()},
      {u"1 2", 10, kInvalidArgs.c_str()},
      {u"zz", 36, u"1295"},
      {u"10", 37, kRadix.c_str()},
      {u"10", 1, kRadix.c_str()},
      {u"18446744073709551616", 10, u"18446744073709551616"},
      {u"-100000000000000000000000000000000", 16, u"-340282366920938463463374607431768211456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.text));
    // Outcome folds value and error into one string, so a single column covers both. A parsed
    // number is written back in decimal whatever radix it was read in.
    String got = Outcome([&] { return std::make_unique<TBigInteger>(c.text, c.radix); });
    EXPECT_EQ(StringToUtf8(got), StringToUtf8(c.want));
  }
  // Output uses upper-case digits and a separate minus sign, not the two's complement words.
  EXPECT_EQ(TBigInteger(u"-ff", 16).ToString(16), u"-FF");
  // Output has the same radix limits as parsing, checked on both sides of 2..36.
  EXPECT_EQ(ErrorOf([] { TBigInteger(255).ToString(37); }), kRadix);
  EXPECT_EQ(ErrorOf([] { TBigInteger(255).ToString(1); }), kRadix);
  EXPECT_EQ(TBigInteger(0).ToString(2), u"0");
  EXPECT_EQ(TBigInteger(35).ToString(36), u"Z");
}

TEST(BigInteger, BytesInAndOut) {
  // Bytes are read most significant first and as unsigned, so a set top bit does not make the
  // value negative.
  EXPECT_EQ(TBigInteger(TBytes{0xFF, 0xFF}).ToString(), u"65535");
  EXPECT_FALSE(TBigInteger(TBytes{0xFF, 0xFF}).IsNegative());
  EXPECT_EQ(TBigInteger(TBytes{}).ToString(), u"0");
  EXPECT_EQ(TBigInteger(TBytes{}).GetData(), TLongWordArr{0});
  // The arguments after the array are offset and count: 2 + 5 = 7 runs past the 6 bytes. The next
  // line checks a negative offset.
  EXPECT_EQ(ErrorOf([] { TBigInteger(TBytes(6), 2, 5); }), kInvalidArgs);
  EXPECT_EQ(ErrorOf([] { TBigInteger(TBytes(6), -1, 2); }), kInvalidArgs);
  // Only the five bytes from index 1 are read; the 9s on both sides would show up in the text if
  // the range were off by one.
  EXPECT_EQ(TBigInteger(TBytes{9, 1, 2, 3, 4, 5, 9}, 1, 5).ToString(16), u"102030405");
  // Leading zero bytes never reach the words.
  EXPECT_EQ(TBigInteger(TBytes{0, 0, 0, 0, 0, 1}).GetData(), TLongWordArr{1});

  TBigInteger b128(TBytes{0x00, 0x80});
  EXPECT_EQ(b128.ToString(), u"128");
  // The shortest form has no sign byte, so 128 is the single byte 0x80 even though its top bit is
  // set.
  EXPECT_EQ(b128.GetBytes(), TBytes{0x80});

  EXPECT_EQ(TBigInteger(0).GetBytes(), TBytes{0});
  // A requested length pads with zero bytes at the most significant end, and zero itself still
  // yields the full length.
  EXPECT_EQ(TBigInteger(0).GetBytes(4), TBytes(4, 0));
  EXPECT_EQ(TBigInteger(0x0102).GetBytes(8), (TBytes{0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(TBigInteger(0x0102).GetBytesLE(), (TBytes{2, 1}));
  EXPECT_EQ(TBigInteger(0).GetBytesLE(), TBytes{0});
  EXPECT_EQ(TBigInteger(0x0102030405LL).GetBytes(), (TBytes{1, 2, 3, 4, 5}));
  // 65536 needs three bytes. A length that is too small is refused instead of cutting the value,
  // and so are zero and negative lengths.
  EXPECT_EQ(ErrorOf([] { TBigInteger(65536).GetBytes(2); }), kInvalidArgs);
  EXPECT_EQ(ErrorOf([] { TBigInteger(1).GetBytes(0); }), kInvalidArgs);
  EXPECT_EQ(ErrorOf([] { TBigInteger(1).GetBytes(-2); }), kInvalidArgs);
  // A byte array has no place for a sign, so both byte orders refuse a negative value.
  EXPECT_EQ(ErrorOf([] { TBigInteger(-1).GetBytes(); }), kUnderflow);
  EXPECT_EQ(ErrorOf([] { TBigInteger(-1).GetBytesLE(); }), kUnderflow);

  // CreateFromWords takes the most significant word first, the reverse of GetData. FromWords below
  // has to turn its words round for this reason.
  auto words = TBigInteger::CreateFromWords({0x1, 0x2, 0x3});
  EXPECT_EQ(words->GetData(), (TLongWordArr{3, 2, 1}));
  EXPECT_EQ(TBigInteger::CreateFromWords({})->ToString(), u"0");
  EXPECT_EQ(TBigInteger::CreateFromWords({0, 0, 7})->GetData(), TLongWordArr{7});
}

TEST(BigInteger, LittleEndianHelpers) {
  TBytes dest(6, 0xEE);
  // The return value is the number of bytes written, here 3 from index 2 on. The 0xEE filler shows
  // that the bytes on either side are not touched.
  EXPECT_EQ(TBigInteger::PutBigIntegerLE(TBigInteger(0x010203), dest, 2), 3);
  EXPECT_EQ(dest, (TBytes{0xEE, 0xEE, 3, 2, 1, 0xEE}));
  // Three bytes from index 1 would need a fourth element. The check after the call shows that
  // nothing was written before the error.
  TBytes shortDest(3, 0xEE);
  EXPECT_EQ(ErrorOf([&] { TBigInteger::PutBigIntegerLE(TBigInteger(0x010203), shortDest, 1); }), kInvalidArgs);
  EXPECT_EQ(shortDest, TBytes(3, 0xEE));

  // The result is most significant byte first with the zero top bytes removed. A value of zero
  // keeps one byte, while an empty input stays empty.
  EXPECT_EQ(TBigInteger::GetBigIntegerLE(TBytes{3, 2, 1, 0, 0}), (TBytes{1, 2, 3}));
  EXPECT_EQ(TBigInteger::GetBigIntegerLE(TBytes{0, 0, 0}), TBytes{0});
  EXPECT_EQ(TBigInteger::GetBigIntegerLE(TBytes{}), TBytes{});
  // Offset 1 and count 4 select 3, 2, 1, 0; the last 0 is the top byte and disappears.
  EXPECT_EQ(TBigInteger::GetBigIntegerLE(TBytes{9, 3, 2, 1, 0, 9}, 1, 4), (TBytes{1, 2, 3}));
  EXPECT_EQ(ErrorOf([] { TBigInteger::GetBigIntegerLE(TBytes(4), 2, 3); }), kInvalidArgs);
}

TEST(BigInteger, PackedDecimalDigitsBecomeTheInteger) {
  // Only the digits count: the sign and the position of the decimal point are both dropped, so
  // -123.45 becomes 12345.
  EXPECT_EQ(TBigInteger(StrToBcd(u"-123.45")).ToString(), u"12345");
  EXPECT_EQ(TBigInteger(StrToBcd(u"0")).ToString(), u"0");
  EXPECT_EQ(TBigInteger(TBcd{}).ToString(), u"0");
  const char16_t* big = u"1234567890123456789012345678901234567890";
  EXPECT_EQ(TBigInteger(StrToBcd(big)).ToString(), String(big));
  TBcd full{};
  // 64 digits fill the whole fraction at two per byte, the longest number the constructor takes.
  full.Precision = 64;
  for (auto& b : full.Fraction) b = 0x99;
  EXPECT_EQ(TBigInteger(full).ToString(), String(64, u'9'));
  TBcd odd{};
  odd.Precision = 3;  // the last byte holds one digit in its high nibble
  odd.Fraction[0] = 0x12;
  odd.Fraction[1] = 0x30;
  EXPECT_EQ(TBigInteger(odd).ToString(), u"123");
  TBcd bad{};
  bad.Precision = 2;
  // The low nibble A is no decimal digit, and a precision of 2 makes it part of the number.
  bad.Fraction[0] = 0x1A;
  EXPECT_EQ(ErrorOf([&] { TBigInteger x(bad); }), kInvalidArgs);
  bad.Precision = 65;
  EXPECT_EQ(ErrorOf([&] { TBigInteger x(bad); }), kInvalidArgs);
}

TEST(BigInteger, BitsAndMachineValues) {
  TBigInteger x(0x1234567890LL);
  EXPECT_EQ(x.LongValue(), 0x1234567890ULL);
  // IntValue returns the lowest word alone, so the top byte 0x12 is lost.
  EXPECT_EQ(x.IntValue(), 0x34567890u);
  // The top byte 0x12 takes 5 bits and the four bytes under it 32, which makes 37.
  EXPECT_EQ(x.BitCount(), 37);
  EXPECT_EQ(TBigInteger(0).BitCount(), 0);
  EXPECT_EQ(TBigInteger(1).BitCount(), 1);
  EXPECT_EQ(ErrorOf([] { TBigInteger(-1).BitCount(); }), kUnderflow);
  EXPECT_EQ(TBigInteger(-1).LongValue(), 0xFFFFFFFFULL);  // the used word as it is
  // A default-constructed object has been given no value yet; these queries must read it as zero.
  EXPECT_EQ(TBigInteger().LongValue(), 0u);
  EXPECT_FALSE(TBigInteger().IsOdd());
  EXPECT_TRUE(TBigInteger().IsNegativeOrZero());
  EXPECT_TRUE(TBigInteger(0).IsNegativeOrZero());
  EXPECT_TRUE(TBigInteger(-5).IsNegativeOrZero());
  EXPECT_FALSE(TBigInteger(5).IsNegativeOrZero());
  EXPECT_TRUE(TBigInteger(5).IsOdd());
  // The lowest byte is 0x90, binary 1001 0000, so bit 4 is set and bit 3 is clear.
  EXPECT_EQ(x.GetBit(4), 1);
  EXPECT_EQ(x.GetBit(3), 0);
  // Reading outside the words gives 0 on either side, without an error. SetBit below differs: it
  // grows the number for a high index and refuses a negative one.
  EXPECT_EQ(x.GetBit(64), 0);
  EXPECT_EQ(x.GetBit(-1), 0);

  TBigInteger y(0);
  // Bit 100 lies in word 100 / 32 = 3, so the array has to grow from one word to four, with the
  // words between filled with zeros.
  y.SetBit(100);
  EXPECT_EQ(y.ToString(16), u"10000000000000000000000000");
  EXPECT_EQ(y.GetData().size(), 4u);
  y.SetBit(0);
  EXPECT_TRUE(y.IsOdd());
  EXPECT_EQ(ErrorOf([&] { y.SetBit(-1); }), kInvalidArgs);
  // Setting to zero also gives up the extra words; leaving four zero words would break the
  // canonical form that GetData is compared with.
  y.SetToZero();
  EXPECT_EQ(y.GetData(), TLongWordArr{0});
  TBigInteger empty;
  // SetBit must work on an object without any words as well: 2^33 = 8589934592.
  empty.SetBit(33);
  EXPECT_EQ(empty.ToString(), u"8589934592");
  // On a negative value SetBit sets the two's complement bit: -8 | 1 = -7,
  // and the result is canonical again: (-2^32) | 1 = -(2^32 - 1) in one word.
  TBigInteger n(-8);
  n.SetBit(0);
  EXPECT_EQ(n.ToString(), u"-7");
  TBigInteger m(-(int64_t(1) << 32));
  m.SetBit(0);
  EXPECT_EQ(m.ToString(), u"-4294967295");
  EXPECT_EQ(m.GetData().size(), 1u);
  m.SetBit(40);  // already one above the used words
  EXPECT_EQ(m.ToString(), u"-4294967295");
}

TEST(BigInteger, ComparisonsAndAssign) {
  // cmp is the sign of a - b. Several rows pair values of different word counts, because a longer
  // negative number is the smaller one: -4294967296 takes two words and -1 takes one.
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  } cases[] = {
      {"-4294967296", "-1", -1}, {"-1", "0", -1}, {"0", "0", 0}, {"4294967296", "4294967295", 1},
      {"-4294967295", "-4294967296", 1}, {"-2147483648", "-2147483649", 1}, {"18446744073709551616", "-18446744073709551616", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = Dec(c.a), b = Dec(c.b);
    // All six comparisons are derived from the one expected sign, so they cannot contradict each
    // other unnoticed.
    EXPECT_EQ(a->Less(*b), c.cmp < 0);
    EXPECT_EQ(a->Greater(*b), c.cmp > 0);
    EXPECT_EQ(a->Equal(*b), c.cmp == 0);
    EXPECT_EQ(a->NotEqual(*b), c.cmp != 0);
    EXPECT_EQ(a->LessOrEqual(*b), c.cmp <= 0);
    EXPECT_EQ(a->GreaterOrEqual(*b), c.cmp >= 0);
    // For an equal pair both operands have the same text, so it does not matter which one is
    // returned.
    EXPECT_EQ(a->Max_(*b)->ToString(), (c.cmp > 0 ? a : b)->ToString());
    EXPECT_EQ(a->Min_(*b)->ToString(), (c.cmp < 0 ? a : b)->ToString());
  }
  TBigInteger x(7);
  // Null is an ordinary unequal operand here and raises nothing, in contrast to Assign below.
  EXPECT_FALSE(x.Equal(nullptr));
  EXPECT_TRUE(x.NotEqual(nullptr));
  EXPECT_TRUE(x.Equal(x));

  TBigInteger target(99);
  // The temporary is destroyed at the end of this statement, so the check that follows also shows
  // that target keeps its own words.
  target.Assign(*Dec("-123456789012345678901234567890"));
  EXPECT_EQ(target.ToString(), u"-123456789012345678901234567890");
  // The cast selects the overload for a general TObject, which has to find out at run time that it
  // was given a TBigInteger.
  target.Assign(static_cast<const TObject*>(&x));
  EXPECT_EQ(target.ToString(), u"7");
  // An object of another type and a null pointer both raise EConvertError, and target must still
  // hold 7 afterwards.
  TObject other;
  EXPECT_THROW(target.Assign(&other), EConvertError);
  EXPECT_THROW(target.Assign(static_cast<const TObject*>(nullptr)), EConvertError);
  EXPECT_EQ(target.ToString(), u"7");
}

// --- arithmetic edge cases -----------------------------------------------------

TEST(BigInteger, ArithmeticEdgeCases) {
  using Op = std::function<TBigIntegerPtr(const TBigInteger&, const TBigInteger&)>;
  const Op add = [](auto& a, auto& b) { return a.Add(b); };
  const Op sub = [](auto& a, auto& b) { return a.Minus(b); };
  const Op mul = [](auto& a, auto& b) { return a.Mul(b); };
  // Division truncates toward zero: -7 / 2 is -3.
  const Op div = [](auto& a, auto& b) { return a.Div_(b); };
  // The remainder is never negative and the divisor's sign is ignored: -5 mod 7 is 2. With a
  // negative dividend, quotient * divisor + remainder therefore need not give the dividend back:
  // -3 * 2 + 1 = -5, not -7.
  const Op mod = [](auto& a, auto& b) { return a.Mod_(b); };
  const Op shl = [](auto& a, auto& b) { return a.Shl_(static_cast<int32_t>(b.LongValue())); };
  // Shifting right rounds down, unlike Div_: -5 shifted by 1 is -3, and -1 stays -1 for any count.
  const Op shr = [](auto& a, auto& b) { return a.Shr_(static_cast<int32_t>(b.LongValue())); };
  // The first operand is reduced first, so -3 and 10 are valid modulo 7: -3 is 4 there, and 4 * 2
  // = 8 leaves 1. A common factor with the modulus, zero included, gives the error.
  const Op inv = [](auto& a, auto& b) { return a.ModInverse(b); };
  const Op gcd = [](auto& a, auto& b) { return a.gcd(b); };
  // The bit operations see a negative number as two's complement with endless one bits above it:
  // -8 | 3 is ...11000 | ...00011 = ...11011, which is -5.
  const Op orOp = [](auto& a, auto& b) { return a.Or_(b); };
  const Op andOp = [](auto& a, auto& b) { return a.And_(b); };
  const Op xorOp = [](auto& a, auto& b) { return a.Xor_(b); };
  // Operands are decimal text, which keeps values beyond 64 bits readable. Many rows sit at 2^32
  // or 2^64, where a result gains or loses a word.
  struct Case {
    const char* name;
    Op op;
    const char* a;
    const char* b;
    String want;
  } cases[] = {
      {"add", add, "-3", "1", u"-2"},
      {"add", add, "4294967295", "1", u"4294967296"},
      {"add", add, "-4294967296", "4294967296", u"0"},
      {"add", add, "-1", "-18446744073709551615", u"-18446744073709551616"},
      {"sub", sub, "0", "4294967296", u"-4294967296"},
      {"sub", sub, "5", "5", u"0"},
      {"sub", sub, "-2147483648", "1", u"-2147483649"},
      {"mul", mul, "-4294967296", "-4294967296", u"18446744073709551616"},
      {"mul", mul, "-3", "0", u"0"},
      {"mul", mul, "-3", "7", u"-21"},
      {"div", div, "-7", "2", u"-3"},
      {"div", div, "7", "-2", u"-3"},
      {"div", div, "-7", "-2", u"3"},
      {"div", div, "1", "2", u"0"},
      {"div", div, "5", "0", kDivByZero},
      {"mod", mod, "-7", "2", u"1"},
      {"mod", mod, "-7", "-2", u"1"},
      {"mod", mod, "7", "-2", u"1"},
      {"mod", mod, "5", "7", u"5"},
      {"mod", mod, "-5", "7", u"2"},
      {"mod", mod, "-14", "7", u"0"},
      {"mod", mod, "5", "0", kDivByZero},
      {"shr", shr, "-5", "1", u"-3"},
      {"shr", shr, "-1", "100", u"-1"},
      {"shr", shr, "1", "40", u"0"},
      {"shr", shr, "-4294967296", "32", u"-1"},
      {"shl", shl, "-1", "1", u"-2"},
      {"shl", shl, "-1", "32", u"-4294967296"},
      {"shl", shl, "3", "64", u"55340232221128654848"},
      {"inv", inv, "3", "7", u"5"},
      {"inv", inv, "2", "4", kNoInverse},
      {"inv", inv, "0", "7", kNoInverse},
      {"inv", inv, "14", "7", kNoInverse},
      {"inv", inv, "1", "7", u"1"},
      {"inv", inv, "-3", "7", u"2"},
      {"inv", inv, "10", "7", u"5"},
      {"inv", inv, "3", "0", kDivByZero},
      {"gcd", gcd, "-12", "18", u"6"},
      {"gcd", gcd, "-12", "0", u"12"},
      {"gcd", gcd, "0", "0", u"0"},
      {"or", orOp, "4294967295", "18446744073709551616", u"18446744078004518911"},
      {"and", andOp, "4294967295", "18446744073709551617", u"1"},
      {"xor", xorOp, "4294967295", "4294967295", u"0"},
      {"or", orOp, "-8", "3", u"-5"},
      {"and", andOp, "-1", "12345", u"12345"},
      {"xor", xorOp, "-1", "0", u"-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.a + " " + c.b);
    auto a = Dec(c.a), b = Dec(c.b);
    // Taken before the call, so that an operation which changes one of its operands in place is
    // noticed.
    const String before = a->ToString() + u"/" + b->ToString();
    EXPECT_EQ(StringToUtf8(Outcome([&] { return c.op(*a, *b); })), StringToUtf8(c.want));
    EXPECT_EQ(a->ToString() + u"/" + b->ToString(), before);  // operands unchanged
  }
  // Canonical forms of results: -2^32 uses two words, -1 one.
  EXPECT_EQ(Dec("0")->Minus(*Dec("4294967296"))->GetData(), (TLongWordArr{0, 0xFFFFFFFF}));
  EXPECT_EQ(Dec("-2")->Add(1)->GetData(), TLongWordArr{0xFFFFFFFF});
  // The sum cancels completely and must shrink to one zero word with no sign left; negating zero
  // must not create a negative zero either.
  EXPECT_EQ(Dec("-4294967296")->Add(*Dec("4294967296"))->GetData(), TLongWordArr{0});
  EXPECT_EQ(TBigInteger(0).Negate()->GetData(), TLongWordArr{0});
  EXPECT_EQ(TBigInteger(-5).Abs()->ToString(), u"5");
  // The int64_t casts choose the overloads for machine integers, which have to treat a negative
  // operand like the full-size ones do.
  EXPECT_EQ(TBigInteger(10).Mod_(int64_t(-3))->ToString(), u"1");
  EXPECT_EQ(TBigInteger(10).Mul(int64_t(-3))->ToString(), u"-30");
  EXPECT_EQ(TBigInteger(10).Minus(int64_t(-3))->ToString(), u"13");

  TBigInteger h(-5);
  // Shr_1 changes the object itself and rounds down like Shr_: half of -5 is -2.5 and becomes -3.
  h.Shr_1();
  EXPECT_EQ(h.ToString(), u"-3");
  TBigInteger g(9);
  g.Shr_1();
  EXPECT_EQ(g.ToString(), u"4");
  TBigInteger x(0xF0);
  // The operand has three words and the object only one, so the object must grow before the upper
  // words are combined.
  x.XorSelf(*Dec("18446744073709551616"));
  EXPECT_EQ(x.ToString(16), u"100000000000000F0");
}

TEST(BigInteger, ModPowEdgeCases) {
  // The modulus counts by its absolute value. Exponent 0 gives 1 even for base 0, yet modulus 1
  // turns that into 0. A negative base is refused with the same text as a negative exponent. In
  // the last row 5000 mod 497 = 30, and 30^3 = 27000 leaves 162.
  struct Case {
    const char* base;
    const char* exp;
    const char* mod;
    String want;
  } cases[] = {
      {"4", "13", "497", u"445"},
      {"4", "13", "-497", u"445"},
      {"4", "0", "497", u"1"},
      {"0", "0", "497", u"1"},
      {"0", "5", "497", u"0"},
      {"4", "-1", "497", kNegExp},
      {"-4", "3", "497", kNegExp},
      {"4", "13", "0", kDivByZero},
      {"4", "13", "1", u"0"},
      {"4", "0", "1", u"0"},
      {"4", "0", "-1", u"0"},
      {"5000", "3", "497", u"162"},  // base above the modulus
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + "^" + c.exp + " mod " + c.mod);
    auto b = Dec(c.base), e = Dec(c.exp), m = Dec(c.mod);
    EXPECT_EQ(StringToUtf8(Outcome([&] { return b->ModPow(*e, *m); })), StringToUtf8(c.want));
  }
  // Even moduli take the Barrett path; compare with repeated multiplication.
  for (const char* mod : {"1024", "4294967296", "18446744073709551618", "340282366920938463463374607431768211456"}) {
    SCOPED_TRACE(mod);
    auto m = Dec(mod);
    // Holds 3^e mod m at the top of each round. It starts as 3^0 = 1 and is multiplied only after
    // the comparison.
    TBigIntegerPtr acc = std::make_unique<TBigInteger>(1);
    TBigInteger base(3);
    // 3^70 has 111 bits, so the powers wrap round the first three moduli and stay below the last,
    // 2^128.
    for (int e = 0; e <= 70; ++e) {
      EXPECT_TRUE(base.ModPow(TBigInteger(e), *m)->Equal(*acc)) << "e=" << e;
      acc = acc->Mul(base)->Mod_(*m);
    }
  }
}

TEST(BigInteger, BarrettReductionNeedsAPreparedModulus) {
  TBigInteger n(497);
  // The modulus must carry its precomputed constant. Both the reduction and the modular product
  // refuse it without one rather than computing it on the fly.
  EXPECT_EQ(ErrorOf([&] { TBigInteger(1000).BarrettReduction(n); }), kInvalidArgs);
  EXPECT_EQ(ErrorOf([&] { TBigInteger(10).ModMul(TBigInteger(100), n); }), kInvalidArgs);
  EXPECT_EQ(ErrorOf([] { TBigInteger(0).PrepareForBarrettReduction(); }), kDivByZero);
  n.PrepareForBarrettReduction();
  n.PrepareForBarrettReduction();  // once is enough; a second call does nothing
  // 1000 - 2 * 497 = 6, and 10 * 100 is the same 1000 for ModMul.
  EXPECT_EQ(TBigInteger(1000).BarrettReduction(n)->ToString(), u"6");
  EXPECT_EQ(TBigInteger(10).ModMul(TBigInteger(100), n)->ToString(), u"6");
  // Outside 0 .. b^(2k) the result is still Self mod n.
  EXPECT_EQ(TBigInteger(-1000).BarrettReduction(n)->ToString(), u"491");
  // 10^24 takes 80 bits, more than the 64 that b^(2k) allows for this one-word modulus.
  EXPECT_EQ(Dec("1000000000000000000000000")->BarrettReduction(n)->ToString(),
            Dec("1000000000000000000000000")->Mod_(n)->ToString());
  // Clearing brings back the unprepared state, so the same call is refused again.
  n.ClearPrepared();
  EXPECT_EQ(ErrorOf([&] { TBigInteger(1000).BarrettReduction(n); }), kInvalidArgs);

  // A two-word modulus and a value whose Barrett estimate is two too small,
  // so the final loop subtracts n twice.
  auto n2 = Dec("4294968276");
  n2->PrepareForBarrettReduction();
  EXPECT_EQ(Dec("330444294656468376676572016189902946303")->BarrettReduction(*n2)->ToString(), u"459746767");
}

// --- primality and random values ---------------------------------------------

TEST(BigInteger, ProbablePrimes) {
  // The sign is ignored, so -7 counts as prime, but -1 does not. 561 = 3 * 11 * 17 is a Carmichael
  // number, which a plain Fermat test passes for every base coprime to it, and 4294967297 = 641 *
  // 6700417.
  struct Case {
    int64_t value;
    bool prime;
  } cases[] = {{2, true},     {3, true},      {7, true},     {1999, true},      {2003, true},  {-7, true},
               {0, false},    {1, false},     {4, false},    {2001, false},     {-1, false},   {561, false},
               {3215031751LL, false},  // strong pseudoprime to the bases 2, 3, 5 and 7
               {4294967291LL, true},   {4294967297LL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(TBigInteger(c.value).IsProbablePrime(10), c.prime);
  }
  // Without rounds, trial division alone decides (and passes what it cannot catch).
  EXPECT_TRUE(TBigInteger(2003LL * 2011).IsProbablePrime(0));
  // The same product with rounds: now the Rabin-Miller test has to find it composite, through
  // IsProbablePrime and when called directly.
  EXPECT_FALSE(TBigInteger(2003LL * 2011).IsProbablePrime(10));
  EXPECT_FALSE(TBigInteger::RabinMillerTest(TBigInteger(2003LL * 2011), 10));
  // Called directly, the test gets no help from trial division and must handle 1, 3 and even
  // numbers itself.
  EXPECT_TRUE(TBigInteger::RabinMillerTest(TBigInteger(3), 10));
  EXPECT_FALSE(TBigInteger::RabinMillerTest(TBigInteger(1), 10));
  EXPECT_FALSE(TBigInteger::RabinMillerTest(TBigInteger(1000000), 10));
}

TEST(BigInteger, RandomValuesOfExactBitLengths) {
  // The values are random, so each property is checked on several draws.
  for (int i = 0; i < 20; ++i) {
    TBigInteger x;
    // The top bit is always set, so the length is exact: bit 32 is the lowest bit of the second
    // word, and that word must be 1.
    x.GenRandomBits(33, SystemRandom());
    ASSERT_EQ(x.GetData().size(), 2u);
    EXPECT_EQ(x.GetData()[1], 1u);
    // The same object is reused for a shorter value and must drop its second word. Its top bit is
    // set now and must not be read as a sign.
    x.GenRandomBits(32, SystemRandom());
    ASSERT_EQ(x.GetData().size(), 1u);
    EXPECT_NE(x.GetData()[0] & 0x80000000u, 0u);
    EXPECT_FALSE(x.IsNegative());
    // One bit that has to be set leaves only the value 1.
    x.GenRandomBits(1, SystemRandom());
    EXPECT_EQ(x.ToString(), u"1");
  }
  TBigInteger y;
  EXPECT_EQ(ErrorOf([&] { y.GenRandomBits(8, nullptr); }), u"Internal Error");
  EXPECT_EQ(ErrorOf([&] { y.GenRandomBits(0, SystemRandom()); }), kInvalidArgs);
  // A prepared modulus forgets its constant when its value is replaced.
  TBigInteger m(497);
  m.PrepareForBarrettReduction();
  m.GenRandomBits(64, SystemRandom());
  EXPECT_EQ(ErrorOf([&] { TBigInteger(5).BarrettReduction(m); }), kInvalidArgs);

  // A confidence of 0 or below must not lower the demand: the result still has to pass 40 rounds,
  // whereas IsProbablePrime(0) above lets 2003 * 2011 through.
  for (int confidence : {10, 0, -1}) {
    auto p = TBigInteger::GenPseudoPrime(64, confidence, SystemRandom());
    EXPECT_EQ(p->BitCount(), 64);
    EXPECT_TRUE(p->IsOdd());
    EXPECT_TRUE(p->IsProbablePrime(40));
  }
  // Two bits with the top one set allow 2 and 3, and 3 is the odd one. One bit leaves only 1,
  // which is no prime, so that length is refused.
  EXPECT_EQ(TBigInteger::GenPseudoPrime(2, 5, SystemRandom())->ToString(), u"3");
  EXPECT_EQ(ErrorOf([] { TBigInteger::GenPseudoPrime(1, 5, SystemRandom()); }), kInvalidArgs);
  EXPECT_EQ(ErrorOf([] { TBigInteger::GenPseudoPrime(64, 5, nullptr); }), u"Internal Error");
}

// --- the fast engine against the plain word algorithms -----------------------

bigint_ref::W RandomWords(std::mt19937_64& rng, size_t n) {
  bigint_ref::W w(n);
  for (auto& x : w) {
    // Half of the words are extreme values. They cause long carries, zero digits and corrected
    // quotient estimates, which evenly random words would hardly ever do.
    switch (rng() % 6) {
      case 0: x = 0; break;
      case 1: x = 0xFFFFFFFF; break;
      case 2: x = 0x80000000; break;
      default: x = static_cast<uint32_t>(rng());
    }
  }
  // Keeps the top word non-zero, so the result has exactly n words. The top bit is set in about
  // half of the cases, which varies the normalising shift of a division. For n = 0 the result is
  // empty, that is zero.
  if (n) w.back() |= rng() % 2 ? 0x80000000u : 1u;
  bigint_ref::Trim(w);
  return w;
}

TBigIntegerPtr FromWords(const bigint_ref::W& w) { return TBigInteger::CreateFromWords(bigint_ref::W(w.rbegin(), w.rend())); }

// TBigInteger stores zero as one zero word and the plain algorithms as an empty vector; trimming
// makes the two comparable. The sign is not looked at.
bigint_ref::W ToWords(const TBigInteger& x) {
  bigint_ref::W w = x.GetData();
  bigint_ref::Trim(w);
  return w;
}

// Every engine test runs on each big-integer kernel set.
class BigIntegerEngine : public bigint_test::KernelSetTest {};
JVO_INSTANTIATE_KERNEL_SETS(BigIntegerEngine);

TEST_P(BigIntegerEngine, MulAndDivideAgreeWithThePlainAlgorithms) {
  // The fixed seed gives every kernel set the same operands, and a failure can be repeated.
  std::mt19937_64 rng(20260101);
  // Sizes around both Karatsuba thresholds (24 limbs on the BMI2/ADX rows,
  // 40 on the portable ones) and several levels above them.
  const size_t sizes[] = {1, 2, 3, 7, 31, 47, 48, 49, 64, 79, 80, 81, 120, 160, 257, 400};
  // All pairs are formed, so very uneven lengths such as 400 by 1 occur in both orders.
  for (size_t an : sizes) {
    for (size_t bn : sizes) {
      SCOPED_TRACE(std::to_string(an) + "x" + std::to_string(bn) + " words");
      auto a = RandomWords(rng, an), b = RandomWords(rng, bn);
      if (b.empty()) b = {1};
      auto x = FromWords(a), y = FromWords(b);
      EXPECT_EQ(ToWords(*x->Mul(*y)), bigint_ref::Mul(a, b));
      // Passing the object as its own operand checks squaring separately from the general product.
      EXPECT_EQ(ToWords(*x->Mul(*x)), bigint_ref::Mul(a, a));
      bigint_ref::W q, r;
      bigint_ref::DivMod(a, b, q, r);
      EXPECT_EQ(ToWords(*x->Div_(*y)), q);
      EXPECT_EQ(ToWords(*x->Mod_(*y)), r);
      // And with a product plus a remainder, so the quotient has many words.
      auto p = bigint_ref::Mul(a, b);
      // a * b + (b - 1) has quotient a and the largest possible remainder, so one quotient digit
      // too many or too few shows at once.
      auto big = FromWords(p)->Add(*FromWords(b)->Minus(1));
      bigint_ref::DivMod(ToWords(*big), b, q, r);
      EXPECT_EQ(ToWords(*big->Div_(*y)), q);
      EXPECT_EQ(ToWords(*big->Mod_(*y)), r);
    }
  }
}

TEST_P(BigIntegerEngine, ModPowAgreesWithBarrettSquareAndMultiply) {
  std::mt19937_64 rng(42);
  for (size_t mw : {1, 2, 3, 8, 16, 33, 64}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(mw) + " words, round " + std::to_string(round));
      auto m = RandomWords(rng, mw);
      if (round % 2) m[0] |= 1; else m[0] &= ~1u;  // odd: Montgomery; even: Barrett
      // Changing bit 0 can leave a one-word modulus at 0 or 1, while the plain ModPow needs at
      // least 2.
      if (m.size() == 1 && m[0] < 2) m[0] = 3;
      // One word longer than the modulus, so the base has to be reduced before the first
      // multiplication.
      auto base = RandomWords(rng, mw + 1);
      // Round 3 takes an exponent as long as the modulus, the other rounds one to three words.
      auto exp = RandomWords(rng, round == 3 ? mw : 1 + rng() % 3);
      auto want = bigint_ref::ModPow(base, exp, m);
      EXPECT_EQ(ToWords(*FromWords(base)->ModPow(*FromWords(exp), *FromWords(m))), want);
    }
  }
}

TEST_P(BigIntegerEngine, ModPowSecretAgreesForEveryExponentLength) {
  // The secret entry point has one path for all exponents, short ones (the
  // lengths the public entry point gives a sliding window), zero, and ones
  // longer than the modulus included.
  std::mt19937_64 rng(1234);
  for (size_t mw : {1, 2, 5, 16, 32, 33}) {
    for (size_t ew : {size_t(0), size_t(1), size_t(2), size_t(3), mw, mw + 2}) {
      SCOPED_TRACE(std::to_string(mw) + " modulus words, " + std::to_string(ew) + " exponent words");
      auto m = RandomWords(rng, mw);
      // The secret path takes odd moduli only. The next line lifts a one-word modulus of 1 to 3,
      // as the plain ModPow needs at least 2.
      m[0] |= 1;
      if (m.size() == 1 && m[0] < 3) m[0] = 3;
      auto base = RandomWords(rng, mw + 1);
      auto exp = ew == 0 ? bigint_ref::W{} : RandomWords(rng, ew);
      auto want = bigint_ref::ModPow(base, exp, m);
      EXPECT_EQ(ToWords(*FromWords(base)->ModPowSecret(*FromWords(exp), *FromWords(m))), want);
    }
  }
  struct Case {
    const char *base, *exp, *mod;
    String want;
  } cases[] = {
      {"4", "13", "497", u"445"},     {"4", "13", "-497", u"445"},  {"4", "0", "497", u"1"},
      {"4", "13", "1", u"0"},         {"4", "13", "0", kDivByZero}, {"4", "-1", "497", kNegExp},
      {"4", "13", "496", kInvalidArgs},  // even: no constant-time path, refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + "^" + c.exp + " mod " + c.mod);
    auto b = Dec(c.base), e = Dec(c.exp), m = Dec(c.mod);
    EXPECT_EQ(StringToUtf8(Outcome([&] { return b->ModPowSecret(*e, *m); })), StringToUtf8(c.want));
  }
}

// A secret exponent with a public bound shorter than the modulus (a DSA
// nonce below q): every exponent length up to the bound gives the plain
// result, on the moduli of the wide kernels too, and one bit more than the
// bound is refused rather than cut.
TEST_P(BigIntegerEngine, ModPowSecretWithExponentBound) {
  std::mt19937_64 rng(977);
  for (size_t mw : {1, 5, 32, 64}) {
    for (int32_t bound : {1, 31, 64, 160, 224, 256}) {
      // Bounds longer than the modulus are left out: a one-word modulus is tested with 1 and 31
      // only, a five-word one up to 160.
      if (static_cast<size_t>(bound) > 32 * mw) continue;
      auto m = RandomWords(rng, mw);
      m[0] |= 1;
      // Fixes the modulus at its full bit length.
      m[mw - 1] |= 0x80000000u;
      auto mm = FromWords(m);
      const auto base = RandomWords(rng, mw);
      // Rounded up to whole words: 31 bits take one word, 160 take five.
      const size_t boundWords = (static_cast<size_t>(bound) + 31) / 32;
      for (int shape = 0; shape < 4; ++shape) {
        SCOPED_TRACE(std::to_string(mw) + " modulus words, bound " + std::to_string(bound) + ", shape " +
                     std::to_string(shape));
        // 0, 1, a random one below the bound, and all bound bits set.
        bigint_ref::W exp;
        if (shape == 1) exp = {1};
        if (shape >= 2) {
          exp = shape == 2 ? RandomWords(rng, boundWords) : bigint_ref::W(boundWords, 0xFFFFFFFFu);
          // Clears the bits above the bound in the top word: bound 31 keeps 0x7FFFFFFF. Multiples
          // of 32 are skipped because their mask would be 0 and wipe a word that belongs to the
          // exponent.
          if (bound % 32 != 0) exp.back() &= (1u << (bound % 32)) - 1;
        }
        EXPECT_EQ(ToWords(*FromWords(base)->ModPowSecret(*FromWords(exp), *mm, bound)),
                  bigint_ref::ModPow(base, exp, m));
      }
      bigint_ref::W over(boundWords + 1, 0);
      // Sets bit number bound alone, giving 2^bound, the smallest value that is too long. For 64
      // this is the lowest bit of the third word, which is why the vector has one word to spare.
      over[static_cast<size_t>(bound) / 32] = 1u << (bound % 32);
      EXPECT_EQ(StringToUtf8(Outcome([&] { return FromWords(base)->ModPowSecret(*FromWords(over), *mm, bound); })),
                StringToUtf8(kInvalidArgs));
    }
  }
  EXPECT_EQ(StringToUtf8(Outcome([&] { return Dec("4")->ModPowSecret(*Dec("13"), *Dec("497"), -1); })),
            StringToUtf8(kInvalidArgs));
}

// Two secret exponentiations at once (the halves of an RSA private
// operation): moduli of one size and one length run interleaved, others one
// after the other; either way each result is the single one's, and the
// errors are the single ones'.
TEST_P(BigIntegerEngine, ModPowSecretPairAgreesWithTheSingleOnes) {
  std::mt19937_64 rng(4242);
  struct Shape {
    // Modulus and exponent words of the first half, then of the second. The shapes include unequal
    // exponents, unequal moduli and an exponent longer than its modulus.
    size_t mw1, ew1, mw2, ew2;
  } shapes[] = {{32, 32, 32, 32}, {64, 64, 64, 64}, {32, 31, 32, 3}, {32, 32, 34, 34}, {32, 40, 32, 32}, {5, 5, 5, 5}};
  for (const auto& sh : shapes) {
    SCOPED_TRACE(std::to_string(sh.mw1) + "/" + std::to_string(sh.ew1) + " and " + std::to_string(sh.mw2) + "/" +
                 std::to_string(sh.ew2) + " words");
    auto m1 = RandomWords(rng, sh.mw1), m2 = RandomWords(rng, sh.mw2);
    m1[0] |= 1, m2[0] |= 1;
    m1.back() |= 0x80000000u, m2.back() |= 0x80000000u;
    // Only the first base is longer than its modulus, so the two halves need not start with the
    // same kind of operand.
    auto b1 = RandomWords(rng, sh.mw1 + 1), b2 = RandomWords(rng, sh.mw2);
    auto e1 = RandomWords(rng, sh.ew1), e2 = RandomWords(rng, sh.ew2);
    TBigIntegerPtr r1, r2;
    TBigInteger::ModPowSecretPair(*FromWords(b1), *FromWords(e1), *FromWords(m1), *FromWords(b2), *FromWords(e2),
                                  *FromWords(m2), r1, r2);
    EXPECT_EQ(ToWords(*r1), bigint_ref::ModPow(b1, e1, m1));
    EXPECT_EQ(ToWords(*r2), bigint_ref::ModPow(b2, e2, m2));
  }
  // Only the second half varies. The first is a valid 3^5 mod 497 = 243, so any error must come
  // from the second.
  struct Case {
    const char *b2, *e2, *n2;
    String want;
  } cases[] = {
      {"4", "13", "497", u"445"}, {"4", "13", "1", u"0"},       {"4", "13", "496", kInvalidArgs},
      {"4", "-1", "497", kNegExp}, {"4", "13", "0", kDivByZero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.b2) + "^" + c.e2 + " mod " + c.n2);
    // One result starts as null and the other as 7, so a partial write on failure would be seen in
    // either.
    TBigIntegerPtr r1, r2 = Dec("7");
    String got = ErrorOf([&] {
      TBigInteger::ModPowSecretPair(*Dec("3"), *Dec("5"), *Dec("497"), *Dec(c.b2), *Dec(c.e2), *Dec(c.n2), r1, r2);
    });
    // No error: both results are checked, and the second takes the place of the message for the
    // common comparison below.
    if (got.empty()) {
      EXPECT_EQ(r1->ToString(), u"243");
      got = r2->ToString();
    } else {
      EXPECT_EQ(r1, nullptr);  // left as they were
      EXPECT_EQ(r2->ToString(), u"7");
    }
    EXPECT_EQ(StringToUtf8(got), StringToUtf8(c.want));
  }
}

TEST_P(BigIntegerEngine, BarrettReductionAgreesWithThePlainAlgorithm) {
  std::mt19937_64 rng(7);
  for (size_t k : {1, 2, 5, 17, 64}) {
    auto n = RandomWords(rng, k);
    if (n.size() == 1 && n[0] < 2) n[0] = 2;
    // Prepared once and then used for all 50 values, as a caller with a fixed modulus would do.
    auto nn = FromWords(n);
    nn->PrepareForBarrettReduction();
    bigint_ref::W b2k(2 * n.size() + 1, 0);
    b2k.back() = 1;
    bigint_ref::W mu, rem;
    bigint_ref::DivMod(b2k, n, mu, rem);
    for (int i = 0; i < 50; ++i) {
      // At most 2k words, so x stays below b^(2k), the range in which the plain BarrettReduce is
      // valid.
      auto x = RandomWords(rng, 1 + rng() % (2 * n.size()));
      EXPECT_EQ(ToWords(*FromWords(x)->BarrettReduction(*nn)), bigint_ref::BarrettReduce(x, n, mu));
    }
  }
}

// The inverse, checked by its defining product: random values of many
// lengths, values whose first quotient is huge (1 and 2 under a long
// modulus), whose quotients are all 1 (neighbouring Fibonacci numbers) or
// start with 1 (m-2), and values sharing a factor with the modulus.
TEST_P(BigIntegerEngine, ModInverseSatisfiesItsProduct) {
  std::mt19937_64 rng(99);
  auto check = [](const bigint_ref::W& a, const bigint_ref::W& m) {
    auto x = FromWords(a)->ModInverse(*FromWords(m));
    const bigint_ref::W xw = ToWords(*x);
    // The product alone would accept x + m too; the result must also be the reduced one.
    EXPECT_LT(bigint_ref::Cmp(xw, m), 0);
    EXPECT_EQ(bigint_ref::Mod(bigint_ref::Mul(a, xw), m), bigint_ref::W{1});
  };
  for (size_t mw : {1, 2, 3, 4, 7, 32, 33, 64, 128}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(mw) + " words, round " + std::to_string(round));
      auto m = RandomWords(rng, mw);
      m[0] |= 1;
      if (m.size() == 1 && m[0] < 3) m[0] = 3;
      auto a = bigint_ref::Mod(RandomWords(rng, mw), m);
      // Zero has no inverse, so it is replaced before the test.
      if (a.empty()) a = {1};
      a[0] |= 1;  // odd, so 2 is no common factor ...
      // Setting bit 0 can raise a to m itself: m = 7 and a = 6 give 7. Such a value is replaced by
      // 1.
      if (bigint_ref::Cmp(a, m) >= 0) a = bigint_ref::W{1};
      bool coprime = true;
      try {
        check(a, m);
      } catch (const Exception& e) {
        // ... but another may be: then the product must not reach 1.
        EXPECT_EQ(e.Message(), kNoInverse);
        coprime = false;
      }
      // The random pair had a common factor; the special values are then left to the other rounds.
      if (!coprime) continue;
      check(bigint_ref::W{1}, m);
      // m is odd, so 2 and m - 2 both have inverses: for m = 7 they are 4 and 3, as 2 * 4 = 8 and
      // 5 * 3 = 15 both leave 1.
      if (mw > 1) check(bigint_ref::W{2}, m);
      if (mw > 1) check(bigint_ref::Sub(m, bigint_ref::W{2}), m);
    }
  }
  // Neighbouring Fibonacci numbers: every quotient is 1.
  bigint_ref::W f0{1}, f1{2};
  // Each step moves the pair one place along the sequence. After 2000 steps the numbers have about
  // 1390 bits, so the inverse needs a very long chain of small quotients.
  for (int i = 0; i < 2000; ++i) {
    bigint_ref::W f2 = FromWords(f0)->Add(*FromWords(f1))->GetData();
    bigint_ref::Trim(f2);
    // f1 must move down before it is overwritten; the other order would lose it.
    f0 = std::move(f1);
    f1 = std::move(f2);
  }
  check(f0, f1);
  // A shared factor: no inverse.
  auto m = RandomWords(rng, 40);
  m[0] |= 1;
  // 3 * m shares the short factor 3 with the first operand below and the long factor m with the
  // second, so both sizes of common factor are covered.
  auto m3 = bigint_ref::Mul(m, bigint_ref::W{3});
  EXPECT_EQ(ErrorOf([&] { FromWords(bigint_ref::W{3})->ModInverse(*FromWords(m3)); }), kNoInverse);
  EXPECT_EQ(ErrorOf([&] { FromWords(m)->ModInverse(*FromWords(m3)); }), kNoInverse);
}

// Operands that carry through every limb: all-ones moduli and bases one
// below them, moduli with only the top and bottom bits set, at limb counts
// the fused Montgomery step takes (multiples of four) and ones it leaves to
// the rows. The fast and portable results must both equal the plain ones.
TEST_P(BigIntegerEngine, CarryHeavyOperands) {
  struct Shape {
    const char* name;
    std::function<bigint_ref::W(size_t)> make;
  };
  // As a modulus this is 2^(32w) - 1, and as an exponent it has every bit set.
  auto ones = [](size_t w) { return bigint_ref::W(w, 0xFFFFFFFFu); };
  // The value 2^(32w - 1) + 1: odd, as the Montgomery path needs, with only zero bits between its
  // two ones.
  auto topAndOne = [](size_t w) {
    bigint_ref::W x(w, 0);
    x[0] = 1;
    x[w - 1] = 0x80000000u;
    return x;
  };
  // x must not be smaller than k. Taking 2 from the second modulus borrows through all its words
  // and leaves 2^(32w - 1) - 1.
  auto minus = [](bigint_ref::W x, uint32_t k) {
    return bigint_ref::Sub(x, bigint_ref::W{k});
  };
  const Shape moduli[] = {{"all ones", ones}, {"top and one", topAndOne}};
  for (size_t words : {8, 16, 32, 34, 64}) {
    for (const auto& shape : moduli) {
      SCOPED_TRACE(std::to_string(words) + " words, modulus " + shape.name);
      const bigint_ref::W m = shape.make(words);
      auto mm = FromWords(m);
      // m - 1 is -1 modulo m, and all exponents below are odd, so each of its powers must be m - 1
      // again.
      for (const bigint_ref::W& base :
           {minus(m, 1), minus(m, 2), ones(words / 2), bigint_ref::W{2}, bigint_ref::W{1}, bigint_ref::W{0}}) {
        auto bb = FromWords(base);
        EXPECT_EQ(ToWords(*bb->Mul(*bb)), bigint_ref::Mul(base, base));
        EXPECT_EQ(ToWords(*bb->Mul(*mm)), bigint_ref::Mul(base, m));
        // Public exponents: one bit, 65537 and the longest one the sliding window takes.
        for (const bigint_ref::W& pub : {bigint_ref::W{1}, bigint_ref::W{65537}, ones(2)})
          EXPECT_EQ(ToWords(*bb->ModPow(*FromWords(pub), *mm)), bigint_ref::ModPow(base, pub, m));
        // Every bit is set, so the secret path meets the highest digit value throughout the
        // exponent.
        const bigint_ref::W full = ones(words);
        EXPECT_EQ(ToWords(*bb->ModPowSecret(*FromWords(full), *mm)), bigint_ref::ModPow(base, full, m));
      }
    }
  }
}

}  // namespace
}  // namespace jvo
