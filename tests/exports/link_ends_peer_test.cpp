// What a call is told when the server's end of the link goes, in the middle
// of an answer or between requests, in the clear and over TLS, on a plain
// link and under MARS: a reset names the reset, a close says that the
// server closed the connection, and every call after it (a new statement,
// the next row of a reader still open, again and again, the transaction's
// commit) gets that same first failure, as a call after it ("The connection
// was closed by the client after an earlier failure: ..."), rather than the
// error of a write into a dead socket.
// A server that goes between the messages of its TLS handshake flight
// fails the login at once, in the TLS layer's words.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_relay.h"
#include "loopback_relay.h"
#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"

namespace jvo::test::link_ends {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Rows: reads a reader to its end; "ok", or "fail: message" of the Next
// that failed.
std::string Rows(TDriverSession& s, DBXReader r) {
  DBXStatus st;
  while ((st = s.H.DBXReader_Next(r)) == 0) {
  }
  return st == DBX_END_OF_DATA ? "ok" : "fail: " + ErrorMessage(r);
}

// Outcome: "ok" after reading every row of a statement, or "fail: message"
// of the first call that failed.
std::string Outcome(TDriverSession& s, const char16_t* sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  std::string out = "ok";
  if (s.H.DBXCommand_ExecuteImmediate(c, sql, &r) != 0) {
    out = "fail: " + ErrorMessage(c);
  } else if (r != nullptr) {
    out = Rows(s, r);
    s.H.DBXBase_Close(r);
  }
  s.H.DBXBase_Close(c);
  return out;
}

// Where the server's end goes: between two requests (the link idle), or
// after so many bytes of an answer (inside its first packet, further on in
// it, in a later packet).
constexpr size_t kBetweenRequests = 0;

// The server's end goes between requests or at points of a 60 kB answer,
// read whole at the execute (FetchAll=True) or row by row, on a plain link
// and under MARS (where a second reader, opened before, is still open).
// The failing call names a reset as a reset (over TLS too) and a close as
// the server's, unless a write met the link's end first; the statements
// after it, the next row of the reader opened before, and the commit of
// the transaction begun before all get that same text. A reader read whole
// at its execute still gives its rows. The time-outs bound every call: a
// wait that outlived them would show as a time-out's text.
void CheckLinkEnds(bool tls) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--encryption", tls ? "on" : "not_supported", "--mars"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::u16string encrypt = tls ? u"Encrypt=True;TrustServerCertificate=True;" : u"";
  ASSERT_TRUE(MakePaddedTable(srv.Port(), TProps{{u"Custom String", encrypt}}, u"big", 1000, 60));
  for (const bool mars : {false, true}) {
    for (const bool reset : {true, false}) {
      for (const size_t at : {kBetweenRequests, size_t(1), size_t(20000), size_t(40000)}) {
        for (const bool fetchAll : {true, false}) {
          SCOPED_TRACE(std::string(mars ? "MARS, " : "plain, ") + (reset ? "reset " : "close ") +
                       (at == kBetweenRequests ? "between requests" : "after " + std::to_string(at) + " bytes") +
                       ", FetchAll=" + (fetchAll ? "True" : "False"));
          TFaultRelay relay(srv.Port());
          ASSERT_GT(relay.Port(), 0);
          TDriverSession s;
          const TProps props{{u"Custom String", encrypt + (mars ? u"MultipleActiveResultSets=True" : u"")},
                             {u"FetchAll", fetchAll ? u"True" : u"False"},
                             {u"Command Timeout", u"30"},
                             {u"Connection Timeout", u"30"}};
          ASSERT_EQ(s.Connect(relay.Port(), props), 0) << ErrorMessage(s.Connection);
          DBXTransaction tx = nullptr;
          ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
              << ErrorMessage(s.Connection);
          DBXCommand before = nullptr;
          DBXReader opened = nullptr;
          if (mars) {
            before = s.NewCommand();
            ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(before, u"SELECT pad FROM big", &opened), 0)
                << ErrorMessage(before);
            ASSERT_EQ(s.H.DBXReader_Next(opened), 0) << ErrorMessage(opened);
          }
          relay.Arm(TFaultRelay::Cut(at, reset));
          if (at == kBetweenRequests) {
            // The relay cuts at once: the next request meets a link already
            // gone (the guard is for a machine many times slower).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (relay.Served() == 0 && std::chrono::steady_clock::now() < deadline)
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(relay.Served(), 1);
          }
          DBXCommand c = s.NewCommand();
          DBXReader r = nullptr;
          std::string first;
          if (s.H.DBXCommand_ExecuteImmediate(c, u"SELECT pad FROM big", &r) != 0) {
            first = "fail: " + ErrorMessage(c);
          } else {
            first = Rows(s, r);
            // The reader's next Next fails the same way: its rows ended
            // with the link, not with the result.
            if (first != "ok") {
              EXPECT_EQ(Rows(s, r), first);
            }
          }
          const bool namesReset = first.find("Connection reset by peer") != std::string::npos;
          const bool brokenPipe = first.find("Broken pipe") != std::string::npos;
          if ((at == kBetweenRequests || mars) && (namesReset || brokenPipe)) {
            // A write met the link's end before a read did: the next
            // request between requests, and under MARS a window update
            // sent while the answer is read (into a socket the server
            // closed, which answers it with a reset).
          } else if (reset) {
            EXPECT_TRUE(namesReset) << first;
          } else if (tls) {
            EXPECT_EQ(first.rfind("fail: Socket error on reading: The server closed the connection", 0), 0u) << first;
          } else {
            EXPECT_EQ(first, "fail: Connection has been gracefully closed by server");
          }
          // Every call after the one that met the end says it came after
          // that failure (the link's first failure: over TLS the first
          // call may have met the session's read of it, whose text holds
          // it; under MARS a window update may have met it before any
          // call, which then says it came after it too).
          const std::string prefix = "fail: The connection was closed by the client after an earlier failure: ";
          const std::string later = Outcome(s, u"SELECT 1");
          ASSERT_EQ(later.rfind(prefix, 0), 0u) << later;
          const std::string rawFirst = first.rfind(prefix, 0) == 0 ? first.substr(prefix.size()) : first.substr(6);
          const std::string rawLater = later.substr(prefix.size());
          EXPECT_TRUE(Has(rawFirst, rawLater) || Has(rawLater, rawFirst)) << first << "\n" << later;
          EXPECT_EQ(Outcome(s, u"SELECT 2"), later);
          if (opened != nullptr) {
            EXPECT_EQ(Rows(s, opened), fetchAll ? "ok" : later);
            EXPECT_EQ(Rows(s, opened), fetchAll ? "ok" : later);
          }
          EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, tx), DBX_FAILURE);
          EXPECT_EQ("fail: " + ErrorMessage(s.Connection), later);
          if (r != nullptr) s.H.DBXBase_Close(r);
          s.H.DBXBase_Close(c);
          if (opened != nullptr) s.H.DBXBase_Close(opened);
          if (before != nullptr) s.H.DBXBase_Close(before);
        }
      }
    }
  }
}

