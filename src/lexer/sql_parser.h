// TSQLParser: the SQL lexer, a TParser with SQL character classes, the SQL
// keyword and symbol tables and the list of clause keywords of a SELECT.
//
// Differences from TParser: '#' and '$' are letters; only the apostrophe
// quotes strings and the double quote quotes identifiers; "--" starts a line
// comment; the decimal separator is '.'; symbols outside the SQL symbol
// table (for example '<') come back one character at a time as -102.
//
// TSQLParserClass is the class reference of the family: its Create is the
// virtual constructor, and it carries the class functions
// IsNumericMacroNameAllowed, IsFunctionOrConst and IsQuasiColumn, which a
// dialect overrides by deriving its own reference type from TSQLParserClass.
// A dialect derives from TSQLParser, declares its reference with
//   using TMeta = TParserMeta<TMyParser, TSQLParserClass /* or its own */>;
//   JVO_CLASS_META(TMyParser, TSQLParser, TMeta)
// inherits or defines the string and stream constructors, and (when it
// overrides InitParser) calls InitParser() at the end of each of them. Its
// own tables must be built, sorted and indexed (TLexemList::BuildIndex)
// while the library loads.
#pragma once

#include "lexer/parser.h"

namespace jvo {

class TSQLParser;

class TSQLParserClass : public TParserClass {
 public:
  using TParserClass::TParserClass;
  // Create: the virtual constructor over a string; the caller owns the
  // result.
  TSQLParser* Create(const String& Text) const;
  TSQLParser* Create(TStream* Stream, int64_t ASize, const Encoding* AEncoding) const;
  TSQLParser* Create(TStream* Stream, const Encoding* AEncoding) const;

  // Class functions (slots 15 to 17).
  virtual bool IsNumericMacroNameAllowed() const { return false; }
  // IsFunctionOrConst: True exactly for "NULL".
  virtual bool IsFunctionOrConst(const String& UpperedName) const { return UpperedName == u"NULL"; }
  virtual bool IsQuasiColumn(const String& UpperedName) const {
    (void)UpperedName;
    return false;
  }
};

class TSQLParser : public TParser {
  using TMeta = TParserMeta<TSQLParser, TSQLParserClass>;
  JVO_CLASS_META(TSQLParser, TParser, TMeta)

 public:
  explicit TSQLParser(const String& Text);
  TSQLParser(TStream* Stream, int64_t ASize, const Encoding* AEncoding);
  TSQLParser(TStream* Stream, const Encoding* AEncoding) : TSQLParser(Stream, -1, AEncoding) {}

  // IsMacroAllowed: a macro may follow every lexeme except a quoted string.
  virtual bool IsMacroAllowed(int32_t Code) const { return Code != lcString; }
  // IsSelectModifier: ALL and DISTINCT.
  virtual bool IsSelectModifier(int32_t Code) { return Code == lxALL || Code == lxDISTINCT; }

  // IsClauseLexem: Code is in the clause list.
  bool IsClauseLexem(int32_t Code) const { return FClauses->IndexOf(Code) >= 0; }
  // CompareClauseLexems: -2 when either code is not a clause; otherwise 1
  // when Code1 stands after Code2 in the clause list, -1 before, 0 equal.
  int CompareClauseLexems(int32_t Code1, int32_t Code2) const;

  const TClauseList* Clauses() const { return FClauses; }

 protected:
  void InitParser() override;
  bool IsAlpha(char16_t Ch) const override;
  bool IsStringQuote(char16_t Ch) const override { return Ch == u'\''; }
  bool IsIdentQuote(char16_t Ch) const override { return Ch == u'"'; }
  bool IsInlineComment(char16_t Ch, int32_t APos) override;

  const TClauseList* FClauses = nullptr;
};

inline TSQLParser* TSQLParserClass::Create(const String& Text) const {
  return static_cast<TSQLParser*>(DoCreate(Text));
}
inline TSQLParser* TSQLParserClass::Create(TStream* Stream, int64_t ASize, const Encoding* AEncoding) const {
  return static_cast<TSQLParser*>(DoCreate(Stream, ASize, AEncoding));
}
inline TSQLParser* TSQLParserClass::Create(TStream* Stream, const Encoding* AEncoding) const {
  return static_cast<TSQLParser*>(DoCreate(Stream, -1, AEncoding));
}

}  // namespace jvo
