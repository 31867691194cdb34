#include "pki/x509_server_check.h"

#include <algorithm>

#include "pki/x509_io.h"

namespace jvo {

namespace {

constexpr const char16_t* kServerAuth = u"1.3.6.1.5.5.7.3.1";
constexpr const char16_t* kNetscapeTypeOid = u"2.16.840.1.113730.1.1";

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

// AllowsSslServer: no Netscape certificate type, or one with the SSL
// server bit (bit 1), as OpenSSL's purpose check reads it on the server's
// certificate: the unused bits of the last byte masked off (03 02 07 40
// sets bit 0 alone, and the 0x40 is no bit). A value that is no BIT
// STRING allows nothing.
bool AllowsSslServer(TScCertificate* c) {
  TCertificateExtensions* e = c->GetExtensions();
  for (int i = 0; i < e->GetCount(); ++i) {
    if (e->GetItem(i)->Oid().Value() != kNetscapeTypeOid) continue;
    const TBytes& v = e->GetItem(i)->RawValue();
    x509::TDerReader r{v, 0, v.size()};
    uint8_t tag;
    size_t s, end;
    if (!r.Next(tag, s, end) || tag != 0x03 || !r.AtEnd() || s == end || v[s] > 7) return false;
    if (end - s < 2) return false;
    const uint8_t first = end - s == 2 ? static_cast<uint8_t>(v[s + 1] & (0xFF << v[s])) : v[s + 1];
    return (first & 0x40) != 0;
  }
  return true;
}

// HasExplicitCurve: an EC key whose parameters are written out (a
// SEQUENCE) rather than named (RFC 5480 section 2.1.1 forbids them in
// certificates; OpenSSL refuses them on every certificate of a path).
bool HasExplicitCurve(TScCertificate* c) {
  static constexpr uint8_t kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  const TBytes spki = c->GetPublicKeyInfo();
  x509::TDerReader top{spki, 0, spki.size()};
  uint8_t tag;
  size_t s, e;
  if (!top.Next(tag, s, e) || tag != 0x30) return false;
  x509::TDerReader info{spki, s, e};
  if (!info.Next(tag, s, e) || tag != 0x30) return false;
  x509::TDerReader alg{spki, s, e};
  if (!alg.Next(tag, s, e) || tag != 0x06 || e - s != sizeof kEcPublicKey ||
      !std::equal(kEcPublicKey, kEcPublicKey + sizeof kEcPublicKey, spki.begin() + static_cast<std::ptrdiff_t>(s)))
    return false;
  return alg.Next(tag, s, e) && tag == 0x30;
}

bool IsAnchor(TScCertificate* c, const TScCertificateList& Trusted) {
  for (TScCertificate* t : Trusted)
    if (t != nullptr && t->Equals(c)) return true;
  return false;
}

int32_t ExactBits(const TBigIntegerPtr& v) { return v ? v->BitCount() : 0; }

// KeyIdsAgree: the authority key identifier of Subject names Issuer's
// subject key identifier, or one of the two is absent (RFC 5280 4.2.1.1).
bool KeyIdsAgree(TScCertificate* Subject, TScCertificate* Issuer) {
  const auto* aki = Subject->GetExtensions()->Find<TAuthorityKeyIdentifierExtension>();
  if (aki == nullptr || aki->KeyIdentifier().empty()) return true;
  const auto* ski = Issuer->GetExtensions()->Find<TSubjectKeyIdentifierExtension>();
  return ski == nullptr || ski->KeyIdentifier().empty() || ski->KeyIdentifier() == aki->KeyIdentifier();
}

// CanIssue: Issuer may sign certificates with IntermediatesBelow CA
// certificates under it: basic constraints with cA (an anchor without
// them may stand as a CA: AnchorIsCa), a path length that allows them, and a keyUsage, when
// there is one, with keyCertSign.
bool CanIssue(TScCertificate* Issuer, bool IsAnchor, int IntermediatesBelow) {
  TCertificateExtensions* e = Issuer->GetExtensions();
  const auto* bc = e->Find<TBasicConstraintsExtension>();
  if (bc == nullptr) {
    if (!IsAnchor || !Issuer->AnchorIsCa()) return false;
  } else if (!bc->CA() || (bc->HasPathLenConstraint() && IntermediatesBelow > bc->PathLenConstraint())) {
    return false;
  }
  const auto* ku = e->Find<TKeyUsageExtension>();
  return ku == nullptr || ku->Has(kuKeyCertSign);
}

bool ValidAt(TScCertificate* c, TDateTime Time) { return Time >= c->GetNotBefore() && Time <= c->GetNotAfter(); }

bool Signs(TScCertificate* Issuer, TScCertificate* Subject) {
  try {
    return Subject->CheckSignature(Issuer);
  } catch (const EScError&) {
    return false;  // a key that cannot be read verified nothing
  }
}

// SameSubjectAndKey: the two certificates stand for the same CA (RFC 4158
// 5.2: a path that meets one twice holds a loop).
bool SameSubjectAndKey(TScCertificate* a, TScCertificate* b) {
  return a->GetSubjectName()->Equals(b->GetSubjectName()) && a->GetPublicKeyInfo() == b->GetPublicKeyInfo();
}

int64_t Words(int32_t Bits) { return (static_cast<int64_t>(Bits) + 63) / 64; }

// CheckCost: the work of one signature check with Issuer's key, in units of
// a check with a 2048-bit RSA key and the exponent 65537: the modular
// multiplications of its exponentiations (or, for EC, of its field) times
// the square of the number's length in 64-bit words. A key that cannot be
// read costs one unit (nothing is computed with it).
int64_t CheckCost(TScCertificate* Issuer) {
  constexpr int64_t kUnit = 32 * 32 * 17;
  int64_t work = kUnit;
  try {
    const TAsymmetricKey& key = *Issuer->GetKey();
    switch (key.Algorithm()) {
      case aaRSA: {
        const int64_t w = Words(ExactBits(key.RSA().PubMod));
        work = w * w * std::max<int64_t>(ExactBits(key.RSA().PubExp), 2);
        break;
      }
      case aaDSA: {
        const int64_t w = Words(ExactBits(key.DSA().P));
        work = w * w * 2 * ExactBits(key.DSA().Q);
        break;
      }
      case aaEC: {
        // Two scalar multiplications of several field multiplications a
        // bit; other fields than the named prime curves' (binary ones,
        // explicit parameters) multiply slower.
        const int32_t bits = key.BitCount();
        const int64_t w = Words(bits);
        work = w * w * bits * 14 * (bits == 255 || bits == 256 || bits == 384 || bits == 521 ? 1 : 4);
        break;
      }
    }
  } catch (const EScError&) {
  }
  return std::max<int64_t>(1, (work + kUnit - 1) / kUnit);
}

// IntermediatesBelow: the CA certificates between the server's certificate
// and position Top of Path that are not self-issued.
int IntermediatesBelow(const TScCertificateList& Path, size_t Top) {
  int n = 0;
  for (size_t i = 1; i < Top && i < Path.size(); ++i)
    if (!Path[i]->IsSelfIssued()) ++n;
  return n;
}

// TJudgedPath: a path, the anchor it ends at, and what its check found.
struct TJudgedPath {
  TScCertificateList Path;
  TScCertificate* Anchor = nullptr;  // the anchor that issued Path.back()
  bool Anchored = false;             // Anchor, or Path.back() is an anchor itself
  // How far the path went: links from the server's certificate up that
  // passed every link test, in a row.
  size_t GoodLinks = 0;
  bool Judged = false;
  TScCertificateStatusSet Status = 0;
  TScStatusReasons Reasons;

