// TCRHttpWebRequest: the HTTP/1.1 client request. It holds a URL, the
// request's header values, an optional body (buffered in memory, or sent in
// chunks from a stream or an event), credentials, an HTTP proxy and
// timeouts. GetResponse connects (through the connection pool when a
// connection group is named and KeepAlive is on), opens a CONNECT tunnel
// through the proxy when one is set, sends the head and the body, reads the
// answer head and follows redirects and retries until it has a final
// answer, which it returns (the caller owns it).
//
// Redirects (300-303, 307; the limit is MaximumAutomaticRedirections, past
// which HttpException "Too many redirections: more than N" is raised with
// the last redirect's status) go to the Location resolved against the
// current address by RFC 3986 section 5.2. 304 is an answer like any other, and 305/306 are returned as they
// are (a 305 never changes the proxy). 502 and 504 are retried after 1, 2,
// ... seconds, a 503 after its Retry-After seconds (at most
// MaxRetryAfterSeconds; without Retry-After it raises); ten retries at most.
// Waits use the cancellation token when one is given. Statuses of 400 or more
// raise HttpException with the status, the reason text and the error body,
// unless they are in AllowedStatuses (their body is then left unread for the
// caller), or a 401 meets OnAuthenticationNeeded.
//
// What the request will not send:
//  - a header name or value, a host or a target holding CR, LF or another
//    control character (HttpException "Invalid character in ...");
//  - the URL's fragment (it never leaves the client);
//  - the proxy's headers (Proxy-Authorization, Proxy-Connection, Port)
//    anywhere but in the CONNECT request to the proxy;
//  - Authorization and Cookie to another origin (scheme, host and port) than
//    the one the credentials or cookies were given for, so they do not
//    follow a redirect to another host or from https to http;
//  - a body stream a second time: a redirect or retry that would have to
//    resend a consumed chunked body raises HttpException "The request body
//    stream was already sent and cannot be sent again".
//
// Secure requests (https:, wss:) need an IOHandler that provides the
// secure channel (TCRIOHandler): the request's own, else the default one
// the TLS library registers (GetDefaultSecureIOHandler); without any the
// connection fails with "Secure connection is not available". The SSL options travel with the
// connection parameters and are part of the pool key.
//
// Time: a connect and each read wait at most ReadWriteTimeout seconds, and
// the whole exchange (the heads of every redirect and retry, and the
// answer's body, read through the response) ends within TotalTimeout
// seconds of GetResponse's start: a read after that raises SocketException
// "The exchange took longer than its time limit of N s", so a server that
// drips its answer cannot hold the caller without bound.
//
// Whatever fails inside GetResponse, the connection is given up, the answer
// freed, and StatusCode / StatusDescription keep the last status and its
// text. A failure met after an error or redirect status (300 or more) is
// raised as HttpException with that status; other failures (a hostile head,
// a broken body after 200, a socket error) pass on as they are.
//
// A request serves one exchange at a time. While GetResponse runs, and after
// it as long as the request holds a kept-alive connection that is not
// pooled, setters and GetResponse raise HttpException "The operation is not
// allowed when the request is executed" until Disconnect. A pooled
// connection is held by the returned response alone, which gives it back to
// the pool when it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/stream.h"
#include "rtl/datetime.h"
#include "transport/http_exception.h"
#include "transport/http_headers.h"
#include "transport/http_response.h"
#include "transport/http_values.h"
#include "transport/secure_connection.h"

namespace jvo {

class TScCancellationToken;
class TCRHttpWebRequest;

using TScHttpNotifyEvent = std::function<void(TCRHttpWebRequest* Sender)>;
using TScOnGetNextChunkDataEvent =
    std::function<void(TCRHttpWebRequest* Sender, const uint8_t*& Buffer, int32_t& Count)>;
using TScBeforeSendDataEvent =
    std::function<void(TCRHttpWebRequest* Sender, int64_t Offset, int64_t Count, bool& Cancel)>;

class TCRHttpWebRequest {
 public:
  static constexpr int32_t MaxRetryAfterSeconds = 30;
  static constexpr int32_t MaxRetries = 10;

  explicit TCRHttpWebRequest(const String& URL);
  ~TCRHttpWebRequest();
  TCRHttpWebRequest(const TCRHttpWebRequest&) = delete;
  TCRHttpWebRequest& operator=(const TCRHttpWebRequest&) = delete;

