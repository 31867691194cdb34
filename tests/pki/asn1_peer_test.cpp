// The ASN.1 codec against the openssl command line, Python's cryptography
// and pyasn1: keys, certificates and revocation lists made by openssl
// (tests/data/pki/make_asn1_vectors.sh) decode with their templates, every
// decoded primitive element has the offset, length and value that
// `openssl asn1parse` reports, the fields equal what cryptography reads,
// re-encoding a fresh tree filled from the decoded one gives the same bytes,
// and the BER forms that pyasn1 writes (indefinite lengths) and long-form
// lengths decode to the same values.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "peer_util.h"
#include "pki/asn1.h"
#include "pki/asn1_templates.h"

namespace jvo {
namespace {

using test::HexOf;

// Makes the openssl vectors once for the whole suite and shares them through the static Dir and
// Made. The tests only read the files, so their order does not matter.
class ASN1Peer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/jvo-asn1-XXXXXX";
    // On failure Dir stays empty and Made false, so the assertion in SetUp fails each test and
    // TearDownTestSuite has nothing to delete.
    if (mkdtemp(tmpl) == nullptr) return;
    Dir = tmpl;
    bool ok = false;
    test::RunCapture(std::string("sh '") + JVO_SOURCE_DIR + "/tests/data/pki/make_asn1_vectors.sh' '" + Dir + "/v'",
                     std::string(), &ok);
    // Only recorded here; SetUp asserts it after the tool checks, so a missing openssl is reported
    // as such and not as a failed script.
    Made = ok;
  }
  static void TearDownTestSuite() {
    if (!Dir.empty()) test::RunCapture("rm -rf '" + Dir + "'");
  }
  void SetUp() override {
    REQUIRE_TOOL("openssl version", "openssl");
    REQUIRE_TOOL("/usr/bin/python3 -c 'import cryptography, pyasn1, pyasn1_modules'",
                 "python3-cryptography / python3-pyasn1 / python3-pyasn1-modules");
    ASSERT_TRUE(Made) << "make_asn1_vectors.sh failed";
  }
  static std::string File(const std::string& name) { return Dir + "/v/" + name; }
  static TBytes Load(const std::string& name) { return test::ReadAll(File(name)); }

  static std::string Dir;
  static bool Made;
};
std::string ASN1Peer::Dir;
bool ASN1Peer::Made = false;

// ---- openssl asn1parse ----------------------------------------------------------

struct TParseEntry {
  // Header length (tag and length octets) and content length, as asn1parse prints them.
  int hl = 0, l = 0;
  std::string type, value;
};

// AsnParse: the entries of `openssl asn1parse`, keyed by the offset at which
// their content starts.
std::map<int, TParseEntry> AsnParse(const std::string& path) {
  std::map<int, TParseEntry> m;
  const std::string out = test::RunCapture("openssl asn1parse -inform DER -in '" + path + "'");
  // For example " 4:d=1 hl=2 l= 1 prim: INTEGER :02" gives offset 4, header 2, length 1, type
  // INTEGER and value 02, stored under key 6.
  for (const std::string& line : test::Lines(out)) {
    TParseEntry e;
    int off = 0;
    // The depth is read but not stored (%*d), so a usable line yields exactly three numbers; other
    // lines are skipped.
    if (sscanf(line.c_str(), " %d:d=%*d hl=%d l=%d", &off, &e.hl, &e.l) != 3) continue;
    // The type comes after the ": " that ends "prim" or "cons".
    const size_t kind = line.find(": ", line.find(" l="));
    if (kind == std::string::npos) continue;
    std::string rest = line.substr(kind + 2);
    // Splitting at the first colon keeps later ones in the value, as in a URL.
    const size_t colon = rest.find(':');
    e.type = rest.substr(0, colon);
    while (!e.type.empty() && e.type.back() == ' ') e.type.pop_back();
    // A dumped string reads "OCTET STRING", padding, "[HEX DUMP]" and only then the colon, so the
    // marker lands in the type. Cutting at the run of six spaces leaves "OCTET STRING".
    if (e.type.rfind("[HEX DUMP]") != std::string::npos) e.type = e.type.substr(0, e.type.find("      "));
    if (colon != std::string::npos) e.value = rest.substr(colon + 1);
    // Keys cannot collide: a header takes at least two bytes, so even the first child of a
    // constructed element starts its content later than its parent does.
    m[off + e.hl] = e;
  }
  return m;
}

