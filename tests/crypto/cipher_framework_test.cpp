// The mode engine and the framework's contracts: chaining across calls,
// partial tails, counters, GCM tag handling, IV and key checks, the
// transform interface, and the shared byte helpers.
#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"
#include "crypto/des.h"
#include "crypto/rc4.h"
#include "crypto_test_util.h"

namespace jvo::test {
namespace {

// Checks chaining and counters by rebuilding them by hand: single blocks are encrypted in ECB
// under the same key, and the result is XORed with the data or compared as keystream. Key, IV,
// chain and counter live in the cipher object, so tests start a new object or set the IV again
// before a new message. The IV has to follow the key, since a new key zeroes it; AAD and received
// tag come before the data. The last two tests exercise the byte helpers.
const TSymmetricAlgorithmClass* Aes() { return TCipher_Rijndael::ClassInfo(); }

// Returns the exception's text as UTF-8, or "(no error)" when f returns normally, so an exception
// that fails to appear shows up as a text mismatch. Other exception types pass through and fail
// the test.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return StringToUtf8(e.Message());
  }
  return "(no error)";
}

TEST(CipherFramework, EmptyBufferLeavesDataAndChainUnchanged) {
  Rng rng(11);
  TBytes key = rng.Bytes(16), iv = rng.Bytes(16), data = rng.Bytes(48);
  for (TCipherMode mode : {cmECB, cmCBC, cmCTR}) {
    auto a = MakeCipher(Aes(), mode, key, iv);
    auto b = MakeCipher(Aes(), mode, key, iv);
    uint8_t dummy = 0x5a;
    // The zero-length call must not use up a counter or alter the chain, or a's next output would
    // differ from b's.
    a->EncodeBuffer(&dummy, &dummy, 0);
    EXPECT_EQ(dummy, 0x5a);
    EXPECT_EQ(Hex(Encrypt(*a, data)), Hex(Encrypt(*b, data))) << "mode " << mode;
  }
  // GCM still yields the tag of the AAD alone.
  auto g = MakeCipher(Aes(), cmGCM, key, rng.Bytes(12));
  g->SetAAD(rng.Bytes(20));
  g->EncodeBuffer(nullptr, nullptr, 0);
  EXPECT_NE(Hex(g->GetTag()), Hex(TBytes(16, 0)));
}

TEST(CipherFramework, KeyWithoutIvMeansZeroIv) {
  Rng rng(12);
  TBytes key = rng.Bytes(32), data = rng.Bytes(64);
  auto a = MakeCipher(Aes(), cmCBC, key, TBytes());
  auto b = MakeCipher(Aes(), cmCBC, key, TBytes(16, 0));
  EXPECT_EQ(Hex(Encrypt(*a, data)), Hex(Encrypt(*b, data)));
  // A new key zeroes an IV that was set before it.
  auto c = MakeCipher(Aes(), cmCBC, key, rng.Bytes(16));
  // Even the same key clears the IV, so callers must set the key first and the IV after it.
  c->SetKey(key);
  auto d = MakeCipher(Aes(), cmCBC, key, TBytes());
  EXPECT_EQ(Hex(Encrypt(*c, data)), Hex(Encrypt(*d, data)));
}

TEST(CipherFramework, CbcChainsAcrossCallsAndHandlesPartialTail) {
  Rng rng(13);
  TBytes key = rng.Bytes(16), iv = rng.Bytes(16), data = rng.Bytes(37);  // two blocks and 5 bytes
  auto whole = MakeCipher(Aes(), cmCBC, key, iv);
  TBytes ct = Encrypt(*whole, data);
  // The 5-byte tail is XORed with E(last ciphertext block).
  auto ecb = MakeCipher(Aes(), cmECB, key, TBytes());
  TBytes last(ct.begin() + 16, ct.begin() + 32);
  TBytes ks = Encrypt(*ecb, last);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ct[32 + i], data[32 + i] ^ ks[i]);
  // A fresh object decrypts the same bytes back.
  auto dec = MakeCipher(Aes(), cmCBC, key, iv);
  EXPECT_EQ(Hex(Decrypt(*dec, ct)), Hex(data));
  // Block-wise calls continue the chain.
  auto pieces = MakeCipher(Aes(), cmCBC, key, iv);
  TBytes buf = data;
  pieces->EncodeBuffer(buf.data(), buf.data(), 16);
  pieces->EncodeBuffer(buf.data() + 16, buf.data() + 16, 21);
  EXPECT_EQ(Hex(buf), Hex(ct));
  auto dpieces = MakeCipher(Aes(), cmCBC, key, iv);
  // Decoding in place overwrites ciphertext bytes 16 to 31 with plaintext, yet the 5-byte tail
  // needs them, so the object must have kept its own copy between calls.
  dpieces->DecodeBuffer(buf.data(), buf.data(), 32);
  dpieces->DecodeBuffer(buf.data() + 32, buf.data() + 32, 5);
  EXPECT_EQ(Hex(buf), Hex(data));
}

