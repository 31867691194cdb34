// The proxy's answer to CONNECT, read piece by piece as the TCP transport
// reads it. The first input byte sets the largest piece a receive returns.
// Oracles: the reader never asks for more than the head can still need (no
// byte of the tunnelled stream is consumed once the first 16 bytes are in),
// and a returned head is followed by CR LF CR LF in what was consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/proxy_tunnel.h"
#include "foundation/socket_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int32_t maxPiece = int32_t(data[0] % 32) + 1;
  const uint8_t* in = data + 1;
  size_t len = size - 1, pos = 0;
  auto read = [&](uint8_t* buf, int32_t count) -> int32_t {
    if (count <= 0 || count > 16) std::abort();
    int32_t n = int32_t(std::min<size_t>({size_t(count), size_t(maxPiece), len - pos}));
    std::memcpy(buf, in + pos, size_t(n));
    pos += size_t(n);
    return n;
  };
  try {
    jvo::String head = jvo::ReadProxyAnswerHead(read, [] { throw jvo::SocketException(u"closed", 0); });
    std::string consumed(reinterpret_cast<const char*>(in), pos);
    if (consumed.size() > 16) {
      // Past the first read, reading stops right at the empty line.
      if (consumed.compare(consumed.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
      if (consumed.find("\r\n\r\n") != consumed.size() - 4) std::abort();
    } else if (consumed.find("\r\n\r\n") == std::string::npos) {
      std::abort();
    }
    (void)head;
    jvo::CheckProxyAnswerHead(head);
  } catch (const jvo::SocketException&) {
  }
  return 0;
}
