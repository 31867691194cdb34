#include "dbx/dbx_object.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>

#include "dbx/sqlserver_driver.h"
#include "foundation/cr_functions.h"
#include "memdata/mem_pool.h"
#include "rtl/fork_locks.h"
#include "rtl/format.h"
#include "rtl/thread_word.h"
#include "zud/mssql_errors.h"

#if defined(__SANITIZE_ADDRESS__)
#define JVO_GATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JVO_GATE_ASAN 1
#endif
#endif
#if defined(JVO_GATE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace jvo {

// ---- TCallGateLock ----

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "a biased thread's count of leavings is waited on as a futex");

long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

// ProbeBias: the process may run the heavy barrier that taking a bias
// away needs (membarrier's private expedited command, registered once; a
// child of fork keeps the registration).
bool ProbeBias() {
  const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 || (commands & MEMBARRIER_CMD_GLOBAL) == 0)
    return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

// Probed while the library loads (a first call racing a fork would leave
// the child waiting on a half-made static).
const bool gBiasAvailable = ProbeBias();

bool BiasAvailable() { return gBiasAvailable; }

// HeavyBarrier: every running thread of the process has passed a full
// memory barrier when it returns (the global command, slower, needs no
// registration; it is there should the private one ever be refused).
void HeavyBarrier() {
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) Membarrier(MEMBARRIER_CMD_GLOBAL);
}

}  // namespace

// CallGateThreadOf: the record of thread id Thread (TCallGateLock's Self),
// made on first use; null when it cannot be made.
TCallGateThread* CallGateThreadOf(uintptr_t thread) noexcept;

namespace {

// The depth of the host's callbacks the thread is inside (each one inside a
// call that holds its connection's lock): a thread at depth 0 holds no
// call lock while it waits for one; a word that could not be made reads 0
// (no wait is looked at).
TThreadWord gCallbacks;

[[gnu::destructor(101)]] void DeleteCallbacksKey() { gCallbacks.Delete(); }

uintptr_t HostCallbacks() noexcept { return gCallbacks.Get(); }
void SetHostCallbacks(uintptr_t depth) noexcept { gCallbacks.Set(depth); }

// Futex: the raw futex word of a lock's state (waited on and woken here
// only, never through std::atomic's wait, whose wakes skip waiters it does
// not count).
uint32_t* Futex(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// kCallWaitSlice: how long a call's wait sleeps before it looks for a
// cancel of its thread (a release wakes it at once).
constexpr timespec kCallWaitSlice{0, 20 * 1000 * 1000};

// TestCancel: a cancel of the thread acts here (a forced unwind from this
// point). Under the address sanitizer the frames the unwind passes are
// unpoisoned first, as before any call that does not return: the unwind
// does not, and the thread's end would find their guard bytes.
void TestCancel() {
#if defined(JVO_GATE_ASAN)
  __asan_handle_no_return();
#endif
  pthread_testcancel();
}

}  // namespace

// TTurnWait: a thread inside the host's callback waiting for a call lock,
// listed while it waits (on its own stack) with the lock it waits for, so
// that a thread about to wait can follow the chain "lock - its holder - the
// lock that holder waits for - ..." and see whether it leads back to
// itself. Listing and looking happen under one mutex, so of the threads
// that would close a cycle the last to list itself sees the others listed
// and refuses; the holders on the chain are all waiting, so the holders
// read are the real ones (each stored its id before it listed itself). The
// list is emptied in a child of fork (its waiters are not there).
struct TTurnWait {
  uintptr_t Thread;
  const TCallGateLock* Lock;
  TTurnWait* Next = nullptr;
  bool Listed = false;

  TTurnWait(uintptr_t thread, const TCallGateLock* lock) : Thread(thread), Lock(lock) {}
  TTurnWait(const TTurnWait&) = delete;
  TTurnWait& operator=(const TTurnWait&) = delete;
  // List: listed, or false (not listed) when the wait would close a cycle.
  bool List() {
    const std::lock_guard<TForkSafeMutex> guard(Mutex());
    const TCallGateLock* lock = Lock;
    // (A chain is never longer than the list; the bound guards a list
    // that a bug would have made circular.)
    for (size_t step = 0; step <= kMaxSteps; ++step) {
      const uintptr_t holder = lock->FOwner.load(std::memory_order_acquire);
      if (holder == 0) break;
      if (holder == Thread) return false;
      const TTurnWait* next = nullptr;
      for (const TTurnWait* w = gHead; w != nullptr; w = w->Next)
        if (w->Thread == holder) next = w;
      if (next == nullptr) break;
      lock = next->Lock;
    }
    Next = gHead;
    gHead = this;
    Listed = true;
    return true;
  }
  ~TTurnWait() {
    if (!Listed) return;
    const std::lock_guard<TForkSafeMutex> guard(Mutex());
    for (TTurnWait** at = &gHead; *at != nullptr; at = &(*at)->Next)
      if (*at == this) {
        *at = Next;
        break;
      }
  }
  static void ForgetInChild() noexcept { gHead = nullptr; }

