// A host that closes a handle while other threads still use it, or close it
// too. Every call either works on a live object for its whole length or
// gives 4: of several closes of one handle exactly one gives 0; a call
// racing the close of its own handle, or of the command or connection it
// belongs to, gives its usual answer or 4, and once it has seen 4 (or the
// close has returned) the handle gives 4 for good when the close freed it.
// Commands and readers of a connection go with it: a call racing its close
// works whole before it or gives 4 after it. Many rounds of each, in
// every build; the sanitizer builds see any read of freed memory or a race
// on the objects.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "support/sanitizers.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

using TCall = std::function<DBXStatus(TDriverHost&, DBXHandle)>;

// TFamily: a call a host makes on a handle of one kind, and the answers it
// may give while its object lives.
struct TFamily {
  const char* Name;
  TCall Call;
  std::set<DBXStatus> Live;
};

// Together: the functions run on threads of their own, released together;
// their answers.
std::vector<DBXStatus> Together(const std::vector<std::function<DBXStatus()>>& functions) {
  std::vector<DBXStatus> answers(functions.size(), -1);
  std::atomic<size_t> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < functions.size(); ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < functions.size()) std::this_thread::yield();
      answers[i] = functions[i]();
    });
  for (auto& t : threads) t.join();
  return answers;
}

// TUse: Family's call made on Target again and again by a thread of its
// own while another closes a handle; Gone: that close frees Target.
struct TUse {
  const TFamily* Family;
  DBXHandle Target;
  bool Gone;
};

// TCalls: the answers of the calls made while a handle was closed: Wrong
// counts each that breaks the rule above.
struct TCalls {
  int Wrong = 0;
  std::string First;  // the first wrong answer, told
};

// CallsWhileClosing: each use on a thread of its own while this one closes
// Closed (a target itself, or its owner) once every use has been answered
// a few times.
TCalls CallsWhileClosing(TDriverHost& h, const std::vector<TUse>& uses, DBXHandle closed) {
  TCalls result;
  std::mutex lock;
  std::atomic<int> started{0};
  std::atomic<bool> closeReturned{false};
  auto wrong = [&](const TUse& use, const std::string& why) {
    const std::lock_guard<std::mutex> guard(lock);
    if (result.Wrong++ == 0) result.First = std::string(use.Family->Name) + ": " + why;
  };
  std::vector<std::thread> users;
  for (const TUse& use : uses)
    users.emplace_back([&] {
      bool seenGone = false;
      // Bounded: a few calls after the close, or a cap should the close
      // never come.
      for (int i = 0, after = 0; i < 100000 && after < 3; ++i) {
        const bool returned = closeReturned.load();
        const DBXStatus status = use.Family->Call(h, use.Target);
        if (i == 2) ++started;
        if (returned) ++after;
        if (status == DBX_INVALID_HANDLE) {
          if (!use.Gone) wrong(use, "4 from a handle the close does not free");
          seenGone = true;
        } else if (seenGone || (use.Gone && returned)) {
          wrong(use, "status " + std::to_string(status) + " after the handle was gone");
        } else if (use.Family->Live.count(status) == 0) {
          wrong(use, "status " + std::to_string(status));
        }
        // The call lock is no queue: without a pause the users could keep
        // the close waiting for a long time.
        std::this_thread::yield();
      }
    });
  while (started.load() < int(uses.size())) std::this_thread::yield();
  const DBXStatus closing = h.DBXBase_Close(closed);
  closeReturned = true;
  for (auto& t : users) t.join();
  if (closing != 0) {
    ++result.Wrong;
    result.First += " the close gave " + std::to_string(closing);
  }
  return result;
}

// Uses: every family of the list on Target.
std::vector<TUse> Uses(const std::vector<TFamily>& families, DBXHandle target, bool gone) {
  std::vector<TUse> uses;
  for (const TFamily& f : families) uses.push_back({&f, target, gone});
  return uses;
}

