/*
 * Keeps field descriptors in step with their data type and finds them by name or number. The class
 * flags are derived anew from the record set class on each SetDataType, which Assign also goes
 * through. A descriptor holds one counted reference to its object type until that is replaced or
 * the descriptor is destroyed. Lookups are linear scans that skip null slots; FindField returns
 * null on a miss, which FieldByName turns into an exception.
 */
#include "memdata/field_desc.h"

#include "memdata/memdata_consts.h"
#include "memdata/object_type.h"
#include "rtl/exception.h"

namespace jvo {

String FormatFieldNotFound(StringView name) {
  String s(SFieldNotFound);
  s.replace(s.find(u"%s"), 2, name);
  return s;
}

TFieldDesc::TFieldDesc(TRecordSetClass recordSetClass) : FRecordSetClass(recordSetClass) {}

TFieldDesc::~TFieldDesc() { FreeShared(FObjectType); }

void TFieldDesc::SetDataType(uint16_t value) {
  FDataType = value;
  // Without a record set class nothing can classify the code, so all four flags are cleared.
  if (FRecordSetClass == nullptr) {
    FIsBlob = FIsObject = FIsSharedObject = FIsComplex = false;
    return;
  }
  FIsBlob = FRecordSetClass->IsBlobDataType(value);
  FIsObject = FRecordSetClass->IsObjectDataType(value);
  FIsSharedObject = FRecordSetClass->IsSharedObjectDataType(value);
  FIsComplex = FRecordSetClass->IsComplexDataType(value);
}

void TFieldDesc::Assign(const TFieldDesc* fieldDesc) {
  FName = fieldDesc->FName;
  FActualName = fieldDesc->FActualName;
  SetDataType(fieldDesc->FDataType);
  SetSubDataType(fieldDesc->FSubDataType);
  FLength = fieldDesc->FLength;
  FScale = fieldDesc->FScale;
  FSize = fieldDesc->FSize;
  FOffset = fieldDesc->FOffset;
  FRequired = fieldDesc->FRequired;
  FFieldNo = fieldDesc->FFieldNo;
}

void TFieldDesc::SetObjectType(TObjectType* value) {
  // Without this return, releasing the same object could drop its last reference before AddRef.
  if (value == FObjectType) return;
  FreeShared(FObjectType);
  FObjectType = value;
  if (value != nullptr) value->AddRef();
}

TFieldDesc* TFieldDescs::FindField(StringView name) const {
  // Two passes let a top-level name win over a child or actual-name match standing earlier in the
  // list.
  for (TFieldDesc* f : *this)
    if (f != nullptr && !f->FHasParent && SameText(f->FName, name)) return f;
  for (TFieldDesc* f : *this) {
    if (f == nullptr) continue;
    if ((f->FHasParent && SameText(f->FName, name)) || SameText(f->FActualName, name)) return f;
  }
  return nullptr;
}

TFieldDesc* TFieldDescs::FieldByName(StringView name) const {
  TFieldDesc* f = FindField(name);
  if (f == nullptr) throw Exception(FormatFieldNotFound(name));
  return f;
}

TFieldDesc* TFieldDescs::FieldByActualFieldNo(int32_t actualFieldNo) const {
  for (TFieldDesc* f : *this)
    if (f != nullptr && f->FActualFieldNo == actualFieldNo) return f;
  return nullptr;
}

}  // namespace jvo
