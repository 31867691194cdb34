/*
 * Makes TCP connections directly or through an HTTP-style proxy, binds and listens, accepts
 * connections, and moves bytes with recv and send. Connect and Bind both go through TryConnect,
 * which runs a connect attempt, adopts its socket under hLockSd and then applies the stored
 * timeouts and buffer sizes. An I/O call takes its own reference to the socket, waits within the
 * wait budget, and reports failure as a 0 result plus FLastError and FLastErrorCode. A listening
 * object needs Bind, then Listen, then Accept, and CreateNew wraps the accepted socket in a new
 * transport.
 */
#include "transport/cr_vio_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/encoding.h"
#include "transport/connect_attempt.h"
#include "transport/proxy_tunnel.h"
#include "transport/socket_error_text.h"

namespace jvo {

using transport_detail::CodeText;
using transport_detail::SocketErrorMessage;

// --- TCRVioTcp ----------------------------------------------------------

TCRVioTcp::TCRVioTcp() = default;

TCRVioTcp::TCRVioTcp(String Hostname, int32_t Port, TIPVersion IPVersion)
    : TCRVioSocket(std::move(Hostname), Port, IPVersion) {}

TCRVioTcp::TCRVioTcp(const TProxyOptions* ProxyOptions, String ProviderName, String Hostname, int32_t Port,
                     TIPVersion IPVersion)
    : TCRVioSocket(std::move(Hostname), Port, IPVersion), FProviderName(std::move(ProviderName)) {
  // Null leaves FProxyOptions as constructed. An empty Hostname in it is what Connect and
  // TryConnect take to mean that no proxy is used.
  if (ProxyOptions != nullptr) FProxyOptions.Assign(ProxyOptions);
}

// Called here rather than left to a base destructor, because once this body ends virtual calls no
// longer reach the overrides of this class.
TCRVioTcp::~TCRVioTcp() { DestroyTransport(); }

// Callable from another thread while TryConnect is still waiting: FPendingConnect is the only way
// to reach a connect whose socket has not been installed yet.
void TCRVioTcp::CloseSocket() {
  {
    // The scope ends before the base CloseSocket runs: that call changes state guarded by hLockSd,
    // and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> guard(hLockSd);
    if (FPendingConnect) FPendingConnect->Abandon();
  }
  TCRVioSocket::CloseSocket();
  std::lock_guard<std::mutex> guard(hLockSd);
  // AF_UNSPEC marks an address as unknown: RemoteSockAddr and LocalSockAddr then throw instead of
  // returning the addresses of a closed connection.
  FLocalSockAddr.ss_family = AF_UNSPEC;
  FRemoteSockAddr.ss_family = AF_UNSPEC;
}

// True when the attempt ended within the time, whether or not it succeeded; AdoptAttempt finds out
// which. AErrorDesc stays empty here, so TryConnect words the time-out itself.
bool TCRVioTcp::WaitForConnect(TConnector& AConnector, uint32_t AConnectionTimeoutMSec, String& AErrorDesc) {
  AErrorDesc.clear();
  return !AConnector.Wait(AConnectionTimeoutMSec);
}

// Moves the result of a finished attempt into this transport. Attempt.Lock is released before
// hLockSd is taken, so the two are never held together here. On every false return FLastError
// holds a text.
bool TCRVioTcp::AdoptAttempt(TConnectAttempt& Attempt) {
  TSocketRef sd;
  {
    std::lock_guard<std::mutex> guard(Attempt.Lock);
    if (!Attempt.Finished || Attempt.Abandoned) {
      // Ended by a Close while the connect was pending.
      FLastError = u"Socket was aborted";
      return false;
    }
    sd = std::move(Attempt.Socket);
  }
  FLastError = Attempt.LastError;
  FLastErrorCode = Attempt.LastErrorCode;
  if (!Attempt.Result || !sd) {
    if (FLastError.empty()) FLastError = u"Socket was aborted";
    return false;
  }
  std::lock_guard<std::mutex> guard(hLockSd);
  // A close may have come after the attempt finished but before its socket was installed. Testing
  // FAborted under the same lock as the installation keeps a closed transport from getting a live
  // socket.
  if (FAborted) {
    FLastError = u"Socket was aborted";
    return false;  // sd goes out of scope and closes
  }
  SetSocketLocked(std::move(sd));
  FRemoteSockAddr = Attempt.Addr;
  // An attempt that reports success but left an error text counts as failed; its socket is already
  // installed, and TryConnect releases it through CloseSocket.
  return FLastError.empty();
}

// Runs after the socket is installed, since values set earlier had no descriptor to go to.
void TCRVioTcp::ApplySocketSettings() {
  TSocketRef sd = AcquireSocket();
  if (!sd) return;
  if (FSendTimeout > 0) transport_detail::SetTimeoutOption(sd->Fd(), SO_SNDTIMEO, FSendTimeout);
  // Set even when 0, which for SO_RCVTIMEO means no limit; the send time-out is passed on only
  // when positive.
  transport_detail::SetTimeoutOption(sd->Fd(), SO_RCVTIMEO, FReceiveTimeout);
  // 8192 is the initial value of both buffer fields and is taken as unchanged: the system then
  // keeps its own buffer size. A value such as 65536 is passed on.
  if (FSendBuffer != 8192 && FSendBuffer > 0)
    transport_detail::SetIntOption(sd->Fd(), SOL_SOCKET, SO_SNDBUF, FSendBuffer);
  if (FReceiveBuffer != 8192) transport_detail::SetIntOption(sd->Fd(), SOL_SOCKET, SO_RCVBUF, FReceiveBuffer);
}

// Returns false, with the socket closed, when the attempt fails or times out; an exception also
// closes it before going on to the caller. FConnectMode must be set beforehand, as it decides
// which address is used.
bool TCRVioTcp::TryConnect() {
  if (HasSocket()) TCRVioSocket::CloseSocket();
  TCRVio::TryConnect();
  {
    std::lock_guard<std::mutex> guard(hLockSd);
    // Must follow the CloseSocket above, which marks the transport aborted; otherwise AdoptAttempt
    // would refuse the new socket.
    FAborted = false;
    FLocalSockAddr.ss_family = AF_UNSPEC;
    FRemoteSockAddr.ss_family = AF_UNSPEC;
  }
  FLastError.clear();
  FLastErrorCode = 0;
  FReadFailure.store(0);
  if (FHostName.empty()) FHostName = u"localhost";

  String host = FHostName;
  int32_t port = FPort;
  // Binding uses the local address and ignores the proxy. Otherwise a configured proxy replaces
  // host and port, and the real target travels only in the request Connect sends.
  if (FConnectMode == cmBind) {
    host = FBindAddress;
  } else if (!FProxyOptions.Hostname.empty()) {
    host = FProxyOptions.Hostname;
    port = FProxyOptions.Port;
  }

  auto attempt = std::make_shared<TConnectAttempt>(host, port, FIPVersion, FConnectMode);
  bool result = false;
  try {
    {
      std::lock_guard<std::mutex> guard(hLockSd);
      // FAborted was cleared above, so finding it set means another thread closed the transport in
      // between. Checking and publishing the attempt under one lock leaves no gap: a later
      // CloseSocket finds FPendingConnect.
      if (FAborted) attempt->Abandon();  // closed before we began
      FPendingConnect = attempt;
    }
    if (FConnectionTimeout > 0) {
      // Computed in 64 bits, as the product can exceed 32. For example, 2147483 seconds gives
      // 2147483000 ms and passes, while 2147484 seconds gives 2147484000 and is capped at
      // 2147483647.
      int64_t ms = int64_t(FConnectionTimeout) * 1000;
      if (ms >= (int64_t(1) << 31)) ms = 2147483647;
      TConnector connector(attempt);
      String desc;
      if (WaitForConnect(connector, uint32_t(ms), desc)) {
        result = AdoptAttempt(*attempt);
      } else {
        connector.Abandon();
        // With a proxy configured, the host named here is the proxy, since that is what did not
        // answer.
        FLastError = !desc.empty() ? desc : u"Cannot connect to server on host '" + host + u"': Connection timed out";
        result = false;
      }
    } else {
      // Without a time-out the attempt runs on the calling thread; CloseSocket from another thread
      // can still abandon it through FPendingConnect.
      attempt->Run();
      result = AdoptAttempt(*attempt);
    }
    {
      std::lock_guard<std::mutex> guard(hLockSd);
      FPendingConnect.reset();
    }
    // Kept inside the try so that an exception here also closes the new socket.
    if (result) ApplySocketSettings();
  } catch (...) {
    // A failure or a cancel of this thread (its forced unwind) while the
    // connect was pending: the attempt is abandoned here, so that its
    // connector thread and socket end at once rather than wait for the
    // kernel to give up on the connect.
    attempt->Abandon();
    {
      std::lock_guard<std::mutex> guard(hLockSd);
      FPendingConnect.reset();
    }
    // Called with hLockSd released, because CloseSocket locks it itself.
    CloseSocket();
    throw;
  }
  if (!result) CloseSocket();
  return result;
}

// With a proxy, success of TryConnect only means the proxy was reached: the request is then sent
// and the answer head read and checked before the link can carry data.
void TCRVioTcp::Connect() {
  FConnectMode = cmConnect;
  String request;
  if (!FProxyOptions.Hostname.empty()) {
    // Checked before anything goes out: a rejected host sends nothing.
    request = BuildProxyConnectRequest(FHostName.empty() ? String(u"localhost") : FHostName, FPort, FProviderName,
                                       FProxyOptions.Username, FProxyOptions.Password);
  }
  if (!TryConnect()) {
    if (FLastError.empty()) throw SocketException(u"Unknown socket error", 0);
    throw SocketException(FLastError, FLastErrorCode);
  }
  if (FProxyOptions.Hostname.empty()) return;

  // Uses the request built before connecting. The exchange goes through WriteNoWait and
  // ReadNoWait, so the wait budget and the socket time-outs apply to it too.
  TBytes bytes = Encoding::Default()->GetBytes(StringView(request));
  (void)WriteNoWait(bytes.data(), 0, int32_t(bytes.size()));
  String head = ReadProxyAnswerHead([this](uint8_t* buf, int32_t count) { return ReadNoWait(buf, 0, count); },
                                    [this] {
                                      // A proxy that hung up has no error text of its own.
                                      if (FLastError.empty()) throw SocketException(u"Unknown socket error", 0);
                                      throw SocketException(FLastError, FLastErrorCode);
                                    });
  CheckProxyAnswerHead(head);
}

namespace {
// RefuseInherited: a link opened by the parent process is not used by its
// child: the parent's session goes on undisturbed.
void RefuseInherited(const TSocketHandle& sd) {
  if (sd.Inherited()) throw SocketException(kInheritedLinkText, 0);
}
}  // namespace

// Makes one receive and may return fewer bytes than asked. A result of 0 is either the end of the
// stream, with FLastError empty, or a failure, with it filled; a missing or inherited socket
// throws instead.
int32_t TCRVioTcp::ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  TSocketRef sd = AcquireSocket();
  if (!sd) throw SocketException(u"Socket not connected", 0);
  RefuseInherited(*sd);
  if (!WaitWithinBudget(sd->Fd(), POLLIN)) {
    FLastErrorCode = EAGAIN;
    FLastError = SocketErrorMessage(u"Error on data reading from the connection", EAGAIN);
    return 0;
  }
  // The socket's receive time-out (SO_RCVTIMEO) counts from here.
  const int32_t timeout = FReceiveTimeout.load(std::memory_order_relaxed);
  // Taken once before the loop so that signals do not restart the limit: with a 30 second time-out
  // and a signal after 12, WaitAfterSignal has 18 seconds left.
  const TClock::time_point limitStart = timeout > 0 ? TClock::now() : TClock::time_point();
  ssize_t n;
  int recvErrno;
  for (;;) {
    const TClock::time_point start = BudgetNow();
    // A negative Count is turned into 0, because converted to size_t it would become a huge
    // length.
    n = ::recv(sd->Fd(), Buffer + Offset, size_t(Count > 0 ? Count : 0), 0);
    // Saved at once, since the clock and budget calls that follow may change errno.
    recvErrno = errno;
    ChargeBudget(start);
    if (n >= 0 || recvErrno != EINTR) break;
    if (!WaitAfterSignal(sd->Fd(), POLLIN, timeout, limitStart)) {
      // The code the kernel itself gives for an expired receive time-out, so callers see one kind
      // of time-out however it came about.
      recvErrno = EAGAIN;
      break;
    }
  }
  if (n < 0) {
    int code = recvErrno;
    // While the library unloads, failures are reported as a plain end of stream, with no error
    // text or code.
    if (!transport_detail::TransportUnloading()) {
      NoteReadFailure(code);
      FLastErrorCode = code;
      FLastError = SocketErrorMessage(u"Error on data reading from the connection", code);
    } else {
      FLastError.clear();
      FLastErrorCode = 0;
    }
    return 0;
  }
  // The error fields are written only when a call returns nothing (the only
  // case in which callers read them), so that a write from another thread
  // (a cancel while a read waits) does not race with a successful read.
  // The end of a stream that an earlier receive found reset is that reset
  // (a reset is reported once, and a read that got bytes before it returned
  // them instead).
  if (n == 0) {
    const int32_t failure = FReadFailure.load();
    if (failure != 0 && !transport_detail::TransportUnloading()) {
      FLastErrorCode = failure;
      FLastError = SocketErrorMessage(u"Error on data reading from the connection", failure);
    } else {
      FLastError.clear();
      FLastErrorCode = 0;
    }
  }
  return int32_t(n);
}

