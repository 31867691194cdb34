// TCipher_Cast128: CAST-128 (RFC 2144), keys of 5..16 bytes, 8-byte blocks
// read as two big-endian halves. Keys of at most 10 bytes run 12 rounds,
// longer keys 16; a short key is zero-padded to 16 bytes.
#pragma once

#include "crypto/symmetric_algorithm.h"

namespace jvo {

class TCipher_Cast128 : public TSymmetricAlgorithm {
  JVO_CLASS_META(TCipher_Cast128, TSymmetricAlgorithm, TSymmetricAlgorithmClassOf<TCipher_Cast128>)

 public:
  TCipher_Cast128();
  static void GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes);
  uint8_t Rounds() const { return FRounds; }
  void EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;
  void DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;

 protected:
  void InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) override;

 private:
  uint8_t FRounds = 16;
};

}  // namespace jvo
