// The TLS client's time limit, session resumption and client certificates,
// against openssl s_server on loopback (and a silent listener of our own).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "crypto/random.h"
#include "pki/x509_certificate.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shared_keys.h"
#include "tls/handshake_layer.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Each byte is 7 more than the one before, modulo 256, so lost or shifted data shows up in a
// comparison. With seed 5 the bytes run 5, 12, 19, and at index 36 the value 257 wraps to 1.
TBytes Pattern(size_t n, uint8_t seed) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// A failed ASSERT leaves this helper but not the test that called it; the test goes on with its
// next line, already marked as failed.
void EchoOnce(TTlsConnection& c, size_t Size) {
  const TBytes data = Pattern(Size, 5);
  c.Channel().Send(data.data(), 0, static_cast<int32_t>(data.size()));
  ASSERT_EQ(c.ReadExactly(Size), data);
}

// TSilentListener: a loopback port that takes connections (the kernel
// completes them) and never says anything.
class TSilentListener {
 public:
  TSilentListener() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // There is no accept call: the kernel completes connections into this backlog, so ConnectTcp
    // succeeds while the ClientHello stays unanswered.
    listen(FSocket, 4);
    socklen_t len = sizeof(a);
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TSilentListener() { close(FSocket); }
  int Port() const { return FPort; }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// Turns the outcome of an action into a code that can be compared. An action that throws nothing
// gives seSuccess, so a test that expects an error fails then; exceptions other than EScError pass
// through to the test framework.
TScErrorCode ErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

// --- time limit -----------------------------------------------------------------

TEST(TlsTimeout, SilentServerEndsHandshakeWithinTheTimeout) {
  TSilentListener silent;
  TFixtureOptions o = FixtureOptions();
  // 400 ms is far below the 15 s receive timeout that ConnectTcp sets on the socket, so the two
  // limits can be told apart.
  o.Options->FTimeout = 400;
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(silent.Port()));
  const auto start = Clock::now();
  EXPECT_EQ(ErrorOf([&] { conn.Channel().Connect(); }), seConnectionTimeout);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The lower bound shows that the client really waited instead of failing at once; 50 ms are left
  // for timer inaccuracy.
  EXPECT_GE(spent, 350);
  EXPECT_LT(spent, 30000);  // a hang guard with room for a busy machine
}

TEST(TlsTimeout, SilentServerEndsReadWithinTheTimeout) {
  JVO_REQUIRE_TOOL("openssl");
  TEchoServer server;
  ASSERT_TRUE(server.StartOpenSsl({"-tls1_2"}));
  TFixtureOptions o = FixtureOptions();
  // The handshake and the first echo get a roomy limit. The short one of 300 ms is set on the live
  // channel afterwards, so a slow server start-up cannot trip it.
  o.Options->FTimeout = 5000;
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  // A working echo first proves the connection is sound, so the later timeout comes from silence
  // and not from a broken session.
  EchoOnce(conn, 100);
  // Nothing was sent: nothing comes back.
  conn.Channel().Options().FTimeout = 300;
  TBytes buffer(64);
  const auto start = Clock::now();
  // A read that runs out of time reports seTimeoutSession, while a handshake that does so reports
  // seConnectionTimeout in the test above.
  EXPECT_EQ(ErrorOf([&] { conn.Channel().Receive(buffer, 0, 64); }), seTimeoutSession);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(spent, 250);
  EXPECT_LT(spent, 30000);  // a hang guard with room for a busy machine
}

// --- session resumption --------------------------------------------------------

struct TResumeCase {
  const char* Name;
  // The client's index for the suite. It must mean the same suite as OpenSslSuite, because each
  // side is limited to its own entry and the handshake needs a common one.
  uint8_t Suite;
  const char* OpenSslSuite;
  const char* VersionFlag;
  TScSSLProtocol Version;
  // True resumes by session ticket; false resumes by session ID and starts the server with
  // -no_ticket.
  bool Ticket;
};

