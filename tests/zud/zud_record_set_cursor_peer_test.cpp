// Record sets on server cursors against the loopback test server
// (testserver/, Python): keyset, dynamic and static record sets scroll
// forward, backward, to either end and (keyset) to bookmarks, one
// sp_cursorfetch per step; a row is changed, deleted and added through the
// record set (sp_cursor) and read back by scrolling and by a plain query;
// rows deleted by another connection are stepped over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "login_fixture.h"
#include "zud_fixture.h"
#include "support/peers.h"
#include "support/testserver_process.h"
#include "zud/mssql_connection.h"
#include "zud/zud_command.h"
#include "zud/zud_record_set.h"
#include "zud/zud_server_cursor.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

// TCursorReader: a record set on a server cursor of the given type with one
// record buffer; Next / Prior answer the id of the row moved to, -1 at the
// end / the beginning.
struct TCursorReader {
  TCursorReader(TMSSQLConnection* c, TMSCursorType type, const String& sql) {
    Rs.SetConnection(c);
    Rs.SetSQL(sql);
    Rs.SetProp(prMSCursorType, Variant(int32_t(type)));
    Rs.Open();
    Rec = Rs.AllocRecBuf();
  }
  ~TCursorReader() {
    Rs.FreeRecBuf(Rec);
    Rs.Close();
  }
  TTDS7Command& Command() { return *Rs.FTDS7Command; }
  int Id() { return Value(0).AsInteger(); }
  Variant Value(int field) {
    Variant v;
    Rs.GetFieldAsVariant(Rs.Fields().GetItems(field), Rec, v);
    return v;
  }
  int Next() {
    Rs.GetNextRecord(Rec);
    return Rs.GetEOF() ? -1 : Id();
  }
  int Prior() {
    Rs.GetPriorRecord(Rec);
    return Rs.GetBOF() ? -1 : Id();
  }
  // Ids: every id from the beginning.
  std::vector<int> Ids() {
    std::vector<int> out;
    Rs.SetToBegin();
    for (int id = Next(); id != -1; id = Next()) out.push_back(id);
    return out;
  }

  TTDS7RecordSet Rs;
  void* Rec = nullptr;
};

// Query: the rows of a plain query, each row's values joined by commas.
std::vector<std::string> Query(TMSSQLConnection* c, const String& sql) {
  TTDS7RecordSet rs;
  rs.SetConnection(c);
  rs.SetSQL(sql);
  rs.Open();
  void* rec = rs.AllocRecBuf();
  std::vector<std::string> out;
  rs.SetToBegin();
  for (rs.GetNextRecord(rec); !rs.GetEOF(); rs.GetNextRecord(rec)) {
    std::string line;
    for (int i = 0; i < rs.Fields().Count(); ++i) {
      Variant v;
      rs.GetFieldAsVariant(rs.Fields().GetItems(i), rec, v);
      line += (i ? "," : "") + test::Show(v, false);
    }
    out.push_back(line);
  }
  rs.FreeRecBuf(rec);
  rs.Close();
  return out;
}

class ZudRecordSetCursorPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    JVO_REQUIRE_PYTHON();
    Srv = std::make_unique<test::TPeerServer>();
    ASSERT_GT(Srv->Port(), 0);
    C = Srv->Connect();
    C->ExecuteSQL(u"CREATE TABLE t (id int PRIMARY KEY, v nvarchar(20))");
    C->ExecuteSQL(u"INSERT INTO t VALUES (1, N'a'), (2, N'b'), (3, N'c'), (4, N'd'), (5, N'e')");
  }

  std::unique_ptr<test::TPeerServer> Srv;
  std::unique_ptr<TMSSQLConnection> C;
};

