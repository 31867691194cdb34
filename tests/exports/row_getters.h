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
  // As: the value as a T (zero bytes past the value, if it is shorter).
  template <class T>
  T As() const {
    T v{};
    std::memcpy(&v, Bytes.data(), sizeof v < Bytes.size() ? sizeof v : Bytes.size());
    return v;
  }
};

namespace detail {

struct TFixedGetter {
  int32_t Type;
  size_t Size;
  DBXStatus (*Get)(TDriverHost& h, DBXRow r, int32_t ordinal, uint8_t* value, int32_t* isNull);
};

template <class T>
T* Cast(uint8_t* p) {
  return reinterpret_cast<T*>(p);
}

inline const TFixedGetter* FixedGetterOf(int32_t type) {
  static const TFixedGetter getters[] = {
      {DBX_TYPE_BOOLEAN, 2, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetBoolean(r, o, Cast<int16_t>(v), n);
       }},
      {DBX_TYPE_UINT8, 2, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetUInt8(r, o, Cast<int16_t>(v), n);
       }},
      {DBX_TYPE_INT8, 2, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetInt8(r, o, Cast<int16_t>(v), n);
       }},
      {DBX_TYPE_INT16, 2, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetInt16(r, o, Cast<int16_t>(v), n);
       }},
      {DBX_TYPE_INT32, 4, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetInt32(r, o, Cast<int32_t>(v), n);
       }},
      {DBX_TYPE_INT64, 8, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetInt64(r, o, Cast<int64_t>(v), n);
       }},
      {DBX_TYPE_SINGLE, 4, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetSingle(r, o, Cast<float>(v), n);
       }},
      {DBX_TYPE_DOUBLE, 8, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetDouble(r, o, Cast<double>(v), n);
       }},
      {DBX_TYPE_BCD, sizeof(TBcd), [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetBcd(r, o, Cast<TBcd>(v), n);
       }},
      {DBX_TYPE_FMTBCD, sizeof(TBcd), [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetBcd(r, o, Cast<TBcd>(v), n);
       }},
      {DBX_TYPE_DATE, 4, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetDate(r, o, Cast<int32_t>(v), n);
       }},
      {DBX_TYPE_TIME, 4, [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetTime(r, o, Cast<int32_t>(v), n);
       }},
      {DBX_TYPE_TIMESTAMP, sizeof(TSQLTimeStamp), [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetTimeStamp(r, o, Cast<TSQLTimeStamp>(v), n);
       }},
      {DBX_TYPE_TIMESTAMPOFFSET, sizeof(TSQLTimeStampOffset),
       [](TDriverHost& h, DBXRow r, int32_t o, uint8_t* v, int32_t* n) {
         return h.DBXRow_GetTimeStampOffset(r, o, Cast<TSQLTimeStampOffset>(v), n);
       }},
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
