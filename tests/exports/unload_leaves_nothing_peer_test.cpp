// Unloading frees what the library made for itself, and closes the links of
// the connections a host left open. A host loads the library, connects and
// runs a query; it either closes everything before dlclose, or unloads with
// the connection (and a command) still open, several times in one process.
// After each unload no socket of the library is left in the process (the
// server's end of the link sees it closed). Cycles that close everything leave no heap
// block behind: the leak checker of the address sanitizer (and valgrind's
// memcheck, when a developer runs the program under it) finds none, in a
// process where nothing else holds the library.
//
// The cycles run in a fresh copy of this program (a filter for this test,
// the server's port and the variant in the environment); it prints one
// line per cycle, which the test reads.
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
#include "support/process.h"
#include "support/sanitizers.h"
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
  if (!SelfOutput("unload-host", "--gtest_filter=UnloadLeavesNothing.*", env, std::chrono::minutes(10), text,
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

TEST(UnloadLeavesNothing, ClosedOrLeftOpenNoSocketStaysAndClosedCyclesLeaveNoHeap) {
  if (const char* port = std::getenv("JVO_UNLOAD_NOTHING_PORT")) {
    const char* open = std::getenv("JVO_UNLOAD_NOTHING_OPEN");
    RunCycles(std::atoi(port), open != nullptr && std::string(open) == "1");
    return;
  }
  TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << "the test server did not start: " << srv.Banner();
  Check(Output(srv.Port(), false, true), "everything closed before the unload");
  Check(Output(srv.Port(), true, false), "the connection left open");
}

}  // namespace unload_nothing
}  // namespace
}  // namespace jvo::test
