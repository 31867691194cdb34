// Packet framing on the link: the headers WriteTdsPackets produces, the
// header checks of ReadTdsPacketHeader, transport failures, packet-size and
// protocol-version settings.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/encoding.h"
#include "zud/zud_fixture.h"
#include "zud/zud_link.h"
#include "zud/zud_packet_writer.h"

namespace jvo {
namespace {

using test::Hex;
using test::TLinkFixture;

using test::Message;

// One packet as read back from the wire. length is the header's own value, so it counts the 8
// header bytes, while payload excludes them.
struct TSentPacket {
  uint8_t type, status, id;
  uint16_t length;
  std::string payload;
};

// Sent: the packets written to the transport.
std::vector<TSentPacket> Sent(const std::string& wire) {
  std::vector<TSentPacket> out;
  size_t pos = 0;
  while (pos + 8 <= wire.size()) {
    TSentPacket p;
    p.type = uint8_t(wire[pos]);
    p.status = uint8_t(wire[pos + 1]);
    // The length is big-endian: 10 00 is 4096. It alone decides where the next packet starts.
    p.length = uint16_t((uint8_t(wire[pos + 2]) << 8) | uint8_t(wire[pos + 3]));
    p.id = uint8_t(wire[pos + 6]);
    p.payload = wire.substr(pos + 8, p.length - 8);
    out.push_back(p);
    pos += p.length;
  }
  // The packet lengths must add up to exactly the bytes written; a stray partial header or a
  // length running past the end fails here.
  EXPECT_EQ(pos, wire.size());
  return out;
}

void WriteMessage(TTDSPacketWriter& w, const std::string& payload) {
  w.ResetPositions();
  // Leaves room at the front for the first packet header, so the payload begins at offset 8 of the
  // writer's buffer. Resetting first lets a test use one writer for several messages.
  w.Reserve(8);
  w.WriteBytes(payload.data(), int64_t(payload.size()));
}

TEST(TdsFraming, AttentionIsOneEightBytePacket) {
  TLinkFixture f;
  TTDSPacketWriter w;
  WriteMessage(w, "");
  WriteTdsPackets(f.Link.get(), TDS_PACKET_ATTENTION, 0, &w);
  EXPECT_EQ(Hex(f.Vio->Written()), "06 01 00 08 00 00 01 00");
  // The fixture already cleared this flag, so the check is that sending an attention leaves the
  // response outstanding.
  EXPECT_FALSE(f.Link->GetResponseReceived());
}

TEST(TdsFraming, CutsMessagesIntoPacketsOfPacketSize) {
  // A packet carries packetSize - 8 bytes of payload. With 4096 that is 4088, so 4088 bytes just
  // fit and 4089 spill into a second packet. With 512 it is 504: 1000 bytes make 504 + 496, and
  // 300 * 504 fills 300 packets exactly, with no empty one after them, and takes the ids past 255.
  struct Case {
    size_t payload;
    int32_t packetSize;
    size_t packets;
  } cases[] = {{1, 4096, 1}, {4088, 4096, 1}, {4089, 4096, 2}, {300 * 504, 512, 300}, {1000, 512, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TLinkFixture f;
    f.Link->SetPacketSize(c.packetSize);
    TTDSPacketWriter w;
    const std::string payload = test::Pattern(c.payload);
    WriteMessage(w, payload);
    WriteTdsPackets(f.Link.get(), TDS_PACKET_SQL_BATCH, 0, &w);
    const std::vector<TSentPacket> sent = Sent(f.Vio->Written());
    ASSERT_EQ(sent.size(), c.packets);
    std::string joined;
    for (size_t i = 0; i < sent.size(); ++i) {
      const bool last = i + 1 == sent.size();
      EXPECT_EQ(sent[i].type, 1);
      EXPECT_EQ(sent[i].status, last ? 1 : 0);
      EXPECT_EQ(sent[i].id, uint8_t(i + 1));  // 1..255, 0, 1, ...
      if (!last) {
        EXPECT_EQ(sent[i].length, c.packetSize);
      }
      joined += sent[i].payload;
    }
    // Rejoined payloads must equal the input, which catches bytes lost, repeated or overwritten by
    // a header at a packet border.
    EXPECT_EQ(joined, payload);
  }
  // The two packets of 4089 bytes, byte for byte in their headers.
  TLinkFixture f;
  TTDSPacketWriter w;
  WriteMessage(w, test::Pattern(4089));
  WriteTdsPackets(f.Link.get(), TDS_PACKET_RPC, 0, &w);
  const std::string wire = f.Vio->Written();
  EXPECT_EQ(Hex(wire.substr(0, 8)), "03 00 10 00 00 00 01 00");
  // The second packet starts at 4096, right after a full first one. It holds the one byte left of
  // 4089, hence length 00 09, and it has the last-packet status and id 2.
  EXPECT_EQ(Hex(wire.substr(4096, 8)), "03 01 00 09 00 00 02 00");
  // 300 packets: ids 1..255, 0, 1, ..., 44.
  TLinkFixture g;
  g.Link->SetPacketSize(512);
  WriteMessage(w, test::Pattern(300 * 504));
  WriteTdsPackets(g.Link.get(), TDS_PACKET_SQL_BATCH, 0, &w);
  const std::vector<TSentPacket> sent = Sent(g.Vio->Written());
  ASSERT_EQ(sent.size(), 300u);
  // Index i carries id (i + 1) modulo 256: index 255 gives 256, which wraps to 0, and index 299
  // gives 300 - 256 = 44.
  EXPECT_EQ(sent[254].id, 255);
  EXPECT_EQ(sent[255].id, 0);
  EXPECT_EQ(sent[256].id, 1);
  EXPECT_EQ(sent[299].id, 44);
}

TEST(TdsFraming, LoginMessageIsWipedOnceSent) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    TLinkFixture f;
    // 100 bytes are accepted before the transport fails, so the error strikes in the middle of
    // sending.
    if (failing) f.Vio->SetWriteLimit(100);
    TTDSPacketWriter w;
    WriteMessage(w, std::string(5000, '\xA5'));
    const std::string msg = Message([&] { WriteTdsPackets(f.Link.get(), TDS_PACKET_LOGIN7, 0, &w); });
    EXPECT_EQ(msg, failing ? "Broken pipe" : "no error");
    // Compares everything up to WritePos, the reserved header included, with zeros. It runs after
    // the failed send too, so the wipe must also happen when WriteTdsPackets throws. The filler
    // 0xA5 is not zero, so any byte left over shows.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.GetBytes()), size_t(w.WritePos)),
              std::string(size_t(w.WritePos), '\0'));
  }
  // Other messages are left as they are.
  TLinkFixture f;
  TTDSPacketWriter w;
  WriteMessage(w, "abc");
  WriteTdsPackets(f.Link.get(), TDS_PACKET_SQL_BATCH, 0, &w);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.GetBytes()) + 8, 3), "abc");
}

