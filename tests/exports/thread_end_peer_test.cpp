// Host threads that end inside a call without it returning, where the
// library's own destructors stand on the stack: threads cancelled
// (pthread_cancel) while TLS logins check the server's certificate against
// a large trust file (the descriptor of the file is closed in a
// destructor, and close() is a cancellation point), and threads whose
// trace callback calls pthread_exit inside DBXBase_Close (the rest of a
// command's response read by the close, a connection's Disconnect line).
// Each run is a fresh process (thread_end_host), and each must end with
// status 0: the thread ends, every thread joins, the process goes on,
// never "terminate called without an active exception" or "exception not
// rethrown".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/scratch.h"
#include "support/shared_keys.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

#if defined(JVO_THREAD_END_HOST)

// The hang guard of one run of thread_end_host.
constexpr std::chrono::seconds kRunLimit(120);

// Runs: fewer where the sanitizers slow every process.
#if defined(JVO_TEST_ASAN) || defined(JVO_TEST_TSAN)
constexpr int kThreadEndRuns = 8;
#else
constexpr int kThreadEndRuns = 24;
#endif

// Four threads log in over TLS at once on a trust file of 6 MB (about 5,500
// certificates, the server's last) whose times moved, so one of them reads
// it again while the others wait for that read, and all four are cancelled
// at a point of the login that moves from run to run and round to round
// (three rounds a run, at fractions of a timed login from near its start
// to past its end: most fall in the file's read, which is most of a
// login). Every thread joins as cancelled, the connections close, and a
// login after the cancels works.
TEST(ThreadEnd, CancelsWhileTheTrustFileIsReadEndOnlyTheirThreads) {
  JVO_REQUIRE_TOOL("openssl");
  const std::string cert = SharedSelfSignedCert("p256");
  TTestServerProcess srv({"--encryption", "on", "--cert", cert, "--key", SharedKey("p256")});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("thread_end");
  // The filler: a certificate of another name (none the server's chain
  // names, so none is tried as its issuer).
  const std::string fillerPath = dir.Path("filler.pem");
  ASSERT_EQ(RunShell("openssl req -x509 -new -key " + SharedKey("rsa2048") + " -out " + fillerPath +
                     " -days 30 -subj /CN=filler >/dev/null 2>&1"),
            0);
  const std::string filler = ReadFileText(fillerPath);
  ASSERT_FALSE(filler.empty());
  std::string bundle;
  while (bundle.size() < 6 * 1024 * 1024) bundle += filler;
  bundle += ReadFileText(cert);
  const std::string trust = dir.Path("bundle.pem");
  WriteFile(trust, bundle);
  constexpr int kRounds = 3;
  for (int run = 0; run < kThreadEndRuns; ++run) {
    std::vector<std::string> args{JVO_THREAD_END_HOST, JVO_DRIVER_LIBRARY, std::to_string(srv.Port()), "trust"};
    for (int round = 0; round < kRounds; ++round)
      args.push_back(std::to_string(1.2 * (kRounds * run + round + 0.5) / (kRounds * kThreadEndRuns)));
    std::string output;
    const int status = ProgramExitCode(args, {{"SSL_CERT_FILE", trust}}, kRunLimit, output);
    ASSERT_EQ(status, 0) << "run " << run << ": " << output;
  }
}

// The trace callback of DBXBase_Close calls pthread_exit: at a PRINT of
// the rest of a command's response that the close reads (clear, with
// FetchAll=False, under MARS, prepared), at a connection's Disconnect line,
// and at a PRINT of the rest of a command the connection's close frees.
// The closing thread ends there, the handle is gone (freed whole: the
// sanitizer tree's leak check at the host's exit finds nothing), the
// connection of a command so closed has failed for good and connects
// again, and a new connection works.
TEST(ThreadEnd, PthreadExitFromTheTraceCallbackOfACloseEndsOnlyTheThread) {
  TTestServerProcess srv({"--mars"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (int run = 0; run < kThreadEndRuns / 2; ++run) {
    std::string output;
    const int status = ProgramExitCode({JVO_THREAD_END_HOST, JVO_DRIVER_LIBRARY, std::to_string(srv.Port()), "close"},
                                       {}, kRunLimit, output);
    ASSERT_EQ(status, 0) << "run " << run << ": " << output;
  }
}

#else

TEST(ThreadEnd, CancelsWhileTheTrustFileIsReadEndOnlyTheirThreads) { FAIL() << "built without the host"; }

#endif

}  // namespace
}  // namespace jvo::test
