// The lexers over strings: lexemes, options, positions and lines, Back and
// ToLexem.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "lexer/lexer_fixture.h"
#include "lexer/sql_parser.h"
#include "rtl/exception.h"

namespace jvo {
namespace {

using test::ExpectLexemes;
using test::TAtLetterParser;
using test::Lexemes;
using test::Show;
using test::TLexeme;
using test::U;

// Feeds short texts to the generic lexer and the SQL lexer and compares codes, texts, positions
// and line counts with fixed values. Codes below zero are kinds of lexeme, such as -103 for an
// identifier or -106 for a string; symbols and keywords have codes above zero, and 0 is the end.
// The table test builds a lexer, sets its options and then reads it to the end through the shared
// ExpectLexemes. The tests about positions, Back and ToLexem step by hand, because they look at
// the lexer's state between two reads.
enum TKind { kGeneric, kSQL };

// One row of the lexeme table: a text, the lexer to read it with, the switches to set and the
// lexemes that must come out.
struct TCase {
  const char* Name;
  TKind Kind;
  const char* Text;  // UTF-8
  // Runs on the new lexer before the first read, so the switches hold for the whole text. It is
  // called without a check, so a row must supply a function here.
  std::function<void(TParser&)> Options;
  std::vector<TLexeme> Expected;  // the final (0, "") is added
};

// The result is held as TParser, so a row can use only what the generic lexer declares, whichever
// class is behind it.
std::unique_ptr<TParser> Make(TKind kind, const String& text) {
  if (kind == kSQL) return std::make_unique<TSQLParser>(text);
  return std::make_unique<TParser>(text);
}

// Fills the Options field of rows that change nothing; calling an empty std::function would throw
// std::bad_function_call.
void NoOptions(TParser&) {}
// A new SQL lexer already returns comments as lexemes; setting the switch here keeps the rows
// independent of that default.
void KeepComments(TParser& p) { p.SetOmitComment(false); }
void OmitComments(TParser& p) { p.SetOmitComment(true); }

// The code -102 marks a character that the lexer accepts but its symbol table lacks: "<" gives
// -102 in SQL and 18 in the generic lexer. A doubled apostrophe is not joined, so 'It''s' gives
// the two strings It and s. A number takes one separator, and only with a digit behind it: "1.5.3"
// gives 1.5, a dot and 3, while "1." gives 1 and a dot.
TEST(Parser, LexemeTable) {
  const TCase cases[] = {
      {"empty", kSQL, "", NoOptions, {}},
      {"line comment", kSQL, "a--b", KeepComments, {{-103, u"a"}, {-108, u"--b"}}},
      {"line comment skipped", kSQL, "a--b\nc", OmitComments, {{-103, u"a"}, {-103, u"c"}}},
      {"comment at the end leaves an empty end lexeme", kSQL, "a -- b  ", OmitComments, {{-103, u"a"}}},
      {"inline comment off", kSQL, "a--b",
       [](TParser& p) { p.SetOmitInlineComment(true); },
       {{-103, u"a"}, {-102, u"-"}, {-102, u"-"}, {-103, u"b"}}},
      {"doubled apostrophe is two strings", kSQL, "'It''s'", NoOptions, {{-106, u"It"}, {-106, u"s"}}},
      {"empty string", kSQL, "''", NoOptions, {{-106, u""}}},
      {"quoted string keeps quotes", kSQL, "'a b'",
       [](TParser& p) { p.SetQuotedString(true); },
       {{-106, u"'a b'"}}},
      {"block comment /*/", kSQL, "/*/", KeepComments, {{-108, u"/*/"}}},
      {"block comment skipped", kSQL, "a/* x */b", OmitComments, {{-103, u"a"}, {-103, u"b"}}},
      {"unterminated block comment", kSQL, "a /* x", KeepComments, {{-103, u"a"}, {-108, u"/* x"}}},
      {"unterminated string", kSQL, "'abc", NoOptions, {{-106, u"abc"}}},
      {"unterminated string with quotes", kSQL, "'abc",
       [](TParser& p) { p.SetQuotedString(true); },
       {{-106, u"'abc"}}},
      {"decimal number", kSQL, "1.5", NoOptions, {{-105, u"1.5"}}},
      {"number and dot", kSQL, "1.", NoOptions, {{-105, u"1"}, {14, u"."}}},
      {"no exponent", kSQL, "1e5", NoOptions, {{-105, u"1"}, {-103, u"e5"}}},
      {"comma is no separator", kSQL, "1,5", NoOptions, {{-105, u"1"}, {12, u","}, {-105, u"5"}}},
      {"one separator only", kSQL, "1.5.3", NoOptions, {{-105, u"1.5"}, {14, u"."}, {-105, u"3"}}},
      {"own separator", kSQL, "1,5",
       [](TParser& p) { p.SetDecSeparator(u','); },
       {{-105, u"1,5"}}},
      {"keyword upper-cased", kSQL, "select", NoOptions, {{147, u"SELECT"}}},
      {"keyword kept", kSQL, "Where",
       [](TParser& p) { p.SetUppered(false); },
       {{155, u"Where"}}},
      {"keywords off", kSQL, "select",
       [](TParser& p) { p.SetOmitKeywords(true); },
       {{-103, u"select"}}},
      {"identifier with digits", kSQL, "Select1", NoOptions, {{-103, u"Select1"}}},
      {"quoted identifier", kSQL, "\"WHERE\"", NoOptions, {{-103, u"\"WHERE\""}}},
      {"unterminated quoted identifier", kSQL, "\"ab", NoOptions, {{-103, u"\"ab"}}},
      {"no symbol entry", kSQL, "<=", NoOptions, {{-102, u"<"}, {19, u"="}}},
      {"SQL symbols", kSQL, "a.b(@p,?);:*/", NoOptions,
       {{-103, u"a"},
        {14, u"."},
        {-103, u"b"},
        {8, u"("},
        {22, u"@"},
        {-103, u"p"},
        {12, u","},
        {21, u"?"},
        {9, u")"},
        {17, u";"},
        {16, u":"},
        {10, u"*"},
        {15, u"/"}}},
      {"# and $ are letters in SQL", kSQL, "#tmp $x a$b", NoOptions,
       {{-103, u"#tmp"}, {-103, u"$x"}, {-103, u"a$b"}}},
      {"non-ASCII letters", kSQL, "été 😀x", NoOptions, {{-103, U("été")}, {-103, U("😀x")}}},
      {"keywords fold ASCII only", kSQL, "fröm from", NoOptions, {{-103, U("fröm")}, {116, u"FROM"}}},
      {"blanks returned", kSQL, " a \t b\r\n",
       [](TParser& p) { p.SetOmitBlank(false); },
       {{-107, u" "}, {-103, u"a"}, {-107, u" \t "}, {-103, u"b"}, {-107, u"\r\n"}}},
      {"generic symbols", kGeneric, "<=!`#", NoOptions,
       {{18, u"<"}, {19, u"="}, {1, u"!"}, {28, u"`"}, {3, u"#"}}},
      {"generic keywords", kGeneric, "a and not b Or c select", NoOptions,
       {{-103, u"a"}, {29, u"AND"}, {30, u"NOT"}, {-103, u"b"}, {31, u"OR"}, {-103, u"c"}, {-103, u"select"}}},
      {"generic double-quoted string", kGeneric, "\"x y\" 'z'", NoOptions, {{-106, u"x y"}, {-106, u"z"}}},
      {"generic line comment", kGeneric, "a//b\n--c", KeepComments,
       {{-103, u"a"}, {-108, u"//b"}, {13, u"-"}, {13, u"-"}, {-103, u"c"}}},
      {"own comment markers", kSQL, "a{x}b(*y*)c",
       [](TParser& p) {
         p.SetOmitComment(false);
         // The brace is now a plain -102 symbol, and "(" followed by "*" opens a comment instead
         // of giving the codes 8 and 10.
         p.SetCommentBegin(u"(*");
         // Both markers stay in the text of the lexeme, so the comment comes back as "(*y*)".
         p.SetCommentEnd(u"*)");
       },
       {{-103, u"a"}, {-102, u"{"}, {-103, u"x"}, {-102, u"}"}, {-103, u"b"}, {-108, u"(*y*)"}, {-103, u"c"}}},
      {"empty end marker runs to the end", kSQL, "a/*b",
       [](TParser& p) {
         p.SetOmitComment(false);
         p.SetCommentEnd(u"");
       },
       {{-103, u"a"}, {-108, u"/*b"}}},
  };
  for (const TCase& c : cases) {
    // The comparison is done in a shared helper, so without the trace a failure would not say
    // which row it belongs to.
    SCOPED_TRACE(c.Name);
    // The row holds UTF-8 and the lexer works on UTF-16, so the text is converted first.
    auto parser = Make(c.Kind, U(c.Text));
    c.Options(*parser);
    ExpectLexemes(*parser, c.Expected);
  }
}

// Checks the state before the first read, the read from an empty text, and the state after
// ToBegin. SetText and ToBegin both make the next read start at the beginning.
TEST(Parser, FreshAndRewoundState) {
  TSQLParser parser(u"");
  // Before the first read Token holds the code for blanks, not 0, so it cannot be mistaken for the
  // end of the text.
  EXPECT_EQ(parser.Token(), -107);
  EXPECT_TRUE(parser.OmitBlank());
  EXPECT_TRUE(parser.Uppered());
  EXPECT_FALSE(parser.OmitComment());
  EXPECT_FALSE(parser.QuotedString());
  EXPECT_EQ(parser.DecSeparator(), u'.');
  EXPECT_EQ(parser.CommentBegin(), u"/*");
  EXPECT_EQ(parser.CommentEnd(), u"*/");
  // Starts with a wrong value, so the check below proves that the read at the end clears the
  // caller's string.
  String text = u"x";
  EXPECT_EQ(parser.GetNext(text), 0);
  EXPECT_EQ(text, u"");

  parser.SetText(u"a b");
  EXPECT_EQ(parser.GetNextToken(), -103);
  EXPECT_EQ(parser.GetNextToken(), -103);
  // Two lexemes have been read by now, so the values below show a real reset and not just the
  // starting state.
  parser.ToBegin();
  EXPECT_EQ(parser.Token(), -107);
  EXPECT_EQ(parser.Lexem(), u"");
  EXPECT_EQ(parser.CurrPos(), 0);
  EXPECT_EQ(parser.GetNextToken(), -103);
  EXPECT_EQ(parser.Lexem(), u"a");
}

// A character that the lexer does not know raises an Exception, and the position stays on that
// character instead of moving past it.
TEST(Parser, UnknownSymbolRaisesAndStays) {
  // The NUL is tested because the text goes by its length: a zero in the middle must raise the
  // error and not pass for the end.
  for (const char16_t bad : {u'\x01', u'\0'}) {
    String text = u"ab ";
    // Appended as a character, since a NUL inside a literal would end the text there.
    text += bad;
    text += u"c";
    TSQLParser parser(text);
    EXPECT_EQ(parser.GetNextToken(), -103);
    try {
      parser.GetNextToken();
      FAIL() << "no exception";
    } catch (const EAssertionFailed&) {
      FAIL() << "assertion instead of the lexer's error";
    } catch (const Exception& e) {
      // The code has four digits: for the character 1 the message reads "$0001", then two blanks
      // and the character between apostrophes.
      String expected = u"Parser: The unknown symbol $000";
      expected += bad == 0 ? u"0" : u"1";
      expected += u"  '";
      // The raw character goes into the message even when it is NUL, so whole strings are compared
      // here.
      expected += bad;
      expected += u"'";
      EXPECT_EQ(e.Message(), expected);
    }
    // "ab" takes the indexes 0 and 1 and the blank 2, so the bad character is at 3. PrevPos is 2,
    // where the failed step began.
    EXPECT_EQ(parser.CurrPos(), 3);  // on the bad character
    EXPECT_EQ(parser.PrevPos(), 2);
  }
}

// Positions of every lexeme: {code, CurrPos, PrevPos, PrevPrevPos}.
TEST(Parser, PositionsOfEachStep) {
  TSQLParser parser(u"SELECT  a,b -- x\n FROM t");
  // Without this the comment would be a step of its own between b and FROM.
  parser.SetOmitComment(true);
  struct TStep {
    int32_t Code;
    int64_t Curr, Prev, PrevPrev;
  };
  // The positions move along from row to row: "a" ends at 9, so 9 is PrevPos for the comma and
  // PrevPrevPos for b. The last read finds nothing and still shifts them, which gives 24, 24, 22.
  const TStep steps[] = {
      {147, 6, 0, 0},   // SELECT
      {-103, 9, 6, 0},  // a (its step starts at the blanks)
      {12, 10, 9, 6},   // ,
      {-103, 11, 10, 9},
      {116, 22, 11, 10},  // FROM: the step passed the blank, the comment and the line break
      {-103, 24, 22, 11},
      {0, 24, 24, 22},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.Curr);
    EXPECT_EQ(parser.GetNextToken(), s.Code);
    EXPECT_EQ(parser.CurrPos(), s.Curr);
    EXPECT_EQ(parser.PrevPos(), s.Prev);
    EXPECT_EQ(parser.PrevPrevPos(), s.PrevPrev);
  }
}

// Lines count from 0. The column is the distance from the start of the line to the current
// position, so it is 1 after a single letter at the start of a line.
TEST(Parser, LinesAndColumns) {
  {
    TSQLParser parser(u"a\r\n\r\nb");
    EXPECT_EQ(parser.GetNextToken(), -103);
    EXPECT_EQ(parser.GetNextToken(), -103);
    EXPECT_EQ(parser.CurrLine(), 2);
    EXPECT_EQ(parser.CurrCol(), 1);
    EXPECT_EQ(parser.PrevLine(), 0);
    EXPECT_EQ(parser.PrevCol(), 1);
  }
  {
    // Lone CR, lone LF and CR LF each count once; a block comment counts its
    // line breaks.
    TSQLParser parser(u"a\rb\nc\r\n/*\n\n*/ d");
    parser.SetOmitComment(true);
    const int64_t lines[] = {0, 1, 2, 5};
    const int64_t cols[] = {1, 1, 1, 4};
    for (int i = 0; i < 4; ++i) {
      // Stops at the first wrong code, since the expected lines and columns after it would belong
      // to other lexemes.
      ASSERT_EQ(parser.GetNextToken(), -103);
      EXPECT_EQ(parser.CurrLine(), lines[i]);
      EXPECT_EQ(parser.CurrCol(), cols[i]);
    }
  }
  {
    // Strings count lines only with advanced string parsing.
    const String text = u"'a\n\nb\r\nc' x";
    TSQLParser plain(text);
    plain.GetNextToken();
    EXPECT_EQ(plain.GetNextToken(), -103);
    EXPECT_EQ(plain.CurrLine(), 0);
    TSQLParser advanced(text);
    // Has to be set before the string is read, because the breaks are counted while passing over
    // it.
    advanced.SetAdvancedStringParsing(true);
    EXPECT_EQ(advanced.GetNextToken(), -106);
    EXPECT_EQ(advanced.Lexem(), u"a\n\nb\r\nc");
    EXPECT_EQ(advanced.GetNextToken(), -103);
    EXPECT_EQ(advanced.CurrLine(), 3);
    // The last line of the text is "c' x", so the column after x is 4.
    EXPECT_EQ(advanced.CurrCol(), 4);
  }
}

// Back returns to where the last step began, and a second read must then give the same code, text,
// position, line and column.
TEST(Parser, BackScansTheSameLexemeAgain) {
  TSQLParser parser(u"a\n  'x y'  ,b");
  // Reads a first, so that Back has to stop at 1, after that lexeme, and not at the start of the
  // text.
  parser.GetNextToken();
  String first;
  const int32_t code = parser.GetNext(first);
  const int64_t pos = parser.CurrPos();
  const int64_t line = parser.CurrLine();
  const int64_t col = parser.CurrCol();
  parser.Back();
  EXPECT_EQ(parser.CurrPos(), 1);
  EXPECT_EQ(parser.CurrLine(), 0);
  EXPECT_EQ(parser.Token(), -106);  // not restored by Back
  String again;
  EXPECT_EQ(parser.GetNext(again), code);
  EXPECT_EQ(again, first);
  EXPECT_EQ(parser.CurrPos(), pos);
  EXPECT_EQ(parser.CurrLine(), line);
  EXPECT_EQ(parser.CurrCol(), col);
  EXPECT_EQ(parser.GetNextToken(), 12);
}

// The flag differs between the two forms. With a single code, true passes over brackets and false
// finds the code inside them too. With a list of codes, brackets are passed over even with false,
// and true makes an unmatched ")" end the search.
TEST(Parser, ToLexemByCode) {
  {
    TSQLParser parser(u"SELECT (SELECT a FROM b) FROM c");
    EXPECT_EQ(parser.ToLexem(116, true), 116);
    // The FROM inside the brackets is at 17 to 20 and is passed over; the outer one ends at 29.
    EXPECT_EQ(parser.CurrPos(), 29);
    EXPECT_EQ(parser.GetNextToken(), -103);
    EXPECT_EQ(parser.Lexem(), u"c");
  }
  {
    TSQLParser parser(u"SELECT (SELECT a FROM b) FROM c");
    EXPECT_EQ(parser.ToLexem(116, false), 116);
    EXPECT_EQ(parser.CurrPos(), 21);
    // The search goes on from 21, not from the start, and gives 0 when it reaches the end without
    // a hit.
    EXPECT_EQ(parser.ToLexem(155, false), 0);
  }
  {
    TSQLParser parser(u"a) FROM c");
    // Returns 9, the code of ")", which is not in the list, so the caller can tell the end of a
    // nested query from a hit.
    EXPECT_EQ(parser.ToLexem({116}, true), 9);
    EXPECT_EQ(parser.CurrPos(), 2);
  }
  {
    TSQLParser parser(u"a (FROM) FROM c");
    EXPECT_EQ(parser.ToLexem({155, 116}, false), 116);
    EXPECT_EQ(parser.CurrPos(), 13);
  }
  {
    // Without IsNestedQuery an unbalanced ')' only lowers the depth.
    TSQLParser parser(u"a ) FROM c");
    // The depth is -1 when FROM comes, so FROM does not count as outermost and the search runs to
    // the end.
    EXPECT_EQ(parser.ToLexem({116}, false), 0);
  }
  {
    TSQLParser parser(u"a b");
    EXPECT_EQ(parser.ToLexem({116}, true), 0);
  }
}

// The search by text ignores letter case and compares identifiers, keywords, symbols and numbers.
TEST(Parser, ToLexemByText) {
  TSQLParser parser(u"select 'from' \"from\" x.From, 12.5 from y");
  // The string 'from' and the quoted identifier "from" are both passed over, although the string's
  // text without its quotes is the same word.
  EXPECT_TRUE(parser.ToLexem(u"from"));
  EXPECT_EQ(parser.CurrPos(), 27);  // the identifier From after "x."
  EXPECT_EQ(parser.Token(), -107);  // Token and Lexem untouched
  // Each search starts where the last one stopped, so the words must be asked for in the order of
  // the text.
  EXPECT_TRUE(parser.ToLexem(u","));
  EXPECT_TRUE(parser.ToLexem(u"12.5"));
  EXPECT_FALSE(parser.ToLexem(u"zzz"));
  // The search leaves nothing behind: ordinary scanning works as before.
  parser.ToBegin();
  EXPECT_EQ(parser.GetNextToken(), 147);
}

// The text of a lexeme is taken from the source only when asked for: it
// must still be the current lexeme's, whether asked for at once, late, never
// for the one before, or after a search by text moved on.
TEST(Parser, LexemeTextFollowsTheCurrentLexeme) {
  TSQLParser parser(u"a = b, /*c*/ select 'x' ;  from");
  parser.SetOmitBlank(false);
  parser.SetOmitComment(false);
  struct TStep {
    // A 0 here is not the end code but means a symbol or keyword, for which the test asks just for
    // a code above zero.
    int32_t Code;
    const char16_t* Text;
    // False leaves the text unread, so the next row that asks shows whether something stale is
    // returned.
    bool Ask;
  };
  const TStep steps[] = {{lcIdent, u"a", false}, {lcBlank, u" ", true},    {0, u"=", true},
                         {lcBlank, u" ", true},   {lcIdent, u"b", false},   {0, u",", false},
                         {lcBlank, u" ", true},   {lcComment, u"/*c*/", true}, {lcBlank, u" ", false},
                         {0, u"SELECT", true},    {lcBlank, u" ", true},    {lcString, u"x", true}};
  for (const TStep& step : steps) {
    const int32_t code = parser.GetNextToken();
    // Kinds of lexeme are below 1, and symbols and keywords are 1 or more. For "=" the code is 19,
    // so both sides are false.
    EXPECT_EQ(code < 1, step.Code != 0);
    if (step.Code != 0) {
      EXPECT_EQ(code, step.Code);
    }
    if (step.Ask) {
      EXPECT_EQ(parser.Lexem(), String(step.Text));
    }
  }
  EXPECT_EQ(parser.GetNextToken(), lcBlank);
  EXPECT_GE(parser.GetNextToken(), 1);  // ';', text not asked for
  EXPECT_TRUE(parser.ToLexem(u"from"));
  // The search has moved the position past "from", but Lexem must still give the text of the
  // semicolon, the last lexeme that was read.
  EXPECT_EQ(parser.Lexem(), u";");
  String text;
  // "from" was the last word of the text, so the next read meets the end and clears the current
  // lexeme as well.
  EXPECT_EQ(parser.GetNext(text), lcEnd);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(parser.Lexem(), u"");
}

// Symbol codes run from 1 to 28; 29 is already the keyword AND of the generic lexer. Turning a
// code back into text depends on the lexer's own table, and a code missing there gives an empty
// string.
TEST(Parser, SymbolCodes) {
  TSQLParser sql(u"");
  TParser generic(u"");
  EXPECT_TRUE(TParser::IsSymbolCode(1));
  EXPECT_TRUE(TParser::IsSymbolCode(28));
  EXPECT_FALSE(TParser::IsSymbolCode(0));
  EXPECT_FALSE(TParser::IsSymbolCode(29));
  EXPECT_EQ(sql.GetSymbolByCode(8), u"(");
  EXPECT_EQ(sql.GetSymbolByCode(18), u"");  // no "<" in the SQL table
  EXPECT_EQ(generic.GetSymbolByCode(18), u"<");
  EXPECT_EQ(generic.GetSymbolByCode(24), u"\\");
}

// A lexer with both optional quotings, as a dialect would switch them on.
class TQuotingParser : public TParser {
 public:
  // The switches are set once the base part exists and before the first read, so they hold for the
  // whole text.
  explicit TQuotingParser(const String& text) : TParser(text) {
    FAlternativeQuoting = true;
    FDollarQuoting = true;
  }
};

// In the q form a bracket closes the string only with an apostrophe behind it, so q'{a}b}' gives
// a}b. In the dollar form just the full tag closes it, so the lone $ in $tag$ab$c$tag$ stays text.
// A digit cannot start a tag, so $1 is a symbol and a number.
TEST(Parser, AlternativeAndDollarQuoting) {
  struct {
    const char16_t* Text;
    bool Quoted;
    std::vector<TLexeme> Expected;
  } cases[] = {
      {u"q'[it's]' x", false, {{-106, u"it's"}, {-103, u"x"}}},
      {u"Q'{a}b}' x", false, {{-106, u"a}b"}, {-103, u"x"}}},
      {u"q'!a!'", true, {{-106, u"q'!a!'"}}},
      {u"q'[]'", false, {{-106, u""}}},
      {u"q'[abc", false, {{-106, u"a"}}},  // unterminated: the last two characters go too
      {u"q x", false, {{-103, u"q"}, {-103, u"x"}}},
      {u"$tag$ab$c$tag$ x", false, {{-106, u"ab$c"}, {-103, u"x"}}},
      {u"$$a b$$", true, {{-106, u"$$a b$$"}}},
      {u"$1", false, {{4, u"$"}, {-105, u"1"}}},
      {u"$t$abc", false, {{-106, u"abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    TQuotingParser parser(c.Text);
    // With true the delimiters stay in the text, as in q'!a!'; with false they are cut off.
    parser.SetQuotedString(c.Quoted);
    ExpectLexemes(parser, c.Expected);
  }
}

// The character classes are kept per lexer class: each class reads its own,
// whichever class was made first, and in both orders.
TEST(Parser, CharacterClassesBelongToTheLexerClass) {
  // The three classes read this text differently: "@" is a letter in the first, "#" in the SQL
  // lexer, and "d" in double quotes is a string except in SQL, where it is an identifier that
  // keeps its quotes.
  const String text = u"a@b #c \"d\"";
  const std::vector<TLexeme> generic = {{-103, u"a"}, {22, u"@"}, {-103, u"b"}, {3, u"#"}, {-103, u"c"}, {-106, u"d"}};
  const std::vector<TLexeme> at = {{-103, u"a@b"}, {3, u"#"}, {-103, u"c"}, {-106, u"d"}};
  const std::vector<TLexeme> sql = {{-103, u"a"}, {22, u"@"}, {-103, u"b"}, {-103, u"#c"}, {-103, u"\"d\""}};
  // In the first round a class may still have to build its character classes. In the second the
  // others have been used in between, so a table shared by mistake would show up as wrong lexemes.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TAtLetterParser atParser(text);
    ExpectLexemes(atParser, at);
    TParser genericParser(text);
    ExpectLexemes(genericParser, generic);
    TSQLParser sqlParser(text);
    ExpectLexemes(sqlParser, sql);
  }
}

}  // namespace
}  // namespace jvo
