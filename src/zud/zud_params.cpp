/*
 * Turns a command's parameters into the text that declares them and the bytes that carry them in a
 * request. GetParamDeclaration chooses the type text from the type table, the described size and
 * the current value, and WriteRpcParam writes the header and hands the value to the writer for the
 * type's length form. Both start from ResolveParamType, so they see the same substituted type.
 * Text encoded for a Variant is kept in Context.EncodedTexts, which the type choice, the
 * declaration and the write share. ParamDeclarationText and WriteUserParams walk ParamRefs in one
 * order with one PassedOver test, so declared and sent parameters line up.
 */
#include "zud/zud_params.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/code_page.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "rtl/bcd.h"
#include "rtl/datetime.h"
#include "rtl/format.h"
#include "zud/mssql_sql_info.h"
#include "zud/sql_numeric.h"
#include "zud/zud_datetime.h"
#include "zud/zud_link.h"
#include "zud/zud_tvp.h"
#include "zud/zud_values.h"

namespace jvo {

namespace {

constexpr const char16_t* kUnit = u"SqlServer\\Source\\Tds7Protocol";
constexpr int32_t kMaxNameLength = 128;
constexpr int32_t kMaxNumericPrecision = 38;
// The scale of a decimal output declared with neither a precision nor a
// value: room for ten fraction digits and 28 whole ones.
constexpr int32_t kUndescribedOutputScale = 10;

// Gives the type's row after asserting that it describes a type, so callers can rely on its length
// form and flags.
const TTDSTypeDesc& RowOf(TTDSCommandContext& Context, uint8_t Type) {
  const TTDSTypeDesc& Row = (*Context.TypeTable)[Type];
  JVO_ASSERT(IsTdsType(Row), kUnit);
  return Row;
}

// A Variant that was never assigned counts as NULL, just like an explicit NULL.
bool IsNullValue(const Variant& V) { return V.IsNull() || V.IsEmpty(); }

void CheckName(const String& Name) {
  // The name is checked here with its "@", which makes 129 characters the limit; that also keeps
  // the count within the one byte WriteRpcParam gives it.
  if (int32_t(Name.size()) > kMaxNameLength + 1)  // "@" + 128 characters
    throw Exception(Format(u"Parameter name %s is longer than %d characters", Name, kMaxNameLength));
}

void CheckScale(int32_t Scale) {
  // The scale is later used as an index into the length tables, so this check has to come before
  // those lookups.
  if (Scale < 0 || Scale > 7) throw ERangeError(Format(u"Invalid fractional seconds scale %d", Scale));
}

// Integer of the value within [Lo, Hi]; a value outside raises.
int64_t IntegerInRange(const Variant& V, int64_t Lo, int64_t Hi, const char16_t* TypeName) {
  const Variant& D = V.Deref();
  int64_t N;
  if (D.VType() == varUInt64) {
    const uint64_t U = D.AsUInt64();
    // Compared while still unsigned: the cast below would turn 2^63 and above into negative
    // numbers that could pass the range check.
    if (U > uint64_t(std::numeric_limits<int64_t>::max()))
      throw ERangeError(Format(u"Value %s is out of range for %s", VarToStr(D), String(TypeName)));
    N = int64_t(U);
  } else {
    N = D.AsInt64();
  }
  if (N < Lo || N > Hi) throw ERangeError(Format(u"Value %d is out of range for %s", N, String(TypeName)));
  return N;
}

// The numeric record of a value sent as DECIMAL or NUMERIC: exact digits,
// a precision of 1..38 that holds them.
DB_NUMERIC ValueToNumeric(const Variant& V, uint32_t Version) {
  const TBcd Bcd = V.Deref().AsBcd();
  DB_NUMERIC Num;
  BcdToNumeric(Num, Bcd);
  int32_t Precision = Num.precision;
  const int32_t Scale = Num.scale;
  // A precision of 0 is replaced by the same version-dependent default that a NULL decimal is
  // written with.
  if (Precision == 0) Precision = Version < kTdsVersion71 ? 28 : 29;
  // Also entered when the scale is larger than the precision. For 0.005 held as precision 1, scale
  // 3, one digit is counted and the precision becomes max(1, 3) = 3, since the precision may not
  // be below the scale.
  if (Precision > kMaxNumericPrecision || Scale > Precision) {
    // The packed decimal may carry more precision than its digits need:
    // count the digits of the magnitude.
    int32_t Digits = 0;
    const int32_t Total = Bcd.Precision;
    for (int32_t k = 0; k < Total; ++k)
      if (BcdDigit(Bcd, k) != 0) {
        // The first non-zero digit decides: at index 45 of 50 digits, five digits remain and the
        // zeros ahead of them are not counted.
        Digits = Total - k;
        break;
      }
    Precision = std::max({Digits, Scale, 1});
    // Reached by too many significant digits or by a scale above 38.
    if (Precision > kMaxNumericPrecision)
      throw ERangeError(Format(u"Numeric value %s exceeds the precision of %d digits", VarToStr(V.Deref()),
                               kMaxNumericPrecision));
    // A decimal stored with more than 38 digits whose significant ones fit is given the full 38,
    // not the count found above.
    if (Bcd.Precision > kMaxNumericPrecision) Precision = kMaxNumericPrecision;
  }
  Num.precision = uint8_t(Precision);
  return Num;
}

// The bytes of a binary value: array data, blob content or string units.
bool BinaryBytes(const Variant& V, TBytes& Out) {
  // False means the value has no byte form here; callers then raise or fall back to the largest
  // size.
  const Variant& D = V.Deref();
  if (D.VType() == varByteArray) {
    Out = D.ByteItems();
    return true;
  }
  if (D.VType() == varOleStr || D.VType() == varUString) {
    // Wide text becomes its code units, low byte first: "A" gives 41 00.
    const String S = D.AsString();
    Out.resize(S.size() * 2);
    for (size_t i = 0; i < S.size(); ++i) {
      Out[2 * i] = uint8_t(S[i]);
      Out[2 * i + 1] = uint8_t(S[i] >> 8);
    }
    return true;
  }
  if (D.VType() == varString) {
    const std::string S = D.AsAnsiString();
    Out.assign(S.begin(), S.end());
    return true;
  }
  return false;
}

[[noreturn]] void RaiseNotBinary(const Variant& V) {
  throw EVariantError(Format(u"Value of type %s cannot be sent as binary data", VarTypeName(V.Deref().VType())));
}

// The high half goes first, each half little-endian, so this cannot be replaced by WriteInt64: an
// amount of 1 gives 00 00 00 00 01 00 00 00.
void WriteMoney(TTDSPacketWriter& W, int64_t Amount) {
  W.WriteLongWord(uint32_t(uint64_t(Amount) >> 32));
  W.WriteLongWord(uint32_t(uint64_t(Amount)));
}

// Round half to even of Num / Den for Num >= 0, Den > 0.
int64_t RoundDiv(int64_t Num, int64_t Den) {
  int64_t Q = Num / Den;
  // The doubled remainder is compared with Den to stay in integers. 90,000 / 60,000 is a tie with
  // an odd quotient 1 and gives 2; 150,000 / 60,000 is a tie with 2 and stays 2.
  const int64_t R2 = (Num % Den) * 2;
  if (R2 > Den || (R2 == Den && (Q & 1))) ++Q;
  return Q;
}

// Milliseconds of the time of day and the ZUD day (0 = 0001-01-01) of a
// date-time, rounded to the millisecond.
void SplitDateTime(TDateTime Value, int32_t& ZudDay, int64_t& Milliseconds) {
  // Infinity and NaN are refused before the conversion, which has no day for them.
  if (!std::isfinite(Value)) throw ERangeError(u"Date-time value is not a finite number");
  const TTimeStamp Ts = DateTimeToTimeStamp(Value);
  // The time stamp counts 0001-01-01 as day 1, the wire format as day 0.
  ZudDay = Ts.Date - 1;
  Milliseconds = Ts.Time;
}

// Servers before 7.2 do not know MAX, so callers pass AsMax as false for them and get the number.
String SizeText(int64_t N, bool AsMax) { return AsMax ? String(u"MAX") : IntToStr(N); }

}  // namespace

// Null for anything but a blob, including a shared object of another class; callers use this as
// their test for a blob.
TBlob* ValueAsBlob(const Variant& Value) {
  const Variant& D = Value.Deref();
  if (D.VType() != varSharedObject) return nullptr;
  return dynamic_cast<TBlob*>(static_cast<TSharedObject*>(D.AsSharedObject()));
}

// The declaration's length, the collation bytes in the header and the encoded value all depend on
// this one choice. If they used different collations, the server would read the bytes in the wrong
// code page. Row has no influence on the result.
TTDSCollation ParamCollation(TTDSCommandContext& Context, const TTDSTypeDesc& Row) {
  (void)Row;
  // The collation of the session's database: the server stores and compares
  // the text in it without a conversion that could lose characters.
  if (TTDSConnection* Link = Context.GetLink())
    if (!Link->ServerCollation.IsEmpty()) return Link->ServerCollation;
  // Used when the context has no link or the link has no server collation.
  return ClientCollation();
}

TBytes EncodeAnsiText(const std::string& Text, const TTDSCollation& Collation) {
  const Encoding* E = GetCollationEncoding(Collation);
  bool Holds = true;
  TBytes B = EncodeText(E, Text, Holds);
  // Raises just for text that has no code page at all. A loss within an existing code page passes,
  // with substitutes in the bytes; TypeForText is the place that detects it and picks a wide type.
  if (E == nullptr && !Holds) throw Exception(NoCodePageMessage(Collation));
  return B;
}

namespace {

bool IsAscii(const std::string& Text) {
  const char* p = Text.data();
  size_t n = Text.size();
  // Tests eight bytes at once: a byte outside ASCII has its top bit set, and the mask picks that
  // bit from all eight. The memcpy avoids a misaligned read.
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & 0x8080808080808080ull) != 0) return false;
  }
  // The up to seven bytes left over are tested one by one.
  for (; n > 0; ++p, --n)
    if ((uint8_t(*p) & 0x80) != 0) return false;
  return true;
}

