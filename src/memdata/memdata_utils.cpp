/*
 * Moves values between raw record buffers and their in-memory forms: UTF-16 text, packed decimals
 * and time stamps. Units, digits and bit fields are reached through memcpy or byte pointers, so a
 * buffer may start at an odd address. The decimal and time-stamp stores check a value before their
 * first write, so a refused one leaves the slot as it was, and the matching loads undo the same
 * layout. The functions share no state.
 */
#include "memdata/memdata_utils.h"

#include <cstdlib>

#include "rtl/exception.h"

namespace jvo::mdutil {

String ReadWide(const void* p, int count) {
  String s(static_cast<size_t>(count > 0 ? count : 0), u'\0');
  if (count > 0) std::memcpy(s.data(), p, static_cast<size_t>(count) * 2);
  return s;
}

void* HeapAlloc(size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) throw EOutOfMemory("Out of memory");
  return p;
}

namespace {
char16_t LoadW(const void* p, int i) {
  char16_t c;
  std::memcpy(&c, static_cast<const uint8_t*>(p) + static_cast<size_t>(i) * 2, 2);
  return c;
}
void StoreW(void* p, int i, char16_t c) { std::memcpy(static_cast<uint8_t*>(p) + static_cast<size_t>(i) * 2, &c, 2); }
}  // namespace

// dest needs room for maxLen + 1 units, since the terminator comes on top of the units copied.
void StrLCopyW(void* dest, const void* source, int maxLen) {
  int i = 0;
  for (; i < maxLen; ++i) {
    const char16_t c = LoadW(source, i);
    if (c == 0) break;
    StoreW(dest, i, c);
  }
  StoreW(dest, i, 0);
}

int StrLenW(const void* s, int maxLen) {
  if (s == nullptr) return 0;
  // The bound is tested before the load, so the unit at maxLen is not read and text that fills its
  // buffer needs no terminator.
  int n = 0;
  while ((maxLen < 0 || n < maxLen) && LoadW(s, n) != 0) ++n;
  return n;
}

// A blank before the last other unit survives: a, blank, b, blank, zero with len 5 loses just the
// blank at index 3.
void StrTrimW(void* buf, int len) {
  if (len < 0) len = StrLenW(buf);
  for (int i = len - 1; i >= 0; --i) {
    const char16_t c = LoadW(buf, i);
    if (c == 0) continue;
    if (c != u' ') break;
    StoreW(buf, i, 0);
  }
}

TBcd LoadBcdSlot(const void* slot, int length) {
  const int digits = BcdSlotDigits(length);
  const auto* p = static_cast<const uint8_t*>(slot);
  TBcd b;
  // Clamping the count bounds the copy below: a slot of 5 digits is 5 bytes long, and at most (5 +
  // 1) / 2 = 3 bytes follow the first two.
  b.Precision = p[0] <= digits ? p[0] : static_cast<uint8_t>(digits);
  b.SignSpecialPlaces = p[1];
  std::memcpy(b.Fraction, p + 2, static_cast<size_t>((b.Precision + 1) / 2));
  if ((b.Precision & 1) != 0) b.Fraction[b.Precision / 2] &= 0xF0;
  return b;
}