class TlsResumption : public ::testing::TestWithParam<TResumeCase> {};

// Connect: one connection with the options and the session to resume (or
// none); echoes, checks the master secret against the key log and returns
// the session for the next one.
void ConnectAndKeep(TEchoServer& Server, const TResumeCase& C, TTlsSessionParameters* Resume, const TBytes& Ticket,
                    TTlsSessionParameters& Kept, bool& Resumed) {
  TFixtureOptions o = FixtureOptions();
  o.Options->SetCipherSuites({C.Suite});
  if (C.Ticket) {
    // The extension is added on both connections. On the first its ticket is empty, which tells
    // the server that the client wants one; on the second it carries the ticket received before.
    auto ticket = std::make_unique<TTlsSessionTicketExtension>();
    ticket->FTicket = Ticket;
    o.Client->Add(std::move(ticket));
  }
  // This is a pointer to the caller's session, which must stay alive for the whole connection.
  // Null asks for a full handshake.
  o.Options->FSessionParameters = Resume;
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(Server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(conn.Channel().Protocol(), C.Version);
  // 20000 bytes exceed the 16384 a single record can hold, so the echo also covers data split over
  // several records.
  EchoOnce(conn, 20000);
  const TTlsSessionParameters& s = conn.Channel().SessionParameters();
  // The server logs its own master secret under this client random, so equality shows that both
  // sides agree on it.
  EXPECT_EQ(Hex(s.FMasterSecret), Server.MasterSecretOf(conn.ClientRandomHex()));
  // A resumed handshake carries no Certificate message.
  Resumed = conn.Channel().ServerChain().empty();
  // s refers to a session reached through the channel, which ends with this function, so the
  // result is handed to the caller's object first.
  Kept.Assign(s);
}

TEST_P(TlsResumption, SecondConnectionResumesTheFirstSession) {
  JVO_REQUIRE_TOOL("openssl");
  const TResumeCase& c = GetParam();
  TEchoServer server;
  // Must come before StartOpenSsl, which writes the count into the command line. Both connections
  // need the same server process, since it holds the session cache and the ticket keys.
  server.SetAccepts(2);
  // Security level 0 lets OpenSSL accept the old protocol versions and SHA-1 based suites in the
  // table, which higher levels may refuse.
  std::vector<std::string> args = {c.VersionFlag, "-cipher", std::string(c.OpenSslSuite) + ":@SECLEVEL=0"};
  if (!c.Ticket) args.push_back("-no_ticket");
  // The client leaves without close_notify, which would otherwise make the
  // server drop the session from its cache.
  args.push_back("-ignore_unexpected_eof");
  ASSERT_TRUE(server.StartOpenSsl(args));
  TTlsSessionParameters first, second;
  // Starts as true, so if ConnectAndKeep returns early without setting it, the EXPECT_FALSE below
  // fails too. For the second call it is false, which guards the EXPECT_TRUE in the same way.
  bool resumed = true;
  ConnectAndKeep(server, c, nullptr, TBytes(), first, resumed);
  EXPECT_FALSE(resumed);
  ASSERT_TRUE(first.FIsResumable);
  TBytes ticket;
  if (c.Ticket) {
    ASSERT_FALSE(first.FTickets.empty());
    ticket = first.FTickets.back()->FTicket;
  } else {
    // Without tickets the session ID is what the second connection offers, so the server must have
    // issued one; OpenSSL's are 32 bytes long.
    EXPECT_EQ(first.FSessionId.size(), 32u);
  }
  // first is passed by address and has to outlive this second connection.
  ConnectAndKeep(server, c, &first, ticket, second, resumed);
  EXPECT_TRUE(resumed);
  // A resumed session keeps the master secret and derives new connection keys from it, whereas a
  // full handshake would have produced a different one.
  EXPECT_EQ(second.FMasterSecret, first.FMasterSecret);
  EXPECT_EQ(second.FCipherSuite, c.Suite);
}

// Covers session IDs and tickets, RSA and DHE key exchange, and TLS 1.0 to 1.2. The index and the
// OpenSSL name go together: 7 stands beside AES128-SHA in both the TLS 1.2 and the TLS 1.1 row.
const TResumeCase kResumeCases[] = {
    {"SessionIdTls12Rsa", 7, "AES128-SHA", "-tls1_2", tpTls12, false},
    {"SessionIdTls12Dhe", 18, "DHE-RSA-AES256-SHA256", "-tls1_2", tpTls12, false},
    {"SessionIdTls10Rsa", 8, "AES256-SHA", "-tls1", tpTls10, false},
    {"SessionIdTls11Rsa", 7, "AES128-SHA", "-tls1_1", tpTls11, false},
    {"TicketTls12Rsa", 9, "AES128-SHA256", "-tls1_2", tpTls12, true},
    {"TicketTls10Dhe", 15, "DHE-RSA-AES128-SHA", "-tls1", tpTls10, true},
};

// Name becomes the last part of the test's name, so it must be unique in the table and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sessions, TlsResumption, ::testing::ValuesIn(kResumeCases),
                         [](const ::testing::TestParamInfo<TResumeCase>& i) { return std::string(i.param.Name); });

