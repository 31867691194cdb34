/*
 * Sets the SHA-256 or SHA-224 starting words and sends blocks to the SHA extensions or the shared
 * template.
 */
#include "crypto/sha256.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/dec_util.h"
#include "crypto/sha256_constants.h"
#include "crypto/sha2_compress.h"

namespace jvo {

void THash_SHA2_256::Initialize() {
  THash_MD4::Initialize();
  std::memcpy(FDigest, kSha256Init, sizeof(FDigest));
  FUseShaNi = CpuHasShaNi();
}

void THash_SHA2_224::Initialize() {
  THash_SHA2_256::Initialize();
  // Must follow the base call, which loads SHA-256's words; the compression is the same for both.
  std::memcpy(FDigest, kSha224Init, sizeof(FDigest));
}

void THash_SHA2_256::Transform(const uint8_t* Data, size_t Blocks) {
  if (FUseShaNi) return Sha256NiTransform(FDigest, Data, Blocks);
  Sha2Compress<Sha256Params>(FDigest, Data, Blocks);
}

}  // namespace jvo
