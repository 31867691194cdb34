/*
 * Gives transports buffered reads, writes that retry, a close that runs once, and a background
 * thread that reports incoming data. BeginReceive or SetNonBlocking hands that thread a callback;
 * the thread waits for data and runs the callback under its lock, and EndReceive then does the
 * actual read on the caller's thread. Close and the receive thread can each end the other, so
 * FClosing picks one closer and the thread never waits for itself.
 */
#include "transport/cr_vio.h"

#include <algorithm>
#include <cstring>

namespace jvo {

namespace {
constexpr const char16_t* kUnit = u"Common\\Source\\CRVio";
constexpr int32_t kReadBufferSize = 32768;
// Requests up to this size are served from the read buffer.
constexpr int32_t kSmallReadLimit = 2047;
}  // namespace

// --- TAsyncThread -------------------------------------------------------

TAsyncThread::TAsyncThread(TCRVio* Vio, AsyncCallback CallbackProc, uint8_t* Buffer, int32_t Offset,
                           int32_t Size)
    : FVio(Vio) {
  Restart(Vio, std::move(CallbackProc), Buffer, Offset, Size);
}

TAsyncThread::~TAsyncThread() {
  // A destructor lets no cancel unwind it (the join is a cancellation point).
  const TNoCancel noCancel;
  Join();
}

// The event is set after Terminate so that a body parked on it wakes and sees the flag. A thread
// cannot join itself, so a call from the body detaches instead; a second call finds nothing
// joinable.
void TAsyncThread::Join() {
  Terminate();
  FResumedEvent.SetEvent();
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();
    else
      FThread.join();
  }
}

void TAsyncThread::Start() {
  FThread = std::thread([this] {
    FThreadId.store(std::this_thread::get_id());
    try {
      Execute();
    } catch (...) {
      // The thread has no caller to hand a failure to; FFinished tells its owner it ended.
    }
    // Set before the event, so whoever the event wakes already sees the thread as finished.
    FFinished.store(true);
    FEndEvent.SetEvent();
  });
  // The body stores its id too; storing here as well closes the window in
  // which a Close on this thread's behalf could not recognise it.
  FThreadId.store(FThread.get_id());
}

void TAsyncThread::Restart(TCRVio* Vio, AsyncCallback CallbackProc, uint8_t* Buffer, int32_t Offset,
                           int32_t Size) {
  {
    // Execute holds this lock during a callback, so another thread cannot swap the request halfway
    // through one.
    std::lock_guard<std::recursive_mutex> guard(FLock);
    FVio = Vio;
    FCallbackProc = std::move(CallbackProc);
    FBuffer = Buffer;
    FOffset = Offset;
    FSize = Size;
  }
  FResumedEvent.SetEvent();
}

void TAsyncThread::Pause() {
  // Resetting the event parks the body at its next wait; a body already past that wait finds no
  // callback. Taking the lock also waits out a callback running on another thread.
  FResumedEvent.ResetEvent();
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FCallbackProc = nullptr;
}

TAsyncReceiveThread::~TAsyncReceiveThread() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  // The body must not outlive the members it reads: end it here, while this
  // class is still whole.
  Join();
}

void TAsyncReceiveThread::Execute() {
  try {
    while (!Terminated()) {
      if (FResumedEvent.WaitFor(INFINITE) != wrSignaled) continue;
      if (Terminated()) break;
      if (!FVio.load()->WaitForData(-1)) continue;
      if (Terminated()) break;
      std::lock_guard<std::recursive_mutex> guard(FLock);
      if (FCallbackProc) FCallbackProc(nullptr);
    }
  } catch (...) {
    try {
      FVio.load()->Close();
    } catch (const abi::__forced_unwind&) {
      // Thread cancellation in glibc unwinds with this exception, and swallowing it would abort
      // the process.
      throw;
    } catch (...) {
      // Best-effort close: the loop's own failure is the one passed on.
    }
    throw;
  }
  // A stopped thread closes the transport too; if another thread is already closing it, this call
  // returns at once.
  FVio.load()->Close();
}

// --- TCRVio -------------------------------------------------------------

TCRVio::TCRVio() = default;

// Virtual calls from here no longer reach a derived class's overrides. A derived destructor that
// calls DestroyTransport first closes with its own, and FDestroyed makes this call do nothing.
TCRVio::~TCRVio() { DestroyTransport(); }

