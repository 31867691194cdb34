// The HTTP client against independent servers on loopback: Python's
// http.server (HTTP/1.1) and Node.js's http module run the same routes
// (peers/http_server.py, peers/http_server.js) and log the client port of
// every request; Debian's tinyproxy opens a CONNECT tunnel after refusing
// the first attempt with 407; Python's email.utils judges the date texts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "rtl/datetime.h"
#include "transport/connection_pool.h"
#include "transport/http_date.h"
#include "transport/http_fixture.h"
#include "transport/http_request.h"

namespace jvo {
namespace {

std::string U8(const String& s) { return StringToUtf8(s); }

// Built on the source directory, so the scripts are found whatever directory the tests run from.
std::string PeerPath(const char* name) { return std::string(JVO_SOURCE_DIR) + "/tests/transport/peers/" + name; }

// Works on raw bytes, so no character conversion comes between the body and the comparison.
std::string Body(TCRHttpWebResponse& r) {
  TBytes b = r.ReadAsBytes();
  return std::string(b.begin(), b.end());
}

struct TServerKind {
  const char* name;
  std::vector<std::string> argv;  // the log file is appended
};

// Each test runs once per server kind, with a server process and a log of its own, so the request
// counts below start from nothing.
class HttpServerPeer : public testing::TestWithParam<TServerKind> {
 protected:
  void SetUp() override {
    FLog = FDir.Path() + "/clients.log";
    // A copy, since the parameter is const and shared by the tests of its kind.
    std::vector<std::string> argv = GetParam().argv;
    argv.push_back(FLog);
    FPort = FServer.Start(argv);
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against port
    // 0.
    ASSERT_GT(FPort, 0) << GetParam().name << " did not start (is it installed? see scripts/apt/http.txt)";
  }
  // TearDown runs before the members are destroyed, so the pool is emptied while the server is
  // still up, and no pooled connection is left for the next test.
  void TearDown() override { TScConnectionPoolManager::Clear(); }

  String Url(const std::string& path) const {
    return Utf8ToString("http://127.0.0.1:" + std::to_string(FPort) + path);
  }
  // ClientPorts: the client port of each logged request for path, in order.
  std::vector<std::string> ClientPorts(const std::string& path) const {
    std::ifstream in(FLog);
    std::vector<std::string> ports;
    std::string port, method, p;
    // A log line is port, method and path, separated by white space; the path has to match in
    // full, query included.
    while (in >> port >> method >> p)
      if (p == path) ports.push_back(port);
    return ports;
  }
  // Pooled connections are kept by group name; the server's name in it keeps the two kinds apart.
  std::string Group() const { return std::string("peer-") + GetParam().name; }

