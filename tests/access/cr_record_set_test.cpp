#include <cstdio>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "access/sqlite_fixture.h"

namespace jvo::test {
namespace {

// The rows of a query as the sqlite3 command line prints them.
std::vector<std::string> Cli(const std::string& path, const std::string& sql) {
  const std::string command = "sqlite3 -batch -noheader '" + path + "' \"" + sql + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> rows;
  if (pipe == nullptr) return rows;
  char buf[4096];
  std::string line;
  while (fgets(buf, sizeof buf, pipe) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      rows.push_back(line);
      line.clear();
    }
  }
  pclose(pipe);
  return rows;
}

class RecordSetFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Db = new TempDb();
    std::unique_ptr<TSqliteConnection> c(OpenConnection(Db->Path));
    c->Exec(
        "CREATE TABLE big (id INTEGER PRIMARY KEY, name TEXT, v INTEGER);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO big SELECT i, 'n' || i, CASE WHEN i % 7 = 0 THEN NULL ELSE i % 1000 END FROM n;"
        // Text of 3,000 characters: each value of a heap-text record set is
        // a buffer of its own from the general heap, which the leak checker
        // watches.
        "CREATE TABLE wide AS SELECT id, 't' || id || hex(zeroblob(1500)) AS txt FROM big WHERE id <= 60;");
    All = new std::vector<std::string>(Cli(Db->Path, "SELECT id, name, v FROM big ORDER BY id"));
    Filtered = new std::vector<std::string>(Cli(Db->Path, "SELECT id, name, v FROM big WHERE v % 3 = 0 ORDER BY id"));
  }
  static void TearDownTestSuite() {
    delete All;
    delete Filtered;
    delete Db;
  }
  void SetUp() override {
    ASSERT_EQ(All->size(), 100000u) << "the sqlite3 command line is needed";
    Conn.reset(OpenConnection(Db->Path));
    Rs = std::make_unique<TSqliteRecordSet>();
    Rs->SetConnection(Conn.get());
    Rs->SetProp(prFetchRows, int32_t(25));
    Rs->SetSQL(u"SELECT id, name, v FROM big ORDER BY id");
  }
  void TearDown() override {
    Rs.reset();
    Conn.reset();
  }
  void FilterOnV3() {
    TFieldDesc* v = nullptr;
    Rs->FFilterFunc = [this, v](void* rec) mutable {
      if (v == nullptr) v = Rs->Fields().Items(2);
      if (Rs->GetNull(v, rec)) return false;
      int64_t x;
      std::memcpy(&x, static_cast<uint8_t*>(rec) + v->FOffset, 8);
      return x % 3 == 0;
    };
  }

  static TempDb* Db;
  static std::vector<std::string>* All;
  static std::vector<std::string>* Filtered;
  std::unique_ptr<TSqliteConnection> Conn;
  std::unique_ptr<TSqliteRecordSet> Rs;
};

TempDb* RecordSetFetch::Db = nullptr;
std::vector<std::string>* RecordSetFetch::All = nullptr;
std::vector<std::string>* RecordSetFetch::Filtered = nullptr;

TEST_F(RecordSetFetch, FetchAllReadsEveryBlockDuringOpen) {
  Rs->SetProp(prFetchAll, true);
  Rs->Open();
  EXPECT_EQ(Rs->GetRecordCount(), 100000);
  EXPECT_EQ(Rs->FRowsFetched, 100000);
  EXPECT_EQ(Rs->Cmd()->GetCursorState(), csFetched);
  EXPECT_EQ(Rs->ReadAll(), *All);
}

TEST_F(RecordSetFetch, LazyBlocksAsTheReaderMovesOn) {
  Rs->Open();
  EXPECT_EQ(Rs->GetRecordCount(), 25);  // only the first block
  const std::vector<std::string> rows = Rs->ReadAll();
  EXPECT_EQ(rows, *All);
  EXPECT_EQ(Rs->GetRecordCount(), 100000);
  // Record numbers are consecutive over block borders.
  Rs->SetToBegin();
  for (int i = 1; i <= 60; ++i) {
    Rs->GetNextRecord(nullptr);
    ASSERT_EQ(Rs->GetRecordNo(), i);
  }
  // Moving back works over the whole list.
  Rs->SetToEnd();
  Rs->GetPriorRecord(nullptr);
  EXPECT_EQ(Rs->GetRecordNo(), 100000);
}

