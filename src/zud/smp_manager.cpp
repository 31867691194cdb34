/*
 * Splits one byte stream into numbered sessions by framing each payload with a header and checking
 * every incoming header against the state of the session it names. Callers go through the manager,
 * which looks up the session by id and passes the call on. A session that has to wait for data or
 * for send window calls back into ProcessIncoming, which takes the next packet off the link and
 * hands it to its owner, possibly another session. The sessions rely on the manager's Lock for
 * their own fields as well, and a waiting read lends its buffer to the manager through the Pending
 * fields.
 */
#include "zud/smp_manager.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>

#include "foundation/byte_reader.h"

namespace jvo {

// The header's extern declarations give these constants external linkage; a const at namespace
// scope would otherwise be private to this translation unit.
const char16_t* const SSessionEstablished = u"Session is established";
const char16_t* const SSessionNotEstablished = u"Session is not established";
const char16_t* const SSMIDNotValid = u"SMID is not valid";
const char16_t* const SSIDNotValid = u"SID is not valid";
const char16_t* const SHighWaterForSendNotValid = u"HighWaterForSend is not valid";
const char16_t* const SLengthNotValid = u"Length is not valid";
const char16_t* const SSequenceNotValid = u"Sequence number is not valid";
const char16_t* const SFlagNotValid = u"Flag is not valid";
const char16_t* const SSessionIdNotFound = u"Session ID is not found";
const char16_t* const SInvalidDataCallbacks = u"Invalid data callback methods";
const char16_t* const SNumberOfOpenSessionsExceeded = u"The number of open sessions for the connection is exceeded";

namespace {

// With at most 65535 sessions the index chosen in OpenSession is at most 65534, so its cast to
// uint16_t loses nothing.
constexpr size_t kMaxSessions = 65535;

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
[[noreturn]] void Fail(const char16_t* message) { throw ESMPError(message); }

// TSMPHeader: the fields of a received packet's 16-byte header.
struct TSMPHeader {
  uint8_t Id = 0;
  uint8_t Flags = 0;
  uint16_t SessionId = 0;
  uint32_t Length = 0;
  uint32_t Sequence = 0;
  uint32_t Window = 0;
};

// The fields are read in wire order, 1 + 1 + 2 + 4 + 4 + 4 = 16 bytes, so the order of these calls
// is the packet layout. Nothing is validated here; HandlePacket does that.
TSMPHeader ReadHeader(const uint8_t* Header) {
  TByteReader r(std::span<const uint8_t>(Header, kSMPHeaderSize), [] { Fail(SLengthNotValid); });
  TSMPHeader h;
  h.Id = r.U8();
  h.Flags = r.U8();
  h.SessionId = r.U16LE();
  h.Length = r.U32LE();
  h.Sequence = r.U32LE();
  h.Window = r.U32LE();
  return h;
}

}  // namespace

// ---- TSMPSession ----

void TSMPSession::BuildHeader(uint8_t* Header, uint8_t Flags, int PayloadLength) {
  // Only DATA advances the number, and before it is written out, so the first DATA packet is 1 and
  // a SYN on a new session carries 0.
  if (Flags == kSMPData) ++SendSequence;
  Header[0] = kSMPId;
  Header[1] = Flags;
  Put16(Header + 2, SessionId);
  Put32(Header + 4, static_cast<uint32_t>(PayloadLength) + kSMPHeaderSize);
  Put32(Header + 8, SendSequence);
  Put32(Header + 12, ReceiveWindow);
  // Remembers what the peer was last told, so a DATA packet that already carries the new window
  // makes a separate ACK needless in SendWindowUpdate.
  AnnouncedWindow = ReceiveWindow;
}

void TSMPSession::SendControl(uint8_t Flags) {
  uint8_t header[kSMPHeaderSize];
  BuildHeader(header, Flags, 0);
  Manager->Write(header, kSMPHeaderSize);
}

void TSMPSession::Open() {
  std::lock_guard<TCriticalSection> guard(Manager->Lock);
  if (State != smpClosed) Fail(SSessionEstablished);
  SendControl(kSMPSyn);
  // Set only after the SYN went out: a failed write raises and leaves the session closed.
  State = smpOpen;
}

void TSMPSession::Close() {
  std::lock_guard<TCriticalSection> guard(Manager->Lock);
  if (State != smpOpen && State != smpPeerClosed) Fail(SSessionNotEstablished);
  SendControl(kSMPFin);
  // The session is closed once both FINs have passed. If the peer's came first this one completes
  // the exchange; otherwise smpClosing waits for the peer's FIN in HandlePacket.
  State = State == smpPeerClosed ? smpClosed : smpClosing;
  // Swapping with an empty buffer gives the memory back, which clear() would not do.
  TBytes().swap(SendBuffer);
}

void TSMPSession::WriteData(const uint8_t* Buffer, int Offset, int Count) {
  // The caller must not hold Lock: it is recursive, so the unlock in the wait below would undo one
  // level only and keep other callers out.
  std::unique_lock<TCriticalSection> lock(Manager->Lock);
  if (State != smpOpen) Fail(SSessionNotEstablished);
  if (Count <= 0) return;
  const size_t total = static_cast<size_t>(Count) + kSMPHeaderSize;
  if (SendBuffer.size() < total) SendBuffer.resize(total);
  // The payload is placed behind room for the header, so header and data leave in a single write.
  std::memcpy(SendBuffer.data() + kSMPHeaderSize, Buffer + Offset, static_cast<size_t>(Count));
  // Wait for the peer's window, processing what arrives meanwhile (for any
  // session); the lock is given up between packets.
  while (SMPAfter(SendSequence + 1, HighWaterForSend)) {
    Manager->ProcessIncoming();
    lock.unlock();
    lock.lock();
    // The peer's FIN, or a Close by another caller, may have ended the session during the wait.
    if (State != smpOpen) Fail(SSessionNotEstablished);
  }
  BuildHeader(SendBuffer.data(), kSMPData, Count);
  Manager->Write(SendBuffer.data(), static_cast<int>(total));
}

void TSMPSession::PacketConsumed() { ++ReceiveWindow; }

void TSMPSession::SendWindowUpdate() {
  // An ACK is sent only when the window has grown by two or more since it was last announced: from
  // 4, one packet read (5) stays silent and the second (6) is reported. The unsigned difference
  // stays right when the counters wrap.
  if (State != smpOpen || ReceiveWindow - AnnouncedWindow < 2) return;
  try {
    SendControl(kSMPAck);
  } catch (const Exception&) {
    // A window update the link can no longer carry (the server closed it:
    // a broken pipe) fails no read: what the server sent before it closed
    // is read on (an error that ended the session among it), and the
    // writes stay failed.
  }
}

int TSMPSession::ReadData(uint8_t* Buffer, int Offset, int Count) {
  if (Count <= 0) return 0;
  std::unique_lock<TCriticalSection> lock(Manager->Lock);
  int result = 0;
  if (!Chunks.empty()) {
    TSMPDataChunk& chunk = Chunks.front();
    const int unread = static_cast<int>(chunk.Data.size()) - chunk.Offset;
    result = std::min(unread, Count);
    std::memcpy(Buffer + Offset, chunk.Data.data() + chunk.Offset, static_cast<size_t>(result));
    chunk.Offset += result;
    // The window grows only when the chunk is used up. A 10-byte chunk read 4 bytes at a time
    // returns 4, 4 and 2, and only the last read counts the packet as consumed.
    if (result == unread) {
      Chunks.pop_front();
      PacketConsumed();
    }
  } else {
    // Offers the caller's buffer to ReadPayload, which can then fill it without a queued copy.
    PendingBuffer = Buffer + Offset;
    PendingCount = Count;
    PendingDelivered = 0;
    try {
      // Ends when bytes were put straight into the buffer, when a payload was queued instead (as
      // ResumePayload does), or when the session is no longer open.
      while (State == smpOpen && PendingDelivered == 0 && Chunks.empty()) {
        Manager->ProcessIncoming();
        lock.unlock();
        lock.lock();
      }
    } catch (...) {
      // The buffer belongs to the caller and may be gone after the throw; a later packet must not
      // be written into it.
      PendingBuffer = nullptr;
      PendingCount = 0;
      PendingDelivered = 0;
      throw;
    }
    result = PendingDelivered;
    PendingBuffer = nullptr;
    PendingCount = 0;
    PendingDelivered = 0;
    lock.unlock();
    // Data queued while another caller held the packet that was ours.
    if (result == 0 && !Chunks.empty()) return ReadData(Buffer, Offset, Count);
    lock.lock();
  }
  if (result > 0) SendWindowUpdate();
  return result;
}

void TSMPSession::HandlePacket(const uint8_t* Header) {
  if (State == smpPeerClosed || State == smpClosed) Fail(SSessionNotEstablished);
  const TSMPHeader header = ReadHeader(Header);
  if (header.Id != kSMPId) Fail(SSMIDNotValid);
  if (header.SessionId != SessionId) Fail(SSIDNotValid);
  const uint32_t length = header.Length;
  const uint32_t sequence = header.Sequence;
  const uint32_t window = header.Window;
  // The peer may repeat its window but not take it back: after 6, another 6 passes and 5 is
  // refused.
  if (SMPAfter(HighWaterForSend, window)) Fail(SHighWaterForSendNotValid);
  HighWaterForSend = window;
  switch (header.Flags) {
    case kSMPAck:
      if (length != kSMPHeaderSize) Fail(SLengthNotValid);
      // An ACK uses up no number, so it must repeat that of the last DATA packet received.
      if (sequence != ReceiveSequence) Fail(SSequenceNotValid);
      return;
    case kSMPFin:
      if (length != kSMPHeaderSize) Fail(SLengthNotValid);
      if (sequence != ReceiveSequence) Fail(SSequenceNotValid);
      if (State == smpClosing) {
        State = smpClosed;
      } else {
        // The peer closed first: Close answers with our FIN and moves the state on to smpClosed.
        // Chunks already queued stay readable.
        State = smpPeerClosed;
        Close();
      }
      return;
    case kSMPData: {
      // The lower bound is tested first, since a length below 16 would wrap around in the unsigned
      // subtraction.
      if (length < kSMPHeaderSize || length - kSMPHeaderSize > static_cast<uint32_t>(Manager->MaxDataLength()))
        Fail(SLengthNotValid);
      if (sequence != ReceiveSequence + 1 || SMPAfter(sequence, ReceiveWindow)) Fail(SSequenceNotValid);
      // Counted before the payload is read, so a payload that is interrupted and finished by
      // ResumePayload is not counted a second time.
      ++ReceiveSequence;
      Manager->ReadPayload(*this, static_cast<int>(length - kSMPHeaderSize));
      return;
    }
    default:
      Fail(SFlagNotValid);
  }
}

// ---- TSMPManager ----

TSMPManager::TSMPManager(TSMPWriteOperation WriteOperation, TSMPReadOperation ReadOperation, int MaxDataLength)
    : FWriteOperation(std::move(WriteOperation)), FReadOperation(std::move(ReadOperation)),
      FMaxDataLength(MaxDataLength) {
  if (!FWriteOperation || !FReadOperation) Fail(SInvalidDataCallbacks);
}

TSMPManager::~TSMPManager() = default;

uint16_t TSMPManager::OpenSession() {
  std::lock_guard<TCriticalSection> guard(Lock);
  if (Sessions.size() >= kMaxSessions) Fail(SNumberOfOpenSessionsExceeded);
  size_t i = 0;
  while (i < Sessions.size() && Sessions[i]->SessionId <= i) ++i;
  auto session = std::make_unique<TSMPSession>(static_cast<uint16_t>(i), this);
  session->Open();
  // Inserted only after Open succeeded, so a failed SYN leaves no session behind.
  Sessions.insert(Sessions.begin() + static_cast<std::ptrdiff_t>(i), std::move(session));
  return static_cast<uint16_t>(i);
}

void TSMPManager::CloseSession(uint16_t SessionId) {
  TSMPSession* session = FindSession(SessionId);
  session->Close();
  RemoveIfClosed(session);
}

void TSMPManager::CloseAllSessions() {
  std::lock_guard<TCriticalSection> guard(Lock);
  try {
    for (auto& session : Sessions) session->Close();
  } catch (const Exception&) {
    // The link is going away: what could not be said is not said.
  }
  Sessions.clear();
  // Also forgets a packet read part-way, since its session is gone.
  FHeaderGot = 0;
  FInPayload = false;
  TBytes().swap(FPart);
}

void TSMPManager::WriteData(uint16_t SessionId, const uint8_t* Buffer, int Offset, int Count) {
  FindSession(SessionId)->WriteData(Buffer, Offset, Count);
}

bool TSMPManager::HoldsData(uint16_t SessionId) {
  std::lock_guard<TCriticalSection> guard(Lock);
  // Searches here instead of calling FindSession, which raises for a missing id.
  const auto it = std::lower_bound(Sessions.begin(), Sessions.end(), SessionId,
                                   [](const std::unique_ptr<TSMPSession>& s, uint16_t id) { return s->SessionId < id; });
  return it != Sessions.end() && (*it)->SessionId == SessionId && !(*it)->Chunks.empty();
}

int TSMPManager::ReadData(uint16_t SessionId, uint8_t* Buffer, int Offset, int Count) {
  TSMPSession* session = FindSession(SessionId);
  const int n = session->ReadData(Buffer, Offset, Count);
  // A closed session goes once a read finds nothing more in it: data that
  // arrived before the peer's FIN is read first.
  if (n == 0) RemoveIfClosed(session);
  return n;
}

// The binary search depends on Sessions being sorted by id. The pointer is not owned by the
// caller; it survives inserts, which move only the unique_ptrs, but not the session's removal.
TSMPSession* TSMPManager::FindSession(uint16_t SessionId) {
  std::lock_guard<TCriticalSection> guard(Lock);
  const auto it = std::lower_bound(Sessions.begin(), Sessions.end(), SessionId,
                                   [](const std::unique_ptr<TSMPSession>& s, uint16_t id) { return s->SessionId < id; });
  if (it == Sessions.end() || (*it)->SessionId != SessionId) Fail(SSessionIdNotFound);
  return it->get();
}

void TSMPManager::RemoveIfClosed(TSMPSession* Session) {
  std::lock_guard<TCriticalSection> guard(Lock);
  // A session in smpClosing stays listed, so that the peer's remaining packets and its FIN still
  // find it.
  if (Session->State != smpClosed) return;
  const auto it = std::find_if(Sessions.begin(), Sessions.end(),
                               [Session](const std::unique_ptr<TSMPSession>& s) { return s.get() == Session; });
  if (it != Sessions.end()) Sessions.erase(it);
}

void TSMPManager::Write(const uint8_t* Bytes, int Count) {
  // A short write counts as a failure; the remainder is not sent.
  if (FWriteOperation(Bytes, 0, Count) != Count) throw ESMPError(u"Write error");
}

void TSMPManager::ReadExact(uint8_t* Buffer, int Count) {
  int got = 0;
  ReadOn(Buffer, Count, got);
}

// Got advances after each successful read, so a throw leaves it at the exact resume point. With
// Count 0 the link is not touched.
void TSMPManager::ReadOn(uint8_t* Buffer, int Count, int& Got) {
  std::lock_guard<TCriticalSection> guard(Lock);
  while (Got < Count) {
    const int n = FReadOperation(Buffer, Got, Count - Got);
    if (n <= 0) throw ESMPError(u"Read error");
    Got += std::min(n, Count - Got);
  }
}

void TSMPManager::ReadPayload(TSMPSession& Session, int Count) {
  std::lock_guard<TCriticalSection> guard(Lock);
  if (Count <= 0) {
    // An empty payload has nothing to queue, so it is consumed at once and a waiting read goes on
    // waiting.
    Session.PacketConsumed();
    return;
  }
  // Straight into a read that waits for it (only the first packet: a read
  // that already has its data takes no more), the rest queued.
  const bool direct = Session.PendingCount > 0 && Session.PendingDelivered == 0 && Session.Chunks.empty();
  // A read waiting for 100 bytes takes 100 of a 250-byte payload and 150 are queued; of an 80-byte
  // payload it takes all, and the packet is consumed at once.
  const int first = direct ? std::min(Session.PendingCount, Count) : 0;
  TSMPDataChunk rest(Count - first);
  int gotFirst = 0, gotRest = 0;
  try {
    ReadOn(Session.PendingBuffer, first, gotFirst);
    ReadOn(rest.Data.data(), Count - first, gotRest);
  } catch (...) {
    // The payload so far is kept here whole, the part already handed to
    // the waiting read too (it counts only once the packet is in): the
    // session gets the payload once its rest has come.
    FPart.assign(static_cast<size_t>(Count), 0);
    if (gotFirst > 0) std::memcpy(FPart.data(), Session.PendingBuffer, static_cast<size_t>(gotFirst));
    if (gotRest > 0) std::memcpy(FPart.data() + gotFirst, rest.Data.data(), static_cast<size_t>(gotRest));
    FPartGot = gotFirst + gotRest;
    // The id is kept, not a pointer, because the session may be removed before the rest arrives.
    FPartSession = Session.SessionId;
    FInPayload = true;
    throw;
  }
  if (first > 0) Session.PendingDelivered = first;
  if (first < Count)
    Session.Chunks.push_back(std::move(rest));
  else
    Session.PacketConsumed();
}

void TSMPManager::ResumePayload() {
  // If this read fails too, FInPayload stays set and FPartGot holds the progress, so the next call
  // goes on from there.
  ReadOn(FPart.data(), static_cast<int>(FPart.size()), FPartGot);
  FInPayload = false;
  TSMPDataChunk chunk(0);
  // Hands the buffer over without copying and leaves FPart empty.
  chunk.Data.swap(FPart);
  FPartGot = 0;
  const auto it = std::lower_bound(Sessions.begin(), Sessions.end(), FPartSession,
                                   [](const std::unique_ptr<TSMPSession>& s, uint16_t id) { return s->SessionId < id; });
  // A session that went meanwhile takes its data with it.
  if (it == Sessions.end() || (*it)->SessionId != FPartSession) return;
  (*it)->Chunks.push_back(std::move(chunk));
}

void TSMPManager::ProcessIncoming() {
  std::lock_guard<TCriticalSection> guard(Lock);
  if (FInPayload) {
    ResumePayload();
    return;
  }
  ReadOn(FHeader, kSMPHeaderSize, FHeaderGot);
  // The header is complete: cleared before dispatch, so that after a payload failure the next call
  // does not treat the header as still being read.
  FHeaderGot = 0;
  uint8_t header[kSMPHeaderSize];
  std::memcpy(header, FHeader, kSMPHeaderSize);
  FindSession(ReadHeader(header).SessionId)->HandlePacket(header);
}

}  // namespace jvo
