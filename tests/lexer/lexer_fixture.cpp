#include "lexer/lexer_fixture.h"

namespace jvo::test {

std::string Show(const std::vector<TLexeme>& lexemes) {
  std::string s;
  for (const TLexeme& l : lexemes) s += "(" + std::to_string(l.Code) + " \"" + StringToUtf8(l.Text) + "\") ";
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

}  // namespace jvo::test
