// A host forks while another of its threads makes and frees handles (the
// pre-fork servers and Python's multiprocessing do): the child's copy of
// the library's handle table and of its transaction records is usable, so
// the child makes and frees handles of its own at once instead of waiting
// for ever on a lock that the other thread held at the fork.
//
// Under AddressSanitizer the other thread stops (outside the library) at
// each fork: that build's allocator (clang 14) does not hold its own lock
// across a fork, so a child forked during one of the thread's allocations
// would wait in the sanitizer's allocator, whatever the library does. The
// plain and ThreadSanitizer builds fork while the thread runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "host_fixture.h"
#include "support/process.h"
#include "support/sanitizers.h"

namespace jvo {
namespace {

#if defined(JVO_TEST_ASAN)
constexpr bool kStopAtFork = true;
#else
constexpr bool kStopAtFork = false;
#endif

using test::TDriverSession;

TEST(HandlesFork, AChildForkedWhileAnotherThreadMakesHandlesMakesItsOwn) {
  TDriverSession s;
  test::TDriverHost& h = s.H;
  ASSERT_NE(s.Driver, nullptr);
  std::atomic<bool> stop{false}, hold{false}, held{false};
  std::atomic<int> churned{0};
  // Connections made and freed without end, each with a transaction begun
  // (it fails: nothing is connected) and freed with it: the handle table's
  // lock and the transaction records' lock are taken all the time.
  std::thread churn([&] {
    while (!stop.load()) {
      if (hold.load()) {
        held = true;
        while (hold.load()) std::this_thread::yield();
        held = false;
      }
      DBXConnection c = nullptr;
      if (h.DBXDriver_CreateConnection(s.Driver, &c) != 0) continue;
      DBXTransaction tx = nullptr;
      h.DBXConnection_BeginTransaction(c, &tx, 0);
      h.DBXBase_Close(c);
      ++churned;
    }
  });
  while (churned.load() < 10) std::this_thread::yield();
  int hung = 0, failed = 0;
  for (int i = 0; i < 200; ++i) {
    if (kStopAtFork) {
      hold = true;
      while (!held.load()) std::this_thread::yield();
    }
    const pid_t pid = fork();
    hold = false;
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DBXConnection c = nullptr;
      DBXTransaction tx = nullptr;
      const bool ok = h.DBXDriver_CreateConnection(s.Driver, &c) == 0 &&
                      h.DBXConnection_BeginTransaction(c, &tx, 0) != DBX_INVALID_HANDLE && tx != nullptr &&
                      h.DBXBase_Close(c) == 0 && h.DBXBase_Close(c) == DBX_INVALID_HANDLE;
      _exit(ok ? 0 : 1);
    }
    const int code = test::ChildExitCode(pid, std::chrono::seconds(30));
    if (code == -1) ++hung;
    else if (code != 0) ++failed;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(hung, 0) << "children that never ended";
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace jvo