// Gives the label asn1parse prints for a type. An empty result tells CheckAgainstAsnParse to stop
// after offset and length.
const char* ParseTypeName(TASN1DataType t) {
  switch (t) {
    case dtBool: return "BOOLEAN";
    case dtInt: return "INTEGER";
    case dtBit: return "BIT STRING";
    case dtOctStr: return "OCTET STRING";
    case dtNull: return "NULL";
    case dtOid: return "OBJECT";
    case dtEnum: return "ENUMERATED";
    case dtUtf8Str: return "UTF8STRING";
    case dtPrintableStr: return "PRINTABLESTRING";
    case dtIA5Str: return "IA5STRING";
    case dtUtcTime: return "UTCTIME";
    case dtGenTime: return "GENERALIZEDTIME";
    default: return "";
  }
}

// Removes leading zero bytes from a hex string, always in pairs of digits and never the last pair:
// "0080" becomes "80", while "00" and "05" stay. This levels out the sign byte that DER puts
// before an INTEGER whose top bit is set.
std::string StripZeros(std::string s) {
  while (s.size() > 2 && s.compare(0, 2, "00") == 0) s.erase(0, 2);
  return s;
}

// Leaves: the decoded primitive elements in document order; encapsulated
// ones (inside a BIT or OCTET STRING the template opens) are marked.
void Leaves(TASN1Element* e, bool inside, std::vector<std::pair<TASN1Element*, bool>>& out) {
  // Optional elements that are absent give no leaf, so callers see only what was in the input.
  if (e->GetIsEmpty()) return;
  // An array is walked through its items, not its members; one without items falls through to the
  // checks below.
  if ((e->Status() & lsArray) && e->GetItemCount() > 0) {
    for (int i = 0; i < e->GetItemCount(); ++i) Leaves(e->GetItem(i), inside, out);
    return;
  }
  // Only the selected alternative is followed; a negative index means none was selected and gives
  // no leaf.
  if (e->GetDataType() == dtChoice) {
    if (e->ChoiceIndex() >= 0) Leaves(e->Member(e->ChoiceIndex()), inside, out);
    return;
  }
  // This also catches a SEQUENCE or SET whose content the template does not describe: it counts as
  // one leaf.
  if (e->MemberCount() == 0) {
    out.emplace_back(e, inside);
    return;
  }
  // A BIT or OCTET STRING with members holds nested ASN.1. The mark is passed down, so everything
  // below it stays marked however deep it lies.
  const bool opens = e->GetDataType() == dtBit || e->GetDataType() == dtOctStr;
  for (int i = 0; i < e->MemberCount(); ++i) Leaves(e->Member(i), inside || opens, out);
}

// CheckAgainstAsnParse: every leaf outside encapsulations has an asn1parse
// entry at its content offset with its length, type and value.
void CheckAgainstAsnParse(TASN1Codec& c, const std::string& path) {
  const auto entries = AsnParse(path);
  // ASSERT in a helper returns from the helper only; the calling test goes on with its next
  // statement.
  ASSERT_FALSE(entries.empty()) << path;
  std::vector<std::pair<TASN1Element*, bool>> leaves;
  Leaves(c.Root(), false, leaves);
  int checked = 0;
  for (auto [e, inside] : leaves) {
    // asn1parse lists such a string as one entry and does not look inside, so there is nothing to
    // compare nested leaves with.
    if (inside) continue;
    // Offset() is where the tag starts; adding the header gives the key AsnParse uses. An element
    // at 4 with a 2-byte header is looked up under 6.
    const int start = static_cast<int>(e->Offset() + e->GetHeaderLength());
    SCOPED_TRACE(StringToUtf8(e->Name()) + " at " + std::to_string(start));
    auto it = entries.find(start);
    ASSERT_NE(it, entries.end());
    const TParseEntry& p = it->second;
    // Compared before the early exits below, so implicitly tagged elements and types without a
    // label still have position and length checked.
    EXPECT_EQ(p.l, e->Length());
    ++checked;
    if (e->Status() & lsImplicit) continue;  // asn1parse shows only "cont [ n ]"
    const std::string type = ParseTypeName(e->GetDataType());
    if (type.empty()) continue;
    EXPECT_EQ(p.type, type);
    const TBytes all = e->GetEncodedData();
    const TBytes content(all.begin() + e->GetHeaderLength(), all.end());
    switch (e->GetDataType()) {
      case dtInt:
      case dtEnum:
        // Zero bytes are stripped on both sides, since only one of them may show the DER sign
        // byte.
        EXPECT_EQ(StripZeros(StringToUtf8(e->GetAsString())), StripZeros(p.value));
        break;
      case dtBool:
        // asn1parse prints the content octet in decimal, and DER encodes TRUE as FF, hence 255.
        EXPECT_EQ(e->GetAsBoolean() ? "255" : "0", p.value);
        break;
      case dtOctStr: {
        // A hex dump, or the text itself when it is printable (cut at a line end).
        std::string hex = HexOf(content);
        for (auto& ch : hex) ch = static_cast<char>(toupper(ch));
        const std::string text(content.begin(), content.end());
        // The prefix test needs a non-empty value, because an empty one would be a prefix of any
        // text. An empty string still passes through the hex comparison, where both sides are
        // empty.
        EXPECT_TRUE(p.value == hex || (!p.value.empty() && text.rfind(p.value, 0) == 0)) << p.value;
        break;
      }
      case dtUtf8Str:
      case dtPrintableStr:
      case dtIA5Str:
        EXPECT_EQ(StringToUtf8(e->GetAsString()), p.value);
        break;
      case dtUtcTime:
      case dtGenTime:
        // The raw characters are compared, so no date conversion of the codec is involved.
        EXPECT_EQ(std::string(content.begin(), content.end()), p.value);
        break;
      // BIT STRING, NULL and OBJECT end here with offset, length and type checked but not the
      // value.
      default:
        break;
    }
  }
  // Without this, a document whose leaves were all skipped would pass without a single comparison.
  EXPECT_GT(checked, 0);
}

