/*
 * Turns numbers and booleans into UTF-16 text and back, and fills in format strings with %
 * specifiers. Floating point output starts from one decimal digit string, which the general and
 * scientific layouts then arrange; fixed output takes its digits straight from std::to_chars.
 * Input runs through two parsers, one for floats and one for a sign with a 64-bit magnitude; the
 * Try functions report failure by returning false, and the StrTo functions raise on it. FormatV
 * walks the format string once, takes its arguments in order unless an index moves the position,
 * and hands each value to these same conversions.
 */
#include "rtl/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "rtl/exception.h"

namespace jvo {

const TFormatSettings& DefaultFormatSettings() {
  // A function-local static is built at the first call, so an initialiser of another source file
  // that asks for the settings earlier still finds them made.
  static const TFormatSettings settings;
  return settings;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gFormatAtLoad = (static_cast<void>(DefaultFormatSettings()), true);
}  // namespace

// ---------------------------------------------------------------------------
// Floating point to text.

namespace {

// Decimal digits (no trailing zeros, at least one) and exponent of |v|, so
// that |v| = 0.d1d2d3... * 10^(exp + 1), i.e. d1 is the 10^exp digit.
struct DecimalDigits {
  // For example 1234.5 is held as digits "12345" with exp 3, and 0.00012 as "12" with exp -4.
  std::string digits;
  int exp = 0;
  bool negative = false;
};

// Gets correctly rounded digits by having to_chars print d.ddd...e+xx and taking that text apart.
// One digit stands before the point, hence precision - 1 after it; precision must be at least 1,
// and the callers here pass 1 to 18, which fits the buffer easily. With precision 6, 1234.5 prints
// as 1.23450e+03 and becomes "12345" with exp 3.
template <class F>
DecimalDigits ToDigits(F v, int precision) {
  DecimalDigits r;
  // Negative zero counts as plain zero, so no caller writes "-0".
  r.negative = std::signbit(v) && v != 0;
  if (v == 0) {
    // Not = "0": that assignment makes GCC 12 at -O3 warn falsely of a huge memcpy.
    r.digits.push_back('0');
    return r;
  }
  char buf[128];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, precision - 1);
  std::string text(buf, res.ptr);
  const size_t e = text.find('e');
  // atoi takes the sign after the 'e' and the leading zero as they come: "+03" gives 3, "-05"
  // gives -5.
  r.exp = std::atoi(text.c_str() + e + 1);
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') r.digits.push_back(text[i]);
  }
  while (r.digits.size() > 1 && r.digits.back() == '0') r.digits.pop_back();
  return r;
}

// NaN has to be tested first: it compares false with everything, so the sign test would call it
// INF.
String SpecialFloat(long double v) {
  if (std::isnan(v)) return u"NAN";
  return v < 0 ? u"-INF" : u"INF";
}

// Writes plain notation while the exponent lies between -4 and precision - 1, and E notation
// outside that range. With 15 digits, 0.0001 stays "0.0001" but 0.00001 becomes "1E-5", and 1e15
// becomes "1E15".
template <class F>
String GeneralFloat(F v, int precision) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  const DecimalDigits d = ToDigits(v, precision);
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.digits == "0") return u"0";
  if (d.exp < precision && d.exp >= -4) {
    if (d.exp >= 0) {
      // ToDigits dropped the trailing zeros, so places it has no digit for are filled again: 1200
      // arrives as "12" with exp 3 and needs two zeros.
      for (int i = 0; i <= d.exp; ++i) out.push_back(i < static_cast<int>(d.digits.size()) ? d.digits[i] : '0');
      if (static_cast<int>(d.digits.size()) > d.exp + 1) {
        out.push_back('.');
        out.append(d.digits, d.exp + 1, std::string::npos);
      }
    } else {
      out += "0.";
      // The first digit stands -exp places after the point, so -exp - 1 zeros go before it: exp -4
      // gives three, as in 0.00012.
      out.append(-d.exp - 1, '0');
      out += d.digits;
    }
  } else {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('E');
    out += std::to_string(d.exp);
  }
  return AsciiToString(out);
}

}  // namespace

// Fifteen digits hide binary rounding noise (0.1 + 0.2 reads "0.3"), at the price that two
// neighbouring doubles can give the same text. Text from here need not read back to the identical
// value.
String FloatToStr(double d) { return GeneralFloat(d, 15); }
String FloatToStr(float f) { return GeneralFloat(f, 7); }
String FloatToStr(Extended e) { return GeneralFloat(e, 18); }

