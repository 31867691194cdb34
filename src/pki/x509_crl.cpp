/*
 * Loads X.509 revocation lists from PEM or DER, writes them back, and answers whether a list
 * applies to a certificate, is signed by a given issuer and names the certificate as revoked.
 * Import and assignment both end in Load, which keeps the DER bytes and the parsed codec; the
 * getters read from that codec, and extensions and revoked entries are built from it when first
 * asked for. CheckIssuer, Verify and IsRevoked each answer one question without calling one
 * another, so a caller needs all three before relying on a result. The item lock guards the loaded
 * state.
 */
#include "pki/x509_crl.h"

#include "pki/asn1_templates.h"
#include "pki/key_formats.h"
#include "pki/x509_io.h"

namespace jvo {

using x509::PemOrDer;
using x509::ReadFile;
using x509::ReadRest;
using x509::VerifyQuietly;
using x509::WriteFile;

namespace {
// ImportFromBytes passes the number of labels as a literal 2, which has to change together with
// this array.
constexpr const char* kCrlLabels[] = {"X509 CRL", "CRL"};

// A DER element: its tag and where its content lies in the input.
struct TDerSpan {
  uint8_t Tag = 0;
  // Begin and End are offsets into the whole input, End being one past the content. The End of one
  // element is therefore where its next sibling starts.
  size_t Begin = 0;
  size_t End = 0;
};

// NextDer: the element at At (below Limit); false when the bytes there are
// not a definite-length element that fits.
bool NextDer(const TBytes& der, size_t at, size_t limit, TDerSpan& out) {
  if (at + 2 > limit) return false;
  out.Tag = der[at];
  size_t length = der[at + 1];
  size_t pos = at + 2;
  // Long form: the low seven bits give the number of length bytes that follow. For 82 01 00, n is
  // 2 and length becomes 256. An n of 0 is the indefinite form, which DER does not allow; more
  // than 4 bytes are refused, so the shifts stay within 32 bits.
  if (length & 0x80) {
    const size_t n = length & 0x7F;
    if (n == 0 || n > 4 || pos + n > limit) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | der[pos + i];
    pos += n;
  }
  // pos is at most limit here, so the subtraction cannot wrap, whereas pos + length could overflow
  // for a huge length.
  if (length > limit - pos) return false;
  out.Begin = pos;
  out.End = pos + length;
  return true;
}

// RevokedEntryCount: the entries of the list's revokedCertificates, counted
// from the element headers alone (no decoding); 0 when the list has none or
// its layout is not a CRL's (the decoder then says why).
size_t RevokedEntryCount(const TBytes& der) {
  TDerSpan list, tbs, e;
  if (!NextDer(der, 0, der.size(), list) || list.Tag != 0x30) return 0;
  if (!NextDer(der, list.Begin, list.End, tbs) || tbs.Tag != 0x30) return 0;
  size_t at = tbs.Begin;
  // version (INTEGER, optional), signature, issuer, thisUpdate, nextUpdate
  // (a time, optional), then revokedCertificates (a SEQUENCE, optional).
  if (!NextDer(der, at, tbs.End, e)) return 0;
  // Without a version, e is already the signature element; at then stays put and the loop below
  // reads that element again as the first of its three.
  if (e.Tag == 0x02) at = e.End;
  for (int i = 0; i < 3; ++i) {
    if (!NextDer(der, at, tbs.End, e)) return 0;
    at = e.End;
  }
  if (!NextDer(der, at, tbs.End, e)) return 0;
  // Tags 0x17 and 0x18 are UTCTime and GeneralizedTime, so this is nextUpdate and is stepped over.
  // A list that ends here, with neither entries nor extensions, makes NextDer fail and counts as
  // 0.
  if (e.Tag == 0x17 || e.Tag == 0x18) {
    at = e.End;
    if (!NextDer(der, at, tbs.End, e)) return 0;
  }
  // Extensions without revoked entries before them carry a context tag instead of 0x30, so they
  // are not mistaken for the entries.
  if (e.Tag != 0x30) return 0;
  size_t count = 0;
  TDerSpan entry;
  // Each step moves at least the two header bytes forward, so the loop ends. A malformed entry
  // stops the count at the entries before it.
  for (size_t p = e.Begin; p < e.End && NextDer(der, p, e.End, entry); p = entry.End) ++count;
  return count;
}
}  // namespace

// ---- entries ------------------------------------------------------------------------

TCloneableItem* TRevokedCertificate::Clone() const {
  auto* r = new TRevokedCertificate();
  r->Assign(this);
  return r;
}

void TRevokedCertificate::Assign(const TCloneableItem* Source) {
  // The class test has to come before the static_cast below, which checks nothing itself.
  if (Source == nullptr || !IsClassByName(Source, TRevokedCertificate::ClassInfo())) RaiseAssignError(Source, this);
  if (Source == this) return;
  const auto* s = static_cast<const TRevokedCertificate*>(Source);
  FSerialNumber = s->FSerialNumber;
  FRevocationDate = s->FRevocationDate;
  FExtensions.Assign(&s->FExtensions);
}

// ---- the list --------------------------------------------------------------------------

TCertificateRevocationList::TCertificateRevocationList(TStorageItemList* List) : TStorageItem(List) {}

TCertificateRevocationList::~TCertificateRevocationList() { ClearData(); }

// An item that belongs to a storage list gets one attempt to become ready before the error is
// raised; an item without a list raises at once.
void TCertificateRevocationList::CheckReady() {
  if (!FReady && FList != nullptr) SetReady(true);
  if (!FReady) throw EScError::CreateCode(seObjNotReady, String(ClassType()->Name));
}

// Frees the objects that GetIssuerName, GetSignatureAlgorithm, GetExtensions and
// GetRevokedCertificates hand out, so pointers obtained from them must not be used after a clear.
void TCertificateRevocationList::ClearData() {
  TCriticalSectionLock guard(FLock);
  FSignatureAlgorithm.reset();
  FIssuerName.reset();
  FExtensions.reset();
  FRevokedCertificates.reset();
  FCodec.reset();
  FData.clear();
}

// Decodes everything into locals and assigns the fields only after the last step that can reject
// the input, so a refused list leaves no half-filled state. MarkReady comes last for the same
// reason.
void TCertificateRevocationList::Load(const TBytes& Der) {
  // Runs under the item lock on a cleared list. The decoded form of an
  // entry costs some kilobytes: a list past the bound is refused before it
  // is decoded.
  if (const size_t entries = RevokedEntryCount(Der); entries > kMaxRevokedEntries)
    throw EScError(String(ScErrorText(seWrongCRLContext)) + u": the list has " + IntToStr(int64_t(entries)) +
                       u" revoked entries, more than the " + IntToStr(int64_t(kMaxRevokedEntries)) +
                       u" this client takes",
                   seWrongCRLContext);
  auto codec = std::make_unique<TASN1Codec>();
  // Empty input passes the entry bound above, since it counts as 0 entries, and is refused here.
  if (Der.empty() || !x509::IsOneDerElement(Der) || !keys::ParseDer(*codec, tCertificateList, Der))
    RaiseScError(seWrongCRLContext);
  auto alg = std::make_unique<TSignatureAlgorithmIdentifier>();
  auto issuer = std::make_unique<TDistinguishedName>();
  try {
    alg->Decode(codec->GetElement(u"SignatureAlgorithm"));
    issuer->Decode(codec->GetElement(u"TBSCertList")->FindElement(u"Issuer"));
  } catch (const Exception& e) {
    // Errors from decoding the names or the algorithm are raised again under seWrongCRLContext, so
    // callers meet one code for a bad list and still get the detail in the text.
    throw EScError(String(ScErrorText(seWrongCRLContext)) + u": " + e.Message(), seWrongCRLContext);
  }
  FData = Der;
  FCodec = std::move(codec);
  FSignatureAlgorithm = std::move(alg);
  FIssuerName = std::move(issuer);
  MarkReady();
}

void TCertificateRevocationList::ImportFromBytes(const TBytes& Data) {
  {
    TCriticalSectionLock guard(FLock);
    // The old list is given up before the new bytes are examined: if Load raises, the item stays
    // not ready and SaveChanges is not reached. The lock is released before saving.
    SetReady(false);
    Load(PemOrDer(Data, kCrlLabels, 2));
  }
  SaveChanges();
}

void TCertificateRevocationList::ImportFrom(TStream& Stream, const String& Password) {
  (void)Password;
  ImportFromBytes(ReadRest(Stream, seWrongCRLContext));
}

void TCertificateRevocationList::ImportFromFile(const String& FileName, const String& Password) {
  (void)Password;
  ImportFromBytes(ReadFile(FileName, seWrongCRLContext));
}

void TCertificateRevocationList::ExportTo(TStream& Stream, int Format) {
  // GetRawData does not test readiness itself, so the test has to be made here.
  if (!FReady) RaiseScError(seCRLNotReady);
  x509::WriteDerOrPem(Stream, GetRawData(), Format, u"X509 CRL");
}

void TCertificateRevocationList::ExportToFile(const String& FileName, int Format) {
  // The output is built in memory first, so an export that raises does not touch the file.
  TBytesStream s;
  ExportTo(s, Format);
  WriteFile(FileName, s.Bytes());
}

TBytes TCertificateRevocationList::GetRawData() {
  TCriticalSectionLock guard(FLock);
  return FData;
}

bool TCertificateRevocationList::Equals(TCertificateRevocationList* Other) {
  if (Other == nullptr) return false;
  CheckReady();
  Other->CheckReady();
  // Compares encoded bytes. Each GetRawData call takes and releases its own lock, so the two locks
  // are not held together and opposite comparisons in two threads cannot deadlock on them.
  return GetRawData() == Other->GetRawData();
}

void TCertificateRevocationList::AssignData(const TStorageItem* Source) {
  if (!IsClassByName(Source, TCertificateRevocationList::ClassInfo()))
    RaiseInvalidObjectClass(TCertificateRevocationList::ClassInfo(), Source);
  auto* s = const_cast<TCertificateRevocationList*>(static_cast<const TCertificateRevocationList*>(Source));
  TBytes data;
  bool ready;
  {
    // The source is copied under its own lock, which is released before this item's lock is taken.
    // Load then decodes the bytes afresh, so the two items share no decoded objects.
    TCriticalSectionLock guard(s->FLock);
    data = s->FData;
    ready = s->FReady;
  }
  if (!ready) return;
  TCriticalSectionLock guard(FLock);
  Load(data);
}

int TCertificateRevocationList::GetVersion() {
  CheckReady();
  TASN1Element* v = FCodec->GetElement(u"TBSCertList")->FindElement(u"Version");
  // The encoded number is one less than the version: an absent field means version 1 and an
  // encoded 1 means version 2. The range test keeps the cast and the addition within int.
  if (v->GetIsEmpty()) return 1;
  const int64_t n = v->GetAsInteger();
  if (n < 0 || n > 100) RaiseScError(seWrongCRLContext);
  return static_cast<int>(n) + 1;
}

TBytes TCertificateRevocationList::GetSignature() {
  CheckReady();
  return FCodec->GetElement(u"SignatureValue")->GetAsBytes();
}

TSignatureAlgorithmIdentifier* TCertificateRevocationList::GetSignatureAlgorithm() {
  CheckReady();
  return FSignatureAlgorithm.get();
}

TDistinguishedName* TCertificateRevocationList::GetIssuerName() {
  CheckReady();
  return FIssuerName.get();
}

String TCertificateRevocationList::GetIssuer() { return TScCertificate::GetNameShortText(GetIssuerName()); }

TDateTime TCertificateRevocationList::GetThisUpdate() {
  CheckReady();
  return FCodec->GetElement(u"ThisUpdate")->GetAsTimestamp();
}

TDateTime TCertificateRevocationList::GetNextUpdate() {
  CheckReady();
  TASN1Element* e = FCodec->GetElement(u"NextUpdate");
  // 0 means that the list states no next update; a caller must test for it before comparing with a
  // time, or the list looks long expired.
  return e->GetIsEmpty() ? 0 : e->GetAsTimestamp();
}

TCertificateExtensions* TCertificateRevocationList::GetExtensions() {
  CheckReady();
  return x509::DecodeOnce(FLock, FExtensions, [&] { return FCodec->GetElement(u"CrlExtensions"); });
}

TRevokedCertificateList* TCertificateRevocationList::GetRevokedCertificates() {
  CheckReady();
  TCriticalSectionLock guard(FLock);
  // The list is built aside and stored only when each entry has decoded. If one raises, nothing is
  // kept and the next call starts again. A CRL without entries gives an empty list, not null.
  if (!FRevokedCertificates) {
    auto list = std::make_unique<TRevokedCertificateList>();
    TASN1Element* all = FCodec->GetElement(u"RevokedCertificates");
    if (!all->GetIsEmpty())
      for (int i = 0; i < all->GetItemCount(); ++i) {
        TASN1Element* item = all->GetItem(i);
        auto* r = new TRevokedCertificate();
        // Added before its fields are read, so that an entry whose decoding raises is already held
        // by the list.
        list->Add(r);
        r->SetSerialNumber(item->FindElement(u"UserCertificate")->GetAsString());
        r->SetRevocationDate(item->FindElement(u"RevocationDate")->GetAsTimestamp());
        r->Extensions().Decode(item->FindElement(u"CrlEntryExtensions"));
      }
    FRevokedCertificates = std::move(list);
  }
  return FRevokedCertificates.get();
}

bool TCertificateRevocationList::CheckIssuer(TScCertificate* Certificate, const TDistributionPoint* Point) {
  if (Certificate == nullptr || Point == nullptr) RaiseScError(seInvalidInputArgs);
  auto* x = GetExtensions()->Find<TIssuingDistributionPointExtension>();
  // Without an issuing distribution point the list has no narrowed scope, and the issuer name
  // alone decides.
  if (x == nullptr) return GetIssuerName()->Equals(Certificate->GetIssuerName());
  const TDistinguishedName* expected = Certificate->GetIssuerName();
  // An indirect list is issued by someone other than the certificate's issuer, so the name to
  // expect comes from the point. Only its first CRLIssuer entry is considered.
  if (x->IndirectCRL() && Point->CRLIssuer().GetCount() > 0) expected = &Point->CRLIssuer().GetItem(0)->DirectoryName();
  if (!GetIssuerName()->Equals(expected)) return false;
  auto* bc = Certificate->GetExtensions()->Find<TBasicConstraintsExtension>();
  // A certificate without basic constraints counts as a user certificate in both tests: it passes
  // the first and fails the second.
  if (x->OnlyContainsUserCerts() && bc != nullptr && bc->CA()) return false;
  if (x->OnlyContainsCACerts() && (bc == nullptr || !bc->CA())) return false;
  if (x->OnlyContainsAttributeCerts()) return false;
  if (x->DistributionPointName().GetCount() == 0) return true;
  // One name in common is enough: with A and B in the list and B in the point, the second outer
  // pass returns true. A point without names of its own is compared by its CRLIssuer names.
  const TGeneralNames& theirs =
      Point->DistributionPointName().GetCount() > 0 ? Point->DistributionPointName() : Point->CRLIssuer();
  for (int i = 0; i < x->DistributionPointName().GetCount(); ++i)
    for (int j = 0; j < theirs.GetCount(); ++j)
      if (x->DistributionPointName().GetItem(i)->Equals(theirs.GetItem(j))) return true;
  return false;
}

// Reason is written only when the result is true. True is returned whatever the reason, so a
// caller that treats some reasons differently must look at it.
bool TCertificateRevocationList::IsRevoked(TScCertificate* Certificate, TScCRLReason& Reason) {
  if (Certificate == nullptr) RaiseScError(seInvalidInputArgs);
  TRevokedCertificateList* list = GetRevokedCertificates();
  const String serial = Certificate->GetSerialNumber();
  const TCertificateIssuerExtension* current = nullptr;
  for (int i = 0; i < list->GetCount(); ++i) {
    TRevokedCertificate* r = list->GetItem(i);
    // A certificate issuer entry extension holds for the following entries too, until another
    // replaces it, so it must be noted before the serial test can skip the entry. If entry 1 names
    // issuer X and entry 2 has serial 07 and no extension, entry 2 revokes 07 of X and not 07 of
    // Y.
    if (auto* ci = r->Extensions().Find<TCertificateIssuerExtension>()) current = ci;
    if (!SameText(r->SerialNumber(), serial)) continue;
    if (current != nullptr && !current->CertificateIssuer().ContainsDirectoryName(Certificate->GetIssuerName()))
      continue;
    auto* rc = r->Extensions().Find<TCrlReasonExtension>();
    Reason = rc ? rc->Reason() : crUnspecified;
    return true;
  }
  return false;
}

bool TCertificateRevocationList::CheckSignature(TScCertificate* Issuer) {
  if (Issuer == nullptr) RaiseScError(seInvalidInputArgs);
  CheckReady();
  TScHashAlgorithm hash;
  TScPaddingScheme padding;
  TSignatureAlgorithmIdentifier* outer = GetSignatureAlgorithm();
  // The signature algorithm inside the signed part must repeat the outer one.
  TSignatureAlgorithmIdentifier inner;
  inner.Decode(FCodec->GetElement(u"TBSCertList")->FindElement(u"Signature"));
  // The outer identifier lies outside the signed bytes; without this comparison it could differ
  // from what the issuer signed and still choose the hash and padding.
  if (inner.Algorithm().Value() != outer->Algorithm().Value() || inner.Parameters() != outer->Parameters())
    return false;
  TSignatureAlgorithmIdentifier::GetSignatureParameters(outer, hash, padding);
  TAsymmetricKey* k = Issuer->GetKey();
  const TBytes data = FCodec->GetElement(u"TBSCertList")->GetEncodedData();
  const TBytes signature = GetSignature();
  // The key object belongs to the issuer certificate and is shared by its users. The lock spans
  // both calls so that no other thread holding it can replace the PSS parameters between setting
  // and using them.
  TCriticalSectionLock guard(Issuer->Lock());
  k->SetPssParameters(&outer->PssParameters());
  return VerifyQuietly(*k, data, signature, hash, padding);
}

// Statuses are added to what Status already holds, and a failed check does not stop the later
// ones. An issuer without a key usage extension is not restricted and gets no status for it.
void TCertificateRevocationList::Verify(TScCertificate* Issuer, TScCertificateStatusSet& Status) {
  if (Issuer == nullptr) RaiseScError(seInvalidInputArgs);
  if (!GetIssuerName()->Equals(Issuer->GetSubjectName())) Include(Status, csIssuerNotEqualSubject);
  auto* ku = Issuer->GetExtensions()->Find<TKeyUsageExtension>();
  if (ku != nullptr && !ku->Has(kuCrlSign)) Include(Status, csInvalidKeyUsage);
  if (!CheckSignature(Issuer)) Include(Status, csInvalidSignature);
}

// Compares the scope of the two lists: issuer, issuing distribution point and authority key
// identifier must agree, or the extension be absent from both. List numbers play no part here.
bool TCertificateRevocationList::IsDeltaFor(TCertificateRevocationList* Other) {
  if (Other == nullptr || !GetIssuerName()->Equals(Other->GetIssuerName())) return false;
  auto* a = GetExtensions()->Find<TIssuingDistributionPointExtension>();
  auto* b = Other->GetExtensions()->Find<TIssuingDistributionPointExtension>();
  // Past this line both pointers are null or both are set, so testing a alone is enough before b
  // is used. The key identifiers below follow the same pattern.
  if ((a == nullptr) != (b == nullptr)) return false;
  if (a != nullptr) {
    if (!a->DistributionPointName().Equals(&b->DistributionPointName()) ||
        a->OnlySomeReasons() != b->OnlySomeReasons() || a->IndirectCRL() != b->IndirectCRL() ||
        a->OnlyContainsUserCerts() != b->OnlyContainsUserCerts() ||
        a->OnlyContainsCACerts() != b->OnlyContainsCACerts() ||
        a->OnlyContainsAttributeCerts() != b->OnlyContainsAttributeCerts())
      return false;
  }
  auto* ka = GetExtensions()->Find<TAuthorityKeyIdentifierExtension>();
  auto* kb = Other->GetExtensions()->Find<TAuthorityKeyIdentifierExtension>();
  if (ka == nullptr && kb == nullptr) return true;
  if ((ka == nullptr) != (kb == nullptr)) return false;
  return SameText(ka->KeyIdentifier(), kb->KeyIdentifier()) && SameText(ka->SerialNumber(), kb->SerialNumber()) &&
         ka->CertIssuer().Equals(&kb->CertIssuer());
}

}  // namespace jvo
