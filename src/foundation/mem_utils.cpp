/*
 * Converts time stamps, trims and copies raw character buffers, and compares UTF-16 text. The byte
 * and unit forms of trimming share templates that first settle the length and then walk back from
 * the end. The four comparisons meet in Compare, which reads both texts one code point at a time
 * and, when folding, maps each through UnicodeUpperChar. That mapping relies on one locale handle,
 * made at load and shared until the library ends.
 */
#include "foundation/mem_utils.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

#include "rtl/exception.h"
#include "rtl/fork_locks.h"
#include "rtl/utf8.h"

namespace jvo {

TDateTime MemTimeStampToDateTime(const TTimeStamp& Value) {
  if (Value.Time < 0 || Value.Date <= 0)
    throw EConvertError(u"'" + IntToStr(Value.Date) + u"." + IntToStr(Value.Time) + u"' is not a valid timestamp");
  const double day = static_cast<double>(Value.Date) - DateDelta;
  const double fraction = static_cast<double>(Value.Time) / MSecsPerDay;
  // The time of day is added to the size of the day number, whatever its sign: with Time 21600000
  // (0.25), Date 693595 gives 1.25 and Date 693592 gives -2.25.
  return day >= 0 ? day + fraction : day - fraction;
}

void CopyBuffer(const void* Source, void* Dest, int64_t Count) {
  if (Count > 0) std::memmove(Dest, Source, static_cast<size_t>(Count));
}

void StrLCopyW(char16_t* Dest, const char16_t* Source, int MaxLen) {
  int i = 0;
  if (Source != nullptr)
    for (; i < MaxLen && Source[i] != 0; ++i) Dest[i] = Source[i];
  // Runs for a null Source or a MaxLen of 0 too, so Dest needs room for one unit even then.
  Dest[i] = 0;
}

int StrLenW(const char16_t* Str) {
  if (Str == nullptr) return 0;
  int n = 0;
  while (Str[n] != 0) ++n;
  return n;
}

namespace {

template <class C>
int LengthOf(const C* buf, int len) {
  if (len >= 0) return len;
  int n = 0;
  while (buf[n] != 0) ++n;
  return n;
}

template <class C>
void TrimInPlace(C* buf, int len) {
  if (buf == nullptr) return;
  for (int i = LengthOf(buf, len) - 1; i >= 0; --i) {
    // Zeros do not end the walk, so blanks in front of them are still reached: in 'a', blank, 0,
    // blank with Len 4, both blanks become zero and 'a' stops the loop.
    if (buf[i] == 0) continue;
    if (buf[i] != C(' ')) break;
    buf[i] = 0;
  }
}

// LastSignificant: one past the last unit that is neither zero nor blank.
template <class C>
int LastSignificant(const C* buf, int n) {
  while (n > 0 && (buf[n - 1] == 0 || buf[n - 1] == C(' '))) --n;
  return n;
}

// Code point at s[i] (a pair when complete), advancing i.
char32_t NextCodePoint(StringView s, size_t& i) {
  const char16_t u = s[i];
  if (StartsSurrogatePair(s.data(), i, s.size())) {
    i += 2;
    // i is already past the pair, so s[i - 1] is its low half. D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i - 1] - 0xDC00);
  }
  // An unpaired surrogate is returned as its own value, which the case mapping leaves unchanged.
  ++i;
  return u;
}

namespace {
locale_t gFoldLocale = static_cast<locale_t>(0);
}  // namespace

locale_t FoldLocale() {
  // The static makes the locale once, even with several threads calling; the copy in gFoldLocale
  // is what FreeFoldLocale releases.
  static const locale_t loc = gFoldLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;  // null: fold ASCII only
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gMemUtilsAtLoad = (static_cast<void>(FoldLocale()), true);

// Freed after the static destructors of every unit of the library (which
// may still compare text), when the library unloads or the process exits.
[[gnu::destructor(102)]] void FreeFoldLocale() {
  if (LeaveStateAtEnd()) return;  // a call still inside may fold text with it
  if (gFoldLocale != static_cast<locale_t>(0)) freelocale(gFoldLocale);
  gFoldLocale = static_cast<locale_t>(0);
}
}  // namespace


int Compare(StringView a, StringView b, bool fold) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = NextCodePoint(a, i);
    char32_t y = NextCodePoint(b, j);
    if (fold) {
      x = UnicodeUpperChar(x);
      y = UnicodeUpperChar(y);
    }
    // Code points, not units, decide: U+FFFF sorts before U+10000, although the latter starts with
    // the smaller unit D800.
    if (x != y) return x < y ? -1 : 1;
  }
  // One text ran out with all before it equal, so the longer one is greater: "ab" comes before
  // "abc".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// A negative maxLen counts as 0, as the cast would otherwise make it a huge length. The cut may
// split a surrogate pair, whose first half then compares as a lone unit.
StringView Limit(StringView s, int maxLen) { return s.substr(0, maxLen > 0 ? static_cast<size_t>(maxLen) : 0); }

}  // namespace

char32_t UnicodeUpperChar(char32_t c) {
  // ASCII is settled without the locale, so it folds the same when newlocale failed.
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  if (const locale_t loc = FoldLocale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
  return c;
}

char32_t UnicodeLowerChar(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  if (const locale_t loc = FoldLocale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  return c;
}

void StrTrimA(char* Buf, int Len) { TrimInPlace(Buf, Len); }
void StrTrimW(char16_t* Buf, int Len) { TrimInPlace(Buf, Len); }

UTF8String StrTrimToStringA(const char* Buf, int Len) {
  if (Buf == nullptr) return {};
  return UTF8String(Buf, static_cast<size_t>(LastSignificant(Buf, LengthOf(Buf, Len))));
}

String StrTrimToStringW(char16_t* Buf, int Len) {
  if (Buf == nullptr) return {};
  // Measured before the trim, so both steps cover the same units: "ab" and two blanks give 4, the
  // blanks turn to zero, and LastSignificant steps back to 2.
  const int n = LengthOf(Buf, Len);
  TrimInPlace(Buf, n);
  return String(Buf, static_cast<size_t>(LastSignificant(Buf, n)));
}

int WideStrLCompare(StringView S1, StringView S2, int MaxLen) {
  return Compare(Limit(S1, MaxLen), Limit(S2, MaxLen), false);
}
int WideStrLCompareText(StringView S1, StringView S2, int MaxLen) {
  return Compare(Limit(S1, MaxLen), Limit(S2, MaxLen), true);
}
int WideStrCompare(StringView S1, StringView S2) { return Compare(S1, S2, false); }
int WideStrCompareText(StringView S1, StringView S2) { return Compare(S1, S2, true); }

void Reverse8(void* P) {
  auto* b = static_cast<uint8_t*>(P);
  std::reverse(b, b + 8);
}

}  // namespace jvo
