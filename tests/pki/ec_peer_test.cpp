// Elliptic curves against independent peers: 1,000 random X25519
// agreements and Ed25519 signatures both ways against Python's
// cryptography; for every named prime curve openssl knows, ECDH secrets
// equal to `openssl pkeyutl -derive` and ECDSA signatures verified both
// ways with `openssl pkeyutl`.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "pki/cipher_suites.h"
#include "pki/curve25519.h"
#include "pki/ec_curve.h"
#include "pki/ec_prime_field.h"
#include "pki/peer_util.h"
#include "pki/storage_item.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

const std::string kEcPeer = std::string("/usr/bin/python3 '") + JVO_SOURCE_DIR + "/tests/pki/ec_peer.py'";

TBytes RandomBytes(size_t n) {
  TBytes b(n);
  GlobalRandom()->Random(b, 0, static_cast<int32_t>(n));
  return b;
}

std::string Hex(const uint8_t* p, size_t n) { return HexOf(TBytes(p, p + n)); }
std::string HexOrDash(const TBytes& b) { return b.empty() ? "-" : HexOf(b); }

TEST(Curve25519Peer, ThousandX25519Agreements) {
  REQUIRE_TOOL("/usr/bin/python3 -c 'import cryptography'", "python3-cryptography");
  std::vector<TBytes> a, b;
  std::string jobs;
  uint8_t base[32] = {9};
  for (int i = 0; i < 1000; ++i) {
    a.push_back(RandomBytes(32));
    b.push_back(RandomBytes(32));
    uint8_t pubB[32];
    X25519(pubB, b.back().data(), base);
    jobs += "x25519 " + HexOf(a.back()) + " " + Hex(pubB, 32) + "\n";
  }
  bool ok = false;
  auto lines = Lines(RunCapture(kEcPeer, jobs, &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(lines.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    std::istringstream in(lines[i]);
    std::string peerPubA, peerShared;
    in >> peerPubA >> peerShared;
    uint8_t pubA[32], shared[32];
    X25519(pubA, a[i].data(), base);
    ASSERT_TRUE(X25519Agree(shared, b[i].data(), pubA));
    EXPECT_EQ(Hex(pubA, 32), peerPubA) << i;
    EXPECT_EQ(Hex(shared, 32), peerShared) << i;
  }
}

TEST(Curve25519Peer, Ed25519BothWays) {
  REQUIRE_TOOL("/usr/bin/python3 -c 'import cryptography'", "python3-cryptography");
  const int count = 200;
  std::vector<TBytes> seeds, msgs;
  std::string signJobs, verifyJobs;
  for (int i = 0; i < count; ++i) {
    seeds.push_back(RandomBytes(32));
    msgs.push_back(RandomBytes(static_cast<size_t>(i % 7 == 0 ? 0 : i * 3)));
    signJobs += "ed25519-sign " + HexOf(seeds[i]) + " " + HexOrDash(msgs[i]) + "\n";
    uint8_t pub[32];
    Ed25519PublicKey(seeds[i].data(), pub);
    TBytes sig = Ed25519Sign(msgs[i], seeds[i].data());
    if (i % 5 == 4) sig[i % 64] ^= 0x10;  // some that must fail
    verifyJobs += "ed25519-verify " + Hex(pub, 32) + " " + HexOrDash(msgs[i]) + " " + HexOf(sig) + "\n";
  }
  bool ok = false;
  auto signed_ = Lines(RunCapture(kEcPeer, signJobs, &ok));
  ASSERT_TRUE(ok);
  auto verified = Lines(RunCapture(kEcPeer, verifyJobs, &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(signed_.size(), static_cast<size_t>(count));
  ASSERT_EQ(verified.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::istringstream in(signed_[i]);
    std::string pubHex, sigHex;
    in >> pubHex >> sigHex;
    uint8_t pub[32];
    Ed25519PublicKey(seeds[i].data(), pub);
    EXPECT_EQ(Hex(pub, 32), pubHex) << i;
    EXPECT_TRUE(Ed25519Verify(msgs[i], BytesOfHex(sigHex), pub)) << i;
    EXPECT_EQ(HexOf(Ed25519Sign(msgs[i], seeds[i].data())), sigHex) << i;  // deterministic: same bytes
    EXPECT_EQ(verified[i], i % 5 == 4 ? "0" : "1") << i;
  }
}

// OpenSSL's name of a curve of our table.
std::string OpensslName(const std::string& ours) {
  if (ours == "secp192r1") return "prime192v1";
  if (ours == "secp256r1") return "prime256v1";
  return ours;
}

// RawKey: the private scalar and public point of an openssl key file.
void RawKey(const std::string& pem, TBytes& d, TBytes& q) {
  bool ok = false;
  std::string text = RunCapture("openssl pkey -in '" + pem + "' -text -noout", "", &ok);
  ASSERT_TRUE(ok) << text;
  std::string priv, pub, *cur = nullptr;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("priv:", 0) == 0) {
      cur = &priv;
    } else if (line.rfind("pub:", 0) == 0) {
      cur = &pub;
    } else if (!line.empty() && line[0] == ' ' && cur) {
      for (char c : line)
        if (std::isxdigit(static_cast<unsigned char>(c))) cur->push_back(c);
    } else {
      cur = nullptr;
    }
  }
  d = BytesOfHex(priv);
  q = BytesOfHex(pub);
}

void WriteBytesFile(const std::string& path, const TBytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(PrimeCurvePeer, EcdhAndEcdsaAgainstOpenssl) {
  REQUIRE_TOOL("openssl version", "openssl");
  bool ok = false;
  const std::string known = RunCapture("openssl ecparam -list_curves", "", &ok);
  ASSERT_TRUE(ok);
  const test::TScratchDir scratch("ec-peer");  // of this process only: runs side by side share nothing
  const std::string& dir = scratch.Path();
  int curves = 0;
  for (int i = 0; i < kCurveCount; ++i) {
    const TScECParameters& c = CurveParameters(static_cast<TScECName>(i));
    if (c.CryptographyClass != TScECCurveClass::PrimeField) continue;
    const std::u16string n16 = c.CurveName;
    const std::string name = OpensslName(std::string(n16.begin(), n16.end()));
    if (known.find(" " + name + " ") == std::string::npos && known.find(" " + name + ":") == std::string::npos) continue;
    SCOPED_TRACE(name);
    ++curves;
    const TPrimeCurveEngine* e = TPrimeCurveEngine::ForCurve(static_cast<TScECName>(i));
    for (int round = 0; round < 3; ++round) {
      const std::string a = dir + "/a.pem", b = dir + "/b.pem";
      for (const std::string& f : {a, b}) {
        RunCapture("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + name +
                       " -pkeyopt ec_param_enc:named_curve -out '" + f + "'",
                   "", &ok);
        ASSERT_TRUE(ok);
      }
      TBytes da, qa, db, qb;
      RawKey(a, da, qa);
      RawKey(b, db, qb);
      EXPECT_EQ(e->PublicKey(da.data(), da.size()), qa);
      // ECDH: both directions equal openssl's secret.
      RunCapture("openssl pkey -in '" + b + "' -pubout -out '" + b + ".pub'", "", &ok);
      ASSERT_TRUE(ok);
      RunCapture(
          "openssl pkeyutl -derive -inkey '" + a + "' -peerkey '" + b + ".pub' > '" + dir + "/secret'", "", &ok);
      ASSERT_TRUE(ok);
      const std::string secretHex = HexOf(ReadAll(dir + "/secret"));
      EXPECT_EQ(HexOf(e->Agree(da.data(), da.size(), qb.data(), qb.size())), secretHex);
      EXPECT_EQ(HexOf(e->Agree(db.data(), db.size(), qa.data(), qa.size())), secretHex);
      // ECDSA: ours verified by openssl, openssl's verified by ours.
      TBytes digest = RandomBytes(32 + 16 * round);  // longer than n on the small curves
      WriteBytesFile(dir + "/digest", digest);
      TBytes r, s;
      e->Sign(digest.data(), digest.size(), da.data(), da.size(), *GlobalRandom(), r, s);
      WriteBytesFile(dir + "/ours.sig", EcdsaDerEncode(r, s));
      std::string verdict = RunCapture("openssl pkeyutl -verify -inkey '" + a + "' -in '" + dir + "/digest' -sigfile '" +
                                           dir + "/ours.sig' 2>&1",
                                       "", &ok);
      EXPECT_NE(verdict.find("Signature Verified Successfully"), std::string::npos) << verdict;
      RunCapture("openssl pkeyutl -sign -inkey '" + a + "' -in '" + dir + "/digest' -out '" + dir + "/theirs.sig'", "",
                 &ok);
      ASSERT_TRUE(ok);
      TBytes theirs = ReadAll(dir + "/theirs.sig"), r2, s2;
      ASSERT_TRUE(EcdsaDerDecode(theirs.data(), theirs.size(), r2, s2));
      EXPECT_TRUE(e->Verify(digest.data(), digest.size(), r2.data(), r2.size(), s2.data(), s2.size(), qa.data(),
                            qa.size()));
      EXPECT_FALSE(e->Verify(digest.data(), digest.size(), r2.data(), r2.size(), s2.data(), s2.size(), qb.data(),
                             qb.size()));
    }
  }
  EXPECT_GE(curves, 5);
}

TEST(BinaryCurvePeer, EcdhAndEcdsaAgainstOpenssl) {
  REQUIRE_TOOL("openssl version", "openssl");
  bool ok = false;
  const std::string known = RunCapture("openssl ecparam -list_curves", "", &ok);
  ASSERT_TRUE(ok);
  const test::TScratchDir scratch("ec-peer-bin");
  const std::string& dir = scratch.Path();
  int curves = 0;
  for (int i = 0; i < kCurveCount; ++i) {
    const TScECParameters& c = CurveParameters(static_cast<TScECName>(i));
    if (c.CryptographyClass != TScECCurveClass::BinaryField) continue;
    const std::u16string n16 = c.CurveName;
    const std::string name(n16.begin(), n16.end());
    if (known.find(" " + name + " ") == std::string::npos && known.find(" " + name + ":") == std::string::npos) continue;
    SCOPED_TRACE(name);
    ++curves;
    auto curve = CreateCurve(static_cast<TScECName>(i));
    const std::string a = dir + "/a.pem", b = dir + "/b.pem";
    for (const std::string& f : {a, b}) {
      RunCapture("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + name +
                     " -pkeyopt ec_param_enc:named_curve -out '" + f + "'",
                 "", &ok);
      ASSERT_TRUE(ok);
    }
    TBytes da, qa, db, qb;
    RawKey(a, da, qa);
    RawKey(b, db, qb);
    TBigInteger ka(da), kb(db);
    auto pa = curve->DecodePoint(qa, 0, static_cast<int32_t>(qa.size()));
    auto pb = curve->DecodePoint(qb, 0, static_cast<int32_t>(qb.size()));
    auto* w = static_cast<TWeierstrassCurve*>(curve.get());
    EXPECT_EQ(curve->EncodePoint(curve->MultiplyPoint(w->FG.get(), &ka).get()), qa);
    RunCapture("openssl pkey -in '" + b + "' -pubout -out '" + b + ".pub'", "", &ok);
    ASSERT_TRUE(ok);
    RunCapture("openssl pkeyutl -derive -inkey '" + a + "' -peerkey '" + b + ".pub' > '" + dir + "/secret'", "", &ok);
    ASSERT_TRUE(ok);
    const TBytes secret = ReadAll(dir + "/secret");
    auto s1 = curve->MultiplyPoint(pb.get(), &ka);
    auto s2 = curve->MultiplyPoint(pa.get(), &kb);
    EXPECT_EQ(EcIntegerToBytes(*curve, *static_cast<TEcProjectivePoint&>(*s1).FX), secret);
    EXPECT_EQ(EcIntegerToBytes(*curve, *static_cast<TEcProjectivePoint&>(*s2).FX), secret);
    TBytes digest = RandomBytes(32);
    WriteBytesFile(dir + "/digest", digest);
    WriteBytesFile(dir + "/ours.sig", curve->SignHash(digest, &ka, pa.get()));
    std::string verdict = RunCapture("openssl pkeyutl -verify -inkey '" + a + "' -in '" + dir + "/digest' -sigfile '" +
                                         dir + "/ours.sig' 2>&1",
                                     "", &ok);
    EXPECT_NE(verdict.find("Signature Verified Successfully"), std::string::npos) << verdict;
    RunCapture("openssl pkeyutl -sign -inkey '" + a + "' -in '" + dir + "/digest' -out '" + dir + "/theirs.sig'", "",
               &ok);
    ASSERT_TRUE(ok);
    TBytes theirs = ReadAll(dir + "/theirs.sig");
    EXPECT_TRUE(curve->VerifyHashSign(digest, theirs, pa.get()));
    EXPECT_FALSE(curve->VerifyHashSign(digest, theirs, pb.get()));
  }
  EXPECT_GE(curves, 10);
}

}  // namespace
}  // namespace jvo::test
