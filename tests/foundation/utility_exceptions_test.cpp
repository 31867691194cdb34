/*
 * Checks what survives when exceptions are copied, joined or raised. Stack-built exceptions go
 * through a base pointer into CloneException, and each copy is compared with its source by class
 * name and message. A list of owned exceptions is then moved into an aggregate, whose joined text
 * and inner objects are read directly and again through the copy that Raise throws.
 */
#include "foundation/utility_exceptions.h"

#include <gtest/gtest.h>

#include "foundation/cr_error.h"

namespace jvo {
namespace {

// Derives from a class that keeps its own name when cloned. Its clone still comes out as plain
// Exception, so descending from one of the kept classes is not enough.
class ArgumentSubclass : public ArgumentException {
 public:
  using ArgumentException::ArgumentException;
  JVO_EXCEPTION(ArgumentSubclass)
};

TEST(UtilityExceptions, CloneKeepsTheFiveClassesAndTurnsTheRestPlain) {
  const ArgumentException arg(u"Offset");
  const InvalidDataException data(u"data");
  const InvalidOperationException op(u"op");
  const JSONException json(u"json");
  const OperationCanceledException cancel(u"Operation canceled");
  const ArgumentSubclass sub(u"sub");
  const ECRError coded(42, u"coded");
  const NotSupportedException ns(u"ns");
  const struct {
    const Exception* e;
    const char* cls;
  } cases[] = {{&arg, "ArgumentException"},
               {&data, "InvalidDataException"},
               {&op, "InvalidOperationException"},
               {&json, "JSONException"},
               {&cancel, "OperationCanceledException"},
               {&sub, "Exception"},
               {&coded, "Exception"},
               {&ns, "Exception"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    const auto copy = CloneException(c.e);
    // A null copy has to end the test here, since the next lines dereference it.
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->ClassName(), c.cls);
    EXPECT_EQ(copy->Message(), c.e->Message());
  }
  EXPECT_EQ(CloneException(nullptr), nullptr);
  EXPECT_EQ(ArgumentException().Message(), u"");
}

TEST(UtilityExceptions, AggregateJoinsMessagesWithCrLfAndOwnsTheInnerOnes) {
  std::vector<std::unique_ptr<Exception>> inner;
  inner.push_back(std::make_unique<ArgumentException>(u"first"));
  inner.push_back(std::make_unique<Exception>(u""));
  inner.push_back(std::make_unique<Exception>(u"third"));
  const AggregateException agg(std::move(inner));
  EXPECT_EQ(agg.Message(), u"first\r\n\r\nthird");
  ASSERT_EQ(agg.Exceptions().size(), 3u);
  EXPECT_STREQ(agg.Exceptions()[0]->ClassName(), "ArgumentException");
  // A copy raised elsewhere still reaches the same inner exceptions.
  try {
    agg.Raise();
  } catch (const AggregateException& e) {
    EXPECT_EQ(e.Exceptions()[2]->Message(), u"third");
  }
  // An empty message in front leaves no line break: the result is "b", not "\r\nb". The empty one
  // in the middle above kept both of its breaks.
  std::vector<std::unique_ptr<Exception>> leadingEmpty;
  leadingEmpty.push_back(std::make_unique<Exception>(u""));
  leadingEmpty.push_back(std::make_unique<Exception>(u"b"));
  EXPECT_EQ(AggregateException(std::move(leadingEmpty)).Message(), u"b");
  EXPECT_EQ(OperationCanceledException::CreateFmt(u"Timeout %d ms", 50).Message(), u"Timeout 50 ms");
}

}  // namespace
}  // namespace jvo
