// The pool shared by threads: record stores on several threads fill and
// close at once; every chunk is handed to one owner at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "memdata/mem_pool.h"

namespace jvo {
namespace {

TEST(MemPoolThreads, ChunksHaveOneOwnerAtATime) {
  TMemPool pool(64 * 1024);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &faults, t] {
      for (int r = 0; r < kRounds; ++r) {
        const size_t size = 256 + 64 * static_cast<size_t>(r % 3);
        std::vector<uint8_t*> mine;
        for (int k = 0; k < 8; ++k) {
          auto* p = static_cast<uint8_t*>(pool.Take(size));
          std::memset(p, t + 1, size);
          mine.push_back(p);
        }
        std::this_thread::yield();
        for (uint8_t* p : mine) {
          if (p[0] != t + 1 || p[size - 1] != t + 1) ++faults[t];
          pool.Give(p, size);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
  EXPECT_LE(pool.CachedBytes(), pool.Limit());
}

}  // namespace
}  // namespace jvo
