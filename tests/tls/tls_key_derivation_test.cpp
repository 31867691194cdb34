// The pseudo-random functions and the SSL 3.0 constructions against known
// answers.
#include <gtest/gtest.h>

#include "pki/sc_error.h"
#include "tls/key_derivation.h"
#include "tls_peer_fixture.h"

namespace jvo {
namespace {

TBytes KdfFromHex(const std::string& h) {
  TBytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

const TBytes kSecret = KdfFromHex("9bbe436ba940f017b17652849a71db35");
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
  for (int32_t n : {1, 31, 1, 33, 0, 34}) {
    const TBytes part = pieces.GetBytes(n);
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_EQ(test::Hex(all), expected);
  EXPECT_THROW(TTls12Prf(kSecret, "", kSeed, haSHA2_256), EScError);
}

TEST(TlsPrf, Tls10OddSecretSharesTheMiddleByte) {
  // openssl kdf -kdfopt digest:MD5-SHA1 ... TLS1-PRF, 17-byte secret.
  TBytes secret = kSecret;
  secret.push_back(0x01);
  TTls10Prf prf(secret, "test label", kSeed);
  EXPECT_EQ(test::Hex(prf.GetBytes(20)), "383efe5bcee535a940450a3f563e523f390cc3ec");
}

TEST(Ssl3KeyGenerator, StopsAfter416Bytes) {
  TSsl3KeyGenerator gen(TBytes(48, 1), TBytes(64, 2), true);
  EXPECT_EQ(gen.GetBytes(400).size(), 400u);
  EXPECT_EQ(gen.GetBytes(16).size(), 16u);
  try {
    gen.GetBytes(1);
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seSsl3PsepdoRandomError);
  }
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
  EXPECT_EQ(tls.ComputeHash(TBytes{'a', 'b', 'c'}).size(), 36u);
}

}  // namespace
}  // namespace jvo
