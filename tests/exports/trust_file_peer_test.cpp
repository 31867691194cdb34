// The trust file a certificate-checked login reads (SSL_CERT_FILE) and the
// descriptors it needs, from a host of the header: a file that never ends
// (/dev/zero, /dev/urandom), a FIFO with no writer, a folder and a file
// past the size cap are refused at once with what is wrong with them, and a
// process out of descriptors is told so ("Too many open files") on the TLS
// path as on the clear one, never "Unknown host" or "not trusted".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/scratch.h"
#include "support/shared_keys.h"
#include "support/testserver_process.h"
#include "support/trust_file_env.h"

namespace jvo::test {
namespace {

// LoginProps: the login to "localhost" (a name the server's certificate
// holds) on Port, Connection Timeout 30; over TLS with the certificate
// checked when Tls.
TProps LoginProps(int port, bool tls) {
  TProps props{{u"HostName", u"localhost"},
               {u"Database", u"master"},
               {u"User_Name", u"sa"},
               {u"Password", u"Loopback#1"},
               {u"Server Port", Utf16(std::to_string(port))},
               {u"Connection Timeout", u"30"}};
  if (tls) props.Add(u"Custom String", u"Encrypt=True");
  return props;
}

// ConnectError: "" when the TLS login succeeds, else its error message; the
// seconds it took into *seconds.
std::string ConnectError(int port, double* seconds = nullptr) {
  TDriverSession s;
  TProps props = LoginProps(port, true);
  const auto start = std::chrono::steady_clock::now();
  const DBXStatus st = s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values());
  if (seconds != nullptr) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return st == 0 ? std::string() : ErrorMessage(s.Connection);
}

TEST(TrustFile, FilesThatAreNoBundleAreRefusedAtOnceWithTheReason) {
  JVO_REQUIRE_TOOL("openssl");
  const std::string cert = SharedSelfSignedCert("p256");
  TTestServerProcess srv({"--encryption", "on", "--cert", cert, "--key", SharedKey("p256")});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TScratchDir dir("trust_file");
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  // A bundle past the cap of 16 MiB: a sparse file, refused by its size.
  const std::string large = dir.Path("large.pem");
  {
    const int fd = open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16 * 1024 * 1024 + 1), 0);
    close(fd);
  }

  {
    // The control: the server's certificate as the bundle.
    TTrustFile trust(cert);
    EXPECT_EQ(ConnectError(srv.Port()), "");
  }
  const struct {
    std::string Path;
    std::string Error;
  } cases[] = {
      {"/dev/zero", "The trust file \"/dev/zero\" is not a regular file"},
      {"/dev/urandom", "The trust file \"/dev/urandom\" is not a regular file"},
      {dir.Path("fifo"), "The trust file \"" + dir.Path("fifo") + "\" is not a regular file"},
      {dir.Path(""), "The trust file \"" + dir.Path("") + "\" is not a regular file"},
      {large, "The trust file \"" + large + "\" is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TTrustFile trust(c.Path);
    double seconds = 0;
    const std::string error = ConnectError(srv.Port(), &seconds);
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    // At once: far inside the login's 30 seconds, however busy the machine.
    EXPECT_LT(seconds, 20) << error;
  }
  {
    // A bundle that is not there holds no certificate: the chain is not
    // trusted (as before); the server's own certificate is checked still.
    TTrustFile trust(dir.Path("missing.pem"));
    const std::string error = ConnectError(srv.Port());
    EXPECT_NE(error.find("not trusted"), std::string::npos) << error;
  }
}

// The sanitizers' own checks need descriptors of their own (a pipe to test
// whether memory can be read): with none free they report memory that is
// fine as unreadable, and their allocators map address space as they go,
// so the tests of exhausted limits exist in the plain build only (rather
// than skipping, which CI counts against the run).
#if !defined(JVO_TEST_ASAN) && !defined(JVO_TEST_TSAN)
// TDescriptorsTaken: the soft limit of descriptors lowered to 256 and every
// free descriptor under it taken but Free of them; both undone at the end.
class TDescriptorsTaken {
 public:
  explicit TDescriptorsTaken(int free) {
    getrlimit(RLIMIT_NOFILE, &FSaved);
    rlimit lower = FSaved;
    lower.rlim_cur = std::min<rlim_t>(FSaved.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &lower);
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      FTaken.push_back(fd);
    }
    for (int i = 0; i < free && !FTaken.empty(); ++i) {
      close(FTaken.back());
      FTaken.pop_back();
    }
  }
  ~TDescriptorsTaken() {
    for (int fd : FTaken) close(fd);
    setrlimit(RLIMIT_NOFILE, &FSaved);
  }
  TDescriptorsTaken(const TDescriptorsTaken&) = delete;
  TDescriptorsTaken& operator=(const TDescriptorsTaken&) = delete;

 private:
  rlimit FSaved{};
  std::vector<int> FTaken;
};

