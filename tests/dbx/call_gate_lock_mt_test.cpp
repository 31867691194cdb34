// The call lock shared by a connection and its objects: one thread at a
// time inside, the holder may take it again, and a thread waiting for it
// wakes when the holder lets go.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// TTurns: threads taking turns on one lock, each turn counted in a plain
// counter that only the holder touches, and any two turns inside at once
// noted.
struct TTurns {
  TCallGateLock Lock;
  int Counter = 0;
  std::atomic<int> Inside{0};
  std::atomic<bool> Overlap{false};
  void Take() {
    Lock.lock();
    if (Inside.exchange(1) != 0) Overlap = true;
    ++Counter;
    Inside.store(0);
    Lock.unlock();
  }
};

// A thread that takes the lock alone for a while comes in through the bias
// (plain stores); the bias must give way the moment another thread asks,
// also while the biased thread is inside, and whichever way each thread
// came in, one is inside at a time.
TEST(CallGateLock, ABiasedThreadGivesWayToOthersAndTheyStillTakeTurns) {
  TTurns turns;
  TCallGateLock& lock = turns.Lock;
  int& counter = turns.Counter;
  auto turn = [&] { turns.Take(); };
  // Biased to this thread, then held by it while another thread asks.
  for (int i = 0; i < 1000; ++i) turn();
  lock.lock();
  std::atomic<bool> asking{false}, gotIn{false};
  bool released = false;  // written under the lock before the other thread gets it
  std::thread other([&] {
    asking = true;
    lock.lock();
    gotIn = true;
    EXPECT_TRUE(released);
    ++counter;
    lock.unlock();
  });
  while (!asking.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(gotIn.load());
  released = true;
  lock.unlock();
  other.join();
  EXPECT_TRUE(gotIn.load());

  // Threads in turn, each alone long enough to be given the bias, then all
  // at once; the bias of each is taken away by the next.
  constexpr int kThreads = 4, kAlone = 500, kTogether = 20000;
  for (int t = 0; t < kThreads; ++t) {
    std::thread alone([&] {
      for (int i = 0; i < kAlone; ++i) turn();
    });
    alone.join();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kTogether; ++i) turn();
    });
  for (auto& th : threads) th.join();
  // And a thread that has it to itself again afterwards.
  for (int i = 0; i < 1000; ++i) turn();
  EXPECT_FALSE(turns.Overlap.load());
  EXPECT_EQ(counter, 1000 + 1 + kThreads * kAlone + kThreads * kTogether + 1000);
}

// The bias taken away while its thread keeps coming in: each of many fresh
// locks is biased to one thread, which goes on taking it in a tight loop
// while a second thread asks for it.
TEST(CallGateLock, TheBiasIsTakenAwayFromAThreadThatKeepsComingIn) {
  constexpr int kLocks = 200;
  for (int n = 0; n < kLocks; ++n) {
    TTurns turns;
    std::atomic<bool> biased{false}, stop{false};
    int firstTurns = 0;
    auto turn = [&] { turns.Take(); };
    std::thread first([&] {
      for (int i = 0; i < 50; ++i, ++firstTurns) turn();
      biased = true;
      while (!stop.load(std::memory_order_relaxed)) {
        turn();
        ++firstTurns;
      }
    });
    while (!biased.load()) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) turn();
    stop = true;
    first.join();
    ASSERT_FALSE(turns.Overlap.load()) << "lock " << n;
    ASSERT_EQ(turns.Counter, firstTurns + 20) << "lock " << n;
  }
}

// A child of fork has only the thread that forked: a lock biased to
// another thread of the parent (not inside at the fork) is taken in the
// child at once.
TEST(CallGateLock, AForkedChildTakesALockBiasedToAThreadItDoesNotHave) {
  TCallGateLock lock;
  std::thread biased([&] {
    for (int i = 0; i < 1000; ++i) {
      lock.lock();
      lock.unlock();
    }
  });
  biased.join();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    lock.lock();
    lock.lock();
    lock.unlock();
    lock.unlock();
    _exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) kill(child, SIGKILL);
  ASSERT_EQ(done, child) << "the child did not get the lock";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's lock is as it was.
  lock.lock();
  lock.unlock();
}

}  // namespace
}  // namespace jvo
