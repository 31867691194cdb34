// Host names outside ASCII as they are looked up, sent in server_name and
// checked: every capital (and every other character UTS #46 maps) of
// Latin-1, Greek and Cyrillic is mapped as Python's idna package (UTS #46,
// nontransitional) and libidn2's idn2 map it before Punycode; a name with a
// character of another script that IDNA maps is refused naming it, and so is
// one with a label longer than 63 octets once encoded, where both peers
// refuse it too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/ustring.h"
#include "support/peers.h"
#include "support/process.h"
#include "transport/host_name_a_labels.h"

namespace jvo::test {
namespace {

// The peers' answer for each name: the A-labels, or "refused".
const char* const kIdnaOracle =
    "import sys, idna\n"
    "for line in open(sys.argv[1], encoding='utf-8').read().splitlines():\n"
    "    try:\n"
    "        print(idna.encode(line, uts46=True).decode('ascii'))\n"
    "    except (idna.IDNAError, UnicodeError):\n"
    "        print('refused')\n";

std::vector<std::string> Idn2(const std::vector<std::string>& Names) {
  std::vector<std::string> out;
  for (const std::string& name : Names) {
    int status = -1;
    std::string a = RunCommand("idn2 --quiet -- '" + name + "' 2>/dev/null", &status);
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
    out.push_back(status == 0 ? a : "refused");
  }
  return out;
}

std::string Ours(const std::string& Name) {
  const TALabels a = ToALabels(Utf8ToString(Name));
  return a.Refusal.empty() ? StringToUtf8(a.Name) : "refused";
}

// Every capital (Lu, Lt) of the Greek and Cyrillic blocks, and every other
// character of them and of Latin-1 that UTS #46 maps to another, in a label
// of its own ahead of ".a.com" and inside a word: the same A-label as the
// idna package gives.
TEST(HostNameALabelsPeer, EveryMappedGreekCyrillicAndLatin1CharacterAsUts46) {
  JVO_REQUIRE_PYTHON();
  int status = -1;
  const std::vector<std::string> chars = SplitLines(RunPythonScript(
      "import sys, unicodedata, idna.uts46data as u, bisect\n"
      "rows = u.uts46data\n"
      "def status(cp):\n"
      "    return rows[bisect.bisect_right(rows, (cp, 'Z')) - 1][1]\n"
      "for a, b in ((0xA0, 0xFF), (0x370, 0x3FF), (0x400, 0x52F), (0x1C80, 0x1C8F), (0x1F00, 0x1FFF),\n"
      "             (0xA640, 0xA69F)):\n"
      "    for cp in range(a, b + 1):\n"
      "        c = chr(cp)\n"
      "        if unicodedata.category(c) in ('Lu', 'Lt') or (status(cp) == 'M' and c.isalpha()):\n"
      "            print(c)\n",
      "", &status));
  ASSERT_EQ(status, 0);
  ASSERT_GT(chars.size(), 300u);
  std::vector<std::string> names;
  for (const std::string& c : chars) {
    names.push_back(c + ".a.com");
    names.push_back("\xce\xb1" + c + "\xce\xb2.a.com");  // "α" c "β"
  }
  const std::vector<std::string> judged = RunPythonOracle(kIdnaOracle, names);
  ASSERT_EQ(judged.size(), names.size());
  int refused = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (judged[i] == "refused") {
      ++refused;  // a character IDNA 2008 disallows after mapping (not ours to judge)
      continue;
    }
    EXPECT_EQ(Ours(names[i]), judged[i]);
  }
  EXPECT_LT(refused, static_cast<int>(names.size() / 4));
}

// Names as a user writes them, each judged by the idna package and by
// libidn2's idn2 (both must agree with us), and the refusals: a label over
// 63 octets once encoded (IDN2_TOO_BIG_LABEL), in a name outside ASCII.
TEST(HostNameALabelsPeer, NamesAndRefusalsAgreeWithIdnaAndLibidn2) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("idn2");
  std::string longCyrillic, fitsCyrillic, longAscii(64, 'a');
  for (int i = 0; i < 60; ++i) longCyrillic += "\xd0\xb6";  // ж x 60: 66 octets as an A-label
  for (int i = 0; i < 20; ++i) fitsCyrillic += "\xd0\xb6";
  const std::vector<std::string> names = {
      "Ήλιος.a.com",    "ΉΛΙΟΣ.a.com",      "ἈΘῆΝΑΙ.gr",     "ᾈδης.gr",  "ϴεός.gr",
      "Ґанок.ua",       "ҚАЗАҚСТАН.kz",     "ҮЙ.mn",         "Әлем.kz",  "ПРИМЕР.ИСПЫТАНИЕ",
      "bücher.example", "BÜCHER.Example",   "ª.com",         "x­y.com",  // U+00AD is left out
      longCyrillic + ".com",                fitsCyrillic + ".com",        "ü." + longAscii + ".com",
  };
  const std::vector<std::string> python = RunPythonOracle(kIdnaOracle, names);
  const std::vector<std::string> libidn2 = Idn2(names);
  ASSERT_EQ(python.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(python[i], libidn2[i]);
    EXPECT_EQ(Ours(names[i]), python[i]);
  }
  // The reason is said.
  const std::string tooLong = StringToUtf8(ToALabels(Utf8ToString(longCyrillic + ".com")).Refusal);
  EXPECT_EQ(tooLong.rfind("The host name \"" + longCyrillic + ".com\" cannot be encoded for DNS: the label \"xn--", 0),
            0u)
      << tooLong;
  EXPECT_NE(tooLong.find("\" is 66 octets long, more than the 63 of a DNS label"), std::string::npos) << tooLong;
  // Deviation: a character of another script that UTS #46 maps (here the
  // capital U+0100, which the peers lower) is refused, naming it, rather
  // than encoded unmapped.
  const std::vector<std::string> other = {"Āb.com", "Ａ.com"};  // U+0100, full-width A
  const std::vector<std::string> mapped = RunPythonOracle(kIdnaOracle, other);
  ASSERT_EQ(mapped.size(), other.size());
  EXPECT_EQ(mapped[0], "xn--b-nha.com");
  EXPECT_EQ(mapped[1], "a.com");
  EXPECT_EQ(StringToUtf8(ToALabels(Utf8ToString(other[0])).Refusal),
            "The host name \"Āb.com\" cannot be encoded for DNS: it holds the character U+0100, which IDNA "
            "(UTS #46) maps to another form that this client does not map (it maps the capitals of Latin-1, Greek and "
            "Cyrillic); write the name in lower case, as its U-label");
  EXPECT_NE(StringToUtf8(ToALabels(Utf8ToString(other[1])).Refusal).find("U+FF21"), std::string::npos);
}

