// Value decoders against python3-tds (pytds), an independent client whose
// type serializers read wire bytes without a server: random DATE, TIME,
// DATETIME2, DATETIMEOFFSET, DATETIME, SMALLDATETIME, MONEY, SMALLMONEY,
// DECIMAL and GUID values decoded by both must agree, and the DATETIME2 and
// DATETIMEOFFSET bytes we encode must read back in pytds as what we sent.
//
// Our time stamps keep every 100-ns step; pytds cuts them to microseconds,
// so both sides are compared in microseconds (ours cut the same way).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "rtl/bcd.h"
#include "support/peers.h"
#include "support/process.h"
#include "zud/sql_numeric.h"
#include "zud/zud_data_types.h"
#include "zud/zud_datetime.h"
#include "zud/zud_values.h"

namespace jvo {
namespace {

// Each test turns its samples into text lines, hands them all to one run of this script and
// compares the answers by position, so every input line must print exactly one output line. A line
// starting with "enc" is decoded and then encoded afresh from its plain fields; other lines are
// only decoded. R and W are small in-memory substitutes for the reader and writer that the pytds
// serializers expect. The comparison is of text, so the number formats here and in Fmt and Ours
// have to change together.
constexpr const char* kValuesScript = R"PY(
import sys, struct, types, datetime, decimal
from pytds import tds_types as T

class R:
    def __init__(s, b):
        s.b = b; s.p = 0
        s.session = types.SimpleNamespace(tzinfo_factory=None)
    def recv(s, n):
        d = s.b[s.p:s.p + n]; s.p += len(d); return d
    read = recv
    def get_byte(s): return s.read(1)[0]
    def get_smallint(s): return struct.unpack('<h', s.read(2))[0]
    def get_int(s): return struct.unpack('<i', s.read(4))[0]
    def unpack(s, st): return st.unpack(s.read(st.size))

class W:
    def __init__(s): s.b = bytearray()
    def write(s, d): s.b += d
    def put_byte(s, v): s.b.append(v)
    def put_smallint(s, v): s.b += struct.pack('<h', v)

def fmt(dt):
    return '%04d-%02d-%02d %02d:%02d:%02d.%06d' % (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
                                                    dt.microsecond)

def decode(kind, scale, b):
    r = R(b)
    if kind == 'date':
        return fmt(datetime.datetime.combine(T.MsDateSerializer(T.DateType()).read_fixed(r), datetime.time()))
    if kind == 'time':
        t = T.MsTimeSerializer(T.TimeType(precision=scale)).read_fixed(r, len(b))
        return fmt(datetime.datetime.combine(datetime.date(1899, 12, 30), t))
    if kind == 'dt2':
        return fmt(T.DateTime2Serializer(T.DateTime2Type(precision=scale)).read_fixed(r, len(b)))
    if kind == 'dto':
        v = T.DateTimeOffsetSerializer(T.DateTimeOffsetType(precision=scale)).read_fixed(r, len(b))
        return fmt(v) + ' %d' % (v.utcoffset().total_seconds() // 60)
    if kind == 'datetime':
        return fmt(T.DateTimeSerializer.instance.read(r))
    if kind == 'smalldatetime':
        return fmt(T.SmallDateTimeSerializer.instance.read(r))
    if kind == 'money':
        s = T.Money8Serializer.instance if len(b) == 8 else T.Money4Serializer.instance
        return format(s.read(r).quantize(decimal.Decimal('0.0001')), 'f')
    if kind.startswith('decimal'):
        p = int(kind[7:])
        with decimal.localcontext() as c:
            c.prec = 80
            v = T.MsDecimalSerializer(precision=p, scale=scale).read_fixed(r, len(b))
            if v == 0:
                v = abs(v)  # a zero with the negative sign byte is zero
            return format(v.quantize(decimal.Decimal(1).scaleb(-scale)), 'f')
    if kind == 'guid':
        return '{' + str(T.MsUniqueSerializer.read_fixed(r, 16)).upper() + '}'
    raise ValueError(kind)

def encode(kind, scale, fields):
    y, mo, d, h, mi, s, nsec, off = fields
    v = datetime.datetime(y, mo, d, h, mi, s, nsec // 1000)
    w = W()
    if kind == 'dt2':
        T.DateTime2Serializer(T.DateTime2Type(precision=scale)).write(w, v)
    else:
        from pytds.tz import FixedOffsetTimezone
        T.DateTimeOffsetSerializer(T.DateTimeOffsetType(precision=scale)).write(w, v.replace(tzinfo=FixedOffsetTimezone(off)))
    return bytes(w.b[1:]).hex()

for line in open(sys.argv[1]):
    parts = line.split()
    if parts[0] == 'enc':
        kind, scale, ours = parts[1], int(parts[2]), bytes.fromhex(parts[3])
        fields = [int(x) for x in parts[4:]]
        print(decode(kind, scale, ours), encode(kind, scale, fields))
    else:
        print(decode(parts[0], int(parts[1]), bytes.fromhex(parts[2])))
)PY";

// Lowercase matters: the encode test compares this text directly with the output of Python's
// bytes.hex(), which is lowercase. The buffer holds two digits and the terminating zero.
std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[3];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

// Keeps the low n bytes of v, lowest first, and drops the rest: LE(0x1234, 3) gives 34 12 00.
// Signed values are first cast by the callers to the unsigned type of the field's width, so that
// the two's complement bits survive.
std::vector<uint8_t> LE(uint64_t v, int n) {
  std::vector<uint8_t> b;
  for (int i = 0; i < n; ++i, v >>= 8) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// Fmt: a time stamp to the microsecond (cut, as pytds cuts).
std::string Fmt(const TSQLTimeStamp& t) {
  char buf[64];
  // Fractions counts nanoseconds, and the integer division cuts instead of rounding: 999999900
  // prints as .999999 and never carries into the seconds.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second, t.Fractions / 1000);
  return buf;
}

// One wire value and the words that tell the script how to read it. For decimals the precision is
// part of kind, as in "decimal38", because the line has room only for a scale. A time of
// 863999999999 ticks at scale 7 becomes "time 7 ffbf692ac9".
struct Sample {
  std::string kind;
  int scale = 0;
  std::vector<uint8_t> bytes;
  std::string Line() const { return kind + " " + std::to_string(scale) + " " + Hex(bytes); }
};

// Ours: the same value through our decoders, in the script's text form.
std::string Ours(const Sample& s) {
  const uint8_t* p = s.bytes.data();
  const size_t n = s.bytes.size();
  TSQLTimeStamp ts;
  if (s.kind == "date" || s.kind == "time" || s.kind == "dt2" || s.kind == "datetime" || s.kind == "smalldatetime") {
    const uint8_t type = s.kind == "date"       ? TDS_DATENTYPE
                         : s.kind == "time"     ? TDS_TIMENTYPE
                         : s.kind == "dt2"      ? TDS_DATETIME2NTYPE
                         : s.kind == "datetime" ? TDS_DATETIMETYPE
                                                : TDS_DATETIM4TYPE;
    // A date alone or a time alone still prints as a full stamp. The script fills in midnight for
    // a date and 1899-12-30 for a time, so the decoder has to yield those same parts for the texts
    // to match.
    DecodeDateTimeStamp(type, s.scale, p, n, ts);
    return Fmt(ts);
  }
  if (s.kind == "dto") {
    TSQLTimeStampOffset o;
    // The length comes before the pointer here, the reverse of DecodeDateTimeStamp. The date and
    // time fields are printed first and the offset in minutes follows as a word of its own, as the
    // script does.
    DecodeDateTimeOffset(s.scale, n, p, o);
    TSQLTimeStamp local;
    AssignStampFields(local, o);
    return Fmt(local) + " " + std::to_string(OffsetMinutesOf(o));
  }
  // No trailing zeros are stripped: the script quantizes to 0.0001, so the text must carry exactly
  // four decimals. The length, 8 or 4, tells the two money layouts apart.
  if (s.kind == "money") return StringToUtf8(BcdToStr(MoneyToBcd(p, n)));
  if (s.kind.rfind("decimal", 0) == 0) {
    // Skips the seven letters of "decimal", so "decimal38" gives 38.
    const int precision = std::stoi(s.kind.substr(7));
    return StringToUtf8(BcdToStr(NumericBytesToBcd(precision, s.scale, p, n)));
  }
  if (s.kind == "guid") return GuidToString(p);
  return "?";
}

TEST(ZudValuesPeer, DecodersAgreeWithPytds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  // The fixed seed repeats the same generator output on every run, so a failing sample can be
  // reproduced with the same standard library.
  std::mt19937_64 rng(16114);
  // Both bounds are included, so uni(0, 3) == 0 holds for about one draw in four.
  auto uni = [&rng](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  const int64_t pow10[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  std::vector<Sample> samples;
  for (int i = 0; i < 600; ++i) {
    const int scale = static_cast<int>(uni(0, 7));
    // A tick is 10^-scale seconds. At scale 3 a day has 86400000 ticks and the last valid one,
    // 86399999, is 23:59:59.999.
    const int64_t perDay = 86400 * pow10[scale];
    // A quarter of the times sit in the last units of a day, where rounding
    // carries.
    const int64_t ticks = uni(0, 3) == 0 ? perDay - uni(1, std::min<int64_t>(perDay, 20)) : uni(0, perDay - 1);
    const int timeLen = static_cast<int>(TimeLengthByScale[scale]);
    const int64_t day = uni(0, 9) == 0 ? kZudMaxDay - uni(0, 1) : uni(0, kZudMaxDay);
    samples.push_back({"date", 0, LE(day, 3)});
    samples.push_back({"time", scale, LE(ticks, timeLen)});
    auto dt2 = LE(ticks, timeLen);
    auto date = LE(day, 3);
    dt2.insert(dt2.end(), date.begin(), date.end());
    samples.push_back({"dt2", scale, dt2});
    auto dto = LE(ticks, timeLen);
    // The offset can move the local time by up to 14 hours. Keeping one day clear of both ends
    // stops it leaving years 1 to 9999, where Python's datetime would raise and end the script.
    auto inner = LE(std::clamp<int64_t>(day, 1, kZudMaxDay - 1), 3);
    dto.insert(dto.end(), inner.begin(), inner.end());
    // The offset is a signed 16-bit count of minutes: -840 is 0xFCB8 and goes out as B8 FC.
    auto off = LE(static_cast<uint16_t>(static_cast<int16_t>(uni(-840, 840))), 2);
    dto.insert(dto.end(), off.begin(), off.end());
    samples.push_back({"dto", scale, dto});
    // Signed days from 1900-01-01: -53690 is 1753-01-01 and 2958463 is 9999-12-31, the limits of
    // DATETIME.
    auto dt = LE(static_cast<uint32_t>(static_cast<int32_t>(uni(-53690, 2958463))), 4);
    // Ticks here are 1/300 second, so a day has 86400 * 300 = 25920000 of them and the last is
    // 25919999.
    auto dtTicks = LE(uni(0, 3) == 0 ? 25919999 - uni(0, 5) : uni(0, 25919999), 4);
    dt.insert(dt.end(), dtTicks.begin(), dtTicks.end());
    samples.push_back({"datetime", 0, dt});
    // Unsigned days from 1900-01-01, then minutes of the day; 65535 is 2079-06-06 and 1439 is
    // 23:59.
    auto sdt = LE(uni(0, 65535), 2);
    auto minutes = LE(uni(0, 1439), 2);
    sdt.insert(sdt.end(), minutes.begin(), minutes.end());
    samples.push_back({"smalldatetime", 0, sdt});
    samples.push_back({"money", 0, LE(static_cast<uint64_t>(rng()), 8)});
    samples.push_back({"money", 0, LE(static_cast<uint32_t>(rng()), 4)});
    {
      const int precision = static_cast<int>(uni(1, 38));
      const int decScale = static_cast<int>(uni(0, precision));
      unsigned __int128 mag = 0;
      // Drawing fewer digits than the precision gives small magnitudes too, and zero digits give a
      // plain 0. With sign byte 0 that is a negative zero, which both sides must print without a
      // sign.
      const int digits = static_cast<int>(uni(0, precision));
      for (int k = 0; k < digits; ++k) mag = mag * 10 + static_cast<unsigned>(uni(0, 9));
      // The length counts the sign byte: up to 9 digits fit 4 bytes, 19 fit 8, 28 fit 12 and 38
      // fit 16, which is also why a 128-bit magnitude is enough.
      const int len = precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
      std::vector<uint8_t> b{static_cast<uint8_t>(uni(0, 1))};
      for (int k = 0; k < len - 1; ++k) b.push_back(static_cast<uint8_t>(mag >> (8 * k)));
      samples.push_back({"decimal" + std::to_string(precision), decScale, b});
    }
    std::vector<uint8_t> guid(16);
    for (auto& g : guid) g = static_cast<uint8_t>(rng());
    samples.push_back({"guid", 0, guid});
  }
  // The published corner values.
  samples.push_back({"time", 7, LE(863999999999ULL, 5)});
  samples.push_back({"dt2", 7, {0xFF, 0xBF, 0x69, 0x2A, 0xC9, 0xDA, 0x5A, 0x37}});  // 9999-12-31 23:59:59.9999999
  // MONEY sends its high 32 bits first, each half little-endian, so this is -2^63 ten-thousandths,
  // or -922337203685477.5808, the lowest value.
  samples.push_back({"money", 0, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}});

  std::vector<std::string> lines;
  for (const auto& s : samples) lines.push_back(s.Line());
  const auto answers = test::RunPythonOracle(kValuesScript, lines);
  // Must stop the test on a mismatch, as the loop below indexes answers by sample number.
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(Ours(samples[i]), answers[i]);
  }
}

TEST(ZudValuesPeer, EncodedDateTimesReadBackInPytds) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  std::mt19937_64 rng(16115);
  auto uni = [&rng](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  // Keeps the source stamp beside its encoded bytes, since the second loop needs both once the
  // script has answered.
  struct Enc {
    std::string kind;
    int scale;
    TSQLTimeStampOffset ts;
    std::vector<uint8_t> bytes;
  };
  std::vector<Enc> encs;
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    Enc e;
    e.kind = i % 2 ? "dto" : "dt2";
    e.scale = static_cast<int>(uni(0, 7));
    // Leaving out the first and last day gives room for the shift between local time and UTC and
    // for a carry past midnight when the time is rounded to a low scale.
    ZudDayToDate(static_cast<int32_t>(uni(1, kZudMaxDay - 1)), e.ts.Year, e.ts.Month, e.ts.Day);
    e.ts.Hour = static_cast<uint16_t>(uni(0, 23));
    e.ts.Minute = static_cast<uint16_t>(uni(0, 59));
    e.ts.Second = static_cast<uint16_t>(uni(0, 59));
    // Microseconds (what pytds can be given), a quarter near a whole second.
    e.ts.Fractions = static_cast<uint32_t>(uni(0, 3) == 0 ? 999999 - uni(0, 10) : uni(0, 999999)) * 1000;
    // A "dt2" sample gets offset 0 because the script always unpacks eight fields, though it uses
    // the last only for "dto".
    SetOffsetMinutes(e.ts, e.kind == "dto" ? static_cast<int>(uni(-840, 840)) : 0);
    uint8_t out[16];
    TSQLTimeStamp plain;
    AssignStampFields(plain, e.ts);
    const size_t n = e.kind == "dt2" ? EncodeDateTime2(plain, e.scale, out) : EncodeDateTimeOffset(e.ts, e.scale, out);
    e.bytes.assign(out, out + n);
    char fields[96];
    std::snprintf(fields, sizeof fields, "%u %u %u %u %u %u %u %d", e.ts.Year, e.ts.Month, e.ts.Day, e.ts.Hour,
                  e.ts.Minute, e.ts.Second, e.ts.Fractions, OffsetMinutesOf(e.ts));
    // The script takes these words by position: kind, scale, our bytes, then the eight fields. The
    // line has to be built before e is moved away below.
    lines.push_back("enc " + e.kind + " " + std::to_string(e.scale) + " " + Hex(e.bytes) + " " + fields);
    encs.push_back(std::move(e));
  }
  const auto answers = test::RunPythonOracle(kValuesScript, lines);
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < encs.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const Enc& e = encs[i];
    // The decoded text has spaces of its own, between date and time and before an offset, so only
    // the last space separates it from the hex bytes.
    const auto cut = answers[i].rfind(' ');
    const std::string decoded = answers[i].substr(0, cut), theirs = answers[i].substr(cut + 1);
    TSQLTimeStamp plain;
    AssignStampFields(plain, e.ts);
    if (e.scale >= 6) {
      // Microseconds fit the scale: pytds reads back exactly what we sent,
      // and writes the same bytes itself.
      const std::string sent = Fmt(plain) + (e.kind == "dto" ? " " + std::to_string(OffsetMinutesOf(e.ts)) : "");
      EXPECT_EQ(decoded, sent);
      EXPECT_EQ(Hex(e.bytes), theirs);
    } else {
      // Rounded to the scale: what pytds reads is what our own decoder reads,
      // and pytds (which truncates) wrote the same value or one unit less.
      std::string ours;
      // At a low scale the bytes no longer hold all six digits that went in, so the expected text
      // comes from decoding them and not from e.ts.
      if (e.kind == "dt2") {
        TSQLTimeStamp back;
        DecodeDateTimeStamp(TDS_DATETIME2NTYPE, e.scale, e.bytes.data(), e.bytes.size(), back);
        ours = Fmt(back);
      } else {
        TSQLTimeStampOffset back;
        DecodeDateTimeOffset(e.scale, e.bytes.size(), e.bytes.data(), back);
        TSQLTimeStamp local;
        AssignStampFields(local, back);
        ours = Fmt(local) + " " + std::to_string(OffsetMinutesOf(back));
      }
      EXPECT_EQ(decoded, ours);
    }
  }
}

}  // namespace
}  // namespace jvo
