#include "pki/x509_certificate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "foundation/file_io.h"
#include "pki/algorithm_support.h"
#include "pki/asn1_templates.h"
#include "pki/ec_prime_field.h"
#include "pki/key_formats.h"
#include "pki/oid_registry.h"
#include "pki/x509_crl.h"
#include "pki/x509_io.h"

namespace jvo {

namespace {

constexpr const char* kCertificateLabels[] = {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"};
constexpr const char16_t* kRsaPssOid = u"1.2.840.113549.1.1.10";

}  // namespace

namespace x509 {

// ReadRest / ReadFile (shared with the revocation list): the rest of a
// stream or a whole file, at most kMaxX509Import bytes (Code beyond that).
TBytes ReadRest(TStream& Stream, TScErrorCode Code) {
  const int64_t pos = Stream.GetPosition();
  const int64_t size = Stream.GetSize();
  if (size - pos > kMaxX509Import) RaiseScError(Code);
  TBytes data(static_cast<size_t>(size > pos ? size - pos : 0));
  if (!data.empty()) Stream.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
  return data;
}

TBytes ReadFile(const String& FileName, TScErrorCode Code) {
  TBytes data;
  switch (ReadWholeFile(StringToUtf8(FileName), size_t(kMaxX509Import), data)) {
    case TFileIoResult::Ok:
      return data;
    case TFileIoResult::CannotOpen:
      throw Exception(u"Cannot open file \"" + FileName + u"\"");
    case TFileIoResult::TooLarge:
      RaiseScError(Code);
    default:
      throw Exception(u"Cannot read file \"" + FileName + u"\"");
  }
}

// PemOrDer (shared with the revocation list): the Base64-decoded body of the
// first label found, otherwise the bytes themselves.
TBytes PemOrDer(const TBytes& Data, const char* const* Labels, size_t LabelCount) {
  const std::string text(Data.begin(), Data.end());
  for (size_t i = 0; i < LabelCount; ++i) {
    std::string body = TScCertificate::ExtractPemBody(text, Labels[i]);
    if (!body.empty()) return keys::Base64Decode(body);
  }
  return Data;
}

TBytes DerElement(uint8_t Tag, const TBytes& Content) {
  TBytes out{Tag};
  const size_t n = Content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    int bytes = 0;
    for (size_t v = n; v; v >>= 8) ++bytes;
    out.push_back(static_cast<uint8_t>(0x80 | bytes));
    for (int i = bytes; i-- > 0;) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), Content.begin(), Content.end());
  return out;
}

bool IsOneDerElement(const TBytes& Data) {
  if (Data.size() < 2 || (Data[0] & 0x1F) == 0x1F) return false;
  size_t len = Data[1], header = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    // Indefinite (n = 0), over-long or non-minimal length fields are BER.
    if (n == 0 || n > 4 || Data.size() < 2 + n || Data[2] == 0) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | Data[2 + i];
    if (len < 0x80) return false;
    header += n;
  }
  return len == Data.size() - header;
}

void WritePem(TStream& Stream, const TBytes& Der, StringView Label) {
  TTextStreamHelper::WriteLine(Stream, u"-----BEGIN " + String(Label) + u"-----");
  const std::string b64 = keys::Base64Encode(Der);
  for (size_t i = 0; i < b64.size(); i += 64) TTextStreamHelper::WriteLine(Stream, AsciiToString(b64.substr(i, 64)));
  TTextStreamHelper::WriteLine(Stream, u"-----END " + String(Label) + u"-----");
}

void WriteDerOrPem(TStream& Stream, const TBytes& Der, int Format, StringView Label) {
  if (Format == 1)
    WritePem(Stream, Der, Label);
  else if (!Der.empty())
    Stream.WriteBuffer(Der.data(), static_cast<int64_t>(Der.size()));
}

void WriteFile(const String& FileName, const TBytes& Data) {
  switch (WriteWholeFile(StringToUtf8(FileName), Data.data(), Data.size())) {
    case TFileIoResult::Ok:
      return;
    case TFileIoResult::CannotOpen:
      throw Exception(u"Cannot create file \"" + FileName + u"\"");
    default:
      throw Exception(u"Cannot write file \"" + FileName + u"\"");
  }
}

// VerifyQuietly: a signature that cannot be checked (a malformed value, a
// padding that does not decode) is a signature that does not verify.
// A DSA signature travels as SEQUENCE {r, s}; the key checks r and s
// side by side, each as long as q.
bool VerifyQuietly(TAsymmetricKey& Key, const TBytes& Data, const TBytes& Signature, TScHashAlgorithm Hash,
                   TScPaddingScheme Padding) {
  try {
    if (Key.Algorithm() == aaDSA) {
      // Strict DER (X.690 10): minimal lengths, non-negative minimal
      // INTEGERs, nothing after the SEQUENCE.
      TBytes r, s;
      if (!Key.DSA().Q || !EcdsaDerDecode(Signature.data(), Signature.size(), r, s)) return false;
      const size_t qLen = static_cast<size_t>((Key.DSA().Q->BitCount() + 7) / 8);
      TBytes joined;
      for (TBytes* part : {&r, &s}) {
        const TBytes& v = *part;
        size_t skip = 0;
        while (skip < v.size() && v[skip] == 0) ++skip;
        if (v.size() - skip > qLen) return false;
        joined.insert(joined.end(), qLen - (v.size() - skip), 0);
        joined.insert(joined.end(), v.begin() + static_cast<std::ptrdiff_t>(skip), v.end());
      }
      return Key.VerifySign(Data, joined, Hash, Padding);
    }
    return Key.VerifySign(Data, Signature, Hash, Padding);
  } catch (const EScError&) {
    return false;
  }
}

}  // namespace x509

using x509::PemOrDer;
using x509::ReadFile;
using x509::ReadRest;
using x509::TDerSpanReader;
using x509::VerifyQuietly;
using x509::WriteFile;

// ---- data ----------------------------------------------------------------------------

TScCertificate::TScCertificate(TStorageItemList* List) : TStorageItem(List) {}

TScCertificate::~TScCertificate() {
  try {
    ClearData();
  } catch (const Exception&) {
    // a release handler that fails while the certificate dies has nobody to tell
  }
}

void TScCertificate::CheckReady() {
  if (!FReady && FList != nullptr) SetReady(true);
  if (!FReady) throw EScError::CreateCode(seObjNotReady, String(ClassType()->Name));
}

