// A cancel whose acknowledgement comes late. Closing a command part-way
// through a result sends an attention; closing only its reader passes over
// the rest of the result (the results after it stay reachable) and waits
// as a read waits, so a server too slow for the time-out gets the
// attention of the time-out instead. The server's answer to it
// (a DONE with the attention bit) ends what it still sends of the result.
// Here a relay between the driver and the test server holds back every
// byte the server sends after the driver's attention for a few seconds,
// longer than the command time-out, so the close gives up waiting while the
// acknowledgement is still on its way. The next statement on the same
// connection must never take that old answer (or the rows before it) for
// its own: it reads up to the acknowledgement first and gives its true
// answer, or fails saying why, and so does every statement after it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "loopback_relay.h"
#include "server_fixture.h"
#include "support/peers.h"

namespace jvo::test::late_cancel {
namespace {

using TClock = std::chrono::steady_clock;

// TLateAckProxy: a loopback relay, one client at a time. What the client
// sends goes on at once; the client's TDS packets are followed, and once an
// attention (packet type 6) has passed, every byte the server sends within
// Delay of it is held until that time has passed, then everything goes on
// in the server's order.
class TLateAckProxy {
 public:
  TLateAckProxy(int serverPort, std::chrono::milliseconds delay)
      : FDelay(delay), FRelay(serverPort, [this](int client, int server) { Relay(client, server); }) {}
  TLateAckProxy(const TLateAckProxy&) = delete;
  TLateAckProxy& operator=(const TLateAckProxy&) = delete;
  int Port() const { return FRelay.Port(); }
  int Attentions() const { return FAttentions.load(); }
  // Released: an attention has passed, its delay is over and nothing the
  // server sent is held any more.
  bool Released() const { return FAttentions.load() > 0 && FHeld.load() == 0 && !FHolding.load(); }

 private:
  void Relay(int client, int server) {
    struct TChunk {
      TClock::time_point At;
      std::vector<uint8_t> Bytes;
    };
    std::deque<TChunk> held;
    std::vector<uint8_t> request;  // the client's bytes of a packet not yet whole
    TClock::time_point holdUntil{};
    uint8_t buf[65536];
    bool open = true;
    while (open && !FRelay.Stopping()) {
      const TClock::time_point now = TClock::now();
      FHolding = now < holdUntil;
      while (!held.empty() && held.front().At <= now) {
        open = TLoopbackRelay::SendAll(client, held.front().Bytes.data(), held.front().Bytes.size());
        held.pop_front();
      }
      FHeld = int(held.size());
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        open = n > 0 && TLoopbackRelay::SendAll(server, buf, size_t(n));
        if (open) request.insert(request.end(), buf, buf + n);
        // Whole packets out of request; an attention starts the delay.
        while (request.size() >= 8) {
          const size_t length = (size_t(request[2]) << 8) | request[3];
          if (length < 8 || length > request.size()) break;
          if (request[0] == 6) {
            holdUntil = TClock::now() + FDelay;
            ++FAttentions;
          }
          request.erase(request.begin(), request.begin() + long(length));
        }
      }
      if (open && p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        const TClock::time_point at = TClock::now() < holdUntil ? holdUntil : TClock::now();
        held.push_back({at, std::vector<uint8_t>(buf, buf + n)});
      }
    }
  }

