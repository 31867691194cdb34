// Values through the exports, end to end: a table with a column of every
// type the test server stores is filled through parameters (the setters of
// the public header) with boundary and random values, then read back through
// the exports under every combination of EnableBCD, UseUnicode, Prepared and
// FetchAll (one connection each). python3-tds reads the same rows; every
// value must agree with what it reads and with what was sent.
//
// Cells are compared as canonical texts: numbers as plain decimals (trailing
// zeros dropped), floating values by their bits, text as the hex of its UTF-8,
// bytes as hex, time stamps with seven fraction digits (python3-tds keeps
// microseconds: against it the seventh digit is dropped; datetime counts in
// 1/300 s: compared to the millisecond).
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dbxhost/civil_days.h"
#include "host_fixture.h"
#include "resident_peak.h"
#include "row_getters.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace {

// ---- canonical texts ----

std::string HexOf(const uint8_t* p, size_t n) {
  // Each byte gives two lower-case digits, high half first, so 0xA5 becomes "a5". Python's hex()
  // writes the same form, which lets the cells of both readers be compared as plain text.
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}
std::string HexOf(const std::string& s) { return HexOf(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Decodes UTF-8 one character at a time and writes UTF-16 units. The input must be well formed:
// the lead byte alone decides how many bytes are taken, and the bytes after it are not checked.
std::u16string Utf16Of(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = uint8_t(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask removes the length marker from the lead byte and each following byte adds six bits.
    // For E2 82 AC this runs 0x2, 0x82, 0x20AC, the euro sign.
    uint32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      // Characters past U+FFFF take two units. U+1F600 minus 0x10000 is 0xF600, whose upper ten
      // bits are 0x3D and lower ten 0x200, so the pair is D83D DE00.
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

// Number: a decimal text without trailing fraction zeros ("-0" is "0").
std::string Number(std::string s) {
  // Zeros are dropped only after a decimal point; without this test "100" would shrink to "1". The
  // point also stops the loop, so it cannot run off the front of the text.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    // A fraction that was all zeros leaves a bare point: "5.000" is now "5." and becomes "5".
    if (s.back() == '.') s.pop_back();
  }
  const bool negative = !s.empty() && s[0] == '-';
  std::string digits = negative ? s.substr(1) : s;
  // Leading zeros go, but one digit stays in front of the point or the end: "007" becomes "7",
  // "0.5" stays, "00" becomes "0".
  size_t first = 0;
  while (first + 1 < digits.size() && digits[first] == '0' && digits[first + 1] != '.') ++first;
  digits = digits.substr(first);
  // The sign is dropped for zero, since "-0.00" and "0" are the same number but would differ as
  // texts.
  if (digits == "0") return "0";
  return (negative ? "-" : "") + digits;
}

// Reads the packed form that BcdOf writes. The low six bits of SignSpecialPlaces are the scale and
// bit 0x80 the sign; Precision counts the digits, two to a byte, high half first. Precision 3,
// scale 1 and the bytes 12 50 give "12.5".
std::string BcdNumberText(const TBcd& b) {
  const int scale = b.SignSpecialPlaces & 0x3F;
  std::string digits;
  for (int k = 0; k < b.Precision; ++k) {
    if (k == b.Precision - scale) digits += '.';
    digits += char('0' + ((k & 1) ? (b.Fraction[k >> 1] & 15) : (b.Fraction[k >> 1] >> 4)));
  }
  // With a precision equal to the scale the point comes first, so ".05" needs a zero in front to
  // match the other texts. A precision of 0 gives no digits at all and reads as "0".
  if (digits.empty() || digits[0] == '.') digits = "0" + digits;
  return Number(((b.SignSpecialPlaces & 0x80) ? "-" : "") + digits);
}

// Packs a decimal text into a TBcd. "12.5" gives the digits 125, precision 3, scale 1 and the
// bytes 12 50. Zeros in the fraction count as digits even at the front: "0.05" keeps "05" with
// precision 2 and scale 2.
TBcd BcdOf(const std::string& text) {
  // The zeroed start matters: the sign, the scale and both halves of each fraction byte are put in
  // with OR.
  TBcd b{};
  std::string digits;
  int scale = 0;
  bool fraction = false;
  for (char c : text) {
    if (c == '-') b.SignSpecialPlaces |= 0x80;
    if (c == '.') fraction = true;
    if (c >= '0' && c <= '9' && (fraction || c != '0' || !digits.empty())) {  // no leading zeros
      digits += c;
      if (fraction) ++scale;
    }
  }
  // The text "0" leaves no digit after the leading zeros are skipped, and a precision of 0 would
  // describe no number. One zero digit with precision 1 stands for it.
  if (digits.empty()) digits.push_back('0');  // not = "0": GCC 12 at -O3 warns falsely of a huge memcpy
  b.Precision = uint8_t(digits.size());
  // OR, not assignment: the loop above may already have set the sign bit 0x80 in this byte. The
  // scale must stay within the six bits below it, which the largest one used here, 38, does.
  b.SignSpecialPlaces |= uint8_t(scale);
  for (size_t k = 0; k < digits.size(); ++k)
    b.Fraction[k / 2] |= uint8_t((digits[k] - '0') << ((k & 1) ? 0 : 4));
  return b;
}

std::string FloatCell(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  char t[24];
  std::snprintf(t, sizeof t, "f:%016llx", static_cast<unsigned long long>(bits));
  return t;
}

std::string DateText(int y, int m, int d) {
  char t[48];
  std::snprintf(t, sizeof t, "%04d-%02d-%02d", y, m, d);
  return t;
}
// The last argument counts units of 100 ns, hence seven digits. Callers holding milliseconds
// multiply by 10000: 1 ms is passed as 10000 and prints as ".0010000".
std::string TimeText(int h, int mi, int s, uint32_t hundredNs) {
  char t[64];
  std::snprintf(t, sizeof t, "%02d:%02d:%02d.%07u", h, mi, s, hundredNs);
  return t;
}
// Fractions holds nanoseconds, so dividing by 100 gives the seven digits TimeText prints:
// 997000000 becomes ".9970000".
std::string StampText(const TSQLTimeStamp& t) {
  return DateText(t.Year, t.Month, t.Day) + " " + TimeText(t.Hour, t.Minute, t.Second, t.Fractions / 100);
}
// Joins hour and minute into signed minutes. With an hour above zero the minutes add; with a zero
// or negative hour they are subtracted. So 5 and 30 give 330, -5 and 30 give -330, 0 and 30 give
// -30, and 0 and -30 give +30.
int OffsetMinutes(const TSQLTimeStampOffset& t) {
  return t.TimeZoneHour * 60 + (t.TimeZoneHour > 0 ? t.TimeZoneMinute : -t.TimeZoneMinute);
}
// The clock fields are printed as they stand, not moved to UTC, and the offset follows in minutes,
// as in "2001-01-01 00:00:00.0000000 -30". The Python script prints the same layout.
std::string OffsetText(const TSQLTimeStampOffset& t) {
  TSQLTimeStamp s{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions};
  return StampText(s) + " " + std::to_string(OffsetMinutes(t));
}

// ---- the table ----

enum TKind { kNumber, kFloat, kText, kGuid, kBytes, kDate, kTime, kStamp, kStamp300, kOffset };

// Name and Decl go into the SQL texts, but TValues also works from them: it picks special cases by
// Name and parses the precision, scale or length out of Decl. Type, SubType and Size are what the
// INSERT declares for the parameter, not what a reader must report.
struct TColumnCase {
  const char* Name;
  const char* Decl;
  TKind Kind;
  int32_t Type, SubType;
  int64_t Size;
};

// A fresh TSent stands for NULL. Its Set is then empty, and calling an empty std::function throws,
// so callers must test Null first and use the null setter instead.
struct TSent {
  bool Null = true;
  std::string Canon = "NULL";
  std::function<DBXStatus(TDriverHost&, DBXCommand, int32_t)> Set;
};

// The order here is the column order everywhere: parameter i + 1 of the INSERT, ordinal i of the
// reader and the i-th tab-separated cell from Python. It also fixes the order in which random
// numbers are drawn, so inserting a column changes the random values of those after it.
const std::vector<TColumnCase>& Columns() {
  // The sizes of bounded text columns count one unit more than the declared length, in bytes:
  // varchar(50) has 51, nchar(10) has (10 + 1) * 2 = 22. The unbounded types are declared with
  // size 0.
  static const std::vector<TColumnCase> c = {
      {"ti", "tinyint", kNumber, DBX_TYPE_UINT8, 0, 1},
      {"si", "smallint", kNumber, DBX_TYPE_INT16, 0, 2},
      {"i", "int", kNumber, DBX_TYPE_INT32, 0, 4},
      {"bi", "bigint", kNumber, DBX_TYPE_INT64, 0, 8},
      {"b", "bit", kNumber, DBX_TYPE_BOOLEAN, 0, 2},
      {"d19_0", "decimal(19,0)", kNumber, DBX_TYPE_FMTBCD, 0, 34},
      {"d20_0", "decimal(20,0)", kNumber, DBX_TYPE_FMTBCD, 0, 34},
      {"d19_19", "decimal(19,19)", kNumber, DBX_TYPE_FMTBCD, 0, 34},
      {"d28_10", "decimal(28,10)", kNumber, DBX_TYPE_FMTBCD, 0, 34},
      {"d38_0", "decimal(38,0)", kNumber, DBX_TYPE_FMTBCD, 0, 34},
      {"d38_6", "decimal(38,6)", kNumber, DBX_TYPE_FMTBCD, 0, 34},
      {"d38_38", "decimal(38,38)", kNumber, DBX_TYPE_FMTBCD, 0, 34},
      {"n9_2", "numeric(9,2)", kNumber, DBX_TYPE_BCD, 0, 34},
      {"m", "money", kNumber, DBX_TYPE_FMTBCD, 0, 34},
      {"sm", "smallmoney", kNumber, DBX_TYPE_FMTBCD, 0, 34},
      {"f", "float", kFloat, DBX_TYPE_DOUBLE, 0, 8},
      {"r", "real", kFloat, DBX_TYPE_SINGLE, 0, 4},
      {"c", "char(10)", kText, DBX_TYPE_ANSISTRING, 0, 11},
      {"vc", "varchar(50)", kText, DBX_TYPE_ANSISTRING, 0, 51},
      {"nc", "nchar(10)", kText, DBX_TYPE_WIDESTRING, 0, 22},
      {"nvc", "nvarchar(40)", kText, DBX_TYPE_WIDESTRING, 0, 82},
      {"vcm", "varchar(max)", kText, DBX_TYPE_ANSISTRING, 0, 0},
      {"nvcm", "nvarchar(max)", kText, DBX_TYPE_WIDESTRING, 0, 0},
      {"txt", "text", kText, DBX_TYPE_ANSISTRING, 0, 0},
      {"ntx", "ntext", kText, DBX_TYPE_WIDESTRING, 0, 0},
      {"x", "xml", kText, DBX_TYPE_WIDESTRING, 0, 0},
      {"g", "uniqueidentifier", kGuid, DBX_TYPE_ANSISTRING, 0, 39},
      {"bn", "binary(6)", kBytes, DBX_TYPE_BYTES, 0, 6},
      {"vb", "varbinary(50)", kBytes, DBX_TYPE_VARBYTES, 0, 50},
      {"vbm", "varbinary(max)", kBytes, DBX_TYPE_BLOB, DBX_SUBTYPE_BINARY, 0},
      {"img", "image", kBytes, DBX_TYPE_BLOB, DBX_SUBTYPE_BINARY, 0},
      {"dd", "date", kDate, DBX_TYPE_DATE, 0, 4},
      {"t", "time(7)", kTime, DBX_TYPE_TIME, 0, 4},
      {"dt", "datetime", kStamp300, DBX_TYPE_TIMESTAMP, 0, 16},
      {"sdt", "smalldatetime", kStamp, DBX_TYPE_TIMESTAMP, 0, 16},
      {"dt2", "datetime2(7)", kStamp, DBX_TYPE_TIMESTAMP, 0, 16},
      {"dto", "datetimeoffset(7)", kOffset, DBX_TYPE_TIMESTAMPOFFSET, 0, 20},
  };
  return c;
}

// TValues: the values of one row, made from a row kind (0: low bounds,
// 1: high bounds, 2: NULL, 3: empty and zero, 4 and on: random).
class TValues {
 public:
  // A fixed seed repeats the same rows on each run with the same standard library. The mapping
  // done by uniform_int_distribution is left to the library, so another one may give other values.
  explicit TValues(uint64_t seed) : FRng(seed) {}

  // Returns both the value to send and the text it must read back as. The tests run from special
  // names to whole kinds, and what falls through to the last line is a time stamp without offset.
  // A NULL row returns before any random number is drawn.
  TSent Make(const TColumnCase& c, int kind) {
    if (kind == 2) return TSent{};
    const std::string n = c.Name;
    if (c.Kind == kNumber) return NumberValue(c, kind);
    if (n == "f") {
      const double v[] = {-DBL_MAX, DBL_MIN, 0.0, Real()};
      // Kind 2 has returned already, so index 2 of the array is free for kind 3. Kinds 0 and 1
      // pick the two bounds, 3 picks zero, and 4 or more are cut to 3, the random entry.
      return Float(v[std::min(kind == 3 ? 2 : kind, 3)]);
    }
    if (n == "r") {
      // The cast cannot overflow, because Real keeps its magnitudes below FLT_MAX.
      const float v[] = {-FLT_MAX, FLT_MIN, 0.0f, float(Real())};
      const float f = v[std::min(kind == 3 ? 2 : kind, 3)];
      // The canonical text holds the float widened to double, the same form FixedCell gives a
      // SINGLE that was read.
      TSent s = Base(FloatCell(f));
      s.Set = [f](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetSingle(x, o, f); };
      return s;
    }
    if (c.Kind == kText) return TextValue(c, kind);
    if (c.Kind == kGuid) {
      static const char* g[] = {"00000000-0000-0000-0000-000000000000", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
                                "6F9619FF-8B86-D011-B42D-00C04FC964FF"};
      // Kind 0 takes the all-zero text and kind 1 the all-F one, through the index kind == 1. Kind
      // 3 uses the third text as it is, while random kinds overwrite its hex digits and keep the
      // dashes in place.
      std::string text = kind < 3 ? g[kind == 1] : g[2];
      if (kind >= 4) {
        static const char* hex = "0123456789ABCDEF";
        for (char& ch : text)
          if (ch != '-') ch = hex[Int(0, 15)];
      }
      // The text is sent without braces but expected with them, as the Python script prints it.
      // Same ignores braces and letter case for this kind, so either form passes.
      return Ansi("g:{" + text + "}", text);
    }
    if (c.Kind == kBytes) return BytesValue(c, kind);
    if (c.Kind == kDate) {
      // Random days are drawn from 1 to 3652059, which is the number of days in the years 1 to
      // 9999: 9999 * 365 plus 2424 leap days. Kind 3 is 1899-12-30, a day well inside the range.
      const int32_t day = kind == 0 ? 1 : kind == 1 ? dbxhost::DaysFromCivil(9999, 12, 31) : kind == 3 ? dbxhost::DaysFromCivil(1899, 12, 30)
                                                                                    : int32_t(Int(1, 3652059));
      int y, m, d;
      dbxhost::CivilFromDays(day, y, m, d);
      TSent s = Base(DateText(y, m, d));
      s.Set = [day](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetDate(x, o, day); };
      return s;
    }
    if (c.Kind == kTime) {
      // The setter takes whole milliseconds, so the column's finer digits are always zero here.
      // The upper bound 86399999 splits into 23 h, 59 min, 59 s and 999 ms and prints as
      // "23:59:59.9990000".
      const int32_t ms = kind == 0 ? 0 : kind == 1 ? 86399999 : kind == 3 ? 1 : int32_t(Int(0, 86399999));
      TSent s = Base(TimeText(ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, uint32_t(ms % 1000) * 10000));
      s.Set = [ms](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetTime(x, o, ms); };
      return s;
    }
    if (c.Kind == kOffset) return OffsetValue(kind);
    return StampValue(c, kind);
  }

  // Both ends are included, and lo must not be greater than hi, which the distribution requires.
  int64_t Int(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(FRng); }

 private:
  // Starts a value that is not NULL. Set is still empty at this point and has to be filled by the
  // caller.
  static TSent Base(std::string canon) {
    TSent s;
    s.Null = false;
    s.Canon = std::move(canon);
    return s;
  }
  static TSent Float(double d) {
    TSent s = Base(FloatCell(d));
    s.Set = [d](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetDouble(x, o, d); };
    return s;
  }
  static TSent Ansi(std::string canon, std::string text) {
    TSent s = Base(std::move(canon));
    // The lambda keeps its own copy of the text, since it is called long after the function that
    // made it has returned. The length passed counts bytes of UTF-8.
    s.Set = [text](TDriverHost& h, DBXCommand x, int32_t o) {
      return h.DBXWritableRow_SetString(x, o, text.data(), int64_t(text.size()));
    };
    return s;
  }
  double Real() {
    // A finite double of any exponent: random bits, NaN and infinities
    // left out.
    for (;;) {
      const uint64_t bits = FRng();
      double d;
      std::memcpy(&d, &bits, 8);
      // The magnitude must also lie strictly between FLT_MIN and FLT_MAX, which rules out zero and
      // whatever a float could not hold as a normal number. Anything else is thrown away and drawn
      // again, so the number of draws varies.
      if (std::isfinite(d) && std::fabs(d) < FLT_MAX && std::fabs(d) > FLT_MIN) return d;
    }
  }
  // The digits may start with zeros, as in "0042". Number and BcdOf both skip them in the integer
  // part, so the expected text and the sent value still agree.
  std::string Digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char('0' + Int(0, 9));
    return s;
  }

  // Decimals and money build a text and share the BCD setter at the end. The integer and bit
  // columns return early, each with the setter of its own type.
  TSent NumberValue(const TColumnCase& c, int kind) {
    const std::string n = c.Name;
    std::string text;
    int p = 0, sc = 0;
    if (std::sscanf(c.Decl, "decimal(%d,%d)", &p, &sc) == 2 || std::sscanf(c.Decl, "numeric(%d,%d)", &p, &sc) == 2) {
      // The bounds are all nines: numeric(9,2) gives seven nines, a point and two nines,
      // "9999999.99". Where precision equals scale no integer digit is allowed, so a plain "0"
      // goes before the point. Random values always fill the whole scale but vary in the number of
      // integer digits.
      const std::string nines(size_t(p - sc), '9'), fraction(size_t(sc), '9');
      const std::string all = (p > sc ? nines : "0") + (sc ? "." + fraction : "");
      if (kind == 0) text = "-" + all;
      else if (kind == 1) text = all;
      else if (kind == 3) text = "0";
      else text = (Int(0, 1) ? "-" : "") + (p > sc ? Digits(int(Int(1, p - sc))) : "0") + (sc ? "." + Digits(sc) : "");
    } else if (n == "m" || n == "sm") {
      // Both money types count ten-thousandths, so the bounds are those of a 64-bit and a 32-bit
      // integer with the point moved four places.
      const bool money = n == "m";
      if (kind == 0) text = money ? "-922337203685477.5808" : "-214748.3648";
      else if (kind == 1) text = money ? "922337203685477.5807" : "214748.3647";
      else if (kind == 3) text = money ? "100000000000.0001" : "0.0001";
      else {
        const int64_t count = money ? int64_t(FRng()) : Int(INT32_MIN, INT32_MAX);
        // The minimum of int64_t has no positive counterpart, so negating it as a signed value
        // would overflow. In unsigned arithmetic 0 - count gives the right magnitude, 2 to the
        // power 63 for that case.
        const uint64_t magnitude = count < 0 ? 0 - uint64_t(count) : uint64_t(count);
        std::string digits = std::to_string(magnitude);
        while (digits.size() < 5) digits = "0" + digits;
        // The padding to five digits guarantees one in front of the point: a count of -7 becomes
        // "00007" and then "-0.0007".
        text = (count < 0 ? "-" : "") + digits.substr(0, digits.size() - 4) + "." + digits.substr(digits.size() - 4);
      }
    } else {
      // The names must match those in Columns(). The limits are inclusive on both sides, and kind
      // 3 sends a plain 0 whatever the range is.
      const struct {
        const char* Name;
        int64_t Lo, Hi;
      } ranges[] = {{"ti", 0, 255}, {"si", INT16_MIN, INT16_MAX}, {"i", INT32_MIN, INT32_MAX},
                    {"bi", INT64_MIN, INT64_MAX}, {"b", 0, 1}};
      for (const auto& r : ranges) {
        if (n != r.Name) continue;
        const int64_t v = kind == 0 ? r.Lo : kind == 1 ? r.Hi : kind == 3 ? 0 : Int(r.Lo, r.Hi);
        TSent s = Base(std::to_string(v));
        if (n == "ti") s.Set = [v](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetUInt8(x, o, uint8_t(v)); };
        if (n == "si") s.Set = [v](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetInt16(x, o, int16_t(v)); };
        if (n == "i") s.Set = [v](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetInt32(x, o, int32_t(v)); };
        if (n == "bi") s.Set = [v](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetInt64(x, o, v); };
        if (n == "b") s.Set = [v](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetBoolean(x, o, int32_t(v)); };
        return s;
      }
    }
    // The value is packed from the full text, so its trailing fraction zeros and scale are sent,
    // while the expected text has them dropped. Both sides meet again in Number, which
    // BcdNumberText applies to what is read.
    TSent s = Base(Number(text));
    const TBcd b = BcdOf(text);
    s.Set = [b](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetBcd(x, o, b); };
    return s;
  }

  // Three lengths are in play: the loop below counts UTF-16 units, the expected text is hex of
  // UTF-8, and the setter gets units for a wide column but UTF-8 bytes for a narrow one.
  TSent TextValue(const TColumnCase& c, int kind) {
    const std::string n = c.Name;
    const bool wide = c.Type == DBX_TYPE_WIDESTRING;
    int units = 0;
    // The scan starts at the parenthesis. "varchar(max)" and types without one fail to parse and
    // leave units at 0, which below means a column with no declared length.
    std::sscanf(c.Decl + std::strcspn(c.Decl, "("), "(%d)", &units);
    // 8-bit columns hold the server's code page (1252); wide ones anything,
    // surrogate pairs included, and in every other random row only
    // characters up to U+00FF (text the store holds one byte a character).
    static const char* ansi[] = {"a", "Z", " ", "\xc3\xa9", "\xe2\x82\xac", "\xc3\x9f", "0", "~", "\xc3\xbf"};
    static const char* uni[] = {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xd0\x96", "\xf0\x90\x8d\x88",
                                "\xe2\x82\xac", "\xef\xbf\xbd", "z"};
    static const char* latin1[] = {"a", "\xc3\xa9", "\xc3\xbf", "\xc2\x80", "z", " ", "\x01", "\xc3\x9f", "~"};
    const char* const* wideSet = kind >= 4 && kind % 2 == 1 ? latin1 : uni;
    // Without a declared length the first random row may reach 40000 units, which covers long
    // values; the others stay at 300 to keep the run short.
    const int limit = units > 0 ? units : kind == 4 ? 40000 : 300;
    std::string text;
    // Random characters would not form a document, so xml columns get small well-formed ones. They
    // still contain accented characters, CJK text and a surrogate pair.
    if (n == "x") {
      text = kind == 0 ? "<a>\xc3\xa9</a>" : kind == 1 ? "<r v=\"\xf0\x9f\x98\x80\">\xe6\x97\xa5\xe6\x9c\xac</r>"
                                         : kind == 3 ? "<e/>"
                                                     : "<t>" + std::to_string(Int(0, 1000000)) + "\xe2\x82\xac</t>";
    } else if (kind == 3) {
      text = "";
    } else {
      // kind 0: one character; 1: the column full; random: any length.
      const int want = kind == 0 ? 1 : kind == 1 ? limit : int(Int(1, limit));
      int used = 0;
      while (used < want) {
        // Each of the three character sets has nine entries, and the index range 0 to 8 depends on
        // that. A set of another size needs this bound changed as well.
        const char* ch = wide ? wideSet[Int(0, 8)] : ansi[Int(0, 8)];
        // A UTF-8 lead byte of 0xF0 or more means a character outside the basic plane, which takes
        // two UTF-16 units. Characters of the narrow set count as one each.
        const int cost = wide && uint8_t(ch[0]) >= 0xF0 ? 2 : 1;
        // A surrogate pair does not fit when one unit is left, and half a pair would be invalid
        // text. A plain "q" takes its place, so the length comes out at exactly want units.
        if (used + cost > want) {
          ch = "q";
        }
        text += ch;
        // The cost is worked out again because ch may have been swapped for "q" in between.
        used += wide && uint8_t(ch[0]) >= 0xF0 ? 2 : 1;
      }
    }
    std::string stored = text;
    // Fixed-length columns come back filled with spaces to their full length, counted in UTF-16
    // units. In nchar(10) a single surrogate pair is followed by eight spaces, and an empty text
    // reads as ten. The value itself is sent without the padding.
    if (std::strncmp(c.Decl, "char(", 5) == 0 || std::strncmp(c.Decl, "nchar(", 6) == 0) {
      const int have = wide ? int(Utf16Of(text).size()) : int(Utf16Of(text).size());
      stored += std::string(size_t(units - have), ' ');
    }
    TSent s = Base("s:" + HexOf(stored));
    if (wide) {
      const std::u16string w = Utf16Of(text);
      s.Set = [w](TDriverHost& h, DBXCommand x, int32_t o) {
        return h.DBXWritableRow_SetWideString(x, o, w.data(), int64_t(w.size()));
      };
    } else {
      s.Set = [text](TDriverHost& h, DBXCommand x, int32_t o) {
        return h.DBXWritableRow_SetString(x, o, text.data(), int64_t(text.size()));
      };
    }
    return s;
  }

  // Kind 0 is one zero byte, kind 1 the limit filled with 0xFF, and kind 3 leaves the vector
  // empty, so an empty value is told apart from NULL. The random kinds choose a length first and
  // are filled afterwards.
  TSent BytesValue(const TColumnCase& c, int kind) {
    const std::string n = c.Name;
    const size_t limit = n == "bn" ? 6 : n == "vb" ? 50 : 600;
    std::vector<uint8_t> bytes;
    if (kind == 0) bytes = {0};
    else if (kind == 1) bytes.assign(limit, 0xFF);
    else if (kind == 4 && n == "vbm") bytes.resize(1 << 20);  // 1 MB
    else if (kind >= 4) bytes.resize(size_t(Int(1, int64_t(limit))));
    // The test on kind belongs to the loop condition so that the fixed contents of the bound rows
    // are not overwritten.
    for (size_t i = 0; kind >= 4 && i < bytes.size(); ++i) bytes[i] = uint8_t(FRng());
    std::vector<uint8_t> stored = bytes;
    // binary(6) is filled with zero bytes on the right, so the empty value is expected back as six
    // zeros.
    if (n == "bn") stored.resize(6, 0);
    TSent s = Base("b:" + HexOf(stored.data(), stored.size()));
    s.Set = [bytes](TDriverHost& h, DBXCommand x, int32_t o) {
      return h.DBXWritableRow_SetBytes(x, o, 0, bytes.data(), int64_t(bytes.size()), 0, int64_t(bytes.size()));
    };
    return s;
  }

  TSent StampValue(const TColumnCase& c, int kind) {
    const std::string n = c.Name;
    TSQLTimeStamp t{};
    // Each type has its own range. smalldatetime ends on 2079-06-06, partway through a year, so
    // random years stop at 2078 and the exact last minute is left to kind 1.
    int lo = n == "dt" ? 1753 : n == "sdt" ? 1900 : 1, hi = n == "sdt" ? 2078 : 9999;
    if (kind == 0) t = {uint16_t(lo), 1, 1, 0, 0, 0, 0};
    else if (kind == 1) t = n == "sdt" ? TSQLTimeStamp{2079, 6, 6, 23, 59, 0, 0}
                                      : TSQLTimeStamp{9999, 12, 31, 23, 59, 59, n == "dt" ? 997000000u : 999999900u};
    else if (kind == 3) t = n == "sdt" ? TSQLTimeStamp{1900, 1, 1, 0, 0, 0, 0} : TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
    else {
      int y, m, d;
      dbxhost::CivilFromDays(Int(dbxhost::DaysFromCivil(lo, 1, 1), dbxhost::DaysFromCivil(hi, 12, 31)), y, m, d);
      // Seconds and fraction start at zero and are filled in below where the type keeps them.
      // smalldatetime holds whole minutes, so it keeps both zeros.
      t = {uint16_t(y), uint16_t(m), uint16_t(d), uint16_t(Int(0, 23)), uint16_t(Int(0, 59)), 0, 0};
      if (n != "sdt") t.Second = uint16_t(Int(0, 59));
      // datetime: a whole tick of 1/300 s, as the millisecond it rounds to.
      if (n == "dt") t.Fractions = uint32_t(std::lround(double(Int(0, 299)) * 10 / 3)) * 1000000u;
      if (n == "dt2") t.Fractions = uint32_t(Int(0, 9999999)) * 100u;
    }
    TSent s = Base(StampText(t));
    // The struct is captured by value, so the pointer handed to the setter refers to the copy
    // inside the function object, which lives through the call.
    s.Set = [t](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetTimeStamp(x, o, &t); };
    return s;
  }

  TSent OffsetValue(int kind) {
    TSQLTimeStampOffset t{};
    // -00:30 and +00:30 written as the header says: the minutes carry the
    // sign against a zero hour.
    if (kind == 0) t = {2001, 1, 1, 0, 0, 0, 0, 0, 30};           // -00:30
    else if (kind == 1) t = {2001, 1, 1, 23, 59, 59, 999999900, 0, -30};  // +00:30
    else if (kind == 3) t = {1, 1, 2, 0, 0, 0, 0, 14, 0};
    else {
      int y, m, d;
      // The first and last day of the calendar are left out. An offset of up to 14 hours can move
      // the moment across midnight, and its UTC value must still fall within the years 1 to 9999.
      dbxhost::CivilFromDays(Int(dbxhost::DaysFromCivil(1, 1, 2), dbxhost::DaysFromCivil(9999, 12, 30)), y, m, d);
      t = {uint16_t(y), uint16_t(m), uint16_t(d), uint16_t(Int(0, 23)), uint16_t(Int(0, 59)),
           uint16_t(Int(0, 59)), uint32_t(Int(0, 9999999)) * 100u, 0, 0};
      // 840 minutes are 14 hours, the widest offset the type accepts.
      const int minutes = int(Int(-840, 840));
      t.TimeZoneHour = int16_t(minutes / 60);
      const int rest = minutes - t.TimeZoneHour * 60;
      // The reverse of OffsetMinutes. -330 splits into hour -5 and rest -30, stored as -5 and 30;
      // 90 is stored as 1 and 30; +30 has hour 0 and is stored as 0 and -30.
      t.TimeZoneMinute = int16_t(t.TimeZoneHour > 0 ? rest : -rest);
    }
    TSent s = Base(OffsetText(t));
    s.Set = [t](TDriverHost& h, DBXCommand x, int32_t o) { return h.DBXWritableRow_SetTimeStampOffset(x, o, &t); };
    return s;
  }

  std::mt19937_64 FRng;
};

// ---- reading ----

// FixedCell: a fixed-size value as a canonical text.
std::string FixedCell(int32_t type, const TFixedValue& v) {
  switch (type) {
    case DBX_TYPE_BOOLEAN: return v.As<int16_t>() != 0 ? "1" : "0";
    case DBX_TYPE_UINT8: return std::to_string(int(v.As<uint16_t>()));
    case DBX_TYPE_INT8:
    case DBX_TYPE_INT16: return std::to_string(int(v.As<int16_t>()));
    case DBX_TYPE_INT32: return std::to_string(v.As<int32_t>());
    case DBX_TYPE_INT64: return std::to_string(v.As<int64_t>());
    case DBX_TYPE_DOUBLE: return FloatCell(v.As<double>());
    case DBX_TYPE_SINGLE: return FloatCell(v.As<float>());
    case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD: return BcdNumberText(v.As<TBcd>());
    case DBX_TYPE_DATE: {
      int y, m, d;
      dbxhost::CivilFromDays(v.As<int32_t>(), y, m, d);
      return DateText(y, m, d);
    }
    case DBX_TYPE_TIME: {
      const int32_t ms = v.As<int32_t>();
      return TimeText(ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, uint32_t(ms % 1000) * 10000);
    }
    case DBX_TYPE_TIMESTAMP: return StampText(v.As<TSQLTimeStamp>());
    case DBX_TYPE_TIMESTAMPOFFSET: return OffsetText(v.As<TSQLTimeStampOffset>());
    default: return "type " + std::to_string(type);
  }
}

// Cell: column Ordinal of the reader's current row as a canonical text;
// "error" when a getter gave a status other than 0 (Expected: the status
// each getter must give, 0xFFFF where the reader has no current row).
std::string Cell(TDriverHost& h, DBXReader r, int32_t ordinal, const TColumnCase& column, DBXStatus expected = 0) {
  int32_t type = 0, sub = 0, precision = 0, scale = 0, flags = 0;
  int64_t length = 0;
  char16_t name[DBX_MAX_NAME_UNITS];
  EXPECT_EQ(h.DBXReader_GetColumnMetadata(r, ordinal, name, &type, &sub, &length, &precision, &scale, &flags), 0);
  int32_t isNull = 0;
  std::string out;
  // Two questions in one: the status must be the expected one, or the test fails, and the return
  // value says whether there is a value to look at. When a failure is expected, the caller gets
  // "error" without a test failure.
  auto check = [&](DBXStatus status) {
    EXPECT_EQ(status, expected) << column.Name << " type " << type;
    return status == 0;
  };
  switch (type) {
    case DBX_TYPE_ANSISTRING: {
      // Sixteen extra bytes with a known filler follow the reported length. If the getter writes
      // one byte too many, the first of them changes and the check below reports it.
      std::vector<char> b(size_t(length) + 16, '\x5A');
      if (!check(h.DBXRow_GetString(r, ordinal, b.data(), &isNull))) return "error";
      EXPECT_EQ(b[size_t(length)], '\x5A') << column.Name << ": written past the column length";
      if (isNull != 0) break;  // nothing written
      // The text ends at the first zero byte or at the column length, whichever comes first, so a
      // value that fills the column needs no terminator.
      const std::string text(b.data(), strnlen(b.data(), size_t(length)));
      out = column.Kind == kGuid ? "g:" + text : "s:" + HexOf(text);
      break;
    }
    case DBX_TYPE_WIDESTRING: {
      std::vector<char16_t> b(size_t(length) + 16, 0x5A5A);
      if (!check(h.DBXRow_GetWideString(r, ordinal, b.data(), &isNull))) return "error";
      EXPECT_EQ(b[size_t(length)], 0x5A5A) << column.Name << ": written past the column length";
      if (isNull != 0) break;  // nothing written
      size_t n = 0;
      while (n < size_t(length) && b[n] != 0) ++n;
      // Going through UTF-8 gives a wide and a narrow read of the same text the same hex.
      out = "s:" + HexOf(Utf8Of(std::u16string(b.data(), n)));
      break;
    }
    case DBX_TYPE_BYTES:
    case DBX_TYPE_VARBYTES:
    case DBX_TYPE_BLOB: {
      int64_t size = 0;
      if (!check(h.DBXRow_GetByteLength(r, ordinal, &size, &isNull))) return "error";
      if (isNull != 0) break;
      // One byte more than needed, so that an empty value still passes a real pointer to the
      // getter.
      std::vector<uint8_t> b(size_t(size) + 1);
      // Starts at -1 so that a getter that succeeds without storing a length is caught by the
      // comparison below; the resize then treats the negative count as zero.
      int64_t got = -1;
      if (!check(h.DBXRow_GetBytes(r, ordinal, 0, b.data(), size, 0, size, &got, &isNull))) return "error";
      EXPECT_EQ(got, size) << column.Name;
      b.resize(size_t(std::max<int64_t>(got, 0)));
      // Long text can arrive as a blob. The wide subtype carries UTF-16 units, which are copied
      // out and turned into UTF-8; the narrow one is taken byte for byte. Both get the "s:" prefix
      // so they compare equal to ordinary text cells.
      if (type == DBX_TYPE_BLOB && sub == DBX_SUBTYPE_WIDEMEMO) {
        std::u16string w(b.size() / 2, u'\0');
        std::memcpy(w.data(), b.data(), w.size() * 2);
        out = "s:" + HexOf(Utf8Of(w));
      } else if (type == DBX_TYPE_BLOB && sub == DBX_SUBTYPE_MEMO) {
        out = "s:" + HexOf(b.data(), b.size());
      } else {
        out = "b:" + HexOf(b.data(), b.size());
      }
      break;
    }
    default: {
      const std::optional<TFixedValue> v = GetFixed(h, r, ordinal, type);
      if (!v) {
        out = "type " + std::to_string(type);
        break;
      }
      // Checked before the status, so a getter that fails must leave the surrounding bytes alone
      // too.
      EXPECT_TRUE(v->Intact) << column.Name << ": written outside the value";
      if (!check(v->Status)) return "error";
      isNull = v->IsNull;
      if (isNull == 0) out = FixedCell(type, *v);
    }
  }
  return isNull != 0 ? "NULL" : out;
}

// Same: a cell (read through the exports, or sent) and another one agree.
// The other one comes from python3-tds when Pytds is set: then time stamps
// are compared to the microsecond.
bool Same(const TColumnCase& column, std::string a, std::string b, bool pytds) {
  // NULL equals nothing but NULL; an empty text is "s:" and stays distinct from it.
  if (a == "NULL" || b == "NULL") return a == b;
  // Accepts three spellings: "f:" with the bits in hex, "r:" with Python's shortest decimal form,
  // and a bare decimal. The whole text has to parse, so "error" or a text cell is refused instead
  // of read as 0.
  auto floatOf = [](const std::string& s, double& d) {
    if (s.rfind("f:", 0) == 0) {
      const uint64_t bits = std::stoull(s.substr(2), nullptr, 16);
      std::memcpy(&d, &bits, 8);
      return true;
    }
    const std::string text = s.rfind("r:", 0) == 0 ? s.substr(2) : s;
    char* end = nullptr;
    d = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == 0;
  };
  // One floating side is enough to enter here, whatever the column's kind. A decimal cell read as
  // a double is thus compared with the double nearest to the other side's decimal text.
  if (a.rfind("f:", 0) == 0 || b.rfind("f:", 0) == 0) {
    double x = 0, y = 0;
    if (!floatOf(a, x) || !floatOf(b, y)) return false;
    // The real column is compared in float precision, since digits beyond it carry no information.
    // Other doubles must match bit for bit.
    if (column.Kind == kFloat && std::strcmp(column.Name, "r") == 0) return float(x) == float(y);
    return std::memcmp(&x, &y, 8) == 0;
  }
  if (column.Kind == kGuid) {
    auto bare = [](std::string s) {
      std::string out;
      for (char c : s.substr(2))
        if (c != '{' && c != '}') out += char(std::toupper(static_cast<unsigned char>(c)));
      return out;
    };
    return bare(a) == bare(b);
  }
  if (column.Kind == kStamp300) {
    // To the millisecond: "yyyy-mm-dd hh:nn:ss.fffffff", the fraction rounded.
    auto ms = [](const std::string& s) {
      // Anything too short to be a time stamp, such as "error", is left as it is and so cannot
      // match a real one.
      if (s.size() < 27) return s;
      // The seven digits after the point are rounded, so both ".9966667" and ".9970000" come to
      // 997.
      const long frac = std::lround(std::stod("0." + s.substr(20, 7)) * 1000);
      char t[8];
      std::snprintf(t, sizeof t, "%03ld", frac);
      return s.substr(0, 20) + t;
    };
    return ms(a) == ms(b);
  }
  if (pytds && (column.Kind == kStamp || column.Kind == kOffset || column.Kind == kTime)) {
    // python3-tds keeps microseconds: the seventh digit of ours is cut.
    const size_t dot = a.find('.');
    // The digit is replaced by 0, not removed, because the Python script prints its six digits
    // followed by a zero: ".1234567" becomes ".1234560" here.
    if (dot != std::string::npos && dot + 8 <= a.size()) a[dot + 7] = '0';
  }
  return a == b;
}

// The oracle: python3-tds runs the query (input line 2) and prints the rows
// whose numbers follow, each cell in the canonical form above.
constexpr const char* kPytdsTable = R"PY(
import sys, datetime, decimal, uuid
import pytds

def fraction(us):
    return '%07d' % (us * 10)

def stamp(v):
    return '%04d-%02d-%02d %02d:%02d:%02d.%s' % (v.year, v.month, v.day, v.hour, v.minute, v.second,
                                                 fraction(v.microsecond))

def show(v):
    if v is None: return 'NULL'
    if isinstance(v, bool): return '1' if v else '0'
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return 'r:' + repr(v)
    if isinstance(v, decimal.Decimal):
        s = format(v, 'f')
        if '.' in s: s = s.rstrip('0').rstrip('.')
        if s in ('-0', ''): s = '0'
        return s
    if isinstance(v, str): return 's:' + v.encode('utf-8', 'surrogatepass').hex()
    if isinstance(v, (bytes, bytearray)): return 'b:' + bytes(v).hex()
    if isinstance(v, uuid.UUID): return 'g:{' + str(v).upper() + '}'
    if isinstance(v, datetime.datetime):
        if v.tzinfo is not None: return stamp(v) + ' %d' % (v.utcoffset().total_seconds() // 60)
        return stamp(v)
    if isinstance(v, datetime.date): return '%04d-%02d-%02d' % (v.year, v.month, v.day)
    if isinstance(v, datetime.time):
        return '%02d:%02d:%02d.%s' % (v.hour, v.minute, v.second, fraction(v.microsecond))
    return 'type:' + type(v).__name__

lines = open(sys.argv[1]).read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
print('login')
cur.execute(lines[1])
rows = cur.fetchall()
print(len(rows))
for line in lines[2:]:
    if line:
        print('\t'.join(show(v) for v in rows[int(line)]))
)PY";

// Used for both the INSERT and the SELECT, which keeps the parameter order and the result order
// the same as Columns().
std::string ColumnList() {
  std::string s;
  for (const TColumnCase& c : Columns()) s += std::string(s.empty() ? "" : ", ") + c.Name;
  return s;
}

TEST(ExportsValuesPeer, EveryTypeRoundTripsUnderEveryOptionAndAgreesWithPytds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  const std::vector<TColumnCase>& cols = Columns();

  // The rows: bounds, NULL, empty, then random ones (the first of them with
  // 1 MB of varbinary(max)).
  constexpr int kRows = 12;
  // One generator makes all rows in a fixed order, so a failing row can be reproduced by running
  // the test again.
  TValues gen(4141);
  std::vector<std::vector<TSent>> rows(kRows);
  // The row number doubles as the row kind: rows 0 to 3 are the fixed kinds and rows 4 to 11 are
  // random.
  for (int k = 0; k < kRows; ++k)
    for (const TColumnCase& c : cols) rows[size_t(k)].push_back(gen.Make(c, k));

  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", u"True"}}), 0) << ErrorMessage(s.Connection);
    std::string create = "CREATE TABLE rt (id int NOT NULL PRIMARY KEY";
    for (const TColumnCase& c : cols) create += std::string(", ") + c.Name + " " + c.Decl + " NULL";
    ASSERT_EQ(s.Run(Utf16(create + ")").c_str()), 0);
    // One prepared INSERT, run once per row.
    std::string insert = "INSERT INTO rt (id, " + ColumnList() + ") VALUES (?";
    for (size_t i = 0; i < cols.size(); ++i) insert += ", ?";
    DBXCommand c = s.NewCommand();
    // One parameter more than there are columns: id takes ordinal 0 and column i takes ordinal i +
    // 1.
    ASSERT_EQ(s.H.DBXCommand_Prepare(c, Utf16(insert + ")").c_str(), int32_t(cols.size() + 1)), 0) << ErrorMessage(c);
    for (int k = 0; k < kRows; ++k) {
      SCOPED_TRACE("row " + std::to_string(k));
      ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"id", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, k), 0) << ErrorMessage(c);
      for (size_t i = 0; i < cols.size(); ++i) {
        const TColumnCase& col = cols[i];
        const int32_t o = int32_t(i + 1);
        // The type is declared again for each row and comes before the value, because a setter
        // converts to the declared type.
        ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, o, nullptr, 0, DBX_PARAM_IN, col.Type, col.SubType,
                                                       col.Size, 0, 0),
                  0);
        const TSent& v = rows[size_t(k)][i];
        const DBXStatus status = v.Null ? s.H.DBXWritableRow_SetNull(c, o) : v.Set(s.H, c, o);
        ASSERT_EQ(status, 0) << col.Name << ": " << ErrorMessage(c);
      }
      DBXReader r = nullptr;
      ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    }
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }

  const std::string select = "SELECT " + ColumnList() + " FROM rt WHERE id >= ? ORDER BY id";
  std::string pytdsSelect = select;
  // The Python side gets the literal 0 in place of the parameter, so both queries select the same
  // rows in the same order.
  pytdsSelect.replace(pytdsSelect.find('?'), 1, "0");
  std::vector<std::string> input{std::to_string(srv.Port()), pytdsSelect};
  for (int k = 0; k < kRows; ++k) input.push_back(std::to_string(k));
  // The input is the port, the query and then the row numbers to print. Back come "login", the row
  // count and one line per row, which is why two lines more than the rows are expected.
  std::vector<std::string> theirs = RunPythonOracle(kPytdsTable, input);
  ASSERT_EQ(theirs.size(), size_t(kRows) + 2) << "python3-tds did not read every row";
  ASSERT_EQ(theirs[1], std::to_string(kRows));
  // With the login line gone, the count is at index 0 and row k at index k + 1, the offset used in
  // the loops below.
  theirs.erase(theirs.begin());

  // What python3-tds reads is what was sent.
  for (int k = 0; k < kRows; ++k) {
    // This comparison comes before the driver reads anything, so a value stored wrongly is
    // reported here and not mistaken for a fault of the getters.
    const std::vector<std::string> cells = SplitTabs(theirs[size_t(k) + 1]);
    ASSERT_EQ(cells.size(), cols.size());
    for (size_t i = 0; i < cols.size(); ++i)
      EXPECT_TRUE(Same(cols[i], rows[size_t(k)][i].Canon, cells[i], true))
          << "row " << k << " " << cols[i].Name << ": sent " << rows[size_t(k)][i].Canon.substr(0, 200)
          << ", python3-tds read " << cells[i].substr(0, 200);
  }

  // Each bit of the counter is one option, which gives the 16 combinations: 5, for example, is
  // binary 0101 and turns on EnableBCD and Prepared.
  for (int combination = 0; combination < 16; ++combination) {
    const bool bcd = combination & 1, unicode = combination & 2, prepared = combination & 4, fetchAll = combination & 8;
    const std::string name = std::string("EnableBCD=") + (bcd ? "True" : "False") + " UseUnicode=" +
                             (unicode ? "True" : "False") + " Prepared=" + (prepared ? "True" : "False") +
                             " FetchAll=" + (fetchAll ? "True" : "False");
    SCOPED_TRACE(name);
    TDriverSession s;
    const auto flag = [](bool b) { return std::u16string(b ? u"True" : u"False"); };
    ASSERT_EQ(s.Connect(srv.Port(), {{u"EnableBCD", flag(bcd)},
                                     {u"UseUnicode", flag(unicode)},
                                     {u"Prepared", flag(prepared)},
                                     {u"FetchAll", flag(fetchAll)}}),
              0)
        << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    ASSERT_EQ(s.H.DBXCommand_Prepare(c, Utf16(select).c_str(), 1), 0) << ErrorMessage(c);
    // Twelve rows in blocks of five arrive as 5, 5 and 2, so the loop crosses block borders and
    // ends on a partly filled one.
    ASSERT_EQ(s.H.DBXCommand_SetRowSetSize(c, 5), 0);  // the rows come in a few blocks
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"id", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, 0), 0);
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    int differing = 0;
    for (int k = 0; k < kRows; ++k) {
      ASSERT_EQ(s.H.DBXReader_Next(r), 0) << "row " << k;
      const std::vector<std::string> cells = SplitTabs(theirs[size_t(k) + 1]);
      for (size_t i = 0; i < cols.size(); ++i) {
        const std::string ours = Cell(s.H, r, int32_t(i), cols[i]);
        // Both comparisons are needed. Python's cell has only microseconds, so the seventh digit
        // of a time stamp is checked against the sent value alone.
        const bool agrees = Same(cols[i], ours, cells[i], true) && Same(cols[i], ours, rows[size_t(k)][i].Canon, false);
        // Every difference is counted, but the text is printed for the first twenty, so one broken
        // type does not flood the log. The count is tested after the loop.
        if (!agrees && ++differing <= 20)
          ADD_FAILURE() << "row " << k << " " << cols[i].Name << ": read " << ours.substr(0, 200) << ", python3-tds "
                        << cells[i].substr(0, 200) << ", sent " << rows[size_t(k)][i].Canon.substr(0, 200);
      }
    }
    EXPECT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
    EXPECT_EQ(differing, 0);
    // Past the last row there is no row: every getter fails (it never
    // passes a null off as a value) and writes nothing past the value
    // (Cell checks the bytes around each value).
    for (size_t i = 0; i < cols.size(); ++i)
      EXPECT_EQ(Cell(s.H, r, int32_t(i), cols[i], DBX_FAILURE), "error") << "after the last row: " << cols[i].Name;
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

