// Storage items: the ready state with and without an owner list, renaming,
// assignment, and the global random generator.
#include <gtest/gtest.h>

#include <set>

#include "pki/storage_item.h"
#include "rtl/gcc_warnings.h"

namespace jvo {
namespace {

// A minimal concrete item: one int stands in for the real content, so a test can tell a loaded,
// assigned or cleared state by its value (42, 5 or 0).
class TPayloadItem : public TStorageItem {
  JVO_CLASS(TPayloadItem, TStorageItem)
 public:
  using TStorageItem::TStorageItem;
  // Leaves the list while the TPayloadItem part still exists. With a list set, this is what logs
  // the closing "detach;", so the list has to outlive its items.
  ~TPayloadItem() override { SetList(nullptr); }
  void Fill(int v) {
    Payload = v;
    MarkReady();
    SaveChanges();
  }
  int Payload = 0;

 protected:
  // The static_cast needs a source of this very class. Assign is expected to turn away a
  // TOtherItem with EConvertError before its data could be read here.
  void AssignData(const TStorageItem* s) override {
    Payload = static_cast<const TPayloadItem*>(s)->Payload;
    MarkReady();
  }
  void ClearData() override { Payload = 0; }
  friend class TFakeList;
};

class TOtherItem : public TStorageItem {
  JVO_CLASS(TOtherItem, TStorageItem)
};

class TFakeList : public TStorageItemList {
 public:
  void Add(TStorageItem* item) override { log += "add;"; (void)item; }
  // Loading goes through Fill, which also saves, so a successful load logs "load;save;". With
  // loadable off the item stays not ready, and SetReady(true) has to throw.
  void LoadItem(TStorageItem* item) override {
    log += "load;";
    if (loadable) static_cast<TPayloadItem*>(item)->Fill(42);
  }
  // Throws before it logs, so a refused rename leaves no trace in the log and the item keeps its
  // old name.
  void RenameItem(TStorageItem*, const String& n) override {
    if (n == u"taken") throw EScError::CreateCode(seObjectAlreadyExists, n);
    log += "rename " + StringToUtf8(n) + ";";
  }
  void SaveItem(TStorageItem*) override { log += "save;"; }
  void DetachItem(TStorageItem*) override { log += "detach;"; }
  TCriticalSection& Lock() override { return lock; }
  std::string log;
  bool loadable = true;
  TCriticalSection lock;
};

TEST(StorageItem, ReadyNameAndAssign) {
  TPayloadItem loose;
  EXPECT_FALSE(loose.Ready());
  try {
    loose.SetReady(true);
    FAIL();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seStorageNoSet);
  }
  loose.SetName(u"");  // same name: nothing
  loose.SetName(u"key1");
  EXPECT_EQ(loose.Name(), u"key1");
  loose.Fill(7);
  EXPECT_TRUE(loose.Ready());
  loose.SetReady(false);
  EXPECT_EQ(loose.Payload, 0);

  TFakeList list;
  {
    TPayloadItem listed(&list);
    EXPECT_EQ(list.log, "add;");
    listed.SetName(u"k");
    listed.SetReady(true);  // loads through the list
    EXPECT_EQ(listed.Payload, 42);
    EXPECT_THROW(listed.SetName(u"taken"), EScError);
    EXPECT_EQ(listed.Name(), u"k");  // unchanged when the list refuses
    list.loadable = false;
    listed.SetReady(false);
    EXPECT_THROW(listed.SetReady(true), EScError);

    TPayloadItem src;
    src.Fill(5);
    listed.Assign(&src);
    EXPECT_EQ(listed.Payload, 5);
    TOtherItem other;
    try {
      listed.Assign(&other);
      FAIL();
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), u"Cannot assign a TOtherItem to a TPayloadItem");
    }
  }
  // The first "load;save;" is SetReady(true), the lone "load;" is the failed second attempt, and
  // the next "save;" comes from Assign(&src). Filling src logs nothing because it has no list.
  EXPECT_EQ(list.log, "add;rename k;load;save;load;save;detach;");
}

TEST(GlobalRandom, KernelBytes) {
  IScRandomPtr r = GlobalRandom();
  ASSERT_TRUE(r);
  std::set<TBytes> seen;
  for (int i = 0; i < 8; ++i) {
    TBytes b(32, 0);
    r->Random(b, 0, 32);
    EXPECT_NE(b, TBytes(32, 0));
    // False positive of GCC 12 at -O3 in the set's byte comparison: every key holds 32 bytes.
    JVO_GCC_IGNORE_BEGIN("-Wstringop-overread")
    seen.insert(b);
    JVO_GCC_IGNORE_END
  }
  EXPECT_EQ(seen.size(), 8u);
  // Repeated calls must hand out one shared generator, not equal copies.
  EXPECT_EQ(GlobalRandom().get(), r.get());
}

}  // namespace
}  // namespace jvo
