// TTDSCommandContext: the per-command protocol engine. It owns the packet
// writer that builds the command's requests and the packet reader that
// receives their responses, keeps the state of the response being read
// (current token, result-set flags, row count, return status, collected
// server messages) and runs the loop that reads tokens and hands each to
// ProcessToken.
//
// Response loop: ProcessResponse reads tokens until ProcessToken asks to
// stop (a row waits, a result set was described or ended) or the response
// is used up. Rows stay in the reader until FetchRow reads them; a row that
// nobody fetched is read into Values (and dropped) before the loop moves on,
// so the stream never loses its place. Server errors (class 11 and above)
// are collected in Messages and handed to the link's OnServerMessages once
// per loop pass; informational messages go to OnInfoMessage at once.
//
// Response state: one atomic byte (TTDSResponseState) says where reading
// stands. Its position part is one of
//   Idle          no row waits and no ended result is pending: before a
//                 request, between tokens, after Reset
//   RowAvailable  a row token's id is read; its values wait in the reader
//   ResultEnded   a DONE ended a result and another follows; the next one
//                 is not read yet
// and two marks that hold at any position:
//   Received      the last packet of the response is in (the packet reader
//                 sets it, also on the link's receive thread; SendPacket
//                 clears it while the server has a request to answer)
//   Attention     an attention was sent and its acknowledgement (a DONE
//                 with the attention bit) is not read yet: the rest of the
//                 response is drained, not delivered (a cancel sets it from
//                 another thread)
// The response is done when Received and the reader holds no unread byte
// (ResponseDone). The tokens drive the position: a ROW makes a row
// available, a DONE that ends a result with more to follow ends it
// (HandleDone). Only the operations move it back:
//   NextRow      FetchRow: takes the waiting row, reads on to the next stop
//   NextResult   ProcessTokens: leaves an ended result, reads to the next
//                row, description or end
//   Skip         SkipResponse (the rest of the response dropped), Reset /
//                ResetAll (nothing waits), ReadToEnd, ForgetNextResult
//   Cancel       SendAttention, CancelResponse (attention and drain)
// Operation x state: FetchRow delivers only at RowAvailable (elsewhere it
// answers False and reads nothing); ProcessTokens at a waiting row drops the
// row first; SendAttention with an attention outstanding sends nothing.
//
// The end of the response: every response ends with a DONE or DONEPROC
// whose "more" bit is clear (an attention's acknowledgement is such a DONE
// too). From BeginResponse or ReadResponse until that DONE is read, a
// response whose last packet came (the end-of-message status, not a failure
// of the transport) and whose bytes are all read has lost the rest of its
// tokens: CheckResponseEnd raises "Broken packet, the response ended before
// its final DONE" once, instead of letting the rows read so far pass for a
// complete result. A response cut at a token boundary fails like one cut
// inside a token. The rest of such an answer may still come (a packet that
// claimed the end of the message in the middle of it), so the link is
// closed with that failure, as after any token the reader could not follow
// (NoteReadFailure): read again, it would give the next request the rest of
// this one's answer. An outstanding attention is no such failure.
//
// Every byte of an answer goes through the token loop, whether the caller
// reads the results, passes over them (SkipResponse) or cancels
// (CancelResponse), or a time limit ran out (AbandonResponse, which reads
// the token it stopped in again from its start; it skips packets unread
// only where that start is no longer held). So ENVCHANGE, DONE and the
// errors of a result nobody reads reach the link as those of one read.
//
// What the current result has shown (a description, rows, rows since the
// last DONE, a description whose end is still due) is not a state of the
// reading but the input of the DONE handling and of HasResultSet: it is kept
// beside the state and written by the same token steps (ApplyColMetadata,
// ApplyRow, HandleDone) and by the operations that leave a result.
//
// The token dispatch and the type-information callbacks answer ZUD 7 (see
// zud_tokens.h): ProcessToken, ReadCollation, ReadTypeInfoExtra,
// ReadColumnValue and IsSelectCount are virtual so a derived context may
// replace them.
//
// Threads: every operation runs on the caller's thread (or on the
// background fetch worker, which holds the command's lock while it reads);
// the link's receive thread only fills the reader and sets Received, and a
// cancel may send the attention from another thread. ContextLock makes
// FetchRow and such a cancel exclusive. The link's own ResponseReceived
// stays the link's: other commands read it without a lock to learn whether
// the link is free, and on a MARS link it is shared by every session, so it
// cannot be one context's state (SendPacket copies it into Received).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "access/param_desc.h"
#include "rtl/classinfo.h"
#include "rtl/method.h"
#include "rtl/sync.h"
#include "rtl/variant.h"
#include "zud/zud_data_types.h"
#include "zud/zud_packet_reader.h"
#include "zud/zud_packet_writer.h"
#include "zud/zud_values.h"
#include "zud/zud_wire.h"

namespace jvo {

class TBlob;
class TTDSConnection;
struct TTDSAnswerReader;
struct TTDSPacketFrame;

// TTDSServerMessage: one ERROR or INFO token.
struct TTDSServerMessage {
  int32_t Number = 0;
  int32_t LineNumber = 0;
  uint8_t State = 0;
  uint8_t Class = 0;
  String Message;
  String Server;
  String ProcName;
};

// TTDSFieldInfo: one column or parameter description. The value-type part
// (TdsFieldType after the length selected a fixed type, Desc: the type
// table row of the type as announced, Size, Precision, Scale, Collation) is
// what the value readers take.
struct TTDSFieldInfo : TTDSValueType {
  String Name;
  String BaseColumnName;
  uint16_t Ordinal = 0;
  uint8_t TableNumber = 0;
  String TableName;
  uint32_t UserType = 0;
  uint16_t Flags = 0;
  bool IsHidden = false;
  bool IsKey = false;
  bool IsExpression = false;
  bool IsTimestamp = false;
  bool InOrderBy = false;
  String UdtInfo[4];  // database, schema, type name, assembly-qualified name
  String XmlInfo[3];  // database, owning schema, schema collection

