// Data type codes, update states and the small enumerations shared by the
// record store, the access layer and the SQL Server record sets.
//
// A data type code is an unsigned 16-bit tag on every value the record store
// keeps (fields, parameters, loader columns). Codes 5 and 6 are reserved
// (eight opaque bytes); codes above 39 belong to derived record sets.
#pragma once

#include <cstdint>

namespace jvo {

// Data type codes.
constexpr uint16_t dtUnknown = 0;
constexpr uint16_t dtString = 1;           // Length + 1 bytes, zero-terminated 8-bit text
constexpr uint16_t dtExtString = 2;        // address of a string-heap 8-bit string
constexpr uint16_t dtWideString = 3;       // 2 x Length + 2 bytes, zero-terminated UTF-16
constexpr uint16_t dtExtWideString = 4;    // address of a string-heap UTF-16 string
constexpr uint16_t dtReserved5 = 5;        // eight opaque bytes, no conversion
constexpr uint16_t dtReserved6 = 6;        // eight opaque bytes, no conversion
constexpr uint16_t dtInt8 = 7;
constexpr uint16_t dtInt16 = 8;
constexpr uint16_t dtInt32 = 9;
constexpr uint16_t dtInt64 = 10;
constexpr uint16_t dtUInt8 = 11;
constexpr uint16_t dtWord = 12;
constexpr uint16_t dtUInt32 = 13;
constexpr uint16_t dtUInt64 = 14;
constexpr uint16_t dtSingle = 15;
constexpr uint16_t dtFloat = 16;
constexpr uint16_t dtExtended = 17;        // 80-bit x87 value in the first 10 of 16 bytes
constexpr uint16_t dtCurrency = 18;        // IEEE double
constexpr uint16_t dtBCD = 19;             // Int64 holding value x 10000
constexpr uint16_t dtFMTBCD = 20;          // 34-byte packed BCD, its precision's digits in a record
constexpr uint16_t dtDate = 21;            // date-time double
constexpr uint16_t dtTime = 22;
constexpr uint16_t dtDateTime = 23;
constexpr uint16_t dtSQLTimeStamp = 24;    // a 16-byte TSQLTimeStamp, 9 bytes in a record
constexpr uint16_t dtSQLTimeStampOffset = 25;  // 20 bytes
constexpr uint16_t dtBoolean = 26;         // 16-bit, non-zero = True
constexpr uint16_t dtBytes = 27;           // Length + 1 bytes
constexpr uint16_t dtVarBytes = 28;        // 16-bit count, then Length bytes
constexpr uint16_t dtExtVarBytes = 29;     // address of a heap buffer: 16-bit count, bytes
constexpr uint16_t dtBlob = 30;            // address of a TBlob
constexpr uint16_t dtMemo = 31;
constexpr uint16_t dtWideMemo = 32;
constexpr uint16_t dtVariant = 33;         // address of a TVariantObject
constexpr uint16_t dtObject = 34;
constexpr uint16_t dtReference = 35;
constexpr uint16_t dtArray = 36;
constexpr uint16_t dtTable = 37;
constexpr uint16_t dtGUID = 38;            // 39 bytes: braced GUID text, zero-terminated
constexpr uint16_t dtCursor = 39;

// IsCharDataType: the character codes, the only ones that are trimmed.
constexpr bool IsCharDataType(uint16_t dt) {
  return dt == dtString || dt == dtExtString || dt == dtWideString || dt == dtExtWideString;
}
// IsHeapDataType: codes whose slot addresses a string-heap buffer.
constexpr bool IsHeapDataType(uint16_t dt) {
  return dt == dtExtString || dt == dtExtWideString || dt == dtExtVarBytes;
}

// Update status of a record (stored in its item header).
enum TItemStatus : uint8_t { isUnmodified = 0, isUpdated = 1, isAppended = 2, isDeleted = 3 };
// TItemTypes: a set of TItemStatus, bit n = status n.
using TItemTypes = uint8_t;
constexpr TItemTypes ItemTypeBit(TItemStatus s) { return static_cast<TItemTypes>(1u << s); }

// Outcome of applying a cached change.
enum TUpdateRecAction : uint8_t {
  urFail = 0, urAbort = 1, urSkip = 2, urRetry = 3, urApplied = 4, urNone = 5, urSuspended = 6
};

enum TUpdateRecKind : uint8_t { ukUpdate = 0, ukInsert = 1, ukDelete = 2 };
// TUpdateRecKinds: a set of TUpdateRecKind, bit n = kind n.
using TUpdateRecKinds = uint8_t;
constexpr TUpdateRecKinds UpdateKindBit(TUpdateRecKind k) { return static_cast<TUpdateRecKinds>(1u << k); }
constexpr TUpdateRecKinds ukAllKinds = 7;

// Cached visibility of an item.
enum TItemFilterState : uint8_t { fsNotChecked = 0, fsNotOmitted = 1, fsOmitted = 2 };

enum TFieldDescKind : uint8_t { fdkData = 0, fdkCached = 1, fdkCalculated = 2 };

enum TSortType : uint8_t { stCaseSensitive = 0, stCaseInsensitive = 1, stBinary = 2 };

// Caller-side form of dates, times and date-times in GetFieldData/PutFieldData.
enum TDateFormat : uint8_t { dfMSecs = 0, dfDateTime = 1, dfTime = 2, dfDate = 3 };

enum TReorderOption : uint8_t { roInsert = 0, roDelete = 1, roFull = 2 };

// How the record store orders values. TCompareOptions is a set, bit n =
// option n.
enum TCompareOption : uint8_t {
  coCaseInsensitive = 0,
  coPartialKey = 1,
  coPartialCompare = 2,
  coOrdinalCompare = 3,
  coInvertNullOrder = 4
};
using TCompareOptions = uint8_t;
constexpr TCompareOptions CompareOptionBit(TCompareOption o) { return static_cast<TCompareOptions>(1u << o); }

}  // namespace jvo
