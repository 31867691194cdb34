// The packet reader on the caller's thread over an in-memory transport:
// chunk arithmetic, reads across chunk borders, every split point of a
// response, peeks, token ends, strings, and the ends of a response (finished,
// lying, cut short).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "foundation/cr_error.h"
#include "zud/zud_fixture.h"
#include "zud/zud_packet_reader.h"

namespace jvo {
namespace {

using test::Packet;
using test::Packets;
using test::Pattern;
using test::TLinkFixture;

constexpr int32_t kPayload = TTDSPacketReader::kChunkPayload;

using test::Message;
using test::ReadN;

// Packets of the given payload sizes cut from one stream; the last one ends
// the message.
std::string PacketsOfSizes(const std::string& payload, const std::vector<size_t>& sizes) {
  std::string out;
  size_t pos = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const bool last = i + 1 == sizes.size();
    out += Packet(payload.substr(pos, sizes[i]), last ? 1 : 0);
    pos += sizes[i];
  }
  return out;
}

TEST(TdsPacketReader, PacketSplitsAcrossChunksAndReadsCrossTheBorder) {
  // 64,000 bytes in chunk 0, then a packet of 4,088: 1,532 bytes fill chunk 0
  // and 2,556 start chunk 1.
  const std::string payload = Pattern(64000 + 4088);
  std::vector<size_t> sizes(15, 4088);
  sizes.push_back(64000 - 15 * 4088);
  sizes.push_back(4088);
  TLinkFixture f({PacketsOfSizes(payload, sizes)});
  f.Link->SetPacketSize(32767);
  TTDSPacketReader& r = f.Reader();
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_FALSE(r.ReceivePacket());
  EXPECT_EQ(r.GetReceivedSize(), 64000);
  EXPECT_EQ(r.HeldChunkCount(), 1);
  EXPECT_TRUE(r.ReceivePacket());
  EXPECT_EQ(r.GetReceivedSize(), 68088);
  EXPECT_EQ(r.HeldChunkCount(), 2);
  EXPECT_TRUE(f.Context->GetResponseComplete());
  // A 4-byte read at 65,530: two bytes from each chunk.
  r.Skip(65530);
  EXPECT_EQ(r.GetPosition(), 65530);
  EXPECT_EQ(ReadN(r, 4), payload.substr(65530, 4));
  EXPECT_EQ(r.GetPosition(), 65534);
  r.Skip(70000 - 65534 - (70000 - 68088));  // to the end
  EXPECT_FALSE(r.HasUnreadData());
}

// Unread data is what arrived past the cursor, packet by packet: none with
// the cursor at the end of what came (the end of a full chunk among them),
// some once the next packet is in (in the next chunk, or the same), again
// after a rewind, and none after a reset.
TEST(TdsPacketReader, UnreadDataFollowsEachPacketAcrossAChunkBorder) {
  // The third packet ends exactly at the end of chunk 0.
  const std::vector<size_t> sizes{32759, 32759, size_t(kPayload) - 2 * 32759, 100, 1, 32759};
  size_t total = 0;
  for (size_t n : sizes) total += n;
  const std::string payload = Pattern(total, 3);
  TLinkFixture f({PacketsOfSizes(payload, sizes)});
  f.Link->SetPacketSize(32767);
  TTDSPacketReader& r = f.Reader();
  EXPECT_FALSE(r.HasUnreadData());
  int64_t end = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.ReceivePacket(), i + 1 == sizes.size());
    EXPECT_TRUE(r.HasUnreadData());
    const int64_t from = end;
    end += int64_t(sizes[i]);
    EXPECT_EQ(ReadN(r, size_t(end - from - 1)), payload.substr(size_t(from), size_t(end - from - 1)));
    EXPECT_TRUE(r.HasUnreadData());
    EXPECT_EQ(r.ReadByte(), uint8_t(payload[size_t(end - 1)]));
    EXPECT_EQ(r.GetPosition(), end);
    EXPECT_FALSE(r.HasUnreadData());
  }
  ASSERT_TRUE(r.Rewind(end - 1));
  EXPECT_TRUE(r.HasUnreadData());
  r.Reset();
  EXPECT_FALSE(r.HasUnreadData());
}

