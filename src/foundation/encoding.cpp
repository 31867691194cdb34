/*
 * Converts text between UTF-16, UTF-8 and byte arrays in Windows code pages, UTF-16 of either byte
 * order, or UTF-8. Callers get pointers into one shared set of encoders, built while the library
 * loads or at an earlier first use. Ranged conversions test their indexes and counts before a byte
 * of the destination is written. The big-endian kind reuses the little-endian code and swaps
 * bytes. Converting between two different encoders decodes to UTF-16 with one and encodes with the
 * other.
 */
#include "foundation/encoding.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/code_page.h"
#include "foundation/utf8_buffers.h"
#include "rtl/fork_locks.h"

namespace jvo {

namespace {

[[noreturn]] void RaiseCharIndex(int index) {
  throw EEncodingError(u"Character index out of bounds (" + IntToStr(index) + u")");
}
[[noreturn]] void RaiseByteIndex(int index) {
  throw EEncodingError(u"Byte index out of bounds (" + IntToStr(index) + u")");
}
[[noreturn]] void RaiseCount(int count) { throw EEncodingError(u"Invalid count (" + IntToStr(count) + u")"); }
[[noreturn]] void RaiseDestinationTooShort() { throw EEncodingError(u"Destination array is too short"); }

// CheckChars: charIndex (from 1) and charCount name units inside a text of
// length units.
void CheckChars(int charIndex, int charCount, size_t length) {
  // The sign test comes first because the casts below would turn a negative count into a huge one.
  // Position length + 1 is accepted, but only with a count of 0. For length 5, index 4 with count
  // 2 gives 3 + 2 = 5 and passes, while count 3 gives 6 and raises.
  if (charCount < 0) RaiseCount(charCount);
  if (charIndex < 1 || static_cast<size_t>(charIndex) > length + 1) RaiseCharIndex(charIndex);
  if (static_cast<uint64_t>(charIndex) - 1 + static_cast<uint64_t>(charCount) > length) RaiseCount(charCount);
}

// CheckBytes: index (from 0) and count name bytes inside an array.
void CheckBytes(int index, int count, size_t size) {
  if (count < 0) RaiseCount(count);
  if (index < 0 || static_cast<size_t>(index) > size) RaiseByteIndex(index);
  if (static_cast<uint64_t>(index) + static_cast<uint64_t>(count) > size) RaiseCount(count);
}

// CopyInto: n bytes into bytes[byteIndex...], which must hold them.
int CopyInto(const uint8_t* src, size_t n, TBytes& bytes, int byteIndex) {
  if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size()) RaiseByteIndex(byteIndex);
  // The subtraction cannot wrap because byteIndex was checked against the size just above.
  if (bytes.size() - static_cast<size_t>(byteIndex) < n) RaiseDestinationTooShort();
  if (n > 0) std::memcpy(bytes.data() + byteIndex, src, n);
  return static_cast<int>(n);
}

// The supported Windows code pages, one shared ANSIEncoding each.
constexpr std::array<uint32_t, 16> kCodePages = {437,  850,  874,  1250, 1251, 1252, 1253, 1254,
                                                 1255, 1256, 1257, 1258, 932,  936,  949,  950};

struct TSharedEncodings {
  // Created in this order: ANSI, UTF-16 LE, UTF-16 BE, UTF-8.
  ANSIEncoding Ansi{GetACP()};
  UnicodeEncoding Unicode;
  BigEndianUnicodeEncoding BigEndianUnicode;
  UTF8Encoding Utf8;
  // Entry i serves kCodePages[i]. Owned has a pointer only for the entries allocated here, so the
  // destructor does not free Ansi, which is a member.
  std::array<const ANSIEncoding*, kCodePages.size()> ByCodePage{};
  std::array<ANSIEncoding*, kCodePages.size()> Owned{};

