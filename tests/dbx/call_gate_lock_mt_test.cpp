// The call lock shared by a connection and its objects: one thread at a
// time inside, the holder may take it again, and a thread waiting for it
// wakes when the holder lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dbx/dbx_object.h"

namespace jvo {
namespace {

TEST(CallGateLock, ThreadsTakeTurnsAndTheHolderMayTakeItAgain) {
  TCallGateLock lock;
  constexpr int kThreads = 4, kRounds = 20000;
  int counter = 0;  // plain: only the holder touches it
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        lock.lock();  // an export that runs another's code
        const int seen = counter;
        lock.unlock();
        counter = seen + 1;  // still held after the inner release
        inside.fetch_sub(1);
        lock.unlock();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(CallGateLock, AWaiterWakesWhenTheHolderLetsGo) {
  TCallGateLock lock;
  std::atomic<bool> waiting{false};
  bool released = false;  // written under the lock before the waiter gets it
  lock.lock();
  lock.lock();
  std::thread waiter([&] {
    waiting = true;
    lock.lock();
    EXPECT_TRUE(released);
    lock.unlock();
  });
  while (!waiting.load()) std::this_thread::yield();
  lock.unlock();  // still held once: the waiter stays out
  released = true;
  lock.unlock();
  waiter.join();
  // Free again for this thread, taken and released once more.
  lock.lock();
  lock.unlock();
}

}  // namespace
}  // namespace jvo
