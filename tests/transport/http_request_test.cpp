// The request against a scripted loopback server that records what arrives:
// the request head and body, chunked uploads, redirects, retries, error
// answers, the CONNECT tunnel, and what the request refuses to send.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/stream.h"
#include "transport/connection_pool.h"
#include "transport/http_fixture.h"
#include "transport/http_request.h"
#include "transport/transport_fixture.h"

namespace jvo {
namespace {

using test::Answer;
using test::TCannedAnswer;
using test::TScriptedHttpServer;

std::string RequestU8(const String& s) { return StringToUtf8(s); }

// The port is taken from the running server, so a test need not know it beforehand. A test passes
// another host only when it needs a second name for the loopback address.
String Url(const TScriptedHttpServer& server, const std::string& path, const char* host = "127.0.0.1") {
  return Utf8ToString("http://" + std::string(host) + ":" + std::to_string(server.Port()) + path);
}

// Content-Length is worked out from the body, so the client can find the end of the answer without
// waiting for a close. That is what lets several such answers follow each other on one connection.
TCannedAnswer Ok(const std::string& body = "ok") {
  return {Answer("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", body)};
}

// Copies the raw bytes without decoding any text, so a comparison sees exactly what the server
// sent.
std::string ReadAll(TCRHttpWebResponse& r) {
  TBytes b = r.ReadAsBytes();
  return std::string(b.begin(), b.end());
}

TEST(HttpRequest, GetSendsOnlyTheRequestLineAndHost) {
  TScriptedHttpServer server({Ok(), Ok()});
  {
    TCRHttpWebRequest request(Url(server, "/a/b c.html;p?q=1#frag"));
    auto response = request.GetResponse();
    EXPECT_EQ(response->StatusNumber(), 200);
    EXPECT_EQ(ReadAll(*response), "ok");
    // The response reports the address as the caller gave it, with its space and fragment,
    // although the target on the wire differs.
    EXPECT_EQ(RequestU8(response->ResponseUri()), RequestU8(Url(server, "/a/b c.html;p?q=1#frag")));
  }
  auto requests = server.Requests();
  // The count is checked with ASSERT because the next statements index into the list. An EXPECT
  // would carry on and read past the end of an empty vector.
  ASSERT_EQ(requests.size(), 1u);
  // Spaces become '+'; the fragment never leaves the client.
  EXPECT_EQ(requests[0].Head,
            "GET /a/b+c.html;p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n");
}

TEST(HttpRequest, PostWithContentLengthInBlocks) {
  TScriptedHttpServer server({Ok()});
  TCRHttpWebRequest request(Url(server, "/post"));
  request.SetMethod(rmPOST);
  request.SetContentType(u"text/plain");
  request.SetContentLength(5);
  // Five bytes in blocks of two go out as 2 + 2 + 1, so the callback below is due at offsets 0, 2
  // and 4.
  request.SetSendBlockSize(2);
  request.SetUserAgent(u"jvo-tests");
  request.WriteBuffer(TBytes{'h', 'e', 'l', 'l', 'o'});
  std::vector<int64_t> offsets;
  // The callback runs once per block, with the offset where that block starts. The count it gets
  // is the length of the whole body, 5 each time, and not the size of the block.
  request.BeforeSendData = [&](TCRHttpWebRequest*, int64_t offset, int64_t count, bool&) {
    offsets.push_back(offset);
    EXPECT_EQ(count, 5);
  };
  // The answer itself is of no interest here, so it is freed at once. The same form is used
  // wherever a test looks only at what the server received.
  request.GetResponse().reset();
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 2, 4}));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The head is compared as one string, so the order of the headers is fixed as well as their
  // presence. Moving a header in the request code breaks this test.
  EXPECT_EQ(requests[0].Head, "POST /post HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                  "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nUser-Agent: jvo-tests\r\n\r\n");
  EXPECT_EQ(requests[0].Body, "hello");
}

