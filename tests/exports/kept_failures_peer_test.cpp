// A call that fails runs the trace callback at its "Error: ..." line; the
// calls the callback makes there on the same connection are refused, and
// none of them changes what the failing call leaves on its handle: the
// message, the status and the server's fields (DBXBase_GetServerError) the
// host reads after it are the ones of a run without those calls, for each
// kind of failing call (a statement's server error, a failed login, a
// Commit of a transaction rolled back in SQL, a BeginTransaction with a
// level the connection cannot honour, the Reconnect option's new session,
// and a nested statement on a second connection that meets a lock time-out
// while that connection's own callback makes a refused call). A refused
// call on another handle of the connection keeps its refusal there.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"

namespace jvo::test::kept_failures {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a host reads of a handle after a failing call.
struct TLeft {
  DBXStatus Status = -1;
  std::string Message;
  int32_t Number = 0, Class = 0, ServerStatus = -1;
  bool operator==(const TLeft&) const = default;
};

std::ostream& operator<<(std::ostream& o, const TLeft& l) {
  return o << "status " << l.Status << ", server error " << l.Number << "/" << l.Class << " (" << l.ServerStatus
           << "): " << l.Message;
}

TLeft Read(DBXStatus status, DBXHandle handle) {
  TLeft l;
  l.Status = status;
  l.Message = ErrorMessage(handle);
  int32_t state = 0, line = 0;
  l.ServerStatus = Host().DBXBase_GetServerError(handle, &l.Number, &l.Class, &state, &line, nullptr, 0);
  return l;
}

// TRefuser: the callback of the failing call's connection: while armed, at
// every "Error: " line it makes calls on that connection (each refused):
// on the handle whose call runs (Running), then on another command of the
// connection (Other), whose refusal text is kept there.
struct TRefuser {
  bool Armed = false;
  bool Refuse = false;  // else the control: the callback only counts
  int ErrorLines = 0;
  DBXHandle Running = nullptr;
  bool RunningIsConnection = false;
  DBXConnection Connection = nullptr;
  DBXCommand Other = nullptr;
  std::vector<DBXStatus> Got;
  std::string OtherText;
  // Also run at the first line of the failing call (the nested statement
  // on a second connection).
  std::function<void()> AtFirstLine;
  bool FirstDone = false;
};

int32_t Refuse(void* context, int64_t, const char16_t* text) {
  auto* x = static_cast<TRefuser*>(context);
  if (!x->Armed) return 0;
  if (x->AtFirstLine && !x->FirstDone) {
    x->FirstDone = true;
    x->AtFirstLine();
  }
  if (std::u16string(text).rfind(u"Error: ", 0) != 0) return 0;
  ++x->ErrorLines;
  if (!x->Refuse) return 0;
  TDriverHost& h = Host();
  DBXReader r = nullptr;
  if (x->RunningIsConnection) {
    DBXCommand made = nullptr;
    DBXTransaction tx = nullptr;
    x->Got.push_back(h.DBXConnection_CreateCommand(x->Connection, u"Dbx.SQL", &made));
    x->Got.push_back(h.DBXConnection_BeginTransaction(x->Connection, &tx, xilREADCOMMITTED));
    x->Got.push_back(h.DBXConnection_Disconnect(x->Connection));
  } else {
    x->Got.push_back(h.DBXCommand_ExecuteImmediate(x->Running, u"SELECT 1 AS v", &r));
    x->Got.push_back(h.DBXBase_Close(x->Running));
    x->Got.push_back(h.DBXConnection_BeginTransaction(x->Connection, nullptr, xilREADCOMMITTED));
  }
  if (x->Other != nullptr) {
    x->Got.push_back(h.DBXCommand_ExecuteImmediate(x->Other, u"SELECT 2 AS v", &r));
    x->OtherText = ErrorMessage(x->Other);
  }
  return 0;
}

// A failing call, made on a connection whose callback is R (set up, run,
// and the handle whose result is read).
struct TFailing {
  const char* Name;
  std::vector<std::string> Server;
  TProps Props;
  // Want: a part of the message and the server's error number (0: none).
  const char* Want;
  int32_t Number;
  // Run: the failing call on S (connected unless Connects), its status;
  // Running: the handle it runs on.
  bool Connects;
  std::function<DBXStatus(TDriverSession& s, TRefuser& r, int port)> Run;
};

TEST(KeptFailures, ARefusedCallInTheCallbackChangesNothingTheFailingCallLeaves) {
  JVO_REQUIRE_PYTHON();
  const TFailing failing[] = {
      {"a statement's server error", {}, {}, "no_such_table", 208, false,
       [](TDriverSession& s, TRefuser& r, int) {
         DBXCommand k = s.NewCommand();
         r.Running = k;
         DBXReader reader = nullptr;
         return s.H.DBXCommand_ExecuteImmediate(k, u"SELECT * FROM no_such_table", &reader);
       }},
      {"a login with a wrong password", {}, {}, "Login failed", 18456, true,
       [](TDriverSession& s, TRefuser& r, int port) {
         r.Running = s.Connection;
         r.RunningIsConnection = true;
         TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},
                      {u"User_Name", u"sa"},        {u"Password", u"wrong"},
                      {u"Server Port", Utf16(std::to_string(port))}};
         return s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values());
       }},
      {"a Commit of a transaction rolled back in SQL", {}, {}, "", 0, false,
       [](TDriverSession& s, TRefuser& r, int) {
         r.Running = s.Connection;
         r.RunningIsConnection = true;
         DBXTransaction tx = nullptr;
         if (s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED) != 0) return DBXStatus(-3);
         if (RunOnNewCommand(s, u"INSERT INTO kf VALUES (1); ROLLBACK") != "ok") return DBXStatus(-4);
         return s.H.DBXConnection_Commit(s.Connection, tx);
       }},
      {"a BeginTransaction with a custom level", {}, {}, "", 0, false,
       [](TDriverSession& s, TRefuser& r, int) {
         r.Running = s.Connection;
         r.RunningIsConnection = true;
         DBXTransaction tx = nullptr;
         return s.H.DBXConnection_BeginTransaction(s.Connection, &tx, 7);
       }},
      {"the Reconnect option's new session", {}, {}, "logged in again", 50000, false,
       [](TDriverSession& s, TRefuser& r, int) {
         DBXCommand k = s.NewCommand();
         r.Running = k;
         DBXReader reader = nullptr;
         return s.H.DBXCommand_ExecuteImmediate(k, u"RAISERROR('boom', 20, 1) WITH LOG", &reader);
       }},
  };
  for (const TFailing& f : failing) {
    SCOPED_TRACE(f.Name);
    THostServer srv(f.Server);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    {
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(RunOnNewCommand(s, u"CREATE TABLE kf (v int)"), "ok");
    }
    TLeft left[2];
    for (int refuse = 0; refuse < 2; ++refuse) {
      SCOPED_TRACE(refuse ? "with refused calls" : "the control");
      TDriverSession s;
      if (!f.Connects) {
        ASSERT_EQ(s.Connect(srv.Port(), f.Props), 0) << ErrorMessage(s.Connection);
      }
      TRefuser r;
      r.Connection = s.Connection;
      r.Refuse = refuse == 1;
      r.Other = f.Connects ? nullptr : s.NewCommand();
      ASSERT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, &r, &Refuse), 0);
      r.Armed = true;
      const DBXStatus status = f.Run(s, r, srv.Port());
      r.Armed = false;
      ASSERT_GE(r.ErrorLines, 1) << "the failing call traced no error";
      left[refuse] = Read(status, r.Running);
      EXPECT_NE(status, 0);
      EXPECT_TRUE(Has(left[refuse].Message, f.Want)) << left[refuse];
      EXPECT_FALSE(Has(left[refuse].Message, "refused")) << left[refuse];
      if (f.Number != 0) {
        EXPECT_EQ(left[refuse].ServerStatus, 0) << left[refuse];
        EXPECT_EQ(left[refuse].Number, f.Number) << left[refuse];
      }
      if (refuse == 1) {
        for (DBXStatus got : r.Got) EXPECT_EQ(got, DBX_FAILURE);
        if (r.Other != nullptr) {
          EXPECT_TRUE(Has(r.OtherText, "is running on this thread")) << r.OtherText;
        }
      }
      s.H.DBXConnection_SetCallbackEvent(s.Connection, nullptr, nullptr);
      if (r.Other != nullptr) s.H.DBXBase_Close(r.Other);
      if (!r.RunningIsConnection) s.H.DBXBase_Close(r.Running);
    }
    EXPECT_EQ(left[1], left[0]);
  }
}

