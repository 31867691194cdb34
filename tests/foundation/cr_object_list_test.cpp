/*
 * Checks which operations of an owning pointer list destroy their objects and which hand them
 * back, by counting live instances after each step.
 */
#include "foundation/cr_object_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace jvo {
namespace {

struct Tracked {
  explicit Tracked(int* live) : live_(live) { ++*live_; }
  ~Tracked() { --*live_; }
  int* live_;
};

TEST(CRObjectList, ExtractKeepsObjectAliveDeleteRemoveClearDestroy) {
  int live = 0;
  Tracked* kept;
  {
    TCRObjectList<Tracked> list;
    for (int i = 0; i < 5; ++i) list.Add(new Tracked(&live));
    list.Add(nullptr);
    EXPECT_EQ(live, 5);
    // Ownership passes to the caller, so the count of live objects stays at 5 and kept must be
    // deleted by hand after the list is gone.
    kept = list.Extract(list[0]);
    EXPECT_EQ(live, 5);
    EXPECT_EQ(list.Count(), 5);
    list.Delete(0);
    EXPECT_EQ(live, 4);
    EXPECT_EQ(list.Remove(list[0]), 0);
    EXPECT_EQ(live, 3);
    // Replacing an entry destroys the old object: one is created and one destroyed, so live stays
    // at 3.
    list.SetItems(0, new Tracked(&live));
    EXPECT_EQ(live, 3);
    // Shrinking destroys the cut entries, here one object and the null, leaving the new object and
    // kept alive.
    list.SetCount(1);
    EXPECT_EQ(live, 2);
    EXPECT_THROW(list.Delete(3), EListError);
  }
  EXPECT_EQ(live, 1);
  delete kept;
  EXPECT_EQ(live, 0);
}

// ExtractAll hands every entry back alive, in order (a null one too), and
// leaves the list empty: its destruction destroys none of them.
TEST(CRObjectList, ExtractAllHandsEveryEntryBackInOrder) {
  int live = 0;
  std::vector<Tracked*> added, taken;
  {
    TCRObjectList<Tracked> list;
    for (int i = 0; i < 3; ++i) added.push_back(new Tracked(&live));
    added.insert(added.begin() + 1, nullptr);
    for (Tracked* t : added) list.Add(t);
    taken = list.ExtractAll();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.begin(), list.end());
  }
  EXPECT_EQ(taken, added);
  EXPECT_EQ(live, 3);
  for (Tracked* t : taken) delete t;
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace jvo
