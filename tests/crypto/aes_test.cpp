// AES against the published vectors: NIST CAVP (AESAVS KAT, MMT and Monte
// Carlo for ECB and CBC), SP 800-38A F.5 (CTR), Wycheproof (CBC with PKCS#5
// padding, GCM). Every set runs through the portable path and, where the CPU
// has them, the AES-NI / PCLMULQDQ path (Narrow) and the VAES / VPCLMULQDQ
// path on 512-bit registers (Wide).
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/aes.h"
#include "crypto/cpu_features.h"
#include "crypto_test_util.h"

namespace jvo::test {
namespace {

// Which accelerated code a tier runs on this CPU, for NoteCpuPath.
void NoteAesTier(TCpuTier tier) {
  if (tier == TCpuTier::Wide)
    NoteCpuPath(false, "VAES and VPCLMULQDQ on 512-bit registers", CpuHasVaes512());
  else
    NoteCpuPath(tier == TCpuTier::Portable, "AES-NI and PCLMULQDQ", CpuHasAesNi() && CpuHasPclmul());
}

class AesPaths : public ::testing::TestWithParam<TCpuTier> {
 protected:
  void SetUp() override { NoteAesTier(GetParam()); }
  CpuPath path{GetParam()};
};

std::vector<std::string> AesRspFiles() {
  std::vector<std::string> files;
  DIR* d = opendir(VectorPath("nist/aes").c_str());
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".rsp") files.push_back(n);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

TBytes McEcb(TSymmetricAlgorithm& c, TBytes text, bool encrypt) {
  for (int j = 0; j < 1000; ++j) text = encrypt ? Encrypt(c, text) : Decrypt(c, text);
  return text;
}

// AESAVS 6.4.2 (CBC Monte Carlo): the engine carries the chain; the next
// input is the output two steps back (the IV for the first step).
TBytes McCbc(TSymmetricAlgorithm& c, const TBytes& iv, TBytes in, bool encrypt) {
  TBytes prev = iv, out;
  for (int j = 0; j < 1000; ++j) {
    out = encrypt ? Encrypt(c, in) : Decrypt(c, in);
    in = prev;
    prev = out;
  }
  return out;
}

TEST_P(AesPaths, NistEcbAndCbcFiles) {
  auto files = AesRspFiles();
  ASSERT_GE(files.size(), 30u) << "vector files missing";
  int checked = 0;
  for (const auto& name : files) {
    bool cbc = name.rfind("CBC", 0) == 0;
    bool mct = name.find("MCT") != std::string::npos;
    for (const auto& r : ReadRsp(VectorPath("nist/aes/" + name))) {
      SCOPED_TRACE(name + ":" + std::to_string(r.Line));
      bool encrypt = r.Section == "ENCRYPT";
      TBytes key = FromHex(r["KEY"]);
      TBytes iv = cbc ? FromHex(r["IV"]) : TBytes();
      TBytes pt = FromHex(r["PLAINTEXT"]), ct = FromHex(r["CIPHERTEXT"]);
      auto c = MakeCipher(TCipher_Rijndael::ClassInfo(), cbc ? cmCBC : cmECB, key, iv);
      if (mct) {
        TBytes got = cbc ? McCbc(*c, iv, encrypt ? pt : ct, encrypt) : McEcb(*c, encrypt ? pt : ct, encrypt);
        EXPECT_EQ(Hex(got), Hex(encrypt ? ct : pt));
      } else if (encrypt) {
        EXPECT_EQ(Hex(Encrypt(*c, pt)), Hex(ct));
      } else {
        EXPECT_EQ(Hex(Decrypt(*c, ct)), Hex(pt));
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

// The SP 800-38A CTR examples as printed in AES_CTR.txt.
TEST_P(AesPaths, Sp80038aCtrExamples) {
  std::ifstream in(VectorPath("nist/aes/AES_CTR.txt"));
  ASSERT_TRUE(in) << "AES_CTR.txt missing";
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto hexRun = [&](size_t i) {  // hex lines from i until a non-hex line
    std::string h;
    for (; i < lines.size(); ++i) {
      std::string l;
      for (char ch : lines[i])
        if (ch != ' ' && ch != '\r') l += ch;
      if (l.empty() || l.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) break;
      h += l;
    }
    return FromHex(h);
  };
  TBytes counter;
  int sections = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Initial Counter is", 0) == 0) counter = hexRun(i + 1);
    if (lines[i].rfind("CTR-AES", 0) != 0 || lines[i].find("(Encryption)") == std::string::npos) continue;
    SCOPED_TRACE("AES_CTR.txt:" + std::to_string(i + 1));
    TBytes key, pt, ct;
    for (size_t j = i + 1; j < lines.size() && lines[j].rfind("CTR-AES", 0) != 0; ++j) {
      if (lines[j].rfind("Key is", 0) == 0) key = hexRun(j + 1);
      if (lines[j].rfind("Plaintext is", 0) == 0 && pt.empty()) pt = hexRun(j + 1);
      // The printed "Ciphertext is" blocks are broken up by page furniture;
      // the per-block "Text-Out" lines are clean.
      if (lines[j].rfind("Text-Out", 0) == 0) {
        std::string h;
        for (char ch : lines[j].substr(8))
          if (isxdigit(static_cast<unsigned char>(ch))) h += ch;
        TBytes b = FromHex(h);
        ct.insert(ct.end(), b.begin(), b.end());
      }
    }
    ASSERT_EQ(pt.size(), 64u);
    ASSERT_EQ(ct.size(), 64u);
    auto c = MakeCipher(TCipher_Rijndael::ClassInfo(), cmCTR, key, counter);
    EXPECT_EQ(Hex(Encrypt(*c, pt)), Hex(ct));
    // Decryption is the same operation; in pieces of 5 bytes the counter
    // advances per call, so only whole-block pieces reproduce the stream.
    auto d = MakeCipher(TCipher_Rijndael::ClassInfo(), cmCTR, key, counter);
    TBytes back = ct;
    d->DecodeBuffer(back.data(), back.data(), 16);
    d->DecodeBuffer(back.data() + 16, back.data() + 16, 48);
    EXPECT_EQ(Hex(back), Hex(pt));
    ++sections;
  }
  EXPECT_EQ(sections, 3);
}

nlohmann::json LoadJson(const std::string& name) {
  std::ifstream in(VectorPath("wycheproof/" + name));
  if (!in) throw std::runtime_error("missing " + name);
  return nlohmann::json::parse(in);
}

TEST_P(AesPaths, WycheproofCbcPkcs5) {
  auto j = LoadJson("aes_cbc_pkcs5_test.json");
  int checked = 0;
  for (const auto& g : j["testGroups"])
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("aes_cbc_pkcs5 tcId " + std::to_string(t["tcId"].get<int>()));
      TBytes key = FromHex(t["key"]), iv = FromHex(t["iv"]), msg = FromHex(t["msg"]), ct = FromHex(t["ct"]);
      bool valid = t["result"] == "valid";
      // The cipher adds no padding: the caller pads (PKCS#7) and checks it.
      auto d = MakeCipher(TCipher_Rijndael::ClassInfo(), cmCBC, key, iv);
      bool ok = false;
      if (ct.size() % 16 == 0 && !ct.empty()) {
        TBytes pt = Decrypt(*d, ct);
        uint8_t pad = pt.back();
        ok = pad >= 1 && pad <= 16;
        for (size_t i = 0; ok && i < pad; ++i) ok = pt[pt.size() - 1 - i] == pad;
        if (ok) pt.resize(pt.size() - pad);
        if (valid) {
          EXPECT_EQ(Hex(pt), Hex(msg));
        }
      }
      EXPECT_EQ(ok, valid);
      if (valid) {
        TBytes padded = msg;
        uint8_t pad = static_cast<uint8_t>(16 - msg.size() % 16);
        padded.insert(padded.end(), pad, pad);
        auto e = MakeCipher(TCipher_Rijndael::ClassInfo(), cmCBC, key, iv);
        EXPECT_EQ(Hex(Encrypt(*e, padded)), Hex(ct));
      }
      ++checked;
    }
  EXPECT_GT(checked, 100);
}

// Wycheproof GCM: IVs of 1..16 bytes (the cipher's IV is at most one block;
// longer IVs are refused with "Invalid Initialization Vector"), 16-byte
// tags; forged tags and ciphertexts are rejected without releasing
// plaintext.
TEST_P(AesPaths, WycheproofGcm) {
  auto j = LoadJson("aes_gcm_test.json");
  int checked = 0, rejected = 0;
  for (const auto& g : j["testGroups"])
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("aes_gcm tcId " + std::to_string(t["tcId"].get<int>()));
      TBytes key = FromHex(t["key"]), iv = FromHex(t["iv"]), aad = FromHex(t["aad"]);
      TBytes msg = FromHex(t["msg"]), ct = FromHex(t["ct"]), tag = FromHex(t["tag"]);
      bool valid = t["result"] == "valid";
      std::shared_ptr<TSymmetricAlgorithm> c = TCipher_Rijndael::ClassInfo()->Create();
      c->SetMode(cmGCM);
      c->SetKey(key);
      if (iv.empty() || iv.size() > 16) {
        EXPECT_THROW(c->SetIVValue(iv), Exception);
        continue;
      }
      c->SetIVValue(iv);
      c->SetAAD(aad);
      if (valid) {
        TBytes out = Encrypt(*c, msg);
        EXPECT_EQ(Hex(out), Hex(ct));
        EXPECT_EQ(Hex(c->GetTag()), Hex(tag));
      }
      c->SetIVValue(iv);
      c->SetReceivedTag(tag, 0, static_cast<int32_t>(tag.size()));
      TBytes buf = ct;
      if (valid) {
        c->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size()));
        EXPECT_EQ(Hex(buf), Hex(msg));
      } else {
        try {
          c->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size()));
          ADD_FAILURE() << "forgery accepted";
        } catch (const Exception& e) {
          EXPECT_EQ(e.Message(), u"Encrypted data is corrupt");
          EXPECT_EQ(Hex(buf), Hex(ct)) << "plaintext released on a tag failure";
          ++rejected;
        }
      }
      ++checked;
    }
  EXPECT_GT(checked, 150);
  EXPECT_GT(rejected, 20);
}

