/*
 * Sends and receives single datagrams with sendto and recvfrom on an unconnected socket.
 * CreateSocket must run before Write or Read, which otherwise fail with "Socket not connected".
 * Destination addresses are resolved on first use and cached until DoClose, so CreateSocket, Write
 * and ReadFromHost can share one lookup. Read leaves the sender's address in FFromAddr, which
 * ReadFromHost then compares with the cached host.
 */
#include "transport/cr_vio_udp.h"

#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "transport/socket_error_text.h"

namespace jvo {

using transport_detail::CodeText;
using transport_detail::SocketErrorMessage;

namespace {
constexpr const char16_t* kUnit = u"Common\\Source\\CRVioUdp";
}

// Virtual calls made from here still reach this class's DoClose; from the base destructor they
// would not.
TCRVioUdp::~TCRVioUdp() { DestroyTransport(); }

void TCRVioUdp::DoClose() {
  // Emptying both slots makes the next open resolve again, and ends the life of pointers
  // LookupAddress returned.
  FBroadcastHostAddrInfo.reset();
  FHostAddrInfo.reset();
  CloseSocket();
}

void TCRVioUdp::Connect() {
  throw SocketException(u"A datagram socket is a type of connectionless network socket", 0);
}

int32_t TCRVioUdp::ReadNoWait(uint8_t*, int32_t, int32_t) {
  JVO_ASSERT_MSG(false, u"Use ReadFrom instead", kUnit);
  return 0;
}

int32_t TCRVioUdp::WriteNoWait(const uint8_t*, int32_t, int32_t) {
  JVO_ASSERT_MSG(false, u"Use WriteTo instead", kUnit);
  return 0;
}

// The pointer aims into the cached slot. A failed lookup leaves the slot empty, so the next call
// tries again.
const transport_detail::TResolvedAddress* TCRVioUdp::LookupAddress(bool Broadcast) {
  auto& slot = Broadcast ? FBroadcastHostAddrInfo : FHostAddrInfo;
  if (slot) return &*slot;
  std::vector<transport_detail::TResolvedAddress> addrs;
  int32_t code = 0;
  String refusal;
  if (!transport_detail::ResolveHost(Broadcast ? String(u"localhost") : FHostName, FIPVersion, addrs, code,
                                     &refusal)) {
    FLastErrorCode = code;
    FLastError = u"Unknown host '" + FHostName + u"'" + (refusal.empty() ? String() : u": " + refusal) +
                 u".\r\nSocket Error Code: " + CodeText(code);
    return nullptr;
  }
  slot = addrs.front();
  return &*slot;
}

void TCRVioUdp::CreateSocket() {
  JVO_ASSERT(!HasSocket(), kUnit);
  FLastError.clear();
  FLastErrorCode = 0;
  const transport_detail::TResolvedAddress* addr = LookupAddress(FHostName.empty());
  // A failed lookup is not fatal here: the family then follows FIPVersion, and anything but ivIPv6
  // gives AF_INET.
  int family = addr != nullptr ? addr->Addr.ss_family : (FIPVersion == ivIPv6 ? AF_INET6 : AF_INET);
  int code = 0;
  TSocketRef sd = TSocketHandle::Open(family, SOCK_DGRAM, 0, code);
  if (!sd) {
    FLastErrorCode = code;
    FLastError = SocketErrorMessage(u"Cannot create UDP socket", FLastErrorCode);
    throw SocketException(FLastError, 0);
  }
  // The system refuses broadcast sends without this option. It is set only here, so SetIsBroadcast
  // has to come before CreateSocket.
  if (FIsBroadcast) transport_detail::SetIntOption(sd->Fd(), SOL_SOCKET, SO_BROADCAST, 1);
  // A closed transport opens again: the next Close must run in full.
  FClosing.store(false);
  std::lock_guard<std::mutex> guard(hLockSd);
  FAborted = false;
  SetSocketLocked(std::move(sd));
}

int32_t TCRVioUdp::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  FLastError.clear();
  FLastErrorCode = 0;
  const transport_detail::TResolvedAddress* found = LookupAddress(FIsBroadcast);
  if (found == nullptr) return -1;
  TSocketRef sd = AcquireSocket();
  if (!sd) {
    FLastError = u"Socket not connected";
    return -1;
  }
  if (sd->Inherited()) {
    FLastError = kInheritedLinkText;
    return -1;
  }
  // Work on a copy: the broadcast bytes and the port must not reach the cached address.
  sockaddr_storage addr = found->Addr;
  // The lookup supplies only family and length here; for IPv4 the address becomes 255.255.255.255.
  if (FIsBroadcast) {
    if (addr.ss_family == AF_INET6)
      std::memset(reinterpret_cast<sockaddr_in6&>(addr).sin6_addr.s6_addr, 0xFF, 16);
    else
      std::memset(&reinterpret_cast<sockaddr_in&>(addr).sin_addr, 0xFF, 4);
  }
  transport_detail::SetAddressPort(addr, FPort);
  ssize_t n;
  do {
    // A Count of zero or less sends an empty datagram, so a result of 0 is a success.
    n = ::sendto(sd->Fd(), Buffer + Offset, size_t(Count > 0 ? Count : 0), 0, reinterpret_cast<const sockaddr*>(&addr),
                 found->Len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    FLastErrorCode = errno;
    FLastError = SocketErrorMessage(u"Error on data writing to the connection", FLastErrorCode);
    return -1;
  }
  return int32_t(n);
}

int32_t TCRVioUdp::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  FLastError.clear();
  FLastErrorCode = 0;
  TSocketRef sd = AcquireSocket();
  if (!sd) {
    FLastError = u"Socket not connected";
    return 0;
  }
  if (sd->Inherited()) {
    FLastError = kInheritedLinkText;
    return 0;
  }
  // A signal caught by the host does not end the wait: it goes on for the
  // time left.
  const int32_t seconds = FReceiveTimeout.load(std::memory_order_relaxed);
  // A negative timeout waits without limit; 0 only polls.
  const int64_t timeoutMs = seconds < 0 ? -1 : int64_t(seconds) * 1000;
  const auto start = std::chrono::steady_clock::now();
  int rc;
  for (;;) {
    int timeout = -1;
    if (timeoutMs >= 0) {
      const int64_t spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // With a 5 s timeout and a signal after 2 s, the next poll gets 3000 ms. The clamp keeps the
      // value from going negative or past what an int holds.
      timeout = int(std::min<int64_t>(std::max<int64_t>(0, timeoutMs - spent), 2147483647));
    }
    pollfd pfd{sd->Fd(), POLLIN, 0};
    rc = ::poll(&pfd, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  if (rc < 0) {
    // Only the code is recorded; FLastError stays empty, as it does on a timeout.
    FLastErrorCode = errno;
    return 0;
  }
  if (rc == 0) return 0;
  std::memset(&FFromAddr, 0, sizeof FFromAddr);
  ssize_t n;
  do {
    // recvfrom overwrites the length with the sender's address size, so each try starts from the
    // full size.
    FFromAddrLen = sizeof FFromAddr;
    n = ::recvfrom(sd->Fd(), Buffer + Offset, size_t(Count > 0 ? Count : 0), 0,
                   reinterpret_cast<sockaddr*>(&FFromAddr), &FFromAddrLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    FLastErrorCode = errno;
    FLastError = SocketErrorMessage(u"Error on data reading from the connection", FLastErrorCode);
    return -1;
  }
  return int32_t(n);
}

int32_t TCRVioUdp::ReadFromHost(uint8_t* Buffer, int32_t Offset, int32_t Count, bool& FromHost) {
  FromHost = false;
  int32_t result = Read(Buffer, Offset, Count);
  // An empty datagram also gives 0 and so leaves FromHost False.
  if (result > 0 && !FHostName.empty()) {
    const transport_detail::TResolvedAddress* host = LookupAddress(false);
    // The families must match before the casts below. Only the first resolved address counts: a
    // reply from another address of the same host is reported as False.
    if (host != nullptr && FFromAddr.ss_family == host->Addr.ss_family) {
      if (host->Addr.ss_family == AF_INET6)
        FromHost = std::memcmp(&reinterpret_cast<const sockaddr_in6&>(FFromAddr).sin6_addr,
                               &reinterpret_cast<const sockaddr_in6&>(host->Addr).sin6_addr, 16) == 0;
      else
        FromHost = std::memcmp(&reinterpret_cast<const sockaddr_in&>(FFromAddr).sin_addr,
                               &reinterpret_cast<const sockaddr_in&>(host->Addr).sin_addr, 4) == 0;
    }
  }
  return result;
}

}  // namespace jvo
