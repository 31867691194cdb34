// TScRandom and TScRandomLFSR: the register generators behind IScRandom.
//
// Both mask every output and every reseed with a Blowfish cipher in CBC
// whose key and IV come from the kernel's generator at construction and
// never change, and both serialise Randomize and Random with a lock, so one
// object may be shared between threads.
//
// A reseed without a seed (the constructor's) mixes kernel random bytes and
// the clock into the state. Randomize with explicit seed bytes replaces the
// state and is deterministic for the object: the same seed twice gives the
// same following output. These generators are not the source of secrets:
// keys, IVs, nonces and secret exponents come from SystemRandom()
// (random.h).
#pragma once

#include <memory>
#include <mutex>

#include "crypto/random.h"
#include "foundation/stream.h"

namespace jvo {

class TCipher_Blowfish;

class TScRandom : public IScRandom {
 public:
  TScRandom();
  ~TScRandom() override;
  TScRandom(const TScRandom&) = delete;
  TScRandom& operator=(const TScRandom&) = delete;

  void Randomize(const TBytes& Seed) override;
  // Randomize (stream): rewinds the stream and seeds with all of its bytes.
  void Randomize(TStream& Seed);
  void Random(TBytes& buf, int32_t Offset, int32_t Count) override;
  void Random(void* buf, int32_t Count) override;

  // SetSize: the register size; 32 bits for this generator (the argument
  // is ignored), 128 for the LFSR.
  virtual void SetSize(int32_t Bits);
  // Randomize: Count > 0 with a seed: the state from Seed[Offset ..];
  // Count < 0: reseed from the kernel and the clock; otherwise the default
  // seed. Always masked afterwards.
  virtual void Randomize(const uint8_t* Seed, int32_t Offset, int32_t Count);
  int32_t Size() const { return FSize; }

 protected:
  struct TNoInit {};
  explicit TScRandom(TNoInit);
  // ClockSeed: the clock (ms) + bytes delivered + 1, XOR kernel bytes.
  uint32_t ClockSeed() const;
  // GenerateBytes of the subclass, with the lock held.
  virtual void Generate(uint8_t* buf, int32_t Count);

  uint32_t FRegister = 0;
  std::unique_ptr<TCipher_Blowfish> FProtection;
  uint32_t FCount = 0;
  int32_t FSize = 0;
  uint32_t FBasicSeed;
  std::mutex FLock;
};

class TScRandomLFSR : public TScRandom {
 public:
  TScRandomLFSR();
  ~TScRandomLFSR() override;

  void SetSize(int32_t Bits) override;
  void Randomize(const uint8_t* Seed, int32_t Offset, int32_t Count) override;
  using TScRandom::Randomize;

 protected:
  void Generate(uint8_t* buf, int32_t Count) override;

 private:
  void SelectPolynomial(int Index);
  void BuildTable(uint8_t Polynomial);
  // GenerateBytes: one byte per table step, written from the end of dst
  // towards its start.
  void GenerateBytes(uint8_t* dst, int32_t Count);

  int32_t FPtr = 0;
  int32_t FLast = 15;
  uint16_t FTable[256] = {};
  uint8_t FRegister[256] = {};
};

}  // namespace jvo
