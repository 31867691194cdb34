// The connection-string builder classes: reading keys by priority and name,
// the errors of the reader, the writer's omissions, and enumeration keys.
#include <gtest/gtest.h>

#include <map>

#include "dbx/connection_string.h"

namespace jvo {
namespace {

// TStore: the owner's values by key code.
struct TStore {
  std::map<int32_t, Variant> Values;
  Variant Get(int32_t code) {
    // A code that was never stored gives an empty Variant, and the lookup inserts nothing, so a
    // test can tell a key that was not read from one that was.
    auto it = Values.find(code);
    return it == Values.end() ? Variant() : it->second;
  }
  void Set(int32_t code, const Variant& v) { Values[code] = v; }
};

// A name's position is its value: cmNone is 0, cmFast 1, cmSafe 2.
const TEnumTypeInfo kModes{{u"cmNone", u"cmFast", u"cmSafe"}};

class TTestBuilder : public TCRConnectionStringBuilder {
 public:
  explicit TTestBuilder(TStore& s)
      : TCRConnectionStringBuilder(TGetConnectionStringParamMethod::Bind<&TStore::Get>(&s),
                                   TSetConnectionStringParamMethod::Bind<&TStore::Set>(&s)) {
    // The override is reached from here because the object is already a TTestBuilder in this
    // constructor body; a call made by the base constructor would run the base's version.
    InitParams();
  }
  void InitParams() override {
    TCRConnectionStringBuilder::InitParams();
    // The cm prefix is optional when reading, so Safe and cmSafe both give 2, and it is dropped
    // when writing. Being ppHigh, Mode is written ahead of Server whatever order the text had.
    AddParam(ppHigh, u"Mode", {u"CommitMode"}, 10, csEnum, Variant(int32_t(0)), &kModes, u"cm");
    AddParam(ppNormal, u"Server", {u"Data Source"}, 11, csString, Variant::Null());
  }
};

// An empty result means the text was accepted. Only EConnectionStringError is turned into a
// message; another exception type escapes and fails the test.
String Failure(TConnectionStringBuilder& b, const String& text) {
  try {
    b.ReadConnectionString(text);
  } catch (const EConnectionStringError& e) {
    return e.Message();
  }
  return String();
}

TEST(ConnectionStringBuilder, ReadsKeysByNameAndSkipsIgnoredOnes) {
  TStore s;
  TTestBuilder b(s);
  // Names match in any case and spaces around names and values are dropped. The quotes keep '='
  // and ';' inside the value, and Data Source is an alias that lands on Server's code 11.
  EXPECT_EQ(Failure(b, u"pooling=True; MaxPoolSize = 50 ;Data Source=\"a=b; c\";Mode=Safe;"
                       u"Persist Security Info=yes;Login Prompt=false"),
            u"");
  EXPECT_TRUE(s.Get(-2).AsBoolean());
  EXPECT_EQ(s.Get(-4).AsInteger(), 50);
  EXPECT_EQ(s.Get(11).AsString(), u"a=b; c");
  EXPECT_EQ(s.Get(10).AsInteger(), 2);
  EXPECT_FALSE(s.Get(-1).AsBoolean());
  EXPECT_TRUE(s.Get(-7).IsEmpty());  // never read
  // The writer: values equal to their defaults are left out; a value with
  // '=' is quoted.
  EXPECT_EQ(b.GetConnectionString(), u"Mode=Safe;Server=\"a=b; c\";Login Prompt=False;Pooling=True;Max Pool Size=50");
}

TEST(ConnectionStringBuilder, ReaderErrorsNameTheirPair) {
  const struct {
    const char16_t* Text;
    const char16_t* Message;
  } cases[] = {
      {u"Pooling=True;Foo=1", u"Connection parameter name is unknown: Foo"},
      {u"Pooling=True;pooling=False", u"Connection parameter cannot be added twice: pooling"},
      {u"=x", u"Connection parameter name missing"},
      {u"Max Pool Size=abc", u"Invalid connection parameter value:\r\nMax Pool Size=abc\r\n'abc' is not a valid integer value"},
  };
  // A new store and builder per case keep one text's pairs from counting as duplicates in the
  // next.
  for (const auto& t : cases) {
    TStore s;
    TTestBuilder b(s);
    EXPECT_EQ(Failure(b, t.Text), String(t.Message)) << StringToUtf8(t.Text);
  }
}

TEST(ConnectionStringBuilder, KeysConvertByKind) {
  TStore s;
  TTestBuilder b(s);
  const TConnectionStringParam* mode = b.FindParamByName(u"commitmode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->GetAsString(Variant(int32_t(1))), u"Fast");
  EXPECT_EQ(mode->GetAsVariant(u"cmSafe").AsInteger(), 2);
  // An unknown enumeration name falls back to the default without raising.
  EXPECT_EQ(mode->GetAsVariant(u"nothing").AsInteger(), 0);  // the default
  const TConnectionStringParam* pooling = b.FindParamByCode(-2);
  ASSERT_NE(pooling, nullptr);
  EXPECT_EQ(pooling->GetAsString(Variant(true)), u"True");
  // A value of the wrong kind raises an ordinary Exception, while a null fails an assertion.
  EXPECT_THROW(pooling->GetAsString(Variant(1.5)), Exception);
  EXPECT_THROW(pooling->GetAsString(Variant::Null()), EAssertionFailed);
  EXPECT_EQ(b.FindParamByName(u"nope"), nullptr);
  EXPECT_EQ(b.GetFullParamList().size(), 9u);
}

}  // namespace
}  // namespace jvo