  // ==: every attribute (a column described again the same way is equal);
  // a member added above is compared there too.
  bool operator==(const TTDSFieldInfo& Other) const;
};

// TTDSParamInfo: one request parameter; Key1 and Key2 identify it to the
// command layer's callbacks.
struct TTDSParamInfo;
// TTDSParamRowWriter: writes the rows of a table-valued parameter (Key1,
// the writer, the parameter).
using TTDSParamRowWriter = TMethod<void(int32_t, TTDSPacketWriter*, const TTDSParamInfo&)>;

struct TTDSParamInfo {
  String Name;
  int32_t Key1 = 0;
  int32_t Key2 = 0;
  TParamDirection Direction = pdUnknown;
  int32_t Size = 0;
  // Request-building part (zud_params.h): declared scale (fractional-second
  // digits of TIME, DATETIME2 and DATETIMEOFFSET), whether a value is bound,
  // whether the parameter is left out, the ZUD type and user type it is
  // sent as, its RPC status flags, the length mode (2: a variable-length
  // type carries its maximum length) and the row writer of a table value.
  int32_t Scale = 0;
  bool Bound = false;
  bool Skip = false;
  uint8_t TdsFieldType = 0;
  uint32_t UserType = 0;
  uint8_t Status = 0;
  uint8_t LengthMode = 0;
  TTDSParamRowWriter RowWriter{};
  // TableTypeName: the table type of a TABLETYPE parameter, declared as
  // "[schema].[name] READONLY".
  String TableTypeName{};
};

// TTDSRowSink: takes the values of a row one by one as the row reader frames
// them, so a caller can store each straight into its record without a copy
// in between. Data holds Size bytes (nullptr for NULL) and is valid only
// during the call: it may lie in the packet reader's buffer. A sink does not
// read from the context's reader (the row reader keeps its place in it).
class TTDSRowSink {
 public:
  virtual void PutValue(size_t Column, bool IsNull, const uint8_t* Data, size_t Size) = 0;
  // PieceTarget: for a column of long values in partially length-prefixed
  // form, the target that takes the next value's bytes as they arrive (the
  // value then does not come through PutValue), or nullptr.
  virtual TTDSPieceTarget* PieceTarget(size_t) { return nullptr; }

 protected:
  ~TTDSRowSink() = default;
};

using TTDSParamIsNullEvent = TMethod<void(int32_t, int32_t, bool)>;
using TTDSParamValueEvent = TMethod<void(int32_t, int32_t, const Variant&)>;
// TTDSParamBaseTypeEvent: the base type of the sql_variant value that item
// Key2 of parameter Key1 received ("money", "datetime2(7)"), empty for NULL.
using TTDSParamBaseTypeEvent = TMethod<void(int32_t, int32_t, const String&)>;
// TTDSGetParamValueEvent: the address of the value of item Key2 of
// parameter Key1 (a shared null Variant for a null item); never nil.
using TTDSGetParamValueEvent = TMethod<const Variant*(int32_t, int32_t)>;
// TTDSGetParamBlobEvent: the blob that item Key2 of parameter Key1 holds
// (for a parameter of a blob type one is made when it holds none), or nil.
using TTDSGetParamBlobEvent = TMethod<TBlob*(int32_t, int32_t)>;

// TTDSResponseState: the bits of the response state (see above); the
// position is the low two bits.
namespace TTDSResponseState {
constexpr uint8_t Idle = 0;
constexpr uint8_t RowAvailable = 1;
constexpr uint8_t ResultEnded = 2;
constexpr uint8_t PositionMask = 3;
constexpr uint8_t Received = 0x40;
constexpr uint8_t Attention = 0x80;
}  // namespace TTDSResponseState

// TTDSDoneToken: a DONE, DONEPROC or DONEINPROC as read from the stream.
struct TTDSDoneToken {
  uint16_t Status = 0;
  uint16_t CurrentCommand = 0;
  int64_t RowCount = 0;
};

class TTDSCommandContext : public TObject {
  JVO_CLASS(TTDSCommandContext, TObject)
 public:
  explicit TTDSCommandContext(TTDSConnection* Link = nullptr);
  ~TTDSCommandContext() override;
  TTDSCommandContext(const TTDSCommandContext&) = delete;
  TTDSCommandContext& operator=(const TTDSCommandContext&) = delete;

  // NewPacketWriter: the writer class of this context (a ZUD 7 context
  // answers a TTDS7PacketWriter). The writer is made on first use, so a
  // derived override is reached.
  virtual std::unique_ptr<TTDSPacketWriter> NewPacketWriter() const { return std::make_unique<TTDSPacketWriter>(); }

  // SendPacket: sends the writer's message; a SocketException goes to the
  // link's OnLinkError with Component as owner. ResponseComplete then
  // follows the link's ResponseReceived.
  virtual void SendPacket(uint8_t PacketType, uint8_t Status);
  // ReadPacketHeader / ReadPacketData: the next header / exactly Count
  // payload bytes of this context's session; a failure sets
  // ResponseComplete and is raised again.
  virtual void ReadPacketHeader(int32_t& Length, bool& Last);
  virtual void ReadPacketData(uint8_t* Dest, int32_t Count, bool Last);
  // PacketFrame: where the stream ReadPacketHeader and ReadPacketData read
  // stands within a packet (the raw link's RawFrame, or the frame of a
  // multiplexed session); nullptr where none is kept, and a read that
  // fails part-way then cannot be followed.
  virtual TTDSPacketFrame* PacketFrame();
  // SkipToAcknowledgement: after an attention, the stream skipped packet by
  // packet from where PacketFrame stands to the acknowledgement
  // (SkipToAttentionAck; here the raw link's).
  virtual void SkipToAcknowledgement();
  // GetPacketStatus: the status byte of an attention packet.
  virtual uint8_t GetPacketStatus() { return 0; }

