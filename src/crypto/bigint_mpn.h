// Magnitude arithmetic on little-endian arrays of 64-bit limbs: the engine
// under TBigInteger's multiplication, division and modular exponentiation.
//
// Every function works on plain limb arrays given as pointer and length,
// least significant limb first. Unless a function says otherwise:
// - lengths are limb counts and may include zero top limbs;
// - the result area must not overlap the operands;
// - nothing is allocated except where the function says so.
// None of these functions throws except where it says so; callers check
// divisors for zero before calling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string.h>
#include <new>
#include <vector>

namespace jvo::bigint {

using Limb = uint64_t;
using DLimb = unsigned __int128;
constexpr int kLimbBits = 64;

// WipingAllocator: zeroes memory before giving it back, so that numbers that
// held private exponents or primes leave no copies in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));  // not removed as a dead store
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Limbs: a wiping limb buffer. Functions returning Limbs give them without
// zero top limbs (an empty vector is zero).
using Limbs = std::vector<Limb, WipingAllocator<Limb>>;

// Norm: the length of a without its zero top limbs.
inline size_t Norm(const Limb* a, size_t n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}
inline void Trim(Limbs& a) { a.resize(Norm(a.data(), a.size())); }

// BitLength: number of significant bits of a (0 for zero).
size_t BitLength(const Limb* a, size_t n);

// Cmp: -1, 0 or 1 as a <=> b; the lengths may include zero top limbs.
int Cmp(const Limb* a, size_t an, const Limb* b, size_t bn);

// AddN / SubN: r = a +/- b over n limbs; returns the carry / borrow (0 or 1).
// r may be a or b.
Limb AddN(Limb* r, const Limb* a, const Limb* b, size_t n);
Limb SubN(Limb* r, const Limb* a, const Limb* b, size_t n);

// Add / Sub: r = a +/- b with an >= bn; r has an limbs; returns the carry /
// borrow out of the top. r may be a.
Limb Add(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn);
Limb Sub(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn);

// Mul1 / AddMul1 / SubMul1: r = a*b, r += a*b, r -= a*b over n limbs;
// return the limb (carry or borrow) that does not fit.
Limb Mul1(Limb* r, const Limb* a, size_t n, Limb b);
Limb AddMul1(Limb* r, const Limb* a, size_t n, Limb b);
Limb SubMul1(Limb* r, const Limb* a, size_t n, Limb b);

// Mul: r[0 .. an+bn-1] = a * b (an, bn >= 1). Schoolbook below a size
// threshold, Karatsuba above it. r must not overlap a or b.
void Mul(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn);
// Sqr: r[0 .. 2n-1] = a * a.
void Sqr(Limb* r, const Limb* a, size_t n);

// DivMod1: q = u div d (q has n limbs, may be null), returns u mod d. d != 0.
Limb DivMod1(Limb* q, const Limb* u, size_t n, Limb d);

// DivMod: Knuth's algorithm D. u has un limbs, v has vn limbs with a non-zero
// top limb, un >= vn >= 1. q receives un-vn+1 limbs (may be null), r receives
// vn limbs (may be null).
void DivMod(Limb* q, Limb* r, const Limb* u, size_t un, const Limb* v, size_t vn);

// ShiftLeft / ShiftRight: by 0 <= s < 64 bits over n limbs, returning the
// bits shifted out (in the low bits for ShiftLeft, high bits for ShiftRight).
// r may be a.
Limb ShiftLeft(Limb* r, const Limb* a, size_t n, unsigned s);
Limb ShiftRight(Limb* r, const Limb* a, size_t n, unsigned s);

// Convenience forms over Limbs (results trimmed; they allocate).
Limbs MulL(const Limbs& a, const Limbs& b);
// DivModL: b must be non-zero; either output may be null.
void DivModL(const Limbs& a, const Limbs& b, Limbs* q, Limbs* r);
Limbs AddL(const Limbs& a, const Limbs& b);
// SubL: a - b for a >= b.
Limbs SubL(const Limbs& a, const Limbs& b);
inline int CmpL(const Limbs& a, const Limbs& b) { return Cmp(a.data(), a.size(), b.data(), b.size()); }
Limbs ShlL(const Limbs& a, size_t bits);
Limbs ShrL(const Limbs& a, size_t bits);

// ModInverse: x = a^-1 mod m for 0 < a < m (trimmed, m >= 2); false when
// gcd(a, m) > 1. Variable time (Lehmer's extended Euclid).
bool ModInverse(Limbs& x, const Limbs& a, const Limbs& m);

// Kernel dispatch. On x86-64 CPUs with BMI2 and ADX the multiply rows (and
// so multiplication, squaring, division and Montgomery arithmetic) run on
// MULX with two carry chains, and the constant-time table scan on AVX2; with
// AVX-512 IFMA the 1024- and 2048-bit Montgomery exponentiations (RSA-2048
// and RSA-4096 CRT halves, 2048-bit moduli) run on 52-bit digits in vector
// registers.
// Elsewhere, or when limited, the portable C++ kernels run. All give
// identical results.
// TKernelSet: the kernel sets in order; LimitKernels(top) uses none above
// top (Ifma, the default, means whatever the CPU has; tests run the same
// vectors at each level).
enum class TKernelSet : int { Portable = 0, BmiAdx = 1, Ifma = 2 };
bool KernelSetAvailable(TKernelSet set);
void LimitKernels(TKernelSet top);
// FastKernelsAvailable: the CPU has BMI2 and ADX.
// FastKernelsActive / Avx2KernelsActive / IfmaKernelsActive: that set is in
// use (the CPU has it and it is not limited away).
bool FastKernelsAvailable();
bool FastKernelsActive();
bool Avx2KernelsActive();
bool IfmaKernelsActive();
// SelectAvx2: r = table[index] of entries entries of n limbs (n a multiple
// of 4), reading all of them; only when Avx2KernelsActive().
void SelectAvx2(Limb* r, const Limb* table, size_t entries, size_t n, size_t index);
// AddMul1Adx: AddMul1 on the BMI2/ADX instructions; only when
// FastKernelsAvailable() (it faults elsewhere).
Limb AddMul1Adx(Limb* r, const Limb* a, size_t n, Limb b);
// MontMulAdx: one Montgomery product a*b*2^(-64n) mod m (CIOS: multiply and
// reduce row by row in one pass) for n = 4*groups limbs, a, b < m, mInv =
// -m^-1 mod 2^64. t: 2n+2 limbs, t[0 .. n] zero on entry; the result, below
// 2m, is left in t[n .. 2n] (t[2n] is 0 or 1). Only when
// FastKernelsAvailable().
void MontMulAdx(Limb* t, const Limb* a, const Limb* b, const Limb* m, size_t groups, Limb mInv);
// RedcAdx: Montgomery reduction of t[0 .. 2n-1] < m*2^(64n), n = 4*groups:
// leaves the result (below 2m) in t[n .. 2n-1] and returns its top limb (0
// or 1). Only when FastKernelsAvailable().
Limb RedcAdx(Limb* t, const Limb* m, size_t groups, Limb mInv);
// MulAdx: r[0 .. an+bn-1] = a*b (an, bn >= 1; r not overlapping a or b).
// Only when FastKernelsAvailable().
void MulAdx(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn);
// IfmaModulusSize: ModPowFixedWindowIfma and TIfmaMontgomery take moduli of
// this many limbs (16 and 32: 1024 and 2048 bits).
bool IfmaModulusSize(size_t limbs);
// ModPowFixedWindowIfma: base^exp mod m for an odd m of a size above and
// base < m, by the fixed window over the low bits bits of exp (which has a
// spare limb above them); constant time as the portable fixed window. Only
// when IfmaKernelsActive(). The result has as many limbs as m.
Limbs ModPowFixedWindowIfma(const Limbs& base, const Limbs& m, const Limbs& exp, size_t bits);
// ModPowFixedWindowIfmaPair: two such exponentiations with moduli of the
// same size and the same bits, computed in lockstep (each one's quotient
// chain runs while the other multiplies).
void ModPowFixedWindowIfmaPair(Limbs& r1, Limbs& r2, const Limbs& base1, const Limbs& m1, const Limbs& exp1,
                               const Limbs& base2, const Limbs& m2, const Limbs& exp2, size_t bits);
// TIfmaMontgomery: Montgomery arithmetic for one odd modulus of
// IfmaModulusSize on 52-bit digits (R = 2^(52*digits)), for the public
// exponentiation; no branch or address depends on the numbers (the base may
// be secret: a blinding factor raised to e). A number in Montgomery form takes Size() words (the digits
// and zero lanes above them); its value is below 2m, not always below m.
// Only when IfmaKernelsActive(); m must outlive the object.
class TIfmaMontgomery {
 public:
  explicit TIfmaMontgomery(const Limbs& m);
  size_t Size() const { return FLanes; }
  // ToMont: r = a*R mod m (possibly plus m) for a < m of m's limbs.
  void ToMont(Limb* r, const Limb* a);
  // Mul: r = a*b/R mod m (possibly plus m). r may alias a or b.
  void Mul(Limb* r, const Limb* a, const Limb* b);
  // FromMont: r = a/R mod m, fully reduced, as many limbs as m.
  void FromMont(Limb* r, const Limb* a);

