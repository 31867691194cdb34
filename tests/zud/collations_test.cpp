// Collations: code pages by sort order and LCID, the UTF-8 flag, the client
// collation from the locale, and character data decoded through them.
#include <gtest/gtest.h>

#include "zud/collations.h"
#include "zud/zud_data_types.h"
#include "zud/zud_values.h"

namespace jvo {
namespace {

TTDSCollation Coll(uint32_t lcid, uint8_t flagsByte2, uint8_t byte3, uint8_t sortId) {
  TTDSCollation c;
  c.Bytes = {static_cast<uint8_t>(lcid), static_cast<uint8_t>(lcid >> 8),
             static_cast<uint8_t>(((lcid >> 16) & 0x0F) | flagsByte2), byte3, sortId};
  return c;
}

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
    SCOPED_TRACE(testing::Message() << std::hex << c.c.LCID() << " sort " << std::dec << int(c.c.SortId()));
    EXPECT_EQ(CollationCodePage(c.c), c.codePage);
  }
  EXPECT_EQ(ConnectionCodePage(Coll(0x0439, 0xD0, 0, 0)), 1252u);
  EXPECT_EQ(ConnectionCodePage(Coll(0x0409, 0xD0, 0, 104)), 1251u);
  EXPECT_EQ(GetCollationEncoding(Coll(0x0439, 0, 0, 0)), Encoding::Default());
  EXPECT_EQ(GetCollationEncoding(Coll(0x0409, 0, 0x04, 0)), Encoding::UTF8());

  const TTDSCollation c = Coll(0x10419, 0xD0, 0x35, 7);
  EXPECT_EQ(c.LCID(), 0x10419u);
  EXPECT_EQ(c.Flags(), 0x5D);  // ignore case, kana, width; binary; UTF-8
  EXPECT_EQ(c.Version(), 3);
  EXPECT_TRUE(c.IsUtf8());
}

TEST(ZudCollation, LcidTableHoldsEveryListedLocale) {
  int entries = 0;
  for (uint32_t lcid = 0; lcid < 65536; ++lcid) entries += LcidToCodePage(lcid) != 0;
  EXPECT_EQ(entries, 298);
  EXPECT_EQ(LcidToCodePage(0x09FF), 1256);
  EXPECT_EQ(LcidToCodePage(0x7C5F), 1252);
  EXPECT_EQ(LcidToCodePage(0x042A), 1258);
  EXPECT_EQ(SortIdToCodePage[0], 0);
  EXPECT_EQ(SortIdToCodePage[61], 850);
  EXPECT_EQ(SortIdToCodePage[217], 1252);
  EXPECT_EQ(SortIdToCodePage[207], 0);
}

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
    int32_t v = 0;
    EXPECT_TRUE(LanguageTagLcids().TryGetValue(t.tag, v));
    EXPECT_EQ(v, t.lcid);
  }
  EXPECT_EQ(LanguageTagLcids().GetKey(0), u"ar");
  EXPECT_EQ(LanguageTagLcids().GetKey(112), u"gd");
}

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
    const Variant v = CharDataToVariant(varchar, c.c, c.bytes.data(), c.bytes.size(), true);
    EXPECT_EQ(v.VType(), varString);
    EXPECT_EQ(v.AsAnsiString(), c.utf8);
  }
  // Without character conversion the bytes stay as they are.
  const uint8_t raw[] = {0xCF, 0xF0};
  EXPECT_EQ(CharDataToVariant(varchar, Coll(0x0419, 0, 0, 0), raw, 2, false).AsAnsiString(), "\xCF\xF0");
  // UTF-16 data: size / 2 units, an odd last byte dropped.
  const uint8_t wide[] = {0x1F, 0x04, 0x41, 0x00, 0x7F};
  const Variant w = CharDataToVariant(nvarchar, Coll(0x0409, 0, 0, 0), wide, 5, true);
  EXPECT_EQ(w.VType(), varUString);
  EXPECT_EQ(w.AsString(), u"\u041FA");
}

}  // namespace
}  // namespace jvo
