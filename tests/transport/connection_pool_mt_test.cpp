// The pool across threads: a full pool makes a request wait (up to 30
// seconds) without holding up requests for other pools, a slot given back
// wakes the waiter, and many threads taking and giving back connections
// while validation passes run keep the pool's counts consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <unistd.h>

#include "transport/connection_pool.h"
#include "transport/transport_fixture.h"

namespace jvo {
namespace {

using Clock = std::chrono::steady_clock;

TScSecureConnectionParameters Params(int port, const char16_t* group, int maxPool) {
  TScSecureConnectionParameters p;
  p.Hostname = u"127.0.0.1";
  p.Port = port;
  p.MaxPoolSize = maxPool;
  p.ConnectionGroupName = group;
  return p;
}

TEST(ConnectionPoolThreads, AFullPoolWaitsWithoutHoldingUpOtherPools) {
  test::TLoopListener listener;
  const TScSecureConnectionParameters full = Params(listener.Port(), u"mt-full", 1);
  TScSecureConnection* lent = TScConnectionPoolManager::GetConnection(full);
  lent->Connect();

  auto start = Clock::now();
  auto waiter = std::async(std::launch::async, [&]() -> std::string {
    try {
      TScSecureConnection* c = TScConnectionPoolManager::GetConnection(full);
      c->Release();
      return "got one";
    } catch (const Exception& e) {
      return StringToUtf8(e.Message());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Another pool of the same manager answers at once meanwhile.
  auto other = std::async(std::launch::async, [&] {
    TScSecureConnection* c = TScConnectionPoolManager::GetConnection(Params(listener.Port(), u"mt-other", 1));
    c->Release();
    return Clock::now() - start;
  });
  EXPECT_LT(other.get(), std::chrono::seconds(25));  // well before the waiter's 30 s end
  EXPECT_EQ(waiter.get(), "Maximum connections reached in pool");
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(29900));
  EXPECT_LT(waited, std::chrono::seconds(90));  // a hang guard with room for a busy machine
  lent->Disconnect();
  TScConnectionPoolManager::Clear();
}

TEST(ConnectionPoolThreads, AGivenBackSlotWakesTheWaiter) {
  test::TLoopListener listener;
  const TScSecureConnectionParameters p = Params(listener.Port(), u"mt-wake", 1);
  TScSecureConnection* lent = TScConnectionPoolManager::GetConnection(p);
  lent->Connect();
  auto waiter = std::async(std::launch::async, [&] { return TScConnectionPoolManager::GetConnection(p); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lent->TryReturnToPool();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  TScSecureConnection* again = waiter.get();
  EXPECT_EQ(again, lent);
  again->Disconnect();
  TScConnectionPoolManager::Clear();
}

TEST(ConnectionPoolThreads, ManyThreadsTakeAndGiveBack) {
  test::TLoopListener listener("127.0.0.1", 64);
  auto pool = std::make_shared<TScConnectionPool>(nullptr, Params(listener.Port(), u"mt-many", 3));
  std::atomic<bool> stop{false};
  std::atomic<int> overflow{0};
  std::thread validator([&] {
    while (!stop) {
      pool->Validate();
      // A request reserves its slot before it takes a pooled connection out
      // of the ring, so for that moment the one connection counts as both
      // taken and pooled and the sum may read one more per request in
      // flight; each count on its own never passes the pool's size.
      if (pool->TakenConnectionsCount() > 3 || pool->PooledConnectionsCount() > 3) ++overflow;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> done{0};
  for (int t = 0; t < 6; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        TScSecureConnection* c = pool->GetConnection();
        if (!c->IsConnected()) c->Connect();
        if ((i + t) % 7 == 0) {
          pool->Invalidate();
          c->Disconnect();
        } else {
          c->TryReturnToPool();
        }
        ++done;
      }
    });
  for (std::thread& w : workers) w.join();
  stop = true;
  validator.join();
  EXPECT_EQ(done.load(), 240);
  EXPECT_EQ(overflow.load(), 0);
  EXPECT_EQ(pool->TakenConnectionsCount(), 0);
  EXPECT_LE(pool->PooledConnectionsCount(), 3);
}

TEST(ConnectionPoolThreads, ValidationWalksBesideRequestsAndNewPools) {
  test::TLoopListener listener("127.0.0.1", 64);
  // Validation passes drop idle connections quickly here, so many are made:
  // accept them all (and keep them open) so that the backlog never fills.
  std::atomic<bool> stop{false};
  std::vector<int> accepted;
  std::thread acceptor([&] {
    while (!stop) {
      int fd = listener.Accept(20);
      if (fd >= 0) accepted.push_back(fd);
    }
  });
  TScConnectionPoolManager::GetConnection(Params(listener.Port(), u"mt-walk-0", 2))->Release();
  TScConnectionPoolManager* manager = TScConnectionPoolManager::DefaultManager();
  ASSERT_NE(manager, nullptr);
  std::thread walker([&] {
    while (!stop) manager->ValidatePools([] { return false; });
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        String group = u"mt-walk-" + IntToStr(t * 100 + i % 5);
        TScSecureConnection* c = TScConnectionPoolManager::GetConnection(Params(listener.Port(), group.c_str(), 2));
        if (!c->IsConnected()) c->Connect();
        c->TryReturnToPool();
      }
    });
  for (std::thread& w : workers) w.join();
  stop = true;
  walker.join();
  acceptor.join();
  for (int fd : accepted) close(fd);
  EXPECT_LE(manager->PoolCount(), 21);
  TScConnectionPoolManager::Clear();
  EXPECT_EQ(manager->PoolCount(), 0);
}

}  // namespace
}  // namespace jvo
