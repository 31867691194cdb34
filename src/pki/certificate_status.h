// TScCertificateStatus: what the check of a certificate (or a chain) found;
// a status set holds bit (1 << status). Shared by the certificate classes and
// the TLS client's certificate check.
#pragma once

#include <array>
#include <cstdint>

#include "rtl/ustring.h"

namespace jvo {

enum TScCertificateStatus : uint8_t {
  csValid = 0,
  csOtherError = 1,
  csExpired = 2,
  csInsecureSignature = 3,
  csInvalidPolicies = 4,
  csUnknownCriticalExtension = 5,
  csCRLNotFound = 6,
  csCRLIsNotValid = 7,
  csCertificateIsRevoked = 8,
  csInvalidBasicConstraints = 9,
  csInvalidKeyUsage = 10,
  csIssuerNotEqualSubject = 11,
  csInvalidSubjectName = 12,
  csUntrustedRoot = 13,
  csInvalidSignature = 14,
};
using TScCertificateStatusSet = uint16_t;
constexpr size_t kCertificateStatusCount = csInvalidSignature + 1;
// TScStatusReasons: for a status of a set, a text that says more than the
// status's own message (the name constraints behind
// csInvalidBasicConstraints, a CA key too small behind csInsecureSignature);
// empty where nothing more is known.
using TScStatusReasons = std::array<String, kCertificateStatusCount>;
constexpr TScCertificateStatusSet StatusBit(TScCertificateStatus s) {
  return static_cast<TScCertificateStatusSet>(1u << s);
}
inline void Include(TScCertificateStatusSet& set, TScCertificateStatus s) { set |= StatusBit(s); }
// The default minimum key sizes of a TLS server and its CAs, in bits (RSA
// and DSA by the modulus or prime, EC by the curve's size).
constexpr int32_t kDefaultMinRsaKeySize = 2048;
constexpr int32_t kDefaultMinEcKeySize = 224;

inline bool Contains(TScCertificateStatusSet set, TScCertificateStatus s) { return (set & StatusBit(s)) != 0; }

}  // namespace jvo
