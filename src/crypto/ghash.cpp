#include "crypto/ghash.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/dec_util.h"
#include "crypto/ghash_clmul.h"

namespace jvo {

namespace {

// Reduction of the four bits shifted out of the low end of the accumulator:
// the multiples of the GCM polynomial's constant R = 0xE1 || 0^120,
// pre-shifted into the top 16 bits of the high half.
const uint64_t kLast4[16] = {0x0000, 0x1c20, 0x3840, 0x2460, 0x7080, 0x6ca0, 0x48c0, 0x54e0,
                             0xe100, 0xfd20, 0xd940, 0xc560, 0x9180, 0x8da0, 0xa9c0, 0xb5e0};

void BuildTable(TGHashTable& t, const uint8_t* H) {
  uint64_t vh = GetUInt64BE(H), vl = GetUInt64BE(H + 8);
  // Table position Reverse4Bits(v) holds H * v: position 8 is H (v = 1),
  // 4 is H*x, 2 is H*x^2, 1 is H*x^3; the rest are XORs of those.
  t.M[0][0] = t.M[0][1] = 0;
  t.M[8][0] = vh;
  t.M[8][1] = vl;
  for (int i = 4; i > 0; i >>= 1) {
    // Multiply by x: shift towards the last byte, reduce with R.
    uint64_t carry = (vl & 1) ? 0xe100000000000000ull : 0;
    vl = (vh << 63) | (vl >> 1);
    vh = (vh >> 1) ^ carry;
    t.M[i][0] = vh;
    t.M[i][1] = vl;
  }
  for (int i = 2; i <= 8; i *= 2)
    for (int j = 1; j < i; ++j) {
      t.M[i + j][0] = t.M[i][0] ^ t.M[j][0];
      t.M[i + j][1] = t.M[i][1] ^ t.M[j][1];
    }
}

// Shoup's 4-bit multiplication: bytes from 15 down to 0, low nibble first.
void MultiplyPortable(const TGHashTable& t, uint8_t* x) {
  uint8_t lo = x[15] & 0xf;
  uint64_t zh = t.M[lo][0], zl = t.M[lo][1];
  for (int i = 15; i >= 0; --i) {
    lo = x[i] & 0xf;
    uint8_t hi = x[i] >> 4;
    if (i != 15) {
      uint8_t rem = zl & 0xf;
      zl = (zh << 60) | (zl >> 4);
      zh = (zh >> 4) ^ (kLast4[rem] << 48);
      zh ^= t.M[lo][0];
      zl ^= t.M[lo][1];
    }
    uint8_t rem = zl & 0xf;
    zl = (zh << 60) | (zl >> 4);
    zh = (zh >> 4) ^ (kLast4[rem] << 48);
    zh ^= t.M[hi][0];
    zl ^= t.M[hi][1];
  }
  PutUInt64BE(zh, x, 0);
  PutUInt64BE(zl, x, 8);
}

#if JVO_HAVE_X86_ACCEL
using namespace ghash_clmul;

JVO_CLMUL void PrepareClmul(TGHashTable& t, const uint8_t* H) {
  __m128i h = ByteReverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)));
  __m128i p = h;
  for (int i = 0; i < 16; ++i) {
    _mm_store_si128(reinterpret_cast<__m128i*>(t.HPow[i]), p);
    p = GfMul(p, h);
  }
}

JVO_CLMUL void BlocksClmul(const TGHashTable& t, uint8_t* yp, const uint8_t* data, size_t blocks) {
  const __m128i h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.HPow[0]));
  __m128i y = ByteReverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yp)));
  if (blocks >= 8) {
    __m128i hp[8];
    for (int i = 0; i < 8; ++i) hp[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.HPow[i]));
    // Y' = (Y ^ X1)H^8 ^ X2 H^7 ^ ... ^ X8 H, reduced once per eight blocks.
    for (; blocks >= 8; blocks -= 8, data += 128) {
      auto* d = reinterpret_cast<const __m128i*>(data);
      __m128i lo, hi, l2, h2;
      MulUnreduced(_mm_xor_si128(y, ByteReverse(_mm_loadu_si128(d))), hp[7], lo, hi);
#pragma GCC unroll 7
      for (int j = 1; j < 8; ++j) {
        MulUnreduced(ByteReverse(_mm_loadu_si128(d + j)), hp[7 - j], l2, h2);
        lo = _mm_xor_si128(lo, l2);
        hi = _mm_xor_si128(hi, h2);
      }
      y = Reduce(lo, hi);
    }
  }
  for (; blocks > 0; --blocks, data += 16) {
    __m128i x = ByteReverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));
    y = GfMul(_mm_xor_si128(y, x), h1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(yp), ByteReverse(y));
}
#endif

}  // namespace

void GHashPrepare(TGHashTable& t, const uint8_t* H) {
  BuildTable(t, H);
  std::memset(t.HPow, 0, sizeof(t.HPow));
  t.UseClmul = false;
#if JVO_HAVE_X86_ACCEL
  if (CpuHasPclmul()) {
    PrepareClmul(t, H);
    t.UseClmul = true;
  }
#endif
}

void GHashMultiply(const TGHashTable& t, uint8_t* block) {
#if JVO_HAVE_X86_ACCEL
  if (t.UseClmul) {
    uint8_t zero[16] = {};
    BlocksClmul(t, block, zero, 1);
    return;
  }
#endif
  MultiplyPortable(t, block);
}

void GHashBlocks(const TGHashTable& t, uint8_t* y, const uint8_t* data, size_t blocks) {
#if JVO_HAVE_X86_ACCEL
  if (t.UseClmul) {
    BlocksClmul(t, y, data, blocks);
    return;
  }
#endif
  for (size_t i = 0; i < blocks; ++i) {
    XorBuffers(y, 0, data + 16 * i, 16);
    MultiplyPortable(t, y);
  }
}

void GHashUpdate(const TGHashTable& t, uint8_t* y, const uint8_t* data, size_t count) {
  size_t whole = count / 16;
  if (whole) GHashBlocks(t, y, data, whole);
  size_t rest = count % 16;
  if (rest) {
    uint8_t last[16] = {};
    std::memcpy(last, data + 16 * whole, rest);
    GHashBlocks(t, y, last, 1);
  }
}

}  // namespace jvo
