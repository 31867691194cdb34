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