bool IsTextValue(const Variant& V) {
  return V.VType() == varString || V.VType() == varOleStr || V.VType() == varUString;
}

}  // namespace

TBytes EncodeText(const Encoding* E, const std::string& Text, bool& Holds, bool StopAtLoss) {
  // Every code page of a collation holds ASCII as it is; a _UTF8 one every
  // text.
  Holds = true;
  // This comes before the test for a missing code page, so ASCII text is encoded even when E is
  // null.
  if (E == Encoding::UTF8() || IsAscii(Text)) return TBytes(Text.begin(), Text.end());
  // No code page (a collation this driver has no page for): other text has
  // no bytes, never the process locale's.
  if (E == nullptr) {
    // An empty result with Holds false lets the caller tell this from text that really is empty.
    Holds = false;
    return TBytes();
  }
  // With StopAtLoss the result may be cut short at the first loss, so it serves to answer whether
  // the text fits, not to be sent.
  if (const auto* A = dynamic_cast<const ANSIEncoding*>(E))
    return Utf8ToCodePage(A->CodePage(), Text, Holds, StopAtLoss);
  // A character without a code becomes '?' (and a best-fit code another
  // character): the text read back differs.
  TBytes B = E->GetBytes(Text);
  // Decoding the bytes again and comparing catches both substituted and merely similar characters.
  Holds = E->GetAnsiString(B) == Text;
  return B;
}

namespace {

// KeptText: the entry of V in Context.EncodedTexts, emptied when it was
// made of another text.
TTDSCommandContext::TEncodedText& KeptText(TTDSCommandContext& Context, const Variant& V) {
  std::string Text = V.AsAnsiString();
  // The key is the Variant's address, which says nothing about its content. The same Variant may
  // hold new text by now, so the text itself is compared before the entry is trusted.
  TTDSCommandContext::TEncodedText& Kept = Context.EncodedTexts[&V];
  if (Kept.Text.size() != Text.size() || std::memcmp(Kept.Text.data(), Text.data(), Text.size()) != 0) {
    // Replacing the whole entry drops the encoded bytes, the wide form and their flags together,
    // so none of them can outlive the text it was made from.
    Kept = TTDSCommandContext::TEncodedText{};
    Kept.Text = std::move(Text);
  }
  return Kept;
}

}  // namespace

// Encodes the text of V at most once per text and encoding. TypeForText asks with HoldsOnly; when
// the text fits, the bytes it caused to be made are complete and the declaration and the write
// take them from here.
const TTDSCommandContext::TEncodedText& EncodedText(TTDSCommandContext& Context, const Variant& V,
                                                    const TTDSCollation& Collation, bool HoldsOnly) {
  // A null Encoding in an entry means nothing is kept, so "no code page" needs a non-null key of
  // its own; the address of this static serves.
  static const char kNoCodePage = 0;  // the key of text encoded for no code page
  const Encoding* E = GetCollationEncoding(Collation);
  const void* Key = E != nullptr ? static_cast<const void*>(E) : &kNoCodePage;
  TTDSCommandContext::TEncodedText& Kept = KeptText(Context, V);
  // Encodes again for another code page, or when full bytes are wanted and the kept ones stopped
  // at a loss.
  if (Kept.Encoding != Key || (!HoldsOnly && Kept.Partial)) {
    Kept.Encoding = nullptr;  // (an encoding that raises keeps nothing)
    Kept.Bytes = EncodeText(E, Kept.Text, Kept.Holds, HoldsOnly);
    // Bytes are partial just when the encoding was allowed to stop and did meet a loss; text that
    // held is complete in either mode.
    Kept.Partial = HoldsOnly && !Kept.Holds;
    Kept.Encoding = Key;
  }
  // The bytes of a text that has none in any code page are never sent.
  if (!HoldsOnly && E == nullptr && !Kept.Holds) throw Exception(NoCodePageMessage(Collation));
  return Kept;
}

const String& WideText(TTDSCommandContext& Context, const Variant& V, String& Scratch) {
  // Text that is not 8-bit is fetched into Scratch, so the returned reference lives as long as the
  // caller's Scratch. The conversion from UTF-8 is the one worth keeping, and that result stays in
  // the context's entry.
  if (V.VType() != varString) {
    Scratch = V.AsString();
    return Scratch;
  }
  TTDSCommandContext::TEncodedText& Kept = KeptText(Context, V);
  if (!Kept.HasWide) {
    Kept.Wide = Utf8ToString(Kept.Text);
    Kept.HasWide = true;
  }
  return Kept.Wide;
}

int64_t TextBytesInCodePage(TTDSCommandContext& Context, const Variant& Value) {
  const Variant& V = Value.Deref();
  // -1 says that this is no text value, blobs included, and sends the caller to GetTextParamSize.
  if (IsNullValue(V) || V.IsArray() || !IsTextValue(V)) return -1;
  return int64_t(EncodedText(Context, V, ParamCollation(Context, RowOf(Context, TDS_BIGVARCHRTYPE))).Bytes.size());
}

