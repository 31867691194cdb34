// TAsymmetricKey and the RSA/DSA operations: the edges of the paddings, the
// recognition of key files, the export combinations and the SSH, PuTTY and
// CryptoAPI readers' checks.
#include <gtest/gtest.h>

#include "foundation/base64.h"
#include "key_test_util.h"
#include "peer_util.h"
#include "pki/asn1.h"
#include "pki/asn1_templates.h"
#include "pki/key_formats.h"
#include "pki/packet_io.h"

namespace jvo::test {
namespace {

class KeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Rsa = new TAsymmetricKey();
    Rsa->Generate(aaRSA, 1024);
    Dsa = new TAsymmetricKey();
    Dsa->Generate(aaDSA, 512);
  }
  static void TearDownTestSuite() {
    delete Rsa;
    delete Dsa;
  }
  static TAsymmetricKey* Rsa;
  static TAsymmetricKey* Dsa;
};
TAsymmetricKey* KeyTest::Rsa = nullptr;
TAsymmetricKey* KeyTest::Dsa = nullptr;

TEST_F(KeyTest, EncryptionLengthsAndUniformDecryptionFailure) {
  const size_t k = 128;
  EXPECT_EQ(HexOf(Rsa->Decrypt(Rsa->Encrypt(TBytes(k - 11, 7)))), HexOf(TBytes(k - 11, 7)));
  EXPECT_EQ(ScCode([&] { Rsa->Encrypt(TBytes(k - 10, 7)); }), seErrorEncryptingData);
  Rsa->OaepParameters().SetHashAlgorithm(haSHA1);
  EXPECT_EQ(Rsa->Decrypt(Rsa->Encrypt(TBytes(86, 1), psOAEP), psOAEP).size(), 86u);
  EXPECT_EQ(ScCode([&] { Rsa->Encrypt(TBytes(87, 1), psOAEP); }), seErrorEncryptingData);
  EXPECT_EQ(ScCode([&] { Rsa->Decrypt(TBytes(k - 1, 1)); }), seErrorEncryptingData);
  // Blocks that are not PKCS#1 or OAEP all fail with one error.
  TBytes raw(k, 0);
  raw[1] = 5;
  for (TScPaddingScheme p : {psPKCS1Encryption, psOAEP}) {
    const TBytes c = Rsa->Encrypt(raw, psNone);
    EXPECT_EQ(ScCode([&] { Rsa->Decrypt(c, p); }), seIPCorruptData);
  }
  EXPECT_EQ(ScCode([&] { Dsa->Encrypt(TBytes(4)); }), seDSACannotEncrypt);
  EXPECT_EQ(ScCode([&] { Rsa->Encrypt(TBytes(4), psPSS); }), seImproperPaddingMode);
}

TEST_F(KeyTest, SignatureBlocks) {
  const TBytes digest = keys::HashOf(haSHA2_256, Ascii("abc"));
  const TBytes sig = Rsa->SignHash(digest, haSHA2_256);
  EXPECT_TRUE(Rsa->VerifyHashSign(digest, sig, haSHA2_256));
  TBytes other = digest;
  other[0] ^= 1;
  EXPECT_FALSE(Rsa->VerifyHashSign(other, sig, haSHA2_256));
  // A padding byte 0xFE is a malformed block (127), not a false result.
  TBytes block = keys::RsaPublicOperation(*Rsa, sig);
  block[5] = 0xFE;
  const TBytes bad = keys::RsaPrivateOperation(*Rsa, block);
  EXPECT_EQ(ScCode([&] { Rsa->VerifyHashSign(digest, bad, haSHA2_256); }), seIPCorruptData);
  // PSS: with salt 20 both ways, and a tampered salt length is refused.
  Rsa->PssParameters().SaltLength = 20;
  const TBytes pss = Rsa->SignHash(digest, haSHA2_256, psPSS);
  EXPECT_TRUE(Rsa->VerifyHashSign(digest, pss, haSHA2_256, psPSS));
  Rsa->PssParameters().SaltLength = 19;
  EXPECT_FALSE(Rsa->VerifyHashSign(digest, pss, haSHA2_256, psPSS));
  Rsa->PssParameters().SaltLength = 20;
  // Two DSA signatures of one digest differ and both verify.
  const TBytes d1 = Dsa->SignHash(keys::HashOf(haSHA1, Ascii("m")), haSHA1);
  const TBytes d2 = Dsa->SignHash(keys::HashOf(haSHA1, Ascii("m")), haSHA1);
  EXPECT_NE(d1, d2);
  EXPECT_EQ(d1.size(), 40u);
  EXPECT_TRUE(Dsa->VerifyHashSign(keys::HashOf(haSHA1, Ascii("m")), d2, haSHA1));
  EXPECT_EQ(ScCode([&] {
              TAsymmetricKey pub;
              TKeyHelper::ImportDER(pub, keys::WriteRsaDsaDer(*Rsa, true), 0, aaRSA, true);
              pub.Sign(Ascii("x"), haSHA1);
            }),
            seCannotSignData);
}

