// Children forked while other threads check certificates against trust
// files: each child checks one chain of its own and ends. A child that
// finds the trust file's cache locked by a thread it does not have (or
// another lock of the check: the C library's time-zone lock) waits for
// ever; it is killed after a generous deadline and counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hand_built_certificates.h"
#include "pki/key_formats.h"
#include "support/scratch.h"
#include "tls/x509_chain_validator.h"

// The sanitizers' allocators take no lock of their own around fork(): a
// child forked while another thread allocates can hang inside them (see
// tests/exports/fork_first_use_mt_test.cpp). The test runs without one.
#include "support/sanitizers.h"
#if !defined(JVO_TEST_ASAN) && !defined(JVO_TEST_TSAN)

namespace jvo::test {
namespace {

// Check: one chain judged against Trust; true when the check ended (with
// any verdict or error).
bool Check(const TBytes& Der, const std::string& Trust) {
  try {
    TTlsServerCertificateContext context;
    context.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    (void)TX509ChainValidator(u"x", Trust).Validate({Der}, context);
  } catch (const Exception&) {
  }
  return true;
}

// WaitEnded: the child's exit status, or -1 when it did not end within
// the hang guard (it is killed then).
int WaitEnded(pid_t pid, std::chrono::seconds guard) {
  const auto limit = std::chrono::steady_clock::now() + guard;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
}

TEST(TrustFileFork, ChildrenForkedWhileThreadsCheckEndTheirOwnCheck) {
  TScratchDir dir("trust_fork");
  const TBytes der = HandBuiltCertificate(RsaKeyInfo(256, 3));
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + keys::Base64Encode(der) + "\n-----END CERTIFICATE-----\n";
  // Two trust files the threads take in turn (each check reads its file
  // again and keeps it under the cache's lock), a third for the children.
  std::vector<std::string> trust;
  for (const char* name : {"a.pem", "b.pem", "child.pem"}) {
    trust.push_back(dir.Path(name));
    WriteFile(trust.back(), pem);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; !stop.load(); ++i) {
        Check(der, trust[i % 2]);
        ++checks;
      }
    });
  while (checks.load() < 10) std::this_thread::yield();
  constexpr int kForks = 300;
  int hung = 0, failed = 0;
  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(Check(der, trust[2]) ? 0 : 1);
    ASSERT_GT(pid, 0);
    const int status = WaitEnded(pid, std::chrono::seconds(60));
    if (status == -1) ++hung;
    else if (status != 0) ++failed;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(hung, 0) << "of " << kForks << " children";
  EXPECT_EQ(failed, 0) << "of " << kForks << " children";
}

}  // namespace
}  // namespace jvo::test

#endif  // !JVO_TEST_ASAN && !JVO_TEST_TSAN