// Keeps nothing, so each call encodes the whole text; for a Variant's own text EncodedText is the
// cheaper way.
bool CodePageHoldsText(const std::string& Text, const TTDSCollation& Collation) {
  bool Holds = true;
  EncodeText(GetCollationEncoding(Collation), Text, Holds);
  return Holds;
}

// The declaration and the write take the field type as given, so both need the type returned here,
// or text would be declared wide and sent narrow.
uint8_t TypeForText(TTDSCommandContext& Context, uint8_t TdsFieldType, const Variant& Value) {
  // Other types, the wide ones among them, lose no characters to a code page.
  if (TdsFieldType != TDS_BIGVARCHRTYPE && TdsFieldType != TDS_TEXTTYPE) return TdsFieldType;
  const Variant& V = Value.Deref();
  if (IsNullValue(V) || V.IsArray()) return TdsFieldType;
  const TTDSCollation C = ParamCollation(Context, RowOf(Context, TdsFieldType));
  bool Holds = true;
  if (TBlob* Blob = ValueAsBlob(V))
    Holds = CodePageHoldsText(Blob->GetAsAnsiString(), C);
  else if (IsTextValue(V))
    Holds = EncodedText(Context, V, C, true).Holds;  // the bytes kept for the declaration and the write
  else
    return TdsFieldType;  // a number or a date: its text is ASCII
  if (Holds) return TdsFieldType;
  // The wide type keeps the length form of the original: TEXT becomes NTEXT, VARCHAR becomes
  // NVARCHAR.
  return TdsFieldType == TDS_TEXTTYPE ? TDS_NTEXTTYPE : TDS_NVARCHARTYPE;
}

namespace {

// Ticks (1/300 s) of a time of day given in nanoseconds, rounded half up as
// the server rounds a DATETIME's text ('.995' is .997, '.9984' the next
// second); a whole day (25,920,000) where the time rounds up to 24:00.
int64_t TicksOfNanoseconds(int64_t Nanoseconds) { return (Nanoseconds * 3 + 5000000) / 10000000; }

// 86,400 seconds of 300 ticks.
constexpr int64_t kTicksPerDay = 25920000;
constexpr int64_t kNanosecondsPerMs = 1000000;

}  // namespace

// Gives the two numbers of a DATETIME: days from 1900-01-01, negative before it, and ticks since
// midnight. A time stamp is taken field by field; other values go through TDateTime and bring
// whole milliseconds.
void DateTimeToZudDateTime(const Variant& Value, int32_t& Days, int32_t& Ticks) {
  const Variant& V = Value.Deref();
  int64_t ZudDay, Nanoseconds;
  const bool Stamp = V.VType() == varSQLTimeStamp;
  const TSQLTimeStamp Ts = Stamp ? V.AsSQLTimeStamp() : TSQLTimeStamp{};
  // A stamp with year 0 has no date of its own to convert and takes the TDateTime path.
  if (Stamp && Ts.Year != 0) {
    // The stamp's own fields: its nanoseconds are rounded once, to the tick.
    if (Ts.Hour > 23 || Ts.Minute > 59 || Ts.Second > 59 || Ts.Fractions >= kStampFractionsPerSecond)
      throw EConvertError(u"Invalid SQL time stamp");
    // The day comes from the calendar fields and the time is computed apart, so a late hour cannot
    // disturb the date before the rounding below.
    ZudDay = DateToZudDay(Ts.Year, Ts.Month, Ts.Day);
    Nanoseconds = (int64_t(Ts.Hour) * 3600 + Ts.Minute * 60 + Ts.Second) * kStampFractionsPerSecond + Ts.Fractions;
  } else {
    int32_t Day;
    int64_t Ms;
    SplitDateTime(V.AsDateTime(), Day, Ms);
    ZudDay = Day;
    Nanoseconds = Ms * kNanosecondsPerMs;
  }
  // 1 ms gives (3,000,000 + 5,000,000) / 10,000,000 = 0 ticks, 2 ms gives 11,000,000 / 10,000,000
  // = 1 tick.
  int64_t T = TicksOfNanoseconds(Nanoseconds);
  if (T >= kTicksPerDay) {  // 23:59:59.9984 and later: midnight of the next day
    T -= kTicksPerDay;
    ++ZudDay;
  }
  // Day 0 of a TDateTime is 1899-12-30, two days before the DATETIME's day 0, hence the 2.
  const int64_t D = ZudDay - kZudDayToDateTime - 2;  // days from 1900-01-01
  // The lowest day let through is -53690, which is 1753-01-01. The test follows the rounding, so a
  // time that rolled over past the last day is refused too.
  if (D <= -53691 || ZudDay > kZudMaxDay)
    throw ERangeError(Format(u"Date-time value %s is out of range for DATETIME", VarToStr(V)));
  Days = int32_t(D);
  Ticks = int32_t(T);
}

void InitParamInfo(TTDSParamInfo& Param, uint8_t LengthMode, uint8_t TdsFieldType, uint32_t UserType,
                   uint8_t Status) {
  // Clearing first keeps a reused record from carrying over a name, size, direction or table type.
  Param = TTDSParamInfo{};
  Param.LengthMode = LengthMode;
  Param.TdsFieldType = TdsFieldType;
  Param.UserType = UserType;
  Param.Status = Status;
}

// Replaces host types that have no server type by ones that hold them. Applying it to its own
// result changes nothing, so it may be called at every entry point.
TTDSParamInfo ResolveParamType(const TTDSParamInfo& Param) {
  TTDSParamInfo P = Param;
  if (P.TdsFieldType == TDS_INTNTYPE) {
    if (P.UserType == kUserTypeWord || P.UserType == kUserTypeLongWord) {
      // Both unsigned types become INT. All 16-bit values fit; a 32-bit one above 2,147,483,647 is
      // refused when the value is written.
      P.UserType = kUserTypeInt;
    } else if (P.UserType == kUserTypeUInt64) {
      // BIGINT is signed, so an unsigned 64-bit value travels as a whole number of 20 digits, the
      // length of 18,446,744,073,709,551,615.
      P.TdsFieldType = TDS_NUMERICNTYPE;
      P.UserType = 0;
      P.Size = 20;
      P.Scale = 0;
    }
  } else if (P.TdsFieldType == TDS_FLTNTYPE && P.UserType == kUserTypeBcd) {
    // A packed decimal described as a float is sent as DECIMAL, which keeps its decimal digits
    // exact.
    P.TdsFieldType = TDS_DECIMALNTYPE;
    P.UserType = 0;
  }
  return P;
}

// ---- declarations ----------------------------------------------------------

