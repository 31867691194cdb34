/*
 * Checks how a TThread lives and ends: start, terminate, wait, the exception it keeps, freeing
 * itself and waiting for itself. Small subclasses override Execute and leave a trace in a field or
 * event, which the test reads back, mostly after WaitFor has returned. The last tests use no
 * TThread: one calls the main-thread helpers from a std::thread, the other compares and calls
 * TNotifyEvent values.
 */
#include "rtl/thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace jvo {
namespace {

class CountingThread : public TThread {
 public:
  // The wait has to happen in this destructor: Execute uses loops and wake, which are gone by the
  // time the base destructor runs.
  ~CountingThread() override { TerminateAndWait(); }
  std::atomic<int> loops{0};
  TEvent wake{false, false};

 protected:
  void Execute() override {
    while (!Terminated()) {
      ++loops;
      wake.WaitFor(1000);
    }
  }
  void TerminatedSet() override { wake.SetEvent(); }
};

TEST(Thread, StartTerminateWait) {
  CountingThread t;
  EXPECT_FALSE(t.Started());
  t.Start();
  EXPECT_TRUE(t.Started());
  EXPECT_NE(t.ThreadID(), GetCurrentThreadID());
  EXPECT_THROW(t.Start(), EThreadError);
  // Polls for up to 60 s (30000 × 2 ms) until Execute has entered its loop; a Terminate before
  // that could leave loops at 0.
  for (int i = 0; i < 30000 && t.loops.load() == 0; ++i) Sleep(2);
  ASSERT_GE(t.loops.load(), 1);  // now blocked in its 1000 ms wait
  t.Terminate();  // TerminatedSet wakes it at once, not after 1000 ms
  EXPECT_EQ(t.WaitFor(60000), wrSignaled);
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.FatalException(), nullptr);
}

TEST(Thread, DestroyingARunningThreadStopsIt) {
  auto* t = new CountingThread;
  t->Start();
  delete t;  // must not hang nor leave the thread running
  CountingThread never;  // never started: destroyed without a wait
}

class FailingThread : public TThread {
 public:
  TThreadID onTerminateThread = 0;
  void Ended(TObject*) { onTerminateThread = GetCurrentThreadID(); }

 protected:
  void Execute() override { throw EConvertError(u"bad value"); }
};

TEST(Thread, ExceptionIsKeptAndOnTerminateRunsOnTheThread) {
  FailingThread t;
  // Set before Start, so the thread cannot end before its handler is in place.
  t.OnTerminate = TNotifyEvent::Bind<&FailingThread::Ended>(&t);
  t.Start();
  t.WaitFor();
  ASSERT_NE(t.FatalException(), nullptr);
  EXPECT_STREQ(t.FatalException()->ClassName(), "EConvertError");
  EXPECT_EQ(t.FatalException()->Message(), u"bad value");
  // A match also shows that WaitFor returned only after the handler had run; otherwise the field
  // would still be 0.
  EXPECT_EQ(t.onTerminateThread, t.ThreadID());
}

class SelfFreeingThread : public TThread {
 public:
  explicit SelfFreeingThread(TEvent* done) : FDone(done) { SetFreeOnTerminate(true); }
  // The only sign the test can wait for, since its pointer may dangle as soon as Start is called.
  ~SelfFreeingThread() override { FDone->SetEvent(); }

 protected:
  void Execute() override { Sleep(10); }

 private:
  TEvent* FDone;
};

TEST(Thread, FreeOnTerminateFreesItself) {
  TEvent done(true, false);
  (new SelfFreeingThread(&done))->Start();
  EXPECT_EQ(done.WaitFor(60000), wrSignaled);
}

class SelfWaitingThread : public TThread {
 public:
  bool raised = false;

 protected:
  void Execute() override {
    try {
      WaitFor();
    } catch (const EThreadError&) {
      raised = true;
    }
  }
};

TEST(Thread, WaitingForItselfRaises) {
  SelfWaitingThread t;
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.raised);
}

TEST(Thread, MainThreadAndSynchronizeInline) {
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(MainThreadID(), static_cast<TThreadID>(getpid()));
  TThreadID ranOn = 0;
  std::thread worker([&] {
    EXPECT_FALSE(IsMainThreadNow());
    SynchronizeWithMainThread([&] { ranOn = GetCurrentThreadID(); });
    EXPECT_EQ(ranOn, GetCurrentThreadID());  // inline: no main-thread loop exists
  });
  worker.join();
  EXPECT_NE(ranOn, 0u);
}

struct Handler {
  int calls = 0;
  void OnEvent(TObject*) { ++calls; }
  void Other(TObject*) {}
};

TEST(Method, EqualityIsCodeAndObject) {
  Handler a, b;
  const auto ha = TNotifyEvent::Bind<&Handler::OnEvent>(&a);
  EXPECT_TRUE(MethodsEqual(ha, TNotifyEvent::Bind<&Handler::OnEvent>(&a)));
  EXPECT_FALSE(MethodsEqual(ha, TNotifyEvent::Bind<&Handler::OnEvent>(&b)));
  EXPECT_FALSE(MethodsEqual(ha, TNotifyEvent::Bind<&Handler::Other>(&a)));
  ha(nullptr);
  EXPECT_EQ(a.calls, 1);
  TNotifyEvent none;
  EXPECT_FALSE(none.Assigned());
  EXPECT_THROW(none(nullptr), EInvalidOperation);
  int n = 0;
  auto fn = [&n](TObject*) { ++n; };
  // FromCallable takes a pointer, so the lambda needs a name and must outlive the call.
  TNotifyEvent::FromCallable(&fn)(nullptr);
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace jvo
