// TParser: the generic lexer, over a string or a byte stream.
//
// A lexer splits text into lexemes and hands back one (code, text) pair per
// call of GetNext / GetNextToken:
//   0     end of text (empty text)
//   -102  a symbol character that no entry of the symbol table covers
//   -103  identifier; a quoted identifier keeps its quote characters
//   -105  number: digits, optionally DecSeparator and more digits
//   -106  quoted string: the characters between the quotes (with
//         QuotedString set, the quotes too)
//   -107  run of blanks (space, tab, form feed) and line breaks (only while
//         OmitBlank is False)
//   -108  comment with its markers (only while OmitComment is False)
//   1..   a symbol-table or keyword-table code; a keyword's text is upper
//         case while Uppered is set
// Keywords match case-insensitively for ASCII letters only.
//
// Positions are UTF-16 code units. CurrPos, PrevPos and PrevPrevPos are
// 0-based positions in the whole text: where the next scan starts, where the
// last scan step began (blanks in front of the lexeme included) and where the
// one before it began. Lines and columns count from 0. Back returns to the
// start of the last scan step, so the next call scans the same lexeme again.
//
// Stream sources are read in blocks of at most 65,536 bytes and decoded with
// the lexer's encoding; a UTF-8 sequence cut by a block end is read again
// with the next block, so a stream gives the same lexemes and positions as
// the decoded string (stream sources count the line breaks inside quoted
// text, as string sources do with AdvancedStringParsing). A stream that
// hands out fewer bytes per read still fills whole blocks; bytes after the
// declared size are not read. Blocks that the start of the last scan step
// no longer needs are released at every step.
//
// Failures: a character that is neither blank, letter, digit, quote nor
// symbol (control characters, a zero character inside the text) raises
// Exception "Parser: The unknown symbol $XXXX  'c'" and the lexer stays on
// it. Unterminated strings, quoted identifiers and comments run to the end of
// the text. Broken internal invariants fail an assertion naming
// "Common\Source\CRParser".
//
// Creating a lexer: directly (TSQLParser parser(text)), or through a class
// reference (TParserClass::Create, the virtual constructor). Every
// constructor ends by running InitParser. A derived class that overrides
// InitParser or ToBegin must call InitParser() at the end of each of its own
// constructors, because a base constructor cannot reach the derived override;
// InitParser resets options and position and may run more than once.
//
// The character classes (IsAlpha, IsNumber, IsSymbol) of the characters
// below 256 are read into a table when InitParser runs; they must depend on
// the character alone (not on options or the object's state), because the
// table is computed once per class, the first time an object of that class
// runs InitParser, and copied from there afterwards (thread-safe). The quote
// tests are in the table too, but read from it only for a class that claims
// (below). A lexeme's text is copied out of the source only when it is asked
// for (Lexem, GetNext).
//
// A class whose character tests (IsStringQuote, IsIdentQuote) depend on the
// character alone and whose IsInlineComment is "the character C twice" may
// say so for objects of exactly its own type (ClaimPlainHooks in its
// InitParser, after the base InitParser ran): the lexer then reads those
// tests from its character table instead of calling them. An object of a
// class derived from it calls the virtual tests again until that class
// claims too.
//
// The symbol and keyword tables are shared and not owned; set options between
// creation and scanning. One lexer object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <typeinfo>

#include "foundation/value_string_lists.h"
#include "lexer/lexem_codes.h"
#include "lexer/lexem_list.h"
#include "rtl/classinfo.h"
#include "rtl/ustring.h"

namespace jvo {

class TStream;
class Encoding;
class TParser;

// TParserClass: the class reference of the lexer family. Create is the
// virtual constructor: it makes an object of the referenced class, which the
// caller owns.
class TParserClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  TParser* Create(const String& Text) const { return DoCreate(Text); }
  TParser* Create(TStream* Stream, int64_t ASize, const Encoding* AEncoding) const {
    return DoCreate(Stream, ASize, AEncoding);
  }
  TParser* Create(TStream* Stream, const Encoding* AEncoding) const { return DoCreate(Stream, -1, AEncoding); }

 protected:
  virtual TParser* DoCreate(const String& Text) const = 0;
  virtual TParser* DoCreate(TStream* Stream, int64_t ASize, const Encoding* AEncoding) const = 0;
};

// TParserMeta<T, Base>: the class reference of lexer class T, a Base (the
// family's reference type) whose virtual constructor creates a T. T needs the
// string and the stream constructor.
template <class T, class Base>
class TParserMeta final : public Base {
 public:
  using Base::Base;