// ReadOne: "SELECT ? AS v" with parameter 0 described as Type and set by
// Set; the status of the setter, and the value read back when it was 0.
struct TOne {
  // Starts at -1 so that a setter that never ran cannot pass for one that succeeded.
  DBXStatus Status = -1;
  std::string Value;
  std::string Message;
};
TOne ReadOne(TDriverSession& s, int32_t type, int32_t subType, int64_t size, int64_t precision, int32_t scale,
             const std::function<DBXStatus(TDriverHost&, DBXCommand)>& set) {
  TOne one;
  DBXCommand c = s.NewCommand();
  EXPECT_EQ(s.H.DBXCommand_Prepare(c, u"SELECT ? AS v", 1), 0) << ErrorMessage(c);
  EXPECT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"v", 0, DBX_PARAM_IN, type, subType, size, precision, scale),
            0);
  one.Status = set(s.H, c);
  if (one.Status != 0) {
    // The message is fetched right after the setter fails and before the command is closed. Value
    // stays empty in that case, which is what the failing cases expect.
    one.Message = ErrorMessage(c);
  } else {
    DBXReader r = nullptr;
    EXPECT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    if (r != nullptr && s.H.DBXReader_Next(r) == 0) {
      // A stand-alone description for Cell, which takes the type from the reader. Its name serves
      // for messages, and any kind other than kGuid would do.
      static const TColumnCase any{"v", "", kNumber, 0, 0, 0};
      one.Value = Cell(s.H, r, 0, any);
    }
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  return one;
}

