// TFieldDesc, TFieldDescs: descriptors of the fields of a record set.
//
// A descriptor holds a field's name, data type code, declared length and
// scale, size and offset in the record buffer, its 1-based number and flags.
// The flags IsBlob, IsObject, IsSharedObject and IsComplex follow the data
// type as the record set class classifies it (SetDataType asks the class).
// Descriptors are created through the record set's descriptor class
// (GetFieldDescType), which the access layer and the SQL Server client
// extend; TFieldDescClassOf<T> is the class reference of a descriptor class T.
//
// TFieldDescs owns its descriptors (slots may hold null).
#pragma once

#include <cstdint>

#include "foundation/cr_object_list.h"
#include "memdata/data_class.h"
#include "memdata/data_types.h"
#include "rtl/classinfo.h"
#include "rtl/ustring.h"

namespace jvo {

class TFieldDesc;
class TObjectType;
class TFieldConstraint;

// TFieldDescClass: class reference of descriptor classes, with the virtual
// constructor.
class TFieldDescClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual TFieldDesc* Create(TRecordSetClass recordSetClass) const = 0;
};

template <class T>
class TFieldDescClassOf : public TFieldDescClass {
 public:
  using TFieldDescClass::TFieldDescClass;
  TFieldDesc* Create(TRecordSetClass recordSetClass) const override { return new T(recordSetClass); }
};

class TFieldDesc : public TObject {
  JVO_CLASS_META(TFieldDesc, TObject, TFieldDescClassOf<TFieldDesc>)
 public:
  explicit TFieldDesc(TRecordSetClass recordSetClass);
  ~TFieldDesc() override;
  TFieldDesc(const TFieldDesc&) = delete;
  TFieldDesc& operator=(const TFieldDesc&) = delete;

  virtual uint16_t GetMappedDataType() const { return FDataType; }
  // SetDataType: stores the code and re-derives the four class flags.
  virtual void SetDataType(uint16_t value);
  virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
  // Assign: copies name, actual name, data type (flags follow), sub type,
  // length, scale, size, offset, required and field number; nothing else.
  virtual void Assign(const TFieldDesc* fieldDesc);

  void SetObjectType(TObjectType* value);
  void SetParentField(TFieldDesc* value) {
    FParentField = value;
    FHasParent = value != nullptr;
  }

  uint16_t DataType() const { return FDataType; }
  uint16_t SubDataType() const { return FSubDataType; }
  TObjectType* ObjectType() const { return FObjectType; }
  TFieldDesc* ParentField() const { return FParentField; }
  const String& Name() const { return FName; }
  bool IsBlob() const { return FIsBlob; }
  bool IsObject() const { return FIsObject; }
  bool IsSharedObject() const { return FIsSharedObject; }
  bool IsComplex() const { return FIsComplex; }
  bool HasParent() const { return FHasParent; }
  TRecordSetClass RecordSetClass() const { return FRecordSetClass; }

  TRecordSetClass FRecordSetClass;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  TObjectType* FObjectType = nullptr;  // one reference held
  TFieldDesc* FParentField = nullptr;
  bool FUpdateable = true;
  TFieldConstraint* FCustomConstraint = nullptr;  // not owned here
  String FName;
  String FActualName;
  uint16_t FLength = 0;
  uint16_t FScale = 0;
  uint16_t FFieldNo = 0;
  int32_t FActualFieldNo = -1;
  int32_t FSize = 0;
  int32_t FOffset = 0;
  bool FRequired = false;
  bool FReadOnly = false;
  bool FIsKey = false;
  bool FFixed = false;
  bool FHidden = false;
  bool FHiddenObject = false;
  void* FHandle = nullptr;
  bool FReserved = false;
  TFieldDescKind FFieldDescKind = fdkData;
  bool FIsAutoIncrement = false;
  bool FIsBlob = false;
  bool FIsObject = false;
  bool FIsSharedObject = false;
  bool FIsComplex = false;
  bool FHasParent = false;
};

class TFieldDescs : public TCRObjectList<TFieldDesc> {
 public:
  // FindField: a top-level field by name first (case-insensitive), then a
  // child field by name or any field by actual name; null when none.
  TFieldDesc* FindField(StringView name) const;
  // FieldByName: FindField; null raises "Field %s not found".
  TFieldDesc* FieldByName(StringView name) const;
  TFieldDesc* FieldByActualFieldNo(int32_t actualFieldNo) const;
  TFieldDesc* GetItems(int index) const { return Items(index); }
};

// FormatFieldNotFound: the "Field %s not found" text for a name.
String FormatFieldNotFound(StringView name);

}  // namespace jvo
