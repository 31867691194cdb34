/*
 * Two register generators share one output path: Random checks its arguments and calls the virtual
 * Generate, which fills the buffer from the register and encrypts it in place. Randomize picks the
 * new state by the sign of Count and encrypts that too. The base class advances a 32-bit register
 * through LcgMixBuffer, while the LFSR steps 16 bytes through a lookup table that SetSize must
 * have built first. Randomize and Generate take FLock; ClockSeed and GenerateBytes take no lock
 * and rely on their caller holding it.
 */
#include "crypto/sc_random.h"

#include <chrono>
#include <cstring>

#include "crypto/blowfish.h"
#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"

namespace jvo {

namespace {

constexpr uint32_t kBasicSeed = 0x3B9ACA07u;

// Feedback polynomials by register size; only the 128-bit entry is used.
struct TPolynomial {
  int32_t Bits;
  uint8_t Poly;  // low byte of x^n + ...: x^128 + x^7 + x^2 + x + 1
};
const TPolynomial kPolynomials[] = {{128, 0x87}};
constexpr int kPolynomialCount = sizeof(kPolynomials) / sizeof(kPolynomials[0]);

uint32_t TickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Sets up the cipher but seeds nothing, so that TScRandomLFSR can run its own SetSize and
// Randomize. Key and IV must exist before the first Randomize, which already encrypts the state.
TScRandom::TScRandom(TNoInit) : FProtection(std::make_unique<TCipher_Blowfish>()), FBasicSeed(kBasicSeed) {
  FProtection->GenerateKey();  // 56 bytes from the kernel
  FProtection->GenerateIV();   // 8 bytes from the kernel
}

TScRandom::TScRandom() : TScRandom(TNoInit{}) {
  SetSize(0);
  Randomize(nullptr, 0, -1);
}

TScRandom::~TScRandom() {
  // Overwrite the state with the (masked) default seed before it goes.
  Randomize(nullptr, 0, 0);
  SecureZero(&FRegister, sizeof(FRegister));
}

uint32_t TScRandom::ClockSeed() const {
  uint32_t k;
  SystemRandomBytes(&k, sizeof(k));
  return (TickCount() + FCount + 1) ^ k;
}

void TScRandom::SetSize(int32_t) { FSize = 32; }

// An empty seed arrives as Count 0 and selects the default seed, not a fresh one from the kernel.
void TScRandom::Randomize(const TBytes& Seed) {
  Randomize(Seed.data(), 0, static_cast<int32_t>(Seed.size()));
}

void TScRandom::Randomize(TStream& Seed) {
  Seed.SetPosition(0);
  TBytes bytes(static_cast<size_t>(Seed.GetSize()));
  if (!bytes.empty()) Seed.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  Randomize(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
  SecureZero(bytes);
}

void TScRandom::Randomize(const uint8_t* Seed, int32_t Offset, int32_t Count) {
  std::lock_guard<std::mutex> guard(FLock);
  if (Count > 0 && Seed != nullptr) {
    uint32_t r = 0;
    // Sums the seed as little-endian 32-bit words, modulo 2^32: bytes 01 02 03 04 05 give
    // 0x04030201 + 0x05 = 0x04030206.
    for (int32_t i = 0; i < Count; ++i) r += static_cast<uint32_t>(Seed[Offset + i]) << (8 * (i % 4));
    FRegister = r;
  } else if (Count < 0) {
    FRegister = ClockSeed();
  } else {
    FRegister = FBasicSeed;
  }
  FProtection->CodeBuffer(reinterpret_cast<uint8_t*>(&FRegister), 4);
}

void TScRandom::Random(TBytes& buf, int32_t Offset, int32_t Count) {
  if (Count < 1) return;
  CheckRange(buf.size(), Offset, Count);
  Random(buf.data() + Offset, Count);
}

void TScRandom::Random(void* buf, int32_t Count) {
  if (buf == nullptr || Count < 1) return;
  Generate(static_cast<uint8_t*>(buf), Count);
}

void TScRandom::Generate(uint8_t* buf, int32_t Count) {
  // The mixing works in place, so clearing first keeps the caller's old bytes out of the output.
  std::memset(buf, 0, Count);
  std::lock_guard<std::mutex> guard(FLock);
  FRegister = LcgMixBuffer(FRegister, buf, Count);
  FCount += static_cast<uint32_t>(Count);
  FProtection->CodeBuffer(buf, Count);
}

TScRandomLFSR::TScRandomLFSR() : TScRandom(TNoInit{}) {
  SetSize(0);
  Randomize(nullptr, 0, -1);
}

// FRegister here is the 256-byte array, which hides the base's 32-bit field; the base destructor
// runs next and wipes that one.
TScRandomLFSR::~TScRandomLFSR() {
  Randomize(nullptr, 0, 0);
  SecureZero(FRegister, sizeof(FRegister));
  SecureZero(FTable, sizeof(FTable));
}

void TScRandomLFSR::SetSize(int32_t) {
  const int32_t bits = 128;
  // A repeated call must not reset the state, which SelectPolynomial does by seeding with the
  // default.
  if (FSize == bits) return;
  int index = 0;
  for (int i = kPolynomialCount - 1; i >= 0; --i)
    if (kPolynomials[i].Bits <= bits) {
      index = i;
      break;
    }
  SelectPolynomial(index);
}

void TScRandomLFSR::SelectPolynomial(int Index) {
  FSize = kPolynomials[Index].Bits;
  FLast = FSize / 8 - 1;
  BuildTable(kPolynomials[Index].Poly);
  Randomize(nullptr, 0, 0);
}

// Reverses the polynomial's bits (0x87 becomes 0xE1), then stores the carry-less product of each
// byte value with it. FTable[0x01] is 0x00E1 and FTable[0x80] is 0x7080; a product has at most 15
// bits, so uint16_t holds it.
void TScRandomLFSR::BuildTable(uint8_t Polynomial) {
  uint8_t r = 0;
  for (int b = 0; b < 8; ++b)
    if (Polynomial & (1 << b)) r |= static_cast<uint8_t>(0x80 >> b);
  for (int i = 0; i < 256; ++i) {
    uint16_t t = 0;
    uint8_t b = static_cast<uint8_t>(i);
    for (int k = 0; k < 8; ++k) {
      t = static_cast<uint16_t>(t << 1);
      if (b & 0x80) t ^= r;
      b = static_cast<uint8_t>(b << 1);
    }
    FTable[i] = t;
  }
}

void TScRandomLFSR::GenerateBytes(uint8_t* dst, int32_t Count) {
  if (dst == nullptr) return;
  int32_t k = FPtr;
  for (int32_t n = Count - 1; n >= 0; --n) {
    uint8_t a = FRegister[k];
    dst[n] = a;
    uint16_t t = FTable[a];
    FRegister[k] = static_cast<uint8_t>(t);
    // The high half of the product spills into the previous byte of the ring. The mask wraps k = 0
    // back to 15, which works because FLast + 1 is a power of two.
    FRegister[(k - 1) & FLast] ^= static_cast<uint8_t>(t >> 8);
    k = (k + 1) & FLast;
  }
  FPtr = k;
}

void TScRandomLFSR::Randomize(const uint8_t* Seed, int32_t Offset, int32_t Count) {
  std::lock_guard<std::mutex> guard(FLock);
  FPtr = 0;
  if (Count > 0 && Seed != nullptr) {
    std::memset(FRegister, 0, sizeof(FRegister));
    const int32_t width = FSize / 8;
    // Longer seeds wrap round and add modulo 256: with a width of 16, seed byte 16 is added to
    // register byte 0.
    for (int32_t i = 0; i < Count; ++i) FRegister[i % width] = static_cast<uint8_t>(FRegister[i % width] + Seed[Offset + i]);
  } else if (Count < 0) {
    // Fresh kernel bytes and the clock, mixed into the current state.
    uint8_t fresh[256];
    SystemRandomBytes(fresh, sizeof(fresh));
    XorBuffers(FRegister, 0, fresh, sizeof(fresh));
    SecureZero(fresh, sizeof(fresh));
    LcgMixBuffer(ClockSeed(), FRegister, 256);
  } else {
    std::memset(FRegister, 0, sizeof(FRegister));
  }
  LcgMixBuffer(FBasicSeed, FRegister, 256);
  FProtection->CodeBuffer(FRegister, 256);
}

void TScRandomLFSR::Generate(uint8_t* buf, int32_t Count) {
  std::lock_guard<std::mutex> guard(FLock);
  GenerateBytes(buf, Count);
  FProtection->CodeBuffer(buf, Count);
  FCount += static_cast<uint32_t>(Count);
}

}  // namespace jvo