 private:
  static constexpr size_t kMaxSteps = 1 << 16;
  static TForkSafeMutex& Mutex();
  static TTurnWait* gHead;
};

TTurnWait* TTurnWait::gHead = nullptr;

namespace {
// Made while the library loads (a leaf: nothing is taken under it).
TForkSafeMutex gTurnWaitsLock{frLeaf};
const TForkChildHook gForgetTurnWaits{&TTurnWait::ForgetInChild};
}  // namespace

TForkSafeMutex& TTurnWait::Mutex() { return gTurnWaitsLock; }

bool TCallGateLock::LockShared(uintptr_t self, bool call) {
  // A thread inside a callback holds a lock: its wait is listed (and
  // refused where it would close a cycle).
  std::optional<TTurnWait> listed;
  if (call && HostCallbacks() != 0) [[unlikely]] {
    listed.emplace(self, this);
    if (!listed->List()) return false;
  }
  uint32_t state = kFree;
  if (!FState.compare_exchange_strong(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
    Wait(state, call);
  // The bias word changes under the mutex only, so this reads its latest
  // value (this thread's own too: it takes the mutex when it is inside
  // another lock through its bias).
  if (TCallGateThread* biased = FBiasedTo.load(std::memory_order_relaxed)) TakeBias(biased, call);
  if (FLastTaker == self) {
    ++FTakesInARow;
  } else {
    FLastTaker = self;
    FTakesInARow = 1;
  }
  FOwner.store(self, std::memory_order_relaxed);
  FDepth = 1;
  return true;
}

void TCallGateLock::UnlockShared() {
  // The bias goes to a thread that keeps taking the lock alone (nobody
  // waits), unless biasing this lock has not paid.
  if (FTakesInARow >= kTakesBeforeBias && FBiasRevokes < kBiasRevokesAllowed &&
      FState.load(std::memory_order_relaxed) == kHeld && BiasAvailable()) {
    if (TCallGateThread* const me = CallGateThreadOf(Self())) FBiasedTo.store(me, std::memory_order_release);
  }
  ReleaseMutex();
}

void TCallGateLock::ReleaseMutex() {
  if (FState.exchange(kFree, std::memory_order_release) == kContended)
    syscall(SYS_futex, Futex(FState), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void TCallGateLock::Renew() {
  // Through the mutex, never the bias: the counts change under the mutex
  // alone, and a bias held by any thread is taken away first.
  (void)LockShared(Self(), false);
  FTakesInARow = 0;
  FLastTaker = 0;
  FBiasRevokes = 0;
  FOwner.store(0, std::memory_order_relaxed);
  FDepth = 0;
  UnlockShared();
}

void TCallGateLock::TakeBias(TCallGateThread* biased, bool call) {
  FBiasedTo.store(nullptr, std::memory_order_relaxed);
  ++FBiasRevokes;
  FTakesInARow = 0;
  HeavyBarrier();
  // A cancel of a call's wait below gives the bias back to the thread
  // still inside and lets go of the mutex: the lock is as it was (the
  // biased thread leaves as a biased one; a thread that stepped aside
  // meanwhile waits on the mutex and takes the bias away in turn).
  struct TGiveBack {
    TCallGateLock* Lock;
    TCallGateThread* Biased;
    bool Armed;
    ~TGiveBack() {
      if (!Armed) return;
      Lock->FBiasedTo.store(Biased, std::memory_order_release);
      Lock->ReleaseMutex();
    }
  } giveBack{this, biased, call};
  // The biased thread now sees the bias word cleared, or this thread sees
  // it inside: it is waited for (woken by LeaveBiased; the time-out only
  // bounds a sleep that began as it left).
  for (;;) {
    const uint32_t leavings = biased->Leavings.load(std::memory_order_acquire);
    if (biased->Inside.load(std::memory_order_acquire) != this) break;
    if (call) TestCancel();
    const timespec oneMs{0, 1000000};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&biased->Leavings), FUTEX_WAIT_PRIVATE, leavings, &oneMs,
            nullptr, 0);
  }
  giveBack.Armed = false;
}

void TCallGateLock::WakeRevoker(TCallGateThread* me) {
  me->Leavings.store(me->Leavings.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&me->Leavings), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
          0);
}

void TCallGateLock::Wait(uint32_t state, bool call) {
  if (state != kContended) state = FState.exchange(kContended, std::memory_order_acquire);
  while (state != kFree) {
    // A call's wait looks for a cancel of its thread between slices: one
    // acted upon here leaves with nothing held (the word stays contended,
    // which costs the next release one wake at most).
    if (call) TestCancel();
    syscall(SYS_futex, Futex(FState), FUTEX_WAIT_PRIVATE, kContended, call ? &kCallWaitSlice : nullptr, nullptr, 0);
    state = FState.exchange(kContended, std::memory_order_acquire);
  }
}

String CutErrorMessage(const String& message) {
  if (message.size() <= MaxErrorMessageLength) return message;
  size_t n = MaxErrorMessageLength;
  const char16_t last = message[n - 1];
  if (last >= 0xD800 && last <= 0xDBFF) --n;  // keep a pair whole: drop its first half
  return message.substr(0, n);
}

bool CopyStringToBuffer(StringView text, char16_t* buffer, int64_t capacity) {
  if (buffer == nullptr || capacity <= 0) return false;
  if (static_cast<uint64_t>(text.size()) + 1 > static_cast<uint64_t>(capacity)) {
    buffer[0] = 0;
    return false;
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  return true;
}

String QuoteObjectName(const String& name, char16_t quote) {
  if (name.empty()) return name;
  String result;
  result.reserve(name.size() + 8);
  result += quote;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == u'.' && i > 0 && i + 1 < name.size()) {  // a dot at either end stays inside the quotes
      result += quote;
      result += c;
      result += quote;
    } else {
      result += c;
    }
  }
  result += quote;
  return result;
}

int32_t FrameworkVersionOf(const String& driverPackageLoader) {
  const size_t at = driverPackageLoader.find(u"0.bpl");
  if (at == String::npos) return DefaultIdeVer;
  if (at < 2) return 0;
  int32_t version = 0;
  return TryStrToInt(StringView(driverPackageLoader).substr(at - 2, 3), version) ? version : 0;
}

String OptionText(intptr_t value) {
  const auto* p = reinterpret_cast<const char16_t*>(value);
  return p == nullptr ? String() : String(p);
}

constinit std::atomic<THandleSlot*> gHandleChunks[kHandleChunks] = {};

namespace {

// THandleTable: the count of slots made, and the free ones in the order
// they were let go of. Its lock is held across fork (after the driver
// lock, the order every thread takes them in: a driver's last close holds
// the driver lock when it lets its handle go), so that the child's copy is
// free.
struct THandleTable {
  TForkSafeMutex Lock{frInner};
  uint32_t Made = 0;  // under Lock
  std::deque<uint32_t> Free;  // under Lock
  // The call locks' thread records by thread id (under Lock; kept while the
  // library is loaded: a thread id may come back, and a lock may still name
  // its record).
  std::vector<TCallGateThread*> GateThreads;
};

// Made while the library loads and never destroyed by a static destructor:
// the library's end frees it (EndHandleTable) once no call runs, and
// leaves it to a process that ends with a call still inside.
alignas(THandleTable) unsigned char gHandleTableRoom[sizeof(THandleTable)];
THandleTable& gHandleTable = *new (gHandleTableRoom) THandleTable;
// gHandleTableMade: the table was made (a child forked while another
// thread of its parent was inside dlopen of the library may end before
// this unit's initialisation ran: the library's end then finds none).
constinit bool gHandleTableMade = false;
[[maybe_unused]] const bool gHandleTableMarked = (gHandleTableMade = true);

THandleTable& HandleTable() { return gHandleTable; }
// gHandleTableEnded: EndHandleTable ran (the table is gone: a handle let go
// of afterwards, by a destructor that runs at unload, needs nothing of it).
constinit std::atomic<bool> gHandleTableEnded{false};

constexpr uint64_t HandleValue(uint32_t index, uint32_t generation) {
  return (uint64_t(generation) << 32) | (uint64_t(index) + 1);
}

}  // namespace

TCallGateThread* CallGateThreadOf(uintptr_t thread) noexcept {
  if (gHandleTableEnded.load(std::memory_order_relaxed)) return nullptr;
  try {
    THandleTable& table = HandleTable();
    const std::lock_guard<TForkSafeMutex> lock(table.Lock);
    for (TCallGateThread* record : table.GateThreads)
      if (record->Thread == thread) return record;
    auto record = std::make_unique<TCallGateThread>(thread);
    table.GateThreads.push_back(record.get());
    return record.release();
  } catch (...) {
    return nullptr;  // out of memory: no bias for this thread
  }
}

uint64_t AcquireHandle(TCRSQLObject* object) {
  if (gHandleTableEnded.load(std::memory_order_relaxed)) throw Exception(u"The library is being unloaded");
  THandleTable& table = HandleTable();
  const std::lock_guard<TForkSafeMutex> lock(table.Lock);
  uint32_t index = 0;
  if (!table.Free.empty()) {
    index = table.Free.front();
    table.Free.pop_front();
  } else {
    if (table.Made == kHandleChunks * kHandleChunkSlots) throw Exception(u"Too many open handles");
    index = table.Made;
    if (index % kHandleChunkSlots == 0)
      gHandleChunks[index / kHandleChunkSlots].store(new THandleSlot[kHandleChunkSlots], std::memory_order_release);
    ++table.Made;
  }
  THandleSlot* slot = HandleSlotOf(index);
  // The gate first: a lookup that sees the object sees its gate.
  slot->Gate.store(object->FCallGate.get(), std::memory_order_release);
  slot->Object.store(object, std::memory_order_release);
  return HandleValue(index, slot->Generation.load(std::memory_order_relaxed));
}

void ReleaseHandle(uint64_t handle) noexcept {
  if (uint32_t(handle) == 0 || gHandleTableEnded.load(std::memory_order_relaxed)) return;
  THandleTable& table = HandleTable();
  const uint32_t index = uint32_t(handle) - 1;
  const uint32_t generation = uint32_t(handle >> 32);
  const std::lock_guard<TForkSafeMutex> lock(table.Lock);
  THandleSlot* slot = HandleSlotOf(index);
  if (slot == nullptr || slot->Generation.load(std::memory_order_relaxed) != generation ||
      slot->Object.load(std::memory_order_relaxed) == nullptr)
    return;  // let go of before
  slot->Object.store(nullptr, std::memory_order_release);
  // The last generation retires the slot: it stays empty for good.
  if (generation == UINT32_MAX) return;
  slot->Generation.store(generation + 1, std::memory_order_release);
  try {
    table.Free.push_back(index);
  } catch (const std::bad_alloc&) {
    // Not reused then: the slot stays empty.
  }
}

TCRSQLObject* ObjectOfHandle(uint64_t handle) noexcept { return FindHandle(handle).Object; }

bool EndHandles(std::vector<TCallGate*>& gates) {
  if (!gHandleTableMade) return false;
  THandleTable& table = HandleTable();
  bool led = false;
  {
    const std::lock_guard<TForkSafeMutex> lock(table.Lock);
    for (uint32_t index = 0; index < table.Made; ++index) {
      THandleSlot* slot = HandleSlotOf(index);
      // Gates are never freed: the slot's last one is read whatever the
      // slot holds now.
      TCallGate* gate = slot->Gate.load(std::memory_order_acquire);
      // The generation moves on (the object stays in the slot, reachable
      // as before for a leak checker at the process's end); a slot at its
      // last generation is emptied instead.
      const uint32_t generation = slot->Generation.load(std::memory_order_relaxed);
      if (slot->Object.load(std::memory_order_relaxed) != nullptr) {
        led = true;
        if (generation == UINT32_MAX) slot->Object.store(nullptr, std::memory_order_seq_cst);
        else slot->Generation.store(generation + 1, std::memory_order_seq_cst);
      }
      if (gate == nullptr || gate == &gDriverGate) continue;
      if (std::find(gates.begin(), gates.end(), gate) == gates.end()) {
        try {
          gates.push_back(gate);
        } catch (const std::bad_alloc&) {
          // Not watched: the wait then misses this gate's call.
        }
      }
    }
  }
  // A thread that took a gate's lock through its bias (plain stores) and
  // has not read its slot yet either is seen inside after this or finds
  // the slot's generation moved on.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (gBiasAvailable) HeavyBarrier();
  return led;
}

void EndHandleTable(bool freeChunks) noexcept {
  if (!gHandleTableMade || gHandleTableEnded.load(std::memory_order_relaxed)) return;
  THandleTable& table = HandleTable();
  if (freeChunks)
    for (auto& chunk : gHandleChunks) delete[] chunk.exchange(nullptr, std::memory_order_acq_rel);
  for (TCallGateThread* record : table.GateThreads) delete record;
  gHandleTableEnded.store(true, std::memory_order_relaxed);
  table.~THandleTable();
}

void TCRSQLConnection::CallHostTrace(const String& text, int32_t category) {
  if (FDBXCallbackFunc == nullptr || FSQLMonitorEvent == nullptr) return;
  // Counted, not flagged: the callback of a call on another connection
  // that the host makes from this one's callback may call back in turn.
  struct TInside {
    TCallGate* Gate;
    uintptr_t Outer;  // the thread's depth of callbacks before this one
    explicit TInside(TCallGate* gate) : Gate(gate), Outer(HostCallbacks()) {
      if (Gate != nullptr) Gate->Attention += TCallGate::kHostCallback;
      SetHostCallbacks(Outer + 1);
    }
    ~TInside() {
      if (Gate != nullptr) Gate->Attention -= TCallGate::kHostCallback;
      SetHostCallbacks(Outer);
    }
    TInside(const TInside&) = delete;
    TInside& operator=(const TInside&) = delete;
  } inside(FCallGate.get());
  FDBXCallbackFunc(FSQLMonitorEvent, text, category, FSQLMonitor);
}

void TCRSQLConnection::KeepReplacedLinks() {
  if (TCallGate* gate = FCallGate.get()) {
    gate->Replacing = this;
    gate->Attention |= TCallGate::kReplacedLinks;
  }
}

const String& TCRSQLObject::GetErrorText() const { return FObjectErrorMsg; }
void TCRSQLObject::SetErrorText(const String& message) {
  FObjectErrorMsg = CutErrorMessage(message);
  FServerError = TServerError();
}

TServerError ServerErrorOf(const Exception& e) {
  TServerError s;
  const auto* tds = dynamic_cast<const ETDSError*>(&e);
  // A link failure carries number 0 and class 0: not the server's.
  if (tds == nullptr || tds->LinkErrorCode != 0 || (tds->ErrorCode() == 0 && tds->Class == 0)) return s;
  // The error's own fields first (a copy of the error carries no messages
  // of its own: then its text too), the other messages after it.
  const std::vector<TTDSServerMessage>& all = tds->Messages;
  s.Messages.push_back({tds->ErrorCode(), tds->Class, tds->State, tds->LineNumber, tds->ProcName,
                        all.empty() ? tds->Message() : all.front().Message, tds->ServerName});
  for (size_t i = 1; i < all.size(); ++i)
    s.Messages.push_back({all[i].Number, all[i].Class, all[i].State, all[i].LineNumber, all[i].ProcName,
                          all[i].Message, all[i].Server});
  return s;
}

// ---- TCRSQLConnection ----

namespace {

// The record store's pool keeps freed memory for the next record set only
// while a connection is open: the last connection freed returns it to the
// system (the pool has no thread to notice the time passing while nobody
// calls). The count and the pool's mode change together. The lock is held
// across fork (after the driver lock, before the pool's: the order a
// connection made under the driver lock takes them in; it never meets the
// build lock). What is done under it is bounded by what the pool holds
// (its own regions unmapped), never by the host's heap: the general heap
// is the host's to trim.
TForkSafeMutex gLiveConnectionsLock(frBuild);
int64_t gLiveConnections = 0;

}  // namespace

TLiveConnectionMark::TLiveConnectionMark() {
  const std::lock_guard<TForkSafeMutex> lock(gLiveConnectionsLock);
  if (gLiveConnections++ == 0) TMemPool::Global().SetKeeping(true);
}

TLiveConnectionMark::~TLiveConnectionMark() {
  const std::lock_guard<TForkSafeMutex> lock(gLiveConnectionsLock);
  if (--gLiveConnections != 0) return;
  TMemPool::Global().SetKeeping(false);
}

TCRSQLDriver::~TCRSQLDriver() { TMemPool::Global().ReleaseKept(); }

TCRSQLConnection::TCRSQLConnection(int32_t ideVer) : TCRSQLObject(otConnection, ideVer) {}

TCRSQLConnection::~TCRSQLConnection() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  DetachCursors();
  // (What it kept of replaced connectors went with the inner connection.)
  if (TCallGate* gate = FCallGate.get(); gate != nullptr && gate->Replacing == this) {
    gate->Replacing = nullptr;
    gate->Attention &= ~TCallGate::kReplacedLinks;
  }
}

