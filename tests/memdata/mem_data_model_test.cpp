// Model-based random test: random appends, inserts, edits, deletes, moves,
// filters and cached-update cancels and commits against a plain vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "memdata/blob.h"
#include "memdata/memdata_fixture.h"

namespace jvo::test {
namespace {

// Runs random operations on a record set and the same ones on a plain container, and compares the
// two after each step. ModelRun keeps the rows in list order in a vector; Step changes both sides,
// Check compares them, and Seek translates a visible position into a vector index. The second test
// puts an index on the set, where the order follows from the values alone, so a multiset is
// enough. Fixed seeds make a failure repeatable by its traced seed and step.
struct ModelRow {
  int32_t value;
};

// rows holds hidden rows too; the filter only affects what Visible returns. snapshot is the state
// a cancel must restore and has meaning only while cached updates are on.
class ModelRun {
 public:
  explicit ModelRun(uint32_t seed) : rng(seed) {
    rs.Open();
    rec = rs.AllocRecBuf();
    newBuf = rs.AllocRecBuf();
    oldBuf = rs.AllocRecBuf();
    rs.SetCacheRecBuf(newBuf, oldBuf);
    // Each change is accepted, so after a commit the current rows are the new base state.
    rs.FOnApplyRecord = [](TUpdateRecKind, TUpdateRecAction& action, bool) { action = urApplied; };
  }
  ~ModelRun() {
    rs.FreeRecBuf(rec);
    rs.FreeRecBuf(newBuf);
    rs.FreeRecBuf(oldBuf);
  }

  // The parity test must stay the same as in Seek and in the filter function set by Step, or the
  // two sides would hide different rows.
  std::vector<int32_t> Visible() const {
    std::vector<int32_t> out;
    for (const ModelRow& r : rows)
      if (!filtered || r.value % 2 == 0) out.push_back(r.value);
    return out;
  }

  // All fields are derived from the one number, so Check can verify text and blob from the value
  // alone. rec must already have its complex fields, either created or read with GetRecord.
  void FillRecord(int32_t value) {
    rs.PutInt(rec, 0, value);
    rs.PutStr(rec, 1, "s" + std::to_string(value));
    const std::string text = "blob " + std::to_string(value);
    rs.GetBlob(rs.F(2), rec)->SetRollbackEnabled(false);
    // Cut to zero first, since the new text can be shorter: writing "blob 4" over "blob 1998"
    // could otherwise leave "blob 4998".
    rs.TruncateBlob(rs.F(2), rec, 0);
    rs.WriteBlob(rs.F(2), rec, 0, static_cast<uint32_t>(text.size()), text.data());
  }

  // Position the record set on visible record k (0-based); returns the
  // index into rows.
  size_t Seek(size_t k) {
    // Record numbers start at 1 and count visible records only.
    rs.SetRecordNo(static_cast<int32_t>(k + 1));
    size_t seen = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (filtered && rows[i].value % 2 != 0) continue;
      // With rows 3, 4, 7, 8, the filter on and k = 1, the 3 and 7 are skipped, 4 raises seen to 1
      // and 8 matches, so the result is 3.
      if (seen++ == k) return i;
    }
    // Reached only when k is not below the number of visible rows; callers draw k modulo that
    // number.
    return rows.size();
  }

