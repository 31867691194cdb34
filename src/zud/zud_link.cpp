#include "zud/zud_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "rtl/format.h"
#include "transport/cr_vio_tcp.h"
#include "zud/zud_command_context.h"
#include "zud/zud_packet_writer.h"
#include "zud/vector_registers.h"
#include "zud/zud_receive_controller.h"

namespace jvo {

namespace {

const char16_t kGracefullyClosed[] = u"Connection has been gracefully closed by server";
const char16_t kStaleInput[] =
    u"Protocol error: the server sent data that answers no request; the connection has been closed";
const char16_t kClosedByHost[] = u"The connection was closed by the client (Disconnect)";
const char16_t kClosedByClient[] = u"The connection was closed by the client after an earlier failure: %s";

// RaiseEarlierFailure: on a link the client closed, or one whose reads or
// writes failed for good before, what the next read or write would meet.
// Write: for a write (a link whose writes failed may still hold what the
// server sent before it closed: reads go on until they fail too).
void RaiseEarlierFailure(TTDSConnection* Link, bool Write) {
  if (Link->GetTransport() == nullptr) {
    const String reason = Link->ClosedReason();
    if (!reason.empty()) throw SocketException(Format(kClosedByClient, reason), -1);
  }
  String text;
  int32_t code = 0;
  // (The call that met the failure raised its text; every later one
  // learns that the link is gone since.)
  if ((Write || Link->ReadsFailed()) && Link->Failure(text, code))
    throw SocketException(Format(kClosedByClient, text), code);
}

[[noreturn]] void RaiseTransportError(TTDSConnection* Link, bool Write) {
  RaiseEarlierFailure(Link, Write);
  TCRVio* t = Link->GetTransport();
  // Only the client drops the transport: the host disconnected.
  if (t == nullptr) throw SocketException(kClosedByHost, -1);
  const int32_t code = t->LastErrorCode();
  const SocketException e = code != 0 ? SocketException(t->LastError(), code) : SocketException(kGracefullyClosed, -1);
  // A read that fails after the writes failed is told as a call after that
  // first failure.
  String before;
  int32_t beforeCode = 0;
  const bool failedBefore = Link->Failure(before, beforeCode);
  if (code != EAGAIN && code != EWOULDBLOCK) Link->NoteFailure(e.Message(), e.ErrorCode(), !Write);
  if (failedBefore && code != EAGAIN && code != EWOULDBLOCK)
    throw SocketException(Format(kClosedByClient, before), beforeCode);
  throw e;
}

// CheckAnswerEnd: called when the last byte of a raw link's message has
// been read; see ReadTdsPacketHeader.
void CheckAnswerEnd(TTDSConnection* Link) {
  if (!Link->GetLoginComplete() || Link->AttentionOutstanding() || Link->IsMultipleActiveResultSets()) return;
  bool waiting;
  try {
    waiting = Link->InputWaiting();
  } catch (const SocketException& e) {
    // What followed the answer broke the link's session (a fatal alert, a
    // record refused): the link goes, with that reason.
    Link->MarkBroken(e.Message());
    throw;
  }
  if (!waiting) return;
  Link->MarkBroken(kStaleInput);
  throw SocketException(kStaleInput, -1);
}

// DONE, DONEPROC and DONEINPROC: 13 bytes from 7.2 on (64-bit count), 9
// before; the status word follows the token byte.
int32_t DoneTokenSize(const TTDSConnection* Link) { return Link->GetTdsVersion() >= kTdsVersion72 ? 13 : 9; }

// Multiplexed: the manager of the link when SmpSessionId names an SMP session.
TSMPManager* SmpManagerOf(TTDSConnection* Link, int32_t SmpSessionId) {
  return SmpSessionId >= 0 ? Link->GetSMPManager() : nullptr;
}

}  // namespace

// SettleCancel: the receive thread lets go of the cancelled answer first.
// A request without a time limit waits kAckGraceSeconds at most; one with a
// shorter limit waits that long as well (a cancel whose acknowledgement is
// on its way does not cost the link for want of a second), its own limit
// running on after it.
void SettleCancel(TTDSConnection* Link) {
  if (Link->GetTransport() == nullptr || Link->IsMultipleActiveResultSets() || !Link->AckDue()) return;
  // A context the link took over is held here while it reads (a failure
  // may close the link on the way), and freed after.
  std::unique_ptr<TTDSCommandContext> adopted;
  const std::shared_ptr<TTDSAnswerReader> kept = Link->TakeCancelledRest(adopted);
  if (TTDSReceiveController* rc = Link->GetReceiveController()) rc->Detach();
  TCRVio* transport = Link->GetTransport();
  const int64_t budget = transport != nullptr ? transport->GetWaitBudget() : -1;
  const int32_t timeout = Link->GetReceiveTimeout();
  const bool widen = !Link->LimitAckWait() && budget >= 0 && budget < int64_t(kAckGraceSeconds) * 1000;
  if (widen) transport->SetWaitBudget(int64_t(kAckGraceSeconds) * 1000);
  if (timeout > 0 && timeout < kAckGraceSeconds) Link->SetReceiveTimeout(kAckGraceSeconds);
  // The grace runs past a call's deadline as well, which then goes on.
  const int64_t deadline = transport != nullptr ? transport->GetWaitDeadline() : 0;
  const int64_t graceEnd = SteadyNowNs() + int64_t(kAckGraceSeconds) * 1000000000;
  const bool moved = deadline > 0 && deadline < graceEnd;
  if (moved) transport->SetWaitDeadline(graceEnd);
  struct TRestore {
    TTDSConnection* L;
    TCRVio* T;
    bool Widened;
    int64_t Budget;
    int32_t Timeout;
    int64_t Deadline;
    ~TRestore() {
      if (L->GetTransport() != T || T == nullptr) return;
      if (Timeout > 0 && Timeout < kAckGraceSeconds) L->SetReceiveTimeout(Timeout);
      if (Widened) T->SetWaitBudget(Budget);
      if (Deadline > 0) T->SetWaitDeadline(Deadline);
    }
  } restore{Link, transport, widen, budget, timeout, moved ? deadline : 0};
  try {
    TTDSCommandContext* keeper = kept != nullptr ? kept->Context.load() : nullptr;
    if (keeper == nullptr || keeper->GetLink() != Link || !keeper->ReadCancelledRest()) SkipToAttentionAck(Link);
  } catch (const Exception& e) {
    // An error that ended the session closed the link as it was raised:
    // it is what the caller learns.
    if (Link->GetTransport() == nullptr && dynamic_cast<const SocketException*>(&e) == nullptr) throw;
    // The rest of the cancelled answer may still come at any time: the
    // link cannot carry another request.
    const auto* socket = dynamic_cast<const SocketException*>(&e);
    const bool late = Link->ClockExpired() || (socket != nullptr && socket->ErrorCode() == EAGAIN);
    const String reason = late ? String(u"The server did not acknowledge the cancel of an earlier request in time")
                               : u"The server did not acknowledge the cancel of an earlier request: " + e.Message();
    Link->SetAckDue(false);
    Link->CloseAfter(reason);
    Link->RaiseLinkError(SocketException(reason, -1), nullptr);
    throw SocketException(reason, -1);
  }
}

TTDSConnection::TTDSConnection()
    : FServerSession(std::make_shared<TTDSServerSession>()),
      FReceiveController(std::make_unique<TTDSReceiveController>()) {}

void TTDSConnection::SetServerSession(std::shared_ptr<TTDSServerSession> Session) {
  FServerSession->LinkGone(this);
  FServerSession = std::move(Session);
}

TTDSConnection::~TTDSConnection() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  // The receive thread stops before anything it may use goes away.
  FReceiveController.reset();
  FSMPManager.reset();
  Close();
  FServerSession->LinkGone(this);
  delete[] FSpareChunk.exchange(nullptr);
}