// A modulus of 8n+1 bits: the encoded message is one byte shorter than the
// modulus (RFC 8017 9.1.1, emLen = ceil((modBits - 1) / 8)).
TEST(KeyPss, ModulusOneBitAboveAByte) {
  auto rnd = SystemRandom();
  TRSAData d;
  for (;;) {
    auto p = TBigInteger::GenPseudoPrime(513, 0, rnd), q = TBigInteger::GenPseudoPrime(513, 0, rnd);
    auto n = p->Mul(*q);
    if (n->BitCount() != 1025) continue;
    TBigInteger e(65537);
    auto phi = p->Minus(1)->Mul(*q->Minus(1));
    if (!e.gcd(*phi)->Equal(TBigInteger(1))) continue;
    d.PubExp = std::make_unique<TBigInteger>(65537);
    d.PubMod = std::move(n);
    d.D = e.ModInverse(*phi);
    d.U = q->ModInverse(*p);
    d.DP = d.D->Mod_(*p->Minus(1));
    d.DQ = d.D->Mod_(*q->Minus(1));
    d.P = std::move(p);
    d.Q = std::move(q);
    break;
  }
  TAsymmetricKey key;
  TKeyHelper::SetRsaComponents(key, std::move(d));
  EXPECT_EQ(key.BitCount(), 1032);
  for (int i = 0; i < 8; ++i) {
    const TBytes sig = key.Sign(Ascii("pss"), haSHA2_256, psPSS);
    EXPECT_TRUE(key.VerifySign(Ascii("pss"), sig, haSHA2_256, psPSS));
    EXPECT_EQ(keys::RsaPublicOperation(key, sig)[0], 0);
  }
}

TEST_F(KeyTest, CrtValuesAreCheckedAndSwapped) {
  TBytes der = keys::WriteRsaDsaDer(*Rsa, false);
  TAsymmetricKey key;
  TKeyHelper::ImportDER(key, der, 0, aaRSA, false);
  // Swap P and Q in the record and re-fix: U now belongs to the other order.
  std::swap(key.RSA().P, key.RSA().Q);
  keys::FixRSACRTValues(key);
  EXPECT_TRUE(key.Equals(Rsa));
  EXPECT_EQ(HexOf(key.Decrypt(Rsa->Encrypt(Ascii("x")))), "78");
  key.RSA().U = key.RSA().U->Add(1);
  EXPECT_EQ(ScCode([&] { keys::FixRSACRTValues(key); }), seBrokenKey);
}

