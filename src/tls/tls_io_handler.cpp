#include "tls/tls_io_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/socket_exception.h"
#include "pki/sc_error.h"
#include "rtl/fork_locks.h"
#include "tls/client_offer.h"
#include "tls/hello_extensions.h"
#include "tls/tls_channel.h"
#include "tls/x509_chain_validator.h"
#include "transport/cr_vio_tcp.h"

namespace jvo {

namespace {

class TTlsHandle : public THandlerObject {
  JVO_CLASS(TTlsHandle, THandlerObject)
 public:
  TTlsHandle(const String& Server, int32_t Port, const TSSLOptions* SSL, TIPVersion IPVersion)
      : FTcp(std::make_unique<TCRVioTcp>(Server, Port, IPVersion)) {
    auto options = std::make_unique<TTlsClientOptions>();
    const String host = SSL != nullptr && !SSL->IdentityDNSName.empty() ? SSL->IdentityDNSName : Server;
    ApplyClientOffer(DefaultClientOffer(host), *options, FClientExtensions, FServerExtensions);
    const std::string trust =
        SSL != nullptr && !SSL->CA.empty() ? StringToUtf8(SSL->CA) : TX509ChainValidator::DefaultTrustFile();
    options->FCertificateValidator = std::make_shared<TX509ChainValidator>(host, trust);
    if (SSL != nullptr) {
      options->FTrustServerCertificate = SSL->TrustServerCertificate;
      options->FIgnoreServerCertificateValidity = SSL->IgnoreServerCertificateValidity;
      options->FIgnoreServerCertificateConstraints = SSL->IgnoreServerCertificateConstraints;
      options->FIgnoreServerCertificateInsecurity = SSL->IgnoreServerCertificateInsecurity;
    }
    FChannel = std::make_unique<TTlsClientChannel>(std::move(options));
    FChannel->OnSend = TTlsSendEvent::Bind<&TTlsHandle::Send>(this);
    FChannel->OnReceive = TTlsReceiveEvent::Bind<&TTlsHandle::Receive>(this);
    FChannel->OnWaitForData = TTlsWaitEvent::Bind<&TTlsHandle::Wait>(this);
  }

  ~TTlsHandle() override { FChannel.reset(); }

  // Open: the time-out is on the socket before the connect, so it bounds
  // the connect and every read of the handshake as it bounds later reads.
  void Open(int32_t Timeout) {
    if (Timeout > 0) FTcp->SetTimeout(Timeout);
    FHandshaking = true;
    FTcp->Connect();
    FChannel->Connect();
    FHandshaking = false;
  }

  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
    if (Count <= 0) return 0;
    // Records without application data (a TLS 1.3 session ticket, an empty
    // record) are read past; 0 is the server's close.
    return FChannel->ReceiveData(Buffer + Offset, Count);
  }

  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) { return FChannel->Send(Buffer, Offset, Count); }
  bool WaitForData(int32_t Ms) { return FChannel->GetAvailable() > 0 || FTcp->WaitForData(Ms); }
  TCRVioTcp& Tcp() { return *FTcp; }

 private:
  void Send(const uint8_t* Data, int32_t Count) {
    if (FTcp->Write(Data, 0, Count) != Count) throw Exception(u"Cannot send data to the server");
  }
  // Receive: 0 only for the end of the stream; a read that ran out of time
  // or failed raises, so the channel never takes either for the server's end.
  int32_t Receive(TBytes& Buffer, int32_t Offset, int32_t Count) {
    const int32_t n = FTcp->ReadNoWait(Buffer.data(), Offset, Count);
    if (n > 0) return n;
    const int32_t code = FTcp->LastErrorCode();
    if (code == EAGAIN || code == EWOULDBLOCK) {
      const String text = u"Timeout expired: the server sent nothing for " + IntToStr(FTcp->GetTimeout()) + u" s";
      if (FHandshaking) throw EScError(text + u" during the TLS handshake", seConnectionTimeout);
      throw EScError(text, seTimeoutSession);
    }
    if (code != 0) throw SocketException(FTcp->LastError(), code);
    return 0;
  }
  bool Wait(int32_t Ms) { return FTcp->WaitForData(Ms); }

  std::unique_ptr<TCRVioTcp> FTcp;
  TTlsHelloExtensions FClientExtensions, FServerExtensions;
  std::unique_ptr<TTlsClientChannel> FChannel;
  bool FHandshaking = false;
};

TTlsHandle& HandleOf(THandlerObject* Handle) {
  auto* h = dynamic_cast<TTlsHandle*>(Handle);
  if (h == nullptr) throw Exception(u"Invalid handle of the TLS I/O handler");
  return *h;
}

TTlsIOHandler* gSharedHandler = nullptr;

TTlsIOHandler& SharedHandler() {
  // Freed after every other object of the library, when the library
  // unloads or the process exits.
  static TTlsIOHandler* handler = gSharedHandler = new TTlsIOHandler();
  return *handler;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gTlsIoHandlerAtLoad = (static_cast<void>(SharedHandler()), true);

// Run after the static destructors of every unit of the library.
[[gnu::destructor(102)]] void FreeSharedHandler() {
  if (LeaveStateAtEnd()) return;  // a call still inside may be in a TLS read
  delete gSharedHandler;
  gSharedHandler = nullptr;
}
}  // namespace

// Loading the library registers the handler.
const bool kRegistered = (RegisterTlsIOHandler(), true);

}  // namespace

bool TTlsIOHandler::GetIsSecure(THandlerObject* Handle) { return Handle != nullptr; }

std::unique_ptr<THandlerObject> TTlsIOHandler::Connect(const String& Server, int32_t Port, THttpOptions*,
                                                       TSSLOptions* SSLOptions, TSSHOptions*, TIPVersion IPVersion,
                                                       int32_t Timeout) {
  auto handle = std::make_unique<TTlsHandle>(Server, Port, SSLOptions, IPVersion);
  handle->Open(Timeout);
  return handle;
}

void TTlsIOHandler::Disconnect(THandlerObject* Handle) {
  if (Handle != nullptr) HandleOf(Handle).Tcp().Close();
}

int32_t TTlsIOHandler::ReadNoWait(THandlerObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return HandleOf(Handle).Read(Buffer, Offset, Count);
}

int32_t TTlsIOHandler::Read(THandlerObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return HandleOf(Handle).Read(Buffer, Offset, Count);
}

int32_t TTlsIOHandler::Write(THandlerObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return HandleOf(Handle).Write(Buffer, Offset, Count);
}

bool TTlsIOHandler::WaitForData(THandlerObject* Handle, int32_t MillisecondsTimeout) {
  return HandleOf(Handle).WaitForData(MillisecondsTimeout);
}

int32_t TTlsIOHandler::GetTimeout(THandlerObject* Handle) { return HandleOf(Handle).Tcp().GetTimeout(); }

void TTlsIOHandler::SetTimeout(THandlerObject* Handle, int32_t Value) { HandleOf(Handle).Tcp().SetTimeout(Value); }

void RegisterTlsIOHandler() { SetDefaultSecureIOHandler(&SharedHandler()); }

}  // namespace jvo
