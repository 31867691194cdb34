// TSharedObject: the reference-counted base of values that a record slot,
// a parameter or a rollback copy refers to (blobs, Variant objects, object
// values, cursors, table-valued parameters).
//
// A new object holds one reference. AddRef adds one; Free (or Release)
// drops one and destroys the object at the last. Releasing an object whose
// count is already below 1 is an internal consistency failure
// ("<ClassName>.Free RefCount = <n>"). Counts are plain integers: an object
// is used by the thread that owns its record set.
//
// A record slot stores the object's address as its handle (GCHandle);
// foundation's GetObjectFromHandle turns it back (cast the result to
// TSharedObject*).
#pragma once

#include <cstdint>

#include "foundation/mem_utils.h"
#include "rtl/classinfo.h"
// variant_payload.h completes Variant::Payload, which Variant's inline
// default constructor needs in every user (variant.h alone does not compile
// a default-constructed Variant).
#include "rtl/variant_payload.h"

namespace jvo {

class TSharedObject : public TObject, public IVariantObject {
  JVO_CLASS(TSharedObject, TObject)
 public:
  TSharedObject() = default;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;

  int32_t RefCount() const { return FRefCount; }
  void AddRef() { ++FRefCount; }
  // Free: drops one reference; destroys the object at the last one.
  void Free();
  void Release() { Free(); }
  // CheckValid: raises "Invalid SharedObject" when the count is 0.
  void CheckValid() const;
  // Disconnect: descendants holding outside resources release them here.
  virtual void Disconnect() {}
  // GCHandle: the handle under which a record slot stores the object.
  void* GCHandle();

  // ToVariant: a Variant carrying the object (varSharedObject); the
  // Variant holds a reference of its own for as long as it carries it.
  Variant ToVariant();
  // FromVariant: null for Null or Empty; the carried object otherwise (no
  // new reference). A Variant of another kind fails the consistency check;
  // an object of a class that is not a shared object raises EConvertError.
  static TSharedObject* FromVariant(const Variant& source);

  void VariantAddRef() override { AddRef(); }
  void VariantRelease() override { Free(); }

 protected:
  // Only Free destroys a shared object.
  ~TSharedObject() override;

  int32_t FRefCount = 1;
  void* FGCHandle = nullptr;
};

// FreeShared: Free on a possibly null object.
inline void FreeShared(TSharedObject* obj) {
  if (obj != nullptr) obj->Free();
}

}  // namespace jvo