void TCRSQLConnection::InstallInternalConnection(TCRConnection* connection) {
  FConnection.reset(connection);
  if (FConnection) FConnection->FOnError = TErrorProc::Bind<&TCRSQLConnection::NeedReconnect>(this);
}

uint16_t TCRSQLConnection::HandleException(const Exception& e) {
  StoreError(e);
  if (const auto* own = dynamic_cast<const EDBXError*>(&e)) return own->Status;
  return DBXERR_FAILURE;
}

void TCRSQLConnection::NeedReconnect(const Exception&, bool&, bool&, int32_t) {}

template <class F>
uint16_t TCRSQLConnection::RunTraced(int32_t kind, const char16_t* format, const String& user, const String& server,
                                     F&& body) {
  int32_t eventId = 0;
  uint16_t status;
  try {
    if (TracingOn()) TraceConnectionEvent(this, true, kind, Format(format, user, server), eventId);
    body();
    if (TracingOn()) TraceConnectionEvent(this, false, kind, String(), eventId);
    return DBXERR_NONE;
  } catch (const abi::__forced_unwind&) {
    FInConnectError = false;
    throw;
  } catch (const Exception& e) {
    FInConnectError = false;
    status = HandleException(e);
  } catch (const std::bad_alloc&) {
    FInConnectError = false;
    status = HandleException(Exception(u"Out of memory"));
  }
  // The failure ends the event that was started.
  if (TracingOn()) TraceConnectionError(this, kind, FErrorMsg, eventId);
  return status;
}

