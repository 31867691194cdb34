// A host that ends its process while other threads of it are inside calls
// of the library: exit() with a connect pending on a listener that drops
// every SYN and statements reporting to a monitor, main returning while a
// worker loops SELECT 1 (with a monitor and without), and exit() from the
// trace callback while another connection's worker runs. Each run is a
// fresh process (exit_host), and each must end with the status its host
// chose: the library's end waits for the calls inside and frees nothing
// under them, never a crash.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_fixture.h"
#include "loopback_listener.h"
#include "syn_dropping_listener.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/shared_keys.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

#if defined(JVO_EXIT_HOST)

// TReadingMonitor: a monitor that takes every connection and reads (and
// drops) what comes, until the test ends.
class TReadingMonitor {
 public:
  TReadingMonitor() {
    FListener = ListenOnLoopback(64, FPort);
    if (FListener < 0) return;
    FThread = std::thread([this] { Run(); });
  }
  ~TReadingMonitor() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    for (int fd : FClients) close(fd);
    if (FListener >= 0) close(FListener);
  }
  int Port() const { return FPort; }

 private:
  void Run() {
    while (!FStop) {
      std::vector<pollfd> p{{FListener, POLLIN, 0}};
      for (int fd : FClients) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      if (p[0].revents != 0) {
        const int c = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) FClients.push_back(c);
      }
      char buf[65536];
      for (size_t i = 1; i < p.size(); ++i)
        if (p[i].revents != 0 && read(p[i].fd, buf, sizeof buf) <= 0) {
          close(p[i].fd);
          FClients.erase(std::find(FClients.begin(), FClients.end(), p[i].fd));
        }
    }
  }
  int FListener = -1;
  int FPort = 0;
  std::vector<int> FClients;  // the thread's alone
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The hang guard of one run of exit_host.
constexpr std::chrono::seconds kRunLimit(60);

// Runs of each kind: fewer where the sanitizers slow every process.
#if defined(JVO_TEST_ASAN) || defined(JVO_TEST_TSAN)
constexpr int kRuns = 4;
#else
constexpr int kRuns = 8;
#endif

TEST(ProcessEnd, EveryRunEndsWithItsHostsStatusWhileCallsAreInside) {
  TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TReadingMonitor monitor;
  ASSERT_GT(monitor.Port(), 0);
  TSynDroppingListener silent;
  ASSERT_GT(silent.Port, 0);
  const struct {
    const char* Kind;
    bool Monitor;
    int Status;
  } kinds[] = {
      {"pending", true, 5},
      {"worker", true, 5},
      {"worker", false, 5},
      {"callback", false, 6},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(std::string(k.Kind) + (k.Monitor ? " with a monitor" : ""));
    for (int run = 0; run < kRuns; ++run) {
      std::string output;
      const int status = ProgramExitCode({JVO_EXIT_HOST, JVO_DRIVER_LIBRARY, std::to_string(srv.Port()), k.Kind,
                                          std::to_string(k.Monitor ? monitor.Port() : 0), std::to_string(silent.Port)},
                                         {}, kRunLimit, output);
      ASSERT_EQ(status, k.Status) << "run " << run << ": " << output;
    }
  }
}

// What the calls still inside use outlives them: the trust file's cache
// that logins checking their certificates write (three threads logging in
// over TLS while the main thread exits), and every static of the library
// while a call the end gave up waiting for reads its answer during the
// host's own slow exit handler (the lexer's tables, the class records).
TEST(ProcessEnd, WhatTheCallsInsideUseOutlivesThem) {
  JVO_REQUIRE_TOOL("openssl");
  const std::string cert = SharedSelfSignedCert("p256");
  TTestServerProcess tls({"--encryption", "on", "--cert", cert, "--key", SharedKey("p256")});
  ASSERT_GT(tls.Port(), 0) << tls.Banner();
  TTestServerProcess plain({});
  ASSERT_GT(plain.Port(), 0) << plain.Banner();
  TSynDroppingListener silent;
  ASSERT_GT(silent.Port, 0);
  const struct {
    const char* Kind;
    int Port;
    int Runs;
  } kinds[] = {
      {"tls", tls.Port(), 2 * kRuns},
      {"slowexit", plain.Port(), kRuns / 2},
  };
  // The leak check at the exit of a process whose threads are still
  // starting and ending connector threads fails in the sanitizer itself
  // now and then (its tracer catches a signal); what these hosts leave at
  // exit is not what is judged here (the unload tests judge the heap).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string sanitizer = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.Kind);
    for (int run = 0; run < k.Runs; ++run) {
      std::string output;
      const int status =
          ProgramExitCode({JVO_EXIT_HOST, JVO_DRIVER_LIBRARY, std::to_string(k.Port), k.Kind, "0",
                           std::to_string(silent.Port)},
                          // The trust file: the server's own certificate; memory the C
                          // library's allocator frees is overwritten (where no sanitizer's
                          // allocator takes its place), so that what is used after its
                          // end shows.
                          {{"SSL_CERT_FILE", cert}, {"MALLOC_PERTURB_", "165"}, {"ASAN_OPTIONS", sanitizer}},
                          kRunLimit, output);
      EXPECT_EQ(status, 5) << "run " << run << ": " << output;
      if (status != 5) break;
    }
  }
}

#else

TEST(ProcessEnd, EveryRunEndsWithItsHostsStatusWhileCallsAreInside) {
  FAIL() << "built without the exit host";
}

#endif

}  // namespace
}  // namespace jvo::test
