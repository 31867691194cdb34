/*
 * Turns a host name into IPv4 and IPv6 socket addresses; the lookup names no service, so they
 * carry port 0 until SetAddressPort fills it in.
 */
#include "transport/address_resolution.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "transport/host_name_a_labels.h"

namespace jvo::transport_detail {

bool ResolveHost(const String& Host, TIPVersion IPVersion, std::vector<TResolvedAddress>& Out,
                 int32_t& ErrorCode, String* Refusal) {
  Out.clear();
  ErrorCode = 0;
  // The name DNS knows, and the one the TLS check compares: A-labels. A
  // name of ASCII only is its own, and is looked up as it is, uncopied.
  std::string host;
  if (IsAsciiName(Host)) {
    host = StringToUtf8(Host);
  } else {
    const TALabels labels = ToALabels(Host);
    if (!labels.Refusal.empty()) {
      if (Refusal != nullptr) *Refusal = labels.Refusal;
      return false;
    }
    host = StringToUtf8(labels.Name);
  }
  addrinfo hints{};
  hints.ai_family = IPVersion == ivIPv4 ? AF_INET : IPVersion == ivIPv6 ? AF_INET6 : AF_UNSPEC;
  // Without a socket type getaddrinfo may list an address once per type, and a caller trying them
  // in turn would repeat itself.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // getaddrinfo reports through rc and may leave errno alone: a stale EMFILE would make
  // TConnectAttempt::Run misreport an unknown name.
  errno = 0;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  ErrorCode = errno;
  if (rc == 0) {
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
      // A longer address would overrun Addr in the memcpy below.
      if (p->ai_addr == nullptr || p->ai_addrlen > sizeof(sockaddr_storage)) continue;
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      TResolvedAddress a;
      std::memcpy(&a.Addr, p->ai_addr, p->ai_addrlen);
      a.Len = p->ai_addrlen;
      Out.push_back(a);
    }
    ::freeaddrinfo(list);
  }
  return !Out.empty();
}

void SetAddressPort(sockaddr_storage& Addr, int32_t Port) {
  // Any other family is written as IPv4; ResolveHost lets only these two through.
  if (Addr.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(Addr).sin6_port = htons(uint16_t(Port));
  else
    reinterpret_cast<sockaddr_in&>(Addr).sin_port = htons(uint16_t(Port));
}

}  // namespace jvo::transport_detail
