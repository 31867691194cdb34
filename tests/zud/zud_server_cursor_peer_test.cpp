// Server cursors of a ZUD command against the loopback test server
// (testserver/, Python): a keyset and a dynamic cursor are opened through
// sp_cursoropen, scrolled forward, backward and to absolute rows with
// sp_cursorfetch, asked for their position and row count, and change a row
// through sp_cursor; a plain query then sees the change.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "login_fixture.h"
#include "zud_fixture.h"
#include "rtl/utf8.h"
#include "support/peers.h"
#include "zud/mssql_connection.h"
#include "zud/zud_command.h"
#include "zud/zud_record_set.h"
#include "zud/zud_server_cursor.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

// Ids: the id (first column) of each row; the last column is ROWSTAT.
std::vector<int> Ids(const std::vector<std::vector<Variant>>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.at(0).AsInteger());
  return out;
}

TEST(ZudServerCursorPeer, OptionWordsAndGrantedTypes) {
  EXPECT_EQ(CursorScrollOpt(ctKeyset), 0x00018001u);
  EXPECT_EQ(CursorCcOpt(ctKeyset), 0x0004C004u);
  EXPECT_EQ(CursorScrollOpt(ctDynamic), 0x00038002u);
  EXPECT_EQ(CursorScrollOpt(ctStatic), 0x00088008u);
  EXPECT_EQ(CursorScrollOpt(ctDefaultResultSet), 0u);
  EXPECT_EQ(GrantedCursorType(0x1), ctKeyset);  // a dynamic request granted as keyset
  EXPECT_EQ(GrantedCursorType(0x2), ctDynamic);
  EXPECT_EQ(GrantedCursorType(0x8), ctStatic);
  EXPECT_THROW(GrantedCursorType(0x4), Exception);
}

TEST(ZudServerCursorPeer, KeysetAndDynamicCursorsScrollAndUpdateARow) {
  JVO_REQUIRE_PYTHON();
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  c->ExecuteSQL(u"CREATE TABLE t (id int PRIMARY KEY, v nvarchar(20))");
  c->ExecuteSQL(u"INSERT INTO t VALUES (1, N'a'), (2, N'b'), (3, N'c'), (4, N'd'), (5, N'e')");

  const struct {
    TMSCursorType Type;
    const char16_t* NewValue;
  } cases[] = {{ctKeyset, u"keyset"}, {ctDynamic, u"dynamic"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(int(k.Type));
    TTDS7Command cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(u"SELECT id, v FROM t ORDER BY id");
    cmd.FCursorType = k.Type;
    cmd.Execute();
    ASSERT_TRUE(cmd.FCursorOpen);
    EXPECT_EQ(cmd.FCursorType, k.Type);
    EXPECT_NE(cmd.FCursorHandle, 0);

    int32_t row = 0, n = 1;
    EXPECT_EQ(Ids(TTDSServerCursor::Fetch(cmd, kCursorFetchFirst, row, n)), std::vector<int>{1});
    EXPECT_EQ(Ids(TTDSServerCursor::Fetch(cmd, kCursorFetchNext, row, n)), std::vector<int>{2});
    EXPECT_EQ(Ids(TTDSServerCursor::Fetch(cmd, kCursorFetchNext, row, n)), std::vector<int>{3});
    EXPECT_EQ(Ids(TTDSServerCursor::Fetch(cmd, kCursorFetchPrev, row, n)), std::vector<int>{2});
    row = 5;
    EXPECT_EQ(Ids(TTDSServerCursor::Fetch(cmd, kCursorFetchAbsolute, row, n)), std::vector<int>{5});
    EXPECT_EQ(Ids(TTDSServerCursor::Fetch(cmd, kCursorFetchPrev, row, n)), std::vector<int>{4});
    EXPECT_TRUE(TTDSServerCursor::Fetch(cmd, kCursorFetchNext, row, n).size() == 1);
    EXPECT_TRUE(TTDSServerCursor::Fetch(cmd, kCursorFetchNext, row, n).empty());  // past the last row
    int32_t pos = 0, count = 0;
    TTDSServerCursor::Fetch(cmd, kCursorFetchInfo, pos, count);
    EXPECT_EQ(count, 5);

    // Row 3, changed through the cursor; the block is refreshed and a plain
    // query sees the new value.
    row = 3;
    const auto three = TTDSServerCursor::Fetch(cmd, kCursorFetchAbsolute, row, n);
    ASSERT_EQ(Ids(three), std::vector<int>{3});
    TTDSServerCursor::Update(cmd, u"t", 1, {{u"v", dtWideString, Variant(String(k.NewValue))}});
    TTDSServerCursor::Refresh(cmd, 1);
    const auto again = TTDSServerCursor::Fetch(cmd, kCursorFetchRefresh, row, n);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].at(1).AsString(), k.NewValue);
    cmd.Close();
    EXPECT_FALSE(cmd.FCursorOpen);

    TTDS7RecordSet check;
    check.SetConnection(c.get());
    check.SetSQL(u"SELECT v FROM t WHERE id = 3");
    check.Open();
    void* rec = check.AllocRecBuf();
    check.SetToBegin();
    check.GetNextRecord(rec);
    ASSERT_FALSE(check.GetEOF());
    Variant v;
    check.GetFieldAsVariant(check.Fields().GetItems(0), rec, v);
    check.FreeRecBuf(rec);
    EXPECT_EQ(v.AsString(), k.NewValue);
    check.Close();
  }
}