 private:
  const Limbs& FM;
  size_t FLanes = 0;
  uint64_t FK0 = 0;
  Limbs FMd, FR2d, FT;
};
// SqrAdx: t[0 .. 2n-1] = a^2 for n >= 2 (t not overlapping a). Only when
// FastKernelsAvailable().
void SqrAdx(Limb* t, const Limb* a, size_t n);
// AddMul1Portable: AddMul1 in plain C++.
Limb AddMul1Portable(Limb* r, const Limb* a, size_t n, Limb b);

// ModPowOdd: base^exp mod m for an odd m > 1 and base < m, by Montgomery
// multiplication. exp may be zero (gives 1). Exponents of up to 64 bits (the
// public ones) use a sliding window; longer ones a fixed window whose
// operations and memory accesses depend only on the exponent's bit length,
// not on the bits of the exponent or the base.
Limbs ModPowOdd(const Limbs& base, const Limbs& exp, const Limbs& m);
// ModPowOddSecret: the same for a secret exponent: always the fixed window,
// over max(bit length of m, bit length of exp) bits, so neither the bits of
// the exponent nor its length below the modulus's show in the work done.
// With expBits > 0 the window runs over expBits bits instead: a public bound
// of the exponent (a DSA nonce below q), which the caller has checked.
Limbs ModPowOddSecret(const Limbs& base, const Limbs& exp, const Limbs& m, size_t expBits = 0);
// ModPowOddSecretPair: r1 = ModPowOddSecret(base1, exp1, m1) and r2 =
// ModPowOddSecret(base2, exp2, m2), the two interleaved where the kernels
// allow (same modulus size and exponent length: the halves of an RSA
// private operation). The choice depends on those sizes only.
void ModPowOddSecretPair(Limbs& r1, Limbs& r2, const Limbs& base1, const Limbs& exp1, const Limbs& m1,
                         const Limbs& base2, const Limbs& exp2, const Limbs& m2);

}  // namespace jvo::bigint
