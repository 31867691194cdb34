/*
 * Converts text between UTF-8 and UTF-16 and counts the terminal cells a UTF-8 string takes. The
 * two conversions raise no error on malformed text; U+FFFD stands in for what they reject, so
 * checking that input is valid is left to the caller. Both UTF-16 to UTF-8 overloads end in one
 * appending routine. The width count decodes UTF-8 by itself and looks each code point up in two
 * sorted range tables, one for characters of no width and one for double width. Nothing is kept
 * between calls.
 */
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace dbxsql {

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  // Enough for the whole result: a unit takes at least one byte of input, and the four-byte
  // sequences that give two units have bytes to spare.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      n = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0x80) {
      // A continuation byte with no lead before it; n stays 1, so just this byte is replaced.
      cp = 0xFFFD;
    }
    if (n > 1) {
      if (i + n > s.size()) {
        cp = 0xFFFD;
        n = s.size() - i;
      } else {
        for (size_t k = 1; k < n; ++k) {
          const unsigned char d = static_cast<unsigned char>(s[i + k]);
          if ((d & 0xC0) != 0x80) {
            cp = 0xFFFD;
            // Decoding resumes at the byte that broke the sequence, since it may start a character
            // itself: E2 41 gives, when more text follows, U+FFFD and then "A". As k is at least
            // 1, the loop still moves forward.
            n = k;
            break;
          }
          cp = (cp << 6) | (d & 0x3F);
        }
      }
    }
    // Surrogate code points must not reach the output as single units, and the pair arithmetic
    // below holds only up to U+10FFFF; F4 90 80 80 decodes to 0x110000 and is replaced here.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // The 20 bits left are split in two halves of ten: U+1F600 leaves 0xF600, giving 0xD800 +
      // 0x3D and 0xDC00 + 0x200, the pair D83D DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += n;
  }
  return out;
}

// PutUtf8: UTF-16 units appended to out as UTF-8 (a lone surrogate as U+FFFD).
void PutUtf8(std::string& out, const char16_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      // A run of ASCII, one byte a unit.
      size_t end = i + 1;
      while (end < n && p[end] < 0x80) ++end;
      const size_t at = out.size();
      // Grown once for the whole run and then filled in place; what out already held stays in
      // front.
      out.resize(at + (end - i));
      for (char* d = out.data() + at; i < end; ++i) *d++ = char(p[i]);
      // The copy leaves i at end, and the outer loop adds one more; without this step the unit
      // after the run would be skipped.
      --i;
      continue;
    }
    uint32_t cp = p[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      // The inverse of the split in Utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // low unit is then stepped over so that it isn't taken for a lone surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Four, six and six bits: U+20AC becomes E2 82 AC.
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
}

std::string Utf8(const char16_t* p, size_t n) {
  std::string out;
  PutUtf8(out, p, n);
  return out;
}

std::string Utf8(const std::u16string& s) { return Utf8(s.data(), s.size()); }

namespace {

// Both ends belong to the range; a single character has First equal to Last.
struct TRange {
  uint32_t First, Last;
};

// Characters two cells wide: East Asian Wide and Fullwidth, emoji
// presentation included (Unicode 15), in order.
constexpr TRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x18CFF},
    {0x18D00, 0x18D08}, {0x1AFF0, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567},
    {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5},
    {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5},
    {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters that take no cell of their own: combining marks of the
// common blocks, Hangul medial and final jamo, zero-width spaces and
// joiners, direction marks, variation selectors, the byte-order mark.
constexpr TRange kZero[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A},   {0xD7B0, 0xD7FF},   {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0xE0100, 0xE01EF},
};

// Finds the first range starting after cp, so the one before it is the only candidate. This needs
// the table ascending and without overlaps; an entry added out of order can hide others. For
// 0x2330 in kWide the candidate is 0x2329 to 0x232A, which ends too early, so the answer is false.
template <size_t N>
bool InTable(const TRange (&table)[N], uint32_t cp) {
  const TRange* r = std::upper_bound(std::begin(table), std::end(table), cp,
                                     [](uint32_t v, const TRange& x) { return v < x.First; });
  // When cp lies below the first range there is no earlier entry to read.
  return r != std::begin(table) && cp <= (r - 1)->Last;
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Control characters count as one cell too, a tab included.
      ++width;
      ++i;
      continue;
    }
    // The length of the sequence c starts, and its code point; a byte
    // that starts none, or a sequence cut short, is one cell.
    const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    uint32_t cp = n == 4 ? c & 0x07u : n == 3 ? c & 0x0Fu : c & 0x1Fu;
    // Bytes from F5 up got length 3 above and are turned down here. The size test comes before the
    // loop, so it reads no byte past the end.
    bool valid = n != 0 && c < 0xF5 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      valid = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    if (!valid) {
      ++width;
      // Only one byte is passed, so the bytes after it are judged afresh: E2 82 at the end of the
      // string counts two cells.
      ++i;
      continue;
    }
    i += n;
    // Must come before the wide lookup, because some marks lie in both tables: U+3099 is inside
    // kWide's 0x3041 to 0x33FF, yet adds nothing. So "e" followed by U+0301 is one cell, and
    // U+4E2D is two.
    if (InTable(kZero, cp)) continue;
    width += InTable(kWide, cp) ? 2 : 1;
  }
  return width;
}

}  // namespace dbxsql
