// The driver objects behind the exported handles: TCRSQLObject (the kind
// and the framework version every handle carries), the driver TCRSQLDriver
// and the connection TCRSQLConnection, with the status codes and the
// buffer copies that the exports share.
//
// Failures: an operation that reports through a status stores the
// exception's message on its object (HandleException) and returns the
// status; the message stays until the next failure. EDBXError carries a
// status of its own (an option value that does not apply, an isolation
// level the connection cannot honour) through the same path. Messages are
// kept to 32767 UTF-16 units (the length field the framework reads is a
// signed 16-bit value), cut before a character, never inside one.
//
// A connection owns its inner connection (the data-access layer's
// TCRConnection) and drives it through property ids. Commands, cursors and
// metadata objects are created through getSQLCommand / getSQLMetaData
// (nothing in this base) and register with the connection when they exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "access/cr_connection.h"
#include "dbexpjvo40.h"
#include "dbx/dbx_trace.h"
#include "rtl/exception.h"
#include "rtl/fork_locks.h"
#include "rtl/ustring.h"

namespace jvo {

enum TCRSQLObjectType : uint8_t { otDriver = 0, otConnection = 1, otCommand = 2, otCursor = 3, otMetaData = 4 };

// Status codes (the 16-bit values the exports return).
constexpr uint16_t DBXERR_NONE = 0;
constexpr uint16_t DBXERR_INVALIDHANDLE = 4;
constexpr uint16_t DBXERR_NOTSUPPORTED = 5;
constexpr uint16_t DBXERR_OUTOFRANGE = 8;
constexpr uint16_t DBXERR_INVALIDPARAM = 9;
constexpr uint16_t DBXERR_EOF = 10;
constexpr uint16_t DBXERR_CONNECTIONFAILED = 12;
constexpr uint16_t DBXERR_BUFFERTOOSMALL = 14;
constexpr uint16_t DBXERR_NOTSUPPORTEDISOLATION = 15;
constexpr uint16_t DBXERR_NORESULTSET = 100;
constexpr uint16_t DBXERR_FAILURE = 0xFFFF;

// Connection option codes (SetOption / GetOption), one number space for the
// base connection and the SQL Server connection; the driver option table
// (dbx_options.cpp) maps option names to them.
constexpr int32_t eConnAutoCommit = 0;
constexpr int32_t eConnTransIsolation = 6;
constexpr int32_t eConnServerVersion = 8;
constexpr int32_t eConnCallBack = 9;
constexpr int32_t eConnHostName = 10;
constexpr int32_t eConnDatabaseName = 11;
constexpr int32_t eConnCallBackInfo = 12;
constexpr int32_t eConnOSAuthentication = 20;
constexpr int32_t eConnServerPort = 23;
constexpr int32_t eConnTrimChar = 25;
constexpr int32_t eConnQualifiedName = 26;
constexpr int32_t eConnSchemaName = 28;
constexpr int32_t eConnObjectName = 29;
constexpr int32_t eConnQuotedObjectName = 30;
constexpr int32_t eConnCustomString = 31;
constexpr int32_t eConnConnectionTimeout = 32;
constexpr int32_t eConnLongStrings = 101;
constexpr int32_t eConnEnableBCD = 102;
constexpr int32_t eConnTrimFixedChar = 103;
constexpr int32_t eConnVendorLib = 104;
constexpr int32_t eConnReconnect = 106;
constexpr int32_t eConnTrelvinHost = 107;
constexpr int32_t eConnTrelvinPort = 108;
constexpr int32_t eConnEnableLargeint = 109;
constexpr int32_t eConnIPVersion = 110;
constexpr int32_t eConnTrimVarChar = 111;
constexpr int32_t eConnNullForZeroVetraDate = 112;
constexpr int32_t eConnUseQuoteChar = 202;
constexpr int32_t eConnBCDPrecision = 208;
constexpr int32_t eConnUseUnicode = 209;
constexpr int32_t eConnUseUnicodeMemo = 210;
constexpr int32_t eConnFetchAll = 301;
constexpr int32_t eConnPrepared = 302;
constexpr int32_t eConnParamPrefix = 303;
constexpr int32_t eConnUTF8Strings = 305;  // set by the framework; no row of the option table
constexpr int32_t eConnCommandTimeout = 306;
constexpr int32_t eConnRequiredFields = 307;
constexpr int32_t eConnIsSQLAzureEdition = 310;
constexpr int32_t eConnAttachDBFileName = 311;
constexpr int32_t eConnUseDescribeParams = 312;
constexpr int32_t eConnSSLMode = 504;
constexpr int32_t eConnSSLCACert = 505;
constexpr int32_t eConnSSLCert = 506;
constexpr int32_t eConnSSLKey = 507;
constexpr int32_t eConnApplicationName = 514;
constexpr int32_t eConnEncryptionKey = 604;
constexpr int32_t eConnNewEncryptionKey = 605;

// The framework version an object gets when the loader found none.
constexpr int32_t DefaultIdeVer = 110;

// The longest error message a handle reports (signed 16-bit length).
constexpr size_t MaxErrorMessageLength = 32767;

// EDBXError: a failure with its own status code.
class EDBXError : public Exception {
 public:
  EDBXError(uint16_t status, String message) : Exception(std::move(message)), Status(status) {}
  uint16_t Status;
  JVO_EXCEPTION(EDBXError)
};

// CutErrorMessage: the message cut to MaxErrorMessageLength units, never
// between the two halves of a surrogate pair.
String CutErrorMessage(const String& message);

// CopyStringToBuffer: the text and a terminating zero into Buffer when both
// fit into Capacity UTF-16 units, else an empty text (one zero unit). A
// capacity of zero or less, or no buffer, writes nothing. True when the
// text was copied whole.
bool CopyStringToBuffer(StringView text, char16_t* buffer, int64_t capacity);

// FrameworkVersionOf: the framework version named by the loader property
// "DriverPackageLoader": the three characters that end with the 0 of the
// first "0.bpl", read as a number (0 when they are not one); 110 when the
// text has no "0.bpl".
int32_t FrameworkVersionOf(const String& driverPackageLoader);

// QuoteObjectName: every dotted part of the name enclosed in Quote.
String QuoteObjectName(const String& name, char16_t quote);

// TServerError: the server's messages of a failure (number, class, state,
// line, procedure, text and the sending server's name each), in the server's order; the first one's
// fields are the failure's own. None for a failure the library raised
// itself.
struct TServerError {
  struct TMessage {
    int32_t Number = 0, Class = 0, State = 0, Line = 0;
    String Procedure, Text, Server;
  };
  std::vector<TMessage> Messages;
  bool Present() const { return !Messages.empty(); }
};

// ServerErrorOf: the server's messages of an exception (none unless it
// is a server error).
TServerError ServerErrorOf(const Exception& e);

// TCallGate: the lock that calls on one connection and on every object made
// for it take in turn (the exports hold it for the length of each call and
// keep their own per-connection state beside it). The connection and its
// objects share it, so it stays while any of them exists: an object may
// outlive its connection. When the last of them is gone the gate is not
// freed but kept for a later connection (call_lock.h): a call that looked
// a handle up just before its object was freed may still take the gate's
// lock, and finds then that the handle leads nowhere.
class TCallGateLock;

// TCallGateThread: what a thread that holds the bias of a call lock shows
// of itself: its id, the lock it is inside through a bias (one at a time; a
// lock taken inside it goes through the mutex), and a count of its
// leavings for a thread waiting on them. One per thread id, made when a
// thread is first given a bias and kept while the library is loaded: a
// later thread with the same id takes it over, biases included (a thread
// that has ended is inside nothing). Published with the bias word (release, acquire), so its
// id is read as made.
struct TCallGateThread {
  explicit TCallGateThread(uintptr_t thread) : Thread(thread) {}
  const uintptr_t Thread;
  std::atomic<const TCallGateLock*> Inside{nullptr};  // written by its thread alone
  std::atomic<uint32_t> Leavings{0};                  // written by its thread alone
};

// TCallGateLock: its recursive lock. An export takes and releases it once
// for each call (a reader's row costs one call per column), so the lock is
// biased: once one thread has taken it several times in a row with nobody
// else asking, that thread enters and leaves with plain stores and loads,
// no read-modify-write (the uncontended compare-and-swap alone would cost
// more than reading most values). Any other thread takes the lock's mutex
// (a compare-and-swap; it sleeps on the state word while the lock is held)
// and then takes the bias away: it clears the bias word, makes every
// thread of the process pass a full memory barrier (membarrier, see
// HeavyBarrier) and waits until the biased thread is not inside. The
// biased thread marks itself inside (in its own TCallGateThread, so that a
// thread that lost the bias while it was about to come in never marks
// another's) and then reads the bias word again, so either it sees the
// bias gone and takes the mutex like anybody else, or the other thread
// sees it inside and waits for it to leave. A lock whose bias was taken
// away kBiasRevokesAllowed times stays unbiased (a connection that threads
// really share), and without membarrier the lock is never biased.
//
// A call's wait for the lock (another thread holds it) is a cancellation
// point: a thread cancelled there leaves without the lock, and nothing of
// the lock or its connection changed. And it never waits for ever on a
// cycle of callbacks: a thread inside the host's callback (it holds the lock
// of the connection whose call runs the callback) that would wait for a lock
// whose holder waits, directly or through other such threads, for a lock it
// holds does not wait: lock() gives false at once (see TurnWait in the
// unit). Only the threads inside a callback are looked at: a thread that
// holds no lock closes no cycle.
class TCallGateLock {
 public:
  // lock: true once the lock is held; false (not held, nothing changed)
  // when the wait would close a cycle of callbacks.
  [[gnu::always_inline]] bool lock() {
    const uintptr_t self = Self();
    if (FOwner.load(std::memory_order_relaxed) == self) {
      // Only this thread stores its own id, so reading it back means it
      // holds the lock already.
      ++FDepth;
      return true;
    }
    // The record of the thread the lock is biased to is marked only by that
    // thread: one that lost the bias as it was about to come in finds
    // another thread's record here and takes the mutex.
    TCallGateThread* const me = FBiasedTo.load(std::memory_order_acquire);
    if (me != nullptr && me->Thread == self && me->Inside.load(std::memory_order_relaxed) == nullptr) {
      me->Inside.store(this, std::memory_order_relaxed);
      // Orders the store before the load below for the compiler; for the
      // processor, a thread taking the bias away runs HeavyBarrier between
      // its clearing of the bias word and its reading of Inside.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (FBiasedTo.load(std::memory_order_relaxed) == me) {
        FOwner.store(self, std::memory_order_relaxed);
        FDepth = 1;
        FInsideBiased = me;
        return true;
      }
      LeaveBiased(me);  // the bias is being taken away: step aside
    }
    return LockShared(self, true);
  }
  // Renew: the lock starts again as a new one does (no bias, no history of
  // takes or of biases taken away), for a gate given to a new connection.
  // The caller holds the lock in no way.
  void Renew();
  // Nested: the holder (the caller) took the lock again inside a take of
  // its own: a call made while a call of the same thread on the same
  // connection runs (from the trace callback).
  bool Nested() const { return FDepth > 1; }
  // BusyElsewhere: another thread holds the lock, or is taking it, at the
  // moment of the look (read by a thread that holds it in no way, or holds
  // it itself: then only the others count).
  bool BusyElsewhere() const {
    const uintptr_t owner = FOwner.load(std::memory_order_acquire);
    if (owner == Self()) return false;
    return owner != 0 || FState.load(std::memory_order_acquire) != kFree;
  }
  [[gnu::always_inline]] void unlock() {
    if (--FDepth != 0) return;
    // Release: the library's end that sees the lock free after this sees
    // the call's work done (BusyElsewhere).
    FOwner.store(0, std::memory_order_release);
    if (TCallGateThread* const me = FInsideBiased) {
      FInsideBiased = nullptr;
      LeaveBiased(me);
      return;
    }
    UnlockShared();
  }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;
  // A thread that takes the mutex this many times in a row gets the bias;
  // a lock whose bias was taken away this many times gets it no more.
  static constexpr uint32_t kTakesBeforeBias = 4, kBiasRevokesAllowed = 4;
  // Self: the calling thread's id, unique among live threads: the address of
  // its thread control block (what pthread_self gives here), read from the
  // thread register without a call.
  static uintptr_t Self() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }
  // LockShared / UnlockShared: the mutex (the way in for every thread but
  // the biased one), the bias taken away from another thread before the
  // holder goes on; the bias granted at the release. A call's take (Call)
  // waits as a cancellation point and gives false instead of closing a
  // cycle of callbacks; the library's own (Renew) waits plainly.
  bool LockShared(uintptr_t self, bool call);
  void UnlockShared();
  // LeaveBiased: Me is not inside any more; a thread taking the bias away
  // is woken (after its barrier, either it sees this store or this thread
  // sees the bias word cleared).
  void LeaveBiased(TCallGateThread* me) {
    me->Inside.store(nullptr, std::memory_order_release);
    if (FBiasedTo.load(std::memory_order_relaxed) != me) WakeRevoker(me);
  }
  static void WakeRevoker(TCallGateThread* me);
  // TakeBias: the bias of the thread of Biased taken away (the mutex held).
  // A call's wait for the biased thread to leave is a cancellation point:
  // a cancel there gives the bias back and the mutex up.
  void TakeBias(TCallGateThread* biased, bool call);
  // Wait: takes the mutex found held (State: the state seen), marking it
  // contended so that its release wakes a sleeper; a call's wait is a
  // cancellation point (nothing held when it acts).
  void Wait(uint32_t state, bool call);
  // ReleaseMutex: the mutex let go of, a sleeper woken.
  void ReleaseMutex();
  friend struct TTurnWait;

  std::atomic<uint32_t> FState{kFree};  // the mutex
  std::atomic<uintptr_t> FOwner{0};     // the thread inside, either way
  uint32_t FDepth = 0;                  // the holder's count of takes, read and written by it alone
  TCallGateThread* FInsideBiased = nullptr;  // the holder's record when it came in through the bias (its alone)
  // The record of the thread the lock is biased to; written under the mutex.
  std::atomic<TCallGateThread*> FBiasedTo{nullptr};
  // Under the mutex: the last thread that took it and its takes in a row,
  // and the times a bias was taken away.
  uintptr_t FLastTaker = 0;
  uint32_t FTakesInARow = 0;
  uint32_t FBiasRevokes = 0;
};

