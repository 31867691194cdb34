// TScCertificate: one X.509 certificate (RFC 5280) kept as its DER bytes and
// parsed once; names, extensions, the signature algorithm and the public key
// are decoded on first use under the item lock and kept. Outside bytes are
// never trusted: a certificate that does not parse raises seWrongCertContext
// at SetRawData/ImportFrom; a name or extension that is malformed raises
// seWrongCertContext when first asked for (and again on every later call).
//
// Chain verification (TScCertificateChain::VerifyChain) reports what it finds
// as a status set and raises nothing for a certificate that fails a check. A
// chain is trusted only when it ends at a certificate of the caller's trusted
// set, or at a certificate issued by one; a self-signed certificate outside
// the set is never trusted.
//
// Host names (MatchHostName): subjectAltName DNS and IP entries, the subject
// common name only when there is no DNS entry; ASCII case ignored; a wildcard
// only as the whole left-most label, matching exactly one label of letters,
// digits and '-' (X509_check_host's rule). An entry is a wildcard only when
// every label after the "*." is a host-name label (letters, digits, inner
// hyphens) and there are at least two of them; any other entry ("*.a_b.com",
// "*.-a.com", "*..a.com", "*.com", "*.a.com.") is compared as written, as
// X509_check_host's valid_star takes it. A trailing dot is part of the
// name, as OpenSSL takes it: the host "a.com." matches the entry "a.com."
// and not "a.com", the host "a.com" not "a.com.", "x.a.com." not "*.a.com".
#pragma once

#include <memory>
#include <vector>

#include "foundation/stream.h"
#include "pki/asymmetric_key.h"
#include "pki/certificate_status.h"
#include "pki/x509_algorithm.h"
#include "pki/x509_extensions.h"
#include "rtl/datetime.h"

namespace jvo {

class TScCertificate;
class TCertificateRevocationList;

// MatchDnsName: whether HostName matches one DNS name of a certificate by
// the rule at the top of the file (case ignored, a wildcard only as the
// whole left-most label, a trailing dot part of the name). Every host-name
// check of the library goes through it.
bool MatchDnsName(StringView HostName, StringView CertificateName);

// CertificateNameKeys: keys of the issuer and the subject name of the
// certificate Data[0, Size), in any form its reader (SetRawData) accepts:
// names that TDistinguishedName::Equals takes as equal have equal keys
// (each attribute enters in its canonical form, CanonicalNameValue, each
// RDN as a set); equal keys do not make names equal. A certificate in DER
// is read from its frame up to its subject without decoding anything else
// (no name objects are built), in one pass over the bytes; any other (BER
// lengths inside) is parsed whole as SetRawData parses it. False for bytes
// that are neither.
bool CertificateNameKeys(const uint8_t* Data, size_t Size, uint64_t& Issuer, uint64_t& Subject);


// TTlsCRLRequestEvent: (sender certificate, distribution point names, reload,
// out list). The list stays owned by the handler's side.
using TTlsCRLRequestEvent = TMethod<void(TObject*, const TGeneralNames*, bool, TCertificateRevocationList*&)>;
// Context handlers of a certificate that wraps a platform context.
using TReleaseContextEvent = TMethod<void(void*)>;
using TGetKeyDataEvent = TMethod<void(void*, TBytes&, uint8_t&, uint8_t&, uint8_t&)>;

// kMaxX509Import: the most bytes a certificate or CRL import reads.
constexpr int64_t kMaxX509Import = 16 * 1024 * 1024;

// TScCertificateList: certificates, not owned.
using TScCertificateList = std::vector<TScCertificate*>;

class TScCertificate : public TStorageItem {
  JVO_CLASS(TScCertificate, TStorageItem)
 public:
  explicit TScCertificate(TStorageItemList* List = nullptr);
  ~TScCertificate() override;

  // SetRawData: the DER of a certificate (copied); seWrongCertContext when
  // it is empty or does not parse (the certificate is then not ready).
  void SetRawData(void* Context, TReleaseContextEvent OnRelease, TGetKeyDataEvent OnGetKeyData, const TBytes& Data);
  void SetRawData(const TBytes& Data) { SetRawData(nullptr, TReleaseContextEvent(), TGetKeyDataEvent(), Data); }
  TBytes GetRawData();
  bool Equals(TScCertificate* Other);
  TBytes GetFingerprint(TScHashAlgorithm Hash);
  // GetFingerprintText: lower-case hex pairs joined by ":".
  String GetFingerprintText(TScHashAlgorithm Hash);

