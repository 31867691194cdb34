// The carry-less building blocks of GHASH, shared by the GHASH routines and
// the one-pass AES-GCM routines. Values are GCM blocks byte-reversed into a
// register ("byte-reflected"); products are reduced modulo
// x^128 + x^7 + x^2 + x + 1 with the one-bit shift that this form requires.
// Each function carries its own target attribute and is inlined into
// callers compiled for a superset of it.
#pragma once

#include "crypto/cpu_features.h"

#if JVO_HAVE_X86_ACCEL
#include <immintrin.h>

namespace jvo {
namespace ghash_clmul {

#define JVO_CLMUL __attribute__((target("pclmul,ssse3,sse2")))

JVO_CLMUL inline __m128i ByteReverse(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The 256-bit carry-less product of a and b (both byte-reflected) in lo/hi.
JVO_CLMUL inline void MulUnreduced(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
  __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i t1 = _mm_clmulepi64_si128(a, b, 0x10);
  __m128i t2 = _mm_clmulepi64_si128(a, b, 0x01);
  __m128i t3 = _mm_clmulepi64_si128(a, b, 0x11);
  t1 = _mm_xor_si128(t1, t2);
  lo = _mm_xor_si128(t0, _mm_slli_si128(t1, 8));
  hi = _mm_xor_si128(t3, _mm_srli_si128(t1, 8));
}

// Reduction modulo x^128 + x^7 + x^2 + x + 1 of the reflected product,
// including the one-bit shift that reflection requires.
JVO_CLMUL inline __m128i Reduce(__m128i lo, __m128i hi) {
  __m128i t7 = _mm_srli_epi32(lo, 31);
  __m128i t8 = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  __m128i t9 = _mm_srli_si128(t7, 12);
  t8 = _mm_slli_si128(t8, 4);
  t7 = _mm_slli_si128(t7, 4);
  lo = _mm_or_si128(lo, t7);
  hi = _mm_or_si128(hi, t8);
  hi = _mm_or_si128(hi, t9);
  t7 = _mm_slli_epi32(lo, 31);
  t8 = _mm_slli_epi32(lo, 30);
  t9 = _mm_slli_epi32(lo, 25);
  t7 = _mm_xor_si128(t7, t8);
  t7 = _mm_xor_si128(t7, t9);
  t8 = _mm_srli_si128(t7, 4);
  t7 = _mm_slli_si128(t7, 12);
  lo = _mm_xor_si128(lo, t7);
  __m128i t2 = _mm_srli_epi32(lo, 1);
  __m128i t4 = _mm_srli_epi32(lo, 2);
  __m128i t5 = _mm_srli_epi32(lo, 7);
  t2 = _mm_xor_si128(t2, t4);
  t2 = _mm_xor_si128(t2, t5);
  t2 = _mm_xor_si128(t2, t8);
  lo = _mm_xor_si128(lo, t2);
  return _mm_xor_si128(hi, lo);
}

JVO_CLMUL inline __m128i GfMul(__m128i a, __m128i b) {
  __m128i lo, hi;
  MulUnreduced(a, b, lo, hi);
  return Reduce(lo, hi);
}

}  // namespace ghash_clmul
}  // namespace jvo
#endif
