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
  bool Start(const std::string& Version) {
    const TTlsServerFiles& f = TlsServerFiles();
    // Its input is a FIFO it holds open itself: at the end of its input it
    // would close the connection.
    if (!StartOnFreePort(FProcess, FPort, [&](int Port) -> std::vector<std::string> {
          return {"/bin/sh", "-c",
                  "cd '" + FDir.Path() + "' && { [ -p input ] || mkfifo input; } && exec openssl s_server -msg " +
                      "-naccept 1 -accept 127.0.0.1:" + std::to_string(Port) + " -cert " + f.Cert + " -key " +
                      f.Key + " " + Version + " 0<>input 2>&1"};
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
    const std::string out = FProcess.ReadAll();
    std::vector<std::string> names;
    static const std::regex kReceived(R"(<<< [^\n]*Alert \[length 0002\], fatal ([a-z_]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), kReceived); it != std::sregex_iterator(); ++it)
      names.push_back((*it)[1]);
    return names;
  }

 private:
  TScratchDir FDir{"s_server"};
  TChildProcess FProcess;
  int FPort = 0;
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

}  // namespace
}  // namespace jvo::test