TEST_F(ZudRecordSetCursorPeer, ScrollsForwardBackwardAndToBothEnds) {
  // An updatable base-table record set scrolls as a dynamic cursor.
  const struct {
    TMSCursorType Requested, Granted;
  } cases[] = {{ctKeyset, ctKeyset}, {ctDynamic, ctDynamic}, {ctStatic, ctStatic}, {ctBaseTable, ctDynamic}};
  for (const auto& k : cases) {
    const TMSCursorType type = k.Granted;
    SCOPED_TRACE(int(k.Requested));
    TCursorReader r(C.get(), k.Requested, u"SELECT id, v FROM t ORDER BY id");
    ASSERT_TRUE(r.Command().FCursorOpen);
    EXPECT_EQ(r.Command().FCursorType, type);
    EXPECT_EQ(r.Rs.GetEffectiveCursorType(), type);
    EXPECT_TRUE(r.Rs.IsServerCursor());
    // The cursor's row status column is no field.
    EXPECT_EQ(r.Rs.Fields().Count(), 2);
    EXPECT_EQ(r.Rs.GetRecordCount(), type == ctDynamic ? -1 : 5);

    r.Rs.SetToBegin();
    EXPECT_EQ(r.Next(), 1);
    EXPECT_EQ(String(r.Value(1).AsString()), u"a");
    EXPECT_EQ(r.Next(), 2);
    EXPECT_EQ(r.Next(), 3);
    EXPECT_EQ(r.Prior(), 2);
    EXPECT_EQ(r.Prior(), 1);
    EXPECT_EQ(r.Prior(), -1);
    EXPECT_EQ(r.Next(), 1);
    // On past the last row and back again: no row twice, none left out.
    std::vector<int> forward, backward;
    for (int id = r.Next(); id != -1; id = r.Next()) forward.push_back(id);
    EXPECT_EQ(forward, (std::vector<int>{2, 3, 4, 5}));
    for (int id = r.Prior(); id != -1; id = r.Prior()) backward.push_back(id);
    EXPECT_EQ(backward, (std::vector<int>{5, 4, 3, 2, 1}));
    r.Rs.SetToEnd();
    EXPECT_EQ(r.Prior(), 5);
    EXPECT_EQ(r.Prior(), 4);
    r.Rs.SetToBegin();
    EXPECT_EQ(r.Next(), 1);
  }
}

// Fetches: the sp_cursorfetch requests the server saw, as "type:rownum".
std::vector<std::string> Fetches(const test::TPeerServer& srv) {
  std::vector<std::string> out;
  for (const std::string& line : srv.Events("cursor"))
    if (test::JsonString(line, "event") == "fetch")
      out.push_back(std::to_string(test::JsonNumber(line, "fetchtype")) + ":" +
                    std::to_string(test::JsonNumber(line, "rownum")));
  return out;
}

TEST(ZudRecordSetCursorRequests, OneFetchPerStepWithTheServersFetchTypes) {
  JVO_REQUIRE_PYTHON();
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  c->ExecuteSQL(u"CREATE TABLE t (id int PRIMARY KEY, v nvarchar(20))");
  c->ExecuteSQL(u"INSERT INTO t VALUES (1, N'a'), (2, N'b'), (3, N'c'), (4, N'd'), (5, N'e')");
  {
    // Keyset: absolute row numbers (ABSOLUTE 0x10); the last row after the
    // row count (INFO 0x100).
    TCursorReader r(c.get(), ctKeyset, u"SELECT id, v FROM t ORDER BY id");
    EXPECT_EQ(r.Next(), 1);  // fetched by the open
    EXPECT_EQ(r.Next(), 2);
    EXPECT_EQ(r.Next(), 3);
    EXPECT_EQ(r.Prior(), 2);
    r.Rs.SetToEnd();
    EXPECT_EQ(r.Prior(), 5);
    EXPECT_EQ(Fetches(srv), (std::vector<std::string>{"16:1", "16:2", "16:3", "16:2", "256:0", "16:5"}));
  }
  {
    // Dynamic: RELATIVE 1 first, then NEXT and PREV; before the first row
    // NEXT puts the cursor back on it.
    const size_t before = Fetches(srv).size();
    TCursorReader r(c.get(), ctDynamic, u"SELECT id, v FROM t ORDER BY id");
    EXPECT_EQ(r.Next(), 1);
    EXPECT_EQ(r.Next(), 2);
    EXPECT_EQ(r.Prior(), 1);
    EXPECT_EQ(r.Prior(), -1);
    EXPECT_EQ(r.Next(), 1);
    EXPECT_EQ(r.Next(), 2);
    const auto all = Fetches(srv);
    EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()),
              (std::vector<std::string>{"32:1", "2:0", "4:0", "4:0", "2:0", "2:0"}));
  }
}

