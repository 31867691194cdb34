// Montgomery exponentiation for odd moduli: the fast path of
// TBigInteger::ModPow. Gives exactly base^exp mod m, as the Barrett
// square-and-multiply does, in fewer and cheaper reductions.
#include <algorithm>

#include "crypto/bigint_mpn.h"

namespace jvo::bigint {

namespace {

// TMontgomery: the modulus m (n limbs, odd), -m^-1 mod 2^64 and scratch.
// The kernels (BMI2/ADX or portable) are chosen once, when it is made.
class TMontgomery {
 public:
  explicit TMontgomery(const Limbs& m)
      : FM(m), FN(m.size()), FT(2 * m.size() + 2), FD(m.size()), FFast(FastKernelsActive()),
        FFused(FFast && m.size() % 4 == 0) {
    // Newton's iteration doubles the correct low bits of m^-1 each step.
    Limb inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - m[0] * inv;
    FMInv = ~inv + 1;
  }

  size_t Size() const { return FN; }

  // Mul: r = a*b*R^-1 mod m for a, b < m (n limbs each). r may alias a or b.
  // A square takes the squaring and a separate reduction; any other product
  // multiplies and reduces row by row in one pass (CIOS).
  void Mul(Limb* r, const Limb* a, const Limb* b) {
    if (a == b) {
      Sqr(r, a);
      return;
    }
    Limb* t = FT.data();
    std::fill(t, t + FN + 1, Limb(0));
    if (FFused) {
      MontMulAdx(t, a, b, FM.data(), FN / 4, FMInv);
    } else {
      for (size_t i = 0; i < FN; ++i, ++t) {
        DLimb s = static_cast<DLimb>(t[FN]) + Row(t, a, b[i]);
        t[FN] = static_cast<Limb>(s);
        Limb top = static_cast<Limb>(s >> 64);
        s = static_cast<DLimb>(t[FN]) + Row(t, FM.data(), t[0] * FMInv);
        t[FN] = static_cast<Limb>(s);
        t[FN + 1] = top + static_cast<Limb>(s >> 64);
      }
    }
    Final(r, FT.data() + FN, FT[2 * FN]);
  }

  // Sqr: r = a*a*R^-1 mod m for a < m. r may alias a.
  void Sqr(Limb* r, const Limb* a) {
    if (FFused)
      SqrAdx(FT.data(), a, FN);
    else
      bigint::Sqr(FT.data(), a, FN);
    Final(r, FT.data() + FN, Redc());
  }

  // ToMont: r = a*R mod m for a < m, through R^2 mod m.
  void ToMont(Limb* r, const Limb* a, const Limbs& r2) { Mul(r, a, r2.data()); }

  // FromMont: r = a*R^-1 mod m.
  void FromMont(Limb* r, const Limb* a) {
    std::fill(FT.begin(), FT.end(), Limb(0));
    std::copy(a, a + FN, FT.begin());
    Final(r, FT.data() + FN, Redc());
  }

 private:
  Limb Row(Limb* t, const Limb* x, Limb y) { return FFast ? AddMul1Adx(t, x, FN, y) : AddMul1Portable(t, x, FN, y); }

  // Redc: FT[0 .. 2n-1] < m*R becomes FT * R^-1 mod m plus possibly one m in
  // FT[n .. 2n-1]; returns the limb above it (0 or 1).
  Limb Redc() {
    Limb* t = FT.data();
    if (FFused) return RedcAdx(t, FM.data(), FN / 4, FMInv);
    Limb high = 0;
    for (size_t i = 0; i < FN; ++i) {
      Limb c = Row(t + i, FM.data(), t[i] * FMInv);
      DLimb s = static_cast<DLimb>(t[i + FN]) + c + high;
      t[i + FN] = static_cast<Limb>(s);
      high = static_cast<Limb>(s >> 64);
    }
    return high;
  }

  // Final: r = x - m when (high:x) >= m, else x (x below 2m), chosen by mask
  // rather than by branch so that the time does not tell.
  void Final(Limb* r, const Limb* x, Limb high) {
    Limb borrow = SubN(FD.data(), x, FM.data(), FN);
    const Limb keepDiff = ~Limb(0) * ((high | (borrow ^ 1)) & 1);
    for (size_t i = 0; i < FN; ++i) r[i] = (FD[i] & keepDiff) | (x[i] & ~keepDiff);
  }

