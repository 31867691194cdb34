// TCRVioUdp against loopback datagram sockets: one request and answer, the
// receive timeout, the sender check against the host (a second sender on
// 127.0.0.2), unresolvable hosts and misuse.
#include "transport/cr_vio_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>

#include "transport/transport_fixture.h"

namespace jvo {
namespace {

std::string AsText(const uint8_t* b, int32_t n) { return std::string(reinterpret_cast<const char*>(b), size_t(n)); }

TEST(CRVioUdp, WriteReadAndFromHost) {
  test::TUdpSocket responder("127.0.0.1");
  test::TUdpSocket stranger("127.0.0.2");
  TCRVioUdp udp(u"127.0.0.1", responder.Port(), ivIPv4);
  udp.CreateSocket();
  udp.SetReceiveTimeout(2);
  const uint8_t req[] = {0x03};
  EXPECT_EQ(udp.Write(req, 0, 1), 1);
  sockaddr_storage from{};
  // The request does two jobs: sending it gives the socket its local port, and receiving it
  // records that address in from, the destination of the datagrams below.
  EXPECT_EQ(responder.ReceiveFrom(from), "\x03");

  // From the host's address: FromHost True. From the host's address on
  // another port: still True (ports are not compared). From 127.0.0.2: False.
  struct Case {
    test::TUdpSocket* sender;
    bool fromHost;
  } cases[] = {{&responder, true}, {nullptr, true}, {&stranger, false}};
  for (const Case& c : cases) {
    // Declared outside the if so that the temporary sender stays open until its datagram has been
    // read.
    std::unique_ptr<test::TUdpSocket> other;
    test::TUdpSocket* s = c.sender;
    if (s == nullptr) {
      other = std::make_unique<test::TUdpSocket>("127.0.0.1");
      s = other.get();
    }
    s->SendTo("answer", from);
    uint8_t buf[64];
    // Starts as the opposite of the expected value, so a call that leaves the flag untouched fails
    // the check.
    bool fromHost = !c.fromHost;
    EXPECT_EQ(udp.ReadFromHost(buf, 0, 64, fromHost), 6);
    EXPECT_EQ(AsText(buf, 6), "answer");
    EXPECT_EQ(fromHost, c.fromHost);
  }

  // A datagram longer than Count: the rest is lost.
  responder.SendTo("0123456789", from);
  uint8_t small[4];
  EXPECT_EQ(udp.Read(small, 0, 4), 4);
  EXPECT_EQ(AsText(small, 4), "0123");
}

TEST(CRVioUdp, ReadTimesOutWithoutError) {
  // Nothing is written, so port 9 sees no traffic and no answer can come; the read has to run into
  // its timeout.
  TCRVioUdp udp(u"127.0.0.1", 9, ivIPv4);
  udp.CreateSocket();
  udp.SetReceiveTimeout(1);
  uint8_t buf[8];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(udp.Read(buf, 0, 8), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 900);
  // Unlike the TCP transport, which sets EAGAIN, a timeout here leaves code 0, so the count of 0
  // is the sign of it.
  EXPECT_EQ(udp.LastErrorCode(), 0);
}

TEST(CRVioUdp, EmptyHostNeverReportsFromHost) {
  test::TUdpSocket peer("127.0.0.1");
  TCRVioUdp udp(String(), 0, ivIPv4);
  udp.CreateSocket();
  udp.SetReceiveTimeout(2);
  // Give the socket a loopback port so that the peer can reach it.
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port; getsockname then writes it into self in
  // network byte order, hence the ntohs below.
  ASSERT_EQ(bind(int(udp.GetSocket()), reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  socklen_t len = sizeof self;
  getsockname(int(udp.GetSocket()), reinterpret_cast<sockaddr*>(&self), &len);
  peer.SendTo("pong", "127.0.0.1", ntohs(self.sin_port));
  uint8_t buf[8];
  // Starts true: with no host to compare the sender with, the call itself must clear it.
  bool fromHost = true;
  EXPECT_EQ(udp.ReadFromHost(buf, 0, 8, fromHost), 4);
  EXPECT_FALSE(fromHost);
}

TEST(CRVioUdp, UnknownHostAndMisuse) {
  struct Case {
    TIPVersion version;
    int family;
  } cases[] = {{ivIPv4, AF_INET}, {ivIPv6, AF_INET6}};
  for (const Case& c : cases) {
    TCRVioUdp udp(u"no-such-host.invalid", 1434, c.version);
    udp.CreateSocket();
    // Creating the socket succeeds although the name does not resolve. With no address to go by,
    // the family follows the version asked for, and the lookup error surfaces at the first Write.
    EXPECT_NE(udp.GetSocket(), -1);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(int(udp.GetSocket()), reinterpret_cast<sockaddr*>(&ss), &len);
    EXPECT_EQ(ss.ss_family, c.family);
    const uint8_t b[] = {1};
    // Here failure is -1 and not 0 as in the TCP transport's Write, with the reason in LastError.
    EXPECT_EQ(udp.Write(b, 0, 1), -1);
    EXPECT_EQ(StringToUtf8(udp.LastError()).rfind("Unknown host 'no-such-host.invalid'.\r\nSocket Error Code: ", 0), 0u);
    // These calls are refused although the socket exists: a second CreateSocket needs a Close
    // first, and the NoWait calls and Connect have no use on this transport.
    EXPECT_THROW(udp.CreateSocket(), EAssertionFailed);
    uint8_t r[1];
    EXPECT_THROW(udp.ReadNoWait(r, 0, 1), EAssertionFailed);
    EXPECT_THROW(udp.WriteNoWait(b, 0, 1), EAssertionFailed);
    try {
      udp.Connect();
      FAIL();
    } catch (const SocketException& e) {
      EXPECT_EQ(StringToUtf8(e.Message()), "A datagram socket is a type of connectionless network socket");
    }
  }
}

TEST(CRVioUdp, CloseThenCreateSocketResolvesAgainAndClosesAgain) {
  test::TUdpSocket responder("127.0.0.1");
  TCRVioUdp udp(u"127.0.0.1", responder.Port(), ivIPv4);
  // Counted with the responder open and before the first CreateSocket, so both rounds are held to
  // the same number and a descriptor left by either one shows.
  int fds = test::CountOpenFds();
  for (int i = 0; i < 2; ++i) {
    udp.CreateSocket();
    const uint8_t b[] = {'x'};
    // In the second round this shows that Close left the object usable: the host is resolved again
    // and the datagram still arrives.
    EXPECT_EQ(udp.Write(b, 0, 1), 1);
    sockaddr_storage from{};
    EXPECT_EQ(responder.ReceiveFrom(from), "x");
    udp.Close();
    EXPECT_EQ(udp.GetSocket(), -1);
    EXPECT_EQ(test::CountOpenFds(), fds);
    udp.SetHost(u"127.0.0.1");  // allowed: no socket
  }
}

}  // namespace
}  // namespace jvo
