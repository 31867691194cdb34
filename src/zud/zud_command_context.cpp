#include "zud/zud_command_context.h"

#include "transport/socket_exception.h"
#include "zud/zud_link.h"

namespace jvo {

TTDSCommandContext::TTDSCommandContext(TTDSConnection* Link)
    : FLink(Link), FReader(std::make_unique<TTDSPacketReader>(this)) {}

TTDSCommandContext::~TTDSCommandContext() {
  FReader.reset();
  FWriter.reset();
  FLink = nullptr;
}

TTDSPacketWriter* TTDSCommandContext::GetWriter() {
  if (!FWriter) FWriter = NewPacketWriter();
  return FWriter.get();
}

void TTDSCommandContext::SendPacket(uint8_t PacketType, uint8_t Status) {
  if (FLink == nullptr) throw EInvalidOperation(u"The command has no link");
  LastSentType = PacketType;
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
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
}

void TTDSCommandContext::ReadPacketData(uint8_t* Dest, int32_t Count, bool Last) {
  try {
    if (FLink == nullptr) throw EInvalidOperation(u"The command has no link");
    ReadTdsBytes(FLink, Dest, Count, Last, -1);
  } catch (...) {
    SetResponseComplete(true);
    throw;
  }
}

}  // namespace jvo