uint16_t TCRSQLConnection::connect(const char16_t* server, const char16_t* user, const char16_t* password) {
  const String serverText = server ? String(server) : String();
  const String userText = user ? String(user) : String();
  // The password goes straight into the connection's self-wiping string.
  const StringView passwordText = password ? StringView(password) : StringView();
  return RunTraced(teConnect, u"Connect: user \"%s\", server \"%s\"", userText, serverText, [&] {
    // The host connects again: a failed new login of the error hook is
    // behind it.
    FConnection->ForgetLoginAgainFailure();
    FConnection->SetUsername(userText);
    FConnection->SetPassword(passwordText);
    FConnection->SetServer(serverText);
    FInConnectError = true;
    FConnection->Connect(String());
    FInConnectError = false;
  });
}

uint16_t TCRSQLConnection::disconnect() {
  // The session ends first, so that its holders let go of it (see
  // SessionEnded) before the cursors leave it.
  EndServerSession();
  for (TCRSQLCursor* c : std::vector<TCRSQLCursor*>(FCursors)) {
    try {
      c->LeaveSession();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Best-effort: the connection of its own is dropped either way.
    }
  }
  return RunTraced(teDisconnect, u"Disconnect: user \"%s\", server \"%s\"", FConnection->GetUsername(),
                   FConnection->GetServer(), [&] {
                     // The host's Disconnect: what runs after it logs in
                     // anew, as after any Disconnect.
                     FConnection->ForgetLoginAgainFailure();
                     FConnection->Disconnect();
                   });
}

