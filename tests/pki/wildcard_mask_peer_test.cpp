// Wildcard masks against Python's fnmatch on upper-cased ASCII: a generated
// corpus of masks (letters, digits, '.', '*', '?', sets) and texts. The
// generator leaves out what the two define differently: a '?' right after a
// star, sets that are empty, start with "-" or "]" or are not closed, and
// reversed ranges (fnmatch drops the whole range, the mask keeps its first
// character).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "peer_util.h"
#include "pki/wildcard_mask.h"

namespace jvo {
namespace {

std::string RandomMask(std::mt19937& g) {
  static const char lit[] = "aAbB1.-";
  std::string m;
  const int n = static_cast<int>(g() % 8);
  bool lastStar = false;
  for (int i = 0; i < n; ++i) {
    switch (g() % 6) {
      case 0:
        m += '*';
        lastStar = true;
        continue;
      case 1:
        if (lastStar) continue;
        m += '?';
        break;
      case 2: {
        m += '[';
        if (g() % 3 == 0) m += '!';
        const char* items[] = {"a", "B", "a-b", "A-B", "1", ".", "0-9", "ab"};
        const int k = 1 + static_cast<int>(g() % 2);
        for (int j = 0; j < k; ++j) m += items[g() % 8];
        m += ']';
        break;
      }
      default:
        m += lit[g() % 7];
    }
    lastStar = false;
  }
  return m;
}

std::string RandomText(std::mt19937& g) {
  static const char alpha[] = "aAbB1.-c";
  std::string t;
  const int n = static_cast<int>(g() % 7);
  for (int i = 0; i < n; ++i) t += alpha[g() % 8];
  return t;
}

TEST(WildcardMaskPeer, AgreesWithFnmatch) {
  REQUIRE_TOOL("/usr/bin/python3 -c 'import fnmatch'", "python3");
  std::mt19937 g(20261212);
  std::vector<std::pair<std::string, std::string>> cases;
  std::string input;
  for (int i = 0; i < 20000; ++i) {
    cases.emplace_back(RandomMask(g), RandomText(g));
    input += cases.back().first + "\t" + cases.back().second + "\n";
  }
  bool ok = false;
  const std::string out = test::RunCapture(
      "/usr/bin/python3 -c \"import sys, fnmatch\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    m, t = line.split('\\t')\n"
      "    print(1 if fnmatch.fnmatchcase(t.upper(), m.upper()) else 0)\"",
      input, &ok);
  ASSERT_TRUE(ok);
  const auto lines = test::Lines(out);
  ASSERT_EQ(lines.size(), cases.size());
  int mismatches = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const bool mine = MatchesWildcardMask(Utf8ToString(cases[i].second), Utf8ToString(cases[i].first));
    if (mine != (lines[i] == "1") && ++mismatches < 20)
      ADD_FAILURE() << "mask '" << cases[i].first << "' text '" << cases[i].second << "' fnmatch " << lines[i];
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace jvo
