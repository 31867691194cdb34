/*
 * Parses the head of an HTTP answer from a connection and then hands out its body. ReadHead must
 * run first: it fills the status and headers and decides how the body is delimited, which
 * FContentLength, FContentRead and FChunked record. The body readers, and the draining in the
 * destructor, go through ReadBuffer, which advances those fields and remembers a failure. That
 * state finally tells the destructor whether the connection can go back to the pool or must be
 * closed.
 */
#include "transport/http_response.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/cancellation_token.h"
#include "foundation/socket_exception.h"
#include "foundation/encoding.h"
#include "rtl/format.h"
#include "transport/http_date.h"
#include "transport/http_parser.h"

namespace jvo {

namespace {
// Indexed by TScRequestMethod, so the order must match the enum, with rmPATCH last.
constexpr const char16_t* kMethodNames[] = {u"GET", u"HEAD", u"OPTIONS", u"POST", u"PUT",
                                            u"DELETE", u"TRACE", u"CONNECT", u"PATCH"};
// Body lengths stay below 2^62, so a length plus a chunk size never overflows.
constexpr int64_t kMaxBodyLength = int64_t(1) << 62;
// What freeing an answer reads of an unread body at most.
constexpr int64_t kDrainBudget = int64_t(1) << 20;

[[noreturn]] void ProtocolError(const String& What) { throw HttpException(u"Protocol error: " + What); }

// Accepts 1 to 16 hex digits and leaves Value untouched on failure. The limit is tested before the
// multiplication, so v cannot overflow: with Max 255, "FF" passes, while the last digit of "100"
// finds v = 16 above 255 / 16 = 15 and fails.
bool TryParseHex(StringView s, int64_t Max, int64_t& Value) {
  if (s.empty() || s.size() > 16) return false;
  int64_t v = 0;
  for (char16_t c : s) {
    int d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return false;
    if (v > (Max - d) / 16) return false;
    v = v * 16 + d;
  }
  Value = v;
  return true;
}
}  // namespace

String RequestMethodName(TScRequestMethod Method) {
  return Method <= rmPATCH ? String(kMethodNames[Method]) : String();
}

TCRHttpWebResponse::TCRHttpWebResponse() = default;

// A body of unknown length (FContentLength -1, not chunked) skips the draining and is always
// disconnected, since only the connection's end would mark where it stops.
TCRHttpWebResponse::~TCRHttpWebResponse() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  if (FSecureConnection == nullptr) return;
  bool reusable = false;
  try {
    // After a failed read (a time-out, a broken connection) the rest is
    // not waited for again.
    if (!FReadFailed && (FContentLength >= 0 || FChunked)) {
      // The rest of the answer is read only while it is small: freeing an
      // answer must not download a large body nobody wants. Beyond the
      // budget the connection is given up instead.
      int64_t budget = kDrainBudget;
      int32_t n;
      while (budget > 0 && (n = ReadBuffer(nullptr, 0, int32_t(std::min<int64_t>(budget, 65536)))) > 0) budget -= n;
      // FChunked is cleared by the last chunk, so if it is still set the body has a rest. Bytes
      // already buffered or waiting would be taken for the start of the next answer, so they rule
      // out reuse too.
      reusable = !FChunked && FContentRead >= FContentLength && FSecureConnection->BufferedCount() == 0 &&
                 FSecureConnection->IsValid() && !FSecureConnection->WaitForData(0);
    }
  } catch (const std::exception&) {
    reusable = false;  // a connection whose answer was not read to its end cannot carry another
  }
  try {
    if (reusable)
      FSecureConnection->TryReturnToPool();
    else
      FSecureConnection->Disconnect();
  } catch (const std::exception&) {
    // Giving the connection up never fails the destruction.
  }
  ReleaseConnection();
}

void TCRHttpWebResponse::SetConnection(TScSecureConnection* Value) {
  // The new reference is taken before the old one is released, so setting the connection already
  // held cannot free it in between.
  if (Value != nullptr) Value->AddRef();
  ReleaseConnection();
  FSecureConnection = Value;
}

void TCRHttpWebResponse::ReleaseConnection() {
  TScSecureConnection* c = FSecureConnection;
  FSecureConnection = nullptr;
  if (c != nullptr) c->Release();
}

String TCRHttpWebResponse::ReadHeadLine(TScCancellationToken* Token, int32_t MaxLength, const char16_t* What) {
  try {
    return FSecureConnection->ReadLine(Token, MaxLength);
  } catch (const ELineTooLong&) {
    ProtocolError(String(What) + u" is too long");
  }
}

