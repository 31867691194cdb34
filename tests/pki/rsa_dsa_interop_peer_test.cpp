// RSA and DSA interop both ways with Python's cryptography: PKCS#1 v1.5 and
// PSS signatures with SHA-1/256/384/512, OAEP with SHA-1 and SHA-256,
// PKCS#1 v1.5 encryption, DSA with SHA-1 and SHA-256 (tests/pki/rsa_dsa_interop.py).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "key_test_util.h"
#include "peer_util.h"

namespace jvo::test {
namespace {

TEST(RsaDsaInteropPeer, BothWaysWithPythonCryptography) {
  REQUIRE_TOOL("python3 -c 'import cryptography'", "python3-cryptography");
  char tmpl[] = "/tmp/jvo_interop_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string script = std::string(JVO_SOURCE_DIR) + "/tests/pki/rsa_dsa_interop.py";
  bool ok = false;
  const auto theirs = nlohmann::json::parse(RunCapture("python3 " + script + " make " + dir, "", &ok));
  ASSERT_TRUE(ok);
  auto rsa = KeyFromBytes(ReadAll(dir + "/rsa.pem"));
  auto dsa = KeyFromBytes(ReadAll(dir + "/dsa.pem"));
  const TBytes msg = Ascii("interop message"), secret = Ascii("secret for the key transport");
  const std::pair<const char*, TScHashAlgorithm> hashes[] = {
      {"SHA-1", haSHA1}, {"SHA-256", haSHA2_256}, {"SHA-384", haSHA2_384}, {"SHA-512", haSHA2_512}};
  const size_t qLen = static_cast<size_t>((dsa->DSA().Q->BitCount() + 7) / 8);

  nlohmann::json ours;
  for (const auto& [name, hash] : hashes) {
    SCOPED_TRACE(name);
    const std::string h = name;
    EXPECT_TRUE(rsa->VerifySign(msg, BytesOfHex(theirs["pkcs1-" + h]), hash, psPKCS1));
    ours["pkcs1-" + h] = HexOf(rsa->Sign(msg, hash, psPKCS1));
    // cryptography's salt here is as long as the digest.
    rsa->PssParameters().SaltLength = h == "SHA-1" ? 20 : h == "SHA-256" ? 32 : h == "SHA-384" ? 48 : 64;
    rsa->PssParameters().MaskGenHashAlgorithm = hash;
    EXPECT_TRUE(rsa->VerifySign(msg, BytesOfHex(theirs["pss-" + h]), hash, psPSS));
    ours["pss-" + h] = HexOf(rsa->Sign(msg, hash, psPSS));
  }
  for (const auto& [name, hash] : {hashes[0], hashes[1]}) {
    SCOPED_TRACE(name);
    const std::string h = name;
    rsa->OaepParameters().SetHashAlgorithm(hash);
    rsa->OaepParameters().MaskGenHashAlgorithm = hash;
    EXPECT_EQ(HexOf(rsa->Decrypt(BytesOfHex(theirs["oaep-" + h]), psOAEP)), HexOf(secret));
    ours["oaep-" + h] = HexOf(rsa->Encrypt(secret, psOAEP));
    TBytes raw;
    ASSERT_TRUE(DerToRaw(BytesOfHex(theirs["dsa-" + h]), qLen, raw));
    EXPECT_TRUE(dsa->VerifySign(msg, raw, hash));
    ours["dsa-" + h] = HexOf(RawToDer(dsa->Sign(msg, hash)));
  }
  EXPECT_EQ(HexOf(rsa->Decrypt(BytesOfHex(theirs["pkcs1-encrypt"]), psPKCS1Encryption)), HexOf(secret));
  ours["pkcs1-encrypt"] = HexOf(rsa->Encrypt(secret, psPKCS1Encryption));

  std::ofstream(dir + "/ours.json") << ours.dump();
  const std::string report = RunCapture("python3 " + script + " check " + dir, "", &ok);
  ASSERT_TRUE(ok) << report;
  int lines = 0;
  for (const auto& line : Lines(report)) {
    if (line.empty()) continue;
    EXPECT_NE(line.find(" ok"), std::string::npos) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 13);
  RunCapture("rm -rf " + dir);
}

}  // namespace
}  // namespace jvo::test