String GetParamDeclaration(TTDSCommandContext& Context, const TTDSParamInfo& Param, const Variant& Value) {
  const TTDSParamInfo P = ResolveParamType(Param);
  const TTDSTypeDesc& R = RowOf(Context, P.TdsFieldType);
  const uint32_t Version = Context.TdsVersion();
  const bool Below72 = Version < kTdsVersion72;
  const Variant& V = Value.Deref();
  // A value the statement returns: declared for any value it may set, not
  // only the one it takes in.
  const bool Output = P.Direction == pdOutput || P.Direction == pdInputOutput || P.Direction == pdResult;
  String Text;
  if (P.TdsFieldType == TDS_TABLETYPE && !P.TableTypeName.empty()) {
    // A table value is declared by its type, read-only (tables are never
    // returned).
    const TTableTypeName N = SplitTableTypeName(P.TableTypeName);
    // Schema and name are quoted apart; quoting them as one would make the dot part of a single
    // name.
    if (!N.Schema.empty()) Text = MSSQLInfo()->Quote(N.Schema, u'[', u']') + u".";
    Text += MSSQLInfo()->Quote(N.Name, u'[', u']') + u" READONLY";
    return Text;
  } else if (R.SqlFormat.empty()) {
    // A row without a format text is taken as the variant type.
    Text = u"SQL_VARIANT";
  } else if (R.HasPrecisionScale) {
    int32_t Precision, Scale;
    // A NULL has no digits to measure, so precision and scale come from the described size, or are
    // 8 and 2 when none was described.
    if (IsNullValue(V)) {
      if (P.Size != 0) {
        Precision = P.Size & 0xFF;
        Scale = P.Scale & 0xFF;
      } else {
        Precision = 8;
        Scale = 2;
      }
    } else {
      // The write calls the same function, so the declared precision and scale are those sent with
      // the value.
      const DB_NUMERIC Num = ValueToNumeric(V, Version);
      Precision = Num.precision;
      Scale = Num.scale;
    }
    if (Output) {
      // All 38 digits at the described scale (the value's, which holds the
      // described one); with neither, kUndescribedOutputScale.
      Precision = kMaxNumericPrecision;
      // Replaces the scale of 2 set above, which would cut the fractions of a returned value.
      if (IsNullValue(V) && P.Size == 0) Scale = kUndescribedOutputScale;
    }
    Text = Format(String(R.SqlFormat), Precision, Scale);
  } else if (R.FormatHasSize) {
    const uint8_t T = P.TdsFieldType;
    String Scratch;
    const bool Unicode = T == TDS_NVARCHARTYPE || T == TDS_NCHARTYPE;
    // In the unit of the declaration: characters for wide types, bytes for the others. Both come
    // to 8000 bytes.
    const int64_t Bound = Unicode ? 4000 : 8000;
    String N;
    if (T == TDS_TIMENTYPE || T == TDS_DATETIME2NTYPE || T == TDS_DATETIMEOFFSETNTYPE) {
      CheckScale(P.Scale);
      // For these types the number in brackets is the scale, not a length.
      N = IntToStr(P.Scale);
    } else if (Output) {
      // The described size (an output's size counts the bytes of the
      // host's buffer: two a character of wide text), or the value's length
      // when that is longer; MAX (before 7.2 the largest size) where none
      // was described.
      int64_t L = Unicode ? (int64_t(P.Size) + 1) / 2 : int64_t(P.Size);
      // Binary types are left to the branch below, since their length is that of the raw bytes,
      // not of encoded text.
      if (L >= 1 && !IsNullValue(V) && !V.IsArray() && T != TDS_BIGBINARYTYPE && T != TDS_BIGVARBINTYPE &&
          T != TDS_VARBINARYTYPE && T != TDS_BINARYTYPE) {
        // Bound + 1 is not a length but a mark that fails the range test below and so selects the
        // largest size.
        if (ValueAsBlob(V) != nullptr)
          L = Bound + 1;
        else if (Unicode)
          L = std::max<int64_t>(L, int64_t(WideText(Context, V, Scratch).size()));
        else
          L = std::max<int64_t>(L, int64_t(EncodedText(Context, V, ParamCollation(Context, R)).Bytes.size()));
      } else if (L >= 1 && !IsNullValue(V)) {
        TBytes B;
        // A value without a byte form, a blob for instance, gets the largest size.
        if (!BinaryBytes(V, B)) L = Bound + 1;
        else L = std::max<int64_t>(L, int64_t(B.size()));
      }
      // For a bound of 8000, a length of 9000 gives MAX, or 8000 before 7.2; a length of 0 gives
      // the same.
      N = (L >= 1 && L <= Bound) ? IntToStr(L) : SizeText(Bound, !Below72);
    } else if (IsNullValue(V)) {
      // A NULL needs no room, so without a usable described size it is declared as MAX, or as 1
      // before 7.2.
      N = (P.Size >= 1 && P.Size <= Bound) ? IntToStr(P.Size) : SizeText(1, !Below72);
    } else {
      switch (T) {
        case TDS_VARBINARYTYPE:
        case TDS_BINARYTYPE:
        case TDS_BIGVARBINTYPE:
          // The value's length is not looked at: the declaration text stays the same whatever the
          // length of the binary value.
          N = SizeText(8000, !Below72);
          break;
        case TDS_BIGBINARYTYPE:
          // The fixed-length binary type has no MAX form.
          N = u"8000";
          break;
        case TDS_VARCHARTYPE:
        case TDS_CHARTYPE:
        case TDS_BIGVARCHRTYPE:
        case TDS_BIGCHARTYPE:
        case TDS_NVARCHARTYPE:
        case TDS_NCHARTYPE: {
          int64_t L = 0;
          if (ValueAsBlob(V) != nullptr) {
            // A blob's length is not known in characters of the code page;
            // a declared size could cut it: the largest size.
            L = Bound + 1;
          } else if (!V.IsArray()) {
            if (Unicode)
              L = int64_t(WideText(Context, V, Scratch).size());
            else
              L = int64_t(EncodedText(Context, V, ParamCollation(Context, R)).Bytes.size());
          }
          // Empty text and arrays leave L at 0, which is no valid size; the described size stands
          // in, and failing that the largest.
          if (L < 1) L = P.Size;
          N = (L >= 1 && L <= Bound) ? IntToStr(L) : SizeText(Bound, !Below72);
          break;
        }
        default:
          throw Exception(Format(u"Unknown TdsFieldType %.2X", int32_t(T)));
      }
    }
    Text = Format(String(R.SqlFormat), N);
  } else if (P.TdsFieldType == TDS_DATETIMNTYPE && P.UserType == kUserTypeSmallDateTime) {
    Text = u"SMALLDATETIME";
  } else if (P.TdsFieldType == TDS_INTNTYPE) {
    // One type code covers four integer widths, so the user type decides. The unsigned user types
    // were replaced by ResolveParamType and do not arrive here.
    switch (P.UserType) {
      case kUserTypeTinyInt: Text = u"TINYINT"; break;
      case kUserTypeSmallInt: Text = u"SMALLINT"; break;
      case kUserTypeInt: Text = u"INT"; break;
      case kUserTypeBigInt: Text = u"BIGINT"; break;
      default: throw Exception(Format(u"GetParamDeclaration: Unknown UserType %d", int32_t(P.UserType)));
    }
  } else if (P.UserType == kUserTypeReal) {
    Text = u"REAL";
  } else {
    Text = String(R.SqlFormat);
  }
  // The table type returned earlier and so gets no OUTPUT, and neither does a parameter without a
  // type.
  if (P.Direction != pdInput && P.TdsFieldType != TDS_NULLTYPE) Text += u" OUTPUT";
  return Text;
}

// A procedure's result is passed over unless the command goes out as a batch, where it is declared
// and sent like the others.
bool PassedOver(const TTDSCommandContext& Context, const TTDSParamInfo& P) {
  return P.Skip || (P.Direction == pdResult && !Context.SentAsBatch);
}

// Maps the position of a parameter in the request to its index in ParamRefs. With two leading
// parameters and a passed-over first entry, ordinal 2 gives index 1. Leading parameters and
// ordinals past the end give -1.
int32_t ParamRefAtOrdinal(const TTDSCommandContext& Context, uint32_t Ordinal) {
  if (Ordinal < uint32_t(std::max<int32_t>(Context.LeadingParamCount, 0))) return -1;
  uint32_t Sent = uint32_t(Context.LeadingParamCount);
  for (size_t i = 0; i < Context.ParamRefs.size(); ++i) {
    if (PassedOver(Context, Context.ParamRefs[i])) continue;
    if (Sent == Ordinal) return int32_t(i);
    ++Sent;
  }
  return -1;
}

