// The fixed-size getters of a row as one table: for each framework type the
// getter it calls for and the bytes that getter writes. The tests that read
// columns through the exports take the getter from here and each renders
// the value its own way.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "driver_host.h"

namespace jvo::test {

// TFixedValue: what a fixed-size getter gave: its status, the null flag, the
// value's bytes, and whether the bytes around the value stayed untouched.
struct TFixedValue {
  DBXStatus Status = 0;
  int32_t IsNull = 0;
  bool Intact = true;
  std::vector<uint8_t> Bytes;
  // As: the value as a T (zero bytes past the value, if it is shorter; a
  // zero T for a null).
  template <class T>
  T As() const {
    T v{};
    if (!Bytes.empty()) std::memcpy(&v, Bytes.data(), sizeof v < Bytes.size() ? sizeof v : Bytes.size());
    return v;
  }
};

namespace detail {

struct TFixedGetter {
  int32_t Type;
  size_t Size;
  DBXStatus (*Get)(TDriverHost& h, DBXRow r, int32_t ordinal, uint8_t* value, int32_t* isNull);
};

// Get: the host's getter Member, writing a T.
template <class T, auto Member>
DBXStatus Get(TDriverHost& h, DBXRow r, int32_t ordinal, uint8_t* value, int32_t* isNull) {
  return (h.*Member)(r, ordinal, reinterpret_cast<T*>(value), isNull);
}

template <class T, auto Member>
constexpr TFixedGetter Getter(int32_t type) {
  return {type, sizeof(T), Get<T, Member>};
}

inline const TFixedGetter* FixedGetterOf(int32_t type) {
  using H = TDriverHost;
  static const TFixedGetter getters[] = {
      Getter<int16_t, &H::DBXRow_GetBoolean>(DBX_TYPE_BOOLEAN),
      Getter<int16_t, &H::DBXRow_GetUInt8>(DBX_TYPE_UINT8),
      Getter<int16_t, &H::DBXRow_GetInt8>(DBX_TYPE_INT8),
      Getter<int16_t, &H::DBXRow_GetInt16>(DBX_TYPE_INT16),
      Getter<int32_t, &H::DBXRow_GetInt32>(DBX_TYPE_INT32),
      Getter<int64_t, &H::DBXRow_GetInt64>(DBX_TYPE_INT64),
      Getter<float, &H::DBXRow_GetSingle>(DBX_TYPE_SINGLE),
      Getter<double, &H::DBXRow_GetDouble>(DBX_TYPE_DOUBLE),
      Getter<TBcd, &H::DBXRow_GetBcd>(DBX_TYPE_BCD),
      Getter<TBcd, &H::DBXRow_GetBcd>(DBX_TYPE_FMTBCD),
      Getter<int32_t, &H::DBXRow_GetDate>(DBX_TYPE_DATE),
      Getter<int32_t, &H::DBXRow_GetTime>(DBX_TYPE_TIME),
      Getter<TSQLTimeStamp, &H::DBXRow_GetTimeStamp>(DBX_TYPE_TIMESTAMP),
      Getter<TSQLTimeStampOffset, &H::DBXRow_GetTimeStampOffset>(DBX_TYPE_TIMESTAMPOFFSET),
  };
  for (const TFixedGetter& g : getters)
    if (g.Type == type) return &g;
  return nullptr;
}

}  // namespace detail

// GetFixed: the column Ordinal of the current row through the getter its
// framework type calls for, into a buffer between guard bytes (aligned for
// any of the values); nothing when the type has no fixed-size getter
// (texts, bytes, blobs).
inline std::optional<TFixedValue> GetFixed(TDriverHost& h, DBXRow r, int32_t ordinal, int32_t type) {
  const detail::TFixedGetter* g = detail::FixedGetterOf(type);
  if (g == nullptr) return std::nullopt;
  constexpr uint8_t kGuard = 0x5A;
  constexpr size_t kGuards = 16, kLargest = 64;
  static_assert(sizeof(TBcd) <= kLargest && sizeof(TSQLTimeStampOffset) <= kLargest);
  alignas(16) uint8_t buffer[kGuards + kLargest + kGuards];
  std::memset(buffer, kGuard, sizeof buffer);
  TFixedValue out;
  out.IsNull = 99;
  out.Status = g->Get(h, r, ordinal, buffer + kGuards, &out.IsNull);
  for (size_t i = 0; i < kGuards; ++i)
    if (buffer[i] != kGuard || buffer[kGuards + g->Size + i] != kGuard) out.Intact = false;
  if (out.IsNull == 0) out.Bytes.assign(buffer + kGuards, buffer + kGuards + g->Size);
  return out;
}

}  // namespace jvo::test
