// The call lock of the exports: calls on one connection, and on every
// command, metadata object, reader and row of it, run one at a time; calls
// on different connections never wait for each other. Every export that
// takes a handle first takes the call lock of the connection the handle
// belongs to (TCallLock), so that threads sharing a connection take turns.
//
// The lock is found through the handle itself: a connection gets its lock
// (a TConnectionCalls) when it is created, and every object the exports
// hand out for it shares that lock from then on (ShareCallGate); the
// handle's slot keeps a copy of it. Taking it costs a few reads of the
// handle's slot and the mutex; no table is searched and no reference count
// is touched. An object that outlives its connection keeps the lock alive
// and still takes it, so its calls wait for a close running on another
// thread and then find the connection gone.
//
// Lifetime: an object is freed, and its handle let go of, only by a call
// that holds its call lock (a close, or a call that frees what it owns: a
// command's readers). So an export works on the object its handle leads to
// only once it holds that lock and has seen the handle's slot still lead
// there; until then it touches the slot and the gate alone, never the
// object. Gates are never freed (NewConnectionCalls keeps them for later
// connections), so a lookup may lock the gate of an object that another
// thread is freeing: it then finds the slot moved on and gives 4. A
// driver's handle carries a gate of its own kind (gDriverGate), which says
// that the call holds the driver lock instead: the lock a driver is freed
// under, and one that a fork holds across itself, so that a child can use
// the drivers whatever another thread of the parent was doing.
//
// A child of fork inherits the handles of its parent's connections, and
// with them gates that a thread of the parent may have held at the fork
// (a thread the child does not have) and objects that such a thread was
// changing. So a gate carries the fork epoch of the process that gave it to
// its connection (ForkEpoch, rtl/fork_locks.h): a call whose handle leads to
// a gate of another epoch takes no lock and reads nothing of the object
// behind it. It fails (0xFFFF, "The connection was opened by another
// process (before a fork)", nothing read from or written to the link, which
// stays the parent's); closing such a handle lets go of the handle alone
// and leaves the child's copy of the object as the fork made it (the link's
// descriptor was already given up in the child by the transport's fork
// hook). Driver handles go on working in a child.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "dbx/sqlserver_driver.h"
#include "exports/handles.h"
#include "rtl/fork_locks.h"

