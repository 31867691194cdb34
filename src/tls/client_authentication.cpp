// The parts of the TLS 1.0-1.2 client handshake that are optional: the
// client's certificate (CertificateRequest, the client's Certificate and
// CertificateVerify) and the resumption of an earlier session by its id or
// by a session ticket.
#include "crypto/ct_utils.h"
#include "crypto/random.h"
#include "foundation/byte_reader.h"
#include "pki/algorithm_support.h"
#include "pki/asn1.h"
#include "pki/asn1_templates.h"
#include "pki/ec_prime_field.h"
#include "pki/x509_certificate.h"
#include "pki/x509_name.h"
#include "tls/handshake_layer.h"
#include "tls/key_derivation.h"

namespace jvo {

namespace {

void Put16(TBytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put24(TBytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v);
}

// Certificate types of a CertificateRequest (RFC 5246 7.4.4, RFC 8422).
constexpr uint8_t kRsaSign = 1, kDssSign = 2, kEcdsaSign = 64;

}  // namespace

// --- client certificate -------------------------------------------------------

TBytes TVersionHandshakeLayer::WriteCertificateVerify(TAsymmetricKey& Key) {
  // SSL 3.0 to TLS 1.1: MD5 and SHA-1 of the transcript (SSL 3.0's hash
  // object carries the master secret); RSA signs the 36 bytes without a
  // DigestInfo, DSA and ECDSA the SHA-1 half.
  auto hash = CreateHandshakeHash();
  hash->Initialize();
  const TBytes digest = hash->ComputeHash(FTranscript.data(), 0, FTranscriptLength);
  TBytes signature = Key.Algorithm() == aaRSA
                         ? Key.SignHash(digest, haNone, psPKCS1)
                         : Key.SignHash(TBytes(digest.begin() + 16, digest.end()), haSHA1, psPKCS1);
  // A DSA signature goes out as Dss-Sig-Value, SEQUENCE { r, s } in DER
  // (RFC 4492 section 5.4 for ECDSA, RFC 2246 section 7.4.3 for DSA); the
  // key gives r and s side by side.
  if (Key.Algorithm() == aaDSA) {
    const auto half = static_cast<std::ptrdiff_t>(signature.size() / 2);
    signature = EcdsaDerEncode(TBytes(signature.begin(), signature.begin() + half),
                               TBytes(signature.begin() + half, signature.end()));
  }
  TBytes body;
  // sized up front: growing a vector made from a few bytes makes GCC 12 at -O3 warn falsely of a copy past them
  body.reserve(2 + signature.size());
  Put16(body, signature.size());
  body.insert(body.end(), signature.begin(), signature.end());
  return body;
}

TBytes TTls12HandshakeLayer::WriteCertificateVerify(TAsymmetricKey& Key) {
  // The first scheme of the server's list that this key can sign with. The
  // rsa_pss_pss schemes want a key of the RSASSA-PSS kind and ed25519 an
  // Edwards key; the keys used here are neither.
  int chosen = -1;
  for (uint8_t s : FServerSignatureSchemes) {
    if (IsRsaPssPssScheme(s) || s == ssEd25519) continue;
    if (SignatureSchemeInfo(s).Signature != Key.Algorithm()) continue;
    chosen = s;
    break;
  }
  if (chosen < 0) RaiseScError(seCertificateNotCorrespondToCertificateRequest);
  const TTlsSignatureSchemeInfo& info = SignatureSchemeInfo(chosen);
  if (info.Padding == psPSS) {
    TPssParameters pss;
    pss.HashAlgorithm = info.Hash;
    pss.MaskGenHashAlgorithm = info.Hash;
    pss.SaltLength = TAlgorithmSupport::GetHashSize(info.Hash);
    Key.SetPssParameters(&pss);
  }
  const TBytes transcript(FTranscript.begin(), FTranscript.begin() + FTranscriptLength);
  const TBytes signature =
      Key.Sign(transcript, info.Hash, static_cast<TScPaddingScheme>(info.Padding == psPSS ? psPSS : psPKCS1));
  TBytes body;
  Put16(body, SignatureSchemeCode(chosen));
  Put16(body, signature.size());
  body.insert(body.end(), signature.begin(), signature.end());
  return body;
}

void TClientHandshakeLayer::ProcessCertificateRequest(const THandshakeMessage& Message) {
  if (GetVersion() == tpTls13) {
    ProcessTls13CertificateRequest(Message);
    return;
  }
  TByteReader r(Message.Body(), &FailInvalidMessage);
  bool rsa = false, dss = false, ecdsa = false;
  for (TByteReader types = r.Prefixed8(); !types.Empty();) {
    const uint8_t type = types.U8();
    rsa |= type == kRsaSign;
    dss |= type == kDssSign;
    ecdsa |= type == kEcdsaSign;
  }
  FVersionLayer->ParseSignatureAlgorithms(r);
  // The acceptable authorities: a 2-byte total that fills the rest, then
  // 2-byte long DER names (an empty one ends the list).
  TByteReader names = r.Prefixed16();
  r.ExpectEnd();
  TDistinguishedNameList authorities;
  while (names.Remaining() >= 2) {
    TByteReader der = names.Prefixed16();
    if (der.Empty()) break;
    auto* name = new TDistinguishedName();
    authorities.Add(name);
    TASN1Codec codec;
    // A name that does not decode stays empty.
    if (codec.Parse(tCertificateRequestNames, der.Copy(der.Remaining()))) name->Decode(codec.GetElement(u"Names"));
  }
  FClientCertificate = nullptr;
  FClientKey = nullptr;
  if (FOptions->FOnCertificateRequest) {
    TScCertificate* certificate = nullptr;
    TAsymmetricKey* key = nullptr;
    FOptions->FOnCertificateRequest(authorities, certificate, key);
    if (certificate != nullptr) {
      // The certificate needs its private key, of a kind the server asked for.
      if (key == nullptr || !key->IsPrivate()) RaiseScError(seInvalidInputArgs);
      const TScAsymmetricAlgorithm a = key->Algorithm();
      if (!((a == aaRSA && rsa) || (a == aaDSA && dss) || (a == aaEC && ecdsa)))
        RaiseScError(seCertificateNotCorrespondToCertificateRequest);
      FClientCertificate = certificate;
      FClientKey = key;
    }
  }
  FCertificateRequested = true;
}

void TClientHandshakeLayer::SendClientCertificate() {
  TBytes body;
  if (FClientCertificate == nullptr) {
    body = {0, 0, 0};
  } else {
    const TBytes der = FClientCertificate->GetRawData();
    if (der.empty() || der.size() > 0xFFFFFF - 6) RaiseScError(seInvalidInputArgs);
    Put24(body, der.size() + 3);
    Put24(body, der.size());
    body.insert(body.end(), der.begin(), der.end());
  }
  SendHandshake(HandshakeType::kCertificate, std::move(body));
}

void TClientHandshakeLayer::SendClientCertificateVerify() {
  if (FClientCertificate == nullptr || FClientKey == nullptr) return;
  SendHandshake(HandshakeType::kCertificateVerify, FVersionLayer->WriteCertificateVerify(*FClientKey));
}

// --- session resumption -------------------------------------------------------

bool THandshakeLayer::OfferResumption() {
  FResumptionOffered = FResumed = false;
  TTlsSessionParameters& s = FSessionParameters;
  if (!s.FIsResumable || s.FMasterSecret.size() != 48) return false;
  // Only a session that these options could negotiate again.
  if (s.FProtocol == tpTls13 || !(FOptions->FProtocols & ProtocolBit(s.FProtocol))) return false;
  if (s.FCipherSuite == 0 || s.FCipherSuite >= kCipherSuiteCount ||
      !(CipherDefinition(s.FCipherSuite).SupportedProtocols & ProtocolBit(s.FProtocol)))
    return false;
  bool offered = false;
  for (uint8_t c : FOptions->FCipherSuites) offered |= c == s.FCipherSuite;
  if (!offered) return false;
  // A ticket goes with a session id of the client's own, which the server
  // echoes when it accepts the ticket (RFC 5077 3.4).
  const auto* ticket =
      FOptions->FClientHelloExtensions ? FOptions->FClientHelloExtensions->Find<TTlsSessionTicketExtension>() : nullptr;
  if (s.FSessionId.empty() && ticket != nullptr && !ticket->FTicket.empty()) {
    s.FSessionId.resize(32);
    SystemRandomBytes(s.FSessionId.data(), s.FSessionId.size());
  }
  if (s.FSessionId.empty()) return false;
  if (GetVersion() != s.FProtocol) {
    auto layer = CreateVersionLayer(s.FProtocol, this);
    layer->CopyFrom(*FVersionLayer);
    SetVersionLayer(std::move(layer));
  }
  FVersionLayer->SetMasterSecret(s.FMasterSecret);
  FSessionEstablished = true;
  FResumptionOffered = true;
  return true;
}

void THandshakeLayer::AcceptServerSession(TTlsWireVersion Version, const TBytes& SessionId, int Suite,
                                          TTlsCompressionMode Compression) {
  if (!FResumptionOffered) return;
  TTlsSessionParameters& s = FSessionParameters;
  if (Suite != s.FCipherSuite) RaiseScError(seVerifyEncAlgFailed);
  if (Compression != s.FCompression) RaiseScError(seVerifyCompressAlgFailed);
  if (TTlsProtocolVersions::VersionCode(Version) != TTlsProtocolVersions::VersionCode(GetWireVersion()))
    RaiseScError(seNotAgreeOnProtocol);
  FResumed = SessionId.size() == s.FSessionId.size() &&
             ConstantTimeEqual(SessionId.data(), s.FSessionId.data(), SessionId.size());
  if (!FResumed) {
    // Refused: a full handshake follows, with a master secret of its own.
    FVersionLayer->SetMasterSecret(TBytes());
    s.SetResumable(false);
  }
}

void THandshakeLayer::KeepSession() {
  TTlsSessionParameters& s = FSessionParameters;
  s.SetMasterSecret(FVersionLayer->MasterSecret());
  s.FExtendedMasterSecret = FExtendedMasterSecret;
  // The server keeps a session it can find again: by its id or a ticket.
  s.FIsResumable = !s.FSessionId.empty() || !s.FTickets.empty();
}

}  // namespace jvo