  const Limbs& FM;
  size_t FN;
  Limb FMInv = 0;
  Limbs FT, FD;
  const bool FFast, FFused;
};

// Exponents up to this length are public ones (65537 and the like) and take
// the sliding window; longer ones may be secret and take the fixed window.
constexpr size_t kPublicExponentBits = 64;

int WindowBits(size_t bits) {
  if (bits > 671) return 6;
  if (bits > 239) return 5;
  if (bits > 79) return 4;
  if (bits > 23) return 3;
  return 1;
}

inline int Bit(const Limbs& e, size_t i) { return static_cast<int>((e[i / 64] >> (i % 64)) & 1); }

// Bits: the value of exponent bits [lo, lo+count), count <= 8.
inline size_t Bits(const Limbs& e, size_t lo, size_t count) {
  size_t v = 0;
  for (size_t k = 0; k < count; ++k) v |= static_cast<size_t>(Bit(e, lo + k)) << k;
  return v;
}

// Select: r = table[index] (n limbs per entry), reading every entry so that
// the memory accesses do not depend on index.
void Select(Limb* r, const Limbs& table, size_t entries, size_t n, size_t index) {
  if (n % 4 == 0 && Avx2KernelsActive()) {
    SelectAvx2(r, table.data(), entries, n, index);
    return;
  }
  std::fill(r, r + n, Limb(0));
  for (size_t i = 0; i < entries; ++i) {
    const Limb mask = ~Limb(0) * static_cast<Limb>(i == index);
    const Limb* t = table.data() + i * n;
    for (size_t j = 0; j < n; ++j) r[j] |= t[j] & mask;
  }
}

// ModPowFixedWindow: the path for long (secret) exponents. The sequence of
// squarings and multiplications depends only on the exponent's bit length,
// and the table is read in full for every window.
// --- secret-dependent code: no branch or memory index on exp or base ---
Limbs ModPowFixedWindow(TMontgomery& mont, const Limbs& b, const Limbs& r2, const Limbs& exp, size_t bits) {
  const size_t n = mont.Size();
  const size_t w = bits > 239 ? 5 : 4;
  const size_t entries = size_t(1) << w;
  Limbs table(entries * n), one(n);
  one[0] = 1;
  mont.ToMont(table.data(), one.data(), r2);  // base^0 = R mod m
  mont.ToMont(table.data() + n, b.data(), r2);
  for (size_t i = 2; i < entries; ++i) {
    Limb* entry = table.data() + i * n;
    if (i % 2 == 0)
      mont.Sqr(entry, table.data() + (i / 2) * n);
    else
      mont.Mul(entry, table.data() + (i - 1) * n, table.data() + n);
  }

  Limbs acc(n), entry(n);
  const size_t windows = (bits + w - 1) / w;
  // The top window may be partial.
  size_t lo = (windows - 1) * w;
  Select(acc.data(), table, entries, n, Bits(exp, lo, bits - lo));
  while (lo > 0) {
    lo -= w;
    for (size_t k = 0; k < w; ++k) mont.Mul(acc.data(), acc.data(), acc.data());
    Select(entry.data(), table, entries, n, Bits(exp, lo, w));
    mont.Mul(acc.data(), acc.data(), entry.data());
  }
  Limbs result(n);
  mont.FromMont(result.data(), acc.data());
  return result;
}
// --- end of secret-dependent code ---

}  // namespace

namespace {

// R2: R^2 mod m with R = 2^(64n), n limbs.
Limbs R2(const Limbs& m) {
  const size_t n = m.size();
  Limbs u(2 * n + 1), r2;
  u[2 * n] = 1;
  DivModL(u, m, nullptr, &r2);
  r2.resize(n);
  return r2;
}

}  // namespace

Limbs ModPowOddSecret(const Limbs& base, const Limbs& exp, const Limbs& m, size_t expBits) {
  const size_t n = m.size();
  // --- secret-dependent code: the work depends on the sizes only ---
  const size_t bits =
      expBits > 0 ? expBits : std::max(BitLength(m.data(), m.size()), BitLength(exp.data(), exp.size()));
  Limbs e(exp);
  e.resize((bits + 63) / 64 + 1);  // the window reader may look past the top bit
  if (IfmaModulusSize(n) && IfmaKernelsActive()) {
    Limbs b(base);
    b.resize(n);
    Limbs result = ModPowFixedWindowIfma(b, m, e, bits);
    Trim(result);
    return result;
  }
  const Limbs r2 = R2(m);
  TMontgomery mont(m);
  Limbs b(n);
  std::copy(base.begin(), base.end(), b.begin());
  Limbs result = ModPowFixedWindow(mont, b, r2, e, bits);
  // --- end of secret-dependent code ---
  Trim(result);
  return result;
}

void ModPowOddSecretPair(Limbs& r1, Limbs& r2, const Limbs& base1, const Limbs& exp1, const Limbs& m1,
                         const Limbs& base2, const Limbs& exp2, const Limbs& m2) {
  const size_t n = m1.size();
  // --- secret-dependent code: the work depends on the sizes only ---
  const size_t bits1 = std::max(BitLength(m1.data(), n), BitLength(exp1.data(), exp1.size()));
  const size_t bits2 = std::max(BitLength(m2.data(), m2.size()), BitLength(exp2.data(), exp2.size()));
  if (m2.size() != n || bits1 != bits2 || !IfmaModulusSize(n) || !IfmaKernelsActive()) {
    r1 = ModPowOddSecret(base1, exp1, m1);
    r2 = ModPowOddSecret(base2, exp2, m2);
    return;
  }
  Limbs e1(exp1), e2(exp2), b1(base1), b2(base2);
  e1.resize((bits1 + 63) / 64 + 1);  // the window reader may look past the top bit
  e2.resize((bits1 + 63) / 64 + 1);
  b1.resize(n);
  b2.resize(n);
  ModPowFixedWindowIfmaPair(r1, r2, b1, m1, e1, b2, m2, e2, bits1);
  // --- end of secret-dependent code ---
  Trim(r1);
  Trim(r2);
}

namespace {

// ModPowSliding: the sliding window for public exponents of bits bits, on
// either Montgomery engine; bm is the base in the engine's Montgomery form,
// n the modulus's limbs.
template <class M>
Limbs ModPowSliding(M& mont, const Limb* bm, const Limbs& exp, size_t bits, size_t n) {
  const size_t s = mont.Size();
  // Odd powers base^1, base^3, ... base^(2^w - 1), in Montgomery form.
  const int w = WindowBits(bits);
  const size_t tableSize = size_t(1) << (w - 1);
  Limbs table(tableSize * s);
  std::copy(bm, bm + s, table.begin());
  if (tableSize > 1) {
    Limbs sq(s);
    mont.Mul(sq.data(), table.data(), table.data());
    for (size_t i = 1; i < tableSize; ++i) mont.Mul(table.data() + i * s, table.data() + (i - 1) * s, sq.data());
  }

  Limbs acc(s);
  bool started = false;
  for (size_t i = bits; i-- > 0;) {
    if (!Bit(exp, i)) {
      if (started) mont.Mul(acc.data(), acc.data(), acc.data());
      continue;
    }
    // The longest window of at most w bits from bit i down that ends in a 1.
    size_t j = i + 1 >= static_cast<size_t>(w) ? i + 1 - static_cast<size_t>(w) : 0;
    while (!Bit(exp, j)) ++j;
    size_t val = 0;
    for (size_t k = i + 1; k-- > j;) val = (val << 1) | static_cast<size_t>(Bit(exp, k));
    const Limb* entry = table.data() + (val >> 1) * s;
    if (started) {
      for (size_t k = j; k <= i; ++k) mont.Mul(acc.data(), acc.data(), acc.data());
      mont.Mul(acc.data(), acc.data(), entry);
    } else {
      std::copy(entry, entry + s, acc.begin());
      started = true;
    }
    i = j;  // the loop's decrement moves below the window
  }
  Limbs result(n);
  mont.FromMont(result.data(), acc.data());
  Trim(result);
  return result;
}

}  // namespace

Limbs ModPowOdd(const Limbs& base, const Limbs& exp, const Limbs& m) {
  const size_t n = m.size();
  const size_t bits = BitLength(exp.data(), exp.size());
  if (bits == 0) return Limbs{1};

  Limbs b(n);
  std::copy(base.begin(), base.end(), b.begin());
  const bool ifma = IfmaModulusSize(n) && IfmaKernelsActive();
  if (bits > kPublicExponentBits) {
    Limbs e(exp);
    e.resize((bits + 63) / 64 + 1);
    Limbs result;
    if (ifma) {
      result = ModPowFixedWindowIfma(b, m, e, bits);
    } else {
      TMontgomery mont(m);
      result = ModPowFixedWindow(mont, b, R2(m), e, bits);
    }
    Trim(result);
    return result;
  }
  if (ifma) {
    TIfmaMontgomery mont(m);
    Limbs bm(mont.Size());
    mont.ToMont(bm.data(), b.data());
    return ModPowSliding(mont, bm.data(), exp, bits, n);
  }
  TMontgomery mont(m);
  Limbs bm(n);
  mont.ToMont(bm.data(), b.data(), R2(m));
  return ModPowSliding(mont, bm.data(), exp, bits, n);
}

}  // namespace jvo::bigint
