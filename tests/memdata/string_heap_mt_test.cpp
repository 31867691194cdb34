// The string heap with its lock on: a filling thread allocates and releases
// buffers while the owner's thread shares and releases others.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "memdata/string_heap.h"

namespace jvo {
namespace {

TEST(StringHeapThreads, LockedHeapServesTwoThreads) {
  TStringHeap heap;
  heap.SetThreadSafety(true);
  constexpr int kCount = 20000;
  std::vector<void*> shared(kCount, nullptr);
  std::atomic<int> filled{0};
  std::thread filler([&] {
    for (int i = 0; i < kCount; ++i) {
      void* p = heap.NewBuf(1 + i % 300);
      std::memset(p, 0x11, 1);
      void* scratch = heap.NewBuf(1 + (i * 13) % 500);
      heap.DisposeBuf(scratch);
      shared[i] = p;
      filled.store(i + 1, std::memory_order_release);
    }
  });
  int done = 0;
  while (done < kCount) {
    const int avail = filled.load(std::memory_order_acquire);
    for (; done < avail; ++done) {
      heap.AddRef(shared[done]);
      heap.DisposeBuf(shared[done]);
      heap.DisposeBuf(shared[done]);
    }
  }
  filler.join();
  heap.SetThreadSafety(false);
  // Every buffer went back: a new buffer of each class comes from a list.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(TStringHeap::BufRefWord(shared[i]), 100);
}

}  // namespace
}  // namespace jvo