  // FurtherThan: the path whose good links reach higher, then one that
  // reached an anchor, then the longer one. (As OpenSSL, which prefers
  // issuers that hold, reports where such a path stopped.)
  bool FurtherThan(const TJudgedPath& Other) const {
    if (GoodLinks != Other.GoodLinks) return GoodLinks > Other.GoodLinks;
    if (Anchored != Other.Anchored) return Anchored;
    return Path.size() > Other.Path.size();
  }
};

// TPathSearch: the depth-first search for a path from the server's
// certificate to an anchor that passes the whole check (see the top of the
// header). Judge gives the statuses of a path.
class TPathSearch {
 public:
  using TJudge = TScCertificateStatusSet (*)(const TJudgedPath& Path, const TScServerCheck& Check, TDateTime Time,
                                             TScStatusReasons& Reasons, TNameCheckCache& NameChecks);

  TPathSearch(const TScCertificateList& Candidates, const TScServerCheck& Check, TDateTime Time, TJudge Judge)
      : FCandidates(Candidates), FCheck(Check), FTime(Time), FJudge(Judge), FUsed(Candidates.size(), false) {
    FNameChecks.Budget = kMaxPathSearchNameChecks;
  }

  // Run: from the server's certificate, first through the links that hold
  // alone (only such a path can pass), then, with the steps left, through
  // the others too, to find how far the failing paths go. The first path
  // that passes, else the one that went furthest, judged.
  TJudgedPath Run(TScCertificate* Server) {
    TScCertificateList path{Server};
    if (Extend(path, true)) return FAccepted;
    // The first round ends early only at a bound; then no path that went
    // unexplored can be told not to pass.
    FStopped = Spent();
    FFullLinksOnly = false;
    Extend(path, true);
    if (!FBest.Judged) Judge(FBest);
    return FBest;
  }

