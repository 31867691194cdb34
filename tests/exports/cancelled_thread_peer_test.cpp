// A host that cancels one of its threads (pthread_cancel) while the thread
// is inside a call of the library waiting for the server: in
// ExecuteImmediate (with and without MARS), in Connect and in a row fetch. glibc unwinds the thread
// with a forced unwind through the library's frames; the process goes on
// (no abort for an exception not rethrown), the call's connection has
// failed for good (a later call on it fails at once and closing it works),
// and a new connection works, as db-lib's next connection does after the
// same cancel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "loopback_listener.h"
#include "syn_dropping_listener.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// TCancelledCall: Body run on a thread of its own, cancelled once the
// thread sleeps inside it (a wait of the call, seen in /proc) after Ready()
// (when given) holds, and joined. Cancelled(): the thread ended by the
// cancel, not by returning; Returned: the status if it returned.
class TCancelledCall {
 public:
  explicit TCancelledCall(std::function<DBXStatus()> body, std::function<bool()> ready = nullptr)
      : FBody(std::move(body)) {
    pthread_create(&FThread, nullptr, &Run, this);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit && !FDone.load() && !((!ready || ready()) && Sleeping()))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_cancel(FThread);
    void* result = nullptr;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    FJoined = pthread_timedjoin_np(FThread, &result, &until) == 0;
    FCancelled = FJoined && result == PTHREAD_CANCELED;
  }
  bool Joined() const { return FJoined; }
  bool Cancelled() const { return FCancelled; }
  DBXStatus Returned() const { return FStatus.load(); }

 private:
  static void* Run(void* self) {
    auto* me = static_cast<TCancelledCall*>(self);
    me->FTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    me->FStatus.store(me->FBody());
    me->FDone.store(true);
    return nullptr;
  }
  // Sleeping: the thread is in the body and blocked in the kernel.
  bool Sleeping() const {
    const pid_t tid = FTid.load();
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'S';
  }
  std::function<DBXStatus()> FBody;
  pthread_t FThread{};
  std::atomic<pid_t> FTid{0};
  std::atomic<DBXStatus> FStatus{0xFFFF};
  std::atomic<bool> FDone{false};
  bool FJoined = false;
  bool FCancelled = false;
};

// CancelledStatements: the attentions the server's log shows arriving
// while a statement ran.
size_t CancelledStatements(const TLoggedTestServer& srv) {
  size_t n = 0;
  for (const std::string& e : srv.Events("attention")) n += e.find("\"while_idle\": false") != std::string::npos;
  return n;
}

