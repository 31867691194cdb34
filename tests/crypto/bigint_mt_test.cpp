// TBigInteger shared between threads: a modulus prepared once serves
// concurrent reductions and exponentiations; primality tests share the
// witness generator.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "crypto/bigint.h"

namespace jvo {
namespace {

TEST(BigIntegerThreads, SharedModulusPreparedOnFirstUse) {
  // 2^127 - 1 and an even modulus: both are prepared lazily by whichever
  // thread comes first.
  TBigInteger odd(u"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 16);
  TBigInteger even(u"100000000000000000000000000000002", 16);
  TBigInteger poly(0);
  for (int e : {163, 7, 6, 3, 0}) poly.SetBit(e);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i < 40; ++i) {
        TBigInteger a(1000 * t + i), e(i);
        const TBigInteger& m = (i % 2) ? odd : even;
        m.PrepareForBarrettReduction();
        auto r1 = a.ModMul(a, m);
        auto r2 = a.Mul(a)->Mod_(m);
        if (!r1->Equal(*r2)) ++failures[t];
        auto p = a.ModPow(e, m);
        auto q = std::make_unique<TBigInteger>(1);
        for (int k = 0; k < i; ++k) q = q->Mul(a)->Mod_(m);
        if (!p->Equal(*q)) ++failures[t];
        poly.PrepareForGF2mCalc();
        auto inv = a.ModInv_GF2m(&poly);
        if (!a.ModMul_GF2m(inv.get(), &poly)->Equal(TBigInteger(1))) ++failures[t];
        if (!TBigInteger(1000003).IsProbablePrime(5)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace jvo