 protected:
  TParser* DoCreate(const String& Text) const override { return new T(Text); }
  TParser* DoCreate(TStream* Stream, int64_t ASize, const Encoding* AEncoding) const override {
    return new T(Stream, ASize, AEncoding);
  }
};

class TParser : public TObject {
  using TMeta = TParserMeta<TParser, TParserClass>;
  JVO_CLASS_META(TParser, TObject, TMeta)

 public:
  // Lexer over a string.
  explicit TParser(const String& Text);
  // Lexer over ASize bytes of Stream from its current position (-1: up to
  // the end), decoded with AEncoding (null: Encoding::Default). The stream
  // is not owned and must outlive the lexer; the lexer moves its position.
  TParser(TStream* Stream, int64_t ASize, const Encoding* AEncoding);
  TParser(TStream* Stream, const Encoding* AEncoding) : TParser(Stream, -1, AEncoding) {}
  ~TParser() override;
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;

  // SetText: a new string source (a stream source is dropped), then ToBegin.
  void SetText(const String& Text);
  TStream* GetStream() const { return FStream; }

  // ToBegin: back to position 1 of a string. A stream lexer is not
  // repositioned: it reads on from the stream's current position, its
  // position counting from 1 again.
  virtual void ToBegin();
  // GetNext: the next lexeme's code; Lexem receives its text.
  virtual int32_t GetNext(String& Lexem);
  int32_t GetNextToken();
  // Back: the next call scans the last lexeme again (Token and Lexem keep
  // their values until then).
  void Back();

  // ToLexem(Code, SkipSubQueries): reads lexemes until Code or the end; with
  // SkipSubQueries Code counts only outside parentheses. Returns Code or 0.
  int32_t ToLexem(int32_t Code, bool SkipSubQueries = false);
  // ToLexem(Codes, IsNestedQuery): reads lexemes until one of Codes outside
  // parentheses (0 at the end); with IsNestedQuery a ')' that closes an
  // unopened parenthesis stops it and 9 is returned.
  int32_t ToLexem(std::initializer_list<int32_t> Codes, bool IsNestedQuery);
  // ToLexem(Lexem): skips to just after the next identifier, number or
  // symbol whose text equals Lexem (ASCII letters compared case-insensitively
  // for identifiers); Token and Lexem are not updated. False at the end.
  bool ToLexem(const String& Lexem);

  static bool IsSymbolCode(int32_t Code) { return Code >= lxExclamation && Code <= lxBackquote; }
  String GetSymbolByCode(int32_t Code) const;

  int64_t CurrPos() const { return Offset + Pos - 1; }
  int64_t PrevPos() const { return Offset + OldPos - 1; }
  int64_t PrevPrevPos() const { return OldOldPos - 1; }
  int64_t CurrLine() const { return FCurrLine; }
  int64_t PrevLine() const { return FPrevLine; }
  int64_t CurrCol() const { return static_cast<int64_t>(Pos) - FCurrBegLine; }
  int64_t PrevCol() const { return static_cast<int64_t>(OldPos) - FPrevBegLine; }

  // Options.
  bool OmitBlank() const { return FOmitBlank; }
  void SetOmitBlank(bool Value) { FOmitBlank = Value; }
  bool OmitComment() const { return FOmitComment; }
  void SetOmitComment(bool Value) { FOmitComment = Value; }
  bool OmitInlineComment() const { return FOmitInlineComment; }
  void SetOmitInlineComment(bool Value) { FOmitInlineComment = Value; }
  bool OmitKeywords() const { return FOmitKeywords; }
  void SetOmitKeywords(bool Value) { FOmitKeywords = Value; }
  bool Uppered() const { return FUppered; }
  void SetUppered(bool Value) { FUppered = Value; }
  bool QuotedString() const { return FQuotedString; }
  void SetQuotedString(bool Value) { FQuotedString = Value; }
  bool AdvancedStringParsing() const { return FAdvancedStringParsing; }
  void SetAdvancedStringParsing(bool Value) { FAdvancedStringParsing = Value; }
  char16_t DecSeparator() const { return FDecSeparator; }
  void SetDecSeparator(char16_t Value) { FDecSeparator = Value; }
  const String& CommentBegin() const { return FCommentBegin; }
  void SetCommentBegin(const String& Value) { FCommentBegin = Value; }
  const String& CommentEnd() const { return FCommentEnd; }
  void SetCommentEnd(const String& Value) { FCommentEnd = Value; }
  // NestedComments: a begin marker inside a block comment opens a further
  // level, which needs an end marker of its own; the end marker is looked
  // for only behind the begin marker. False: the first end marker ends the
  // comment, looked for from the begin marker's first character on.
  bool NestedComments() const { return FNestedComments; }
  void SetNestedComments(bool Value) { FNestedComments = Value; }