// TCallGate: the lock, and the process mark (ProcessMarkOf its fork epoch,
// rtl/fork_locks.h) of the process that gave the gate to its connection (a
// gate of another epoch came from a parent process: call_lock.h).
class TCRSQLObject;
class TCRSQLConnection;

struct TCallGate {
  TCallGateLock Lock;
  std::atomic<uint32_t> Mark{ProcessMarkOf(0)};  // (a gate made apart: the loading process's)
  // Attention: what a call that takes Lock has to look at, 0 while there
  // is nothing (one load of every call): kHostCallback for each host's
  // callback running now inside a call on the connection (its trace
  // callback, see TCRSQLConnection::CallHostTrace), so a call that takes
  // Lock while that part is not 0 was made by the host from inside such a
  // callback, on the thread of the call that runs it (the library's own
  // calls never take Lock inside a callback); and kReplacedLinks while the
  // connection Replacing keeps connectors that the Reconnect option
  // replaced inside a call (freed by the outermost call on the connection
  // that finds it: the failing call itself, else the next one). Read and
  // written by the thread that holds Lock.
  static constexpr uint32_t kReplacedLinks = 1, kHostCallback = 2;
  uint32_t Attention = 0;
  TCRSQLConnection* Replacing = nullptr;  // (under Lock)
  // Closing: the object whose close holds Lock (null: none; under Lock).
  const TCRSQLObject* Closing = nullptr;
  // Running: the object of the outermost call that holds Lock (written by
  // each outermost call, read only inside it: a call refused from its
  // callback keeps no message on this object, whose call's own result the
  // host reads after it).
  const TCRSQLObject* Running = nullptr;
  uint32_t Epoch() const { return Mark.load(std::memory_order_relaxed) ^ kProcessMarkSet; }
};