namespace {

// Fetches the value through the context's handler by the parameter's two keys. The reference goes
// to the handler's own Variant, not a copy, which lets long values be referred to until the send.
const Variant& ValueOf(TTDSCommandContext& Context, const TTDSParamInfo& P) {
  JVO_ASSERT(Context.OnGetParamValue.Assigned(), kUnit);
  const Variant* V = Context.OnGetParamValue(P.Key1, P.Key2);
  JVO_ASSERT(V != nullptr, kUnit);
  return *V;
}

}  // namespace

// Joins the declarations into one list, such as "@a INT,@b REAL OUTPUT". No parameters give an
// empty text.
String ParamDeclarationText(TTDSCommandContext& Context) {
  String Text;
  for (const TTDSParamInfo& P : Context.ParamRefs) {
    if (PassedOver(Context, P)) continue;
    // The name has no "@" yet, so the limit is 128 here, against 129 in CheckName.
    if (int32_t(P.Name.size()) > kMaxNameLength)
      throw Exception(Format(u"Parameter name %s is longer than %d characters", P.Name, kMaxNameLength));
    if (!Text.empty()) Text += u",";
    Text += u"@" + P.Name + u" " + GetParamDeclaration(Context, P, ValueOf(Context, P));
  }
  return Text;
}

void WriteParamDeclarations(TTDSCommandContext& Context) {
  const String Text = ParamDeclarationText(Context);
  TTDSParamInfo P;
  // Length mode 1 leaves out the maximum length that user parameters carry.
  InitParamInfo(P, 1, TDS_NTEXTTYPE, 0, 0);
  // The Variant is a temporary, which is fine because the NTEXT path copies the text into the
  // message.
  WriteRpcParam(Context, P, Variant(Text));
  // Counted after the write, so a failed write does not shift the ordinals that ParamRefAtOrdinal
  // works out.
  ++Context.LeadingParamCount;
}

void WriteUserParams(TTDSCommandContext& Context, bool Named, int32_t First, int32_t Last) {
  // A Last beyond the end means up to the last parameter, and an empty list makes it -1, so the
  // loop does not run.
  Last = std::min<int32_t>(Last, int32_t(Context.ParamRefs.size()) - 1);
  for (int32_t i = std::max(First, 0); i <= Last; ++i) {
    // Works on a copy: the "@", the status and the type set below must not stay in ParamRefs,
    // which may be read again.
    TTDSParamInfo P = Context.ParamRefs[size_t(i)];
    if (PassedOver(Context, P)) continue;
    P.Name = (Named && !P.Name.empty()) ? u"@" + P.Name : String();
    const Variant& V = ValueOf(Context, P);
    P.LengthMode = 2;
    const bool Output = P.Direction == pdOutput || P.Direction == pdInputOutput || P.Direction == pdResult;
    if (Output) {
      // An unbound output keeps its type, which the server needs to return it, and asks for the
      // default as its input.
      P.Status = P.Bound ? kParamByRef : (kParamByRef | kParamDefault);
    } else if (P.Bound) {
      P.Status = 0;
    } else {
      P.Status = kParamDefault;
      // An unbound input is sent as name, status and the null type; WriteRpcParam stops after
      // those.
      P.TdsFieldType = TDS_NULLTYPE;
      P.UserType = 0;
    }
    WriteRpcParam(Context, P, V, true);  // the command's own value, unchanged until sent
  }
}

// ---- one RPC parameter -----------------------------------------------------

uint8_t GetVarlenSize(uint8_t TdsFieldType, const TTDSTypeDesc& Row, const TTDSParamInfo& Param) {
  // Gives the maximum length byte of a type. Where one type code covers several widths, this byte
  // is what tells the server the width, so it has to match the length WriteByteLengthValue writes
  // next.
  if (Row.LengthSelectsType) {
    switch (TdsFieldType) {
      case TDS_INTNTYPE:
        switch (Param.UserType) {
          case kUserTypeTinyInt: return 1;
          case kUserTypeSmallInt: return 2;
          case kUserTypeInt: return 4;
          case kUserTypeBigInt: return 8;
          default: throw Exception(Format(u"GetVarlenSize wrong UserType %d", int32_t(Param.UserType)));
        }
      case TDS_BITNTYPE: return 1;
      case TDS_FLTNTYPE:
      case TDS_MONEYNTYPE: return Param.UserType == kUserTypeReal ? 4 : 8;
      case TDS_DATETIMNTYPE: return Param.UserType == kUserTypeSmallDateTime ? 4 : 8;
      default: throw Exception(Format(u"GetVarlenSize unknown param type %X", int32_t(TdsFieldType)));
    }
  }
  switch (TdsFieldType) {
    case TDS_DECIMALNTYPE:
    // One sign byte and 16 bytes of magnitude.
    case TDS_NUMERICNTYPE: return 17;
    case TDS_GUIDTYPE: return 16;
    default: return 1;
  }
}

uint32_t GetTextParamSize(const TTDSTypeDesc& Row, const Variant& Value) {
  const Variant& V = Value.Deref();
  if (V.VType() == varSharedObject) {
    TBlob* Blob = ValueAsBlob(V);
    JVO_ASSERT(Blob != nullptr, kUnit);
    uint32_t Size = Blob->GetSize();
    // The blob's size counts 8-bit characters, which take two bytes each in a wide type.
    if (Row.IsUnicode && !Blob->IsUnicode()) Size *= 2;
    return Size;
  }
  if (V.IsArray()) return uint32_t(V.ArrayHighBound() + 1);
  if (IsNullValue(V)) return 0;
  // Code units, doubled for a wide type: "abc" gives 3 or 6.
  const uint32_t Chars = uint32_t(V.AsString().size());
  return Row.IsUnicode ? Chars * 2 : Chars;
}

