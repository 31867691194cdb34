// Multiple active result sets from several threads: against the loopback
// test server (--mars), threads each own a ZUD 7 command context on one
// link and run their batches at the same time, each reading the rows of its
// own session while the others' packets arrive on the same socket. A
// missing python3 fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/cr_error.h"
#include "login_fixture.h"
#include "support/peers.h"
#include "zud/mssql_errors.h"
#include "zud/zud7_login.h"

namespace jvo {
namespace {

// Ints: the first column of every row of the context's response.
std::vector<int32_t> Ints(TTDS7CommandContext& C) {
  std::vector<int32_t> out;
  std::vector<TTDSColumnValue> row;
  while (true) {
    if (C.FetchRow(row)) {
      int32_t v = -1;
      if (!row[0].IsNull && row[0].Data.size() == 4) std::memcpy(&v, row[0].Data.data(), 4);
      out.push_back(v);
      continue;
    }
    if (C.GetResponseComplete() && !C.GetReader()->HasUnreadData()) return out;
    C.ProcessTokens();
  }
}

TEST(ZUDMarsThreads, ContextsOnOneLinkReadTheirSessionsAtTheSameTime) {
  JVO_REQUIRE_PYTHON();
  test::TPeerServer srv({"--mars"});
  ASSERT_GT(srv.Port(), 0);
  TTDS7Connection link;
  link.CreateTransport(u"127.0.0.1", srv.Port(), ivIPv4);
  link.SetTimeout(30);
  link.SetReceiveTimeout(30);
  test::TLinkLogin login;
  login.AppName = String();  // this login names no application
  login.Mars = true;
  test::LoginLink(link, login);
  ASSERT_TRUE(link.IsMultipleActiveResultSets());
  {
    TTDS7CommandContext setup(&link);
    setup.SQL = u"CREATE TABLE t (i int NOT NULL, s nvarchar(200))";
    setup.SendSQLBatch();
    Ints(setup);
    String values;
    for (int i = 0; i < 400; ++i) values += (i ? u", (" : u"(") + IntToStr(int64_t(i)) + u", N'" + String(150, u'q') + u"')";
    setup.SQL = u"INSERT INTO t VALUES " + values;
    setup.SendSQLBatch();
    Ints(setup);
  }
  constexpr int kThreads = 3, kRounds = 4;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      try {
        TTDS7CommandContext c(&link);
        for (int round = 0; round < kRounds; ++round) {
          // The command binds its context before each request.
          c.SetLink(&link);
          c.SQL = u"SELECT i, s FROM t WHERE i % 3 = " + IntToStr(int64_t(k)) + u" ORDER BY i";
          c.SendSQLBatch();
          const std::vector<int32_t> got = Ints(c);
          std::vector<int32_t> want;
          for (int i = k; i < 400; i += kThreads) want.push_back(i);
          if (got != want) {
            errors[size_t(k)] = "round " + std::to_string(round) + ": " + std::to_string(got.size()) + " rows";
            ++failures;
            return;
          }
        }
      } catch (const std::exception& e) {
        errors[size_t(k)] = e.what();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(errors[size_t(k)], "") << "thread " << k;
  EXPECT_EQ(failures.load(), 0);
  // At most one session per thread and the set-up's; every slot free again.
  EXPECT_LE(link.MarsSessionCount(), kThreads + 1);
  EXPECT_GE(link.MarsSessionCount(), 1);
  link.Close();
}

}  // namespace
}  // namespace jvo
