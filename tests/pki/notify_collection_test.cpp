#include "pki/notify_collection.h"

#include <gtest/gtest.h>

#include <string>

#include "rtl/exception.h"

namespace jvo {
namespace {

// An item that keeps its text.
class TTextItem : public TBaseCollectionItem {
  JVO_CLASS(TTextItem, TBaseCollectionItem)
 public:
  String GetText() const override { return FText; }
  void SetText(const String& Value) override { FText = Value; }
  void Assign(const TCollectionItem* Source) override {
    if (!IsClass(Source, ClassInfo())) TBaseCollectionItem::Assign(Source);
    FText = static_cast<const TTextItem*>(Source)->FText;
  }

 private:
  String FText;
};

struct TChangeCounter {
  int Calls = 0;
  TObject* LastSender = nullptr;
  void OnChange(TObject* Sender) {
    ++Calls;
    LastSender = Sender;
  }
};

std::string Texts(const TNotifyCollection& c) {
  std::string out;
  for (int i = 0; i < c.Count(); ++i) {
    out += '[' + StringToUtf8(static_cast<TBaseCollectionItem*>(c.GetItem(i))->GetText()) + ']';
  }
  return out;
}

TEST(NotifyCollection, CommaTextWriteThenRead) {
  struct Case {
    const char16_t* In;
    const char* Items;     // each item's text in brackets
    const char16_t* Back;  // the comma text read back
  } cases[] = {
      {u"a,b,c", "[a][b][c]", u"a,b,c"},
      {u"  a , b\t,c  \r\n", "[a][b][c]", u"a,b,c"},
      {u"a,,b", "[a][][b]", u"a,,b"},
      {u",a", "[][a]", u",a"},
      {u"a,b,", "[a][b]", u"a,b"},      // a comma at the end adds no item
      {u"a,b, \t", "[a][b]", u"a,b"},   // nor one followed only by blanks
      {u"single", "[single]", u"single"},
      {u"x y,z", "[x y][z]", u"x y,z"},  // inner blanks stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.In));
    TNotifyCollection coll(nullptr, &CreateCollectionItem<TTextItem>);
    coll.SetCommaText(u"old,items");
    coll.SetCommaText(c.In);
    EXPECT_EQ(Texts(coll), c.Items);
    EXPECT_EQ(StringToUtf8(coll.GetCommaText()), StringToUtf8(c.Back));
  }
}

TEST(NotifyCollection, BlankTextClearsTheItems) {
  for (const char16_t* in : {u"", u"   ", u"\r\n"}) {
    TNotifyCollection coll(nullptr, &CreateCollectionItem<TTextItem>);
    coll.SetCommaText(u"a,b");
    coll.SetCommaText(in);
    EXPECT_EQ(coll.Count(), 0);
    EXPECT_EQ(coll.GetCommaText(), u"");
  }
}

TEST(NotifyCollection, BaseItemHasNoText) {
  // The base item reads as empty and ignores what it is given, so a
  // collection of them keeps one empty piece per item.
  TNotifyCollection coll(nullptr, &CreateCollectionItem<TBaseCollectionItem>);
  coll.SetCommaText(u"a,b,c");
  EXPECT_EQ(coll.Count(), 3);
  EXPECT_EQ(coll.GetCommaText(), u",,");
}

TEST(NotifyCollection, OnChangeFiresWithTheCollection) {
  TChangeCounter counter;
  TObject owner;
  TNotifyCollection coll(&owner, &CreateCollectionItem<TTextItem>);
  EXPECT_EQ(coll.GetOwner(), &owner);
  coll.Add();  // no handler yet: nothing to call
  coll.OnChange = TNotifyEvent::Bind<&TChangeCounter::OnChange>(&counter);

  coll.Add();
  EXPECT_EQ(counter.Calls, 1);
  EXPECT_EQ(counter.LastSender, &coll);
  coll.Delete(0);
  EXPECT_EQ(counter.Calls, 2);
  delete coll.GetItem(0);  // an item freed on its own leaves and notifies
  EXPECT_EQ(coll.Count(), 0);
  EXPECT_EQ(counter.Calls, 3);

  // Clear of several items notifies once.
  coll.Add();
  coll.Add();
  counter.Calls = 0;
  coll.Clear();
  EXPECT_EQ(counter.Calls, 1);

  // Inside BeginUpdate/EndUpdate nothing until the last EndUpdate.
  counter.Calls = 0;
  coll.BeginUpdate();
  coll.BeginUpdate();
  coll.Add();
  coll.Add();
  coll.EndUpdate();
  EXPECT_EQ(counter.Calls, 0);
  coll.EndUpdate();
  EXPECT_EQ(counter.Calls, 1);
}

TEST(NotifyCollection, CommaTextNotifiesOnlyWhenTheTextDiffers) {
  TChangeCounter counter;
  TNotifyCollection coll(nullptr, &CreateCollectionItem<TTextItem>);
  coll.SetCommaText(u"a,b");
  coll.OnChange = TNotifyEvent::Bind<&TChangeCounter::OnChange>(&counter);
  coll.SetCommaText(u"a,b");
  EXPECT_EQ(counter.Calls, 0);
  coll.SetCommaText(u"a,b,c");
  EXPECT_GT(counter.Calls, 0);
  EXPECT_EQ(coll.Count(), 3);
  EXPECT_EQ(coll.GetCommaText(), u"a,b,c");
}

TEST(NotifyCollection, AssignCopiesItemsAndNotifiesOnce) {
  TNotifyCollection src(nullptr, &CreateCollectionItem<TTextItem>);
  src.SetCommaText(u"a,b");
  TNotifyCollection dst(nullptr, &CreateCollectionItem<TTextItem>);
  dst.SetCommaText(u"x,y,z");
  TChangeCounter counter;
  dst.OnChange = TNotifyEvent::Bind<&TChangeCounter::OnChange>(&counter);
  dst.Assign(&src);
  EXPECT_EQ(dst.GetCommaText(), u"a,b");
  EXPECT_EQ(counter.Calls, 1);
  dst.Assign(&dst);  // itself: nothing happens
  EXPECT_EQ(dst.GetCommaText(), u"a,b");
  EXPECT_EQ(counter.Calls, 1);
  EXPECT_THROW(dst.Assign(nullptr), EConvertError);
}

TEST(NotifyCollection, AssignOfItemsWithoutAssignRaises) {
  TNotifyCollection src(nullptr, &CreateCollectionItem<TBaseCollectionItem>);
  src.SetCommaText(u"a");
  TNotifyCollection dst(nullptr, &CreateCollectionItem<TBaseCollectionItem>);
  try {
    dst.Assign(&src);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(StringToUtf8(e.Message()), "Cannot assign a TBaseCollectionItem to a TBaseCollectionItem");
  }
  EXPECT_EQ(dst.UpdateCount(), 0);  // the update bracket was closed
  EXPECT_THROW(dst.GetItem(5), EListError);
}

}  // namespace
}  // namespace jvo
