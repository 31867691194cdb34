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
#include "support/sanitizers.h"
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

  // Under the sanitizers the chain work costs ten to twenty times its plain
  // CPU, and a loaded machine stretches the wall time further: there the
  // time-out is only a hang guard, and the CPU bound below is the measure.
#if defined(JVO_TEST_ASAN) || defined(JVO_TEST_TSAN)
  constexpr int32_t kTimeoutSeconds = 60;
#else
  constexpr int32_t kTimeoutSeconds = 5;
#endif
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
      // The sanitizers' checks cost several times the plain CPU; the bound
      // still parts a priced search from the tens of seconds of an unpriced one.
#if defined(JVO_TEST_ASAN) || defined(JVO_TEST_TSAN)
      EXPECT_LT(test::ProcessCpuSeconds() - cpu, 10.0);
#else
      EXPECT_LT(test::ProcessCpuSeconds() - cpu, 1.0);
#endif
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

// Chains whose names cost: made with python3-cryptography (signatures
// real, keys P-256), written to Dir: root.pem (the anchor) and chain.pem.
// "constraints N": a CA with N excluded names under the root, in 6 copies
// (same name and key), each issuing one of 6 copies of an intermediate
// with the same N excluded names, and a leaf with N DNS names, none of them
// excluded: 36 paths, each of three pairs that ask N x N comparisons.
// "names": a self-signed leaf with localhost and 100,000 empty DNS names
// (200 KB).
const char kNamesScript[] = R"(
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
kind, out, leaf_pem = sys.argv[1], sys.argv[2], sys.argv[3]
now = datetime.datetime(2020, 1, 1)
later = datetime.datetime(2049, 1, 1)
def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def cert(subject, key, issuer, issuer_key, ca, extensions=()):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now).not_valid_after(later)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    for e in extensions:
        b = b.add_extension(e, critical=False)
    return b.sign(issuer_key, hashes.SHA256())
def pem(c):
    return c.public_bytes(serialization.Encoding.PEM).decode()
leaf_key = serialization.load_pem_private_key(open(leaf_pem, 'rb').read(), None)
if kind == 'names':
    san = x509.SubjectAlternativeName([x509.DNSName('localhost')] + [x509.DNSName('')] * 100000)
    leaf = cert('localhost', leaf_key, 'localhost', leaf_key, False, [san])
    open(out + '/root.pem', 'w').write(pem(leaf))
    open(out + '/chain.pem', 'w').write(pem(leaf))
    sys.exit(0)
n = int(kind.split()[1])
excluded = x509.NameConstraints(permitted_subtrees=None, excluded_subtrees=[
    x509.DNSName('x%d.ex' % i) for i in range(n)])
root_key = ec.generate_private_key(ec.SECP256R1())
ca_key = ec.generate_private_key(ec.SECP256R1())
mid_key = ec.generate_private_key(ec.SECP256R1())
root = cert('Root', root_key, 'Root', root_key, True)
cas = [cert('CA', ca_key, 'Root', root_key, True, [excluded]) for _ in range(6)]
mids = [cert('Intermediate', mid_key, 'CA', ca_key, True, [excluded]) for _ in range(6)]
san = x509.SubjectAlternativeName([x509.DNSName('localhost')] + [x509.DNSName('n%d.t' % i) for i in range(n - 1)])
leaf = cert('localhost', leaf_key, 'Intermediate', mid_key, False, [san])
open(out + '/root.pem', 'w').write(pem(root))
open(out + '/chain.pem', 'w').write(pem(leaf) + ''.join(pem(c) for c in mids + cas))
)";

