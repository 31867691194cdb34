// Every data type code through PutFieldAsVariant and GetFieldAsVariant,
// against an expectation table that Python (python3) computes from
// the same inputs: date-time days and milliseconds with datetime, BCD text
// with decimal, Currency with ties to even, rounding to the field's scale
// with exact fractions, singles with struct. "E" means the write raises.
#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/sql_timestamp.h"
#include "memdata/data.h"
#include "memdata_fixture.h"
#include "rtl/format.h"

namespace jvo::test {
namespace {

// Writes typed inputs into record fields as Variants, reads them back and compares the results
// with what a Python script computes. RunOracle passes the case table to the script through a file
// and gets one answer line for each case. The test makes each input with MakeInput and turns what
// it reads into the same line format with Render. Table position ties everything together: case i
// uses field i and answer i. A refused write is the line "E" on both sides.
struct Case {
  uint16_t Code;
  // Becomes the column's length. The script also holds some text and byte types to it and expects
  // a refusal when the value is too long.
  uint16_t Length;
  // The digits after the point to which the script rounds floating-point values; 0 leaves them as
  // they are.
  uint16_t Scale;
  const char* Kind;  // i32 i64 u64 dbl str bool bytes(hex) date(double) null
  // Text for every kind, so that C++ and Python each parse the same characters, for example "1"
  // for a true bool or "010203ff" for four bytes.
  const char* Text;
};

// Many rows sit at or just past a limit: 200 is above 127 for dtInt8, 4294967296 is 2^32 and so
// one too many for dtUInt32, and 9007199254740993 is 2^53 + 1, which a double cannot hold. The
// pair 2.5 and 3.5 shows ties going to the even integer, 2 and 4. 65536 has its low 16 bits all
// zero and still has to read as true.
const Case kCases[] = {
    {dtString, 10, 0, "str", "h\xC3\xA9llo"},
    {dtString, 3, 0, "str", "long"},
    {dtExtString, 10, 0, "i32", "-42"},
    {dtWideString, 10, 0, "str", "w\xE2\x82\xAC"},
    {dtExtWideString, 0, 0, "dbl", "1.5"},
    {dtInt8, 0, 0, "i32", "-100"},
    {dtInt8, 0, 0, "i32", "200"},
    {dtInt16, 0, 0, "str", "-1234"},
    {dtInt16, 0, 0, "i32", "40000"},
    {dtInt32, 0, 0, "dbl", "2.5"},
    {dtInt32, 0, 0, "dbl", "3.5"},
    {dtInt32, 0, 0, "bool", "1"},
    {dtInt8, 0, 0, "bool", "1"},
    {dtInt64, 0, 0, "str", "9000000000"},
    {dtInt64, 0, 0, "u64", "9223372036854775808"},
    {dtUInt8, 0, 0, "i32", "255"},
    {dtUInt8, 0, 0, "i32", "-1"},
    {dtWord, 0, 0, "i32", "65535"},
    {dtUInt32, 0, 0, "i64", "4000000000"},
    {dtUInt32, 0, 0, "i64", "4294967296"},
    {dtUInt64, 0, 0, "i32", "7"},
    {dtUInt64, 0, 0, "str", "18446744073709551615"},
    {dtUInt64, 0, 0, "i32", "-7"},
    {dtSingle, 0, 0, "dbl", "0.1"},
    {dtSingle, 0, 0, "dbl", "1e39"},
    {dtFloat, 0, 1, "dbl", "1.25"},
    {dtFloat, 0, 1, "i32", "7"},
    {dtFloat, 0, 2, "dbl", "2.675"},
    {dtFloat, 0, 2, "str", "-0.125"},
    {dtFloat, 0, 0, "dbl", "0.30000000000000004"},
    {dtFloat, 0, 0, "bool", "1"},
    {dtExtended, 0, 0, "dbl", "1e300"},
    {dtExtended, 0, 0, "i64", "9007199254740993"},
    {dtCurrency, 0, 2, "str", "12.345"},
    {dtBCD, 0, 4, "str", "1.23455"},
    {dtBCD, 0, 4, "dbl", "-2.5"},
    {dtFMTBCD, 0, 4, "str", "-123.4500"},
    {dtFMTBCD, 0, 4, "dbl", "0.1"},
    {dtFMTBCD, 0, 4, "i64", "-9007199254740993"},
    {dtDate, 0, 0, "str", "2024-02-29 18:30:00"},
    {dtDate, 0, 0, "str", "1800-01-01 06:00:00"},
    {dtTime, 0, 0, "str", "2024-02-29 18:30:15.250"},
    {dtDateTime, 0, 0, "date", "45000.123456789"},
    {dtDateTime, 0, 0, "date", "-1.25"},
    {dtSQLTimeStamp, 0, 0, "str", "2021-03-01 09:05:07.123"},
    {dtSQLTimeStampOffset, 0, 0, "str", "1999-12-31 23:59:59"},
    {dtBoolean, 0, 0, "i32", "2"},
    {dtBoolean, 0, 0, "i32", "65536"},
    {dtBoolean, 0, 0, "str", "False"},
    {dtBoolean, 0, 0, "dbl", "0"},
    {dtBytes, 4, 0, "bytes", "010203ff"},
    {dtVarBytes, 5, 0, "bytes", "0908"},
    {dtExtVarBytes, 0, 0, "bytes", "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff"},
    {dtBlob, 0, 0, "bytes", "ff0080c3"},
    {dtBlob, 0, 0, "str", "abc"},
    {dtMemo, 0, 0, "str", "multi\nline \xC3\xA9"},
    {dtWideMemo, 0, 0, "str", "\xF0\x9F\x98\x80 wide"},
    {dtVariant, 0, 0, "i64", "-5000000000"},
    {dtVariant, 0, 0, "str", "text"},
    {dtGUID, 0, 0, "str", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
    {dtReserved5, 0, 0, "i32", "1"},
    {dtObject, 0, 0, "i32", "1"},
    {dtCursor, 0, 0, "i32", "1"},
    {dtInt32, 0, 0, "null", ""},
};

// Gives two lower-case digits for each byte, high half first, the same form as Python's
// bytes.hex(), so the two sides compare as plain strings.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* const d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}
std::string Hex(const std::string& s) { return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Reads two digits at a time, so "0908" gives the bytes 9 and 8; an odd last digit would be
// dropped.
TBytes Unhex(const std::string& s) {
  TBytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

// The kind decides the Variant's type, which matters as much as the value because the conversion
// under test depends on it. A kind that no branch names is taken as text, which is how "str" gets
// here.
Variant MakeInput(const Case& c) {
  const std::string k = c.Kind;
  if (k == "i32") return Variant(static_cast<int32_t>(std::stol(c.Text)));
  if (k == "i64") return Variant(static_cast<long long>(std::stoll(c.Text)));
  // Parsed as unsigned, since 9223372036854775808 is 2^63 and one past the largest signed 64-bit
  // value.
  if (k == "u64") return Variant(static_cast<unsigned long long>(std::stoull(c.Text)));
  if (k == "dbl") return Variant(std::stod(c.Text));
  // The number is a day count with the time of day as its fraction, and the Variant is made as a
  // date, not as a double.
  if (k == "date") return Variant::FromDateTime(std::stod(c.Text));
  if (k == "bool") return Variant(std::string(c.Text) == "1");
  if (k == "bytes") return Variant::FromBytes(Unhex(c.Text));
  if (k == "null") return Variant::Null();
  return Variant(Utf8ToString(c.Text));
}

// The line starts with the Variant's type number, so a right value that comes back in the wrong
// type still differs from the script's answer. Any change to a format here needs the same change
// in the script.
std::string Render(const Variant& v) {
  char buf[64];
  const TVarType t = v.VType();
  std::string out = std::to_string(t) + "\t";
  switch (t) {
    case varNull:
      return out + "null";
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return out + std::to_string(v.AsInt64());
    case varUInt64:
      // Kept apart from the other integers because 18446744073709551615 does not fit the signed
      // 64-bit path above.
      return out + std::to_string(v.AsUInt64());
    case varSingle:
    case varDouble:
      // 17 significant digits tell any two doubles apart, so 0.30000000000000004 does not pass for
      // 0.3. The script uses the same format.
      std::snprintf(buf, sizeof buf, "%.17g", v.AsDouble());
      return out + buf;
    case varCurrency:
      // The scaled integer is compared, not a decimal text: 12.345 is 123450 in ten-thousandths.
      return out + std::to_string(v.AsCurrency().Value);
    case varDate: {
      // Reduces the date to a whole day and a millisecond of that day, which avoids comparing the
      // last bits of a double. Subtracting DateDelta makes the day relative to the epoch the
      // script counts from, so days before it are negative.
      const TTimeStamp ts = DateTimeToTimeStamp(v.AsDateTime());
      return out + std::to_string(ts.Date - DateDelta) + " " + std::to_string(ts.Time);
    }
    case varBoolean:
      return out + (v.AsBoolean() ? "1" : "0");
    case varOleStr:
    case varUString:
    case varString:
      // As hex, text with line breaks or non-ASCII characters still fits on one line.
      return out + Hex(v.AsAnsiString());
    case varByteArray:
      return out + Hex(v.ByteItems().data(), v.ByteItems().size());
    case varFMTBcd:
      return out + StringToUtf8(BcdToStr(v.AsBcd()));
    case varSQLTimeStamp:
    case varSQLTimeStampOffset: {
      // Both timestamp types are read through the offset form. The script expects the offset 0:0
      // for each, and the fraction in nanoseconds, so .123 is 123000000.
      const TSQLTimeStampOffset s = v.AsSQLTimeStampOffset();
      std::snprintf(buf, sizeof buf, "%d-%d-%d %d:%d:%d %u %d:%d", s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second,
                    s.Fractions, s.TimeZoneHour, s.TimeZoneMinute);
      return out + buf;
    }
    default:
      // No answer of the script holds a question mark, so an unexpected type fails the comparison
      // and its number shows which one it was.
      return out + "?";
  }
}

// Reads one case per line and prints exactly one line for it, turning every ValueError into "E" so
// that the answers stay in step with the table. round_double rounds halves away from zero after
// scaling to a double: 2.675 at scale 2 scales to 267.5 and gives 2.68, and -0.125 gives -0.13.
// even rounds ties to the even digit, so 1.23455 becomes 1.2346. In tdt_to_parts the fraction
// counts forwards on negative days too: -1.25 is day -1 and 21600000 ms.
const char* const kOracle = R"PY(import sys, struct, math, datetime
from decimal import Decimal, ROUND_HALF_EVEN
from fractions import Fraction
EPOCH = datetime.datetime(1899, 12, 30)
def to_dt(text):
    t = datetime.datetime.fromisoformat(text)
    d = t - EPOCH
    return d.days, d.seconds * 1000 + d.microseconds // 1000
def tdt_to_parts(x):
    # a date-time double: integral part the day (negative before the
    # epoch), the fraction counts forwards; rounded to the millisecond
    day = math.trunc(x)
    frac = abs(Fraction(x) - day)
    ms = round(frac * 86400000)
    if ms == 86400000:
        day, ms = day + (1 if x >= 0 else -1), 0
    return day, ms
def round_double(x, d):
    if d <= 0 or x == 0 or math.frexp(x)[1] - 1 > 49: return x
    v = float(Fraction(x) * 10**d)
    if v == math.trunc(v): return x
    n = math.trunc(Fraction(v) + (Fraction(-1, 2) if x < 0 else Fraction(1, 2)))
    return float(Fraction(n, 10**d))
def even(q, scale):
    return Decimal(q).quantize(Decimal(1).scaleb(-scale), ROUND_HALF_EVEN)
def num(kind, text):
    if kind in ('i32', 'i64', 'u64'): return int(text)
    if kind == 'bool': return -1 if text == '1' else 0
    if kind == 'dbl': return float(text)
    if kind == 'str': return text
    raise ValueError
def expect(code, length, scale, kind, text):
    if kind == 'null': return '1\tnull'
    hx = lambda s: s.encode('utf-8').hex()
    def as_text():
        if kind in ('i32', 'i64', 'u64'): return text
        if kind == 'dbl': return repr(float(text)).replace('.0', '') if float(text).is_integer() else repr(float(text))
        if kind == 'bool': return 'True' if text == '1' else 'False'
        return text
    def as_int(lo, hi):
        if kind == 'str': v = int(text)
        elif kind == 'dbl': v = round(float(text))
        else: v = num(kind, text)
        if not lo <= v <= hi: raise ValueError
        return v
    ints = {7: (16, -128, 127), 8: (2, -32768, 32767), 9: (3, -2**31, 2**31 - 1), 10: (20, -2**63, 2**63 - 1),
            11: (17, 0, 255), 12: (18, 0, 65535), 13: (19, 0, 2**32 - 1), 14: (21, 0, 2**64 - 1)}
    try:
        if code in (1, 2, 38):
            s = as_text()
            if code == 1 and len(s.encode()) > length: raise ValueError
            return '256\t' + hx(s)
        if code in (3, 4):
            s = as_text()
            if code == 3 and len(s.encode('utf-16-le')) // 2 > length: raise ValueError
            return '8\t' + hx(s)
        if code in ints:
            # Only 7 and 11 take any kind; the others want a number or text.
            if kind == 'bool' and code not in (7, 11): raise ValueError
            tag, lo, hi = ints[code]
            return '%d\t%d' % (tag, as_int(lo, hi))
        if code in (15, 16, 17, 18):
            if kind == 'bool': raise ValueError
            x = float(num(kind, text)) if kind != 'str' else float(text)
            if kind in ('dbl', 'str') and code != 17 or (code == 17 and kind == 'str'): x = round_double(x, scale)
            if code == 15:
                if abs(x) > 3.4028234663852886e38: raise ValueError
                x = struct.unpack('<f', struct.pack('<f', x))[0]
            if code == 17 and kind in ('i64', 'u64'): x = float(int(text))
            return '5\t%.17g' % x
        if code == 19:
            return '6\t%d' % int(even(Decimal(text) if kind == 'str' else Decimal(float(text)), 4) * 10000)
        if code == 20:
            d = Decimal(text) if kind in ('str', 'i64') else Decimal(repr(float(text)))
            return '272\t' + str(d)
        if code in (21, 22, 23):
            if kind == 'str': day, ms = to_dt(text)
            else: day, ms = tdt_to_parts(float(text))
            if code == 21: return '7\t%d 0' % day
            if code == 22: return '7\t0 %d' % ms
            return '7\t%d %d' % (day, ms)
        if code in (24, 25):
            t = datetime.datetime.fromisoformat(text)
            return '%d\t%d-%d-%d %d:%d:%d %d 0:0' % (273 if code == 24 else 274, t.year, t.month, t.day, t.hour,
                                                     t.minute, t.second, t.microsecond * 1000)  # ns
        if code == 26:
            if kind == 'str': b = text.lower() == 'true'
            else: b = float(num(kind, text)) != 0
            return '11\t%d' % b
        if code in (27, 28, 29):
            b = bytes.fromhex(text)
            if code == 27 and len(b) != length: raise ValueError
            if code == 28 and len(b) > length: raise ValueError
            return '8209\t' + b.hex()
        if code == 30:
            return '8209\t' + (bytes.fromhex(text).hex() if kind == 'bytes' else hx(text))
        if code == 31: return '258\t' + hx(text)
        if code == 32: return '8\t' + hx(text)
        if code == 33:
            return ('20\t' + text) if kind == 'i64' else ('258\t' + hx(text))
        raise ValueError
    except ValueError:
        return 'E'
for line in sys.stdin.read().split('\n'):
    if not line: continue
    code, length, scale, kind, text = line.split('\t')
    print(expect(int(code), int(length), int(scale), kind, bytes.fromhex(text).decode('utf-8')))
)PY";

std::vector<std::string> RunOracle() {
  const std::string dir = test::ProcessScratchDir();
  const std::string script = dir + "/jvo_variant_oracle.py";
  const std::string input = dir + "/jvo_variant_oracle.txt";
  {
    // The block closes the stream, and so writes the script out in full, before Python is started;
    // the input file below is handled the same way.
    std::ofstream f(script, std::ios::binary);
    f << kOracle;
  }
  {
    std::ofstream f(input, std::ios::binary);
    // The text travels as hex because a value such as the memo with a line break would otherwise
    // split its own line.
    for (const Case& c : kCases)
      f << c.Code << '\t' << c.Length << '\t' << c.Scale << '\t' << c.Kind << '\t' << Hex(c.Text) << '\n';
  }
  std::vector<std::string> out = test::RunLines("'" + test::Python() + "' " + script + " < " + input);
  // Both files are removed only after RunLines has returned the whole answer.
  std::remove(script.c_str());
  std::remove(input.c_str());
  return out;
}

TEST(VariantFieldsPeer, EveryCodeRoundTripsAsPythonExpects) {
  JVO_REQUIRE_PYTHON();
  const std::vector<std::string> expected = RunOracle();
  const size_t n = sizeof(kCases) / sizeof(kCases[0]);
  // Stops the test here if the counts differ, since the loop below indexes the answers by case
  // number.
  ASSERT_EQ(expected.size(), n) << "python3 did not answer";
  std::vector<String> names;
  // All the names are in place before the next loop takes their c_str() pointers, because a vector
  // that grows can move its strings.
  for (size_t i = 0; i < n; ++i) names.push_back(u"f" + IntToStr(static_cast<int64_t>(i)));
  std::vector<FieldDef> defs;
  for (size_t i = 0; i < n; ++i) defs.push_back({names[i].c_str(), kCases[i].Code, kCases[i].Length, false, kCases[i].Scale});
  TTestRecordSet rs(defs);
  rs.Open();
  // One record serves all the cases, each in its own column. It has to be initialised and given
  // its complex fields before the first write.
  void* rec = rs.AllocRecBuf();
  rs.InitRecord(rec);
  rs.CreateComplexFields(rec, true);
  for (size_t i = 0; i < n; ++i) {
    const Case& c = kCases[i];
    std::string got;
    try {
      // The write, the read and the rendering share one try block, so a library exception from any
      // of them counts as "E".
      rs.PutFieldAsVariant(rs.F(static_cast<int>(i)), rec, MakeInput(c));
      Variant out;
      rs.GetFieldAsVariant(rs.F(static_cast<int>(i)), rec, out);
      got = Render(out);
    } catch (const Exception&) {
      got = "E";
      // A failed write leaves the field as it was: null.
      EXPECT_TRUE(rs.GetNull(rs.F(static_cast<int>(i)), rec)) << "case " << i;
    }
    EXPECT_EQ(got, expected[i]) << "case " << i << ": code " << c.Code << " from " << c.Kind << " " << c.Text;
  }
  // Undoes the set-up in reverse order: the complex fields are reached through the record buffer,
  // so they go before it does.
  rs.FreeComplexFields(rec, true);
  rs.FreeRecBuf(rec);
}

}  // namespace
}  // namespace jvo::test
