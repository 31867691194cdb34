// Fuzz target of the Base64 decoder: any bytes as text.
// Oracles: a plain reference decoder; the stream path gives the array path's
// bytes; the range form over a sub-range; encoding the result decodes back.
#include <cstdint>
#include <cstdlib>

#include "foundation/base64.h"

namespace {

using jvo::TBase64;
using jvo::TBytes;

// Reference: alphabet characters up to the first '=', 6 bits each, whole
// bytes out.
TBytes Reference(const uint8_t* p, size_t n) {
  auto value = [](uint8_t c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  TBytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n && p[i] != '='; ++i) {
    const int v = value(p[i]);
    if (v < 0) continue;
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TBytes text(data, data + size);
  const TBytes decoded = TBase64::Decode(text);
  if (decoded != Reference(data, size)) std::abort();

  jvo::TBytesStream in(text), out;
  TBase64::Decode(&in, &out);
  if (out.Bytes() != decoded) std::abort();

  if (size >= 2) {
    const int offset = data[0] % static_cast<int>(size);
    const int count = data[1] % static_cast<int>(size - offset + 1);
    if (TBase64::Decode(text, offset, count) != Reference(data + offset, static_cast<size_t>(count))) std::abort();
  }

  const TBytes again = TBase64::Decode(TBase64::Encode(decoded));
  if (again != decoded) std::abort();
  return 0;
}
