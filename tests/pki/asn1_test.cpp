// The ASN.1 codec on hand-made bytes: the template language, lengths, the
// typed getters and setters, BER forms and malformed input.
#include <gtest/gtest.h>

#include "peer_util.h"
#include "pki/asn1.h"
#include "pki/asn1_templates.h"

namespace jvo {
namespace {

using test::BytesOfHex;
using test::HexOf;

// Builds each template twice through Init and once directly from its text, then turns every tree
// into a string and compares them. Equal strings mean Init keeps the names, tags, types, status
// and nesting the compiler produced.
TEST(ASN1Templates, EveryTemplateCompilesTheSameTwice) {
  for (int no = 0; no < kASN1TemplateCount; ++no) {
    SCOPED_TRACE(no);
    TASN1Codec a, b;
    ASSERT_TRUE(a.Init(no));
    ASSERT_TRUE(b.Init(no));
    // Fatal on purpose: an empty tree would equal another empty tree and the comparisons below
    // would prove nothing.
    ASSERT_GT(a.Root()->MemberCount(), 0);
    // Same tree shape: compare a walk of names, tags and types.
    std::function<std::string(const TASN1Element*)> walk = [&](const TASN1Element* e) {
      // The braces put the nesting into the string. Without them a child and a following sibling
      // would read the same.
      std::string s = StringToUtf8(e->Name()) + ":" + std::to_string(e->Tag()) + ":" +
                      std::to_string(e->GetDataType()) + ":" + std::to_string(e->Status()) + "{";
      for (int i = 0; i < e->MemberCount(); ++i) s += walk(e->Member(i)) + ",";
      return s + "}";
    };
    EXPECT_EQ(walk(a.Root()), walk(b.Root()));
    // The compiled tree is a temporary that lives only to the end of this expression. That is
    // enough, as walk returns a string by value and keeps no pointer into the tree.
    EXPECT_EQ(walk(a.Root()), walk(CompileASN1Template(ASN1TemplateText(no)).get()));
  }
  // A trailing comma before the closing brace; no comma between members.
  TASN1Codec c;
  c.Init(tIssuingDistributionPoint);
  EXPECT_EQ(c.GetElement(u"IssuingDistributionPoint")->MemberCount(), 6);
  c.Init(tDSASubjectPublicKeyInfo);
  EXPECT_EQ(c.GetRootElement()->MemberCount(), 2);
}

TEST(ASN1Templates, SyntaxErrors) {
  const char* bad[] = {
      "INTEGER",          "int",          R"("Name INT)",     "SEQ {INT",       "[0 INT",
      "OID(1.2",          "SEQ",          "CHOICE",           "INT[",           "IMPLICIT INT",
      "[0] IMPLICIT ANY", "[0] IMPLICIT CHOICE {INT}",        "[32] INT",       "}",
  };
  // Either exception type passes here, but a seWrongDataFormat code is required when it is an
  // EScError. A template that compiles reaches ADD_FAILURE, which records the failure and lets the
  // loop go on.
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    try {
      CompileASN1Template(t);
      ADD_FAILURE() << "compiled";
    } catch (const EScError& e) {
      EXPECT_EQ(e.ErrorCode(), seWrongDataFormat);
    } catch (const EConvertError&) {
      // "[0 INT": the tag number is not a number
    }
  }
  // The loop accepts both exception types, so this line alone pins a non-numeric tag to
  // EConvertError.
  EXPECT_THROW(CompileASN1Template("[x] INT"), EConvertError);
}

TEST(ASN1Codec, LengthsAndHeaders) {
  const struct {
    size_t len;
    const char* header;
  } cases[] = {{0, "0400"}, {127, "047f"}, {128, "048180"}, {255, "0481ff"}, {256, "04820100"}, {65536, "0483010000"}};
  // Sizes sit on both sides of each change in length form. Up to 127 the length is one byte; above
  // that the first byte is 0x80 plus the count of length bytes, so 128 gives 81 80, 256 gives 82
  // 01 00 and 65536 gives 83 01 00 00.
  for (const auto& c : cases) {
    TASN1Codec w;
    w.Init(tOctetString);
    w.GetRootElement()->SetAsBytes(TBytes(c.len, 0x5A));
    const TBytes der = w.Encode();
    // Two hex digits make one byte, so half the string length is the header size: "04820100" is 4
    // bytes, and with 256 content bytes the whole encoding is 260.
    EXPECT_EQ(HexOf(TBytes(der.begin(), der.begin() + static_cast<long>(strlen(c.header) / 2))), c.header);
    EXPECT_EQ(der.size(), strlen(c.header) / 2 + c.len);
    TASN1Codec r;
    ASSERT_TRUE(r.Parse(tOctetString, der));
    EXPECT_EQ(r.GetRootElement()->GetAsBytes(), TBytes(c.len, 0x5A));
  }
  TASN1Codec r;
  // 81 05 says in two bytes what 05 says in one. The writer above uses the short form, but the
  // reader takes both.
  EXPECT_TRUE(r.Parse(tOctetString, BytesOfHex("048105aabbccddee")));  // non-minimal length
  EXPECT_EQ(HexOf(r.GetRootElement()->GetAsBytes()), "aabbccddee");
  EXPECT_TRUE(r.Parse(tOctetString, BytesOfHex("0401aaffff")));  // bytes after the top-level element
  try {
    // 0x89 announces nine length bytes. This has to throw with the exact message; a plain false
    // would reach ADD_FAILURE.
    r.Parse(tOctetString, BytesOfHex("0489010000000000000001aa"));
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seWrongDataFormat);
    EXPECT_STREQ(e.what(), "Wrong data format: a length field of 9 bytes is longer than 8");
  }
  const char* bad[] = {
      "0405aabb",                  // longer than the input
      "0488ffffffffffffffff",      // a 64-bit length cannot wrap
      "0488800000000000000100",    // nor turn negative
      "3007020101020101",          // SEQUENCE longer than the input
      "30060201010202",            // member runs past its SEQUENCE
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    bool ok = true;
    try {
      // The first hex digit picks the template: 04 is an OCTET STRING, 30 a SEQUENCE. Malformed
      // input may be refused by a false result or by seWrongDataFormat, and the test accepts both.
      ok = r.Parse(hex[0] == '0' ? tOctetString : tDsaEcdsaSignature, BytesOfHex(hex));
    } catch (const EScError& e) {
      EXPECT_EQ(e.ErrorCode(), seWrongDataFormat);
      ok = false;
    }
    EXPECT_FALSE(ok);
  }
}

TEST(ASN1Codec, IntegersAndBooleans) {
  TASN1Codec r;
  // R is the single byte 80, S is 00 ff. Integers are read as unsigned, so R is 128 and not -128.
  ASSERT_TRUE(r.Parse(tDsaEcdsaSignature, BytesOfHex("3007020180020200ff")));
  EXPECT_EQ(r.GetElement(u"R")->GetAsInteger(), 128);  // no sign extension
  EXPECT_EQ(r.GetElement(u"S")->GetAsInteger(), 255);
  // The byte getter drops the leading 00 of S, while the text getter on the next line keeps it.
  EXPECT_EQ(HexOf(r.GetElement(u"S")->GetAsIntegerBytes()), "ff");
  EXPECT_EQ(r.GetElement(u"S")->GetAsString(), u"00FF");
  EXPECT_THROW(r.GetElement(u"R")->GetAsOID(), EScError);
  // R has nine significant bytes, more than 64 bits can hold. The getter must refuse it with
  // seCannotConvert instead of returning a cut value.
  ASSERT_TRUE(r.Parse(tDsaEcdsaSignature, BytesOfHex("300e0209010203040506070809020100")));
  try {
    r.GetElement(u"R")->GetAsInteger();
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seCannotConvert);
  }
  try {
    r.GetElement(u"Missing");
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seLexemNotFound);
    EXPECT_EQ(e.Message(), u"Lexem 'Missing' not found");
  }

  TASN1Codec w;
  w.Init(tDsaEcdsaSignature);
  // A negative number is written as 0, so R becomes 02 01 00. S = 128 gets a leading 00, because a
  // lone 80 has its top bit set and would mean a negative INTEGER.
  w.GetElement(u"R")->SetAsInteger(-5);
  w.GetElement(u"S")->SetAsInteger(128);
  EXPECT_EQ(HexOf(w.Encode()), "30070201000202" "0080");
  w.Init(tDsaEcdsaSignature);
  // The byte setter adds a 00 when the top bit is set, so 80 01 becomes 00 80 01. It does not
  // strip one that is already there: 00 7f goes out unchanged.
  w.GetElement(u"R")->SetAsIntegerBytes(TBytes{0x80, 0x01});
  w.GetElement(u"S")->SetAsIntegerBytes(TBytes{0x00, 0x7F});
  EXPECT_EQ(HexOf(w.Encode()), "300902030080010202007f");

  w.Init(tBasicConstraints);
  w.GetElement(u"CA")->SetAsBoolean(true);
  // True is written as 01, while the parse below also reads ff as true. Len was never set and is
  // left out of the SEQUENCE.
  EXPECT_EQ(HexOf(w.Encode()), "30030101" "01");
  ASSERT_TRUE(r.Parse(tBasicConstraints, BytesOfHex("30030101ff")));
  EXPECT_TRUE(r.GetElement(u"CA")->GetAsBoolean());
  EXPECT_TRUE(r.GetElement(u"Len")->GetIsEmpty());
  EXPECT_FALSE(r.Parse(tBasicConstraints, BytesOfHex("3004010200ff")));  // BOOLEAN of two bytes
}

