/*
 * Checks how an asynchronous result completes: the first Notify fixes the outcome, calls the
 * callback and signals the wait handle, and a later one changes nothing. One test completes it on
 * a worker that holds the lock given to Create. The other asks for the handle after completion and
 * lets the callback throw.
 */
#include "tls/async_result.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/utility_exceptions.h"

namespace jvo {
namespace {

TEST(AsyncResult, CompletesOnceAndHandsTheErrorBack) {
  TCriticalSection lock;
  int state = 7;
  int calls = 0;
  bool lockFreeInCallback = false;
  std::shared_ptr<IScAsyncResult> seen;
  auto onDone = [&](const std::shared_ptr<IScAsyncResult>& r) {
    ++calls;
    seen = r;
    // The completing thread's lock is left while the callback runs.
    std::thread probe([&] {
      // Tried from a third thread, since a recursive lock would admit its own holder again and
      // prove nothing.
      lockFreeInCallback = lock.TryEnter();
      if (lockFreeInCallback) lock.Leave();
    });
    probe.join();
  };
  auto result = TAsyncResult::Create(AsyncCallback::FromCallable(&onDone), &state, &lock);
  EXPECT_FALSE(result->get_IsCompleted());
  EXPECT_EQ(result->get_AsyncState(), &state);
  TEvent* handle = result->get_AsyncWaitHandle();
  EXPECT_EQ(handle->WaitFor(0), wrTimeout);
  std::thread worker([&] {
    TCriticalSectionLock held(lock);
    result->Notify(std::make_unique<InvalidDataException>(u"failed"));
    result->Notify(std::make_unique<InvalidDataException>(u"second"));  // already completed: ignored
  });
  EXPECT_EQ(handle->WaitFor(60000), wrSignaled);
  // The join comes before calls, seen and the flag are read, as these are plain variables written
  // on the worker.
  worker.join();
  EXPECT_TRUE(result->get_IsCompleted());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.get(), result.get());
  EXPECT_TRUE(lockFreeInCallback);
  try {
    result->RaiseLastError();
    FAIL();
  } catch (const InvalidDataException& e) {
    EXPECT_EQ(e.Message(), u"failed");
  }
  EXPECT_NO_THROW(result->RaiseLastError());  // taken out by the first raise
}

TEST(AsyncResult, LateWaitHandleIsSignalledAndAFailingCallbackReleasesWaiters) {
  auto plain = TAsyncResult::Create(AsyncCallback(), nullptr, nullptr);
  plain->Notify();
  EXPECT_EQ(plain->get_AsyncWaitHandle()->WaitFor(0), wrSignaled);

  auto failing = [](const std::shared_ptr<IScAsyncResult>&) { throw InvalidOperationException(u"callback"); };
  auto result = TAsyncResult::Create(AsyncCallback::FromCallable(&failing), nullptr, nullptr);
  TEvent* handle = result->get_AsyncWaitHandle();
  // The callback's exception reaches the caller of Notify, yet the result is complete and its
  // handle signalled.
  EXPECT_THROW(result->Notify(nullptr), InvalidOperationException);
  EXPECT_EQ(handle->WaitFor(0), wrSignaled);
  EXPECT_TRUE(result->get_IsCompleted());
}

}  // namespace
}  // namespace jvo
