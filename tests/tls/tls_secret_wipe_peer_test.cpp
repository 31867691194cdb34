// The session secrets leave no copy behind: a full handshake against
// openssl s_server (TLS 1.2 and TLS 1.3), an echo, the connection closed;
// no block freed on the way held the master secret (TLS 1.2) or a traffic
// or exporter secret (TLS 1.3), as the server's key log gives them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/freed_block_watch.h"
#include "support/peers.h"
#include "tls/handshake_layer.h"
#include "tls/tls13_key_share.h"
#include "tls_peer_fixture.h"

JVO_DEFINE_FREED_BLOCK_WATCH

namespace jvo::test {
namespace {

// Suite (TLS_AES_128_GCM_SHA256) and group (x25519) indices of the tables.
constexpr uint8_t kWipeTls13Suite = 37, kWipeX25519 = 25;

TBytes BytesOfHex(const std::string& h) {
  TBytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// LoggedSecrets: every secret the server logged for the client random
// (label, bytes).
std::vector<std::pair<std::string, TBytes>> LoggedSecrets(const std::string& KeyLogPath,
                                                          const std::string& ClientRandomHex) {
  std::vector<std::pair<std::string, TBytes>> secrets;
  std::ifstream in(KeyLogPath);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string label, random, secret;
    if (words >> label >> random >> secret && random == ClientRandomHex) secrets.emplace_back(label, BytesOfHex(secret));
  }
  return secrets;
}

TEST(TlsSecretWipe, NoFreedBlockHoldsTheSessionSecrets) {
  JVO_REQUIRE_TOOL("openssl");
  struct TCase {
    const char* Name;
    bool Tls13;
    size_t Secrets;  // what the server logs for one connection
  };
  const TCase cases[] = {{"TLS 1.2, ECDHE", false, 1}, {"TLS 1.3", true, 5}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TEchoServer server;
    ASSERT_TRUE(server.StartOpenSsl({c.Tls13 ? "-tls1_3" : "-tls1_2"}));
    TFixtureOptions o = FixtureOptions();
    if (c.Tls13) {
      o.Options->FProtocols = ProtocolBit(tpTls12) | ProtocolBit(tpTls13);
      o.Options->SetCipherSuites({kWipeTls13Suite});
      auto shares = std::make_unique<TTlsKeyShareExtension>();
      shares->AddGroup(kWipeX25519);
      o.Client->Add(std::move(shares));
    }
    std::string clientRandom;
    TFreedBlockRecorder recorder;
    {
      TTlsConnection conn(std::move(o.Options));
      ASSERT_TRUE(conn.ConnectTcp(server.Port()));
      conn.Channel().Connect();
      ASSERT_EQ(conn.Channel().Protocol(), c.Tls13 ? tpTls13 : tpTls12);
      const TBytes ping(100, 0x5A);
      conn.Channel().Send(ping.data(), 0, static_cast<int32_t>(ping.size()));
      EXPECT_EQ(conn.ReadExactly(ping.size()), ping);
      clientRandom = conn.ClientRandomHex();
    }
    // The channel, its layers and its session are gone: every secret had a
    // block that is free now.
    o = TFixtureOptions();
    recorder.Stop();
    ASSERT_GT(recorder.Kept(), 0u);
    ASSERT_TRUE(recorder.Complete());
    const auto secrets = LoggedSecrets(server.KeyLogPath(), clientRandom);
    ASSERT_EQ(secrets.size(), c.Secrets);
    for (const auto& [label, secret] : secrets) EXPECT_FALSE(recorder.Held(secret)) << label;
  }
}

TEST(TlsSecretWipe, TheRecorderSeesAPlainCopy) {
  // The check of the check: a plain copy freed while recording is found.
  const TBytes secret(48, 0xC3);
  TFreedBlockRecorder recorder;
  { const TBytes copy = secret; }
  recorder.Stop();
  EXPECT_TRUE(recorder.Held(secret));
  EXPECT_FALSE(recorder.Held(TBytes(48, 0x3C)));
}

}  // namespace
}  // namespace jvo::test
