// A host that forks, as a pre-fork server or a process pool does: children
// forked at every point of the library's life in the parent (connected and
// idle, right after a large buffered SELECT returned, after its reader was
// read and closed, and while another thread of the parent fetches large
// results) connect on their own, run a query, read every row and end. A
// child that has not ended within a generous deadline hung; it is killed and
// counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/testserver_process.h"

// The children of this program start threads after a fork of a process
// that has several (the connect and receive threads of their own links);
// the thread sanitizer would otherwise end such a child at once.
extern "C" const char* __tsan_default_options();
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "die_after_fork=0";
}

namespace jvo::test {
namespace {

// Digits: a table of the numbers 0-9 the queries cross with themselves.
constexpr const char16_t* kMakeDigits =
    u"CREATE TABLE digits (n int); INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)";

// RowsQuery: rows of an int key 0 .. 10^crossings-1 (times what "where"
// leaves) and 300 characters of text each.
std::u16string RowsQuery(int crossings, const std::string& where = "") {
  std::string select = "SELECT a0.n", from = " FROM digits a0";
  long scale = 1;
  for (int i = 1; i < crossings; ++i) {
    const std::string a = "a" + std::to_string(i);
    scale *= 10;
    select += " + " + std::to_string(scale) + " * " + a + ".n";
    from += " CROSS JOIN digits " + a;
  }
  return Utf16(select + " AS k, '" + std::string(300, 'x') + "' AS t" + from + where);
}

// The parent's large result: 60,000 rows (about 19 MB on the wire); the
// children's: 10,000 rows.
const std::u16string& LargeQuery() {
  static const std::u16string q = RowsQuery(5, " WHERE a4.n < 6");
  return q;
}
const std::u16string& ChildQuery() {
  static const std::u16string q = RowsQuery(4);
  return q;
}

// ReadAll: runs sql on a new command of the connection and reads every row;
// the number of rows, each with its text, whose keys are 0 .. rows-1 in some
// order (by their sum), or -1 on a failure.
// reader, when given, receives the reader still open, before any row is read.
long ReadAll(TDriverHost& h, DBXConnection connection, const std::u16string& sql, bool keepOpen = false,
             DBXCommand* command = nullptr, DBXReader* reader = nullptr) {
  DBXCommand c = nullptr;
  if (h.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &c) != 0) return -1;
  DBXReader r = nullptr;
  if (h.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r) != 0 || r == nullptr) {
    h.DBXBase_Close(c);
    return -1;
  }
  if (keepOpen) {
    *command = c;
    *reader = r;
    return 0;
  }
  long good = 0, sum = 0;
  DBXStatus st;
  std::vector<char16_t> text(400);
  while ((st = h.DBXReader_Next(r)) == 0) {
    int32_t k = -1, isNull = 1;
    int32_t textNull = 1;
    if (h.DBXRow_GetInt32(reinterpret_cast<DBXRow>(r), 0, &k, &isNull) != 0 || isNull != 0) continue;
    if (h.DBXRow_GetWideString(reinterpret_cast<DBXRow>(r), 1, text.data(), &textNull) != 0 || textNull != 0)
      continue;
    if (std::u16string(text.data()) != std::u16string(300, u'x')) continue;
    ++good;
    sum += k;
  }
  h.DBXBase_Close(r);
  h.DBXBase_Close(c);
  return st == 10 && sum == good * (good - 1) / 2 ? good : -1;
}

// Connect: a new connection of the driver to the server, or null.
DBXConnection Connect(TDriverHost& h, DBXDriver driver, int port) {
  DBXConnection connection = nullptr;
  if (h.DBXDriver_CreateConnection(driver, &connection) != 0) return nullptr;
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},
               {u"User_Name", u"sa"},        {u"Password", u"Loopback#1"},
               {u"Server Port", Utf16(std::to_string(port))}};
  if (h.DBXConnection_Connect(connection, props.Count(), props.Names(), props.Values()) != 0) {
    h.DBXBase_Close(connection);
    return nullptr;
  }
  return connection;
}

