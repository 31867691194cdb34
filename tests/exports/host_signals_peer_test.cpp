// A host that catches signals without SA_RESTART, as CPython installs every
// handler and as a host that reaps its children in a SIGCHLD handler does:
// SIGALRM and SIGCHLD reach every thread of the process every few
// milliseconds while a connection logs in, while a statement waits for the
// server (WAITFOR DELAY, with no command time-out and with one) and while a
// large batch goes out, over a clear link, TLS and MARS. Each statement ends
// as it does without the signals, in the same session with its transaction
// still open; python3-tds, its own handlers firing as often, finishes the
// same statements on the same server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/shared_keys.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

std::atomic<long> gCaught{0};
extern "C" void CountSignal(int) { gCaught.fetch_add(1, std::memory_order_relaxed); }

// TSignalStorm: handlers for SIGALRM and SIGCHLD installed without
// SA_RESTART, and a thread that sends one of the two, in turn, to every
// other thread of the process every two milliseconds until it is destroyed.
// The handlers stay installed afterwards (a signal sent just before the end
// may still be on its way; the default action of SIGALRM ends the process).
class TSignalStorm {
 public:
  TSignalStorm() {
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGALRM, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    FThread = std::thread([this] { Run(); });
  }
  ~TSignalStorm() {
    FStop.store(true);
    FThread.join();
  }
  TSignalStorm(const TSignalStorm&) = delete;
  TSignalStorm& operator=(const TSignalStorm&) = delete;

 private:
  void Run() {
    sigset_t mine;
    sigemptyset(&mine);
    sigaddset(&mine, SIGALRM);
    sigaddset(&mine, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &mine, nullptr);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    int turn = 0;
    while (!FStop.load()) {
      DIR* tasks = opendir("/proc/self/task");
      if (tasks != nullptr) {
        while (dirent* e = readdir(tasks)) {
          const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
          if (tid > 0 && tid != self) syscall(SYS_tgkill, getpid(), tid, (turn++ & 1) != 0 ? SIGCHLD : SIGALRM);
        }
        closedir(tasks);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

constexpr int kBatchBytes = 4000000;

// Statements: what each session runs, with the value of its one column
// ("" for none). The transaction begun first must still be open at the end.
struct TStatement {
  std::string Sql;
  std::string Value;
};
std::vector<TStatement> Statements() {
  return {{"BEGIN TRANSACTION", ""},
          {"WAITFOR DELAY '00:00:00.600'", ""},
          {"SELECT DATALENGTH('" + std::string(kBatchBytes, 'x') + "') AS n", std::to_string(kBatchBytes)},
          {"SELECT @@TRANCOUNT AS n", "1"},
          {"COMMIT", ""}};
}

// RunStatement: the statement on a new command of the connection; "" when
// it ran and its first row's int column read Value, else what went wrong.
std::string RunStatement(TDriverSession& s, const TStatement& st) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  const std::u16string sql = Utf16(st.Sql);
  std::string error;
  if (s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r) != 0) {
    error = ErrorMessage(c);
  } else if (!st.Value.empty()) {
    int32_t v = -1, isNull = 1;
    if (r == nullptr || s.H.DBXReader_Next(r) != 0) {
      error = "no row: " + ErrorMessage(r != nullptr ? DBXHandle(r) : DBXHandle(c));
    } else if (s.H.DBXRow_GetInt32(reinterpret_cast<DBXRow>(r), 0, &v, &isNull) != 0 || isNull != 0) {
      error = "no value";
    } else if (std::to_string(v) != st.Value) {
      error = "read " + std::to_string(v);
    }
  }
  if (r != nullptr) s.H.DBXBase_Close(r);
  s.H.DBXBase_Close(c);
  return error;
}

// The same statements through python3-tds on a clear link and over TLS
// (checked against the server's certificate), with handlers of its own for
// both signals and SIGALRM every two milliseconds; one line per session:
// the values read, or the failure.
constexpr const char* kPeer = R"PY(
import signal, sys, pytds
port, cafile, batch = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
caught = [0]
def count(signum, frame):
    caught[0] += 1
signal.signal(signal.SIGALRM, count)
signal.signal(signal.SIGCHLD, count)
for tls in (False, True):
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        extra = {'cafile': cafile, 'validate_host': False} if tls else {}
        con = pytds.connect(server='127.0.0.1', port=port, user='sa', password='Loopback#1', autocommit=True, **extra)
        cur = con.cursor()
        read = []
        cur.execute("BEGIN TRANSACTION")
        cur.execute("WAITFOR DELAY '00:00:00.600'")
        cur.execute("SELECT DATALENGTH('" + "x" * batch + "') AS n")
        read.append(cur.fetchall()[0][0])
        cur.execute("SELECT @@TRANCOUNT AS n")
        read.append(cur.fetchall()[0][0])
        cur.execute("COMMIT")
        con.close()
        print(' '.join(str(v) for v in read))
    except Exception as e:
        print('failed: %r' % e)
    signal.setitimer(signal.ITIMER_REAL, 0)
print('caught', caught[0])
)PY";

TEST(HostSignals, StatementsWaitAndSendThroughSignalsCaughtWithoutRestart) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds, OpenSSL'"), "python3-tds with python3-openssl");
  JVO_REQUIRE_TOOL("openssl");
  const std::string cert = SharedSelfSignedCert("p256");
  TTestServerProcess srv({"--mars", "--encryption", "off", "--cert", cert, "--key", SharedKey("p256")});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();

  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string savedValue = saved != nullptr ? saved : "";
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  struct TRestore {
    bool Had;
    std::string Value;
    ~TRestore() { Had ? setenv("SSL_CERT_FILE", Value.c_str(), 1) : unsetenv("SSL_CERT_FILE"); }
  } restore{saved != nullptr, savedValue};

  const struct {
    const char* Name;
    const char16_t* Custom;
    const char16_t* Timeout;  // the command time-out (0: none, the default)
  } links[] = {
      {"clear", u"", u"0"},
      {"clear, command time-out", u"", u"60"},
      {"TLS, certificate checked", u"Encrypt=True", u"0"},
      {"MARS", u"MultipleActiveResultSets=True", u"0"},
      {"MARS over TLS, command time-out", u"MultipleActiveResultSets=True;Encrypt=True", u"60"},
  };
  {
    TSignalStorm storm;
    for (const auto& l : links) {
      SCOPED_TRACE(l.Name);
      const long before = gCaught.load();
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", l.Custom}, {u"Command Timeout", l.Timeout}}), 0) << ErrorMessage(s.Connection);
      for (const TStatement& st : Statements()) {
        EXPECT_EQ(RunStatement(s, st), "") << st.Sql.substr(0, 40);
      }
      // The storm was real: hundreds of signals reached the process.
      EXPECT_GT(gCaught.load() - before, 100);
    }
  }

  int status = -1;
  const std::string out = RunCommand(Python() + " - " + std::to_string(srv.Port()) + " '" + cert + "' " +
                                         std::to_string(kBatchBytes),
                                     kPeer, &status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  const std::string expected = std::to_string(kBatchBytes) + " 1";
  EXPECT_EQ(lines[0], expected) << "python3-tds, clear";
  EXPECT_EQ(lines[1], expected) << "python3-tds, TLS";
  EXPECT_GT(std::atol(lines[2].substr(7).c_str()), 200) << lines[2];
}

}  // namespace
}  // namespace jvo::test
