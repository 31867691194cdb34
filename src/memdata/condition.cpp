// The filter lexer and the parser of filter and constraint expressions.
#include "memdata/condition.h"

#include <utility>
#include <vector>

#include "memdata/variant_compare.h"
#include "lexer/lexem_list.h"
#include "memdata/data.h"
#include "memdata/field_desc.h"
#include "rtl/format.h"

namespace jvo {

namespace {

struct TFilterTables {
  TLexemList Symbols;
  TLexemList Keywords;
  TFilterTables() {
    const std::pair<const char16_t*, int32_t> symbols[] = {
        {u"=", fcEqual},      {u">", fcMore},        {u"<", fcLess},       {u">=", fcMoreEqual},
        {u"<=", fcLessEqual}, {u"<>", fcNoEqual},    {u"(", fcLeftParen},  {u")", fcRightParen},
        {u"-", fcMinus},      {u"+", fcPlus},        {u"[", fcLeftBracket}, {u"]", fcRightBracket}};
    const std::pair<const char16_t*, int32_t> keywords[] = {
        {u"AND", fcAnd},   {u"FALSE", fcFalse}, {u"IS", fcIs},       {u"NOT", fcNot},
        {u"NULL", fcNull}, {u"OR", fcOr},       {u"TRUE", fcTrue},   {u"LIKE", fcLike},
        {u"IN", fcIn},     {u"LOWER", fcLower}, {u"UPPER", fcUpper}, {u"BETWEEN", fcBetween}};
    for (const auto& [text, code] : symbols) Symbols.Add(text, code);
    for (const auto& [text, code] : keywords) Keywords.Add(text, code);
    Symbols.Sort();
    Keywords.Sort();
    Symbols.BuildIndex();
    Keywords.BuildIndex();
  }
};

const TFilterTables& FilterTables() {
  static const TFilterTables tables;
  return tables;
}

// Builds the tables while the library loads; afterwards they are only read.
[[maybe_unused]] const TFilterTables& gLoadFilterTables = FilterTables();

// ReduceApostrophes: each pair of apostrophes becomes one; a lone one stays.
String ReduceApostrophes(const String& s) {
  String out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == u'\'' && i + 1 < s.size() && s[i + 1] == u'\'') ++i;
  }
  return out;
}

Variant NumberValue(const String& text) {
  int32_t i;
  if (TryStrToInt(text, i)) {
    // Only plain decimal digits reach here; hexadecimal forms are not numbers
    // of the filter lexer.
    return Variant(i);
  }
  return Variant(StrToFloat(text));
}

}  // namespace

// ---- TBoolParser ----

TBoolParser::TBoolParser(const String& text) : TParser(text) { InitParser(); }

TBoolParser::TBoolParser(TStream* stream, int64_t size, const Encoding* encoding) : TParser(stream, size, encoding) {
  InitParser();
}

void TBoolParser::InitParser() {
  TParser::InitParser();
  FSymbolLexems = &FilterTables().Symbols;
  FKeywordLexems = &FilterTables().Keywords;
  FOmitStringQuote = false;
}

bool TBoolParser::IsStringQuote(char16_t ch) const {
  if (FOmitStringQuote) return false;
  return ch == u'"' || ch == u'\'';
}

void TBoolParser::ToRightQuote(char16_t quote) {
  while (Pos <= TextLength) {
    const char16_t c = GetChar(Pos);
    if (c == u'\'' && Pos < TextLength && GetChar(Pos + 1) == u'\'') {
      Pos += 2;
      continue;
    }
    if (c == quote) return;
    ++Pos;
  }
}

// ---- TCondition ----

TCondition::TCondition(TData* data, const String& text) : FData(data), FText(text) {}

TCondition::~TCondition() {
  // FreeExpression is virtual; the base release is what a destructor can run.
  TCondition::FreeExpression();
  delete FParser;
}

TFieldDesc* TCondition::GetField(const String& fieldName) {
  // An empty name (as in "[]") names no field, whatever the fields' other
  // names hold.
  if (fieldName.empty()) return nullptr;
  return FData != nullptr ? FData->FindField(fieldName) : nullptr;
}

