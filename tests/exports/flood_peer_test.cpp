// Servers that never end what they send (the test server's flood fault):
// empty PRELOGIN messages and PRELOGIN packets without an end inside the
// TLS handshake, a PRELOGIN answer, a login answer and a transaction
// request's answer that never end, made of bare packets, INFO tokens or
// ENVCHANGE tokens, at loopback speed and slowly. The login and the
// transaction calls end by their limit in wall time (Connection Timeout),
// or sooner at the size bound the header names, and the process keeps no
// more than a little of what came; a statement whose messages never end
// keeps its memory flat while they stream. Judged by the call's wall time
// (a hang guard far below the flood's length) and the process's resident
// size, sampled while the call runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/sanitizers.h"

namespace jvo::test::flood {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// TMeasured: the wall time of one call and how far the process's resident
// size rose above its size before the call, at the highest of samples
// taken every 5 ms while it ran.
struct TMeasured {
  double Seconds = 0;
  long GrowthKiB = 0;
};
template <class F>
TMeasured Measure(F&& call) {
  const long before = ResidentKiB();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      const long now = ResidentKiB();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  call();
  TMeasured m;
  m.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.store(true);
  sampler.join();
  m.GrowthKiB = std::max(peak.load(), ResidentKiB()) - before;
  return m;
}

// The limit of every case, and the room a loaded machine (and the
// sanitizers) may need beyond it: the floods last far longer.
constexpr int kLimit = 3;
constexpr double kRoom = 12.0;
constexpr const char* kHold = "45";
#ifdef JVO_TEST_ASAN
// The sanitizer keeps freed memory in quarantine (256 MiB by default)
// rather than giving it back: a call that reads a flood for seconds,
// dropping all of it, fills that much. What is kept stays well below GBs.
constexpr long kFlatKiB = 512 * 1024;
#else
constexpr long kFlatKiB = 48 * 1024;
#endif

const char16_t kTls[] = u"Encrypt=True;TrustServerCertificate=True";

struct TLinkKind {
  const char* Name;
  const char* Encryption;  // the server's PRELOGIN answer
  const char16_t* Custom;
};
const TLinkKind kClearLink{"clear", "not_supported", u""};
const TLinkKind kTlsLink{"TLS", "on", kTls};

struct TCase {
  const char* Name;
  const char* Encryption;  // the server's PRELOGIN answer
  const char16_t* Custom;  // the client's Custom String
  std::string Fault;       // the flood (hold added)
  const char* Told;        // what the failure says
};

// The login (PRELOGIN, the handshake inside it, LOGIN7 and its answer)
// against each flood: refused at the bound it meets first, or at the
// limit where the flood is too slow to reach one.
TEST(ExportsFlood, TheLoginEndsByItsLimitAndKeepsNoMoreThanItsBound) {
  JVO_REQUIRE_PYTHON();
  const char* kHandshakeBound = "The server's TLS handshake came to more than 1,048,576 bytes";
  const char* kLoginBound = "The server's answer to the login came to more than 1048576 bytes";
  const char* kTimeOut = "Login timeout expired";
  const TCase cases[] = {
      {"empty PRELOGIN messages in the handshake", "on", kTls, "record=empty,handshake=1", kHandshakeBound},
      {"bare PRELOGIN packets without an end in the handshake", "on", kTls, "record=open,handshake=1",
       kHandshakeBound},
      {"PRELOGIN packets of bytes without an end in the handshake", "on", kTls,
       "record=open,size=4000,handshake=1", kHandshakeBound},
      {"slow PRELOGIN packets in the handshake", "on", kTls, "record=open,size=16,delay=0.02,handshake=1",
       kTimeOut},
      {"a PRELOGIN answer without an end", "not_supported", u"", "record=open,size=4000,prelogin=1",
       "Broken PRELOGIN answer: the answer is too long"},
      {"a login answer of INFO tokens without an end", "not_supported", u"", "record=info,login=1", kLoginBound},
      {"a login answer of INFO tokens without an end, TLS", "on", kTls, "record=info,login=1", kLoginBound},
      {"bare packets without an end after the handshake", "on", kTls, "record=open,login=1", kLoginBound},
      {"a login answer of ENVCHANGE tokens without an end", "off", u"", "record=envchange,login=1", kLoginBound},
      {"a slow login answer", "on", kTls, "record=open,size=64,delay=0.02,login=1", kTimeOut},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    THostServer srv({"--encryption", k.Encryption, "--fault", "kind=flood,hold=" + std::string(kHold) + "," + k.Fault});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    TDriverSession s;
    DBXStatus st = 0;
    const TMeasured m = Measure([&] {
      st = s.Connect(srv.Port(), {{u"Connection Timeout", Utf16(std::to_string(kLimit))}, {u"Custom String", k.Custom}});
    });
    EXPECT_NE(st, 0);
    const std::string told = ErrorMessage(s.Connection);
    EXPECT_TRUE(Has(told, k.Told)) << told;
    EXPECT_LT(m.Seconds, kLimit + kRoom);
    EXPECT_LT(m.GrowthKiB, kFlatKiB) << "KiB";
  }
}

// BeginTransaction and Commit against a transaction request's answer that
// never ends: the call fails at the answer's bound (1 MiB) or, for a slow
// one, at its limit, and the connection is closed after it. At TDS 7.1 the
// commit is a COMMIT statement and a query of @@TRANCOUNT, whose answers
// have no bound of their own (a statement's may stream): INFO tokens always
// at hand end it at the Commit's limit (and the attention's grace) all the
// same. (The
// transactions are REPEATABLE READ, so that no SET of the isolation level
// matches COMMIT.)
TEST(ExportsFlood, ATransactionCallEndsByItsLimitAndKeepsNoMoreThanItsBound) {
  JVO_REQUIRE_PYTHON();
  struct TCall {
    const char* Name;
    const char* Match;
    std::string Fault;
    const char* Told;
    const char* Tds = "7.4";
  };
  const char* kBound = "The server's answer to a transaction request came to more than 1048576 bytes";
  const TCall calls[] = {
      {"BeginTransaction, INFO tokens", "TM BEGIN", "record=info", kBound},
      {"BeginTransaction, bare packets", "TM BEGIN", "record=open", kBound},
      {"BeginTransaction, slow", "TM BEGIN", "record=open,size=64,delay=0.02", "Query timeout expired"},
      {"Commit, ENVCHANGE tokens", "TM COMMIT", "record=envchange", kBound},
      {"Commit, slow", "TM COMMIT", "record=info,delay=0.5", "Query timeout expired"},
      {"Commit at TDS 7.1, INFO tokens", "COMMIT", "record=info", "Query timeout expired after 3 seconds", "7.1"},
      {"Commit at TDS 7.1, @@TRANCOUNT's answer", "@@TRANCOUNT", "record=info", "Query timeout expired", "7.1"},
  };
  for (const TLinkKind* link : {&kClearLink, &kTlsLink}) {
    for (const TCall& k : calls) {
      SCOPED_TRACE(std::string(k.Name) + ", " + link->Name);
      THostServer srv({"--encryption", link->Encryption, "--tds", k.Tds, "--fault",
                       "kind=flood,hold=" + std::string(kHold) + ",match=" + k.Match + "," + k.Fault});
      ASSERT_GT(srv.Port(), 0) << srv.Banner();
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(),
                          {{u"Connection Timeout", Utf16(std::to_string(kLimit))}, {u"Custom String", link->Custom}}),
                0)
          << ErrorMessage(s.Connection);
      DBXTransaction tx = nullptr;
      const bool commit = std::string(k.Match) != "TM BEGIN";
      if (commit) {
        ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREPEATABLEREAD), 0);
      }
      DBXStatus st = 0;
      const TMeasured m = Measure([&] {
        st = commit ? s.H.DBXConnection_Commit(s.Connection, tx)
                    : s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREPEATABLEREAD);
      });
      EXPECT_NE(st, 0);
      const std::string told = ErrorMessage(s.Connection);
      EXPECT_TRUE(Has(told, k.Told)) << told;
      EXPECT_LT(m.Seconds, kLimit + kRoom);
      EXPECT_LT(m.GrowthKiB, kFlatKiB) << "KiB";
      // The link was given up after the flood: the next statement says so.
      const std::string next = RunOnNewCommand(s, u"SELECT 1");
      EXPECT_TRUE(Has(next, "closed by the client after an earlier failure")) << next;
    }
  }
}

