// TTDS7CommandContext: the requests of a ZUD 7 link on top of the generic
// command context: SQL batch, RPC by procedure name, RPC by special procedure
// id, the procedure-parameter RPC, cursor RPCs and transaction manager
// requests. From 7.2 on every request starts with ALL_HEADERS: the
// transaction descriptor header (the running transaction's descriptor, 0
// outside one) and, when asked for, the query-notification header.
//
// Requests with user parameters take their declarations and values from a
// TTDS7ParamWriter that the command binds; a request that needs parameters
// and has no writer fails before anything is sent.
#pragma once

#include <cstdint>
#include <vector>

#include "access/cr_props.h"
#include "zud/zud_command_context.h"

namespace jvo {

// kMaxTransactionAnswer: the most of a transaction request's answer (a
// begin, commit, rollback or savepoint: an ENVCHANGE and a DONE, a few
// messages at most) that is received, on the wire: 1 MiB.
inline constexpr int64_t kMaxTransactionAnswer = int64_t(1) << 20;

class TTDS7CommandContext;
struct TTDS7SmpSlot;

// TTDS7ParamWriter: the user parameters of a request. Names are the
// parameters' names as the statement uses them (after the markers were
// renamed); Named writes each parameter with its "@" name.
class TTDS7ParamWriter {
 public:
  virtual ~TTDS7ParamWriter() = default;
  virtual int32_t ParamCount() = 0;
  virtual std::vector<String> ParamNames() = 0;
  // WriteParamDeclarations: the declaration parameter (an NTEXT value such
  // as "@P1 int,@P2 nvarchar(10)"); it counts itself in LeadingParamCount.
  virtual void WriteParamDeclarations(TTDS7CommandContext& Context, const std::vector<String>& Names) = 0;
  // WriteUserParams: parameters First .. First + Count - 1.
  virtual void WriteUserParams(TTDS7CommandContext& Context, const std::vector<String>& Names, int32_t First,
                               int32_t Count, bool Named) = 0;
};

// Transaction manager request types.
enum TTDSTransactionRequest : uint16_t {
  trGetDTCAddress = 0,
  trPropagate = 1,
  trBegin = 5,
  trPromote = 6,
  trCommit = 7,
  trRollback = 8,
  trSave = 9
};

// Special procedure ids of RPC requests (1 sp_cursor .. 15 sp_unprepare).
constexpr uint16_t TDS_PROC_EXECUTESQL = 10;
constexpr uint16_t TDS_PROC_PREPARE = 11;
constexpr uint16_t TDS_PROC_EXECUTE = 12;
constexpr uint16_t TDS_PROC_PREPEXEC = 13;
constexpr uint16_t TDS_PROC_PREPEXECRPC = 14;
constexpr uint16_t TDS_PROC_UNPREPARE = 15;
// TdsProcName: the name of a special procedure id (1..15).
const char16_t* TdsProcName(uint16_t ProcId);

class TTDS7CommandContext : public TTDSCommandContext {
  JVO_CLASS(TTDS7CommandContext, TTDSCommandContext)
 public:
  explicit TTDS7CommandContext(TTDSConnection* Link = nullptr);

  std::unique_ptr<TTDSPacketWriter> NewPacketWriter() const override { return std::make_unique<TTDS7PacketWriter>(); }