TExpressionNode* TCondition::AllocNode() {
  auto* node = new TExpressionNode();
  node->NextAlloc = FFirstAlloc;
  FFirstAlloc = node;
  return node;
}

void TCondition::FreeExpression() {
  while (FFirstAlloc != nullptr) {
    TExpressionNode* next = FFirstAlloc->NextAlloc;
    delete FFirstAlloc;
    FFirstAlloc = next;
  }
  FExpression = nullptr;
}

void TCondition::CreateExpression() {
  FreeExpression();
  if (Trim(FText).empty()) return;
  FParser = new TBoolParser(FText);
  try {
    FParser->ToBegin();
    Next();
    FExpression = OrExpr();
    for (TExpressionNode* n = FFirstAlloc; n != nullptr; n = n->NextAlloc) {
      if (n->NodeType == ntField && n->FieldDesc != nullptr && n->FieldDesc->FFieldDescKind == fdkCalculated) {
        FExpression->UseCalculatedFields = true;
        break;
      }
    }
    if (FCode != lcEnd) ExpressionError();
  } catch (...) {
    delete FParser;
    FParser = nullptr;
    FreeExpression();
    throw;
  }
  delete FParser;
  FParser = nullptr;
}

void TCondition::Next() { FCode = FParser->GetNext(FStrLexem); }

TExpressionNode* TCondition::OrExpr() {
  TExpressionNode* left = AndExpr();
  while (FCode == fcOr) {
    Next();
    TExpressionNode* node = AllocNode();
    node->NodeType = ntOr;
    node->LeftOperand = left;
    node->RightOperand = AndExpr();
    left = node;
  }
  return left;
}

TExpressionNode* TCondition::AndExpr() {
  TExpressionNode* left = Condition();
  while (FCode == fcAnd) {
    Next();
    TExpressionNode* node = AllocNode();
    node->NodeType = ntAnd;
    node->LeftOperand = left;
    node->RightOperand = Condition();
    left = node;
  }
  return left;
}

TExpressionNode* TCondition::Condition() {
  switch (FCode) {
    case lcIdent:
    case lcNumber:
    case lcString:
    case fcMinus:
    case fcPlus:
    case fcLeftBracket:
    case fcRightBracket:
    case fcBetween:
    case fcLower:
    case fcUpper:
      return Comparison();
    case fcNot: {
      Next();
      TExpressionNode* node = AllocNode();
      node->NodeType = ntNot;
      node->LeftOperand = Condition();
      return node;
    }
    case fcTrue:
    case fcFalse: {
      TExpressionNode* node = AllocNode();
      node->NodeType = FCode == fcTrue ? ntTrue : ntFalse;
      Next();
      return node;
    }
    case fcLeftParen: {
      Next();
      TExpressionNode* result = OrExpr();
      Expect(FCode == fcRightParen);
      Next();
      return result;
    }
    default:
      ExpressionError();
  }
  return nullptr;
}

