#include "foundation/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/code_page_tables.h"
#include "rtl/exception.h"
#include "rtl/fork_locks.h"
#include "rtl/utf8.h"

namespace jvo {

namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr uint8_t kQuestionMark = '?';

// ---- the process ANSI code page ----

struct TLanguageCodePage {
  const char* Language;
  uint32_t CodePage;
};

// The languages whose Windows locales have an ANSI code page other than 1252.
constexpr TLanguageCodePage kLanguageCodePages[] = {
    {"cs", 1250}, {"hu", 1250}, {"pl", 1250}, {"ro", 1250}, {"hr", 1250},  {"sk", 1250},  {"sl", 1250},
    {"sq", 1250}, {"bs", 1250}, {"tk", 1250}, {"ru", 1251}, {"uk", 1251},  {"be", 1251},  {"bg", 1251},
    {"mk", 1251}, {"sr", 1251}, {"kk", 1251}, {"ky", 1251}, {"tt", 1251},  {"mn", 1251},  {"ba", 1251},
    {"sah", 1251}, {"tg", 1251}, {"el", 1253}, {"tr", 1254}, {"az", 1254}, {"uz", 1254},  {"he", 1255},
    {"iw", 1255}, {"yi", 1255}, {"ar", 1256}, {"fa", 1256}, {"ur", 1256},  {"ps", 1256},  {"prs", 1256},
    {"ug", 1256}, {"ckb", 1256}, {"et", 1257}, {"lv", 1257}, {"lt", 1257}, {"vi", 1258},  {"th", 874},
    {"ja", 932},  {"zh", 936},  {"ko", 949},
};

// ---- single-byte code pages ----

const detail::TSingleByteTable* FindTable(uint32_t codePage) {
  for (int i = 0; i < detail::kSingleByteTableCount; ++i)
    if (detail::kSingleByteTables[i].CodePage == codePage) return &detail::kSingleByteTables[i];
  return nullptr;
}

// The reverse of a table's upper half: (unit, byte) pairs sorted by unit.
struct TReverseTable {
  std::vector<std::pair<char16_t, uint8_t>> Pairs;
};

const TReverseTable& ReverseOf(const detail::TSingleByteTable* table) {
  static const std::vector<TReverseTable> reverse = [] {
    std::vector<TReverseTable> all(detail::kSingleByteTableCount);
    for (int i = 0; i < detail::kSingleByteTableCount; ++i) {
      auto& pairs = all[i].Pairs;
      for (int b = 0; b < 128; ++b) {
        const char16_t u = detail::kSingleByteTables[i].Upper[b];
        if (u != kReplacement) pairs.emplace_back(u, static_cast<uint8_t>(0x80 + b));
      }
      std::sort(pairs.begin(), pairs.end());
    }
    return all;
  }();
  return reverse[table - detail::kSingleByteTables];
}

// TReversePages: a table's reverse as pages of 256 bytes, one for each high
// byte of a unit that the upper half holds (PageOf -1: no page), a byte 0
// meaning no code: one look-up a character, where the sorted pairs take a
// binary search. Where two bytes give the same unit, the lower is the
// unit's code, as in the pairs.
struct TReversePages {
  std::array<int16_t, 256> PageOf;
  std::vector<std::array<uint8_t, 256>> Pages;
};

const TReversePages& PagesOf(const detail::TSingleByteTable* table) {
  static const std::vector<TReversePages> pages = [] {
    std::vector<TReversePages> all(detail::kSingleByteTableCount);
    for (int i = 0; i < detail::kSingleByteTableCount; ++i) {
      TReversePages& t = all[i];
      t.PageOf.fill(-1);
      for (int b = 0; b < 128; ++b) {
        const char16_t u = detail::kSingleByteTables[i].Upper[b];
        if (u == kReplacement || u < 0x80) continue;
        int16_t& page = t.PageOf[u >> 8];
        if (page < 0) {
          page = static_cast<int16_t>(t.Pages.size());
          t.Pages.emplace_back();
          t.Pages.back().fill(0);
        }
        uint8_t& code = t.Pages[static_cast<size_t>(page)][u & 0xFF];
        if (code == 0) code = static_cast<uint8_t>(0x80 + b);
      }
    }
    return all;
  }();
  return pages[table - detail::kSingleByteTables];
}

namespace {
// Made while the library loads, so a fork never meets them half made.
[[maybe_unused]] const bool gCodePageAtLoad =
    (static_cast<void>(ReverseOf(detail::kSingleByteTables)), static_cast<void>(PagesOf(detail::kSingleByteTables)),
     true);
}  // namespace

// Utf8ToSingleByte: well-formed UTF-8 (every sequence shortest, no
// surrogate, nothing past U+10FFFF) in one pass; False at the first byte of
// anything else, for the caller to take the general way.
bool Utf8ToSingleByte(const detail::TSingleByteTable* table, std::string_view utf8, TBytes& out, bool& holds,
                      bool stopAtLoss) {
  const TReversePages& pages = PagesOf(table);
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const size_t n = utf8.size();
  out.resize(n);  // never more bytes than the UTF-8 has
  size_t o = 0;
  holds = true;
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out[o++] = b;
      ++i;
      continue;
    }
    uint32_t u;
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      u = (uint32_t(b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
      u = (uint32_t(b & 0x0F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      if (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4 && i + 3 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 &&
               (p[i + 3] & 0xC0) == 0x80) {
      u = (uint32_t(b & 0x07) << 18) | (uint32_t(p[i + 1] & 0x3F) << 12) | (uint32_t(p[i + 2] & 0x3F) << 6) |
          (p[i + 3] & 0x3F);
      if (u < 0x10000 || u > 0x10FFFF) return false;
      // A surrogate pair is one character the code page cannot hold: one '?'.
      out[o++] = kQuestionMark;
      holds = false;
      if (stopAtLoss) break;
      i += 4;
      continue;
    } else {
      return false;
    }
    const int16_t page = u < 0x80 ? -1 : pages.PageOf[u >> 8];
    const uint8_t code = page < 0 ? 0 : pages.Pages[static_cast<size_t>(page)][u & 0xFF];
    if (code == 0) {
      out[o++] = kQuestionMark;
      holds = false;
      if (stopAtLoss) break;
    } else {
      out[o++] = code;
    }
  }
  out.resize(o);
  return true;
}

String SingleByteToUnicode(const detail::TSingleByteTable* table, const uint8_t* bytes, size_t count) {
  String s(count, u'\0');
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    s[i] = b < 0x80 ? b : table->Upper[b - 0x80];
  }
  return s;
}

TBytes UnicodeToSingleByte(const detail::TSingleByteTable* table, const char16_t* chars, size_t count) {
  const auto& pairs = ReverseOf(table).Pairs;
  TBytes out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = chars[i];
    if (u < 0x80) {
      out.push_back(static_cast<uint8_t>(u));
      continue;
    }
    // A surrogate pair is one character the code page cannot hold: one '?'.
    if (StartsSurrogatePair(chars, i, count)) ++i;
    auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(u, uint8_t{0}));
    out.push_back(it != pairs.end() && it->first == u ? it->second : kQuestionMark);
  }
  return out;
}

