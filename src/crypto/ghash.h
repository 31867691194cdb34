// GHASH of GCM (NIST SP 800-38D, section 6.4): multiplication by the hash
// key H in GF(2^128).
//
// TGHashTable holds the per-key precomputation: the 16-entry table of
// Shoup's 4-bit method (the portable path) and, when the CPU has a carry-less
// multiply, the powers H^1..H^16 in byte-reflected form for the aggregated
// paths (eight blocks a step, sixteen in the one-pass AES-GCM routines). It is key material: owners wipe it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jvo {

struct TGHashTable {
  // Entry Reverse4Bits(v) holds H times the 4-bit value v (GCM bit order),
  // as two big-endian halves {bytes 0..7, bytes 8..15}.
  uint64_t M[16][2];
  alignas(16) uint8_t HPow[16][16];  // H, H^2, ..., H^16 (carry-less path)
  bool UseClmul;
};

// GHashPrepare: builds the table from the 16-byte H = E(0^128). Uses the
// carry-less path when the CPU has one (unless disabled).
void GHashPrepare(TGHashTable& t, const uint8_t* H);

// GHashMultiply: block := block * H.
void GHashMultiply(const TGHashTable& t, uint8_t* block);

// GHashBlocks: for each of the blocks 16-byte blocks X of data,
// y := (y XOR X) * H.
void GHashBlocks(const TGHashTable& t, uint8_t* y, const uint8_t* data, size_t blocks);

// GHashUpdate: as GHashBlocks over count bytes; a partial last block is
// padded with zeros (XOR of its bytes, then one multiplication).
void GHashUpdate(const TGHashTable& t, uint8_t* y, const uint8_t* data, size_t count);

}  // namespace jvo
