// Variant::Payload: the heap part of a Variant (strings, BCD, time stamps,
// arrays). Internal to the runtime's Variant sources.
#pragma once

#include "rtl/variant.h"

namespace jvo {

struct Variant::Payload {
  String WStr;                 // varOleStr, varUString
  std::string AStr;            // varString (UTF-8)
  TBcd Bcd;                    // varFMTBcd
  TSQLTimeStampOffset Stamp;   // varSQLTimeStamp (offset fields 0), varSQLTimeStampOffset
  TVariantArray Items;         // varVariantArray
  TBytes Bytes;                // varByteArray
  int LowBound = 0;            // arrays
};

}  // namespace jvo