// Handles. A handle the exports give out is no address: it names a slot
// of the library's handle table and the slot's generation, as
// (generation << 32) | (slot + 1), so it is never 0. A slot leads to its
// object while the object lives (or, for a reader, until it is closed).
// Letting a handle go empties its slot and moves the slot's generation on
// before another object may take the slot (the longest free first), so a
// handle kept after its object's end never leads to a later object in the
// same slot: it finds a newer generation and is no handle any more. A slot
// whose generation has reached its last value is retired, never reused.
// Slots live in chunks that are made as needed and kept while the library
// is loaded (at most kHandleChunks * kHandleChunkSlots live handles), so
// any 64-bit value looked up reads only memory of the library. The table is
// made when the library loads; unloading it frees the chunks once no handle
// leads anywhere (a process that ends with handles open keeps them), and a
// reload starts anew: values are unique within one load only. A fork
// copies the table as it is (a child's handles are its parent's, as its
// objects are), its lock (and the driver lock) held across the fork so
// that the child's copies are free.
constexpr uint32_t kHandleChunkSlots = 4096;
constexpr uint32_t kHandleChunks = 16384;

// AcquireHandle: a new handle leading to Object, whose slot keeps the
// object's call gate (raises when every slot is taken). ReleaseHandle: the handle leads nowhere from now on (0, or a
// handle let go of before: nothing). ObjectOfHandle: the object Handle
// leads to, null for 0, a handle let go of, or a value the table never
// gave out.
uint64_t AcquireHandle(TCRSQLObject* object);
void ReleaseHandle(uint64_t handle) noexcept;
TCRSQLObject* ObjectOfHandle(uint64_t handle) noexcept;

