// The values as the row getters read them: the rule for a value of another
// type than the getter's (value_conversions.cpp) and sql_variant columns
// (variant_values.cpp).
#pragma once

#include <iterator>

#include "exports/handles.h"

namespace jvo::exports {

// NativeGetterOf: the getter (the data type code the exports pass for it)
// that reads a value of framework type FldType as it is; dtUnknown for
// bytes and blobs (GetBytes) and for types no typed getter reads.
// (A table by framework type: every getter call asks it.)
namespace detail {
struct TNativeGetters {
  uint16_t Of[fldDATETIMEOFFSET + 1] = {};  // dtUnknown (0) where no entry is set
  constexpr TNativeGetters() {
    Of[fldZSTRING] = dtString;
    Of[fldWIDESTRING] = dtWideString;
    Of[fldBOOL] = dtBoolean;
    Of[fldUINT8] = dtUInt8;
    Of[fldINT8] = dtInt8;
    Of[fldINT16] = dtInt16;
    Of[fldINT32] = dtInt32;
    Of[fldINT64] = dtInt64;
    Of[fldSINGLE] = dtSingle;
    Of[fldFLOAT] = dtFloat;
    Of[fldBCD] = dtFMTBCD;
    Of[fldFMTBCD] = dtFMTBCD;
    Of[fldDATE] = dtDate;
    Of[fldTIME] = dtTime;
    Of[fldDATETIME] = dtSQLTimeStamp;
    Of[fldDATETIMEOFFSET] = dtSQLTimeStampOffset;
    Of[fldTIMESTAMP] = dtFloat;  // a date-time as a double (milliseconds)
  }
};
inline constexpr TNativeGetters kNativeGetters{};
static_assert(dtUnknown == 0, "a type without a getter reads as dtUnknown");
}  // namespace detail
inline uint16_t NativeGetterOf(uint16_t fldType) {
  return fldType < std::size(detail::kNativeGetters.Of) ? detail::kNativeGetters.Of[fldType] : dtUnknown;
}

// GetterConverts: Getter may read a value of framework type FldType: its
// own type; a number (bit, whole, floating or decimal) through any number
// getter (GetInt8 to GetInt64, GetSingle, GetDouble, GetBcd); text of
// either width through GetString and GetWideString; a date and a
// date-time (DBX_TYPE_DATETIME, 11) through GetTimeStamp. Whether the value itself fits is PutNumber's / PutText's
// question.
bool GetterConverts(uint16_t fldType, uint16_t getter);

// RaiseGetterMismatch / RaiseGetterRange: the getter's refusal (status 5)
// of a pair that never converts, and of a value its type cannot hold.
[[noreturn]] void RaiseGetterMismatch(uint16_t getter, uint16_t fldType);
[[noreturn]] void RaiseGetterRange(uint16_t getter, uint16_t fldType);

// TNumber: a number as it was read: whole, floating or decimal.
struct TNumber {
  enum TKind { nkWhole, nkFloat, nkDecimal } Kind = nkWhole;
  int64_t Whole = 0;
  double Float = 0;
  TBcd Decimal{};
};

// NumberOfValue: a value of number type FldType (GetterConverts) in the
// layout its own getter writes.
TNumber NumberOfValue(uint16_t fldType, const void* value);

// NumberOfVariant: a Variant's number (booleans as 0 and 1); false for a
// Variant that holds none.
bool NumberOfVariant(const Variant& v, TNumber& n);

// PutNumber: N into Value as number getter Getter writes it, when that type
// holds it exactly (reads back as the same value: a whole number within
// the getter's range, a double that a float holds, a decimal that is the
// shortest form of a double, a whole double as its exact decimal and any
// other as its shortest one); false,
// and nothing written, otherwise.
bool PutNumber(const TNumber& n, uint16_t getter, void* value);

// PutText: Text with a terminator into Value as UTF-16 (Unit 2) or UTF-8
// (Unit 1) when it fits into Capacity units of that width; false, and
// nothing written, otherwise.
bool PutText(StringView text, int32_t unit, void* value, int64_t capacity);

// PutVariantFixed / PutVariantText: a sql_variant value (a column's or an
// output parameter's) of base type BaseType (as the server names it:
// "real", "money", "time(7)") through the fixed-width getter Getter, or as
// text into at most Capacity units of Unit bytes with the terminator, by
// the rules of ReadVariantFixed and VariantColumnText. A null or empty
// value sets isNull (-1) and writes nothing else.
DBXStatus PutVariantFixed(const Variant& v, StringView baseType, void* buffer, int32_t* isNull, uint16_t getter);
DBXStatus PutVariantText(const Variant& v, StringView baseType, void* value, int32_t* isNull, int32_t unit,
                         int64_t capacity);

// ReadVariantFixed: a sql_variant column through the fixed-width getter
// Getter (a data type): the number getters take its value's number by
// PutNumber's rule (GetBcd a money or smallmoney value in the precision
// and scale a column of that type gives), GetBoolean bit values only; any
// other value or getter gives 5 and writes nothing.
DBXStatus ReadVariantFixed(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull, uint16_t getter);

// VariantColumnText: the text of a sql_variant column's current value into
// Value (UTF-16 units, or UTF-8 bytes when Unit is 1), at most the column's
// length with the terminator; 5 and nothing written for a longer one.
DBXStatus VariantColumnText(TMemSQLCursor* c, TFieldDesc* field, int32_t column, void* value, int32_t* isNull,
                            int32_t unit);

}  // namespace jvo::exports
