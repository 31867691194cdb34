// The answer reader over a transport in memory: status lines, headers,
// the three body framings, trailers, and hostile answers. Every case runs
// with whole reads and with reads of one byte, so that line ends split
// between reads are met too.
#include <gtest/gtest.h>

#include <memory>

#include "rtl/datetime.h"
#include "transport/cr_vio_memory.h"
#include "transport/http_response.h"
#include "transport/secure_connection.h"

namespace jvo {
namespace {

std::string ResponseU8(const String& s) { return StringToUtf8(s); }

// TMemoryAnswer: a response attached to a connection over the given bytes.
// The test keeps a reference of its own to look at the connection after the
// response is gone.
struct TMemoryAnswer {
  // The second argument limits how many bytes one read returns. The method matters because it
  // decides whether the answer may have a body.
  TMemoryAnswer(const std::string& bytes, int32_t piece, TScRequestMethod method = rmGET) {
    Vio = new TCRVioMemory(bytes, piece);
    Connection = new TScSecureConnection();
    // The connection takes ownership of the transport here. The Vio member is only a view of it
    // and is valid no longer than the connection.
    Connection->InitVio(TScSecureConnectionParameters(), std::unique_ptr<TCRVio>(Vio));
    Connection->Connect();
    // The additional reference keeps the connection alive after the response is freed, so that a
    // test can still ask it for its state.
    Connection->AddRef();
    Response = std::make_unique<TCRHttpWebResponse>();
    Response->SetConnection(Connection);
    Response->SetMethod(method);
  }
  ~TMemoryAnswer() {
    // The response goes first, because freeing it still works on the connection. A test may have
    // reset it already, which makes this call harmless. The two Release calls then give up the
    // remaining references, and nothing may touch the connection or Vio afterwards.
    Response.reset();
    Connection->Release();
    Connection->Release();
  }
  // Reads whatever is left of the body. ReadHead must have run before, since the head decides how
  // the body is framed.
  std::string Body() {
    TBytes b = Response->ReadAsBytes();
    return std::string(b.begin(), b.end());
  }
  TCRVioMemory* Vio;
  TScSecureConnection* Connection;
  std::unique_ptr<TCRHttpWebResponse> Response;
};

// The first value is larger than any answer used here, so one read may return everything at hand.
// The second splits every CR LF pair and every number between two reads.
constexpr int32_t kPieces[] = {1 << 30, 1};

TEST(HttpResponse, StatusLines) {
  struct Case {
    // The rows show what is tolerated: the protocol name in any case, a missing reason phrase with
    // or without the space before it, and a status such as 299 that has no standard meaning.
    const char* line;
    int status;
    const char* text;
    const char* version;
  } cases[] = {{"HTTP/1.1 200 OK", 200, "OK", "1.1"},
               {"http/1.0 404 Not Found", 404, "Not Found", "1.0"},
               {"HTTP/1.1 200", 200, "", "1.1"},  // no reason phrase: the status stays
               {"HTTP/1.1 503 ", 503, "", "1.1"},
               {"HTTP/1.1 299 Odd Thing", 299, "Odd Thing", "1.1"}};
  for (int32_t piece : kPieces)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      TMemoryAnswer a(std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n", piece);
      a.Response->ReadHead(nullptr);
      EXPECT_EQ(a.Response->StatusNumber(), c.status);
      EXPECT_EQ(ResponseU8(a.Response->StatusDescription()), c.text);
      EXPECT_EQ(ResponseU8(a.Response->ProtocolVersion().ToString()), c.version);
    }
}

TEST(HttpResponse, BadStatusLinesRaise) {
  struct Case {
    // The status must be exactly three digits, so "20", "2x0" and "-200" all fail. An empty first
    // line is not skipped. In the last row the text is complete but its line end never comes,
    // which counts as a lost connection and not as a status line.
    const char* head;
    const char* message;
  } cases[] = {
      {"FTP/1.0 200 OK\r\n\r\n", "Unknown protocol"},
      {"\r\n\r\n", "Unknown protocol"},
      {"HTTP/2 200 OK\r\n\r\n", "Invalid version format"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "Protocol error: invalid status line"},
      {"HTTP/1.1 20 OK\r\n\r\n", "Protocol error: invalid status line"},
      {"HTTP/1.1 -200 OK\r\n\r\n", "Protocol error: invalid status line"},
      {"HTTP/1.1\r\n\r\n", "Protocol error: invalid status line"},
      {"HTTP/1.1 200 OK", "Error on data reading from the connection: \r\nAn existing connection was forcibly closed by "
                          "the remote host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // Pieces of three bytes cut the lines at places that do not match their parts.
    TMemoryAnswer a(c.head, 3);
    try {
      a.Response->ReadHead(nullptr);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(ResponseU8(e.Message()), c.message);
    }
  }
}

TEST(HttpResponse, HeadersCookiesAndFraming) {
  TMemoryAnswer a(
      "HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nContent-Type: text/plain\r\n"
      "Location: /next\r\nRetry-After: 7\r\nServer: x\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      5);
  a.Response->ReadHead(nullptr);
  EXPECT_EQ(a.Response->Cookies(), (std::vector<String>{u"a=1", u"Path=/"}));
  // Header names are found whatever their case.
  EXPECT_EQ(a.Response->GetResponseHeader(u"content-type"), u"text/plain");
  EXPECT_EQ(a.Response->ContentType(), u"text/plain");
  EXPECT_EQ(a.Response->Server(), u"x");
  EXPECT_EQ(a.Response->Location(), u"/next");
  EXPECT_EQ(a.Response->RetryAfter(), 7);
  // The list "gzip, chunked" ends in chunked, so the body is framed in chunks although another
  // coding is named first.
  EXPECT_TRUE(a.Response->Chunked());
  // The date is a number of days with the time as a fraction: 08:49:37 is 31777 of 86400 seconds,
  // about 0.368. The expected value uses the header's clock time as it stands, with no shift to a
  // local zone.
  EXPECT_DOUBLE_EQ(a.Response->LastModified(), EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0));
  try {
    // Asking for a header that did not arrive raises and does not return an empty string, so
    // callers must be ready for the exception.
    a.Response->GetResponseHeader(u"X-None");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"\"X-None\" header field is not found");
  }

  TMemoryAnswer b("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde", 1 << 30);
  b.Response->ReadHead(nullptr);
  // A Transfer-Encoding overrides Content-Length even when it is not chunked. The length is then
  // unknown, which is reported as -1, and only the close of the connection ends the body.
  EXPECT_EQ(b.Response->ContentLength(), -1);
  EXPECT_FALSE(b.Response->Chunked());
  EXPECT_EQ(b.Body(), "abcde");  // read to the close
}

TEST(HttpResponse, ChunkedBodyWithTrailer) {
  for (int32_t piece : kPieces) {
    SCOPED_TRACE(piece);
    TMemoryAnswer a(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\nX-Count: 8\r\n\r\n", piece);
    a.Response->ReadHead(nullptr);
    uint8_t buf[64];
    // One call returns at most the rest of the current chunk: 64 bytes are asked for and 5 come
    // back. A short count is therefore not the end, and a caller has to go on until it gets 0.
    EXPECT_EQ(a.Response->ReadBuffer(buf, 0, 64), 5);
    // The second argument is the offset in the buffer. Writing starts behind "hello", where 64 - 5
    // = 59 bytes are free.
    EXPECT_EQ(a.Response->ReadBuffer(buf, 5, 59), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "helloabc");
    EXPECT_EQ(a.Response->ReadBuffer(buf, 0, 64), 0);
    // The trailer follows the last chunk, so its headers can be looked up only after the read that
    // returned 0.
    EXPECT_EQ(a.Response->GetResponseHeader(u"X-Count"), u"8");
    EXPECT_FALSE(a.Response->Chunked());
  }
  // The size is hexadecimal, so 1a announces 26 bytes. The extension after the semicolon is
  // ignored.
  TMemoryAnswer ext("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" +
                        std::string(26, 'z') + "\r\n0\r\n\r\n",
                    7);
  ext.Response->ReadHead(nullptr);
  EXPECT_EQ(ext.Body(), std::string(26, 'z'));
}

TEST(HttpResponse, BodiesOfKnownLengthAndText) {
  for (int32_t piece : kPieces) {
    // The two bytes C3 A9 are one character in UTF-8. With reads of one byte they arrive
    // separately, so text must not be decoded piece by piece.
    TMemoryAnswer a("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xC3\xA9", piece);
    a.Response->ReadHead(nullptr);
    EXPECT_EQ(a.Response->ReadAsString(), u"\u00E9");
  }
  // The body is far larger than one read of 4096 bytes, so ReadToStream has to loop. It returns
  // the number of bytes it has copied.
  TMemoryAnswer big("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'q'), 4096);
  big.Response->ReadHead(nullptr);
  TBytesStream out;
  EXPECT_EQ(big.Response->ReadToStream(&out), 100000);
  EXPECT_EQ(out.Bytes().size(), 100000u);
}

TEST(HttpResponse, AnswersWithoutBody) {
  struct Case {
    const char* status;
    TScRequestMethod method;
  } cases[] = {{"200 OK", rmHEAD}, {"204 No Content", rmGET}, {"304 Not Modified", rmGET}, {"200 OK", rmCONNECT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each answer announces ten bytes that never come. A reader that believed the header would
    // fail on a body cut short, so status and request method must count before Content-Length.
    TMemoryAnswer a(std::string("HTTP/1.1 ") + c.status + "\r\nContent-Length: 10\r\n\r\n", 1 << 30, c.method);
    a.Response->ReadHead(nullptr);
    EXPECT_EQ(a.Response->ContentLength(), 0);
    EXPECT_EQ(a.Body(), "");
  }
  // An interim 100 Continue is skipped.
  TMemoryAnswer c("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 2);
  c.Response->ReadHead(nullptr);
  EXPECT_EQ(c.Response->StatusNumber(), 201);
  EXPECT_EQ(c.Body(), "ok");
}

TEST(HttpResponse, HostileAnswersGiveClearErrors) {
  // Long enough to pass the limits for the status line, a header line and a chunk size line alike.
  const std::string hugeLine(20000, 'a');
  std::string manyHeaders;
  for (int i = 0; i < 300; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  // The two overflow rows need numbers that do not fit: twenty nines exceed the largest signed
  // 64-bit value, about 9.2e18, and sixteen f digits would turn into -1 there. The unending header
  // line has no line end at all, so the limit must apply while the line is still being gathered.
  struct Case {
    const char* name;
    std::string answer;
    const char* message;
  } cases[] = {
      {"huge status line", "HTTP/1.1 200 " + hugeLine + "\r\n\r\n", "Protocol error: status line is too long"},
      {"huge header line", "HTTP/1.1 200 OK\r\nX-Big: " + hugeLine + "\r\n\r\n",
       "Protocol error: header line is too long"},
      {"unending header line", "HTTP/1.1 200 OK\r\nX-Big: " + hugeLine, "Protocol error: header line is too long"},
      {"too many headers", "HTTP/1.1 200 OK\r\n" + manyHeaders + "\r\n", "Protocol error: too many header lines"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "Protocol error: invalid Content-Length"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "Protocol error: invalid Content-Length"},
      {"negative chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabcde\r\n0\r\n\r\n",
       "Protocol error: invalid chunk size"},
      {"overflowing chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab",
       "Protocol error: invalid chunk size"},
      {"chunk size with a sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nabcde\r\n0\r\n\r\n",
       "Protocol error: invalid chunk size"},
      {"huge chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + hugeLine + "\r\n",
       "Protocol error: chunk size line is too long"},
      {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
       "Protocol error: message length is invalid"},
      {"chunk without CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n",
       "Protocol error: message is invalid"},
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "Protocol error: message length is invalid"},
  };
  for (int32_t piece : {1 << 30, 1, 4096})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(piece));
      TMemoryAnswer a(c.answer, piece);
      try {
        // Some rows fail in the head and others only in the body, so both calls stand in the same
        // try block.
        a.Response->ReadHead(nullptr);
        a.Body();
        FAIL();
      } catch (const HttpException& e) {
        EXPECT_EQ(ResponseU8(e.Message()), c.message);
        // The answers announce status 200, but the code is 0, because the fault lies in the
        // protocol and not in the status.
        EXPECT_EQ(e.Code(), 0);
      }
    }
}

TEST(HttpResponse, WholeBodyReadsHaveALimit) {
  TMemoryAnswer a("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x'), 1 << 30);
  a.Response->ReadHead(nullptr);
  // The limit is set after the head is read and still holds for the body read that follows.
  a.Response->MaxBodySize = 65536;
  try {
    a.Response->ReadAsString();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Message(), u"Protocol error: the response body is larger than 65536 bytes");
  }
  TMemoryAnswer b("HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x'), 1 << 30);
  b.Response->ReadHead(nullptr);
  b.Response->MaxBodySize = 65536;
  // The limit is inclusive: a body of exactly 65536 bytes passes.
  EXPECT_EQ(b.Body().size(), 65536u);
}

// After the answer is freed, its connection stays usable only when it stands
// exactly at the end of the answer.
TEST(HttpResponse, ConnectionIsKeptOnlyAtTheEndOfAnAnswer) {
  // A small unread rest is read away when the response is freed, and the connection is kept. With
  // 2000000 bytes left it is given up instead. A body without a length ends only with the close,
  // so nothing remains to be used again.
  struct Case {
    const char* name;
    std::string answer;
    bool readBody;
    bool usable;
  } cases[] = {
      {"length, body unread", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, true},
      {"chunked, body unread", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
       true},
      {"unknown length", "HTTP/1.1 200 OK\r\n\r\nabc", true, false},
      {"large unread rest", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'r'), false,
       false},
      {"body longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryAnswer a(c.answer, 1 << 30);
    a.Response->ReadHead(nullptr);
    if (c.readBody) {
      // For the answer that is too long only the three announced bytes are delivered. The "def"
      // behind them would be taken for the start of the next answer, so that connection must not
      // be reused.
      EXPECT_EQ(a.Body(), "abc");
    }
    // Freeing the response is the step under test, as this is where the fate of the connection is
    // decided. The reference held by the test makes the check on the next line possible.
    a.Response.reset();
    EXPECT_EQ(a.Connection->IsValid(), c.usable);
  }
}

}  // namespace
}  // namespace jvo
