// Bounded text lengths over raw buffers.
#include <gtest/gtest.h>

#include "memdata/memdata_utils.h"

namespace jvo {
namespace {

TEST(MemDataUtils, StrLenAStopsAtTheZeroOrTheBound) {
  struct Case {
    const char* Text;
    int MaxLen;
    int Expected;
  };
  // "abc\0def" is read no further than the bound or the first zero.
  static const char kBuf[] = {'a', 'b', 'c', 0, 'd', 'e', 'f', 0};
  const Case cases[] = {
      {nullptr, -1, 0},  {nullptr, 5, 0}, {"", -1, 0},   {"", 4, 0},      {kBuf, -1, 3}, {kBuf, 8, 3},
      {kBuf, 3, 3},      {kBuf, 2, 2},    {kBuf, 0, 0},  {kBuf + 4, 3, 3}, {kBuf + 4, -1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mdutil::StrLenA(c.Text, c.MaxLen), c.Expected)
        << (c.Text == nullptr ? "null" : c.Text) << " bound " << c.MaxLen;
  }
}

}  // namespace
}  // namespace jvo
