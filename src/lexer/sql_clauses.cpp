#include "lexer/sql_clauses.h"

#include <memory>

namespace jvo {

namespace {

using TParserPtr = std::unique_ptr<TSQLParser>;

TParserPtr NewParser(const TSQLParserClass* ParserClass, const String& SQL) {
  return TParserPtr(ParserClass->Create(SQL));
}

// FindMainSelect: moves the lexer past the SELECT of the main query.
bool FindMainSelect(TSQLParser& parser) {
  int32_t code = parser.ToLexem({lxWITH, lxSELECT}, false);
  if (code == lxWITH) code = parser.ToLexem(lxSELECT, true);
  return code != lcEnd;
}

bool IsBlankChar(char16_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// ClauseStart: the 1-based position where a clause's text starts, given the
// lexer standing right after its keyword. The blank that normally follows
// the keyword is skipped; any other character belongs to the clause
// ("WHERE(x = 1)" gives "(x = 1)").
int64_t ClauseStart(const String& SQL, const TSQLParser& parser) {
  const int64_t next = parser.CurrPos();  // 0-based index of the character after the keyword
  if (next < static_cast<int64_t>(SQL.size()) && IsBlankChar(SQL[static_cast<size_t>(next)])) return next + 2;
  return next + 1;
}

}  // namespace

String GetClause(const String& SQL, const TSQLParserClass* ParserClass, bool OmitComment, int32_t ClauseCode,
                 const String& MacroChar) {
  TParserPtr parser = NewParser(ParserClass, SQL);
  parser->SetOmitComment(OmitComment);
  if (!FindMainSelect(*parser)) return String();

  int64_t startPos = 0;
  int depth = 0;
  bool afterMacro = false;
  String lexeme;
  int32_t code;
  do {
    code = parser->GetNext(lexeme);
    if (code == ClauseCode && !afterMacro && depth == 0)
      startPos = ClauseStart(SQL, *parser);
    else if (code == lxLeftBracket)
      ++depth;
    else if (code == lxRightBracket)
      --depth;
    afterMacro = code != lcString && lexeme == MacroChar;
    if (depth != 0) continue;
    // Another clause keyword ends the clause. Before the clause is found, a
    // clause that may stand in front of it (GROUP before HAVING) is passed.
    if (parser->IsClauseLexem(code) && code != ClauseCode &&
        (startPos > 0 || !parser->IsClauseLexem(ClauseCode) || parser->CompareClauseLexems(code, ClauseCode) == 1)) {
      parser->Back();
      break;
    }
  } while (code != lcEnd);

  if (startPos <= 0) return String();
  const int64_t endPos = parser->CurrPos();  // 1-based position of the clause's last character
  if (endPos < startPos) return String();
  return SQL.substr(static_cast<size_t>(startPos - 1), static_cast<size_t>(endPos - startPos + 1));
}

String GetFromClause(const String& SQL, const TSQLParserClass* ParserClass, bool OmitComment,
                     const String& MacroChar) {
  return GetClause(SQL, ParserClass, OmitComment, lxFROM, MacroChar);
}

String GetWhereClause(const String& SQL, const TSQLParserClass* ParserClass, bool OmitComment,
                      const String& MacroChar) {
  return GetClause(SQL, ParserClass, OmitComment, lxWHERE, MacroChar);
}

void FindWherePosition(const String& SQL, String& Condition, const TSQLParserClass* ParserClass, bool OmitComment,
                       const String& MacroChar, int& StartPos, int& EndPos) {
  StartPos = -1;
  EndPos = -1;
  TParserPtr parser = NewParser(ParserClass, SQL);
  parser->SetOmitComment(OmitComment);
  if (!FindMainSelect(*parser)) return;

  bool hasWhere = false;
  bool isFrom = false;
  int64_t wherePos = 0;
  int32_t code = 0;
  int32_t prevCode = 0;
  int depth = 0;
  bool afterMacro = false;
  String lexeme;
  do {
    prevCode = code;
    code = parser->GetNext(lexeme);
    if (code == lxWHERE && !afterMacro && depth == 0) {
      hasWhere = true;
      wherePos = ClauseStart(SQL, *parser);
    } else if (code == lxFROM && !afterMacro && depth == 0) {
      isFrom = true;
    } else if (code == lxLeftBracket) {
      ++depth;
    } else if (code == lxRightBracket) {
      --depth;
    }
    afterMacro = code != lcString && lexeme == MacroChar;
    if (isFrom && depth == 0 && parser->IsClauseLexem(code) && code != lxWHERE) break;
  } while (code != lcEnd);

  EndPos = static_cast<int>(code == lcEnd && prevCode == lxSemicolon ? parser->PrevPrevPos() : parser->PrevPos());
  if (hasWhere) {
    StartPos = static_cast<int>(wherePos);
    if (prevCode == lcComment) {
      Condition = u"\n) AND " + Condition + u" ";
    } else if (EndPos < StartPos) {
      Condition = u" " + Condition;
      StartPos = EndPos + 1;
    } else {
      Condition = u") AND " + Condition + u" ";
    }
  } else {
    Condition = u"\nWHERE " + Condition + u" ";
    StartPos = EndPos + 1;
  }
}

String AddWhere(const String& SQL, const String& Condition, const TSQLParserClass* ParserClass, bool OmitComment,
                const String& MacroChar) {
  String result = SQL;
  if (Trim(Condition).empty()) return result;
  String condition = Condition;
  int startPos;
  int endPos;
  FindWherePosition(SQL, condition, ParserClass, OmitComment, MacroChar, startPos, endPos);
  if (startPos == -1) return result;
  result.insert(static_cast<size_t>(endPos), condition);
  // One char, not u"(": that overload makes GCC 12 at -O3 warn falsely of a huge memcpy.
  if (endPos >= startPos) result.insert(static_cast<size_t>(startPos) - 1, 1, u'(');
  return result;
}

String SetOrderBy(const String& SQL, const String& Fields, const TSQLParserClass* ParserClass) {
  String fields = Fields;
  for (char16_t& c : fields)
    if (c == u';') c = u',';
  String result = SQL;
  TParserPtr parser = NewParser(ParserClass, result);
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  if (!FindMainSelect(*parser)) return result;

  int64_t startPos = 0;
  int64_t endPos = 0;
  int depth = 0;
  int32_t prevCode = 0;
  int32_t code = parser->GetNextToken();
  do {
    if (code == lcBlank) {
      if (endPos == 0) endPos = parser->PrevPos();
    } else {
      endPos = 0;
      if (code == lxORDER && depth == 0) {
        if (fields.empty()) startPos = (prevCode == lcBlank ? parser->PrevPrevPos() : parser->PrevPos()) + 1;
        // The blanks after ORDER (a comment between them leaves two runs).
        do code = parser->GetNextToken();
        while (code == lcBlank);
        if (code == lxBY) {
          if (!fields.empty()) {
            // The list starts at the first lexeme after the blanks after BY.
            do code = parser->GetNextToken();
            while (code == lcBlank);
            parser->Back();
            code = lxBY;
            startPos = parser->CurrPos() + 1;
          }
          bool inCase = false;
          bool atKeyword = false;
          do {
            prevCode = code;
            code = parser->GetNextToken();
            if (code == lxCASE) {
              inCase = true;
            } else if (code == lxEND) {
              inCase = false;
            } else if (code == lxLeftBracket) {
              ++depth;
            } else if (code == lxRightBracket) {
              --depth;
            } else if (code == lxDESC) {
            } else if (!inCase && depth == 0 && code >= lxFirstSQLKeyword) {
              atKeyword = true;
              break;
            }
          } while (code != lcEnd);
          // The list ends at the last character in front of the keyword,
          // blanks excluded.
          if (atKeyword) endPos = prevCode == lcBlank ? parser->PrevPos() - 1 : parser->PrevPos();
          break;
        }
        // Not the ORDER BY clause: the lexeme after ORDER is scanned again.
        startPos = 0;
        parser->Back();
        code = lxORDER;
      } else if (code == lxLeftBracket) {
        ++depth;
      } else if (code == lxRightBracket) {
        if (depth > 0) --depth;
      }
    }
    prevCode = code;
    code = parser->GetNextToken();
  } while (!(code == lcEnd || (depth == 0 && parser->CompareClauseLexems(code, lxORDER) == 1)));

  if (code == lcEnd && prevCode == lxSemicolon) endPos = parser->PrevPrevPos();
  if (endPos == 0) endPos = static_cast<int64_t>(result.size());
  if (startPos > 0 && endPos >= startPos)
    result.erase(static_cast<size_t>(startPos - 1), static_cast<size_t>(endPos - startPos + 1));
  if (!fields.empty()) {
    if (startPos == 0) {
      startPos = endPos + 1;
      fields = u" ORDER BY " + fields;
      if (result.find(u'\r') < static_cast<size_t>(startPos)) fields = u"\n " + fields;
    }
    result.insert(static_cast<size_t>(startPos - 1), fields);
  }
  return result;
}

}  // namespace jvo
