/*
 * Turns a table type's column list into field descriptions, and writes a table value into the
 * current request as a type name, column metadata and rows. For learning, a row's legacy type id,
 * ODBC code and type name settle its wire type, then its data type, then its size. For writing,
 * the columns are first resolved into TWireColumn entries, and the metadata writer and the row
 * writer both work from these, so the declared form and the sent form agree. The bytes go to the
 * context's packet writer in strict sequence. An error partway leaves a partial value behind in
 * that writer, so the request cannot be continued.
 */
#include "zud/zud_tvp.h"

#include <algorithm>

#include "memdata/data_types.h"
#include "rtl/bcd.h"
#include "rtl/exception.h"
#include "rtl/format.h"
#include "zud/mssql_sql_info.h"
#include "zud/mssql_support.h"
#include "zud/type_mapping.h"
#include "zud/zud_data_types.h"
#include "zud/zud_params.h"
#include "zud/zud_values.h"

namespace jvo {

const char16_t* const STableTypeNotSupported = u"Table-Valued Parameter type is not supported by SQL Server";

namespace {

constexpr const char16_t* kUnit = u"SqlServer\\Source\\Tds7Classes";
constexpr size_t kMaxNameLength = 128;
constexpr int32_t kMaxTvpColumns = 1024;
constexpr int32_t kMaxNonPlpBytes = 8000;

// ---- column learning ---------------------------------------------------------

int32_t IntOf(const Variant& v) { return v.IsNull() ? 0 : int32_t(v.AsInt64()); }

// ZudTypeOfColumn: the ZUD type a column of the table type has in results
// (the server's legacy SS_DATA_TYPE refined by the ODBC type).
uint8_t ZudTypeOfColumn(uint8_t ss, int16_t odbc, const String& typeName) {
  // The legacy id covers several real types, so the ODBC code narrows it: TDS_VARCHARTYPE with -9
  // is TDS_NVARCHARTYPE, but with 12 it is TDS_BIGVARCHRTYPE. A pair with no refinement here
  // mostly keeps the legacy id, and ReadTableTypeColumns later rejects an id that the type table
  // does not know.
  switch (ss) {
    case TDS_TEXTTYPE: return odbc == -10 ? TDS_NTEXTTYPE : ss;
    case TDS_VARBINARYTYPE:
      if (odbc == -11) return TDS_GUIDTYPE;
      if (odbc == -3) return TDS_BIGVARBINTYPE;
      if (odbc == -2) return TDS_BIGBINARYTYPE;
      return ss;
    case TDS_INTNTYPE:
      if (odbc == -6) return TDS_INT1TYPE;
      if (odbc == -5) return TDS_INT8TYPE;
      if (odbc == 4) return TDS_INT4TYPE;
      if (odbc == 5) return TDS_INT2TYPE;
      return ss;
    case TDS_VARCHARTYPE:
      if (odbc == -9) return TDS_NVARCHARTYPE;
      if (odbc == -8) return TDS_NCHARTYPE;
      if (odbc == 1) return TDS_BIGCHARTYPE;
      if (odbc == 12) return TDS_BIGVARCHRTYPE;
      return ss;
    case TDS_BITTYPE: return TDS_BITNTYPE;
    // Code -5 marks a 64-bit integer reported under the numeric id; other codes become a decimal.
    case TDS_NUMERICNTYPE: return odbc == -5 ? TDS_INT8TYPE : TDS_DECIMALNTYPE;
    case TDS_FLTNTYPE: return odbc == 7 ? TDS_FLT4TYPE : TDS_FLT8TYPE;
    case 0:
      // Types without a legacy id: the date and time types (reported as wide
      // text), wide text and GUIDs.
      if (odbc == -9) {
        if (SameText(typeName, u"date")) return TDS_DATENTYPE;
        if (SameText(typeName, u"time")) return TDS_TIMENTYPE;
        if (SameText(typeName, u"datetime2")) return TDS_DATETIME2NTYPE;
        if (SameText(typeName, u"datetimeoffset")) return TDS_DATETIMEOFFSETNTYPE;
        return TDS_NVARCHARTYPE;
      }
      if (odbc == -8) return TDS_NCHARTYPE;
      if (odbc == -10) return TDS_NTEXTTYPE;
      if (odbc == -11) return TDS_GUIDTYPE;
      return ss;
    default: return ss;
  }
}

bool IsDateTimeType(uint8_t t) {
  return t == TDS_DATENTYPE || t == TDS_TIMENTYPE || t == TDS_DATETIME2NTYPE || t == TDS_DATETIMEOFFSETNTYPE;
}

// ---- row writer ----------------------------------------------------------------

void CheckName(const String& name, const char16_t* what) {
  if (name.size() > kMaxNameLength)
    throw Exception(Format(u"The %s of a table type is longer than %d characters", String(what),
                           int32_t(kMaxNameLength)));
}

void WriteBVarName(TTDSPacketWriter& w, const String& s) {
  // The prefix counts UTF-16 units, not bytes, and has a single byte. WriteTypeName runs CheckName
  // first, so at most 128 arrives here; a count above 255 would be cut and the server would
  // misread what follows.
  w.WriteByte(uint8_t(s.size()));
  if (!s.empty()) w.WriteWideChars(s);
}

// How one column goes on the wire.
struct TWireColumn {
  uint8_t Type = 0;
  // Passed to WriteByteLengthValue with the row values. The user type in the column metadata is
  // derived from IsTimestamp instead.
  uint32_t UserType = 0;
  // Borrowed from the context's type table. Its LengthType picks the branch in WireColumn,
  // WriteColumnMetadata and WriteRowValue, so a new length family needs handling in all three.
  const TTDSTypeDesc* Row = nullptr;
  uint16_t Flags = 0;
  bool IsTimestamp = false;
  // Stays 0 for the date and time types, whose row length follows from the type and scale.
  uint8_t ByteLength = 0;  // the one-byte length of LENGTH_TYPE_BYTE types
  int32_t Precision = 0;   // DECIMAL, NUMERIC
  int32_t Scale = 0;       // DECIMAL, NUMERIC, TIME, DATETIME2, DATETIMEOFFSET
  int64_t MaxLength = 0;   // LENGTH_TYPE_USHORT / LONG, in bytes
  // Set from the declared length, not from a value, so the short values of a MAX column go in PLP
  // form too.
  bool Plp = false;
};

int32_t DecimalLength(int32_t precision) {
  // One sign byte plus the smallest of 4, 8, 12 or 16 bytes that holds the largest magnitude. Nine
  // digits fit 32 bits, 19 fit 64, 28 fit 96 and 38 fit 128, so precision 10 already takes 9
  // bytes.
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

// Settles everything about a column that does not depend on a row. Types and scales that cannot be
// sent raise here, before the column count is written.
TWireColumn WireColumn(TTDSCommandContext& context, const TTvpColumn& f) {
  const uint32_t version = context.TdsVersion();
  TWireColumn c;
  const uint16_t dt = f.DataType;
  uint8_t t = 0;
  // A data type outside the map leaves t at 0 and raises below, which also protects the
  // DataTypeToUserType lookup that uses the same index.
  if (dt < kDataTypeMapSize) {
    // These long types take their entry from the 7.1 map whatever the protocol version; the others
    // are mapped by version.
    if (dt == dtBlob || dt == dtMemo || dt == dtWideMemo) t = DataTypeToTds71[dt];
    else t = DataTypeToTdsType(dt, version);
  }
  if (t == 0 || t == TDS_NULLTYPE) throw Exception(Format(u"Unknown DataType %d", int32_t(dt)));
  TTDSParamInfo p;
  p.TdsFieldType = t;
  p.UserType = DataTypeToUserType[dt];
  p.Size = f.Length;
  p.Scale = f.Scale;
  // The metadata and the value encoding both use the type after this step, so c.Type can differ
  // from t. Reading t further down would declare one type and send another.
  p = ResolveParamType(p);  // unsigned integers and packed decimals
  c.Type = p.TdsFieldType;
  c.UserType = p.UserType;
  c.Row = &(*context.TypeTable)[c.Type];
  JVO_ASSERT(IsTdsType(*c.Row), kUnit);
  c.IsTimestamp = f.IsTimestamp;
  c.Flags = f.Required ? 0x0004 : 0x8005;
  switch (c.Row->LengthType) {
    case LENGTH_TYPE_BYTE:
      if (c.Type == TDS_DECIMALNTYPE || c.Type == TDS_NUMERICNTYPE) {
        // A resolved precision outside 1 to 38 is declared as 38, and the scale is held between 0
        // and the precision. Precision 10 with scale 12 thus becomes DECIMAL(10,10) with a 9-byte
        // value.
        c.Precision = p.Size >= 1 && p.Size <= 38 ? p.Size : 38;
        c.Scale = std::clamp<int32_t>(p.Scale, 0, c.Precision);
        c.ByteLength = uint8_t(DecimalLength(c.Precision));
      } else if (IsDateTimeType(c.Type)) {
        c.Scale = f.Scale;
        // WriteRowValue uses the scale as an index into the length tables, so it has to be 0 to 7.
        // DATE has no scale and is exempt.
        if (c.Type != TDS_DATENTYPE && (c.Scale < 0 || c.Scale > 7))
          throw Exception(Format(u"Invalid scale %d of column %s", c.Scale, f.Name));
      } else {
        c.ByteLength = GetVarlenSize(c.Type, *c.Row, p);
      }
      break;
    case LENGTH_TYPE_USHORT: {
      // Length counts characters for wide types, and the product is taken in 64 bits so that a
      // huge length cannot wrap. 4000 wide characters give 8000 bytes and stay in the plain form;
      // 4001 give 8002 and switch to PLP, as does a length of 0.
      const int64_t bytes = c.Row->IsUnicode ? int64_t(f.Length) * 2 : f.Length;
      c.Plp = bytes <= 0 || bytes > kMaxNonPlpBytes;
      c.MaxLength = c.Plp ? 0xFFFF : bytes;
      break;
    }
    case LENGTH_TYPE_LONG: c.MaxLength = f.Length > 0 ? f.Length : 0x7FFFFFFF; break;
    default: break;
  }
  return c;
}

// The order here is fixed by the protocol: user type, flags, type, length information, collation,
// name. The server finds the next column by parsing this one, so a byte too many or too few spoils
// the rest of the request.
void WriteColumnMetadata(TTDSCommandContext& context, const TWireColumn& c) {
  TTDSPacketWriter& w = *context.GetWriter();
  const uint32_t version = context.TdsVersion();
  const uint32_t userType = c.IsTimestamp ? 80 : 0;
  if (version >= kTdsVersion72) w.WriteLongWord(userType);
  else w.WriteWord(uint16_t(userType));
  w.WriteWord(c.Flags);
  w.WriteByte(c.Type);
  switch (c.Row->LengthType) {
    case LENGTH_TYPE_BYTE:
      if (c.Type == TDS_DECIMALNTYPE || c.Type == TDS_NUMERICNTYPE) {
        w.WriteByte(c.ByteLength);
        w.WriteByte(uint8_t(c.Precision));
        w.WriteByte(uint8_t(c.Scale));
      } else if (IsDateTimeType(c.Type)) {
        // DATE sends nothing after its type byte; TIME, DATETIME2 and DATETIMEOFFSET send their
        // scale and no length.
        if (c.Type != TDS_DATENTYPE) w.WriteByte(uint8_t(c.Scale));
      } else {
        w.WriteByte(c.ByteLength);
      }
      break;
    case LENGTH_TYPE_USHORT: w.WriteWord(uint16_t(c.MaxLength)); break;
    case LENGTH_TYPE_LONG: w.WriteLongWord(uint32_t(c.MaxLength)); break;
    default: break;
  }
  // The collation belongs between the length and the name, and is sent just for types whose
  // descriptor has one.
  if (c.Row->HasCollation && version >= kTdsVersion71) {
    const TTDSCollation collation = ParamCollation(context, *c.Row);
    w.WriteBytes(collation.Bytes.data(), 5);
  }
  w.WriteByte(0);  // the column name is always empty
}

// WriteDecimal: a DECIMAL or NUMERIC value in row form at the column's
// precision and scale.
void WriteDecimal(TTDSPacketWriter& w, const TWireColumn& c, const Variant& v) {
  const TBcd given = v.AsBcd();
  // Fraction digits the column does not hold are rounded half away from
  // zero, as a cached field's value is when put; then the digits are scaled
  // up to the column's scale.
  const TBcd bcd = BcdRoundHalfAway(given, c.Scale);
  // Both are read after the rounding, since it can change the number of digits and of fraction
  // digits.
  const int digits = BcdPrecision(bcd);
  const int scale = BcdScale(bcd);
  using u128 = unsigned __int128;
  u128 limit = 1;
  for (int i = 0; i < c.Precision; ++i) limit *= 10;
  u128 magnitude = 0;
  bool overflow = false;
  for (int k = 0; k < digits && !overflow; ++k) {
    magnitude = magnitude * 10 + u128(BcdDigit(bcd, k));
    if (magnitude >= limit) overflow = true;
  }
  // Appends the zeros the value lacks. With a column scale of 2, 12.5 arrives as digits 125 at
  // scale 1 and becomes 1250.
  for (int k = scale; k < c.Scale && !overflow; ++k) {
    magnitude *= 10;
    if (magnitude >= limit) overflow = true;
  }
  if (overflow)
    throw ERangeError(Format(u"Value %s is out of range for DECIMAL(%d,%d)", BcdToStr(given), c.Precision, c.Scale));
  const int bytes = int(c.ByteLength) - 1;
  w.WriteByte(c.ByteLength);
  // The sign byte is 1 for positive and 0 for negative. A negative value that rounds away to
  // nothing goes as a positive zero: -0.004 at scale 2 sends 1.
  w.WriteByte(IsBcdNegative(bcd) && magnitude != 0 ? 0 : 1);
  uint8_t b[16];
  // The magnitude goes out lowest byte first and fills the declared width. 12.50 in a DECIMAL(9,2)
  // is sent as length 5, sign 1, then E2 04 00 00. DecimalLength returns at most 17, so 16 bytes
  // of buffer are enough.
  for (int i = 0; i < bytes; ++i) b[i] = uint8_t(magnitude >> (8 * i));
  w.WriteBytes(b, bytes);
}

void WriteRowValue(TTDSCommandContext& context, const TWireColumn& c, const Variant& value) {
  TTDSPacketWriter& w = *context.GetWriter();
  const Variant& v = value.Deref();
  // An unassigned variant is sent as NULL, the same as an explicit null.
  const bool isNull = v.IsNull() || v.IsEmpty();
  switch (c.Row->LengthType) {
    case LENGTH_TYPE_BYTE:
      if (isNull) {
        // A zero length byte is the whole NULL in this family; no value bytes follow.
        w.WriteByte(0);
      } else if (c.Type == TDS_DECIMALNTYPE || c.Type == TDS_NUMERICNTYPE) {
        WriteDecimal(w, c, v);
      } else if (IsDateTimeType(c.Type)) {
        // The length comes from the column's scale, not from the value, because the metadata
        // declared that scale for the whole column. Its byte is written here, ahead of the value
        // call.
        const int64_t length = c.Type == TDS_DATENTYPE        ? 3
                               : c.Type == TDS_TIMENTYPE      ? TimeLengthByScale[c.Scale]
                               : c.Type == TDS_DATETIME2NTYPE ? DateTime2LengthByScale[c.Scale]
                                                              : DateTimeOffsetLengthByScale[c.Scale];
        w.WriteByte(uint8_t(length));
        WriteByteLengthValue(context, c.Type, c.UserType, c.Scale, v);
      } else {
        WriteByteLengthValue(context, c.Type, c.UserType, c.Scale, v);
      }
      break;
    // NULL is not filtered out for these two families: v is passed on as it is, and the called
    // writer has to encode it.
    case LENGTH_TYPE_USHORT: WriteUShortLengthValue(context, c.Type, c.Plp, v); break;
    case LENGTH_TYPE_LONG: WriteLongLengthValue(context, c.Type, false, v); break;
    default: break;
  }
}

}  // namespace

// ---- tables ------------------------------------------------------------------

uint16_t GetOLEDBTypeForODBCType(int16_t odbcType) {
  // Several codes share a result, for example -8, -9 and -10 all give DBTYPE_WSTR. That is why
  // ReadTableTypeColumns passes separate long and fixed flags to the conversion. An unmapped code,
  // 0 included, returns 0 without raising here.
  switch (odbcType) {
    case -11: return DBTYPE_GUID;
    case -10:
    case -9:
    case -8: return DBTYPE_WSTR;
    case -7: return DBTYPE_BOOL;
    case -6: return DBTYPE_UI1;
    case -5: return DBTYPE_I8;
    case -4:
    case -3:
    case -2: return DBTYPE_BYTES;
    case -1:
    case 1:
    case 12: return DBTYPE_STR;
    case 2: return DBTYPE_NUMERIC;
    case 3: return DBTYPE_CY;
    case 4: return DBTYPE_I4;
    case 5: return DBTYPE_I2;
    case 6:
    case 8: return DBTYPE_R8;
    case 7: return DBTYPE_R4;
    case 9: return DBTYPE_DATE;
    case 10: return DBTYPE_DBTIME2;
    case 11: return DBTYPE_DBTIMESTAMP;
    default: return 0;
  }
}

int32_t GetFixedSizeForDataType(uint16_t dataType) {
  // ReadTableTypeColumns uses these as the fallback when the server gives no usable length, so a
  // type that reaches the default there ends the learning with an error.
  switch (dataType) {
    case dtInt8:
    case dtUInt8: return 1;
    case dtInt16:
    case dtWord:
    case dtBoolean: return 2;
    case dtInt32:
    case dtUInt32:
    case dtSingle: return 4;
    case dtInt64:
    case dtUInt64:
    case dtFloat:
    case dtCurrency:
    case dtDate:
    case dtTime:
    case dtTable: return 8;
    case dtBCD: return 19;
    case dtDateTime: return 16;
    case dtUnknown:
    case dtVariant:
    case dtXML: return 24;
    case dtSQLTimeStamp: return 27;
    case dtSQLTimeStampOffset: return 34;
    case dtGUID: return 38;
    case dtExtended:
    case dtFMTBCD: return 68;
    default: throw Exception(u"Size should be provided by CHARACTER_OCTET_LENGTH");
  }
}

TTableTypeName SplitTableTypeName(const String& typeName) {
  TMSSQLInfo* info = MSSQLInfo();
  TSQLObjectInfo parts;
  info->SplitObjectName(Trim(typeName), parts);
  // Three parts are the most a table type name may have; a fourth, the linked server, is refused.
  if (!parts.DBLink.empty()) throw Exception(Format(u"Invalid table type name %s", typeName));
  TTableTypeName r;
  // Parts are unquoted after the split, because without its brackets a name containing a dot would
  // look like two parts.
  r.Database = info->UnQuote(parts.Catalog);
  r.Schema = info->UnQuote(parts.Schema);
  r.Name = info->UnQuote(parts.Name);
  return r;
}

String TableTypeColumnsProcName(const String& database) {
  return Format(u"%s.[sys].sp_table_type_columns_100", MSSQLInfo()->Quote(database, u'[', u']'));
}

// ---- column learning -----------------------------------------------------------

std::vector<TTableTypeColumnDesc> ReadTableTypeColumns(ITableTypeColumnRows& rows, bool enableBCD,
                                                       bool enableFMTBCD, bool wideMemos) {
  // The steps for a row depend on each other: the ODBC code is corrected first, then gives the
  // wire type, which gives the data type, which gives the fallback size.
  std::vector<TTableTypeColumnDesc> result;
  while (rows.Next()) {
    TTableTypeColumnDesc d;
    TTDSFieldInfo& c = d.Info;
    c.Ordinal = uint16_t(IntOf(rows.Value(u"ORDINAL_POSITION")));
    const Variant name = rows.Value(u"COLUMN_NAME");
    c.Name = name.IsNull() ? String() : name.AsString();
    // Cuts the name at its first NUL character; a name without one is kept whole.
    c.Name = c.Name.substr(0, c.Name.find(u'\0'));
    c.BaseColumnName = c.Name;
    const bool nullable = (IntOf(rows.Value(u"NULLABLE")) & 0xFF) != 0;
    // A NULL id becomes 0, which sends ZudTypeOfColumn to the branch that goes by ODBC code and
    // type name.
    const uint8_t ss = uint8_t(IntOf(rows.Value(u"SS_DATA_TYPE")) & 0xFF);
    int16_t odbc = int16_t(IntOf(rows.Value(u"DATA_TYPE")));
    const Variant typeNameValue = rows.Value(u"TYPE_NAME");
    const String typeName = typeNameValue.IsNull() ? String() : typeNameValue.AsString();
    const bool isLong = ss == TDS_IMAGETYPE || ss == TDS_TEXTTYPE || ss == TDS_NTEXTTYPE;
    const bool isFixed = odbc == 1 || odbc == -8;
    // Puts decimals on the numeric path whatever code was reported. Code 3 would otherwise map to
    // DBTYPE_CY and turn a decimal column into a currency one. The change must precede the
    // precision switch and the OLE DB mapping.
    if (ss == TDS_DECIMALNTYPE) odbc = 2;
    const Variant precision = rows.Value(u"PRECISION");
    const Variant scale = rows.Value(u"SCALE");
    c.Precision = 0;
    c.Scale = 0;
    switch (odbc) {
      case -7: case -6: case -5: case 2: case 3: case 4: case 5: case 6: case 7:
        // Other codes leave both at 0, so the PRECISION reported for a text column does not reach
        // its description.
        if (!precision.IsNull()) c.Precision = IntOf(precision) & 0xFFFF;
        if (!scale.IsNull()) c.Scale = IntOf(scale) & 0xFFFF;
        break;
      default: break;
    }
    c.TdsFieldType = ZudTypeOfColumn(ss, odbc, typeName);
    uint16_t dt = 0;
    if (IsDateTimeType(c.TdsFieldType)) {
      // Reported as wide text: the type decides, the scale is the column's.
      dt = c.TdsFieldType == TDS_DATENTYPE   ? dtDate
           : c.TdsFieldType == TDS_TIMENTYPE ? dtTime
           : c.TdsFieldType == TDS_DATETIME2NTYPE ? dtSQLTimeStamp
                                                  : dtSQLTimeStampOffset;
      // The switch above skipped these columns because their code is -9, so the scale is taken
      // here, limited to the range WireColumn accepts.
      if (!scale.IsNull()) c.Scale = std::clamp(IntOf(scale), 0, 7);
    } else {
      const uint16_t oledb = GetOLEDBTypeForODBCType(odbc);
      if (!ConvertOLEDBTypeToInternalType(oledb, isLong, isFixed, enableBCD, enableFMTBCD, 0, 0, c.Precision,
                                          c.Scale, true, wideMemos, prDirect, dt))
        throw Exception(Format(u"Cannot convert OLEDB type %d to internal format", int32_t(oledb)));
    }
    d.DataType = dt;
    d.IsLong = isLong;
    const Variant octets = rows.Value(u"CHAR_OCTET_LENGTH");
    const Variant length = rows.Value(u"LENGTH");
    int64_t size;
    // Sources in order of preference: the fixed size for date and time types, whose reported
    // lengths describe text; then CHAR_OCTET_LENGTH, in bytes; then LENGTH for TDS_INTNTYPE and
    // TDS_BITNTYPE; then the fixed size. With no octet length, a bit column of LENGTH 1 gets size
    // 1 rather than the 2 of dtBoolean.
    if (IsDateTimeType(c.TdsFieldType)) {
      size = GetFixedSizeForDataType(dt);
    } else if (!octets.IsNull()) {
      size = octets.AsInt64();
      if (size < 0) throw Exception(u"pFieldInfo.Size < 0");
      if (size == 0) size = GetFixedSizeForDataType(dt);
    } else if (length.IsNull()) {
      size = GetFixedSizeForDataType(dt);
    } else if (c.TdsFieldType == TDS_INTNTYPE || c.TdsFieldType == TDS_BITNTYPE) {
      size = length.AsInt64();
      if (size < 0) throw Exception(u"pFieldInfo.Size < 0");
      size &= 0xFFFF;
      if (size == 0) size = GetFixedSizeForDataType(dt);
    } else {
      size = GetFixedSizeForDataType(dt);
    }
    // Lengths beyond the 32-bit range are capped instead of wrapping to a negative size:
    // 4294967295 becomes 2147483647.
    c.Size = int32_t(std::min<int64_t>(size, INT32_MAX));
    c.Flags = nullable ? 0x000D : 0x000C;
    c.Desc = &Tds7TypeTable()[c.TdsFieldType];
    // The type comes from the server: an unknown one is an error, not a
    // broken invariant.
    if (!IsTdsType(*c.Desc))
      throw Exception(Format(u"Unknown type %d of table type column %s", int32_t(c.TdsFieldType), c.Name));
    result.push_back(std::move(d));
  }
  if (result.empty()) throw Exception(STableTypeNotSupported);
  return result;
}

// ---- rows of a record store ------------------------------------------------------

TDataTvpRows::TDataTvpRows(TData* data) : FData(data) {
  for (int i = 0; i < data->Fields().Count(); ++i) {
    TFieldDesc* f = data->Fields().GetItems(i);
    // Fields of other kinds and fields nested in a parent are left out. The position in FFields is
    // the column's position on the wire, for the metadata and the values alike. The pointers are
    // borrowed, so the store's fields must not be rebuilt while this object is in use.
    if (f->FFieldDescKind == fdkData && !f->HasParent()) FFields.push_back(f);
  }
}

TTvpColumn TDataTvpRows::Column(int32_t index) {
  TFieldDesc* f = FFields.at(size_t(index));
  TTvpColumn c;
  c.Name = f->Name();
  c.DataType = f->DataType();
  c.Required = f->FRequired;
  // A field that is not a TSqlFieldDesc keeps IsTimestamp false.
  if (auto* s = dynamic_cast<TSqlFieldDesc*>(f)) c.IsTimestamp = s->FIsTimestamp;
  c.Length = f->FLength;
  c.Scale = f->FScale;
  c.Size = f->FSize;
  return c;
}

void TDataTvpRows::ForEachRow(const std::function<void(const std::vector<Variant>&)>& row) {
  TRecBookmark saved;
  FData->GetBookmark(&saved);
  void* rec = FData->AllocRecBuf();
  // Runs on both the normal and the failing path, freeing the record buffer and putting the cursor
  // back. If the bookmark no longer holds, the store is left at its beginning.
  auto restore = [&] {
    FData->FreeRecBuf(rec);
    if (FData->BookmarkValid(&saved)) FData->SetToBookmark(&saved);
    else FData->SetToBegin();
  };
  try {
    // One vector serves all rows and is overwritten by the next record, so the callback must copy
    // whatever it wants to keep.
    std::vector<Variant> values(FFields.size());
    FData->SetToBegin();
    while (true) {
      FData->GetNextRecord(rec);
      // The end shows only after a read has been tried, so this test has to sit between the read
      // and the use of rec. An empty store leaves here without calling row.
      if (FData->GetEOF()) break;
      for (size_t i = 0; i < FFields.size(); ++i) FData->GetFieldAsVariant(FFields[i], rec, values[i], false);
      row(values);
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// ---- writing -----------------------------------------------------------------------

namespace {

// All checks come before the first byte, so a rejected name or protocol version adds nothing to
// the request.
void WriteTypeName(TTDSCommandContext& context, const String& tableTypeName) {
  if (context.TdsVersion() < kTdsVersion73)
    throw Exception(u"Table-valued parameters need protocol 7.3 or later");
  const TTableTypeName n = SplitTableTypeName(tableTypeName);
  CheckName(n.Schema, u"schema");
  CheckName(n.Name, u"name");
  if (n.Name.empty()) throw Exception(u"The table type of a table-valued parameter is not set");
  TTDSPacketWriter& w = *context.GetWriter();
  w.WriteByte(0);  // the database name is never sent
  WriteBVarName(w, n.Schema);
  WriteBVarName(w, n.Name);
}

}  // namespace

void WriteTableTypeValue(TTDSCommandContext& context, const String& tableTypeName, ITvpRows& rows) {
  TTDSPacketWriter& w = *context.GetWriter();
  WriteTypeName(context, tableTypeName);
  const int32_t count = rows.ColumnCount();
  if (count < 1 || count > kMaxTvpColumns)
    throw Exception(Format(u"A table-valued parameter has %d columns (1 to %d allowed)", count, kMaxTvpColumns));
  std::vector<TWireColumn> columns;
  columns.reserve(size_t(count));
  // All columns are resolved before the count goes out. The row loop reuses this vector, so Column
  // is asked once per column and not again for each row.
  for (int32_t i = 0; i < count; ++i) columns.push_back(WireColumn(context, rows.Column(i)));
  w.WriteWord(uint16_t(count));
  for (const TWireColumn& c : columns) WriteColumnMetadata(context, c);
  w.WriteByte(0);  // no ordering or unique-key tokens
  rows.ForEachRow([&](const std::vector<Variant>& values) {
    // Rows carry no column count, so a missing or extra value would shift everything after it on
    // the wire.
    JVO_ASSERT(values.size() == columns.size(), kUnit);
    w.WriteByte(1);
    for (size_t i = 0; i < columns.size(); ++i) WriteRowValue(context, columns[i], values[i]);
  });
  // Each row opens with 1, and a 0 in that place ends the table. It is needed without rows too: an
  // empty table sends its metadata, the 0 above and this 0.
  w.WriteByte(0);
}

void WriteNullTableTypeValue(TTDSCommandContext& context, const String& tableTypeName) {
  WriteTypeName(context, tableTypeName);
  TTDSPacketWriter& w = *context.GetWriter();
  // 0xFFFF stands where the column count would be and means that no metadata follows. The two
  // zeros are the same end bytes that WriteTableTypeValue sends after its columns and after its
  // rows.
  w.WriteWord(0xFFFF);
  w.WriteByte(0);
  w.WriteByte(0);
}

void WriteTableTypeRows(TTDSCommandContext& context, TMSSQLTableObject* value) {
  JVO_ASSERT(value != nullptr, kUnit);
  // Tested before FRecordSet is used, since the null form needs nothing but the type name.
  if (value->GetIsNull()) {
    WriteNullTableTypeValue(context, value->FTableTypeName);
    return;
  }
  TDataTvpRows rows(value->FRecordSet);
  WriteTableTypeValue(context, value->FTableTypeName, rows);
}

void TTableTypeRowWriter::Write(int32_t key, TTDSPacketWriter* writer, const TTDSParamInfo&) {
  // WriteTableTypeRows takes its writer from the context and not from this argument, so the two
  // must be the same or the value would land in another request.
  JVO_ASSERT(writer == FContext->GetWriter(), kUnit);
  TMSSQLTableObject* value = FLookup ? FLookup(key) : nullptr;
  // An unset lookup and a key without a table both end here as null. The class test runs second
  // because it needs an object.
  JVO_ASSERT(value != nullptr && value->InheritsFrom(TMSSQLTableObject::ClassInfo()), kUnit);
  WriteTableTypeRows(*FContext, value);
}

}  // namespace jvo
