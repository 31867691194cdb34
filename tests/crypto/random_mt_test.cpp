// One register generator shared by several threads: the lock keeps the
// state consistent (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "crypto/sc_random.h"

namespace jvo {
namespace {

TEST(RandomThreads, SharedGeneratorsServeManyThreads) {
  auto lfsr = std::make_shared<TScRandomLFSR>();
  auto reg = std::make_shared<TScRandom>();
  IScRandomPtr sys = SystemRandom();
  std::vector<std::thread> threads;
  std::atomic<int> zeros{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      TBytes buf(257);
      for (int i = 0; i < 200; ++i) {
        lfsr->Random(buf, 0, static_cast<int32_t>(buf.size()));
        reg->Random(buf.data(), 33);
        sys->Random(buf, 1, 64);
        if (i % 50 == 0) lfsr->Randomize(TBytes{static_cast<uint8_t>(t)});
      }
      bool allZero = true;
      for (uint8_t x : buf) allZero = allZero && x == 0;
      zeros += allZero;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(zeros.load(), 0);
}

}  // namespace
}  // namespace jvo
