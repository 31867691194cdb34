/*
 * Computes a keyed digest in two passes over one owned digest: the inner pad and the message, then
 * the outer pad and the first result. The constructor derives both pads from the key and, where
 * state can be copied, keeps two digests that have already absorbed them. Initialize restarts from
 * the inner one; otherwise HashData feeds the inner pad ahead of the first data, and FIsHashing
 * records that it is in.
 */
#include "crypto/hmac.h"

#include "crypto/ct_utils.h"
#include "crypto/md2.h"
#include "crypto/symmetric_algorithm.h"

namespace jvo {

const char16_t* const SHashChangedAfterWrite = u"Hash key cannot be changed after the first write to the stream";

void TKeyedHashAlgorithm::SetKey(std::span<const uint8_t> Value) {
  if (FState != 0) throw Exception(SHashChangedAfterWrite);
  FKeyValue = TSecureBytes(Value.begin(), Value.end());
}

THMAC::THMAC(std::unique_ptr<THashAlgorithm> Hash, std::span<const uint8_t> Key) : FHashAlgorithm(std::move(Hash)) {
  if (!FHashAlgorithm) throw Exception(SInvalidInputArgs);
  // MD2's block is 16 bytes; the others follow their digest size.
  if (IsClass(FHashAlgorithm.get(), THash_MD2::ClassInfo()))
    FBlockSize = 16;
  else
    FBlockSize = FHashAlgorithm->HashSize() <= 32 ? 64 : 128;
  SetKey(Key);
  TSecureBytes k;
  // Only a key longer than the block is hashed: with a 32-byte digest and 64-byte block, 64 key
  // bytes are used as they are, while 65 become 32 digest bytes and 32 zeros.
  if (static_cast<int32_t>(Key.size()) > FBlockSize) {
    FHashAlgorithm->Initialize();
    SecureAssign(k, FHashAlgorithm->ComputeHash(Key.data(), 0, static_cast<int32_t>(Key.size())));
  } else {
    k.assign(Key.begin(), Key.end());
  }
  k.resize(FBlockSize, 0);
  FPadded36.resize(FBlockSize);
  FPadded5C.resize(FBlockSize);
  for (int32_t i = 0; i < FBlockSize; ++i) {
    FPadded36[i] = k[i] ^ 0x36;
    FPadded5C[i] = k[i] ^ 0x5C;
  }
  // Digests whose state can be copied start every message from the hashed
  // pads.
  const auto* cls = dynamic_cast<const THashAlgorithmClass*>(FHashAlgorithm->ClassType());
  std::unique_ptr<THashAlgorithm> inner = cls ? cls->Create() : nullptr, outer = cls ? cls->Create() : nullptr;
  if (inner && outer) {
    inner->Initialize();
    inner->TransformBlock(FPadded36.data(), FBlockSize);
    outer->Initialize();
    outer->TransformBlock(FPadded5C.data(), FBlockSize);
    // A trial copy shows whether the digest supports this; the Initialize below sets the real
    // starting state either way.
    if (FHashAlgorithm->CopyStateFrom(*inner)) {
      FInnerStart = std::move(inner);
      FOuterStart = std::move(outer);
    }
  }
  Initialize();
}

void THMAC::Initialize() {
  FIsHashing = FInnerStart && FHashAlgorithm->CopyStateFrom(*FInnerStart);
  if (!FIsHashing) FHashAlgorithm->Initialize();
  FState = 0;
}

int32_t THMAC::GetInstanceHashSize() { return FHashAlgorithm->HashSize(); }

void THMAC::HashData(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (!FIsHashing) {
    FHashAlgorithm->TransformBlock(FPadded36.data(), FBlockSize);
    FIsHashing = true;
  }
  if (Data != nullptr && Count > 0) FHashAlgorithm->TransformBlock(Data + Offset, Count);
}

TBytes THMAC::FinishHash() {
  // An empty message still needs the inner pad.
  if (!FIsHashing) HashData(nullptr, 0, 0);
  FHashAlgorithm->TransformFinalBlock(nullptr, 0);
  // Copied out first, since the outer pass reuses the same digest and replaces its Hash().
  const TSecureBytes inner = SecureCopy(FHashAlgorithm->Hash());
  if (!FOuterStart || !FHashAlgorithm->CopyStateFrom(*FOuterStart)) {
    FHashAlgorithm->Initialize();
    FHashAlgorithm->TransformBlock(FPadded5C.data(), FBlockSize);
  }
  FHashAlgorithm->TransformFinalBlock(inner.data(), static_cast<int32_t>(inner.size()));
  FIsHashing = false;
  return FHashAlgorithm->Hash();
}

}  // namespace jvo
