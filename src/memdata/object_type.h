// TObjectType, TAttribute, TAttributeChain, TDBObject: structured types and
// the base of object values.
//
// An object type (object, reference, array or table, codes 34 to 37) is a
// shared object owning its attributes in declaration order. An array type
// holds one attribute named "ELEMENT" that describes its elements. A path
// such as "A[2].B" resolves to a chain of TAttributeChain links, one per
// step; freeing any link of a chain frees the whole chain.
//
// The record store defines no object types of its own; derived record sets
// that add object values derive from TDBObject.
#pragma once

#include <cstdint>

#include "foundation/cr_object_list.h"
#include "memdata/shared_object.h"
#include "rtl/ustring.h"

namespace jvo {

class TObjectType;

class TAttribute : public TObject {
  JVO_CLASS(TAttribute, TObject)
 public:
  TAttribute() = default;
  ~TAttribute() override;
  TAttribute(const TAttribute&) = delete;
  TAttribute& operator=(const TAttribute&) = delete;

  virtual String GetActualName() const { return FName; }
  virtual void SetActualName(const String&) {}
  // SetObjectType: keeps one reference to the new type, releases the old.
  void SetObjectType(TObjectType* value);
  TObjectType* ObjectType() const { return FObjectType; }

  String FName;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  uint16_t FLength = 0;
  uint16_t FScale = 0;
  int32_t FSize = 0;
  int32_t FDataSize = 0;
  int32_t FOffset = 0;
  int32_t FIndicatorOffset = 0;
  uint16_t FAttributeNo = 0;
  TObjectType* FOwner = nullptr;  // no reference
  bool FFixed = false;

 private:
  TObjectType* FObjectType = nullptr;
};

// TAttributeChain: one link of a resolved attribute path. Create links the
// new link after prev. Deleting a link deletes every link of its chain.
class TAttributeChain {
 public:
  TAttributeChain(TAttribute* attribute, TAttributeChain* prev, int32_t index);
  ~TAttributeChain();
  TAttributeChain(const TAttributeChain&) = delete;
  TAttributeChain& operator=(const TAttributeChain&) = delete;

  TAttributeChain* First();
  TAttributeChain* Last();
  // AsString: the path from this link on, e.g. "A[2].B" from the first link.
  String AsString() const;

  TAttribute* Attribute() const { return FAttribute; }
  int32_t Index() const { return FIndex; }
  TAttributeChain* Prev() const { return FPrev; }
  TAttributeChain* Next() const { return FNext; }

 private:
  TAttribute* FAttribute;
  int32_t FIndex;
  TAttributeChain* FPrev;
  TAttributeChain* FNext = nullptr;
};

class TObjectType : public TSharedObject {
  JVO_CLASS(TObjectType, TSharedObject)
 public:
  TObjectType() = default;

  // FindAttribute: the attribute at the end of the path, or null.
  virtual TAttribute* FindAttribute(const String& name);
  // GetAttribute: FindAttribute; null raises "Attribute %s not found".
  TAttribute* GetAttribute(const String& name);
  // GetAttributeChain: the first link of the resolved chain (the caller
  // frees it); an unresolved path raises "Attribute %s not found".
  TAttributeChain* GetAttributeChain(const String& name);
  // FindAttributeChain: the last link of the resolved chain, or null for a
  // malformed or unresolvable path (never raises). A step after "." or "["
  // requires the previous member to be structured (codes 34 to 37).
  TAttributeChain* FindAttributeChain(const String& name);

  TAttribute* GetAttributes(int index) const { return FAttributes.Items(index); }
  int AttributeCount() const { return FAttributes.Count(); }
  int GetAttributeCount() const { return AttributeCount(); }
  // AddAttribute: takes ownership; sets the attribute's owner.
  TAttribute* AddAttribute(TAttribute* attribute);
  void ClearAttributes() { FAttributes.Clear(); }

  String FName;
  uint16_t FDataType = 0;
  int32_t FSize = 0;

 protected:
  ~TObjectType() override;

 private:
  TCRObjectList<TAttribute> FAttributes;
};

// TDBObject: base of object values; keeps one reference to its type.
class TDBObject : public TSharedObject {
  JVO_CLASS(TDBObject, TSharedObject)
 public:
  TDBObject() = default;

  TObjectType* ObjectType() const { return FObjectType; }
  virtual void SetObjectType(TObjectType* value);
  // GetIsNull: whether the whole value is null.
  virtual bool GetIsNull() const = 0;
  // GetAttributeValue: the base class has no value: buffer null, blank,
  // native.
  virtual void GetAttributeValue(const String& name, void*& attrBuf, bool& isBlank, bool& nativeBuffer);
  virtual void SetAttributeValue(const String& name, const void* valuePtr);
  virtual bool GetAttributeIsNull(const String& name);

 protected:
  ~TDBObject() override;
  TObjectType* FObjectType = nullptr;
};

}  // namespace jvo
