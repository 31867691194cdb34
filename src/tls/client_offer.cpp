/*
 * Builds a default set of ClientHello choices and translates such a set into the form the
 * handshake reads. The offer is a plain value, so a caller can change it between the two steps;
 * the handshake sees nothing of it until it is applied. Applying writes the scalar settings first,
 * then rebuilds the client's extension list, and links both lists to the options last, so a
 * refused server name throws before the linking.
 */
#include "tls/client_offer.h"

#include <memory>

#include "pki/cipher_suites.h"
#include "tls/hello_extensions.h"
#include "transport/host_name_a_labels.h"
#include "tls/tls13_key_share.h"
#include "tls/tls_options.h"

namespace jvo {

TTlsClientOffer DefaultClientOffer(const String& ServerName) {
  TTlsClientOffer offer;
  offer.Protocols = ProtocolBit(tpTls12) | ProtocolBit(tpTls13);
  offer.CipherSuites = {tcsAes128GcmSha256,
                        tcsAes256GcmSha384,
                        tcsEcdheRsaWithAes128GcmSha256,
                        tcsEcdheRsaWithAes256GcmSha384,
                        tcsEcdheEcdsaWithAes128GcmSha256,
                        tcsEcdheEcdsaWithAes256GcmSha384};
  offer.Groups = {ngX25519, ngSecp256r1, ngSecp384r1};
  // A server that wants P-256 or P-384 instead has to ask for that share with a HelloRetryRequest,
  // which costs one more round trip.
  offer.KeyShares = {ngX25519};
  offer.SignatureSchemes = {ssEcdsaSecp256r1Sha256, ssEcdsaSecp384r1Sha384, ssRsaPssRsaeSha256,
                            ssRsaPssRsaeSha384,     ssRsaPssRsaeSha512,     ssRsaPkcs1Sha256,
                            ssRsaPkcs1Sha384,       ssRsaPkcs1Sha512,       ssEd25519};
  offer.EcPointFormats = true;
  // RFC 5746 section 3.4: a TLS 1.2 server must see that the client
  // renegotiates securely, or the client refuses it for lacking the same.
  offer.RenegotiationScsv = true;
  offer.ServerName = ServerName;
  return offer;
}

void ApplyClientOffer(const TTlsClientOffer& Offer, TTlsClientOptions& Options, TTlsHelloExtensions& ClientExtensions,
                      TTlsHelloExtensions& ServerExtensions) {
  Options.FProtocols = Offer.Protocols;
  Options.SetCipherSuites(Offer.CipherSuites);
  Options.FCompression = tcNone;
  Options.FDisableEmptyCbcRecord = Offer.DisableEmptyCbcRecord;
  Options.FOfferRenegotiationScsv = Offer.RenegotiationScsv;
  // Drops whatever the caller had put in the list, so extensions of its own must be added after
  // this call.
  ClientExtensions.Clear();
  String serverName = Offer.ServerName;
  // The dot goes before the literal test: "10.0.0.1." would fail that test, since no digit follows
  // its last dot. A lone "." is kept.
  if (serverName.size() > 1 && serverName.back() == u'.') serverName.pop_back();
  if (!serverName.empty() && !IsIpLiteral(serverName)) {
    auto name = std::make_unique<TTlsServerNameExtension>();
    // As the certificate names it, and the check compares it (A-labels);
    // a name that cannot be encoded is not sent at all.
    const TALabels labels = ToALabels(serverName);
    if (!labels.Refusal.empty()) throw EScError(labels.Refusal, seInvalidInputArgs);
    name->FServerNames = {labels.Name};
    ClientExtensions.Add(std::move(name));
  }
  if (Offer.ExtendedMasterSecret) ClientExtensions.Add(std::make_unique<TTlsExtendedMasterSecretExtension>());
  // CheckServerCurve holds the server's curve to this list; without the extension only its minimum
  // size is checked.
  if (!Offer.Groups.empty()) {
    auto groups = std::make_unique<TTlsSupportedGroupsExtension>();
    for (uint8_t g : Offer.Groups) groups->AddGroup(g);
    ClientExtensions.Add(std::move(groups));
  }
  if (!Offer.KeyShares.empty()) {
    auto shares = std::make_unique<TTlsKeyShareExtension>();
    for (uint8_t g : Offer.KeyShares) shares->AddGroup(g);
    ClientExtensions.Add(std::move(shares));
  }
  if (Offer.EcPointFormats) ClientExtensions.Add(std::make_unique<TTlsEcPointFormatsExtension>());
  // Without this extension OfferedSignatureSchemes falls back to the two SHA-1 schemes.
  if (!Offer.SignatureSchemes.empty()) {
    auto schemes = std::make_unique<TTlsSignatureAlgorithmsExtension>();
    for (uint8_t s : Offer.SignatureSchemes) schemes->AddScheme(s);
    ClientExtensions.Add(std::move(schemes));
  }
  ServerExtensions.Clear();
  Options.FClientHelloExtensions = &ClientExtensions;
  Options.FServerHelloExtensions = &ServerExtensions;
}

bool IsIpLiteral(const String& Host) {
  // IPv6 literals hold a colon (with or without brackets); IPv4 ones are
  // four dotted decimals.
  if (Host.find(u':') != String::npos) return true;
  int parts = 0, digits = 0;
  for (char16_t c : Host) {
    if (c == u'.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= u'0' && c <= u'9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 3;
}

}  // namespace jvo
