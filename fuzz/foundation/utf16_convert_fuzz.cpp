// Fuzz target of UTF-16 little- and big-endian decoding and of
// Encoding::Convert. Bytes 0-2 pick the source and target encodings and a
// sub-range; the rest are the bytes.
// Oracles: little-endian decoding gives one unit per byte pair (an odd last
// byte dropped) and encodes back to the same bytes; big-endian decoding is
// the same with the bytes of each pair swapped, and every unit after the
// first zero unit is zero; a range outside the array raises the library's
// error, never reads past it; Convert is decode-then-encode (a copy of the
// clipped range when both sides are one encoding).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/encoding.h"
#include "rtl/exception.h"

namespace {

using jvo::Encoding;
using jvo::String;
using jvo::TBytes;

void Check(bool ok) {
  if (!ok) std::abort();
}

const Encoding* Pick(uint8_t k) {
  switch (k % 5) {
    case 0: return Encoding::Unicode();
    case 1: return Encoding::BigEndianUnicode();
    case 2: return Encoding::UTF8();
    case 3: return Encoding::GetEncoding(1252);
    default: return Encoding::GetEncoding(932);
  }
}

// Reference: the units of bytes[index, index + count), little- or big-endian.
String Units(const TBytes& b, size_t index, size_t count, bool bigEndian) {
  String s(count / 2, u'\0');
  bool zero = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint8_t lo = b[index + 2 * i + (bigEndian ? 1 : 0)], hi = b[index + 2 * i + (bigEndian ? 0 : 1)];
    const char16_t u = static_cast<char16_t>(lo | (hi << 8));
    s[i] = zero ? u'\0' : u;
    if (bigEndian && u == 0) zero = true;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 8192) return 0;
  const Encoding* src = Pick(data[0]);
  const Encoding* dst = Pick(data[0] / 5);
  const TBytes bytes(data + 3, data + size);
  const size_t n = bytes.size();
  // A range that is inside the array most of the time, past it sometimes.
  const int index = static_cast<int>(data[1] % (n + 3)) - 1;
  const int count = static_cast<int>(data[2] % (n + 3)) - 1;
  const bool inside = index >= 0 && count >= 0 && static_cast<size_t>(index) + static_cast<size_t>(count) <= n;

  for (const bool bigEndian : {false, true}) {
    const Encoding* enc = bigEndian ? Encoding::BigEndianUnicode() : Encoding::Unicode();
    const String whole = enc->GetString(bytes);
    Check(whole == Units(bytes, 0, n, bigEndian));
    const TBytes back = enc->GetBytes(jvo::StringView(whole));
    if (whole.find(u'\0') == String::npos || !bigEndian) Check(back == TBytes(bytes.begin(), bytes.begin() + (n & ~size_t(1))));
    try {
      const String part = enc->GetString(bytes, index, count);
      Check(inside || count == 0);
      if (count > 0) Check(part == Units(bytes, static_cast<size_t>(index), static_cast<size_t>(count), bigEndian));
    } catch (const jvo::Exception&) {
      Check(!inside);
    }
  }

  TBytes converted;
  bool ok = true;
  try {
    converted = Encoding::Convert(src, dst, bytes, index, count);
  } catch (const jvo::Exception&) {
    ok = false;
  }
  if (src == dst) {
    Check(ok);
    const size_t start = std::min<size_t>(index > 0 ? static_cast<size_t>(index) : 0, n);
    const size_t len = std::min<size_t>(count > 0 ? static_cast<size_t>(count) : 0, n - start);
    Check(converted == TBytes(bytes.begin() + start, bytes.begin() + start + len));
  } else {
    Check(ok == (inside || count == 0));
    if (ok) Check(converted == dst->GetBytes(jvo::StringView(src->GetString(bytes, index, count))));
  }
  // The whole-array form is the range [0, size).
  Check(Encoding::Convert(src, dst, bytes) == Encoding::Convert(src, dst, bytes, 0, static_cast<int>(n)));
  return 0;
}