// TServer: the test server with a table of the digits 0-9, and a session of
// the shared driver kept open for the test.
struct TServer {
  TTestServerProcess Process{{}};
  TDriverSession Session;
  TServer() {
    EXPECT_GT(Process.Port(), 0) << "the test server did not start: " << Process.Banner();
    EXPECT_EQ(Session.Connect(Process.Port()), 0) << ErrorMessage(Session.Connection);
    EXPECT_EQ(Session.Run(u"CREATE TABLE digits (n int); "
                          u"INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)"),
              0);
  }
  // NewConnection: a connection of the session's driver, logged in (null
  // when that failed).
  DBXConnection NewConnection(const char16_t* fetchAll = u"True") {
    TDriverHost& h = Session.H;
    DBXConnection c = nullptr;
    if (h.DBXDriver_CreateConnection(Session.Driver, &c) != 0) return nullptr;
    TProps props{{u"HostName", u"127.0.0.1"},
                 {u"Database", u"master"},
                 {u"User_Name", u"sa"},
                 {u"Password", u"Loopback#1"},
                 {u"Server Port", Utf16(std::to_string(Process.Port()))},
                 {u"FetchAll", fetchAll}};
    if (h.DBXConnection_Connect(c, props.Count(), props.Names(), props.Values()) != 0) {
      h.DBXBase_Close(c);
      return nullptr;
    }
    return c;
  }
};

// The result the readers race over: ten rows of a number and 20 bytes,
// the first row current.
constexpr const char16_t* kRows =
    u"SELECT n, CAST(0x000102030405060708090A0B0C0D0E0F10111213 AS varbinary(max)) AS v FROM digits";

// OpenReader: a new command of Connection and its reader of kRows on the
// first row (false when that failed).
bool OpenReader(TDriverHost& h, DBXConnection connection, DBXCommand& command, DBXReader& reader) {
  command = nullptr;
  reader = nullptr;
  if (h.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0) return false;
  return h.DBXCommand_ExecuteImmediate(command, kRows, &reader) == 0 && reader != nullptr &&
         h.DBXReader_Next(reader) == 0;
}

const std::vector<TFamily>& ReaderFamilies() {
  static const std::vector<TFamily> families = {
      {"Next", [](TDriverHost& h, DBXHandle r) { return h.DBXReader_Next(r); }, {0, DBX_END_OF_DATA}},
      // 0xFFFF once another thread's Next has run past the last row: the
      // reader has no current row then.
      {"GetInt32",
       [](TDriverHost& h, DBXHandle r) {
         int32_t v = 0, isNull = 0;
         return h.DBXRow_GetInt32(r, 0, &v, &isNull);
       },
       {0, DBX_FAILURE}},
      {"GetBytes",
       [](TDriverHost& h, DBXHandle r) {
         uint8_t v[32];
         int64_t got = 0;
         int32_t isNull = 0;
         return h.DBXRow_GetBytes(r, 1, 0, v, sizeof v, 0, sizeof v, &got, &isNull);
       },
       {0, DBX_FAILURE}},
      {"GetColumnMetadata",
       [](TDriverHost& h, DBXHandle r) {
         char16_t name[DBX_MAX_NAME_UNITS];
         int32_t type = 0, sub = 0, precision = 0, scale = 0, flags = 0;
         int64_t length = 0;
         return h.DBXReader_GetColumnMetadata(r, 1, name, &type, &sub, &length, &precision, &scale, &flags);
       },
       {0}},
      {"GetErrorMessageLength",
       [](TDriverHost& h, DBXHandle r) {
         int64_t length = 0;
         return h.DBXBase_GetErrorMessageLength(r, 0, &length);
       },
       {0}},
  };
  return families;
}

