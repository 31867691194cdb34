/*
 * Compresses 64-byte blocks into the five SHA-1 state words, through the SHA extensions if
 * Initialize found them, else in portable code.
 */
#include "crypto/sha1.h"

#include "crypto/cpu_features.h"
#include "crypto/dec_util.h"

namespace jvo {

void THash_SHA1::Initialize() {
  THash_MD4::Initialize();  // the first five words are SHA-1's
  FUseShaNi = CpuHasShaNi();
}

void THash_SHA1::Transform(const uint8_t* Data, size_t Blocks) {
  if (FUseShaNi) return Sha1NiTransform(FDigest, Data, Blocks);
  uint32_t h0 = FDigest[0], h1 = FDigest[1], h2 = FDigest[2], h3 = FDigest[3], h4 = FDigest[4];
  for (; Blocks > 0; --Blocks, Data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = GetUInt32BE(Data, 4 * i);
    uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
    for (int t = 0; t < 80; ++t) {
      uint32_t wt;
      if (t < 16) {
        wt = w[t];
      } else {
        // The ring holds the last 16 words, so +13, +8, +2 and +0 mean t-3, t-8, t-14 and t-16.
        // Round 16 reads w[13], w[8], w[2] and w[0], then overwrites w[0], which later rounds no
        // longer need.
        wt = RotateLeft32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = wt;
      }
      uint32_t f, k;
      if (t < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t tmp = RotateLeft32(a, 5) + f + e + k + wt;
      e = d;
      d = c;
      c = RotateLeft32(b, 30);
      b = a;
      a = tmp;
    }
    h0 += a;
    h1 += b;
    h2 += c;
    h3 += d;
    h4 += e;
  }
  FDigest[0] = h0;
  FDigest[1] = h1;
  FDigest[2] = h2;
  FDigest[3] = h3;
  FDigest[4] = h4;
}

}  // namespace jvo
