// Content conversions of the ASN.1 codec: integers, object identifiers,
// times and strings (TASN1Decoder / TASN1Encoder).
#include <cstdio>
#include <cstring>

#include "foundation/encoding.h"
#include "pki/asn1.h"

namespace jvo {

namespace {

// TDecimal: a non-negative integer in base 10^9 words, least significant
// first; enough for object identifier arcs of any length.
struct TDecimal {
  std::vector<uint32_t> w{0};
  void MulAdd(uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (auto& x : w) {
      const uint64_t v = static_cast<uint64_t>(x) * mul + carry;
      x = static_cast<uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    while (carry) {
      w.push_back(static_cast<uint32_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
  }
  // Sub: this - v for a value of at least v (v < 10^9).
  void Sub(uint32_t v) {
    for (size_t i = 0; v; ++i) {
      if (w[i] >= v) {
        w[i] -= v;
        v = 0;
      } else {
        w[i] = w[i] + 1000000000u - v;
        v = 1;
      }
    }
    while (w.size() > 1 && w.back() == 0) w.pop_back();
  }
  std::string Text() const {
    std::string s = std::to_string(w.back());
    for (size_t i = w.size() - 1; i-- > 0;) {
      const std::string part = std::to_string(w[i]);
      s += std::string(9 - part.size(), '0') + part;
    }
    return s;
  }
};

}  // namespace

String TASN1Decoder::ReadOid(const uint8_t* p, size_t n) {
  if (n == 0) return String();
  // Bounded work on outside bytes: the whole identifier and each arc have a
  // size cap, so the decimal conversion below costs at most a fixed amount
  // per input byte.
  if (n > kMaxOidLength)
    throw EScError::CreateFmt(u"Wrong data format: an object identifier of %u bytes is longer than %u",
                              seWrongDataFormat, n, kMaxOidLength);
  std::string out;
  out.reserve(n * 4);
  size_t i = 0;
  bool first = true;
  while (i < n) {
    const size_t start = i;
    // X.690 8.19.2: a subidentifier is encoded in the fewest groups, so it
    // never begins with 0x80.
    if (p[i] == 0x80) RaiseScError(seWrongDataFormat);
    while (i < n && (p[i] & 0x80) != 0) ++i;
    if (i == n) RaiseScError(seWrongDataFormat);  // content ends inside an arc
    ++i;
    const size_t groups = i - start;
    if (groups > kMaxOidArcLength)
      throw EScError::CreateFmt(u"Wrong data format: an arc of an object identifier has %u base-128 digits, more "
                                u"than %u",
                                seWrongDataFormat, groups, kMaxOidArcLength);
    TDecimal arc;
    uint64_t small = 0;
    const bool fits = groups <= 9;  // 63 bits
    for (size_t k = start; k < i; ++k) {
      if (fits)
        small = small << 7 | (p[k] & 0x7F);
      else
        arc.MulAdd(128, p[k] & 0x7Fu);
    }
    if (first) {
      // X.690 8.19.4: the first subidentifier is 40 * X + Y, X in 0..2.
      first = false;
      if (fits && small < 80) {
        out = std::to_string(small / 40) + "." + std::to_string(small % 40);
      } else if (fits) {
        out = "2." + std::to_string(small - 80);
      } else {
        arc.Sub(80);
        out = "2." + arc.Text();
      }
    } else {
      out += '.';
      out += fits ? std::to_string(small) : arc.Text();
    }
  }
  return Utf8ToString(out);
}

TBytes TASN1Encoder::WriteOid(StringView dotted) {
  for (char16_t c : dotted)
    if (c != u'.' && (c < u'0' || c > u'9')) RaiseScError(seCannotConvert);
  // Arcs as decimal texts; an empty arc counts as 0.
  std::vector<std::string> arcs(1);
  for (char16_t c : dotted) {
    if (c == u'.')
      arcs.emplace_back();
    else
      arcs.back().push_back(static_cast<char>(c));
  }
  if (arcs.size() > 32) RaiseScError(seCannotConvert);
  if (arcs.size() < 2) arcs.resize(2);
  // Each arc in base 128: repeated division of the decimal text.
  auto base128 = [](std::string dec) {
    std::vector<uint8_t> groups;  // least significant first
    while (!dec.empty() && dec.find_first_not_of('0') != std::string::npos) {
      std::string q;
      unsigned rem = 0;
      for (char ch : dec) {
        rem = rem * 10 + static_cast<unsigned>(ch - '0');
        if (!q.empty() || rem / 128) q.push_back(static_cast<char>('0' + rem / 128));
        rem %= 128;
      }
      groups.push_back(static_cast<uint8_t>(rem));
      dec = q;
    }
    if (groups.empty()) groups.push_back(0);
    return groups;
  };
  auto small = [](const std::string& s) -> uint64_t {
    if (s.size() > 18) return UINT64_MAX;
    uint64_t v = 0;
    for (char ch : s) v = v * 10 + static_cast<uint64_t>(ch - '0');
    return v;
  };
  const uint64_t a0 = small(arcs[0]), a1 = small(arcs[1]);
  // X.660: the first arc is 0, 1 or 2, and the second below 40 under 0 and 1.
  if (a0 > 2 || (a0 < 2 && a1 >= 40) || a1 > 0xFFFFFFFFull) RaiseScError(seCannotConvert);
  TBytes out;
  auto put = [&out](const std::vector<uint8_t>& g) {
    for (size_t i = g.size(); i-- > 0;) out.push_back(static_cast<uint8_t>(g[i] | (i ? 0x80 : 0)));
  };
  put(base128(std::to_string(a0 * 40 + a1)));
  for (size_t i = 2; i < arcs.size(); ++i) put(base128(arcs[i]));
  if (out.size() > 128) RaiseScError(seCannotConvert);
  return out;
}

int64_t TASN1Decoder::ReadInteger(const uint8_t* p, size_t n) {
  if (n > 8) RaiseScError(seCannotConvert);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

TBytes TASN1Encoder::WriteInteger(int64_t value) {
  if (value <= 0) return TBytes{0};
  TBytes b;
  for (uint64_t v = static_cast<uint64_t>(value); v; v >>= 8) b.insert(b.begin(), static_cast<uint8_t>(v));
  if (b[0] & 0x80) b.insert(b.begin(), 0);
  return b;
}

TBytes TASN1Decoder::ReadIntegerBytes(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i + 1 < n && p[i] == 0) ++i;
  return TBytes(p + i, p + n);
}

TBytes TASN1Encoder::WriteIntegerBytes(const TBytes& magnitude) {
  if (magnitude.empty()) RaiseScError(seInvalidInputArgs);
  TBytes b = magnitude;
  if (b[0] & 0x80) b.insert(b.begin(), 0);
  return b;
}

// Times: UTCTime YYMMDDhhmmssZ and GeneralizedTime YYYYMMDDhhmmssZ, in
// UTC, read and written as UTC date-times: no time zone is applied (RFC
// 5280 section 4.1.2.5: validity times are Greenwich Mean Time), so a
// certificate's times compare with the UTC clock (NowUTC) the same in
// every zone and hour, and nothing of the C library's time-zone code runs.
TDateTime TASN1Decoder::ReadTimestamp(const uint8_t* p, size_t n, TASN1DataType t) {
  if (n == 0) return 0;
  const size_t want = t == dtUtcTime ? 13 : 15;
  if (n != want) RaiseScError(seCannotConvert);
  if (p[n - 1] != 'Z') RaiseScError(seWrongDataFormat);
  for (size_t i = 0; i + 1 < n; ++i)
    if (p[i] < '0' || p[i] > '9') RaiseScError(seWrongDataFormat);
  auto two = [p](size_t i) { return (p[i] - '0') * 10 + (p[i + 1] - '0'); };
  int year, k;
  if (t == dtUtcTime) {
    year = two(0);
    year += year > 49 ? 1900 : 2000;
    k = 2;
  } else {
    year = two(0) * 100 + two(2);
    k = 4;
  }
  const int month = two(k), day = two(k + 2), hour = two(k + 4), minute = two(k + 6), second = two(k + 8);
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > DaysInAMonth(static_cast<uint16_t>(year), static_cast<uint16_t>(month)) || hour > 23 || minute > 59 ||
      second > 59)
    RaiseScError(seWrongDataFormat);
  TDateTime dt;
  if (!TryEncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day), dt))
    RaiseScError(seWrongDataFormat);
  const TDateTime tod = EncodeTime(static_cast<uint16_t>(hour), static_cast<uint16_t>(minute),
                                   static_cast<uint16_t>(second), 0);
  return dt >= 0 ? dt + tod : dt - tod;
}

TBytes TASN1Encoder::WriteTimestamp(TDateTime value, TASN1DataType t) {
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDate(value, y, mo, d);
  DecodeTime(value, h, mi, s, ms);
  const int year = y;
  char buf[32];
  if (t == dtUtcTime) {
    if (year < 1950 || year > 2049) RaiseScError(seCannotConvert);
    snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", year % 100, int(mo), int(d), int(h), int(mi), int(s));
  } else {
    if (year < 0 || year > 9999) RaiseScError(seCannotConvert);
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", year, int(mo), int(d), int(h), int(mi), int(s));
  }
  return TBytes(buf, buf + std::strlen(buf));
}

String TASN1Decoder::ReadString(const uint8_t* p, size_t n, TASN1DataType t) {
  String s;
  switch (t) {
    case dtUtf8Str:
      return Utf8ToString(std::string_view(reinterpret_cast<const char*>(p), n));
    case dtUniversalStr:  // UCS-4, big-endian (X.680); what is no code point becomes U+FFFD
      for (size_t i = 0; i + 3 < n; i += 4) {
        const uint32_t c = uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
          s.push_back(u'\uFFFD');
        } else if (c >= 0x10000) {
          s.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
          s.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
          s.push_back(static_cast<char16_t>(c));
        }
      }
      return s;
    case dtBmpStr:  // UTF-16 big-endian (X.680)
      for (size_t i = 0; i + 1 < n; i += 2) s.push_back(static_cast<char16_t>(p[i] << 8 | p[i + 1]));
      return s;
    default:  // one character per byte (Latin-1)
      for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(p[i]));
      return s;
  }
}

TBytes TASN1Encoder::WriteString(StringView value, TASN1DataType t) {
  TBytes b;
  switch (t) {
    case dtUtf8Str: {
      const std::string u = StringToUtf8(value);
      return TBytes(u.begin(), u.end());
    }
    case dtUniversalStr:  // UCS-4, big-endian; a lone surrogate becomes U+FFFD
      for (size_t i = 0; i < value.size(); ++i) {
        uint32_t c = value[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < value.size() && value[i + 1] >= 0xDC00 && value[i + 1] <= 0xDFFF)
          c = 0x10000 + ((c - 0xD800) << 10) + (value[++i] - 0xDC00u);
        else if (c >= 0xD800 && c <= 0xDFFF)
          c = 0xFFFD;
        for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(c >> (8 * k)));
      }
      return b;
    case dtBmpStr:
      for (char16_t c : value) {
        b.push_back(static_cast<uint8_t>(c >> 8));
        b.push_back(static_cast<uint8_t>(c));
      }
      return b;
    default:  // ASCII: characters above 0x7F become '?'
      for (char16_t c : value) b.push_back(c < 0x80 ? static_cast<uint8_t>(c) : static_cast<uint8_t>('?'));
      return b;
  }
}

}  // namespace jvo
