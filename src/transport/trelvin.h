// TTrelvin: the client of the external SQL monitor tool. Driver code hands it
// events; each becomes a monitor message in a ring of 1001 slots (at most
// 1000 messages, and at most kMaxQueuedBytes of text in all) and the call
// returns at once. A sender thread takes them out in order, keeps the
// connection to the monitor (reconnecting, throttled by ReconnectTimeout),
// announces the process with the startup message first on every connection
// it opens, and drops what it cannot deliver. A full ring, or a message that
// would take the queue past its byte bound, drops the new message (Dropped
// counts them). Producers never block on the network and never see a
// network failure.
//
// One instance serves the process (GetTrelvin); tests create their own.
//
// Fork: the ring's lock is held across fork (a TForkSafeMutex), and a
// child forgets its parent's sender: the child hook leaves the sender's
// record and the packer (with their thread, events and link) behind,
// never joined or freed, drops the queued messages (the parent sends
// them), and makes the new-message event anew; the child's first message
// starts a sender of its own, whose connection begins with the startup
// message.
// The monitor is best effort: destroying an instance (the library's unload,
// the process's exit) lets the sender go on with what is queued for one
// more SendTimeout and a second, then drops the rest; the send in progress
// then ends within SendTimeout (a connect, or a send of at most 32 KiB), so
// a slow or silent monitor never holds the unload for longer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/monitor_messages.h"
#include "transport/socket_message_packer.h"
#include "rtl/fork_locks.h"
#include "rtl/sync.h"

namespace jvo {

struct TMonitorEvent : TMonitorObjectRef {
  uint32_t EventID = 0;
  int32_t EventType = 0;
  String Description;
  String SQL;
  TMsgSQLParams Params;
  bool Failed = false;
  String ErrorText;
  int32_t RowsAffected = 0;
  std::vector<String> CallStack;
};

class TTrelvin;

class TEventSendThread {
 public:
  // Starts the thread.
  explicit TEventSendThread(TTrelvin* ATrelvin);
  ~TEventSendThread();
  // WaitFirstAttempt: waits up to 1000 ms for its first connection attempt
  // to end.
  void WaitFirstAttempt() { (void)FConnectEvent.WaitFor(1000); }
  // Terminate: asks the thread to end once the ring is empty or the drain
  // time (SendTimeout and a second from now) has passed, dropping what is
  // still queued then; waits up to 1000 ms for that.
  void Terminate();
  void Join();

 private:
  friend class TTrelvin;
  void Execute();

  TTrelvin* FTrelvin;
  std::atomic<bool> FTerminated{false};
  TEvent FConnectEvent{true, false};
  TEvent FEndEvent{true, false};
  std::thread FThread;
};

class TTrelvin {
 public:
  static constexpr int32_t kCacheSize = 1001;
  // The text the queued messages may hold in all; one message larger than
  // this is still taken when the queue is empty.
  static constexpr size_t kMaxQueuedBytes = size_t(16) << 20;

  TTrelvin();
  ~TTrelvin();
  TTrelvin(const TTrelvin&) = delete;
  TTrelvin& operator=(const TTrelvin&) = delete;

  // Startup: queues the startup message. The call that starts the sender
  // then waits up to 1000 ms for its first connection attempt, so that the
  // first messages find the connection made; with Wait false the caller
  // waits later (WaitFirstAttempt), outside its own locks.
  void Startup(bool Wait = true);
  void WaitFirstAttempt();
  // Finish: queues the finish message, which goes out on the connection
  // the sender holds and closes it. A process with no sender of its own
  // (nothing sent yet, or a child of fork whose parent's sender stayed
  // behind) holds no connection to finish: Finish then does nothing and
  // starts no thread (a forked child's exit starts none).
  void Finish();
  // SendEventStart: assigns Event.EventID (1 for the first event).
  void SendEventStart(TMonitorEvent& Event);
  // SendEventEnd: EventID 0 reports the identity handed out last.
  void SendEventEnd(const TMonitorEvent& Event);
  void SendEvent(TMonitorEvent& Event);
  // IsMonitorActive: connected, or connected now (sender thread only);
  // Opened tells whether a new connection was made.
  bool IsMonitorActive(bool* Opened = nullptr);
  // Dropped: the messages dropped because the queue was full.
  uint64_t Dropped() const { return FDropped.load(); }
  // QueuedBytes: the footprint of the messages queued now.
  size_t QueuedBytes() const { return FQueuedBytes.load(); }

  // Settings; set them before the first message.
  String Caption;
  String Host;
  int32_t Port = 0;
  uint32_t ReconnectTimeout = 5000;
  uint32_t SendTimeout = 1000;

 private:
  friend class TEventSendThread;
  // AddEvent: queues Msg (dropped when the ring is full). The first call
  // starts the sender thread after the lock is released, so that no other
  // producer waits for the sender's first connection attempt.
  void AddEvent(std::unique_ptr<TMonitorMessage> Msg, bool Wait = true);
  TStartupMessage* GetStartupMessage();
  static void ForgetInChild(void* Self) noexcept;

  std::unique_ptr<TSocketMessagePacker> FPacker;
  std::atomic<int32_t> FLastEventID{0};
  // The ring owns its messages; a slot is emptied by the sender thread.
  std::array<std::unique_ptr<TMonitorMessage>, kCacheSize> FEventCache{};
  std::atomic<int32_t> FCacheHead{0};
  std::atomic<int32_t> FCacheTail{0};
  std::atomic<size_t> FQueuedBytes{0};
  std::atomic<uint64_t> FDropped{0};
  // The end of the drain time (steady-clock milliseconds; 0 while the
  // instance lives): past it the sender stops between two messages, and
  // the packer between two chunks of one message.
  std::atomic<int64_t> FStopAtMs{0};
  std::unique_ptr<TStartupMessage> FStartupMessage;  // made under FAddEventLock
  // Held across fork; only the ring's words and pointers are changed under
  // it (and the startup message made once).
  TForkSafeMutex FAddEventLock{frInner};
  TEvent FNewMesEvent{false, false};
  bool FSenderStarted = false;                    // under FAddEventLock
  std::unique_ptr<TEventSendThread> FSendThread;  // stored under FAddEventLock
  // Made last: in a child it runs while FAddEventLock is held.
  TForkChildHook FChildHook{&ForgetInChild, this};
};

// GetTrelvin: the process-wide instance, made while the library loads.
// EndTrelvin: the library's end (exports/library_end.cpp) destroys it once
// no call runs (its sender stopped as ~TTrelvin says); a process that ends
// with a call still inside (one adding an event) leaves it as it is. No
// GetTrelvin afterwards.
TTrelvin* GetTrelvin();
void EndTrelvin() noexcept;

}  // namespace jvo
