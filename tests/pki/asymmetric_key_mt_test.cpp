// One key shared by several threads: signatures, verifications, encryption
// and decryption run at once and each result is right.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "key_test_util.h"

namespace jvo::test {
namespace {

TEST(AsymmetricKeyThreads, SharedKeySignsAndDecrypts) {
  TAsymmetricKey key;
  key.Generate(aaRSA, 1024);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const TBytes msg = Ascii("thread " + std::to_string(t) + " " + std::to_string(i));
        const TBytes sig = key.Sign(msg, haSHA2_256, t % 2 ? psPSS : psPKCS1);
        if (!key.VerifySign(msg, sig, haSHA2_256, t % 2 ? psPSS : psPKCS1)) ++failures[t];
        if (key.Decrypt(key.Encrypt(msg)) != msg) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace jvo::test
