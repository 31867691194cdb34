// TMemData: navigation, record numbers, bookmarks, direct-mode changes and
// ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "memdata/memdata_fixture.h"
#include "rtl/exception.h"

namespace jvo::test {
namespace {

std::vector<int32_t> Range(int from, int to) {
  std::vector<int32_t> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(MemData, EmptySetNavigation) {
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.Open();
  rs.SetToEnd();
  rs.SetToBegin();
  EXPECT_TRUE(rs.Eof());  // SetToBegin leaves FEOF as it was on an empty set
  rs.GetNextRecord(nullptr);
  EXPECT_TRUE(rs.Eof());
  EXPECT_EQ(rs.GetCurrentItem(), nullptr);
  EXPECT_EQ(rs.RecordCount(), 0);
  EXPECT_EQ(rs.RecordNo(), 0);
  rs.SetRecordNo(1);
  EXPECT_EQ(rs.GetCurrentItem(), nullptr);
}

TEST(MemData, AppendThousandAndMoveBothWays) {
  TTestRecordSet rs({{u"I", dtInt32}, {u"S", dtExtString, 20}});
  rs.Open();
  for (int i = 1; i <= 1000; ++i) rs.AppendInt(i);
  EXPECT_EQ(rs.RecordCount(), 1000);
  EXPECT_TRUE(rs.CheckNumbers());
  EXPECT_EQ(rs.Walk(), Range(1, 1000));
  auto back = rs.WalkBack();
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, Range(1, 1000));
  // Record numbers while moving.
  rs.SetToBegin();
  for (int i = 1; i <= 1000; ++i) {
    rs.GetNextRecord(nullptr);
    ASSERT_EQ(rs.RecordNo(), i);
  }
  rs.GetNextRecord(nullptr);
  EXPECT_TRUE(rs.Eof());
  void* rec = rs.AllocRecBuf();
  rs.SetToBegin();
  rs.GetRecord(rec);  // nothing at BOF
  rs.GetNextRecord(rec);
  EXPECT_EQ(rs.GetInt(rec, 0), 1);
  rs.FreeRecBuf(rec);
}

TEST(MemData, SetRecordNoWithAndWithoutCache) {
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.Open();
  for (int i = 1; i <= 100; ++i) rs.AppendInt(i * 10);
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "with cache" : "without cache");
    int count = 0;
    if (cache) {
      rs.PrepareRecNoCache(count);
      EXPECT_EQ(count, 100);
    }
    for (int no : {1, 100, 50, 49, 51, 2, 99, 37}) {
      rs.SetRecordNo(no);
      EXPECT_EQ(rs.RecordNo(), no);
      EXPECT_EQ(rs.CurrentInt(), no * 10);
    }
    rs.SetRecordNo(37);
    rs.SetRecordNo(0);
    rs.SetRecordNo(-4);
    EXPECT_EQ(rs.RecordNo(), 37);
    rs.SetRecordNo(101);
    if (cache) {
      EXPECT_EQ(rs.GetCurrentItem(), nullptr);  // beyond the cache: no current record
    } else {
      EXPECT_EQ(rs.RecordNo(), 37);  // beyond the last: position unchanged
    }
  }
}

TEST(MemData, InsertBeforeFirstKeepsNumbersConsecutive) {
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.Open();
  for (int i = 1; i <= 200; ++i) rs.AppendInt(i);
  void* rec = rs.AllocRecBuf();
  for (int k = 0; k < 5; ++k) {
    rs.SetToBegin();
    rs.InitRecord(rec);
    rs.PutInt(rec, 0, -k);
    rs.InsertRecord(rec);
    EXPECT_EQ(rs.RecordNo(), 1);
    ASSERT_TRUE(rs.CheckNumbers());
  }
  // Insert in the middle and at the end.
  rs.SetRecordNo(100);
  rs.InitRecord(rec);
  rs.PutInt(rec, 0, 5000);
  rs.InsertRecord(rec);
  EXPECT_EQ(rs.RecordNo(), 100);
  EXPECT_TRUE(rs.CheckNumbers());
  EXPECT_EQ(rs.RecordCount(), 206);
  rs.FreeRecBuf(rec);
}