TEST(TdsFraming, ShortWriteRaisesTheTransportError) {
  TLinkFixture f;
  // The message is 108 bytes with its header. The transport takes 10 and then returns 0 with code
  // 32, and both the code and the text must reach the exception unchanged.
  f.Vio->SetWriteLimit(10);
  TTDSPacketWriter w;
  WriteMessage(w, test::Pattern(100));
  try {
    WriteTdsPackets(f.Link.get(), TDS_PACKET_SQL_BATCH, 0, &w);
    FAIL() << "no error";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.ErrorCode(), 32);
    EXPECT_STREQ(e.what(), "Broken pipe");
  }
}

TEST(TdsFraming, HeaderLengthMustFitThePacketSize) {
  struct Case {
    const char* name;
    uint16_t length;
    bool loginComplete;
    const char* error;
  } cases[] = {
      {"7", 7, true, "Packet length 7 is shorter than the packet header (8 bytes)"},
      {"0", 0, true, "Packet length 0 is shorter than the packet header (8 bytes)"},
      {"8: empty packet", 8, true, nullptr},
      {"PacketSize", 512, true, nullptr},
      {"PacketSize + 1", 513, true, "Packet size exceeds max packet length"},
      {"32767 before login", 32767, false, nullptr},
      {"32768 before login", 32768, false, "Packet size exceeds max packet length"},
      {"65535 before login", 65535, false, "Packet size exceeds max packet length"},
  };
  // PacketSize is 512 in each case, but it is the upper bound only once login is complete. Before
  // that, lengths up to 32767 pass, so a response larger than the set size can still be read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string header = test::FromHex("04 01 00 00 00 00 01 00");
    header[2] = char(c.length >> 8);
    header[3] = char(c.length & 0xFF);
    // The script holds the whole declared body. Lengths below 8 get no body, since c.length - 8
    // would be negative there.
    TLinkFixture f({header + std::string(c.length > 8 ? c.length - 8 : 0, 'p')});
    f.Link->SetPacketSize(512);
    f.Link->SetLoginComplete(c.loginComplete);
    uint8_t type = 0;
    int32_t payload = -1;
    bool last = false;
    const std::string msg = Message([&] { ReadTdsPacketHeader(f.Link.get(), type, payload, last); });
    EXPECT_EQ(msg, c.error ? c.error : "no error");
    // A failure, or an empty last packet, marks the response as received.
    EXPECT_EQ(f.Link->GetResponseReceived(), c.error != nullptr || c.length == 8);
    // The output arguments are checked only on success; after an error their values are left open.
    if (!c.error) {
      EXPECT_EQ(type, 4);
      EXPECT_TRUE(last);
      EXPECT_EQ(payload, c.length - 8);
    }
  }
}

