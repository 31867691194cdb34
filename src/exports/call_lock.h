// The call lock of the exports: calls on one connection, and on every
// command, metadata object, reader and row of it, run one at a time; calls
// on different connections never wait for each other. Every export that
// takes a handle first takes the call lock of the connection the handle
// belongs to (TCallLock), so that threads sharing a connection take turns.
//
// The lock is found through the handle itself: a connection gets its lock
// (a TConnectionCalls) when it is created, and every object the exports
// hand out for it shares that lock from then on (ShareCallGate). Taking it
// costs two pointer reads (the handle's slot, then the object) and the
// mutex; no table is searched and no reference count is touched. An object that outlives its connection keeps
// the lock alive and still takes it, so its calls wait for a close running
// on another thread and then find the connection gone.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "exports/handles.h"

namespace jvo::exports {

// TConnectionCalls: what the exports keep per connection: its call lock
// (recursive: an export may run another's code) and the transaction handles
// it gave out that no successful commit or rollback has freed yet (closing
// the connection frees them).
struct TConnectionCalls : TCallGate {
  std::vector<TCRSQLTransaction*> Transactions;  // under Lock
};

// ShareCallGate: Object, about to be handed out, shares the call lock of
// Owner (an object handed out before keeps the one it has).
inline void ShareCallGate(TCRSQLObject* object, const TCRSQLObject* owner) {
  if (object != nullptr && object->FCallGate == nullptr) object->FCallGate = owner->FCallGate;
}

// TCallLock: holds the call lock of the handle's connection for one export
// (none for a driver handle), and gives the export the handle's object as
// the lock's own lookup found it (Object, or of one kind: Connection,
// Wrapper, Cursor, MetaData; null for a handle that leads nowhere or to
// another kind), so that the export looks its handle up once. A handle let
// go of while this call waited for the lock (a reader closed on another
// thread) leads nowhere once the lock is held: its slot is checked again
// then, without a second lookup.
class TCallLock {
 public:
  explicit TCallLock(DBXHandle handle) {
    const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    const THandleFound found = FindHandle(value);
    FObject = found.Object;
    FGate = FObject != nullptr ? FObject->FCallGate.get() : nullptr;
    if (FGate != nullptr) {
      FGate->Lock.lock();
      if (!HandleStillLeads(found, value)) FObject = nullptr;
    }
  }
  explicit TCallLock(const TCRSQLObject* object) : FGate(object != nullptr ? object->FCallGate.get() : nullptr) {
    if (FGate != nullptr) FGate->Lock.lock();
  }
  // The handle's object (the handle form only; null for the object form).
  TCRSQLObject* Object() const { return FObject; }
  TCRSQLConnection* Connection() const { return As<TCRSQLConnection, otConnection>(); }
  TCRSQLCommandWrapper* Wrapper() const { return As<TCRSQLCommandWrapper, otCommand>(); }
  TMemSQLCursor* Cursor() const { return As<TMemSQLCursor, otCursor>(); }
  TCRSQLMetaData* MetaData() const { return As<TCRSQLMetaData, otMetaData>(); }
  ~TCallLock() {
    if (FGate != nullptr) FGate->Lock.unlock();
  }
  TCallLock(const TCallLock&) = delete;
  TCallLock& operator=(const TCallLock&) = delete;
  // Calls: the connection's state (every lock the exports give out is a
  // TConnectionCalls); null without a lock.
  TConnectionCalls* Calls() const { return static_cast<TConnectionCalls*>(FGate); }

 private:
  template <class T, TCRSQLObjectType Kind>
  T* As() const {
    return FObject != nullptr && FObject->FObjectType == Kind ? static_cast<T*>(FObject) : nullptr;
  }

  TCRSQLObject* FObject = nullptr;
  TCallGate* FGate;
};

}  // namespace jvo::exports
