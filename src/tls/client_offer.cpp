#include "tls/client_offer.h"

#include <memory>

#include "tls/hello_extensions.h"
#include "tls/tls13_key_share.h"
#include "tls/tls_options.h"

namespace jvo {

TTlsClientOffer DefaultClientOffer(const String& ServerName) {
  TTlsClientOffer offer;
  offer.Protocols = ProtocolBit(tpTls12) | ProtocolBit(tpTls13);
  // Indices of the tables in pki/cipher_suites.
  offer.CipherSuites = {37, 38, 27, 28, 35, 36};
  offer.Groups = {25, 7, 9};
  offer.KeyShares = {25};
  offer.SignatureSchemes = {3, 4, 6, 7, 8, 0, 1, 2, 12};
  offer.EcPointFormats = true;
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
  ClientExtensions.Clear();
  if (!Offer.ServerName.empty() && !IsIpLiteral(Offer.ServerName)) {
    auto name = std::make_unique<TTlsServerNameExtension>();
    name->FServerNames = {Offer.ServerName};
    ClientExtensions.Add(std::move(name));
  }
  if (Offer.ExtendedMasterSecret) ClientExtensions.Add(std::make_unique<TTlsExtendedMasterSecretExtension>());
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
