#include "transport/connection_pool.h"

#include <algorithm>

#include "foundation/cr_functions.h"
#include "rtl/fork_locks.h"

namespace jvo {

namespace {
constexpr const char16_t* kUnit = u"Common\\Source\\CRSecureConnection";
constexpr uint32_t kValidateInterval = 30000;

// The process-wide holder of pool managers. Built while the library loads;
// its destruction at unload frees every manager (stopping its thread and
// clearing its pools).
// A child of fork forgets its parent's managers (ForgetInChild): their
// validation threads are not in the child, and their pooled connections
// are the parent's sessions (the transport gave up their sockets); they
// stay behind, never freed, and the child's first pooled request makes a
// manager of its own.
struct TPoolGlobals {
  TForkSafeSection Lock;  // held across fork
  std::vector<std::unique_ptr<TScConnectionPoolManager>> Holders;
  int32_t DefaultIndex = -1;
  // Made after Lock: in a child the hook runs while Lock is still held.
  TForkChildHook ChildHook{&ForgetInChild};
  ~TPoolGlobals();
  static void ForgetInChild() noexcept;
};
constinit std::atomic<bool> gHoldersExist{false};
TPoolGlobals gPools;

void TPoolGlobals::ForgetInChild() noexcept {
  for (auto& manager : gPools.Holders) (void)manager.release();
  gPools.Holders.clear();
  gPools.DefaultIndex = -1;
}

TPoolGlobals::~TPoolGlobals() {
  // A child no fork handler ran in forgets its parent's managers first.
  SeeProcess();
  std::vector<std::unique_ptr<TScConnectionPoolManager>> managers;
  {
    TCriticalSectionLock guard(Lock);
    managers.swap(Holders);
    DefaultIndex = -1;
  }
  managers.clear();
  gHoldersExist = false;
}

struct TPoolGlobalsInit {
  TPoolGlobalsInit() { gHoldersExist = true; }
} gPoolsInit;

[[noreturn]] void RaisePoolFull() { throw Exception(u"Maximum connections reached in pool"); }
}  // namespace

// ---------------------------------------------------------------- pool

TScConnectionPool::TScConnectionPool(TScConnectionPoolManager* Manager, const TScSecureConnectionParameters& P)
    : FManager(Manager) {
  FConnectionParameters.Assign(&P);
  FMaxPoolSize = std::max(P.MaxPoolSize, 0);
  FPooledConnections.assign(size_t(FMaxPoolSize), nullptr);
  FVersions.assign(size_t(FMaxPoolSize), 0);
  if (FMaxPoolSize == 0) hBusy.ResetEvent();
}

TScConnectionPool::~TScConnectionPool() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  TScSecureConnection* c;
  int32_t v;
  while (Take(false, c, v)) Drop(c, true);
}

int32_t TScConnectionPool::PooledConnectionsCount() {
  TCriticalSectionLock guard(FLockPooled);
  return FPooledConnectionsCount;
}

int32_t TScConnectionPool::TakenConnectionsCount() {
  TCriticalSectionLock guard(FLockTaken);
  return FTakenConnectionsCount;
}

int32_t TScConnectionPool::TotalConnectionsCount() {
  TCriticalSectionLock pooled(FLockPooled);
  TCriticalSectionLock taken(FLockTaken);
  return FTakenConnectionsCount + FPooledConnectionsCount;
}

bool TScConnectionPool::Take(bool Counting, TScSecureConnection*& Connection, int32_t& Version) {
  TCriticalSectionLock pooled(FLockPooled);
  std::unique_lock<TCriticalSection> taken(FLockTaken, std::defer_lock);
  if (Counting) taken.lock();
  if ((Counting && FTakenConnectionsCount >= FMaxPoolSize) || FPooledConnectionsCount == 0) return false;
  Connection = FPooledConnections[size_t(FTail)];
  Version = FVersions[size_t(FTail)];
  FPooledConnections[size_t(FTail)] = nullptr;
  FTail = FTail == FMaxPoolSize - 1 ? 0 : FTail + 1;
  --FPooledConnectionsCount;
  if (Counting) RaiseTaken();
  return true;
}

void TScConnectionPool::RaiseTaken() {
  if (++FTakenConnectionsCount >= FMaxPoolSize) hBusy.ResetEvent();
}

void TScConnectionPool::LowerTaken() {
  TCriticalSectionLock guard(FLockTaken);
  --FTakenConnectionsCount;
  hBusy.SetEvent();
}

void TScConnectionPool::Put(TScSecureConnection* Connection, int32_t Version) {
  TCriticalSectionLock pooled(FLockPooled);
  JVO_ASSERT(FPooledConnectionsCount < FMaxPoolSize, kUnit);
  FPooledConnections[size_t(FHead)] = Connection;
  FVersions[size_t(FHead)] = Version;
  FHead = FHead == FMaxPoolSize - 1 ? 0 : FHead + 1;
  ++FPooledConnectionsCount;
  LowerTaken();
}

