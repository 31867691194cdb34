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
// The token dispatch and the type-information callbacks answer ZUD 7 (see
// zud_tokens.h): ProcessToken, ReadCollation, ReadTypeInfoExtra,
// ReadColumnValue and IsSelectCount are virtual so a derived context may
// replace them.
//
// Threads: every operation runs on the caller's thread; the link's receive
// thread only fills the reader. ContextLock makes FetchRow exclusive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
// during the call: it may lie in the packet reader's buffer.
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
// TTDSGetParamValueEvent: the address of the value of item Key2 of
// parameter Key1 (a shared null Variant for a null item); never nil.
using TTDSGetParamValueEvent = TMethod<const Variant*(int32_t, int32_t)>;
// TTDSGetParamBlobEvent: the blob that item Key2 of parameter Key1 holds
// (for a parameter of a blob type one is made when it holds none), or nil.
using TTDSGetParamBlobEvent = TMethod<TBlob*(int32_t, int32_t)>;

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
  // GetPacketStatus: the status byte of an attention packet.
  virtual uint8_t GetPacketStatus() { return 0; }

  // ProcessToken: handles CurrentToken (its id already read); sets stop
  // when a row waits or a result set was described or ended. Unknown ids
  // raise "Unknown token %X".
  virtual void ProcessToken(bool& Stop);
  // ReadTypeInfo: the length part of a type information after the type id
  // (TdsFieldType and Desc set): Size, Precision, Scale; a nullable type
  // whose length selects a fixed type gets that type. Raises "Unacceptable
  // length %d" and "Type %d not defined yet".
  virtual void ReadTypeInfo(TTDSFieldInfo& Field);
  // ReadTypeInfoExtra: UDT (from 7.2) and XML information.
  virtual void ReadTypeInfoExtra(TTDSFieldInfo& Field);
  // ReadCollation: 5 bytes from 7.1 on.
  virtual void ReadCollation(TTDSFieldInfo& Field);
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

  // SendAttention: one 8-byte attention packet per request.
  void SendAttention();
  // BeginResponse: after a request; reads up to the first row or the end.
  void BeginResponse();
  // ReadResponse: the whole response read on the caller's thread, then one
  // pass of the token loop.
  void ReadResponse();
  void ProcessResponse();
  void ProcessTokens();
  void ProcessUntilComplete();
  // FetchRow: reads the waiting row into Values (one entry per column);
  // False when no row waits.
  bool FetchRow(std::vector<TTDSColumnValue>& Values, bool Skip = false);
  // FetchRow: the waiting row's values handed to Sink in column order (the
  // same framing, checks and errors); False when no row waits.
  bool FetchRow(TTDSRowSink& Sink);
  // SkipResponse: the rest of the response, received or not, is dropped.
  // After an attention the caller reads on to its acknowledgement (a message
  // of its own) through the token loop.
  void SkipResponse();
  void Reset();
  void ResetAll();

  // Token bodies (the id, and for ERROR/INFO the length, already read).
  void ReadRowToken(std::vector<TTDSColumnValue>& Values, bool Skip);
  void ReadRowToken(TTDSRowSink& Sink);
  void ReadErrorInfoToken();
  void HandleDone(uint16_t Status, uint16_t CurrentCommand, int64_t RowCount);
  void DeliverReturnStatus();
  void ClearMessages() { Messages.clear(); }
  // PrepareRowReading: picks the columns the row reader frames itself;
  // runs again whenever Columns change (COLMETADATA calls it).
  void PrepareRowReading();

  // The protocol version of the link (7.4 without a link).
  uint32_t TdsVersion() const;

  TTDSConnection* GetLink() const { return FLink; }
  virtual void SetLink(TTDSConnection* Link) { FLink = Link; }
  TTDSPacketReader* GetReader() { return FReader.get(); }
  TTDSPacketWriter* GetWriter();
  bool GetResponseComplete() const { return FResponseComplete.load(); }
  void SetResponseComplete(bool Value) { FResponseComplete.store(Value); }
  // The reader as a byte source for the value codecs.
  TTDSValueSource& Source() { return *FSource; }

  // The command's owner component, passed to the link callbacks.
  TObject* Component = nullptr;
  // Atomic: a cancel may send an attention from another thread while the
  // response is parsed.
  std::atomic<uint8_t> LastSentType{0};
  std::atomic<uint8_t> LastReceivedType{0};

  std::vector<TTDSServerMessage> Messages;
  TCriticalSection ContextLock;
  String SQL;
  std::vector<TTDSColumnValue> Values;
  const TTDSTypeTable* TypeTable = &Tds7TypeTable();
  bool CharConversion = true;
  uint16_t DoneStatus = 0;
  uint8_t CurrentToken = 0;
  int64_t RowsAffected = -1;  // -1: the server gave no count (a DONE without its count bit)
  bool SelectDone = false;
  bool RowAvailable = false;
  bool RowsSeen = false;
  bool RowsSinceDone = false;
  // ResultDescribed: a column description arrived since the last DONE, so
  // the next DONE that announces more ends a result set even without rows.
  bool ResultDescribed = false;
  std::atomic<bool> AttentionSent{false};
  bool ResultEnded = false;
  bool MoreResults = false;
  // StatementResults: every statement of a batch ends a result of its own:
  // a DONE that gives a count, or that follows a server error, stops the
  // response (ResultEnded when more follows), so that each statement's
  // count and each error reach the caller in their order and the rest of
  // the response stays in place after an error.
  bool StatementResults = false;
  uint32_t ReturnStatus = 0;
  bool NonBlocking = false;
  bool RequestResultSet = false;
  bool MultipleConnections = false;
  TTDSParamIsNullEvent OnParamIsNull;
  TTDSParamValueEvent OnParamValue;
  TTDSGetParamValueEvent OnGetParamValue;
  TTDSGetParamBlobEvent OnGetParamBlob;
  // The request goes as a SQL batch (result parameters are then sent too).
  bool SentAsBatch = false;
  std::vector<TTDSFieldInfo> Columns;
  std::vector<String> TableNames;
  std::vector<TTDSParamInfo> ParamRefs;
  // ZUD 7 request state read by the RETURNVALUE reader.
  int32_t PreparedHandle = -1;
  int32_t LeadingParamCount = 0;
  bool ExpectHandle = false;

 private:
  TTDSConnection* FLink;
  std::unique_ptr<TTDSPacketReader> FReader;
  std::unique_ptr<TTDSPacketWriter> FWriter;
  std::unique_ptr<TTDSValueSource> FSource;
  // How each column's values are framed (set up for Columns; 0: by
  // ReadColumnValue).
  std::vector<uint8_t> FastFraming;
  const TTDSFieldInfo* FFramingFor = nullptr;
  void ReadFramedValue(const TTDSFieldInfo& Field, TTDSColumnValue& Value);
  std::atomic<bool> FResponseComplete{true};
};

// TTDSReaderSource: a packet reader as a byte source of the value codecs.
class TTDSReaderSource : public TTDSValueSource {
 public:
  explicit TTDSReaderSource(TTDSPacketReader& Reader) : FReader(Reader) {}
  void ReadBytes(uint8_t* dest, size_t count) override { FReader.ReadBytes(dest, int64_t(count)); }
  void SkipBytes(size_t count) override { FReader.Skip(int64_t(count)); }

 private:
  TTDSPacketReader& FReader;
};

}  // namespace jvo
