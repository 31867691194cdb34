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
//
// ReadNameValue reads a value element as OpenSSL's name reader reads it:
// a constructed string is the concatenation of its chunks (chunks of any
// tag, nested at most kMaxStringNesting deep, as ASN1_MAX_STRING_NEST),
// a value of a universal tag that no string type has (ObjectDescriptor,
// REAL, RELATIVE-OID, ...) keeps that tag and its bytes, a BIT STRING
// keeps its count of unused bits with those bits cleared (OpenSSL's
// c2i_ASN1_BIT_STRING), a SEQUENCE is its whole element, header and all
// (OpenSSL keeps the element as it came and writes it back so); and it says
// whether OpenSSL reads the value at all (it refuses the types outside
// its directory-string set: GeneralString, GraphicString,
// VideotexString, VisibleString, OCTET STRING, any tag of another class,
// and strings whose bytes are not of their type).
#include "pki/x509_name.h"

#include <algorithm>

namespace jvo {

namespace {

constexpr uint8_t kUtf8StringTag = 0x0C;
// The depth of chunks in chunks of a constructed string read, and the
// chunks read in all: OpenSSL reads five levels below the string itself.
constexpr int kMaxStringNesting = 5;
constexpr size_t kMaxStringChunks = 4096;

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

// Fold: the folded form of the characters Data[0, Size) of the string
// type t into Out (tag byte, UTF-8), or false when the bytes are not what
// the type says.
bool Fold(TASN1DataType t, const uint8_t* Data, size_t Size, TBytes& Out) {
  Out.resize(1 + 2 * Size);
  uint8_t* const first = Out.data() + 1;
  Out[0] = kUtf8StringTag;
  uint8_t* end = ToUtf8(t, Data, Size, first);
  if (end == nullptr) return false;
  // Blanks at the ends dropped, inner runs made one space, ASCII letters
  // folded, in place (the text never grows).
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
  return true;
}

// Own: a value as it is, under the tag byte Tag. A folded value always
// stands under the UTF8String's tag with UTF-8 bytes, so none equals this
// one: its tag is another, or (a broken UTF8String) its bytes are no UTF-8.
void Own(uint8_t Tag, const uint8_t* Data, size_t Size, TBytes& Out) {
  Out.resize(1 + Size);
  Out[0] = Tag;
  std::copy(Data, Data + Size, Out.begin() + 1);
}

// BitStringForm: a BIT STRING of Unused unused bits and the octets
// Data[0, Size) as OpenSSL keeps it in its canonical name: the count and
// the octets with the unused bits of the last one cleared (the count
// written 0 when there is no octet), under the BIT STRING's tag byte.
void BitStringForm(uint8_t Unused, const uint8_t* Data, size_t Size, TBytes& Out) {
  Out.resize(2 + Size);
  Out[0] = 0x03;
  Out[1] = Size == 0 ? 0 : Unused;
  std::copy(Data, Data + Size, Out.begin() + 2);
  if (Size != 0) Out.back() = static_cast<uint8_t>(Out.back() & (0xFF << Unused));
}

// The universal tag numbers OpenSSL's name reader takes (B_ASN1_PRINTABLE:
// its string types, BIT STRING, SEQUENCE and the tags no type has); of
// the others it reads none.
bool ReadByOpenSsl(uint8_t Number) {
  switch (Number) {
    case 3: case 7: case 8: case 9: case 11: case 12: case 13: case 14: case 15: case 16: case 18: case 19:
    case 20: case 22: case 28: case 29: case 30:
      return true;
    default:
      return false;
  }
}

// THeader: the header of the element at Data[Pos, End): tag, content
// start, content length (definite) or indefinite.
struct THeader {
  uint8_t Tag = 0;
  bool Indefinite = false;
  size_t Content = 0;
  size_t Length = 0;
};

bool ReadHeader(const uint8_t* Data, size_t Pos, size_t End, THeader& h) {
  if (End - Pos < 2 || (Data[Pos] & 0x1F) == 0x1F) return false;  // no high tag numbers
  h.Tag = Data[Pos];
  size_t p = Pos + 2;
  const uint8_t lb = Data[Pos + 1];
  h.Indefinite = lb == 0x80;
  h.Length = 0;
  if (lb > 0x80) {
    const size_t n = lb & 0x7Fu;
    if (n > sizeof(size_t) || End - p < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (h.Length >> (8 * sizeof(size_t) - 8) != 0) return false;
      h.Length = h.Length << 8 | Data[p + i];
    }
    p += n;
    // OpenSSL's reader wants an octet after the octets of a long form: an
    // empty element so written at the end of what holds it is not loaded.
    if (p == End) return false;
  } else if (lb < 0x80) {
    h.Length = lb;
  }
  if (h.Indefinite && (h.Tag & 0x20) == 0) return false;  // a primitive needs a definite length
  if (!h.Indefinite && h.Length > End - p) return false;
  h.Content = p;
  return true;
}

// TCollector: the chunks of a constructed string appended, as OpenSSL's
// asn1_collect takes them (any tag, constructed chunks nested, indefinite
// lengths ended by end-of-contents), within bounds of depth and count.
struct TCollector {
  const uint8_t* Data;
  TBytes& Out;
  size_t Chunks = 0;