TEST(ZudRecordSetCursorRequests, AnUpdateSendsTheChangedColumnAndTheBlobs) {
  JVO_REQUIRE_PYTHON();
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  c->ExecuteSQL(u"CREATE TABLE w (id int PRIMARY KEY, a int, b nvarchar(10), m nvarchar(max), d int)");
  c->ExecuteSQL(u"INSERT INTO w VALUES (1, 10, N'x', N'long', 4)");
  {
    TCursorReader r(c.get(), ctKeyset, u"SELECT id, a, b, m, d FROM w");
    ASSERT_EQ(r.Next(), 1);
    r.Rs.PutFieldAsVariant(r.Rs.Fields().GetItems(2), r.Rec, Variant(String(u"y")));
    r.Rs.PostRecord(r.Rec);
  }
  std::string update;
  for (const std::string& line : srv.Events("rpc"))
    if (test::JsonNumber(line, "procid") == 1) update = line;
  ASSERT_FALSE(update.empty());
  // CursorHandle, optype 33 (SETPOSITION | UPDATE), rownum 1, the table,
  // then the changed column b and the blob column m, by name.
  EXPECT_NE(update.find("\"value\": 33"), std::string::npos) << update;
  size_t named = 0;
  for (const char* name : {"\"name\": \"@b\"", "\"name\": \"@m\"", "\"name\": \"@a\"", "\"name\": \"@d\""})
    named += update.find(name) != std::string::npos ? 1 : 0;
  EXPECT_NE(update.find("\"name\": \"@b\""), std::string::npos) << update;
  EXPECT_NE(update.find("\"name\": \"@m\""), std::string::npos) << update;
  EXPECT_EQ(named, 2u) << update;
  EXPECT_EQ(Query(c.get(), u"SELECT id, a, b, m, d FROM w"), (std::vector<std::string>{"1,10,y,long,4"}));
}

TEST_F(ZudRecordSetCursorPeer, KeysetBookmarksAreRowNumbers) {
  for (TMSCursorType type : {ctKeyset, ctStatic}) {
    SCOPED_TRACE(int(type));
    TCursorReader r(C.get(), type, u"SELECT id, v FROM t ORDER BY id");
    r.Rs.SetToBegin();
    r.Next();
    EXPECT_EQ(r.Next(), 2);
    EXPECT_EQ(r.Rs.GetRecordNo(), 2);
    TRecBookmark two{}, four{};
    r.Rs.GetBookmark(&two);
    r.Next();
    EXPECT_EQ(r.Next(), 4);
    r.Rs.GetBookmark(&four);
    EXPECT_EQ(r.Rs.CompareBookmarks(&two, &four), -1);
    EXPECT_EQ(r.Rs.CompareBookmarks(&four, &two), 1);
    EXPECT_EQ(r.Rs.CompareBookmarks(&two, nullptr), -1);
    EXPECT_EQ(r.Rs.CompareBookmarks(nullptr, &two), 1);
    r.Next();
    // Going to a bookmark fetches its row (absolute row 2) again.
    r.Rs.SetToBookmark(&two);
    r.Rs.GetRecord(r.Rec);
    EXPECT_EQ(r.Id(), 2);
    EXPECT_EQ(r.Next(), 3);
    EXPECT_EQ(r.Prior(), 2);
    // Reopening runs the statement again on a new cursor.
    const int32_t handle = r.Command().FCursorHandle;
    r.Rs.Reopen();
    EXPECT_NE(r.Command().FCursorHandle, handle);
    EXPECT_EQ(r.Ids(), (std::vector<int>{1, 2, 3, 4, 5}));
  }
}

