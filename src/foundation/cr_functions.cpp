/*
 * Reads a monotonic millisecond clock, computes powers of ten, creates events, tests class names,
 * reinterprets number bits and wipes text. The functions do not call one another and keep nothing
 * between calls.
 */
#include "foundation/cr_functions.h"

#include <time.h>

#include <cstring>

#include "rtl/exception.h"

namespace jvo {

uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The stopwatch counts 100 ns units; ticks are those / 10000, truncated.
  const uint64_t units = static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
  // The cast keeps the low 32 bits; 1.9999999 s is 19999999 units and gives 1999.
  return static_cast<uint32_t>(units / 10000u);
}

double PowerOfTen(uint32_t n) {
  static constexpr double kTable[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  if (n <= 18) return kTable[n];
  volatile double x = 1e18;  // every product is rounded to double before the next step
  n -= 18;
  // Ends with n in 1..18, a valid table index: 37 arrives as 19, one step makes x 1e36 and n 1.
  while (n >= 19) {
    x = x * 1e18;
    n -= 18;
  }
  return x * kTable[n];
}

std::unique_ptr<TEvent> CreateEvent(bool InitialState) { return std::make_unique<TEvent>(true, InitialState); }

bool IsClassByName(const TObject* Obj, StringView AClassName) {
  if (Obj == nullptr) return false;
  for (const TClassInfo* c = Obj->ClassType(); c != nullptr; c = c->Parent)
    if (StringView(c->Name) == AClassName) return true;
  return false;
}

float CRBitConverter::Int32BitsToSingle(int32_t value) {
  float f;
  std::memcpy(&f, &value, sizeof f);
  return f;
}

int32_t CRBitConverter::SingleToInt32Bits(float value) {
  int32_t i;
  std::memcpy(&i, &value, sizeof i);
  return i;
}

Extended CRBitConverter::BytesToExtended(const TBytes& value) {
  if (value.size() < 10) throw ERangeError(u"An extended value needs 10 bytes");
  Extended e = 0;
  std::memcpy(&e, value.data(), 10);
  return e;
}

TBytes CRBitConverter::ExtendedToBytes(Extended value) {
  TBytes b(16, 0);
  // Copying sizeof value instead could carry indeterminate padding bytes into the result.
  std::memcpy(b.data(), &value, 10);
  return b;
}

void WipeString(String& s) {
  // Volatile keeps the compiler from dropping the zero writes as dead stores before the clear.
  volatile char16_t* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace jvo