TEST(LinkEndsPeer, InTheClear) { CheckLinkEnds(false); }
TEST(LinkEndsPeer, OverTls) { CheckLinkEnds(true); }

// TFlightCutRelay: passes the client's bytes on, and the server's bytes as
// whole TDS messages; when the server's handshake message (PRELOGIN, 0x12)
// after the first Keep of them arrives, it closes both sockets instead of
// passing it on (Keep < 0: never); the session's records after the
// handshake go on as they come.
class TFlightCutRelay {
 public:
  TFlightCutRelay(int serverPort, int keep)
      : FKeep(keep), FRelay(serverPort, [this](int client, int server) { Relay(client, server); }) {}
  int Port() const { return FRelay.Port(); }
  // Cuts: the connections closed in a flight.
  int Cuts() const { return FCuts.load(); }

 private:
  void Relay(int client, int server) {
    std::vector<uint8_t> fromServer;
    uint8_t buf[16384];
    int handshakeMessages = 0;
    bool bare = false;
    while (!FRelay.Stopping()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || !TLoopbackRelay::SendAll(server, buf, size_t(n))) return;
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) return;
        fromServer.insert(fromServer.end(), buf, buf + n);
        while (!fromServer.empty()) {
          // After the handshake the session's TLS records come bare (an
          // application data record begins 0x17, no packet type): passed
          // on as they come, from then on.
          bare = bare || (fromServer[0] != 0x04 && fromServer[0] != 0x12);
          if (bare) {
            if (!TLoopbackRelay::SendAll(client, fromServer.data(), fromServer.size())) return;
            fromServer.clear();
            break;
          }
          const size_t end = TLoopbackRelay::MessageEnd(fromServer, 0);
          if (end == 0) break;
          if (fromServer[0] == 0x12 && handshakeMessages++ == FKeep) {
            ++FCuts;
            return;  // (the relay closes both sockets)
          }
          if (!TLoopbackRelay::SendAll(client, fromServer.data(), end)) return;
          fromServer.erase(fromServer.begin(), fromServer.begin() + std::ptrdiff_t(end));
        }
      }
    }
  }

  const int FKeep;
  std::atomic<int> FCuts{0};
  TLoopbackRelay FRelay;  // last: stops before the state above goes
};