const std::vector<TFamily>& CommandFamilies() {
  static const std::vector<TFamily> families = {
      {"ExecuteImmediate",
       [](TDriverHost& h, DBXHandle c) {
         DBXReader r = nullptr;
         return h.DBXCommand_ExecuteImmediate(c, u"SELECT 7", &r);
       },
       {0}},
      {"Prepare and Execute",
       [](TDriverHost& h, DBXHandle c) {
         DBXReader r = nullptr;
         const DBXStatus status = h.DBXCommand_Prepare(c, u"SELECT 8", 0);
         return status != 0 ? status : h.DBXCommand_Execute(c, &r);
       },
       {0}},
      {"GetRowsAffected",
       [](TDriverHost& h, DBXHandle c) {
         int64_t rows = 0;
         return h.DBXCommand_GetRowsAffected(c, &rows);
       },
       {0}},
      // 8 when another thread gave the command another text between the two
      // calls: the parameter described for the text before is forgotten.
      {"SetParameterType and SetInt32",
       [](TDriverHost& h, DBXHandle c) {
         const DBXStatus status = h.DBXParameterRow_SetParameterType(c, 0, u"p", 0, DBX_PARAM_IN, DBX_TYPE_INT32,
                                                                     0, 4, 10, 0);
         return status != 0 ? status : h.DBXWritableRow_SetInt32(c, 0, 5);
       },
       {0, DBX_OUT_OF_RANGE}},
      {"GetErrorMessageLength",
       [](TDriverHost& h, DBXHandle c) {
         int64_t length = 0;
         return h.DBXBase_GetErrorMessageLength(c, 0, &length);
       },
       {0}},
  };
  return families;
}

// Commands made on a connection racing its close are closed at once (or
// went with the connection: 4).
const std::vector<TFamily>& ConnectionFamilies() {
  static const std::vector<TFamily> families = {
      {"CreateCommand",
       [](TDriverHost& h, DBXHandle c) {
         DBXCommand command = nullptr;
         const DBXStatus status = h.DBXConnection_CreateCommand(c, u"Dbx.SQL", &command);
         // (A connection closed in between freed the command with it: 4.)
         if (status == 0) {
           const DBXStatus closed = h.DBXBase_Close(command);
           if (closed != 0 && closed != DBX_INVALID_HANDLE) return DBXStatus(-2);
         }
         return status;
       },
       {0}},
      {"BeginTransaction and Commit",
       [](TDriverHost& h, DBXHandle c) {
         DBXTransaction tx = nullptr;
         const DBXStatus status = h.DBXConnection_BeginTransaction(c, &tx, 0);
         return status != 0 ? status : h.DBXConnection_Commit(c, tx);
       },
       {0}},
      {"GetVendorProperty",
       [](TDriverHost& h, DBXHandle c) {
         char16_t value[64];
         return h.DBXConnection_GetVendorProperty(c, u"ProductVersion", value, 64);
       },
       {0}},
      {"SetCallbackEvent",
       [](TDriverHost& h, DBXHandle c) { return h.DBXConnection_SetCallbackEvent(c, nullptr, nullptr); },
       {0}},
  };
  return families;
}

// Rounds of each race: fewer where the sanitizers make each one slower.
#if defined(JVO_TEST_ASAN) || defined(JVO_TEST_TSAN)
constexpr int kRaceRounds = 10;
#else
constexpr int kRaceRounds = 24;
#endif

// OneZero: one answer is 0 and the others are 4.
bool OneZero(const std::vector<DBXStatus>& answers) {
  size_t zeros = 0, fours = 0;
  for (DBXStatus a : answers) {
    zeros += a == 0;
    fours += a == DBX_INVALID_HANDLE;
  }
  return zeros == 1 && fours + 1 == answers.size();
}