// ---- multi-byte code pages through iconv ----

// Windows code page 932 defines four single bytes that glibc's CP932 leaves
// out; they are mapped here in both directions.
constexpr std::pair<uint8_t, char16_t> k932Extras[] = {
    {0x80, 0x0080}, {0xA0, 0xF8F0}, {0xFD, 0xF8F1}, {0xFE, 0xF8F2}, {0xFF, 0xF8F3}};

const char* IconvName(uint32_t codePage) {
  switch (codePage) {
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    default: return nullptr;
  }
}

constexpr int kMultiByteCount = 4;
int MultiByteIndex(uint32_t codePage) {
  switch (codePage) {
    case 932: return 0;
    case 936: return 1;
    case 949: return 2;
    case 950: return 3;
    default: return -1;
  }
}

// Converters: an iconv descriptor carries shift state, so one conversion
// at a time uses it. A conversion takes one of its code page and direction
// from the process's pool (opened when none is free) and gives it back
// after. The pool closes what it keeps when the library unloads. (No
// per-thread cache: a thread_local with a destructor keeps the library
// from being unloaded for as long as a thread that used it lives.)
class TIconvPool {
 public:
  TIconvPool() = default;
  TIconvPool(const TIconvPool&) = delete;
  TIconvPool& operator=(const TIconvPool&) = delete;
  ~TIconvPool() {
    for (auto& slot : FFree)
      for (iconv_t cd : slot) iconv_close(cd);
  }
  iconv_t Take(bool encode, uint32_t codePage) {
    const size_t slot = SlotOf(encode, codePage);
    {
      const std::lock_guard<TForkSafeMutex> lock(FLock);
      if (!FFree[slot].empty()) {
        iconv_t cd = FFree[slot].back();
        FFree[slot].pop_back();
        return cd;
      }
    }
    iconv_t cd = encode ? iconv_open(IconvName(codePage), "UTF-16LE") : iconv_open("UTF-16LE", IconvName(codePage));
    if (cd == kNone) throw EConvertError(u"Code page " + UIntToStr(codePage) + u" is not available on this system");
    return cd;
  }
  void Give(bool encode, uint32_t codePage, iconv_t cd) noexcept {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    try {
      const std::lock_guard<TForkSafeMutex> lock(FLock);
      FFree[SlotOf(encode, codePage)].push_back(cd);
      return;
    } catch (const std::bad_alloc&) {
    }
    iconv_close(cd);
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  static size_t SlotOf(bool encode, uint32_t codePage) {
    return size_t(MultiByteIndex(codePage)) + (encode ? kMultiByteCount : 0);
  }
  TForkSafeMutex FLock;  // held across fork
  std::array<std::vector<iconv_t>, 2 * kMultiByteCount> FFree;  // under FLock
};

TIconvPool gIconvPool;

// TConverter: a converter of the pool for one conversion.
class TConverter {
 public:
  TConverter(bool encode, uint32_t codePage)
      : FEncode(encode), FCodePage(codePage), FCd(gIconvPool.Take(encode, codePage)) {}
  ~TConverter() { gIconvPool.Give(FEncode, FCodePage, FCd); }
  TConverter(const TConverter&) = delete;
  TConverter& operator=(const TConverter&) = delete;
  iconv_t Get() const { return FCd; }

