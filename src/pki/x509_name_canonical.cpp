// CanonicalNameValue: the form in which the attribute values of names are
// compared. RFC 5280 section 7.1 matches two attributes when their types
// are the same and their values match after string preparation, with
// insignificant space handled; this is the preparation OpenSSL applies in
// its canonical name encoding (the one X509_NAME_cmp, its store lookups
// and its directoryName constraints compare), so that a chain this library
// builds is the one `openssl verify` builds:
// - the strings of the directory-string family and their kin (UTF8String,
//   BMPString, UniversalString, PrintableString, TeletexString, IA5String,
//   VisibleString) become UTF-8 (a one-byte string's bytes read as
//   Latin-1), all of one type;
// - blanks (space, tab, CR, LF, VT, FF) at either end go, and a run of
//   them inside becomes one space;
// - ASCII letters are folded to lower case; other characters stay as they
//   are.
// Values of every other type (NumericString, GeneralString, ...) compare
// as their type and bytes, as do strings that are not what their type
// says (broken UTF-8, a surrogate, a BMPString of odd length), which
// OpenSSL refuses to read at all: such a value equals only itself.
#include "pki/x509_name.h"

#include <algorithm>

namespace jvo {

namespace {

constexpr uint8_t kUtf8StringTag = 0x0C;

bool Folded(TASN1DataType t) {
  switch (t) {
    case dtUtf8Str:
    case dtBmpStr:
    case dtUniversalStr:
    case dtPrintableStr:
    case dtTeletexStr:
    case dtIA5Str:
    case dtVisibleStr: return true;
    default: return false;
  }
}

bool IsBlank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool ValidCodePoint(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// PutUtf8: c in UTF-8 at p; the position after it.
uint8_t* PutUtf8(uint8_t* p, uint32_t c) {
  if (c < 0x80) {
    *p++ = static_cast<uint8_t>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<uint8_t>(0xC0 | c >> 6);
    *p++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<uint8_t>(0xE0 | c >> 12);
    *p++ = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
    *p++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<uint8_t>(0xF0 | c >> 18);
    *p++ = static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F));
    *p++ = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
    *p++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  }
  return p;
}

// Utf8Length: the length of the well-formed UTF-8 sequence at p (at most
// n bytes: no overlong form, no surrogate, nothing past U+10FFFF), or 0.
size_t Utf8Length(const uint8_t* p, size_t n) {
  const uint8_t b = p[0];
  size_t len;
  uint32_t c, least;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1Fu, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0Fu, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = c << 6 | (p[i] & 0x3Fu);
  }
  return c >= least && ValidCodePoint(c) ? len : 0;
}

// ToUtf8: the characters of the string Data[0, Size) of type t written in
// UTF-8 at Out, which has room for 2 * Size bytes (the most a one-byte
// string takes); the end of what was written, or null when the bytes are
// not what the type says.
uint8_t* ToUtf8(TASN1DataType t, const uint8_t* Data, size_t Size, uint8_t* Out) {
  switch (t) {
    case dtUtf8Str:
      for (size_t i = 0; i < Size;) {
        const size_t len = Data[i] < 0x80 ? 1 : Utf8Length(Data + i, Size - i);
        if (len == 0) return nullptr;
        i += len;
      }
      std::copy(Data, Data + Size, Out);
      return Out + Size;
    case dtBmpStr:  // UCS-2, big-endian: at most 3 bytes of UTF-8 for 2
      if (Size % 2 != 0) return nullptr;
      for (size_t i = 0; i < Size; i += 2) {
        const uint32_t c = uint32_t(Data[i]) << 8 | Data[i + 1];
        if (!ValidCodePoint(c)) return nullptr;
        Out = PutUtf8(Out, c);
      }
      return Out;
    case dtUniversalStr:  // UCS-4, big-endian: at most 4 bytes for 4
      if (Size % 4 != 0) return nullptr;
      for (size_t i = 0; i < Size; i += 4) {
        const uint32_t c = uint32_t(Data[i]) << 24 | uint32_t(Data[i + 1]) << 16 | uint32_t(Data[i + 2]) << 8 |
                           Data[i + 3];
        if (!ValidCodePoint(c)) return nullptr;
        Out = PutUtf8(Out, c);
      }
      return Out;
    default:  // one character a byte: at most 2 bytes for 1
      for (size_t i = 0; i < Size; ++i) Out = PutUtf8(Out, Data[i]);
      return Out;
  }
}

}  // namespace

void CanonicalNameValue(TASN1DataType DataType, const uint8_t* Data, size_t Size, TBytes& Out) {
  if (Folded(DataType)) {
    Out.resize(1 + 2 * Size);
    uint8_t* const first = Out.data() + 1;
    Out[0] = kUtf8StringTag;
    if (uint8_t* end = ToUtf8(DataType, Data, Size, first)) {
      // Blanks at the ends dropped, inner runs made one space, ASCII
      // letters folded, in place (the text never grows).
      const uint8_t* from = first;
      while (from < end && IsBlank(*from)) ++from;
      while (end > from && IsBlank(end[-1])) --end;
      uint8_t* to = first;
      while (from < end) {
        const uint8_t c = *from++;
        if (IsBlank(c)) {
          *to++ = ' ';
          while (IsBlank(*from)) ++from;  // stops at the last byte, no blank
        } else {
          *to++ = c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c;
        }
      }
      Out.resize(static_cast<size_t>(to - Out.data()));
      return;
    }
  }
  // As it is, under its own tag. A folded value always stands under the
  // UTF8String's tag with UTF-8 bytes, so none equals this one: its tag is
  // another, or (a broken UTF8String) its bytes are no UTF-8.
  Out.resize(1 + Size);
  Out[0] = ASN1TypeTag(DataType);
  std::copy(Data, Data + Size, Out.begin() + 1);
}

TBytes CanonicalNameValue(TASN1DataType DataType, const TBytes& Value) {
  TBytes r;
  CanonicalNameValue(DataType, Value.data(), Value.size(), r);
  return r;
}

}  // namespace jvo
