#include "zud/statement_reach.h"

#include <cstddef>
#include <cstdint>

namespace jvo {

namespace {

enum TReachLexKind : uint8_t { rkWord, rkQuoted, rkNumber, rkPunct, rkOther };

struct TReachLexem {
  TReachLexKind Kind;
  StringView Text;
};

bool AsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool Digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool HexDigit(char16_t c) { return Digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
bool Blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool WordStart(char16_t c) { return AsciiLetter(c) || c == u'_' || c == u'@' || c == u'#'; }
bool WordPart(char16_t c) { return WordStart(c) || Digit(c) || c == u'$'; }
// FoldsToAscii: a character some case mapping turns into an ASCII letter
// (a server that compared words so would read a statement word in it).
bool FoldsToAscii(char16_t c) {
  return c == 0x0130 || c == 0x0131 || c == 0x017F || c == 0x212A || (c >= 0xFF01 && c <= 0xFF5E);
}

// TReachLexer: the lexems of a text one at a time (blanks and comments
// passed over); Next is false at the end, or where the text cannot be read
// as the server reads it (Unreadable then true: see the header).
class TReachLexer {
 public:
  explicit TReachLexer(StringView s) : s(s), n(s.size()) {}
  bool Unreadable = false;

  bool Next(TReachLexem& out) {
    while (i < n) {
      const char16_t c = s[i];
      const char16_t next = i + 1 < n ? s[i + 1] : char16_t(0);
      if (Blank(c)) {
        ++i;
      } else if (c < 0x20 || c == 0x7F) {
        return Fail();
      } else if (c == u'-' && next == u'-') {
        if (!PassLineComment()) return Fail();
      } else if (c == u'/' && next == u'*') {
        if (!PassBlockComment()) return Fail();
      } else if (c == u'\'') {
        return Quoted(i, i, u'\'', out);
      } else if ((c == u'N' || c == u'n') && next == u'\'') {
        return Quoted(i, i + 1, u'\'', out);
      } else if (c == u'[') {
        return Quoted(i, i, u']', out);
      } else if (c == u'"') {
        return Quoted(i, i, u'"', out);
      } else if (Digit(c) || (c == u'.' && Digit(next))) {
        return Take(rkNumber, NumberEnd(), out);
      } else if (WordStart(c)) {
        size_t j = i + 1;
        while (j < n && WordPart(s[j])) ++j;
        return Take(rkWord, j, out);
      } else if (c >= 0x80) {
        if (FoldsToAscii(c)) return Fail();
        return Take(rkOther, i + 1, out);
      } else {
        return Take(rkPunct, i + 1, out);
      }
    }
    return false;
  }

 private:
  bool Fail() {
    Unreadable = true;
    return false;
  }
  bool Take(TReachLexKind kind, size_t end, TReachLexem& out) {
    out = {kind, s.substr(i, end - i)};
    i = end;
    return true;
  }
  // A "--" comment: to LF (or CR LF); a CR alone, or another line end,
  // the server may read otherwise.
  bool PassLineComment() {
    for (i += 2; i < n; ++i) {
      const char16_t d = s[i];
      if (d == u'\n') break;
      if (d == u'\r') {
        if (i + 1 < n && s[i + 1] == u'\n') {
          ++i;
          break;
        }
        return false;
      }
      if ((d < 0x20 && d != u'\t') || d == 0x85 || d == 0x2028 || d == 0x2029) return false;
    }
    ++i;
    return true;
  }
  // A block comment, the ones inside it nested; false when left open.
  bool PassBlockComment() {
    size_t depth = 1;
    for (i += 2; depth > 0;) {
      if (i + 1 >= n) return false;
      if (s[i] == u'/' && s[i + 1] == u'*') {
        ++depth;
        i += 2;
      } else if (s[i] == u'*' && s[i + 1] == u'/') {
        --depth;
        i += 2;
      } else {
        ++i;
      }
    }
    return true;
  }
  // Quoted: a lexem from Start whose quote opens at Open and closes with
  // Close (doubled inside); unreadable when it is left open.
  bool Quoted(size_t start, size_t open, char16_t close, TReachLexem& out) {
    for (size_t j = open + 1; j < n; ++j) {
      if (s[j] != close) continue;
      if (j + 1 < n && s[j + 1] == close) {
        ++j;
        continue;
      }
      i = start;
      return Take(rkQuoted, j + 1, out);
    }
    return Fail();
  }
  // NumberEnd: the end of the number at i: "0x" and the hexadecimal digits
  // after it, or digits, a fraction, and an exponent where a digit follows
  // its E (and sign).
  size_t NumberEnd() const {
    size_t j = i;
    if (s[i] == u'0' && i + 1 < n && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
      for (j = i + 2; j < n && HexDigit(s[j]); ++j) {
      }
      return j;
    }
    while (j < n && Digit(s[j])) ++j;
    if (j < n && s[j] == u'.')
      for (++j; j < n && Digit(s[j]); ++j) {
      }
    if (j < n && (s[j] == u'e' || s[j] == u'E')) {
      size_t k = j + 1;
      if (k < n && (s[k] == u'+' || s[k] == u'-')) ++k;
      if (k < n && Digit(s[k]))
        for (j = k; j < n && Digit(s[j]); ++j) {
        }
    }
    return j;
  }

  StringView s;
  size_t n;
  size_t i = 0;
};

// InWords: Word is one of Words (compared by length first: most lexems
// are then passed over without folding their case).
template <size_t N>
bool InWords(StringView word, const StringView (&words)[N]) {
  for (const StringView w : words)
    if (w.size() == word.size() && SameText(word, w)) return true;
  return false;
}

bool Is(const TReachLexem& l, StringView word) {
  return l.Kind == rkWord && l.Text.size() == word.size() && SameText(l.Text, word);
}
bool IsPunct(const TReachLexem& l, char16_t c) { return l.Kind == rkPunct && l.Text[0] == c; }

// A word that begins, or belongs only to, a statement that is no SELECT
// (or a SELECT INTO), or that changes the session.
constexpr StringView kStatementWords[] = {
    u"INSERT", u"UPDATE", u"DELETE", u"MERGE", u"EXEC", u"EXECUTE", u"BEGIN", u"COMMIT", u"ROLLBACK",
    u"SAVE", u"SET", u"USE", u"DECLARE", u"CREATE", u"DROP", u"ALTER", u"TRUNCATE", u"IF", u"WHILE",
    u"RAISERROR", u"PRINT", u"WAITFOR", u"GRANT", u"DENY", u"REVOKE", u"DBCC", u"BACKUP", u"RESTORE",
    u"KILL", u"RETURN", u"GOTO", u"THROW", u"OPEN", u"CLOSE", u"FETCH", u"DEALLOCATE", u"BULK",
    u"READTEXT", u"WRITETEXT", u"UPDATETEXT", u"CHECKPOINT", u"SETUSER", u"SHUTDOWN", u"RECONFIGURE",
    u"ENABLE", u"DISABLE", u"INTO", u"GO", u"TRAN", u"TRANSACTION", u"REVERT"};

// The words a batch may begin with; any other first word names a
// procedure the batch calls (EXEC may be left out there).
constexpr StringView kStatementStarts[] = {
    u"SELECT", u"INSERT", u"UPDATE", u"DELETE", u"MERGE", u"WITH", u"DECLARE", u"IF", u"WHILE", u"BEGIN",
    u"COMMIT", u"ROLLBACK", u"SAVE", u"CREATE", u"ALTER", u"DROP", u"TRUNCATE", u"PRINT", u"RAISERROR",
    u"THROW", u"WAITFOR", u"RETURN", u"USE", u"SET", u"GRANT", u"DENY", u"REVOKE", u"BULK", u"CHECKPOINT",
    u"READTEXT", u"WRITETEXT", u"UPDATETEXT", u"RECONFIGURE", u"ENABLE", u"DISABLE", u"GOTO", u"BACKUP",
    u"RESTORE", u"KILL", u"SHUTDOWN", u"BREAK", u"CONTINUE"};

// Words after which the session holds what a new login lacks.
constexpr StringView kLeavingWords[] = {u"EXEC", u"EXECUTE", u"CURSOR", u"OPEN", u"DBCC", u"SETUSER"};

// Words that change the session or read what is its own.
constexpr StringView kSessionWords[] = {
    u"USE", u"BEGIN", u"COMMIT", u"ROLLBACK", u"SAVE", u"TRAN", u"TRANSACTION", u"CLOSE", u"REVERT",
    u"CONTEXT_INFO", u"SESSION_CONTEXT", u"SESSIONPROPERTY", u"SCOPE_IDENTITY", u"XACT_STATE",
    u"CURRENT_TRANSACTION_ID"};

// The @@ variables a new login of the connection has alike (while no
// transaction is open).
constexpr StringView kLoginGlobals[] = {
    u"@@VERSION", u"@@SERVERNAME", u"@@SERVICENAME", u"@@LANGUAGE", u"@@LANGID", u"@@DATEFIRST",
    u"@@OPTIONS", u"@@TEXTSIZE", u"@@LOCK_TIMEOUT", u"@@MAX_PRECISION", u"@@MAX_CONNECTIONS", u"@@DBTS",
    u"@@TRANCOUNT"};

// TUpdateStep: where a lexem stands after UPDATE, up to its SET clause:
// UPDATE [TOP (n) [PERCENT]] name[.name...] [WITH (hints)] SET, or
// THEN UPDATE SET in a MERGE.
enum TUpdateStep : uint8_t { usNone, usStart, usTop, usTopArgs, usTarget, usName, usDot, usWith, usHints, usSetNext };

struct TUpdateTrack {
  TUpdateStep Step = usNone;
  size_t Depth = 0;

  // SetIsClause: a SET here is the UPDATE's own.
  bool SetIsClause() const { return Step == usName || Step == usSetNext; }

  void Take(const TReachLexem& l, const TReachLexem* before) {
    const bool name = l.Kind == rkWord || l.Kind == rkQuoted;
    switch (Step) {
      case usNone: break;
      case usStart:
        Step = Is(l, u"TOP") ? usTop : name ? usName : usNone;
        return;
      case usTop:
        Step = IsPunct(l, u'(') ? usTopArgs : usNone;
        Depth = 1;
        return;
      case usTopArgs:
      case usHints:
        if (IsPunct(l, u'(')) ++Depth;
        if (IsPunct(l, u')') && --Depth == 0) Step = Step == usTopArgs ? usTarget : usSetNext;
        return;
      case usTarget:
        if (Is(l, u"PERCENT")) return;
        Step = name ? usName : usNone;
        return;
      case usName:
        Step = IsPunct(l, u'.') ? usDot : Is(l, u"WITH") ? usWith : usNone;
        return;
      case usDot:
        Step = IsPunct(l, u'.') ? usDot : name ? usName : usNone;
        return;
      case usWith:
        Step = IsPunct(l, u'(') ? usHints : usNone;
        Depth = 1;
        return;
      case usSetNext: Step = usNone; return;
    }
    if (Is(l, u"UPDATE")) Step = before != nullptr && Is(*before, u"THEN") ? usSetNext : usStart;
  }
};

}  // namespace

TStatementReach StatementReach(StringView Sql) {
  TStatementReach reach;
  TReachLexer lexer(Sql);
  // The lexem before the one judged, that one, and the one after it.
  TReachLexem lx[3] = {};
  bool have[3] = {false, lexer.Next(lx[1]), false};
  if (have[1]) have[2] = lexer.Next(lx[2]);
  bool leaves = false;
  bool changes = false;
  // The batch's first statement: a word other than a statement's names a
  // procedure it calls (leading ';' passed over).
  bool firstSeen = false;
  bool oneSelect = have[1] && Is(lx[1], u"SELECT");
  bool ended = false;
  bool raiserror = false;
  bool log = false;
  TUpdateTrack update;
  for (size_t index = 0; have[1]; ++index) {
    const TReachLexem& l = lx[1];
    const TReachLexem* before = have[0] ? &lx[0] : nullptr;
    const TReachLexem* after = have[2] ? &lx[2] : nullptr;
    if (!firstSeen && !IsPunct(l, u';')) {
      firstSeen = true;
      if (!IsPunct(l, u'(') && !(l.Kind == rkWord && InWords(l.Text, kStatementStarts))) leaves = true;
    }
    if (oneSelect && index > 0) {
      if (ended || (l.Kind == rkWord && InWords(l.Text, kStatementWords))) oneSelect = false;
      if (IsPunct(l, u';')) ended = true;
    }
    if (l.Kind == rkWord) {
      const StringView w = l.Text;
      if (w[0] == u'#') {
        if (w.size() < 2 || w[1] != u'#') leaves = true;
      } else if (w.size() > 2 && w[0] == u'@' && w[1] == u'@') {
        if (!InWords(w, kLoginGlobals)) changes = true;
      } else if (Is(l, u"SET")) {
        // An UPDATE's or MERGE's clause, a variable's, an option list
        // (ALTER ... SET (...)) or a key's action (ON DELETE SET NULL) is
        // no SET statement; SET LANGUAGE the server announces.
        const bool clause =
            update.SetIsClause() ||
            (after != nullptr && (IsPunct(*after, u'(') ||
                                  (after->Kind == rkWord && after->Text.size() > 1 && after->Text[0] == u'@' &&
                                   after->Text[1] != u'@'))) ||
            (before != nullptr && after != nullptr && (Is(*before, u"DELETE") || Is(*before, u"UPDATE")) &&
             (Is(*after, u"NULL") || Is(*after, u"DEFAULT")));
        if (!clause) {
          changes = true;
          if (after == nullptr || !Is(*after, u"LANGUAGE")) leaves = true;
        }
      } else if (InWords(w, kLeavingWords)) {
        leaves = true;
      } else if (InWords(w, kSessionWords)) {
        changes = true;
      } else if (Is(l, u"RAISERROR")) {
        raiserror = true;
      } else if (Is(l, u"LOG")) {
        log = true;
      }
    }
    update.Take(l, before);
    lx[0] = lx[1];
    lx[1] = lx[2];
    have[0] = true;
    have[1] = have[2];
    have[2] = have[1] && lexer.Next(lx[2]);
  }
  // A text the server may read otherwise: anything may be in it.
  if (lexer.Unreadable) return TStatementReach();
  reach.OneSelect = oneSelect;
  reach.LeavesState = leaves;
  reach.SessionFree = !leaves && !changes && !(raiserror && log);
  return reach;
}

}  // namespace jvo