TEST(ASN1Codec, ObjectIdentifiers) {
  const struct {
    const char* dotted;
    const char* hex;
  } cases[] = {
      {"1.2.840.113549", "2a864886f70d"},
      {"1.2.128", "2a8100"},
      {"1.2.16384", "2a818000"},
      {"2.5.4.3", "550403"},
      {"0.9.2342.19200300.100.1.25", "0992268993f22c640119"},
      {"2.999.3", "883703"},                          // first subidentifier of two bytes
      {"1.2.4294967296", "2a9080808000"},             // an arc above 32 bits
      {"1.2.340282366920938463463374607431768211455", "2a83ffffffffffffffffffffffffffffffffff7f"},
      {"2.25.329800735698586629295641978511506172918", "6983f09da7ebcfdee0c7a1a7b2c0948cc8f9d776"},
  };
  // Each pair is checked in both directions. The first two arcs share one number, 40 * first +
  // second: 1.2 gives 42 (2a), and 2.999 gives 1079 = 8 * 128 + 55, written 88 37. Arcs can exceed
  // 64 bits, so machine integers would not be enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dotted);
    const TBytes b = BytesOfHex(c.hex);
    EXPECT_EQ(StringToUtf8(TASN1Decoder::ReadOid(b.data(), b.size())), c.dotted);
    EXPECT_EQ(HexOf(TASN1Encoder::WriteOid(Utf8ToString(c.dotted))), c.hex);
  }
  // 86 has its continuation bit set and no byte follows, so the arc never ends.
  const TBytes cut = BytesOfHex("2a86");
  EXPECT_THROW(TASN1Decoder::ReadOid(cut.data(), cut.size()), EScError);
  // In turn: a non-digit, a first arc above 2, a second arc above 39 under 1, and a space for a
  // dot. 1.40 would encode as 80, the same byte as 2.0.
  for (const char16_t* bad : {u"1.2.x", u"3.1", u"1.40", u"1 2"}) EXPECT_THROW(TASN1Encoder::WriteOid(bad), EScError);
  // The empty second arc gives 40 * 1 + 0 = 40, which is 28, followed by 03.
  EXPECT_EQ(HexOf(TASN1Encoder::WriteOid(u"1..3")), "2803");  // an empty arc is 0
}

