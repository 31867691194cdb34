// Variant: the platform's tagged value, with the platform's type codes.
//
// A Variant has value semantics: copying it copies strings and arrays
// (arrays are never shared between two Variants). The tag (VType) is one of
// the codes below; arrays carry varArray plus their element kind, and
// varByRef | varVariant refers to another Variant that the caller keeps alive.
//
// Custom kinds: the platform registers kinds for its BCD value and the two
// SQL time stamps at run time; here they have fixed codes (varFMTBcd,
// varSQLTimeStamp, varSQLTimeStampOffset). varSharedObject carries a
// reference-counted object of the record store (IVariantObject), which a
// Variant holds one reference to.
//
// Conversions (As*, VarAsType) follow ONE table, in variant_convert.cpp:
//
//   from \ to   | integers        | Single/Double/Date | Currency   | Boolean  | strings          | FMTBcd    | SQLTimeStamp(+Offset)
//   ------------+-----------------+--------------------+------------+----------+------------------+-----------+----------------------
//   Empty       | 0               | 0                  | 0          | False    | ""               | 0         | raises
//   Null        | raises EVariantError ("Could not convert variant of type (Null) into type (X)") for every target
//   integers    | range-checked   | exact or nearest   | checked    | <> 0     | decimal          | exact     | raises
//   Single/Dbl  | round half even | (Single: checked)  | round, chk | <> 0     | FloatToStr       | shortest  | via Date
//   Date        | as Double       | the day value      | as Double  | <> 0     | DateTimeToStr    | as Double | fields (Fractions = ms x 10^6)
//   Currency    | round half even | nearest            | itself     | <> 0     | CurrToStr        | exact     | raises
//   Boolean     | True = -1       | -1 / 0             | -1 / 0     | itself   | "True"/"False"   | -1 / 0    | raises
//   strings     | parsed (integer text; else float text rounded); Boolean "True"/"False" or a number; Date by StrToDateTime;
//               | FMTBcd by StrToBcd; SQLTimeStamp by StrToDateTime; 8-bit strings are UTF-8
//   FMTBcd      | round half even | nearest            | round, chk | <> 0     | BcdToStr         | itself    | raises
//   SQLTimeStamp| raises          | Date/Double: EncodeDate+EncodeTime (Fractions as ns; > 999,999,999 raises EConvertError)
//               |                 |                    | raises     | raises   | "C" pattern      | raises    | itself / offset 0 added, offset dropped
//   arrays      | raises EVariantError for every target except the same array kind
//   shared obj  | raises EVariantError for every target except itself
//
// "range-checked"/"checked": a value outside the target's range raises
// ERangeError ("Could not convert variant of type (X) into type (Y): value out
// of range"); text that does not parse raises EConvertError (the parser's
// message); every impossible pair raises EVariantError "Could not convert
// variant of type (X) into type (Y)". Nothing is cut silently: fractions
// round (ties to even, as the platform's Variant conversions do), never
// truncate.
//
// varDispatch, varError, varUnknown and varVariant (outside arrays and
// references) are codes only: no Variant of those kinds is ever made.
//
// Ordering and equality of Variants are not defined here; IsIdentical is a
// structural test (same tag, same stored value) for tests and caches.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "rtl/bcd.h"
#include "rtl/currency.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/sql_timestamp_types.h"
#include "rtl/ustring.h"

namespace jvo {

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;
constexpr TVarType varUnknown = 0x000D;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;   // 8-bit (UTF-8) string
constexpr TVarType varUString = 0x0102;  // UTF-16 string
// Custom kinds (fixed codes in the platform's user range).
constexpr TVarType varFMTBcd = 0x0110;
constexpr TVarType varSQLTimeStamp = 0x0111;
constexpr TVarType varSQLTimeStampOffset = 0x0112;
constexpr TVarType varSharedObject = 0x0113;
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;
constexpr TVarType varByteArray = varArray | varByte;        // 0x2011
constexpr TVarType varVariantArray = varArray | varVariant;  // 0x200C

// IVariantObject: a reference-counted object a Variant can carry
// (varSharedObject). AddRef/Release are the object's own counting; the
// Variant calls AddRef when it takes or copies the object and Release when
// it lets it go.
class IVariantObject {
 public:
  virtual void VariantAddRef() = 0;
  virtual void VariantRelease() = 0;

 protected:
  ~IVariantObject() = default;
};

class Variant;
using TVariantArray = std::vector<Variant>;

class Variant {
 public:
  Variant() noexcept;
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  // Constructors by C++ type: the tag follows the type.
  Variant(bool v);                 // varBoolean
  Variant(int8_t v);               // varShortInt
  Variant(uint8_t v);              // varByte
  Variant(int16_t v);              // varSmallint
  Variant(uint16_t v);             // varWord
  Variant(int32_t v);              // varInteger
  Variant(uint32_t v);             // varLongWord
  Variant(long v);                 // varInt64
  Variant(unsigned long v);        // varUInt64
  Variant(long long v);            // varInt64
  Variant(unsigned long long v);   // varUInt64
  Variant(float v);                // varSingle
  Variant(double v);               // varDouble
  Variant(Currency v);             // varCurrency
  Variant(const char16_t* v);      // varUString
  Variant(StringView v);           // varUString
  Variant(const String& v);        // varUString
  Variant(String&& v);             // varUString
  Variant(const char* v);          // varString (UTF-8)
  Variant(const std::string& v);   // varString (UTF-8)
  Variant(const TBcd& v);          // varFMTBcd
  Variant(const TSQLTimeStamp& v);        // varSQLTimeStamp
  Variant(const TSQLTimeStampOffset& v);  // varSQLTimeStampOffset