// ---- re-encoding ------------------------------------------------------------------

// Transcribe: fills dst (a fresh tree of the same template) from src.
void Transcribe(TASN1Element* src, TASN1Element* dst) {
  // Leaving dst untouched keeps an absent optional element absent in the new encoding.
  if (src->GetIsEmpty()) return;
  if (src->GetDataType() == dtChoice || dst->GetDataType() == dtChoice) {
    if (src->ChoiceIndex() < 0) return;
    TASN1Element* s = src->Member(src->ChoiceIndex());
    if (s->Name().empty()) {  // an unnamed member cannot be selected by name
      dst->SetEncodedData(src->GetEncodedData());
      return;
    }
    // Both trees come from the same template, so after selecting by name the chosen member has the
    // same index in dst.
    dst->SelectChoice(s->Name());
    Transcribe(s, dst->Member(src->ChoiceIndex()));
    return;
  }
  // The template says nothing about the content of such an element, so its encoding is taken over
  // whole, header included.
  if (dst->GetDataType() == dtAny) {
    dst->SetEncodedData(src->GetEncodedData());
    return;
  }
  if ((src->Status() & lsArray) && src->MemberCount() > 0) {
    // The items must exist before they can be filled; GetItem(i) on dst below relies on this
    // count.
    dst->SetItemCount(src->GetItemCount());
    for (int i = 0; i < src->GetItemCount(); ++i)
      for (int k = 0; k < src->GetItem(i)->MemberCount(); ++k)
        Transcribe(src->GetItem(i)->Member(k), dst->GetItem(i)->Member(k));
  } else if (src->MemberCount() > 0) {
    for (int k = 0; k < src->MemberCount(); ++k) Transcribe(src->Member(k), dst->Member(k));
  } else if (src->GetDataType() == dtNull) {
    // Leaves before the fallback at the end, so nothing is copied for a NULL and the byte
    // comparison shows whether the fresh tree writes it by itself.
    return;
  } else {
    const TBytes all = src->GetEncodedData();
    const TBytes content(all.begin() + src->GetHeaderLength(), all.end());
    // The first content byte of a BIT STRING counts the unused bits at its end. In 03 02 01 86 the
    // count is 1 and the data 86; passing only the data to SetAsBytes would lose the count.
    if (src->GetDataType() == dtBit && !content.empty() && content[0] != 0) {
      dst->SetEncodedData(all);  // unused bits: keep the whole element
      return;
    }
    // Here the count is zero and is cut off, since SetAsBytes is given the data alone; empty
    // content has no count to cut.
    if (src->GetDataType() == dtBit)
      dst->SetAsBytes(TBytes(content.begin() + (content.empty() ? 0 : 1), content.end()));
    else
      dst->SetAsBytes(content);
  }
  if (dst->GetIsEmpty()) dst->SetEncodedData(src->GetEncodedData());  // e.g. an empty SEQUENCE OF
}

// Encodes a tree filled by Transcribe instead of the decoded one, so headers and lengths are
// produced anew, except for the elements Transcribe takes over whole.
TBytes ReEncode(TASN1Codec& decoded, int templateNo) {
  TASN1Codec fresh;
  fresh.Init(templateNo);
  for (int k = 0; k < decoded.Root()->MemberCount(); ++k) Transcribe(decoded.Root()->Member(k), fresh.Root()->Member(k));
  return fresh.Encode();
}

struct TCase {
  const char* file;
  int templateNo;
};

// Several files appear twice, with a general template and a more specific one, such as
// rsa_pkcs8.der with tPrivateKeyInfo and tPKCS8RSA. Both must reproduce the same bytes.
const TCase kCases[] = {
    {"cert_v3.der", tCertificate},          {"cert_v1.der", tCertificate},
    {"cert_ec.der", tCertificate},          {"cert_pss.der", tCertificate},
    {"crl.der", tCertificateList},          {"rsa_pkcs1.der", tRSAPrivateKey},
    {"rsa_pub_pkcs1.der", tRSAPublicKey},   {"rsa_spki.der", tSubjectPublicKeyInfo},
    {"rsa_spki.der", tRSASubjectPublicKeyInfo}, {"rsa_pkcs8.der", tPrivateKeyInfo},
    {"rsa_pkcs8.der", tPKCS8RSA},
    {"rsa_pkcs8_enc.der", tEncryptedPrivateKeyInfo}, {"rsa_pkcs8_enc.der", tPKCS8EncryptedPBES2},
    {"ec_sec1.der", tECPrivateKey},         {"ec_sec1_explicit.der", tECPrivateKey},
    {"ec_spki.der", tSubjectPublicKeyInfo}, {"ec_pkcs8.der", tPrivateKeyInfo},
    {"ec_pkcs8.der", tPKCS8EC},             {"ec_params_prime.der", tECParameters},
    {"ec_params_binary.der", tECParameters}, {"ec_params_named.der", tECParameters},
    {"dsa_private.der", tDSAPrivateKey},    {"dsa_params.der", tDSADomainParameters},
    {"dsa_spki.der", tSubjectPublicKeyInfo}, {"dsa_spki.der", tDSASubjectPublicKeyInfo},
    {"ed25519_pkcs8.der", tPrivateKeyInfo}, {"cms_signed.der", tCmsSignedData},
    {"cms_enveloped.der", tCmsEnvelopedData},
};

// Each file passes three stages: it parses with its template, its leaves agree with asn1parse, and
// the rebuilt tree encodes to the original bytes. SCOPED_TRACE names the file and template, since
// a file can occur twice.
TEST_F(ASN1Peer, DecodeMatchesAsnParseAndReEncodes) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " / template " + std::to_string(c.templateNo));
    const TBytes der = Load(c.file);
    ASSERT_FALSE(der.empty());
    TASN1Codec codec;
    ASSERT_TRUE(codec.Parse(c.templateNo, der));
    CheckAgainstAsnParse(codec, File(c.file));
    EXPECT_EQ(HexOf(ReEncode(codec, c.templateNo)), HexOf(der));
  }
}