TEST(CloseRaces, OfSeveralClosesOfOneHandleExactlyOneGivesZero) {
  TServer srv;
  TDriverHost& h = srv.Session.H;
  auto threeCloses = [&](DBXHandle x) {
    return Together({[&] { return h.DBXBase_Close(x); }, [&] { return h.DBXBase_Close(x); },
                     [&] { return h.DBXBase_Close(x); }});
  };
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE(std::string("FetchAll=") + (fetchAll[0] == u'T' ? "True" : "False"));
    DBXConnection connection = srv.NewConnection(fetchAll);
    ASSERT_NE(connection, nullptr);
    for (int round = 0; round < kRaceRounds; ++round) {
      DBXCommand command = nullptr;
      DBXReader reader = nullptr;
      ASSERT_TRUE(OpenReader(h, connection, command, reader)) << ErrorMessage(connection);
      // A reader with rows held, then its command, then a metadata object.
      EXPECT_TRUE(OneZero(threeCloses(reader))) << "reader, round " << round;
      EXPECT_TRUE(OneZero(threeCloses(command))) << "command, round " << round;
      DBXCommand meta = nullptr;
      ASSERT_EQ(h.DBXConnection_CreateCommand(connection, u"Dbx.MetaData", &meta), 0);
      EXPECT_TRUE(OneZero(threeCloses(meta))) << "metadata, round " << round;
    }
    EXPECT_EQ(h.DBXBase_Close(connection), 0);
  }
  for (int round = 0; round < kRaceRounds / 2; ++round) {
    DBXConnection connection = srv.NewConnection();
    ASSERT_NE(connection, nullptr);
    DBXCommand command = nullptr;
    DBXReader reader = nullptr;
    ASSERT_TRUE(OpenReader(h, connection, command, reader));
    EXPECT_TRUE(OneZero(threeCloses(connection))) << "connection, round " << round;
    // Its command and reader went with it: their handles give 4.
    EXPECT_EQ(h.DBXReader_Next(reader), DBX_INVALID_HANDLE);
    EXPECT_EQ(h.DBXBase_Close(command), DBX_INVALID_HANDLE) << "command of a closed connection, round " << round;
    EXPECT_EQ(h.DBXBase_Close(reader), DBX_INVALID_HANDLE);
  }
}

TEST(CloseRaces, ACallOnAHandleBeingClosedWorksWholeOrGivesFour) {
  TServer srv;
  TDriverHost& h = srv.Session.H;
  DBXConnection connection = srv.NewConnection();
  ASSERT_NE(connection, nullptr);
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A reader closed under calls on it, a command under calls on its
    // reader (freed with it), a command under calls on itself.
    DBXCommand command = nullptr;
    DBXReader reader = nullptr;
    ASSERT_TRUE(OpenReader(h, connection, command, reader));
    const TCalls ofReader = CallsWhileClosing(h, Uses(ReaderFamilies(), reader, true), reader);
    EXPECT_EQ(ofReader.Wrong, 0) << "the reader closed: " << ofReader.First;
    const TCalls ofOwner = CallsWhileClosing(h, Uses(ReaderFamilies(), reader, true), command);
    EXPECT_EQ(ofOwner.Wrong, 0) << "its command closed: " << ofOwner.First;
    ASSERT_TRUE(OpenReader(h, connection, command, reader));
    const TCalls ofCommand = CallsWhileClosing(h, Uses(CommandFamilies(), command, true), command);
    EXPECT_EQ(ofCommand.Wrong, 0) << "the command closed: " << ofCommand.First;
  }
  EXPECT_EQ(h.DBXBase_Close(connection), 0);
  for (int round = 0; round < kRaceRounds / 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DBXConnection c = srv.NewConnection();
    ASSERT_NE(c, nullptr);
    const TCalls calls = CallsWhileClosing(h, Uses(ConnectionFamilies(), c, true), c);
    EXPECT_EQ(calls.Wrong, 0) << "the connection closed: " << calls.First;
  }
}

