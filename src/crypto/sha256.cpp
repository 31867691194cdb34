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
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = GetUInt32BE(Data, 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    // Eight rounds per step with the variables renamed instead of moved; the
    // schedule lives in a 16-word ring.
#define SCHED(i)                                                                              \
  (w[(i) & 15] += (Ror(w[((i) + 14) & 15], 17) ^ Ror(w[((i) + 14) & 15], 19) ^ (w[((i) + 14) & 15] >> 10)) + \
                  w[((i) + 9) & 15] +                                                          \
                  (Ror(w[((i) + 1) & 15], 7) ^ Ror(w[((i) + 1) & 15], 18) ^ (w[((i) + 1) & 15] >> 3)))
#define ROUND(a, b, c, d, e, f, g, h, i, wi)                                              \
  do {                                                                                    \
    uint32_t t1 = h + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + (g ^ (e & (f ^ g))) + kSha256K[i] + (wi); \
    uint32_t t2 = (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) | (c & (a | b)));      \
    d += t1;                                                                              \
    h = t1 + t2;                                                                          \
  } while (0)
#define EIGHT(i, W)                                  \
  ROUND(a, b, c, d, e, f, g, hh, (i) + 0, W((i) + 0)); \
  ROUND(hh, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
  ROUND(g, hh, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
  ROUND(f, g, hh, a, b, c, d, e, (i) + 3, W((i) + 3)); \
  ROUND(e, f, g, hh, a, b, c, d, (i) + 4, W((i) + 4)); \
  ROUND(d, e, f, g, hh, a, b, c, (i) + 5, W((i) + 5)); \
  ROUND(c, d, e, f, g, hh, a, b, (i) + 6, W((i) + 6)); \
  ROUND(b, c, d, e, f, g, hh, a, (i) + 7, W((i) + 7))
#define PLAIN(i) w[(i) & 15]
    EIGHT(0, PLAIN);
    EIGHT(8, PLAIN);
    for (int i = 16; i < 64; i += 16) {
      EIGHT(i, SCHED);
      EIGHT(i + 8, SCHED);
    }
#undef PLAIN
#undef EIGHT
#undef ROUND
#undef SCHED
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
