// HMAC: NIST HMACVS and Wycheproof vectors for SHA-1/224/256/384/512,
// RFC 2202/4231 cases, the key-length edges and the keyed-hash life cycle.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/cpu_features.h"
#include "crypto/hmac.h"
#include "crypto/md2.h"
#include "crypto/md5.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "crypto_test_util.h"

namespace jvo::test {
namespace {

// Checks keyed-hash results against published vectors, fixed digests and the construction rebuilt
// from plain digests. The vector suites go through Mac, which wraps a newly created digest in a
// fresh THMAC for one message, and ShaBySize turns a digest length in bytes into the class to
// create. Those suites run twice, with the CPU path set by the test parameter. The last two tests
// keep one THMAC across several messages, so state left from one message would show as a wrong
// digest in the next.
std::unique_ptr<THashAlgorithm> NewHash(const THashAlgorithmClass* cls) { return cls->Create(); }

TBytes Mac(const THashAlgorithmClass* cls, const TBytes& key, const TBytes& msg) {
  THMAC h(NewHash(cls), key);
  return h.ComputeHash(msg);
}

// A size without a case falls to SHA-512, which is how 64 is served; an unexpected size would
// raise no error here but show up as a digest mismatch in the caller.
const THashAlgorithmClass* ShaBySize(int size) {
  switch (size) {
    case 20:
      return THash_SHA1::ClassInfo();
    case 28:
      return THash_SHA2_224::ClassInfo();
    case 32:
      return THash_SHA2_256::ClassInfo();
    case 48:
      return THash_SHA2_384::ClassInfo();
    default:
      return THash_SHA2_512::ClassInfo();
  }
}

class HmacPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { NoteCpuPath(GetParam(), "the SHA extensions", CpuHasShaNi()); }
  // Built together with the fixture, so the path is chosen before SetUp and the test body run.
  CpuPath path{GetParam()};
};

TEST_P(HmacPaths, NistHmacvs) {
  int checked = 0;
  for (const auto& r : ReadRsp(VectorPath("nist/hmac/HMAC.rsp"))) {
    SCOPED_TRACE("HMAC.rsp:" + std::to_string(r.Line));
    // The digest length is the number after the equals sign: L=32 gives 32, and stoi stops at
    // whatever follows the digits.
    int size = std::stoi(r.Section.substr(r.Section.find('=') + 1));
    TBytes mac = Mac(ShaBySize(size), FromHex(r["Key"]), FromHex(r["Msg"]));
    // Tlen counts bytes, and a shortened tag is the front of the full digest: a Tlen of 10 with
    // SHA-1 keeps the first 10 of 20 bytes.
    mac.resize(std::stoul(r["Tlen"]));
    EXPECT_EQ(Hex(mac), r["Mac"]);
    ++checked;
  }
  // Without this a vector file that yields no records would pass, because the loop would compare
  // nothing.
  EXPECT_GT(checked, 300);
}

TEST_P(HmacPaths, Wycheproof) {
  struct File {
    const char* Name;
    int Size;
  } files[] = {{"hmac_sha1_test.json", 20},
               {"hmac_sha256_test.json", 32},
               {"hmac_sha384_test.json", 48},
               {"hmac_sha512_test.json", 64}};
  for (const auto& f : files) {
    std::ifstream in(VectorPath(std::string("wycheproof/") + f.Name));
    ASSERT_TRUE(in) << f.Name;
    auto j = nlohmann::json::parse(in);
    for (const auto& g : j["testGroups"]) {
      // Tag sizes are given in bits here: 128 becomes 16 bytes.
      size_t tagBytes = g["tagSize"].get<size_t>() / 8;
      for (const auto& t : g["tests"]) {
        SCOPED_TRACE(std::string(f.Name) + " tcId " + std::to_string(t["tcId"].get<int>()));
        TBytes mac = Mac(ShaBySize(f.Size), FromHex(t["key"]), FromHex(t["msg"]));
        mac.resize(tagBytes);
        // Works both ways: a valid vector must match, and one with another result must differ, so
        // a tag that matches where it should not fails too.
        EXPECT_EQ(Hex(mac) == t["tag"].get<std::string>(), t["result"] == "valid");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Crypto, HmacPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Portable" : "Accelerated"; });

TEST(Hmac, RfcCasesAndKeyLengthEdges) {
  // RFC 2202 test case 1 (MD5) and RFC 4231 test case 6 (131-byte key,
  // hashed first).
  EXPECT_EQ(Hex(Mac(THash_MD5::ClassInfo(), TBytes(16, 0x0b), Ascii("Hi There"))),
            "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(Hex(Mac(THash_SHA2_256::ClassInfo(), TBytes(131, 0xaa),
                    Ascii("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // A key of exactly the block is used as it is; one byte more is hashed
  // (values from Python's hmac).
  EXPECT_EQ(Hex(Mac(THash_SHA1::ClassInfo(), TBytes(64, 'k'), TBytes())), "b6b10bf17b16d7347adb5e4149102761dbb3bcbd");
  EXPECT_EQ(Hex(Mac(THash_SHA1::ClassInfo(), TBytes(65, 'k'), TBytes())), "52b70f513f87ea4feaf119af1cdc8097107b3837");
  // HMAC-MD2 with MD2's 16-byte block (value from pycryptodome).
  THMAC md2(NewHash(THash_MD2::ClassInfo()), Ascii("key"));
  EXPECT_EQ(md2.BlockSize(), 16);
  EXPECT_EQ(Hex(md2.ComputeHash(Ascii("The quick brown fox"))), "7533ee1790955a417a36c34e987bf33f");
  // SHA-384 gives 48 bytes but works on the 128-byte blocks of SHA-512, so the block size cannot
  // be derived from the digest size. The key is empty, which the constructor must accept.
  THMAC s384(NewHash(THash_SHA2_384::ClassInfo()), TBytes());
  EXPECT_EQ(s384.BlockSize(), 128);
  EXPECT_EQ(s384.HashSize(), 48);
}

TEST(Hmac, EmptyMessageIsHashOfOuterPadAndInnerPadDigest) {
  TBytes key = Ascii("secret");
  TBytes ipad(64, 0x36), opad(64, 0x5c);
  // Only the first 6 bytes of each pad change: the key is filled up to 64 bytes with zeros, and
  // XOR with zero leaves the pad byte as it is.
  for (size_t i = 0; i < key.size(); ++i) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
  THash_SHA2_256 h;
  TBytes inner = h.ComputeHash(ipad);
  // The outer input is the 64-byte pad followed by the 32-byte inner digest, 96 bytes in all.
  opad.insert(opad.end(), inner.begin(), inner.end());
  EXPECT_EQ(Hex(Mac(THash_SHA2_256::ClassInfo(), key, TBytes())), Hex(h.ComputeHash(opad)));
}

// One MAC object serves many messages, starting each from the hashed key
// blocks it kept: every digest, key lengths around the block, messages
// around the block edges, one of them fed in pieces. Each must equal the
// construction H(opad || H(ipad || m)) done with the plain digest.
TEST(Hmac, ReusedObjectMatchesPlainConstruction) {
  const THashAlgorithmClass* digests[] = {THash_MD5::ClassInfo(),      THash_SHA1::ClassInfo(),
                                          THash_SHA2_224::ClassInfo(), THash_SHA2_256::ClassInfo(),
                                          THash_SHA2_384::ClassInfo(), THash_SHA2_512::ClassInfo()};
  for (const auto* cls : digests) {
    // Holds for the digests listed above: those of up to 32 bytes use 64-byte blocks, the 48 and
    // 64-byte ones 128.
    const size_t block = cls->HashSizeOf() <= 32 ? 64 : 128;
    for (size_t keyLen : {size_t(0), size_t(20), block, block + 1}) {
      TBytes key(keyLen);
      for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<uint8_t>(7 * i + 1);
      // Brings the key to exactly one block: with SHA-1 a 65-byte key becomes its 20-byte digest
      // and then 44 zeros, while an empty key becomes all zeros.
      TBytes k = keyLen > block ? NewHash(cls)->ComputeHash(key) : key;
      k.resize(block, 0);
      THMAC mac(NewHash(cls), key);
      // With 64-byte blocks, block - 9 is 55, the longest message whose 0x80 byte and 8-byte
      // length still fit the same block; with 128-byte blocks it is 119, where the 16-byte length
      // runs into a further block.
      for (size_t len : {size_t(0), size_t(1), block - 9, block, block + 1, 2 * block + 17, size_t(1000)}) {
        SCOPED_TRACE(StringToUtf8(cls->ClassName()) + " key " + std::to_string(keyLen) + " message " +
                     std::to_string(len));
        TBytes msg(len);
        for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i * 13 + keyLen);
        TBytes inner(block), outer(block);
        for (size_t i = 0; i < block; ++i) {
          inner[i] = k[i] ^ 0x36;
          outer[i] = k[i] ^ 0x5c;
        }
        inner.insert(inner.end(), msg.begin(), msg.end());
        const TBytes innerDigest = NewHash(cls)->ComputeHash(inner);
        outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
        const std::string want = Hex(NewHash(cls)->ComputeHash(outer));
        EXPECT_EQ(Hex(mac.ComputeHash(msg)), want);
        // The same message in two pieces, then once more in one.
        const int32_t half = static_cast<int32_t>(len / 2);
        mac.TransformBlock(msg, 0, half);
        mac.TransformFinalBlock(msg, half, static_cast<int32_t>(len) - half);
        EXPECT_EQ(Hex(mac.Hash()), want);
        mac.Initialize();
        EXPECT_EQ(Hex(mac.ComputeHash(msg)), want);
      }
    }
  }
}

TEST(Hmac, LifeCycleAndErrors) {
  THMAC h(std::make_unique<THash_SHA2_256>(), Ascii("key"));
  TBytes msg = Ascii("The quick brown fox jumps over the lazy dog");
  const std::string want = "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";
  EXPECT_EQ(Hex(h.ComputeHash(msg)), want);
  EXPECT_EQ(Hex(h.ComputeHash(msg)), want) << "ComputeHash twice";
  // Incremental; the key cannot change while a message is fed.
  h.TransformBlock(msg, 0, 10);
  try {
    // The refused call must also leave the running message intact, since the digest finished below
    // still has to equal the one for the first key.
    h.SetKey(Ascii("other"));
    ADD_FAILURE() << "key changed mid-message";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Hash key cannot be changed after the first write to the stream");
  }
  h.TransformFinalBlock(msg, 10, static_cast<int32_t>(msg.size()) - 10);
  EXPECT_EQ(Hex(h.Hash()), want);
  h.Initialize();
  EXPECT_EQ(Hex(h.ComputeHash(msg)), want);
  try {
    THMAC bad(nullptr, Ascii("key"));
    ADD_FAILURE() << "no digest accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid input arguments");
  }
}

}  // namespace
}  // namespace jvo::test
