// A host forks while another of its threads is inside a call on a
// connection (waiting for the server, reading a large result, committing,
// closing what it made, preparing), over a clear link and over TLS. The
// child's calls on that inherited connection and its objects end at once
// (0xFFFF, or 0 for a close) whatever the parent's thread held at the
// fork, the child's own new connection works, and the parent's thread goes
// on to the end of its calls. A child that has not ended within the guard
// hung; it is killed and counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "support/process.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// What the parent's thread does over and over on the shared connection.
struct TActivity {
  const char* Name;
  const char16_t* Options;  // extra connection options ("" for none)
  // One round; false when a call failed.
  std::function<bool(TDriverHost&, DBXConnection, std::atomic<DBXReader>&)> Round;
};

bool RunText(TDriverHost& h, DBXConnection x, const char16_t* sql) {
  DBXCommand c = nullptr;
  if (h.DBXConnection_CreateCommand(x, u"Dbx.SQL", &c) != 0) return false;
  DBXReader r = nullptr;
  bool ok = h.DBXCommand_ExecuteImmediate(c, sql, &r) == 0;
  if (r != nullptr) {
    while (h.DBXReader_Next(r) == 0) {
    }
    ok = h.DBXBase_Close(r) == 0 && ok;
  }
  return h.DBXBase_Close(c) == 0 && ok;
}

// BusyQuery: 1,000 rows of 200 characters each.
const std::u16string& BusyQuery() {
  static const std::u16string q =
      u"SELECT a.n + 10 * b.n + 100 * d.n AS k, '" + std::u16string(200, u'x') +
      u"' AS t FROM digits a CROSS JOIN digits b CROSS JOIN digits d";
  return q;
}

const std::vector<TActivity>& Activities() {
  static const std::vector<TActivity> list = {
      {"a query waiting on the server", u"",
       [](TDriverHost& h, DBXConnection x, std::atomic<DBXReader>&) {
         return RunText(h, x, u"WAITFOR DELAY '00:00:01'");
       }},
      {"reading a large result", u"False",
       [](TDriverHost& h, DBXConnection x, std::atomic<DBXReader>& shown) {
         DBXCommand c = nullptr;
         if (h.DBXConnection_CreateCommand(x, u"Dbx.SQL", &c) != 0) return false;
         DBXReader r = nullptr;
         if (h.DBXCommand_ExecuteImmediate(c, BusyQuery().c_str(), &r) != 0 || r == nullptr) {
           h.DBXBase_Close(c);
           return false;
         }
         shown.store(r);
         long rows = 0;
         while (h.DBXReader_Next(r) == 0) ++rows;
         shown.store(nullptr);
         const bool closed = h.DBXBase_Close(r) == 0;
         return h.DBXBase_Close(c) == 0 && closed && rows == 1000;
       }},
      {"a commit", u"",
       [](TDriverHost& h, DBXConnection x, std::atomic<DBXReader>&) {
         DBXTransaction tx = nullptr;
         if (h.DBXConnection_BeginTransaction(x, &tx, 0) != 0) return false;
         const bool inserted = RunText(h, x, u"INSERT INTO marks VALUES (1)");
         return h.DBXConnection_Commit(x, tx) == 0 && inserted;
       }},
      {"a close", u"",
       [](TDriverHost& h, DBXConnection x, std::atomic<DBXReader>&) {
         // A reader closed before its result was read (the close reads or
         // cancels the rest), then its command.
         DBXCommand c = nullptr;
         if (h.DBXConnection_CreateCommand(x, u"Dbx.SQL", &c) != 0) return false;
         DBXReader r = nullptr;
         const bool ran = h.DBXCommand_ExecuteImmediate(c, u"SELECT a.n FROM digits a CROSS JOIN digits b", &r) == 0;
         const bool closed = r == nullptr || h.DBXBase_Close(r) == 0;
         return h.DBXBase_Close(c) == 0 && ran && closed;
       }},
      {"a prepare", u"",
       [](TDriverHost& h, DBXConnection x, std::atomic<DBXReader>&) {
         DBXCommand c = nullptr;
         if (h.DBXConnection_CreateCommand(x, u"Dbx.SQL", &c) != 0) return false;
         DBXReader r = nullptr;
         bool ok = h.DBXCommand_Prepare(c, u"SELECT n FROM digits WHERE n < 5", 0) == 0 &&
                   h.DBXCommand_Execute(c, &r) == 0;
         if (r != nullptr) ok = h.DBXBase_Close(r) == 0 && ok;
         return h.DBXBase_Close(c) == 0 && ok;
       }},
  };
  return list;
}

// What the child does with the inherited connection before its own work.
enum TChildUse { cuQuery, cuRead, cuClose };
constexpr struct {
  const char* Name;
  TChildUse Use;
} kUses[] = {{"query", cuQuery}, {"read", cuRead}, {"close", cuClose}};

