// TFormatSettings and Format: the library's one fixed set of format settings
// and the platform-style message formatter.
//
// The library never reads the process locale for text: every number, date
// and time it writes or parses uses DefaultFormatSettings(), whose values are
// fixed here so that results do not change from machine to machine:
//   DecimalSeparator '.', ThousandSeparator ','
//   DateSeparator '-', TimeSeparator ':'
//   ShortDateFormat "yyyy/mm/dd"  (so "2021-03-01": '/' writes DateSeparator)
//   LongDateFormat  "dddd, mmmm d, yyyy"
//   ShortTimeFormat "hh:nn", LongTimeFormat "hh:nn:ss"
//   TimeAMString "AM", TimePMString "PM"
//   English month and day names (ShortDayNames/LongDayNames Sunday first)
//   EraInfo empty (no eras), CurrencyDecimals 2, CurrencyString "$"
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "rtl/currency.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

struct TEraInfo {
  String EraName;
  int EraOffset = 0;        // year offset: era year = Year - EraOffset
  TDateTime EraStart = 0;   // first day of the era
};

struct TFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  char16_t DateSeparator = u'-';
  char16_t TimeSeparator = u':';
  char16_t ListSeparator = u',';
  String ShortDateFormat = u"yyyy/mm/dd";
  String LongDateFormat = u"dddd, mmmm d, yyyy";
  String ShortTimeFormat = u"hh:nn";
  String LongTimeFormat = u"hh:nn:ss";
  String TimeAMString = u"AM";
  String TimePMString = u"PM";
  String CurrencyString = u"$";
  uint8_t CurrencyDecimals = 2;
  String ShortMonthNames[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  String LongMonthNames[12] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                               u"July",    u"August",   u"September", u"October", u"November", u"December"};
  String ShortDayNames[7] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  String LongDayNames[7] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
  std::vector<TEraInfo> EraInfo;
};

// DefaultFormatSettings: the fixed settings above (one shared, immutable
// instance; copy it to change a field for one call).
const TFormatSettings& DefaultFormatSettings();

// ---------------------------------------------------------------------------
// Numbers to and from text (fixed settings: '.' decimal point).

// FloatToStr: general format with 15 significant digits (7 for the float
// overload): fixed notation when the value has at most 15 integer digits and
// is at least 1e-4 in magnitude ("0.0001"), else scientific "1E-5", "1E15",
// "1.5E-6" (exponent without '+' or leading zeros). NaN gives "NAN", infinities "INF"/"-INF".
String FloatToStr(double d);
String FloatToStr(float f);
String FloatToStr(Extended e);  // 18 significant digits
// FloatToStrF fixed: exactly digits decimals, no exponent ("%.*f").
String FloatToStrFixed(double d, int digits);

// StrToFloat / TryStrToFloat: [blanks][sign]digits[.digits][E[sign]digits][blanks]
// ('.' only; "1." and ".5" accepted). Bad text raises EConvertError "'<text>'
// is not a valid floating point value"; a value beyond the double range
// raises ERangeError.
double StrToFloat(StringView s);
bool TryStrToFloat(StringView s, double& out);
Extended StrToExtended(StringView s);

// StrToInt / StrToInt64 / TryStrToInt / TryStrToInt64: [blanks][sign] decimal
// digits, or hexadecimal after '$', "0x" or "0X"; trailing blanks allowed.
// Bad text raises EConvertError "'<text>' is not a valid integer value"; a
// value outside the target's range raises the same EConvertError (as the
// platform's parser does: the text is not a valid integer of that size).
int32_t StrToInt(StringView s);
int64_t StrToInt64(StringView s);
bool TryStrToInt(StringView s, int32_t& out);
bool TryStrToInt64(StringView s, int64_t& out);
uint64_t StrToUInt64(StringView s);
bool TryStrToUInt64(StringView s, uint64_t& out);

// StrToBool / TryStrToBool: "True"/"False" in any case, or an integer or
// float (non-zero = True). Bad text raises EConvertError "'<text>' is not a
// valid boolean value". BoolToStr: "True"/"False", or "-1"/"0" when
// useBoolStrs is false.
bool StrToBool(StringView s);
bool TryStrToBool(StringView s, bool& out);
String BoolToStr(bool b, bool useBoolStrs = true);

