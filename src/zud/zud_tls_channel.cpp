#include "zud/zud_tls_channel.h"

#include <algorithm>
#include <cstring>

#include "tls/client_offer.h"
#include "tls/hello_extensions.h"
#include "tls/tls_channel.h"
#include "tls/x509_chain_validator.h"

namespace jvo {
namespace {

// The suites, groups and signature schemes of the login's offer: indices of
// the tables in pki/cipher_suites, under their IANA names.
enum TLoginSuite : uint8_t {
  kTlsRsaWith3desEdeCbcSha = 6,          // TLS_RSA_WITH_3DES_EDE_CBC_SHA
  kTlsRsaWithAes128CbcSha = 7,           // TLS_RSA_WITH_AES_128_CBC_SHA
  kTlsRsaWithAes256CbcSha = 8,           // TLS_RSA_WITH_AES_256_CBC_SHA
  kTlsRsaWithAes128CbcSha256 = 9,        // TLS_RSA_WITH_AES_128_CBC_SHA256
  kTlsRsaWithAes256CbcSha256 = 10,       // TLS_RSA_WITH_AES_256_CBC_SHA256
  kTlsDheRsaWith3desEdeCbcSha = 14,      // TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA
  kTlsDheRsaWithAes128CbcSha = 15,       // TLS_DHE_RSA_WITH_AES_128_CBC_SHA
  kTlsDheRsaWithAes256CbcSha = 16,       // TLS_DHE_RSA_WITH_AES_256_CBC_SHA
  kTlsDheRsaWithAes128CbcSha256 = 17,    // TLS_DHE_RSA_WITH_AES_128_CBC_SHA256
  kTlsDheRsaWithAes256CbcSha256 = 18,    // TLS_DHE_RSA_WITH_AES_256_CBC_SHA256
  kTlsEcdheRsaWithAes128CbcSha = 23,     // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA
  kTlsEcdheRsaWithAes256CbcSha = 24,     // TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA
  kTlsEcdheRsaWithAes128GcmSha256 = 27,  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
  kTlsEcdheRsaWithAes256GcmSha384 = 28,  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
  kTlsEcdheEcdsaWithAes128GcmSha256 = 35,  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
  kTlsEcdheEcdsaWithAes256GcmSha384 = 36,  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
};
enum TLoginGroup : uint8_t { kSecp256r1 = 7, kSecp384r1 = 9, kSecp521r1 = 10, kX25519 = 25 };
enum TLoginScheme : uint8_t {
  kRsaPkcs1Sha256 = 0,
  kRsaPkcs1Sha384 = 1,
  kRsaPkcs1Sha512 = 2,
  kEcdsaSecp256r1Sha256 = 3,
  kEcdsaSecp384r1Sha384 = 4,
  kEcdsaSecp521r1Sha512 = 5,
  kRsaPssRsaeSha256 = 6,
  kRsaPssRsaeSha384 = 7,
  kRsaPssRsaeSha512 = 8,
  kRsaPssPssSha256 = 9,
  kRsaPssPssSha384 = 10,
  kRsaPssPssSha512 = 11,
  kEd25519 = 12,
  kRsaPkcs1Sha1 = 13,
};

// LoginTlsOffer: TLS 1.0 to 1.2; forward secrecy and AEAD first, then the
// RSA and DHE AES suites. RC4 is left out (RFC 7465), the 3DES suites (64-bit blocks)
// unless the settings ask for them. The renegotiation SCSV,
// extended_master_secret, the ECDHE suites' groups with uncompressed points,
// the schemes this client verifies (ECDSA and EdDSA first), server_name for
// a host name.
TTlsClientOffer LoginTlsOffer(const TTDSTlsSettings& Settings) {
  TTlsClientOffer offer;
  offer.Protocols = ProtocolBit(tpTls10) | ProtocolBit(tpTls11) | ProtocolBit(tpTls12);
  offer.CipherSuites = {kTlsEcdheEcdsaWithAes256GcmSha384, kTlsEcdheEcdsaWithAes128GcmSha256,
                        kTlsEcdheRsaWithAes256GcmSha384,   kTlsEcdheRsaWithAes128GcmSha256,
                        kTlsEcdheRsaWithAes256CbcSha,      kTlsEcdheRsaWithAes128CbcSha,
                        kTlsRsaWithAes256CbcSha,           kTlsRsaWithAes128CbcSha,
                        kTlsRsaWithAes256CbcSha256,        kTlsRsaWithAes128CbcSha256,
                        kTlsDheRsaWithAes256CbcSha,        kTlsDheRsaWithAes128CbcSha,
                        kTlsDheRsaWithAes256CbcSha256,     kTlsDheRsaWithAes128CbcSha256};
  offer.CipherSuites.reserve(16);  // sized up front: growing the list makes GCC 12 at -O3 warn falsely of a copy past it
  if (Settings.Offer3Des)
    offer.CipherSuites.insert(offer.CipherSuites.end(), {kTlsRsaWith3desEdeCbcSha, kTlsDheRsaWith3desEdeCbcSha});
  offer.Groups = {kX25519, kSecp256r1, kSecp384r1, kSecp521r1};
  offer.SignatureSchemes = {kEcdsaSecp256r1Sha256, kEcdsaSecp384r1Sha384, kEcdsaSecp521r1Sha512, kEd25519,
                            kRsaPssRsaeSha256,     kRsaPssRsaeSha384,     kRsaPssRsaeSha512,     kRsaPssPssSha256,
                            kRsaPssPssSha384,      kRsaPssPssSha512,      kRsaPkcs1Sha256,       kRsaPkcs1Sha384,
                            kRsaPkcs1Sha512,       kRsaPkcs1Sha1};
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
