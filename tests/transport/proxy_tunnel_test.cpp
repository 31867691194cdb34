// The CONNECT request text and the reading and check of the proxy's answer
// head, over an in-memory reader.
#include "transport/proxy_tunnel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/socket_exception.h"

namespace jvo {
namespace {

std::string TunnelU8(const String& s) { return StringToUtf8(s); }

TEST(ProxyRequest, Forms) {
  struct Case {
    const char16_t* provider;
    const char16_t* user;
    const char16_t* password;
    const char* expected;
  } cases[] = {
      {u"", u"", u"", "CONNECT db.example:1433 HTTP/1.0\r\n\r\n"},
      {u" \t", u"", u"", "CONNECT db.example:1433 HTTP/1.0\r\n\r\n"},
      {u"MyApp 1.0", u"", u"", "CONNECT db.example:1433 HTTP/1.0\r\nUser-Agent: MyApp 1.0\r\n\r\n"},
      {u"", u"Aladdin", u"open sesame",
       "CONNECT db.example:1433 HTTP/1.1\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
      {u"", u"user", u"", "CONNECT db.example:1433 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {u"P", u"\u00e9", u"x",
       "CONNECT db.example:1433 HTTP/1.1\r\nUser-Agent: P\r\nProxy-Authorization: Basic w6k6eA==\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(TunnelU8(BuildProxyConnectRequest(u"db.example", 1433, c.provider, c.user, c.password)), c.expected);
  }
}

TEST(ProxyRequest, LineBreaksInHostOrProviderAreRejected) {
  for (const char16_t* host : {u"a\r\nX-Evil: 1", u"a\nb", u"a\rb"}) {
    EXPECT_THROW(BuildProxyConnectRequest(host, 1, u"", u"", u""), SocketException);
  }
  EXPECT_THROW(BuildProxyConnectRequest(u"h", 1, u"ua\r\nX: y", u"", u""), SocketException);
}

// TFeed: hands out the input in pieces no larger than asked (and than
// MaxPiece), records every request size.
struct TFeed {
  std::string Input;
  size_t Pos = 0;
  int32_t MaxPiece = 1 << 30;
  std::vector<int32_t> Asked;
  int32_t Read(uint8_t* buf, int32_t count) {
    Asked.push_back(count);
    int32_t n = std::min<int32_t>({count, MaxPiece, int32_t(Input.size() - Pos)});
    std::memcpy(buf, Input.data() + Pos, size_t(n));
    Pos += size_t(n);
    return n;
  }
  String Head() {
    return ReadProxyAnswerHead([this](uint8_t* b, int32_t c) { return Read(b, c); },
                               [] { throw SocketException(u"peer closed", 0); });
  }
};

TEST(ProxyAnswer, HeadEndsAtEmptyLineAndLeavesTunnelBytes) {
  for (int32_t piece : {1, 3, 16, 1000}) {
    SCOPED_TRACE(piece);
    TFeed feed;
    feed.Input = "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\nTUNNEL";
    feed.MaxPiece = piece;
    EXPECT_EQ(TunnelU8(feed.Head()), "HTTP/1.1 200 Connection established\r\nProxy-agent: x");
    EXPECT_EQ(feed.Input.substr(feed.Pos), "TUNNEL");
    EXPECT_EQ(feed.Asked[0], 16);
    for (size_t i = 1; i < feed.Asked.size(); ++i) EXPECT_LE(feed.Asked[i], 4);
  }
  // The shortest passing answer is exactly the first read.
  TFeed shortest;
  shortest.Input = "HTTP/1.0 200\r\n\r\nX";
  EXPECT_EQ(TunnelU8(shortest.Head()), "HTTP/1.0 200");
  EXPECT_NO_THROW(CheckProxyAnswerHead(u"HTTP/1.0 200"));
  EXPECT_EQ(shortest.Input.substr(shortest.Pos), "X");
}

TEST(ProxyAnswer, Failures) {
  struct Case {
    std::string input;
    const char* error;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n",
       "HTTP error: 407 Proxy Authentication Required\r\nX: y"},
      {"HTTP/2.0 200 OK\r\n\r\n", "Unknown HTTP version: HTTP/2.0 "},
      {"http/1.1 200 OK\r\n\r\n", "Unknown HTTP version: http/1.1 "},
      {"HTTP/1.1 20\r\n\r\n", "HTTP error: 20"},
      {std::string(996, 'a'), "HTTP response is very large"},
      {"HTTP/1.1 200 OK\r\n", "peer closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TFeed feed;
    feed.Input = c.input;
    try {
      CheckProxyAnswerHead(feed.Head());
      FAIL();
    } catch (const SocketException& e) {
      EXPECT_EQ(TunnelU8(e.Message()), c.error);
      EXPECT_EQ(e.ErrorCode(), 0);
    }
  }
  // 995 bytes and the empty line still fit.
  TFeed fits;
  fits.Input = "HTTP/1.1 200 " + std::string(979, 'a') + "\r\n\r\n";
  EXPECT_NO_THROW(CheckProxyAnswerHead(fits.Head()));
}

}  // namespace
}  // namespace jvo
