// The TLS 1.3 client against a scripted hostile server (Python with
// python3-cryptography, tls13_hostile_server.py): each misbehaviour must end
// in a clear error; the same script without misbehaviour completes.
#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/scratch.h"
#include "tls/handshake_layer.h"
#include "tls/tls13_key_share.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

class THostileTls13 {
 public:
  bool Start(const std::string& Mode) {
    const TTlsServerFiles& files = TlsServerFiles();
    if (!StartOnFreePort(FProcess, FPort, [&](int Port) -> std::vector<std::string> {
          return {Python(), SourcePath("tests/tls/tls13_hostile_server.py"), std::to_string(Port), Mode, files.Key,
                  files.Cert};
        }))
      return false;
    std::string line, why;
    if (FProcess.WaitForLine("tls13_hostile_server.py", "listening", line, &why)) return true;
    ADD_FAILURE() << why;
    return false;
  }
  int Port() const { return FPort; }

 private:
  TChildProcess FProcess;
  int FPort = 0;
};

// Options: TLS 1.2 and 1.3, TLS_AES_128_GCM_SHA256 and RSA_AES_128_CBC_SHA,
// a key share for X25519 alone, X25519 and P-256 and P-384 supported;
// post_handshake_auth offered when OfferPha.
TFixtureOptions Options(bool OfferPha = false) {
  TFixtureOptions o;
  o.Options = std::make_unique<TTlsClientOptions>();
  o.Client = std::make_shared<TTlsHelloExtensions>();
  o.Server = std::make_shared<TTlsHelloExtensions>();
  o.Options->FProtocols = ProtocolBit(tpTls12) | ProtocolBit(tpTls13);
  o.Options->SetCipherSuites({37, 7});
  o.Options->FTrustServerCertificate = true;
  o.Options->FClientHelloExtensions = o.Client.get();
  o.Options->FServerHelloExtensions = o.Server.get();
  auto groups = std::make_unique<TTlsSupportedGroupsExtension>();
  for (uint8_t g : {25, 7, 9}) groups->AddGroup(g);
  o.Client->Add(std::move(groups));
  auto shares = std::make_unique<TTlsKeyShareExtension>();
  shares->AddGroup(25);
  o.Client->Add(std::move(shares));
  auto schemes = std::make_unique<TTlsSignatureAlgorithmsExtension>();
  for (uint8_t s : {3, 6, 0}) schemes->AddScheme(s);  // ecdsa P-256, rsa_pss_rsae_sha256, rsa_pkcs1_sha256
  o.Client->Add(std::move(schemes));
  if (OfferPha) o.Client->Add(std::make_unique<TTlsPostHandshakeAuthExtension>());
  return o;
}

struct THostile13Case {
  const char* Mode;
  TScErrorCode Code;
  bool OfferPha = false;
};

class Tls13HostileServer : public ::testing::TestWithParam<THostile13Case> {};

TEST_P(Tls13HostileServer, EndsInAClearError) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  const THostile13Case& c = GetParam();
  THostileTls13 server;
  ASSERT_TRUE(server.Start(c.Mode));
  TFixtureOptions o = Options(c.OfferPha);
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  try {
    conn.Channel().Connect();
    TBytes buffer(64);
    for (int i = 0; i < 1000; ++i) conn.Channel().Receive(buffer, 0, 64);
    ADD_FAILURE() << "no error";
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), c.Code) << StringToUtf8(e.Message());
  }
}

const THostile13Case kHostile13Cases[] = {
    // A TLS 1.2 answer with the downgrade sentinel of RFC 8446.
    {"downgrade_sentinel_01", seIllegalRandomParameter},
    {"downgrade_sentinel_00", seIllegalRandomParameter},
    {"second_retry", seUnexpectedPacketType},
    // HelloRetryRequest for a group outside supported_groups, or for the
    // group the client already sent a share for.
    {"retry_unoffered_group", seVerifyKeyExAlgFailed},
    {"retry_shared_group", seVerifyKeyExAlgFailed},
    // ServerHello with a share for a group the client sent none for.
    {"share_unoffered_group", seIllegalKeyShareParameters},
    {"verify_flipped", seHashVerificationNotCorrespond},
    {"verify_client_context", seHashVerificationNotCorrespond},
    {"verify_pkcs1", seInvalidSignatureSchemeAlgorithm},
    {"skip_verify", seUnexpectedPacketType},
    {"tls12_key_exchange", seUnexpectedPacketType},
    {"tls12_hello_done", seUnexpectedPacketType},
    {"plaintext_after_hello", seUnexpectedPacketType},
    {"key_update_flood", seInvalidMessage},
    // An inner plaintext over 2^14 + 1 bytes once its padding is counted.
    {"padded_past_limit", seInvalidMessageLength},
    // A CertificateRequest after the handshake: not offered (RFC 8446
    // section 4.6.2), or offered but without a context.
    {"pha_unoffered", seUnexpectedPacketType},
    {"pha_empty_context", seInvalidMessage, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Tls13HostileServer, ::testing::ValuesIn(kHostile13Cases),
                         [](const ::testing::TestParamInfo<THostile13Case>& i) { return std::string(i.param.Mode); });

// The second ClientHello, compared by the server with the first one: alert
// 40 when only key_share changed and the cookie came, 47 otherwise.
TEST(Tls13HostileServerBaseline, SecondClientHelloChangesOnlyWhatIsAllowed) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  THostileTls13 server;
  ASSERT_TRUE(server.Start("retry_compare"));
  TFixtureOptions o = Options();
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  try {
    conn.Channel().Connect();
    ADD_FAILURE() << "no error";
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seFailureAlert);
    EXPECT_NE(StringToUtf8(e.Message()).find("[40]"), std::string::npos) << StringToUtf8(e.Message());
  }
}

