// DES, 3DES, Blowfish, CAST-128 and RC4 against their published vectors
// (NIST TMOVS files for DES/3DES; Schneier's, RFC 2144's and the common RC4
// examples), plus the behaviours peculiar to each class.
#include <gtest/gtest.h>

#include <dirent.h>

#include "crypto/blowfish.h"
#include "crypto/cast128.h"
#include "crypto/des.h"
#include "crypto/rc4.h"
#include "crypto_test_util.h"

namespace jvo::test {
namespace {

// Runs the ciphers through their class-info objects, so one loop can cover several algorithms: a
// test picks a ClassInfo(), gets an instance from MakeCipher or Create(), and compares results as
// hex. EcbEncrypt builds a new cipher on each call, so no keystream position passes from one
// comparison to the next; tests about state across calls keep one object instead. The checks cover
// known vectors, equivalent key forms and byte orders, RC4's stream position, and refused keys.
TBytes EcbEncrypt(const TSymmetricAlgorithmClass* cls, const TBytes& key, const TBytes& pt) {
  auto c = MakeCipher(cls, cmECB, key, TBytes());
  return Encrypt(*c, pt);
}

TEST(BlockCiphers, NistTdesFiles) {
  std::vector<std::string> files;
  DIR* d = opendir(VectorPath("nist/tdes").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The length test comes first because n.size() - 4 is unsigned and would wrap for the entries
    // "." and "..", making substr throw.
    if (n.size() > 4 && n.substr(n.size() - 4) == ".rsp") files.push_back(n);
  }
  closedir(d);
  ASSERT_EQ(files.size(), 16u);
  int checked = 0;
  for (const auto& name : files) {
    bool cbc = name.rfind("TCBC", 0) == 0;
    for (const auto& r : ReadRsp(VectorPath("nist/tdes/" + name))) {
      SCOPED_TRACE(name + ":" + std::to_string(r.Line));
      bool encrypt = r.Section == "ENCRYPT";
      TBytes key, pt = FromHex(r["PLAINTEXT"]), ct = FromHex(r["CIPHERTEXT"]);
      TBytes iv = cbc ? FromHex(r["IV"]) : TBytes();
      std::vector<std::pair<const TSymmetricAlgorithmClass*, TBytes>> runs;
      // A KEYs record holds one 8-byte key for all three stages. Encrypt-decrypt-encrypt with
      // equal keys cancels down to single DES, so the same answer is expected from TCipher_1DES
      // with 8 bytes and from TCipher_3DES with those bytes three times, 24 in all.
      if (r.Has("KEYs")) {
        TBytes k = FromHex(r["KEYs"]);
        runs.push_back({TCipher_1DES::ClassInfo(), k});
        TBytes k3 = k;
        k3.insert(k3.end(), k.begin(), k.end());
        k3.insert(k3.end(), k.begin(), k.end());
        runs.push_back({TCipher_3DES::ClassInfo(), k3});
      } else {
        TBytes k1 = FromHex(r["KEY1"]), k2 = FromHex(r["KEY2"]), k3 = FromHex(r["KEY3"]);
        TBytes k = k1;
        k.insert(k.end(), k2.begin(), k2.end());
        // Must run before k3 is appended: at this point k is KEY1 and KEY2, 16 bytes, and
        // push_back stores a copy. With KEY3 equal to KEY1, both key lengths have to give the
        // record's answer.
        if (k3 == k1) runs.push_back({TCipher_3DES::ClassInfo(), k});  // the 16-byte form
        k.insert(k.end(), k3.begin(), k3.end());
        runs.push_back({TCipher_3DES::ClassInfo(), k});
      }
      for (const auto& [cls, k] : runs) {
        auto c = MakeCipher(cls, cbc ? cmCBC : cmECB, k, iv);
        if (encrypt)
          EXPECT_EQ(Hex(Encrypt(*c, pt)), Hex(ct));
        else
          EXPECT_EQ(Hex(Decrypt(*c, ct)), Hex(pt));
        ++checked;
      }
    }
  }
  // Guards against a false pass: if no records were parsed, the loops above would run without
  // checking anything.
  EXPECT_GT(checked, 1500);
}

TEST(BlockCiphers, PublishedSingleBlockVectors) {
  struct Case {
    const TSymmetricAlgorithmClass* Cls;
    const char *Key, *Pt, *Ct;
  } cases[] = {
      {TCipher_1DES::ClassInfo(), "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {TCipher_Blowfish::ClassInfo(), "0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {TCipher_Blowfish::ClassInfo(), "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {TCipher_Blowfish::ClassInfo(), "0123456789abcdeffedcba9876543210", "0123456789abcdef", "2fa4107fb809c976"},
      // RFC 2144, B.1: 128-, 80- and 40-bit keys.
      {TCipher_Cast128::ClassInfo(), "0123456712345678234567893456789a", "0123456789abcdef", "238b4fe5847e44b2"},
      {TCipher_Cast128::ClassInfo(), "01234567123456782345", "0123456789abcdef", "eb6a711a2c02271b"},
      {TCipher_Cast128::ClassInfo(), "0123456712", "0123456789abcdef", "7ac816d16e9b302e"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Key) + " " + StringToUtf8(k.Cls->ClassName()));
    EXPECT_EQ(Hex(EcbEncrypt(k.Cls, FromHex(k.Key), FromHex(k.Pt))), k.Ct);
    auto c = MakeCipher(k.Cls, cmECB, FromHex(k.Key), TBytes());
    EXPECT_EQ(Hex(Decrypt(*c, FromHex(k.Ct))), k.Pt);
  }
}

TEST(BlockCiphers, Cast128RoundsFollowKeyLength) {
  TCipher_Cast128 c;
  // Ten bytes is the longest key that gets 12 rounds, eleven the shortest that gets 16. Reusing
  // one object shows that SetKey recomputes the count.
  c.SetKey(TBytes(10, 1));
  EXPECT_EQ(c.Rounds(), 12);
  c.SetKey(TBytes(11, 1));
  EXPECT_EQ(c.Rounds(), 16);
}

TEST(BlockCiphers, TripleDesShortKeyIsK1K2K1) {
  Rng rng(3);
  TBytes k1 = rng.Bytes(8), k2 = rng.Bytes(8), pt = rng.Bytes(64);
  TBytes short16 = k1, long24;
  short16.insert(short16.end(), k2.begin(), k2.end());
  long24 = short16;
  long24.insert(long24.end(), k1.begin(), k1.end());
  EXPECT_EQ(Hex(EcbEncrypt(TCipher_3DES::ClassInfo(), short16, pt)),
            Hex(EcbEncrypt(TCipher_3DES::ClassInfo(), long24, pt)));
}

TEST(BlockCiphers, BlowfishLittleEndianIsByteReversedHalves) {
  Rng rng(4);
  TBytes key = rng.Bytes(16), pt = rng.Bytes(8);
  auto rev = [](TBytes b) {  // reverse each 4-byte half
    std::reverse(b.begin(), b.begin() + 4);
    std::reverse(b.begin() + 4, b.end());
    return b;
  };
  // A block 01 02 03 04 05 06 07 08 enters the LE cipher as 04 03 02 01 08 07 06 05, and its
  // output is the big-endian result with each half reversed. Both classes get the same key bytes;
  // only the data words differ in byte order.
  EXPECT_EQ(Hex(EcbEncrypt(TCipher_BlowfishLE::ClassInfo(), key, rev(pt))),
            Hex(rev(EcbEncrypt(TCipher_Blowfish::ClassInfo(), key, pt))));
}

TEST(BlockCiphers, BcryptExpansionArguments) {
  TCipher_BlowfishLE c;
  try {
    c.InitEx(Ascii("key"), TBytes(6, 1));
    ADD_FAILURE() << "6-byte salt accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid Initialization Vector");
  }
  EXPECT_THROW(c.InitEx(Ascii("key"), TBytes()), Exception);
  // The salt is a valid 16 bytes here, so the empty key is what fails, as EZeroDivide. None of the
  // three refused calls may leave the object initialized.
  EXPECT_THROW(c.InitEx(TBytes(), TBytes(16, 1)), EZeroDivide);
  EXPECT_FALSE(c.Initialized());
  c.InitEx(Ascii("key"), TBytes(16, 1));
  EXPECT_TRUE(c.Initialized());
  c.InitEx(Ascii("salt"));
}

TEST(BlockCiphers, Rc4StreamAcrossCallsAndRewind) {
  EXPECT_EQ(Hex(EcbEncrypt(TCipher_RC4::ClassInfo(), Ascii("Secret"), Ascii("Attack at dawn"))),
            "45a01f645fc35b383552544b9bf5");
  // Encrypting zeros yields the raw keystream. The 3-byte output must be the start of the 40-byte
  // one, and 3 bytes are 6 hex digits.
  EXPECT_EQ(Hex(EcbEncrypt(TCipher_RC4::ClassInfo(), Ascii("Keyyy"), TBytes(3, 0))),
            Hex(EcbEncrypt(TCipher_RC4::ClassInfo(), Ascii("Keyyy"), TBytes(40, 0))).substr(0, 6));
  Rng rng(5);
  TBytes key = rng.Bytes(16), data = rng.Bytes(40);
  TBytes whole = EcbEncrypt(TCipher_RC4::ClassInfo(), key, data);
  auto c = MakeCipher(TCipher_RC4::ClassInfo(), cmECB, key, TBytes());
  TBytes split = data;
  c->EncodeBuffer(split.data(), split.data(), 32);
  c->EncodeBuffer(split.data() + 32, split.data() + 32, 8);
  EXPECT_EQ(Hex(split), Hex(whole));
  // CodeBuffer continues the stream, then rewinds: the next call starts the
  // keystream again from its beginning.
  TBytes a = data, b = data, e = data;
  // The two EncodeBuffer calls used keystream bytes 0 to 39, so a is coded with bytes 40 to 79 and
  // can't match. The rewind after it lets b match, and the one after b does the same for e.
  c->CodeBuffer(a.data(), 40);
  EXPECT_NE(Hex(a), Hex(whole));
  c->CodeBuffer(b.data(), 40);
  EXPECT_EQ(Hex(b), Hex(whole));
  c->EncodeBuffer(e.data(), e.data(), 40);
  EXPECT_EQ(Hex(e), Hex(whole));
  EXPECT_EQ(c->GetBlockSize(), 1);
  EXPECT_EQ(c->BlockSize(), 32);
}

TEST(BlockCiphers, IllegalKeyLengthsFailBeforeAnySchedule) {
  struct Case {
    const TSymmetricAlgorithmClass* Cls;
    size_t Len;
    const char16_t* Message;
  } cases[] = {
      {TCipher_1DES::ClassInfo(), 7, u"Length from Encryption key is invalid.\r\nKeysize for TCipher_1DES must be 8-8 bytes"},
      {TCipher_Cast128::ClassInfo(), 4,
       u"Length from Encryption key is invalid.\r\nKeysize for TCipher_Cast128 must be 5-16 bytes"},
      {TCipher_RC4::ClassInfo(), 3, u"Length from Encryption key is invalid.\r\nKeysize for TCipher_RC4 must be 5-256 bytes"},
      {TCipher_3DES::ClassInfo(), 8, u"Length from Encryption key is invalid.\r\nKeysize for TCipher_3DES must be 16-24 bytes"},
      {TCipher_Blowfish::ClassInfo(), 57,
       u"Length from Encryption key is invalid.\r\nKeysize for TCipher_Blowfish must be 4-56 bytes"},
  };
  for (const auto& k : cases) {
    auto c = k.Cls->Create();
    // A legal key goes in first, so the later Initialized() check proves that a refused key clears
    // existing state, and not merely that none was ever set.
    c->SetKey(TBytes(k.Cls == TCipher_RC4::ClassInfo() ? 16 : c->KeySize(), 1));
    ASSERT_TRUE(c->Initialized());
    try {
      c->SetKey(TBytes(k.Len, 1));
      ADD_FAILURE() << "accepted " << k.Len;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), k.Message);
    }
    EXPECT_FALSE(c->Initialized()) << "a failed key check leaves the object wiped";
  }
}

