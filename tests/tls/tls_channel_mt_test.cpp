// Send and Receive of one channel on two threads: while one thread sends
// application data, the other processes the peer's alerts and answers its
// close_notify. Every record must reach the transport whole and in one
// piece (no interleaving of two records' bytes). Against openssl s_server,
// 10 MB echoed while they are sent: neither thread may wait for the other
// while that one is blocked in the socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "support/peers.h"
#include "tls/handshake_layer.h"
#include "tls/tls13_key_share.h"
#include "tls/tls_channel.h"
#include "tls_fixture_offer.h"
#include "tls_peer_fixture.h"

namespace jvo {
namespace {

TEST(TlsChannelThreads, SendWhileReceiveAnswersClose) {
  TTlsHelloExtensions client, server;
  auto options = std::make_unique<TTlsClientOptions>();
  ApplyClientOffer(test::FixtureOffer(), *options, client, server);
  TTlsClientChannel channel(std::move(options));
  std::mutex lock;
  TBytes wire;
  auto send = [&](const uint8_t* d, int32_t n) {
    std::lock_guard<std::mutex> g(lock);
    wire.insert(wire.end(), d, d + n);
  };
  // Ten ignored warnings, then close_notify, handed over a few bytes at a time.
  TBytes incoming;
  for (int i = 0; i < 10; ++i) incoming.insert(incoming.end(), {21, 3, 1, 0, 2, 1, 10});
  incoming.insert(incoming.end(), {21, 3, 1, 0, 2, 1, 0});
  size_t pos = 0;
  auto receive = [&](TBytes& b, int32_t off, int32_t n) -> int32_t {
    const int32_t k = std::min<int32_t>({n, 3, static_cast<int32_t>(incoming.size() - pos)});
    std::copy_n(incoming.begin() + static_cast<std::ptrdiff_t>(pos), k, b.begin() + off);
    pos += static_cast<size_t>(k);
    return k;
  };
  channel.OnSend = TTlsSendEvent::FromCallable(&send);
  channel.OnReceive = TTlsReceiveEvent::FromCallable(&receive);
  constexpr int kRecords = 2000;
  // A send after the close was answered is refused with the close; the
  // sender stops there.
  std::atomic<int> sent{0};
  std::string refusal;
  std::thread sender([&] {
    const TBytes data(100, 0x5A);
    try {
      for (int i = 0; i < kRecords; ++i) {
        channel.Send(data.data(), 0, 100);
        ++sent;
      }
    } catch (const Exception& e) {
      refusal = StringToUtf8(e.Message());
    }
  });
  int closes = 0;
  auto onClose = [&closes](TObject*) { ++closes; };
  channel.OnClose = TNotifyEvent::FromCallable(&onClose);
  TBytes buffer(16);
  while (closes == 0) channel.Receive(buffer, 0, 16);
  sender.join();
  // Parse the wire: whole records only, the data sent and one close_notify
  // after them.
  int data = 0, alerts = 0;
  size_t p = 0;
  while (p + 5 <= wire.size()) {
    const size_t n = static_cast<size_t>((wire[p + 3] << 8) | wire[p + 4]);
    ASSERT_LE(p + 5 + n, wire.size());
    if (wire[p] == 23) {
      ASSERT_EQ(n, 100u);
      EXPECT_EQ(alerts, 0) << "data after the close_notify";
      ++data;
    } else {
      ASSERT_EQ(wire[p], 21);
      ++alerts;
    }
    p += 5 + n;
  }
  EXPECT_EQ(p, wire.size());
  EXPECT_EQ(data, sent.load());
  EXPECT_EQ(alerts, 1);
  if (sent.load() < kRecords) {
    EXPECT_NE(refusal.find("close_notify"), std::string::npos) << refusal;
  }
}

class TlsChannelEcho : public ::testing::TestWithParam<TScSSLProtocol> {};

TEST_P(TlsChannelEcho, TenMegabytesBothWaysOnTwoThreads) {
  JVO_REQUIRE_TOOL("openssl");
  const bool tls13 = GetParam() == tpTls13;
  test::TEchoServer server;
  ASSERT_TRUE(server.StartOpenSsl({tls13 ? "-tls1_3" : "-tls1_2"}));
  test::TFixtureOptions o = test::FixtureOptions();
  if (tls13) {
    o.Options->FProtocols |= ProtocolBit(tpTls13);
    o.Options->SetCipherSuites({37, 27});
    auto shares = std::make_unique<TTlsKeyShareExtension>();
    shares->AddGroup(25);  // x25519
    o.Client->Add(std::move(shares));
  }
  test::TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  ASSERT_EQ(conn.Channel().Protocol(), GetParam());
  constexpr int32_t kSize = 10 << 20, kChunk = 40000;
  TBytes data(kSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 11));
  std::thread sender([&] {
    for (int32_t at = 0; at < kSize; at += kChunk) conn.Channel().Send(data.data(), at, std::min(kChunk, kSize - at));
  });
  TBytes echoed;
  try {
    echoed = conn.ReadExactly(kSize);
  } catch (const Exception& e) {
    ADD_FAILURE() << e.what();
  }
  sender.join();
  EXPECT_TRUE(echoed == data);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsChannelEcho, ::testing::Values(tpTls12, tpTls13),
                         [](const ::testing::TestParamInfo<TScSSLProtocol>& i) {
                           return std::string(i.param == tpTls13 ? "Tls13" : "Tls12");
                         });

}  // namespace
}  // namespace jvo