  // Members are destroyed in reverse order: the server is stopped before the directory holding its
  // log goes.
  test::TScratchDir FDir;
  std::string FLog;
  test::TServerProcess FServer;
  int FPort = 0;
};

TEST_P(HttpServerPeer, GetAndPost) {
  TCRHttpWebRequest get(Url("/hello"));
  auto response = get.GetResponse();
  EXPECT_EQ(response->StatusNumber(), 200);
  EXPECT_EQ(response->ContentLength(), 11);
  EXPECT_EQ(Body(*response), "hello world");
  response.reset();
  get.Disconnect();

  std::string payload;
  // The letters repeat every 26 bytes, so a lost or shifted piece changes the text even where the
  // length is right.
  for (int i = 0; i < 5000; ++i) payload += char('a' + i % 26);
  TCRHttpWebRequest post(Url("/echo"));
  post.SetMethod(rmPOST);
  post.SetContentType(u"application/octet-stream");
  post.SetContentLength(int64_t(payload.size()));
  post.WriteBuffer(TBytes(payload.begin(), payload.end()));
  post.SetKeepAlive(false);
  EXPECT_EQ(Body(*post.GetResponse()), payload);
}

TEST_P(HttpServerPeer, ChunkedUploadArrivesIntact) {
  std::string payload(40000, '\0');
  // As 131 is odd, the values run through all 256 bytes before they repeat (7, 138, 13 and so on),
  // so zero bytes, CR and LF are sent as data too.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 131 + 7) & 0xFF);
  TBytesStream stream(TBytes(payload.begin(), payload.end()));
  TCRHttpWebRequest put(Url("/upload"));
  put.SetMethod(rmPUT);
  // No content length is set; the server can find the end of the body only by the chunk framing.
  put.SetSendChunked(true);
  put.SetRequestStream(&stream);
  put.SetKeepAlive(false);
  EXPECT_EQ(Body(*put.GetResponse()), payload);
}

TEST_P(HttpServerPeer, ChunkedBodyWithTrailer) {
  TCRHttpWebRequest request(Url("/trailer"));
  request.SetKeepAlive(false);
  auto response = request.GetResponse();
  EXPECT_TRUE(response->Chunked());
  // The body must be read first: the trailer follows the last chunk on the wire, so its header is
  // unknown until then.
  EXPECT_EQ(response->ReadAsString(), u"chunked body!");
  EXPECT_EQ(response->GetResponseHeader(u"x-checksum"), u"13");
}

TEST_P(HttpServerPeer, RelativeRedirect) {
  TCRHttpWebRequest request(Url("/dir/redirect"));
  request.SetKeepAlive(false);
  auto response = request.GetResponse();
  EXPECT_EQ(Body(*response), "redirected");
  // The Location is resolved against the address first asked for, and the response reports the
  // final address, not the first one.
  EXPECT_EQ(U8(response->ResponseUri()), U8(Url("/dir/hello?from=redirect")));
}

TEST_P(HttpServerPeer, ServiceUnavailableWithRetryAfter) {
  TCRHttpWebRequest request(Url("/retry"));
  request.SetKeepAlive(false);
  auto start = std::chrono::steady_clock::now();
  auto response = request.GetResponse();
  // The wait and the second attempt happen inside the one GetResponse call; the two log entries
  // confirm the repeat. A steady clock keeps a change of the system time from spoiling the
  // measure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  EXPECT_EQ(Body(*response), "recovered");
  EXPECT_EQ(ClientPorts("/retry").size(), 2u);
}

TEST_P(HttpServerPeer, NotFoundWithBody) {
  TCRHttpWebRequest request(Url("/missing"));
  try {
    request.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Code(), 404);
    // The body of the error answer travels in the exception, as GetResponse returns no response to
    // read it from.
    EXPECT_EQ(e.ServerMessage(), u"no such thing");
  }
  EXPECT_EQ(request.StatusCode(), scNotFound);
}

TEST_P(HttpServerPeer, PooledRequestsReuseOneConnection) {
  // Request and response are gone at the end of each pass, with the body read to its end; only
  // then can the second pass take over the connection.
  for (int i = 0; i < 2; ++i) {
    TCRHttpWebRequest request(Url("/hello"));
    request.SetConnectionGroupName(Utf8ToString(Group()));
    EXPECT_EQ(Body(*request.GetResponse()), "hello world");
  }
  std::vector<std::string> ports = ClientPorts("/hello");
  ASSERT_EQ(ports.size(), 2u);
  // The client's port stays the same for the life of a TCP connection, so equal ports mean it was
  // reused.
  EXPECT_EQ(ports[0], ports[1]) << "one TCP connection for both";
}

TEST_P(HttpServerPeer, HostileAnswersGiveClearErrors) {
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {{"/hostile/header", "Protocol error: header line is too long"},
               {"/hostile/chunk", "Protocol error: invalid chunk size"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TCRHttpWebRequest request(Url(c.path));
    request.SetKeepAlive(false);
    try {
      // Both steps are inside the try, since a bad header shows up in GetResponse and a bad chunk
      // size may not show until the body is read.
      Body(*request.GetResponse());
      FAIL();
    } catch (const HttpException& e) {
      EXPECT_EQ(U8(e.Message()), c.message);
    }
  }
  // A body longer than announced: the announced bytes are the body, and the
  // connection is not pooled again (the next request gets a new one).
  {
    TCRHttpWebRequest request(Url("/hostile/long"));
    request.SetConnectionGroupName(Utf8ToString(Group() + "-hostile"));
    EXPECT_EQ(Body(*request.GetResponse()), "01234");
  }
  {
    TCRHttpWebRequest request(Url("/hello"));
    // The same group as before, so a connection wrongly put back would be picked up here, with the
    // surplus bytes read as the start of this answer.
    request.SetConnectionGroupName(Utf8ToString(Group() + "-hostile"));
    EXPECT_EQ(Body(*request.GetResponse()), "hello world");
  }
  std::vector<std::string> first = ClientPorts("/hostile/long"), second = ClientPorts("/hello");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], second[0]);
}

TEST_P(HttpServerPeer, ConnectThroughTinyproxyAfterA407) {
  test::TTinyproxy proxy;
  ASSERT_TRUE(proxy.Start("tunnel", "s3cret-pw")) << "tinyproxy did not start";
  TScWebProxy p;
  p.Address = u"127.0.0.1";
  p.Port = proxy.Port();
  {
    TCRHttpWebRequest request(Url("/hello"));
    request.SetProxy(&p);
    try {
      request.GetResponse();
      FAIL();
    } catch (const HttpException& e) {
      // The proxy's refusal reaches the caller as an exception with the proxy's own status.
      EXPECT_EQ(e.Code(), 407);
    }
  }
  EXPECT_TRUE(ClientPorts("/hello").empty()) << "the real request was never sent";
  p.Credentials().UserName = u"tunnel";
  p.Credentials().Password = u"s3cret-pw";
  TCRHttpWebRequest request(Url("/hello"));
  request.SetProxy(&p);
  request.SetKeepAlive(false);
  EXPECT_EQ(Body(*request.GetResponse()), "hello world");
  // Exactly one: the earlier refused attempt must not have reached the server.
  EXPECT_EQ(ClientPorts("/hello").size(), 1u);
}