namespace jvo::exports {

// TConnectionCalls: what the exports keep per connection: its call lock
// (recursive: an export may run another's code), the transaction handles
// it gave out that no successful commit or rollback has freed yet, and the
// commands and metadata objects made for it that the host has not closed
// (closing the connection frees them all, and a command's readers with it:
// their handles give 4 from then on).
struct TConnectionCalls : TCallGate {
  std::vector<TCRSQLTransaction*> Transactions;  // under Lock
  std::vector<TCRSQLObject*> Commands;           // under Lock
  TConnectionCalls* NextFree = nullptr;          // while unused (under the driver lock)
};

// PlaceLibraryEndFirst: the end of the library (library_end.cpp) runs
// before every static destructor of the library's units; called when a
// connection is made (the first call places it, later ones cost a load).
void PlaceLibraryEndFirst() noexcept;

// NewConnectionCalls: the call lock of a new connection: one that an
// earlier connection left (renewed), else a new one. When the last object
// sharing it is gone it is kept for a later connection, never freed while
// the library is loaded (its transaction handles left, if any, are freed
// then), so its memory stays a call gate for as long as a call may look it
// up; the unload frees the kept ones.
std::shared_ptr<TConnectionCalls> NewConnectionCalls();

// ShareDriverGate: Driver, about to be handed out, carries gDriverGate
// (sqlserver_driver.h; the caller holds the driver lock).
inline void ShareDriverGate(TCRSQLDriver* driver) {
  // No share is counted: the gate is never freed.
  if (driver->FCallGate == nullptr)
    driver->FCallGate = std::shared_ptr<TCallGate>(std::shared_ptr<void>(), &gDriverGate);
}

// ShareCallGate: Object, about to be handed out, shares the call lock of
// Owner (an object handed out before keeps the one it has).
inline void ShareCallGate(TCRSQLObject* object, const TCRSQLObject* owner) {
  if (object != nullptr && object->FCallGate == nullptr) object->FCallGate = owner->FCallGate;
}

// kRunningCallText: the message of a call refused inside a call on the same
// connection.
inline constexpr char16_t kRunningCallText[] =
    u"The call was refused: a call on this connection is running on this thread (the trace callback "
    u"was called from it); make the call after that call has returned";
// kCycleText: the message of a call refused because its wait for the
// connection's turn would close a cycle of trace callbacks.
inline constexpr char16_t kCycleText[] =
    u"The call was refused: the connection's turn is held by a call on another thread whose trace callback "
    u"waits, directly or through other connections, for a connection whose call runs the trace callback this "
    u"call was made from; the two would wait for each other for ever. Make the call after the trace callback "
    u"has returned";

// OwnsReader: Reader is the reader of the command Owner.
inline bool OwnsReader(const TCRSQLObject* owner, const TCRSQLObject* reader) {
  return owner->FObjectType == otCommand && reader->FObjectType == otCursor &&
         static_cast<const TCRSQLCommandWrapper*>(owner)->FCommand->FSQLCursor.get() == reader;
}

// FreeReplacedConnectors: the connectors the Reconnect option replaced
// inside a call on Gate's connection are freed when none of their calls can
// be on the stack: the caller holds Gate's lock once (the outermost call on
// the connection, at its start or at its failure, whose exception has left
// every frame below the export) and no host's callback runs. (A call that
// returns 0 leaves them to the next call, so that no call pays for a look.)
[[gnu::cold, gnu::noinline]] inline void FreeReplacedConnectors(TCallGate* gate) noexcept {
  if ((gate->Attention & TCallGate::kReplacedLinks) == 0 || gate->Attention >= TCallGate::kHostCallback ||
      gate->Lock.Nested())
    return;
  // What it frees closes nothing that is open (the error hook closed the
  // replaced links): no cancellation point either way.
  const TNoCancel noCancel;
  TCRSQLConnection* connection = gate->Replacing;
  gate->Replacing = nullptr;
  gate->Attention &= ~TCallGate::kReplacedLinks;
  try {
    if (connection != nullptr) connection->FreeReplacedLinks();
  } catch (...) {
    // (Nothing it frees throws; the connection frees the rest.)
  }
}

// TCallLock: holds the call lock of the handle's connection for one export
// (the driver lock for a driver handle), and gives the export the handle's
// object as the lock's own lookup found it (Object, or of one kind:
// Connection, Wrapper, Cursor, MetaData; null for a handle that leads
// nowhere or to another kind), so that the export looks its handle up once.
// The object is live for as long as the TCallLock is. A handle let go of
// while this call waited for the lock (closed on another thread, or freed
// with its owner) leads nowhere once the lock is held: its slot is checked
// again then, without a second lookup.
class TCallLock {
 public:
  // In line into every export, whichever unit of the library holds it.
  // TReentry: what a call the host makes from its trace callback on the
  // connection whose call runs the callback (the connection, its
  // commands, readers, transactions and metadata objects) is refused for:
  // every such call (kRunningCalls); a call that only reads the kept
  // message or server status, or a close (which refuses itself), only when
  // the close of its object (or of the object's command or connection) has
  // begun (kClosingOnly). Other connections' calls are not affected. A
  // call where no callback runs pays one load and test of the gate's
  // Attention; the refusal is on the cold path (Attend).
  enum TReentry : uint8_t { kRunningCalls, kClosingOnly };
  [[gnu::always_inline]] explicit TCallLock(DBXHandle handle, TReentry reentry = kRunningCalls) {
    const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    const THandleFound found = FindHandle(value);
    // Found.Object is not read before the lock is held: it may be being
    // freed; its gate is not.
    FGate = found.Gate;
    if (FGate == nullptr) return;
    if (FGate == &gDriverGate) [[unlikely]] {
      FGate = nullptr;
      const TDriverEntry entry = EnterDriver(found, value);
      FObject = entry.Object;
      FBarred = entry.Barred;
      return;
    }
    // One load of the process mark, compared with the gate's.
    if (FGate->Mark.load(std::memory_order_relaxed) != CallMark()) [[unlikely]] {
      if (const TBarred barred = Bar(FGate->Epoch()); barred != bNone) {
        FBarred = barred;
        FGate = nullptr;
        return;
      }
    }
    if (!FGate->Lock.lock()) [[unlikely]] {
      // The wait would close a cycle of callbacks: nothing is held.
      FGate = nullptr;
      FRefused = DBXERR_FAILURE;
      FCycle = true;
      return;
    }
    if (HandleStillLeads(found, value)) FObject = found.Object;
    if (!FGate->Lock.Nested()) FGate->Running = FObject;
    if (FGate->Attention != 0) [[unlikely]] {
      FRefused = Attend(FGate, FObject, reentry);
      if (FRefused != 0) FObject = nullptr;
    }
  }
  // Inherited: the handle is a live one of the process this one was forked
  // from (Object is null; the call fails or, for a close, lets the handle go).
  bool Inherited() const { return FBarred == bInherited; }
  // Barred: the call may not look at the handle's object: the handle is
  // inherited, or the call is one of the forking thread made from a fork
  // handler of the host's while the library's holds every lock
  // (fork_locks.h); Object is null, and the call fails (0xFFFF) without
  // touching anything (a close of such a handle closes nothing).
  bool Barred() const { return FBarred != bNone; }
  // Missing: the status of a call that found no object: 0xFFFF for an
  // inherited handle or a call during a fork, else 4 (also once the
  // library's static destructors have begun).
  DBXStatus Missing() const {
    if (FRefused != 0) [[unlikely]]
      return FRefused;
    return FBarred == bInherited || FBarred == bForking ? DBXERR_FAILURE : DBXERR_INVALIDHANDLE;
  }
  // Refused: the call was made from the trace callback of a call on the
  // same connection (Object is null; Missing gives 0xFFFF, or 4 when the
  // close of what the handle leads to runs the callback), or it would have
  // closed a cycle of callbacks (ClosedCycle).
  bool Refused() const { return FRefused != 0; }
  // ClosedCycle: the call was refused without waiting: it was made from a
  // trace callback (whose call holds a connection's turn) and the turn it
  // asked for is held by a call whose callback waits, directly or through
  // other connections, for a turn this thread holds (kCycleText). Nothing
  // is held and nothing of the handle's object was read or written.
  bool ClosedCycle() const { return FCycle; }
  // TClosing: the call of this lock (ClosingGate) is the close of Object:
  // a call that its trace callback makes on the object (or on what the
  // object owns, or on anything of a connection being closed) finds the
  // handle gone (4). The mark lasts while the TClosing does (destroyed
  // before the lock).
  class TClosing {
   public:
    explicit TClosing(TCallGate* gate, const TCRSQLObject* object) : FGate(gate) {
      if (FGate != nullptr) FGate->Closing = object;
    }
    ~TClosing() {
      if (FGate != nullptr) FGate->Closing = nullptr;
    }
    TClosing(const TClosing&) = delete;
    TClosing& operator=(const TClosing&) = delete;