void TScConnectionPool::Drop(TScSecureConnection*& Connection, bool KeepCount) {
  // Dropping never fails: the connection is gone whatever its transport says.
  try {
    Connection->Disconnect();
  } catch (const std::exception&) {
  }
  try {
    Connection->Release();
  } catch (const std::exception&) {
  }
  Connection = nullptr;
  if (!KeepCount) LowerTaken();
}

bool TScConnectionPool::LifetimePasses(TScSecureConnection* Connection) const {
  int32_t life = FConnectionParameters.ConnectionLifeTime;
  return life == 0 || GetTickInterval(Connection->FConnectionTime, GetTickCount()) <= uint32_t(life);
}

bool TScConnectionPool::LivenessCheck(TScSecureConnection* Connection) {
  bool ok = Connection->CheckIsConnected();
  Connection->FPoolVersion = FInvalidateVersion.load();
  return ok;
}

bool TScConnectionPool::IdleUsable(TScSecureConnection* Connection) {
  if (!Connection->CheckIsConnected()) return false;
  try {
    return !Connection->WaitForData(0);
  } catch (const Exception&) {
    return false;
  }
}

TScSecureConnection* TScConnectionPool::GetConnection() {
  const uint32_t start = GetTickCount();
  for (;;) {
    uint32_t elapsed = GetTickInterval(start, GetTickCount());
    if (elapsed >= BusyWaitTimeout || hBusy.WaitFor(BusyWaitTimeout - elapsed) == wrTimeout) RaisePoolFull();
    TCriticalSectionLock taken(FLockTaken);
    if (FTakenConnectionsCount < FMaxPoolSize) {
      RaiseTaken();
      break;
    }
    // Another request took the slot that woke us: wait for the next one.
  }
  try {
    TScSecureConnection* c = nullptr;
    int32_t v;
    while (Take(false, c, v)) {
      bool outdated = c->FPoolVersion < FInvalidateVersion.load();
      if ((!outdated || LivenessCheck(c)) && IdleUsable(c)) break;
      Drop(c, true);
    }
    if (c == nullptr) {
      auto fresh = std::make_unique<TScSecureConnection>();
      fresh->CreateVio(FConnectionParameters);
      c = fresh.release();
    }
    c->FPool = shared_from_this();
    c->FPoolVersion = FInvalidateVersion.load();
    return c;
  } catch (...) {
    LowerTaken();  // the slot raised above is not lent after all
    throw;
  }
}

bool TScConnectionPool::PutConnection(TScSecureConnection* Connection) {
  JVO_ASSERT(Connection->FPool.get() == this, kUnit);
  std::shared_ptr<TScConnectionPool> self = std::move(Connection->FPool);  // keeps this pool alive here
  if (!FCleared && LifetimePasses(Connection) && Connection->IsConnected() &&
      (Connection->FPoolVersion >= FInvalidateVersion.load() || LivenessCheck(Connection))) {
    int32_t v;
    {
      TCriticalSectionLock guard(FLockVersion);
      v = ++FVersion;
    }
    Put(Connection, v);
    return true;
  }
  Drop(Connection, false);
  return false;
}

void TScConnectionPool::MarkCleared() {
  FCleared = true;
  TScSecureConnection* c;
  int32_t v;
  while (Take(false, c, v)) Drop(c, true);
}

void TScConnectionPool::Validate() {
  int32_t previous = FStatistics[0];
  int32_t oldest = FStatistics[7];
  for (int i = 7; i > 0; --i) FStatistics[i] = FStatistics[i - 1];
  {
    TCriticalSectionLock guard(FLockVersion);
    FStatistics[0] = FVersion;
  }
  int32_t shrink = (FDoomedConnectionsCount + 6) / 8;
  int32_t head;
  {
    TCriticalSectionLock guard(FLockPooled);
    FDoomedConnectionsCount = FPooledConnectionsCount - FConnectionParameters.MinPoolSize - shrink;
    head = FHead;
  }
  int32_t removed = 0;
  for (;;) {
    {
      TCriticalSectionLock guard(FLockPooled);
      if (FTail == head && FPooledConnectionsCount < FMaxPoolSize) break;
    }
    TScSecureConnection* c;
    int32_t v;
    if (!Take(true, c, v)) break;
    bool keep = v > oldest && LifetimePasses(c) &&
                ((v > previous && c->FPoolVersion >= FInvalidateVersion.load()) || LivenessCheck(c));
    if (keep && !FCleared) {
      Put(c, v);
    } else {
      Drop(c, false);
      ++removed;
    }
    TCriticalSectionLock guard(FLockPooled);
    if (FTail == head) break;
  }
  for (int32_t i = removed; i < shrink; ++i) {
    TScSecureConnection* c;
    int32_t v;
    if (!Take(true, c, v)) break;
    Drop(c, false);
  }
}

// ---------------------------------------------------------------- thread