void TCRSQLConnection::SetInnerAutoCommit(bool value) { FConnection->SetProp(prAutoCommit, value); }

void TCRSQLConnection::SyncTransactions(TCheckFor caller) {
  if (FOpenTransactions.empty()) return;
  String text;
  const TTransactionEnd end = ServerTransactionEnd(text, caller);
  if (end == teStillOpen) return;
  for (TOpenTransaction& t : FOpenTransactions)
    if (t.Ended == teStillOpen) {
      t.Ended = end;
      t.Text = text;
    }
}

std::vector<TCRSQLConnection::TOpenTransaction>::iterator TCRSQLConnection::FindTransaction(
    const TTransactionDesc* desc) {
  return std::find_if(FOpenTransactions.begin(), FOpenTransactions.end(),
                      [&](const TOpenTransaction& t) { return desc != nullptr && t.Id == desc->TransactionID; });
}

void TCRSQLConnection::DropEndedTransaction(std::vector<TOpenTransaction>::iterator it) {
  FOpenTransactions.erase(it);
  for (const TOpenTransaction& t : FOpenTransactions)
    if (t.Ended == teStillOpen) return;
  TCRTransaction* inner = FConnection->GetInternalTransaction();
  if (inner->GetInTransaction()) inner->Reset();
  if (FOpenTransactions.empty()) SetInnerAutoCommit(FAutoCommit);
}

