// Stored blobs, key packets and the file contents of keys, certificates and
// revocation lists.
#include "pki/storage_coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "key_test_util.h"
#include "pki/ec_curve.h"
#include "pki/key_formats.h"
#include "pki/packet_io.h"
#include "pki/storage_user.h"
#include "pki/x509_certificate.h"
#include "pki/x509_crl.h"
#include "pki/algorithm_support.h"
#include "rtl/ustring.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

TBytes Payload(size_t n) {
  TBytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

TBytes BytesOfText(const std::string& s) { return TBytes(s.begin(), s.end()); }

uint8_t CurveByName(const std::u16string& name) {
  for (int i = 0; i < kCurveCount; ++i)
    if (name == CurveParameters(static_cast<TScECName>(i)).CurveName) return static_cast<uint8_t>(i);
  throw std::runtime_error("no curve");
}

// Blob builds a blob by hand: tag, then the Base64 text of Body.
TBytes Blob(const std::string& tag, const TBytes& body) { return BytesOfText(tag + keys::Base64Encode(body)); }

TEST(StoredBlob, RoundTripsAndLayout) {
  struct Case {
    TScSymmetricAlgorithm Cipher;
    const char16_t* Password;
    size_t Size;
  };
  const Case cases[] = {
      {saTripleDES_cbc, u"", 5},         {saTripleDES_cbc, u"secret", 5},  {saTripleDES_cbc, u"secret", 16},
      {saAES128_cbc, u"p", 33},          {saAES256_cbc, u"long password", 300},
      {saAES192_cbc, u"\u00e9t\u00e9", 17}, {saBlowfish_cbc, u"x", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Cipher << " " << c.Size);
    const String pass(c.Password);
    const TBytes payload = Payload(c.Size);
    const std::string text = EncodeStoredBlob(payload, c.Cipher, pass);
    EXPECT_EQ(text.substr(0, 4), pass.empty() ? "SBP2" : "SBE2");
    ASSERT_EQ(text.back(), '\n');
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      EXPECT_LE(nl - start, 64u);
      if (nl + 1 < text.size()) {
        EXPECT_EQ(nl - start, 64u);
      }
      start = nl + 1;
    }
    EXPECT_EQ(DecodeStoredBlob(BytesOfText(text), c.Cipher, pass), payload);
    if (!pass.empty()) {
      // The payload must not be readable in the stored text.
      const TBytes body = keys::Base64Decode(text.substr(4));
      EXPECT_NE(TBytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.Size)), payload);
    }
  }
}

TEST(StoredBlob, BadBlobsAreRefusedBeforeUse) {
  const TBytes payload = Payload(40);
  const TBytes sbe2 = BytesOfText(EncodeStoredBlob(payload, saAES128_cbc, u"right"));
  TBytes flipped = sbe2;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Four payload bytes and their digest: one byte too short.
  TBytes short24 = Payload(24);
  const TBytes digest = keys::HashOf(haSHA1, TBytes(short24.begin(), short24.begin() + 4));
  std::copy(digest.begin(), digest.end(), short24.begin() + 4);
  struct Case {
    const char* Name;
    TBytes Data;
    const char16_t* Password;
  };
  const Case cases[] = {
      {"wrong password", sbe2, u"wrong"},
      {"no password for an encrypted blob", sbe2, u""},
      {"flipped character", flipped, u"right"},
      {"truncated", TBytes(sbe2.begin(), sbe2.begin() + 30), u"right"},
      {"24-byte body", Blob("SBP2", short24), u""},
      {"unknown tag", BytesOfText("SBX2" + keys::Base64Encode(Payload(40))), u""},
      {"empty", TBytes(), u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ScCode([&] { DecodeStoredBlob(c.Data, saAES128_cbc, String(c.Password)); }), seWrongDataFormat);
  }
}

