// A link whose answer could not be read to its end in step is never read
// again: a relay between the driver and the test server sets the
// end-of-message bit on a packet in the middle of a 10,000-row answer (every
// row 7), and passes the rest of that answer on at once, or holds it until
// the client's next request, which then finds it first. The read of the
// answer must fail, and no later statement may give the rest of it as its
// own answer (SELECT 8 giving 7 with status 0): each later statement fails
// naming the failure, or (once the connection logged in again) answers
// itself. Plain and over MARS is not relayed here (the session layer frames
// its own packets); FetchAll True and False.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "loopback_relay.h"
#include "server_fixture.h"

namespace jvo::test {
namespace out_of_step {

// TEndEarlyRelay: passes bytes both ways; once armed, the next server
// message of more than kMarkedPacket + 1 packets gets the end-of-message
// bit on its packet kMarkedPacket, and the packets after it go on at once
// or (Hold) when the client sends its next request.
class TEndEarlyRelay {
 public:
  static constexpr int kMarkedPacket = 3;
  explicit TEndEarlyRelay(int serverPort)
      : FRelay(serverPort, [this](int client, int server) { Pump(client, server); }) {}
  int Port() const { return FRelay.Port(); }
  void Arm(bool hold) {
    FHold.store(hold);
    FArmed.store(true);
  }
  bool Marked() const { return FMarked.load(); }

 private:
  void Pump(int client, int server) {
    std::vector<uint8_t> in;    // server bytes not yet framed
    std::vector<uint8_t> held;  // the rest of the marked message
    bool holding = false;       // the marked message's rest is being held
    bool marking = false;       // inside the message being marked
    int packet = 0;             // packets of the current message so far
    uint8_t buf[16384];
    while (!FRelay.Stopping()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || !TLoopbackRelay::SendAll(server, buf, size_t(n))) break;
        if (!held.empty() && !TLoopbackRelay::SendAll(client, held.data(), held.size())) break;
        held.clear();
        holding = false;
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        in.insert(in.end(), buf, buf + n);
        size_t at = 0;
        bool ok = true;
        while (ok && at + 8 <= in.size()) {
          const size_t length = (size_t(in[at + 2]) << 8) | in[at + 3];
          if (length < 8 || at + length > in.size()) break;
          uint8_t* pk = in.data() + at;
          const bool last = (pk[1] & 0x01) != 0;
          if (packet == 0 && FArmed.load()) {
            marking = true;
            FArmed.store(false);
          }
          if (marking && packet == kMarkedPacket && !last) {
            pk[1] |= 0x01;
            FMarked.store(true);
            holding = FHold.load();
            ok = TLoopbackRelay::SendAll(client, pk, length);
          } else if (holding) {
            held.insert(held.end(), pk, pk + length);
          } else {
            ok = TLoopbackRelay::SendAll(client, pk, length);
          }
          packet = last ? 0 : packet + 1;
          if (last) marking = false;
          at += length;
        }
        in.erase(in.begin(), in.begin() + std::ptrdiff_t(at));
        if (!ok) break;
      }
    }
  }

  std::atomic<bool> FArmed{false};
  std::atomic<bool> FHold{false};
  std::atomic<bool> FMarked{false};
  TLoopbackRelay FRelay;  // last: stops before the state above goes
};

// TRead: the status of the first call that failed (0: none), its message,
// and the rows and the last value read.
struct TRead {
  DBXStatus Status = 0;
  std::string Message;
  int Rows = 0;
  int32_t Last = -1;
};

TRead ReadAll(TDriverSession& s, const char16_t* sql) {
  TRead o;
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  o.Status = s.H.DBXCommand_ExecuteImmediate(c, sql, &r);
  if (o.Status != 0) {
    o.Message = ErrorMessage(c);
  } else if (r != nullptr) {
    DBXStatus st;
    while ((st = s.H.DBXReader_Next(r)) == 0) {
      ++o.Rows;
      int32_t isNull = 0;
      if (s.H.DBXRow_GetInt32(r, 0, &o.Last, &isNull) != 0) o.Last = -2;
    }
    if (st != DBX_END_OF_DATA) {
      o.Status = st;
      o.Message = ErrorMessage(r);
    }
  }
  s.H.DBXBase_Close(c);
  return o;
}

TEST(OutOfStepPeer, ALinkThatLostItsPlaceIsNeverReadAgain) {
  THostServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TEndEarlyRelay relay(srv.Port());
  ASSERT_GT(relay.Port(), 0);
  const char16_t* const big = u"SELECT TOP 10000 7 AS v FROM sys.all_objects a, sys.all_objects b, sys.all_objects c";
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    for (bool hold : {false, true}) {
      SCOPED_TRACE(std::string("FetchAll=") + (fetchAll[0] == u'T' ? "True" : "False") +
                   (hold ? ", rest held to the next request" : ", rest sent at once"));
      TDriverSession s;
      ASSERT_EQ(s.Connect(relay.Port(), {{u"FetchAll", fetchAll}}), 0) << ErrorMessage(s.Connection);
      const TRead whole = ReadAll(s, big);
      ASSERT_EQ(whole.Status, 0) << whole.Message;
      ASSERT_EQ(whole.Rows, 10000);
      relay.Arm(hold);
      const TRead cut = ReadAll(s, big);
      ASSERT_TRUE(relay.Marked());
      EXPECT_NE(cut.Status, 0) << "the answer ended quietly after " << cut.Rows << " rows";
      EXPECT_LT(cut.Rows, 10000);
      // Each later statement answers itself or fails; it never gives the
      // rows of the answer before it.
      for (int32_t v : {8, 9, 10}) {
        SCOPED_TRACE("SELECT " + std::to_string(v));
        const std::u16string sql = u"SELECT " + Utf16(std::to_string(v)) + u" AS v";
        const TRead later = ReadAll(s, sql.c_str());
        if (later.Status == 0) {
          EXPECT_EQ(later.Rows, 1);
          EXPECT_EQ(later.Last, v);
        } else {
          EXPECT_FALSE(later.Message.empty());
          EXPECT_EQ(later.Rows, 0);
        }
      }
    }
  }
}

}  // namespace out_of_step
}  // namespace jvo::test
