/*
 * Hashes a message in 16-byte blocks, each mixed into the 48-byte work area X and into a running
 * checksum. HashData passes input through AbsorbBlocks to Transform and counts the bytes.
 * FinishHash has Finish add the padding and then the checksum as a last block, after which the
 * first 16 bytes of X are the digest. Initialize must run before the next message, as Finish
 * leaves the old state behind.
 */
#include "crypto/md2.h"

#include <cstring>

#include "crypto/block_buffer.h"
#include "crypto/ct_utils.h"

namespace jvo {

namespace {

// The permutation of 0..255 built from the digits of pi (RFC 1319, 3.2).
const uint8_t kPiSubst[256] = {
     41,  46,  67, 201, 162, 216, 124,   1,  61,  54,  84, 161, 236, 240,   6,  19,
     98, 167,   5, 243, 192, 199, 115, 140, 152, 147,  43, 217, 188,  76, 130, 202,
     30, 155,  87,  60, 253, 212, 224,  22, 103,  66, 111,  24, 138,  23, 229,  18,
    190,  78, 196, 214, 218, 158, 222,  73, 160, 251, 245, 142, 187,  47, 238, 122,
    169, 104, 121, 145,  21, 178,   7,  63, 148, 194,  16, 137,  11,  34,  95,  33,
    128, 127,  93, 154,  90, 144,  50,  39,  53,  62, 204, 231, 191, 247, 151,   3,
    255,  25,  48, 179,  72, 165, 181, 209, 215,  94, 146,  42, 172,  86, 170, 198,
     79, 184,  56, 210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116,   4, 241,
     69, 157, 112,  89, 100, 113, 135,  32, 134,  91, 207, 101, 230,  45, 168,   2,
     27,  96,  37, 173, 174, 176, 185, 246,  28,  70,  97, 105,  52,  64, 126,  15,
     85,  71, 163,  35, 221,  81, 175,  58, 195,  92, 249, 206, 186, 197, 234,  38,
     44,  83,  13, 110, 133,  40, 132,   9, 211, 223, 205, 244,  65, 129,  77,  82,
    106, 220,  55, 200, 108, 193, 171, 250,  36, 225, 123,   8,  12, 189, 177,  74,
    120, 136, 149, 139, 227,  99, 232, 109, 233, 203, 213, 254,  59,   0,  29,  57,
    242, 239, 183,  14, 102,  88, 208, 228, 166, 119, 114, 248, 235, 117,  75,  10,
     49,  68,  80, 180, 143, 237,  31,  26, 219, 153, 141,  51, 159,  17, 131,  20,
};

}  // namespace

THash_MD2::~THash_MD2() {
  SecureZero(FBuffer, sizeof(FBuffer));
  SecureZero(FCheckSum, sizeof(FCheckSum));
  SecureZero(X, sizeof(X));
}

void THash_MD2::Initialize() {
  FCount = 0;
  std::memset(FBuffer, 0, sizeof(FBuffer));
  std::memset(FCheckSum, 0, sizeof(FCheckSum));
  std::memset(X, 0, sizeof(X));
}

// X[0..15] carries the state from block to block; the other 32 bytes are refilled here from the
// block and from its XOR with that state.
void THash_MD2::Transform(const uint8_t* Block) {
  for (int i = 0; i < 16; ++i) {
    X[16 + i] = Block[i];
    X[32 + i] = static_cast<uint8_t>(X[16 + i] ^ X[i]);
  }
  uint8_t t = 0;
  for (int j = 0; j < 18; ++j) {
    // Each substituted byte picks the table entry for the next one, and t runs on from one round
    // into the next, so the order of both loops matters.
    for (int k = 0; k < 48; ++k) t = X[k] ^= kPiSubst[t];
    t = static_cast<uint8_t>(t + j);
  }
  // Checksum with the corrected rule of the RFC's errata: C[i] ^= S[M[i] ^ L].
  uint8_t l = FCheckSum[15];
  // The chain starts from the last checksum byte of the previous block, read before this loop
  // overwrites it, which ties the checksum to block order.
  for (int i = 0; i < 16; ++i) l = FCheckSum[i] ^= kPiSubst[Block[i] ^ l];
}

void THash_MD2::HashData(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (Data == nullptr || Count <= 0) return;
  const size_t n = static_cast<size_t>(Count);
  AbsorbBlocks(FBuffer, FCount, Data + Offset, n, [this](const uint8_t* b, size_t k) {
    for (; k > 0; --k, b += 16) Transform(b);
  });
  FCount += n;
}

void THash_MD2::Finish() {
  size_t r = static_cast<size_t>(FCount % 16);
  uint8_t pad = static_cast<uint8_t>(16 - r);  // a whole block of 16s when r is 0
  // The pad value is also its length: 3 leftover bytes are followed by 13 bytes of value 13.
  std::memset(FBuffer + r, pad, pad);
  Transform(FBuffer);
  uint8_t check[16];
  // Transform updates FCheckSum too, so it is given a separate copy to read.
  std::memcpy(check, FCheckSum, 16);
  Transform(check);
}

TBytes THash_MD2::FinishHash() {
  Finish();
  return TBytes(X, X + 16);
}

}  // namespace jvo
