// Sha2Compress: the SHA-2 compression function (FIPS 180-4, 6.2.2 and
// 6.4.2), one body for SHA-256 (32-bit words, 64 rounds) and SHA-512
// (64-bit words, 80 rounds); the word size, the round constants and the
// rotation counts come from the parameter set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/dec_util.h"
#include "crypto/sha256_constants.h"
#include "crypto/sha512_constants.h"

namespace jvo {

// Sha2Compress reads the word type, block size, round count and rotations from here at compile
// time, so kRounds has to stay a multiple of 16 for its round loop.
struct Sha256Params {
  using Word = uint32_t;
  static constexpr size_t kBlockSize = 64;
  static constexpr int kRounds = 64;
  static constexpr const uint32_t* kK = kSha256K;
  // Rotations of Sigma0, Sigma1, and of sigma0 and sigma1 with their shifts.
  static constexpr int kS0[3] = {2, 13, 22}, kS1[3] = {6, 11, 25};
  static constexpr int ks0[3] = {7, 18, 3}, ks1[3] = {17, 19, 10};
  // Message words are big-endian: bytes 61 62 63 80 load as 0x61626380.
  static Word Load(const uint8_t* p) { return GetUInt32BE(p, 0); }
};

struct Sha512Params {
  using Word = uint64_t;
  static constexpr size_t kBlockSize = 128;
  static constexpr int kRounds = 80;
  static constexpr const uint64_t* kK = kSha512K;
  static constexpr int kS0[3] = {28, 34, 39}, kS1[3] = {14, 18, 41};
  static constexpr int ks0[3] = {1, 8, 7}, ks1[3] = {19, 61, 6};
  static Word Load(const uint8_t* p) { return GetUInt64BE(p); }
};

// Sha2Compress: compresses Blocks consecutive blocks at Data into State.
template <class P>
void Sha2Compress(typename P::Word (&State)[8], const uint8_t* Data, size_t Blocks) {
  using Word = typename P::Word;
  constexpr int kBits = 8 * sizeof(Word);
  // n must lie between 1 and kBits - 1, as a shift by the full word width is undefined.
  const auto Ror = [](Word x, int n) -> Word { return (x >> n) | (x << (kBits - n)); };
  Word h[8];
  // Works on a local copy and writes State once at the end, so zero blocks leave it unchanged.
  std::memcpy(h, State, sizeof(h));
  for (; Blocks > 0; --Blocks, Data += P::kBlockSize) {
    Word w[16];
    for (int i = 0; i < 16; ++i) w[i] = P::Load(Data + sizeof(Word) * i);
    Word a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    // Eight rounds per step with the variables renamed instead of moved; the
    // schedule lives in a 16-word ring.
#define SCHED(i)                                                                                     \
  (w[(i) & 15] += (Ror(w[((i) + 14) & 15], P::ks1[0]) ^ Ror(w[((i) + 14) & 15], P::ks1[1]) ^         \
                   (w[((i) + 14) & 15] >> P::ks1[2])) +                                              \
                  w[((i) + 9) & 15] +                                                                \
                  (Ror(w[((i) + 1) & 15], P::ks0[0]) ^ Ror(w[((i) + 1) & 15], P::ks0[1]) ^           \
                   (w[((i) + 1) & 15] >> P::ks0[2])))
// wi must appear exactly once in the body: SCHED updates the ring as it is evaluated, and a second
// use would advance the schedule twice. The new e lands in d and the new a in h.
#define ROUND(a, b, c, d, e, f, g, h, i, wi)                                                          \
  do {                                                                                                \
    Word t1 = h + (Ror(e, P::kS1[0]) ^ Ror(e, P::kS1[1]) ^ Ror(e, P::kS1[2])) + (g ^ (e & (f ^ g))) + \
              P::kK[i] + (wi);                                                                        \
    Word t2 = (Ror(a, P::kS0[0]) ^ Ror(a, P::kS0[1]) ^ Ror(a, P::kS0[2])) + ((a & b) | (c & (a | b))); \
    d += t1;                                                                                          \
    h = t1 + t2;                                                                                      \
  } while (0)
// Each line shifts the names by one place, so the variable that just received the new a is passed
// as a to the next round. After eight rounds the names are back where they began, and another
// EIGHT can follow directly.
#define EIGHT(i, W)                                    \
  ROUND(a, b, c, d, e, f, g, hh, (i) + 0, W((i) + 0)); \
  ROUND(hh, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
  ROUND(g, hh, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
  ROUND(f, g, hh, a, b, c, d, e, (i) + 3, W((i) + 3)); \
  ROUND(e, f, g, hh, a, b, c, d, (i) + 4, W((i) + 4)); \
  ROUND(d, e, f, g, hh, a, b, c, (i) + 5, W((i) + 5)); \
  ROUND(c, d, e, f, g, hh, a, b, (i) + 6, W((i) + 6)); \
  ROUND(b, c, d, e, f, g, hh, a, (i) + 7, W((i) + 7))
#define PLAIN(i) w[(i) & 15]
    // The first 16 rounds take the loaded words as they are.
    EIGHT(0, PLAIN);
    EIGHT(8, PLAIN);
    // Each pass renews all 16 ring words, giving three passes for SHA-256 and four for SHA-512. At
    // i = 16, w[0] still holds word 0 and gains sigma1(w[14]) + w[9] + sigma0(w[1]), that is words
    // t-2, t-7 and t-15.
    for (int i = 16; i < P::kRounds; i += 16) {
      EIGHT(i, SCHED);
      EIGHT(i + 8, SCHED);
    }
#undef PLAIN
#undef EIGHT
#undef ROUND
#undef SCHED
    // Adds the block's result to the state it started from; the next block begins with these sums.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  std::memcpy(State, h, sizeof(h));
}

}  // namespace jvo