// The end of the library (exports/library_end.cpp runs these in order).
// EndHandles: no handle leads anywhere from now on (the objects stay as
// they are, and in their slots: only the slots' generations move on), so
// that a call that looked its handle up before the calls
// ended finds it gone once it holds the lock; Gates receives the distinct
// call gates the slots keep (the drivers' is not one). A full barrier of
// every thread follows, so that whichever thread took a gate's lock before
// it is seen holding it (TCallGateLock::BusyElsewhere). True when a handle
// led somewhere (the host left an object open). EndHandleTable: the
// table's own memory freed, once no call runs (the chunks only when
// FreeChunks: a host thread that still calls with a handle it kept after
// the end reads them; one that closed every handle first keeps none); the
// table is not used again.
bool EndHandles(std::vector<TCallGate*>& gates);
void EndHandleTable(bool freeChunks) noexcept;

// THandleSlot: one slot of the handle table: its object (null while free),
// the object's call gate as it was when the handle was made (null for a
// driver), and its generation (changed under the table's lock only). The
// gate is kept here so that a lookup never reads the object itself: an
// object may be freed by another thread at any moment before the caller
// holds its lock, a gate never is (the exports recycle gates, they never
// free them).
struct THandleSlot {
  std::atomic<TCRSQLObject*> Object{nullptr};
  std::atomic<TCallGate*> Gate{nullptr};
  std::atomic<uint32_t> Generation{0};
};