  // ImportFrom: PEM ("CERTIFICATE", "X509 CERTIFICATE", "TRUSTED
  // CERTIFICATE"; LF or CR LF lines) or DER; the password is not used.
  void ImportFrom(TStream& Stream, const String& Password = String());
  void ImportFromFile(const String& FileName, const String& Password = String());
  // ExportTo: Format 1 PEM (LF lines of 64 characters), otherwise DER.
  void ExportTo(TStream& Stream, int Format);
  void ExportToFile(const String& FileName, int Format);

  TBytes Sign(const TBytes& Data, TScHashAlgorithm Hash, TScPaddingScheme Padding = psPKCS1);
  TBytes SignHash(const TBytes& Digest, TScHashAlgorithm Hash, TScPaddingScheme Padding = psPKCS1);
  bool VerifySign(const TBytes& Data, const TBytes& Signature, TScHashAlgorithm Hash,
                  TScPaddingScheme Padding = psPKCS1);
  bool VerifyHashSign(const TBytes& Digest, const TBytes& Signature, TScHashAlgorithm Hash,
                      TScPaddingScheme Padding = psPKCS1);
  TBytes Encrypt(const TBytes& Data);
  TBytes Decrypt(const TBytes& Data);

  TDistinguishedName* GetIssuerName();
  TDistinguishedName* GetSubjectName();
  // GetIssuer, GetSubject: the text of the name's common name (else its
  // organisational unit, organisation or e-mail address, else its first
  // attribute); empty for an empty name.
  String GetIssuer();
  String GetSubject();
  // GetSubjectInText: the certificate as reason texts name it: its subject
  // text in quotes (control characters as \xNN), or, for an empty subject,
  // "with an empty subject and the serial number <hex>".
  String GetSubjectInText();
  // GetNotBefore, GetNotAfter: the validity times, UTC date-times.
  TDateTime GetNotBefore();
  TDateTime GetNotAfter();
  // GetSerialNumber: upper-case hex digits of the INTEGER's content bytes.
  String GetSerialNumber();
  int GetVersion();
  TSignatureAlgorithmIdentifier* GetSignatureAlgorithm();
  TBytes GetSignature();
  TCertificateExtensions* GetExtensions();
  String GetSubjectKeyIdentifier();
  // GetSubjectAltNames: the subjectAltName entries, null when absent.
  const TGeneralNames* GetSubjectAltNames();
  // GetKey: the subject public key (owned by the certificate).
  TAsymmetricKey* GetKey();
  // GetPublicKeyInfo: the SubjectPublicKeyInfo as encoded.
  TBytes GetPublicKeyInfo();
  bool SelfSigned() const { return FSelfSigned; }
  uint8_t RevocationReason() const { return FRevocationReason; }

  // CheckSignature: whether Issuer's key verifies this certificate. The
  // verdicts of the last few issuer keys are kept.
  bool CheckSignature(TScCertificate* Issuer);
  // IsSelfIssued: issuer name equals subject name.
  bool IsSelfIssued();
  // MatchHostName: see the top of the file. An empty host never matches.
  bool MatchHostName(StringView HostName);

  // VerifyCertificateChain: the statuses of this certificate against Issuer
  // (null: no issuer known), at Time. IssuerIsAnchor: Issuer is a trust
  // anchor, which may then stand as a CA without basic constraints
  // (AnchorIsCa).
  void VerifyCertificateChain(const TTlsCRLRequestEvent& OnRequest, TScCertificate* Issuer,
                              TScCertificateStatusSet& Status, TDateTime Time, int IntermediatesBelow = 0,
                              bool IssuerIsAnchor = false);
  // IsVersion1Root: a version 1 certificate whose issuer name is its
  // subject name (whatever extensions it carries, as OpenSSL reads one).
  bool IsVersion1Root();
  // AnchorIsCa: whether a trusted certificate without basicConstraints
  // stands as a CA, as OpenSSL takes the top of a chain: a version 1 root,
  // or one with a keyUsage (which must then allow keyCertSign, as for
  // every CA).
  bool AnchorIsCa();
  void VerifyCRLRevocation(const TTlsCRLRequestEvent& OnRequest, TScCertificate* Issuer,
                           TScCertificateStatusSet& Status);
  void CheckDeltaCrl(const TTlsCRLRequestEvent& OnRequest, const TGeneralNames* Names,
                     TCertificateRevocationList* Base, TScCertificate* Issuer, TScCertificateStatusSet& Status);
  void SetCertificateContext(void* Context, TReleaseContextEvent OnRelease, TGetKeyDataEvent OnGetKeyData);

  static String GetNameShortText(const TDistinguishedName* Name);
  // ExtractPemBody: the text between the armour lines of Label (trimmed),
  // empty when there is none.
  static std::string ExtractPemBody(const std::string& Text, const std::string& Label);
  static bool CheckPolicies(const TCertificatePoliciesExtension* Policies,
                            const TCertificatePoliciesExtension* IssuerPolicies);

