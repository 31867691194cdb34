#include "zud/zud_command_context.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

#include "memdata/blob.h"
#include "rtl/format.h"
#include "foundation/socket_exception.h"
#include "zud/zud_copy_bytes.h"
#include "zud/mssql_errors.h"
#include "zud/zud_link.h"
#include "zud/zud_receive_controller.h"
#include "zud/zud_row_reader.h"
#include "zud/zud_text_blob.h"
#include "zud/zud_tokens.h"

namespace jvo {

namespace rowread {

void RaiseLengthExceeds(int64_t Length, int64_t Size) {
  throw Exception(Format(u"Broken packet, data length %d exceeds field length %d", Length, Size));
}

}  // namespace rowread

using namespace rowread;

TTDSCommandContext::TTDSCommandContext(TTDSConnection* Link)
    : FLink(Link), FReader(std::make_unique<TTDSPacketReader>(this)) {
  FSource = std::make_unique<TTDSReaderSource>(*FReader);
  FAnswerName = std::make_shared<TTDSAnswerReader>();
  FAnswerName->Context.store(this);
}

TTDSCommandContext::~TTDSCommandContext() {
  FAnswerName->Context.store(nullptr);
  FSource.reset();
  FReader.reset();
  FWriter.reset();
  FLink = nullptr;
}

TTDSPacketWriter* TTDSCommandContext::GetWriter() {
  if (!FWriter) FWriter = NewPacketWriter();
  return FWriter.get();
}

void TTDSCommandContext::SetLink(TTDSConnection* Link) {
  FLink = Link;
  FServerSession = Link != nullptr ? Link->ServerSessionId() : 0;
}

uint32_t TTDSCommandContext::TdsVersion() const { return FLink != nullptr ? FLink->GetTdsVersion() : kTdsVersion74; }

void TTDSCommandContext::SendPacket(uint8_t PacketType, uint8_t Status) {
  if (FLink == nullptr) throw EInvalidOperation(u"The command has no link");
  LastSentType = PacketType;
  if (PacketType != TDS_PACKET_ATTENTION) {
    FStreamLost = false;
    FResponseCut = false;
    FRestKeepsSession = NextRequestKeepsSession;
    NextRequestKeepsSession = false;
    FSessionAppliedTo = -1;
    FLink->SetAnswerReader(FAnswerName);
  }
  EncodedTexts.clear();  // (written into the request)
  try {
    WriteTdsPackets(FLink, PacketType, Status, GetWriter(), -1);
  } catch (const SocketException& e) {
    FLink->RaiseLinkError(e, Component);
  }
  SetResponseComplete(FLink->GetResponseReceived());
}

void TTDSCommandContext::ReadPacketHeader(int32_t& Length, bool& Last) {
  try {
    if (FLink == nullptr) throw EInvalidOperation(u"The command has no link");
    uint8_t type = 0;
    ReadTdsPacketHeader(FLink, type, Length, Last, -1);
    LastReceivedType.store(type);
  } catch (const abi::__forced_unwind&) {
    CancelOnTheWayOut();
    SetResponseComplete(true);
    throw;
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
}

void TTDSCommandContext::ReadPacketData(uint8_t* Dest, int32_t Count, bool Last) {
  try {
    if (FLink == nullptr) throw EInvalidOperation(u"The command has no link");
    ReadTdsBytes(FLink, Dest, Count, Last, -1);
  } catch (const abi::__forced_unwind&) {
    CancelOnTheWayOut();
    SetResponseComplete(true);
    throw;
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
}

TTDSPacketFrame* TTDSCommandContext::PacketFrame() {
  return FLink != nullptr && !FLink->IsMultipleActiveResultSets() ? &FLink->RawFrame() : nullptr;
}

void TTDSCommandContext::SkipToAcknowledgement() { SkipToAttentionAck(FLink); }

// ---- type information ----

// (SameUnits, rtl/ustring.h: the texts compared as bytes; this runs for ten
// texts of every column of every result.)

bool TTDSFieldInfo::operator==(const TTDSFieldInfo& Other) const {
  if (!(static_cast<const TTDSValueType&>(*this) == Other) || Ordinal != Other.Ordinal ||
      TableNumber != Other.TableNumber || UserType != Other.UserType || Flags != Other.Flags ||
      IsHidden != Other.IsHidden || IsKey != Other.IsKey || IsExpression != Other.IsExpression ||
      IsTimestamp != Other.IsTimestamp || InOrderBy != Other.InOrderBy || !SameUnits(Name, Other.Name) ||
      !SameUnits(BaseColumnName, Other.BaseColumnName) || !SameUnits(TableName, Other.TableName))
    return false;
  for (size_t i = 0; i < std::size(UdtInfo); ++i)
    if (!SameUnits(UdtInfo[i], Other.UdtInfo[i])) return false;
  for (size_t i = 0; i < std::size(XmlInfo); ++i)
    if (!SameUnits(XmlInfo[i], Other.XmlInfo[i])) return false;
  return true;
}

void TTDSCommandContext::ReadTypeInfo(TTDSValueType& Type, TTDSFieldInfo* Field) {
  TTDSPacketReader& r = *FReader;
  const TTDSTypeDesc& d = *Type.Desc;
  switch (d.LengthType) {
    case LENGTH_TYPE_BYTE: {
      const uint8_t announced = Type.TdsFieldType;
      Type.Size = announced == TDS_DATENTYPE ? d.MaxSize : r.ReadByte();
      if (d.LengthSelectsType) {
        uint8_t selected = 0;
        if (!SelectTypeByLength(announced, Type.Size, selected))
          throw Exception(Format(u"Unacceptable length %d", Type.Size));
        Type.TdsFieldType = selected;
        const TTDSTypeDesc& target = (*TypeTable)[selected];
        if (announced == TDS_FLTNTYPE) {
          Type.Precision = FloatDecimalDigits(target.Precision);
          Type.Scale = target.Scale;
        } else if (announced == TDS_MONEYNTYPE) {
          Type.Precision = Type.Size == 4 ? 10 : 19;
          Type.Scale = target.Scale;
        }
        break;
      }
      switch (announced) {
        case TDS_GUIDTYPE:
          Type.Size = 16;
          break;
        case TDS_VARBINARYTYPE: case TDS_VARCHARTYPE: case TDS_BINARYTYPE: case TDS_CHARTYPE:
        case TDS_DECIMALNTYPE: case TDS_NUMERICNTYPE:
          break;
        case TDS_TIMENTYPE: case TDS_DATETIME2NTYPE: case TDS_DATETIMEOFFSETNTYPE:
          // The byte is the scale; a value's own length byte frames it.
          if (Type.Size > 7) throw Exception(Format(u"Unacceptable scale %d", Type.Size));
          Type.Scale = Type.Size;
          Type.Size = d.Precision;
          break;
        case TDS_DATENTYPE:
          Type.Size = d.Precision;
          break;
        default:
          throw Exception(Format(u"Type %d not defined yet", int32_t(announced)));
      }
      break;
    }
    case LENGTH_TYPE_USHORT:
      Type.Size = r.ReadWord();
      break;
    case LENGTH_TYPE_LONG:
      Type.Size = int32_t(r.ReadLongWord());
      break;
    default:
      Type.Size = d.MaxSize;
      if (Type.TdsFieldType == TDS_DATETIM4TYPE) Type.Scale = 0;
      if (Type.TdsFieldType == TDS_DATETIMETYPE) Type.Scale = 3;
      ReadTypeInfoExtra(Type, Field);
      break;
  }
  if (d.HasCollation) {
    ReadCollation(Type);
  } else if (d.HasPrecisionScale) {
    Type.Precision = r.ReadByte();
    Type.Scale = r.ReadByte();
  }
}

void TTDSCommandContext::ReadTypeInfoExtra(TTDSValueType& Type, TTDSFieldInfo* Field) {
  TTDSPacketReader& r = *FReader;
  // A name into To, or passed over where no description keeps it; Long:
  // its length takes two bytes.
  auto name = [&](String* To, bool Long) {
    if (To != nullptr)
      *To = Long ? r.ReadUSVarString(false) : r.ReadBVarString(false);
    else
      r.Skip((Long ? int64_t(r.ReadWord()) : int64_t(r.ReadByte())) * 2);
  };
  if (Type.TdsFieldType == TDS_UDTTYPE && TdsVersion() >= kTdsVersion72) {
    Type.Size = r.ReadWord();
    for (int i = 0; i < 4; ++i) name(Field != nullptr ? &Field->UdtInfo[i] : nullptr, i == 3);
  } else if (Type.TdsFieldType == TDS_XMLTYPE) {
    if (r.ReadByte() != 0)
      for (int i = 0; i < 3; ++i) name(Field != nullptr ? &Field->XmlInfo[i] : nullptr, i == 2);
  }
}

void TTDSCommandContext::ReadCollation(TTDSValueType& Type) {
  if (TdsVersion() < kTdsVersion71) return;
  uint8_t b[TDS_COLLATION_SIZE];
  FReader->ReadBytes(b, TDS_COLLATION_SIZE);
  Type.Collation = TTDSCollation::FromBytes(b);
}

void TTDSCommandContext::ReadColumnValue(const TTDSFieldInfo& Field, TTDSColumnValue& Value, bool Skip) {
  ::jvo::ReadColumnValue(*FSource, Field, TdsVersion(), Skip, Value);
  // A sql_variant NULL travels as a value of length 0.
  if (Field.TdsFieldType == TDS_SSVARIANTTYPE && !Value.IsNull && Value.Data.empty() && !Skip) Value.IsNull = true;
}

bool TTDSCommandContext::IsSelectCount(uint16_t Status, uint16_t CurrentCommand) {
  return CurrentCommand == TDS_CURCMD_SELECT && (Status & TDS_DONE_COUNT) != 0;
}

void TTDSCommandContext::DeliverOutputValue(const TTDSParamInfo& Param, const TTDSFieldInfo& Field,
                                            const TTDSColumnValue& Value) {
  if (OnParamIsNull) OnParamIsNull(Param.Key1, Param.Key2, Value.IsNull);
  const uint8_t T = Field.TdsFieldType;
  if (T == TDS_SSVARIANTTYPE) {
    // A sql_variant's value alone does not tell its base type (money reads
    // as a decimal does): it goes with the value, as a column's does.
    String baseType;
    Variant v = Value.IsNull ? Variant::Null()
                             : DecodeSqlVariant(Value.Data.data(), Value.Data.size(), CharConversion, &baseType);
    if (!Value.IsNull && OnParamValue) OnParamValue(Param.Key1, Param.Key2, v);
    if (OnParamBaseType) OnParamBaseType(Param.Key1, Param.Key2, baseType);
    return;
  }
  if (Value.IsNull || !OnParamValue) return;
  const bool Long = T == TDS_TEXTTYPE || T == TDS_NTEXTTYPE || T == TDS_IMAGETYPE || T == TDS_XMLTYPE ||
                    (Value.IsPLP && (T == TDS_BIGVARCHRTYPE || T == TDS_NVARCHARTYPE || T == TDS_BIGVARBINTYPE));
  if (Long && Field.Desc != nullptr && OnGetParamBlob) {
    TBlob* Blob = OnGetParamBlob(Param.Key1, Param.Key2);
    Variant Ref;  // keeps a new blob alive while it is filled
    if (Blob == nullptr && T == TDS_TEXTTYPE) {
      Blob = new TBlob(false);
      Ref = Blob->ToVariant();
      Blob->Free();  // the Variant holds the one reference
      OnParamValue(Param.Key1, Param.Key2, Ref);
    }
    if (Blob != nullptr) {
      WriteTextBlob(Value.Data.data(), Value.Data.size(), Blob, Field.Collation, TextKindOf(*Field.Desc),
                    CharConversion);
      return;
    }
  }
  if (T == TDS_TEXTTYPE && Field.Desc != nullptr) {
    OnParamValue(Param.Key1, Param.Key2,
                 CharDataToVariant(*Field.Desc, Field.Collation, Value.Data.data(), Value.Data.size(), CharConversion));
    return;
  }
  OnParamValue(Param.Key1, Param.Key2, OutputValueToVariant(Field, Value, CharConversion));
}

// ---- the response state ----

void TTDSCommandContext::SetPosition(uint8_t Position) {
  uint8_t old = FState.load();
  while (!FState.compare_exchange_weak(old, uint8_t((old & ~TTDSResponseState::PositionMask) | Position))) {
  }
}

void TTDSCommandContext::SetMark(uint8_t Mark, bool Value) {
  if (Value)
    FState.fetch_or(Mark);
  else
    FState.fetch_and(uint8_t(~Mark));
}

// (A rest kept for the link is the link's to read: see LeaveAttention.)
bool TTDSCommandContext::ResponseDone() const {
  return GetResponseComplete() && (FRestKept || !FReader->HasUnreadData());
}

void TTDSCommandContext::DropWaitingRow() {
  if (!RowAvailable()) return;
  Values.resize(Columns.size());
  ReadRowToken(Values, true);
  SetPosition(TTDSResponseState::Idle);
}

void TTDSCommandContext::ApplyColMetadata(uint16_t Count, std::vector<TTDSFieldInfo>&& NewColumns) {
  FRowsSeen = false;
  SelectCount = -1;  // a new result: no count of its own yet
  if (Count == TDS_NO_METADATA) return;
  if (Count != 0) {
    FSelectDone = true;
    FResultDescribed = true;
    FDescribedSinceDone = true;
  }
  Columns = std::move(NewColumns);
  PrepareRowReading();
}

void TTDSCommandContext::ApplyRow() {
  if (Columns.empty()) throw Exception(u"Broken packet, row without column description");
  SetPosition(TTDSResponseState::RowAvailable);
  FRowsSeen = true;
  FRowsSinceDone = true;
}

void TTDSCommandContext::ApplyDone(const TTDSDoneToken& Done) {
  FSelectDone = FSelectDone || IsSelectCount(Done.Status, Done.CurrentCommand);
  // The final DONE: no "more" bit, and not the end of a statement inside a
  // procedure (a DONEINPROC is always followed by the procedure's own end).
  if (CurrentToken != TDS_TOKEN_DONEINPROC && (Done.Status & TDS_DONE_MORE) == 0) FEndDue.store(false);
  HandleDone(Done.Status, Done.CurrentCommand, Done.RowCount);
}

// ---- the response loop ----

void TTDSCommandContext::SendAttention() {
  if (AttentionSent()) return;
  TTDSPacketWriter* w = GetWriter();
  w->ResetPositions();
  w->Reserve(8);
  SendPacket(TDS_PACKET_ATTENTION, GetPacketStatus());
  SetMark(TTDSResponseState::Attention, true);
}

void TTDSCommandContext::CancelResponse() {
  FEndDue.store(false);  // the rest is dropped on purpose
  FReader->Clear();
  SetPosition(TTDSResponseState::Idle);
  SetMark(TTDSResponseState::Attention, false);
  SendAttention();
  SetResponseComplete(false);
  while (AttentionSent()) {
    ProcessResponse();
    // Once acknowledged, a row that stopped the loop belongs to nobody.
    if (!AttentionSent() && RowAvailable()) SetPosition(TTDSResponseState::Idle);
  }
  ClearMessages();
  ResetAll();
}

void TTDSCommandContext::AbandonResponse() {
  const TTDSPacketFrame* const at = FLink != nullptr ? PacketFrame() : nullptr;
  if (at == nullptr) {
    CancelResponse();
    return;
  }
  // The reader keeps what came of a packet cut short (see
  // TTDSPacketReader::ReceivePacket) and goes on with its rest; a token cut
  // short is read again from its start (FBoundaryAt) while its bytes are
  // held, or framed on from its cut point (a long row or value, whose start
  // was let go of).
  // On a multiplexed session an attention already out (a cancel whose
  // reading the time ran out in) is not sent again: the reading goes on to
  // its acknowledgement, where it stopped.
  bool whole = false;
  if ((!AttentionSent() || FLink->IsMultipleActiveResultSets()) && ResumableAfterCut(*at, whole)) {
    // The rest, to the acknowledgement, through the token loop (rows and
    // errors of the cancelled rest dropped, an error that ends the session
    // raised), so that the session's tokens the server flushed (a
    // transaction begun or ended) are applied.
    FEndDue.store(false);
    if (ResultEnded() || RowAvailable()) SetPosition(TTDSResponseState::Idle);
    SendAttention();
    SetResponseComplete(false);
    ReadRestToAcknowledgement(!whole);
    ClearMessages();
    ResetAll();
    return;
  }
  // The stream (a multiplexed session's packets) skipped to the
  // acknowledgement from where its frame stands. An attention already out
  // is not sent again: its acknowledgement ends the skip.
  FEndDue.store(false);  // the rest is dropped on purpose
  FReader->Clear();
  SetPosition(TTDSResponseState::Idle);
  SendAttention();
  try {
    SkipToAcknowledgement();
  } catch (const SocketException& e) {
    SetResponseComplete(true);
    FLink->RaiseLinkError(e, Component);
    throw;
  }
  SetMark(TTDSResponseState::Attention, false);
  SetResponseComplete(true);
  ClearMessages();
  ResetAll();
}

bool TTDSCommandContext::ResumableAfterCut(const TTDSPacketFrame& Frame, bool& Whole) {
  Whole = false;
  // (A reader that dropped what it held holds nothing: no boundary then.)
  if (FStreamLost || !FReader->Holding() || !FReader->InStep(Frame.HeaderGot, Frame.PayloadLeft)) return false;
  Whole = FReader->Rewind(FBoundaryAt);
  return Whole || FCutNoted;
}

void TTDSCommandContext::BeginCutNotes(const uint8_t* Bitmap) {
  FCutNoted = true;
  FCutFields = &Columns;
  FCutNbc = Bitmap != nullptr;
  if (FCutNbc) FCutBitmap.assign(Bitmap, Bitmap + (Columns.size() + 7) / 8);
}

void TTDSCommandContext::NoteCutValue(const TTDSFieldInfo& Field) {
  FCutNoted = true;
  FCutValueField.assign(1, Field);
  FCutFields = &FCutValueField;
  FCutNbc = false;
  FCutColumn = 0;
  FCutChunks = false;
  CutAt(FReader->GetPosition());
}

void TTDSCommandContext::FinishCutToken() {
  // The bytes between the cursor and the cut point are a value's (passed
  // over); a cut point behind the cursor is held.
  const int64_t at = FReader->GetPosition();
  if (!FCutNoted || (at >= FCutAt && !FReader->Rewind(FCutAt)))
    throw Exception(u"The rest of a token cut by a time-out could not be followed");
  if (at < FCutAt) FReader->Skip(FCutAt - at);
  FCutNoted = false;  // what is framed here notes nothing
  if (FCutFields == nullptr) {
    MarkBoundary(FReader->GetPosition());
    return;
  }
  const std::vector<TTDSFieldInfo>& fields = *FCutFields;
  size_t i = FCutColumn;
  if (FCutChunks) {
    // The rest of a long value: chunk lengths and their bytes, to the
    // zero length that ends it.
    for (uint32_t n; (n = FReader->ReadLongWord()) != 0;) FReader->Skip(n);
    ++i;
  }
  SkipRowValues(fields, i, FCutNbc ? FCutBitmap.data() : nullptr);
  MarkBoundary(FReader->GetPosition());
}

void TTDSCommandContext::LeaveAttention() {
  FEndDue.store(false);  // the rest is dropped on purpose
  DropKeptRest();
  const bool raw = FLink != nullptr && !FLink->IsMultipleActiveResultSets() && FLink->GetTransport() != nullptr;
  bool whole = false;
  if (raw && FLink->AckDue() && AttentionSent() && ResumableAfterCut(FLink->RawFrame(), whole)) {
    // The reader stays in step with the link for the read up to the
    // acknowledgement (ReadCancelledRest): the receive thread lets go of
    // it, what it holds stays; a token whose start it let go of is framed
    // on from its cut point then.
    if (TTDSReceiveController* rc = FLink->GetReceiveController()) rc->Detach();
    FRestKept = true;
    FRestCut = !whole;
    FRestColumns = Columns;
    FLink->SetCancelledRest(FAnswerName);
  } else {
    FReader->Clear();
  }
  SetMark(TTDSResponseState::Attention, false);
  SetResponseComplete(true);
  ClearMessages();
  ResetAll();
}

void TTDSCommandContext::ForgetOwner() {
  Component = nullptr;
  OnParamIsNull = {};
  OnParamValue = {};
  OnParamBaseType = {};
  OnGetParamValue = {};
  OnGetParamBlob = {};
  ParamRefs.clear();
}

void TTDSCommandContext::DropKeptRest() {
  FRestKept = false;
  FRestCut = false;
  FRestColumns.clear();
}

bool TTDSCommandContext::ReadCancelledRest() {
  if (!FRestKept) return false;
  TWaitLock lock(*this);
  std::vector<TTDSFieldInfo> columns = std::move(FRestColumns);
  const bool cut = FRestCut;
  DropKeptRest();
  if (FLink == nullptr || FLink->IsMultipleActiveResultSets() || FStreamLost || !FLink->AckDue()) return false;
  const TTDSConnection::TRawFrame& frame = FLink->RawFrame();
  if (!FReader->InStep(frame.HeaderGot, frame.PayloadLeft)) {
    FReader->Clear();
    return false;
  }
  // The output values of the rest are nobody's: the parameters the context
  // holds now may be those of the request this read comes before.
  std::vector<TTDSParamInfo> params = std::move(ParamRefs);
  ParamRefs.clear();
  struct TRestore {
    TTDSCommandContext& C;
    std::vector<TTDSParamInfo>& Params;
    ~TRestore() {
      C.FReadingRest = false;
      C.ClearMessages();
      C.ResetAll();
      C.ParamRefs = std::move(Params);
    }
  } restore{*this, params};
  FReadingRest = true;
  Columns = std::move(columns);
  SetPosition(TTDSResponseState::Idle);
  SetMark(TTDSResponseState::Attention, true);
  FEndDue.store(false);
  // The rest starts at the token the reader was put back to; the message it
  // belongs to is still arriving unless the last packet received ended it.
  SetResponseComplete(FReader->MessageEnded());
  ReadRestToAcknowledgement(cut);
  return true;
}

void TTDSCommandContext::ReadRestToAcknowledgement(bool Cut) {
  if (Cut) {
    try {
      FinishCutToken();
    } catch (...) {
      // (A token the reader cannot frame on loses the stream.)
      NoteReadFailure();
      throw;
    }
    SetPosition(TTDSResponseState::Idle);
  }
  SkipResponse();
  while (AttentionSent()) {
    try {
      ProcessResponse();
    } catch (const ETDSError& e) {
      if (e.LinkErrorCode != 0) throw;
    }
  }
}

void TTDSCommandContext::BeginResponse() {
  FEndDue.store(true);
  DropHeldFailure();  // an earlier request's failure goes with its results
  DropKeptRest();  // a new answer: whatever rest was kept has been read
  if (NonBlocking && !RequestResultSet) return;
  FReader->Clear();
  MarkBoundary(0);
  if (RowAvailable()) SetPosition(TTDSResponseState::Idle);
  RowsAffected = -1;  // no count until a DONE gives one
  SelectCount = -1;
  FReader->ReceiveNext();
  if (!GetResponseComplete() && !MultipleConnections && FLink != nullptr && !FLink->IsMultipleActiveResultSets() &&
      FLink->GetReceiveController() != nullptr)
    FLink->GetReceiveController()->StartReceive(FReader.get());
  while (!RowAvailable()) {
    if (ResponseDone()) {
      CheckResponseEnd();
      break;
    }
    ProcessTokens();
    // A result that ended without rows stops here: its fields are taken
    // before anything of the next result is read.
    if (ResultEnded()) break;
  }
}

void TTDSCommandContext::ReadResponse(int64_t Bound, const char16_t* What) {
  FEndDue.store(true);
  DropHeldFailure();
  DropKeptRest();
  if (NonBlocking && !RequestResultSet) return;
  FReader->Clear();
  MarkBoundary(0);
  if (Bound < 0) {
    FReader->ReceiveAll();
  } else if (!FReader->ReceiveWithin(Bound)) {
    const String reason = Format(u"The server's answer to %s came to more than %d bytes without its end, more than a "
                                 u"server sends for it",
                                 String(What != nullptr ? What : u"the request"), Bound);
    FReader->Reset();
    // The rest may go on arriving: the link carries nothing more, and
    // nothing of this answer is read from it again.
    SetResponseComplete(true);
    if (FLink != nullptr) {
      FLink->CloseAfter(reason);
      FLink->SetResponseReceived(true);
    }
    throw Exception(reason);
  }
  ProcessTokens();
}

void TTDSCommandContext::BeginExecutorRead() {
  DropKeptRest();
  FReader->Clear();
  MarkBoundary(FReader->GetPosition());
}

void TTDSCommandContext::ProcessResponse() {
  ClearMessages();
  bool stop = false;
  try {
    while (!stop) {
      FTokenWhole = false;
      // A row nobody fetched: read past it so the next token is in place.
      DropWaitingRow();
      if (ResponseDone()) break;
      MarkBoundary(FReader->GetPosition());
      CurrentToken = FReader->ReadByte();
      ProcessToken(stop);
    }
    ReadAcknowledgementAfterEnd(stop);
  } catch (...) {
    NoteReadFailure();
    throw;
  }
  EndTokenRun();
}

void TTDSCommandContext::ReadAcknowledgementAfterEnd(bool& Stop) {
  // The acknowledgement of an attention follows the end of the response;
  // a stop at a row of a response still arriving leaves the row in place.
  if (!AttentionSent() || !ResponseDone()) return;
  FTokenWhole = false;
  DropWaitingRow();
  SetResponseComplete(false);
  MarkBoundary(FReader->GetPosition());
  CurrentToken = FReader->ReadByte();
  ProcessToken(Stop);
}

void TTDSCommandContext::EndTokenRun() {
  // A response cut before its end fails as such, ahead of the server errors
  // it carried: they are not the whole story.
  CheckResponseEnd();
  // A held failure is a result still to come, after the last DONE as well.
  if (FailureHeld() && Position() == TTDSResponseState::Idle) SetPosition(TTDSResponseState::ResultEnded);
  // A response read to its end leaves nothing to read: the reader's chunks
  // go back until the next one (a command that ran holds memory only while
  // it reads).
  if (!AttentionSent() && ResponseDone()) FReader->ReleaseStorage();
  RaiseMessages();
}

void TTDSCommandContext::RaiseMessages() {
  if (Messages.empty()) return;
  if (FLink != nullptr && FLink->OnServerMessages) {
    FLink->OnServerMessages(Messages, Component, this);
  } else {
    // Nobody to hand them to: an error must not pass as success.
    const TTDSServerMessage m = Messages.front();
    Messages.clear();
    throw Exception(m.Message);
  }
}

void TTDSCommandContext::RaiseHeldFailure() {
  if (!FailureHeld()) return;
  ClearMessages();
  Messages = std::move(FHeldMessages);
  DroppedMessages = FHeldDropped;
  DropHeldFailure();
  SetPosition(ResponseDone() ? TTDSResponseState::Idle : TTDSResponseState::ResultEnded);
  RaiseMessages();
}

void TTDSCommandContext::ProcessTokens() {
  FRowsSeen = false;
  RaiseHeldFailure();
  if (ResultEnded()) SetPosition(TTDSResponseState::Idle);
  FMoreResults = false;
  ProcessResponse();
}

void TTDSCommandContext::ProcessUntilComplete() {
  do {
    ProcessResponse();
  } while (!ResponseDone());
  RaiseHeldFailure();
}

void TTDSCommandContext::ReadToEnd() {
  while (!ResponseDone()) ProcessTokens();
  CheckResponseEnd();
  if (RowAvailable()) SetPosition(TTDSResponseState::Idle);
  RaiseHeldFailure();
}

bool TTDSCommandContext::FetchRow(std::vector<TTDSColumnValue>& Rows, bool Skip) {
  TCriticalSectionLock guard(ContextLock);
  const bool delivered = RowAvailable();
  if (delivered) {
    Rows.resize(Columns.size());
    SetPosition(TTDSResponseState::Idle);
    FTokenWhole = false;
    try {
      ReadRowToken(Rows, Skip);
    } catch (...) {
      NoteReadFailure();
      throw;
    }
    ProcessResponse();
  }
  return delivered;
}

void TTDSCommandContext::PassOverRows() {
  TCriticalSectionLock guard(ContextLock);
  if (!RowAvailable()) return;
  ClearMessages();
  try {
    for (;;) {
      FTokenWhole = false;
      DropWaitingRow();
      if (ResponseDone()) break;
      MarkBoundary(FReader->GetPosition());
      CurrentToken = FReader->ReadByte();
      bool stop = false;
      ProcessToken(stop);
      // Another row of the result: passed over in turn, unless an error
      // came with the row before it (raised as a fetch raises it).
      if (stop && (!RowAvailable() || !Messages.empty())) break;
      if (stop) YieldToLockWaiters();
    }
    bool stop = false;
    ReadAcknowledgementAfterEnd(stop);
  } catch (...) {
    NoteReadFailure();
    throw;
  }
  EndTokenRun();
}

void TTDSCommandContext::CheckResponseEnd() {
  // MessageEnded is read after ResponseDone: the receiving side stores it
  // before it marks the response received.
  // A row whose id came without its values is cut inside the token: the
  // row's own read says so.
  if (!FEndDue.load() || AttentionSent() || RowAvailable() || !ResponseDone() || !FReader->MessageEnded()) return;
  FEndDue.store(false);
  FResponseCut = true;
  FCutInResult = !ResultEnded() && !Columns.empty();
  // Nothing of the response passes for a result: not a description whose
  // rows never came, not a next result a DONE promised.
  FSelectDone = false;
  FRowsSeen = false;
  FResultDescribed = false;
  FMoreResults = false;
  DropHeldFailure();
  if (ResultEnded()) SetPosition(TTDSResponseState::Idle);
  const String reason = u"Broken packet, the response ended before its final DONE";
  LoseStream(reason);
  throw Exception(reason);
}

void TTDSCommandContext::NoteReadFailure() {
  // A failure of what a token said, once it was read whole, leaves the
  // stream in place.
  if (FTokenWhole) return;
  try {
    throw;
  } catch (const SocketException&) {
    // The link's own failure: the link knows it.
  } catch (const ETDSError&) {
    // Server errors, and link failures as the connection raised them.
  } catch (const EAbort&) {
  } catch (const Exception& e) {
    LoseStream(e.Message());
  } catch (const abi::__forced_unwind&) {
    // The host cancelled the thread inside the read: the rest of the token
    // is never read, and the cancel goes on.
    LoseStream(kCancelledCallText);
    throw;
  } catch (...) {
  }
}

void TTDSCommandContext::CancelOnTheWayOut() noexcept {
  if (FStreamLost || FLink == nullptr || FLink->GetTransport() == nullptr) return;
  if (GetResponseComplete() || AttentionSent() || !FLink->SupportsCancel()) return;
  try {
    // The thread's cancel is being acted upon: the write is no
    // cancellation point for it any more, and it is bounded by the link's
    // own time limit. Its acknowledgement is never waited for: the link is
    // given up, and nothing of the context waits for it either.
    SendAttention();
    SetMark(TTDSResponseState::Attention, false);
    FLink->SetResponseReceived(true);
  } catch (...) {
    // The link gives out: closing it ends the statement as well.
  }
}

void TTDSCommandContext::LoseStream(const String& Reason) {
  if (FStreamLost) return;
  FStreamLost = true;
  // (A response whose final DONE had not come was cut: its results never
  // end, whichever call lost it.)
  if (FEndDue.load()) {
    FResponseCut = true;
    FCutInResult = !ResultEnded() && !Columns.empty();
  }
  FSessionAppliedTo = -1;
  DropKeptRest();
  FEndDue.store(false);
  if (FLink != nullptr && FLink->GetTransport() != nullptr) {
    // The receive thread lets go of the answer before the transport goes.
    if (TTDSReceiveController* rc = FLink->GetReceiveController()) rc->Detach();
    // (A link that failed for good before keeps that failure as the
    // reason: the stream was lost to it.)
    String failed;
    int32_t code = 0;
    FLink->CloseAfter(FLink->Failure(failed, code) ? failed : Reason);
    FLink->SetResponseReceived(true);
  }
  FReader->Reset();
  SetMark(TTDSResponseState::Attention, false);
  SetResponseComplete(true);
  SetPosition(TTDSResponseState::Idle);
  FSelectDone = false;
  FRowsSeen = false;
  FResultDescribed = false;
  FMoreResults = false;
  DropHeldFailure();
}

void TTDSCommandContext::SkipResponse() {
  if (!FStreamLost) {
    // Errors of the rest are no one's; those that end the session are kept
    // for the session's sake (the kept ones fit: each token's messages are
    // taken before the next).
    std::vector<TTDSServerMessage> fatal;
    try {
      for (;;) {
        FTokenWhole = false;
        DropWaitingRow();
        if (ResultEnded()) SetPosition(TTDSResponseState::Idle);
        if (ResponseDone()) break;
        MarkBoundary(FReader->GetPosition());
        CurrentToken = FReader->ReadByte();
        bool stop = false;
        ProcessToken(stop);
        if (!Messages.empty()) {
          for (TTDSServerMessage& m : Messages)
            if (m.Class >= kFatalErrorClass && fatal.size() < kMaxKeptMessages) fatal.push_back(std::move(m));
          Messages.clear();
          FKeptMessageUnits = 0;
        }
      }
    } catch (...) {
      NoteReadFailure();
      throw;
    }
    CheckResponseEnd();
    FEndDue.store(false);  // an attention's rest ends with its acknowledgement
    if (!fatal.empty() && FLink != nullptr && FLink->OnServerMessages) {
      ClearMessages();
      FLink->OnServerMessages(fatal, Component, this);
    }
  }
  ClearMessages();
  // A failure held for the next result goes with the rest.
  DropHeldFailure();
  // What was received ahead but not read yet is part of the rest as well.
  if (GetResponseComplete()) FReader->Reset();
  if (RowAvailable()) SetPosition(TTDSResponseState::Idle);
}

namespace {

uint8_t FramingOf(const TTDSValueType& F, uint32_t Version);

// TRestColumn: what a walk of the rest for the session keeps of a column:
// how its values are framed (see rowread), and the type the value reader
// takes for a value that framing does not cover.
struct TRestColumn {
  uint8_t Framing;
  uint8_t TdsFieldType;
  int32_t Size;
  const TTDSTypeDesc* Desc;
};

// TRestColumns: the columns the rest's rows are framed by, described in
// place up to kInPlace of them (nothing allocated for a description of
// that size), in a buffer of their own beyond it.
class TRestColumns {
 public:
  static constexpr size_t kInPlace = 32;
  TRestColumn* Resize(size_t N) {
    if (N > kInPlace && N > FWide.size()) FWide.resize(N);
    FAt = N > kInPlace ? FWide.data() : FInPlace;
    FSize = N;
    return FAt;
  }
  const TRestColumn* Data() const { return FAt; }
  size_t Size() const { return FSize; }

 private:
  TRestColumn FInPlace[kInPlace];
  std::vector<TRestColumn> FWide;
  TRestColumn* FAt = FInPlace;
  size_t FSize = 0;
};

// RestColumnOf: what the walk keeps of a column of Type.
TRestColumn RestColumnOf(const TTDSValueType& Type, uint32_t Version) {
  return {FramingOf(Type, Version), Type.TdsFieldType, Type.Size, Type.Desc};
}

}  // namespace

void TTDSCommandContext::ApplyKeptRest(bool Receive, int64_t Bound) {
  if (FLink == nullptr || FStreamLost || FSessionAppliedTo >= 0 || AttentionSent() || FRestKept) return;
  if (!Receive && !GetResponseComplete()) return;
  TWaitLock lock(*this);
  if (!GetResponseComplete()) {
    try {
      if (Bound >= 0) {
        if (!FReader->ReceiveUpTo(Bound)) {
          // Past the bound: the answer stays arriving, with its reader.
          WalkRest(true);
          return;
        }
      } else {
        FReader->ReceiveAll();
      }
    } catch (...) {
      // A time limit that ran out part-way leaves the answer still
      // arriving: what came is kept and its reader goes on where the read
      // stopped; only the caller's call failed, after what came was
      // applied to the session.
      if (FLink->ClockExpired()) {
        SetResponseComplete(false);
        if (!FLink->IsMultipleActiveResultSets()) FLink->SetResponseReceived(false);
        try {
          WalkRest(true);
        } catch (...) {
          // The time-out is the call's failure (a rest the reader cannot
          // follow has closed the link: the next call says so).
        }
      }
      throw;
    }
  }
  WalkRest(false);
}

void TTDSCommandContext::ApplyArrivedRest() {
  if (FLink == nullptr || FStreamLost || FSessionAppliedTo >= 0 || AttentionSent() || FRestKept) return;
  TWaitLock lock(*this);
  if (GetResponseComplete()) {
    WalkRest(false);
    return;
  }
  WalkRest(true);
}

void TTDSCommandContext::WalkRest(bool ArrivedOnly) {
  const int64_t end = FReader->GetReceivedSize();
  if (FReader->GetPosition() >= end) return;
  TTDSPacketReader& r = *FReader;
  // (ArrivedOnly: a token cut by the end of what has arrived ends the walk
  // there, applying nothing of it.)
  struct TArrivedOnly {
    TTDSPacketReader& R;
    const bool On;
    ~TArrivedOnly() {
      if (On) R.SetArrivedOnly(false);
    }
  } arrivedOnly{r, ArrivedOnly};
  if (ArrivedOnly) r.SetArrivedOnly(true);
  int64_t tokenAt = r.GetPosition();
  // cut: a token the walk of what has arrived stops before.
  bool cut = false;
  const uint32_t version = TdsVersion();
  std::vector<TTDSServerMessage> fatal;
  // What is read ahead moves no cut point of the token at the cursor.
  struct TNoCutNotes {
    bool& Noted;
    const bool Saved;
    ~TNoCutNotes() { Noted = Saved; }
  } noCutNotes{FCutNoted, FCutNoted};
  FCutNoted = false;
  // The columns rows are framed by: the current ones until a description
  // of the rest replaces them, each taken as the type and the framing of
  // its values (no names, nothing allocated for a row); a value framed by
  // its length that lies whole in the reader's chunk is stepped over in
  // place.
  // (inPlace: every column is framed by a length or its fixed size.)
  TRestColumns columns;
  bool described = false;
  bool inPlace = false;
  auto noteDescribed = [&] {
    described = true;
    inPlace = true;
    for (size_t i = 0; i < columns.Size(); ++i) {
      const uint8_t how = columns.Data()[i].Framing;
      if (how == kFramedByValueReader || how == kLongPLP) inPlace = false;
    }
  };
  auto describeCurrent = [&] {
    TRestColumn* c = columns.Resize(Columns.size());
    for (size_t i = 0; i < Columns.size(); ++i) c[i] = RestColumnOf(Columns[i], version);
    noteDescribed();
  };
  uint8_t bitmap[(0xFFFF + 7) / 8];
  TTDSColumnValue scratch;
  auto skipValue = [&](const TRestColumn& c) {
    TTDSValueType type;
    type.TdsFieldType = c.TdsFieldType;
    type.Desc = c.Desc;
    type.Size = c.Size;
    ::jvo::ReadColumnValue(*FSource, type, version, true, scratch);
  };
  const TTDSPacketReader::TLookAhead mark = r.BeginLookAhead();
  try {
    // A row already announced (its id read) is the first token to pass.
    bool announced = RowAvailable();
    for (;;) {
      uint8_t token;
      if (announced) {
        token = CurrentToken;
        announced = false;
      } else {
        tokenAt = r.GetPosition();
        if (tokenAt >= end) break;
        const uint8_t* id = r.TryTake(1);
        token = id != nullptr ? *id : r.ReadByte();
      }
      switch (token) {
        case TDS_TOKEN_ROW:
        case TDS_TOKEN_NBCROW: {
          if (!described) describeCurrent();
          const size_t n = columns.Size();
          const TRestColumn* c = columns.Data();
          if (n == 0) throw Exception(u"Broken packet, row without column description");
          const bool nbc = token == TDS_TOKEN_NBCROW;
          if (nbc) r.ReadBytes(bitmap, int64_t((n + 7) / 8));
          int32_t left = 0;
          const uint8_t* at = r.Available(left);
          for (size_t i = 0; i < n; ++i) {
            if (nbc && (bitmap[i >> 3] >> (i & 7)) & 1) continue;
            const uint8_t how = c[i].Framing;
            if (how != kFramedByValueReader && how != kLongPLP) {
              const int32_t taken = FramedInChunk(at, left, how, c[i].Size);
              if (taken >= 0) {
                at += taken;
                left -= taken;
                r.Advance(taken);
                continue;
              }
              SkipFramedValue(r, how, c[i].Size);
            } else {
              skipValue(c[i]);
            }
            at = r.Available(left);
          }
          // The ROW tokens that follow whole in the chunk: passed over
          // here, without a round of the token loop each.
          if (inPlace) {
            at = r.Available(left);
            if (left > end - r.GetPosition()) left = int32_t(end - r.GetPosition());
            int32_t passed = 0;
            while (passed < left && at[passed] == TDS_TOKEN_ROW) {
              int32_t k = passed + 1;
              size_t i = 0;
              for (; i < n; ++i) {
                const int32_t taken = FramedInChunk(at + k, left - k, c[i].Framing, c[i].Size);
                if (taken < 0) break;
                k += taken;
              }
              if (i < n) break;
              passed = k;
            }
            r.Advance(passed);
          }
          break;
        }
        case TDS_TOKEN_COLMETADATA: {
          const uint16_t count = r.ReadWord();
          if (count == TDS_NO_METADATA) break;
          const bool v72 = version >= kTdsVersion72;
          TRestColumn* c = columns.Resize(count);
          TTDSValueType type;
          for (uint16_t i = 0; i < count; ++i) {
            ReadColumnValueType(*this, type);
            if (type.Desc->HasTableName) {
              const int parts = v72 ? r.ReadByte() : 1;
              for (int k = 0; k < parts; ++k) r.Skip(int64_t(r.ReadWord()) * 2);
            }
            r.Skip(int64_t(r.ReadByte()) * 2);
            c[i] = RestColumnOf(type, version);
          }
          noteDescribed();
          break;
        }
        case TDS_TOKEN_DONE:
        case TDS_TOKEN_DONEPROC:
        case TDS_TOKEN_DONEINPROC:
          r.Skip(version >= kTdsVersion72 ? 12 : 8);
          break;
        case TDS_TOKEN_RETURNSTATUS:
          r.Skip(4);
          break;
        case TDS_TOKEN_RETURNVALUE: {
          r.Skip(2);                         // ordinal
          r.Skip(int64_t(r.ReadByte()) * 2);  // name
          r.Skip(1);                         // status
          TTDSValueType type;
          ReadColumnValueType(*this, type);
          const TRestColumn value = RestColumnOf(type, version);
          if (value.Framing != kFramedByValueReader && value.Framing != kLongPLP)
            SkipFramedValue(r, value.Framing, value.Size);
          else
            skipValue(value);
          break;
        }
        case TDS_TOKEN_SESSIONSTATE:
          r.Skip(r.ReadLongWord());
          break;
        case TDS_TOKEN_ENVCHANGE: {
          const int64_t length = r.ReadWord();
          r.SetTokenEnd(r.GetPosition() + length);
          // A token applied by an earlier walk of what had arrived is not
          // applied again; one not all here yet is left for later.
          if (ArrivedOnly && r.GetPosition() + length > end) {
            cut = true;
            throw EAbort(String());
          }
          if (tokenAt < ArrivedAppliedTo()) {
            r.SkipToTokenEnd();
            break;
          }
          ReadEnvChangeToken(*FLink, r);
          if (r.GetPosition() > r.GetTokenEnd())
            throw Exception(Format(u"Broken packet, token 0x%X overruns its length", int32_t(token)));
          r.SkipToTokenEnd();
          break;
        }
        case TDS_TOKEN_ERROR: {
          const int64_t length = r.ReadWord();
          r.SetTokenEnd(r.GetPosition() + length);
          TTDSServerMessage m;
          m.Number = int32_t(r.ReadLongWord());
          m.State = r.ReadByte();
          m.Class = r.ReadByte();
          // An error that ends the session is raised by the whole rest's
          // reading: what has arrived is applied up to it.
          if (ArrivedOnly && m.Class >= kFatalErrorClass) {
            cut = true;
            throw EAbort(String());
          }
          if (m.Class >= kFatalErrorClass && fatal.size() < kMaxKeptMessages) {
            m.Message = r.ReadUSVarString(false);
            m.Server = r.ReadBVarString(false);
            m.ProcName = r.ReadBVarString(false);
            fatal.push_back(std::move(m));
          }
          r.SkipToTokenEnd();
          break;
        }
        case TDS_TOKEN_INFO:
        case TDS_TOKEN_TABNAME:
        case TDS_TOKEN_COLINFO:
        case TDS_TOKEN_ORDER:
          r.Skip(r.ReadWord());
          break;
        default:
          throw Exception(Format(u"Unknown token %X", int32_t(token)));
      }
    }
  } catch (const EAbort&) {
    r.EndLookAhead(mark);
    if (!ArrivedOnly || !(cut || r.RanOut())) {
      FTokenWhole = false;
      throw;
    }
    // The end of what has arrived: the tokens before it are applied.
    FSessionAppliedTo = -2 - std::max(ArrivedAppliedTo(), tokenAt);
    return;
  } catch (...) {
    r.EndLookAhead(mark);
    // The rest cannot be followed: no request may go after it.
    FTokenWhole = false;
    NoteReadFailure();
    throw;
  }
  r.EndLookAhead(mark);
  if (ArrivedOnly) {
    FSessionAppliedTo = -2 - std::max(ArrivedAppliedTo(), end);
    return;
  }
  FSessionAppliedTo = end;
  if (!fatal.empty() && FLink->OnServerMessages) FLink->OnServerMessages(fatal, Component, nullptr);
}

void TTDSCommandContext::RequestSent() {
  FSessionAppliedTo = -1;
  FResponseCut = false;
  FRestKeepsSession = NextRequestKeepsSession;
  NextRequestKeepsSession = false;
  if (FLink != nullptr) FLink->AddSmpAnswerReader(FAnswerName);
}

bool TTDSCommandContext::RestToApply(bool Receive) {
  if (FLink == nullptr || FStreamLost || FSessionAppliedTo >= 0 || AttentionSent() || FRestKept) return false;
  if (!GetResponseComplete()) return Receive;
  // The answer's final DONE was read (or its rest dropped on purpose):
  // nothing of it is left.
  if (!FEndDue.load(std::memory_order_relaxed)) return false;
  return FReader->HasUnreadData();
}

namespace {

// OwnerOf: the context a name stands for, while it reads an answer of Link.
TTDSCommandContext* OwnerOf(const TTDSAnswerReader* Name, TTDSConnection* Link) {
  TTDSCommandContext* owner = Name != nullptr ? Name->Context.load() : nullptr;
  return owner != nullptr && owner->GetLink() == Link ? owner : nullptr;
}

}  // namespace

namespace {

// SettleKeptRests: SettleOwed where some answer may have a rest to take
// (a call of its own, so that the path with nothing to settle stays short).
[[gnu::noinline]] void SettleKeptRests(TTDSConnection* Link, TTDSCommandContext* Requester) {
  const bool mars = Link->IsMultipleActiveResultSets();
  // The answers to settle: the raw link's last one, or on a multiplexed
  // link that of every session (each read by its own context).
  // (The raw link's is held apart: nothing is allocated for it.)
  std::vector<std::shared_ptr<TTDSAnswerReader>> names;
  std::shared_ptr<TTDSAnswerReader> last;
  if (mars) {
    if (!Link->CallsOneAtATime()) {
      // Other contexts may be at work on threads of their own: only the
      // requester's own rest is read.
      if (Requester != nullptr && Requester->GetLink() == Link) Requester->ApplyKeptRest(false);
      return;
    }
    if (!Link->SmpRestToApply()) return;
    names = Link->SmpAnswerReaders();
  } else if (OwnerOf(Link->GetAnswerReader().get(), Link) != nullptr) {
    last = Link->GetAnswerReader();
  }
  const bool ackDue = !mars && Link->AckDue();
  if (names.empty() && last == nullptr && !ackDue) return;
  const std::shared_ptr<TTDS7TransactionHolder> holder = Link->GetTransactionHolder();
  const bool open = holder != nullptr && holder->Descriptor != 0;
  // An earlier cancel not acknowledged yet: the rest of the answer it
  // cancelled, to the acknowledgement, is read first (its session tokens
  // are the next ones the server sent).
  if (ackDue) SettleCancel(Link);
  // (A session's answer is read by its own context, driven one call at a
  // time here: one still arriving is received first unless the host still
  // reads a result set of it, as on a raw link, since the request must
  // carry the transaction descriptor the server has. When that wait runs
  // out of the caller's limit, what has arrived is applied, nothing is
  // sent, and nothing is closed: the answer stays with its own session.)
  if (TTDSCommandContext* owner = OwnerOf(last.get(), Link)) owner->ApplyKeptRest(true);
  for (const std::shared_ptr<TTDSAnswerReader>& name : names)
    if (TTDSCommandContext* owner = OwnerOf(name.get(), Link)) {
      try {
        // Another session's answer is its command's to read (the results
        // its reader may still move to): kept up to the bound, past which
        // the request is not sent (the session's state after that rest is
        // not known).
        const bool receive = !owner->RowAvailable();
        owner->ApplyKeptRest(receive, owner == Requester ? -1 : kReadAheadBound);
        if (receive && owner != Requester && !owner->GetResponseComplete())
          throw Exception(u"Connection is busy with results for another command");
      } catch (const ETDSError& e) {
        if (owner == Requester || e.LinkErrorCode != EAGAIN) throw;
        ETDSError told(e);
        told.SetMessage(e.Message() +
                        u" waiting for the rest of another command's answer on the connection; the request was not "
                        u"sent (that answer stays with its command)");
        // Not the link's failure: the caller's own exchange never began.
        told.LinkErrorCode = 0;
        throw told;
      }
    }
  // The rest ended the transaction the host runs: the request would run
  // outside it (in autocommit), so it does not go; the host's commit or
  // rollback learns how it ended.
  if (open && Requester != nullptr && holder->Descriptor == 0 && holder->Ended != teOpen)
    throw Exception(
        u"The transaction was ended on the server in the rest of an earlier answer; nothing was sent. Commit or roll "
        u"back that transaction before anything else runs on the connection");
}

// ReceiveArrivingRest: the step of SettleOwed for a raw link still
// receiving the answer to its last request (How.ReceiveArriving): true when
// the link is free (then or already).
bool ReceiveArrivingRest(TTDSConnection* Link, bool WhileReading) {
  if (Link->IsConnectionFree()) return true;
  TTDSCommandContext* owner = OwnerOf(Link->GetAnswerReader().get(), Link);
  if (owner == nullptr || (owner->RowAvailable() && !WhileReading) || !owner->RestToApply(true)) return false;
  // What arrives is its command's to read (the rows of the result set the
  // host reads, the results after it: the reader left between two results,
  // or closed before the next one): it is kept up to the bound, past which
  // the answer stays arriving and the link busy.
  owner->ApplyKeptRest(true, kReadAheadBound);
  return Link->IsConnectionFree();
}

// SettleOwedUnder: SettleOwed once the link's lock is held.
[[gnu::noinline]] bool SettleOwedUnder(TTDSConnection* Link, const TOwedWait& How) {
  // The one clock rule: the wait is the waiting call's, under its own
  // limit. A call that started its limit already (a request's) waits under
  // it; any other starts it here, and what was running before (the limits
  // of the answer's own reader, which reads the rest when the wait gave
  // up) is put back afterwards.
  std::optional<TLinkWaitClock> clock;
  if (How.Seconds != TOwedWait::kCallClockRunning) clock.emplace(Link, How.Seconds);
  if (How.ReceiveArriving && !ReceiveArrivingRest(Link, How.WhileReading)) return false;
  if (!How.ApplyKept) {
    // Only the rest of a cancelled answer, up to its acknowledgement.
    if (!How.ReceiveArriving && Link->GetLoginComplete()) SettleCancel(Link);
    return Link->IsConnectionFree();
  }
  if (!Link->GetLoginComplete()) return Link->IsConnectionFree();
  if (!Link->IsMultipleActiveResultSets() && !Link->AckDue()) {
    TTDSCommandContext* owner = OwnerOf(Link->GetAnswerReader().get(), Link);
    if (owner == nullptr || !owner->RestToApply(true)) return Link->IsConnectionFree();
  }
  SettleKeptRests(Link, How.Requester);
  return Link->IsConnectionFree();
}

[[gnu::noinline]] bool SettleOwedLocked(TTDSConnection* Link, const TOwedWait& How) {
  Link->Lock();
  struct TUnlock {
    TTDSConnection* L;
    ~TUnlock() { L->Unlock(); }
  } unlock{Link};
  return SettleOwedUnder(Link, How);
}

}  // namespace

bool RestMayChangeSession(TTDSConnection* Link) {
  if (Link == nullptr || Link->IsConnectionFree()) return false;
  TTDSCommandContext* owner = OwnerOf(Link->GetAnswerReader().get(), Link);
  return owner == nullptr || !owner->RestKeepsSession();
}

bool SettleOwed(TTDSConnection* Link, TTDSCommandContext* Requester) {
  if (Link == nullptr || !Link->GetLoginComplete()) return true;
  // A raw link whose last answer was read to its end settles nothing and
  // allocates nothing.
  if (!Link->IsMultipleActiveResultSets() && !Link->AckDue()) {
    TTDSCommandContext* owner = OwnerOf(Link->GetAnswerReader().get(), Link);
    if (owner == nullptr || !owner->RestToApply(true)) return true;
  }
  SettleKeptRests(Link, Requester);
  return true;
}

bool SettleOwed(TTDSConnection* Link, const TOwedWait& How) {
  if (Link == nullptr) return true;
  if (How.Seconds == TOwedWait::kCallClockRunning && !How.ReceiveArriving && !How.LockLink && How.ApplyKept)
    return SettleOwed(Link, How.Requester);
  return How.LockLink ? SettleOwedLocked(Link, How) : SettleOwedUnder(Link, How);
}

void TTDSCommandContext::Reset() {
  SetMark(TTDSResponseState::Attention, false);
  FRowsSinceDone = false;
  FResultDescribed = false;
  FDescribedSinceDone = false;
  if (RowAvailable()) SetPosition(TTDSResponseState::Idle);
  FSelectDone = false;
  Columns.clear();
  TableNames.clear();
  Values.clear();
  RowsAffected = -1;  // no count until a DONE gives one
  SelectCount = -1;
  // (A rest kept for the link keeps what came of a packet cut short.)
  if (!FRestKept && !FReader->HasUnreadData()) FReader->Reset();
}

void TTDSCommandContext::ResetAll() {
  Reset();
  FMoreResults = false;
  SetPosition(TTDSResponseState::Idle);
  FRowsSeen = false;
  DropHeldFailure();
}

void TTDSCommandContext::ForgetNextResult() {
  DropHeldFailure();
  if (ResultEnded()) SetPosition(TTDSResponseState::Idle);
}

void TTDSCommandContext::ReadRowToken(std::vector<TTDSColumnValue>& Row, bool Skip) {
  const size_t n = Columns.size();
  if (Row.size() != n) Row.resize(n);
  uint8_t bitmap[(0xFFFF + 7) / 8];
  const bool nbc = CurrentToken == TDS_TOKEN_NBCROW;
  if (FastFraming.size() != n || FFramingFor != Columns.data()) {
    PrepareRowReading();
  }
  if (nbc) FReader->ReadBytes(bitmap, int64_t((n + 7) / 8));
  const uint8_t* noted = nbc ? bitmap : nullptr;
  if (!Skip) {
    // (The framed values of a row read into Row are held from the token's
    // start: as many bytes as Row takes.)
    for (size_t i = 0; i < n; ++i) {
      if (nbc && (bitmap[i >> 3] >> (i & 7)) & 1) {
        Row[i].IsNull = true;
        Row[i].IsPLP = false;
        Row[i].Data.clear();
        continue;
      }
      const TTDSFieldInfo& f = Columns[i];
      if (FastFraming[i] != kFramedByValueReader && FastFraming[i] != kLongPLP) {
        ReadFramedValue(f, Row[i]);
      } else {
        NoteCutColumn(i, noted);
        ReadColumnValue(f, Row[i], false);
      }
    }
    return;
  }
  // A row passed over: the bytes of the reader's chunk at the cursor,
  // followed here; a value framed by its length that lies whole in them is
  // stepped over in place, any other one's start is a cut point (see
  // NoteCutColumn).
  int32_t left = 0;
  const uint8_t* at = FReader->Available(left);
  for (size_t i = 0; i < n; ++i) {
    if (nbc && (bitmap[i >> 3] >> (i & 7)) & 1) continue;
    const TTDSFieldInfo& f = Columns[i];
    const uint8_t framing = FastFraming[i];
    if (framing != kFramedByValueReader && framing != kLongPLP) {
      const int32_t taken = FramedInChunk(at, left, framing, f.Size);
      if (taken >= 0) {
        at += taken;
        left -= taken;
        FReader->Advance(taken);
        continue;
      }
      NoteCutColumn(i, noted);
      SkipFramedValue(*FReader, framing, f.Size);
    } else {
      NoteCutColumn(i, noted);
      ReadColumnValue(f, Row[i], true);
    }
    at = FReader->Available(left);
  }
}

void TTDSCommandContext::ReadFramedValue(const TTDSFieldInfo& Field, TTDSColumnValue& Value) {
  Value.IsPLP = false;
  const uint8_t* p = nullptr;
  size_t size = 0;
  const uint8_t framing = Field.Desc->LengthType == LENGTH_TYPE_BYTE     ? kFramedByte
                          : Field.Desc->LengthType == LENGTH_TYPE_USHORT ? kFramedWord
                                                                         : kFramedFixed;
  Value.IsNull = TakeFramedValue(*FReader, framing, Field.Size, Value.Data, p, size);
  if (Value.IsNull) {
    Value.Data.clear();
  } else if (p != Value.Data.data()) {
    Value.Data.resize(size);
    CopyBytes(Value.Data.data(), p, size);
  }
}

bool TTDSCommandContext::FetchRow(TTDSRowSink& Sink) {
  TCriticalSectionLock guard(ContextLock);
  return FetchHeldRow(Sink);
}

bool TTDSCommandContext::FetchHeldRow(TTDSRowSink& Sink) { return FetchHeldRowTo(Sink); }

void TTDSCommandContext::ReadRowToken(TTDSRowSink& Sink) { ReadRowTokenTo(Sink); }

namespace {

// FramingOf: how the row reader frames the values of F (see rowread).
uint8_t FramingOf(const TTDSValueType& F, uint32_t Version) {
  const TTDSTypeDesc& d = *F.Desc;
  if (IsPLPType(F, Version)) return kLongPLP;
  const bool framed = !d.HasTextPointer && F.TdsFieldType != TDS_NULLTYPE && F.TdsFieldType != TDS_SSVARIANTTYPE &&
                      d.LengthType != LENGTH_TYPE_LONG && F.Size >= 0 && F.Size <= 0xFFFF;
  return !framed                               ? kFramedByValueReader
         : d.LengthType == LENGTH_TYPE_BYTE   ? kFramedByte
         : d.LengthType == LENGTH_TYPE_USHORT ? kFramedWord
                                              : kFramedFixed;
}

}  // namespace

void TTDSCommandContext::PrepareRowReading() {
  const uint32_t version = TdsVersion();
  FFramingFor = Columns.data();
  FastFraming.resize(Columns.size());
  for (size_t i = 0; i < Columns.size(); ++i) FastFraming[i] = FramingOf(Columns[i], version);
}

void TTDSCommandContext::SkipRowValues(const std::vector<TTDSFieldInfo>& Fields, size_t From, const uint8_t* Bitmap) {
  const uint32_t version = TdsVersion();
  TTDSColumnValue scratch;
  for (size_t i = From; i < Fields.size(); ++i) {
    if (Bitmap != nullptr && (Bitmap[i >> 3] >> (i & 7)) & 1) continue;
    const TTDSFieldInfo& f = Fields[i];
    const uint8_t framing = FramingOf(f, version);
    if (framing != kFramedByValueReader && framing != kLongPLP)
      SkipFramedValue(*FReader, framing, f.Size);
    else
      ReadColumnValue(f, scratch, true);
  }
}

void TTDSCommandContext::ReadErrorInfoToken() {
  TTDSPacketReader& r = *FReader;
  // (the token's id and length are read)
  const bool appliedAhead = SessionApplied(r.GetPosition() - 3);
  TTDSServerMessage m;
  m.Number = int32_t(r.ReadLongWord());
  m.State = r.ReadByte();
  m.Class = r.ReadByte();
  m.Message = r.ReadUSVarString(false);
  m.Server = r.ReadBVarString(false);
  m.ProcName = r.ReadBVarString(false);
  // The line number is 2 bytes before 7.2 and 4 from it on. The token length
  // decides where it is known: a login answer comes before the version is.
  bool wide = TdsVersion() >= kTdsVersion72 && LastSentType != TDS_PACKET_LOGIN7 && LastSentType != TDS_PACKET_SSPI;
  if (r.GetTokenEnd() >= 0) {
    const int64_t left = r.GetTokenEnd() - r.GetPosition();
    if (left == 2) wide = false;
    if (left == 4) wide = true;
  }
  m.LineNumber = wide ? int32_t(r.ReadLongWord()) : int32_t(r.ReadWord());
  // An error that ended the session was raised by the call that read the
  // rest ahead: it is not raised twice.
  if (appliedAhead && m.Class >= kFatalErrorClass) return;
  // An informational message between a statement's error and that
  // statement's DONE (SQL Server's 3621 "The statement has been
  // terminated." after 2627) belongs to the failure: it stays with the
  // error's messages, in the server's order, instead of reaching the
  // caller before the error it follows.
  if (m.Class > 10 || FStatementFailed) {
    if (m.Class > 10) FStatementFailed = true;
    KeepMessage(std::move(m));
  } else if (FLink != nullptr && FLink->OnInfoMessage) {
    FLink->OnInfoMessage(m, Component, FLink);
  }
}

void TTDSCommandContext::KeepMessage(TTDSServerMessage&& Message) {
  const size_t units = Message.Message.size() + Message.Server.size() + Message.ProcName.size();
  if (Messages.size() >= kMaxKeptMessages || FKeptMessageUnits + units > kMaxKeptMessageUnits) {
    ++DroppedMessages;
    return;
  }
  FKeptMessageUnits += units;
  Messages.push_back(std::move(Message));
}

void TTDSCommandContext::HandleDone(uint16_t Status, uint16_t CurrentCommand, int64_t RowCount) {
  DoneStatus = Status;
  FStatementFailed = false;
  // The statement failed (its errors are collected); after it described a
  // result set, that result set ends here and the failure is held for the
  // next result (see FailureHeld). DONE_SRVERROR says the result set is to
  // be discarded: then the failure stays this pass's, as without one.
  const bool failed = !Messages.empty();
  if (failed && StatementResults && FDescribedSinceDone && (Status & TDS_DONE_SRVERROR) == 0) {
    uint8_t worst = 0;
    for (const TTDSServerMessage& m : Messages) worst = std::max(worst, m.Class);
    if (worst < kFatalErrorClass) {
      FHeldMessages = std::move(Messages);
      FHeldDropped = DroppedMessages;
      ClearMessages();
    }
  }
  if (IsSelectCount(Status, CurrentCommand)) SelectCount = RowCount;
  if (Status & TDS_DONE_COUNT) {
    if (!IsSelectCount(Status, CurrentCommand))
      RowsAffected = RowCount;
    else if ((FRowsSeen && FRowsSinceDone) || !FDescribedSinceDone)
      RowsAffected = RowCount;
  }
  FRowsSinceDone = false;
  FDescribedSinceDone = false;
  FMoreResults = (Status & TDS_DONE_MORE) != 0;
  // An empty result ends here as well: the next one must not be read into
  // its fields. Inside a procedure or sp_executesql each statement ends with
  // DONEINPROC: it ends a result when another result follows it (the next
  // token is a column description); before the return status, output
  // parameters and DONEPROC it does not, so these are read with the rows.
  // Statements without a result may come between two results: the result
  // stays open to be ended until the next description or the end. With
  // StatementResults a DONE or DONEPROC that gives a count, or that follows
  // a server error, ends a result of its own.
  bool pending = false;
  if ((CurrentToken == TDS_TOKEN_DONE || CurrentToken == TDS_TOKEN_DONEPROC) && FMoreResults) {
    const bool ended = FRowsSeen || FResultDescribed ||
                       (StatementResults && ((Status & TDS_DONE_COUNT) != 0 || failed));
    SetPosition(ended ? TTDSResponseState::ResultEnded : TTDSResponseState::Idle);
  } else if (CurrentToken == TDS_TOKEN_DONEINPROC && FMoreResults && !ResponseDone()) {
    // The host's statements inside sp_executesql or sp_execute, and those of
    // a procedure the host's text runs, end with DONEINPROC: a count of one
    // that another statement follows is a result of its own, as in a batch
    // (HostStatements). In every call (a procedure,
    // sp_executesql, sp_execute) a failed statement that another statement
    // follows is a result of its own, and a result set ends before the
    // error that follows it: its rows are the reader's, the error the next
    // result's. The return status, output parameters and DONEPROC of the
    // call are read with the result before them.
    const bool shown = FRowsSeen || FResultDescribed;
    const bool statement =
        StatementResults && (failed || (HostStatements && (Status & TDS_DONE_COUNT) != 0));
    if (shown || statement) {
      const uint8_t next = FReader->PeekByte();
      // A DONEPROC that announces more (after its return status or not)
      // ends a procedure the call ran (EXEC inside the statement text), not
      // the call.
      bool nestedEnd = false;
      if (next == TDS_TOKEN_DONEPROC || next == TDS_TOKEN_RETURNSTATUS) {
        const int32_t at = next == TDS_TOKEN_RETURNSTATUS ? 5 : 0;  // the token and its 4-byte value
        uint8_t done[3] = {};
        FReader->PeekBytes(done, 3, at);
        nestedEnd = done[0] == TDS_TOKEN_DONEPROC && ((done[1] | done[2] << 8) & TDS_DONE_MORE) != 0;
      }
      const bool callEnd = !nestedEnd && (next == TDS_TOKEN_RETURNSTATUS || next == TDS_TOKEN_RETURNVALUE ||
                                          next == TDS_TOKEN_DONEPROC);
      // A shown result kept open across statements without a count (SET,
      // statements under NOCOUNT ON) ends before a statement's count that
      // is a result of its own, as before its error.
      bool countFollows = false;
      if (shown && !statement && StatementResults && HostStatements && next == TDS_TOKEN_DONEINPROC) {
        uint8_t nextStatus[2] = {};
        FReader->PeekBytes(nextStatus, 2, 1);
        countFollows = ((nextStatus[0] | nextStatus[1] << 8) & TDS_DONE_COUNT) != 0;
      }
      const bool endsShown =
          next == TDS_TOKEN_COLMETADATA || (StatementResults && next == TDS_TOKEN_ERROR) || countFollows;
      if ((shown && endsShown) || (statement && !callEnd))
        SetPosition(TTDSResponseState::ResultEnded);
      else
        pending = shown;
    }
  }
  FResultDescribed = pending;
  if (Status & TDS_DONE_ATTN) {
    SetMark(TTDSResponseState::Attention, false);
    if (FLink != nullptr) FLink->SetAckDue(false);
  }
}

void TTDSCommandContext::DeliverReturnStatus() {
  // The return value may be described at any ordinal, not only first; the
  // first one so described takes it.
  for (const TTDSParamInfo& p : ParamRefs)
    if (p.Direction == pdResult) {
      OnParamValue(p.Key1, p.Key2, Variant(int32_t(ReturnStatus)));
      return;
    }
}

void TTDSCommandContext::ProcessToken(bool& Stop) { ProcessToken7(*this, Stop); }

}  // namespace jvo