namespace {

// RepeatedExtension: the name and OID of an extension the parsed
// certificate carries more than once (a reader that took the first copy
// and one that took the last would see different certificates), empty
// when each is there once. Sorted, not compared pairwise: a certificate
// may hold thousands of extensions.
String RepeatedExtension(TASN1Codec& Codec) {
  TASN1Element* list = Codec.GetElement(u"Extensions");
  if (list == nullptr || list->GetIsEmpty()) return String();
  // Compared as encoded (an identifier past the reader's bounds is
  // refused where the extensions are decoded, not here).
  std::vector<std::pair<TBytes, int>> oids;
  oids.reserve(static_cast<size_t>(list->GetItemCount()));
  for (int i = 0; i < list->GetItemCount(); ++i)
    oids.emplace_back(list->GetItem(i)->FindElement(u"ExtnID")->GetEncodedData(), i);
  std::sort(oids.begin(), oids.end());
  const auto twice = std::adjacent_find(oids.begin(), oids.end(),
                                        [](const auto& a, const auto& b) { return a.first == b.first; });
  if (twice == oids.end()) return String();
  String oid;
  try {
    oid = list->GetItem(twice->second)->FindElement(u"ExtnID")->GetAsOID();
  } catch (const EScError&) {
    return u"with the identifier of " + IntToStr(static_cast<int64_t>(twice->first.size())) + u" bytes";
  }
  const String name = OidToName(oid);
  return name.empty() ? oid : name + u" (" + oid + u")";
}

}  // namespace

void TScCertificate::SetRawData(void* Context, TReleaseContextEvent OnRelease, TGetKeyDataEvent OnGetKeyData,
                                const TBytes& Data) {
  TCriticalSectionLock guard(FLock);
  SetReady(false);
  FContext = Context;
  FOnReleaseContext = OnRelease;
  FOnGetKeyData = OnGetKeyData;
  FData = Data;
  auto codec = std::make_unique<TASN1Codec>();
  if (Data.empty() || !x509::IsOneDerElement(Data) || !keys::ParseDer(*codec, tCertificate, Data)) {
    FData.clear();
    RaiseScError(seWrongCertContext);
  }
  const String twice = RepeatedExtension(*codec);
  if (!twice.empty()) {
    FData.clear();
    throw EScError(u"The certificate carries the extension " + twice +
                       u" more than once, which RFC 5280 (section 4.2) forbids",
                   seWrongCertContext);
  }
  FCodec = std::move(codec);
  FSignatureVerdicts.clear();
  FKeyError.reset();
  MarkReady();
}

void TScCertificate::ClearData() {
  TCriticalSectionLock guard(FLock);
  SetCertificateContext(nullptr, TReleaseContextEvent(), TGetKeyDataEvent());
  FCodec.reset();
  FData.clear();
  FIssuerName.reset();
  FSubjectName.reset();
  FExtensions.reset();
  FSignatureAlgorithm.reset();
  FKey.reset();
  FKeyCopy.reset();
  FSelfSigned = false;
  FSignatureVerdicts.clear();
  FKeyError.reset();
  FRevocationReason = 0xFF;
}

void TScCertificate::AssignData(const TStorageItem* Source) {
  if (!IsClassByName(Source, TScCertificate::ClassInfo())) RaiseInvalidObjectClass(TScCertificate::ClassInfo(), Source);
  auto* s = const_cast<TScCertificate*>(static_cast<const TScCertificate*>(Source));
  TBytes data;
  bool ready;
  {
    TCriticalSectionLock guard(s->FLock);
    data = s->FData;
    ready = s->FReady;
  }
  if (ready) SetRawData(data);
}

void TScCertificate::SetCertificateContext(void* Context, TReleaseContextEvent OnRelease,
                                           TGetKeyDataEvent OnGetKeyData) {
  TCriticalSectionLock guard(FLock);
  if (FContext != nullptr && FOnReleaseContext.Assigned()) FOnReleaseContext(FContext);
  FContext = Context;
  FOnReleaseContext = OnRelease;
  FOnGetKeyData = OnGetKeyData;
}

TASN1Element* TScCertificate::Element(StringView Name) {
  CheckReady();
  return FCodec->GetElement(Name);
}

TBytes TScCertificate::GetRawData() {
  TCriticalSectionLock guard(FLock);
  return FData;
}

bool TScCertificate::Equals(TScCertificate* Other) {
  if (Other == nullptr) return false;
  CheckReady();
  Other->CheckReady();
  return GetRawData() == Other->GetRawData();
}

TBytes TScCertificate::GetFingerprint(TScHashAlgorithm Hash) {
  CheckReady();
  return keys::HashOf(Hash, GetRawData());
}

String TScCertificate::GetFingerprintText(TScHashAlgorithm Hash) { return BytesToHex(GetFingerprint(Hash), u":"); }

// ---- files -------------------------------------------------------------------------------

namespace {

// FirstElement: the first DER element of Data (a TRUSTED CERTIFICATE body is
// the certificate followed by its trust settings); Data itself when its
// header does not describe a definite length inside it.
TBytes FirstElement(const TBytes& Data) {
  if (Data.size() < 2) return Data;
  size_t len = Data[1], header = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 4 || Data.size() < 2 + n) return Data;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | Data[2 + i];
    header += n;
  }
  if (len > Data.size() - header) return Data;
  return TBytes(Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(header + len));
}

}  // namespace

void TScCertificate::ImportFrom(TStream& Stream, const String& Password) {
  (void)Password;
  const TBytes raw = ReadRest(Stream, seWrongCertContext);
  const std::string text(raw.begin(), raw.end());
  TBytes der = raw;
  for (const char* label : kCertificateLabels) {
    const std::string body = ExtractPemBody(text, label);
    if (body.empty()) continue;
    der = keys::Base64Decode(body);
    if (std::string(label) == "TRUSTED CERTIFICATE") der = FirstElement(der);
    break;
  }
  SetRawData(der);
  SaveChanges();
}

void TScCertificate::ImportFromFile(const String& FileName, const String& Password) {
  TBytesStream s(ReadFile(FileName, seWrongCertContext));
  ImportFrom(s, Password);
}

void TScCertificate::ExportTo(TStream& Stream, int Format) {
  if (!FReady) RaiseScError(seCertificateNotReady);
  x509::WriteDerOrPem(Stream, GetRawData(), Format, u"CERTIFICATE");
}

void TScCertificate::ExportToFile(const String& FileName, int Format) {
  TBytesStream s;
  ExportTo(s, Format);
  WriteFile(FileName, s.Bytes());
}

// ---- key operations ------------------------------------------------------------------------

