// Hosts whose own process machinery runs around the library's: fork
// handlers (pthread_atfork) and exit handlers (atexit) the host registered
// before it loaded the library with dlopen, so that POSIX runs them on the
// far side of the library's own (prepare handlers in the reverse order of
// registration: the library's first; parent and child handlers and exit
// handlers after the library's), and a child forked while another thread
// is still inside dlopen of the library.
//
// - Fork: the host's prepare handler flushes one connection (a query) and
//   closes another, its parent handler runs a query, its child handler makes
//   a connection of the child's and runs a query on it, while another
//   thread of the host runs queries of its own. No fork may hang; a call of
//   the prepare or parent handler is refused at once (0xFFFF) and touches
//   nothing (the connections stay as they were and work after the fork);
//   the child's connection works in the child handler and after it (the
//   child is adopted once), and the inherited one is refused in both.
// - Exit: the host's exit handler creates a command on a connection it left
//   open, runs a query on it, reads the row and closes what it has; each call
//   works or gives 4, and the process ends normally.
// - dlopen: children forked while another thread loads the library only
//   end (exit): none may crash in the library's unload functions.
//
// Each runs in a fresh copy of this program (the library not loaded there
// yet), within a time limit that tells a hang.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {
namespace fork_own_handlers {

// The host of the fresh program: its library, driver and connections, and
// what its handlers saw.
struct THostState {
  dbxhost::TDbxLibrary Lib;
  DBXDriver Driver = nullptr;
  DBXConnection Flushed = nullptr;  // queried by the prepare and parent handlers
  DBXConnection Closed = nullptr;   // closed by the prepare handler
  DBXConnection ChildOwn = nullptr; // made by the child handler
  int Port = 0;
  bool Armed = false;
  // Statuses the handlers got (-1: not called).
  int PrepareQuery = -1, PrepareClose = -1, PrepareDriver = -1, ParentQuery = -1;
  int ChildInherited = -1, ChildOwnQuery = -1;
};
THostState* gHost = nullptr;

// Query: SELECT 1 on a new command of the connection, its row read: the
// status (1000 when it ran but read wrong).
int Query(dbxhost::TDbxLibrary& lib, DBXConnection c) {
  DBXCommand cmd = nullptr;
  DBXStatus st = lib.DBXConnection_CreateCommand(c, u"Dbx.SQL", &cmd);
  if (st != 0) return st;
  DBXReader r = nullptr;
  st = lib.DBXCommand_ExecuteImmediate(cmd, u"SELECT 1", &r);
  if (st == 0) {
    int32_t v = 0, isNull = 1;
    if (r == nullptr || lib.DBXReader_Next(r) != 0 ||
        lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(r), 0, &v, &isNull) != 0 || v != 1)
      st = 1000;
    if (r != nullptr) lib.DBXBase_Close(r);
  }
  lib.DBXBase_Close(cmd);
  return st;
}

DBXConnection Connect(dbxhost::TDbxLibrary& lib, DBXDriver driver, int port) {
  DBXConnection c = nullptr;
  if (lib.DBXDriver_CreateConnection(driver, &c) != 0) return nullptr;
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},
               {u"User_Name", u"sa"},        {u"Password", u"Loopback#1"},
               {u"Server Port", Utf16(std::to_string(port))}};
  if (lib.DBXConnection_Connect(c, props.Count(), props.Names(), props.Values()) != 0) {
    lib.DBXBase_Close(c);
    return nullptr;
  }
  return c;
}