   private:
    TCallGate* FGate;
  };
  TCallGate* ClosingGate() const { return FGate; }
  // Nested: this thread was already inside a call on the handle's
  // connection when it made this one (the host's trace callback, run by
  // that call, made it).
  bool Nested() const { return FGate != nullptr && FGate->Lock.Nested(); }
  // The handle's object (null: the call gives 4).
  TCRSQLObject* Object() const { return FObject; }
  TCRSQLConnection* Connection() const { return As<TCRSQLConnection, otConnection>(); }
  TCRSQLCommandWrapper* Wrapper() const { return As<TCRSQLCommandWrapper, otCommand>(); }
  TMemSQLCursor* Cursor() const { return As<TMemSQLCursor, otCursor>(); }
  TCRSQLMetaData* MetaData() const { return As<TCRSQLMetaData, otMetaData>(); }
  [[gnu::always_inline]] ~TCallLock() {
    if (FGate != nullptr) [[likely]] {
      FGate->Lock.unlock();
    } else {
      LeaveDriver(FObject);
    }
  }
  TCallLock(const TCallLock&) = delete;
  TCallLock& operator=(const TCallLock&) = delete;
  // Calls: the connection's state (every gate the exports give out but the
  // drivers' is a TConnectionCalls); null without a call lock and for a
  // driver.
  TConnectionCalls* Calls() const { return static_cast<TConnectionCalls*>(FGate); }