// Rounds the exact stored value, not its short decimal form: 2.675 is held slightly below that, so
// two digits give "2.67". The digit count is forced into 0 to 40.
String FloatToStrFixed(double d, int digits) {
  if (!std::isfinite(d)) return SpecialFloat(d);
  if (digits < 0) digits = 0;
  if (digits > 40) digits = 40;
  // The longest result is a sign, 309 integer digits, the point and 40 decimals, 351 characters in
  // all. Raising the limit of 40 means checking this size again.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, digits);
  if (res.ec != std::errc()) return SpecialFloat(d);
  std::string s(buf, res.ptr);
  // "-0.00" reads as zero.
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return AsciiToString(s);
}

// ---------------------------------------------------------------------------
// Text to numbers.

namespace {

// Line breaks are not blanks here, so a number followed by one is refused as malformed.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

StringView TrimBlanks(StringView s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Checks the float syntax and gives it as ASCII; magnitude is the decimal
// exponent of the first significant digit (for range decisions).
bool FloatSyntax(StringView s, std::string& ascii, int& magnitude) {
  s = TrimBlanks(s);
  size_t i = 0;
  ascii.clear();
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    if (s[i] == u'-') ascii.push_back('-');
    ++i;
  }
  int intDigits = 0, fracDigits = 0, firstSig = 0;
  bool sigSeen = false;
  int lead = 0;  // leading zeros of the fraction before the first significant digit
  // firstSig counts integer digits from the first non-zero one on, so leading zeros do not raise
  // the magnitude: "0012" gives 2.
  while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
    if (s[i] != u'0' && !sigSeen) {
      sigSeen = true;
      firstSig = 0;
    }
    if (sigSeen) ++firstSig;
    ascii.push_back(static_cast<char>(s[i]));
    ++i;
    ++intDigits;
  }
  if (i < s.size() && s[i] == u'.') {
    ascii.push_back('.');
    ++i;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
      if (!sigSeen) {
        if (s[i] == u'0') {
          ++lead;
        } else {
          sigSeen = true;
        }
      }
      ascii.push_back(static_cast<char>(s[i]));
      ++i;
      ++fracDigits;
    }
  }
  // One digit on either side of the point is enough: "1." and ".5" pass, "." and an empty text do
  // not. Words such as "inf" and "nan" fail here too, before from_chars could accept them.
  if (intDigits + fracDigits == 0) return false;
  int exp = 0;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    ascii.push_back('e');
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
      neg = s[i] == u'-';
      if (neg) ascii.push_back('-');
      ++i;
    }
    int n = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
      // Growth stops once the value has six digits, so a very long exponent cannot overflow the
      // int. The digits themselves are all still copied for from_chars.
      if (exp < 100000) exp = exp * 10 + (s[i] - u'0');
      ascii.push_back(static_cast<char>(s[i]));
      ++i;
      ++n;
    }
    if (n == 0) return false;
    if (neg) exp = -exp;
  }
  if (i != s.size()) return false;
  // "1234e5" gives 3 + 5 = 8; "0.00012" has three leading fraction zeros and gives -4. For a zero
  // value the result means nothing, but then from_chars reports no range error and it goes unread.
  magnitude = (firstSig > 0 ? firstSig - 1 : -(lead + 1)) + exp;
  return true;
}

// A false result means bad syntax or a value too large; overflow is set only for the second, which
// lets the raising callers choose the exception.
template <class F>
bool ParseFloat(StringView s, F& out, bool& overflow) {
  overflow = false;
  std::string ascii;
  int magnitude = 0;
  if (!FloatSyntax(s, ascii, magnitude)) return false;
  const char* b = ascii.data();
  const char* e = b + ascii.size();
  // from_chars takes no leading '+', and "1." / ".5" are fine for it.
  auto res = std::from_chars(b, e, out, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code and leaves out untouched, so
    // the sign of the magnitude decides: "1e400" overflows, "1e-400" becomes zero.
    if (magnitude > 0) {
      overflow = true;
      return false;
    }
    out = (ascii[0] == '-') ? -F(0) : F(0);  // underflow reads as zero
    return true;
  }
  return res.ec == std::errc() && res.ptr == e;
}

String Quoted(StringView s) { return u"'" + String(s) + u"'"; }

