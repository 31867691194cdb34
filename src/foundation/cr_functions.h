// The library's general helpers: the millisecond tick counter, powers of
// ten, event creation, thread tests, the class test by name and the wiping
// of secret text.
//
// Reentrant; no state. The UTF-16/UTF-8 buffer conversions are in
// utf8_buffers.h, BCD re-scaling in normalize_bcd.h, the record store's
// memory helpers in mem_utils.h. Method pointers, MethodsEqual and
// SynchronizeWithMainThread come from the runtime layer (rtl/method.h,
// rtl/thread.h).
#pragma once

#include <cstdint>
#include <memory>

#include "rtl/classinfo.h"
#include "rtl/currency.h"
#include "rtl/sync.h"
#include "rtl/thread.h"

namespace jvo {

// GetTickCount: milliseconds of the monotonic clock, truncated to 32 bits
// (wraps about every 49.7 days).
uint32_t GetTickCount();
// GetTickInterval: Finish - Start modulo 2^32 (correct across one wrap).
inline uint32_t GetTickInterval(uint32_t StartTickCount, uint32_t FinishTickCount) {
  return FinishTickCount - StartTickCount;
}

// PowerOfTen: 10^n as a double, exact from a table up to 1e18; beyond that
// built as 1e18 * 1e18 * ... * table[rest], each product rounded to double
// (so PowerOfTen(37) is 1e36 * 10, which is not the nearest double to 1e37;
// the value is what the wire conversions that use it expect). Above 308 the
// result is infinity.
double PowerOfTen(uint32_t n);

// CreateEvent: a new manual-reset event, signalled when InitialState is
// true; owned by the caller.
std::unique_ptr<TEvent> CreateEvent(bool InitialState);

// IsMainThread: the caller is the process's main thread. IsCurrentThread:
// ThreadID is the caller's id (GetCurrentThreadID).
inline bool IsMainThread() { return IsMainThreadNow(); }
inline bool IsCurrentThread(TThreadID ThreadID) { return IsCurrentThreadID(ThreadID); }

// IsClassByName: True when Obj is not null and its class or an ancestor has
// exactly the name AClassName (case-sensitive, ordinal). The class form of
// the test (IsClass, IsClassByName with a class) is in rtl/classinfo.h.
bool IsClassByName(const TObject* Obj, StringView AClassName);

// CRBitConverter: reinterpretation of bits (the driver does not call it).
class CRBitConverter {
 public:
  CRBitConverter() = delete;
  static float Int32BitsToSingle(int32_t value);
  static int32_t SingleToInt32Bits(float value);
  // BytesToExtended: the 80-bit value in the first 10 bytes; fewer than 10
  // bytes raise ERangeError.
  static Extended BytesToExtended(const TBytes& value);
  // ExtendedToBytes: 16 bytes, the 10 bytes of the 80-bit value then zeros.
  static TBytes ExtendedToBytes(Extended value);
};

// WipeString: overwrites the text's units with zeros, then empties it.
void WipeString(String& s);

}  // namespace jvo