 private:
  // EnterDriver: the driver lock for the driver Found, kept only when
  // Handle still leads there (then FObject is the driver; FGate stays null,
  // which keeps the gate's own path as short as it was).
  // Bar: whether the call may not go on, the process mark differing from
  // the mark of the gate of epoch GateEpoch: the gate was made before a fork, or the call is
  // one of the forking thread while the fork handler holds every lock, or
  // one made after the library's static destructors began. Then neither the
  // gate nor the object is touched. (The cold helpers take and give values,
  // never the lock object itself, so that its fields stay in registers.)
  enum TBarred : uint8_t { bNone, bInherited, bForking, bEnded };
  [[gnu::cold, gnu::noinline]] static TBarred Bar(uint32_t gateEpoch) noexcept {
    const uint32_t epoch = CallEpoch();
    if (epoch == gateEpoch) return bNone;  // marked meanwhile (no page: every call comes here)
    return epoch == kForkingEpoch ? bForking : epoch == kEndedEpoch ? bEnded : bInherited;
  }
  struct TDriverEntry {
    TCRSQLObject* Object;
    TBarred Barred;
  };
  [[gnu::cold, gnu::noinline]] static TDriverEntry EnterDriver(THandleFound found, uint64_t handle) noexcept {
    // (A driver's handle works in a child: only a call during a fork, or
    // after the static destructors began, is barred.)
    if (CallMark() == 0) {
      const uint32_t epoch = CallEpoch();
      if (epoch == kForkingEpoch || epoch == kEndedEpoch) return {nullptr, epoch == kForkingEpoch ? bForking : bEnded};
    }
    EnterDriverLock();
    if (HandleStillLeads(found, handle)) return {found.Object, bNone};
    LeaveDriverLock();
    return {nullptr, bNone};
  }
  // LeaveDriver: the driver lock let go of when EnterDriver kept it (it
  // found Object).
  [[gnu::cold, gnu::noinline]] static void LeaveDriver(const TCRSQLObject* object) noexcept {
    if (object != nullptr) LeaveDriverLock();
  }

  // Attend: what a call on Object (null: its handle leads nowhere) does
  // about the gate's Attention (Gate's lock held): the status it is
  // refused with when the host made it from a callback inside a call on
  // the connection (Reentered), else 0; an outermost call frees the
  // connectors the Reconnect option replaced inside an earlier call (none
  // of their calls can be on the stack any more).
  [[gnu::cold, gnu::noinline]] static DBXStatus Attend(TCallGate* gate, TCRSQLObject* object,
                                                       TReentry reentry) noexcept {
    if (gate->Attention >= TCallGate::kHostCallback)
      return object != nullptr ? Reentered(gate, object, reentry) : DBXStatus(0);
    FreeReplacedConnectors(gate);
    return 0;
  }
  // Reentered: the status a call on Object made from the host's callback
  // inside a call on the same connection (Gate's) is refused with, or 0: 4
  // when the close of the object, or of the object's command or
  // connection, has begun; else 0xFFFF (the message kept on the object),
  // unless the call only reads what is kept (kClosingOnly).
  [[gnu::cold, gnu::noinline]] static DBXStatus Reentered(const TCallGate* gate, TCRSQLObject* object,
                                                          TReentry reentry) noexcept {
    // A close frees what it closes and what that owns (a connection's
    // close, all of the connection's objects).
    if (const TCRSQLObject* closing = gate->Closing)
      if (closing == object || closing->FObjectType == otConnection || OwnsReader(closing, object))
        return DBXERR_INVALIDHANDLE;
    if (reentry == kClosingOnly) return 0;
    // The object whose call runs keeps that call's result for the host to
    // read after it: the refusal changes nothing there.
    if (object == gate->Running) return DBXERR_FAILURE;
    try {
      object->SetErrorText(kRunningCallText);
    } catch (...) {
      // (Out of memory: the status alone says it.)
    }
    return DBXERR_FAILURE;
  }

  template <class T, TCRSQLObjectType Kind>
  T* As() const {
    return FObject != nullptr && FObject->FObjectType == Kind ? static_cast<T*>(FObject) : nullptr;
  }

  TCRSQLObject* FObject = nullptr;
  TCallGate* FGate;
  TBarred FBarred = bNone;
  DBXStatus FRefused = 0;
  bool FCycle = false;
};

// WithWrapper: WithWrapper (handles.h) with the wrapper Serial found; a
// barred call fails (0xFFFF), a refused one with its status.
template <class F>
DBXStatus WithWrapper(const TCallLock& serial, F&& body) {
  if (serial.Barred() || serial.Refused()) [[unlikely]]
    return serial.Missing();
  return WithWrapper(serial.Wrapper(), std::forward<F>(body));
}

// The message of every call refused on an inherited handle is the
// transport's kInheritedLinkText (the status exports read it for such a
// handle).

}  // namespace jvo::exports
