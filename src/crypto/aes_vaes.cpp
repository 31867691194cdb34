// AES-CBC decryption and one-pass AES-GCM on 512-bit registers: VAES runs
// four blocks per instruction and VPCLMULQDQ four GHASH products. Each
// function carries its own target attribute; callers check CpuHasVaes512()
// first.
//
// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// uninitialised register, which -Wall reports at the header's lines; the
// warnings are off for this file from before the first include of the
// headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cstring>

#include "crypto/aes.h"
#include "crypto/cpu_features.h"
#include "crypto/ghash_clmul.h"

#if JVO_HAVE_X86_ACCEL
#include <immintrin.h>

#define JVO_VAES512 \
  __attribute__((target("vaes,vpclmulqdq,avx512f,avx512bw,avx512vl,avx2,aes,pclmul,sse4.1,ssse3")))
#define JVO_VAES512_INLINE                                                                                \
  __attribute__((target("vaes,vpclmulqdq,avx512f,avx512bw,avx512vl,avx2,aes,pclmul,sse4.1,ssse3"), \
                 always_inline)) inline

namespace jvo {

namespace {

using namespace ghash_clmul;

// Round keys, each broadcast to the four 128-bit lanes.
struct TKeys512 {
  __m512i K[15];
};

JVO_VAES512_INLINE void LoadKeys512(const uint8_t* rk, int rounds, TKeys512& k) {
  for (int i = 0; i <= rounds; ++i)
    k.K[i] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i)));
}

JVO_VAES512_INLINE void Wipe512(TKeys512& k) {
  for (auto& x : k.K) x = _mm512_setzero_si512();
  __asm__ __volatile__("" : : "r"(&k) : "memory");
}

JVO_VAES512_INLINE __m512i ByteReverse512(__m512i v) {
  const __m512i rev = _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  return _mm512_shuffle_epi8(v, rev);
}

// XOR of the four 128-bit lanes.
JVO_VAES512_INLINE __m128i FoldLanes(__m512i v) {
  __m256i h = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// The unreduced GHASH sums: lo, hi and the middle terms, lane by lane.
struct TGhashAcc {
  __m512i Lo, Hi, Mid;
};

JVO_VAES512_INLINE void MulAcc(TGhashAcc& acc, __m512i x, __m512i h, bool first) {
  const __m512i t0 = _mm512_clmulepi64_epi128(x, h, 0x00);
  const __m512i t3 = _mm512_clmulepi64_epi128(x, h, 0x11);
  const __m512i t1 = _mm512_clmulepi64_epi128(x, h, 0x10);
  const __m512i t2 = _mm512_clmulepi64_epi128(x, h, 0x01);
  if (first) {
    acc.Lo = t0;
    acc.Hi = t3;
    acc.Mid = _mm512_xor_si512(t1, t2);
  } else {
    acc.Lo = _mm512_xor_si512(acc.Lo, t0);
    acc.Hi = _mm512_xor_si512(acc.Hi, t3);
    acc.Mid = _mm512_ternarylogic_epi64(acc.Mid, t1, t2, 0x96);  // three-way XOR
  }
}

JVO_VAES512_INLINE __m128i ReduceAcc(const TGhashAcc& acc) {
  const __m128i mid = FoldLanes(acc.Mid);
  const __m128i lo = _mm_xor_si128(FoldLanes(acc.Lo), _mm_slli_si128(mid, 8));
  const __m128i hi = _mm_xor_si128(FoldLanes(acc.Hi), _mm_srli_si128(mid, 8));
  return Reduce(lo, hi);
}

// Y := GHASH of n byte-reflected blocks x[0..n-1] (n <= 16, in the order of
// the message) on top of Y, with hp[i] = H^(i+1): one reduction.
JVO_VAES512_INLINE __m128i GhashFew(__m128i y, const __m128i* x, size_t n, const uint8_t (*hp)[16]) {
  __m128i lo, hi, l2, h2;
  auto H = [hp](size_t power) { return _mm_load_si128(reinterpret_cast<const __m128i*>(hp[power - 1])); };
  MulUnreduced(_mm_xor_si128(y, x[0]), H(n), lo, hi);
  for (size_t i = 1; i < n; ++i) {
    MulUnreduced(x[i], H(n - i), l2, h2);
    lo = _mm_xor_si128(lo, l2);
    hi = _mm_xor_si128(hi, h2);
  }
  return Reduce(lo, hi);
}

}  // namespace