// WaitFor: Done() became true within a minute.
bool WaitFor(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// NewConnectionWorks: a new connection to the server runs a statement.
::testing::AssertionResult NewConnectionWorks(int port) {
  TDriverSession s;
  if (s.Connect(port) != 0) return ::testing::AssertionFailure() << "connect: " << ErrorMessage(s.Connection);
  if (s.Run(u"SELECT 1") != 0) return ::testing::AssertionFailure() << "SELECT 1 failed";
  return ::testing::AssertionSuccess();
}

// FailsAtOnce: a statement on the connection fails, within seconds.
::testing::AssertionResult FailsAtOnce(TDriverSession& s) {
  const auto start = std::chrono::steady_clock::now();
  const DBXStatus st = s.Run(u"SELECT 1");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (st == 0) return ::testing::AssertionFailure() << "the statement ran";
  if (seconds > 20) return ::testing::AssertionFailure() << "it took " << seconds << " s";
  return ::testing::AssertionSuccess() << ErrorMessage(s.Connection);
}

TEST(CancelledThread, ACancelInsideACallUnwindsTheThreadAndLeavesTheProcessWorking) {
  TLoggedTestServer srv({"--mars", "--fault", "kind=split,offsets=15000,delay=60,match=FROM cancel_rows"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"cancel_rows", 100, 200));

  size_t cancelled = 0;
  for (const bool mars : {false, true}) {
    SCOPED_TRACE(mars ? "ExecuteImmediate waiting for its answer, MARS" : "ExecuteImmediate waiting for its answer");
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", mars ? u"MultipleActiveResultSets=True" : u""}}), 0)
        << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    // Cancelled waiting for the answer: the server has the whole request.
    const size_t asked = srv.BatchTexts().size();
    TCancelledCall call(
        [&] {
          DBXReader r = nullptr;
          return s.H.DBXCommand_ExecuteImmediate(c, u"WAITFOR DELAY '00:01:00'", &r);
        },
        [&] {
          const std::vector<std::string> texts = srv.BatchTexts();
          return texts.size() > asked && texts.back().find("WAITFOR") != std::string::npos;
        });
    ASSERT_TRUE(call.Joined());
    EXPECT_TRUE(call.Cancelled()) << call.Returned();
    // The statement was cancelled with an attention on the thread's way
    // out, not left to run its minute on the server.
    EXPECT_TRUE(WaitFor([&] { return CancelledStatements(srv) == cancelled + 1; }))
        << "attentions of a running statement: " << CancelledStatements(srv);
    cancelled = CancelledStatements(srv);
    EXPECT_TRUE(FailsAtOnce(s));

    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    EXPECT_TRUE(NewConnectionWorks(srv.Port()));
    // The connection connects again, as a new session the cancel does not
    // reach, with or without a Disconnect first.
    const TProps again{{u"Custom String", mars ? u"MultipleActiveResultSets=True" : u""}};
    EXPECT_EQ(s.Connect(srv.Port(), again), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(s.Run(u"SELECT 1"), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(s.Connect(srv.Port(), again), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(s.Run(u"SELECT 1"), 0) << ErrorMessage(s.Connection);
  }
  {
    SCOPED_TRACE("a row fetch waiting for the rest of the rows");
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", u"False"}}), 0) << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT id, pad FROM cancel_rows", &r), 0) << ErrorMessage(c);
    int rows = 0;
    TCancelledCall call([&] {
      DBXStatus st;
      while ((st = s.H.DBXReader_Next(r)) == 0) ++rows;
      return st;
    });
    ASSERT_TRUE(call.Joined());
    EXPECT_TRUE(call.Cancelled()) << call.Returned();
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, 200);
    EXPECT_TRUE(FailsAtOnce(s));
    EXPECT_EQ(s.H.DBXBase_Close(r), 0);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    EXPECT_TRUE(NewConnectionWorks(srv.Port()));
  }
  {
    SCOPED_TRACE("Connect waiting for a server that never answers");
    // A listening socket nobody accepts from: the kernel completes the
    // connect, and the login then waits for an answer that never comes.
    int silent = 0;
    const int listener = ListenOnLoopback(4, silent);
    ASSERT_GE(listener, 0);
    TDriverSession s;
    TCancelledCall call([&] { return s.Connect(silent, {{u"Connection Timeout", u"60"}}); });
    ASSERT_TRUE(call.Joined());
    EXPECT_TRUE(call.Cancelled()) << call.Returned();
    close(listener);
    EXPECT_TRUE(NewConnectionWorks(srv.Port()));
    // The cancelled connection object connects again.
    EXPECT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  }
}

// CountOf: the rows of Table on a new connection, as text ("fail: ..."
// when the count fails).
std::string CountOf(int port, const std::u16string& table) {
  TDriverSession s;
  if (s.Connect(port) != 0) return "fail: " + ErrorMessage(s.Connection);
  return Scalar(s, (u"SELECT COUNT(*) FROM " + table).c_str());
}

// A cancel at each wait of each call, then the next call on the same
// reader, command and connection. The call ends by the cancel (or, cancelled
// while the library waits for a time-out's attention to be acknowledged, no
// cancellation point, with the time-out); what the call left behind never
// reads as a complete answer or a statement done: the next call of the same
// kind fails with the cancel's message (never 10, 100 or 0 with nothing
// sent), the connection fails at once, and once it is connected again the
// same command runs its next statement on the server. A commit cancelled
// after it went out leaves its outcome unknown, as a time-out does.
TEST(CancelledThread, EachWaitLeavesTheNextCallOnTheSameHandlesFailingThenWorking) {
  TLoggedTestServer srv({"--lock-timeout", "120",
                         "--fault", "kind=split,offsets=15000,delay=60,match=FROM cancel_next",
                         "--fault", "kind=split,offsets=15000,delay=60,match=FROM cancel_second",
                         "--fault", "kind=split,offsets=15000,delay=60,match=FROM cancel_skip",
                         "--fault", "kind=split,offsets=1,delay=60,match=TM COMMIT",
                         "--fault", "kind=pause,delay=2,match=FROM cancel_timeout"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"cancel_next", 100, 300));
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"cancel_second", 100, 300));
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"cancel_skip", 100, 300));
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"cancel_timeout", 200, 200));
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"cancel_after", 1, 1));

  struct THandles {
    TDriverSession& S;
    DBXCommand C = nullptr;
    DBXReader R = nullptr;
    DBXTransaction T = nullptr;
  };
  // The requests the server has received (batches, calls, transaction
  // requests), and when the last one came.
  auto requests = [&] { return srv.BatchTexts().size() + srv.Events("rpc").size() + srv.Events("tm").size(); };
  enum TNext { kNextRow, kNextResult, kCommitAgain, kNothing };
  const struct {
    const char* Name;
    TProps Props;
    bool Locked;  // another session holds the lock the call's INSERT waits for
    std::function<void(THandles&)> Before;
    std::function<DBXStatus(THandles&)> Call;
    bool WaitsForRequest;  // cancelled once the server has the call's request
    double After;          // ... and this many seconds more have passed
    TNext Next;            // the next call of the kind on the same handle
    bool MayReturn;        // the wait is no cancellation point: the call may return its failure first
  } cases[] = {
      {"ExecuteImmediate of an INSERT waiting for a lock", {}, true, nullptr,
       [](THandles& x) {
         DBXReader r = nullptr;
         return x.S.H.DBXCommand_ExecuteImmediate(x.C, u"INSERT INTO cancel_after VALUES (2, 'a')", &r);
       },
       true, 0, kNothing, false},
      {"Execute of a prepared INSERT waiting for a lock", {}, true,
       [](THandles& x) {
         ASSERT_EQ(x.S.H.DBXCommand_Prepare(x.C, u"INSERT INTO cancel_after VALUES (3, 'b')", 0), 0)
             << ErrorMessage(x.C);
       },
       [](THandles& x) { return x.S.H.DBXCommand_Execute(x.C, &x.R); }, true, 0, kNothing, false},
      {"Next waiting for rows, FetchAll=False", {{u"FetchAll", u"False"}}, false,
       [](THandles& x) {
         ASSERT_EQ(x.S.H.DBXCommand_ExecuteImmediate(x.C, u"SELECT id, pad FROM cancel_next", &x.R), 0)
             << ErrorMessage(x.C);
       },
       [](THandles& x) {
         DBXStatus st;
         while ((st = x.S.H.DBXReader_Next(x.R)) == 0) {
         }
         return st;
       },
       false, 0, kNextRow, false},
      {"GetNextReader passing over the first result's rows, FetchAll=False", {{u"FetchAll", u"False"}}, false,
       [](THandles& x) {
         ASSERT_EQ(x.S.H.DBXCommand_ExecuteImmediate(
                       x.C, u"SELECT id, pad FROM cancel_second; SELECT 2 AS v; SELECT 3 AS w", &x.R),
                   0)
             << ErrorMessage(x.C);
       },
       [](THandles& x) { return x.S.H.DBXCommand_GetNextReader(x.C, &x.R); }, false, 0, kNextResult, false},
      {"ExecuteImmediate passing over the rows its command's reader left, FetchAll=False", {{u"FetchAll", u"False"}},
       false,
       [](THandles& x) {
         ASSERT_EQ(x.S.H.DBXCommand_ExecuteImmediate(x.C, u"SELECT id, pad FROM cancel_skip", &x.R), 0)
             << ErrorMessage(x.C);
       },
       [](THandles& x) {
         DBXReader r = nullptr;
         return x.S.H.DBXCommand_ExecuteImmediate(x.C, u"SELECT 1", &r);
       },
       false, 0, kNothing, false},
      {"Commit waiting for its answer", {}, false,
       [](THandles& x) {
         ASSERT_EQ(x.S.H.DBXConnection_BeginTransaction(x.S.Connection, &x.T, 0), 0) << ErrorMessage(x.S.Connection);
         DBXReader r = nullptr;
         ASSERT_EQ(x.S.H.DBXCommand_ExecuteImmediate(x.C, u"INSERT INTO cancel_after VALUES (50, 'c')", &r), 0)
             << ErrorMessage(x.C);
       },
       [](THandles& x) { return x.S.H.DBXConnection_Commit(x.S.Connection, x.T); }, true, 0, kCommitAgain, false},
      // The statement times out after 1 s; the acknowledgement of its
      // attention has a grace of 5 s, which the paused answer outlasts.
      {"ExecuteImmediate waiting for a timed-out statement's acknowledgement", {{u"Command Timeout", u"1"}}, false,
       nullptr,
       [](THandles& x) {
         DBXReader r = nullptr;
         return x.S.H.DBXCommand_ExecuteImmediate(x.C, u"SELECT id, pad FROM cancel_timeout", &r);
       },
       true, 2.5, kNothing, true},
  };
  int step = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    ++step;
    TDriverSession holder;
    if (tc.Locked) {
      ASSERT_EQ(holder.Connect(srv.Port()), 0) << ErrorMessage(holder.Connection);
      ASSERT_EQ(holder.Run(u"BEGIN TRANSACTION; INSERT INTO cancel_after VALUES (9, 'h')"), 0);
    }
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), tc.Props), 0) << ErrorMessage(s.Connection);
    THandles x{s};
    x.C = s.NewCommand();
    if (tc.Before) tc.Before(x);
    if (::testing::Test::HasFatalFailure()) return;
    const size_t before = requests();
    std::chrono::steady_clock::time_point came{};
    TCancelledCall call([&] { return tc.Call(x); },
                        [&] {
                          if (!tc.WaitsForRequest) return true;
                          if (came == std::chrono::steady_clock::time_point{}) {
                            if (requests() == before) return false;
                            came = std::chrono::steady_clock::now();
                          }
                          return std::chrono::steady_clock::now() - came >= std::chrono::duration<double>(tc.After);
                        });
    ASSERT_TRUE(call.Joined());
    if (tc.MayReturn)
      EXPECT_TRUE(call.Cancelled() || call.Returned() != 0) << "the call gave 0";
    else
      EXPECT_TRUE(call.Cancelled()) << call.Returned();
    if (tc.Locked) {
      EXPECT_EQ(holder.Run(u"ROLLBACK"), 0) << ErrorMessage(holder.Connection);
    }
    // The same handle's next call of the kind fails: nothing of the cut
    // answer reads as its end.
    const std::string cancelled = "a thread of the host was cancelled inside a call";
    if (tc.Next == kNextRow) {
      EXPECT_EQ(s.H.DBXReader_Next(x.R), DBX_FAILURE);
      EXPECT_NE(ErrorMessage(x.R).find(cancelled), std::string::npos) << ErrorMessage(x.R);
    } else if (tc.Next == kNextResult) {
      DBXReader next = nullptr;
      EXPECT_EQ(s.H.DBXCommand_GetNextReader(x.C, &next), DBX_FAILURE);
      EXPECT_NE(ErrorMessage(x.C).find(cancelled), std::string::npos) << ErrorMessage(x.C);
    }
    if (call.Cancelled()) {
      EXPECT_TRUE(FailsAtOnce(s));
      DBXReader r = nullptr;
      EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(x.C, u"SELECT 1", &r), DBX_FAILURE);
      EXPECT_NE(ErrorMessage(x.C).find(cancelled), std::string::npos) << ErrorMessage(x.C);
    }
    if (s.Run(u"SELECT 1") != 0) {
      EXPECT_EQ(s.Connect(srv.Port(), tc.Props), 0) << ErrorMessage(s.Connection);
    }
    if (tc.Next == kCommitAgain) {
      // The commit went out and the server committed: the client does not
      // know its outcome, which is never "rolled back".
      EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, x.T), DBX_FAILURE);
      const std::string text = ErrorMessage(s.Connection);
      EXPECT_NE(text.find("is not known"), std::string::npos) << text;
      EXPECT_EQ(CountOf(srv.Port(), u"cancel_after WHERE id = 50"), "1");
    }
    // The same command runs its next statement, which reaches the server.
    const std::u16string id = Utf16(std::to_string(step));
    DBXReader r = nullptr;
    EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(x.C, (u"INSERT INTO cancel_after VALUES (" + id + u", 'n')").c_str(), &r), 0)
        << ErrorMessage(x.C);
    EXPECT_EQ(CountOf(srv.Port(), u"cancel_after WHERE id = " + id), "1");
    EXPECT_EQ(s.H.DBXBase_Close(x.C), 0);
  }
}

