// The monitor wire format as it leaves TSocketMessagePacker, read by a
// loopback listener: basic encodings, a whole event-end message, messages
// larger than the buffer, and the reconnect throttle (after a failed
// connect, and after a link that was lost soon after it was made).
#include "transport/socket_message_packer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "transport/transport_fixture.h"

namespace jvo {
namespace {

struct TPackerPeer {
  test::TLoopListener Listener{"127.0.0.1"};
  TSocketMessagePacker Packer;
  int Peer = -1;
  TPackerPeer() {
    Packer.Port = Listener.Port();
    EXPECT_TRUE(Packer.Open());
    Peer = Listener.Accept();
  }
  ~TPackerPeer() {
    if (Peer >= 0) ::close(Peer);
  }
  std::string Take(size_t n) { return test::ReadExactly(Peer, n, 3000); }
};

TEST(MonitorWire, BasicEncodings) {
  TPackerPeer p;
  EXPECT_TRUE(p.Packer.CheckActive());
  EXPECT_EQ(test::Hex(p.Take(4)), "00 00 00 06");
  struct Case {
    std::function<void(TSocketMessagePacker&)> write;
    const char* hex;
  } cases[] = {
      {[](TSocketMessagePacker& k) { k.WriteInteger(-1); }, "FF FF FF FF"},
      {[](TSocketMessagePacker& k) { k.WriteInteger(1000); }, "00 00 03 E8"},
      {[](TSocketMessagePacker& k) { k.WriteString(String()); }, "00 00 00 00"},
      {[](TSocketMessagePacker& k) { k.WriteString(u"\u00e9"); }, "00 00 00 02 C3 A9"},
      {[](TSocketMessagePacker& k) { k.WriteByte(0x7F); }, "7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    p.Packer.ClearBuffer();
    c.write(p.Packer);
    p.Packer.Flush();
    std::string expected = c.hex;
    EXPECT_EQ(test::Hex(p.Take((expected.size() + 1) / 3)), expected);
  }
}

TEST(MonitorWire, EventEndMessageBytes) {
  TPackerPeer p;
  TEventEndMessage m;
  m.ProcessId = 0;
  m.EventType = 2;
  m.EventID = 7;
  m.EndTime = 1000;
  m.Failed = 0;
  m.RowsAffected = 3;
  p.Packer.WriteMessage(m);
  EXPECT_EQ(test::Hex(p.Take(40)),
            "00 00 00 05 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 07 00 00 03 E8 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 03");
}

TEST(MonitorWire, StartupAndEventStartLayout) {
  TPackerPeer p;
  TStartupMessage s;
  s.EventType = 0;
  s.Description = u"D";
  s.ExeName = u"E";
  s.Host = u"not sent";
  p.Packer.WriteMessage(s);
  EXPECT_EQ(test::Hex(p.Take(22)), "00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 01 44 00 00 00 01 45");

  TEventStartMessage e;
  e.EventType = 3;
  e.EventID = 1;
  e.StartTime = 0xFFFFFFFE;
  e.ObjectID = -2;
  e.SQL = u"S";
  e.Params = {{u"a", u"b", u"c", u"d"}};
  e.CallStack = {u"x"};
  p.Packer.WriteMessage(e);
  std::string expected =
      "00 00 00 04 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 01 FF FF FF FE FF FF FF FE 00 00 00 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 53 "
      "00 00 00 01 00 00 00 01 61 00 00 00 01 62 00 00 00 01 63 00 00 00 01 64 00 00 00 01 00 00 00 01 78";
  EXPECT_EQ(test::Hex(p.Take((expected.size() + 1) / 3)), expected);
}

TEST(MonitorWire, LargeMessageGoesOutInPiecesAndBufferStopsAt32K) {
  TPackerPeer p;
  TEventStartMessage e;
  e.SQL.assign(40000, u'q');  // in place: moving a temporary makes GCC 12 at -O1 warn falsely of a huge memcpy
  p.Packer.WriteMessage(e);
  EXPECT_EQ(p.Packer.BufferSize(), 32768u);
  std::string got = p.Take(15 * 4 + 40000 + 8);
  ASSERT_EQ(got.size(), 40068u);
  EXPECT_EQ(test::Hex(got.substr(56, 4)), "00 00 9C 40");
  EXPECT_EQ(got.substr(60, 40000), std::string(40000, 'q'));
  EXPECT_EQ(test::Hex(got.substr(40060)), "00 00 00 00 00 00 00 00");
}

// TBytesUnPacker: the monitor side's reader over recorded bytes.
class TBytesUnPacker : public TMessageUnPacker {
 public:
  explicit TBytesUnPacker(std::string bytes) : FBytes(std::move(bytes)) {}
  void ReadByte(uint8_t& v) override { v = uint8_t(Take(1)[0]); }
  void ReadInteger(int32_t& v) override {
    uint32_t u;
    ReadCardinal(u);
    v = int32_t(u);
  }
  void ReadCardinal(uint32_t& v) override {
    std::string b = Take(4);
    v = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
        uint8_t(b[3]);
  }
  void ReadString(String& v) override {
    int32_t n;
    ReadInteger(n);
    if (n < 0) throw Exception(u"negative length");
    v = Utf8ToString(Take(size_t(n)));
  }
  bool AtEnd() const { return FPos == FBytes.size(); }

 private:
  std::string Take(size_t n) {
    if (n > FBytes.size() - FPos) throw Exception(u"truncated");
    std::string out = FBytes.substr(FPos, n);
    FPos += n;
    return out;
  }
  std::string FBytes;
  size_t FPos = 0;
};

TEST(MonitorWire, WrittenMessagesReadBackFieldByField) {
  TPackerPeer p;
  TEventStartMessage start;
  start.ProcessId = 5;
  start.EventType = 3;
  start.Description = u"d\u00e9";
  start.EventID = 9;
  start.StartTime = 0x80000001u;
  start.ObjectID = -4;
  start.ObjectName = u"obj";
  start.ObjectType = 2;
  start.ObjectTypeName = u"TCommand";
  start.ParentID = 8;
  start.ParentName = u"conn";
  start.ParentType = 1;
  start.ParentTypeName = u"TConnection";
  start.SQL = u"select 1";
  start.Params = {{u"a", u"Integer", u"Input", u"1"}, {u"b", u"", u"", u""}};
  start.CallStack = {u"one", u"two"};
  TEventEndMessage end;
  end.EventID = 9;
  end.EndTime = 77;
  end.Failed = 1;
  end.ErrorText = u"err";
  end.Params = start.Params;
  end.RowsAffected = -1;
  p.Packer.WriteMessage(start);
  p.Packer.WriteMessage(end);
  p.Packer.Close();
  TBytesUnPacker in(test::ReadUntilClosed(p.Peer, 3000));
  int32_t type = 0;
  in.ReadInteger(type);
  EXPECT_EQ(type, 4);
  TEventStartMessage s2;
  s2.Read(in);
  EXPECT_EQ(s2.ProcessId, 5);
  EXPECT_EQ(s2.Description, start.Description);
  EXPECT_EQ(s2.StartTime, start.StartTime);
  EXPECT_EQ(s2.ObjectID, -4);
  EXPECT_EQ(s2.ParentTypeName, u"TConnection");
  EXPECT_EQ(s2.SQL, u"select 1");
  ASSERT_EQ(s2.Params.size(), 2u);
  EXPECT_EQ(s2.Params[0].DataType, u"Integer");
  EXPECT_EQ(s2.CallStack, start.CallStack);
  in.ReadInteger(type);
  EXPECT_EQ(type, 5);
  TEventEndMessage e2;
  e2.Read(in);
  EXPECT_EQ(e2.EventID, 9);
  EXPECT_EQ(e2.EndTime, 77u);
  EXPECT_EQ(e2.Failed, 1);
  EXPECT_EQ(e2.ErrorText, u"err");
  EXPECT_EQ(e2.Params.size(), 2u);
  EXPECT_EQ(e2.RowsAffected, -1);
  EXPECT_TRUE(in.AtEnd());
}

TEST(MonitorWire, CallStackTree) {
  auto root = std::make_unique<TCallStackItem>();
  auto* mid = new TCallStackItem;
  auto* leaf = new TCallStackItem;
  mid->SetParent(root.get());  // root owns mid, mid owns leaf
  leaf->SetParent(mid);
  mid->Excluded = true;
  EXPECT_EQ(leaf->ParentNotExcluded(), root.get());
  mid->Excluded = false;
  mid->Shortened = true;
  EXPECT_EQ(leaf->ParentNotExcluded(), mid);
  EXPECT_EQ(leaf->ParentNotExcludedFromTree(), root.get());
  TCallStackItem other;
  EXPECT_THROW(leaf->SetParent(&other), EAssertionFailed);
  EXPECT_EQ(root->Childs.size(), 1u);
}

uint32_t gFakeTicks = 0;
uint32_t FakeTicks() { return gFakeTicks; }

TEST(MonitorWire, FailedOpenIsThrottledAcrossTickWrap) {
  int port;
  {
    test::TLoopListener gone("127.0.0.1");
    port = gone.Port();
  }
  TSocketMessagePacker packer;
  packer.TickSource = FakeTicks;
  packer.Port = port;
  gFakeTicks = 0xFFFFF000u;  // wraps within the interval
  EXPECT_FALSE(packer.Open());
  test::TLoopListener listener("127.0.0.1");
  packer.Port = listener.Port();
  gFakeTicks += 4999;
  EXPECT_FALSE(packer.Open()) << "still inside the 5000 ms interval";
  EXPECT_EQ(listener.Accept(100), -1) << "no attempt was made";
  gFakeTicks += 1;
  EXPECT_TRUE(packer.Open());
  EXPECT_TRUE(packer.IsActive());
}

// A monitor that accepts and closes at once is connected to once per
// reconnect interval, not once per message.
TEST(MonitorWire, ALinkLostSoonAfterItsConnectIsThrottledToo) {
  test::TLoopListener listener("127.0.0.1");
  TSocketMessagePacker packer;
  packer.TickSource = FakeTicks;
  packer.Port = listener.Port();
  gFakeTicks = 1000;
  ASSERT_TRUE(packer.Open());
  ::close(listener.Accept());
  bool active = true;
  for (int i = 0; i < 100 && active; ++i) {
    active = packer.CheckActive();
    usleep(10000);
  }
  ASSERT_FALSE(active) << "the closed link was not noticed";
  gFakeTicks += 100;
  EXPECT_FALSE(packer.Open()) << "reconnected 100 ms after the last connect";
  EXPECT_EQ(listener.Accept(100), -1) << "no attempt was made";
  gFakeTicks += 4900;
  EXPECT_TRUE(packer.Open());
  int peer = listener.Accept();
  EXPECT_GE(peer, 0);
  if (peer >= 0) ::close(peer);
}

TEST(MonitorWire, DefaultsAndDeadConnection) {
  TSocketMessagePacker packer;
  EXPECT_EQ(packer.ReconnectTimeout, 5000u);
  EXPECT_EQ(packer.SendTimeout, 1000u);
  EXPECT_FALSE(packer.CheckActive()) << "nothing sent without a connection";

  TPackerPeer p;
  ::close(p.Peer);
  p.Peer = -1;
  // The first probes may still be accepted by the kernel; a dead peer is
  // noticed within a few.
  bool active = true;
  for (int i = 0; i < 20 && active; ++i) {
    active = p.Packer.CheckActive();
    usleep(10000);
  }
  EXPECT_FALSE(active);
  EXPECT_FALSE(p.Packer.IsActive());
}

}  // namespace
}  // namespace jvo
