// Length-prefixed reader and writer: field layouts, reads past the end,
// and the writer's growth.
#include <gtest/gtest.h>

#include "peer_util.h"
#include "pki/packet_io.h"

namespace jvo {
namespace {

using test::BytesOfHex;
using test::HexOf;

void ExpectEop(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seUnexpectedEOP);
  }
}

TEST(PacketWriter, Fields) {
  const struct {
    std::function<void(TPacketWriter&)> write;
    const char* hex;
  } cases[] = {
      {[](TPacketWriter& w) { w.WriteMPInt(TBytes{0x80}); }, "000000020080"},
      {[](TPacketWriter& w) { w.WriteMPInt(TBytes{0x7F}); }, "000000017f"},
      {[](TPacketWriter& w) { w.WriteMPInt(TBytes{}); }, "00000000"},
      {[](TPacketWriter& w) { w.WriteMPInt(TBytes{0x00, 0x01}); }, "000000020001"},
      {[](TPacketWriter& w) { w.WriteUtf8String(u"a\u00e9"); }, "0000000361c3a9"},
      {[](TPacketWriter& w) { w.WriteAsciiString(u"a\u00e9"); }, "0000000261e9"},
      {[](TPacketWriter& w) { w.WriteUtf8String(u""); }, "00000000"},
      {[](TPacketWriter& w) {
         w.WriteByte(1);
         w.WriteBoolean(true);
         w.WriteBoolean(false);
         w.WriteUInt16(0x0203);
         w.WriteInt32(-1);
         w.WriteInt64(0x0102030405060708);
       },
       "01010002 03ffffffff0102030405060708"},
      {[](TPacketWriter& w) { w.WriteString(TBytes{9, 8, 7}, 1, 2); }, "000000020807"},
      {[](TPacketWriter& w) { w.WriteBigInteger(TBigInteger(0x8001)); }, "00000003008001"},
      {[](TPacketWriter& w) {
         TBitCountPacketWriter b;
         b.WriteBigInteger(TBigInteger(0x8001));
         w.WriteBytes(b.ToBytes());
       },
       "000000108001"},
  };
  for (const auto& c : cases) {
    TPacketWriter w;
    c.write(w);
    std::string want = c.hex;
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(HexOf(w.ToBytes()), want);
  }
  TPacketWriter w;
  EXPECT_THROW(w.WriteBytes(TBytes{1, 2}, 1, 2), EScError);
}

TEST(PacketWriter, Growth) {
  TPacketWriter a(10);
  a.WriteBytes(TBytes(15, 1));
  EXPECT_EQ(a.Capacity(), 20);
  EXPECT_EQ(a.Length(), 15);
  TPacketWriter b(2048);
  b.WriteBytes(TBytes(2048, 2));
  b.WriteByte(3);
  EXPECT_EQ(b.Capacity(), 3072);
  TPacketWriter c(4);
  c.WriteBytes(TBytes(100, 4));  // a shortfall above the doubling
  EXPECT_EQ(c.Capacity(), 100);
  EXPECT_EQ(c.ToBytes(), TBytes(100, 4));
  c.Reset();
  EXPECT_TRUE(c.ToBytes().empty());
  EXPECT_EQ(c.Capacity(), 100);
}

TEST(PacketReader, FieldsAndEnd) {
  const TBytes data = BytesOfHex("ffffffff" "0102" "00000003616263" "00000002" "8001" "05" "00000000");
  TPacketReader r(data);
  EXPECT_EQ(r.PeekByte(), 0xFF);
  EXPECT_EQ(r.ReadInt32(), -1);
  r.Reset();
  EXPECT_EQ(r.ReadUInt32(), 4294967295u);
  EXPECT_EQ(r.ReadUInt16(), 0x0102);
  EXPECT_EQ(r.ReadString(), (TBytes{'a', 'b', 'c'}));
  auto big = r.ReadBigInteger();
  EXPECT_EQ(big->GetBytes(), (TBytes{0x80, 0x01}));
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_EQ(r.GetRestCount(), 4);
  ExpectEop([&] { r.ReadInt64(); });
  EXPECT_EQ(r.GetRestCount(), 4);  // nothing consumed
  EXPECT_EQ(r.ReadRest(), TBytes(4, 0));
  ExpectEop([&] { r.ReadByte(); });

  const TBytes three = BytesOfHex("010203");
  TPacketReader t(three);
  ExpectEop([&] { t.ReadUInt32(); });
  ExpectEop([&] { t.ReadBytes(-1); });
  TPacketReader limited(three, 2);
  EXPECT_EQ(limited.ReadUInt16(), 0x0102);
  ExpectEop([&] { limited.ReadByte(); });

  // Lengths past the end, negative, or above the caller's limit.
  for (const char* hex : {"0000000561", "ffffffff61", "7fffffff"}) {
    const TBytes b = BytesOfHex(hex);
    TPacketReader s(b);
    ExpectEop([&] { s.ReadString(); });
    EXPECT_EQ(s.Position(), 4);  // the length stays consumed
  }
  const TBytes str = BytesOfHex("00000003616263");
  TBytes buf(8, 0);
  TPacketReader s1(str);
  EXPECT_EQ(s1.ReadStringTo(buf, 5, 3), 3);
  EXPECT_EQ(HexOf(buf), "0000000000616263");
  TPacketReader s2(str);
  ExpectEop([&] { s2.ReadStringTo(buf, 0, 2); });
  TPacketReader s3(str);
  ExpectEop([&] { s3.ReadStringTo(buf, 6, 3); });  // would overrun the buffer

  const TBytes bits = BytesOfHex("00000009" "0180" "ffffffff");
  TBitCountPacketReader br(bits);
  EXPECT_EQ(br.ReadBigInteger()->GetBytes(), (TBytes{0x01, 0x80}));
  ExpectEop([&] { br.ReadBigInteger(); });
}

}  // namespace
}  // namespace jvo
