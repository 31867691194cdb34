// TReentrantLock across threads: the owner's recursion, another thread's
// time-out, and hand-over after the last release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pki/sc_utils.h"

namespace jvo {
namespace {

TEST(ReentrantLock, OwnerRecursesOthersTimeOut) {
  TReentrantLock lock;
  ASSERT_TRUE(lock.Acquire(0));
  ASSERT_TRUE(lock.Acquire(0));
  lock.Release();  // still held once

  bool got = true;
  long long waited = 0;
  std::thread t([&] {
    const auto start = std::chrono::steady_clock::now();
    got = lock.Acquire(50);
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  });
  t.join();
  EXPECT_FALSE(got);
  EXPECT_GE(waited, 45);
  EXPECT_LT(waited, 2000);

  std::atomic<bool> acquired{false};
  std::thread t2([&] {
    acquired = lock.Acquire(5000);
    if (acquired) lock.Release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  lock.Release();  // the last release hands the lock over
  t2.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(lock.Acquire(0));
  lock.Release();
}

TEST(ReentrantLock, ManyThreadsExclusive) {
  TReentrantLock lock;
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        ASSERT_TRUE(lock.Acquire(INFINITE));
        ASSERT_TRUE(lock.Acquire(0));
        ++counter;
        lock.Release();
        lock.Release();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace jvo
