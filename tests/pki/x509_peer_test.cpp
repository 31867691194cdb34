// Certificates, revocation lists and chains made at test time with Python's
// cryptography and the openssl command line (tests/pki/x509_peer.py), read
// back here and compared field by field with what those tools report; the
// chain matrix's pass/fail agrees with `openssl verify`.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>

#include "pki/asn1_templates.h"
#include "pki/peer_util.h"
#include "pki/x509_crl.h"
#include "pki/x509_server_check.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

const std::string kX509Peer = std::string("/usr/bin/python3 '") + JVO_SOURCE_DIR + "/tests/pki/x509_peer.py'";

using TRecord = std::vector<std::string>;

std::vector<TRecord> RunPeer(const std::string& mode, const std::string& dir) {
  bool ok = false;
  const std::string text = RunCapture(kX509Peer + " " + mode + " '" + dir + "'", std::string(), &ok);
  EXPECT_TRUE(ok) << "x509_peer.py " << mode << " failed";
  std::vector<TRecord> records;
  for (const std::string& line : Lines(text)) {
    TRecord r;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) r.push_back(field);
    if (!r.empty()) records.push_back(r);
  }
  return records;
}

#define REQUIRE_X509_PEERS()                                                                              \
  REQUIRE_TOOL("/usr/bin/python3 -c 'import cryptography'", "python3-cryptography");                     \
  REQUIRE_TOOL("openssl version", "openssl")

// UtcOf: seconds since 1970 (UTC) as the UTC date-time certificates report.
TDateTime UtcOf(const std::string& epoch) {
  return UnixDateDelta + static_cast<TDateTime>(std::stoll(epoch)) / SecsPerDay;
}

void ExpectSameTime(TDateTime got, const std::string& epoch, const std::string& what) {
  EXPECT_NEAR(got, UtcOf(epoch), 0.5 / 86400) << what;
}

std::string Utf8(const String& s) { return StringToUtf8(s); }

// RdnsText: "oid=value, ...; ..." as the peer prints names.
std::string RdnsText(const TDistinguishedName* n) {
  std::string r;
  for (int i = 0; i < n->GetRdnCount(); ++i) {
    if (i > 0) r += "; ";
    TRelativeDistinguishedName* rdn = n->GetRdn(i);
    for (int j = 0; j < rdn->GetCount(); ++j) {
      if (j > 0) r += ", ";
      r += Utf8(rdn->GetItem(j)->Type().Value()) + "=" + Utf8(rdn->GetValueString(j));
    }
  }
  return r;
}

TCertificateExtension* FindByOid(TScCertificate& c, const std::string& oid) {
  TCertificateExtensions* e = c.GetExtensions();
  for (int i = 0; i < e->GetCount(); ++i)
    if (Utf8(e->GetItem(i)->Oid().Value()) == oid) return e->GetItem(i);
  return nullptr;
}

// ExtensionText: the peer's text of one extension, rebuilt from ours.
std::string ExtensionText(TCertificateExtension* e) {
  const std::string oid = Utf8(e->Oid().Value());
  std::string r;
  auto add = [&](const std::string& s) { r += (r.empty() ? "" : " ") + s; };
  if (auto* eku = dynamic_cast<TExtendedKeyUsageExtension*>(e)) {
    for (int i = 0; i < eku->KeyPurposes().GetCount(); ++i) add(Utf8(eku->KeyPurposes().GetItem(i)->Value()));
    return r;
  }
  if (auto* dp = dynamic_cast<TCrlDistributionPointsExtension*>(e)) {
    for (int i = 0; i < dp->DistributionPoints().GetCount(); ++i) {
      const TGeneralNames& n = dp->DistributionPoints().GetItem(i)->DistributionPointName();
      for (int j = 0; j < n.GetCount(); ++j) add(Utf8(n.GetItem(j)->Value()));
    }
    return r;
  }
  if (auto* aia = dynamic_cast<TAuthorityInfoAccessExtension*>(e)) {
    for (int i = 0; i < aia->AccessDescriptions().GetCount(); ++i) {
      const TAccessDescription* d = aia->AccessDescriptions().GetItem(i);
      add(Utf8(d->AccessMethod().Value()) + "=" + Utf8(d->AccessLocation().Value()));
    }
    return r;
  }
  if (auto* cp = dynamic_cast<TCertificatePoliciesExtension*>(e)) {
    for (int i = 0; i < cp->Policies().GetCount(); ++i) add(Utf8(cp->Policies().GetItem(i)->PolicyIdentifier));
    return r;
  }
  if (auto* san = dynamic_cast<TSubjectAltNameExtension*>(e)) {
    // Directory names: the peer prints the name's OIDs.
    std::string s;
    for (int i = 0; i < san->Names().GetCount(); ++i) {
      const TGeneralName* g = san->Names().GetItem(i);
      if (i > 0) s += "; ";
      s += g->Kind() == u"DirectoryName" ? "Directory Address: " + RdnsText(&g->DirectoryName()) : Utf8(g->ToString());
    }
    return s;
  }
  return Utf8(e->ToString());
}

// LoadList: the certificates of a comma-separated list of files in dir, in
// that order (owned by Owned).
TScCertificateList LoadList(const TScratchDir& Dir, const std::string& Files,
                            std::vector<std::unique_ptr<TScCertificate>>& Owned) {
  TScCertificateList list;
  std::string file;
  std::istringstream files(Files);
  while (std::getline(files, file, ',')) {
    Owned.push_back(std::make_unique<TScCertificate>());
    Owned.back()->ImportFromFile(AsciiToString(Dir.Path(file)));
    list.push_back(Owned.back().get());
  }
  return list;
}

TBytes Flip(TBytes b, size_t at) {
  b[at] ^= 0x01;
  return b;
}