  TSharedEncodings() {
    for (size_t i = 0; i < kCodePages.size(); ++i) {
      // Reusing Ansi makes GetEncoding of the process code page return the same pointer as
      // Default, and Convert decides by pointer whether it can just copy.
      if (kCodePages[i] == Ansi.CodePage()) {
        ByCodePage[i] = &Ansi;
      } else {
        Owned[i] = new ANSIEncoding(kCodePages[i]);
        ByCodePage[i] = Owned[i];
      }
    }
  }
  ~TSharedEncodings() {
    for (ANSIEncoding* e : Owned) delete e;
  }
};

// Lets FreeSharedEncodings reach the set. The null is a constant initialiser, in place before any
// dynamic initialisation, so it cannot overwrite a set that another static initialiser had already
// built.
const TSharedEncodings* gShared = nullptr;

// Built on first use (thread-safe) and freed only after every static
// destructor of the library ran (code run while the library unloads or the
// process exits may still convert text).
const TSharedEncodings& Shared() {
  static const TSharedEncodings* shared = gShared = new TSharedEncodings;
  return *shared;
}

// Built while the library loads, as every unit's initialisation runs.
[[maybe_unused]] const TSharedEncodings& gLoadTimeInit = Shared();

[[gnu::destructor(102)]] void FreeSharedEncodings() {
  if (LeaveStateAtEnd()) return;  // a call still inside may convert text with them
  delete gShared;
  gShared = nullptr;
}

}  // namespace

// ---- Encoding ----

const Encoding* Encoding::Default() { return &Shared().Ansi; }
const Encoding* Encoding::Unicode() { return &Shared().Unicode; }
const Encoding* Encoding::BigEndianUnicode() { return &Shared().BigEndianUnicode; }
const Encoding* Encoding::UTF8() { return &Shared().Utf8; }

const Encoding* Encoding::GetEncoding(uint32_t codepage) {
  switch (codepage) {
    case 1200: return Unicode();
    case 1201: return BigEndianUnicode();
    case 65001: return UTF8();
    default: break;
  }
  // The table also serves 437 and 850.
  for (size_t i = 0; i < kCodePages.size(); ++i)
    if (kCodePages[i] == codepage) return Shared().ByCodePage[i];
  return Default();
}

TBytes Encoding::Convert(const Encoding* srcEncoding, const Encoding* dstEncoding, const TBytes& bytes) {
  return Convert(srcEncoding, dstEncoding, bytes, 0, static_cast<int>(bytes.size()));
}

TBytes Encoding::Convert(const Encoding* srcEncoding, const Encoding* dstEncoding, const TBytes& bytes, int index,
                         int count) {
  // The same instance means no decoding, so ill-formed bytes survive and a bad range is clipped
  // instead of raising. With 4 bytes, index 2 and count 10 give start 2 and n 2; a negative index
  // counts as 0 and does not shorten count.
  if (srcEncoding == dstEncoding) {
    const size_t start = std::min<size_t>(index > 0 ? static_cast<size_t>(index) : 0, bytes.size());
    const size_t n = std::min<size_t>(count > 0 ? static_cast<size_t>(count) : 0, bytes.size() - start);
    return TBytes(bytes.begin() + start, bytes.begin() + start + n);
  }
  return dstEncoding->GetBytes(srcEncoding->GetWideString(bytes, index, count));
}

// ---- ANSIEncoding ----

TBytes ANSIEncoding::GetBytes(const UTF8String& chars) const {
  const String s = Utf8ToUnicodeString(chars);
  return UnicodeToCodePage(FCodePage, s.data(), s.size());
}

