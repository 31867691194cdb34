#include "tls/tls_channel.h"

#include <algorithm>

#include "foundation/socket_exception.h"

namespace jvo {

TTlsClientChannel::TTlsClientChannel(std::unique_ptr<TTlsClientOptions> Options) : FOptions(std::move(Options)) {
  if (!FOptions) RaiseScError(seInvalidInputArgs);
  FRecordBuffer = std::make_unique<TRecordBuffer>();
  FRecordLayer = std::make_unique<TRecordLayer>(FOptions.get());
  FReceiveBuffer = std::make_unique<TReceiveBuffer>(ReceiveBlockSize);
}

TTlsClientChannel::~TTlsClientChannel() {
  FReceiveBuffer.reset();
  FRecordLayer.reset();
  FRecordBuffer.reset();
  FOptions.reset();
}

void TTlsClientChannel::NotifyError(const Exception&) {}

int32_t TTlsClientChannel::GetAvailable() { return FReceiveBuffer->Available(); }

void TTlsClientChannel::Connect() {
  if (!OnSend || !OnReceive) RaiseScError(seInvalidInputArgs);
  if (FOptions->FProtocols == 0) RaiseScError(seNormalConnectionIsNotSupported);
  if (FOptions->FCipherSuites.empty()) RaiseScError(seInvalidCipherAlgorithm);
  StartClock(seConnectionTimeout, true);
  // The validator's deadline is the first handshake's only: a later one (a
  // renegotiation) is not held to a clock that ran out long before.
  struct TDeadlineEnd {
    THandshakeLayer* Layer;
    ~TDeadlineEnd() { Layer->SetDeadline(std::chrono::steady_clock::time_point::max()); }
  } deadlineEnd{FRecordLayer->HandshakeLayer()};
  try {
    FRecordLayer->StartHandshake();
    for (;;) {
      FlushOutput();
      if (!FRecordLayer->IsHandshakeActive()) return;
      ReadRecordData(0);
      if (ProcessInput(false) != TRecordResult::kCloseNotify) continue;
      // The server closing in the middle of the handshake ends it. A close
      // that came right behind the server's Finished (and maybe data) in
      // the same read belongs to the connection: the next Receive reports it.
      if (FRecordLayer->IsHandshakeActive())
        throw EScError::CreateCode(seConnectionClosed, u"close_notify before the handshake was complete");
      FPeerClosed.store(true, std::memory_order_release);
    }
  } catch (const Exception& E) {
    // A fatal alert the handshake queued goes out before the error, unless
    // sending is what failed; either way the caller sees the first error,
    // now and on every later call: a handshake that did not end has no
    // session to carry anything.
    if (!FSendFailed.load(std::memory_order_acquire)) {
      try {
        FlushOutput();
      } catch (const Exception&) {
      }
    }
    KeepFailure(E);
    throw;
  }
}

// Output leaves through the send gate. Send queues its records and drains
// them while it holds the gate, so application data only ever goes out on
// a sending thread. Receive queues only the protocol's own records (alerts,
// a key update's answer) and offers them: it drains them itself when no
// Send holds the gate, and otherwise leaves them to that Send. A Receive
// that took the peer's data off the wire is thus never stuck behind a send
// that waits for the peer to take ours, which it only does once we read.
void TTlsClientChannel::FlushOutput() {
  {
    std::lock_guard<std::mutex> gate(FSendGate);
    DrainHeld();
  }
  ServeLeftRequests();
}

void TTlsClientChannel::OfferOutput() {
  // The request is made before the gate is tried: a holder that releases
  // the gate afterwards sees it and drains (the mutex orders both).
  FFlushRequested.store(true, std::memory_order_seq_cst);
  ServeLeftRequests();
}

void TTlsClientChannel::DrainHeld() {
  FFlushRequested.store(false, std::memory_order_relaxed);
  DrainOutput();
  DrainRequested();
}

void TTlsClientChannel::ServeLeftRequests() {
  // A request made while another thread held the gate, which that thread
  // may have released before it looked again: taken here, by whoever gets
  // the gate first. No request, no drain.
  while (FFlushRequested.load(std::memory_order_seq_cst) && FSendGate.try_lock()) {
    std::lock_guard<std::mutex> gate(FSendGate, std::adopt_lock);
    DrainRequested();
  }
}

void TTlsClientChannel::DrainRequested() {
  while (FFlushRequested.exchange(false, std::memory_order_acq_rel)) DrainOutput();
}

void TTlsClientChannel::DrainOutput() {
  try {
    TPipeReader* reader = FRecordLayer->Reader();
    TReadResult result;
    if (!reader->TryRead(result) || !result.Sequence) return;
    const TByteSequence& sequence = *result.Sequence;
    // One OnSend per segment; the bytes count as consumed only when all
    // went out, so that after a failing OnSend the next flush offers them
    // again.
    TSequencePosition next = sequence.Start();
    TMemoryView view;
    while (next.Segment != nullptr && sequence.TryGet(next, view))
      if (view.Count > 0) OnSend(view.Ptr(), view.Count);
    reader->AdvanceTo(sequence.End());
  } catch (const Exception& E) {
    const bool first = !FSendFailed.exchange(true, std::memory_order_acq_rel);
    KeepFailure(E);
    if (first) NotifyError(E);
    throw;
  }
}

void TTlsClientChannel::KeepFailure(const Exception& E) {
  std::lock_guard<std::mutex> lock(FFailureLock);
  if (FFailure) return;
  FFailure.reset(E.Clone());
  FFailed.store(true, std::memory_order_release);
}

void TTlsClientChannel::RaiseFailure() {
  if (!FFailed.load(std::memory_order_acquire)) return;
  std::unique_ptr<Exception> copy;
  {
    std::lock_guard<std::mutex> lock(FFailureLock);
    if (!FFailure) return;
    copy.reset(FFailure->Clone());
  }
  copy->Raise();
}

void TTlsClientChannel::RaiseClosed() {
  throw EScError(u"The server closed the TLS session (close_notify)", seConnectionClosed);
}

void TTlsClientChannel::RaiseEnd() {
  RaiseFailure();
  if (FPeerClosed.load(std::memory_order_acquire)) RaiseClosed();
}

void TTlsClientChannel::StartClock(TScErrorCode Code, bool Now) {
  FTimeoutCode = Code;
  FDeadlineSet = FOptions->FTimeout > 0;
  FClockRunning = FDeadlineSet && Now;
  if (FClockRunning) FDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FOptions->FTimeout);
  if (FClockRunning && Code == seConnectionTimeout) FRecordLayer->HandshakeLayer()->SetDeadline(FDeadline);
}

