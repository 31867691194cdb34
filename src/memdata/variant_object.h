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
  // FBaseType: the base type of a sql_variant value as the server sent it
  // ("money", "datetime2(7)"; DecodeSqlVariant), for a host that shows the
  // value as that type shows; empty for a value set here and for NULL.
  String FBaseType;

 protected:
  ~TVariantObject() override = default;
};

}  // namespace jvo