// Reads an optional sign, then an optional hex prefix ($ or 0x), then digits, in that order:
// "-$1F" gives 31 with negative set. The sign is kept apart so each caller can apply its own
// range. A prefix with no digit after it is refused.
bool ParseUnsigned(StringView s, uint64_t& out, bool& negative) {
  s = TrimBlanks(s);
  size_t i = 0;
  negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    negative = s[i] == u'-';
    ++i;
  }
  int base = 10;
  if (i < s.size() && s[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i];
    unsigned digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (base == 16 && c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (base == 16 && c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      return false;
    }
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step has v = 1844674407370955161 and digit 5, which just
    // passes; digit 6 is refused.
    if (v > (UINT64_MAX - digit) / base) return false;
    v = v * base + digit;
  }
  out = v;
  return true;
}

}  // namespace

// out is written only on success, so a caller can put a default in it beforehand.
bool TryStrToFloat(StringView s, double& out) {
  bool overflow;
  double v;
  if (!ParseFloat(s, v, overflow)) return false;
  out = v;
  return true;
}

double StrToFloat(StringView s) {
  bool overflow;
  double v;
  if (ParseFloat(s, v, overflow)) return v;
  if (overflow) throw ERangeError(Quoted(s) + u" is out of the floating point range");
  throw EConvertError(Quoted(s) + u" is not a valid floating point value");
}

Extended StrToExtended(StringView s) {
  bool overflow;
  long double v;
  if (ParseFloat(s, v, overflow)) return v;
  if (overflow) throw ERangeError(Quoted(s) + u" is out of the floating point range");
  throw EConvertError(Quoted(s) + u" is not a valid floating point value");
}

