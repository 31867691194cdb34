/*
 * Runs a 16-round Feistel network whose subkeys and S-boxes both live in FUser, and derives those
 * tables by encrypting with them. InitKey and the InitEx overloads write the schedule; EncodeBlock
 * and DecodeBlock then only read it, turning bytes into halves as FLittleEndian says. Byte order
 * affects data blocks alone: key and salt words are big-endian in both classes.
 */
#include "crypto/blowfish.h"

#include <cstring>
#include <vector>

#include "crypto/blowfish_tables.h"
#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"

namespace jvo {

void TCipher_Blowfish::GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes) {
  BlockSize = 8;
  // 1024 S-box words plus 18 P-array words, 4 bytes each.
  UserSize = 4168;
  KeySizes = MakeKeySizes(32, 448, 8);
}

TCipher_Blowfish::TCipher_Blowfish() : TSymmetricAlgorithm(TCipherInfo::Of<TCipher_Blowfish>()) {}

void TCipher_Blowfish::EncryptHalves(uint32_t& L, uint32_t& R) {
  const uint32_t* s = S();
  const uint32_t* p = P();
  uint32_t l = L, r = R;
#define F(x) \
  (((s[(x) >> 24] + s[256 + (((x) >> 16) & 0xff)]) ^ s[512 + (((x) >> 8) & 0xff)]) + s[768 + ((x) & 0xff)])
  // Each pass does two rounds with l and r trading roles, so no swap is needed until the crossed
  // assignment at the end.
  for (int i = 0; i < 16; i += 2) {
    l ^= p[i];
    r ^= F(l);
    r ^= p[i + 1];
    l ^= F(r);
  }
  l ^= p[16];
  r ^= p[17];
  L = r;
  R = l;
}

void TCipher_Blowfish::DecryptHalves(uint32_t& L, uint32_t& R) {
  const uint32_t* s = S();
  const uint32_t* p = P();
  uint32_t l = L, r = R;
  // Reads P backwards, p[17] to p[2] here and p[1], p[0] after the loop. F needs no inverse,
  // because XORing the same value again cancels it.
  for (int i = 17; i > 1; i -= 2) {
    l ^= p[i];
    r ^= F(l);
    r ^= p[i - 1];
    l ^= F(r);
  }
#undef F
  l ^= p[1];
  r ^= p[0];
  L = r;
  R = l;
}

void TCipher_Blowfish::EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  uint8_t* b = Buffer + 4 * static_cast<ptrdiff_t>(WordIndex);
  uint32_t l = FLittleEndian ? GetUInt32LE(b) : GetUInt32BE(b, 0);
  uint32_t r = FLittleEndian ? GetUInt32LE(b + 4) : GetUInt32BE(b, 4);
  EncryptHalves(l, r);
  if (FLittleEndian) {
    PutUInt32LE(l, b);
    PutUInt32LE(r, b + 4);
  } else {
    PutUInt32BE(l, b, 0);
    PutUInt32BE(r, b, 4);
  }
}

void TCipher_Blowfish::DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  uint8_t* b = Buffer + 4 * static_cast<ptrdiff_t>(WordIndex);
  uint32_t l = FLittleEndian ? GetUInt32LE(b) : GetUInt32BE(b, 0);
  uint32_t r = FLittleEndian ? GetUInt32LE(b + 4) : GetUInt32BE(b, 4);
  DecryptHalves(l, r);
  if (FLittleEndian) {
    PutUInt32LE(l, b);
    PutUInt32LE(r, b + 4);
  } else {
    PutUInt32BE(l, b, 0);
    PutUInt32BE(r, b, 4);
  }
}

void TCipher_Blowfish::LoadInitialTables() {
  std::memcpy(S(), kBlowfishInitS, sizeof(kBlowfishInitS));
  std::memcpy(P(), kBlowfishInitP, sizeof(kBlowfishInitP));
}

void TCipher_Blowfish::XorKeyIntoP(const uint8_t* Key, int32_t KeyLength) {
  uint32_t* p = P();
  int32_t j = 0;
  for (int i = 0; i < 18; ++i) {
    uint32_t w = 0;
    // With a 5-byte key, P[0] takes key bytes 0 1 2 3 and P[1] takes 4 0 1 2. KeyLength must be at
    // least 1, since a byte is read before the wrap test.
    for (int b = 0; b < 4; ++b) {
      w = (w << 8) | Key[j];
      if (++j >= KeyLength) j = 0;
    }
    p[i] ^= w;
  }
}

void TCipher_Blowfish::InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) {
  CheckKeySize(KeyLength);
  LoadInitialTables();
  XorKeyIntoP(Key, KeyLength);
  uint32_t l = 0, r = 0;
  uint32_t* p = P();
  // l and r run on through both loops, and each encryption uses the entries replaced so far, so
  // the order of the steps determines the result.
  for (int i = 0; i < 18; i += 2) {
    EncryptHalves(l, r);
    p[i] = l;
    p[i + 1] = r;
  }
  uint32_t* s = S();
  for (int i = 0; i < 1024; i += 2) {
    EncryptHalves(l, r);
    s[i] = l;
    s[i + 1] = r;
  }
  InitEnd(IV);
}

void TCipher_BlowfishLE::Expand(const TBytes& Key, const uint32_t* Salt, size_t SaltWords) {
  XorKeyIntoP(Key.data(), static_cast<int32_t>(Key.size()));
  uint32_t l = 0, r = 0;
  size_t j = 0;
  // The salt index runs on from the P-array into the S-boxes.
  auto step = [&](uint32_t* pair) {
    if (Salt) {
      // A 4-word salt gives the P-array 18 words, so the S-boxes start at salt word 18 % 4 = 2.
      l ^= Salt[j % SaltWords];
      r ^= Salt[(j + 1) % SaltWords];
      j += 2;
    }
    EncryptHalves(l, r);
    pair[0] = l;
    pair[1] = r;
  };
  uint32_t* p = P();
  for (int i = 0; i < 18; i += 2) step(p + i);
  uint32_t* s = S();
  for (int i = 0; i < 1024; i += 2) step(s + i);
}

void TCipher_BlowfishLE::InitEx(const TBytes& Key, const TBytes& Salt) {
  if (Salt.empty() || Salt.size() % 4 != 0) throw Exception(SInvalidIV);
  if (Key.empty()) throw EZeroDivide(u"Division by zero");
  std::vector<uint32_t> salt(Salt.size() / 4);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = GetUInt32BE(Salt.data(), static_cast<int32_t>(4 * i));
  // With a key already in place, the current tables are expanded further and InitEnd is not called
  // again.
  bool hadKey = FInitialized;
  if (!hadKey) LoadInitialTables();
  Expand(Key, salt.data(), salt.size());
  SecureZero(salt.data(), salt.size() * 4);
  if (!hadKey) InitEnd(nullptr);
}

void TCipher_BlowfishLE::InitEx(const TBytes& Key) {
  if (Key.empty()) throw EZeroDivide(u"Division by zero");
  Expand(Key, nullptr, 0);
}

}  // namespace jvo