TEST(TdsPacketReader, PositionCountsAcrossChunks) {
  const std::string payload = Pattern(200000, 5);
  TLinkFixture f({Packets(payload, 32767)});
  TTDSPacketReader& r = f.Reader();
  EXPECT_EQ(ReadN(r, 70000), payload.substr(0, 70000));
  EXPECT_EQ(r.GetPosition(), 70000);  // chunk 1, offset 4,468
  EXPECT_EQ(r.GetPosition() - kPayload, 4468);
  EXPECT_EQ(r.ReadByte(), uint8_t(payload[70000]));
  // Typed reads, little-endian, across the next chunk border.
  r.Skip(2 * kPayload - 70001 - 3);
  const std::string at(payload.substr(size_t(2 * kPayload - 3), 8));
  uint64_t expect = 0;
  for (int i = 7; i >= 0; --i) expect = (expect << 8) | uint8_t(at[size_t(i)]);
  EXPECT_EQ(uint64_t(r.ReadInt64()), expect);
  // Consumed chunks are released (chunk 0 stays).
  r.Skip(200000 - r.GetPosition());
  EXPECT_LE(r.HeldChunkCount(), 2);
  EXPECT_EQ(Message([&] { r.ReadByte(); }), "Read past the end of the server response");
}

// The same response, cut at every byte boundary of the stream, and in random
// packet sizes and network pieces, reads back to the same bytes.
TEST(TdsPacketReader, EverySplitPointReadsTheSameBytes) {
  const std::string payload = Pattern(1500, 9);
  const std::string stream = Packets(payload, 512);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    TLinkFixture f(test::Split(stream, {cut}));
    f.Link->SetPacketSize(512);
    f.Link->SetLoginComplete(true);
    TTDSPacketReader& r = f.Reader();
    std::string got = ReadN(r, 700);
    got += char(r.PeekByte());
    got.pop_back();
    got += ReadN(r, 800);
    ASSERT_EQ(got, payload);
    EXPECT_TRUE(f.Context->GetResponseComplete());
  }
  std::mt19937 rng(20240601);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string big = Pattern(150000 + rng() % 100000, uint32_t(round));
    std::vector<size_t> sizes;
    for (size_t left = big.size(); left > 0;) {
      const size_t n = std::min<size_t>(left, rng() % 3 == 0 ? rng() % 40 : rng() % 32759);
      sizes.push_back(n);
      left -= n;
    }
    const std::string wire = PacketsOfSizes(big, sizes);
    std::vector<size_t> cuts;
    for (int i = 0; i < 200; ++i) cuts.push_back(rng() % wire.size());
    TLinkFixture f(test::Split(wire, cuts));
    TTDSPacketReader& r = f.Reader();
    std::string got;
    while (got.size() < big.size()) {
      const size_t n = std::min<size_t>(big.size() - got.size(), rng() % 3 == 0 ? 1 + rng() % 8 : rng() % 90000);
      if (rng() % 4 == 0) {
        uint8_t peek[4];
        const int32_t k = int32_t(std::min<size_t>(big.size() - got.size() - 1, rng() % 70000));
        const int32_t m = int32_t(std::min<size_t>(4, big.size() - got.size() - size_t(k)));
        r.PeekBytes(peek, m, k);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(peek), size_t(m)), big.substr(got.size() + size_t(k), size_t(m)));
      }
      got += ReadN(r, n);
    }
    ASSERT_EQ(got, big);
    EXPECT_FALSE(r.HasUnreadData());
    EXPECT_EQ(Message([&] { r.PeekByte(); }), "Read past the end of the server response");
  }
}

TEST(TdsPacketReader, ZeroLengthPacketSetsCompletionFromItsFlag) {
  TLinkFixture f({Packet("", 0) + Packet("abc", 0) + Packet("", 1)});
  TTDSPacketReader& r = f.Reader();
  EXPECT_FALSE(r.ReceivePacket());
  EXPECT_FALSE(f.Context->GetResponseComplete());
  EXPECT_EQ(r.GetReceivedSize(), 0);
  EXPECT_FALSE(r.ReceivePacket());
  EXPECT_TRUE(r.ReceivePacket());
  EXPECT_TRUE(f.Context->GetResponseComplete());
  EXPECT_EQ(r.GetReceivedSize(), 3);
  EXPECT_TRUE(r.ReceivePacket());  // complete: reads nothing more
  EXPECT_EQ(f.Vio->ReadCalls(), 3 + 1);
}

TEST(TdsPacketReader, StringsAndLengthPrefixedValues) {
  const std::string payload = test::FromHex(
      "41 00 42 00 00 00 00 00 00 00"  // A B 0 0 0
      "41 00 00 00 42 00"              // A 0 B
      "03 61 62 63"                    // B_VARCHAR 8-bit "abc"
      "02 00 48 00 69 00"              // US_VARCHAR "Hi"
      "02 CA FE"                       // B_VARBYTE
      "00 00"                          // US_VARBYTE, empty
      "00");                           // B_VARCHAR, empty
  TLinkFixture f({Packets(payload, 4096)});
  TTDSPacketReader& r = f.Reader();
  EXPECT_EQ(r.ReadString(5, false), u"AB");
  EXPECT_EQ(r.ReadString(3, false), String(u"A\0B", 3));
  EXPECT_EQ(r.ReadString(0, false), u"");
  EXPECT_EQ(r.ReadBVarString(true), u"abc");
  EXPECT_EQ(r.ReadUSVarString(false), u"Hi");
  EXPECT_EQ(r.ReadBVarBytes(), (TBytes{0xCA, 0xFE}));
  EXPECT_TRUE(r.ReadUSVarBytes().empty());
  EXPECT_EQ(r.ReadBVarString(false), u"");
}

