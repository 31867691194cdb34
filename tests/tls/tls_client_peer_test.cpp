// The TLS client against openssl s_server on loopback: every suite of the
// fixture offer's list at every version the suite allows, echoing 1, 16384 and
// 40000 bytes, with the master secret compared to the server's key log.
#include <gtest/gtest.h>

#include "support/peers.h"
#include "tls/handshake_layer.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

// Drives the client channel through complete handshakes with real servers, openssl s_server and
// gnutls-serv. Apart from one test that sends the whole offer, a case narrows both sides to a
// single suite and version, so the handshake either lands on that combination or fails. Every test
// then follows the same path: start the server, open TCP, run the handshake, check what was
// negotiated, echo data through Echo, and compare the master secret with the one the server
// logged. The case tables feed the parameterised tests, and their name functions turn each row
// into a test name.
TBytes ClientPattern(size_t n, uint8_t seed) {
  TBytes b(n);
  // 31 is odd, so the pattern passes through all 256 byte values before it repeats: with seed 1 it
  // starts 1, 32, 63. The seed makes each size start differently.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// Echo: sends each size and reads the same bytes back. Lines: text that
// ends in a line feed, for servers that echo whole lines.
void Echo(TTlsConnection& c, bool Lines = false) {
  uint8_t seed = 1;
  // 16384 is the largest plaintext a TLS record may carry, and 40000 needs at least three records
  // (16384 + 16384 + 7232).
  for (size_t size : {size_t(1), size_t(16384), size_t(40000)}) {
    TBytes data = ClientPattern(size, seed++);
    if (Lines) {
      // Maps each byte to a letter, 2 to 'c' for instance, so that no line feed can occur before
      // the last byte.
      for (auto& b : data) b = static_cast<uint8_t>('a' + b % 26);
      // Replaces the last byte instead of adding one, so the size stays as asked; the one-byte
      // case becomes a lone line feed.
      data.back() = '\n';
    }
    c.Channel().Send(data.data(), 0, static_cast<int32_t>(data.size()));
    const TBytes back = c.ReadExactly(size);
    // A fatal assertion leaves only Echo; the calling test still goes on to its master secret
    // check.
    ASSERT_EQ(back, data) << "echo of " << size << " bytes";
  }
}

struct TSuiteCase {
  // The library's own suite number, not the code on the wire: AES128-SHA is 7 here but 0x002F in a
  // ServerHello.
  uint8_t Suite;
  // The GnuTLS cases put a key exchange token here, such as "+RSA", in place of a suite name.
  const char* OpenSslName;
  TScSSLProtocol Version;
};

// Any version without a case of its own falls through to TLS 1.2, so a new version needs its own
// case here.
const char* VersionFlag(TScSSLProtocol v) {
  switch (v) {
    case tpTls10: return "-tls1";
    case tpTls11: return "-tls1_1";
    default: return "-tls1_2";
  }
}

class TlsOpenSslEcho : public ::testing::TestWithParam<TSuiteCase> {};

TEST_P(TlsOpenSslEcho, HandshakeEchoAndMasterSecret) {
  JVO_REQUIRE_TOOL("openssl");
  const TSuiteCase& c = GetParam();
  TEchoServer server;
  // Security level 0 is needed because OpenSSL 3 refuses TLS 1.0 and 1.1 at its higher levels.
  ASSERT_TRUE(server.StartOpenSsl({VersionFlag(c.Version), "-cipher", std::string(c.OpenSslName) + ":@SECLEVEL=0"}));
  TFixtureOptions o = FixtureOptions();
  o.Options->SetCipherSuites({c.Suite});
  // The fixture options are declared before the connection and so destroyed after it; the options
  // moved out of them rely on extension lists that stay behind.
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(conn.Channel().Protocol(), c.Version);
  EXPECT_EQ(conn.Channel().CipherSuite(), c.Suite);
  Echo(conn);
  // The client random identifies the session in the key log, so it serves as the lookup key.
  EXPECT_EQ(Hex(conn.Channel().SessionParameters().FMasterSecret), server.MasterSecretOf(conn.ClientRandomHex()));
}

// Crosses each suite with three versions and keeps the pairs its protocol mask allows: a mask with
// TLS 1.2 alone yields one row, a full one three.
std::vector<TSuiteCase> OfferedSuiteCases() {
  const std::pair<uint8_t, const char*> suites[] = {
      {8, "AES256-SHA"},           {7, "AES128-SHA"},          {10, "AES256-SHA256"},
      {9, "AES128-SHA256"},        {16, "DHE-RSA-AES256-SHA"}, {15, "DHE-RSA-AES128-SHA"},
      {18, "DHE-RSA-AES256-SHA256"}, {17, "DHE-RSA-AES128-SHA256"},
      // not in the fixture offer's list: the GCM record protection
      {11, "AES128-GCM-SHA256"},   {20, "DHE-RSA-AES256-GCM-SHA384"}};
  std::vector<TSuiteCase> cases;
  for (auto [suite, name] : suites)
    for (TScSSLProtocol v : {tpTls10, tpTls11, tpTls12})
      if (CipherDefinition(suite).SupportedProtocols & ProtocolBit(v)) cases.push_back({suite, name, v});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(OfferedSuites, TlsOpenSslEcho, ::testing::ValuesIn(OfferedSuiteCases()),
                         [](const ::testing::TestParamInfo<TSuiteCase>& i) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names. The version is appended because one suite can appear in
                           // several rows.
                           std::string n = i.param.OpenSslName;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n + "_v" + std::to_string(static_cast<int>(i.param.Version));
                         });

// At OpenSSL's default security level, TLS 1.2, the fixture's whole offer:
// the server's own choice, and a server limited to one ECDHE suite (a
// common hardened setting). Either way a suite with forward secrecy.
TEST(TlsOpenSslDefault, FixtureOfferAtDefaultSecurityLevel) {
  JVO_REQUIRE_TOOL("openssl");
  // 28 is ECDHE-RSA-AES256-GCM-SHA384, the first suite of the offer that an RSA certificate can
  // serve; the two ECDSA suites ahead of it are passed over.
  for (auto [limit, suite] : {std::pair<const char*, uint8_t>{nullptr, 28}, {"ECDHE-RSA-AES128-GCM-SHA256", 27}}) {
    SCOPED_TRACE(limit ? limit : "default");
    TEchoServer server;
    std::vector<std::string> arguments{"-tls1_2"};
    if (limit) arguments.insert(arguments.end(), {"-cipher", limit});
    ASSERT_TRUE(server.StartOpenSsl(arguments));
    // Built anew in each round, since the connection takes the options over.
    TFixtureOptions o = FixtureOptions();
    TTlsConnection conn(std::move(o.Options));
    ASSERT_TRUE(conn.ConnectTcp(server.Port()));
    conn.Channel().Connect();
    EXPECT_EQ(conn.Channel().Protocol(), tpTls12);
    EXPECT_EQ(conn.Channel().CipherSuite(), suite);
    Echo(conn);
    EXPECT_EQ(Hex(conn.Channel().SessionParameters().FMasterSecret), server.MasterSecretOf(conn.ClientRandomHex()));
  }
}

}  // namespace
}  // namespace jvo::test