  // ProcessToken: handles CurrentToken (its id already read); sets stop
  // when a row waits or a result set was described or ended. Unknown ids
  // raise "Unknown token %X". A ROW or NBCROW right after a row that
  // FetchHeldRow read is taken by it (ApplyRow) without this call.
  virtual void ProcessToken(bool& Stop);
  // ReadTypeInfo: the length part of a type information after the type id
  // (TdsFieldType and Desc set) into Type: Size, Precision, Scale,
  // Collation; a nullable type whose length selects a fixed type gets that
  // type. The names of a UDT's or an XML schema's information go into Field
  // (Type's own description), or are passed over without one. Raises
  // "Unacceptable length %d" and "Type %d not defined yet".
  virtual void ReadTypeInfo(TTDSValueType& Type, TTDSFieldInfo* Field);
  // ReadTypeInfoExtra: UDT (from 7.2) and XML information.
  virtual void ReadTypeInfoExtra(TTDSValueType& Type, TTDSFieldInfo* Field);
  // ReadCollation: 5 bytes from 7.1 on.
  virtual void ReadCollation(TTDSValueType& Type);
  // ReadColumnValue: one value of Field from the stream (skip: past it).
  virtual void ReadColumnValue(const TTDSFieldInfo& Field, TTDSColumnValue& Value, bool Skip);
  // IsSelectCount: current command 0xC1 (SELECT) with the count bit.
  virtual bool IsSelectCount(uint16_t Status, uint16_t CurrentCommand);
  // DeliverOutputValue: an output parameter's value through OnParamIsNull /
  // OnParamValue. A long value (TEXT, NTEXT, IMAGE, XML and the (MAX)
  // types) goes into the blob OnGetParamBlob answers (WriteTextBlob); a
  // TEXT value without one into a new 8-bit blob handed over through
  // OnParamValue; any other long value, and every value without
  // OnGetParamBlob, as a Variant (OutputValueToVariant; TEXT as 8-bit text).
  virtual void DeliverOutputValue(const TTDSParamInfo& Param, const TTDSFieldInfo& Field,
                                  const TTDSColumnValue& Value);

