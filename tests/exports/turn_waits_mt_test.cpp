// The waits for a connection's turn (calls on one connection take turns)
// through the exported functions, with threads of a host:
// - two connections whose trace callbacks call each other's connection,
//   each from a call that holds its own connection's turn: the call that
//   would close the cycle fails at once (0xFFFF, its message read from the
//   same callback says why) and the other one runs once the first outer
//   call has returned; nothing waits for ever, round after round;
// - the control: callbacks of many threads' connections that all log to
//   one shared connection close no cycle and all work;
// - a thread waiting for a connection's turn (another thread's statement
//   holds it) is cancelled there, from the host or from the trace callback
//   of the call that holds the turn (which then joins it): it ends without
//   the turn, its statement never reaches the server, and the connection
//   goes on as it was.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/wait.h"

namespace jvo::test::turn_waits {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The depth of trace callbacks the calling thread is in: a callback acts only
// at depth 0 (the nested call's own callback lines pass by).
thread_local int tDepth = 0;

struct TDepth {
  TDepth() { ++tDepth; }
  ~TDepth() { --tDepth; }
};

// Drain: every row of R read, R closed; the status of the last Next (10 at
// the end).
DBXStatus Drain(DBXReader r) {
  TDriverHost& h = Host();
  DBXStatus st = DBX_END_OF_DATA;
  if (r == nullptr) return st;
  while ((st = h.DBXReader_Next(r)) == 0) {
  }
  h.DBXBase_Close(r);
  return st;
}

// ---- the cycle ----

// TCross: the callback of one connection, armed for one act: once both
// connections' callbacks are in (each inside its own connection's call), it
// runs a statement on the other connection's command and reads the
// message of a failure there.
struct TCross {
  DBXCommand Other = nullptr;
  std::atomic<int>* In = nullptr;
  std::atomic<bool> Armed{false};
  std::atomic<bool> Met{true};  // both callbacks were in together
  DBXStatus Got = -1;
  std::string Text;
};

int32_t Cross(void* context, int64_t, const char16_t*) {
  auto* x = static_cast<TCross*>(context);
  if (tDepth > 0 || !x->Armed.exchange(false)) return 0;
  const TDepth depth;
  x->In->fetch_add(1);
  x->Met = WaitUntil([x] { return x->In->load() >= 2; });
  TDriverHost& h = Host();
  DBXReader r = nullptr;
  x->Got = h.DBXCommand_ExecuteImmediate(x->Other, u"SELECT 7 AS v", &r);
  if (x->Got == 0) {
    x->Got = Drain(r) == DBX_END_OF_DATA ? 0 : -2;
  } else {
    x->Text = ErrorMessage(x->Other);
  }
  return 0;
}

TEST(TurnWaits, TwoConnectionsWhoseCallbacksCallEachOtherNeverWaitForEver) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession c, d;
  ASSERT_EQ(c.Connect(srv.Port()), 0) << ErrorMessage(c.Connection);
  ASSERT_EQ(d.Connect(srv.Port()), 0) << ErrorMessage(d.Connection);
  DBXCommand onC = c.NewCommand(), onD = d.NewCommand();
  DBXCommand outerC = c.NewCommand(), outerD = d.NewCommand();
  std::atomic<int> in{0};
  TCross fromC, fromD;
  fromC.Other = onD;
  fromD.Other = onC;
  fromC.In = fromD.In = &in;
  ASSERT_EQ(c.H.DBXConnection_SetCallbackEvent(c.Connection, &fromC, &Cross), 0);
  ASSERT_EQ(d.H.DBXConnection_SetCallbackEvent(d.Connection, &fromD, &Cross), 0);
  const size_t batchesBefore = srv.BatchTexts().size();
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    in = 0;
    fromC.Armed = fromD.Armed = true;
    std::atomic<DBXStatus> outer[2] = {-1, -1};
    std::atomic<int> done{0};
    auto run = [&](DBXCommand command, int i) {
      DBXReader r = nullptr;
      DBXStatus st = Host().DBXCommand_ExecuteImmediate(command, u"SELECT 1 AS v", &r);
      if (st == 0 && Drain(r) != DBX_END_OF_DATA) st = -2;
      outer[i] = st;
      ++done;
    };
    std::thread a(run, outerC, 0), b(run, outerD, 1);
    // (A hang guard: the two calls waiting for each other never end.)
    if (!WaitUntil([&] { return done.load() == 2; })) {
      ADD_FAILURE() << "the two connections wait for each other";
      std::abort();
    }
    a.join();
    b.join();
    EXPECT_EQ(outer[0].load(), 0) << ErrorMessage(outerC);
    EXPECT_EQ(outer[1].load(), 0) << ErrorMessage(outerD);
    ASSERT_TRUE(fromC.Met && fromD.Met) << "the callbacks never ran together";
    // One nested call closed the cycle and was refused at once, its
    // message read there; the other one waited and ran.
    const TCross& refused = fromC.Got != 0 ? fromC : fromD;
    const TCross& ran = fromC.Got != 0 ? fromD : fromC;
    EXPECT_EQ(ran.Got, 0) << ran.Text;
    EXPECT_EQ(refused.Got, DBX_FAILURE);
    EXPECT_TRUE(Has(refused.Text, "wait for each other for ever")) << refused.Text;
    // Once the cycle is gone the refused command's handle reads what it
    // kept (nothing of the refusal) and works.
    EXPECT_FALSE(Has(ErrorMessage(refused.Other), "refused"));
  }
  ASSERT_EQ(c.H.DBXConnection_SetCallbackEvent(c.Connection, nullptr, nullptr), 0);
  ASSERT_EQ(d.H.DBXConnection_SetCallbackEvent(d.Connection, nullptr, nullptr), 0);
  // Two outer statements and one nested statement a round reached the
  // server; both connections go on.
  size_t sevens = 0, ones = 0;
  const std::vector<std::string> texts = srv.BatchTexts();
  for (size_t i = batchesBefore; i < texts.size(); ++i) {
    sevens += Has(texts[i], "SELECT 7") ? 1 : 0;
    ones += Has(texts[i], "SELECT 1") ? 1 : 0;
  }
  EXPECT_EQ(sevens, size_t(kRounds));
  EXPECT_EQ(ones, size_t(2 * kRounds));
  EXPECT_EQ(Scalar(c, u"SELECT 11"), "11");
  EXPECT_EQ(Scalar(d, u"SELECT 12"), "12");
  for (DBXCommand k : {onC, outerC}) c.H.DBXBase_Close(k);
  for (DBXCommand k : {onD, outerD}) d.H.DBXBase_Close(k);
}

