// Long values referred to by a message instead of copied into it: the
// packets WriteTdsPackets sends for such a message carry exactly the PLP
// bytes of the value (built here by hand: 64-bit length, one chunk of that
// length, the value, the zero terminator) between the bytes written around
// it, and their headers are those of the same message copied whole; a
// value that fails half-way is rolled back with its reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zud/zud_fixture.h"
#include "zud/zud_link.h"
#include "zud/zud_packet_writer.h"

namespace jvo {
namespace {

using test::TLinkFixture;

std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += char(uint8_t(v >> (8 * i)));
  return out;
}

// Plp: the PLP form of a value, one chunk.
std::string Plp(const std::string& value) { return Le(value.size(), 8) + Le(value.size(), 4) + value + Le(0, 4); }

std::string Wire(int32_t packetSize, TTDSPacketWriter& w) {
  TLinkFixture f;
  f.Link->SetPacketSize(packetSize);
  WriteTdsPackets(f.Link.get(), TDS_PACKET_RPC, 0, &w);
  return f.Vio->Written();
}

TEST(TdsReferredSend, PacketsCarryTheReferredValuesAsIfCopied) {
  constexpr int64_t kMin = TTDSPacketWriter::kMinReferred;
  const struct {
    const char* Name;
    int32_t PacketSize;
    std::vector<size_t> Parts;  // alternately: bytes written, a value referred to
  } cases[] = {
      {"one value between two writes", 4096, {100, size_t(kMin) + 5000, 37}},
      {"the value first, nothing after it", 512, {0, size_t(kMin)}},
      {"two values side by side", 4096, {3, size_t(kMin) + 1, 0, size_t(kMin) * 2 + 4087}},
      // 4088 payload bytes a packet: the value's PLP header ends the first.
      {"a value starting a packet", 4096, {4088 - 12, size_t(kMin) + 4088 * 3}},
      {"a short value copied", 4096, {10, size_t(kMin) - 1, 10}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    std::vector<std::string> parts;
    std::string expected;
    int64_t inBuffer = 8;  // what the referring writer holds itself
    TTDSPacketWriter referred, copied;
    referred.ResetPositions();
    referred.Reserve(8);
    copied.ResetPositions();
    copied.Reserve(8);
    for (size_t i = 0; i < k.Parts.size(); ++i) parts.push_back(test::Pattern(k.Parts[i], uint32_t(i + 1)));
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string& p = parts[i];
      const bool value = i % 2 == 1;
      const std::string bytes = value ? Plp(p) : p;
      expected += bytes;
      inBuffer += value && int64_t(p.size()) >= kMin ? 16 : int64_t(bytes.size());
      copied.WriteBytes(bytes.data(), int64_t(bytes.size()));
      if (value)
        referred.WritePLPReferred(p.data(), int64_t(p.size()));
      else
        referred.WriteBytes(p.data(), int64_t(p.size()));
    }
    const bool anyLong = k.Parts.size() > 1 && int64_t(k.Parts[1]) >= kMin;
    EXPECT_EQ(referred.HasReferredBytes(), anyLong);
    EXPECT_EQ(referred.MessageLength(), int64_t(8 + expected.size()));
    EXPECT_EQ(referred.WritePos, inBuffer);  // the long values themselves were not copied
    const std::string wire = Wire(k.PacketSize, referred);
    EXPECT_EQ(wire, Wire(k.PacketSize, copied));
    // The payloads joined are the message as built by hand.
    std::string joined;
    for (size_t at = 0; at + 8 <= wire.size();) {
      const size_t length = (uint8_t(wire[at + 2]) << 8) | uint8_t(wire[at + 3]);
      joined += wire.substr(at + 8, length - 8);
      at += length;
    }
    EXPECT_TRUE(joined == expected) << "the payload differs from the PLP form";
  }
}

TEST(TdsReferredSend, RollBackDropsTheReferenceAndResetForgetsIt) {
  const std::string value = test::Pattern(size_t(TTDSPacketWriter::kMinReferred) * 2);
  TTDSPacketWriter w;
  w.ResetPositions();
  w.Reserve(8);
  w.WriteBytes("ab", 2);
  const int64_t start = w.WritePos;
  const size_t count = w.ReferredCount();
  w.WriteByte(1);
  w.WritePLPReferred(value.data(), int64_t(value.size()));
  ASSERT_TRUE(w.HasReferredBytes());
  w.RollBack(start, count);
  EXPECT_FALSE(w.HasReferredBytes());
  EXPECT_EQ(w.MessageLength(), 10);
  w.WriteBytes("cd", 2);
  EXPECT_EQ(test::Hex(Wire(4096, w).substr(8)), "61 62 63 64");
  // The next message starts without the reference of the last one.
  w.WritePLPReferred(value.data(), int64_t(value.size()));
  ASSERT_TRUE(w.HasReferredBytes());
  w.ResetPositions();
  EXPECT_FALSE(w.HasReferredBytes());
  EXPECT_EQ(w.MessageLength(), 0);
}

}  // namespace
}  // namespace jvo