TBytes TScCertificate::Sign(const TBytes& Data, TScHashAlgorithm Hash, TScPaddingScheme Padding) {
  return GetKey()->Sign(Data, Hash, Padding);
}
TBytes TScCertificate::SignHash(const TBytes& Digest, TScHashAlgorithm Hash, TScPaddingScheme Padding) {
  return GetKey()->SignHash(Digest, Hash, Padding);
}
bool TScCertificate::VerifySign(const TBytes& Data, const TBytes& Signature, TScHashAlgorithm Hash,
                                TScPaddingScheme Padding) {
  return GetKey()->VerifySign(Data, Signature, Hash, Padding);
}
bool TScCertificate::VerifyHashSign(const TBytes& Digest, const TBytes& Signature, TScHashAlgorithm Hash,
                                    TScPaddingScheme Padding) {
  return GetKey()->VerifyHashSign(Digest, Signature, Hash, Padding);
}
TBytes TScCertificate::Encrypt(const TBytes& Data) { return GetKey()->Encrypt(Data, psPKCS1Encryption); }
TBytes TScCertificate::Decrypt(const TBytes& Data) { return GetKey()->Decrypt(Data, psPKCS1Encryption); }

TBytes TScCertificate::GetPublicKeyInfo() { return Element(u"SubjectPublicKeyInfo")->GetEncodedData(); }

TAsymmetricKey* TScCertificate::GetKey() {
  CheckReady();
  TCriticalSectionLock guard(FLock);
  // A key refused once (malformed, or too costly to work with) is refused
  // again without being read again: a path search may ask for it often.
  if (FKeyError) throw EScError(FKeyError->Message(), FKeyError->ErrorCode());
  try {
    return ReadKey();
  } catch (const EScError& e) {
    if (FContext == nullptr) FKeyError = std::make_unique<EScError>(e.Message(), e.ErrorCode());
    throw;
  }
}

TAsymmetricKey* TScCertificate::ReadKey() {
  CheckReady();
  TCriticalSectionLock guard(FLock);
  if (FKey && !FKey->Ready()) {
    FKey.reset();
    FKeyCopy.reset();
  }
  if (FKey) return FKey.get();
  auto key = std::make_unique<TAsymmetricKey>();
  TBytes keyData;
  uint8_t f1 = 0, f2 = 0, f3 = 0;
  if (FContext != nullptr && FOnGetKeyData.Assigned()) FOnGetKeyData(FContext, keyData, f1, f2, f3);
  if (!keyData.empty()) {
    // Key bytes from the context: the algorithm's own DER, as the context's
    // flags say (f1: kind, f2: algorithm, f3: public only).
    TKeyHelper::ImportDER(*key, keyData, f1, static_cast<TScAsymmetricAlgorithm>(f2), f3 != 0);
  } else {
    TASN1Element* spki = FCodec->GetElement(u"SubjectPublicKeyInfo");
    TASN1Element* alg = spki->FindElement(u"Algorithm");
    const String oid = alg->FindElement(u"Algorithm")->GetAsOID();
    const TBytes bits = spki->FindElement(u"SubjectPublicKey")->GetAsBytes();
    TASN1Element* params = alg->FindElement(u"Parameters");
    TCriticalSectionLock keyGuard(key->Lock());
    // An RSASSA-PSS key (RFC 4055 section 1.2) is an RSA key that makes
    // PSS signatures only (see CheckSignature).
    if (oid == u"1.2.840.113549.1.1.1" || oid == u"1.2.840.113549.1.1" || oid == kRsaPssOid) {
      keys::ReadRsaDsaDer(*key, bits, aaRSA, true);
      if (key->RSA().PubMod) key->SetKeyReady();
    } else if (oid == u"1.2.840.10040.4.1") {
      if (params->GetIsEmpty()) TAsymmetricKey::RaiseBrokenKey();
      keys::SetDsaFromCertificate(*key, bits, params->GetEncodedData());
    } else if (oid == u"1.2.840.10045.2.1" || oid == u"1.3.101.110" || oid == u"1.3.101.112") {
      keys::ReadEcPublicInfo(*key, spki->GetEncodedData());
    } else {
      RaiseScError(seInvalidPublicKeyAlgorithm);
    }
  }
  if (!key->Ready()) TAsymmetricKey::RaiseBrokenKey();
  auto copy = std::make_unique<TAsymmetricKey>();
  copy->Assign(key.get());
  FKey = std::move(key);
  FKeyCopy = std::move(copy);
  return FKey.get();
}

// ---- fields ---------------------------------------------------------------------------------

TDistinguishedName* TScCertificate::GetIssuerName() {
  CheckReady();
  return x509::DecodeOnce(FLock, FIssuerName, [&] { return FCodec->GetElement(u"Issuer"); });
}

TDistinguishedName* TScCertificate::GetSubjectName() {
  CheckReady();
  return x509::DecodeOnce(FLock, FSubjectName, [&] { return FCodec->GetElement(u"Subject"); });
}

String TScCertificate::GetIssuer() { return GetNameShortText(GetIssuerName()); }
String TScCertificate::GetSubject() { return GetNameShortText(GetSubjectName()); }

String TScCertificate::GetSubjectInText() {
  if (GetSubjectName()->GetAttributeCount() > 0) {
    // Control characters written as \xNN: a NUL would end the text where a
    // host reads it as a C string, a line break would start another line.
    String r = u"\"";
    for (const char16_t c : GetSubject()) {
      if (c < 0x20 || c == 0x7F) {
        static const char16_t kDigits[] = u"0123456789ABCDEF";
        r += u"\\x";
        r += kDigits[c >> 4];
        r += kDigits[c & 15];
      } else {
        r += c;
      }
    }
    return r + u"\"";
  }
  String serial;
  try {
    serial = GetSerialNumber();
  } catch (const EScError&) {
    serial = u"?";
  }
  return u"with an empty subject and the serial number " + serial;
}

TDateTime TScCertificate::GetNotBefore() { return Element(u"NotBefore")->GetAsTimestamp(); }
TDateTime TScCertificate::GetNotAfter() { return Element(u"NotAfter")->GetAsTimestamp(); }
String TScCertificate::GetSerialNumber() { return Element(u"SerialNumber")->GetAsString(); }

int TScCertificate::GetVersion() {
  TASN1Element* v = Element(u"Version");
  if (v->GetIsEmpty()) return 1;
  const int64_t n = v->GetAsInteger();
  if (n < 0 || n > 100) RaiseScError(seWrongCertContext);
  return static_cast<int>(n) + 1;
}

TSignatureAlgorithmIdentifier* TScCertificate::GetSignatureAlgorithm() {
  CheckReady();
  return x509::DecodeOnce(FLock, FSignatureAlgorithm, [&] { return FCodec->GetElement(u"TBSCertificate")->FindElement(u"Signature"); });
}

TBytes TScCertificate::GetSignature() { return Element(u"SignatureValue")->GetAsBytes(); }

