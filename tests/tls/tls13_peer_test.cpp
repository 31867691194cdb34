// TLS 1.3 against openssl s_server on loopback: both AES-GCM suites, the
// groups X25519, P-256, P-384 and ffdhe2048, RSA, RSA-PSS, ECDSA and Ed25519
// certificates, a HelloRetryRequest forced by the server's group list, and
// key updates asked for by the server. Every traffic secret the client
// derives must equal the one in the server's key log. Client certificates
// in the handshake (openssl s_server) and after it (post-handshake
// authentication, tls13_pha_server.py with Python's ssl module).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "pki/x509_certificate.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shared_keys.h"
#include "tls/handshake_layer.h"
#include "tls/tls13_key_share.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

// Named-group and scheme indices of the tables.
constexpr uint8_t kP256 = 7, kP384 = 9, kX25519 = 25, kFfdhe2048 = 26;

// TTls13Options: TLS 1.3 (and 1.2) options with supported_groups, one key
// share per group of Shares, and the schemes of RFC 8446 for
// CertificateVerify (PKCS#1 v1.5 only for certificate signatures).
struct TTls13Options {
  std::unique_ptr<TTlsClientOptions> Options;
  std::shared_ptr<TTlsHelloExtensions> Client, Server;
  std::shared_ptr<std::map<std::string, std::string>> Secrets = std::make_shared<std::map<std::string, std::string>>();
};

TTls13Options Tls13Options(std::vector<uint8_t> Suites, std::vector<uint8_t> Shares) {
  TTls13Options o;
  o.Options = std::make_unique<TTlsClientOptions>();
  o.Client = std::make_shared<TTlsHelloExtensions>();
  o.Server = std::make_shared<TTlsHelloExtensions>();
  o.Options->FProtocols = ProtocolBit(tpTls12) | ProtocolBit(tpTls13);
  o.Options->SetCipherSuites(Suites);
  o.Options->FTrustServerCertificate = true;
  o.Options->FClientHelloExtensions = o.Client.get();
  o.Options->FServerHelloExtensions = o.Server.get();
  auto groups = std::make_unique<TTlsSupportedGroupsExtension>();
  for (uint8_t g : {kX25519, kP256, kP384, kFfdhe2048}) groups->AddGroup(g);
  o.Client->Add(std::move(groups));
  auto shares = std::make_unique<TTlsKeyShareExtension>();
  for (uint8_t g : Shares) shares->AddGroup(g);
  o.Client->Add(std::move(shares));
  auto schemes = std::make_unique<TTlsSignatureAlgorithmsExtension>();
  // ecdsa P-256/384, rsa_pss_rsae_*, rsa_pss_pss_*, ed25519
  for (uint8_t s : {3, 4, 6, 7, 8, 9, 10, 11, 12}) schemes->AddScheme(s);
  o.Client->Add(std::move(schemes));
  auto certSchemes = std::make_unique<TTlsSignatureAlgorithmsCertExtension>();
  for (uint8_t s : {3, 4, 6, 7, 8, 9, 10, 11, 12, 0, 1, 2}) certSchemes->AddScheme(s);
  o.Client->Add(std::move(certSchemes));
  auto secrets = o.Secrets;
  // The lambda must outlive the options: keep it with the secrets map.
  using TLog = std::function<void(const char*, const TBytes&, std::span<const uint8_t>)>;
  static thread_local std::vector<std::shared_ptr<TLog>> keep;
  auto log = std::make_shared<TLog>(
      [secrets](const char* Label, const TBytes& Random, std::span<const uint8_t> Secret) {
        (*secrets)[std::string(Label) + " " + Hex(Random)] = Hex(Secret);
      });
  keep.push_back(log);
  o.Options->FOnKeyLog = TTlsKeyLogEvent::FromCallable(log.get());
  return o;
}

// ServerKeyLog: label + " " + client random -> secret, lower-case hex.
std::map<std::string, std::string> ServerKeyLog(const std::string& Path) {
  std::map<std::string, std::string> out;
  std::ifstream in(Path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string label, random, secret;
    if (!(ls >> label >> random >> secret) || label == "CLIENT_RANDOM") continue;
    for (auto& c : random) c = static_cast<char>(tolower(c));
    for (auto& c : secret) c = static_cast<char>(tolower(c));
    out[label + " " + random] = secret;
  }
  return out;
}

