// The call gates of connections: kept for later connections once the last
// object sharing one is gone, never freed (call_lock.h says why). Their
// list is kept under the driver lock, which a fork already holds across
// itself, so a child finds the list whole.
#include "exports/call_lock.h"


namespace jvo::exports {


namespace {

// gUnusedCalls: the gates no object shares now (under the driver lock).
TConnectionCalls* gUnusedCalls = nullptr;

// KeepUnused: the deleter of a gate's last share.
void KeepUnused(TConnectionCalls* calls) noexcept {
  // Left only by a connection that was never closed (its owner freed it
  // otherwise): no handle of theirs can be ended any more.
  for (TCRSQLTransaction* t : calls->Transactions) FreeTransactionRecord(t);
  calls->Transactions.clear();
  const TCriticalSectionLock lock(DriverLock());
  calls->NextFree = gUnusedCalls;
  gUnusedCalls = calls;
}

// ForgetUnusedInChild: a child of fork starts without the kept gates. A
// gate goes on the list while the close that freed its last object still
// holds its lock (the lock is let go of when the close returns), and a
// thread of the parent may lock a kept gate for a moment while looking up a
// handle that led to it; a fork at such a moment would hand the child a gate
// locked by a thread it does not have. The child makes new gates instead
// (the kept ones stay the parent's memory, never touched again).
void ForgetUnusedInChild() noexcept { gUnusedCalls = nullptr; }

// Made while the library loads; run by the library's fork handler in the
// child, while it holds the driver lock.
TForkChildHook gForgetUnusedInChild{&ForgetUnusedInChild};

// FreeUnusedAtUnload: the kept gates freed when the library unloads (or the
// process exits), after the static destructors of every unit: no call runs
// then, so no lookup can reach one. A gate an object left open still
// shares stays with that object.
[[gnu::destructor(102)]] void FreeUnusedAtUnload() {
  if (LeaveStateAtEnd()) return;  // a call still inside may look a gate up
  while (TConnectionCalls* calls = gUnusedCalls) {
    gUnusedCalls = calls->NextFree;
    delete calls;
  }
}

}  // namespace

std::shared_ptr<TConnectionCalls> NewConnectionCalls() {
  TConnectionCalls* calls = nullptr;
  {
    const TCriticalSectionLock lock(DriverLock());
    if (gUnusedCalls != nullptr) {
      calls = gUnusedCalls;
      gUnusedCalls = calls->NextFree;
      calls->NextFree = nullptr;
    }
  }
  if (calls != nullptr) {
    calls->Lock.Renew();
    // (An earlier connection leaves none of these set; a new one starts clean.)
    calls->Attention = 0;
    calls->Replacing = nullptr;
    calls->Closing = nullptr;
  } else {
    calls = new TConnectionCalls;
  }
  calls->Mark.store(ProcessMarkOf(ForkEpoch()), std::memory_order_relaxed);
  // Should the share's own record fail to be made, the gate is kept unused.
  return std::shared_ptr<TConnectionCalls>(calls, &KeepUnused);
}

}  // namespace jvo::exports
