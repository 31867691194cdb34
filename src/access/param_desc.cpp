/*
 * Holds a command parameter's description together with its value, which is either one scalar in
 * FData or an array in the holder FArray. SetValue picks the form: a variant array goes on to
 * SetArrayValue, which makes FData a reference to the holder, and anything else drops the holder
 * and puts the size back to 1. The item methods serve both forms and reach an element through
 * GetItemPtr. The lists at the end find parameters by name and connections by pointer.
 */
#include "access/param_desc.h"

#include <utility>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "memdata/blob.h"
#include "memdata/data_types.h"
#include "memdata/shared_object.h"

namespace jvo {

TParamDesc* TParamDescClass::Create() const { return new TParamDesc(); }

TParamDesc::~TParamDesc() {
  try {
    FreeBuffer();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
  if (FParamObject != nullptr) FParamObject->Free();
}

// Index 0 passes whatever the size, so a scalar is addressed as item 0. With FArraySize 3, indexes
// 0 to 2 pass and 3 throws.
void TParamDesc::CheckArrayIndex(int index) const {
  if (index < 0 || (index > 0 && index >= FArraySize)) throw ERangeError(u"Array index out of range");
}

Variant* TParamDesc::GetItemPtr(int index) {
  CheckArrayIndex(index);
  if (!IsArray()) return &FData;
  const TVariantArray& items = FArray->VariantItems();
  // FArraySize can be set apart from the holder by SetArraySize, so the index is checked against
  // the real element count too.
  if (static_cast<size_t>(index) >= items.size()) throw ERangeError(u"Array index out of range");
  // The holder is not const; the array exposes its items read-only only.
  return const_cast<Variant*>(&items[static_cast<size_t>(index)]);
}

Variant TParamDesc::GetItemValue(int index) {
  if (!IsArray()) return FData;
  return *GetItemPtr(index);
}

void TParamDesc::SetItemValue(int index, const Variant& value) {
  CheckArrayIndex(index);
  *GetItemPtr(index) = value;
  // Only a scalar has its null state in FIsNull; an array element's is worked out from the element
  // itself in GetItemNull.
  if (!IsArray()) FIsNull = value.IsEmpty() || value.IsNull();
}

bool TParamDesc::GetItemNull(int index) {
  if (!IsArray()) return GetNull();
  const Variant& v = *GetItemPtr(index);
  if (IsObjectValue() && v.VType() == varSharedObject) {
    auto* obj = static_cast<TSharedObject*>(v.AsSharedObject());
    if (obj == nullptr) return true;
    // A blob object can be present and still null, so the blob is asked; another kind of object
    // counts as not null by being there.
    if (IsClass(obj, TBlob::ClassInfo())) return static_cast<TBlob*>(obj)->IsNull();
    return false;
  }
  return v.IsEmpty() || v.IsNull();
}

void TParamDesc::SetItemNull(int index, bool value) {
  // Passing false changes nothing: an element stops being null only when it is given a value.
  if (!value) return;
  if (!IsArray()) {
    SetNull(true);
    return;
  }
  // A blob element is emptied in place and stays in the array, so the element keeps the same
  // object.
  if (IsObjectValue()) {
    Variant* v = GetItemPtr(index);
    if (v->VType() == varSharedObject) {
      auto* obj = static_cast<TSharedObject*>(v->AsSharedObject());
      if (obj != nullptr && IsClass(obj, TBlob::ClassInfo())) static_cast<TBlob*>(obj)->Clear();
    }
    return;
  }
  SetItemValue(index, Variant());
}

TSharedObject* TParamDesc::GetItemObject(int index) {
  const Variant& v = IsArray() ? *GetItemPtr(index) : FData;
  if (v.IsEmpty() || v.IsNull()) return nullptr;
  return TSharedObject::FromVariant(v);
}

void TParamDesc::SetItemObject(int index, TSharedObject* value) {
  CheckArrayIndex(index);
  Variant* v = GetItemPtr(index);
  if (GetItemObject(index) == value) return;
  // The Variant lets its reference to the old object go and takes one to
  // the new object.
  *v = value != nullptr ? value->ToVariant() : Variant::Null();
}

// Copies the description and the flags but not the value: FData, FArray and FArraySize stay as
// they were.
void TParamDesc::Assign(const TParamDesc* source) {
  FName = source->FName;
  FDataType = source->FDataType;
  FSubDataType = source->FSubDataType;
  FParamType = source->FParamType;
  FSize = source->FSize;
  FIsNull = source->FIsNull;
  FIsBound = source->FIsBound;
  FConvertEOL = source->FConvertEOL;
  FNational = source->FNational;
}

void TParamDesc::Clear() {
  SetArraySize(1);
  if (FParamObject != nullptr && IsClass(FParamObject, TBlob::ClassInfo())) static_cast<TBlob*>(FParamObject)->Clear();
}

int32_t TParamDesc::GetMaxStringSize(TCRConnection* connection) {
  Variant v;
  connection->GetProp(prMaxStringSize, v);
  return v.AsInteger();
}

void TParamDesc::SetDataType(uint16_t value) {
  if (value == FDataType) return;
  // An array's buffer is given up before the type changes; setting the same type again returns
  // earlier and keeps it.
  if (FArraySize >= 2) FreeBuffer();
  FDataType = value;
}

void TParamDesc::SetSize(int32_t value) {
  if (value == FSize) return;
  if (FArraySize >= 2) FreeBuffer();
  FSize = value;
}

void TParamDesc::SetArraySize(int32_t value) {
  if (value == FArraySize) return;
  FreeBuffer();
  FArraySize = value;
  if (value < 2 && FArray != nullptr) {
    FArray.reset();
    // FData may still refer to the Variant that FArray owned, so it must be reset along with the
    // holder.
    FData = Variant();
  }
}

// The array test looks through a reference, so a reference to an array is copied into a holder of
// the parameter's own.
void TParamDesc::SetValue(const Variant& value) {
  const Variant& v = value.Deref();
  if (v.VType() == varVariantArray) {
    SetArrayValue(std::make_shared<Variant>(v));
    return;
  }
  if (FArray != nullptr) {
    FArray.reset();
    FArraySize = 1;
  }
  FData = value;
  FIsNull = value.IsEmpty() || value.IsNull();
  FVariantBaseType.clear();
}

// Only a byte array is moved, which spares copying its bytes; other values are copied by SetValue.
// A byte array is not null even when its length is zero.
void TParamDesc::TakeValue(Variant&& value) {
  if (value.VType() != varByteArray) {
    SetValue(value);
    return;
  }
  if (FArray != nullptr) {
    FArray.reset();
    FArraySize = 1;
  }
  FData = std::move(value);
  FIsNull = false;
  FVariantBaseType.clear();
}

// Shares the caller's holder without copying its elements. An array of 3 gives FArraySize 3, and
// FData then refers to the holder, so it is valid only while FArray keeps it.
void TParamDesc::SetArrayValue(std::shared_ptr<Variant> array) {
  JVO_ASSERT(array != nullptr && array->VType() == varVariantArray, kCRAccessUnit);
  const int32_t count = array->ArrayCount();
  FArray = std::move(array);
  // The holder must be in place before the size makes the parameter an
  // array; FreeBuffer runs first as for every size change.
  if (count != FArraySize) {
    FreeBuffer();
    FArraySize = count;
  }
  FData = Variant::ByRef(FArray.get());
  FIsNull = false;
}

// Goes by the declared data type, not by what is stored, which is why the item methods also test
// for varSharedObject.
bool TParamDesc::IsObjectValue() const {
  return FDataType == dtBlob || FDataType == dtMemo || FDataType == dtWideMemo || FDataType == dtObject;
}

TSharedObject* TParamDesc::GetObject() {
  if (FData.IsEmpty() || FData.IsNull()) return nullptr;
  JVO_ASSERT(FData.VType() == varSharedObject, kCRAccessUnit);
  return static_cast<TSharedObject*>(FData.AsSharedObject());
}

void TParamDesc::SetObject(TSharedObject* value) { FData = value != nullptr ? value->ToVariant() : Variant(); }

void TParamDesc::SetNull(bool value) {
  FIsNull = value;
  FVariantBaseType.clear();
  // A shared object stays attached and only the flag changes. For a plain scalar, passing false
  // also discards the old value, leaving FData empty.
  if (FData.VType() != varSharedObject && FArraySize == 1 && FArray == nullptr)
    FData = value ? Variant::Null() : Variant();
}

// ---- lists ----

TParamDesc* TParamDescs::FindParam(StringView name) const {
  for (TParamDesc* p : *this)
    if (p != nullptr && SameText(p->FName, name)) return p;
  return nullptr;
}

// For names that must exist: a missing one is an assertion failure, so use FindParam when the name
// may be absent.
TParamDesc* TParamDescs::ParamByName(StringView name) const {
  TParamDesc* p = FindParam(name);
  JVO_ASSERT(p != nullptr, kCRAccessUnit);
  return p;
}

void TDAParamInfo::Assign(const TObject* source) {
  if (source == nullptr || !IsClass(source, TDAParamInfo::ClassInfo())) {
    throw EConvertError(u"Cannot assign a " + (source != nullptr ? source->ClassName() : String(u"nil")) +
                        u" to a TDAParamInfo");
  }
  const auto* s = static_cast<const TDAParamInfo*>(source);
  FieldDesc = s->FieldDesc;
  Old = s->Old;
  ParamName = s->ParamName;
  ParamType = s->ParamType;
  ParamRef = s->ParamRef;
  SB = s->SB;
  StartPosition = s->StartPosition;
  EndPosition = s->EndPosition;
}

TCRConnection* TCRConnections::GetItems(int index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return FItems[static_cast<size_t>(index)];
}

// Compares pointers, and returns -1 for a connection not in the list, which AddConnection and
// RemoveConnection of the transaction rely on.
int TCRConnections::IndexOf(const TCRConnection* c) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == c) return static_cast<int>(i);
  return -1;
}

}  // namespace jvo
