// AES with the AES-NI instructions. Every function carries its own target
// attribute; callers check CpuHasAesNi() first.
#include <cstring>

#include "crypto/aes.h"

#include "crypto/cpu_features.h"
#include "crypto/ghash_clmul.h"
#include "rtl/gcc_warnings.h"

#if JVO_HAVE_X86_ACCEL
#include <immintrin.h>

#define JVO_AESNI __attribute__((target("aes,sse4.1,ssse3")))
#define JVO_AESNI_CLMUL __attribute__((target("aes,pclmul,sse4.1,ssse3")))

namespace jvo {

namespace {

// TRoundKeys: the key schedule read in place, one round key per use. The
// block and CBC/CTR routines take their keys this way rather than from a
// stack copy: a load per round sits beside the AES instructions at no cost,
// and there is then no copy of the keys to wipe (copy and wipe were most of
// the fixed cost of a short record).
struct TRoundKeys {
  const uint8_t* P;
  __m128i operator[](int i) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 16 * i)); }
};

// AesN: N independent blocks in flight, which hides the latency of the
// instructions (eight in a long buffer, four in its tail or a short TLS
// record), encrypted or (Dec) decrypted. The rounds R are a constant (10,
// 12 or 14), so that the round loops unroll. With lastXor, block j is
// also XORed with lastXor[j] by its last round: AESDECLAST / AESENCLAST
// XOR their round key into the result, so the round key XOR that value
// (worked out while the rounds run) does it without a step after them.
template <int R, int N, bool Dec>
JVO_AESNI inline void AesN(TRoundKeys k, __m128i* b, const __m128i* lastXor = nullptr) {
  const __m128i k0 = k[0];
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) b[j] = _mm_xor_si128(b[j], k0);
#pragma GCC unroll 14
  for (int r = 1; r < R; ++r) {
    const __m128i kr = k[r];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) b[j] = Dec ? _mm_aesdec_si128(b[j], kr) : _mm_aesenc_si128(b[j], kr);
  }
  const __m128i kl = k[R];
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
    const __m128i kj = lastXor != nullptr ? _mm_xor_si128(kl, lastXor[j]) : kl;
    b[j] = Dec ? _mm_aesdeclast_si128(b[j], kj) : _mm_aesenclast_si128(b[j], kj);
  }
}

template <int R>
JVO_AESNI inline __m128i Enc1(TRoundKeys k, __m128i b) {
  AesN<R, 1, false>(k, &b);
  return b;
}

// ECB: the blocks in place, eight at a time, then one by one.
template <int R, bool Dec>
JVO_AESNI void ECB(TRoundKeys k, __m128i* p, size_t blocks) {
  for (; blocks >= 8; blocks -= 8, p += 8) {
    __m128i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm_loadu_si128(p + j);
    AesN<R, 8, Dec>(k, b);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(p + j, b[j]);
  }
  for (; blocks > 0; --blocks, ++p) {
    __m128i b = _mm_loadu_si128(p);
    AesN<R, 1, Dec>(k, &b);
    _mm_storeu_si128(p, b);
  }
}

template <int R>
JVO_AESNI void EncryptCBC(TRoundKeys k, __m128i* p, size_t blocks, uint8_t* chain) {
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
  for (; blocks > 0; --blocks, ++p) {
    c = Enc1<R>(k, _mm_xor_si128(_mm_loadu_si128(p), c));
    _mm_storeu_si128(p, c);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), c);
}

template <int R>
JVO_AESNI void DecryptCBC(TRoundKeys k, __m128i* p, size_t blocks, uint8_t* chain) {
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
  // Eight blocks in flight; the ciphertext each needs for its XOR is read
  // again from memory (before anything is stored) instead of being held in
  // registers, so the eight states, a round key and the chain fit without
  // spilling.
  for (; blocks >= 8; blocks -= 8, p += 8) {
    __m128i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm_loadu_si128(p + j);
    AesN<R, 8, true>(k, b);
    // Keeps the compiler from reading the ciphertext early and parking it
    // on the stack.
    __asm__ __volatile__("" : : : "memory");
    const __m128i next = _mm_loadu_si128(p + 7);
#pragma GCC unroll 7
    for (int j = 7; j >= 1; --j) _mm_storeu_si128(p + j, _mm_xor_si128(b[j], _mm_loadu_si128(p + j - 1)));
    _mm_storeu_si128(p, _mm_xor_si128(b[0], prev));
    prev = next;
  }
  // The tail (a short record is only a tail): a chain of such calls on
  // one buffer waits for each block's last round, so the CBC XOR goes into
  // it.
  if (blocks >= 4) {
    __m128i b[4], x[4];
    x[0] = prev;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) b[j] = _mm_loadu_si128(p + j);
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) x[j] = b[j - 1];
    prev = b[3];
    AesN<R, 4, true>(k, b, x);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) _mm_storeu_si128(p + j, b[j]);
    blocks -= 4;
    p += 4;
  }
  for (; blocks > 0; --blocks, ++p) {
    __m128i b = _mm_loadu_si128(p);
    const __m128i x = prev;
    prev = b;
    AesN<R, 1, true>(k, &b, &x);
    _mm_storeu_si128(p, b);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), prev);
}