// A setter reads exactly the value it is given (never "the declared size"
// of bytes from it) and converts it to the declared type, or fails with a
// status and sets nothing. Run under AddressSanitizer, an over-read is a
// stack-buffer-overflow.
TEST(ExportsValuesPeer, SettersReadTheirValueAndConvertItToTheDeclaredType) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  const TBcd big = BcdOf("9999999999999999999");  // decimal(19, 0) past the bigint range
  const TBcd fraction = BcdOf("12.5");
  // A case with a non-zero Status expects an empty Value, because ReadOne does not execute the
  // statement after the setter has failed. Size and Precision are deliberately off in some cases:
  // a DOUBLE declared with 4 bytes must still take all 8 of the value.
  const struct {
    const char* Name;
    int32_t Type, SubType;
    int64_t Size, Precision;
    int32_t Scale;
    std::function<DBXStatus(TDriverHost&, DBXCommand)> Set;
    DBXStatus Status;
    std::string Value;
  } cases[] = {
      {"SetSingle on a SINGLE of size 0", DBX_TYPE_SINGLE, 0, 0, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetSingle(c, 0, 1.5f); }, 0, FloatCell(1.5)},
      {"SetDouble on a DOUBLE of size 4", DBX_TYPE_DOUBLE, 0, 4, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetDouble(c, 0, 2.25); }, 0, FloatCell(2.25)},
      {"SetInt32 on an INT64", DBX_TYPE_INT64, 0, 8, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetInt32(c, 0, -7); }, 0, "-7"},
      {"SetInt8 on an INT32", DBX_TYPE_INT32, 0, 4, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetInt8(c, 0, -128); }, 0, "-128"},
      {"SetDouble 3 on an INT32", DBX_TYPE_INT32, 0, 4, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetDouble(c, 0, 3.0); }, 0, "3"},
      {"SetInt64 on an FMTBCD", DBX_TYPE_FMTBCD, 0, 34, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetInt64(c, 0, INT64_MIN); }, 0,
       "-9223372036854775808"},
      {"SetBcd on a money DOUBLE", DBX_TYPE_DOUBLE, DBX_SUBTYPE_MONEY, 8, 0, 0,
       [fraction](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, fraction); }, 0, "12.5"},
      {"decimal(19, 0) above the bigint range", DBX_TYPE_FMTBCD, 0, 34, 19, 0,
       [big](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, big); }, 0,
       "9999999999999999999"},
      // Values the declared type cannot hold: 9, nothing cut.
      {"SetInt16 300 on an INT8", DBX_TYPE_INT8, 0, 1, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetInt16(c, 0, 300); }, DBX_INVALID_OPTION, ""},
      {"SetDouble 1.5 on an INT32", DBX_TYPE_INT32, 0, 4, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetDouble(c, 0, 1.5); }, DBX_INVALID_OPTION, ""},
      {"SetBcd 12.5 on an INT64", DBX_TYPE_INT64, 0, 8, 0, 0,
       [fraction](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetBcd(c, 0, fraction); },
       DBX_INVALID_OPTION, ""},
      {"SetDouble 1e39 on a SINGLE", DBX_TYPE_SINGLE, 0, 4, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetDouble(c, 0, 1e39); }, DBX_INVALID_OPTION, ""},
      // Kinds that do not meet: 5.
      {"SetDate on a TIMESTAMP", DBX_TYPE_TIMESTAMP, 0, 16, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetDate(c, 0, 1); }, DBX_NOT_SUPPORTED, ""},
      {"SetInt32 on a WIDESTRING", DBX_TYPE_WIDESTRING, 0, 20, 0, 0,
       [](TDriverHost& h, DBXCommand c) { return h.DBXWritableRow_SetInt32(c, 0, 1); }, DBX_NOT_SUPPORTED, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const TOne one = ReadOne(s, k.Type, k.SubType, k.Size, k.Precision, k.Scale, k.Set);
    EXPECT_EQ(one.Status, k.Status) << one.Message;
    EXPECT_EQ(one.Value, k.Value);
    if (k.Status != 0) {
      // A failing setter must also leave a message that names it; the part "Set" is common to all
      // of them.
      EXPECT_NE(one.Message.find("Set"), std::string::npos) << one.Message;
    }
  }
}

