// Cipher-suite, group, signature-scheme and curve tables: lookups by code,
// name, OID and SSH name, and short buffers.
#include <gtest/gtest.h>

#include "crypto/rc4.h"
#include "pki/cipher_suites.h"

namespace jvo {
namespace {

// Checks the index-based lookups of TCipherSuites against fixed codes and names, then walks the
// suite definitions for the protocols each may claim. Refusals go through SuiteCodeOf, which turns
// a thrown EScError into its code and a normal return into seSuccess, so one comparison catches
// both a wrong error and a missing one.
TScErrorCode SuiteCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

TEST(CipherSuites, Lookups) {
  EXPECT_EQ(TCipherSuites::ParseCipherSuite({0x00, 0x2F}, 0), 7);
  // An unlisted suite code gives index 0 instead of an error; an unlisted group throws, and an
  // unlisted signature scheme gives 255.
  EXPECT_EQ(TCipherSuites::ParseCipherSuite({0x00, 0x00}, 0), 0);
  EXPECT_EQ(TCipherSuites::ParseCipherSuite({0x13, 0x03}, 0), 0);
  // Position 1 skips the 0xFF, so the code read is C0 30.
  EXPECT_EQ(TCipherSuites::ParseCipherSuite({0xFF, 0xC0, 0x30}, 1), 28);
  EXPECT_EQ(TCipherSuites::CipherSuiteByName(u"ecdhe-rsa-aes-128-gcm-sha256"), 27);
  EXPECT_EQ(SuiteCodeOf([] { TCipherSuites::CipherSuiteByName(u"RSA_AES_512"); }), seInvalidCipherAlgorithm);
  TBytes buf(3, 0);
  TCipherSuites::WriteCipherSuite(12, buf, 1);
  EXPECT_EQ(buf, (TBytes{0, 0x00, 0x9D}));

  EXPECT_EQ(TCipherSuites::ParseNamedGroup({0x00, 0x17}, 0), 7);
  EXPECT_EQ(TCipherSuites::ParseNamedGroup({0x00, 0x1D}, 0), 25);
  EXPECT_EQ(SuiteCodeOf([] { TCipherSuites::ParseNamedGroup({0x01, 0x00}, 0); }), seInvalidEllipticCurveName);
  // Index 26 is written as 01 00, the very code ParseNamedGroup refuses above, so writing and
  // parsing are not symmetric here.
  TCipherSuites::WriteNamedGroup(26, buf, 0);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x00);

  EXPECT_EQ(TCipherSuites::ParseSignatureScheme({0x08, 0x07}, 0), 12);
  EXPECT_EQ(TCipherSuites::ParseSignatureScheme({0x08, 0x08}, 0), 255);

  EXPECT_EQ(TCipherSuites::CurveBySshName(u""), 0);
  EXPECT_EQ(TCipherSuites::CurveBySshName(u"nistp256"), 7);
  EXPECT_EQ(TCipherSuites::CurveByOid(u"1.3.132.0.34"), 9);
  EXPECT_EQ(TCipherSuites::CurveOid(25), u"1.3.101.110");
  EXPECT_EQ(TCipherSuites::CurveSshName(25), u"ssh-ed25519");
  EXPECT_EQ(SuiteCodeOf([] { TCipherSuites::CurveByOid(u"1.3.101.112"); }), seUnknownEllipticCurveId);
  EXPECT_EQ(SuiteCodeOf([] { TCipherSuites::CurveBySshName(u"nistp999"); }), seUnknownEllipticCurveId);

  // One byte, a position past the end, a negative position.
  const TBytes one{0x00};
  TBytes small(1, 0);
  // A code takes two bytes, so a one-byte buffer is too short even at position 0.
  const std::function<void()> shortCases[] = {
      [&] { TCipherSuites::ParseCipherSuite(one, 0); },   [&] { TCipherSuites::ParseSignatureScheme(one, 0); },
      [&] { TCipherSuites::ParseNamedGroup(one, 0); },    [&] { TCipherSuites::WriteCipherSuite(1, small, 0); },
      [&] { TCipherSuites::WriteNamedGroup(1, small, 0); }, [&] { TCipherSuites::ParseCipherSuite({0, 0x2F}, 5); },
      [&] { TCipherSuites::ParseCipherSuite({0, 0x2F}, -1); }, [&] { TCipherSuites::WriteCipherSuite(39, small, 0); },
  };
  for (const auto& f : shortCases) EXPECT_EQ(SuiteCodeOf(f), seInvalidInputArgs);
}

TEST(CipherSuites, ProtocolSetsFollowTheRfcs) {
  // Index 0 is the entry for unknown codes; it supports no protocol, as the last check confirms.
  for (int i = 1; i < kCipherSuiteCount; ++i) {
    SCOPED_TRACE(StringToUtf8(TCipherSuites::CipherSuiteName(i)));
    const TCipherDefinition& d = CipherDefinition(i);
    EXPECT_NE(d.SupportedProtocols, 0);
    const String name = TCipherSuites::CipherSuiteName(i);
    const bool sha2 = name.ends_with(u"SHA256") || name.ends_with(u"SHA384");
    // Equality, not a mask test: a suite claiming both versions, or an older one as well, fails.
    if (d.CipherMode == cmGCM || sha2) {
      // AEAD and SHA-2 suites: TLS 1.2 (RFC 5246, 5288, 5289) or TLS 1.3 only.
      EXPECT_TRUE(d.SupportedProtocols == ProtocolBit(tpTls12) || d.SupportedProtocols == ProtocolBit(tpTls13));
    }
    if (d.CipherAlgorithmClass == TCipher_RC4::ClassInfo()) {
      EXPECT_EQ(d.SupportedProtocols & (ProtocolBit(tpTls11) | ProtocolBit(tpTls12)), 0);
    }
  }
  EXPECT_EQ(CipherDefinition(0).SupportedProtocols, 0);
}

}  // namespace
}  // namespace jvo