  // SendSQLBatch: SQL as a batch (packet type 1); with user parameters an
  // RPC to sp_executesql. An empty SQL raises "Command text was not set for
  // the command object". Ends with BeginResponse.
  void SendSQLBatch(bool MetadataOnly = false);
  // SendRPC: the procedure ProcName with all user parameters, unnamed, or
  // named ("@" + Name) from ParamRefs index NamedFrom on (-1: none).
  void SendRPC(const String& ProcName, int32_t NamedFrom = -1);
  // SendRPCByProcId: a special procedure (ids 1..15) with the statement
  // handle as first parameter; prepare ids read their whole response and
  // give the new handle back in Handle.
  void SendRPCByProcId(uint16_t ProcId, int32_t& Handle);
  // SendProcParamsRPC: SQL names the describing procedure; its parameters
  // are the procedure name, the group number, the schema (NULL when empty)
  // and NULL.
  void SendProcParamsRPC(const String& Schema, const String& ProcName, int32_t GroupNumber);
  // SendCursorRPC: a cursor procedure with the given option flags; the
  // parameters from SplitIndex on are always named. Reads the whole response
  // and answers ReturnStatus.
  uint32_t SendCursorRPC(uint16_t ProcId, uint16_t OptionFlags, int32_t SplitIndex);
  // SendTransactionRequest: a transaction manager request (packet type 14)
  // under the link lock, response included (at most kMaxTransactionAnswer
  // bytes: see ReadResponse). Name is at most 127 characters.
  void SendTransactionRequest(TTDSConnection* Link, TTDSTransactionRequest Request, TCRIsolationLevel Isolation,
                              const String& Name, const TBytes& Propagation = TBytes());

  // Packet I/O on the context's MARS session (zud7_mars_io.cpp). On a link
  // that multiplexes, every request but LOGIN7, SSPI and PRELOGIN goes on
  // the context's session slot, taken with AcquireMarsSession on the first
  // request after SetLink (SetLink forgets it); the response is read from
  // the same session. Without multiplexing: the raw link (session -1).
  void SendPacket(uint8_t PacketType, uint8_t Status) override;
  void ReadPacketHeader(int32_t& Length, bool& Last) override;
  void ReadPacketData(uint8_t* Dest, int32_t Count, bool Last) override;
  // On the context's session: the slot's frame; the skip to the
  // acknowledgement reads the session's packets and frees the slot.
  TTDSPacketFrame* PacketFrame() override;
  void SkipToAcknowledgement() override;
  void SetLink(TTDSConnection* Link) override;
  // MarsSessionId: the SMP session id of the current request (-1: none).
  int32_t MarsSessionId() const;

  // Unbind: the context lets go of its link (the receive thread forgets its
  // reader first), so the link may go before the context.
  void Unbind();

  // WriteAllHeaders: the ALL_HEADERS block (nothing below 7.2).
  void WriteAllHeaders();
  // BeginRequest: writer reset, 8 bytes for the header, ALL_HEADERS.
  void BeginRequest();

  TTDS7ParamWriter* ParamWriter = nullptr;
  // PreparedDeclarations: the declarations the statement handle was
  // prepared with. DeclarationsNow: those the current parameters get (the
  // markers named as a prepare names them).
  String PreparedDeclarations;
  String DeclarationsNow();
  // ConvertedSQL: SQL with its "?" markers named after Names
  // (ConvertParamMarkers), Names renamed in place as that renames them.
  // The result is kept with the text and the names it came from, so that a
  // statement executed again with the same text and names is not read
  // again; any other text or name is converted anew.
  const String& ConvertedSQL(std::vector<String>& Names);
  bool QueryNotification = false;
  String NotificationMessage;
  String NotificationService;
  int32_t NotificationTimeout = 0;

 private:
  void WriteProc(uint16_t ProcId);
  bool HasUserParams() { return ParamWriter != nullptr && ParamWriter->ParamCount() > 0; }
  TTDS7ParamWriter& Params();
  // WriteNTextParam: an unnamed parameter (status 0) holding Text: NVARCHAR
  // up to 4000 characters, NTEXT above.
  void WriteNTextParam(const String& Text);
  // WriteDeclarations: the declaration parameter (empty without parameters).
  void WriteDeclarations(const std::vector<String>& Names);
  void WriteIntParam(const String& Name, uint8_t Status, int32_t Value);
  // The session of the current request on a multiplexed link (not owned).
  TTDS7SmpSlot* FMarsSlot = nullptr;
  // FConverted: ConvertedSQL's last conversion: the text and names it
  // read, what it made of them.
  struct TConvertedMarkers {
    bool Kept = false;
    String SQL;
    std::vector<String> Names;
    String Statement;
    std::vector<String> Renamed;
  } FConverted;
};

// TdsIsolationByte: the isolation level as a begin request carries it.
uint8_t TdsIsolationByte(TCRIsolationLevel Level);

}  // namespace jvo
