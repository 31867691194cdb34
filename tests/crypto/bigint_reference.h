// The plain algorithms on 32-bit words that the fast TBigInteger engine must
// agree with: schoolbook multiplication, Knuth's algorithm D, Barrett
// reduction (b = 2^32) and right-to-left square-and-multiply. Magnitudes
// only, least significant word first, no zero top words (zero is empty).
#pragma once

#include <cstdint>
#include <vector>

namespace jvo::bigint_ref {

using W = std::vector<uint32_t>;

// Puts a magnitude into its one canonical form. Cmp decides by size first, so zero top words would
// make an operand compare as too large.
inline void Trim(W& a) {
  while (!a.empty() && a.back() == 0) a.pop_back();
}

inline int Cmp(const W& a, const W& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Sub: a - b for a >= b.
inline W Sub(const W& a, const W& b) {
  W r(a.size());
  int64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // d lies between -2^32 and 2^32 - 1, so one borrow bit is enough: 0 - 1 gives d = -1, the word
    // 0xFFFFFFFF and a borrow of 1.
    int64_t d = static_cast<int64_t>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
    borrow = d < 0;
    r[i] = static_cast<uint32_t>(d);
  }
  Trim(r);
  return r;
}

inline W Mul(const W& a, const W& b) {
  if (a.empty() || b.empty()) return {};
  W r(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == 0) continue;
    uint64_t carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      // This cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1.
      uint64_t t = static_cast<uint64_t>(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    r[i + b.size()] = static_cast<uint32_t>(carry);
  }
  Trim(r);
  return r;
}

// DivMod: Knuth's algorithm D in base 2^32; v non-empty.
inline void DivMod(const W& u, const W& v, W& q, W& r) {
  // Besides being a shortcut, this keeps u.size() - n below from wrapping.
  if (Cmp(u, v) < 0) {
    q.clear();
    r = u;
    return;
  }
  const size_t n = v.size(), m = u.size() - n;
  if (n == 1) {
    q.assign(u.size(), 0);
    uint64_t rem = 0;
    for (size_t i = u.size(); i-- > 0;) {
      uint64_t cur = (rem << 32) | u[i];
      q[i] = static_cast<uint32_t>(cur / v[0]);
      rem = cur % v[0];
    }
    Trim(q);
    r = rem ? W{static_cast<uint32_t>(rem)} : W{};
    return;
  }
  // Shifting until the top bit of v is set keeps the estimate qhat at most 2 too large. A zero top
  // word would make __builtin_clz undefined.
  const int s = __builtin_clz(v[n - 1]);
  W vn(n), un(u.size() + 1);
  // s = 0 is tested because shifting a 32-bit word by 32 is undefined.
  for (size_t i = n; i-- > 0;) vn[i] = (v[i] << s) | (s && i ? v[i - 1] >> (32 - s) : 0);
  un[u.size()] = s ? u.back() >> (32 - s) : 0;
  for (size_t i = u.size(); i-- > 0;) un[i] = (u[i] << s) | (s && i ? u[i - 1] >> (32 - s) : 0);
  q.assign(m + 1, 0);
  const uint64_t b = 1ull << 32;
  for (size_t j = m + 1; j-- > 0;) {
    uint64_t num = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
    uint64_t qhat = num / vn[n - 1], rhat = num % vn[n - 1];
    // qhat >= b is tested first so that the product is formed only when it fits 64 bits; the break
    // keeps rhat << 32 from overflowing.
    while (qhat >= b || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= b) break;
    }
    int64_t borrow = 0;
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t p = qhat * vn[i] + carry;
      carry = p >> 32;
      int64_t t = static_cast<int64_t>(un[i + j]) - static_cast<int64_t>(p & 0xFFFFFFFF) - borrow;
      un[i + j] = static_cast<uint32_t>(t);
      borrow = t < 0;
    }
    int64_t t = static_cast<int64_t>(un[j + n]) - static_cast<int64_t>(carry) - borrow;
    un[j + n] = static_cast<uint32_t>(t);
    // qhat was still one too large. Adding vn back once makes the remainder non-negative, and the
    // final carry cancels the borrow in the top word.
    if (t < 0) {  // add back
      --qhat;
      uint64_t c = 0;
      for (size_t i = 0; i < n; ++i) {
        uint64_t s2 = static_cast<uint64_t>(un[i + j]) + vn[i] + c;
        un[i + j] = static_cast<uint32_t>(s2);
        c = s2 >> 32;
      }
      un[j + n] += static_cast<uint32_t>(c);
    }
    q[j] = static_cast<uint32_t>(qhat);
  }
  r.assign(n, 0);
  for (size_t i = 0; i < n; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (32 - s) : 0);
  Trim(q);
  Trim(r);
}

inline W Mod(const W& u, const W& v) {
  W q, r;
  DivMod(u, v, q, r);
  return r;
}

// BarrettReduce: x mod n for x < b^(2k), mu = b^(2k) div n, k = |n| words.
inline W BarrettReduce(const W& x, const W& n, const W& mu) {
  const size_t k = n.size();
  // q3 estimates x div n as ((x div b^(k-1)) * mu) div b^(k+1); it is never too large and at most
  // 2 too small.
  W q1(x.size() > k - 1 ? W(x.begin() + static_cast<ptrdiff_t>(k - 1), x.end()) : W{});
  W q2 = Mul(q1, mu);
  W q3(q2.size() > k + 1 ? W(q2.begin() + static_cast<ptrdiff_t>(k + 1), q2.end()) : W{});
  W r1(x.begin(), x.begin() + static_cast<ptrdiff_t>(std::min(x.size(), k + 1)));
  W r2 = Mul(q3, n);
  if (r2.size() > k + 1) r2.resize(k + 1);
  Trim(r1);
  Trim(r2);
  W r;
  // Both sides are taken mod b^(k+1), so r1 may come out smaller; adding b^(k+1) then gives the
  // true difference, which is below 3n.
  if (Cmp(r1, r2) >= 0) {
    r = Sub(r1, r2);
  } else {
    W big(k + 2, 0);
    big[k + 1] = 1;
    for (size_t i = 0; i < r1.size(); ++i) big[i] = r1[i];
    r = Sub(big, r2);
  }
  while (Cmp(r, n) >= 0) r = Sub(r, n);
  return r;
}

// ModPow: base^exp mod n (n >= 2) by the bits of exp from bit 0 upward.
inline W ModPow(const W& base, const W& exp, const W& n) {
  W b2k(2 * n.size() + 1, 0);
  b2k.back() = 1;
  W mu, rem;
  DivMod(b2k, n, mu, rem);
  // Both factors stay below n, so each product is below b^(2k) as BarrettReduce requires. For exp
  // = 13 (binary 1101) result collects base^1, base^4 and base^8.
  W result{1}, b = Mod(base, n);
  for (size_t i = 0; i < 32 * exp.size(); ++i) {
    if ((exp[i / 32] >> (i % 32)) & 1) result = BarrettReduce(Mul(result, b), n, mu);
    b = BarrettReduce(Mul(b, b), n, mu);
  }
  return result;
}

}  // namespace jvo::bigint_ref