 private:
  const bool FEncode;
  const uint32_t FCodePage;
  const iconv_t FCd;
};

String MultiByteToUnicode(uint32_t codePage, const uint8_t* bytes, size_t count) {
  const TConverter converter(false, codePage);
  iconv_t cd = converter.Get();
  String out;
  out.reserve(count);
  char16_t buf[1024];
  char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes));
  size_t inLeft = count;
  while (inLeft > 0) {
    char* outp = reinterpret_cast<char*>(buf);
    size_t outLeft = sizeof buf;
    const size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
    const int err = r == static_cast<size_t>(-1) ? errno : 0;
    out.append(buf, (sizeof buf - outLeft) / sizeof(char16_t));
    if (err == 0 || err == E2BIG) continue;
    // EILSEQ (undefined sequence) or EINVAL (lead byte cut at the end): one
    // replacement for the offending byte, then go on after it.
    const uint8_t b = static_cast<uint8_t>(*in);
    char16_t u = kReplacement;
    if (codePage == 932)
      for (const auto& [byte, unit] : k932Extras)
        if (byte == b) u = unit;
    out.push_back(u);
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

TBytes UnicodeToMultiByte(uint32_t codePage, const char16_t* chars, size_t count) {
  const TConverter converter(true, codePage);
  iconv_t cd = converter.Get();
  TBytes out;
  out.reserve(count * 2);
  // iconv reads UTF-16LE bytes; the units are in native (little-endian) order.
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(chars));
  size_t inLeft = count * sizeof(char16_t);
  char buf[2048];
  while (inLeft > 0) {
    char* outp = buf;
    size_t outLeft = sizeof buf;
    const size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
    const int err = r == static_cast<size_t>(-1) ? errno : 0;
    out.insert(out.end(), buf, outp);
    if (err == 0 || err == E2BIG) continue;
    // A character the code page cannot hold, or an unpaired surrogate.
    const size_t at = count - inLeft / sizeof(char16_t);
    const char16_t u = chars[at];
    uint8_t b = kQuestionMark;
    if (codePage == 932)
      for (const auto& [byte, unit] : k932Extras)
        if (unit == u) b = byte;
    out.push_back(b);
    size_t skip = 1;
    if (StartsSurrogatePair(chars, at, count)) skip = 2;
    in += skip * sizeof(char16_t);
    inLeft -= skip * sizeof(char16_t);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

uint32_t CodePageOfLocale(std::string_view name) {
  // language[_territory][.codeset][@modifier]
  const size_t langEnd = std::min(name.find_first_of("_.@"), name.size());
  const std::string_view language = name.substr(0, langEnd);
  std::string_view territory;
  if (langEnd < name.size() && name[langEnd] == '_') {
    const size_t start = langEnd + 1;
    const size_t end = std::min(name.find_first_of(".@", start), name.size());
    territory = name.substr(start, end - start);
  }
  std::string_view modifier;
  if (const size_t at = name.find('@'); at != std::string_view::npos) modifier = name.substr(at + 1);

  if (language == "zh") return territory == "TW" || territory == "HK" || territory == "MO" ? 950 : 936;
  if (language == "sr" && modifier == "latin") return 1250;
  for (const auto& entry : kLanguageCodePages)
    if (language == entry.Language) return entry.CodePage;
  return 1252;
}

uint32_t GetACP() {
  static const uint32_t acp = [] {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* value = std::getenv(var);
      if (value != nullptr && *value != '\0') return CodePageOfLocale(value);
    }
    return CodePageOfLocale("");
  }();
  return acp;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gCodePageAtLoad1 = (static_cast<void>(GetACP()), true);
}  // namespace

bool IsSupportedCodePage(uint32_t codePage) { return FindTable(codePage) != nullptr || IconvName(codePage) != nullptr; }

String CodePageToUnicode(uint32_t codePage, const uint8_t* bytes, size_t count) {
  if (const auto* table = FindTable(codePage)) return SingleByteToUnicode(table, bytes, count);
  if (IconvName(codePage) == nullptr) throw ENotSupported(u"Code page " + UIntToStr(codePage) + u" is not supported");
  if (count == 0) return {};
  return MultiByteToUnicode(codePage, bytes, count);
}

TBytes UnicodeToCodePage(uint32_t codePage, const char16_t* chars, size_t count) {
  if (const auto* table = FindTable(codePage)) return UnicodeToSingleByte(table, chars, count);
  if (IconvName(codePage) == nullptr) throw ENotSupported(u"Code page " + UIntToStr(codePage) + u" is not supported");
  if (count == 0) return {};
  return UnicodeToMultiByte(codePage, chars, count);
}

TBytes Utf8ToCodePage(uint32_t codePage, std::string_view utf8, bool& Holds, bool StopAtLoss) {
  const auto* table = FindTable(codePage);
  TBytes out;
  if (table != nullptr && Utf8ToSingleByte(table, utf8, out, Holds, StopAtLoss)) return out;
  // Text that is not well formed, or a double-byte code page: the text
  // decoded (one U+FFFD a maximal bad subpart), converted, and read back.
  const String s = Utf8ToString(utf8);
  out = UnicodeToCodePage(codePage, s.data(), s.size());
  Holds = StringToUtf8(CodePageToUnicode(codePage, out.data(), out.size())) == utf8;
  return out;
}

}  // namespace jvo
