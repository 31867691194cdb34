#include "zud/zud_tls_channel.h"

#include "pki/cipher_suites.h"
#include "rtl/exception.h"
#include "tls/client_offer.h"
#include "tls/hello_extensions.h"
#include "transport/host_name_a_labels.h"
#include "tls/tls_channel.h"
#include "tls/x509_chain_validator.h"

namespace jvo {
namespace {

// LoginTlsOffer: TLS 1.0 to 1.2; forward secrecy and AEAD first, then the
// RSA and DHE AES suites. RC4 is left out (RFC 7465), the 3DES suites (64-bit blocks)
// unless the settings ask for them. The renegotiation SCSV,
// extended_master_secret, the ECDHE suites' groups with uncompressed points,
// the schemes this client verifies (ECDSA and EdDSA first), server_name for
// a host name.
TTlsClientOffer LoginTlsOffer(const TTDSTlsSettings& Settings) {
  TTlsClientOffer offer;
  offer.Protocols = ProtocolBit(tpTls10) | ProtocolBit(tpTls11) | ProtocolBit(tpTls12);
  offer.CipherSuites = {tcsEcdheEcdsaWithAes256GcmSha384, tcsEcdheEcdsaWithAes128GcmSha256,
                        tcsEcdheRsaWithAes256GcmSha384,   tcsEcdheRsaWithAes128GcmSha256,
                        tcsEcdheRsaWithAes256CbcSha,      tcsEcdheRsaWithAes128CbcSha,
                        tcsRsaWithAes256CbcSha,           tcsRsaWithAes128CbcSha,
                        tcsRsaWithAes256CbcSha256,        tcsRsaWithAes128CbcSha256,
                        tcsDheRsaWithAes256CbcSha,        tcsDheRsaWithAes128CbcSha,
                        tcsDheRsaWithAes256CbcSha256,     tcsDheRsaWithAes128CbcSha256};
  offer.CipherSuites.reserve(16);  // sized up front: growing the list makes GCC 12 at -O3 warn falsely of a copy past it
  if (Settings.Offer3Des)
    offer.CipherSuites.insert(offer.CipherSuites.end(), {tcsRsaWith3desEdeCbcSha, tcsDheRsaWith3desEdeCbcSha});
  offer.Groups = {ngX25519, ngSecp256r1, ngSecp384r1, ngSecp521r1};
  offer.SignatureSchemes = {ssEcdsaSecp256r1Sha256, ssEcdsaSecp384r1Sha384, ssEcdsaSecp521r1Sha512, ssEd25519,
                            ssRsaPssRsaeSha256,     ssRsaPssRsaeSha384,     ssRsaPssRsaeSha512,     ssRsaPssPssSha256,
                            ssRsaPssPssSha384,      ssRsaPssPssSha512,      ssRsaPkcs1Sha256,       ssRsaPkcs1Sha384,
                            ssRsaPkcs1Sha512,       ssRsaPkcs1Sha1};
  offer.ExtendedMasterSecret = true;
  offer.EcPointFormats = true;
  offer.RenegotiationScsv = true;
  offer.DisableEmptyCbcRecord = true;
  offer.ServerName = Settings.HostName;
  return offer;
}

// TTdsTlsClient: one TLS session of one link. The channel reads and writes
// the link through TlsReceive / TlsSend, which carry the records inside
// PRELOGIN packets until the link switches to TLS.
class TTdsTlsClient final : public TTDSTlsChannel {
 public:
  TTdsTlsClient(TTDS7Connection& Link, const TTDSTlsSettings& Settings) : FLink(Link) {
    auto options = std::make_unique<TTlsClientOptions>();
    ApplyClientOffer(LoginTlsOffer(Settings), *options, FClientExtensions, FServerExtensions);
    options->FMinDHKeySize = Settings.MinDhBits;
    options->FMinRsaKeySize = Settings.MinRsaBits;
    options->FTimeout = Settings.TimeoutMs;
    // A check without a name would accept any certificate a trusted CA
    // issued, for whatever host: refused before anything goes out.
    if (Settings.ValidateCertificate && Settings.HostName.empty())
      throw Exception(u"No server name to check the server's certificate against");
    if (Settings.ValidateCertificate)
      options->FCertificateValidator =
          std::make_shared<TX509ChainValidator>(HostNameToALabels(Settings.HostName),
                                                TX509ChainValidator::DefaultTrustFile());
    else
      options->FTrustServerCertificate = true;  // the key is still read and its size checked
    FChannel = std::make_unique<TTlsClientChannel>(std::move(options));
    FChannel->OnSend = TTlsSendEvent::Bind<&TTdsTlsClient::LinkSend>(this);
    FChannel->OnReceive = TTlsReceiveEvent::Bind<&TTdsTlsClient::LinkReceive>(this);
    FChannel->OnClose = TNotifyEvent::Bind<&TTdsTlsClient::LinkClosed>(this);
  }

  ~TTdsTlsClient() override { FChannel.reset(); }

  void Connect() override { FChannel->Connect(); }

  int32_t Send(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    return FChannel->Send(Buffer, Offset, Count);
  }

  int32_t Receive(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    if (Count <= 0) return 0;
    // The link takes 0 for the end of the stream: records without data (the
    // empty record a TLS 1.0 CBC server puts before each real one) are read
    // past, so 0 comes only with the server's close_notify. The data goes
    // from the channel's receive buffer straight into the link's.
    return FChannel->ReceiveData(Buffer + Offset, Count);
  }

  bool DataWaiting(const std::function<bool()>& TransportHasBytes) override {
    // Records that carry no data (an empty record, a warning alert) may
    // follow a complete answer: each waiting record is read until data
    // shows or nothing waits. A session that has ended delivers nothing
    // more, whatever bytes wait behind its end: no data waits, and the
    // transport is not looked at again. Its end (the server's fatal alert,
    // a record refused, a flood of empty ones, the close_notify) is not
    // raised here, where it would take the place of an answer read whole
    // just before it: the channel keeps it, and the next Send or Receive
    // raises it. So is a connection the server closed after the answer,
    // also inside a record it had begun: the next read meets that end.
    TBytes one(1);
    for (;;) {
      if (FChannel->GetAvailable() > 0) return true;
      if (FChannel->Ended() || !TransportHasBytes()) return false;
      try {
        if (FChannel->Receive(one, 0, 1) > 0) return true;
      } catch (const Exception&) {
        // The transport's failure, not the session's or the stream's end.
        if (!FChannel->Ended() && !FChannel->TransportEnded()) throw;
        return false;
      }
    }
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
  std::unique_ptr<TTlsClientChannel> FChannel;
};

}  // namespace

std::unique_ptr<TTDSTlsChannel> NewTdsTlsChannel(TTDS7Connection& Link, const TTDSTlsSettings& Settings) {
  return std::make_unique<TTdsTlsClient>(Link, Settings);
}

void RegisterTdsTlsClient() { SetTdsTlsChannelFactory(&NewTdsTlsChannel); }

}  // namespace jvo