// Makes one send, which may take only part of the data, so the result can be less than Count.
// Failures return 0 with FLastError set, as in ReadNoWait, but are not kept in FReadFailure.
int32_t TCRVioTcp::WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  TSocketRef sd = AcquireSocket();
  if (!sd) throw SocketException(u"Socket not connected", 0);
  RefuseInherited(*sd);
  if (!WaitWithinBudget(sd->Fd(), POLLOUT)) {
    FLastErrorCode = EAGAIN;
    FLastError = SocketErrorMessage(u"Error on data writing to the connection", EAGAIN);
    return 0;
  }
  // The socket's send time-out (SO_SNDTIMEO, when set) counts from here.
  const int32_t timeout = FSendTimeout.load(std::memory_order_relaxed);
  const TClock::time_point limitStart = timeout > 0 ? TClock::now() : TClock::time_point();
  ssize_t n;
  int sendErrno;
  for (;;) {
    const TClock::time_point start = BudgetNow();
    // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE; without it the process
    // would get SIGPIPE, which by default ends it.
    n = ::send(sd->Fd(), Buffer + Offset, size_t(Count > 0 ? Count : 0), MSG_NOSIGNAL);
    sendErrno = errno;
    ChargeBudget(start);
    // A signal before the first byte went: nothing was sent, and the send
    // is made again (one after some bytes returns their count).
    if (n >= 0 || sendErrno != EINTR) break;
    if (!WaitAfterSignal(sd->Fd(), POLLOUT, timeout, limitStart)) {
      sendErrno = EAGAIN;
      break;
    }
  }
  if (n < 0) {
    int code = sendErrno;
    if (!transport_detail::TransportUnloading()) {
      FLastErrorCode = code;
      FLastError = SocketErrorMessage(u"Error on data writing to the connection", code);
    } else {
      FLastError.clear();
      FLastErrorCode = 0;
    }
    return 0;
  }
  if (n == 0) {
    FLastError.clear();
    FLastErrorCode = 0;
  }
  return int32_t(n);
}

