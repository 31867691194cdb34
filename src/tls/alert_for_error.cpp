/*
 * Turns the exception that ended a TLS connection into the alert to send to the peer, or says that
 * none is due. The exception is first sorted by its type, then by its error code, and the code is
 * looked up in a constant table. Both the result and the output argument matter: the description
 * is written only when the function returns true. No state is kept between calls.
 */
#include "tls/alert_for_error.h"

namespace jvo {

namespace {

// One table row. Several codes may share an alert, but a code should appear once, since the lookup
// keeps the last match.
struct TErrorAlert {
  TScErrorCode Code;
  AlertDescription Alert;
};

using A = AlertDescription;

// Errors of the record layer, the handshake and the certificate check; a
// code not listed is a negotiation that failed (handshake_failure).
constexpr TErrorAlert kErrorAlerts[] = {
    {seUnexpectedPacketType, A::kUnexpectedMessage},
    {seErrorHandshakeProcedure, A::kUnexpectedMessage},
    {seUnknownMessageType, A::kUnexpectedMessage},
    {seErrorServerKeyExchangeNonExportable, A::kUnexpectedMessage},
    {seServerCertificateNotReceived, A::kUnexpectedMessage},
    {seSessionTicketDenied, A::kUnexpectedMessage},
    {seCorruptMessage, A::kBadRecordMac},
    {seInvalidMessage, A::kDecodeError},
    {seInvalidMessageLength, A::kDecodeError},
    {seNotEnoughData, A::kDecodeError},
    {sePositionMoreSize, A::kDecodeError},
    {seWrongExtensionData, A::kDecodeError},
    {seVerifyEncAlgFailed, A::kIllegalParameter},
    {seInvalidCipherAlgorithm, A::kIllegalParameter},
    {seVerifyCompressAlgFailed, A::kIllegalParameter},
    {seCompressionNotSupported, A::kIllegalParameter},
    {seIllegalRandomParameter, A::kIllegalParameter},
    {seIllegalSessionIDParameter, A::kIllegalParameter},
    {seIllegalKeyShareParameters, A::kIllegalParameter},
    {seInvalidEllipticCurveName, A::kIllegalParameter},
    {seUnknownEllipticCurveId, A::kIllegalParameter},
    {seECurveDomainTypeNotSupported, A::kIllegalParameter},
    {seInvalidSignatureSchemeAlgorithm, A::kIllegalParameter},
    {seCertificateNotCorrespondToRequiredSignatureAlgorithms, A::kIllegalParameter},
    {seExtensionClassDuplicated, A::kIllegalParameter},
    {seUnsupportedExtension, A::kUnsupportedExtension},
    {seUnknownExtensionClass, A::kUnsupportedExtension},
    {seHashVerificationNotCorrespond, A::kDecryptError},
    {seCertSignatureNotValid, A::kDecryptError},
    {seNotAgreeOnProtocol, A::kProtocolVersion},
    {seErrorDiffieHelmanKeyLength, A::kInsufficientSecurity},
    {seErrorServerKeyExchangePublicKey, A::kInsufficientSecurity},
    {seErrorPublicKeyLength, A::kBadCertificate},
    {seCertNotTrusted, A::kUnknownCa},
    {seIssuerNotEqualSubject, A::kUnknownCa},
    {seCRLNotFound, A::kUnknownCa},
    {seCertNotValidityPeriod, A::kCertificateExpired},
    {seCertificateIsRevoked, A::kCertificateRevoked},
    {seUnknownCriticalExtension, A::kUnsupportedCertificate},
    {seInvalidPublicKeyAlgorithm, A::kUnsupportedCertificate},
    {seCertificateNotValid, A::kBadCertificate},
    {seCertCANotValid, A::kBadCertificate},
    {seCertKeyUsageNotValid, A::kBadCertificate},
    {seInvalidSubjectName, A::kBadCertificate},
    {seInsecureSignature, A::kBadCertificate},
    {seInvalidPolicies, A::kBadCertificate},
    {seCRLIsNotValid, A::kBadCertificate},
    {sePeerCertificateNotReceived, A::kBadCertificate},
    {seInvalidInputArgs, A::kInternalError},
    {seInternalError, A::kInternalError},
};

}  // namespace

// On false, Description keeps whatever the caller had in it, so it must not be read then.
bool AlertForError(const Exception& Error, AlertDescription& Description) {
  const auto* sc = dynamic_cast<const EScError*>(&Error);
  if (sc == nullptr) {
    // Not a TLS failure (a callback's, a library's): still the end.
    Description = A::kInternalError;
    // Returned here because the code checks below need sc, which is null for an exception of
    // another type.
    return true;
  }
  // The peer's fatal alert or close needs no answer.
  if (sc->ErrorCode() == seFailureAlert || sc->ErrorCode() == seConnectionClosed) return false;
  // Set before the lookup, so a code with no row keeps this value. A new error code therefore ends
  // as handshake_failure until it is given a row.
  Description = A::kHandshakeFailure;
  // Scans the whole table without stopping at a match; seCorruptMessage, for example, replaces the
  // default with bad_record_mac.
  for (const TErrorAlert& row : kErrorAlerts)
    if (row.Code == sc->ErrorCode()) Description = row.Alert;
  return true;
}

}  // namespace jvo
