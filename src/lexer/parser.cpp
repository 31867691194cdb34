#include "lexer/parser.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "lexer/parser_tables.h"
#include "rtl/exception.h"
#include "rtl/fork_locks.h"
#include "rtl/format.h"

namespace jvo {

namespace {

constexpr const char16_t* cUnit = u"Common\\Source\\CRParser";

char16_t UpAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Kept out of the scanning loop.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseUnknownSymbol(char16_t c) {
  String msg = u"Parser: The unknown symbol $";
  msg += IntToHex(c, 4);
  msg += u"  '";
  msg += c;
  msg += u"'";
  throw Exception(std::move(msg));
}

// The character tables of the lexer classes met so far, one per class,
// published once and only read afterwards. A lookup takes no lock: a slot,
// once filled, never changes. Past the last slot a class's table is simply
// built for each lexer, as it would be without the cache. Tables are added
// under the build lock, which is held across fork.
struct TCharClassTable {
  const std::type_info* Type;
  uint8_t Classes[256];
};
constexpr size_t cCharClassSlots = 64;
struct TCharClassTables {
  std::atomic<const TCharClassTable*> Slots[cCharClassSlots] = {};
  constexpr TCharClassTables() = default;
  TCharClassTables(const TCharClassTables&) = delete;
  TCharClassTables& operator=(const TCharClassTables&) = delete;
  ~TCharClassTables() {
    for (auto& slot : Slots) delete slot.load(std::memory_order_relaxed);
  }
};
constinit TCharClassTables gCharClassTables;

const uint8_t* FindCharClasses(const std::type_info& type) {
  for (const auto& slot : gCharClassTables.Slots) {
    const TCharClassTable* t = slot.load(std::memory_order_acquire);
    if (t == nullptr) return nullptr;
    if (*t->Type == type) return t->Classes;
  }
  return nullptr;
}

void KeepCharClasses(const std::type_info& type, const uint8_t (&classes)[256]) {
  const std::lock_guard<TForkSafeSection> guard(BuildLock());
  for (auto& slot : gCharClassTables.Slots) {
    const TCharClassTable* t = slot.load(std::memory_order_relaxed);
    if (t != nullptr) {
      if (*t->Type == type) return;  // another thread kept it first
      continue;
    }
    auto* table = new TCharClassTable{&type, {}};  // freed when the library unloads
    std::memcpy(table->Classes, classes, sizeof table->Classes);
    slot.store(table, std::memory_order_release);
    return;
  }
}

}  // namespace

// ---- creation ----

TParser::TParser(const String& Text) {
  FCurrentBlock = Text;
  TextLength = FCurrentBlock.size() > static_cast<size_t>(cMaxTextLength) ? cMaxTextLength
                                                                           : static_cast<int32_t>(FCurrentBlock.size());
  FBlockSize = TextLength;
  InitParser();
}

TParser::~TParser() = default;

void TParser::SetText(const String& Text) {
  FStream = nullptr;
  FStoredBlocks.reset();
  FTmpBuffer = TBytes();
  FCurrentBlock = Text;
  TextLength = FCurrentBlock.size() > static_cast<size_t>(cMaxTextLength) ? cMaxTextLength
                                                                           : static_cast<int32_t>(FCurrentBlock.size());
  FBlockSize = TextLength;
  ToBegin();
}

void TParser::InitParser() {
  FSymbolLexems = &GenericSymbolLexems();
  FKeywordLexems = &GenericKeywordLexems();
  FCommentBegin = u"/*";
  FCommentEnd = u"*/";
  FNestedComments = false;
  FDecSeparator = DefaultFormatSettings().DecimalSeparator;
  FOmitBlank = true;
  FUppered = true;
  FQuotedString = false;
  FPlainHooks = false;
  BuildCharClasses();
  ToBegin();
  ClaimPlainHooks(typeid(TParser), u'/');
}

void TParser::ClaimPlainHooks(const std::type_info& Cls, char16_t InlineChar) {
  FPlainHooks = typeid(*this) == Cls;
  FInlineChar = InlineChar;
}

void TParser::BuildCharClasses() {
  // The class whose tests answer now: while a base constructor runs, the
  // base's own.
  const std::type_info& type = typeid(*this);
  if (const uint8_t* known = FindCharClasses(type)) {
    std::memcpy(FCharClass, known, sizeof FCharClass);
    return;
  }
  for (int c = 0; c < 256; ++c) {
    const char16_t ch = static_cast<char16_t>(c);
    uint8_t k = 0;
    if (IsAlpha(ch)) k |= kClassAlpha;
    if (IsNumber(ch)) k |= kClassNumber;
    if (IsSymbol(ch)) k |= kClassSymbol;
    if ((k & (kClassAlpha | kClassNumber)) != 0 || ch == u'$') k |= kClassIdent;
    // Read only after a claim (ClaimPlainHooks), for symbol characters.
    if ((k & kClassSymbol) != 0 && IsStringQuote(ch)) k |= kClassStringQuote;
    if ((k & kClassSymbol) != 0 && IsIdentQuote(ch)) k |= kClassIdentQuote;
    FCharClass[c] = k;
  }
  KeepCharClasses(type, FCharClass);
}

void TParser::ToBegin() {
  Pos = 1;
  OldPos = 1;
  OldOldPos = 1;
  FCurrBegLine = 1;
  FPrevBegLine = 1;
  FBlockOffset = 1;
  FCurrLine = 0;
  FPrevLine = 0;
  Offset = 0;
  if (FStream != nullptr) {
    // The next character access reads on from the stream's current
    // position. Blocks read so far can no longer be addressed.
    FBlockSize = 0;
    FStoredBlocks->Clear();
  }
  FToken = lcBlank;
  FSymbolIndex = -1;
  SetLexemSpan(-1, 0, false);
}

// ---- character classes ----

bool TParser::IsSymbol(char16_t Ch) const {
  return (Ch >= 33 && Ch <= 47) || (Ch >= 58 && Ch <= 64) || (Ch >= 91 && Ch <= 94) || Ch == 96 ||
         (Ch >= 123 && Ch <= 127);
}

bool TParser::IsAlpha(char16_t Ch) const {
  return (Ch >= u'A' && Ch <= u'Z') || (Ch >= u'a' && Ch <= u'z') || Ch == u'_' || Ch >= 128;
}

bool TParser::IsNumber(char16_t Ch) const { return Ch >= u'0' && Ch <= u'9'; }

bool TParser::IsStringQuote(char16_t Ch) const { return Ch == u'"' || Ch == u'\''; }

bool TParser::IsIdentQuote(char16_t) const { return false; }

bool TParser::IsInlineComment(char16_t Ch, int32_t APos) {
  return Ch == u'/' && APos < TextLength && GetChar(APos + 1) == u'/';
}

// ---- helpers ----

char16_t TParser::StepLineBreak(char16_t c) {
  if (c == 13) {
    c = Step();
    if (c == 10) c = Step();
  } else {
    c = Step();
  }
  ++FCurrLine;
  FCurrBegLine = Pos;
  return c;
}

bool TParser::TextAt(int32_t APos, const String& Text) {
  for (size_t i = 0; i < Text.size(); ++i)
    if (GetChar(APos + static_cast<int32_t>(i)) != Text[i]) return false;
  return true;
}

bool TParser::SpanEquals(int32_t APos, int32_t Len, const String& Text, bool FoldCase) {
  if (Text.size() != static_cast<size_t>(Len)) return false;
  for (int32_t i = 0; i < Len; ++i) {
    char16_t c = GetChar(APos + i);
    if (FoldCase) c = UpAscii(c);
    if (c != Text[i]) return false;
  }
  return true;
}

void TParser::CheckDesired(int32_t APos, int32_t Len, bool FoldCase) {
  if (!FDesiredLexem.empty()) FDesiredLexemFound = SpanEquals(APos, Len, FDesiredLexem, FoldCase);
}

int TParser::FindLexem(int32_t APos, int32_t Len, const TLexemList* Table) {
  if (Len <= 0) return -1;
  // The span in place when one block holds it, else gathered on the stack
  // (no key is longer than MaxLength).
  if (FStream == nullptr) return Table->Find(FCurrentBlock.data() + (APos - 1), Len);
  if (APos >= FBlockOffset && APos - FBlockOffset + Len <= FBlockSize)
    return Table->Find(FCurrentBlock.data() + (APos - FBlockOffset), Len);
  if (Len > Table->MaxLength()) return -1;
  char16_t buffer[256];
  String heap;
  char16_t* text = buffer;
  if (Len > 256) {
    heap.resize(static_cast<size_t>(Len));
    text = heap.data();
  }
  for (int32_t i = 0; i < Len; ++i) text[i] = GetChar(APos + i);
  return Table->Find(text, Len);
}

String TParser::GetSymbolByCode(int32_t Code) const {
  for (int i = 0; i < FSymbolLexems->Count(); ++i)
    if (FSymbolLexems->GetValue(i) == Code) return FSymbolLexems->GetKey(i);
  return String();
}

void TParser::ScanNestedComment() {
  // Pos is on the begin marker. Each begin marker opens a level and each
  // end marker closes one; the text after a marker is searched from the
  // character behind it, so "/*/" opens a comment without closing it.
  const int32_t beginLength = static_cast<int32_t>(FCommentBegin.size());
  const int32_t endLength = static_cast<int32_t>(FCommentEnd.size());
  int64_t depth = 1;
  Pos += beginLength;
  while (Pos <= TextLength) {
    const char16_t c = GetChar(Pos);
    if (c == 10 || c == 13) {
      StepLineBreak(c);
    } else if (endLength > 0 && c == FCommentEnd[0] && TextAt(Pos, FCommentEnd)) {
      Pos += endLength;
      if (--depth == 0) return;
    } else if (c == FCommentBegin[0] && TextAt(Pos, FCommentBegin)) {
      Pos += beginLength;
      ++depth;
    } else {
      ++Pos;
    }
  }
}

// ---- scanning ----

int32_t TParser::InternalGetNext() { return ScanNext(); }

// The scanning loop itself, inlined into GetNextToken.
[[gnu::always_inline]] inline int32_t TParser::ScanNext() {
  OldOldPos = Offset + OldPos;
  OldPos = Pos;
  FPrevLine = FCurrLine;
  FPrevBegLine = FCurrBegLine;
  if (FStream != nullptr) ReleaseStoredBlocks();
  FSavedPos = -1;
  FSymbolIndex = -1;

  char16_t c;
  for (;;) {
    if (Pos > TextLength) return EndOfText();
    c = FStream == nullptr ? FCurrentBlock[static_cast<size_t>(Pos) - 1] : GetChar(Pos);
    // Blanks and line breaks (all of them are characters up to the space).
    if (c <= 32) {
      const int32_t blankStart = Pos;
      for (;;) {
        if (c == 9 || c == 32 || c == 12) {  // a form feed is a blank too, as the server reads it
          if (FStream == nullptr) {
            // A string source: run over the blanks in place.
            const char16_t* text = FCurrentBlock.data();
            int32_t at = Pos;  // 1-based; text[at] is the character after Pos
            while (at < TextLength && (text[at] == 32 || text[at] == 9 || text[at] == 12)) ++at;
            Pos = at + 1;
            c = at < TextLength ? text[at] : 0;
          } else {
            c = Step();
          }
        } else if (c == 10 || c == 13)
          c = StepLineBreak(c);
        else
          break;
      }
      if (Pos > blankStart && !FOmitBlank) {
        FLexemPos = blankStart;
        FLexemLength = Pos - blankStart;
        return lcBlank;
      }
      if (Pos > TextLength) return EndOfText();
    }

    bool isComment = false;
    if (!FOmitInlineComment && SymbolChar(c) && InlineCommentAt(c)) {
      isComment = true;
      FSavedPos = Pos;
      if (FStream == nullptr) {
        const char16_t* text = FCurrentBlock.data();
        while (Pos <= TextLength && text[Pos - 1] != 13 && text[Pos - 1] != 10) ++Pos;
      } else {
        while (Pos <= TextLength && c != 13 && c != 10) c = Step();
      }
    } else if (!FCommentBegin.empty() && c == FCommentBegin[0] &&
               Pos <= TextLength - static_cast<int32_t>(FCommentBegin.size()) + 1 && TextAt(Pos, FCommentBegin)) {
      isComment = true;
      FSavedPos = Pos;
      if (FNestedComments) {
        ScanNestedComment();
      } else {
        // The end marker is searched from the first character of the begin
        // marker on, so "/*/" is a whole comment. An empty end marker never
        // matches (the comment runs to the end of the text).
        const int32_t endLength = static_cast<int32_t>(FCommentEnd.size());
        if (FStream == nullptr) {
          // A string source: the same walk over the text in place.
          const char16_t* text = FCurrentBlock.data();
          const char16_t endFirst = endLength > 0 ? FCommentEnd[0] : 0;
          while (Pos <= TextLength) {
            c = text[Pos - 1];
            if (c == 10 || c == 13) {
              StepLineBreak(c);
            } else if (endLength > 0 && c == endFirst && TextAt(Pos, FCommentEnd)) {
              Pos += endLength;
              break;
            } else {
              ++Pos;
            }
          }
        } else {
          while (Pos <= TextLength) {
            if (c == 10 || c == 13) {
              c = StepLineBreak(c);
            } else if (endLength > 0 && c == FCommentEnd[0] && TextAt(Pos, FCommentEnd)) {
              Pos += endLength;
              break;
            } else {
              c = Step();
            }
          }
        }
      }
    }
    if (!isComment) break;
    if (!FOmitComment) {
      FLexemPos = FSavedPos;
      FLexemLength = Pos - FSavedPos;
      FSavedPos = -1;
      return lcComment;
    }
  }

  FSavedPos = -1;
  FLexemPos = -1;
  FLexemLength = 0;
  int32_t code;
  if (AlphaChar(c)) {
    code = lcIdent;
    const int32_t start = Pos;
    const char16_t first = c;
    if (FStream == nullptr) {
      // A string source: run over the identifier's characters in place.
      const char16_t* text = FCurrentBlock.data();
      int32_t at = Pos;  // 1-based; text[at] is the character after Pos
      while (at < TextLength && IdentChar(text[at])) ++at;
      Pos = at;
      c = GetChar(Pos + 1);
      ++Pos;
    } else {
      do c = Step();
      while (IdentChar(c));
    }
    if (FAlternativeQuoting && Pos - start == 1 && (first == u'q' || first == u'Q') && IsStringQuote(c)) {
      code = lcString;
      ScanAlternativeQuoted(start);
    } else {
      FLexemPos = start;
      FLexemLength = Pos - start;
      if (!FDesiredLexem.empty()) CheckDesired(start, Pos - start, true);
    }
  } else if (NumberChar(c)) {
    code = lcNumber;
    const int32_t start = Pos;
    if (FStream == nullptr) {
      const char16_t* text = FCurrentBlock.data();
      int32_t at = Pos;  // 1-based; text[at] is the character after Pos
      while (at < TextLength && NumberChar(text[at])) ++at;
      Pos = at + 1;
      c = GetChar(Pos);
    } else {
      do c = Step();
      while (NumberChar(c));
    }
    if (c == FDecSeparator && Pos + 1 <= TextLength) {
      if (IsDigit(GetChar(Pos + 1))) {
        Step();
        do c = Step();
        while (NumberChar(c));
      }
    }
    FLexemPos = start;
    FLexemLength = Pos - start;
    if (!FDesiredLexem.empty()) CheckDesired(start, Pos - start, false);
  } else if (!SymbolChar(c)) {
    RaiseUnknownSymbol(c);
  } else if (FPlainHooks && c < 256 ? (FCharClass[c] & kClassQuote) != 0 : IsStringQuote(c) || IsIdentQuote(c)) {
    // A quoted identifier always keeps its quotes.
    const bool isString =
        FPlainHooks && c < 256 ? (FCharClass[c] & kClassStringQuote) != 0 : IsStringQuote(c);
    code = isString ? lcString : lcIdent;
    const bool withQuotes = !isString || FQuotedString;
    const char16_t quote = c;
    if (withQuotes) AddToLexem(Pos, 1);
    Step();
    FSavedPos = Pos;
    ToRightQuote(quote);
    AddToLexem(FSavedPos, Pos - FSavedPos);
    if (Pos <= TextLength) {
      if (withQuotes) AddToLexem(Pos, 1);
      ++Pos;
    }
  } else if (FDollarQuoting && c == u'$' && Pos < TextLength && !IsDigit(GetChar(Pos + 1))) {
    code = lcString;
    ScanDollarQuoted();
  } else {
    // The longest table entry that starts here wins.
    const int32_t start = Pos;
    int32_t end = Pos + 1;
    code = lcSymbol;
    const TLexemList* table = FSymbolLexems;
    const int maxLength = table->MaxLength();
    int32_t length = 0;
    if (FStream == nullptr) {
      // A string source: the table reads the candidates in place.
      const char16_t* text = FCurrentBlock.data() + (start - 1);
      const int32_t available = TextLength - start + 1;
      do {
        ++length;
        c = length < available ? text[length] : 0;
        const int index = table->Find(text, length);
        if (index >= 0) {
          FSymbolIndex = index;
          end = start + length;
          code = table->GetValue(index);
          JVO_ASSERT(code >= 1, cUnit);
        }
      } while (length != maxLength && SymbolChar(c) && (length > 1 || table->HasLonger(text[0])));
    } else {
      do {
        ++length;
        c = GetChar(start + length);
        const int index = FindLexem(start, length, table);
        if (index >= 0) {
          FSymbolIndex = index;
          end = start + length;
          code = table->GetValue(index);
          JVO_ASSERT(code >= 1, cUnit);
        }
      } while (length != maxLength && SymbolChar(c) && (length > 1 || table->HasLonger(GetChar(start))));
    }
    FLexemPos = start;
    FLexemLength = code == lcSymbol ? 1 : length;
    Pos = end;
    if (!FDesiredLexem.empty())
      FDesiredLexemFound = code == lcSymbol ? SpanEquals(start, 1, FDesiredLexem, false)
                                            : table->GetKey(FSymbolIndex) == FDesiredLexem;
  }
  return code;
}

int32_t TParser::GetNextToken() {
  const int32_t code = ScanNext();
  FToken = code;
  if (code < 1) {
    JVO_ASSERT(FLexemLength == 0 || FLexemPos >= 1, cUnit);
    SetLexemSpan(FLexemPos, FLexemLength, false);
  } else {
    JVO_ASSERT(FSymbolIndex >= 0, cUnit);
    FLexemReady = false;
  }
  if (!FOmitKeywords && FToken == lcIdent) {
    const int index = FStream == nullptr && FLexemLength > 0
                          ? FKeywordLexems->Find(FCurrentBlock.data() + (FLexemPos - 1), FLexemLength)
                          : FindLexem(FLexemPos, FLexemLength, FKeywordLexems);
    if (index >= 0) {
      FToken = FKeywordLexems->GetValue(index);
      JVO_ASSERT(FToken >= 1, cUnit);
      FTextUpper = FUppered;
    }
  }
  return FToken;
}

void TParser::MaterializeLexem() const {
  if (FSymbolIndex >= 0)
    FLexem = FSymbolLexems->GetKey(FSymbolIndex);
  else if (FTextUpper)
    FLexem = UpperCase(CopyText(FTextPos, FTextLength));
  else
    FLexem = CopyText(FTextPos, FTextLength);
  FLexemReady = true;
}

int32_t TParser::GetNext(String& Lexem) {
  Lexem.clear();
  const int32_t code = GetNextToken();
  Lexem = this->Lexem();
  return code;
}

void TParser::Back() {
  Pos = OldPos;
  FCurrLine = FPrevLine;
  FCurrBegLine = FPrevBegLine;
}

String TParser::CopyText(int32_t APos, int32_t Len) const {
  if (FStream == nullptr) {
    JVO_ASSERT(APos >= 1 && static_cast<int64_t>(APos) + Len - 1 <= static_cast<int64_t>(FCurrentBlock.size()), cUnit);
    return FCurrentBlock.substr(static_cast<size_t>(APos) - 1, static_cast<size_t>(Len));
  }
  if (APos >= FBlockOffset) {
    const int32_t from = APos - FBlockOffset;
    JVO_ASSERT(static_cast<int64_t>(from) + Len <= FBlockSize, cUnit);
    return FCurrentBlock.substr(static_cast<size_t>(from), static_cast<size_t>(Len));
  }
  // The span starts in a stored block: the rest of that block, the stored
  // blocks after it, then the front of the current block.
  String result;
  result.reserve(static_cast<size_t>(Len));
  int32_t blockStart = 1;
  int32_t remaining = Len;
  int32_t at = APos;
  for (int i = 0; i < FStoredBlocks->Count() && remaining > 0; ++i) {
    const String& block = FStoredBlocks->GetKey(i);
    const int32_t blockLength = FStoredBlocks->GetValue(i);
    if (at < blockStart + blockLength) {
      const int32_t from = at - blockStart;
      const int32_t n = std::min(remaining, blockLength - from);
      result.append(block, static_cast<size_t>(from), static_cast<size_t>(n));
      remaining -= n;
      at += n;
    }
    blockStart += blockLength;
  }
  JVO_ASSERT(at >= FBlockOffset || remaining == 0, cUnit);
  if (remaining > 0) {
    JVO_ASSERT(remaining <= FBlockSize, cUnit);
    result.append(FCurrentBlock, 0, static_cast<size_t>(remaining));
  }
  return result;
}

// ---- ToLexem ----

int32_t TParser::ToLexem(int32_t Code, bool SkipSubQueries) {
  int depth = 0;
  for (;;) {
    const int32_t code = GetNextToken();
    if (code == lcEnd) return lcEnd;
    if (code == Code && (!SkipSubQueries || depth == 0)) return code;
    if (SkipSubQueries) {
      if (code == lxLeftBracket)
        ++depth;
      else if (code == lxRightBracket)
        --depth;
    }
  }
}

int32_t TParser::ToLexem(std::initializer_list<int32_t> Codes, bool IsNestedQuery) {
  int depth = 0;
  for (;;) {
    const int32_t code = GetNextToken();
    if (code == lcEnd) return lcEnd;
    if (code == lxLeftBracket) {
      ++depth;
    } else if (code == lxRightBracket) {
      --depth;
      if (IsNestedQuery && depth < 0) return lxRightBracket;
    } else if (depth == 0) {
      for (const int32_t c : Codes)
        if (c == code) return code;
    }
  }
}

bool TParser::ToLexem(const String& Lexem) {
  // Token and Lexem keep their values: the text is taken before the scan
  // moves on (a stream source releases blocks as it goes).
  if (!FLexemReady) MaterializeLexem();
  FDesiredLexem = UpperCase(Lexem);
  FDesiredLexemFound = false;
  try {
    while (InternalGetNext() != lcEnd && !FDesiredLexemFound) {
    }
  } catch (...) {
    FDesiredLexem.clear();
    FDesiredLexemFound = false;
    throw;
  }
  const bool found = FDesiredLexemFound;
  FDesiredLexem.clear();
  FDesiredLexemFound = false;
  return found;
}

}  // namespace jvo
