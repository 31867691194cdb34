/*
 * Turns the wire bytes of column and parameter values first into buffers and then into Variants.
 * ReadColumnValue and ReadPLPPieces take one value's framing and payload from a forward-only
 * TTDSValueSource, so a value has to be consumed to its last byte, even when skipped, for the next
 * read to start in the right place. Chunked values share one loop, ReadPLPValue, whose callers
 * differ only in what they do with the total and the chunks. Conversion touches no source:
 * OutputValueToVariant chooses by type id, passes sql_variant bytes on to DecodeSqlVariant, and
 * both use the same integer, float, character and date-time helpers.
 */
#include "zud/zud_values.h"

#include <algorithm>
#include <cstring>

#include "rtl/format.h"
#include "zud/sql_numeric.h"
#include "zud/zud_datetime.h"

namespace jvo {
namespace {

// 64 bits wide, so that sums such as received + chunk are compared without wrapping.
constexpr int64_t kMaxInt = 0x7FFFFFFF;
// Bounds the whole sql_variant, with its type byte, property count and properties, not just the
// value proper.
constexpr size_t kMaxVariantValue = 8016;

[[noreturn]] void RaiseExceeds(int64_t length, int64_t fieldLength) {
  throw Exception(Format(u"Broken packet, data length %d exceeds field length %d", length, fieldLength));
}

// Being [[noreturn]], it can stand as the last statement of a switch in a function that returns a
// value.
[[noreturn]] void RaiseUnknownType(uint8_t type) {
  throw Exception(Format(u"Unknown FieldInfo.TdsFieldType %d", static_cast<int>(type)));
}

template <class T>
T Load(const uint8_t* p) {
  // The copy allows any alignment of p, as values start at arbitrary offsets in a buffer. Bytes
  // are taken in host order, so the little-endian wire numbers need a little-endian host.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// ReadGrowing: count bytes appended to data in pieces, so a length that the
// stream does not back costs at most one piece of memory before it fails.
void ReadGrowing(TTDSValueSource& source, size_t count, TBytes& data) {
  // A count of 2,500,000 is read as 1,048,576, 1,048,576 and 402,848 bytes.
  constexpr size_t kPiece = 1 << 20;
  while (count > 0) {
    const size_t n = count < kPiece ? count : kPiece;
    // Appending after the present size lets successive chunks of one value build up in the same
    // buffer. The resize may move the buffer, so its address is taken afterwards.
    const size_t at = data.size();
    data.resize(at + n);
    source.ReadBytes(data.data() + at, n);
    count -= n;
  }
}

// ReadPLPValue: the 8-byte total, then the chunks, each handed to take
// (chunk length) to read or skip; false for NULL. Begin(total) runs before
// the first chunk with the announced total (-1: unknown). Every total but
// the NULL and unknown-length marks is a length, whatever its top bit, and
// chunks and a terminator follow it; one beyond what the type allows (a
// UDT's declared size, else the largest value the store holds) raises.
template <class Begin, class Take>
bool ReadPLPValue(TTDSValueSource& source, const TTDSValueType& type, Begin&& begin, Take&& take) {
  const uint64_t total = source.ReadUInt64();
  // A NULL has neither chunks nor a terminator, so nothing more may be read, and begin is not
  // called.
  if (total == ~uint64_t{0}) return false;
  const bool unknown = total == ~uint64_t{1};
  // A declared size of 0 or 0xFFFF sets no limit of its own for a UDT.
  const bool sizedUdt = type.Desc->IsUDT && type.Size > 0 && type.Size != TDS_USHORTMAXLEN;
  // Compared unsigned: cast to a signed type first, a total with its top bit set would turn
  // negative and pass.
  if (!unknown && total > static_cast<uint64_t>(kMaxInt))
    throw Exception(Format(u"Data length %s exceeds MaxInt", UIntToStr(total)));
  if (!unknown && sizedUdt && total > static_cast<uint64_t>(type.Size))
    RaiseExceeds(static_cast<int64_t>(total), type.Size);
  // The most the chunks may carry: the announced total, else the declared
  // size of a UDT, else the largest value the store can hold.
  int64_t limit = unknown ? kMaxInt : static_cast<int64_t>(total);
  if (unknown && sizedUdt) limit = type.Size;
  begin(unknown ? int64_t{-1} : static_cast<int64_t>(total));
  // The mark comes before the first chunk length is read, so the source knows that a chunk header
  // is next.
  source.ChunksFollow();
  int64_t received = 0;
  for (;;) {
    const uint32_t chunk = source.ReadUInt32();
    if (chunk == 0) break;
    // limit - received cannot go negative, because each accepted chunk fitted. With limit 10 and 8
    // bytes received, a chunk of 3 exceeds the 2 left and raises with 11 and 10, before take
    // allocates or reads anything.
    if (static_cast<int64_t>(chunk) > limit - received) RaiseExceeds(received + chunk, limit);
    source.BytesFollow(chunk, true);
    take(chunk);
    received += chunk;
  }
  // Only a shortfall can be found here, since an excess has raised in the loop. With an unknown
  // total the terminator alone decides the length.
  if (!unknown && received != static_cast<int64_t>(total))
    throw Exception(Format(u"Broken packet, data length %d differs from announced length %d", received,
                           static_cast<int64_t>(total)));
  return true;
}

// Appends to value.Data and so relies on ReadColumnValue having cleared it. Skipping still walks
// each chunk header, so the length checks apply there too.
void ReadPLP(TTDSValueSource& source, const TTDSValueType& type, bool skip, TTDSColumnValue& value) {
  value.IsPLP = true;
  const bool present = ReadPLPValue(
      source, type, [](int64_t) {},
      [&](uint32_t chunk) {
        if (skip) source.SkipBytes(chunk);
        else ReadGrowing(source, chunk, value.Data);
      });
  if (!present) value.IsNull = true;
}

}  // namespace

// The version constants ascend numerically, so one comparison is enough: 0x71000001 is below
// 0x72090002, and the value is then framed by its LengthType instead. UDT and XML qualify whatever
// their Size.
bool IsPLPType(const TTDSValueType& type, uint32_t tdsVersion) {
  const TTDSTypeDesc& desc = *type.Desc;
  return tdsVersion >= kTdsVersion72 && desc.CanBePLP && (type.Size == TDS_USHORTMAXLEN || desc.IsUDT || desc.IsXML);
}

void ReadPLPPieces(TTDSValueSource& source, const TTDSValueType& type, TTDSPieceTarget& target) {
  const bool present = ReadPLPValue(
      source, type, [&](int64_t total) { target.Begin(total); },
      [&](uint32_t chunk) {
        size_t left = chunk;
        // The target may offer less than a whole chunk: one of 10 bytes may go out as 4, 4 and 2.
        // Room must return between 1 and left; 0 would never end the loop, and more than left
        // would wrap the unsigned counter.
        while (left > 0) {
          size_t room = 0;
          uint8_t* dest = target.Room(left, room);
          source.ReadBytes(dest, room);
          target.Filled(room);
          left -= room;
        }
      });
  if (present) target.End();
  else target.Null();
}

namespace {

// One byte is read unsigned (0xFF gives 255), the wider sizes signed. The length alone selects the
// width, so a nullable integer needs no other type information.
Variant IntegerVariant(const uint8_t* p, size_t size) {
  switch (size) {
    case 1: return Variant(p[0]);
    case 2: return Variant(Load<int16_t>(p));
    case 4: return Variant(Load<int32_t>(p));
    case 8: return Variant(static_cast<long long>(Load<int64_t>(p)));
    default: throw Exception(Format(u"TDS_INTNTYPE: unknown DataLen %d", static_cast<int64_t>(size)));
  }
}

Variant FloatVariant(const uint8_t* p, size_t size) {
  // A 4-byte float is widened to double, so both sizes give the same kind of Variant.
  if (size == 4) return Variant(static_cast<double>(Load<float>(p)));
  if (size == 8) return Variant(Load<double>(p));
  throw Exception(Format(u"TDS_FLTNTYPE: unknown DataLen %d", static_cast<int64_t>(size)));
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// ---- TTDSValueSource ----

uint8_t TTDSValueSource::ReadByte() {
  uint8_t b;
  ReadBytes(&b, 1);
  return b;
}

uint16_t TTDSValueSource::ReadUInt16() {
  uint8_t b[2];
  ReadBytes(b, 2);
  return Load<uint16_t>(b);
}

// Signed, so that a length of four 0xFF bytes reads as -1, the NULL mark ReadColumnValue tests
// for.
int32_t TTDSValueSource::ReadInt32() {
  uint8_t b[4];
  ReadBytes(b, 4);
  return Load<int32_t>(b);
}

// Unsigned, as chunk lengths have no NULL mark and their top bit counts as part of the length.
uint32_t TTDSValueSource::ReadUInt32() {
  uint8_t b[4];
  ReadBytes(b, 4);
  return Load<uint32_t>(b);
}

uint64_t TTDSValueSource::ReadUInt64() {
  uint8_t b[8];
  ReadBytes(b, 8);
  return Load<uint64_t>(b);
}

void TTDSSpanSource::ReadBytes(uint8_t* dest, size_t count) {
  // Written as a subtraction because FPos + count could wrap for a huge count. FPos never passes
  // FSize, so the difference is not negative.
  if (count > FSize - FPos) throw Exception("Broken packet, unexpected end of data");
  // An empty span may have a null FData, and memcpy must not be given a null pointer even for 0
  // bytes.
  if (count != 0) std::memcpy(dest, FData + FPos, count);
  FPos += count;
}

void TTDSSpanSource::SkipBytes(size_t count) {
  if (count > FSize - FPos) throw Exception("Broken packet, unexpected end of data");
  FPos += count;
}

// ---- values ----

void ReadColumnValue(TTDSValueSource& source, const TTDSValueType& type, uint32_t tdsVersion, bool skip,
                     TTDSColumnValue& value) {
  // The caller may reuse one TTDSColumnValue for many values, so what the last one left is reset
  // before any early return.
  value.IsNull = false;
  value.IsPLP = false;
  value.Data.clear();
  const TTDSTypeDesc& desc = *type.Desc;
  // This type has no bytes in the stream, not even a length.
  if (type.TdsFieldType == TDS_NULLTYPE) {
    value.IsNull = true;
    return;
  }
  if (desc.HasTextPointer) {
    const uint8_t pointerLength = source.ReadByte();
    if (pointerLength == 0) {
      value.IsNull = true;
      return;
    }
    // Passes the pointer and the 8-byte timestamp: a pointer length of 16 skips 24 bytes. The data
    // length that follows is read by the switch below.
    source.SkipBytes(static_cast<size_t>(pointerLength) + 8);
  }
  // Must be decided before the switch, which would take the first bytes of the 8-byte total for an
  // ordinary length.
  if (IsPLPType(type, tdsVersion)) {
    ReadPLP(source, type, skip, value);
    return;
  }
  int64_t length;
  switch (desc.LengthType) {
    case LENGTH_TYPE_BYTE:
      length = source.ReadByte();
      // As 0 also means NULL here, a type with a byte length cannot carry an empty value that is
      // not NULL; with the 16-bit and 32-bit lengths, 0 is an empty value.
      if (length == 0 || length == 255) {
        value.IsNull = true;
        return;
      }
      break;
    case LENGTH_TYPE_USHORT:
      length = source.ReadUInt16();
      if (length == TDS_CHARBIN_NULL) {
        value.IsNull = true;
        return;
      }
      break;
    case LENGTH_TYPE_LONG:
      length = source.ReadInt32();
      if (length == -1) {
        value.IsNull = true;
        return;
      }
      break;
    default:
      // Fixed types send no length; the declared size is the number of bytes to read.
      length = type.Size;
      break;
  }
  // A negative length, such as -2 in the 32-bit form, has to be caught before the casts to size_t
  // below make it huge.
  if (length < 0 || length > type.Size) RaiseExceeds(length, type.Size);
  source.BytesFollow(static_cast<size_t>(length), false);
  if (skip) {
    source.SkipBytes(static_cast<size_t>(length));
  } else {
    ReadGrowing(source, static_cast<size_t>(length), value.Data);
  }
}

Variant CharDataToVariant(const TTDSTypeDesc& desc, const TTDSCollation& collation, const uint8_t* data, size_t size,
                          bool charConversion) {
  if (desc.IsAnsi) {
    // Returns before the collation is looked up, so empty text never fails for want of a code
    // page.
    if (size == 0) return Variant(std::string());
    const Encoding* encoding = GetCollationEncoding(collation);
    if (encoding == nullptr && charConversion) {
      // No code page: ASCII reads the same in every one of them; any other
      // byte has no character the driver could know.
      for (size_t i = 0; i < size; ++i)
        if (data[i] >= 0x80) throw Exception(NoCodePageMessage(collation));
    }
    // The bytes pass unchanged in three cases: conversion is off, they are UTF-8 already, or the
    // loop above found only ASCII.
    if (!charConversion || encoding == nullptr || encoding == Encoding::UTF8())
      return Variant(std::string(reinterpret_cast<const char*>(data), size));
    return Variant(encoding->GetAnsiString(TBytes(data, data + size)));
  }
  if (desc.IsUnicode) {
    // The copy is sized by whole units, so an odd last byte is left out: 5 bytes give 2 units.
    String s(size / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), data, s.size() * 2);
    return Variant(std::move(s));
  }
  throw Exception(u"Unknown FieldInfo.TdsFieldType");
}

// Reads exactly 16 bytes, so callers check the length first. Bytes starting 01 02 03 04 give text
// starting "{04030201-".
std::string GuidToString(const uint8_t* d) {
  static const char kHex[] = "0123456789ABCDEF";
  // Byte order of the text: Data1, Data2, Data3 little-endian, Data4 as is.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    const uint8_t b = d[kOrder[i]];
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0x0F]);
  }
  s.push_back('}');
  return s;
}