// The answers of both peers for each name, tab separated: Python's idna
// package, and libidn2's lookup as the idn2 tool makes it (nontransitional;
// called in the library: a process per name would take minutes). Lines are
// cut at line feeds only (U+0085 and U+2028 are names here).
const char* const kIdnaAndLibidn2Oracle =
    "import sys, ctypes, idna\n"
    "lib = ctypes.CDLL('libidn2.so.0')\n"
    "lib.idn2_lookup_u8.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]\n"
    "def idn2(name):\n"
    "    out = ctypes.c_char_p()\n"
    "    return out.value.decode() if lib.idn2_lookup_u8(name.encode(), ctypes.byref(out), 8) == 0 else 'refused'\n"
    "for line in open(sys.argv[1], encoding='utf-8', newline='\\n').read().split('\\n')[:-1]:\n"
    "    try:\n"
    "        a = idna.encode(line, uts46=True).decode('ascii')\n"
    "    except (idna.IDNAError, UnicodeError):\n"
    "        a = 'refused'\n"
    "    print(a + '\\t' + idn2(line))\n";

// What ours must give for a name both peers judged: the peers' A-labels
// where both give them; a refusal where either refuses (libidn2's lookup
// checks no CONTEXTO rule, and takes a label that maps to punctuation or
// to nothing, where the idna package refuses). A name with a character of
// another script that IDNA maps is refused (the deviation above).
void ExpectAsPeers(const std::string& Name, const std::string& Judged, int& Refused, int& Unmapped) {
  SCOPED_TRACE(Name);
  const size_t tab = Judged.find('\t');
  ASSERT_NE(tab, std::string::npos) << Judged;
  const std::string python = Judged.substr(0, tab), libidn2 = Judged.substr(tab + 1);
  const TALabels ours = ToALabels(Utf8ToString(Name));
  if (python == "refused" || libidn2 == "refused") {
    ++Refused;
    EXPECT_NE(ours.Refusal, u"") << StringToUtf8(ours.Name);
    return;
  }
  EXPECT_EQ(python, libidn2);
  if (StringToUtf8(ours.Refusal).find("this client does not map") != std::string::npos) {
    ++Unmapped;
    return;
  }
  EXPECT_EQ(StringToUtf8(ours.Refusal), "");
  EXPECT_EQ(StringToUtf8(ours.Name), python);
}

std::string Utf8Of(uint32_t c) {
  std::u16string s;
  if (c >= 0x10000) {
    s.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    s.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    s.push_back(static_cast<char16_t>(c));
  }
  return StringToUtf8(s);
}

