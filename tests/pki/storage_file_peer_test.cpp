// A file storage's folder read and written by openssl: the stored private
// keys open with "openssl pkcs8 -passin" and the storage password, public
// keys, certificates and revocation lists with the matching openssl command;
// keys that openssl writes into the folder are listed and load. After a
// password change openssl needs the new password.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "key_test_util.h"
#include "peer_util.h"
#include "pki/ec_curve.h"
#include "pki/storage_file.h"
#include "rtl/ustring.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

uint8_t StoredCurve(const std::u16string& name) {
  for (int i = 0; i < kCurveCount; ++i)
    if (name == CurveParameters(static_cast<TScECName>(i)).CurveName) return static_cast<uint8_t>(i);
  throw std::runtime_error("no curve");
}

bool Opens(const std::string& command) {
  bool ok = false;
  RunCapture(command + " >/dev/null 2>&1", "", &ok);
  return ok;
}

TEST(FileStoragePeer, OpensslReadsAndWritesTheStorageFolder) {
  REQUIRE_TOOL("openssl version", "openssl");
  TScratchDir dir("file_storage_peer");
  const std::string folder = dir.Path("keys");
  TFileCryptoStorage storage;
  storage.SetPath(Utf8ToString(folder));
  storage.SetPassword(u"store pw");
  storage.SetAlgorithm(saAES256_cbc);

  TAsymmetricKey rsa, ec;
  rsa.Generate(aaRSA, 2048);
  ec.GenerateEC(StoredCurve(u"secp384r1"));
  for (auto [name, key] : {std::pair{u"rsa", &rsa}, std::pair{u"ec", &ec}}) {
    auto copy = std::make_unique<TAsymmetricKey>();
    copy->Assign(key);
    copy->SetName(name);
    storage.Keys()->Add(copy.release());
    auto pub = KeyFromText(ExportText(*key, true, kfPEM));
    pub->SetName(std::u16string(name) + u"_pub");
    storage.Keys()->Add(pub.release());
  }
  auto cert = std::make_unique<TScCertificate>();
  cert->ImportFromFile(AsciiToString(SourcePath("fuzz/pki/corpus/x509_fuzz/rsa_extensions.der")));
  const TBytes certDer = cert->GetRawData();
  cert->SetName(u"server");
  storage.Certificates()->Add(cert.release());
  auto crl = std::make_unique<TCertificateRevocationList>();
  crl->ImportFromFile(AsciiToString(SourcePath("fuzz/pki/corpus/x509_fuzz/crl.der")));
  crl->SetName(u"ca");
  storage.CRLs()->Add(crl.release());

  for (const char* name : {"rsa", "ec"}) {
    SCOPED_TRACE(name);
    const std::string file = folder + "/" + name + ".key";
    bool ok = false;
    const std::string plain = RunCapture("openssl pkcs8 -in " + file + " -passin pass:'store pw' 2>&1", "", &ok);
    ASSERT_TRUE(ok) << plain;
    EXPECT_TRUE(KeyFromText(plain)->Equals(std::string(name) == "rsa" ? &rsa : &ec));
    EXPECT_FALSE(Opens("openssl pkcs8 -in " + file + " -passin pass:wrong"));
  }
  EXPECT_TRUE(Opens("openssl rsa -RSAPublicKey_in -noout -in " + folder + "/rsa_pub.key"));
  EXPECT_TRUE(Opens("openssl pkey -pubin -noout -in " + folder + "/ec_pub.key"));
  bool ok = false;
  const std::string der = RunCapture("openssl x509 -outform DER -in " + folder + "/server.crt", "", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(TBytes(der.begin(), der.end()), certDer);
  EXPECT_TRUE(Opens("openssl crl -noout -in " + folder + "/ca.crl"));

  // Keys openssl writes into the folder are objects of the storage.
  const std::string made = folder + "/made.key";
  ASSERT_TRUE(Opens("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc -pass pass:'store pw'"
                    " -out " + made));
  storage.FreeLists();
  TAsymmetricKey* loaded = storage.Keys()->GetItemByName(u"made");
  ASSERT_TRUE(loaded->IsPrivate());
  const std::string pub = RunCapture("openssl pkey -pubout -in " + made + " -passin pass:'store pw'", "", &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(KeyFromText(pub)->Equals(loaded));

  // After a password change every private key needs the new password.
  storage.ChangePassword(u"changed pw");
  for (const char* name : {"rsa", "ec", "made"}) {
    SCOPED_TRACE(name);
    const std::string file = folder + "/" + name + ".key";
    EXPECT_TRUE(Opens("openssl pkcs8 -in " + file + " -passin pass:'changed pw'"));
    EXPECT_FALSE(Opens("openssl pkcs8 -in " + file + " -passin pass:'store pw'"));
  }
  const std::string der2 = RunCapture("openssl x509 -outform DER -in " + folder + "/server.crt", "", &ok);
  EXPECT_EQ(der2, der);
}

}  // namespace
}  // namespace jvo::test