TScValidateThread::TScValidateThread(TScConnectionPoolManager* Manager) : FManager(Manager) { Start(); }

TScValidateThread::~TScValidateThread() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  TerminateAndWait();
}

void TScValidateThread::Execute() {
  try {
    uint32_t elapsed = 0;
    while (!Terminated()) {
      if (elapsed < kValidateInterval && FEvent.WaitFor(kValidateInterval - elapsed) == wrSignaled) return;
      uint32_t start = GetTickCount();
      if (!FManager->ValidatePools([this] { return Terminated(); })) return;
      elapsed = GetTickInterval(start, GetTickCount());
    }
  } catch (const std::exception&) {
    // A failed pass ends the validation of this manager; requests go on.
  }
}

// ---------------------------------------------------------------- manager

TScConnectionPoolManager::TScConnectionPoolManager() {
  FValidateThread = std::make_unique<TScValidateThread>(this);
}

TScConnectionPoolManager::~TScConnectionPoolManager() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  FValidateThread.reset();  // terminates, wakes and joins it
  ClearPools();
}

bool TScConnectionPoolManager::HoldersExist() { return gHoldersExist.load(); }

TScConnectionPoolManager* TScConnectionPoolManager::DefaultManager() {
  TCriticalSectionLock guard(gPools.Lock);
  return gPools.DefaultIndex >= 0 ? gPools.Holders[size_t(gPools.DefaultIndex)].get() : nullptr;
}

TScSecureConnection* TScConnectionPoolManager::GetConnection(const TScSecureConnectionParameters& P) {
  TScConnectionPoolManager* manager = DefaultManager();
  if (manager == nullptr) {
    // Made outside the lock: the manager starts its thread.
    auto fresh = std::make_unique<TScConnectionPoolManager>();
    std::unique_ptr<TScConnectionPoolManager> spare;
    {
      TCriticalSectionLock guard(gPools.Lock);
      if (gPools.DefaultIndex < 0) {
        gPools.Holders.push_back(std::move(fresh));
        gPools.DefaultIndex = int32_t(gPools.Holders.size()) - 1;
      } else {
        spare = std::move(fresh);  // another thread was first
      }
      manager = gPools.Holders[size_t(gPools.DefaultIndex)].get();
    }
  }
  std::shared_ptr<TScConnectionPool> pool;
  {
    TCriticalSectionLock guard(manager->FLockGet);
    for (const auto& p : manager->FPools)
      if (p->ConnectionParameters().Equals(&P)) {
        pool = p;
        break;
      }
    if (!pool) {
      pool = std::make_shared<TScConnectionPool>(manager, P);
      manager->FPools.push_back(pool);
    }
    pool->FUsers.fetch_add(1);
  }
  // The wait for a free slot runs without the manager's lock, so a busy pool
  // holds up only its own requests.
  struct TUserGuard {
    TScConnectionPool* Pool;
    ~TUserGuard() { Pool->FUsers.fetch_sub(1); }
  } user{pool.get()};
  return pool->GetConnection();
}

void TScConnectionPoolManager::Clear() {
  TScConnectionPoolManager* manager = DefaultManager();
  if (manager != nullptr) manager->ClearPools();
}

void TScConnectionPoolManager::ClearPools() {
  std::vector<std::shared_ptr<TScConnectionPool>> pools;
  {
    TCriticalSectionLock list(FLockList);
    TCriticalSectionLock get(FLockGet);
    pools.swap(FPools);
  }
  // Lent connections keep their pools alive; these pools only stop pooling.
  for (const auto& p : pools) p->MarkCleared();
}

std::shared_ptr<TScConnectionPool> TScConnectionPoolManager::FindPool(const TScSecureConnectionParameters& P) {
  TCriticalSectionLock guard(FLockGet);
  for (const auto& p : FPools)
    if (p->ConnectionParameters().Equals(&P)) return p;
  return nullptr;
}

int32_t TScConnectionPoolManager::PoolCount() {
  TCriticalSectionLock guard(FLockGet);
  return int32_t(FPools.size());
}

bool TScConnectionPoolManager::ValidatePools(const std::function<bool()>& Terminated) {
  TCriticalSectionLock list(FLockList);
  std::vector<std::shared_ptr<TScConnectionPool>> pools;
  {
    TCriticalSectionLock get(FLockGet);
    pools = FPools;  // a request may append while the walk runs
  }
  for (auto it = pools.rbegin(); it != pools.rend(); ++it) {
    if (Terminated()) return false;
    const std::shared_ptr<TScConnectionPool>& pool = *it;
    pool->Validate();
    TCriticalSectionLock get(FLockGet);
    if (pool->TotalConnectionsCount() == 0 && pool->FUsers.load() == 0) {
      auto pos = std::find(FPools.begin(), FPools.end(), pool);
      if (pos != FPools.end()) FPools.erase(pos);
      pool->MarkCleared();
    }
  }
  return true;
}

}  // namespace jvo
