// Logins against a server whose certificate list is built to cost the
// client's CPU (tests/tls/hand_built_certificates.h): the server's
// certificate names an issuer of which 31 candidates follow, each with a key
// of a costly kind. Whatever the setting, each login ends well inside its
// Connection Timeout and within a second of the process's CPU: validated,
// it is refused with a text that names the cause; with validation off
// (TrustServerCertificate, or TLS for the login only) no path is built and
// the login goes through. CPU is the process's (getrusage), the test
// server being a child process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shared_keys.h"
#include "tls/hand_built_certificates.h"
#include "zud/mssql_connection.h"
#include "zud/zud_fixture.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

using TServer = test::TPeerServer;

std::string Base64(const TBytes& Data) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < Data.size(); i += 3) {
    const uint32_t v = uint32_t(Data[i]) << 16 | (i + 1 < Data.size() ? uint32_t(Data[i + 1]) << 8 : 0) |
                       (i + 2 < Data.size() ? Data[i + 2] : 0);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < Data.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < Data.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string Pem(const std::vector<TBytes>& Certificates) {
  std::string out;
  for (const TBytes& der : Certificates) {
    const std::string b64 = Base64(der);
    out += "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    out += "-----END CERTIFICATE-----\n";
  }
  return out;
}

TEST(MSSQLConnectionPeer, CostlyIssuerKeysEndTheLoginWithinItsTimeOut) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("openssl");
  test::TScratchDir dir("hostile_chain");
  const std::string key = test::SharedKey("rsa2048");
  ASSERT_EQ(test::RunShell("openssl pkey -in '" + key + "' -pubout -outform DER -out '" + dir.Path("spki.der") +
                           "' 2>/dev/null"),
            0);
  const std::vector<uint8_t> spkiFile = test::ReadFile(dir.Path("spki.der"));
  const TBytes spki(spkiFile.begin(), spkiFile.end());
  // The trust file holds a root no decoy names.
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string savedValue = saved ? saved : "";
  setenv("SSL_CERT_FILE", test::SharedSelfSignedCert("p256").c_str(), 1);
  struct TRestore {
    bool Had;
    std::string Value;
    ~TRestore() { Had ? setenv("SSL_CERT_FILE", Value.c_str(), 1) : unsetenv("SSL_CERT_FILE"); }
  } restore{saved != nullptr, savedValue};

  constexpr int32_t kTimeoutSeconds = 5;
  const struct {
    const char* Kind;   // a kind of HostileIssuerKinds()
    const char* Error;  // of the validated login
  } kinds[] = {
      {"DSA, q = p - 2 of 9999 bits", "The certificate signature is not valid"},
      {"DSA, p of 9999 bits, q of 256", "the path search stopped at its bound"},
  };
  const struct {
    const char* Setting;
    const char* ServerEncryption;
    bool Encrypt;
    bool Trust;
  } settings[] = {
      {"validated", "required", true, false},
      {"TrustServerCertificate", "required", true, true},
      {"TLS for the login only", "off", false, false},
  };
  for (const auto& kind : kinds) {
    const test::THostileIssuers* issuers = nullptr;
    for (const test::THostileIssuers& k : test::HostileIssuerKinds())
      if (std::string(k.Kind) == kind.Kind) issuers = &k;
    ASSERT_NE(issuers, nullptr) << kind.Kind;
    const std::string chain = dir.Path("chain.pem");
    test::WriteFile(chain, Pem(test::HostileChain(*issuers, spki, 31)));
    for (const auto& s : settings) {
      SCOPED_TRACE(std::string(kind.Kind) + ", " + s.Setting);
      TServer srv({"--encryption", s.ServerEncryption, "--cert", chain, "--key", key});
      ASSERT_GT(srv.Port(), 0);
      test::TConnectOptions options;
      options.AppName = u"hostile chain test";
      auto c = srv.NewConnection(options);
      c->SetServer(u"localhost");
      c->SetProp(prMSEncrypt, s.Encrypt);
      c->SetProp(prMSTrustServerCertificate, s.Trust);
      c->SetProp(prConnectionTimeout, kTimeoutSeconds);
      const double cpu = test::ProcessCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      const std::string message = test::Message([&] { c->Connect(String()); });
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_LT(test::ProcessCpuSeconds() - cpu, 1.0);
      EXPECT_LT(seconds, kTimeoutSeconds);
      if (s.Trust || !s.Encrypt) {
        EXPECT_EQ(message, "no error");
        EXPECT_TRUE(c->GetConnected());
        if (c->GetConnected()) c->Disconnect();
      } else {
        EXPECT_NE(message.find(kind.Error), std::string::npos) << message;
        EXPECT_FALSE(c->GetConnected());
      }
    }
  }
}

}  // namespace
}  // namespace jvo