int ANSIEncoding::GetBytes(const UTF8String& chars, int charIndex, int charCount, TBytes& bytes,
                           int byteIndex) const {
  // Returns before the checks, so a bad charIndex or byteIndex goes unreported when no chars are
  // asked for.
  if (charCount < 1) return 0;
  // The whole text is decoded first because charIndex counts UTF-16 units, not UTF-8 bytes: in
  // "aé", index 2 with count 1 picks the é, though it takes two bytes in UTF-8.
  const String s = Utf8ToUnicodeString(chars);
  CheckChars(charIndex, charCount, s.size());
  // The byte count is known only after conversion, as a double-byte code page may need two bytes
  // for a unit. Hence the temporary array, which CopyInto then copies or refuses as a whole.
  const TBytes b = UnicodeToCodePage(FCodePage, s.data() + charIndex - 1, static_cast<size_t>(charCount));
  return CopyInto(b.data(), b.size(), bytes, byteIndex);
}

// The UTF-16 forms convert directly; going through UTF-8 first, as the 8-bit
// forms do, gives the same bytes (an unpaired surrogate becomes U+FFFD there
// and '?' here, which is what U+FFFD becomes in every code page).
TBytes ANSIEncoding::GetBytes(StringView chars) const { return UnicodeToCodePage(FCodePage, chars.data(), chars.size()); }

int ANSIEncoding::GetBytes(StringView chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const {
  if (charCount < 1) return 0;
  CheckChars(charIndex, charCount, chars.size());
  const TBytes b = UnicodeToCodePage(FCodePage, chars.data() + charIndex - 1, static_cast<size_t>(charCount));
  return CopyInto(b.data(), b.size(), bytes, byteIndex);
}

UTF8String ANSIEncoding::GetAnsiString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  return UnicodeToUtf8String(GetWideString(bytes, index, count));
}

String ANSIEncoding::GetWideString(const TBytes& bytes, int index, int count) const {
  // An empty request succeeds whatever index is.
  if (count == 0) return {};
  CheckBytes(index, count, bytes.size());
  return CodePageToUnicode(FCodePage, bytes.data() + index, static_cast<size_t>(count));
}

// ---- UnicodeEncoding ----

TBytes UnicodeEncoding::GetBytes(const UTF8String& chars) const { return GetBytes(Utf8ToUnicodeString(chars)); }

int UnicodeEncoding::GetBytes(const UTF8String& chars, int charIndex, int charCount, TBytes& bytes,
                              int byteIndex) const {
  return GetBytes(Utf8ToUnicodeString(chars), charIndex, charCount, bytes, byteIndex);
}

TBytes UnicodeEncoding::GetBytes(StringView chars) const {
  TBytes bytes(chars.size() * 2);
  // A virtual call: on a BigEndianUnicodeEncoding it reaches the override there, so this method
  // yields the right byte order for both kinds.
  if (!chars.empty()) GetBytes(chars, 1, static_cast<int>(chars.size()), bytes, 0);
  return bytes;
}

int UnicodeEncoding::GetBytes(StringView chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const {
  if (charCount <= 0) return 0;
  CheckChars(charIndex, charCount, chars.size());
  if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size()) RaiseByteIndex(byteIndex);
  // Dividing the room by 2 counts whole units: 5 free bytes hold 2. It also avoids doubling
  // charCount, which could overflow an int.
  if ((bytes.size() - static_cast<size_t>(byteIndex)) / 2 < static_cast<size_t>(charCount))
    RaiseDestinationTooShort();
  uint8_t* out = bytes.data() + byteIndex;
  for (int i = 0; i < charCount; ++i) {
    const char16_t u = chars[charIndex - 1 + i];
    out[2 * i] = static_cast<uint8_t>(u);
    out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return 2 * charCount;
}

UTF8String UnicodeEncoding::GetAnsiString(const TBytes& bytes, int index, int count) const {
  // Virtual as well, so the big-endian kind inherits this method and still decodes with its own
  // GetWideString.
  return UnicodeToUtf8String(GetWideString(bytes, index, count));
}

String UnicodeEncoding::GetWideString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  CheckBytes(index, count, bytes.size());
  // A count of 5 gives 2 units, and the loop below runs over units, so the odd last byte is not
  // read.
  String s(static_cast<size_t>(count / 2), u'\0');
  const uint8_t* in = bytes.data() + index;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(in[2 * i] | (in[2 * i + 1] << 8));
  return s;
}