  // SendAttention: one 8-byte attention packet per request (none while an
  // attention is outstanding).
  void SendAttention();
  // CancelOnTheWayOut: a host thread cancelled (pthread_cancel) inside a
  // read of this context's answer sends the attention of an answer the
  // server is still sending (never twice, never on a lost stream) before the
  // link is given up, and goes on without its acknowledgement: the statement
  // stops on the server then, not when the server next finds the link gone.
  void CancelOnTheWayOut() noexcept;
  // CancelResponse: the response so far dropped, an attention sent and the
  // stream read (rows and errors dropped) to its acknowledgement; then
  // nothing waits (ResetAll).
  void CancelResponse();
  // AbandonResponse: after a time limit ran out: an attention sent and the
  // stream read to its acknowledgement. The token the reader stood in when
  // the time ran out is read again from its start (FBoundaryAt), what came
  // of a packet cut short being kept by the packet reader, and what the
  // server sends up to the acknowledgement is read through the token loop
  // as SkipResponse reads it, so that the session's tokens the server
  // flushed (a transaction begun or ended) reach the link. A token whose
  // start the reader no longer holds (a row or value longer than its
  // chunks) is framed on from its cut point (FinishCutToken). Only a stream
  // already lost, or an attention already out on a raw link, is skipped
  // packet by packet to the acknowledgement (SkipToAttentionAck; an
  // attention already out is not sent again). A multiplexed session is
  // followed the same way, on its own packets (its frame and the session
  // layer keep what came of a packet cut short; SkipToAcknowledgement where
  // it cannot be followed), and an attention already out on it is read on
  // to its acknowledgement through the token loop; other sessions' data
  // stays queued with them. A context without a packet frame goes through
  // CancelResponse.
  void AbandonResponse();
  // LeaveAttention: the command stops reading a cancelled response whose
  // acknowledgement has not come (a time limit ran out): the link keeps the
  // acknowledgement due (AckDue) and reads up to it before its next request
  // (SettleCancel); nothing of the response is read by the command any more
  // and nothing waits (ResetAll). Where the reader can follow the rest (on
  // a raw link, its place back at the start of the token it stood in, what
  // came of a packet cut short kept: see AbandonResponse) it keeps it, with
  // the columns rows of the rest are framed by, and the link names this
  // context for it (SetCancelledRest); otherwise the reader is cleared and
  // the link skips the rest unread.
  void LeaveAttention();
  // KeepsCancelledRest: LeaveAttention kept the rest for the link, and no
  // reading of it nor new answer came since.
  bool KeepsCancelledRest() const { return FRestKept; }
  // ReadCancelledRest: the rest LeaveAttention kept is read to the
  // acknowledgement through the token loop, as AbandonResponse reads it:
  // rows, output values and errors of the rest dropped, ENVCHANGE applied,
  // an error of class 20 or more raised (OnServerMessages); a failure of
  // the link raised. False, with nothing read, when no such rest is kept
  // (or the link no longer waits for the acknowledgement). Called by
  // SettleCancel, under the link lock, with its time limits.
  bool ReadCancelledRest();
  // ReadingCancelledRest: ReadCancelledRest is at work: output values are
  // read past, for nobody.
  bool ReadingCancelledRest() const { return FReadingRest; }
  // ForgetOwner: the object that owns the context goes and the link takes
  // the context over (TTDSConnection::AdoptCancelledRest): nothing of that
  // owner is reached from it any more (Component, the parameter events).
  void ForgetOwner();
  // BeginResponse: after a request; reads up to the first row or the end.
  void BeginResponse();
  // ReadResponse: the whole response read on the caller's thread, then one
  // pass of the token loop. With Bound 0 or more the answer is one that a
  // server keeps small (a login's, a transaction request's, named by
  // What): past Bound bytes on the wire, headers included, nothing of it is
  // kept further, the link is closed and the call fails with "The server's
  // answer to <What> came to more than N bytes ...".
  void ReadResponse(int64_t Bound = -1, const char16_t* What = nullptr);
  // BeginExecutorRead: a non-blocking execution's executor starts on the
  // response (BeginResponse and ReadResponse left it unread): the reader
  // cleared, its position the response's first token, so that a time-out
  // met while the response arrives reads what came through the token loop
  // (AbandonResponse).
  void BeginExecutorRead();
  void ProcessResponse();
  void ProcessTokens();
  void ProcessUntilComplete();
  // FetchRow: reads the waiting row into Values (one entry per column);
  // False when no row waits.
  bool FetchRow(std::vector<TTDSColumnValue>& Values, bool Skip = false);
  // FetchRow: the waiting row's values handed to Sink in column order (the
  // same framing, checks and errors); False when no row waits.
  bool FetchRow(TTDSRowSink& Sink);
  // PassOverRows: the rows of the result being read that wait from here on
  // are passed over in the token loop (read past, as FetchRow with Skip
  // reads them, without a pass of the loop and a lock of its own each), up
  // to the result's end or the next stop that is no row; an error met on
  // the way is raised as FetchRow raises it. Nothing happens when no row
  // waits.
  void PassOverRows();
  // FetchHeldRow: FetchRow for a caller that holds ContextLock over many rows
  // (it lets LockWaiters in between rows, see YieldToLockWaiters).
  bool FetchHeldRow(TTDSRowSink& Sink);
  // FetchHeldRowTo: the same for a sink of a type known to the caller, whose
  // PutValue and PieceTarget are then called directly (zud_row_reader.h).
  template <class TSink>
  bool FetchHeldRowTo(TSink& Sink);
  // SkipResponse: the rest of the response, received or not, is passed
  // over: every token is read (rows and results dropped, output values and
  // informational messages delivered as when read), so that what it says
  // about the session reaches the link as it does when the host reads it
  // all: a transaction begun, committed or rolled back, the database, the
  // end of an attention. Server errors of the rest are dropped, except one
  // of class 20 or more, which ends the session: the rest read, those go to
  // OnServerMessages (which raises them). After an attention the caller
  // reads on to its acknowledgement (a message of its own) through the
  // token loop. On a stream already lost (StreamLost) nothing is read.
  void SkipResponse();
  // Reset: nothing waits for a fetch and the columns are gone; an ended
  // result stays pending. ResetAll: no result is pending either.
  void Reset();
  void ResetAll();
  // ForgetNextResult: an ended result no longer leads to another (the link
  // that would carry it is gone).
  void ForgetNextResult();
  // A held failure: the error of a statement that failed after it described
  // its result set (SQL Server sends the description, then the error of the
  // first row it could not make, then the statement's DONE). The result set
  // is a result of its own, with the rows that came before the error (none
  // or some), and the failure is the next result: its messages are kept
  // (with StatementResults; never one that ends the session) and the
  // position is ResultEnded, also when the response is read to its end.
  // The step to the next result (ProcessTokens, ReadToEnd,
  // ProcessUntilComplete) raises it first, as does the reader of the rows
  // when it passes the last one (RaiseHeldFailure). Skipping the rest of the
  // response, ResetAll and ForgetNextResult drop it with the rest.
  bool FailureHeld() const { return !FHeldMessages.empty(); }
  // RaiseHeldFailure: the held messages go to the link as a loop pass's
  // would (OnServerMessages raises them); the position is ResultEnded when
  // more of the response is to be read, Idle otherwise. Nothing happens
  // when no failure is held.
  void RaiseHeldFailure();
  // ReadToEnd: every token of the response read; nothing waits after it.
  void ReadToEnd();
  // CheckResponseEnd: raises "Broken packet, the response ended before its
  // final DONE" when the response was received to its last packet and read
  // to its last byte before the DONE that ends it (see above), unless an
  // attention is outstanding or a row's id was the last byte (that row's
  // read fails). It raises once per response and leaves no result of it
  // behind (nothing described, no next result); elsewhere it does nothing.
  void CheckResponseEnd();
  // NoteReadFailure: called inside a handler (catch) of a failure met while
  // tokens were read. A failure of the stream itself (a token, length or
  // value the reader could not follow, bytes that ended too soon, a row a
  // sink gave up on half-way) leaves the reader's place unknown: the link
  // can never be read in step again, so it is closed with that failure as
  // the reason (later requests fail with it), and nothing of the response
  // waits (StreamLost). Server errors, link failures and aborts leave the
  // stream where it was.
  void NoteReadFailure();
  // ApplyKeptRest: the rest of the response (received in whole first) is
  // read ahead for what it says about the session, which the link takes at
  // once: ENVCHANGE of every kind (a transaction begun, committed or rolled
  // back, the database, the packet size), and errors of class 20 or more,
  // which go to OnServerMessages (the session is over). Nothing else of it
  // is taken: the command's reader stays where it was, its rows and results
  // readable as before, and reading them later does not apply those tokens
  // again (nor raise such an error again: the first call that met it did).
  // Called before another request leaves on the link (SettleOwed). A
  // rest the reader cannot follow loses the stream (NoteReadFailure) and
  // fails the call; an attention outstanding is left to its own reading.
  // Without Receive, only a response received whole is read ahead.
  // A wait for the rest that runs out (the time limit) applies what has
  // arrived of it first (ApplyArrivedRest) and then fails.
  // Bound 0 or more (with Receive): the answer is received only until the
  // reader holds Bound bytes it has not read; when it has not ended by
  // then, what has arrived is applied (ApplyArrivedRest) and the answer
  // stays with its reader, still arriving.
  void ApplyKeptRest(bool Receive = true, int64_t Bound = -1);
  // ApplyArrivedRest: what ApplyKeptRest does, for the whole tokens of the
  // rest that have arrived, waiting for nothing: an answer still arriving
  // says what it has said so far (a transaction begun, the database), and
  // the reader does not apply those tokens again. Errors of class 20 or
  // more are left for the whole rest's reading.
  void ApplyArrivedRest();
  // RestToApply: ApplyKeptRest would read something ahead (with Receive an
  // answer still arriving counts); without the context's lock, so that a
  // request after an answer read to its end pays for nothing more.
  bool RestToApply(bool Receive);
  // SessionApplied: the token that starts at stream position Position was
  // applied ahead by ApplyKeptRest.
  bool SessionApplied(int64_t Position) const {
    return Position < FSessionAppliedTo || Position < ArrivedAppliedTo();
  }
  // AnswerReaderName: the name the raw link keeps of this context as the
  // reader of its last answer (see TTDSAnswerReader).
  const std::shared_ptr<TTDSAnswerReader>& AnswerReaderName() const { return FAnswerName; }
  // RequestSent: a new request of this context went out on a session of a
  // multiplexed link (the raw link's SendPacket does the same itself): its
  // answer is new, nothing of it was read ahead, and the link knows this
  // context as a reader of its sessions' answers.
  void RequestSent();
  // StreamLost: the response's stream was lost (see NoteReadFailure); a
  // new request clears it.
  bool StreamLost() const { return FStreamLost; }
  // RestKeepsSession: the answer being read is that of one SELECT of the
  // host's: what comes of it after its first row cannot change the session
  // (no transaction begun or ended, no database, language or SET option;
  // a transaction that the SELECT itself begins is announced before its
  // rows). NextRequestKeepsSession: what the command says of its next
  // request; the request takes it over as it goes out and clears it, so
  // that any other request (the library's own, a procedure) counts as one
  // that may change the session.
  bool RestKeepsSession() const { return FRestKeepsSession; }
  bool NextRequestKeepsSession = false;
  // ResponseCut: the response was lost before its final DONE (its stream
  // lost by whichever call read it: the command's own, or another call
  // that read the rest ahead or waited for it): its results did not end,
  // however much of it was read. A new request clears it.
  bool ResponseCut() const { return FResponseCut; }
  // CutInResult: the cut fell inside the result being read (its rows had
  // not ended).
  bool CutInResult() const { return FResponseCut && FCutInResult; }
  // TokenWhole: the token being handled was read to its end; what its
  // handling raises from here on (an output value for a parameter the
  // request did not send, one the host's parameter refuses) is no failure
  // of the stream.
  void TokenWhole() { FTokenWhole = true; }

