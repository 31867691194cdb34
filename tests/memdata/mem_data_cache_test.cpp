// TMemData cached updates: insert, edit and delete through cancel, revert,
// apply and commit, with an apply handler that records its calls.
#include <gtest/gtest.h>

#include "memdata/blob.h"
#include "memdata/memdata_fixture.h"
#include "rtl/exception.h"

namespace jvo::test {
namespace {

// Changes five records holding 1 to 5 through the update cache and checks what the list, the cache
// chain and the apply handler then show. SetUp appends the records before it switches cached
// updates on, so they are the base state that a cancel returns to. The Edit, Insert and Delete
// helpers position by visible record number and then make one change, which the cache holds until
// a test cancels, reverts, applies or commits it. The handler reads the two buffers given to
// SetCacheRecBuf, logs each call in calls and answers from nextAction, while the other callbacks
// log in events. One test builds its own set to follow blob contents.
class CachedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rs.Open();
    for (int i = 1; i <= 5; ++i) rs.AppendInt(i);
    rs.SetCachedUpdates(true);
    newBuf = rs.AllocRecBuf();
    oldBuf = rs.AllocRecBuf();
    rec = rs.AllocRecBuf();
    rs.SetCacheRecBuf(newBuf, oldBuf);
    rs.FOnApplyRecord = [this](TUpdateRecKind kind, TUpdateRecAction& action, bool last) {
      static const char* names[] = {"update", "insert", "delete"};
      // The call is logged before the possible throw, so a failed apply still counts in calls. A
      // typical entry is "update 20 old 2", with " last" added on the final call of the run.
      calls.push_back(std::string(names[kind]) + " " + std::to_string(rs.GetInt(newBuf, 0)) + " old " +
                      std::to_string(rs.GetInt(oldBuf, 0)) + (last ? " last" : ""));
      if (failOn == rs.GetInt(newBuf, 0)) throw Exception("apply failed");
      // Scripted answers are used up from the front, one per call; once the list is empty each
      // change is reported as applied.
      action = nextAction.empty() ? urApplied : nextAction.front();
      if (!nextAction.empty()) nextAction.erase(nextAction.begin());
    };
    rs.FOnCacheCanceled = [this] { events.push_back("canceled"); };
    rs.FOnCacheApplied = [this] { events.push_back("applied"); };
    rs.FAfterApplyUpdates = [this] { events.push_back("after"); };
  }
  // The buffers are given back here because rs, which allocated them, is destroyed only after
  // TearDown.
  void TearDown() override {
    rs.FreeRecBuf(newBuf);
    rs.FreeRecBuf(oldBuf);
    rs.FreeRecBuf(rec);
  }
  // The record is read into rec before the edit starts, so the field that is not set keeps its
  // stored value. recNo counts visible records from 1.
  void Edit(int recNo, int value) {
    rs.SetRecordNo(recNo);
    rs.GetRecord(rec);
    rs.EditRecord(rec);
    rs.PutInt(rec, 0, value);
    rs.PostRecord(rec);
  }
  // The new record goes in front of record recNo and takes over its number, and it becomes the
  // current record.
  void Insert(int recNo, int value) {
    rs.SetRecordNo(recNo);
    rs.InitRecord(rec);
    rs.PutInt(rec, 0, value);
    rs.InsertRecord(rec);
  }
  void Delete(int recNo) {
    rs.SetRecordNo(recNo);
    rs.DeleteRecord();
  }
  // Follows the cache chain, which runs in the order in which records were first changed, not in
  // list order.
  std::vector<TItemStatus> Statuses() {
    std::vector<TItemStatus> out;
    for (TCacheItem* e = rs.Cache; e != nullptr; e = e->Next) out.push_back(e->Item->Status);
    return out;
  }

  TTestRecordSet rs{{{u"I", dtInt32}, {u"S", dtExtString, 20}}};
  void* newBuf = nullptr;
  void* oldBuf = nullptr;
  void* rec = nullptr;
  std::vector<std::string> calls;
  std::vector<std::string> events;
  std::vector<TUpdateRecAction> nextAction;
  // -1 matches no value used in the tests, so nothing fails until a test sets it.
  int failOn = -1;
};

