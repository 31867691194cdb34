#include <memory>
#include <new>

#include <gtest/gtest.h>

#include "access/sqlite_fixture.h"

namespace jvo::test {
namespace {

// The error hook's client: answers Reconnect for the first MaxAttempts
// calls and records every call.
struct ErrorClient {
  int MaxAttempts = 0;
  std::vector<int> Attempts;
  int Successes = 0;
  int ReconnectErrors = 0;
  bool ConnectedDuringReconnectError = false;
  TCRConnection* Conn = nullptr;
  bool Reenter = false;

  void OnError(const Exception& e, bool& fail, bool& reconnect, int32_t attempt) {
    Attempts.push_back(attempt);
    reconnect = attempt < MaxAttempts;
    if (Reenter) {
      // A call made from inside the hook returns at once.
      Conn->DoError(e, fail);
    }
  }
  void OnSuccess() { ++Successes; }
  void OnReconnectError() {
    ++ReconnectErrors;
    ConnectedDuringReconnectError = Conn->GetConnected();
  }
  void Install(TCRConnection* c) {
    Conn = c;
    c->FOnError = TErrorProc::Bind<&ErrorClient::OnError>(this);
    c->FOnReconnectSuccess = TReconnectProc::Bind<&ErrorClient::OnSuccess>(this);
    c->FOnReconnectError = TReconnectProc::Bind<&ErrorClient::OnReconnectError>(this);
  }
};

TEST(ConnectionDoError, WithoutHandlerNothingHappens) {
  TempDb db;
  TTrace trace;  // outlives the connection, which traces its last disconnect
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  c->Trace = &trace;
  bool fail = true;
  c->DoError(Exception("server error"), fail);
  EXPECT_TRUE(trace.empty());
  EXPECT_TRUE(c->GetConnected());
  EXPECT_TRUE(fail);
}

TEST(ConnectionDoError, FirstReconnectSucceeds) {
  TempDb db;
  TTrace trace;  // outlives the connection, which traces its last disconnect
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  c->Trace = &trace;
  ErrorClient client;
  client.MaxAttempts = 1;
  client.Install(c.get());
  bool fail = false;
  c->DoError(Exception("connection broken"), fail);
  // One disconnect with the time-out lowered to 1 and restored afterwards,
  // one connect, one success report.
  EXPECT_EQ(trace, (TTrace{"timeout 1", "disconnect timeout=1", "timeout 15", "connect"}));
  EXPECT_EQ(client.Attempts, (std::vector<int>{0}));
  EXPECT_EQ(client.Successes, 1);
  EXPECT_EQ(client.ReconnectErrors, 0);
  EXPECT_TRUE(c->FReconnected);
  EXPECT_TRUE(c->GetConnected());
  EXPECT_FALSE(fail);
  // The connection works again.
  c->ExecuteSQL(u"CREATE TABLE t (a INTEGER)");
}

TEST(ConnectionDoError, ServerRefusingEveryConnect) {
  TempDb db;
  TTrace trace;  // outlives the connection, which traces its last disconnect
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  c->Trace = &trace;
  c->FailConnects = 100;
  ErrorClient client;
  client.MaxAttempts = 3;
  client.Install(c.get());
  bool fail = false;
  c->DoError(Exception("connection broken"), fail);
  EXPECT_EQ(client.Attempts, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(trace, (TTrace{"timeout 1", "disconnect timeout=1", "timeout 15", "connect", "connect", "connect"}));
  EXPECT_EQ(client.Successes, 0);
  EXPECT_EQ(client.ReconnectErrors, 1);
  EXPECT_TRUE(client.ConnectedDuringReconnectError);
  EXPECT_FALSE(c->GetConnected());
  EXPECT_FALSE(c->FReconnected);
}

TEST(ConnectionDoError, ReentryReturnsAtOnce) {
  TempDb db;
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  ErrorClient client;
  client.MaxAttempts = 0;
  client.Reenter = true;
  client.Install(c.get());
  bool fail = false;
  c->DoError(Exception("x"), fail);
  EXPECT_EQ(client.Attempts, (std::vector<int>{0}));
  EXPECT_FALSE(c->FInProcessError);
}

TEST(ConnectionDoError, HandlerFailurePassesOn) {
  TempDb db;
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  struct Thrower {
    void OnError(const Exception&, bool&, bool&, int32_t) { throw Exception("handler failed"); }
  } thrower;
  c->FOnError = TErrorProc::Bind<&Thrower::OnError>(&thrower);
  bool fail = false;
  EXPECT_THROW(c->DoError(Exception("x"), fail), Exception);
  EXPECT_FALSE(c->FInProcessError);
}

TEST(ConnectionDoError, OnlyLibraryErrorsOfReconnectStepsAreSwallowed) {
  // A failing success or error report is one of the reconnect steps: a
  // library error there is dropped, anything else (here out of memory)
  // leaves the hook, and either way the in-process and connected flags
  // come back.
  struct Case {
    bool libraryError;
    bool failSuccessReport;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "library=" << k.libraryError << " success=" << k.failSuccessReport);
    TempDb db;
    std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
    if (!k.failSuccessReport) c->FailConnects = 100;
    struct Client {
      bool LibraryError;
      void OnError(const Exception&, bool&, bool& reconnect, int32_t attempt) { reconnect = attempt == 0; }
      void Fail() {
        if (LibraryError) throw Exception("report failed");
        throw std::bad_alloc();
      }
    } client{k.libraryError};
    c->FOnError = TErrorProc::Bind<&Client::OnError>(&client);
    if (k.failSuccessReport) c->FOnReconnectSuccess = TReconnectProc::Bind<&Client::Fail>(&client);
    else c->FOnReconnectError = TReconnectProc::Bind<&Client::Fail>(&client);
    bool fail = false;
    if (k.libraryError) {
      EXPECT_NO_THROW(c->DoError(Exception("x"), fail));
    } else {
      EXPECT_THROW(c->DoError(Exception("x"), fail), std::bad_alloc);
    }
    EXPECT_FALSE(c->FInProcessError);
    EXPECT_FALSE(c->FReconnected);
    if (!k.failSuccessReport) {
      EXPECT_FALSE(c->FConnected);
    }
  }
}

TEST(ConnectionInternalCommand, CacheAndRelease) {
  TempDb db;
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  TCRCommand* none = nullptr;
  c->ReleaseCommand(none);  // nothing
  TCRCommand* a = c->GetCommand();
  TCRCommand* b = c->GetCommand();
  ASSERT_NE(a, b);
  c->ReleaseCommand(a);
  EXPECT_EQ(a, nullptr);
  c->ReleaseCommand(b);  // the cache is taken: b is freed
  EXPECT_EQ(b, nullptr);
  TCRCommand* again = c->GetCommand();
  EXPECT_EQ(again->GetConnection(), c.get());
  c->ReleaseCommand(again);

  c->ExecuteSQL(u"CREATE TABLE t (a INTEGER)");
  c->ExecuteSQL(u"INSERT INTO t VALUES (1)");
  EXPECT_THROW(c->ExecuteSQL(u"INSERT INTO missing VALUES (1)"), Exception);
  // The failed command went back to the cache and serves the next one.
  c->ExecuteSQL(u"INSERT INTO t VALUES (2)");
  EXPECT_EQ(c->Query("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"}));
}

TEST(ConnectionInternalRecordSet, OpenRecordSet) {
  TempDb db;
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  c->Exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'), (2, 'y');");
  TCRRecordSet* empty = c->OpenRecordSet(u"SELECT * FROM t WHERE a > 5");
  EXPECT_EQ(empty, nullptr);
  ASSERT_NE(c->FRecordSet, nullptr);  // cached
  TCRRecordSet* rs = c->OpenRecordSet(u"SELECT a, b FROM t ORDER BY a");
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->GetRecordCount(), 2);
  EXPECT_EQ(static_cast<TSqliteRecordSet*>(rs)->ReadAll(), (std::vector<std::string>{"1|x", "2|y"}));
  c->ReleaseRecordSet(rs);
  EXPECT_EQ(rs, nullptr);
  // One record set is kept; a second one released is freed.
  TCRRecordSet* x = c->GetRecordSet();
  TCRRecordSet* y = c->GetRecordSet();
  ASSERT_NE(x, y);
  TCRRecordSet* kept = x;
  c->ReleaseRecordSet(x);
  c->ReleaseRecordSet(y);
  EXPECT_EQ(y, nullptr);
  EXPECT_EQ(c->FRecordSet.get(), kept);
}

TEST(ConnectionBase, PasswordWipedAndOptions) {
  TSqliteConnection c;
  c.SetProp(prPassword, Variant(u"secret"));
  // The password is not handed out in a Variant (a plain copy).
  Variant v;
  EXPECT_THROW(c.GetProp(prPassword, v), Exception);
  EXPECT_TRUE(v.IsEmpty());
  EXPECT_EQ(c.GetPassword(), u"secret");
  c.SetProp(prSSLCA, Variant(u"ca.pem"));
  c.SetProp(prSSLTrustServerCertificate, true);
  EXPECT_EQ(c.SSLOptions()->CA, u"ca.pem");
  EXPECT_TRUE(c.SSLOptions()->TrustServerCertificate);
  TSqliteConnection d;
  d.Assign(&c);
  EXPECT_EQ(d.GetPassword(), u"secret");
  EXPECT_EQ(d.SSLOptions()->CA, u"ca.pem");
  // The internal transaction spans the connection.
  EXPECT_EQ(c.GetInternalTransaction()->FConnections.Count(), 1);
  EXPECT_EQ(c.GetInternalTransaction()->FConnections.GetItems(0), &c);
}

}  // namespace
}  // namespace jvo::test
