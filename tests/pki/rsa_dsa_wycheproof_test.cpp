// The Wycheproof RSA and DSA vector files, every case with its expected
// result: "valid" must be accepted, "invalid" rejected, "acceptable" may go
// either way. Keys enter through the key-file readers (PEM, PKCS#8, SPKI)
// where the file carries a form they read.
#include <gtest/gtest.h>

#include <cstdio>

#include <dirent.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/bigint_kernel_sets.h"
#include "crypto/bigint_mpn.h"
#include "key_test_util.h"
#include "peer_util.h"
#include "pki/x509_io.h"

namespace jvo::test {
namespace {

using nlohmann::json;

std::vector<std::string> VectorFiles(const std::string& prefix) {
  std::vector<std::string> out;
  const std::string dir = std::string(JVO_SHARED_DIR) + "/vectors/wycheproof";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("missing " + dir);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == ".json") out.push_back(dir + "/" + n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

json Load(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

TBytes H(const json& v) { return BytesOfHex(v.get<std::string>()); }

// Outcome: true accepted, false rejected (a false result or an EScError).
template <class F>
bool Accepted(F&& f) {
  try {
    return f();
  } catch (const EScError&) {
    return false;
  }
}

void Expect(const json& t, bool accepted, const std::string& file) {
  const std::string result = t["result"];
  SCOPED_TRACE(file + " tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>());
  if (result == "valid") {
    EXPECT_TRUE(accepted);
  } else if (result == "invalid") {
    EXPECT_FALSE(accepted);
  }
}

std::unique_ptr<TAsymmetricKey> RsaPublicFromNumbers(const json& pk) {
  auto key = std::make_unique<TAsymmetricKey>();
  TRSAData d;
  d.PubMod = std::make_unique<TBigInteger>(H(pk["modulus"]));
  d.PubExp = std::make_unique<TBigInteger>(H(pk["publicExponent"]));
  TKeyHelper::SetRsaComponents(*key, std::move(d));
  return key;
}

// Every file runs on each big-integer kernel set (with AVX-512 IFMA, BMI2/ADX
// alone, portable).
class RsaDsaWycheproof : public bigint_test::KernelSetTest {};
JVO_INSTANTIATE_KERNEL_SETS(RsaDsaWycheproof);

TEST_P(RsaDsaWycheproof, Pkcs1AndPssSignatures) {
  int cases = 0;
  for (const auto& file : VectorFiles("rsa_")) {
    json j = Load(file);
    const std::string schema = j["schema"];
    const bool pss = schema.find("pss") != std::string::npos;
    if (schema.find("verify") == std::string::npos) continue;
    for (const auto& g : j["testGroups"]) {
      std::unique_ptr<TAsymmetricKey> key;
      if (g.contains("publicKeyPem") && schema.find("with_parameters") == std::string::npos) {
        key = KeyFromText(g["publicKeyPem"]);
        // The PEM's numbers equal the published ones.
        auto ref = RsaPublicFromNumbers(g["publicKey"]);
        ASSERT_TRUE(key->Equals(ref.get())) << file;
      } else {
        key = RsaPublicFromNumbers(g["publicKey"]);
      }
      const TScHashAlgorithm hash = HashByName(g["sha"]);
      if (pss) {
        key->PssParameters().SaltLength = g["sLen"];
        key->PssParameters().MaskGenHashAlgorithm = HashByName(g["mgfSha"]);
      }
      for (const auto& t : g["tests"]) {
        bool ok = Accepted([&] { return key->VerifySign(H(t["msg"]), H(t["sig"]), hash, pss ? psPSS : psPKCS1); });
        Expect(t, ok, file);
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 4000);
}

TEST_P(RsaDsaWycheproof, Pkcs1SignatureGeneration) {
  int cases = 0;
  for (const auto& file : VectorFiles("rsa_pkcs1_")) {
    if (file.find("sig_gen") == std::string::npos) continue;
    json j = Load(file);
    for (const auto& g : j["testGroups"]) {
      auto key = KeyFromText(g["privateKeyPem"]);
      ASSERT_TRUE(key->IsPrivate());
      const TScHashAlgorithm hash = HashByName(g["sha"]);
      for (const auto& t : g["tests"]) {
        SCOPED_TRACE(file + " tcId " + std::to_string(t["tcId"].get<int>()));
        if (t["result"] == "valid") {
          EXPECT_EQ(HexOf(key->Sign(H(t["msg"]), hash, psPKCS1)), t["sig"].get<std::string>());
        } else if (t["result"] == "invalid") {
          EXPECT_FALSE(Accepted([&] { return key->VerifySign(H(t["msg"]), H(t["sig"]), hash, psPKCS1); }));
        }
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 90);
}

TEST_P(RsaDsaWycheproof, Pkcs1AndOaepDecryption) {
  int cases = 0;
  for (const auto& file : VectorFiles("rsa_")) {
    json j = Load(file);
    const std::string schema = j["schema"];
    if (schema.find("decrypt") == std::string::npos) continue;
    const bool oaep = schema.find("oaep") != std::string::npos;
    for (const auto& g : j["testGroups"]) {
      // The PKCS#8 DER form goes through the bare-DER path, the PEM one
      // through the "PRIVATE KEY" armour.
      auto key = KeyFromText(g["privateKeyPem"]);
      auto fromDer = KeyFromBytes(H(g["privateKeyPkcs8"]));
      ASSERT_TRUE(key->Equals(fromDer.get()));
      if (oaep) {
        key->OaepParameters().SetHashAlgorithm(HashByName(g["sha"]));
        key->OaepParameters().MaskGenHashAlgorithm = HashByName(g["mgfSha"]);
      }
      for (const auto& t : g["tests"]) {
        TBytes out;
        bool ok = Accepted([&] {
          out = key->Decrypt(H(t["ct"]), oaep ? psOAEP : psPKCS1Encryption);
          return true;
        });
        // Only the empty label exists here: a ciphertext made under another
        // label must not decrypt.
        if (oaep && !t["label"].get<std::string>().empty()) {
          SCOPED_TRACE(file + " tcId " + std::to_string(t["tcId"].get<int>()));
          EXPECT_FALSE(ok);
        } else {
          Expect(t, ok, file);
          if (ok && t["result"] == "valid") {
            EXPECT_EQ(HexOf(out), t["msg"].get<std::string>());
          }
        }
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 1000);
}

TEST_P(RsaDsaWycheproof, DsaSignatures) {
  int cases = 0;
  for (const auto& file : VectorFiles("dsa_")) {
    json j = Load(file);
    for (const auto& g : j["testGroups"]) {
      auto key = KeyFromText(g["publicKeyPem"]);
      ASSERT_EQ(key->Algorithm(), aaDSA);
      const TScHashAlgorithm hash = HashByName(g["sha"]);
      for (const auto& t : g["tests"]) {
        // The DER signature as certificates and revocation lists carry it,
        // through the path they verify it with.
        const bool ok =
            Accepted([&] { return x509::VerifyQuietly(*key, H(t["msg"]), H(t["sig"]), hash, psPKCS1); });
        Expect(t, ok, file);
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 1400);
}

}  // namespace
}  // namespace jvo::test
