// THash_SHA2_512 and THash_SHA2_384: SHA-512 and SHA-384 (FIPS 180-4), with
// 128-byte blocks and a 128-bit length. The compression picks, when the
// digest is made, the two-block vector schedule (AVX-512 VL, else
// AVX2), else BMI2 rotates, else the portable code. The vector paths also
// build the padded last block in registers.
#pragma once

#include "crypto/hash_algorithm.h"

namespace jvo {

class THash_SHA2_512 : public THashAlgorithm {
  JVO_CLASS_META(THash_SHA2_512, THashAlgorithm, THashAlgorithmClassOf<THash_SHA2_512>)

 public:
  THash_SHA2_512();
  ~THash_SHA2_512() override;
  static int32_t GetHashSize() { return 64; }
  void Initialize() override;
  bool CopyStateFrom(const THashAlgorithm& Source) override;
  using THashAlgorithm::ComputeHash;
  TBytes ComputeHash(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;

 protected:
  void HashData(const uint8_t* Data, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  // Initial: the initial hash value (eight words) Initialize starts from.
  explicit THash_SHA2_512(const uint64_t* Initial);
  int32_t GetInstanceHashSize() override { return GetHashSize(); }
  virtual void Transform(const uint8_t* Data, size_t Blocks);
  virtual void Finish();
  // PutDigest: the first Out.size() / 8 words of the digest, big-endian.
  void PutDigest(TBytes& Out) const;

  uint64_t FCount = 0;      // bytes; the high word of the 128-bit count
  uint64_t FCountHigh = 0;  // carries beyond 2^64 bytes
  uint8_t FBuffer[128] = {};
  uint64_t FDigest[8] = {};
  const uint64_t* const FInitial;
  const uint8_t FPath;  // 0 portable, 1 BMI2, 2 AVX2 + BMI2, 3 AVX-512 VL + BMI2
};

class THash_SHA2_384 : public THash_SHA2_512 {
  JVO_CLASS_META(THash_SHA2_384, THash_SHA2_512, THashAlgorithmClassOf<THash_SHA2_384>)

 public:
  THash_SHA2_384();
  static int32_t GetHashSize() { return 48; }

 protected:
  int32_t GetInstanceHashSize() override { return GetHashSize(); }
};

// The instruction-set compressions (sha512_x86.cpp). Only to be called when
// CpuHasBmi2() / CpuHasAvx2() / CpuHasAvx512() is true.
void Sha512Bmi2Transform(uint64_t* state, const uint8_t* data, size_t blocks);
void Sha512Avx2Transform(uint64_t* state, const uint8_t* data, size_t blocks);
void Sha512Avx512Transform(uint64_t* state, const uint8_t* data, size_t blocks);
// Sha512Avx2Finish / Sha512Avx512Finish: hash the end of a message, the r
// (< 128) bytes at tail, with its padding and 128-bit bit count.
void Sha512Avx2Finish(uint64_t* state, const uint8_t* tail, size_t r, uint64_t bitsHi, uint64_t bitsLo);
void Sha512Avx512Finish(uint64_t* state, const uint8_t* tail, size_t r, uint64_t bitsHi, uint64_t bitsLo);
// Sha512Avx2Whole / Sha512Avx512Whole: hash a whole message, `blocks` (>= 2)
// blocks at data and r (< 128) bytes after them, with its padding and
// 128-bit bit count.
void Sha512Avx2Whole(uint64_t* state, const uint8_t* data, size_t blocks, size_t r, uint64_t bitsHi, uint64_t bitsLo);
void Sha512Avx512Whole(uint64_t* state, const uint8_t* data, size_t blocks, size_t r, uint64_t bitsHi,
                       uint64_t bitsLo);

}  // namespace jvo