  // Stopped: the search for a passing path ended at its bound of steps or
  // of signature work, not because every path failed.
  bool Stopped() const { return FStopped; }
  int SignatureChecks() const { return FChecks; }
  bool NameChecksSpent() const { return FNameChecks.Exhausted; }

 private:
  static constexpr size_t kAnchorLink = static_cast<size_t>(-1);

  struct TLink {
    TScCertificate* Cert;
    size_t Index;  // among the candidates; kAnchorLink for an anchor
    bool Full;     // every link test passed
  };

  // Spend: Cost candidate tests or signature checks; false once the steps
  // are spent.
  bool Spend(int Cost = 1) {
    if (Spent()) return false;
    FSteps -= Cost;
    return true;
  }
  bool Spent() const { return FSteps <= 0 || FWork <= 0 || FNameChecks.Exhausted; }

  // CheckedSigns: Signs, paid from the work allowed at the price of the
  // issuer's key (once per pair: a pair met again on another path is
  // known). False, and the work spent, when the price is more than is
  // left.
  bool CheckedSigns(TScCertificate* Issuer, TScCertificate* Subject) {
    for (const auto& [pair, verdict] : FChecked)
      if (pair.first == Issuer && pair.second == Subject) return verdict;
    const int64_t cost = CheckCost(Issuer);
    if (cost > FWork) {
      FWork = 0;
      return false;
    }
    FWork -= cost;
    ++FChecks;
    const bool verdict = Signs(Issuer, Subject);
    FChecked.push_back({{Issuer, Subject}, verdict});
    return verdict;
  }

  // PayJudge: the check of a whole path verifies its signatures again (the
  // certificates keep the verdicts of a few keys only): their price, and
  // the anchor's own, from the work left; false when it is more.
  bool PayJudge(const TScCertificateList& Path, TScCertificate* Anchor) {
    int64_t cost = Anchor != nullptr ? 2 * CheckCost(Anchor) : 0;
    for (size_t i = 1; i < Path.size(); ++i) cost += CheckCost(Path[i]);
    if (cost > FWork) {
      FWork = 0;
      return false;
    }
    FWork -= cost;
    return true;
  }

  // OnPath: c stands for a CA that is on Path already.
  static bool OnPath(const TScCertificateList& Path, TScCertificate* c) {
    for (TScCertificate* p : Path)
      if (SameSubjectAndKey(p, c)) return true;
    return false;
  }

  void Judge(TJudgedPath& p) {
    p.Status = FJudge(p, FCheck, FTime, p.Reasons, FNameChecks);
    p.Judged = true;
  }

