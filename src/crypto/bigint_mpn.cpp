/*
 * Builds sums, products, shifts and quotients of unsigned big numbers from one-limb steps that
 * pass a carry or borrow to the next limb. Mul chooses by operand length between schoolbook rows,
 * Karatsuba and slices of the longer operand, and the kernel is picked at run time. Division
 * shifts both operands until the divisor's top bit is set, estimates one quotient limb at a time
 * and takes it off with SubMul1. The raw-array functions do not check buffer sizes; the Limbs
 * forms at the end size the buffers, call them and trim the result. No state is kept between
 * calls.
 */
#include "crypto/bigint_mpn.h"

#include <algorithm>

namespace jvo::bigint {

namespace {

// Below this many limbs the schoolbook product beats Karatsuba's extra
// additions (measured on x86-64 with 128-bit products).
constexpr size_t kKaratsubaThreshold = 40;
// The same for the BMI2/ADX rows, whose schoolbook product is cheaper per
// limb but still quadratic.
constexpr size_t kKaratsubaThresholdAdx = 24;

// Either value keeps the Karatsuba recursion finite: a step on n limbs calls itself with up to n -
// n/2 + 1 limbs, which is less than n only from n = 4 on.
inline size_t KaratsubaThreshold() { return FastKernelsActive() ? kKaratsubaThresholdAdx : kKaratsubaThreshold; }

inline int Clz(Limb x) { return __builtin_clzll(x); }

// Div128: (hi:lo) div d with hi < d, so the quotient fits one limb.
inline Limb Div128(Limb hi, Limb lo, Limb d, Limb* rem) {
#if defined(__x86_64__)
  // DIVQ raises a divide fault when the quotient needs more than 64 bits, so hi < d is a hard
  // precondition, not just a matter of accuracy.
  Limb q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
  *rem = r;
  return q;
#else
  DLimb n = (static_cast<DLimb>(hi) << 64) | lo;
  *rem = static_cast<Limb>(n % d);
  return static_cast<Limb>(n / d);
#endif
}

void MulBasecase(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn) {
  if (FastKernelsActive()) {
    MulAdx(r, a, an, b, bn);
    return;
  }
  // The first row is stored and later rows are added. Row j writes its carry to r[an + j], a limb
  // no earlier row has touched, so r needs no clearing beforehand, but bn must be at least 1.
  r[an] = Mul1(r, a, an, b[0]);
  for (size_t j = 1; j < bn; ++j) r[an + j] = AddMul1Portable(r + j, a, an, b[j]);
}

void SqrBasecase(Limb* r, const Limb* a, size_t n) {
  // SqrAdx takes n >= 2 only, so a single limb goes through the portable path, where the
  // cross-product loop does not run.
  if (n >= 2 && FastKernelsActive()) {
    SqrAdx(r, a, n);
    return;
  }
  // The rows below add into r, so it must start at zero. Row i covers r[2i+1 .. i+n-1] and stores
  // its carry in the still unused r[i+n].
  std::fill(r, r + 2 * n, Limb(0));
  // Cross products a[i]*a[j], i < j, once each; then doubled.
  for (size_t i = 0; i + 1 < n; ++i) r[i + n] = AddMul1(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  // The cross products sum to less than half of the square, so doubling shifts nothing out of the
  // top. For a = {2, 3}, r goes from {0, 6, 0, 0} to {0, 12, 0, 0}, and the squares 4 and 9 then
  // make it {4, 12, 9, 0}.
  ShiftLeft(r, r, 2 * n, 1);
  Limb c = 0;
  for (size_t i = 0; i < n; ++i) {
    DLimb p = static_cast<DLimb>(a[i]) * a[i];
    DLimb s = static_cast<DLimb>(r[2 * i]) + static_cast<Limb>(p) + c;
    r[2 * i] = static_cast<Limb>(s);
    // The carry out of the even limb enters here together with the high half of the square; the
    // carry out of this odd limb goes on to the next i.
    s = static_cast<DLimb>(r[2 * i + 1]) + static_cast<Limb>(p >> 64) + static_cast<Limb>(s >> 64);
    r[2 * i + 1] = static_cast<Limb>(s);
    c = static_cast<Limb>(s >> 64);
  }
}

// TScratch: count limbs of working space, on the stack when small, wiped
// when done (the operands may be secret).
class TScratch {
 public:
  explicit TScratch(size_t count) : FCount(count) {
    if (count > kLocal) FHeap.resize(count);
  }
  ~TScratch() {
    // Just the FCount limbs handed out are wiped, as the rest of FLocal was never written. The
    // heap buffer is cleared by its WipingAllocator.
    if (FCount <= kLocal) explicit_bzero(FLocal, FCount * sizeof(Limb));
  }
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  Limb* Data() { return FCount <= kLocal ? FLocal : FHeap.data(); }

 private:
  // With 160 limbs, KaratsubaMul (4 * (hh + 1) limbs) stays on the stack up to n = 78 and
  // KaratsubaSqr (3 * (hh + 1)) up to n = 104. Each recursion level holds its own buffer, so a
  // larger value costs stack at each level.
  static constexpr size_t kLocal = 160;
  size_t FCount;
  Limb FLocal[kLocal];
  Limbs FHeap;
};

void KaratsubaMul(Limb* r, const Limb* a, const Limb* b, size_t n);
void KaratsubaSqr(Limb* r, const Limb* a, size_t n);

// AddMiddle: r[h .. 2n-1] += z (the middle term of a Karatsuba step). z has
// 2*(n-h)+2 limbs, which fit in 2n-h as h >= 2 here; all of them are added,
// whatever their values, so the time does not depend on the operands.
void AddMiddle(Limb* r, size_t n, size_t h, const Limb* z, size_t zn) {
  // The carry out is dropped because the finished sum is the full product, which fits 2n limbs.
  Add(r + h, r + h, 2 * n - h, z, std::min(zn, 2 * n - h));
}

void KaratsubaMul(Limb* r, const Limb* a, const Limb* b, size_t n) {
  if (n < KaratsubaThreshold()) {
    MulBasecase(r, a, n, b, n);
    return;
  }
  // For odd n the high half is the longer one: n = 41 gives h = 20 and hh = 21, and the three
  // products have 20, 21 and 22 limbs.
  const size_t h = n / 2, hh = n - h;
  // z0 = a0*b0 -> r[0 .. 2h-1]; z2 = a1*b1 -> r[2h .. 2n-1].
  KaratsubaMul(r, a, b, h);
  KaratsubaMul(r + 2 * h, a + h, b + h, hh);
  TScratch scratch(4 * (hh + 1));
  Limb *sa = scratch.Data(), *sb = sa + hh + 1, *z1 = sb + hh + 1;
  const size_t z1n = 2 * (hh + 1);
  // The high half comes first because Add wants the longer operand first. The carry, 0 or 1,
  // becomes an extra top limb, which is why the third product has hh + 1 limbs.
  sa[hh] = Add(sa, a + h, hh, a, h);
  sb[hh] = Add(sb, b + h, hh, b, h);
  KaratsubaMul(z1, sa, sb, hh + 1);
  // z1 = (a0+a1)(b0+b1) - z0 - z2 = a0*b1 + a1*b0 >= 0.
  Sub(z1, z1, z1n, r, 2 * h);
  // Both subtractions read z0 and z2 from r, so they must come before AddMiddle changes r. With
  // one-limb halves a = {3, 2} and b = {5, 4}: z0 = 15, z2 = 8, and 5 * 9 - 15 - 8 = 22 = 3*4 +
  // 2*5.
  Sub(z1, z1, z1n, r + 2 * h, 2 * hh);
  AddMiddle(r, n, h, z1, z1n);
}

void KaratsubaSqr(Limb* r, const Limb* a, size_t n) {
  if (n < KaratsubaThreshold()) {
    SqrBasecase(r, a, n);
    return;
  }
  const size_t h = n / 2, hh = n - h;
  KaratsubaSqr(r, a, h);
  KaratsubaSqr(r + 2 * h, a + h, hh);
  TScratch scratch(3 * (hh + 1));
  Limb *sa = scratch.Data(), *z1 = sa + hh + 1;
  const size_t z1n = 2 * (hh + 1);
  // Squaring needs one half-sum instead of two, hence three parts of scratch rather than four; the
  // order of steps is that of KaratsubaMul.
  sa[hh] = Add(sa, a + h, hh, a, h);
  KaratsubaSqr(z1, sa, hh + 1);
  Sub(z1, z1, z1n, r, 2 * h);
  Sub(z1, z1, z1n, r + 2 * h, 2 * hh);
  AddMiddle(r, n, h, z1, z1n);
}

}  // namespace

size_t BitLength(const Limb* a, size_t n) {
  // After Norm the top limb is non-zero, which Clz requires. {0, 1} gives 2 * 64 - 63 = 65 bits.
  n = Norm(a, n);
  if (n == 0) return 0;
  return n * kLimbBits - static_cast<size_t>(Clz(a[n - 1]));
}

int Cmp(const Limb* a, size_t an, const Limb* b, size_t bn) {
  an = Norm(a, an);
  bn = Norm(b, bn);
  // With zero top limbs gone, the longer number is the larger. The scan below stops at the first
  // difference, so the time depends on the values.
  if (an != bn) return an < bn ? -1 : 1;
  for (size_t i = an; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

#if defined(__x86_64__)
// One ADC / SBB chain over the limbs: DEC and LEA leave the carry flag alone,
// so it runs from limb to limb without being saved (first the n % 4 odd
// limbs, then groups of four).
#define JVO_CARRY_LOOP(OP)                              \
  "clc\n\t"                                             \
  "jrcxz 2f\n"                                          \
  "1:\n\t"                                              \
  "mov (%[a]), %[x]\n\t"                                \
  OP " (%[b]), %[x]\n\t"                                \
  "mov %[x], (%[r])\n\t"                                \
  "lea 8(%[a]), %[a]\n\t"                               \
  "lea 8(%[b]), %[b]\n\t"                               \
  "lea 8(%[r]), %[r]\n\t"                               \
  "dec %%rcx\n\t"                                       \
  "jnz 1b\n"                                            \
  "2:\n\t"                                              \
  "mov %[groups], %%rcx\n\t"                            \
  "jrcxz 4f\n"                                          \
  "3:\n\t"                                              \
  "mov (%[a]), %[x]\n\t"                                \
  OP " (%[b]), %[x]\n\t"                                \
  "mov %[x], (%[r])\n\t"                                \
  "mov 8(%[a]), %[x]\n\t"                               \
  OP " 8(%[b]), %[x]\n\t"                               \
  "mov %[x], 8(%[r])\n\t"                               \
  "mov 16(%[a]), %[x]\n\t"                              \
  OP " 16(%[b]), %[x]\n\t"                              \
  "mov %[x], 16(%[r])\n\t"                              \
  "mov 24(%[a]), %[x]\n\t"                              \
  OP " 24(%[b]), %[x]\n\t"                              \
  "mov %[x], 24(%[r])\n\t"                              \
  "lea 32(%[a]), %[a]\n\t"                              \
  "lea 32(%[b]), %[b]\n\t"                              \
  "lea 32(%[r]), %[r]\n\t"                              \
  "dec %%rcx\n\t"                                       \
  "jnz 3b\n"                                            \
  "4:\n\t"                                              \
  "sbb %[x], %[x]\n\t"

Limb AddN(Limb* r, const Limb* a, const Limb* b, size_t n) {
  // RCX first counts the single limbs, then the groups: n = 7 runs three single steps and one
  // group. JRCXZ tests the count without touching the flags, so a zero count skips a loop and
  // keeps the carry.
  size_t rest = n % 4;
  const size_t groups = n / 4;
  Limb x;
  __asm__ volatile(JVO_CARRY_LOOP("adc")
                   : [r] "+r"(r), [a] "+r"(a), [b] "+r"(b), "+c"(rest), [x] "=&r"(x)
                   : [groups] "r"(groups)
                   : "cc", "memory");
  // The closing SBB of x with itself leaves 0 or all ones, according to the carry flag; the mask
  // turns that into 0 or 1.
  return x & 1;
}

Limb SubN(Limb* r, const Limb* a, const Limb* b, size_t n) {
  size_t rest = n % 4;
  const size_t groups = n / 4;
  Limb x;
  __asm__ volatile(JVO_CARRY_LOOP("sbb")
                   : [r] "+r"(r), [a] "+r"(a), [b] "+r"(b), "+c"(rest), [x] "=&r"(x)
                   : [groups] "r"(groups)
                   : "cc", "memory");
  return x & 1;
}
#undef JVO_CARRY_LOOP
#else
Limb AddN(Limb* r, const Limb* a, const Limb* b, size_t n) {
  Limb c = 0;
  for (size_t i = 0; i < n; ++i) {
    DLimb s = static_cast<DLimb>(a[i]) + b[i] + c;
    r[i] = static_cast<Limb>(s);
    c = static_cast<Limb>(s >> 64);
  }
  return c;
}

Limb SubN(Limb* r, const Limb* a, const Limb* b, size_t n) {
  Limb borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    DLimb d = static_cast<DLimb>(a[i]) - b[i] - borrow;
    r[i] = static_cast<Limb>(d);
    // A negative difference wraps in 128 bits and sets the whole high half, so its lowest bit is
    // the borrow.
    borrow = static_cast<Limb>(d >> 64) & 1;
  }
  return borrow;
}
#endif

Limb Add(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn) {
  Limb c = AddN(r, a, b, bn);
  // The loop goes on after the carry has died out: the remaining limbs must still be copied to r,
  // and the number of steps then depends on the lengths alone. s < c holds just when a[i] was all
  // ones and c was 1.
  for (size_t i = bn; i < an; ++i) {
    Limb s = a[i] + c;
    c = (s < c) ? 1 : 0;
    r[i] = s;
  }
  return c;
}

Limb Sub(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn) {
  Limb borrow = SubN(r, a, b, bn);
  for (size_t i = bn; i < an; ++i) {
    // The limb is saved first because r may be a, and the borrow test needs the old value.
    Limb x = a[i];
    r[i] = x - borrow;
    borrow = (x < borrow) ? 1 : 0;
  }
  return borrow;
}

Limb Mul1(Limb* r, const Limb* a, size_t n, Limb b) {
  Limb c = 0;
  for (size_t i = 0; i < n; ++i) {
    DLimb p = static_cast<DLimb>(a[i]) * b + c;
    r[i] = static_cast<Limb>(p);
    c = static_cast<Limb>(p >> 64);
  }
  return c;
}

Limb AddMul1(Limb* r, const Limb* a, size_t n, Limb b) {
  return FastKernelsActive() ? AddMul1Adx(r, a, n, b) : AddMul1Portable(r, a, n, b);
}

Limb AddMul1Portable(Limb* r, const Limb* a, size_t n, Limb b) {
  Limb c = 0;
  for (size_t i = 0; i < n; ++i) {
    // This cannot overflow: with B = 2^64 the largest value is (B-1)^2 + 2(B-1) = B^2 - 1, exactly
    // what 128 bits hold.
    DLimb p = static_cast<DLimb>(a[i]) * b + r[i] + c;
    r[i] = static_cast<Limb>(p);
    c = static_cast<Limb>(p >> 64);
  }
  return c;
}

Limb SubMul1(Limb* r, const Limb* a, size_t n, Limb b) {
  Limb borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    DLimb p = static_cast<DLimb>(a[i]) * b + borrow;
    Limb lo = static_cast<Limb>(p);
    Limb t = r[i];
    r[i] = t - lo;
    // The sum fits a limb: the high half of p reaches 2^64 - 1 only when lo is 0, and then t < lo
    // is false.
    borrow = static_cast<Limb>(p >> 64) + (t < lo ? 1 : 0);
  }
  return borrow;
}

void Mul(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn) {
  // From here on a is the longer operand, so the choice of method can rest on bn alone.
  if (an < bn) {
    std::swap(a, b);
    std::swap(an, bn);
  }
  // Equal pointers and lengths mean a square, which needs each cross product once. MulL(a, a) gets
  // here too.
  if (a == b && an == bn) {
    Sqr(r, a, an);
    return;
  }
  if (bn < KaratsubaThreshold()) {
    MulBasecase(r, a, an, b, bn);
    return;
  }
  if (an == bn) {
    KaratsubaMul(r, a, b, an);
    return;
  }
  // Unbalanced: bn-limb slices of a, each multiplied by b and accumulated.
  std::fill(r, r + an + bn, Limb(0));
  // One buffer serves all slices; each pass reads back just the len + bn limbs it wrote.
  Limbs t(2 * bn);
  for (size_t off = 0; off < an; off += bn) {
    // For an = 100 and bn = 40 the slices have 40, 40 and 20 limbs. The short last one goes back
    // through Mul with b as the longer operand, so the shorter length shrinks with each nested
    // call and the recursion ends.
    size_t len = std::min(bn, an - off);
    if (len == bn)
      KaratsubaMul(t.data(), a + off, b, bn);
    else
      Mul(t.data(), b, bn, a + off, len);
    Add(r + off, r + off, an + bn - off, t.data(), Norm(t.data(), len + bn));
  }
}

void Sqr(Limb* r, const Limb* a, size_t n) { KaratsubaSqr(r, a, n); }

Limb DivMod1(Limb* q, const Limb* u, size_t n, Limb d) {
  // An empty dividend must leave here, since u[n - 1] is read below.
  if (n == 0) return 0;
  // Normalise d so that its top bit is set; the dividend is shifted on the fly.
  const int s = Clz(d);
  const Limb dn = d << s;
  Limb rem = 0;
  // A zero shift has its own loop because shifting a limb right by 64 - 0 bits is undefined in
  // C++.
  if (s == 0) {
    for (size_t i = n; i-- > 0;) {
      Limb qi = Div128(rem, u[i], dn, &rem);
      if (q) q[i] = qi;
    }
    return rem;
  }
  // The dividend is shifted left by s on the fly; its extra top limb starts
  // the partial remainder.
  rem = u[n - 1] >> (64 - s);
  for (size_t i = n; i-- > 0;) {
    Limb limb = (u[i] << s) | (i > 0 ? u[i - 1] >> (64 - s) : 0);
    Limb qi = Div128(rem, limb, dn, &rem);
    if (q) q[i] = qi;
  }
  // Scaling both numbers by 2^s leaves the quotient alone but scales the remainder, so it is
  // shifted back. For 100 div 7, s is 61, the quotient is 14 and rem is 2 << 61, which returns 2.
  return rem >> s;
}

void DivMod(Limb* q, Limb* r, const Limb* u, size_t un, const Limb* v, size_t vn) {
  // The general path reads the divisor's two top limbs, so a one-limb divisor is handled apart.
  if (vn == 1) {
    Limb rem = DivMod1(q, u, un, v[0]);
    if (r) r[0] = rem;
    return;
  }
  const unsigned s = static_cast<unsigned>(Clz(v[vn - 1]));
  // The shifted dividend gets one more limb for the bits moved out of its top, which also gives
  // the first step its n2.
  Limbs vs(vn), us(un + 1);
  ShiftLeft(vs.data(), v, vn, s);
  us[un] = ShiftLeft(us.data(), u, un, s);
  const Limb vtop = vs[vn - 1], vnext = vs[vn - 2];
  // Before each step the limbs us[j+1 .. j+vn] form a number below the divisor, so the next
  // quotient digit fits one limb. un >= vn is required, or the unsigned count wraps.
  for (size_t j = un - vn + 1; j-- > 0;) {
    const Limb n2 = us[j + vn], n1 = us[j + vn - 1], n0 = us[j + vn - 2];
    Limb qhat, rhat;
    bool rhatOverflow = false;
    if (n2 >= vtop) {
      // The estimate would not fit a limb: start from b-1.
      qhat = ~Limb(0);
      // Here n2 equals vtop, so the remainder left by the quotient b-1 is n1 + vtop. If that
      // overflows, the check below cannot lower qhat further and is skipped.
      rhat = n1 + vtop;
      rhatOverflow = rhat < n1;
    } else {
      qhat = Div128(n2, n1, vtop, &rhat);
    }
    // The divisor's second limb corrects the estimate. In decimal digits, 412 div 59 starts with
    // 41 / 5 = 8, rhat 1; 8*9 > 12 gives 7, rhat 6; 7*9 > 62 gives 6, rhat 11, which overflows a
    // digit and ends the loop. As vtop has its top bit set, rhat overflows after two corrections
    // at the latest.
    while (!rhatOverflow &&
           static_cast<DLimb>(qhat) * vnext > ((static_cast<DLimb>(rhat) << 64) | n0)) {
      --qhat;
      Limb old = rhat;
      rhat += vtop;
      if (rhat < old) rhatOverflow = true;
    }
    Limb borrow = SubMul1(us.data() + j, vs.data(), vn, qhat);
    Limb top = us[j + vn];
    // A borrow larger than the top limb means the subtraction went below zero, and the limb wraps
    // for the moment.
    us[j + vn] = top - borrow;
    if (top < borrow) {
      // The estimate was one too large: add the divisor back.
      --qhat;
      Limb c = AddN(us.data() + j, us.data() + j, vs.data(), vn);
      // The carry of the add-back cancels that wrap and brings the top limb back to zero.
      us[j + vn] += c;
    }
    if (q) q[j] = qhat;
  }
  // The remainder is below the shifted divisor, so it fits us[0 .. vn-1].
  if (r) ShiftRight(r, us.data(), vn, s);
}

Limb ShiftLeft(Limb* r, const Limb* a, size_t n, unsigned s) {
  if (s == 0) {
    if (r != a) std::copy(a, a + n, r);
    return 0;
  }
  Limb out = n ? a[n - 1] >> (64 - s) : 0;
  // Going from the top down reads a[i - 1] before it is overwritten, which is what lets r be a.
  // ShiftRight goes upwards for the same reason.
  for (size_t i = n; i-- > 1;) r[i] = (a[i] << s) | (a[i - 1] >> (64 - s));
  if (n) r[0] = a[0] << s;
  return out;
}

Limb ShiftRight(Limb* r, const Limb* a, size_t n, unsigned s) {
  if (s == 0) {
    if (r != a) std::copy(a, a + n, r);
    return 0;
  }
  // The lost bits are returned at the top of the limb: shifting {5} right by 1 returns 1 << 63.
  Limb out = n ? a[0] << (64 - s) : 0;
  for (size_t i = 0; i + 1 < n; ++i) r[i] = (a[i] >> s) | (a[i + 1] << (64 - s));
  if (n) r[n - 1] = a[n - 1] >> s;
  return out;
}

Limbs MulL(const Limbs& a, const Limbs& b) {
  // Mul needs at least one limb on each side, and an empty vector stands for zero.
  if (a.empty() || b.empty()) return {};
  Limbs r(a.size() + b.size());
  Mul(r.data(), a.data(), a.size(), b.data(), b.size());
  Trim(r);
  return r;
}

void DivModL(const Limbs& a, const Limbs& b, Limbs* q, Limbs* r) {
  // Norm gives DivMod the non-zero top limb it needs in v, and the comparison below makes sure
  // that un >= vn.
  size_t an = Norm(a.data(), a.size()), bn = Norm(b.data(), b.size());
  if (an < bn || Cmp(a.data(), an, b.data(), bn) < 0) {
    if (q) q->clear();
    if (r) {
      *r = a;
      Trim(*r);
    }
    return;
  }
  // An output that is not wanted gets no buffer, and DivMod receives null for it. The others are
  // filled here and moved out last, so a and b stay intact while they are read.
  Limbs qq(q ? an - bn + 1 : 0), rr(r ? bn : 0);
  DivMod(q ? qq.data() : nullptr, r ? rr.data() : nullptr, a.data(), an, b.data(), bn);
  if (q) {
    Trim(qq);
    *q = std::move(qq);
  }
  if (r) {
    Trim(rr);
    *r = std::move(rr);
  }
}

Limbs AddL(const Limbs& a, const Limbs& b) {
  const Limbs& x = a.size() >= b.size() ? a : b;
  const Limbs& y = a.size() >= b.size() ? b : a;
  // The extra limb takes the final carry; Trim drops it when it is zero.
  Limbs r(x.size() + 1);
  r[x.size()] = Add(r.data(), x.data(), x.size(), y.data(), y.size());
  Trim(r);
  return r;
}

Limbs SubL(const Limbs& a, const Limbs& b) {
  Limbs r(a.size());
  // Zero top limbs of b are left out, so b may be stored longer than a as long as its value is not
  // larger. The final borrow is ignored, so with a < b the result would wrap.
  size_t bn = Norm(b.data(), b.size());
  Sub(r.data(), a.data(), a.size(), b.data(), bn);
  Trim(r);
  return r;
}

Limbs ShlL(const Limbs& a, size_t bits) {
  if (a.empty()) return {};
  size_t w = bits / kLimbBits;
  unsigned s = static_cast<unsigned>(bits % kLimbBits);
  // New limbs start at zero, which supplies the w low limbs. Shifting {1} by 70 bits gives w = 1
  // and s = 6, hence {0, 64}.
  Limbs r(a.size() + w + 1);
  r[a.size() + w] = ShiftLeft(r.data() + w, a.data(), a.size(), s);
  Trim(r);
  return r;
}

Limbs ShrL(const Limbs& a, size_t bits) {
  size_t w = bits / kLimbBits;
  // This covers an empty a as well as a shift past all limbs; both give zero.
  if (w >= a.size()) return {};
  unsigned s = static_cast<unsigned>(bits % kLimbBits);
  Limbs r(a.size() - w);
  // The bits returned by ShiftRight are dropped, so the result is rounded down.
  ShiftRight(r.data(), a.data() + w, a.size() - w, s);
  Trim(r);
  return r;
}

}  // namespace jvo::bigint
