/*
 * Checks a byte sequence laid over two linked memory segments, and the read stream on top of it.
 * Each byte's value follows from its place in the stream, so a test can tell from content alone
 * whether a slice, walk or read landed where it should. Most sequences start near the end of the
 * first segment to make operations cross the boundary at 4096. Refusals are compared by message,
 * which tells which argument was rejected.
 */
#include "tls/byte_sequence.h"

#include <gtest/gtest.h>

#include <numeric>

#include "pki/sc_error.h"
#include "foundation/utility_exceptions.h"
#include "tls/memory_pool.h"

namespace jvo {
namespace {

// Two segments of 4096 and 100 written bytes; byte i of the stream is i % 251.
class TwoSegments : public testing::Test {
 protected:
  void SetUp() override {
    first.SetMemory(GlobalMemoryPool()->Rent(4096));
    second.SetMemory(GlobalMemoryPool()->Rent(4096));
    for (int i = 0; i < 4096; ++i) first.AvailableMemory().Data[i] = static_cast<uint8_t>(i % 251);
    for (int i = 0; i < 100; ++i) second.AvailableMemory().Data[i] = static_cast<uint8_t>((4096 + i) % 251);
    first.SetEnd(4096);
    second.SetEnd(100);
    first.SetNext(&second);
  }
  // Members are destroyed in reverse order, second before first, so the link is cut while both
  // still exist.
  void TearDown() override { first.SetNext(nullptr); }

  static uint8_t At(int64_t stream) { return static_cast<uint8_t>(stream % 251); }

  TBufferSegment first, second;
};

// Returns a marker text when nothing is thrown, which keeps that case apart from an exception with
// an empty message. Exceptions of other types pass through and fail the test.
template <class F>
String ArgumentMessage(F f) {
  try {
    f();
  } catch (const ArgumentException& e) {
    return e.Message();
  }
  return u"<no exception>";
}

TEST_F(TwoSegments, TryGetWalksThePiecesOnce) {
  // The first segment gives 4096 - 4000 = 96 bytes and the second 100, together 196.
  TByteSequence seq(&first, 4000, &second, 100);
  EXPECT_EQ(seq.Length(), 196);
  EXPECT_FALSE(seq.IsSingleSegment());
  EXPECT_EQ(seq.First().Count, 96);
  // TryGet moves p on to the next piece; a null segment in p means that the last piece has been
  // handed out.
  TSequencePosition p = seq.Start();
  TMemoryView v;
  ASSERT_TRUE(seq.TryGet(p, v));
  EXPECT_EQ(v.Count, 96);
  EXPECT_EQ(v.Ptr()[0], At(4000));
  ASSERT_TRUE(seq.TryGet(p, v));
  EXPECT_EQ(v.Count, 100);
  EXPECT_EQ(p.Segment, nullptr);
  EXPECT_FALSE(seq.TryGet(p, v));
  EXPECT_EQ(v.Count, 0);
  const TBytes all = seq.ToArray();
  ASSERT_EQ(all.size(), 196u);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], At(4000 + static_cast<int64_t>(i))) << i;
  // The value is 4098 % 251 = 82, which occurs in this range just once, at index 2 of the second
  // segment.
  EXPECT_EQ(seq.PositionOf(At(4098)).Segment, &second);
  EXPECT_EQ(seq.PositionOf(At(4098)).Index, 2);
  EXPECT_EQ(seq.PositionOf(200).Segment, nullptr);  // 4000..4195 mod 251 skips 180..234
}

