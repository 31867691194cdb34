// Handles let go of while other threads make new objects, through the
// driver library's exports as hosts call them: each thread runs its own
// connection's commands and, between them, calls the exports with the
// handles of its own commands, readers and transactions that it closed or
// ended before. Slots are reused all the time across the threads, yet a
// stale handle never reaches another thread's object (every such call
// gives 4, and every thread's own work comes back whole); the sanitizer
// builds run this program too.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "support/testserver_process.h"

namespace jvo {
namespace {

using test::TDriverSession;

TEST(StaleHandles, ThreadsReusingSlotsNeverReachEachOthersObjects) {
  test::TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << "the test server did not start (python3 missing?)";
  constexpr int kThreads = 3, kRounds = 60;
  std::atomic<int> wrong{0}, staleAnswers{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TDriverSession s;
      test::TDriverHost& h = s.H;
      if (s.Connect(srv.Port()) != 0) {
        ++wrong;
        return;
      }
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      std::deque<DBXHandle> stale;  // this thread's closed commands and readers
      std::deque<DBXTransaction> ended;
      for (int round = 0; round < kRounds; ++round) {
        DBXCommand c = nullptr;
        if (h.DBXConnection_CreateCommand(s.Connection, u"Dbx.SQL", &c) != 0) {
          ++wrong;
          continue;
        }
        const std::u16string sql = test::Utf16("SELECT " + std::to_string(t) + ", " + std::to_string(round));
        DBXReader r = nullptr;
        int32_t a = -1, b = -1, isNull = 0;
        if (h.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r) != 0 || r == nullptr || h.DBXReader_Next(r) != 0 ||
            h.DBXRow_GetInt32(r, 0, &a, &isNull) != 0 || h.DBXRow_GetInt32(r, 1, &b, &isNull) != 0 || a != t ||
            b != round)
          ++wrong;
        // Every stale handle of this thread: the calls of each family give
        // 4 whoever holds the slot now.
        for (DBXHandle x : stale) {
          int64_t rows = 0;
          int32_t count = 0;
          DBXReader out = nullptr;
          const DBXStatus answers[] = {
              h.DBXBase_Close(x),
              h.DBXReader_Next(x),
              h.DBXRow_GetInt32(x, 0, &a, &isNull),
              h.DBXCommand_GetRowsAffected(x, &rows),
              h.DBXCommand_GetParameterCount(x, &count),
              h.DBXWritableRow_SetInt32(x, 0, 1),
              h.DBXCommand_ExecuteImmediate(x, u"SELECT 1", &out),
              h.DBXConnection_Disconnect(x),
          };
          for (DBXStatus status : answers) {
            if (status != DBX_INVALID_HANDLE) ++wrong;
            ++staleAnswers;
          }
        }
        for (DBXTransaction x : ended)
          if (h.DBXConnection_Commit(s.Connection, x) != DBX_INVALID_HANDLE) ++wrong;
        // Let this round's objects go: the reader (closed), the command, and
        // a transaction begun and committed.
        if (h.DBXBase_Close(r) != 0 || h.DBXBase_Close(c) != 0) ++wrong;
        stale.push_back(r);
        stale.push_back(c);
        while (stale.size() > 8) stale.pop_front();
        DBXTransaction tx = nullptr;
        if (h.DBXConnection_BeginTransaction(s.Connection, &tx, 0) != 0 ||
            h.DBXConnection_Commit(s.Connection, tx) != 0)
          ++wrong;
        ended.push_back(tx);
        while (ended.size() > 4) ended.pop_front();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(staleAnswers.load(), 0);
}

}  // namespace
}  // namespace jvo