bool StringToGuidBytes(StringView text, uint8_t* out) {
  // Text of 38 characters must have both braces; what remains has to be exactly 36, which is 32
  // hex digits and 4 dashes, and this keeps the indexing below in range.
  if (text.size() == 38) {
    if (text.front() != u'{' || text.back() != u'}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  // The permutation is its own inverse, so the same table as in GuidToString leads back from text
  // order to wire order.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Parsed into a local array so that out stays untouched when the text is rejected halfway.
  uint8_t bytes[16];
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != u'-') return false;
      ++pos;
    }
    const int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[kOrder[i]] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  std::memcpy(out, bytes, 16);
  return true;
}

Variant TemporalVariant(uint8_t type, int scale, const uint8_t* data, size_t size) {
  switch (type) {
    case TDS_DATETIME2NTYPE: {
      TSQLTimeStamp ts;
      DecodeDateTimeStamp(type, scale, data, size, ts);
      return Variant(ts);
    }
    case TDS_DATETIMEOFFSETNTYPE: {
      TSQLTimeStampOffset ts;
      DecodeDateTimeOffset(scale, size, data, ts);
      return Variant(ts);
    }
    default:
      // TIME also ends here, as a date-time, when it comes from OutputValueToVariant;
      // DecodeSqlVariant handles its own time values without this function.
      return Variant::FromDateTime(DecodeDateTimeFloat(type, scale, data, size));
  }
}

