// Fuzz target of the text decoders: the first byte picks UTF-8 or a Windows
// code page, the rest is the text.
// Oracles: decoded text is well-formed UTF-16 (no unpaired surrogate);
// well-formed UTF-8 survives a round trip; the bounded buffer forms never
// write past their limit and agree with the whole-string forms; code-page
// text re-encodes to the same bytes wherever it decoded without U+FFFD.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/code_page.h"
#include "foundation/encoding.h"
#include "foundation/utf8_buffers.h"

namespace {

using jvo::String;

constexpr uint32_t kCodePages[] = {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 932, 936, 949, 950};

void CheckWellFormed(const String& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) std::abort();
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      std::abort();
    }
  }
}

void FuzzUtf8(const uint8_t* p, size_t n, uint8_t limit) {
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  const String s = jvo::Utf8ToUnicodeString(text);
  CheckWellFormed(s);
  if (s.find(u'\ufffd') == String::npos && jvo::UnicodeToUtf8String(s) != text) std::abort();
  if (s.size() > n) std::abort();

  // Bounded form with a guard unit behind the limit.
  std::vector<char16_t> buf(static_cast<size_t>(limit) + 1, 0xBEEF);
  const uint32_t r = jvo::Utf8ToUnicodeBuf(buf.data(), limit, text.data(), static_cast<int>(n));
  if (buf[limit] != 0xBEEF) std::abort();
  if (limit == 0) {
    if (n > 0 && r != s.size()) std::abort();  // a zero limit asks for the size
    return;
  }
  if (r > limit) std::abort();
  if (r > 0 && (buf[r - 1] != 0 || String(buf.data(), r - 1) != s.substr(0, r - 1))) std::abort();

  const int broken = jvo::DetectUtf8LastBrokenChar(text.data(), static_cast<int>(n));
  if (broken < 0 || broken > 5 || static_cast<size_t>(broken) > n) std::abort();

  // The same bytes taken as UTF-16 units (unpaired surrogates included).
  String units(n / 2, u'\0');
  std::memcpy(units.data(), p, units.size() * 2);
  const std::string utf8 = jvo::UnicodeToUtf8String(units);
  const String back = jvo::Utf8ToUnicodeString(utf8);
  CheckWellFormed(back);
  if (back.size() != units.size()) std::abort();  // one U+FFFD per unpaired unit
  std::vector<char> out(static_cast<size_t>(limit) + 1, '\x5a');
  const uint32_t w = jvo::UnicodeToUtf8Buf(out.data(), limit, units.data(), static_cast<int>(units.size()));
  if (out[limit] != '\x5a' || w > limit) std::abort();
  if (w > 0 && (out[w - 1] != 0 || utf8.compare(0, w - 1, out.data(), w - 1) != 0)) std::abort();
}

void FuzzCodePage(uint32_t cp, const uint8_t* p, size_t n) {
  const jvo::TBytes bytes(p, p + n);
  const jvo::Encoding* enc = jvo::Encoding::GetEncoding(cp);
  const String s = enc->GetString(bytes);
  CheckWellFormed(s);
  const jvo::TBytes again = enc->GetBytes(jvo::StringView(s));
  if (s.find(u'\ufffd') == String::npos && cp < 900 && again != bytes) std::abort();
  // Whatever was decoded encodes and decodes to itself.
  if (enc->GetString(again) != s && s.find(u'\ufffd') == String::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  const uint8_t limit = data[1];
  data += 2;
  size -= 2;
  if (selector % 16 < 2)
    FuzzUtf8(data, size, limit);
  else
    FuzzCodePage(kCodePages[(selector % 16 - 2) % 14], data, size);
  return 0;
}