TEST(StoredBlob, ReadsVersionOneBlobs) {
  // Version 1 takes the digest over the payload as stored.
  const TBytes payload = Payload(29);
  TBytes plain = payload;
  const TBytes d1 = keys::HashOf(haSHA1, plain);
  plain.insert(plain.end(), d1.begin(), d1.end());
  EXPECT_EQ(DecodeStoredBlob(Blob("SBP1", plain), saTripleDES_cbc, String()), payload);

  TBytes enc = payload;
  auto cipher = CreateStorageCipher(saTripleDES_cbc, u"pw");
  cipher->EncodeBuffer(enc.data(), enc.data(), static_cast<int32_t>(enc.size()));
  const TBytes d2 = keys::HashOf(haSHA1, enc);
  enc.insert(enc.end(), d2.begin(), d2.end());
  EXPECT_EQ(DecodeStoredBlob(Blob("SBE1", enc), saTripleDES_cbc, u"pw"), payload);
  // Line feeds and other characters outside the alphabet are skipped.
  std::string wrapped = "SBE1";
  const std::string b64 = keys::Base64Encode(enc);
  for (size_t i = 0; i < b64.size(); i += 10) wrapped += b64.substr(i, 10) + "\n";
  EXPECT_EQ(DecodeStoredBlob(BytesOfText(wrapped), saTripleDES_cbc, u"pw"), payload);

  TBytes bad = enc;
  bad.back() ^= 1;
  EXPECT_EQ(ScCode([&] { DecodeStoredBlob(Blob("SBE1", bad), saTripleDES_cbc, u"pw"); }), seWrongDataFormat);
}

TEST(StoredBlob, CipherKeyFollowsPasswordDigest) {
  // The key is SHA-1 of the ASCII password resized to the key size; the IV
  // is zero. Check against a cipher built from those values directly.
  for (TScSymmetricAlgorithm alg : {saTripleDES_cbc, saAES128_cbc, saAES256_cbc}) {
    TBytes key = keys::HashOf(haSHA1, BytesOfText("Secret"));
    key.resize(static_cast<size_t>(TAlgorithmSupport::GetCipherKeySize(alg)), 0);
    auto expected = TAlgorithmSupport::CreateCipher(
        alg, key, TBytes(static_cast<size_t>(TAlgorithmSupport::GetCipherBlockSize(alg)), 0));
    TBytes a = Payload(32), b = a;
    expected->EncodeBuffer(a.data(), a.data(), 32);
    CreateStorageCipher(alg, u"Secret")->EncodeBuffer(b.data(), b.data(), 32);
    EXPECT_EQ(a, b);
  }
}

class StorageKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Keys = new std::vector<std::unique_ptr<TAsymmetricKey>>();
    auto add = [](std::function<void(TAsymmetricKey&)> make) {
      auto k = std::make_unique<TAsymmetricKey>();
      make(*k);
      Keys->push_back(std::move(k));
    };
    add([](TAsymmetricKey& k) { k.Generate(aaRSA, 1024); });
    add([](TAsymmetricKey& k) { k.Generate(aaDSA, 512); });
    add([](TAsymmetricKey& k) { k.GenerateEC(CurveByName(u"secp256r1")); });
    add([](TAsymmetricKey& k) { k.GenerateEC(CurveByName(u"secp384r1")); });
    // Public halves.
    const size_t n = Keys->size();
    for (size_t i = 0; i < n; ++i) {
      const std::string pub = ExportText(*(*Keys)[i], true, kfPEM);
      Keys->push_back(KeyFromText(pub));
    }
  }
  static void TearDownTestSuite() { delete Keys; }
  static std::vector<std::unique_ptr<TAsymmetricKey>>* Keys;
};
std::vector<std::unique_ptr<TAsymmetricKey>>* StorageKeyTest::Keys = nullptr;

TEST_F(StorageKeyTest, KeyPacketsRoundTrip) {
  for (auto& k : *Keys) {
    SCOPED_TRACE(testing::Message() << int(k->Algorithm()) << " private " << k->IsPrivate());
    const TBytes packet = ExportKeyPacket(*k);
    ASSERT_GE(packet.size(), 3u);
    const bool ecPrivate = k->IsPrivate() && k->Algorithm() == aaEC;
    EXPECT_EQ(packet[0], ecPrivate ? 11 : 1);
    EXPECT_EQ(packet[1], k->IsPrivate() ? 1 : 0);
    TAsymmetricKey back;
    ImportKeyPacket(back, packet, true);
    EXPECT_TRUE(back.Equals(k.get()));
    EXPECT_EQ(back.IsPrivate(), k->IsPrivate());
    if (ecPrivate) {
      // A key blob of a stored object takes version 1 only.
      TAsymmetricKey refused;
      EXPECT_EQ(ScCode([&] { ImportKeyPacket(refused, packet, false); }), seWrongDataFormat);
      EXPECT_FALSE(refused.Ready());
    }
  }
}

