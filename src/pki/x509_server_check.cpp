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

}  // namespace

TScCertificateList OrderServerChain(const TScCertificateList& Received) {
  TScCertificateList chain;
  if (Received.empty() || Received.front() == nullptr || Received.front()->IsSelfIssued()) return chain;
  TScCertificateList rest(Received.begin() + 1,
                          Received.begin() + static_cast<std::ptrdiff_t>(std::min(Received.size(), kMaxServerChainLength)));
  chain.push_back(Received.front());
  while (!rest.empty()) {
    TDistinguishedName* issuer = chain.back()->GetIssuerName();
    auto found = std::find_if(rest.begin(), rest.end(),
                              [&](TScCertificate* c) { return c != nullptr && c->GetSubjectName()->Equals(issuer); });
    if (found == rest.end()) break;
    TScCertificate* next = *found;
    rest.erase(found);
    if (next->IsSelfIssued()) break;
    chain.push_back(next);
  }
  return chain;
}

TScCertificateStatusSet ComputeServerCertificateStatus(const TScCertificateList& Received, const TScServerCheck& Check,
                                                       TScCertificateList* Ordered) {
  if (Received.empty() || Received.front() == nullptr) RaiseScError(seCertificateNotExists);
  const TDateTime time = Check.Time != 0 ? Check.Time : Now();
  TScCertificate* server = Received.front();
  TScCertificateList chain = OrderServerChain(Received);
  TScCertificateStatusSet status = 0;
  if (chain.empty()) {
    // A self-issued server certificate is trusted only as an anchor itself.
    if (!IsAnchor(server, Check.Trusted)) {
      if (Ordered != nullptr) Ordered->clear();
      return StatusBit(csOtherError) | StatusBit(csUntrustedRoot);
    }
    chain.push_back(server);
  }
  if (Ordered != nullptr) *Ordered = chain;

  if (Check.Trusted.empty()) {
    Include(status, csUntrustedRoot);
  } else {
    TScCertificateStatusSet verified = 0;
    TScCertificateChain::VerifyChain(Check.OnCRLRequest, chain, Check.Trusted, verified, time);
    status |= verified;
  }

  // The CA keys below the anchor: a key under the minimum makes the
  // signatures it gave insecure.
  for (size_t i = 1; i < chain.size(); ++i) {
    try {
      if (KeyBelowMinimum(*chain[i]->GetKey(), Check.MinRsaKeySize, Check.MinEcKeySize))
        Include(status, csInsecureSignature);
    } catch (const EScError&) {
      // A key that cannot be read verified no signature either
      // (csInvalidSignature above).
    }
  }

  if (!Check.HostName.empty() && !server->MatchHostName(Check.HostName)) Include(status, csInvalidSubjectName);

  if (!AllowsKeyUse(server, Check.KeyUse)) Include(status, csInvalidKeyUsage);
  for (TScCertificate* c : chain)
    if (!AllowsServerAuth(c)) Include(status, csInvalidKeyUsage);
  return status;
}

bool KeyBelowMinimum(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize) {
  switch (Key.Algorithm()) {
    case aaRSA: return ExactBits(Key.RSA().PubMod) < MinRsaKeySize;
    case aaDSA: return ExactBits(Key.DSA().P) < MinRsaKeySize;
    case aaEC: return Key.BitCount() < MinEcKeySize;
  }
  return false;
}

void CheckServerKeySize(const TAsymmetricKey& Key, int32_t MinRsaKeySize, int32_t MinEcKeySize) {
  if (!KeyBelowMinimum(Key, MinRsaKeySize, MinEcKeySize)) return;
  const bool ec = Key.Algorithm() == aaEC;
  const int32_t bits = ec ? Key.BitCount() : ExactBits(Key.Algorithm() == aaRSA ? Key.RSA().PubMod : Key.DSA().P);
  const String kind = ec ? u"EC" : Key.Algorithm() == aaRSA ? u"RSA" : u"DSA";
  throw EScError(u"The server's " + kind + u" key has " + IntToStr(bits) + u" bits; at least " +
                     IntToStr(ec ? MinEcKeySize : MinRsaKeySize) + u" are required",
                 seErrorPublicKeyLength);
}

}  // namespace jvo