// TCertificate: a key and self-signed certificate of one kind, made once.
struct TCertificate {
  std::string Key, Cert;
};

const TCertificate& Certificate(const std::string& Kind) {
  static std::map<std::string, TCertificate> made;
  auto it = made.find(Kind);
  if (it != made.end()) return it->second;
  const std::string dir = ProcessScratchDir();
  TCertificate c{dir + "/tls13_" + Kind + "_key.pem", dir + "/tls13_" + Kind + "_cert.pem"};
  std::string newkey;
  // The RSA server key is a shared one, distinct from the client CA's and
  // the client's below.
  if (Kind == "rsa") {
    c.Key = SharedKey("rsa2048-c");
    newkey = "-new -key " + c.Key;
  }
  if (Kind == "rsapss") newkey = "-newkey rsa-pss -pkeyopt rsa_keygen_bits:2048";
  if (Kind == "ecdsa") newkey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  if (Kind == "ecdsa384") newkey = "-newkey ec -pkeyopt ec_paramgen_curve:P-384";
  if (Kind == "ed25519") newkey = "-newkey ed25519";
  if (Kind != "rsa") newkey += " -nodes -keyout " + c.Key;
  RunShell("openssl req -x509 " + newkey + " -out " + c.Cert + " -subj /CN=localhost -days 2 >/dev/null 2>&1");
  return made.emplace(Kind, c).first->second;
}

