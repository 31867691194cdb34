// THashAlgorithm: the base of every message digest, with the one-shot
// (ComputeHash) and incremental (TransformBlock / TransformFinalBlock) forms.
//
// Life cycle: a new digest is ready for data. TransformBlock absorbs;
// TransformFinalBlock absorbs the last part, finishes and leaves the digest
// in Hash() — call Initialize before the next message. ComputeHash does a
// whole cycle including the final Initialize and returns its own copy.
// Byte-array forms raise Exception "Invalid input arguments" for a range
// outside the array. Digests hold one running message and are used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "rtl/classinfo.h"
#include "rtl/exception.h"

namespace jvo {

// IHashTransform: a digest seen through its one-shot operations.
class IHashTransform {
 public:
  virtual ~IHashTransform() = default;
  virtual TBytes ComputeHash(const TBytes& Buffer) = 0;
  virtual TBytes ComputeHash(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t HashSize() = 0;
};

class THashAlgorithm;

// THashAlgorithmClass: a digest class reference; Create makes a new,
// initialised digest of the class; HashSizeOf is the class's digest size.
class THashAlgorithmClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual std::unique_ptr<THashAlgorithm> Create() const { return nullptr; }
  virtual int32_t HashSizeOf() const { return 0; }
};

template <class T>
class THashAlgorithmClassOf : public THashAlgorithmClass {
 public:
  using THashAlgorithmClass::THashAlgorithmClass;
  std::unique_ptr<THashAlgorithm> Create() const override { return std::make_unique<T>(); }
  int32_t HashSizeOf() const override { return T::GetHashSize(); }
};

class THashAlgorithm : public TObject, public IHashTransform {
  JVO_CLASS_META(THashAlgorithm, TObject, THashAlgorithmClass)

 public:
  THashAlgorithm() = default;
  ~THashAlgorithm() override;
  THashAlgorithm(const THashAlgorithm&) = delete;
  THashAlgorithm& operator=(const THashAlgorithm&) = delete;

  // Hash: the last finished digest (empty before the first finish).
  const TBytes& Hash() const { return FHashBlock; }
  int32_t HashSize() override { return GetInstanceHashSize(); }
  // GetHashSize: the class's digest size in bytes (0 for the base).
  static int32_t GetHashSize() { return 0; }

  TBytes ComputeHash(const TBytes& Buffer) override;
  TBytes ComputeHash(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;

  void TransformBlock(const TBytes& Data, int32_t Offset, int32_t Count);
  void TransformBlock(const uint8_t* Data, int32_t Count);
  // TransformBlock (copying form): absorbs the input and copies it to the
  // output when the positions differ; returns InputCount.
  int32_t TransformBlock(const TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount, TBytes& OutputBuffer,
                         int32_t OutputOffset);
  void TransformFinalBlock(const TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount);
  void TransformFinalBlock(const uint8_t* Data, int32_t Count);

  // Initialize: resets the running state (not Hash()).
  virtual void Initialize() = 0;
  // CopyStateFrom: takes over Source's running state (the data absorbed so
  // far) when Source is of this very class and the class can; false, with
  // nothing changed, otherwise. A keyed digest keeps its hashed key blocks
  // this way instead of hashing them again for every message.
  virtual bool CopyStateFrom(const THashAlgorithm& Source) {
    (void)Source;
    return false;
  }

 protected:
  // HashData: absorbs Count bytes at Data+Offset; null or Count <= 0 is nothing.
  virtual void HashData(const uint8_t* Data, int32_t Offset, int32_t Count) = 0;
  // FinishHash: finishes the running digest; a new array of HashSize bytes.
  virtual TBytes FinishHash() = 0;
  virtual int32_t GetInstanceHashSize() = 0;
  // SetHashBlock: the new result replaces the previous one, which is wiped.
  void SetHashBlock(TBytes&& Value);

  TBytes FHashBlock;
  int32_t FState = 0;
};

}  // namespace jvo