TEST_F(CachedFixture, CancelRestoresEverythingInOrder) {
  Edit(2, 20);
  Edit(2, 21);  // the first rollback is kept
  Insert(4, 40);
  Delete(1);
  // Step by step: 1 21 3 4 5 after the edits, 1 21 3 40 4 5 after the insert, and without the
  // leading 1 after the delete.
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{21, 3, 40, 4, 5}));
  EXPECT_TRUE(rs.CheckNumbers());
  EXPECT_TRUE(rs.UpdatesPending());
  // Three entries for four changes: the second edit of a record reuses its entry.
  EXPECT_EQ(Statuses(), (std::vector<TItemStatus>{isUpdated, isAppended, isDeleted}));
  // The deleted record is hidden and has no number, so number 1 is now the edited record. Its old
  // value must be 2, not the intermediate 20.
  rs.SetRecordNo(1);
  rs.GetOldRecord(rec);
  EXPECT_EQ(rs.GetInt(rec, 0), 2);
  rs.CancelUpdates();
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(rs.CheckNumbers());
  EXPECT_EQ(rs.Cache, nullptr);
  EXPECT_EQ(rs.LastCacheItem, nullptr);
  EXPECT_FALSE(rs.UpdatesPending());
  EXPECT_EQ(events, (std::vector<std::string>{"canceled"}));
  // Cancelling is purely local and must not reach the apply handler.
  EXPECT_TRUE(calls.empty());
}

TEST_F(CachedFixture, InsertThenDeleteLeavesNothing) {
  Insert(2, 99);
  EXPECT_EQ(rs.RecordCount(), 6);
  Delete(2);
  // A pending insert has no base state to go back to, so deleting it drops its entry instead of
  // turning it into a deletion.
  EXPECT_EQ(rs.Cache, nullptr);
  EXPECT_EQ(rs.RecordCount(), 5);
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(rs.CheckNumbers());
}

TEST_F(CachedFixture, DeleteOfEditedRecordRevertsToOldValues) {
  Edit(3, 30);
  Delete(3);
  EXPECT_EQ(rs.RecordCount(), 4);
  EXPECT_EQ(rs.GetUpdateStatus(), isDeleted);
  EXPECT_EQ(rs.RecordNo(), 0);  // the deleted record has no number
  const int32_t count = rs.RecordCount();
  rs.DeleteRecord();  // deleting it again changes nothing
  EXPECT_EQ(rs.RecordCount(), count);
  // The position is still on the deleted record, since nothing has moved it. The revert undoes the
  // delete and the edit together, giving 3 rather than 30.
  rs.RevertRecord();
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(rs.CheckNumbers());
}

TEST_F(CachedFixture, ApplyAndCommitCallTheHandlerPerChange) {
  Edit(2, 20);
  Insert(4, 40);
  Delete(1);
  rs.ApplyUpdates(ukAllKinds);
  // Only the update has a different old value. The insert has no earlier state and the delete
  // changed no field, so both buffers show the same number for them.
  EXPECT_EQ(calls, (std::vector<std::string>{"update 20 old 2", "insert 40 old 40", "delete 1 old 1 last"}));
  EXPECT_EQ(events, (std::vector<std::string>{"after", "applied"}));
  EXPECT_FALSE(rs.UpdatesPending());
  rs.CommitUpdates();
  EXPECT_EQ(rs.Cache, nullptr);
  EXPECT_EQ(calls.size(), 3u);  // nothing pending: no second apply
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{20, 3, 40, 4, 5}));
  EXPECT_TRUE(rs.CheckNumbers());
  rs.SetRecordNo(1);
  EXPECT_EQ(rs.GetUpdateStatus(), isUnmodified);
}

TEST_F(CachedFixture, OnlyRequestedKindsAreApplied) {
  Edit(2, 20);
  Delete(1);
  // The argument is a bit set of kinds, so a single kind must go through UpdateKindBit.
  rs.ApplyUpdates(UpdateKindBit(ukDelete));
  EXPECT_EQ(calls, (std::vector<std::string>{"delete 1 old 1 last"}));
  EXPECT_TRUE(rs.UpdatesPending());  // the update is still urFail
}