TEST(BlockCiphers, NewObjectsReportTheirSizes) {
  struct Case {
    const TSymmetricAlgorithmClass* Cls;
    int32_t KeySize, BlockSize;
  } cases[] = {{TCipher_Blowfish::ClassInfo(), 56, 8}, {TCipher_1DES::ClassInfo(), 8, 8},
               {TCipher_3DES::ClassInfo(), 24, 8},     {TCipher_Cast128::ClassInfo(), 16, 8},
               {TCipher_RC4::ClassInfo(), 256, 32}};
  for (const auto& k : cases) {
    auto c = k.Cls->Create();
    int32_t block = 0, user = 0;
    TKeySizes sizes;
    k.Cls->GetCipherInfo(block, user, sizes);
    EXPECT_EQ(block, k.BlockSize);
    // MaxSize is in bits and KeySize in bytes: Blowfish's 448 bits become 56. A new object
    // therefore reports its largest legal key before any key is set.
    EXPECT_EQ(sizes.MaxSize / 8, k.KeySize);
    EXPECT_EQ(c->ClassName(), k.Cls->ClassName());
    EXPECT_EQ(c->KeySize(), k.KeySize);
    EXPECT_EQ(c->BlockSize(), k.BlockSize);
    // CBC is the starting mode for all five, RC4 included, so code that wants ECB has to set it.
    EXPECT_EQ(c->Mode(), cmCBC);
    EXPECT_FALSE(c->Initialized());
  }
}

}  // namespace
}  // namespace jvo::test