TCertificateExtensions* TScCertificate::GetExtensions() {
  CheckReady();
  return x509::DecodeOnce(FLock, FExtensions, [&] { return FCodec->GetElement(u"Extensions"); });
}

String TScCertificate::GetSubjectKeyIdentifier() {
  auto* e = GetExtensions()->Find<TSubjectKeyIdentifierExtension>();
  return e ? e->KeyIdentifier() : String();
}

const TGeneralNames* TScCertificate::GetSubjectAltNames() {
  auto* e = GetExtensions()->Find<TSubjectAltNameExtension>();
  return e ? &e->Names() : nullptr;
}

String TScCertificate::GetNameShortText(const TDistinguishedName* Name) {
  int i = Name->IndexOfName(u"2.5.4.3");
  if (i < 0) i = Name->IndexOfName(u"2.5.4.11");
  if (i < 0) i = Name->IndexOfName(u"2.5.4.10");
  if (i < 0) i = Name->IndexOfName(u"1.2.840.113549.1.9.1");
  if (i < 0) i = 0;
  if (Name->GetAttributeCount() == 0) return String();  // an empty name (RFC 5280 4.1.2.6 allows one)
  return Name->GetValueString(i);
}

std::string TScCertificate::ExtractPemBody(const std::string& Text, const std::string& Label) {
  const std::string b = "-----BEGIN " + Label + "-----";
  const size_t p = Text.find(b);
  if (p == std::string::npos) return std::string();
  const std::string e = "-----END " + Label + "-----";
  const size_t q = Text.find(e, p);
  if (q == std::string::npos) return std::string();
  size_t from = p + b.size(), to = q;
  while (from < to && static_cast<unsigned char>(Text[from]) <= 32) ++from;
  while (to > from && static_cast<unsigned char>(Text[to - 1]) <= 32) --to;
  return Text.substr(from, to - from);
}

// ---- checks ------------------------------------------------------------------------------------

bool TScCertificate::CheckSignature(TScCertificate* Issuer) {
  JVO_ASSERT(Issuer != nullptr, u"pki\\x509_certificate");
  TScHashAlgorithm hash;
  TScPaddingScheme padding;
  TSignatureAlgorithmIdentifier* alg = GetSignatureAlgorithm();
  TSignatureAlgorithmIdentifier::GetSignatureParameters(alg, hash, padding);
  // The outer signature algorithm must repeat the one inside the signed part.
  TSignatureAlgorithmIdentifier outer;
  outer.Decode(Element(u"SignatureAlgorithm"));
  if (outer.Algorithm().Value() != alg->Algorithm().Value() || outer.Parameters() != alg->Parameters())
    return false;
  // A signature is whole octets: a BIT STRING with unused bits holds none
  // (as OpenSSL refuses it).
  {
    TASN1Element* value = Element(u"SignatureValue");
    const TBytes encoded = value->GetEncodedData();
    const auto header = static_cast<size_t>(value->GetHeaderLength());
    if (encoded.size() <= header || encoded[header] != 0) return false;
  }
  // An RSASSA-PSS key verifies PSS signatures only, and when its
  // parameters are given, only with their hash and mask hash and at least
  // their salt (RFC 4055 section 3.1, as OpenSSL holds such a key to them).
  {
    TASN1Element* keyAlg = Issuer->Element(u"SubjectPublicKeyInfo")->FindElement(u"Algorithm");
    if (keyAlg->FindElement(u"Algorithm")->GetAsOID() == kRsaPssOid) {
      if (padding != psPSS) return false;
      TASN1Element* params = keyAlg->FindElement(u"Parameters");
      if (!params->GetIsEmpty()) {
        TPssParameters bound;
        try {
          bound.Decode(params->GetEncodedData());
        } catch (const EScError&) {
          return false;
        }
        const TPssParameters& used = alg->PssParameters();
        if (used.HashAlgorithm != bound.HashAlgorithm || used.MaskGenHashAlgorithm != bound.MaskGenHashAlgorithm ||
            used.SaltLength < bound.SaltLength)
          return false;
      }
    }
  }
  TAsymmetricKey* k = Issuer->GetKey();
  // The verdict depends on this certificate and the issuer's key alone: it
  // is kept per key (the key info as encoded), so a chain judged again, or
  // an issuer tried on several paths, costs one check. A key that comes
  // from the issuer's context is not kept.
  TBytes keyInfo;
  {
    TCriticalSectionLock guard(Issuer->FLock);
    if (Issuer->FContext == nullptr) keyInfo = Issuer->GetPublicKeyInfo();
  }
  if (!keyInfo.empty()) {
    TCriticalSectionLock guard(FLock);
    for (const auto& [info, verdict] : FSignatureVerdicts)
      if (info == keyInfo) return verdict;
  }
  const TBytes data = Element(u"TBSCertificate")->GetEncodedData();
  const TBytes signature = GetSignature();
  bool verdict;
  {
    TCriticalSectionLock guard(Issuer->FLock);
    k->SetPssParameters(&alg->PssParameters());
    verdict = VerifyQuietly(*k, data, signature, hash, padding);
  }
  if (!keyInfo.empty()) {
    TCriticalSectionLock guard(FLock);
    if (FSignatureVerdicts.size() == kKeptSignatureVerdicts) FSignatureVerdicts.erase(FSignatureVerdicts.begin());
    FSignatureVerdicts.emplace_back(std::move(keyInfo), verdict);
  }
  return verdict;
}

bool TScCertificate::IsSelfIssued() { return GetIssuerName()->Equals(GetSubjectName()); }

bool TScCertificate::IsVersion1Root() { return GetVersion() == 1 && IsSelfIssued(); }

bool TScCertificate::AnchorIsCa() {
  return IsVersion1Root() || GetExtensions()->Find<TKeyUsageExtension>() != nullptr;
}

bool TScCertificate::CheckPolicies(const TCertificatePoliciesExtension* Policies,
                                   const TCertificatePoliciesExtension* IssuerPolicies) {
  if (Policies == nullptr || IssuerPolicies == nullptr) return false;
  const TPolicyInformationList& q = IssuerPolicies->Policies();
  for (int i = 0; i < q.GetCount(); ++i)
    if (q.GetItem(i)->PolicyIdentifier == u"2.5.29.32.0") return true;
  const TPolicyInformationList& p = Policies->Policies();
  for (int i = 0; i < p.GetCount(); ++i) {
    bool found = false;
    for (int j = 0; j < q.GetCount() && !found; ++j) found = q.GetItem(j)->PolicyIdentifier == p.GetItem(i)->PolicyIdentifier;
    if (!found) return false;
  }
  return true;
}