TEST(MemData, DirectModeCallsTheServerFirst) {
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.Open();
  rs.AppendInt(1);
  rs.AppendInt(2);
  rs.AppendInt(3);
  rs.FailServer = true;
  EXPECT_THROW(rs.AppendInt(4), Exception);
  EXPECT_EQ(rs.RecordCount(), 3);
  rs.SetRecordNo(2);
  EXPECT_THROW(rs.DeleteRecord(), Exception);
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 2, 3}));
  rs.FailServer = false;
  rs.SetRecordNo(2);
  void* rec = rs.AllocRecBuf();
  rs.GetRecord(rec);
  rs.PutInt(rec, 0, 20);
  rs.UpdateRecord(rec);
  rs.DeleteRecord();
  EXPECT_EQ(rs.Log, (std::vector<std::string>{"append 1", "append 2", "append 3", "update 20", "delete"}));
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 3}));
  EXPECT_TRUE(rs.CheckNumbers());
  rs.FreeRecBuf(rec);
}

TEST(MemData, FilterHidesRecordsAndNumbersFollow) {
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.Open();
  for (int i = 1; i <= 10; ++i) rs.AppendInt(i);
  rs.FFilterFunc = [&rs](void* rec) { return rs.GetInt(rec, 0) % 2 == 0; };
  rs.FilterUpdated();
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{2, 4, 6, 8, 10}));
  EXPECT_TRUE(rs.CheckNumbers());
  // A post that hides the current record lowers the count and keeps the
  // position on the hidden record.
  rs.SetRecordNo(2);  // value 4
  void* rec = rs.AllocRecBuf();
  rs.GetRecord(rec);
  rs.EditRecord(rec);
  rs.PutInt(rec, 0, 5);
  rs.PostRecord(rec);
  EXPECT_EQ(rs.RecordCount(), 4);
  EXPECT_EQ(rs.CurrentInt(), 5);
  EXPECT_EQ(rs.RecordNo(), 0);
  EXPECT_TRUE(rs.CheckNumbers());
  rs.GetNextRecord(nullptr);
  EXPECT_EQ(rs.CurrentInt(), 6);
  EXPECT_EQ(rs.RecordNo(), 2);
  rs.FreeRecBuf(rec);
}

TEST(MemData, BookmarksWithinAndAcrossIterations) {
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.Open();
  for (int i = 1; i <= 10; ++i) rs.AppendInt(i);
  rs.SetRecordNo(4);
  TRecBookmark b4, b7, none;
  rs.GetBookmark(&b4);
  rs.SetRecordNo(7);
  rs.GetBookmark(&b7);
  rs.SetToBegin();
  rs.GetBookmark(&none);
  EXPECT_EQ(none.Order, -1);
  EXPECT_EQ(rs.CompareBookmarks(&b4, &b7), -1);
  EXPECT_EQ(rs.CompareBookmarks(&b7, &b4), 1);
  EXPECT_EQ(rs.CompareBookmarks(&b4, &b4), 0);
  EXPECT_TRUE(rs.BookmarkValid(&b4));
  rs.SetToBookmark(&b4);
  EXPECT_EQ(rs.CurrentInt(), 4);
  // Deleting another record: the bookmark still finds its record.
  rs.SetRecordNo(1);
  rs.DeleteRecord();
  rs.SetToBookmark(&b4);
  EXPECT_EQ(rs.CurrentInt(), 4);
  EXPECT_EQ(rs.RecordNo(), 3);
  // Deleting the bookmarked record: the bookmark falls back to its number.
  rs.DeleteRecord();
  rs.SetToBookmark(&b4);
  EXPECT_EQ(rs.RecordNo(), 4);
  // After a re-open only the record number counts.
  rs.SetRecordNo(5);
  TRecBookmark b5;
  rs.GetBookmark(&b5);
  rs.Reopen();  // data is gone: the derived set refills nothing
  for (int i = 1; i <= 10; ++i) rs.AppendInt(100 + i);
  rs.SetToBookmark(&b5);
  EXPECT_EQ(rs.CurrentInt(), 105);
  TRecBookmark n3;
  rs.SetRecordNo(3);
  rs.GetBookmark(&n3);
  EXPECT_EQ(rs.CompareBookmarks(&b5, &n3), 1);  // iterations differ: numbers compare
}