template <int R>
JVO_AESNI void CTR(TRoundKeys k, __m128i* p, size_t blocks, const uint8_t* counter) {
  const __m128i bswap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // The counter byte-reversed: its last four bytes become lane 0, a native
  // integer that _mm_add_epi32 steps without touching the other lanes.
  __m128i ctr = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), bswap);
  for (; blocks >= 8; blocks -= 8, p += 8) {
    __m128i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm_shuffle_epi8(_mm_add_epi32(ctr, _mm_setr_epi32(j, 0, 0, 0)), bswap);
    ctr = _mm_add_epi32(ctr, _mm_setr_epi32(8, 0, 0, 0));
    AesN<R, 8, false>(k, b);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(p + j, _mm_xor_si128(_mm_loadu_si128(p + j), b[j]));
  }
  for (; blocks > 0; --blocks, ++p) {
    const __m128i ks = Enc1<R>(k, _mm_shuffle_epi8(ctr, bswap));
    ctr = _mm_add_epi32(ctr, _mm_setr_epi32(1, 0, 0, 0));
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), ks));
  }
}

// WithRounds: runs f.template operator()<R>() for the schedule's rounds R:
// 10, 12 or 14, the only counts a key size gives.
template <class F>
inline void WithRounds(int rounds, F&& f) {
  if (rounds == 10) return f.template operator()<10>();
  if (rounds == 12) return f.template operator()<12>();
  f.template operator()<14>();
}

// The one-pass GCM below keeps its own copy of the keys in an array that
// its loops index by a variable round.
JVO_AESNI inline void LoadKeys(const uint8_t* rk, int rounds, __m128i* k) {
  for (int i = 0; i <= rounds; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
}

// The key schedule arrays hold rounds + 1 keys, all loaded (LoadKeys) before
// use; GCC 12 at -O3 cannot see it and warns that they may be uninitialised.
JVO_GCC_IGNORE_BEGIN("-Wmaybe-uninitialized")
JVO_AESNI inline __m128i Enc1(const __m128i* k, int rounds, __m128i b) {
  b = _mm_xor_si128(b, k[0]);
  for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
  return _mm_aesenclast_si128(b, k[rounds]);
}
JVO_GCC_IGNORE_END

// Wipe: clears the stack copy of the round keys with plain vector stores
// (a string store would cost more than a short message's whole work).
JVO_AESNI inline void Wipe(__m128i* k, int n) {
  const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 15
  for (int i = 0; i < 15; ++i)
    if (i < n) _mm_storeu_si128(k + i, zero);
  __asm__ __volatile__("" : : "r"(k) : "memory");
}

}  // namespace

JVO_AESNI void AesNiEncryptBlocks(const uint8_t* rk, int rounds, uint8_t* data, size_t blocks) {
  WithRounds(rounds, [&]<int R>() { ECB<R, false>(TRoundKeys{rk}, reinterpret_cast<__m128i*>(data), blocks); });
}

JVO_AESNI void AesNiDecryptBlocks(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks) {
  WithRounds(rounds, [&]<int R>() { ECB<R, true>(TRoundKeys{dk}, reinterpret_cast<__m128i*>(data), blocks); });
}

JVO_AESNI void AesNiEncryptCBC(const uint8_t* rk, int rounds, uint8_t* data, size_t blocks, uint8_t* chain) {
  WithRounds(rounds,
             [&]<int R>() { EncryptCBC<R>(TRoundKeys{rk}, reinterpret_cast<__m128i*>(data), blocks, chain); });
}

JVO_AESNI void AesNiDecryptCBC(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks, uint8_t* chain) {
  WithRounds(rounds,
             [&]<int R>() { DecryptCBC<R>(TRoundKeys{dk}, reinterpret_cast<__m128i*>(data), blocks, chain); });
}

JVO_AESNI void AesNiCTR(const uint8_t* rk, int rounds, uint8_t* data, size_t blocks, const uint8_t* counter) {
  WithRounds(rounds, [&]<int R>() { CTR<R>(TRoundKeys{rk}, reinterpret_cast<__m128i*>(data), blocks, counter); });
}