TEST(CipherFramework, CtrConsumesOneCounterPerCall) {
  Rng rng(14);
  TBytes key = rng.Bytes(16), iv = rng.Bytes(16), data = rng.Bytes(15);
  auto c = MakeCipher(Aes(), cmCTR, key, iv);
  TBytes three = data;
  // Each 5-byte call uses one counter and drops the other 11 keystream bytes, so three calls use
  // three counters where one 15-byte call uses one. The outputs agree in bytes 0 to 4 and part
  // after that; both sides must cut the data alike.
  for (int i = 0; i < 3; ++i) c->EncodeBuffer(three.data() + 5 * i, three.data() + 5 * i, 5);
  auto one = MakeCipher(Aes(), cmCTR, key, iv);
  EXPECT_NE(Hex(three), Hex(Encrypt(*one, data)));
  // Call k uses E(IV + k).
  auto ecb = MakeCipher(Aes(), cmECB, key, TBytes());
  TBytes ctr = iv;
  for (int k = 0; k < 3; ++k) {
    TBytes ks = Encrypt(*ecb, ctr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(three[5 * k + i], data[5 * k + i] ^ ks[i]);
    // Big-endian increment that ends at the first byte that doesn't wrap: 00 ff becomes 01 00.
    // Stopping at index 1 leaves byte 0 out, as the cipher does.
    for (int i = 15; i >= 1; --i)
      if (++ctr[i] != 0) break;
  }
}

TEST(CipherFramework, CtrCounterCarriesButNeverTouchesTheFirstByte) {
  TBytes key(16, 7), iv(16, 0xff);
  iv[0] = 0x42;
  auto c = MakeCipher(Aes(), cmCTR, key, iv);
  TBytes data(64, 0);
  TBytes out = Encrypt(*c, data);
  auto ecb = MakeCipher(Aes(), cmECB, key, TBytes());
  TBytes second(16, 0);
  second[0] = 0x42;  // 42 ff..ff + 1 -> 42 00..00
  TBytes ks = Encrypt(*ecb, second);
  EXPECT_EQ(Hex(TBytes(out.begin() + 16, out.begin() + 32)), Hex(ks));
}

TEST(CipherFramework, GcmTagChecks) {
  Rng rng(15);
  TBytes key = rng.Bytes(16), iv = rng.Bytes(12), data = rng.Bytes(50), aad = rng.Bytes(9);
  auto e = MakeCipher(Aes(), cmGCM, key, iv);
  e->SetAAD(aad);
  TBytes ct = Encrypt(*e, data);
  TBytes tag = e->GetTag();
  ASSERT_EQ(tag.size(), 16u);
  auto d = MakeCipher(Aes(), cmGCM, key, iv);
  d->SetAAD(aad);
  // A 15-byte tag fails even though it matches the first 15 bytes.
  d->SetReceivedTag(tag, 0, 15);
  TBytes buf = ct;
  EXPECT_EQ(MessageOf([&] { d->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size())); }),
            "Encrypted data is corrupt");
  // The buffer still holds ciphertext after the refusal, so no unverified plaintext reaches the
  // caller.
  EXPECT_EQ(Hex(buf), Hex(ct));
  // No tag at all fails too; the right one passes.
  d->SetIVValue(iv);
  d->SetReceivedTag(TBytes(), 0, 0);
  EXPECT_THROW(d->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size())), Exception);
  d->SetIVValue(iv);
  d->SetReceivedTag(tag, 0, 16);
  d->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size()));
  EXPECT_EQ(Hex(buf), Hex(data));
  // A changed AAD byte is a forgery.
  auto f = MakeCipher(Aes(), cmGCM, key, iv);
  aad[0] ^= 1;
  f->SetAAD(aad);
  f->SetReceivedTag(tag, 0, 16);
  // buf was decrypted in place above, so the ciphertext is restored; otherwise the refusal could
  // come from the wrong text and not from the AAD.
  buf = ct;
  EXPECT_THROW(f->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size())), Exception);
}

