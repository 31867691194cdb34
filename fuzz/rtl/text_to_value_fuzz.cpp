// Fuzz target of the runtime layer's text-to-value parsers (BCD, Currency,
// floats, integers, Boolean, dates and times) and of the Variant's text
// conversions. The first byte picks the parser, the rest is UTF-8 text.
// Oracles: the Try form and the raising form agree (same answer, same value;
// the raising form raises only the library's errors); a value printed and
// parsed again gives the value back (for floats and date-times, whose text
// is rounded, the text is stable from the second print on); a Variant
// string converts as its parser says and its text converts back.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rtl/bcd.h"
#include "rtl/currency.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/format.h"
#include "rtl/ustring.h"
#include "rtl/variant.h"

namespace {

using jvo::String;
using jvo::StringView;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Agree: the Try form answers true exactly when the raising form returns,
// and with a value equal to the one returned. Returns the Try answer.
template <class T, class TryF, class RaiseF, class Eq>
bool Agree(StringView s, T& value, TryF tryParse, RaiseF parse, Eq equal) {
  const bool ok = tryParse(s, value);
  try {
    const T raised = parse(s);
    Check(ok && equal(value, raised));
  } catch (const jvo::Exception&) {
    Check(!ok);
  }
  return ok;
}

template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

void FuzzBcd(StringView s) {
  jvo::TBcd v{};
  if (!Agree(s, v, jvo::TryStrToBcd, jvo::StrToBcd, [](const jvo::TBcd& a, const jvo::TBcd& b) {
        return jvo::BcdCompare(a, b) == 0 && jvo::BcdToStr(a) == jvo::BcdToStr(b);
      }))
    return;
  Check(jvo::IsValidBcd(v));
  const String text = jvo::BcdToStr(v);
  jvo::TBcd back{};
  Check(jvo::TryStrToBcd(text, back));
  Check(jvo::BcdCompare(back, v) == 0 && jvo::BcdToStr(back) == text);
}

void FuzzCurrency(StringView s) {
  jvo::Currency v{};
  if (!Agree(s, v, jvo::TryStrToCurr, jvo::StrToCurr, Same<jvo::Currency>)) return;
  jvo::Currency back{};
  Check(jvo::TryStrToCurr(jvo::CurrToStr(v), back) && back == v);
}

void FuzzFloat(StringView s) {
  double v = 0;
  if (!Agree(s, v, jvo::TryStrToFloat, jvo::StrToFloat, SameDouble)) return;
  if (!std::isfinite(v)) return;
  const String text = jvo::FloatToStr(v);
  double back = 0;
  Check(jvo::TryStrToFloat(text, back));
  // 15 significant digits: close, and the text does not move again.
  Check(back == v || std::fabs(back - v) <= std::fabs(v) * 1e-14);
  Check(jvo::FloatToStr(back) == text);
}

void FuzzIntegers(StringView s) {
  int32_t i32 = 0;
  if (Agree(s, i32, jvo::TryStrToInt, jvo::StrToInt, Same<int32_t>)) {
    int32_t back = 0;
    Check(jvo::TryStrToInt(jvo::IntToStr(i32), back) && back == i32);
  }
  int64_t i64 = 0;
  const bool ok64 = Agree(s, i64, jvo::TryStrToInt64, jvo::StrToInt64, Same<int64_t>);
  if (ok64) {
    int64_t back = 0;
    Check(jvo::TryStrToInt64(jvo::IntToStr(i64), back) && back == i64);
  }
  // What fits 32 bits reads the same through the 64-bit parser.
  int32_t again = 0;
  if (jvo::TryStrToInt(s, again)) Check(ok64 && i64 == again);
  uint64_t u64 = 0;
  if (Agree(s, u64, jvo::TryStrToUInt64, jvo::StrToUInt64, Same<uint64_t>)) {
    uint64_t back = 0;
    Check(jvo::TryStrToUInt64(jvo::UIntToStr(u64), back) && back == u64);
  }
}

void FuzzBoolean(StringView s) {
  bool v = false;
  if (!Agree(s, v, jvo::TryStrToBool, jvo::StrToBool, Same<bool>)) return;
  for (bool strs : {true, false}) {
    bool back = !v;
    Check(jvo::TryStrToBool(jvo::BoolToStr(v, strs), back) && back == v);
  }
}

using TryDate = bool (*)(StringView, jvo::TDateTime&);
using RaiseDate = jvo::TDateTime (*)(StringView);

void FuzzDateTime(StringView s, TryDate tryParse, RaiseDate parse) {
  jvo::TDateTime v = 0;
  if (!Agree(s, v, tryParse, parse, SameDouble)) return;
  Check(std::isfinite(v));
  // The printed text drops milliseconds (and then a time of 00:00:00.2
  // prints "00:00:00" once and nothing the next time): it reads back, and
  // from the second print on it is stable.
  jvo::TDateTime back = 0;
  Check(jvo::TryStrToDateTime(jvo::DateTimeToStr(v), back));
  const String text = jvo::DateTimeToStr(back);
  jvo::TDateTime third = 0;
  Check(jvo::TryStrToDateTime(text, third));
  Check(jvo::DateTimeToStr(third) == text);
}

// FuzzVariant: a string Variant converted to each scalar kind agrees with
// the parser the conversion table names, raises only the library's errors,
// and the converted value's text converts back to the same value.
void FuzzVariant(StringView s) {
  const jvo::Variant text(s);
  const jvo::TVarType kinds[] = {jvo::varInteger, jvo::varInt64, jvo::varDouble, jvo::varCurrency,
                                 jvo::varBoolean, jvo::varDate,  jvo::varFMTBcd};
  for (jvo::TVarType kind : kinds) {
    jvo::Variant v;
    bool converted = true;
    try {
      v = jvo::VarAsType(text, kind);
    } catch (const jvo::Exception&) {
      converted = false;
    }
    switch (kind) {
      case jvo::varInteger: {
        int32_t i = 0;
        if (jvo::TryStrToInt(s, i)) Check(converted && v.AsInteger() == i);
        break;
      }
      case jvo::varInt64: {
        int64_t i = 0;
        if (jvo::TryStrToInt64(s, i)) Check(converted && v.AsInt64() == i);
        break;
      }
      case jvo::varBoolean: {
        bool b = false;
        Check(jvo::TryStrToBool(s, b) == converted);
        if (converted) Check(v.AsBoolean() == b);
        break;
      }
      case jvo::varDate: {
        jvo::TDateTime d = 0;
        Check(jvo::TryStrToDateTime(s, d) == converted);
        if (converted) Check(SameDouble(v.AsDateTime(), d));
        break;
      }
      case jvo::varFMTBcd: {
        jvo::TBcd b{};
        Check(jvo::TryStrToBcd(s, b) == converted);
        if (converted) Check(jvo::BcdCompare(v.AsBcd(), b) == 0);
        break;
      }
      default:
        break;
    }
    if (!converted) continue;
    // Print, then parse: the same value (same text for the rounded kinds).
    const String printed = jvo::VarToStr(v);
    jvo::Variant back;
    try {
      back = jvo::VarAsType(jvo::Variant(StringView(printed)), kind);
    } catch (const jvo::Exception&) {
      std::abort();
    }
    Check(jvo::VarToStr(back) == printed || kind == jvo::varDouble || kind == jvo::varDate);
    if (kind == jvo::varDouble || kind == jvo::varDate) {
      String again = jvo::VarToStr(back);
      for (int round = 0; round < 2; ++round) {
        const String next = jvo::VarToStr(jvo::VarAsType(jvo::Variant(StringView(again)), kind));
        if (round == 1) Check(next == again);
        again = next;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256) return 0;
  const uint8_t selector = data[0];
  const String s = jvo::Utf8ToString(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  switch (selector % 9) {
    case 0: FuzzBcd(s); break;
    case 1: FuzzCurrency(s); break;
    case 2: FuzzFloat(s); break;
    case 3: FuzzIntegers(s); break;
    case 4: FuzzBoolean(s); break;
    case 5: FuzzDateTime(s, jvo::TryStrToDateTime, jvo::StrToDateTime); break;
    case 6: FuzzDateTime(s, jvo::TryStrToDate, jvo::StrToDate); break;
    case 7: FuzzDateTime(s, jvo::TryStrToTime, jvo::StrToTime); break;
    default: FuzzVariant(s); break;
  }
  return 0;
}
