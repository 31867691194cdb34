// IScRandom: the interface through which every random generator of the
// library is used, and the process-wide generator backed by the kernel.
//
// Ownership: generators are shared objects (IScRandomPtr); a generator lives
// until its last holder lets it go. Every implementation serialises its own
// use, so one generator may be called from several threads.
//
// Secret material (keys, IVs, nonces, premaster secrets, client randoms,
// DH/EC secrets, prime candidates) must come from SystemRandom() or
// SystemRandomBytes(): they read the kernel's generator (getrandom(2)). The
// register generators of sc_random.h are deterministic after an explicit
// Randomize and are not a source of secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtl/ustring.h"

namespace jvo {

class IScRandom {
 public:
  virtual ~IScRandom() = default;

  // Randomize: feeds seed bytes (may be empty) into the generator. What a
  // seed does is the implementation's: the register generators replace their
  // state with it; the kernel generator ignores it.
  virtual void Randomize(const TBytes& Seed) = 0;
  // Random: fills buf[Offset .. Offset+Count-1]. Count < 1 does nothing. A
  // range outside buf raises Exception "Invalid input arguments" and leaves
  // buf unchanged.
  virtual void Random(TBytes& buf, int32_t Offset, int32_t Count) = 0;
  // Random: fills Count bytes at buf. A null buf or Count < 1 does nothing.
  virtual void Random(void* buf, int32_t Count) = 0;
};

using IScRandomPtr = std::shared_ptr<IScRandom>;

// TScSystemRandom: an IScRandom that draws every byte from getrandom(2)
// (falling back to /dev/urandom where the call is missing). It keeps no
// state of its own, so it is safe from any thread and never needs seeding.
// If the kernel cannot deliver, Random raises Exception "Internal Error"
// rather than hand out predictable bytes.
class TScSystemRandom final : public IScRandom {
 public:
  void Randomize(const TBytes& Seed) override;
  void Random(TBytes& buf, int32_t Offset, int32_t Count) override;
  void Random(void* buf, int32_t Count) override;
};

// SystemRandom: the process-wide kernel-backed generator (created on first
// use, never destroyed before exit). Use it for every secret.
IScRandomPtr SystemRandom();

// SystemRandomBytes: fills count bytes at buf from the kernel's generator.
// Raises Exception "Internal Error" if the kernel cannot deliver.
void SystemRandomBytes(void* buf, size_t count);

}  // namespace jvo