bool TryStrToInt64(StringView s, int64_t& out) {
  uint64_t v;
  bool neg;
  if (!ParseUnsigned(s, v, neg)) return false;
  // The negative side reaches one further, so "-9223372036854775808" is accepted. Negating in
  // unsigned arithmetic avoids signed overflow for that value. Hex gets no two's complement
  // reading: "$FFFFFFFFFFFFFFFF" is out of range, not -1.
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

bool TryStrToInt(StringView s, int32_t& out) {
  int64_t v;
  if (!TryStrToInt64(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool TryStrToUInt64(StringView s, uint64_t& out) {
  bool neg;
  uint64_t v;
  // "-0" is let through as zero; any other negative number fails.
  if (!ParseUnsigned(s, v, neg) || (neg && v != 0)) return false;
  out = v;
  return true;
}

int32_t StrToInt(StringView s) {
  int32_t v;
  if (!TryStrToInt(s, v)) throw EConvertError(Quoted(s) + u" is not a valid integer value");
  return v;
}

int64_t StrToInt64(StringView s) {
  int64_t v;
  if (!TryStrToInt64(s, v)) throw EConvertError(Quoted(s) + u" is not a valid integer value");
  return v;
}

uint64_t StrToUInt64(StringView s) {
  uint64_t v;
  if (!TryStrToUInt64(s, v)) throw EConvertError(Quoted(s) + u" is not a valid integer value");
  return v;
}

// Tries the two words first, then any number the float parser takes: "-1" and "2" are true, "0.0"
// is false. A number too large for a double is no boolean.
bool TryStrToBool(StringView s, bool& out) {
  const StringView t = TrimBlanks(s);
  if (SameText(t, u"True")) {
    out = true;
    return true;
  }
  if (SameText(t, u"False")) {
    out = false;
    return true;
  }
  double d;
  if (TryStrToFloat(t, d)) {
    out = d != 0;
    return true;
  }
  return false;
}

bool StrToBool(StringView s) {
  bool b;
  if (!TryStrToBool(s, b)) throw EConvertError(Quoted(s) + u" is not a valid boolean value");
  return b;
}

// Both forms read back through TryStrToBool to the same value.
String BoolToStr(bool b, bool useBoolStrs) {
  if (useBoolStrs) return b ? u"True" : u"False";
  return b ? u"-1" : u"0";
}

// ---------------------------------------------------------------------------
// FormatArg and Format.

long double FormatArg::AsFloat() const {
  switch (FKind) {
    case Kind::Int:
      return static_cast<long double>(FInt);
    case Kind::UInt:
      return static_cast<long double>(FUInt);
    // Kinds other than the two integer ones end up here, so FormatV checks for an integer or float
    // kind before it asks.
    default:
      return FFloat;
  }
}

String FormatArg::AsText() const {
  switch (FKind) {
    case Kind::Text:
      return String(FText);
    case Kind::Text8:
      return Utf8ToString(FText8);
    case Kind::Char:
      return String(1, FChar);
    default:
      // Non-text kinds give an empty string rather than an error; FormatV's 's' case rejects them
      // before calling.
      return String();
  }
}

namespace {

[[noreturn]] void RaiseFormatError(StringView fmt) {
  throw EConvertError(u"Format '" + String(fmt) + u"' invalid or incompatible with argument");
}

// Width is a minimum: text that is already as long passes through uncut. "42" at width 5 gets
// three blanks, after it when left is set, otherwise before it.
String Pad(String s, int width, bool left) {
  if (width > 0 && static_cast<int>(s.size()) < width) {
    const String blanks(width - s.size(), u' ');
    s = left ? s + blanks : blanks + s;
  }
  return s;
}

// Expects digits without a sign, or the zeros would land before the minus. FormatV adds the sign
// afterwards, so -42 with precision 5 becomes "-00042".
String MinDigits(String digits, int precision) {
  while (precision > 0 && static_cast<int>(digits.size()) < precision) digits.insert(digits.begin(), u'0');
  return digits;
}

// Precision here counts all significant digits, the one before the point included, and a value
// outside 1 to 18 falls back to 15. 1234.5 with precision 6 gives "1.23450E+003".
String Scientific(long double v, int precision) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  if (precision <= 0 || precision > 18) precision = 15;
  const DecimalDigits d = ToDigits(v, precision);
  std::string out;
  if (d.negative) out.push_back('-');
  std::string digits = d.digits;
  // Puts back the trailing zeros ToDigits removed; it gives at most precision digits, so nothing
  // is cut off.
  digits.resize(precision, '0');
  out.push_back(digits[0]);
  if (precision > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  const int e = d.digits == "0" ? 0 : d.exp;
  out += e < 0 ? "E-" : "E+";
  std::string ed = std::to_string(e < 0 ? -e : e);
  while (ed.size() < 3) ed.insert(ed.begin(), '0');
  out += ed;
  return AsciiToString(out);
}

// Puts a separator wherever the number of integer digits still to come is a multiple of three. In
// "-1234567.50" that is after the 1 (six left) and the 4 (three left); the sign and the fraction
// are copied unchanged.
String Thousands(const String& fixed, char16_t sep) {
  size_t start = fixed[0] == u'-' ? 1 : 0;
  size_t dot = fixed.find(u'.');
  if (dot == String::npos) dot = fixed.size();
  String out = fixed.substr(0, start);
  for (size_t i = start; i < dot; ++i) {
    out += fixed[i];
    const size_t left = dot - i - 1;
    if (left > 0 && left % 3 == 0) out += sep;
  }
  out += fixed.substr(dot);
  return out;
}

}  // namespace

// A specifier reads %[index:][-][width][.precision]type, and the parts are consumed strictly in
// that order. Any malformed specifier, missing argument or argument of the wrong kind raises
// EConvertError, and the text built so far is lost.
String FormatV(StringView fmt, std::span<const FormatArg> args, const TFormatSettings& fs) {
  String out;
  size_t argIndex = 0;
  size_t i = 0;
  auto nextArg = [&]() -> const FormatArg& {
    if (argIndex >= args.size()) RaiseFormatError(fmt);
    return args[argIndex++];
  };
  // Returns whether a number was there. A '*' takes the next argument, which must be an integer,
  // and limits it to 0 to 100000; a negative one becomes 0 and does not switch to left alignment.
  auto readNumber = [&](int& value) -> bool {  // digits or '*'
    if (i < fmt.size() && fmt[i] == u'*') {
      const FormatArg& a = nextArg();
      if (a.GetKind() != FormatArg::Kind::Int && a.GetKind() != FormatArg::Kind::UInt) RaiseFormatError(fmt);
      const int64_t v = a.AsInt();
      value = v < 0 ? 0 : (v > 100000 ? 100000 : static_cast<int>(v));
      ++i;
      return true;
    }
    bool any = false;
    value = 0;
    while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') {
      if (value < 100000) value = value * 10 + (fmt[i] - u'0');
      ++i;
      any = true;
    }
    return any;
  };
  while (i < fmt.size()) {
    const char16_t c = fmt[i++];
    if (c != u'%') {
      out += c;
      continue;
    }
    if (i >= fmt.size()) RaiseFormatError(fmt);
    if (fmt[i] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    // [index:] (digits only; a '*' here is a width)
    {
      // Looks ahead with j because the digits may be a width instead: i moves only if a colon
      // follows. "%2:s" takes argument 2, counted from 0, and the next specifier goes on with 3;
      // in "%10s" the digits are read again as the width.
      size_t j = i;
      size_t idx = 0;
      while (j < fmt.size() && fmt[j] >= u'0' && fmt[j] <= u'9') {
        if (idx < 100000) idx = idx * 10 + (fmt[j] - u'0');
        ++j;
      }
      if (j > i && j < fmt.size() && fmt[j] == u':') {
        argIndex = idx;
        i = j + 1;
      }
    }
    bool left = false;
    if (i < fmt.size() && fmt[i] == u'-') {
      left = true;
      ++i;
    }
    int width = 0;
    readNumber(width);
    // -1 means that no precision was given, so each type can pick its own default; a point without
    // digits means 0.
    int precision = -1;
    if (i < fmt.size() && fmt[i] == u'.') {
      ++i;
      if (!readNumber(precision)) precision = 0;
    }
    if (i >= fmt.size()) RaiseFormatError(fmt);
    const char16_t type = fmt[i++];
    const char16_t lower = (type >= u'A' && type <= u'Z') ? static_cast<char16_t>(type + 32) : type;
    // Taken after any '*' arguments, so "%*.*f" with 8, 2 and 3.14159 uses them in that order and
    // gives "3.14" behind four blanks.
    const FormatArg& a = nextArg();
    const auto kind = a.GetKind();
    const bool isInt = kind == FormatArg::Kind::Int || kind == FormatArg::Kind::UInt;
    const bool isFloat = kind == FormatArg::Kind::Float;
    String piece;
    switch (lower) {
      case u'd': {
        if (!isInt) RaiseFormatError(fmt);
        if (kind == FormatArg::Kind::UInt) {
          piece = MinDigits(UIntToStr(a.AsUInt()), precision);
        } else {
          const int64_t v = a.AsInt();
          // Negates in unsigned arithmetic, as the lowest int64_t has no positive counterpart: it
          // yields 9223372036854775808 without overflow.
          const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          piece = MinDigits(UIntToStr(mag), precision);
          if (v < 0) piece.insert(piece.begin(), u'-');
        }
        break;
      }
      case u'u':
        if (!isInt) RaiseFormatError(fmt);
        piece = MinDigits(UIntToStr(a.AsUInt()), precision);
        break;
      case u'x':
        if (!isInt && kind != FormatArg::Kind::Pointer) RaiseFormatError(fmt);
        piece = MinDigits(IntToHex(a.AsUInt(), 0), precision);
        if (type == u'x') piece = LowerCase(piece);
        break;
      case u'p':
        if (kind != FormatArg::Kind::Pointer) RaiseFormatError(fmt);
        piece = IntToHex(a.AsUInt(), 16);
        break;
      case u'e':
        if (!isInt && !isFloat) RaiseFormatError(fmt);
        piece = Scientific(a.AsFloat(), precision < 0 ? 15 : precision);
        break;
      case u'f':
      case u'n': {
        if (!isInt && !isFloat) RaiseFormatError(fmt);
        piece = FloatToStrFixed(static_cast<double>(a.AsFloat()), precision < 0 ? 2 : precision);
        if (lower == u'n' && std::isfinite(a.AsFloat())) piece = Thousands(piece, fs.ThousandSeparator);
        break;
      }
      case u'g': {
        if (!isInt && !isFloat) RaiseFormatError(fmt);
        int p = precision < 0 ? 15 : precision;
        // ToDigits needs at least one digit, so "%.0g" is treated as "%.1g".
        if (p < 1) p = 1;
        if (p > 18) p = 18;
        piece = GeneralFloat(a.AsFloat(), p);
        break;
      }
      case u's': {
        if (kind != FormatArg::Kind::Text && kind != FormatArg::Kind::Text8 && kind != FormatArg::Kind::Char) {
          RaiseFormatError(fmt);
        }
        piece = a.AsText();
        // For text, precision is a maximum length in UTF-16 units, applied before padding:
        // "%-5.3s" with "abcdef" gives "abc" and two blanks.
        if (precision >= 0 && static_cast<int>(piece.size()) > precision) piece.resize(precision);
        break;
      }
      default:
        RaiseFormatError(fmt);
    }
    // A decimal point other than '.' in the fixed settings would go here; the
    // settings fix it to '.', which is what the conversions above write.
    out += Pad(std::move(piece), width, left);
  }
  return out;
}

String FormatV(StringView fmt, std::span<const FormatArg> args) { return FormatV(fmt, args, DefaultFormatSettings()); }

}  // namespace jvo
