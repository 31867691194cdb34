#include "foundation/normalize_bcd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

namespace jvo {
namespace {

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

bool Same(const TBcd& a, const TBcd& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(NormalizeBcd, RescalesKeepingTheDecimalPoint) {
  const TBcd v = Make(5, 2, false, {1, 2, 3, 4, 5});  // 123.45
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
  for (auto [in, precision, scale] : {std::tuple{v, 65, 0}, {v, -1, 0}, {v, 4, 5}, {v, 64, 64}, {v, 3, -1},
                                       {bad, 10, 2}}) {
    TBcd out = Make(1, 0, false, {7});
    const TBcd before = out;
    EXPECT_FALSE(NormalizeBcd(in, out, precision, scale));
    EXPECT_TRUE(Same(out, before));
  }
}

}  // namespace
}  // namespace jvo
