// BreakFetch from another thread stops a running fetch at the next block.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "access/sqlite_fixture.h"
#include "rtl/sync.h"

namespace jvo::test {
namespace {

// Opens a fetch-all record set on one thread while a second thread calls BreakFetch, with two
// events forcing the overlap. The before-fetch handler counts its calls; at the fifth it sets
// Fetching and waits for Broken, so the break arrives while the open is held inside the handler.
// The open must fail with the cancel message, and a second open without the handler must read 1000
// rows.
struct BreakingClient {
  TEvent Fetching{true, false};
  TEvent Broken{true, false};
  int Blocks = 0;
  void OnBefore(bool& cancel) {
    cancel = false;
    if (++Blocks == 5) {
      Fetching.SetEvent();
      Broken.WaitFor(60000);
    }
  }
};

TEST(RecordSetThreads, BreakFetchFromAnotherThread) {
  TempDb db;
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  c->Exec(
      "CREATE TABLE t (a INTEGER);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO t SELECT i FROM n;");
  TSqliteRecordSet rs;
  rs.SetConnection(c.get());
  rs.SetSQL(u"SELECT a FROM t");
  rs.SetProp(prFetchAll, true);
  BreakingClient client;
  rs.FOnBeforeFetch = TBeforeFetchProc::Bind<&BreakingClient::OnBefore>(&client);
  std::thread breaker([&] {
    client.Fetching.WaitFor(60000);
    rs.BreakFetch();
    client.Broken.SetEvent();
  });
  try {
    rs.Open();
    ADD_FAILURE() << "the fetch was not broken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Query opening was canceled during data fetching");
  }
  // The thread uses rs and client by reference, so it has to end before they go out of scope.
  breaker.join();
  EXPECT_FALSE(rs.Active());
  // The flag is cleared by the next open.
  rs.FOnBeforeFetch = TBeforeFetchProc();
  rs.Open();
  EXPECT_EQ(rs.GetRecordCount(), 1000);
}

}  // namespace
}  // namespace jvo::test
