// The suite, group and signature-scheme tables against the names tshark
// gives the codes (`tshark -G values`), and the curve parameters against
// `openssl ecparam -param_enc explicit -text` (read by ecparam_text.py).
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "crypto/aes.h"
#include "crypto/des.h"
#include "crypto/rc4.h"
#include "peer_util.h"
#include "pki/cipher_suites.h"

namespace jvo {
namespace {

// TsharkValues: code -> name of one value table of `tshark -G values`.
std::map<unsigned, std::string> TsharkValues(const std::string& field) {
  bool ok = false;
  // Runs tshark once per field and lets awk pass only the "V" rows of that field. A failed run
  // yields an empty map, which the test rules out before it compares anything.
  const std::string out = test::RunCapture("tshark -G values 2>/dev/null | awk -F'\\t' '$1==\"V\" && $2==\"" + field + "\"'",
                                           std::string(), &ok);
  std::map<unsigned, std::string> m;
  for (const auto& line : test::Lines(out)) {
    std::istringstream in(line);
    std::string v, f, code, name;
    std::getline(in, v, '\t');
    std::getline(in, f, '\t');
    std::getline(in, code, '\t');
    std::getline(in, name);
    // Base 0 lets stoul read the number by its prefix, so "0x1301" becomes 4865 and plain decimal
    // works too.
    m[static_cast<unsigned>(std::stoul(code, nullptr, 0))] = name;
  }
  return m;
}

// IanaName: the registry name of one of our suite names, by the naming rule
// of the registry: TLS_<exchange>[_EXPORT]_WITH_<cipher>_<hash>.
std::string IanaName(const std::string& ours) {
  if (ours == "NONE") return "TLS_NULL_WITH_NULL_NULL";
  if (ours.rfind("AES_", 0) == 0) return "TLS_" + ours;  // TLS 1.3
  std::string kx;
  // rfind with position 0 matches only at the start, so "RSA_" does not catch a name that begins
  // with "DHE_RSA_".
  for (const char* p : {"ECDHE_ECDSA_", "ECDHE_RSA_", "DHE_RSA_", "RSA_"})
    if (ours.rfind(p, 0) == 0) {
      kx = p;
      break;
    }
  std::string rest = ours.substr(kx.size());
  // Drops the trailing underscore of the prefix. This needs a non-empty kx, so a suite name must
  // be "NONE" or start with "AES_" or one of the four prefixes.
  kx.pop_back();
  bool exportable = false;
  const std::pair<const char*, const char*> ciphers[] = {
      {"RC4_40_", "RC4_40_"},        {"DES_40_CBC_", "DES40_CBC_"}, {"DES_56_CBC_", "DES_CBC_"},
      {"3DES_168_CBC_", "3DES_EDE_CBC_"}, {"RC4_128_CBC_", "RC4_128_"},
  };
  // For example, "RSA_DES_40_CBC_SHA" leaves the rest "DES_40_CBC_SHA", which becomes
  // "DES40_CBC_SHA". The 40 in the matched prefix marks it exportable, giving
  // "TLS_RSA_EXPORT_WITH_DES40_CBC_SHA". The loop has no break, but no rewritten text starts with
  // a later prefix of the table. Ciphers not in the table keep their spelling.
  for (const auto& [from, to] : ciphers)
    if (rest.rfind(from, 0) == 0) {
      exportable = std::string(from).find("40") != std::string::npos;
      rest = to + rest.substr(strlen(from));
    }
  return "TLS_" + kx + (exportable ? "_EXPORT" : "") + "_WITH_" + rest;
}

TEST(TablesPeer, SuiteGroupAndSchemeNamesEqualTshark) {
  REQUIRE_TOOL("tshark -v", "tshark");
  const auto suites = TsharkValues("tls.handshake.ciphersuite");
  const auto groups = TsharkValues("tls.handshake.extensions_supported_group");
  const auto schemes = TsharkValues("tls.handshake.sig_hash_alg");
  // An empty table would mean that tshark gave no rows for the field, so the test stops here with
  // a clear cause instead of failing at every code.
  ASSERT_FALSE(suites.empty());
  ASSERT_FALSE(groups.empty());
  ASSERT_FALSE(schemes.empty());

  for (int i = 0; i < kCipherSuiteCount; ++i) {
    const std::string ours = StringToUtf8(TCipherSuites::CipherSuiteName(i));
    SCOPED_TRACE(ours);
    const auto it = suites.find(CipherSuiteCode(i));
    ASSERT_NE(it, suites.end());
    const std::string& iana = it->second;
    EXPECT_EQ(iana, IanaName(ours));
    // The record agrees with the name.
    const TCipherDefinition& d = CipherDefinition(i);
    // The null suite has only its name compared. The checks below fall back to SHA-1 and RSA when
    // the name says nothing else, which would be wrong for it.
    if (i == 0) continue;
    if (iana.find("AES_128") != std::string::npos) { EXPECT_EQ(d.KeyMaterialLength, 16); }
    if (iana.find("AES_256") != std::string::npos) { EXPECT_EQ(d.KeyMaterialLength, 32); }
    if (iana.find("AES") != std::string::npos) { EXPECT_EQ(d.CipherAlgorithmClass, TCipher_Rijndael::ClassInfo()); }
    if (iana.find("RC4") != std::string::npos) { EXPECT_EQ(d.CipherAlgorithmClass, TCipher_RC4::ClassInfo()); }
    if (iana.find("3DES") != std::string::npos) { EXPECT_EQ(d.CipherAlgorithmClass, TCipher_3DES::ClassInfo()); }
    EXPECT_EQ(d.CipherMode == cmGCM, iana.find("GCM") != std::string::npos);
    EXPECT_EQ(d.Exportable, iana.find("EXPORT") != std::string::npos);
    // Names ending in plain "SHA" mean SHA-1, so that is the fallback after the longer endings
    // have been tried.
    const TScHashAlgorithm hash = iana.ends_with("SHA384") ? haSHA2_384
                                  : iana.ends_with("SHA256") ? haSHA2_256
                                  : iana.ends_with("MD5")    ? haMD5
                                                             : haSHA1;
    EXPECT_EQ(d.HashAlgorithm, hash);
    // The leading underscore matters: "_3DES_EDE_CBC_" contains "DES_" but not "_DES_", so triple
    // DES does not land here.
    if (iana.find("_DES_") != std::string::npos || iana.find("_DES40_") != std::string::npos) {
      EXPECT_EQ(d.CipherAlgorithmClass, TCipher_1DES::ClassInfo());
    }
    // The row's own key exchange and authentication agree with the name
    // (TLS_<exchange>_<authentication>_WITH_..., TLS 1.3 names neither).
    const bool tls13 = iana.find("_WITH_") == std::string::npos;
    // The prefixes are tested at the start of the name, so "TLS_DHE_" cannot match an ECDHE suite.
    // What names neither exchange is plain RSA.
    const TSuiteKeyExchange kx = tls13                                  ? TSuiteKeyExchange::Tls13
                                 : iana.rfind("TLS_ECDHE_", 0) == 0 ? TSuiteKeyExchange::Ecdhe
                                 : iana.rfind("TLS_DHE_", 0) == 0   ? TSuiteKeyExchange::Dhe
                                                                      : TSuiteKeyExchange::Rsa;
    EXPECT_EQ(CipherSuiteKeyExchange(i), kx);
    const TSuiteAuthentication au = tls13                                    ? TSuiteAuthentication::Certificate
                                    : iana.find("_ECDSA_") != std::string::npos ? TSuiteAuthentication::Ecdsa
                                                                                : TSuiteAuthentication::Rsa;
    EXPECT_EQ(CipherSuiteAuthentication(i), au);
  }
  EXPECT_EQ(CipherSuiteKeyExchange(tcsNone), TSuiteKeyExchange::None);

  // The order is that of the group indices. The entries below kCurveCount - 1 are also indices
  // into the curve table, so a new group has to be inserted at the same place here.
  const char* groupNames[kNamedGroupCount] = {
      "secp160r1", "secp160r2", "secp160k1", "secp192r1", "secp192k1", "secp224r1", "secp224k1", "secp256r1",
      "secp256k1", "secp384r1", "secp521r1", "sect163r1", "sect163r2", "sect163k1", "sect193r1", "sect193r2",
      "sect233r1", "sect233k1", "sect239k1", "sect283r1", "sect283k1", "sect409r1", "sect409k1", "sect571r1",
      "sect571k1", "x25519",    "ffdhe2048", "ffdhe3072", "ffdhe4096", "ffdhe6144", "ffdhe8192"};
  for (int i = 0; i < kNamedGroupCount; ++i) {
    SCOPED_TRACE(groupNames[i]);
    const auto it = groups.find(NamedGroupCode(i));
    ASSERT_NE(it, groups.end());
    EXPECT_EQ(it->second, groupNames[i]);
    if (i < kCurveCount - 1) { EXPECT_EQ(StringToUtf8(CurveParameters(static_cast<TScECName>(i)).CurveName), groupNames[i]); }
  }

  for (int i = 0; i < kSignatureSchemeCount; ++i) {
    const auto it = schemes.find(SignatureSchemeCode(i));
    ASSERT_NE(it, schemes.end()) << i;
    EXPECT_EQ(it->second, StringToUtf8(SignatureSchemeName(i)));
  }
}

TEST(TablesPeer, CurveParametersEqualOpenssl) {
  REQUIRE_TOOL("openssl version", "openssl");
  std::string names;
  for (int i = 0; i < kCurveCount - 1; ++i) {
    std::string n = StringToUtf8(CurveParameters(static_cast<TScECName>(i)).CurveName);
    // openssl lists these two curves under their X9.62 names; the others go to the script under
    // the name in the table.
    if (n == "secp192r1") n = "prime192v1";
    if (n == "secp256r1") n = "prime256v1";
    names += " " + n;
  }
  bool ok = false;
  const std::string out =
      test::RunCapture(std::string("/usr/bin/python3 '") + JVO_SOURCE_DIR + "/tests/pki/ecparam_text.py'" + names, std::string(), &ok);
  ASSERT_TRUE(ok) << out;
  const auto lines = test::Lines(out);
  // The script is run once for all curves and its lines are matched by position, so the count must
  // be right before they are indexed.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCurveCount - 1));
  for (int i = 0; i < kCurveCount - 1; ++i) {
    const TScECParameters& c = CurveParameters(static_cast<TScECName>(i));
    SCOPED_TRACE(StringToUtf8(c.CurveName));
    EXPECT_EQ(c.ECName, i);
    std::istringstream in(lines[static_cast<size_t>(i)]);
    std::string name, p, a, b, gx, gy, n;
    in >> name >> p >> a >> b >> gx >> gy >> n;
    // The numbers are compared as text, so the case of the hex digits and any leading zeros have
    // to agree as well.
    EXPECT_EQ(StringToUtf8(c.p), p);
    EXPECT_EQ(StringToUtf8(c.a), a);
    EXPECT_EQ(StringToUtf8(c.b), b);
    EXPECT_EQ(StringToUtf8(c.Gx), gx);
    EXPECT_EQ(StringToUtf8(c.Gy), gy);
    EXPECT_EQ(StringToUtf8(c.n), n);
    // A coordinate fits the stated size: bits of p (the degree for binary fields).
    EXPECT_EQ(c.Size, static_cast<int>((p.size() * 4 - (p[0] < '2' ? 3 : p[0] < '4' ? 2 : p[0] < '8' ? 1 : 0) -
                                        (c.CryptographyClass == TScECCurveClass::BinaryField ? 1 : 0) + 7) / 8));
  }
  // Curve25519: the prime 2^255 - 19, no Weierstrass data.
  const TScECParameters& x = CurveParameters(25);
  EXPECT_EQ(x.CryptographyClass, TScECCurveClass::Curve25519);
  EXPECT_EQ(StringToUtf8(x.p), "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
  // 64 digits starting with 7 make 255 bits, which round up to 32 bytes.
  EXPECT_EQ(x.Size, 32);
}

}  // namespace
}  // namespace jvo