TEST_F(StorageKeyTest, BadKeyPacketsLeaveKeyNotReady) {
  const TBytes good = ExportKeyPacket(*(*Keys)[0]);
  TBytes cut(good.begin(), good.begin() + 40);
  TBytes badVersion = good;
  badVersion[0] = 2;
  TBytes badFlag = good;
  badFlag[1] = 7;
  const struct {
    const char* Name;
    TBytes Packet;
    int Code;
  } cases[] = {
      {"empty", {}, seWrongDataFormat},
      {"version 2", badVersion, seWrongDataFormat},
      {"private flag 7", badFlag, seWrongDataFormat},
      {"truncated blob", cut, -2},
      {"no blob", {1, 0}, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TAsymmetricKey k;
    bool threw = false;
    int code = -1;
    try {
      ImportKeyPacket(k, c.Packet, true);
    } catch (const EScError& e) {
      threw = true;
      code = e.ErrorCode();
    } catch (const Exception&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    if (c.Code >= 0) {
      EXPECT_EQ(code, c.Code);
    }
    EXPECT_FALSE(k.Ready());
  }
  TAsymmetricKey empty;
  EXPECT_EQ(ScCode([&] { ExportKeyPacket(empty); }), seKeyNotReady);
}

TEST_F(StorageKeyTest, KeyFilesRoundTrip) {
  for (auto& k : *Keys) {
    for (const char16_t* pass : {u"", u"storage pw"}) {
      SCOPED_TRACE(testing::Message() << int(k->Algorithm()) << " private " << k->IsPrivate() << " pw "
                                      << StringToUtf8(pass));
      TBytesStream out;
      WriteStorageObject(out, *k, saAES256_cbc, pass);
      const std::string text(out.Bytes().begin(), out.Bytes().end());
      EXPECT_NE(text.find(k->IsPrivate() ? "-----BEGIN ENCRYPTED PRIVATE KEY-----" : "PUBLIC KEY-----"),
                std::string::npos);
      TBytesStream in(out.Bytes());
      TAsymmetricKey back;
      ReadStorageObject(in, back, saAES256_cbc, pass);
      EXPECT_TRUE(back.Equals(k.get()));
      EXPECT_EQ(back.IsPrivate(), k->IsPrivate());
      EXPECT_FALSE(back.Loading());
    }
  }
}

TEST_F(StorageKeyTest, KeysFromStoredBlobs) {
  // Older files kept keys in stored blobs (version 1 packets only).
  for (size_t i : {0u, 1u, 4u, 6u}) {
    TAsymmetricKey& k = *(*Keys)[i];
    const std::string text = EncodeStoredBlob(ExportKeyPacket(k), saTripleDES_cbc, u"pw");
    TBytesStream in(BytesOfText(text));
    TAsymmetricKey back;
    ReadStorageObject(in, back, saTripleDES_cbc, u"pw");
    EXPECT_TRUE(back.Equals(&k));

    TBytesStream again(BytesOfText(text));
    TAsymmetricKey wrong;
    EXPECT_EQ(ScCode([&] { ReadStorageObject(again, wrong, saTripleDES_cbc, u"other"); }), seWrongDataFormat);
    EXPECT_FALSE(wrong.Ready());
    EXPECT_FALSE(wrong.Loading());
  }
}

TEST(StorageObject, CertificatesAndCrlsRoundTripAsPem) {
  TScCertificate cert;
  cert.ImportFromFile(AsciiToString(SourcePath("fuzz/pki/corpus/x509_fuzz/rsa_extensions.der")));
  TBytesStream certOut;
  WriteStorageObject(certOut, cert, saTripleDES_cbc, u"ignored");
  const std::string certText(certOut.Bytes().begin(), certOut.Bytes().end());
  EXPECT_EQ(certText.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  TBytesStream certIn(certOut.Bytes());
  TScCertificate certBack;
  ReadStorageObject(certIn, certBack, saTripleDES_cbc, u"ignored");
  EXPECT_TRUE(certBack.Equals(&cert));

  TCertificateRevocationList crl;
  crl.ImportFromFile(AsciiToString(SourcePath("fuzz/pki/corpus/x509_fuzz/crl.der")));
  TBytesStream crlOut;
  WriteStorageObject(crlOut, crl, saTripleDES_cbc, String());
  const std::string crlText(crlOut.Bytes().begin(), crlOut.Bytes().end());
  EXPECT_EQ(crlText.rfind("-----BEGIN X509 CRL-----\n", 0), 0u);
  TBytesStream crlIn(crlOut.Bytes());
  TCertificateRevocationList crlBack;
  ReadStorageObject(crlIn, crlBack, saTripleDES_cbc, String());
  EXPECT_TRUE(crlBack.Equals(&crl));
}

TEST(StorageObject, RefusesWhatItCannotCode) {
  TAsymmetricKey notReady;
  TBytesStream out;
  EXPECT_EQ(ScCode([&] { WriteStorageObject(out, notReady, saTripleDES_cbc, String()); }), seObjNotReady);
  TStorageItem plain;
  TBytesStream four(BytesOfText("SBP2"));
  TAsymmetricKey key;
  EXPECT_EQ(ScCode([&] { ReadStorageObject(four, key, saTripleDES_cbc, String()); }), seWrongDataFormat);
  TBytesStream junk(BytesOfText("not a stored object at all"));
  EXPECT_EQ(ScCode([&] { ReadStorageObject(junk, plain, saTripleDES_cbc, String()); }), seWrongDataFormat);
  EXPECT_FALSE(plain.Loading());
  // An item already being loaded is left alone.
  TBytesStream blob(BytesOfText(EncodeStoredBlob(Payload(30), saTripleDES_cbc, String())));
  key.SetLoading(true);
  ReadStorageObject(blob, key, saTripleDES_cbc, String());
  EXPECT_TRUE(key.Loading());
  EXPECT_FALSE(key.Ready());
}

TEST(StorageUser, PasswordHashAndKeyFollowSettings) {
  TStorageUser u;
  u.SetPassword(u"abc");
  EXPECT_EQ(u.PasswordHash(), u"a9993e364706816aba3e25717850c26c9cd0d89d");
  u.SetPassword(String());
  EXPECT_EQ(u.PasswordHash(), u"");
  EXPECT_EQ(u.SSHChannelPermissions(), kAllSSHChannelPermissions);
  EXPECT_EQ(u.Key(), nullptr);
  TAsymmetricKey k;
  k.Generate(aaRSA, 512);
  EXPECT_EQ(ScCode([&] { u.SetKey(&k); }), seKeyAuthNotSupported);
  u.SetAuthentications(uaPublicKey | 0x04);
  ASSERT_NE(u.Key(), nullptr);
  u.SetKey(&k);
  EXPECT_TRUE(u.Key()->Equals(&k));
  u.SetAuthentications(0x04);
  EXPECT_EQ(u.Key(), nullptr);
  TAsymmetricKey notUser;
  EXPECT_THROW(u.Assign(&notUser), Exception);
}

class UserBlobTest : public StorageKeyTest {
 protected:
  static std::unique_ptr<TStorageUser> MakeUser(TAsymmetricKey* key) {
    auto u = std::make_unique<TStorageUser>();
    u->SetName(u"alice é");
    u->SetAttribute1(u"first");
    u->SetAttribute2(u"second");
    u->SetExtData(u"extra ☃");
    u->SetSSHChannelPermissions(0x05);
    u->SetPassword(u"user secret");
    if (key != nullptr) {
      u->SetAuthentications(uaPublicKey | 0x02);
      u->SetKey(key);
    } else {
      u->SetAuthentications(0x02);
    }
    return u;
  }
  static std::string Write(TStorageUser& u, const String& pass, bool storePassword = true) {
    TBytesStream out;
    WriteStorageObject(out, u, saAES128_cbc, pass, storePassword);
    return std::string(out.Bytes().begin(), out.Bytes().end());
  }
  static void Read(const std::string& text, TStorageUser& u, const String& pass) {
    TBytesStream in(BytesOfText(text));
    ReadStorageObject(in, u, saAES128_cbc, pass);
  }
};

TEST_F(UserBlobTest, UsersRoundTrip) {
  struct Case {
    const char16_t* Password;
    bool StorePassword;
    TAsymmetricKey* Key;
    bool PasswordKept;
  };
  const Case cases[] = {
      {u"", true, nullptr, false},                // plain blob: never the password
      {u"storage", true, (*Keys)[0].get(), true},  // private RSA key
      {u"storage", false, (*Keys)[2].get(), false},
      {u"storage", true, (*Keys)[6].get(), true},  // public EC key
      {u"", true, (*Keys)[5].get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pw " << StringToUtf8(c.Password) << " key " << (c.Key != nullptr));
    auto u = MakeUser(c.Key);
    const std::string text = Write(*u, c.Password, c.StorePassword);
    EXPECT_EQ(text.substr(0, 4), String(c.Password).empty() ? "SBP2" : "SBE2");
    EXPECT_EQ(text.find("user secret"), std::string::npos);
    TStorageUser back;
    back.SetName(u->Name());
    Read(text, back, c.Password);
    EXPECT_TRUE(back.Ready());
    EXPECT_FALSE(back.Loading());
    EXPECT_EQ(back.Attribute1(), u"first");
    EXPECT_EQ(back.Attribute2(), u"second");
    EXPECT_EQ(back.ExtData(), u"extra ☃");
    EXPECT_EQ(back.SSHChannelPermissions(), 0x05);
    EXPECT_EQ(back.Authentications(), u->Authentications());
    EXPECT_EQ(back.PasswordHash(), u->PasswordHash());
    EXPECT_EQ(back.PasswordForRecord(), c.PasswordKept ? u"user secret" : u"");
    ASSERT_EQ(back.Key() != nullptr, c.Key != nullptr);
    if (c.Key != nullptr) {
      EXPECT_TRUE(back.Key()->Equals(c.Key));
      EXPECT_EQ(back.Key()->IsPrivate(), c.Key->IsPrivate());
    }
  }
}

TEST_F(UserBlobTest, RefusedUserBlobs) {
  auto u = MakeUser(nullptr);
  const std::string enc = Write(*u, u"storage");
  struct Case {
    const char* Name;
    std::string Text;
    const char16_t* ItemName;
    const char16_t* Password;
  };
  const Case cases[] = {
      {"wrong password", enc, u"alice é", u"other"},
      {"no password", enc, u"alice é", u""},
      {"moved to another name", enc, u"bob", u"storage"},
      {"not a blob", "-----BEGIN CERTIFICATE-----\n", u"alice é", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TStorageUser back;
    back.SetName(c.ItemName);
    back.SetAttribute1(u"untouched");
    EXPECT_EQ(ScCode([&] { Read(c.Text, back, c.Password); }), seWrongDataFormat);
    EXPECT_FALSE(back.Ready());
    EXPECT_FALSE(back.Loading());
    EXPECT_EQ(back.Attribute1(), u"untouched");
  }
}

TEST(UserRecord, OlderVersionsAndTags) {
  // Version 1: no attributes, no stored hash; a lower-case tag and an
  // unknown tag (which consumes nothing) after the fixed fields.
  TPacketWriter w;
  w.WriteByte(1);
  w.WriteUtf8String(u"carol");
  w.WriteBoolean(false);
  w.WriteBoolean(true);
  w.WriteBoolean(false);
  w.WriteUtf8String(u"abc");
  w.WriteBoolean(false);
  w.WriteUtf8String(u"unknown");
  w.WriteUtf8String(u"sshperms");
  w.WriteInt32(0x0A);
  w.WriteUtf8String(u"ExtData");
  w.WriteUtf8String(u"tail");
  TStorageUser u;
  u.SetName(u"carol");
  u.SetAttribute1(u"kept1");
  u.SetAttribute2(u"kept2");
  DecodeUser(u, w.ToBytes());
  EXPECT_TRUE(u.Ready());
  EXPECT_EQ(u.Attribute1(), u"kept1");
  EXPECT_EQ(u.Attribute2(), u"kept2");
  EXPECT_EQ(u.PasswordHash(), u"a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(u.Authentications(), 0x02);
  EXPECT_EQ(u.SSHChannelPermissions(), 0x0A);
  EXPECT_EQ(u.ExtData(), u"tail");

  TBytes bad = w.ToBytes();
  bad[0] = 5;
  TStorageUser v;
  v.SetName(u"carol");
  EXPECT_EQ(ScCode([&] { DecodeUser(v, bad); }), seWrongDataFormat);
  EXPECT_FALSE(v.Ready());
  const TBytes whole = w.ToBytes();
  const TBytes cut(whole.begin(), whole.begin() + 12);
  EXPECT_EQ(ScCode([&] { DecodeUser(v, cut); }), seUnexpectedEOP);
}

}  // namespace
}  // namespace jvo::test