TEST(X509CertificatePeer, FieldsEqualWhatCryptographyReports) {
  REQUIRE_X509_PEERS();
  TScratchDir dir("x509c");
  const auto records = RunPeer("certs", dir.Path());
  ASSERT_FALSE(records.empty());
  std::map<std::string, std::unique_ptr<TScCertificate>> certs;
  auto load = [&](const std::string& file) -> TScCertificate& {
    auto& c = certs[file];
    if (!c) {
      c = std::make_unique<TScCertificate>();
      c->ImportFromFile(AsciiToString(dir.Path(file)));
    }
    return *c;
  };
  TScCertificate* cur = nullptr;
  std::string file;
  int checkedCerts = 0, checkedExts = 0, malformed = 0;
  for (const TRecord& r : records) {
    const std::string& k = r[0];
    SCOPED_TRACE(file + " " + k);
    if (k == "cert") {
      file = r[1];
      cur = &load(file);
      ++checkedCerts;
    } else if (k == "serial") {
      EXPECT_EQ(Utf8(cur->GetSerialNumber()), r[1]);
    } else if (k == "version") {
      EXPECT_EQ(cur->GetVersion(), std::stoi(r[1]));
    } else if (k == "notbefore") {
      ExpectSameTime(cur->GetNotBefore(), r[1], "notBefore");
    } else if (k == "notafter") {
      ExpectSameTime(cur->GetNotAfter(), r[1], "notAfter");
    } else if (k == "subject") {
      EXPECT_EQ(RdnsText(cur->GetSubjectName()), r[1]);
    } else if (k == "issuer") {
      EXPECT_EQ(RdnsText(cur->GetIssuerName()), r[1]);
    } else if (k == "sigalg") {
      EXPECT_EQ(Utf8(cur->GetSignatureAlgorithm()->Algorithm().Value()), r[1]);
    } else if (k == "sha1") {
      EXPECT_EQ(Utf8(cur->GetFingerprintText(haSHA1)), r[1]);
    } else if (k == "ext") {
      TCertificateExtension* e = FindByOid(*cur, r[1]);
      ASSERT_NE(e, nullptr) << r[1];
      EXPECT_EQ(e->Critical(), r[2] == "1") << r[1];
      EXPECT_EQ(ExtensionText(e), r.size() > 3 ? r[3] : "") << r[1];
      ++checkedExts;
    } else if (k == "issuedby") {
      TScCertificate& issuer = load(r[1]);
      EXPECT_TRUE(cur->CheckSignature(&issuer));
      // One flipped byte in the signature, or in the signed part, fails.
      const TBytes der = cur->GetRawData();
      TScCertificate badSig, badTbs;
      badSig.SetRawData(Flip(der, der.size() - 1));
      EXPECT_FALSE(badSig.CheckSignature(&issuer));
      TASN1Codec c;
      ASSERT_TRUE(c.Parse(tCertificate, der));
      TASN1Element* tbs = c.GetElement(u"TBSCertificate");
      badTbs.SetRawData(Flip(der, static_cast<size_t>(tbs->Offset() + tbs->GetHeaderLength() + tbs->Length() - 1)));
      EXPECT_FALSE(badTbs.CheckSignature(&issuer));
    } else if (k == "bad") {
      TScCertificate bad;
      bad.ImportFromFile(AsciiToString(dir.Path(r[1])));
      try {
        bad.GetExtensions();
        ADD_FAILURE() << r[1] << " decoded";
      } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seWrongCertContext);
        EXPECT_NE(Utf8(e.Message()).find(r[2]), std::string::npos) << Utf8(e.Message());
      }
      // The rest of the certificate stays readable.
      EXPECT_EQ(Utf8(bad.GetSubject()), "bad.example");
      ++malformed;
    }
  }
  EXPECT_EQ(checkedCerts, 9);
  EXPECT_GE(checkedExts, 15);
  EXPECT_EQ(malformed, 10);

  // A TRUSTED CERTIFICATE PEM carries the certificate first.
  TScCertificate trusted;
  trusted.ImportFromFile(AsciiToString(dir.Path("trusted.pem")));
  EXPECT_TRUE(trusted.Equals(&load("rsa2048_leaf.der")));
}

TEST(X509CertificatePeer, PemExportIsReadByOpenssl) {
  REQUIRE_X509_PEERS();
  TScratchDir dir("x509p");
  RunPeer("certs", dir.Path());
  TScCertificate c;
  c.ImportFromFile(AsciiToString(dir.Path("rsa2048_leaf.der")));
  c.ExportToFile(AsciiToString(dir.Path("out.pem")), 1);
  bool ok = false;
  const std::string fp =
      RunCapture("openssl x509 -in '" + dir.Path("out.pem") + "' -noout -fingerprint -sha1", std::string(), &ok);
  ASSERT_TRUE(ok);
  std::string ours = Utf8(UpperCase(c.GetFingerprintText(haSHA1)));
  EXPECT_NE(fp.find(ours), std::string::npos) << fp;
}

TScCRLReason ReasonOf(const std::string& name) {
  static const std::map<std::string, TScCRLReason> m = {
      {"key_compromise", crKeyCompromise},   {"ca_compromise", crCACompromise},
      {"certificate_hold", crCertificateHold}, {"superseded", crSuperseded},
      {"remove_from_crl", crRemoveFromCRL},  {"-", crUnspecified}};
  return m.at(name);
}

TEST(X509CrlPeer, OpensslGencrlReadsBack) {
  REQUIRE_X509_PEERS();
  TScratchDir dir("x509l");
  const auto records = RunPeer("crl", dir.Path());
  ASSERT_FALSE(records.empty());
  TCertificateRevocationList pem, der;
  pem.ImportFromFile(AsciiToString(dir.Path("list.pem")));
  der.ImportFromFile(AsciiToString(dir.Path("list.der")));
  EXPECT_TRUE(pem.Equals(&der));
  // The same body under the older "CRL" label.
  std::string text = ReadFileText(dir.Path("list.pem"));
  for (const char* from : {"BEGIN X509 CRL", "END X509 CRL"}) {
    const size_t p = text.find(from);
    text.replace(p, strlen(from), std::string(from).replace(std::string(from).find("X509 "), 5, ""));
  }
  TBytesStream oldLabel(TBytes(text.begin(), text.end()));
  TCertificateRevocationList old;
  old.ImportFrom(oldLabel);
  EXPECT_TRUE(old.Equals(&der));

  TScCertificate ca;
  ca.ImportFromFile(AsciiToString(dir.Path("ca.pem")));
  TRevokedCertificateList* entries = der.GetRevokedCertificates();
  int entry = 0;
  for (const TRecord& r : records) {
    SCOPED_TRACE(r[0]);
    if (r[0] == "issuer") {
      EXPECT_EQ(RdnsText(der.GetIssuerName()), r[1]);
    } else if (r[0] == "thisupdate") {
      ExpectSameTime(der.GetThisUpdate(), r[1], "thisUpdate");
    } else if (r[0] == "nextupdate") {
      ExpectSameTime(der.GetNextUpdate(), r[1], "nextUpdate");
    } else if (r[0] == "sigalg") {
      EXPECT_EQ(Utf8(der.GetSignatureAlgorithm()->Algorithm().Value()), r[1]);
    } else if (r[0] == "crlnumber") {
      auto* n = der.GetExtensions()->Find<TCrlNumberExtension>();
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(Utf8(n->CrlNumber()), r[1]);
    } else if (r[0] == "akid") {
      auto* a = der.GetExtensions()->Find<TAuthorityKeyIdentifierExtension>();
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(Utf8(a->KeyIdentifier()), r[1]);
      EXPECT_EQ(a->KeyIdentifier(), ca.GetSubjectKeyIdentifier());
    } else if (r[0] == "ian") {
      auto* a = der.GetExtensions()->Find<TIssuerAltNameExtension>();
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(Utf8(a->ToString()), r[1]);
    } else if (r[0] == "entry") {
      ASSERT_LT(entry, entries->GetCount());
      TRevokedCertificate* e = entries->GetItem(entry++);
      EXPECT_EQ(Utf8(e->SerialNumber()), r[1]);
      ExpectSameTime(e->RevocationDate(), r[2], "revocationDate");
      auto* reason = e->Extensions().Find<TCrlReasonExtension>();
      EXPECT_EQ(reason == nullptr, r[3] == "-");
      auto* inval = e->Extensions().Find<TInvalidityDateExtension>();
      EXPECT_EQ(inval == nullptr, r[4] == "-");
      if (inval) ExpectSameTime(inval->InvalidityDate(), r[4], "invalidityDate");
      // IsRevoked finds the revoked certificate with the reason of its entry.
      TScCertificate revoked;
      revoked.ImportFromFile(AsciiToString(dir.Path("r" + std::to_string(entry - 1) + ".pem")));
      TScCRLReason got = crKeyCompromise;
      EXPECT_TRUE(der.IsRevoked(&revoked, got));
      EXPECT_EQ(got, ReasonOf(r[3]));
    }
  }
  EXPECT_EQ(entry, 6);
  // In the indirect list the entry under another issuer does not count; the
  // later one under the certificate's own issuer does.
  TCertificateRevocationList indirect;
  indirect.ImportFromFile(AsciiToString(dir.Path("indirect.der")));
  TScCertificate first;
  first.ImportFromFile(AsciiToString(dir.Path("r0.pem")));
  TScCRLReason why = crUnspecified;
  EXPECT_TRUE(indirect.IsRevoked(&first, why));
  EXPECT_EQ(why, crAffiliationChanged);
  EXPECT_TRUE(indirect.CheckSignature(&ca));
  EXPECT_FALSE(indirect.IsDeltaFor(&der));  // one has an issuing distribution point, the other not
  EXPECT_TRUE(der.IsDeltaFor(&old));
  EXPECT_TRUE(der.CheckSignature(&ca));
  TScCertificateStatusSet s = 0;
  der.Verify(&ca, s);
  EXPECT_EQ(s, 0);
}

