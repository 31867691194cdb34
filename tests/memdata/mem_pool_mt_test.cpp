// The pool shared by threads: record stores on several threads fill and
// close at once; every chunk is handed to one owner at a time; a process
// forked while other threads use the pool goes on using it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "memdata/mem_pool.h"
#include "support/process.h"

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
  // Large results filling at once: emptied regions go idle or back to the
  // system while other threads carve. Nothing is cached (limit 0), so every round maps, retires and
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

TEST(MemPoolThreads, ForkedChildrenUseTheGlobalPoolWhileOtherThreadsDo) {
  // Two threads take and give chunks of the global pool (small ones cached,
  // large ones carving and emptying regions) while the main thread forks:
  // whatever the pool was doing at the fork, the child takes, writes and
  // gives back chunks of both kinds and ends.
  // The threads start forking once each has been round once: from then on
  // their chunks come from the pool's cache, so that under the address
  // sanitizer (where chunks come from the general heap) no thread is inside
  // the sanitizer's allocator at a fork, which does not take its own locks
  // around fork().
  // The threads run up to each fork and rest while its child lives, and
  // write only the ends of their chunks (the head holds the pool's link
  // while a chunk is cached); the child writes its chunks whole. A fork
  // still meets the threads in the middle of their work, but no longer
  // with two threads writing megabytes for nothing while each child runs:
  // after a fork every page written is a copy-on-write fault, and with
  // whole writes on both threads this was the costliest test of the suite
  // (58 CPU-s, and three times that under the sanitizers). Each fork comes
  // a different number of pool calls after the threads resume, so the
  // forks fall at every point of a thread's round (a Take, a write, a Give).
  TMemPool& pool = TMemPool::Global();
  std::atomic<bool> stop{false};
  std::atomic<bool> running{true};
  std::atomic<int> warm{0};
  std::atomic<int64_t> calls[2] = {0, 0};  // pool calls made by each thread
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&pool, &stop, &running, &warm, &calls, t] {
      const size_t size = t == 0 ? 4096 : 164032;
      std::vector<void*> mine;
      mine.reserve(40);
      for (bool first = true; !stop.load(); first = false) {
        if (!first) running.wait(false);
        for (int k = 0; k < 40; ++k) {
          mine.push_back(pool.Take(size));
          ++calls[t];
          auto* bytes = static_cast<unsigned char*>(mine.back());
          std::memset(bytes, k, 64);
          std::memset(bytes + size - 64, k, 64);
        }
        for (void* p : mine) {
          pool.Give(p, size);
          ++calls[t];
        }
        mine.clear();
        if (first) ++warm;
      }
    });
  while (warm.load() < 2) std::this_thread::yield();
  constexpr int kForks = 200;
  int hung = 0, failed = 0;
  for (int i = 0; i < kForks; ++i) {
    // Both threads busy again, each some calls into its work (a round is 80).
    const int64_t from[2] = {calls[0].load(), calls[1].load()};
    running = true;
    running.notify_all();
    const int64_t ahead = 1 + (i * 37) % 80;
    while (calls[0].load() - from[0] < ahead || calls[1].load() - from[1] < ahead) std::this_thread::yield();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<void*> mine;
      for (int k = 0; k < 60; ++k) {
        mine.push_back(pool.Take(k % 2 == 0 ? 4096 : 164032));
        std::memset(mine.back(), 0x33, k % 2 == 0 ? 4096 : 164032);
      }
      for (int k = 0; k < 60; ++k) pool.Give(mine[static_cast<size_t>(k)], k % 2 == 0 ? 4096 : 164032);
      _exit(0);
    }
    running = false;
    const int code = test::ChildExitCode(pid, std::chrono::seconds(60));
    if (code == -1) {
      ++hung;
      break;  // one is enough: each hangs a minute
    } else if (code != 0) {
      ++failed;
    }
  }
  stop = true;
  running = true;
  running.notify_all();
  for (auto& th : threads) th.join();
  EXPECT_EQ(hung, 0) << "of " << kForks << " children";
  EXPECT_EQ(failed, 0) << "of " << kForks << " children";
}

}  // namespace
}  // namespace jvo