int32_t TCRVioTcp::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // Turns a missing socket into a 0 result with an error text, where WriteNoWait would throw.
  if (!HasSocket()) {
    FLastErrorCode = 0;
    FLastError = u"Error on data writing to the connection: Invalid socket";
    return 0;
  }
  return TCRVio::Write(Buffer, Offset, Count);
}

// The result is a flag, not a byte count: 1 means WaitForData reported input without waiting,
// however much there is.
int32_t TCRVioTcp::GetAvailable() {
  if (!HasSocket()) throw SocketException(u"Socket not connected", 0);
  return WaitForData(0) ? 1 : 0;
}

void TCRVioTcp::Bind() {
  if (HasSocket()) throw SocketException(u"Socket error", 0);
  // The wildcard address accepts connections on all local interfaces; ivIPBoth takes the IPv6
  // form. It is stored in FBindAddress, from which TryConnect reads it.
  if (FBindAddress.empty()) FBindAddress = (FIPVersion == ivIPv6 || FIPVersion == ivIPBoth) ? u"::" : u"0.0.0.0";
  FConnectMode = cmBind;
  try {
    bool ok = TryConnect();
    // Restored on the normal path and in the catch, so that a later TryConnect does not bind
    // again.
    FConnectMode = cmConnect;
    if (!ok) {
      if (FLastError.empty()) throw SocketException(u"Unknown socket error", 0);
      throw SocketException(FLastError, FLastErrorCode);
    }
  } catch (...) {
    FConnectMode = cmConnect;
    throw;
  }
}

