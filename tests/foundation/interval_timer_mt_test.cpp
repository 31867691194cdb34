#include "foundation/interval_timer.h"

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>

namespace jvo {
namespace {

struct TickCounter {
  std::atomic<int> calls{0};
  std::atomic<TThreadID> thread{0};
  void OnTimer(TObject*) {
    thread = GetCurrentThreadID();
    ++calls;
  }
  void Throwing(TObject*) {
    ++calls;
    throw EConvertError(u"timer failed");
  }
};

// Waits until cond holds or about a minute passes: a hang guard (sanitizer
// builds are slow, and a busy machine may keep the timer's thread waiting).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 12000; ++i) {
    if (cond()) return true;
    Sleep(5);
  }
  return cond();
}

TEST(IntervalTimer, FiresEveryIntervalOnItsOwnThread) {
  TickCounter c;
  TCRIntervalProcessor p;
  EXPECT_TRUE(p.GetEnabled());
  EXPECT_EQ(p.GetInterval(), 1000u);
  const auto start = std::chrono::steady_clock::now();
  p.SetInterval(50);
  p.SetOnTimer(TNotifyEvent::Bind<&TickCounter::OnTimer>(&c));
  ASSERT_TRUE(Eventually([&] { return c.calls.load() >= 3; }));
  const int n = c.calls.load();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Never sooner than its interval: n calls take at least n - 1 intervals
  // (a busy machine may make them later, never earlier).
  EXPECT_GE(ms, (n - 1) * 50 - 5);
  EXPECT_NE(c.thread.load(), GetCurrentThreadID());
}

TEST(IntervalTimer, DisableAndZeroIntervalStopTheCalls) {
  TickCounter c;
  TCRIntervalProcessor p;
  p.SetInterval(20);
  p.SetOnTimer(TNotifyEvent::Bind<&TickCounter::OnTimer>(&c));
  ASSERT_TRUE(Eventually([&] { return c.calls.load() >= 2; }));

  p.SetEnabled(false);
  Sleep(100);  // at most one more call, within one interval (20 ms)
  int n = c.calls.load();
  Sleep(150);
  EXPECT_EQ(c.calls.load(), n);

  p.SetEnabled(true);  // a change that makes it run wakes it
  ASSERT_TRUE(Eventually([&] { return c.calls.load() > n; }));

  p.SetInterval(0);
  Sleep(100);
  n = c.calls.load();
  Sleep(150);
  EXPECT_EQ(c.calls.load(), n);  // waits until the next change
  p.SetInterval(10);
  EXPECT_TRUE(Eventually([&] { return c.calls.load() > n; }));
}

TEST(IntervalTimer, ExceptionFromOnTimerEndsTheThread) {
  std::atomic<int> reported{0};
  SetApplicationExceptionHandler([&](const Exception& e) {
    EXPECT_EQ(e.Message(), u"timer failed");
    ++reported;
  });
  TickCounter c;
  {
    TCRIntervalProcessor p;
    p.SetInterval(10);
    p.SetOnTimer(TNotifyEvent::Bind<&TickCounter::Throwing>(&c));
    ASSERT_TRUE(Eventually([&] { return reported.load() == 1; }));
    Sleep(100);
    EXPECT_EQ(c.calls.load(), 1);
    p.SetInterval(5);  // settings no longer bring it back
    Sleep(50);
    EXPECT_EQ(c.calls.load(), 1);
  }
  SetApplicationExceptionHandler(nullptr);
}

struct SelfFreeing {
  TCRIntervalProcessor* processor = nullptr;
  TEvent freed{true, false};
  void OnTimer(TObject*) {
    delete processor;  // freed from inside its own timer callback
    freed.SetEvent();  // the last touch of this object by the timer thread
  }
};

TEST(IntervalTimer, ProcessorFreedFromItsOwnCallback) {
  SelfFreeing s;
  s.processor = new TCRIntervalProcessor;
  s.processor->SetInterval(10);
  s.processor->SetOnTimer(TNotifyEvent::Bind<&SelfFreeing::OnTimer>(&s));
  ASSERT_EQ(s.freed.WaitFor(60000), wrSignaled);
  Sleep(50);  // the thread ends and frees itself; the sanitizers watch it
}

}  // namespace
}  // namespace jvo
