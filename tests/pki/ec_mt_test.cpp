// Shared elliptic-curve state under threads: the engines of the named
// prime and binary curves (shared by every curve object of a named curve),
// the prime base-point tables and the Ed25519 tables are built on first use;
// threads that arrive together must all see them whole.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pki/curve25519.h"
#include "pki/ec_curve.h"
#include "pki/ec_prime_field.h"
#include "pki/storage_item.h"

namespace jvo::test {
namespace {

TEST(EcThreads, FirstUseFromManyThreads) {
  constexpr int kThreads = 6;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const TScECName curve = (t % 2) ? 7 : 9;  // secp256r1, secp384r1
      const TPrimeCurveEngine* e = TPrimeCurveEngine::ForCurve(curve);
      auto rnd = GlobalRandom();
      for (int i = 0; i < 3; ++i) {
        TBytes d1, q1, d2, q2, r, s;
        e->GenerateKey(*rnd, d1, q1);
        e->GenerateKey(*rnd, d2, q2);
        if (e->Agree(d1.data(), d1.size(), q2.data(), q2.size()) != e->Agree(d2.data(), d2.size(), q1.data(), q1.size()))
          ++failures[t];
        const uint8_t digest[32] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        e->Sign(digest, 32, d1.data(), d1.size(), *rnd, r, s);
        if (!e->Verify(digest, 32, r.data(), r.size(), s.data(), s.size(), q1.data(), q1.size())) ++failures[t];
        // Curve objects of their own, on a shared binary engine.
        auto curve = CreateCurve((t % 2) ? 20 : 13);  // sect283k1, sect163k1
        std::unique_ptr<TObject> k1, k2;
        std::unique_ptr<TEcPoint> p1, p2;
        curve->GenerateKeyPair(rnd, k1, p1);
        curve->GenerateKeyPair(rnd, k2, p2);
        if (!curve->MultiplyPoint(p2.get(), k1.get())->Equals(curve->MultiplyPoint(p1.get(), k2.get()).get()))
          ++failures[t];
        uint8_t seed[32] = {static_cast<uint8_t>(t + 1)}, pub[32];
        Ed25519PublicKey(seed, pub);
        TBytes msg{static_cast<uint8_t>(i)};
        if (!Ed25519Verify(msg, Ed25519Sign(msg, seed), pub)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace jvo::test