// Extensions and encapsulated parameters decode with their own templates.
TEST_F(ASN1Peer, ExtensionsAndParameters) {
  // Maps an extension's OID to the template for its content. Extensions not listed here are
  // skipped below and not counted in seen.
  const std::map<std::string, int> byOid = {
      {"2.5.29.19", tBasicConstraints}, {"2.5.29.15", tKeyUsage},         {"2.5.29.37", tExtKeyUsage},
      {"2.5.29.17", tGeneralNames},     {"2.5.29.14", tSubjectKeyIdentifier}, {"2.5.29.35", tAuthorityKeyIdentifier},
      {"2.5.29.31", tCRLDistributionPoints}, {"2.5.29.32", tCertificatePolicies},
      {"1.3.6.1.5.5.7.1.1", tAuthorityInfoAccess}, {"2.5.29.20", tCRLNumber}, {"2.5.29.21", tCRLReason},
  };
  int seen = 0;
  for (const char* file : {"cert_v3.der", "crl.der"}) {
    TASN1Codec c;
    ASSERT_TRUE(c.Parse(std::string(file) == "crl.der" ? tCertificateList : tCertificate, Load(file)));
    std::vector<std::pair<TASN1Element*, bool>> leaves;
    Leaves(c.Root(), false, leaves);
    for (size_t i = 0; i < leaves.size(); ++i) {
      TASN1Element* e = leaves[i].first;
      if (e->Name() != u"ExtnID") continue;
      const std::string oid = StringToUtf8(e->GetAsOID());
      // Critical is optional, so in document order ExtnValue is either the first or the second
      // leaf after ExtnID.
      TASN1Element* value = leaves[i + 1].first->Name() == u"ExtnValue" ? leaves[i + 1].first : leaves[i + 2].first;
      auto it = byOid.find(oid);
      if (it == byOid.end()) continue;
      SCOPED_TRACE(oid);
      // The value is an OCTET STRING whose bytes are a complete encoding of their own, so a second
      // codec parses them and must reproduce them exactly.
      const TBytes inner = value->GetAsBytes();
      TASN1Codec x;
      ASSERT_TRUE(x.Parse(it->second, inner));
      EXPECT_EQ(HexOf(ReEncode(x, it->second)), HexOf(inner));
      ++seen;
      if (oid == "2.5.29.17") {
        auto* names = x.GetElement(u"GeneralNames");
        // The count is asserted first because the lines below index items 0 to 4.
        ASSERT_EQ(names->GetItemCount(), 5);
        EXPECT_EQ(names->GetItem(0)->FindElement(u"DNSName")->GetAsString(), u"db.example.test");
        EXPECT_EQ(names->GetItem(1)->FindElement(u"Name")->GetAsString(), u"*.example.test");
        // An address is held as four raw octets, not as dotted text.
        EXPECT_EQ(names->GetItem(2)->FindElement(u"IPAddress")->GetAsBytes(), (TBytes{127, 0, 0, 1}));
        EXPECT_EQ(names->GetItem(3)->FindElement(u"Rfc822Name")->GetAsString(), u"dba@example.test");
        EXPECT_EQ(names->GetItem(4)->FindElement(u"URL")->GetAsString(), u"http://example.test/x");
      }
      if (oid == "2.5.29.19") {
        EXPECT_TRUE(x.GetElement(u"CA")->GetAsBoolean());
        EXPECT_EQ(x.GetElement(u"Len")->GetAsInteger(), 2);
      }
      if (oid == "2.5.29.15") {
        // 86 is 1000 0110: bits 0, 5 and 6 counted from the top, which are digitalSignature,
        // keyCertSign and cRLSign.
        EXPECT_EQ(HexOf(x.GetElement(u"Data")->GetAsBytes()), "86");
      }
    }
  }
  // The map has 11 entries, so reaching 12 takes at least one extension type that is decoded more
  // than once.
  EXPECT_GE(seen, 12);

  // A revocation list without NextUpdate (written from the decoded one with
  // that element left out) still decodes with its revoked certificates.
  TASN1Codec crl;
  ASSERT_TRUE(crl.Parse(tCertificateList, Load("crl.der")));
  TASN1Codec noNext;
  {
    // Rebuild TBSCertList without its fifth member (NextUpdate).
    TASN1Codec w;
    w.Init(tCertificateList);
    TASN1Element* src = crl.GetElement(u"TBSCertList");
    TASN1Element* dst = w.GetElement(u"TBSCertList");
    // Members are paired by index, so leaving one out does not shift the others; the skipped one
    // stays empty in dst.
    for (int k = 0; k < src->MemberCount(); ++k)
      if (src->Member(k)->Name() != u"NextUpdate") Transcribe(src->Member(k), dst->Member(k));
    // The signature is copied unchanged and no longer fits the shortened list; only decoding is
    // tested here.
    Transcribe(crl.GetElement(u"SignatureAlgorithm"), w.GetElement(u"SignatureAlgorithm"));
    Transcribe(crl.GetElement(u"SignatureValue"), w.GetElement(u"SignatureValue"));
    const TBytes der = w.Encode();
    // A shorter result shows that the element was really left out before the parse below is
    // judged.
    EXPECT_LT(der.size(), Load("crl.der").size());
    ASSERT_TRUE(noNext.Parse(tCertificateList, der));
  }
  // RevokedCertificates and CrlExtensions come after the gap, so the decoder has to pass over the
  // missing element without misplacing them.
  EXPECT_TRUE(noNext.GetElement(u"NextUpdate")->GetIsEmpty());
  EXPECT_EQ(noNext.GetElement(u"RevokedCertificates")->GetItemCount(), 2);
  EXPECT_FALSE(noNext.GetElement(u"CrlExtensions")->GetIsEmpty());

  // RSA-PSS parameters of the signature algorithm.
  TASN1Codec cert;
  ASSERT_TRUE(cert.Parse(tCertificate, Load("cert_pss.der")));
  // GetEncodedData includes the header, so the parameters can be parsed as a document of their own
  // with the PSS template.
  const TBytes params = cert.GetElement(u"SignatureAlgorithm")->FindElement(u"Parameters")->GetEncodedData();
  TASN1Codec pss;
  ASSERT_TRUE(pss.Parse(tRSASSAPSSParams, params));
  // SHA-256 as the hash and, on the next line, MGF1 as the mask function; the salt of 32 bytes
  // equals the SHA-256 digest length.
  EXPECT_EQ(pss.GetElement(u"HashAlgorithm")->FindElement(u"Algorithm")->GetAsOID(), u"2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(pss.GetElement(u"MaskGenAlgorithm")->FindElement(u"Algorithm")->GetAsOID(), u"1.2.840.113549.1.1.8");
  EXPECT_EQ(pss.GetElement(u"SaltLength")->GetAsInteger(), 32);
  // DER leaves out a field that has its default value, so the trailer field is absent.
  EXPECT_TRUE(pss.GetElement(u"TrailerField")->GetIsEmpty());
  EXPECT_EQ(HexOf(ReEncode(pss, tRSASSAPSSParams)), HexOf(params));

  // PBES2 parameters of the encrypted key.
  TASN1Codec enc;
  ASSERT_TRUE(enc.Parse(tEncryptedPrivateKeyInfo, Load("rsa_pkcs8_enc.der")));
  const TBytes pbes2 = enc.GetElement(u"Parameters")->GetEncodedData();
  TASN1Codec p2;
  ASSERT_TRUE(p2.Parse(tPBES2Parameters, pbes2));
  EXPECT_EQ(p2.GetElement(u"Iters")->GetAsInteger(), 2048);
  // The OID is AES-256 in CBC mode, whose IV is one 16-byte block, as checked on the next line.
  EXPECT_EQ(p2.GetElement(u"Algo")->GetAsOID(), u"2.16.840.1.101.3.4.1.42");
  EXPECT_EQ(p2.GetElement(u"IV")->GetAsBytes().size(), 16u);
}

// Fields against Python's cryptography.
TEST_F(ASN1Peer, FieldsEqualPythonCryptography) {
  bool ok = false;
  // The quoted 'PY' delimiter keeps the shell from expanding anything in the script; the directory
  // arrives as sys.argv[1]. Each print writes a key, a space and the value.
  const std::string out = test::RunCapture(
      "/usr/bin/python3 - '" + Dir + "/v' <<'PY'\n"
      "import sys\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "d = sys.argv[1] + '/'\n"
      "c = x509.load_der_x509_certificate(open(d + 'cert_v3.der', 'rb').read())\n"
      "print('serial', format(c.serial_number, 'x'))\n"
      "print('sigalg', c.signature_algorithm_oid.dotted_string)\n"
      "print('sig', c.signature.hex())\n"
      "print('notbefore', c.not_valid_before.strftime('%y%m%d%H%M%SZ'))\n"
      "print('notafter', c.not_valid_after.strftime('%y%m%d%H%M%SZ'))\n"
      "print('subject', ','.join(a.oid.dotted_string + '=' + a.value for a in c.subject))\n"
      "print('exts', ','.join(e.oid.dotted_string + ('!' if e.critical else '') for e in c.extensions))\n"
      "k = serialization.load_der_private_key(open(d + 'rsa_pkcs1.der', 'rb').read(), None)\n"
      "n = k.private_numbers()\n"
      "print('rsa', ' '.join(format(v, 'x') for v in [n.public_numbers.n, n.public_numbers.e, n.d, n.p, n.q, n.dmp1, n.dmq1, n.iqmp]))\n"
      "e = serialization.load_der_private_key(open(d + 'ec_sec1.der', 'rb').read(), None)\n"
      "print('ec', format(e.private_numbers().private_value, 'x'))\n"
      "print('ecpub', e.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint).hex())\n"
      "l = x509.load_der_x509_crl(open(d + 'crl.der', 'rb').read())\n"
      "print('revoked', ','.join(format(r.serial_number, 'x') + '@' + r.revocation_date.strftime('%y%m%d%H%M%SZ') for r in l))\n"
      "PY",
      std::string(), &ok);
  ASSERT_TRUE(ok) << out;
  std::map<std::string, std::string> py;
  // Splits at the first space only, so the eight numbers of the "rsa" line stay together as one
  // value.
  for (const auto& line : test::Lines(out)) py[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);

  TASN1Codec c;
  ASSERT_TRUE(c.Parse(tCertificate, Load("cert_v3.der")));
  // HexOf writes whole bytes while Python drops a leading zero digit: serial 0x123 is "0123" here
  // and "123" there. The added "0" fits a serial with an odd number of hex digits, as this
  // certificate must have.
  EXPECT_EQ(StripZeros(HexOf(c.GetElement(u"SerialNumber")->GetAsIntegerBytes())), "0" + py["serial"]);
  EXPECT_EQ(StringToUtf8(c.GetElement(u"SignatureAlgorithm")->FindElement(u"Algorithm")->GetAsOID()), py["sigalg"]);
  EXPECT_EQ(HexOf(c.GetElement(u"SignatureValue")->GetAsBytes()), py["sig"]);
  // The version field counts from zero, so 2 stands for a v3 certificate.
  EXPECT_EQ(c.GetElement(u"Version")->GetAsInteger(), 2);
  // Returns a time exactly as written in the encoding. Python formats with a two-digit year and a
  // final Z, so the comparison holds for times stored as UTCTime.
  auto rawTime = [](TASN1Element* e) {
    const TBytes all = e->GetEncodedData();
    return std::string(all.begin() + e->GetHeaderLength(), all.end());
  };
  EXPECT_EQ(rawTime(c.GetElement(u"NotBefore")), py["notbefore"]);
  EXPECT_EQ(rawTime(c.GetElement(u"NotAfter")), py["notafter"]);
  std::string subject;
  auto* rdns = c.GetElement(u"Subject");
  // A subject is a sequence of sets of attributes; both loops flatten it in document order, the
  // order in which Python iterates over the name.
  for (int i = 0; i < rdns->GetItemCount(); ++i) {
    auto* set = rdns->GetItem(i)->FindElement(u"Attrs");
    for (int k = 0; k < set->GetItemCount(); ++k) {
      if (!subject.empty()) subject += ",";
      subject += StringToUtf8(set->GetItem(k)->FindElement(u"AttrType")->GetAsOID()) + "=" +
                 StringToUtf8(set->GetItem(k)->FindElement(u"AttrValue")->GetAsString());
    }
  }
  EXPECT_EQ(subject, py["subject"]);
  std::string exts;
  auto* list = c.GetElement(u"Extensions");
  for (int i = 0; i < list->GetItemCount(); ++i) {
    if (!exts.empty()) exts += ",";
    exts += StringToUtf8(list->GetItem(i)->FindElement(u"ExtnID")->GetAsOID());
    auto* crit = list->GetItem(i)->FindElement(u"Critical");
    // An absent Critical means false, so emptiness is tested before the value is read.
    if (!crit->GetIsEmpty() && crit->GetAsBoolean()) exts += "!";
  }
  EXPECT_EQ(exts, py["exts"]);

  TASN1Codec v1;
  ASSERT_TRUE(v1.Parse(tCertificate, Load("cert_v1.der")));
  // Version has v1 as its default and is left out then; a v1 certificate has no extensions either.
  EXPECT_TRUE(v1.GetElement(u"Version")->GetIsEmpty());
  EXPECT_TRUE(v1.GetElement(u"Extensions")->GetIsEmpty());

  TASN1Codec k;
  ASSERT_TRUE(k.Parse(tRSAPrivateKey, Load("rsa_pkcs1.der")));
  std::string rsa;
  // The order must match the Python list: n, e, d, p, q, dmp1, dmq1, iqmp.
  for (const char16_t* n : {u"PubMod", u"PubExp", u"D", u"P", u"Q", u"DP", u"DQ", u"U"}) {
    if (!rsa.empty()) rsa += " ";
    // Zeros are removed digit by digit, not with StripZeros, because Python's hex has no leading
    // zero even when the top byte is below 10 hex.
    std::string h = HexOf(k.GetElement(n)->GetAsIntegerBytes());
    while (h.size() > 1 && h[0] == '0') h.erase(0, 1);
    rsa += h;
  }
  EXPECT_EQ(rsa, py["rsa"]);

  TASN1Codec ec;
  ASSERT_TRUE(ec.Parse(tECPrivateKey, Load("ec_sec1.der")));
  // The private key is an octet string of fixed width that may start with zeros, while Python
  // prints the plain number; the loop below removes them.
  std::string priv = HexOf(ec.GetElement(u"PrivateKey")->GetAsBytes());
  while (priv.size() > 1 && priv[0] == '0') priv.erase(0, 1);
  EXPECT_EQ(priv, py["ec"]);
  EXPECT_EQ(HexOf(ec.GetElement(u"PublicKey")->GetAsBytes()), py["ecpub"]);
  // This OID names the curve P-256, also called prime256v1.
  EXPECT_EQ(ec.GetElement(u"Named")->GetAsOID(), u"1.2.840.10045.3.1.7");

  TASN1Codec crl;
  ASSERT_TRUE(crl.Parse(tCertificateList, Load("crl.der")));
  std::string revoked;
  auto* rev = crl.GetElement(u"RevokedCertificates");
  for (int i = 0; i < rev->GetItemCount(); ++i) {
    if (!revoked.empty()) revoked += ",";
    std::string h = HexOf(rev->GetItem(i)->FindElement(u"UserCertificate")->GetAsIntegerBytes());
    while (h.size() > 1 && h[0] == '0') h.erase(0, 1);
    // Builds "serial@time" in the format of the Python output, so order, serials and dates are
    // compared in one string.
    revoked += h + "@" + rawTime(rev->GetItem(i)->FindElement(u"RevocationDate"));
  }
  EXPECT_EQ(revoked, py["revoked"]);
}

// BER: pyasn1's indefinite-length encoding (for the structures without
// explicit tags: pyasn1 0.4 closes an explicit tag of definite length with a
// stray end-of-contents, which is rightly refused), every constructed element
// rewritten with indefinite length, and every length in long form.
TEST_F(ASN1Peer, BerFormsDecodeToTheSameValues) {
  // An empty pyasn1Type marks a structure for which the pyasn1 form is skipped; the two rewritten
  // forms still run on it.
  const struct {
    const char* file;
    const char* pyasn1Type;
    int templateNo;
  } cases[] = {
      {"cert_v3.der", "", tCertificate},
      {"crl.der", "", tCertificateList},
      {"ec_sec1_explicit.der", "", tECPrivateKey},
      {"rsa_pkcs8.der", "rfc5208.PrivateKeyInfo()", tPrivateKeyInfo},
      {"rsa_pkcs8_enc.der", "rfc5208.EncryptedPrivateKeyInfo()", tEncryptedPrivateKeyInfo},
      {"rsa_pkcs1.der", "rfc3447.RSAPrivateKey()", tRSAPrivateKey},
      {"rsa_spki.der", "rfc5280.SubjectPublicKeyInfo()", tSubjectPublicKeyInfo},
  };
  int forms = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (const char* form : {"pyasn1", "indefinite", "longform"}) {
      if (std::string(form) == "pyasn1" && !*c.pyasn1Type) continue;
      SCOPED_TRACE(form);
      bool ok = false;
      // rewrite walks the DER, with one-byte tags, and recurses where the constructed bit 0x20 is
      // set. In long form 02 01 05 becomes 02 84 00 00 00 01 05. In indefinite form 30 03 02 01 05
      // becomes 30 80, that same rewritten integer, then 00 00; primitives get long-form lengths
      // there too. Content of primitive strings is not rewritten.
      const std::string hex = test::RunCapture(
          std::string("/usr/bin/python3 - '") + File(c.file) + "' " + form + " <<'PY'\n"
          "import sys\n"
          "from pyasn1.codec.der import decoder\n"
          "from pyasn1.codec.ber import encoder\n"
          "from pyasn1_modules import rfc5280, rfc5208, rfc3447\n"
          "der = open(sys.argv[1], 'rb').read()\n"
          "def rewrite(b, indefinite):\n"
          "    out, i = b'', 0\n"
          "    while i < len(b):\n"
          "        tag, n = b[i], b[i + 1]\n"
          "        i += 2\n"
          "        if n & 0x80:\n"
          "            k = n & 0x7f\n"
          "            n = int.from_bytes(b[i:i + k], 'big')\n"
          "            i += k\n"
          "        body = b[i:i + n]\n"
          "        i += n\n"
          "        if tag & 0x20:\n"
          "            body = rewrite(body, indefinite)\n"
          "            if indefinite:\n"
          "                out += bytes([tag, 0x80]) + body + b'\\0\\0'\n"
          "                continue\n"
          "        out += bytes([tag, 0x84]) + len(body).to_bytes(4, 'big') + body\n"
          "    return out\n"
          "if sys.argv[2] == 'pyasn1':\n"
          "    value, rest = decoder.decode(der, asn1Spec=" + (*c.pyasn1Type ? c.pyasn1Type : "None") + ")\n"
          "    print(encoder.encode(value, defMode=False).hex())\n"
          "else:\n"
          "    print(rewrite(der, sys.argv[2] == 'indefinite').hex())\n"
          "PY",
          std::string(), &ok);
      ASSERT_TRUE(ok) << hex;
      const TBytes ber = test::BytesOfHex(test::Lines(hex).at(0));
      const TBytes der = Load(c.file);
      // If the rewriting had changed nothing, the comparison below would prove nothing about BER.
      ASSERT_NE(ber, der);
      TASN1Codec a, b;
      ASSERT_TRUE(a.Parse(c.templateNo, der));
      ASSERT_TRUE(b.Parse(c.templateNo, ber));
      std::vector<std::pair<TASN1Element*, bool>> la, lb;
      Leaves(a.Root(), false, la);
      Leaves(b.Root(), false, lb);
      // Must hold before the loop, which uses one index for both lists.
      ASSERT_EQ(la.size(), lb.size());
      for (size_t i = 0; i < la.size(); ++i) {
        EXPECT_EQ(la[i].first->Name(), lb[i].first->Name());
        const TASN1DataType t = la[i].first->GetDataType();
        if (t == dtSeq || t == dtSet) continue;  // undescribed content keeps its own BER form
        // Values are compared, not encodings, since headers and lengths differ between the two
        // inputs by design.
        EXPECT_EQ(la[i].first->GetAsBytes(), lb[i].first->GetAsBytes()) << StringToUtf8(la[i].first->Name());
      }
      ++forms;
    }
  }
  // All seven cases run in the indefinite and long forms, and the four with a pyasn1 type run once
  // more: 7 * 2 + 4 = 18.
  EXPECT_EQ(forms, 18);
}

}  // namespace
}  // namespace jvo