TEST(Tls13HostileServerBaseline, CompletesAndDelivers) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  THostileTls13 server;
  ASSERT_TRUE(server.Start("good"));
  TFixtureOptions o = Options();
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(conn.Channel().Protocol(), tpTls13);
  EXPECT_EQ(conn.ReadExactly(2), (TBytes{'o', 'k'}));
}

// A record whose inner plaintext, padding included, is exactly 2^14 + 1
// bytes is taken whole.
TEST(Tls13HostileServerBaseline, PaddedRecordAtTheLimitDelivers) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  THostileTls13 server;
  ASSERT_TRUE(server.Start("padded_to_limit"));
  TFixtureOptions o = Options();
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  TBytes expected(16383, 'x');
  expected.insert(expected.end(), {'o', 'k'});
  EXPECT_EQ(conn.ReadExactly(16385), expected);
}

// Post-handshake authentication after a key update, twice: the server
// checks each answer (empty Certificate, Finished keyed from the client's
// second application traffic secret over the handshake and that request
// alone) and says "ok".
TEST(Tls13HostileServerBaseline, PostHandshakeAuthAfterKeyUpdate) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  THostileTls13 server;
  ASSERT_TRUE(server.Start("pha_after_key_update"));
  TFixtureOptions o = Options(true);
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(conn.ReadExactly(2), (TBytes{'o', 'k'}));
}

// TLS13RecordsAfter: what a read of the stream makes of the server's
// records after the handshake (then "ok" and its close_notify): "ok", "closed"
// (the close before the data), or "failed: " and the error's text.
std::string Tls13RecordsAfter(const std::string& Mode, TTlsSessionParameters* Session = nullptr) {
  THostileTls13 server;
  if (!server.Start(Mode)) return "no server";
  TFixtureOptions o = Options();
  TTlsConnection conn(std::move(o.Options));
  if (!conn.ConnectTcp(server.Port())) return "no connection";
  try {
    conn.Channel().Connect();
    std::string got;
    TBytes buffer(64);
    for (int32_t n; (n = conn.Channel().ReceiveData(buffer, 0, 64)) > 0;) got.append(buffer.begin(), buffer.begin() + n);
    if (Session != nullptr) Session->Assign(conn.Channel().SessionParameters());
    return got.empty() ? "closed" : got;
  } catch (const Exception& e) {
    return "failed: " + StringToUtf8(e.Message());
  }
}

// OpenSslRecordsAfter: the same, as openssl s_client reads it.
std::string OpenSslRecordsAfter(const std::string& Mode) {
  THostileTls13 server;
  if (!server.Start(Mode)) return "no server";
  int status = -1;
  const std::string out = RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                                         " -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -groups X25519 -quiet"
                                         " </dev/null 2>&1",
                                     &status);
  if (status != 0) return "failed";
  return out.find("ok") != std::string::npos ? "ok" : "closed";
}

// Records after a TLS 1.3 handshake, as OpenSSL's client judges them:
// session tickets are no empty records; 32 empty records in a row pass and
// the 33rd fails, as in TLS 1.2 (the record that ends the handshake is not
// one of them); alerts follow RFC 8446 section 6: the level is ignored,
// close_notify closes, user_canceled is passed over, and every other alert
// is an error, warning or not.
TEST(Tls13HostileServerRecordsAfter, VerdictsAgreeWithOpenSsl) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  const struct {
    const char* Mode;
    const char* Ours;  // the start of our verdict
  } cases[] = {
      {"after=ticket*40", "ok"},
      {"after=ticket*40+empty*32", "ok"},
      {"after=empty*32", "ok"},
      {"after=empty*33", "failed: More than 32 records in a row carried no data"},
      {"after=alert.1.90", "ok"},
      {"after=alert.1.10", "failed: The other side has sent a failure alert: [10] unexpected_message"},
      {"after=alert.255.40", "failed: The other side has sent a failure alert: [40] handshake_failure"},
      {"after=alert.3.0", "closed"},
      {"after=alert.0.0", "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    const std::string ours = Tls13RecordsAfter(c.Mode);
    EXPECT_EQ(ours.substr(0, std::string(c.Ours).size()), c.Ours) << ours;
    EXPECT_EQ(OpenSslRecordsAfter(c.Mode), ours.substr(0, std::min<size_t>(ours.size(), 6)));
  }
}

// A server that sends a thousand tickets of 16000 bytes: the session keeps
// the newest few (a resumption offers one), so the client's peak memory
// grows by far less than the 16 MB sent.
TEST(Tls13HostileServerRecordsAfter, ManyTicketsKeepAFew) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  TTlsSessionParameters session;
  ASSERT_TRUE(ResetPeakMemory());
  const int64_t before = PeakMemoryKb();
  EXPECT_EQ(Tls13RecordsAfter("after=ticket*1000*16000", &session), "ok");
  const int64_t grown = PeakMemoryKb() - before;
#if !defined(JVO_TEST_ASAN)
  // The sanitizer's allocator keeps freed memory: the measure holds only
  // without it (the count below holds everywhere).
  EXPECT_LT(grown, 6 * 1024) << grown << " KB";
#else
  (void)grown;
#endif
  EXPECT_EQ(session.FTickets.size(), TTlsSessionParameters::MaxTickets);
}

}  // namespace
}  // namespace jvo::test