void TCRSQLConnection::EndServerSession() { SessionEnded(false); }

void TCRSQLConnection::SessionEnded(bool LoggedInAgain) {
  // An error held for the next call was the ended session's: the session
  // the host opens next runs its first statement (a new login of the
  // Reconnect option keeps it: it tells of that login).
  if (!LoggedInAgain) FUntold.clear();
  // Readers of the session read no more of its rows (a command's next
  // execution is a new result).
  EndCursorsSession(LoggedInAgain);
}

void TCRSQLConnection::NoteSwallowed(const std::exception& e) {
  const auto* tds = dynamic_cast<const ETDSError*>(&e);
  if (tds == nullptr || tds->Class < kFatalErrorClass || FConnection == nullptr || !FConnection->FReconnected) return;
  String text = tds->Message();
  AddReconnectedNotice(text);
  FUntold = text;
}

void TCRSQLConnection::RaiseUntold() {
  if (FUntold.empty()) return;
  const String text = std::move(FUntold);
  FUntold.clear();
  throw Exception(text);
}

void TCRSQLConnection::CheckTransactionsUsable(TCheckFor caller) {
  RaiseUntold();
  SyncTransactions(caller);
  // (A commit whose outcome is not known came with a failed link: what
  // runs next meets that link's failure, or a new session.)
  for (const TOpenTransaction& t : FOpenTransactions)
    if (t.Ended != teStillOpen && t.Ended != teEndedUnknown)
      throw Exception(Format(u"%s (transaction %d). Commit or roll back that transaction before anything else runs "
                             u"on the connection",
                             t.Text, int64_t(t.Id)));
}