TEST(HttpRequest, ChunkedUploadFromAStream) {
  TScriptedHttpServer server({Ok()});
  std::string payload(40000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats. The payload
  // therefore holds CR, LF and NUL bytes, and a chunk can only be delimited by its size.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + 3);
  TBytesStream stream(TBytes(payload.begin(), payload.end()));
  TCRHttpWebRequest request(Url(server, "/upload"));
  request.SetMethod(rmPUT);
  request.SetSendChunked(true);
  // The stream is a local object passed by pointer. It is declared before the request and so
  // outlives it, and the request must not delete it.
  request.SetRequestStream(&stream);
  request.GetResponse().reset();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  // The two framings exclude each other: a chunked request must not announce a length too.
  EXPECT_EQ(requests[0].Head.find("Content-Length"), std::string::npos);
  // The recorded body keeps its chunk framing. The 40000 bytes are cut at 32768, which is 8000 in
  // hex, and the remaining 7232 bytes are 1C40. The chunk of size zero and an empty line end the
  // body.
  EXPECT_EQ(requests[0].Body, "8000\r\n" + payload.substr(0, 32768) + "\r\n1C40\r\n" + payload.substr(32768) +
                                  "\r\n0\r\n\r\n");
}

TEST(HttpRequest, AuthorizationOnlyWithUserAndPassword) {
  TScriptedHttpServer server({Ok(), Ok(), Ok()});
  TScNetworkCredential cred;
  // The password stays unset for the first request, which must then go out without an
  // Authorization header. A user name alone is not enough.
  cred.UserName = u"user";
  {
    TCRHttpWebRequest request(Url(server, "/"));
    request.SetCredentials(&cred);
    request.GetResponse().reset();
  }
  cred.Password = u"pw";
  {
    TCRHttpWebRequest request(Url(server, "/"));
    request.SetCredentials(&cred);
    request.GetResponse().reset();
  }
  {
    // Credentials in the URL take the place of the property's.
    TCRHttpWebRequest request(Utf8ToString("http://a:b@127.0.0.1:" + std::to_string(server.Port()) + "/"));
    request.GetResponse().reset();
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Head.find("Authorization"), std::string::npos);
  // Basic authentication is the Base64 form of user:password, so "user:pw" becomes dXNlcjpwdw==
  // and, for the third request, "a:b" becomes YTpi.
  EXPECT_NE(requests[1].Head.find("\r\nAuthorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
  EXPECT_NE(requests[2].Head.find("\r\nAuthorization: Basic YTpi\r\n"), std::string::npos);
  // The user part of the URL is turned into the header and must not show up in the request line or
  // in Host.
  EXPECT_EQ(requests[2].Head.find("a:b@"), std::string::npos);
}

TEST(HttpRequest, RelativeRedirectKeepsCredentialsAndCookiesOnTheSameOrigin) {
  // The first Location is an absolute path, the second a relative one. Resolved against /b,
  // "../c?x=1" would climb above the root, so the extra step is dropped and the target is /c?x=1.
  TScriptedHttpServer server({{Answer("302 Found", "Location: /b\r\nSet-Cookie: s=1\r\nContent-Length: 0\r\n")},
                              {Answer("302 Found", "Location: ../c?x=1\r\nContent-Length: 0\r\n")},
                              Ok("done")});
  TCRHttpWebRequest request(Url(server, "/a/"));
  TScNetworkCredential cred;
  cred.UserName = u"u";
  cred.Password = u"p";
  request.SetCredentials(&cred);
  auto response = request.GetResponse();
  EXPECT_EQ(ReadAll(*response), "done");
  // Following a redirect changes the request's own address, so afterwards it names the last target
  // and not the one it was created with.
  EXPECT_EQ(RequestU8(request.Address()), RequestU8(Url(server, "/c?x=1")));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The 16 characters run up to and including the CR, so the check also proves that nothing
  // follows the version.
  EXPECT_EQ(requests[1].Head.substr(0, 16), "GET /b HTTP/1.1\r");
  EXPECT_EQ(requests[2].Head.substr(0, 20), "GET /c?x=1 HTTP/1.1\r");
  // The loop starts at 1 because the cookie arrives with the answer to request 0. Only that answer
  // sets it, yet both later requests must carry it.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_NE(requests[i].Head.find("Authorization: Basic"), std::string::npos) << i;
    EXPECT_NE(requests[i].Head.find("\r\nCookie: s=1\r\n"), std::string::npos) << i;
  }
}

TEST(HttpRequest, CredentialsAndCookiesDoNotFollowToAnotherHost) {
  TScNetworkCredential cred;
  cred.UserName = u"u";
  cred.Password = u"p";
  // The redirect names the other server under another host name.
  TScriptedHttpServer other({Ok()});
  TScriptedHttpServer redirector(
      {{Answer("302 Found", "Location: " + RequestU8(Url(other, "/x", "localhost")) + "\r\nContent-Length: 0\r\n")}});
  TCRHttpWebRequest cross(Url(redirector, "/"));
  cross.SetCredentials(&cred);
  cross.SetCookies({u"session=1"});
  cross.GetResponse().reset();
  auto before = redirector.Requests();
  auto after = other.Requests();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  // The first request has to carry both headers. Without this check, their absence after the
  // redirect would prove nothing.
  EXPECT_NE(before[0].Head.find("Authorization: Basic"), std::string::npos);
  EXPECT_NE(before[0].Head.find("Cookie: session=1"), std::string::npos);
  // Host name and port both differ between the two servers, so this case does not tell which of
  // the two differences makes the request drop the headers.
  EXPECT_EQ(after[0].Head.find("Authorization"), std::string::npos) << after[0].Head;
  EXPECT_EQ(after[0].Head.find("Cookie"), std::string::npos) << after[0].Head;
}

TEST(HttpRequest, TheFiftyFirstRedirectRaises) {
  std::vector<TCannedAnswer> answers;
  // All 51 answers are redirects. The request follows the first 50, which makes 51 requests with
  // the initial one, and the 51st answer raises instead of being followed.
  for (int i = 0; i < 51; ++i)
    answers.push_back({Answer("302 Found", "Location: /r" + std::to_string(i) + "\r\nContent-Length: 0\r\n")});
  TScriptedHttpServer server(answers);
  TCRHttpWebRequest request(Url(server, "/"));
  try {
    request.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Code(), 302);
    EXPECT_EQ(e.Message(), u"Too many redirections: more than 50");
  }
  EXPECT_EQ(server.Requests().size(), 51u);
  // The status of the last answer stays readable on the request after the exception, so a caller
  // can still see what stopped it.
  EXPECT_EQ(request.StatusNumber(), 302);
  EXPECT_EQ(request.StatusDescription(), u"Found");
}

// A server that drips its answer a byte at a time, each byte well inside
// the read time-out, holds the request no longer than its total time
// limit: in the head and in the body alike.
TEST(HttpRequest, ADrippedAnswerEndsAtTheTotalTimeLimit) {
  for (const bool inBody : {false, true}) {
    SCOPED_TRACE(inBody ? "body" : "head");
    test::TLoopListener listener;
    // The flag is declared before the thread, which holds it by reference. It lets the drip end
    // early, since the whole of it would outlast any test run.
    std::atomic<bool> stop{false};
    std::thread server([&] {
      const int fd = listener.Accept(60000);
      // If no client comes, the thread just ends, so that the join below still returns.
      if (fd < 0) return;
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
      if (inBody) (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      // In the head case the 43 bytes of the head are dripped as well. At 200 ms a byte they take
      // about 8.6 s, so the limit of 2 s strikes inside GetResponse. In the body case the head
      // arrives at once and the limit strikes inside ReadAsBytes.
      const std::string drip = inBody ? std::string(100000, 'x') : head + std::string(100000, 'x');
      for (size_t i = 0; i < drip.size() && !stop.load(); ++i) {
        // Once the client has given up, the send fails and ends the loop. MSG_NOSIGNAL is needed
        // because a write to a closed socket would otherwise raise SIGPIPE and end the whole test
        // process.
        if (::send(fd, drip.data() + i, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ::close(fd);
    });
    TCRHttpWebRequest request(Utf8ToString("http://127.0.0.1:" + std::to_string(listener.Port()) + "/"));
    request.SetReadWriteTimeout(5);
    request.SetTotalTimeout(2);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      std::unique_ptr<TCRHttpWebResponse> response = request.GetResponse();
      (void)response->ReadAsBytes();
      // ADD_FAILURE records the failure and goes on. FAIL would return from the test with the
      // thread still joinable, and the destructor of std::thread would then call std::terminate.
      ADD_FAILURE() << "the dripped answer was taken";
    } catch (const Exception& e) {
      // The message is checked because a read time-out would also raise. Only this text shows that
      // the total limit ended the request.
      EXPECT_NE(e.Message().find(u"time limit of 2 s"), String::npos) << StringToUtf8(e.Message());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Two seconds and the rounding of one read's wait; the rest is room
    // for a busy machine (the drip lasts 20,000 s).
    EXPECT_LT(seconds, 30.0);
    stop.store(true);
    // The thread uses locals of this loop pass by reference, so it must be finished before the
    // pass ends.
    server.join();
  }
}

TEST(HttpRequest, StatusesThatAreAnswersNotRedirects) {
  TScriptedHttpServer server({{Answer("304 Not Modified", "Location: /elsewhere\r\n")},
                              {Answer("305 Use Proxy", "Location: http://127.0.0.1:1/\r\nContent-Length: 0\r\n")}});
  TCRHttpWebRequest request(Url(server, "/"));
  // With keep-alive off the request does not stay busy after an answer, so GetResponse can be
  // called twice in a row without Disconnect.
  request.SetKeepAlive(false);
  EXPECT_EQ(request.GetResponse()->StatusNumber(), 304);
  EXPECT_EQ(request.GetResponse()->StatusNumber(), 305);
  // The address in the Location of the 305 is not taken over as the proxy of the request. Two
  // recorded requests show that it was not followed either.
  EXPECT_EQ(request.Proxy().Address, u"");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpRequest, RetriesA503AfterItsRetryAfter) {
  TScriptedHttpServer server({{Answer("503 Busy", "Retry-After: 1\r\nContent-Length: 0\r\n")}, Ok("again")});
  TCRHttpWebRequest request(Url(server, "/"));
  auto start = std::chrono::steady_clock::now();
  auto response = request.GetResponse();
  // The bound lies 50 ms below the announced second to leave room for clock and timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  EXPECT_EQ(ReadAll(*response), "again");

  // Without a Retry-After header the 503 raises at once. A second answer is scripted so that a
  // wrong retry would succeed and be noticed; the count of one request confirms that none was
  // made.
  TScriptedHttpServer plain({{Answer("503 Busy", "Content-Length: 0\r\n")}, Ok()});
  TCRHttpWebRequest once(Url(plain, "/"));
  try {
    once.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Code(), 503);
  }
  EXPECT_EQ(plain.Requests().size(), 1u);
}

TEST(HttpRequest, ErrorStatusesRaiseUnlessAllowed) {
  TScriptedHttpServer server({{Answer("404 Not Found", "Content-Length: 7\r\n", "missing")},
                              {Answer("404 Not Found", "Content-Length: 7\r\n", "missing")}});
  TCRHttpWebRequest request(Url(server, "/"));
  try {
    request.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Code(), 404);
    EXPECT_EQ(e.Message(), u"Not Found");
    // When the status raises, the request has already read the body and hands it over in the
    // exception, since the caller gets no response to read it from.
    EXPECT_EQ(e.ServerMessage(), u"missing");
  }
  // The same request is used again without Disconnect, so a call that raised must not leave it
  // busy.
  request.SetAllowedStatuses({scNotFound});
  auto response = request.GetResponse();
  EXPECT_EQ(response->StatusCode(), scNotFound);
  EXPECT_EQ(ReadAll(*response), "missing");  // left for the caller
}

TEST(HttpRequest, RequestIsBusyWhileItHoldsAKeptConnection) {
  TScriptedHttpServer server({Ok(), Ok()});
  TCRHttpWebRequest request(Url(server, "/"));
  auto response = request.GetResponse();
  try {
    // Both changing a property and starting a second request are refused while the kept connection
    // is in use. A property changed now could no longer affect the head that was sent.
    request.SetAccept(u"*/*");
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Message(), u"The operation is not allowed when the request is executed");
  }
  EXPECT_THROW(request.GetResponse(), HttpException);
  // The response is freed and the request disconnected before the next change. After that the
  // setter works and the request can run again.
  response.reset();
  request.Disconnect();
  request.SetAccept(u"*/*");
  EXPECT_EQ(request.GetResponse()->StatusNumber(), 200);
  request.Disconnect();
}

TEST(HttpRequest, KeepAliveOffStillDeliversTheBody) {
  TScriptedHttpServer server({Ok("whole body")});
  TCRHttpWebRequest request(Url(server, "/"));
  request.SetKeepAlive(false);
  auto response = request.GetResponse();
  request.SetAccept(u"text/plain");  // not executed any more
  // The body is read after GetResponse has returned and a property has changed, so the response
  // must still be able to reach its data although the request has let go of the connection.
  EXPECT_EQ(ReadAll(*response), "whole body");
}

TEST(HttpRequest, RefusesWhatWouldBreakTheHead) {
  TScriptedHttpServer server({Ok()});
  TCRHttpWebRequest request(Url(server, "/"));
  // Names and values are checked as they are added. A CR LF in either one would end the line early
  // and let the rest pass as a header of its own.
  EXPECT_THROW(request.Headers().Add(u"X-A", u"1\r\nX-Injected: 2"), HttpException);
  EXPECT_THROW(request.Headers().Add(u"X-A\r\nX-B", u"1"), HttpException);
  EXPECT_THROW(request.Headers().Add(u"Bad Name", u"1"), HttpException);
  try {
    // Headers that have a property of their own are refused here, whatever the case of the name.
    // The message repeats the name as the caller wrote it.
    request.Headers().Add(u"content-type", u"x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"The 'content-type' header must be modified using the appropriate property or method");
  }
  request.Headers().Add(u"X-Fine", u"value");
  // The property setter takes the value without complaint. The check comes in GetResponse, which
  // names the header at fault.
  request.SetAccept(u"a\r\nX-Injected: 1");
  try {
    request.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Message(), u"Invalid character in the 'Accept' header");
  }
  // A space in the address is rewritten, but a CR is refused, because it could break the request
  // line.
  TCRHttpWebRequest target(Url(server, "/a\rb"));
  EXPECT_THROW(target.GetResponse(), HttpException);
  // The server saw nothing, so every refusal came before any part of a head was sent.
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(HttpRequest, ChecksBeforeSending) {
  // Each row spoils a fresh request in one way and gives the exact message. In the first row even
  // a length of 0 counts as a body for GET, because it is the setting that matters and not the
  // number of bytes.
  struct Case {
    const char* name;
    std::function<void(TCRHttpWebRequest&)> setup;
    const char* message;
  } cases[] = {
      {"GET with a length", [](TCRHttpWebRequest& r) { r.SetContentLength(0); },
       "Cannot send a content-body with the GET verb-type"},
      {"HEAD chunked",
       [](TCRHttpWebRequest& r) {
         r.SetMethod(rmHEAD);
         r.SetSendChunked(true);
       },
       "Cannot send a content-body with the HEAD verb-type"},
      {"POST without length", [](TCRHttpWebRequest& r) { r.SetMethod(rmPOST); },
       "ContentLength must be set for POST or PUT requests"},
      {"chunked without source",
       [](TCRHttpWebRequest& r) {
         r.SetMethod(rmPOST);
         r.SetSendChunked(true);
       },
       "RequestStream must be assigned when SendChunked is set"},
      {"short buffer",
       [](TCRHttpWebRequest& r) {
         r.SetMethod(rmPUT);
         r.SetContentLength(4);
         // Two bytes are written where four were announced. Sent like this, the server would wait
         // for the other two.
         r.WriteBuffer(TBytes{1, 2});
       },
       "You must write ContentLength bytes to the request buffer before calling GetResponse"},
      {"encoding without chunks",
       [](TCRHttpWebRequest& r) {
         // The length message above speaks only of POST and PUT, so for DELETE the transfer
         // encoding is the one thing wrong.
         r.SetMethod(rmDELETE);
         r.SetTransferEncoding(u"gzip");
       },
       "SendChunked must be set when TransferEncoding is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No server is started for these cases. Reaching the connect step would give a different
    // error, so the exact message also proves that the check comes first.
    TCRHttpWebRequest request(u"http://127.0.0.1:1/");
    c.setup(request);
    try {
      request.GetResponse();
      FAIL();
    } catch (const HttpException& e) {
      EXPECT_EQ(RequestU8(e.Message()), c.message);
      // Code 0 means that no HTTP status is behind the error.
      EXPECT_EQ(e.Code(), 0);
    }
  }
  TCRHttpWebRequest chunked(u"http://127.0.0.1:1/");
  chunked.SetSendChunked(true);
  // A chunked body comes from RequestStream, so the request buffer is closed to it.
  EXPECT_THROW(chunked.WriteBuffer(TBytes{1}), HttpException);
}

TEST(HttpRequest, AConsumedBodyStreamIsNotSentAgain) {
  // A 307 keeps the method and the body, unlike a 302 that may turn into a plain GET. The body
  // would have to be sent twice, but the stream has already been read to its end.
  TScriptedHttpServer server({{Answer("307 Temporary Redirect", "Location: /again\r\nContent-Length: 0\r\n")}, Ok()});
  TBytesStream stream(TBytes(100, 'x'));
  TCRHttpWebRequest request(Url(server, "/"));
  request.SetMethod(rmPOST);
  request.SetSendChunked(true);
  request.SetRequestStream(&stream);
  try {
    request.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Message(), u"The request body stream was already sent and cannot be sent again");
  }
  // The second request is given up before anything is sent, so the server never sees a POST with
  // an empty or partial body.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpRequest, TunnelThroughAProxy) {
  // The scripted server plays the proxy: a 407 to the first CONNECT, then a
  // 200 that opens the tunnel, behind which it answers the real request.
  TScriptedHttpServer proxy({{Answer("407 Proxy Authentication Required", "Content-Length: 4\r\n", "auth"), true},
                             {Answer("200 Connection established", "")},
                             Ok("tunnelled")});
  TScWebProxy p;
  p.Address = u"127.0.0.1";
  p.Port = proxy.Port();
  p.Credentials().UserName = u"pu";
  p.Credentials().Password = u"pp";
  {
    // The address is plain http, yet the request still opens a tunnel with CONNECT. Names under
    // .test are reserved and do not resolve, so reaching the host is left to the proxy.
    TCRHttpWebRequest request(u"http://example.test/x");
    request.SetProxy(&p);
    request.SetUserAgent(u"ua");
    try {
      request.GetResponse();
      FAIL();
    } catch (const HttpException& e) {
      EXPECT_EQ(e.Code(), 407);
      // The body of the proxy's refusal arrives the same way as that of a server's error status.
      EXPECT_EQ(e.ServerMessage(), u"auth");
    }
  }
  {
    TCRHttpWebRequest request(u"http://example.test/x");
    request.SetProxy(&p);
    TScNetworkCredential cred;
    cred.UserName = u"u";
    cred.Password = u"p";
    request.SetCredentials(&cred);
    request.SetKeepAlive(false);
    // The temporary response lives until the end of the full expression, so it is still there
    // while ReadAll reads from it.
    EXPECT_EQ(ReadAll(*request.GetResponse()), "tunnelled");
  }
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Both CONNECT heads share this part; "pu:pp" gives cHU6cHA=. They differ only in the
  // User-Agent, which the second request does not set. The credentials for the target must not
  // appear here, where the proxy could read them.
  const std::string connect =
      "CONNECT example.test:80 HTTP/1.1\r\nHost: example.test\r\nProxy-Connection: Keep-Alive\r\nPort: 80\r\n"
      "Proxy-Authorization: Basic cHU6cHA=\r\n";
  EXPECT_EQ(requests[0].Head, connect + "User-Agent: ua\r\n\r\n");
  EXPECT_EQ(requests[1].Head, connect + "\r\n");
  // Inside the tunnel: the server's own headers only.
  EXPECT_EQ(requests[2].Head, "GET /x HTTP/1.1\r\nHost: example.test\r\nAuthorization: Basic dTpw\r\n\r\n");
}

TEST(HttpRequest, PooledRequestsShareOneConnection) {
  TScriptedHttpServer server({Ok("1"), Ok("2"), Ok("3")});
  for (int i = 0; i < 3; ++i) {
    // Each pass makes a new request, so the connection can only be shared through the pool under
    // the group name.
    TCRHttpWebRequest request(Url(server, "/"));
    request.SetConnectionGroupName(u"unit-pool");
    auto response = request.GetResponse();
    request.SetAccept(u"*/*");  // the pooled connection is held by the answer alone
    // Reading the body to its end leaves the connection at the end of the answer. The response is
    // then freed before the request, as it was declared later, and the next pass can take the
    // connection over.
    EXPECT_EQ(ReadAll(*response), std::to_string(i + 1));
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(server.Connections(), 1);
  // The same client port on the first and the last request confirms from the server's side that it
  // was one socket.
  EXPECT_EQ(requests[0].ClientPort, requests[2].ClientPort);
  // The pool is reached through a static call and outlives this test, so it is emptied here.
  // Otherwise a connection to a stopped server would stay in it.
  TScConnectionPoolManager::Clear();
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

TEST(HttpRequest, BracketedIpv6LiteralWithPort) {
  // The server has to listen on the IPv6 loopback address, so this test needs a machine with IPv6
  // enabled.
  TScriptedHttpServer server({test::TCannedAnswer{test::Answer("200 OK", "Content-Length: 2\r\n", "v6")}}, "::1");
  TCRHttpWebRequest request(Utf8ToString("http://[::1]:" + std::to_string(server.Port()) + "/six"));
  auto response = request.GetResponse();
  TBytes body = response->ReadAsBytes();
  EXPECT_EQ(std::string(body.begin(), body.end()), "v6");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The brackets stay in the Host header. Without them the colons of the address could not be told
  // from the one before the port.
  EXPECT_EQ(requests[0].Head, "GET /six HTTP/1.1\r\nHost: [::1]:" + std::to_string(server.Port()) + "\r\n\r\n");
}

TEST(HttpRequest, SecureRequestsNeedAnIOHandler) {
  // No handler for secure connections is assigned, so the request must refuse instead of falling
  // back to plain text.
  TCRHttpWebRequest request(u"https://127.0.0.1:1/");
  try {
    request.GetResponse();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Secure connection is not available");
  }
  // Ports end at 65535. Cut to 16 bits, 70000 would become 4464 and the request would quietly go
  // to another port.
  TCRHttpWebRequest badPort(u"http://127.0.0.1:70000/");
  EXPECT_THROW(badPort.GetResponse(), HttpException);
}

}  // namespace
}  // namespace jvo
