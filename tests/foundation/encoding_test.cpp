#include "foundation/encoding.h"

#include <gtest/gtest.h>

#include "foundation/code_page.h"

namespace jvo {
namespace {

TBytes B(std::initializer_list<int> v) {
  TBytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

const ANSIEncoding* AnsiFor(uint32_t cp) { return static_cast<const ANSIEncoding*>(Encoding::GetEncoding(cp)); }

TEST(Encoding, SharedInstancesAndGetEncoding) {
  EXPECT_EQ(Encoding::ASCII(), Encoding::Default());
  EXPECT_EQ(Encoding::ANSI(), Encoding::Default());
  EXPECT_EQ(Encoding::GetEncoding(1200), Encoding::Unicode());
  EXPECT_EQ(Encoding::GetEncoding(1201), Encoding::BigEndianUnicode());
  EXPECT_EQ(Encoding::GetEncoding(65001), Encoding::UTF8());
  EXPECT_EQ(Encoding::GetEncoding(0), Encoding::Default());
  EXPECT_EQ(Encoding::GetEncoding(12345), Encoding::Default());
  // The process code page's instance is Default itself, so that callers
  // comparing instances see no conversion to do.
  EXPECT_EQ(Encoding::GetEncoding(GetACP()), Encoding::Default());
  // Other Windows code pages get their own shared instance.
  for (uint32_t cp : {874u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u, 1258u, 932u, 936u, 949u, 950u}) {
    SCOPED_TRACE(cp);
    EXPECT_EQ(AnsiFor(cp)->CodePage(), cp);
    EXPECT_EQ(Encoding::GetEncoding(cp), Encoding::GetEncoding(cp));
  }
  EXPECT_EQ(Encoding::Default()->GetMaxByteCount(10), 10);
  EXPECT_EQ(AnsiFor(932)->GetMaxByteCount(10), 10);
  EXPECT_EQ(Encoding::Unicode()->GetMaxByteCount(10), 20);
  EXPECT_EQ(Encoding::Unicode()->GetMaxCharCount(11), 5);
  EXPECT_EQ(Encoding::UTF8()->GetMaxByteCount(10), 30);
  EXPECT_EQ(Encoding::UTF8()->GetMaxCharCount(10), 10);
}

TEST(Encoding, CodePageOfLocale) {
  const struct {
    const char* locale;
    uint32_t cp;
  } cases[] = {
      {"", 1252},           {"C", 1252},          {"POSIX", 1252},       {"C.UTF-8", 1252},
      {"en_US.UTF-8", 1252}, {"de_DE@euro", 1252}, {"hi_IN", 1252},       {"pl_PL.UTF-8", 1250},
      {"ru_RU.KOI8-R", 1251}, {"sr_RS", 1251},      {"sr_RS@latin", 1250}, {"el_GR", 1253},
      {"tr_TR", 1254},      {"he_IL", 1255},      {"ar_EG.UTF-8", 1256}, {"lt_LT", 1257},
      {"vi_VN", 1258},      {"th_TH", 874},       {"ja_JP.eucJP", 932},  {"zh_CN.GB18030", 936},
      {"zh_SG", 936},       {"zh_TW.UTF-8", 950}, {"zh_HK", 950},        {"ko_KR.UTF-8", 949},
      {"japanese", 1252},   {"_RU", 1252},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(CodePageOfLocale(c.locale), c.cp);
  }
  EXPECT_TRUE(IsSupportedCodePage(GetACP()));
}

TEST(Encoding, Utf8EncodingPassesEightBitStringsThrough) {
  const std::string s = "caf\xc3\xa9 \xff";  // not even checked for well-formedness
  EXPECT_EQ(Encoding::UTF8()->GetBytes(s), TBytes(s.begin(), s.end()));
  EXPECT_EQ(Encoding::UTF8()->GetBytes(StringView(u"A\u20ac")), B({0x41, 0xE2, 0x82, 0xAC}));
  EXPECT_EQ(Encoding::UTF8()->GetAnsiString(TBytes(s.begin(), s.end())), s);
  EXPECT_EQ(Encoding::UTF8()->GetString(B({0x41, 0xE2, 0x82, 0xAC, 0x42}), 1, 3), u"\u20ac");
}

TEST(Encoding, Utf8GetBytesIntoArrayClipsTheRangeAndChecksTheDestination) {
  TBytes four(4, 0);
  try {
    Encoding::UTF8()->GetBytes(StringView(u"abc"), 1, 3, four, 2);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid buffer length");
    EXPECT_STREQ(e.ClassName(), "Exception");
  }
  EXPECT_EQ(four, TBytes(4, 0));
  // Range clipped to the text: units 2..3 ("bc") though 10 were asked for.
  EXPECT_EQ(Encoding::UTF8()->GetBytes(StringView(u"abc"), 2, 10, four, 1), 2);
  EXPECT_EQ(four, B({0, 'b', 'c', 0}));
}

TEST(Encoding, UnicodeEncodings) {
  EXPECT_EQ(Encoding::Unicode()->GetWideString(B({0x41, 0x00, 0x42})), u"A");  // odd byte dropped
  EXPECT_EQ(Encoding::Unicode()->GetBytes(StringView(u"AB")), B({0x41, 0, 0x42, 0}));
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetBytes(StringView(u"AB")), B({0, 0x41, 0, 0x42}));
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetBytes(std::string("AB")), B({0, 0x41, 0, 0x42}));
  // Everything after an embedded zero unit becomes zero units.
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetWideString(B({0, 0x41, 0, 0, 0, 0x42})), String(u"A\0\0", 3));
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetString(B({0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00})), u"\u20ac\U0001F600");
  // Unpaired surrogates pass through the UTF-16 encodings unchanged.
  const String lone(1, char16_t(0xDC01));
  EXPECT_EQ(Encoding::Unicode()->GetString(Encoding::Unicode()->GetBytes(lone)), lone);
  // The 8-bit forms decode UTF-8 first.
  EXPECT_EQ(Encoding::Unicode()->GetBytes(std::string("\xe2\x82\xac")), B({0xAC, 0x20}));
  EXPECT_EQ(Encoding::Unicode()->GetAnsiString(B({0xAC, 0x20})), "\xe2\x82\xac");
  TBytes out(6, 0xEE);
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetBytes(StringView(u"xABy"), 2, 2, out, 1), 4);
  EXPECT_EQ(out, B({0xEE, 0, 0x41, 0, 0x42, 0xEE}));
}

