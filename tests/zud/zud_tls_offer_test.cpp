// The login's TLS offer as it goes on the wire: a listener on loopback
// answers PRELOGIN with ENCRYPT_ON and keeps the ClientHello the login then
// sends inside the next PRELOGIN packet, before it hangs up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "zud/mssql_connection.h"
#include "zud/zud_fixture.h"

namespace jvo {
namespace {

// TOneHelloServer: accepts one connection, answers its PRELOGIN with
// ENCRYPT_ON and keeps the payload of the packet that follows.
class TOneHelloServer {
 public:
  TOneHelloServer() {
    FListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(FListener, 1) != 0 ||
        getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TOneHelloServer() {
    if (FListener >= 0) shutdown(FListener, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) close(FListener);
  }
  int Port() const { return FPort; }
  // Hello: the captured ClientHello record (empty until the client has gone).
  const std::vector<uint8_t>& Hello() {
    if (FThread.joinable()) FThread.join();
    return FHello;
  }

 private:
  static bool ReadAll(int s, uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t k = recv(s, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  static bool ReadPacket(int s, std::vector<uint8_t>& Payload) {
    uint8_t header[8];
    if (!ReadAll(s, header, 8)) return false;
    const size_t length = size_t(header[2] << 8 | header[3]);
    if (length < 8) return false;
    Payload.resize(length - 8);
    return ReadAll(s, Payload.data(), Payload.size());
  }
  void Serve() {
    const int s = accept(FListener, nullptr, nullptr);
    if (s < 0) return;
    std::vector<uint8_t> payload;
    if (ReadPacket(s, payload)) {
      // VERSION and ENCRYPTION (ON), then the terminator.
      const uint8_t answer[] = {4, 1, 0, 26, 0, 0, 1, 0, 0,    0,  11, 0, 6, 1, 0, 17, 0, 1,
                                0xFF, 16, 0, 0x03, 0xE8, 0, 0, 1};
      if (send(s, answer, sizeof answer, MSG_NOSIGNAL) == ssize_t(sizeof answer) && ReadPacket(s, payload))
        FHello = payload;
    }
    close(s);
  }

  int FListener = -1;
  int FPort = 0;
  std::thread FThread;
  std::vector<uint8_t> FHello;
};

// The login's ClientHello, byte for byte, with the client random and the
// session id zeroed: TLS 1.0 to 1.2, ECDHE with AES-GCM first, then the
// ECDHE, RSA and DHE suites with AES-CBC, 3DES only when the option asks,
// the renegotiation SCSV; server_name for a host name only, then
// extended_master_secret, the groups x25519, P-256, P-384, P-521,
// uncompressed points and the schemes the client verifies.
TEST(ZudTlsOffer, LoginClientHelloOnTheWire) {
  const std::string suites = "c02cc02bc030c02fc014c0130035002f003d003c00390033006b0067";
  const std::string tail =
      "00170000"                                    // extended_master_secret
      "000a000a0008001d001700180019"                // supported_groups
      "000b00020100"                                // ec_point_formats
      "000d001e001c0403050306030807080408050806"    // signature_algorithms
      "0809080a080b040105010601" "0201";
  const struct {
    const char16_t* Host;
    bool Offer3Des;
    std::string Expected;
  } cases[] = {
      {u"localhost", false,
       "16030100" "97" "010000930303" + std::string(64, '0') + "00" "001e" + suites + "00ff" "0100" "004c"
           "0000000e000c0000096c6f63616c686f7374" + tail},
      {u"127.0.0.1", true,
       "16030100" "89" "010000850303" + std::string(64, '0') + "00" "0022" + suites + "000a0016" + "00ff" "0100"
           "003a" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Host));
    TOneHelloServer server;
    ASSERT_GT(server.Port(), 0);
    TMSSQLConnection connection;
    connection.SetServer(c.Host);
    connection.SetProp(prPort, server.Port());
    connection.SetUsername(u"sa");
    connection.SetPassword(u"unused");
    connection.SetProp(prMSEncrypt, true);
    connection.SetProp(prMSTrustServerCertificate, true);
    connection.SetProp(prMSTlsOffer3Des, c.Offer3Des);
    EXPECT_ANY_THROW(connection.Connect(String()));
    std::vector<uint8_t> hello = server.Hello();
    ASSERT_GT(hello.size(), 44u);
    // The random (32 bytes after the version) and the session id vary.
    std::fill(hello.begin() + 11, hello.begin() + 43, uint8_t(0));
    const size_t sessionId = hello[43];
    ASSERT_LE(44 + sessionId, hello.size());
    std::fill(hello.begin() + 44, hello.begin() + 44 + long(sessionId), uint8_t(0));
    EXPECT_EQ(test::Hex(hello.data(), hello.size()), test::Hex(test::FromHex(c.Expected)));
  }
}

}  // namespace
}  // namespace jvo
