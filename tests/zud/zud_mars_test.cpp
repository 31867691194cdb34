// Multiple active result sets over an in-memory server: a ZUD 7 link that
// multiplexes, command contexts each taking a session slot, and a scripted
// server that answers in SMP. The server's faults (a DATA packet above the
// packet size, DATA past the window, a sequence number out of order, a
// lowered window, an unknown session, a flag the client never accepts) end
// the read in a clear error instead of a hang or a corrupted row.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zud/zud7_login.h"
#include "zud_fixture.h"

namespace jvo {
namespace {

using test::Packet;

std::string Le16(uint32_t v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// Smp: one SMP packet; Length overrides the header's length field.
std::string Smp(uint8_t Flags, uint16_t Sid, uint32_t Seq, uint32_t Window, const std::string& Payload = "",
                int64_t Length = -1) {
  return std::string{char(0x53), char(Flags)} + Le16(Sid) +
         Le32(uint32_t(Length >= 0 ? Length : int64_t(16 + Payload.size()))) + Le32(Seq) + Le32(Window) + Payload;
}

// A result of one INT column "x": COLMETADATA, then ROW tokens.
std::string ColMetadata() {
  return std::string{char(0x81), 1, 0} + Le32(0) + Le16(0) + std::string{char(0x38), 1, 'x', 0};
}
std::string Row(int32_t v) { return std::string{char(0xD1)} + Le32(uint32_t(v)); }
std::string MarsDone() { return std::string{char(0xFD)} + Le16(0x10) + Le16(0xC1) + Le32(1) + Le32(0); }

// TMarsFixture: a link that multiplexes over a scripted transport.
struct TMarsFixture {
  explicit TMarsFixture(const std::vector<std::string>& Script) {
    auto vio = std::make_unique<test::TScriptVio>(Script);
    Vio = vio.get();
    Link.SetTransport(std::move(vio));
    Link.SetLoginComplete(true);
    Link.MultipleActiveResultSets = true;
  }
  // Rows: the x values of a context's response.
  static std::vector<int32_t> Rows(TTDS7CommandContext& C) {
    std::vector<int32_t> out;
    std::vector<TTDSColumnValue> row;
    while (true) {
      if (C.FetchRow(row)) {
        int32_t v;
        std::memcpy(&v, row[0].Data.data(), 4);
        out.push_back(v);
        continue;
      }
      if (C.GetResponseComplete() && !C.GetReader()->HasUnreadData()) return out;
      C.ProcessTokens();
    }
  }
  TTDS7Connection Link;
  test::TScriptVio* Vio;
};

const std::string kBatch = Packet(ColMetadata() + Row(1), 0);

// Two contexts, two sessions; the server answers session 1 first and splits
// session 0's result over five packets (more than the first window of 4):
// each context reads its own rows, and the client's packets are numbered per
// session with its window growing as packets are read.
TEST(ZUDMars, ContextsReadTheirOwnSessions) {
  std::string script = Smp(0x08, 0, 1, 4, kBatch);
  script += Smp(0x08, 1, 1, 4, Packet(ColMetadata() + Row(100) + MarsDone(), 1));
  for (uint32_t k = 2; k <= 5; ++k) script += Smp(0x08, 0, k, 4, Packet(Row(int32_t(k)) + (k == 5 ? MarsDone() : ""), k == 5));
  TMarsFixture f({script});
  TTDS7CommandContext a(&f.Link), b(&f.Link);
  a.SQL = u"SELECT x FROM t";
  a.SendSQLBatch();
  b.SQL = u"SELECT x FROM u";
  b.SendSQLBatch();
  EXPECT_EQ(a.MarsSessionId(), 0);
  EXPECT_EQ(b.MarsSessionId(), 1);
  EXPECT_EQ(TMarsFixture::Rows(b), std::vector<int32_t>{100});
  EXPECT_EQ(TMarsFixture::Rows(a), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  // What the client wrote: SYN 0, DATA 0/1, SYN 1, DATA 1/1, then window
  // updates of session 0 (ACK, last DATA number 1) as its packets were read.
  const std::string w = f.Vio->Written();
  std::vector<std::string> seen;
  for (size_t at = 0; at + 16 <= w.size();) {
    uint32_t len, seq, wnd;
    std::memcpy(&len, w.data() + at + 4, 4);
    std::memcpy(&seq, w.data() + at + 8, 4);
    std::memcpy(&wnd, w.data() + at + 12, 4);
    seen.push_back(std::to_string(uint8_t(w[at + 1])) + "/" + std::to_string(uint8_t(w[at + 2])) + "/" +
                   std::to_string(seq) + "/" + std::to_string(wnd));
    at += len;
  }
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"1/0/0/4", "8/0/1/4", "1/1/0/4", "8/1/1/4"}));
  for (size_t i = 4; i < seen.size(); ++i) EXPECT_EQ(seen[i].substr(0, 6), "2/0/1/") << seen[i];
  // Both slots are free again, and a new request takes the lowest one.
  TTDS7CommandContext c(&f.Link);
  EXPECT_EQ(f.Link.AcquireMarsSession(&c)->SmpSessionId, 0);
}

// The faults of a scripted server, each ending the read with its message.
TEST(ZUDMars, ServerFaultsEndTheReadWithAClearError) {
  const std::string oversized = Packet(std::string(4090, '\0'), 1);  // 4098 bytes: above the packet size of 4096
  std::string pastWindow = Smp(0x08, 0, 1, 4, kBatch);
  for (uint32_t k = 2; k <= 6; ++k) pastWindow += Smp(0x08, 0, k, 4, Packet(Row(int32_t(k)), 0));
  const struct {
    const char* Name;
    std::string Script;
    bool SecondSession;  // a second context waits for its data while session 0's arrive
    const char* Message;
  } cases[] = {
      {"DATA above the packet size", Smp(0x08, 0, 1, 4, oversized), false, "Length is not valid"},
      {"DATA length below the header", Smp(0x08, 0, 1, 4, "", 12), false, "Length is not valid"},
      {"sequence number out of order", Smp(0x08, 0, 2, 4, Packet(MarsDone(), 1)), false, "Sequence number is not valid"},
      {"DATA past the window", pastWindow, true, "Sequence number is not valid"},
      {"lowered window", Smp(0x08, 0, 1, 3, Packet(MarsDone(), 1)), false, "HighWaterForSend is not valid"},
      {"unknown session", Smp(0x08, 7, 1, 4, Packet(MarsDone(), 1)), false, "Session ID is not found"},
      {"SYN from the server", Smp(0x01, 0, 0, 4), false, "Flag is not valid"},
      {"two flags", Smp(0x0A, 0, 1, 4, Packet(MarsDone(), 1)), false, "Flag is not valid"},
      {"bad SMID", "\x54" + Smp(0x08, 0, 1, 4, Packet(MarsDone(), 1)).substr(1), false, "SMID is not valid"},
      {"ACK with a wrong number", Smp(0x02, 0, 3, 4), false, "Sequence number is not valid"},
      {"FIN, then nothing", Smp(0x04, 0, 0, 4), false, "Connection has been gracefully closed by server"},
      {"server gone in the middle of a header", Smp(0x08, 0, 1, 4, kBatch).substr(0, 10), false,
       "Connection has been gracefully closed by server"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TMarsFixture f({k.Script});
    TTDS7CommandContext a(&f.Link), b(&f.Link);
    a.SQL = u"SELECT x FROM t";
    const std::string got = test::Message([&] {
      a.SendSQLBatch();
      if (k.SecondSession) {
        b.SQL = u"SELECT x FROM u";
        b.SendSQLBatch();
      }
      TMarsFixture::Rows(a);
    });
    EXPECT_EQ(got, k.Message);
  }
}

// A server that never opens its window: the client's request of more
// packets than the window waits for an ACK and ends with the transport.
TEST(ZUDMars, RequestWaitsForTheServersWindow) {
  TMarsFixture f({Smp(0x02, 0, 0, 4)});
  TTDS7CommandContext a(&f.Link);
  a.SQL = String(5 * 4096, u'x');  // about 10 packets
  EXPECT_EQ(test::Message([&] { a.SendSQLBatch(); }), "Connection has been gracefully closed by server");
  // Exactly four DATA packets went out before the wait.
  const std::string w = f.Vio->Written();
  int data = 0;
  for (size_t at = 0; at + 16 <= w.size();) {
    uint32_t len;
    std::memcpy(&len, w.data() + at + 4, 4);
    if (w[at + 1] == 0x08) ++data;
    at += len;
  }
  EXPECT_EQ(data, 4);
}

// A session's read that a time limit stops anywhere in the multiplexed
// stream (inside an SMP header, inside an SMP DATA payload, between two SMP
// packets that carry one packet of the session, inside the session's packet
// header, inside a token, inside another session's packet) goes on after
// the attention where it stopped: the cut token is read again, the
// transaction the server began behind it is applied, the acknowledgement is
// read, and the other session's packets that came meanwhile are its rows,
// in order.
TEST(ZUDMars, ASessionStoppedByATimeLimitAnywhereReadsOnToTheAcknowledgement) {
  const std::string beginTran = std::string{char(0xE3)} + Le16(11) + std::string{8, 8} + Le32(0x55667788) +
                                Le32(0x11223344) + std::string{0};
  const std::string ack = std::string{char(0xFD)} + Le16(0x20) + Le16(0) + Le32(0) + Le32(0);
  // Session 1's answer: one packet, carried by two SMP packets cut inside
  // its first row; session 0 (a reader already open) gets a packet before
  // it, one between its two parts and one after.
  const std::string answer = Packet(ColMetadata() + Row(1) + Row(2) + beginTran + MarsDone(), 1);
  const size_t inRow = 8 + ColMetadata().size() + 3;
  const std::string other1 = Smp(0x08, 0, 1, 4, Packet(ColMetadata() + Row(100), 0));
  const std::string own1 = Smp(0x08, 1, 1, 4, answer.substr(0, inRow));
  const std::string other2 = Smp(0x08, 0, 2, 4, Packet(Row(101), 0));
  const std::string own2 = Smp(0x08, 1, 2, 4, answer.substr(inRow));
  const std::string stream = other1 + own1 + other2 + own2 + Smp(0x08, 0, 3, 4, Packet(Row(102) + MarsDone(), 1)) +
                             Smp(0x08, 1, 3, 4, Packet(ack, 1));
  // Every cut after the open reader's first packet and before the end of
  // the answer stops the answer's read.
  const size_t answerEnd = other1.size() + own1.size() + other2.size() + own2.size();
  for (size_t cut = other1.size(); cut < answerEnd; ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    TMarsFixture f({stream.substr(0, cut)});
    f.Vio->SetFailure(EAGAIN, u"Resource temporarily unavailable");
    TTDS7CommandContext open(&f.Link), a(&f.Link);
    open.SQL = u"SELECT x FROM u";
    open.SendSQLBatch();
    ASSERT_EQ(open.MarsSessionId(), 0);
    a.SQL = u"SELECT x FROM t; BEGIN TRANSACTION";
    const std::string stopped = test::Message([&] {
      a.SendSQLBatch();
      TMarsFixture::Rows(a);
    });
    ASSERT_EQ(a.MarsSessionId(), 1);
    ASSERT_EQ(stopped, "Resource temporarily unavailable");
    f.Vio->Feed(stream.substr(cut));
    a.AbandonResponse();
    EXPECT_EQ(f.Link.CurrentTransactionDescriptor(), 0x1122334455667788u);
    EXPECT_TRUE(a.GetResponseComplete() && !a.GetReader()->HasUnreadData());
    EXPECT_FALSE(a.AttentionSent());
    EXPECT_EQ(TMarsFixture::Rows(open), (std::vector<int32_t>{100, 101, 102}));
    // One attention went out, on the answer's session.
    const std::string w = f.Vio->Written();
    int attentions = 0;
    for (size_t at = 0; at + 16 <= w.size();) {
      uint32_t len;
      std::memcpy(&len, w.data() + at + 4, 4);
      if (w[at + 1] == 0x08 && len > 16 && w[at + 16] == char(TDS_PACKET_ATTENTION)) {
        EXPECT_EQ(w[at + 2], 1);
        ++attentions;
      }
      at += len;
    }
    EXPECT_EQ(attentions, 1);
  }
}

// A session stopped by a time limit far into a token longer than the
// reader's chunks (a row of 80 KB read into values, 70,000 bytes in, part-way
// through a packet): the reader held the row from its start, so the row is
// read again from there with the rest, on the session from the byte where
// the read stopped, to the acknowledgement, and the session's next answer
// is its own.
TEST(ZUDMars, ASessionStoppedFarIntoALongRowReadsOnToTheAcknowledgement) {
  constexpr int kColumns = 10;
  constexpr int kWidth = 8000;
  std::string wide = std::string{char(0x81)} + Le16(kColumns);
  for (int i = 0; i < kColumns; ++i) wide += Le32(0) + Le16(0) + char(0xA5) + Le16(kWidth) + std::string{1, 'c', 0};
  auto bigRow = [&](uint32_t seed) {
    std::string row{char(0xD1)};
    for (int i = 0; i < kColumns; ++i) row += Le16(kWidth) + test::Pattern(kWidth, seed + uint32_t(i));
    return row;
  };
  const std::string payload = wide + bigRow(1) + bigRow(2) + MarsDone();
  const std::string packets = test::Packets(payload, 4096);
  std::string stream;
  uint32_t seq = 0;
  for (size_t at = 0; at < packets.size();) {
    const size_t len = (uint8_t(packets[at + 2]) << 8) | uint8_t(packets[at + 3]);
    stream += Smp(0x08, 0, ++seq, 4, packets.substr(at, len));
    at += len;
  }
  const std::string ack = std::string{char(0xFD)} + Le16(0x20) + Le16(0) + Le32(0) + Le32(0);
  stream += Smp(0x08, 0, ++seq, 4, Packet(ack, 1));
  stream += Smp(0x08, 0, ++seq, 4, Packet(ColMetadata() + Row(5) + MarsDone(), 1));
  // The cut: 70,000 bytes into the second row, in the middle of a packet.
  const size_t at = wide.size() + bigRow(1).size() + 70000;
  const size_t cut = at / 4088 * (16 + 4096) + 16 + 8 + at % 4088;
  TMarsFixture f({stream.substr(0, cut)});
  f.Vio->SetFailure(EAGAIN, u"Resource temporarily unavailable");
  TTDS7CommandContext a(&f.Link);
  a.SQL = u"SELECT * FROM wide";
  int rows = 0;
  const std::string stopped = test::Message([&] {
    a.SendSQLBatch();
    std::vector<TTDSColumnValue> row;
    for (;;) {
      if (a.FetchRow(row)) {
        ++rows;
        continue;
      }
      if (a.GetResponseComplete() && !a.GetReader()->HasUnreadData()) return;
      a.ProcessTokens();
    }
  });
  ASSERT_EQ(stopped, "Resource temporarily unavailable");
  EXPECT_EQ(rows, 1);
  f.Vio->Feed(stream.substr(cut));
  a.AbandonResponse();
  EXPECT_FALSE(a.AttentionSent());
  EXPECT_TRUE(a.GetResponseComplete() && !a.GetReader()->HasUnreadData());
  a.SQL = u"SELECT x FROM t";
  a.SendSQLBatch();
  EXPECT_EQ(a.MarsSessionId(), 0);
  EXPECT_EQ(TMarsFixture::Rows(a), std::vector<int32_t>{5});
}

}  // namespace
}  // namespace jvo
