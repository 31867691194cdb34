#include "transport/connect_attempt.h"

#include <poll.h>

#include <cerrno>
#include <thread>

#include "transport/address_resolution.h"
#include "transport/socket_error_text.h"

namespace jvo {

using transport_detail::CodeText;
using transport_detail::SocketErrorMessage;
using transport_detail::SysErrorText;

bool TConnectAttempt::ConnectOne(int fd, const sockaddr_storage& addr, socklen_t len) {
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  int code = rc == 0 ? 0 : errno;
  if (rc != 0 && code == EINTR) {
    // The connect goes on in the background: wait for it, then fetch its
    // outcome.
    pollfd pfd{fd, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    code = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 ? err : errno;
  }
  if (code == 0) return true;
  LastErrorCode = code;
  LastError = u"Cannot connect to server on host '" + Host + u"':\r\n" + SysErrorText(code) +
              u".\r\nSocket Error Code: " + CodeText(code);
  return false;
}

bool TConnectAttempt::BindOne(int fd, const sockaddr_storage& addr, socklen_t len) {
  transport_detail::SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  transport_detail::SetIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return true;
  int code = errno;
  LastErrorCode = code;
  LastError = u"Cannot bind to address '" + Host + u"':\r\n" + SysErrorText(code) +
              u".\r\nSocket Error Code: " + CodeText(code);
  return false;
}

void TConnectAttempt::Run() {
  std::vector<transport_detail::TResolvedAddress> addrs;
  int32_t code = 0;
  if (!transport_detail::ResolveHost(Host, IPVersion, addrs, code)) {
    LastErrorCode = code;
    LastError = u"Unknown host '" + Host + u"'.\r\nSocket Error Code: " + CodeText(code);
  } else {
    // With ivIPBoth every address is tried in turn, so that a name listing
    // an address family the server does not listen on still connects.
    size_t tries = (IPVersion == ivIPBoth && Mode == cmConnect) ? addrs.size() : 1;
    for (size_t i = 0; i < tries; ++i) {
      TSocketRef sd;
      {
        std::lock_guard<std::mutex> guard(Lock);
        if (Abandoned) {
          LastError = u"Socket was aborted";
          break;
        }
        int fd = ::socket(addrs[i].Addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (fd < 0) {
          code = errno;
          LastErrorCode = code;
          LastError = SocketErrorMessage(u"Cannot create TCP/IP socket", code);
          break;
        }
        sd = std::make_shared<TSocketHandle>(fd);
        Socket = sd;
      }
      transport_detail::SetIntOption(sd->Fd(), SOL_SOCKET, SO_KEEPALIVE, 1);
      sockaddr_storage addr = addrs[i].Addr;
      transport_detail::SetAddressPort(addr, Port);
      bool ok = Mode == cmConnect ? ConnectOne(sd->Fd(), addr, addrs[i].Len) : BindOne(sd->Fd(), addr, addrs[i].Len);
      if (ok) {
        Addr = addr;
        AddrLen = addrs[i].Len;
        LastError.clear();
        LastErrorCode = 0;
        Result = true;
        break;
      }
      std::lock_guard<std::mutex> guard(Lock);
      Socket.reset();
    }
  }
  std::lock_guard<std::mutex> guard(Lock);
  Finished = true;
  if (Abandoned) {
    // Nobody takes the result: close the socket here.
    Socket.reset();
    Result = false;
  }
  Cond.notify_all();
}

// --- TConnector ---------------------------------------------------------

TConnector::TConnector(std::shared_ptr<TConnectAttempt> Attempt) : FAttempt(std::move(Attempt)) {
  std::shared_ptr<TConnectAttempt> shared = FAttempt;
  // The thread owns a reference of its own: it may outlive this object and
  // the transport.
  std::thread([shared] { shared->Run(); }).detach();
}

TConnector::~TConnector() = default;

bool TConnector::Wait(uint32_t Timeout) {
  std::unique_lock<std::mutex> guard(FAttempt->Lock);
  return !FAttempt->Cond.wait_for(guard, std::chrono::milliseconds(Timeout),
                                  [this] { return FAttempt->Finished || FAttempt->Abandoned; });
}

void TConnector::Abandon() { FAttempt->Abandon(); }

}  // namespace jvo
