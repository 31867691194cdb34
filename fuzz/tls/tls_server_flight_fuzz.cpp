// Feeds arbitrary bytes to the TLS client as the server's answer to its
// ClientHello: record framing, handshake reassembly, ServerHello and its
// extensions, the certificate list and its key, ServerKeyExchange, alerts.
// The handshake may fail only with an exception of the library; it must
// never read outside what it was given, and it must end (the transport
// reports its end when the input is used up). The first byte chooses the
// size of the pieces the transport hands over (its low 7 bits) and whether
// the client offers to resume a session (its top bit), whose id and master
// secret are fixed so that an input can echo the id.
#include <cstddef>
#include <cstdint>

#include "tls/handshake_layer.h"
#include "tls/tls_channel.h"

using namespace jvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t piece = 1 + (data[0] & 0x7F);
  size_t pos = 1;
  TTlsHelloExtensions client, server;
  auto options = std::make_unique<TTlsClientOptions>();
  FillLoginOptions(*options, client, server);
  options->SetCipherSuites({8, 7, 10, 9, 6, 16, 15, 18, 17, 14, 11, 12, 19, 20});
  options->FTrustServerCertificate = true;
  client.Add(std::make_unique<TTlsSessionTicketExtension>());
  // No certificate to offer: the request is parsed and an empty list sent.
  auto request = [](const TDistinguishedNameList&, TScCertificate*&, TAsymmetricKey*&) {};
  options->FOnCertificateRequest = TTlsCertificateRequestEvent::FromCallable(&request);
  TTlsSessionParameters session;
  if (data[0] & 0x80) {
    session.FIsResumable = true;
    session.FCipherSuite = 7;
    session.FProtocol = tpTls12;
    session.FSessionId = TBytes(32, 0x5A);
    session.SetMasterSecret(TBytes(48, 0xA5));
    options->FSessionParameters = &session;
  }
  TTlsClientChannel channel(std::move(options));
  auto send = [](const uint8_t*, int32_t) {};
  auto receive = [&](TBytes& buffer, int32_t offset, int32_t count) -> int32_t {
    const int32_t n = static_cast<int32_t>(std::min<size_t>({size - pos, static_cast<size_t>(count),
                                                             static_cast<size_t>(piece)}));
    std::copy_n(data + pos, n, buffer.begin() + offset);
    pos += static_cast<size_t>(n);
    return n;
  };
  channel.OnSend = TTlsSendEvent::FromCallable(&send);
  channel.OnReceive = TTlsReceiveEvent::FromCallable(&receive);
  try {
    channel.Connect();
    TBytes buffer(256);
    for (;;) channel.Receive(buffer, 0, 256);
  } catch (const Exception&) {
  }
  return 0;
}
