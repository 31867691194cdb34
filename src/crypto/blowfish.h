// TCipher_Blowfish: Blowfish (Schneier 1993) with big-endian block halves;
// TCipher_BlowfishLE: the same cipher with little-endian halves, plus the
// salted expensive key schedule of bcrypt (InitEx).
//
// Keys are 4..56 bytes. The schedule area holds the four S-boxes (1024
// words) and then the P-array (18 words).
#pragma once

#include "crypto/symmetric_algorithm.h"

namespace jvo {

class TCipher_Blowfish : public TSymmetricAlgorithm {
  JVO_CLASS_META(TCipher_Blowfish, TSymmetricAlgorithm, TSymmetricAlgorithmClassOf<TCipher_Blowfish>)

 public:
  TCipher_Blowfish();
  static void GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes);
  void EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;
  void DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) override;

 protected:
  void InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) override;
  uint32_t* S() { return reinterpret_cast<uint32_t*>(FUser.data()); }
  uint32_t* P() { return reinterpret_cast<uint32_t*>(FUser.data()) + 1024; }
  void EncryptHalves(uint32_t& L, uint32_t& R);
  void DecryptHalves(uint32_t& L, uint32_t& R);
  void LoadInitialTables();
  // XorKeyIntoP: P[i] ^= the next four key bytes (cyclic, big-endian).
  void XorKeyIntoP(const uint8_t* Key, int32_t KeyLength);
  bool FLittleEndian = false;
};

class TCipher_BlowfishLE : public TCipher_Blowfish {
  JVO_CLASS_META(TCipher_BlowfishLE, TCipher_Blowfish, TSymmetricAlgorithmClassOf<TCipher_BlowfishLE>)

 public:
  TCipher_BlowfishLE() { FLittleEndian = true; }

  // InitEx(Key, Salt): bcrypt's salted key expansion. The salt must be a
  // non-empty multiple of 4 bytes (else SInvalidIV); without a key in place
  // the initial tables are loaded first and the object becomes initialised
  // (IV = E(0)). An empty key raises EZeroDivide.
  void InitEx(const TBytes& Key, const TBytes& Salt);
  // InitEx(Key): the unsalted expansion step on the current tables.
  void InitEx(const TBytes& Key);

 private:
  void Expand(const TBytes& Key, const uint32_t* Salt, size_t SaltWords);
};

}  // namespace jvo