// FindHandle: ObjectOfHandle's object with the slot it was found in and the
// call gate the slot keeps for it (all null when none). The object may be
// gone by the time the caller looks at it: only the gate may be used
// before the lock that guards the object is held. HandleStillLeads:
// Found's slot still holds its object in Handle's generation, read from
// the slot alone (no second lookup). A caller that found an object and
// then took the lock its release is made under checks it then: a handle
// let go of meanwhile no longer leads there, even when its slot was taken
// again, and a handle that still leads there leads to a live object until
// the caller lets go of the lock.
struct THandleFound {
  TCRSQLObject* Object;
  const THandleSlot* Slot;
  TCallGate* Gate;
};
// gHandleChunks: the chunks of slots (each made once under the table's
// lock, never moved; freed only at unload). Constant-initialised and never destroyed,
// so a lookup reads it without first making the table.
extern constinit std::atomic<THandleSlot*> gHandleChunks[kHandleChunks];
// HandleSlotOf: the slot Index names (null when none was made).
inline THandleSlot* HandleSlotOf(uint32_t index) noexcept {
  if (index / kHandleChunkSlots >= kHandleChunks) return nullptr;
  THandleSlot* chunk = gHandleChunks[index / kHandleChunkSlots].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[index % kHandleChunkSlots] : nullptr;
}
// In line: every exported call looks its handle up.
inline THandleFound FindHandle(uint64_t handle) noexcept {
  // Handle 0 gives index UINT32_MAX, beyond the chunks: no slot.
  const THandleSlot* slot = HandleSlotOf(uint32_t(handle) - 1);
  if (slot == nullptr) return {nullptr, nullptr, nullptr};
  const uint32_t generation = uint32_t(handle >> 32);
  // The generation before and after the object and its gate: a slot let go
  // of (and taken again) in between has moved on. The gate is read after
  // the object, which is stored after it, so the two are of one handle.
  if (slot->Generation.load(std::memory_order_acquire) != generation) return {nullptr, nullptr, nullptr};
  TCRSQLObject* object = slot->Object.load(std::memory_order_acquire);
  TCallGate* gate = slot->Gate.load(std::memory_order_acquire);
  if (slot->Generation.load(std::memory_order_acquire) != generation || object == nullptr)
    return {nullptr, nullptr, nullptr};
  return {object, slot, gate};
}
inline bool HandleStillLeads(const THandleFound& found, uint64_t handle) noexcept {
  return found.Slot->Object.load(std::memory_order_acquire) == found.Object &&
         found.Slot->Generation.load(std::memory_order_acquire) == uint32_t(handle >> 32);
}

class TCRSQLObject {
 public:
  TCRSQLObject(TCRSQLObjectType objectType, int32_t ideVer) : FObjectType(objectType), FIdeVer(ideVer) {}
  virtual ~TCRSQLObject() { ReleaseHandle(FHandle); }
  TCRSQLObject(const TCRSQLObject&) = delete;
  TCRSQLObject& operator=(const TCRSQLObject&) = delete;