JVO_VAES512 void AesVaesDecryptCBC(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks, uint8_t* chain) {
  TKeys512 k;
  LoadKeys512(dk, rounds, k);
  // carry: lane 3 holds the ciphertext block before the current run.
  __m512i carry = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)));
  auto* p = reinterpret_cast<__m512i*>(data);
  // Thirty-two blocks a step keep enough instructions in flight; the round
  // keys (up to 15) and the eight state registers stay in the 32 registers.
  for (; blocks >= 32; blocks -= 32, p += 8) {
    __m512i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm512_xor_si512(_mm512_loadu_si512(p + j), k.K[0]);
    for (int r = 1; r < rounds; ++r) {
      const __m512i kr = k.K[r];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) b[j] = _mm512_aesdec_epi128(b[j], kr);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm512_aesdeclast_epi128(b[j], k.K[rounds]);
    // The previous ciphertext of every block: the carried one, then the
    // input shifted back by one block (read before anything is stored).
    const __m512i c0 = _mm512_loadu_si512(p);
    __m512i prev[8];
    prev[0] = _mm512_alignr_epi64(c0, carry, 6);
#pragma GCC unroll 7
    for (int j = 1; j < 8; ++j)
      prev[j] = _mm512_loadu_si512(reinterpret_cast<const uint8_t*>(p + j) - 16);
    carry = _mm512_loadu_si512(p + 7);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) _mm512_storeu_si512(p + j, _mm512_xor_si512(b[j], prev[j]));
  }
  for (; blocks >= 4; blocks -= 4, ++p) {
    __m512i b = _mm512_xor_si512(_mm512_loadu_si512(p), k.K[0]);
    for (int r = 1; r < rounds; ++r) b = _mm512_aesdec_epi128(b, k.K[r]);
    b = _mm512_aesdeclast_epi128(b, k.K[rounds]);
    const __m512i c = _mm512_loadu_si512(p);
    _mm512_storeu_si512(p, _mm512_xor_si512(b, _mm512_alignr_epi64(c, carry, 6)));
    carry = c;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm512_extracti32x4_epi32(carry, 3));
  Wipe512(k);
  if (blocks > 0) AesNiDecryptCBC(dk, rounds, reinterpret_cast<uint8_t*>(p), blocks, chain);
}

// One pass of GCM over whole blocks: CTR with inc32 (the caller guarantees
// that the last four bytes of the counter do not wrap) and GHASH over the
// ciphertext, sixteen blocks a step with one reduction. Encryption hashes
// each step's output during the next step; decryption hashes its input
// during the same step.
JVO_VAES512 void AesVaesGcm(const uint8_t* rk, int rounds, const uint8_t (*hpow)[16], uint8_t* data, size_t blocks,
                            const uint8_t* counter, uint8_t* yp, bool decrypt) {
  TKeys512 k;
  LoadKeys512(rk, rounds, k);
  const __m128i bswap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // The counter byte-reversed: its last four bytes become the low 32-bit
  // element of each lane, which _mm512_add_epi32 steps alone.
  const __m128i ctr1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), bswap);
  __m512i ctr = _mm512_add_epi32(_mm512_broadcast_i32x4(ctr1), _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  // hp[j] lane l: the power of H for block 4j + l of a sixteen-block step,
  // H^(16 - 4j - l).
  __m512i hp[4];
  for (int j = 0; j < 4; ++j) {
    __m512i v = _mm512_setzero_si512();
    v = _mm512_inserti32x4(v, _mm_load_si128(reinterpret_cast<const __m128i*>(hpow[15 - 4 * j])), 0);
    v = _mm512_inserti32x4(v, _mm_load_si128(reinterpret_cast<const __m128i*>(hpow[14 - 4 * j])), 1);
    v = _mm512_inserti32x4(v, _mm_load_si128(reinterpret_cast<const __m128i*>(hpow[13 - 4 * j])), 2);
    v = _mm512_inserti32x4(v, _mm_load_si128(reinterpret_cast<const __m128i*>(hpow[12 - 4 * j])), 3);
    hp[j] = v;
  }
  __m128i y = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yp)), bswap);
  auto* p = reinterpret_cast<__m512i*>(data);

  // Encryption: the byte-reflected ciphertext of the last step, hashed
  // during the next one.
  __m512i pending[4];
  bool havePending = false;
  for (; blocks >= 16; blocks -= 16, p += 4) {
    __m512i b[4], x[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      b[j] = _mm512_xor_si512(ByteReverse512(ctr), k.K[0]);
      ctr = _mm512_add_epi32(ctr, four);
    }
    const bool hashNow = decrypt || havePending;
    if (decrypt) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) x[j] = ByteReverse512(_mm512_loadu_si512(p + j));
    } else {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) x[j] = pending[j];
    }
    TGhashAcc acc{};
    if (hashNow) {
      x[0] = _mm512_xor_si512(x[0], _mm512_zextsi128_si512(y));
      MulAcc(acc, x[0], hp[0], true);
    }
    // The GHASH products go between the first AES rounds so that both
    // units work at once.