  std::chrono::milliseconds FDelay;
  std::atomic<int> FAttentions{0};
  std::atomic<int> FHeld{0};
  std::atomic<bool> FHolding{false};
  TLoopbackRelay FRelay;  // last: stops before the state above goes
};

constexpr char kNoAck[] = "fail: The server did not acknowledge the cancel of an earlier request in time";
constexpr char kClosed[] =
    "fail: The connection was closed by the client after an earlier failure: The server did not acknowledge the "
    "cancel of an earlier request in time";
constexpr char kClosedAfterTimeout[] =
    "fail: The connection was closed by the client after an earlier failure: Query timeout expired after 3 seconds";

TEST(LateCancelPeer, ALateAcknowledgementIsNeverTheNextStatementsAnswer) {
  JVO_REQUIRE_PYTHON();
  // The server paces the big result's packets (the attention is seen in
  // the pauses); the time-out is 3 s.
  THostServer srv({"--fault", "kind=slow,delay=0.2,count=1000,match=FROM tn"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"tn", 200, 400));
  // The close gives up 3 s after its attention (less what the execute
  // waited), and the next statement starts then and waits for the
  // acknowledgement 5 s at most (the grace a cancel's acknowledgement gets
  // however short the time-out): an answer held 4 s comes while that
  // statement waits, one held 11 s only after that wait.
  const struct {
    const char* Name;
    bool CloseCommand;  // else the reader
    int DelayMs;
    bool WaitForAck;  // the next statement runs once the answer is in
    bool Kept;        // the next statements give their answers (else they fail)
  } cases[] = {
      {"reader closed, answer while the next statement waits", false, 4000, false, true},
      {"command closed, answer while the next statement waits", true, 4000, false, true},
      {"reader closed, answer after the next statement's time-out", false, 11000, false, false},
      {"command closed, answer after the next statement's time-out", true, 11000, false, false},
      {"reader closed, next statement after the answer came", false, 4000, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TLateAckProxy proxy(srv.Port(), std::chrono::milliseconds(k.DelayMs));
    ASSERT_GT(proxy.Port(), 0);
    TDriverSession s;
    ASSERT_EQ(s.Connect(proxy.Port(), {{u"Command Timeout", u"3"}, {u"FetchAll", u"False"}}), 0)
        << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT id, pad FROM tn ORDER BY id", &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    // A close always succeeds; the cancel it started stays the link's.
    EXPECT_EQ(s.H.DBXBase_Close(k.CloseCommand ? DBXHandle(c) : DBXHandle(r)), 0);
    EXPECT_EQ(proxy.Attentions(), 1);
    if (k.WaitForAck) {
      const TClock::time_point limit = TClock::now() + std::chrono::seconds(60);
      while (!proxy.Released() && TClock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(proxy.Released());
    }
    // The next statements give their own answers, or fail saying why (and
    // the link is closed then); never the old answer or none.
    const std::string first = Scalar(s, u"SELECT 7");
    const std::string second = Scalar(s, u"SELECT 8");
    if (k.Kept) {
      EXPECT_EQ(first, "7");
      EXPECT_EQ(second, "8");
    } else if (k.CloseCommand) {
      EXPECT_EQ(first, kNoAck);
      EXPECT_EQ(second, kClosed);
    } else {
      // The reader's close read on past its time-out: the cancel of the
      // time-out was not acknowledged in time and the link was closed then.
      EXPECT_EQ(first, kClosedAfterTimeout);
      EXPECT_EQ(second, kClosedAfterTimeout);
    }
    if (!k.CloseCommand) {
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    }
  }
}

// Without a command time-out a close waits for the acknowledgement no longer
// than the grace a later request gives it (5 s): then it returns and leaves
// the acknowledgement due on the link, as a close that ran out of its
// time-out does. The server's bytes after the attention are held for ever
// (longer than the test), or 6 s with the next statement sent once they
// came.
TEST(LateCancelPeer, ACloseWithoutATimeOutWaitsNoLongerThanTheGrace) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--fault", "kind=slow,delay=0.2,count=1000,match=FROM tn"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"tn", 200, 400));
  constexpr double kGrace = 5, kRoom = 10;
  const struct {
    const char* Name;
    bool CloseCommand;  // else the reader
    int DelayMs;
    bool Kept;  // the answer comes and the next statements give theirs
  } cases[] = {
      {"command closed, the acknowledgement never comes", true, 600000, false},
      // A reader's close passes over the rest of its result: no attention
      // goes out, and the next statements give their answers.
      {"reader closed, its rows passed over", false, 600000, true},
      {"command closed, the acknowledgement comes after the close", true, 6000, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TLateAckProxy proxy(srv.Port(), std::chrono::milliseconds(k.DelayMs));
    ASSERT_GT(proxy.Port(), 0);
    TDriverSession s;
    ASSERT_EQ(s.Connect(proxy.Port(), {{u"Connection Timeout", u"5"}, {u"FetchAll", u"False"}}), 0)
        << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT id, pad FROM tn ORDER BY id", &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    const TClock::time_point start = TClock::now();
    EXPECT_EQ(s.H.DBXBase_Close(k.CloseCommand ? DBXHandle(c) : DBXHandle(r)), 0);
    EXPECT_LE(std::chrono::duration<double>(TClock::now() - start).count(), kGrace + kRoom);
    EXPECT_EQ(proxy.Attentions(), k.CloseCommand ? 1 : 0);
    if (k.Kept) {
      const TClock::time_point limit = TClock::now() + std::chrono::seconds(60);
      while (k.CloseCommand && !proxy.Released() && TClock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(!k.CloseCommand || proxy.Released());
      EXPECT_EQ(Scalar(s, u"SELECT 7"), "7");
      EXPECT_EQ(Scalar(s, u"SELECT 8"), "8");
    } else {
      const TClock::time_point next = TClock::now();
      EXPECT_EQ(Scalar(s, u"SELECT 7"), kNoAck);
      EXPECT_LE(std::chrono::duration<double>(TClock::now() - next).count(), kGrace + kRoom);
      EXPECT_EQ(Scalar(s, u"SELECT 8"), kClosed);
    }
    if (!k.CloseCommand) {
      EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    }
  }
}

// A command closed, or executed again, between two results of its batch
// while the server still produces the second (100,000 rows, some 600 KB):
// the close cancels the batch there too, so the server stops producing it
// and the driver reads little more than what was under way (a client that
// cancels reads 15-20 KB here; reading the whole result to its end is
// 600 KB). A relay counts what the server sends to the driver.
TEST(LateCancelPeer, ACommandLeftBetweenResultsStopsTheLaterOnes) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  std::atomic<size_t> toClient{0};
  std::atomic<TLoopbackRelay*> self{nullptr};
  TLoopbackRelay relay(srv.Port(), [&](int client, int server) {
    uint8_t buf[65536];
    for (bool open = true; open;) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) {
        TLoopbackRelay* r = self.load();
        open = r == nullptr || !r->Stopping();
        continue;
      }
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        open = n > 0 && TLoopbackRelay::SendAll(server, buf, size_t(n));
      }
      if (open && p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        open = n > 0 && TLoopbackRelay::SendAll(client, buf, size_t(n));
        if (open) toClient += size_t(n);
      }
    }
  });
  self = &relay;
  ASSERT_GT(relay.Port(), 0);
  constexpr char16_t kBatch[] =
      u"SELECT 1 AS a; SELECT a.n FROM digits a CROSS JOIN digits b CROSS JOIN digits c CROSS JOIN digits d "
      u"CROSS JOIN digits e";
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "executed again" : "closed");
    TDriverSession s;
    ASSERT_EQ(s.Connect(relay.Port(), {{u"FetchAll", u"False"}}), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"IF OBJECT_ID('digits') IS NULL CREATE TABLE digits (n int)"), 0);
    if (Scalar(s, u"SELECT COUNT(*) FROM digits") != "10") {
      ASSERT_EQ(s.Run(u"INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)"), 0);
    }
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    const size_t before = toClient.load();
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, kBatch, &r), 0) << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    EXPECT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
    if (again) {
      DBXReader next = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 7 AS x", &next), 0) << ErrorMessage(c);
      ASSERT_EQ(s.H.DBXReader_Next(next), 0) << ErrorMessage(next);
      int32_t v = 0, isNull = 0;
      EXPECT_EQ(s.H.DBXRow_GetInt32(next, 0, &v, &isNull), 0);
      EXPECT_EQ(v, 7);
    }
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    // The link goes on with the next statement's own answer.
    EXPECT_EQ(Scalar(s, u"SELECT 8"), "8");
    const size_t read = toClient.load() - before;
    EXPECT_LT(read, size_t(200000)) << read << " bytes read";
    std::printf("[ bytes read, %s: %zu ]\n", again ? "executed again" : "closed", read);
  }
}

}  // namespace
}  // namespace jvo::test::late_cancel
