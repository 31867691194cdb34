// The Wycheproof ECDH files whose public keys are SubjectPublicKeyInfo: the
// key enters through the key reader, must be on the expected curve, and the
// agreed X coordinate must be the expected one. "valid" must be accepted,
// "invalid" rejected, "acceptable" may go either way.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "key_test_util.h"
#include "peer_util.h"
#include "pki/ec_curve.h"
#include "pki/key_formats.h"

namespace jvo::test {
namespace {

using nlohmann::json;

TScECName CurveByName(const std::string& name) {
  for (TScECName i = 0; i < kCurveCount; ++i)
    if (StringToUtf8(CurveParameters(i).CurveName) == name) return i;
  throw std::runtime_error("unknown curve " + name);
}

// Agree: the shared X coordinate, or an EScError when the public key is not
// usable with a private key on the expected curve.
TBytes Agree(TScECName id, const TBytes& spki, const TBytes& privateValue) {
  TAsymmetricKey peer;
  TKeyHelper::ImportDER(peer, spki, 0, aaEC, true);
  auto expected = CreateCurve(id);
  if (!expected->Equals(&keys::EcCurve(peer))) throw EScError(seWrongEllipticCurvesParameters);
  TBigInteger d(privateValue);
  auto shared = expected->MultiplyPoint(static_cast<const TEcPoint*>(peer.EC().PublicPoint.get()), &d);
  return EcIntegerToBytes(*expected, *static_cast<TEcProjectivePoint&>(*shared).FX);
}

TEST(EcKeysWycheproof, EcdhWithSubjectPublicKeyInfo) {
  int cases = 0;
  for (const char* name : {"ecdh_secp256r1_test.json", "ecdh_secp384r1_test.json", "ecdh_secp521r1_test.json"}) {
    std::ifstream in(std::string(JVO_SHARED_DIR) + "/vectors/wycheproof/" + name);
    ASSERT_TRUE(in) << name;
    const json j = json::parse(in);
    for (const auto& g : j["testGroups"]) {
      const TScECName id = CurveByName(g["curve"]);
      for (const auto& t : g["tests"]) {
        SCOPED_TRACE(std::string(name) + " tcId " + std::to_string(t["tcId"].get<int>()) + " " +
                     t["comment"].get<std::string>());
        const std::string result = t["result"];
        TBytes shared;
        bool accepted = false;
        try {
          shared = Agree(id, BytesOfHex(t["public"]), BytesOfHex(t["private"]));
          accepted = true;
        } catch (const EScError&) {
        }
        if (result == "valid") {
          EXPECT_TRUE(accepted);
          EXPECT_EQ(HexOf(shared), t["shared"].get<std::string>());
        } else if (result == "invalid") {
          EXPECT_FALSE(accepted);
        } else if (accepted) {
          EXPECT_EQ(HexOf(shared), t["shared"].get<std::string>());
        }
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 1000);
}

}  // namespace
}  // namespace jvo::test
