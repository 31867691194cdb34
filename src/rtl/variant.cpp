/*
 * Implements the storage side of Variant: construction, copy, move and release, arrays, structural
 * identity and tag tests. Scalars and pointers sit in the union, while text, BCD, time stamps and
 * arrays sit in a Payload that EnsurePayload makes on demand and one Variant owns. FType alone
 * tells which union member or payload field is meaningful, so tag and storage have to change
 * together. The array accessors and IsIdentical work on what Deref returns. A shared object's
 * count is raised in CopyFrom and FromSharedObject and lowered in Clear.
 */
#include "rtl/variant.h"

#include <cstring>

#include "rtl/variant_payload.h"

namespace jvo {


Variant::Payload& Variant::EnsurePayload() {
  // An existing payload is kept with its contents, so a repeated call costs nothing and loses
  // nothing.
  if (!FPayload) FPayload = std::make_unique<Payload>();
  return *FPayload;
}

// Expects a freshly made Variant: it neither releases an object already held nor drops an old
// payload when other has none.
void Variant::CopyFrom(const Variant& other) {
  FType = other.FType;
  // Copies the whole union, whichever member is in use. A by-reference Variant therefore copies as
  // a reference to the same target.
  FUInt = other.FUInt;
  if (other.FPayload) FPayload = std::make_unique<Payload>(*other.FPayload);
  // Both Variants now name the same object and each will release it once in Clear, so the copy
  // needs a count of its own.
  if (FType == varSharedObject && FObject != nullptr) FObject->VariantAddRef();
}

Variant::Variant() noexcept = default;

Variant::Variant(const Variant& other) : FUInt(0) { CopyFrom(other); }

Variant::Variant(Variant&& other) noexcept : FType(other.FType), FUInt(other.FUInt), FPayload(std::move(other.FPayload)) {
  // The reference passes over without a change of count. Leaving the tag in other would make its
  // destructor release an object it no longer holds.
  other.FType = varEmpty;
  other.FUInt = 0;
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The copy is complete before the old value is cleared. If copying throws, this Variant is
    // unchanged, and a source that is an element of this Variant's own array is read before that
    // array is freed.
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    Clear();
    FType = other.FType;
    FUInt = other.FUInt;
    FPayload = std::move(other.FPayload);
    other.FType = varEmpty;
    other.FUInt = 0;
  }
  return *this;
}

Variant::~Variant() { Clear(); }

void Variant::Clear() {
  if (FType == varSharedObject && FObject != nullptr) {
    IVariantObject* obj = FObject;
    // The object is detached before it is released, so that code run by VariantRelease which comes
    // back to this Variant finds it Empty and cannot release a second time.
    FObject = nullptr;
    FType = varEmpty;
    obj->VariantRelease();
  }
  FType = varEmpty;
  FUInt = 0;
  FPayload.reset();
}

// A bool fills only part of the union while CopyFrom copies all of it, so the remaining bytes are
// zeroed first. The float constructor does the same.
Variant::Variant(bool v) : FType(varBoolean), FUInt(0) { FBool = v; }
Variant::Variant(int8_t v) : FType(varShortInt), FInt(v) {}
// Unsigned types up to 32 bits fit in FInt without loss: a byte of 200 is held as 200, not as a
// negative number.
Variant::Variant(uint8_t v) : FType(varByte), FInt(v) {}
Variant::Variant(int16_t v) : FType(varSmallint), FInt(v) {}
Variant::Variant(uint16_t v) : FType(varWord), FInt(v) {}
Variant::Variant(int32_t v) : FType(varInteger), FInt(v) {}
Variant::Variant(uint32_t v) : FType(varLongWord), FInt(v) {}
// long and long long are distinct C++ types even where both have 64 bits; without an overload for
// each, a call with the other would be ambiguous.
Variant::Variant(long v) : FType(varInt64), FInt(v) {}
Variant::Variant(unsigned long v) : FType(varUInt64), FUInt(v) {}
Variant::Variant(long long v) : FType(varInt64), FInt(v) {}
Variant::Variant(unsigned long long v) : FType(varUInt64), FUInt(v) {}
Variant::Variant(float v) : FType(varSingle), FUInt(0) { FSingle = v; }
Variant::Variant(double v) : FType(varDouble), FDouble(v) {}
// Holds the raw Value of the Currency, not a converted number; the tag is what sets it apart from
// an Int64.
Variant::Variant(Currency v) : FType(varCurrency), FInt(v.Value) {}
// A null pointer gives an empty string tagged varUString, not an Empty Variant; the const char*
// constructor treats null alike.
Variant::Variant(const char16_t* v) : Variant(v ? String(v) : String()) {}
Variant::Variant(StringView v) : Variant(String(v)) {}
Variant::Variant(const String& v) : FType(varUString), FUInt(0) { EnsurePayload().WStr = v; }
Variant::Variant(String&& v) : FType(varUString), FUInt(0) { EnsurePayload().WStr = std::move(v); }
Variant::Variant(const char* v) : FType(varString), FUInt(0) { EnsurePayload().AStr = v ? v : ""; }
Variant::Variant(const std::string& v) : FType(varString), FUInt(0) { EnsurePayload().AStr = v; }
Variant::Variant(const TBcd& v) : FType(varFMTBcd), FUInt(0) { EnsurePayload().Bcd = v; }

