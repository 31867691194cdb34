// Shared objects, object types and attribute chains; field descriptors and
// the record layout.
#include <gtest/gtest.h>

#include "memdata/data.h"
#include "memdata/field_desc.h"
#include "memdata/object_type.h"
#include "memdata/shared_object.h"
#include "rtl/exception.h"

namespace jvo {
namespace {

// Exercises shared objects, object types with attribute paths, and field descriptors through their
// public calls. TCounted reports its own destruction through a caller's counter, so the tests can
// tell a dropped reference from the end of the object. TypeFixture builds a small type tree that
// the chain test walks by path, and the descriptor tests set data types and names and then read
// back flags, lookups and buffer sizes.
class TCounted : public TSharedObject {
 public:
  explicit TCounted(int* destroyed) : FDestroyed(destroyed) {}
  // Forces a zero count on a living object, the state in which Free has to raise instead of
  // destroying.
  void ZeroCount() { FRefCount = 0; }

 protected:
  // Protected, so a test cannot delete the object directly and has to end it through Free.
  ~TCounted() override { ++*FDestroyed; }

 private:
  // Borrowed: it points at the test's local counter, which has to outlive the object.
  int* FDestroyed;
};

TEST(SharedObject, CountsReferences) {
  int destroyed = 0;
  auto* obj = new TCounted(&destroyed);
  EXPECT_EQ(obj->RefCount(), 1);
  obj->AddRef();
  // The count goes 1, 2, 1 here, so nothing is destroyed until the second Free takes it to 0.
  obj->Free();
  EXPECT_EQ(destroyed, 0);
  obj->Free();
  EXPECT_EQ(destroyed, 1);
}

TEST(SharedObject, FreeWithoutReferenceFailsWithClassName) {
  int destroyed = 0;
  auto* obj = new TCounted(&destroyed);
  obj->ZeroCount();
  try {
    obj->Free();
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message().find(u"TSharedObject.Free RefCount = 0"), String::npos) << StringToUtf8(e.Message());
  }
  EXPECT_THROW(obj->CheckValid(), Exception);
  // Lifts the count from 0 back to 1, so that the last Free has a reference to drop.
  obj->AddRef();
  obj->Free();
}

TEST(SharedObject, VariantRoundTrip) {
  int destroyed = 0;
  auto* obj = new TCounted(&destroyed);
  {
    // The inner block ends the Variant's life, and the count falls back to 1 after it. FromVariant
    // therefore leaves no extra reference behind for its caller to free.
    Variant v = obj->ToVariant();
    EXPECT_EQ(obj->RefCount(), 2);  // the Variant holds its own reference
    EXPECT_EQ(TSharedObject::FromVariant(v), obj);
  }
  EXPECT_EQ(obj->RefCount(), 1);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
  obj->Free();
  EXPECT_EQ(destroyed, 1);
}

// A type with member A (array of objects with member B) and a plain member P.
struct TypeFixture {
  TObjectType* root = new TObjectType();
  TypeFixture() {
    auto* elemType = new TObjectType();
    auto* b = new TAttribute();
    b->FName = u"B";
    b->FDataType = dtInt32;
    elemType->AddAttribute(b);
    auto* arrayType = new TObjectType();
    auto* element = new TAttribute();
    element->FName = u"ELEMENT";
    element->FDataType = dtObject;
    element->SetObjectType(elemType);
    arrayType->AddAttribute(element);
    auto* a = new TAttribute();
    a->FName = u"A";
    a->FDataType = dtArray;
    a->SetObjectType(arrayType);
    root->AddAttribute(a);
    auto* p = new TAttribute();
    p->FName = u"P";
    p->FDataType = dtInt32;
    root->AddAttribute(p);
    // Drops the creation references. Both types live on through the attributes they were set on,
    // which the path lookups rely on.
    elemType->Free();
    arrayType->Free();
  }
  ~TypeFixture() { root->Free(); }
};

TEST(ObjectType, AttributeChains) {
  TypeFixture t;
  // The path is matched without regard to case. An indexed step takes two links: A itself with
  // index -1, then the array type's ELEMENT with index 2, and B follows as the third.
  TAttributeChain* chain = t.root->GetAttributeChain(u"a[2].b");
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->Attribute()->FName, u"A");
  EXPECT_EQ(chain->Index(), -1);
  ASSERT_NE(chain->Next(), nullptr);
  EXPECT_EQ(chain->Next()->Attribute()->FName, u"ELEMENT");
  EXPECT_EQ(chain->Next()->Index(), 2);
  ASSERT_NE(chain->Next()->Next(), nullptr);
  EXPECT_EQ(chain->Next()->Next()->Attribute()->FName, u"B");
  EXPECT_EQ(chain->AsString(), u"A[2].B");
  delete chain->Last();  // freeing any link frees the chain

