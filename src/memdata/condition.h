// Filter and constraint expressions: the filter lexer TBoolParser, the
// expression tree (TExpressionNode) and its recursive-descent parser
// TCondition with the record set's filter (TFilter), record constraints
// (TConstraint) and field constraints (TFieldConstraint).
//
// Grammar (keywords case-insensitive):
//   or      := and { OR and }
//   and     := cond { AND cond }
//   cond    := NOT cond | TRUE | FALSE | '(' or ')' | arg op arg
//            | arg [NOT] BETWEEN arg AND arg | arg [NOT] IN '(' list ')'
//            | arg IS [NOT] NULL | arg [NOT] LIKE arg
//   op      := = > < >= <= <>
//   arg     := field | [bracketed name] | 'text' | "text" | number
//            | -number | +number | NULL | TRUE | FALSE | LOWER(x) | UPPER(x)
// BETWEEN becomes (x >= a) AND (x <= b), NOT BETWEEN (x < a) OR (x > b),
// both sharing x's node. A number that is a whole 32-bit integer becomes an
// Integer Variant, any other number (and every signed number) a Double;
// numbers always use '.'. In a quoted text each pair of apostrophes stands
// for one apostrophe, in a scalar and in an IN list alike; a lone
// apostrophe inside double quotes is kept.
//
// Failures: a syntax error raises Exception "Illegal filter expression"
// (TFilter) or "Illegal constraint expression" (constraints); an unknown
// field "Field %s not found"; an unknown character the lexer's exception.
// After a failed parse the condition has no expression and no nodes.
//
// Ownership: a condition owns every node it parsed (the allocation chain)
// and keeps a non-owning pointer to its record set. One condition is used
// by one thread at a time.
#pragma once

#include <memory>

#include <cstdint>

#include "lexer/parser.h"
#include "rtl/variant.h"
#include "rtl/variant_payload.h"

namespace jvo {

class TData;
class TFieldDesc;

// Filter lexeme codes.
constexpr int32_t fcEqual = 1, fcMore = 2, fcLess = 3, fcMoreEqual = 4, fcLessEqual = 5, fcNoEqual = 6;
constexpr int32_t fcLeftParen = 7, fcRightParen = 8, fcMinus = 9, fcPlus = 10, fcLeftBracket = 11,
                  fcRightBracket = 12;
constexpr int32_t fcAnd = 13, fcFalse = 14, fcIs = 15, fcLike = 16, fcNot = 17, fcNull = 18, fcOr = 19,
                  fcTrue = 20, fcIn = 21, fcLower = 22, fcUpper = 23, fcBetween = 24;

// TBoolParser: the generic lexer with the filter tables; quoted strings use
// either quote, and a pair of apostrophes never ends a string.
class TBoolParser : public TParser {
  using TMeta = TParserMeta<TBoolParser, TParserClass>;
  JVO_CLASS_META(TBoolParser, TParser, TMeta)
 public:
  explicit TBoolParser(const String& text);
  TBoolParser(TStream* stream, int64_t size, const Encoding* encoding);

  bool OmitStringQuote() const { return FOmitStringQuote; }
  void SetOmitStringQuote(bool value) { FOmitStringQuote = value; }

 protected:
  void InitParser() override;
  bool IsStringQuote(char16_t ch) const override;
  void ToRightQuote(char16_t quote) override;