  // The message of the object's last failure (empty when none) and the
  // place the exports store a failure that no operation caught.
  virtual const String& GetErrorText() const;
  virtual void SetErrorText(const String& message);
  // The server's fields of the last failure, kept beside its message:
  // every SetErrorText clears them; StoreError sets both.
  virtual const TServerError& GetServerError() const { return FServerError; }
  virtual void SetServerError(const TServerError& error) { FServerError = error; }
  void StoreError(const Exception& e) {
    SetErrorText(e.Message());
    SetServerError(ServerErrorOf(e));
  }

  TCRSQLObjectType FObjectType;
  int32_t FIdeVer;
  // FCallGate: the call lock of the connection the object belongs to, given
  // to it by the exports before they hand the object out (null for a
  // driver), and never changed while the object has a handle: the handle's
  // slot keeps a copy for lookups.
  std::shared_ptr<TCallGate> FCallGate;
  // FHandle: the object's handle, made when the exports first hand the
  // object out (0 before, and again once it is let go of: DropHandle).
  uint64_t FHandle = 0;
  // DropHandle: the object's handle leads nowhere any more (a closed
  // reader); a later hand-out makes a new one.
  void DropHandle() noexcept {
    ReleaseHandle(FHandle);
    FHandle = 0;
  }

 protected:
  TServerError FServerError;

 private:
  String FObjectErrorMsg;
};

class TCRSQLConnection;

// TLiveConnectionMark: counts the connection objects alive. The record
// store's pool keeps freed memory for the next record set only while one
// is: when the last goes, what the pool keeps goes back to the system
// (nothing else would notice the time passing while no call comes). The
// general heap is left to the host.
class TLiveConnectionMark {
 public:
  TLiveConnectionMark();
  ~TLiveConnectionMark();
  TLiveConnectionMark(const TLiveConnectionMark&) = delete;
  TLiveConnectionMark& operator=(const TLiveConnectionMark&) = delete;
};

class TCRSQLDriver : public TCRSQLObject {
 public:
  TCRSQLDriver() : TCRSQLObject(otDriver, 0) {}
  // ~TCRSQLDriver: what the record store's pool keeps goes back to the
  // system.
  ~TCRSQLDriver() override;
  // getSQLConnection: a new connection object, owned by the caller.
  virtual TCRSQLConnection* getSQLConnection() { return nullptr; }

  int32_t FRefs = 0;  // loader references (changed under the exports' lock)
};

class TCRSQLConnection : public TCRSQLObject {
 public:
  explicit TCRSQLConnection(int32_t ideVer);
  ~TCRSQLConnection() override;

  // HandleException: the message becomes the stored error text; 0xFFFF,
  // or the status an EDBXError carries.
  virtual uint16_t HandleException(const Exception& e);
  virtual TCRConnection* CreateInternalConnection() { return nullptr; }
  // The command and metadata objects (a seam: nothing yet).
  virtual TCRSQLObject* getSQLCommand() { return nullptr; }
  virtual TCRSQLObject* getSQLMetaData() { return nullptr; }
  virtual char16_t GetQuoteChar() { return u'"'; }
  virtual bool GetUseQuoteChar() { return FUseQuoteChar; }
  // CreateTrelvinClient: the shared trace client, made on the first report.
  virtual TTrelvinClient* CreateTrelvinClient();
  virtual bool SupportsParameterMetaData() { return false; }
  // NeedReconnect: the inner connection's error hook; the base leaves the
  // reconnect answer as it is.
  virtual void NeedReconnect(const Exception& e, bool& fail, bool& reconnect, int32_t attempt);

