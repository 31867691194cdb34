/*
 * Pins down how numbers, arrays and raw memory map onto each other byte by byte on a little-endian
 * machine. Conversions are checked against literal byte patterns, block copies by offsets that
 * fall inside array elements, and the raw memory calls by writing to a block and reading it back,
 * sometimes at another width. The range assertions on arrays are tested only in builds without
 * NDEBUG.
 */
#include "foundation/bit_converter.h"

#include <gtest/gtest.h>

#include "foundation/buffer_block_copy.h"
#include "foundation/marshal.h"

namespace jvo {
namespace {

TEST(BitConverter, NativeLittleEndianOrder) {
  EXPECT_EQ(BitConverter::GetBytes(uint32_t{0x01020304}), (TBytes{4, 3, 2, 1}));
  EXPECT_EQ(BitConverter::GetBytes(uint16_t{0x1234}), (TBytes{0x34, 0x12}));
  EXPECT_EQ(BitConverter::GetBytes(int64_t{-2}), (TBytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(BitConverter::GetBytes(1.0), (TBytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(BitConverter::GetBytes(1.0f), (TBytes{0, 0, 0x80, 0x3F}));
  const TBytes b{0xAA, 0x34, 0x12, 0x78, 0x56, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(BitConverter::ToUInt16(TBytes{0x34, 0x12}, 0), 0x1234);
  EXPECT_EQ(BitConverter::ToUInt16(b, 1), 0x1234);
  EXPECT_EQ(BitConverter::ToInt16(TBytes{0xFF, 0xFF}, 0), -1);
  EXPECT_EQ(BitConverter::ToInt32(b, 1), 0x56781234);
  EXPECT_EQ(BitConverter::ToInt32(b.data(), 1), 0x56781234);
  EXPECT_EQ(BitConverter::ToUInt32(TBytes{0xFF, 0xFF, 0xFF, 0xFF}, 0), 0xFFFFFFFFu);
  // The eight bytes from offset 1 are 34 12 78 56 and four zeros, so the value equals the 32-bit
  // one.
  EXPECT_EQ(BitConverter::ToInt64(b, 1), 0x56781234);
  EXPECT_EQ(BitConverter::ToDouble(BitConverter::GetBytes(-2.5), 0), -2.5);
  EXPECT_EQ(BitConverter::ToSingle(BitConverter::GetBytes(0.25f), 0), 0.25f);
  EXPECT_EQ(BitConverter::DoubleToInt64Bits(1.0), 0x3FF0000000000000);
  EXPECT_EQ(BitConverter::Int64BitsToDouble(0x4000000000000000), 2.0);
  EXPECT_TRUE(BitConverter::IsLittleEndian());
}

TEST(BufferBlockCopy, CopiesBetweenEveryKindByByteOffset) {
  // A word array whose first word has the bytes 44 33 22 11 in memory.
  const TCardinalArray words{0x11223344, 0x88776655};
  TBytes out(2);
  Buffer::BlockCopy(words, 1, out, 0, 2);
  EXPECT_EQ(out, (TBytes{0x33, 0x22}));

  TCardinalArray dst(2, 0);
  // Offsets count bytes, not elements: 2 lands in the top byte of dst[0], and 3, 4, 5 fill the low
  // three bytes of dst[1].
  Buffer::BlockCopy(TBytes{1, 2, 3, 4, 5}, 1, dst, 3, 4);
  EXPECT_EQ(dst[0], 0x02000000u);
  EXPECT_EQ(dst[1], 0x00050403u);
  TCardinalArray dst2(1, 0);
  Buffer::BlockCopy(words, 4, dst2, 0, 4);
  EXPECT_EQ(dst2[0], 0x88776655u);

  uint8_t raw[6] = {};
  Buffer::BlockCopy(TBytes{9, 8, 7}, 0, raw, 2, 3);
  EXPECT_EQ(Buffer::GetByte(raw, 3), 8);
  Buffer::SetByte(raw, 0, 5);
  TBytes back(6);
  Buffer::BlockCopy(raw, 0, back, 0, 6);
  EXPECT_EQ(back, (TBytes{5, 0, 9, 8, 7, 0}));
  Buffer::BlockCopy(raw, 2, raw, 0, 0);  // count 0: nothing
  EXPECT_EQ(raw[0], 5);
}

TEST(BufferBlockCopy, OverlappingRangesMoveAsMemmove) {
  TBytes b{1, 2, 3, 4, 5, 6};
  // A plain ascending byte loop would reread bytes it had already overwritten and give 1 2 1 2 1
  // 2.
  Buffer::BlockCopy(b, 0, b, 2, 4);
  EXPECT_EQ(b, (TBytes{1, 2, 1, 2, 3, 4}));
  Buffer::BlockCopy(b, 2, b, 0, 4);
  EXPECT_EQ(b, (TBytes{1, 2, 3, 4, 3, 4}));
}

#ifndef NDEBUG
TEST(BufferBlockCopy, DebugBuildsAssertRangesOfArrays) {
  TBytes small(4);
  const TBytes src(8);
  // Offset 1 plus count 4 needs 5 bytes where small has 4; the next line needs 9 where src has 8.
  EXPECT_THROW(Buffer::BlockCopy(src, 0, small, 1, 4), EAssertionFailed);
  EXPECT_THROW(Buffer::BlockCopy(src, 6, small, 0, 3), EAssertionFailed);
  EXPECT_THROW(Buffer::BlockCopy(src, -1, small, 0, 1), EAssertionFailed);
  EXPECT_THROW(BitConverter::ToInt32(small, 1), EAssertionFailed);
  EXPECT_THROW(Marshal::Copy(src, 5, small.data(), 4), EAssertionFailed);
}
#endif

TEST(Marshal, ReadsWritesAndStrings) {
  void* p = Marshal::AllocHGlobal(16);
  Marshal::WriteInt32(p, 1, 0x01020304);
  EXPECT_EQ(Marshal::ReadByte(p, 1), 4);
  EXPECT_EQ(Marshal::ReadInt32(p, 1), 0x01020304);
  // The double is stored as its bit pattern, not converted to the integer 2.
  Marshal::WriteInt64(p, 8, 2.0);
  EXPECT_EQ(Marshal::ReadInt64(p, 8), 0x4000000000000000);
  Marshal::WriteInt16(p, int16_t{-3});
  EXPECT_EQ(Marshal::ReadInt16(p), -3);
  Marshal::WriteIntPtr(p, 8, p);
  EXPECT_EQ(Marshal::ReadIntPtr(p, 8), p);
  // Reallocation may move the block, so p must take the result; the contents written before must
  // survive.
  p = Marshal::ReallocHGlobal(p, 4096);
  EXPECT_EQ(Marshal::ReadInt16(p), -3);
  Marshal::FreeHGlobal(p);

  const char text[] = {'a', 'b', 0, 'c', 0};
  // Length -1 stops at the first zero, while an explicit length takes exactly that many
  // characters, zeros included.
  EXPECT_EQ(Marshal::PtrToStringAnsi(text, -1), "ab");
  EXPECT_EQ(Marshal::PtrToStringAnsi(text, 3), std::string("ab\0", 3));
  const char16_t wide[] = u"xy\0z";
  EXPECT_EQ(Marshal::PtrToStringUni(wide, -1), u"xy");
  EXPECT_EQ(Marshal::PtrToStringUni(wide, 4), String(u"xy\0z", 4));
  const String empty;
  const auto* e = static_cast<const char16_t*>(Marshal::StringToHGlobalUni(empty));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], 0);
  const UTF8String s = "abc";
  EXPECT_EQ(Marshal::StringToHGlobalAnsi(s), s.c_str());  // no copy

  TBytes bytes{1, 2, 3, 4};
  uint8_t raw[2] = {};
  Marshal::Copy(bytes, 2, raw, 2);
  EXPECT_EQ(raw[1], 4);
  Marshal::Copy(raw, bytes, 0, 2);
  EXPECT_EQ(bytes, (TBytes{3, 4, 3, 4}));
  Marshal::Copy(raw, bytes, 100, 0);  // length 0: nothing, nothing checked
}

}  // namespace
}  // namespace jvo