TEST_F(RecordSetFetch, UniDirectionalKeepsOneBlock) {
  Rs->SetProp(prFetchAll, true);
  Rs->SetProp(prUniDirectional, true);
  Variant fetchAll;
  Rs->GetProp(prFetchAll, fetchAll);
  EXPECT_FALSE(fetchAll.AsBoolean());  // forward-only forces FetchAll off
  Rs->Open();
  const std::vector<std::string> rows = Rs->ReadAll();
  EXPECT_EQ(rows, *All);
  EXPECT_EQ(Rs->MaxChainBlocks, 1u);
  size_t chain = 0;
  for (TBlockHeader* b = Rs->BlockMan.FirstBlock; b != nullptr; b = b->Next) ++chain;
  EXPECT_EQ(chain, 1u);
  // Moving back only sets BOF.
  Rs->GetPriorRecord(nullptr);
  EXPECT_TRUE(Rs->Bof());
}

TEST_F(RecordSetFetch, FilteredLazyAndFetchAll) {
  for (bool fetchAll : {false, true}) {
    SCOPED_TRACE(fetchAll ? "FetchAll" : "lazy");
    SetUp();
    FilterOnV3();
    Rs->SetProp(prFetchAll, fetchAll);
    Rs->Open();
    const std::vector<std::string> rows = Rs->ReadAll();
    EXPECT_EQ(rows, *Filtered);
    EXPECT_EQ(Rs->GetRecordCount(), static_cast<int32_t>(Filtered->size()));
    Rs->SetToBegin();
    for (int i = 1; i <= 40; ++i) {
      Rs->GetNextRecord(nullptr);
      ASSERT_EQ(Rs->GetRecordNo(), i);
    }
  }
}

TEST_F(RecordSetFetch, FilteredUniDirectional) {
  FilterOnV3();
  Rs->SetProp(prUniDirectional, true);
  Rs->Open();
  EXPECT_EQ(Rs->ReadAll(), *Filtered);
  EXPECT_EQ(Rs->MaxChainBlocks, 1u);
}

TEST_F(RecordSetFetch, EmptyResultFreesTheBlock) {
  Rs->SetSQL(u"SELECT id, name, v FROM big WHERE id < 0");
  Rs->Open();
  EXPECT_EQ(Rs->GetRecordCount(), 0);
  EXPECT_EQ(Rs->FetchEnds, 1);
  EXPECT_EQ(Rs->BlockMan.FirstBlock, nullptr);
  EXPECT_EQ(Rs->FFetchBuffer, nullptr);
  EXPECT_TRUE(Rs->ReadAll().empty());
}

TEST_F(RecordSetFetch, ShortBlockStopsCounting) {
  Rs->SetSQL(u"SELECT id, name, v FROM big WHERE id <= 30 ORDER BY id");
  Rs->Open();
  EXPECT_FALSE(Rs->FNoCountData);
  Rs->ReadAll();
  EXPECT_TRUE(Rs->FNoCountData);  // the second block came back with 5 of 25 rows
  EXPECT_EQ(Rs->GetRecordCount(), 30);
}

// The items a short block did not fill serve the records added afterwards
// (no new block), and the block goes once its last record is removed, with
// or without records added; also when the records hold heap strings, which
// the unfilled items never held.
TEST_F(RecordSetFetch, ShortBlockTailServesAddedRecords) {
  const struct {
    int added;
    bool fetchAll;
    bool heapText;
  } cases[] = {{0, false, false}, {0, true, false}, {1, false, false}, {1, true, false}, {20, false, false},
               {20, true, false}, {0, true, true},   {1, false, true},  {20, true, true}};
  for (const auto& c : cases) {
    const int added = c.added;
    const bool fetchAll = c.fetchAll;
    SCOPED_TRACE(std::string(fetchAll ? "FetchAll" : "lazy") + ", added " + std::to_string(added) +
                 (c.heapText ? ", heap text" : ""));
    TearDown();
    SetUp();
    Rs->HeapText = c.heapText;
    Rs->SetProp(prFetchAll, fetchAll);
    Rs->SetSQL(c.heapText ? u"SELECT id, txt FROM wide WHERE id <= 5 ORDER BY id"
                          : u"SELECT id, name, v FROM big WHERE id <= 5 ORDER BY id");
    Rs->Open();
    std::vector<std::string> expected = Rs->ReadAll();
    Rs->FCachedUpdates = true;  // changes stay in memory
    Rs->FLocalUpdate = true;
    ASSERT_EQ(expected.size(), 5u);
    TBlockHeader* block = Rs->BlockMan.FirstBlock;
    ASSERT_NE(block, nullptr);
    const int itemCount = block->ItemCount;
    EXPECT_EQ(itemCount, 25);
    void* rec = Rs->AllocRecBuf();
    Rs->SetToBegin();
    Rs->GetNextRecord(rec);
    for (int i = 0; i < added; ++i) {
      Rs->AddRefComplexFields(rec);  // each added record holds the values too
      Rs->AppendRecord(rec);
      expected.push_back(expected.front());
    }
    Rs->FreeRecBuf(rec);
    EXPECT_EQ(Rs->BlockMan.FirstBlock, block);
    // (Packed fields are copied out before they are compared.)
    const TBlockHeader* const next = block->Next;
    const int used = block->UsedItems;
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(used, 5 + added);
    std::vector<std::string> rows;
    rec = Rs->AllocRecBuf();
    for (TItemHeader* item = Rs->FirstItem; item != nullptr; item = item->Next) {
      EXPECT_EQ(Rs->BlockMan.BlockOf(item), block);
      Rs->BlockMan.GetRecord(item, rec);
      rows.push_back(Rs->RowText(rec));
    }
    Rs->FreeRecBuf(rec);
    EXPECT_EQ(rows, expected);
    while (Rs->FirstItem != nullptr) {
      Rs->CurrentItem = Rs->FirstItem;
      Rs->RemoveRecord();
    }
    EXPECT_EQ(Rs->BlockMan.FirstBlock, nullptr);
    EXPECT_EQ(Rs->BlockMan.FirstFree, nullptr);
  }
}

