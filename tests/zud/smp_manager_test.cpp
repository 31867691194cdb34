// The session multiplexing layer against a scripted peer in memory: the
// bytes it sends, the windows it waits for and announces, what it queues,
// and every way an incoming packet can be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "zud/smp_manager.h"

namespace jvo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Packet(uint8_t flags, uint16_t sid, uint32_t seq, uint32_t window, const Bytes& payload = {},
             uint32_t length = 0, uint8_t smid = 0x53) {
  if (length == 0) length = static_cast<uint32_t>(16 + payload.size());
  Bytes p = {smid, flags, static_cast<uint8_t>(sid), static_cast<uint8_t>(sid >> 8)};
  for (uint32_t v : {length, seq, window})
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The peer: what the manager sends is collected packet by packet; what it
// reads comes from a script (an empty script reads nothing: "Read error").
struct TPeer {
  std::vector<Bytes> Sent;
  std::deque<uint8_t> Script;
  bool FailWrites = false;
  // Stall: a read that finds the script empty fails with TStall (as a time
  // limit that ran out) instead of reading nothing.
  bool Stall = false;
  struct TStall {};
  TSMPManager Manager{[this](const uint8_t* b, int off, int n) {
                        if (FailWrites) return 0;
                        Sent.emplace_back(b + off, b + off + n);
                        return n;
                      },
                      [this](uint8_t* b, int off, int n) {
                        int k = 0;
                        for (; k < n && !Script.empty(); ++k) {
                          b[off + k] = Script.front();
                          Script.pop_front();
                        }
                        if (k == 0 && Stall) throw TStall{};
                        return k;
                      },
                      512};
  void Add(const Bytes& p) { Script.insert(Script.end(), p.begin(), p.end()); }
  // Field of the last packet sent.
  uint32_t Field(size_t index, int at) const {
    const Bytes& p = Sent.at(index);
    return static_cast<uint32_t>(p[at]) | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
  }
};

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ESMPError& e) {
    return e.what();
  }
  return "";
}

TEST(SMPManager, OpenSendsSynAndTakesTheLowestFreeId) {
  TPeer peer;
  EXPECT_EQ(peer.Manager.OpenSession(), 0);
  const Bytes syn = {0x53, 0x01, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0};
  EXPECT_EQ(peer.Sent.at(0), syn);
  EXPECT_EQ(peer.Manager.OpenSession(), 1);
  EXPECT_EQ(peer.Manager.OpenSession(), 2);
  EXPECT_EQ(peer.Manager.OpenSession(), 3);
  // Close 2 (our FIN, then the peer's): the next session takes id 2 again.
  peer.Manager.CloseSession(2);
  peer.Add(Packet(0x04, 2, 0, 4));
  peer.Manager.ProcessIncoming();
  peer.Manager.RemoveIfClosed(peer.Manager.FindSession(2));
  EXPECT_EQ(ErrorOf([&] { peer.Manager.FindSession(2); }), "Session ID is not found");
  EXPECT_EQ(peer.Manager.OpenSession(), 2);
  EXPECT_EQ(peer.Manager.OpenSession(), 4);
  EXPECT_EQ(ErrorOf([] { TSMPManager m(nullptr, [](uint8_t*, int, int) { return 0; }); }),
            "Invalid data callback methods");
}

TEST(SMPManager, DataIsNumberedAndWaitsForThePeersWindow) {
  TPeer peer;
  const uint16_t id = peer.Manager.OpenSession();
  const uint8_t payload[3] = {1, 2, 3};
  for (int i = 1; i <= 4; ++i) peer.Manager.WriteData(id, payload, 0, 3);
  ASSERT_EQ(peer.Sent.size(), 5u);
  EXPECT_EQ(peer.Sent[1].size(), 19u);
  EXPECT_EQ(peer.Field(1, 4), 19u);  // LENGTH
  EXPECT_EQ(peer.Field(1, 8), 1u);   // SEQNUM
  EXPECT_EQ(peer.Field(4, 8), 4u);
  // The fifth waits: with nothing from the peer it fails reading.
  EXPECT_EQ(ErrorOf([&] { peer.Manager.WriteData(id, payload, 0, 3); }), "Read error");
  // An ACK opening the window to 5 lets it go.
  peer.Add(Packet(0x02, id, 0, 5));
  peer.Manager.WriteData(id, payload, 1, 2);
  ASSERT_EQ(peer.Sent.size(), 6u);
  EXPECT_EQ(peer.Field(5, 8), 5u);
  EXPECT_EQ(peer.Sent[5].back(), 3);
  // Nothing is sent for an empty write.
  peer.Manager.WriteData(id, payload, 0, 0);
  EXPECT_EQ(peer.Sent.size(), 6u);
}

