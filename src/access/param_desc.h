// TParamDesc: one parameter of a command (name, type, direction, size and a
// value, or an array of values with one item per batch row).
// TParamDescs: the command's owning list of parameters.
// TDAParamInfo / TDAParamsInfo: one occurrence of a parameter marker in
// parsed or generated SQL, with its 1-based start and end (one past) in the
// text. TCRConnections: the connections a transaction spans (not owned).
//
// Array mode: SetValue with a Variant array of Variants switches the
// parameter to array mode. The parameter then holds shared ownership of the
// array (a copy of the caller's Variant, or the caller's own holder given to
// SetArrayValue), so the array lives as long as either side needs it;
// FData is a by-reference Variant to that holder. Item i is element i of the
// array counted from its first element whatever its lower bound, and the
// array size is the element count.
//
// Item indexes are checked before every item write and GetItemPtr: a
// negative index, or an index above 0 not below the array size, raises
// ERangeError "Array index out of range" and changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/cr_object_list.h"
#include "foundation/string_builder.h"
#include "rtl/classinfo.h"
#include "rtl/ustring.h"
#include "rtl/variant.h"
#include "rtl/variant_payload.h"

namespace jvo {

class TCRCommand;
class TCRConnection;
class TCRFieldDesc;
class TSharedObject;
class TParamDesc;

enum TParamDirection : uint8_t { pdUnknown = 0, pdInput = 1, pdOutput = 2, pdInputOutput = 3, pdResult = 4 };

class TParamDescClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual TParamDesc* Create() const;
  virtual bool NeedAssignScalarValues() const { return false; }
  virtual bool NeedAssignObjectValues() const { return false; }
};

template <class T, class Base = TParamDescClass>
class TParamDescMeta : public Base {
 public:
  using Base::Base;
  TParamDesc* Create() const override { return new T(); }
};

class TParamDesc : public TObject {
  JVO_CLASS_META(TParamDesc, TObject, TParamDescClass)
 public:
  TParamDesc() = default;
  ~TParamDesc() override;
  TParamDesc(const TParamDesc&) = delete;
  TParamDesc& operator=(const TParamDesc&) = delete;

  virtual void ReservedSlot() {}
  // FreeBuffer: hook before the value storage changes (size, type, array
  // size); nothing in the base.
  virtual void FreeBuffer() {}
  virtual bool GetItemNull(int index);
  virtual void SetItemNull(int index, bool value);
  virtual TSharedObject* GetItemObject(int index);
  virtual void SetItemObject(int index, TSharedObject* value);
  virtual Variant GetItemValue(int index);
  virtual void SetItemValue(int index, const Variant& value);

  // Assign: name, data type, sub type, direction, size, null, bound, EOL
  // and national flags; not the scale, value, object or array size.
  virtual void Assign(const TParamDesc* source);
  // Clear: back to one item; the parameter object's blob is emptied.
  virtual void Clear();
  virtual int32_t GetMaxStringSize(TCRConnection* connection);
  virtual void SetDataType(uint16_t value);
  virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
  virtual void SetParamType(TParamDirection value) { FParamType = value; }
  virtual void SetArraySize(int32_t value);
  virtual void SetSize(int32_t value);

  virtual Variant GetValue() { return FData; }
  virtual void SetValue(const Variant& value);
  // TakeValue: a byte array moved in (not copied: a long value is held
  // once), kept as it is, as every parameter class keeps a byte array; any
  // other value through SetValue.
  void TakeValue(Variant&& value);
  // SetArrayValue: array mode over the caller's holder, shared.
  void SetArrayValue(std::shared_ptr<Variant> array);
  // GetItemPtr: the address of item index's Variant (FData for a scalar).
  virtual Variant* GetItemPtr(int index);
  virtual bool IsObjectValue() const;
  virtual TSharedObject* GetObject();
  // SetObject: FData carries the object (the Variant holds its own
  // reference while it carries it); the null flag is not changed.
  virtual void SetObject(TSharedObject* value);
  virtual bool GetNull() { return FIsNull; }
  virtual void SetNull(bool value);
  virtual void SetIsBound(bool value) { FIsBound = value; }
  virtual bool GetNational() { return FNational; }
  virtual void SetNational(bool value) { FNational = value; }

