#include "foundation/memory_stream.h"

#include <gtest/gtest.h>

#include "rtl/exception.h"

namespace jvo {
namespace {

TEST(MemoryStream, FreshStreamIsEmpty) {
  MemoryStream ms(100);
  EXPECT_EQ(ms.Length(), 0);
  EXPECT_EQ(ms.Position(), 0);
  TBytes buf(10);
  EXPECT_EQ(ms.Read(buf, 0, 10), 0);
  EXPECT_NE(ms.GetBuffer(), nullptr);
  MemoryStream none(0);
  EXPECT_EQ(none.GetBuffer(), nullptr);
}

TEST(MemoryStream, WriteSeekReadAndToArray) {
  MemoryStream ms(0);
  ms.Write(TBytes{1, 2, 3, 4, 5, 6}, 1, 5);
  EXPECT_EQ(ms.Length(), 5);
  EXPECT_EQ(ms.Seek(2, 2), 3);  // from the end, counted back
  EXPECT_EQ(ms.ReadByte(), 5);
  EXPECT_EQ(ms.ToArray(), (TBytes{2, 3, 4, 5}));  // the first Position bytes
  EXPECT_EQ(ms.Seek(0, 0), 0);
  EXPECT_TRUE(ms.ToArray().empty());
  EXPECT_EQ(ms.Seek(100, 1), 5);  // clamped to Length
  EXPECT_EQ(ms.Seek(-100, 1), 0);
  EXPECT_EQ(ms.Seek(3, 7), 0);  // unknown origin keeps Position
  TBytes buf(8, 0);
  EXPECT_EQ(ms.Read(buf, 2, 100), 5);
  EXPECT_EQ(buf, (TBytes{0, 0, 2, 3, 4, 5, 6, 0}));
  EXPECT_EQ(ms.Read(buf, 0, 1), 0);
  EXPECT_THROW(ms.ReadByte(), ERangeError);
  ms.Seek(0, 0);
  EXPECT_THROW(ms.Read(buf, 6, 3), ERangeError);  // destination too short
  EXPECT_THROW(ms.Write(buf, 7, 2), ERangeError);
  EXPECT_EQ(ms.Position(), 0);
}

TEST(MemoryStream, LengthAndPositionGrowth) {
  MemoryStream ms(0);
  ms.SetPosition(10);
  EXPECT_EQ(ms.Length(), 10);
  ms.WriteByte(7);
  EXPECT_EQ(ms.Length(), 11);
  ms.SetLength(4);
  EXPECT_EQ(ms.Position(), 11);  // SetLength does not move Position
  EXPECT_EQ(ms.Seek(0, 1), 4);   // the next Seek clamps it
  // Writing the stream's own bytes while it grows.
  MemoryStream self(4);
  self.Write(TBytes{1, 2, 3, 4}, 0, 4);
  self.Write(self.GetBuffer(), 0, 4);
  EXPECT_EQ(self.ToArray(), (TBytes{1, 2, 3, 4, 1, 2, 3, 4}));
  ms.Close();
  EXPECT_EQ(ms.Length(), 0);
  EXPECT_EQ(ms.GetBuffer(), nullptr);
  ms.WriteByte(1);
  EXPECT_EQ(ms.ToArray(), TBytes{1});
}

}  // namespace
}  // namespace jvo
