/*
 * Runs the event processor, the scheduled callbacks and the thread timer on real threads. Recorder
 * objects are posted as methods and append their ids to one vector under a mutex, while two events
 * let a test hold the processor inside a call and inspect or change the queue meanwhile. Results
 * from other threads are awaited by polling atomic counters, so a slow machine delays a pass
 * instead of causing a failure. Fixed sleeps appear just where a test shows that something does
 * not happen.
 */
#include "tls/async_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/utility_exceptions.h"
#include "support/wait.h"
#include "tls/pipe.h"
#include "tls/thread_timer.h"

namespace jvo {
namespace {

// A method object that records its runs; Gate blocks it until released.
struct TRecorder {
  // Both events are optional: without a gate the run never blocks, and without entered it
  // announces nothing.
  TRecorder(std::mutex* l, std::vector<int>* o, int i, TEvent* g = nullptr, TEvent* e = nullptr)
      : lock(l), order(o), id(i), gate(g), entered(e) {}
  std::mutex* lock;
  std::vector<int>* order;
  int id;
  TEvent* gate;
  TEvent* entered;
  std::atomic<int> runs{0};
  // Entered is signalled before the wait at the gate, so a test that has seen it knows the call is
  // in progress and no longer counted as queued. The mutex is taken after the gate, so a blocked
  // run never holds it.
  void Run() {
    if (entered) entered->SetEvent();
    if (gate) gate->WaitFor(INFINITE);
    {
      std::lock_guard<std::mutex> g(*lock);
      order->push_back(id);
    }
    ++runs;  // last: a waiter that sees it may look at (and free) the order
  }
  // Binds the recorder's address, so it must outlive every queued call. Each use builds a new
  // method object, yet Post and Remove are expected to recognise it as the same entry.
  TThreadMethod Method() { return TThreadMethod::Bind<&TRecorder::Run>(this); }
};

using test::WaitUntil;

TEST(AsyncEventProcessor, QueuesOnceKeepsOrderAndGrows) {
  TAsyncEventProcessor processor;
  std::mutex lock;
  std::vector<int> order;
  // The blocker runs twice but the gate is set once, so the event has to stay signalled after the
  // first wait.
  TEvent gate(true, false), entered(true, false);
  TRecorder blocker{&lock, &order, 0, &gate, &entered};
  processor.StartThread();
  processor.Post(blocker.Method());
  // Without this wait the blocker could still be queued, and the next posts would merge with its
  // first entry instead of adding a second run.
  ASSERT_EQ(entered.WaitFor(60000), wrSignaled);
  // Posting while it runs queues it again; twice before it runs, once.
  processor.Post(blocker.Method());
  processor.Post(blocker.Method());
  EXPECT_EQ(processor.Count(), 1);
  processor.Post(TThreadMethod());  // no code: ignored
  std::vector<std::unique_ptr<TRecorder>> others;
  for (int i = 1; i <= 32; ++i) {
    others.push_back(std::make_unique<TRecorder>(&lock, &order, i));
    processor.Post(others.back()->Method());
  }
  // One waiting blocker and 32 others make 33 entries; the running call is not counted.
  EXPECT_EQ(processor.Count(), 33);
  EXPECT_EQ(processor.Capacity(), 64);
  // Removing a method that is neither queued nor running returns at once.
  TRecorder stranger{&lock, &order, 99};
  processor.Remove(stranger.Method());
  processor.Remove(others[0]->Method());  // queued: dropped
  gate.SetEvent();
  // An empty queue alone is not enough, as the last call may still be running. Its run counter
  // rises after its id is stored, so both conditions together mean the order is complete.
  ASSERT_TRUE(WaitUntil([&] { return processor.Count() == 0 && others.back()->runs == 1; }));
  std::lock_guard<std::mutex> g(lock);
  // The blocker ran twice, and id 1 was removed while queued, which leaves 0, 0, 2 to 32.
  std::vector<int> expected{0, 0};
  for (int i = 2; i <= 32; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(AsyncEventProcessor, RemoveWaitsForTheRunningCallAndFailuresDoNotStopIt) {
  TAsyncEventProcessor processor;
  processor.StartThread();
  std::mutex lock;
  std::vector<int> order;
  TEvent gate(true, false), entered(true, false);
  TRecorder slow{&lock, &order, 1, &gate, &entered};
  processor.Post(slow.Method());
  ASSERT_EQ(entered.WaitFor(60000), wrSignaled);
  std::atomic<bool> removed{false};
  // Remove needs its own thread: it blocks until the gate opens, and this thread is the one that
  // opens it.
  std::thread remover([&] {
    processor.Remove(slow.Method());
    removed = true;
  });
  // A late remover leaves the flag false as well, so this pause can miss an early return but
  // cannot fail a correct processor.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(removed.load());  // waits for the running call
  gate.SetEvent();
  remover.join();
  EXPECT_EQ(slow.runs.load(), 1);

  // A failing event is reported and the next one still runs.
  std::vector<String> reported;
  SetApplicationExceptionHandler([&](const Exception& e) { reported.push_back(e.Message()); });
  auto fail = [] { throw InvalidDataException(u"event failed"); };
  TRecorder after{&lock, &order, 2};
  processor.Post(TThreadMethod::FromCallable(&fail));
  processor.Post(after.Method());
  // An EXPECT, not an ASSERT, so that the handler below is reset even on failure; it refers to a
  // local vector.
  EXPECT_TRUE(WaitUntil([&] { return after.runs == 1; }));
  SetApplicationExceptionHandler(nullptr);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], u"event failed");
}

// The results live outside the object because Schedule takes ownership of it.
struct TCounting : TScheduledCallback {
  std::atomic<int>* runs;
  TThreadID* thread;
  explicit TCounting(std::atomic<int>* r, TThreadID* t) : runs(r), thread(t) {}
  // The thread id is stored before the atomic count rises, so a test that sees the new count can
  // read the id.
  void Invoke() override {
    *thread = GetCurrentThreadID();
    ++*runs;
  }
};

TEST(ScheduledCallback, RunsWhereItsModeSays) {
  std::atomic<int> runs{0};
  TThreadID where = 0;
  TScheduledCallback::Schedule(std::make_unique<TCounting>(&runs, &where), cmInline);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(where, GetCurrentThreadID());
  TScheduledCallback::Schedule(std::make_unique<TCounting>(&runs, &where), cmMainThread);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_THROW(TScheduledCallback::Schedule(std::make_unique<TCounting>(&runs, &where), TCallbackMode(7)),
               EAssertionFailed);
  // The processor is shared by the whole process and may already exist, in which case the refusals
  // cannot be checked.
  if (AsyncEventProcessor() == nullptr) {
    EXPECT_THROW(PostAsyncEvent(TThreadMethod()), Exception);
    EXPECT_THROW(TScheduledCallback::Schedule(std::make_unique<TCounting>(&runs, &where), cmAsyncProcessor),
                 Exception);
    EXPECT_EQ(TScheduledCallback::PendingCount(), 0);  // a failed post leaves nothing behind
  }
  EnsureAsyncEventProcessor();
  EnsureAsyncEventProcessor();  // only one is ever created
  ASSERT_NE(AsyncEventProcessor(), nullptr);
  TScheduledCallback::Schedule(std::make_unique<TCounting>(&runs, &where), cmAsyncProcessor);
  // Three runs are one inline, one on the main thread and one here; the refused schedules added
  // none.
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 3 && TScheduledCallback::PendingCount() == 0; }));
  EXPECT_NE(where, GetCurrentThreadID());  // ran on the processor's thread

  // The pipe's scheduled callbacks hand a copy of the exception.
  String seen;
  auto onDone = [&](Exception* e) { seen = e ? e->Message() : u"<none>"; };
  TScheduledCallback::Schedule(std::make_unique<TPipeStateCallback>(nullptr, TPipeCompletionEvent::FromCallable(&onDone),
                                                                   std::make_unique<InvalidDataException>(u"copy")),
                               cmInline);
  EXPECT_EQ(seen, u"copy");
}