namespace {

// IsWeakHash: a hash that no longer resists collisions. No hash at all
// (haNone) belongs to the EdDSA signatures, which hash internally.
bool IsWeakHash(TScHashAlgorithm h) { return h == haSHA1 || h == haMD5 || h == haMD4 || h == haMD2; }

constexpr const char16_t* kNameConstraintsOid = u"2.5.29.30";
// policyConstraints: understood as OpenSSL's default verification
// understands it, which checks no policies (nor does this one beyond a
// critical certificatePolicies).
constexpr const char16_t* kPolicyConstraintsOid = u"2.5.29.36";
// The Netscape certificate type, read on the server's certificate (see
// x509_server_check.cpp).
constexpr const char16_t* kNetscapeCertTypeOid = u"2.16.840.1.113730.1.1";

// The extension classes chain verification understands; a critical
// extension of any other class fails the certificate.
bool IsUnderstood(const TCertificateExtension* e) {
  const String n = e->ClassType()->ClassName();
  return n == u"TBasicConstraintsExtension" || n == u"TKeyUsageExtension" || n == u"TExtendedKeyUsageExtension" ||
         n == u"TSubjectAltNameExtension" || n == u"TCertificatePoliciesExtension" ||
         n == u"TCrlDistributionPointsExtension" || e->Oid().Value() == kNameConstraintsOid ||
         e->Oid().Value() == kNetscapeCertTypeOid || e->Oid().Value() == kPolicyConstraintsOid;
}

// NameConstraintsOf: the nameConstraints extension of a certificate, or null.
const TCertificateExtension* NameConstraintsOf(TScCertificate* c) {
  TCertificateExtensions* e = c->GetExtensions();
  for (int i = 0; i < e->GetCount(); ++i)
    if (e->GetItem(i)->Oid().Value() == kNameConstraintsOid) return e->GetItem(i);
  return nullptr;
}

// JudgeNames: the verdict on the names of Subject under the constraints
// Value of Ca, from NameChecks when it holds one, else judged (and kept).
x509::TNameCheck JudgeNames(const TBytes& Value, TScCertificate* Ca, TScCertificate* Subject, bool End,
                            TNameCheckCache* NameChecks, int64_t& Names, int64_t& Constraints) {
  Names = Constraints = 0;
  if (NameChecks != nullptr)
    for (const TNameCheckCache::TEntry& e : NameChecks->Entries)
      if (e.Ca == Ca && e.Subject == Subject && e.End == End) return static_cast<x509::TNameCheck>(e.Verdict);
  int64_t cost = 0;
  const int64_t budget = NameChecks != nullptr ? NameChecks->Budget : -1;
  const x509::TNameCheck verdict =
      x509::CheckNameConstraints(Value, *Subject, End, budget, cost, Names, Constraints);
  if (NameChecks == nullptr) return verdict;
  if (verdict == x509::ncOverBudget) {
    // Nothing was compared: the search that gave the budget ends here.
    NameChecks->Exhausted = true;
    return verdict;
  }
  if (NameChecks->Budget >= 0) NameChecks->Budget -= cost;
  NameChecks->Entries.push_back({Ca, Subject, End, static_cast<uint8_t>(verdict)});
  return verdict;
}

String UnsupportedFormText(x509::TNameCheck Verdict) {
  switch (Verdict) {
    case x509::ncRegisteredIdConstrained: return u"a registered ID";
    case x509::ncOtherNameConstrained: return u"an other name";
    case x509::ncX400Constrained: return u"an X.400 address";
    default: return u"an EDI party name";
  }
}

// ApplyNameConstraints: the constraints of every CA of Path (end
// certificate first, anchor last) on the certificates below it; the
// subjects of self-issued CA certificates are not judged (RFC 5280 6.1.3).
// A violation, or names and constraints too many to compare, is reported
// as csInvalidBasicConstraints (the status the constraints of a CA map
// to); Reasons, when given and the basic constraints themselves held,
// receives the text that names the cause.
void ApplyNameConstraints(const TScCertificateList& Path, TScCertificateStatusSet& Status,
                          TScStatusReasons* Reasons, TNameCheckCache* NameChecks) {
  for (size_t k = 1; k < Path.size(); ++k) {
    const TCertificateExtension* nc = NameConstraintsOf(Path[k]);
    if (nc == nullptr) continue;
    for (size_t j = 0; j < k; ++j) {
      if (j > 0 && Path[j]->IsSelfIssued()) continue;
      int64_t names = 0, constraints = 0;
      const x509::TNameCheck verdict = JudgeNames(nc->RawValue(), Path[k], Path[j], j == 0, NameChecks, names, constraints);
      if (verdict == x509::ncAllowed) continue;
      if (Reasons != nullptr && !Contains(Status, csInvalidBasicConstraints)) {
        const String who = u"The names of the certificate " + Path[j]->GetSubjectInText();
        const String ca = u"the CA " + Path[k]->GetSubjectInText();
        String& text = (*Reasons)[csInvalidBasicConstraints];
        if (verdict == x509::ncTooMany)
          text = u"The certificate " + Path[j]->GetSubjectInText() + u" has " + IntToStr(names) +
                 u" names and the name constraints of " + ca + u" " + IntToStr(constraints) +
                 u" subtrees: more than the " + IntToStr(x509::kMaxNameChecks) + u" comparisons allowed";
        else if (verdict == x509::ncOverBudget)
          text = who + u" were not compared with the name constraints of " + ca +
                 u": the path search reached its bound of name comparisons";
        else if (verdict == x509::ncOutside)
          text = who + u" are outside the name constraints of " + ca;
        else if (verdict == x509::ncUnreadable)
          text = who + u" hold a name that cannot be read in the form the name constraints of " + ca +
                 u" compare (a value of no directory string or not of its type, a URI without a host, a mailbox "
                 u"without '@' or with a NUL in a local part compared, an e-mail address that is no IA5String, a "
                 u"common name with a NUL inside, an IP address or network of another length than IPv4's or "
                 u"IPv6's): it is refused, not passed";
        else
          text = who + u" hold " + UnsupportedFormText(verdict) + u", a form the name constraints of " + ca +
                 u" constrain and this client does not compare";
      }
      Include(Status, csInvalidBasicConstraints);
      return;
    }
  }
}

}  // namespace