// A session the server does not know: the server answers with a session of
// its own and the full handshake follows.
TEST(TlsResumptionRefused, UnknownSessionFallsBackToAFullHandshake) {
  JVO_REQUIRE_TOOL("openssl");
  TEchoServer server;
  ASSERT_TRUE(server.StartOpenSsl({"-tls1_2", "-no_ticket"}));
  // An invented session that looks resumable to the client. Its random 32-byte ID cannot
  // realistically be in the new server's cache. It is declared before the connection because the
  // options keep a pointer to it.
  TTlsSessionParameters stale;
  stale.FIsResumable = true;
  stale.FCipherSuite = 7;
  stale.FProtocol = tpTls12;
  stale.FSessionId.resize(32);
  SystemRandomBytes(stale.FSessionId.data(), 32);
  TBytes secret(48);
  SystemRandomBytes(secret.data(), 48);
  stale.SetMasterSecret(secret);
  TFixtureOptions o = FixtureOptions();
  o.Options->FSessionParameters = &stale;
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  // A server certificate arrives in a full handshake and not in a resumed one, so a non-empty
  // chain proves the fallback.
  EXPECT_FALSE(conn.Channel().ServerChain().empty());
  EchoOnce(conn, 1000);
  const TTlsSessionParameters& s = conn.Channel().SessionParameters();
  EXPECT_NE(s.FSessionId, stale.FSessionId);
  // Compares with the local copy of the invented secret, so the check does not depend on what the
  // connection did to stale.
  EXPECT_NE(Hex(s.FMasterSecret), Hex(secret));
  EXPECT_EQ(Hex(s.FMasterSecret), server.MasterSecretOf(conn.ClientRandomHex()));
}

// --- client certificates ---------------------------------------------------------

// TClientFiles: a CA, and an RSA, an EC and a DSA client certificate issued
// by it.
struct TClientFiles {
  // Paths of PEM files. ClientFiles fills them by position, so a new or moved field needs the same
  // change in its initialiser.
  std::string Ca, RsaKey, RsaCert, EcKey, EcCert, DsaKey, DsaCert;
};

