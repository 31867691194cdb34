/*
 * Exercises a cancellation token whose callbacks run once when it is cancelled, or immediately
 * when registered after that. The tests cover duplicates, removal, failing callbacks, re-entry
 * from a callback, timed waits and races between threads. Results written on another thread are
 * read only after that thread is joined.
 */
#include "foundation/cancellation_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/cr_error.h"
#include "foundation/utility_exceptions.h"
#include "rtl/thread.h"

namespace jvo {
namespace {

// The count is atomic because callbacks may run on different threads; the thread id is a plain
// field, so read it only after the writing thread has been joined.
struct Counter {
  std::atomic<int> calls{0};
  TThreadID thread = 0;
  void Hit() {
    ++calls;
    thread = GetCurrentThreadID();
  }
};

void ExpectCanceled(const std::function<void()>& f) {
  try {
    f();
    FAIL() << "no exception";
  } catch (const OperationCanceledException& e) {
    EXPECT_EQ(e.Message(), u"Operation canceled");
  }
}

TEST(CancellationToken, CallbacksRunOnceAndDuplicatesAreIgnored) {
  TScCancellationToken token;
  Counter a, b;
  const auto ha = TThreadMethod::Bind<&Counter::Hit>(&a);
  token.Register(ha);
  token.Register(ha);
  token.Register(TThreadMethod::Bind<&Counter::Hit>(&b));
  token.Unregister(TThreadMethod::Bind<&Counter::Hit>(&b));
  token.Register(TThreadMethod());  // unassigned: ignored
  EXPECT_TRUE(token.CanBeCanceled());
  EXPECT_FALSE(token.IsCancellationRequested());
  token.Cancel();
  token.Cancel();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 0);
  EXPECT_EQ(token.State(), ctsCanceled);
  ExpectCanceled([&] { token.ThrowIfCancellationRequested(); });
  // After cancellation a new callback runs at once on the registering thread.
  Counter late;
  std::thread([&] { token.Register(TThreadMethod::Bind<&Counter::Hit>(&late)); }).join();
  EXPECT_EQ(late.calls, 1);
  EXPECT_NE(late.thread, GetCurrentThreadID());
  token.ReInit();
  EXPECT_FALSE(token.IsCancellationRequested());
  token.Cancel();
  EXPECT_EQ(a.calls, 1);  // ReInit dropped it
}

TEST(CancellationToken, CallbackFailuresAreCollectedIntoOneAggregate) {
  TScCancellationToken token;
  // The lambdas are named locals that outlive Cancel, because FromCallable is given their
  // addresses.
  auto argFail = [] { throw ArgumentException(u"bad argument"); };
  auto codeFail = [] { throw ECRError(7, u"coded failure"); };
  Counter after;
  token.Register(TThreadMethod::FromCallable(&argFail));
  token.Register(TThreadMethod::FromCallable(&codeFail));
  token.Register(TThreadMethod::Bind<&Counter::Hit>(&after));
  try {
    token.Cancel();
    FAIL();
  } catch (const AggregateException& e) {
    // One failing callback must not stop the later ones: both messages are joined in registration
    // order, and the counter registered last still runs.
    EXPECT_EQ(e.Message(), u"bad argument\r\ncoded failure");
    ASSERT_EQ(e.Exceptions().size(), 2u);
    EXPECT_STREQ(e.Exceptions()[0]->ClassName(), "ArgumentException");
    EXPECT_STREQ(e.Exceptions()[1]->ClassName(), "Exception");
  }
  EXPECT_EQ(after.calls, 1);
  EXPECT_EQ(token.State(), ctsCanceled);
}

TEST(CancellationToken, CallbackMayRegisterAndUnregisterWithoutDeadlock) {
  TScCancellationToken token;
  Counter nested;
  // Runs inside Cancel, when cancellation is already requested, so Register calls Hit directly. A
  // non-recursive lock held by Cancel around its callbacks would hang here.
  auto reenter = [&] {
    token.Unregister(TThreadMethod::Bind<&Counter::Hit>(&nested));
    token.Register(TThreadMethod::Bind<&Counter::Hit>(&nested));  // runs at once
  };
  token.Register(TThreadMethod::FromCallable(&reenter));
  token.Cancel();
  EXPECT_EQ(nested.calls, 1);
}

TEST(CancellationToken, DelayTimesOutOrRaisesWhenCanceled) {
  TScCancellationToken token;
  const auto start = std::chrono::steady_clock::now();
  token.Delay(50);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(45));

  // Cancelled from another thread while waiting.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    token.Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The order of the two threads does not matter: a token cancelled before the wait begins makes
  // Delay raise too.
  ExpectCanceled([&] { token.Delay(600000); });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));  // far below the ten minutes
  canceller.join();
  // Already cancelled: raises at once.
  ExpectCanceled([&] { token.Delay(10000); });
}

TEST(CancellationToken, ConcurrentRegisterAndCancelRunEveryCallbackExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    TScCancellationToken token;
    // Sized up front, since the atomic member makes Counter impossible to move and the threads
    // keep references to the elements.
    std::vector<Counter> counters(8);
    std::vector<std::thread> threads;
    for (auto& c : counters)
      threads.emplace_back([&token, &c] { token.Register(TThreadMethod::Bind<&Counter::Hit>(&c)); });
    // Cancel races the eight registrations. A callback registered in time is run by Cancel, a
    // later one by its own Register call; a gap between the two paths would show as 0 calls, an
    // overlap as 2.
    threads.emplace_back([&token] { token.Cancel(); });
    for (auto& t : threads) t.join();
    for (auto& c : counters) EXPECT_EQ(c.calls, 1);
  }
}

}  // namespace
}  // namespace jvo