Variant::Variant(const TSQLTimeStamp& v) : FType(varSQLTimeStamp), FUInt(0) {
  TSQLTimeStampOffset& s = EnsurePayload().Stamp;
  // Both stamp kinds share this payload field. It is reset to defaults before the fields of v are
  // assigned, because IsIdentical compares the full offset structure for either kind.
  s = TSQLTimeStampOffset();
  AssignStampFields(s, v);
}

Variant::Variant(const TSQLTimeStampOffset& v) : FType(varSQLTimeStampOffset), FUInt(0) { EnsurePayload().Stamp = v; }

Variant Variant::Null() {
  Variant v;
  v.FType = varNull;
  return v;
}

Variant Variant::FromDateTime(TDateTime d) {
  Variant v(d);
  // Only the tag changes: a varDate keeps its day value in FDouble, just as a varDouble does.
  v.FType = varDate;
  return v;
}

Variant Variant::FromOleStr(String s) {
  Variant v(std::move(s));
  v.FType = varOleStr;
  return v;
}

Variant Variant::FromBytes(const TBytes& b) { return FromBytes(b.data(), b.size()); }

Variant Variant::FromBytes(const uint8_t* data, size_t count) {
  // Indexes and bounds are int, and ArrayHighBound casts the element count to int, so a larger
  // array could not be addressed.
  if (count > static_cast<size_t>(INT32_MAX)) throw ERangeError(u"Variant array too large");
  Variant v;
  v.FType = varByteArray;
  if (count != 0) v.EnsurePayload().Bytes.assign(data, data + count);
  // An array of zero bytes needs a payload as well, since the array accessors read FPayload
  // without testing it.
  v.EnsurePayload();
  return v;
}

Variant Variant::FromSharedObject(IVariantObject* obj) {
  Variant v;
  if (obj == nullptr) return v;
  obj->VariantAddRef();
  v.FType = varSharedObject;
  v.FObject = obj;
  return v;
}

Variant Variant::ByRef(Variant* target) {
  JVO_ASSERT(target != nullptr, u"Variants");
  Variant v;
  v.FType = varByRef | varVariant;
  v.FRef = target;
  return v;
}

const Variant& Variant::Deref() const {
  const Variant* v = this;
  // A chain of references ends at a value; a loop is a programmer error.
  for (int depth = 0; v->FType == (varByRef | varVariant); ++depth) {
    // Up to 64 references are followed. A Variant that refers to itself, directly or through
    // others, reaches depth 64 and fails the assertion instead of looping forever.
    JVO_ASSERT(depth < 64, u"Variants");
    v = v->FRef;
  }
  return *v;
}

IVariantObject* Variant::AsSharedObject() const {
  const Variant& v = Deref();
  if (v.FType != varSharedObject) RaiseVarCastError(v.FType, varSharedObject);
  return v.FObject;
}

// --- arrays ----------------------------------------------------------------

namespace {
[[noreturn]] void RaiseNotArray() { throw EVariantError(u"Variant is not an array"); }
[[noreturn]] void RaiseIndex() { throw ERangeError(u"Variant array index out of bounds"); }
}  // namespace

int Variant::ArrayLowBound() const {
  const Variant& v = Deref();
  if (!v.IsArray()) RaiseNotArray();
  return v.FPayload->LowBound;
}

int Variant::ArrayHighBound() const {
  const Variant& v = Deref();
  if (!v.IsArray()) RaiseNotArray();
  const size_t n = v.FType == varByteArray ? v.FPayload->Bytes.size() : v.FPayload->Items.size();
  // Three items from low bound 1 give 3; no items give 0, one below the low bound.
  return v.FPayload->LowBound + static_cast<int>(n) - 1;
}

