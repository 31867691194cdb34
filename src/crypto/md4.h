// THash_MD4: MD4 (RFC 1320), and the 64-byte block buffering and padding
// that MD5, SHA-1, SHA-224 and SHA-256 share with it.
//
// The byte count is 64 bits wide, so messages of 4 GiB and more are hashed
// correctly.
#pragma once

#include "crypto/hash_algorithm.h"

namespace jvo {

class THash_MD4 : public THashAlgorithm {
  JVO_CLASS_META(THash_MD4, THashAlgorithm, THashAlgorithmClassOf<THash_MD4>)

 public:
  THash_MD4();
  ~THash_MD4() override;
  static int32_t GetHashSize() { return 16; }
  void Initialize() override;
  bool CopyStateFrom(const THashAlgorithm& Source) override;

 protected:
  void HashData(const uint8_t* Data, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  int32_t GetInstanceHashSize() override { return GetHashSize(); }
  // Transform: compresses Blocks consecutive 64-byte blocks.
  virtual void Transform(const uint8_t* Data, size_t Blocks);
  // Finish: padding and length (little-endian, or big-endian when
  // FBigEndian), leaving the digest in FDigest.
  virtual void Finish();

  uint64_t FCount = 0;
  uint8_t FBuffer[64] = {};
  uint32_t FDigest[8] = {};
  bool FBigEndian = false;  // SHA family: big-endian length and digest words
};

}  // namespace jvo
