// The HTTP client over the TLS library's I/O handler, against independent
// https servers: Python's http.server over the ssl module (https_peer.py)
// and `openssl s_server -WWW`, each capped at TLS 1.2 and at TLS 1.3.
// Bodies end where the server says they end (a length, the last chunk, or
// close_notify); a connection that ends without close_notify after a body
// of no length is refused as cut short; a server that sends nothing is a
// time-out after the configured seconds (as is one that never answers the
// handshake, and over plain http one that never answers); and the server
// chains of x509_peer.py's table get the verdict `openssl verify` gives
// them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "tls/tls_io_handler.h"
#include "tls_peer_fixture.h"
#include "transport/connection_pool.h"
#include "transport/http_request.h"

namespace jvo::test {
namespace {

const std::string kHttpsPeer = std::string(JVO_SOURCE_DIR) + "/tests/tls/https_peer.py";

// Pattern: the body https_peer.py sends for a size.
TBytes Pattern(size_t Size) {
  TBytes b(Size);
  for (size_t i = 0; i < Size; ++i) b[i] = static_cast<uint8_t>((i % 256) * 131 + 7);
  return b;
}

// Get: the body of a GET of Url, trusting the certificates of TrustFile;
// Error gets the text of the failure ("no error" when there was none).
TBytes Get(const std::string& Url, const std::string& TrustFile, std::string& Error, int32_t TimeoutSeconds = 0) {
  Error = "no error";
  try {
    TCRHttpWebRequest request(Utf8ToString(Url));
    request.SetKeepAlive(false);
    TSSLOptions ssl;
    ssl.CA = Utf8ToString(TrustFile);
    request.SetSSLOptions(&ssl);
    if (TimeoutSeconds > 0) request.SetReadWriteTimeout(TimeoutSeconds);
    return request.GetResponse()->ReadAsBytes();
  } catch (const Exception& e) {
    Error = e.what();
  }
  return TBytes();
}

// StartPeer: https_peer.py with Arguments; Ports gets "NAME PORT" of each
// line before "ready".
bool StartPeer(TChildProcess& Peer, const std::vector<std::string>& Arguments, std::map<std::string, int>& Ports) {
  std::vector<std::string> argv{Python(), "-u", kHttpsPeer};
  argv.insert(argv.end(), Arguments.begin(), Arguments.end());
  if (!Peer.Start(argv)) return false;
  std::string line;
  while (Peer.ReadLine(line)) {
    if (line == "ready") return true;
    std::istringstream in(line);
    std::string name;
    int port = 0;
    if (in >> name >> port) Ports[name] = port;
  }
  return false;
}

struct TPoolsCleared {
  ~TPoolsCleared() { TScConnectionPoolManager::Clear(); }
};

// TBodiesPeer: https_peer.py serving its "bodies" routes with the shared
// server certificate (one listener per TLS version, Ports by its name); the
// connection pools are cleared when it goes.
struct TBodiesPeer {
  TPoolsCleared Cleared;
  const TTlsServerFiles& Files = TlsServerFiles();
  TChildProcess Python;
  std::map<std::string, int> Ports;

  bool Start() {
    RegisterTlsIOHandler();
    return StartPeer(Python, {"bodies", Files.Cert, Files.Key}, Ports);
  }
  std::string Url(const std::string& version, const std::string& path) const {
    return "https://localhost:" + std::to_string(Ports.at(version)) + path;
  }
};

// One request per row: server, TLS version, framing, size. Sizes from
// nothing to 3 MB, across the record size (16384) and a read block.
TEST(HttpsClientPeer, BodiesEndWhereTheServerSaysTheyEnd) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PYTHON();
  TBodiesPeer peer;
  ASSERT_TRUE(peer.Start()) << "https_peer.py did not start";
  const TTlsServerFiles& files = peer.Files;