  // NoteCutColumn: column Column of the row being read starts at the
  // cursor, with a value that may not lie whole in the reader (Bitmap: the
  // row's null bitmap, nullptr for a ROW): the row can be framed on from
  // here if a time limit cuts it (AbandonResponse). NoteCutValue: the same
  // for the value of Field, the last of its token (a returned value).
  void NoteCutColumn(size_t Column, const uint8_t* Bitmap) {
    if (!FCutNoted) BeginCutNotes(Bitmap);
    FCutColumn = Column;
    FCutChunks = false;
    CutAt(FReader->GetPosition());
  }
  void NoteCutValue(const TTDSFieldInfo& Field);
  // NoteCutTokenEnd: the rest of the token up to End is passed over.
  void NoteCutTokenEnd(int64_t End) {
    FCutNoted = true;
    FCutFields = nullptr;
    CutAt(End);
  }
  // The value readers' marks (TTDSValueSource::ChunksFollow, BytesFollow)
  // move the cut point of a noted token on.
  void NoteCutChunks() {
    if (!FCutNoted) return;
    FCutChunks = true;
    CutAt(FReader->GetPosition());
  }
  void NoteCutBytes(size_t Count, bool Chunk) {
    if (!FCutNoted) return;
    if (!Chunk) {
      ++FCutColumn;
      FCutChunks = false;
    }
    CutAt(FReader->GetPosition() + int64_t(Count));
  }

  // Token bodies (the id, and for ERROR/INFO the length, already read).
  void ReadRowToken(std::vector<TTDSColumnValue>& Values, bool Skip);
  void ReadRowToken(TTDSRowSink& Sink);
  template <class TSink>
  void ReadRowTokenTo(TSink& Sink);
  void ReadErrorInfoToken();
  // KeepMessage: into Messages while the bounds allow, else counted in
  // DroppedMessages.
  void KeepMessage(TTDSServerMessage&& Message);
  // The token steps: what a reader parsed applied to the state.
  // ApplyColMetadata: Count as announced (TDS_NO_METADATA: none follows)
  // and the descriptions read. ApplyRow: a row token's id was read.
  // ApplyDone: a DONE of any kind (HandleDone does the result handling).
  void ApplyColMetadata(uint16_t Count, std::vector<TTDSFieldInfo>&& NewColumns);
  void ApplyRow();
  void ApplyDone(const TTDSDoneToken& Done);
  void HandleDone(uint16_t Status, uint16_t CurrentCommand, int64_t RowCount);
  void DeliverReturnStatus();
  void ClearMessages() {
    Messages.clear();
    DroppedMessages = 0;
    FKeptMessageUnits = 0;
    FStatementFailed = false;
  }
  // PrepareRowReading: picks the columns the row reader frames itself;
  // runs again whenever Columns change (COLMETADATA calls it).
  void PrepareRowReading();

  // The protocol version of the link (7.4 without a link).
  uint32_t TdsVersion() const;

  TTDSConnection* GetLink() const { return FLink; }
  // SetLink also notes the server session the link carries
  // (TTDSConnection::ServerSessionId): ServerSessionOf says which one the
  // context's state belongs to.
  virtual void SetLink(TTDSConnection* Link);
  uint64_t ServerSessionOf() const { return FServerSession; }
  TTDSPacketReader* GetReader() { return FReader.get(); }
  TTDSPacketWriter* GetWriter();
  // The state (see above) and what follows from it.
  uint8_t State() const { return FState.load(); }
  uint8_t Position() const { return State() & TTDSResponseState::PositionMask; }
  bool RowAvailable() const { return Position() == TTDSResponseState::RowAvailable; }
  bool ResultEnded() const { return Position() == TTDSResponseState::ResultEnded; }
  bool AttentionSent() const { return (State() & TTDSResponseState::Attention) != 0; }
  bool GetResponseComplete() const { return (State() & TTDSResponseState::Received) != 0; }
  void SetResponseComplete(bool Value) { SetMark(TTDSResponseState::Received, Value); }
  // ResponseDone: every byte of the response received and read, or the
  // rest left to the link (KeepsCancelledRest).
  bool ResponseDone() const;
  // What the current result has shown (see above).
  bool SelectDone() const { return FSelectDone; }
  bool RowsSeen() const { return FRowsSeen; }
  bool MoreResults() const { return FMoreResults; }
  // The reader as a byte source for the value codecs.
  TTDSValueSource& Source() { return *FSource; }