  // Named constructors for tags that share a C++ type.
  static Variant Null();
  static Variant FromDateTime(TDateTime v);  // varDate
  static Variant FromOleStr(String v);       // varOleStr
  static Variant FromBytes(const TBytes& v); // varByteArray, bounds 0..n-1
  static Variant FromBytes(const uint8_t* data, size_t count);
  static Variant FromSharedObject(IVariantObject* obj);  // takes a new reference; null gives Empty
  // ByRef: varByRef | varVariant referring to target (not owned).
  static Variant ByRef(Variant* target);

  TVarType VType() const { return FType; }
  bool IsEmpty() const { return FType == varEmpty; }
  bool IsNull() const { return FType == varNull; }
  void Clear();

  // Deref: the Variant itself, or for a by-reference Variant the one it refers to.
  const Variant& Deref() const;

  // Conversions (see the table above).
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  int16_t AsSmallint() const;
  int8_t AsShortInt() const;
  uint8_t AsByte() const;
  uint16_t AsWord() const;
  uint32_t AsLongWord() const;
  float AsSingle() const;
  double AsDouble() const;
  Extended AsExtended() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  bool AsBoolean() const;
  String AsString() const;           // UTF-16 text
  std::string AsAnsiString() const;  // UTF-8 text
  TBcd AsBcd() const;
  TSQLTimeStamp AsSQLTimeStamp() const;
  TSQLTimeStampOffset AsSQLTimeStampOffset() const;
  TBytes AsBytes() const;            // byte arrays only
  IVariantObject* AsSharedObject() const;  // varSharedObject only; no new reference

  // Arrays (varArray | element kind). Element kinds supported: varVariant and
  // varByte. Indexes run from LowBound to HighBound (HighBound = LowBound - 1
  // when empty); an index outside raises ERangeError "Variant array index out
  // of bounds". On a non-array they raise EVariantError "Variant is not an
  // array".
  bool IsArray() const { return (FType & varArray) != 0; }
  int ArrayLowBound() const;
  int ArrayHighBound() const;
  int ArrayCount() const { return ArrayHighBound() - ArrayLowBound() + 1; }
  Variant ArrayGet(int index) const;        // for byte arrays: a varByte
  void ArrayPut(int index, const Variant& v);  // byte arrays: v converted to a byte (range-checked)
  const TVariantArray& VariantItems() const;   // varVariantArray only
  const TBytes& ByteItems() const;             // varByteArray only

  bool IsIdentical(const Variant& other) const;

 private:
  friend Variant VarArrayCreate(int lowBound, int highBound, TVarType elementType);
  friend Variant VarArrayOf(std::initializer_list<Variant> items);
  friend Variant VarArrayOf(TVariantArray items);
  struct Payload;
  void CopyFrom(const Variant& other);
  Payload& EnsurePayload();

  TVarType FType = varEmpty;
  union {
    int64_t FInt;
    uint64_t FUInt = 0;
    double FDouble;
    float FSingle;
    bool FBool;
    Variant* FRef;
    IVariantObject* FObject;
  };
  std::unique_ptr<Payload> FPayload;  // strings, BCD, time stamps, arrays
};

// Tag tests (on the dereferenced Variant).
TVarType VarType(const Variant& v);
inline bool VarIsNull(const Variant& v) { return VarType(v) == varNull; }
inline bool VarIsEmpty(const Variant& v) { return VarType(v) == varEmpty; }
inline bool VarIsClear(const Variant& v) { return VarType(v) == varEmpty; }
bool VarIsOrdinal(const Variant& v);   // 2, 3, 11, 16..21
bool VarIsFloat(const Variant& v);     // 4, 5, 6, 7
bool VarIsNumeric(const Variant& v);   // ordinal or float, Boolean and Date excluded: 2..6, 16..21
bool VarIsStr(const Variant& v);       // 8, 0x100, 0x102
bool VarIsArray(const Variant& v);

// VarTypeName: the platform's name of a tag ("Integer", "UnicodeString",
// "Array Variant", "FMTBcd"...), for messages.
String VarTypeName(TVarType t);

// VarAsType: the value converted to the given tag (a scalar tag, or the same
// array kind). Raises as the table says.
Variant VarAsType(const Variant& v, TVarType t);

// VarToStr: the UTF-16 text, "" for Null (the platform's VarToStr).
String VarToStr(const Variant& v);

// VarArrayCreate: an array of the element kind (varVariant: Empty elements,
// varByte: zeros) with the given bounds; highBound may be lowBound - 1
// (empty). Another element kind or highBound < lowBound - 1 raises
// EVariantError.
Variant VarArrayCreate(int lowBound, int highBound, TVarType elementType);
// VarArrayOf: a zero-based Variant array of the items (multi-value keys).
Variant VarArrayOf(std::initializer_list<Variant> items);
Variant VarArrayOf(TVariantArray items);
int VarArrayLowBound(const Variant& v);
int VarArrayHighBound(const Variant& v);

// RaiseVarCastError: EVariantError "Could not convert variant of type (from)
// into type (to)".
[[noreturn]] void RaiseVarCastError(TVarType from, TVarType to);

}  // namespace jvo
