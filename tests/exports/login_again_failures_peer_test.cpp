// The Reconnect option's new login, after an error of severity 20 ends the
// session, that does not complete: every attempt refused (a relay closes
// each new connection at once), the thread cancelled while the new login
// waits for the server (the relay holds the connection), or the thread
// ended by its trace callback (pthread_exit) at the new login's messages.
// The connection has then failed for good: the next statements, from
// another thread, and BeginTransaction fail with "The connection was closed
// by the client after an earlier failure: ..." and log in nowhere, also
// once the server can be reached again; only the host's Connect logs in
// again, on a new session (@@SPID), which then works. In the clear, under
// MARS and over TLS.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "loopback_listener.h"
#include "loopback_relay.h"
#include "server_fixture.h"
#include "support/wait.h"

namespace jvo::test::login_again {
namespace {

constexpr char kFailedForGood[] = "The connection was closed by the client after an earlier failure: ";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// TGateRelay: a relay to the server that passes every connection's bytes
// both ways (Pass), or, for the connections it accepts while set so,
// closes them at once (Refuse) or holds them, passing nothing, until it is
// set to pass again (Hold). One client at a time (the next waits in the
// listen queue until the one before has ended).
class TGateRelay {
 public:
  enum TMode { Pass, Refuse, Hold };
  explicit TGateRelay(int serverPort)
      : FRelay(serverPort, [this](int client, int server) { Relay(client, server); }) {}
  int Port() const { return FRelay.Port(); }
  void Set(TMode mode) { FMode = mode; }
  // Accepted: the connections the relay has taken so far.
  int Accepted() const { return FAccepted.load(); }

 private:
  void Relay(int client, int server) {
    ++FAccepted;
    const TMode mode = FMode.load();
    if (mode == Refuse) return;
    if (mode == Hold)
      while (FMode.load() == Hold && !FRelay.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (mode == Hold) return;
    uint8_t buffer[16384];
    while (!FRelay.Stopping()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !TLoopbackRelay::SendAll(p[1 - i].fd, buffer, size_t(n))) return;
      }
    }
  }
  std::atomic<TMode> FMode{Pass};
  std::atomic<int> FAccepted{0};
  TLoopbackRelay FRelay;  // last: stops before the state above goes
};

// TStatementThread: the statement on a thread of its own; Sleeping: blocked
// in the kernel inside it; Join: joined within a generous guard,
// Ended: the thread ended inside the call (cancelled or exited).
class TStatementThread {
 public:
  explicit TStatementThread(std::function<void()> body) : FBody(std::move(body)) {
    pthread_create(&FThread, nullptr, &Run, this);
  }
  pthread_t Thread() const { return FThread; }
  bool Sleeping() const {
    const pid_t tid = FTid.load();
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'S';
  }
  bool Join() {
    if (!WaitUntil([this] { return FEnded.load(); })) return false;
    pthread_join(FThread, nullptr);
    return true;
  }
  bool Returned() const { return FReturned.load(); }