void TCRVioTcp::Listen(int32_t Backlog) {
  TSocketRef sd = AcquireSocket();
  if (!sd) throw SocketException(u"Socket not connected", 0);
  try {
    // Linger on, 5 seconds: a close may wait that long for unsent data.
    linger l{1, 5};
    (void)::setsockopt(sd->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (::listen(sd->Fd(), Backlog) != 0) {
      FLastErrorCode = errno;
      FLastError = SocketErrorMessage(u"Error on listening for incoming connection", FLastErrorCode);
      throw SocketException(FLastError, FLastErrorCode);
    }
    // Accept takes a connection under the lock of the process's sockets
    // (TSocketHandle::Accept): it must never wait there.
    const int flags = ::fcntl(sd->Fd(), F_GETFL);
    // The flags read before are kept and only O_NONBLOCK is added. With no connection waiting,
    // accept then fails with EAGAIN, which the loop in Accept answers by polling again.
    if (flags >= 0) (void)::fcntl(sd->Fd(), F_SETFL, flags | O_NONBLOCK);
  } catch (...) {
    // Drops this method's own reference first, so that it does not keep the descriptor open past
    // CloseSocket.
    sd.reset();
    CloseSocket();
    throw;
  }
}

// Blocks without a time limit until a connection is taken or accept fails for good. The waiting is
// done in poll, since the listening socket does not block, and sd keeps the handle alive for the
// whole loop.
void TCRVioTcp::Accept(TSocketRef& NewSd, sockaddr_storage& From) {
  TSocketRef sd = AcquireSocket();
  if (!sd) throw SocketException(u"Socket not connected", 0);
  for (;;) {
    pollfd pfd{sd->Fd(), POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno == EINTR) continue;
    std::memset(&From, 0, sizeof From);
    // Set anew on each pass because accept overwrites it. The family of the address stored by Bind
    // gives the room needed: 28 bytes for IPv6, otherwise 16.
    socklen_t len = GetSockAddrSize(reinterpret_cast<const sockaddr*>(&FRemoteSockAddr));
    int code = 0;
    NewSd = TSocketHandle::Accept(sd->Fd(), reinterpret_cast<sockaddr*>(&From), &len, code);
    if (NewSd) return;
    // Another taker was first, or the peer gave up before it was taken.
    if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EINTR) continue;
    FLastErrorCode = code;
    FLastError = SocketErrorMessage(u"Error on accepting of incoming connection attempt", FLastErrorCode);
    throw SocketException(FLastError, FLastErrorCode);
  }
}

