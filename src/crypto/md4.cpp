/*
 * Implements MD4 and the buffering, padding and output steps that derived digests reuse by
 * overriding Transform. HashData sends whole 64-byte blocks to Transform and counts the bytes;
 * Finish pads, appends the bit length and compresses the last block; FinishHash then writes out
 * the FDigest words. FBigEndian selects the byte order of the length and of the output. After a
 * finish, Initialize or CopyStateFrom must restore the state before more data.
 */
#include "crypto/md4.h"

#include <cstring>
#include <typeinfo>

#include "crypto/block_buffer.h"
#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"

namespace jvo {

THash_MD4::THash_MD4() { Initialize(); }

THash_MD4::~THash_MD4() {
  SecureZero(FBuffer, sizeof(FBuffer));
  SecureZero(FDigest, sizeof(FDigest));
}

void THash_MD4::Initialize() {
  FCount = 0;
  std::memset(FBuffer, 0, sizeof(FBuffer));
  std::memset(FDigest, 0, sizeof(FDigest));
  FDigest[0] = 0x67452301;
  FDigest[1] = 0xEFCDAB89;
  FDigest[2] = 0x98BADCFE;
  FDigest[3] = 0x10325476;
  // MD4's Transform uses words 0 to 3 only, and its 16-byte digest leaves this one out.
  FDigest[4] = 0xC3D2E1F0;
}

bool THash_MD4::CopyStateFrom(const THashAlgorithm& Source) {
  // The exact type is compared because derived digests are THash_MD4 objects too, yet their state
  // belongs to a different Transform.
  if (typeid(Source) != typeid(*this)) return false;
  const auto& s = static_cast<const THash_MD4&>(Source);
  FCount = s.FCount;
  std::memcpy(FBuffer, s.FBuffer, sizeof(FBuffer));
  std::memcpy(FDigest, s.FDigest, sizeof(FDigest));
  FState = s.FState;
  return true;
}

void THash_MD4::HashData(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (Data == nullptr || Count <= 0) return;
  const size_t n = static_cast<size_t>(Count);
  AbsorbBlocks(FBuffer, FCount, Data + Offset, n, [this](const uint8_t* b, size_t k) { Transform(b, k); });
  FCount += n;
}

void THash_MD4::Finish() {
  PadToLengthField<8>(FBuffer, FCount, [this](const uint8_t* b, size_t k) { Transform(b, k); });
  // The length field counts message bits without padding: 3 bytes give 24.
  uint64_t bits = FCount * 8;
  if (FBigEndian)
    PutUInt64BE(bits, FBuffer, 56);
  else
    std::memcpy(FBuffer + 56, &bits, 8);
  Transform(FBuffer, 1);
}

TBytes THash_MD4::FinishHash() {
  Finish();
  int32_t size = GetInstanceHashSize();
  // All eight words are written and the array is then cut to the digest size, so 16 bytes keep
  // words 0 to 3.
  TBytes out(32);
  for (int i = 0; i < 8; ++i) {
    if (FBigEndian)
      PutUInt32BE(FDigest[i], out.data(), 4 * i);
    else
      PutUInt32LE(FDigest[i], out.data() + 4 * i);
  }
  out.resize(size);
  return out;
}

void THash_MD4::Transform(const uint8_t* Data, size_t Blocks) {
  uint32_t a0 = FDigest[0], b0 = FDigest[1], c0 = FDigest[2], d0 = FDigest[3];
  for (; Blocks > 0; --Blocks, Data += 64) {
    uint32_t x[16];
    // Words are assembled from bytes, so Data needs no alignment.
    for (int i = 0; i < 16; ++i) x[i] = GetUInt32LE(Data + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
#define F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
// Each step updates its first argument; the calls rotate the register names instead of moving
// values.
#define R1(a, b, c, d, k, s) a = RotateLeft32(a + F(b, c, d) + x[k], s)
#define R2(a, b, c, d, k, s) a = RotateLeft32(a + G(b, c, d) + x[k] + 0x5A827999u, s)
#define R3(a, b, c, d, k, s) a = RotateLeft32(a + H(b, c, d) + x[k] + 0x6ED9EBA1u, s)
    for (int i = 0; i < 16; i += 4) {
      R1(a, b, c, d, i, 3);
      R1(d, a, b, c, i + 1, 7);
      R1(c, d, a, b, i + 2, 11);
      R1(b, c, d, a, i + 3, 19);
    }
    for (int i = 0; i < 4; ++i) {
      R2(a, b, c, d, i, 3);
      R2(d, a, b, c, i + 4, 5);
      R2(c, d, a, b, i + 8, 9);
      R2(b, c, d, a, i + 12, 13);
    }
    // With the offsets below, this takes the words in the order 0, 8, 4, 12, then 2, 10, 6, 14,
    // then 1, 9, 5, 13, then 3, 11, 7, 15.
    static const int kOrder[4] = {0, 2, 1, 3};
    for (int j = 0; j < 4; ++j) {
      int i = kOrder[j];
      R3(a, b, c, d, i, 3);
      R3(d, a, b, c, i + 8, 9);
      R3(c, d, a, b, i + 4, 11);
      R3(b, c, d, a, i + 12, 15);
    }
#undef F
#undef G
#undef H
#undef R1
#undef R2
#undef R3
    // The block's input state is added back, and the sums start the next block; FDigest is written
    // only after the last one.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  FDigest[0] = a0;
  FDigest[1] = b0;
  FDigest[2] = c0;
  FDigest[3] = d0;
}

}  // namespace jvo