TEST_F(TwoSegments, ConstructionRefusesPositionsOutsideTheSegments) {
  // In turn: a negative index, no start segment, an end past the 100 written bytes, an end before
  // the start, and segments in the wrong order.
  EXPECT_THROW(TByteSequence(&first, -1, &second, 0), ArgumentException);
  EXPECT_THROW(TByteSequence(nullptr, 0, &second, 0), ArgumentException);
  EXPECT_THROW(TByteSequence(&first, 0, &second, 101), ArgumentException);
  EXPECT_THROW(TByteSequence(&first, 10, &first, 9), ArgumentException);
  EXPECT_THROW(TByteSequence(&second, 0, &first, 10), ArgumentException);
  // A position from elsewhere cannot reach bytes outside the sequence.
  TByteSequence seq(&first, 4000, &second, 50);
  // Index 60 is within the segment's written bytes but past this sequence's end at 50, so the
  // check has to use the sequence's bounds, not the segment's.
  TSequencePosition outside{&second, 60};
  TMemoryView v;
  EXPECT_EQ(ArgumentMessage([&] { seq.TryGet(outside, v); }), SPositionOutOfRange);
  TSequencePosition before{&first, 10};
  EXPECT_EQ(ArgumentMessage([&] { seq.TryGet(before, v); }), SPositionOutOfRange);
}

TEST_F(TwoSegments, SlicesCheckTheirArguments) {
  TByteSequence seq(&first, 4000, &second, 100);  // 196 bytes
  struct Case {
    int64_t start, count;
    const char16_t* error;  // null: succeeds
  };
  // Count 2 at 95 takes one byte from each segment. Start 197 exceeds the length of 196, and 100 +
  // 97 = 197 overruns it by one, so the message names Count; a negative value names both
  // arguments.
  const Case cases[] = {{0, 196, nullptr},  {96, 100, nullptr}, {196, 0, nullptr},       {95, 2, nullptr},
                        {197, 0, u"Start"}, {100, 97, u"Count"}, {-1, 0, u"Start, Count"}, {0, -1, u"Start, Count"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.count);
    if (c.error == nullptr) {
      auto s = seq.Slice(c.start, c.count);
      EXPECT_EQ(s->Length(), c.count);
      const TBytes bytes = s->ToArray();
      for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], At(4000 + c.start + static_cast<int64_t>(i)));
    } else {
      EXPECT_EQ(ArgumentMessage([&] { seq.Slice(c.start, c.count); }), c.error);
    }
  }
  // Offset 96 is the boundary, and it resolves to the start of the second segment rather than the
  // end of the first.
  const TSequencePosition mid = seq.GetPosition(96);
  EXPECT_EQ(mid.Segment, &second);
  EXPECT_EQ(mid.Index, 0);
  EXPECT_EQ(seq.Slice(10, mid)->Length(), 86);
  // Offset 97 lies one byte behind mid, so the slice would end before it starts.
  EXPECT_EQ(ArgumentMessage([&] { seq.Slice(97, mid); }), u"Start");
  EXPECT_EQ(ArgumentMessage([&] { seq.Slice(0, TSequencePosition{&second, -1}); }), u"EndPos");
  EXPECT_EQ(ArgumentMessage([&] { seq.Slice(0, TSequencePosition{&first, 3}); }), SPositionOutOfRange);
  EXPECT_EQ(seq.Slice(mid, 100)->Length(), 100);
  // Behind mid there are 196 - 96 = 100 bytes, so 101 is one too many.
  EXPECT_EQ(ArgumentMessage([&] { seq.Slice(mid, 101); }), u"Count");
  EXPECT_EQ(ArgumentMessage([&] { seq.Slice(mid, -1); }), u"Count");
  EXPECT_EQ(seq.Slice(seq.GetPosition(1), mid)->Length(), 95);
  EXPECT_EQ(ArgumentMessage([&] { seq.Slice(mid, seq.GetPosition(1)); }), SPositionOutOfRange);
  EXPECT_EQ(seq.Slice(mid)->Length(), 100);
  // A default position, with no segment, counts as the start of the sequence.
  EXPECT_EQ(seq.Slice(TSequencePosition{})->Length(), 196);
  EXPECT_EQ(seq.Slice(int64_t{0})->Length(), 196);
  EXPECT_EQ(ArgumentMessage([&] { seq.Slice(int64_t{-1}); }), u"Start");
  EXPECT_EQ(ArgumentMessage([&] { seq.GetPosition(197); }), u"");  // runs out in the end segment
  EXPECT_EQ(ArgumentMessage([&] { seq.GetPosition(101, mid); }), u"Offset");
  EXPECT_EQ(ArgumentMessage([&] { seq.GetPosition(-1); }), u"Offset");
  EXPECT_EQ(seq.GetPosition(4, mid).Index, 4);
  EXPECT_EQ(ArgumentMessage([&] { seq.GetPosition(0, TSequencePosition{&first, 1}); }), SPositionOutOfRange);
}