// The parameter names are the caller's texts for the call only: they may be
// gone before the values are set (AddressSanitizer reports a read of one).
// The server returns an output value by its name.
TEST(ExportsValuesPeer, AParameterNameNeedNotOutliveTheCall) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--procedure", "CREATE PROCEDURE twice @a int, @b int OUTPUT AS SET @b = @a * 2"});
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  DBXCommand c = s.NewCommand(u"Dbx.StoredProcedure");
  ASSERT_EQ(s.H.DBXCommand_Prepare(c, u"twice", 2), 0) << ErrorMessage(c);
  const struct {
    const char16_t* Name;
    int32_t Direction;
  } params[] = {{u"@a", DBX_PARAM_IN}, {u"@b", DBX_PARAM_OUT}};
  for (int32_t i = 0; i < 2; ++i) {
    // The name lives in its own heap block that is freed at the end of each turn of the loop,
    // before any value is set.
    auto name = std::make_unique<std::u16string>(params[i].Name);
    name->reserve(64);  // on the heap, not in the string object
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, i, name->c_str(), 0, params[i].Direction, DBX_TYPE_INT32, 0,
                                                   4, 0, 0),
              0);
    // Overwriting the text first catches a kept pointer even without AddressSanitizer: the server
    // would be given a name of # signs, and the output value could not be matched to @b.
    std::fill(name->begin(), name->end(), u'#');
  }
  ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, 21), 0) << ErrorMessage(c);
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
  int32_t out = 0, isNull = -1;
  // Output values are read from the command itself, by parameter ordinal, with no reader and no
  // call to Next. isNull starts at -1 so that the check for 0 proves it was written.
  ASSERT_EQ(s.H.DBXRow_GetInt32(c, 1, &out, &isNull), 0) << ErrorMessage(c);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(out, 42);
  // The output value through the other getters, as an int column reads.
  int64_t wide = 0;
  double real = 0;
  int16_t narrow = 0;
  EXPECT_EQ(s.H.DBXRow_GetInt64(c, 1, &wide, &isNull), 0) << ErrorMessage(c);
  EXPECT_EQ(wide, 42);
  EXPECT_EQ(s.H.DBXRow_GetDouble(c, 1, &real, &isNull), 0) << ErrorMessage(c);
  EXPECT_EQ(real, 42.0);
  EXPECT_EQ(s.H.DBXRow_GetInt8(c, 1, &narrow, &isNull), 0) << ErrorMessage(c);
  EXPECT_EQ(narrow, 42);
  char text[8] = "x";
  // An int output has no text form here: the getter must refuse it and leave the buffer as it was,
  // which the initial "x" shows.
  EXPECT_EQ(s.H.DBXRow_GetString(c, 1, text, &isNull), DBX_NOT_SUPPORTED);
  EXPECT_STREQ(text, "x");
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
}

