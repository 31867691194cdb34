// TCipher_Rijndael: AES (FIPS-197) with 128-, 192- and 256-bit keys on
// 16-byte blocks.
//
// The key schedule (FUser) holds the encryption round keys (15 x 16 bytes,
// FIPS-197 byte order) and then the round keys of the equivalent inverse
// cipher. With AES-NI on the running CPU the block, ECB, CBC and CTR routines
// use the instructions, and with PCLMULQDQ as well GCM runs CTR and GHASH in
// one pass; with VAES and VPCLMULQDQ on 512-bit registers, CBC decryption
// and GCM work on four blocks per instruction. Otherwise a table-driven
// portable path runs. All produce the same bytes.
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
  bool GCMBlocks(uint8_t* Data, size_t Blocks, const uint8_t* Counter, uint8_t* GHash, bool Decrypt) override;

 private:
  int32_t FRounds = 0;
  bool FUseAesNi = false;
  bool FUseVaes512 = false;  // VAES + VPCLMULQDQ on 512-bit registers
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
// AesNiGcm / AesVaesGcm: one pass of GCM over whole blocks: data XOR=
// E(counter + i) (inc32; the caller guarantees no 32-bit wrap) and the
// GHASH accumulator y (16 bytes, GCM byte order) over the ciphertext (the
// input when decrypt, else the output); hpow = TGHashTable::HPow.
void AesNiGcm(const uint8_t* rk, int rounds, const uint8_t (*hpow)[16], uint8_t* data, size_t blocks,
              const uint8_t* counter, uint8_t* y, bool decrypt);

// The VAES routines on 512-bit registers (aes_vaes.cpp). Only to be called
// when CpuHasVaes512() is true.
void AesVaesDecryptCBC(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks, uint8_t* chain);
void AesVaesGcm(const uint8_t* rk, int rounds, const uint8_t (*hpow)[16], uint8_t* data, size_t blocks,
                const uint8_t* counter, uint8_t* y, bool decrypt);

}  // namespace jvo
