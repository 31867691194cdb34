#include "transport/http_request.h"

#include <algorithm>

#include "foundation/base64.h"
#include "foundation/cancellation_token.h"
#include "foundation/cr_functions.h"
#include "foundation/encoding.h"
#include "foundation/utility_exceptions.h"
#include "rtl/format.h"
#include "rtl/sync.h"
#include "transport/connection_pool.h"
#include "transport/http_date.h"
#include "transport/http_parser.h"

namespace jvo {

namespace {

bool HasBody(TScRequestMethod m) {
  return m == rmOPTIONS || m == rmPOST || m == rmPUT || m == rmDELETE || m == rmTRACE || m == rmPATCH;
}

bool HasControl(StringView s) {
  return std::any_of(s.begin(), s.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

String BasicAuth(const String& User, const String& Password) {
  TBytes raw = Encoding::Default()->GetBytes(StringView(User + u":" + Password));
  TBytes encoded = TBase64::Encode(raw);
  std::fill(raw.begin(), raw.end(), uint8_t(0));
  return u"Basic " + Encoding::Default()->GetString(encoded);
}

// RFC 3986 appendix B: the five components of a URI reference.
struct TUriParts {
  bool HasScheme = false, HasAuthority = false, HasQuery = false, HasFragment = false;
  String Scheme, Authority, Path, Query, Fragment;
};

TUriParts SplitUri(const String& s) {
  TUriParts u;
  size_t pos = 0;
  size_t colon = s.find_first_of(u":/?#");
  if (colon != String::npos && colon > 0 && s[colon] == u':') {
    u.HasScheme = true;
    u.Scheme = s.substr(0, colon);
    pos = colon + 1;
  }
  if (s.compare(pos, 2, u"//") == 0) {
    u.HasAuthority = true;
    size_t end = s.find_first_of(u"/?#", pos + 2);
    if (end == String::npos) end = s.size();
    u.Authority = s.substr(pos + 2, end - pos - 2);
    pos = end;
  }
  size_t end = s.find_first_of(u"?#", pos);
  if (end == String::npos) end = s.size();
  u.Path = s.substr(pos, end - pos);
  pos = end;
  if (pos < s.size() && s[pos] == u'?') {
    u.HasQuery = true;
    end = s.find(u'#', pos);
    if (end == String::npos) end = s.size();
    u.Query = s.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  if (pos < s.size() && s[pos] == u'#') {
    u.HasFragment = true;
    u.Fragment = s.substr(pos + 1);
  }
  return u;
}

// RFC 3986 section 5.2.4.
String RemoveDotSegments(String in) {
  String out;
  while (!in.empty()) {
    if (in.compare(0, 3, u"../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, u"./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, u"/./") == 0) {
      in.erase(0, 2);
    } else if (in == u"/.") {
      in = u"/";
    } else if (in.compare(0, 4, u"/../") == 0 || in == u"/..") {
      in = in.size() == 3 ? String(u"/") : in.substr(3);
      size_t last = out.rfind(u'/');
      out.erase(last == String::npos ? 0 : last);
    } else if (in == u"." || in == u"..") {
      in.clear();
    } else {
      size_t next = in.find(u'/', in[0] == u'/' ? 1 : 0);
      if (next == String::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

String MergePaths(const TUriParts& base, const String& ref) {
  if (base.HasAuthority && base.Path.empty()) return u"/" + ref;
  size_t last = base.Path.rfind(u'/');
  return last == String::npos ? ref : base.Path.substr(0, last + 1) + ref;
}

}  // namespace

String ResolveReference(const String& Base, const String& Reference) {
  TUriParts b = SplitUri(Base), r = SplitUri(Reference), t;
  if (r.HasScheme) {
    t = r;
    t.Path = RemoveDotSegments(r.Path);
  } else {
    if (r.HasAuthority) {
      t.HasAuthority = true;
      t.Authority = r.Authority;
      t.Path = RemoveDotSegments(r.Path);
      t.HasQuery = r.HasQuery;
      t.Query = r.Query;
    } else {
      if (r.Path.empty()) {
        t.Path = b.Path;
        t.HasQuery = r.HasQuery ? true : b.HasQuery;
        t.Query = r.HasQuery ? r.Query : b.Query;
      } else {
        t.Path = RemoveDotSegments(r.Path[0] == u'/' ? r.Path : MergePaths(b, r.Path));
        t.HasQuery = r.HasQuery;
        t.Query = r.Query;
      }
      t.HasAuthority = b.HasAuthority;
      t.Authority = b.Authority;
    }
    t.HasScheme = b.HasScheme;
    t.Scheme = b.Scheme;
  }
  t.HasFragment = r.HasFragment;
  t.Fragment = r.Fragment;
  String s;
  if (t.HasScheme) s += t.Scheme + u":";
  if (t.HasAuthority) s += u"//" + t.Authority;
  s += t.Path;
  if (t.HasQuery) s += u"?" + t.Query;
  if (t.HasFragment) s += u"#" + t.Fragment;
  return s;
}

// ---------------------------------------------------------------- request

TCRHttpWebRequest::TCRHttpWebRequest(const String& URL) : FRequestUri(URL), FAddress(URL) {}

TCRHttpWebRequest::~TCRHttpWebRequest() {
  if (FSecureConnection != nullptr) FSecureConnection->Release();
  std::fill(FSendBuffer.begin(), FSendBuffer.end(), uint8_t(0));
}

void TCRHttpWebRequest::CheckNotExecuted() const {
  if (FSecureConnection != nullptr || FExecuting)
    throw HttpException(u"The operation is not allowed when the request is executed");
}

void TCRHttpWebRequest::SetRequestUri(const String& Value) {
  CheckNotExecuted();
  FRequestUri = Value;
  FAddress = Value;
}

void TCRHttpWebRequest::SetReadWriteTimeout(int32_t Value) {
  if (Value == FReadWriteTimeout) return;
  CheckNotExecuted();
  FReadWriteTimeout = Value;
}

void TCRHttpWebRequest::SetCachePolicy(const TScRequestCachePolicy* Value) {
  CheckNotExecuted();
  FCachePolicy.Assign(Value);
}
void TCRHttpWebRequest::SetCredentials(const TScNetworkCredential* Value) {
  CheckNotExecuted();
  FCredentials.Assign(Value);
}
void TCRHttpWebRequest::SetProtocolVersion(const TScVersion* Value) {
  CheckNotExecuted();
  FProtocolVersion.Assign(Value);
}
void TCRHttpWebRequest::SetProxy(const TScWebProxy* Value) {
  CheckNotExecuted();
  FProxy.Assign(Value);
}
void TCRHttpWebRequest::SetSSLOptions(const TSSLOptions* Value) {
  CheckNotExecuted();
  FSSLOptions.Assign(Value);
}
void TCRHttpWebRequest::SetHeaders(const TScWebHeaderCollection& Value) {
  CheckNotExecuted();
  FHeaders.Assign(Value);
}
void TCRHttpWebRequest::SetHeadersText(const String& Value) {
  CheckNotExecuted();
  FHeaders.SetText(Value);
}
void TCRHttpWebRequest::SetRequestStream(TStream* Value) {
  CheckNotExecuted();
  FRequestStream = Value;
}
void TCRHttpWebRequest::SetAllowedStatuses(TScHttpStatusCodes Value) {
  CheckNotExecuted();
  FAllowedStatuses = Value;
}

bool TCRHttpWebRequest::IsSecure() const { return FSecureConnection != nullptr && FSecureConnection->GetIsSecure(); }

void TCRHttpWebRequest::Abort() {
  if (FSecureConnection != nullptr) FSecureConnection->Abort();
}

void TCRHttpWebRequest::DropConnection() {
  TScSecureConnection* c = FSecureConnection;
  FSecureConnection = nullptr;
  if (c == nullptr) return;
  try {
    c->Disconnect();
  } catch (...) {
    c->Release();
    throw;
  }
  c->Release();
}

void TCRHttpWebRequest::Disconnect() {
  FSendBuffer.clear();
  DropConnection();
}

void TCRHttpWebRequest::WriteBuffer(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (FSendChunked) throw HttpException(u"You can not write buffered data when SendChunked is set");
  if (Count > 0) FSendBuffer.insert(FSendBuffer.end(), Buffer + Offset, Buffer + Offset + Count);
}

void TCRHttpWebRequest::WriteBuffer(const TBytes& Data) { WriteBuffer(Data.data(), 0, int32_t(Data.size())); }

void TCRHttpWebRequest::WriteData(TStream* Stream) {
  if (FSendChunked) throw HttpException(u"You can not write buffered data when SendChunked is set");
  int64_t rest = Stream->GetSize() - Stream->GetPosition();
  TBytes data(size_t(std::max<int64_t>(rest, 0)));
  if (!data.empty()) Stream->ReadBuffer(data.data(), int64_t(data.size()));
  FSendBuffer = std::move(data);
}

TBytes TCRHttpWebRequest::ReadBuffer() const {
  TBytes copy = FSendBuffer;
  if (FContentLength >= 0 && int64_t(copy.size()) > FContentLength) copy.resize(size_t(FContentLength));
  return copy;
}

int32_t TCRHttpWebRequest::Read(void* pv, uint32_t cb, uint32_t* pcbRead) {
  int64_t n = std::min<int64_t>(cb, int64_t(FSendBuffer.size()));
  if (FContentLength >= 0) n = std::min(n, FContentLength);
  if (n > 0 && pv != nullptr) std::copy_n(FSendBuffer.data(), size_t(n), static_cast<uint8_t*>(pv));
  if (pcbRead != nullptr) *pcbRead = uint32_t(n);
  return 0;
}

int32_t TCRHttpWebRequest::Write(const void* pv, uint32_t cb, uint32_t* pcbWritten) {
  if (FSendChunked) throw HttpException(u"You can not write buffered data when SendChunked is set");
  if (pcbWritten != nullptr) *pcbWritten = cb;
  if (pv != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(pv);
    FSendBuffer.insert(FSendBuffer.end(), p, p + cb);
  }
  return 0;
}

void TCRHttpWebRequest::CheckBeforeSend() const {
  if ((FMethod == rmGET || FMethod == rmHEAD) && (FContentLength >= 0 || FSendChunked))
    throw HttpException(Format(u"Cannot send a content-body with the %s verb-type", RequestMethodName(FMethod)));
  if ((FMethod == rmPOST || FMethod == rmPUT) && FContentLength == -1 && !FSendChunked)
    throw HttpException(u"ContentLength must be set for POST or PUT requests");
  if (FSendChunked) {
    if (FRequestStream == nullptr && !OnGetNextChunkData)
      throw HttpException(u"RequestStream must be assigned when SendChunked is set");
    if (!FSendBuffer.empty()) throw HttpException(u"Buffered data should not be wrote when SendChunked is set");
  } else {
    if (FRequestStream != nullptr) throw HttpException(u"SendChunked must be set when RequestStream is assigned");
    if (FContentLength > 0 && int64_t(FSendBuffer.size()) < FContentLength)
      throw HttpException(u"You must write ContentLength bytes to the request buffer before calling GetResponse");
    if (!FTransferEncoding.empty()) throw HttpException(u"SendChunked must be set when TransferEncoding is set");
  }
}

void TCRHttpWebRequest::ParseAddress() {
  String user, password;
  TScHttpParser::ParseURL(FAddress, FScheme, user, password, FNetworkLocation, FPort, FPath, FResource, FParameters,
                          FQuery, FFragment);
  if (FScheme.empty()) FScheme = u"http:";
  if (!FPort.empty()) {
    FPortNo = StrToIntStrict(FPort.substr(1));
    if (FPortNo < 1 || FPortNo > 65535) throw HttpException(u"Invalid port: " + FPort.substr(1));
  } else {
    FPortNo = StrToIntStrict(DefaultPort(FScheme));
  }
  if (HasControl(FNetworkLocation)) throw HttpException(u"Invalid character in the host name");
  if (!user.empty() || !password.empty()) {
    FCredentials.UserName = user;
    FCredentials.Password = password;
    FCredentialsOrigin = Origin();
    WipeString(password);
  }
}

String TCRHttpWebRequest::Origin() const {
  return LowerCase(FScheme) + u"//" + LowerCase(FNetworkLocation) + u":" + IntToStr(FPortNo);
}

String TCRHttpWebRequest::ConnectHost() const {
  const String& h = FNetworkLocation;
  if (h.size() >= 2 && h.front() == u'[' && h.back() == u']') return h.substr(1, h.size() - 2);
  return h;
}

String TCRHttpWebRequest::RequestTarget() const {
  if (FMethod == rmCONNECT) return FNetworkLocation + u":" + IntToStr(FPortNo);
  // The fragment is for the client alone (RFC 3986 section 3.5).
  String target = FPath + FResource + FParameters + FQuery;
  std::replace(target.begin(), target.end(), u' ', u'+');
  if (HasControl(target)) throw HttpException(u"Invalid character in the request target");
  return target;
}

String TCRHttpWebRequest::HeaderLines() const {
  String s;
  auto add = [&s](const String& name, const String& value) {
    CheckHeaderText(name, value);
    s += name + u": " + value + u"\r\n";
  };
  add(u"Host", FHost.empty() ? FNetworkLocation + FPort : FHost);
  const bool tunnel = FMethod == rmCONNECT && FOldMethod != rmCONNECT;
  if (tunnel) {
    // Meant for the proxy alone: never sent inside the tunnel.
    add(u"Proxy-Connection", u"Keep-Alive");
    add(u"Port", IntToStr(FPortNo));
    const TScNetworkCredential& pc = FProxy.Credentials();
    if (!pc.UserName.empty() && !pc.Password.empty()) add(u"Proxy-Authorization", BasicAuth(pc.UserName, pc.Password));
  } else {
    if (FCachePolicy.Level == clNoCacheNoStore) {
      add(u"Cache-Control", u"no-store,no-cache");
      add(u"Pragma", u"no-cache");
    } else if (FCachePolicy.Level == clReload) {
      add(u"Cache-Control", u"no-cache");
      add(u"Pragma", u"no-cache");
    }
    const String origin = Origin();
    if (!FCredentials.UserName.empty() && !FCredentials.Password.empty() &&
        (FCredentialsOrigin.empty() || FCredentialsOrigin == origin))
      add(u"Authorization", BasicAuth(FCredentials.UserName, FCredentials.Password));
    if (!FUpgrade.empty()) add(u"Upgrade", FUpgrade);
    if (!FConnection.empty()) add(u"Connection", FConnection);
    if (FDate != 0) add(u"Date", HttpDateToStr(FDate));
    if (!FTransferEncoding.empty()) add(u"Transfer-Encoding", FTransferEncoding);
    if (!FAccept.empty()) add(u"Accept", FAccept);
    if (!FExpect.empty()) add(u"Expect", FExpect);
    if (!FFrom.empty()) add(u"From", FFrom);
    if (FIfModifiedSince != 0) add(u"If-Modified-Since", HttpDateToStr(FIfModifiedSince));
    if (!FRange.empty()) add(u"Range", FRange);
    if (!FReferer.empty()) add(u"Referer", FReferer);
    if (!FCookies.empty() && (FCookiesOrigin.empty() || FCookiesOrigin == origin)) {
      String joined;
      for (size_t i = 0; i < FCookies.size(); ++i) {
        const String& item = FCookies[i];
        if (i > 0) joined += u";";
        if (item.find_first_of(u";\"") != String::npos) {
          joined += u"\"";
          for (char16_t c : item) {
            if (c == u'"') joined += u'"';
            joined += c;
          }
          joined += u"\"";
        } else {
          joined += item;
        }
      }
      add(u"Cookie", joined);
    }
    if (HasBody(FMethod)) {
      if (!FContentType.empty()) add(u"Content-Type", FContentType);
      if (FContentLength >= 0 && !FSendChunked) add(u"Content-Length", IntToStr(FContentLength));
    }
    for (int i = 0; i < FHeaders.Count(); ++i) add(FHeaders.GetKey(i), FHeaders.GetValue(i));
  }
  if (!FUserAgent.empty()) add(u"User-Agent", FUserAgent);
  return s;
}

void TCRHttpWebRequest::SendHead(TScCancellationToken* Token) {
  String head = RequestMethodName(FMethod) + u" " + RequestTarget() + u" HTTP/" + FProtocolVersion.ToString() +
                u"\r\n" + FHeaders.ToString() + u"\r\n";
  UTF8String bytes = StringToUtf8(head);
  FSecureConnection->Write(reinterpret_cast<const uint8_t*>(bytes.data()), 0, int32_t(bytes.size()));
  if (Token != nullptr) Token->ThrowIfCancellationRequested();
}

void TCRHttpWebRequest::SendBlock(const uint8_t* Data, int32_t Count, TScCancellationToken* Token) {
  if (BeforeSendData) {
    bool cancel = false;
    BeforeSendData(this, FContentWrote, FContentLength, cancel);
    if (cancel) throw OperationCanceledException(u"Data sending canceled");
  }
  FSecureConnection->Write(Data, 0, Count);
  FContentWrote += Count;
  if (Token != nullptr) Token->ThrowIfCancellationRequested();
}

void TCRHttpWebRequest::SendBody(TScCancellationToken* Token) {
  if (!HasBody(FMethod)) return;
  FContentWrote = 0;
  if (!FSendChunked) {
    while (FContentWrote < FContentLength) {
      int64_t block = FContentLength - FContentWrote;
      if (FSendBlockSize > 0) block = std::min<int64_t>(block, FSendBlockSize);
      block = std::min<int64_t>(block, int64_t(1) << 30);
      SendBlock(FSendBuffer.data() + FContentWrote, int32_t(block), Token);
    }
    return;
  }
  FBodyStreamSent = true;
  TBytes chunkBuffer;
  if (FRequestStream != nullptr) {
    int64_t size = FSendBlockSize > 0 ? FSendBlockSize : FContentLength > 0 ? FContentLength : 32768;
    chunkBuffer.resize(size_t(std::min<int64_t>(size, int64_t(1) << 30)));
  }
  static const uint8_t kCrLf[2] = {13, 10};
  while (FContentLength == -1 || FContentWrote < FContentLength) {
    const uint8_t* data = nullptr;
    int32_t count = 0;
    if (FRequestStream == nullptr) {
      OnGetNextChunkData(this, data, count);
    } else {
      int64_t want = int64_t(chunkBuffer.size());
      if (FContentLength >= 0) want = std::min(want, FContentLength - FContentWrote);
      count = int32_t(FRequestStream->Read(chunkBuffer.data(), want));
      data = chunkBuffer.data();
    }
    if (count <= 0 || data == nullptr) break;
    FSecureConnection->WriteLine(IntToHex(uint64_t(count), 1));
    SendBlock(data, count, Token);
    FSecureConnection->Write(kCrLf, 0, 2);
  }
  static const uint8_t kLast[5] = {'0', 13, 10, 13, 10};
  FSecureConnection->Write(kLast, 0, 5);
}

void TCRHttpWebRequest::Wait(int32_t Seconds, TScCancellationToken* Token) {
  uint32_t ms = uint32_t(Seconds) * 1000;
  if (Token != nullptr)
    Token->Delay(ms);
  else
    Sleep(ms);
}

// One call of GetResponse: the retries and redirects so far, whether the
// connection comes from the pool, and the body of an error answer (kept for
// the exception that reports it).
struct TCRHttpWebRequest::TExchange {
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::now();
  int32_t Retries = 0;
  int32_t Redirects = 0;
  bool Pooled = false;
  String ErrorText;
};

TScSecureConnectionParameters TCRHttpWebRequest::ConnectionParameters(bool Secure) const {
  const bool viaProxy = !FProxy.Address.empty();
  TScSecureConnectionParameters params;
  params.ConnectionGroupName = FConnectionGroupName;
  const bool literal6 = FNetworkLocation.size() >= 2 && FNetworkLocation.front() == u'[';
  params.Hostname = viaProxy ? FProxy.Address : ConnectHost();
  params.Port = viaProxy ? FProxy.Port : FPortNo;
  params.IPVersion = !viaProxy && literal6 && FIPVersion == ivIPv4 ? ivIPv6 : FIPVersion;
  params.Timeout = FReadWriteTimeout;
  params.IsSecure = Secure;
  params.SSLOptions().Assign(&FSSLOptions);
  params.IOHandler = IOHandler != nullptr ? IOHandler : GetDefaultSecureIOHandler();
  if (viaProxy) params.TunnelTarget = FNetworkLocation + u":" + IntToStr(FPortNo);
  return params;
}

void TCRHttpWebRequest::AcquireConnection(TCRHttpWebResponse& Response, bool Secure, bool Pooled,
                                          TScCancellationToken* Token,
                                          std::chrono::steady_clock::time_point Deadline) {
  JVO_ASSERT(FSecureConnection == nullptr, u"Common\\Source\\CRHttp");
  const TScSecureConnectionParameters params = ConnectionParameters(Secure);
  if (Pooled) {
    FSecureConnection = TScConnectionPoolManager::GetConnection(params);
    FSecureConnection->AddRef();
    FSecureConnection->SetReadWriteTimeout(FReadWriteTimeout);
  } else {
    auto fresh = std::make_unique<TScSecureConnection>();
    fresh->CreateVio(params);
    FSecureConnection = fresh.release();
  }
  if (FTotalTimeout > 0)
    FSecureConnection->SetDeadline(Deadline, FTotalTimeout);
  else
    FSecureConnection->ClearDeadline();
  Response.SetConnection(FSecureConnection);
  Response.FStatusCode = 0;
  if (Token != nullptr) Token->ThrowIfCancellationRequested();
  if (FSecureConnection->IsConnected()) return;
  FSecureConnection->Connect();
  if (Token != nullptr) Token->ThrowIfCancellationRequested();
  if (!FProxy.Address.empty() && FMethod != rmCONNECT) OpenTunnel(Response, Token);
}

void TCRHttpWebRequest::OpenTunnel(TCRHttpWebResponse& Response, TScCancellationToken* Token) {
  FOldMethod = FMethod;
  FMethod = rmCONNECT;
  try {
    SendHead(Token);
    Response.FMethod = rmCONNECT;
    Response.ReadHead(Token);
  } catch (...) {
    FMethod = FOldMethod;
    throw;
  }
  FMethod = FOldMethod;
}

void TCRHttpWebRequest::SendRequest(TCRHttpWebResponse& Response, bool Secure, bool Pooled,
                                    TScCancellationToken* Token) {
  Response.FStatusCode = 0;
  if (Secure) FSecureConnection->SetIsSecure(true);
  FOldMethod = FMethod;
  try {
    if (FBodyStreamSent && HasBody(FMethod) && FSendChunked)
      throw HttpException(u"The request body stream was already sent and cannot be sent again");
    if (FSendChunked && FTransferEncoding.empty()) FTransferEncoding = u"chunked";
    SendHead(Token);
    SendBody(Token);
    if (AfterSendRequest) AfterSendRequest(this);
    if (OnConnected) OnConnected(this);
    Response.FMethod = FMethod;
    Response.ReadHead(Token);
  } catch (const SocketException&) {
    if (!Pooled) throw;
    Response.FStatusCode = 504;  // a stale pooled connection: try again on a new one
  }
}

void TCRHttpWebRequest::WaitBeforeRetry(const TCRHttpWebResponse& Response, TExchange& Exchange,
                                        TScCancellationToken* Token) {
  const int32_t status = Response.FStatusCode;
  if (++Exchange.Retries > MaxRetries) throw HttpException(status, Response.FStatusDescription);
  if (status == 503) {
    if (Response.FRetryAfter <= 0) throw HttpException(status, Response.FStatusDescription);
    Wait(std::min(Response.FRetryAfter, MaxRetryAfterSeconds), Token);
  } else {
    Wait(Exchange.Retries, Token);
  }
}

void TCRHttpWebRequest::FollowRedirect(const TCRHttpWebResponse& Response, TExchange& Exchange) {
  const int32_t status = Response.FStatusCode;
  const String& location = Response.FLocation;
  if (++Exchange.Redirects > FMaximumAutomaticRedirections)
    throw HttpException(status, u"Too many redirections: more than " + IntToStr(FMaximumAutomaticRedirections));
  if (location.empty() || location == FAddress) throw HttpException(status, Response.FStatusDescription);
  String target = ResolveReference(FAddress, location);
  String rest = target;
  String scheme = TScHttpParser::ParseScheme(rest);
  if (!SameText(scheme, u"http:") && !SameText(scheme, u"https:") && !SameText(scheme, u"ws:") &&
      !SameText(scheme, u"wss:"))
    throw HttpException(status, u"Unsupported redirect location: " + location);
  const String from = Origin();
  FAddress = target;
  if (!Response.FCookies.empty()) {
    FCookies = Response.FCookies;
    FCookiesOrigin = from;  // set by the server that redirected
  }
  if (FMethod == rmCONNECT) FMethod = rmGET;
}

void TCRHttpWebRequest::RaiseErrorStatus(TCRHttpWebResponse& Response, TExchange& Exchange) {
  if (Response.FContentLength > 0 || Response.FChunked) {
    // The error text is a message, not a download: at most 1 MB of it.
    const int64_t limit = Response.MaxBodySize;
    Response.MaxBodySize = std::min<int64_t>(limit, int64_t(1) << 20);
    Exchange.ErrorText = Response.ReadAsString();
    Response.MaxBodySize = limit;
  }
  throw HttpException(Response.FStatusCode, Response.FStatusDescription, Exchange.ErrorText);
}

bool TCRHttpWebRequest::AnswerIsFinal(TCRHttpWebResponse& Response, TExchange& Exchange,
                                      TScCancellationToken* Token) {
  const int32_t status = Response.FStatusCode;
  if (status >= 502 && status <= 504) {
    WaitBeforeRetry(Response, Exchange, Token);
    return false;
  }
  if ((status >= 300 && status <= 303) || status == 307) {
    FollowRedirect(Response, Exchange);
    return false;
  }
  if (status == 401 && OnAuthenticationNeeded) {
    OnAuthenticationNeeded(this);
  } else if (status >= 400 && !FAllowedStatuses.Contains(HttpStatusCode(status))) {
    RaiseErrorStatus(Response, Exchange);
  }
  return true;
}

void TCRHttpWebRequest::HandOverConnection(bool Pooled) {
  if (FKeepAlive && !Pooled) return;
  // The answer holds the connection until its body is read; a pooled one
  // goes back to its pool from there.
  TScSecureConnection* c = FSecureConnection;
  FSecureConnection = nullptr;
  c->Release();
}

void TCRHttpWebRequest::FailExchange(std::unique_ptr<TCRHttpWebResponse>& Response, const String& ErrorText) {
  String message;
  try {
    throw;
  } catch (const Exception& e) {
    message = e.Message();
  } catch (const std::exception& e) {
    message = Utf8ToString(e.what());
  }
  bool ownHttpError = false;
  try {
    throw;
  } catch (const HttpException& e) {
    ownHttpError = e.Code() != 0;
  } catch (...) {
    // Not an HTTP error of this request: ownHttpError stays false.
  }
  FExecuting = false;
  FStatusCode = Response->FStatusCode;
  FStatusDescription = !Response->FStatusDescription.empty() ? Response->FStatusDescription : message;
  try {
    DropConnection();
  } catch (const std::exception&) {
    // The original failure is the one to report.
  }
  Response.reset();
  if (OnConnected) OnConnected(this);
  // A failure met after an error or redirect status becomes that status's
  // HttpException; after a success status (a broken body, a hostile head)
  // the failure itself is the news.
  if (FStatusCode >= 300 && !ownHttpError) throw HttpException(FStatusCode, FStatusDescription, ErrorText);
  throw;
}

std::unique_ptr<TCRHttpWebResponse> TCRHttpWebRequest::GetResponse(TScCancellationToken* Token) {
  CheckNotExecuted();
  CheckBeforeSend();
  FStatusCode = 0;
  FStatusDescription.clear();
  TExchange exchange;
  exchange.Deadline += std::chrono::seconds(FTotalTimeout > 0 ? FTotalTimeout : 0);
  auto response = std::make_unique<TCRHttpWebResponse>();
  FExecuting = true;
  FBodyStreamSent = false;
  FCredentialsOrigin.clear();
  FCookiesOrigin.clear();
  try {
    for (bool first = true;; first = false) {
      if (BeforeSendRequest) BeforeSendRequest(this);
      ParseAddress();
      if (first) {
        // What the caller set belongs to the address it asked for.
        if (FCredentialsOrigin.empty()) FCredentialsOrigin = Origin();
        FCookiesOrigin = Origin();
      }
      const bool secure = SameText(FScheme, u"https:") || SameText(FScheme, u"wss:");
      FSSLOptions.IdentityDNSName = ConnectHost();
      exchange.Pooled = !FConnectionGroupName.empty() && FKeepAlive;
      AcquireConnection(*response, secure, exchange.Pooled, Token, exchange.Deadline);
      // A tunnel the proxy refused leaves its answer to be handled below.
      if (response->FStatusCode == 0 || response->FStatusCode == 200)
        SendRequest(*response, secure, exchange.Pooled, Token);
      if (AnswerIsFinal(*response, exchange, Token)) break;
      DropConnection();
      response->ReleaseConnection();
    }
    HandOverConnection(exchange.Pooled);
    if (OnConnected) OnConnected(this);
    response->FResponseUri = FAddress;
    FExecuting = false;
    return response;
  } catch (...) {
    FailExchange(response, exchange.ErrorText);
  }
}

}  // namespace jvo