// A connection closed under calls on its commands and readers: they go
// with it, so each call works whole before the close and gives 4 after it.
TEST(CloseRaces, ObjectsOfAConnectionBeingClosedGoWithIt) {
  TServer srv;
  TDriverHost& h = srv.Session.H;
  std::vector<TFamily> readers = ReaderFamilies(), commands = CommandFamilies();
  for (int round = 0; round < kRaceRounds / 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DBXConnection c = srv.NewConnection(round % 2 == 0 ? u"True" : u"False");
    ASSERT_NE(c, nullptr);
    DBXCommand command = nullptr, other = nullptr;
    DBXReader reader = nullptr;
    ASSERT_TRUE(OpenReader(h, c, command, reader));
    ASSERT_EQ(h.DBXConnection_CreateCommand(c, u"Dbx.SQL", &other), 0);
    std::vector<TUse> uses = Uses(readers, reader, true);
    for (const TUse& use : Uses(commands, other, true)) uses.push_back(use);
    const TCalls calls = CallsWhileClosing(h, uses, c);
    EXPECT_EQ(calls.Wrong, 0) << calls.First;
    EXPECT_EQ(h.DBXBase_Close(command), DBX_INVALID_HANDLE);
    EXPECT_EQ(h.DBXBase_Close(other), DBX_INVALID_HANDLE);
  }
}

// A commit or rollback racing the close of its connection ends the
// transaction or gives 4; the transaction handle is gone after both.
TEST(CloseRaces, ACommitOrRollbackRacingTheCloseOfItsConnection) {
  TServer srv;
  TDriverHost& h = srv.Session.H;
  int ended = 0, refused = 0;
  for (int round = 0; round < kRaceRounds; ++round) {
    DBXConnection c = srv.NewConnection();
    ASSERT_NE(c, nullptr);
    DBXTransaction tx = nullptr;
    ASSERT_EQ(h.DBXConnection_BeginTransaction(c, &tx, 0), 0) << ErrorMessage(c);
    const bool commit = round % 2 == 0;
    const std::vector<DBXStatus> answers =
        Together({[&] { return commit ? h.DBXConnection_Commit(c, tx) : h.DBXConnection_Rollback(c, tx); },
                  [&] { return h.DBXBase_Close(c); }});
    EXPECT_EQ(answers[1], 0) << "round " << round;
    EXPECT_TRUE(answers[0] == 0 || answers[0] == DBX_INVALID_HANDLE) << "round " << round << ": " << answers[0];
    (answers[0] == 0 ? ended : refused)++;
    EXPECT_EQ(h.DBXConnection_Commit(c, tx), DBX_INVALID_HANDLE);
  }
  EXPECT_GT(ended + refused, 0);
}

// The drivers: the last close of a driver races another close and the
// calls on it; a loader reference taken meanwhile keeps it.
TEST(CloseRaces, TheLastCloseOfADriver) {
  TDriverHost& h = Host();
  const TFamily families[] = {
      {"CreateConnection",
       [](TDriverHost& h, DBXHandle d) {
         DBXConnection c = nullptr;
         const DBXStatus status = h.DBXDriver_CreateConnection(d, &c);
         if (status == 0 && h.DBXBase_Close(c) != 0) return DBXStatus(-2);
         return status;
       },
       {0}},
      {"GetVersion", [](TDriverHost& h, DBXHandle d) { return h.DBXDriver_GetVersion(d, nullptr, 0); }, {0}},
  };
  for (int round = 0; round < kRaceRounds * 2; ++round) {
    // Two loader references, three closes: two give 0, the last 4.
    DBXDriver driver = LoadDriver();
    ASSERT_EQ(LoadDriver(), driver);
    const std::vector<DBXStatus> answers = Together({[&] { return h.DBXBase_Close(driver); },
                                                     [&] { return h.DBXBase_Close(driver); },
                                                     [&] { return h.DBXBase_Close(driver); }});
    int zeros = 0, fours = 0;
    for (DBXStatus a : answers) {
      zeros += a == 0;
      fours += a == DBX_INVALID_HANDLE;
    }
    EXPECT_EQ(zeros, 2) << "round " << round;
    EXPECT_EQ(fours, 1) << "round " << round;
    DBXDriver last = LoadDriver();
    std::vector<TUse> uses;
    for (const TFamily& f : families) uses.push_back({&f, last, true});
    const TCalls calls = CallsWhileClosing(h, uses, last);
    EXPECT_EQ(calls.Wrong, 0) << "round " << round << ": " << calls.First;
  }
}

}  // namespace
}  // namespace jvo::test
