/*
 * Runs the lifetime of reference-counted objects, whose last release gives back the record-slot
 * handle and deletes the object, and converts them to and from Variants.
 */
#include "memdata/shared_object.h"

#include "memdata/memdata_consts.h"
#include "rtl/exception.h"

namespace jvo {

TSharedObject::~TSharedObject() { FRefCount = 0; }

void TSharedObject::Free() {
  if (FRefCount < 1)
    RaiseAssertion(ClassName() + u".Free RefCount = " + IntToStr(FRefCount), kMemDataUnit, __LINE__);
  // With a count of 2, Free just stores 1; at 1 the count stays until the destructor zeroes it.
  if (FRefCount == 1) {
    // The handle exists only if GCHandle was called, and its field dies with the object, so it
    // goes first.
    if (FGCHandle != nullptr) FreeObjectHandle(FGCHandle);
    delete this;
    return;
  }
  --FRefCount;
}

void TSharedObject::CheckValid() const {
  if (FRefCount == 0) throw Exception(SInvalidSharedObject);
}

Variant TSharedObject::ToVariant() { return Variant::FromSharedObject(this); }

TSharedObject* TSharedObject::FromVariant(const Variant& source) {
  const Variant& v = source.Deref();
  if (v.IsNull() || v.IsEmpty()) return nullptr;
  JVO_ASSERT(v.VType() == varSharedObject, kMemDataUnit);
  auto* obj = dynamic_cast<TSharedObject*>(v.AsSharedObject());
  if (obj == nullptr) throw EConvertError("Invalid class typecast");
  return obj;
}

void* TSharedObject::GCHandle() {
  if (FGCHandle == nullptr) FGCHandle = AllocObjectHandle(this);
  return FGCHandle;
}

}  // namespace jvo