// The private operation keeps its blinding pair between calls and draws a
// new one now and then: PKCS#1 v1.5 signatures are deterministic, so every
// one of many in a row (past several renewals) must be the same and verify,
// and decryption on the same key must keep working. The pair belongs to its
// key: after another key is loaded into the object, its results are that
// key's. A fault in one half of the CRT (a wrong DP) is caught before a
// result leaves.
TEST_F(KeyTest, PrivateOperationBlindingAndResultCheck) {
  TAsymmetricKey key;
  TKeyHelper::ImportDER(key, keys::WriteRsaDsaDer(*Rsa, false), 0, aaRSA, false);
  const TBytes digest = keys::HashOf(haSHA2_256, Ascii("blinded"));
  const TBytes first = key.SignHash(digest, haSHA2_256);
  ASSERT_TRUE(Rsa->VerifyHashSign(digest, first, haSHA2_256));
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(HexOf(key.SignHash(digest, haSHA2_256)), HexOf(first)) << "signature " << i;
    if (i % 10 == 0) {
      ASSERT_EQ(HexOf(key.Decrypt(Rsa->Encrypt(Ascii("m")))), "6d") << "decryption " << i;
    }
  }
  TAsymmetricKey other;
  other.Generate(aaRSA, 1024);
  TKeyHelper::ImportDER(key, keys::WriteRsaDsaDer(other, false), 0, aaRSA, false);
  const TBytes sig = key.SignHash(digest, haSHA2_256);
  EXPECT_TRUE(other.VerifyHashSign(digest, sig, haSHA2_256));
  EXPECT_NE(HexOf(sig), HexOf(first));
  key.RSA().DP = key.RSA().DP->Add(2);
  EXPECT_EQ(ScCode([&] { key.SignHash(digest, haSHA2_256); }), seErrorSigningData);
  EXPECT_EQ(ScCode([&] { key.Decrypt(other.Encrypt(Ascii("m"))); }), seErrorSigningData);
}