  // Ended: a path that can go no further. One whose links all passed is
  // judged now (as many steps as it has signatures), in the first round
  // only; any other failed already and is judged only if it is the one
  // reported.
  bool Ended(const TScCertificateList& Path, TScCertificate* Anchor, bool Anchored, bool AllFull) {
    if (AllFull && !FFullLinksOnly) return false;  // met in the first round
    TJudgedPath p;
    p.Path = Path;
    p.Anchor = Anchor;
    p.Anchored = Anchored;
    p.GoodLinks = FGoodLinks;
    if (Anchored && AllFull && Spend(static_cast<int>(Path.size())) && PayJudge(Path, Anchor)) {
      Judge(p);
      if (p.Status == 0) {
        FAccepted = std::move(p);
        return true;
      }
    }
    if (!FHaveBest || p.FurtherThan(FBest)) {
      FBest = std::move(p);
      FHaveBest = true;
    }
    return false;
  }

  // Links: the possible issuers of c at the top of Path: the anchors whose
  // name, key identifier and key fit, then the received certificates not
  // on the path whose name and key identifier fit; each tested as a whole
  // link (signature, validity, CA constraints).
  std::vector<TLink> Links(const TScCertificateList& Path) {
    TScCertificate* c = Path.back();
    TDistinguishedName* issuer = c->GetIssuerName();
    std::vector<TLink> links;
    const int below = IntermediatesBelow(Path, Path.size());
    for (TScCertificate* t : FCheck.Trusted) {
      if (t == nullptr || !t->GetSubjectName()->Equals(issuer)) continue;
      try {
        if (!KeyIdsAgree(c, t)) continue;
        if (!Spend()) return links;
        if (!CheckedSigns(t, c)) continue;
        links.push_back({t, kAnchorLink, ValidAt(t, FTime) && CanIssue(t, true, below)});
      } catch (const EScError&) {
        // An anchor whose extensions cannot be read issues nothing.
      }
    }
    if (Path.size() >= kMaxServerChainLength) return links;
    for (size_t i = 0; i < FCandidates.size(); ++i) {
      TScCertificate* r = FCandidates[i];
      if (FUsed[i] || r == nullptr || !r->GetSubjectName()->Equals(issuer) || r->IsSelfIssued()) continue;
      try {
        if (!KeyIdsAgree(c, r) || OnPath(Path, r)) continue;
        if (!Spend()) break;
        const bool full = ValidAt(r, FTime) && CanIssue(r, IsAnchor(r, FCheck.Trusted), below);
        // In the first round only a full link is followed: the signature of
        // one that fails anyway is not paid for.
        if (!full && FFullLinksOnly) continue;
        links.push_back({r, i, CheckedSigns(r, c) && full});
      } catch (const EScError&) {
        // A certificate whose extensions cannot be read issues nothing.
      }
    }
    std::stable_partition(links.begin(), links.end(), [](const TLink& l) { return l.Full; });
    return links;
  }

  // Extend: AllFull: every link of Path passed its tests.
  bool Extend(TScCertificateList& Path, bool AllFull) {
    TScCertificate* c = Path.back();
    if (IsAnchor(c, FCheck.Trusted)) return Ended(Path, nullptr, true, AllFull);
    const std::vector<TLink> links = Links(Path);
    bool tried = false;
    for (const TLink& l : links) {
      if (FFullLinksOnly && !l.Full) break;  // the full links come first
      tried = true;
      const size_t good = FGoodLinks;
      if (AllFull && l.Full) ++FGoodLinks;
      bool done;
      if (l.Index == kAnchorLink) {
        done = Ended(Path, l.Cert, true, AllFull && l.Full);
      } else {
        FUsed[l.Index] = true;
        Path.push_back(l.Cert);
        done = Extend(Path, AllFull && l.Full);
        Path.pop_back();
        FUsed[l.Index] = false;
      }
      FGoodLinks = good;
      if (done) return true;
      if (Spent()) break;
    }
    return tried ? false : Ended(Path, nullptr, false, AllFull);
  }