  void Step() {
    const int op = static_cast<int>(rng() % 100);
    const std::vector<int32_t> visible = Visible();
    // Three draws in four are doubled and so even, and half of the others are even as well. About
    // seven rows in eight therefore pass the filter, with some hidden ones between them.
    const int32_t value = static_cast<int32_t>(rng() % 1000) * (rng() % 4 == 0 ? 1 : 2);
    // With nothing visible each draw becomes an append, which also keeps the later modulo by
    // visible.size() from dividing by zero.
    if (op < 25 || visible.empty()) {  // append
      rs.InitRecord(rec);
      rs.CreateComplexFields(rec, true);
      FillRecord(value);
      rs.AppendRecord(rec);
      rows.push_back({value});
    } else if (op < 40) {  // insert before a visible record
      const size_t k = rng() % visible.size();
      const size_t at = Seek(k);
      rs.InitRecord(rec);
      rs.CreateComplexFields(rec, true);
      FillRecord(value);
      rs.InsertRecord(rec);
      // Hidden rows before the target stay before the new one: inserting in front of 8 in 4, 7, 8
      // gives 4, 7, new, 8.
      rows.insert(rows.begin() + static_cast<long>(at), {value});
    } else if (op < 60) {  // edit
      const size_t k = rng() % visible.size();
      const size_t at = Seek(k);
      // Checked before the change, so a wrong position shows up here and not as a puzzling
      // difference later.
      ASSERT_EQ(rs.CurrentInt(), rows[at].value);
      rs.GetRecord(rec);
      rs.EditRecord(rec);
      FillRecord(value);
      rs.PostRecord(rec);
      // The row keeps its place even if the new value is odd and the filter now hides it.
      rows[at].value = value;
    } else if (op < 75) {  // delete
      const size_t k = rng() % visible.size();
      const size_t at = Seek(k);
      ASSERT_EQ(rs.CurrentInt(), rows[at].value);
      rs.DeleteRecord();
      rows.erase(rows.begin() + static_cast<long>(at));
    } else if (op < 85) {  // moves
      const size_t k = rng() % visible.size();
      Seek(k);
      ASSERT_EQ(rs.RecordNo(), static_cast<int32_t>(k + 1));
      ASSERT_EQ(rs.CurrentInt(), visible[k]);
      rs.GetNextRecord(nullptr);
      if (k + 1 < visible.size()) ASSERT_EQ(rs.CurrentInt(), visible[k + 1]);
      else ASSERT_TRUE(rs.Eof());
      // The step forward has moved the position, so the step back has to start from k again.
      Seek(k);
      rs.GetPriorRecord(nullptr);
      if (k > 0) ASSERT_EQ(rs.CurrentInt(), visible[k - 1]);
      else ASSERT_TRUE(rs.Bof());
    } else if (op < 90) {  // filter on or off
      filtered = !filtered;
      if (filtered) rs.FFilterFunc = [this](void* r) { return rs.GetInt(r, 0) % 2 == 0; };
      else rs.FFilterFunc = nullptr;
      rs.FilterUpdated();
    } else if (op < 95) {  // cached updates on/off, cancel
      if (!rs.CachedUpdates()) {
        rs.SetCachedUpdates(true);
        snapshot = rows;
      } else if (rng() % 2 == 0) {
        rs.CancelUpdates();
        // The filter is not part of the snapshot: a cancel undoes record changes and leaves the
        // filter as it is.
        rows = snapshot;
      } else {
        rs.SetCachedUpdates(false);  // cancels pending changes
        rows = snapshot;
      }
    } else {  // commit
      if (rs.CachedUpdates()) {
        rs.CommitUpdates();
        snapshot = rows;
      }
    }
  }

  // Draws from the same generator as Step, so an added or removed draw here changes all later
  // operations of a seed.
  void Check() {
    const std::vector<int32_t> visible = Visible();
    ASSERT_EQ(rs.Walk(), visible);
    ASSERT_TRUE(rs.CheckNumbers());
    ASSERT_EQ(rs.RecordCount(), static_cast<int32_t>(visible.size()));
    if (!visible.empty()) {
      // Values of the complex fields follow the records.
      const size_t k = rng() % visible.size();
      // Walk has moved the position away, so the sampled record is looked up by number.
      Seek(k);
      rs.GetRecord(rec);
      ASSERT_EQ(rs.GetStr(rec, 1), "s" + std::to_string(visible[k]));
      ASSERT_EQ(rs.GetBlob(rs.F(2), rec)->GetAsAnsiString(), "blob " + std::to_string(visible[k]));
    }
  }

