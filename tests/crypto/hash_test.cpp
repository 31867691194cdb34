// Digests: the standards' vectors (empty, "abc", one million 'a'), NIST
// SHAVS short, long and Monte Carlo files, the padding edges, and the
// incremental forms. Every case runs through the portable compression and,
// where the CPU has them, the SHA-extension and BMI2 paths (Narrow) and the
// vector schedule of SHA-384/512 on AVX2 (Avx2) and AVX-512 (Wide).
#include <gtest/gtest.h>

#include "crypto/cpu_features.h"
#include "crypto/md2.h"
#include "crypto/md5.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "crypto_test_util.h"

namespace jvo::test {
namespace {

class HashPaths : public ::testing::TestWithParam<TCpuTier> {
 protected:
  void SetUp() override {
    if (GetParam() == TCpuTier::Wide)
      NoteCpuPath(false, "AVX-512", CpuHasAvx512());
    else if (GetParam() == TCpuTier::Avx2)
      NoteCpuPath(false, "AVX2", CpuHasAvx2());
    else
      NoteCpuPath(GetParam() == TCpuTier::Portable, "the SHA extensions and BMI2", CpuHasShaNi() && CpuHasBmi2());
  }
  CpuPath path{GetParam()};
};

// Feeds data in pieces of `piece` bytes through TransformBlock.
TBytes Chunked(THashAlgorithm& h, const TBytes& data, size_t piece) {
  h.Initialize();
  size_t off = 0;
  for (; off + piece < data.size(); off += piece) h.TransformBlock(data, static_cast<int32_t>(off), static_cast<int32_t>(piece));
  h.TransformFinalBlock(data, static_cast<int32_t>(off), static_cast<int32_t>(data.size() - off));
  TBytes digest = h.Hash();
  h.Initialize();  // a finished digest needs Initialize before the next message
  return digest;
}

struct KnownDigest {
  const THashAlgorithmClass* Cls;
  const char* Empty;
  const char* Abc;
  const char* MillionA;
  const char* Len56;   // 56 bytes 'x' (two final blocks in the 64-byte family)
  const char* Len112;  // 112 bytes 'y' (two final blocks in SHA-512)
};

// Values from the RFCs / FIPS 180-4 examples; the 56/112-byte ones from
// Python's hashlib and pycryptodome.
const KnownDigest kKnown[] = {
    {THash_MD2::ClassInfo(), "8350e5a3e24c153df2275c9f80692773", "da853b0d3f88d99b30283a69e6ded6bb",
     "8c0a09ff1216ecaf95c8130953c62efd", "d8448d0be13e7841868b07eaa5d9643f", "a229e523dd8bb2ee25b93ee3e6fd3fd4"},
    {THash_MD4::ClassInfo(), "31d6cfe0d16ae931b73c59d7e0c089c0", "a448017aaf21d8525fc10ae87aa6729d",
     "bbce80cc6bb65e5c6745e30d4eeca9a4", "374d5f08103b7092c83b4626ebceffab", "ec01d8a13ff0a738fd9b5c2fbb464c83"},
    {THash_MD5::ClassInfo(), "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72",
     "7707d6ae4e027c70eea2a935c2296f21", "668a72d5ba17f08e62dabcafad6db14b", "b76f11955883b74d68f746bdc98ff130"},
    {THash_SHA1::ClassInfo(), "da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f", nullptr, nullptr},
    {THash_SHA2_224::ClassInfo(), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
     "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67", nullptr, nullptr},
    {THash_SHA2_256::ClassInfo(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", nullptr, nullptr},
    {THash_SHA2_384::ClassInfo(),
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985", nullptr,
     nullptr},
    {THash_SHA2_512::ClassInfo(),
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4741"
     "7a81a538327af927da3e",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
     "e80e2a9ac94fa54ca49f",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49"
     "aa2e4eadb217ad8cc09b",
     nullptr, nullptr},
};

TEST_P(HashPaths, KnownDigestsOneShotAndInPieces) {
  const TBytes million(1000000, 'a');
  for (const auto& k : kKnown) {
    SCOPED_TRACE(StringToUtf8(k.Cls->ClassName()));
    auto h = k.Cls->Create();
    EXPECT_EQ(h->HashSize(), k.Cls->HashSizeOf());
    EXPECT_EQ(Hex(h->ComputeHash(TBytes())), k.Empty);
    EXPECT_EQ(Hex(h->ComputeHash(Ascii("abc"))), k.Abc);
    EXPECT_EQ(Hex(h->ComputeHash(million)), k.MillionA);
    for (size_t piece : {1, 63, 64, 65}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      EXPECT_EQ(Hex(Chunked(*h, million, piece)), k.MillionA);
      EXPECT_EQ(Hex(Chunked(*h, Ascii("abc"), piece)), k.Abc);
    }
    if (k.Len56) {
      EXPECT_EQ(Hex(h->ComputeHash(TBytes(56, 'x'))), k.Len56);
    }
    if (k.Len112) {
      EXPECT_EQ(Hex(h->ComputeHash(TBytes(112, 'y'))), k.Len112);
    }
  }
}

// SHAVS: every message of the short and long files, one-shot and in odd
// pieces, and the Monte Carlo chains.
TEST_P(HashPaths, NistShavsFiles) {
  struct File {
    const char* Name;
    const THashAlgorithmClass* Cls;
  } files[] = {{"SHA1", THash_SHA1::ClassInfo()},
               {"SHA224", THash_SHA2_224::ClassInfo()},
               {"SHA256", THash_SHA2_256::ClassInfo()},
               {"SHA384", THash_SHA2_384::ClassInfo()},
               {"SHA512", THash_SHA2_512::ClassInfo()}};
  int checked = 0;
  for (const auto& f : files) {
    auto h = f.Cls->Create();
    for (const char* kind : {"ShortMsg", "LongMsg"}) {
      std::string name = std::string(f.Name) + kind + ".rsp";
      for (const auto& r : ReadRsp(VectorPath("nist/sha/" + name))) {
        if (!r.Has("Msg")) continue;
        SCOPED_TRACE(name + ":" + std::to_string(r.Line));
        TBytes msg = FromHex(r["Msg"]);
        msg.resize(std::stoul(r["Len"]) / 8);
        EXPECT_EQ(Hex(h->ComputeHash(msg)), r["MD"]);
        if (msg.size() > 100) {
          EXPECT_EQ(Hex(Chunked(*h, msg, 63)), r["MD"]);
          EXPECT_EQ(Hex(Chunked(*h, msg, 65)), r["MD"]);
        }
        ++checked;
      }
    }
    // SHAVS 6.4: MD_i = H(MD_{i-3} || MD_{i-2} || MD_{i-1}), 1000 per output.
    std::string name = std::string(f.Name) + "Monte.rsp";
    TBytes seed;
    for (const auto& r : ReadRsp(VectorPath("nist/sha/" + name))) {
      if (r.Has("Seed")) {
        seed = FromHex(r["Seed"]);
        continue;
      }
      SCOPED_TRACE(name + ":" + std::to_string(r.Line));
      TBytes md[3] = {seed, seed, seed};
      for (int i = 0; i < 1000; ++i) {
        TBytes m = md[0];
        m.insert(m.end(), md[1].begin(), md[1].end());
        m.insert(m.end(), md[2].begin(), md[2].end());
        md[0] = md[1];
        md[1] = md[2];
        md[2] = h->ComputeHash(m);
      }
      seed = md[2];
      EXPECT_EQ(Hex(seed), r["MD"]);
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

// The SHA-384/512 cases below: each digest, and the digest (of the same
// kind) of its digests of the messages msg[:n] for a range of n, where
//   msg = bytes((i*167+13) & 0xff for i in range(size))
struct TSha512FamilyCase {
  const THashAlgorithmClass* Cls;
  const char* DigestOfDigests;
};

TBytes PatternMessage(size_t size) {
  TBytes msg(size);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 167 + 13);
  return msg;
}

// CheckDigestOfDigests: Digest(h, n) for every n in [first, last), hashed
// together, against the case's expected value.
template <class F>
void CheckDigestOfDigests(const TSha512FamilyCase& c, size_t first, size_t last, F digest) {
  SCOPED_TRACE(StringToUtf8(c.Cls->ClassName()));
  auto h = c.Cls->Create();
  auto all = c.Cls->Create();
  for (size_t n = first; n < last; ++n) {
    const TBytes d = digest(*h, n);
    all->TransformBlock(d, 0, static_cast<int32_t>(d.size()));
  }
  all->TransformFinalBlock(TBytes(), 0, 0);
  EXPECT_EQ(Hex(all->Hash()), c.DigestOfDigests);
}

// The last block of SHA-384/512 for every tail length: messages of 0..399
// bytes, one-shot and in 37-byte pieces (which leave bytes of the previous
// block behind the tail in the buffer), padded with one block or, when the
// count does not fit after the marker, two. The expected values are from
// Python's hashlib: H(b"".join(H(msg[:n]).digest() for n in range(400))).
TEST_P(HashPaths, Sha512FamilyEveryTailLength) {
  const TSha512FamilyCase cases[] = {
      {THash_SHA2_384::ClassInfo(),
       "df0aade48d43fab4f63220bee7a3c4b06ffde82a3806fc3f4962a45b252d76243e15d27d3d598b3cc9ef93747aafb2ab"},
      {THash_SHA2_512::ClassInfo(),
       "6b4c173a6df60c83a1cbf8f18631e931bac8fa1a051ceeee8eb3965694e662ef156c2db3d2d5e886f903276af76ebcdc8978f"
       "88e92f176370c54dfcfe736dba0"}};
  const TBytes msg = PatternMessage(400);
  for (const auto& c : cases) {
    CheckDigestOfDigests(c, 0, msg.size(), [&](THashAlgorithm& h, size_t n) {
      const TBytes part(msg.begin(), msg.begin() + static_cast<ptrdiff_t>(n));
      const TBytes d = h.ComputeHash(part);
      EXPECT_EQ(Chunked(h, part, 37), d) << "length " << n;
      return d;
    });
  }
}

// One-shot SHA-384/512 of longer messages, 400..1299 bytes: many pairs of
// blocks, an odd block before the padded end, and the end of one or two
// blocks. The expected values are from Python's hashlib:
// H(b"".join(H(msg[:n]).digest() for n in range(400, 1300))).
TEST_P(HashPaths, Sha512FamilyOneShotLongerMessages) {
  const TSha512FamilyCase cases[] = {
      {THash_SHA2_384::ClassInfo(),
       "006d4da665106b3dea48380383ba4aa71535181223102c57b4cde12f999789f3373a3066a393ab66fa620b7d942f37b7"},
      {THash_SHA2_512::ClassInfo(),
       "c7297df98356a29b41fef1bf845afd8e8ff05e3f56f4e37df7f4087314345aceeeeb337abca2f2baad9d1d783705a136e1577"
       "68a789e207ddb8182a5500dc34a"}};
  const TBytes msg = PatternMessage(1300);
  for (const auto& c : cases) {
    CheckDigestOfDigests(c, 400, msg.size(), [&](THashAlgorithm& h, size_t n) {
      return h.ComputeHash(msg.data(), 0, static_cast<int32_t>(n));
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Crypto, HashPaths,
                         ::testing::Values(TCpuTier::Portable, TCpuTier::Narrow, TCpuTier::Avx2, TCpuTier::Wide),
                         [](const auto& info) { return CpuTierName(info.param); });

TEST(HashAlgorithm, LifeCycleOfIncrementalAndOneShotForms) {
  THash_SHA2_256 h;
  const TBytes abc = Ascii("abc");
  const std::string want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // ComputeHash re-initialises: twice gives the same digest.
  EXPECT_EQ(Hex(h.ComputeHash(abc)), want);
  EXPECT_EQ(Hex(h.ComputeHash(abc)), want);
  EXPECT_EQ(Hex(h.Hash()), want);
  // TransformFinalBlock leaves the digest in Hash, HashSize bytes long.
  h.TransformBlock(abc, 0, 2);
  h.TransformFinalBlock(abc, 2, 1);
  EXPECT_EQ(Hex(h.Hash()), want);
  EXPECT_EQ(h.Hash().size(), 32u);
  // The copying TransformBlock copies to the output and returns the count.
  h.Initialize();
  TBytes out(5, 0);
  EXPECT_EQ(h.TransformBlock(abc, 0, 3, out, 2), 3);
  EXPECT_EQ(Hex(out), "0000616263");
  h.TransformFinalBlock(TBytes(), 0, 0);
  EXPECT_EQ(Hex(h.Hash()), want);
  // Ranges outside the array are refused.
  EXPECT_THROW(h.TransformBlock(abc, 2, 5), Exception);
}

TEST(HashAlgorithm, Md2PadsAWholeBlockAfterSixteenBytes) {
  THash_MD2 h;
  // 16 bytes of input: one full block of sixteen 0x10 is appended.
  EXPECT_EQ(Hex(h.ComputeHash(Ascii("0123456789abcdef"))), "12c8dfa285f14e1af8c5254e7092d0d3");
  EXPECT_EQ(Hex(h.ComputeHash(Ascii("message digest"))), "ab4f496bfb2a530b219ff33031fe06b0");
}

TEST(HashAlgorithm, ClassesReportTheirSizes) {
  EXPECT_EQ(THashAlgorithm::GetHashSize(), 0);
  EXPECT_EQ(THash_MD2::GetHashSize(), 16);
  EXPECT_EQ(THash_MD4::GetHashSize(), 16);
  EXPECT_EQ(THash_MD5::GetHashSize(), 16);
  EXPECT_EQ(THash_SHA1::GetHashSize(), 20);
  EXPECT_EQ(THash_SHA2_224::GetHashSize(), 28);
  EXPECT_EQ(THash_SHA2_256::GetHashSize(), 32);
  EXPECT_EQ(THash_SHA2_384::GetHashSize(), 48);
  EXPECT_EQ(THash_SHA2_512::GetHashSize(), 64);
}

}  // namespace
}  // namespace jvo::test
