// The filter parser: trees and errors for a table of texts, field
// constraints with their alias, and the lexer's quoting.
#include <gtest/gtest.h>

#include <string>

#include "memdata/condition.h"
#include "memdata_fixture.h"
#include "rtl/format.h"

namespace jvo::test {
namespace {

// Parses filter and constraint texts against small record sets and checks the resulting expression
// trees. For the table of texts, Parse builds the tree and Render walks down it, calling ValueText
// for the constants, so one expected string per input covers trees and error messages alike. Later
// tests look at nodes and flags directly for what that string cannot show, such as a shared node,
// and the last one reads lexemes straight from TBoolParser.
std::string ValueText(const Variant& v) {
  if (v.VType() == varVariantArray) {
    std::string out = "[";
    // The text starts as a lone bracket, so a size above 1 means an item came before and a comma
    // is due.
    for (const Variant& e : v.VariantItems()) out += (out.size() > 1 ? "," : "") + ValueText(e);
    return out + "]";
  }
  if (v.IsNull()) return "null";
  // The type number is kept because the text alone hides the type: Qty > -5 gives 5:-5, a Double,
  // while -3 in an IN list gives 3:-3, an Integer.
  return std::to_string(v.VType()) + ":" + StringToUtf8(VarToStr(v));
}

// Render: the tree in a compact form: (L op R), fields by name, values as
// tag:text, modifiers as LOWER(x)/UPPER(x).
std::string Render(const TExpressionNode* n) {
  if (n == nullptr) return "<none>";
  // Indexed by NodeType, so the order must follow the enumerators up to ntOr; the check against
  // ntOr in the default branch guards the index.
  static const char* const ops[] = {"=", ">", "<", ">=", "<=", "<>", "AND", "OR"};
  switch (n->NodeType) {
    case ntField:
    case ntValue: {
      std::string s = n->NodeType == ntField ? StringToUtf8(n->FieldDesc->FName) : ValueText(n->Value);
      // On a field or value node LeftOperand is not an operand but the LOWER or UPPER modifier.
      if (n->LeftOperand != nullptr) s = (n->LeftOperand->NodeType == ntLower ? "LOWER(" : "UPPER(") + s + ")";
      return s;
    }
    case ntNot:
      return "NOT " + Render(n->LeftOperand);
    case ntTrue:
      return "TRUE";
    case ntFalse:
      return "FALSE";
    case ntLower:
      return "LOWER";
    case ntUpper:
      return "UPPER";
    case ntLike:
    case ntNotLike:
    case ntIn:
    case ntNotIn: {
      static const char* const names[] = {"LIKE", "NOT LIKE", "IN", "NOT IN"};
      return "(" + Render(n->LeftOperand) + " " + names[n->NodeType - ntLike] + " " + Render(n->RightOperand) + ")";
    }
    default:
      if (n->NodeType <= ntOr)
        return "(" + Render(n->LeftOperand) + " " + ops[n->NodeType] + " " + Render(n->RightOperand) + ")";
      return "?";
  }
}

class ConditionTest : public ::testing::Test {
 protected:
  // Field names are looked up in the list that Open builds, so it has to run before a text is
  // parsed.
  void SetUp() override { Rs.Open(); }
  std::string Parse(const char16_t* text) {
    TFilter f(&Rs, text);
    try {
      f.CreateExpression();
    } catch (const Exception& e) {
      EXPECT_EQ(f.Expression(), nullptr);
      return std::string("error: ") + e.what();
    }
    return Render(f.Expression());
  }
  TTestRecordSet Rs{{{u"a", dtInt32},
                     {u"Name", dtString, 20},
                     {u"Order Date", dtDateTime},
                     {u"O'Brien", dtInt32},
                     {u"Qty", dtInt32},
                     {u"t.x", dtInt32}}};
};

TEST_F(ConditionTest, TextsGiveTheseTreesOrErrors) {
  // AND binds tighter than OR. BETWEEN has no node of its own: it becomes >= AND <=, and NOT
  // BETWEEN becomes < OR >. A whole number beyond 32 bits, such as 2147483648, turns into a
  // Double.
  struct {
    const char16_t* Text;
    const char* Tree;
  } cases[] = {
      {u"", "<none>"},
      {u"   ", "<none>"},
      {u"a = 1", "(a = 3:1)"},
      {u"a = 1 b", "error: Illegal filter expression"},
      {u"a =", "error: Illegal filter expression"},
      {u"zz = 1", "error: Field zz not found"},
      {u"[Order Date] = '2024-01-01'", "(Order Date = 258:2024-01-01)"},
      {u"[O'Brien] > 0", "(O'Brien > 3:0)"},
      {u"a IS NULL", "(a = null)"},
      {u"a is not null", "(a <> null)"},
      {u"a IS 5", "error: Illegal filter expression"},
      {u"a BETWEEN 1 AND 5", "((a >= 3:1) AND (a <= 3:5))"},
      {u"a NOT BETWEEN 1 AND 5", "((a < 3:1) OR (a > 3:5))"},
      {u"a BETWEEN 1 AND -5", "error: Illegal filter expression"},
      {u"a NOT BETWEEN -1 AND 5", "error: Illegal filter expression"},
      {u"a IN (1, 2.5, 'x', -3)", "(a IN [3:1,5:2.5,258:x,3:-3])"},
      {u"a IN ()", "error: Illegal filter expression"},
      {u"a IN (1 2)", "(a IN [3:1,3:2])"},
      {u"a NOT IN (1)", "(a NOT IN [3:1])"},
      {u"a IN 1", "error: Illegal filter expression"},
      {u"Name = 'it''s'", "(Name = 258:it's)"},
      {u"Name = \"it''s\"", "(Name = 258:it's)"},
      {u"Name = \"a''b\"", "(Name = 258:a'b)"},
      {u"Name = \"it's\"", "(Name = 258:it's)"},
      {u"Name IN ('it''s', \"o'k\")", "(Name IN [258:it's,258:o'k])"},
      {u"LOWER(Name) = 'abc'", "(LOWER(Name) = 258:abc)"},
      {u"Name = UPPER('x')", "(Name = UPPER(258:x))"},
      {u"Qty > -5", "(Qty > 5:-5)"},
      {u"Qty > 5", "(Qty > 3:5)"},
      {u"Qty > 2147483648", "(Qty > 5:2147483648)"},
      {u"Qty > 1.5", "(Qty > 5:1.5)"},
      {u"Name NOT LIKE 'J%'", "(Name NOT LIKE 258:J%)"},
      {u"a = 1 OR a = 2 AND NOT a = 3", "((a = 3:1) OR ((a = 3:2) AND NOT (a = 3:3)))"},
      {u"(a = 1 OR a = 2) AND TRUE", "(((a = 3:1) OR (a = 3:2)) AND TRUE)"},
      {u"(a = 1", "error: Illegal filter expression"},
      {u"t.x = 1", "(t.x = 3:1)"},
      {u"a = TRUE OR a = FALSE", "((a = 11:True) OR (a = 11:False))"},
      {u"a NOT 1", "error: Illegal filter expression"},
      {u"a = 1 AND", "error: Illegal filter expression"},
      {u"a = [", "error: Field  not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.Text), c.Tree) << StringToUtf8(c.Text);
}

TEST_F(ConditionTest, BetweenSharesTheOperandAndBracketsKeepBlanks) {
  TFilter f(&Rs, u"a BETWEEN 1 AND 2");
  f.CreateExpression();
  const TExpressionNode* root = f.Expression();
  ASSERT_NE(root, nullptr);
  // BETWEEN puts one field node under both comparisons, so code that changes or frees nodes while
  // walking the tree meets it twice.
  EXPECT_EQ(root->LeftOperand->LeftOperand, root->RightOperand->LeftOperand);
  EXPECT_FALSE(root->UseCalculatedFields);
}

TEST_F(ConditionTest, UnknownCharacterRaisesTheLexerError) {
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(Parse(u"a = \x01").rfind("error: Parser", 0), 0u);
}

TEST_F(ConditionTest, FieldConstraintTakesOneAliasAndTurnsComplex) {
  TTestRecordSet rs({{u"Price", dtFloat}, {u"Cost", dtFloat}});
  rs.Open();
  // Value, in either case, names no field of the set and so stands for the constrained field,
  // Price. Naming a second real field, as Price > Cost does, makes the constraint complex; a
  // second unknown name, as in Value > Other, raises.
  TFieldConstraint simple(&rs, u"Value > 0 AND value < 100", u"bad price", rs.F(0), true);
  ASSERT_NE(simple.Expression(), nullptr);
  EXPECT_FALSE(simple.ComplexConstraint());
  EXPECT_EQ(simple.Expression()->LeftOperand->LeftOperand->FieldDesc, rs.F(0));
  TFieldConstraint own(&rs, u"Price > 0", u"bad", rs.F(0), true);
  EXPECT_FALSE(own.ComplexConstraint());
  TFieldConstraint complex(&rs, u"Price > Cost", u"bad", rs.F(0), true);
  EXPECT_TRUE(complex.ComplexConstraint());
  EXPECT_THROW(TFieldConstraint(&rs, u"Value > Other", u"bad", rs.F(0), true), Exception);
  TConstraint broken(&rs, u"Price >", u"bad", false);
  try {
    broken.CreateExpression();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Illegal constraint expression");
  }
  complex.EmptyConstraint();
  EXPECT_EQ(complex.Expression(), nullptr);
  EXPECT_EQ(complex.Field(), nullptr);
  EXPECT_FALSE(complex.ComplexConstraint());
}

TEST(BoolParser, StringsStepOverApostrophePairs) {
  TBoolParser p(u"'a''b' \"c''d\" \"e'f\" x");
  String lexem;
  EXPECT_EQ(p.GetNext(lexem), lcString);
  // The lexeme keeps its doubled apostrophes, which the lexer only steps over to find the closing
  // quote. They become single in the tree's values, as the table of texts shows.
  EXPECT_EQ(lexem, u"a''b");
  EXPECT_EQ(p.GetNext(lexem), lcString);
  EXPECT_EQ(lexem, u"c''d");
  EXPECT_EQ(p.GetNext(lexem), lcString);
  EXPECT_EQ(lexem, u"e'f");
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  p.SetText(u">= <> , like");
  EXPECT_EQ(p.GetNext(lexem), fcMoreEqual);
  EXPECT_EQ(p.GetNext(lexem), fcNoEqual);
  EXPECT_EQ(p.GetNext(lexem), lcSymbol);
  EXPECT_EQ(lexem, u",");
  EXPECT_EQ(p.GetNext(lexem), fcLike);
  // A keyword comes back in upper case, though the text has it in lower case.
  EXPECT_EQ(lexem, u"LIKE");
}

}  // namespace
}  // namespace jvo::test
