// A host whose trace callback closes a handle of the connection whose call
// is running (the callback runs inside that call, on its thread): the
// connection itself (from Connect too), the command executing, or another
// command of the connection. The close is refused (0xFFFF, its message on
// the handle, except on the handle whose call runs: that one keeps its
// call's own result) and frees nothing, the running call ends as it would have
// (its result read whole), and the handle closes after it as any other.
// A close of a handle of another connection from the callback works.
//
// The same for any other call on the command (or reader) whose call runs:
// it is refused (0xFFFF, its message kept on a handle whose call does not
// run) and sends nothing, the running
// call gives its whole result; a call from the callback of a close on the
// handle being closed (or on a command of the connection being closed)
// finds the handle gone (4).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// TCloseFromCallback: what the callback closes on the message that holds
// Match, and what it saw.
struct TCloseFromCallback {
  const char16_t* Match = u"hello";
  DBXHandle Target = nullptr;
  DBXStatus Status = -1;
  std::string Message;
  int Calls = 0;
};

int32_t CloseOnHello(void* context, int64_t category, const char16_t* text) {
  auto* c = static_cast<TCloseFromCallback*>(context);
  if (category != 128 || text == nullptr || std::u16string(text).find(c->Match) == std::u16string::npos ||
      c->Calls > 0)
    return 0;
  ++c->Calls;
  c->Status = Host().DBXBase_Close(c->Target);
  if (c->Status != 0) c->Message = ErrorMessage(c->Target);
  return 0;
}

// FirstInt: the first column of the reader's first row, or -1.
int32_t FirstInt(TDriverHost& h, DBXReader r) {
  int32_t v = -1, isNull = 0;
  if (r == nullptr || h.DBXReader_Next(r) != 0 || h.DBXRow_GetInt32(r, 0, &v, &isNull) != 0) return -1;
  return v;
}

TEST(CallbackClose, AClosingCallbackIsRefusedInsideTheCallOnItsConnection) {
  TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  enum TTarget { kConnection, kCommand, kOtherCommand };
  const struct {
    const char* Name;
    TTarget Target;
    bool InNextReader;  // the message comes inside GetNextReader, not ExecuteImmediate
  } cases[] = {
      {"the connection, from ExecuteImmediate", kConnection, false},
      {"the running command, from ExecuteImmediate", kCommand, false},
      {"the connection, from GetNextReader", kConnection, true},
      {"the running command, from GetNextReader", kCommand, true},
      {"another command of the connection, from ExecuteImmediate", kOtherCommand, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TDriverSession s;
    // Rows fetched as read: the message after the first result comes in
    // GetNextReader.
    ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", tc.InNextReader ? u"False" : u"True"}}), 0)
        << ErrorMessage(s.Connection);
    TDriverHost& h = s.H;
    TCloseFromCallback close;
    ASSERT_EQ(h.DBXConnection_SetCallbackEvent(s.Connection, &close, &CloseOnHello), 0);
    DBXCommand c = s.NewCommand();
    DBXCommand otherCommand = s.NewCommand();
    DBXReader first = nullptr;
    DBXReader second = nullptr;
    close.Target = tc.Target == kConnection ? s.Connection : tc.Target == kCommand ? c : otherCommand;
    if (!tc.InNextReader) {
      ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, u"PRINT 'hello'; SELECT 1 AS v", &first), 0) << ErrorMessage(c);
      EXPECT_EQ(FirstInt(h, first), 1);
    } else {
      ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT 1 AS v; PRINT 'hello'; SELECT 2 AS w", &first), 0)
          << ErrorMessage(c);
      EXPECT_EQ(FirstInt(h, first), 1);
      EXPECT_EQ(close.Calls, 0);
      ASSERT_EQ(h.DBXCommand_GetNextReader(c, &second), 0) << ErrorMessage(c);
      EXPECT_EQ(FirstInt(h, second), 2);
    }
    EXPECT_EQ(close.Calls, 1);
    EXPECT_EQ(close.Status, DBX_FAILURE);
    if (tc.Target == kCommand) {
      // (The handle whose call runs keeps that call's result, here none.)
      EXPECT_EQ(close.Message.find("not closed"), std::string::npos) << close.Message;
    } else {
      EXPECT_NE(close.Message.find("not closed"), std::string::npos) << close.Message;
    }
    // Nothing was freed: the connection runs the next statement, and every
    // handle closes once, after the call.
    ASSERT_EQ(h.DBXConnection_SetCallbackEvent(s.Connection, nullptr, nullptr), 0);
    EXPECT_EQ(Scalar(s, u"SELECT 3"), "3");
    for (DBXCommand x : {c, otherCommand}) {
      EXPECT_EQ(h.DBXBase_Close(x), 0);
      EXPECT_EQ(h.DBXBase_Close(x), DBX_INVALID_HANDLE);
    }
  }
  {
    SCOPED_TRACE("the connection, from Connect (the login's database message)");
    TDriverSession s;
    TCloseFromCallback close;
    close.Match = u"database context";
    close.Target = s.Connection;
    ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, &close, &CloseOnHello), 0);
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(close.Calls, 1);
    EXPECT_EQ(close.Status, DBX_FAILURE);
    // (The connection's call runs: its handle keeps that call's result.)
    EXPECT_EQ(close.Message.find("not closed"), std::string::npos) << close.Message;
    ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, nullptr, nullptr), 0);
    EXPECT_EQ(Scalar(s, u"SELECT 3"), "3");
  }
  {
    SCOPED_TRACE("another connection's command, closed from the callback");
    TDriverSession s;
    TDriverSession other;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(other.Connect(srv.Port()), 0) << ErrorMessage(other.Connection);
    TCloseFromCallback close;
    close.Target = other.NewCommand();
    ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, &close, &CloseOnHello), 0);
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"PRINT 'hello'; SELECT 1 AS v", &r), 0) << ErrorMessage(c);
    EXPECT_EQ(FirstInt(s.H, r), 1);
    EXPECT_EQ(close.Status, 0);
    EXPECT_EQ(s.H.DBXBase_Close(close.Target), DBX_INVALID_HANDLE);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