  const TParamDescClass* ParamClass() const { return static_cast<const TParamDescClass*>(ClassType()); }

  const String& GetName() const { return FName; }
  void SetName(const String& value) { FName = value; }
  uint16_t GetDataType() const { return FDataType; }
  uint16_t GetSubDataType() const { return FSubDataType; }
  TParamDirection GetParamType() const { return FParamType; }
  int32_t GetArraySize() const { return FArraySize; }
  int32_t GetSize() const { return FSize; }
  int32_t GetScale() const { return FScale; }
  void SetScale(int32_t value) { FScale = value; }
  bool GetIsBound() const { return FIsBound; }
  void SetConvertEOL(bool value) { FConvertEOL = value; }
  TCRCommand* GetCommand() const { return FCommand; }
  void SetCommand(TCRCommand* value) { FCommand = value; }
  // IsArray: array mode (also for an array of one element, whose item 0 is
  // that element).
  bool IsArray() const { return FArray != nullptr; }

  TCRCommand* FCommand = nullptr;
  String FName;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  TParamDirection FParamType = pdUnknown;
  int32_t FSize = 0;
  int32_t FScale = 0;
  Variant FData;
  bool FIsNull = true;
  bool FIsBound = true;
  bool FConvertEOL = false;
  bool FNational = false;
  TSharedObject* FParamObject = nullptr;  // set by subclasses; one reference held
  // FVariantBaseType: the base type of the sql_variant value an output
  // parameter received from the server ("money", "datetime2(7)"), set
  // after the value; empty for NULL, for other types and once another
  // value is set.
  String FVariantBaseType;
  int32_t FArraySize = 1;

 protected:
  void CheckArrayIndex(int index) const;
  std::shared_ptr<Variant> FArray;  // the array of array mode
};

class TParamDescs : public TCRObjectList<TParamDesc> {
 public:
  // FindParam: the first parameter of that name, ASCII letters compared
  // without case; null when none.
  TParamDesc* FindParam(StringView name) const;
  // ParamByName: FindParam; a missing name fails an assertion.
  TParamDesc* ParamByName(StringView name) const;
  TParamDesc* GetItems(int index) const { return Items(index); }
};

class TDAParamInfo : public TObject {
  JVO_CLASS(TDAParamInfo, TObject)
 public:
  // Assign: copies all eight fields from another TDAParamInfo; any other
  // source raises EConvertError.
  void Assign(const TObject* source);

  TCRFieldDesc* FieldDesc = nullptr;
  bool Old = false;
  String ParamName;
  TParamDirection ParamType = pdUnknown;
  TParamDesc* ParamRef = nullptr;
  WideStringBuilder* SB = nullptr;
  int32_t StartPosition = 0;
  int32_t EndPosition = 0;
};

class TDAParamsInfo : public TCRObjectList<TDAParamInfo> {
 public:
  TDAParamInfo* Add() {
    auto* item = new TDAParamInfo();
    TCRObjectList::Add(item);
    return item;
  }
  TDAParamInfo* GetItem(int index) const { return Items(index); }
  void SetItem(int index, const TDAParamInfo* value) { Items(index)->Assign(value); }
};

class TCRConnections {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TCRConnection* GetItems(int index) const;
  int IndexOf(const TCRConnection* c) const;
  void Add(TCRConnection* c) { FItems.push_back(c); }
  void Remove(int index) { FItems.erase(FItems.begin() + index); }

 private:
  std::vector<TCRConnection*> FItems;
};

}  // namespace jvo
