// The offer the TLS tests, the TLS fuzz target and the TLS benchmarks start
// from: TLS 1.0 to 1.2, ECDHE with AES-GCM first, then the ECDHE, RSA and
// DHE suites with AES-CBC (no RC4, no 3DES), the renegotiation SCSV,
// extended_master_secret, the groups x25519, P-256, P-384 and P-521 with
// uncompressed points, and every signature scheme the client verifies. It
// is wide on purpose: the tests pick suites from it, and the fuzz corpus's
// ServerHellos choose suites and groups it lists. Header only, so that the
// fuzz and benchmark targets, which link the TLS library alone, share it.
#pragma once

#include "tls/client_offer.h"

namespace jvo::test {

inline TTlsClientOffer FixtureOffer(const String& ServerName = String()) {
  TTlsClientOffer offer;
  offer.Protocols = ProtocolBit(tpTls10) | ProtocolBit(tpTls11) | ProtocolBit(tpTls12);
  // Indices of the tables in pki/cipher_suites: ECDHE-ECDSA and ECDHE-RSA
  // AES-GCM, ECDHE-RSA AES-CBC, RSA AES-CBC (SHA-1, then SHA-256), DHE-RSA
  // AES-CBC (the same).
  offer.CipherSuites = {36, 35, 28, 27, 24, 23, 8, 7, 10, 9, 16, 15, 18, 17};
  offer.Groups = {25, 7, 9, 10};
  offer.SignatureSchemes = {3, 4, 5, 12, 6, 7, 8, 9, 10, 11, 0, 1, 2, 13};
  offer.ExtendedMasterSecret = true;
  offer.EcPointFormats = true;
  offer.RenegotiationScsv = true;
  offer.DisableEmptyCbcRecord = true;
  offer.ServerName = ServerName;
  return offer;
}

}  // namespace jvo::test
