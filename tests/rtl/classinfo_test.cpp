/*
 * Checks the run-time class test IsClass and the exception helpers. IsClass walks from an object's
 * class through its ancestors and compares names, so two unrelated classes with the same name
 * match. Exceptions carry their class through Clone and Raise.
 */
#include "rtl/classinfo.h"

#include <gtest/gtest.h>

#include "rtl/exception.h"

namespace jvo {
namespace {

class TKeyBase : public TObject {
  JVO_CLASS(TKeyBase, TObject)
};
class TRsaKey : public TKeyBase {
  JVO_CLASS(TRsaKey, TKeyBase)
};

namespace other {
// A second class that merely shares the name: the test is by name.
class TKeyBase : public TObject {
  JVO_CLASS(TKeyBase, TObject)
};
}  // namespace other

TEST(ClassInfo, IsClassComparesNamesUpTheAncestors) {
  TRsaKey rsa;
  TKeyBase base;
  EXPECT_EQ(rsa.ClassName(), u"TRsaKey");
  EXPECT_TRUE(IsClass(&rsa, TKeyBase::ClassInfo()));
  EXPECT_TRUE(IsClass(&rsa, TObject::ClassInfo()));
  EXPECT_FALSE(IsClass(&base, TRsaKey::ClassInfo()));
  // TRsaKey does not derive from this class; only the equal name makes the answer true.
  EXPECT_TRUE(IsClass(&rsa, other::TKeyBase::ClassInfo()));
  EXPECT_FALSE(IsClass(nullptr, TObject::ClassInfo()));
}

TEST(Exception, AssertionTextAndCloneKeepsClass) {
  try {
    RaiseAssertion(u"7", u"Common\\Source\\CRAccess", 42);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"7 (Common\\Source\\CRAccess, line 42)");
    // The copy is held through the base type, yet Raise must throw the original class, or handlers
    // for EAssertionFailed would miss it.
    std::unique_ptr<Exception> copy(e.Clone());
    EXPECT_THROW(copy->Raise(), EAssertionFailed);
    EXPECT_STREQ(copy->ClassName(), "EAssertionFailed");
  }
}

}  // namespace
}  // namespace jvo
