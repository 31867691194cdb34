// TCipher_1DES: DES (FIPS 46-3); TCipher_3DES: Triple DES EDE (SP 800-67).
//
// DES takes an 8-byte key (parity bits ignored); 3DES a 24-byte key
// K1||K2||K3 or a 16-byte key K1||K2 (K3 = K1). Weak or equal sub-keys are
// not rejected. Blocks are 8 bytes, read as two big-endian halves.
#pragma once

#include "crypto/symmetric_algorithm.h"

namespace jvo {

class TCipher_1DES : public TSymmetricAlgorithm {
  JVO_CLASS_META(TCipher_1DES, TSymmetricAlgorithm, TSymmetricAlgorithmClassOf<TCipher_1DES>)

 public:
  TCipher_1DES();
  static void GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes);
  void EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;
  void DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;

 protected:
  explicit TCipher_1DES(const TCipherInfo& Info);
  void InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) override;
  // MakeSchedule: the 16 round sub-keys of an 8-byte key (8 six-bit values
  // per round, 128 bytes) in encryption or decryption order.
  static void MakeSchedule(const uint8_t* Key, bool Decrypt, uint8_t* Schedule);
  // Crypt: one DES pass over an 8-byte block with a 128-byte schedule.
  static void Crypt(const uint8_t* Schedule, uint8_t* Block);
};

class TCipher_3DES : public TCipher_1DES {
  JVO_CLASS_META(TCipher_3DES, TCipher_1DES, TSymmetricAlgorithmClassOf<TCipher_3DES>)

 public:
  TCipher_3DES();
  static void GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes);
  void EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;
  void DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;

 protected:
  void InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) override;
};

}  // namespace jvo