// TThreadsAndSockets: the threads of this process and its open sockets.
struct TThreadsAndSockets {
  int Threads = 0;
  int Sockets = 0;
  bool operator<=(const TThreadsAndSockets& o) const { return Threads <= o.Threads && Sockets <= o.Sockets; }
};
TThreadsAndSockets CountThreadsAndSockets() {
  TThreadsAndSockets n;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n.Threads;
    closedir(d);
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
        ++n.Sockets;
    }
    closedir(d);
  }
  return n;
}

// Connects cancelled while the TCP connect is pending (the library's
// connector thread waiting on a SYN nobody answers) leave no thread and no
// socket behind once their handles are closed, as connects ended by their
// time-out leave none: the connect is abandoned at the cancel, not left to
// the kernel's SYN time-out.
TEST(CancelledThread, ACancelledPendingConnectLeavesNoThreadOrSocket) {
  TSynDroppingListener syn;
  ASSERT_GT(syn.Port, 0);
  {
    // Whatever the library starts once for good (a first driver and
    // connection) is in the count before.
    TDriverSession warm;
  }
  const TThreadsAndSockets before = CountThreadsAndSockets();
  constexpr int kConnects = 10;
  for (int i = 0; i < kConnects; ++i) {
    SCOPED_TRACE("connect " + std::to_string(i));
    TDriverSession s;
    TCancelledCall call([&] { return s.Connect(syn.Port, {{u"Connection Timeout", u"120"}}); });
    ASSERT_TRUE(call.Joined());
    EXPECT_TRUE(call.Cancelled()) << call.Returned();
  }
  // Each abandoned connector thread ends at once; the wait is a hang guard
  // far below the kernel's SYN time-out.
  TThreadsAndSockets after = CountThreadsAndSockets();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(after <= before) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = CountThreadsAndSockets();
  }
  EXPECT_LE(after.Threads, before.Threads);
  EXPECT_LE(after.Sockets, before.Sockets);
}

}  // namespace
}  // namespace jvo::test
