/*
 * Exercises string-keyed lists with integer and string values, both unsorted and sorted. Sort
 * switches a list into a mode where later additions go to their ordered place and duplicates
 * raise, so the tests that need equal keys add them first. Two small subclasses hook into the
 * lists, one to count change notifications and one to refuse certain keys.
 */
#include "foundation/value_string_lists.h"

#include <gtest/gtest.h>

#include "rtl/exception.h"

namespace jvo {
namespace {

class CountingList : public TIntValueStringList {
 public:
  int changes = 0;

 protected:
  void Changed() override { ++changes; }
};

TEST(IntValueStringList, UnsortedKeepsDuplicatesAndFindsFirstIgnoringAsciiCase) {
  TIntValueStringList list;
  EXPECT_EQ(list.Add(u"a", 1), 0);
  EXPECT_EQ(list.Add(u"a", 2), 1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.IndexOf(u"A"), 0);
  int32_t v = -1;
  EXPECT_TRUE(list.TryGetValue(u"A", v));
  EXPECT_EQ(v, 1);
  // A miss overwrites the output with 0 instead of leaving the 1 from the hit before.
  EXPECT_FALSE(list.TryGetValue(u"b", v));
  EXPECT_EQ(v, 0);
}

TEST(IntValueStringList, SortedAddInsertsInPlaceAndRejectsDuplicateNamingKeyAsGiven) {
  TIntValueStringList list;
  list.Add(u"c", 3);
  list.Add(u"a", 1);
  list.Sort();
  // Order ignores ASCII case: "B" lands between "a" and "c" at 1, while by character code it would
  // come first, at 0.
  EXPECT_EQ(list.Add(u"B", 2), 1);
  EXPECT_EQ(list.GetKey(0), u"a");
  EXPECT_EQ(list.GetKey(1), u"B");
  EXPECT_EQ(list.GetKey(2), u"c");
  try {
    // Collides with the stored "a", yet the message quotes "A", the key as passed in.
    list.Add(u"A", 9);
    FAIL() << "duplicate accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"String \"A\" is already in the list");
  }
  EXPECT_EQ(list.Count(), 3);
}

TEST(IntValueStringList, BisectionEndsOnFirstOfEqualKeys) {
  TIntValueStringList list;
  for (const char16_t* k : {u"x", u"m", u"m", u"a", u"m", u"z"}) list.Add(k, 0);
  list.SetValue(1, 10);
  list.Sort();
  // a m m m x z; the bisection must land on index 1 whatever the pivot.
  EXPECT_EQ(list.IndexOf(u"M"), 1);
  EXPECT_EQ(list.IndexOf(u"zz"), -1);
  EXPECT_EQ(list.IndexOf(u"a"), 0);
  EXPECT_EQ(list.IndexOf(u"z"), 5);
}

TEST(IntValueStringList, ChangedAfterStructuralChangesOnlyAndClearOnce) {
  CountingList list;
  list.Add(u"a", 1);       // Insert
  list.Add(u"b", 2);       // Insert
  list.SetValue(0, 5);     // no notification
  list.Sort();             // Sort
  list.Delete(0);          // Delete
  list.Clear();            // once
  // Two inserts, Sort, Delete and Clear make 5; SetValue adds nothing.
  EXPECT_EQ(list.changes, 5);
}

TEST(IntValueStringList, NonAsciiCaseIsSignificantAndBadIndexRaises) {
  TIntValueStringList list;
  list.Add(u"\u00e9", 1);
  EXPECT_EQ(list.IndexOf(u"\u00c9"), -1);
  EXPECT_THROW(list.GetKey(1), EListError);
  EXPECT_THROW(list.Delete(-1), EListError);
  EXPECT_THROW(list.SetValue(5, 1), EListError);
  EXPECT_EQ(list.Count(), 1);
}

TEST(IntValueStringList, AssignKeepsTargetMode) {
  TIntValueStringList src;
  src.Add(u"b", 2);
  src.Add(u"a", 1);
  TIntValueStringList dst;
  // Sorting the empty list only sets its mode, which then puts the unsorted source's "b", "a" in
  // order.
  dst.Sort();
  dst.Assign(src);
  EXPECT_TRUE(dst.Sorted());
  EXPECT_EQ(dst.GetKey(0), u"a");
}

class RejectingList : public TStrValueStringList {
 protected:
  void CheckItem(const String& key, const String&) override {
    if (key.find(u':') != String::npos) throw Exception(u"bad name");
  }
};

TEST(StrValueStringList, PairsNamesRemoveAndCheckItem) {
  RejectingList list;
  list.Add(u"Host", u"a");
  list.Add(u"Accept", u"b");
  String v = u"x";
  EXPECT_FALSE(list.TryGetValue(u"none", v));
  EXPECT_EQ(v, u"");
  EXPECT_EQ(list.GetName(u"HOST"), u"a");
  list.SetName(u"host", u"c");
  EXPECT_EQ(list.GetValue(0), u"c");
  // An unknown name adds a pair: at the end while unsorted, in key order once sorted, as "Mid"
  // shows below.
  list.SetName(u"New", u"d");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetKey(2), u"New");
  list.Remove(u"accept");
  list.Remove(u"absent");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_THROW(list.Add(u"a:b", u"x"), Exception);
  // The exception from CheckItem leaves the list as it was.
  EXPECT_EQ(list.Count(), 2);
  list.Sort();
  list.SetName(u"Mid", u"m");
  EXPECT_EQ(list.GetKey(1), u"Mid");
}

}  // namespace
}  // namespace jvo
