// Encoding and its four shared kinds: the library's conversions between its
// two string kinds (UTF-16 String, UTF-8 UTF8String) and byte arrays.
//
// Every 8-bit string of the library holds UTF-8; only ANSIEncoding converts
// to and from a Windows code page. Character positions (charIndex) count
// from 1, byte positions from 0.
//
// Instances are shared, immutable and live for the whole process: callers
// never create or free them (Default/ANSI/ASCII, Unicode, BigEndianUnicode,
// UTF8, GetEncoding). ASCII is the ANSI encoding, not a 7-bit one.
//
// Ranges: every index and count is checked against the string or array it
// names; a range outside raises EEncodingError (UTF8Encoding's GetBytes into
// a too short array raises the plain Exception "Invalid buffer length"), and
// nothing is written. Ill-formed text and characters a code page cannot hold
// never raise (see code_page.h and utf8_buffers.h for the substitutions).
#pragma once

#include <cstdint>

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

JVO_SIMPLE_EXCEPTION(EEncodingError, Exception)

class Encoding {
 public:
  Encoding() = default;
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;
  virtual ~Encoding() = default;

  // GetBytes of an 8-bit (UTF-8) string: the whole text, or charCount chars
  // from charIndex written into bytes from byteIndex (returns the bytes
  // written; what a "char" is depends on the encoding, see each class).
  virtual TBytes GetBytes(const UTF8String& chars) const = 0;
  virtual int GetBytes(const UTF8String& chars, int charIndex, int charCount, TBytes& bytes,
                       int byteIndex) const = 0;
  // GetBytes of a UTF-16 string; charIndex and charCount count UTF-16 units.
  virtual TBytes GetBytes(StringView chars) const = 0;
  virtual int GetBytes(StringView chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const = 0;
  // GetAnsiString: decoded text as UTF-8; GetWideString: as UTF-16. The
  // whole-array forms are the ranged forms over [0, size).
  UTF8String GetAnsiString(const TBytes& bytes) const {
    return GetAnsiString(bytes, 0, static_cast<int>(bytes.size()));
  }
  virtual UTF8String GetAnsiString(const TBytes& bytes, int index, int count) const = 0;
  String GetWideString(const TBytes& bytes) const { return GetWideString(bytes, 0, static_cast<int>(bytes.size())); }
  virtual String GetWideString(const TBytes& bytes, int index, int count) const = 0;
  virtual int GetMaxByteCount(int charCount) const { return charCount; }
  virtual int GetMaxCharCount(int byteCount) const { return byteCount; }

  String GetString(const TBytes& bytes) const { return GetWideString(bytes); }
  String GetString(const TBytes& bytes, int index, int count) const { return GetWideString(bytes, index, count); }

  // The shared instances.
  static const Encoding* Default();
  static const Encoding* ANSI() { return Default(); }
  static const Encoding* ASCII() { return Default(); }
  static const Encoding* Unicode();
  static const Encoding* BigEndianUnicode();
  static const Encoding* UTF8();
  // GetEncoding: 1200 Unicode, 1201 BigEndianUnicode, 65001 UTF8; a Windows
  // code page of code_page.h (874, 1250-1258, 932, 936, 949, 950) its shared
  // ANSIEncoding (Default itself for the process code page); every other
  // value, 0 included, Default. No value is refused.
  static const Encoding* GetEncoding(uint32_t codepage);

  // Convert: bytes[index, index + count) decoded by srcEncoding and encoded
  // by dstEncoding; with the same instance on both sides, a copy of the range
  // clipped to the array.
  static TBytes Convert(const Encoding* srcEncoding, const Encoding* dstEncoding, const TBytes& bytes);
  static TBytes Convert(const Encoding* srcEncoding, const Encoding* dstEncoding, const TBytes& bytes, int index,
                        int count);
};

// ANSIEncoding: a Windows code page (the process ANSI code page for the
// shared Default instance). Chars of the 8-bit GetBytes are UTF-16 units of
// the decoded text. GetMaxByteCount is charCount even for double-byte code
// pages (as for every ANSI encoding).
class ANSIEncoding : public Encoding {
 public:
  explicit ANSIEncoding(uint32_t codePage) : FCodePage(codePage) {}
  uint32_t CodePage() const { return FCodePage; }

  TBytes GetBytes(const UTF8String& chars) const override;
  int GetBytes(const UTF8String& chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  TBytes GetBytes(StringView chars) const override;
  int GetBytes(StringView chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  using Encoding::GetAnsiString;
  using Encoding::GetWideString;
  UTF8String GetAnsiString(const TBytes& bytes, int index, int count) const override;
  String GetWideString(const TBytes& bytes, int index, int count) const override;

 private:
  uint32_t FCodePage;
};

// UnicodeEncoding: UTF-16 little-endian, no byte-order mark; two bytes per
// unit, units copied as they are (unpaired surrogates included). Decoding
// drops an odd last byte.
class UnicodeEncoding : public Encoding {
 public:
  TBytes GetBytes(const UTF8String& chars) const override;
  int GetBytes(const UTF8String& chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  TBytes GetBytes(StringView chars) const override;
  int GetBytes(StringView chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  using Encoding::GetAnsiString;
  using Encoding::GetWideString;
  UTF8String GetAnsiString(const TBytes& bytes, int index, int count) const override;
  String GetWideString(const TBytes& bytes, int index, int count) const override;
  int GetMaxByteCount(int charCount) const override { return charCount * 2; }
  int GetMaxCharCount(int byteCount) const override { return byteCount / 2; }
};

// BigEndianUnicodeEncoding: UTF-16 big-endian. Decoding yields count / 2
// units and stops copying after the first zero unit: every unit after an
// embedded zero unit is a zero unit ("00 41 00 00 00 42" gives A, 0, 0).
class BigEndianUnicodeEncoding : public UnicodeEncoding {
 public:
  using UnicodeEncoding::GetBytes;
  using UnicodeEncoding::GetWideString;
  int GetBytes(StringView chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  String GetWideString(const TBytes& bytes, int index, int count) const override;
};

// UTF8Encoding: UTF-8 without byte-order mark. 8-bit strings pass through
// unchanged (chars of the 8-bit GetBytes are bytes).
class UTF8Encoding : public Encoding {
 public:
  TBytes GetBytes(const UTF8String& chars) const override;
  int GetBytes(const UTF8String& chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  TBytes GetBytes(StringView chars) const override;
  // GetBytes into an array: the units [charIndex, charIndex + charCount)
  // clipped to the string are encoded; "Invalid buffer length" when they do
  // not fit from byteIndex.
  int GetBytes(StringView chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  using Encoding::GetAnsiString;
  using Encoding::GetWideString;
  UTF8String GetAnsiString(const TBytes& bytes, int index, int count) const override;
  String GetWideString(const TBytes& bytes, int index, int count) const override;
  int GetMaxByteCount(int charCount) const override { return charCount * 3; }
};

}  // namespace jvo
