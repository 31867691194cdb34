#include "pki/x509_server_check.h"

#include <algorithm>

namespace jvo {

namespace {

constexpr const char16_t* kServerAuth = u"1.3.6.1.5.5.7.3.1";

// AllowsServerAuth: no extendedKeyUsage, or one that lists serverAuth.
bool AllowsServerAuth(TScCertificate* c) {
  auto* eku = c->GetExtensions()->Find<TExtendedKeyUsageExtension>();
  if (eku == nullptr) return true;
  for (int i = 0; i < eku->KeyPurposes().GetCount(); ++i)
    if (eku->KeyPurposes().GetItem(i)->Value() == kServerAuth) return true;
  return false;
}

// AllowsKeyUse: no keyUsage, or one that allows what the exchange does.
bool AllowsKeyUse(TScCertificate* c, TScServerKeyUse Use) {
  auto* ku = c->GetExtensions()->Find<TKeyUsageExtension>();
  if (ku == nullptr) return true;
  return ku->Has(Use == skKeyTransport ? kuKeyEncipherment : kuDigitalSignature);
}

bool IsAnchor(TScCertificate* c, const TScCertificateList& Trusted) {
  for (TScCertificate* t : Trusted)
    if (t != nullptr && t->Equals(c)) return true;
  return false;
}

int32_t ExactBits(const TBigIntegerPtr& v) { return v ? v->BitCount() : 0; }

// TPathSearch: the depth-first search for a path from the server's
// certificate to an anchor (see the top of the header).
class TPathSearch {
 public:
  TPathSearch(const TScCertificateList& Candidates, const TScCertificateList& Trusted)
      : FCandidates(Candidates), FTrusted(Trusted), FUsed(Candidates.size(), false) {}

  // Run: from Path (the server's certificate alone). True: Path reached an
  // anchor; Anchor is the anchor that issued Path.back(), or null when
  // Path.back() is an anchor itself. False: Path is the first path tried.
  bool Run(TScCertificateList& Path, TScCertificate*& Anchor) {
    Anchor = nullptr;
    if (Extend(Path, Anchor)) return true;
    Path = FFirst;
    Anchor = nullptr;
    return false;
  }

 private:
  // Spend: one candidate test; false once the steps are spent.
  bool Spend() {
    if (FSteps == 0) return false;
    --FSteps;
    return true;
  }

  static bool Signs(TScCertificate* Issuer, TScCertificate* Subject) {
    try {
      return Subject->CheckSignature(Issuer);
    } catch (const EScError&) {
      return false;  // a key that cannot be read verified nothing
    }
  }

  bool DeadEnd(const TScCertificateList& Path) {
    if (FFirst.empty()) FFirst = Path;
    return false;
  }

  bool Extend(TScCertificateList& Path, TScCertificate*& Anchor) {
    TScCertificate* c = Path.back();
    if (IsAnchor(c, FTrusted)) return true;
    TDistinguishedName* issuer = c->GetIssuerName();
    for (TScCertificate* t : FTrusted) {
      if (t == nullptr || !t->GetSubjectName()->Equals(issuer)) continue;
      if (!Spend()) return DeadEnd(Path);
      if (Signs(t, c)) {
        Anchor = t;
        return true;
      }
    }
    if (Path.size() >= kMaxServerChainLength) return DeadEnd(Path);
    std::vector<size_t> signing, naming;
    for (size_t i = 0; i < FCandidates.size(); ++i) {
      TScCertificate* r = FCandidates[i];
      if (FUsed[i] || r == nullptr || !r->GetSubjectName()->Equals(issuer) || r->IsSelfIssued()) continue;
      if (!Spend()) break;
      (Signs(r, c) ? signing : naming).push_back(i);
    }
    if (signing.empty() && naming.empty()) return DeadEnd(Path);
    for (const std::vector<size_t>* list : {&signing, &naming})
      for (size_t i : *list) {
        FUsed[i] = true;
        Path.push_back(FCandidates[i]);
        if (Extend(Path, Anchor)) return true;
        Path.pop_back();
        FUsed[i] = false;
      }
    return false;
  }

