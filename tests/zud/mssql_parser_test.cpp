// The Transact-SQL lexer: keywords, bracketed and quoted names, comments,
// national strings, variables and temporary names, TOP as a select
// modifier, and the clause order that ends ORDER BY at COMPUTE/FOR/OPTION.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "foundation/encoding.h"
#include "foundation/stream.h"
#include "lexer/sql_clauses.h"
#include "zud/mssql_parser.h"

namespace jvo {
namespace {

struct TLex {
  int32_t Code;
  String Text;
  bool operator==(const TLex& o) const { return Code == o.Code && Text == o.Text; }
};

void PrintTo(const TLex& l, std::ostream* os) { *os << "(" << l.Code << " '" << StringToUtf8(l.Text) << "')"; }

std::string Show(const std::vector<TLex>& v) {
  std::ostringstream os;
  for (const TLex& l : v) os << "(" << l.Code << " '" << StringToUtf8(l.Text) << "') ";
  return os.str();
}

std::vector<TLex> Lex(const String& text, bool omitBlank = true, bool omitComment = true) {
  TMSParser p(text);
  p.SetOmitBlank(omitBlank);
  p.SetOmitComment(omitComment);
  std::vector<TLex> out;
  String s;
  for (int32_t c = p.GetNext(s); c != lcEnd; c = p.GetNext(s)) out.push_back({c, s});
  return out;
}

TEST(MSParser, LexemeTable) {
  struct Case {
    const char16_t* Text;
    std::vector<TLex> Expected;
  };
  const Case cases[] = {
      // Transact-SQL keywords in any letter case (a keyword's text comes
      // from the table).
      {u"exec Proc go top Declare call create", {{160, u"EXEC"}, {1007, u"PROC"}, {1005, u"GO"}, {1012, u"TOP"},
                                                  {107, u"DECLARE"}, {158, u"CALL"}, {159, u"CREATE"}}},
      {u"ALTER PROCEDURE FUNCTION TRIGGER VIEW TABLE RULE DEFAULT REPLACE CROSS",
       {{1000, u"ALTER"}, {1008, u"PROCEDURE"}, {1004, u"FUNCTION"}, {1013, u"TRIGGER"}, {1014, u"VIEW"},
        {1011, u"TABLE"}, {1010, u"RULE"}, {1003, u"DEFAULT"}, {1009, u"REPLACE"}, {1002, u"CROSS"}}},
      {u"SELECT EXECUTE WITH", {{147, u"SELECT"}, {113, u"EXECUTE"}, {156, u"WITH"}}},
      // A near-keyword is an identifier.
      {u"TOPS EXECS GOTO", {{lcIdent, u"TOPS"}, {lcIdent, u"EXECS"}, {lcIdent, u"GOTO"}}},
      // Bracketed names with blanks and dots inside; double-quoted names.
      {u"[Order Details].[Unit Price]", {{lcIdent, u"[Order Details]"}, {14, u"."}, {lcIdent, u"[Unit Price]"}}},
      {u"\"my col\" [select]", {{lcIdent, u"\"my col\""}, {lcIdent, u"[select]"}}},
      // A doubled ] ends the bracket; the rest follows as another name.
      {u"[a]]b]", {{lcIdent, u"[a]"}, {lcIdent, u"]b]"}}},
      // A name that never closes runs to the end.
      {u"[open", {{lcIdent, u"[open"}}},
      // Strings: N'..' is the letter N then the string; '' inside a string.
      {u"N'abc'", {{lcIdent, u"N"}, {lcString, u"abc"}}},
      {u"'it''s'", {{lcString, u"it"}, {lcString, u"s"}}},
      {u"'[not a name]'", {{lcString, u"[not a name]"}}},
      // Variables and temporary names.
      {u"@x = @@ROWCOUNT", {{22, u"@"}, {lcIdent, u"x"}, {19, u"="}, {22, u"@"}, {22, u"@"}, {lcIdent, u"ROWCOUNT"}}},
      {u"#t ##g", {{lcIdent, u"#t"}, {lcIdent, u"##g"}}},
      // Comments are skipped; markers inside them are not lexemes.
      {u"a /* ? [x */ b -- ? c\nd", {{lcIdent, u"a"}, {lcIdent, u"b"}, {lcIdent, u"d"}}},
      // Numbers and the decimal separator.
      {u"1.5 10", {{lcNumber, u"1.5"}, {lcNumber, u"10"}}},
  };
  for (const Case& c : cases) {
    const auto got = Lex(c.Text);
    EXPECT_EQ(got, c.Expected) << StringToUtf8(c.Text) << " gave " << Show(got);
  }
}

TEST(MSParser, CommentsAreLexemesWhenKept) {
  const auto got = Lex(u"a/*x*/--y\n", false, false);
  const std::vector<TLex> expected{{lcIdent, u"a"}, {lcComment, u"/*x*/"}, {lcComment, u"--y"}, {lcBlank, u"\n"}};
  EXPECT_EQ(got, expected) << Show(got);
}

// Block comments nest as the server reads them: every "/*" inside one needs
// its own "*/"; a "--" or a quote inside a block comment is comment text; a
// "/*" inside a line comment or a string opens nothing. The same lexemes
// (with their lines) come from a string and from a UTF-8 stream.
TEST(MSParser, BlockCommentsNest) {
  struct Case {
    const char16_t* Text;
    std::vector<TLex> Expected;
    int64_t Lines;  // line breaks counted by the end
  };
  const Case cases[] = {
      {u"/* a /* b */ ? */ x", {{lcIdent, u"x"}}, 0},
      {u"/* was /* v1 */ purge ? */ SELECT ?", {{147, u"SELECT"}, {21, u"?"}}, 0},
      {u"/*1/*2/*3*/2*/1*/ a /*x*/ b", {{lcIdent, u"a"}, {lcIdent, u"b"}}, 0},
      {u"/* it's -- */ a", {{lcIdent, u"a"}}, 0},
      {u"/* [ \" */ a", {{lcIdent, u"a"}}, 0},
      {u"-- /* \na ? */", {{lcIdent, u"a"}, {21, u"?"}, {10, u"*"}, {15, u"/"}}, 1},
      {u"'/*' ? '*/'", {{lcString, u"'/*'"}, {21, u"?"}, {lcString, u"'*/'"}}, 0},
      {u"[/*] ? [*/]", {{lcIdent, u"[/*]"}, {21, u"?"}, {lcIdent, u"[*/]"}}, 0},
      // "/*/" opens a comment and closes nothing; "/**/" is a whole one.
      {u"/*/ a */ b", {{lcIdent, u"b"}}, 0},
      {u"/**/a/**/", {{lcIdent, u"a"}}, 0},
      // Unterminated at any depth: the rest of the text is comment.
      {u"a /* /* */ ?", {{lcIdent, u"a"}}, 0},
      {u"a /* b\r\n/* c\n*/\n*/ ?", {{lcIdent, u"a"}, {21, u"?"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    for (const bool stream : {false, true}) {
      TBytesStream bytes(Encoding::UTF8()->GetBytes(String(c.Text)));
      std::unique_ptr<TMSParser> p(stream ? new TMSParser(&bytes, Encoding::UTF8()) : new TMSParser(c.Text));
      p->SetOmitBlank(true);
      p->SetOmitComment(true);
      p->SetQuotedString(true);
      std::vector<TLex> got;
      String s;
      for (int32_t code = p->GetNext(s); code != lcEnd; code = p->GetNext(s)) got.push_back({code, s});
      EXPECT_EQ(got, c.Expected) << (stream ? "stream: " : "string: ") << Show(got);
      EXPECT_EQ(p->CurrLine(), c.Lines) << (stream ? "stream" : "string");
    }
  }
  // The generic lexer keeps its own rule: the first "*/" ends the comment.
  TSQLParser generic(u"/* a /* b */ x */");
  generic.SetOmitBlank(true);
  generic.SetOmitComment(true);
  EXPECT_EQ(generic.GetNextToken(), lcIdent);
}

TEST(MSParser, TopTakesItsRowCountOnlyWhenANumberFollows) {
  {
    TMSParser p(u"SELECT TOP 10 a");
    p.SetOmitBlank(true);
    ASSERT_EQ(p.GetNextToken(), 147);
    ASSERT_EQ(p.GetNextToken(), lxMSTop);
    EXPECT_TRUE(p.IsSelectModifier(lxMSTop));
    EXPECT_EQ(p.GetNextToken(), lcIdent);  // the 10 was consumed
    EXPECT_EQ(p.Lexem(), u"a");
  }
  {
    TMSParser p(u"SELECT TOP (5) a");
    p.SetOmitBlank(true);
    p.GetNextToken();
    p.GetNextToken();
    EXPECT_TRUE(p.IsSelectModifier(lxMSTop));
    EXPECT_EQ(p.GetNextToken(), 8);  // stepped back to the parenthesis
  }
  TMSParser p(u"x");
  EXPECT_TRUE(p.IsSelectModifier(100));
  EXPECT_TRUE(p.IsSelectModifier(110));
  EXPECT_FALSE(p.IsSelectModifier(147));
}

TEST(MSParser, VirtualConstructorAndClauseOrder) {
  const TSQLParserClass* cls = TMSParser::ClassInfo();
  std::unique_ptr<TSQLParser> p(cls->Create(u"GO"));
  EXPECT_EQ(p->ClassName(), u"TMSParser");
  EXPECT_EQ(p->GetNextToken(), lxMSGo);
  // ORDER BY stops at COMPUTE, FOR and OPTION.
  EXPECT_EQ(SetOrderBy(u"SELECT a FROM t ORDER BY a OPTION (MAXDOP 1)", u"", cls),
            u"SELECT a FROM t OPTION (MAXDOP 1)");
  EXPECT_EQ(SetOrderBy(u"SELECT a FROM t ORDER BY a FOR XML AUTO", u"b", cls),
            u"SELECT a FROM t ORDER BY b FOR XML AUTO");
  EXPECT_EQ(GetWhereClause(u"SELECT a FROM [t w] WHERE [x]=1 ORDER BY a", cls, true, u"&"), u"[x]=1");
  EXPECT_EQ(p->CompareClauseLexems(lxMSOption, lxMSCompute), 1);
  EXPECT_EQ(p->CompareClauseLexems(152, 155), -2);  // UNION is no clause here
}

}  // namespace
}  // namespace jvo