// ---- the control: one shared connection ----

// TLogTo: a connection's callback that writes one row to the shared
// connection for every trace line of its calls (on the thread's own
// command of the shared connection).
struct TLogTo {
  DBXCommand Log = nullptr;
  int Id = 0;
  int Written = 0;
  int Failed = 0;
  std::string Text;
};

int32_t LogToShared(void* context, int64_t, const char16_t*) {
  auto* l = static_cast<TLogTo*>(context);
  if (tDepth > 0) return 0;
  const TDepth depth;
  DBXReader r = nullptr;
  const std::u16string sql = u"INSERT INTO cb_log VALUES (" + Utf16(std::to_string(l->Id)) + u")";
  if (Host().DBXCommand_ExecuteImmediate(l->Log, sql.c_str(), &r) == 0) {
    ++l->Written;
  } else {
    ++l->Failed;
    l->Text = ErrorMessage(l->Log);
  }
  return 0;
}

TEST(TurnWaits, CallbacksOfManyThreadsLoggingToOneSharedConnectionAllWork) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession shared;
  ASSERT_EQ(shared.Connect(srv.Port()), 0) << ErrorMessage(shared.Connection);
  ASSERT_EQ(RunOnNewCommand(shared, u"CREATE TABLE cb_log (id int)"), "ok");
  constexpr int kThreads = 6, kStatements = 8;
  std::vector<std::unique_ptr<TDriverSession>> own;
  std::vector<TLogTo> logs(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    own.push_back(std::make_unique<TDriverSession>());
    ASSERT_EQ(own[i]->Connect(srv.Port()), 0) << ErrorMessage(own[i]->Connection);
    logs[i].Log = shared.NewCommand();
    logs[i].Id = i;
    ASSERT_EQ(own[i]->H.DBXConnection_SetCallbackEvent(own[i]->Connection, &logs[i], &LogToShared), 0);
  }
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      DBXCommand k = own[i]->NewCommand();
      for (int n = 0; n < kStatements; ++n) {
        DBXReader r = nullptr;
        if (Host().DBXCommand_ExecuteImmediate(k, u"SELECT 1 AS v", &r) != 0 || Drain(r) != DBX_END_OF_DATA)
          ++failed;
      }
      Host().DBXBase_Close(k);
      ++done;
    });
  if (!WaitUntil([&] { return done.load() == kThreads; })) {
    ADD_FAILURE() << "the callbacks' calls on the shared connection wait for ever";
    std::abort();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  int written = 0;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(logs[i].Failed, 0) << logs[i].Text;
    EXPECT_GE(logs[i].Written, kStatements);
    written += logs[i].Written;
    own[i]->H.DBXConnection_SetCallbackEvent(own[i]->Connection, nullptr, nullptr);
    shared.H.DBXBase_Close(logs[i].Log);
  }
  EXPECT_EQ(Scalar(shared, u"SELECT COUNT(*) FROM cb_log"), std::to_string(written));
}

// ---- a cancel of a thread waiting for the turn ----

