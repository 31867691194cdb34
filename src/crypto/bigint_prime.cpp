// TBigInteger: random values, probable primes (trial division, then
// Rabin-Miller).
//
// The witnesses of the Rabin-Miller test and the random values of
// GenPseudoPrime's callers come from the kernel-backed generator
// (SystemRandom), never from a register generator.
#include <array>

#include "crypto/bigint.h"
#include "crypto/bigint_errors.h"

namespace jvo {

using bigint::Limb;
using bigint::Limbs;
using namespace bigint_detail;

namespace {

// SmallPrimes: the 303 primes below 2000, ascending.
const std::vector<uint32_t>& SmallPrimes() {
  static const std::vector<uint32_t> primes = [] {
    std::vector<uint32_t> r;
    std::array<bool, 2000> composite{};
    for (uint32_t i = 2; i < 2000; ++i) {
      if (composite[i]) continue;
      r.push_back(i);
      for (uint32_t j = i * i; j < 2000; j += i) composite[j] = true;
    }
    return r;
  }();
  return primes;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gBigintPrimeAtLoad = (static_cast<void>(SmallPrimes()), true);
}  // namespace

// PrimalityRandom: the generator of the witnesses.
IScRandomPtr PrimalityRandom() { return SystemRandom(); }

// DefaultRounds: Rabin-Miller rounds that bring the chance of a random
// composite candidate passing below 2^-80 (Damgard, Landrock and Pomerance's
// bounds as tabulated for key generation).
int32_t DefaultRounds(int32_t bits) {
  if (bits >= 3747) return 3;
  if (bits >= 1345) return 4;
  if (bits >= 476) return 5;
  if (bits >= 400) return 6;
  if (bits >= 347) return 7;
  if (bits >= 308) return 8;
  if (bits >= 55) return 27;
  return 34;
}

Limbs MulMod(const Limbs& a, const Limbs& b, const Limbs& m) {
  Limbs r;
  bigint::DivModL(bigint::MulL(a, b), m, nullptr, &r);
  return r;
}

}  // namespace

void TBigInteger::GenRandomBits(int32_t bits, const IScRandomPtr& rand) {
  if (!rand) RaiseInternal();
  if (bits < 1) RaiseInvalidArgs();
  ClearPrepared();
  const size_t w = static_cast<size_t>(bits / 32 + (bits % 32 != 0 ? 1 : 0));
  Words data(w + 1, 0);
  rand->Random(data.data(), static_cast<int32_t>(4 * w));
  const int r = bits % 32;
  if (r != 0) {
    data[w - 1] &= (1u << r) - 1;
    data[w - 1] |= 1u << (r - 1);
  } else {
    data[w - 1] |= 0x80000000u;
  }
  data[w] = 0;
  FData = std::move(data);
  FDataLength = static_cast<int32_t>(w);
}

TBigIntegerPtr TBigInteger::GenPseudoPrime(int32_t bits, int32_t confidence, const IScRandomPtr& rand) {
  if (!rand) RaiseInternal();
  // One bit leaves only the number 1, which is not prime.
  if (bits < 2) RaiseInvalidArgs();
  if (confidence <= 0) confidence = DefaultRounds(bits);
  auto r = std::make_unique<TBigInteger>();
  do {
    r->GenRandomBits(bits, rand);
    r->SetBit(0);
  } while (!r->IsProbablePrime(confidence));
  return r;
}

bool TBigInteger::IsProbablePrime(int32_t confidence) const {
  Limbs x = Magnitude();
  for (uint32_t p : SmallPrimes()) {
    if (x.size() <= 1 && (x.empty() || x[0] <= p)) break;  // p >= x
    if (bigint::DivMod1(nullptr, x.data(), x.size(), p) == 0) return false;
  }
  auto ax = FromMagnitude(false, x);
  return RabinMillerTest(*ax, confidence);
}

bool TBigInteger::RabinMillerTest(const TBigInteger& x, int32_t confidence) {
  IScRandomPtr rand = PrimalityRandom();
  if (!rand) RaiseInternal();
  Limbs n = x.Magnitude();
  if (n.size() <= 1) {
    Limb v = n.empty() ? 0 : n[0];
    if (v < 2) return false;
    if (v < 4) return true;
  }
  if ((n[0] & 1) == 0) return false;

  const Limbs one{1};
  const Limbs nMinus1 = bigint::SubL(n, one);
  size_t s = 0;
  while (((nMinus1[s / 64] >> (s % 64)) & 1) == 0) ++s;
  const Limbs t = bigint::ShrL(nMinus1, s);
  const int32_t bits = static_cast<int32_t>(bigint::BitLength(n.data(), n.size()));
  const Limbs two{2};
  const Limbs nMinus2 = bigint::SubL(n, two);

  for (int32_t round = 0; round < confidence; ++round) {
    // A witness a in 2 .. n-2 of a random bit length.
    Limbs a;
    TBigInteger candidate;
    for (;;) {
      int32_t r;
      do {
        uint32_t v = 0;
        rand->Random(&v, 4);
        r = static_cast<int32_t>((v & 0x7FFFFFFFu) % static_cast<uint32_t>(bits + 1));
      } while (r < 2);
      candidate.GenRandomBits(r, rand);
      a = candidate.Magnitude();
      if (bigint::CmpL(a, two) >= 0 && bigint::CmpL(a, nMinus2) <= 0) break;
    }
    // gcd(a, n) != 1: a shares a factor with n.
    {
      Limbs g = a, h = n;
      while (!h.empty()) {
        Limbs rem;
        bigint::DivModL(g, h, nullptr, &rem);
        g = std::move(h);
        h = std::move(rem);
      }
      if (!(g.size() == 1 && g[0] == 1)) return false;
    }
    Limbs y = bigint::ModPowOdd(a, t, n);
    if (y.size() == 1 && y[0] == 1) continue;
    bool passed = false;
    for (size_t i = 0; i < s; ++i) {
      if (bigint::CmpL(y, nMinus1) == 0) {
        passed = true;
        break;
      }
      y = MulMod(y, y, n);
    }
    if (!passed) return false;
  }
  return true;
}

}  // namespace jvo
