// THash_SHA2_256 and THash_SHA2_224: SHA-256 and SHA-224 (FIPS 180-4).
// With the CPU's SHA extensions the compression uses them.
#pragma once

#include "crypto/sha1.h"

namespace jvo {

class THash_SHA2_256 : public THash_SHA {
  JVO_CLASS_META(THash_SHA2_256, THash_SHA, THashAlgorithmClassOf<THash_SHA2_256>)

 public:
  THash_SHA2_256() { Initialize(); }
  static int32_t GetHashSize() { return 32; }
  void Initialize() override;

 protected:
  int32_t GetInstanceHashSize() override { return GetHashSize(); }
  void Transform(const uint8_t* Data, size_t Blocks) override;
  bool FUseShaNi = false;
};

class THash_SHA2_224 : public THash_SHA2_256 {
  JVO_CLASS_META(THash_SHA2_224, THash_SHA2_256, THashAlgorithmClassOf<THash_SHA2_224>)

 public:
  THash_SHA2_224() { Initialize(); }
  static int32_t GetHashSize() { return 28; }
  void Initialize() override;

 protected:
  int32_t GetInstanceHashSize() override { return GetHashSize(); }
};

}  // namespace jvo
