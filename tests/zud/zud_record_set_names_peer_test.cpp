// Field names of results from the loopback test server: equal column names
// made unique the same way on every run of a command (the fields kept from
// the last run included, also of a wide result), and the widest description
// the protocol allows, 65,534 columns of one name, read in bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zud/mssql_connection.h"
#include "zud/zud_record_set.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

std::vector<String> NamesOf(TTDS7RecordSet& rs) {
  std::vector<String> names;
  for (TFieldDesc* f : rs.Fields()) names.push_back(f->FName);
  return names;
}

class ZudRecordSetNamesPeer : public ::testing::Test {
 protected:
  static constexpr int kWidest = 65534;
  void SetUp() override {
    ASSERT_GT(Srv.Port(), 0) << Srv.Banner();
    C = Srv.Connect();
  }
  std::unique_ptr<TTDS7RecordSet> NewRecordSet(const String& sql) {
    auto rs = std::make_unique<TTDS7RecordSet>();
    rs->SetConnection(C.get());
    rs->SetSQL(sql);
    return rs;
  }

  test::TPeerServer Srv{{"--fault", "kind=columns,size=65534,name=c,match=/*named*/", "--fault",
                         "kind=columns,size=65534,name=,match=/*nameless*/", "--fault",
                         "kind=columns,size=8192,name=c,count=3,match=/*wide*/"}};
  std::unique_ptr<TMSSQLConnection> C;
};

// The same statement run again on one record set takes its fields back
// (the same objects) with the names the first run gave them.
TEST_F(ZudRecordSetNamesPeer, EqualNamesAreMadeUniqueAlikeOnEveryRun) {
  auto rs = NewRecordSet(u"SELECT 1 AS a, 2 AS a, 3 AS A_1, 4 AS b, 5 AS B");
  const std::vector<String> names = {u"a", u"a_2", u"A_1", u"b", u"B_1"};
  std::vector<TFieldDesc*> first;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    rs->Open();
    EXPECT_EQ(NamesOf(*rs), names);
    std::vector<TFieldDesc*> fields(rs->Fields().begin(), rs->Fields().end());
    if (run == 0)
      first = fields;
    else
      EXPECT_EQ(fields, first) << "the fields were made again";
    std::vector<bool> reserved;
    for (TFieldDesc* f : fields) reserved.push_back(f->FReserved);
    EXPECT_EQ(reserved, (std::vector<bool>{true, true, false, true, true}));
    rs->Close();
  }
  // Another statement on the same record set names its own fields.
  rs->SetSQL(u"SELECT 1 AS b, 2 AS b");
  rs->Open();
  EXPECT_EQ(NamesOf(*rs), (std::vector<String>{u"b", u"b_1"}));
  rs->Close();
}

// A wide result (8,192 columns of one name) opened three times on one
// record set: each run gives back the first run's fields, in their order,
// with the names it gave them, and reads the row.
TEST_F(ZudRecordSetNamesPeer, AWideResultKeepsItsFieldsAndNamesRunAfterRun) {
  constexpr int kColumns = 8192;
  auto rs = NewRecordSet(u"SELECT 1 /*wide*/");
  std::vector<TFieldDesc*> first;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    rs->Open();
    ASSERT_EQ(rs->Fields().Count(), kColumns);
    std::vector<TFieldDesc*> fields(rs->Fields().begin(), rs->Fields().end());
    if (run == 0)
      first = fields;
    else
      ASSERT_EQ(fields, first) << "the fields were made again or moved";
    EXPECT_EQ(fields[0]->FName, u"c");
    for (int i = 1; i < kColumns; ++i)
      if (fields[size_t(i)]->FName != u"c_" + IntToStr(i))
        FAIL() << i << ": " << StringToUtf8(fields[size_t(i)]->FName);
    void* rec = rs->AllocRecBuf();
    rs->SetToBegin();
    rs->GetNextRecord(rec);
    ASSERT_FALSE(rs->Eof());
    for (int i : {0, kColumns / 2, kColumns - 1}) {
      Variant v;
      rs->GetFieldAsVariant(fields[size_t(i)], rec, v);
      EXPECT_EQ(v.AsInteger(), 0) << i;
    }
    rs->GetNextRecord(rec);
    EXPECT_TRUE(rs->Eof());
    rs->FreeRecBuf(rec);
    rs->Close();
  }
}

// 65,534 columns of one name (and of none) with one row: every field gets a
// name of its own and the row is read. Naming them once compared each new
// name with every field, minutes of CPU; the bound leaves room for a busy
// machine and the sanitizer build many times over.
TEST_F(ZudRecordSetNamesPeer, TheWidestDescriptionIsReadInBoundedTime) {
  for (const char* tag : {"named", "nameless"}) {
    SCOPED_TRACE(tag);
    const String prefix = std::string(tag) == "named" ? String(u"c") : String();
    auto rs = NewRecordSet(Utf8ToString("SELECT 1 /*" + std::string(tag) + "*/"));
    const auto start = std::chrono::steady_clock::now();
    rs->Open();
    ASSERT_EQ(rs->Fields().Count(), kWidest);
    void* rec = rs->AllocRecBuf();
    rs->SetToBegin();
    rs->GetNextRecord(rec);
    ASSERT_FALSE(rs->Eof());
    Variant last;
    rs->GetFieldAsVariant(rs->Fields().Items(kWidest - 1), rec, last);
    rs->GetNextRecord(rec);
    EXPECT_TRUE(rs->Eof());
    rs->FreeRecBuf(rec);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 120.0);
    EXPECT_EQ(last.AsInteger(), 0);
    EXPECT_EQ(rs->Fields().Items(0)->FName, prefix.empty() ? String(u"_0") : prefix);
    for (int i = 1; i < kWidest; ++i)
      if (rs->Fields().Items(i)->FName != prefix + u"_" + IntToStr(i))
        FAIL() << i << ": " << StringToUtf8(rs->Fields().Items(i)->FName);
    rs->Close();
  }
}

}  // namespace
}  // namespace jvo