Variant Variant::ArrayGet(int index) const {
  const Variant& v = Deref();
  if (!v.IsArray()) RaiseNotArray();
  // Subtracted in 64 bits, because an index near INT32_MAX with a negative low bound would
  // overflow an int.
  const int64_t pos = static_cast<int64_t>(index) - v.FPayload->LowBound;
  if (v.FType == varByteArray) {
    if (pos < 0 || pos >= static_cast<int64_t>(v.FPayload->Bytes.size())) RaiseIndex();
    return Variant(v.FPayload->Bytes[pos]);
  }
  if (pos < 0 || pos >= static_cast<int64_t>(v.FPayload->Items.size())) RaiseIndex();
  // Returns a full copy, nested arrays included, so changing the result leaves this array as it
  // was. VariantItems gives access without the copy.
  return v.FPayload->Items[pos];
}

void Variant::ArrayPut(int index, const Variant& value) {
  // Deref only offers a const view, but this method is not const. Through a by-reference Variant
  // the write lands in the target.
  Variant& v = const_cast<Variant&>(Deref());
  if (!v.IsArray()) RaiseNotArray();
  const int64_t pos = static_cast<int64_t>(index) - v.FPayload->LowBound;
  if (v.FType == varByteArray) {
    if (pos < 0 || pos >= static_cast<int64_t>(v.FPayload->Bytes.size())) RaiseIndex();
    // The conversion comes before the store, so a value that raises leaves the old byte in place.
    v.FPayload->Bytes[pos] = value.AsByte();
    return;
  }
  if (pos < 0 || pos >= static_cast<int64_t>(v.FPayload->Items.size())) RaiseIndex();
  // Copy assignment takes its copy first, so putting an array into one of its own elements stores
  // a snapshot and makes no cycle.
  v.FPayload->Items[pos] = value;
}

const TVariantArray& Variant::VariantItems() const {
  const Variant& v = Deref();
  if (v.FType != varVariantArray) RaiseVarCastError(v.FType, varVariantArray);
  // The reference points into the payload and holds only until that Variant is cleared, assigned
  // or destroyed.
  return v.FPayload->Items;
}

const TBytes& Variant::ByteItems() const {
  const Variant& v = Deref();
  if (v.FType != varByteArray) RaiseVarCastError(v.FType, varByteArray);
  return v.FPayload->Bytes;
}

Variant VarArrayCreate(int lowBound, int highBound, TVarType elementType) {
  if (elementType != varVariant && elementType != varByte) {
    throw EVariantError(u"Variant arrays of " + VarTypeName(elementType) + u" are not supported");
  }
  // Computed in 64 bits so that extreme bounds do not wrap. Bounds 1..3 give 3, 5..4 give 0, and
  // 5..3 give -1, which is refused below.
  const int64_t count = static_cast<int64_t>(highBound) - lowBound + 1;
  if (count < 0 || count > INT32_MAX) throw EVariantError(u"Invalid Variant array bounds");
  Variant v;
  v.FType = varArray | elementType;
  Variant::Payload& p = v.EnsurePayload();
  p.LowBound = lowBound;
  if (elementType == varByte) {
    p.Bytes.assign(static_cast<size_t>(count), 0);
  } else {
    p.Items.resize(static_cast<size_t>(count));
  }
  return v;
}

Variant VarArrayOf(TVariantArray items) {
  Variant v;
  v.FType = varVariantArray;
  v.EnsurePayload().Items = std::move(items);
  return v;
}

Variant VarArrayOf(std::initializer_list<Variant> items) { return VarArrayOf(TVariantArray(items)); }

int VarArrayLowBound(const Variant& v) { return v.ArrayLowBound(); }
int VarArrayHighBound(const Variant& v) { return v.ArrayHighBound(); }

// --- identity ----------------------------------------------------------------

