// A host that loads the library, uses every kind of handle (a large result
// read whole, a metadata command, a transaction, text in several code pages,
// the multi-byte one read through the system's converters), closes
// everything and unloads it, several times in one process: each unload
// really unmaps the library, no thread of it is left behind, and neither the
// memory of the process nor its mappings grow from one cycle to the next.
// And a host that unloads the library right after a connect timed out while
// the host name was still being resolved: the unload waits for the
// resolving thread, which never returns into unmapped code.
//
// The cycles run in a fresh copy of this program (started with a filter
// for this test and the server's port in JVO_UNLOAD_CYCLES_PORT), where
// nothing else has loaded the library; it prints one line per cycle, which
// the test reads.
#include <dlfcn.h>
#include <malloc.h>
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

// TMappings: the process's mappings: their count and their size in all.
struct TMappings {
  long Count = 0;
  long KiB = 0;
};
TMappings Mappings() {
  TMappings m;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2) continue;
    ++m.Count;
    m.KiB += long((to - from) / 1024);
  }
  return m;
}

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

// ReadTexts: the texts of the query's one row, column by column, each as
// UTF-16; "" or a failure's note.
std::string ReadTexts(dbxhost::TDbxLibrary& lib, DBXConnection connection, const char16_t* sql, int columns,
                      std::vector<std::u16string>& texts) {
  DBXCommand command = nullptr;
  DBXReader reader = nullptr;
  if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 ||
      lib.DBXCommand_ExecuteImmediate(command, sql, &reader) != 0 || reader == nullptr)
    return "texts query";
  while (lib.DBXReader_Next(reader) == 0) {
    for (int column = 0; column < columns; ++column) {
      char16_t text[64] = {};
      int32_t isNull = 1;
      if (lib.DBXRow_GetWideString(reinterpret_cast<DBXRow>(reader), column, text, &isNull) != 0 || isNull != 0)
        return "texts read";
      texts.emplace_back(text);
    }
  }
  if (lib.DBXBase_Close(reader) != 0 || lib.DBXBase_Close(command) != 0) return "texts close";
  return "";
}

// Cycle: load, connect, read LargeQuery whole (FetchAll, the default), run a
// metadata command, commit a transaction, read varchar text of three code
// pages (932 through iconv, 1251 and 1252 through the library's tables),
// close everything, unload; "" or what failed.
std::string Cycle(int port) {
  dbxhost::TDbxLibrary lib;
  DBXDriver driver = nullptr;
  DBXConnection connection = nullptr;
  if (const std::string failure = LoadAndConnect(lib, port, driver, connection); !failure.empty()) return failure;
  DBXCommand command = nullptr;
  DBXReader reader = nullptr;
  const std::u16string sql = LargeQuery();
  if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 ||
      lib.DBXCommand_ExecuteImmediate(command, sql.c_str(), &reader) != 0 || reader == nullptr)
    return "query";
  long rows = 0;
  while (lib.DBXReader_Next(reader) == 0) ++rows;
  if (rows != 60000) return "read " + std::to_string(rows) + " rows";
  if (lib.DBXBase_Close(reader) != 0 || lib.DBXBase_Close(command) != 0) return "close";

  DBXCommand metaData = nullptr;
  DBXReader tables = nullptr;
  if (lib.DBXConnection_CreateCommand(connection, u"Dbx.MetaData", &metaData) != 0 ||
      lib.DBXCommand_ExecuteImmediate(metaData, u"GetTables", &tables) != 0 || tables == nullptr)
    return "metadata";
  while (lib.DBXReader_Next(tables) == 0) {
  }
  if (lib.DBXBase_Close(tables) != 0 || lib.DBXBase_Close(metaData) != 0) return "metadata close";

  DBXTransaction transaction = nullptr;
  if (lib.DBXConnection_BeginTransaction(connection, &transaction, 0) != 0 ||
      lib.DBXConnection_Commit(connection, transaction) != 0)
    return "transaction";

  std::vector<std::u16string> texts;
  const std::string failure = ReadTexts(
      lib, connection,
      u"SELECT CAST(N'\u65e5\u672c\u8a9e' COLLATE Japanese_CI_AS AS varchar(20)) AS j, "
      u"CAST(N'\u0416\u0438\u0437\u043d\u044c' COLLATE Cyrillic_General_CI_AS AS varchar(20)) AS c, "
      u"CAST(N'caf\u00e9' COLLATE Latin1_General_CI_AS AS varchar(20)) AS l",
      3, texts);
  if (!failure.empty()) return failure;
  const std::vector<std::u16string> expected{u"\u65e5\u672c\u8a9e", u"\u0416\u0438\u0437\u043d\u044c",
                                             u"caf\u00e9"};
  if (texts != expected) {
    std::string got = "texts differ:";
    for (const std::u16string& t : texts) {
      got += ' ';
      for (char16_t c : t) got += std::to_string(unsigned(c)) + ",";
    }
    return got;
  }

  if (lib.DBXBase_Close(connection) != 0 || lib.DBXBase_Close(driver) != 0) return "close";
  dlclose(lib.Handle);
  if (DriverLoaded()) return "still loaded after dlclose";
  return "";
}

