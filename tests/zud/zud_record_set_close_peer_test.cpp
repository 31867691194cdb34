// Closing a ZUD record set whose batch runs more statements after its
// SELECT, against the loopback test server: the record set reads rows block
// by block (not everything at open), part of the rows or none are read, then
// it is closed. The close must end (the rest of the response is dropped, an
// attention acknowledged) and the next request on the same connection must
// see its own response. A forward-only read of long values holds a few
// rows at a time. A missing peer fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "memdata/blob.h"
#include "support/testserver_process.h"
#include "zud/mssql_connection.h"
#include "zud/zud_command.h"
#include "zud/zud_link.h"
#include "zud/zud_record_set.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

std::unique_ptr<TTDS7RecordSet> CloseNewRecordSet(TMSSQLConnection& C, const String& SQL) {
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(&C);
  rs->SetSQL(SQL);
  return rs;
}

// ReadInts: up to max records of the first (integer) field, "1/2/3".
std::string CloseReadInts(TTDS7RecordSet& Rs, int max = 1 << 30) {
  std::string out;
  void* rec = Rs.AllocRecBuf();
  Rs.SetToBegin();
  TFieldDesc* f = Rs.Fields()[0];
  for (int i = 0; i < max; ++i) {
    Rs.GetNextRecord(rec);
    if (Rs.Eof()) break;
    Variant v;
    Rs.GetFieldAsVariant(f, rec, v);
    if (!out.empty()) out += "/";
    out += v.IsNull() ? "null" : std::to_string(v.AsInteger());
  }
  Rs.FreeRecBuf(rec);
  return out;
}

TEST(ZudRecordSetClosePeer, ClosingWithStatementsAfterTheSelectEndsAndTheLinkStaysUsable) {
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  c->ExecuteSQL(u"CREATE TABLE t (a int)");
  c->ExecuteSQL(u"INSERT INTO t VALUES (1), (2), (3)");
  c->ExecuteSQL(u"CREATE TABLE w (a int)");

  // What the batch runs after "SELECT a FROM t ORDER BY a".
  const char16_t* tails[] = {
      u"; SELECT a * 10 AS b FROM t ORDER BY a",
      u"; SET NOCOUNT OFF",
      u"; DROP TABLE #tmp",
      u"; INSERT INTO w VALUES (7)",
      u"; SELECT a FROM t; SELECT 5 AS x; SET NOCOUNT OFF",
  };
  const int fetchRowsCases[] = {1, 25};
  const int readCases[] = {0, 1, 2, 100};
  size_t attentions = 0;
  for (const char16_t* tail : tails) {
    for (int fetchRows : fetchRowsCases) {
      for (int read : readCases) {
        for (bool cancel : {false, true}) {
          SCOPED_TRACE(std::string(StringToUtf8(tail)) + " fetch rows " + std::to_string(fetchRows) + " read " +
                       std::to_string(read) + (cancel ? " cancelled" : ""));
          c->ExecuteSQL(u"CREATE TABLE #tmp (x int)");
          {
            auto rs = CloseNewRecordSet(*c, String(u"SELECT a FROM t ORDER BY a") + tail);
            rs->FFetchAll = false;
            rs->FUniDirectional = false;
            rs->FFetchRows = fetchRows;
            rs->Open();
            const std::string expected = read == 0 ? "" : read == 1 ? "1" : read == 2 ? "1/2" : "1/2/3";
            EXPECT_EQ(CloseReadInts(*rs, read), expected);
            // An attention after the whole response has arrived: the server
            // answers it with a message of its own, which the close reads.
            if (cancel) {
              static_cast<TTDSCommand*>(rs->GetCommand())->SendAttention();
              ++attentions;
            }
            rs->Close();
            EXPECT_TRUE(c->GetLink()->IsConnectionFree());
          }
          // The next request on the same connection reads its own response.
          auto next = CloseNewRecordSet(*c, u"SELECT COUNT(*) + 100 FROM t");
          next->Open();
          EXPECT_EQ(CloseReadInts(*next), "103");
          next->Close();
          c->ExecuteSQL(u"DROP TABLE IF EXISTS #tmp");
        }
      }
    }
  }
  // The response was complete at every close: only the explicit ones.
  EXPECT_EQ(srv.Events("attention").size(), attentions);
}