TEST_F(RecordSetFetch, FailingBlockRestoresTheList) {
  Rs->FailAtBlock = 2;
  Rs->Open();
  std::vector<std::string> rows;
  void* rec = Rs->AllocRecBuf();
  EXPECT_THROW(
      {
        for (;;) {
          Rs->GetNextRecord(rec);
          if (Rs->Eof()) break;
          rows.push_back(Rs->RowText(rec));
        }
      },
      Exception);
  Rs->FreeRecBuf(rec);
  EXPECT_EQ(rows.size(), 50u);
  EXPECT_EQ(Rs->GetRecordCount(), 50);
  int n = 0;
  for (TItemHeader* i = Rs->GetFirstItem(); i != nullptr; i = i->Next) ++n;
  EXPECT_EQ(n, 50);
  const int32_t lastOrder = Rs->GetLastItem()->Order;  // a packed field: read by value
  EXPECT_EQ(lastOrder, 50);
  // Reading on fetches the block again.
  Rs->FailAtBlock = -1;
  EXPECT_EQ(Rs->ReadAll(), *All);
}

// A row given up part way (the fill fails after a heap string was put into
// it) is released with the rows before it, whether the block was new or a
// forward-only record set's reused one; reading on continues after the rows
// the failed block had consumed. The leak checker sees a value not released.
TEST_F(RecordSetFetch, FailingRowReleasesItsValues) {
  // Rows in failure messages: "id|" and the length of the text.
  const auto brief = [](const std::vector<std::string>& rows) {
    std::string out;
    for (const std::string& r : rows) out += r.substr(0, r.find('|')) + "|" + std::to_string(r.size() - r.find('|') - 1) + " ";
    return out;
  };
  std::vector<std::string> wide;
  for (int id = 1; id <= 60; ++id) wide.push_back(std::to_string(id) + "|t" + std::to_string(id) + std::string(3000, '0'));
  const struct {
    bool uniDirectional;
    int failAtRow;
  } cases[] = {{false, 3}, {false, 30}, {true, 3}, {true, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uniDirectional ? "forward-only" : "lazy") + ", row " + std::to_string(c.failAtRow));
    TearDown();
    SetUp();
    Rs->HeapText = true;
    Rs->SetProp(prUniDirectional, c.uniDirectional);
    Rs->SetSQL(u"SELECT id, txt FROM wide ORDER BY id");
    Rs->FailAtRow = c.failAtRow;
    std::vector<std::string> rows;
    const auto readOn = [&] {
      for (;;) {
        Rs->GetNextRecord(nullptr);
        if (Rs->Eof()) break;
        rows.push_back(Rs->RowText(Rs->ItemRecord(Rs->GetCurrentItem())));
      }
    };
    EXPECT_THROW(
        {
          Rs->Open();
          readOn();
        },
        Exception);
    const int before = c.failAtRow / 25 * 25;  // rows of the blocks before the failing one
    EXPECT_EQ(rows.size(), size_t(before));
    if (!c.uniDirectional) {
      EXPECT_EQ(Rs->GetRecordCount(), before);
      int n = 0;
      for (TItemHeader* i = Rs->GetFirstItem(); i != nullptr; i = i->Next) ++n;
      EXPECT_EQ(n, before);
    }
    Rs->FailAtRow = -1;
    if (before == 0) {
      // The first block failed: the open failed with it.
      Rs->Close();
      Rs->Open();
    }
    readOn();
    std::vector<std::string> expected(wide.begin(), wide.begin() + before);
    expected.insert(expected.end(), wide.begin() + (before == 0 ? 0 : c.failAtRow), wide.end());
    EXPECT_TRUE(rows == expected) << brief(rows) << "\n" << brief(expected);
    Rs->Close();
  }
}

