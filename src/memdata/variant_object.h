// TVariantObject: a shared object holding one Variant, the value of a
// Variant field (code 33).
#pragma once

#include "memdata/shared_object.h"
// variant_payload.h completes Variant::Payload, which Variant's inline
// default constructor needs in every user (variant.h alone does not compile
// a default-constructed Variant).
#include "rtl/variant_payload.h"

namespace jvo {

class TVariantObject : public TSharedObject {
  JVO_CLASS(TVariantObject, TSharedObject)
 public:
  TVariantObject() = default;

  Variant FValue;

 protected:
  ~TVariantObject() override = default;
};

}  // namespace jvo