TEST(CipherFramework, ModeAndIvRules) {
  auto des3 = TCipher_3DES::ClassInfo()->Create();
  EXPECT_EQ(MessageOf([&] { des3->SetMode(cmGCM); }),
            "GCM supports only symmetric block ciphers whose block size is 128 bits");
  EXPECT_EQ(MessageOf([&] { des3->GetTag(); }), "GCM mode must be used");
  // GCM before the key: the table is built when the key arrives.
  std::shared_ptr<TSymmetricAlgorithm> aes = Aes()->Create();
  aes->SetMode(cmGCM);
  aes->SetKey(TBytes(16, 0));
  aes->SetIVValue(TBytes(12, 0));
  TBytes none;
  aes->EncodeBuffer(none.data(), none.data(), 0);
  EXPECT_EQ(Hex(aes->GetTag()), "58e2fccefa7e3061367f1d57a4e7455a");
  // A 13-byte GCM IV is hashed with the key; without a key it is refused.
  std::shared_ptr<TSymmetricAlgorithm> nokey = Aes()->Create();
  nokey->SetMode(cmGCM);
  EXPECT_EQ(MessageOf([&] { nokey->SetIVValue(TBytes(13, 1)); }), "TCipher_Rijndael is not initialized. Set Key first");
  EXPECT_EQ(MessageOf([&] { aes->SetIVValue(TBytes(17, 0)); }), "Invalid Initialization Vector");
  EXPECT_EQ(MessageOf([&] { aes->SetIVValue(TBytes()); }), "Invalid Initialization Vector");
  TCipher_RC4 rc4;
  rc4.SetIVValue(TBytes());  // accepted and ignored
  TBytes b(4, 0);
  EXPECT_EQ(MessageOf([&] { TCipher_1DES().EncodeBuffer(b.data(), b.data(), 4); }),
            "TCipher_1DES is not initialized. Set Key first");
}

TEST(CipherFramework, EcbRefusesPartialBlocksOfBlockCiphers) {
  auto c = MakeCipher(Aes(), cmECB, TBytes(16, 1), TBytes());
  TBytes data(20, 7);
  // 20 bytes are one full block and 4 extra. The whole call is refused, including the first 16
  // bytes, which ECB could have coded.
  EXPECT_EQ(MessageOf([&] { c->EncodeBuffer(data.data(), data.data(), 20); }),
            "ECB data length must be a multiple of the block size");
  EXPECT_EQ(MessageOf([&] { c->DecodeBuffer(data.data(), data.data(), 20); }),
            "ECB data length must be a multiple of the block size");
  EXPECT_EQ(Hex(data), Hex(TBytes(20, 7))) << "nothing is changed";
  c->EncodeBuffer(data.data(), data.data(), 16);
}