namespace jvo::test {
namespace {

// 3DES, which OpenSSL 3 no longer offers, against gnutls-serv.
class TlsGnuTlsEcho : public ::testing::TestWithParam<TSuiteCase> {};

TEST_P(TlsGnuTlsEcho, TripleDesHandshakeEchoAndMasterSecret) {
  JVO_REQUIRE_TOOL("gnutls-serv");
  JVO_REQUIRE_TOOL("openssl");
  const TSuiteCase& c = GetParam();
  const char* version = c.Version == tpTls10 ? "+VERS-TLS1.0" : c.Version == tpTls11 ? "+VERS-TLS1.1" : "+VERS-TLS1.2";
  TEchoServer server;
  // Order matters in a priority string: each "-ALL" entry empties a category before the next entry
  // adds the one permitted value.
  ASSERT_TRUE(server.StartGnuTls(std::string("NORMAL:-VERS-ALL:") + version + ":-CIPHER-ALL:+3DES-CBC:-KX-ALL:" +
                                 c.OpenSslName + ":%VERIFY_ALLOW_SIGN_WITH_SHA1"));
  TFixtureOptions o = FixtureOptions();
  o.Options->SetCipherSuites({c.Suite});
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(conn.Channel().Protocol(), c.Version);
  Echo(conn, true);
  EXPECT_EQ(Hex(conn.Channel().SessionParameters().FMasterSecret), server.MasterSecretOf(conn.ClientRandomHex()));
}

// Gives six rows, two key exchanges at three versions, with no filter on the version.
std::vector<TSuiteCase> TripleDesCases() {
  std::vector<TSuiteCase> cases;
  for (auto [suite, kx] : {std::pair<uint8_t, const char*>{6, "+RSA"}, {14, "+DHE-RSA"}})
    for (TScSSLProtocol v : {tpTls10, tpTls11, tpTls12}) cases.push_back({suite, kx, v});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(TripleDes, TlsGnuTlsEcho, ::testing::ValuesIn(TripleDesCases()),
                         [](const ::testing::TestParamInfo<TSuiteCase>& i) {
                           return std::string(i.param.Suite == 6 ? "RSA" : "DHE_RSA") + "_v" +
                                  std::to_string(static_cast<int>(i.param.Version));
                         });

}  // namespace
}  // namespace jvo::test

namespace jvo::test {
namespace {

// ECDHE suites on the named curves the server is told to use (the fixture
// offer's supported_groups).
struct TEcdheCase {
  uint8_t Suite;
  const char* OpenSslName;
  TScSSLProtocol Version;
  // Passed to the server as its only curve, so a completed ECDHE handshake must have used it.
  const char* Curve;
};

class TlsOpenSslEcdhe : public ::testing::TestWithParam<TEcdheCase> {};

TEST_P(TlsOpenSslEcdhe, HandshakeEchoAndMasterSecret) {
  JVO_REQUIRE_TOOL("openssl");
  const TEcdheCase& c = GetParam();
  TEchoServer server;
  ASSERT_TRUE(server.StartOpenSsl(
      {VersionFlag(c.Version), "-cipher", std::string(c.OpenSslName) + ":@SECLEVEL=0", "-curves", c.Curve}));
  TFixtureOptions o = FixtureOptions();
  o.Options->SetCipherSuites({c.Suite});
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(conn.Channel().Protocol(), c.Version);
  Echo(conn);
  EXPECT_EQ(Hex(conn.Channel().SessionParameters().FMasterSecret), server.MasterSecretOf(conn.ClientRandomHex()));
}

const TEcdheCase kEcdheCases[] = {
    {23, "ECDHE-RSA-AES128-SHA", tpTls10, "P-256"},
    {23, "ECDHE-RSA-AES128-SHA", tpTls11, "X25519"},
    {27, "ECDHE-RSA-AES128-GCM-SHA256", tpTls12, "X25519"},
    {26, "ECDHE-RSA-AES256-SHA384", tpTls12, "P-384"},
    {28, "ECDHE-RSA-AES256-GCM-SHA384", tpTls12, "P-521"},
};

INSTANTIATE_TEST_SUITE_P(Curves, TlsOpenSslEcdhe, ::testing::ValuesIn(kEcdheCases),
                         [](const ::testing::TestParamInfo<TEcdheCase>& i) {
                           // The version is not part of the name, so two rows with the same suite
                           // and curve would clash.
                           std::string n = std::string(i.param.OpenSslName) + "_" + i.param.Curve;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace jvo::test
