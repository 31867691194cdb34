/*
 * XORs data with an RC4 keystream, so encoding and decoding are one operation. InitKey builds the
 * 256-byte permutation in the first half of FUser and saves a copy in the second; EncodeBlock
 * advances the first half, and ResetChain restores it.
 */
#include "crypto/rc4.h"

#include <cstring>

namespace jvo {

void TCipher_RC4::GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes) {
  BlockSize = 32;
  UserSize = 512;
  // Sizes are in bits: 40 to 2048 in steps of 8.
  KeySizes = MakeKeySizes(40, 2048, 8);
}

TCipher_RC4::TCipher_RC4() : TSymmetricAlgorithm(TCipherInfo::Of<TCipher_RC4>()) {}

void TCipher_RC4::InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) {
  CheckKeySize(KeyLength);
  uint8_t* s = FUser.data();
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0, k = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s[i] + Key[k]);
    std::swap(s[i], s[j]);
    if (++k >= KeyLength) k = 0;
  }
  FI = 0;
  FJ = 0;
  InitEnd(IV);
  // Saved after InitEnd, so a reset returns to the state InitEnd left.
  std::memcpy(s + 256, s, 256);
  FSI = FI;
  FSJ = FJ;
}

void TCipher_RC4::EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) {
  // WordIndex counts 4-byte words: 2 means byte 8.
  uint8_t* p = Buffer + 4 * static_cast<ptrdiff_t>(WordIndex);
  if (Len <= 0) Len = 32;
  uint8_t* s = FUser.data();
  uint8_t i = FI, j = FJ;
  for (int32_t n = 0; n < Len; ++n) {
    i = static_cast<uint8_t>(i + 1);
    uint8_t si = s[i];
    j = static_cast<uint8_t>(j + si);
    s[i] = s[j];
    s[j] = si;
    p[n] ^= s[static_cast<uint8_t>(si + s[i])];
  }
  FI = i;
  FJ = j;
}

void TCipher_RC4::EncodeBlocks(uint8_t* Data, size_t Blocks) {
  for (size_t b = 0; b < Blocks; ++b) EncodeBlock(Data + 32 * b, 0, 32);
}

void TCipher_RC4::ResetChain() {
  TSymmetricAlgorithm::ResetChain();
  FI = FSI;
  FJ = FSJ;
  std::memcpy(FUser.data(), FUser.data() + 256, 256);
}

}  // namespace jvo
