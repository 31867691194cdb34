#include "foundation/cr_thread_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>

namespace jvo {
namespace {

// A worker whose work can be a count, a failure, or a loop until terminated.
class TestWorker : public TCRThreadWrapper {
 public:
  enum Mode { Count, Fail, Abort, Loop, SendAfterStop };
  explicit TestWorker(Mode mode) : FMode(mode) {}
  ~TestWorker() override { WaitForExit(); }
  std::atomic<int> runs{0};

 protected:
  void DoExecute() override {
    ++runs;
    switch (FMode) {
      case Count:
        break;
      case Fail:
        throw EConvertError(u"work failed");
      case Abort:
        throw EAbort(u"quiet");
      case Loop:
        while (!Terminated()) Sleep(1);
        break;
      case SendAfterStop:
        while (!Terminated()) Sleep(1);
        SendEvent(this);
        PostEvent(this);
        break;
    }
  }

 private:
  Mode FMode;
};

// Handlers that record what arrives and where.
struct Observer {
  std::atomic<int> terminates{0}, exceptions{0}, sent{0}, posted{0};
  std::atomic<TThreadID> exceptionThread{0};
  String message;
  std::string exceptionClass;
  bool failResult = false;
  int terminateDelayMs = 0;

  void OnTerminate(TObject*) {
    if (terminateDelayMs > 0) Sleep(terminateDelayMs);
    ++terminates;
  }
  void OnException(TObject*, Exception* e, bool& fail) {
    exceptionThread = GetCurrentThreadID();
    message = e->Message();
    exceptionClass = e->ClassName();
    fail = failResult;
    ++exceptions;
  }
  void OnSend(TObject*, void*) { ++sent; }
  void OnPost(TObject*, void*) { ++posted; }

  void Attach(TCRThreadWrapper& w) {
    w.OnTerminate = TCRThreadTerminateEvent::Bind<&Observer::OnTerminate>(this);
    w.OnException = TCRThreadExceptionEvent::Bind<&Observer::OnException>(this);
    w.OnSendEvent = TCRThreadEvent::Bind<&Observer::OnSend>(this);
    w.OnPostEvent = TCRThreadEvent::Bind<&Observer::OnPost>(this);
  }
};

TEST(CRThreadWrapper, ResumeTwiceRunsTheWorkOnce) {
  Observer o;
  TestWorker w(TestWorker::Count);
  o.Attach(w);
  w.TryTerminate();  // before Resume: nothing
  EXPECT_EQ(w.ThreadState(), tsSuspended);
  EXPECT_FALSE(w.Terminated());
  w.Resume();
  w.Resume();
  w.WaitFor();
  EXPECT_EQ(w.runs.load(), 1);
  EXPECT_EQ(w.ThreadState(), tsFinished);
  EXPECT_TRUE(w.Terminated());
  w.WaitForExit();
  EXPECT_EQ(o.terminates.load(), 1);
  EXPECT_EQ(o.exceptions.load(), 0);
}

TEST(CRThreadWrapper, ExceptionIsCopiedOfferedAndFreed) {
  Observer o;
  o.failResult = false;
  TestWorker w(TestWorker::Fail);
  o.Attach(w);
  w.Resume();
  w.WaitFor();  // WaitForExit would ask the work to stop before it ran
  EXPECT_EQ(o.exceptions.load(), 1);
  EXPECT_EQ(o.message, u"work failed");
  EXPECT_EQ(o.exceptionClass, "Exception");  // the copy keeps only the message
  EXPECT_NE(o.exceptionThread.load(), GetCurrentThreadID());  // handled on the worker
  EXPECT_EQ(w.LastException(), nullptr);
  EXPECT_EQ(o.terminates.load(), 1);
}

TEST(CRThreadWrapper, UnhandledFailOffTheMainThreadIsFreedQuietly) {
  std::atomic<int> reported{0};
  SetApplicationExceptionHandler([&](const Exception&) { ++reported; });
  Observer o;
  o.failResult = true;
  {
    TestWorker w(TestWorker::Fail);
    o.Attach(w);
    w.Resume();
    w.WaitFor();
  }
  EXPECT_EQ(o.exceptions.load(), 1);
  EXPECT_EQ(reported.load(), 0);  // the worker is not the main thread
  SetApplicationExceptionHandler(nullptr);
}

TEST(CRThreadWrapper, AbortEndsSilently) {
  Observer o;
  TestWorker w(TestWorker::Abort);
  o.Attach(w);
  w.Resume();
  w.WaitFor();
  EXPECT_EQ(w.runs.load(), 1);
  EXPECT_EQ(o.exceptions.load(), 0);
  EXPECT_EQ(o.terminates.load(), 1);
}

TEST(CRThreadWrapper, FreeingANeverResumedWrapperRunsOnlyOnTerminate) {
  Observer o;
  auto* w = new TestWorker(TestWorker::Count);
  o.Attach(*w);
  w->Free();
  EXPECT_EQ(o.terminates.load(), 1);
  EXPECT_EQ(o.exceptions.load(), 0);
}

TEST(CRThreadWrapper, WaitForExitStopsAPollingWork) {
  Observer o;
  TestWorker w(TestWorker::Loop);
  o.Attach(w);
  w.Resume();
  EXPECT_EQ(w.ThreadState(), tsExecuting);
  EXPECT_FALSE(w.InThread());
  w.WaitForExit();
  EXPECT_EQ(w.ThreadState(), tsFinished);
  EXPECT_EQ(o.terminates.load(), 1);
}

// The state reads tsFinished while the worker still runs OnTerminate: a wait
// begun then must still last until the handler has returned.
TEST(CRThreadWrapper, WaitsBegunAfterTheStateFinishedOutlastOnTerminate) {
  for (const bool exitWait : {false, true}) {
    Observer o;
    o.terminateDelayMs = 100;
    TestWorker w(TestWorker::Count);
    o.Attach(w);
    w.Resume();
    for (int i = 0; i < 60000 && w.ThreadState() != tsFinished; ++i) Sleep(1);
    ASSERT_EQ(w.ThreadState(), tsFinished);
    if (exitWait) {
      w.WaitForExit();
    } else {
      w.WaitFor();
    }
    EXPECT_EQ(o.terminates.load(), 1) << (exitWait ? "WaitForExit" : "WaitFor");
  }
}

TEST(CRThreadWrapper, EventsAfterTryTerminate) {
  Observer o;
  TestWorker w(TestWorker::SendAfterStop);
  o.Attach(w);
  w.Resume();
  for (int i = 0; i < 30000 && w.runs.load() == 0; ++i) Sleep(2);  // the work is running
  w.TryTerminate();
  w.WaitFor();
  EXPECT_EQ(w.runs.load(), 1);
  EXPECT_EQ(o.sent.load(), 0);    // SendEvent is dropped once terminated
  EXPECT_EQ(o.posted.load(), 1);  // PostEvent is not
}

TEST(CRThreadWrapper, SynchronousEventsRunOnTheCaller) {
  Observer o;
  TestWorker w(TestWorker::Count);
  o.Attach(w);
  w.SendEvent(nullptr);
  w.PostEvent(nullptr);
  EXPECT_EQ(o.sent.load(), 1);
  EXPECT_EQ(o.posted.load(), 1);
}

class KeepClassWorker : public TestWorker {
 public:
  KeepClassWorker() : TestWorker(Fail) {}

