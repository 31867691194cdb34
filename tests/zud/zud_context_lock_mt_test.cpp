// A reader that holds the context's lock over a block of rows lets the
// threads that wait for it (a cancel) in between two rows: each waiter has
// had the lock, and done its work under it, before the reader goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "zud/zud_command_context.h"

namespace jvo {
namespace {

TEST(ZudContextLock, WaitersGetTheLockBetweenTwoRowsOfAHeldBlock) {
  for (const int waiters : {1, 2, 4}) {
    SCOPED_TRACE(waiters);
    for (int round = 0; round < 50; ++round) {
      TTDSCommandContext c;
      std::atomic<int> done{0};
      int underLock = 0;  // written by each waiter under the lock only
      std::unique_lock<TCriticalSection> held(c.ContextLock);
      std::vector<std::thread> threads;
      for (int k = 0; k < waiters; ++k)
        threads.emplace_back([&] {
          TTDSCommandContext::TWaitLock lock(c);
          ++underLock;
          done.fetch_add(1);
        });
      // Every waiter has announced itself and waits for the lock.
      while (c.LockWaiters.load() != waiters) std::this_thread::yield();
      // "Rows" go on until every waiter has had its turn: each boundary
      // lets in the ones that wait; the reader holds the lock between them.
      int boundaries = 0;
      while (done.load() != waiters) {
        c.YieldToLockWaiters();
        ++boundaries;
        ASSERT_LT(boundaries, 1000000);
      }
      // The reader holds the lock again, after every waiter.
      EXPECT_EQ(underLock, waiters);
      EXPECT_EQ(c.LockWaiters.load(), 0);
      held.unlock();
      for (std::thread& t : threads) t.join();
    }
  }
}

TEST(ZudContextLock, AWaiterIsNotLeftWaitingForTheRestOfTheBlock) {
  // One boundary is enough for a single waiter that already waits: the
  // reader comes back only after it.
  for (int round = 0; round < 100; ++round) {
    TTDSCommandContext c;
    std::atomic<bool> ran{false};
    std::unique_lock<TCriticalSection> held(c.ContextLock);
    std::thread waiter([&] {
      TTDSCommandContext::TWaitLock lock(c);
      ran.store(true);
    });
    while (c.LockWaiters.load() == 0) std::this_thread::yield();
    c.YieldToLockWaiters();
    EXPECT_TRUE(ran.load());
    held.unlock();
    waiter.join();
  }
}

}  // namespace
}  // namespace jvo
