// Elliptic-curve key files made by openssl and ssh-keygen import with the
// public values openssl prints, and our exports are read back by openssl.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "foundation/base64.h"
#include "key_test_util.h"
#include "peer_util.h"
#include "pki/sc_error.h"

namespace jvo::test {
namespace {

class EcKeysPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/jvo_eckeys_XXXXXX";
    const char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    Dir = d;
    if (!CommandWorks("openssl version")) return;
    Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pem");
    Sh("openssl ecparam -name sect163k1 -param_enc explicit -genkey -noout -out b163.pem");
    Sh("openssl genpkey -algorithm X25519 -out x25519.pem");
    Sh("openssl genpkey -algorithm ED25519 -out ed25519.pem");
  }
  static void TearDownTestSuite() { RunCapture("rm -rf " + Dir); }

  static std::string Sh(const std::string& cmd, bool mustWork = true) {
    bool ok = false;
    std::string out = RunCapture("cd " + Dir + " && " + cmd + " 2>&1", "", &ok);
    if (mustWork && !ok) ADD_FAILURE() << cmd << "\n" << out;
    return out;
  }
  static std::string File(const std::string& name) { return Dir + "/" + name; }
  static std::unique_ptr<TAsymmetricKey> Load(const std::string& name, const std::string& pass = "") {
    return KeyFromBytes(ReadAll(File(name)), pass);
  }
  static void Write(const std::string& name, const std::string& text) {
    std::ofstream(File(name), std::ios::binary) << text;
  }
  // PublicDer: openssl's DER SubjectPublicKeyInfo of a key file.
  static std::string PublicDer(const std::string& name, bool publicIn, const std::string& pass = "") {
    return Sh("openssl pkey " + std::string(publicIn ? "-pubin " : "") + "-passin 'pass:" + pass +
                          "' -in " + name + " -pubout -outform DER | od -An -tx1 | tr -d ' \\n'");
  }
  void SetUp() override {
    REQUIRE_TOOL("openssl version", "openssl");
    REQUIRE_TOOL("ssh-keygen -? 2>&1 | grep -q usage", "ssh-keygen (openssh-client)");
  }
  static std::string Dir;
};
std::string EcKeysPeer::Dir;