void StoreBcdSlot(void* slot, int length, const TBcd& given, int roundScale) {
  const int digits = BcdSlotDigits(length);
  // A caller's value keeps the field's places, rounded as a parameter's
  // value is when sent, so the record holds what the server would get.
  if (roundScale >= 0 && length >= 1 && length <= 64) {
    const int places = roundScale < digits ? roundScale : digits;
    const TBcd value = BcdScale(given) > places ? BcdRoundHalfAway(given, places) : given;
    // The integer part must fit the digits left of the field's point.
    int integers = BcdPrecision(value) - BcdScale(value);
    // Leading zeros take no room. With length 10 and roundScale 2 there are 8 integer digits:
    // 012345678.5 counts 8 and passes, 123456789.5 counts 9 and is refused.
    for (int k = 0; integers > 0 && BcdDigit(value, k) == 0; ++k) --integers;
    if (integers > digits - places) throw EConvertError(u"Value is too long for the field");
    // Passing -1 skips this branch on the second call, which packs the rounded value.
    StoreBcdSlot(slot, length, value, -1);
    return;
  }
  const TBcd& value = given;
  const int precision = BcdPrecision(value);
  const int scale = BcdScale(value);
  auto* out = static_cast<uint8_t*>(slot);
  if (precision <= digits) {
    // As it is, with the half byte after an odd count of digits cleared.
    std::memcpy(out, &value, static_cast<size_t>(BcdSlotSize(length)));
    if ((precision & 1) != 0) out[2 + precision / 2] &= 0xF0;
    return;
  }
  TBcd b;
  if (!IsValidBcd(value)) throw EConvertError(u"Invalid BCD value");
  int lead = 0;
  while (lead < precision - scale && BcdDigit(value, lead) == 0) ++lead;
  int trail = 0;
  if (precision - lead > digits) {
    // Digits may be dropped from the end only if they are zeros after the point. With length 4,
    // 012.3400 has precision 7 and scale 4: lead is 1, trail is 2, and 1234 with scale 2 remains.
    trail = precision - lead - digits;
    for (int k = 0; k < trail; ++k)
      if (k >= scale || BcdDigit(value, precision - 1 - k) != 0) throw EConvertError(u"Value is too long for the field");
  }
  b.Precision = static_cast<uint8_t>(precision - lead - trail);
  // The sign bit is kept, and the scale shrinks by the trailing places dropped, so the number
  // stays the same.
  b.SignSpecialPlaces = static_cast<uint8_t>((value.SignSpecialPlaces & 0x80) | (scale - trail));
  for (int k = 0; k < b.Precision; ++k) {
    const int d = BcdDigit(value, lead + k);
    b.Fraction[k / 2] = static_cast<uint8_t>(b.Fraction[k / 2] | ((k & 1) != 0 ? d : d << 4));
  }
  if ((b.Precision & 1) != 0) b.Fraction[b.Precision / 2] &= 0xF0;
  std::memcpy(out, &b, static_cast<size_t>(BcdSlotSize(length)));
}

TSQLTimeStamp LoadStampSlot(const void* slot) {
  const auto* p = static_cast<const uint8_t*>(slot);
  uint64_t low;
  std::memcpy(&low, p, 8);
  TSQLTimeStamp ts;
  ts.Fractions = static_cast<uint32_t>(low & 0x3FFFFFFF);
  ts.Second = static_cast<uint16_t>((low >> 30) & 63);
  ts.Minute = static_cast<uint16_t>((low >> 36) & 63);
  ts.Hour = static_cast<uint16_t>((low >> 42) & 31);
  ts.Day = static_cast<uint16_t>((low >> 47) & 31);
  ts.Month = static_cast<uint16_t>((low >> 52) & 15);
  // Year straddles the 8-byte boundary: 2024 is 0x07E8, with E8 in the top byte of low and 07 in
  // the ninth byte.
  ts.Year = static_cast<uint16_t>((low >> 56) | (static_cast<uint16_t>(p[8]) << 8));
  return ts;
}

void StoreStampSlot(void* slot, const TSQLTimeStamp& value) {
  // A part too large would spill into its neighbour when ORed: Second 64 would set bit 36, the
  // lowest bit of Minute.
  if (value.Month > 15 || value.Day > 31 || value.Hour > 31 || value.Minute > 63 || value.Second > 63 ||
      value.Fractions > 0x3FFFFFFF)
    throw EConvertError(u"Invalid time stamp");
  const uint64_t low = uint64_t(value.Fractions) | uint64_t(value.Second) << 30 | uint64_t(value.Minute) << 36 |
                       uint64_t(value.Hour) << 42 | uint64_t(value.Day) << 47 | uint64_t(value.Month) << 52 |
                       uint64_t(value.Year & 0xFF) << 56;
  auto* p = static_cast<uint8_t*>(slot);
  std::memcpy(p, &low, 8);
  p[8] = static_cast<uint8_t>(value.Year >> 8);
}

}  // namespace jvo::mdutil