TEST(SMPManager, ReadsQueueTheRestAndAnnounceTheWindowPerPacketRead) {
  TPeer peer;
  const uint16_t id = peer.Manager.OpenSession();
  TSMPSession* s = peer.Manager.FindSession(id);
  Bytes hundred(100);
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(i);
  peer.Add(Packet(0x08, id, 1, 4, hundred));
  uint8_t buf[200];
  EXPECT_EQ(peer.Manager.ReadData(id, buf, 0, 8), 8);
  EXPECT_EQ(buf[7], 7);
  EXPECT_TRUE(peer.Script.empty());
  EXPECT_EQ(s->ReceiveWindow, 4u);  // the packet is not read to its end yet
  EXPECT_EQ(peer.Manager.ReadData(id, buf, 0, 200), 92);
  EXPECT_EQ(buf[0], 8);
  EXPECT_EQ(s->ReceiveWindow, 5u);
  EXPECT_EQ(peer.Sent.size(), 1u);  // a window grown by one waits for the next packet
  peer.Add(Packet(0x08, id, 2, 4, {9, 9}));
  EXPECT_EQ(peer.Manager.ReadData(id, buf, 0, 200), 2);
  ASSERT_EQ(peer.Sent.size(), 2u);
  EXPECT_EQ(peer.Sent[1][1], 0x02);    // ACK
  EXPECT_EQ(peer.Field(1, 12), 6u);    // announcing 6
  EXPECT_EQ(peer.Field(1, 8), 0u);     // no DATA sent yet
  // Data for another session arriving while this one waits is queued there.
  const uint16_t other = peer.Manager.OpenSession();
  peer.Add(Packet(0x08, other, 1, 4, {7}));
  peer.Add(Packet(0x08, id, 3, 6, {5}));
  EXPECT_EQ(peer.Manager.ReadData(id, buf, 0, 10), 1);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(peer.Manager.ReadData(other, buf, 0, 10), 1);
  EXPECT_EQ(buf[0], 7);
}

// A read that fails part-way through an incoming packet (a time limit)
// leaves the stream where it stopped: the next read goes on there, whether
// the cut fell inside a header, inside a payload being handed straight to
// the waiting read, inside the queued rest, or inside another session's
// packet. Each session gets its bytes once, in order, and its window grows
// by one per packet.
TEST(SMPManager, AReadStoppedPartWayThroughAPacketGoesOnWhereItStopped) {
  Bytes first(100);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  const Bytes others = {7, 7, 7};
  Bytes stream = Packet(0x08, 0, 1, 4, first);
  for (const Bytes& p : {Packet(0x08, 1, 1, 4, others), Packet(0x08, 0, 2, 4, {200, 201})})
    stream.insert(stream.end(), p.begin(), p.end());
  Bytes want = first;
  want.insert(want.end(), {200, 201});
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    TPeer peer;
    peer.Stall = true;
    ASSERT_EQ(peer.Manager.OpenSession(), 0);
    ASSERT_EQ(peer.Manager.OpenSession(), 1);
    peer.Script.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    Bytes got;
    int stalls = 0;
    while (got.size() < want.size()) {
      uint8_t buf[8];
      try {
        const int n = peer.Manager.ReadData(0, buf, 0, 8);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
      } catch (const TPeer::TStall&) {
        ASSERT_EQ(stalls++, 0);
        peer.Script.insert(peer.Script.end(), stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
      }
    }
    EXPECT_EQ(got, want);
    uint8_t buf[8];
    EXPECT_EQ(peer.Manager.ReadData(1, buf, 0, 8), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), others);
    EXPECT_TRUE(peer.Script.empty());
    EXPECT_EQ(peer.Manager.FindSession(0)->ReceiveWindow, 6u);
    EXPECT_EQ(peer.Manager.FindSession(1)->ReceiveWindow, 5u);
  }
}

TEST(SMPManager, PeerFinClosesAfterTheQueuedDataIsRead) {
  TPeer peer;
  const uint16_t id = peer.Manager.OpenSession();
  peer.Add(Packet(0x08, id, 1, 4, {1, 2, 3}));
  peer.Add(Packet(0x04, id, 1, 4));
  uint8_t buf[2];
  EXPECT_EQ(peer.Manager.ReadData(id, buf, 0, 2), 2);
  peer.Manager.ProcessIncoming();  // the FIN, answered at once
  EXPECT_EQ(peer.Sent.back()[1], 0x04);
  EXPECT_EQ(peer.Manager.ReadData(id, buf, 0, 2), 1);  // queued data is not lost
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(peer.Manager.ReadData(id, buf, 0, 2), 0);
  EXPECT_EQ(ErrorOf([&] { peer.Manager.ReadData(id, buf, 0, 2); }), "Session ID is not found");
}