void TCRVio::DestroyTransport() {
  if (FDestroyed) return;
  FDestroyed = true;
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    Close();
  } catch (...) {
    // Destroying a transport: a failing close changes nothing.
  }
  TAsyncThread* thread = FReceiveThread.exchange(nullptr);
  if (thread != nullptr) {
    thread->Terminate();
    thread->Resume();
    delete thread;
  }
}

int32_t TCRVio::GetTimeout() { return GetReceiveTimeout(); }
// Sets the receive and connection timeouts but leaves the send timeout alone.
void TCRVio::SetTimeout(int32_t Value) {
  SetReceiveTimeout(Value);
  SetConnectionTimeout(Value);
}
int32_t TCRVio::GetConnectionTimeout() { return 0; }
void TCRVio::SetConnectionTimeout(int32_t) {}
int32_t TCRVio::GetSendTimeout() { return 0; }
void TCRVio::SetSendTimeout(int32_t) {}
int32_t TCRVio::GetReceiveTimeout() { return 0; }
void TCRVio::SetReceiveTimeout(int32_t) {}
bool TCRVio::GetConnected() { return !FClosing.load(); }
// A yes or no answer, not a byte count.
int32_t TCRVio::GetAvailable() { return WaitForData(0) ? 1 : 0; }

bool TCRVio::TryConnect() {
  FClosing.store(false);
  // Drops bytes left from an earlier connection, so they are not served as data of the new one.
  FBufferLen = 0;
  FBufferPos = 0;
  if (FBuffer == nullptr) FBuffer = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferSize);
  return false;
}

void TCRVio::Close() {
  bool proceed = false;
  if (!FClosing.load()) {
    std::lock_guard<std::mutex> guard(FEvClose);
    if (!FClosing.load()) {
      FClosing.store(true);
      proceed = true;
    }
  }
  // Someone else is closing or has closed: wait only for the receive thread to end, unless this is
  // that thread.
  if (!proceed) {
    TAsyncThread* thread = FReceiveThread.load();
    if (thread != nullptr && !thread->IsCurrentThread() && !thread->FFinished.load()) thread->WaitForEnd();
    return;
  }
  // Runs the handler on every way out of Close, exceptions included. The handler is moved out
  // first, so it fires once and runs without FEvClose, which SetOnClose takes.
  struct TFireOnClose {
    TCRVio* Self;
    ~TFireOnClose() {
      TCRVioNotifyEvent handler;
      {
        std::lock_guard<std::mutex> guard(Self->FEvClose);
        handler = std::move(Self->FOnClose);
        Self->FOnClose = nullptr;
      }
      if (handler) {
        const TInDestructor inDestructor;  // nothing may leave a destructor
        try {
          handler(Self);
        } catch (...) {
          // The close handler's failure must not stop the close.
        }
      }
    }
  } fire{this};
  DoShutdown();
  TAsyncThread* thread = FReceiveThread.load();
  if (thread != nullptr) {
    thread->Terminate();
    thread->Resume();
    if (!thread->IsCurrentThread()) {
      // With a receive thread and a caller outside it, DoClose runs here and again at the end, so
      // it has to accept a second call.
      DoClose();
      thread->WaitForEnd();
      thread->FFinished.store(true);
    }
  }
  DoClose();
}

void TCRVio::SetOnClose(TCRVioNotifyEvent Value) {
  std::lock_guard<std::mutex> guard(FEvClose);
  FOnClose = std::move(Value);
}

// Advances the caller's Offset and Count. With 10 bytes buffered and Count 30, it copies 10,
// leaves Count at 20 and resets the buffer to empty.
int32_t TCRVio::ServeBuffered(uint8_t* Buffer, int32_t& Offset, int32_t& Count) {
  JVO_ASSERT(0 <= FBufferPos && FBufferPos <= FBufferLen && FBufferLen <= (FBuffer != nullptr ? kReadBufferSize : 0),
             kUnit);
  if (FBufferPos >= FBufferLen) return 0;
  int32_t n = std::min(FBufferLen - FBufferPos, Count);
  if (n > 0) std::memcpy(Buffer + Offset, FBuffer.get() + FBufferPos, size_t(n));
  Offset += n;
  Count -= n;
  FBufferPos += n;
  if (FBufferPos == FBufferLen) {
    FBufferPos = 0;
    FBufferLen = 0;
  }
  return n;
}