  // The command's owner component, passed to the link callbacks.
  TObject* Component = nullptr;
  // Atomic: a cancel may send an attention from another thread while the
  // response is parsed.
  std::atomic<uint8_t> LastSentType{0};
  std::atomic<uint8_t> LastReceivedType{0};

  // Messages: the server messages one loop pass collected (see
  // ReadErrorInfoToken), the first of them kept in full: at most
  // kMaxKeptMessages, whose texts, server and procedure names hold at most
  // kMaxKeptMessageUnits UTF-16 units together. A server can send any
  // number of them in one response; those past the bounds are read and
  // counted in DroppedMessages, not kept. The first one always fits (a
  // token holds at most 65,535 bytes).
  static constexpr size_t kMaxKeptMessages = 1000;
  static constexpr size_t kMaxKeptMessageUnits = size_t{1} << 20;
  std::vector<TTDSServerMessage> Messages;
  int64_t DroppedMessages = 0;
  TCriticalSection ContextLock;
  // LockWaiters: threads about to wait for ContextLock (a cancel; TWaitLock).
  // A reader that holds the lock over many rows lets them in between rows
  // (YieldToLockWaiters), so a cancel waits for one row, as with a lock per
  // row.
  std::atomic<int> LockWaiters{0};
  class TWaitLock {
   public:
    explicit TWaitLock(TTDSCommandContext& Context) : FContext(Context) {
      FContext.LockWaiters.fetch_add(1, std::memory_order_relaxed);
      FContext.ContextLock.Enter();
      FContext.LockWaiters.fetch_sub(1, std::memory_order_release);
    }
    ~TWaitLock() { FContext.ContextLock.Leave(); }
    TWaitLock(const TWaitLock&) = delete;
    TWaitLock& operator=(const TWaitLock&) = delete;

