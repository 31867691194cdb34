// Algorithm registry: sizes, names, OIDs and the objects it creates.
#include <gtest/gtest.h>

#include "peer_util.h"
#include "pki/algorithm_support.h"

namespace jvo {
namespace {

using A = TAlgorithmSupport;

// Runs f and turns its outcome into a code: an EScError gives its ErrorCode, a normal return gives
// seSuccess. A lookup that accepts bad input therefore shows up as a mismatch with the expected
// code; an exception of another type passes through and fails the test.
TScErrorCode CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

TEST(AlgorithmSupport, NamesSizesAndOids) {
  EXPECT_EQ(A::CipherFromSshName(u"aes128-ctr"), saAES128_ctr);
  // SSH names match case-sensitively: the upper-case spelling raises instead of finding the cipher
  // above.
  EXPECT_EQ(CodeOf([] { A::CipherFromSshName(u"AES128-CTR"); }), seInvalidCipherAlgorithm);
  // Key size belongs to the cipher and mode together: Blowfish takes 32 bytes in CTR but 16 in
  // CBC.
  EXPECT_EQ(A::GetCipherKeySize(saBlowfish_ctr), 32);
  EXPECT_EQ(A::GetCipherKeySize(saBlowfish_cbc), 16);
  EXPECT_EQ(A::GetCipherBlockSize(saAES256_cbc), 16);
  // 12 is the first value past the range 0 to 11 that the loop below walks, so this checks the
  // upper bound.
  EXPECT_EQ(CodeOf([] { A::GetCipherKeySize(static_cast<TScSymmetricAlgorithm>(12)); }), seInvalidCipherAlgorithm);
  // The round trip also catches two algorithms that share a name, because the name could lead back
  // to only one of them.
  for (int i = 0; i < 12; ++i) {
    const auto a = static_cast<TScSymmetricAlgorithm>(i);
    EXPECT_EQ(A::CipherFromSshName(A::CipherToSshName(a)), a);
  }

  EXPECT_EQ(A::HashFromOid(u"2.16.840.1.101.3.4.2.2"), haSHA2_384);
  EXPECT_EQ(A::HashToOid(haSHA2_384), u"2.16.840.1.101.3.4.2.2");
  // An empty OID means "no hash", while an unknown one raises. The mapping is one-way:
  // HashToOid(haNone) raises too.
  EXPECT_EQ(A::HashFromOid(u""), haNone);
  EXPECT_EQ(CodeOf([] { A::HashFromOid(u"1.2.3"); }), seUnknownHashAlgorithm);
  EXPECT_EQ(CodeOf([] { A::HashToOid(haNone); }), seUnknownHashAlgorithm);
  EXPECT_EQ(A::GetHashSize(haNone), 0);
  EXPECT_EQ(A::GetHashSize(haSHA2_224), 28);
  EXPECT_EQ(CodeOf([] { A::CreateHash(haNone); }), seInvalidHashAlgorithm);
  EXPECT_EQ(A::GetMACSize(hmacSHA2_384), 48);

  EXPECT_EQ(A::PublicKeyAlgorithmFromSshName(u"ecdsa-sha2-nistp256"), aaEC);
  // The part after "ecdsa-" does not have to name a known curve here.
  EXPECT_EQ(A::PublicKeyAlgorithmFromSshName(u"ecdsa-anything"), aaEC);
  EXPECT_EQ(A::PublicKeyAlgorithmFromSshName(u"ssh-ed25519"), aaEC);
  EXPECT_EQ(A::PublicKeyAlgorithmFromSshName(u"rsa-sha2-512"), aaRSA);
  EXPECT_EQ(CodeOf([] { A::PublicKeyAlgorithmFromSshName(u"ssh-foo"); }), seInvalidPublicKeyAlgorithm);
  EXPECT_EQ(A::HashFromSshSignatureName(u"ssh-rsa"), haSHA1);
  EXPECT_EQ(A::HashFromSshSignatureName(u"ecdsa-sha2-nistp384"), haSHA2_384);

  // The second argument picks the curve: 7 gives nistp256, 25 gives Ed25519. Key type EC with 0
  // raises, whereas RSA is named with 0.
  EXPECT_EQ(A::PublicKeyAlgorithmToSshName(aaEC, 7), u"ecdsa-sha2-nistp256");
  EXPECT_EQ(A::PublicKeyAlgorithmToSshName(aaEC, 25), u"ssh-ed25519");
  EXPECT_EQ(A::PublicKeyAlgorithmToSshName(aaRSA, 0), u"ssh-rsa");
  EXPECT_EQ(CodeOf([] { A::PublicKeyAlgorithmToSshName(aaEC, 0); }), seUnknownEllipticCurveId);
  EXPECT_EQ(A::DefaultSignatureHash(aaEC, 7), haSHA2_256);
  EXPECT_EQ(A::DefaultSignatureHash(aaEC, 9), haSHA2_384);
  EXPECT_EQ(A::DefaultSignatureHash(aaEC, 10), haSHA2_512);
  // Ed25519 hashes inside the signature scheme, so no separate hash is reported for curve 25.
  EXPECT_EQ(A::DefaultSignatureHash(aaEC, 25), haNone);
  EXPECT_EQ(A::DefaultSignatureHash(aaRSA, 0), haSHA1);
  EXPECT_EQ(A::KeyAlgorithmFromName(u"EC"), aaEC);
  EXPECT_EQ(CodeOf([] { A::KeyAlgorithmFromName(u"ec"); }), seInvalidPublicKeyAlgorithm);
  EXPECT_EQ(A::HMACFromSshName(u"hmac-sha2-256"), hmacSHA2_256);
  EXPECT_EQ(A::CompressionFromSshName(u"zlib"), caZLib);
  EXPECT_EQ(A::KeyExchangeFromSshName(u"curve25519-sha256"), keCurve25519Sha256);
  EXPECT_EQ(CodeOf([] { A::KeyExchangeFromSshName(u"dh"); }), seInvalidKeyExchangeAlgorithm);
  // This OID is sha256WithRSAEncryption; its registry number 4 leads to SHA-256 on the next line.
  EXPECT_EQ(A::SignatureFromOid(u"1.2.840.113549.1.1.11"), 4);
  EXPECT_EQ(A::SignatureHash(4), haSHA2_256);
  EXPECT_EQ(A::SignatureToOid(14), u"2.16.840.1.101.3.4.3.1");
  EXPECT_EQ(A::CipherFromOid(u"2.16.840.1.101.3.4.1.42"), saAES256_cbc);
  EXPECT_EQ(A::CipherToOid(saTripleDES_cbc), u"1.2.840.113549.3.7");
  // CTR has no OID in the registry, so the lookup raises instead of returning an empty string.
  EXPECT_EQ(CodeOf([] { A::CipherToOid(saAES128_ctr); }), seCipherNotSupported);
}

TEST(AlgorithmSupport, CreatedObjectsWork) {
  const TBytes abc{'a', 'b', 'c'};
  EXPECT_EQ(test::HexOf(A::CreateHash(haSHA2_256)->ComputeHash(abc)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(test::HexOf(A::CreateHash(haMD5)->ComputeHash(abc)), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 4231 test case 2.
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(test::HexOf(A::CreateHMAC(hmacSHA2_256, TBytes{'J', 'e', 'f', 'e'})->ComputeHash(TBytes(data.begin(), data.end()))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // FIPS 197 C.1 through the registry's AES-128 row.
  auto aes = A::CreateCipher(saAES128_cbc, test::BytesOfHex("000102030405060708090a0b0c0d0e0f"), TBytes(16, 0));
  TBytes block = test::BytesOfHex("00112233445566778899aabbccddeeff");
  // Input and output are the same buffer at the same offset, so this also covers encoding in
  // place.
  aes->EncodeBuffer(block, 0, 16, block, 0);
  EXPECT_EQ(test::HexOf(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(aes->Mode(), cmCBC);
  EXPECT_EQ(A::CreateCipher(saAES256_ctr, TBytes(32, 1), TBytes(16, 0))->Mode(), cmCTR);
}

}  // namespace
}  // namespace jvo
