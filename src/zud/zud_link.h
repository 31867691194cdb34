// TTDSConnection: one physical link to a server (transport, negotiated
// version and packet size, code page, receive controller, link lock), and the
// packet framing procedures, the only code that touches the 8-byte packet
// header:
//
//   offset 0 type, 1 status (bit 0x01: last packet of the message),
//   2-3 length (big-endian, header included), 4-5 SPID, 6 packet id
//   (1, 2, ... wrapping 255 -> 0), 7 window.
//
// WriteTdsPackets cuts the writer's image in place: each header is written
// over the last 8 bytes of the previous packet's payload, which have already
// been sent. A LOGIN7 image (type 16) is zeroed in the writer once sent.
//
// Packet sizes: a link's PacketSize is always within 512..32767
// (SetPacketSize refuses anything else). A received header must carry a
// length of 8..PacketSize; until SetLoginComplete, a server packet is accepted
// up to 32767 bytes whatever the client asked for.
//
// "Session" names four things here, each by its own words: the server
// session (what the server ties to one login: its transaction, database,
// prepared handles and server cursors; ServerSessionId), an SMP session
// (one multiplexed stream of a link, SmpSessionId), the TLS session (the
// secure channel's keys, in zud_tls_channel.h; nothing here), and the
// answers read on the SMP sessions of a link (SmpAnswerReaders).
//
// Multiplexed links: once multiple active result sets are on, the link owns a
// session multiplexer (SMPManager, see smp_manager.h) and each packet of an
// SMP session (SmpSessionId 0..65534) goes as one SMP DATA packet; -1 is
// the raw link. The manager reads and writes the link through LinkRead and
// LinkWrite, as the framing of a raw link does: a failing transport raises
// the same SocketException under both, and the link's first lasting failure
// is kept and repeated the same way. Session-layer protocol failures keep
// their ESMPError text.
//
// Time limits: a limit covers a whole exchange, not one socket call. The
// login's limit (StartLoginClock, the connection time-out) runs from the
// TCP connect over PRELOGIN, TLS, LOGIN7 and the session set-up batch until
// EndLoginClock; a request's limit (StartRequestClock, the command's
// time-out) is the time its answer may keep the caller waiting for the
// server, in all: time the caller spends between fetches does not count,
// a server that drips its answer byte by byte does. Within the login a
// request gets no more than what is left of the login's limit.
// The login's limit and the limit of a call that has one for the whole
// call (TLinkCallDeadline: BeginTransaction, Commit, Rollback) are wall
// time from their start, a deadline of the transport: the call ends there
// however the server sends, also when its bytes are always at hand and no
// read ever waits (every read of the link checks it). Only the grace of an
// attention's acknowledgement (kAckGraceSeconds, StartGraceClock and
// SettleCancel) may run past it.
//
// Threads: sending runs on the caller's thread; receiving runs on whichever
// thread holds the receive controller's lock, or, for a multiplexed session,
// on the thread of the context that owns it (the manager serialises the
// byte stream). ResponseReceived is an atomic flag read without a lock by
// IsConnectionFree.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/encoding.h"
#include "rtl/classinfo.h"
#include "rtl/method.h"
#include "rtl/sync.h"
#include "transport/cr_vio_socket.h"
#include "transport/cr_vio.h"
#include "zud/collations.h"
#include "zud/smp_manager.h"
#include "zud/zud_server_session.h"
#include "zud/zud_wire.h"

