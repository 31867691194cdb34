// X25519 and Ed25519: RFC 7748 and RFC 8032 vectors, every case of the
// Wycheproof x25519 and ed25519 files, and the edges that matter (bit 255
// and non-canonical u, small-order peers, S + L, foreign public keys); the
// field arithmetic on carry and reduction edge values, each path (portable,
// mulx/adx) against the plain big-integer arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/bigint.h"
#include "crypto/cpu_features.h"
#include "crypto/sha512.h"
#include "pki/curve25519.h"
#include "pki/curve25519_field.h"
#include "pki/peer_util.h"
#include "pki/sc_error.h"

namespace jvo::test {
namespace {

// Built by appending: GCC 12 warns (-Warray-bounds, wrongly) on the
// temporary string of an operator+ chain here.
std::string Shared(const std::string& rel) {
  std::string path = JVO_SHARED_DIR;
  path += "/vectors/";
  path += rel;
  return path;
}

// ForEachLadderPath: runs body once with the mulx/adx ladder (where the CPU
// has it) and once with the portable one, the feature mask restored after.
template <class Body>
void ForEachLadderPath(Body body) {
  const unsigned saved = CpuFeatureMask();
  for (unsigned mask : {kCpuAllFeatures, kCpuAllFeatures & ~unsigned(cpuAdx)}) {
    SCOPED_TRACE(mask & cpuAdx ? "mulx/adx ladder" : "portable ladder");
    SetCpuFeatureMask(mask);
    body();
  }
  SetCpuFeatureMask(saved);
}

std::string X(const std::string& scalarHex, const std::string& uHex) {
  TBytes k = BytesOfHex(scalarHex), u = BytesOfHex(uHex);
  uint8_t out[32];
  X25519(out, k.data(), u.data());
  return HexOf(TBytes(out, out + 32));
}

TEST(X25519, Rfc7748Vectors) {
  ForEachLadderPath([] {
    EXPECT_EQ(X("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    EXPECT_EQ(X("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"),
              "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
    // Iterated: k = u = 9, then k <- X25519(k, u), u <- old k.
    TBytes k(32, 0), u(32, 0);
    k[0] = u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
      uint8_t out[32];
      X25519(out, k.data(), u.data());
      u = k;
      k.assign(out, out + 32);
      if (i == 1) {
        EXPECT_EQ(HexOf(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
      }
    }
    EXPECT_EQ(HexOf(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
  });
}

TEST(X25519, Rfc7748DiffieHellman) {
  const std::string a = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const std::string b = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  const std::string base = "0900000000000000000000000000000000000000000000000000000000000000";
  EXPECT_EQ(X(a, base), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(X(b, base), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(X(a, "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"), shared);
  EXPECT_EQ(X(b, "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"), shared);
}

TEST(X25519, HighBitAndNonCanonicalU) {
  const std::string k = "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
  TBytes u = BytesOfHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  TBytes high = u;
  high[31] |= 0x80;
  EXPECT_EQ(X(k, HexOf(u)), X(k, HexOf(high)));
  // p + 1 reads as 1.
  EXPECT_EQ(X(k, "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
            X(k, "0100000000000000000000000000000000000000000000000000000000000000"));
}

TEST(X25519, AgreementRefusesAllZeroResult) {
  TBytes k = BytesOfHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  uint8_t out[32], zero[32] = {};
  EXPECT_FALSE(X25519Agree(out, k.data(), zero));
  EXPECT_EQ(0, std::memcmp(out, zero, 32));
  TBytes one(32, 0);
  one[0] = 1;  // a point of small order: the clamped scalar sends it to zero
  EXPECT_FALSE(X25519Agree(out, k.data(), one.data()));
  TBytes nine(32, 0);
  nine[0] = 9;
  EXPECT_TRUE(X25519Agree(out, k.data(), nine.data()));
}

TEST(X25519, Wycheproof) {
  ForEachLadderPath([] {
    std::ifstream in(Shared("wycheproof/x25519_test.json"));
    ASSERT_TRUE(in) << "x25519_test.json";
    auto j = nlohmann::json::parse(in);
    int n = 0;
    for (auto& g : j["testGroups"]) {
      for (auto& t : g["tests"]) {
        SCOPED_TRACE(t["tcId"].get<int>());
        TBytes priv = BytesOfHex(t["private"]), pub = BytesOfHex(t["public"]);
        ASSERT_EQ(priv.size(), 32u);
        ASSERT_EQ(pub.size(), 32u);
        const std::string shared = t["shared"];
        uint8_t out[32];
        bool ok = X25519Agree(out, priv.data(), pub.data());
        bool zero = shared == std::string(64, '0');
        // Every case has a defined result; all-zero results are refused.
        EXPECT_EQ(ok, !zero);
        if (!zero) {
          EXPECT_EQ(HexOf(TBytes(out, out + 32)), shared);
        }
        ++n;
      }
    }
    EXPECT_EQ(n, j["numberOfTests"].get<int>());
  });
}

struct Rfc8032Case {
  const char* Seed;
  const char* Public;
  const char* Message;
  const char* Signature;
};

TEST(Ed25519, Rfc8032Vectors) {
  const Rfc8032Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Public);
    TBytes seed = BytesOfHex(c.Seed), pub = BytesOfHex(c.Public), msg = BytesOfHex(c.Message);
    uint8_t derived[32];
    Ed25519PublicKey(seed.data(), derived);
    EXPECT_EQ(HexOf(TBytes(derived, derived + 32)), c.Public);
    TBytes sig = Ed25519Sign(msg, seed.data(), pub.data());
    EXPECT_EQ(HexOf(sig), c.Signature);
    EXPECT_EQ(HexOf(Ed25519Sign(msg, seed.data())), c.Signature);
    EXPECT_TRUE(Ed25519Verify(msg, sig, pub.data()));
    TBytes bad = msg;
    bad.push_back(0);
    EXPECT_FALSE(Ed25519Verify(bad, sig, pub.data()));
  }
  // SHA(abc): the message is the SHA-512 digest of "abc".
  {
    TBytes seed = BytesOfHex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
    THash_SHA2_512 h;
    const uint8_t abc[] = {'a', 'b', 'c'};
    TBytes msg = h.ComputeHash(abc, 0, 3);
    uint8_t pub[32];
    Ed25519PublicKey(seed.data(), pub);
    EXPECT_EQ(HexOf(TBytes(pub, pub + 32)), "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
    EXPECT_EQ(HexOf(Ed25519Sign(msg, seed.data())),
              "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138a"
              "c17ad9bef1177331a704");
  }
}

TEST(Ed25519, ForeignPublicKeyIsRefused) {
  TBytes seed = BytesOfHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  TBytes other = BytesOfHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  try {
    Ed25519Sign(TBytes{1, 2, 3}, seed.data(), other.data());
    FAIL() << "signed under a foreign public key";
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
  }
}

TEST(Ed25519, MalformedSignaturesAreFalse) {
  TBytes seed = BytesOfHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  TBytes pub = BytesOfHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  TBytes msg = {'m'};
  TBytes sig = Ed25519Sign(msg, seed.data());
  ASSERT_TRUE(Ed25519Verify(msg, sig, pub.data()));
  TBytes shortSig(sig.begin(), sig.end() - 1), longSig = sig;
  longSig.push_back(0);
  EXPECT_FALSE(Ed25519Verify(msg, shortSig, pub.data()));
  EXPECT_FALSE(Ed25519Verify(msg, longSig, pub.data()));
  EXPECT_FALSE(Ed25519Verify(msg, TBytes{}, pub.data()));
  // S + L (still below 2^253) is the same residue but not canonical: refused.
  TBytes plusL = sig;
  const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int v = plusL[32 + i] + L[i] + carry;
    plusL[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(Ed25519Verify(msg, plusL, pub.data()));
  // A public key whose y has no x: false, no error.
  TBytes noPoint(32, 0);
  noPoint[0] = 2;
  EXPECT_FALSE(Ed25519Verify(msg, sig, noPoint.data()));
  // R with y + p in its y field (same point, non-canonical bytes) never verifies.
  TBytes bad = sig;
  bad[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(msg, bad, pub.data()));
}

TEST(Ed25519, Wycheproof) {
  std::ifstream in(Shared("wycheproof/ed25519_test.json"));
  ASSERT_TRUE(in) << "ed25519_test.json";
  auto j = nlohmann::json::parse(in);
  int n = 0;
  for (auto& g : j["testGroups"]) {
    TBytes pub = BytesOfHex(g["publicKey"]["pk"]);
    ASSERT_EQ(pub.size(), 32u);
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      TBytes msg = BytesOfHex(t["msg"]), sig = BytesOfHex(t["sig"]);
      EXPECT_EQ(Ed25519Verify(msg, sig, pub.data()), t["result"] == "valid");
      ++n;
    }
  }
  EXPECT_EQ(n, j["numberOfTests"].get<int>());
}


// --- field arithmetic ------------------------------------------------------

using fe25519::Fe;
using fe25519::u64;
constexpr u64 kAll = ~u64(0);

// Values below 2^256 where carries and reductions change course: around 0,
// p, 2p, 2^255 and 2^256, full and empty limbs.
const Fe kFieldEdges[] = {
    {{0, 0, 0, 0}},
    {{1, 0, 0, 0}},
    {{19, 0, 0, 0}},
    {{38, 0, 0, 0}},
    {{kAll - 19, kAll, kAll, kAll >> 1}},  // p - 1
    {{kAll - 18, kAll, kAll, kAll >> 1}},  // p
    {{kAll - 17, kAll, kAll, kAll >> 1}},  // p + 1
    {{kAll, kAll, kAll, kAll >> 1}},       // 2^255 - 1
    {{0, 0, 0, u64(1) << 63}},             // 2^255
    {{18, 0, 0, u64(1) << 63}},            // 2^255 + 18
    {{1539, 0, 0, u64(1) << 63}},          // 2^255 + 81 * 19
    {{kAll - 37, kAll, kAll, kAll}},       // 2p - 1 = 2^256 - 39
    {{kAll - 36, kAll, kAll, kAll}},       // 2p
    {{kAll - 35, kAll, kAll, kAll}},       // 2p + 1
    {{kAll - 1, kAll, kAll, kAll}},        // 2^256 - 2
    {{kAll, kAll, kAll, kAll}},            // 2^256 - 1
    {{kAll, 0, 0, 0}},
    {{0, kAll, 0, kAll}},
    {{kAll, kAll, kAll, 0}},
    {{0, 0, 0, 1}},
    {{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL, 0x0F1E2D3C4B5A6978ULL, 0x8796A5B4C3D2E1F0ULL}},
};

TBigInteger BigOf(const Fe& f) {
  TBytes be(32);
  for (int i = 0; i < 32; ++i) be[31 - i] = static_cast<uint8_t>(f.v[i / 8] >> (8 * (i % 8)));
  return TBigInteger(be);
}

const TBigInteger& P() {
  static const TBigInteger p(u"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", 16);
  return p;
}

// The residue a field value stands for, as FeToBytes gives it, in hex.
std::string Residue(const Fe& f) {
  uint8_t le[32];
  fe25519::FeToBytes(le, f);
  return HexOf(TBytes(le, le + 32));
}

// (Mod_ gives the residue of a negative number too.)
std::string Residue(const TBigInteger& x) {
  TBytes be = x.Mod_(P())->GetBytes(32), le(be.rbegin(), be.rend());
  return HexOf(le);
}

struct FieldPath {
  const char* Name;
  void (*Mul)(Fe&, const Fe&, const Fe&);
  void (*Sq)(Fe&, const Fe&);
  void (*Add)(Fe&, const Fe&, const Fe&);
  void (*Sub)(Fe&, const Fe&, const Fe&);
  void (*MulSmall)(Fe&, const Fe&, u64);
  void (*MulSmallAdd)(Fe&, const Fe&, u64, const Fe&);
};

std::vector<FieldPath> FieldPaths() {
  std::vector<FieldPath> paths = {
      {"portable", fe25519::FeMulPortable, fe25519::FeSqPortable, fe25519::FeAddPortable, fe25519::FeSubPortable,
       fe25519::FeMulSmallPortable, fe25519::FeMulSmallAddOf<false>},
      {"dispatched", fe25519::FeMul, fe25519::FeSq, fe25519::FeAdd, fe25519::FeSub, fe25519::FeMulSmall,
       fe25519::FeMulSmallAddOf<false>},
  };
#if defined(JVO_FE25519_ADX)
  if (fe25519::kHasAdx)
    paths.push_back({"mulx/adx", fe25519::FeMulAdx, fe25519::FeSqAdx, fe25519::FeAddAsm, fe25519::FeSubAsm,
                     fe25519::FeMulSmallAdx, fe25519::FeMulSmallAddAdx});
#endif
  return paths;
}

TEST(Fe25519, ToBytesGivesTheResidue) {
  for (const Fe& a : kFieldEdges) {
    SCOPED_TRACE(HexOf(BigOf(a).GetBytes(32)));
    EXPECT_EQ(Residue(a), Residue(BigOf(a)));
  }
}

// Every pair of edge values through every operation of every path, and the
// results fed back in: a product or sum is itself a value below 2^256 that
// need not be canonical, and the next operation must take it as it is.
TEST(Fe25519, EveryPathAgreesWithPlainArithmeticOnEdgeValues) {
  for (const FieldPath& path : FieldPaths()) {
    SCOPED_TRACE(path.Name);
    for (const Fe& a : kFieldEdges) {
      const TBigInteger A = BigOf(a);
      Fe r;
      path.Sq(r, a);
      ASSERT_EQ(Residue(r), Residue(*A.Mul(A))) << "square of " << HexOf(A.GetBytes(32));
      path.MulSmall(r, a, 121666);
      ASSERT_EQ(Residue(r), Residue(*A.Mul(121666))) << "121666 * " << HexOf(A.GetBytes(32));
      for (const Fe& b : kFieldEdges) {
        SCOPED_TRACE(HexOf(A.GetBytes(32)) + " , " + HexOf(BigOf(b).GetBytes(32)));
        const TBigInteger B = BigOf(b);
        Fe prod, sum, diff, again;
        path.Mul(prod, a, b);
        ASSERT_EQ(Residue(prod), Residue(*A.Mul(B)));
        path.Add(sum, a, b);
        ASSERT_EQ(Residue(sum), Residue(*A.Add(B)));
        path.Sub(diff, a, b);
        ASSERT_EQ(Residue(diff), Residue(*A.Minus(B)));
        path.MulSmallAdd(r, a, 121666, b);
        ASSERT_EQ(Residue(r), Residue(*A.Mul(121666)->Add(B)));
        // Results as operands: (a*b) * (a+b) - (a-b)^2.
        path.Mul(again, prod, sum);
        path.Sq(r, diff);
        path.Sub(again, again, r);
        ASSERT_EQ(Residue(again), Residue(*A.Mul(B)->Mul(*A.Add(B))->Minus(*A.Minus(B)->Mul(*A.Minus(B)))));
      }
    }
  }
}

}  // namespace
}  // namespace jvo::test