int32_t TTDSConnection::ReadRaw(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return FTransport ? FTransport->Read(Buffer, Offset, Count) : 0;
}

int32_t TTDSConnection::WriteRaw(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return FTransport ? FTransport->Write(Buffer, Offset, Count) : 0;
}

int32_t TTDSConnection::LinkRead(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  RaiseEarlierFailure(this, false);
  // A deadline that passed ends the call here, also where the bytes come
  // from what the TLS session holds already.
  if (FTransport && FTransport->DeadlinePassed()) RaiseTransportError(this, false);
  const int32_t n = ReadRaw(Buffer, Offset, Count);
  if (n <= 0) RaiseTransportError(this, false);
  return n;
}

int32_t TTDSConnection::LinkWrite(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  RaiseEarlierFailure(this, true);
  if (WriteRaw(Buffer, Offset, Count) != Count) RaiseTransportError(this, true);
  return Count;
}

void TTDSConnection::Close() {
  std::unique_ptr<TCRVio> old = std::move(FTransport);
  old.reset();
  FRawFrame = TRawFrame();
  FAckDue.store(false);  // nothing more comes on a closed link
  std::unique_ptr<TTDSCommandContext> adopted;
  TakeCancelledRest(adopted);
}

void TTDSConnection::SetCancelledRest(const std::shared_ptr<TTDSAnswerReader>& Reader) {
  std::unique_ptr<TTDSCommandContext> adopted;
  std::lock_guard<std::mutex> guard(FAnswerReadersLock);
  FCancelledRest = Reader;
  // A context taken over earlier keeps a rest no longer (a newer cancel
  // was left since): it goes, outside the lock.
  if (FCancelledRestOwner != nullptr && (Reader == nullptr || Reader->Context.load() != FCancelledRestOwner.get()))
    adopted = std::move(FCancelledRestOwner);
}

