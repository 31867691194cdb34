// Scalars modulo a curve's order n for the fixed-size curve engines
// (ec_prime_field.cpp, ec_binary_engine.cpp): reading and checking private
// and signature scalars, the digest as a scalar, uniform nonces, reduction
// in fixed time, and the scalar half of ECDSA signing and verification.
// Both engines hold one ScalarField for their curve's order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/ct_utils.h"
#include "crypto/random.h"
#include "pki/ec_fixed_num.h"
#include "pki/sc_error.h"
#include "rtl/ustring.h"

namespace jvo::ecnum {

template <int N>
struct ScalarField : Mont<N> {
  int bits = 0;   // bit length of n
  int bytes = 0;  // byte length of n

  void InitOrder(const Num<N>& n) {
    Mont<N>::Init(n);
    bits = BitLength<N>(n);
    bytes = (bits + 7) / 8;
  }

  // FromBytes: big-endian bytes of a value in [1, n-1].
  bool FromBytes(Num<N>& k, const uint8_t* data, size_t count) const {
    if (data == nullptr || count == 0) return false;
    if (!FromBigEndian<N>(k, data, count)) return false;
    return IsZeroMask<N>(k) == 0 && Less<N>(k, this->m);
  }

  // FromDigest: the leftmost `bits` bits of the digest, reduced mod n.
  void FromDigest(Num<N>& e, const uint8_t* digest, size_t digestLen) const {
    const size_t want = static_cast<size_t>(bytes);
    const size_t use = digestLen < want ? digestLen : want;
    FromBigEndian<N>(e, digest, use);
    if (use * 8 > static_cast<size_t>(bits)) {
      const int shift = static_cast<int>(use * 8 - bits);
      #pragma GCC unroll 9
      for (int i = 0; i < N; ++i) e[i] = (e[i] >> shift) | (i + 1 < N ? e[i + 1] << (64 - shift) : 0);
    }
    Num<N> t;
    if (Sub<N>(t, e, this->m) == 0) e = t;  // e < 2^bits(n) < 2n
  }

  // Random: uniform in [1, n-1]: `bits` random bits, drawn again while the
  // value is 0 or not below n.
  void Random(IScRandom& rand, Num<N>& k) const {
    TBytes buf(static_cast<size_t>(bytes));
    for (;;) {
      rand.Random(buf, 0, bytes);
      buf[0] &= static_cast<uint8_t>(0xFF >> (bytes * 8 - bits));
      FromBigEndian<N>(k, buf.data(), buf.size());
      if (IsZeroMask<N>(k) == 0 && Less<N>(k, this->m)) break;
    }
    SecureZero(buf);
  }

  // Reduce: a value of exactly 8*N bytes modulo n, in fixed time: k * R
  // reduced by one Montgomery product with R^2 (k < R), then taken out of
  // Montgomery form. False when the result is zero.
  bool Reduce(const uint8_t* data, size_t count, TBytes& out) const {
    Num<N> k, t;
    if (count != static_cast<size_t>(8 * N) || !FromBigEndian<N>(k, data, count))
      throw EScError(seInvalidInputArgs);
    this->ToMont(t, k);
    this->FromMont(k, t);
    out.assign(static_cast<size_t>(bytes), 0);
    ToBigEndian<N>(out.data(), out.size(), k);
    const bool nonZero = IsZeroMask<N>(k) == 0;
    SecureZero(k.data(), sizeof k);
    SecureZero(t.data(), sizeof t);
    return nonZero;
  }

  // ToBytes: a scalar as `bytes` big-endian bytes.
  void ToBytes(TBytes& out, const Num<N>& k) const {
    out.assign(static_cast<size_t>(bytes), 0);
    ToBigEndian<N>(out.data(), out.size(), k);
  }

  // SignWith: the ECDSA s = k^-1 (e + d r) for r (already reduced mod n),
  // the nonce k and dm = d, em = e in Montgomery form; writes r and s and
  // answers True, or answers False when r or s is zero (draw a new nonce).
  // k is wiped either way.
  bool SignWith(const Num<N>& rv, Num<N>& k, const Num<N>& dm, const Num<N>& em, TBytes& r, TBytes& s) const {
    Num<N> km, kinv, rm, t, sm, sv;
    this->ToMont(km, k);
    SecureZero(k.data(), sizeof k);
    bool ok = IsZeroMask<N>(rv) == 0;
    if (ok) {
      this->ToMont(rm, rv);
      this->Inv(kinv, km);
      this->Mul(t, dm, rm);  // d*r
      this->Add(t, t, em);   // e + d*r
      this->Mul(sm, kinv, t);
      this->FromMont(sv, sm);
      ok = IsZeroMask<N>(sv) == 0;
    }
    if (ok) {
      ToBytes(r, rv);
      ToBytes(s, sv);
    }
    SecureZero(km.data(), sizeof km);
    SecureZero(kinv.data(), sizeof kinv);
    SecureZero(t.data(), sizeof t);
    return ok;
  }

  // VerifyScalars: u1 = e / s and u2 = r / s modulo n (public values).
  void VerifyScalars(Num<N>& u1, Num<N>& u2, const Num<N>& e, const Num<N>& rv, const Num<N>& sv) const {
    Num<N> sm, w, tmp;
    this->ToMont(sm, sv);
    this->Inv(w, sm);
    this->ToMont(tmp, e);
    this->Mul(u1, tmp, w);
    this->FromMont(u1, u1);
    this->ToMont(tmp, rv);
    this->Mul(u2, tmp, w);
    this->FromMont(u2, u2);
  }
};

}  // namespace jvo::ecnum
