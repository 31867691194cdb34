// The driver option table: turns the option names and value texts that
// DBXConnection_Connect receives into option codes and typed values.
//
// Rows are visited in table order; a row with PartialCompare matches any
// name that contains its own name (case-sensitive), every other row a name
// equal to its own without regard to ASCII case. No match gives code 0 (so
// the AutoCommit row, whose code is 0, is never applied). The table is
// built when the library loads and only read afterwards.
#pragma once

#include <cstdint>

#include "rtl/ustring.h"

namespace jvo {

enum TOptionType : uint8_t { otString = 0, otInteger = 1, otBoolean = 2, otCustom = 3 };

// TOptionValue: a parsed value: a number (integers, flags as 0/1, custom
// rows) or a text (string rows).
struct TOptionValue {
  bool IsText = false;
  int64_t Number = 0;
  String Text;
};

using TConvertValueFunc = int32_t (*)(const String& value);

struct TOption {
  const char16_t* Name;
  TOptionType OptionType;
  int32_t OptionID;
  bool PartialCompare;
  TConvertValueFunc ConvertValueFunc;
};

// ParseDriverOption: Code and Result of the first matching row; an integer
// row whose text is no 32-bit integer raises EConvertError "'%s' is not a
// valid integer value"; a boolean row reads its text by ReadBooleanOption.
void ParseDriverOption(const String& name, const String& value, int32_t& code, TOptionValue& result);

// ReadBooleanOption: the value of the boolean option Name (a driver option
// or a key of the Custom String), one set of words wherever it is set:
// "True" or "1" is true, "False" or "0" false (any case, blanks around
// ignored); any other text, an empty one too, raises EConvertError naming
// the option and its words.
bool ReadBooleanOption(const String& name, const String& value);

// The value parsers of the custom rows.
int32_t ConvertTransIsolation(const String& value);
int32_t ConvertEncryptionAlgorithm(const String& value);

// The table (90 rows, in order).
const TOption* OptionTableRows(size_t& count);

}  // namespace jvo