TEST(TrustFile, OutOfDescriptorsTheLoginSaysSoOnEveryPath) {
  JVO_REQUIRE_TOOL("openssl");
  const std::string cert = SharedSelfSignedCert("p256");
  TTestServerProcess srv({"--encryption", "off", "--cert", cert, "--key", SharedKey("p256")});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TTrustFile trust(cert);
  for (const bool tls : {false, true}) {
    for (int free = 0; free <= 3; ++free) {
      SCOPED_TRACE(std::string(tls ? "TLS, certificate checked" : "clear") + ", " + std::to_string(free) +
                   " descriptors free");
      // The driver and the connection object first: only the login runs
      // short.
      TDriverSession s;
      TProps props = LoginProps(srv.Port(), tls);
      DBXStatus st;
      {
        TDescriptorsTaken taken(free);
        st = s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values());
      }
      if (st != 0) {
        const std::string error = ErrorMessage(s.Connection);
        EXPECT_NE(error.find("Too many open files"), std::string::npos) << error;
        EXPECT_EQ(error.find("Unknown host"), std::string::npos) << error;
        EXPECT_EQ(error.find("not trusted"), std::string::npos) << error;
      } else {
        // Once the login had what it needed it works to the end.
        EXPECT_GT(free, 0);
        EXPECT_EQ(s.Run(u"SELECT 1"), 0) << ErrorMessage(s.Connection);
      }
    }
  }
}

// VirtualKiB: the process's address space in use (VmSize), 0 when unread.
long VirtualKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
  return 0;
}

// A Connect under an address-space limit that leaves no room for a thread's
// stack says which thread it could not start, as the descriptor texts say
// what they could not open (the system's bare "Resource temporarily
// unavailable" named nothing); with the limit lifted the same connection
// object connects. The body runs in a fresh copy of this program whose C
// library keeps no stack of an ended thread for the next one (a kept stack
// needs no new address space).
TEST(TrustFile, OutOfAddressSpaceTheConnectNamesTheThreadItCouldNotStart) {
  if (std::getenv("JVO_ADDRESS_SPACE_RUN") == nullptr) {
    std::string text;
    int status = -1;
    ASSERT_TRUE(SelfOutput("address-space", "--gtest_filter=TrustFile.OutOfAddressSpace*",
                           {{"JVO_ADDRESS_SPACE_RUN", "1"}, {"GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0"}},
                           std::chrono::minutes(3), text, &status))
        << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    return;
  }
  TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession s;
  TProps props = LoginProps(srv.Port(), false);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const long used = VirtualKiB();
  ASSERT_GT(used, 0);
  DBXStatus st;
  {
    // Room for small allocations, none for a thread's stack (8 MiB).
    rlimit lower = saved;
    lower.rlim_cur = rlim_t(used + 3 * 1024) * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lower), 0);
    st = s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values());
    setrlimit(RLIMIT_AS, &saved);
  }
  EXPECT_NE(st, 0);
  const std::string error = ErrorMessage(s.Connection);
  EXPECT_NE(error.find("Cannot start the thread that connects to host 'localhost'"), std::string::npos) << error;
  EXPECT_NE(error.find("Resource temporarily unavailable"), std::string::npos) << error;
  EXPECT_EQ(s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values()), 0)
      << ErrorMessage(s.Connection);
  EXPECT_EQ(s.Run(u"SELECT 1"), 0) << ErrorMessage(s.Connection);
}

#endif  // !JVO_TEST_ASAN && !JVO_TEST_TSAN

}  // namespace
}  // namespace jvo::test