TEST(ASN1Codec, ObjectIdentifiersOfHostileSize) {
  auto read = [](const TBytes& b) { return TASN1Decoder::ReadOid(b.data(), b.size()); };
  // An arc of 20 base-128 groups (140 bits) is the largest read; one more
  // group, or a group of leading zero bits (not DER), is refused.
  TBytes arc20{0x2A};
  arc20.insert(arc20.end(), 19, 0xFF);
  arc20.push_back(0x7F);
  EXPECT_FALSE(read(arc20).empty());
  TBytes arc21 = arc20;
  // The extra group goes in right after 2a, so the arc still ends properly with 7f and only its
  // size, 21 groups, is at fault.
  arc21.insert(arc21.begin() + 1, 0xFF);
  EXPECT_THROW(read(arc21), EScError);
  EXPECT_THROW(read(BytesOfHex("2a8001")), EScError);
  // The rule against leading zero groups holds for the first subidentifier too.
  EXPECT_THROW(read(BytesOfHex("802a")), EScError);
  // 1024 content bytes are read, 1025 are not.
  TBytes longest{0x2A};
  longest.resize(1024, 0x01);
  // 2a prints as "1.2", three characters, and each of the other 1023 bytes adds ".1", two
  // characters.
  EXPECT_EQ(read(longest).size(), 3u + 2 * 1023);
  longest.push_back(0x01);
  EXPECT_THROW(read(longest), EScError);
  // 200 KB of one endless arc: refused after a bounded look, and a template's
  // fixed OID of that size simply does not match.
  TBytes huge(200000, 0xFF);
  // Clearing the continuation bit in the last byte ends the arc, so the refusal is due to size and
  // not to a missing end.
  huge.back() = 0x01;
  EXPECT_THROW(read(huge), EScError);
  TBytes spki = BytesOfHex("30");
  TBytes body = BytesOfHex("3083");
  // Content of the inner SEQUENCE: 5 bytes of OID header (06 83 and three length bytes), the
  // 200000 OID bytes, and 2 for the NULL. All these lengths need three bytes, written high byte
  // first.
  const size_t algLen = 5 + huge.size() + 2;
  body.push_back(static_cast<uint8_t>(algLen >> 16));
  body.push_back(static_cast<uint8_t>(algLen >> 8));
  body.push_back(static_cast<uint8_t>(algLen));
  body.insert(body.end(), {0x06, 0x83, static_cast<uint8_t>(huge.size() >> 16), static_cast<uint8_t>(huge.size() >> 8),
                           static_cast<uint8_t>(huge.size())});
  body.insert(body.end(), huge.begin(), huge.end());
  // The NULL closes the algorithm; 03 01 00 is an empty BIT STRING standing where the key would
  // be.
  body.insert(body.end(), {0x05, 0x00, 0x03, 0x01, 0x00});
  spki.insert(spki.end(), {0x83, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                           static_cast<uint8_t>(body.size())});
  spki.insert(spki.end(), body.begin(), body.end());
  TASN1Codec r;
  // The lengths built above are all consistent, so framing is no reason to refuse. The result must
  // be a plain false, although ReadOid throws on the same bytes.
  EXPECT_FALSE(r.Parse(tDSASubjectPublicKeyInfo, spki));
}