TExpressionNode* TCondition::Comparison() {
  TExpressionNode* node = AllocNode();
  node->LeftOperand = Argument();
  bool negated = false;
  bool isNull = false;
  switch (FCode) {
    case fcEqual:
      node->NodeType = ntEqual;
      break;
    case fcIs:
      node->NodeType = ntEqual;
      isNull = true;
      break;
    case fcMore:
      node->NodeType = ntMore;
      break;
    case fcLess:
      node->NodeType = ntLess;
      break;
    case fcMoreEqual:
      node->NodeType = ntMoreEqual;
      break;
    case fcLessEqual:
      node->NodeType = ntLessEqual;
      break;
    case fcNoEqual:
      node->NodeType = ntNoEqual;
      break;
    case fcLike:
      node->NodeType = ntLike;
      break;
    case fcNot:
      negated = true;
      break;
    case fcIn:
      node->NodeType = ntIn;
      break;
    case fcBetween:
      node->NodeType = ntBetween;
      break;
    default:
      ExpressionError();
  }
  Next();
  if (isNull) {
    if (FCode == fcNot) {
      Next();
      Expect(FCode == fcNull);
      node->NodeType = ntNoEqual;
    } else {
      Expect(FCode == fcNull);
    }
  }
  if (negated) {
    if (FCode == fcLike) {
      node->NodeType = ntNotLike;
      Next();
    } else if (FCode == fcIn) {
      node->NodeType = ntNotIn;
      Next();
      Expect(FCode == fcLeftParen);
    } else if (FCode == fcBetween) {
      node->NodeType = ntNotBetween;
      Next();
      Expect(FCode == lcString || FCode == lcNumber);
    } else {
      ExpressionError();
    }
  }
  if (node->NodeType == ntIn) Expect(FCode == fcLeftParen);
  if (node->NodeType == ntBetween || node->NodeType == ntNotBetween) {
    const bool inverse = node->NodeType == ntNotBetween;
    node->RightOperand = Argument();
    Expect(FCode == fcAnd);
    TExpressionNode* node2 = AllocNode();
    node2->LeftOperand = node->LeftOperand;
    node->NodeType = inverse ? ntLess : ntMoreEqual;
    node2->NodeType = inverse ? ntMore : ntLessEqual;
    Next();
    Expect(FCode == lcString || FCode == lcNumber);
    node2->RightOperand = Argument();
    TExpressionNode* result = AllocNode();
    result->NodeType = inverse ? ntOr : ntAnd;
    result->LeftOperand = node;
    result->RightOperand = node2;
    return result;
  }
  node->RightOperand = Argument();
  return node;
}

TExpressionNode* TCondition::FieldNode(const String& name) {
  TFieldDesc* field = GetField(name);
  if (field == nullptr) throw Exception(FormatFieldNotFound(name));
  TExpressionNode* node = AllocNode();
  node->NodeType = ntField;
  node->FieldDesc = field;
  node->Value = Variant(name);
  return node;
}

String TCondition::DottedName() {
  String name = FStrLexem;
  Next();
  while (FStrLexem == u".") {
    Next();
    if (FCode != lcIdent) break;
    name += u".";
    name += FStrLexem;
    Next();
  }
  return name;
}

TExpressionNode* TCondition::ValueList() {
  std::vector<std::pair<String, int32_t>> items;
  const char16_t savedSeparator = FParser->DecSeparator();
  FParser->SetDecSeparator(u'.');
  try {
    Next();
    Expect(FCode != fcRightParen && FCode != lcEnd);
    while (FCode != fcRightParen && FCode != lcEnd) {
      if (FStrLexem == u",") {
        Next();
        continue;
      }
      String sign;
      if (FCode == fcMinus || FCode == fcPlus) {
        sign = FStrLexem;
        Next();
      }
      Expect(FCode == lcNumber || FCode == lcString);
      items.emplace_back(sign + FStrLexem, FCode);
      Next();
    }
    Expect(FCode == fcRightParen);
  } catch (...) {
    FParser->SetDecSeparator(savedSeparator);
    throw;
  }
  FParser->SetDecSeparator(savedSeparator);
  TExpressionNode* node = AllocNode();
  node->NodeType = ntValue;
  TVariantArray values;
  values.reserve(items.size());
  for (const auto& [text, code] : items) {
    if (code == lcNumber) values.push_back(NumberValue(text));
    else values.push_back(Variant(ReduceApostrophes(text)));
  }
  node->Value = VarArrayOf(std::move(values));
  Next();
  return node;
}

