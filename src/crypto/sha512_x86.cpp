// SHA-512 compression with BMI2 rotates (rorx: no copy before each rotate)
// and, with AVX2, the message schedule of two blocks at once. Each function
// carries its own target attribute; callers check CpuHasBmi2() /
// CpuHasAvx2() first.
#include "crypto/sha512.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/sha2_compress.h"
#include "crypto/sha512_constants.h"

#if JVO_HAVE_X86_ACCEL
#include <immintrin.h>

#define JVO_BMI2 __attribute__((target("bmi2")))
#define JVO_AVX2 __attribute__((target("avx2,bmi2")))

namespace jvo {

namespace {

// The 80 rounds of one block over a schedule that already holds W[t] + K[t].
// Inlined into each caller, so it takes the caller's target (rorx).
__attribute__((always_inline)) inline void Sha512Rounds(uint64_t* state, const uint64_t* wk) {
  const auto Ror = [](uint64_t x, int n) -> uint64_t { return (x >> n) | (x << (64 - n)); };
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
           h = state[7];
#define ROUND(a, b, c, d, e, f, g, h, i)                                                                  \
  do {                                                                                                    \
    uint64_t t1 = h + (Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41)) + (g ^ (e & (f ^ g))) + wk[i];              \
    uint64_t t2 = (Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39)) + ((a & b) | (c & (a | b)));                    \
    d += t1;                                                                                              \
    h = t1 + t2;                                                                                          \
  } while (0)
#pragma GCC unroll 1
  for (int i = 0; i < 80; i += 8) {
    ROUND(a, b, c, d, e, f, g, h, i + 0);
    ROUND(h, a, b, c, d, e, f, g, i + 1);
    ROUND(g, h, a, b, c, d, e, f, i + 2);
    ROUND(f, g, h, a, b, c, d, e, i + 3);
    ROUND(e, f, g, h, a, b, c, d, i + 4);
    ROUND(d, e, f, g, h, a, b, c, i + 5);
    ROUND(c, d, e, f, g, h, a, b, i + 6);
    ROUND(b, c, d, e, f, g, h, a, i + 7);
  }
#undef ROUND
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// Per 64-bit lane: rotate right by n, and the two small sigmas.
template <int N>
JVO_AVX2 inline __m256i Ror64(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}
JVO_AVX2 inline __m256i SmallSigma0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(Ror64<1>(x), Ror64<8>(x)), _mm256_srli_epi64(x, 7));
}
JVO_AVX2 inline __m256i SmallSigma1(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(Ror64<19>(x), Ror64<61>(x)), _mm256_srli_epi64(x, 6));
}

// The schedule of two blocks: the low 128-bit lane works on block A, the
// high lane on block B, two words each. x is a ring of eight registers over
// the sliding 16-word window: the step that makes words t, t+1 (t even)
// finds words t-16, t-15 in x[(t/2) % 8] and replaces them. Steps below 16
// load the words; every later one computes them from words 2 back at the
// nearest, so a pair never waits on itself. Each step stores W + K for both
// blocks.
struct TSchedule2 {
  __m256i x[8];
  const uint8_t* A;
  const uint8_t* B;
  uint64_t* WkA;
  uint64_t* WkB;
};

#define JVO_AVX2_INLINE __attribute__((target("avx2,bmi2"), always_inline)) inline

JVO_AVX2_INLINE void StoreWk(TSchedule2& s, __m256i w, int t) {
  const __m256i k = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K + t)));
  const __m256i v = _mm256_add_epi64(w, k);
  _mm_store_si128(reinterpret_cast<__m128i*>(s.WkA + t), _mm256_castsi256_si128(v));
  _mm_store_si128(reinterpret_cast<__m128i*>(s.WkB + t), _mm256_extracti128_si256(v, 1));
}

JVO_AVX2_INLINE void LoadStep(TSchedule2& s, int j) {
  const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                                         0, 15, 14, 13, 12, 11, 10, 9, 8);
  const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s.B + 16 * j),
                                        reinterpret_cast<const __m128i*>(s.A + 16 * j));
  s.x[j] = _mm256_shuffle_epi8(v, bswap);
  StoreWk(s, s.x[j], 2 * j);
}

// k = (t / 2) % 8, passed as a constant so that the ring stays in registers.
JVO_AVX2_INLINE void ComputeStep(TSchedule2& s, int t, int k) {
  const __m256i w15 = _mm256_alignr_epi8(s.x[(k + 1) & 7], s.x[k], 8);      // W[t-15], W[t-14]
  const __m256i w7 = _mm256_alignr_epi8(s.x[(k + 5) & 7], s.x[(k + 4) & 7], 8);  // W[t-7], W[t-6]
  const __m256i n = _mm256_add_epi64(_mm256_add_epi64(s.x[k], SmallSigma0(w15)),
                                     _mm256_add_epi64(w7, SmallSigma1(s.x[(k + 7) & 7])));
  s.x[k] = n;
  StoreWk(s, n, t);
}

JVO_AVX2_INLINE void Schedule2All(TSchedule2& s) {
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) LoadStep(s, j);
#pragma GCC unroll 32
  for (int t = 16; t < 80; t += 2) ComputeStep(s, t, (t / 2) & 7);
}