// TWaiter: a thread that runs one statement on a command (of a connection
// whose turn another thread holds); Sleeping: it is blocked in the kernel
// inside the call.
class TWaiter {
 public:
  TWaiter(DBXCommand command, std::u16string sql) : FCommand(command), FSql(std::move(sql)) {
    pthread_create(&FThread, nullptr, &Run, this);
  }
  pthread_t Thread() const { return FThread; }
  bool Sleeping() const {
    const pid_t tid = FTid.load();
    if (tid == 0 || !FIn.load()) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'S';
  }
  // Join: joined within a generous guard; Cancelled: the thread ended by
  // its cancel (never returned from the call).
  bool Join() {
    void* result = nullptr;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    if (pthread_timedjoin_np(FThread, &result, &until) != 0) return false;
    FCancelled = result == PTHREAD_CANCELED;
    return true;
  }
  bool Cancelled() const { return FCancelled; }
  bool Returned() const { return FReturned.load(); }

 private:
  static void* Run(void* self) {
    auto* me = static_cast<TWaiter*>(self);
    me->FTid = static_cast<pid_t>(syscall(SYS_gettid));
    me->FIn = true;
    DBXReader r = nullptr;
    if (Host().DBXCommand_ExecuteImmediate(me->FCommand, me->FSql.c_str(), &r) == 0) Drain(r);
    me->FReturned = true;
    return nullptr;
  }
  DBXCommand FCommand;
  std::u16string FSql;
  pthread_t FThread{};
  std::atomic<pid_t> FTid{0};
  std::atomic<bool> FIn{false};
  std::atomic<bool> FReturned{false};
  bool FCancelled = false;
};

// TCancelInCallback: a callback that, once armed, waits for the waiter to
// sleep in its call, cancels it and joins it (inside the call that holds
// the turn the waiter waits for).
struct TCancelInCallback {
  std::atomic<bool> Armed{false};
  std::function<void()> Act;
};

int32_t CancelInCallback(void* context, int64_t, const char16_t*) {
  auto* x = static_cast<TCancelInCallback*>(context);
  if (tDepth > 0 || !x->Armed.exchange(false)) return 0;
  const TDepth depth;
  x->Act();
  return 0;
}

TEST(TurnWaits, AThreadWaitingForTheTurnIsCancelledThereAndTheConnectionGoesOn) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // From the host's own thread while a long statement holds the turn, and
  // from the trace callback of that statement (which joins the thread).
  for (const bool fromCallback : {false, true}) {
    SCOPED_TRACE(fromCallback ? "cancelled and joined by the trace callback" : "cancelled by the host");
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    DBXCommand holder = s.NewCommand(), waiting = s.NewCommand();
    const std::string mark = fromCallback ? "/*waiter-cb*/" : "/*waiter*/";
    std::unique_ptr<TWaiter> waiter;
    bool joined = false;
    TCancelInCallback cancel;
    if (fromCallback) {
      cancel.Act = [&] {
        waiter = std::make_unique<TWaiter>(waiting, u"SELECT 5 AS v " + Utf16(mark));
        EXPECT_TRUE(WaitUntil([&] { return waiter->Sleeping(); }));
        pthread_cancel(waiter->Thread());
        joined = waiter->Join();
      };
      ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, &cancel, &CancelInCallback), 0);
      cancel.Armed = true;
    }
    std::atomic<DBXStatus> held{-1};
    std::thread t([&] {
      DBXReader r = nullptr;
      DBXStatus st = Host().DBXCommand_ExecuteImmediate(holder, u"WAITFOR DELAY '00:00:03'", &r);
      if (st == 0 && r != nullptr) Drain(r);
      held = st;
    });
    if (!fromCallback) {
      // The holder's statement is on the server before the waiter asks.
      ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& text : srv.BatchTexts())
          if (Has(text, "WAITFOR")) return true;
        return false;
      }));
      waiter = std::make_unique<TWaiter>(waiting, u"SELECT 5 AS v " + Utf16(mark));
      ASSERT_TRUE(WaitUntil([&] { return waiter->Sleeping(); }));
      pthread_cancel(waiter->Thread());
      joined = waiter->Join();
    }
    t.join();
    ASSERT_NE(waiter, nullptr);
    EXPECT_TRUE(joined) << "the waiting thread was not cancelled while it waited";
    EXPECT_TRUE(waiter->Cancelled());
    EXPECT_FALSE(waiter->Returned());
    EXPECT_EQ(held.load(), 0) << ErrorMessage(holder);
    s.H.DBXConnection_SetCallbackEvent(s.Connection, nullptr, nullptr);
    // Nothing of the cancelled call was sent, and nothing of the
    // connection failed: both commands run on.
    for (const std::string& text : srv.BatchTexts()) EXPECT_FALSE(Has(text, mark)) << text;
    DBXReader r = nullptr;
    EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(waiting, u"SELECT 6 AS v", &r), 0) << ErrorMessage(waiting);
    EXPECT_EQ(Drain(r), DBX_END_OF_DATA);
    EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(holder, u"SELECT 8 AS v", &r), 0) << ErrorMessage(holder);
    EXPECT_EQ(Drain(r), DBX_END_OF_DATA);
    EXPECT_EQ(Scalar(s, u"SELECT 9"), "9");
    s.H.DBXBase_Close(holder);
    s.H.DBXBase_Close(waiting);
  }
}

}  // namespace
}  // namespace jvo::test::turn_waits