  std::unique_ptr<TCRHttpWebResponse> GetResponse(TScCancellationToken* CancellationToken = nullptr);
  void Abort();
  void Disconnect();
  void WriteBuffer(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  void WriteBuffer(const TBytes& Data);
  void WriteData(TStream* Stream);
  TBytes ReadBuffer() const;
  void SetAllowedStatuses(TScHttpStatusCodes Value);
  const TScHttpStatusCodes& AllowedStatuses() const { return FAllowedStatuses; }
  int32_t Read(void* pv, uint32_t cb, uint32_t* pcbRead);
  int32_t Write(const void* pv, uint32_t cb, uint32_t* pcbWritten);

#define JVO_HTTP_PROP(Type, Name)                \
  const Type& Name() const { return F##Name; }   \
  void Set##Name(const Type& Value) {            \
    CheckNotExecuted();                          \
    F##Name = Value;                             \
  }
  JVO_HTTP_PROP(String, Accept)
  JVO_HTTP_PROP(String, Connection)
  JVO_HTTP_PROP(String, ConnectionGroupName)
  JVO_HTTP_PROP(String, ContentType)
  JVO_HTTP_PROP(String, Expect)
  JVO_HTTP_PROP(String, From)
  JVO_HTTP_PROP(String, Host)
  JVO_HTTP_PROP(String, Range)
  JVO_HTTP_PROP(String, Referer)
  JVO_HTTP_PROP(String, TransferEncoding)
  JVO_HTTP_PROP(String, Upgrade)
  JVO_HTTP_PROP(String, UserAgent)
  JVO_HTTP_PROP(int64_t, ContentLength)
  JVO_HTTP_PROP(TDateTime, Date)
  JVO_HTTP_PROP(TDateTime, IfModifiedSince)
  JVO_HTTP_PROP(bool, KeepAlive)
  JVO_HTTP_PROP(bool, SendChunked)
  JVO_HTTP_PROP(TScRequestMethod, Method)
  JVO_HTTP_PROP(TIPVersion, IPVersion)
  JVO_HTTP_PROP(int32_t, MaximumAutomaticRedirections)
  JVO_HTTP_PROP(int32_t, SendBlockSize)
  JVO_HTTP_PROP(std::vector<String>, Cookies)
#undef JVO_HTTP_PROP

  const String& RequestUri() const { return FRequestUri; }
  void SetRequestUri(const String& Value);
  int32_t ReadWriteTimeout() const { return FReadWriteTimeout; }
  void SetReadWriteTimeout(int32_t Value);
  int32_t TotalTimeout() const { return FTotalTimeout; }
  void SetTotalTimeout(int32_t Value) {
    CheckNotExecuted();
    FTotalTimeout = Value;
  }
  const TScRequestCachePolicy& CachePolicy() const { return FCachePolicy; }
  void SetCachePolicy(const TScRequestCachePolicy* Value);
  const TScNetworkCredential& Credentials() const { return FCredentials; }
  void SetCredentials(const TScNetworkCredential* Value);
  const TScVersion& ProtocolVersion() const { return FProtocolVersion; }
  void SetProtocolVersion(const TScVersion* Value);
  const TScWebProxy& Proxy() const { return FProxy; }
  void SetProxy(const TScWebProxy* Value);
  const TSSLOptions& SSLOptions() const { return FSSLOptions; }
  void SetSSLOptions(const TSSLOptions* Value);
  TScWebRequestHeaderCollection& Headers() { return FHeaders; }
  void SetHeaders(const TScWebHeaderCollection& Value);
  String HeadersText() const { return FHeaders.GetText(); }
  void SetHeadersText(const String& Value);
  TStream* RequestStream() const { return FRequestStream; }
  void SetRequestStream(TStream* Value);

  const String& Address() const { return FAddress; }
  bool IsSecure() const;
  TScHttpStatusCode StatusCode() const { return HttpStatusCode(FStatusCode); }
  int32_t StatusNumber() const { return FStatusCode; }
  const String& StatusDescription() const { return FStatusDescription; }
  // HeaderLines: the header block of the request head being sent.
  String HeaderLines() const;

  TScHttpNotifyEvent OnConnected;
  TScHttpNotifyEvent OnAuthenticationNeeded;
  TScHttpNotifyEvent BeforeSendRequest;
  TScHttpNotifyEvent AfterSendRequest;
  TScBeforeSendDataEvent BeforeSendData;
  TScOnGetNextChunkDataEvent OnGetNextChunkData;
  TCRIOHandler* IOHandler = nullptr;  // not owned

 private:
  void CheckNotExecuted() const;
  void CheckBeforeSend() const;
  void ParseAddress();
  String Origin() const;
  String ConnectHost() const;
  String RequestTarget() const;
  void SendHead(TScCancellationToken* Token);
  void SendBody(TScCancellationToken* Token);
  void SendBlock(const uint8_t* Data, int32_t Count, TScCancellationToken* Token);
  void DropConnection();
  void Wait(int32_t Seconds, TScCancellationToken* Token);

  // The steps of GetResponse. AcquireConnection takes a pooled or fresh
  // connection, connects it and opens the proxy tunnel; SendRequest sends
  // the head and body and reads the answer's head; AnswerIsFinal waits
  // before a retry, follows a redirect (both false) or raises an error
  // status; HandOverConnection leaves the connection to the answer;
  // FailExchange records a failure, gives the connection up and raises.
  struct TExchange;
  TScSecureConnectionParameters ConnectionParameters(bool Secure) const;
  void AcquireConnection(TCRHttpWebResponse& Response, bool Secure, bool Pooled, TScCancellationToken* Token,
                         std::chrono::steady_clock::time_point Deadline);
  void OpenTunnel(TCRHttpWebResponse& Response, TScCancellationToken* Token);
  void SendRequest(TCRHttpWebResponse& Response, bool Secure, bool Pooled, TScCancellationToken* Token);
  bool AnswerIsFinal(TCRHttpWebResponse& Response, TExchange& Exchange, TScCancellationToken* Token);
  void WaitBeforeRetry(const TCRHttpWebResponse& Response, TExchange& Exchange, TScCancellationToken* Token);
  void FollowRedirect(const TCRHttpWebResponse& Response, TExchange& Exchange);
  [[noreturn]] void RaiseErrorStatus(TCRHttpWebResponse& Response, TExchange& Exchange);
  void HandOverConnection(bool Pooled);
  [[noreturn]] void FailExchange(std::unique_ptr<TCRHttpWebResponse>& Response, const String& ErrorText);

  String FAccept;
  TScRequestCachePolicy FCachePolicy;
  String FConnection;
  String FConnectionGroupName;
  int64_t FContentLength = -1;
  String FContentType;
  std::vector<String> FCookies;
  TScNetworkCredential FCredentials;
  TDateTime FDate = 0;
  String FExpect;
  String FFrom;
  TScWebRequestHeaderCollection FHeaders{this};
  String FHost;
  TDateTime FIfModifiedSince = 0;
  bool FKeepAlive = true;
  TScRequestMethod FMethod = rmGET;
  TScRequestMethod FOldMethod = rmGET;
  TScVersion FProtocolVersion{1, 1};
  TScWebProxy FProxy;
  String FRange;
  int32_t FReadWriteTimeout = 15;
  int32_t FTotalTimeout = 120;
  String FReferer;
  String FRequestUri;
  String FTransferEncoding;
  String FUpgrade;
  String FUserAgent;
  TIPVersion FIPVersion = ivIPv4;
  int32_t FMaximumAutomaticRedirections = 50;
  int64_t FContentWrote = 0;
  bool FSendChunked = false;
  int32_t FSendBlockSize = 32768;
  int32_t FStatusCode = 0;
  String FStatusDescription;
  TScHttpStatusCodes FAllowedStatuses;
  TStream* FRequestStream = nullptr;
  TBytes FSendBuffer;
  TSSLOptions FSSLOptions;
  TScSecureConnection* FSecureConnection = nullptr;
  bool FExecuting = false;
  bool FBodyStreamSent = false;
  String FAddress;
  String FScheme, FPort, FQuery, FResource, FParameters, FPath, FFragment, FNetworkLocation;
  int32_t FPortNo = 0;
  // The origins that the credentials and the cookies belong to.
  String FCredentialsOrigin;
  String FCookiesOrigin;
};

// ResolveReference: the target URI of Reference relative to Base (RFC 3986
// section 5.2.2, with remove_dot_segments of 5.2.4).
String ResolveReference(const String& Base, const String& Reference);

}  // namespace jvo
