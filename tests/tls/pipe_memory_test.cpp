/*
 * Unit tests for pooled memory blocks, bounds-checked views, segments linked into one running
 * stream, and a stack of segments. Refusals are mostly checked by exception text, through a helper
 * that turns a throw into a string, so a test can tell which argument was blamed. The segment test
 * rents its blocks from the global pool, while the pool tests mainly use a pool of their own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/utility_exceptions.h"
#include "tls/buffer_segment.h"
#include "tls/memory_pool.h"
#include "tls/memory_view.h"

namespace jvo {
namespace {

// Returns the message of the ArgumentException that f throws, or a marker text when nothing is
// thrown; other exceptions pass through and fail the test.
template <class F>
String PipeArgumentMessage(F f) {
  try {
    f();
  } catch (const ArgumentException& e) {
    return e.Message();
  }
  return u"<no exception>";
}

TEST(MemoryPool, RentRoundsToSizeClassesAndPoolsOnlyClassBlocks) {
  struct Case {
    int32_t request;
    int32_t size;
    int cls;  // -1: never pooled
  };
  // Requests round up to 4096, 16384, 32768 or 65536: 20000 passes 16384 and so gets 32768, class
  // 2. 65537 is above the largest class, so it gets exactly its own size and is not kept on
  // return.
  const Case cases[] = {{0, 4096, 0},      {1, 4096, 0},      {4096, 4096, 0},   {4097, 16384, 1},
                        {16384, 16384, 1}, {20000, 32768, 2}, {65536, 65536, 3}, {65537, 65537, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TMemoryPool pool;
    TMemoryBlock b = pool.Rent(c.request);
    ASSERT_NE(b.Data, nullptr);
    EXPECT_EQ(b.Size, c.size);
    pool.Return(b);
    for (int k = 0; k < TMemoryPool::ClassCount; ++k) EXPECT_EQ(pool.PooledCount(k), k == c.cls ? 1 : 0);
    if (c.cls >= 0) {
      // Last in, first out: the same block comes back.
      TMemoryBlock again = pool.Rent(c.request);
      EXPECT_EQ(again.Data, b.Data);
      pool.Return(again);
    }
  }
  TMemoryPool pool;
  EXPECT_EQ(PipeArgumentMessage([&] { pool.Rent(-1); }), u"Size");
  pool.Return(TMemoryBlock{});  // nothing to return: ignored
}

TEST(MemoryPool, KeepsSixtyFourBlocksPerClassAndWipesWhatComesBack) {
  TMemoryPool pool;
  TMemoryBlock blocks[65];
  for (auto& b : blocks) {
    b = pool.Rent(100);
    std::memset(b.Data, 0xA5, static_cast<size_t>(b.Size));
  }
  // Returned only after the 65 rents are done; returning inside the first loop would hand the same
  // block out again and never reach the limit.
  for (auto& b : blocks) pool.Return(b);
  EXPECT_EQ(pool.PooledCount(0), 64);  // the 65th was freed
  // A pooled block no longer holds what its last renter wrote.
  TMemoryBlock reused = pool.Rent(1);
  for (int32_t i = 0; i < reused.Size; ++i) ASSERT_EQ(reused.Data[i], 0) << i;
  pool.Return(reused);
  EXPECT_NE(GlobalMemoryPool(), nullptr);
}

TEST(MemoryRef, SliceAndSearchCheckEveryRange) {
  uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const TMemoryView view{bytes, 0, 10};
  struct Case {
    int32_t start, count;
    bool ok;
  };
  const Case slices[] = {{0, 10, true}, {10, 0, true}, {5, 5, true}, {11, 0, false},
                         {5, 6, false}, {-1, 1, false}, {0, -1, false}};
  for (const Case& c : slices) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.count);
    if (c.ok) {
      const TMemoryView s = TMemoryRef::Slice(view, c.start, c.count);
      EXPECT_EQ(s.Offset, c.start);
      EXPECT_EQ(s.Count, c.count);
    } else {
      // The message is Offset even when only the count is bad, as with 5,6 where 5 + 6 = 11 passes
      // the end at 10.
      EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::Slice(view, c.start, c.count); }), u"Offset");
    }
  }
  EXPECT_EQ(TMemoryRef::Slice(view, 10).Count, 0);
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::Slice(view, 11); }), u"Offset");

  // tail holds the values 4 to 9 and results count from its start, so 7 is found at 3 while 2 lies
  // before it.
  const TMemoryView tail = TMemoryRef::Slice(view, 4);
  EXPECT_EQ(TMemoryRef::IndexOf(tail, 7), 3);
  EXPECT_EQ(TMemoryRef::IndexOf(tail, 2), -1);
  // Arguments are start, count, value, and the result counts from start: the searched window holds
  // 5 and 6, so 6 is at 1 and 7 is outside.
  EXPECT_EQ(TMemoryRef::IndexOf(tail, 1, 2, 6), 1);
  EXPECT_EQ(TMemoryRef::IndexOf(tail, 1, 2, 7), -1);
  EXPECT_EQ(TMemoryRef::IndexOf(TMemoryView{}, 0), -1);
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::IndexOf(tail, 2, 5, 0); }), u"Count");
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::IndexOf(tail, 7, 0, 0); }), u"Offset");
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::IndexOf(TMemoryView{bytes, 0, -3}, 0); }), u"Memory");
}

TEST(MemoryRef, CopiesRefuseShortDestinationsAndMissingMemory) {
  uint8_t src[6] = {1, 2, 3, 4, 5, 6};
  uint8_t dst[6] = {};
  const TMemoryView s{src, 2, 4};
  TMemoryRef::CopyTo(s, TMemoryView{dst, 1, 5});
  EXPECT_EQ(std::memcmp(dst + 1, src + 2, 4), 0);
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::CopyTo(s, TMemoryView{dst, 0, 3}); }), u"Destination too short");
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::CopyTo(TMemoryView{}, TMemoryView{dst, 0, 3}); }), u"Memory");
  // src has only 6 bytes, so the length of 7 must be refused before any copying.
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::CopyFrom(src, 7, TMemoryView{dst, 0, 6}); }),
            u"Destination too short");
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::CopyFrom(nullptr, 1, TMemoryView{dst, 0, 6}); }), u"Memory");
  uint8_t out[4] = {};
  TMemoryRef::CopyInto(s, 1, out, 3);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[2], 6);
  // Ranges outside the view are refused rather than read.
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::CopyInto(s, 2, out, 3); }), u"Count");
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::CopyInto(s, 5, out, 0); }), u"Offset");
  EXPECT_EQ(PipeArgumentMessage([&] { TMemoryRef::CopyInto(s, 0, nullptr, 1); }), u"Memory");
}

TEST(BufferSegment, EndIsBoundedAndNextRenumbersTheChain) {
  TBufferSegment a, b, c;
  a.SetMemory(GlobalMemoryPool()->Rent(100));
  b.SetMemory(GlobalMemoryPool()->Rent(100));
  c.SetMemory(GlobalMemoryPool()->Rent(100));
  EXPECT_EQ(a.WritableBytes(), 4096);
  a.SetEnd(4096);
  EXPECT_EQ(a.WritableBytes(), 0);
  EXPECT_EQ(a.Memory().Count, 4096);
  EXPECT_THROW(a.SetEnd(4097), ArgumentException);
  EXPECT_THROW(a.SetEnd(-1), ArgumentException);
  b.SetEnd(10);
  // Linking b to c first means the later a.SetNext must renumber past b: b starts at 4096 and c at
  // 4096 + 10 = 4106.
  b.SetNext(&c);
  a.SetNext(&b);
  EXPECT_EQ(b.RunningIndex(), 4096);
  EXPECT_EQ(c.RunningIndex(), 4106);
  // A stream position is RunningIndex plus index: 4106 + 4 - 96 = 4014 here, and 4096 + 5 - 4000 =
  // 101 below.
  EXPECT_EQ(TBufferSegment::Distance(&a, 96, &c, 4), 4014);
  EXPECT_EQ(TBufferSegment::Distance(4000, &b, 5), 101);
  a.SetNext(nullptr);
  b.SetNext(nullptr);
  c.Reset();
  EXPECT_EQ(c.Block().Data, nullptr);
  EXPECT_EQ(c.RunningIndex(), 0);
  EXPECT_EQ(c.AvailableMemory().Count, 0);
}

TEST(SegmentStack, GrowsByDoublingAndPopsLastInFirstOut) {
  TSegmentStack stack(1);
  // A request for 1 still gives 4 slots, so the fifth push below is what doubles the capacity to
  // 8.
  EXPECT_EQ(stack.Capacity(), 4);
  TBufferSegment* s = nullptr;
  EXPECT_FALSE(stack.Pop(s));
  TBufferSegment* pushed[5];
  for (auto*& p : pushed) {
    p = new TBufferSegment();
    stack.Push(p);
  }
  EXPECT_EQ(stack.Capacity(), 8);
  ASSERT_TRUE(stack.Pop(s));
  EXPECT_EQ(s, pushed[4]);
  // Push hands the segment to the stack and Pop gives it back, so the popped one is the test's to
  // delete.
  delete s;
  EXPECT_EQ(stack.Count(), 4);  // the rest are freed by the stack
}

}  // namespace
}  // namespace jvo