  virtual uint16_t connect(const char16_t* server, const char16_t* user, const char16_t* password);
  virtual uint16_t disconnect();
  // SetOption: Value is one machine word: a number, 0/1 for flags, or a
  // pointer to a zero-terminated UTF-16 text.
  virtual uint16_t SetOption(int32_t code, intptr_t value);
  // GetOption: Capacity is the buffer's size in bytes; Length (may be null)
  // receives the answer's length in bytes without the terminator.
  virtual uint16_t GetOption(int32_t code, void* buffer, int32_t capacity, uint16_t* length);
  virtual void SaveIsolationLevel(const TTransactionDesc* desc) { (void)desc; }
  virtual void RestoreIsolationLevel(const TTransactionDesc* desc) { (void)desc; }
  // beginTransaction / commit / rollback: the host's transactions, each
  // known by its TransactionID. Begins nest as the server nests them; a
  // commit while a transaction begun later is still open fails (the later
  // one's rollback would take the committed work with it); a rollback ends
  // every open one (the server rolls them all back), and the others then
  // fail to commit. Once the server has ended the transaction on its own
  // (ServerTransactionEnd), a commit of one it rolled back fails saying the
  // work was not committed, a rollback of one it committed fails saying
  // nothing was rolled back, the other two succeed and send nothing (one
  // whose commit's outcome is not known fails both ways), and
  // every begin and statement fails until each such transaction has been
  // committed or rolled back. A commit of a transaction that was never
  // begun (its begin failed) or has ended fails; a rollback of one gives 0.
  virtual uint16_t beginTransaction(const TTransactionDesc* desc);
  virtual uint16_t commit(const TTransactionDesc* desc);
  virtual uint16_t rollback(const TTransactionDesc* desc);
  // ServerTransactionEnd: how the server ended the active transaction on
  // its own: teStillOpen (it keeps it, or none is active), teEndedCommitted,
  // teEndedRolledBack, or teEndedUnknown (the link failed while its commit
  // was sent), with a text that says what became of the work.
  enum TTransactionEnd : uint8_t { teStillOpen = 0, teEndedCommitted = 1, teEndedRolledBack = 2, teEndedUnknown = 3 };
  // The server's answer still owed to another command is waited for first,
  // under the limit of the call that asks (TCheckFor): a statement's
  // (CommandTimeout) or a transaction call's (the connection's time-out).
  enum TCheckFor : uint8_t { cfTransactionCall, cfStatement };
  virtual TTransactionEnd ServerTransactionEnd(String& text, TCheckFor caller) {
    (void)text;
    (void)caller;
    return teStillOpen;
  }
  // TCallLimit: the scope of a call's one limit; CallLimit: that limit of a
  // transaction call (BeginTransaction, Commit, Rollback), running in wall
  // time from here until the scope ends, over every wait of the call (none
  // by default).
  struct TCallLimit {
    virtual ~TCallLimit() = default;
  };
  virtual std::unique_ptr<TCallLimit> CallLimit() { return nullptr; }
  // StatementLimit: a statement's one limit over its whole call (its waits
  // for another command's answer and its own request), none by default.
  virtual std::unique_ptr<TCallLimit> StatementLimit() { return nullptr; }
  // CheckTransactionsUsable: raises when a transaction the host began was
  // ended by the server and its handle not yet ended (statements and begins
  // wait for it: they would run outside the transaction the host believes
  // open). One whose commit's outcome is not known does not hold them up.
  void CheckTransactionsUsable(TCheckFor caller);
  // An error that ended the session, after which the connection logged in
  // again, met by a call that reports nothing (a command closed, a reader
  // closed): NoteSwallowed keeps it, and the next call that would run
  // something on the connection (a statement, a transaction call) fails
  // with it instead, running nothing (RaiseUntold), so that nothing runs
  // on the new session before the host was told. A Disconnect forgets it:
  // a session the host opens afterwards is none the error told of.
  void NoteSwallowed(const std::exception& e);
  void RaiseUntold();
  bool HostTransactionOpen() const { return !FOpenTransactions.empty(); }

  const String& GetErrorText() const override { return FErrorMsg; }
  void SetErrorText(const String& message) override {
    FErrorMsg = CutErrorMessage(message);
    FServerError = TServerError();
  }
  // DetachCursors: the cursors of this connection's commands let go of it
  // (their results closed) before the connection goes; their commands then
  // answer that the connection is closed.
  void DetachCursors();
  // EndCursorsSession: at a Disconnect (or the Reconnect option's new
  // login: LoggedInAgain), the cursors with an open result or results to
  // come read no more of them (TMemSQLCursor::FEnded).
  void EndCursorsSession(bool LoggedInAgain = false);
  // EndServerSession: the host's Disconnect ends the server session; a
  // driver whose connection keeps a session object ends it there (and its
  // holders learn it from there), else SessionEnded is told here.
  virtual void EndServerSession();
  // SessionEnded: what this connection holds of a server session that
  // ended (LoggedInAgain: by the Reconnect option's new login) is let go.
  void SessionEnded(bool LoggedInAgain);
  // FLiveMark: first, so that it goes after everything else of the
  // connection (its link, buffers and receive thread).
  TLiveConnectionMark FLiveMark;
  std::vector<class TCRSQLCursor*> FCursors;
  TCRConnection* GetInternalConnection() const { return FConnection.get(); }
  bool TracingOn() const { return FSQLMonitorEvent != nullptr; }
  // CallHostTrace: Text of Category to the host's trace callback, when one
  // is set. While it runs, the calls the host makes on this connection
  // (the connection, its commands, readers, transactions and metadata
  // objects) are refused by the exports (TCallGate::Attention). What
  // the callback throws leaves here (a forced unwind included).
  void CallHostTrace(const String& text, int32_t category);
  // KeepReplacedLinks: the inner connection is about to log in again from
  // inside a call (the Reconnect option) and keeps the connector it
  // replaces until no call of it can be on the stack: the call gate is
  // told, so that the exports free it (FreeReplacedLinks) at the failure
  // of the call that met the error, else at the start of the next call on
  // the connection (exports/call_lock.h, FreeReplacedConnectors).
  void KeepReplacedLinks();
  // FreeReplacedLinks: frees what the inner connection kept of the
  // connectors it replaced (no call on the connection is on the stack).
  virtual void FreeReplacedLinks() {}

