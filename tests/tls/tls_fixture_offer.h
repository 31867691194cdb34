// The offer the TLS tests, the TLS fuzz target and the TLS benchmarks start
// from: TLS 1.0 to 1.2, ECDHE with AES-GCM first, then the ECDHE, RSA and
// DHE suites with AES-CBC (no RC4, no 3DES), the renegotiation SCSV,
// extended_master_secret, the groups x25519, P-256, P-384 and P-521 with
// uncompressed points, and every signature scheme the client verifies. It
// is wide on purpose: the tests pick suites from it, and the fuzz corpus's
// ServerHellos choose suites and groups it lists. Header only, so that the
// fuzz and benchmark targets, which link the TLS library alone, share it.
#pragma once

#include "pki/cipher_suites.h"
#include "tls/client_offer.h"

namespace jvo::test {

inline TTlsClientOffer FixtureOffer(const String& ServerName = String()) {
  TTlsClientOffer offer;
  offer.Protocols = ProtocolBit(tpTls10) | ProtocolBit(tpTls11) | ProtocolBit(tpTls12);
  // ECDHE-ECDSA and ECDHE-RSA AES-GCM, ECDHE-RSA AES-CBC, RSA AES-CBC
  // (SHA-1, then SHA-256), DHE-RSA AES-CBC (the same).
  offer.CipherSuites = {tcsEcdheEcdsaWithAes256GcmSha384, tcsEcdheEcdsaWithAes128GcmSha256,
                        tcsEcdheRsaWithAes256GcmSha384,   tcsEcdheRsaWithAes128GcmSha256,
                        tcsEcdheRsaWithAes256CbcSha,      tcsEcdheRsaWithAes128CbcSha,
                        tcsRsaWithAes256CbcSha,           tcsRsaWithAes128CbcSha,
                        tcsRsaWithAes256CbcSha256,        tcsRsaWithAes128CbcSha256,
                        tcsDheRsaWithAes256CbcSha,        tcsDheRsaWithAes128CbcSha,
                        tcsDheRsaWithAes256CbcSha256,     tcsDheRsaWithAes128CbcSha256};
  offer.Groups = {ngX25519, ngSecp256r1, ngSecp384r1, ngSecp521r1};
  offer.SignatureSchemes = {ssEcdsaSecp256r1Sha256, ssEcdsaSecp384r1Sha384, ssEcdsaSecp521r1Sha512, ssEd25519,
                            ssRsaPssRsaeSha256,     ssRsaPssRsaeSha384,     ssRsaPssRsaeSha512,     ssRsaPssPssSha256,
                            ssRsaPssPssSha384,      ssRsaPssPssSha512,      ssRsaPkcs1Sha256,       ssRsaPkcs1Sha384,
                            ssRsaPkcs1Sha512,       ssRsaPkcs1Sha1};
  offer.ExtendedMasterSecret = true;
  offer.EcPointFormats = true;
  offer.RenegotiationScsv = true;
  offer.DisableEmptyCbcRecord = true;
  offer.ServerName = ServerName;
  return offer;
}

}  // namespace jvo::test