TEST(MemData, IndexOrderAndRestoreOfArrival) {
  TTestRecordSet rs({{u"I", dtInt32}, {u"S", dtString, 8}});
  rs.Open();
  const int values[] = {5, 3, 9, 1, 7, 3, 8};
  for (int v : values) rs.AppendInt(v);
  rs.SetIndexFieldNames(u"I");
  EXPECT_EQ(rs.IndexFieldCount(), 1);
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 3, 3, 5, 7, 8, 9}));
  EXPECT_TRUE(rs.CheckNumbers());
  rs.SetIndexFieldNames(u"I DESC");
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{9, 8, 7, 5, 3, 3, 1}));
  // An appended record goes to its sorted place.
  rs.AppendInt(6);
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{9, 8, 7, 6, 5, 3, 3, 1}));
  EXPECT_TRUE(rs.CheckNumbers());
  // An updated record moves; an unchanged key does not.
  rs.SetRecordNo(2);  // 8
  void* rec = rs.AllocRecBuf();
  rs.GetRecord(rec);
  rs.PutInt(rec, 0, 2);
  rs.UpdateRecord(rec);
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{9, 7, 6, 5, 3, 3, 2, 1}));
  EXPECT_TRUE(rs.CheckNumbers());
  rs.FreeRecBuf(rec);
  // Removing the index gives back the order of arrival; later records last.
  rs.SetIndexFieldNames(u"");
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{5, 3, 9, 1, 7, 3, 2, 6}));
}

// Removing the index restores the order of arrival for every item still
// in the list: records hidden by a filter when the index was set return to
// their place, a deleted record is gone, and a record appended later goes
// last even when it takes the deleted record's memory.
TEST(MemData, RestoredArrivalOrderAfterFilterDeleteAndAppend) {
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.Open();
  for (int v : {50, 30, 90, 10, 70, 40, 80, 20}) rs.AppendInt(v);
  rs.FFilterFunc = [&rs](void* rec) { return rs.GetInt(rec, 0) != 30 && rs.GetInt(rec, 0) != 70; };
  rs.FilterUpdated();
  rs.SetIndexFieldNames(u"I");
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{10, 20, 40, 50, 80, 90}));
  rs.SetRecordNo(1);
  const TItemHeader* deleted = rs.GetCurrentItem();
  rs.DeleteRecord();
  rs.AppendInt(60);
  const bool reused = rs.GetCurrentItem() == deleted;
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{20, 40, 50, 60, 80, 90}));
  rs.FFilterFunc = nullptr;
  rs.FilterUpdated();
  rs.SetIndexFieldNames(u"");
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{50, 30, 90, 70, 40, 80, 20, 60})) << "memory reused: " << reused;
  EXPECT_TRUE(rs.CheckNumbers());
  // A second index after the restore saves the order afresh.
  rs.SetIndexFieldNames(u"I DESC");
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{90, 80, 70, 60, 50, 40, 30, 20}));
  rs.SetIndexFieldNames(u"");
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{50, 30, 90, 70, 40, 80, 20, 60}));
}

TEST(MemData, IndexFieldNamesSyntax) {
  TTestRecordSet rs({{u"I", dtInt32}, {u"S", dtString, 8}, {u"Order Date", dtInt32}, {u"'Q'", dtInt32}, {u"Z", dtInt32}});
  rs.Prepare();
  rs.Open();
  struct Case {
    const char16_t* text;
    int columns;  // -1: invalid format, -2: field not found
  } cases[] = {
      {u"   ", 0},          {u"I;;S", 2},         {u"I S", -1},         {u"I DESC ASC", -1},
      {u"I cis bin", -1},   {u"i desc; s cis", 2}, {u"[Order Date]", 1}, {u"'Q'", 1},
      {u"\"Z\"", 1},        {u"nope", -2},        {u"I, S BIN", 2},     {u"I +", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.text));
    rs.FIndexFieldNames = c.text;
    try {
      rs.ParseIndexFieldNames();
      EXPECT_EQ(rs.IndexFieldCount(), c.columns);
    } catch (const Exception& e) {
      if (c.columns == -1) EXPECT_EQ(e.Message(), u"Invalid IndexFieldNames format!");
      else if (c.columns == -2) EXPECT_EQ(e.Message(), u"Field nope not found");
      else ADD_FAILURE() << e.what();
    }
  }
  rs.FIndexFieldNames = u"i desc; s cis";
  rs.ParseIndexFieldNames();
  EXPECT_TRUE(rs.GetIndexField(0)->DescendingOrder);
  EXPECT_EQ(rs.GetIndexField(1)->SortType, stCaseInsensitive);
  rs.FIndexFieldNames.clear();
}

