// A child of fork that closes the handles it inherited, as a pre-fork
// server's worker does with its parent's connections: the close succeeds
// in the child and leaves the parent's session as it was: the parent's
// next query on the same connection runs, over a clear link and over TLS.
// A child that tries to use the inherited link gets a failure, and still
// disturbs nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "support/process.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// CountRows: the rows of the query on a new command of the connection, or
// -1 on a failure.
long CountRows(TDriverHost& h, DBXConnection connection, const char16_t* sql) {
  DBXCommand c = nullptr;
  if (h.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &c) != 0) return -1;
  DBXReader r = nullptr;
  long rows = -1;
  if (h.DBXCommand_ExecuteImmediate(c, sql, &r) == 0 && r != nullptr) {
    rows = 0;
    DBXStatus st;
    while ((st = h.DBXReader_Next(r)) == 0) ++rows;
    if (st != 10) rows = -1;
    h.DBXBase_Close(r);
  }
  h.DBXBase_Close(c);
  return rows;
}

constexpr const char16_t* kQuery = u"SELECT n FROM digits";

// What the child does with the parent's handles before it ends; its exit
// code is 0 when every step gave what the header says.
enum TChildUse { cuCloseConnection, cuQueryThenClose, cuCloseOpenReaderAndConnection };

struct TCase {
  const char* Name;
  TChildUse Use;
};

constexpr TCase kCases[] = {
    {"child closes the idle connection", cuCloseConnection},
    {"child queries the inherited link, then closes it", cuQueryThenClose},
    {"child closes the parent's open reader, its command and the connection", cuCloseOpenReaderAndConnection},
};

void CheckCases(const std::vector<std::string>& serverArgs, TProps extra) {
  TTestServerProcess srv(serverArgs);
  ASSERT_GT(srv.Port(), 0) << "the test server did not start: " << srv.Banner();
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), extra), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE digits (n int); INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)"),
              0);
  }
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), extra), 0) << ErrorMessage(s.Connection);
    TDriverHost& h = s.H;
    DBXCommand command = nullptr;
    DBXReader reader = nullptr;
    if (c.Use == cuCloseOpenReaderAndConnection) {
      ASSERT_EQ(h.DBXConnection_CreateCommand(s.Connection, u"Dbx.SQL", &command), 0);
      ASSERT_EQ(h.DBXCommand_ExecuteImmediate(command, kQuery, &reader), 0);
      ASSERT_EQ(h.DBXReader_Next(reader), 0);
    }
    const pid_t pid = fork();
    if (pid == 0) {
      int code = 0;
      if (c.Use == cuQueryThenClose && CountRows(h, s.Connection, kQuery) != -1) code = 1;
      if (c.Use == cuCloseOpenReaderAndConnection &&
          (h.DBXBase_Close(reader) != 0 || h.DBXBase_Close(command) != 0))
        code = 2;
      if (h.DBXBase_Close(s.Connection) != 0) code = 3;
      _exit(code);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ChildExitCode(pid, std::chrono::minutes(2)), 0);
    // The parent's session is whole: its open reader reads on, and new
    // queries run on the same connection.
    if (reader != nullptr) {
      long rows = 1;
      DBXStatus st;
      while ((st = h.DBXReader_Next(reader)) == 0) ++rows;
      EXPECT_EQ(st, 10) << ErrorMessage(reader);
      EXPECT_EQ(rows, 10);
      EXPECT_EQ(h.DBXBase_Close(reader), 0);
      EXPECT_EQ(h.DBXBase_Close(command), 0);
    }
    EXPECT_EQ(CountRows(h, s.Connection, kQuery), 10) << ErrorMessage(s.Connection);
    EXPECT_EQ(CountRows(h, s.Connection, u"SELECT n FROM digits WHERE n < 3"), 3) << ErrorMessage(s.Connection);
  }
}

TEST(ForkInherited, AChildClosingInheritedHandlesLeavesTheParentsSessionWhole) {
  CheckCases({}, {});
}

TEST(ForkInherited, AChildClosingInheritedHandlesLeavesTheParentsTlsSessionWhole) {
  CheckCases({"--encryption", "on"}, TProps{{u"Custom String", u"Encrypt=True;TrustServerCertificate=True"}});
}

}  // namespace
}  // namespace jvo::test

