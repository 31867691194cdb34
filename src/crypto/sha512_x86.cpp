// SHA-512 compression with BMI2 rotates (rorx: no copy before each rotate)
// and, with AVX2 (or AVX-512 VL), the message schedule of two blocks at
// once. Each function carries its own target attribute; callers check
// CpuHasBmi2() / CpuHasAvx2() / CpuHasAvx512() first.
#include "crypto/sha512.h"

#include <cstring>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "crypto/cpu_features.h"
#include "crypto/sha2_compress.h"
#include "crypto/sha512_constants.h"

#if JVO_HAVE_X86_ACCEL
#include <immintrin.h>

#define JVO_BMI2 __attribute__((target("bmi2")))

namespace jvo {

namespace {
// kSha512KPairs: the round constants with each pair written twice (K0 K1
// K0 K1 K2 K3 K2 K3 ...), one aligned 32-byte load per two-block step.
struct TKPairs {
  alignas(32) uint64_t v[160];
};
constexpr TKPairs MakeKPairs() {
  TKPairs p{};
  for (int i = 0; i < 80; ++i) {
    p.v[2 * i - (i & 1)] = kSha512K[i];
    p.v[2 * i - (i & 1) + 2] = kSha512K[i];
  }
  return p;
}
alignas(32) constexpr TKPairs kSha512KPairsTable = MakeKPairs();
constexpr const uint64_t* kSha512KPairs = kSha512KPairsTable.v;
}  // namespace

// The portable compression (schedule in a 16-word ring) inlined here, so
// that its rotates become rorx.
JVO_BMI2 __attribute__((flatten)) void Sha512Bmi2Transform(uint64_t* state, const uint8_t* data, size_t blocks) {
  Sha2Compress<Sha512Params>(*reinterpret_cast<uint64_t(*)[8]>(state), data, blocks);
}

namespace {
namespace sha512_avx2 {
#define JVO_SHA512_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define JVO_SHA512_INLINE __attribute__((target("avx2,bmi,bmi2"), always_inline)) inline
#define JVO_SHA512_AVX512 0
#include "crypto/sha512_avx.inc"
#undef JVO_SHA512_TARGET
#undef JVO_SHA512_INLINE
#undef JVO_SHA512_AVX512
}  // namespace sha512_avx2

namespace sha512_avx512 {
#define JVO_SHA512_TARGET __attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl")))
#define JVO_SHA512_INLINE __attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl"), always_inline)) inline
#define JVO_SHA512_AVX512 1
#include "crypto/sha512_avx.inc"
#undef JVO_SHA512_TARGET
#undef JVO_SHA512_INLINE
#undef JVO_SHA512_AVX512
}  // namespace sha512_avx512
}  // namespace

void Sha512Avx2Transform(uint64_t* state, const uint8_t* data, size_t blocks) {
  sha512_avx2::Transform(state, data, blocks);
}

void Sha512Avx512Transform(uint64_t* state, const uint8_t* data, size_t blocks) {
  sha512_avx512::Transform(state, data, blocks);
}

void Sha512Avx2Whole(uint64_t* state, const uint8_t* data, size_t blocks, size_t r, uint64_t bitsHi, uint64_t bitsLo) {
  sha512_avx2::Whole(state, data, blocks, r, bitsHi, bitsLo);
}

void Sha512Avx512Whole(uint64_t* state, const uint8_t* data, size_t blocks, size_t r, uint64_t bitsHi,
                       uint64_t bitsLo) {
  sha512_avx512::Whole(state, data, blocks, r, bitsHi, bitsLo);
}

void Sha512Avx2Finish(uint64_t* state, const uint8_t* tail, size_t r, uint64_t bitsHi, uint64_t bitsLo) {
  sha512_avx2::Finish(state, tail, r, bitsHi, bitsLo);
}

void Sha512Avx512Finish(uint64_t* state, const uint8_t* tail, size_t r, uint64_t bitsHi, uint64_t bitsLo) {
  sha512_avx512::Finish(state, tail, r, bitsHi, bitsLo);
}

}  // namespace jvo

#else
#include <cstdlib>
namespace jvo {
// Never called: CpuHasBmi2() answers false on this target.
void Sha512Bmi2Transform(uint64_t*, const uint8_t*, size_t) { std::abort(); }
void Sha512Avx2Transform(uint64_t*, const uint8_t*, size_t) { std::abort(); }
void Sha512Avx512Transform(uint64_t*, const uint8_t*, size_t) { std::abort(); }
void Sha512Avx2Finish(uint64_t*, const uint8_t*, size_t, uint64_t, uint64_t) { std::abort(); }
void Sha512Avx2Whole(uint64_t*, const uint8_t*, size_t, size_t, uint64_t, uint64_t) { std::abort(); }
void Sha512Avx512Whole(uint64_t*, const uint8_t*, size_t, size_t, uint64_t, uint64_t) { std::abort(); }
void Sha512Avx512Finish(uint64_t*, const uint8_t*, size_t, uint64_t, uint64_t) { std::abort(); }
}  // namespace jvo
#endif