// The last argument turns the kind's name into the end of the test name, as in
// Servers/HttpServerPeer.GetAndPost/python.
INSTANTIATE_TEST_SUITE_P(Servers, HttpServerPeer,
                         testing::Values(TServerKind{"python", {"/usr/bin/python3", "-u", PeerPath("http_server.py")}},
                                         TServerKind{"node", {"/usr/bin/node", PeerPath("http_server.js")}}),
                         [](const testing::TestParamInfo<TServerKind>& info) { return std::string(info.param.name); });

// The three date forms against Python's email.utils: it formats each time
// stamp in the IMF-fixdate form and parses the RFC 850 and asctime forms.
TEST(HttpDatePeer, AgreesWithPythonEmailUtils) {
  // A failed assert in the script ends Python with an error, which the check of std::system below
  // catches. The asctime text gets " +0000" added because Python would otherwise read it as local
  // time. Outside 1950 to 2049 the script does not read the RFC 850 text back, as two digits no
  // longer name the year.
  const char* script =
      "import email.utils, sys\n"
      "for line in sys.stdin:\n"
      "    t = int(line)\n"
      "    fix = email.utils.formatdate(t, usegmt=True)\n"
      "    d = email.utils.parsedate_to_datetime(fix)\n"
      "    rfc850 = d.strftime('%A, %d-%b-%y %H:%M:%S GMT')\n"
      "    asc = d.strftime('%a %b ') + ('%2d' % d.day) + d.strftime(' %H:%M:%S %Y')\n"
      "    for text in (rfc850, asc):\n"
      "        if text is rfc850 and not 1950 <= d.year < 2050: continue\n"
      "        back = email.utils.parsedate_to_datetime(text + ('' if text.endswith('GMT') else ' +0000'))\n"
      "        assert int(back.timestamp()) == t, (text, back)\n"
      "    print('%d|%s|%s|%s' % (t, fix, rfc850, asc))\n";
  test::TScratchDir dir;
  std::string scriptPath = dir.Path() + "/dates.py", input = dir.Path() + "/in.txt", output = dir.Path() + "/out.txt";
  std::ofstream(scriptPath) << script;
  // Among the stamps are the last second of 1999, 29 February 2000, the last second of 29 February
  // 2004, the largest signed 32-bit value, the start of 2100, and -1, one second before 1970.
  std::vector<int64_t> stamps{784111777, 0, 946684799, 951782400, 1078099199, 2147483647, 1700000000, 4102444800,
                              -1, 1583020800};
  for (int64_t t = 86399; t < 4000000000LL; t += 123456789) stamps.push_back(t);
  {
    // The block closes the file, so everything is written out before Python opens it.
    std::ofstream in(input);
    for (int64_t t : stamps) in << t << "\n";
  }
  std::string cmd = "/usr/bin/python3 " + scriptPath + " < " + input + " > " + output;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(output);
  std::string line;
  size_t n = 0;
  while (std::getline(out, line)) {
    SCOPED_TRACE(line);
    std::stringstream fields(line);
    std::string stamp, fix, rfc850, asc;
    std::getline(fields, stamp, '|');
    std::getline(fields, fix, '|');
    std::getline(fields, rfc850, '|');
    std::getline(fields, asc, '|');
    // The two-digit years of the RFC 850 form cover 1952 to 2051.
    TDateTime value = UnixDateDelta + double(std::stoll(stamp)) / 86400.0;
    EXPECT_EQ(U8(HttpDateToStr(value)), fix);
    // The tolerance is in days: 1e-9 is under a tenth of a millisecond, so an error of one second
    // fails.
    EXPECT_NEAR(HttpStrToDate(Utf8ToString(fix)), value, 1e-9);
    EXPECT_NEAR(HttpStrToDate(Utf8ToString(asc)), value, 1e-9);
    // In "Sun, 06 Nov 1994 08:49:37 GMT" the year starts at position 12.
    int year = std::stoi(fix.substr(12, 4));
    // Outside this span the two digits mean another century: 2100 is written "00" and would be
    // read as 2000.
    if (year >= 1952 && year < 2052) {
      EXPECT_NEAR(HttpStrToDate(Utf8ToString(rfc850)), value, 1e-9);
    }
    ++n;
  }
  // Without this count, output that is empty or cut short would pass unnoticed.
  EXPECT_EQ(n, stamps.size());
}

}  // namespace
}  // namespace jvo
