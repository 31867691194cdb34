// Header collections (text forms, the protected names and the check hook),
// the request's cache headers and its buffered-body forms.
#include <gtest/gtest.h>

#include "foundation/stream.h"
#include "transport/http_fixture.h"
#include "transport/http_headers.h"
#include "transport/http_request.h"

namespace jvo {
namespace {

TEST(HttpHeaders, TextForms) {
  TScWebHeaderCollection h;
  h.Add(u"A", u"1");
  h.Add(u"a", u"2");
  // Adding under the same name in another case makes a second entry and leaves the first one's
  // value alone.
  EXPECT_EQ(h.ToString(), u"A: 1\r\na: 2\r\n");
  EXPECT_EQ(h.GetText(), u"A=1\r\na=2\r\n");
  String first;
  ASSERT_TRUE(h.TryGetValue(u"A", first));
  EXPECT_EQ(first, u"1");
  // The new text replaces both old entries. Only the first '=' of a line divides it, so "X=y=z"
  // gives the value "y=z", and a bare line feed ends a line as well as CR LF does.
  h.SetText(u"X=y=z\nNoValue\r\nLast=");
  ASSERT_EQ(h.Count(), 3);
  EXPECT_EQ(h.GetKey(0), u"X");
  EXPECT_EQ(h.GetValue(0), u"y=z");
  EXPECT_EQ(h.GetKey(1), u"NoValue");
  EXPECT_EQ(h.GetValue(1), u"");
  EXPECT_EQ(h.GetKey(2), u"Last");
}

TEST(HttpHeaders, ProtectedNamesAndTheCheckHook) {
  TCRHttpWebRequest request(u"http://h/");
  // The mixed case of the names shows that the check ignores case.
  for (const char16_t* name : {u"Accept", u"cache-control", u"CONNECTION", u"Content-Length", u"Content-Type",
                               u"Cookie", u"Date", u"Expect", u"From", u"Host", u"If-Modified-Since", u"Port",
                               u"Pragma", u"Proxy-Connection", u"Range", u"Referer", u"Transfer-Encoding",
                               u"Upgrade", u"User-Agent"})
    EXPECT_THROW(request.Headers().Add(name, u"v"), Exception) << StringToUtf8(name);
  // A refused Add must leave nothing behind.
  EXPECT_EQ(request.Headers().Count(), 0);
  // The hook decides alone: it may let a protected name through...
  std::vector<String> seen;
  request.Headers().OnCheckNewHeader = [&](const String& key, const String&) { seen.push_back(key); };
  request.Headers().Add(u"Accept", u"x");
  EXPECT_EQ(seen, std::vector<String>{u"Accept"});
  // ...but never a line break.
  EXPECT_THROW(request.Headers().Add(u"X", u"a\nb"), HttpException);
  // The last line may lack its break on the way in; it has one when read back.
  request.SetHeadersText(u"X-One=1\r\nX-Two=2");
  EXPECT_EQ(request.HeadersText(), u"X-One=1\r\nX-Two=2\r\n");
}

TEST(HttpHeaders, CacheLevelsAndDates) {
  test::TScriptedHttpServer server({{test::Answer("200 OK", "Content-Length: 0\r\n")},
                                    {test::Answer("200 OK", "Content-Length: 0\r\n")}});
  const String url = Utf8ToString("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  {
    TCRHttpWebRequest request(url);
    TScRequestCachePolicy policy(clNoCacheNoStore);
    request.SetCachePolicy(&policy);
    // A TDateTime counts days, with the time as a fraction, so date and time of day are simply
    // added.
    request.SetDate(EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0));
    request.SetKeepAlive(false);
    request.GetResponse();
  }
  {
    TCRHttpWebRequest request(url);
    TScRequestCachePolicy policy(clReload);
    request.SetCachePolicy(&policy);
    request.SetIfModifiedSince(EncodeDate(2001, 2, 3));
    request.SetKeepAlive(false);
    request.GetResponse();
  }
  // The server records a request before it answers, so both are on record once the two GetResponse
  // calls have returned.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].Head.find("\r\nCache-Control: no-store,no-cache\r\nPragma: no-cache\r\nDate: Sun, 06 Nov "
                                   "1994 08:49:37 GMT\r\n"),
            std::string::npos)
      << requests[0].Head;
  EXPECT_NE(requests[1].Head.find("\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nIf-Modified-Since: Sat, 03 Feb "
                                  "2001 00:00:00 GMT\r\n"),
            std::string::npos)
      << requests[1].Head;
}

TEST(HttpRequestBody, BufferedForms) {
  TCRHttpWebRequest request(u"http://h/");
  TBytesStream stream(TBytes{'a', 'b', 'c', 'd'});
  // WriteData copies from the stream's current position, so 'a' is left out.
  stream.SetPosition(1);
  request.WriteData(&stream);
  EXPECT_EQ(request.ReadBuffer(), (TBytes{'b', 'c', 'd'}));
  uint32_t written = 0;
  // Write adds to the buffer, returns 0 for success and reports the count through the pointer.
  EXPECT_EQ(request.Write("ef", 2, &written), 0);
  EXPECT_EQ(written, 2u);
  // The buffer holds b, c, d, e and f by now; a content length of 4 hides the 'f'.
  request.SetContentLength(4);
  EXPECT_EQ(request.ReadBuffer(), (TBytes{'b', 'c', 'd', 'e'}));
  uint8_t out[8];
  uint32_t got = 0;
  EXPECT_EQ(request.Read(out, 8, &got), 0);
  // Eight bytes are asked for and four given: a short read is no error.
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(request.ReadBuffer().size(), 4u) << "reading does not consume";
  request.Disconnect();
  EXPECT_TRUE(request.ReadBuffer().empty());
}

}  // namespace
}  // namespace jvo