// Rows affected: the server's count where it gave one, -1 where its DONE
// carried none (SET, NOCOUNT ON).
TEST(ExportsValuesPeer, RowsAffectedAreMinusOneWhereTheServerGaveNoCount) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"CREATE TABLE ra (a int)"), 0);
  // The order of the statements matters. The row inserted under NOCOUNT ON is stored although its
  // count is -1, so the last UPDATE meets three rows. An UPDATE that matches nothing gives 0,
  // which must not be confused with -1.
  const struct {
    const char16_t* Sql;
    int64_t Rows;
  } cases[] = {
      {u"INSERT INTO ra VALUES (1), (2)", 2},
      {u"SET NOCOUNT ON", -1},
      {u"INSERT INTO ra VALUES (3)", -1},
      {u"SET NOCOUNT OFF", -1},
      {u"UPDATE ra SET a = a + 1 WHERE a > 5", 0},
      {u"UPDATE ra SET a = a + 1", 3},
      {u"SET ANSI_NULLS ON", -1},
  };
  // One command runs all the statements, so a count left over from the one before would show: the
  // INSERT that gives 2 is followed by a SET that must give -1.
  DBXCommand c = s.NewCommand();
  for (const auto& k : cases) {
    SCOPED_TRACE(Utf8Of(k.Sql));
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, k.Sql, &r), 0) << ErrorMessage(c);
    // -2 is neither a count nor the value for no count, so it shows a call that stored nothing.
    int64_t rows = -2;
    EXPECT_EQ(s.H.DBXCommand_GetRowsAffected(c, &rows), 0);
    EXPECT_EQ(rows, k.Rows);
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
}