// The rounds of one block, with the schedule of the next pair of blocks
// worked in (one step per two rounds) when `next` is set: the vector units
// build it while the integer units run the rounds.
JVO_AVX2_INLINE void RoundsWithSchedule(uint64_t* state, const uint64_t* wk, TSchedule2* next) {
  const auto Ror = [](uint64_t x, int n) -> uint64_t { return (x >> n) | (x << (64 - n)); };
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
           h = state[7];
#define ROUND(a, b, c, d, e, f, g, h, i)                                                                  \
  do {                                                                                                    \
    uint64_t t1 = h + (Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41)) + (g ^ (e & (f ^ g))) + wk[i];              \
    uint64_t t2 = (Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39)) + ((a & b) | (c & (a | b)));                    \
    d += t1;                                                                                              \
    h = t1 + t2;                                                                                          \
  } while (0)
#define EIGHT(i)                       \
  ROUND(a, b, c, d, e, f, g, h, i + 0); \
  ROUND(h, a, b, c, d, e, f, g, i + 1); \
  ROUND(g, h, a, b, c, d, e, f, i + 2); \
  ROUND(f, g, h, a, b, c, d, e, i + 3); \
  ROUND(e, f, g, h, a, b, c, d, i + 4); \
  ROUND(d, e, f, g, h, a, b, c, i + 5); \
  ROUND(c, d, e, f, g, h, a, b, i + 6); \
  ROUND(b, c, d, e, f, g, h, a, i + 7)
  if (next != nullptr) {
    EIGHT(0);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) LoadStep(*next, j);
    EIGHT(8);
#pragma GCC unroll 4
    for (int j = 4; j < 8; ++j) LoadStep(*next, j);
#pragma GCC unroll 1
    for (int i = 16; i < 80; i += 16) {
      EIGHT(i);
      ComputeStep(*next, i, 0);
      ComputeStep(*next, i + 2, 1);
      ComputeStep(*next, i + 4, 2);
      ComputeStep(*next, i + 6, 3);
      EIGHT(i + 8);
      ComputeStep(*next, i + 8, 4);
      ComputeStep(*next, i + 10, 5);
      ComputeStep(*next, i + 12, 6);
      ComputeStep(*next, i + 14, 7);
    }
  } else {
#pragma GCC unroll 1
    for (int i = 0; i < 80; i += 8) {
      EIGHT(i);
    }
  }
#undef EIGHT
#undef ROUND
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// Scalar schedule of one block into W[t] + K[t].
JVO_BMI2 inline void Schedule1(const uint8_t* block, uint64_t* wk) {
  const auto Ror = [](uint64_t x, int n) -> uint64_t { return (x >> n) | (x << (64 - n)); };
  uint64_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = GetUInt64BE(block + 8 * i);
  for (int i = 16; i < 80; ++i) {
    uint64_t s0 = Ror(w[i - 15], 1) ^ Ror(w[i - 15], 8) ^ (w[i - 15] >> 7);
    uint64_t s1 = Ror(w[i - 2], 19) ^ Ror(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  for (int i = 0; i < 80; ++i) wk[i] = w[i] + kSha512K[i];
}

inline void WipeSchedule(uint64_t* wk, size_t n) {
  std::memset(wk, 0, n * sizeof(uint64_t));
  __asm__ __volatile__("" : : "r"(wk) : "memory");
}

}  // namespace

JVO_BMI2 __attribute__((flatten)) void Sha512Bmi2Transform(uint64_t* state, const uint8_t* data, size_t blocks) {
  uint64_t wk[80];
  for (; blocks > 0; --blocks, data += 128) {
    Schedule1(data, wk);
    Sha512Rounds(state, wk);
  }
  WipeSchedule(wk, 80);
}

JVO_AVX2 __attribute__((flatten)) void Sha512Avx2Transform(uint64_t* state, const uint8_t* data, size_t blocks) {
  // Two schedule buffers: the rounds of one pair read one while the next
  // pair's schedule goes into the other. A lone last block is scheduled
  // beside itself; only one copy is used.
  alignas(32) uint64_t wk[2][2][80];
  if (blocks == 0) return;
  TSchedule2 s;
  size_t n = blocks >= 2 ? 2 : 1;
  s.A = data;
  s.B = data + 128 * (n - 1);
  s.WkA = wk[0][0];
  s.WkB = wk[0][1];
  Schedule2All(s);
  int cur = 0;
  while (blocks > 0) {
    const size_t rest = blocks - n;
    const uint8_t* nextData = data + 128 * n;
    const size_t nextN = rest >= 2 ? 2 : rest;
    if (nextN > 0) {
      s.A = nextData;
      s.B = nextData + 128 * (nextN - 1);
      s.WkA = wk[cur ^ 1][0];
      s.WkB = wk[cur ^ 1][1];
    }
    RoundsWithSchedule(state, wk[cur][0], nextN > 0 ? &s : nullptr);
    if (n == 2) RoundsWithSchedule(state, wk[cur][1], nullptr);
    blocks = rest;
    data = nextData;
    n = nextN;
    cur ^= 1;
  }
  WipeSchedule(&wk[0][0][0], 4 * 80);
}

}  // namespace jvo

#else
#include <cstdlib>
namespace jvo {
// Never called: CpuHasBmi2() answers false on this target.
void Sha512Bmi2Transform(uint64_t*, const uint8_t*, size_t) { std::abort(); }
void Sha512Avx2Transform(uint64_t*, const uint8_t*, size_t) { std::abort(); }
}  // namespace jvo
#endif
