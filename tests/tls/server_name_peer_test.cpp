// The host name in the ClientHello's server_name, read back from the bytes
// the client sends: a label outside ASCII goes out as its A-label, as
// Python's own "idna" codec (nameprep and Punycode) encodes the name; ASCII
// names go out as given. (The codec follows IDNA 2003, which differs from
// IDNA 2008 on a few characters such as the sharp s; none is among these.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtl/ustring.h"
#include "support/peers.h"
#include "support/process.h"
#include "tls/client_offer.h"
#include "tls/hello_extensions.h"
#include "transport/host_name_a_labels.h"
#include "tls/tls_channel.h"
#include "tls_fixture_offer.h"
#include "foundation/socket_exception.h"

namespace jvo::test {
namespace {

// SentServerName: the server_name of the ClientHello an offer for Host
// sends.
std::string SentServerName(const String& Host) {
  TTlsHelloExtensions client, server;
  auto o = std::make_unique<TTlsClientOptions>();
  ApplyClientOffer(FixtureOffer(Host), *o, client, server);
  TTlsClientChannel channel(std::move(o));
  std::vector<TBytes> sent;
  std::function<void(const uint8_t*, int32_t)> send = [&](const uint8_t* d, int32_t n) { sent.emplace_back(d, d + n); };
  std::function<int32_t(TBytes&, int32_t, int32_t)> receive = [](TBytes&, int32_t, int32_t) { return 0; };
  channel.OnSend = TTlsSendEvent::FromCallable(&send);
  channel.OnReceive = TTlsReceiveEvent::FromCallable(&receive);
  EXPECT_THROW(channel.Connect(), SocketException);
  if (sent.size() != 1) return "(no hello)";
  // Record header 5, handshake header 4, version 2, random 32, session id.
  const TBytes& r = sent[0];
  size_t p = 43 + 1 + r[43];
  p += 2 + static_cast<size_t>((r[p] << 8) | r[p + 1]);  // suites
  p += 1 + r[p];                                         // compression
  TTlsHelloExtensions offered;
  offered.Decode(r, static_cast<int32_t>(p), static_cast<int32_t>(r.size() - p));
  const auto* sni = offered.Find<TTlsServerNameExtension>();
  if (sni == nullptr || sni->FServerNames.size() != 1) return "(no server_name)";
  const std::string name(StringToUtf8(sni->FServerNames[0]));
  for (unsigned char c : name)
    if (c >= 0x80) return "(not ASCII) " + name;
  return name;
}

TEST(ServerNamePeer, HostsOutsideAsciiGoOutAsALabels) {
  JVO_REQUIRE_PYTHON();
  const std::vector<std::string> hosts = {
      "bücher.example",          "BÜCHER.example",        "пример.испытание", "ПРИМЕР.test",
      "δοκιμή.test",             "例え.テスト",           "münchen.de",
      "a.b-ü.c",                 "xn--bcher-kva.example", "db.example.org",   "ü",
      "日本語。jp",               "abcdefghijklmnopqrstuvwxyzäöü.example",
  };
  const std::vector<std::string> judged = RunPythonOracle(
      "import sys\n"
      "for line in open(sys.argv[1], encoding='utf-8').read().splitlines():\n"
      "    print(line.encode('idna').decode('ascii'))\n",
      hosts);
  ASSERT_EQ(judged.size(), hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    EXPECT_EQ(std::string(StringToUtf8(HostNameToALabels(Utf8ToString(hosts[i])))), judged[i]);
    EXPECT_EQ(SentServerName(Utf8ToString(hosts[i])), judged[i]);
  }
}

}  // namespace
}  // namespace jvo::test
