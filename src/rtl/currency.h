// Currency and Extended: the platform's fixed-point money type and its 80-bit
// floating-point type.
//
// Currency is a signed 64-bit count of ten-thousandths (1.5 is held as
// 15000); its range is -922337203685477.5808 to 922337203685477.5807. It is a
// distinct type (not a bare int64_t) so that a Variant or Format argument
// built from it keeps its meaning.
//
// Extended is long double: on x86-64 the 80-bit x87 format, 10 significant
// bytes (sizeof 16, the last 6 bytes are padding).
#pragma once

#include <cstdint>

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

using Extended = long double;

struct Currency {
  int64_t Value = 0;  // ten-thousandths

  static constexpr Currency FromRaw(int64_t raw) { return Currency{raw}; }
  static constexpr int64_t Scale = 10000;
  friend constexpr bool operator==(Currency a, Currency b) { return a.Value == b.Value; }
  friend constexpr auto operator<=>(Currency a, Currency b) { return a.Value <=> b.Value; }
};

// CurrencyToDouble: the nearest double of the value (exact up to 2^53 / 10^4).
double CurrencyToDouble(Currency c);

// DoubleToCurrency: rounds to the nearest ten-thousandth, ties to even (the
// platform's FPU rounding). NaN, infinities and values outside the Currency
// range raise ERangeError; nothing is cut silently.
Currency DoubleToCurrency(double d);

// Int64ToCurrency: the integer as Currency; outside +-922337203685477 raises
// ERangeError.
Currency Int64ToCurrency(int64_t v);

// CurrToStr: the value in plain decimal with the fixed decimal point '.',
// without trailing zeros of the fraction ("1.5", "-0.0001", "12").
String CurrToStr(Currency c);

// StrToCurr / TryStrToCurr: [blanks][sign]digits[.digits][blanks] with '.' as
// the decimal point. More than 4 fraction digits round half to even. Bad text
// raises EConvertError "'<text>' is not a valid floating point value"; an
// out-of-range value raises ERangeError (TryStrToCurr returns false for both).
Currency StrToCurr(StringView s);
bool TryStrToCurr(StringView s, Currency& out);

}  // namespace jvo
