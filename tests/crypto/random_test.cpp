// The kernel-backed generator and the register generators.
#include <gtest/gtest.h>

#include "crypto/sc_random.h"
#include "crypto_test_util.h"

namespace jvo::test {
namespace {

// Checks the shared system generator and the two register generators, which take the same Random
// and Randomize calls. The typed suite runs each of its tests for both register classes, mostly by
// reseeding one object and comparing what it then produces. Such comparisons hold only within one
// object, as two objects given the same seed must differ.
TEST(SystemRandom, FillsRangesAndRefusesOutside) {
  IScRandomPtr r = SystemRandom();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.get(), SystemRandom().get()) << "one process-wide instance";
  TBytes a(64, 0), b(64, 0);
  r->Random(a, 0, 64);
  r->Random(b.data(), 64);
  EXPECT_NE(Hex(a), Hex(b));
  TBytes c(8, 0xee);
  r->Random(c, 2, 4);
  EXPECT_EQ(c[0], 0xee);
  EXPECT_EQ(c[7], 0xee);
  // 6 + 4 runs past the 8 bytes and -1 starts before them, so both throw.
  EXPECT_THROW(r->Random(c, 6, 4), Exception);
  EXPECT_THROW(r->Random(c, -1, 2), Exception);
  r->Random(c, 9, 0);  // count < 1: nothing
  r->Randomize(Ascii("ignored"));
  TBytes big(1 << 20);
  SystemRandomBytes(big.data(), big.size());
}

template <class T>
class RegisterGenerators : public ::testing::Test {};
using GeneratorTypes = ::testing::Types<TScRandom, TScRandomLFSR>;
TYPED_TEST_SUITE(RegisterGenerators, GeneratorTypes);

TYPED_TEST(RegisterGenerators, CountsBelowOneLeaveTheBufferAlone) {
  TypeParam g;
  TBytes buf(8, 0xab);
  g.Random(buf.data(), 0);
  g.Random(buf.data(), -5);
  g.Random(buf, 0, 0);
  // A null buffer with a positive count must return quietly, unlike the range error below.
  g.Random(nullptr, 8);
  EXPECT_EQ(Hex(buf), "abababababababab");
  EXPECT_THROW(g.Random(buf, 4, 5), Exception);
}

TYPED_TEST(RegisterGenerators, SameSeedRepeatsOutputOnOneObject) {
  TypeParam g;
  TBytes seed = Ascii("fixed seed bytes for the test");
  TBytes a(100), b(100), c(100);
  g.Randomize(seed);
  g.Random(a, 0, 100);
  g.Randomize(seed);
  g.Random(b, 0, 100);
  EXPECT_EQ(Hex(a), Hex(b));
  g.Random(c, 0, 100);
  EXPECT_NE(Hex(b), Hex(c)) << "the generator moves on";
  // An empty seed selects the default seed, like Randomize(no seed, 0, 0).
  g.Randomize(TBytes());
  g.Random(a, 0, 100);
  g.Randomize(nullptr, 0, 0);
  g.Random(b, 0, 100);
  EXPECT_EQ(Hex(a), Hex(b));
  // A stream seed is read from its start.
  TBytesStream stream(seed);
  // Moved off the start so that a seed read from the current position would lose 5 bytes and give
  // other output.
  stream.SetPosition(5);
  g.Randomize(stream);
  g.Random(c, 0, 100);
  g.Randomize(seed);
  g.Random(b, 0, 100);
  EXPECT_EQ(Hex(b), Hex(c));
  // Another object masks with its own kernel-drawn key.
  TypeParam other;
  other.Randomize(seed);
  TBytes d(100);
  other.Random(d, 0, 100);
  g.Randomize(seed);
  g.Random(a, 0, 100);
  EXPECT_NE(Hex(a), Hex(d));
}

TYPED_TEST(RegisterGenerators, ReportsItsRegisterSize) {
  TypeParam g;
  g.SetSize(64);
  // Neither class takes on the 64 asked for.
  EXPECT_EQ(g.Size(), (std::is_same_v<TypeParam, TScRandom> ? 32 : 128));
}

TEST(RegisterGenerators, LfsrOutputIsNotConstant) {
  TScRandomLFSR g;
  TBytes a(4096);
  g.Random(a, 0, 4096);
  int counts[256] = {};
  for (uint8_t x : a) ++counts[x];
  int used = 0;
  for (int c : counts) used += c > 0;
  // 4096 bytes over 256 values is about 16 of each, so nearly all values should turn up and 200
  // leaves a wide margin.
  EXPECT_GT(used, 200);
}

}  // namespace
}  // namespace jvo::test