TEST(ASN1Codec, Times) {
  // The decoded time is local; compare through the encoder, which converts back.
  const struct {
    const char* hex;
    int year;
  } cases[] = {{"170d3439313233313233353935395a", 2049}, {"170d3530303130313030303030305a", 1950}};
  // 49 and 50 are the two sides of the two-digit year rule: 49 is read as 2049, 50 as 1950.
  for (const auto& c : cases) {
    TASN1Codec r;
    ASSERT_TRUE(r.Parse(tInvalidityDate, BytesOfHex(c.hex)));
    const TDateTime t = r.GetElement(u"InvalidityDate")->GetAsTimestamp();
    uint16_t y, m, d;
    DecodeDate(t, y, m, d);
    // Local time can move the instant over New Year, for example 2049-12-31 23:59:59 UTC into
    // 2050, so a year either way is allowed. The exact check is the re-encoding below.
    EXPECT_NEAR(y, c.year, 1);
    TASN1Codec w;
    w.Init(tInvalidityDate);
    auto* choice = w.GetRootElement();
    choice->SelectChoice(u"");
    w.GetElement(u"InvalidityDate")->SetAsTimestamp(t);
    EXPECT_EQ(HexOf(w.Encode()), c.hex);
  }
  const struct {
    const char* hex;
    TScErrorCode code;
  } bad[] = {
      {"170b343931323331323335355a", seCannotConvert},            // 11 bytes
      {"170d3439313233313233353935395b", seWrongDataFormat},      // no Z
      {"170d3439313333313233353935395a", seWrongDataFormat},      // month 13
      {"170d3439303233303233353935395a", seWrongDataFormat},      // 30 February
      {"170d34393132333132333a3935395a", seWrongDataFormat},      // not a digit
      {"170d3439313233313234353935395a", seWrongDataFormat},      // hour 24
      {"180f32303439313233312b33353935395a", seWrongDataFormat},  // sign in a GeneralizedTime
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.hex);
    TASN1Codec r;
    // Parsing succeeds even for impossible dates; the content is checked only when the timestamp
    // is asked for. A wrong size gives seCannotConvert, and bad content of the right size gives
    // seWrongDataFormat.
    ASSERT_TRUE(r.Parse(tInvalidityDate, BytesOfHex(c.hex)));
    try {
      r.GetElement(u"InvalidityDate")->GetAsTimestamp();
      ADD_FAILURE();
    } catch (const EScError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
    }
  }
}

