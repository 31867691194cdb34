// TObject, TClassInfo: class identity by name, and class references.
//
// Families whose Assign/Equals test the class of another object (keys,
// curves, certificates, record store values...) derive from TObject. Each
// class of such a family declares JVO_CLASS(Name, Parent), which gives it one
// static TClassInfo record (its name and its parent's record) and the
// virtual ClassType() that returns it.
//
// IsClass / IsClassByName compare class *names* up the ancestor chain, never
// addresses: a class with the same name in the chain passes.
//
// Class references ("metaclasses") are objects: a family that needs virtual
// class functions or a virtual constructor derives its own reference type
// from TClassInfo (for example a parser class with a virtual Create) and
// declares its classes with JVO_CLASS_META, which names that type.
#pragma once

#include "rtl/ustring.h"

namespace jvo {

class TObject;

// TClassInfo: one per class. Name is the class name as written in the code
// ("TMemData"); Parent is null only for TObject. The records are constants
// made when the library loads (never on first use), so a class lookup takes
// no lock or guard: a process forked at any time finds them whole.
class TClassInfo {
 public:
  constexpr TClassInfo(const char16_t* name, const TClassInfo* parent) : Name(name), Parent(parent) {}
  virtual ~TClassInfo() = default;
  TClassInfo(const TClassInfo&) = delete;
  TClassInfo& operator=(const TClassInfo&) = delete;

  const char16_t* const Name;
  const TClassInfo* const Parent;

  String ClassName() const { return String(Name); }
  // InheritsFrom: True when this class or an ancestor has the name of cls.
  bool InheritsFrom(const TClassInfo* cls) const;
};

class TObject {
 public:
  TObject() = default;
  virtual ~TObject() = default;

  static constexpr const TClassInfo* ClassInfo();
  virtual const TClassInfo* ClassType() const { return ClassInfo(); }
  String ClassName() const { return ClassType()->ClassName(); }
  bool InheritsFrom(const TClassInfo* cls) const { return ClassType()->InheritsFrom(cls); }
};

// IsClass: True when obj is not null and its class or one of its ancestors
// has the same class name as cls. IsClassByName is the same test.
bool IsClass(const TObject* obj, const TClassInfo* cls);
inline bool IsClassByName(const TObject* obj, const TClassInfo* cls) { return IsClass(obj, cls); }

namespace detail {
constinit inline const TClassInfo kObjectClassInfo(u"TObject", nullptr);
}  // namespace detail

constexpr const TClassInfo* TObject::ClassInfo() { return &detail::kObjectClassInfo; }

}  // namespace jvo

// JVO_CLASS(Cls, Parent): inside the class body of Cls, which derives from
// Parent (a TObject descendant).
#define JVO_CLASS(Cls, Parent)                                                  \
 public:                                                                        \
  static constexpr const ::jvo::TClassInfo* ClassInfo() { return &kClassRecord; } \
  static constinit inline const ::jvo::TClassInfo kClassRecord{u"" #Cls, Parent::ClassInfo()}; \
  const ::jvo::TClassInfo* ClassType() const override { return ClassInfo(); }  \
                                                                                \
 private:

// JVO_CLASS_META(Cls, Parent, Meta): as JVO_CLASS, with a class reference of
// type Meta (derived from TClassInfo, constructed from (name, parent)). The
// family's meta type usually overrides a virtual Create.
#define JVO_CLASS_META(Cls, Parent, Meta)                                       \
 public:                                                                        \
  static constexpr const Meta* ClassInfo() { return &kClassRecord; }          \
  static constinit inline const Meta kClassRecord{u"" #Cls, Parent::ClassInfo()}; \
  const ::jvo::TClassInfo* ClassType() const override { return ClassInfo(); }  \
                                                                                \
 private:
