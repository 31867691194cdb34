// The receive thread reading ahead while the caller parses (also under
// ThreadSanitizer): read-ahead, failures surfacing on the caller's thread,
// peeks that wait for data, taking a response over, and the thread's end.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/wait.h"
#include "zud/zud_fixture.h"
#include "zud/zud_packet_reader.h"
#include "zud/zud_receive_controller.h"

namespace jvo {
namespace {

using test::Packets;
using test::Pattern;
using test::TLinkFixture;

constexpr int32_t kPayload = TTDSPacketReader::kChunkPayload;

using test::Message;
using test::ReadN;
using test::WaitUntil;

TEST(TdsReceiveThread, ReadsAheadWhileTheCallerParses) {
  const int baseline = test::BaselineThreads();
  {
    const std::string payload = Pattern(300000, 1);
    TLinkFixture f({Packets(payload, 4096)});
    TTDSPacketReader& r = f.Reader();
    TTDSReceiveController* c = f.Link->GetReceiveController();
    EXPECT_EQ(ReadN(r, 10), payload.substr(0, 10));  // first packet on the caller's thread
    EXPECT_EQ(r.GetReceivedSize(), 4088);
    EXPECT_FALSE(c->HasThread());
    c->StartReceive(&r);
    // Without a single read of the caller, the whole response arrives.
    EXPECT_TRUE(WaitUntil([&] { return r.GetReceivedSize() == int64_t(payload.size()); }));
    EXPECT_TRUE(WaitUntil([&] { return !c->ThreadBusy(); }));
    EXPECT_TRUE(f.Context->GetResponseComplete());
    EXPECT_EQ(ReadN(r, payload.size() - 10), payload.substr(10));
    EXPECT_EQ(test::CountThreads(), baseline + 1);
  }
  // The link is gone: so is its thread.
  EXPECT_EQ(test::WaitForThreads(baseline), baseline);
}

TEST(TdsReceiveThread, ParsingRacesADrippingResponse) {
  std::mt19937 rng(77);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string payload = Pattern(150000 + rng() % 60000, uint32_t(round));
    const std::string wire = Packets(payload, 512 + int32_t(rng() % 4000));
    TLinkFixture f({}, false);
    TTDSPacketReader& r = f.Reader();
    std::thread feeder([&, seed = rng()] {
      std::mt19937 g(seed);
      for (size_t pos = 0; pos < wire.size();) {
        const size_t n = std::min<size_t>(wire.size() - pos, 1 + g() % 3000);
        f.Vio->Feed(wire.substr(pos, n));
        pos += n;
        if (g() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::string got = ReadN(r, 1);
    f.Link->GetReceiveController()->StartReceive(&r);
    while (got.size() < payload.size()) {
      const size_t left = payload.size() - got.size();
      if (rng() % 5 == 0) {
        uint8_t b[3];
        const int32_t k = int32_t(std::min<size_t>(left - 1, rng() % (2 * kPayload)));
        const int32_t m = int32_t(std::min<size_t>(3, left - size_t(k)));
        r.PeekBytes(b, m, k);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(b), size_t(m)), payload.substr(got.size() + size_t(k), size_t(m)));
      }
      got += ReadN(r, std::min<size_t>(left, rng() % 2 ? rng() % 16 : rng() % 50000));
    }
    feeder.join();
    EXPECT_EQ(got, payload);
    EXPECT_EQ(Message([&] { r.ReadByte(); }), "Read past the end of the server response");
  }
}

TEST(TdsReceiveThread, AFailureOnTheThreadSurfacesOnTheCallersNextRead) {
  const std::string payload = Pattern(20000, 2);
  TLinkFixture f({Packets(payload, 4096).substr(0, 10000)});
  f.Vio->SetFailure(104, u"Connection reset by peer");
  TTDSPacketReader& r = f.Reader();
  TTDSReceiveController* c = f.Link->GetReceiveController();
  EXPECT_EQ(ReadN(r, 4), payload.substr(0, 4));
  c->StartReceive(&r);
  EXPECT_TRUE(WaitUntil([&] { return !c->ThreadBusy(); }));  // the thread met the failure
  EXPECT_TRUE(f.Context->GetResponseComplete());
  EXPECT_TRUE(f.Link->GetResponseReceived());
  // The bytes that did arrive are still read; then the held failure.
  const int64_t arrived = r.GetReceivedSize();
  EXPECT_EQ(ReadN(r, size_t(arrived - 4)), payload.substr(4, size_t(arrived - 4)));
  try {
    r.ReadByte();
    FAIL() << "no error";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.ErrorCode(), 104);
    EXPECT_STREQ(e.what(), "Connection reset by peer");
  }
  // Raised once as the thread met it; afterwards the reader reads nothing
  // more and says the link's failure again, as a read after it (the
  // response did not end).
  EXPECT_EQ(Message([&] { r.ReadByte(); }),
            "The connection was closed by the client after an earlier failure: Connection reset by peer");
}

TEST(TdsReceiveThread, PeekWaitsForAChunkStillOnItsWay) {
  const std::string payload = Pattern(size_t(kPayload) + 50, 4);
  // Three packets fill chunk 0 exactly; the fourth, the last one, comes late.
  std::string wire;
  for (size_t i = 0; i < 3; ++i) wire += test::Packet(payload.substr(i * 21844, 21844), 0);
  wire += test::Packet(payload.substr(size_t(kPayload)), 1);
  const size_t firstPart = wire.size() - (50 + 8);
  TLinkFixture f({wire.substr(0, firstPart)}, false);
  TTDSPacketReader& r = f.Reader();
  r.Skip(kPayload);  // chunk 0 full and consumed
  f.Link->GetReceiveController()->StartReceive(&r);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.Vio->Feed(wire.substr(firstPart));
  });
  EXPECT_EQ(r.PeekByte(), uint8_t(payload[size_t(kPayload)]));
  EXPECT_EQ(r.GetPosition(), kPayload);
  late.join();
  EXPECT_EQ(ReadN(r, 50), payload.substr(size_t(kPayload)));
}