// Child: the exit code: 0 when the inherited call answered as it should and
// the child's own connection ran SELECT 2; else the step that failed.
[[noreturn]] void Child(TDriverHost& h, DBXDriver driver, int port, const TProps& extra, DBXConnection x,
                        DBXReader kept, DBXReader shown, TChildUse use) {
  int code = 0;
  switch (use) {
    case cuQuery: {
      DBXCommand c = nullptr;
      if (h.DBXConnection_CreateCommand(x, u"Dbx.SQL", &c) != 0xFFFF) code = 1;
      break;
    }
    case cuRead: {
      // The reader the parent keeps open fails; one its thread was reading
      // fails too, or is already closed (4).
      if (kept != nullptr && h.DBXReader_Next(kept) != 0xFFFF) code = 1;
      if (shown != nullptr) {
        const DBXStatus st = h.DBXReader_Next(shown);
        if (st != 0xFFFF && st != 4) code = 1;
      }
      break;
    }
    case cuClose:
      if (h.DBXBase_Close(x) != 0) code = 1;
      break;
  }
  DBXConnection own = nullptr;
  if (h.DBXDriver_CreateConnection(driver, &own) != 0) _exit(2);
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},
               {u"User_Name", u"sa"},        {u"Password", u"Loopback#1"},
               {u"Server Port", Utf16(std::to_string(port))}};
  TProps more = extra;
  for (int32_t i = 0; i < more.Count(); ++i) props.Add(more.Names()[i], more.Values()[i]);
  if (h.DBXConnection_Connect(own, props.Count(), props.Names(), props.Values()) != 0) _exit(3);
  DBXCommand c = nullptr;
  DBXReader r = nullptr;
  int32_t two = 0, isNull = 1;
  if (h.DBXConnection_CreateCommand(own, u"Dbx.SQL", &c) != 0 || h.DBXCommand_ExecuteImmediate(c, u"SELECT 2", &r) != 0 ||
      r == nullptr || h.DBXReader_Next(r) != 0 || h.DBXRow_GetInt32(reinterpret_cast<DBXRow>(r), 0, &two, &isNull) != 0 ||
      two != 2)
    _exit(4);
  _exit(code);
}

void CheckForksBesideABusyThread(const std::vector<std::string>& serverArgs, const TProps& link) {
  TTestServerProcess srv(serverArgs);
  ASSERT_GT(srv.Port(), 0) << "the test server did not start: " << srv.Banner();
  {
    TDriverSession s;
    TProps p = link;
    ASSERT_EQ(s.Connect(srv.Port(), p), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE marks (n int); CREATE TABLE digits (n int); "
                    u"INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)"),
              0);
  }
  for (const TActivity& a : Activities()) {
    SCOPED_TRACE(a.Name);
    TProps extra = link;
    if (*a.Options != 0) extra.Add(u"FetchAll", a.Options);
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), extra), 0) << ErrorMessage(s.Connection);
    TDriverHost& h = s.H;
    // A reader the parent keeps open on the connection (whole in memory:
    // the link stays free for the thread), except beside a result read
    // from the wire.
    DBXCommand keptCommand = nullptr;
    DBXReader kept = nullptr;
    if (*a.Options == 0) {
      keptCommand = s.NewCommand();
      ASSERT_EQ(h.DBXCommand_ExecuteImmediate(keptCommand, u"SELECT n FROM digits", &kept), 0);
      ASSERT_EQ(h.DBXReader_Next(kept), 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, failed{0};
    std::atomic<DBXReader> shown{nullptr};
    std::thread busy([&] {
      while (!stop.load()) {
        if (a.Round(h, s.Connection, shown)) ++rounds;
        else ++failed;
      }
    });
    for (const auto& u : kUses) {
      SCOPED_TRACE(u.Name);
      if (u.Use == cuRead && kept == nullptr && shown.load() == nullptr)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely inside a read by now
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const pid_t pid = fork();
      if (pid == 0) Child(h, s.Driver, srv.Port(), extra, s.Connection, kept, shown.load(), u.Use);
      ASSERT_GT(pid, 0);
      EXPECT_EQ(ChildExitCode(pid, std::chrono::seconds(60)), 0)
          << "-1: the child hung; 1: the inherited call answered otherwise; 2-4: its own connection failed";
    }
    stop = true;
    busy.join();
    EXPECT_EQ(failed.load(), 0) << "the parent's thread saw a call fail";
    EXPECT_GT(rounds.load(), 0);
    if (kept != nullptr) {
      EXPECT_EQ(h.DBXBase_Close(kept), 0);
      EXPECT_EQ(h.DBXBase_Close(keptCommand), 0);
    }
  }
}

TEST(ForkBusyLink, AChildsCallsOnAConnectionAParentThreadIsInsideEndAtOnce) {
  CheckForksBesideABusyThread({}, {});
}

TEST(ForkBusyLink, AChildsCallsOnATlsConnectionAParentThreadIsInsideEndAtOnce) {
  CheckForksBesideABusyThread({"--encryption", "on"},
                              TProps{{u"Custom String", u"Encrypt=True;TrustServerCertificate=True"}});
}

}  // namespace
}  // namespace jvo::test