 protected:
  Exception* CloneException(const Exception& E) override { return E.Clone(); }
};

TEST(CRThreadWrapper, CloneExceptionCanKeepTheClass) {
  Observer o;
  o.failResult = false;
  KeepClassWorker w;
  o.Attach(w);
  w.Resume();
  w.WaitFor();
  EXPECT_EQ(o.exceptionClass, "EConvertError");
}

// The asynchronous mode is never switched on by the library; this checks
// that its delivery timer does deliver, then switches it off again.
class AsyncWorker : public TCRThreadWrapper {
 public:
  AsyncWorker() : TCRThreadWrapper(true) {}
  ~AsyncWorker() override { WaitForExit(); }
  std::atomic<TThreadID> deliveredOn{0};

 protected:
  void DoExecute() override {
    PostEvent(this);
    SendEvent(this);  // blocks until the timer delivered it
  }
};

TEST(CRThreadWrapper, AsynchronousDeliveryThroughTheTimer) {
  AsyncEventProcessing = true;
  Observer o;
  {
    AsyncWorker w;
    o.Attach(w);
    w.Resume();
    for (int i = 0; i < 12000 && o.terminates.load() == 0; ++i) Sleep(5);
    EXPECT_EQ(o.posted.load(), 1);
    EXPECT_EQ(o.sent.load(), 1);
    EXPECT_EQ(o.terminates.load(), 1);
  }
  AsyncEventProcessing = false;
}

// A wrapper freed by its own timer delivery is only marked; the delivery
// frees it when it ends.
class PostingWorker : public TCRThreadWrapper {
 public:
  explicit PostingWorker(TEvent* destroyed) : TCRThreadWrapper(true), FDestroyed(destroyed) {}
  ~PostingWorker() override {
    WaitForExit();
    FDestroyed->SetEvent();
  }
  void FreeFromHandler(TObject*, void*) {
    Free();  // inside the delivery: deferred
    freeReturned = true;
  }
  std::atomic<bool> freeReturned{false};

 protected:
  void DoExecute() override { PostEvent(this); }

 private:
  TEvent* FDestroyed;
};

TEST(CRThreadWrapper, FreeDuringTimerDeliveryIsDeferred) {
  AsyncEventProcessing = true;
  TEvent destroyed(true, false);
  auto* w = new PostingWorker(&destroyed);
  w->OnPostEvent = TCRThreadEvent::Bind<&PostingWorker::FreeFromHandler>(w);
  w->Resume();
  EXPECT_EQ(destroyed.WaitFor(60000), wrSignaled);
  AsyncEventProcessing = false;
}

}  // namespace
}  // namespace jvo