TEST(Encoding, RangesOutsideTheDataRaiseAndWriteNothing) {
  const TBytes data = B({0x41, 0, 0x42, 0});
  for (const Encoding* e : {Encoding::Default(), Encoding::Unicode(), Encoding::BigEndianUnicode(), Encoding::UTF8()}) {
    EXPECT_THROW(e->GetWideString(data, 3, 2), EEncodingError);
    EXPECT_THROW(e->GetWideString(data, -1, 2), EEncodingError);
    EXPECT_THROW(e->GetWideString(data, 0, -1), EEncodingError);
    EXPECT_THROW(e->GetAnsiString(data, 5, 1), EEncodingError);
    EXPECT_EQ(e->GetWideString(data, 4, 0), u"");
  }
  TBytes small(3, 7);
  for (const Encoding* e : {Encoding::Default(), Encoding::Unicode(), Encoding::BigEndianUnicode()}) {
    EXPECT_THROW(e->GetBytes(StringView(u"abcd"), 1, 2, small, 2), EEncodingError);  // too short
    EXPECT_THROW(e->GetBytes(StringView(u"abcd"), 0, 1, small, 0), EEncodingError);  // index from 1
    EXPECT_THROW(e->GetBytes(StringView(u"abcd"), 4, 2, small, 0), EEncodingError);  // beyond the text
    EXPECT_THROW(e->GetBytes(StringView(u"a"), 1, 1, small, 4), EEncodingError);
    EXPECT_EQ(small, TBytes(3, 7));
  }
  EXPECT_THROW(Encoding::UTF8()->GetBytes(std::string("abc"), 2, 5, small, 0), EEncodingError);
}

TEST(Encoding, ConvertCopiesForTheSameEncodingAndTranscodesOtherwise) {
  const TBytes data = B({1, 2, 3, 4, 5});
  EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::UTF8(), data, 1, 3), B({2, 3, 4}));
  EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::UTF8(), data, 3, 10), B({4, 5}));  // clipped
  EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::Unicode(), B({0xE2, 0x82, 0xAC})), B({0xAC, 0x20}));
  EXPECT_EQ(Encoding::Convert(Encoding::BigEndianUnicode(), Encoding::UTF8(), B({0, 0x41})), B({0x41}));
  EXPECT_TRUE(Encoding::Convert(Encoding::UTF8(), Encoding::Unicode(), TBytes()).empty());
  EXPECT_EQ(Encoding::Convert(AnsiFor(1251), AnsiFor(1252), B({0xC0, 0x41})), B({'?', 0x41}));
}

