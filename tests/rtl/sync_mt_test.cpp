#include "rtl/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "rtl/thread.h"

namespace jvo {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(Event, TimedWaitReportsTimeoutAndSignal) {
  TEvent e(true, false);
  const auto t0 = Clock::now();
  EXPECT_EQ(e.WaitFor(50), wrTimeout);
  EXPECT_GE(ElapsedMs(t0), 45);
  EXPECT_EQ(e.WaitFor(0), wrTimeout);
  e.SetEvent();
  EXPECT_EQ(e.WaitFor(0), wrSignaled);
  EXPECT_EQ(e.WaitFor(INFINITE), wrSignaled);  // manual reset stays signalled
  e.ResetEvent();
  EXPECT_EQ(e.WaitFor(0), wrTimeout);
  TEvent initial(true, true);
  EXPECT_EQ(initial.WaitFor(0), wrSignaled);
}

TEST(Event, ManualResetReleasesEveryWaiter) {
  TEvent e(true, false);
  std::atomic<int32_t> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (e.WaitFor(60000) == wrSignaled) AtomicIncrement(released);
    });
  }
  Sleep(20);
  e.SetEvent();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 4);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  TEvent e(false, false);
  std::atomic<int32_t> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (e.WaitFor(60000) == wrSignaled) AtomicIncrement(released);
    });
  }
  const auto reaches = [&](int n) {
    for (int i = 0; i < 15000 && released.load() < n; ++i) Sleep(2);  // up to 30 s: a hang guard
    return released.load() == n;
  };
  for (int round = 1; round <= 3; ++round) {
    e.SetEvent();
    ASSERT_TRUE(reaches(round));
    Sleep(30);
    EXPECT_EQ(released.load(), round);  // one waiter per set, never more
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(e.WaitFor(0), wrTimeout);  // each release reset it

  // A set with nobody waiting is kept for the next waiter, once.
  e.SetEvent();
  e.SetEvent();
  EXPECT_EQ(e.WaitFor(0), wrSignaled);
  EXPECT_EQ(e.WaitFor(0), wrTimeout);
}

TEST(CriticalSection, RecursiveAndExclusive) {
  TCriticalSection cs;
  cs.Enter();
  cs.Enter();  // the owner may enter again
  std::atomic<bool> otherGot{false};
  std::thread other([&] { otherGot = cs.TryEnter(); });
  other.join();
  EXPECT_FALSE(otherGot.load());
  cs.Leave();
  cs.Leave();

  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        TCriticalSectionLock lock(cs);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Atomic, CountersReturnNewValues) {
  std::atomic<int32_t> c{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) AtomicIncrement(c);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.load(), 40000);
  EXPECT_EQ(AtomicDecrement(c), 39999);
  EXPECT_EQ(AtomicExchange(c, 5), 39999);
}

}  // namespace
}  // namespace jvo