// RunCycles: the cycles, in the fresh program; prints "cycle N threads T
// rss R maps M mapped K" (T the threads beyond those before the first load,
// once they are down to that or after 60 s: then it stops; M and K the
// count and size of the mappings; H the heap in use, KiB) or "fail N what".
void RunCycles(int port) {
  if (DriverLoaded()) {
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
    const TMappings maps = Mappings();
    std::printf("cycle %d threads %d rss %ld maps %ld mapped %ld heap %ld\n", i, left, ResidentKiB(), maps.Count,
                maps.KiB, long(mallinfo2().uordblks / 1024));
    std::fflush(stdout);
    if (left != 0) return;  // one is enough: each waits a minute
  }
}

// ProgramOutput: runs this program with the filter and the environment
// added; what it printed (its standard output, and the signal that ended
// it, if one did), or "" when it did not end within five minutes (then
// killed).
std::string ProgramOutput(const std::string& filter, std::vector<std::pair<std::string, std::string>> env) {
  // What stays behind is measured here by the resident size and the heap
  // in use (the leak check of unload cycles is
  // unload_leaves_nothing_peer_test's).
  // (A preloaded shim comes before the sanitizer's runtime.)
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS",
                   std::string(asan != nullptr ? asan : "") + ":detect_leaks=0:verify_asan_link_order=0");
  std::string text;
  int status = 0;
  // ended: the program closed its output.
  const bool ended = SelfOutput("unload-host", filter, env, std::chrono::minutes(5), text, &status);
  if (ended && WIFSIGNALED(status)) text += "\nended by signal " + std::to_string(WTERMSIG(status)) + "\n";
  return ended ? text : "";
}

TEST(ExportsUnload, LoadUseEveryHandleCloseUnloadLeavesNoThreadAndNoGrowingMemory) {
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
  const std::string output = ProgramOutput("--gtest_filter=ExportsUnload.LoadUse*",
                                           {{"JVO_UNLOAD_CYCLES_PORT", std::to_string(srv.Port())}});
  ASSERT_FALSE(output.empty()) << "the cycles did not end within five minutes";
  std::istringstream lines(output);
  std::vector<long> rss, maps, mapped, heap;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fail ", 0) == 0) ADD_FAILURE() << line;
    int cycle = 0, threads = -1;
    long kib = 0, count = 0, size = 0, inUse = 0;
    if (std::sscanf(line.c_str(), "cycle %d threads %d rss %ld maps %ld mapped %ld heap %ld", &cycle, &threads, &kib,
                    &count, &size, &inUse) != 6)
      continue;
    heap.push_back(inUse);
    EXPECT_EQ(threads, 0) << "threads left behind after cycle " << cycle;
    rss.push_back(kib);
    maps.push_back(count);
    mapped.push_back(size);
  }
  ASSERT_EQ(rss.size(), size_t{kCycles}) << output;
  // What a cycle left mapped (a region of its own, the library's image kept)
  // adds up over the cycles; the first cycle's own warm-up (the C library's
  // converters, the allocator's arenas) is not counted.
  EXPECT_LE(maps.back() - maps[1], 8) << output;
  EXPECT_LT(mapped.back() - mapped[1], 16 * 1024) << output;
