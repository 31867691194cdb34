// SHA-1 and SHA-256 compression with the CPU's SHA extensions. Each function
// carries its own target attribute; callers check CpuHasShaNi() first.
#include "crypto/sha1.h"
#include "crypto/sha256_constants.h"

#include "crypto/cpu_features.h"

#if JVO_HAVE_X86_ACCEL
#include <immintrin.h>

#define JVO_SHANI __attribute__((target("sha,sse4.1,ssse3")))

namespace jvo {

namespace {

// sha1rnds4 takes its round function as an immediate.
JVO_SHANI inline __m128i Rnds4(__m128i abcd, __m128i e, int f) {
  switch (f) {
    case 0:
      return _mm_sha1rnds4_epu32(abcd, e, 0);
    case 1:
      return _mm_sha1rnds4_epu32(abcd, e, 1);
    case 2:
      return _mm_sha1rnds4_epu32(abcd, e, 2);
    default:
      return _mm_sha1rnds4_epu32(abcd, e, 3);
  }
}

}  // namespace

JVO_SHANI void Sha1NiTransform(uint32_t* state, const uint8_t* data, size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcdSave = abcd, e0Save = e0;
    __m128i msg[4];
    __m128i e1;
    // Twenty groups of four rounds; the message schedule runs three groups
    // ahead (sha1msg1, XOR, sha1msg2).
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      __m128i& ecur = (g & 1) ? e1 : e0;
      __m128i& enext = (g & 1) ? e0 : e1;
      if (g < 4) msg[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), mask);
      if (g == 0)
        ecur = _mm_add_epi32(ecur, msg[0]);
      else
        ecur = _mm_sha1nexte_epu32(ecur, msg[g & 3]);
      enext = abcd;
      if (g >= 3 && g <= 18) msg[(g + 1) & 3] = _mm_sha1msg2_epu32(msg[(g + 1) & 3], msg[g & 3]);
      abcd = Rnds4(abcd, ecur, g / 5);
      if (g >= 1 && g <= 16) msg[(g - 1) & 3] = _mm_sha1msg1_epu32(msg[(g - 1) & 3], msg[g & 3]);
      if (g >= 2 && g <= 17) msg[(g - 2) & 3] = _mm_xor_si128(msg[(g - 2) & 3], msg[g & 3]);
    }
    e0 = _mm_sha1nexte_epu32(e0, e0Save);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

JVO_SHANI void Sha256NiTransform(uint32_t* state, const uint8_t* data, size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);  // CDGH
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefSave = state0, cdghSave = state1;
    __m128i msg[4];
    // Sixteen groups of four rounds; the schedule runs ahead with
    // sha256msg1 / sha256msg2.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) msg[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), mask);
      __m128i m = _mm_add_epi32(msg[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * g)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, m);
      if (g >= 3 && g <= 14) {
        __m128i t = _mm_alignr_epi8(msg[g & 3], msg[(g - 1) & 3], 4);
        msg[(g + 1) & 3] = _mm_add_epi32(msg[(g + 1) & 3], t);
        msg[(g + 1) & 3] = _mm_sha256msg2_epu32(msg[(g + 1) & 3], msg[g & 3]);
      }
      m = _mm_shuffle_epi32(m, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, m);
      if (g >= 1 && g <= 12) msg[(g - 1) & 3] = _mm_sha256msg1_epu32(msg[(g - 1) & 3], msg[g & 3]);
    }
    state0 = _mm_add_epi32(state0, abefSave);
    state1 = _mm_add_epi32(state1, cdghSave);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF -> HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

}  // namespace jvo

#else
#include <cstdlib>
namespace jvo {
// Never called: CpuHasShaNi() answers false on this target. Should a caller
// get here all the same, stopping beats a digest of nothing.
void Sha1NiTransform(uint32_t*, const uint8_t*, size_t) { std::abort(); }
void Sha256NiTransform(uint32_t*, const uint8_t*, size_t) { std::abort(); }
}  // namespace jvo
#endif