// Packet ids: a message whose ids count up is held to counting from its
// second packet on, so a repeated or lost packet fails; a server that does
// not number its packets is left alone; each message starts afresh.
TEST(TdsFraming, PacketIdsThatCountUpMustKeepCounting) {
  // In "repeated packet" the step from 1 to 2 starts the counting, so the second 2 is an error. In
  // "constant ids" no step ever counts up, so the same repetition passes. Ids are 8 bits wide, so
  // 0 properly follows 255.
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, bool>> packets;  // id, last
    const char* error;                              // of the last packet read
  } cases[] = {
      {"counting", {{1, false}, {2, false}, {3, true}}, nullptr},
      {"wrapping", {{254, false}, {255, false}, {0, true}}, nullptr},
      {"constant ids", {{1, false}, {1, false}, {1, true}}, nullptr},
      {"zero ids", {{0, false}, {0, false}, {0, true}}, nullptr},
      {"new message starts again", {{1, false}, {2, true}, {1, false}, {2, true}}, nullptr},
      {"repeated packet", {{1, false}, {2, false}, {2, false}},
       "Protocol error: packet 2 of a message follows packet 2"},
      {"lost packet", {{1, false}, {2, false}, {4, true}}, "Protocol error: packet 4 of a message follows packet 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    for (const auto& [id, last] : c.packets) {
      // Length 9 is the header plus the single payload byte added below; the status and id bytes
      // are filled in per packet.
      std::string header = test::FromHex("04 00 00 09 00 00 00 00");
      header[1] = char(last ? 1 : 0);
      header[6] = char(id);
      stream += header + "p";
    }
    TLinkFixture f({stream});
    std::string msg = "no error";
    // Stops at the first error, so an error on an earlier packet than expected shows up through
    // the packet numbers in its message.
    for (size_t i = 0; i < c.packets.size() && msg == "no error"; ++i) {
      uint8_t type = 0;
      int32_t payload = -1;
      bool last = false;
      msg = Message([&] {
        ReadTdsPacketHeader(f.Link.get(), type, payload, last);
        uint8_t byte = 0;
        // The payload byte has to be consumed, or the next header read would not start at a packet
        // border.
        ReadTdsBytes(f.Link.get(), &byte, 1, last);
      });
    }
    EXPECT_EQ(msg, c.error ? c.error : "no error");
  }
}