TEST(TdsPacketReader, TokenEndSkipsForwardOnly) {
  const std::string payload = Pattern(100);
  TLinkFixture f({Packets(payload, 4096)});
  TTDSPacketReader& r = f.Reader();
  r.SetTokenEnd(10);
  r.SkipToTokenEnd();
  EXPECT_EQ(r.GetPosition(), 10);
  EXPECT_EQ(r.GetTokenEnd(), -1);
  r.Skip(5);
  r.SetTokenEnd(12);  // already beyond: only cleared
  r.SkipToTokenEnd();
  EXPECT_EQ(r.GetPosition(), 15);
  EXPECT_EQ(r.GetTokenEnd(), -1);
  r.SkipToTokenEnd();  // unset: nothing
  EXPECT_EQ(r.GetPosition(), 15);
  r.SetTokenEnd(500);  // beyond the response
  EXPECT_EQ(Message([&] { r.SkipToTokenEnd(); }), "Read past the end of the server response");
}

TEST(TdsPacketReader, PeekIntoAChunkNotYetReceivedKeepsTheCursorAndTheChunk) {
  // Chunk 1 ends exactly at the end of the first message part; the peek has
  // to receive the packet that starts chunk 2.
  const std::string payload = Pattern(size_t(2 * kPayload) + 100, 3);
  std::vector<size_t> sizes;
  for (size_t left = size_t(2 * kPayload); left > 0;) {
    sizes.push_back(std::min<size_t>(left, 32000));
    left -= sizes.back();
  }
  sizes.push_back(100);
  TLinkFixture f({PacketsOfSizes(payload, sizes)});
  TTDSPacketReader& r = f.Reader();
  r.Skip(2 * kPayload);
  EXPECT_EQ(r.GetReceivedSize(), 2 * kPayload);
  EXPECT_EQ(r.PeekByte(), uint8_t(payload[size_t(2 * kPayload)]));
  EXPECT_EQ(r.GetPosition(), 2 * kPayload);
  EXPECT_EQ(r.GetReceivedSize(), 2 * kPayload + 100);
  EXPECT_EQ(r.HeldChunkCount(), 3);  // chunk 1 is still there
  uint8_t two[2];
  r.PeekBytes(two, 2, 1);
  EXPECT_EQ(two[0], uint8_t(payload[size_t(2 * kPayload) + 1]));
  EXPECT_EQ(ReadN(r, 100), payload.substr(size_t(2 * kPayload)));
  EXPECT_EQ(r.HeldChunkCount(), 2);  // reading on released it
  // A peek that fails leaves the cursor where it was.
  EXPECT_EQ(Message([&] { r.PeekBytes(two, 2, 0); }), "Read past the end of the server response");
  EXPECT_EQ(r.GetPosition(), 2 * kPayload + 100);
}

// A hold keeps the chunks from its position on, so the cursor can go back
// there from any later chunk; moving it on lets go of what lies before it
// as the cursor goes on; no hold, or one ahead of the cursor, keeps
// nothing behind the cursor's chunk.
TEST(TdsPacketReader, AHoldKeepsTheBytesFromItsPositionOn) {
  const std::string payload = Pattern(size_t(6 * kPayload), 11);
  TLinkFixture f({Packets(payload, 32767)});
  TTDSPacketReader& r = f.Reader();
  const int64_t start = kPayload + 10;  // in chunk 1
  r.Skip(start);
  r.Hold(start);
  r.Skip(3 * kPayload);  // chunk 4
  EXPECT_EQ(r.HeldChunkCount(), 5);  // chunk 0 and chunks 1 to 4
  ASSERT_TRUE(r.Rewind(start));
  EXPECT_EQ(ReadN(r, 20), payload.substr(size_t(start), 20));
  // On to chunk 5 with the hold moved into chunk 4: chunks 1 to 3 go.
  r.Hold(4 * kPayload + 5);
  r.Skip(5 * kPayload - r.GetPosition() + 1);
  EXPECT_EQ(r.HeldChunkCount(), 3);  // chunk 0, 4 and 5
  EXPECT_FALSE(r.Rewind(start));
  ASSERT_TRUE(r.Rewind(4 * kPayload + 5));
  EXPECT_EQ(ReadN(r, 8), payload.substr(size_t(4 * kPayload + 5), 8));
  // A hold ahead of the cursor keeps nothing behind it.
  r.Hold(6 * kPayload - 1);
  r.Skip(6 * kPayload - 2 - r.GetPosition());
  EXPECT_EQ(r.HeldChunkCount(), 2);  // chunk 0 and 5
  EXPECT_FALSE(r.Rewind(4 * kPayload + 5));
}