   private:
    TTDSCommandContext& FContext;
  };
  // YieldToLockWaiters: for a caller that took ContextLock once (not inside
  // another hold of it), between rows: when a thread waits for the lock, the
  // lock is left to that thread and taken again after it.
  void YieldToLockWaiters() {
    if (LockWaiters.load(std::memory_order_relaxed) == 0) return;
    ContextLock.Leave();
    while (LockWaiters.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    ContextLock.Enter();
  }
  String SQL;
  std::vector<TTDSColumnValue> Values;
  const TTDSTypeTable* TypeTable = &Tds7TypeTable();
  bool CharConversion = true;
  uint16_t DoneStatus = 0;
  uint8_t CurrentToken = 0;
  int64_t RowsAffected = -1;  // -1: the server gave no count (a DONE without its count bit)
  // SelectCount: the count a SELECT's DONE (or DONEINPROC) gave the result
  // set being read, the rows the server sent; -1 until one does (none
  // under SET NOCOUNT ON). A new column description clears it.
  int64_t SelectCount = -1;
  // StatementResults: every statement of a batch ends a result of its own:
  // a DONE that gives a count, or that follows a server error, stops the
  // response (ResultEnded when more follows), so that each statement's
  // count and each error reach the caller in their order and the rest of
  // the response stays in place after an error.
  bool StatementResults = false;
  // HostStatements: the request runs the host's statement text: a batch,
  // the text inside sp_executesql or sp_execute, or an EXEC text sent as
  // the procedure's call. StatementResults then holds for the counts of
  // DONEINPROC (the statements of sp_executesql, sp_execute and of every
  // procedure the text runs) as for the DONE of a batch, whichever way the
  // text went. A procedure called by name (a stored-procedure command) keeps
  // its own counts to itself; its failed statements are results all the same.
  bool HostStatements = false;
  uint32_t ReturnStatus = 0;
  bool NonBlocking = false;
  bool RequestResultSet = false;
  bool MultipleConnections = false;
  TTDSParamIsNullEvent OnParamIsNull;
  TTDSParamValueEvent OnParamValue;
  TTDSParamBaseTypeEvent OnParamBaseType;
  TTDSGetParamValueEvent OnGetParamValue;
  TTDSGetParamBlobEvent OnGetParamBlob;
  // The request goes as a SQL batch (result parameters are then sent too).
  bool SentAsBatch = false;
  std::vector<TTDSFieldInfo> Columns;
  std::vector<String> TableNames;
  std::vector<TTDSParamInfo> ParamRefs;
  // TEncodedText: an 8-bit text value of the request being built, in the
  // forms it goes in (EncodedText, WideText in zud_params.h): the UTF-8
  // text they were made of; the encoding its Bytes were made in (nil: none
  // made) and whether that code page holds the text (with Partial, Holds
  // False was found before the end and Bytes are not whole); its UTF-16
  // units (when HasWide). EncodedTexts: by the address of the value;
  // emptied as the parameters are bound for a request and once a request
  // is sent, so that a text is converted once a request and held only while
  // the request is built.
  struct TEncodedText {
    std::string Text;
    const void* Encoding = nullptr;
    TBytes Bytes;
    bool Holds = false;
    bool Partial = false;
    bool HasWide = false;
    String Wide;
  };
  std::unordered_map<const void*, TEncodedText> EncodedTexts;
  // ZUD 7 request state read by the RETURNVALUE reader.
  int32_t PreparedHandle = -1;
  int32_t LeadingParamCount = 0;
  bool ExpectHandle = false;

 private:
  TTDSConnection* FLink;
  uint64_t FServerSession = 0;
  std::unique_ptr<TTDSPacketReader> FReader;
  std::unique_ptr<TTDSPacketWriter> FWriter;
  std::unique_ptr<TTDSValueSource> FSource;
  // How each column's values are framed (set up for Columns; 0: by
  // ReadColumnValue).
  std::vector<uint8_t> FastFraming;
  const TTDSFieldInfo* FFramingFor = nullptr;
  void ReadFramedValue(const TTDSFieldInfo& Field, TTDSColumnValue& Value);
  // The end of a run of the token loop (ProcessResponse, PassOverRows):
  // ReadAcknowledgementAfterEnd reads the acknowledgement of an attention
  // that follows the response's end; EndTokenRun checks the response's end,
  // marks a held failure as a result still to come and raises the messages.
  void ReadAcknowledgementAfterEnd(bool& Stop);
  void EndTokenRun();
  // The position moves only on the caller's thread (the reader's owner);
  // the marks may change on others, so every write keeps the other bits.
  void SetPosition(uint8_t Position);
  void SetMark(uint8_t Mark, bool Value);
  // Drops a row that waits: its values are read past (the stream keeps its
  // place), the position goes back to Idle.
  void DropWaitingRow();
  std::atomic<uint8_t> FState{TTDSResponseState::Received};
  // What the current result has shown: a result set was described or a
  // SELECT's count came (FSelectDone, until Reset); rows came since the last
  // description or NextResult (FRowsSeen) and since the last DONE
  // (FRowsSinceDone); a description arrived since the last DONE, so the
  // next DONE that announces more ends a result even without rows
  // (FResultDescribed); the last DONE announced more (FMoreResults).
  bool FSelectDone = false;
  bool FRowsSeen = false;
  // FStatementFailed: an error of the statement being read was collected
  // and that statement's DONE has not come yet.
  bool FStatementFailed = false;
  // FKeptMessageUnits: the units Messages holds (see kMaxKeptMessageUnits).
  size_t FKeptMessageUnits = 0;
  bool FRowsSinceDone = false;
  bool FResultDescribed = false;
  bool FMoreResults = false;
  // FDescribedSinceDone: a column description came since the last DONE: a
  // SELECT's count without one is a variable assignment's (SELECT @x = 7),
  // the count of rows it assigned.
  bool FDescribedSinceDone = false;
  // FEndDue: the response being read has not shown its final DONE yet (see
  // CheckResponseEnd). Atomic: a cancel may drop the response from another
  // thread.
  std::atomic<bool> FEndDue{false};
  bool FStreamLost = false;
  bool FResponseCut = false;
  bool FRestKeepsSession = false;
  bool FCutInResult = false;
  bool FTokenWhole = false;
  // FBoundaryAt: the reader's position when the token loop last stood
  // between two tokens (see AbandonResponse); the reader holds its bytes
  // until a cut point inside the token (below) takes over.
  int64_t FBoundaryAt = -1;
  // The cut point of the token at FBoundaryAt (FCutNoted: it has one): the
  // latest place inside it from which its rest can be framed without what
  // came before (see NoteCutColumn, FinishCutToken). FCutAt: the stream
  // position, the reader holding from there; FCutChunks: a long value's
  // chunk length (of column FCutColumn) starts there, else column
  // FCutColumn does. FCutFields: the fields framed (the row's columns, or
  // FCutValueField of a returned value; none: the token ends at FCutAt),
  // FCutBitmap the row's null bitmap.
  bool FCutNoted = false;
  int64_t FCutAt = -1;
  size_t FCutColumn = 0;
  bool FCutChunks = false;
  bool FCutNbc = false;
  const std::vector<TTDSFieldInfo>* FCutFields = nullptr;
  std::vector<TTDSFieldInfo> FCutValueField;
  std::vector<uint8_t> FCutBitmap;
  void MarkBoundary(int64_t Position) {
    FBoundaryAt = Position;
    FCutNoted = false;
    FReader->Hold(Position);
  }
  void CutAt(int64_t Position) {
    FCutAt = Position;
    FReader->Hold(Position);
  }
  // ResumableAfterCut: after a read of the stream Frame follows stopped
  // part-way (a time limit), the reader can go on through the token loop:
  // it is in step with Frame and holds the token at FBoundaryAt, whose start
  // it is put back to (Whole), or that token's cut point.
  bool ResumableAfterCut(const TTDSPacketFrame& Frame, bool& Whole);
  // FinishCutToken: after a cut inside the token at FBoundaryAt whose start
  // is no longer held, the rest of the token framed from its cut point (its
  // values passed over); raises when it has none.
  void FinishCutToken();
  // ReadRestToAcknowledgement: with an attention out, the rest of the
  // response from where the reader stands (a token boundary, or with Cut
  // the cut point of the token at FBoundaryAt) up to the acknowledgement
  // through the token loop: rows and ordinary errors dropped, the session's
  // tokens applied, an error that ends the session or a link failure
  // raised.
  void ReadRestToAcknowledgement(bool Cut);
  // SkipRowValues: the values of Fields from From on passed over, each
  // framed by its length (a set bit of Bitmap, when given: a null, no
  // bytes).
  void SkipRowValues(const std::vector<TTDSFieldInfo>& Fields, size_t From, const uint8_t* Bitmap);
  // FRestKept, FRestColumns: the rest of a cancelled answer kept for the
  // link (see LeaveAttention), and the columns its rows are framed by until
  // a description of the rest replaces them (Reset clears Columns).
  bool FRestKept = false;
  // FRestCut: the kept rest starts inside the token at FBoundaryAt, to be
  // framed on from its cut point (FinishCutToken).
  bool FRestCut = false;
  bool FReadingRest = false;
  std::vector<TTDSFieldInfo> FRestColumns;
  // FSessionAppliedTo: the stream position up to which ApplyKeptRest has
  // applied the response's session tokens (-1: not read ahead); a new
  // request clears it.
  // Below -1 it says the same of the part of an answer still arriving
  // that ApplyArrivedRest has applied (-2 - the position: ArrivedAppliedTo),
  // so that a request still resets one field.
  int64_t FSessionAppliedTo = -1;
  int64_t ArrivedAppliedTo() const { return FSessionAppliedTo < -1 ? -2 - FSessionAppliedTo : -1; }
  void WalkRest(bool ArrivedOnly);
  std::shared_ptr<TTDSAnswerReader> FAnswerName;
  // The held failure (see FailureHeld) and the messages it did not keep.
  std::vector<TTDSServerMessage> FHeldMessages;
  int64_t FHeldDropped = 0;
  void DropHeldFailure() {
    FHeldMessages.clear();
    FHeldDropped = 0;
  }
  // RaiseMessages: Messages to the link's OnServerMessages (which raises
  // errors), or raised here when nobody takes them.
  void RaiseMessages();
  void LoseStream(const String& Reason);
  void BeginCutNotes(const uint8_t* Bitmap);
  void DropKeptRest();
};

// TOwedWait: what a call that waits for what the server still owes on a
// link before it can go on asks of that wait (SettleOwed).
//
// Requester: the context whose request follows (none: the session's state
// is read for a check, a commit's or a begin's).
// Seconds: the waiting call's own limit (0 or less: none), started when the
// wait starts (TLinkWaitClock); kCallClockRunning: the call started its own
// limit already (a request's, StartRequestClock) and the wait runs under it.
// ReceiveArriving: on a raw link still receiving the answer to its last
// request, that answer is received whole first unless the context that
// reads it is inside a result set the host still reads (a row waits;
// WhileReading: that one as well).
// ApplyKept: the session tokens of every rest kept for the link are applied
// (see SettleOwed); without it and without ReceiveArriving only the rest of
// a cancelled answer is read, to its acknowledgement.
// LockLink: the link's lock is taken for the wait (else the caller holds it).
struct TOwedWait {
  static constexpr int32_t kCallClockRunning = -0x7FFFFFFF - 1;
  TTDSCommandContext* Requester = nullptr;
  int32_t Seconds = kCallClockRunning;
  bool ReceiveArriving = false;
  bool WhileReading = false;
  bool ApplyKept = true;
  bool LockLink = false;

