// THash_MD2: MD2 (RFC 1319, with the corrected checksum rule), 16-byte
// blocks, 16-byte digest.
#pragma once

#include "crypto/hash_algorithm.h"

namespace jvo {

class THash_MD2 : public THashAlgorithm {
  JVO_CLASS_META(THash_MD2, THashAlgorithm, THashAlgorithmClassOf<THash_MD2>)

 public:
  THash_MD2() { Initialize(); }
  ~THash_MD2() override;
  static int32_t GetHashSize() { return 16; }
  void Initialize() override;

 protected:
  void HashData(const uint8_t* Data, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  int32_t GetInstanceHashSize() override { return GetHashSize(); }
  virtual void Transform(const uint8_t* Block);
  virtual void Finish();

  // Bytes absorbed so far; modulo 16 it gives the fill of FBuffer.
  uint64_t FCount = 0;
  uint8_t FBuffer[16] = {};
  uint8_t FCheckSum[16] = {};
  // Bytes 0..15 are the running state and finally the digest, 16..31 the current block, 32..47 the
  // XOR of the two.
  uint8_t X[48] = {};
};

}  // namespace jvo
