// Quoted text of TParser: strings and quoted identifiers up to their closing
// quote, and the alternative-quoted and dollar-quoted strings that a dialect
// may switch on.
#include "lexer/parser.h"

namespace jvo {

void TParser::ToRightQuote(char16_t Quote) {
  if (FAdvancedStringParsing || FStream != nullptr) {
    ToRightQuoteMultiLine(Quote);
    return;
  }
  // A string source keeps its whole text in FCurrentBlock, so Pos maps to index Pos - 1; a stream
  // block holds only part of it and needs GetChar.
  const char16_t* text = FCurrentBlock.data();  // a string source
  while (Pos <= TextLength && text[Pos - 1] != Quote) ++Pos;
}

void TParser::ToRightQuoteMultiLine(char16_t Quote) {
  while (Pos <= TextLength) {
    const char16_t c = GetChar(Pos);
    if (c == 13 || c == 10) {
      // Moving onto the LF makes CR LF count as one break and puts the line start behind both
      // characters.
      if (c == 13 && GetChar(Pos + 1) == 10) ++Pos;
      ++FCurrLine;
      FCurrBegLine = Pos + 1;
    } else if (c == Quote) {
      return;
    }
    ++Pos;
  }
}

void TParser::ScanAlternativeQuoted(int32_t Start) {
  // q'<delimiter>text<closing delimiter>'
  char16_t c = GetChar(Pos);
  const char16_t quote = c;
  c = Step();
  if (Pos <= TextLength) {
    char16_t delimiter = c;
    if (delimiter == u'(')
      delimiter = u')';
    else if (delimiter == u'<')
      delimiter = u'>';
    else if (delimiter == u'[')
      delimiter = u']';
    else if (delimiter == u'{')
      delimiter = u'}';
    c = Step();
    char16_t prev = 0;
    while (Pos <= TextLength) {
      // The quote closes the string only directly behind the delimiter, so in q'[a'b]' the inner
      // quote is ordinary text.
      if (prev == delimiter && c == quote) {
        c = Step();
        break;
      }
      prev = c;
      if (c == 10 || c == 13)
        c = StepLineBreak(c);
      else
        c = Step();
    }
  }
  const int32_t length = Pos - Start;
  // For q'[ab]' length is 7, and the 2 characters from Start + 3 are kept; q'[]' has length 5 and
  // adds nothing.
  if (FQuotedString)
    AddToLexem(Start, length);
  else if (length > 5)
    AddToLexem(Start + 3, length - 5);
}

void TParser::ScanDollarQuoted() {
  // $tag$text$tag$
  if (FQuotedString) AddToLexem(Pos, 1);
  Step();
  FSavedPos = Pos;
  ToRightQuote(u'$');
  // AddToLexem resets FSavedPos to -1, so the tag's position is copied first for the later
  // comparison.
  const int32_t tagPos = FSavedPos;
  const int32_t tagLength = Pos - FSavedPos;
  if (FQuotedString) AddToLexem(tagPos, tagLength);
  if (Pos > TextLength) return;
  if (FQuotedString) AddToLexem(Pos, 1);
  Step();
  int32_t closeStart;
  bool same;
  // In $a$x$b$a$ the tag b fails, but Pos stays on the dollar behind it, which opens the next
  // candidate, and a matches.
  do {
    FSavedPos = Pos;
    ToRightQuote(u'$');
    AddToLexem(FSavedPos, Pos - FSavedPos);
    closeStart = Pos;
    same = false;
    if (Pos <= TextLength) {
      AddToLexem(Pos, 1);
      Step();
      FSavedPos = Pos;
      ToRightQuote(u'$');
      const int32_t tag2Pos = FSavedPos;
      const int32_t tag2Length = Pos - FSavedPos;
      AddToLexem(tag2Pos, tag2Length);
      same = tag2Length == tagLength;
      for (int32_t i = 0; same && i < tagLength; ++i) same = GetChar(tag2Pos + i) == GetChar(tagPos + i);
    }
  } while (!same && Pos <= TextLength);
  if (Pos > TextLength) return;
  // Without QuotedString the closing dollar and tag come off again: in $a$x$b$a$ 5 characters were
  // added, Pos - closeStart is 2, and x$b remains.
  if (FQuotedString)
    AddToLexem(Pos, 1);
  else
    FLexemLength -= Pos - closeStart;
  ++Pos;
}

}  // namespace jvo
