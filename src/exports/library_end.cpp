// The end of the library, at the process's exit or at its unload: one owner
// of its order (EndLibrary), run before every other static destructor of
// the library.
//
// 1. The calls end (EndCalls): every exported call from then on gives 4
//    and touches nothing, as for a handle whose object is gone (a host's
//    exit handler registered before it loaded the library runs after the
//    library's static destructors: its calls find nothing half destroyed).
// 2. No handle leads anywhere (EndHandles), so a call that looked its
//    handle up before the end and then waited for its connection's lock
//    finds it gone once it holds it.
// 3. Pending connects are abandoned: a Connect call waiting for one
//    returns at once.
// 4. The calls still inside (another thread's, while this one ends the
//    process) are waited for, kCallsWait at most: each runs whole, with
//    everything it may touch alive. The ending thread's own call (an exit
//    from the trace callback) is not waited for: it never returns.
// 5. Then, nothing of the host running inside any more, the library's
//    shared state goes in order: the connector threads joined, the shared
//    trace client and then the monitor client stopped, the handle table
//    freed (its slots only when the host left no handle open); the static
//    destructors and the unload functions of the units follow. A call
//    still inside after the wait (blocked on its server, or in a trace
//    callback of the host's that does not return) is left its state
//    instead: nothing is freed, joined, closed or unmapped from then on
//    (LeaveStateAtEnd), and the process's end takes it all.
//
// The owner must run first, before the static destructors of the other
// units: it is registered (with __cxa_atexit, as a static destructor is)
// when the first connection is made, after the library's load made every
// static of its units, so it runs before their destructors (they run in
// the reverse order of registration). A load that never makes a
// connection ends through the copy made at load (gLibraryEndAtLoad);
// whichever runs first does the work. The registration takes no guard of
// a function-local static (a child forked while another thread held one
// would wait for it for ever): the first caller registers, the others go
// on at once.
#include <time.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "dbx/dbx_object.h"
#include "dbx/dbx_trace.h"
#include "exports/call_lock.h"
#include "rtl/fork_locks.h"
#include "transport/connect_attempt.h"
#include "transport/trelvin.h"

extern "C" {
extern void* __dso_handle;  // NOLINT: this library's own handle
int __cxa_atexit(void (*destructor)(void*), void* object, void* dso);  // NOLINT
}

namespace jvo::exports {

namespace {

// kCallsWait: how long the end waits for the calls still inside.
constexpr std::chrono::milliseconds kCallsWait{2000};

constinit std::atomic<bool> gLibraryEnded{false};

// CallsInside: a gate of Gates of this process (epoch Epoch) is held, or
// being taken, by another thread. A gate of another epoch came from the
// parent of a fork, held perhaps by a thread this process does not have:
// no call of this process takes it.
bool CallsInside(const std::vector<TCallGate*>& gates, uint32_t epoch) {
  for (const TCallGate* gate : gates)
    if (gate->Epoch() == epoch && gate->Lock.BusyElsewhere()) return true;
  return false;
}

void EndLibrary() noexcept {
  // (Run from the static destructors: nothing may leave it.)
  const TInDestructor inDestructor;
  if (gLibraryEnded.exchange(true)) return;
  // A child no fork handler ran in is adopted first (its gates and threads
  // are its own from then on).
  const uint32_t epoch = ForkEpoch();
  EndCalls();
  std::vector<TCallGate*> gates;
  const bool leftOpen = EndHandles(gates);
  AbandonPendingConnects();
  const auto limit = std::chrono::steady_clock::now() + kCallsWait;
  while (CallsInside(gates, epoch)) {
    if (std::chrono::steady_clock::now() >= limit) {
      SetLeaveStateAtEnd();
      return;
    }
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
    // A call inside may have started a connect of its own meanwhile (a
    // login again).
    AbandonPendingConnects();
  }
  EndConnectorThreads();
  EndTrelvinClient();
  EndTrelvin();
  // A host that left a handle open may call with it after the end (from a
  // thread of its own, or an exit handler): the slots it reads stay.
  EndHandleTable(!leftOpen);
}

struct TLibraryEnd {
  TLibraryEnd() = default;
  ~TLibraryEnd() { EndLibrary(); }
  TLibraryEnd(const TLibraryEnd&) = delete;
  TLibraryEnd& operator=(const TLibraryEnd&) = delete;
};

TLibraryEnd gLibraryEndAtLoad;

constinit std::atomic<bool> gLibraryEndPlaced{false};

void EndLibraryFirst(void*) { EndLibrary(); }

}  // namespace

void PlaceLibraryEndFirst() noexcept {
  if (gLibraryEndPlaced.load(std::memory_order_relaxed) || gLibraryEndPlaced.exchange(true)) return;
  // Through the library's own registration of static destructors
  // (static_ends.cpp), as theirs.
  __cxa_atexit(&EndLibraryFirst, nullptr, &__dso_handle);
}

}  // namespace jvo::exports