TEST(TdsFraming, ClosedOrFailedTransportRaisesSocketException) {
  struct Case {
    const char* name;
    int32_t code;
    const char* text;
    int32_t expectCode;
    const char* expectText;
  } cases[] = {
      {"graceful close", 0, "", -1, "Connection has been gracefully closed by server"},
      {"failure", 104, "Connection reset by peer", 104, "Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three of the eight header bytes arrive, so the read has to ask for more and then meets the
    // end of the script. Code 0 is reported as a graceful close with code -1; any other outcome
    // here keeps the transport's code and text.
    TLinkFixture f({test::FromHex("04 01 00")});  // a header cut short
    f.Vio->SetFailure(c.code, Utf8ToString(c.text));
    uint8_t type;
    int32_t payload;
    bool last;
    try {
      ReadTdsPacketHeader(f.Link.get(), type, payload, last);
      FAIL() << "no error";
    } catch (const SocketException& e) {
      EXPECT_EQ(e.ErrorCode(), c.expectCode);
      EXPECT_STREQ(e.what(), c.expectText);
    }
    // The fixture set this to false, so the failed read itself must have ended the wait for a
    // response.
    EXPECT_TRUE(f.Link->GetResponseReceived());
  }
}

// Done: a DONE token (13 bytes from 7.2 on, 9 before) with the status word.
std::string Done(uint16_t status, bool wideCount = true) {
  std::string d = "\xFD";
  // The status word is little-endian, unlike the length in the packet header.
  d += char(uint8_t(status));
  d += char(uint8_t(status >> 8));
  // Token and status take 3 bytes, so 10 more make 13 and 6 more make 9.
  d += std::string(wideCount ? 10 : 6, '\0');
  return d;
}

// After an attention the stream is skipped to its acknowledgement wherever
// the reader stopped (between packets, inside a header, inside a payload),
// by packets and messages rather than tokens: the bytes after the
// acknowledgement (the next answer) are the next ones read.
TEST(TdsFraming, SkipToAttentionAckResumesWhereTheReadStopped) {
  // As 131 is odd, the first 256 bytes hold each byte value once, 0xFD among them. A search for
  // the DONE token byte could therefore hit row data.
  const std::string rows = test::Pattern(300, 7);  // rows cut anywhere: never parsed
  // The answer ends with an ordinary DONE in a last packet. The skip must go past it, because its
  // status lacks the attention bit.
  const std::string rest = test::Packet(rows.substr(0, 200), 0) + test::Packet(rows.substr(200) + Done(0), 1);
  const std::string ack = test::Packet(Done(TDS_DONE_ATTN), 1);
  const std::string next = test::Packet("next answer", 1);
  // The cuts in Before pick the stopping place: 3 bytes are part of a header, 8 + 120 is a header
  // with 120 of its 200 payload bytes, and size - 5 falls inside the closing 13-byte DONE. After
  // then continues from the same offset, so the two together form one unbroken stream.
  const struct {
    const char* Where;
    std::string Before;  // what arrived before the read stopped
    std::string After;   // what comes once the attention is out
    bool WideDone = true;
  } cases[] = {
      {"between packets", "", rest + ack + next},
      {"inside a header", rest.substr(0, 3), rest.substr(3) + ack + next},
      {"inside a payload", rest.substr(0, 8 + 120), rest.substr(8 + 120) + ack + next},
      {"inside the last packet", rest.substr(0, rest.size() - 5), rest.substr(rest.size() - 5) + ack + next},
      {"acknowledged at the end of the answer", rest.substr(0, 20),
       test::Packet(rows.substr(0, 200), 0).substr(20) + test::Packet(rows.substr(200) + Done(TDS_DONE_ATTN), 1) +
           next},
      {"acknowledgement split over two packets", "",
       rest + test::Packet(Done(TDS_DONE_ATTN).substr(0, 2), 0) + test::Packet(Done(TDS_DONE_ATTN).substr(2), 1) +
           next},
      {"a 9-byte DONE (7.1)", rest.substr(0, 30),
       rest.substr(30) + test::Packet(Done(TDS_DONE_ATTN, false), 1) + next, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where);
    TLinkFixture f({c.Before});
    // Set before any reading, since the width of the DONE token depends on the version.
    if (!c.WideDone) f.Link->SetProtocolVersion(0x0701);
    uint8_t type = 0;
    int32_t length = 0;
    bool last = false;
    if (!c.Before.empty()) {
      // Packets are read until the read runs out part-way, as a time limit
      // ends it (an end of stream would be the server's close, for good).
      f.Vio->SetFailure(EAGAIN, u"Resource temporarily unavailable");
      // The loop has no exit of its own. It reads packets until Before runs out, and the exception
      // leaves the link part-way through a header or payload.
      EXPECT_THROW(
          for (;;) {
            ReadTdsPacketHeader(f.Link.get(), type, length, last);
            std::string payload(size_t(length), '\0');
            ReadTdsBytes(f.Link.get(), reinterpret_cast<uint8_t*>(payload.data()), length, last);
          },
          SocketException);
    }
    // Feeding works although the script is already finished, because ReadNoWait looks at the queue
    // before it reports the end.
    f.Vio->Feed(c.After);
    SkipToAttentionAck(f.Link.get());
    EXPECT_TRUE(f.Link->GetResponseReceived());
    // The next header read must land exactly on the following answer: a skip that stops early or
    // reads too far gives another payload or an error.
    ReadTdsPacketHeader(f.Link.get(), type, length, last);
    std::string payload(size_t(length), '\0');
    ReadTdsBytes(f.Link.get(), reinterpret_cast<uint8_t*>(payload.data()), length, last);
    EXPECT_EQ(payload, "next answer");
  }
  // No acknowledgement before the server closes: the skip fails as a read.
  TLinkFixture f({rest + test::Packet(Done(0), 1)});
  // The DONE here has no attention bit, so the skip reads on and meets the end of the script.
  EXPECT_THROW(SkipToAttentionAck(f.Link.get()), SocketException);
}

TEST(TdsLink, PacketSizeOutsideTheProtocolRangeIsRefused) {
  TTDSConnection link;
  // Both ends of the range are allowed. The order matters: 32767 comes last and is the value the
  // loop below expects to find after each refusal.
  for (int32_t v : {512, 4096, 32767}) {
    link.SetPacketSize(v);
    EXPECT_EQ(link.GetPacketSize(), v);
  }
  for (int32_t v : {-1, 0, 8, 511, 32768, 65535}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(Message([&] { link.SetPacketSize(v); }),
              "Invalid packet size " + std::to_string(v) + " (allowed: 512 to 32767)");
    EXPECT_EQ(link.GetPacketSize(), 32767);
  }
}

TEST(TdsLink, ProtocolVersionsCodePageAndFreeState) {
  TTDSConnection link;
  const std::pair<uint16_t, uint32_t> table[] = {{0x0500, 0x05000000}, {0x0700, 0x70000000},
                                                 {0x0701, 0x71000001}, {0x0702, 0x72090002},
                                                 {0x0703, 0x730A0003}, {0x0704, 0x74000004}};
  // Each word must survive the round trip through the 32-bit version, whose layout is not a plain
  // shift of the word: 0x0702 becomes 0x72090002.
  for (const auto& [word, version] : table) {
    link.SetProtocolVersion(word);
    EXPECT_EQ(link.GetTdsVersion(), version);
    EXPECT_EQ(link.GetProtocolVersion(), word);
  }
  link.SetProtocolVersion(7, 2);
  EXPECT_EQ(link.GetTdsVersion(), 0x72090002u);
  // This value is not the one SetProtocolVersion produces for 7.3 (0x730A0003), yet it must map
  // back to the same word.
  link.SetTdsVersion(0x730B0003);
  EXPECT_EQ(link.GetProtocolVersion(), 0x0703);
  EXPECT_EQ(Message([&] { link.SetProtocolVersion(0x0600); }), "Unknown protocol version 600");
  // SetTdsVersion stores an unknown value without complaint; the error comes only when it is
  // translated back.
  link.SetTdsVersion(0x12345678);
  EXPECT_EQ(Message([&] { link.GetProtocolVersion(); }), "Unknown protocol version 12345678");

  link.SetCodePage(0);
  // Code page 0 is kept as it is, and only the encoding lookup falls back to 1252.
  EXPECT_EQ(link.GetCodePage(), 0);
  EXPECT_EQ(link.GetCharEncoding(), Encoding::GetEncoding(1252));

  EXPECT_TRUE(link.IsConnectionFree());
  link.SetResponseReceived(false);
  EXPECT_FALSE(link.IsConnectionFree());
  // With multiple active result sets, an outstanding response no longer makes the connection busy.
  link.MultipleActiveResultSets = true;
  EXPECT_TRUE(link.IsConnectionFree());
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

TEST(TdsCommandContext, SendPacketRoutesTransportFailuresAndTracksTheResponse) {
  test::TLinkFixture f;
  // The fixture starts with a response outstanding, so this is set to true for the later check to
  // prove that SendPacket clears it.
  f.Context->SetResponseComplete(true);
  TTDSPacketWriter* w = f.Context->GetWriter();
  w->ResetPositions();
  w->Reserve(8);
  w->WriteWideChars(u"SELECT 1");
  f.Context->SendPacket(TDS_PACKET_SQL_BATCH, 0);
  EXPECT_EQ(f.Context->LastSentType, TDS_PACKET_SQL_BATCH);
  EXPECT_FALSE(f.Context->GetResponseComplete());  // a response is now awaited
  // The header is 8 bytes, and eight characters at two bytes each make 16.
  EXPECT_EQ(f.Vio->Written().size(), 8u + 16u);

  // A failed send goes to OnLinkError with the command's owner; when the
  // handler returns, nothing is awaited.
  test::TLinkFixture g;
  // Not even the first byte is accepted, so the send fails at once with code 32.
  g.Vio->SetWriteLimit(0);
  g.Link->SetResponseReceived(true);
  TObject owner;
  g.Context->Component = &owner;
  int32_t code = 0;
  TObject* seen = nullptr;
  auto handler = [&](int32_t c, const String&, TObject* o) {
    code = c;
    seen = o;
  };
  g.Link->OnLinkError = TTDSLinkErrorEvent::FromCallable(&handler);
  w = g.Context->GetWriter();
  w->ResetPositions();
  w->Reserve(8);
  // Must return normally: the failure reaches the handler and is not thrown here.
  g.Context->SendPacket(TDS_PACKET_ATTENTION, 0);
  EXPECT_EQ(code, 32);
  EXPECT_EQ(seen, &owner);
  // The fixture left this false, so SendPacket itself must have set it after the handler returned.
  EXPECT_TRUE(g.Context->GetResponseComplete());
}

}  // namespace
}  // namespace jvo
