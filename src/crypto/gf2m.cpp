// TBigInteger as a polynomial over GF(2): reduction modulo a trinomial or
// pentanomial, squaring, multiplication, inversion and division in GF(2^m),
// the field arithmetic of the binary elliptic curves.
#include <algorithm>

#include "crypto/bigint.h"
#include "crypto/bigint_errors.h"

namespace jvo {

using namespace bigint_detail;

namespace {

using Poly = TLongWordArr;

// Spread: bit b of the 16-bit value moves to bit 2b (the square of a GF(2)
// polynomial has no cross terms).
const uint32_t kNibbleSquares[16] = {0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85};

uint32_t Spread16(uint32_t v) {
  return kNibbleSquares[v & 15] | kNibbleSquares[(v >> 4) & 15] << 8 | kNibbleSquares[(v >> 8) & 15] << 16 |
         kNibbleSquares[(v >> 12) & 15] << 24;
}

// GF2MulWord: the carry-less 64-bit product of two 32-bit words (4-bit window).
uint64_t GF2MulWord(uint32_t a, uint32_t b) {
  uint64_t tab[16];
  tab[0] = 0;
  tab[1] = a;
  for (int i = 2; i < 16; i += 2) {
    tab[i] = tab[i / 2] << 1;
    tab[i + 1] = tab[i] ^ a;
  }
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 4) ^ tab[(b >> (4 * i)) & 15];
  return r;
}

// GF2MulTwoWords: the 128-bit carry-less product of (a1:a0) and (b1:b0) by
// Karatsuba: three word products; r[0..3] least significant first.
void GF2MulTwoWords(uint32_t a1, uint32_t a0, uint32_t b1, uint32_t b0, uint32_t r[4]) {
  uint64_t hi = GF2MulWord(a1, b1);
  uint64_t lo = GF2MulWord(a0, b0);
  uint64_t mid = GF2MulWord(a0 ^ a1, b0 ^ b1) ^ hi ^ lo;
  r[0] = static_cast<uint32_t>(lo);
  r[1] = static_cast<uint32_t>(lo >> 32) ^ static_cast<uint32_t>(mid);
  r[2] = static_cast<uint32_t>(hi) ^ static_cast<uint32_t>(mid >> 32);
  r[3] = static_cast<uint32_t>(hi >> 32);
}

size_t UsedWords(const Poly& w) {
  size_t n = w.size();
  while (n > 0 && w[n - 1] == 0) --n;
  return n;
}

int BitLength(const Poly& w) {
  size_t n = UsedWords(w);
  if (n == 0) return 0;
  return static_cast<int>(32 * (n - 1)) + (32 - __builtin_clz(w[n - 1]));
}

// Reduce: r mod f, f given by its exponents p (descending, p.back() = 0).
void Reduce(Poly& r, const TIntArr& p) {
  const int m = p[0];
  const size_t dm = static_cast<size_t>(m / 32);
  if (r.size() < dm + 2) r.resize(dm + 2, 0);
  // Fold every word above word dm down: x^e = x^(e-m) * (f - x^m).
  for (size_t j = r.size() - 1; j > dm;) {
    const uint32_t w = r[j];
    if (w == 0) {
      --j;
      continue;
    }
    r[j] = 0;
    for (size_t i = 1; i < p.size(); ++i) {
      const int n = m - p[i];
      const size_t off = static_cast<size_t>(n / 32);
      const int sh = n % 32;
      r[j - off] ^= w >> sh;
      if (sh != 0) r[j - off - 1] ^= w << (32 - sh);
    }
    // A middle term close to x^m may have put bits back into word j: the
    // loop looks at the same word again until it is clear.
  }
  // Then the bits of word dm at and above x^m.
  const int mb = m % 32;
  for (;;) {
    const uint32_t w = mb == 0 ? r[dm] : r[dm] >> mb;
    if (w == 0) break;
    r[dm] = mb == 0 ? 0 : r[dm] & ((1u << mb) - 1);
    for (size_t i = 1; i < p.size(); ++i) {
      const int k = p[i];
      const size_t kw = static_cast<size_t>(k / 32);
      const int ks = k % 32;
      r[kw] ^= w << ks;
      if (ks != 0) {
        uint32_t carry = w >> (32 - ks);
        if (carry) r[kw + 1] ^= carry;
      }
    }
  }
}

Poly Square(const Poly& a) {
  Poly r(2 * a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    r[2 * i] = Spread16(a[i] & 0xFFFF);
    r[2 * i + 1] = Spread16(a[i] >> 16);
  }
  return r;
}

Poly Multiply(const Poly& a, const Poly& b) {
  Poly r(a.size() + b.size() + 4, 0);
  auto at = [](const Poly& v, size_t i) { return i < v.size() ? v[i] : 0u; };
  for (size_t i = 0; i < b.size(); i += 2) {
    for (size_t j = 0; j < a.size(); j += 2) {
      uint32_t t[4];
      GF2MulTwoWords(at(a, j + 1), a[j], at(b, i + 1), b[i], t);
      for (int k = 0; k < 4; ++k) r[i + j + static_cast<size_t>(k)] ^= t[k];
    }
  }
  return r;
}

}  // namespace