void TTDSConnection::AdoptCancelledRest(std::unique_ptr<TTDSCommandContext> Context) {
  std::unique_ptr<TTDSCommandContext> old;
  std::lock_guard<std::mutex> guard(FAnswerReadersLock);
  old = std::move(FCancelledRestOwner);
  FCancelledRestOwner = std::move(Context);
}

std::shared_ptr<TTDSAnswerReader> TTDSConnection::TakeCancelledRest(std::unique_ptr<TTDSCommandContext>& Adopted) {
  std::lock_guard<std::mutex> guard(FAnswerReadersLock);
  Adopted = std::move(FCancelledRestOwner);
  return std::move(FCancelledRest);
}

void TTDSConnection::CloseAfter(const String& Reason) {
  {
    TCriticalSectionLock guard(FReasonLock);
    FClosedReason = Reason;
  }
  Close();
}

void TTDSConnection::MarkBroken(const String& Reason) {
  {
    TCriticalSectionLock guard(FReasonLock);
    FBrokenReason = Reason;
  }
  FBroken.store(true);
}

void TTDSConnection::NoteFailure(const String& Text, int32_t Code, bool Reads) {
  TCriticalSectionLock guard(FReasonLock);
  if (Reads) FReadsFailed.store(true);
  if (FFailed.load()) return;
  FFailureText = Text;
  FFailureCode = Code;
  FFailed.store(true);
}

bool TTDSConnection::Failure(String& Text, int32_t& Code) {
  if (!FFailed.load()) return false;
  TCriticalSectionLock guard(FReasonLock);
  Text = FFailureText;
  Code = FFailureCode;
  return true;
}

bool TTDSConnection::LastingFailure(String& Text) {
  if (GetTransport() == nullptr) {
    const String reason = ClosedReason();
    if (!reason.empty()) {
      Text = Format(kClosedByClient, reason);
      return true;
    }
  }
  int32_t code = 0;
  if (!Failure(Text, code)) return false;
  Text = Format(kClosedByClient, Text);
  return true;
}

String TTDSConnection::ClosedReason() {
  TCriticalSectionLock guard(FReasonLock);
  return FClosedReason;
}

void TTDSConnection::Connect(bool Encrypt, TTDSLinkErrorEvent LinkError) {
  (void)Encrypt;
  if (!LinkError.Assigned()) throw EInvalidOperation(u"The link needs a link-error handler");
  OnLinkError = LinkError;
  if (!FTransport) throw EInvalidOperation(u"The link has no transport");
  // The transport connects on a thread of its own, which starts with this
  // thread's registers: the login's password has passed through them.
  ClearVectorRegisters();
  FTransport->Connect();
}

void TTDSConnection::CreateTransport(const String& Host, int32_t Port, TIPVersion IPVersion) {
  SetTransport(std::make_unique<TCRVioTcp>(Host, Port, IPVersion));
}

void TTDSConnection::SetTransport(std::unique_ptr<TCRVio> Transport) {
  FTransport = std::move(Transport);
  FRawFrame = TRawFrame();
  FBroken.store(false);
  FAckDue.store(false);
  {
    std::unique_ptr<TTDSCommandContext> adopted;
    TakeCancelledRest(adopted);
  }
  TCriticalSectionLock guard(FReasonLock);
  FClosedReason = String();
  FBrokenReason = String();
  FFailureText = String();
  FFailureCode = 0;
  FFailed.store(false);
  FReadsFailed.store(false);
}

