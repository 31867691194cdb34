// TCRVio: the abstract byte-stream transport under every network connection.
//
// It fixes what every transport offers (timeouts, connect, close with a close
// notification, raw and buffered reads and writes, a wait for incoming data)
// and implements what does not depend on the channel:
//  - Read: requests of 2047 bytes or less are served from a 32 KB buffer that
//    one ReadNoWait refills; larger requests (and the part of a small one the
//    buffer cannot cover) receive straight into the caller's memory. Read
//    returns fewer bytes than asked only when a receive failed (LastError and
//    LastErrorCode say why) or the peer closed (empty LastError, code 0).
//  - Write: loops over WriteNoWait; an unproductive call without an error code
//    is retried twice after 10 ms pauses. Returns the bytes written.
//  - Close: safe from another thread and from the receive thread; the
//    shutdown and close hooks of one close run on one thread, OnClose fires
//    once and is then cleared.
//  - An asynchronous receive mode (BeginReceive/EndReceive, NonBlocking) run
//    by a background thread (TAsyncReceiveThread).
//
// Buffers are (pointer, offset, count); the operation works on bytes
// offset .. offset + count - 1. Timeouts of the Get/Set pairs are seconds;
// WaitForData takes milliseconds, negative meaning no limit.
//
// Concrete transports call DestroyTransport() first in their destructors so
// that the close hooks still see the whole object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "rtl/classinfo.h"
#include "rtl/ustring.h"
#include "foundation/sc_async_result.h"
#include "foundation/socket_exception.h"
#include "rtl/sync.h"

namespace jvo {

// The transports never create an IScAsyncResult: every asynchronous
// operation returns null and passes null.
using AsyncCallback = std::function<void(IScAsyncResult* Result)>;

class TCRVio;
using TCRVioNotifyEvent = std::function<void(TCRVio* Sender)>;

// TAsyncThread: the background thread of the asynchronous modes. It runs its
// loop while FResumedEvent is signalled; Pause stops callbacks (after Pause
// returns, no callback runs or will start until Restart).
class TAsyncThread {
 public:
  TAsyncThread(TCRVio* Vio, AsyncCallback CallbackProc, uint8_t* Buffer, int32_t Offset, int32_t Size);
  // Waits for the thread (it is terminated and woken first).
  virtual ~TAsyncThread();
  TAsyncThread(const TAsyncThread&) = delete;
  TAsyncThread& operator=(const TAsyncThread&) = delete;

  // Start: runs the thread body; called once after construction.
  void Start();
  void Restart(TCRVio* Vio, AsyncCallback CallbackProc, uint8_t* Buffer, int32_t Offset, int32_t Size);
  void Pause();
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  void Resume() { FResumedEvent.SetEvent(); }
  // WaitForEnd: blocks until the thread body has ended.
  void WaitForEnd() { (void)FEndEvent.WaitFor(INFINITE); }
  bool IsCurrentThread() const { return std::this_thread::get_id() == FThreadId.load(); }

  std::atomic<bool> FFinished{false};
  uint8_t* FBuffer = nullptr;
  int32_t FOffset = 0;
  int32_t FSize = 0;

 protected:
  virtual void Execute() = 0;
  // Join: waits for the body; the most derived destructor calls it so that
  // the body never runs on a half-destroyed object.
  void Join();

  // Recursive: a callback may call EndReceive, which pauses this thread.
  std::recursive_mutex FLock;
  TEvent FResumedEvent{true, false};
  TEvent FEndEvent{true, false};
  // Read by the body without the lock while Restart may set it.
  std::atomic<TCRVio*> FVio;
  AsyncCallback FCallbackProc;

 private:
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
  std::atomic<std::thread::id> FThreadId{};
};

// TAsyncReceiveThread: calls the callback each time the transport has data,
// until paused or terminated; closes the transport when it ends.
class TAsyncReceiveThread : public TAsyncThread {
 public:
  using TAsyncThread::TAsyncThread;
  ~TAsyncReceiveThread() override;

 protected:
  void Execute() override;
};

class TCRVio : public TObject {
  JVO_CLASS(TCRVio, TObject)
 public:
  TCRVio();
  ~TCRVio() override;
  TCRVio(const TCRVio&) = delete;
  TCRVio& operator=(const TCRVio&) = delete;

  virtual int32_t GetTimeout();
  virtual void SetTimeout(int32_t Value);
  virtual int32_t GetConnectionTimeout();
  virtual void SetConnectionTimeout(int32_t Value);
  virtual int32_t GetSendTimeout();
  virtual void SetSendTimeout(int32_t Value);
  virtual int32_t GetReceiveTimeout();
  virtual void SetReceiveTimeout(int32_t Value);
  virtual bool GetConnected();
  virtual int32_t GetAvailable();