// Writes one parameter in the order the server reads it: name, status, type, then as the type asks
// for it a size, a maximum length, a collation, and the value. Any exception takes the message
// back to where it stood at entry.
void WriteRpcParam(TTDSCommandContext& Context, const TTDSParamInfo& Param, const Variant& Value,
                   bool ValueOutlivesSend) {
  const TTDSParamInfo P = ResolveParamType(Param);
  CheckName(P.Name);
  TTDSPacketWriter& W = *Context.GetWriter();
  const uint32_t Version = Context.TdsVersion();
  const Variant& V = Value.Deref();
  const int64_t Start = W.WritePos;
  // Both marks are needed, since a value may have added a referred run besides buffer bytes.
  const size_t StartReferred = W.ReferredCount();
  try {
    W.WriteByte(uint8_t(P.Name.size()));
    if (!P.Name.empty()) W.WriteWideChars(P.Name);
    W.WriteByte(P.Status);
    W.WriteByte(P.TdsFieldType);
    // A parameter of the null type consists of its header alone, with no length or value after it.
    if (P.TdsFieldType == TDS_NULLTYPE) return;
    const TTDSTypeDesc& R = RowOf(Context, P.TdsFieldType);
    if (R.HasTextPointer) {
      // An 8-bit text's size counts its bytes in the code page, which a
      // double-byte or UTF-8 database gives more of than characters.
      const int64_t Bytes = R.IsUnicode ? -1 : TextBytesInCodePage(Context, V);
      W.WriteLongWord(Bytes >= 0 ? uint32_t(std::min<int64_t>(Bytes, UINT32_MAX)) : GetTextParamSize(R, V));
    }
    if (P.LengthMode == 2 && R.IsVariableLength) {
      if (Version >= kTdsVersion72) {
        // 0xFFFF announces a value in PLP form. The call for the USHORT length type below picks
        // that form by the same version test; the two conditions have to change together.
        W.WriteWord(0xFFFF);
      } else {
        // The maximum length counts bytes: 4000 characters are 8000 bytes.
        const int64_t Max = R.IsUnicode && R.LengthType == LENGTH_TYPE_USHORT ? int64_t(R.MaxSize) * 2 : R.MaxSize;
        switch (R.LengthType) {
          case LENGTH_TYPE_BYTE: W.WriteByte(uint8_t(Max)); break;
          case LENGTH_TYPE_USHORT: W.WriteWord(uint16_t(Max)); break;
          default: W.WriteLongWord(uint32_t(Max)); break;
        }
      }
    }
    // The five collation bytes stand before the value's length, and servers before 7.1 do not
    // expect them.
    if (R.HasCollation && Version >= kTdsVersion71) {
      const TTDSCollation C = ParamCollation(Context, R);
      W.WriteBytes(C.Bytes.data(), 5);
    }
    switch (R.LengthType) {
      case LENGTH_TYPE_BYTE: {
        const uint8_t T = P.TdsFieldType;
        if (T == TDS_DATENTYPE) {
          if (IsNullValue(V)) {
            W.WriteByte(0);
            return;
          }
          // WriteByteLengthValue gives dates and times without a length, so it is written here; a
          // NULL is finished here with a length of 0.
          W.WriteByte(3);
        } else if (T == TDS_TIMENTYPE || T == TDS_DATETIME2NTYPE || T == TDS_DATETIMEOFFSETNTYPE) {
          CheckScale(P.Scale);
          W.WriteByte(uint8_t(P.Scale));
          if (IsNullValue(V)) {
            // A NULL time still carries its scale, then a length of 0.
            W.WriteByte(0);
            return;
          }
          const int64_t* Lengths = T == TDS_TIMENTYPE        ? TimeLengthByScale
                                   : T == TDS_DATETIME2NTYPE ? DateTime2LengthByScale
                                                             : DateTimeOffsetLengthByScale;
          W.WriteByte(uint8_t(Lengths[P.Scale]));
        } else {
          // For the remaining types this is the maximum, and the value writer adds the actual
          // length itself: an INT of 5 gives 4, 4, then 05 00 00 00.
          W.WriteByte(GetVarlenSize(T, R, P));
        }
        WriteByteLengthValue(Context, T, P.UserType, P.Scale, V);
        break;
      }
      case LENGTH_TYPE_USHORT:
        WriteUShortLengthValue(Context, P.TdsFieldType, Version >= kTdsVersion72, V, ValueOutlivesSend);
        break;
      case LENGTH_TYPE_LONG:
        // A table's rows come from the parameter's own RowWriter, which writes straight into the
        // message.
        if (P.TdsFieldType == TDS_TABLETYPE && P.RowWriter.Assigned())
          P.RowWriter(P.Key1, &W, P);
        else
          WriteLongLengthValue(Context, P.TdsFieldType, true, V);
        break;
      default:
        throw Exception(Format(u"Unknown lengthType %d", R.LengthType));
    }
  } catch (...) {
    W.RollBack(Start, StartReferred);  // no half-written parameter stays behind
    throw;
  }
}

// ---- value writers ---------------------------------------------------------

void WriteByteLengthValue(TTDSCommandContext& Context, uint8_t TdsFieldType, uint32_t UserType, int32_t Scale,
                          const Variant& Value) {
  TTDSPacketWriter& W = *Context.GetWriter();
  const uint32_t Version = Context.TdsVersion();
  const Variant& V = Value.Deref();
  if (IsNullValue(V)) {
    // A NULL decimal still states precision and scale before its length of 0, so from 7.1 on its
    // bytes are 29, 0, 0.
    if (TdsFieldType == TDS_DECIMALNTYPE || TdsFieldType == TDS_NUMERICNTYPE) {
      W.WriteByte(Version < kTdsVersion71 ? 28 : 29);
      W.WriteByte(0);
    }
    W.WriteByte(0);
    return;
  }
  uint8_t Buf[17];
  switch (TdsFieldType) {
    case TDS_GUIDTYPE: {
      if (!StringToGuidBytes(V.AsString(), Buf))
        throw EConvertError(Format(u"'%s' is not a valid GUID value", V.AsString()));
      W.WriteBVarBytes(Buf, 16);
      break;
    }
    case TDS_INTNTYPE: {
      int64_t N;
      int Width;
      switch (UserType) {
        case kUserTypeTinyInt: N = IntegerInRange(V, 0, 255, u"TINYINT"); Width = 1; break;
        case kUserTypeSmallInt:
        case kUserTypeWord: N = IntegerInRange(V, INT16_MIN, INT16_MAX, u"SMALLINT"); Width = 2; break;
        case kUserTypeInt:
        case kUserTypeLongWord: N = IntegerInRange(V, INT32_MIN, INT32_MAX, u"INT"); Width = 4; break;
        case kUserTypeBigInt:
        case kUserTypeUInt64: N = IntegerInRange(V, INT64_MIN, INT64_MAX, u"BIGINT"); Width = 8; break;
        default: throw Exception(Format(u"Unknown UserType %d", int32_t(UserType)));
      }
      // Two's complement, low byte first: -2 as SMALLINT is FE FF, after a length byte of 2.
      for (int i = 0; i < Width; ++i) Buf[i] = uint8_t(uint64_t(N) >> (8 * i));
      W.WriteBVarBytes(Buf, Width);
      break;
    }
    case TDS_DATENTYPE: {
      int32_t Day;
      int64_t Ms;
      SplitDateTime(V.AsDateTime(), Day, Ms);
      // The day has to be checked before it is cut to three bytes, which would silently drop the
      // rest.
      if (Day < 0 || Day > kZudMaxDay) throw ERangeError(u"Date value is out of range for DATE");
      for (int i = 0; i < 3; ++i) Buf[i] = uint8_t(uint32_t(Day) >> (8 * i));
      W.WriteBytes(Buf, 3);
      break;
    }
    case TDS_TIMENTYPE: {
      CheckScale(Scale);
      int32_t Day;
      int64_t Ms;
      SplitDateTime(V.AsDateTime(), Day, Ms);
      int64_t Ticks = Ms * 10000;  // 100 ns units
      // Each step drops one digit by truncation. 12.345 s at scale 2 is 123,450,000 units, and
      // five divisions leave 1234, that is 12.34 s.
      for (int32_t k = Scale; k < 7; ++k) Ticks /= 10;
      const int64_t Len = TimeLengthByScale[Scale];
      for (int i = 0; i < Len; ++i) Buf[i] = uint8_t(uint64_t(Ticks) >> (8 * i));
      W.WriteBytes(Buf, Len);
      break;
    }
    case TDS_DATETIME2NTYPE: {
      CheckScale(Scale);
      const size_t N = EncodeDateTime2(V.AsSQLTimeStamp(), Scale, Buf);
      W.WriteBytes(Buf, int64_t(N));
      break;
    }
    case TDS_DATETIMEOFFSETNTYPE: {
      CheckScale(Scale);
      const size_t N = EncodeDateTimeOffset(V.AsSQLTimeStampOffset(), Scale, Buf);
      W.WriteBytes(Buf, int64_t(N));
      break;
    }
    case TDS_BITNTYPE:
      Buf[0] = V.AsBoolean() ? 1 : 0;
      W.WriteBVarBytes(Buf, 1);
      break;
    case TDS_DECIMALNTYPE:
    case TDS_NUMERICNTYPE: {
      // The magnitude takes its full 16 bytes however small the number, which makes the length 17
      // with the sign.
      const DB_NUMERIC Num = ValueToNumeric(V, Version);
      W.WriteByte(Num.precision);
      W.WriteByte(Num.scale);
      W.WriteByte(17);
      W.WriteByte(Num.sign);
      W.WriteBytes(Num.Val, 16);
      break;
    }
    case TDS_FLTNTYPE: {
      if (UserType == kUserTypeReal) {
        const double D = V.AsDouble();
        // A finite value too large for a float would turn into infinity in the cast. Infinity and
        // NaN themselves are not stopped here.
        if (std::isfinite(D) && std::fabs(D) > double(std::numeric_limits<float>::max()))
          throw ERangeError(Format(u"Value %s is out of range for REAL", VarToStr(V)));
        W.WriteByte(4);
        W.WriteSingle(float(D));
      } else {
        W.WriteByte(8);
        W.WriteDouble(V.AsDouble());
      }
      break;
    }
    case TDS_MONEYNTYPE:
      W.WriteByte(8);
      WriteMoney(W, V.AsCurrency().Value);
      break;
    case TDS_DATETIMNTYPE: {
      if (UserType == kUserTypeSmallDateTime) {
        int32_t ZudDay;
        int64_t Ms;
        SplitDateTime(V.AsDateTime(), ZudDay, Ms);
        int64_t Days = int64_t(ZudDay) - kZudDayToDateTime - 2;
        // 08:00:31 is 28,831,000 ms: the quotient is 480 and the doubled remainder 62,000 exceeds
        // 60,000, so it becomes minute 481, 08:01.
        int64_t Minutes = RoundDiv(Ms, 60000);
        if (Minutes >= 1440) {  // 23:59:30 and later round into the next day
          Minutes -= 1440;
          ++Days;
        }
        // The day count has two unsigned bytes and starts at 1900-01-01. Testing after the
        // rollover also catches the last day rounding up.
        if (Days < 0 || Days > 0xFFFF)
          throw ERangeError(Format(u"Date-time value %s is out of range for SMALLDATETIME", VarToStr(V)));
        W.WriteByte(4);
        W.WriteWord(uint16_t(Days));
        W.WriteWord(uint16_t(Minutes));
      } else {
        int32_t Days, Ticks;
        if (UserType == kUserTypeTime) {
          // A time of day without a date: SQL Server's day zero, 1900-01-01,
          // as it reads the text '08:00' into a DATETIME.
          int32_t ZudDay;
          int64_t Ms;
          SplitDateTime(V.AsDateTime(), ZudDay, Ms);
          // A time that rounds up to 24:00 is held at 23:59:59.997: a time
          // of day has no next day to move to.
          Days = 0;
          Ticks = int32_t(std::min<int64_t>(TicksOfNanoseconds(Ms * kNanosecondsPerMs), kTicksPerDay - 1));
        } else {
          DateTimeToZudDateTime(V, Days, Ticks);
        }
        W.WriteByte(8);
        // Days before 1900 are negative and go out in two's complement.
        W.WriteLongWord(uint32_t(Days));
        W.WriteLongWord(uint32_t(Ticks));
      }
      break;
    }
    default:
      throw Exception(Format(u"LENGTH_TYPE_BYTE: TdsFieldType %d not implemented yet", int32_t(TdsFieldType)));
  }
}