TEST_F(TwoSegments, SingleSegmentEdges) {
  TByteSequence seq(&first, 0, &first, 10);
  EXPECT_TRUE(seq.IsSingleSegment());
  // 5 + 8 = 13 passes the end at 10, although the segment itself holds written bytes there.
  EXPECT_EQ(ArgumentMessage([&] { seq.Slice(5, 8); }), u"Count");
  auto rest = seq.Slice(5, 5);  // reaches exactly the end
  EXPECT_EQ(rest->Length(), 5);
  EXPECT_EQ(rest->End(), seq.End());
  EXPECT_TRUE(seq.Slice(10, 0)->IsEmpty());
  TByteSequence none(&first, 7, &first, 7);
  EXPECT_TRUE(none.ToArray().empty());
}

TEST_F(TwoSegments, ChainThatEndsEarlyIsReported) {
  TBufferSegment stray;
  stray.SetMemory(GlobalMemoryPool()->Rent(10));
  // A running index of 5000 places stray behind first, so construction succeeds. The walk then
  // follows first to second and runs out of links without meeting stray.
  stray.SetRunningIndex(5000);
  TByteSequence seq(&first, 0, &stray, 0);  // stray is not linked behind first
  EXPECT_THROW(seq.ToArray(), InvalidOperationException);
}

TEST_F(TwoSegments, ReadStreamCrossesSegmentsAndSeeksWithinTheLength) {
  // Six bytes from the first segment and 20 from the second make 26, so buf[6] below is the first
  // byte of the second.
  TByteSequence seq(&first, 4090, &second, 20);
  TSequenceReadStream stream(&seq);
  EXPECT_EQ(stream.GetSize(), 26);
  uint8_t buf[30];
  EXPECT_EQ(stream.Read(buf, 10), 10);
  EXPECT_EQ(buf[6], At(4096));
  // After 10 of 26 bytes 16 are left, so the read is short; the next one returns 0 at the end.
  EXPECT_EQ(stream.Read(buf, 30), 16);
  EXPECT_EQ(buf[15], At(4115));
  EXPECT_EQ(stream.Read(buf, 30), 0);
  EXPECT_EQ(stream.Seek(3, TSeekOrigin::soBeginning), 3);
  EXPECT_EQ(stream.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], At(4093));
  EXPECT_EQ(stream.Seek(26, TSeekOrigin::soBeginning), 26);  // exactly the length: allowed
  try {
    stream.Seek(27, TSeekOrigin::soBeginning);
    FAIL();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), 251);
    EXPECT_EQ(e.Message(), u"Position can not be more than Size");
  }
  EXPECT_THROW(stream.Seek(1, TSeekOrigin::soEnd), EScError);
  // Adding this to a position above zero overflows 64 bits, so it must be refused and not wrap to
  // a negative position.
  EXPECT_THROW(stream.Seek(INT64_MAX, TSeekOrigin::soCurrent), EScError);
  // A negative offset is an argument error even from the end, where it would point inside the
  // stream.
  EXPECT_EQ(ArgumentMessage([&] { stream.Seek(-1, TSeekOrigin::soEnd); }), u"Offset");
  EXPECT_EQ(stream.Seek(0, TSeekOrigin::soEnd), 26);
  EXPECT_THROW(stream.Write(buf, 1), Exception);
  EXPECT_EQ(ArgumentMessage([] { TSequenceReadStream s(nullptr); }), u"ReadOnlySequence");
}

}  // namespace
}  // namespace jvo
