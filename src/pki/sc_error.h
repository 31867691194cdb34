// EScError and TScErrorCode: the one exception class of the key, certificate
// and TLS code, with its one-byte error code and fixed English texts.
//
// EScError(code) takes the table's text unformatted; CreateFmt formats the
// given text (normally the same code's, see ScErrorText) with Format. A text
// given without a code carries seInternalError. CopyException makes an
// independent copy of an exception for raising on another thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rtl/exception.h"
#include "rtl/format.h"

namespace jvo {

// The values run without a gap from 0 to 255 and so use up the whole uint8_t: a further code has
// no number left unless the underlying type is widened, and FErrorCode with it. Being an unscoped
// enum, a code converts to an integer by itself, but an integer needs a cast to become a code. The
// text of a code is looked up by ScErrorText, so a change of meaning here has to be matched by a
// change of text there.
enum TScErrorCode : uint8_t {
  // Its text is empty, so an EScError built from this code alone would carry an empty message.
  seSuccess = 0,
  // Also what an EScError reports when it was built from a text alone, so this code does not point
  // to one particular cause; the message has to tell.
  seInternalError = 1,
  // Raised for a null item or null source by the checked list, for a null source by TByteRangeRef,
  // and by the storage coding when an item is of none of the classes it handles.
  seInvalidInputArgs = 2,
  seInvalidInputArg = 3,
  // RaiseInvalidObjectClass formats this text with two class names, the expected one first and the
  // one met second. Raise it through CreateCode, since EScError(code) does not fill in arguments.
  seInvalidObjectClass = 4,
  // Formatted with two class names as well, but here the source comes first and the destination
  // second; swapping them gives a message that reads the wrong way round.
  seAssignError = 5,
  seClientOpened = 6,
  seServerOpened = 7,
  seClientClosed = 8,
  seInvalidCipherAlgorithm = 9,
  seInvalidHashAlgorithm = 10,
  seInvalidCompressionAlgorithm = 11,
  seInvalidPublicKeyAlgorithm = 12,
  seInvalidKeyExchangeAlgorithm = 13,
  seInvalidSignatureAlgorithm = 14,
  seUnknownHashAlgorithm = 15,
  seUnknownSignatureAlgorithm = 16,
  seCompressionNotSupported = 17,
  seCompressorNotAssigned = 18,
  seAcceptTimedOut = 19,
  seConnectionNotSecure = 20,
  seSourceConnectionNotSecure = 21,
  seConnectionNotDefined = 22,
  seChannelNotDefined = 23,
  seConnectionTimeout = 24,
  seCannotSendData = 25,
  seCannotSendClientData = 26,
  seCannotListenPF = 27,
  seHostKeysNotFound = 28,
  seHostKeyNotVerifed = 29,
  seUnexpectedEOP = 30,
  seNoPacketReceived = 31,
  seAuthenticationFailed = 32,
  seTimeoutSession = 33,
  seVerifyKeyExAlgFailed = 34,
  seVerifyHostKeyFailed = 35,
  seVerifyEncAlgFailed = 36,
  seVerifyCompressAlgFailed = 37,
  seVerifyMacAlgFailed = 38,
  seInvalidServerVersion = 39,
  seNotCompatibleServerVersion = 40,
  seInvalidPacketSize = 41,
  seInvalidPaddingSize = 42,
  seEmptyUsername = 43,
  seClientNotDefined = 44,
  seOpenChannelError = 45,
  seBadKeyAlgorithm = 46,
  seNotDirectChannel = 47,
  sePrivateKeyNotFound = 48,
  seNotEnoughData = 49,
  seUnsupportedSessionType = 50,
  seUnsupportedRequestType = 51,
  seServerNotSupportShell = 52,
  seClientE_OutOfRange = 53,
  seServerF_OutOfRange = 54,
  seUnknownReplyExtensionType = 55,
  seUnknownFileType = 56,
  seUnknownTextHintValue = 57,
  seUnsupportedAttribute = 58,
  seUnsupportedBlockMode = 59,
  seUnsupportedExtensionName = 60,
  seUnsupportedFileAttrData = 61,
  seServerNotSupportSFTP = 62,
  seUnsupportedSFTPOperation = 63,
  seUnknownSFTPClientVersion = 64,
  seUnknownSFTPServerVersion = 65,
  seSFTPClientActive = 66,
  seInvalidFileHandle = 67,
  seStreamReadError = 68,
  seSFTPServerError = 69,
  sePathNotAllowed = 70,
  seImpersonationLogonUserFail = 71,
  seImpersonateUserFail = 72,
  seSFTPInitializationFail = 73,
  seUnexpectedPacketType = 74,
  seUnknownMessageType = 75,
  seUnexpectedPacket = 76,
  seInvalidMessage = 77,
  seInvalidMessageLength = 78,
  seCorruptMessage = 79,
  seSocketClosed = 80,
  seConnectionClosed = 81,
  seWrongHostname = 82,
  seWrongPort = 83,
  seHashVerificationNotCorrespond = 84,
  seCannotWriteSocketData = 85,
  seSocketNotConnected = 86,
  seInvalidEllipticCurveName = 87,
  seUnknownProtocolVersion = 88,
  seIllegalRandomParameter = 89,
  seIllegalSessionIDParameter = 90,
  seIllegalKeyShareParameters = 91,
  seErrorServerKeyExchangeNonExportable = 92,
  seErrorServerKeyExchangePublicKey = 93,
  sePeerCertificateNotReceived = 94,
  seServerCertificateNotReceived = 95,
  seECurveDomainTypeNotSupported = 96,
  seErrorHandshakeProcedure = 97,
  seErrorPublicKeyLength = 98,
  seErrorDiffieHelmanKeyLength = 99,
  seFailureAlert = 100,
  seNotAgreeOnProtocol = 101,
  seNormalConnectionIsNotSupported = 102,
  seServerCertificateEmpty = 103,
  seCertificateMustBePrivate = 104,
  seSsl3PsepdoRandomError = 105,
  seInvalidOperation = 106,
  seWrongExtensionData = 107,
  seInvalidRenegotiationInfo = 108,
  seRenegotiationDenied = 109,
  seUnknownExtensionClass = 110,
  seUnsupportedExtension = 111,
  seReceivedExtensionDuplicated = 112,
  seDataSentAfterShutdown = 113,
  seSessionTicketDenied = 114,
  seSourceSessionTicketAbsent = 115,
  seExtensionClassDuplicated = 116,
  seCertificateNotCorrespondToCertificateRequest = 117,
  seCertificateNotCorrespondToRequiredSignatureAlgorithms = 118,
  seInvalidSignatureSchemeAlgorithm = 119,
  seCookiesInInitialClientHello = 120,
  seCryptoAPIStorageNotSupportUsers = 121,
  seCryptoAPIStorageNotSupportCRLs = 122,
  // WriteStorageObject formats this text with the class name of the item that was not ready.
  seObjNotReady = 123,
  // Raised when a key packet is to be exported from a key that is not ready; ExportUserKeyBlob
  // raises it also for a user that has no key object.
  seKeyNotReady = 124,
  // ImportKeyPacket raises this when the reader of the key blob returned normally and yet the key
  // is not ready. The key has been cleared by then.
  seBrokenKey = 125,
  seStorageNoSet = 126,
  seIPCorruptData = 127,
  seHashChangedAfterWrite = 128,
  sePositiveOverflow = 129,
  seNegativeUnderflow = 130,
  seValueHasNoInverse = 131,
  seInvalidBigIntegerRadix = 132,
  seBitCountMultiple = 133,
  seUseGenerateECMethod = 134,
  seNotPositiveExponents = 135,
  seCSPError = 136,
  seNotCompatibleFormatWithPublicKeyOnly = 137,
  seNotCompatibleFormatWithECKey = 138,
  seNotCompatibleFormatWithPassphrase = 139,
  seNotCompatibleFormatWithComment = 140,
  seNullName = 141,
  seCannotSignData = 142,
  seCannotDecryptData = 143,
  seDSACannotEncrypt = 144,
  seECCannotEncrypt = 145,
  seCipherNotSupported = 146,
  // ImportUserKeyBlob raises this when the user has no key object to load the packet into.
  seKeyAuthNotSupported = 147,
  // The storage coding gives this one code for input that is too short, an unknown tag or version,
  // a digest that does not match, a missing password and a record of another user. A caller
  // therefore cannot tell a wrong password from damaged data by the code.
  seWrongDataFormat = 148,
  seObjectNotFound = 149,
  seKeyPathNotFound = 150,
  seObjectAlreadyExists = 151,
  seKeyNotPrivate = 152,
  seObjNameMissing = 153,
  seDuplicateObjName = 154,
  seUserNameMissing = 155,
  seDuplicateUserName = 156,
  seCertificateNameMissing = 157,
  seDuplicateCertificateName = 158,
  seCertificateNotExists = 159,
  seCertificateNotReady = 160,
  seCRLNotReady = 161,
  seLargeExpLength = 162,
  seCertificateNotValid = 163,
  seCertNotValidityPeriod = 164,
  seCertCANotValid = 165,
  seCertKeyUsageNotValid = 166,
  seIssuerNotEqualSubject = 167,
  seInvalidSubjectName = 168,
  seCertNotTrusted = 169,
  seCertSignatureNotValid = 170,
  seInsecureSignature = 171,
  seInvalidPolicies = 172,
  seUnknownCriticalExtension = 173,
  seCRLNotFound = 174,
  seCRLIsNotValid = 175,
  seCertificateIsRevoked = 176,
  seNonCertificate = 177,
  seEmptyStorageName = 178,
  seErrorRequestingIssuer = 179,
  seErrorRequestingSubject = 180,
  seCannotFindCertificate = 181,
  seBadKeyData = 182,
  seErrorSigningData = 183,
  seErrorVerifyingData = 184,
  seErrorEncryptingData = 185,
  seUnableFindCertChain = 186,
  seUnableVerifyCert = 187,
  seDistinguishedNameNotFound = 188,
  seCertStorageCannotBeChanged = 189,
  seWrongCertContext = 190,
  seWrongCRLContext = 191,
  seCertKeyCannotBeChanged = 192,
  seCannotOpenRegistry = 193,
  seCannotFindProviderName = 194,
  seChangingReadOnlyStorage = 195,
  seUnknownAlgorithm = 196,
  seUnknownMGFId = 197,
  seImproperPaddingMode = 198,
  seChangingReadOnlyObject = 199,
  sewNAFError = 200,
  sePointInfinitive = 201,
  seUnknownECParametersFormat = 202,
  seUnsupportedECParameters = 203,
  seUnknownEllipticCurveId = 204,
  seECCryptographyNotInitialized = 205,
  seWrongECPointFormat = 206,
  seWrongEllipticCurvesParameters = 207,
  sePreHashTypeNotSupported = 208,
  seCannotConvert = 209,
  seChoiceLexemNotDefined = 210,
  seDataTypeIsSet = 211,
  seLexemNotFound = 212,
  seCertificateNotCorrespondToRecipient = 213,
  seNullSubjectKeyIdentifier = 214,
  seStorageAndCertNoSet = 215,
  seCertificateNotDefined = 216,
  seUnknownCertFormat = 217,
  seContentDataNotFound = 218,
  seSignatureNotFound = 219,
  seInvalidIdentifierType = 220,
  seInvalidRecipientInfo = 221,
  seRecipientInfoNotSupported = 222,
  seEncryptionAlgorithmReadOnly = 223,
  seDataNotEncrypted = 224,
  seDataNotSigned = 225,
  seSmallCertificateKeyLength = 226,
  seRecipientInfoNotFound = 227,
  seInvalidSignature = 228,
  seMessageDigestNotExists = 229,
  seInvalidMessageDigest = 230,
  seAttributeCannotBeIncluded = 231,
  seNotSignedData = 232,
  seNotEnvelopedData = 233,
  seFTPClientActive = 234,
  seFTPClientNotConnected = 235,
  seFTPServerError = 236,
  seFTPInvalidReplyCode = 237,
  seFTPInvalidPortFormat = 238,
  seFTPOperationCancelled = 239,
  seFTPSSLNegotiationCommandFailed = 240,
  seFTPSetNoPassiveModeWithUseNATFastConnection = 241,
  seFTPSetUseExtendedDataAddressWithIPv6 = 242,
  seFTPSetUseExtendedDataAddressWithUseNATFastConnection = 243,
  seFTPSetUseClearingControlChannelWithNoTLS = 244,
  seFTPSetEncryptDataChannelWithNoTLS = 245,
  seFTPSetEncryptDataChannelAfterCCC = 246,
  seFTPEncryptionNoCompatibility = 247,
  seStartPositionMoreSize = 248,
  seStartPositionMoreEnd = 249,
  seStartPositionMorePosition = 250,
  sePositionMoreSize = 251,
  seConsumedPositionLessPosition = 252,
  seExaminedPositionLessConsumed = 253,
  sePositionChanged = 254,
  // The highest value a uint8_t can hold.
  seSizeCanNotBeChanged = 255
};

// ScErrorText: the message text of a code (empty for seSuccess). Texts that
// hold %s or %d are format texts for EScError::CreateFmt.
StringView ScErrorText(TScErrorCode code);

// Pairs a message with a code that is fixed at construction. Each way of building one ends in a
// constructor that sets both, so a handler can rely on ErrorCode() whichever way the exception was
// made.
class EScError : public Exception {
 public:
  // The view from ScErrorText is copied into a String, so the exception owns its message.
  // Placeholders in the text stay as they are; use CreateCode for a code whose text has them.
  explicit EScError(TScErrorCode code) : Exception(String(ScErrorText(code))), FErrorCode(code) {}
  explicit EScError(String message) : Exception(std::move(message)), FErrorCode(seInternalError) {}
  // The message is taken as finished text and not formatted again, so a percent sign that came in
  // with an argument does no harm here. The Create functions below all end in this constructor.
  EScError(String message, TScErrorCode code) : Exception(std::move(message)), FErrorCode(code) {}

