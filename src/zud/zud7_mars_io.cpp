// Packet I/O of a ZUD 7 context on its MARS session.
#include <cxxabi.h>

#include "foundation/socket_exception.h"
#include "zud/zud7_command_context.h"
#include "zud/zud7_login.h"

namespace jvo {

namespace {

// Multiplexed: LOGIN7 (16), SSPI (17) and PRELOGIN (18) belong to the login
// and always go on the raw link.
bool Multiplexed(const TTDSConnection* Link, uint8_t PacketType) {
  return Link->IsMultipleActiveResultSets() && PacketType != TDS_PACKET_LOGIN7 && PacketType != 17 &&
         PacketType != TDS_PACKET_PRELOGIN;
}

}  // namespace

void TTDS7CommandContext::SetLink(TTDSConnection* Link) {
  TTDSCommandContext::SetLink(Link);
  FMarsSlot = nullptr;
}

int32_t TTDS7CommandContext::MarsSessionId() const { return FMarsSlot != nullptr ? FMarsSlot->SmpSessionId : -1; }

void TTDS7CommandContext::SendPacket(uint8_t PacketType, uint8_t Status) {
  TTDSConnection* link = GetLink();
  if (link == nullptr) throw EInvalidOperation(u"The command has no link");
  if (!Multiplexed(link, PacketType)) {
    TTDSCommandContext::SendPacket(PacketType, Status);
    return;
  }
  LastSentType = PacketType;
  EncodedTexts.clear();  // (written into the request)
  if (PacketType != TDS_PACKET_ATTENTION) RequestSent();
  if (FMarsSlot != nullptr && PacketType != TDS_PACKET_ATTENTION) {
    // A new request on a kept slot: the slot is still ours only when no
    // other context has taken it since our last response ended.
    bool expected = true;
    if (FMarsSlot->Owner.load() != this ||
        (!FMarsSlot->Free.compare_exchange_strong(expected, false) && FMarsSlot->Owner.load() != this))
      FMarsSlot = nullptr;
  }
  auto* link7 = dynamic_cast<TTDS7Connection*>(link);
  if (link7 == nullptr) throw EInvalidOperation(u"Multiple active result sets need a ZUD 7 link");
  bool sent = false;
  try {
    // A new session's SYN is a write of the link like the request's
    // packets: its failure is the link's.
    if (FMarsSlot == nullptr) FMarsSlot = link7->AcquireMarsSession(this);
    WriteTdsPackets(link, PacketType, Status, GetWriter(), FMarsSlot->SmpSessionId);
    sent = true;
  } catch (const SocketException& e) {
    link->RaiseLinkError(e, Component);
  }
  // The link's ResponseReceived is shared by every session: this session's
  // response is pending exactly when the request went out.
  SetResponseComplete(!sent);
  if (FMarsSlot != nullptr) FMarsSlot->Free.store(!sent);
}

void TTDS7CommandContext::ReadPacketHeader(int32_t& Length, bool& Last) {
  if (FMarsSlot == nullptr) {
    TTDSCommandContext::ReadPacketHeader(Length, Last);
    return;
  }
  try {
    uint8_t type = 0;
    ReadTdsPacketHeader(GetLink(), type, Length, Last, FMarsSlot->SmpSessionId, &FMarsSlot->Frame);
    LastReceivedType.store(type);
  } catch (const abi::__forced_unwind&) {
    CancelOnTheWayOut();
    SetResponseComplete(true);
    throw;
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
  // An empty last packet ends the response here (a payload ends it in
  // ReadPacketData).
  if (Length == 0 && Last) FMarsSlot->Free.store(true);
}

void TTDS7CommandContext::ReadPacketData(uint8_t* Dest, int32_t Count, bool Last) {
  if (FMarsSlot == nullptr) {
    TTDSCommandContext::ReadPacketData(Dest, Count, Last);
    return;
  }
  try {
    ReadTdsBytes(GetLink(), Dest, Count, Last, FMarsSlot->SmpSessionId, &FMarsSlot->Frame);
  } catch (const abi::__forced_unwind&) {
    CancelOnTheWayOut();
    SetResponseComplete(true);
    throw;
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
  SetResponseComplete(Last);
  FMarsSlot->Free.store(Last);
}

TTDSPacketFrame* TTDS7CommandContext::PacketFrame() {
  return FMarsSlot != nullptr ? &FMarsSlot->Frame : TTDSCommandContext::PacketFrame();
}

void TTDS7CommandContext::SkipToAcknowledgement() {
  if (FMarsSlot == nullptr) {
    TTDSCommandContext::SkipToAcknowledgement();
    return;
  }
  try {
    SkipToAttentionAck(GetLink(), FMarsSlot->SmpSessionId, FMarsSlot->Frame);
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
  FMarsSlot->Free.store(true);
}

}  // namespace jvo
