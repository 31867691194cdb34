// Unloading frees what the library made for itself, and closes the links of
// the connections a host left open. A host loads the library, connects and
// runs a query; it either closes everything before dlclose, or unloads with
// the connection (and a command) still open, several times in one process.
// After each unload no socket of the library is left in the process (the
// server's end of the link sees it closed). Cycles that close everything
// leave no heap block behind: the leak checker of the address sanitizer
// finds none, in a process where nothing else holds the library.
//
// The cycles run in a fresh copy of this program (a filter for this test,
// the server's port and the variant in the environment); it prints one
// line per cycle, which the test reads.
//
// In a tree without a sanitizer a small host (unload_memcheck_host.cpp)
// runs such cycles under valgrind's memcheck, which also sees what stays
// reachable: three cycles that close everything, then two that leave their
// objects open. No cycle makes a memory error; the closed cycles lose
// nothing, and what is still reachable does not grow from one to the next
// (the first load warms caches of the C library: the second makes its
// table of loaded objects grow once); each open cycle loses its own
// objects, the same amount each time, and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {
namespace unload_nothing {

constexpr int kCycles = 3;

// Sockets: the sockets among this process's descriptors.
int Sockets() { return int(SocketDescriptors().size()); }

// Cycle: load, connect, query; close everything (or leave the connection
// and a command open), unload. "" or what failed.
std::string Cycle(int port, bool leaveOpen) {
  dbxhost::TDbxLibrary lib;
  DBXDriver driver = nullptr;
  DBXConnection connection = nullptr;
  if (const std::string failure = LoadAndConnect(lib, port, driver, connection); !failure.empty()) return failure;
  DBXCommand command = nullptr;
  DBXReader reader = nullptr;
  if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 ||
      lib.DBXCommand_ExecuteImmediate(command, u"SELECT 1", &reader) != 0 || reader == nullptr ||
      lib.DBXReader_Next(reader) != 0)
    return "query";
  if (lib.DBXBase_Close(reader) != 0) return "close reader";
  if (Sockets() == 0) return "no socket while connected";
  if (!leaveOpen && (lib.DBXBase_Close(command) != 0 || lib.DBXBase_Close(connection) != 0 ||
                     lib.DBXBase_Close(driver) != 0))
    return "close";
  dlclose(lib.Handle);
  lib.Handle = nullptr;
  if (DriverLoaded()) return "still loaded after dlclose";
  return "";
}

// RunCycles: the cycles, in the fresh program; prints "cycle N sockets S"
// or "fail N what".
void RunCycles(int port, bool leaveOpen) {
  if (DriverLoaded()) {
    std::printf("fail 0 the library was loaded before the first cycle\n");
    return;
  }
  const int before = Sockets();
  for (int i = 1; i <= kCycles; ++i) {
    const std::string failure = Cycle(port, leaveOpen);
    if (!failure.empty()) {
      std::printf("fail %d %s\n", i, failure.c_str());
      return;
    }
    std::printf("cycle %d sockets %d\n", i, Sockets() - before);
    std::fflush(stdout);
  }
}

// Output: this program run with the filter and the variant; what it
// printed (and how it ended), or "" when it did not end within ten minutes.
std::string Output(int port, bool leaveOpen, bool checkLeaks) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"JVO_UNLOAD_NOTHING_PORT", std::to_string(port)}, {"JVO_UNLOAD_NOTHING_OPEN", leaveOpen ? "1" : "0"}};
  // Objects a host left open stay allocated (the header says so): their
  // cycles are not leak-checked.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                       (checkLeaks ? ":detect_leaks=1" : ":detect_leaks=0"));
  std::string text;
  int status = 0;
  if (!SelfOutput("unload-host", "--gtest_filter=UnloadLeavesNothing.ClosedOrLeftOpen*", env, std::chrono::minutes(10), text,
                  &status))
    return "";
  if (WIFSIGNALED(status)) text += "\nended by signal " + std::to_string(WTERMSIG(status)) + "\n";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) text += "\nexit " + std::to_string(WEXITSTATUS(status)) + "\n";
  return text;
}

void Check(const std::string& output, const char* variant) {
  ASSERT_FALSE(output.empty()) << variant << ": the cycles did not end within ten minutes";
  std::istringstream lines(output);
  int cycles = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fail ", 0) == 0 || line.rfind("exit ", 0) == 0 || line.rfind("ended by", 0) == 0)
      ADD_FAILURE() << variant << ": " << line << "\n" << output;
    int cycle = 0, sockets = -1;
    if (std::sscanf(line.c_str(), "cycle %d sockets %d", &cycle, &sockets) != 2) continue;
    ++cycles;
    EXPECT_EQ(sockets, 0) << variant << ": sockets left after the unload of cycle " << cycle;
  }
  EXPECT_EQ(cycles, kCycles) << variant << "\n" << output;
}

