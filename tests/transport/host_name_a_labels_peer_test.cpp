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

}  // namespace
}  // namespace jvo::test