uint16_t TCRSQLConnection::beginTransaction(const TTransactionDesc* desc) {
  return RunTraced(teBeginTransaction, u"Begin transaction: user \"%s\", server \"%s\"", FConnection->GetUsername(),
                   FConnection->GetServer(), [&] {
                     const std::unique_ptr<TCallLimit> limit = CallLimit();
                     CheckTransactionsUsable(cfTransactionCall);
                     FOpenTransactions.reserve(FOpenTransactions.size() + 1);
                     SaveIsolationLevel(desc);
                     try {
                       FConnection->GetInternalTransaction()->StartTransaction();
                     } catch (...) {
                       RestoreIsolationLevel(desc);  // the level asked for is not left behind
                       throw;
                     }
                     RestoreIsolationLevel(desc);
                     FOpenTransactions.push_back(TOpenTransaction{desc != nullptr ? desc->TransactionID : 0, teStillOpen, String()});
                     SetInnerAutoCommit(false);
                   });
}

void TCRSQLConnection::SyncEndingTransaction(const TTransactionDesc* desc) {
  std::exception_ptr failure;
  try {
    SyncTransactions(cfTransactionCall);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const ETDSError& e) {
    // A wait that ran out of the call's limit is the call's failure: the
    // call has one limit, which a second wait would take again.
    if (e.LinkErrorCode == EAGAIN) throw;
    failure = std::current_exception();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure == nullptr) return;
  // A failure met while the server's state was taken (an error in the rest
  // of an answer that ended the session) decides nothing where the server
  // said how the transaction ended: that end is the outcome. (Taken again
  // outside the handler: it may wait on the server.)
  bool ended = false;
  try {
    SyncTransactions(cfTransactionCall);
    const auto it = FindTransaction(desc);
    ended = it != FOpenTransactions.end() && it->Ended != teStillOpen;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception&) {
    // The first failure is the one reported.
  }
  if (!ended) std::rethrow_exception(failure);
}

template <class F>
void TCRSQLConnection::CallEnding(std::vector<TOpenTransaction>::iterator it, F&& call) {
  TCRTransaction* inner = FConnection->GetInternalTransaction();
  try {
    call(inner);
  } catch (const Exception& e) {
    // A call that failed but ended the server's transaction (one that SQL
    // had ended unannounced) ends every open one of the host with it.
    if (inner->GetInTransaction()) throw;
    for (TOpenTransaction& t : FOpenTransactions)
      if (t.Ended == teStillOpen && t.Id != it->Id) {
        t.Ended = teEndedUnknown;
        t.Text = e.Message();
      }
    FOpenTransactions.erase(it);
    if (FOpenTransactions.empty()) SetInnerAutoCommit(FAutoCommit);
    throw;
  }
}

uint16_t TCRSQLConnection::commit(const TTransactionDesc* desc) {
  return RunTraced(teCommit, u"Commit: user \"%s\", server \"%s\"", FConnection->GetUsername(),
                   FConnection->GetServer(), [&] {
                     const std::unique_ptr<TCallLimit> limit = CallLimit();
                     SyncEndingTransaction(desc);
                     auto it = FindTransaction(desc);
                     if (it == FOpenTransactions.end())
                       throw Exception(Format(u"Transaction %d is not open: it was not begun (its begin failed) or "
                                              u"has ended; nothing was committed",
                                              int64_t(desc != nullptr ? desc->TransactionID : 0)));
                     if (it->Ended != teStillOpen) {
                       const bool committed = it->Ended == teEndedCommitted;
                       const String text = it->Text;
                       DropEndedTransaction(it);
                       if (!committed) throw Exception(text);
                       return;
                     }
                     if (it + 1 != FOpenTransactions.end())
                       throw Exception(Format(u"Transaction %d, begun after transaction %d, is still open: commit or "
                                              u"roll it back first; nothing was committed",
                                              int64_t((it + 1)->Id), int64_t(it->Id)));
                     CallEnding(it, [](TCRTransaction* inner) { inner->Commit(); });
                     FOpenTransactions.erase(it);
                     if (FOpenTransactions.empty()) SetInnerAutoCommit(FAutoCommit);
                   });
}