// The CRL request handler of the chain matrix: the one list given.
struct TCrlSource {
  TCertificateRevocationList* List = nullptr;
  int Calls = 0;
  void OnRequest(TObject*, const TGeneralNames* Names, bool, TCertificateRevocationList*& Out) {
    ++Calls;
    EXPECT_EQ(Utf8(Names->ToString()), "URL=http://crl.matrix/int.crl");
    Out = List;
  }
};

TEST(X509ChainPeer, MatrixAgreesWithOpensslVerify) {
  REQUIRE_X509_PEERS();
  TScratchDir dir("x509m");
  const auto records = RunPeer("chains", dir.Path());
  const std::map<std::string, TScCertificateStatusSet> expected = {
      {"good", 0},
      {"int_no_certsign", StatusBit(csInvalidKeyUsage)},
      {"int_not_ca", StatusBit(csInvalidBasicConstraints)},
      {"leaf_expired", StatusBit(csExpired)},
      {"leaf_not_yet_valid", StatusBit(csExpired)},
      {"not_revoked", 0},
      {"pathlen_exceeded", StatusBit(csInvalidBasicConstraints)},
      {"revoked", StatusBit(csCertificateIsRevoked)},
      {"removed_from_crl", 0},
      {"self_signed_leaf", StatusBit(csUntrustedRoot)},
      {"sha1_leaf", StatusBit(csInsecureSignature)},
      {"sha256_by_rsa", 0},
      {"unknown_critical", StatusBit(csUnknownCriticalExtension)},
      {"untrusted_root", StatusBit(csUntrustedRoot)},
      {"wrong_issuer", StatusBit(csInvalidSignature)},
  };
  int cases = 0;
  for (const TRecord& r : records) {
    if (r[0] != "case") continue;
    SCOPED_TRACE(r[1]);
    ++cases;
    std::vector<std::unique_ptr<TScCertificate>> owned;
    const TScCertificateList chain = LoadList(dir, r[3], owned);
    TScCertificate anchor;
    anchor.ImportFromFile(AsciiToString(dir.Path(r[4])));
    TCertificateRevocationList crl;
    TCrlSource source;
    TTlsCRLRequestEvent handler;
    if (r[5] != "-") {
      crl.ImportFromFile(AsciiToString(dir.Path(r[5])));
      source.List = &crl;
      handler = TTlsCRLRequestEvent::Bind<&TCrlSource::OnRequest>(&source);
    }
    TScCertificateStatusSet status = 0xFFFF;
    TScCertificateChain::VerifyChain(handler, chain, {&anchor}, status);
    EXPECT_EQ(status == 0, r[2] == "pass") << "status " << status;
    ASSERT_TRUE(expected.count(r[1]));
    EXPECT_EQ(status, expected.at(r[1]));
    if (r[5] != "-") {
      EXPECT_EQ(source.Calls, 1);
      // A handler that has no list for the point: not found, nothing else.
      TCrlSource none;
      TScCertificateStatusSet missing = 0;
      TScCertificateChain::VerifyChain(TTlsCRLRequestEvent::Bind<&TCrlSource::OnRequest>(&none), chain, {&anchor},
                                       missing);
      EXPECT_EQ(missing, StatusBit(csCRLNotFound));
    } else if (r[1] == "good") {
      // Without a distribution point the handler is never asked.
      TCrlSource never;
      TScCertificateStatusSet s = 0;
      TScCertificateChain::VerifyChain(TTlsCRLRequestEvent::Bind<&TCrlSource::OnRequest>(&never), chain, {&anchor}, s);
      EXPECT_EQ(s, 0);
      EXPECT_EQ(never.Calls, 0);
    }
  }
  EXPECT_EQ(cases, static_cast<int>(expected.size()));
}

