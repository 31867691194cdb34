// What a TLS client offers in its ClientHello, as a value the caller fills
// (or takes from DefaultClientOffer) and hands to ApplyClientOffer, which
// turns it into the client's options and extension list. The policy of a
// particular protocol (which versions, which suites in which order) belongs
// to its caller; this library only knows what it supports.
#pragma once

#include <cstdint>
#include <vector>

#include "pki/sc_algorithms.h"
#include "rtl/ustring.h"

namespace jvo {

class TTlsClientOptions;
class TTlsHelloExtensions;

struct TTlsClientOffer {
  TScSSLProtocols Protocols = 0;
  // CipherSuites: indices of the suite table (pki/cipher_suites), most
  // preferred first.
  std::vector<uint8_t> CipherSuites;
  // Groups: supported_groups, most preferred first (indices of the group
  // table); none: no extension.
  std::vector<uint8_t> Groups;
  // KeyShares: the groups of the TLS 1.3 key shares sent up front; none: no
  // key_share extension.
  std::vector<uint8_t> KeyShares;
  // SignatureSchemes: signature_algorithms (indices of the scheme table);
  // none: no extension.
  std::vector<uint8_t> SignatureSchemes;
  bool ExtendedMasterSecret = false;
  // EcPointFormats: ec_point_formats with uncompressed points only.
  bool EcPointFormats = false;
  // RenegotiationScsv: TLS_EMPTY_RENEGOTIATION_INFO_SCSV after the suites.
  bool RenegotiationScsv = false;
  // DisableEmptyCbcRecord: no empty record before each CBC record of
  // TLS 1.0.
  bool DisableEmptyCbcRecord = false;
  // ServerName: the name sent in server_name. Only a host name is sent
  // (RFC 6066 section 3): empty or an address literal sends none. "The
  // hostname is represented as a byte string using ASCII encoding without
  // a trailing dot" (ibid.): a fully qualified "db.example.com." is sent
  // as "db.example.com" (the host-name check keeps the dot, see
  // TScCertificate::MatchHostName).
  String ServerName;
};

// DefaultClientOffer: the offer of a caller with no policy of its own:
// TLS 1.2 and 1.3; the TLS 1.3 AES-GCM suites, then TLS 1.2 ECDHE with
// AES-GCM (RSA and ECDSA keys); the groups x25519, P-256 and P-384 with an
// x25519 share; the schemes ECDSA P-256/P-384, RSA-PSS, RSA PKCS #1 with
// SHA-2 and Ed25519; the renegotiation SCSV (RFC 5746); server_name for
// ServerName.
TTlsClientOffer DefaultClientOffer(const String& ServerName);

// ApplyClientOffer: sets the options' protocols, suites, compression (none),
// SCSV and empty-record switches, fills ClientExtensions in this order:
// server_name, extended_master_secret, supported_groups, key_share,
// ec_point_formats, signature_algorithms; empties ServerExtensions; and
// points the options at both lists, which must outlive the channel. Other
// options (key sizes, certificate checks, time-out) are left as they are.
void ApplyClientOffer(const TTlsClientOffer& Offer, TTlsClientOptions& Options, TTlsHelloExtensions& ClientExtensions,
                      TTlsHelloExtensions& ServerExtensions);

// IsIpLiteral: an IPv4 dotted quad or an IPv6 address (with a colon).
bool IsIpLiteral(const String& Host);

}  // namespace jvo
