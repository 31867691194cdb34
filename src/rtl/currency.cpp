#include "rtl/currency.h"

#include <cmath>

#include "rtl/bcd.h"
#include "rtl/exception.h"
#include "rtl/format.h"

namespace jvo {

double CurrencyToDouble(Currency c) {
  // Split so that the integral part stays exact before the one division.
  const int64_t whole = c.Value / 10000;
  const int64_t frac = c.Value % 10000;
  return static_cast<double>(whole) + static_cast<double>(frac) / 10000.0;
}

Currency DoubleToCurrency(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 922337203685477.6) {
    throw ERangeError(u"Floating point value out of the Currency range");
  }
  // Below half a ten-thousandth every value rounds to zero.
  if (std::fabs(d) < 0.00005) return Currency();
  // Through the shortest decimal form, so 0.00005 rounds as the decimal it
  // reads as, not as its binary neighbour times 10000.
  return BcdToCurr(DoubleToBcd(d));
}

Currency Int64ToCurrency(int64_t v) {
  constexpr int64_t limit = INT64_MAX / 10000;
  if (v > limit || v < -limit) throw ERangeError(u"Integer value out of the Currency range");
  return Currency::FromRaw(v * 10000);
}

String CurrToStr(Currency c) {
  const bool negative = c.Value < 0;
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(c.Value) : static_cast<uint64_t>(c.Value);
  String out = UIntToStr(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac != 0) {
    String f = UIntToStr(frac);
    while (f.size() < 4) f.insert(f.begin(), u'0');
    while (f.back() == u'0') f.pop_back();
    out += u'.';
    out += f;
  }
  return negative ? u"-" + out : out;
}

bool TryStrToCurr(StringView s, Currency& out) {
  TBcd b;
  if (!TryStrToBcd(s, b)) return false;
  try {
    out = BcdToCurr(b);
  } catch (const ERangeError&) {
    return false;
  }
  return true;
}

Currency StrToCurr(StringView s) {
  TBcd b;
  if (!TryStrToBcd(s, b)) {
    double d;
    if (TryStrToFloat(s, d)) throw ERangeError(u"'" + String(s) + u"' is out of the Currency range");
    throw EConvertError(u"'" + String(s) + u"' is not a valid floating point value");
  }
  return BcdToCurr(b);
}

}  // namespace jvo