// Called on the listening object. The new transport skips the connect steps, so its socket and
// peer address are installed here by hand.
std::unique_ptr<TCRVioTcp> TCRVioTcp::CreateNew(TSocketRef NewSd, const sockaddr_storage& From) {
  auto tcp = std::make_unique<TCRVioTcp>();
  tcp->TCRVio::TryConnect();  // the read buffer
  {
    std::lock_guard<std::mutex> guard(tcp->hLockSd);
    tcp->SetSocketLocked(std::move(NewSd));
    tcp->FRemoteSockAddr = From;
  }
  // The unqualified GetSocketOption reads this listening socket, so the accepted one takes over
  // its keep-alive setting.
  tcp->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, GetSocketOption(SOL_SOCKET, SO_KEEPALIVE));
  return tcp;
}

void TCRVioTcp::ShutDown(int32_t How) {
  TSocketRef sd = AcquireSocket();
  if (sd) ::shutdown(sd->Fd(), How);
}

uint32_t TCRVioTcp::GetSockAddrSize(const sockaddr* SockAddr) {
  // The sizes of sockaddr_in6 and sockaddr_in. Null or an unset family gives 16.
  return (SockAddr != nullptr && SockAddr->sa_family == AF_INET6) ? 28 : 16;
}

int32_t TCRVioTcp::GetSocketOption(int32_t OptionLevel, int32_t OptionName) {
  TSocketRef sd = AcquireSocket();
  if (!sd) throw SocketException(u"Socket not connected", 0);
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(sd->Fd(), OptionLevel, OptionName, &value, &len) != 0) {
    int code = errno;
    throw SocketException(SocketErrorMessage(u"Error on retrieving socket options", code), code);
  }
  return value;
}

void TCRVioTcp::SetSocketOption(int32_t OptionLevel, int32_t OptionName, int32_t OptionValue) {
  TSocketRef sd = AcquireSocket();
  if (!sd) throw SocketException(u"Socket not connected", 0);
  transport_detail::SetIntOption(sd->Fd(), OptionLevel, OptionName, OptionValue);
}

// Returns a copy made under the lock, so a CloseSocket from another thread cannot change it while
// the caller uses it.
sockaddr_storage TCRVioTcp::RemoteSockAddr() {
  std::lock_guard<std::mutex> guard(hLockSd);
  if (FRemoteSockAddr.ss_family == AF_UNSPEC) throw SocketException(u"Socket not connected", 0);
  return FRemoteSockAddr;
}

