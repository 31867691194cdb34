// A host that forks while the library is being used for the first time:
// in a process that has just loaded the library, two threads make the
// process's first logins and queries while two other threads fork
// children, each of which connects on its own, reads a result and ends.
// A child that finds a lock or a half-made table of its parent waits for
// ever; it is killed after a generous deadline and counted.
//
// Each round runs in a fresh copy of this program (started with a filter
// for this test and the server's port in JVO_FORK_FIRST_USE_PORT), where
// nothing has used the library yet; it prints one line, which the test
// reads. Rounds alternate between a clear login and a TLS one.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/testserver_process.h"

// The sanitizers' allocators (clang 14) take no lock of their own around
// fork(): a child forked while another thread allocates for the first time
// can hang inside them (every hung child of a thread-sanitizer run waited in
// the sanitizer's allocator, none in the library). This test is therefore
// built only without a sanitizer; the sanitizer builds run the fork tests
// whose other threads allocate from warm caches (HandlesFork, ForkHost).
#if !defined(JVO_TEST_ASAN) && !defined(JVO_TEST_TSAN)

namespace jvo::test {
namespace {

constexpr int kRounds = 6;
constexpr int kForkers = 2, kFirstUsers = 2, kForksPerForker = 6;

// TRoundHost: the library as this round's process loaded it.
struct TRoundHost {
  dbxhost::TDbxLibrary Lib;
  bool Tls = false;
  int Port = 0;

  DBXDriver Driver() {
    TProps props{{u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl"},
                 {u"GetDriverFunc", u"getSQLDriverSQLServer"},
                 {u"LibraryName", u"libdbexpjvo40.so"}};
    DBXDriver driver = nullptr;
    return Lib.DBXLoader_GetDriver(props.Count(), props.Names(), props.Values(), nullptr, &driver) == 0 ? driver
                                                                                                        : nullptr;
  }
  // Use: a driver, a connection, a query read whole, everything closed;
  // 0, or the step that failed (1-4).
  int Use() {
    DBXDriver driver = Driver();
    if (driver == nullptr) return 1;
    DBXConnection connection = nullptr;
    if (Lib.DBXDriver_CreateConnection(driver, &connection) != 0) return 1;
    TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},
                 {u"User_Name", u"sa"},        {u"Password", u"Loopback#1"},
                 {u"Server Port", Utf16(std::to_string(Port))}};
    if (Tls) props.Add(u"Custom String", u"Encrypt=True;TrustServerCertificate=True");
    if (Lib.DBXConnection_Connect(connection, props.Count(), props.Names(), props.Values()) != 0) return 2;
    DBXCommand command = nullptr;
    DBXReader reader = nullptr;
    if (Lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 ||
        Lib.DBXCommand_ExecuteImmediate(command, u"SELECT 'row' AS t UNION ALL SELECT 'row' AS t", &reader) != 0 ||
        reader == nullptr)
      return 3;
    int rows = 0;
    while (Lib.DBXReader_Next(reader) == 0) ++rows;
    if (rows != 2) return 3;
    if (Lib.DBXBase_Close(reader) != 0 || Lib.DBXBase_Close(command) != 0 || Lib.DBXBase_Close(connection) != 0 ||
        Lib.DBXBase_Close(driver) != 0)
      return 4;
    return 0;
  }
};

// RunRound: the round in this fresh process; prints "round forked N hung H
// failed F" (F: children that ended with another code than 0, and first
// users that failed).
void RunRound(int port, bool tls) {
  TRoundHost h;
  h.Port = port;
  h.Tls = tls;
  std::string error;
  if (!h.Lib.Load(JVO_DRIVER_LIBRARY, error)) {
    std::printf("fail load %s\n", error.c_str());
    return;
  }
  std::atomic<bool> go{false};
  std::atomic<int> usersLeft{kFirstUsers}, usersFailed{0};
  std::mutex pidsLock;
  std::vector<pid_t> pids;
  std::vector<std::thread> threads;
  for (int i = 0; i < kFirstUsers; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (h.Use() != 0) ++usersFailed;
      --usersLeft;
    });
  for (int i = 0; i < kForkers; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Forks spread over the first users' work: a few at once, then one
      // each time a little later, until the users are done or all forked.
      for (int n = 0; n < kForksPerForker; ++n) {
        if (n > 1) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300 * (n + i));
          while (std::chrono::steady_clock::now() < until && usersLeft.load() > 0) std::this_thread::yield();
        }
        const pid_t pid = fork();
        if (pid == 0) _exit(h.Use());
        if (pid > 0) {
          const std::lock_guard<std::mutex> lock(pidsLock);
          pids.push_back(pid);
        }
      }
    });
  go = true;
  for (std::thread& t : threads) t.join();
  // One deadline for all the children (they run side by side).
  int hung = 0, failed = usersFailed.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (pid_t pid : pids) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int code = ChildExitCode(pid, std::max(left, std::chrono::milliseconds(1)));
    if (code == -1) {
      ++hung;
    } else if (code != 0) {
      ++failed;
    }
  }
  std::printf("round forked %zu hung %d failed %d\n", pids.size(), hung, failed);
  std::fflush(stdout);
}

// RoundOutput: what one round printed in a fresh copy of this program, or
// "" when it did not end within ten minutes (then killed).
std::string RoundOutput(int port, bool tls) {
  std::string text;
  const bool ended = SelfOutput("fork-first-use", "--gtest_filter=ForkFirstUse.*",
                                {{"JVO_FORK_FIRST_USE_PORT", std::to_string(port)},
                                 {"JVO_FORK_FIRST_USE_TLS", tls ? "1" : "0"}},
                                std::chrono::minutes(10), text);
  return ended ? text : "";
}

TEST(ForkFirstUse, ChildrenForkedDuringTheFirstLoginsConnectAndRead) {
  if (const char* port = std::getenv("JVO_FORK_FIRST_USE_PORT")) {
    const char* tls = std::getenv("JVO_FORK_FIRST_USE_TLS");
    RunRound(std::atoi(port), tls != nullptr && std::string(tls) == "1");
    return;
  }
  TTestServerProcess clear({});
  ASSERT_GT(clear.Port(), 0) << "the test server did not start: " << clear.Banner();
  TTestServerProcess tls({"--encryption", "on"});
  ASSERT_GT(tls.Port(), 0) << "the test server did not start: " << tls.Banner();
  for (int round = 0; round < kRounds; ++round) {
    const bool overTls = round % 2 == 1;
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + (overTls ? " (TLS)" : " (clear)"));
    const std::string output = RoundOutput(overTls ? tls.Port() : clear.Port(), overTls);
    ASSERT_FALSE(output.empty()) << "the round did not end within ten minutes";
    size_t forked = 0;
    int hung = -1, failed = -1;
    const size_t at = output.find("round ");
    ASSERT_NE(at, std::string::npos) << output;
    ASSERT_EQ(std::sscanf(output.c_str() + at, "round forked %zu hung %d failed %d", &forked, &hung, &failed), 3)
        << output;
    EXPECT_EQ(forked, size_t{kForkers * kForksPerForker});
    EXPECT_EQ(hung, 0) << "children hung";
    EXPECT_EQ(failed, 0) << "children or first users failed";
  }
}

}  // namespace
}  // namespace jvo::test

#endif
