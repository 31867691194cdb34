// The host name as it is looked up and sent: a name of ASCII only comes
// back exactly as written (its case, its dots, its empty labels, and what
// IDNA would refuse in a U-label), while in a name with a character outside
// ASCII each label is converted and its ASCII labels are lowered. The
// peers' judgement of names outside ASCII is in
// host_name_a_labels_peer_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "rtl/ustring.h"
#include "transport/host_name_a_labels.h"

namespace jvo::test {
namespace {

TEST(HostNameALabels, AsciiNamesComeBackAsWrittenAndOthersAreConverted) {
  const std::string longLabel(70, 'A');  // longer than a DNS label, unchecked in a name of ASCII only
  const struct {
    std::string Host;
    std::string Name;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"[fe80::1%eth0]", "[fe80::1%eth0]"},
      {"localhost", "localhost"},
      {"Host.Example", "Host.Example"},
      {"HOST.EXAMPLE.", "HOST.EXAMPLE."},
      {"a..B", "a..B"},
      {".", "."},
      {"", ""},
      {"Under_Score-.x", "Under_Score-.x"},
      {longLabel + ".com", longLabel + ".com"},
      // Outside ASCII: every label converted, the ASCII ones lowered, the
      // dots (the ideographic full stop too) and empty labels kept.
      {"B\xc3\xbc" "cher.Example", "xn--bcher-kva.example"},
      {"B\xc3\x9c" "CHER.Example.", "xn--bcher-kva.example."},
      {"HOST..b\xc3\xbc" "cher", "host..xn--bcher-kva"},
      {"b\xc3\xbc" "cher\xe3\x80\x82" "COM", "xn--bcher-kva.com"},
      {"\xce\xb1\xce\xb2\xce\xb3.GR", "xn--mxacd.gr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    const String host = Utf8ToString(c.Host);
    const TALabels a = ToALabels(host);
    EXPECT_EQ(StringToUtf8(a.Refusal), "");
    EXPECT_EQ(StringToUtf8(a.Name), c.Name);
    EXPECT_EQ(StringToUtf8(HostNameToALabels(host)), c.Name);
    EXPECT_EQ(IsAsciiName(host), c.Host == c.Name);
  }
}

// A character outside ASCII anywhere, a lone surrogate included, takes the
// name off the path of ASCII names: its labels are checked and a long one
// refuses the name, where the same label in a name of ASCII only passed.
TEST(HostNameALabels, OneCharacterOutsideAsciiMakesTheNameChecked) {
  const String longAscii(70, u'a');
  EXPECT_TRUE(IsAsciiName(longAscii + u".com"));
  EXPECT_FALSE(IsAsciiName(u"\u00fc" + longAscii));
  EXPECT_FALSE(IsAsciiName(String(u"a.b\xD800")));
  EXPECT_FALSE(IsAsciiName(String(u"a\u0080")));
  const TALabels refused = ToALabels(u"\u00fc." + longAscii + u".com");
  EXPECT_EQ(refused.Name, u"\u00fc." + longAscii + u".com");
  EXPECT_NE(StringToUtf8(refused.Refusal).find("a label has 70 characters"), std::string::npos)
      << StringToUtf8(refused.Refusal);
  EXPECT_EQ(ToALabels(longAscii + u".com").Refusal, u"");
}

}  // namespace
}  // namespace jvo::test