void TTDSConnection::SetCodePage(int32_t CodePage) {
  FCodePage = CodePage;
  FCharEncoding = Encoding::GetEncoding(uint32_t(CodePage <= 0 ? 1252 : CodePage));
}

void TTDSConnection::SetProtocolVersion(uint16_t Word) {
  switch (Word) {
    case 0x0500: FTdsVersion = kTdsVersion50; break;
    case 0x0700: FTdsVersion = kTdsVersion70; break;
    case 0x0701: FTdsVersion = kTdsVersion71; break;
    case 0x0702: FTdsVersion = kTdsVersion72; break;
    case 0x0703: FTdsVersion = kTdsVersion73; break;
    case 0x0704: FTdsVersion = kTdsVersion74; break;
    default: throw Exception(Format(u"Unknown protocol version %X", unsigned(Word)));
  }
}

uint16_t TTDSConnection::GetProtocolVersion() const {
  switch (FTdsVersion) {
    case kTdsVersion50: return 0x0500;
    case kTdsVersion70: return 0x0700;
    case kTdsVersion71: return 0x0701;
    case kTdsVersion72: return 0x0702;
    case kTdsVersion73:
    case kTdsVersion73B: return 0x0703;
    case kTdsVersion74: return 0x0704;
    default: throw Exception(Format(u"Unknown protocol version %X", unsigned(FTdsVersion)));
  }
}

void TTDSConnection::SetPacketSize(int32_t Value) {
  if (Value < TDS_MIN_PACKET_SIZE || Value > TDS_MAX_PACKET_SIZE)
    throw Exception(Format(u"Invalid packet size %d (allowed: %d to %d)", Value, TDS_MIN_PACKET_SIZE,
                           TDS_MAX_PACKET_SIZE));
  FPacketSize.store(Value);
}

int32_t TTDSConnection::GetTimeout() { return FTransport ? FTransport->GetTimeout() : 0; }
void TTDSConnection::SetTimeout(int32_t Seconds) {
  if (FTransport) FTransport->SetTimeout(Seconds);
}
int32_t TTDSConnection::GetReceiveTimeout() { return FTransport ? FTransport->GetReceiveTimeout() : 0; }
void TTDSConnection::SetReceiveTimeout(int32_t Seconds) {
  if (FTransport) FTransport->SetReceiveTimeout(Seconds);
}

void TTDSConnection::SetAckDue(bool Value) {
  FAckDue.store(Value);
  if (!Value && FAckGrace.exchange(false) && FTransport) FTransport->SetWaitBudget(-1);
}

bool TTDSConnection::LimitAckWait() {
  if (!FTransport || FTransport->GetWaitBudget() >= 0) return false;
  FTransport->SetWaitBudget(int64_t(kAckGraceSeconds) * 1000);
  FAckGrace.store(true);
  return true;
}

void TTDSConnection::StartLoginClock(int32_t Seconds, int64_t SpentMs) {
  FAckGrace.store(false);
  FLoginClock = true;
  if (!FTransport) return;
  const int64_t left = Seconds > 0 ? std::max<int64_t>(0, int64_t(Seconds) * 1000 - SpentMs) : -1;
  FTransport->SetWaitBudget(left);
  // Wall time: the login ends at its limit whatever the server sends.
  FTransport->SetWaitDeadline(left >= 0 ? SteadyNowNs() + std::max<int64_t>(left, 1) * 1000000 : 0);
}

void TTDSConnection::EndLoginClock() {
  FAckGrace.store(false);
  FLoginClock = false;
  if (FTransport) {
    FTransport->SetWaitBudget(-1);
    FTransport->SetWaitDeadline(0);
  }
}