TEST(Encoding, AnsiEncodingsConvertThroughTheirCodePage) {
  // Single-byte tables.
  EXPECT_EQ(AnsiFor(1252)->GetString(B({0x80, 0xE9, 0x81})), u"\u20ac\u00e9\ufffd");
  EXPECT_EQ(AnsiFor(1251)->GetString(B({0xC0, 0xFF})), u"\u0410\u044f");
  EXPECT_EQ(AnsiFor(1252)->GetBytes(StringView(u"\u20ac\u00e9\u0410\U0001F600x")), B({0x80, 0xE9, '?', '?', 'x'}));
  EXPECT_EQ(AnsiFor(1252)->GetBytes(std::string("\xe2\x82\xac")), B({0x80}));
  EXPECT_EQ(AnsiFor(1252)->GetAnsiString(B({0x80})), "\xe2\x82\xac");
  // Double-byte code pages.
  EXPECT_EQ(AnsiFor(932)->GetString(B({0x82, 0xA0, 0x41, 0x5C})), u"\u3042A\\");
  EXPECT_EQ(AnsiFor(932)->GetBytes(StringView(u"\u3042")), B({0x82, 0xA0}));
  EXPECT_EQ(AnsiFor(936)->GetString(B({0xC4, 0xE3, 0x80})), u"\u4f60\u20ac");
  EXPECT_EQ(AnsiFor(949)->GetString(B({0xB0, 0xA1})), u"\uac00");
  EXPECT_EQ(AnsiFor(950)->GetString(B({0xA4, 0x40})), u"\u4e00");
  // Undefined sequences, a cut lead byte, characters outside the code page.
  EXPECT_EQ(AnsiFor(932)->GetString(B({0x41, 0x82})), u"A\ufffd");
  EXPECT_EQ(AnsiFor(932)->GetString(B({0x82, 0x20})), u"\ufffd ");
  EXPECT_EQ(AnsiFor(932)->GetBytes(StringView(u"a\u0410\U0001F600b")), B({'a', 0x84, 0x40, '?', 'b'}));
  EXPECT_EQ(AnsiFor(936)->GetBytes(String{u'a', char16_t(0xD800), u'b'}), B({'a', '?', 'b'}));
  // The single bytes of 932 that Windows defines beyond the JIS tables.
  EXPECT_EQ(AnsiFor(932)->GetString(B({0x80, 0xA0, 0xFD, 0xFE, 0xFF})), u"\u0080\uf8f0\uf8f1\uf8f2\uf8f3");
  EXPECT_EQ(AnsiFor(932)->GetBytes(StringView(u"\u0080\uf8f0\uf8f3")), B({0x80, 0xA0, 0xFF}));
  // charIndex/charCount of the 8-bit form count UTF-16 units of the text.
  TBytes out(4, 0);
  EXPECT_EQ(AnsiFor(1252)->GetBytes(std::string("a\xe2\x82\xac" "b"), 2, 2, out, 1), 2);
  EXPECT_EQ(out, B({0, 0x80, 'b', 0}));
  EXPECT_EQ(AnsiFor(1252)->GetBytes(std::string("abc"), 1, 0, out, 9), 0);  // count < 1: nothing checked
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

// Utf8ToCodePage gives the bytes of the general way (the text decoded, then
// UnicodeToCodePage), and Holds exactly when those bytes read back are the
// text: for every code page, on every character of the BMP but the
// surrogates (in one text: most have no code), on texts of held
// characters only, and on UTF-8 that is not well formed (an overlong form,
// an encoded surrogate, a value past U+10FFFF, a cut sequence, a stray
// continuation byte), which goes the general way. With StopAtLoss the bytes
// stop at the first character the code page lacks.
TEST(Encoding, Utf8ToCodePageIsTheGeneralWayInOnePass) {
  std::string bmp;
  for (uint32_t u = 0x20; u <= 0xFFFF; ++u)
    if (u < 0xD800 || u > 0xDFFF) bmp += StringToUtf8(String(1, char16_t(u)));
  const std::vector<std::string> texts = {
      "", "plain ASCII ?", bmp, "caf\xc3\xa9 na\xc3\xafve \xe2\x82\xac", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
      "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 astral", "\xc0\xaf overlong", "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 past", "cut \xe2\x82", "\x80 stray", "\xc3\xa9\xe2"};
  const uint32_t pages[] = {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 932, 936, 949, 950};
  for (const uint32_t cp : pages) {
    for (size_t t = 0; t < texts.size(); ++t) {
      SCOPED_TRACE("code page " + std::to_string(cp) + ", text " + std::to_string(t));
      const String wide = Utf8ToString(texts[t]);
      const TBytes general = UnicodeToCodePage(cp, wide.data(), wide.size());
      const bool generalHolds = StringToUtf8(CodePageToUnicode(cp, general.data(), general.size())) == texts[t];
      bool holds = !generalHolds;
      EXPECT_EQ(Utf8ToCodePage(cp, texts[t], holds), general);
      EXPECT_EQ(holds, generalHolds);
      bool stopped = true;
      const TBytes prefix = Utf8ToCodePage(cp, texts[t], stopped, true);
      EXPECT_EQ(stopped, generalHolds);
      EXPECT_LE(prefix.size(), general.size());
      if (generalHolds) {
        EXPECT_EQ(prefix, general);
      }
    }
  }
}

}  // namespace
}  // namespace jvo