#pragma GCC unroll 3
    for (int r = 1; r <= 3; ++r) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) b[j] = _mm512_aesenc_epi128(b[j], k.K[r]);
      if (hashNow) MulAcc(acc, x[r], hp[r], false);
    }
    for (int r = 4; r < rounds; ++r) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) b[j] = _mm512_aesenc_epi128(b[j], k.K[r]);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      b[j] = _mm512_xor_si512(_mm512_aesenclast_epi128(b[j], k.K[rounds]), _mm512_loadu_si512(p + j));
      _mm512_storeu_si512(p + j, b[j]);
    }
    if (hashNow) y = ReduceAcc(acc);
    if (!decrypt) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) pending[j] = ByteReverse512(b[j]);
      havePending = true;
    }
  }
  if (havePending) {
    TGhashAcc acc{};
    MulAcc(acc, _mm512_xor_si512(pending[0], _mm512_zextsi128_si512(y)), hp[0], true);
    for (int j = 1; j < 4; ++j) MulAcc(acc, pending[j], hp[j], false);
    y = ReduceAcc(acc);
  }
  // The rest (under sixteen blocks): CTR a lane at a time, then one GHASH.
  if (blocks > 0) {
    __m128i x[16];
    auto* q = reinterpret_cast<__m128i*>(p);
    __m128i c1 = _mm512_castsi512_si128(ctr);
    const __m128i one = _mm_setr_epi32(1, 0, 0, 0);
    for (size_t i = 0; i < blocks; ++i) {
      __m128i in = _mm_loadu_si128(q + i);
      __m128i s = _mm_xor_si128(_mm_shuffle_epi8(c1, bswap), _mm512_castsi512_si128(k.K[0]));
      c1 = _mm_add_epi32(c1, one);
      for (int r = 1; r < rounds; ++r) s = _mm_aesenc_si128(s, _mm512_castsi512_si128(k.K[r]));
      s = _mm_xor_si128(_mm_aesenclast_si128(s, _mm512_castsi512_si128(k.K[rounds])), in);
      _mm_storeu_si128(q + i, s);
      x[i] = _mm_shuffle_epi8(decrypt ? in : s, bswap);
    }
    y = GhashFew(y, x, blocks, hpow);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(yp), _mm_shuffle_epi8(y, bswap));
  Wipe512(k);
}

}  // namespace jvo

#else
#include <cstdlib>
namespace jvo {
// Never called: CpuHasVaes512() answers false on this target.
void AesVaesDecryptCBC(const uint8_t*, int, uint8_t*, size_t, uint8_t*) { std::abort(); }
void AesVaesGcm(const uint8_t*, int, const uint8_t (*)[16], uint8_t*, size_t, const uint8_t*, uint8_t*, bool) {
  std::abort();
}
}  // namespace jvo
#endif