bool Variant::IsIdentical(const Variant& other) const {
  const Variant& a = Deref();
  const Variant& b = other.Deref();
  // Tags have to match exactly: an Integer 1 and an Int64 1 are not identical. A reference,
  // though, is identical to its own target, since both sides were dereferenced.
  if (a.FType != b.FType) return false;
  switch (a.FType) {
    case varEmpty:
    case varNull:
      return true;
    case varBoolean:
      return a.FBool == b.FBool;
    case varSingle:
      // Compares bits, not numbers: a NaN equals a NaN of the same bits, while 0.0 and -0.0
      // differ. The double and date cases follow the same rule.
      return std::memcmp(&a.FSingle, &b.FSingle, sizeof(float)) == 0;
    case varDouble:
    case varDate:
      return std::memcmp(&a.FDouble, &b.FDouble, sizeof(double)) == 0;
    case varOleStr:
    case varUString:
      return a.FPayload->WStr == b.FPayload->WStr;
    case varString:
      return a.FPayload->AStr == b.FPayload->AStr;
    case varFMTBcd:
      // The stored bytes decide, so equal amounts held in different forms count as different.
      return std::memcmp(&a.FPayload->Bcd, &b.FPayload->Bcd, sizeof(TBcd)) == 0;
    case varSQLTimeStamp:
    case varSQLTimeStampOffset:
      return std::memcmp(&a.FPayload->Stamp, &b.FPayload->Stamp, sizeof(TSQLTimeStampOffset)) == 0;
    case varSharedObject:
      // Two shared objects are identical only when they are the same object; their contents are
      // not looked at.
      return a.FObject == b.FObject;
    case varByteArray:
      return a.FPayload->LowBound == b.FPayload->LowBound && a.FPayload->Bytes == b.FPayload->Bytes;
    case varVariantArray: {
      if (a.FPayload->LowBound != b.FPayload->LowBound || a.FPayload->Items.size() != b.FPayload->Items.size()) {
        return false;
      }
      for (size_t i = 0; i < a.FPayload->Items.size(); ++i) {
        // Elements are compared by the same rules, so nested arrays recurse and references among
        // the elements are followed.
        if (!a.FPayload->Items[i].IsIdentical(b.FPayload->Items[i])) return false;
      }
      return true;
    }
    default:
      // Reached by the integer kinds and Currency. Comparing FInt serves varUInt64 too, as equal
      // bits mean equal values under the same tag.
      return a.FInt == b.FInt;
  }
}

// --- tags ----------------------------------------------------------------------

TVarType VarType(const Variant& v) { return v.Deref().VType(); }

bool VarIsOrdinal(const Variant& v) {
  const TVarType t = VarType(v);
  // The codes from varShortInt to varUInt64 are contiguous, so a range test covers them; the three
  // older codes lie apart and are named singly.
  return t == varSmallint || t == varInteger || t == varBoolean || (t >= varShortInt && t <= varUInt64);
}

bool VarIsFloat(const Variant& v) {
  const TVarType t = VarType(v);
  return t >= varSingle && t <= varDate;
}

bool VarIsNumeric(const Variant& v) {
  const TVarType t = VarType(v);
  // The first range stops at varCurrency, which leaves out varDate and varBoolean just above it.
  return (t >= varSmallint && t <= varCurrency) || (t >= varShortInt && t <= varUInt64);
}

bool VarIsStr(const Variant& v) {
  const TVarType t = VarType(v);
  return t == varOleStr || t == varString || t == varUString;
}

bool VarIsArray(const Variant& v) { return (VarType(v) & varArray) != 0; }

String VarTypeName(TVarType t) {
  // Flags are peeled off one at a time, by-reference first: 0x400C gives "Variant ByRef", 0x2011
  // "Array Byte" and 0x6011 "Array Byte ByRef".
  if (t & varByRef) return VarTypeName(static_cast<TVarType>(t & ~varByRef)) + u" ByRef";
  if (t & varArray) return u"Array " + VarTypeName(static_cast<TVarType>(t & varTypeMask));
  switch (t) {
    case varEmpty: return u"Empty";
    case varNull: return u"Null";
    case varSmallint: return u"Smallint";
    case varInteger: return u"Integer";
    case varSingle: return u"Single";
    case varDouble: return u"Double";
    case varCurrency: return u"Currency";
    case varDate: return u"Date";
    case varOleStr: return u"OleStr";
    case varDispatch: return u"Dispatch";
    case varError: return u"Error";
    case varBoolean: return u"Boolean";
    case varVariant: return u"Variant";
    case varUnknown: return u"Unknown";
    case varShortInt: return u"ShortInt";
    case varByte: return u"Byte";
    case varWord: return u"Word";
    case varLongWord: return u"LongWord";
    case varInt64: return u"Int64";
    case varUInt64: return u"UInt64";
    case varString: return u"String";
    case varUString: return u"UnicodeString";
    case varFMTBcd: return u"FMTBcd";
    case varSQLTimeStamp: return u"SQLTimeStamp";
    case varSQLTimeStampOffset: return u"SQLTimeStampOffset";
    case varSharedObject: return u"SharedObject";
    // An unknown tag still gets a readable name for messages: 0x0020 gives "$0020".
    default: return u"$" + IntToHex(t, 4);
  }
}

void RaiseVarCastError(TVarType from, TVarType to) {
  throw EVariantError(u"Could not convert variant of type (" + VarTypeName(from) + u") into type (" +
                      VarTypeName(to) + u")");
}

}  // namespace jvo