// Every one-character label of Latin-1 and the Latin, IPA, combining,
// Greek, Cyrillic, Hebrew and Arabic blocks, Greek Extended, General
// Punctuation and Cyrillic Extended-B: the code points IDNA 2008 does not
// allow once mapped (C1 controls, U+00A1..U+00BF but the mapped ones,
// U+00D7, U+00F7, spaces, joiners alone) and labels that begin with a
// combining mark or break the right-to-left rule are refused, each with
// its reason; every other is the peers' A-label.
TEST(HostNameALabelsPeer, OneCharacterLabelsAsIdnaAndLibidn2) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c \"import ctypes; ctypes.CDLL('libidn2.so.0')\""), "libidn2");
  std::vector<std::string> names;
  for (const auto& [first, last] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0x80, 0x52F}, {0x590, 0x6FF}, {0x1C80, 0x1C8F}, {0x1F00, 0x206F}, {0xA640, 0xA69F}})
    for (uint32_t c = first; c <= last; ++c) names.push_back(Utf8Of(c) + ".test");
  const std::vector<std::string> judged = RunPythonOracle(kIdnaAndLibidn2Oracle, names);
  ASSERT_EQ(judged.size(), names.size());
  int refused = 0, unmapped = 0;
  for (size_t i = 0; i < names.size(); ++i) ExpectAsPeers(names[i], judged[i], refused, unmapped);
  EXPECT_GT(refused, 500);
  EXPECT_LT(unmapped, 300);
  // The reasons.
  const struct {
    const char* Name;
    const char* Reason;
  } reasons[] = {
      {"\xc2\x85.test", "it holds the character U+0085, which IDNA 2008 does not allow in a name (RFC 5892)"},
      {"a\xc3\x97" "b.test", "it holds the character U+00D7, which IDNA 2008 does not allow in a name (RFC 5892)"},
      {"\xcc\x81.test", "a label begins with the combining mark U+0301 (RFC 5891 section 4.2.3.2)"},
      {"a\xe2\x80\x8d.test",
       "the character U+200D stands outside the context IDNA 2008 allows it in (RFC 5892 appendix A)"},
      {"\xc3\xbc-.test", "a label begins or ends with a hyphen, or has hyphens in its third and fourth places "
                         "(RFC 5891 section 4.2.3.1)"},
      {"\xd7\x90" "a.test", "a label breaks the rule for right-to-left labels (RFC 5893 section 2)"},
  };
  for (const auto& r : reasons)
    EXPECT_EQ(StringToUtf8(ToALabels(Utf8ToString(r.Name)).Refusal),
              "The host name \"" + std::string(r.Name) + "\" cannot be encoded for DNS: " + r.Reason);
}

// The context rules of IDNA 2008 (RFC 5892 appendix A) and the
// bidirectional rule (RFC 5893) in longer labels, each way.
TEST(HostNameALabelsPeer, ContextAndBidiRulesAsIdnaAndLibidn2) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c \"import ctypes; ctypes.CDLL('libidn2.so.0')\""), "libidn2");
  const std::vector<std::string> names = {
      "l\xc2\xb7l.test",                       // U+00B7 between two 'l'
      "a\xc2\xb7" "b.test",                    // and elsewhere
      "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d\xe0\xa4\xb7.test",  // ZWJ after a virama (क्‍ष)
      "\xe0\xa4\x95\xe2\x80\x8d\xe0\xa4\xb7.test",              // ZWJ after a letter
      "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8c\xe0\xa4\xb7.test",  // ZWNJ after a virama
      // ZWNJ between joining letters (Persian): می‌خواهم; at the end; after
      // a right-joining letter only.
      "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85.test",
      "\xd9\x85\xdb\x8c\xe2\x80\x8c.test",
      "\xd8\xa7\xe2\x80\x8c\xd8\xa8.test",
      "\xcd\xb5\xce\xb1.test",                 // U+0375 before a Greek letter
      "\xce\xb1\xcd\xb5.test",                 // and at the end
      "\xd7\x90\xd7\xb3.test",                 // U+05F3 after a Hebrew letter
      "\xd7\xb3\xd7\x90.test",                 // at the start
      "\xe3\x82\xa2\xe3\x83\xbb\xe3\x82\xa4.test",  // U+30FB among Katakana
      "\xc3\xbc\xe3\x83\xbb" "b.test",         // among Latin letters
      "\xd8\xa8\xd9\xa1.test",                 // Arabic letter, Arabic-Indic digit
      "\xd8\xa8\xd9\xa1\xdb\xb1.test",         // both kinds of Arabic digits
      "\xd9\xa1\xd8\xa8.test",                 // a digit first (bidi rule 1)
      "\xd7\x90\xd7\x91.test",                 // Hebrew
      "\xd7\x90" "1.test",                     // Hebrew, a European digit at the end
      "1\xd7\x90.test",                        // a digit first
      "a\xd7\x90.test",                        // Latin then Hebrew
      "\xd7\x90\xcc\x81.test",                 // a mark after a right-to-left letter
      "\xd8\xa8" "1\xd9\xa1.test",             // two kinds of numbers
      "ab--\xc3\xbc.test",                     // hyphens in the third and fourth places
      "-\xc3\xbc.test",
      "\xc3\xbc_x.test",                       // ASCII that IDNA 2008 does not allow, in a U-label
      "\xc2\xad.test",                         // a label left empty
  };
  const std::vector<std::string> judged = RunPythonOracle(kIdnaAndLibidn2Oracle, names);
  ASSERT_EQ(judged.size(), names.size());
  int refused = 0, unmapped = 0;
  for (size_t i = 0; i < names.size(); ++i) ExpectAsPeers(names[i], judged[i], refused, unmapped);
  EXPECT_EQ(unmapped, 0);
  EXPECT_GT(refused, 10);
  EXPECT_LT(refused, static_cast<int>(names.size()) - 6);
}

}  // namespace
}  // namespace jvo::test
