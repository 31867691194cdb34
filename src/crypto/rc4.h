// TCipher_RC4: the RC4 stream cipher, keys of 5..256 bytes. Used in ECB:
// each call continues the keystream; ResetChain (and so CodeBuffer) rewinds
// it to its start right after the key schedule. GetBlockSize reports 1, so
// an empty IV is accepted and ignored.
#pragma once

#include "crypto/symmetric_algorithm.h"

namespace jvo {

class TCipher_RC4 : public TSymmetricAlgorithm {
  JVO_CLASS_META(TCipher_RC4, TSymmetricAlgorithm, TSymmetricAlgorithmClassOf<TCipher_RC4>)

 public:
  TCipher_RC4();
  static void GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes);
  // EncodeBlock: XORs the next Len bytes of keystream (32 when Len is 0).
  void EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;
  void DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override { EncodeBlock(Buffer, WordIndex, Len); }
  void ResetChain() override;
  int32_t GetBlockSize() override { return 1; }

 protected:
  void InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) override;
  void EncodeBlocks(uint8_t* Data, size_t Blocks) override;
  void DecodeBlocks(uint8_t* Data, size_t Blocks) override { EncodeBlocks(Data, Blocks); }

 private:
  uint8_t FI = 0, FJ = 0, FSI = 0, FSJ = 0;
};

}  // namespace jvo