DBXStatus GetDriver(dbxhost::TDbxLibrary& lib, DBXDriver* driver) {
  TProps props{{u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl"},
               {u"GetDriverFunc", u"getSQLDriverSQLServer"},
               {u"LibraryName", u"libdbexpjvo40.so"}};
  return lib.DBXLoader_GetDriver(props.Count(), props.Names(), props.Values(), nullptr, driver);
}

void HostPrepare() {
  if (gHost == nullptr || !gHost->Armed) return;
  gHost->PrepareQuery = Query(gHost->Lib, gHost->Flushed);
  gHost->PrepareClose = gHost->Lib.DBXBase_Close(gHost->Closed);
  DBXDriver d = nullptr;
  gHost->PrepareDriver = GetDriver(gHost->Lib, &d);
}
void HostParent() {
  if (gHost == nullptr || !gHost->Armed) return;
  gHost->ParentQuery = Query(gHost->Lib, gHost->Flushed);
}
void HostChild() {
  if (gHost == nullptr || !gHost->Armed) return;
  gHost->ChildInherited = Query(gHost->Lib, gHost->Flushed);
  gHost->ChildOwn = Connect(gHost->Lib, gHost->Driver, gHost->Port);
  gHost->ChildOwnQuery = gHost->ChildOwn != nullptr ? Query(gHost->Lib, gHost->ChildOwn) : -2;
}

// ForkRounds: the fresh program's part of the fork test; prints "fail ..."
// for each thing that went wrong and "rounds done" at the end.
void ForkRounds(int port) {
  if (DriverLoaded()) {
    std::printf("fail the library was loaded before the handlers were registered\n");
    return;
  }
  // Registered before the library is loaded: the library's prepare handler
  // runs before these, its parent and child handlers after them.
  pthread_atfork(&HostPrepare, &HostParent, &HostChild);
  static THostState host;
  std::string error;
  if (!host.Lib.Load(JVO_DRIVER_LIBRARY, error)) {
    std::printf("fail load: %s\n", error.c_str());
    return;
  }
  host.Port = port;
  if (GetDriver(host.Lib, &host.Driver) != 0 || (host.Flushed = Connect(host.Lib, host.Driver, port)) == nullptr) {
    std::printf("fail connect\n");
    return;
  }
  gHost = &host;
  // Another thread of the host runs queries on a connection of its own
  // all the while. (Not under a sanitizer: its allocator takes no lock of
  // its own around fork(), so a child forked while another thread
  // allocates can hang inside it; see fork_first_use_mt_test.cpp.)
  std::atomic<bool> stop{false};
  std::atomic<int> busyQueries{0};
#if defined(JVO_TEST_ASAN) || defined(JVO_TEST_TSAN)
  constexpr bool kBusyThread = false;
#else
  constexpr bool kBusyThread = true;
#endif
  std::thread busy([&] {
    if (!kBusyThread) return;
    DBXConnection own = Connect(host.Lib, host.Driver, port);
    while (own != nullptr && !stop.load()) {
      if (Query(host.Lib, own) == 0) ++busyQueries;
    }
    if (own != nullptr) host.Lib.DBXBase_Close(own);
  });
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    host.Closed = Connect(host.Lib, host.Driver, port);
    if (host.Closed == nullptr) {
      std::printf("fail round %d: connect\n", round);
      break;
    }
    host.PrepareQuery = host.PrepareClose = host.PrepareDriver = host.ParentQuery = -1;
    host.Armed = true;
    const pid_t pid = fork();
    if (pid == 0) {
      // The connection the child handler made is the child's: it works
      // after the library's own child handler too, and the inherited one
      // stays refused.
      int code = 0;
      if (host.ChildInherited != 0xFFFF) code |= 1;
      if (host.ChildOwnQuery != 0) code |= 2;
      if (host.ChildOwn == nullptr || Query(host.Lib, host.ChildOwn) != 0) code |= 4;
      if (Query(host.Lib, host.Flushed) != 0xFFFF) code |= 8;
      if (host.ChildOwn != nullptr && host.Lib.DBXBase_Close(host.ChildOwn) != 0) code |= 16;
      std::_Exit(code);
    }
    host.Armed = false;
    if (pid < 0) {
      std::printf("fail round %d: fork\n", round);
      break;
    }
    // A call of the forking thread while the library's handler held its
    // locks was refused at once, and touched nothing.
    if (host.PrepareQuery != 0xFFFF || host.PrepareClose != 0xFFFF || host.PrepareDriver != 0xFFFF ||
        host.ParentQuery != 0xFFFF)
      std::printf("fail round %d: in the prepare handler query %d close %d driver %d, in the parent handler query %d "
                  "(0xFFFF each expected)\n",
                  round, host.PrepareQuery, host.PrepareClose, host.PrepareDriver, host.ParentQuery);
    if (Query(host.Lib, host.Flushed) != 0) std::printf("fail round %d: the flushed connection after the fork\n", round);
    if (Query(host.Lib, host.Closed) != 0)
      std::printf("fail round %d: the connection whose close was refused after the fork\n", round);
    if (host.Lib.DBXBase_Close(host.Closed) != 0) std::printf("fail round %d: closing it after the fork\n", round);
    const int code = ChildExitCode(pid, std::chrono::minutes(2));
    if (code != 0)
      std::printf("fail round %d: the child %s\n", round,
                  code == -1 ? "hung" : ("ended with " + std::to_string(code)).c_str());
  }
  stop.store(true);
  busy.join();
  if (kBusyThread && busyQueries.load() == 0) std::printf("fail the other thread ran no query\n");
  std::printf("rounds done\n");
  std::fflush(stdout);
}