void TScCertificate::VerifyCertificateChain(const TTlsCRLRequestEvent& OnRequest, TScCertificate* Issuer,
                                            TScCertificateStatusSet& Status, TDateTime Time,
                                            int IntermediatesBelow, bool IssuerIsAnchor) {
  // 1. Validity at the verification time.
  if (Time < GetNotBefore() || Time > GetNotAfter()) Include(Status, csExpired);

  TAsymmetricKey* signer = nullptr;
  if (Issuer == nullptr) {
    // Without a known issuer only a self-signature can be checked; it says
    // nothing about trust, which the chain decides.
    TCriticalSectionLock guard(FLock);
    if (!FSelfSigned) FSelfSigned = IsSelfIssued() && CheckSignature(this);
    if (FSelfSigned) signer = GetKey();
  } else {
    // An issuer key refused as it is read (one too costly to work with)
    // verifies nothing.
    try {
      signer = Issuer->GetKey();
    } catch (const EScError&) {
      signer = nullptr;
    }
    if (!GetIssuerName()->Equals(Issuer->GetSubjectName())) Include(Status, csIssuerNotEqualSubject);
    TCertificatePoliciesExtension* p = GetExtensions()->Find<TCertificatePoliciesExtension>();
    if (p != nullptr && !p->Critical()) p = nullptr;
    bool seenBasic = false;
    TCertificateExtensions* ie = Issuer->GetExtensions();
    for (int i = 0; i < ie->GetCount(); ++i) {
      TCertificateExtension* e = ie->GetItem(i);
      if (auto* bc = dynamic_cast<TBasicConstraintsExtension*>(e)) {
        seenBasic = true;
        if (!bc->CA()) Include(Status, csInvalidBasicConstraints);
        // The issuer's path length bounds the CA certificates below it.
        if (bc->HasPathLenConstraint() && IntermediatesBelow > bc->PathLenConstraint())
          Include(Status, csInvalidBasicConstraints);
      } else if (auto* ku = dynamic_cast<TKeyUsageExtension*>(e)) {
        if (!ku->Has(kuKeyCertSign)) Include(Status, csInvalidKeyUsage);
      } else if (auto* cp = dynamic_cast<TCertificatePoliciesExtension*>(e)) {
        if (p != nullptr) {
          if (!CheckPolicies(p, cp)) Include(Status, csInvalidPolicies);
          p = nullptr;
        }
      }
    }
    if (!seenBasic && !(IssuerIsAnchor && Issuer->AnchorIsCa())) Include(Status, csInvalidBasicConstraints);
    if (p != nullptr && !Issuer->FSelfSigned && !Issuer->IsSelfIssued()) Include(Status, csInvalidPolicies);
    if (signer == nullptr || !CheckSignature(Issuer)) Include(Status, csInvalidSignature);
  }

  // 4. Weak hash of the signature the issuer made, whatever its algorithm.
  if (signer != nullptr) {
    TScHashAlgorithm hash;
    TScPaddingScheme padding;
    TSignatureAlgorithmIdentifier::GetSignatureParameters(GetSignatureAlgorithm(), hash, padding);
    if (IsWeakHash(hash)) Include(Status, csInsecureSignature);
  }

  // 5. Revocation.
  if (OnRequest.Assigned()) VerifyCRLRevocation(OnRequest, Issuer, Status);

  // 6. Critical extensions nobody checks.
  TCertificateExtensions* own = GetExtensions();
  for (int i = 0; i < own->GetCount(); ++i)
    if (own->GetItem(i)->Critical() && !IsUnderstood(own->GetItem(i))) Include(Status, csUnknownCriticalExtension);
}

void TScCertificate::VerifyCRLRevocation(const TTlsCRLRequestEvent& OnRequest, TScCertificate* Issuer,
                                         TScCertificateStatusSet& Status) {
  if (!OnRequest.Assigned()) RaiseScError(seInvalidInputArgs);
  auto* d = GetExtensions()->Find<TCrlDistributionPointsExtension>();
  if (d == nullptr) return;
  auto* f = GetExtensions()->Find<TFreshestCrlExtension>();
  FRevocationReason = 0xFF;
  const TDistributionPointList& points = d->DistributionPoints();
  for (int i = 0; i < points.GetCount(); ++i) {
    FRevocationReason = 0xFF;
    const TDistributionPoint* point = points.GetItem(i);
    if (point->DistributionPointName().GetCount() == 0) continue;
    TCertificateRevocationList* l = nullptr;
    OnRequest(this, &point->DistributionPointName(), false, l);
    if (l != nullptr && l->GetNextUpdate() != 0 && l->GetNextUpdate() < NowUTC()) {
      l = nullptr;
      OnRequest(this, &point->DistributionPointName(), true, l);
    }
    if (l == nullptr) {
      Include(Status, csCRLNotFound);
      continue;
    }
    if (!l->CheckIssuer(this, point)) Include(Status, csCRLIsNotValid);
    if (f != nullptr && i < f->DistributionPoints().GetCount()) {
      const TDistributionPoint* fp = f->DistributionPoints().GetItem(i);
      if (fp->DistributionPointName().GetCount() == 0) {
        Include(Status, csCRLIsNotValid);
        continue;
      }
      CheckDeltaCrl(OnRequest, &fp->DistributionPointName(), l, Issuer, Status);
    }
    if (auto* lf = l->GetExtensions()->Find<TFreshestCrlExtension>()) {
      for (int j = 0; j < lf->DistributionPoints().GetCount(); ++j) {
        const TDistributionPoint* fp = lf->DistributionPoints().GetItem(j);
        if (fp->DistributionPointName().GetCount() == 0)
          Include(Status, csCRLIsNotValid);
        else
          CheckDeltaCrl(OnRequest, &fp->DistributionPointName(), l, Issuer, Status);
      }
    }
    if (Issuer != nullptr) l->Verify(Issuer, Status);
    TScCRLReason reason;
    if (l->IsRevoked(this, reason) && FRevocationReason != crRemoveFromCRL) FRevocationReason = reason;
    if (FRevocationReason != 0xFF && FRevocationReason != crRemoveFromCRL) {
      Include(Status, csCertificateIsRevoked);
      return;
    }
  }
}

void TScCertificate::CheckDeltaCrl(const TTlsCRLRequestEvent& OnRequest, const TGeneralNames* Names,
                                   TCertificateRevocationList* Base, TScCertificate* Issuer,
                                   TScCertificateStatusSet& Status) {
  if (Base == nullptr || !OnRequest.Assigned()) RaiseScError(seInvalidInputArgs);
  TCertificateRevocationList* d = nullptr;
  try {
    OnRequest(this, Names, false, d);
  } catch (const Exception&) {
    return;
  }
  if (d == nullptr) return;
  if (d->GetNextUpdate() != 0 && d->GetNextUpdate() < NowUTC()) {
    try {
      d = nullptr;
      OnRequest(this, Names, true, d);
    } catch (const Exception&) {
      Include(Status, csCRLNotFound);
      return;
    }
  }
  if (d == nullptr) {
    Include(Status, csCRLNotFound);
    return;
  }
  if (d->GetNextUpdate() != 0 && d->GetNextUpdate() < NowUTC()) Include(Status, csCRLIsNotValid);
  if (!d->IsDeltaFor(Base)) Include(Status, csCRLIsNotValid);
  if (Issuer != nullptr) d->Verify(Issuer, Status);
  TScCRLReason reason;
  if (d->IsRevoked(this, reason) && FRevocationReason != crRemoveFromCRL) FRevocationReason = reason;
}

