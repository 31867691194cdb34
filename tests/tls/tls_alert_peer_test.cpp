// The fatal alert the client sends when it refuses the server's
// certificate, read where the server sees it (openssl s_server -msg), next
// to what openssl s_client sends in the same case to the same kind of
// server: the two name the same cause. TLS 1.2 (the alert in the clear) and
// TLS 1.3 (inside the handshake's protection, which s_server removes).
#include <gtest/gtest.h>

#include <regex>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "tls/client_offer.h"
#include "tls/x509_chain_validator.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

// TMsgServer: openssl s_server for one connection, printing every message
// it sends and receives (-msg).
class TMsgServer {
 public:
  // Flags: -msg (FatalAlerts reads it), or -trace (ServerName reads it).
  bool Start(const std::string& Version, const std::string& Flags = "-msg") {
    return Start(Version, Flags, TlsServerFiles().Cert, TlsServerFiles().Key);
  }
  bool Start(const std::string& Version, const std::string& Flags, const std::string& Cert, const std::string& Key) {
    // Its input is a FIFO it holds open itself: at the end of its input it
    // would close the connection.
    if (!StartOnFreePort(FProcess, FPort, [&](int Port) -> std::vector<std::string> {
          return {"/bin/sh", "-c",
                  "cd '" + FDir.Path() + "' && { [ -p input ] || mkfifo input; } && exec openssl s_server " + Flags + " " +
                      "-naccept 1 -accept 127.0.0.1:" + std::to_string(Port) + " -cert " + Cert + " -key " + Key +
                      " " + Version + " 0<>input 2>&1"};
        }))
      return false;
    // It says ACCEPT once it listens.
    std::string line, why;
    const bool ready = FProcess.WaitForLine("openssl s_server", "ACCEPT", line, &why);
    if (!ready) ADD_FAILURE() << why;
    return ready;
  }
  int Port() const { return FPort; }
  // FatalAlerts: the names of the fatal alerts the server received.
  std::vector<std::string> FatalAlerts() {
    const std::string& out = Output();
    std::vector<std::string> names;
    static const std::regex kReceived(R"(<<< [^\n]*Alert \[length 0002\], fatal ([a-z_]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), kReceived); it != std::sregex_iterator(); ++it)
      names.push_back((*it)[1]);
    return names;
  }
  // ServerName: the host name of the ClientHello's server_name as -trace
  // shows it (the dump's text column), "" when there was none.
  std::string ServerName() {
    const std::string& out = Output();
    static const std::regex kName(R"(server_name\(0\), length=\d+\n\s*0000 - [0-9a-f -]+ {2,}\.{5}(\S+))");
    std::smatch m;
    return std::regex_search(out, m, kName) ? m[1].str() : std::string();
  }
  // Refused: the server's error says it received the fatal alert of this
  // description ("bad certificate"), as OpenSSL names it.
  bool Refused(const std::string& Description) {
    return Output().find(" alert " + Description + ":") != std::string::npos;
  }

 private:
  // Output: all the server printed, read once it ended.
  const std::string& Output() {
    if (!FRead) FOutput = FProcess.ReadAll();
    FRead = true;
    return FOutput;
  }

  TScratchDir FDir{"s_server"};
  TChildProcess FProcess;
  int FPort = 0;
  std::string FOutput;
  bool FRead = false;
};

TEST(TlsAlertPeer, CertificateRefusalsNameTheirCauseAsOpenSsl) {
  JVO_REQUIRE_TOOL("openssl");
  TScratchDir dir("alerts");
  // A certificate that vouches for nobody the server shows.
  ASSERT_EQ(RunShell("cd '" + dir.Path() +
                     "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem "
                     "-subj /CN=other -days 2 >/dev/null 2>&1"),
            0);
  const std::string own = TlsServerFiles().Cert, other = dir.Path("other.pem");
  const struct {
    const char* Name;
    const char* Version;  // s_server's and s_client's version flag
    std::string Trust;
    const char* Host;
    const char* Alert;
  } cases[] = {
      {"untrusted, TLS 1.2", "-tls1_2", other, "localhost", "unknown_ca"},
      {"untrusted, TLS 1.3", "-tls1_3", other, "localhost", "unknown_ca"},
      {"other name, TLS 1.2", "-tls1_2", own, "other", "bad_certificate"},
      {"other name, TLS 1.3", "-tls1_3", own, "other", "bad_certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The oracle: what OpenSSL's client sends.
    TMsgServer forOpenSsl;
    ASSERT_TRUE(forOpenSsl.Start(c.Version));
    RunShell("openssl s_client -connect 127.0.0.1:" + std::to_string(forOpenSsl.Port()) + " -servername " + c.Host +
             " -verify_hostname " + c.Host + " -CAfile " + c.Trust + " -verify_return_error " + c.Version +
             " </dev/null >/dev/null 2>&1");
    EXPECT_EQ(forOpenSsl.FatalAlerts(), std::vector<std::string>{c.Alert});

    TMsgServer forUs;
    ASSERT_TRUE(forUs.Start(c.Version));
    auto options = std::make_unique<TTlsClientOptions>();
    TTlsHelloExtensions client, server;
    ApplyClientOffer(DefaultClientOffer(Utf8ToString(c.Host)), *options, client, server);
    options->FCertificateValidator = std::make_shared<TX509ChainValidator>(Utf8ToString(c.Host), c.Trust);
    {
      TTlsConnection connection(std::move(options));
      ASSERT_TRUE(connection.ConnectTcp(forUs.Port()));
      EXPECT_THROW(connection.Channel().Connect(), EScError);
    }
    EXPECT_EQ(forUs.FatalAlerts(), std::vector<std::string>{c.Alert});
  }
}

// A host name with a trailing dot (a fully qualified "localhost."): the
// server_name sent carries no dot (RFC 6066 section 3, "without a trailing
// dot"; openssl s_client sends the name as given), and the certificate's
// "localhost" does not match it, as openssl verify -verify_hostname says.
// The name without a dot is the control. TLS 1.2 and 1.3.
TEST(TlsAlertPeer, TrailingDotStaysInTheNameCheckAndLeavesServerName) {
  JVO_REQUIRE_TOOL("openssl");
  const std::string own = TlsServerFiles().Cert;
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    for (const char* host : {"localhost.", "localhost"}) {
      SCOPED_TRACE(std::string(version) + " " + host);
      const bool match = std::string(host).back() != '.';
      int status = 0;
      RunCommand("openssl verify -verify_hostname '" + std::string(host) + "' -CAfile '" + own + "' '" + own +
                     "' >/dev/null 2>&1",
                 &status);
      EXPECT_EQ(status == 0, match) << "openssl verify";
      TMsgServer server;
      ASSERT_TRUE(server.Start(version, "-trace"));
      auto options = std::make_unique<TTlsClientOptions>();
      TTlsHelloExtensions client, hello;
      ApplyClientOffer(DefaultClientOffer(Utf8ToString(host)), *options, client, hello);
      options->FCertificateValidator = std::make_shared<TX509ChainValidator>(Utf8ToString(host), own);
      {
        TTlsConnection connection(std::move(options));
        ASSERT_TRUE(connection.ConnectTcp(server.Port()));
        if (match)
          EXPECT_NO_THROW(connection.Channel().Connect());
        else
          EXPECT_THROW(connection.Channel().Connect(), EScError);
      }
      EXPECT_EQ(server.ServerName(), "localhost");
      EXPECT_EQ(server.Refused("bad certificate"), !match);
    }
  }
}

// A server whose certificate has an Ed448 key, which this client does not
// verify (Ed448 is not among the schemes it offers): the server refuses the
// hello with handshake_failure, as it refuses openssl s_client offering the
// same schemes; s_client with its own list (Ed448 in it) connects. The
// error says what the alert in answer to the hello covers, Ed448 by name.
TEST(TlsAlertPeer, AServerKeyThisClientDoesNotVerifyIsNamed) {
  JVO_REQUIRE_TOOL("openssl");
  TScratchDir dir("ed448");
  ASSERT_EQ(RunShell("cd '" + dir.Path() +
                     "' && openssl genpkey -algorithm ed448 -out ed448.key >/dev/null 2>&1 && openssl req -x509 "
                     "-key ed448.key -out ed448.pem -subj /CN=localhost -days 2 >/dev/null 2>&1"),
            0);
  const std::string cert = dir.Path("ed448.pem"), key = dir.Path("ed448.key");
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    auto s_client = [&](const std::string& Flags) {
      TMsgServer server;
      if (!server.Start(version, "", cert, key)) return std::string("no server");
      return RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) + " " + version + " " +
                        Flags + " </dev/null 2>&1");
    };
    EXPECT_NE(s_client("").find("Peer signature type: ed448"), std::string::npos);
    EXPECT_NE(s_client("-sigalgs ed25519:ECDSA+SHA256:RSA-PSS+SHA256:rsa_pss_pss_sha256:RSA+SHA256")
                  .find("alert handshake failure"),
              std::string::npos);

    TMsgServer server;
    ASSERT_TRUE(server.Start(version, "", cert, key));
    auto options = std::make_unique<TTlsClientOptions>();
    TTlsHelloExtensions client, hello;
    ApplyClientOffer(DefaultClientOffer(u"localhost"), *options, client, hello);
    options->FTrustServerCertificate = true;
    std::string error = "no error";
    {
      TTlsConnection connection(std::move(options));
      ASSERT_TRUE(connection.ConnectTcp(server.Port()));
      try {
        connection.Channel().Connect();
      } catch (const EScError& e) {
        error = e.what();
      }
    }
    EXPECT_EQ(error,
              "The other side has sent a failure alert: [40] handshake_failure, in answer to the client's hello: the "
              "server shares no protocol version, cipher suite, group or signature scheme with this client (a "
              "server certificate whose key this client does not verify, such as Ed448, ends the handshake so)");
  }
}

}  // namespace
}  // namespace jvo::test
