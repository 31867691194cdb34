// Collations: code pages by sort order and LCID, the UTF-8 flag, the client
// collation from the locale, and character data decoded through them.
#include <gtest/gtest.h>

#include "zud/collations.h"
#include "zud/zud_params.h"
#include "zud/zud_data_types.h"
#include "zud/zud_values.h"

namespace jvo {
namespace {

// Tests how a five-byte collation selects a code page, and what that choice does to text read and
// written. Coll builds the collation from an LCID, flag bits, a version and a sort id. The tests
// feed such values first to the lookups, then to the encoding and decoding calls that rely on
// them. Others pin the constant tables behind the lookups by entry counts and sample values, and
// check the collation derived from a locale name. The tests share no state, so their order does
// not matter.
TTDSCollation Coll(uint32_t lcid, uint8_t flagsByte2, uint8_t byte3, uint8_t sortId) {
  TTDSCollation c;
  // Little-endian layout: bytes 0 and 1 take LCID bits 0-15. Byte 2 holds LCID bits 16-19 in its
  // low half and flags in its high half, so flagsByte2 must leave its low four bits clear or it
  // would corrupt the LCID. Example: Coll(0x20804, 0xD0, 0x10, 0) gives 04 08 D2 10 00.
  c.Bytes = {static_cast<uint8_t>(lcid), static_cast<uint8_t>(lcid >> 8),
             static_cast<uint8_t>(((lcid >> 16) & 0x0F) | flagsByte2), byte3, sortId};
  return c;
}

// Each rule outranks the next. LCID 0x0419 alone gives 1251, sort id 52 turns that into 1252, and
// the UTF-8 bit yields 65001 even with sort id 52 present. A sort id of 0 leaves the decision to
// the LCID.
TEST(ZudCollation, CodePageFollowsUtf8FlagThenSortIdThenLcid) {
  struct Case {
    TTDSCollation c;
    uint32_t codePage;
  } cases[] = {
      {Coll(0x0419, 0xD0, 0, 52), 1252},     // sort order wins over a Cyrillic LCID
      {Coll(0x0409, 0xD0, 0, 0), 1252},
      {Coll(0x0419, 0xD0, 0, 0), 1251},
      {Coll(0x0411, 0xD0, 0, 0), 932},
      {Coll(0x10804, 0xD0, 0, 0), 936},     // LCID bits 16-19 take no part
      {Coll(0x0439, 0xD0, 0, 0), 0},        // Hindi: no ANSI code page
      {Coll(0x0409, 0xD0, 0, 192), 932},
      {Coll(0x0409, 0xD0, 0, 106), 1251},
      {Coll(0x0409, 0xD0, 0, 30), 437},
      {Coll(0x0409, 0xD0, 0x04, 0), 65001},  // UTF-8 flag (bit 26)
      {Coll(0x0419, 0xD0, 0x24, 52), 65001},
  };
  for (const auto& c : cases) {
    // The cast makes the sort id print as a number; a bare byte would be streamed as a character.
    SCOPED_TRACE(testing::Message() << std::hex << c.c.LCID() << " sort " << std::dec << int(c.c.SortId()));
    EXPECT_EQ(CollationCodePage(c.c), c.codePage);
  }
  // ConnectionCodePage differs from CollationCodePage in one respect: where the latter reports 0,
  // as for 0x0439, it falls back to 1252. A known page is kept, so sort id 104 still gives 1251.
  EXPECT_EQ(ConnectionCodePage(Coll(0x0439, 0xD0, 0, 0)), 1252u);
  EXPECT_EQ(ConnectionCodePage(Coll(0x0409, 0xD0, 0, 104)), 1251u);
  // Null tells the caller that no conversion exists, which it must handle before using the
  // encoding.
  EXPECT_EQ(GetCollationEncoding(Coll(0x0439, 0, 0, 0)), nullptr);  // never the process's page
  EXPECT_EQ(GetCollationEncoding(Coll(0x0409, 0, 0x04, 0)), Encoding::UTF8());

  // Bytes are 19 04 D1 35 07. Flags joins the high half of byte 2 (0xD) with the low half of byte
  // 3 (0x5) moved up four bits, giving 0x5D. Version is the high half of byte 3, 3. The extra LCID
  // bit in 0xD1 must not leak into the flags.
  const TTDSCollation c = Coll(0x10419, 0xD0, 0x35, 7);
  EXPECT_EQ(c.LCID(), 0x10419u);
  EXPECT_EQ(c.Flags(), 0x5D);  // ignore case, kana, width; binary; UTF-8
  EXPECT_EQ(c.Version(), 3);
  EXPECT_TRUE(c.IsUtf8());
}

TEST(ZudCollation, LcidTableHoldsEveryListedLocale) {
  int entries = 0;
  // Adds 1 for each LCID with a nonzero page. The counter is wider than 16 bits on purpose: a
  // uint16_t would wrap to 0 and the loop would never end.
  for (uint32_t lcid = 0; lcid < 65536; ++lcid) entries += LcidToCodePage(lcid) != 0;
  EXPECT_EQ(entries, 302);
  EXPECT_EQ(LcidToCodePage(0x09FF), 1256);
  EXPECT_EQ(LcidToCodePage(0x7C5F), 1252);
  EXPECT_EQ(LcidToCodePage(0x042A), 1258);
  // The table is indexed directly by sort id, with 0 for an id that has no page. Entry 0 must stay
  // 0, because sort id 0 means that the LCID decides.
  EXPECT_EQ(SortIdToCodePage[0], 0);
  EXPECT_EQ(SortIdToCodePage[61], 850);
  EXPECT_EQ(SortIdToCodePage[217], 1252);
  EXPECT_EQ(SortIdToCodePage[207], 0);
}

// Every Windows collation family SQL Server lists (sys.fn_helpcollations)
// with its LCID and the code page COLLATIONPROPERTY(name, 'CodePage')
// gives; 0: a family for Unicode data only.
TEST(ZudCollation, EveryServerCollationFamilyHasItsCodePage) {
  // Family only labels failures; the lookup sees just the LCID. Several families share a language
  // and differ in bits 16-19, such as 0x0804 and 0x20804, and must still get the same page.
  const struct {
    const char* Family;
    uint32_t Lcid;
    uint32_t CodePage;
  } families[] = {
      {"Albanian", 0x041C, 1250},          {"Arabic", 0x0401, 1256},
      {"Assamese_100", 0x044D, 0},         {"Azeri_Cyrillic_100", 0x082C, 1251},
      {"Azeri_Latin_100", 0x042C, 1254},   {"Bashkir_100", 0x046D, 1251},
      {"Bengali_100", 0x0445, 0},          {"Bosnian_Cyrillic_100", 0x201A, 1251},
      {"Bosnian_Latin_100", 0x141A, 1250}, {"Breton_100", 0x047E, 1252},
      {"Chinese_Hong_Kong_Stroke_90", 0x0C04, 950},
      {"Chinese_PRC", 0x0804, 936},        {"Chinese_PRC_Stroke", 0x20804, 936},
      {"Chinese_Simplified_Pinyin_100", 0x0804, 936},
      {"Chinese_Simplified_Stroke_Order_100", 0x20804, 936},
      {"Chinese_Taiwan_Bopomofo", 0x30404, 950},
      {"Chinese_Taiwan_Stroke", 0x0404, 950},
      {"Chinese_Traditional_Pinyin_100", 0x0404, 950},
      {"Chinese_Traditional_Stroke_Order_100", 0x20404, 950},
      {"Corsican_100", 0x0483, 1252},      {"Croatian", 0x041A, 1250},
      {"Cyrillic_General", 0x0419, 1251},  {"Czech", 0x0405, 1250},
      {"Danish_Greenlandic_100", 0x046F, 1252},
      {"Danish_Norwegian", 0x0406, 1252},  {"Dari_100", 0x048C, 1256},
      {"Divehi_90", 0x0465, 0},            {"Estonian", 0x0425, 1257},
      {"Finnish_Swedish", 0x040B, 1252},   {"French", 0x040C, 1252},
      {"Frisian_100", 0x0462, 1252},       {"Georgian_Modern_Sort", 0x10437, 1252},
      {"German_PhoneBook", 0x10407, 1252}, {"Greek", 0x0408, 1253},
      {"Hebrew", 0x040D, 1255},            {"Hindi", 0x0439, 0},
      {"Hungarian", 0x040E, 1250},         {"Hungarian_Technical", 0x1040E, 1250},
      {"Icelandic", 0x040F, 1252},         {"Indic_General_90", 0x0439, 0},
      {"Japanese", 0x0411, 932},           {"Japanese_Bushu_Kakusu_100", 0x40411, 932},
      {"Japanese_Unicode", 0x10411, 932},  {"Japanese_XJIS_140", 0x0411, 932},
      {"Kazakh_90", 0x043F, 1251},         {"Khmer_100", 0x0453, 0},
      {"Korean_Wansung", 0x0412, 949},     {"Lao_100", 0x0454, 0},
      {"Latin1_General", 0x0409, 1252},    {"Latvian", 0x0426, 1257},
      {"Lithuanian", 0x0427, 1257},        {"Macedonian_FYROM_90", 0x042F, 1251},
      {"Maltese_100", 0x043A, 0},          {"Maori_100", 0x0481, 0},
      {"Mapudungan_100", 0x047A, 1252},    {"Modern_Spanish", 0x0C0A, 1252},
      {"Mohawk_100", 0x047C, 1252},        {"Nepali_100", 0x0461, 0},
      {"Norwegian_100", 0x0414, 1252},     {"Pashto_100", 0x0463, 0},
      {"Persian_100", 0x0429, 1256},       {"Polish", 0x0415, 1250},
      {"Romanian", 0x0418, 1250},          {"Romansh_100", 0x0417, 1252},
      {"Sami_Norway_100", 0x043B, 1252},   {"Sami_Sweden_Finland_100", 0x083B, 1252},
      {"Serbian_Cyrillic_100", 0x0C1A, 1251},
      {"Serbian_Latin_100", 0x081A, 1250}, {"Slovak", 0x041B, 1250},
      {"Slovenian", 0x0424, 1250},         {"Syriac_90", 0x045A, 0},
      {"Tamazight_100", 0x085F, 1252},     {"Tatar_90", 0x0444, 1251},
      {"Thai", 0x041E, 874},               {"Tibetan_100", 0x0451, 0},
      {"Traditional_Spanish", 0x040A, 1252},
      {"Turkish", 0x041F, 1254},           {"Turkmen_100", 0x0442, 1250},
      {"Uighur_100", 0x0480, 1256},        {"Ukrainian", 0x0422, 1251},
      {"Upper_Sorbian_100", 0x042E, 1252}, {"Urdu_100", 0x0420, 1256},
      {"Uzbek_Latin_90", 0x0443, 1254},    {"Vietnamese", 0x042A, 1258},
      {"Welsh_100", 0x0452, 1252},         {"Yakut_100", 0x0485, 1251},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.Family);
    // Sort id 0 and a byte 3 of 0x10 (version 1, UTF-8 bit clear) force the lookup through the
    // LCID, the only path this table is about.
    const TTDSCollation c = Coll(f.Lcid, 0xD0, 0x10, 0);
    EXPECT_EQ(CollationCodePage(c), f.CodePage);
    // A page the driver names is one it converts; none is the process's.
    const Encoding* e = GetCollationEncoding(c);
    if (f.CodePage == 0) {
      EXPECT_EQ(e, nullptr);
    } else {
      // The cast checks the kind of encoding as well as its presence, since only ANSIEncoding
      // exposes a page number here. The assertion must precede the dereference; when it fails it
      // leaves the whole test, so later families go unchecked.
      const auto* ansi = dynamic_cast<const ANSIEncoding*>(e);
      ASSERT_NE(ansi, nullptr);
      EXPECT_EQ(ansi->CodePage(), f.CodePage);
    }
  }
}

// Text of a collation without a code page: ASCII passes both ways, any other
// text fails with the collation named when read or written as 8-bit text,
// and a parameter's text goes as Unicode.
TEST(ZudCollation, TextOfACollationWithoutCodePageIsNeverTheProcesssPage) {
  const TTDSTypeDesc& varchar = Tds7TypeTable()[TDS_BIGVARCHRTYPE];
  const TTDSCollation none = Coll(0x0439, 0xD0, 0x10, 0);
  const uint8_t ascii[] = {'a', 'b', '1'};
  // The arguments after the bytes are their count and whether to convert characters. Conversion is
  // on, so this shows that ASCII needs no code page.
  EXPECT_EQ(CharDataToVariant(varchar, none, ascii, 3, true).AsAnsiString(), "ab1");
  const uint8_t high[] = {'a', 0xE9};
  try {
    CharDataToVariant(varchar, none, high, 2, true);
    // Byte 0xE9 is outside ASCII and has no meaning without a code page, so the call must throw.
    // ADD_FAILURE records a missing exception but lets the checks below run.
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(u"LCID 0x0439"), String::npos) << e.what();
    EXPECT_NE(e.Message().find(u"no code page"), String::npos) << e.what();
  }
  EXPECT_EQ(EncodeAnsiText("ab1", none), (TBytes{'a', 'b', '1'}));
  // EncodeAnsiText takes UTF-8, so C3 A9 is one character, U+00E9. It throws instead of
  // substituting a replacement character, which would lose data silently.
  EXPECT_THROW(EncodeAnsiText("caf\xC3\xA9", none), Exception);
  // CodePageHoldsText answers in advance, without throwing, whether the 8-bit encoding would
  // succeed; its results here match the two EncodeAnsiText calls above.
  EXPECT_TRUE(CodePageHoldsText("plain", none));
  EXPECT_FALSE(CodePageHoldsText("caf\xC3\xA9", none));
  // Kazakh: Cyrillic in code page 1251, whatever the process's locale.
  const TTDSCollation kazakh = Coll(0x043F, 0xD0, 0x10, 0);
  // U+043F and U+0440 take two bytes each in UTF-8 and one each in 1251: EF and F0.
  EXPECT_EQ(EncodeAnsiText("\xD0\xBF\xD1\x80", kazakh), (TBytes{0xEF, 0xF0}));
  // Having a code page is not enough: 1251 has no U+00E9, so the text does not fit.
  EXPECT_FALSE(CodePageHoldsText("caf\xC3\xA9", kazakh));
}

