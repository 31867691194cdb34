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
    uint64_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = GetUInt64BE(Data + 8 * i);
    for (int i = 16; i < 80; ++i) {
      uint64_t s0 = Ror(w[i - 15], 1) ^ Ror(w[i - 15], 8) ^ (w[i - 15] >> 7);
      uint64_t s1 = Ror(w[i - 2], 19) ^ Ror(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 80; ++i) {
      uint64_t S1 = Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41);
      uint64_t ch = g ^ (e & (f ^ g));
      uint64_t t1 = hh + S1 + ch + kSha512K[i] + w[i];
      uint64_t S0 = Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39);
      uint64_t maj = (a & b) | (c & (a | b));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + S0 + maj;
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