 private:
  bool FOmitStringQuote = false;
};

enum TExpressionType : uint8_t {
  ntEqual = 0, ntMore, ntLess, ntMoreEqual, ntLessEqual, ntNoEqual, ntAnd, ntOr, ntNot, ntField, ntValue,
  ntTrue, ntFalse, ntLike, ntNotLike, ntIn, ntNotIn, ntLower, ntUpper, ntBetween, ntNotBetween, ntMatch,
  ntGlob, ntRegExp
};

struct TInListIndex;

// TExpressionNode: one node of a parsed tree; owned by its condition.
struct TExpressionNode {
  TExpressionNode* NextAlloc = nullptr;
  TExpressionType NodeType = ntTrue;
  TExpressionNode* LeftOperand = nullptr;   // of a field/value node: its case modifier, if any
  TExpressionNode* RightOperand = nullptr;
  TExpressionNode* NextOperand = nullptr;   // always null
  TFieldDesc* FieldDesc = nullptr;          // ntField
  Variant Value;                            // ntValue (a Variant array for a value list)
  bool UseCalculatedFields = false;         // root only
  // A value list with its texts in upper case, made on the first
  // case-insensitive evaluation (the list itself never changes).
  Variant UpperValue;
  bool UpperValueReady = false;
  // The value list of an IN test prepared for lookups (its integers and
  // texts sorted), made on the first evaluation that can use it.
  std::shared_ptr<TInListIndex> InIndex;
};

class TCondition : public TObject {
  JVO_CLASS(TCondition, TObject)
 public:
  TCondition(TData* data, const String& text);
  ~TCondition() override;
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;

  // ExpressionError: raises the syntax error of the condition's kind.
  [[noreturn]] virtual void ExpressionError() = 0;
  // GetField: the field of that name, null when unknown.
  virtual TFieldDesc* GetField(const String& fieldName);
  // CreateExpression: parses Text (see the header comment); a blank text
  // gives no expression.
  virtual void CreateExpression();
  virtual void FreeExpression();

  TData* Data() const { return FData; }
  TExpressionNode* Expression() const { return FExpression; }
  const String& Text() const { return FText; }
  void SetText(const String& value) { FText = value; }

 protected:
  TExpressionNode* AllocNode();

  TData* FData;
  TExpressionNode* FExpression = nullptr;
  TExpressionNode* FFirstAlloc = nullptr;
  TBoolParser* FParser = nullptr;
  int32_t FCode = 0;
  String FStrLexem;
  String FText;

 private:
  void Next();
  void Expect(bool ok) {
    if (!ok) ExpressionError();
  }
  TExpressionNode* OrExpr();
  TExpressionNode* AndExpr();
  TExpressionNode* Condition();
  TExpressionNode* Comparison();
  TExpressionNode* Argument();
  TExpressionNode* FieldNode(const String& name);
  String DottedName();
  TExpressionNode* ValueList();
};

class TFilter : public TCondition {
  JVO_CLASS(TFilter, TCondition)
 public:
  using TCondition::TCondition;
  [[noreturn]] void ExpressionError() override;
};

class TConstraint : public TCondition {
  JVO_CLASS(TConstraint, TCondition)
 public:
  TConstraint(TData* data, const String& text, const String& constraintErrorMessage, bool useCreateExpression);
  [[noreturn]] void ExpressionError() override;
  void CreateExpression() override;
  void FreeExpression() override;
  virtual void EmptyConstraint();
  // ConstraintError: raises Exception with ErrorMessage.
  [[noreturn]] void ConstraintError() const;
  void UpdateConstraint(const String& text, const String& constraintErrorMessage);

  const String& ErrorMessage() const { return FErrorMessage; }
  bool ComplexConstraint() const { return FComplexConstraint; }

 protected:
  String FErrorMessage;
  String FAlias;
  bool FComplexConstraint = false;
};

class TFieldConstraint : public TConstraint {
  JVO_CLASS(TFieldConstraint, TConstraint)
 public:
  TFieldConstraint(TData* data, const String& text, const String& constraintErrorMessage, TFieldDesc* field,
                   bool useCreateExpression);
  // GetField: the constrained field also answers to one alias (the first
  // unknown name); naming any other field makes the constraint complex.
  TFieldDesc* GetField(const String& fieldName) override;
  void EmptyConstraint() override;
  void UpdateConstraint(const String& text, const String& constraintErrorMessage, TFieldDesc* field);

  TFieldDesc* Field() const { return FField; }

 protected:
  TFieldDesc* FField = nullptr;
};

}  // namespace jvo
