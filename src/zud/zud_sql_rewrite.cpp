#include "zud/zud_sql_rewrite.h"

#include <memory>
#include <unordered_set>

#include "foundation/string_builder.h"
#include "rtl/exception.h"
#include "rtl/format.h"

namespace jvo {

namespace {

constexpr const char16_t* kRewriteUnit = u"SqlServer\\Source\\TdsSqlInfo";

std::unique_ptr<TSQLParser> NewLexer(const TSQLParserClass* ParserClass, const String& SQL, bool OmitBlank) {
  std::unique_ptr<TSQLParser> p(ParserClass->Create(SQL));
  p->SetOmitBlank(OmitBlank);
  p->SetOmitComment(true);
  p->SetQuotedString(true);
  p->SetDecSeparator(u'.');
  return p;
}

String Slice(const String& s, int64_t from, int64_t to) {
  if (from < 0) from = 0;
  if (to > static_cast<int64_t>(s.size())) to = static_cast<int64_t>(s.size());
  if (to <= from) return String();
  return s.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A non-ASCII code unit that may stand in a name: everything from U+00C0
// except the signs, blanks and punctuation blocks, the byte-order mark and
// the specials.
bool IsOtherLetter(char16_t c) {
  if (c < 0x00C0) return c == 0x00AA || c == 0x00B5 || c == 0x00BA;
  if (c == 0x00D7 || c == 0x00F7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows, boxes
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK blanks and punctuation
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xFE00 && c <= 0xFE6F) return false;  // variation selectors, small forms
  if (c == 0xFEFF) return false;
  if (c >= 0xFF00 && c <= 0xFF20) return false;  // full-width punctuation and digits
  if (c >= 0xFFF0) return false;
  return true;
}

// ContinuesName: c read right after a name would be taken into it (a
// letter, digit, "_", "@", "#" or "$"), or is a marker, which becomes a name
// that begins with "@".
bool ContinuesName(char16_t c) {
  return IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'_' || c == u'@' || c == u'#' || c == u'$' ||
         c == u'?' || (c >= 0x80 && IsOtherLetter(c));
}

// Built by appending: u"P" + IntToStr(...) makes GCC 12 at -O3 warn falsely of an overlapping memcpy.
String ParamIndexName(size_t index) { return String(u"P").append(IntToStr(static_cast<int64_t>(index))); }

}  // namespace

bool IsValidParamName(const String& Name) {
  if (Name.empty() || Name.size() > 127) return false;
  const char16_t first = Name[0];
  if (!(IsAsciiLetter(first) || first == u'_' || IsOtherLetter(first))) return false;
  for (size_t i = 1; i < Name.size(); ++i) {
    const char16_t c = Name[i];
    if (IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'_' || c == u'@' || c == u'#' || c == u'$' ||
        IsOtherLetter(c))
      continue;
    return false;
  }
  return true;
}

String ConvertParamMarkers(const TSQLParserClass* ParserClass, const String& SQL, std::vector<String>& Names) {
  if (Names.empty()) return SQL;
  // One pass for the markers and the names the text writes after "@"
  // (its variables, @@ names, the values it uses by name): no marker is
  // named as one of those.
  std::vector<std::pair<int64_t, int64_t>> markers;  // the marker's position, the position after it
  std::unordered_set<String> used;                    // upper-cased
  {
    // The server reads the other control characters as blanks, where the
    // lexer refuses them: the lexer reads a copy with blanks in their place
    // (same positions), the text sent keeps them.
    String blanked;
    const String* lexed = &SQL;
    for (size_t i = 0; i < SQL.size(); ++i) {
      const char16_t c = SQL[i];
      if (c == 0 || c >= 0x20 || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f') continue;
      if (blanked.empty()) blanked = SQL;
      blanked[i] = u' ';
      lexed = &blanked;
    }
    auto lexer = NewLexer(ParserClass, *lexed, false);
    String lexem;
    bool afterAt = false;
    for (int32_t code = lexer->GetNext(lexem); code != lcEnd; code = lexer->GetNext(lexem)) {
      if (code == lxQuestion) markers.emplace_back(lexer->CurrPos() - 1, lexer->CurrPos());
      size_t at = 0;
      while (at < lexem.size() && lexem[at] == u'@') ++at;
      if ((afterAt || at > 0) && at < lexem.size() && code != lcString) used.insert(UpperCase(lexem.substr(at)));
      afterAt = code == lxAt || (at > 0 && at == lexem.size());
    }
  }
  if (markers.size() > Names.size())
    throw Exception(u"ParamIndex " + IntToStr(static_cast<int64_t>(Names.size())) + u" out of range");
  // Values after the markers are the text's by their names; one without a
  // name would be declared as "@" alone.
  for (size_t i = markers.size(); i < Names.size(); ++i) {
    if (IsValidParamName(Names[i])) {
      used.insert(UpperCase(Names[i]));
      continue;
    }
    throw Exception(Format(u"The statement has %d parameter markers (?) and %d parameter values: every value after "
                           u"the markers needs a name",
                           static_cast<int32_t>(markers.size()), static_cast<int32_t>(Names.size())));
  }
  if (markers.empty()) return SQL;
  WideStringBuilder sb(static_cast<int>(SQL.size() * 2));
  int64_t start = 0;
  for (size_t index = 0; index < markers.size(); ++index) {
    const int64_t markerPos = markers[index].first;
    sb.Append(Slice(SQL, start, markerPos));
    // The lexer ends the marker at its own character; the server reads a
    // name on over letters, digits, "_", "@", "#" and "$". A blank on
    // either side that a name would run into keeps the two apart
    // ("5=?AND" is "5=@P0 AND", "x?" is "x @P0").
    if (markerPos > 0 && ContinuesName(SQL[static_cast<size_t>(markerPos) - 1]) &&
        SQL[static_cast<size_t>(markerPos) - 1] != u'?')
      sb.Append(u' ');
    String name = Names[index];
    if (!IsValidParamName(name)) name = ParamIndexName(index);
    // The suffix is repeated until the name is free, so two parameters never
    // share a declaration and no marker takes a name of the text; a name
    // grown too long starts again from P<index>, then P<index>x<n>.
    int64_t restarts = 0;
    while (used.count(UpperCase(name)) != 0) {
      (name += u'_') += IntToStr(static_cast<int64_t>(index));  // see ParamIndexName
      if (!IsValidParamName(name)) {
        name = ParamIndexName(index);
        if (restarts++ > 0) (name += u'x') += IntToStr(restarts);
      }
    }
    Names[index] = name;
    sb.Append(u'@');
    sb.Append(name);
    used.insert(UpperCase(name));
    start = markers[index].second;
    if (start < static_cast<int64_t>(SQL.size()) && ContinuesName(SQL[static_cast<size_t>(start)])) sb.Append(u' ');
  }
  sb.Append(Slice(SQL, start, static_cast<int64_t>(SQL.size())));
  return sb.ToString();
}

String InsertTopZero(const TSQLParserClass* ParserClass, const String& SQL) {
  JVO_ASSERT(!SQL.empty(), kRewriteUnit);
  WideStringBuilder sb(static_cast<int>(SQL.size() + SQL.size() / 2 + 8));
  auto lexer = NewLexer(ParserClass, SQL, true);
  int64_t copied = 0;  // text before this position is in sb
  String lexem;
  int32_t code = lexer->GetNext(lexem);
  while (code != lcEnd) {
    if (code != lxSELECT) {
      code = lexer->GetNext(lexem);
      continue;
    }
    int64_t insertAt = lexer->CurrPos();  // right behind SELECT or its last modifier
    code = lexer->GetNext(lexem);
    while (code == lxALL || code == lxDISTINCT) {
      insertAt = lexer->CurrPos();
      code = lexer->GetNext(lexem);
    }
    if (code == lxMSTop) {
      // Existing TOP: its row count (a number or a parenthesised
      // expression) becomes 0.
      code = lexer->GetNext(lexem);
      if (code == lcNumber) {
        const int64_t end = lexer->CurrPos();
        sb.Append(Slice(SQL, copied, end - static_cast<int64_t>(lexem.size())));
        sb.Append(u'0');
        copied = end;
        code = lexer->GetNext(lexem);
      } else if (code == lxLeftBracket) {
        const int64_t open = lexer->CurrPos();
        int depth = 1;
        while (depth > 0) {
          code = lexer->GetNext(lexem);
          if (code == lcEnd) break;
          if (code == lxLeftBracket) ++depth;
          if (code == lxRightBracket) --depth;
        }
        if (code == lcEnd) break;  // unbalanced: the rest is copied as it is
        const int64_t close = lexer->CurrPos() - 1;
        sb.Append(Slice(SQL, copied, open));
        sb.Append(u'0');
        copied = close;
        code = lexer->GetNext(lexem);
      }
      continue;
    }
    sb.Append(Slice(SQL, copied, insertAt));
    sb.Append(u" TOP 0 ");
    copied = insertAt;
    // code holds the lexeme after the select keyword; it may be a SELECT
    // only in broken text, and is examined by the loop again.
  }
  sb.Append(Slice(SQL, copied, static_cast<int64_t>(SQL.size())));
  return sb.ToString();
}

bool ContainsLexemeCode(const TSQLParserClass* ParserClass, const String& SQL, std::initializer_list<int32_t> Codes) {
  auto lexer = NewLexer(ParserClass, SQL, true);
  String lexem;
  for (int32_t code = lexer->GetNext(lexem); code != lcEnd; code = lexer->GetNext(lexem))
    for (const int32_t c : Codes)
      if (c == code) return true;
  return false;
}

bool ContainsWord(const TSQLParserClass* ParserClass, const String& SQL, const std::vector<String>& Words) {
  auto lexer = NewLexer(ParserClass, SQL, true);
  String lexem;
  for (int32_t code = lexer->GetNext(lexem); code != lcEnd; code = lexer->GetNext(lexem)) {
    const String upper = UpperCase(lexem);
    for (const String& w : Words)
      if (UpperCase(w) == upper) return true;
  }
  return false;
}

String ConvertCallEscape(const TSQLParserClass* ParserClass, const String& SQL) {
  String result = Trim(SQL);
  if (result.size() <= 1 || result.front() != u'{' || result.back() != u'}') return result;
  result = result.substr(1, result.size() - 2);
  if (!ContainsWord(ParserClass, result, {u"CALL"})) return result;
  WideStringBuilder sb(static_cast<int>(result.size() + result.size() / 2 + 8));
  auto lexer = NewLexer(ParserClass, result, false);
  String prefix;
  bool after = false;
  char16_t last = 0;  // the last character written after CALL
  String lexem;
  for (int32_t code = lexer->GetNext(lexem); code != lcEnd; code = lexer->GetNext(lexem)) {
    if (UpperCase(lexem) == u"CALL" && !after) {
      sb.Append(u"EXEC ");
      if (!prefix.empty()) {
        sb.Append(prefix);
        sb.Append(u" = ");
      }
      after = true;
      last = u' ';
      continue;
    }
    if (!after) {
      if (code != lxEqual && code != lcBlank) prefix += lexem;
      continue;
    }
    if (code == lxLeftBracket) {
      if (last > u' ') sb.Append(u' ');
      last = u' ';
      continue;
    }
    if (code == lxRightBracket) continue;
    sb.Append(lexem);
    if (!lexem.empty()) last = lexem.back();
  }
  return sb.ToString();
}

int FindParamByName(const std::vector<String>& Names, const String& Name) {
  const String upper = UpperCase(Name);
  for (size_t i = 0; i < Names.size(); ++i)
    if (UpperCase(Names[i]) == upper) return static_cast<int>(i);
  return -1;
}

}  // namespace jvo