// Leftover buffered bytes are dropped before the first status line is read. 101 ends the loop
// although it is below 200, because it is the final answer to an upgrade. Each pass resets the
// head fields, so headers of an interim answer do not mix with those of the real one.
void TCRHttpWebResponse::ReadHead(TScCancellationToken* Token) {
  FSecureConnection->ClearBuffer();
  for (;;) {
    ReadOneHead(Token);
    // Interim answers (100 Continue, 102, 103) precede the real one.
    if (FStatusCode >= 100 && FStatusCode < 200 && FStatusCode != 101) continue;
    break;
  }
}

void TCRHttpWebResponse::ReadOneHead(TScCancellationToken* Token) {
  FStatusCode = 0;
  FStatusDescription.clear();
  FRetryAfter = 0;
  // -1 stands for an unknown length: the body then runs until the connection ends.
  FContentLength = -1;
  FContentRead = 0;
  FChunked = false;
  FLocation.clear();
  FHeaders.Clear();
  FHeaderLines = 0;

  String line = ReadHeadLine(Token, MaxStatusLine, u"status line");
  if (line.size() < 5 || UpperCase(StringView(line).substr(0, 5)) != u"HTTP/") throw HttpException(u"Unknown protocol");
  // "HTTP/1.1 404 Not Found" gives sp = 8, version "1.1", rest "404 Not Found", then status 404
  // and description "Not Found". The description may be missing, the three-digit number may not.
  size_t sp = line.find(u' ', 5);
  String version = TrimControls(StringView(line).substr(5, sp == String::npos ? String::npos : sp - 5));
  FProtocolVersion.Parse(version);
  String rest = sp == String::npos ? String() : line.substr(sp + 1);
  size_t sp2 = rest.find(u' ');
  StringView number = StringView(rest).substr(0, sp2);
  int64_t status;
  if (number.size() != 3 || !TryParseDecimal(number, 999, status) || status < 100)
    ProtocolError(u"invalid status line");
  FStatusCode = int32_t(status);
  FStatusDescription = sp2 == String::npos ? String() : rest.substr(sp2 + 1);

  for (;;) {
    String h = TrimControls(ReadHeadLine(Token, MaxHeaderLine, u"header line"));
    if (h.empty()) break;
    // The count runs on in ReadTrailers, so headers and trailers share one limit.
    if (++FHeaderLines > MaxHeaderLines) ProtocolError(u"too many header lines");
    String key, value;
    TScHttpParser::ParseKeyValue(h, key, value);
    FHeaders.Add(key, value);
  }

  FCookies.clear();
  String cookie;
  if (FHeaders.TryGetValue(u"Set-Cookie", cookie) && !cookie.empty())
    FCookies = TScHttpParser::ParseTokens(cookie, u';');
  FHeaders.TryGetValue(u"Location", FLocation);
  String retry;
  int64_t seconds;
  // Only a plain number of seconds is taken; any value TryParseDecimal refuses leaves FRetryAfter
  // at 0.
  if (FHeaders.TryGetValue(u"Retry-After", retry) && TryParseDecimal(retry, std::numeric_limits<int32_t>::max(), seconds))
    FRetryAfter = int32_t(seconds);

  String te, cl;
  // Transfer-Encoding takes precedence, and Content-Length is then not looked at. For a chunked
  // body FContentLength starts at 0 and grows by each chunk's size.
  if (FHeaders.TryGetValue(u"Transfer-Encoding", te)) {
    if (TScHttpParser::FindToken(u"chunked", te, u',') >= 0) {
      FChunked = true;
      FContentLength = 0;
    }
  } else if (FHeaders.TryGetValue(u"Content-Length", cl)) {
    int64_t length;
    if (!TryParseDecimal(cl, kMaxBodyLength, length)) ProtocolError(u"invalid Content-Length");
    FContentLength = length;
  }
  // These answers have no body whatever their headers say. A HEAD answer may announce
  // Content-Length 500 with no byte following, and a read would wait for them; after a successful
  // CONNECT the next bytes belong to the tunnel.
  bool noBody = FMethod == rmHEAD || FStatusCode < 200 || FStatusCode == 204 || FStatusCode == 304 ||
                (FMethod == rmCONNECT && FStatusCode < 300);
  if (noBody) {
    FChunked = false;
    FContentLength = 0;
  }
}

