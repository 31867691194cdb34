// A time limit is the time an answer may keep the caller waiting, in all: a
// server that trickles its answer spends it as surely as one that stays
// silent, whether its bytes come a second apart or a few microseconds
// apart. A relay between the driver and the test server drips the server's
// bytes at a fixed rate from a chosen point on: from the first byte of the
// connection (the login), from the first byte of a statement's answer, or
// after the first rows of a forward-only result came (the fetch of later
// rows). The answer is far longer than the limit at every rate. Each call
// must end within its limit, the grace a cancel gets and room for a busy
// machine, adding up the time spent inside the driver's calls only; the
// rates of one phase run at once, each on a connection and a relay of its
// own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_relay.h"
#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"

namespace jvo::test::drip_limits {
namespace {

using TClock = std::chrono::steady_clock;

constexpr int kLimit = 2;  // seconds: the connection and the command time-out
constexpr int kGrace = 5;  // what a cancel's acknowledgement may take after it
constexpr int kRoom = 8;   // a machine several times slower, every CPU busy
constexpr double kRates[] = {1, 1000, 10000, 50000};

enum TPhase { Login, Query, Fetch };

// kSelect: about 1.8 MB of rows (30 x 60 rows of 1,000 characters).
constexpr char16_t kSelect[] = u"SELECT a.pad FROM big a CROSS JOIN big b WHERE b.id < 30";

// TOutcome: the time spent inside the driver's calls and the first failure.
struct TOutcome {
  double Seconds = 0;
  std::string Failure;
};

// Timed: runs f, adds its time to o.
template <class F>
auto Timed(TOutcome& o, F f) {
  const TClock::time_point start = TClock::now();
  auto result = f();
  o.Seconds += std::chrono::duration<double>(TClock::now() - start).count();
  return result;
}

TOutcome RunCase(int serverPort, TPhase phase, double rate, const TProps& tls) {
  TOutcome o;
  TFaultRelay relay(serverPort);
  if (relay.Port() == 0) {
    o.Failure = "no relay";
    return o;
  }
  TDriverSession s;
  TProps props = tls;
  props.Add(u"Connection Timeout", Utf16(std::to_string(kLimit)));
  props.Add(u"Command Timeout", Utf16(std::to_string(kLimit)));
  props.Add(u"FetchAll", u"False");
  if (phase == Login) relay.Arm(TFaultRelay::Drip(rate));
  if (Timed(o, [&] { return s.Connect(relay.Port(), props); }) != 0) {
    o.Failure = ErrorMessage(s.Connection);
    return o;
  }
  if (phase == Login) return o;
  // The first rows (about 16 KB) come at once when the fetch is dripped.
  relay.Arm(TFaultRelay::Drip(rate, phase == Fetch ? 16 * 1024 : 0));
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  if (Timed(o, [&] { return s.H.DBXCommand_ExecuteImmediate(c, kSelect, &r); }) != 0) {
    o.Failure = ErrorMessage(c);
  } else {
    DBXStatus st;
    while ((st = Timed(o, [&] { return s.H.DBXReader_Next(r); })) == 0) {
    }
    if (st != DBX_END_OF_DATA) o.Failure = ErrorMessage(r);
    Timed(o, [&] { return s.H.DBXBase_Close(r); });
  }
  Timed(o, [&] { return s.H.DBXBase_Close(c); });
  return o;
}

void CheckPhase(TPhase phase, bool encrypted) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--encryption", encrypted ? "on" : "not_supported"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TProps tls = encrypted ? TProps{{u"Custom String", u"Encrypt=True;TrustServerCertificate=True"}} : TProps{};
  if (phase != Login) {
    ASSERT_TRUE(MakePaddedTable(srv.Port(), tls, u"big", 1000, 60));
  }
  std::vector<TOutcome> outcomes(std::size(kRates));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(kRates); ++i)
    threads.emplace_back([&, i] { outcomes[i] = RunCase(srv.Port(), phase, kRates[i], tls); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(kRates); ++i) {
    SCOPED_TRACE(std::to_string(int(kRates[i])) + " bytes/s");
    const TOutcome& o = outcomes[i];
    EXPECT_LE(o.Seconds, kLimit + kGrace + kRoom) << o.Failure;
    if (phase == Login) {
      // A login the drip lets finish in time is no failure; one it does not
      // times out.
      if (!o.Failure.empty()) {
        EXPECT_EQ(o.Failure, "Login timeout expired");
      }
    } else {
      EXPECT_EQ(o.Failure.rfind("Query timeout expired after 2 seconds; the ", 0), 0u) << o.Failure;
    }
  }
  // At 1 byte a second nothing ends early either.
  EXPECT_GE(outcomes[0].Seconds, kLimit - 0.1);
  EXPECT_FALSE(outcomes[0].Failure.empty());
}

TEST(DripLimits, TheLoginInTheClear) { CheckPhase(Login, false); }
TEST(DripLimits, TheLoginOverTls) { CheckPhase(Login, true); }
TEST(DripLimits, AStatementsAnswerInTheClear) { CheckPhase(Query, false); }
TEST(DripLimits, AStatementsAnswerOverTls) { CheckPhase(Query, true); }
TEST(DripLimits, TheFetchOfLaterRowsInTheClear) { CheckPhase(Fetch, false); }
TEST(DripLimits, TheFetchOfLaterRowsOverTls) { CheckPhase(Fetch, true); }

}  // namespace
}  // namespace jvo::test::drip_limits
