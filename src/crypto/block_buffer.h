// The block buffering and Merkle-Damgard padding of the iterated digests
// (MD2, MD4 with MD5, SHA-1 and SHA-256, and SHA-512): one copy of the
// arithmetic on the running byte count, for every block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jvo {

// AbsorbBlocks: appends n bytes at p to a message of which `count` bytes were
// absorbed before (count % BlockSize of them wait in buffer). Every block
// that fills up goes to compress(blocks, numberOfBlocks): first the buffered
// one, then the whole blocks straight from p; the remainder stays in buffer.
// The caller advances its count by n.
template <size_t BlockSize, class Compress>
void AbsorbBlocks(uint8_t (&buffer)[BlockSize], uint64_t count, const uint8_t* p, size_t n, Compress&& compress) {
  const size_t r = static_cast<size_t>(count % BlockSize);
  if (r > 0) {
    const size_t take = n < BlockSize - r ? n : BlockSize - r;
    std::memcpy(buffer + r, p, take);
    p += take;
    n -= take;
    if (r + take < BlockSize) return;
    compress(buffer, size_t{1});
  }
  if (n >= BlockSize) {
    compress(p, n / BlockSize);
    p += n / BlockSize * BlockSize;
    n %= BlockSize;
  }
  if (n) std::memcpy(buffer, p, n);
}

// PadToLengthField: appends the 0x80 marker and zero bytes after the `count`
// bytes of the message, compressing a block that fills up on the way, so
// that the buffer ends in LengthBytes free bytes; the caller writes the
// message length there and compresses the last block.
template <size_t LengthBytes, size_t BlockSize, class Compress>
void PadToLengthField(uint8_t (&buffer)[BlockSize], uint64_t count, Compress&& compress) {
  static_assert(LengthBytes < BlockSize);
  size_t r = static_cast<size_t>(count % BlockSize);
  buffer[r++] = 0x80;
  if (r > BlockSize - LengthBytes) {
    std::memset(buffer + r, 0, BlockSize - r);
    compress(buffer, size_t{1});
    r = 0;
  }
  std::memset(buffer + r, 0, BlockSize - LengthBytes - r);
}

}  // namespace jvo