// The server check of a TLS client on chains made for each fault: the exact
// status set, and pass/fail as `openssl verify -purpose sslserver
// -verify_hostname` at security level 2 judges it.
TEST(X509ServerPeer, ChainTableAgreesWithOpensslVerify) {
  REQUIRE_X509_PEERS();
  TScratchDir dir("x509s");
  const auto records = RunPeer("server", dir.Path());
  const TScCertificateStatusSet none = 0, root = StatusBit(csUntrustedRoot), usage = StatusBit(csInvalidKeyUsage),
                                names = StatusBit(csInvalidBasicConstraints), weak = StatusBit(csInsecureSignature);
  struct TExpect {
    TScCertificateStatusSet Status;
    bool KeyTooSmall = false;
    // Deviation: the purpose follows the key exchange (a signing exchange
    // needs digitalSignature), where openssl accepts any TLS key usage; the
    // received list is looked at up to its first 32 certificates, where
    // openssl reads on.
    bool OpensslDiffers = false;
    // Deviation: a bound on the reader's work refuses the chain (EScError
    // with this text) where openssl reads on.
    const char* Raises = nullptr;
  };
  const std::map<std::string, TExpect> expected = {
      {"good", {none}},
      {"good_rsa_transport", {none}},
      {"good_eku_server", {none}},
      {"order_leaf_root_int", {none}},
      {"missing_intermediate", {root}},
      {"bad_signature", {StatusBit(csInvalidSignature)}},
      {"expired", {StatusBit(csExpired)}},
      {"wrong_host", {StatusBit(csInvalidSubjectName)}},
      {"ku_certsign_only", {usage}},
      {"ku_encipherment_signing", {usage, false, true}},
      {"eku_client_only", {usage}},
      {"eku_code_signing", {usage}},
      {"int_eku_client_only", {usage}},
      {"nc_dns_outside_noncritical", {names}},
      {"nc_dns_inside_critical", {none}},
      {"nc_dns_excluded", {names}},
      {"nc_cn_outside", {names}},
      {"nc_ip_outside", {names}},
      {"nc_ip_inside", {none}},
      {"nc_directory_outside", {names}},
      {"nc_directory_inside", {none}},
      {"self_issued", {StatusBit(csOtherError) | root}},
      {"self_issued_anchor", {none}},
      {"int_rsa1024", {weak}},
      {"leaf_rsa1024", {none, true}},
      {"ed25519_int", {none}},
      {"ecdsa_sha1", {weak}},
      {"cross_r2_trusted", {none}},
      {"cross_r1_trusted", {none}},
      {"cross_both_trusted", {none}},
      {"cross_and_r2_r2_trusted", {none}},
      {"cross_and_r2_r1_trusted", {none}},
      {"cross_and_r2_other_trusted", {root}},
      {"cross_unordered_decoys", {none}},
      {"bridge_expired_cross_first", {none}},
      {"bridge_expired_cross_mixed", {none}},
      {"bridge_only_expired_cross", {root}},
      {"int_expired_copy_first", {none}},
      {"root_expired_copy_first", {none}},
      {"int_name_only_decoy_first", {none}},
      {"int_name_only_decoy_alone", {root}},
      {"past_the_cap", {root, false, true}},
      {"int_behind_expired_copies_past_cap", {StatusBit(csExpired), false, true}},
      {"cross_pair_copies", {none}},
      {"trust_many_roots_same_name", {none}},
      {"v1_root_anchor", {none}},
      {"v1_intermediate", {StatusBit(csInvalidBasicConstraints)}},
      {"oid_too_long", {none, false, true, "object identifier of 1031 bytes is longer than 1024"}},
      {"oid_arc_too_long", {none, false, true, "arc of an object identifier has 21 base-128 digits"}},
      // The anchor is held to the purpose and key rules of the rest of the
      // path, in the trust file, sent by the server too, an intermediate or
      // the server's own certificate as the anchor.
      {"anchor_eku_client_only", {usage}},
      {"anchor_eku_any_only", {usage}},
      {"anchor_eku_server", {none}},
      {"sent_root_eku_client_only", {usage}},
      {"int_anchor", {none}},
      {"int_anchor_eku_client_only", {usage}},
      {"leaf_anchor_eku_client_only", {usage}},
      {"anchor_rsa1024", {weak}},
      {"anchor_ec_p192", {weak}},
      {"anchor_ec_p224", {none}},
      // DNS name constraints as written, a trailing dot a character.
      {"nc_dns_permitted_root_dot", {names}},
      {"nc_dns_permitted_trailing_dot", {names}},
      {"nc_dns_permitted_own_trailing_dot", {names}},
      {"nc_dns_excluded_trailing_dot", {none}},
      {"nc_dns_permitted_leading_dot_parent", {none}},
      {"nc_dns_permitted_leading_dot_self", {names}},
      {"nc_dns_permitted_suffix_not_label", {names}},
      // Names in their canonical form: the root named in another string
      // type, case or spacing is found; a directory-name constraint holds
      // for every spelling, and a multi-valued RDN is a set.
      {"issuer_printable_anchor_utf8", {none}},
      {"issuer_case_differs", {none}},
      {"issuer_blanks_differ", {none}},
      {"issuer_other_name", {root}},
      {"nc_dir_excluded_lower", {names}},
      {"nc_dir_excluded_printable", {names}},
      {"nc_dir_excluded_blanks", {names}},
      {"nc_dir_excluded_other", {none}},
      {"nc_dir_permitted_set_repeated", {names}},
      {"nc_dir_permitted_set_reordered", {none}},
      {"nc_dir_permitted_set_smaller", {names}},
      // Names read as openssl reads them: a constructed string as its
      // chunks joined (five levels deep at most), an empty RDN dropped, a
      // universal tag of no string type kept, UniversalString as UCS-4BE.
      {"nc_dir_excluded_constructed_utf8", {names}},
      {"nc_dir_excluded_constructed_one_chunk", {names}},
      {"nc_dir_excluded_constructed_printable", {names}},
      {"nc_dir_excluded_constructed_teletex", {names}},
      {"nc_dir_excluded_constructed_ia5", {names}},
      {"nc_dir_excluded_constructed_bmp", {names}},
      {"nc_dir_excluded_constructed_nested_indefinite", {names}},
      {"nc_dir_excluded_constructed_nested_5", {names}},
      {"nc_dir_excluded_constructed_nested_6", {names}},
      {"nc_dir_excluded_san_constructed", {names}},
      {"nc_dir_excluded_san_empty_rdn", {names}},
      {"nc_email_excluded_constructed", {names}},
      {"nc_dir_permitted_constructed", {none}},
      {"issuer_constructed", {none}},
      {"anchor_subject_constructed", {none}},
      {"nc_dir_permitted_tag_object_descriptor", {names}},
      {"nc_dir_permitted_tag_real", {names}},
      {"nc_dir_permitted_tag_relative_oid", {names}},
      {"nc_dir_excluded_empty_rdn", {names}},
      {"nc_dir_excluded_int_empty_rdn", {names}},
      {"issuer_empty_rdn", {none}},
      {"nc_cn_constructed_outside", {names}},
      {"cn_universal_host", {none}},
      // What openssl cannot load: another class, a type outside its
      // directory strings, broken bytes, chunks too deep, a UniversalString
      // of UTF-16LE (the host not matched); refused under any constraint
      // of the name's form, permitted or excluded.
      {"nc_dir_permitted_tag_context", {names}},
      {"nc_dir_excluded_general", {names}},
      {"nc_dir_excluded_graphic", {names}},
      {"nc_dir_excluded_videotex", {names}},
      {"nc_dir_excluded_octet", {names}},
      {"nc_dir_excluded_visible", {names}},
      {"nc_dir_excluded_utf8_overlong", {names}},
      {"nc_dir_excluded_bmp_odd", {names}},
      {"cn_universal_utf16le", {StatusBit(csInvalidSubjectName)}},
      // An SmtpUTF8Mailbox under rfc822Name constraints; a URI without a
      // host under a URI constraint; a Netscape type's unused bits.
      {"nc_email_excluded_smtputf8", {names}},
      {"nc_email_excluded_smtputf8_unicode", {names}},
      {"nc_email_permitted_smtputf8_outside", {names}},
      {"nc_email_permitted_smtputf8_unicode_outside", {names}},
      {"nc_email_permitted_smtputf8_inside", {none}},
      {"nc_email_smtputf8_othername_base", {none}},
      {"nc_uri_excluded_no_host_mailto", {names}},
      {"nc_uri_excluded_no_host_file", {names}},
      {"ns_type_unused_bits", {usage}},
      // Under any constraints: a subject e-mail address that is no
      // IA5String (openssl: error 53); a common name of no string type
      // where it would be a host name (openssl stops at the host first).
      {"nc_email_subject_utf8", {names}},
      {"nc_cn_not_string", {names | StatusBit(csInvalidSubjectName)}},
      // Names in BER length forms, in the server certificate's issuer and
      // in the anchor's subject.
      {"ber_leaf_issuer_long", {none}},
      {"ber_leaf_issuer_indefinite", {none}},
      {"ber_anchor_subject_long", {none}},
      {"ber_anchor_subject_indefinite", {none}},
      // An extension carried twice refuses the certificate, naming it.
      {"leaf_san_twice", {none, false, false, "the extension Subject Alternative Name (2.5.29.17) more than once"}},
      {"leaf_eku_twice", {none, false, false, "the extension Enhanced Key Usage (2.5.29.37) more than once"}},
      {"int_eku_twice", {none, false, false, "the extension Enhanced Key Usage (2.5.29.37) more than once"}},
      {"leaf_rebuilt_once", {none}},
      // A Netscape certificate type is read on the server's certificate
      // only; its SSL server bit is wanted (critical or not).
      {"ns_type_client_only", {usage}},
      {"ns_type_server", {none}},
      {"ns_type_server_critical", {none}},
      {"ns_type_empty", {usage}},
      {"int_ns_type_no_ssl_ca", {none}},
      {"sig_unused_bits", {StatusBit(csInvalidSignature)}},
      {"leaf_ec_explicit_p256", {StatusBit(csOtherError)}},
      {"int_ec_explicit_p256", {StatusBit(csOtherError)}},
      // URI constraints on the URI's host; a registeredID constraint on a
      // certificate with a registered ID refuses it.
      {"nc_uri_inside", {none}},
      {"nc_uri_inside_case_port", {none}},
      {"nc_uri_outside", {names}},
      {"nc_uri_leading_dot", {none}},
      {"nc_uri_leading_dot_self", {names}},
      {"nc_uri_excluded", {names}},
      {"nc_uri_excluded_other", {none}},
      {"nc_uri_no_authority", {names}},
      {"nc_uri_none_in_leaf", {none}},
      {"nc_rid_in_leaf", {names}},
      {"nc_rid_excluded_in_leaf", {names}},
      {"nc_rid_none_in_leaf", {none}},
      // RSASSA-PSS keys of CAs, PSS signatures only; policy constraints,
      // critical; a version 1 root wherever it stands.
      {"pss_int", {none}},
      {"pss_int_restricted", {none}},
      {"pss_root", {none}},
      {"pss_int_pkcs1_leaf", {StatusBit(csInvalidSignature)}},
      {"int_policy_constraints_critical", {none}},
      {"int_inhibit_mapping_critical", {none}},
      {"v1_root_sent_too", {none}},
      {"v1_root_issues_server", {none}},
      {"v1_root_issues_server_sent_too", {none}},
      {"v1_root_with_extensions", {none}},
      {"v1_root_ku_no_cert_sign", {StatusBit(csInvalidKeyUsage)}},
      {"root_ku_no_basic_constraints", {none}},
      {"root_no_extensions_v3", {names}},
      {"root_ski_only_v3", {names}},
      // A common name with a NUL: NULs at its end dropped and the rest
      // judged by DNS constraints, one inside refused under any; what is
      // no host name to openssl ('*', a label ending in '-') not judged.
      {"nc_cn_nul_trailing_utf8", {names}},
      {"nc_cn_nul_trailing_bmp", {names}},
      {"nc_cn_nul_trailing_after_host", {names}},
      {"nc_cn_nul_inside", {names}},
      {"nc_cn_nul_only", {none}},
      {"nc_cn_star_after_host", {none}},
      {"nc_cn_hyphen_label_after_host", {none}},
      // E-mail bases as RFC 5280 reads them, compared as openssl compares.
      {"nc_email_excluded_at_host", {names}},
      {"nc_email_excluded_at_host_other", {none}},
      {"nc_email_permitted_at_host", {none}},
      {"nc_email_permitted_local_case", {names}},
      {"nc_email_permitted_local_same", {none}},
      {"nc_email_excluded_local_case", {none}},
      {"nc_email_excluded_no_at", {names}},
      {"nc_email_excluded_nul_local", {names}},
      {"nc_email_permitted_nul_local_after_match", {none}},
      {"nc_email_permitted_nul_local_before_match", {names}},
      {"nc_email_excluded_dot_host_itself", {none}},
      {"nc_email_subject_no_at", {names}},
      // IP names and bases of other lengths.
      {"nc_ip_name_5_bytes", {names}},
      {"nc_ip_name_0_bytes", {names}},
      {"nc_ip_base_9_bytes", {names}},
      {"nc_ip_base_4_bytes", {names}},
      {"nc_ip_base_other_family", {none}},
      // BIT STRING and SEQUENCE values as openssl's canonical name holds them.
      {"nc_dir_excluded_bit_unused_bits", {names}},
      {"nc_dir_excluded_bit_in_chunks", {names}},
      {"nc_dir_permitted_bit_count_differs", {names}},
      {"nc_dir_excluded_seq_same", {names}},
      {"nc_dir_excluded_seq_long_form", {none}},
      {"nc_dir_permitted_seq_long_form", {names}},
      // The common names in order: one that cannot be read ends the match.
      {"cn_object_descriptor_then_host", {StatusBit(csInvalidSubjectName)}},
      {"cn_bit_string_then_host", {StatusBit(csInvalidSubjectName)}},
      {"cn_sequence_then_host", {StatusBit(csInvalidSubjectName)}},
      {"cn_empty_object_descriptor_then_host", {none}},
      {"cn_empty_bit_string_then_host", {none}},
      // An empty subject: each failure named; and past the first path,
      // whose CA excludes the host, to the second that holds (deviation:
      // openssl builds one path, from the first issuer sent, and does not
      // back up).
      {"empty_subject", {none}},
      {"empty_subject_nc_excluded", {names}},
      {"empty_subject_nc_above_sub_ca", {names}},
      {"empty_subject_eku_client", {usage}},
      {"empty_subject_second_path", {none, false, true}},
  };
  // The received certificates the path runs through (by position in the
  // list sent): it stops at the first certificate a trusted root issued.
  const std::map<std::string, std::vector<size_t>> paths = {
      {"order_leaf_root_int", {0, 2}},      // sent as [server, root, intermediate]
      {"cross_r2_trusted", {0, 1}},         // the cross-signed R2 is not needed
      {"cross_both_trusted", {0, 1}},
      {"cross_r1_trusted", {0, 1, 2}},      // it is when only R1 is trusted
      {"cross_and_r2_r1_trusted", {0, 1, 2}},
      {"cross_unordered_decoys", {0, 5, 3}},
      // Past a link that fails (an expired copy, a name without the key)
      // to the one that holds.
      {"bridge_expired_cross_first", {0, 1, 3}},
      {"bridge_expired_cross_mixed", {0, 2, 3}},
      {"int_expired_copy_first", {0, 2}},
      {"int_name_only_decoy_first", {0, 2}},
      // When every path fails, the one that went furthest: through the
      // valid cross-sign to a root that is not trusted, not through the
      // expired one to the trusted root (openssl: unable to get local
      // issuer certificate, at the bridge CA).
      {"bridge_only_expired_cross", {0, 1, 3}},
      {"int_name_only_decoy_alone", {0}},
      // Past the ten copies of the pair, to the certificate the root issued.
      {"cross_pair_copies", {0, 21}},
      {"empty_subject_second_path", {0, 2}},
  };
  int cases = 0;
  for (const TRecord& r : records) {
    if (r[0] != "case") continue;
    SCOPED_TRACE(r[1]);
    ASSERT_EQ(r.size(), 7u);
    ASSERT_TRUE(expected.count(r[1]));
    const TExpect& want = expected.at(r[1]);
    ++cases;
    std::vector<std::unique_ptr<TScCertificate>> owned;
    TScCertificateList received;
    TScServerCheck check;
    check.HostName = AsciiToString(r[5]);
    check.KeyUse = r[6] == "rsa" ? skKeyTransport : skSignature;
    TScCertificateList ordered;
    TScStatusReasons reasons;
    TScCertificateStatusSet status = 0;
    std::string raised;
    try {
      received = LoadList(dir, r[3], owned);
      check.Trusted = LoadList(dir, r[4], owned);
      status = ComputeServerCertificateStatus(received, check, &ordered, &reasons);
    } catch (const EScError& e) {
      raised = e.what();
      status = StatusBit(csOtherError);
    }
    if (want.Raises != nullptr) {
      EXPECT_NE(raised.find(want.Raises), std::string::npos) << raised;
    } else {
      EXPECT_EQ(raised, "");
      EXPECT_EQ(status, want.Status);
    }
    if (received.empty()) {
      EXPECT_EQ(r[2], "fail");  // a certificate refused as it is read
      continue;
    }
    bool tooSmall = false;
    try {
      CheckServerKeySize(*received.front()->GetKey(), kDefaultMinRsaKeySize, kDefaultMinEcKeySize);
    } catch (const EScError& e) {
      tooSmall = true;
      EXPECT_EQ(e.ErrorCode(), seErrorPublicKeyLength);
      EXPECT_STREQ(e.what(), "The server's RSA key has 1024 bits; at least 2048 are required");
    }
    EXPECT_EQ(tooSmall, want.KeyTooSmall);
    const bool pass = status == 0 && !tooSmall;
    if (want.OpensslDiffers)
      EXPECT_NE(pass, r[2] == "pass");
    else
      EXPECT_EQ(pass, r[2] == "pass");
    // The purpose that failed is named (openssl verify: "unsupported
    // certificate purpose" for the extended key usage).
    const std::string ku = "The key usage of the server certificate does not allow digitalSignature, which the key "
                           "exchange needs";
    const std::string eku = " does not list serverAuth: it may not authenticate a TLS server";
    const std::map<std::string, std::string> usageReasons = {
        {"ku_certsign_only", ku},
        {"ku_encipherment_signing", ku},
        {"eku_client_only", "The extended key usage of the certificate \"server.test\"" + eku},
        {"eku_code_signing", "The extended key usage of the certificate \"server.test\"" + eku},
        {"int_eku_client_only", "The extended key usage of the certificate \"Server Intermediate\"" + eku},
        {"anchor_eku_client_only", "The extended key usage of the certificate \"Server Root\"" + eku},
        {"anchor_eku_any_only", "The extended key usage of the certificate \"Server Root\"" + eku},
        {"sent_root_eku_client_only", "The extended key usage of the certificate \"Server Root\"" + eku},
        {"int_anchor_eku_client_only", "The extended key usage of the certificate \"Server Intermediate\"" + eku},
        {"leaf_anchor_eku_client_only", "The extended key usage of the certificate \"server.test\"" + eku},
        {"ns_type_client_only", "The Netscape certificate type of the server certificate does not allow an SSL server"},
        {"ns_type_empty", "The Netscape certificate type of the server certificate does not allow an SSL server"},
        {"ns_type_unused_bits",
         "The Netscape certificate type of the server certificate does not allow an SSL server"},
    };
    if (usageReasons.count(r[1])) {
      EXPECT_EQ(Utf8(reasons[csInvalidKeyUsage]), usageReasons.at(r[1]));
    }
    const std::map<std::string, std::string> keyReasons = {
        {"int_rsa1024", "The RSA key of the CA certificate \"Server Intermediate\" is too small: 1024 bits; at "
                        "least 2048 are required"},
        {"anchor_rsa1024", "The RSA key of the CA certificate \"Server Root\" is too small: 1024 bits; at least "
                           "2048 are required"},
        {"anchor_ec_p192", "The EC key of the CA certificate \"Server Root\" is too small: 192 bits; at least 224 "
                           "are required"},
    };
    if (keyReasons.count(r[1])) {
      EXPECT_EQ(Utf8(reasons[csInsecureSignature]), keyReasons.at(r[1]));
      // The minimum is the caller's: an anchor's key at or above it passes.
      for (const int32_t minimum : {1024, 2048}) {
        TScServerCheck lowered = check;
        lowered.MinRsaKeySize = minimum;
        lowered.MinEcKeySize = minimum == 1024 ? 192 : 224;
        EXPECT_EQ(ComputeServerCertificateStatus(received, lowered), minimum == 1024 ? none : weak) << minimum;
      }
    }
    const std::string explicitCurve = "\" is written with explicit curve parameters, which RFC 5480 forbids; only "
                                      "a named curve is taken";
    const std::string rid = "The names of the certificate \"server.test\" hold a registered ID, a form the name "
                            "constraints of the CA \"Server Intermediate\" constrain and this client does not compare";
    const std::string unread = "The names of the certificate \"server.test\" hold a name that cannot be read in the form the name constraints of the CA "
                               "\"Server Intermediate\" compare (a value of no directory string or not of its "
                               "type, a URI without a host, a mailbox without '@' or with a NUL in a local part "
                               "compared, an e-mail address that is no IA5String, a common name with a NUL inside, an "
                               "IP address or network of another length than IPv4's or IPv6's): it is refused, not "
                               "passed";
    const std::string outside = "The names of the certificate \"server.test\" are outside the name constraints of the "
                                "CA \"Server Intermediate\"";
    const std::map<std::string, std::pair<TScCertificateStatus, std::string>> otherReasons = {
        {"leaf_ec_explicit_p256", {csOtherError, "The EC key of the certificate \"server.test" + explicitCurve}},
        {"int_ec_explicit_p256",
         {csOtherError, "The EC key of the certificate \"Server Explicit Intermediate" + explicitCurve}},
        {"nc_rid_in_leaf", {csInvalidBasicConstraints, rid}},
        {"nc_dir_excluded_general", {csInvalidBasicConstraints, unread}},
        {"nc_dir_permitted_tag_context", {csInvalidBasicConstraints, unread}},
        {"nc_dir_excluded_constructed_nested_6", {csInvalidBasicConstraints, unread}},
        {"nc_uri_excluded_no_host_mailto", {csInvalidBasicConstraints, unread}},
        {"nc_dir_excluded_constructed_utf8",
         {csInvalidBasicConstraints, "The names of the certificate \"server.test\" are outside the name "
                                     "constraints of the CA \"Server Intermediate\""}},
        {"nc_dir_excluded_int_empty_rdn",
         {csInvalidBasicConstraints, "The names of the certificate \"EVIL\" are outside the name constraints of "
                                     "the CA \"Server Intermediate\""}},
        {"nc_rid_excluded_in_leaf", {csInvalidBasicConstraints, rid}},
        {"nc_uri_outside",
         {csInvalidBasicConstraints, "The names of the certificate \"server.test\" are outside the name "
                                     "constraints of the CA \"Server Intermediate\""}},
        // The common name's NUL is shown, not passed on.
        {"nc_cn_nul_trailing_utf8",
         {csInvalidBasicConstraints, "The names of the certificate \"www.evil.com\\x00\" are outside the name "
                                     "constraints of the CA \"Server Intermediate\""}},
        {"nc_cn_nul_inside",
         {csInvalidBasicConstraints, "The names of the certificate \"www.good.com\\x00x\" hold a name that cannot be "
                                     "read" + unread.substr(unread.find(" in the form"))}},
        {"nc_email_excluded_at_host", {csInvalidBasicConstraints, outside}},
        {"nc_email_permitted_local_case", {csInvalidBasicConstraints, outside}},
        {"nc_email_excluded_no_at", {csInvalidBasicConstraints, unread}},
        {"nc_email_excluded_nul_local", {csInvalidBasicConstraints, unread}},
        {"nc_ip_name_5_bytes", {csInvalidBasicConstraints, unread}},
        {"nc_ip_base_9_bytes", {csInvalidBasicConstraints, unread}},
        {"nc_dir_excluded_bit_unused_bits", {csInvalidBasicConstraints, outside}},
        {"nc_dir_permitted_seq_long_form", {csInvalidBasicConstraints, outside}},
        {"cn_object_descriptor_then_host",
         {csInvalidSubjectName, "The certificate subject name does not match the server name \"server.test\""}},
    };
    if (otherReasons.count(r[1])) {
      const auto& [s, text] = otherReasons.at(r[1]);
      EXPECT_EQ(Utf8(reasons[s]), text);
    }
    // A certificate with an empty subject is named by its serial number.
    if (r[1].rfind("empty_subject_", 0) == 0 && r[1] != "empty_subject_second_path") {
      const std::string leaf = "the certificate with an empty subject and the serial number " +
                               Utf8(received.front()->GetSerialNumber());
      const std::map<std::string, std::pair<TScCertificateStatus, std::string>> emptyReasons = {
          {"empty_subject_nc_excluded",
           {csInvalidBasicConstraints, "The names of " + leaf + " are outside the name constraints of the CA "
                                                                "\"Server Intermediate\""}},
          {"empty_subject_nc_above_sub_ca",
           {csInvalidBasicConstraints, "The names of " + leaf + " are outside the name constraints of the CA "
                                                                "\"Server Intermediate\""}},
          {"empty_subject_eku_client",
           {csInvalidKeyUsage, "The extended key usage of " + leaf + eku}},
      };
      const auto& [s, text] = emptyReasons.at(r[1]);
      EXPECT_EQ(Utf8(reasons[s]), text);
    }
    if (r[1] == "past_the_cap") {
      EXPECT_EQ(Utf8(reasons[csUntrustedRoot]), "The server sent 34 certificates, more than the 32 a path is built "
                                                 "from; the first 32 lead to no trusted root");
    }
    if (r[1] == "int_behind_expired_copies_past_cap") {
      EXPECT_EQ(Utf8(reasons[csExpired]), "The certificate is not within its validity period; the server sent 34 "
                                           "certificates, more than the 32 a path is built from");
    }
    if (paths.count(r[1])) {
      TScCertificateList want;
      for (size_t i : paths.at(r[1])) want.push_back(received.at(i));
      EXPECT_EQ(ordered, want);
    }
  }
  EXPECT_EQ(cases, static_cast<int>(expected.size()));
  // Without an anchor every chain is untrusted, and nothing else changes.
  TScCertificate leaf, intermediate;
  leaf.ImportFromFile(AsciiToString(dir.Path("srv_good_0.pem")));
  intermediate.ImportFromFile(AsciiToString(dir.Path("srv_good_1.pem")));
  TScServerCheck noAnchor;
  noAnchor.HostName = u"server.test";
  EXPECT_EQ(ComputeServerCertificateStatus({&leaf, &intermediate}, noAnchor), root);
}

