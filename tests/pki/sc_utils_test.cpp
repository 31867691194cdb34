// Secure-connection utilities: the checked list, hexadecimal coding,
// splitting, text lines and the logger.
#include <gtest/gtest.h>

#include "foundation/stream.h"
#include "pki/sc_utils.h"

namespace jvo {
namespace {

class TItemA : public TCloneableItem {
  JVO_CLASS(TItemA, TCloneableItem)
 public:
  explicit TItemA(int v = 0) : Value(v) {}
  TCloneableItem* Clone() const override { return new TItemA(Value); }
  void Assign(const TCloneableItem* s) override {
    if (!IsClassByName(s, ClassInfo())) RaiseAssignError(s, this);
    Value = static_cast<const TItemA*>(s)->Value;
  }
  int Value;
};
class TItemB : public TItemA {
  JVO_CLASS(TItemB, TItemA)
 public:
  using TItemA::TItemA;
  TCloneableItem* Clone() const override { return new TItemB(Value); }
};
class TOther : public TCloneableItem {
  JVO_CLASS(TOther, TCloneableItem)
 public:
  TCloneableItem* Clone() const override { return new TOther; }
  void Assign(const TCloneableItem*) override {}
};
class TListA : public TCheckedObjectList {
  JVO_CLASS(TListA, TCheckedObjectList)
 public:
  const TClassInfo* GetItemClass() const override { return TItemA::ClassInfo(); }
};

int ValueAt(const TCheckedObjectList& l, int i) { return static_cast<TItemA*>(l.GetItem(i))->Value; }

TEST(CheckedObjectList, ClassCheckAndAssign) {
  TListA a;
  EXPECT_EQ(a.Add(new TItemA(1)), 0);
  EXPECT_EQ(a.Add(new TItemB(2)), 1);  // a descendant is accepted
  TOther other;
  try {
    a.Add(&other);
    FAIL();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seInvalidObjectClass);
    EXPECT_EQ(e.Message(), u"Invalid object class: TItemA expected instead of TOther");
  }
  EXPECT_EQ(a.GetCount(), 2);
  EXPECT_THROW(a.Add(nullptr), EScError);

  a.Assign(&a);
  EXPECT_EQ(a.GetCount(), 2);
  EXPECT_THROW(a.Assign(nullptr), EScError);

  TListA b;
  b.Add(new TItemA(9));
  b.Assign(&a);
  ASSERT_EQ(b.GetCount(), 2);
  EXPECT_EQ(ValueAt(b, 0), 1);
  EXPECT_EQ(ValueAt(b, 1), 2);
  EXPECT_NE(b.GetItem(0), a.GetItem(0));
  EXPECT_EQ(b.GetItem(1)->ClassName(), u"TItemB");

  TItemA x;
  try {
    x.Assign(&other);
    FAIL();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seAssignError);
    EXPECT_EQ(e.Message(), u"Cannot assign a TOther to a TItemA");
  }
  try {
    RaiseAssignError(nullptr, &x);
  } catch (const EScError& e) {
    EXPECT_EQ(e.Message(), u"Cannot assign a nil to a TItemA");
  }
}

TEST(ScUtils, HexAndSplit) {
  EXPECT_EQ(BytesToHex(TBytes{0x01, 0xAB}), u"01ab");
  EXPECT_EQ(BytesToHex(TBytes{0x01, 0xAB}, u":"), u"01:ab");
  EXPECT_EQ(BytesToHex(TBytes{}), u"");

  const struct {
    const char16_t* text;
    TBytes bytes;
  } hex[] = {
      {u"abc", {0x0A, 0xBC}},
      {u"12zz34", {0x12, 0x00, 0x00}},
      {u"ABcd", {0xAB, 0xCD}},
      {u"", {}},
      {u"z12", {0x00, 0x00}},
      {u"1", {0x01}},
  };
  for (const auto& c : hex) EXPECT_EQ(HexToBytes(c.text), c.bytes) << StringToUtf8(c.text);

  const struct {
    const char16_t* text;
    std::vector<String> parts;
  } split[] = {
      {u"a..b.", {u"a", u"", u"b"}},
      {u".a", {u"", u"a"}},
      {u"", {}},
      {u"abc", {u"abc"}},
      {u".", {u""}},
  };
  for (const auto& c : split) EXPECT_EQ(SplitByChar(c.text, u'.'), c.parts) << StringToUtf8(c.text);
}

TEST(ScUtils, StubTransformWritesNothing) {
  std::unique_ptr<IScCompressionTransform> t = std::make_unique<TStubTransform>();
  TBytes src{1, 2, 3}, dst(8, 0);
  int32_t count = 8;
  t->Compress(src, 0, 3, dst, 0, count, true);
  EXPECT_EQ(count, 0);
  int32_t off = 0, n = 3;
  count = 8;
  EXPECT_TRUE(t->Decompress(src, off, n, dst, 0, count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(dst, TBytes(8, 0));
}

TEST(ScUtils, TextLines) {
  TBytesStream s;
  TTextStreamHelper::WriteLine(s, u"first\r");
  TTextStreamHelper::WriteLine(s, u"");
  TTextStreamHelper::WriteLine(s, u"last");
  s.SetPosition(0);
  EXPECT_EQ(TTextStreamHelper::ReadLine(s), u"first\r");
  EXPECT_EQ(TTextStreamHelper::ReadLine(s), u"");
  EXPECT_EQ(TTextStreamHelper::ReadLine(s), u"last");
  EXPECT_EQ(TTextStreamHelper::ReadLine(s), u"");  // end of stream
}

struct TLogSink {
  std::vector<String> lines;
  const Exception* seen = nullptr;
  void Line(TEventLogger*, const String& m) { lines.push_back(m); }
  void Exc(TEventLogger*, const String& m, const Exception* e) {
    lines.push_back(m);
    seen = e;
  }
};

TEST(ScUtils, EventLoggerAndHelper) {
  TEventLogger log;
  TLogSink sink;
  TLogHelper::LogLevel1(&log, u"unset");  // no event: nothing happens
  log.OnLevel2 = TLogEvent::Bind<&TLogSink::Line>(&sink);
  log.OnException = TLogExceptionEvent::Bind<&TLogSink::Exc>(&sink);
  TLogHelper::LogLevel2Fmt(&log, u"n=%d", 7);
  EScError e(seKeyNotReady);
  TLogHelper::LogException(&log, u"failed", &e);
  TLogHelper::LogLevel2(nullptr, u"ignored");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], u"n=7");
  EXPECT_EQ(sink.lines[1], u"failed\r\nKey is not ready");
  EXPECT_EQ(sink.seen, &e);
}

}  // namespace
}  // namespace jvo
