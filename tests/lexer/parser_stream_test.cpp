// Stream sources: the same lexemes and positions as the decoded string, with
// blocks cut inside UTF-8 sequences and lexemes, and bounded block storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "foundation/encoding.h"
#include "foundation/stream.h"
#include "foundation/utf8_buffers.h"
#include "lexer/chunky_stream.h"
#include "lexer/lexer_fixture.h"
#include "lexer/sql_parser.h"

namespace jvo {
namespace {

using test::Lexemes;
using test::TChunkyStream;
using test::Show;
using test::TLexeme;

constexpr size_t cBlock = 65536;

// A SQL lexer that shows how many blocks it keeps.
class TProbeParser : public TSQLParser {
 public:
  using TSQLParser::TSQLParser;
  int StoredBlocks() const { return FStoredBlocks ? FStoredBlocks->Count() : 0; }
};

// The script: SQL with multi-byte characters, CR LF and LF lines, comments
// and strings spanning lines. Every block boundary of a UTF-8 stream reader
// (a block is 64 KiB, less the bytes of a character cut at its end) falls
// inside a multi-byte character or inside a long lexeme. Cuts counts the
// boundaries that fall inside a character.
std::string MakeScript(size_t approxBytes, int* cuts = nullptr) {
  std::mt19937 rng(20261212);
  const char* words[] = {"SELECT", "from", "Where", "a1", "tbl", "colonne_été", "价格", "x😀y", "€uro",
                         "ORDER", "by",   "#tmp",  "$v", "n",   "Ünïcödé"};
  const char* pieces[] = {" ",      "  ",   "\t",     "\r\n",   "\n",  ",",      ".",          "(",    ")",
                          "=",      "<=",   "<>",     ";",      "?",   ":p",     "@q",         "*",    "/",
                          "'str'",  "''",   "'it''s'", "12.5",  "7",   "1.",     "\"Quoted\"", "-- line comment é\n",
                          "/* block\r\n comment 😀 */", "'multi\nline\r\nstring'", "\"id\nent\"", "+", "%", "!"};
  const char* straddlers[] = {"é", "€", "😀", "价"};
  std::string s;
  size_t blockStart = 0;
  int boundaryKind = 0;
  if (cuts) *cuts = 0;
  while (s.size() < approxBytes) {
    const size_t boundary = blockStart + cBlock;
    if (s.size() + 64 > boundary) {
      s += ' ';
      switch (boundaryKind % 6) {
        case 4:
          // A long string across the boundary.
          s += "'";
          while (s.size() < boundary + 500) s += (s.size() % 97 == 0) ? "\r\n" : "é";
          s += "' ";
          break;
        case 5:
          // A block comment across the boundary.
          s += "/*";
          while (s.size() < boundary + 300) s += (s.size() % 50 == 0) ? "\n" : "€";
          s += "*/ ";
          break;
        default:
          // An identifier whose multi-byte character starts one byte before
          // the boundary.
          while (s.size() < boundary - 3) s += ' ';
          s += "id";
          s += straddlers[boundaryKind % 4];
          s += "tail ";
          break;
      }
      ++boundaryKind;
      const int broken = DetectUtf8LastBrokenChar(s.data() + blockStart, static_cast<int>(cBlock));
      if (broken > 0 && cuts) ++*cuts;
      blockStart = boundary - static_cast<size_t>(broken);
      continue;
    }
    if (rng() % 3 == 0)
      s += words[rng() % std::size(words)];
    else
      s += pieces[rng() % std::size(pieces)];
    s += ' ';
  }
  return s;
}

struct TStep {
  int32_t Code;
  String Text;
  int64_t Curr, Prev, PrevPrev, Line, Col, PrevLine, PrevCol;
  bool operator==(const TStep& o) const {
    return Code == o.Code && Text == o.Text && Curr == o.Curr && Prev == o.Prev && PrevPrev == o.PrevPrev &&
           Line == o.Line && Col == o.Col && PrevLine == o.PrevLine && PrevCol == o.PrevCol;
  }
};

std::ostream& operator<<(std::ostream& os, const TStep& s) {
  return os << "(" << s.Code << " \"" << StringToUtf8(s.Text) << "\" curr " << s.Curr << " prev " << s.Prev
            << " prevprev " << s.PrevPrev << " line " << s.Line << ":" << s.Col << " prevline " << s.PrevLine << ":"
            << s.PrevCol << ")";
}

// Steps: every lexeme with its positions; with backEvery > 0, every n-th
// lexeme is scanned twice (Back in between) and must come out the same.
std::vector<TStep> Steps(TProbeParser& parser, int backEvery, int* maxStored = nullptr) {
  std::vector<TStep> steps;
  for (int i = 0;; ++i) {
    String text;
    int32_t code = parser.GetNext(text);
    if (backEvery > 0 && i % backEvery == 0) {
      const TStep first{code, text, parser.CurrPos(), parser.PrevPos(), parser.PrevPrevPos(), parser.CurrLine(),
                        parser.CurrCol(), parser.PrevLine(), parser.PrevCol()};
      parser.Back();
      code = parser.GetNext(text);
      const TStep again{code, text, parser.CurrPos(), parser.PrevPos(), parser.PrevPrevPos(), parser.CurrLine(),
                        parser.CurrCol(), parser.PrevLine(), parser.PrevCol()};
      // PrevPrevPos moves on by one step; everything else must repeat.
      EXPECT_EQ(again.Code, first.Code);
      EXPECT_EQ(again.Text, first.Text);
      EXPECT_EQ(again.Curr, first.Curr);
      EXPECT_EQ(again.Line, first.Line);
      EXPECT_EQ(again.Col, first.Col);
    }
    steps.push_back({code, text, parser.CurrPos(), parser.PrevPos(), parser.PrevPrevPos(), parser.CurrLine(),
                     parser.CurrCol(), parser.PrevLine(), parser.PrevCol()});
    if (maxStored) *maxStored = std::max(*maxStored, parser.StoredBlocks());
    if (code == lcEnd) break;
  }
  return steps;
}

void Configure(TParser& p, bool blanks, bool comments) {
  p.SetOmitBlank(!blanks);
  p.SetOmitComment(!comments);
  p.SetQuotedString(true);
  // Stream sources count lines inside strings; so does the string source here.
  p.SetAdvancedStringParsing(true);
}

void ExpectSame(const std::vector<TStep>& expected, const std::vector<TStep>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(expected[i], actual[i]) << "lexeme " << i;
}

TEST(ParserStream, Utf8StreamMatchesString) {
  int cuts = 0;
  const std::string script = MakeScript(6 * cBlock + 1000, &cuts);
  // The cuts this test is about really happen.
  ASSERT_GE(cuts, 4);

  const String text = Utf8ToUnicodeString(script);
  const TBytes bytes(script.begin(), script.end());
  for (const bool blanks : {false, true}) {
    for (const bool comments : {false, true}) {
      SCOPED_TRACE(testing::Message() << "blanks " << blanks << " comments " << comments);
      TProbeParser fromString(text);
      Configure(fromString, blanks, comments);
      const auto expected = Steps(fromString, 7);
      ASSERT_GT(expected.size(), 10000u);

      TBytesStream stream(bytes);
      TProbeParser fromStream(&stream, Encoding::UTF8());
      Configure(fromStream, blanks, comments);
      int maxStored = 0;
      ExpectSame(expected, Steps(fromStream, 7, &maxStored));
      // Passed blocks are released as the scan moves on.
      EXPECT_LE(maxStored, 2);
      EXPECT_EQ(fromStream.StoredBlocks(), 0);
    }
  }
}

TEST(ParserStream, ShortReadsAndOtherEncodings) {
  const std::string script = MakeScript(2 * cBlock + 100);
  const String text = Utf8ToUnicodeString(script);
  TProbeParser fromString(text);
  Configure(fromString, true, true);
  const auto expected = Steps(fromString, 0);

  {
    SCOPED_TRACE("UTF-8, 1000-byte reads");
    TChunkyStream stream(TBytes(script.begin(), script.end()), 1000);
    TProbeParser p(&stream, Encoding::UTF8());
    Configure(p, true, true);
    ExpectSame(expected, Steps(p, 0));
  }
  {
    SCOPED_TRACE("UTF-16");
    const TBytes utf16 = Encoding::Unicode()->GetBytes(StringView(text));
    TBytesStream stream(utf16);
    TProbeParser p(&stream, Encoding::Unicode());
    Configure(p, true, true);
    ExpectSame(expected, Steps(p, 0));
  }
  {
    SCOPED_TRACE("UTF-16, odd short reads");
    const TBytes utf16 = Encoding::Unicode()->GetBytes(StringView(text));
    TChunkyStream stream(utf16, 777);
    TProbeParser p(&stream, Encoding::Unicode());
    Configure(p, true, true);
    ExpectSame(expected, Steps(p, 0));
  }
}

TEST(ParserStream, AnsiDefaultEncoding) {
  std::string script;
  for (int i = 0; script.size() < 3 * cBlock; ++i) script += "SELECT a" + std::to_string(i) + ", 'x' FROM t -- c\r\n";
  TProbeParser fromString(Utf8ToUnicodeString(script));
  Configure(fromString, false, true);
  TBytesStream stream(TBytes(script.begin(), script.end()));
  TProbeParser fromStream(&stream, nullptr);
  EXPECT_EQ(fromStream.GetEncoding(), Encoding::Default());
  Configure(fromStream, false, true);
  ExpectSame(Steps(fromString, 3), Steps(fromStream, 3));
}

TEST(ParserStream, DeclaredSizeAndStartPosition) {
  const std::string data = "junk SELECT a FROM t WHERE x = 1";
  {
    TBytesStream stream(TBytes(data.begin(), data.end()));
    stream.SetPosition(5);
    TSQLParser p(&stream, 13, Encoding::UTF8());  // "SELECT a FROM"
    EXPECT_EQ(p.StartStreamPosition(), 5);
    const std::vector<TLexeme> expected = {{147, u"SELECT"}, {-103, u"a"}, {116, u"FROM"}, {0, u""}};
    const auto actual = Lexemes(p);
    EXPECT_EQ(actual, expected) << Show(actual);
    EXPECT_EQ(p.CurrPos(), 13);
  }
  {
    // A stream shorter than its declared size ends where its bytes end.
    TBytesStream stream(TBytes(data.begin(), data.end()));
    TSQLParser p(&stream, 100000, Encoding::UTF8());
    const auto actual = Lexemes(p);
    ASSERT_EQ(actual.size(), 10u) << Show(actual);
    EXPECT_EQ(actual[8], (TLexeme{-105, u"1"}));
  }
  {
    TBytesStream stream(TBytes{});
    TSQLParser p(&stream, Encoding::UTF8());
    EXPECT_EQ(p.GetNextToken(), 0);
    EXPECT_EQ(p.GetNextToken(), 0);
  }
}

TEST(ParserStream, ToBeginReadsOnFromTheStream) {
  std::string data(cBlock + 10, ' ');
  data += "SELECT a";
  TBytesStream stream(TBytes(data.begin(), data.end()));
  TProbeParser p(&stream, Encoding::UTF8());
  p.SetOmitBlank(false);
  EXPECT_EQ(p.GetNextToken(), -107);
  EXPECT_EQ(p.StoredBlocks(), 1);
  p.ToBegin();
  EXPECT_EQ(p.StoredBlocks(), 0);
  EXPECT_EQ(p.CurrPos(), 0);
  EXPECT_EQ(p.GetNextToken(), 0);  // everything was read already
}

TEST(ParserStream, BrokenUtf8AtTheEnd) {
  // A cut sequence at the very end is decoded as it stands; the scan ends.
  for (const std::string tail : {"\xE2\x82", "\xF0", "\xF0\x9F\x98"}) {
    std::string data(cBlock - 1, ' ');
    data += "ab" + tail;
    TBytesStream stream(TBytes(data.begin(), data.end()));
    TSQLParser p(&stream, Encoding::UTF8());
    String text;
    EXPECT_EQ(p.GetNext(text), -103);
    EXPECT_EQ(text.substr(0, 2), u"ab");
    EXPECT_EQ(text.substr(2), String(text.size() - 2, u'\xFFFD'));
    EXPECT_EQ(p.GetNextToken(), 0);
  }
}

// A form feed between lexemes is a blank, as the server reads it: a text
// with form feeds gives the lexemes of the same text with spaces, from a
// string and from a stream (blanks and comments left out); with blanks kept, each run
// of them is one blank lexeme.
TEST(ParserStream, FormFeedIsABlank) {
  const std::string withFeeds = "SELECT\f1\f\fAS a,\t\f? -- x\f\nFROM\ft";
  std::string withSpaces = withFeeds;
  for (char& c : withSpaces)
    if (c == '\f') c = ' ';
  auto lexemes = [](TParser& p) {
    p.SetOmitComment(true);
    std::vector<std::pair<int32_t, String>> out;
    String text;
    for (int32_t code = p.GetNext(text); code != lcEnd; code = p.GetNext(text)) out.emplace_back(code, text);
    return out;
  };
  TSQLParser spaced(Utf8ToUnicodeString(withSpaces));
  spaced.SetOmitBlank(true);
  const auto expected = lexemes(spaced);
  ASSERT_EQ(expected.size(), 8u);
  TSQLParser fromString(Utf8ToUnicodeString(withFeeds));
  fromString.SetOmitBlank(true);
  EXPECT_EQ(lexemes(fromString), expected);
  TBytesStream stream(TBytes(withFeeds.begin(), withFeeds.end()));
  TSQLParser fromStream(&stream, Encoding::UTF8());
  fromStream.SetOmitBlank(true);
  EXPECT_EQ(lexemes(fromStream), expected);
  TSQLParser blanks(Utf8ToUnicodeString("a\f\f b"));
  blanks.SetOmitBlank(false);
  const auto kept = lexemes(blanks);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1], std::make_pair(int32_t(lcBlank), String(u"\f\f ")));
}

}  // namespace
}  // namespace jvo