// Random chains over the name forms whose reading decides the verdict
// (mailboxes and e-mail bases with and without '@', local parts of either
// case or with a NUL, IP names and networks of every length, common names
// of every type with NULs, '*' and stray dots, met by a host match or a
// DNS constraint): the check passes exactly the chains `openssl verify`
// passes (tests/pki/x509_peer.py random-constraints).
TEST(X509ServerPeer, RandomConstrainedChainsAgreeWithOpensslVerify) {
  REQUIRE_X509_PEERS();
  TScratchDir dir("x509rnd");
  int cases = 0, passed = 0;
  for (const TRecord& r : RunPeer("random-constraints", dir.Path())) {
    if (r.size() != 7 || r[0] != "case") continue;
    SCOPED_TRACE(r[1]);
    std::vector<std::unique_ptr<TScCertificate>> owned;
    TScServerCheck check;
    check.HostName = AsciiToString(r[5]);
    const TScCertificateList received = LoadList(dir, r[3], owned);
    check.Trusted = LoadList(dir, r[4], owned);
    TScStatusReasons reasons;
    const TScCertificateStatusSet status = ComputeServerCertificateStatus(received, check, nullptr, &reasons);
    EXPECT_EQ(status == 0, r[2] == "pass") << "status " << status << ": "
                                           << Utf8(reasons[csInvalidBasicConstraints])
                                           << Utf8(reasons[csInvalidSubjectName]);
    ++cases;
    passed += r[2] == "pass";
  }
  EXPECT_GE(cases, 100);
  EXPECT_GE(passed, 20);  // accepting chains among them, not only refusals
}