// A statement the callback runs on a second connection meets a lock
// time-out (the server's 1222: a third connection's transaction holds the
// table); that connection's own callback makes a refused call on it at its
// error line. The first callback reads the second connection's command:
// the lock time-out, as without the refused call.
TEST(KeptFailures, ANestedStatementsLockTimeOutIsKeptWhenItsConnectionsCallbackMakesARefusedCall) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--lock-timeout", "1"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession holder;
  ASSERT_EQ(holder.Connect(srv.Port()), 0) << ErrorMessage(holder.Connection);
  ASSERT_EQ(RunOnNewCommand(holder, u"CREATE TABLE lt (v int)"), "ok");
  DBXTransaction held = nullptr;
  ASSERT_EQ(holder.H.DBXConnection_BeginTransaction(holder.Connection, &held, xilREADCOMMITTED), 0);
  ASSERT_EQ(RunOnNewCommand(holder, u"INSERT INTO lt VALUES (1)"), "ok");
  TLeft left[2];
  for (int refuse = 0; refuse < 2; ++refuse) {
    SCOPED_TRACE(refuse ? "with a refused call" : "the control");
    TDriverSession c, d;
    ASSERT_EQ(c.Connect(srv.Port()), 0) << ErrorMessage(c.Connection);
    ASSERT_EQ(d.Connect(srv.Port()), 0) << ErrorMessage(d.Connection);
    DBXCommand onD = d.NewCommand();
    TRefuser second;
    second.Connection = d.Connection;
    second.Running = onD;
    second.Refuse = refuse == 1;
    ASSERT_EQ(d.H.DBXConnection_SetCallbackEvent(d.Connection, &second, &Refuse), 0);
    TRefuser first;
    first.Connection = c.Connection;
    DBXStatus nested = -1;
    first.AtFirstLine = [&] {
      second.Armed = true;
      DBXReader r = nullptr;
      nested = d.H.DBXCommand_ExecuteImmediate(onD, u"INSERT INTO lt VALUES (2)", &r);
      second.Armed = false;
      left[refuse] = Read(nested, onD);
    };
    ASSERT_EQ(c.H.DBXConnection_SetCallbackEvent(c.Connection, &first, &Refuse), 0);
    first.Armed = true;
    EXPECT_EQ(Scalar(c, u"SELECT 3"), "3");
    first.Armed = false;
    ASSERT_TRUE(first.FirstDone);
    ASSERT_GE(second.ErrorLines, 1);
    EXPECT_EQ(nested, DBX_FAILURE);
    EXPECT_EQ(left[refuse].Number, 1222) << left[refuse];
    EXPECT_FALSE(Has(left[refuse].Message, "refused")) << left[refuse];
    if (refuse == 1) {
      ASSERT_FALSE(second.Got.empty());
      for (DBXStatus got : second.Got) EXPECT_EQ(got, DBX_FAILURE);
    }
    c.H.DBXConnection_SetCallbackEvent(c.Connection, nullptr, nullptr);
    d.H.DBXConnection_SetCallbackEvent(d.Connection, nullptr, nullptr);
    d.H.DBXBase_Close(onD);
  }
  EXPECT_EQ(left[1], left[0]);
  EXPECT_EQ(holder.H.DBXConnection_Rollback(holder.Connection, held), 0);
}

}  // namespace
}  // namespace jvo::test::kept_failures