// TServer: openssl s_server for one connection. Echo: what it receives it
// sends back (-quiet); otherwise its commands come from Command() and
// what it receives goes to a file.
class TServer {
 public:
  ~TServer() {
    if (FCommand >= 0) close(FCommand);
    FProcess.Stop();
  }
  bool Start(const TCertificate& Cert, const std::vector<std::string>& Arguments, bool Echo) {
    FDir = std::make_unique<TScratchDir>("tls13server");
    const bool started = StartOnFreePort(FProcess, FPort, [&](int Port) -> std::vector<std::string> {
      std::string cmd = "cd " + FDir->Path() + " && { [ -p in ] || mkfifo in; } && exec openssl s_server " +
                        std::string(Echo ? "-quiet " : "") + "-naccept 1 -accept 127.0.0.1:" + std::to_string(Port) +
                        " -cert " + Cert.Cert + " -key " + Cert.Key + " -keylogfile " + KeyLogPath() + " -tls1_3";
      for (const auto& a : Arguments) cmd += " '" + a + "'";
      cmd += Echo ? " 0<>in 1>&0 2>err.txt" : " 0<>in >out.txt 2>err.txt";
      return {"/bin/sh", "-c", cmd};
    });
    if (!started) return false;
    if (!Echo) {
      for (int i = 0; i < 100 && FCommand < 0; ++i) {
        FCommand = open(FDir->Path("in").c_str(), O_WRONLY | O_NONBLOCK);
        if (FCommand < 0) usleep(20000);
      }
    }
    return true;
  }
  void Command(const std::string& Line) {
    const std::string text = Line + "\n";
    ASSERT_EQ(write(FCommand, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string Output(const char* File = "out.txt") const {
    std::ifstream in(FDir->Path(File));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int Port() const { return FPort; }
  std::string KeyLogPath() const { return FDir->Path("keylog.txt"); }

 private:
  std::unique_ptr<TScratchDir> FDir;
  TChildProcess FProcess;
  int FPort = 0;
  int FCommand = -1;
};

TBytes Tls13Pattern(size_t n, uint8_t seed) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// ExpectSecretsLogged: the five secrets of the connection, equal on both
// sides.
void ExpectSecretsLogged(const TTls13Options& O, const TServer& Server, const std::string& ClientRandom) {
  const auto logged = ServerKeyLog(Server.KeyLogPath());
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"}) {
    const std::string key = std::string(label) + " " + ClientRandom;
    ASSERT_TRUE(logged.count(key)) << label << " not in the server's key log";
    ASSERT_TRUE(O.Secrets->count(key)) << label << " not derived";
    EXPECT_EQ(O.Secrets->at(key), logged.at(key)) << label;
  }
}

struct TTls13Case {
  const char* Name;
  uint8_t Suite;
  const char* OpenSslSuite;
  const char* ServerGroups;
  std::vector<uint8_t> Shares;
  const char* Cert;
  bool HelloRetry;
};

class Tls13OpenSsl : public ::testing::TestWithParam<TTls13Case> {};

TEST_P(Tls13OpenSsl, HandshakeEchoAndSecrets) {
  JVO_REQUIRE_TOOL("openssl");
  const TTls13Case& c = GetParam();
  TServer server;
  ASSERT_TRUE(server.Start(Certificate(c.Cert), {"-ciphersuites", c.OpenSslSuite, "-groups", c.ServerGroups}, true));
  TTls13Options o = Tls13Options({37, 38}, c.Shares);
  o.Options->SetCipherSuites({c.Suite});
  TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(conn.Channel().Protocol(), tpTls13);
  EXPECT_EQ(conn.Channel().CipherSuite(), c.Suite);
  uint8_t seed = 1;
  for (size_t size : {size_t(1), size_t(16384), size_t(40000)}) {
    const TBytes data = Tls13Pattern(size, seed++);
    conn.Channel().Send(data.data(), 0, static_cast<int32_t>(data.size()));
    ASSERT_EQ(conn.ReadExactly(size), data) << "echo of " << size << " bytes";
  }
  ExpectSecretsLogged(keep, server, conn.ClientRandomHex());
  // After a HelloRetryRequest the client sent the same random twice; the
  // server's log shows one connection either way.
  (void)c.HelloRetry;
}

const TTls13Case kTls13Cases[] = {
    {"Aes128_X25519_Rsa", 37, "TLS_AES_128_GCM_SHA256", "X25519", {kX25519}, "rsa", false},
    {"Aes256_X25519_Rsa", 38, "TLS_AES_256_GCM_SHA384", "X25519", {kX25519}, "rsa", false},
    {"Aes128_P256_RsaPss", 37, "TLS_AES_128_GCM_SHA256", "P-256", {kP256}, "rsapss", false},
    {"Aes256_P384_Ecdsa", 38, "TLS_AES_256_GCM_SHA384", "P-384", {kP384}, "ecdsa", false},
    {"Aes128_P256_Ecdsa384", 37, "TLS_AES_128_GCM_SHA256", "P-256", {kP256}, "ecdsa384", false},
    {"Aes128_Ffdhe2048_Ed25519", 37, "TLS_AES_128_GCM_SHA256", "ffdhe2048", {kFfdhe2048}, "ed25519", false},
    {"Aes256_X25519_Ed25519", 38, "TLS_AES_256_GCM_SHA384", "X25519", {kX25519, kP256}, "ed25519", false},
    // The server wants a group the client offered without a share.
    {"HelloRetry_P256", 37, "TLS_AES_128_GCM_SHA256", "P-256", {kX25519}, "rsa", true},
    {"HelloRetry_Ffdhe2048", 38, "TLS_AES_256_GCM_SHA384", "ffdhe2048", {kX25519}, "ecdsa", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Tls13OpenSsl, ::testing::ValuesIn(kTls13Cases),
                         [](const ::testing::TestParamInfo<TTls13Case>& i) { return std::string(i.param.Name); });

// The server asks for key updates ("K": update and ask the client to
// update too; "k": update alone); data flows both ways after each.
// A server key below the minimum (RSA 1024 against the default 2048) is
// refused, and the server is told why before the connection ends: openssl
// s_server's message log shows the client's fatal bad_certificate alert (what
// an OpenSSL client sends for such a key), in TLS 1.2 and, encrypted under
// the handshake keys, in TLS 1.3.
TEST(TlsServerKeySize, ASmallKeyIsRefusedWithAnAlert) {
  JVO_REQUIRE_TOOL("openssl");
  TScratchDir dir("tlssmallkey");
  RunShell("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + dir.Path("k.pem") + " -out " + dir.Path("c.pem") +
           " -days 2 -subj /CN=localhost 2>/dev/null");
  for (const bool tls13 : {false, true}) {
    const std::string version = tls13 ? "1.3" : "1.2";
    SCOPED_TRACE("TLS " + version);
    const std::string log = dir.Path("tls" + version + ".msg");
    TEchoServer server;
    ASSERT_TRUE(server.StartOpenSsl({tls13 ? "-tls1_3" : "-tls1_2", "-cert", dir.Path("c.pem"), "-key",
                                     dir.Path("k.pem"), "-cipher", "DEFAULT:@SECLEVEL=0", "-msg", "-msgfile", log}));
    {
      TFixtureOptions older = FixtureOptions();
      TTls13Options modern = Tls13Options({37}, {kX25519});
      TTlsConnection conn(std::move(tls13 ? modern.Options : older.Options));
      ASSERT_TRUE(conn.ConnectTcp(server.Port()));
      try {
        conn.Channel().Connect();
        ADD_FAILURE() << "a 1024-bit server key was accepted";
      } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seErrorPublicKeyLength) << e.what();
        EXPECT_NE(std::string(e.what()).find("1024"), std::string::npos) << e.what();
      }
    }
    server.Wait();
    const std::string received = ReadFileText(log);
    EXPECT_NE(received.find("<<< TLS " + version + ", Alert [length 0002], fatal bad_certificate"), std::string::npos)
        << received.substr(received.size() > 3000 ? received.size() - 3000 : 0);
  }
}

TEST(Tls13OpenSslKeyUpdate, ServerRequestedUpdatesKeepTheDataFlowing) {
  JVO_REQUIRE_TOOL("openssl");
  TServer server;
  ASSERT_TRUE(server.Start(Certificate("rsa"), {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, false));
  TTls13Options o = Tls13Options({37}, {kX25519});
  TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  int round = 0;
  for (const char* command : {"K", "k", "K", "K"}) {
    ++round;
    server.Command(command);
    // s_server takes a command only when it reads it alone.
    usleep(300000);
    const std::string line = "line " + std::to_string(round);
    server.Command(line);
    // The KeyUpdate comes first; Receive returns 0 for it.
    TBytes got;
    try {
      got = conn.ReadExactly(line.size() + 1);
    } catch (const Exception&) {
      ADD_FAILURE() << "server said: " << server.Output() << server.Output("err.txt");
      throw;
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), line + "\n") << command;
    const std::string reply = "reply " + std::to_string(round) + "\n";
    conn.Channel().Send(reinterpret_cast<const uint8_t*>(reply.data()), 0, static_cast<int32_t>(reply.size()));
  }
  // The server read every reply under the keys the client moved to.
  for (int i = 0; i < 1200 && server.Output().find("reply 4") == std::string::npos; ++i) usleep(50000);
  const std::string out = server.Output();
  for (int i = 1; i <= 4; ++i) EXPECT_NE(out.find("reply " + std::to_string(i)), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  ExpectSecretsLogged(keep, server, conn.ClientRandomHex());
}

// --- client certificates ---------------------------------------------------------

// ClientCaPath / ClientCertificate: a CA, and client certificates of one key
// kind issued by it, made once.
std::string ClientCaPath() {
  static const std::string ca = [] {
    const std::string d = ProcessScratchDir();
    RunShell("openssl req -x509 -new -key " + SharedKey("rsa2048-a") + " -out " + d +
             "/tls13_client_ca.pem -subj /CN=tls13-client-ca -days 2 >/dev/null 2>&1");
    return d + "/tls13_client_ca.pem";
  }();
  return ca;
}

const TCertificate& ClientCertificate(const std::string& Kind) {
  static std::map<std::string, TCertificate> made;
  auto it = made.find(Kind);
  if (it != made.end()) return it->second;
  const std::string ca = ClientCaPath();
  const std::string d = ProcessScratchDir();
  TCertificate c{d + "/tls13_client_" + Kind + "_key.pem", d + "/tls13_client_" + Kind + ".pem"};
  std::string newkey;
  if (Kind == "rsa") c.Key = SharedKey("rsa2048-b");
  if (Kind == "ecdsa") newkey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  if (Kind == "ecdsa384") newkey = "-newkey ec -pkeyopt ec_paramgen_curve:P-384";
  if (Kind == "ed25519") newkey = "-newkey ed25519";
  newkey = Kind == "rsa" ? "-new -key " + c.Key : newkey + " -nodes -keyout " + c.Key;
  const std::string q = " >/dev/null 2>&1";
  RunShell("openssl req " + newkey + " -out " + d + "/tls13_client_" + Kind + ".csr -subj /CN=tls13-client-" + Kind +
           q);
  RunShell("openssl x509 -req -in " + d + "/tls13_client_" + Kind + ".csr -CA " + ca + " -CAkey " +
           SharedKey("rsa2048-a") + " -CAserial " + d + "/tls13_client_ca.srl -CAcreateserial -days 2 -out " + c.Cert +
           q);
  return made.emplace(Kind, c).first->second;
}

// TIdentity: the answer to the server's certificate request.
struct TIdentity {
  TScCertificate* Certificate = nullptr;
  TAsymmetricKey* Key = nullptr;
  int Requests = 0;
  void OnRequest(const TDistinguishedNameList&, TScCertificate*& Certificate_, TAsymmetricKey*& Key_) {
    ++Requests;
    Certificate_ = Certificate;
    Key_ = Key;
  }
};

TScErrorCode Tls13ErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

struct TTls13ClientCertCase {
  const char* Name;
  const char* Kind;
  const char* Sigalgs;  // the schemes the server asks for, or null for its default
};

class Tls13ClientCertificate : public ::testing::TestWithParam<TTls13ClientCertCase> {};

// The server insists on a certificate and checks it against its CA: the
// handshake ends, data flows, and the secrets match the server's.
TEST_P(Tls13ClientCertificate, ServerThatRequiresOneAcceptsIt) {
  JVO_REQUIRE_TOOL("openssl");
  const TTls13ClientCertCase& c = GetParam();
  const TCertificate& files = ClientCertificate(c.Kind);
  TScCertificate certificate;
  certificate.ImportFromFile(Utf8ToString(files.Cert));
  TAsymmetricKey key;
  key.ImportFromFile(Utf8ToString(files.Key));
  TIdentity identity{&certificate, &key};
  std::vector<std::string> args{"-Verify", "1", "-CAfile", ClientCaPath(), "-verify_return_error"};
  if (c.Sigalgs) args.insert(args.end(), {"-client_sigalgs", c.Sigalgs});
  TServer server;
  ASSERT_TRUE(server.Start(Certificate("ecdsa"), args, true));
  TTls13Options o = Tls13Options({37}, {kX25519});
  o.Options->FOnCertificateRequest = TTlsCertificateRequestEvent::Bind<&TIdentity::OnRequest>(&identity);
  TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(conn.Channel().Protocol(), tpTls13);
  EXPECT_EQ(identity.Requests, 1);
  const TBytes data = Tls13Pattern(20000, 5);
  conn.Channel().Send(data.data(), 0, static_cast<int32_t>(data.size()));
  ASSERT_EQ(conn.ReadExactly(data.size()), data) << server.Output("err.txt");
  ExpectSecretsLogged(keep, server, conn.ClientRandomHex());
}

const TTls13ClientCertCase kTls13ClientCertCases[] = {
    {"Rsa", "rsa", nullptr},
    // PKCS#1 v1.5 listed first: the client passes over it to a PSS scheme.
    {"RsaPssSha384", "rsa", "RSA+SHA256:rsa_pss_rsae_sha384"},
    {"EcdsaP256", "ecdsa", nullptr},
    {"EcdsaP384", "ecdsa384", "ECDSA+SHA256:ECDSA+SHA384"},
    {"Ed25519", "ed25519", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Keys, Tls13ClientCertificate, ::testing::ValuesIn(kTls13ClientCertCases),
                         [](const ::testing::TestParamInfo<TTls13ClientCertCase>& i) { return std::string(i.param.Name); });

// A key that no scheme of the server's list fits is a clear local error, not
// a signature the server cannot check.
TEST(Tls13ClientCertificateMismatch, NoSchemeForTheKeyIsRefused) {
  JVO_REQUIRE_TOOL("openssl");
  const TCertificate& files = ClientCertificate("ecdsa");
  TScCertificate certificate;
  certificate.ImportFromFile(Utf8ToString(files.Cert));
  TAsymmetricKey key;
  key.ImportFromFile(Utf8ToString(files.Key));
  TIdentity identity{&certificate, &key};
  TServer server;
  ASSERT_TRUE(server.Start(Certificate("ecdsa"),
                           {"-Verify", "1", "-CAfile", ClientCaPath(), "-client_sigalgs", "rsa_pss_rsae_sha256"},
                           true));
  TTls13Options o = Tls13Options({37}, {kX25519});
  o.Options->FOnCertificateRequest = TTlsCertificateRequestEvent::Bind<&TIdentity::OnRequest>(&identity);
  TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  EXPECT_EQ(Tls13ErrorOf([&] { conn.Channel().Connect(); }), seCertificateNotCorrespondToCertificateRequest);
}

// Without a certificate the client sends an empty list: a server that only
// asks goes on, one that insists ends the connection with an alert.
TEST(Tls13ClientCertificateNone, EmptyCertificateListIsSent) {
  JVO_REQUIRE_TOOL("openssl");
  {
    TServer server;
    ASSERT_TRUE(server.Start(Certificate("ecdsa"), {"-verify", "1", "-CAfile", ClientCaPath()}, true));
    TIdentity identity;
    TTls13Options o = Tls13Options({37}, {kX25519});
    o.Options->FOnCertificateRequest = TTlsCertificateRequestEvent::Bind<&TIdentity::OnRequest>(&identity);
    TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
    TTlsConnection conn(std::move(o.Options));
    ASSERT_TRUE(conn.ConnectTcp(server.Port()));
    conn.Channel().Connect();
    EXPECT_EQ(identity.Requests, 1);
    const TBytes data = Tls13Pattern(10, 9);
    conn.Channel().Send(data.data(), 0, static_cast<int32_t>(data.size()));
    ASSERT_EQ(conn.ReadExactly(data.size()), data);
  }
  {
    TServer server;
    ASSERT_TRUE(server.Start(Certificate("ecdsa"), {"-Verify", "1", "-CAfile", ClientCaPath()}, true));
    TTls13Options o = Tls13Options({37}, {kX25519});
    TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
    TTlsConnection conn(std::move(o.Options));
    ASSERT_TRUE(conn.ConnectTcp(server.Port()));
    // The server's refusal comes after the client's Finished: on the
    // handshake's end or on the first read.
    EXPECT_EQ(Tls13ErrorOf([&] {
                conn.Channel().Connect();
                const TBytes data = Tls13Pattern(10, 9);
                conn.Channel().Send(data.data(), 0, static_cast<int32_t>(data.size()));
                conn.ReadExactly(data.size());
              }),
              seFailureAlert);
  }
}


// --- post-handshake authentication -------------------------------------------------

// TPhaServer: tls13_pha_server.py, a TLS 1.3 server of Python's ssl module
// that asks for the client's certificate after the handshake when the
// client writes "auth" and names the verified certificate on "who".
class TPhaServer {
 public:
  bool Start(const std::string& Mode) {
    const TTlsServerFiles& files = TlsServerFiles();
    if (!StartOnFreePort(FProcess, FPort, [&](int Port) -> std::vector<std::string> {
          return {Python(), SourcePath("tests/tls/tls13_pha_server.py"), std::to_string(Port), Mode, files.Key,
                  files.Cert, ClientCaPath()};
        }))
      return false;
    std::string line, why;
    if (FProcess.WaitForLine("tls13_pha_server.py", "listening", line, &why)) return true;
    ADD_FAILURE() << why;
    return false;
  }
  int Port() const { return FPort; }
  // Event: the next line the server printed ("requested", "subject CN",
  // "none", "error ...").
  std::string Event() {
    std::string line;
    return FProcess.ReadLine(line) ? line : "(no event)";
  }

 private:
  TChildProcess FProcess;
  int FPort = 0;
};

// PhaOptions: TLS 1.3 options, offering post_handshake_auth when Offer.
TTls13Options PhaOptions(bool Offer, TIdentity* Identity) {
  TTls13Options o = Tls13Options({37}, {kX25519});
  if (Offer) o.Client->Add(std::make_unique<TTlsPostHandshakeAuthExtension>());
  if (Identity) o.Options->FOnCertificateRequest = TTlsCertificateRequestEvent::Bind<&TIdentity::OnRequest>(Identity);
  return o;
}

// Ask: writes one command line, returns the server's answer line.
std::string Ask(TTlsConnection& Conn, const std::string& Command) {
  const std::string line = Command + "\n";
  Conn.Channel().Send(reinterpret_cast<const uint8_t*>(line.data()), 0, static_cast<int32_t>(line.size()));
  std::string answer;
  for (;;) {
    const TBytes b = Conn.ReadExactly(1);
    if (b[0] == '\n') return answer;
    answer += static_cast<char>(b[0]);
  }
}

class Tls13PostHandshakeAuth : public ::testing::TestWithParam<const char*> {};

// The server asks twice after the handshake and checks the certificate
// against its CA each time; the handshake itself asks for nothing.
TEST_P(Tls13PostHandshakeAuth, ServerVerifiesTheCertificateOnEachRequest) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PYTHON();
  const std::string kind = GetParam();
  const TCertificate& files = ClientCertificate(kind);
  TScCertificate certificate;
  certificate.ImportFromFile(Utf8ToString(files.Cert));
  TAsymmetricKey key;
  key.ImportFromFile(Utf8ToString(files.Key));
  TIdentity identity{&certificate, &key};
  TPhaServer server;
  ASSERT_TRUE(server.Start("required"));
  TTls13Options o = PhaOptions(true, &identity);
  TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  EXPECT_EQ(identity.Requests, 0);
  EXPECT_EQ(Ask(conn, "who"), "none");
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(Ask(conn, "auth"), "requested") << round;
    EXPECT_EQ(identity.Requests, round);
    EXPECT_EQ(Ask(conn, "who"), "subject tls13-client-" + kind) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, Tls13PostHandshakeAuth, ::testing::Values("rsa", "ecdsa", "ed25519"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// Without a certificate the answer is an empty Certificate and a Finished:
// a server that only asks sees none and goes on, one that insists refuses
// the connection.
TEST(Tls13PostHandshakeAuthNone, EmptyCertificateIsSent) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PYTHON();
  {
    TPhaServer server;
    ASSERT_TRUE(server.Start("optional"));
    TIdentity identity;
    TTls13Options o = PhaOptions(true, &identity);
    TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
    TTlsConnection conn(std::move(o.Options));
    ASSERT_TRUE(conn.ConnectTcp(server.Port()));
    conn.Channel().Connect();
    ASSERT_EQ(Ask(conn, "auth"), "requested");
    EXPECT_EQ(identity.Requests, 1);
    EXPECT_EQ(Ask(conn, "who"), "none");
    // Still usable: a second request is answered the same way.
    ASSERT_EQ(Ask(conn, "auth"), "requested");
    EXPECT_EQ(Ask(conn, "who"), "none");
  }
  {
    TPhaServer server;
    ASSERT_TRUE(server.Start("required"));
    TTls13Options o = PhaOptions(true, nullptr);
    TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
    TTlsConnection conn(std::move(o.Options));
    ASSERT_TRUE(conn.ConnectTcp(server.Port()));
    conn.Channel().Connect();
    ASSERT_EQ(Ask(conn, "auth"), "requested");
    EXPECT_EQ(Tls13ErrorOf([&] { Ask(conn, "who"); }), seFailureAlert);
    EXPECT_EQ(server.Event(), "requested");
    EXPECT_EQ(server.Event().rfind("error", 0), 0u);
  }
}

// Offered only when the client list holds post_handshake_auth: without it
// the server cannot ask at all.
TEST(Tls13PostHandshakeAuthNotOffered, ServerCannotAsk) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PYTHON();
  TPhaServer server;
  ASSERT_TRUE(server.Start("optional"));
  TIdentity identity;
  TTls13Options o = PhaOptions(false, &identity);
  TTls13Options keep{nullptr, o.Client, o.Server, o.Secrets};
  TTlsConnection conn(std::move(o.Options));
  ASSERT_TRUE(conn.ConnectTcp(server.Port()));
  conn.Channel().Connect();
  const TBytes line{'a', 'u', 't', 'h', '\n'};
  conn.Channel().Send(line.data(), 0, static_cast<int32_t>(line.size()));
  const std::string event = server.Event();
  EXPECT_EQ(event.rfind("error", 0), 0u) << event;
  EXPECT_NE(event.find("EXTENSION_NOT_RECEIVED"), std::string::npos) << event;
  EXPECT_EQ(identity.Requests, 0);
}

}  // namespace
}  // namespace jvo::test