  // CreateFmt: the message Format(fmt, args...), the given code.
  template <class... Args>
  static EScError CreateFmt(StringView fmt, TScErrorCode code, const Args&... args) {
    // The code stands before the arguments because the parameter pack has to come last. The
    // arguments must agree in order and type with the placeholders of fmt.
    return EScError(Format(fmt, args...), code);
  }
  // For arguments already collected in a span, where their number is known only at run time. Mind
  // the order: here the code comes after the arguments, while in CreateFmt it comes before them.
  static EScError CreateFmtV(StringView fmt, std::span<const FormatArg> args, TScErrorCode code) {
    return EScError(FormatV(fmt, args), code);
  }
  // CreateCode: the table's text of code formatted with args.
  template <class... Args>
  static EScError CreateCode(TScErrorCode code, const Args&... args) {
    // Text and code come from the same value and so cannot disagree. For example,
    // CreateCode(seAssignError, a, b) formats the text of code 5 with a and b, and the exception
    // then reports code 5.
    return EScError(Format(ScErrorText(code), args...), code);
  }

  // Gives the code for a handler to branch on, which is steadier than comparing messages, since
  // these may hold formatted arguments.
  TScErrorCode ErrorCode() const noexcept { return FErrorCode; }

  JVO_EXCEPTION(EScError)
 private:
  // Has no default value, so a new constructor must set it too.
  TScErrorCode FErrorCode;
};

// RaiseScError: throws EScError(code) with the table's text.
[[noreturn]] void RaiseScError(TScErrorCode code);

// CopyException: a new exception carrying E's information, owned by the
// caller; null for null. The class is chosen by E's own class name (not its
// ancestors'): EScError (message and code), SocketException (message and
// socket error code), ArgumentException, InvalidDataException,
// InvalidOperationException, JSONException, OperationCanceledException
// (message); any other class gives a plain Exception with the message.
std::unique_ptr<Exception> CopyException(const Exception* E);

}  // namespace jvo
