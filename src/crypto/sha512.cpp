#include "crypto/sha512.h"

#include <cstring>

#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"
#include "crypto/sha512_constants.h"

namespace jvo {

THash_SHA2_512::~THash_SHA2_512() {
  SecureZero(FBuffer, sizeof(FBuffer));
  SecureZero(FDigest, sizeof(FDigest));
}

void THash_SHA2_512::Initialize() {
  FCount = 0;
  FCountHigh = 0;
  std::memset(FBuffer, 0, sizeof(FBuffer));
  std::memcpy(FDigest, kSha512Init, sizeof(FDigest));
}

void THash_SHA2_384::Initialize() {
  THash_SHA2_512::Initialize();
  std::memcpy(FDigest, kSha384Init, sizeof(FDigest));
}

void THash_SHA2_512::HashData(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (Data == nullptr || Count <= 0) return;
  const uint8_t* p = Data + Offset;
  size_t n = static_cast<size_t>(Count);
  size_t r = static_cast<size_t>(FCount % 128);
  uint64_t before = FCount;
  FCount += n;
  if (FCount < before) ++FCountHigh;
  if (r > 0) {
    size_t take = n < 128 - r ? n : 128 - r;
    std::memcpy(FBuffer + r, p, take);
    p += take;
    n -= take;
    if (r + take < 128) return;
    Transform(FBuffer, 1);
  }
  if (n >= 128) {
    Transform(p, n / 128);
    p += n / 128 * 128;
    n %= 128;
  }
  if (n) std::memcpy(FBuffer, p, n);
}

void THash_SHA2_512::Finish() {
  size_t r = static_cast<size_t>(FCount % 128);
  FBuffer[r++] = 0x80;
  if (r > 112) {
    std::memset(FBuffer + r, 0, 128 - r);
    Transform(FBuffer, 1);
    r = 0;
  }
  std::memset(FBuffer + r, 0, 112 - r);
  // 128-bit length in bits.
  PutUInt64BE((FCountHigh << 3) | (FCount >> 61), FBuffer, 112);
  PutUInt64BE(FCount << 3, FBuffer, 120);
  Transform(FBuffer, 1);
}

TBytes THash_SHA2_512::FinishHash() {
  Finish();
  TBytes out(64);
  for (int i = 0; i < 8; ++i) PutUInt64BE(FDigest[i], out.data(), 8 * i);
  out.resize(GetInstanceHashSize());
  return out;
}

namespace {
inline uint64_t Ror(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
}  // namespace

void THash_SHA2_512::Transform(const uint8_t* Data, size_t Blocks) {
  uint64_t h[8];
  std::memcpy(h, FDigest, sizeof(h));
  for (; Blocks > 0; --Blocks, Data += 128) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = GetUInt64BE(Data + 8 * i);
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    // Eight rounds per step with the variables renamed instead of moved; the
    // schedule lives in a 16-word ring.
#define SCHED(i)                                                                              \
  (w[(i) & 15] += (Ror(w[((i) + 14) & 15], 19) ^ Ror(w[((i) + 14) & 15], 61) ^ (w[((i) + 14) & 15] >> 6)) + \
                  w[((i) + 9) & 15] +                                                          \
                  (Ror(w[((i) + 1) & 15], 1) ^ Ror(w[((i) + 1) & 15], 8) ^ (w[((i) + 1) & 15] >> 7)))
#define ROUND(a, b, c, d, e, f, g, h, i, wi)                                              \
  do {                                                                                    \
    uint64_t t1 = h + (Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41)) + (g ^ (e & (f ^ g))) + kSha512K[i] + (wi); \
    uint64_t t2 = (Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39)) + ((a & b) | (c & (a | b)));     \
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
    for (int i = 16; i < 80; i += 16) {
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
