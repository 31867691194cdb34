// A host whose trace callback closes a handle of the connection whose call
// is running (the callback runs inside that call, on its thread): the
// connection itself (from Connect too), the command executing, or another
// command of the connection. The close is refused (0xFFFF, its message on
// the handle) and frees nothing, the running call ends as it would have
// (its result read whole), and the handle closes after it as any other.
// A close of a handle of another connection from the callback works.
#include <gtest/gtest.h>

#include <string>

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
    EXPECT_NE(close.Message.find("not closed"), std::string::npos) << close.Message;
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
    EXPECT_NE(close.Message.find("not closed"), std::string::npos) << close.Message;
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

}  // namespace
}  // namespace jvo::test