// ---- host names -----------------------------------------------------------------------------------

namespace {

// ParseIp: the address bytes of an IPv4 or IPv6 literal (brackets allowed
// around IPv6); empty when the text is not one.
TBytes ParseIp(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a4);
    return TBytes(p, p + 4);
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a6);
    return TBytes(p, p + 16);
  }
  return TBytes();
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// IsWildcardPattern: "*." and then host-name labels (letters, digits,
// hyphens inside a label), at least two of them ("*.com" is none), no
// empty label and no trailing dot: the patterns OpenSSL's X509_check_host
// takes as a wildcard (valid_star, whole-label stars only). Any other
// pattern is compared as it is written ("*.a_b.com" matches only the
// text "*.a_b.com").
bool IsWildcardPattern(const std::string& pattern) {
  if (pattern.size() < 2 || pattern[0] != '*' || pattern[1] != '.') return false;
  int dots = 0;
  bool labelStart = false, hyphen = false;
  for (size_t i = 1; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      labelStart = hyphen = false;
    } else if (c == '.') {
      if (labelStart || hyphen) return false;
      labelStart = true;
      ++dots;
    } else if (c == '-') {
      if (labelStart) return false;
      hyphen = true;
    } else {
      return false;
    }
  }
  return !labelStart && !hyphen && dots >= 2;
}

// MatchDns: host and pattern already lower case.
bool MatchDns(const std::string& host, const std::string& pattern) {
  if (host.empty() || pattern.empty()) return false;
  if (!IsWildcardPattern(pattern)) return host == pattern;
  const std::string rest = pattern.substr(1);  // ".example.com"
  // The wildcard stands for exactly one whole label.
  const size_t dot = host.find('.');
  if (dot == 0 || dot == std::string::npos) return false;
  // The label the wildcard stands for holds letters, digits and '-' only,
  // as OpenSSL's X509_check_host takes it: "*.a.com" is no licence for
  // "x_y.a.com", "x!y.a.com" or a label of raw UTF-8 bytes.
  for (size_t i = 0; i < dot; ++i) {
    const char c = host[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return host.substr(dot) == rest;
}

}  // namespace

namespace {

// FNV-1a, 64 bits, bytes one at a time; a whole 64-bit word (a size, the
// key of an attribute) in one step, its high bits folded down after it.
struct TKeyHash {
  uint64_t Value = 14695981039346656037ULL;
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) Value = (Value ^ p[i]) * 1099511628211ULL;
  }
  void AddWord(uint64_t w) {
    Value = (Value ^ w) * 1099511628211ULL;
    Value ^= Value >> 32;
  }
};

// TNameKeyBuilder: the key of a name from its attributes as the name's
// reader gives them (type OID content bytes, value element), in their
// canonical form, as TDistinguishedName::Equals compares them: the count
// of RDNs that hold attributes (an empty one is dropped), and for each
// such RDN its size and its attributes, those of a multi-valued RDN by
// their own keys in sorted order (an RDN is a set). The OID enters as its
// content bytes, which stand for one dotted text each (the reader refuses
// padded arcs); the value as ReadNameValue reads it.
class TNameKeyBuilder {
 public:
  void Attribute(const uint8_t* Oid, size_t OidSize, const uint8_t* Value, size_t ValueSize) {
    FRdn.emplace_back();
    ReadNameValue(Value, ValueSize, FValue);
    TKeyHash& h = FRdn.back();
    h.AddWord(OidSize);
    h.Add(Oid, OidSize);
    h.AddWord(FValue.Canonical.size());
    h.Add(FValue.Canonical.data(), FValue.Canonical.size());
  }
  void EndRdn() {
    if (FRdn.empty()) return;
    FName.AddWord(FRdn.size());
    std::sort(FRdn.begin(), FRdn.end(), [](const TKeyHash& a, const TKeyHash& b) { return a.Value < b.Value; });
    for (const TKeyHash& a : FRdn) FName.AddWord(a.Value);
    FRdn.clear();
    ++FRdns;
  }
  uint64_t Key() {
    TKeyHash h = FName;
    h.AddWord(FRdns);
    return h.Value;
  }

 private:
  TKeyHash FName;
  size_t FRdns = 0;
  std::vector<TKeyHash> FRdn;
  TNameValue FValue;
};

// DerNameKey: the key of the Name whose content is Data[Start, End), in
// DER; false for any other form.
bool DerNameKey(const uint8_t* Data, size_t Start, size_t End, uint64_t& Key) {
  TNameKeyBuilder key;
  TDerSpanReader rdns{Data, Start, End};
  while (!rdns.AtEnd()) {
    uint8_t tag;
    size_t s, e;
    if (!rdns.Next(tag, s, e) || tag != 0x31) return false;
    TDerSpanReader avas{Data, s, e};
    while (!avas.AtEnd()) {
      size_t as, ae, os, oe, vs, ve, vstart;
      if (!avas.Next(tag, as, ae) || tag != 0x30) return false;
      TDerSpanReader ava{Data, as, ae};
      if (!ava.Next(tag, os, oe) || tag != 0x06 || !ava.Next(tag, vs, ve, vstart)) return false;
      // The value is an ANY: read as the certificate's reader reads it.
      key.Attribute(Data + os, oe - os, Data + vstart, ve - vstart);
    }
    key.EndRdn();
  }
  Key = key.Key();
  return true;
}

// DecodedNameKey: the key of the Name element of a parsed certificate,
// read as TDistinguishedName::Decode reads it.
bool DecodedNameKey(TASN1Element* Name, uint64_t& Key) {
  if (Name == nullptr) return false;
  TNameKeyBuilder key;
  for (int i = 0; i < Name->GetItemCount(); ++i) {
    TASN1Element* rdn = Name->GetItem(i)->FindElement(u"Attrs");
    for (int j = 0; rdn != nullptr && j < rdn->GetItemCount(); ++j) {
      TASN1Element* item = rdn->GetItem(j);
      const TBytes oid = item->FindElement(u"AttrType")->GetAsBytes();
      TASN1Element* v = item->FindElement(u"AttrValue");
      if (v->GetIsEmpty()) return false;
      const TBytes value = v->GetEncodedData();
      key.Attribute(oid.data(), oid.size(), value.data(), value.size());
    }
    key.EndRdn();
  }
  Key = key.Key();
  return true;
}

}  // namespace