TExpressionNode* TCondition::Argument() {
  switch (FCode) {
    case fcLeftBracket: {
      FParser->SetOmitBlank(false);
      FParser->SetOmitStringQuote(true);
      String name;
      try {
        Next();
        while (FCode != fcRightBracket && FCode != lcEnd) {
          name += FStrLexem;
          Next();
        }
      } catch (...) {
        FParser->SetOmitBlank(true);
        FParser->SetOmitStringQuote(false);
        throw;
      }
      FParser->SetOmitBlank(true);
      FParser->SetOmitStringQuote(false);
      TExpressionNode* node = FieldNode(name);
      Next();
      return node;
    }
    case lcIdent:
      return FieldNode(DottedName());
    case lcString: {
      TExpressionNode* node = AllocNode();
      node->NodeType = ntValue;
      node->Value = Variant(ReduceApostrophes(FStrLexem));
      Next();
      return node;
    }
    case lcNumber: {
      TExpressionNode* node = AllocNode();
      node->NodeType = ntValue;
      node->Value = NumberValue(FStrLexem);
      Next();
      return node;
    }
    case fcLeftParen:
      return ValueList();
    case fcMinus:
    case fcPlus: {
      const String sign = FStrLexem;
      Next();
      Expect(FCode == lcNumber);
      TExpressionNode* node = AllocNode();
      node->NodeType = ntValue;
      node->Value = Variant(StrToFloat(sign + FStrLexem));
      Next();
      return node;
    }
    case fcFalse:
    case fcNull:
    case fcTrue: {
      TExpressionNode* node = AllocNode();
      node->NodeType = ntValue;
      node->Value = FCode == fcNull ? Variant::Null() : Variant(FCode == fcTrue);
      Next();
      return node;
    }
    case fcLower:
    case fcUpper: {
      TExpressionNode* modifier = AllocNode();
      modifier->NodeType = FCode == fcLower ? ntLower : ntUpper;
      Next();
      Expect(FCode == fcLeftParen);
      Next();
      if (FCode == lcString) {
        TExpressionNode* node = AllocNode();
        node->NodeType = ntValue;
        node->Value = Variant(ReduceApostrophes(FStrLexem));
        Next();
        Expect(FCode == fcRightParen);
        Next();
        node->LeftOperand = modifier;
        return node;
      }
      if (FCode == lcIdent) {
        TExpressionNode* node = FieldNode(DottedName());
        Expect(FCode == fcRightParen);
        Next();
        node->LeftOperand = modifier;
        return node;
      }
      Next();
      return modifier;
    }
    default:
      ExpressionError();
  }
  return nullptr;
}

// ---- TFilter, TConstraint, TFieldConstraint ----

void TFilter::ExpressionError() { throw Exception(u"Illegal filter expression"); }

TConstraint::TConstraint(TData* data, const String& text, const String& constraintErrorMessage,
                         bool useCreateExpression)
    : TCondition(data, text), FErrorMessage(constraintErrorMessage) {
  if (useCreateExpression) CreateExpression();
}

void TConstraint::ExpressionError() { throw Exception(u"Illegal constraint expression"); }

void TConstraint::CreateExpression() {
  FComplexConstraint = false;
  TCondition::CreateExpression();
}

void TConstraint::FreeExpression() {
  TCondition::FreeExpression();
  FComplexConstraint = false;
  FAlias.clear();
}

void TConstraint::EmptyConstraint() {
  FreeExpression();
  FErrorMessage.clear();
  FText.clear();
}

void TConstraint::ConstraintError() const { throw Exception(FErrorMessage); }

void TConstraint::UpdateConstraint(const String& text, const String& constraintErrorMessage) {
  FText = text;
  FErrorMessage = constraintErrorMessage;
  CreateExpression();
}

TFieldConstraint::TFieldConstraint(TData* data, const String& text, const String& constraintErrorMessage,
                                   TFieldDesc* field, bool useCreateExpression)
    : TConstraint(data, text, constraintErrorMessage, false) {
  FField = field;
  if (useCreateExpression) CreateExpression();
}

TFieldDesc* TFieldConstraint::GetField(const String& fieldName) {
  if (fieldName.empty()) return nullptr;
  TFieldDesc* f = FData != nullptr ? FData->FindField(fieldName) : nullptr;
  if (f == nullptr) {
    if (FAlias.empty()) FAlias = fieldName;
    if (FixedTextCompare(fieldName, FAlias, true) == 0) return FField;
    return nullptr;
  }
  if (FField == nullptr || FixedTextCompare(f->FName, FField->FName, true) != 0) FComplexConstraint = true;
  return f;
}

void TFieldConstraint::EmptyConstraint() {
  TConstraint::EmptyConstraint();
  FField = nullptr;
}

void TFieldConstraint::UpdateConstraint(const String& text, const String& constraintErrorMessage,
                                        TFieldDesc* field) {
  FField = field;
  TConstraint::UpdateConstraint(text, constraintErrorMessage);
}

}  // namespace jvo