TEST_F(KeyTest, RecognitionOfFiles) {
  EXPECT_EQ(ScCode([&] { KeyFromText(""); }), seBrokenKey);
  try {
    TBytesStream s;
    TAsymmetricKey k;
    k.ImportFrom(s);
  } catch (const EScError& e) {
    EXPECT_EQ(e.Message(), u"Key is broken: Stream.Position = Stream.Size");
  }
  const std::string pem = ExportText(*Rsa, false, kfDefault);
  EXPECT_TRUE(KeyFromText("a line in front\n" + pem)->Equals(Rsa));
  // A lower-case BEGIN line is not PEM; nothing else matches.
  std::string lower = pem;
  for (size_t i = 0; i < 31; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  EXPECT_EQ(ScCode([&] { KeyFromText(lower); }), seBrokenKey);
  // A key beyond the first MiB is not looked for.
  EXPECT_EQ(ScCode([&] { KeyFromText(std::string(2 << 20, ' ') + pem); }), seBrokenKey);
  // The OpenSSH line: word case, comments with blanks, no comment.
  const std::string line = ExportText(*Rsa, true, kfDefault, "", saTripleDES_cbc, "two words");
  EXPECT_EQ(line.substr(0, 8), "ssh-rsa ");
  String comment;
  TAsymmetricKey k;
  TBytesStream s(Ascii("SSH-RSA" + line.substr(7)));
  k.ImportFrom(s, String(), comment);
  EXPECT_EQ(comment, u"two words");
  EXPECT_TRUE(k.Equals(Rsa));
  // A "PUBLIC KEY" armour around an RSAPublicKey still imports.
  std::string pub = ExportText(*Rsa, true, kfPEM);
  pub.replace(pub.find("-----BEGIN RSA PUBLIC KEY-----"), 30, "-----BEGIN PUBLIC KEY-----");
  pub.replace(pub.find("-----END RSA PUBLIC KEY-----"), 28, "-----END PUBLIC KEY-----");
  EXPECT_TRUE(KeyFromText(pub)->Equals(Rsa));
}

TEST_F(KeyTest, PemHeadersAndLegacyEncryption) {
  std::string pem = ExportText(*Rsa, false, kfDefault);
  std::string withComment = pem;
  withComment.insert(withComment.find('\n') + 1, "Comment: first \\\n  second\n");
  String comment;
  TAsymmetricKey k;
  TBytesStream s(Ascii(withComment));
  k.ImportFrom(s, String(), comment);
  EXPECT_EQ(comment, u"first second");
  EXPECT_TRUE(k.Equals(Rsa));
  // The DEK-Info line of AES-256-CBC carries a 16-byte IV.
  const std::string enc = ExportText(*Rsa, false, kfDefault, "pw", saAES256_cbc);
  const size_t dek = enc.find("DEK-Info: AES-256-CBC,");
  ASSERT_NE(dek, std::string::npos);
  EXPECT_EQ(enc.find('\n', dek) - dek - 22, 32u);
  const std::string iv = enc.substr(dek + 22, 32);
  EXPECT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(KeyFromText(enc, "pw")->Equals(Rsa));
  EXPECT_EQ(ScCode([&] { KeyFromText(enc, "wrong"); }), seBrokenKey);
  // A lower-case Proc-Type is no encryption header: the body does not parse.
  std::string lowerProc = enc;
  lowerProc.replace(lowerProc.find("Proc-Type"), 9, "proc-type");
  EXPECT_EQ(ScCode([&] { KeyFromText(lowerProc, "pw"); }), seBrokenKey);
  EXPECT_EQ(ScCode([&] { ExportText(*Rsa, false, kfDefault, "pw", saBlowfish_cbc); }), seCipherNotSupported);
}

TEST_F(KeyTest, ExportCombinations) {
  EXPECT_EQ(ScCode([&] { ExportText(*Rsa, true, kfPKCS8); }), seNotCompatibleFormatWithPublicKeyOnly);
  EXPECT_EQ(ScCode([&] { ExportText(*Rsa, true, kfPEM, "pw"); }), seNotCompatibleFormatWithPassphrase);
  EXPECT_EQ(ScCode([&] { ExportText(*Rsa, false, kfPKCS8, "pw"); }), seNotCompatibleFormatWithPassphrase);
  EXPECT_EQ(ScCode([&] { ExportText(*Rsa, false, kfDefault, "", saTripleDES_cbc, "c"); }),
            seNotCompatibleFormatWithComment);
  EXPECT_EQ(ScCode([&] { ExportText(*Rsa, false, kfIETF, "pw", saAES128_cbc); }), seCipherNotSupported);
  auto pub = KeyFromText(ExportText(*Rsa, true, kfPEM));
  EXPECT_EQ(ScCode([&] { ExportText(*pub, false, kfDefault); }), seKeyNotPrivate);
  TAsymmetricKey empty;
  EXPECT_EQ(ScCode([&] { ExportText(empty, true, kfPEM); }), seKeyNotReady);
  EXPECT_EQ(ScCode([&] { empty.Generate(aaRSA, 1000); }), seBitCountMultiple);
  EXPECT_EQ(ScCode([&] { empty.Generate(aaEC, 256); }), seUseGenerateECMethod);
  // Round trips through every private format of both algorithms.
  for (TAsymmetricKey* key : {Rsa, Dsa})
    for (TScKeyFormat f : {kfDefault, kfPEM, kfPKCS8, kfPKCS8Der, kfPKCS8Encrypted, kfIETF}) {
      SCOPED_TRACE(int(f));
      const std::string pass = f == kfPKCS8Encrypted || f == kfIETF ? "pass" : "";
      EXPECT_TRUE(KeyFromText(ExportText(*key, false, f, pass, f == kfIETF ? saTripleDES_cbc : saAES128_cbc), pass)
                      ->Equals(key));
    }
  // An SSH2 private key without passphrase names the cipher "none".
  const std::string ietf = ExportText(*Rsa, false, kfIETF);
  EXPECT_TRUE(KeyFromText(ietf)->Equals(Rsa));
  EXPECT_EQ(ScCode([&] { KeyFromText(ExportText(*Rsa, false, kfIETF, "pass"), "wrong"); }), seBrokenKey);
}

TEST_F(KeyTest, FingerprintsAndSshBlobs) {
  String text;
  Rsa->GetFingerprintText(haMD5, text);
  EXPECT_EQ(text.size(), 47u);
  auto fromLine = KeyFromText(ExportText(*Rsa, true, kfDefault));
  String text2;
  fromLine->GetFingerprintText(haMD5, text2);
  EXPECT_EQ(text, text2);
  TBytes blob = TKeyHelper::GetSSHBlob(*Rsa);
  blob.push_back(0);
  TAsymmetricKey k;
  EXPECT_EQ(ScCode([&] { TKeyHelper::ImportSSHBlob(k, blob); }), seBrokenKey);
  blob.erase(blob.end() - 5, blob.end());
  EXPECT_NE(ScCode([&] { TKeyHelper::ImportSSHBlob(k, blob); }), -1);
  EXPECT_FALSE(k.Ready());
}

std::string PuttyFile(const std::string& publicLines, const std::string& encryption) {
  return "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: " + encryption + "\nComment: c\nPublic-Lines: " +
         publicLines + "\nAAAAB3NzaC1yc2EAAAABJQAAAIEA\nPrivate-Lines: 1\nAAAA\nPrivate-MAC: 00\n";
}

TEST(KeyPutty, HeaderChecks) {
  EXPECT_EQ(ScCode([&] { KeyFromText(PuttyFile("0", "none")); }), seBrokenKey);
  EXPECT_EQ(ScCode([&] { KeyFromText(PuttyFile("9", "none")); }), seBrokenKey);
  EXPECT_EQ(ScCode([&] { KeyFromText("PuTTY-User-Key-File-2: ssh-foo\n"); }), seUnknownAlgorithm);
}

// An openssh-key-v1 body encrypted with bcrypt and the given round count
// (the key inside is never reached).
TBytes OpenSshBcryptBody(uint32_t rounds) {
  TBytes b = Ascii(std::string("openssh-key-v1") + '\0');
  auto u32 = [&b](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  };
  auto str = [&](const TBytes& v) {
    u32(static_cast<uint32_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
  };
  TBytes options;
  std::swap(b, options);
  str(TBytes(16, 0x5A));  // salt
  u32(rounds);
  std::swap(b, options);
  str(Ascii("aes256-ctr"));
  str(Ascii("bcrypt"));
  str(options);
  u32(1);
  str(Ascii("public"));
  str(TBytes(32, 0));
  return b;
}

// A hostile file cannot make the reader spend unbounded time: bcrypt round
// counts above a cap far beyond what ssh-keygen writes are refused before
// any work, as is a count of 0.
TEST(KeyOpenSsh, BcryptRoundCountIsCapped) {
  for (const uint32_t rounds : {0u, 1001u, 100000u, 0xFFFFFFFFu}) {
    TAsymmetricKey key;
    EXPECT_EQ(ScCode([&] { keys::ReadOpenSshPrivateKey(key, OpenSshBcryptBody(rounds), u"pw"); }),
              seWrongDataFormat)
        << rounds;
  }
}

TEST(KeyEc, ModulusSizeIsTheCoordinateSize) {
  struct Case {
    const char16_t* curve;
    int32_t bytes;
  };
  for (const Case& c : {Case{u"secp256r1", 32}, Case{u"secp521r1", 66}, Case{u"sect283k1", 36},
                        Case{u"sect571r1", 72}, Case{u"Curve25519", 32}}) {
    uint8_t id = 0;
    while (std::u16string(CurveParameters(static_cast<TScECName>(id)).CurveName) != c.curve) ++id;
    TAsymmetricKey key;
    key.GenerateEC(id);
    EXPECT_EQ(keys::GetModulusSize(key), c.bytes) << std::string(c.curve, c.curve + 9);
  }
  EXPECT_EQ(keys::GetModulusSize(TAsymmetricKey()), 0);
}

TEST(KeyCryptoApi, HeaderChecks) {
  TBytes blob(276, 0);
  blob[0] = 7;
  blob[5] = 0x24;
  const char* magic = "RSA1";
  std::copy(magic, magic + 4, blob.begin() + 8);
  blob[13] = 0x08;  // 2048 bits
  TAsymmetricKey k;
  EXPECT_EQ(ScCode([&] { TKeyHelper::ImportCryptoAPIBlob(k, blob); }), seBrokenKey);
  blob[4] = 0x10;
  blob[5] = 0x66;
  EXPECT_EQ(ScCode([&] { TKeyHelper::ImportCryptoAPIBlob(k, blob); }), seWrongDataFormat);
  blob[0] = 8;
  EXPECT_EQ(ScCode([&] { TKeyHelper::ImportCryptoAPIBlob(k, blob); }), seWrongDataFormat);
  EXPECT_EQ(ScCode([&] { TKeyHelper::ImportCryptoAPIBlob(k, TBytes(15, 6)); }), seBrokenKey);
}

TEST(KeyParameters, OaepAndPssDer) {
  TOaepParameters o;
  EXPECT_EQ(HexOf(o.Encode()), "3000");
  o.SetHashAlgorithm(haSHA2_256);
  o.MaskGenHashAlgorithm = haSHA2_256;
  TOaepParameters back;
  back.Decode(o.Encode());
  EXPECT_EQ(back.HashAlgorithm(), haSHA2_256);
  EXPECT_EQ(back.MaskGenHashAlgorithm, haSHA2_256);
  TPssParameters p;
  p.SaltLength = 32;
  p.HashAlgorithm = haSHA2_384;
  TPssParameters pb;
  pb.Decode(p.Encode());
  EXPECT_EQ(pb.SaltLength, 32);
  EXPECT_EQ(pb.HashAlgorithm, haSHA2_384);
  EXPECT_EQ(ScCode([&] { pb.Decode(TBytes()); }), seInvalidInputArgs);
  EXPECT_EQ(ScCode([&] { pb.Decode(Ascii("junk")); }), seWrongDataFormat);
}

TEST(KeyDerivation, PublishedVectors) {
  // RFC 6070: PBKDF2-HMAC-SHA1 "password" / "salt", 2 iterations.
  EXPECT_EQ(HexOf(keys::Pbkdf2(Ascii("password"), Ascii("salt"), 20, 2)),
            "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  // EVP_BytesToKey(MD5, 1 iteration): openssl enc -P -md md5 -S 0102030405060708 -pass pass:pw -aes-128-cbc
  bool ok = false;
  const std::string out = RunCapture(
      "openssl enc -aes-128-cbc -P -md md5 -S 0102030405060708 -pass pass:pw 2>/dev/null | grep key= | cut -d= -f2",
      "", &ok);
  if (ok && !out.empty()) {
    std::string expect = out.substr(0, 32);
    for (auto& c : expect) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(HexOf(keys::DeriveKey(haMD5, Ascii("pw"), {1, 2, 3, 4, 5, 6, 7, 8}, 16, 1, false)), expect);
  }
}

}  // namespace
}  // namespace jvo::test

namespace jvo::test {
namespace {

TEST(KeyCertificateParts, DsaFromCertificateValues) {
  TAsymmetricKey dsa;
  dsa.Generate(aaDSA, 512);
  TASN1Codec y, p;
  y.Init(tDSAPublicValue);
  y.GetElement(u"Y")->SetAsIntegerBytes(dsa.DSA().Y->GetBytes());
  p.Init(tDSADomainParameters);
  p.GetElement(u"P")->SetAsIntegerBytes(dsa.DSA().P->GetBytes());
  p.GetElement(u"Q")->SetAsIntegerBytes(dsa.DSA().Q->GetBytes());
  p.GetElement(u"G")->SetAsIntegerBytes(dsa.DSA().G->GetBytes());
  TAsymmetricKey key;
  keys::SetDsaFromCertificate(key, y.Encode(), p.Encode());
  EXPECT_TRUE(key.Equals(&dsa));
  EXPECT_EQ(ScCode([&] { keys::SetDsaFromCertificate(key, p.Encode(), p.Encode()); }), seBrokenKey);
}

}  // namespace
}  // namespace jvo::test

namespace jvo::test {
namespace {

TEST(KeyPrimeSieve, TableEdges) {
  const TPrimeSieve s(16000);
  EXPECT_EQ(s.NextPrime(15937), 0);
  EXPECT_EQ(s.NextPrime(15936), 15937);
  EXPECT_EQ(s.NextPrime(2), 3);
  EXPECT_EQ(s.NextPrime(9), 11);
  EXPECT_EQ(s.NextPrime(0), 2);
  // Every value the sieve yields is prime, and none is skipped.
  int count = 1, prev = 2;
  for (int p = s.NextPrime(2); p != 0; p = s.NextPrime(p)) {
    for (int q = prev + 1; q < p; ++q) EXPECT_FALSE(TBigInteger(q).IsProbablePrime(1)) << q;
    EXPECT_TRUE(TBigInteger(p).IsProbablePrime(1)) << p;
    prev = p;
    ++count;
  }
  EXPECT_EQ(s.Count(), count + 1);
}

TEST(KeyGeneration, DsaParametersFitTogether) {
  TAsymmetricKey k;
  k.Generate(aaDSA, 1024);
  const TDSAData& d = k.DSA();
  EXPECT_EQ(d.P->BitCount(), 1024);
  EXPECT_EQ(d.Q->BitCount(), 160);
  EXPECT_TRUE(d.P->Minus(1)->Mod_(*d.Q)->IsNegativeOrZero());
  EXPECT_TRUE(d.G->ModPow(*d.Q, *d.P)->Equal(TBigInteger(1)));
  EXPECT_TRUE(k.VerifySign(Ascii("m"), k.Sign(Ascii("m"), haSHA1), haSHA1));
}

}  // namespace
}  // namespace jvo::test

namespace jvo::test {
namespace {

// A DSA private key whose stored public value is not G^X mod P is refused.
TEST(KeyDsaConsistency, StoredPublicValueMustMatch) {
  TAsymmetricKey dsa;
  dsa.Generate(aaDSA, 512);
  TAsymmetricKey copy;
  TKeyHelper::ImportDER(copy, keys::WriteRsaDsaDer(dsa, false), 0, aaDSA, false);
  EXPECT_TRUE(copy.Equals(&dsa));
  copy.DSA().Y = copy.DSA().Y->Add(1);
  const TBytes bad = keys::WriteRsaDsaDer(copy, false);
  TAsymmetricKey k;
  EXPECT_EQ(ScCode([&] { TKeyHelper::ImportDER(k, bad, 0, aaDSA, false); }), seBrokenKey);
  EXPECT_FALSE(k.Ready());
}

// Key sizes whose use costs unbounded work are refused where a key is read,
// whichever reader fills it: the public-key DER, the components, the
// certificate's key info. The limits are OpenSSL's.
TEST(KeyLimits, OversizedRsaAndDsaValuesAreRefused) {
  auto number = [](int bits) {
    TBytes b(static_cast<size_t>((bits + 7) / 8), 0);
    b[0] = static_cast<uint8_t>(1u << ((bits - 1) % 8));
    b.back() |= 1;
    return b;
  };
  auto big = [&](int bits) { return std::make_unique<TBigInteger>(number(bits)); };
  const struct {
    int ModulusBits, ExponentBits;
    bool Refused;
  } cases[] = {
      {16384, 17, false}, {16385, 17, true}, {32768, 17, true},
      {3072, 1024, false},  // a long exponent is fine on a modulus up to 3072 bits
      {3073, 64, false},  {3073, 65, true},  {4096, 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ModulusBits) + "/" + std::to_string(c.ExponentBits));
    TAsymmetricKey a;
    TRSAData values;
    values.PubMod = big(c.ModulusBits);
    values.PubExp = big(c.ExponentBits);
    if (c.Refused) {
      try {
        TKeyHelper::SetRsaComponents(a, std::move(values));
        ADD_FAILURE() << "accepted";
      } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seErrorPublicKeyLength);
        EXPECT_NE(std::string(e.what()).find("longer than"), std::string::npos) << e.what();
      }
      EXPECT_FALSE(a.Ready());
    } else {
      TKeyHelper::SetRsaComponents(a, std::move(values));
      EXPECT_EQ(a.BitCount(), (c.ModulusBits + 7) / 8 * 8);
    }
    // The same values as an RSAPublicKey file.
    TASN1Codec codec;
    ASSERT_TRUE(codec.Init(tRSAPublicKey));
    codec.GetElement(u"PubMod")->SetAsIntegerBytes(number(c.ModulusBits));
    codec.GetElement(u"PubExp")->SetAsIntegerBytes(number(c.ExponentBits));
    TAsymmetricKey b;
    if (c.Refused)
      EXPECT_THROW(TKeyHelper::ImportDER(b, codec.Encode(), 0, aaRSA, true), EScError);
    else
      EXPECT_NO_THROW(TKeyHelper::ImportDER(b, codec.Encode(), 0, aaRSA, true));
  }  // A DSA prime above 10000 bits, as a certificate's key carries it.
  for (const int bits : {10000, 10001}) {
    SCOPED_TRACE(bits);
    TASN1Codec params, y;
    ASSERT_TRUE(params.Init(tDSADomainParameters));
    params.GetElement(u"P")->SetAsIntegerBytes(number(bits));
    params.GetElement(u"Q")->SetAsIntegerBytes(number(256));
    params.GetElement(u"G")->SetAsIntegerBytes(number(16));
    ASSERT_TRUE(y.Init(tDSAPublicValue));
    y.GetElement(u"Y")->SetAsIntegerBytes(number(64));
    TAsymmetricKey k;
    if (bits > kMaxDsaPrimeBits)
      EXPECT_EQ(ScCode([&] { keys::SetDsaFromCertificate(k, y.Encode(), params.Encode()); }), seErrorPublicKeyLength);
    else
      EXPECT_NO_THROW(keys::SetDsaFromCertificate(k, y.Encode(), params.Encode()));
  }
}