const TClientFiles& ClientFiles() {
  // A function-local static runs its initialiser once, on first use, so the tests of this process
  // share one set of files and the slow DSA parameters are generated a single time.
  static const TClientFiles files = [] {
    const std::string d = ProcessScratchDir();
    // The CA's and the RSA client's keys are shared ones, distinct from
    // each other and from the server's.
    const std::string caKey = SharedKey("rsa2048-a");
    TClientFiles f{d + "/client_ca.pem",     SharedKey("rsa2048-b"), d + "/client_rsa.pem",
                   d + "/client_ec_key.pem", d + "/client_ec.pem",      d + "/client_dsa_key.pem",
                   d + "/client_dsa.pem"};
    const std::string q = " >/dev/null 2>&1";
    // The three signing commands share one serial file: the first creates it and the later ones
    // count on from it, so the certificates of this CA get different serial numbers.
    const std::string serial = " -CAserial " + d + "/client_ca.srl -CAcreateserial";
    // The common name given here is what the certificate test later looks for in the server's list
    // of accepted authorities.
    RunShell("openssl req -x509 -new -key " + caKey + " -out " + f.Ca + " -subj /CN=client-test-ca -days 2" + q);
    RunShell("openssl req -new -key " + f.RsaKey + " -out " + d + "/rsa.csr -subj /CN=rsa-client" + q);
    RunShell("openssl x509 -req -in " + d + "/rsa.csr -CA " + f.Ca + " -CAkey " + caKey + serial +
             " -days 2 -out " + f.RsaCert + q);
    // -nodes leaves the new private key unencrypted, so it can be imported without a password.
    RunShell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + f.EcKey + " -out " + d +
             "/ec.csr -subj /CN=ec-client" + q);
    RunShell("openssl x509 -req -in " + d + "/ec.csr -CA " + f.Ca + " -CAkey " + caKey + serial +
             " -days 2 -out " + f.EcCert + q);
    // req takes DSA parameters from a file and does not generate them, so this step has to come
    // before the next command.
    RunShell("openssl dsaparam -out " + d + "/dsa_params.pem 1024" + q);
    RunShell("openssl req -newkey dsa:" + d + "/dsa_params.pem -nodes -keyout " + f.DsaKey + " -out " + d +
             "/dsa.csr -subj /CN=dsa-client" + q);
    RunShell("openssl x509 -req -in " + d + "/dsa.csr -CA " + f.Ca + " -CAkey " + caKey + serial +
             " -days 2 -out " + f.DsaCert + q);
    return f;
  }();
  return files;
}

// TClientIdentity: the answer to the server's certificate request.
struct TClientIdentity {
  // Neither pointer is owned here, so the objects must outlive the connection. Left null, both
  // make the client answer without a certificate.
  TScCertificate* Certificate = nullptr;
  TAsymmetricKey* Key = nullptr;
  int Requests = 0;
  String FirstAuthority;
  void OnRequest(const TDistinguishedNameList& Authorities, TScCertificate*& Certificate_, TAsymmetricKey*& Key_) {
    ++Requests;
    // Keeps the first name the server lists as an acceptable issuer; an empty list leaves the
    // string as it was.
    if (Authorities.GetCount() > 0) FirstAuthority = Authorities.GetItem(0)->ToString();
    Certificate_ = Certificate;
    Key_ = Key;
  }
};

enum class TClientKey { Rsa, Ec, Dsa };

struct TClientCertCase {
  const char* Name;
  const char* VersionFlag;
  TScSSLProtocol Version;
  TClientKey Kind;
};

class TlsClientCertificate : public ::testing::TestWithParam<TClientCertCase> {};