void WriteUShortLengthValue(TTDSCommandContext& Context, uint8_t TdsFieldType, bool AsPLP, const Variant& Value,
                            bool ValueOutlivesSend) {
  TTDSPacketWriter& W = *Context.GetWriter();
  const Variant& V = Value.Deref();
  if (IsNullValue(V)) {
    // The null pointer is what makes the writer produce its NULL form.
    W.WriteUSVarNullableBytes(nullptr, 0, AsPLP);
    return;
  }
  // Gives empty arrays a non-null address, because the writer takes a null pointer for NULL and an
  // empty value has to stay empty.
  static const uint8_t kNone = 0;
  // A byte array goes out from where it is: referred to by the message when
  // it outlives the send and travels as PLP, copied once otherwise.
  auto writeArray = [&](const TBytes& B) {
    // WritePLPReferred still copies values below its own threshold, so short arrays do not become
    // separate runs.
    if (AsPLP && ValueOutlivesSend && !B.empty())
      W.WritePLPReferred(B.data(), int64_t(B.size()));
    else
      W.WriteUSVarNullableBytes(B.empty() ? &kNone : B.data(), int64_t(B.size()), AsPLP);
  };
  switch (TdsFieldType) {
    case TDS_BIGVARBINTYPE: {
      if (TBlob* Blob = ValueAsBlob(V)) {
        W.WriteUSVarBlob(Blob, AsPLP);
        return;
      }
      if (V.VType() == varByteArray) {
        writeArray(V.ByteItems());
        return;
      }
      // These bytes are built in a local that ends with this block, so they must be copied into
      // the message and cannot go through writeArray.
      TBytes B;
      if (!BinaryBytes(V, B)) RaiseNotBinary(V);
      W.WriteUSVarNullableBytes(B.empty() ? &kNone : B.data(), int64_t(B.size()), AsPLP);
      return;
    }
    case TDS_BIGVARCHRTYPE:
    case TDS_NVARCHARTYPE:
      // A byte array bound to a text type is sent as it is, without any encoding.
      if (V.VType() == varByteArray) {
        writeArray(V.ByteItems());
        return;
      }
      WriteUShortCharValue(Context, V, (*Context.TypeTable)[TdsFieldType].IsUnicode, AsPLP);
      return;
    default:
      throw Exception(Format(u"LENGTH_TYPE_USHORT: TdsFieldType %d not implemented yet", int32_t(TdsFieldType)));
  }
}

void WriteUShortCharValue(TTDSCommandContext& Context, const Variant& Value, bool Unicode, bool AsPLP) {
  TTDSPacketWriter& W = *Context.GetWriter();
  const Variant& V = Value.Deref();
  if (Unicode) {
    String Scratch;
    // Blob text is fetched from the blob at every call; other text comes from WideText, which may
    // have it from the declaration.
    if (TBlob* Blob = ValueAsBlob(V))
      W.WriteUSVarWideString(Blob->GetAsWideString(), AsPLP);
    else
      W.WriteUSVarWideString(WideText(Context, V, Scratch), AsPLP);
    return;
  }
  const TTDSCollation C = ParamCollation(Context, (*Context.TypeTable)[TDS_BIGVARCHRTYPE]);
  if (TBlob* Blob = ValueAsBlob(V)) {
    W.WriteUSVarBytes(EncodeAnsiText(Blob->GetAsAnsiString(), C), AsPLP);
    return;
  }
  // The kept bytes are the ones whose length went into the declaration, so both agree.
  W.WriteUSVarBytes(EncodedText(Context, V, C).Bytes, AsPLP);
}

void WriteLongCharValue(TTDSCommandContext& Context, const Variant& Value, bool Unicode) {
  TTDSPacketWriter& W = *Context.GetWriter();
  const Variant& V = Value.Deref();
  // As in the 2-byte form, a byte array bypasses the encoding and its bytes are taken as already
  // right for the type.
  if (V.VType() == varByteArray) {
    W.WriteLongBytes(V.ByteItems());
    return;
  }
  TBlob* Blob = ValueAsBlob(V);
  if (Unicode) {
    W.WriteLongWideString(Blob ? Blob->GetAsWideString() : V.AsString());
    return;
  }
  // The collation matches the one WriteRpcParam put before the value, as both come from
  // ParamCollation.
  const TTDSCollation C = ParamCollation(Context, (*Context.TypeTable)[TDS_TEXTTYPE]);
  if (Blob != nullptr)
    W.WriteLongBytes(EncodeAnsiText(Blob->GetAsAnsiString(), C));
  else
    W.WriteLongBytes(EncodedText(Context, V, C).Bytes);
}