TEST(TdsPacketReader, ReceiveAllReadsTheWholeResponse) {
  const std::string stream = Packets(Pattern(20000), 512) + Packets("next", 512);
  TLinkFixture f({stream});
  f.Link->SetPacketSize(512);
  TTDSPacketReader& r = f.Reader();
  r.ReceiveAll();
  EXPECT_TRUE(f.Context->GetResponseComplete());
  EXPECT_EQ(r.GetReceivedSize(), 20000);
  EXPECT_EQ(ReadN(r, 20000), Pattern(20000));
  f.ExpectResponse();
  r.Clear();
  r.ReceiveAll();
  EXPECT_EQ(r.GetReceivedSize(), 4);
  EXPECT_EQ(ReadN(r, 4), "next");
}

TEST(TdsPacketReader, BrokenResponsesEndInClearErrors) {
  struct Case {
    const char* name;
    std::string stream;
    std::function<void(TTDSPacketReader&)> read;
    const char* error;
  } cases[] = {
      {"length beyond the data", Packets(test::FromHex("10 00 41 42"), 4096),
       [](TTDSPacketReader& r) { r.ReadUSVarBytes(); }, "Read past the end of the server response"},
      {"read past a finished response", Packets("abc", 4096), [](TTDSPacketReader& r) { ReadN(r, 4); },
       "Read past the end of the server response"},
      {"peek after the last byte", Packets("a", 4096),
       [](TTDSPacketReader& r) {
         r.ReadByte();
         r.PeekByte();
       },
       "Read past the end of the server response"},
      {"header length 7", test::FromHex("04 01 00 07 00 00 01 00"), [](TTDSPacketReader& r) { r.ReadByte(); },
       "Packet length 7 is shorter than the packet header (8 bytes)"},
      {"header beyond the packet size", test::FromHex("04 01 02 01 00 00 01 00") + std::string(505, 'x'),
       [](TTDSPacketReader& r) { r.ReadByte(); }, "Packet size exceeds max packet length"},
      {"stream cut inside a payload", Packets(Pattern(100), 4096).substr(0, 50),
       [](TTDSPacketReader& r) { ReadN(r, 100); }, "Connection has been gracefully closed by server"},
      {"stream ends before the last packet", Packets(Pattern(1000), 512).substr(0, 512),
       [](TTDSPacketReader& r) { ReadN(r, 1000); }, "Connection has been gracefully closed by server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLinkFixture f({c.stream});
    f.Link->SetPacketSize(512);
    f.Link->SetLoginComplete(true);
    EXPECT_EQ(Message([&] { c.read(f.Reader()); }), c.error);
    EXPECT_TRUE(f.Context->GetResponseComplete());
    EXPECT_TRUE(f.Link->GetResponseReceived());
    // Nothing loops afterwards either.
    EXPECT_NE(Message([&] { f.Reader().ReadByte(); }), "no error");
  }
}

TEST(TdsPacketReader, TransportFailuresGoToTheLinkErrorHandler) {
  TLinkFixture f({Packets(Pattern(100), 4096).substr(0, 20)});
  f.Vio->SetFailure(104, u"Connection reset by peer");
  TObject owner;
  f.Context->Component = &owner;
  int32_t seenCode = 0;
  std::string seenText;
  TObject* seenOwner = nullptr;
  auto handler = [&](int32_t code, const String& msg, TObject* o) {
    seenCode = code;
    seenText = StringToUtf8(msg);
    seenOwner = o;
    throw ECRError(code, u"link lost: " + msg);
  };
  f.Link->OnLinkError = TTDSLinkErrorEvent::FromCallable(&handler);
  try {
    ReadN(f.Reader(), 100);
    FAIL() << "no error";
  } catch (const ECRError& e) {
    EXPECT_STREQ(e.what(), "link lost: Connection reset by peer");
  }
  EXPECT_EQ(seenCode, 104);
  EXPECT_EQ(seenText, "Connection reset by peer");
  EXPECT_EQ(seenOwner, &owner);
  // A handler that returns: the read ends at the end of what arrived, with
  // the link's failure, and never waits again. (The handler took the
  // failure as it came; the end of the response says it came before, as
  // any read after it does.)
  TLinkFixture g({Packets(Pattern(100), 4096).substr(0, 20)});
  int calls = 0;
  auto quiet = [&](int32_t, const String&, TObject*) { ++calls; };
  g.Link->OnLinkError = TTDSLinkErrorEvent::FromCallable(&quiet);
  EXPECT_EQ(Message([&] { ReadN(g.Reader(), 100); }),
            "The connection was closed by the client after an earlier failure: Connection has been gracefully closed "
            "by server");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace jvo