// ExitHandler: the host's exit handler (registered before the library was
// loaded, so it runs after the library's own exit-time destructors).
void ExitHandler() {
  if (gHost == nullptr) return;
  dbxhost::TDbxLibrary& lib = gHost->Lib;
  DBXCommand cmd = nullptr;
  const int create = lib.DBXConnection_CreateCommand(gHost->Flushed, u"Dbx.SQL", &cmd);
  int run = -1, next = -1, get = -1, closeReader = -1, closeCommand = -1;
  if (create == 0) {
    DBXReader r = nullptr;
    run = lib.DBXCommand_ExecuteImmediate(cmd, u"SELECT 1", &r);
    if (run == 0 && r != nullptr) {
      next = lib.DBXReader_Next(r);
      int32_t v = 0, isNull = 1;
      get = lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(r), 0, &v, &isNull);
      if (get == 0 && v != 1) get = 1000;
      closeReader = lib.DBXBase_Close(r);
    }
    closeCommand = lib.DBXBase_Close(cmd);
  }
  const int closeConnection = lib.DBXBase_Close(gHost->Flushed);
  const int closeDriver = lib.DBXBase_Close(gHost->Driver);
  DBXDriver again = nullptr;
  const int driver = GetDriver(lib, &again);
  std::printf("at exit create %d run %d next %d get %d close %d %d %d %d driver %d\n", create, run, next, get,
              closeReader, closeCommand, closeConnection, closeDriver, driver);
  std::fflush(stdout);
}

// ExitRun: the fresh program's part of the exit test: it ends through
// exit() with a connection (and a reader of it) open.
void ExitRun(int port) {
  if (DriverLoaded()) {
    std::printf("fail the library was loaded before the exit handler was registered\n");
    return;
  }
  std::atexit(&ExitHandler);
  static THostState host;
  std::string error;
  if (!host.Lib.Load(JVO_DRIVER_LIBRARY, error) || GetDriver(host.Lib, &host.Driver) != 0 ||
      (host.Flushed = Connect(host.Lib, host.Driver, port)) == nullptr) {
    std::printf("fail load or connect: %s\n", error.c_str());
    return;
  }
  if (Query(host.Lib, host.Flushed) != 0) std::printf("fail query\n");
  gHost = &host;
  std::fflush(stdout);
  std::exit(0);
}

