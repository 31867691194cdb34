// Helpers shared by the lexer tests.
#pragma once

#include <string>
#include <vector>

#include "lexer/parser.h"
#include "rtl/ustring.h"

namespace jvo::test {

struct TLexeme {
  int32_t Code;
  String Text;
  bool operator==(const TLexeme& o) const { return Code == o.Code && Text == o.Text; }
};

// Printable form for failure messages.
std::string Show(const std::vector<TLexeme>& lexemes);

// Lexemes: every (code, text) up to and including the end (code 0).
std::vector<TLexeme> Lexemes(TParser& parser);

// ExpectLexemes: the parser gives exactly `expected` and then the end (a
// test failure showing what it gave otherwise).
void ExpectLexemes(TParser& parser, std::vector<TLexeme> expected);

// TAtLetterParser: the generic lexer with '@' among the letters (a lexer
// class with a character table of its own).
class TAtLetterParser : public TParser {
 public:
  explicit TAtLetterParser(const String& text) : TParser(text) { InitParser(); }

 protected:
  bool IsAlpha(char16_t Ch) const override { return Ch == u'@' || TParser::IsAlpha(Ch); }
};

// U: a UTF-16 literal from a UTF-8 one.
inline String U(const char* utf8) { return Utf8ToString(utf8); }

}  // namespace jvo::test
