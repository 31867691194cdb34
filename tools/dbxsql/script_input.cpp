#include "script_input.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "text.h"

namespace dbxsql {

namespace {

// The characters of Windows-1252's bytes 0x80 to 0x9F; 0 where the code
// page defines none.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

// Utf8Length: the length of the valid UTF-8 sequence at s[i], or 0 when
// none starts there (a byte UTF-8 never writes, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short).
size_t Utf8Length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, low = 0xA0;
  else if (c == 0xED) n = 3, high = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, low = 0x90;
  else if (c == 0xF4) n = 4, high = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (d < low || d > high) : (d & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

const char* const kEncodings = "65001 (UTF-8), 1200 (UTF-16 little-endian), 1201 (UTF-16 big-endian), 1252 "
                               "(Windows-1252)";

std::string ParseEncoding(const std::string& text, TEncoding& encoding, bool& inputGiven) {
  const std::string refused = "-f " + text + ": ";
  bool input = false, output = false;
  TEncoding named = encoding;
  for (size_t start = 0;;) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string part = text.substr(start, comma - start);
    const bool isOutput = part.rfind("o:", 0) == 0;
    if (isOutput) {
      if (output) return refused + "o: is named twice";
      output = true;
      if (part != "o:65001") return refused + "dbxsql writes UTF-8 (o:65001) only";
    } else {
      // The input's code page, alone or as i:N; only the first part may be
      // bare (as in sqlcmd).
      if (start > 0 && part.rfind("i:", 0) != 0) return refused + "a code page after the comma is i:N or o:N";
      if (input) return refused + "i: is named twice";
      input = true;
      const std::string page = part.rfind("i:", 0) == 0 ? part.substr(2) : part;
      if (page == "65001") named = TEncoding::Utf8;
      else if (page == "1200") named = TEncoding::Utf16Le;
      else if (page == "1201") named = TEncoding::Utf16Be;
      else if (page == "1252") named = TEncoding::Windows1252;
      else return refused + "dbxsql reads scripts in code page " + kEncodings;
    }
    if (comma == text.size()) break;
    start = comma + 1;
  }
  if (input) {
    encoding = named;
    inputGiven = true;
  }
  return std::string();
}

void TScriptInput::SetInvalid(int64_t offset, const std::string& what) {
  FInvalid = what + " at offset " + std::to_string(offset) + " (line " + std::to_string(FLine) + ")";
}

void TScriptInput::ReadMark() {
  switch (FGiven) {
    case TEncoding::Utf8: FForm = TForm::Utf8; break;
    case TEncoding::Utf16Le: FForm = TForm::Utf16Le; break;
    case TEncoding::Utf16Be: FForm = TForm::Utf16Be; break;
    case TEncoding::Windows1252: FForm = TForm::Windows1252; break;
  }
  // Only a byte that UTF-8 never starts a character with is looked past
  // (on a terminal nothing more is waited for than the line typed), and at
  // most one is put back. A mark says more than -f: it is the file's own.
  const int first = FIn.peek();
  if (first == 0xEF && (FForm == TForm::Utf16Le || FForm == TForm::Utf16Be)) {
    // UTF-8's mark (EF BB BF) under a UTF-16 -f: its three bytes are read
    // to tell; when they are not the mark they are the text's first units,
    // kept for NextUtf16. (Under any other -f the mark is a line's start,
    // dropped by Next.)
    while (FPending.size() < 3) {
      const int c = FIn.get();
      if (c == std::char_traits<char>::eof()) break;
      FPending += char(c);
    }
    if (FPending == "\xEF\xBB\xBF") {
      FPending.clear();
      FForm = TForm::Utf8;
      FOffset = 3;
    }
    return;
  }
  if (first != 0xFF && first != 0xFE) return;
  FIn.get();
  const int second = FIn.peek();
  if (first == 0xFF && second == 0xFE) FForm = TForm::Utf16Le;
  else if (first == 0xFE && second == 0xFF) FForm = TForm::Utf16Be;
  else {
    FIn.putback(char(first));
    return;
  }
  FIn.get();
  FOffset = 2;
}

bool TScriptInput::Next(std::string& line) {
  if (!FInvalid.empty()) return false;
  const bool first = FForm == TForm::Unknown;
  if (first) ReadMark();
  if (FForm == TForm::Utf16Le || FForm == TForm::Utf16Be) return NextUtf16(line);
  if (!std::getline(FIn, line)) return false;
  ++FLine;
  int64_t at = FOffset;
  FOffset += int64_t(line.size()) + (FIn.eof() ? 0 : 1);
  if (first && at == 0 && line.rfind("\xEF\xBB\xBF", 0) == 0) {
    line.erase(0, 3);
    at += 3;
    FForm = TForm::Utf8;
  }
  FLineStart = at;
  return FForm == TForm::Utf8 ? NextUtf8(line) : NextWindows1252(line);
}

// NextUtf8: the line read checked as UTF-8.
bool TScriptInput::NextUtf8(std::string& line) {
  for (size_t i = 0; i < line.size();) {
    const int64_t offset = FLineStart + int64_t(i);
    if (line[i] == '\0') {
      // Text in UTF-16 without a mark: every other byte of its ASCII is 0.
      const bool ascii = [](char c) { return c > 0 && c < 0x7F; }(i > 0 ? line[i - 1] : '\0');
      const bool asciiAfter = i + 1 < line.size() && line[i + 1] > 0 && line[i + 1] < 0x7F;
      if (offset % 2 == 1 && ascii)
        SetInvalid(offset, "a NUL byte, as UTF-16 little-endian text without a byte-order mark has (-f 1200 reads "
                           "that),");
      else if (offset % 2 == 0 && asciiAfter)
        SetInvalid(offset, "a NUL byte, as UTF-16 big-endian text without a byte-order mark has (-f 1201 reads "
                           "that),");
      else
        SetInvalid(offset, "a NUL byte");
      return false;
    }
    const size_t n = Utf8Length(line, i);
    if (n == 0) {
      SetInvalid(offset, "byte " + Hex(static_cast<unsigned char>(line[i]), 2) + ", which is not UTF-8,");
      return false;
    }
    i += n;
  }
  return true;
}

// NextWindows1252: the line read converted from Windows-1252.
bool TScriptInput::NextWindows1252(std::string& line) {
  std::u16string units(line.size(), u'\0');
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const char16_t unit = c >= 0x80 && c < 0xA0 ? kWindows1252High[c - 0x80] : char16_t(c);
    if (unit == 0) {
      SetInvalid(FLineStart + int64_t(i),
                 c == 0 ? std::string("a NUL byte") : "byte " + Hex(c, 2) + ", which Windows-1252 leaves undefined,");
      return false;
    }
    units[i] = unit;
  }
  line.clear();
  PutUtf8(line, units.data(), units.size());
  return true;
}

// GetByte: the next byte of the text (FPending's first), or EOF.
int TScriptInput::GetByte() {
  if (FPending.empty()) return FIn.get();
  const int c = static_cast<unsigned char>(FPending[0]);
  FPending.erase(0, 1);
  return c;
}

bool TScriptInput::NextUtf16(std::string& line) {
  line.clear();
  std::u16string units;
  bool any = false;
  int64_t high = -1;  // the offset of a high surrogate still waiting for its low one
  for (;;) {
    const int a = GetByte();
    if (a == std::char_traits<char>::eof()) break;
    if (!any) ++FLine;
    any = true;
    const int64_t offset = FOffset;
    const int b = GetByte();
    if (b == std::char_traits<char>::eof()) {
      SetInvalid(offset, "a last byte that is half a UTF-16 character");
      return false;
    }
    FOffset += 2;
    const char16_t unit = FForm == TForm::Utf16Le ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
    const bool isHigh = unit >= 0xD800 && unit <= 0xDBFF, isLow = unit >= 0xDC00 && unit <= 0xDFFF;
    if (isLow != (high >= 0)) {
      SetInvalid(isLow ? offset : high, "half a UTF-16 character (a lone surrogate)");
      return false;
    }
    high = isHigh ? offset : -1;
    if (unit == u'\n') break;
    if (unit == 0) {
      SetInvalid(offset, "a NUL character");
      return false;
    }
    units += unit;
  }
  if (high >= 0) {
    SetInvalid(high, "half a UTF-16 character (a lone surrogate)");
    return false;
  }
  if (!any) return false;
  PutUtf8(line, units.data(), units.size());
  return true;
}

}  // namespace dbxsql