// The dlopen test is built only without a sanitizer: the loading thread
// allocates for the first time all the while, and a sanitizer's allocator
// takes no lock around fork(), so a child could hang inside it
// (fork_first_use_mt_test.cpp).
#if !defined(JVO_TEST_ASAN) && !defined(JVO_TEST_TSAN)
// LoadingChildren: the fresh program's part of the dlopen test: children
// forked one after the other while another thread loads the library; each
// only ends through exit(). Prints the count and how many did not end
// with 0.
void LoadingChildren() {
  if (DriverLoaded()) {
    std::printf("fail the library was loaded already\n");
    return;
  }
  std::atomic<bool> loaded{false};
  void* handle = nullptr;
  std::thread loader([&] {
    handle = dlopen(JVO_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    loaded.store(true);
  });
  std::vector<pid_t> children;
  while (!loaded.load() && children.size() < 2000) {
    const pid_t pid = fork();
    if (pid == 0) std::exit(0);
    if (pid < 0) break;
    children.push_back(pid);
  }
  loader.join();
  // Reaped as they end. A child that has not ended, with its one thread
  // asleep on a futex, can never end: no other thread can wake it. That is
  // a lock a thread of the parent held at the fork: the C library's own
  // list of exit functions (which the loading thread takes as each static
  // object of the library is made, and which glibc does not make anew in a
  // child) holds it so at times. Such a child is counted apart and killed;
  // a child that crashed or ended otherwise is a failure.
  int bad = 0, stuck = 0;
  std::string codes;
  std::vector<pid_t> left = children;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!left.empty()) {
    std::vector<pid_t> still;
    for (pid_t pid : left) {
      int status = 0;
      const pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == 0) {
        still.push_back(pid);
        continue;
      }
      if (got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
      ++bad;
      codes += got == pid && WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status)) : " other";
    }
    left.swap(still);
    if (left.empty()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      for (pid_t pid : left) {
        const std::string syscall = ReadFileText("/proc/" + std::to_string(pid) + "/syscall");
        if (syscall.rfind("202 ", 0) == 0) ++stuck;  // futex
        else {
          ++bad;
          codes += " hung";
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      break;
    }
    // A child found asleep on a futex twice, a second apart, is stuck.
    std::vector<pid_t> waiting;
    for (pid_t pid : left) {
      std::string syscall;
      try {
        syscall = ReadFileText("/proc/" + std::to_string(pid) + "/syscall");
      } catch (...) {
      }
      if (syscall.rfind("202 ", 0) == 0) waiting.push_back(pid);
    }
    if (!waiting.empty() && waiting.size() == left.size()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      bool same = true;
      for (pid_t pid : waiting) {
        std::string syscall;
        try {
          syscall = ReadFileText("/proc/" + std::to_string(pid) + "/syscall");
        } catch (...) {
        }
        same = same && syscall.rfind("202 ", 0) == 0;
      }
      if (same) {
        for (pid_t pid : waiting) {
          ++stuck;
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (handle == nullptr) std::printf("fail dlopen\n");
  std::printf("children %zu failed %d%s stuck in the C library %d\n", children.size(), bad, codes.c_str(), stuck);
  std::fflush(stdout);
}
#endif

// FreshRun: this program again with Filter and the variable Name set to
// Value; its output, and whether it ended in time with status 0 (when
// ExitCleanly).
std::string FreshRun(const std::string& filter, const std::string& name, const std::string& value, bool& ended,
                     int& status) {
  std::vector<std::pair<std::string, std::string>> env = {{name, value}};
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
  std::string text;
  ended = SelfOutput("fork-own-handlers", "--gtest_filter=" + filter, env, std::chrono::minutes(3), text, &status);
  return text;
}

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

std::string FailLines(const std::string& text) {
  std::string fails;
  for (const std::string& line : SplitLines(text))
    if (line.rfind("fail ", 0) == 0) fails += line + "\n";
  return fails;
}

TEST(ForkOwnHandlers, HostHandlersRegisteredBeforeTheLibraryNeitherHangNorRefuseTheChildsConnection) {
  if (const int port = EnvInt("JVO_OWN_HANDLERS_PORT"); port > 0) {
    ForkRounds(port);
    return;
  }
  TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  bool ended = false;
  int status = 0;
  const std::string text =
      FreshRun("ForkOwnHandlers.HostHandlers*", "JVO_OWN_HANDLERS_PORT", std::to_string(srv.Port()), ended, status);
  ASSERT_TRUE(ended) << "a fork hung (the program did not end within three minutes):\n" << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_EQ(FailLines(text), "");
  EXPECT_NE(text.find("rounds done"), std::string::npos) << text;
}

TEST(ForkOwnHandlers, ExitHandlerRegisteredBeforeTheLibraryEndsNormally) {
  if (const int port = EnvInt("JVO_OWN_EXIT_PORT"); port > 0) {
    ExitRun(port);
    return;
  }
  TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  bool ended = false;
  int status = 0;
  const std::string text =
      FreshRun("ForkOwnHandlers.ExitHandler*", "JVO_OWN_EXIT_PORT", std::to_string(srv.Port()), ended, status);
  ASSERT_TRUE(ended) << "the program did not end within three minutes:\n" << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ":\n" << text;
  EXPECT_EQ(FailLines(text), "");
  // Each call at exit works (0) or finds its object gone (4); the reader's
  // calls run only on a command that was made.
  int create = -9, run = -9, next = -9, get = -9, r = -9, c = -9, conn = -9, drv = -9, driver = -9;
  const size_t at = text.find("at exit ");
  ASSERT_NE(at, std::string::npos) << "the exit handler did not finish:\n" << text;
  ASSERT_EQ(std::sscanf(text.c_str() + at, "at exit create %d run %d next %d get %d close %d %d %d %d driver %d",
                        &create, &run, &next, &get, &r, &c, &conn, &drv, &driver),
            9)
      << text;
  for (int s : {create, run, next, get, r, c, conn, drv, driver})
    EXPECT_TRUE(s == 0 || s == 4 || s == -1) << text;
  EXPECT_TRUE(create == 4 || (run == 0 && next == 0 && get == 0)) << text;
}

#if !defined(JVO_TEST_ASAN) && !defined(JVO_TEST_TSAN)
TEST(ForkOwnHandlers, ChildrenForkedWhileAnotherThreadLoadsTheLibraryEndCleanly) {
  if (EnvInt("JVO_OWN_LOADING") > 0) {
    LoadingChildren();
    return;
  }
  constexpr int kPrograms = 6;
  size_t children = 0;
  for (int i = 0; i < kPrograms; ++i) {
    bool ended = false;
    int status = 0;
    const std::string text = FreshRun("ForkOwnHandlers.ChildrenForked*", "JVO_OWN_LOADING", "1", ended, status);
    ASSERT_TRUE(ended) << "the program did not end within three minutes:\n" << text;
    EXPECT_EQ(FailLines(text), "");
    size_t count = 0;
    int failed = -1;
    const size_t at = text.find("children ");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "children %zu failed %d", &count, &failed), 2) << text;
    EXPECT_EQ(failed, 0) << text.substr(at);
    children += count;
  }
  RecordProperty("children", int(children));
}
#endif

}  // namespace fork_own_handlers
}  // namespace
}  // namespace jvo::test
