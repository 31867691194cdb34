// The transports against independent peers on loopback: a Python echo
// server (reads and writes both sides of the 2047-byte threshold, IPv4 and
// IPv6, the remote address text), Debian's tinyproxy with Basic
// authentication (the CONNECT tunnel to the echo server, the bytes after the
// proxy's answer untouched, a refused login), and a Python UDP responder with
// a second sender on 127.0.0.2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <fstream>
#include <thread>

#include "transport/cr_vio_tcp.h"
#include "transport/cr_vio_udp.h"
#include "transport/transport_fixture.h"

namespace jvo {
namespace {

std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + seed) & 0xFF);
  return s;
}

TEST(EchoPeer, ReadsAndWritesAcrossTheBufferThreshold) {
  JVO_REQUIRE_PYTHON();
  struct Case {
    const char* listen;
    TIPVersion version;
    const char* remoteText;
  } cases[] = {{"127.0.0.1", ivIPv4, "127.0.0.1"}, {"::1", ivIPv6, "0:0:0:0:0:0:0:1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    test::TPeerProcess echo;
    int port = echo.Start({"echo", c.listen});
    ASSERT_GT(port, 0);
    TCRVioTcp vio(Utf8ToString(c.listen), port, c.version);
    vio.SetReceiveTimeout(5);
    vio.Connect();
    EXPECT_EQ(StringToUtf8(vio.GetRemoteIP()), c.remoteText);
    EXPECT_EQ(vio.GetRemotePort(), port);
    size_t seed = 0;
    for (int32_t n : {1, 8, 2047, 2048, 4096, 70000}) {
      SCOPED_TRACE(n);
      std::string out = Pattern(size_t(n), ++seed);
      EXPECT_EQ(vio.Write(reinterpret_cast<const uint8_t*>(out.data()), 0, n), n);
      std::string in(size_t(n) + 3, '\0');
      EXPECT_EQ(vio.Read(reinterpret_cast<uint8_t*>(in.data()), 3, n), n);
      EXPECT_EQ(in.substr(3), out);
    }
    // Many small reads of one large answer: served from the buffer in order.
    std::string big = Pattern(50000, 99);
    vio.Write(reinterpret_cast<const uint8_t*>(big.data()), 0, int32_t(big.size()));
    std::string back;
    uint8_t piece[7];
    while (back.size() < big.size()) {
      int32_t want = int32_t(std::min<size_t>(7, big.size() - back.size()));
      ASSERT_EQ(vio.Read(piece, 0, want), want);
      back.append(reinterpret_cast<char*>(piece), size_t(want));
    }
    EXPECT_EQ(back, big);
    vio.Close();
  }
}

TEST(ProxyPeer, TunnelThroughTinyproxyWithBasicAuth) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("tinyproxy");
  test::TPeerProcess echo;
  int echoPort = echo.Start({"echo", "127.0.0.1", "GREETING"});
  ASSERT_GT(echoPort, 0);
  test::TTinyproxy proxy;
  ASSERT_TRUE(proxy.Start("tunnel", "s3cret-pw"));

  TProxyOptions options;
  options.Hostname = u"127.0.0.1";
  options.Port = proxy.Port();
  options.Username = u"tunnel";
  options.Password = u"s3cret-pw";
  TCRVioTcp vio(&options, u"jvo-tests", u"127.0.0.1", echoPort, ivIPv4);
  vio.SetReceiveTimeout(5);
  vio.Connect();
  EXPECT_EQ(vio.GetRemotePort(), proxy.Port()) << "connected to the proxy";

  // The echo server greets at once: those bytes follow the proxy's answer
  // and must reach the caller untouched.
  uint8_t greeting[8];
  ASSERT_EQ(vio.Read(greeting, 0, 8), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(greeting), 8), "GREETING");
  std::string out = Pattern(3000, 5);
  EXPECT_EQ(vio.Write(reinterpret_cast<const uint8_t*>(out.data()), 0, 3000), 3000);
  std::string in(3000, '\0');
  EXPECT_EQ(vio.Read(reinterpret_cast<uint8_t*>(in.data()), 0, 3000), 3000);
  EXPECT_EQ(in, out);
  vio.Close();

  // Wrong password: the proxy's refusal (tinyproxy answers 401 with its
  // realm) becomes the HTTP error text with the whole answer head.
  options.Password = u"wrong";
  TCRVioTcp refused(&options, String(), u"127.0.0.1", echoPort, ivIPv4);
  refused.SetReceiveTimeout(5);
  try {
    refused.Connect();
    FAIL();
  } catch (const SocketException& e) {
    std::string text = StringToUtf8(e.Message());
    EXPECT_EQ(text.rfind("HTTP error: 40", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nServer: tinyproxy"), std::string::npos) << text;
    EXPECT_EQ(e.ErrorCode(), 0);
  }
  EXPECT_TRUE(refused.GetConnected()) << "the proxy connection stays open for the caller to close";
  refused.Close();

  // A host with a line break never reaches the proxy.
  options.Password = u"s3cret-pw";
  TCRVioTcp injected(&options, String(), u"127.0.0.1\r\nX-Injected: 1", echoPort, ivIPv4);
  EXPECT_THROW(injected.Connect(), SocketException);
  EXPECT_FALSE(injected.GetConnected());
}

TEST(UdpPeer, ResponderAndSecondSender) {
  JVO_REQUIRE_PYTHON();
  test::TPeerProcess responder;
  int port = responder.Start({"udp"});
  ASSERT_GT(port, 0);
  TCRVioUdp udp(u"127.0.0.1", port, ivIPv4);
  udp.CreateSocket();
  udp.SetReceiveTimeout(3);
  struct Case {
    const char* request;
    bool fromHost;
  } cases[] = {{"\x03", true}, {"OTHER", false}, {"again", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string req = c.request;
    ASSERT_EQ(udp.Write(reinterpret_cast<const uint8_t*>(req.data()), 0, int32_t(req.size())), int32_t(req.size()));
    uint8_t buf[8192];
    bool fromHost = !c.fromHost;
    int32_t n = udp.ReadFromHost(buf, 0, 8192, fromHost);
    ASSERT_EQ(n, int32_t(req.size() + 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), "ACK:" + req);
    EXPECT_EQ(fromHost, c.fromHost);
  }
}

}  // namespace
}  // namespace jvo