void TCRHttpWebResponse::ReadTrailers() {
  for (;;) {
    String h = TrimControls(ReadHeadLine(nullptr, MaxHeaderLine, u"trailer line"));
    if (h.empty()) return;
    if (++FHeaderLines > MaxHeaderLines) ProtocolError(u"too many header lines");
    String key, value;
    TScHttpParser::ParseKeyValue(h, key, value);
    FHeaders.Add(key, value);
  }
}

// With a known length (for a chunked body, the end of the current chunk) it reads until Count is
// filled, and Count is first cut to what remains: 60 of 100 bytes read leaves at most 40. With an
// unknown length it returns what has arrived.
int32_t TCRHttpWebResponse::ReadFromConnection(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  TScSecureConnection* c = FSecureConnection;
  if (c == nullptr || !c->IsValid()) return 0;
  const bool known = FContentLength >= 0;
  if (known) {
    if (FContentRead >= FContentLength) return 0;
    Count = int32_t(std::min<int64_t>(Count, FContentLength - FContentRead));
  }
  int32_t n = 0;
  int32_t buffered = c->BufferedCount();
  if (buffered > 0) n = c->Read(Buffer, Offset, std::min(Count, buffered));
  // For an unknown length only the first read may block; further ones need data already waiting,
  // so a caller gets a slow body piece by piece.
  while (n < Count && (n == 0 || known || c->WaitForData(0))) {
    int32_t r = c->Read(Buffer, Offset + n, Count - n);
    if (r <= 0) break;
    n += r;
  }
  FContentRead += n;
  if (n < Count) {
    TCRVio* vio = c->Vio();
    // With an unknown length, bytes already received are returned first, and the error is raised
    // only when there are none.
    if (vio != nullptr && vio->LastErrorCode() != 0 && (known || n == 0)) c->RaiseLastError();
    if (known) ProtocolError(u"message length is invalid");
  }
  return n;
}

void TCRHttpWebResponse::ReadChunkEnd() {
  // The CR LF behind the chunk data; it may arrive in pieces.
  int32_t have = FSecureConnection->BufferedCount();
  while (have < 2) {
    int32_t now = FSecureConnection->CheckForDataOnSource(2, -1);
    if (now <= have) break;
    have = now;
  }
  uint8_t crlf[2] = {0, 0};
  if (have < 2 || FSecureConnection->Read(crlf, 0, 2) != 2 || crlf[0] != 13 || crlf[1] != 10) {
    // FContentRead equals FContentLength here, so with FChunked off a later read returns 0 instead
    // of parsing stray bytes as a chunk size.
    FChunked = false;
    ProtocolError(u"message is invalid");
  }
}

int32_t TCRHttpWebResponse::ReadBuffer(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  try {
    return ReadBodyPart(Buffer, Offset, Count);
  } catch (const std::exception&) {
    // The destructor checks this flag and does not drain after a failure.
    FReadFailed = true;
    throw;
  }
}

// Serves at most one chunk per call. For chunks of 5 and 3 bytes FContentLength goes 0, 5, 8;
// whenever FContentRead catches up, a new size line is due. The zero chunk clears FChunked, and
// later calls return 0 because both counters are equal.
int32_t TCRHttpWebResponse::ReadBodyPart(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!FChunked) return ReadFromConnection(Buffer, Offset, Count);
  if (FSecureConnection == nullptr || Count <= 0) return 0;
  if (FContentRead == FContentLength) {
    String line;
    try {
      line = ReadHeadLine(nullptr, MaxChunkLine, u"chunk size line");
    } catch (const HttpException&) {
      throw;
    } catch (const SocketException&) {
      throw;  // a time-out or a transport failure keeps its own text
    } catch (const Exception&) {
      // The stream ended cleanly (a TLS close_notify, a FIN) where the next
      // chunk was due: the body is cut short, which a reader must not take
      // for the whole.
      ProtocolError(u"the chunked body is incomplete: the connection ended before its last chunk");
    }
    // Anything after ';' is a chunk extension and is ignored: "1A;name=x" is a chunk of 26 bytes.
    // The limit passed to TryParseHex is what the earlier chunks leave of kMaxBodyLength.
    String sizeText = TrimControls(TScHttpParser::NthWord(line, u';', 1));
    int64_t size = 0;
    if (!line.empty() && !TryParseHex(sizeText, kMaxBodyLength - FContentLength, size))
      ProtocolError(u"invalid chunk size");
    if (size == 0) {
      FChunked = false;
      ReadTrailers();
      return 0;
    }
    FContentLength += size;
  }
  int32_t n = ReadFromConnection(Buffer, Offset, Count);
  // The CR LF is consumed along with the chunk's last byte, so the next call starts right at a
  // size line.
  if (FContentRead == FContentLength) ReadChunkEnd();
  return n;
}