TEST(SMPManager, RefusedPackets) {
  struct TCase {
    const char* Name;
    Bytes Incoming;
    const char* Error;
  };
  const Bytes one = {1};
  const std::vector<TCase> cases = {
      {"repeated sequence", Packet(0x08, 0, 0, 4, one), "Sequence number is not valid"},
      {"beyond the window", Packet(0x08, 0, 5, 4, one), "Sequence number is not valid"},
      {"skipped number", Packet(0x08, 0, 2, 4, one), "Sequence number is not valid"},
      {"window lowered", Packet(0x02, 0, 0, 3), "HighWaterForSend is not valid"},
      {"bad SMID", Packet(0x02, 0, 0, 4, {}, 16, 0x54), "SMID is not valid"},
      {"SYN from the peer", Packet(0x01, 0, 0, 4), "Flag is not valid"},
      {"two flags", Packet(0x0A, 0, 0, 4), "Flag is not valid"},
      {"ACK with a payload length", Packet(0x02, 0, 0, 4, {}, 17), "Length is not valid"},
      {"ACK for data never sent", Packet(0x02, 0, 1, 4), "Sequence number is not valid"},
      {"DATA shorter than a header", Packet(0x08, 0, 1, 4, {}, 15), "Length is not valid"},
      {"DATA above the packet size", Packet(0x08, 0, 1, 4, {}, 16 + 513), "Length is not valid"},
      {"DATA length beyond 4 GB", Packet(0x08, 0, 1, 4, {}, 0xFFFFFFFF), "Length is not valid"},
      {"unknown session", Packet(0x08, 9, 1, 4, one), "Session ID is not found"},
      {"truncated header", Bytes{0x53, 0x08, 0}, "Read error"},
      {"truncated payload", Packet(0x08, 0, 1, 4, {1, 2, 3}, 20), "Read error"},
  };
  for (const TCase& c : cases) {
    TPeer peer;
    peer.Manager.OpenSession();
    peer.Add(c.Incoming);
    EXPECT_EQ(ErrorOf([&] { peer.Manager.ProcessIncoming(); }), c.Error) << c.Name;
  }
  // An ACK repeating the window is fine; a SID that differs from the
  // session's cannot reach a session (it names another or none).
  TPeer peer;
  peer.Manager.OpenSession();
  peer.Add(Packet(0x02, 0, 0, 4));
  peer.Manager.ProcessIncoming();
  EXPECT_EQ(ErrorOf([&] {
              const Bytes p = Packet(0x02, 1, 0, 4);
              peer.Manager.FindSession(0)->HandlePacket(p.data());
            }),
            "SID is not valid");
  // A packet for a session the peer has closed.
  peer.Add(Packet(0x04, 0, 0, 4));
  peer.Manager.ProcessIncoming();
  const Bytes late = Packet(0x02, 0, 0, 4);
  EXPECT_EQ(ErrorOf([&] { peer.Manager.FindSession(0)->HandlePacket(late.data()); }),
            "Session is not established");
  EXPECT_EQ(ErrorOf([&] { peer.Manager.WriteData(0, late.data(), 0, 1); }), "Session is not established");
  EXPECT_EQ(ErrorOf([&] { peer.Manager.CloseSession(0); }), "Session is not established");
}

TEST(SMPManager, CountersWrapAround) {
  TPeer peer;
  const uint16_t id = peer.Manager.OpenSession();
  TSMPSession* s = peer.Manager.FindSession(id);
  // Sending: the window has wrapped past zero, the next number has not.
  s->SendSequence = 0xFFFFFFFE;
  s->HighWaterForSend = 2;
  const uint8_t b = 1;
  peer.Manager.WriteData(id, &b, 0, 1);
  peer.Manager.WriteData(id, &b, 0, 1);
  EXPECT_EQ(peer.Field(2, 8), 0u);
  // Receiving: number 0 follows 0xFFFFFFFF and lies inside a wrapped window;
  // a window that wraps is no lowering.
  s->ReceiveSequence = 0xFFFFFFFF;
  s->ReceiveWindow = 3;
  peer.Add(Packet(0x08, id, 0, 7, {4}));
  uint8_t out;
  EXPECT_EQ(peer.Manager.ReadData(id, &out, 0, 1), 1);
  EXPECT_EQ(out, 4);
  EXPECT_EQ(s->HighWaterForSend, 7u);
}

TEST(SMPManager, CloseAllFreesEverySessionEvenWhenAFinFails) {
  TPeer peer;
  for (int i = 0; i < 3; ++i) peer.Manager.OpenSession();
  peer.FailWrites = true;
  peer.Manager.CloseAllSessions();
  EXPECT_EQ(peer.Manager.SessionCount(), 0);
  peer.FailWrites = false;
  EXPECT_EQ(peer.Manager.OpenSession(), 0);
  EXPECT_EQ(ErrorOf([&] {
              peer.FailWrites = true;
              peer.Manager.OpenSession();
            }),
            "Write error");
  EXPECT_EQ(peer.Manager.SessionCount(), 1);  // the session whose SYN failed is not kept
}

}  // namespace
}  // namespace jvo