sockaddr_storage TCRVioTcp::LocalSockAddr() {
  // Taken before the lock: AcquireSocket reads FSd, which hLockSd guards, and locking that mutex
  // twice would hang.
  TSocketRef sd = AcquireSocket();
  std::lock_guard<std::mutex> guard(hLockSd);
  // Asked of the system on first use and then kept until CloseSocket or TryConnect resets it. Both
  // ends have the same family, so the remote address gives the length.
  if (FLocalSockAddr.ss_family == AF_UNSPEC && FRemoteSockAddr.ss_family != AF_UNSPEC && sd) {
    sockaddr_storage addr{};
    socklen_t len = GetSockAddrSize(reinterpret_cast<const sockaddr*>(&FRemoteSockAddr));
    if (::getsockname(sd->Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      int code = errno;
      throw SocketException(u"Socket error.\r\nSocket Error Code = " + CodeText(code), code);
    }
    FLocalSockAddr = addr;
  }
  if (FLocalSockAddr.ss_family == AF_UNSPEC) throw SocketException(u"Socket not connected", 0);
  return FLocalSockAddr;
}

String TCRVioTcp::AddressText(const sockaddr_storage& Addr) {
  if (Addr.ss_family == AF_INET) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Addr).sin_addr, buf, sizeof buf);
    return AsciiToString(buf);
  }
  if (Addr.ss_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6&>(Addr).sin6_addr.s6_addr;
    String out;
    for (int i = 0; i < 8; ++i) {
      if (i > 0) out += u':';
      // Joins two bytes, high one first: 0x20 and 0x01 give 0x2001. All eight groups are written,
      // with no "::" shortening of zeros.
      out += IntToHex((uint32_t(b[2 * i]) << 8) | b[2 * i + 1], 1);
    }
    return out;
  }
  throw SocketException(u"Unknown socket error", 0);
}

// Ports are stored in network byte order: bytes 0x05 0x99 become 1433 through ntohs.
int32_t TCRVioTcp::AddressPort(const sockaddr_storage& Addr) {
  if (Addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(Addr).sin_port);
  if (Addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(Addr).sin6_port);
  throw SocketException(u"Unknown socket error", 0);
}

String TCRVioTcp::GetLocalIP() { return AddressText(LocalSockAddr()); }
String TCRVioTcp::GetRemoteIP() { return AddressText(RemoteSockAddr()); }
int32_t TCRVioTcp::GetLocalPort() { return AddressPort(LocalSockAddr()); }
int32_t TCRVioTcp::GetRemotePort() { return AddressPort(RemoteSockAddr()); }

// Connects on the calling thread: the callback runs before the return, and both it and the caller
// get null. The flag is set first, so the callback may already call EndConnect.
IScAsyncResult* TCRVioTcp::BeginConnect(const String& AHost, int32_t APort, TIPVersion AIPVersion,
                                        AsyncCallback Callback, void*) {
  if (FBeginConnect) throw SocketException(u"Socket error", 0);
  FBeginConnect = true;
  SetHost(AHost);
  SetPort(APort);
  SetIPVersion(AIPVersion);
  Connect();
  if (Callback) Callback(nullptr);
  return nullptr;
}

void TCRVioTcp::EndConnect(IScAsyncResult*) {
  if (!FBeginConnect) throw SocketException(u"Socket error", 0);
  FBeginConnect = false;
}

// Blocks in Accept until a connection arrives, and invokes the callback only once FAcceptedSocket
// is set, so EndAccept may be called from it.
IScAsyncResult* TCRVioTcp::BeginAccept(AsyncCallback Callback, void*) {
  if (FBeginAccept || FAcceptedSocket != nullptr) throw SocketException(u"Socket error", 0);
  FBeginAccept = true;
  TSocketRef sd;
  sockaddr_storage from{};
  Accept(sd, from);
  FAcceptedSocket = CreateNew(std::move(sd), from).release();
  if (Callback) Callback(nullptr);
  return nullptr;
}

TCRVioTcp* TCRVioTcp::EndAccept(IScAsyncResult*) {
  if (!FBeginAccept || FAcceptedSocket == nullptr) throw SocketException(u"Socket error", 0);
  FBeginAccept = false;
  return FAcceptedSocket;
}

}  // namespace jvo