// A statement whose answer is INFO tokens without end (the trace callback
// set, as a host that shows the server's messages has it): its messages
// reach the callback and are not kept, so the memory stays flat while
// they stream, FetchAll True or False; the statement ends with the
// server's close.
TEST(ExportsFlood, AStatementsMessagesWithoutEndAreNotKept) {
  JVO_REQUIRE_PYTHON();
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE(fetchAll[0] == u'T' ? "FetchAll=True" : "FetchAll=False");
    THostServer srv({"--encryption", "off", "--fault", "kind=flood,hold=6,record=info,match=/*flood*/"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    std::atomic<long> lines{0};  // outlives the session, whose close traces too
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Command Timeout", u"3"}, {u"FetchAll", fetchAll}}), 0)
        << ErrorMessage(s.Connection);
    s.H.DBXConnection_SetCallbackEvent(s.Connection, &lines, [](void* handle, int64_t, const char16_t*) -> int32_t {
      static_cast<std::atomic<long>*>(handle)->fetch_add(1);
      return 0;
    });
    std::string outcome;
    const TMeasured m = Measure([&] { outcome = RunOnNewCommand(s, u"SELECT 1 /*flood*/"); });
    EXPECT_TRUE(Has(outcome, "fail: ")) << outcome.substr(0, 300);
    EXPECT_GT(lines.load(), 1000);
    EXPECT_LT(m.Seconds, 6 + kRoom);
    EXPECT_LT(m.GrowthKiB, kFlatKiB) << "KiB";
  }
}

}  // namespace
}  // namespace jvo::test::flood
