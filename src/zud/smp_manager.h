// TSMPManager and TSMPSession: the session multiplexing layer under multiple
// active result sets. Several protocol conversations share one connection;
// each session is one of them, with its own id, DATA sequence numbers, flow
// control windows and queue of received payload.
//
// Every packet in both directions starts with a 16-byte little-endian
// header: SMID 0x53, FLAGS (0x01 SYN, 0x02 ACK, 0x04 FIN, 0x08 DATA), SID,
// LENGTH (16 + payload), SEQNUM, WNDW (the highest DATA number the sender
// accepts). DATA packets are numbered 1, 2, ... per session and direction;
// SYN, ACK and FIN carry the number of the last DATA packet sent. Every
// packet sent announces the current receive window.
//
// The manager is given the link's raw write and read (through TLS while TLS
// is on). Writing a DATA packet waits (processing incoming packets) until the
// peer's window allows it; reading waits (processing incoming packets, for
// any session) until data for its session arrives. Incoming packets are
// processed by whichever caller is waiting.
//
// The peer never controls our memory: a DATA payload above MaxDataLength
// (the negotiated packet size) is refused, DATA beyond the receive window is
// refused, and the window grows by one for each received packet that has
// been read completely, so the queue never holds more packets than were
// announced. Sequence numbers and windows are 32-bit counters compared with
// wrap-around (serial number arithmetic).
//
// Failures are ESMPError with the messages below. A packet the peer breaks
// leaves the byte stream where the failure happened: the link is unusable
// afterwards. A read of the link that fails part-way through an incoming
// packet (a time limit that ran out) keeps what came of it: the header
// bytes read so far, or, once the header was taken, the DATA payload so far
// (bytes already handed to a waiting read among them: the session gets
// them again with the rest). The next ProcessIncoming, by whichever caller,
// goes on at the byte where the read stopped, and a payload completed that
// way is queued for its session like any other. The failure itself is
// raised as it came (SocketException from the link's read).
//
// Concurrency: Lock (recursive) is held for each step: each access to the
// session list, each packet sent with the session fields it changes, each
// take of queued data, and each incoming packet from the first byte of its
// header to its dispatch (a packet a failed read left part-way: each part
// of it). Waiting loops release it between packets and test their
// condition again after taking it back.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "rtl/exception.h"
#include "rtl/sync.h"
#include "rtl/ustring.h"

namespace jvo {

JVO_SIMPLE_EXCEPTION(ESMPError, Exception)

extern const char16_t* const SSessionEstablished;            // "Session is established"
extern const char16_t* const SSessionNotEstablished;         // "Session is not established"
extern const char16_t* const SSMIDNotValid;                  // "SMID is not valid"
extern const char16_t* const SSIDNotValid;                   // "SID is not valid"
extern const char16_t* const SHighWaterForSendNotValid;      // "HighWaterForSend is not valid"
extern const char16_t* const SLengthNotValid;                // "Length is not valid"
extern const char16_t* const SSequenceNotValid;              // "Sequence number is not valid"
extern const char16_t* const SFlagNotValid;                  // "Flag is not valid"
extern const char16_t* const SSessionIdNotFound;             // "Session ID is not found"
extern const char16_t* const SInvalidDataCallbacks;          // "Invalid data callback methods"
extern const char16_t* const SNumberOfOpenSessionsExceeded;  // "The number of open sessions ... exceeded"

constexpr uint8_t kSMPId = 0x53;
constexpr uint8_t kSMPSyn = 0x01, kSMPAck = 0x02, kSMPFin = 0x04, kSMPData = 0x08;
constexpr int kSMPHeaderSize = 16;
constexpr uint32_t kSMPInitialWindow = 4;

enum TSMPState : uint8_t { smpOpen = 0, smpPeerClosed = 1, smpClosing = 2, smpClosed = 3 };

// The link's raw operations: (buffer, offset, count) -> count written / read
// (0 or less: nothing could be read).
using TSMPWriteOperation = std::function<int(const uint8_t* Buffer, int Offset, int Count)>;
using TSMPReadOperation = std::function<int(uint8_t* Buffer, int Offset, int Count)>;

// SMPAfter: a comes after b as a 32-bit counter that wraps.
inline bool SMPAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

class TSMPManager;

// One DATA payload, or the part of it that a waiting read did not take.
struct TSMPDataChunk {
  explicit TSMPDataChunk(int Count) : Data(static_cast<size_t>(Count)) {}
  TBytes Data;
  int32_t Offset = 0;  // bytes already read
};

class TSMPSession {
 public:
  TSMPSession(uint16_t Id, TSMPManager* Manager) : Manager(Manager), SessionId(Id) {}
  TSMPSession(const TSMPSession&) = delete;
  TSMPSession& operator=(const TSMPSession&) = delete;