// Logins against servers whose certificates cost in names: each ends
// inside its Connection Timeout, within a second of the process's CPU and
// with the process's peak memory grown by a few MB (not the hundreds a name
// decoded at a time took). Validated, names times constraints past the
// bound fail the path, as openssl verify fails it; under it the name work
// of the 36 paths is paid once per pair and the login goes through, as
// openssl verify accepts the chain; a certificate of 100,001 names is
// refused with a text naming the bound (openssl accepts it: a deviation).
// With validation off the names are not read and every login goes through.
TEST(MSSQLConnectionPeer, CostlyNamesEndTheLoginWithinItsTimeOut) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import cryptography'"), "python3-cryptography");
  const std::string key = test::SharedKey("p256");
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string savedValue = saved ? saved : "";
  struct TRestore {
    bool Had;
    std::string Value;
    ~TRestore() { Had ? setenv("SSL_CERT_FILE", Value.c_str(), 1) : unsetenv("SSL_CERT_FILE"); }
  } restore{saved != nullptr, savedValue};
  // Under the sanitizers the chain work costs ten to twenty times its plain
  // CPU, and a loaded machine stretches the wall time further: there the
  // time-out is only a hang guard, and the CPU bound below is the measure.
#if defined(JVO_TEST_ASAN) || defined(JVO_TEST_TSAN)
  constexpr int32_t kTimeoutSeconds = 60;
#else
  constexpr int32_t kTimeoutSeconds = 5;
#endif
  const struct {
    const char* Kind;
    const char* Error;  // of the validated login; nullptr: it goes through
    bool OpenSslAccepts;
  } kinds[] = {
      {"constraints 1100", "more than the 1048576 comparisons allowed", false},
      {"constraints 900", nullptr, true},
      {"names", "hold 100001 names, more than the 4096 a certificate may carry", true},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.Kind);
    test::TScratchDir dir("costly_names");
    test::WriteFile(dir.Path("make.py"), kNamesScript);
    ASSERT_EQ(test::RunShell(test::Python() + " '" + dir.Path("make.py") + "' '" + kind.Kind + "' '" + dir.Path("") +
                             "' '" + key + "'"),
              0);
    const std::string root = dir.Path("root.pem"), chain = dir.Path("chain.pem");
    // The oracle: openssl verify.
    EXPECT_EQ(test::RunShell("openssl verify -CAfile '" + root + "' -untrusted '" + chain + "' '" + chain +
                             "' >/dev/null 2>&1") == 0,
              kind.OpenSslAccepts);
    setenv("SSL_CERT_FILE", root.c_str(), 1);
    for (const bool validate : {true, false}) {
      // Validation off reads no name of any chain: tried once.
      if (!validate && std::string(kind.Kind) != "names") continue;
      SCOPED_TRACE(validate ? "validated" : "TrustServerCertificate");
      TServer srv({"--encryption", "required", "--cert", chain, "--key", key});
      ASSERT_GT(srv.Port(), 0);
      test::TConnectOptions options;
      options.AppName = u"costly names test";
      auto c = srv.NewConnection(options);
      c->SetServer(u"localhost");
      c->SetProp(prMSEncrypt, true);
      c->SetProp(prMSTrustServerCertificate, !validate);
      c->SetProp(prConnectionTimeout, kTimeoutSeconds);
      ASSERT_TRUE(test::ResetPeakMemory());
      const int64_t memory = test::PeakMemoryKb();
      const double cpu = test::ProcessCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      const std::string message = test::Message([&] { c->Connect(String()); });
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The sanitizers' checks cost several times the plain CPU; the bound
      // still parts a priced search from the tens of seconds of an unpriced one.
#if defined(JVO_TEST_ASAN) || defined(JVO_TEST_TSAN)
      EXPECT_LT(test::ProcessCpuSeconds() - cpu, 10.0);
#else
      EXPECT_LT(test::ProcessCpuSeconds() - cpu, 1.0);
#endif
      EXPECT_LT(seconds, kTimeoutSeconds);
      EXPECT_LT(test::PeakMemoryKb() - memory, 64 * 1024);
      if (validate && kind.Error != nullptr) {
        EXPECT_NE(message.find(kind.Error), std::string::npos) << message;
        EXPECT_FALSE(c->GetConnected());
      } else {
        EXPECT_EQ(message, "no error");
        if (c->GetConnected()) c->Disconnect();
      }
    }
  }
}

}  // namespace
}  // namespace jvo