  TCriticalSection& Lock() { return FLock; }
  void CheckReady();

 protected:
  void AssignData(const TStorageItem* Source) override;
  void ClearData() override;

 private:
  TASN1Element* Element(StringView Name);
  // ReadKey: GetKey's work, under FLock.
  TAsymmetricKey* ReadKey();

  std::unique_ptr<TASN1Codec> FCodec;
  TBytes FData;
  void* FContext = nullptr;
  std::unique_ptr<TDistinguishedName> FIssuerName, FSubjectName;
  std::unique_ptr<TCertificateExtensions> FExtensions;
  std::unique_ptr<TAsymmetricKey> FKey, FKeyCopy;
  std::unique_ptr<TSignatureAlgorithmIdentifier> FSignatureAlgorithm;
  uint8_t FRevocationReason = 0xFF;
  TReleaseContextEvent FOnReleaseContext;
  TGetKeyDataEvent FOnGetKeyData;
  bool FSelfSigned = false;
  // FSignatureVerdicts: CheckSignature's verdicts by the issuer's encoded
  // key info, oldest first.
  static constexpr size_t kKeptSignatureVerdicts = 8;
  std::vector<std::pair<TBytes, bool>> FSignatureVerdicts;
  // FKeyError: why the key was refused, when it was.
  std::unique_ptr<EScError> FKeyError;
};

// TCertificateHelper / TX509Helper: the entry points the TLS units use.
class TCertificateHelper {
 public:
  TCertificateHelper() = delete;
  static void SetCertificateContext(TScCertificate* Certificate, void* Context, TReleaseContextEvent OnRelease,
                                    TGetKeyDataEvent OnGetKeyData) {
    Certificate->SetCertificateContext(Context, OnRelease, OnGetKeyData);
  }
};

class TX509Helper {
 public:
  TX509Helper() = delete;
  static void DecodeAlgorithmIdentifier(TAlgorithmIdentifier* Identifier, TASN1Element* Element) {
    Identifier->Decode(Element);
  }
  static void DecodeName(TDistinguishedName* Name, TASN1Element* Element) { Name->Decode(Element); }
  static void DecodeAttributes(TX509AttributeList* List, TASN1Element* Element) { List->Decode(Element); }
  static void SetOidChangeEvent(TOid* Oid, TNotifyEvent Handler) { Oid->OnChange = Handler; }
  static void SetOidReadOnly(TOid* Oid, bool Flag) { Oid->SetReadOnly(Flag); }
  static void SetAlgorithmReadOnly(TAlgorithmIdentifier* Identifier, bool Flag) { Identifier->SetReadOnly(Flag); }
};

// TNameCheckCache: the name-constraint verdicts of the (CA, certificate)
// pairs one path search meets, kept across the paths it judges so that
// each pair is judged once, and the comparisons still allowed (Budget;
// negative: no bound). Exhausted: a pair was past the budget (and is
// judged outside the constraints).
struct TNameCheckCache {
  struct TEntry {
    const TScCertificate* Ca;
    const TScCertificate* Subject;
    bool End;
    uint8_t Verdict;  // an x509::TNameCheck
  };
  std::vector<TEntry> Entries;
  int64_t Budget = -1;
  bool Exhausted = false;
};

class TScCertificateChain {
 public:
  // VerifyChain: Chain[0] is the end certificate, each followed by its
  // issuer. Trusted: the anchors; the chain is trusted when its last
  // certificate is one of them (same DER) or is issued and signed by one.
  // Time: the verification time (UTC, as the certificate times are).
  static void VerifyChain(const TTlsCRLRequestEvent& OnRequest, const TScCertificateList& Chain,
                          const TScCertificateList& Trusted, TScCertificateStatusSet& Status, TDateTime Time) {
    VerifyChain(OnRequest, Chain, Trusted, Status, Time, nullptr);
  }
  // Reasons, when given, receives the text of a status whose cause says more
  // than the status (a name outside a CA's name constraints, or names and
  // constraints too many to compare). NameChecks, when given, keeps the
  // name-constraint verdicts across calls and bounds their work.
  static void VerifyChain(const TTlsCRLRequestEvent& OnRequest, const TScCertificateList& Chain,
                          const TScCertificateList& Trusted, TScCertificateStatusSet& Status, TDateTime Time,
                          TScStatusReasons* Reasons, TNameCheckCache* NameChecks = nullptr);
  static void VerifyChain(const TTlsCRLRequestEvent& OnRequest, const TScCertificateList& Chain,
                          const TScCertificateList& Trusted, TScCertificateStatusSet& Status) {
    VerifyChain(OnRequest, Chain, Trusted, Status, NowUTC());
  }
};

}  // namespace jvo