// ---------------------------------------------------------------------------
// Format: the platform's message formatter.
//
//   %[index:][-][width][.precision]type
//
//   d  signed decimal; precision = minimum digits (zero-padded)
//   u  unsigned decimal (a negative signed argument is taken as its 64-bit
//      two's complement)
//   x  lower-case hexadecimal; X upper-case hexadecimal; precision as for d
//   e  scientific, precision = significant digits (default 15): "1.50000000000000E+003"
//   f  fixed, precision = decimals (default 2)
//   g  general (as FloatToStr), precision = significant digits (default 15)
//   n  fixed with thousand separators, precision = decimals (default 2)
//   s  text (String, UTF-8 std::string, character); precision = max characters
//   %% a percent sign
// Width pads on the left with blanks ('-' pads on the right); '*' takes width
// or precision from the next (integer) argument. index: picks the argument by
// its 0-based position, and the following ones continue from it.
// An argument of the wrong kind, a missing argument or an unknown type letter
// raises EConvertError "Format '<fmt>' invalid or incompatible with argument".
// Integers are accepted by e/f/g/n (converted to double); floats are not
// accepted by d/u/x. Extra arguments are ignored.
class FormatArg {
 public:
  enum class Kind { Int, UInt, Float, Text, Text8, Char, Pointer };
  FormatArg(int v) : FKind(Kind::Int), FInt(v) {}
  FormatArg(long v) : FKind(Kind::Int), FInt(v) {}
  FormatArg(long long v) : FKind(Kind::Int), FInt(v) {}
  FormatArg(unsigned v) : FKind(Kind::UInt), FUInt(v) {}
  FormatArg(unsigned long v) : FKind(Kind::UInt), FUInt(v) {}
  FormatArg(unsigned long long v) : FKind(Kind::UInt), FUInt(v) {}
  FormatArg(short v) : FKind(Kind::Int), FInt(v) {}
  FormatArg(unsigned short v) : FKind(Kind::UInt), FUInt(v) {}
  FormatArg(signed char v) : FKind(Kind::Int), FInt(v) {}
  FormatArg(unsigned char v) : FKind(Kind::UInt), FUInt(v) {}
  FormatArg(bool v) : FKind(Kind::Int), FInt(v ? 1 : 0) {}
  FormatArg(double v) : FKind(Kind::Float), FFloat(v) {}
  FormatArg(float v) : FKind(Kind::Float), FFloat(v) {}
  FormatArg(long double v) : FKind(Kind::Float), FFloat(v) {}
  FormatArg(Currency v) : FKind(Kind::Float), FFloat(static_cast<long double>(v.Value) / 10000) {}
  FormatArg(char16_t c) : FKind(Kind::Char), FChar(c) {}
  FormatArg(const char16_t* s) : FKind(Kind::Text), FText(s ? StringView(s) : StringView()) {}
  FormatArg(const String& s) : FKind(Kind::Text), FText(s) {}
  FormatArg(StringView s) : FKind(Kind::Text), FText(s) {}
  FormatArg(const char* s) : FKind(Kind::Text8), FText8(s ? std::string_view(s) : std::string_view()) {}
  FormatArg(const std::string& s) : FKind(Kind::Text8), FText8(s) {}
  FormatArg(std::string_view s) : FKind(Kind::Text8), FText8(s) {}
  FormatArg(const void* p) : FKind(Kind::Pointer), FUInt(reinterpret_cast<uintptr_t>(p)) {}
  // An argument borrows its text: one made from a temporary string would
  // outlive the text it points to (in an argument array declared on its own
  // line), so that does not compile.
  FormatArg(String&&) = delete;
  FormatArg(std::string&&) = delete;

  Kind GetKind() const { return FKind; }
  int64_t AsInt() const { return FKind == Kind::UInt ? static_cast<int64_t>(FUInt) : FInt; }
  uint64_t AsUInt() const { return FKind == Kind::Int ? static_cast<uint64_t>(FInt) : FUInt; }
  long double AsFloat() const;
  String AsText() const;

 private:
  Kind FKind;
  int64_t FInt = 0;
  uint64_t FUInt = 0;
  long double FFloat = 0;
  char16_t FChar = 0;
  StringView FText;
  std::string_view FText8;
};

// FormatV: Format over an argument array. The arguments only borrow the texts
// they were made from, so build and use them within one expression.
String FormatV(StringView fmt, std::span<const FormatArg> args);
String FormatV(StringView fmt, std::span<const FormatArg> args, const TFormatSettings& fs);

template <class... Args>
String Format(StringView fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return FormatV(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace jvo
