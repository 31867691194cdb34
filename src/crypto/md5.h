// THash_MD5: MD5 (RFC 1321) on the MD4 buffering and padding.
#pragma once

#include "crypto/md4.h"

namespace jvo {

class THash_MD5 : public THash_MD4 {
  JVO_CLASS_META(THash_MD5, THash_MD4, THashAlgorithmClassOf<THash_MD5>)

 public:
  THash_MD5() { Initialize(); }

 protected:
  void Transform(const uint8_t* Data, size_t Blocks) override;
};

}  // namespace jvo
