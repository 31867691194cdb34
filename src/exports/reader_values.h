// The reader's values as the row getters read them: sql_variant columns
// (variant_values.cpp).
#pragma once

#include "exports/handles.h"

namespace jvo::exports {

// ReadVariantFixed: a sql_variant column through the fixed-width getter
// Getter (a data type) of its value's base type: the whole-number getters
// take int, smallint, tinyint, bigint and bit values within their range
// (GetBoolean bit values only), GetDouble float and real values, GetBcd
// decimal, numeric and money values. Any other pair gives 5 and writes
// nothing.
DBXStatus ReadVariantFixed(TMemSQLCursor* c, TFieldDesc* field, void* buffer, int32_t* isNull, uint16_t getter);

// VariantColumnText: the text of a sql_variant column's current value into
// Value (UTF-16 units, or UTF-8 bytes when Unit is 1), at most the column's
// length with the terminator; 5 and nothing written for a longer one.
DBXStatus VariantColumnText(TMemSQLCursor* c, TFieldDesc* field, int32_t column, void* value, int32_t* isNull,
                            int32_t unit);

}  // namespace jvo::exports