// The server's TLS handshake flight comes as several PRELOGIN messages (one
// record each, or a few bytes of records each) and the server goes after
// some of them: the connect fails at once (long before its time limit), in
// the TLS layer's words, which say whether the close fell inside a record
// or between records, not as the end of the packet stream. Without the cut
// the same flights log in.
TEST(LinkEndsPeer, AServerGoneBetweenTheMessagesOfItsHandshakeFlightFailsTheLogin) {
  JVO_REQUIRE_PYTHON();
  const std::string between = "The server closed the connection during the TLS handshake";
  const std::string inside = "The server closed the connection in the middle of a TLS record during the TLS handshake";
  const struct {
    const char* Fault;
    int Keep;              // handshake messages passed on before the close
    const std::string* Text;  // null: logs in
  } cases[] = {
      {"kind=flight", -1, nullptr},         {"kind=flight,size=7", -1, nullptr},
      {"kind=flight", 0, &between},         {"kind=flight", 1, &between},
      {"kind=flight,size=7", 1, &inside},   {"kind=flight,size=7", 3, &inside},
  };
  // One server for each way of cutting its flights (the handshake of each
  // of its three connections gets it).
  THostServer perRecord({"--encryption", "on", "--fault", "kind=flight,count=3"});
  THostServer bySeven({"--encryption", "on", "--fault", "kind=flight,size=7,count=3"});
  ASSERT_GT(perRecord.Port(), 0) << perRecord.Banner();
  ASSERT_GT(bySeven.Port(), 0) << bySeven.Banner();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Fault) + ", closed after " + std::to_string(k.Keep) + " handshake messages");
    THostServer& srv = std::string(k.Fault) == "kind=flight" ? perRecord : bySeven;
    const size_t faults = srv.Events("fault").size();
    TFlightCutRelay relay(srv.Port(), k.Keep);
    ASSERT_GT(relay.Port(), 0);
    TDriverSession s;
    const auto start = std::chrono::steady_clock::now();
    const DBXStatus st = s.Connect(relay.Port(), {{u"Custom String", u"Encrypt=True;TrustServerCertificate=True"},
                                                  {u"Connection Timeout", u"120"}});
    const auto took = std::chrono::steady_clock::now() - start;
    if (k.Text == nullptr) {
      ASSERT_EQ(st, 0) << ErrorMessage(s.Connection);
      EXPECT_EQ(s.Run(u"SELECT 1"), 0);
      EXPECT_EQ(relay.Cuts(), 0);
      EXPECT_EQ(srv.Events("fault").size(), faults + 1);
      continue;
    }
    EXPECT_NE(st, 0);
    const std::string message = ErrorMessage(s.Connection);
    EXPECT_NE(message.find(*k.Text), std::string::npos) << message;
    if (k.Text == &between) {
      EXPECT_EQ(message.find("in the middle"), std::string::npos) << message;
    }
    EXPECT_EQ(relay.Cuts(), 1);
    // A hang guard only: the close is seen as it comes, the time limit is
    // never what ends the wait.
    EXPECT_LT(took, std::chrono::seconds(60)) << message;
    EXPECT_EQ(srv.Events("fault").size(), faults + 1);
  }
}

}  // namespace
}  // namespace jvo::test::link_ends
