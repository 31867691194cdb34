// TTlsIOHandler: the I/O handler that gives the transport layer's secure
// connections (https: and wss: requests of the HTTP client) a TLS client
// channel over TCP. The server's chain is checked against the trust file
// (TX509ChainValidator: SSL_CERT_FILE, else the system bundle) and the host
// name of the request, unless the request's SSL options turn the check off
// (IgnoreServerCertificateValidity / Constraints / Insecurity as the TLS
// options' flags of the same names). TLS 1.2 with ECDHE and TLS 1.3 are
// offered.
//
// Reads: 0 is the end of the data, which only the server's close_notify
// gives (and every read after it); a connection that ends without one
// raises SocketException (the data may be cut short), and a read that gets
// nothing within the transport's time-out (seconds) raises EScError
// seTimeoutSession naming it.
//
// Connect: the time-out it is given (seconds, 0 for none) bounds the TCP
// connect and every wait of the handshake for the server, which fails with
// EScError seConnectionTimeout naming the seconds ("... during the TLS
// handshake"); the handle keeps it as its read time-out.
//
// RegisterTlsIOHandler makes the one shared handler the transport layer's
// default secure handler (GetDefaultSecureIOHandler); loading the TLS
// library does the same.
#pragma once

#include "transport/cr_vio_handler.h"

namespace jvo {

class TTlsIOHandler : public TCRIOHandler {
  JVO_CLASS(TTlsIOHandler, TCRIOHandler)
 public:
  bool GetIsSecure(THandlerObject* Handle) override;
  String GetHandlerType() override { return u"TLS"; }
  std::unique_ptr<THandlerObject> Connect(const String& Server, int32_t Port, THttpOptions* HttpOptions,
                                          TSSLOptions* SSLOptions, TSSHOptions* SSHOptions,
                                          TIPVersion IPVersion, int32_t Timeout) override;
  void Disconnect(THandlerObject* Handle) override;
  int32_t ReadNoWait(THandlerObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Read(THandlerObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(THandlerObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  bool WaitForData(THandlerObject* Handle, int32_t MillisecondsTimeout) override;
  int32_t GetTimeout(THandlerObject* Handle) override;
  void SetTimeout(THandlerObject* Handle, int32_t Value) override;
};

void RegisterTlsIOHandler();

}  // namespace jvo