// SP 800-38D test cases 1-4 (AES-128, 12-byte IV): empty plaintext and
// AAD, one zero block, four blocks, and a partial block with AAD.
TEST_P(AesPaths, Sp80038dGcmCases) {
  struct Case {
    const char *key, *iv, *aad, *pt, *ct, *tag;
  } cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
       "aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b39"
       "6a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
       "aa0de657ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b39"
       "6a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tag);
    auto c = MakeCipher(TCipher_Rijndael::ClassInfo(), cmGCM, FromHex(k.key), FromHex(k.iv));
    c->SetAAD(FromHex(k.aad));
    EXPECT_EQ(Hex(Encrypt(*c, FromHex(k.pt))), k.ct);
    EXPECT_EQ(Hex(c->GetTag()), k.tag);
  }
}

INSTANTIATE_TEST_SUITE_P(Crypto, AesPaths, ::testing::ValuesIn(kCpuTiers),
                         [](const auto& info) { return CpuTierName(info.param); });

// The paths agree on random keys, lengths and every mode (chunked calls
// included), so a fault that the fixed vectors miss in one path shows. The
// lengths reach past the widest step (32 blocks) with every remainder.
TEST(AesPathsAgree, RandomInputsAllModes) {
  NoteAesTier(TCpuTier::Wide);
  Rng rng(7);
  for (int round = 0; round < 60; ++round) {
    size_t keyLen = 16 + 8 * rng.Below(3);
    TBytes key = rng.Bytes(keyLen), iv = rng.Bytes(round % 5 == 0 ? 7 : 16);
    TBytes data = rng.Bytes(round % 3 == 0 ? 512 + rng.Below(1200) : rng.Below(700));
    for (TCipherMode mode : {cmECB, cmCBC, cmCTR, cmGCM}) {
      if (mode != cmGCM && iv.size() != 16) continue;
      SCOPED_TRACE("round " + std::to_string(round) + " mode " + std::to_string(mode));
      TBytes out[3], tag[3];
      const TBytes aad = rng.Bytes(rng.Below(40));
      for (TCpuTier tier : kCpuTiers) {
        const int p = static_cast<int>(tier);
        CpuPath path(tier);
        auto c = MakeCipher(TCipher_Rijndael::ClassInfo(), mode, key, iv);
        c->SetAAD(aad);
        TBytes buf = data;
        size_t chunk = mode == cmGCM ? buf.size() : 64 + 16 * (round % 40);
        if (mode == cmECB) buf.resize(buf.size() / 16 * 16);
        for (size_t off = 0; off < buf.size(); off += chunk)
          c->EncodeBuffer(buf.data() + off, buf.data() + off, static_cast<int32_t>(std::min(chunk, buf.size() - off)));
        if (mode == cmGCM && buf.empty()) {
          c->EncodeBuffer(buf.data(), buf.data(), 0);
        }
        out[p] = buf;
        if (mode == cmGCM) {
          tag[p] = c->GetTag();
        }
        // Back again on the same path (the CBC decryption and the one-pass
        // GCM decryption are routines of their own).
        auto d = MakeCipher(TCipher_Rijndael::ClassInfo(), mode, key, iv);
        d->SetAAD(aad);
        if (mode == cmGCM) d->SetReceivedTag(tag[p], 0, 16);
        for (size_t off = 0; off < buf.size(); off += chunk)
          d->DecodeBuffer(buf.data() + off, buf.data() + off, static_cast<int32_t>(std::min(chunk, buf.size() - off)));
        EXPECT_EQ(Hex(buf), Hex(mode == cmECB ? TBytes(data.begin(), data.begin() + buf.size()) : data))
            << CpuTierName(tier);
      }
      EXPECT_EQ(Hex(out[0]), Hex(out[1]));
      EXPECT_EQ(Hex(tag[0]), Hex(tag[1]));
      EXPECT_EQ(Hex(out[0]), Hex(out[2]));
      EXPECT_EQ(Hex(tag[0]), Hex(tag[2]));
    }
  }
}

