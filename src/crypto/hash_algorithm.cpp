#include "crypto/hash_algorithm.h"

#include <cstring>

#include "crypto/ct_utils.h"
#include "crypto/symmetric_algorithm.h"

namespace jvo {

THashAlgorithm::~THashAlgorithm() { SecureZero(FHashBlock); }

void THashAlgorithm::SetHashBlock(TBytes&& Value) {
  // A keyed digest's result is a secret (an HKDF key, a PRF block): the
  // previous one is wiped before its block goes.
  SecureZero(FHashBlock);
  FHashBlock = std::move(Value);
}

TBytes THashAlgorithm::ComputeHash(const TBytes& Buffer) {
  return ComputeHash(Buffer.data(), 0, static_cast<int32_t>(Buffer.size()));
}

TBytes THashAlgorithm::ComputeHash(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  HashData(Buffer, Offset, Count);
  TBytes result = FinishHash();
  // Hash() keeps its own copy: written over the previous result (which
  // wipes it) when the sizes agree, so a run of messages allocates only the
  // array handed back.
  if (!result.empty() && FHashBlock.size() == result.size())
    std::memcpy(FHashBlock.data(), result.data(), result.size());
  else
    SetHashBlock(TBytes(result));
  Initialize();
  return result;
}

void THashAlgorithm::TransformBlock(const TBytes& Data, int32_t Offset, int32_t Count) {
  if (Count > 0) CheckRange(Data.size(), Offset, Count);
  FState = 1;
  HashData(Data.data(), Offset, Count);
}

void THashAlgorithm::TransformBlock(const uint8_t* Data, int32_t Count) {
  FState = 1;
  HashData(Data, 0, Count);
}

int32_t THashAlgorithm::TransformBlock(const TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount,
                                       TBytes& OutputBuffer, int32_t OutputOffset) {
  if (InputCount > 0) {
    CheckRange(InputBuffer.size(), InputOffset, InputCount);
    if (&InputBuffer != &OutputBuffer || InputOffset != OutputOffset)
      CheckRange(OutputBuffer.size(), OutputOffset, InputCount);
  }
  FState = 1;
  HashData(InputBuffer.data(), InputOffset, InputCount);
  if (InputCount > 0 && (&InputBuffer != &OutputBuffer || InputOffset != OutputOffset))
    std::memmove(OutputBuffer.data() + OutputOffset, InputBuffer.data() + InputOffset, InputCount);
  return InputCount;
}

void THashAlgorithm::TransformFinalBlock(const TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount) {
  if (InputCount > 0) CheckRange(InputBuffer.size(), InputOffset, InputCount);
  TransformFinalBlock(InputBuffer.data() + (InputCount > 0 ? InputOffset : 0), InputCount);
}

void THashAlgorithm::TransformFinalBlock(const uint8_t* Data, int32_t Count) {
  HashData(Data, 0, Count);
  SetHashBlock(FinishHash());
  FState = 0;
}

}  // namespace jvo