// Names spelled in every way the canonical comparison meets (string types,
// case, blanks, characters past ASCII, RDN order, multi-valued RDNs),
// judged by openssl's name hash (`x509 -subject_hash`, a digest of the
// canonical encoding X509_NAME_cmp compares): two subjects are equal by
// TDistinguishedName::Equals exactly when their hashes are, and their name
// keys (the trust file's lookup) are equal exactly then too, a name in BER
// length forms (long, indefinite) beside its DER twin; beside the table,
// 600 random spellings of BIT STRING, SEQUENCE and string values from a
// small space, so that many are equal (JVO_NAMES_SEED and JVO_NAMES_RANDOM
// choose others). The names
// openssl refuses to read are equal to themselves only, but for a
// VisibleString, which is folded as openssl's canonical form would fold it.
TEST(X509NamePeer, EqualityAgreesWithOpensslsCanonicalNameHash) {
  REQUIRE_X509_PEERS();
  TScratchDir dir("x509names");
  struct TName {
    std::string Label, Hash;
    std::unique_ptr<TScCertificate> Certificate;
    uint64_t Key = 0;
  };
  std::vector<TName> names;
  int unloaded = 0;
  for (const TRecord& r : RunPeer("names", dir.Path())) {
    if (r.size() != 4 || r[0] != "name") continue;
    SCOPED_TRACE(r[1]);
    TName n{r[1], r[3], std::make_unique<TScCertificate>()};
    try {
      n.Certificate->ImportFromFile(AsciiToString(dir.Path(r[2])));
    } catch (const EScError&) {
      // Refused as it is read (a BIT STRING without its count octet):
      // openssl loads it no more.
      EXPECT_EQ(r[3], "-");
      ++unloaded;
      continue;
    }
    const TBytes der = n.Certificate->GetRawData();
    uint64_t issuer = 0;
    ASSERT_TRUE(CertificateNameKeys(der.data(), der.size(), issuer, n.Key));
    names.push_back(std::move(n));
  }
  ASSERT_GE(names.size(), 600u);
  EXPECT_LT(unloaded, 60);
  const std::map<std::string, std::string> refused = {{"visible_EVIL", "utf8_EVIL"}};
  auto hashOf = [&](const TName& n) {
    const auto it = refused.find(n.Label);
    if (it == refused.end()) return n.Hash;
    for (const TName& m : names)
      if (m.Label == it->second) return m.Hash;
    return std::string("?");
  };
  int equalPairs = 0;
  for (const TName& a : names) {
    for (const TName& b : names) {
      // Two names openssl refuses both have no judge (the same spelling
      // twice is equal here); one it refuses equals none it loads.
      if (&a != &b && hashOf(a) == "-" && hashOf(b) == "-") continue;
      SCOPED_TRACE(a.Label + " / " + b.Label);
      const bool want = &a == &b || (hashOf(a) != "-" && hashOf(a) == hashOf(b));
      EXPECT_EQ(a.Certificate->GetSubjectName()->Equals(b.Certificate->GetSubjectName()), want);
      EXPECT_EQ(a.Key == b.Key, want);
      if (want && &a != &b) ++equalPairs;
    }
    // A name openssl loads is read whole; one it refuses holds a value that
    // fails every directory-name constraint.
    EXPECT_EQ(a.Certificate->GetSubjectName()->Readable(), a.Hash != "-") << a.Label;
  }
  EXPECT_GE(equalPairs, 50);
}

