/*
 * Converts between UTF-16 and UTF-8 in bounded buffers and whole strings, and measures a sequence
 * cut off at a buffer's end. Both buffer functions let the runtime's raw converter use the entire
 * destination, and only afterwards find a place for the terminator.
 */
#include "foundation/utf8_buffers.h"

namespace jvo {

uint32_t UnicodeToUtf8Buf(char* Dest, uint32_t MaxDestBytes, const char16_t* Source, int SourceChars) {
  if (Source == nullptr) return 0;
  if (SourceChars <= 0) return 0;
  if (Dest == nullptr) return static_cast<uint32_t>(Utf16ToUtf8Raw(Source, SourceChars, nullptr, 0));
  uint32_t result = static_cast<uint32_t>(Utf16ToUtf8Raw(Source, SourceChars, Dest, MaxDestBytes));
  // Nothing converted means no terminator is written either, so after a 0 return Dest must not be
  // read as a string.
  if (result == 0) return 0;
  if (result < MaxDestBytes) {
    ++result;
  } else {
    // Full: the terminator takes the place of the last character's lead
    // byte (or of an ASCII last character).
    while (result >= 2 && (static_cast<uint8_t>(Dest[result - 1]) & 0xC0) == 0x80) --result;
  }
  // For a full 4-byte buffer 61 62 C3 A9, result drops from 4 to 3 and the zero replaces C3,
  // leaving "ab".
  Dest[result - 1] = 0;
  return result;
}

uint32_t Utf8ToUnicodeBuf(char16_t* Dest, uint32_t MaxDestChars, const char* Source, int SourceBytes) {
  if (Source == nullptr) return 0;
  if (SourceBytes <= 0) return 0;
  if (Dest == nullptr || MaxDestChars == 0)
    return static_cast<uint32_t>(Utf8ToUtf16Raw(Source, SourceBytes, nullptr, 0));
  uint32_t result = static_cast<uint32_t>(Utf8ToUtf16Raw(Source, SourceBytes, Dest, MaxDestChars));
  if (result == 0) return 0;
  if (result < MaxDestChars) {
    ++result;
  } else if (result >= 2 && IsLowSurrogate(Dest[result - 1])) {
    // With 3 units holding "a" and a surrogate pair, result becomes 2 and the zero overwrites the
    // high surrogate.
    --result;
  }
  Dest[result - 1] = 0;
  return result;
}

// The whole-string forms are the runtime's conversions.
UTF8String UnicodeToUtf8String(StringView s) { return StringToUtf8(s); }

String Utf8ToUnicodeString(std::string_view s) { return Utf8ToString(s); }

int DetectUtf8LastBrokenChar(const char* Buf, int Len) {
  if (Buf == nullptr || Len <= 0) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(Buf);
  if (Len >= 7) {
    p += Len - 6;
    Len = 6;
  }
  for (int i = Len - 1; i >= 0; --i) {
    const uint8_t b = p[i];
    if (b < 0x80) return 0;
    if ((b & 0xC0) == 0x80) continue;
    int expected = 2;
    // Each further set bit lengthens the sequence. A buffer ending in E2 82 has expected 3 and
    // have 2, so the result is 2; a complete sequence gives 0.
    if (b & 0x20) {
      expected = 3;
      if (b & 0x10) {
        expected = 4;
        if (b & 0x08) {
          expected = 5;
          if (b & 0x04) expected = 6;
        }
      }
    }
    const int have = Len - i;
    return have < expected ? have : 0;
  }
  return 0;
}

}  // namespace jvo
