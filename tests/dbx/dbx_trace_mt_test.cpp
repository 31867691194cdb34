// Tracing from many connections at once: the shared client is created and
// started once while threads report and the monitor's address is being
// set, every start event gets its own id, and each connection's callback
// receives exactly its own texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "dbx/dbx_object.h"
#include "dbx/dbx_trace.h"

namespace jvo {
namespace {

struct TCounter {
  std::atomic<int> Calls{0};
  std::atomic<int> Foreign{0};
  const void* Owner = nullptr;
};

void Count(void*, const String& text, int32_t, void* info) {
  auto* counter = static_cast<TCounter*>(info);
  ++counter->Calls;
  if (text != u"Commit: " + IntToStr(reinterpret_cast<intptr_t>(counter->Owner))) ++counter->Foreign;
}

int gCallback;

struct TTracedConnection : TCRSQLConnection {
  explicit TTracedConnection(TCounter* counter) : TCRSQLConnection(DefaultIdeVer) {
    FDBXCallbackFunc = &Count;
    FSQLMonitorEvent = &gCallback;
    FSQLMonitor = counter;
    FMonitorAsked = true;  // as the TrelvinHost / TrelvinPort options set it
    counter->Owner = this;
  }
};

TEST(TraceThreads, ConnectionsReportConcurrently) {
  constexpr int kThreads = 6;
  constexpr int kEvents = 200;
  std::vector<TCounter> counters(kThreads);
  std::vector<std::vector<int32_t>> ids(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      TTracedConnection conn(&counters[i]);
      const String text = u"Commit: " + IntToStr(reinterpret_cast<intptr_t>(&conn));
      while (!go.load()) std::this_thread::yield();
      for (int e = 0; e < kEvents; ++e) {
        int32_t id = 0;
        TraceConnectionEvent(&conn, true, teCommit, text, id);
        ids[i].push_back(id);
        TraceConnectionEvent(&conn, false, teCommit, String(), id);
      }
    });
  threads.emplace_back([&] {
    TCounter unused;
    TTracedConnection setter(&unused);
    while (!go.load()) std::this_thread::yield();
    // Taken while the monitor has not started; once it has, an address
    // other than its own is refused (a process reports to one monitor).
    for (int e = 0; e < 50; ++e) {
      try {
        TraceSetMonitorHost(&setter, u"127.0.0.1");
      } catch (const Exception& ex) {
        EXPECT_NE(ex.Message().find(u"reports to one monitor"), String::npos);
      }
      try {
        TraceSetMonitorPort(&setter, 9);
      } catch (const Exception& ex) {
        EXPECT_NE(ex.Message().find(u"reports to one monitor"), String::npos);
      }
    }
  });
  go = true;
  for (auto& t : threads) t.join();

  std::set<int32_t> all;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(counters[i].Calls.load(), kEvents) << i;
    EXPECT_EQ(counters[i].Foreign.load(), 0) << i;
    for (int32_t id : ids[i]) {
      EXPECT_GT(id, 0);
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), size_t(kThreads) * kEvents) << "start ids are never handed out twice";
  EXPECT_NE(GetTrelvinClient(nullptr), nullptr);
}

}  // namespace
}  // namespace jvo
