/*
 * Checks a bounds-checked reader that consumes a byte array front to back and calls a handler
 * supplied by the caller when data runs out. The handler here throws a private type, so a passing
 * test shows that the failure came through it and not from some other error.
 */
#include "foundation/byte_reader.h"

#include <gtest/gtest.h>

#include <functional>

namespace jvo {
namespace {

struct EShort {};
void FailShort() { throw EShort{}; }

TEST(ByteReader, ReadsInOrderBothByteOrders) {
  const TBytes data{1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  TByteReader r(data, &FailShort);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(r.U16(), 0x0203);
  EXPECT_EQ(r.U24(), 0x040506u);
  EXPECT_EQ(r.U32(), 0x0708090Au);
  EXPECT_EQ(r.U16LE(), 0x0C0B);
  EXPECT_EQ(r.U32LE(), 0x100F0E0Du);
  EXPECT_TRUE(r.Empty());
  r.ExpectEnd();
}

// Each kind of read that runs past the end fails with the caller's error.
TEST(ByteReader, ShortReadsFailWithTheCallersError) {
  // Each read gets a fresh reader over the single byte 3. ExpectEnd belongs here for the opposite
  // reason: it fails because that byte is still unread.
  const std::function<void(TByteReader&)> reads[] = {
      [](TByteReader& r) { r.U16(); },        [](TByteReader& r) { r.U24(); },
      [](TByteReader& r) { r.U32(); },        [](TByteReader& r) { r.U32LE(); },
      [](TByteReader& r) { r.Bytes(4); },     [](TByteReader& r) { r.Skip(4); },
      [](TByteReader& r) { r.Sub(4); },       [](TByteReader& r) { r.Copy(SIZE_MAX); },
      [](TByteReader& r) { r.Prefixed8(); },  // 3 announced, none left
      [](TByteReader& r) { r.Prefixed16(); }, [](TByteReader& r) { r.ExpectEnd(); },
      [](TByteReader& r) { (void)r.At(4); },
  };
  const TBytes data{0x03};
  for (size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(i);
    TByteReader r(data, &FailShort);
    EXPECT_THROW(reads[i](r), EShort);
  }
}

// A length inside a length-prefixed part cannot reach past that part, even
// where the outer data would have the bytes.
TEST(ByteReader, PrefixedPartsConfineWhatIsInside) {
  // The prefix 0 3 confines part to 2 AA BB, and its own prefix 2 confines inner to AA BB, leaving
  // r at CC DD.
  const TBytes data{0, 3, 2, 0xAA, 0xBB, 0xCC, 0xDD};
  TByteReader r(data, &FailShort);
  TByteReader part = r.Prefixed16();
  EXPECT_EQ(part.Remaining(), 3u);
  TByteReader inner = part.Prefixed8();
  const auto rest = inner.Rest();
  EXPECT_EQ(TBytes(rest.begin(), rest.end()), (TBytes{0xAA, 0xBB}));
  EXPECT_EQ(part.Remaining(), 0u);
  EXPECT_EQ(r.U16(), 0xCCDD);

  // The inner prefix asks for 5 bytes but only AA remains in the two-byte part, although the outer
  // array does hold five more.
  const TBytes overlongData{0, 2, 5, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  TByteReader overlong(overlongData, &FailShort);
  TByteReader tight = overlong.Prefixed16();
  EXPECT_THROW(tight.Prefixed8(), EShort);
}

}  // namespace
}  // namespace jvo