// DER INTEGERs are signed: a public key whose modulus or exponent is
// negative is broken, not read as the unsigned number of its bytes.
TEST(KeyDer, NegativePublicNumbersAreBroken) {
  TBytes modulus(129, 0xC5);  // 1032 bits, top bit set: negative
  modulus[0] = 0x80;
  const TBytes exponent{0x01, 0x00, 0x01};
  for (const bool negativeModulus : {true, false}) {
    SCOPED_TRACE(negativeModulus);
    TBytes mod = modulus, exp = exponent;
    if (!negativeModulus) {
      mod.insert(mod.begin(), 0x00);  // a positive modulus
      exp = {0x81, 0x00, 0x01};       // and a negative exponent
    }
    TBytes body{0x02, 0x81, static_cast<uint8_t>(mod.size())};
    // sized up front: growing a vector made from a few bytes makes GCC 12 at -O3 warn falsely of a copy past them
    body.reserve(8 + mod.size() + exp.size());
    body.insert(body.end(), mod.begin(), mod.end());
    body.insert(body.end(), {0x02, static_cast<uint8_t>(exp.size())});
    body.insert(body.end(), exp.begin(), exp.end());
    TBytes der{0x30, 0x81, static_cast<uint8_t>(body.size())};
    der.reserve(der.size() + body.size());
    der.insert(der.end(), body.begin(), body.end());
    TAsymmetricKey k;
    EXPECT_EQ(ScCode([&] { TKeyHelper::ImportDER(k, der, 0, aaRSA, true); }), seBrokenKey);
  }
}

}  // namespace
}  // namespace jvo::test