#if !defined(JVO_TEST_ASAN)
  // Each cycle holds about 25 MB of rows; what a cycle kept would add that
  // much again. (The address sanitizer keeps freed memory in quarantine, so
  // its builds check the threads only.)
  EXPECT_LT(rss.back() - rss.front(), 12 * 1024) << output;
  // The heap a cycle leaves (a table of handles, a cache, a table made at
  // load) adds up too: under 4 KiB a cycle (the curve constants alone were
  // 25 KiB when they were made on the heap at every load).
  EXPECT_LT(heap.back() - heap[1], 16) << output;
#endif
}

// The slow-resolver host: in the fresh program, with the shim preloaded.
// Connects to a host whose name takes seconds to resolve, with a time-out
// of one second, then closes everything and unloads the library at once;
// prints "unloaded threads T" (T the threads beyond those before the load,
// once the slow look-up has ended and they are down to that, or after 60
// s), or "fail what". A connector thread left running crashes the program
// when its look-up returns into the unmapped library.
void RunSlowResolverUnload() {
  auto returned = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "slow_dns_returned"));
  if (returned == nullptr) {
    std::printf("fail the resolver shim is not loaded\n");
    return;
  }
  const int before = CountThreads();
  {
    dbxhost::TDbxLibrary lib;
    std::string error;
    if (!lib.Load(JVO_DRIVER_LIBRARY, error)) {
      std::printf("fail load: %s\n", error.c_str());
      return;
    }
    TProps driverProps{{u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl"},
                       {u"GetDriverFunc", u"getSQLDriverSQLServer"},
                       {u"LibraryName", u"libdbexpjvo40.so"}};
    DBXDriver driver = nullptr;
    DBXConnection connection = nullptr;
    if (lib.DBXLoader_GetDriver(driverProps.Count(), driverProps.Names(), driverProps.Values(), nullptr, &driver) != 0 ||
        lib.DBXDriver_CreateConnection(driver, &connection) != 0) {
      std::printf("fail no connection\n");
      return;
    }
    TProps props{{u"HostName", u"slow-dns.invalid"}, {u"Database", u"master"}, {u"User_Name", u"sa"},
                 {u"Password", u"Loopback#1"},       {u"Connection Timeout", u"1"}};
    if (lib.DBXConnection_Connect(connection, props.Count(), props.Names(), props.Values()) == 0) {
      std::printf("fail the connect succeeded\n");
      return;
    }
    if (returned() != 0) {
      std::printf("fail the look-up ended before the time-out\n");
      return;
    }
    if (lib.DBXBase_Close(connection) != 0 || lib.DBXBase_Close(driver) != 0) {
      std::printf("fail close\n");
      return;
    }
    dlclose(lib.Handle);
  }
  if (DriverLoaded()) {
    std::printf("fail still loaded after dlclose\n");
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((returned() == 0 || CountThreads() > before) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("unloaded threads %d\n", CountThreads() - before);
}

TEST(ExportsUnload, UnloadRightAfterAConnectTimedOutWhileResolvingLeavesNoThread) {
  if (std::getenv("JVO_UNLOAD_SLOW_RESOLVER") != nullptr) {
    RunSlowResolverUnload();
    return;
  }
  const std::string output = ProgramOutput("--gtest_filter=ExportsUnload.UnloadRightAfter*",
                                           {{"JVO_UNLOAD_SLOW_RESOLVER", "1"}, {"LD_PRELOAD", JVO_SLOW_DNS_SHIM}});
  ASSERT_FALSE(output.empty()) << "the host did not end within five minutes";
  int threads = -1;
  const size_t at = output.find("unloaded threads ");
  ASSERT_NE(at, std::string::npos) << "the host did not get through the unload:\n" << output;
  ASSERT_EQ(std::sscanf(output.c_str() + at, "unloaded threads %d", &threads), 1) << output;
  EXPECT_EQ(threads, 0) << output;
}

}  // namespace
}  // namespace jvo::test
