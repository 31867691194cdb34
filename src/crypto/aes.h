// TCipher_Rijndael: AES (FIPS-197) with 128-, 192- and 256-bit keys on
// 16-byte blocks.
//
// The key schedule (FUser) holds the encryption round keys (15 x 16 bytes,
// FIPS-197 byte order) and then the round keys of the equivalent inverse
// cipher. With AES-NI on the running CPU the block, ECB, CBC and CTR routines
// use the instructions; otherwise a table-driven portable path runs. Both
// produce the same bytes.
#pragma once

#include "crypto/symmetric_algorithm.h"

namespace jvo {

class TCipher_Rijndael : public TSymmetricAlgorithm {
  JVO_CLASS_META(TCipher_Rijndael, TSymmetricAlgorithm, TSymmetricAlgorithmClassOf<TCipher_Rijndael>)

 public:
  TCipher_Rijndael();
  // GetCipherInfo: 16-byte block, 480-byte schedule, keys 128..256 bits by 64.
  static void GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes);

  int32_t Rounds() const { return FRounds; }
  void EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;
  void DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;

 protected:
  void InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) override;
  void EncodeBlocks(uint8_t* Data, size_t Blocks) override;
  void DecodeBlocks(uint8_t* Data, size_t Blocks) override;
  void EncodeCBCBlocks(uint8_t* Data, size_t Blocks, uint8_t* Chain) override;
  void DecodeCBCBlocks(uint8_t* Data, size_t Blocks, uint8_t* Chain) override;
  void CTRBlocks(uint8_t* Data, size_t Blocks, uint8_t* Counter) override;

 private:
  int32_t FRounds = 0;
  bool FUseAesNi = false;
};

// The AES-NI routines (aes_ni.cpp); rk/dk are (rounds+1) x 16 bytes.
// Only to be called when CpuHasAesNi() is true.
void AesNiEncryptBlocks(const uint8_t* rk, int rounds, uint8_t* data, size_t blocks);
void AesNiDecryptBlocks(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks);
void AesNiEncryptCBC(const uint8_t* rk, int rounds, uint8_t* data, size_t blocks, uint8_t* chain);
void AesNiDecryptCBC(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks, uint8_t* chain);
// AesNiCTR: data XOR= E(counter + i) for i < blocks, where the addition is
// on the last four bytes only; the caller guarantees no 32-bit wrap.
void AesNiCTR(const uint8_t* rk, int rounds, uint8_t* data, size_t blocks, const uint8_t* counter);

}  // namespace jvo
