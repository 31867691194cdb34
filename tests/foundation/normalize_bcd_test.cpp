/*
 * Checks that a packed decimal can be brought to a requested precision and scale, and that
 * BcdInForm accepts a value only when that step would not alter it. Make builds inputs and
 * expected values digit by digit, and Same compares them byte for byte. Fixed cases cover lossy,
 * lossless, in-place and refused requests; a generated sweep then ties BcdInForm to NormalizeBcd.
 */
#include "foundation/normalize_bcd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace jvo {
namespace {

// Packs two digits to a byte, the first in the high nibble: {1, 2, 3} gives 0x12, 0x30. The sign
// is bit 0x80 beside the scale. Digits are ORed in, so this relies on a new TBcd starting zeroed.
TBcd Make(int precision, int scale, bool negative, std::initializer_list<int> digits) {
  TBcd b;
  b.Precision = static_cast<uint8_t>(precision);
  b.SignSpecialPlaces = static_cast<uint8_t>(scale | (negative ? 0x80 : 0));
  int k = 0;
  for (int d : digits) {
    b.Fraction[k / 2] |= static_cast<uint8_t>((k & 1) ? d : d << 4);
    ++k;
  }
  return b;
}

// Compares whole structures, so digits left behind past the precision count as a difference too.
bool Same(const TBcd& a, const TBcd& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(NormalizeBcd, RescalesKeepingTheDecimalPoint) {
  const TBcd v = Make(5, 2, false, {1, 2, 3, 4, 5});  // 123.45
  // A false ok here still comes with a written result: the digits that fit are stored and the
  // return value reports that a nonzero one was lost.
  const struct {
    int precision, scale;
    bool ok;
    TBcd expected;
  } cases[] = {
      {4, 1, false, Make(4, 1, false, {1, 2, 3, 4})},        // 123.4, a 5 lost
      {6, 3, true, Make(6, 3, false, {1, 2, 3, 4, 5, 0})},   // 123.450
      {3, 0, false, Make(3, 0, false, {1, 2, 3})},           // 123
      {7, 2, true, Make(7, 2, false, {0, 0, 1, 2, 3, 4, 5})},  // leading zeros come in
      {4, 2, false, Make(4, 2, false, {2, 3, 4, 5})},        // 23.45, the 1 lost
      {5, 2, true, v},
      {64, 2, true, Make(64, 2, false, {0})},  // checked digit by digit below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.precision << "," << c.scale);
    TBcd out;
    EXPECT_EQ(NormalizeBcd(v, out, c.precision, c.scale), c.ok);
    if (c.precision == 64) {
      EXPECT_EQ(out.Precision, 64);
      EXPECT_EQ(BcdScale(out), 2);
      // With scale 2, 62 of the 64 digits stand before the point, so 123.45 fills positions 59 to
      // 63 with 1 to 5.
      for (int k = 0; k < 64; ++k) EXPECT_EQ(BcdDigit(out, k), k < 59 ? 0 : k - 58) << k;
      continue;
    }
    EXPECT_TRUE(Same(out, c.expected)) << StringToUtf8(BcdToStr(out));
  }
}

TEST(NormalizeBcd, KeepsTheSignAndDropsLeadingZerosWithoutLoss) {
  const TBcd v = Make(6, 2, true, {0, 0, 1, 2, 3, 4});  // -0012.34
  TBcd out;
  EXPECT_TRUE(NormalizeBcd(v, out, 4, 2));
  EXPECT_TRUE(Same(out, Make(4, 2, true, {1, 2, 3, 4})));
  EXPECT_TRUE(NormalizeBcd(out, out, 5, 3));  // in place
  EXPECT_TRUE(Same(out, Make(5, 3, true, {1, 2, 3, 4, 0})));
}

TEST(NormalizeBcd, UnrepresentableRequestsLeaveTheOutputUntouched) {
  const TBcd v = Make(5, 2, false, {1, 2, 3, 4, 5});
  TBcd bad = v;
  bad.Precision = 200;  // would read past the digits
  // In turn: precision above 64, negative precision, scale above precision, scale above 63,
  // negative scale, and an input with an impossible precision.
  for (auto [in, precision, scale] : {std::tuple{v, 65, 0}, {v, -1, 0}, {v, 4, 5}, {v, 64, 64}, {v, 3, -1},
                                       {bad, 10, 2}}) {
    TBcd out = Make(1, 0, false, {7});
    const TBcd before = out;
    EXPECT_FALSE(NormalizeBcd(in, out, precision, scale));
    EXPECT_TRUE(Same(out, before));
  }
}

TEST(NormalizeBcd, BcdInFormOnlyWhereNormalizingChangesNothing) {
  // Inputs around the cases the test looks at: precision and scale equal to
  // the request or off by one, a stray nibble or byte past the precision,
  // the special flag, the sign; every request from 0 to 66 digits.
  uint32_t seed = 12345;
  // The fixed seed makes each run generate the same inputs, so a failing combination can be
  // repeated.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  int inForm = 0;
  for (int precision = 0; precision <= 66; ++precision)
    for (int scale = 0; scale <= std::min(precision, 63) + 1; ++scale)
      for (int variant = 0; variant < 24; ++variant) {
        TBcd in{};
        in.Precision = static_cast<uint8_t>(variant % 5 == 4 ? precision + 1 : precision);
        const int inScale = variant % 7 == 6 ? scale + 1 : scale;
        // The scale has six bits, so a scale of 64 is stored as 0.
        in.SignSpecialPlaces = static_cast<uint8_t>((inScale & 0x3F) | (variant & 1 ? 0x80 : 0) |
                                                    (variant % 11 == 10 ? 0x40 : 0));
        // The stored precision can reach 67, but only 64 digits have room.
        const int digits = std::min<int>(in.Precision, 64);
        for (int k = 0; k < digits; ++k)
          in.Fraction[k / 2] |= static_cast<uint8_t>((k & 1) ? next() % 10 : (next() % 10) << 4);
        if (variant % 3 == 2 && digits < 64) {
          // Picks a position from digits to 63; the digits < 64 test above also keeps the modulus
          // from being zero.
          const int k = digits + static_cast<int>(next() % static_cast<uint32_t>(64 - digits));
          in.Fraction[k / 2] |= static_cast<uint8_t>((k & 1) ? 1 : 0x10);  // a stray digit past the precision
        }
        if (!BcdInForm(in, precision, scale)) continue;
        ++inForm;
        TBcd out{};
        // Marker bytes show whether a refused request wrote to the output.
        out.Precision = 0xA5;
        out.Fraction[7] = 0xA5;
        const TBcd untouched = out;
        if (NormalizeBcd(in, out, precision, scale))
          EXPECT_TRUE(Same(out, in)) << "precision " << precision << " scale " << scale << " variant " << variant;
        else
          EXPECT_TRUE(Same(out, untouched)) << "precision " << precision << " scale " << scale;
      }
  // Without this count the sweep would also pass if BcdInForm returned false for everything.
  EXPECT_GT(inForm, 1000);  // the clean inputs were recognised
  // A value as the server's decimal(18,4) gives it.
  EXPECT_TRUE(BcdInForm(Make(18, 4, true, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1}), 18, 4));
}

}  // namespace
}  // namespace jvo