TEST(ASN1Codec, TextForms) {
  TASN1Codec r;
  ASSERT_TRUE(r.Parse(tOctetString, BytesOfHex("040201ab")));
  // Text depends on the type: an OCTET STRING gives lower-case pairs with spaces, an INTEGER
  // upper-case digits without them.
  EXPECT_EQ(r.GetRootElement()->GetAsString(), u"01 ab");
  ASSERT_TRUE(r.Parse(tDSAPublicValue, BytesOfHex("020201ab")));
  EXPECT_EQ(r.GetRootElement()->GetAsString(), u"01AB");
  TASN1Codec w;
  w.Init(tOctetString);
  // The setter accepts colons, spaces and either letter case between and within the pairs.
  w.GetRootElement()->SetAsString(u"01:AB cd");
  EXPECT_EQ(HexOf(w.Encode()), "040301abcd");
  // Strings of the name types through ANY.
  ASSERT_TRUE(r.Parse(tAttributeTypeAndValue, BytesOfHex("0603550403" "1e0400e9263a")));
  EXPECT_EQ(r.GetElement(u"AttrValue")->GetDataType(), dtBmpStr);
  EXPECT_EQ(r.GetElement(u"AttrValue")->GetAsString(), u"\u00e9\u263a");
  ASSERT_TRUE(r.Parse(tAttributeTypeAndValue, BytesOfHex("0603550403" "0c03c3a961")));
  EXPECT_EQ(r.GetElement(u"AttrValue")->GetAsString(), u"\u00e9a");
  ASSERT_TRUE(r.Parse(tAttributeTypeAndValue, BytesOfHex("0603550403" "1302e941")));
  EXPECT_EQ(r.GetElement(u"AttrValue")->GetAsString(), u"\u00e9A");
  ASSERT_TRUE(r.Parse(tAttributeTypeAndValue, BytesOfHex("0603550403" "a0020500")));
  EXPECT_EQ(r.GetElement(u"AttrValue")->GetDataType(), dtPrintableStr);  // a context tag
}

TEST(ASN1Codec, OptionalsChoicesAndBer) {
  TASN1Codec r;
  // SEQUENCE of indefinite length; INTEGER of indefinite length.
  ASSERT_TRUE(r.Parse(tDsaEcdsaSignature, BytesOfHex("3080020101020102" "0000")));
  EXPECT_EQ(r.GetElement(u"S")->GetAsInteger(), 2);
  // The length of an indefinite SEQUENCE counts its end marker: 6 bytes of members plus 2 zero
  // bytes.
  EXPECT_EQ(r.GetRootElement()->Length(), 8);
  EXPECT_FALSE(r.Parse(tDsaEcdsaSignature, BytesOfHex("30060280010100000201020000")));
  EXPECT_FALSE(r.Parse(tDsaEcdsaSignature, BytesOfHex("3080020101020102")));  // no end-of-contents
  // An absent optional CHOICE before another element (GeneralName list
  // inside the authority key identifier: only the serial number is there).
  ASSERT_TRUE(r.Parse(tAuthorityKeyIdentifier, BytesOfHex("3003820105")));
  EXPECT_TRUE(r.GetElement(u"KeyID")->GetIsEmpty());
  EXPECT_EQ(r.GetElement(u"SerialNumber")->GetAsInteger(), 5);
  // An absent untagged optional element followed by another.
  ASSERT_TRUE(r.Parse(tECParameters, BytesOfHex("06082a8648ce3d030107")));
  EXPECT_EQ(r.GetElement(u"Named")->GetAsOID(), u"1.2.840.10045.3.1.7");
  ASSERT_TRUE(r.Parse(tECParameters, BytesOfHex("0500")));
  EXPECT_EQ(r.GetRootElement()->ChoiceIndex(), 2);
  // The INTEGER announces one byte of content and the input ends there.
  EXPECT_FALSE(r.Parse(tECParameters, BytesOfHex("0201")));
  TASN1Codec w;
  w.Init(tECParameters);
  w.GetRootElement()->SelectChoice(u"ImplicitCA");
  EXPECT_EQ(HexOf(w.Encode()), "0500");
  // Explicit tag whose length disagrees with its content.
  EXPECT_FALSE(r.Parse(tRSASSAPSSParams, BytesOfHex("3007a20502012000ff")));
  ASSERT_TRUE(r.Parse(tRSASSAPSSParams, BytesOfHex("3005a203020120")));
  EXPECT_EQ(r.GetElement(u"SaltLength")->GetAsInteger(), 32);
  // An absent optional member reports itself empty.
  EXPECT_TRUE(r.GetElement(u"HashAlgorithm")->GetIsEmpty());
}