void TTlsClientChannel::WaitForInput() {
  if (!FDeadlineSet) return;
  // Without a wait of the transport a Receive's time is not checked (see
  // below): no clock to read.
  if (!OnWaitForData && FTimeoutCode != seConnectionTimeout) return;
  const auto now = std::chrono::steady_clock::now();
  if (!FClockRunning) {
    FDeadline = now + std::chrono::milliseconds(FOptions->FTimeout);
    FClockRunning = true;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - now).count();
  if (OnWaitForData) {
    if (left <= 0 || !OnWaitForData(static_cast<int32_t>(left))) RaiseScError(FTimeoutCode);
    return;
  }
  // Without a wait of the transport only the handshake is checked, between
  // its reads: a Receive may rightly block for long on its first read (a
  // slow answer), and its record's rest then follows at once.
  if (FTimeoutCode == seConnectionTimeout && left <= 0) RaiseScError(FTimeoutCode);
}

void TTlsClientChannel::RaiseTransportEnded() {
  FTransportEnded.store(true, std::memory_order_release);
  const TRecordBuffer& b = *FRecordBuffer;
  const String during = FRecordLayer->IsHandshakeActive() ? u" during the TLS handshake" : u"";
  if (b.FWritePos > b.FReadPos)
    throw SocketException(u"The server closed the connection in the middle of a TLS record" + during, 0);
  if (!during.empty()) throw SocketException(u"The server closed the connection" + during, 0);
  // RFC 8446 6.1 / RFC 5246 7.2.1: the end of the data is the peer's
  // close_notify; a transport that ends without one may have cut it short.
  throw SocketException(u"The server closed the connection without a TLS close_notify: the data may be truncated",
                        0);
}

void TTlsClientChannel::ReadRecordData(int32_t Needed) {
  TRecordBuffer& b = *FRecordBuffer;
  if (Needed < 1) {
    if (b.FWritePos > b.FReadPos) return;
    b.EnsureSpace(ReceiveBlockSize);
    WaitForInput();
    const int32_t n = OnReceive(b.FData, b.FWritePos, ReceiveBlockSize);
    if (n < 1) RaiseTransportEnded();
    if (n > ReceiveBlockSize) RaiseScError(seInvalidInputArgs);
    b.FWritePos += n;
    return;
  }
  b.EnsureSpace(Needed);
  while (Needed > 0) {
    WaitForInput();
    const int32_t n = OnReceive(b.FData, b.FWritePos, Needed);
    if (n < 1) RaiseTransportEnded();
    if (n > Needed) RaiseScError(seInvalidInputArgs);
    b.FWritePos += n;
    Needed -= n;
  }
}