  // Collect: the chunks in [Pos, End) at Depth; Used receives the bytes
  // read (up to and including the end-of-contents when Indefinite).
  bool Collect(size_t Pos, size_t End, bool Indefinite, int Depth, size_t& Used) {
    const size_t start = Pos;
    while (Pos < End) {
      if (End - Pos >= 2 && Data[Pos] == 0 && Data[Pos + 1] == 0) {
        if (!Indefinite) return false;  // an end-of-contents where none may stand
        Used = Pos + 2 - start;
        return true;
      }
      THeader h;
      if (!ReadHeader(Data, Pos, End, h) || ++Chunks > kMaxStringChunks) return false;
      if (h.Tag & 0x20) {
        if (Depth >= kMaxStringNesting) return false;
        size_t used = 0;
        const size_t end = h.Indefinite ? End : h.Content + h.Length;
        if (!Collect(h.Content, end, h.Indefinite, Depth + 1, used)) return false;
        if (!h.Indefinite && used != h.Length) return false;
        Pos = h.Content + used;
      } else {
        Out.insert(Out.end(), Data + h.Content, Data + h.Content + h.Length);
        Pos = h.Content + h.Length;
      }
    }
    if (Indefinite) return false;  // no end-of-contents
    Used = Pos - start;
    return true;
  }
};

}  // namespace

bool CanonicalNameValue(TASN1DataType DataType, const uint8_t* Data, size_t Size, TBytes& Out) {
  if (DataType == dtBit) {
    // Octets written whole: no unused bits.
    BitStringForm(0, Data, Size, Out);
    return true;
  }
  if (Folded(DataType)) {
    if (Fold(DataType, Data, Size, Out)) return DataType != dtVisibleStr;
  }
  Own(ASN1TypeTag(DataType), Data, Size, Out);
  const uint8_t tag = ASN1TypeTag(DataType);
  return tag < 0x1F && ReadByOpenSsl(tag) && !Folded(DataType);
}

TBytes CanonicalNameValue(TASN1DataType DataType, const TBytes& Value) {
  TBytes r;
  CanonicalNameValue(DataType, Value.data(), Value.size(), r);
  return r;
}

bool ReadNameValue(const uint8_t* Element, size_t Size, TNameValue& Out) {
  Out.Tag = 0;
  Out.Value.clear();
  THeader h;
  size_t end = 0;
  if (!ReadHeader(Element, 0, Size, h)) {
    // Not one element: its bytes, under no tag any value has.
    Out.Type = dtUnknown;
    Out.Value.assign(Element, Element + Size);
    Own(0x3F, Element, Size, Out.Canonical);
    return false;
  }
  end = h.Indefinite ? Size : h.Content + h.Length;
  const uint8_t number = h.Tag & 0x1F;
  const bool universal = (h.Tag & 0xC0) == 0;
  // The type the ANY reader gives it, and the content as it stands.
  Out.Type = ASN1AnyType(h.Tag);
  Out.Value.assign(Element + h.Content, Element + end);
  const bool constructed = (h.Tag & 0x20) != 0;
  if (universal && constructed && number == 16) {
    // A SEQUENCE: OpenSSL keeps the whole element, its own header in the
    // length form it came in (long, indefinite), and compares those bytes.
    Own(h.Tag, Element, end, Out.Canonical);
    return true;
  }
  if (!universal || (constructed && number == 17) || (!constructed && number == 16)) {
    // Another class, a SET, or a SEQUENCE that is not constructed.
    Own(h.Tag, Out.Value.data(), Out.Value.size(), Out.Canonical);
    return false;
  }
  if (constructed) {
    TBytes chunks;
    TCollector c{Element, chunks};
    size_t used = 0;
    if (!c.Collect(h.Content, end, h.Indefinite, 0, used) || h.Content + used != end) {
      Own(h.Tag, Out.Value.data(), Out.Value.size(), Out.Canonical);
      return false;
    }
    Out.Value = std::move(chunks);
  }
  Out.Tag = number;
  const TASN1DataType t = ASN1TypeByTag(number);
  if (t == dtUnknown || t == dtAny) {
    // A universal tag that no type of the reader has: its own tag and
    // bytes (the ANY reader shows it as a PrintableString).
    Out.Type = dtPrintableStr;
    Own(number, Out.Value.data(), Out.Value.size(), Out.Canonical);
    return ReadByOpenSsl(number);
  }
  Out.Type = t;
  if (t == dtBit) {
    // The octet of unused bits first (of the chunks joined, for a BIT
    // STRING in chunks): OpenSSL refuses a value without it or with a count
    // past 7.
    if (Out.Value.empty() || Out.Value[0] > 7) {
      Own(number, Out.Value.data(), Out.Value.size(), Out.Canonical);
      return false;
    }
    const uint8_t unused = Out.Value[0];
    Out.Value.erase(Out.Value.begin());
    BitStringForm(unused, Out.Value.data(), Out.Value.size(), Out.Canonical);
    return true;
  }
  return CanonicalNameValue(t, Out.Value.data(), Out.Value.size(), Out.Canonical);
}

bool NameValueUtf8(uint8_t Tag, const TBytes& Value, std::string& Out) {
  TASN1DataType t;
  switch (Tag) {
    case 12: t = dtUtf8Str; break;
    case 18: t = dtNumericStr; break;
    case 19: t = dtPrintableStr; break;
    case 20: t = dtTeletexStr; break;
    case 22: t = dtIA5Str; break;
    case 26: t = dtVisibleStr; break;
    case 28: t = dtUniversalStr; break;
    case 30: t = dtBmpStr; break;
    default: return false;
  }
  Out.resize(2 * Value.size());
  uint8_t* const first = reinterpret_cast<uint8_t*>(Out.data());
  uint8_t* end = ToUtf8(t, Value.data(), Value.size(), first);
  if (end == nullptr) return false;
  Out.resize(static_cast<size_t>(end - first));
  return true;
}

}  // namespace jvo
