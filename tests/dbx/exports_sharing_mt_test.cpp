// One connection of the driver library shared by two threads, through the
// exported functions as a host calls them: each thread creates, runs and
// closes its own commands and reads its readers while the other does the
// same, and transactions begin and end between them. Calls on the
// connection take turns, so every result is whole and nothing is freed
// twice (the sanitizer builds run this program too).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "support/testserver_process.h"

namespace jvo {
namespace {

using test::TDriverSession;

// RunAndRead: SELECT of the thread's number and round; true when the one
// row carries both back.
bool RunAndRead(test::TDriverHost& h, DBXConnection connection, int thread, int round) {
  DBXCommand command = nullptr;
  if (h.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0) return false;
  const std::u16string sql = test::Utf16("SELECT " + std::to_string(thread) + ", " + std::to_string(round));
  DBXReader reader = nullptr;
  bool ok = h.DBXCommand_ExecuteImmediate(command, sql.c_str(), &reader) == 0 && reader != nullptr;
  if (ok) {
    int32_t a = -1, b = -1, isNull = 0;
    ok = h.DBXReader_Next(reader) == 0 && h.DBXRow_GetInt32(reader, 0, &a, &isNull) == 0 &&
         h.DBXRow_GetInt32(reader, 1, &b, &isNull) == 0 && a == thread && b == round;
    ok = ok && h.DBXReader_Next(reader) != 0;  // one row only
    h.DBXBase_Close(reader);
  }
  h.DBXBase_Close(command);
  return ok;
}

TEST(ExportsSharing, TwoThreadsShareOneConnection) {
  test::TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << "the test server did not start (python3 missing?)";
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << test::ErrorMessage(s.Connection);
  test::TDriverHost& h = s.H;
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::mutex transactions;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        if (!RunAndRead(h, s.Connection, t, round)) ++failures;
        if (round % 10 == t) {
          // One transaction at a time: two open at once would nest on the
          // connection's one session, where committing the first while the
          // second is open is refused by design.
          const std::lock_guard<std::mutex> oneTransaction(transactions);
          DBXTransaction tx = nullptr;
          if (h.DBXConnection_BeginTransaction(s.Connection, &tx, 0) != 0 ||
              h.DBXConnection_Commit(s.Connection, tx) != 0)
            ++failures;
        }
      }
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << test::ErrorMessage(s.Connection);
}

// A connection closed on one thread while another runs its command: a run
// never overlaps the close (before it the value comes back whole; the close
// frees the command with the connection, so after it the command's handle
// gives 4).
TEST(ExportsSharing, AConnectionClosedWhileAnotherThreadRunsItsCommand) {
  test::TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << "the test server did not start (python3 missing?)";
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << test::ErrorMessage(s.Connection);
  test::TDriverHost& h = s.H;
  DBXCommand command = nullptr;
  ASSERT_EQ(h.DBXConnection_CreateCommand(s.Connection, u"Dbx.SQL", &command), 0);
  std::atomic<int> runs{0}, wrong{0};
  std::atomic<bool> closed{false}, done{false};
  std::thread user([&] {
    for (int round = 0; round < 100; ++round) {
      const bool closedBefore = closed.load();
      DBXReader reader = nullptr;
      const DBXStatus status = h.DBXCommand_ExecuteImmediate(command, u"SELECT 7", &reader);
      if (status == 0) {
        ++runs;
        int32_t value = -1, isNull = 0;
        // Rows read after the close may be refused, never wrong.
        if (closedBefore || reader == nullptr ||
            (h.DBXReader_Next(reader) == 0 && h.DBXRow_GetInt32(reader, 0, &value, &isNull) == 0 && value != 7))
          ++wrong;
      } else if (status != DBX_INVALID_HANDLE) {
        ++wrong;
      }
    }
    done = true;
  });
  while (runs.load() < 3 && !done.load()) std::this_thread::yield();
  EXPECT_EQ(h.DBXBase_Close(s.Connection), 0);
  s.Connection = nullptr;
  closed = true;
  user.join();
  EXPECT_GE(runs.load(), 3);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(h.DBXBase_Close(command), DBX_INVALID_HANDLE);
}

}  // namespace
}  // namespace jvo