namespace {

// VariantBaseTypeName: a sql_variant's base type in lower case from its
// type row's SQL form ("DATETIME2(%s)", "DECIMAL(%d,%d)", "NVARCHAR(%s)"):
// %d,%d the precision and scale; %s the scale of the time types (one
// property byte), else the maximum length (the last two property bytes;
// characters for the UTF-16 types).
String VariantBaseTypeName(const TTDSTypeDesc& desc, const uint8_t* props, uint8_t propCount, int precision,
                           int scale) {
  const StringView form = desc.SqlFormat;
  if (form.find(u"%d") != StringView::npos) return LowerCase(Format(form, precision, scale));
  if (form.find(u"%s") == StringView::npos) return LowerCase(form);
  int64_t size = 0;
  if (propCount == 1) size = scale;
  else if (propCount >= 2) size = Load<uint16_t>(props + propCount - 2) / (desc.IsUnicode ? 2 : 1);
  const String sizeText = IntToStr(size);
  return LowerCase(Format(form, sizeText));
}

}  // namespace

Variant DecodeSqlVariant(const uint8_t* data, size_t size, bool charConversion, String* baseType) {
  if (baseType != nullptr) baseType->clear();
  if (size == 0) return Variant::Null();
  // The type byte and the property count are the least a value can have, and size - 2 below
  // depends on this check.
  if (size < 2) throw Exception("Broken packet, sql_variant value without properties");
  if (size > kMaxVariantValue) RaiseExceeds(static_cast<int64_t>(size), static_cast<int64_t>(kMaxVariantValue));
  const uint8_t base = data[0];
  const TTDSTypeDesc& desc = Tds7TypeTable()[base];
  if (!IsTdsType(desc)) throw Exception(Format(u"Unknown VarFieldInfo.TdsFieldType %d", static_cast<int>(base)));
  const uint8_t propCount = data[1];
  // The count must match the type table exactly and fit in the bytes present; only then may props
  // and value be read.
  if (propCount != desc.VariantPropBytes || size - 2 < propCount)
    throw Exception(Format(u"Broken packet, sql_variant property count %d for type %d", static_cast<int>(propCount),
                           static_cast<int>(base)));
  const uint8_t* props = data + 2;
  const uint8_t* value = props + propCount;
  size_t length = size - 2 - propCount;
  TTDSCollation collation;
  int precision = 0, scale = 0;
  // The property layouts by their size; a type that has none of them
  // (text, image, ...) fails below on its length type.
  if (desc.HasCollation && propCount == 7) {
    // Seven bytes are a 5-byte collation and the 2-byte maximum length, which is read separately
    // below.
    collation = TTDSCollation::FromBytes(props);
  } else if (desc.HasPrecisionScale && propCount == 2) {
    precision = props[0];
    scale = props[1];
  } else if (propCount == 1) {
    scale = props[0];
  }
  switch (desc.LengthType) {
    case LENGTH_TYPE_USHORT: {
      if (propCount < 2) throw Exception(Format(u"Unknown LengthType %d for dtVariant", desc.LengthType));
      const size_t maxLength = Load<uint16_t>(props + propCount - 2);
      // Bytes beyond the declared maximum are ignored: with a maximum of 4 and 6 bytes left, 4 are
      // converted.
      length = std::min(length, maxLength);
      break;
    }
    case LENGTH_TYPE_LONG:
      throw Exception(Format(u"Unknown LengthType %d for dtVariant", desc.LengthType));
    case LENGTH_TYPE_FIXED:
      // A fixed type has to fill its size exactly. Types with a byte length are not checked here,
      // so their width is left to the conversion below.
      if (length != static_cast<size_t>(desc.MaxSize))
        throw Exception(Format(u"Broken packet, sql_variant value of %d bytes for type %d",
                               static_cast<int64_t>(length), static_cast<int>(base)));
      break;
    default:
      break;
  }
  // Set before the value is converted, so it can hold a name even if the conversion then raises.
  if (baseType != nullptr) *baseType = VariantBaseTypeName(desc, props, propCount, precision, scale);
  // A known base type without value bytes is not NULL but gives an empty or zero value; types not
  // listed, such as decimal, give integer 0. Past this point at least one byte exists, which the
  // bit case relies on.
  if (length == 0) {
    switch (base) {
      case TDS_GUIDTYPE: return Variant("{00000000-0000-0000-0000-000000000000}");
      case TDS_DATETIME2NTYPE: return Variant(TSQLTimeStamp{});
      case TDS_DATETIMEOFFSETNTYPE: return Variant(TSQLTimeStampOffset{});
      case TDS_BINARYTYPE:
      case TDS_BIGVARBINTYPE:
      case TDS_BIGBINARYTYPE: return Variant::FromBytes(TBytes{});
      case TDS_BITTYPE:
      case TDS_BITNTYPE: return Variant(false);
      case TDS_BIGVARCHRTYPE:
      case TDS_BIGCHARTYPE: return Variant(std::string());
      case TDS_NVARCHARTYPE:
      case TDS_NCHARTYPE: return Variant(String());
      default: return Variant(int32_t{0});
    }
  }
  switch (base) {
    case TDS_GUIDTYPE:
      if (length < 16) throw Exception("Broken packet, sql_variant GUID shorter than 16 bytes");
      return Variant(GuidToString(value));
    case TDS_INTNTYPE:
    case TDS_INT1TYPE:
    case TDS_INT2TYPE:
    case TDS_INT4TYPE:
    case TDS_INT8TYPE:
      return IntegerVariant(value, length);
    case TDS_BITTYPE:
    case TDS_BITNTYPE:
      return Variant(value[0] != 0);
    case TDS_FLT4TYPE:
    case TDS_FLT8TYPE:
    case TDS_FLTNTYPE:
      return FloatVariant(value, length);
    case TDS_MONEYTYPE:
    case TDS_MONEY4TYPE:
    case TDS_MONEYNTYPE:
      return Variant(Currency::FromRaw(MoneyToInt64(value, length)));
    case TDS_DECIMALNTYPE:
    case TDS_NUMERICNTYPE:
      // Precision and scale come from the two property bytes read above, not from the value.
      return Variant(NumericBytesToBcd(precision, scale, value, length));
    case TDS_TIMENTYPE: {
      // A time(n) to its 100-nanosecond step, which a date-time (whole
      // milliseconds) would lose: a time stamp on 1899-12-30.
      TSQLTimeStamp ts;
      DecodeDateTimeStamp(base, scale, value, length, ts);
      return Variant(ts);
    }
    case TDS_DATENTYPE:
    case TDS_DATETIM4TYPE:
    case TDS_DATETIMETYPE:
    case TDS_DATETIMNTYPE:
    case TDS_DATETIME2NTYPE:
    case TDS_DATETIMEOFFSETNTYPE:
      return TemporalVariant(base, scale, value, length);
    case TDS_BINARYTYPE:
    case TDS_BIGVARBINTYPE:
    case TDS_BIGBINARYTYPE:
      return Variant::FromBytes(value, length);
    case TDS_BIGVARCHRTYPE:
    case TDS_BIGCHARTYPE:
    case TDS_NVARCHARTYPE:
    case TDS_NCHARTYPE:
      return CharDataToVariant(desc, collation, value, length, charConversion);
    default:
      throw Exception(Format(u"Unknown VarFieldInfo.TdsFieldType %d", static_cast<int>(base)));
  }
}