  // The failing paths are a non-numeric index, an unclosed bracket, an unknown name, a member or
  // an index on the plain P, and an unknown member of the element type.
  struct Case {
    const char16_t* path;
    bool found;
  } cases[] = {
      {u"a", true},  {u"a[1]", true}, {u"a[x]", false}, {u"a[2", false},  {u"c", false},
      {u"p", true},  {u"p.b", false}, {u"p[1]", false}, {u"a[1].c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.path));
    EXPECT_EQ(t.root->FindAttribute(c.path) != nullptr, c.found);
  }
  try {
    // FindAttribute answers null for an unknown path, while GetAttribute raises and names the
    // path.
    t.root->GetAttribute(u"C");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Attribute C not found");
  }
  EXPECT_THROW(t.root->GetAttributeChain(u"p[1]"), Exception);
}

TEST(FieldDesc, DerivedFlagsFollowTheDataType) {
  TFieldDesc f(TData::ClassInfo());
  EXPECT_EQ(f.FActualFieldNo, -1);
  EXPECT_TRUE(f.FUpdateable);
  EXPECT_FALSE(f.IsBlob() || f.IsComplex() || f.IsSharedObject());
  // One descriptor is reused for all the types, so each SetDataType also has to clear what the
  // type before it had set.
  for (uint16_t dt : {dtBlob, dtMemo, dtWideMemo}) {
    f.SetDataType(dt);
    EXPECT_TRUE(f.IsBlob() && f.IsSharedObject() && f.IsComplex());
  }
  f.SetDataType(dtString);
  EXPECT_FALSE(f.IsBlob() || f.IsSharedObject() || f.IsComplex());
  for (uint16_t dt : {dtExtString, dtExtWideString, dtExtVarBytes, dtVariant}) {
    f.SetDataType(dt);
    EXPECT_TRUE(f.IsComplex());
    EXPECT_FALSE(f.IsBlob());
  }
  TFieldDesc parent(TData::ClassInfo());
  TFieldDesc src(TData::ClassInfo());
  src.SetParentField(&parent);
  src.FName = u"X";
  src.SetDataType(dtMemo);
  f.Assign(&src);
  // Assign carries the name, the type and its flags over, but not the link to the parent.
  EXPECT_FALSE(f.HasParent());
  EXPECT_EQ(f.FName, u"X");
  EXPECT_TRUE(f.IsBlob());
}

TEST(FieldDescs, FindFieldPrefersTopLevelNames) {
  TFieldDescs fields;
  auto* child = new TFieldDesc(TData::ClassInfo());
  child->FName = u"ID";
  auto* parent = new TFieldDesc(TData::ClassInfo());
  parent->FName = u"OBJ";
  // The child stands before the top-level ID in the list, so a search that took the first match
  // would return the wrong field.
  child->SetParentField(parent);
  auto* top = new TFieldDesc(TData::ClassInfo());
  top->FName = u"ID";
  auto* other = new TFieldDesc(TData::ClassInfo());
  other->FName = u"Id2";
  // The second name under which FindField has to find this field, again without regard to case.
  other->FActualName = u"CUST_ID";
  other->FActualFieldNo = 7;
  fields.Add(parent);
  fields.Add(child);
  fields.Add(top);
  fields.Add(other);
  EXPECT_EQ(fields.FindField(u"id"), top);
  EXPECT_EQ(fields.FindField(u"cust_id"), other);
  EXPECT_EQ(fields.FieldByActualFieldNo(7), other);
  EXPECT_EQ(fields.FindField(u"nope"), nullptr);
  try {
    fields.FieldByName(u"Foo");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Field Foo not found");
  }
}

TEST(DataTypes, BufferSizes) {
  const TDataClassInfo* cls = TData::ClassInfo();
  // Text takes its length plus a terminator: 10 gives 11 bytes, and 5 wide units give (5 + 1) * 2
  // = 12. A GUID stays at 39 whatever length is given, and the unknown code 77 gets 8.
  struct Case {
    uint16_t dt;
    int length;
    int size;
  } cases[] = {{dtString, 0, 1},    {dtString, 10, 11}, {dtWideString, 0, 2}, {dtWideString, 5, 12},
               {dtVarBytes, 0, 2},  {dtBytes, 4, 5},    {dtGUID, 0, 39},      {dtGUID, 99, 39},
               {dtInt8, 0, 2},      {dtInt32, 0, 4},    {dtExtended, 0, 16},  {dtFMTBCD, 0, 34},
               {dtSQLTimeStamp, 0, 9}, {dtSQLTimeStampOffset, 0, 20}, {dtBoolean, 0, 2}, {dtBlob, 0, 8},
               {77, 0, 8},          {dtReserved5, 0, 8}};
  for (const Case& c : cases) EXPECT_EQ(cls->GetBufferSize(c.dt, c.length), c.size) << c.dt;
}

}  // namespace
}  // namespace jvo