namespace jvo {

class TTDSPacketWriter;
class TTDSReceiveController;
class TTDSCommandContext;
class TTDSConnection;
struct TTDSServerMessage;

// TTDS7TransactionHolder: the descriptor of one running transaction. While a
// transaction has registered its holder with the link, the descriptors that
// ENVCHANGE announces land in it and requests carry it. Ended says how the
// server ended the transaction it last announced into the holder: by a
// commit, by a rollback (also a defect or an end the server reported), or
// with its session (teSessionEnded: a fatal error or a new login; the server
// rolls back what a session had open); teOpen while it runs or before any.
// teUnknown: the link failed while a commit was on its way, so whether the
// server committed is not known. teSessionEndedUnseen: below 7.2 (where the
// server announces no transaction's end) the session ended while the
// transaction was registered: SQL sent in it (a COMMIT) may have ended it
// first, so whether its work was committed is not known either.
enum TServerTransactionEnd : uint8_t {
  teOpen = 0,
  teCommitted = 1,
  teRolledBack = 2,
  teSessionEnded = 3,
  teUnknown = 4,
  teSessionEndedUnseen = 5
};
// OutcomeUnknown: an end after which whether the work was committed is not
// known.
inline bool OutcomeUnknown(TServerTransactionEnd End) { return End == teUnknown || End == teSessionEndedUnseen; }
// kCancelledCallText: why a link given up for a host thread cancelled
// (pthread_cancel) inside a call was closed (the calls after it fail with
// "The connection was closed by the client after an earlier failure: ...").
inline constexpr char16_t kCancelledCallText[] = u"a thread of the host was cancelled inside a call";
struct TTDS7TransactionHolder {
  uint64_t Descriptor = 0;
  TServerTransactionEnd Ended = teOpen;
};

// TTDSAnswerReader: names the context that reads the answer to the raw
// link's last request, for as long as that context lives (it clears the
// name when it goes). Before another request leaves on the link, that
// context applies to the session what the rest of its answer says, whoever
// reads its rows later (SettleOwed in zud_command_context.h).
struct TTDSAnswerReader {
  std::atomic<TTDSCommandContext*> Context{nullptr};
};

// OnLinkError(error code, message, owner object): transport failures. The
// handler normally raises the error the user sees; when it returns, the read
// or write that failed returns normally.
using TTDSLinkErrorEvent = TMethod<void(int32_t, const String&, TObject*)>;

// Session events of the token stream (see zud_tokens.h).
// OnServerInfo(program name, "major.minor.build", major, minor).
using TTDSServerInfoEvent = TMethod<void(const String&, const String&, int32_t, int32_t)>;
// OnDatabaseChange and the like: (new value, old value).
using TTDSEnvChangeEvent = TMethod<void(const String&, const String&)>;
using TTDSCollationEvent = TMethod<void(const TBytes&, const TBytes&)>;
// OnInfoMessage(message, owner component, link): a message of class 10 or
// less, at once. OnServerMessages(messages, owner component, context): the
// errors of one pass of the token loop; the handler normally raises them.
using TTDSInfoMessageEvent = TMethod<void(const TTDSServerMessage&, TObject*, TTDSConnection*)>;
using TTDSServerMessagesEvent =
    TMethod<void(const std::vector<TTDSServerMessage>&, TObject*, TTDSCommandContext*)>;

inline uint16_t SwapWord(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
inline uint32_t SwapLongWord(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// TTDSPacketFrame: where a byte stream of packets (the raw link's, or one
// multiplexed session's) stands within a packet: the header bytes read so
// far, the payload bytes still to come and the packet's last-of-message
// flag. A read that fails part-way (a time limit that ran out) leaves its
// progress here, so that the reading goes on at the right byte.
struct TTDSPacketFrame {
  uint8_t Header[8] = {};
  int32_t HeaderGot = 0;
  int32_t PayloadLeft = 0;
  bool Last = false;
};

class TTDSConnection : public TObject {
  JVO_CLASS(TTDSConnection, TObject)
 public:
  TTDSConnection();
  ~TTDSConnection() override;
  TTDSConnection(const TTDSConnection&) = delete;
  TTDSConnection& operator=(const TTDSConnection&) = delete;

  // ReadRaw / WriteRaw: TCRVio::Read / Write on the transport; 0 without one.
  virtual int32_t ReadRaw(uint8_t* Buffer, int32_t Offset, int32_t Count);
  virtual int32_t WriteRaw(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // LinkRead / LinkWrite: every read and write of the link (the packet
  // framing of a raw link and the session multiplexer alike) goes through
  // these, where its failures are kept: on a link the client closed, or
  // whose reads or writes failed for good before, they raise that failure
  // without reaching the transport (see NoteFailure); a read of nothing or a
  // short write raises the transport's SocketException, kept when it lasts.
  // LinkRead gives the bytes read (1 or more), LinkWrite Count.
  int32_t LinkRead(uint8_t* Buffer, int32_t Offset, int32_t Count);
  int32_t LinkWrite(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Close: drops the transport (freeing it closes the socket).
  virtual void Close();
  // Connect: stores the link-error callback (required) and connects the
  // transport. The encrypt flag belongs to the protocol-specific link.
  virtual void Connect(bool Encrypt, TTDSLinkErrorEvent LinkError);
  virtual bool SupportsCancel() { return false; }

  void CreateTransport(const String& Host, int32_t Port, TIPVersion IPVersion);
  // SetTransport: takes over an existing transport (an in-memory one in the
  // tests); the previous one is freed.
  void SetTransport(std::unique_ptr<TCRVio> Transport);
  TCRVio* GetTransport() const { return FTransport.get(); }

  void SetCodePage(int32_t CodePage);
  int32_t GetCodePage() const { return FCodePage; }
  const Encoding* GetCharEncoding() const { return FCharEncoding; }
  // SetProtocolVersion: the option word major * 256 + minor (0x0500, 0x0700
  // .. 0x0704); anything else raises "Unknown protocol version %X".
  void SetProtocolVersion(uint16_t Word);
  void SetProtocolVersion(uint8_t Major, uint8_t Minor) { SetProtocolVersion(uint16_t(Major * 256 + (Minor & 0xFF))); }
  uint16_t GetProtocolVersion() const;
  uint32_t GetTdsVersion() const { return FTdsVersion; }
  void SetTdsVersion(uint32_t Value) { FTdsVersion = Value; }

  // SetPacketSize: 512..32767, else "Invalid packet size %d (allowed: 512
  // to 32767)".
  void SetPacketSize(int32_t Value);
  int32_t GetPacketSize() const { return FPacketSize.load(); }
  // The largest packet a received header may announce: PacketSize once the
  // login has completed, 32767 before.
  int32_t GetMaxReceivePacketSize() const {
    return FLoginComplete.load() ? FPacketSize.load() : TDS_MAX_PACKET_SIZE;
  }
  void SetLoginComplete(bool Value) { FLoginComplete.store(Value); }
  bool GetLoginComplete() const { return FLoginComplete.load(); }

  int32_t GetTimeout();
  void SetTimeout(int32_t Seconds);
  int32_t GetReceiveTimeout();
  void SetReceiveTimeout(int32_t Seconds);

  // Time limits (see the header comment); 0 seconds or less: no limit.
  // StartLoginClock: SpentMs of the limit are already used (the TCP connect).
  void StartLoginClock(int32_t Seconds, int64_t SpentMs = 0);
  void EndLoginClock();
  bool InLoginClock() const { return FLoginClock.load(); }
  void StartRequestClock(int32_t Seconds);
  // StartGraceClock: StartRequestClock for the wait for an attention's
  // acknowledgement, which gets its Seconds even past a deadline or a
  // statement's limit that runs (a deadline moves out to the grace's end).
  void StartGraceClock(int32_t Seconds);
  // CallEnd: the end of the running statement call's one limit
  // (TLinkStatementClock; steady-clock nanoseconds, 0: none). While it
  // runs, every clock started on the link (StartRequestClock, so the
  // waits of TLinkWaitClock and the request's own limit) gets no more
  // than what is left of it.
  int64_t CallEnd() const { return FCallEnd.load(std::memory_order_relaxed); }
  void SetCallEnd(int64_t SteadyNs) { FCallEnd.store(SteadyNs, std::memory_order_relaxed); }
  // ClockExpired: the running limit ran out (the read or write that found
  // it failed with the transport's EAGAIN).
  bool ClockExpired();
  // HasStaleInput: data of the server waits on a link that has no answer
  // outstanding (a raw link whose last response was read to its end).
  bool HasStaleInput();
  // InputWaiting: data of the server waits to be read (here: bytes on the
  // transport; a link with a session layer asks the session).
  virtual bool InputWaiting();
  // CheckPacketId: the id of the next packet of a raw link's message. Ids
  // are meant to count up by one within a message, and receivers may
  // ignore them: a server that does count is held to it from the second
  // packet of a message on (a repeated or lost packet then fails the read
  // with a protocol error), one that does not is left alone.
  void CheckPacketId(uint8_t Id, bool Last);
  // ResetPacketIds: the next packet read starts a message.
  void ResetPacketIds() {
    FPrevPacketId = -1;
    FPacketIdsCount = false;
  }

  // TRawFrame: where the raw link's byte stream stands within a packet (see
  // TTDSPacketFrame). Used by the one thread that receives at a time.
  using TRawFrame = TTDSPacketFrame;
  TRawFrame& RawFrame() { return FRawFrame; }
  // AttentionOutstanding: an attention went out and no request since; its
  // acknowledgement may follow the end of an answer.
  bool AttentionOutstanding() const { return FAttentionOutstanding.load(); }
  void SetAttentionOutstanding(bool Value) { FAttentionOutstanding.store(Value); }
  // RequestCut: the writing of the last request failed before its last
  // byte went out (the server stopped reading it, or the link broke):
  // nothing else, an attention included, can follow it on the link.
  // Cleared when the next request starts out (WriteTdsPackets).
  bool RequestCut() const { return FRequestCut.load(std::memory_order_relaxed); }
  void SetRequestCut(bool Value) { FRequestCut.store(Value, std::memory_order_relaxed); }
  // AckDue: an attention went out on the raw link and its acknowledgement
  // has not been read: the rest of the cancelled answer and the
  // acknowledgement may still come. It outlives the request and the command
  // that sent the attention (a close that stopped waiting for it), so the
  // next request reads up to it first (WriteTdsPackets).
  bool AckDue() const { return FAckDue.load(); }
  void SetAckDue(bool Value);
  // LimitAckWait: an attention went out; without a running limit the wait
  // for its acknowledgement gets kAckGraceSeconds, no more, so that a
  // close never hangs on a server that does not answer the cancel (the
  // acknowledgement is then left due). The limit goes with the
  // acknowledgement, or with the next clock started. True when it set one.
  bool LimitAckWait();

  // CloseAfter: the client gives the link up after the failure Reason (a
  // time-out without acknowledgement, a stream that no longer matches its
  // requests): the transport is dropped, and later reads and writes fail
  // with "The connection was closed by the client after an earlier
  // failure: Reason" rather than with a text that blames the server. On the
  // caller's thread.
  void CloseAfter(const String& Reason);
  // MarkBroken: a reader (on any thread) found the stream broken; the next
  // RaiseLinkError on the caller's thread closes the link after Reason.
  void MarkBroken(const String& Reason);
  // ClosedReason: the failure the client closed the link after ("" when it
  // did not).
  String ClosedReason();
  // NoteFailure: a read or write of the link failed for good (a reset, the
  // server's close, a session broken): the first such failure is kept,
  // and later reads and writes fail with it (Failure) instead of reaching
  // the socket, where they would only find a broken pipe. A time-out
  // (EAGAIN) is not one: its cancel follows. A new transport clears it.
  // A call after the one that met the failure is told so: later reads
  // and writes fail with "The connection was closed by the client after an
  // earlier failure: " and the failure's text (the code kept). A failure
  // of a write (Reads false: a broken pipe, a reset met by a write) stops
  // the writes only: what the server sent before it closed (its last
  // answer, an error that ended the session) is still read, until a read
  // fails as well (ReadsFailed).
  void NoteFailure(const String& Text, int32_t Code, bool Reads = true);
  bool Failure(String& Text, int32_t& Code);
  bool ReadsFailed() const { return FReadsFailed.load(); }
  // LastingFailure: the text every later read or write of a link that
  // failed for good (Failure) or that the client closed after a failure
  // (ClosedReason) fails with; false for a link that did neither.
  bool LastingFailure(String& Text);

  void Lock() { FLinkLock.Enter(); }
  void Unlock() { FLinkLock.Leave(); }
  bool IsMultipleActiveResultSets() const { return MultipleActiveResultSets; }
  bool IsConnectionFree() const { return MultipleActiveResultSets || FResponseReceived.load(); }
  // FinishResponse: completes the response the receive thread is still
  // reading; a SocketException goes to OnLinkError with a nil owner.
  void FinishResponse();

  TTDSReceiveController* GetReceiveController() const { return FReceiveController.get(); }
  // TakeSpareChunk / GiveSpareChunk: one packet-reader chunk
  // (zud_packet_reader.h) the link keeps for its commands' readers: a
  // reader that read a response to its end gives its chunk here and the
  // next reader to receive takes it, so that the link's commands that
  // finished reading hold no chunk and a request does not allocate one.
  // Give answers False when the link keeps one already (the caller frees
  // its own). Either thread; the link frees what it keeps as it goes.
  uint8_t* TakeSpareChunk() { return FSpareChunk.exchange(nullptr); }
  bool GiveSpareChunk(uint8_t* Chunk) {
    uint8_t* none = nullptr;
    return FSpareChunk.compare_exchange_strong(none, Chunk);
  }
  // The reader of the raw link's last answer (see TTDSAnswerReader).
  void SetAnswerReader(const std::shared_ptr<TTDSAnswerReader>& Reader) { FAnswerReader = Reader; }
  const std::shared_ptr<TTDSAnswerReader>& GetAnswerReader() const { return FAnswerReader; }
  // On a multiplexed link every context that sent a request on an SMP
  // session of it: the readers of answers that may be kept. Contexts of one link send
  // from threads of their own, so the list has a lock of its own (a leaf,
  // held only to change or copy it).
  void AddSmpAnswerReader(const std::shared_ptr<TTDSAnswerReader>& Reader);
  // CallsOneAtATime: the link's contexts are driven one call at a time (the
  // driver's connection, behind the exports' call lock): a request may then
  // read ahead the kept rest of another SMP session's context. Contexts driven
  // from threads of their own (false, the default) each settle only their own.
  bool CallsOneAtATime() const { return FCallsOneAtATime.load(std::memory_order_relaxed); }
  void SetCallsOneAtATime(bool Value) { FCallsOneAtATime.store(Value, std::memory_order_relaxed); }
  // SmpRestToApply: a context of SmpAnswerReaders has an answer not read
  // ahead for the server session (RestToApply): one received whole, or one still
  // arriving whose result sets the host no longer reads (no row waits).
  bool SmpRestToApply() const;
  std::vector<std::shared_ptr<TTDSAnswerReader>> SmpAnswerReaders() const {
    std::lock_guard<std::mutex> guard(FAnswerReadersLock);
    return FSmpAnswerReaders;
  }
  // The context that keeps the rest of a cancelled answer, in step, up to
  // the acknowledgement still due (TTDSCommandContext::LeaveAttention), so
  // that SettleCancel reads it through that context's token loop. When the
  // command of that context goes first, the link takes the context over
  // (AdoptCancelledRest) and frees it once the rest is read. Taking the
  // rest (TakeCancelledRest) forgets it and hands over the context the link
  // owned, if any; a closed link, or one given a new transport, keeps
  // neither.
  void SetCancelledRest(const std::shared_ptr<TTDSAnswerReader>& Reader);
  void AdoptCancelledRest(std::unique_ptr<TTDSCommandContext> Context);
  std::shared_ptr<TTDSAnswerReader> TakeCancelledRest(std::unique_ptr<TTDSCommandContext>& Adopted);
  bool GetResponseReceived() const { return FResponseReceived.load(); }
  void SetResponseReceived(bool Value) { FResponseReceived.store(Value); }

  // The session multiplexer (none until the first multiplexed request).
  TSMPManager* GetSMPManager() const { return FSMPManager.get(); }
  void SetSMPManager(std::unique_ptr<TSMPManager> Manager) { FSMPManager = std::move(Manager); }

  // RaiseLinkError: hands a transport failure to OnLinkError; without a
  // handler the exception is raised as it is.
  void RaiseLinkError(const SocketException& E, TObject* Owner);

  TTDSLinkErrorEvent OnLinkError;
  // The login record's multiple-active-result-sets flag.
  bool MultipleActiveResultSets = false;

  // Session state taken from the token stream.
  bool LoginAcknowledged = false;
  TTDSCollation ServerCollation;
  // SessionDatabase / SessionLanguage: the database and language the
  // server last announced for the session (the login's, then each USE and
  // SET LANGUAGE, and the return to the caller's database when a call that
  // ran USE ends); empty until it announced one.
  String SessionDatabase;
  String SessionLanguage;
  // KeepsOwnState: a request sent on the session may have left there what
  // a new login of the connection does not have (a SET option, a
  // #temporary object, a cursor, what a procedure did: StatementReach's
  // LeavesState; a transaction begun at another isolation level than the
  // connection's), so that a new login is another session in what a
  // statement sees. A login clears it, and nothing else does.
  bool KeepsOwnState = false;
  // SendingLoginSettings: the request going out sets what every login of
  // the connection sets (its set-up batch, an isolation level or quoted
  // identifier setting the connection keeps for its logins): it leaves
  // nothing a new login lacks.
  bool SendingLoginSettings = false;
  uint64_t TransactionDescriptor = 0;
  // SetTransactionHolder: none -> a holder, or a holder -> none; a second
  // holder never replaces the first. The link shares the holder, so a
  // transaction that goes first leaves nothing dangling.
  void SetTransactionHolder(const std::shared_ptr<TTDS7TransactionHolder>& Holder) {
    if (Holder == nullptr || TransactionHolder == nullptr) TransactionHolder = Holder;
  }
  const std::shared_ptr<TTDS7TransactionHolder>& GetTransactionHolder() const { return TransactionHolder; }
  // SetTransactionDescriptor: an announced descriptor (0: none), into the
  // holder when one is registered.
  void SetTransactionDescriptor(uint64_t Value) {
    if (TransactionHolder != nullptr) TransactionHolder->Descriptor = Value;
    else TransactionDescriptor = Value;
  }
  // TransactionBegun: the server announced a new transaction: its descriptor
  // goes into the registered holder (the link's own is cleared), or into the
  // link when no holder is registered.
  void TransactionBegun(uint64_t Value) {
    if (TransactionHolder != nullptr) {
      TransactionHolder->Descriptor = Value;
      TransactionHolder->Ended = teOpen;
      TransactionDescriptor = 0;
    } else {
      TransactionDescriptor = Value;
    }
  }
  // TransactionEnded: the server ended the transaction (commit, rollback,
  // defect, ended): no descriptor is left, the holder learns how it ended,
  // and the link forgets the holder so that the next transaction object to
  // start registers its own.
  void TransactionEnded(TServerTransactionEnd How) {
    TransactionDescriptor = 0;
    if (TransactionHolder != nullptr) {
      TransactionHolder->Descriptor = 0;
      TransactionHolder->Ended = How;
    }
    TransactionHolder.reset();
  }
  // ServerTransactionOpen: the server announced a transaction on this
  // session (BEGIN TRANSACTION in SQL or a begin request) and has not
  // announced its end.
  bool ServerTransactionOpen() const { return CurrentTransactionDescriptor() != 0; }
  // TransactionMayBeOpen: ServerTransactionOpen, or below 7.2 (where the
  // server announces no transaction) a transaction registered its holder.
  bool TransactionMayBeOpen() const {
    return ServerTransactionOpen() || (FTdsVersion < kTdsVersion72 && TransactionHolder != nullptr);
  }
  // ServerSessionEnded: the server session is gone (a fatal error ended
  // it, or a new login replaces it): what it had open was rolled back with
  // it.
  void ServerSessionEnded() {
    if (TransactionMayBeOpen())
      TransactionEnded(ServerTransactionOpen() || FTdsVersion >= kTdsVersion72 ? teSessionEnded : teSessionEndedUnseen);
    TransactionDescriptor = 0;
    TransactionHolder.reset();
  }
  // ServerSessionId: the server session the link carries (see
  // TTDSServerSession, whose Id it is): a number of the process's own, new
  // at every login on any link, so never
  // one that another login had; 0 before the first. What the server ties
  // to a session (a prepared statement's handle, a server cursor) is kept
  // with the id of the session that made it and is never used on another.
  // (The link keeps the Id of the session it logged in, which is the one it
  // carries for good: a later login is on another link or ends that one.)
  uint64_t ServerSessionId() const { return FServerSessionId.load(std::memory_order_relaxed); }
  void CarryServerSession(uint64_t Id) { FServerSessionId.store(Id, std::memory_order_relaxed); }
  // The server session object: the link's own until a connection shares
  // its own with it (SetServerSession, before the login).
  TTDSServerSession& ServerSession() const { return *FServerSession; }
  void SetServerSession(std::shared_ptr<TTDSServerSession> Session);
  // FatalEnd: an answer carried an error of class 20 or more, after which
  // the server ends the session (fsInTransaction: it had a transaction
  // open then). Set before the connection's error hook decides on a
  // reconnect; a login clears it.
  enum TFatalEnd : uint8_t { fsNone = 0, fsOutsideTransaction = 1, fsInTransaction = 2 };
  TFatalEnd FatalEnd = fsNone;
  // CurrentTransactionDescriptor: what a request's transaction header carries.
  uint64_t CurrentTransactionDescriptor() const {
    return TransactionHolder != nullptr ? TransactionHolder->Descriptor : TransactionDescriptor;
  }
  TTDSServerInfoEvent OnServerInfo;
  TTDSEnvChangeEvent OnDatabaseChange;
  TTDSEnvChangeEvent OnLanguageChange;
  TTDSEnvChangeEvent OnCharsetChange;
  TTDSEnvChangeEvent OnPacketSizeChange;
  TTDSCollationEvent OnCollation;
  TTDSInfoMessageEvent OnInfoMessage;
  TTDSServerMessagesEvent OnServerMessages;

 private:
  std::shared_ptr<TTDS7TransactionHolder> TransactionHolder;
  std::shared_ptr<TTDSAnswerReader> FAnswerReader;
  std::vector<std::shared_ptr<TTDSAnswerReader>> FSmpAnswerReaders;
  std::shared_ptr<TTDSAnswerReader> FCancelledRest;
  std::unique_ptr<TTDSCommandContext> FCancelledRestOwner;
  // Guards FSmpAnswerReaders, FCancelledRest and FCancelledRestOwner.
  mutable std::mutex FAnswerReadersLock;
  std::atomic<bool> FCallsOneAtATime{false};
  std::shared_ptr<TTDSServerSession> FServerSession;  // never null
  std::atomic<uint64_t> FServerSessionId{0};  // read by a cancel on another thread too
  TCriticalSection FLinkLock;
  TRawFrame FRawFrame;
  std::atomic<bool> FAttentionOutstanding{false};
  std::atomic<bool> FRequestCut{false};
  std::atomic<bool> FAckDue{false};
  std::atomic<bool> FAckGrace{false};  // the running limit is LimitAckWait's
  std::atomic<bool> FBroken{false};
  TCriticalSection FReasonLock;  // guards FClosedReason and FBrokenReason
  String FClosedReason;
  String FBrokenReason;
  String FFailureText;  // guarded by FReasonLock, as FFailureCode
  int32_t FFailureCode = 0;
  std::atomic<bool> FFailed{false};
  std::atomic<bool> FReadsFailed{false};
  std::unique_ptr<TTDSReceiveController> FReceiveController;
  std::atomic<uint8_t*> FSpareChunk{nullptr};  // see TakeSpareChunk
  std::unique_ptr<TCRVio> FTransport;
  std::unique_ptr<TSMPManager> FSMPManager;
  std::atomic<bool> FResponseReceived{true};
  std::atomic<int32_t> FPacketSize{4096};
  std::atomic<bool> FLoginComplete{false};
  std::atomic<bool> FLoginClock{false};
  std::atomic<int64_t> FCallEnd{0};
  // Read on whichever thread receives; atomic so that a new request on the
  // caller's thread may reset them.
  std::atomic<int32_t> FPrevPacketId{-1};   // of the message being read; -1 between messages
  std::atomic<bool> FPacketIdsCount{false};  // the message's ids have counted up so far
  int32_t FCodePage = 0;
  uint32_t FTdsVersion = kTdsVersion74;
  const Encoding* FCharEncoding = nullptr;
};

// TLinkWaitClock: a call that waits for what the link still owes before it
// can go on (the rest of another command's answer) waits under its own
// limit (Seconds; 0 or less: none), started when the wait starts, and the
// socket's receive limit likewise; when the wait returns, by its end or by
// a failure, the limits that were running before (those of the answer's
// own reader, which reads the rest when the wait gave up) are put back,
// what they had left unspent by the wait (within a statement's one limit,
// no more than what the wait left of that: see CallEnd). No later call
// reads under the clock of a call that has returned.
class TLinkWaitClock {
 public:
  TLinkWaitClock(TTDSConnection* Link, int32_t Seconds);
  ~TLinkWaitClock();
  TLinkWaitClock(const TLinkWaitClock&) = delete;
  TLinkWaitClock& operator=(const TLinkWaitClock&) = delete;

 private:
  TTDSConnection* FLink;
  TCRVio* FTransport;
  int64_t FBudget;
  int32_t FReceiveTimeout;
};

// TLinkCallDeadline: a call with one limit for the whole call (Seconds; 0
// or less: none) ends by it in wall time from here, every wait and read of
// the link included (the waits for another command's rest, the request,
// its answer): the transport's deadline is set to now + Seconds, or kept
// where one that ends sooner runs already. The deadline that ran before is
// put back at the scope's end, on the same transport only (a link closed
// or logged in again meanwhile has limits of its own).
class TLinkCallDeadline {
 public:
  TLinkCallDeadline(TTDSConnection* Link, int32_t Seconds);
  ~TLinkCallDeadline();
  TLinkCallDeadline(const TLinkCallDeadline&) = delete;
  TLinkCallDeadline& operator=(const TLinkCallDeadline&) = delete;

 private:
  TTDSConnection* FLink;
  TCRVio* FTransport;
  int64_t FSaved = 0;
};
// TLinkStatementClock: a statement's one limit (Seconds, its Command
// Timeout; 0 or less: none) over its whole call: the waits for what the
// link still owes another command (a kept rest, an answer still arriving,
// on a raw link or another SMP session) and its own request's limit share
// it, each getting what the ones before it left (see CallEnd). The limit
// of the answer itself stays the time it keeps the caller waiting, as
// StartRequestClock has it: rows that keep arriving are read on. Set by the
// outermost scope only; ended with it.
class TLinkStatementClock {
 public:
  TLinkStatementClock(TTDSConnection* Link, int32_t Seconds);
  ~TLinkStatementClock();
  TLinkStatementClock(const TLinkStatementClock&) = delete;
  TLinkStatementClock& operator=(const TLinkStatementClock&) = delete;

 private:
  TTDSConnection* FLink;
  bool FSet = false;
};
// SteadyNowNs: the steady clock's now, in nanoseconds since its epoch (the
// unit of a transport's deadline).
int64_t SteadyNowNs();

// WriteTdsPackets: sends the writer's message (8 reserved bytes, then the
// payload) as packets of at most PacketSize bytes; ResponseReceived := False.
// After the login, a request (not an attention) on a raw link first reads
// up to the acknowledgement of an earlier attention still due (AckDue),
// within the running time limit and at most kAckGraceSeconds; when it does
// not come the link is closed and the request fails with "The server did
// not acknowledge the cancel of an earlier request: ..." (the reason).
// Then, where server bytes still wait, it closes the link and fails with a
// protocol error.
// A short write raises SocketException with the transport's error.
void WriteTdsPackets(TTDSConnection* Link, uint8_t PacketType, uint8_t Status, TTDSPacketWriter* Writer,
                     int32_t SmpSessionId = -1);
inline constexpr int32_t kAckGraceSeconds = 5;
// SettleCancel: on a raw link whose earlier attention is still to be
// acknowledged (AckDue), the server's bytes are read up to the
// acknowledgement, within the running time limit and at least
// kAckGraceSeconds. The context that keeps the cancelled rest in step
// (SetCancelledRest) reads it through its token loop: rows and ordinary
// errors dropped, ENVCHANGE of every kind applied (a transaction begun,
// committed or rolled back, the database), an error of class 20 or more
// raised through OnServerMessages (which ends the session). Without one
// (the rest was not kept: its token's start was gone, its context freed
// or bound elsewhere) the bytes are skipped unread (SkipToAttentionAck).
// When the acknowledgement does not come the link is closed and the call
// fails with "The server did not acknowledge the cancel of an earlier
// request..." through OnLinkError. A step of SettleOwed
// (zud_command_context.h), the one wait for what the server still owes,
// and called by it alone: under the link lock, before a request is built
// and, for one built without it, before it goes out (WriteTdsPackets).
void SettleCancel(TTDSConnection* Link);
// ReadTdsPacketHeader: the next header; PayloadLength = length - 8. The raw
// link's progress is kept in its RawFrame, an SMP session's in SmpFrame (an
// SMP session read without one starts each header afresh). A length
// below 8 raises "Packet length N is shorter than the packet header (8
// bytes)", one above GetMaxReceivePacketSize "Packet size exceeds max packet
// length". Any failure sets ResponseReceived first.
// The end of an answer on a raw link (the last packet read to its end, after
// the login, no attention outstanding): server bytes already waiting behind
// it answer no request (a repeated or stray message), so the read fails with
// a protocol error and the link is marked broken (MarkBroken).
void ReadTdsPacketHeader(TTDSConnection* Link, uint8_t& PacketType, int32_t& PayloadLength, bool& Last,
                         int32_t SmpSessionId = -1, TTDSPacketFrame* SmpFrame = nullptr);
// ReadTdsBytes: exactly Count payload bytes (each read counted off the
// frame's PayloadLeft, as for the header); then ResponseReceived := Last.
void ReadTdsBytes(TTDSConnection* Link, uint8_t* Dest, int32_t Count, bool Last, int32_t SmpSessionId = -1,
                  TTDSPacketFrame* SmpFrame = nullptr);
// ReadLinkBytes: one read; 0 or less raises SocketException (the transport's
// error, or "Connection has been gracefully closed by server" with code -1;
// on a link the client closed, the failure it closed it after, or "The
// connection was closed by the client (Disconnect)").
int32_t ReadLinkBytes(TTDSConnection* Link, uint8_t* Dest, int32_t Offset, int32_t Count, int32_t SmpSessionId = -1);
// SkipToAttentionAck: after an attention on a raw link, the server's bytes
// read and dropped up to its acknowledgement: the rest of the packet being
// read when the caller stopped (RawFrame), then whole messages until one
// ends with a DONE token that carries the attention bit. Token boundaries
// do not matter, so a reader stopped inside a row or a long value resumes
// correctly. Fails like any read (the running time limit applies). Clears
// AckDue at the acknowledgement.
void SkipToAttentionAck(TTDSConnection* Link);
// The same on an SMP session: its packets, from where Frame says the
// SMP session's reading stopped. AckDue (the raw link's) is left alone.
void SkipToAttentionAck(TTDSConnection* Link, int32_t SmpSessionId, TTDSPacketFrame& Frame);

}  // namespace jvo
