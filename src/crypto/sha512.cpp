#include "crypto/sha512.h"

#include <cstring>
#include <typeinfo>

#include "crypto/block_buffer.h"
#include "crypto/cpu_features.h"
#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"
#include "crypto/sha2_compress.h"
#include "crypto/sha512_constants.h"

namespace jvo {

THash_SHA2_512::~THash_SHA2_512() {
  SecureZero(FBuffer, sizeof(FBuffer));
  SecureZero(FDigest, sizeof(FDigest));
}

namespace {
uint8_t ChoosePath() { return CpuHasAvx512() ? 3 : CpuHasAvx2() ? 2 : CpuHasBmi2() ? 1 : 0; }
}  // namespace

THash_SHA2_512::THash_SHA2_512() : THash_SHA2_512(kSha512Init) {}

THash_SHA2_512::THash_SHA2_512(const uint64_t* Initial) : FInitial(Initial), FPath(ChoosePath()) { Initialize(); }

THash_SHA2_384::THash_SHA2_384() : THash_SHA2_512(kSha384Init) {}

void THash_SHA2_512::Initialize() {
  FCount = 0;
  FCountHigh = 0;
  std::memset(FBuffer, 0, sizeof(FBuffer));
  std::memcpy(FDigest, FInitial, sizeof(FDigest));
}

bool THash_SHA2_512::CopyStateFrom(const THashAlgorithm& Source) {
  if (typeid(Source) != typeid(*this)) return false;
  const auto& s = static_cast<const THash_SHA2_512&>(Source);
  FCount = s.FCount;
  FCountHigh = s.FCountHigh;
  std::memcpy(FBuffer, s.FBuffer, sizeof(FBuffer));
  std::memcpy(FDigest, s.FDigest, sizeof(FDigest));
  FState = s.FState;
  return true;
}

void THash_SHA2_512::HashData(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (Data == nullptr || Count <= 0) return;
  const size_t n = static_cast<size_t>(Count);
  AbsorbBlocks(FBuffer, FCount, Data + Offset, n, [this](const uint8_t* b, size_t k) { Transform(b, k); });
  const uint64_t before = FCount;
  FCount += n;
  if (FCount < before) ++FCountHigh;
}

void THash_SHA2_512::Finish() {
  // 128-bit length in bits.
  const uint64_t bitsHi = (FCountHigh << 3) | (FCount >> 61), bitsLo = FCount << 3;
  const size_t r = static_cast<size_t>(FCount % 128);
  if (FPath == 3) return Sha512Avx512Finish(FDigest, FBuffer, r, bitsHi, bitsLo);
  if (FPath == 2) return Sha512Avx2Finish(FDigest, FBuffer, r, bitsHi, bitsLo);
  PadToLengthField<16>(FBuffer, FCount, [this](const uint8_t* b, size_t k) { Transform(b, k); });
  PutUInt64BE(bitsHi, FBuffer, 112);
  PutUInt64BE(bitsLo, FBuffer, 120);
  Transform(FBuffer, 1);
}

TBytes THash_SHA2_512::FinishHash() {
  Finish();
  TBytes out(static_cast<size_t>(GetInstanceHashSize()));
  PutDigest(out);
  return out;
}

// ComputeHash: a message of two blocks or more, from a fresh state, goes
// through the vector paths in one call, its padded end scheduled beside its
// last blocks. The digest is written straight into Hash() and the running
// state set back to its start: of Initialize's work only that is left, as
// this way touches neither the count nor the buffer of a partial block.
TBytes THash_SHA2_512::ComputeHash(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (FPath < 2 || FCount != 0 || FCountHigh != 0 || Buffer == nullptr || Count < 256)
    return THashAlgorithm::ComputeHash(Buffer, Offset, Count);
  const size_t n = static_cast<size_t>(Count);
  const uint64_t bitsHi = static_cast<uint64_t>(n) >> 61, bitsLo = static_cast<uint64_t>(n) << 3;
  if (FPath == 3)
    Sha512Avx512Whole(FDigest, Buffer + Offset, n / 128, n % 128, bitsHi, bitsLo);
  else
    Sha512Avx2Whole(FDigest, Buffer + Offset, n / 128, n % 128, bitsHi, bitsLo);
  const auto size = static_cast<size_t>(GetInstanceHashSize());
  if (FHashBlock.size() != size) SetHashBlock(TBytes(size));
  PutDigest(FHashBlock);
  std::memcpy(FDigest, FInitial, sizeof(FDigest));
  return FHashBlock;
}

void THash_SHA2_512::PutDigest(TBytes& Out) const {
  for (size_t i = 0; i < Out.size() / 8; ++i) PutUInt64BE(FDigest[i], Out.data(), static_cast<int32_t>(8 * i));
}

void THash_SHA2_512::Transform(const uint8_t* Data, size_t Blocks) {
  if (FPath == 3) return Sha512Avx512Transform(FDigest, Data, Blocks);
  if (FPath == 2) return Sha512Avx2Transform(FDigest, Data, Blocks);
  if (FPath == 1) return Sha512Bmi2Transform(FDigest, Data, Blocks);
  Sha2Compress<Sha512Params>(FDigest, Data, Blocks);
}

}  // namespace jvo