// A first result of many packets: the close stops the server with an
// attention while the response is still arriving (or has just ended), and
// reads its acknowledgement before the next request.
TEST(ZudRecordSetClosePeer, ClosingALongResultBeforeMoreStatementsReadsTheAttentionAnswer) {
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  c->ExecuteSQL(u"CREATE TABLE d (i int, s varchar(40))");
  c->ExecuteSQL(
      u"INSERT INTO d VALUES (0,'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'),(1,'b'),(2,'c'),(3,'d'),(4,'e'),"
      u"(5,'f'),(6,'g'),(7,'h'),(8,'i'),(9,'j')");
  const char16_t* tails[] = {u"; SET NOCOUNT OFF", u"; SELECT 5 AS x", u"; INSERT INTO d VALUES (10, 'k')"};
  for (const char16_t* tail : tails) {
    for (int read : {0, 1, 7}) {
      SCOPED_TRACE(std::string(StringToUtf8(tail)) + " read " + std::to_string(read));
      auto rs = CloseNewRecordSet(*c, String(u"SELECT a.i * 1000 + b.i * 100 + c.i * 10 + d.i, a.s, b.s FROM d a, d b, "
                                        u"d c, d d WHERE a.i < 10 AND b.i < 10 AND c.i < 10 AND d.i < 10 "
                                        u"ORDER BY 1") +
                                     tail);
      rs->FFetchAll = false;
      rs->FFetchRows = 5;
      rs->Open();
      const std::string expected = read == 0 ? "" : read == 1 ? "0" : "0/1/2/3/4/5/6";
      EXPECT_EQ(CloseReadInts(*rs, read), expected);
      rs->Close();
      EXPECT_TRUE(c->GetLink()->IsConnectionFree());
      auto next = CloseNewRecordSet(*c, u"SELECT COUNT(*) + 100 FROM d WHERE i < 10");
      next->Open();
      EXPECT_EQ(CloseReadInts(*next), "110");
      next->Close();
    }
  }
}

TEST(ZudRecordSetClosePeer, AForwardOnlyReadOfLongValuesHoldsAFewRowsAtATime) {
  // Rows of 270,000-byte varchar(max) values, read forward-only 100 rows a
  // block: a block ends once its long values pass 1 MiB (after 4 rows), so
  // the store never holds more than a few rows; every row still arrives,
  // whole, and the count is the result's.
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  constexpr int kRows = 6;
  constexpr size_t kSize = 270000;
  c->ExecuteSQL(u"CREATE TABLE b (i int, v varchar(max))");
  // Short literals doubled by the server: a long literal costs the test
  // server far more time than the values do.
  for (int i = 0; i < kRows; ++i)
    c->ExecuteSQL(u"INSERT INTO b VALUES (" + IntToStr(i) + u", '" + String(kSize / 16, char16_t(u'a' + i)) + u"')");
  for (int i = 0; i < 4; ++i) c->ExecuteSQL(u"UPDATE b SET v = v + '' + v");
  auto rs = CloseNewRecordSet(*c, u"SELECT i, v FROM b ORDER BY i");
  rs->FUniDirectional = true;
  rs->FFetchAll = false;
  rs->FFetchRows = 100;
  rs->Open();
  void* rec = rs->AllocRecBuf();
  rs->SetToBegin();
  TFieldDesc* v = rs->Fields()[1];
  int rows = 0, mostHeld = 0;
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->Eof()) break;
    mostHeld = std::max(mostHeld, int(rs->BlockMan.FirstBlock->UsedItems));
    TBlob* blob = rs->GetBlob(v, rec);
    ASSERT_NE(blob, nullptr);
    const std::string text = blob->GetAsAnsiString();
    EXPECT_EQ(text.size(), kSize);
    EXPECT_EQ(text.find_first_not_of(char('a' + rows)), std::string::npos) << "row " << rows;
    ++rows;
  }
  rs->FreeRecBuf(rec);
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(mostHeld, 4);
  EXPECT_EQ(rs->RecordCount(), kRows);
  rs->Close();
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
}

}  // namespace
}  // namespace jvo