// TNestedCall: what the callback does on the message that holds "hello"
// (once), and its status.
struct TNestedCall {
  std::function<DBXStatus()> Call;
  DBXStatus Status = -1;
  int Calls = 0;
};

int32_t CallOnHello(void* context, int64_t category, const char16_t* text) {
  auto* n = static_cast<TNestedCall*>(context);
  if (category != 128 || text == nullptr || std::u16string(text).find(u"hello") == std::u16string::npos ||
      n->Calls > 0)
    return 0;
  ++n->Calls;
  n->Status = n->Call();
  return 0;
}

// Ints: the first column of every row of the reader.
std::vector<int32_t> Ints(TDriverHost& h, DBXReader r) {
  std::vector<int32_t> out;
  int32_t v = 0, isNull = 0;
  while (r != nullptr && h.DBXReader_Next(r) == 0 && h.DBXRow_GetInt32(r, 0, &v, &isNull) == 0) out.push_back(v);
  return out;
}

TEST(CallbackReentry, ACallOnTheRunningOrClosingCommandIsRefusedAndTheOuterCallFinishesWhole) {
  TLoggedTestServer srv;
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE reentry_rows (id int); INSERT INTO reentry_rows VALUES (1), (2), (3), (4), (5), (6)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE reentry_log (id int)"), 0);
  }
  const std::vector<int32_t> five{1, 2, 3, 4, 5};
  enum TOuter { kExecuteImmediate, kGetNextReader, kCloseCommand, kCloseConnection };
  enum TNested { kNestedExecuteImmediate, kNestedPrepareExecute, kNestedNext };
  const struct {
    const char* Name;
    TOuter Outer;
    TNested Nested;
    DBXStatus Expected;
  } cases[] = {
      {"ExecuteImmediate on the command running ExecuteImmediate", kExecuteImmediate, kNestedExecuteImmediate, DBX_FAILURE},
      {"Prepare and Execute on the command running ExecuteImmediate", kExecuteImmediate, kNestedPrepareExecute, DBX_FAILURE},
      // (The command's reader ended when its ExecuteImmediate began.)
      {"Next on the earlier reader of the command running ExecuteImmediate", kExecuteImmediate, kNestedNext,
       DBX_INVALID_HANDLE},
      {"ExecuteImmediate on the command running GetNextReader", kGetNextReader, kNestedExecuteImmediate, DBX_FAILURE},
      {"ExecuteImmediate on the command being closed", kCloseCommand, kNestedExecuteImmediate, DBX_INVALID_HANDLE},
      {"Next on the reader of the command being closed", kCloseCommand, kNestedNext, DBX_INVALID_HANDLE},
      {"ExecuteImmediate on a command of the connection being closed", kCloseConnection, kNestedExecuteImmediate,
       DBX_INVALID_HANDLE},
  };
  int id = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    ++id;
    auto s = std::make_unique<TDriverSession>();
    TDriverHost& h = s->H;
    // Rows fetched as read: the message after the first result comes when
    // the next result is asked for, or the close reads on to it.
    ASSERT_EQ(s->Connect(srv.Port(), {{u"FetchAll", tc.Outer == kExecuteImmediate ? u"True" : u"False"}}), 0)
        << ErrorMessage(s->Connection);
    DBXCommand c = s->NewCommand();
    DBXReader first = nullptr;
    const std::u16string nestedText = u"INSERT INTO reentry_log VALUES (" + Utf16(std::to_string(100 + id)) + u")";
    TNestedCall nested;
    nested.Call = [&]() -> DBXStatus {
      DBXReader r = nullptr;
      switch (tc.Nested) {
        case kNestedExecuteImmediate: return h.DBXCommand_ExecuteImmediate(c, nestedText.c_str(), &r);
        case kNestedPrepareExecute: {
          const DBXStatus st = h.DBXCommand_Prepare(c, nestedText.c_str(), 0);
          return st != 0 ? st : h.DBXCommand_Execute(c, &r);
        }
        case kNestedNext: return h.DBXReader_Next(first);
      }
      return -1;
    };
    ASSERT_EQ(h.DBXConnection_SetCallbackEvent(s->Connection, &nested, &CallOnHello), 0);
    const std::u16string logged = u"INSERT INTO reentry_log VALUES (" + Utf16(std::to_string(id)) + u")";
    switch (tc.Outer) {
      case kExecuteImmediate: {
        // (The first result is read by ExecuteImmediate itself.)
        ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT 0 AS v", &first), 0) << ErrorMessage(c);
        const std::u16string batch = u"PRINT 'hello'; SELECT id FROM reentry_rows WHERE id <= 5; " + logged;
        ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, batch.c_str(), &first), 0) << ErrorMessage(c);
        EXPECT_EQ(Ints(h, first), five);
        break;
      }
      case kGetNextReader: {
        const std::u16string batch = u"SELECT 0 AS v; PRINT 'hello'; SELECT id FROM reentry_rows WHERE id <= 5; " + logged;
        ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, batch.c_str(), &first), 0) << ErrorMessage(c);
        DBXReader second = nullptr;
        ASSERT_EQ(h.DBXCommand_GetNextReader(c, &second), 0) << ErrorMessage(c);
        EXPECT_EQ(Ints(h, second), five);
        break;
      }
      case kCloseCommand:
      case kCloseConnection: {
        const std::u16string batch = u"SELECT id FROM reentry_rows; PRINT 'hello'; " + logged;
        ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, batch.c_str(), &first), 0) << ErrorMessage(c);
        EXPECT_EQ(h.DBXBase_Close(tc.Outer == kCloseCommand ? DBXHandle(c) : DBXHandle(s->Connection)), 0);
        break;
      }
    }
    EXPECT_EQ(nested.Calls, 1);
    EXPECT_EQ(nested.Status, tc.Expected);
    if (tc.Expected == DBX_FAILURE) {
      // (The command whose call runs keeps that call's result, here none;
      // another handle keeps the refusal.)
      const DBXHandle refused = tc.Nested == kNestedNext ? DBXHandle(first) : DBXHandle(c);
      EXPECT_EQ(ErrorMessage(refused).find("is running on this thread") != std::string::npos, refused != c)
          << ErrorMessage(refused);
    }
    // The outer statement ran whole and the nested one never reached the
    // server.
    if (tc.Outer != kCloseConnection) {
      ASSERT_EQ(h.DBXConnection_SetCallbackEvent(s->Connection, nullptr, nullptr), 0);
      if (tc.Outer != kCloseCommand) {
        DBXReader r = nullptr;
        while (h.DBXCommand_GetNextReader(c, &r) == 0) {
        }
      }
      EXPECT_EQ(Scalar(*s, (u"SELECT COUNT(*) FROM reentry_log WHERE id = " + Utf16(std::to_string(id))).c_str()),
                "1");
    } else {
      s->Connection = nullptr;  // closed above
    }
    const std::vector<std::string> texts = srv.BatchTexts();
    const std::string nestedUtf8(nestedText.begin(), nestedText.end());
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.find(nestedUtf8) != std::string::npos; }),
              0);
    if (tc.Outer != kCloseCommand && tc.Outer != kCloseConnection) {
      // The command takes its next call as usual.
      EXPECT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT 7 AS v", &first), 0) << ErrorMessage(c);
      EXPECT_EQ(Ints(h, first), std::vector<int32_t>{7});
      EXPECT_EQ(h.DBXBase_Close(c), 0);
    }
  }
}

}  // namespace
}  // namespace jvo::test