// OpenSslMatchesHost: openssl x509 -checkhost (or -checkip for an address)
// says the certificate in File matches Host.
bool OpenSslMatchesHost(const std::string& File, const std::string& Host, bool Address) {
  bool ok = false;
  const std::string out = RunCapture("openssl x509 -inform DER -in '" + File + "' -noout " +
                                         (Address ? "-checkip '" : "-checkhost '") + Host + "'",
                                     std::string(), &ok);
  return ok && out.find("does match") != std::string::npos;
}

// Host names against certificates' names, each case judged by openssl
// (X509_check_host / X509_check_ip) unless it says otherwise. A trailing
// dot is part of the name on either side, as OpenSSL takes it.
TEST(X509HostPeer, HostNameTable) {
  REQUIRE_X509_PEERS();
  TScratchDir dir("x509h");
  RunPeer("hosts", dir.Path());
  struct TCase {
    const char* File;
    const char16_t* Host;
    bool Match;
    bool Judged = true;  // false: openssl reads the host differently (see the case)
  };
  const TCase cases[] = {
      {"wild.der", u"a.example.com", true},
      {"wild.der", u"A.EXAMPLE.COM", true},
      {"wild.der", u"a.example.com.", false},        // "*.example.com" has no dot
      {"dots.der", u"a.com.", true},                 // "a.com."
      {"dots.der", u"A.COM.", true},
      {"dots.der", u"a.com", false},
      {"dots.der", u"x.b.com", true},                // "*.b.com"
      {"dots.der", u"x.b.com.", false},
      {"dots.der", u"x.c.com.", false},              // "*.c.com." is no wildcard
      {"dots.der", u"x.c.com", false},
      {"cn_only.der", u"cn.example.net.", false},
      {"wild.der", u"10.0.0.1.", false},             // no address, and no name of the certificate
      {"wild.der", u"example.com", false},           // the wildcard needs a label
      {"wild.der", u"a.b.example.com", false},       // and never crosses a dot
      // The label it stands for holds letters, digits and '-' only.
      {"wild.der", u"x-y0.example.com", true},
      {"wild.der", u"x_y.example.com", false},
      {"wild.der", u"x!y.example.com", false},
      {"wild.der", u"x y.example.com", false},
      {"wild.der", u"x*y.example.com", false},
      {"wild.der", u"\u00fc.example.com", false},
      {"wild.der", u"www.example.org", true},        // case of the entry ignored
      {"wild.der", u"xn--bcher-kva.example", true},  // A-labels compare as text
      {"wild.der", u"XN--BCHER-KVA.example", true},
      {"wild.der", u"bücher.example", false},        // a U-label is not its A-label
      {"wild.der", u"10.0.0.1", true},
      // openssl -checkip reads "01" as 1; here the form is no address (it
      // may mean octal elsewhere) and no name of the certificate.
      {"wild.der", u"10.0.0.01", false, false},
      {"wild.der", u"2001:db8::1", true},
      {"wild.der", u"2001:0db8:0:0:0:0:0:1", true},  // addresses, not texts
      {"wild.der", u"[2001:db8::1]", true},
      {"wild.der", u"2001:db8::2", false},
      {"wild.der", u"ignored.example", false},       // CN ignored beside DNS entries
      {"wild.der", u"", false},
      {"cn_only.der", u"cn.example.net", true},
      {"cn_only.der", u"CN.Example.NET", true},
      {"cn_only.der", u"x.cn.example.net", false},
      {"ip_and_cn.der", u"ipcn.example", true},      // no DNS entry: CN counts
      {"ip_and_cn.der", u"192.168.1.2", true},
      {"ip_and_cn.der", u"192.168.1.3", false},
      {"bad_wild.der", u"a.com", false},             // "*.com"
      // "w*" is no whole label: refused as Python's ssl refuses it
      // (X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS); openssl's default takes it.
      {"bad_wild.der", u"www.example.net", false, false},
      {"bad_wild.der", u"a.b.example.io", false},    // "*.*"
      // A pattern is a wildcard only when every label after "*." is a
      // host-name label (valid_star); any other is compared as written.
      {"star_labels.der", u"x.a_b.com", false},
      {"star_labels.der", u"*.a_b.com", true},
      {"star_labels.der", u"*.A_B.COM", true},
      {"star_labels.der", u"x.-a.com", false},
      {"star_labels.der", u"*.-a.com", true},
      {"star_labels.der", u"x.a-.com", false},
      {"star_labels.der", u"x..a.com", false},
      {"star_labels.der", u"*..a.com", true},
      {"star_labels.der", u"x.b-c.com", true},
      {"star_labels.der", u"y.d.e-f.com", true},
      {"star_labels.der", u"y.z.d.e-f.com", false},
      {"bad_wild.der", u"*.com", true},              // "*.com" is no wildcard: the text itself
  };
  std::map<std::string, std::unique_ptr<TScCertificate>> certs;
  for (const TCase& c : cases) {
    auto& cert = certs[c.File];
    if (!cert) {
      cert = std::make_unique<TScCertificate>();
      cert->ImportFromFile(AsciiToString(dir.Path(c.File)));
    }
    EXPECT_EQ(cert->MatchHostName(c.Host), c.Match) << c.File << " " << Utf8(c.Host);
    const std::string host = Utf8(c.Host);
    if (!c.Judged || host.empty()) continue;
    const bool address = host.find(':') != std::string::npos || (host[0] >= '0' && host[0] <= '9' && host.back() != '.');
    EXPECT_EQ(OpenSslMatchesHost(dir.Path(c.File), host, address), c.Match) << "openssl: " << c.File << " " << host;
  }
}

}  // namespace
}  // namespace jvo::test
