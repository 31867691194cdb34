#include "crypto/sha256.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/dec_util.h"
#include "crypto/sha256_constants.h"

namespace jvo {

void THash_SHA2_256::Initialize() {
  THash_MD4::Initialize();
  std::memcpy(FDigest, kSha256Init, sizeof(FDigest));
  FUseShaNi = CpuHasShaNi();
}

void THash_SHA2_224::Initialize() {
  THash_SHA2_256::Initialize();
  std::memcpy(FDigest, kSha224Init, sizeof(FDigest));
}

namespace {
inline uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
}  // namespace

void THash_SHA2_256::Transform(const uint8_t* Data, size_t Blocks) {
  if (FUseShaNi) return Sha256NiTransform(FDigest, Data, Blocks);
  uint32_t h[8];
  std::memcpy(h, FDigest, sizeof(h));
  for (; Blocks > 0; --Blocks, Data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = GetUInt32BE(Data, 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Ror(w[i - 15], 7) ^ Ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Ror(w[i - 2], 17) ^ Ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t S1 = Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25);
      uint32_t ch = g ^ (e & (f ^ g));
      uint32_t t1 = hh + S1 + ch + kSha256K[i] + w[i];
      uint32_t S0 = Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22);
      uint32_t maj = (a & b) | (c & (a | b));
      uint32_t t2 = S0 + maj;
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  std::memcpy(FDigest, h, sizeof(h));
}

}  // namespace jvo
