// TCRHttpWebResponse: the answer to an HTTP request. ReadHead (called by the
// request) reads the status line and the header block from the connection;
// the body is then served in the framing the server chose: a Content-Length,
// chunks (RFC 9112 section 7.1), or, with neither, everything until the
// server closes the connection.
//
// Outside bytes are not trusted:
//  - the status line may hold 8 KB, a header or trailer line 16 KB, a
//    chunk-size line 4 KB, and a head (headers plus trailers) 256 lines;
//    beyond that HttpException "Protocol error: ... is too long" / "too many
//    header lines";
//  - the status is three digits (100..999), else "Protocol error: invalid
//    status line"; a status line without a reason phrase keeps its status;
//  - Content-Length and chunk sizes are unsigned (decimal / hexadecimal),
//    bounded so that no sum can overflow, else "Protocol error: invalid
//    Content-Length" / "Protocol error: invalid chunk size";
//  - a body that ends before its announced length raises "Protocol error:
//    message length is invalid" (nothing truncated is reported as complete);
//    a receive error while reading a body raises the transport's
//    SocketException;
//  - HEAD answers, 1xx, 204 and 304 answers and a 2xx answer to CONNECT have
//    no body whatever their headers say; interim 1xx answers other than 101
//    are skipped;
//  - ReadAsString and ReadAsBytes refuse a body larger than MaxBodySize
//    (64 MB unless the caller sets it) with "Protocol error: the response
//    body is larger than <n> bytes"; ReadToStream has no limit.
//
// Destroying the response consumes the rest of a body of known length or a
// chunked body (up to 1 MB; a larger rest is not downloaded and the
// connection is given up instead; after a read of the body failed nothing
// more is read, so a time-out is not waited for twice), then gives a pooled connection back to
// its pool only when the connection is positioned exactly at the end of this
// answer: after a body of unknown length, a failed read, or with bytes
// beyond the body, the connection is disconnected instead.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/stream.h"
#include "rtl/datetime.h"
#include "rtl/ustring.h"
#include "transport/http_exception.h"
#include "transport/http_headers.h"
#include "transport/http_values.h"
#include "transport/secure_connection.h"

namespace jvo {

class TScCancellationToken;

enum TScRequestMethod : uint8_t { rmGET, rmHEAD, rmOPTIONS, rmPOST, rmPUT, rmDELETE, rmTRACE, rmCONNECT, rmPATCH };

// RequestMethodName: "GET", "HEAD", ... as written in the request line.
String RequestMethodName(TScRequestMethod Method);

class TCRHttpWebResponse {
 public:
  static constexpr int32_t MaxStatusLine = 8192;
  static constexpr int32_t MaxHeaderLine = 16384;
  static constexpr int32_t MaxChunkLine = 4096;
  static constexpr int32_t MaxHeaderLines = 256;

  TCRHttpWebResponse();
  ~TCRHttpWebResponse();
  TCRHttpWebResponse(const TCRHttpWebResponse&) = delete;
  TCRHttpWebResponse& operator=(const TCRHttpWebResponse&) = delete;

  // ReadBuffer: one body read into Buffer + Offset (null Buffer: discard);
  // at most the rest of one chunk; 0 at the end of the body.
  int32_t ReadBuffer(uint8_t* Buffer, int32_t Offset, int32_t Count);
  String ReadAsString();
  TBytes ReadAsBytes();
  int64_t ReadToStream(TStream* Stream);
  void Abort();
  String GetResponseHeader(const String& HeaderName) const;
  bool WaitForData(int32_t MillisecondsTimeout);
  // Sequential-stream form: Read returns 0 (success), Write 1 (nothing written).
  int32_t Read(void* pv, uint32_t cb, uint32_t* pcbRead);
  int32_t Write(const void* pv, uint32_t cb, uint32_t* pcbWritten);

  int64_t ContentLength() const { return FContentLength; }
  const std::vector<String>& Cookies() const { return FCookies; }
  const TScWebResponseHeaderCollection& Headers() const { return FHeaders; }
  TScRequestMethod Method() const { return FMethod; }
  const TScVersion& ProtocolVersion() const { return FProtocolVersion; }
  const String& ResponseUri() const { return FResponseUri; }
  const String& StatusDescription() const { return FStatusDescription; }
  int32_t StatusNumber() const { return FStatusCode; }
  TScHttpStatusCode StatusCode() const { return HttpStatusCode(FStatusCode); }
  const String& Location() const { return FLocation; }
  int32_t RetryAfter() const { return FRetryAfter; }
  bool Chunked() const { return FChunked; }
  String ContentEncoding() const { return FirstHeader(u"Content-Encoding"); }
  String ContentType() const { return FirstHeader(u"Content-Type"); }
  String Server() const { return FirstHeader(u"Server"); }
  TDateTime LastModified() const;
  bool IsSecure() const;

  int64_t MaxBodySize = int64_t(64) << 20;

  // ReadHead: reads the answer head from the connection (the request calls
  // it for every pass; tests and the fuzz target call it over memory).
  // SetConnection: the connection the answer is read from (one reference
  // added; the previous one released). SetMethod: the method answered.
  void ReadHead(TScCancellationToken* CancellationToken);
  void SetConnection(TScSecureConnection* Value);
  void SetMethod(TScRequestMethod Value) { FMethod = Value; }

 private:
  friend class TCRHttpWebRequest;
  friend class TScHttpWebResponseHelper;
  void ReadOneHead(TScCancellationToken* CancellationToken);
  String ReadHeadLine(TScCancellationToken* CancellationToken, int32_t MaxLength, const char16_t* What);
  void ReadTrailers();
  // ReadBodyPart: ReadBuffer's work; ReadBuffer notes its failures.
  int32_t ReadBodyPart(uint8_t* Buffer, int32_t Offset, int32_t Count);
  int32_t ReadFromConnection(uint8_t* Buffer, int32_t Offset, int32_t Count);
  void ReadChunkEnd();
  void ReadWhole(TBytes& Out);
  String FirstHeader(const char16_t* Name) const;
  void ReleaseConnection();

  std::vector<String> FCookies;
  TScWebResponseHeaderCollection FHeaders{this};
  TScRequestMethod FMethod = rmGET;
  TScVersion FProtocolVersion;
  String FLocation;
  int32_t FStatusCode = 0;
  String FStatusDescription;
  String FResponseUri;
  int32_t FRetryAfter = 0;
  int64_t FContentLength = -1;
  int64_t FContentRead = 0;
  bool FChunked = false;
  bool FReadFailed = false;
  int32_t FHeaderLines = 0;
  TBytes FTmpBuf;
  TScSecureConnection* FSecureConnection = nullptr;
};

// TScHttpWebResponseHelper: reaches the connection behind a response; neither
// function changes a reference count.
class TScHttpWebResponseHelper {
 public:
  static TScSecureConnection* GetSecureConnection(TCRHttpWebResponse* Obj) { return Obj->FSecureConnection; }
  static void SetSecureConnection(TCRHttpWebResponse* Obj, TScSecureConnection* Value) {
    Obj->FSecureConnection = Value;
  }
};

}  // namespace jvo
