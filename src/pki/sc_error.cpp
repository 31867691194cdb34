/*
 * Turns numeric error codes into message texts, throws exceptions built from such codes, and
 * duplicates exceptions in a way that carries their code along. The texts sit in one constant
 * table indexed by the code, so a lookup changes no state and needs no setup call before it.
 * Copying works apart from that table: it reads the class name of the given exception, rebuilds
 * the two classes that hold a code from their message and code, and hands the rest to the
 * foundation's clone function.
 */
#include "pki/sc_error.h"

#include <cstring>

#include "foundation/utility_exceptions.h"
#include "foundation/socket_exception.h"

namespace jvo {

namespace {

// A row's position is its code; the trailing numbers are notes the compiler ignores. Inserting a
// row just before 24 would make code 25 read "Connection timeout expired" and shift all later
// texts, so rows must keep their places. The size is fixed: a 257th row does not compile, while a
// dropped row leaves slot 255 a null pointer. Rows with %s or %d are templates, and whoever fills
// them depends on the number, type and order of the placeholders: row 4 takes two strings, the
// expected class first, and row 40 takes an integer.
const char16_t* const kTexts[256] = {
    u"",  // seSuccess
    u"Internal Error",  // 1
    u"Invalid input arguments",  // 2
    u"Invalid input argument: %s",  // 3
    u"Invalid object class: %s expected instead of %s",  // 4
    u"Cannot assign a %s to a %s",  // 5
    u"Changing an option is not allowed when the client is open",  // 6
    u"Changing an option is not allowed when the server is open",  // 7
    u"Changing an option is not allowed when the client is closed",  // 8
    u"Invalid cipher algorithm",  // 9
    u"Invalid hash algorithm",  // 10
    u"Invalid compression algorithm",  // 11
    u"Invalid public key algorithm",  // 12
    u"Invalid key exchange algorithm",  // 13
    u"Invalid signature algorithm",  // 14
    u"Unknown hash algorithm",  // 15
    u"Unknown signature algorithm",  // 16
    u"Compression is not supported by server",  // 17
    u"Compressor is not assigned",  // 18
    u"Error on accepting of incoming connection attempt: Accept timed out",  // 19
    u"Connection is not secure",  // 20
    u"Source connection is not secure",  // 21
    u"Connection is not defined",  // 22
    u"SSH channel is not defined",  // 23
    u"Connection timeout expired",  // 24
    u"Cannot send data to server",  // 25
    u"Cannot send data to client",  // 26
    u"Cannot listen forwarded port",  // 27
    u"Host keys not found",  // 28
    u"Host key not verified",  // 29
    u"Unexpected end of data packet",  // 30
    u"Cannot authenticate - no packet received",  // 31
    u"Authentication failed ",  // 32
    u"Timeout expired, session has not responded",  // 33
    u"The negotiation of key exchange algorithm is failed",  // 34
    u"The negotiation of host key algorithm is failed",  // 35
    u"The negotiation of encryption algorithm is failed",  // 36
    u"The negotiation of compression algorithm is failed",  // 37
    u"The negotiation of mac algorithm is failed",  // 38
    u"Format of server version is invalid (%s)",  // 39
    u"The protocol version of server is not compatible for SSH%d",  // 40
    u"Packet size %d is invalid",  // 41
    u"Padding length %d is invalid",  // 42
    u"User name is not set",  // 43
    u"Client not defined",  // 44
    u"Open Channel Error",  // 45
    u"Algorithm of key %s is not %s",  // 46
    u"Direct mode must be set",  // 47
    u"Private key not found",  // 48
    u"There is no enough data to read",  // 49
    u"Unsupported session type: %s",  // 50
    u"Unsupported request type: %s",  // 51
    u"SSH server does not support shell",  // 52
    u"Client kex \"e\" is out of range",  // 53
    u"Server kex \"f\" is out of range",  // 54
    u"Unknown reply extension packet type",  // 55
    u"Unknown file type",  // 56
    u"Unknown text-hint value",  // 57
    u"Unsupported attribute",  // 58
    u"Unsupported block mode",  // 59
    u"Unsupported extension name",  // 60
    u"Unsupported file attributes data",  // 61
    u"SSH server does not support SFTP protocol",  // 62
    u"Current SFTP version does not support this operation",  // 63
    u"Unknown SFTP client version",  // 64
    u"Unknown SFTP server version",  // 65
    u"Cannot perform initialization on an active SFTP client",  // 66
    u"Invalid file handle",  // 67
    u"Stream read error",  // 68
    u"SFTP server error occurred: %s",  // 69
    u"Path is not allowed",  // 70
    u"Impersonation logon user fail: %s",  // 71
    u"Impersonate user fail: %s",  // 72
    u"SFTP Initialization fail: %s",  // 73
    u"Protocol error: unexpected packet type",  // 74
    u"Protocol error: unknown message type",  // 75
    u"Protocol error: unexpected packet",  // 76
    u"Protocol error: message is invalid",  // 77
    u"Protocol error: message length is invalid",  // 78
    u"Protocol error: message is corrupt",  // 79
    u"Socket closed. Cannot receive data",  // 80
    u"Connection was closed by the other side with message: \r\n%s",  // 81
    u"Wrong host name",  // 82
    u"Wrong port number",  // 83
    u"The computed hash verification does not correspond to the received one",  // 84
    u"Cannot write data to socket",  // 85
    u"Socket not connected",  // 86
    u"Invalid Elliptic Curve name",  // 87
    u"Unknown protocol version",  // 88
    u"Illegal random parameter was received in the ServerHello message",  // 89
    u"Illegal session ID parameter was received in the ServerHello message",  // 90
    u"Illegal Key Share parameters were received in the ServerHello message",  // 91
    u"The ServerKeyExchange message should not be sent for non-exportable ciphers",  // 92
    u"The server public key from the ServerKeyExchange message is of non-exportable length",  // 93
    u"The peer certificate for authentication was not received from the other side",  // 94
    u"The server certificate for authentication was not received from server",  // 95
    u"Elliptic Curve domain type is not supported",  // 96
    u"The handshake procedure was not completed successfully before application data was received",  // 97
    u"The pulic key length should be at least 1024 bits",  // 98
    u"The Diffie-Helman key length should be at least 1024 bits",  // 99
    u"The other side has sent a failure alert: [%d]",  // 100
    u"The client and server could not agree on the protocol version to use",  // 101
    u"Only changing from a normal connection to a secure connection is supported",  // 102
    u"The certificate cannot be set to a null reference when creating a server socket",  // 103
    u"If a certificate is specified, it must have a private key",  // 104
    u"The SSL3 pseudo random function can only output 416 bytes",  // 105
    u"Invalid operation",  // 106
    u"Wrong extension data",  // 107
    u"Invalid renegotiation info",  // 108
    u"Renegotiation is denied",  // 109
    u"Unknown extension class type: %s",  // 110
    u"Unsupported extension: %s",  // 111
    u"Received extension is duplicated: %s",  // 112
    u"Invalid SSL server behaviour - data was sent after the shutdown alert",  // 113
    u"Session Ticket extension is denied",  // 114
    u"Source client does not have Session ticket",  // 115
    u"Extension class is duplicated: %s",  // 116
    u"The certificate does not correspond to the received Certificate Request",  // 117
    u"The certificate does not correspond to the required signature algorithms",  // 118
    u"Invalid Signature Scheme algorithm",  // 119
    u"Client must not use cookies in its initial ClientHello",  // 120
    u"TScCryptoAPIStorage does not support the Users list",  // 121
    u"TScCryptoAPIStorage does not support the CRLs list",  // 122
    u"%s is not ready",  // 123
    u"Key is not ready",  // 124
    u"Key is broken",  // 125
    u"Storage is no set",  // 126
    u"Invalid PKCS1 padding, data is corrupt",  // 127
    u"Hash key cannot be changed after the first write to the stream",  // 128
    u"Value positive overflow",  // 129
    u"Value negative underflow",  // 130
    u"The BigInteger value has no inverse",  // 131
    u"Radix must be in following range: [2..36]",  // 132
    u"BitCount must be divisible 128",  // 133
    u"Use the GenerateEC method to generate ECC key",  // 134
    u"Only positive exponent is allowed",  // 135
    u"CryptoServiceProvider Error",  // 136
    u"KeyFormat is not compatible with the PublicKeyOnly mode",  // 137
    u"Key format is not compatible with the Elliptic Curve key",  // 138
    u"KeyFormat does not support Passphrase",  // 139
    u"KeyFormat does not support Comments",  // 140
    u"Name cannot be empty",  // 141
    u"The data can not be signed by a non private key",  // 142
    u"The data can not be decrypted by a non private key",  // 143
    u"The data can not be encrypted by a DSA key",  // 144
    u"The data can not be encrypted by a EC key",  // 145
    u"This cipher algorithm is not supported",  // 146
    u"Public key authentication is not permitted for this user",  // 147
    u"Wrong data format",  // 148
    u"Object not found",  // 149
    u"KeyPath not found",  // 150
    u"An object named %s already exists",  // 151
    u"Key not private",  // 152
    u"Object name missing",  // 153
    u"Object name is duplicated",  // 154
    u"User name missing",  // 155
    u"User name is duplicated",  // 156
    u"Certificate name missing",  // 157
    u"Certificate name is duplicated",  // 158
    u"Certificate not exists",  // 159
    u"Certificate is not ready",  // 160
    u"CRL is not ready",  // 161
    u"Exponent length is too large",  // 162
    u"The certificate is not valid",  // 163
    u"The certificate is not within its validity period",  // 164
    u"The basic constraints of the certificate are not valid, or they are missing",  // 165
    u"The certificate key usage extension is not valid",  // 166
    u"The certificate issuer is not equal to the parent certificate subject",  // 167
    u"The certificate subject name is not complies the server DNS name",  // 168
    u"The certificate is not trusted by the trust provider",  // 169
    u"The certificate signature is not valid",  // 170
    u"The certificate has insecure signature",  // 171
    u"The certificate policies extension is not valid",  // 172
    u"The certificate contains unknown critical extension",  // 173
    u"The CRL is not found",  // 174
    u"The CRL is not valid",  // 175
    u"The certificate is revoked",  // 176
    u"Data does not contain a certificate",  // 177
    u"The storage name cannot be empty",  // 178
    u"An error occurred when requesting the issuer name",  // 179
    u"An error occurred when requesting the subject name",  // 180
    u"The certificate could not be found in the storage",  // 181
    u"Could not import key from the data: %s",  // 182
    u"An error occurred when signing data: %s",  // 183
    u"An error occurred when verifying data: %s",  // 184
    u"An error occurred when encrypting data: %s",  // 185
    u"Unable to find the certificate chain",  // 186
    u"Unable to verify the certificate: %s",  // 187
    u"Distinguished name %s not found",  // 188
    u"Ceritificate's storage cannot be changed",  // 189
    u"Wrong certificate context",  // 190
    u"Wrong CRL context",  // 191
    u"Certificate key cannot be changed",  // 192
    u"Cannot access a registry key",  // 193
    u"Cannot find specified provider name",  // 194
    u"Cannot change read-only storage",  // 195
    u"Unknown algorithm %s",  // 196
    u"Unknown mask generation function identifier",  // 197
    u"Padding mode is improper",  // 198
    u"Object is read-only and cannot be changed",  // 199
    u"Error on Non-Adjacent Form comptuting",  // 200
    u"Point is Infinitive",  // 201
    u"Unknown EC parameters format",  // 202
    u"Unsupported EC parameters",  // 203
    u"Unknown Elliptic Curve identifier",  // 204
    u"ECCryptography is not initialized",  // 205
    u"Wrong Elliptic Curve point format",  // 206
    u"Wrong Elliptic Curves parameters",  // 207
    u"This PreHash type is not supported",  // 208
    u"Value cannot be converted to specified data type",  // 209
    u"Choice lexem is not defined",  // 210
    u"Data type is already set",  // 211
    u"Lexem '%s' not found",  // 212
    u"The certificate does not correspond to the recipient identifier",  // 213
    u"The subject key identifier cannot be empty",  // 214
    u"Neither storage nor certificate is specified",  // 215
    u"The certificate is not defined",  // 216
    u"Unknown certificate format",  // 217
    u"Content data not found",  // 218
    u"Signature not found",  // 219
    u"Invalid identifier type",  // 220
    u"Invalid recipient info type",  // 221
    u"The recipient info type is not supported",  // 222
    u"Encryption algorithm can be changed only by the Init method",  // 223
    u"Data must be encrypted before encoding",  // 224
    u"Data must be signed before encoding",  // 225
    u"The message should not be encrypted because the certificate key length should be at least 1024 bits",  // 226
    u"Recipient Info matching the specified certificate not found in the Recipient Infos list",  // 227
    u"The signature is corrupt or invalid",  // 228
    u"The signer information does not contain the stored message digest",  // 229
    u"Data integrity of the message signer information is not verified",  // 230
    u"The %s attribute cannot be included manually",  // 231
    u"Data type is not signed data type",  // 232
    u"Data type is not enveloped data type",  // 233
    u"FTP client is already connected",  // 234
    u"FTP client not connected",  // 235
    u"FTP server error occurred: %s",  // 236
    u"Reply code is invalid: %s",  // 237
    u"Invalid Port format: %s",  // 238
    u"Operation is cancelled",  // 239
    u"SSL negotiation command is failed",  // 240
    u"Can not set non passive mode when UseNATFastConnection is set",  // 241
    u"UseExtendedDataAddress must be True when IPVersion is IPv6",  // 242
    u"UseExtendedDataAddress must be True when UseNATFastConnection is set",  // 243
    u"Can not set UseClearingControlChannel when TLS is no used",  // 244
    u"Can not set EncryptDataChannel when TLS is no used",  // 245
    u"Can not set EncryptDataChannel after CCC command was sent",  // 246
    u"EncryptDataChannel and UseClearingControlChannel must be False when TLS protocol is no used",  // 247
    u"Start position can not be more than Size",  // 248
    u"Start position can not be more than End position",  // 249
    u"Start position can not be less than Position",  // 250
    u"Position can not be more than Size",  // 251
    u"Consumed position can not be less than Position",  // 252
    u"Examined position can not be less than Consumed",  // 253
    u"Position was be changed in another thread",  // 254
    u"Size can not be changed",  // 255
};

}  // namespace

// The cast to uint8_t keeps the low eight bits of the code, so the index stays within 0..255 and
// cannot run past the 256 rows; a value of 280, if the enum could hold it, would read row 24. The
// text comes back exactly as stored: code 3 yields "Invalid input argument: %s" with the
// placeholder still in it, so a caller that has an argument must do the formatting itself. The
// characters are string literals, which live as long as the program, so the pointer handed to
// StringView does not go stale.
StringView ScErrorText(TScErrorCode code) { return StringView(kTexts[static_cast<uint8_t>(code)]); }

// Control does not come back to the caller by a normal return, so statements after a call to this
// are not reached. The code is not tested first: passing the success code 0 throws just like the
// others, and the check for failure belongs before the call. Just the code is passed on, with no
// arguments for a %s or %d, which makes this a poor fit for templates such as row 123, "%s is not
// ready". The exception is thrown by value, so handlers can catch it by const reference to
// EScError or to its base Exception.
void RaiseScError(TScErrorCode code) { throw EScError(code); }

// Builds a new exception from the one behind the pointer and leaves the source untouched, so the
// copy can outlive the original, for instance after the handler that caught it has ended. The
// caller owns the result through the unique_ptr. The class is picked by comparing names, and the
// two classes with an error code are tried before the general fallback. The copy itself allocates
// memory and can therefore throw.
std::unique_ptr<Exception> CopyException(const Exception* E) {
  // Null in gives null out, so a caller can pass an optional error without testing it first, but
  // must then expect an empty result. The test has to come before the ClassName call, which would
  // otherwise go through a null pointer.
  if (E == nullptr) return nullptr;
  // The name must be a non-null, zero-terminated string, because strcmp below reads it without a
  // check. It is fetched once and serves both comparisons.
  const char* name = E->ClassName();
  // The match is exact and case-sensitive. A class derived from EScError that reports its own name
  // does not enter this branch and goes on to the fallback, so a new class with extra fields needs
  // a branch of its own here to keep them.
  if (std::strcmp(name, "EScError") == 0) {
    // static_cast makes no check at run time; the name comparison just above is what justifies the
    // downcast. A class that reported "EScError" without deriving from it would make this
    // undefined behaviour, so the literal and the cast type must be changed together.
    const auto& e = static_cast<const EScError&>(*E);
    // The message is taken from the source object and not looked up again by code, so wording that
    // was already filled in survives. An error with code 236 whose message names the server's
    // reply keeps that reply, where the table would give back "FTP server error occurred: %s".
    return std::make_unique<EScError>(e.Message(), e.ErrorCode());
  }
  // Socket errors get the same treatment because they too hold a number beside the message, which
  // handlers may want to read from the copy.
  if (std::strcmp(name, "SocketException") == 0) {
    // As above, the cast relies entirely on the name test, and the reference stays valid just as
    // long as the source exception does.
    const auto& e = static_cast<const SocketException&>(*E);
    // The number is passed through as it is, with no lookup in kTexts, so the copy reports the
    // same ErrorCode as the source. The unique_ptr to the derived class converts to one of
    // Exception on return, handing over ownership without a second copy.
    return std::make_unique<SocketException>(e.Message(), e.ErrorCode());
  }
  // The remaining classes carry only their message; CloneException of the
  // foundation chooses among them by the same exact-name rule.
  return CloneException(E);
}

}  // namespace jvo