  // ForCheck: before a check of the session's state (a transaction's
  // begin, commit or rollback), under the link lock taken for it: an
  // answer still arriving is received first unless the host still reads a
  // result set of it (then it is not waited for), and every kept rest is
  // applied.
  static TOwedWait ForCheck(int32_t Seconds) { return {nullptr, Seconds, true, false, true, true}; }
  // ForClaim: a command about to take the link while the answer to its
  // last request still arrives (the caller holds the lock): that answer is
  // received (see ReceiveArriving) and nothing more; the request's own
  // settle follows when it is built.
  static TOwedWait ForClaim(int32_t Seconds, bool WhileReading) {
    return {nullptr, Seconds, true, WhileReading, false, false};
  }
  // ForCancelledRest: only the rest of an earlier cancelled answer, to its
  // acknowledgement (a request built without a settle, a command that lets
  // go of its context).
  static TOwedWait ForCancelledRest(bool LockLink) { return {nullptr, kCallClockRunning, false, false, false, LockLink}; }
};

// SettleOwed: the one wait for what the server still owes on Link before a
// call goes on (a request leaves, a transaction's state is judged, a
// command moves to another link). Its clock rule: the wait runs under the
// waiting call's own limit (TOwedWait::Seconds), and one that runs out
// fails the waiting call unsent and closes nothing: what has arrived is
// applied and the answer stays with its own reader, which reads the rest
// later under its own limit. The only widening: an acknowledgement of an
// earlier cancel still due gets at least kAckGraceSeconds (SettleCancel).
//
// In order, under the link lock:
// - an answer still arriving on a raw link (ReceiveArriving, see TOwedWait);
//   when its context may not read it now, nothing more is done and the
//   result is false (the link stays busy);
// - the rest of an earlier cancelled answer up to its acknowledgement
//   (SettleCancel);
// - with ApplyKept, the context that reads the answer to the link's last
//   request applies the session tokens of the rest it keeps
//   (ApplyKeptRest), so that the request carries the session's current
//   state (its transaction descriptor) and the caller's checks see it. On
//   a multiplexed link whose contexts are driven one call at a time
//   (CallsOneAtATime) every SMP session's context does so, receiving first
//   an answer still arriving unless the host still reads a result set of
//   it (a row waits): where the caller's limit runs out the request fails
//   unsent ("...waiting for the rest of another command's answer...", no
//   link failure) and no SMP session is closed; where contexts run on
//   threads of their own, only the requester's answer received whole is
//   read ahead. A rest that ended the transaction the host runs fails
//   Requester's request unsent.
// True when the link is free afterwards (a wait that does not receive an
// answer still arriving answers true without asking). A raw link whose
// answers were all read to their end pays one check of its last reader and
// allocates nothing.
bool SettleOwed(TTDSConnection* Link, const TOwedWait& How);
// SettleOwed for Requester's request under its running limit (TOwedWait
// {Requester}), without building the description: the path of every request.
bool SettleOwed(TTDSConnection* Link, TTDSCommandContext* Requester);
// kReadAheadBound: the most of an answer still arriving on a raw link that
// a request or a transaction's check receives ahead of its reader (the
// bytes kept unread for that reader: rows of the result set the host
// reads, or results it may still move to): 1 MiB unread. Past it the
// answer stays arriving and the link busy.
inline constexpr int64_t kReadAheadBound = int64_t(1) << 20;
// RestMayChangeSession: the answer the raw link still receives for its
// last request may change the session in what is still to come of it
// (every answer but one SELECT's whose rows have begun: see
// TTDSCommandContext::RestKeepsSession).
bool RestMayChangeSession(TTDSConnection* Link);

// TTDSReaderSource: a packet reader as a byte source of the value codecs.
class TTDSReaderSource : public TTDSValueSource {
 public:
  explicit TTDSReaderSource(TTDSPacketReader& Reader) : FReader(Reader) {}
  void ReadBytes(uint8_t* dest, size_t count) override { FReader.ReadBytes(dest, int64_t(count)); }
  void SkipBytes(size_t count) override { FReader.Skip(int64_t(count)); }
  void ChunksFollow() override {
    if (TTDSCommandContext* c = FReader.GetContext()) c->NoteCutChunks();
  }
  void BytesFollow(size_t count, bool chunk) override {
    if (TTDSCommandContext* c = FReader.GetContext()) c->NoteCutBytes(count, chunk);
  }

 private:
  TTDSPacketReader& FReader;
};

}  // namespace jvo