void TBigInteger::PrepareForGF2mCalc() const {
  if (FIsPrepared.load(std::memory_order_acquire)) return;
  if (IsNegative()) RaiseInvalidArgs();
  std::lock_guard<std::mutex> guard(FLock);
  if (FIsPrepared.load(std::memory_order_relaxed)) return;
  TIntArr exps;
  const size_t len = std::min(static_cast<size_t>(std::max(FDataLength, 0)), FData.size());
  for (size_t j = len; j-- > 0;)
    for (int b = 31; b >= 0; --b)
      if ((FData[j] >> b) & 1) exps.push_back(static_cast<int32_t>(32 * j) + b);
  // A field polynomial has a constant term; without it the reduction below
  // would not be a reduction modulo the value.
  if ((exps.size() != 3 && exps.size() != 5) || exps.back() != 0) {
    FPolyArrray.clear();
    RaiseInvalidArgs();
  }
  FPolyArrray = std::move(exps);
  FPreparedKind = TPrepared::Polynomial;
  FIsPrepared.store(true, std::memory_order_release);
}

TIntArr TBigInteger::GetSetBitsArray() const {
  PrepareForGF2mCalc();
  return PolyArray(this);
}

const TIntArr& TBigInteger::PolyArray(const TBigInteger* modulus) {
  if (modulus == nullptr || !modulus->FIsPrepared.load(std::memory_order_acquire) ||
      modulus->FPreparedKind != TPrepared::Polynomial || modulus->FPolyArrray.empty())
    RaiseInvalidArgs();
  return modulus->FPolyArrray;
}

TLongWordArr TBigInteger::PolyWords() const {
  if (IsNegative()) RaiseInvalidArgs();
  TLongWordArr w = GetData();
  if (w.empty()) w.push_back(0);
  return w;
}

TBigIntegerPtr TBigInteger::FromWords(const uint32_t* words, size_t count) {
  bigint::Limbs m((count + 1) / 2);
  for (size_t i = 0; i < count; ++i) m[i / 2] |= static_cast<uint64_t>(words[i]) << (32 * (i % 2));
  bigint::Trim(m);
  return FromMagnitude(false, m);
}

TBigIntegerPtr TBigInteger::Mod_GF2m(const TBigInteger* modulus) const {
  const TIntArr& p = PolyArray(modulus);
  Poly r = PolyWords();
  Reduce(r, p);
  return FromWords(r.data(), r.size());
}

TBigIntegerPtr TBigInteger::ModSqr_GF2m(const TBigInteger* modulus) const {
  const TIntArr& p = PolyArray(modulus);
  Poly r = Square(PolyWords());
  Reduce(r, p);
  return FromWords(r.data(), r.size());
}

TBigIntegerPtr TBigInteger::ModMul_GF2m(const TBigInteger* bi, const TBigInteger* modulus) const {
  if (bi == this) return ModSqr_GF2m(modulus);
  const TIntArr& p = PolyArray(modulus);
  if (bi == nullptr) RaiseInvalidArgs();
  Poly r = Multiply(PolyWords(), bi->PolyWords());
  Reduce(r, p);
  return FromWords(r.data(), r.size());
}

TBigIntegerPtr TBigInteger::ModInv_GF2m(const TBigInteger* modulus) const {
  const TIntArr& p = PolyArray(modulus);
  Poly f = modulus->PolyWords();
  const size_t n = f.size();
  Poly u = PolyWords();
  Reduce(u, p);
  u.resize(std::max(n, u.size()), 0);
  u.resize(n);
  Poly v = f, g1(n, 0), g2(n, 0);
  g1[0] = 1;
  int du = BitLength(u), dv = BitLength(v);
  for (;;) {
    if (du >= 1 && (u[0] & 1) == 0) {
      // u := u / x; g1 := g1 / x (after adding f when g1 is odd).
      const bool odd = (g1[0] & 1) != 0;
      for (size_t i = 0; i < n; ++i) {
        uint32_t hi = i + 1 < n ? u[i + 1] : 0;
        u[i] = (u[i] >> 1) | (hi << 31);
      }
      if (odd)
        for (size_t i = 0; i < n; ++i) g1[i] ^= f[i];
      for (size_t i = 0; i < n; ++i) {
        uint32_t hi = i + 1 < n ? g1[i + 1] : 0;
        g1[i] = (g1[i] >> 1) | (hi << 31);
      }
      --du;
      continue;
    }
    if (du <= 32) {
      if (u[0] == 0) RaiseInvalidArgs();  // no inverse
      if (u[0] == 1) break;
    }
    if (du < dv) {
      std::swap(u, v);
      std::swap(g1, g2);
      std::swap(du, dv);
    }
    for (size_t i = 0; i < n; ++i) {
      u[i] ^= v[i];
      g1[i] ^= g2[i];
    }
    if (du == dv) du = BitLength(u);
  }
  return FromWords(g1.data(), g1.size());
}

TBigIntegerPtr TBigInteger::ModDiv_GF2m(const TBigInteger* bi, const TBigInteger* modulus) const {
  if (bi == nullptr) RaiseInvalidArgs();
  TBigIntegerPtr inv = bi->ModInv_GF2m(modulus);
  return ModMul_GF2m(inv.get(), modulus);
}

}  // namespace jvo