TEST_F(CachedFixture, FailedApplyIsKeptAndRetriedByTheNextCommit) {
  Edit(2, 20);
  Edit(3, 30);
  failOn = 20;
  EXPECT_THROW(rs.CommitUpdates(), Exception);
  // The processing flag must be cleared on the way out of the exception too, or the set would
  // still count as busy at the retry.
  EXPECT_FALSE(rs.FInCacheProcessing);
  // The first failure ends the run: the change to 30 was never offered to the handler.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(Statuses(), (std::vector<TItemStatus>{isUpdated, isUpdated}));
  failOn = -1;
  calls.clear();
  rs.CommitUpdates();
  EXPECT_EQ(calls, (std::vector<std::string>{"update 20 old 2", "update 30 old 3 last"}));
  EXPECT_EQ(rs.Cache, nullptr);
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 20, 30, 4, 5}));
}

TEST_F(CachedFixture, SkipAndSuspendedActions) {
  Edit(1, 10);
  Edit(2, 20);
  Edit(3, 30);
  nextAction = {urSkip, urSuspended, urApplied};
  rs.ApplyUpdates(ukAllKinds);
  // The suspended entry takes the outcome of the next one.
  std::vector<TUpdateRecAction> results;
  for (TCacheItem* e = rs.Cache; e != nullptr; e = e->Next) results.push_back(e->Item->UpdateResult);
  EXPECT_EQ(results, (std::vector<TUpdateRecAction>{urSkip, urApplied, urApplied}));
  // nextAction is used up by now, so the handler answers urApplied and the cache can empty.
  rs.CommitUpdates();  // the skipped one is applied again, now succeeding
  EXPECT_EQ(rs.Cache, nullptr);
}

TEST_F(CachedFixture, RestoreUpdatesGivesBackTheRollback) {
  Edit(2, 20);
  rs.ApplyUpdates(ukAllKinds);
  // An apply leaves the saved old values in place until the commit. That is why the change can be
  // made pending again and then cancelled back to 2.
  rs.RestoreUpdates();
  EXPECT_TRUE(rs.UpdatesPending());
  rs.SetRecordNo(2);
  rs.GetOldRecord(rec);
  EXPECT_EQ(rs.GetInt(rec, 0), 2);
  rs.CancelUpdates();
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// Each edited record keeps its own old values; a record removed while edited
// takes its saved copy with it, so a record that is given the freed item
// afterwards has no old values of another record.
TEST_F(CachedFixture, OldValuesBelongToTheirRecordAcrossRemovalAndReuse) {
  for (int i = 1; i <= 5; ++i) Edit(i, 10 * i);
  for (int i = 1; i <= 5; ++i) {
    rs.SetRecordNo(i);
    rs.GetOldRecord(rec);
    EXPECT_EQ(rs.GetInt(rec, 0), i) << i;
  }
  rs.SetRecordNo(3);
  // Kept only to compare addresses; the item must not be read through this pointer once the record
  // is removed.
  TItemHeader* removed = rs.CurrentItem;
  rs.RemoveRecord();
  Insert(1, 99);
  EXPECT_EQ(rs.CurrentItem, removed);  // the freed item, handed out again
  rs.GetOldRecord(rec);
  // A fresh insert has no saved copy, so its old record is its own value. A 3 here would be left
  // over from the removed record.
  EXPECT_EQ(rs.GetInt(rec, 0), 99);
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{99, 10, 20, 40, 50}));
  rs.SetRecordNo(3);
  rs.RevertRecord();
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{99, 10, 2, 40, 50}));
  rs.CancelUpdates();
  // The cancel takes out the inserted 99 and restores the edited records, but 3 stays away because
  // RemoveRecord is not a cached deletion.
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 2, 4, 5}));
  EXPECT_TRUE(rs.CheckNumbers());
}