  int32_t Token() const { return FToken; }
  const String& Lexem() const {
    if (!FLexemReady) MaterializeLexem();
    return FLexem;
  }
  const Encoding* GetEncoding() const { return FEncoding; }
  int64_t StartStreamPosition() const { return FStartStreamPosition; }
  const TLexemList* SymbolLexems() const { return FSymbolLexems; }
  const TLexemList* KeywordLexems() const { return FKeywordLexems; }

 protected:
  // Character classes and hooks (a dialect overrides them).
  virtual void InitParser();
  virtual bool IsSymbol(char16_t Ch) const;
  virtual bool IsAlpha(char16_t Ch) const;
  virtual bool IsNumber(char16_t Ch) const;
  virtual bool IsStringQuote(char16_t Ch) const;
  // ToRightQuoteMultiLine: moves Pos to the next Quote (or past the end),
  // counting line breaks.
  virtual void ToRightQuoteMultiLine(char16_t Quote);
  // ToRightQuote: moves Pos to the next Quote (or past the end); counts line
  // breaks only with AdvancedStringParsing or a stream source.
  virtual void ToRightQuote(char16_t Quote);
  virtual bool IsIdentQuote(char16_t Ch) const;
  // IsInlineComment: Ch at position APos starts a line comment; asked only
  // for symbol characters (a line comment starts with one).
  virtual bool IsInlineComment(char16_t Ch, int32_t APos);
  // ClaimPlainHooks: when the object's type is exactly Cls, the quote tests
  // of the characters below 256 come from the table and a line comment is
  // InlineChar twice (see the class comment). Call it at the end of
  // InitParser; TParser::InitParser drops the claim.
  void ClaimPlainHooks(const std::type_info& Cls, char16_t InlineChar);

  // GetChar: the character at APos (1-based, relative to Offset); 0 beyond
  // TextLength.
  char16_t GetChar(int32_t APos) {
    if (APos > TextLength) return 0;
    if (FStream == nullptr) return FCurrentBlock[static_cast<size_t>(APos) - 1];
    if (APos >= FBlockOffset && APos - FBlockOffset < FBlockSize)
      return FCurrentBlock[static_cast<size_t>(APos - FBlockOffset)];
    return GetStreamChar(APos);
  }
  int32_t InternalGetNext();
  // FindLexem: the pair position in Table of the Len characters from APos
  // (ASCII letters folded to upper case), -1 when absent.
  int FindLexem(int32_t APos, int32_t Len, const TLexemList* Table);
  String CopyText(int32_t APos, int32_t Len) const;

  // Character classes through the table (characters below 256) or the
  // virtual tests.
  bool AlphaChar(char16_t Ch) const { return Ch < 256 ? (FCharClass[Ch] & kClassAlpha) != 0 : IsAlpha(Ch); }
  bool NumberChar(char16_t Ch) const { return Ch < 256 ? (FCharClass[Ch] & kClassNumber) != 0 : IsNumber(Ch); }
  bool SymbolChar(char16_t Ch) const { return Ch < 256 ? (FCharClass[Ch] & kClassSymbol) != 0 : IsSymbol(Ch); }
  // An identifier goes on over letters, digits and '$'.
  bool IdentChar(char16_t Ch) const {
    return Ch < 256 ? (FCharClass[Ch] & kClassIdent) != 0 : (IsAlpha(Ch) || IsNumber(Ch));
  }