  String FErrorMsg;
  String FUntold;
  std::unique_ptr<TCRConnection> FConnection;
  TDBXCallbackFunc FDBXCallbackFunc = nullptr;
  void* FSQLMonitorEvent = nullptr;
  // FMonitorAsked: the host named a monitor (TrelvinHost, or a TrelvinPort
  // of 1..65535): traced events also go to it. Statements and parameter
  // values are the user's data; a trace callback alone sends them nowhere.
  bool FMonitorAsked = false;
  // The monitor address this connection named: its TrelvinHost (empty: not
  // named) and TrelvinPort (0: not named). Its events go to the process's
  // monitor only while that reports to the parts it named.
  String FMonitorHost;
  int32_t FMonitorPort = 0;
  void* FSQLMonitor = nullptr;
  bool FFetchAll = true;
  bool FPrepared = false;
  bool FUseUTF8 = false;
  bool FUseQuoteChar = false;
  bool FEnableLargeint = false;
  String FVendorLib;
  bool FUseUnicodeMemo = true;
  String FQualifiedName;
  bool FAutoCommit = true;
  bool FEnableBCD = true;
  bool FLongStrings = true;
  bool FTrimFixedChar = false;
  bool FTrimVarChar = false;
  bool FNullForZeroVetraDate = true;
  bool FReconnect = true;
  bool FInConnectError = false;
  // FOpenTransactions: the transactions the host began and has not ended,
  // in the order begun, each with how the server ended it (teStillOpen
  // while it keeps it) and the text that says so.
  struct TOpenTransaction {
    uint64_t Id = 0;
    TTransactionEnd Ended = teStillOpen;
    String Text;
  };
  std::vector<TOpenTransaction> FOpenTransactions;
  // CallEnding: the inner transaction's commit or rollback (Call) of the
  // host's transaction It; when it fails having ended the inner transaction
  // (below TDS 7.2, SQL had ended it unannounced), It ends with the failure
  // and the others open are ended as not known.
  template <class F>
  void CallEnding(std::vector<TOpenTransaction>::iterator it, F&& call);

 protected:
  // RunTraced: Body inside a start and an end trace event of Kind (the
  // start text from Format with the user and server); an exception becomes
  // HandleException's status.
  template <class F>
  uint16_t RunTraced(int32_t kind, const char16_t* format, const String& user, const String& server, F&& body);
  // InstallInternalConnection: takes the inner connection and hooks
  // NeedReconnect into its errors.
  void InstallInternalConnection(TCRConnection* connection);
  // SetInnerAutoCommit: the inner connection's AutoCommit property.
  void SetInnerAutoCommit(bool value);

 private:
  // SyncTransactions: the open transactions learn how the server ended them.
  void SyncTransactions(TCheckFor caller);
  // SyncEndingTransaction: SyncTransactions before the commit or rollback of
  // desc; a failure met on the way is raised only when the server has not
  // ended that transaction (otherwise its end is the call's outcome).
  void SyncEndingTransaction(const TTransactionDesc* desc);
  std::vector<TOpenTransaction>::iterator FindTransaction(const TTransactionDesc* desc);
  // DropEndedTransaction: forgets a transaction the server ended; the inner
  // transaction is let go of with the last open one.
  void DropEndedTransaction(std::vector<TOpenTransaction>::iterator it);
};

// OptionText: the UTF-16 text a SetOption value points to ("" for none).
String OptionText(intptr_t value);

}  // namespace jvo