// The language part of the name picks the LCID and letter case is ignored: "ja_JP" gives 0x0411,
// stored as 11 04. An unset, "C", "POSIX" or unrecognised name falls back to 0x0409. Byte 2 is
// 0xD0 throughout and the sort id 0, so the code page of a client collation follows from its LCID.
TEST(ZudCollation, ClientCollationFromLocaleName) {
  struct Case {
    const char* locale;
    std::array<uint8_t, 5> bytes;
  } cases[] = {
      {"ru_RU.UTF-8", {0x19, 0x04, 0xD0, 0, 0}}, {nullptr, {0x09, 0x04, 0xD0, 0, 0}},
      {"C", {0x09, 0x04, 0xD0, 0, 0}},           {"POSIX", {0x09, 0x04, 0xD0, 0, 0}},
      {"DE_de", {0x07, 0x04, 0xD0, 0, 0}},       {"ja_JP", {0x11, 0x04, 0xD0, 0, 0}},
      {"", {0x09, 0x04, 0xD0, 0, 0}},            {"\xC3\xA9t", {0x09, 0x04, 0xD0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale ? c.locale : "(unset)");
    EXPECT_EQ(MakeClientCollation(c.locale).Bytes, c.bytes);
  }
  EXPECT_EQ(LanguageTagLcids().Count(), 113);
  struct Tag {
    const char16_t* tag;
    int32_t lcid;
  } tags[] = {{u"ar", 0x0401}, {u"zh", 0x0404}, {u"en", 0x0409}, {u"nb", 0x0414}, {u"hr", 0x041A}, {u"tn", 0x0432},
              {u"hsb", 0x042E}, {u"quz", 0x046B}, {u"ii", 0x0478}, {u"fil", 0x0464}, {u"prs", 0x048C}, {u"gd", 0x0491}};
  for (const auto& t : tags) {
    // Reset for each tag, so that a failed lookup cannot pass on the value left by the previous
    // one.
    int32_t v = 0;
    EXPECT_TRUE(LanguageTagLcids().TryGetValue(t.tag, v));
    EXPECT_EQ(v, t.lcid);
  }
  // Keys are reachable by position, 0 to Count() - 1, so these two pin both ends of the table and,
  // with the count, reveal an entry added or lost.
  EXPECT_EQ(LanguageTagLcids().GetKey(0), u"ar");
  EXPECT_EQ(LanguageTagLcids().GetKey(112), u"gd");
}

// The table is indexed by the variant's type number, and 0 marks a type with no parameter type, as
// at 14. The total of 16 catches a mapping added or dropped outside the five sampled entries.
TEST(ZudCollation, VariantTypeMap) {
  EXPECT_EQ(VariantTypeToTdsParamType[256], TDS_BIGVARCHRTYPE);
  EXPECT_EQ(VariantTypeToTdsParamType[258], TDS_NVARCHARTYPE);
  EXPECT_EQ(VariantTypeToTdsParamType[6], TDS_FLT8TYPE);
  EXPECT_EQ(VariantTypeToTdsParamType[14], 0);
  EXPECT_EQ(VariantTypeToTdsParamType[17], TDS_INT1TYPE);
  int mapped = 0;
  for (uint8_t t : VariantTypeToTdsParamType) mapped += t != 0;
  EXPECT_EQ(mapped, 16);
}

TEST(ZudCollation, CharacterDataDecodesInTheCollationsCodePage) {
  const TTDSTypeDesc& varchar = Tds7TypeTable()[TDS_BIGVARCHRTYPE];
  const TTDSTypeDesc& nvarchar = Tds7TypeTable()[TDS_NVARCHARTYPE];
  // Bytes 82 and 9B occur under sort ids 30 and 40: 82 is U+00E9 in both pages, but 9B is U+00A2
  // in 437 and U+00F8 in 850, so a mix-up of the two shows. The literal before "A" is split
  // because A is a hex digit and would otherwise extend the escape.
  struct Case {
    TTDSCollation c;
    std::vector<uint8_t> bytes;
    const char* utf8;
  } cases[] = {
      {Coll(0x0419, 0xD0, 0, 0), {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {Coll(0x0409, 0xD0, 0, 52), {0x43, 0x61, 0x66, 0xE9, 0x80}, "Caf\xC3\xA9\xE2\x82\xAC"},
      {Coll(0x0411, 0xD0, 0, 0), {0x93, 0xFA, 0x96, 0x7B}, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {Coll(0x0409, 0xD0, 0x04, 0), {0xE6, 0x97, 0xA5, 0x41}, "\xE6\x97\xA5" "A"},
      {Coll(0x0419, 0xD0, 0, 0), {}, ""},
      // SQL_Latin1_General_CP437_* and CP850_*: the DOS code pages.
      {Coll(0x0409, 0xD0, 0, 30), {0x82, 0x9B, 0xE1}, "\xC3\xA9\xC2\xA2\xC3\x9F"},
      {Coll(0x0409, 0xD0, 0, 40), {0x82, 0x9B, 0xD5}, "\xC3\xA9\xC3\xB8\xC4\xB1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    // The empty case passes size 0 with a pointer that may be null. It must still yield an empty
    // string variant, which the type check below confirms.
    const Variant v = CharDataToVariant(varchar, c.c, c.bytes.data(), c.bytes.size(), true);
    EXPECT_EQ(v.VType(), varString);
    EXPECT_EQ(v.AsAnsiString(), c.utf8);
  }
  // Without character conversion the bytes stay as they are.
  const uint8_t raw[] = {0xCF, 0xF0};
  // With conversion off the collation's 1251 is ignored; converted, these two bytes would come
  // back as four bytes of UTF-8.
  EXPECT_EQ(CharDataToVariant(varchar, Coll(0x0419, 0, 0, 0), raw, 2, false).AsAnsiString(), "\xCF\xF0");
  // UTF-16 data: size / 2 units, an odd last byte dropped.
  const uint8_t wide[] = {0x1F, 0x04, 0x41, 0x00, 0x7F};
  // Five bytes make 5 / 2 = 2 little-endian units, 0x041F and 0x0041. The Cyrillic letter survives
  // a Latin collation because UTF-16 data does not go through its code page.
  const Variant w = CharDataToVariant(nvarchar, Coll(0x0409, 0, 0, 0), wide, 5, true);
  EXPECT_EQ(w.VType(), varUString);
  EXPECT_EQ(w.AsString(), u"\u041FA");
}

}  // namespace
}  // namespace jvo