std::string Base64NoPad(const TBytes& b) {
  TBytes t = TBase64::Encode(b);
  std::string s(t.begin(), t.end());
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST_F(EcKeysPeer, OpensslFilesImportAndOurExportsReadBack) {
  struct TCase {
    const char* source;   // the key openssl generated
    const char* convert;  // openssl command writing "in.key" from it ("" = copy)
    const char* pass;
    int bits;
  };
  const TCase cases[] = {
      {"p256.pem", "", "", 256},
      {"p256.pem", "openssl ec -in p256.pem -out in.key", "", 256},
      {"p256.pem", "openssl ec -in p256.pem -aes256 -passout pass:pw -out in.key", "pw", 256},
      {"p256.pem", "openssl pkcs8 -topk8 -in p256.pem -v2 aes-256-cbc -passout pass:pw -out in.key", "pw", 256},
      {"p256.pem", "openssl pkcs8 -topk8 -in p256.pem -v2 des3 -passout pass:pw -out in.key", "pw", 256},
      {"p256.pem", "openssl pkey -in p256.pem -pubout -out in.key", "", 256},
      {"p256.pem", "openssl pkey -in p256.pem -pubout -outform DER -out in.key", "", 256},
      {"p256.pem", "openssl ec -in p256.pem -outform DER -out in.key", "", 256},
      {"b163.pem", "", "", 163},
      {"b163.pem", "openssl pkcs8 -topk8 -nocrypt -in b163.pem -out in.key", "", 163},
      {"b163.pem", "openssl pkey -in b163.pem -pubout -out in.key", "", 163},
      {"x25519.pem", "", "", 256},
      {"x25519.pem", "openssl pkcs8 -topk8 -in x25519.pem -v2 aes-128-cbc -passout pass:pw -out in.key", "pw", 256},
      {"x25519.pem", "openssl pkey -in x25519.pem -pubout -out in.key", "", 256},
      {"ed25519.pem", "", "", 256},
      {"ed25519.pem", "openssl pkcs8 -topk8 -in ed25519.pem -v2 aes-256-cbc -passout pass:pw -out in.key", "pw", 256},
      {"ed25519.pem", "openssl pkey -in ed25519.pem -pubout -outform DER -out in.key", "", 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " / " + c.convert);
    Sh(*c.convert ? c.convert : "cp " + std::string(c.source) + " in.key");
    std::unique_ptr<TAsymmetricKey> key;
    ASSERT_NO_THROW(key = Load("in.key", c.pass));
    EXPECT_EQ(key->Algorithm(), aaEC);
    EXPECT_EQ(key->BitCount(), c.bits);
    const std::string expected = PublicDer(c.source, false);
    // Our public export is the public half openssl sees in its own file.
    Write("out.pub", ExportText(*key, true, kfPEM));
    EXPECT_EQ(PublicDer("out.pub", true), expected);
    const bool isPrivate = std::string(c.convert).find("pubout") == std::string::npos;
    EXPECT_EQ(key->IsPrivate(), isPrivate);
    if (!isPrivate) continue;
    // Private exports in every form openssl reads.
    for (auto [format, pass] : {std::pair{kfDefault, ""}, std::pair{kfDefault, "pw"}, std::pair{kfPKCS8, ""},
                                std::pair{kfPKCS8Encrypted, "pw"}}) {
      if (format == kfDefault && *pass && std::string(c.source).find("25519") != std::string::npos) continue;
      SCOPED_TRACE(std::to_string(format) + pass);
      Write("out.key", ExportText(*key, false, format, pass, saAES256_cbc));
      EXPECT_EQ(PublicDer("out.key", false, pass), expected);
      auto again = Load("out.key", pass);
      EXPECT_TRUE(again->Equals(key.get()));
      EXPECT_TRUE(again->IsPrivate());
    }
  }
}

TEST_F(EcKeysPeer, SignaturesVerifyBothWays) {
  Write("data", "the signed message");
  for (const char* source : {"p256.pem", "b163.pem", "ed25519.pem"}) {
    SCOPED_TRACE(source);
    const bool ed = std::string(source) == "ed25519.pem";
    auto key = Load(source);
    Sh(std::string("openssl pkey -in ") + source + " -pubout -out pub.pem");
    auto pub = Load("pub.pem");
    TBytes sig = key->Sign(Ascii("the signed message"), haSHA2_256);
    EXPECT_TRUE(pub->VerifySign(Ascii("the signed message"), sig, haSHA2_256));
    EXPECT_FALSE(pub->VerifySign(Ascii("the signed messagE"), sig, haSHA2_256));
    std::ofstream(File("sig"), std::ios::binary).write(reinterpret_cast<const char*>(sig.data()),
                                                       static_cast<std::streamsize>(sig.size()));
    const std::string verify = ed ? "openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in data -sigfile sig"
                                  : "openssl dgst -sha256 -verify pub.pem -signature sig data";
    EXPECT_NE(Sh(verify).find("Verified"), std::string::npos);
    Sh(ed ? std::string("openssl pkeyutl -sign -inkey ") + source + " -rawin -in data -out osig"
          : std::string("openssl dgst -sha256 -sign ") + source + " -out osig data");
    EXPECT_TRUE(pub->VerifySign(Ascii("the signed message"), ReadAll(File("osig")), haSHA2_256));
  }
  // An X25519 key agrees on keys; it does not sign.
  EXPECT_THROW(Load("x25519.pem")->Sign(Ascii("x"), haSHA2_256), EScError);
}

TEST_F(EcKeysPeer, SeparateParametersAndMissingParameters) {
  // "EC PARAMETERS" followed by an "EC PRIVATE KEY" without its own curve.
  Sh("openssl ecparam -name prime256v1 -genkey -out both.pem");
  auto key = Load("both.pem");
  EXPECT_EQ(key->BitCount(), 256);
  Write("out.pub", ExportText(*key, true, kfPEM));
  EXPECT_EQ(PublicDer("out.pub", true), PublicDer("both.pem", false));
  // The same private key without any curve cannot be read.
  // Strip [0] parameters: re-encode a SEC 1 key with version, private value
  // and public key only.
  const std::string priv = Sh("openssl ec -in both.pem -text -noout | sed -n '/priv:/,/pub:/p' | sed '1d;$d' "
                              "| tr -d ' :\\n'");
  ASSERT_FALSE(priv.empty());
  Write("bare.cnf", "asn1=SEQUENCE:k\n[k]\nv=INT:1\np=FORMAT:HEX,OCTETSTRING:" + priv + "\n");
  Sh("openssl asn1parse -genconf bare.cnf -out bare.der -noout");
  TBytes der = ReadAll(File("bare.der"));
  TBytes b64 = TBase64::Encode(der);
  Write("bare.pem", "-----BEGIN EC PRIVATE KEY-----\n" + std::string(b64.begin(), b64.end()) +
                        "\n-----END EC PRIVATE KEY-----\n");
  EXPECT_EQ(ScCode([&] { Load("bare.pem"); }), seUnknownECParametersFormat);
}

TEST_F(EcKeysPeer, SshKeygenKeysAndFingerprints) {
  struct TCase {
    const char* type;
    int bits;
  };
  for (const TCase c : {TCase{"ecdsa -b 256", 256}, TCase{"ecdsa -b 384", 384}, TCase{"ecdsa -b 521", 521},
                        TCase{"ed25519", 256}}) {
    for (const char* pass : {"", "secret pass"}) {
      SCOPED_TRACE(std::string(c.type) + " / " + pass);
      Sh("rm -f s s.pub && ssh-keygen -q -t " + std::string(c.type) + " -N '" + pass + "' -C 'user@host' -f s");
      std::unique_ptr<TAsymmetricKey> priv;
      ASSERT_NO_THROW(priv = Load("s", pass));
      ASSERT_TRUE(priv->IsPrivate());
      EXPECT_EQ(priv->BitCount(), c.bits);
      String comment;
      TAsymmetricKey pub;
      TBytesStream st(ReadAll(File("s.pub")));
      pub.ImportFrom(st, String(), comment);
      EXPECT_EQ(comment, u"user@host");
      EXPECT_TRUE(pub.Equals(priv.get()));
      String md5;
      priv->GetFingerprintText(haMD5, md5);
      TBytes sha;
      priv->GetFingerprint(haSHA2_256, sha);
      EXPECT_EQ(Sh("ssh-keygen -l -E md5 -f s.pub | cut -d' ' -f2"), "MD5:" + StringToUtf8(md5) + "\n");
      EXPECT_EQ(Sh("ssh-keygen -l -E sha256 -f s.pub | cut -d' ' -f2"), "SHA256:" + Base64NoPad(sha) + "\n");
      TBytes sig = priv->Sign(Ascii("data"), haSHA2_256);
      EXPECT_TRUE(pub.VerifySign(Ascii("data"), sig, haSHA2_256));
      if (*pass) {
        EXPECT_THROW(Load("s", "wrong"), EScError);
      }
    }
    // Our one-line public export is what ssh-keygen wrote.
    auto key = Load("s.pub");
    const TBytes line = ReadAll(File("s.pub"));
    EXPECT_EQ(ExportText(*key, true, kfDefault, "", saTripleDES_cbc, "user@host"),
              std::string(line.begin(), line.end()));
  }
}

}  // namespace
}  // namespace jvo::test
