// The pseudo-random functions and the SSL 3.0 constructions against known
// answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/hmac.h"
#include "pki/algorithm_support.h"
#include "pki/sc_error.h"
#include "support/freed_block_watch.h"
#include "tls/key_derivation.h"
#include "tls_peer_fixture.h"

// Compares derived key material with fixed answers and with digests assembled by hand from the
// plain hash classes. One secret and one seed feed both PRF tests, and the SSL 3.0 tests fill
// theirs with repeated bytes. The last test builds a table of closures with their expected inner
// and outer digests, then runs each closure while a watch looks for the inner digest in freed
// memory.
JVO_DEFINE_FREED_BLOCK_WATCH

namespace jvo {
namespace {

TBytes KdfFromHex(const std::string& h) {
  TBytes b;
  // Takes two digits per byte, so "9bbe" gives 0x9B, 0xBE; the i + 1 bound drops a lone last digit
  // instead of reading past the end.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

const TBytes kSecret = KdfFromHex("9b63232436de25e783fae7d5b7c17e88");
const TBytes kSeed = KdfFromHex("a0ba9f936cda311827a6f796ffd5198c");

TEST(TlsPrf, Tls12KnownAnswerInPieces) {
  const std::string expected =
      "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077def17"
      "abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff701873"
      "47b66";
  TTls12Prf once(kSecret, "test label", kSeed, haSHA2_256);
  EXPECT_EQ(test::Hex(once.GetBytes(100)), expected);
  // The same stream handed out in pieces that cross the block borders.
  TTls12Prf pieces(kSecret, "test label", kSeed, haSHA1);
  TBytes all;
  // The pieces add up to 100 bytes. With 32-byte SHA-256 blocks, 1 + 31 ends exactly on a border,
  // 1 + 33 runs from byte 32 to 66 across the next one, and the request for 0 must not move the
  // stream.
  for (int32_t n : {1, 31, 1, 33, 0, 34}) {
    const TBytes part = pieces.GetBytes(n);
    all.insert(all.end(), part.begin(), part.end());
  }
  // This object was built with haSHA1 yet must match the SHA-256 answer.
  EXPECT_EQ(test::Hex(all), expected);
  EXPECT_THROW(TTls12Prf(kSecret, "", kSeed, haSHA2_256), EScError);
}

TEST(TlsPrf, Tls10OddSecretSharesTheMiddleByte) {
  // openssl kdf -kdfopt digest:MD5-SHA1 ... TLS1-PRF, 17-byte secret.
  TBytes secret = kSecret;
  // The TLS 1.0 PRF halves the secret, rounding up: 17 bytes give two halves of 9, bytes 0 to 8
  // and 8 to 16, so byte 8 (0xB1) is in both.
  secret.push_back(0x01);
  TTls10Prf prf(secret, "test label", kSeed);
  EXPECT_EQ(test::Hex(prf.GetBytes(20)), "383efe5bcee535a940450a3f563e523f390cc3ec");
}

TEST(Ssl3KeyGenerator, StopsAfter416Bytes) {
  TSsl3KeyGenerator gen(TBytes(48, 1), TBytes(64, 2), true);
  // The SSL 3.0 scheme yields one 16-byte MD5 block per letter from A to Z, 26 * 16 = 416. This
  // takes 25 blocks, the next call the last one.
  EXPECT_EQ(gen.GetBytes(400).size(), 400u);
  EXPECT_EQ(gen.GetBytes(16).size(), 16u);
  try {
    gen.GetBytes(1);
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seSsl3PsepdoRandomError);
  }
  // The random input is the client's and the server's 32 bytes together, so 63 is refused.
  EXPECT_THROW(TSsl3KeyGenerator(TBytes(48, 1), TBytes(63, 2), true), EScError);
}

TEST(Ssl3Hashes, ArgumentsAndSizes) {
  EXPECT_THROW(TSsl3Mac(haSHA1, TBytes()), EScError);
  EXPECT_THROW(TSsl3Mac(haSHA2_256, TBytes(20, 1)), EScError);
  TSsl3Mac mac(haMD5, TBytes(16, 1));
  EXPECT_EQ(mac.HashSize(), 16);
  TMD5SHA1CSP h;
  h.FProtocol = tpSsl30;
  EXPECT_THROW(h.ComputeHash(TBytes{1}), EScError);
  TMD5SHA1CSP tls;
  // 16 bytes of MD5 followed by 20 of SHA-1.
  EXPECT_EQ(tls.ComputeHash(TBytes{'a', 'b', 'c'}).size(), 36u);
}

// The inner digest of the SSL 3.0 record MAC, H(secret || pad1 || data), of
// the SSL 3.0 Finished hash, H(data || secret || pad1), and of HMAC leaves no
// copy in a freed block; the result is still the two-step digest.
TEST(Ssl3Hashes, InnerDigestLeavesNoCopyBehind) {
  const TBytes secret(48, 0x6B), data{'r', 'e', 'c', 'o', 'r', 'd'};
  auto digest = [](TScHashAlgorithm Hash, std::initializer_list<TBytes> Parts) {
    TBytes all;
    for (const TBytes& p : Parts) all.insert(all.end(), p.begin(), p.end());
    return TAlgorithmSupport::CreateHash(Hash)->ComputeHash(all);
  };
  struct TCase {
    const char* Name;
    TBytes Inner, Outer;
    std::function<TBytes()> Compute;
  };
  std::vector<TCase> cases;
  for (TScHashAlgorithm h : {haMD5, haSHA1}) {
    // The SSL 3.0 pads have a length that depends on the hash: 48 bytes for MD5, 40 for SHA-1.
    const TBytes pad1(static_cast<size_t>(Ssl3PadLength(h)), 0x36), pad2(pad1.size(), 0x5C);
    const TBytes mac = digest(h, {secret, pad1, data}), master = digest(h, {data, secret, pad1});
    // The closure runs after this loop has ended, so h is captured by value; secret and data
    // outlive the table and can go by reference.
    cases.push_back({h == haMD5 ? "SSL 3.0 MAC, MD5" : "SSL 3.0 MAC, SHA-1", mac, digest(h, {secret, pad2, mac}),
                     [&, h] { return TSsl3Mac(h, secret).ComputeHash(data); }});
    cases.push_back({h == haMD5 ? "SSL 3.0 Finished hash, MD5" : "SSL 3.0 Finished hash, SHA-1", master,
                     digest(h, {secret, pad2, master}), [&, h] {
                       auto wrapped = TAlgorithmSupport::CreateHash(h);
                       wrapped->Initialize();
                       TSsl3MasterHash hash(h, wrapped.get(), secret);
                       hash.TransformBlock(data.data(), static_cast<int32_t>(data.size()));
                       return hash.Finish();
                     }});
  }
  TBytes ipad(64, 0x36), opad(64, 0x5C);
  // The 48-byte secret is shorter than the 64-byte HMAC block, so the last 16 bytes stay bare pad:
  // 0x6B turns 0x36 into 0x5D only in the first 48.
  for (size_t i = 0; i < secret.size(); ++i) {
    ipad[i] ^= secret[i];
    opad[i] ^= secret[i];
  }
  const TBytes hmacInner = digest(haSHA2_256, {ipad, data});
  cases.push_back({"HMAC-SHA256", hmacInner, digest(haSHA2_256, {opad, hmacInner}), [&] {
                     return THMAC(TAlgorithmSupport::CreateHash(haSHA2_256), secret).ComputeHash(data);
                   }});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes result;
    test::TFreedBlockWatch watch(std::string(c.Inner.begin(), c.Inner.end()));
    result = c.Compute();
    // Stopped before the checks, so that only blocks freed during the computation count.
    watch.Stop();
    EXPECT_EQ(watch.Hits(), 0);
    EXPECT_EQ(test::Hex(result), test::Hex(c.Outer));
  }
}

}  // namespace
}  // namespace jvo
