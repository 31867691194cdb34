// The self-wiping buffers: a block they give back holds none of the secret,
// whether it goes when the buffer is destroyed or when it grows; a plain
// buffer, as a check of the watch itself, does leave it behind.
#include "crypto/secure_bytes.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/freed_block_watch.h"

JVO_DEFINE_FREED_BLOCK_WATCH

namespace jvo::test {
namespace {

const std::string kSecret = "secret-key-bytes-0123456789-abcdefghij";
// kShort fits inside a string object (no block of its own).
const std::string kShort = "Sh0rt-pw#";

template <class C>
C Filled() {
  return C(kSecret.begin(), kSecret.end());
}

int HitsOf(const std::string& needle, const std::function<void()>& f) {
  TFreedBlockWatch watch(needle);
  f();
  watch.Stop();
  return watch.Hits();
}

TEST(SecureBytes, FreedBlocksHoldNoSecret) {
  struct TCase {
    const char* Name;
    std::function<void()> Run;
    bool Leaves;  // a plain container: the secret stays in the freed block
    std::string Needle = kSecret;
  };
  const TCase cases[] = {
      {"plain bytes destroyed", [] { (void)Filled<TBytes>(); }, true},
      {"plain bytes grown", [] {
         TBytes b = Filled<TBytes>();
         b.reserve(b.capacity() * 4);
         b.clear();
       }, true},
      {"plain text destroyed", [] { (void)Filled<std::string>(); }, true},
      {"secure bytes destroyed", [] { (void)Filled<TSecureBytes>(); }, false},
      {"secure bytes grown by push_back", [] {
         TSecureBytes b = Filled<TSecureBytes>();
         for (int i = 0; i < 1000; ++i) b.push_back(uint8_t(i));
         b.clear();
         b.shrink_to_fit();
       }, false},
      {"secure bytes assigned a larger value", [] {
         TSecureBytes b = Filled<TSecureBytes>();
         b = TSecureBytes(4096, 1);
       }, false},
      {"secure text grown by append", [] {
         TSecureText t = Filled<TSecureText>();
         for (int i = 0; i < 100; ++i) t += "0123456789";
       }, false},
      {"secure string destroyed", [] { (void)TSecureString(kSecret.begin(), kSecret.end()); }, false},
      // A line short enough to live inside its string object moves with the
      // list's block when the list grows: a plain list leaves it there, a
      // secure list's block is wiped too.
      {"plain lines, a short line moved on growth", [] {
         std::vector<std::string> lines{kShort};
         for (int i = 0; i < 100; ++i) lines.emplace_back("x");
       }, true, kShort},
      // A short string lives inside its object: a secure one wipes it.
      {"plain short text in a freed object", [] { delete new std::string(kShort); }, true, kShort},
      {"secure short text in a freed object", [] { delete new TSecureText(kShort); }, false, kShort},
      {"secure lines, a short line moved on growth", [] {
         TSecureLines lines{TSecureText(kShort)};
         for (int i = 0; i < 100; ++i) lines.emplace_back("x");
       }, false, kShort},
  };
  for (const auto& c : cases) {
    if (c.Leaves)
      EXPECT_GT(HitsOf(c.Needle, c.Run), 0) << c.Name << ": the watch does not see freed blocks";
    else
      EXPECT_EQ(HitsOf(c.Needle, c.Run), 0) << c.Name;
  }
}

}  // namespace
}  // namespace jvo::test