// A cursor is its session's: after the connection logs in again (a new
// session, which numbers its cursors afresh), a fetch of the old cursor
// fails saying so instead of reading a cursor the new session opened, and
// its close sends nothing; the new session's cursor reads its own rows.
TEST(ZudServerCursorPeer, ACursorOfAnEndedSessionIsNeverUsedOnTheNext) {
  JVO_REQUIRE_PYTHON();
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  c->ExecuteSQL(u"CREATE TABLE tc (id int PRIMARY KEY)");
  c->ExecuteSQL(u"INSERT INTO tc VALUES (1), (2), (3)");
  c->ExecuteSQL(u"CREATE TABLE td (id int PRIMARY KEY)");
  c->ExecuteSQL(u"INSERT INTO td VALUES (7), (8), (9)");
  TTDS7Command old;
  old.SetConnection(c.get());
  old.SetSQL(u"SELECT id FROM tc ORDER BY id");
  old.FCursorType = ctKeyset;
  old.Execute();
  ASSERT_TRUE(old.FCursorOpen);
  int32_t row = 0, n = 1;
  EXPECT_EQ(Ids(TTDSServerCursor::Fetch(old, kCursorFetchFirst, row, n)), std::vector<int>{1});

  c->Disconnect();
  c->Connect(String());
  ASSERT_TRUE(c->GetConnected());
  TTDS7Command now;
  now.SetConnection(c.get());
  now.SetSQL(u"SELECT id FROM td ORDER BY id");
  now.FCursorType = ctKeyset;
  now.Execute();
  ASSERT_TRUE(now.FCursorOpen);
  EXPECT_EQ(now.FCursorHandle, old.FCursorHandle) << "the new session numbers its cursors afresh";

  try {
    TTDSServerCursor::Fetch(old, kCursorFetchNext, row, n);
    ADD_FAILURE() << "the old cursor was fetched";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("opened on a session that has ended"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(old.FCursorOpen);
  old.Close();
  EXPECT_EQ(Ids(TTDSServerCursor::Fetch(now, kCursorFetchFirst, row, n)), std::vector<int>{7});
  EXPECT_EQ(Ids(TTDSServerCursor::Fetch(now, kCursorFetchNext, row, n)), std::vector<int>{8});
  now.Close();
}

}  // namespace
}  // namespace jvo