  // TryConnect: resets the transport for a new connection (read buffer,
  // closing flag). The base returns False.
  virtual bool TryConnect();
  virtual void Connect() = 0;
  // Close: the close protocol; see the header comment.
  virtual void Close();
  // ReadNoWait: one receive call; 0 when nothing was read.
  virtual int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  // WriteNoWait: one send call.
  virtual int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count);
  virtual int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // WaitForData: every concrete transport overrides it; the base fails with
  // an assertion.
  virtual bool WaitForData(int32_t MillisecondsTimeout);
  // HasPendingInput: bytes already buffered or waiting on the channel, found
  // without blocking (a peer that closed its side has none). The base knows
  // only its own buffer.
  virtual bool HasPendingInput() { return FBufferPos < FBufferLen; }

  // Wait budget: the milliseconds that blocking reads and writes may still
  // spend waiting for the peer, in all (a limit over a whole exchange, where
  // the receive timeout limits one call). Negative: no limit. A read or
  // write that runs out of it fails like a timed-out call (LastErrorCode
  // EAGAIN) and WaitBudgetExpired answers True until the next
  // SetWaitBudget. Transports without a socket ignore it.
  virtual void SetWaitBudget(int64_t Milliseconds) { (void)Milliseconds; }
  virtual int64_t GetWaitBudget() { return -1; }
  virtual bool WaitBudgetExpired() { return false; }
  // Wait deadline: a point of the steady clock (its nanoseconds since its
  // epoch; 0: none) by which a call over the transport must end, whatever
  // the peer sends: waits end there, and DeadlinePassed answers True (and
  // fails the call's next read as a run-out budget does: LastErrorCode
  // EAGAIN, WaitBudgetExpired) once it has passed, also while every read
  // finds bytes waiting and so never waits at all. It runs beside the
  // budget; the earlier of the two ends the waits. Transports without a
  // socket ignore it. GetWaitBudget gives the budget alone.
  virtual void SetWaitDeadline(int64_t SteadyNanoseconds) { (void)SteadyNanoseconds; }
  virtual int64_t GetWaitDeadline() { return 0; }
  virtual bool DeadlinePassed() { return false; }

  // BeginReceive: starts an asynchronous receive into Buffer (kept by the
  // caller until EndReceive); raises "Input/Output error" while one runs.
  IScAsyncResult* BeginReceive(uint8_t* Buffer, int32_t Offset, int32_t Size, AsyncCallback Callback,
                               void* State = nullptr);
  // EndReceive: reads what arrived; raises SocketException when the receive
  // failed on a transport that is not closing.
  int32_t EndReceive(IScAsyncResult* AsyncResult);
  void StopAsync();
  bool GetNonBlocking() const { return FNonBlocking; }
  void SetNonBlocking(bool Value);

  void SetOnClose(TCRVioNotifyEvent Value);
  void SetOnAsyncReceive(TCRVioNotifyEvent Value) { FOnAsyncReceive = std::move(Value); }

  const String& LastError() const { return FLastError; }
  int32_t LastErrorCode() const { return FLastErrorCode; }

 protected:
  virtual void DoShutdown() {}
  virtual void DoClose() {}
  // DestroyTransport: Close (exceptions swallowed), then ends and frees the
  // receive thread. Idempotent; each concrete destructor calls it first.
  void DestroyTransport();
  // DoAsyncReceive: the data-ready callback of the non-blocking mode.
  void DoAsyncReceive();

  std::atomic<bool> FClosing{false};
  TCRVioNotifyEvent FOnClose;
  bool FBeginReceive = false;
  // Owned; an atomic pointer because Close may come from another thread.
  std::atomic<TAsyncThread*> FReceiveThread{nullptr};
  bool FNonBlocking = false;
  TCRVioNotifyEvent FOnAsyncReceive;
  std::mutex FEvClose;
  String FLastError;
  int32_t FLastErrorCode = 0;
  // FBuffer: the small reads' buffer (32 KB), made by TryConnect and not
  // zeroed: only the bytes a read put there are read from it.
  std::unique_ptr<uint8_t[]> FBuffer;
  int32_t FBufferLen = 0;
  int32_t FBufferPos = 0;

 private:
  int32_t ServeBuffered(uint8_t* Buffer, int32_t& Offset, int32_t& Count);
  bool FDestroyed = false;
};

}  // namespace jvo