  // Fields (see the class comment for their use).
  bool FOmitBlank = false;
  bool FOmitComment = false;
  bool FOmitInlineComment = false;
  bool FUppered = false;
  bool FQuotedString = false;
  bool FAdvancedStringParsing = false;
  char16_t FDecSeparator = u'.';
  String FCommentBegin;
  String FCommentEnd;
  bool FNestedComments = false;
  int32_t OldPos = 1;
  int64_t OldOldPos = 1;
  int64_t FCurrLine = 0;
  int64_t FPrevLine = 0;
  int32_t FCurrBegLine = 1;
  int32_t FPrevBegLine = 1;
  int32_t FSavedPos = -1;
  // FToken stands between the span's two fields so that the compiler reads
  // them apart: one wide load of both right after the scan stored them one
  // by one cannot take the stored values directly and stalls.
  int32_t FLexemPos = -1;
  int32_t FToken = lcBlank;
  int32_t FLexemLength = 0;
  // The current lexeme's text: FLexem once materialized, else the span
  // FTextPos/FTextLength of the source (upper-cased for a keyword while
  // Uppered is set).
  mutable String FLexem;
  mutable bool FLexemReady = true;
  int32_t FSymbolIndex = -1;  // symbol-table position of a symbol lexeme
  int32_t FTextPos = -1;
  int32_t FTextLength = 0;
  bool FTextUpper = false;
  const Encoding* FEncoding = nullptr;
  TStream* FStream = nullptr;
  int64_t FStartStreamPosition = 0;
  int64_t FStreamSize = 0;
  std::unique_ptr<TIntValueStringList> FStoredBlocks;
  String FCurrentBlock;
  int32_t FBlockOffset = 1;
  int32_t FBlockSize = 0;
  TBytes FTmpBuffer;
  bool FAlternativeQuoting = false;
  bool FDollarQuoting = false;
  int32_t TextLength = 0;
  int32_t Pos = 1;
  int64_t StreamLength = 0;
  int64_t Offset = 0;
  const TLexemList* FSymbolLexems = nullptr;
  const TLexemList* FKeywordLexems = nullptr;
  bool FOmitKeywords = false;
  String FDesiredLexem;
  bool FDesiredLexemFound = false;

 private:
  static constexpr int32_t cMaxTextLength = 2147483647;
  static constexpr uint8_t kClassAlpha = 1, kClassNumber = 2, kClassSymbol = 4, kClassIdent = 8,
                           kClassStringQuote = 16, kClassIdentQuote = 32, kClassQuote = 48;
  uint8_t FCharClass[256] = {};
  // Set by ClaimPlainHooks: the quote bits of FCharClass stand for
  // IsStringQuote/IsIdentQuote, and FInlineChar twice is a line comment.
  bool FPlainHooks = false;
  char16_t FInlineChar = 0;
  bool InlineCommentAt(char16_t c) {
    if (FPlainHooks && c < 256) return c == FInlineChar && Pos < TextLength && GetChar(Pos + 1) == FInlineChar;
    return IsInlineComment(c, Pos);
  }
  void BuildCharClasses();
  int32_t ScanNext();  // the body of InternalGetNext
  void MaterializeLexem() const;
  // SetLexemSpan: the current lexeme is the source span (not yet copied).
  void SetLexemSpan(int32_t APos, int32_t Len, bool Upper) {
    FTextPos = APos;
    FTextLength = Len;
    FTextUpper = Upper;
    FLexemReady = Len == 0;
    if (FLexemReady) FLexem.clear();
  }
  static constexpr int32_t cBlockBytes = 65536;

  void AddToLexem(int32_t APos, int32_t Len) {
    FSavedPos = -1;
    if (FLexemPos == -1) FLexemPos = APos;
    FLexemLength += Len;
  }
  // EndOfText: code 0 with an empty text (skipped blanks and comments at
  // the end of the text are not its text).
  int32_t EndOfText() {
    FLexemPos = -1;
    FLexemLength = 0;
    return lcEnd;
  }
  // Step: Pos += 1 and the character there.
  char16_t Step() { return GetChar(++Pos); }
  // Counts the line break at Pos (CR, LF or CR LF) and steps past it.
  char16_t StepLineBreak(char16_t c);
  bool SpanEquals(int32_t APos, int32_t Len, const String& Text, bool FoldCase);
  bool TextAt(int32_t APos, const String& Text);
  void CheckDesired(int32_t APos, int32_t Len, bool FoldCase);
  void ScanAlternativeQuoted(int32_t Start);
  // ScanNestedComment: Pos from the begin marker of a nesting block
  // comment to behind its last end marker (or past the end of the text).
  void ScanNestedComment();
  void ScanDollarQuoted();

  // Stream source.
  char16_t GetStreamChar(int32_t APos);
  char16_t GetStoredChar(int32_t APos) const;
  void ReadNextBlock();
  int64_t ReadFully(void* Buffer, int64_t Count);
  void ReleaseStoredBlocks();
  void SetStreamLength(int64_t Value);
  int64_t FRemainingBytes = 0;
};

}  // namespace jvo
