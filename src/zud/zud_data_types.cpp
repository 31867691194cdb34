/*
 * Builds two compile-time tables of type descriptors, indexed by TDS type code, and answers two
 * questions about column types. The table for protocol 7 starts as a copy of the legacy one, so an
 * edit to a legacy row reaches both unless the later builder overwrites it. Callers get the tables
 * by reference. Rows marked as length-selected describe a nullable family rather than one concrete
 * type; for these, SelectTypeByLength turns the announced code and the length into the code of a
 * fixed type, which can then be looked up in turn.
 */
#include "zud/zud_data_types.h"


namespace jvo {
namespace {

// Flag bits of the row builder, so a row reads as one line.
enum : uint32_t {
  // Each flag has a bit of its own so that rows can OR them together. A new flag needs an unused
  // bit and a matching assignment in Row, otherwise setting it has no effect.
  fCollation = 1u << 0,
  fAnsi = 1u << 1,
  fUnicode = 1u << 2,
  fUDT = 1u << 3,
  fXML = 1u << 4,
  fPLP = 1u << 5,
  fTableName = 1u << 6,
  fTextPtr = 1u << 7,
  fPrecScale = 1u << 8,
  fLenSelects = 1u << 9,
  fVarLen = 1u << 10,
  fFixedLen = 1u << 11,
  fFmtSize = 1u << 12,
};

// The four integers are positional and share one type, so the compiler won't notice a swap.
// DECIMALNTYPE, for example, passes 1, 17, 38, 38: length type 1, maximum size 17, precision 38,
// scale 38.
constexpr TTDSTypeDesc Row(StringView name, StringView fmt, int32_t lengthType, int32_t maxSize, int32_t precision,
                           int32_t scale, uint32_t flags, uint8_t variantProps) {
  TTDSTypeDesc d;
  d.TypeName = name;
  d.SqlFormat = fmt;
  d.LengthType = lengthType;
  d.MaxSize = maxSize;
  d.Precision = precision;
  d.Scale = scale;
  d.HasCollation = flags & fCollation;
  d.IsAnsi = flags & fAnsi;
  d.IsUnicode = flags & fUnicode;
  d.IsUDT = flags & fUDT;
  d.IsXML = flags & fXML;
  d.CanBePLP = flags & fPLP;
  d.HasTableName = flags & fTableName;
  d.HasTextPointer = flags & fTextPtr;
  d.HasPrecisionScale = flags & fPrecScale;
  d.LengthSelectsType = flags & fLenSelects;
  d.IsVariableLength = flags & fVarLen;
  d.IsFixedLength = flags & fFixedLen;
  d.FormatHasSize = flags & fFmtSize;
  d.VariantPropBytes = variantProps;
  return d;
}

// The rows that protocol versions before 7 knew already.
constexpr TTDSTypeTable BuildLegacyTable() {
  // Codes that get no row below keep the default descriptor.
  TTDSTypeTable t{};
  t[TDS_NULLTYPE] = Row(u"NULLTYPE", u"", 0, 0, 0, 0, 0, 0);
  t[TDS_IMAGETYPE] = Row(u"IMAGETYPE", u"IMAGE", 3, 0x7FFFFFF, 0, 0, fTableName | fTextPtr, 0);
  t[TDS_TEXTTYPE] = Row(u"TEXTTYPE", u"TEXT", 3, 0x7FFFFFF, 0, 0, fCollation | fAnsi | fTableName | fTextPtr, 0);
  t[TDS_VARBINARYTYPE] = Row(u"VARBINARYTYPE", u"VARBINARY(%s)", 1, 255, 0, 0, fFmtSize, 2);
  // The rows with fLenSelects must match the cases of SelectTypeByLength: a flagged type without a
  // case there would never resolve.
  t[TDS_INTNTYPE] = Row(u"INTNTYPE", u"INT", 1, 0, 0, 0, fLenSelects, 0);
  t[TDS_VARCHARTYPE] = Row(u"VARCHARTYPE", u"VARCHAR(%s)", 1, 255, 0, 0, fCollation | fAnsi | fVarLen | fFmtSize, 7);
  t[TDS_BINARYTYPE] = Row(u"BINARYTYPE", u"BINARY(%s)", 2, 65536, 0, 0, fFixedLen | fFmtSize, 2);
  t[TDS_CHARTYPE] = Row(u"CHARTYPE", u"CHAR(%s)", 2, 0, 0, 0, fCollation | fAnsi | fFixedLen | fFmtSize, 7);
  t[TDS_INT1TYPE] = Row(u"INT1TYPE", u"TINYINT", 0, 1, 3, 0, 0, 0);
  t[TDS_BITTYPE] = Row(u"BITTYPE", u"BIT", 0, 1, 0, 0, 0, 0);
  t[TDS_INT2TYPE] = Row(u"INT2TYPE", u"SMALLINT", 0, 2, 5, 0, 0, 0);
  t[TDS_INT4TYPE] = Row(u"INT4TYPE", u"INT", 0, 4, 10, 0, 0, 0);
  t[TDS_DATETIM4TYPE] = Row(u"DATETIM4TYPE", u"SMALLDATETIME", 0, 4, 16, 0, 0, 0);
  t[TDS_FLT4TYPE] = Row(u"FLT4TYPE", u"REAL", 0, 4, 24, 0, 0, 0);
  t[TDS_MONEYTYPE] = Row(u"MONEYTYPE", u"MONEY", 0, 8, 19, 4, 0, 0);
  t[TDS_DATETIMETYPE] = Row(u"DATETIMETYPE", u"DATETIME", 0, 8, 23, 3, 0, 0);
  t[TDS_FLT8TYPE] = Row(u"FLT8TYPE", u"FLOAT", 0, 8, 53, 0, 0, 0);
  t[TDS_BITNTYPE] = Row(u"BITNTYPE", u"BIT", 1, 1, 1, 0, fLenSelects, 0);
  // fPrecScale goes with a format that has two %d placeholders, fFmtSize with one that has a
  // single %s. Keep flag and format in step.
  t[TDS_DECIMALNTYPE] = Row(u"DECIMALNTYPE", u"DECIMAL(%d,%d)", 1, 17, 38, 38, fPrecScale, 2);
  t[TDS_NUMERICNTYPE] = Row(u"NUMERICNTYPE", u"NUMERIC(%d,%d)", 1, 17, 38, 38, fPrecScale, 2);
  t[TDS_FLTNTYPE] = Row(u"FLTNTYPE", u"FLOAT", 1, 0, 0, 0, fLenSelects, 0);
  t[TDS_MONEYNTYPE] = Row(u"MONEYNTYPE", u"MONEY", 1, 8, 19, 4, fLenSelects, 0);
  t[TDS_DATETIMNTYPE] = Row(u"DATETIMNTYPE", u"DATETIME", 1, 0, 0, 0, fLenSelects, 0);
  t[TDS_MONEY4TYPE] = Row(u"MONEY4TYPE", u"SMALLMONEY", 0, 4, 10, 4, 0, 0);
  return t;
}

// The legacy rows with BINARYTYPE's limit of protocol 7 and the types it added.
constexpr TTDSTypeTable BuildTds7Table() {
  TTDSTypeTable t = BuildLegacyTable();
  // Only the limit changes, from 65536 to 8000; format, flags and variant property bytes stay as
  // the legacy row set them.
  t[TDS_BINARYTYPE].MaxSize = 8000;
  t[TDS_GUIDTYPE] = Row(u"GUIDTYPE", u"UNIQUEIDENTIFIER", 1, 16, 0, 0, fFixedLen, 0);
  t[TDS_DATENTYPE] = Row(u"DATENTYPE", u"DATE", 1, 3, 10, 0, 0, 0);
  // In T-SQL the number in TIME(n), DATETIME2(n) and DATETIMEOFFSET(n) is the fractional-second
  // scale, so fFmtSize doesn't imply a byte length.
  t[TDS_TIMENTYPE] = Row(u"TIMENTYPE", u"TIME(%s)", 1, 5, 16, 7, fFmtSize, 1);
  t[TDS_DATETIME2NTYPE] = Row(u"DATETIME2NTYPE", u"DATETIME2(%s)", 1, 8, 27, 7, fFmtSize, 1);
  t[TDS_DATETIMEOFFSETNTYPE] = Row(u"DATETIMEOFFSETNTYPE", u"DATETIMEOFFSET(%s)", 1, 10, 34, 7, fFmtSize, 1);
  t[TDS_SSVARIANTTYPE] = Row(u"SSVARIANTTYPE", u"SQL_VARIANT", 3, 8016, 0, 0, 0, 0);
  t[TDS_NTEXTTYPE] = Row(u"NTEXTTYPE", u"NTEXT", 3, 0x7FFFFFF, 0, 0, fCollation | fUnicode | fTableName | fTextPtr, 7);
  t[TDS_INT8TYPE] = Row(u"INT8TYPE", u"BIGINT", 0, 8, 19, 0, 0, 0);
  t[TDS_BIGVARBINTYPE] = Row(u"BIGVARBINTYPE", u"VARBINARY(%s)", 2, 8000, 0, 0, fPLP | fVarLen | fFmtSize, 2);
  t[TDS_BIGVARCHRTYPE] = Row(u"BIGVARCHRTYPE", u"VARCHAR(%s)", 2, 8000, 0, 0, fCollation | fAnsi | fPLP | fVarLen | fFmtSize, 7);
  t[TDS_BIGBINARYTYPE] = Row(u"BIGBINARYTYPE", u"BINARY(%s)", 2, 8000, 0, 0, fFixedLen | fFmtSize, 2);
  t[TDS_BIGCHARTYPE] = Row(u"BIGCHARTYPE", u"CHAR(%s)", 2, 8000, 0, 0, fCollation | fAnsi | fFixedLen | fFmtSize, 7);
  t[TDS_NVARCHARTYPE] = Row(u"NVARCHARTYPE", u"NVARCHAR(%s)", 2, 4000, 0, 0, fCollation | fUnicode | fPLP | fVarLen | fFmtSize, 7);
  t[TDS_NCHARTYPE] = Row(u"NCHARTYPE", u"NCHAR(%s)", 2, 8000, 0, 0, fCollation | fUnicode | fFixedLen | fFmtSize, 7);
  // The only negative MaxSize in either table; code that compares or allocates by MaxSize has to
  // treat it separately.
  t[TDS_UDTTYPE] = Row(u"UDTTYPE", u"geometry", 0, -1, 0, 0, fUDT | fPLP, 0);
  t[TDS_XMLTYPE] = Row(u"XMLTYPE", u"", 0, 8000, 0, 0, fUnicode | fXML | fPLP, 0);
  t[TDS_TABLETYPE] = Row(u"TABLETYPE", u"", 3, 8000, 0, 0, 0, 0);
  return t;
}

// Being constexpr, both tables exist before any dynamic initialization runs, so static
// initializers elsewhere can use them.
constexpr TTDSTypeTable kTdsTypeTable = BuildLegacyTable();
constexpr TTDSTypeTable kTds7TypeTable = BuildTds7Table();

}  // namespace

const TTDSTypeTable& TdsTypeTable() { return kTdsTypeTable; }
const TTDSTypeTable& Tds7TypeTable() { return kTds7TypeTable; }

// Returns false and leaves selected untouched when the code is not a length-selected family or the
// length doesn't fit it. TDS_INTNTYPE with length 4 gives TDS_INT4TYPE; with length 3 it fails.
bool SelectTypeByLength(uint8_t announced, int32_t length, uint8_t& selected) {
  uint8_t t = 0;
  switch (announced) {
    case TDS_INTNTYPE:
      // TDS_INT8TYPE has a row only in the protocol 7 table.
      t = length == 1 ? TDS_INT1TYPE : length == 2 ? TDS_INT2TYPE : length == 4 ? TDS_INT4TYPE : length == 8 ? TDS_INT8TYPE : 0;
      break;
    case TDS_BITNTYPE:
      // The only family that maps length 0 to a type.
      t = length == 0 ? TDS_NULLTYPE : length == 1 ? TDS_BITTYPE : 0;
      break;
    case TDS_FLTNTYPE:
      t = length == 4 ? TDS_FLT4TYPE : length == 8 ? TDS_FLT8TYPE : 0;
      break;
    case TDS_MONEYNTYPE:
      t = length == 4 ? TDS_MONEY4TYPE : length == 8 ? TDS_MONEYTYPE : 0;
      break;
    case TDS_DATETIMNTYPE:
      t = length == 4 ? TDS_DATETIM4TYPE : length == 8 ? TDS_DATETIMETYPE : 0;
      break;
    default:
      return false;
  }
  // Zero is the marker for "no match" in the cases above.
  if (t == 0) return false;
  selected = t;
  return true;
}

// Converts a binary mantissa width to the decimal digits it can hold: 53 bits give 15 (15.95 cut
// down), 24 bits give 7. Widths outside 0 to 63 return 1.
int32_t FloatDecimalDigits(int32_t mantissaBits) {
  if (mantissaBits < 0 || mantissaBits > 63) return 1;
  // floor(n * log10(2)) computed in integers: log10(2) = 0.30102999566...
  const int32_t digits = static_cast<int32_t>((static_cast<int64_t>(mantissaBits) * 30102999566LL) / 100000000000LL);
  // Widths of 0 to 3 bits compute to 0 and are raised to 1, so the result is at least one digit.
  return digits < 1 ? 1 : digits;
}

}  // namespace jvo