TEST_F(CachedFixture, SwitchingOffCancelsAndLocalModeRecordsNothing) {
  Edit(2, 20);
  rs.SetCachedUpdates(true);  // already on: nothing
  EXPECT_NE(rs.Cache, nullptr);
  rs.SetCachedUpdates(false);
  EXPECT_EQ(rs.Cache, nullptr);
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  rs.SetCachedUpdates(true);
  // Local updates change the list but bypass both the cache and the server.
  rs.FLocalUpdate = true;
  Edit(2, 20);
  Insert(1, 7);
  Delete(4);
  EXPECT_EQ(rs.Cache, nullptr);
  EXPECT_TRUE(rs.Log.size() == 5u);  // only the five original appends reached the server
  // The edit gives 1 20 3 4 5, the insert 7 1 20 3 4 5, and record 4 is then the one holding 3.
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{7, 1, 20, 4, 5}));
  EXPECT_TRUE(rs.CheckNumbers());
}

TEST(CachedBlobs, EditCancelAndCommitOfBlobFields) {
  TTestRecordSet rs({{u"I", dtInt32}, {u"B", dtMemo}});
  rs.Open();
  void* rec = rs.AllocRecBuf();
  rs.InitRecord(rec);
  // The blob field needs its blob object in the buffer before WriteBlob can fill it.
  rs.CreateComplexFields(rec, true);
  rs.PutInt(rec, 0, 1);
  rs.WriteBlob(rs.F(1), rec, 0, 3, "old");
  rs.AppendRecord(rec);
  rs.SetCachedUpdates(true);
  // Edit the blob and post: the rollback keeps the old text.
  rs.SetRecordNo(1);
  rs.GetRecord(rec);
  rs.EditRecord(rec);
  rs.TruncateBlob(rs.F(1), rec, 0);
  rs.WriteBlob(rs.F(1), rec, 0, 3, "new");
  rs.PostRecord(rec);
  rs.GetRecord(rec);
  EXPECT_EQ(rs.GetBlob(rs.F(1), rec)->GetAsAnsiString(), "new");
  // The old values go to a buffer of their own, so rec keeps the new blob.
  void* old = rs.AllocRecBuf();
  rs.GetOldRecord(old);
  EXPECT_EQ(rs.GetBlob(rs.F(1), old)->GetAsAnsiString(), "old");
  rs.CancelUpdates();
  rs.SetRecordNo(1);
  rs.GetRecord(rec);
  EXPECT_EQ(rs.GetBlob(rs.F(1), rec)->GetAsAnsiString(), "old");
  // Cancelling an edit before the post brings back the old bytes.
  rs.EditRecord(rec);
  rs.WriteBlob(rs.F(1), rec, 0, 3, "xyz");
  rs.CancelRecord(rec);
  rs.GetRecord(rec);
  EXPECT_EQ(rs.GetBlob(rs.F(1), rec)->GetAsAnsiString(), "old");
  rs.FreeRecBuf(old);
  rs.FreeRecBuf(rec);
}

}  // namespace
}  // namespace jvo::test

namespace jvo::test {
namespace {

TEST_F(CachedFixture, RefreshAndShowingDeletedRecords) {
  // The edited record comes first in the cache and the deleted one second; the refresh below must
  // remove only the first.
  Edit(2, 20);
  Delete(4);
  // Showing deleted records too.
  rs.SetFilterItemTypes(ItemTypeBit(isUnmodified) | ItemTypeBit(isUpdated) | ItemTypeBit(isAppended) |
                        ItemTypeBit(isDeleted));
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 20, 3, 4, 5}));
  EXPECT_TRUE(rs.CheckNumbers());
  EXPECT_TRUE(rs.HasUpdatedOrDeletedRecords());
  rs.SetFilterItemTypes(ItemTypeBit(isUnmodified) | ItemTypeBit(isUpdated) | ItemTypeBit(isAppended));
  // A refreshed record drops its pending change and takes the new values.
  rs.SetRecordNo(2);
  EXPECT_EQ(rs.GetUpdateStatus(), isUpdated);
  rs.GetRecord(rec);
  rs.PutInt(rec, 0, 22);
  rs.RefreshRecord(rec);
  EXPECT_EQ(rs.GetUpdateStatus(), isUnmodified);
  EXPECT_EQ(Statuses(), (std::vector<TItemStatus>{isDeleted}));
  rs.CancelUpdates();
  // The refreshed 22 has become the base value and survives the cancel, while the deleted 4
  // returns.
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{1, 22, 3, 4, 5}));
  EXPECT_TRUE(rs.CheckNumbers());
}

}  // namespace
}  // namespace jvo::test