bool CertificateNameKeys(const uint8_t* Data, size_t Size, uint64_t& Issuer, uint64_t& Subject) {
  TDerSpanReader top{Data, 0, Size};
  uint8_t tag;
  size_t cs, ce, ts, te;
  auto der = [&] {
    if (!top.Next(tag, cs, ce) || tag != 0x30) return false;
    TDerSpanReader cert{Data, cs, ce};
    if (!cert.Next(tag, ts, te) || tag != 0x30) return false;
    TDerSpanReader tbs{Data, ts, te};
    size_t s, e;
    if (!tbs.Next(tag, s, e)) return false;
    if (tag == 0xA0 && !tbs.Next(tag, s, e)) return false;  // version, then the serial number
    if (!tbs.Next(tag, s, e) || tag != 0x30) return false;  // signature algorithm
    if (!tbs.Next(tag, s, e) || tag != 0x30 || !DerNameKey(Data, s, e, Issuer)) return false;
    if (!tbs.Next(tag, s, e) || tag != 0x30) return false;  // validity
    return tbs.Next(tag, s, e) && tag == 0x30 && DerNameKey(Data, s, e, Subject);
  };
  if (der()) return true;
  // Any other form the certificate's reader takes (BER lengths inside:
  // long forms longer than needed, indefinite lengths): the certificate
  // parsed as SetRawData parses it, its names read from that parse.
  try {
    const TBytes bytes(Data, Data + Size);
    TASN1Codec codec;
    return !bytes.empty() && x509::IsOneDerElement(bytes) && keys::ParseDer(codec, tCertificate, bytes) &&
           DecodedNameKey(codec.GetElement(u"Issuer"), Issuer) && DecodedNameKey(codec.GetElement(u"Subject"), Subject);
  } catch (const EScError&) {
    return false;
  }
}

bool MatchDnsName(StringView HostName, StringView CertificateName) {
  return MatchDns(Lower(StringToUtf8(HostName)), Lower(StringToUtf8(CertificateName)));
}

bool TScCertificate::MatchHostName(StringView HostName) {
  const std::string host = Lower(StringToUtf8(HostName));
  if (host.empty()) return false;
  const TBytes ip = ParseIp(host);
  const TGeneralNames* san = GetSubjectAltNames();
  bool anyDns = false;
  if (san != nullptr) {
    for (int i = 0; i < san->GetCount(); ++i) {
      const TGeneralName* n = san->GetItem(i);
      if (n->Kind() == u"IPAddress") {
        if (!ip.empty() && n->RawValue() == ip) return true;
      } else if (n->Kind() == u"DNSName") {
        anyDns = true;
        const std::string pattern(n->RawValue().begin(), n->RawValue().end());
        if (ip.empty() && MatchDns(host, Lower(pattern))) return true;
      }
    }
  }
  if (anyDns || !ip.empty()) return false;
  // A common name is the host's when its characters, read as OpenSSL
  // reads them (a string in chunks joined, UCS-4BE), match. The common
  // names are tried in order, as OpenSSL's X509_check_host tries them: an
  // empty one is passed over, and one whose characters cannot be read (a
  // value of no string type: ObjectDescriptor, BIT STRING, SEQUENCE, ...)
  // ends the search unmatched, whatever follows it.
  TDistinguishedName* subject = GetSubjectName();
  std::string text;
  for (int r = 0; r < subject->GetRdnCount(); ++r) {
    TRelativeDistinguishedName* rdn = subject->GetRdn(r);
    for (int i = 0; i < rdn->GetCount(); ++i) {
      const TAttributeTypeAndValue* a = rdn->GetItem(i);
      if (a->Type().Value() != u"2.5.4.3") continue;
      if (!a->ValueUtf8(text)) {
        // A SEQUENCE is never empty to OpenSSL: it holds the element whole.
        if (a->Readable() && a->ValueTag() != 0 && a->Value().empty()) continue;
        return false;
      }
      if (MatchDns(host, Lower(text))) return true;
    }
  }
  return false;
}

// ---- chains -----------------------------------------------------------------------------------------

void TScCertificateChain::VerifyChain(const TTlsCRLRequestEvent& OnRequest, const TScCertificateList& Chain,
                                      const TScCertificateList& Trusted, TScCertificateStatusSet& Status,
                                      TDateTime Time, TScStatusReasons* Reasons, TNameCheckCache* NameChecks) {
  Status = StatusBit(csUntrustedRoot);
  if (Chain.empty()) return;
  for (TScCertificate* c : Chain)
    if (c == nullptr) RaiseScError(seInvalidInputArgs);
  const size_t n = Chain.size();
  // Intermediates below position i: the CA certificates between the end
  // certificate and i that are not self-issued.
  auto below = [&](size_t i) {
    int count = 0;
    for (size_t j = 1; j < i && j < n; ++j)
      if (!Chain[j]->IsSelfIssued()) ++count;
    return count;
  };
  for (size_t i = 0; i + 1 < n; ++i) Chain[i]->VerifyCertificateChain(OnRequest, Chain[i + 1], Status, Time, below(i + 1));

  TScCertificate* last = Chain[n - 1];
  for (TScCertificate* t : Trusted)
    if (t != nullptr && t->Equals(last)) {
      // The last certificate is an anchor itself: only its own validity and
      // extensions count, not its (self-)signature.
      TScCertificateStatusSet own = 0;
      last->VerifyCertificateChain(TTlsCRLRequestEvent(), nullptr, own, Time);
      Status |= own & (StatusBit(csExpired) | StatusBit(csUnknownCriticalExtension));
      Status &= static_cast<TScCertificateStatusSet>(~StatusBit(csUntrustedRoot));
      ApplyNameConstraints(Chain, Status, Reasons, NameChecks);
      return;
    }
  for (TScCertificate* t : Trusted) {
    if (t == nullptr || !last->GetIssuerName()->Equals(t->GetSubjectName())) continue;
    if (!last->CheckSignature(t)) continue;
    last->VerifyCertificateChain(OnRequest, t, Status, Time, below(n), true);
    TScCertificateStatusSet own = 0;
    t->VerifyCertificateChain(TTlsCRLRequestEvent(), nullptr, own, Time);
    Status |= own & (StatusBit(csExpired) | StatusBit(csUnknownCriticalExtension));
    Status &= static_cast<TScCertificateStatusSet>(~StatusBit(csUntrustedRoot));
    TScCertificateList path = Chain;
    path.push_back(t);
    ApplyNameConstraints(path, Status, Reasons, NameChecks);
    return;
  }
  last->VerifyCertificateChain(OnRequest, nullptr, Status, Time);
  ApplyNameConstraints(Chain, Status, Reasons, NameChecks);
}

}  // namespace jvo