void WriteLongLengthValue(TTDSCommandContext& Context, uint8_t TdsFieldType, bool WithMaximum,
                          const Variant& Value) {
  TTDSPacketWriter& W = *Context.GetWriter();
  const Variant& V = Value.Deref();
  switch (TdsFieldType) {
    case TDS_IMAGETYPE:
      if (IsNullValue(V)) {
        // A length of all ones stands for NULL, which keeps it apart from an empty array with
        // length 0.
        W.WriteLongWord(0xFFFFFFFF);
      } else if (V.VType() == varByteArray) {
        W.WriteLongBytes(V.ByteItems());
      } else if (V.VType() == varSharedObject) {
        TBlob* Blob = ValueAsBlob(V);
        // A shared object of another class fails here instead of being written as if it were an
        // absent blob.
        JVO_ASSERT(Blob != nullptr, kUnit);
        W.WriteLongBlob(Blob);
      } else {
        throw Exception(u"Not an array or Blob");
      }
      return;
    case TDS_TEXTTYPE:
    case TDS_NTEXTTYPE:
      if (IsNullValue(V))
        W.WriteLongWord(0xFFFFFFFF);
      else
        WriteLongCharValue(Context, V, TdsFieldType == TDS_NTEXTTYPE);
      return;
    case TDS_SSVARIANTTYPE:
      AddVariantParam(Context, WithMaximum, V);
      return;
    default:
      throw Exception(Format(u"LENGTH_TYPE_LONG: TdsFieldType %d not implemented yet", int32_t(TdsFieldType)));
  }
}

// ---- sql_variant -----------------------------------------------------------

namespace {

// The base type of a sql_variant value (see the header comment).
uint8_t VariantBaseType(const Variant& V) {
  // Arrays and shared objects are sent as binary, whatever their elements are.
  if (V.IsArray() || V.VType() == varSharedObject) return TDS_BIGVARBINTYPE;
  const int32_t Code = V.VType() & varTypeMask;
  switch (Code) {
    // The next wider type is used where the sign does not match: TINYINT holds 0..255 and so no
    // negative byte, a 16-bit unsigned 65,535 needs INT, and a 32-bit unsigned needs BIGINT.
    case varShortInt: return TDS_INT2TYPE;
    case varWord: return TDS_INT4TYPE;
    case varLongWord: return TDS_INT8TYPE;
    case varCurrency: return TDS_MONEYTYPE;
    default: break;
  }
  // Guards the table lookup below against codes past its end.
  if (Code >= kVariantTypeMapSize)
    throw Exception(Format(u"Variant type %d out of VariantTypeToTdsParamType size", Code));
  const uint8_t T = VariantTypeToTdsParamType[size_t(Code)];
  // A zero entry marks a Variant type without a server type.
  if (T == 0) throw Exception(Format(u"Unknown VariantTypeToTdsParamType %d", Code));
  return T;
}

}  // namespace

// Writes a value together with its own type, as a total length followed by base type, property
// count, properties and data. WithMaximum puts a maximum length in front.
void AddVariantParam(TTDSCommandContext& Context, bool WithMaximum, const Variant& Value) {
  TTDSPacketWriter& W = *Context.GetWriter();
  const Variant& V = Value.Deref();
  if (IsNullValue(V)) {
    // NULL is a total length of 0, with no base type after it.
    if (WithMaximum) W.WriteLongWord(0);
    W.WriteLongWord(0);
    return;
  }
  const uint8_t T = VariantBaseType(V);
  const TTDSTypeDesc& R = RowOf(Context, T);
  // The length stands before the content but is known after it, so the content is built in a
  // writer of its own and measured.
  TTDS7PacketWriter Tmp;
  Tmp.WriteByte(T);
  Tmp.WriteByte(R.VariantPropBytes);
  // Follows the same version rule as the collation in WriteRpcParam.
  if (R.HasCollation && Context.TdsVersion() >= kTdsVersion71) {
    const TTDSCollation C = ParamCollation(Context, R);
    Tmp.WriteBytes(C.Bytes.data(), 5);
  }
  switch (T) {
    case TDS_INT1TYPE: Tmp.WriteByte(uint8_t(IntegerInRange(V, 0, 255, u"TINYINT"))); break;
    case TDS_BITTYPE: Tmp.WriteByte(V.AsBoolean() ? 1 : 0); break;
    case TDS_INT2TYPE: Tmp.WriteWord(uint16_t(IntegerInRange(V, INT16_MIN, INT16_MAX, u"SMALLINT"))); break;
    case TDS_INT4TYPE: Tmp.WriteLongWord(uint32_t(IntegerInRange(V, INT32_MIN, INT32_MAX, u"INT"))); break;
    case TDS_INT8TYPE: Tmp.WriteInt64(IntegerInRange(V, INT64_MIN, INT64_MAX, u"BIGINT")); break;
    case TDS_FLT4TYPE: Tmp.WriteSingle(V.AsSingle()); break;
    case TDS_FLT8TYPE: Tmp.WriteDouble(V.AsDouble()); break;
    case TDS_MONEYTYPE: WriteMoney(Tmp, V.AsCurrency().Value); break;
    case TDS_DATETIMETYPE: {
      int32_t Days, Ticks;
      DateTimeToZudDateTime(V, Days, Ticks);
      Tmp.WriteLongWord(uint32_t(Days));
      Tmp.WriteLongWord(uint32_t(Ticks));
      break;
    }
    case TDS_BIGVARBINTYPE: {
      if (TBlob* Blob = ValueAsBlob(V)) {
        // A variant holds at most 8000 bytes of data and has no PLP form, so longer values are
        // refused in each of the branches that write bytes or text.
        JVO_ASSERT(Blob->GetSize() <= 8000, kUnit);
        Tmp.WriteUSVarBlob(Blob, false);
      } else {
        const TBytes B = V.VType() == varByteArray ? V.ByteItems() : TBytes{};
        JVO_ASSERT(B.size() <= 8000, kUnit);
        Tmp.WriteWord(uint16_t(B.size()));
        if (!B.empty()) Tmp.WriteBytes(B.data(), int64_t(B.size()));
      }
      break;
    }
    case TDS_BIGVARCHRTYPE: {
      // Encoded directly rather than through the kept texts, and raises when the collation has no
      // code page for the text.
      const TBytes B = EncodeAnsiText(V.AsAnsiString(), ParamCollation(Context, R));
      JVO_ASSERT(B.size() <= 8000, kUnit);
      Tmp.WriteWord(uint16_t(B.size()));
      if (!B.empty()) Tmp.WriteBytes(B.data(), int64_t(B.size()));
      break;
    }
    case TDS_NVARCHARTYPE: {
      const String S = V.AsString();
      // 4000 code units are the same 8000 bytes, and the length written next counts bytes.
      JVO_ASSERT(S.size() <= 4000, kUnit);
      Tmp.WriteWord(uint16_t(S.size() * 2));
      Tmp.WriteWideChars(S);
      break;
    }
    default:
      throw Exception(Format(u"AddVariantParam %.2X not implemented yet", int32_t(T)));
  }
  // Counts everything in Tmp: an INT takes one type byte, one property count byte and four of
  // data, so N is 6.
  const uint32_t N = uint32_t(Tmp.WritePos);
  if (WithMaximum) W.WriteLongWord(N);
  W.WriteLongWord(N);
  W.WriteBytes(Tmp.GetBytes(), N);
}

}  // namespace jvo