TEST(ASN1Codec, EncodeChoicesItemsAndFixedOids) {
  TASN1Codec w;
  w.Init(tGeneralNames);
  auto* list = w.GetElement(u"GeneralNames");
  // The items must exist before GetItem can return them; asking past the count throws, as the end
  // of this block shows.
  list->SetItemCount(2);
  // The alternative is selected before its value is set, because the selection decides which one
  // is encoded.
  list->GetItem(0)->FindElement(u"Name")->SelectChoice(u"DNSName");
  list->GetItem(0)->FindElement(u"DNSName")->SetAsString(u"a.example");
  auto* second = list->GetItem(1)->Member(0);
  second->SelectChoice(u"IPAddress");
  list->GetItem(1)->FindElement(u"IPAddress")->SetAsBytes(TBytes{127, 0, 0, 1});
  const TBytes der = w.Encode();
  // The list holds 11 bytes for the name and 6 for the address, 17 in all, hence 30 11.
  EXPECT_EQ(HexOf(der), "3011" "8209612e6578616d706c65" "87047f000001");
  TASN1Codec r;
  ASSERT_TRUE(r.Parse(tGeneralNames, der));
  auto* parsed = r.GetElement(u"GeneralNames");
  ASSERT_EQ(parsed->GetItemCount(), 2);
  EXPECT_EQ(parsed->GetItem(0)->FindElement(u"DNSName")->GetAsString(), u"a.example");
  // Reading the CHOICE element itself yields the content of the alternative that was parsed.
  EXPECT_EQ(parsed->GetItem(1)->FindElement(u"Name")->GetAsBytes(), (TBytes{127, 0, 0, 1}));
  EXPECT_THROW(parsed->GetItem(2), EScError);

  // A CHOICE left without a selection cannot be encoded once it holds data.
  w.Init(tGeneralNames);
  w.GetElement(u"GeneralNames")->SetItemCount(1);
  // Fills an alternative directly, without SelectChoice, so the encoder has data but no choice to
  // write.
  w.GetElement(u"GeneralNames")->GetItem(0)->Member(0)->Member(1)->SetAsString(u"x@y");
  EXPECT_THROW(w.Encode(), EScError);

  // A sequence holding only a fixed OID and NULL is written after Init.
  w.Init(tRSASubjectPublicKeyInfo);
  w.GetElement(u"PubMod")->SetAsInteger(0x11);
  w.GetElement(u"PubExp")->SetAsInteger(3);
  const TBytes spki = w.Encode();
  ASSERT_TRUE(r.Parse(tRSASubjectPublicKeyInfo, spki));
  EXPECT_EQ(r.GetElement(u"PubMod")->GetAsInteger(), 0x11);
  // The algorithm OID and NULL were never set here and come from the template. The BIT STRING
  // length 09 covers one unused-bits byte and the 8-byte SEQUENCE with both numbers.
  EXPECT_EQ(HexOf(spki), "301a300d06092a864886f70d010101050003090030060201110201" "03");
  EXPECT_FALSE(r.Parse(tDSASubjectPublicKeyInfo, spki));  // the fixed OID differs

  EXPECT_THROW(w.GetElement(u"PubMod")->SetDataType(dtInt), EScError);
  // With no template loaded, Encode throws but GetElement returns nullptr. Once a template is
  // loaded, an unknown name throws seLexemNotFound instead.
  TASN1Codec none;
  EXPECT_THROW(none.Encode(), EScError);
  EXPECT_EQ(none.GetElement(u"x"), nullptr);
}

TEST(ASN1Codec, LookupOrder) {
  TASN1Codec c;
  c.Init(tCertificate);
  // The first "Algorithm" in depth-first order is the one inside "Signature".
  auto* sig = c.GetElement(u"Signature");
  // Compares pointers, so both searches must end at the very same node; an equal element elsewhere
  // in the certificate would not do.
  EXPECT_EQ(c.GetElement(u"Algorithm"), sig->FindElement(u"Algorithm"));
  // Names match without regard to case, both from the codec and from a single element.
  EXPECT_EQ(c.GetElement(u"algorithm"), sig->FindElement(u"ALGORITHM"));
}

}  // namespace
}  // namespace jvo