TRecordResult TTlsClientChannel::ProcessInput(bool DataFirst) {
  int32_t missing = 0;
  TRecordResult result = ProcessRecords(missing);
  while (missing > 0 && result != TRecordResult::kCloseNotify) {
    // The data of the whole records read so far is the caller's first: the
    // rest of a record that has not all come is read when the caller needs
    // more. A connection that ends inside that record then fails the next
    // read, never data already whole and authenticated.
    if (DataFirst && FReceiveBuffer->Available() > 0) break;
    ReadRecordData(missing);
    result = ProcessRecords(missing);
  }
  return result;
}

TRecordResult TTlsClientChannel::ProcessRecords(int32_t& Missing) {
  try {
    return FRecordLayer->ProcessRecords(*FRecordBuffer, *FReceiveBuffer, Missing);
  } catch (const Exception& E) {
    // The record that failed may lie half-consumed in the record buffer
    // (decrypted in place): nothing of the session can be read after it.
    KeepFailure(E);
    throw;
  }
}

int32_t TTlsClientChannel::ReadDecrypted(uint8_t* Buffer, int32_t Count) {
  if (FReceiveBuffer->Available() == 0) return 0;
  return FReceiveBuffer->Read(Buffer, 0, Count);
}

int32_t TTlsClientChannel::Send(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (Count < 0 || Offset < 0 || (Count > 0 && Data == nullptr)) RaiseScError(seInvalidInputArgs);
  // After a failure, or a close answered with the client's own
  // close_notify, no record may follow.
  RaiseEnd();
  bool queued;
  {
    std::lock_guard<std::mutex> gate(FSendGate);
    // The check above may race a Receive that answers the server's close:
    // the record layer refuses data queued behind that answer.
    queued = FRecordLayer->SendApplicationData(Data == nullptr ? nullptr : Data + Offset, Count);
    DrainHeld();
  }
  ServeLeftRequests();
  if (!queued) {
    RaiseFailure();
    RaiseClosed();
  }
  return Count;
}

int32_t TTlsClientChannel::Receive(TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckRange(Buffer.size(), Offset, Count);
  bool closed = false;
  return ReceiveRecord(Buffer.data() + Offset, Count, true, closed);
}

int32_t TTlsClientChannel::ReceiveData(TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckRange(Buffer.size(), Offset, Count);
  return ReceiveData(Buffer.data() + Offset, Count);
}

int32_t TTlsClientChannel::ReceiveData(uint8_t* Buffer, int32_t Count) {
  if (Count < 0 || (Count > 0 && Buffer == nullptr)) RaiseScError(seInvalidInputArgs);
  if (Count == 0) return 0;
  // One clock for the whole read: records without data do not extend it.
  bool closed = false;
  int32_t n = ReceiveRecord(Buffer, Count, true, closed);
  while (n == 0 && !closed) n = ReceiveRecord(Buffer, Count, false, closed);
  return n;
}

void TTlsClientChannel::ReportClose(bool& Closed) {
  Closed = true;
  if (FCloseReported) return;
  FCloseReported = true;
  if (OnClose) OnClose(this);
}

int32_t TTlsClientChannel::ReceiveRecord(uint8_t* Buffer, int32_t Count, bool StartTime, bool& Closed) {
  Closed = false;
  int32_t n = ReadDecrypted(Buffer, Count);
  if (n >= 1) return n;
  // After a failure, or the close_notify, the transport is not read again:
  // every read is that failure, or the end of the data.
  RaiseFailure();
  if (FPeerClosed.load(std::memory_order_acquire)) {
    ReportClose(Closed);
    return 0;
  }
  if (StartTime) StartClock(seTimeoutSession, false);
  TRecordResult r = TRecordResult::kPending;
  try {
    // A record begun by an earlier read is completed first; else at least
    // a record header is waited for.
    if (FRecordBuffer->FWritePos == FRecordBuffer->FReadPos) ReadRecordData(5);
    r = ProcessInput(true);
  } catch (const Exception&) {
    // The fatal alert the record layer queued for the failure goes out
    // before the error, unless sending fails too; the caller sees the
    // first error either way.
    try {
      OfferOutput();
    } catch (const Exception&) {
    }
    throw;
  }
  if (FReceiveBuffer->Available() > 0) n = ReadDecrypted(Buffer, Count);
  try {
    OfferOutput();
  } catch (const Exception&) {
    // The data taken out above is the caller's; the error is kept for the
    // next call.
    if (n < 1) throw;
  }
  if (r == TRecordResult::kCloseNotify) {
    FPeerClosed.store(true, std::memory_order_release);
    // Data that came with the close is the caller's first; the close is
    // reported by the read that finds no more.
    if (n < 1) ReportClose(Closed);
  }
  return n;
}

}  // namespace jvo
