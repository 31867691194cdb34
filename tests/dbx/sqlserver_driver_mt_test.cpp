// The driver slots under threads: concurrent first calls of one variant
// get one driver, and a driver freed on one thread while another asks for
// the variant leaves the slot either filled with a live driver or empty.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dbx/sqlserver_driver.h"

namespace jvo {
namespace {

TEST(SQLServerDriverThreads, ConcurrentFirstCallsShareOneDriver) {
  for (int round = 0; round < 20; ++round) {
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<TMSSQLDriver*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = GetSharedDriver(dvDirect, nullptr);
      });
    go = true;
    for (auto& t : threads) t.join();
    for (TMSSQLDriver* d : got) EXPECT_EQ(d, got[0]);
    EXPECT_EQ(got[0]->FProvider, prDirect);
    delete got[0];
  }
}

TEST(SQLServerDriverThreads, FreeingWhileAskingNeverHandsOutAFreedDriver) {
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop.load()) {
      TCriticalSectionLock lock(DriverLock());  // what the loader holds while it takes a reference
      TMSSQLDriver* d = GetSharedDriver(dvCompact, u"sqlceoledb30");
      EXPECT_EQ(d->FProvider, prCompact);
    }
  });
  for (int i = 0; i < 200; ++i) {
    TCriticalSectionLock lock(DriverLock());  // what the last close holds while it frees
    delete GetSharedDriver(dvCompact, nullptr);
  }
  stop = true;
  asker.join();
  delete GetSharedDriver(dvCompact, nullptr);
}

}  // namespace
}  // namespace jvo
