// TDataClassInfo: the class reference of record sets (TRecordSetClass).
//
// The classification of data type codes and the record sizes are class
// operations: callable without an instance (a field descriptor asks the
// class of its record set), and overridable by a derived record set, which
// declares its own reference type derived from this one and names it in
// JVO_CLASS_META.
#pragma once

#include <cstdint>

#include "memdata/data_types.h"
#include "rtl/classinfo.h"

namespace jvo {

class TDataClassInfo : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;

  // GetBufferSize: bytes of a value of the code in a record buffer;
  // lengthInChars is the declared length (characters or bytes).
  virtual int GetBufferSize(uint16_t dataType, int lengthInChars) const;
  // Blob codes: 30, 31, 32.
  virtual bool IsBlobDataType(uint16_t dataType) const;
  // Object codes: none in the abstract record set.
  virtual bool IsObjectDataType(uint16_t dataType) const;
  // Shared-object codes: the blob and the object codes.
  virtual bool IsSharedObjectDataType(uint16_t dataType) const;
  // Complex codes: 2, 4, 29, 33 and the shared-object codes.
  virtual bool IsComplexDataType(uint16_t dataType) const;
  // GetDateFromBuf / PutDateToBuf: a date, time or date-time between the
  // record's date-time double (buf) and the caller's form (date).
  virtual void GetDateFromBuf(const void* buf, void* date, bool hasParent, TDateFormat format) const;
  virtual void PutDateToBuf(void* buf, const void* date, bool hasParent, TDateFormat format) const;
};

using TRecordSetClass = const TDataClassInfo*;

}  // namespace jvo
