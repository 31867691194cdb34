// Prime-curve ECDH and ECDSA: every case of the Wycheproof ecdh (point
// encoding) and ecdsa (DER and IEEE P1363) files for P-256, P-384 and
// P-521, sign/verify round trips on every named prime curve, and the
// range, encoding and truncation edges.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "pki/ec_engine.h"
#include "pki/ec_prime_field.h"
#include "pki/peer_util.h"
#include "pki/sc_error.h"
#include "pki/storage_item.h"

namespace jvo::test {
namespace {

// The stream is checked right after opening so that an absent vector file is reported by name;
// otherwise the JSON parser would fail on empty input and hide the cause.
nlohmann::json LoadVectorFile(const std::string& name) {
  std::ifstream in(std::string(JVO_SHARED_DIR) + "/vectors/wycheproof/" + name);
  if (!in) throw std::runtime_error("missing " + name);
  return nlohmann::json::parse(in);
}

// Walks the curve table and returns the index whose name matches. Each UTF-16 unit is narrowed to
// one char, which is exact only for ASCII names. An unknown name throws instead of falling back to
// a default, so a vector file can't be run against the wrong curve.
TScECName CurveIndex(const std::string& name) {
  for (int i = 0; i < kCurveCount; ++i) {
    std::u16string n = CurveParameters(static_cast<TScECName>(i)).CurveName;
    if (std::string(n.begin(), n.end()) == name) return static_cast<TScECName>(i);
  }
  throw std::runtime_error("no curve " + name);
}

// The hash name comes straight from the vector file. A name that matches none of the three leaves
// the pointer null and throws, so an unsupported hash stops the test instead of yielding an empty
// digest.
TBytes Digest(const std::string& sha, const TBytes& msg) {
  std::unique_ptr<THashAlgorithm> h;
  if (sha == "SHA-256") h = std::make_unique<THash_SHA2_256>();
  if (sha == "SHA-384") h = std::make_unique<THash_SHA2_384>();
  if (sha == "SHA-512") h = std::make_unique<THash_SHA2_512>();
  if (!h) throw std::runtime_error("hash " + sha);
  return h->ComputeHash(msg);
}

class WycheproofEcdh : public ::testing::TestWithParam<const char*> {};

TEST_P(WycheproofEcdh, EveryCase) {
  auto j = LoadVectorFile(GetParam());
  int n = 0;
  for (auto& g : j["testGroups"]) {
    const TPrimeCurveEngine* e = TPrimeCurveEngine::ForCurve(CurveIndex(g["curve"]));
    ASSERT_NE(e, nullptr);
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      TBytes pub = BytesOfHex(t["public"]), priv = BytesOfHex(t["private"]);
      // Only the exact word "valid" counts, so "acceptable" and "invalid" cases are both expected
      // to be refused.
      const bool valid = t["result"] == "valid";
      TBytes shared;
      bool ok = true;
      try {
        // Agree reports refusal by throwing, which is why ok starts true and is cleared in the
        // handler. An exception of another type is not caught here and fails the test.
        shared = e->Agree(priv.data(), priv.size(), pub.data(), pub.size());
      } catch (const EScError& err) {
        ok = false;
        // The code is checked as well as the refusal, so a case rejected for some reason other
        // than the point format doesn't pass unnoticed.
        EXPECT_EQ(err.ErrorCode(), seWrongECPointFormat);
      }
      // "acceptable" cases are compressed points, which are not accepted.
      EXPECT_EQ(ok, valid);
      if (ok) {
        EXPECT_EQ(HexOf(shared), t["shared"].get<std::string>());
      }
      ++n;
    }
  }
  // Compares the cases run with the total the file declares. A missing "testGroups" key would make
  // the loops run zero times, and this is the check that would notice.
  EXPECT_EQ(n, j["numberOfTests"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofEcdh,
                         ::testing::Values("ecdh_secp256r1_ecpoint_test.json", "ecdh_secp384r1_ecpoint_test.json",
                                           "ecdh_secp521r1_ecpoint_test.json"));

class WycheproofEcdsa : public ::testing::TestWithParam<const char*> {};

TEST_P(WycheproofEcdsa, EveryCase) {
  const std::string file = GetParam();
  // The signature encoding isn't read from the JSON; the file name alone selects between
  // fixed-width r||s and DER.
  const bool p1363 = file.find("p1363") != std::string::npos;
  auto j = LoadVectorFile(file);
  int n = 0;
  for (auto& g : j["testGroups"]) {
    const TPrimeCurveEngine* e = TPrimeCurveEngine::ForCurve(CurveIndex(g["publicKey"]["curve"]));
    ASSERT_NE(e, nullptr);
    TBytes q = BytesOfHex(g["publicKey"]["uncompressed"]);
    const std::string sha = g["sha"];
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      TBytes sig = BytesOfHex(t["sig"]), digest = Digest(sha, BytesOfHex(t["msg"]));
      TBytes r, s;
      bool parsed;
      if (p1363) {
        // P1363 signatures are r and s, each padded to the order size: 64 bytes in total for P-256
        // and 132 for P-521. The length must be checked before the split, because the iterators
        // below would run past the end of a shorter signature.
        parsed = sig.size() == static_cast<size_t>(2 * e->OrderSize());
        if (parsed) {
          r.assign(sig.begin(), sig.begin() + e->OrderSize());
          s.assign(sig.begin() + e->OrderSize(), sig.end());
        }
      } else {
        parsed = EcdsaDerDecode(sig.data(), sig.size(), r, s);
      }
      // A signature that can't be parsed counts as rejected, and the short circuit keeps Verify
      // from being called with r and s that were never properly filled.
      const bool ok = parsed && e->Verify(digest.data(), digest.size(), r.data(), r.size(), s.data(), s.size(),
                                          q.data(), q.size());
      EXPECT_EQ(ok, t["result"] == "valid") << t["comment"];
      ++n;
    }
  }
  EXPECT_EQ(n, j["numberOfTests"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(
    Files, WycheproofEcdsa,
    ::testing::Values("ecdsa_secp256r1_sha256_test.json", "ecdsa_secp256r1_sha512_test.json",
                      "ecdsa_secp384r1_sha256_test.json", "ecdsa_secp384r1_sha384_test.json",
                      "ecdsa_secp384r1_sha512_test.json", "ecdsa_secp521r1_sha512_test.json",
                      "ecdsa_secp256r1_sha256_p1363_test.json", "ecdsa_secp256r1_sha512_p1363_test.json",
                      "ecdsa_secp384r1_sha384_p1363_test.json", "ecdsa_secp384r1_sha512_p1363_test.json",
                      "ecdsa_secp521r1_sha512_p1363_test.json"));

TEST(PrimeCurves, EveryNamedCurveSignsAndAgrees) {
  auto rnd = GlobalRandom();
  for (int i = 0; i < kCurveCount; ++i) {
    const TPrimeCurveEngine* e = TPrimeCurveEngine::ForCurve(static_cast<TScECName>(i));
    // Curves for which ForCurve returns null are skipped, so the loop can run over the whole enum.
    if (!e) continue;
    SCOPED_TRACE(i);
    TBytes d1, q1, d2, q2;
    e->GenerateKey(*rnd, d1, q1);
    e->GenerateKey(*rnd, d2, q2);
    EXPECT_TRUE(e->IsValidPoint(q1.data(), q1.size()));
    EXPECT_EQ(e->PublicKey(d1.data(), d1.size()), q1);
    // Both sides must reach the same point, since d1*(d2*G) equals d2*(d1*G).
    EXPECT_EQ(e->Agree(d1.data(), d1.size(), q2.data(), q2.size()), e->Agree(d2.data(), d2.size(), q1.data(), q1.size()));
    // A 64-byte digest is longer than the order of the smaller curves, for example 32 bytes on
    // P-256, so Sign and Verify must both cut it in the same way.
    TBytes digest = Digest("SHA-512", TBytes{1, 2, 3});
    TBytes r, s;
    e->Sign(digest.data(), digest.size(), d1.data(), d1.size(), *rnd, r, s);
    EXPECT_TRUE(e->Verify(digest.data(), digest.size(), r.data(), r.size(), s.data(), s.size(), q1.data(), q1.size()));
    EXPECT_FALSE(e->Verify(digest.data(), digest.size(), r.data(), r.size(), s.data(), s.size(), q2.data(), q2.size()));
    // The first byte is changed because truncation keeps the leftmost bits. A change in the last
    // byte would be cut off on a 256-bit curve and the signature would still verify.
    digest[0] ^= 1;
    EXPECT_FALSE(e->Verify(digest.data(), digest.size(), r.data(), r.size(), s.data(), s.size(), q1.data(), q1.size()));
  }
}

// Scalars next to 0 and next to n, where a window's running multiple can
// meet the digit's own multiple: k*G by the base-point table and by the
// general multiplication agree, and (n - k)*G is -(k*G), on every named
// prime curve.
TEST(PrimeCurves, ScalarsNearZeroAndTheOrder) {
  for (int i = 0; i < kCurveCount; ++i) {
    const TPrimeCurveEngine* e = TPrimeCurveEngine::ForCurve(static_cast<TScECName>(i));
    if (!e) continue;
    SCOPED_TRACE(i);
    const TScECParameters& c = CurveParameters(static_cast<TScECName>(i));
    const size_t size = static_cast<size_t>(e->FieldSize()), orderSize = static_cast<size_t>(e->OrderSize());
    // Builds G in uncompressed form, 04 || X || Y. Each coordinate is padded with zeros on the
    // left to the field size, because the parameter bytes may be shorter; they must not be longer,
    // or the unsigned subtraction would wrap.
    TBytes g{4};
    for (const TBytes& v : {CurveParameterBytes(c.Gx), CurveParameterBytes(c.Gy)}) {
      g.insert(g.end(), size - v.size(), 0);
      g.insert(g.end(), v.begin(), v.end());
    }
    TBytes n = CurveParameterBytes(c.n);
    n.insert(n.begin(), orderSize - n.size(), 0);
    for (int j = 1; j <= 40; ++j) {
      SCOPED_TRACE(j);
      TBytes k(orderSize, 0), nk = n;
      k.back() = static_cast<uint8_t>(j);
      // The borrow starts as j itself, so the first step subtracts all of j from the lowest byte
      // and later steps subtract at most 1. With a last byte of 0x09 and j = 10, v is -1, the byte
      // becomes 0xFF and 1 is borrowed from the next byte. The loop ends as soon as nothing is
      // left to borrow.
      int borrow = j;  // nk = n - j
      for (size_t b = nk.size(); b-- > 0 && borrow;) {
        const int v = nk[b] - borrow;
        nk[b] = static_cast<uint8_t>(v & 0xFF);
        borrow = v < 0 ? 1 : 0;
      }
      const TBytes kg = e->Multiply(g.data(), g.size(), k.data(), k.size());
      EXPECT_EQ(e->PublicKey(k.data(), k.size()), kg);
      TBytes minus = kg;  // -(k*G): y replaced by p - y
      TBytes p = CurveParameterBytes(c.p);
      p.insert(p.begin(), size - p.size(), 0);
      borrow = 0;
      for (size_t b = size; b-- > 0;) {
        // Big-endian subtraction from the last byte up; y starts at offset 1 + size, after the
        // prefix and x. A byte of 0x00 minus 0x01 gives -1, stored as 0xFF with a borrow of 1. The
        // prefix and x stay as copied from kg, since a point and its negative share x.
        const int v = p[b] - kg[1 + size + b] - borrow;
        minus[1 + size + b] = static_cast<uint8_t>(v & 0xFF);
        borrow = v < 0 ? 1 : 0;
      }
      // Because n*G is infinity, (n - j)*G equals -(j*G). Both multiplication routes are held to
      // that value.
      EXPECT_EQ(e->Multiply(g.data(), g.size(), nk.data(), nk.size()), minus);
      EXPECT_EQ(e->PublicKey(nk.data(), nk.size()), minus);
    }
  }
}

TEST(PrimeCurves, RangeAndEncodingEdges) {
  const TPrimeCurveEngine* e = TPrimeCurveEngine::ForCurve(CurveIndex("secp256r1"));
  auto rnd = GlobalRandom();
  TBytes d, q;
  e->GenerateKey(*rnd, d, q);
  TBytes digest = Digest("SHA-256", TBytes{'x'});
  TBytes r, s;
  e->Sign(digest.data(), digest.size(), d.data(), d.size(), *rnd, r, s);
  const TBytes zero(32, 0);
  // The order of secp256r1, the first value above the permitted range [1, n-1] for r, s and
  // private scalars.
  const TBytes n = BytesOfHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  auto verify = [&](const TBytes& rr, const TBytes& ss) {
    return e->Verify(digest.data(), digest.size(), rr.data(), rr.size(), ss.data(), ss.size(), q.data(), q.size());
  };
  // The untouched signature must pass first, so that each refusal below can be put down to the one
  // value replaced.
  EXPECT_TRUE(verify(r, s));
  EXPECT_FALSE(verify(zero, s));
  EXPECT_FALSE(verify(r, zero));
  EXPECT_FALSE(verify(n, s));
  EXPECT_FALSE(verify(r, n));
  // A DER round trip, and DER that is not DER.
  TBytes der = EcdsaDerEncode(r, s), r2, s2;
  ASSERT_TRUE(EcdsaDerDecode(der.data(), der.size(), r2, s2));
  // The decoded pair is judged by Verify and not compared byte for byte, so a difference in
  // leading zeros between r and r2 would not matter.
  EXPECT_TRUE(verify(r2, s2));
  TBytes trailing = der;
  // The SEQUENCE itself is still intact here; only the extra byte after it must cause the refusal.
  // The next check drops the last byte, so the declared length exceeds the data.
  trailing.push_back(0);
  EXPECT_FALSE(EcdsaDerDecode(trailing.data(), trailing.size(), r2, s2));
  EXPECT_FALSE(EcdsaDerDecode(der.data(), der.size() - 1, r2, s2));
  // Points: infinity, wrong length, compressed, off the curve, coordinate >= p.
  const TBytes inf = {0};
  TBytes compressed(q.begin(), q.begin() + 33);
  // The prefix is 2 for an even y and 3 for an odd one, so this is the correct compressed form of
  // q and is refused for its format alone.
  compressed[0] = 2 + (q.back() & 1);
  TBytes off = q;
  // Prefix and length stay right while the low bit of y changes, so only the curve equation can
  // expose this point.
  off.back() ^= 1;
  TBytes bigX = q;
  // Sets x to 2^256 - 1, which is larger than p. The prefix at index 0 is left alone.
  for (int i = 1; i <= 32; ++i) bigX[i] = 0xFF;
  for (const TBytes& bad : {inf, compressed, off, bigX, TBytes(q.begin(), q.end() - 1)}) {
    EXPECT_FALSE(e->IsValidPoint(bad.data(), bad.size()));
    EXPECT_THROW(e->Agree(d.data(), d.size(), bad.data(), bad.size()), EScError);
  }
  // Private scalars outside [1, n-1].
  EXPECT_THROW(e->Agree(zero.data(), zero.size(), q.data(), q.size()), EScError);
  // Zero and n both lead to the point at infinity, so neither can be used as a private scalar;
  // these two calls check each end of the range.
  EXPECT_THROW(e->Agree(n.data(), n.size(), q.data(), q.size()), EScError);
}

}  // namespace
}  // namespace jvo::test