uint16_t TCRSQLConnection::rollback(const TTransactionDesc* desc) {
  return RunTraced(teRollback, u"Rollback: user \"%s\", server \"%s\"", FConnection->GetUsername(),
                   FConnection->GetServer(), [&] {
                     const std::unique_ptr<TCallLimit> limit = CallLimit();
                     SyncEndingTransaction(desc);
                     auto it = FindTransaction(desc);
                     if (it == FOpenTransactions.end()) return;  // never begun, or ended: nothing to roll back
                     if (it->Ended != teStillOpen) {
                       const bool rolledBack = it->Ended == teEndedRolledBack;
                       const String text = it->Text;
                       DropEndedTransaction(it);
                       if (!rolledBack) throw Exception(text + u"; nothing was rolled back");
                       return;
                     }
                     const uint64_t id = it->Id;
                     CallEnding(it, [](TCRTransaction* inner) { inner->Rollback(); });
                     // The server rolls back every level: the others are over too.
                     for (TOpenTransaction& t : FOpenTransactions)
                       if (t.Id != id && t.Ended == teStillOpen) {
                         t.Ended = teEndedRolledBack;
                         t.Text = Format(u"The transaction was rolled back with transaction %d, which nested with it "
                                         u"on the server; its work was not committed",
                                         int64_t(id));
                       }
                     FOpenTransactions.erase(FindTransaction(desc));
                     if (FOpenTransactions.empty()) SetInnerAutoCommit(FAutoCommit);
                   });
}

uint16_t TCRSQLConnection::SetOption(int32_t code, intptr_t value) {
  const bool flag = (value & 0xFF) != 0;
  switch (code) {
    case eConnAutoCommit:
      FAutoCommit = static_cast<int32_t>(value) != 0;
      SetInnerAutoCommit(FAutoCommit);
      break;
    case eConnCallBack: FSQLMonitorEvent = reinterpret_cast<void*>(value); break;
    case eConnCallBackInfo: FSQLMonitor = reinterpret_cast<void*>(value); break;
    case eConnTrimChar: FTrimFixedChar = flag; break;
    case eConnQualifiedName: {
      String name = OptionText(value);
      if (!name.empty() && name[0] == u'.') name.erase(0, 1);
      FQualifiedName = name;
      break;
    }
    case eConnLongStrings: FLongStrings = flag; break;
    case eConnEnableBCD: FEnableBCD = flag; break;
    case eConnTrimFixedChar: FTrimFixedChar = flag; break;
    case eConnVendorLib: FVendorLib = OptionText(value); break;
    case eConnReconnect: FReconnect = flag; break;
    case eConnTrelvinHost: {
      const String host = OptionText(value);
      TraceSetMonitorHost(this, host);
      if (!host.empty()) FMonitorAsked = true;
      break;
    }
    case eConnTrelvinPort:
      TraceSetMonitorPort(this, static_cast<int32_t>(value));
      if (value > 0 && value <= 65535) FMonitorAsked = true;
      break;
    case eConnEnableLargeint: FEnableLargeint = flag; break;
    case eConnTrimVarChar: FTrimVarChar = flag; break;
    case eConnNullForZeroVetraDate: FNullForZeroVetraDate = flag; break;
    case eConnUseQuoteChar: FUseQuoteChar = flag; break;
    case eConnUseUnicodeMemo: FUseUnicodeMemo = flag; break;
    case eConnFetchAll: FFetchAll = flag; break;
    case eConnPrepared: FPrepared = flag; break;
    case eConnUTF8Strings: FUseUTF8 = flag; break;
    default: break;
  }
  return DBXERR_NONE;
}

namespace {

void WriteLength(uint16_t* length, size_t units) {
  if (length != nullptr) *length = static_cast<uint16_t>(units * 2 > 0xFFFF ? 0xFFFF : units * 2);
}

void WritePointer(void* buffer, int32_t capacity, void* value) {
  if (buffer != nullptr && capacity >= static_cast<int32_t>(sizeof(void*))) std::memcpy(buffer, &value, sizeof value);
}

}  // namespace

uint16_t TCRSQLConnection::GetOption(int32_t code, void* buffer, int32_t capacity, uint16_t* length) {
  auto* text = static_cast<char16_t*>(buffer);
  const int64_t units = capacity / 2;
  switch (code) {
    case eConnServerVersion: {
      const String version = FConnection->GetServerVersion();
      CopyStringToBuffer(version, text, units);
      WriteLength(length, version.size());
      break;
    }
    case eConnCallBack: WritePointer(buffer, capacity, FSQLMonitorEvent); break;
    case eConnDatabaseName: {
      String database;
      try {
        Variant v;
        FConnection->GetProp(prDatabase, v);
        database = v.AsString();
      } catch (const Exception&) {
        break;
      }
      CopyStringToBuffer(database, text, units);
      WriteLength(length, database.size());
      break;
    }
    case eConnCallBackInfo: WritePointer(buffer, capacity, FSQLMonitor); break;
    case eConnObjectName:
    case eConnQuotedObjectName: {
      const String name = GetUseQuoteChar() ? QuoteObjectName(FQualifiedName, GetQuoteChar()) : FQualifiedName;
      CopyStringToBuffer(name, text, units);
      WriteLength(length, name.size());
      break;
    }
    case eConnUseQuoteChar: CopyStringToBuffer(FUseQuoteChar ? u"True" : u"False", text, units); break;
    default: break;
  }
  return DBXERR_NONE;
}

}  // namespace jvo
