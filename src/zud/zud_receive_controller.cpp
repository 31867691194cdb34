/*
 * Hands the receiving of a response to a background thread and lets the caller take it back.
 * StartReceive assigns a reader, which sets the thread's work event; Execute then receives one
 * packet per pass, giving up Lock between passes so that callers can step in. The work event
 * doubles as the busy flag: it stays set until the reader is cleared, at the response's end, on a
 * failure or by a caller.
 */
#include "zud/zud_receive_controller.h"

#include "zud/vector_registers.h"
#include "zud/zud_command_context.h"
#include "zud/zud_packet_reader.h"

namespace jvo {

// ---- TTDSReceiveThread -----------------------------------------------------

TTDSReceiveThread::TTDSReceiveThread(std::shared_ptr<TCriticalSection> Lock, std::shared_ptr<TEvent> DoneEvent)
    : FLock(std::move(Lock)), FDoneEvent(std::move(DoneEvent)) {}

TTDSReceiveThread::~TTDSReceiveThread() = default;

void TTDSReceiveThread::SetReader(TTDSPacketReader* Reader) {
  FReader = Reader;
  FWorkEvent.SetEvent();
}

void TTDSReceiveThread::ClearReader() {
  FWorkEvent.ResetEvent();
  FReader = nullptr;
}

// The error is moved out before it is raised, so one failure is reported once.
void TTDSReceiveThread::RaisePending() {
  if (!FPendingError) return;
  std::unique_ptr<Exception> e = std::move(FPendingError);
  e->Raise();
}

void TTDSReceiveThread::Execute() {
  for (;;) {
    if (FWorkEvent.WaitFor(INFINITE) != wrSignaled) continue;
    TCriticalSectionLock guard(*FLock);
    if (Terminated()) {
      FDoneEvent->SetEvent();
      return;
    }
    // Stays true when the reader was dropped between the wait above and taking Lock; the pass then
    // ends idle without a read.
    bool done = true;
    if (FReader != nullptr) {
      try {
        done = FReader->ReceivePacket();
      } catch (const Exception& e) {
        FPendingError.reset(e.Clone());
        done = true;
      } catch (const std::exception& e) {
        FPendingError = std::make_unique<Exception>(e.what());
        done = true;
      }
    }
    // While more packets are due the work event stays set, so the next wait returns at once.
    if (done) ClearReader();
    FDoneEvent->SetEvent();
  }
}

// ---- TTDSReceiveController -------------------------------------------------

TTDSReceiveController::TTDSReceiveController()
    : FLock(std::make_shared<TCriticalSection>()), FEvent(std::make_shared<TEvent>(false, false)) {}

TTDSReceiveController::~TTDSReceiveController() {
  if (FThread == nullptr) return;
  TCriticalSectionLock guard(*FLock);
  // Once Lock is released the thread sees the request, ends and frees itself
  // together with its share of Lock and Event.
  FThread->Terminate();
  FThread->SetReader(nullptr);
  FThread = nullptr;
  FEvent->SetEvent();
}

void TTDSReceiveController::StartReceive(TTDSPacketReader* Reader) {
  TCriticalSectionLock guard(*FLock);
  if (FThread == nullptr) {
    auto* t = new TTDSReceiveThread(FLock, FEvent);
    t->SetFreeOnTerminate(true);
    try {
      ClearVectorRegisters();  // the thread starts with this thread's registers
      t->Start();
    } catch (...) {
      delete t;
      throw;
    }
    FThread = t;
  }
  FThread->SetReader(Reader);
  // The thread needs Lock to receive, so this clears a signal left from earlier, not one for this
  // reader's packets.
  FEvent->ResetEvent();
}

void TTDSReceiveController::ReceiveOrWait(TTDSPacketReader* Reader) {
  if (FLock->TryEnter()) {
    bool busy;
    {
      // Gives Lock back before the wait below, which would otherwise block the thread it waits
      // for, and also when a read or a held failure throws.
      struct TLeave {
        TCriticalSection& L;
        ~TLeave() { L.Leave(); }
      } leave{*FLock};
      if (FThread != nullptr) FThread->RaisePending();
      busy = FThread != nullptr && !FThread->IsIdle();
      if (!busy) Reader->ReceivePacket();
    }
    // The thread is between two packets of its response: let it go on.
    if (busy) (void)FEvent->WaitFor(INFINITE);
  } else {
    (void)FEvent->WaitFor(INFINITE);
  }
}

void TTDSReceiveController::RaisePending() {
  TCriticalSectionLock guard(*FLock);
  if (FThread != nullptr) FThread->RaisePending();
}

void TTDSReceiveController::Detach() {
  {
    TCriticalSectionLock guard(*FLock);
    if (FThread != nullptr) FThread->ClearReader();
  }
  FEvent->SetEvent();
}

// Taking Lock waits out a packet in progress, so the thread no longer uses Reader once this
// returns.
void TTDSReceiveController::Forget(TTDSPacketReader* Reader) {
  TCriticalSectionLock guard(*FLock);
  if (FThread != nullptr && FThread->GetReader() == Reader) FThread->ClearReader();
}

bool TTDSReceiveController::ThreadBusy() {
  TCriticalSectionLock guard(*FLock);
  return FThread != nullptr && !FThread->IsIdle();
}

bool TTDSReceiveController::ReceiveMessage(TTDSPacketReader* Reader, int64_t Unread, int64_t WireBound) {
  // Declared before the guard, so Event is set after Lock is released, on a throw too.
  struct TWake {
    TEvent& E;
    ~TWake() { E.SetEvent(); }
  } wake{*FEvent};
  TCriticalSectionLock guard(*FLock);
  if (Reader->GetContext()->GetResponseComplete()) return true;
  if (FThread != nullptr && !FThread->IsIdle()) FThread->ClearReader();
  while (!Reader->ReceivePacket()) {
    // Checked after each packet that is not the last: with Unread 100 and position 4000, 4096
    // bytes received leave 96 and reading goes on; 8192 leave 4192 and it stops.
    if (Unread >= 0 && Reader->GetReceivedSize() - Reader->GetPosition() >= Unread) return false;
    if (WireBound >= 0 && Reader->WireSize() > WireBound) return false;
  }
  return true;
}

void TTDSReceiveController::FinishMessage() {
  struct TWake {
    TEvent& E;
    ~TWake() { E.SetEvent(); }
  } wake{*FEvent};
  TCriticalSectionLock guard(*FLock);
  if (FThread == nullptr || FThread->IsIdle()) return;
  // Fetched first because ClearReader nulls it; a failure in the loop below goes straight to the
  // caller instead of being held.
  TTDSPacketReader* reader = FThread->GetReader();
  FThread->ClearReader();
  if (reader != nullptr)
    while (!reader->ReceivePacket()) {
    }
}

}  // namespace jvo
