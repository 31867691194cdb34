// The call lock of the exports: calls on one connection, and on every
// command, metadata object, reader and row of it, run one at a time; calls
// on different connections never wait for each other. Every export that
// takes a handle first takes the call lock of the connection the handle
// belongs to (TCallLock), so that threads sharing a connection take turns.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "exports/handles.h"

namespace jvo::exports {

// TConnectionCalls: what the exports keep per connection handle: its call
// lock (recursive: an export may run another's code) and the transaction
// handles it gave out that no successful commit or rollback has freed yet
// (closing the connection frees them).
struct TConnectionCalls {
  std::recursive_mutex Lock;
  std::vector<TCRSQLTransaction*> Transactions;  // under Lock
};


// RegisterConnection: a new connection's call lock (before its handle is
// given out). UnregisterConnection: the lock taken out of the table when the
// connection closes (null for an unknown connection); afterwards the
// connection is unknown to every export.
void RegisterConnection(const TCRSQLConnection* c);
std::shared_ptr<TConnectionCalls> UnregisterConnection(const TCRSQLConnection* c);

// CallsOf: the call lock of a live connection (null for an unknown one).
std::shared_ptr<TConnectionCalls> CallsOf(const TCRSQLConnection* c);

// OwningConnection: the connection a handle belongs to (null for a driver,
// an unknown handle, or an object whose connection has gone).
const TCRSQLConnection* OwningConnection(const TCRSQLObject* o);

// TCallLock: holds the call lock of the handle's connection for one export.
class TCallLock {
 public:
  explicit TCallLock(const void* handle)
      : FCalls(handle != nullptr ? CallsOf(OwningConnection(static_cast<const TCRSQLObject*>(handle))) : nullptr) {
    if (FCalls) FCalls->Lock.lock();
  }
  ~TCallLock() {
    if (FCalls) FCalls->Lock.unlock();
  }
  TCallLock(const TCallLock&) = delete;
  TCallLock& operator=(const TCallLock&) = delete;
  TConnectionCalls* Calls() const { return FCalls.get(); }

 private:
  std::shared_ptr<TConnectionCalls> FCalls;
};

}  // namespace jvo::exports
