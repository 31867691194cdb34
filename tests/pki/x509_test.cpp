// X.509 values without peers: names and their texts and equality, general
// names, signature algorithm identifiers, the extension factory and the
// extension texts, PEM bodies, short name texts, policies, and the
// certificate's own failure paths on one embedded Ed25519 certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "pki/asn1_templates.h"
#include "pki/x509_crl.h"
#include "support/scratch.h"

namespace jvo {
namespace {

// Hex: bytes of a hex text; blanks may group the digits.
TBytes Hex(const char* h) {
  std::string s(h);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return HexToBytes(AsciiToString(s));
}
std::string Utf8(const String& s) { return StringToUtf8(s); }

// Tlv: one short-form DER element.
TBytes Tlv(uint8_t tag, const TBytes& content) {
  TBytes r;
  r.reserve(content.size() + 2);
  r.push_back(tag);
  r.push_back(static_cast<uint8_t>(content.size()));
  r.insert(r.end(), content.begin(), content.end());
  return r;
}

// A self-signed Ed25519 certificate (openssl): C=DE, O=Firm, CN=server01;
// subjectAltName DNS:server01, IP:10.0.0.1; basicConstraints critical CA.
const char* const kEdCert =
    "3082019030820142a0030201020214750925901147b90479a7dffa5d727819f54d216b300506032b6570302f310b3009060355040613"
    "024445310d300b060355040a0c044669726d3111300f06035504030c0873657276657230313020170d3236313231333031313730395a"
    "180f32313236313131393031313730395a302f310b3009060355040613024445310d300b060355040a0c044669726d3111300f0603550403"
    "0c087365727665723031302a300506032b6570032100ec68a5123e8a0238841d9e41872c5f157154d47add028b0f42478863f719ba3aa36e"
    "306c301d0603551d0e041604147db09f8abef60a04d033f55e88a3eb36ce69d8ab301f0603551d230418301680147db09f8abef60a04d033"
    "f55e88a3eb36ce69d8ab30190603551d11041230108208736572766572303187040a000001300f0603551d130101ff040530030101ff3005"
    "06032b657003410016985f7fd0ccbe6e0f5f039d4014ac504cfeafa0db19d90e717ebec5d3623abb040a3c68d2974ff793d6fcb6b4aa1107"
    "06ff0b7c9524bbdd810b71016f976109";

TAttributeTypeAndValue* Attr(const char16_t* oid, const char16_t* text, TASN1DataType t = dtPrintableStr) {
  return new TAttributeTypeAndValue(oid, text, t);
}

TRelativeDistinguishedName* Rdn(std::initializer_list<TAttributeTypeAndValue*> attrs) {
  auto* r = new TRelativeDistinguishedName();
  for (auto* a : attrs) r->Add(a);
  return r;
}

// RoundTrip: the name encoded and decoded again.
std::unique_ptr<TDistinguishedName> RoundTrip(const TDistinguishedName& n) {
  TASN1Codec c;
  EXPECT_TRUE(c.Parse(tName, n.Encode()));
  auto r = std::make_unique<TDistinguishedName>();
  r->Decode(c.GetRootElement());
  return r;
}

TEST(X509Name, TextsLookupsAndPositions) {
  TDistinguishedName oneRdn, twoRdns, unknown;
  oneRdn.AddRdn(Rdn({Attr(u"2.5.4.3", u"a"), Attr(u"2.5.4.10", u"b")}));
  twoRdns.AddRdn(Rdn({Attr(u"2.5.4.3", u"a")}));
  twoRdns.AddRdn(Rdn({Attr(u"2.5.4.10", u"b")}));
  unknown.AddRdn(Rdn({Attr(u"1.2.3.4", u"x")}));
  EXPECT_EQ(RoundTrip(oneRdn)->ToString(), u"CN=a, O=b");
  EXPECT_EQ(RoundTrip(twoRdns)->ToString(), u"CN=a; O=b");
  EXPECT_EQ(RoundTrip(unknown)->ToString(), u"1.2.3.4=x");
  EXPECT_EQ(TDistinguishedName().ToString(), u"");

  auto n = RoundTrip(twoRdns);
  EXPECT_EQ(n->GetValue(u"cn"), u"a");
  EXPECT_EQ(n->GetValue(u"2.5.4.3"), u"a");
  EXPECT_EQ(n->IndexOfName(u"o"), 1);
  try {
    n->GetValue(u"XX");
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seDistinguishedNameNotFound);
    EXPECT_EQ(e.Message(), u"Distinguished name XX not found");
  }
  TDistinguishedName three;
  three.AddRdn(Rdn({Attr(u"2.5.4.6", u"DE"), Attr(u"2.5.4.10", u"Firm")}));
  three.AddRdn(Rdn({Attr(u"2.5.4.3", u"s")}));
  EXPECT_EQ(three.GetName(2), u"CN");
  try {
    three.GetName(5);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (2)");
  }
}

// Equality on the canonical form (the peer test judges the spellings by
// openssl's name hash); here what openssl cannot judge: values built here
// and names it refuses to read, which equal themselves only.
TEST(X509Name, EqualityIsOnTheCanonicalForm) {
  struct TCase {
    const char* What;
    std::function<void(TDistinguishedName&)> A, B;
    bool Equal;
  };
  auto cnO = [](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.3", u"a"), Attr(u"2.5.4.10", u"b")})); };
  auto one = [](const char16_t* oid, const TBytes& value, TASN1DataType type) {
    return [=](TDistinguishedName& n) { n.AddRdn(Rdn({new TAttributeTypeAndValue(oid, value, type)})); };
  };
  const TCase cases[] = {
      {"same", cnO, cnO, true},
      {"set order ignored", cnO,
       [](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.10", u"b"), Attr(u"2.5.4.3", u"a")})); }, true},
      {"string type differs", [](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.3", u"a")})); },
       [](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.3", u"a", dtUtf8Str)})); }, true},
      {"case and blanks differ", [](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.3", u"a b")})); },
       [](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.3", u" A \t B ", dtUtf8Str)})); }, true},
      {"an attribute twice is no other attribute once",
       [](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.10", u"Good"), Attr(u"2.5.4.10", u"Good")})); },
       [](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.10", u"Good"), Attr(u"2.5.4.11", u"Good")})); },
       false},
      {"RDN order differs",
       [](TDistinguishedName& n) {
         n.AddRdn(Rdn({Attr(u"2.5.4.3", u"a")}));
         n.AddRdn(Rdn({Attr(u"2.5.4.10", u"b")}));
       },
       [](TDistinguishedName& n) {
         n.AddRdn(Rdn({Attr(u"2.5.4.10", u"b")}));
         n.AddRdn(Rdn({Attr(u"2.5.4.3", u"a")}));
       },
       false},
      // Broken strings keep their bytes: equal to the same bytes only.
      {"broken UTF-8 itself", one(u"2.5.4.3", Hex("61 ff"), dtUtf8Str), one(u"2.5.4.3", Hex("61 ff"), dtUtf8Str),
       true},
      {"broken UTF-8 and Latin-1", one(u"2.5.4.3", Hex("61 ff"), dtUtf8Str),
       one(u"2.5.4.3", Hex("61 ff"), dtTeletexStr), false},
      {"odd BMPString and its bytes", one(u"2.5.4.3", Hex("00 61 00"), dtBmpStr),
       one(u"2.5.4.3", Hex("00 61 00"), dtUtf8Str), false},
      {"NumericString is no string of the family", one(u"2.5.4.3", Hex("31 32"), dtNumericStr),
       one(u"2.5.4.3", Hex("31 32"), dtPrintableStr), false},
  };
  for (const TCase& c : cases) {
    TDistinguishedName a, b;
    c.A(a);
    c.B(b);
    EXPECT_EQ(a.Equals(&b), c.Equal) << c.What;
    EXPECT_EQ(RoundTrip(a)->Equals(RoundTrip(b).get()), c.Equal) << c.What;
  }
  TDistinguishedName a;
  cnO(a);
  std::unique_ptr<TCloneableItem> copy(a.Clone());
  EXPECT_TRUE(a.Equals(static_cast<TDistinguishedName*>(copy.get())));
  EXPECT_FALSE(a.Equals(nullptr));
  EXPECT_EQ(CanonicalNameValue(dtBmpStr, Hex("00 20 00 41 00 e9 00 20 00 20 00 42 00 20")), Hex("0c 61 c3 a9 20 62"));
}

struct TEventCount {
  int Changing = 0, Change = 0;
  void OnChanging(TObject*) { ++Changing; }
  void OnChange(TObject*) { ++Change; }
};

// Element: one element of any content size (long length forms).
TBytes Element(uint8_t tag, const TBytes& content) {
  TBytes r{tag};
  if (content.size() < 0x80) {
    r.push_back(static_cast<uint8_t>(content.size()));
  } else {
    r.push_back(0x82);
    r.push_back(static_cast<uint8_t>(content.size() >> 8));
    r.push_back(static_cast<uint8_t>(content.size()));
  }
  r.insert(r.end(), content.begin(), content.end());
  return r;
}

// Nested: the UTF8String value in chunks Levels deep below the string.
TBytes Nested(int Levels, const TBytes& Value) {
  TBytes e = Tlv(0x0C, Value);
  for (int i = 0; i <= Levels; ++i) e = Element(0x2C, e);
  return e;
}

// Values read as openssl reads a name's values (the peer tests judge the
// names by openssl's hash and verify); here the bounds and the malformed
// chunk forms, which a value may not pass: each is its own bytes, read
// by no constraint.
TEST(X509Name, ValuesAreReadAsOpensslReadsThemWithinBounds) {
  auto many = [](size_t n) {
    TBytes body;
    for (size_t i = 0; i < n; ++i) {
      body.push_back(0x0C);
      body.push_back(0);
    }
    body.push_back(0x0C);
    body.push_back(1);
    body.push_back('a');
    return Element(0x2C, body);
  };
  const struct {
    const char* What;
    TBytes In;
    bool Readable;
    TBytes Canonical;  // empty: its own tag and content
  } cases[] = {
      {"chunks", Hex("2c 08 0c 02 45 56 0c 02 49 4c"), true, Hex("0c 65 76 69 6c")},
      {"chunks of any tag", Hex("33 08 04 02 20 45 0c 02 56 20"), true, Hex("0c 65 76")},
      {"indefinite chunk", Hex("2c 0a 0c 01 45 2c 80 0c 01 56 00 00"), true, Hex("0c 65 76")},
      {"indefinite string", Hex("2c 80 0c 01 45 00 00"), true, Hex("0c 65")},
      {"five levels", Nested(5, Hex("45")), true, Hex("0c 65")},
      {"six levels", Nested(6, Hex("45")), false, {}},
      {"4096 chunks", many(4095), true, Hex("0c 61")},
      {"4097 chunks", many(4096), false, {}},
      {"end-of-contents in a definite string", Hex("2c 04 00 00 0c 00"), false, {}},
      {"indefinite chunk without its end", Hex("2c 05 2c 80 0c 01 45"), false, {}},
      {"indefinite primitive chunk", Hex("2c 05 0c 80 45 00 00"), false, {}},
      {"chunk past the string", Hex("2c 03 0c 05 45"), false, {}},
      {"bytes after the end-of-contents", Hex("2c 80 0c 01 45 00 00 0c 00"), false, {}},
      {"broken UTF-8 in chunks", Hex("2c 06 0c 01 c1 0c 01 89"), false, Hex("0c c1 89")},
      // A BIT STRING keeps its count of unused bits, those bits cleared (in
      // chunks too: the count is the first octet of the chunks joined); a
      // count past 7, or none, is not read.
      {"BIT STRING in chunks", Hex("23 04 03 02 00 41"), true, Hex("03 00 41")},
      {"BIT STRING in chunks of another tag", Hex("23 08 04 02 00 41 04 02 01 fe"), true, Hex("03 00 41 01 fe")},
      {"BIT STRING in chunks, count past 7", Hex("23 04 03 02 08 41"), false, Hex("03 08 41")},
      {"BIT STRING keeps its count", Hex("03 02 03 4f"), true, Hex("03 03 48")},
      {"BIT STRING of no octet", Hex("03 01 05"), true, Hex("03 00")},
      {"BIT STRING, count past 7", Hex("03 02 08 41"), false, {}},
      {"BIT STRING without its count", Hex("03 00"), false, {}},
      // A SEQUENCE is its whole element, header in the form it came in.
      {"SEQUENCE", Hex("30 03 02 01 05"), true, Hex("30 30 03 02 01 05")},
      {"SEQUENCE, long length", Hex("30 81 03 02 01 05"), true, Hex("30 30 81 03 02 01 05")},
      {"SEQUENCE, indefinite length", Hex("30 80 02 01 05 00 00"), true, Hex("30 30 80 02 01 05 00 00")},
      // openssl's reader wants an octet after a long form's length octets.
      {"empty string, long length", Hex("0c 81 00"), false, Hex("3f 0c 81 00")},
      {"empty chunk at the end, long length", Hex("2c 06 0c 01 41 0c 81 00"), false, Hex("2c 0c 01 41 0c 81 00")},
      {"string, long length", Hex("0c 81 01 41"), true, Hex("0c 61")},
      {"REAL keeps its tag", Hex("09 04 47 6f 6f 64"), true, Hex("09 47 6f 6f 64")},
      {"RELATIVE-OID in chunks keeps its tag", Hex("2d 06 0d 01 47 0d 01 6f"), true, Hex("0d 47 6f")},
      {"context class", Hex("80 04 47 6f 6f 64"), false, {}},
      {"GeneralString", Hex("1b 04 45 56 49 4c"), false, {}},
      {"VisibleString, folded but not read", Hex("1a 04 45 56 49 4c"), false, Hex("0c 65 76 69 6c")},
      {"UniversalString is UCS-4BE", Hex("1c 08 00 00 00 41 00 00 00 42"), true, Hex("0c 61 62")},
      {"NumericString as it is", Hex("12 02 31 32"), true, Hex("12 31 32")},
      {"primitive SEQUENCE", Hex("10 00"), false, Hex("10")},
      {"cut short", Hex("0c 05 41"), false, Hex("3f 0c 05 41")},
  };
  for (const auto& c : cases) {
    TNameValue v;
    EXPECT_EQ(ReadNameValue(c.In.data(), c.In.size(), v), c.Readable) << c.What;
    if (!c.Canonical.empty()) {
      EXPECT_EQ(v.Canonical, c.Canonical) << c.What;
    } else {
      // Its own tag and the content as written, equal to no folded form.
      ASSERT_FALSE(v.Canonical.empty()) << c.What;
      EXPECT_EQ(v.Canonical[0], c.In[0]) << c.What;
    }
  }
  // Read from a certificate's name: the attribute holds the chunks joined,
  // its text and type those of the string.
  std::unique_ptr<TAttributeTypeAndValue> a(
      TAttributeTypeAndValue::FromElement(u"2.5.4.10", Hex("3e 0a 1e 04 00 45 00 56 1e 02 00 49")));
  EXPECT_TRUE(a->Readable());
  EXPECT_EQ(a->DataType(), dtBmpStr);
  EXPECT_EQ(Utf8(a->GetValueString()), "EVI");
  std::unique_ptr<TAttributeTypeAndValue> copy(static_cast<TAttributeTypeAndValue*>(a->Clone()));
  EXPECT_TRUE(copy->ValueEquals(a.get()));
  EXPECT_TRUE(copy->Readable());
  std::string text;
  EXPECT_FALSE(std::unique_ptr<TAttributeTypeAndValue>(TAttributeTypeAndValue::FromElement(u"2.5.4.3", Hex("09 01 41")))
                   ->ValueUtf8(text));  // a REAL is no string
}

// UniversalString is UCS-4, big-endian, both ways (a character past the
// BMP as one code point, not two surrogates).
TEST(X509Name, UniversalStringIsUcs4BigEndian) {
  const TAttributeTypeAndValue a(u"2.5.4.3", Hex("00 00 00 41 00 01 f6 00 00 00 00 e9"), dtUniversalStr);
  EXPECT_EQ(a.GetValueString(), u"A\U0001F600\u00e9");
  EXPECT_EQ(TASN1Encoder::WriteString(u"A\U0001F600\u00e9", dtUniversalStr), a.Value());
  std::string text;
  ASSERT_TRUE(a.ValueUtf8(text));
  EXPECT_EQ(text, "A\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(TASN1Decoder::ReadString(Hex("00 11 00 00 00 00").data(), 6, dtUniversalStr), u"\uFFFD");
}

TEST(X509Name, OidChangesAndReadOnly) {
  TOid o;
  TEventCount ev;
  o.OnChanging = TNotifyEvent::Bind<&TEventCount::OnChanging>(&ev);
  o.OnChange = TNotifyEvent::Bind<&TEventCount::OnChange>(&ev);
  o.SetName(u"CN");
  EXPECT_EQ(o.Value(), u"2.5.4.3");
  o.SetValue(u"2.5.4.3");  // the same value: no events
  EXPECT_EQ(ev.Change, 1);
  TOid same(u"2.5.4.3");
  o.Assign(&same);  // equal, still both events
  EXPECT_EQ(ev.Changing, 2);
  EXPECT_EQ(ev.Change, 2);
  o.SetName(u"No Such Name");
  EXPECT_EQ(o.Value(), u"2.5.4.3");
  EXPECT_EQ(o.Name(), u"No Such Name");
  o.SetReadOnly(true);
  try {
    o.SetValue(u"1.2");
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seChangingReadOnlyObject);
  }
  EXPECT_EQ(ev.Change, 3);
  EXPECT_THROW(o.Assign(nullptr), EScError);
}

// GeneralNames DER of one GeneralName each, decoded through template 55.
std::unique_ptr<TGeneralNames> Names(const char* contentHex) {
  const TBytes der = Tlv(0x30, Hex(contentHex));
  TASN1Codec c;
  EXPECT_TRUE(c.Parse(tGeneralNames, der)) << contentHex;
  auto n = std::make_unique<TGeneralNames>();
  n->Decode(c.GetElement(u"GeneralNames"));
  return n;
}

TEST(X509GeneralName, TextsOfEachKind) {
  const struct {
    const char* Der;
    const char16_t* Text;
  } cases[] = {
      {"820161820162", u"DNSName=a; DNSName=b"},
      {"87040a000001", u"IPAddress=0a 00 00 01"},
      {"810461406222", u"Rfc822Name=a@b\""},
      {"a41b3019310b3009060355040613024445310a3008060355040a0c014b", u"Directory Address: C=DE; O=K"},
      // The value of an other-name reads as the codec gives the explicitly
      // tagged ANY: its inner element whole.
      {"a00b06032a0304a0040c02686b", u"OtherName: 1.2.3.4=\x0c\x02hk"},
      {"880353040a", u"RegisteredID=2.3.4.10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(c.Der)->ToString(), c.Text) << c.Der;
  }
}

TEST(X509GeneralName, EqualityAndLookup) {
  auto upper = Names("820448 6f7374");
  auto lower = Names("8204686f7374");
  ASSERT_EQ(upper->GetCount(), 1);
  EXPECT_TRUE(upper->GetItem(0)->Equals(lower->GetItem(0)));
  auto url = Names("8604686f7374");
  EXPECT_TRUE(url->GetItem(0)->Equals(lower->GetItem(0)));  // kinds are not compared
  auto ab = Names("820161820162"), ba = Names("820162820161");
  EXPECT_FALSE(ab->Equals(ba.get()));
  EXPECT_EQ(ab->FindByKind(u"dnsname"), ab->GetItem(0));
  EXPECT_EQ(ab->FindByKind(u"URL"), nullptr);
  EXPECT_EQ(ab->GetItem(0)->RawValue(), (TBytes{'a'}));
  // An absent list adds nothing.
  TGeneralNames keep;
  keep.Decode(nullptr);
  EXPECT_EQ(keep.GetCount(), 0);
}

TEST(X509AlgorithmIdentifier, SignatureMapping) {
  struct TCase {
    const char* Der;  // AlgorithmIdentifier
    TScHashAlgorithm Hash;
    TScPaddingScheme Padding;
    const char* Params;
  };
  const TCase cases[] = {
      {"300d06092a864886f70d01010b0500", haSHA2_256, psPKCS1, "0500"},
      {"300b06092a864886f70d01010b", haSHA2_256, psPKCS1, ""},
      {"300a06082a8648ce3d040303", haSHA2_384, psNone, ""},
      {"300506032b6570", haNone, psNone, ""},
      // RSASSA-PSS with SHA-256, MGF1-SHA-256, salt 32
      {"304106092a864886f70d01010a3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d060960864801"
       "65030402010500a203020120",
       haSHA2_256, psPSS, nullptr},
  };
  for (const TCase& c : cases) {
    TASN1Codec a;
    // The identifier as the "Signature" of a tiny wrapper: template 45's
    // EncryptionAlgorithm has the same shape.
    TBytes body = Hex(c.Der);
    body.push_back(0x04);
    body.push_back(0x00);
    const TBytes wrapper = Tlv(0x30, body);
    ASSERT_TRUE(a.Parse(tEncryptedPrivateKeyInfo, wrapper)) << c.Der;
    TSignatureAlgorithmIdentifier id;
    id.Decode(a.GetElement(u"EncryptionAlgorithm"));
    TScHashAlgorithm h;
    TScPaddingScheme p;
    TSignatureAlgorithmIdentifier::GetSignatureParameters(&id, h, p);
    EXPECT_EQ(h, c.Hash) << c.Der;
    EXPECT_EQ(p, c.Padding) << c.Der;
    if (c.Params) {
      EXPECT_EQ(BytesToHex(id.Parameters()), AsciiToString(c.Params)) << c.Der;
    }
    if (c.Padding == psPSS) {
      EXPECT_EQ(id.HashAlgorithm(), haSHA1);  // the OID's own row
      EXPECT_EQ(id.PssParameters().SaltLength, 32);
      // Assigning a PKCS#1 identifier resets the PSS parameters.
      TSignatureAlgorithmIdentifier sha1;
      TOid oid(u"1.2.840.113549.1.1.5");
      sha1.SetAlgorithm(&oid);
      id.Assign(&sha1);
      EXPECT_EQ(id.PssParameters().SaltLength, 20);
      EXPECT_EQ(id.PssParameters().HashAlgorithm, haSHA1);
    }
  }
  TSignatureAlgorithmIdentifier id;
  TOid rsa(u"1.2.840.113549.1.1.1");
  try {
    id.SetAlgorithm(&rsa);
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.Message(), u"Unknown hash algorithm");
  }
  TOid pss(u"1.2.840.113549.1.1.10");
  EXPECT_THROW(id.SetAlgorithm(&pss), EScError);  // PSS without parameters
  id.SetReadOnly(true);
  try {
    id.SetParameters(Hex("0500"));
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.Message(), u"Object is read-only and cannot be changed");
  }
}

TEST(X509Extension, FactoryClassesAndTexts) {
  struct TCase {
    const char16_t* Oid;
    const char* Value;
    const char16_t* Class;
    const char16_t* Text;
  };
  const TCase cases[] = {
      {u"2.5.29.19", "30030101ff", u"TBasicConstraintsExtension", u"Subject Type=CA; Path Length Constraint=None"},
      {u"2.5.29.19", "3003020100", u"TBasicConstraintsExtension", u"Subject Type=End Entity; Path Length Constraint=0"},
      {u"2.5.29.10", "3004030207 80", u"TBasicConstraintsExtension", u"Subject Type=CA; Path Length Constraint=None"},
      {u"2.5.29.15", "030205a0", u"TKeyUsageExtension", u"Digital Signature, Key Encipherment"},
      {u"2.5.29.15", "0303078080", u"TKeyUsageExtension", u"Digital Signature, Decipher Only"},
      {u"2.5.29.37", "301406082b0601050507030106082b06010505070302", u"TExtendedKeyUsageExtension",
       u"Server Authentication (1.3.6.1.5.5.7.3.1), Client Authentication (1.3.6.1.5.5.7.3.2)"},
      {u"1.2.3.4", "0500", u"TCertificateExtension", u"0500"},
      {u"2.5.29.14", "0403010203", u"TSubjectKeyIdentifierExtension", u"010203"},
      {u"2.5.29.35", "3006800401020304", u"TAuthorityKeyIdentifierExtension", u"KeyID=01020304"},
      {u"2.5.29.17", "3006820161820162", u"TSubjectAltNameExtension", u"DNSName=a; DNSName=b"},
      {u"2.5.29.18", "3003820161", u"TIssuerAltNameExtension", u"DNSName=a"},
      {u"2.5.29.32", "301e301c060455 1d2000301430120608 2b06010505070201160668 7474703a2f", u"TCertificatePoliciesExtension",
       u"[1]Certificate Policy: \r\nPolicy Identifier=X509v3 Any Policy; \r\n[1,1]Policy Qualifier Info: \r\n"
       u"Policy Qualifier Id=Policy Qualifier CPS; Qualifier: http:/"},
      {u"2.5.29.33", "300c300a06022a0306042a030405", u"TPolicyMappingsExtension",
       u"Issuer Domain Policy=1.2.3, Subject Domain Policy=1.2.3.4.5"},
      {u"2.5.29.31", "300e300ca00aa008860668747470 3a2f", u"TCrlDistributionPointsExtension",
       u"[1]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http:/"},
      {u"2.5.29.31", "3012 3010 a00aa008860668747470 3a2f 81020640", u"TCrlDistributionPointsExtension",
       u"[1]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http:/; \r\nCRL Reasons=Key Compromise"},
      {u"2.5.29.46", "300e300ca00aa008860668747470 3a2f", u"TFreshestCrlExtension",
       u"[1]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http:/"},
      {u"2.5.29.20", "020200ff", u"TCrlNumberExtension", u"CRL Number: 00FF"},
      {u"2.5.29.27", "02020100", u"TDeltaCrlIndicatorExtension", u"Base CRL Number: 0100"},
      {u"2.5.29.21", "0a0107", u"TCrlReasonExtension", u"CRL Reason: Unspecified"},
      {u"2.5.29.21", "0a0100", u"TCrlReasonExtension", u"CRL Reason: Unspecified"},
      {u"2.5.29.21", "0a0109", u"TCrlReasonExtension", u"CRL Reason: Privilege Withdrawn"},
      {u"2.5.29.28", "3000", u"TIssuingDistributionPointExtension",
       u"Issuing CRL Distribution Point \r\nOnly Contains User Certs=False; \r\nOnly Contains CA Certs=False; \r\n"
       u"Indirect CRL=False; \r\nOnly Contains Attribute Certs=False"},
      {u"2.5.29.29", "3003820161", u"TCertificateIssuerExtension", u"Certificate Issuer: \r\nDNSName=a"},
  };
  for (const TCase& c : cases) {
    std::unique_ptr<TCertificateExtension> e(TCertificateExtensions::CreateExtension(c.Oid, true, Hex(c.Value)));
    EXPECT_EQ(e->ClassName(), c.Class) << Utf8(c.Oid) << " " << c.Value;
    EXPECT_EQ(e->ToString(), c.Text) << Utf8(c.Oid) << " " << c.Value;
    std::unique_ptr<TCloneableItem> copy(e->Clone());
    EXPECT_EQ(copy->ClassName(), c.Class);
  }
  // A distribution point named relative to the CRL issuer.
  std::unique_ptr<TCertificateExtension> rel(TCertificateExtensions::CreateExtension(
      u"2.5.29.31", false, Hex("3010300ea00ca10a300806035504030c0178")));
  auto* dp = static_cast<TCrlDistributionPointsExtension*>(rel.get());
  ASSERT_EQ(dp->DistributionPoints().GetCount(), 1);
  EXPECT_EQ(dp->DistributionPoints().GetItem(0)->DistributionPointName().ToString(), u"Relative Name: CN=x");
}

TEST(X509Extension, ReasonFlagsAndMalformedValues) {
  const struct {
    const char* Bits;  // content of the BIT STRING
    TScCRLReasons Reasons;
  } reasons[] = {
      {"0640", CRLReasonBit(crKeyCompromise)},
      {"0780", 0},
      {"070080", CRLReasonBit(crAACompromise)},
      {"017e", static_cast<TScCRLReasons>(0x3F)},
  };
  for (const auto& r : reasons) {
    const TBytes value = Tlv(0x30, Tlv(0x83, Hex(r.Bits)));
    std::unique_ptr<TCertificateExtension> e(TCertificateExtensions::CreateExtension(u"2.5.29.28", false, value));
    EXPECT_EQ(static_cast<TIssuingDistributionPointExtension*>(e.get())->OnlySomeReasons(), r.Reasons) << r.Bits;
  }
  const struct {
    const char16_t* Oid;
    const char* Value;
  } bad[] = {
      {u"2.5.29.19", "0400"},          // not a SEQUENCE
      {u"2.5.29.19", "30030201ff"},    // negative path length
      {u"2.5.29.19", "30070205ff00000000"},  // path length beyond 32 bits
      {u"2.5.29.15", ""},              // empty value
      {u"2.5.29.32", "3011300f06035504030308300606022a0300"},  // qualifier of unknown OID
      {u"2.5.29.21", "0201"},          // truncated
  };
  for (const auto& b : bad) {
    try {
      delete TCertificateExtensions::CreateExtension(b.Oid, false, Hex(b.Value));
      ADD_FAILURE() << Utf8(b.Oid) << " " << b.Value;
    } catch (const EScError& e) {
      EXPECT_EQ(e.ErrorCode(), seWrongCertContext) << b.Value;
    }
  }
  // FindByClass is exact: the base of both alternative-name classes finds neither.
  TCertificateExtensions list;
  list.Add(TCertificateExtensions::CreateExtension(u"2.5.29.17", false, Hex("3003820161")));
  list.Add(TCertificateExtensions::CreateExtension(u"2.5.29.18", false, Hex("3003820161")));
  EXPECT_EQ(list.FindByClass(TGeneralNamesExtension::ClassInfo()), nullptr);
  EXPECT_NE(list.Find<TIssuerAltNameExtension>(), nullptr);
}

TEST(X509Policies, CheckPolicies) {
  auto policies = [](const char* ids) {
    // SEQUENCE OF PolicyInformation with one OID each, from "2a03 550d..." pieces.
    TBytes body;
    std::string s = ids;
    size_t p = 0;
    while (p < s.size()) {
      size_t q = s.find(' ', p);
      if (q == std::string::npos) q = s.size();
      const TBytes info = Tlv(0x30, Tlv(0x06, HexToBytes(AsciiToString(s.substr(p, q - p)))));
      body.insert(body.end(), info.begin(), info.end());
      p = q + 1;
    }
    const TBytes v = Tlv(0x30, body);
    return std::unique_ptr<TCertificatePoliciesExtension>(static_cast<TCertificatePoliciesExtension*>(
        TCertificateExtensions::CreateExtension(u"2.5.29.32", true, v)));
  };
  auto any = policies("551d2000"), a = policies("2a03"), ab = policies("2a03 2a04"), b = policies("2a04");
  EXPECT_TRUE(TScCertificate::CheckPolicies(ab.get(), any.get()));
  EXPECT_TRUE(TScCertificate::CheckPolicies(a.get(), ab.get()));
  EXPECT_FALSE(TScCertificate::CheckPolicies(ab.get(), a.get()));
  EXPECT_FALSE(TScCertificate::CheckPolicies(a.get(), b.get()));
  EXPECT_FALSE(TScCertificate::CheckPolicies(nullptr, a.get()));
}

TEST(X509Certificate, PemBodyAndShortNames) {
  const std::string pem = "x\r\n-----BEGIN CERTIFICATE-----\r\nQUJD\r\nREVG\r\n-----END CERTIFICATE-----\r\n";
  EXPECT_EQ(TScCertificate::ExtractPemBody(pem, "CERTIFICATE"), "QUJD\r\nREVG");
  EXPECT_EQ(TScCertificate::ExtractPemBody(pem, "X509 CERTIFICATE"), "");
  EXPECT_EQ(TScCertificate::ExtractPemBody("-----begin certificate-----\nQQ==\n-----end certificate-----",
                                           "certificate"),
            "");
  EXPECT_EQ(TScCertificate::ExtractPemBody("-----BEGIN CRL-----\nQQ==", "CRL"), "");

  const struct {
    std::function<void(TDistinguishedName&)> Fill;
    const char16_t* Short;
  } cases[] = {
      {[](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.10", u"Org"), Attr(u"2.5.4.3", u"cn")})); }, u"cn"},
      {[](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.10", u"Org"), Attr(u"2.5.4.11", u"Unit")})); }, u"Unit"},
      {[](TDistinguishedName& n) { n.AddRdn(Rdn({Attr(u"2.5.4.6", u"DE")})); }, u"DE"},
  };
  for (const auto& c : cases) {
    TDistinguishedName n;
    c.Fill(n);
    EXPECT_EQ(TScCertificate::GetNameShortText(&n), c.Short);
  }
  // An empty name (RFC 5280 allows one beside a critical subjectAltName)
  // has no text.
  TDistinguishedName empty;
  EXPECT_EQ(TScCertificate::GetNameShortText(&empty), u"");
}

TEST(X509Certificate, EmbeddedEd25519Certificate) {
  TScCertificate c;
  c.SetRawData(Hex(kEdCert));
  EXPECT_EQ(c.GetVersion(), 3);
  EXPECT_EQ(c.GetSerialNumber(), u"750925901147B90479A7DFFA5D727819F54D216B");
  EXPECT_EQ(c.GetFingerprintText(haSHA1), u"a3:53:7a:ac:73:d9:cd:ed:11:f3:e7:94:59:ff:58:ce:1a:0d:11:c1");
  EXPECT_EQ(c.GetFingerprintText(haSHA1).size(), 59u);
  EXPECT_EQ(c.GetSubjectName()->ToString(), u"C=DE; O=Firm; CN=server01");
  EXPECT_EQ(c.GetSubject(), u"server01");
  EXPECT_EQ(c.GetSubjectKeyIdentifier(), u"7db09f8abef60a04d033f55e88a3eb36ce69d8ab");
  EXPECT_EQ(c.GetSubjectAltNames()->ToString(), u"DNSName=server01; IPAddress=0a 00 00 01");
  EXPECT_EQ(c.GetKey()->Algorithm(), aaEC);
  EXPECT_TRUE(c.CheckSignature(&c));
  EXPECT_TRUE(c.MatchHostName(u"SERVER01"));
  EXPECT_TRUE(c.MatchHostName(u"10.0.0.1"));
  EXPECT_FALSE(c.MatchHostName(u"server02"));

  // PEM: LF lines of 64 characters; CR LF accepted on the way in.
  TBytesStream pem;
  c.ExportTo(pem, 1);
  const std::string text(pem.Bytes().begin(), pem.Bytes().end());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const size_t first = text.find('\n') + 1;
  EXPECT_EQ(text.find('\n', first) - first, 64u);
  std::string crlf;
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  TBytesStream in(TBytes(crlf.begin(), crlf.end()));
  TScCertificate back;
  back.ImportFrom(in);
  EXPECT_TRUE(back.Equals(&c));

  // The chain's trust: only through the trusted set.
  TScCertificateStatusSet s = 0;
  TScCertificateChain::VerifyChain(TTlsCRLRequestEvent(), {}, {&c}, s);
  EXPECT_EQ(s, StatusBit(csUntrustedRoot));
  TScCertificateChain::VerifyChain(TTlsCRLRequestEvent(), {&c}, {}, s);
  EXPECT_EQ(s, StatusBit(csUntrustedRoot));
  TScCertificateChain::VerifyChain(TTlsCRLRequestEvent(), {&c}, {&back}, s);
  EXPECT_EQ(s, 0);
  TScCertificateChain::VerifyChain(TTlsCRLRequestEvent(), {&c}, {&back}, s, EncodeDate(2200, 1, 1));
  EXPECT_EQ(s, StatusBit(csExpired));
}

TEST(X509Certificate, FailuresLeaveTheObjectUsable) {
  TScCertificate c;
  try {
    c.GetSubject();
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seObjNotReady);
    EXPECT_EQ(e.Message(), u"TScCertificate is not ready");
  }
  TBytesStream out;
  try {
    c.ExportTo(out, 0);
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seCertificateNotReady);
  }
  TBytes der = Hex(kEdCert);
  // Not DER at the top: bytes after the certificate, a length field with a
  // leading zero byte, an indefinite length.
  TBytes trailing = der;
  trailing.push_back(0x00);
  const size_t header = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7Fu);
  const TBytes content(der.begin() + static_cast<std::ptrdiff_t>(header), der.end());
  TBytes padded{0x30, 0x83, 0x00, static_cast<uint8_t>(content.size() >> 8), static_cast<uint8_t>(content.size())};
  padded.insert(padded.end(), content.begin(), content.end());
  TBytes indefinite{0x30, 0x80};
  indefinite.insert(indefinite.end(), content.begin(), content.end());
  indefinite.insert(indefinite.end(), {0x00, 0x00});
  const TBytes cases[] = {TBytes(), TBytes(der.begin(), der.end() - 1), Hex("3000"), Hex("30840000ffff"),
                          trailing, padded, indefinite};
  for (const TBytes& bad : cases) {
    try {
      c.SetRawData(bad);
      ADD_FAILURE() << bad.size();
    } catch (const EScError& e) {
      EXPECT_EQ(e.ErrorCode(), seWrongCertContext);
    }
    EXPECT_FALSE(c.Ready());
  }
  // A PEM with an unknown label is taken as DER and refused.
  const std::string other = "-----BEGIN THING-----\nMAA=\n-----END THING-----\n";
  TBytesStream in(TBytes(other.begin(), other.end()));
  EXPECT_THROW(c.ImportFrom(in), EScError);
  c.SetRawData(der);
  EXPECT_TRUE(c.Ready());
  // A flipped signature byte: a false result, not an error.
  TScCertificate flipped;
  der[der.size() - 5] ^= 0x40;
  flipped.SetRawData(der);
  EXPECT_FALSE(flipped.CheckSignature(&c));
}

// The fuzz seeds come from openssl and cryptography: every one decodes
// completely, extensions and entries included.
TEST(X509Corpus, EverySeedDecodes) {
  const struct {
    const char* File;
    bool IsList;
    int Extensions;
  } seeds[] = {
      {"ed25519.der", false, 4},          {"rsa_extensions.der", false, 9}, {"v1.der", false, 0},
      {"dsa.der", false, 0},              {"trusted.pem", false, 9},        {"cert_policies_notice.der", false, 4},
      {"crl.der", true, 3},               {"crl_entry_reason.pem", true, 0}, {"crl_idp_delta.der", true, 4},
  };
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.File);
    const String path = AsciiToString(test::SourcePath(std::string("fuzz/pki/corpus/x509_fuzz/") + seed.File));
    TCertificateExtensions* ext;
    TScCertificate c;
    TCertificateRevocationList l;
    if (seed.IsList) {
      l.ImportFromFile(path);
      ext = l.GetExtensions();
      TRevokedCertificateList* r = l.GetRevokedCertificates();
      for (int i = 0; i < r->GetCount(); ++i)
        for (int j = 0; j < r->GetItem(i)->Extensions().GetCount(); ++j)
          EXPECT_FALSE(r->GetItem(i)->Extensions().GetItem(j)->ToString().empty());
    } else {
      c.ImportFromFile(path);
      ext = c.GetExtensions();
      (void)c.GetKey();
    }
    EXPECT_EQ(ext->GetCount(), seed.Extensions);
    for (int i = 0; i < ext->GetCount(); ++i) EXPECT_FALSE(ext->GetItem(i)->ToString().empty());
  }
  TCertificateRevocationList delta;
  delta.ImportFromFile(AsciiToString(test::SourcePath("fuzz/pki/corpus/x509_fuzz/crl_idp_delta.der")));
  auto* idp = delta.GetExtensions()->Find<TIssuingDistributionPointExtension>();
  ASSERT_NE(idp, nullptr);
  EXPECT_TRUE(idp->IndirectCRL());
  EXPECT_EQ(idp->OnlySomeReasons(), CRLReasonBit(crKeyCompromise));
  TRevokedCertificate* entry = delta.GetRevokedCertificates()->GetItem(0);
  EXPECT_EQ(entry->Extensions().Find<TCrlReasonExtension>()->Reason(), crAACompromise);
  EXPECT_EQ(entry->Extensions().Find<TCertificateIssuerExtension>()->ToString(),
            u"Certificate Issuer: \r\nDirectory Address: CN=seed");
  TScCertificate notice;
  notice.ImportFromFile(AsciiToString(test::SourcePath("fuzz/pki/corpus/x509_fuzz/cert_policies_notice.der")));
  auto* cp = notice.GetExtensions()->Find<TCertificatePoliciesExtension>();
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->Policies().GetItem(0)->Qualifiers.at(0).Organization, u"Org");
  EXPECT_EQ(cp->Policies().GetItem(0)->Qualifiers.at(0).ExplicitText, u"explicit");
  auto* dp = notice.GetExtensions()->Find<TCrlDistributionPointsExtension>();
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(dp->ToString(),
            u"[1]CRL Distribution Point \r\nDistribution Point Name: \r\nRelative Name: CN=dp; \r\n"
            u"CRL Reasons=Superseded; \r\nCRL Issuer: \r\nDirectory Address: CN=seed");
  // A critical nameConstraints is understood: it constrains the certificates
  // below its CA, and an anchor alone has none.
  TScCertificateStatusSet s = 0;
  TScCertificateChain::VerifyChain(TTlsCRLRequestEvent(), {&notice}, {&notice}, s, EncodeDate(2025, 1, 2));
  EXPECT_EQ(s, 0);
}

// The name seeds of the fuzz target reach the name readings: each is its
// own CA (nameConstraints excluding O=EVIL, evil.com mailboxes and URIs,
// or permitting O=Good and .good.com) over itself, and is refused by the
// reading each was made for: O=EVIL in chunks after an empty RDN; values
// openssl does not load; 4097 chunks, past the reader's bound; a BIT
// STRING equal to the excluded one once its unused bit is cleared; a NUL
// in a mailbox's local part; an empty subject (named by its serial
// number). (fuzz/pki/corpus/make_name_seeds.py makes the last three.)
TEST(X509Corpus, NameSeedsReachTheNameReadings) {
  const struct {
    const char* File;
    const char* Reason;
  } seeds[] = {
      {"names_constructed.der", "are outside the name constraints"},
      {"names_unreadable.der", "hold a name that cannot be read"},
      {"names_many_chunks.der", "hold a name that cannot be read"},
      {"names_canonical_bits.der", "are outside the name constraints"},
      {"names_nul_ip_email.der", "hold a name that cannot be read"},
      {"names_empty_subject.der", "The names of the certificate with an empty subject and the serial number "},
  };
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.File);
    TScCertificate c;
    c.ImportFromFile(AsciiToString(test::SourcePath(std::string("fuzz/pki/corpus/x509_fuzz/") + seed.File)));
    TScCertificateStatusSet s = 0;
    TScStatusReasons reasons;
    TScCertificateChain::VerifyChain(TTlsCRLRequestEvent(), {&c, &c}, {}, s, NowUTC(), &reasons);
    EXPECT_TRUE(Contains(s, csInvalidBasicConstraints));
    EXPECT_NE(Utf8(reasons[csInvalidBasicConstraints]).find(seed.Reason), std::string::npos)
        << Utf8(reasons[csInvalidBasicConstraints]);
  }
}

// Der: one DER element of Tag around Content.
std::string Der(uint8_t tag, const std::string& content) {
  std::string out(1, char(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += char(n);
  } else {
    std::string len;
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), char(v & 0xFF));
    out += char(0x80 | len.size());
    out += len;
  }
  return out + content;
}

// A list from outside is bounded in its entries: past the bound it is
// refused before it is decoded (each decoded entry costs kilobytes), with
// the count in the message; below it, the same layout imports.
TEST(X509Crl, AListPastTheEntryBoundIsRefusedUndecoded) {
  const std::string time = Der(0x17, "250101000000Z");
  const std::string alg = Der(0x30, Der(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b") + Der(0x05, ""));
  const std::string issuer = Der(0x30, Der(0x31, Der(0x30, Der(0x06, "\x55\x04\x03") + Der(0x0c, "ca"))));
  auto list = [&](size_t entries) {
    std::string revoked;
    revoked.reserve(entries * 24);
    for (size_t i = 0; i < entries; ++i) {
      const std::string serial{char(0x01), char((i >> 16) & 0xFF), char((i >> 8) & 0xFF), char(i & 0xFF)};
      revoked += Der(0x30, Der(0x02, serial) + time);
    }
    const std::string tbs = Der(0x30, Der(0x02, "\x01") + alg + issuer + time + time + Der(0x30, revoked));
    const std::string der = Der(0x30, tbs + alg + Der(0x03, std::string("\x00", 1) + std::string(32, 'S')));
    return TBytes(der.begin(), der.end());
  };
  TCertificateRevocationList small;
  small.ImportFromBytes(list(3));
  EXPECT_EQ(small.GetRevokedCertificates()->GetCount(), 3);

  const size_t past = TCertificateRevocationList::kMaxRevokedEntries + 1;
  TCertificateRevocationList large;
  try {
    large.ImportFromBytes(list(past));
    FAIL() << "a list of " << past << " entries was taken";
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seWrongCRLContext);
    EXPECT_NE(e.Message().find(IntToStr(int64_t(past)) + u" revoked entries"), String::npos)
        << StringToUtf8(e.Message());
  }
}

}  // namespace
}  // namespace jvo
