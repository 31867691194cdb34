// The pool of HTTP connections.
//
// TScConnectionPool keeps the idle connections of one parameter set in a
// ring of MaxPoolSize slots and lends them out; taken plus pooled never
// exceeds MaxPoolSize. GetConnection waits up to BusyWaitTimeout (30 s) for
// a free slot ("Maximum connections reached in pool" after that), takes an
// idle connection that is still usable or creates a new, unconnected one
// (the caller connects it). A pool is shared (std::shared_ptr): each lent
// connection holds it, so clearing the manager never frees a pool that a
// lent connection still points to. A cleared pool pools nothing more: what
// comes back is dropped.
//
// An idle connection is handed out only when it is connected and nothing is
// readable on it (a readable idle connection was closed by the peer or
// carries bytes nobody asked for).
//
// TScConnectionPoolManager keeps one pool per distinct parameter set
// (TScSecureConnectionParameters::Equals) and runs a TScValidateThread that
// every 30 seconds drops idle, expired or dead connections, shrinks pools
// gradually down to MinPoolSize and removes pools that are empty and unused.
// One default manager serves the process; it is created on first use and
// lives until the library unloads.
//
// Locks: the process-wide lock guards the default manager; a manager's
// FLockGet guards its pool list and is never held while a pool waits for a
// free slot; FLockList is held by a validation walk and by Clear. In a pool,
// FLockPooled is taken before FLockTaken; FLockVersion alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtl/sync.h"
#include "rtl/thread.h"
#include "transport/secure_connection.h"

namespace jvo {

class TScConnectionPoolManager;

class TScConnectionPool : public std::enable_shared_from_this<TScConnectionPool> {
 public:
  static constexpr uint32_t BusyWaitTimeout = 30000;

  TScConnectionPool(TScConnectionPoolManager* Manager, const TScSecureConnectionParameters& ConnectionParameters);
  ~TScConnectionPool();
  TScConnectionPool(const TScConnectionPool&) = delete;
  TScConnectionPool& operator=(const TScConnectionPool&) = delete;

  // GetConnection: the lent connection carries the pool's reference.
  TScSecureConnection* GetConnection();
  // PutConnection: True when the connection went back into the ring;
  // otherwise it was dropped (disconnected and its pool reference released).
  bool PutConnection(TScSecureConnection* Connection);
  void Invalidate() { FInvalidateVersion.fetch_add(1); }
  // Validate: one validation pass (the validation thread's work on a pool).
  void Validate();
  // MarkCleared: the manager let go of this pool; nothing is pooled again.
  void MarkCleared();

  const TScSecureConnectionParameters& ConnectionParameters() const { return FConnectionParameters; }
  TScConnectionPoolManager* Manager() const { return FManager; }
  int32_t PooledConnectionsCount();
  int32_t TakenConnectionsCount();
  int32_t TotalConnectionsCount();

 private:
  friend class TScConnectionPoolManager;
  friend class TScSecureConnection;
  bool Take(bool Counting, TScSecureConnection*& Connection, int32_t& Version);
  void RaiseTaken();  // FLockTaken held
  void LowerTaken();
  void Put(TScSecureConnection* Connection, int32_t Version);
  void Drop(TScSecureConnection*& Connection, bool KeepCount);
  bool LifetimePasses(TScSecureConnection* Connection) const;
  bool LivenessCheck(TScSecureConnection* Connection);
  bool IdleUsable(TScSecureConnection* Connection);

  TScSecureConnectionParameters FConnectionParameters;
  TScConnectionPoolManager* FManager;
  int32_t FMaxPoolSize;
  std::vector<TScSecureConnection*> FPooledConnections;
  std::vector<int32_t> FVersions;
  int32_t FPooledConnectionsCount = 0;
  int32_t FHead = 0;
  int32_t FTail = 0;
  int32_t FVersion = 0;
  int32_t FStatistics[8] = {};
  int32_t FDoomedConnectionsCount = 0;
  std::atomic<int32_t> FInvalidateVersion{0};
  TEvent hBusy{true, true};
  TCriticalSection FLockPooled;
  TCriticalSection FLockTaken;
  TCriticalSection FLockVersion;
  int32_t FTakenConnectionsCount = 0;
  std::atomic<bool> FCleared{false};
  // FUsers: requests between finding this pool and getting their
  // connection; a pool in use is not removed by a validation pass.
  std::atomic<int32_t> FUsers{0};
};

// TScValidateThread starts in its constructor (the class is final).
class TScValidateThread final : public TThread {
  JVO_CLASS(TScValidateThread, TThread)
 public:
  explicit TScValidateThread(TScConnectionPoolManager* Manager);
  ~TScValidateThread() override;

 protected:
  void Execute() override;
  void TerminatedSet() override { FEvent.SetEvent(); }

 private:
  TScConnectionPoolManager* FManager;
  TEvent FEvent{true, false};
};

class TScConnectionPoolManager {
 public:
  TScConnectionPoolManager();
  ~TScConnectionPoolManager();
  TScConnectionPoolManager(const TScConnectionPoolManager&) = delete;
  TScConnectionPoolManager& operator=(const TScConnectionPoolManager&) = delete;

  // GetConnection: a connection of the default manager's pool for these
  // parameters (the pool is made on first use).
  static TScSecureConnection* GetConnection(const TScSecureConnectionParameters& ConnectionParameters);
  // Clear: the default manager lets go of every pool.
  static void Clear();
  // HoldersExist: False once the library is unloading.
  static bool HoldersExist();
  // DefaultManager: the default manager, or null before the first request.
  static TScConnectionPoolManager* DefaultManager();

  // FindPool: the pool for these parameters, or null.
  std::shared_ptr<TScConnectionPool> FindPool(const TScSecureConnectionParameters& ConnectionParameters);
  int32_t PoolCount();
  // ValidatePools: one validation walk over every pool, newest first.
  // Returns False when Terminated reported True during the walk.
  bool ValidatePools(const std::function<bool()>& Terminated);

 private:
  void ClearPools();
  std::vector<std::shared_ptr<TScConnectionPool>> FPools;  // guarded by FLockGet
  TCriticalSection FLockGet;
  TCriticalSection FLockList;
  std::unique_ptr<TScValidateThread> FValidateThread;
};

}  // namespace jvo