// ForkChild: forks a child that connects, reads ChildQuery whole and ends
// (exit code 0, else 1-3 by the step that failed, without the parent's
// exit handlers); its pid.
pid_t ForkChild(TDriverHost& h, DBXDriver driver, int port) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  DBXConnection connection = Connect(h, driver, port);
  if (connection == nullptr) _exit(1);
  if (ReadAll(h, connection, ChildQuery()) != 10000) _exit(2);
  if (h.DBXBase_Close(connection) != 0) _exit(3);
  _exit(0);
}

// TForks: the children forked at one point and how they ended.
struct TForks {
  int Hung = 0;
  std::vector<int> Failed;  // exit codes other than 0
  void Run(TDriverHost& h, DBXDriver driver, int port, int count) {
    for (int i = 0; i < count && Hung == 0; ++i) {
      const pid_t pid = ForkChild(h, driver, port);
      ASSERT_GT(pid, 0);
      const int code = ChildExitCode(pid, std::chrono::minutes(2));
      if (code == -1) {
        ++Hung;
      } else if (code != 0) {
        Failed.push_back(code);
      }
    }
  }
};

constexpr int kForksPerPoint = 4;

TEST(ForkHost, ChildrenForkedAtEveryPointOfTheParentsFetchConnectAndRead) {
  TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << "the test server did not start: " << srv.Banner();
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(kMakeDigits), 0) << ErrorMessage(s.Connection);
  TDriverHost& h = s.H;
  struct Point {
    const char* Name;
    TForks Forks;
  };
  std::vector<Point> points;

  points.push_back({"connected, nothing fetched yet", {}});
  points.back().Forks.Run(h, s.Driver, srv.Port(), kForksPerPoint);

  // The large result held whole (FetchAll, the default), its reader open.
  DBXCommand command = nullptr;
  DBXReader reader = nullptr;
  ASSERT_EQ(ReadAll(h, s.Connection, LargeQuery(), true, &command, &reader), 0) << ErrorMessage(s.Connection);
  points.push_back({"right after a large buffered SELECT returned", {}});
  points.back().Forks.Run(h, s.Driver, srv.Port(), kForksPerPoint);
  EXPECT_EQ(h.DBXBase_Close(reader), 0);
  EXPECT_EQ(h.DBXBase_Close(command), 0);

  // Read and closed: its memory is kept for the next result.
  ASSERT_EQ(ReadAll(h, s.Connection, LargeQuery()), 60000);
  points.push_back({"after a large result was read and closed", {}});
  points.back().Forks.Run(h, s.Driver, srv.Port(), kForksPerPoint);

  // Another thread of the parent fetching large results on a connection of
  // its own while the children are forked. (Not under the address
  // sanitizer: its allocator does not take its own locks around fork(), so
  // a child forked while another thread is inside it can hang there, in
  // the sanitizer's code.)
#if !defined(JVO_TEST_ASAN)
  {
    std::atomic<bool> stop{false};
    std::atomic<int> fetched{0}, wrong{0};
    std::thread fetcher([&] {
      DBXConnection own = Connect(h, s.Driver, srv.Port());
      if (own == nullptr) {
        ++wrong;
        return;
      }
      while (!stop.load()) {
        if (ReadAll(h, own, ChildQuery()) == 10000) {
          ++fetched;
        } else {
          ++wrong;
        }
      }
      h.DBXBase_Close(own);
    });
    while (fetched.load() == 0 && wrong.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    points.push_back({"while another thread fetches", {}});
    points.back().Forks.Run(h, s.Driver, srv.Port(), 2 * kForksPerPoint);
    stop = true;
    fetcher.join();
    EXPECT_EQ(wrong.load(), 0) << "the parent's own fetching thread failed";
  }
#endif

  for (const Point& p : points) {
    SCOPED_TRACE(p.Name);
    EXPECT_EQ(p.Forks.Hung, 0) << "a child did not end within two minutes";
    EXPECT_TRUE(p.Forks.Failed.empty()) << "a child failed with exit code " << p.Forks.Failed.front();
  }
}

}  // namespace
}  // namespace jvo::test
