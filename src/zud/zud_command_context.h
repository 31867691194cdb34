// TTDSCommandContext: the per-command protocol engine. This header holds its
// packet side: the writer and reader it owns, the link it uses, the
// response-complete flag shared with the receive thread, and the three
// packet operations the reader and the request builders go through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "rtl/classinfo.h"
#include "zud/zud_packet_reader.h"
#include "zud/zud_packet_writer.h"

namespace jvo {

class TTDSConnection;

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

  TTDSConnection* GetLink() const { return FLink; }
  void SetLink(TTDSConnection* Link) { FLink = Link; }
  TTDSPacketReader* GetReader() { return FReader.get(); }
  TTDSPacketWriter* GetWriter();
  bool GetResponseComplete() const { return FResponseComplete.load(); }
  void SetResponseComplete(bool Value) { FResponseComplete.store(Value); }

  // The command's owner component, passed to the link callbacks.
  TObject* Component = nullptr;
  uint8_t LastSentType = 0;
  std::atomic<uint8_t> LastReceivedType{0};

 private:
  TTDSConnection* FLink;
  std::unique_ptr<TTDSPacketReader> FReader;
  std::unique_ptr<TTDSPacketWriter> FWriter;
  std::atomic<bool> FResponseComplete{true};
};

}  // namespace jvo