  TTestRecordSet rs{{{u"I", dtInt32}, {u"S", dtExtString, 20}, {u"B", dtMemo}}};
  std::mt19937 rng;
  std::vector<ModelRow> rows;
  std::vector<ModelRow> snapshot;
  bool filtered = false;
  void* rec = nullptr;
  void* newBuf = nullptr;
  void* oldBuf = nullptr;
};

TEST(MemDataModel, RandomOperationsMatchTheModel) {
  for (uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun run(seed);
    for (int i = 0; i < 1500; ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      run.Step();
      // A failed ASSERT returns only from Step or Check. Without this test the loop would go on
      // with two sides that no longer agree.
      if (::testing::Test::HasFatalFailure()) return;
      run.Check();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace jvo::test

namespace jvo::test {
namespace {

// With an index the visible order is the sorted order of the values; the
// model is the multiset of values (equal keys may stand in any order).
TEST(MemDataModel, RandomOperationsUnderAnIndex) {
  for (uint32_t seed : {5u, 6u, 77u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TTestRecordSet rs({{u"I", dtInt32}, {u"S", dtExtString, 20}});
    rs.Open();
    void* rec = rs.AllocRecBuf();
    void* newBuf = rs.AllocRecBuf();
    void* oldBuf = rs.AllocRecBuf();
    rs.SetCacheRecBuf(newBuf, oldBuf);
    rs.FOnApplyRecord = [](TUpdateRecKind, TUpdateRecAction& action, bool) { action = urApplied; };
    std::multiset<int32_t> model, snapshot;
    bool descending = false;
    rs.SetIndexFieldNames(u"I");
    for (int step = 0; step < 1500; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int op = static_cast<int>(rng() % 100);
      const int32_t value = static_cast<int32_t>(rng() % 200);
      const int32_t count = rs.RecordCount();
      // The test for zero also protects the modulo by count in the branches below.
      if (op < 35 || count == 0) {
        rs.InitRecord(rec);
        rs.PutInt(rec, 0, value);
        rs.PutStr(rec, 1, std::to_string(value));
        // Under the index both calls must put the record in its sorted place, so the model does
        // not distinguish them.
        if (rng() % 2 == 0) {
          rs.AppendRecord(rec);
        } else {
          if (count > 0) rs.SetRecordNo(static_cast<int32_t>(rng() % count) + 1);
          rs.InsertRecord(rec);
        }
        model.insert(value);
      } else if (op < 60) {
        rs.SetRecordNo(static_cast<int32_t>(rng() % count) + 1);
        rs.GetRecord(rec);
        const int32_t old = rs.GetInt(rec, 0);
        rs.EditRecord(rec);
        rs.PutInt(rec, 0, value);
        rs.PutStr(rec, 1, std::to_string(value));
        rs.PostRecord(rec);
        // Erasing through find removes one copy; erasing by value would drop all duplicates of
        // old.
        model.erase(model.find(old));
        model.insert(value);
      } else if (op < 80) {
        rs.SetRecordNo(static_cast<int32_t>(rng() % count) + 1);
        // Read before the delete, when the position is still on the record.
        const int32_t old = rs.CurrentInt();
        rs.DeleteRecord();
        model.erase(model.find(old));
      } else if (op < 85) {
        // Only the order changes, so the model stays as it is, even with changes pending.
        descending = !descending;
        rs.SetIndexFieldNames(descending ? u"I DESC" : u"I");
      } else if (op < 92) {
        // Cached updates are never switched off again here; from then on this branch cancels.
        if (!rs.CachedUpdates()) {
          rs.SetCachedUpdates(true);
          snapshot = model;
        } else {
          rs.CancelUpdates();
          model = snapshot;
        }
      } else if (rs.CachedUpdates()) {
        rs.CommitUpdates();
        snapshot = model;
      }
      std::vector<int32_t> expect(model.begin(), model.end());
      if (descending) std::reverse(expect.begin(), expect.end());
      ASSERT_EQ(rs.Walk(), expect);
      ASSERT_TRUE(rs.CheckNumbers());
      if (!expect.empty()) {
        const int32_t k = static_cast<int32_t>(rng() % expect.size());
        rs.SetRecordNo(k + 1);
        rs.GetRecord(rec);
        ASSERT_EQ(rs.GetInt(rec, 0), expect[static_cast<size_t>(k)]);
        // Records with equal keys carry equal text, so this holds whichever of them stands at k.
        ASSERT_EQ(rs.GetStr(rec, 1), std::to_string(expect[static_cast<size_t>(k)]));
      }
    }
    rs.FreeRecBuf(rec);
    rs.FreeRecBuf(newBuf);
    rs.FreeRecBuf(oldBuf);
  }
}

}  // namespace
}  // namespace jvo::test