TEST(MemData, NullsSortFirstAscendingAndLastDescending) {
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.Open();
  rs.AppendInt(2);
  rs.AppendBlankRecord();
  rs.AppendInt(1);
  rs.SetIndexFieldNames(u"I");
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{INT32_MIN, 1, 2}));
  rs.SetIndexFieldNames(u"I DESC");
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{2, 1, INT32_MIN}));
}

}  // namespace
}  // namespace jvo::test

namespace jvo::test {
namespace {

// The fetch engine's road: a block of FetchRows items is taken from the
// block manager, partly filled, linked into the list and numbered.
TEST(MemData, FetchedBlocksAreLinkedNumberedAndFreed) {
  TTestRecordSet rs({{u"I", dtInt32}, {u"S", dtExtString, 10}});
  rs.Open();
  rs.AppendInt(1);
  void* rec = rs.AllocRecBuf();
  for (int fetch = 0; fetch < 2; ++fetch) {
    TBlockHeader* block;
    rs.BlockMan.AllocBlock(block, 10, false);
    const int count = 7;
    TItemHeader* prev = rs.LastItem;
    TItemHeader* first = nullptr;
    for (int i = 0; i < count; ++i) {
      TItemHeader* item = rs.BlockMan.ItemAt(block, i);
      item->Flag = kItemFlagUsed;
      rs.InitItemHeader(item);
      rs.InitRecord(rec);
      rs.CreateComplexFields(rec, true);
      rs.PutInt(rec, 0, 100 * (fetch + 1) + i);
      rs.PutStr(rec, 1, std::string("v").append(std::to_string(i)));  // "v" + ...: GCC 12 -O3 warns falsely
      rs.BlockMan.PutRecord(item, rec);
      item->Prev = prev;
      item->Next = nullptr;
      if (prev != nullptr) prev->Next = item;
      else rs.FirstItem = item;
      prev = item;
      if (first == nullptr) first = item;
    }
    rs.LastItem = prev;
    block->UsedItems = count;
    rs.RenumberItemsFrom(first, false, false);
  }
  EXPECT_EQ(rs.RecordCount(), 15);
  EXPECT_TRUE(rs.CheckNumbers());
  EXPECT_EQ(rs.Walk().size(), 15u);
  // Deleting every record of the second block gives the block back.
  for (int i = 0; i < 7; ++i) {
    rs.SetRecordNo(9);
    rs.DeleteRecord();
  }
  EXPECT_EQ(rs.RecordCount(), 8);
  EXPECT_TRUE(rs.CheckNumbers());
  rs.FreeRecBuf(rec);
  rs.Close();
}

TEST(MemData, BookmarksOfHiddenRecordsNeverCompareEqual) {
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.Open();
  for (int i = 1; i <= 5; ++i) rs.AppendInt(i);
  rs.SetCachedUpdates(true);
  rs.SetRecordNo(2);
  rs.DeleteRecord();
  TRecBookmark a, b;
  rs.GetBookmark(&a);  // on the deleted, hidden record
  rs.SetRecordNo(3);   // record 4
  rs.DeleteRecord();
  rs.GetBookmark(&b);
  EXPECT_EQ(rs.RecordNo(), 0);
  EXPECT_EQ(rs.CompareBookmarks(&a, &b), -1);
  EXPECT_EQ(rs.CompareBookmarks(&b, &a), 1);
  EXPECT_EQ(rs.CompareBookmarks(&a, &a), 0);
  EXPECT_FALSE(rs.BookmarkValid(&a));  // hidden while cached updates filter
  EXPECT_EQ(rs.RecordCount(), 3);
  EXPECT_TRUE(rs.CheckNumbers());
  rs.CancelUpdates();
}

}  // namespace
}  // namespace jvo::test
