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
  if (calls != nullptr) calls->Lock.Renew();
  else calls = new TConnectionCalls;
  // Should the share's own record fail to be made, the gate is kept unused.
  return std::shared_ptr<TConnectionCalls>(calls, &KeepUnused);
}

}  // namespace jvo::exports