TEST_F(ZudRecordSetCursorPeer, ChangesGoThroughTheCursor) {
  const struct {
    TMSCursorType Type;
    const char16_t* Value;
    std::vector<std::string> After;
  } cases[] = {{ctKeyset, u"keyset", {"1,a", "2,b", "3,keyset", "5,e", "6,new"}},
               {ctDynamic, u"dynamic", {"1,a", "2,b", "3,dynamic", "5,e", "6,new"}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(int(k.Type));
    C->ExecuteSQL(u"DELETE FROM t");
    C->ExecuteSQL(u"INSERT INTO t VALUES (1, N'a'), (2, N'b'), (3, N'c'), (4, N'd'), (5, N'e')");
    {
      TCursorReader r(C.get(), k.Type, u"SELECT id, v FROM t ORDER BY id");
      r.Rs.SetToBegin();
      r.Next();
      r.Next();
      ASSERT_EQ(r.Next(), 3);
      // Update of row 3: sp_cursor UPDATE of the fetched row with the one
      // changed column.
      r.Rs.PutFieldAsVariant(r.Rs.Fields().GetItems(1), r.Rec, Variant(String(k.Value)));
      r.Rs.PostRecord(r.Rec);
      EXPECT_EQ(Query(C.get(), u"SELECT v FROM t WHERE id = 3"),
                (std::vector<std::string>{test::Show(Variant(String(k.Value)), false)}));
      // Fetched again from the server, the row has the new value.
      EXPECT_EQ(r.Next(), 4);
      EXPECT_EQ(r.Prior(), 3);
      EXPECT_EQ(String(r.Value(1).AsString()), k.Value);

      // Delete of row 4: the next row becomes current.
      EXPECT_EQ(r.Next(), 4);
      r.Rs.DeleteRecord();
      r.Rs.GetRecord(r.Rec);
      EXPECT_EQ(r.Id(), 5);
      EXPECT_EQ(r.Ids(), (std::vector<int>{1, 2, 3, 5}));

      // Insert: sp_cursor INSERT with the values set.
      void* rec = r.Rs.AllocRecBuf();
      r.Rs.InitRecord(rec);
      r.Rs.PutFieldAsVariant(r.Rs.Fields().GetItems(0), rec, Variant(int32_t(6)));
      r.Rs.PutFieldAsVariant(r.Rs.Fields().GetItems(1), rec, Variant(String(u"new")));
      r.Rs.InsertRecord(rec);
      r.Rs.FreeRecBuf(rec);
    }
    EXPECT_EQ(Query(C.get(), u"SELECT id, v FROM t ORDER BY id"), k.After);
  }
}

TEST_F(ZudRecordSetCursorPeer, ADeleteOnTheLastRowMovesBack) {
  TCursorReader r(C.get(), ctKeyset, u"SELECT id, v FROM t ORDER BY id");
  r.Rs.SetToEnd();
  ASSERT_EQ(r.Prior(), 5);
  r.Rs.DeleteRecord();
  r.Rs.GetRecord(r.Rec);
  EXPECT_EQ(r.Id(), 4);
  EXPECT_EQ(r.Ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ZudRecordSetCursorPeer, RowsDeletedByAnotherConnectionAreSteppedOver) {
  for (TMSCursorType type : {ctKeyset, ctDynamic}) {
    SCOPED_TRACE(int(type));
    C->ExecuteSQL(u"DELETE FROM t");
    C->ExecuteSQL(u"INSERT INTO t VALUES (1, N'a'), (2, N'b'), (3, N'c'), (4, N'd'), (5, N'e')");
    TCursorReader r(C.get(), type, u"SELECT id, v FROM t ORDER BY id");
    r.Rs.SetToBegin();
    EXPECT_EQ(r.Next(), 1);
    auto other = Srv->Connect();
    other->ExecuteSQL(u"DELETE FROM t WHERE id IN (2, 3)");
    other->Disconnect();
    EXPECT_EQ(r.Next(), 4);
    EXPECT_EQ(r.Prior(), 1);
    EXPECT_EQ(r.Ids(), (std::vector<int>{1, 4, 5}));
  }
}

TEST_F(ZudRecordSetCursorPeer, APreparedStatementReadsItsRowsWithoutACursor) {
  // A prepared statement runs through sp_execute, which opens no cursor:
  // its rows are read as a default result set, none is hidden.
  TTDS7RecordSet rs;
  rs.SetConnection(C.get());
  rs.SetSQL(u"SELECT id, v FROM t ORDER BY id");
  rs.SetProp(prMSCursorType, Variant(int32_t(ctKeyset)));
  rs.Prepare();
  rs.Open();
  EXPECT_FALSE(rs.FTDS7Command->FCursorOpen);
  EXPECT_FALSE(rs.IsServerCursor());
  void* rec = rs.AllocRecBuf();
  std::vector<int> ids;
  rs.SetToBegin();
  for (rs.GetNextRecord(rec); !rs.GetEOF(); rs.GetNextRecord(rec)) {
    Variant v;
    rs.GetFieldAsVariant(rs.Fields().GetItems(0), rec, v);
    ids.push_back(v.AsInteger());
  }
  rs.FreeRecBuf(rec);
  rs.Close();
  rs.UnPrepare();
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(ZudRecordSetCursorPeer, AReadOnlyCursorRefusesChanges) {
  // A static cursor is read only: the server's error comes back and the
  // held row keeps its value.
  TCursorReader r(C.get(), ctStatic, u"SELECT id, v FROM t ORDER BY id");
  r.Rs.SetToBegin();
  ASSERT_EQ(r.Next(), 1);
  r.Rs.PutFieldAsVariant(r.Rs.Fields().GetItems(1), r.Rec, Variant(String(u"x")));
  EXPECT_NE(test::Message([&] { r.Rs.PostRecord(r.Rec); }).find("not updatable"), std::string::npos);
  r.Rs.GetRecord(r.Rec);
  EXPECT_EQ(String(r.Value(1).AsString()), u"a");
  EXPECT_EQ(Query(C.get(), u"SELECT v FROM t WHERE id = 1"), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace jvo
