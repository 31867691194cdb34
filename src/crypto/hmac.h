// TKeyedHashAlgorithm: a digest that carries a key; THMAC: HMAC (RFC 2104)
// over any digest it is given.
//
// THMAC owns its inner digest from construction on (also when the
// constructor fails). The HMAC block is 16 bytes for MD2 (its block size),
// 64 for digests of at most 32 bytes and 128 above. A key longer than the
// block is replaced by its digest. The padded keys are computed once, and
// hashed once where the digest can copy its state; the key, the pads and the
// inner state are wiped on destruction. Used through
// THashAlgorithm's operations; after TransformFinalBlock call Initialize
// before the next message (ComputeHash does it itself).
#pragma once

#include <memory>
#include <span>

#include "crypto/hash_algorithm.h"
#include "crypto/secure_bytes.h"

namespace jvo {

extern const char16_t* const SHashChangedAfterWrite;  // "Hash key cannot be changed after the first write to the stream"

class TKeyedHashAlgorithm : public THashAlgorithm {
  JVO_CLASS_META(TKeyedHashAlgorithm, THashAlgorithm, THashAlgorithmClass)

 public:
  const TSecureBytes& Key() const { return FKeyValue; }
  // SetKey: raises SHashChangedAfterWrite while a message is being fed
  // through TransformBlock; otherwise keeps a private (self-wiping) copy of
  // the bytes.
  void SetKey(std::span<const uint8_t> Value);

 protected:
  TSecureBytes FKeyValue;
};

class THMAC : public TKeyedHashAlgorithm {
  JVO_CLASS_META(THMAC, TKeyedHashAlgorithm, THashAlgorithmClass)

 public:
  // THMAC: a null Hash raises Exception "Invalid input arguments".
  THMAC(std::unique_ptr<THashAlgorithm> Hash, std::span<const uint8_t> Key);
  void Initialize() override;
  int32_t BlockSize() const { return FBlockSize; }

 protected:
  void HashData(const uint8_t* Data, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  int32_t GetInstanceHashSize() override;

 private:
  std::unique_ptr<THashAlgorithm> FHashAlgorithm;
  // The digest's state after the inner and the outer padded key, when the
  // digest can copy its state: each message starts from them instead of
  // hashing the two key blocks again.
  std::unique_ptr<THashAlgorithm> FInnerStart, FOuterStart;
  bool FIsHashing = false;
  TSecureBytes FPadded36;
  TSecureBytes FPadded5C;
  int32_t FBlockSize = 64;
};

}  // namespace jvo
