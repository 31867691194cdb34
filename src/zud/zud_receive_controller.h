// TTDSReceiveController and TTDSReceiveThread: one per link; the thread reads
// the packets of a response ahead while the caller parses.
//
// The controller's Lock (a recursive critical section) and Event (auto-reset)
// are shared with the thread: once a thread exists they outlive the
// controller and go with the thread when it ends. Only one side receives at a
// time: receiving happens under Lock. The thread sets Event after every
// packet; a caller that finds Lock taken waits for it. A failure on the
// thread is held (PendingError) and raised on the caller's next read.
//
// Destroying the controller tells the thread to end, wakes it and forgets it;
// the thread frees itself. It waits for Lock, so a packet being read finishes
// first (bounded by the transport's receive timeout).
#pragma once

#include <memory>

#include "rtl/exception.h"
#include "rtl/sync.h"
#include "rtl/thread.h"

namespace jvo {

class TTDSPacketReader;

class TTDSReceiveThread : public TThread {
  JVO_CLASS(TTDSReceiveThread, TThread)
 public:
  TTDSReceiveThread(std::shared_ptr<TCriticalSection> Lock, std::shared_ptr<TEvent> DoneEvent);
  ~TTDSReceiveThread() override;

  // The following run under Lock.
  void SetReader(TTDSPacketReader* Reader);
  void ClearReader();
  bool IsIdle() { return FWorkEvent.WaitFor(0) != wrSignaled; }
  TTDSPacketReader* GetReader() const { return FReader; }
  void RaisePending();

 protected:
  void Execute() override;
  void TerminatedSet() override { FWorkEvent.SetEvent(); }

 private:
  std::shared_ptr<TCriticalSection> FLock;
  TEvent FWorkEvent{true, false};
  std::shared_ptr<TEvent> FDoneEvent;
  std::unique_ptr<Exception> FPendingError;
  TTDSPacketReader* FReader = nullptr;
};

class TTDSReceiveController {
 public:
  TTDSReceiveController();
  ~TTDSReceiveController();
  TTDSReceiveController(const TTDSReceiveController&) = delete;
  TTDSReceiveController& operator=(const TTDSReceiveController&) = delete;

  // StartReceive: the thread (made on first use) reads the rest of the
  // reader's response ahead.
  void StartReceive(TTDSPacketReader* Reader);
  // ReceiveOrWait: with Lock free: raises a held failure, then receives one
  // packet on the caller's thread when the thread is absent or idle. With
  // Lock taken: waits for Event.
  void ReceiveOrWait(TTDSPacketReader* Reader);
  void RaisePending();
  // Detach: the thread drops its reader; Event is set.
  void Detach();
  // Forget: the thread drops Reader when it is the one assigned (a reader
  // that is being freed).
  void Forget(TTDSPacketReader* Reader);
  // ReceiveMessage: the rest of the reader's response, stored, on the
  // caller's thread. With Unread 0 or more it stops, between packets, once
  // the reader holds that many bytes it has not read. True when the
  // response was received to its end. With WireBound 0 or more it stops,
  // between packets, once the message's packets came to more than that
  // many bytes (TTDSPacketReader::WireSize).
  bool ReceiveMessage(TTDSPacketReader* Reader, int64_t Unread = -1, int64_t WireBound = -1);
  // FinishMessage: completes the response the thread is busy with.
  void FinishMessage();

  bool HasThread() const { return FThread != nullptr; }
  // ThreadBusy: a reader is assigned to the thread (under Lock).
  bool ThreadBusy();

 private:
  TTDSReceiveThread* FThread = nullptr;
  std::shared_ptr<TCriticalSection> FLock;
  std::shared_ptr<TEvent> FEvent;
};

}  // namespace jvo
