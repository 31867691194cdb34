/*
 * Converts between UTF-16 and UTF-8 in two raw loops that write through a bounded Sink, and wraps
 * them for whole strings. StringToUtf8 and Utf8ToString allocate for the worst case, convert once
 * and shrink to the returned count. Utf8InvalidAt applies the same lead-byte and range rules as
 * Utf8ToUtf16Raw without writing, and Utf8ToStringStrict runs it before decoding, so a change to
 * the rules in one has to be made in the other.
 */
#include "rtl/utf8.h"

#include <cstdint>

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Writer: stores bytes/units while room is left and counts all of them.
template <class T>
struct Sink {
  T* dest;
  size_t max;
  size_t n = 0;
  // Put: false once the buffer is full (the caller stops).
  bool Put(T v) {
    // With dest null, max is ignored and n simply grows to the size the whole conversion needs.
    if (dest != nullptr) {
      if (n >= max) return false;
      dest[n] = v;
    }
    ++n;
    return true;
  }
};

}  // namespace

size_t Utf16ToUtf8Raw(const char16_t* source, size_t count, char* dest, size_t maxDest) {
  Sink<char> out{dest, maxDest};
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = source[i];
    if (StartsSurrogatePair(source, i, count)) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (source[i + 1] - 0xDC00);
      // The low half is used up here; left in place it would be read next as an unpaired
      // surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    bool ok;
    if (cp < 0x80) {
      ok = out.Put(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // The && chain stops at the first byte that finds no room, so what is written is a prefix of
      // the character. U+00E9 gives C3 A9.
      ok = out.Put(static_cast<char>(0xC0 | (cp >> 6))) && out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      ok = out.Put(static_cast<char>(0xE0 | (cp >> 12))) && out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))) &&
           out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      ok = out.Put(static_cast<char>(0xF0 | (cp >> 18))) && out.Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F))) &&
           out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))) && out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    if (!ok) break;
  }
  return out.n;
}

size_t Utf8ToUtf16Raw(const char* source, size_t count, char16_t* dest, size_t maxDest) {
  Sink<char16_t> out{dest, maxDest};
  const auto* s = reinterpret_cast<const uint8_t*>(source);
  size_t i = 0;
  while (i < count) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      if (!out.Put(b)) break;
      ++i;
      continue;
    }
    // Number of continuation bytes and the allowed range of the first one.
    int need;
    uint8_t lo = 0x80, hi = 0xBF;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      // E0 followed by 80..9F would spell a value below U+0800, and ED followed by A0..BF a
      // surrogate, so the second byte is narrowed for these leads.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      // Likewise F0 80..8F would fall below U+10000 and F4 90..BF above U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      if (!out.Put(kReplacement)) break;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < count) {
      const uint8_t c = s[j];
      if (c < lo || c > hi) break;
      cp = (cp << 6) | (c & 0x3F);
      // The narrowed range holds for the second byte alone; later ones may be anything in 80..BF.
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got < need) {
      // The maximal subpart i..j-1 becomes one replacement character.
      if (!out.Put(kReplacement)) break;
      // The byte that broke the sequence is not consumed but read again as a possible start: in E2
      // 82 41 the loop resumes at 41. As j begins at i + 1, the loop still moves forward each
      // time.
      i = j;
      continue;
    }
    if (cp >= 0x10000) {
      // The reverse of the pairing above: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
      // give D83D and lower ten bits 0x200 give DE00.
      if (!out.Put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)))) break;
      if (!out.Put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)))) break;
    } else {
      if (!out.Put(static_cast<char16_t>(cp))) break;
    }
    i = j;
  }
  return out.n;
}

// The whole-string conversions never fill their buffer (3 bytes per unit; one unit
// per byte), so they convert directly with sizes that do not wrap.
UTF8String StringToUtf8(StringView s) {
  if (s.empty()) return {};
  // A surrogate pair takes 4 bytes for its two units, so three per unit covers it too.
  UTF8String buf(s.size() * 3, '\0');
  buf.resize(Utf16ToUtf8Raw(s.data(), s.size(), buf.data(), buf.size()));
  return buf;
}

String Utf8ToString(std::string_view s) {
  if (s.empty()) return {};
  String buf(s.size(), u'\0');
  buf.resize(Utf8ToUtf16Raw(s.data(), s.size(), buf.data(), buf.size()));
  return buf;
}

size_t Utf8InvalidAt(std::string_view utf8, const char16_t** why) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    const char16_t* wrong = nullptr;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else if (b == 0xC0 || b == 0xC1) {
      wrong = u"an overlong form";
    } else if (b >= 0xF5) {
      wrong = u"a value past U+10FFFF";
    } else {
      wrong = u"a continuation byte where a character starts";
    }
    for (size_t k = 1; wrong == nullptr && k <= need; ++k) {
      if (i + k >= n) {
        wrong = u"a sequence cut short";
      } else if (s[i + k] < lo || s[i + k] > hi) {
        // A continuation byte outside lo..hi occurs only after the narrowed leads E0, ED, F0 and
        // F4, so the lead tells the reason: E0 9F is overlong, ED A0 a surrogate. A byte that is
        // no continuation at all means the sequence ended early.
        if (k == 1 && s[i + k] >= 0x80 && s[i + k] <= 0xBF)
          wrong = b == 0xED ? u"an encoded surrogate" : b == 0xF4 ? u"a value past U+10FFFF" : u"an overlong form";
        else
          wrong = u"a sequence cut short";
      }
      lo = 0x80;
      hi = 0xBF;
    }
    if (wrong != nullptr) {
      if (why != nullptr) *why = wrong;
      // The offset is that of the lead byte, even when a later byte is the wrong one.
      return i;
    }
    i += need + 1;
  }
  return std::string_view::npos;
}

String Utf8ToStringStrict(std::string_view utf8, StringView what) {
  const char16_t* why = nullptr;
  const size_t at = Utf8InvalidAt(utf8, &why);
  if (at != std::string_view::npos)
    throw EConvertError(String(what) + u" is not well-formed UTF-8: " + why + u" at byte " +
                        IntToStr(static_cast<int64_t>(at)));
  return Utf8ToString(utf8);
}

}  // namespace jvo
