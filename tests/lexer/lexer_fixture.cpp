#include "lexer/lexer_fixture.h"

#include <gtest/gtest.h>

namespace jvo::test {

std::string Show(const std::vector<TLexeme>& lexemes) {
  std::string s;
  for (const TLexeme& l : lexemes) {
    s += '(';  // appended on its own: "(" + std::to_string(...) makes GCC 12 at -O3 warns falsely of an out-of-bounds copy
    s += std::to_string(l.Code) + " \"" + StringToUtf8(l.Text) + "\") ";
  }
  return s;
}

std::vector<TLexeme> Lexemes(TParser& parser) {
  std::vector<TLexeme> result;
  for (;;) {
    String text;
    const int32_t code = parser.GetNext(text);
    result.push_back({code, text});
    if (code == lcEnd || result.size() > 100000) break;
  }
  return result;
}

void ExpectLexemes(TParser& parser, std::vector<TLexeme> expected) {
  expected.push_back({lcEnd, u""});
  const std::vector<TLexeme> actual = Lexemes(parser);
  EXPECT_EQ(actual, expected) << Show(actual);
}

}  // namespace jvo::test
