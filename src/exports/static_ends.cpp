// The static destructors of the library's units, and the calls still
// inside at its end.
//
// A C++ static object with a destructor (at namespace scope or in a
// function, made at load or on first use) is registered with
// __cxa_atexit, and its destructor runs at the process's exit or the
// library's unload, in the reverse order of construction. The library's
// end (library_end.cpp) waits for the calls still inside, 2 seconds at
// most; a call still inside after that (blocked on its server, or in a
// trace callback of the host's) may go on running while the process ends
// (a host's own exit handler registered before it loaded the library runs
// after the library's, and may take its time), and such a call uses the
// library's statics: the lexer's tables, the class records, the trust
// file's cache. So no static of the library is destroyed once the end has
// left its state to such a call (LeaveStateAtEnd): the library is linked
// with --wrap=__cxa_atexit, so that every registration of its units comes
// here, and each destructor is registered as a step that runs it only
// while no call was left inside (the process's end takes the rest). The
// order of the destructors is that of their registrations, as before, and
// an unload with no call inside destroys them all, freeing what they hold.
//
// Life cycle: a step is a slot of a table in the library's static memory,
// taken at the registration (while the library loads, or at a
// function-local static's first use; some 240 are taken at load) and
// never given back: nothing is allocated, so a step left unrun is no leak.
// Past the table's end a destructor is registered itself, as an unwrapped
// registration would be. A fork copies the steps with the rest of the
// process; glibc runs them in whichever process ends.
#include <atomic>
#include <cstddef>

#include "rtl/fork_locks.h"

extern "C" int __real___cxa_atexit(void (*destructor)(void*), void* object, void* dso);  // NOLINT

namespace jvo::exports {
namespace {

struct TStaticEnd {
  void (*Destructor)(void*);
  void* Object;
};

constexpr size_t kStaticEnds = 1024;
constinit TStaticEnd gStaticEnds[kStaticEnds] = {};
constinit std::atomic<size_t> gStaticEndsTaken{0};

void RunStaticEnd(void* step) {
  const auto* end = static_cast<const TStaticEnd*>(step);
  // A call still inside may use the object: left as it is.
  if (LeaveStateAtEnd()) return;
  end->Destructor(end->Object);
}

}  // namespace
}  // namespace jvo::exports

// Every __cxa_atexit call of the library's units (the linker's --wrap).
extern "C" [[gnu::visibility("hidden")]] int __wrap___cxa_atexit(void (*destructor)(void*), void* object,  // NOLINT
                                                                  void* dso) {
  using namespace jvo::exports;
  const size_t slot = gStaticEndsTaken.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kStaticEnds) return __real___cxa_atexit(destructor, object, dso);
  gStaticEnds[slot] = {destructor, object};
  return __real___cxa_atexit(&RunStaticEnd, &gStaticEnds[slot], dso);
}
