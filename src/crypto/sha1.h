// THash_SHA: the common base of SHA-1 and SHA-256 (big-endian length and
// digest words on the MD4 buffering); THash_SHA1: SHA-1 (FIPS 180-4).
// With the CPU's SHA extensions the compression uses them.
#pragma once

#include "crypto/md4.h"

namespace jvo {

class THash_SHA : public THash_MD4 {
  JVO_CLASS_META(THash_SHA, THash_MD4, THashAlgorithmClassOf<THash_SHA>)

 public:
  THash_SHA() { FBigEndian = true; }
};

class THash_SHA1 : public THash_SHA {
  JVO_CLASS_META(THash_SHA1, THash_SHA, THashAlgorithmClassOf<THash_SHA1>)

 public:
  THash_SHA1() { Initialize(); }
  static int32_t GetHashSize() { return 20; }
  void Initialize() override;

 protected:
  int32_t GetInstanceHashSize() override { return GetHashSize(); }
  void Transform(const uint8_t* Data, size_t Blocks) override;

 private:
  bool FUseShaNi = false;
};

// The SHA-extension compression functions (sha_ni.cpp); only to be called
// when CpuHasShaNi() is true.
void Sha1NiTransform(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256NiTransform(uint32_t* state, const uint8_t* data, size_t blocks);

}  // namespace jvo