// ServerPort: the test server of this program, started once.
int ServerPort() {
  static TTestServerProcess srv({});
  EXPECT_GT(srv.Port(), 0) << "the test server did not start: " << srv.Banner();
  return srv.Port();
}

TEST(UnloadLeavesNothing, ClosedOrLeftOpenNoSocketStaysAndClosedCyclesLeaveNoHeap) {
  if (const char* port = std::getenv("JVO_UNLOAD_NOTHING_PORT")) {
    const char* open = std::getenv("JVO_UNLOAD_NOTHING_OPEN");
    RunCycles(std::atoi(port), open != nullptr && std::string(open) == "1");
    return;
  }
  const int port = ServerPort();
  ASSERT_GT(port, 0);
  Check(Output(port, false, true), "everything closed before the unload");
  Check(Output(port, true, false), "the connection left open");
}

#if defined(JVO_UNLOAD_MEMCHECK_HOST)
// TMemcheckCycle: a line of the host: "cycle N c|o sockets S errors E
// leaked L dubious D reachable R".
struct TMemcheckCycle {
  int N = 0;
  char Kind = 0;
  int Sockets = -1;
  unsigned Errors = 0;
  unsigned long Leaked = 0, Dubious = 0, Reachable = 0;
};

TEST(UnloadLeavesNothing, UnderMemcheckClosedCyclesLeaveNothingAndOpenOnesOnlyTheirObjects) {
  JVO_REQUIRE_TOOL("valgrind");
  const int port = ServerPort();
  ASSERT_GT(port, 0);
  TScratchDir dir("unload-memcheck");
  const std::string log = dir.Path("memcheck.log");
  // The leaks are counted after each cycle by the host (the objects of the
  // open cycles are lost on purpose); memcheck's exit status tells of
  // every other error. timeout: a hang guard.
  const std::string command = "timeout 600 valgrind -q --leak-check=full --show-leak-kinds=definite,indirect "
                              "--errors-for-leak-kinds=none --error-exitcode=99 --log-file='" + log + "' '" +
                              JVO_UNLOAD_MEMCHECK_HOST "' '" JVO_DRIVER_LIBRARY "' " + std::to_string(port) +
                              " cccoo";
  int status = -1;
  const std::string output = RunCommand(command, &status);
  std::string memcheck;
  try {
    memcheck = ReadFileText(log);
  } catch (const std::exception&) {
  }
  // The first lines of memcheck's report: the first errors and losses.
  const std::string report = "\n" + output + "\nmemcheck:\n" + memcheck.substr(0, 20000);
  EXPECT_EQ(status, 0) << "the host failed, or memcheck found an error (99), or it hung (124)" << report;
  std::vector<TMemcheckCycle> cycles;
  for (const std::string& line : SplitLines(output)) {
    TMemcheckCycle c;
    if (std::sscanf(line.c_str(), "cycle %d %c sockets %d errors %u leaked %lu dubious %lu reachable %lu", &c.N,
                    &c.Kind, &c.Sockets, &c.Errors, &c.Leaked, &c.Dubious, &c.Reachable) == 7)
      cycles.push_back(c);
  }
  ASSERT_EQ(cycles.size(), 5u) << report;
  for (const TMemcheckCycle& c : cycles) {
    EXPECT_EQ(c.Sockets, 0) << "sockets left after the unload of cycle " << c.N << report;
    EXPECT_EQ(c.Errors, 0u) << "memory errors by the end of cycle " << c.N << report;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cycles[i].Leaked, 0u) << "lost by closed cycle " << i + 1 << report;
  EXPECT_EQ(cycles[2].Reachable, cycles[1].Reachable) << "the third closed cycle left more reachable" << report;
  EXPECT_EQ(cycles[2].Dubious, cycles[1].Dubious) << "the third closed cycle left more possibly lost" << report;
  // The open cycles: each loses the objects it left (more than nothing),
  // the same amount; nothing else grows.
  EXPECT_GT(cycles[3].Leaked, 0u) << report;
  EXPECT_EQ(cycles[4].Leaked - cycles[3].Leaked, cycles[3].Leaked) << report;
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(cycles[i].Reachable, cycles[2].Reachable) << "open cycle " << i + 1 << report;
    EXPECT_EQ(cycles[i].Dubious, cycles[2].Dubious) << "open cycle " << i + 1 << report;
  }
}
#endif

}  // namespace unload_nothing
}  // namespace
}  // namespace jvo::test