  // Open: sends the SYN (the session must be new). Close: sends the FIN (the
  // session must be open or peer-closed).
  void Open();
  void Close();
  // WriteData: one DATA packet of Count bytes (nothing for Count <= 0).
  void WriteData(const uint8_t* Buffer, int Offset, int Count);
  // ReadData: queued data first; else waits for the next DATA packet of the
  // session. 0 once the session is no longer open and nothing is queued.
  int ReadData(uint8_t* Buffer, int Offset, int Count);
  // HandlePacket: one incoming packet whose header has been read (its DATA
  // payload is read here).
  void HandlePacket(const uint8_t* Header);

  TSMPManager* Manager;
  uint32_t SendSequence = 0;
  uint32_t HighWaterForSend = kSMPInitialWindow;
  uint32_t ReceiveSequence = 0;
  uint32_t ReceiveWindow = kSMPInitialWindow;
  uint32_t AnnouncedWindow = kSMPInitialWindow;
  TSMPState State = smpClosed;
  uint16_t SessionId;
  TBytes SendBuffer;
  std::deque<TSMPDataChunk> Chunks;  // oldest first
  uint8_t* PendingBuffer = nullptr;
  int32_t PendingCount = 0;
  int32_t PendingDelivered = 0;

 private:
  void BuildHeader(uint8_t* Header, uint8_t Flags, int PayloadLength);
  void SendPacket(const uint8_t* Packet, int Length);
  void SendControl(uint8_t Flags);
  void SendWindowUpdate();
  // PacketConsumed: a received packet has been read to its end.
  void PacketConsumed();
  friend class TSMPManager;
};

class TSMPManager {
 public:
  // Both operations must be given ("Invalid data callback methods").
  // MaxDataLength bounds an incoming DATA payload (the negotiated packet
  // size).
  TSMPManager(TSMPWriteOperation WriteOperation, TSMPReadOperation ReadOperation, int MaxDataLength = 32767);
  ~TSMPManager();  // frees every session without sending anything
  TSMPManager(const TSMPManager&) = delete;
  TSMPManager& operator=(const TSMPManager&) = delete;

  // OpenSession: a new session with the lowest free id (0..65534), SYN sent.
  uint16_t OpenSession();
  void CloseSession(uint16_t SessionId);
  // CloseAllSessions: FIN on every session in id order (the first failure
  // ends that and is swallowed), then every session is freed.
  void CloseAllSessions();
  void WriteData(uint16_t SessionId, const uint8_t* Buffer, int Offset, int Count);
  // ReadData: 0 once the session is closed and holds nothing more; the
  // session is then removed (later calls: "Session ID is not found").
  int ReadData(uint16_t SessionId, uint8_t* Buffer, int Offset, int Count);
  // HoldsData: the session has received data that no read took yet (a read
  // then needs nothing of the link); false for a session that is gone.
  bool HoldsData(uint16_t SessionId);

  // Inner steps, used by the sessions.
  TSMPSession* FindSession(uint16_t SessionId);
  void RemoveIfClosed(TSMPSession* Session);
  void Write(const uint8_t* Bytes, int Count);
  void ReadExact(uint8_t* Buffer, int Count);
  // ReadOn: reads until Got reaches Count; Got keeps the progress when a
  // read fails part-way.
  void ReadOn(uint8_t* Buffer, int Count, int& Got);
  // ReadPayload: the DATA payload of Session's packet whose header was
  // just taken: the first part straight into a read that waits for it, the
  // rest queued (see the header comment for a read that fails part-way).
  void ReadPayload(TSMPSession& Session, int Count);
  // ProcessIncoming: one incoming packet, or the rest of one a failed read
  // left part-way.
  void ProcessIncoming();

  int SessionCount() const { return static_cast<int>(Sessions.size()); }
  int MaxDataLength() const { return FMaxDataLength; }
  TCriticalSection Lock;

 private:
  std::vector<std::unique_ptr<TSMPSession>> Sessions;  // ascending SessionId
  TSMPWriteOperation FWriteOperation;
  TSMPReadOperation FReadOperation;
  int FMaxDataLength;
  // The incoming packet a failed read left part-way (under Lock): FHeader's
  // first FHeaderGot bytes; or, with FInPayload, the DATA payload of
  // session FPartSession, FPartGot bytes of FPart so far.
  uint8_t FHeader[kSMPHeaderSize] = {};
  int FHeaderGot = 0;
  bool FInPayload = false;
  uint16_t FPartSession = 0;
  TBytes FPart;
  int FPartGot = 0;
  // ResumePayload: the rest of FPart read and queued for its session (when
  // it is still there).
  void ResumePayload();
};

}  // namespace jvo