// ---- BigEndianUnicodeEncoding ----

int BigEndianUnicodeEncoding::GetBytes(StringView chars, int charIndex, int charCount, TBytes& bytes,
                                       int byteIndex) const {
  // The qualified name bypasses virtual dispatch; a plain call would come back here without end.
  // The checks happen in there, and a result of 0 skips the loop, so an unchecked byteIndex is not
  // used.
  const int written = UnicodeEncoding::GetBytes(chars, charIndex, charCount, bytes, byteIndex);
  for (int i = 0; i < written; i += 2) std::swap(bytes[byteIndex + i], bytes[byteIndex + i + 1]);
  return written;
}

String BigEndianUnicodeEncoding::GetWideString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  CheckBytes(index, count, bytes.size());
  // Zero-filled, so stopping early leaves zero units behind. An odd last byte is not copied, and
  // the little-endian decoder drops its place.
  TBytes swapped(static_cast<size_t>(count), 0);
  const uint8_t* in = bytes.data() + index;
  for (int i = 0; i + 1 < count; i += 2) {
    swapped[i] = in[i + 1];
    swapped[i + 1] = in[i];
    if (in[i] == 0 && in[i + 1] == 0) break;  // the rest stays zero units
  }
  return UnicodeEncoding::GetWideString(swapped, 0, count);
}

// ---- UTF8Encoding ----

TBytes UTF8Encoding::GetBytes(const UTF8String& chars) const { return TBytes(chars.begin(), chars.end()); }

int UTF8Encoding::GetBytes(const UTF8String& chars, int charIndex, int charCount, TBytes& bytes,
                           int byteIndex) const {
  if (charCount <= 0) return 0;
  CheckChars(charIndex, charCount, chars.size());
  // Positions are bytes here, so a range can begin or end inside a multi-byte character, and that
  // part is copied as it is.
  return CopyInto(reinterpret_cast<const uint8_t*>(chars.data()) + charIndex - 1, static_cast<size_t>(charCount),
                  bytes, byteIndex);
}

TBytes UTF8Encoding::GetBytes(StringView chars) const {
  const UTF8String s = UnicodeToUtf8String(chars);
  return TBytes(s.begin(), s.end());
}

int UTF8Encoding::GetBytes(StringView chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const {
  // The range is clipped to the text.
  const size_t start = std::min<size_t>(charIndex > 1 ? static_cast<size_t>(charIndex) - 1 : 0, chars.size());
  // An index below 1 was taken as 1 without shortening charCount. For 5 units, index 4 and count
  // 10 give start 3 and n 2.
  const size_t n = std::min<size_t>(charCount > 0 ? static_cast<size_t>(charCount) : 0, chars.size() - start);
  const UTF8String s = UnicodeToUtf8String(chars.substr(start, n));
  // Unlike the other ranged forms, this one tests byteIndex even when there is nothing to write,
  // so a negative one raises for an empty text too.
  if (byteIndex < 0 || static_cast<uint64_t>(byteIndex) + s.size() > bytes.size())
    throw Exception(u"Invalid buffer length");
  if (!s.empty()) std::memcpy(bytes.data() + byteIndex, s.data(), s.size());
  return static_cast<int>(s.size());
}

UTF8String UTF8Encoding::GetAnsiString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  CheckBytes(index, count, bytes.size());
  // The bytes are taken over without validation, so ill-formed UTF-8 stays in the result.
  return UTF8String(reinterpret_cast<const char*>(bytes.data()) + index, static_cast<size_t>(count));
}

String UTF8Encoding::GetWideString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  CheckBytes(index, count, bytes.size());
  return Utf8ToUnicodeString(std::string_view(reinterpret_cast<const char*>(bytes.data()) + index,
                                              static_cast<size_t>(count)));
}

}  // namespace jvo
