// Pooled connections: the pool key, reuse, invalidation, dead idle
// connections, lifetime, the gradual shrinking of the validation pass, the
// manager's pool list and Clear while a connection is lent out; and the
// buffered line reader of a connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "transport/connection_pool.h"
#include "transport/cr_vio_memory.h"
#include "transport/transport_fixture.h"

namespace jvo {
namespace {

// Parameters for a loopback listener. The default limit of 100 is far above what the tests relying
// on it lend out, so only tests passing their own maxPool work near a limit.
TScSecureConnectionParameters Params(int port, int maxPool = 100) {
  TScSecureConnectionParameters p;
  p.Hostname = u"127.0.0.1";
  p.Port = port;
  p.MaxPoolSize = maxPool;
  p.Timeout = 5;
  return p;
}

// Equals decides whether two requests share a pool. Each case starts from a copy of base and
// changes one field, so a wrong result points to that field.
TEST(ConnectionParameters, PoolKey) {
  struct Case {
    const char* name;
    std::function<void(TScSecureConnectionParameters&)> change;
    // True when the changed field is not part of the key, so Equals must still hold after the
    // change.
    bool sharesPool;
  } cases[] = {
      {"host name case", [](auto& p) { p.Hostname = u"LocalHost"; }, true},
      {"timeout", [](auto& p) { p.Timeout = 99; }, true},
      {"port", [](auto& p) { p.Port = 2; }, false},
      {"secure", [](auto& p) { p.IsSecure = true; }, false},
      {"group", [](auto& p) { p.ConnectionGroupName = u"other"; }, false},
      {"pool size", [](auto& p) { p.MaxPoolSize = 5; }, false},
      {"IP version", [](auto& p) { p.IPVersion = ivIPv6; }, false},
      {"tunnel target", [](auto& p) { p.TunnelTarget = u"b:443"; }, false},
      {"certificate checks off", [](auto& p) { p.SSLOptions().TrustServerCertificate = true; }, false},
      {"ignored validity", [](auto& p) { p.SSLOptions().IgnoreServerCertificateValidity = true; }, false},
      {"CA file", [](auto& p) { p.SSLOptions().CA = u"/etc/other.pem"; }, false},
      {"identity", [](auto& p) { p.SSLOptions().IdentityDNSName = u"b.example"; }, false},
      {"proxy password", [](auto& p) { p.ProxyOptions().Password = u"PW"; }, false},
  };
  TScSecureConnectionParameters base;
  base.Hostname = u"localhost";
  base.Port = 1;
  base.TunnelTarget = u"a:443";
  // The proxy password case changes only the letter case, pw to PW, and must split the pool, while
  // the host name ignores case.
  base.ProxyOptions().Password = u"pw";
  EXPECT_FALSE(base.Equals(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TScSecureConnectionParameters other;
    other.Assign(&base);
    // Checked before the change as well; otherwise an incomplete Assign could make a case that
    // expects a difference pass for the wrong reason.
    EXPECT_TRUE(other.Equals(&base));
    c.change(other);
    EXPECT_EQ(other.Equals(&base), c.sharesPool);
  }
  TCRIOHandler* handler = reinterpret_cast<TCRIOHandler*>(&base);  // identity only, never called
  TScSecureConnectionParameters withHandler;
  withHandler.Assign(&base);
  // Handlers are compared by pointer, which is why an address that is no real handler is enough
  // here.
  withHandler.IOHandler = handler;
  EXPECT_FALSE(withHandler.Equals(&base));
}

TEST(ConnectionPool, ReusesAReturnedConnection) {
  test::TLoopListener listener;
  auto pool = std::make_shared<TScConnectionPool>(nullptr, Params(listener.Port()));
  TScSecureConnection* c = pool->GetConnection();
  // The pool hands out a new connection unconnected; the borrower has to call Connect.
  EXPECT_FALSE(c->IsConnected());
  c->Connect();
  TCRVio* vio = c->Vio();
  EXPECT_EQ(pool->TakenConnectionsCount(), 1);
  // Giving back moves the connection from the taken count to the pooled count, leaving the total
  // at 1.
  c->TryReturnToPool();
  EXPECT_EQ(pool->TakenConnectionsCount(), 0);
  EXPECT_EQ(pool->PooledConnectionsCount(), 1);

  TScSecureConnection* again = pool->GetConnection();
  EXPECT_EQ(again, c);
  // The same transport object shows that the open link itself was reused, with no second connect.
  EXPECT_EQ(again->Vio(), vio);
  EXPECT_TRUE(again->IsConnected());
  again->TryReturnToPool();

  // After Invalidate, a pooled connection whose transport still reports
  // Connected is handed out again; one whose transport went is not.
  pool->Invalidate();
  again = pool->GetConnection();
  EXPECT_EQ(again, c);
  again->TryReturnToPool();
  // The pool still holds the connection, so c may be used here although it was given back.
  c->Vio()->Close();
  pool->Invalidate();
  TScSecureConnection* fresh = pool->GetConnection();
  EXPECT_FALSE(fresh->IsConnected()) << "a new connection";
  // A total of 1 means that the dead connection was dropped when the request passed over it; had
  // it stayed, the total would be 2.
  EXPECT_EQ(pool->TotalConnectionsCount(), 1);
  fresh->Disconnect();  // drops it, and with it the pool's (and only) reference
  EXPECT_EQ(pool->TotalConnectionsCount(), 0);
}

TEST(ConnectionPool, AnIdleConnectionClosedByThePeerIsNotHandedOut) {
  test::TLoopListener listener;
  auto pool = std::make_shared<TScConnectionPool>(nullptr, Params(listener.Port()));
  TScSecureConnection* c = pool->GetConnection();
  c->Connect();
  // The server side is accepted so that the test holds a descriptor whose closing the idle client
  // can notice.
  int server = listener.Accept();
  ASSERT_GE(server, 0);
  c->TryReturnToPool();
  close(server);
  // Leaves time for the close to reach the client side before the pool looks at the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Invalidate is not called here: the request has to discover the closed peer by itself.
  TScSecureConnection* next = pool->GetConnection();
  EXPECT_FALSE(next->IsConnected()) << "a new connection, not the dead one";
  next->Release();
}

TEST(ConnectionPool, DisconnectOfALentConnection) {
  test::TLoopListener listener;
  auto pool = std::make_shared<TScConnectionPool>(nullptr, Params(listener.Port()));
  TScSecureConnection* c = pool->GetConnection();
  c->Connect();
  // Disconnect drops the pool's reference. Without this extra one the object would be gone before
  // the checks below read it.
  c->AddRef();  // a holder besides the pool
  c->Disconnect();
  EXPECT_EQ(pool->TotalConnectionsCount(), 0);
  EXPECT_FALSE(c->IsValid());
  EXPECT_NE(c->Vio(), nullptr) << "the transport lives until the last reference goes";
  c->Release();
}

TEST(ConnectionPool, ExpiredConnectionsAreDropped) {
  test::TLoopListener listener;
  TScSecureConnectionParameters p = Params(listener.Port());
  p.ConnectionLifeTime = 1;
  auto pool = std::make_shared<TScConnectionPool>(nullptr, p);
  TScSecureConnection* c = pool->GetConnection();
  c->Connect();
  // Well past the life time of 1, so the connection is already too old when it comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c->TryReturnToPool();
  // The drop happens during the return itself; no validation pass is needed.
  EXPECT_EQ(pool->PooledConnectionsCount(), 0);
  EXPECT_EQ(pool->TotalConnectionsCount(), 0);
}

// Each pass drops a share of the surplus noted by the pass before, in integer division. A surplus
// of 2 gives (2 + 6) / 8 = 1, while a surplus of 1 gives 7 / 8 = 0, so a single idle connection is
// not dropped this way.
TEST(ConnectionPool, ValidationShrinksGradually) {
  test::TLoopListener listener("127.0.0.1", 64);
  auto pool = std::make_shared<TScConnectionPool>(nullptr, Params(listener.Port(), 20));
  std::vector<TScSecureConnection*> lent;
  // All ten are taken before any is given back; returning each at once would reuse one connection
  // and leave a single one in the pool.
  for (int i = 0; i < 10; ++i) {
    lent.push_back(pool->GetConnection());
    lent.back()->Connect();
  }
  for (TScSecureConnection* c : lent) c->TryReturnToPool();
  EXPECT_EQ(pool->PooledConnectionsCount(), 10);
  pool->Validate();  // drops (0 + 6) / 8 = 0, notes a surplus of 10
  EXPECT_EQ(pool->PooledConnectionsCount(), 10);
  pool->Validate();  // drops (10 + 6) / 8 = 2
  EXPECT_EQ(pool->PooledConnectionsCount(), 8);
  pool->Validate();  // drops (8 + 6) / 8 = 1
  EXPECT_EQ(pool->PooledConnectionsCount(), 7);
  EXPECT_EQ(pool->TakenConnectionsCount(), 0);
}

// With 3 of 3 places filled the ring is completely full, and the walk must still reach the dead
// connection in the middle.
TEST(ConnectionPool, ValidationVisitsAFullRing) {
  test::TLoopListener listener;
  auto pool = std::make_shared<TScConnectionPool>(nullptr, Params(listener.Port(), 3));
  std::vector<TScSecureConnection*> lent;
  for (int i = 0; i < 3; ++i) {
    lent.push_back(pool->GetConnection());
    lent.back()->Connect();
  }
  for (TScSecureConnection* c : lent) c->TryReturnToPool();
  lent[1]->Vio()->Close();  // one of them died while idle
  pool->Invalidate();
  pool->Validate();
  // Only the dead one goes: a first pass has no earlier surplus to act on, so its gradual share is
  // (0 + 6) / 8 = 0.
  EXPECT_EQ(pool->PooledConnectionsCount(), 2);
}

TEST(ConnectionPoolManager, OnePoolPerParameterSetAndRemovalOfEmptyPools) {
  test::TLoopListener listener;
  TScSecureConnectionParameters p = Params(listener.Port());
  // The default manager is shared by the whole process, so a group name of its own keeps this
  // test's pool apart from those of other tests.
  p.ConnectionGroupName = u"manager-test";
  TScSecureConnection* a = TScConnectionPoolManager::GetConnection(p);
  TScSecureConnectionParameters q;
  q.Assign(&p);
  q.Hostname = u"127.0.0.1";
  // The time-out is not part of the key, so q must lead to the pool that p created.
  q.Timeout = 1;
  TScSecureConnection* b = TScConnectionPoolManager::GetConnection(q);
  TScConnectionPoolManager* manager = TScConnectionPoolManager::DefaultManager();
  ASSERT_NE(manager, nullptr);
  std::shared_ptr<TScConnectionPool> pool = manager->FindPool(p);
  ASSERT_NE(pool, nullptr);
  // Two taken connections in one pool prove that both requests arrived there.
  EXPECT_EQ(pool->TakenConnectionsCount(), 2);
  // Released without being given back: the pool gets its slots back.
  a->Release();
  b->Release();
  EXPECT_EQ(pool->TotalConnectionsCount(), 0);
  // Gives up the test's own share of the pool, so that it does not outlive its removal from the
  // manager's list.
  pool.reset();
  manager->ValidatePools([] { return false; });
  // One pass is enough to remove a pool that has no connections left.
  EXPECT_EQ(manager->FindPool(p), nullptr);
  TScSecureConnection* c = TScConnectionPoolManager::GetConnection(p);
  EXPECT_NE(manager->FindPool(p), nullptr) << "a fresh pool";
  c->Disconnect();
  TScConnectionPoolManager::Clear();
}

TEST(ConnectionPoolManager, ClearWhileAConnectionIsLent) {
  test::TLoopListener listener;
  TScSecureConnectionParameters p = Params(listener.Port());
  p.ConnectionGroupName = u"clear-test";
  TScSecureConnection* c = TScConnectionPoolManager::GetConnection(p);
  c->Connect();
  TScConnectionPoolManager::Clear();
  // The pool leaves the manager's list at once, even though one of its connections is still out.
  EXPECT_EQ(TScConnectionPoolManager::DefaultManager()->FindPool(p), nullptr);
  // The cleared pool is still alive for its lent connection, and takes it
  // back only to drop it.
  c->AddRef();
  // The reference just added keeps c readable after the pool has dropped it.
  c->TryReturnToPool();
  EXPECT_FALSE(c->IsValid());
  c->Release();
}

TEST(SecureConnection, ReadsLinesAcrossReadBoundaries) {
  // The piece size limits how much one transport read delivers. With 1, a CR and its LF arrive in
  // separate reads; with 1 << 30, the whole text can come at once and the reader must keep what
  // follows the first line.
  for (int32_t piece : {1, 2, 3, 1 << 30}) {
    SCOPED_TRACE(piece);
    auto* conn = new TScSecureConnection();
    conn->InitVio(TScSecureConnectionParameters(),
                  std::make_unique<TCRVioMemory>("abc\r\nlone\nlf\r\n\r\n" + std::string(70000, 'x') + "\r\nrest",
                                                 piece));
    conn->Connect();
    EXPECT_EQ(conn->ReadLine(nullptr), u"abc");
    // Only CR LF ends a line; a lone LF stays in the text.
    EXPECT_EQ(conn->ReadLine(nullptr), u"lone\nlf");
    EXPECT_EQ(conn->ReadLine(nullptr), u"");
    // The limit is inclusive: a line of exactly 70000 characters passes a limit of 70000.
    EXPECT_EQ(conn->ReadLine(nullptr, 69999 + 1).size(), 70000u);
    // Read does at most one transport read: collect the four bytes.
    uint8_t buf[4];
    int32_t got = 0;
    while (got < 4) {
      // Bytes that ReadLine buffered beyond the last line must come out here first, or part of the
      // word would be lost. The offset got appends each piece after the previous one.
      int32_t n = conn->Read(buf, got, 4 - got);
      // A result of 0 would leave got unchanged and the loop endless, so it ends the test.
      ASSERT_GT(n, 0);
      got += n;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "rest");
    EXPECT_THROW(conn->ReadLine(nullptr), Exception);  // the stream ended
    conn->Release();
  }
  auto* conn = new TScSecureConnection();
  conn->InitVio(TScSecureConnectionParameters(), std::make_unique<TCRVioMemory>(std::string(100, 'y') + "\r\n", 7));
  conn->Connect();
  // One character over the limit, 100 against 99, is refused.
  EXPECT_THROW(conn->ReadLine(nullptr, 99), ELineTooLong);
  conn->Release();
}

TEST(SecureConnection, TransportIsCreatedOnce) {
  auto* conn = new TScSecureConnection();
  try {
    conn->InitVio(TScSecureConnectionParameters(), nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid input arguments");
  }
  // The failed InitVio left no transport behind, so creating one still succeeds. Connect is not
  // called, so nothing has to listen on port 1.
  conn->CreateVio(Params(1));
  try {
    conn->CreateVio(Params(1));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Secure connection is already created");
  }
  conn->Release();
}

}  // namespace
}  // namespace jvo