TEST(CipherFramework, ValidKeySizeTables) {
  auto aes = Aes()->Create();
  for (int bits : {128, 192, 256}) EXPECT_TRUE(aes->ValidKeySize(bits)) << bits;
  for (int bits : {0, 64, 120, 160, 320, -128}) EXPECT_FALSE(aes->ValidKeySize(bits)) << bits;
  TCipher_1DES des;  // one legal size (step 0): terminates and accepts 64
  EXPECT_TRUE(des.ValidKeySize(64));
  EXPECT_FALSE(des.ValidKeySize(56));
  EXPECT_FALSE(des.ValidKeySize(128));
  // 20 bytes are 160 bits, inside the 16-32 range the message quotes but not on a step, so the
  // range alone doesn't tell which lengths are legal.
  EXPECT_EQ(MessageOf([&] { aes->SetKey(TBytes(20, 0)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes");
}

TEST(CipherFramework, TransformInterfaceAndCodeBuffer) {
  Rng rng(16);
  TBytes key = rng.Bytes(16), iv = rng.Bytes(16), data = rng.Bytes(40);
  std::shared_ptr<TSymmetricAlgorithm> c = MakeCipher(Aes(), cmCBC, key, iv);
  std::weak_ptr<TSymmetricAlgorithm> alive = c;
  TBytes expect = Encrypt(*MakeCipher(Aes(), cmCBC, key, iv), data);
  {
    std::shared_ptr<ICryptoTransform> enc = c->CreateEncryptor();
    c.reset();
    EXPECT_FALSE(alive.expired()) << "the transform holds the cipher";
    TBytes buf = data;
    enc->TransformBlock(buf, 0, 32);
    enc->TransformFinalBlock(buf, 32, 8);
    EXPECT_EQ(Hex(buf), Hex(expect));
    enc->SetIV(iv, 0, 16);
    TBytes out(50, 0);
    // 40 bytes written at offset 10 exactly fill the 50-byte output; offset 11 would need 51, so
    // the call after this one throws.
    EXPECT_EQ(enc->TransformBlock(data, 0, 40, out, 10), 40);
    EXPECT_EQ(Hex(TBytes(out.begin() + 10, out.end())), Hex(expect));
    EXPECT_THROW(enc->TransformBlock(data, 0, 40, out, 11), Exception);
    EXPECT_EQ(enc->GetBlockSize(), 16);
  }
  EXPECT_TRUE(alive.expired()) << "the last reference destroys the cipher";
  // A cipher not held by a shared pointer cannot hand out a transform.
  TCipher_Rijndael plain;
  EXPECT_THROW(plain.CreateDecryptor(), Exception);
  // CodeBuffer starts from the IV on each call.
  auto m = MakeCipher(Aes(), cmCBC, key, iv);
  TBytes a = data, b = data;
  m->CodeBuffer(a.data(), 40);
  m->CodeBuffer(b.data(), 40);
  EXPECT_EQ(Hex(a), Hex(b));
  EXPECT_EQ(Hex(a), Hex(expect));
}

TEST(CipherFramework, GeneratedKeysAndIvsDiffer) {
  TCipher_Rijndael a, b;
  a.GenerateKey();
  b.GenerateKey();
  EXPECT_TRUE(a.Initialized());
  TBytes x(16, 0), y(16, 0);
  a.EncodeBuffer(x.data(), x.data(), 16);
  b.EncodeBuffer(y.data(), y.data(), 16);
  EXPECT_NE(Hex(x), Hex(y));
  a.GenerateIV();
}

TEST(DecUtil, ByteAndWordHelpers) {
  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(Reverse4Bits(1), 8u);
  EXPECT_EQ(Reverse4Bits(0xC), 3u);
  EXPECT_EQ(SwapUInt32(0x11223344u), 0x44332211u);
  EXPECT_EQ(SwapUInt64(0x1122334455667788ull), 0x8877665544332211ull);
  TBytes w = FromHex("0102030405060708");
  // The count is in words, so 2 covers all 8 bytes. The 64-bit swap below works on this result,
  // not on the original bytes.
  SwapUInt32Buffer(w.data(), w.data(), 2);
  EXPECT_EQ(Hex(w), "0403020108070605");
  SwapUInt64Buffer(w.data(), w.data(), 1);
  EXPECT_EQ(Hex(w), "0506070801020304");
  TBytes buf = FromHex("00000000ffffffff00");
  // The index counts 4-byte words but the length counts bytes: index 1 starts at byte 4, and 5
  // bytes reach the end of the buffer. ff ^ 0f gives f0 four times, then 00 ^ 0f gives 0f.
  XorBuffers(buf.data(), 1, FromHex("0f0f0f0f0f").data(), 5);
  EXPECT_EQ(Hex(buf), "00000000f0f0f0f00f");
  XorBuffers(nullptr, 0, buf.data(), 4);
  EXPECT_EQ(CompareBuffers(FromHex("0102"), FromHex("0102"), 2), 0);
  // The result is second minus first at the differing byte, 02 - 05 = -3, so the sign is the
  // reverse of memcmp's.
  EXPECT_EQ(CompareBuffers(FromHex("0105"), FromHex("0102"), 2), -3);
  EXPECT_EQ(CompareBuffers(FromHex("01"), FromHex("ff"), 0), 0);
  TBytes r = FromHex("0102030405");
  ReverseBytes(r, 1, 3);
  EXPECT_EQ(Hex(r), "0104030205");
  TBytes be(12, 0);
  PutUInt32BE(0xA1B2C3D4u, be, 0);
  PutUInt64BE(0x0102030405060708ull, be, 4);
  EXPECT_EQ(Hex(be), "a1b2c3d40102030405060708");
  EXPECT_EQ(GetUInt32BE(be, 4), 0x01020304u);
  // LcgMixBuffer: byte := top byte of (seed ^ byte) * M + 1.
  TBytes l = {0, 0};
  uint32_t s = LcgMixBuffer(1, l.data(), 2);
  // The state carries over: s1 feeds the second byte, and the returned value is the state after
  // the last one, so a caller can continue a buffer in pieces.
  uint32_t s1 = (1u ^ 0u) * kLcgMultiplier + 1, s2 = (s1 ^ 0u) * kLcgMultiplier + 1;
  EXPECT_EQ(l[0], s1 >> 24);
  EXPECT_EQ(l[1], s2 >> 24);
  EXPECT_EQ(s, s2);
  EXPECT_EQ(LcgMixBuffer(9, nullptr, 4), 9u);
  // With an added constant of 1, a multiplier that is 1 modulo 4 lets such a generator run through
  // all 2^32 states before repeating.
  EXPECT_EQ(kLcgMultiplier % 4, 1u);
}

TEST(DecUtil, ConstantTimeEqualAndWipe) {
  TBytes a = FromHex("00112233"), b = a;
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  for (size_t i = 0; i < a.size(); ++i) {
    TBytes c = a;
    // One bit is flipped at each position in turn, so a comparison that skipped a byte would be
    // caught.
    c[i] ^= 0x80;
    EXPECT_FALSE(ConstantTimeEqual(a, c)) << i;
  }
  EXPECT_FALSE(ConstantTimeEqual(a, TBytes(a.begin(), a.end() - 1)));
  EXPECT_TRUE(ConstantTimeEqual(nullptr, nullptr, 0));
  SecureZero(b);
  EXPECT_EQ(Hex(b), "00000000");
}

}  // namespace
}  // namespace jvo::test