// A record changed and then reverted in a forward-only record set gets its
// values back from the copy kept in a free item of the same block (here the
// item of a removed record), whose slots still show them when the block is
// filled again: only the record releases them (a second release is a use
// after free).
TEST_F(RecordSetFetch, RevertedRecordInAReusedBlock) {
  Rs->HeapText = true;
  Rs->SetProp(prUniDirectional, true);
  Rs->SetSQL(u"SELECT id, txt FROM wide ORDER BY id");
  Rs->Open();
  void* rec = Rs->AllocRecBuf();
  std::vector<std::string> rows;
  Rs->GetNextRecord(rec);
  rows.push_back(Rs->RowText(rec));
  Rs->GetNextRecord(nullptr);
  Rs->RemoveRecord();  // record 2: its item goes back to the free list
  Rs->SetCachedUpdates(true);  // changes are kept, with their old values
  Rs->GetRecord(rec);
  rows.push_back(Rs->RowText(rec));
  ASSERT_EQ(rows.back().substr(0, 4), "3|t3");
  Rs->EditRecord(rec);
  Rs->PutField(Rs->Fields().Items(1), rec, u"changed");
  Rs->PostRecord(rec);  // the copy of the old values takes the free item
  EXPECT_EQ(Rs->RowText(Rs->ItemRecord(Rs->GetCurrentItem())), "3|changed");
  Rs->RevertRecord();
  EXPECT_EQ(Rs->RowText(Rs->ItemRecord(Rs->GetCurrentItem())), rows.back());
  for (;;) {
    Rs->GetNextRecord(rec);
    if (Rs->Eof()) break;
    rows.push_back(Rs->RowText(rec));
  }
  Rs->FreeRecBuf(rec);
  ASSERT_EQ(rows.size(), 59u);
  EXPECT_EQ(rows[2].substr(0, 4), "4|t4");
  EXPECT_EQ(rows[58], "60|t60" + std::string(3000, '0'));
  Rs->Close();
}

TEST_F(RecordSetFetch, BreakAndCancel) {
  Rs->Open();
  Rs->BreakFetch();
  try {
    Rs->ReadAll();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Query opening was canceled during data fetching");
  }
  // A cancelling before-fetch handler ends FetchAll and marks the cursor
  // fetched.
  SetUp();
  struct Canceller {
    int Calls = 0;
    void OnBefore(bool& cancel) { cancel = ++Calls > 3; }
  } canceller;
  Rs->FOnBeforeFetch = TBeforeFetchProc::Bind<&Canceller::OnBefore>(&canceller);
  Rs->SetProp(prFetchAll, true);
  Rs->Open();
  EXPECT_EQ(Rs->GetRecordCount(), 75);
  EXPECT_EQ(Rs->Cmd()->GetCursorState(), csFetched);
}

TEST_F(RecordSetFetch, FetchRowsRange) {
  EXPECT_THROW(Rs->SetProp(prFetchRows, int32_t(0)), Exception);
  EXPECT_THROW(Rs->SetProp(prFetchRows, int32_t(65536)), Exception);
  Rs->SetProp(prFetchRows, int32_t(65535));
  EXPECT_EQ(Rs->FetchRows(), 65535);
}

TEST_F(RecordSetFetch, UniDirectionalDeleteOfLastRecordFetchesNextBlock) {
  Conn->Exec("CREATE TEMP TABLE small AS SELECT id FROM big WHERE id <= 60");
  Rs->SetSQL(u"SELECT id FROM small ORDER BY id");
  Rs->SetProp(prUniDirectional, true);
  Rs->Open();
  for (int i = 0; i < 25; ++i) Rs->GetNextRecord(nullptr);
  ASSERT_EQ(Rs->RowText(Rs->ItemRecord(Rs->GetCurrentItem())), "25");
  Rs->DeleteRecord();
  ASSERT_NE(Rs->GetCurrentItem(), nullptr);
  EXPECT_EQ(Rs->RowText(Rs->ItemRecord(Rs->GetCurrentItem())), "26");
}

}  // namespace
}  // namespace jvo::test