  const TScCertificateList& FCandidates;
  const TScServerCheck& FCheck;
  const TDateTime FTime;
  const TJudge FJudge;
  std::vector<bool> FUsed;
  size_t FGoodLinks = 0;
  int FSteps = kMaxPathSearchSteps;
  int64_t FWork = kMaxPathSearchWork;
  int FChecks = 0;
  std::vector<std::pair<std::pair<TScCertificate*, TScCertificate*>, bool>> FChecked;
  // FNameChecks: the name-constraint verdicts of the pairs met, each judged
  // once, and the comparisons left for them.
  TNameCheckCache FNameChecks;
  bool FStopped = false;
  bool FFullLinksOnly = true;
  TJudgedPath FAccepted, FBest;
  bool FHaveBest = false;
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

// JudgePath: the statuses of one path: the chain verified up to its anchor
// (none for a path that reached none), the CA keys up to the anchor's, the
// host name and the purposes of every certificate up to the anchor.
TScCertificateStatusSet JudgePath(const TJudgedPath& p, const TScServerCheck& Check, TDateTime Time,
                                  TScStatusReasons& Reasons, TNameCheckCache& NameChecks) {
  const TScCertificateList& chain = p.Path;
  TScCertificate* server = chain.front();
  TScCertificateStatusSet status = 0;
  if (Check.Trusted.empty()) {
    Include(status, csUntrustedRoot);
  } else {
    // The anchor the search found (the whole set when the path's last
    // certificate is an anchor itself).
    TScCertificateList anchors;
    if (p.Anchor != nullptr)
      anchors.push_back(p.Anchor);
    else if (p.Anchored)
      anchors = Check.Trusted;
    TScCertificateStatusSet verified = 0;
    TScCertificateChain::VerifyChain(Check.OnCRLRequest, chain, anchors, verified, Time, &Reasons, &NameChecks);
    status |= verified;
  }

  // The CA certificates of the path: the received ones above the server's
  // and the anchor that issued the last of them (an anchor is held to the
  // rules of every other certificate: it signed the one below it).
  TScCertificateList cas(chain.begin() + 1, chain.end());
  if (p.Anchor != nullptr) cas.push_back(p.Anchor);

  // Explicit curve parameters, on any certificate of the path.
  TScCertificateList all{server};
  all.insert(all.end(), cas.begin(), cas.end());
  for (TScCertificate* c : all)
    if (HasExplicitCurve(c)) {
      if (!Contains(status, csOtherError))
        Reasons[csOtherError] = u"The EC key of the certificate " + c->GetSubjectInText() +
                                u" is written with explicit curve parameters, which RFC 5480 forbids; only a named "
                                u"curve is taken";
      Include(status, csOtherError);
    }

  // The CA keys: a key under the minimum makes the signatures it gave
  // insecure.
  for (TScCertificate* ca : cas) {
    try {
      const TAsymmetricKey& key = *ca->GetKey();
      if (!KeyBelowMinimum(key, Check.MinRsaKeySize, Check.MinEcKeySize)) continue;
      if (!Contains(status, csInsecureSignature))
        Reasons[csInsecureSignature] = u"The " + KeyKind(key) + u" key of the CA certificate " +
                                       ca->GetSubjectInText() + u" is too small: " + IntToStr(KeyBits(key)) +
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
    Reasons[csInvalidSubjectName] =
        u"The certificate subject name does not match the server name \"" + Check.HostName + u"\"";
    Include(status, csInvalidSubjectName);
  }

  // Both purposes share a status; the reason names which one failed (the
  // first found), unless the path's own check found a CA's key usage wrong.
  auto refuse = [&](const String& Reason) {
    if (!Contains(status, csInvalidKeyUsage)) Reasons[csInvalidKeyUsage] = Reason;
    Include(status, csInvalidKeyUsage);
  };
  if (!AllowsKeyUse(server, Check.KeyUse))
    refuse(Check.KeyUse == skKeyTransport
               ? String(u"The key usage of the server certificate does not allow keyEncipherment, which RSA key "
                        u"transport needs")
               : String(u"The key usage of the server certificate does not allow digitalSignature, which the key "
                        u"exchange needs"));
  if (!AllowsSslServer(server))
    refuse(u"The Netscape certificate type of the server certificate does not allow an SSL server");
  for (TScCertificate* c : all)
    if (!AllowsServerAuth(c))
      refuse(u"The extended key usage of the certificate " + c->GetSubjectInText() +
             u" does not list serverAuth: it may not authenticate a TLS server");
  return status;
}

}  // namespace

TScErrorCode CertificateStatusCode(TScCertificateStatus Status) {
  static constexpr TScErrorCode kCodes[kCertificateStatusCount] = {
      seSuccess,          seCertificateNotValid,      seCertNotValidityPeriod, seInsecureSignature,
      seInvalidPolicies,  seUnknownCriticalExtension, seCRLNotFound,           seCRLIsNotValid,
      seCertificateIsRevoked, seCertCANotValid,       seCertKeyUsageNotValid,  seIssuerNotEqualSubject,
      seInvalidSubjectName, seCertNotTrusted,         seCertSignatureNotValid};
  return Status < kCertificateStatusCount ? kCodes[Status] : seCertificateNotValid;
}

String ServerChainCapReason(size_t Sent) {
  return u"The server sent " + IntToStr(static_cast<int64_t>(Sent)) + u" certificates, more than the " +
         IntToStr(static_cast<int64_t>(kMaxServerChainLength)) +
         u" a path is built from; the first " + IntToStr(static_cast<int64_t>(kMaxServerChainLength)) +
         u" lead to no trusted root";
}

TScCertificateStatusSet ComputeServerCertificateStatus(const TScCertificateList& Received, const TScServerCheck& Check,
                                                       TScCertificateList* Ordered, TScStatusReasons* Reasons) {
  if (Received.empty() || Received.front() == nullptr) RaiseScError(seCertificateNotExists);
  const TDateTime time = Check.Time != 0 ? Check.Time : NowUTC();
  TScCertificate* server = Received.front();
  // A self-issued server certificate is trusted only as an anchor itself.
  if (server->IsSelfIssued() && !IsAnchor(server, Check.Trusted)) {
    if (Ordered != nullptr) Ordered->clear();
    return StatusBit(csOtherError) | StatusBit(csUntrustedRoot);
  }
  const TScCertificateList candidates(
      Received.begin() + 1,
      Received.begin() + static_cast<std::ptrdiff_t>(std::min(Received.size(), kMaxServerChainLength)));
  TPathSearch search(candidates, Check, time, &JudgePath);
  const TJudgedPath result = search.Run(server);
  if (Ordered != nullptr) *Ordered = result.Path;
  if (Reasons != nullptr) {
    for (size_t s = 0; s < kCertificateStatusCount; ++s)
      if (!result.Reasons[s].empty()) (*Reasons)[s] = result.Reasons[s];
    // A bound that ended the search may have hidden a path that passes:
    // the texts of the path's failures name it (not the host name's, which
    // no path changes).
    const size_t sent = std::max(Check.Sent, Received.size());
    String bound;
    if (search.Stopped())
      bound = search.NameChecksSpent()
                  ? String(u"the path search stopped at its bound of name-constraint comparisons")
                  : u"the path search stopped at its bound after " + IntToStr(search.SignatureChecks()) +
                        u" signature checks, the most the keys of the candidate issuers allow";
    else if (sent > kMaxServerChainLength)
      bound = u"the server sent " + IntToStr(static_cast<int64_t>(sent)) + u" certificates, more than the " +
              IntToStr(static_cast<int64_t>(kMaxServerChainLength)) + u" a path is built from";
    if (!bound.empty() && Contains(result.Status, csUntrustedRoot) && (*Reasons)[csUntrustedRoot].empty() &&
        !search.Stopped()) {
      (*Reasons)[csUntrustedRoot] = ServerChainCapReason(sent);
    } else if (!bound.empty()) {
      for (size_t s = csOtherError; s < kCertificateStatusCount; ++s) {
        const auto status = static_cast<TScCertificateStatus>(s);
        if (!Contains(result.Status, status) || status == csInvalidSubjectName) continue;
        String& text = (*Reasons)[s];
        if (text.empty()) text = String(ScErrorText(CertificateStatusCode(status)));
        text += u"; " + bound;
      }
    }
  }
  return result.Status;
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