Variant OutputValueToVariant(const TTDSValueType& type, const TTDSColumnValue& value, bool charConversion) {
  const uint8_t* p = value.Data.data();
  const size_t n = value.Data.size();
  // Demands the exact width, because ReadColumnValue only ensures that a value is not longer than
  // its type's size. Empty data fails here too, before p is read.
  auto need = [&](size_t size) {
    if (n != size) RaiseExceeds(static_cast<int64_t>(n), static_cast<int64_t>(size));
  };
  switch (type.TdsFieldType) {
    case TDS_NVARCHARTYPE:
    case TDS_NCHARTYPE:
    case TDS_BIGVARCHRTYPE:
    case TDS_BIGCHARTYPE:
    case TDS_VARCHARTYPE:
    case TDS_CHARTYPE:
    case TDS_NTEXTTYPE:
    case TDS_XMLTYPE:
      return CharDataToVariant(*type.Desc, type.Collation, p, n, charConversion);
    case TDS_BIGVARBINTYPE:
    case TDS_BIGBINARYTYPE:
    case TDS_VARBINARYTYPE:
    case TDS_BINARYTYPE:
    case TDS_IMAGETYPE:
    case TDS_UDTTYPE:
      // An empty value is an empty byte array: it is not null.
      return Variant::FromBytes(p, n);
    case TDS_GUIDTYPE:
      need(16);
      // Widened to a UTF-16 string, whereas a GUID inside a sql_variant comes back as an 8-bit
      // one.
      return Variant(Utf8ToString(GuidToString(p)));
    case TDS_DATENTYPE:
    case TDS_TIMENTYPE:
    case TDS_DATETIME2NTYPE:
    case TDS_DATETIMEOFFSETNTYPE:
    case TDS_DATETIM4TYPE:
    case TDS_DATETIMETYPE:
    case TDS_DATETIMNTYPE:
      return TemporalVariant(type.TdsFieldType, type.Scale, p, n);
    case TDS_INTNTYPE:
      // No need() here: any width IntegerVariant knows is accepted, and it raises for the others.
      return IntegerVariant(p, n);
    case TDS_INT1TYPE:
      need(1);
      return Variant(p[0]);
    case TDS_INT2TYPE:
    case TDS_INT4TYPE:
    case TDS_INT8TYPE:
      // The width is looked up by the selected type id, since type.Desc may be the row of the
      // nullable type that was announced.
      need(static_cast<size_t>(Tds7TypeTable()[type.TdsFieldType].MaxSize));
      return IntegerVariant(p, n);
    case TDS_BITTYPE:
    case TDS_BITNTYPE:
      need(1);
      return Variant(p[0] != 0);
    case TDS_FLT4TYPE:
      need(4);
      return FloatVariant(p, n);
    case TDS_FLT8TYPE:
      need(8);
      return FloatVariant(p, n);
    case TDS_FLTNTYPE:
      return FloatVariant(p, n);
    case TDS_MONEYTYPE:
    case TDS_MONEY4TYPE:
    case TDS_MONEYNTYPE:
      // Exactly, as a money column's value reads (a double does not hold
      // every amount of 15 whole digits and four decimals).
      return Variant(Currency::FromRaw(MoneyToInt64(p, n)));
    case TDS_DECIMALNTYPE:
    case TDS_NUMERICNTYPE:
      return Variant(NumericBytesToBcd(type.Precision, type.Scale, p, n));
    case TDS_SSVARIANTTYPE:
      // Empty data gives a NULL Variant here.
      return DecodeSqlVariant(p, n, charConversion);
    default:
      RaiseUnknownType(type.TdsFieldType);
  }
}

}  // namespace jvo