TEST(ThreadTimer, FiresOnlyWhenArmedAndStartsFreshIntervals) {
  struct Case {
    uint32_t interval;
    bool enabled, handler;
    bool fires;
  };
  // The first row has interval, enabled flag and handler; each other row lacks exactly one of
  // them.
  const Case cases[] = {{10, true, true, true}, {0, true, true, false}, {10, false, true, false}, {10, true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " " << c.enabled << " " << c.handler);
    std::atomic<int> ticks{0};
    TObject* sender = nullptr;
    auto onTimer = [&](TObject* s) {
      sender = s;
      ++ticks;
    };
    TThreadTimer timer;
    timer.SetEnabled(c.enabled);
    timer.SetInterval(c.interval);
    if (c.handler) timer.SetOnTimer(TNotifyEvent::FromCallable(&onTimer));
    if (c.fires) {
      // Waited for, not timed: a busy machine may run the timer's thread late.
      EXPECT_TRUE(WaitUntil([&] { return ticks.load() > 0; }));
    } else {
      // Eight intervals of 10 ms, time enough for a wrongly armed timer to show itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      EXPECT_EQ(ticks.load(), 0);
      // Arming it later starts the timer.
      timer.SetOnTimer(TNotifyEvent::FromCallable(&onTimer));
      timer.SetInterval(10);
      timer.SetEnabled(true);
      EXPECT_TRUE(WaitUntil([&] { return ticks.load() > 0; }));
    }
    timer.SetEnabled(false);
    EXPECT_EQ(timer.Interval(), c.interval == 0 ? 10u : c.interval);
  }
  // A new handler on another object replaces the old one.
  std::atomic<int> a{0}, b{0};
  auto onA = [&](TObject*) { ++a; };
  auto onB = [&](TObject*) { ++b; };
  // Declared after the counters and handlers, so it is destroyed before the things its thread
  // uses.
  TThreadTimer timer;
  timer.SetInterval(5);
  timer.SetOnTimer(TNotifyEvent::FromCallable(&onA));
  ASSERT_TRUE(WaitUntil([&] { return a.load() > 0; }));
  timer.SetOnTimer(TNotifyEvent::FromCallable(&onB));
  ASSERT_TRUE(WaitUntil([&] { return b.load() > 0; }));
}

}  // namespace
}  // namespace jvo