  // openssl s_server -WWW serves files of its folder as HTTP/1.0 answers
  // without a length, each ended by close_notify.
  const size_t sizes[] = {0, 1, 16385, size_t(3) << 20};
  TScratchDir dir("wwwbodies");
  for (size_t size : sizes) {
    const TBytes b = Pattern(size);
    std::ofstream(dir.Path("b" + std::to_string(size)), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  TChildProcess www[2];
  const char* const versions[] = {"TLSv1_2", "TLSv1_3"};
  for (int v = 0; v < 2; ++v) {
    ASSERT_TRUE(www[v].Start({"/bin/sh", "-c",
                              "cd '" + dir.Path() + "' && exec openssl s_server -accept 127.0.0.1:0 -WWW -cert '" +
                                  files.Cert + "' -key '" + files.Key + "' " + (v == 0 ? "-tls1_2" : "-tls1_3") +
                                  " 2>/dev/null"}));
    std::string line, why;
    ASSERT_TRUE(www[v].WaitForLine("openssl s_server", "ACCEPT", line, &why)) << why;
    peer.Ports[std::string("www-") + versions[v]] = std::stoi(line.substr(line.rfind(':') + 1));
  }

  for (const char* version : versions) {
    for (const char* route : {"length", "chunked", "close", "cut", "www"}) {
      for (size_t size : sizes) {
        const std::string name = std::string(version) + " " + route + " " + std::to_string(size);
        SCOPED_TRACE(name);
        const bool www = std::string(route) == "www";
        const int port = peer.Ports.at(www ? std::string("www-") + version : std::string(version));
        const std::string path =
            www ? "/b" + std::to_string(size) : "/" + std::string(route) + "/" + std::to_string(size);
        std::string error;
        const TBytes body = Get("https://localhost:" + std::to_string(port) + path, files.Cert, error);
        if (std::string(route) == "cut") {
          // No length and no close_notify: nothing says the body is whole.
          EXPECT_NE(error.find("without a TLS close_notify: the data may be truncated"), std::string::npos) << error;
        } else {
          EXPECT_EQ(error, "no error");
          EXPECT_EQ(body.size(), size);
          EXPECT_TRUE(body == Pattern(size));
        }
      }
    }
  }
}

// A chunked body that the server's close_notify ends before its last
// chunk: the read says the body is incomplete (the close was orderly, the
// body was not), in both versions.
TEST(HttpsClientPeer, ChunkedBodyCutByCloseNotifyIsIncomplete) {
  JVO_REQUIRE_PYTHON();
  TBodiesPeer peer;
  ASSERT_TRUE(peer.Start()) << "https_peer.py did not start";
  const TTlsServerFiles& files = peer.Files;
  for (const char* version : {"TLSv1_2", "TLSv1_3"}) {
    for (const int size : {0, 25000}) {
      SCOPED_TRACE(std::string(version) + " " + std::to_string(size));
      std::string error;
      Get(peer.Url(version, "/chunkcut/" + std::to_string(size)), files.Cert, error);
      EXPECT_NE(error.find("the chunked body is incomplete: the connection ended before its last chunk"),
                std::string::npos)
          << error;
    }
  }
}

// A server that answers nothing, before the head or in the middle of a
// body: the read gives up after the configured seconds and says it timed
// out, once (not a second time while the answer is freed).
TEST(HttpsClientPeer, ReadTimeOutIsNamedAfterTheConfiguredSeconds) {
  JVO_REQUIRE_PYTHON();
  TBodiesPeer peer;
  ASSERT_TRUE(peer.Start()) << "https_peer.py did not start";
  const TTlsServerFiles& files = peer.Files;
  const struct {
    const char* Version;
    const char* Path;
  } rows[] = {{"TLSv1_2", "/stall"}, {"TLSv1_3", "/stall/20000"}};
  for (const auto& [version, path] : rows) {
    SCOPED_TRACE(std::string(version) + " " + path);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    Get(peer.Url(version, path), files.Cert, error, 2);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_NE(error.find("Timeout expired: the server sent nothing for 2 s"), std::string::npos) << error;
    EXPECT_GE(spent, std::chrono::milliseconds(1950));
    EXPECT_LT(spent, std::chrono::seconds(15));  // well before the stall ends; room for a busy machine
  }
}

// A server that accepts the connection and never answers (the listening
// socket is never accepted from: the kernel completes the TCP handshake):
// over https the TLS handshake, over plain http the answer's head, give up
// after the configured seconds and say so. The bound is checked loosely
// (a busy machine), the text exactly.
TEST(HttpsClientPeer, ASilentServerTimesOutAfterTheConfiguredSeconds) {
  RegisterTlsIOHandler();
  const TPoolsCleared cleared;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } closer{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const struct {
    const char* Scheme;
    int32_t Seconds;
    const char* Text;
  } rows[] = {
      {"https", 1, "Timeout expired: the server sent nothing for 1 s during the TLS handshake"},
      {"https", 2, "Timeout expired: the server sent nothing for 2 s during the TLS handshake"},
      {"http", 1, "Timeout expired: the server sent nothing for 1 s"},
  };
  for (const auto& [scheme, seconds, text] : rows) {
    SCOPED_TRACE(std::string(scheme) + " " + std::to_string(seconds) + " s");
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    Get(std::string(scheme) + "://127.0.0.1:" + port + "/", std::string(), error, seconds);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_NE(error.find(text), std::string::npos) << error;
    EXPECT_EQ(error.find("Resource temporarily unavailable"), std::string::npos) << error;
    EXPECT_GE(spent, std::chrono::milliseconds(seconds * 1000 - 50));
    EXPECT_LT(spent, std::chrono::seconds(30));
  }
}

// The server chain table of tests/pki/x509_peer.py (RSA keys, host
// localhost) through https: each case's server presents its chain, the
// trust file holds the case's anchors, and the request goes through exactly
// when `openssl verify -purpose sslserver` accepts the chain, but for the
// cases where this client knowingly differs.
TEST(HttpsClientPeer, ServerChainsAgreeWithOpensslVerify) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PYTHON();
  RegisterTlsIOHandler();
  const TPoolsCleared cleared;
  TScratchDir dir("httpschains");
  int status = -1;
  struct TCase {
    bool OpensslPasses;
    std::string Host;
  };
  std::map<std::string, TCase> cases;
  for (const std::string& line : RunLines("/usr/bin/python3 '" JVO_SOURCE_DIR "/tests/pki/x509_peer.py' server-rsa '" +
                                              dir.Path() + "'",
                                          &status)) {
    // case, name, pass|fail, received files, anchor files, host, key use
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    // The URL's host is the name checked: only the cases for names this
    // machine reaches (localhost, 127.0.0.1) can be asked for.
    if (f.size() == 7 && f[0] == "case" && (f[5] == "localhost" || f[5] == "127.0.0.1"))
      cases[f[1]] = {f[2] == "pass", f[5]};
  }
  ASSERT_EQ(status, 0);
  ASSERT_GT(cases.size(), 40u);
  // Refused here, accepted by openssl verify (which knows no exchange):
  const std::map<std::string, const char*> differs = {
      // the key may only encipher, and both TLS 1.2 ECDHE and TLS 1.3 sign
      {"good_rsa_transport", "key usage"},
      {"ku_encipherment_signing", "key usage"},
      // bounds on the certificate reader's work
      {"oid_too_long", "longer than 1024"},
      {"oid_arc_too_long", "more than 20"},
      {"past_the_cap", "The server sent 34 certificates, more than the 32 a path is built from"},
      {"int_behind_expired_copies_past_cap",
       "not within its validity period; the server sent 34 certificates, more than the 32 a path is built from"},
  };
  // Accepted here, refused by openssl verify: the path search backs up
  // from a first path that fails (its CA excludes the host) to a second
  // that holds, where openssl builds one path only.
  const std::set<std::string> acceptedHere = {"empty_subject_second_path"};
  std::vector<std::string> arguments{"chains", dir.Path()};
  for (const auto& [name, c] : cases) arguments.push_back(name);
  TChildProcess python;
  std::map<std::string, int> ports;
  ASSERT_TRUE(StartPeer(python, arguments, ports)) << "https_peer.py did not start";
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    std::string error;
    const TBytes body = Get("https://" + c.Host + ":" + std::to_string(ports.at(name)) + "/",
                            dir.Path("srv_" + name + "_anchor.pem"), error);
    const auto deviation = differs.find(name);
    if (deviation != differs.end()) {
      EXPECT_TRUE(c.OpensslPasses);
      EXPECT_NE(error.find(deviation->second), std::string::npos) << error;
    } else if (c.OpensslPasses || acceptedHere.count(name)) {
      EXPECT_NE(c.OpensslPasses, acceptedHere.count(name) != 0);
      EXPECT_EQ(error, "no error");
      EXPECT_EQ(std::string(body.begin(), body.end()), name);
    } else {
      EXPECT_NE(error, "no error");
    }
  }
}

}  // namespace
}  // namespace jvo::test
