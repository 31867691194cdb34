// A host that loads the library, reads a large result whole, closes
// everything and unloads it, several times in one process: each unload
// really unmaps the library, no thread of it is left behind, and the memory
// of the process does not grow from one cycle to the next.
//
// The cycles run in a fresh copy of this program (started with a filter
// for this test and the server's port in JVO_UNLOAD_CYCLES_PORT), where
// nothing else has loaded the library; it prints one line per cycle, which
// the test reads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

constexpr int kCycles = 5;

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// LargeQuery: 60,000 rows of an int and 300 characters (about 19 MB on the
// wire), from the table "digits" of the numbers 0-9.
std::u16string LargeQuery() {
  return Utf16("SELECT a.n + 10 * b.n + 100 * c.n + 1000 * d.n + 10000 * e.n AS k, '" + std::string(300, 'x') +
               "' AS t FROM digits a CROSS JOIN digits b CROSS JOIN digits c CROSS JOIN digits d CROSS JOIN digits e "
               "WHERE e.n < 6");
}

// Cycle: load, connect, read LargeQuery whole (FetchAll, the default),
// close everything, unload; "" or what failed.
std::string Cycle(int port) {
  dbxhost::TDbxLibrary lib;
  std::string error;
  if (!lib.Load(JVO_DRIVER_LIBRARY, error)) return "load: " + error;
  TProps driverProps{{u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl"},
                     {u"GetDriverFunc", u"getSQLDriverSQLServer"},
                     {u"LibraryName", u"libdbexpjvo40.so"}};
  DBXDriver driver = nullptr;
  if (lib.DBXLoader_GetDriver(driverProps.Count(), driverProps.Names(), driverProps.Values(), nullptr, &driver) != 0)
    return "no driver";
  DBXConnection connection = nullptr;
  if (lib.DBXDriver_CreateConnection(driver, &connection) != 0) return "no connection";
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},
               {u"User_Name", u"sa"},        {u"Password", u"Loopback#1"},
               {u"Server Port", Utf16(std::to_string(port))}};
  if (lib.DBXConnection_Connect(connection, props.Count(), props.Names(), props.Values()) != 0) return "connect";
  DBXCommand command = nullptr;
  DBXReader reader = nullptr;
  const std::u16string sql = LargeQuery();
  if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 ||
      lib.DBXCommand_ExecuteImmediate(command, sql.c_str(), &reader) != 0 || reader == nullptr)
    return "query";
  long rows = 0;
  while (lib.DBXReader_Next(reader) == 0) ++rows;
  if (rows != 60000) return "read " + std::to_string(rows) + " rows";
  if (lib.DBXBase_Close(reader) != 0 || lib.DBXBase_Close(command) != 0 || lib.DBXBase_Close(connection) != 0 ||
      lib.DBXBase_Close(driver) != 0)
    return "close";
  dlclose(lib.Handle);
  if (void* still = dlopen(JVO_DRIVER_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    return "still loaded after dlclose";
  }
  return "";
}

// RunCycles: the cycles, in the fresh program; prints "cycle N threads T
// rss R" (T the threads beyond those before the first load, once they are
// down to that or after 60 s: then it stops) or "fail N what".
void RunCycles(int port) {
  if (void* loaded = dlopen(JVO_DRIVER_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(loaded);
    std::printf("fail 0 the library was loaded before the first cycle\n");
    return;
  }
  const int before = CountThreads();
  for (int i = 1; i <= kCycles; ++i) {
    const std::string failure = Cycle(port);
    if (!failure.empty()) {
      std::printf("fail %d %s\n", i, failure.c_str());
      return;
    }
    // Threads of the library that end on their own (a detached connect
    // thread) are given time; a thread that stays is counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountThreads() > before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int left = CountThreads() - before;
    std::printf("cycle %d threads %d rss %ld\n", i, left, ResidentKiB());
    std::fflush(stdout);
    if (left != 0) return;  // one is enough: each waits a minute
  }
}

// Output: runs this program with the filter and the port; what it printed,
// or "" when it did not end within five minutes (then killed).
std::string CyclesOutput(int port) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("JVO_UNLOAD_CYCLES_PORT", std::to_string(port).c_str(), 1);
    // The tables the library makes at load stay allocated by design (see
    // driver_host.h), so the leak check would report each unload's copy;
    // what stays behind is measured here by the resident size instead.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
    execl("/proc/self/exe", "unload-cycles", "--gtest_filter=ExportsUnload.*", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  bool ended = false;  // the program closed its output
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return ended ? text : "";
}

TEST(ExportsUnload, LoadFetchCloseUnloadLeavesNoThreadAndNoGrowingMemory) {
  if (const char* port = std::getenv("JVO_UNLOAD_CYCLES_PORT")) {
    RunCycles(std::atoi(port));
    return;
  }
  TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << "the test server did not start: " << srv.Banner();
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE digits (n int); INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)"),
              0);
  }
  const std::string output = CyclesOutput(srv.Port());
  ASSERT_FALSE(output.empty()) << "the cycles did not end within five minutes";
  std::istringstream lines(output);
  std::vector<long> rss;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fail ", 0) == 0) ADD_FAILURE() << line;
    int cycle = 0, threads = -1;
    long kib = 0;
    if (std::sscanf(line.c_str(), "cycle %d threads %d rss %ld", &cycle, &threads, &kib) != 3) continue;
    EXPECT_EQ(threads, 0) << "threads left behind after cycle " << cycle;
    rss.push_back(kib);
  }
  ASSERT_EQ(rss.size(), size_t{kCycles}) << output;
#if !defined(JVO_TEST_ASAN)
  // Each cycle holds about 25 MB of rows; what a cycle kept would add that
  // much again. (The address sanitizer keeps freed memory in quarantine, so
  // its builds check the threads only.)
  EXPECT_LT(rss.back() - rss.front(), 12 * 1024) << output;
#endif
}

}  // namespace
}  // namespace jvo::test
