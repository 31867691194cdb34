// Arbitrary bytes as a server's packet stream, read by the packet reader.
//
// Input: byte 0 picks the mode (bit 0: the login has completed, so the
// packet size applies; bit 1: the receive thread reads ahead after the first
// packet; bit 2: the response is first passed over as a closed
// reader leaves it (SkipResponse: tokens read, rows dropped); bit 3: where
// the parse stopped, the stream is skipped to an attention's
// acknowledgement, as after a time-out), byte 1 the
// packet size, the rest is what the server sends. The payload itself drives
// the parser: each byte read picks the next typed read, peek, skip or token
// end, with lengths taken from the stream as a token parser would. Every
// path must end in an exception or the end of the ops, never in a hang, a
// crash or a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "transport/cr_vio.h"
#include "zud/zud_command_context.h"
#include "zud/zud_link.h"
#include "zud/zud_packet_reader.h"
#include "zud/zud_receive_controller.h"

namespace {

using namespace jvo;

class TBytesVio : public TCRVio {
 public:
  TBytesVio(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
  ~TBytesVio() override { DestroyTransport(); }
  void Connect() override {}
  bool WaitForData(int32_t) override { return true; }
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    // Pieces of up to 61 bytes, so reads of all sizes cross piece borders.
    const size_t n = std::min<size_t>({size_t(Count), FSize - FPos, 61});
    std::memcpy(Buffer + Offset, FData + FPos, n);
    FPos += n;
    return int32_t(n);
  }
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t Count) override { return Count; }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

void Parse(TTDSPacketReader& r, TTDSConnection& link, bool thread) {
  uint8_t buf[64];
  for (int op = 0; op < 4000; ++op) {
    const uint8_t code = r.ReadByte();
    if (op == 0 && thread) link.GetReceiveController()->StartReceive(&r);
    switch (code % 14) {
      case 0: r.ReadWord(); break;
      case 1: r.ReadLongWord(); break;
      case 2: r.ReadInt64(); break;
      case 3: r.ReadDouble(); break;
      case 4: r.ReadBVarBytes(); break;
      case 5: r.ReadUSVarBytes(); break;
      case 6: r.ReadBVarString(code & 0x80); break;
      case 7: r.ReadUSVarString(code & 0x80); break;
      case 8: r.PeekByte(); break;
      case 9: {
        const int32_t n = r.ReadByte() % sizeof buf;
        const int32_t k = r.ReadWord();
        r.PeekBytes(buf, n, k);
        break;
      }
      case 10: r.Skip(r.ReadWord()); break;
      case 11: r.SetTokenEnd(r.GetPosition() + int16_t(r.ReadWord())); break;
      case 12: r.SkipToTokenEnd(); break;
      case 13: r.ReadBytes(buf, r.ReadByte() % sizeof buf); break;
    }
    (void)r.HasUnreadData();
    (void)r.GetReceivedSize();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const int32_t packetSize = 512 + int32_t(data[1]) * 126;  // 512 .. 32642
  TTDSConnection link;
  link.SetTransport(std::make_unique<TBytesVio>(data + 2, size - 2));
  link.SetPacketSize(packetSize);
  link.SetLoginComplete(mode & 1);
  {
    TTDSCommandContext context(&link);
    context.SetResponseComplete(false);
    TTDSPacketReader& r = *context.GetReader();
    try {
      if (mode & 4) {
        // The rest of an answer passed over: read token by token, rows
        // dropped, as a closed reader leaves it.
        context.SkipResponse();
        context.SetResponseComplete(false);
        r.Clear();
      }
      Parse(r, link, mode & 2);
    } catch (const jvo::Exception&) {
    }
    if (mode & 8) {
      try {
        r.Clear();
        SkipToAttentionAck(&link);
      } catch (const jvo::Exception&) {
      }
    }
  }
  return 0;
}
