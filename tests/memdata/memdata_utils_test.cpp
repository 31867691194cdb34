// Bounded text lengths over raw buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A text slot's whole length through its tail, in rooms on both sides of
// the length the tail unit holds itself (255 bytes), for values with a zero
// unit at the start, inside and at the end, and none, over a room that held
// another value before: TextUnits gives the length written, and the first
// zero unit (where zero-terminated readers stop) stays where it was.
template <class Unit>
void CheckTextTails(std::initializer_list<int32_t> rooms) {
  for (const int32_t room : rooms) {
    for (int32_t length = 0; length < room; length += length < 8 || length > room - 8 ? 1 : 37) {
      for (const int32_t zeroAt : {-1, 0, length / 2, length - 1}) {
        SCOPED_TRACE("room " + std::to_string(room) + ", length " + std::to_string(length) + ", zero at " +
                     std::to_string(zeroAt));
        if (zeroAt >= length) continue;
        // The room held a value with zeros and its tail first.
        std::vector<Unit> slot(size_t(room), Unit(7));
        slot[1 % size_t(room)] = 0;
        mdutil::EndText<Unit>(slot.data(), room, room - 1);
        for (int32_t i = 0; i < length; ++i) slot[size_t(i)] = Unit('a' + i % 26);
        if (zeroAt >= 0) slot[size_t(zeroAt)] = 0;
        slot[size_t(length)] = 0;
        mdutil::EndText<Unit>(slot.data(), room, length);
        EXPECT_EQ(mdutil::TextUnits<Unit>(slot.data(), room), length);
        EXPECT_EQ(mdutil::TextUnits<Unit>(slot.data(), room), length);
        mdutil::ClearTextTail<Unit>(slot.data(), room);  // a zero-terminated writer's tail
        EXPECT_EQ(mdutil::TextUnits<Unit>(slot.data(), room), zeroAt >= 0 ? zeroAt : length);
        int32_t first = 0;
        while (first < room && slot[size_t(first)] != 0) ++first;
        EXPECT_EQ(first, zeroAt >= 0 ? zeroAt : length);
      }
    }
  }
}

TEST(MemDataUtils, TextTailsKeepTheWholeLength) {
  CheckTextTails<uint8_t>({1, 2, 3, 11, 254, 255, 256, 257, 260, 301});
  CheckTextTails<uint16_t>({1, 2, 3, 11, 301});
}

}  // namespace
}  // namespace jvo