  const TScCertificateList& FCandidates;
  const TScCertificateList& FTrusted;
  std::vector<bool> FUsed;
  TScCertificateList FFirst;
  int FSteps = kMaxPathSearchSteps;
};

// KeyBits / KeyKind: the size and the kind name of an RSA, DSA or EC key.
int32_t KeyBits(const TAsymmetricKey& Key) {
  switch (Key.Algorithm()) {
    case aaRSA: return ExactBits(Key.RSA().PubMod);
    case aaDSA: return ExactBits(Key.DSA().P);
    case aaEC: return Key.BitCount();
  }
  return 0;
}

String KeyKind(const TAsymmetricKey& Key) {
  return Key.Algorithm() == aaEC ? u"EC" : Key.Algorithm() == aaRSA ? u"RSA" : u"DSA";
}

int32_t MinimumFor(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize) {
  return Key.Algorithm() == aaEC ? MinEcKeySize : MinRsaKeySize;
}

}  // namespace

TScCertificateStatusSet ComputeServerCertificateStatus(const TScCertificateList& Received, const TScServerCheck& Check,
                                                       TScCertificateList* Ordered, TScStatusReasons* Reasons) {
  if (Received.empty() || Received.front() == nullptr) RaiseScError(seCertificateNotExists);
  const TDateTime time = Check.Time != 0 ? Check.Time : Now();
  TScCertificate* server = Received.front();
  // A self-issued server certificate is trusted only as an anchor itself.
  if (server->IsSelfIssued() && !IsAnchor(server, Check.Trusted)) {
    if (Ordered != nullptr) Ordered->clear();
    return StatusBit(csOtherError) | StatusBit(csUntrustedRoot);
  }
  const TScCertificateList candidates(
      Received.begin() + 1,
      Received.begin() + static_cast<std::ptrdiff_t>(std::min(Received.size(), kMaxServerChainLength)));
  TScCertificateList chain{server};
  TScCertificate* anchor = nullptr;
  const bool trusted = TPathSearch(candidates, Check.Trusted).Run(chain, anchor);
  if (Ordered != nullptr) *Ordered = chain;

  TScCertificateStatusSet status = 0;
  if (Check.Trusted.empty()) {
    Include(status, csUntrustedRoot);
  } else {
    // The anchor the search found (the whole set when the path's last
    // certificate is an anchor itself); none for a path that reached none.
    TScCertificateList anchors;
    if (trusted && anchor != nullptr)
      anchors.push_back(anchor);
    else if (trusted)
      anchors = Check.Trusted;
    TScCertificateStatusSet verified = 0;
    TScCertificateChain::VerifyChain(Check.OnCRLRequest, chain, anchors, verified, time, Reasons);
    status |= verified;
  }

  // The CA keys below the anchor: a key under the minimum makes the
  // signatures it gave insecure.
  for (size_t i = 1; i < chain.size(); ++i) {
    try {
      const TAsymmetricKey& key = *chain[i]->GetKey();
      if (!KeyBelowMinimum(key, Check.MinRsaKeySize, Check.MinEcKeySize)) continue;
      if (Reasons != nullptr && !Contains(status, csInsecureSignature))
        (*Reasons)[csInsecureSignature] = u"The " + KeyKind(key) + u" key of the CA certificate \"" +
                                          chain[i]->GetSubject() + u"\" is too small: " + IntToStr(KeyBits(key)) +
                                          u" bits; at least " +
                                          IntToStr(MinimumFor(key, Check.MinRsaKeySize, Check.MinEcKeySize)) +
                                          u" are required";
      Include(status, csInsecureSignature);
    } catch (const EScError&) {
      // A key that cannot be read verified no signature either
      // (csInvalidSignature above).
    }
  }

  if (!Check.HostName.empty() && !server->MatchHostName(Check.HostName)) {
    if (Reasons != nullptr)
      (*Reasons)[csInvalidSubjectName] =
          u"The certificate subject name does not match the server name \"" + Check.HostName + u"\"";
    Include(status, csInvalidSubjectName);
  }

  if (!AllowsKeyUse(server, Check.KeyUse)) Include(status, csInvalidKeyUsage);
  for (TScCertificate* c : chain)
    if (!AllowsServerAuth(c)) Include(status, csInvalidKeyUsage);
  return status;
}

bool KeyBelowMinimum(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize) {
  return KeyBits(Key) < MinimumFor(Key, MinRsaKeySize, MinEcKeySize);
}

void CheckServerKeySize(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize) {
  if (!KeyBelowMinimum(Key, MinRsaKeySize, MinEcKeySize)) return;
  throw EScError(u"The server's " + KeyKind(Key) + u" key has " + IntToStr(KeyBits(Key)) + u" bits; at least " +
                     IntToStr(MinimumFor(Key, MinRsaKeySize, MinEcKeySize)) + u" are required",
                 seErrorPublicKeyLength);
}

}  // namespace jvo