// A long GCM message with a wrong tag, on every path: the error, and the
// buffer holds the ciphertext again (the one-pass routines decrypt before
// the tag is known and must put it back).
TEST(AesPathsAgree, GcmForgeryLeavesTheCiphertext) {
  Rng rng(11);
  const TBytes key = rng.Bytes(32), iv = rng.Bytes(12), aad = rng.Bytes(13);
  for (size_t len : {16u * 16, 16u * 40 + 5, 16384u}) {
    for (TCpuTier tier : kCpuTiers) {
      SCOPED_TRACE(std::string(CpuTierName(tier)) + " length " + std::to_string(len));
      CpuPath path(tier);
      auto e = MakeCipher(TCipher_Rijndael::ClassInfo(), cmGCM, key, iv);
      e->SetAAD(aad);
      const TBytes data = rng.Bytes(len);
      const TBytes ct = Encrypt(*e, data);
      TBytes tag = e->GetTag();
      tag[15] ^= 0x80;
      auto d = MakeCipher(TCipher_Rijndael::ClassInfo(), cmGCM, key, iv);
      d->SetAAD(aad);
      d->SetReceivedTag(tag, 0, 16);
      TBytes buf = ct;
      EXPECT_THROW(d->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size())), Exception);
      EXPECT_EQ(Hex(buf), Hex(ct));
      // The same object with the right tag then decrypts.
      tag[15] ^= 0x80;
      d->SetIVValue(iv);
      d->SetReceivedTag(tag, 0, 16);
      d->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size()));
      EXPECT_EQ(Hex(buf), Hex(data));
    }
  }
}

}  // namespace
}  // namespace jvo::test