TEST(TdsReceiveThread, FinishResponseCompletesTheThreadsResponse) {
  const std::string payload = Pattern(100000, 6);
  TLinkFixture f({Packets(payload, 4096).substr(0, 4096)}, false);
  TTDSPacketReader& r = f.Reader();
  EXPECT_EQ(r.ReadByte(), uint8_t(payload[0]));
  TTDSReceiveController* c = f.Link->GetReceiveController();
  const int32_t before = f.Vio->ReadCalls();
  c->StartReceive(&r);
  // The thread reads the next packet holding the receive lock, which
  // ThreadBusy takes too: asking it now could wait for data that only comes
  // after the answer. The transport shows the thread at work instead.
  EXPECT_TRUE(WaitUntil([&] { return f.Vio->ReadCalls() > before; }));
  f.Vio->Feed(Packets(payload, 4096).substr(4096));
  f.Link->FinishResponse();
  EXPECT_FALSE(c->ThreadBusy());
  EXPECT_TRUE(f.Link->IsConnectionFree());
  EXPECT_EQ(r.GetReceivedSize(), int64_t(payload.size()));
  EXPECT_EQ(ReadN(r, payload.size() - 1), payload.substr(1));
}

TEST(TdsReceiveThread, LinkGoesAwayWhileTheThreadWaitsForData) {
  const int baseline = test::BaselineThreads();
  {
    TLinkFixture f({Packets(Pattern(10000), 4096).substr(0, 4096)}, false);
    TTDSPacketReader& r = f.Reader();
    r.ReadByte();
    const int32_t before = f.Vio->ReadCalls();
    f.Link->GetReceiveController()->StartReceive(&r);
    EXPECT_TRUE(WaitUntil([&] { return f.Vio->ReadCalls() > before; }));
    // The thread is blocked in a read; the transport gives up (as a socket
    // does at its receive timeout) while the link is being freed.
    std::thread closer([vio = f.Vio] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      vio->Finish();
    });
    f.Context.reset();
    f.Link.reset();
    closer.join();
  }
  EXPECT_EQ(test::WaitForThreads(baseline), baseline);
}

TEST(TdsReceiveThread, DetachStopsTheReadAheadAndClearStartsAfresh) {
  const std::string first = Pattern(30000, 7), second = Pattern(5000, 8);
  TLinkFixture f({Packets(first, 4096).substr(0, 4096)}, false);
  TTDSPacketReader& r = f.Reader();
  r.ReadByte();
  TTDSReceiveController* c = f.Link->GetReceiveController();
  c->StartReceive(&r);
  // The rest of the response arrives; the caller takes it over from the
  // thread and receives it to its end.
  f.Vio->Feed(Packets(first, 4096).substr(4096));
  r.ReceiveAll();
  EXPECT_FALSE(c->ThreadBusy());
  EXPECT_TRUE(f.Context->GetResponseComplete());
  // A second response on the same link.
  r.Clear();
  f.ExpectResponse();
  f.Vio->Feed(Packets(second, 4096));
  EXPECT_EQ(ReadN(r, 10), second.substr(0, 10));
  c->StartReceive(&r);
  EXPECT_EQ(ReadN(r, second.size() - 10), second.substr(10));
  EXPECT_EQ(r.GetPosition(), int64_t(second.size()));
}

}  // namespace
}  // namespace jvo
