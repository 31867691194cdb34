// Address resolution shared by the TCP and UDP transports: getaddrinfo of the
// host name with its labels outside ASCII as A-labels (HostNameToALabels),
// no service, family by IP version (AF_INET, AF_INET6,
// AF_UNSPEC for ivIPBoth), SOCK_STREAM, IPPROTO_TCP, flags 0.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "transport/cr_vio_socket.h"

namespace jvo::transport_detail {

struct TResolvedAddress {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
};

// ResolveHost: the addresses in the resolver's order. Returns False when
// resolution failed or gave nothing; ErrorCode is errno right after the call.
// A name that cannot be encoded for DNS is not looked up: False, ErrorCode
// 0 and Refusal (when given) says why.
bool ResolveHost(const String& Host, TIPVersion IPVersion, std::vector<TResolvedAddress>& Out,
                 int32_t& ErrorCode, String* Refusal = nullptr);

// SetAddressPort: Port in network byte order into an AF_INET/AF_INET6 address.
void SetAddressPort(sockaddr_storage& Addr, int32_t Port);

}  // namespace jvo::transport_detail