void TTDSConnection::StartGraceClock(int32_t Seconds) {
  FAckGrace.store(false);
  if (!FTransport) return;
  FTransport->SetWaitBudget(Seconds > 0 ? int64_t(Seconds) * 1000 : -1);
  if (Seconds <= 0) return;
  const int64_t deadline = FTransport->GetWaitDeadline();
  const int64_t graceEnd = SteadyNowNs() + int64_t(Seconds) * 1000000000;
  if (deadline > 0 && deadline < graceEnd) FTransport->SetWaitDeadline(graceEnd);
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TLinkCallDeadline::TLinkCallDeadline(TTDSConnection* Link, int32_t Seconds)
    : FLink(Link), FTransport(Link != nullptr ? Link->GetTransport() : nullptr) {
  if (FTransport == nullptr) return;
  FSaved = FTransport->GetWaitDeadline();
  if (Seconds <= 0) return;
  const int64_t end = SteadyNowNs() + int64_t(Seconds) * 1000000000;
  if (FSaved == 0 || end < FSaved) FTransport->SetWaitDeadline(end);
}

TLinkCallDeadline::~TLinkCallDeadline() {
  if (FTransport == nullptr || FLink->GetTransport() != FTransport) return;
  FTransport->SetWaitDeadline(FSaved);
}

void TTDSConnection::StartRequestClock(int32_t Seconds) {
  FAckGrace.store(false);
  if (!FTransport) return;
  int64_t budget = Seconds > 0 ? int64_t(Seconds) * 1000 : -1;
  if (FLoginClock) {
    const int64_t left = FTransport->GetWaitBudget();
    if (left >= 0 && (budget < 0 || left < budget)) budget = left;
  }
  if (const int64_t end = CallEnd(); end > 0) {
    const int64_t left = std::max<int64_t>(0, end - SteadyNowNs()) / 1000000;
    if (budget < 0 || left < budget) budget = left;
  }
  FTransport->SetWaitBudget(budget);
}

TLinkStatementClock::TLinkStatementClock(TTDSConnection* Link, int32_t Seconds) : FLink(Link) {
  if (Link == nullptr || Seconds <= 0 || Link->CallEnd() != 0) return;
  Link->SetCallEnd(SteadyNowNs() + int64_t(Seconds) * 1000000000);
  FSet = true;
}

TLinkStatementClock::~TLinkStatementClock() {
  if (FSet) FLink->SetCallEnd(0);
}

TLinkWaitClock::TLinkWaitClock(TTDSConnection* Link, int32_t Seconds)
    : FLink(Link),
      FTransport(Link->GetTransport()),
      FBudget(FTransport != nullptr ? FTransport->GetWaitBudget() : -1),
      FReceiveTimeout(Link->GetReceiveTimeout()) {
  Link->SetReceiveTimeout(Seconds);
  Link->StartRequestClock(Seconds);
}

TLinkWaitClock::~TLinkWaitClock() {
  // A link closed or logged in again meanwhile has limits of its own.
  if (FTransport == nullptr || FLink->GetTransport() != FTransport) return;
  FLink->SetReceiveTimeout(FReceiveTimeout);
  // Within a statement's one limit what was running gets no more than
  // what the wait left of it.
  int64_t budget = FBudget;
  if (const int64_t end = FLink->CallEnd(); end > 0) {
    const int64_t left = std::max<int64_t>(0, end - SteadyNowNs()) / 1000000;
    if (budget < 0 || left < budget) budget = left;
  }
  FTransport->SetWaitBudget(budget);
}

bool TTDSConnection::ClockExpired() { return FTransport && FTransport->WaitBudgetExpired(); }

bool TTDSConnection::HasStaleInput() {
  if (!FTransport || MultipleActiveResultSets || !FResponseReceived.load()) return false;
  return InputWaiting();
}

bool TTDSConnection::InputWaiting() { return FTransport && FTransport->HasPendingInput(); }

void TTDSConnection::CheckPacketId(uint8_t Id, bool Last) {
  const int32_t prev = FPrevPacketId;
  const bool counting = FPacketIdsCount;
  FPrevPacketId = Last ? -1 : Id;
  if (prev < 0) {
    FPacketIdsCount = false;
    return;
  }
  const uint8_t next = uint8_t(prev + 1);
  if (!counting && Id == next) {
    FPacketIdsCount = true;
  } else if (counting && Id != next) {
    FPrevPacketId = -1;
    throw Exception(Format(u"Protocol error: packet %d of a message follows packet %d", int32_t(Id), prev));
  }
  if (Last) FPacketIdsCount = false;
}

void TTDSConnection::AddSmpAnswerReader(const std::shared_ptr<TTDSAnswerReader>& Reader) {
  std::lock_guard<std::mutex> guard(FAnswerReadersLock);
  bool known = false;
  // Names of contexts that are gone are dropped on the way.
  std::erase_if(FSmpAnswerReaders, [&](const std::shared_ptr<TTDSAnswerReader>& r) {
    known = known || r == Reader;
    return r->Context.load() == nullptr;
  });
  if (!known && Reader->Context.load() != nullptr) FSmpAnswerReaders.push_back(Reader);
}

bool TTDSConnection::SmpRestToApply() const {
  std::lock_guard<std::mutex> guard(FAnswerReadersLock);
  for (const std::shared_ptr<TTDSAnswerReader>& r : FSmpAnswerReaders) {
    TTDSCommandContext* owner = r->Context.load();
    if (owner != nullptr && owner->RestToApply(!owner->RowAvailable())) return true;
  }
  return false;
}

void TTDSConnection::FinishResponse() {
  try {
    FReceiveController->FinishMessage();
  } catch (const SocketException& e) {
    RaiseLinkError(e, nullptr);
  }
}

void TTDSConnection::RaiseLinkError(const SocketException& E, TObject* Owner) {
  // A stream found broken on the receiving side is closed here, on the
  // caller's thread, where nothing else uses the transport.
  if (FBroken.exchange(false) && FTransport) {
    String reason;
    {
      TCriticalSectionLock guard(FReasonLock);
      reason = FBrokenReason;
    }
    CloseAfter(reason);
  }
  if (!OnLinkError.Assigned()) E.Raise();
  OnLinkError(E.ErrorCode(), E.Message(), Owner);
}

// ---- framing ---------------------------------------------------------------

void WriteTdsPackets(TTDSConnection* Link, uint8_t PacketType, uint8_t Status, TTDSPacketWriter* Writer,
                     int32_t SmpSessionId) {
  TSMPManager* smp = SmpManagerOf(Link, SmpSessionId);
  struct TWipeGuard {
    TTDSPacketWriter* W;
    bool On;
    ~TWipeGuard() {
      if (On) W->Wipe();
    }
  } wipe{Writer, PacketType == TDS_PACKET_LOGIN7};
  RaiseEarlierFailure(Link, true);

  // A cancel not acknowledged yet is still outstanding: what the server
  // sends up to its acknowledgement is no answer to this request.
  if (smp == nullptr && PacketType != TDS_PACKET_ATTENTION && Link->GetLoginComplete() && Link->AckDue())
    SettleOwed(Link, TOwedWait::ForCancelledRest(false));
  // A request on a raw link whose last answer was read to its end finds
  // nothing waiting. Bytes that do wait belong to no request (a repeated or
  // stray message): read as this request's answer they would give it a
  // wrong result, so the link is closed instead. The server answers only
  // once a request's last packet is in, so bytes that came while the
  // packets before it went out are no answer either: the check is made
  // again before the last packet.
  const bool checkStale = smp == nullptr && PacketType != TDS_PACKET_ATTENTION && Link->GetLoginComplete();
  auto refuseStaleInput = [Link] {
    bool stale;
    try {
      stale = Link->HasStaleInput();
    } catch (const SocketException& e) {
      // What came after the last answer broke the session (a fatal alert,
      // a record refused): the link goes, with that reason.
      Link->CloseAfter(e.Message());
      Link->RaiseLinkError(e, nullptr);
      throw;
    }
    if (stale) {
      Link->CloseAfter(kStaleInput);
      Link->RaiseLinkError(SocketException(kStaleInput, -1), nullptr);
      throw SocketException(kStaleInput, -1);
    }
  };
  if (checkStale) refuseStaleInput();
  if (smp == nullptr) Link->SetAttentionOutstanding(PacketType == TDS_PACKET_ATTENTION);
  if (smp == nullptr && PacketType == TDS_PACKET_ATTENTION) {
    Link->SetAckDue(true);
    Link->LimitAckWait();
  }
  // The answer of a new request starts a new message (an attention's
  // acknowledgement follows the message being read).
  if (smp == nullptr && PacketType != TDS_PACKET_ATTENTION) Link->ResetPacketIds();
  const int32_t packetSize = Link->GetPacketSize();
  if (packetSize < TDS_MIN_PACKET_SIZE || packetSize > TDS_MAX_PACKET_SIZE)
    throw Exception(Format(u"Invalid packet size %d (allowed: %d to %d)", packetSize, TDS_MIN_PACKET_SIZE,
                           TDS_MAX_PACKET_SIZE));
  if (Writer->WritePos < TDS_HEADER_SIZE) throw EInvalidOperation(u"The message has no room for its packet header");
  const int64_t maxPayload = packetSize - TDS_HEADER_SIZE;
  int64_t remaining = Writer->MessageLength() - TDS_HEADER_SIZE;
  int64_t offset = 0;
  uint8_t packetId = 1;
  // A message that refers to a long value outside the writer's buffer goes
  // out through one packet-sized staging buffer; any other is cut in place.
  std::vector<uint8_t> staging(Writer->HasReferredBytes() ? size_t(packetSize) : 0);
  uint8_t* const image = Writer->GetBytes();
  // A request's packets cut off part-way (a write that failed, the time
  // limit spent on a server that stopped reading) leave the link with
  // nothing it can send after them: the cancel of a time-out does not try
  // (TTDSCommand::CancelAfterTimeout).
  struct TCutGuard {
    TTDSConnection* L;
    bool Armed;
    ~TCutGuard() {
      if (Armed) L->SetRequestCut(true);
    }
  } cut{Link, PacketType != TDS_PACKET_ATTENTION};
  if (cut.Armed) Link->SetRequestCut(false);
  do {
    int64_t n;
    uint16_t length;
    uint8_t status;
    if (remaining > maxPayload) {
      n = maxPayload;
      length = uint16_t(packetSize);
      status = Status;
    } else {
      n = remaining;
      length = uint16_t(n + TDS_HEADER_SIZE);
      status = uint8_t(Status | TDS_STATUS_EOM);
      if (checkStale && offset > 0) refuseStaleInput();
    }
    uint8_t* const data = staging.empty() ? image : staging.data();
    const int64_t at = staging.empty() ? offset : 0;  // where this packet starts in data
    if (!staging.empty()) Writer->CopyMessage(offset + TDS_HEADER_SIZE, data + TDS_HEADER_SIZE, n);
    uint8_t* h = data + at;
    h[0] = PacketType;
    h[1] = status;
    h[2] = uint8_t(length >> 8);
    h[3] = uint8_t(length);
    h[4] = 0;
    h[5] = 0;
    h[6] = packetId;
    h[7] = 0;
    const int32_t count = int32_t(n + TDS_HEADER_SIZE);
    if (smp != nullptr) {
      smp->WriteData(uint16_t(SmpSessionId), data, int32_t(at), count);
    } else {
      Link->LinkWrite(data, int32_t(at), count);
    }
    packetId = uint8_t(packetId + 1);
    offset += n;
    remaining -= n;
  } while (remaining > 0);
  cut.Armed = false;
  Link->SetResponseReceived(false);
}

int32_t ReadLinkBytes(TTDSConnection* Link, uint8_t* Dest, int32_t Offset, int32_t Count, int32_t SmpSessionId) {
  TSMPManager* smp = SmpManagerOf(Link, SmpSessionId);
  if (smp == nullptr) return Link->LinkRead(Dest, Offset, Count);
  // What a session holds already is read before the link's failure is
  // met (the server's last words before it closed: an error that ended the
  // session); past it a later call meets that failure, as on a raw link (a
  // failure of the writes only stops no read: see NoteFailure).
  if (!smp->HoldsData(uint16_t(SmpSessionId))) RaiseEarlierFailure(Link, false);
  const int32_t n = smp->ReadData(uint16_t(SmpSessionId), Dest, Offset, Count);
  if (n <= 0) RaiseTransportError(Link, false);
  return n;
}

void ReadTdsPacketHeader(TTDSConnection* Link, uint8_t& PacketType, int32_t& PayloadLength, bool& Last,
                         int32_t SmpSessionId, TTDSPacketFrame* SmpFrame) {
  try {
    TTDSPacketFrame once;
    TTDSPacketFrame* frame = SmpSessionId < 0 ? &Link->RawFrame() : SmpFrame != nullptr ? SmpFrame : &once;
    uint8_t* h = frame->Header;
    int32_t& got = frame->HeaderGot;
    while (got < TDS_HEADER_SIZE) got += ReadLinkBytes(Link, h, got, TDS_HEADER_SIZE - got, SmpSessionId);
    got = 0;
    PacketType = h[0];
    Last = (h[1] & TDS_STATUS_EOM) != 0;
    const int32_t length = (int32_t(h[2]) << 8) | h[3];
    if (length < TDS_HEADER_SIZE)
      throw Exception(Format(u"Packet length %d is shorter than the packet header (8 bytes)", length));
    if (length > Link->GetMaxReceivePacketSize()) throw Exception(u"Packet size exceeds max packet length");
    if (SmpSessionId < 0) Link->CheckPacketId(h[6], Last);
    PayloadLength = length - TDS_HEADER_SIZE;
    frame->PayloadLeft = PayloadLength;
    frame->Last = Last;
    if (SmpSessionId < 0 && PayloadLength == 0 && Last) CheckAnswerEnd(Link);
    if (PayloadLength == 0) Link->SetResponseReceived(Last);
  } catch (...) {
    Link->SetResponseReceived(true);
    throw;
  }
}

void ReadTdsBytes(TTDSConnection* Link, uint8_t* Dest, int32_t Count, bool Last, int32_t SmpSessionId,
                  TTDSPacketFrame* SmpFrame) {
  try {
    TTDSPacketFrame* frame = SmpSessionId < 0 ? &Link->RawFrame() : SmpFrame;
    int32_t got = 0;
    while (got < Count) {
      const int32_t n = ReadLinkBytes(Link, Dest, got, Count - got, SmpSessionId);
      got += n;
      if (frame != nullptr) frame->PayloadLeft -= n;
    }
    if (SmpSessionId < 0 && Last && frame->PayloadLeft <= 0) CheckAnswerEnd(Link);
    Link->SetResponseReceived(Last);
  } catch (...) {
    Link->SetResponseReceived(true);
    throw;
  }
}

namespace {

// SkipFrameToAck: the stream of SmpSessionId (-1: the raw link) read and
// dropped from where Frame stands up to the end of a message that ends with
// a DONE carrying the attention bit (see SkipToAttentionAck).
void SkipFrameToAck(TTDSConnection* Link, int32_t SmpSessionId, TTDSPacketFrame& Frame) {
  const int32_t doneSize = DoneTokenSize(Link);
  // The last bytes of the message being read (the final token of a message
  // is a DONE of some kind).
  uint8_t tail[13] = {};
  int32_t tailLen = 0;
  std::vector<uint8_t> scratch(size_t(Link->GetMaxReceivePacketSize()));
  for (;;) {
    if (Frame.PayloadLeft <= 0) {
      uint8_t type = 0;
      int32_t length = 0;
      bool last = false;
      // Headers read here are not answers: nothing is checked at their end.
      if (SmpSessionId < 0) Link->SetAttentionOutstanding(true);
      ReadTdsPacketHeader(Link, type, length, last, SmpSessionId, &Frame);
      if (length == 0 && !last) continue;
    }
    while (Frame.PayloadLeft > 0) {
      const int32_t want = std::min<int32_t>(Frame.PayloadLeft, int32_t(scratch.size()));
      const int32_t n = ReadLinkBytes(Link, scratch.data(), 0, want, SmpSessionId);
      Frame.PayloadLeft -= n;
      // Keep the last doneSize bytes of the message.
      const int32_t keep = std::min(n, doneSize);
      const int32_t stay = std::min(tailLen, doneSize - keep);
      std::memmove(tail, tail + tailLen - stay, size_t(stay));
      std::memcpy(tail + stay, scratch.data() + n - keep, size_t(keep));
      tailLen = stay + keep;
    }
    if (!Frame.Last) continue;
    const bool acknowledged = tailLen == doneSize &&
                              (tail[0] == TDS_TOKEN_DONE || tail[0] == TDS_TOKEN_DONEPROC ||
                               tail[0] == TDS_TOKEN_DONEINPROC) &&
                              ((tail[1] | (tail[2] << 8)) & TDS_DONE_ATTN) != 0;
    tailLen = 0;
    Frame.Last = false;
    if (acknowledged) break;
  }
}

}  // namespace

void SkipToAttentionAck(TTDSConnection* Link) {
  SkipFrameToAck(Link, -1, Link->RawFrame());
  Link->SetAckDue(false);
  Link->SetResponseReceived(true);
}

void SkipToAttentionAck(TTDSConnection* Link, int32_t SmpSessionId, TTDSPacketFrame& Frame) {
  SkipFrameToAck(Link, SmpSessionId, Frame);
  Link->SetResponseReceived(true);
}

}  // namespace jvo
