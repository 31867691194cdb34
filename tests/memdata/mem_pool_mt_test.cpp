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

TEST(MemPoolThreads, LargeFillsOnSeveralThreadsKeepTheirBytes) {
  // Large results filling at once: pages are faulted in ahead by the helper
  // thread, regions are mapped ahead, and emptied ones go idle or back to
  // the system (after the helper's queue is drained) while other threads
  // carve. Nothing is cached (limit 0), so every round maps, retires and
  // reuses regions.
  TMemPool pool(0);
  constexpr int kThreads = 3;
  constexpr int kRounds = 4;
  constexpr size_t kChunk = 164032;  // 1000 records of 164 bytes: regions of 8 MiB
  constexpr int kChunks = 120;       // about 19 MiB a fill
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &faults, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<uint8_t*> mine;
        for (int k = 0; k < kChunks; ++k) {
          auto* p = static_cast<uint8_t*>(pool.Take(kChunk));
          std::memset(p, (t * 16 + k) & 0xFF, kChunk);
          mine.push_back(p);
        }
        for (int k = 0; k < kChunks; ++k) {
          const uint8_t want = static_cast<uint8_t>((t * 16 + k) & 0xFF);
          const uint8_t* p = mine[static_cast<size_t>(k)];
          if (p[0] != want || p[kChunk / 2] != want || p[kChunk - 1] != want) ++faults[t];
        }
        for (uint8_t* p : mine) pool.Give(p, kChunk);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace jvo