// One pass of GCM, eight blocks a step with one reduction: the GHASH
// products of eight ciphertext blocks go between the AES rounds of the next
// eight counter blocks (encryption hashes the previous step's output,
// decryption its own input).
JVO_AESNI_CLMUL void AesNiGcm(const uint8_t* rk, int rounds, const uint8_t (*hpow)[16], uint8_t* data, size_t blocks,
                              const uint8_t* counter, uint8_t* yp, bool decrypt) {
  using namespace ghash_clmul;
  __m128i k[15];
  LoadKeys(rk, rounds, k);
  const __m128i bswap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i ctr = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), bswap);
  __m128i y = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yp)), bswap);
  auto H = [hpow](int power) { return _mm_load_si128(reinterpret_cast<const __m128i*>(hpow[power - 1])); };
  auto* p = reinterpret_cast<__m128i*>(data);
  bool havePending = false;  // encryption: the last step's output waits to be hashed
  for (; blocks >= 8; blocks -= 8, p += 8) {
    __m128i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(_mm_shuffle_epi8(_mm_add_epi32(ctr, _mm_setr_epi32(j, 0, 0, 0)), bswap), k[0]);
    ctr = _mm_add_epi32(ctr, _mm_setr_epi32(8, 0, 0, 0));
    // The blocks to hash are read from memory in the round that needs them:
    // this step's input (decryption) or the last step's output.
    const bool hashNow = decrypt || havePending;
    const __m128i* hashed = decrypt ? p : p - 8;
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
    // Rounds 1..8 each carry the product of one block by its power of H.
#pragma GCC unroll 8
    for (int r = 1; r <= 8; ++r) {
      const __m128i kr = k[r];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], kr);
      if (hashNow) {
        __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(hashed + r - 1), bswap);
        if (r == 1) x = _mm_xor_si128(x, y);
        const __m128i h = H(9 - r);
        lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(x, h, 0x00));
        hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(x, h, 0x11));
        mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(x, h, 0x10));
        mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(x, h, 0x01));
      }
    }
    for (int r = 9; r < rounds; ++r) {
      const __m128i kr = k[r];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], kr);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      b[j] = _mm_xor_si128(_mm_aesenclast_si128(b[j], k[rounds]), _mm_loadu_si128(p + j));
      _mm_storeu_si128(p + j, b[j]);
    }
    if (hashNow) y = Reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)), _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
    havePending = !decrypt;
  }
  // The last step's output (encryption), then the rest block by block.
  auto hashRun = [&](const __m128i* x, int n) {
    __m128i lo, hi, l2, h2;
    MulUnreduced(_mm_xor_si128(y, x[0]), H(n), lo, hi);
    for (int i = 1; i < n; ++i) {
      MulUnreduced(x[i], H(n - i), l2, h2);
      lo = _mm_xor_si128(lo, l2);
      hi = _mm_xor_si128(hi, h2);
    }
    y = Reduce(lo, hi);
  };
  if (havePending) {
    __m128i x[8];
    for (int j = 0; j < 8; ++j) x[j] = _mm_shuffle_epi8(_mm_loadu_si128(p - 8 + j), bswap);
    hashRun(x, 8);
  }
  if (blocks > 0) {
    __m128i x[8];
    for (size_t i = 0; i < blocks; ++i) {
      const __m128i in = _mm_loadu_si128(p + i);
      const __m128i out = _mm_xor_si128(Enc1(k, rounds, _mm_shuffle_epi8(ctr, bswap)), in);
      ctr = _mm_add_epi32(ctr, _mm_setr_epi32(1, 0, 0, 0));
      _mm_storeu_si128(p + i, out);
      x[i] = _mm_shuffle_epi8(decrypt ? in : out, bswap);
    }
    hashRun(x, static_cast<int>(blocks));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(yp), _mm_shuffle_epi8(y, bswap));
  Wipe(k, 15);
}

}  // namespace jvo

#else
#include <cstdlib>
#include "rtl/gcc_warnings.h"
namespace jvo {
// Never called: CpuHasAesNi() answers false on this target. Should a caller
// get here all the same, stopping beats returning the data unencrypted.
void AesNiEncryptBlocks(const uint8_t*, int, uint8_t*, size_t) { std::abort(); }
void AesNiDecryptBlocks(const uint8_t*, int, uint8_t*, size_t) { std::abort(); }
void AesNiEncryptCBC(const uint8_t*, int, uint8_t*, size_t, uint8_t*) { std::abort(); }
void AesNiDecryptCBC(const uint8_t*, int, uint8_t*, size_t, uint8_t*) { std::abort(); }
void AesNiCTR(const uint8_t*, int, uint8_t*, size_t, const uint8_t*) { std::abort(); }
void AesNiGcm(const uint8_t*, int, const uint8_t (*)[16], uint8_t*, size_t, const uint8_t*, uint8_t*, bool) {
  std::abort();
}
}  // namespace jvo
#endif
