#include "zud/zud_tls_channel.h"

#include <algorithm>
#include <cstring>

#include "tls/handshake_layer.h"
#include "tls/hello_extensions.h"
#include "tls/tls_channel.h"
#include "tls/x509_chain_validator.h"

namespace jvo {
namespace {

// TTdsTlsClient: one TLS session of one link. The channel reads and writes
// the link through TlsReceive / TlsSend, which carry the records inside
// PRELOGIN packets until the link switches to TLS.
class TTdsTlsClient final : public TTDSTlsChannel {
 public:
  TTdsTlsClient(TTDS7Connection& Link, const TTDSTlsSettings& Settings) : FLink(Link) {
    auto options = std::make_unique<TTlsClientOptions>();
    TLoginTlsSettings login;
    login.HostName = Settings.HostName;
    login.Offer3Des = Settings.Offer3Des;
    login.MinDhBits = Settings.MinDhBits;
    login.MinRsaBits = Settings.MinRsaBits;
    FillLoginOptions(*options, FClientExtensions, FServerExtensions, login);
    options->FTimeout = Settings.TimeoutMs;
    if (Settings.ValidateCertificate)
      options->FCertificateValidator =
          std::make_shared<TX509ChainValidator>(Settings.HostName, TX509ChainValidator::DefaultTrustFile());
    else
      options->FTrustServerCertificate = true;  // the key is still read and its size checked
    FChannel = std::make_unique<TTlsClientChannel>(std::move(options));
    FChannel->OnSend = TTlsSendEvent::Bind<&TTdsTlsClient::LinkSend>(this);
    FChannel->OnReceive = TTlsReceiveEvent::Bind<&TTdsTlsClient::LinkReceive>(this);
    FChannel->OnClose = TNotifyEvent::Bind<&TTdsTlsClient::LinkClosed>(this);
  }

  ~TTdsTlsClient() override {
    FChannel.reset();
    std::fill(FPlain.begin(), FPlain.end(), uint8_t(0));
  }

  void Connect() override { FChannel->Connect(); }

  int32_t Send(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    return FChannel->Send(Buffer, Offset, Count);
  }

  int32_t Receive(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    if (Count <= 0) return 0;
    const int32_t n = std::min(Count, TTlsClientChannel::ReceiveBlockSize);
    if (FPlain.size() < size_t(n)) FPlain.resize(size_t(TTlsClientChannel::ReceiveBlockSize));
    const int32_t got = FChannel->Receive(FPlain, 0, n);
    if (got > 0) {
      std::memcpy(Buffer + Offset, FPlain.data(), size_t(got));
      std::fill(FPlain.begin(), FPlain.begin() + got, uint8_t(0));
    }
    return got;
  }

 private:
  void LinkSend(const uint8_t* Data, int32_t Count) { FLink.TlsSend(Data, Count); }
  int32_t LinkReceive(TBytes& Buffer, int32_t Offset, int32_t Count) {
    return FLink.TlsReceive(Buffer.data(), Offset, Count);
  }
  void LinkClosed(TObject*) { FLink.TlsClose(); }

  TTDS7Connection& FLink;
  TTlsHelloExtensions FClientExtensions;
  TTlsHelloExtensions FServerExtensions;
  TBytes FPlain;
  std::unique_ptr<TTlsClientChannel> FChannel;
};

}  // namespace

std::unique_ptr<TTDSTlsChannel> NewTdsTlsChannel(TTDS7Connection& Link, const TTDSTlsSettings& Settings) {
  return std::make_unique<TTdsTlsClient>(Link, Settings);
}

void RegisterTdsTlsClient() { SetTdsTlsChannelFactory(&NewTdsTlsChannel); }

}  // namespace jvo