 private:
  static void* Run(void* self) {
    auto* me = static_cast<TStatementThread*>(self);
    // (Also when the thread ends inside the body.)
    struct TEnded {
      std::atomic<bool>& Ended;
      ~TEnded() { Ended = true; }
    } ended{me->FEnded};
    me->FTid = static_cast<pid_t>(syscall(SYS_gettid));
    me->FBody();
    me->FReturned = true;
    return nullptr;
  }
  std::function<void()> FBody;
  pthread_t FThread{};
  std::atomic<pid_t> FTid{0};
  std::atomic<bool> FReturned{false};
  std::atomic<bool> FEnded{false};
};

// TExitAtLogin: a trace callback that ends its thread (pthread_exit) at the
// first line after the new login's "Connect: ..." line, once armed.
struct TExitAtLogin {
  std::atomic<bool> Armed{false};
  bool SawConnect = false;
};

int32_t ExitAtLogin(void* context, int64_t, const char16_t* text) {
  auto* x = static_cast<TExitAtLogin*>(context);
  if (!x->Armed) return 0;
  if (std::u16string(text).rfind(u"Connect: ", 0) == 0) {
    x->SawConnect = true;
    return 0;
  }
  if (x->SawConnect) {
    x->Armed = false;
    pthread_exit(nullptr);
  }
  return 0;
}

enum TWay { wRefused, wCancelled, wExited };

TEST(LoginAgainFailures, ANewLoginThatDoesNotCompleteLeavesTheConnectionFailedUntilTheHostConnects) {
  JVO_REQUIRE_PYTHON();
  const struct {
    const char* Name;
    std::vector<std::string> Server;
    const char16_t* Custom;
  } links[] = {
      {"clear", {"--encryption", "off"}, u""},
      {"MARS", {"--encryption", "off", "--mars"}, u"MultipleActiveResultSets=True"},
      {"TLS", {"--encryption", "on"}, u"Encrypt=True;TrustServerCertificate=True"},
  };
  const char* const ways[] = {"every attempt refused", "the thread cancelled in the new login",
                              "pthread_exit at the new login's messages"};
  for (const auto& link : links) {
    SCOPED_TRACE(link.Name);
    THostServer srv(link.Server);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    for (int way = wRefused; way <= wExited; ++way) {
      SCOPED_TRACE(ways[way]);
      TGateRelay relay(srv.Port());
      ASSERT_GT(relay.Port(), 0);
      const TProps props{{u"Custom String", link.Custom}};
      TDriverSession s;
      ASSERT_EQ(s.Connect(relay.Port(), props), 0) << ErrorMessage(s.Connection);
      const std::string spid = Scalar(s, u"SELECT @@SPID");
      ASSERT_FALSE(Has(spid, "fail")) << spid;
      DBXCommand k = s.NewCommand();
      const std::u16string fatal = u"RAISERROR('boom', 20, 1) WITH LOG";
      TExitAtLogin exitAtLogin;
      if (way == wExited) {
        ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, &exitAtLogin, &ExitAtLogin), 0);
        exitAtLogin.Armed = true;
      }
      relay.Set(way == wRefused ? TGateRelay::Refuse : way == wCancelled ? TGateRelay::Hold : TGateRelay::Pass);
      const int accepted = relay.Accepted();
      const size_t loginsBefore = srv.Events("login").size();
      DBXStatus status = -1;
      TStatementThread t([&] {
        DBXReader r = nullptr;
        status = s.H.DBXCommand_ExecuteImmediate(k, fatal.c_str(), &r);
      });
      if (way == wCancelled) {
        // The new login's connection is held: cancel the thread waiting in it.
        ASSERT_TRUE(WaitUntil([&] { return relay.Accepted() > accepted && t.Sleeping(); }));
        pthread_cancel(t.Thread());
      }
      ASSERT_TRUE(t.Join()) << "the statement's thread did not end";
      if (way == wRefused) {
        ASSERT_TRUE(t.Returned());
        EXPECT_EQ(status, DBX_FAILURE);
        EXPECT_TRUE(Has(ErrorMessage(k), "boom")) << ErrorMessage(k);
        EXPECT_FALSE(Has(ErrorMessage(k), "logged in again")) << ErrorMessage(k);
        EXPECT_GE(relay.Accepted(), accepted + 1);
      } else {
        EXPECT_FALSE(t.Returned());
      }
      s.H.DBXConnection_SetCallbackEvent(s.Connection, nullptr, nullptr);
      // The server can be reached again: still nothing logs in.
      relay.Set(TGateRelay::Pass);
      // (The login the callback's exit cut short reached the server.)
      const size_t logins = loginsBefore + (way == wExited ? 1 : 0);
      EXPECT_TRUE(WaitUntil([&] { return srv.Events("login").size() >= logins; }));
      std::string next, again;
      std::thread other([&] {
        next = RunOnNewCommand(s, u"SELECT @@SPID");
        again = RunOnNewCommand(s, u"SELECT 2");
      });
      other.join();
      EXPECT_EQ(next.rfind(std::string("fail: ") + kFailedForGood, 0), 0u) << next;
      EXPECT_EQ(again, next);
      DBXTransaction tx = nullptr;
      EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), DBX_FAILURE);
      EXPECT_TRUE(Has(ErrorMessage(s.Connection), kFailedForGood)) << ErrorMessage(s.Connection);
      EXPECT_EQ(srv.Events("login").size(), logins);
      // The host connects again: a new session, which works.
      ASSERT_EQ(s.Connect(relay.Port(), props), 0) << ErrorMessage(s.Connection);
      const std::string newSpid = Scalar(s, u"SELECT @@SPID");
      EXPECT_FALSE(Has(newSpid, "fail")) << newSpid;
      EXPECT_NE(newSpid, spid);
      EXPECT_EQ(srv.Events("login").size(), logins + 1);
      EXPECT_EQ(RunOnNewCommand(s, u"SELECT 3"), "ok");
      s.H.DBXBase_Close(k);
    }
  }
}

}  // namespace
}  // namespace jvo::test::login_again