// Overwrites Out from its start and trims it to the bytes read. The size limit is checked after
// each read, so the buffer may briefly exceed it. The offset is cast to int32_t, so MaxBodySize
// must fit in that type.
void TCRHttpWebResponse::ReadWhole(TBytes& Out) {
  int64_t total = 0;
  for (;;) {
    if (int64_t(Out.size()) - total < 1024) Out.resize(Out.size() + 32768);
    int32_t room = int32_t(std::min<int64_t>(int64_t(Out.size()) - total, std::numeric_limits<int32_t>::max()));
    int32_t n = ReadBuffer(Out.data(), int32_t(total), room);
    if (n <= 0) break;
    total += n;
    if (total > MaxBodySize)
      ProtocolError(Format(u"the response body is larger than %d bytes", int64_t(MaxBodySize)));
  }
  Out.resize(size_t(total));
}

// Returns only what earlier reads left of the body. Decoding waits for the last byte, so a UTF-8
// character split between two reads stays whole.
String TCRHttpWebResponse::ReadAsString() {
  FTmpBuf.clear();
  ReadWhole(FTmpBuf);
  String s = Encoding::UTF8()->GetString(FTmpBuf);
  FTmpBuf.clear();
  return s;
}

TBytes TCRHttpWebResponse::ReadAsBytes() {
  TBytes out;
  ReadWhole(out);
  return out;
}

// Copies through a fixed buffer without the MaxBodySize limit of ReadWhole, so it suits large
// bodies. The buffer is kept for the next call.
int64_t TCRHttpWebResponse::ReadToStream(TStream* Stream) {
  if (FTmpBuf.size() < 32768) FTmpBuf.resize(32768);
  int64_t total = 0;
  for (;;) {
    int32_t n = ReadBuffer(FTmpBuf.data(), 0, int32_t(FTmpBuf.size()));
    Stream->WriteBuffer(FTmpBuf.data(), std::max(n, 0));
    if (n <= 0) break;
    total += n;
  }
  return total;
}

void TCRHttpWebResponse::Abort() {
  if (FSecureConnection != nullptr) FSecureConnection->Abort();
}

// Raises when the header is absent, whereas FirstHeader returns an empty string.
String TCRHttpWebResponse::GetResponseHeader(const String& HeaderName) const {
  String value;
  if (!FHeaders.TryGetValue(HeaderName, value)) throw Exception(u"\"" + HeaderName + u"\" header field is not found");
  return value;
}

String TCRHttpWebResponse::FirstHeader(const char16_t* Name) const {
  String value;
  FHeaders.TryGetValue(Name, value);
  return value;
}

TDateTime TCRHttpWebResponse::LastModified() const {
  String value = FirstHeader(u"Last-Modified");
  return value.empty() ? 0 : HttpStrToDate(value);
}

bool TCRHttpWebResponse::IsSecure() const { return FSecureConnection != nullptr && FSecureConnection->GetIsSecure(); }

// The timeout matters only for a body of unknown length. Otherwise the answer comes from the
// counters, so true means that more is due, not that a read will return at once; a chunked body
// may have just its last chunk left.
bool TCRHttpWebResponse::WaitForData(int32_t MillisecondsTimeout) {
  if (FChunked || (FSecureConnection != nullptr && FSecureConnection->BufferedCount() > 0)) return true;
  if (FContentLength >= 0) return FContentRead < FContentLength;
  return FSecureConnection != nullptr && FSecureConnection->WaitForData(MillisecondsTimeout);
}

// The end of the body is reported as result 0 with *pcbRead 0; failures leave as exceptions, not
// as a result code.
int32_t TCRHttpWebResponse::Read(void* pv, uint32_t cb, uint32_t* pcbRead) {
  int32_t count = int32_t(std::min<uint32_t>(cb, uint32_t(std::numeric_limits<int32_t>::max())));
  int32_t n = ReadBuffer(static_cast<uint8_t*>(pv), 0, count);
  if (pcbRead != nullptr) *pcbRead = uint32_t(std::max(n, 0));
  return 0;
}

int32_t TCRHttpWebResponse::Write(const void* pv, uint32_t cb, uint32_t* pcbWritten) {
  (void)pv;
  (void)cb;
  // An answer cannot be written to: zero bytes are reported and the result is nonzero.
  if (pcbWritten != nullptr) *pcbWritten = 0;
  return 1;
}

}  // namespace jvo