// ---- every call of a child on an inherited link fails before it is sent ----

namespace jvo::test {
namespace {

namespace calls {

constexpr const char* kForkText = "The connection was opened by another process (before a fork)";

// What the parent holds at the fork.
enum TState { stIdle, stMidResult, stInTransaction, stPrepared };

struct TStateCase {
  const char* Name;
  TState State;
};

constexpr TStateCase kStates[] = {
    {"idle", stIdle},
    {"mid-result", stMidResult},
    {"in a transaction", stInTransaction},
    {"a prepared statement", stPrepared},
};

// MessageOf: the handle's message, read in the child (no assertion there).
std::string MessageOf(TDriverHost& h, DBXHandle handle) {
  int64_t length = -1;
  if (h.DBXBase_GetErrorMessageLength(handle, 0, &length) != 0 || length < 0) return "<no length>";
  std::vector<char16_t> text(size_t(length) + 1, 0);
  if (h.DBXBase_GetErrorMessage(handle, 0, text.data()) != 0) return "<no message>";
  std::string out;
  for (size_t i = 0; i < size_t(length); ++i) out += text[i] < 0x80 ? char(text[i]) : '?';
  return out;
}

// CountRows: SELECT COUNT(*) of the query's table on the connection.
long Count(TDriverHost& h, DBXConnection connection, const char16_t* sql) {
  DBXCommand c = nullptr;
  if (h.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &c) != 0) return -1;
  DBXReader r = nullptr;
  long n = -1;
  if (h.DBXCommand_ExecuteImmediate(c, sql, &r) == 0 && r != nullptr && h.DBXReader_Next(r) == 0) {
    int32_t v = -1, isNull = 1;
    if (h.DBXRow_GetInt32(reinterpret_cast<DBXRow>(r), 0, &v, &isNull) == 0 && isNull == 0) n = v;
  }
  if (r != nullptr) h.DBXBase_Close(r);
  h.DBXBase_Close(c);
  return n;
}

void CheckEveryCallRefused(const std::vector<std::string>& serverArgs, TProps extra) {
  TTestServerProcess srv(serverArgs);
  ASSERT_GT(srv.Port(), 0) << "the test server did not start: " << srv.Banner();
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), extra), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE kept (n int); CREATE TABLE digits (n int); "
                    u"INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)"),
              0);
  }
  for (const TStateCase& sc : kStates) {
    SCOPED_TRACE(sc.Name);
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), extra), 0) << ErrorMessage(s.Connection);
    TDriverHost& h = s.H;
    ASSERT_EQ(s.Run(u"DELETE FROM kept"), 0) << ErrorMessage(s.Connection);
    // Every state has a plain command and a prepared INSERT; the others add
    // an open reader or a transaction.
    DBXCommand plain = s.NewCommand(), prepared = s.NewCommand();
    ASSERT_EQ(h.DBXCommand_Prepare(prepared, u"INSERT INTO kept VALUES (1)", 0), 0) << ErrorMessage(prepared);
    DBXReader reader = nullptr, none = nullptr;
    DBXTransaction tx = nullptr;
    DBXCommand readerCommand = nullptr;
    if (sc.State == stPrepared) {
      ASSERT_EQ(h.DBXCommand_Execute(prepared, &none), 0) << ErrorMessage(prepared);
    }
    if (sc.State == stMidResult) {
      readerCommand = s.NewCommand();
      ASSERT_EQ(h.DBXCommand_ExecuteImmediate(readerCommand, u"SELECT a.n FROM digits a CROSS JOIN digits b", &reader),
                0);
      ASSERT_EQ(h.DBXReader_Next(reader), 0);
    }
    if (sc.State == stInTransaction) {
      ASSERT_EQ(h.DBXConnection_BeginTransaction(s.Connection, &tx, 0), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(s.Run(u"INSERT INTO kept VALUES (2)"), 0) << ErrorMessage(s.Connection);
    }
    const long keptBefore = Count(h, s.Connection, u"SELECT COUNT(*) FROM kept");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      std::string lines;
      // Report: one line per call: its name, status and message.
      auto report = [&](const char* call, DBXStatus status, DBXHandle handle) {
        lines += std::string(call) + "\t" + std::to_string(status) + "\t" + MessageOf(h, handle) + "\n";
      };
      DBXReader r = nullptr;
      report("ExecuteImmediate", h.DBXCommand_ExecuteImmediate(plain, u"INSERT INTO kept VALUES (3)", &r), plain);
      report("Execute", h.DBXCommand_Execute(prepared, &r), prepared);
      report("Prepare", h.DBXCommand_Prepare(plain, u"INSERT INTO kept VALUES (4)", 0), plain);
      DBXCommand c = nullptr;
      report("CreateCommand", h.DBXConnection_CreateCommand(s.Connection, u"Dbx.SQL", &c), s.Connection);
      if (reader != nullptr) report("Next", h.DBXReader_Next(reader), reader);
      if (tx != nullptr) {
        report("Commit", h.DBXConnection_Commit(s.Connection, tx), s.Connection);
        report("Rollback", h.DBXConnection_Rollback(s.Connection, tx), s.Connection);
      }
      // Closing them all gives 0, the connection last.
      int closes = 0;
      for (DBXHandle handle : {DBXHandle(reader), DBXHandle(readerCommand), DBXHandle(plain), DBXHandle(prepared),
                               DBXHandle(s.Connection)})
        if (handle != nullptr && h.DBXBase_Close(handle) != 0) ++closes;
      lines += "closes failed\t" + std::to_string(closes) + "\n";
      if (write(out[1], lines.data(), lines.size()) != ssize_t(lines.size())) _exit(2);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(out[1]);
    std::string text;
    int status = -1;
    ASSERT_TRUE(ChildOutput(pid, out[0], std::chrono::minutes(1), text, &status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    int calls = 0;
    for (const std::string& line : SplitLines(text)) {
      if (line.empty()) continue;
      const std::vector<std::string> f = SplitTabs(line);
      ASSERT_GE(f.size(), 2u) << line;
      if (f[0] == "closes failed") {
        EXPECT_EQ(f[1], "0") << "a close of an inherited handle failed in the child";
        continue;
      }
      ++calls;
      ASSERT_EQ(f.size(), 3u) << line;
      EXPECT_EQ(f[1], std::to_string(0xFFFF)) << f[0];
      EXPECT_EQ(f[2], kForkText) << f[0];
    }
    EXPECT_EQ(calls, 4 + (reader != nullptr ? 1 : 0) + (tx != nullptr ? 2 : 0)) << text;
    // The parent's session is as it was: the reader reads on, the
    // transaction commits, and nothing of the child reached the server.
    if (reader != nullptr) {
      long rows = 1;
      DBXStatus st;
      while ((st = h.DBXReader_Next(reader)) == 0) ++rows;
      EXPECT_EQ(st, 10) << ErrorMessage(reader);
      EXPECT_EQ(rows, 100);
      EXPECT_EQ(h.DBXBase_Close(reader), 0);
      EXPECT_EQ(h.DBXBase_Close(readerCommand), 0);
    }
    EXPECT_EQ(Count(h, s.Connection, u"SELECT COUNT(*) FROM kept"), keptBefore) << ErrorMessage(s.Connection);
    if (tx != nullptr) {
      EXPECT_EQ(h.DBXConnection_Commit(s.Connection, tx), 0) << ErrorMessage(s.Connection);
    }
    EXPECT_EQ(Count(h, s.Connection, u"SELECT COUNT(*) FROM kept WHERE n IN (3, 4)"), 0);
    EXPECT_EQ(Count(h, s.Connection, u"SELECT COUNT(*) FROM kept WHERE n = 1"), sc.State == stPrepared ? 1 : 0);
    EXPECT_EQ(h.DBXBase_Close(plain), 0);
    EXPECT_EQ(h.DBXBase_Close(prepared), 0);
  }
}

}  // namespace calls

TEST(ForkInherited, EveryCallOfAChildOnAnInheritedLinkFailsBeforeItIsSent) {
  calls::CheckEveryCallRefused({}, {});
}

TEST(ForkInherited, EveryCallOfAChildOnAnInheritedTlsLinkFailsBeforeItIsSent) {
  calls::CheckEveryCallRefused({"--encryption", "on"},
                               TProps{{u"Custom String", u"Encrypt=True;TrustServerCertificate=True"}});
}

}  // namespace
}  // namespace jvo::test