int32_t TCRVio::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // A deadline that has passed ends the call whatever waits: bytes always
  // at hand must not carry it past its end.
  if (Count > 0 && DeadlinePassed()) return 0;
  int32_t result = ServeBuffered(Buffer, Offset, Count);
  if (Count <= 0) return result;
  // Count is what the buffer could not supply: a request for 3000 with 1000 buffered leaves 2000
  // and comes here. If the read then brings 5000 bytes, 2000 are served and 3000 stay for later
  // calls.
  if (Count <= kSmallReadLimit && FBuffer != nullptr) {
    int32_t n = ReadNoWait(FBuffer.get(), 0, kReadBufferSize);
    FBufferLen = std::max(n, 0);
    FBufferPos = 0;
    if (FBufferLen == 0 && FLastErrorCode != 0) return result;
    result += ServeBuffered(Buffer, Offset, Count);
  }
  while (Count > 0) {
    int32_t n = ReadNoWait(Buffer, Offset, Count);
    if (n <= 0) break;
    Offset += n;
    Count -= n;
    result += n;
  }
  return result;
}

int32_t TCRVio::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  int32_t result = 0;
  // Counts attempts in a row without progress: two are followed by a 10 ms pause, the third ends
  // the call with a short count. Any progress restores all three.
  int budget = 3;
  while (Count > 0) {
    int32_t n = WriteNoWait(Buffer, Offset, Count);
    if (n > 0) {
      result += n;
      Offset += n;
      Count -= n;
      budget = 3;
      continue;
    }
    if (FLastErrorCode != 0) break;
    if (--budget == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return result;
}

bool TCRVio::WaitForData(int32_t) {
  JVO_ASSERT(false, kUnit);
  return false;
}

IScAsyncResult* TCRVio::BeginReceive(uint8_t* Buffer, int32_t Offset, int32_t Size, AsyncCallback Callback,
                                     void*) {
  if (FBeginReceive) throw Exception(u"Input/Output error");
  FBeginReceive = true;
  TAsyncThread* thread = FReceiveThread.load();
  if (thread != nullptr) {
    thread->Restart(this, std::move(Callback), Buffer, Offset, Size);
  } else {
    thread = new TAsyncReceiveThread(this, std::move(Callback), Buffer, Offset, Size);
    // Stored before Start, so a Close from any thread already finds it.
    FReceiveThread.store(thread);
    thread->Start();
  }
  return nullptr;
}

int32_t TCRVio::EndReceive(IScAsyncResult*) {
  if (!FBeginReceive) throw Exception(u"Input/Output error");
  int32_t result = 0;
  TAsyncThread* thread = FReceiveThread.load();
  if (thread != nullptr) {
    // Stops further callbacks before the read uses the stored request.
    thread->Pause();
    result = ReadNoWait(thread->FBuffer, thread->FOffset, thread->FSize);
    if (result <= 0) {
      thread->Terminate();
      if (!FLastError.empty() && !FClosing.load()) throw SocketException(FLastError, FLastErrorCode);
    }
  }
  FBeginReceive = false;
  return result;
}

// Only signals and does not wait; the body closes the transport as it ends.
void TCRVio::StopAsync() {
  TAsyncThread* thread = FReceiveThread.load();
  if (thread != nullptr) {
    thread->Terminate();
    thread->Resume();
  }
}

void TCRVio::DoAsyncReceive() {
  if (FOnAsyncReceive) FOnAsyncReceive(this);
}

void TCRVio::SetNonBlocking(bool Value) {
  if (Value == FNonBlocking) return;
  // A pending receive occupies the thread's single request, which the callback below would
  // overwrite.
  if (FBeginReceive) throw Exception(u"Input/Output error");
  FNonBlocking = Value;
  TAsyncThread* thread = FReceiveThread.load();
  if (Value) {
    AsyncCallback callback = [this](IScAsyncResult*) { DoAsyncReceive(); };
    if (thread != nullptr) {
      thread->Restart(this, std::move(callback), nullptr, 0, 0);
    } else {
      thread = new TAsyncReceiveThread(this, std::move(callback), nullptr, 0, 0);
      FReceiveThread.store(thread);
      thread->Start();
    }
  } else if (thread != nullptr) {
    thread->Pause();
  }
}

}  // namespace jvo