// A long value is held once while it is read: a 16 MiB varbinary(max) read
// forward only (FetchAll=False) into the host's buffer raises the
// process's resident peak by about its size, not twice that. The server
// builds the value itself (a text doubled 20 times), the host's buffer is
// resident before the peak is reset, so only the read is measured. Under
// AddressSanitizer the shadow memory adds an eighth and freed blocks stay
// resident a while.
TEST(ExportsValuesPeer, ALongValueIsHeldOnceWhileItIsRead) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  constexpr int64_t kSize = int64_t(16) << 20;
  const std::string kPattern = "0123456789abcdef";
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kMostGrowth = 1.9;
#else
  constexpr double kMostGrowth = 1.6;
#endif
  std::vector<uint8_t> buffer(size_t(kSize), 0x5A);  // resident from here on
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", u"False"}}), 0) << ErrorMessage(s.Connection);
  std::u16string fill = u"CREATE TABLE lv (v varchar(max)); INSERT INTO lv VALUES ('" + Utf16(kPattern) + u"');";
  // The pattern has 16 characters and each UPDATE doubles the value, so 20 of them give 16 *
  // 1048576 bytes, exactly kSize. The whole value never has to be sent from here.
  for (int64_t n = int64_t(kPattern.size()); n < kSize; n *= 2) fill += u" UPDATE lv SET v = v + '' + v;";
  ASSERT_EQ(s.Run(fill.c_str()), 0);
  DBXCommand c = s.NewCommand();
  // By now the buffer is filled and the connection is open, so neither is counted in the growth
  // measured from here on.
  ASSERT_TRUE(ResetPeakResident());
  const long base = PeakResidentKiB();
  ASSERT_GT(base, 0);
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT CAST(v AS varbinary(max)) AS v FROM lv", &r), 0)
      << ErrorMessage(c);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
  int64_t size = 0, got = 0;
  int32_t isNull = -1;
  ASSERT_EQ(s.H.DBXRow_GetByteLength(r, 0, &size, &isNull), 0);
  ASSERT_EQ(size, kSize);
  ASSERT_EQ(s.H.DBXRow_GetBytes(r, 0, 0, buffer.data(), kSize, 0, kSize, &got, &isNull), 0) << ErrorMessage(r);
  // Taken before the byte comparison and the checks, so that memory they use cannot add to the
  // result.
  const long peak = PeakResidentKiB();
  EXPECT_EQ(got, kSize);
  bool exact = true;
  // The stored value is the pattern repeated, so byte i must be pattern character i modulo 16. The
  // loop stops at the first difference.
  for (size_t i = 0; i < buffer.size() && exact; ++i) exact = buffer[i] == uint8_t(kPattern[i % kPattern.size()]);
  EXPECT_TRUE(exact) << "the value read differs from the value stored";
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  // The peak is in KiB, so it is brought to bytes and divided by the value's size: 1.0 means one
  // copy, about 16384 KiB, and 2.0 would mean that two were held at the same time.
  const double growth = double(peak - base) * 1024 / double(kSize);
  EXPECT_LT(growth, kMostGrowth) << "resident peak rose by " << (peak - base) << " KiB reading a " << (kSize >> 10)
                                 << " KiB value";
  // The measure itself: a block of the value's size touched now shows in
  // the peak. (How much of the value the driver held at once depends on how
  // fast it came: on a busy machine it is read as it arrives.)
  // Fresh pages of the kernel (mmap), which no allocator may have kept.
  ASSERT_TRUE(ResetPeakResident());
  const long before = PeakResidentKiB();
  void* block = mmap(nullptr, size_t(kSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  // Anonymous pages count as resident only once they are written, so mapping the block alone would
  // not move the peak.
  memset(block, 0xA5, size_t(kSize));
  const long after = PeakResidentKiB();
  munmap(block, size_t(kSize));
  EXPECT_GT(double(after - before) * 1024 / double(kSize), 0.5) << "the measure missed a block of "
                                                                << (kSize >> 10) << " KiB";
}

// Column lengths past the string getters' bound. SQL Server describes no
// text column that long (varchar(8000) gives 32,001 bytes with room for
// UTF-8), but the length is the server's word: the test server here
// describes varchar(max) and nvarchar(max) as columns of 65,534 bytes sent
// without PLP, as another TDS server may. The column length reported is
// then capped (32,767 bytes, 32,765 UTF-16 units); a value longer than it
// gives 5 and nothing is written at or past the length, a value within it
// reads exactly. python3-tds reads the same rows (its signed lengths cap
// the values at 32,767 bytes on the wire: é and € widen in UTF-8).
TEST(ExportsValuesPeer, StringGettersNeverWritePastTheColumnLengthTheyReported) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  // Must match the length the comment above speaks of: the server then describes both max columns
  // as plain columns of 65,534 bytes.
  THostServer srv({"--long-text-size", "65534"});
  ASSERT_GT(srv.Port(), 0);
  int status = -1;
  // The script creates and fills the table as well as reading it, so it has to finish before the
  // driver's connections below select from lt. Cells are printed as hex of UTF-8, which keeps tabs
  // and line ends out of the values.
  const std::string oracle = RunPythonScript(
      "import sys, pytds\n"
      "conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1',\n"
      "                     database='master', autocommit=True)\n"
      "cur = conn.cursor()\n"
      "cur.execute('CREATE TABLE lt (id int, v varchar(max), w nvarchar(max))')\n"
      "cur.execute('INSERT INTO lt VALUES (%s, %s, %s)', (1, 'short \\u00e9', 'short \\u20ac'))\n"
      "cur.execute('INSERT INTO lt VALUES (%s, %s, %s)', (2, '\\u00e9' * 20000, '\\u20ac' * 16383))\n"
      "cur.execute('SELECT v, w FROM lt ORDER BY id')\n"
      "for row in cur.fetchall():\n"
      "    print('\\t'.join(v.encode('utf-8').hex() for v in row))\n",
      std::to_string(srv.Port()), &status);
  ASSERT_EQ(status, 0) << oracle;
  std::vector<std::vector<std::string>> theirs;  // UTF-8 of each cell, by row
  for (const std::string& line : SplitLines(oracle)) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    for (const std::string& hex : SplitTabs(line)) {
      std::string bytes;
      // Two hex digits make one byte, so the cells are kept as raw UTF-8 and not as the hex texts
      // used in the first test.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
      cells.push_back(bytes);
    }
    theirs.push_back(cells);
  }
  ASSERT_EQ(theirs.size(), 2u);
  ASSERT_EQ(theirs[1][0].size(), 40000u);  // 20,000 × é
  ASSERT_EQ(theirs[1][1].size(), 49149u);  // 16,383 × €

  // The long v is 40,000 bytes of UTF-8 and passes 32,767 with either option. The long w has
  // 16,383 units, which fits in 32,765, but read as narrow text it becomes 49,149 bytes and is
  // refused.
  const struct {
    bool Unicode;
    int32_t Column;
    int32_t Type;
    int64_t Length;    // reported, in bytes or UTF-16 units
    bool LongRefused;  // the long value exceeds it
  } cases[] = {
      {true, 0, DBX_TYPE_ANSISTRING, 32767, true},
      {true, 1, DBX_TYPE_WIDESTRING, 32765, false},
      {false, 0, DBX_TYPE_ANSISTRING, 32767, true},
      {false, 1, DBX_TYPE_ANSISTRING, 32767, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Unicode ? "UseUnicode=True" : "UseUnicode=False") + (k.Column == 0 ? " v" : " w"));
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"UseUnicode", k.Unicode ? u"True" : u"False"}}), 0)
        << ErrorMessage(s.Connection);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT v, w FROM lt ORDER BY id", &r), 0) << ErrorMessage(c);
    for (size_t row = 0; row < 2; ++row) {
      SCOPED_TRACE("row " + std::to_string(row + 1));
      ASSERT_EQ(s.H.DBXReader_Next(r), 0);
      int32_t type = 0, sub = 0, precision = 0, scale = 0, flags = 0;
      int64_t length = 0;
      char16_t name[DBX_MAX_NAME_UNITS];
      ASSERT_EQ(s.H.DBXReader_GetColumnMetadata(r, k.Column, name, &type, &sub, &length, &precision, &scale, &flags),
                0);
      ASSERT_EQ(type, k.Type);
      ASSERT_EQ(length, k.Length);
      // Only the second row holds the long values; the short first row must read exactly in all
      // cases, even where the second is refused.
      const bool refused = row == 1 && k.LongRefused;
      const std::string& expected = theirs[row][size_t(k.Column)];
      int32_t isNull = -1;
      constexpr size_t kGuard = 64;
      if (type == DBX_TYPE_ANSISTRING) {
        std::vector<char> b(size_t(length) + kGuard, '\x5A');
        const DBXStatus got = s.H.DBXRow_GetString(r, k.Column, b.data(), &isNull);
        // All 64 guard bytes are counted before the status is looked at, so the rule holds for a
        // refused read as well as for a successful one.
        EXPECT_EQ(std::count(b.begin() + length, b.end(), '\x5A'), ptrdiff_t(kGuard)) << "written past the length";
        if (refused) {
          EXPECT_EQ(got, DBX_NOT_SUPPORTED);
        } else {
          ASSERT_EQ(got, 0) << ErrorMessage(r);
          EXPECT_EQ(std::string(b.data(), strnlen(b.data(), size_t(length))), expected);
        }
      } else {
        std::vector<char16_t> b(size_t(length) + kGuard, 0x5A5A);
        const DBXStatus got = s.H.DBXRow_GetWideString(r, k.Column, b.data(), &isNull);
        EXPECT_EQ(std::count(b.begin() + length, b.end(), char16_t(0x5A5A)), ptrdiff_t(kGuard))
            << "written past the length";
        // No refusal is provided for here, because the one wide case in the table has a long value
        // that fits its column.
        ASSERT_EQ(got, 0) << ErrorMessage(r);
        size_t n = 0;
        while (n < size_t(length) && b[n] != 0) ++n;
        EXPECT_EQ(Utf8Of(std::u16string(b.data(), n)), expected);
      }
    }
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

}  // namespace
}  // namespace jvo::test
