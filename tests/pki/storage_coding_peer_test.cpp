// The file contents written for stored keys, certificates and revocation
// lists open with openssl: private keys as password-encrypted PKCS#8, public
// keys, certificates and CRLs as PEM.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "key_test_util.h"
#include "peer_util.h"
#include "pki/ec_curve.h"
#include "pki/storage_coding.h"
#include "pki/x509_certificate.h"
#include "pki/x509_crl.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

std::string Stored(TStorageItem& item, TScSymmetricAlgorithm cipher, const String& pass) {
  TBytesStream out;
  WriteStorageObject(out, item, cipher, pass);
  return std::string(out.Bytes().begin(), out.Bytes().end());
}

uint8_t Curve(const std::u16string& name) {
  for (int i = 0; i < kCurveCount; ++i)
    if (name == CurveParameters(static_cast<TScECName>(i)).CurveName) return static_cast<uint8_t>(i);
  throw std::runtime_error("no curve");
}

TEST(StorageFilesPeer, OpensslReadsStoredKeysCertificatesAndCrls) {
  REQUIRE_TOOL("openssl version", "openssl");
  TScratchDir dir("storage_peer");
  TAsymmetricKey rsa, ec;
  rsa.Generate(aaRSA, 1024);
  ec.GenerateEC(Curve(u"secp256r1"));
  struct Case {
    TAsymmetricKey* Key;
    TScSymmetricAlgorithm Cipher;
  };
  for (const Case& c : {Case{&rsa, saTripleDES_cbc}, Case{&rsa, saAES256_cbc}, Case{&ec, saAES128_cbc}}) {
    SCOPED_TRACE(int(c.Cipher));
    const std::string file = dir.Path("k.key");
    WriteFile(file, Stored(*c.Key, c.Cipher, u"store pw"));
    bool ok = false;
    const std::string plain =
        RunCapture("openssl pkcs8 -in " + file + " -passin pass:'store pw' 2>&1", "", &ok);
    ASSERT_TRUE(ok) << plain;
    auto back = KeyFromText(plain);
    EXPECT_TRUE(back->Equals(c.Key));
    EXPECT_TRUE(back->IsPrivate());
    RunCapture("openssl pkcs8 -in " + file + " -passin pass:wrong >/dev/null 2>&1", "", &ok);
    EXPECT_FALSE(ok);

    // The public half is plain PEM.
    auto pub = KeyFromText(ExportText(*c.Key, true, kfPEM));
    WriteFile(file, Stored(*pub, c.Cipher, u"store pw"));
    const std::string tool = c.Key->Algorithm() == aaRSA ? "openssl rsa -RSAPublicKey_in" : "openssl pkey -pubin";
    RunCapture(tool + " -in " + file + " -noout 2>&1", "", &ok);
    EXPECT_TRUE(ok);
  }

  TScCertificate cert;
  cert.ImportFromFile(AsciiToString(SourcePath("fuzz/pki/corpus/x509_fuzz/rsa_extensions.der")));
  WriteFile(dir.Path("c.crt"), Stored(cert, saTripleDES_cbc, u"pw"));
  bool ok = false;
  const std::string der = RunCapture("openssl x509 -in " + dir.Path("c.crt") + " -outform DER", "", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(TBytes(der.begin(), der.end()), cert.GetRawData());

  TCertificateRevocationList crl;
  crl.ImportFromFile(AsciiToString(SourcePath("fuzz/pki/corpus/x509_fuzz/crl.der")));
  WriteFile(dir.Path("l.crl"), Stored(crl, saTripleDES_cbc, u"pw"));
  const std::string crlDer = RunCapture("openssl crl -in " + dir.Path("l.crl") + " -outform DER", "", &ok);
  ASSERT_TRUE(ok);
  const TBytes original = ReadAll(SourcePath("fuzz/pki/corpus/x509_fuzz/crl.der"));
  EXPECT_EQ(TBytes(crlDer.begin(), crlDer.end()), original);
}

}  // namespace
}  // namespace jvo::test