TEST_P(TlsClientCertificate, ServerThatRequiresOneAcceptsIt) {
  JVO_REQUIRE_TOOL("openssl");
  const TClientCertCase& c = GetParam();
  const TClientFiles& f = ClientFiles();
  const bool ec = c.Kind == TClientKey::Ec, dsa = c.Kind == TClientKey::Dsa;
  TScCertificate certificate;
  // The certificate and the key are chosen by the same two flags, so they belong together; RSA is
  // the case left when neither flag is set.
  certificate.ImportFromFile(Utf8ToString(ec ? f.EcCert : dsa ? f.DsaCert : f.RsaCert));
  TAsymmetricKey key;
  key.ImportFromFile(Utf8ToString(ec ? f.EcKey : dsa ? f.DsaKey : f.RsaKey));
  TClientIdentity identity;
  identity.Certificate = &certificate;
  identity.Key = &key;
  TEchoServer server;
  // -Verify with a capital V makes a client certificate mandatory, and -verify_return_error ends
  // the handshake when its check fails. A completed handshake therefore means that the server
  // accepted both the certificate and the proof of the key.
  ASSERT_TRUE(server.StartOpenSsl({c.VersionFlag, "-cipher", "ALL:@SECLEVEL=0", "-Verify", "1", "-CAfile", f.Ca,
                                   "-verify_return_error"}));
  TFixtureOptions o = FixtureOptions();
  // Binds the address of identity, which is declared before the connection and so is destroyed
  // after it.
  o.Options->FOnCertificateRequest = TTlsCertificateRequestEvent::Bind<&TClientIdentity::OnRequest>(&identity);
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(conn.Channel().Protocol(), c.Version);
  EXPECT_EQ(identity.Requests, 1);
  EXPECT_NE(identity.FirstAuthority.find(u"client-test-ca"), String::npos) << StringToUtf8(identity.FirstAuthority);
  // 16384 bytes is the largest plaintext a single TLS record may carry.
  EchoOnce(conn, 16384);
  EXPECT_EQ(Hex(conn.Channel().SessionParameters().FMasterSecret), server.MasterSecretOf(conn.ClientRandomHex()));
}

// DSA before TLS 1.2: its CertificateVerify is a DER Dss-Sig-Value.
const TClientCertCase kClientCertCases[] = {
    {"RsaTls12", "-tls1_2", tpTls12, TClientKey::Rsa}, {"RsaTls11", "-tls1_1", tpTls11, TClientKey::Rsa},
    {"RsaTls10", "-tls1", tpTls10, TClientKey::Rsa},   {"EcTls12", "-tls1_2", tpTls12, TClientKey::Ec},
    {"EcTls10", "-tls1", tpTls10, TClientKey::Ec},     {"DsaTls10", "-tls1", tpTls10, TClientKey::Dsa},
    {"DsaTls11", "-tls1_1", tpTls11, TClientKey::Dsa},
};

INSTANTIATE_TEST_SUITE_P(Keys, TlsClientCertificate, ::testing::ValuesIn(kClientCertCases),
                         [](const ::testing::TestParamInfo<TClientCertCase>& i) { return std::string(i.param.Name); });

// Without a certificate configured the client answers with an empty list: a
// server that only asks goes on, one that insists refuses the handshake.
TEST(TlsClientCertificateNone, EmptyCertificateListIsSent) {
  JVO_REQUIRE_TOOL("openssl");
  const TClientFiles& f = ClientFiles();
  {
    TEchoServer server;
    // Lower-case -verify asks for a certificate but lets the client go on without one.
    ASSERT_TRUE(server.StartOpenSsl({"-tls1_2", "-verify", "1", "-CAfile", f.Ca}));
    TClientIdentity identity;
    TFixtureOptions o = FixtureOptions();
    o.Options->FOnCertificateRequest = TTlsCertificateRequestEvent::Bind<&TClientIdentity::OnRequest>(&identity);
    TTlsConnection conn(std::move(o.Options));
    ASSERT_TRUE(conn.ConnectTcp(server.Port()));
    conn.Channel().Connect();
    // The handler was asked once and handed back its null pointers, so the empty answer follows a
    // real request.
    EXPECT_EQ(identity.Requests, 1);
    EchoOnce(conn, 10);
  }
  {
    TEchoServer server;
    // Capital -Verify insists on a certificate. The client sets no handler this time, so it has
    // none to offer.
    ASSERT_TRUE(server.StartOpenSsl({"-tls1_2", "-Verify", "1", "-CAfile", f.Ca}));
    TFixtureOptions o = FixtureOptions();
    TTlsConnection conn(std::move(o.Options));
    ASSERT_TRUE(conn.ConnectTcp(server.Port()));
    // In TLS 1.2 the server reads the client's Certificate message before it sends its own
    // Finished, so the refusal arrives as an alert during Connect and not at a later read.
    EXPECT_EQ(ErrorOf([&] { conn.Channel().Connect(); }), seFailureAlert);
  }
}

}  // namespace
}  // namespace jvo::test
