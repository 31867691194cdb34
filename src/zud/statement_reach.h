// StatementReach: what a statement text sent to the server can do to the
// session it runs on, and what it can see of it, read from the text as the
// server's lexer reads it. It decides where a statement may run (on the
// connection's session only, or on an additional connection beside a
// reader) and whether a session still equals a new login; it never fails a
// statement: a text it cannot read counts as one that may do anything.
//
// The lexer: blanks are space, tab, CR and LF; a "--" comment runs to LF
// (CR LF too); block comments nest; '...', N'...', [...] and "..." are one
// lexem each, their doubled closing character inside; a number is digits
// with an optional fraction and an exponent only where a digit follows the
// E (1E, 1EXEC: the number 1, then a word); "0x" and the hexadecimal digits
// after it are one binary constant, whatever follows (0xUSE: 0x, then USE);
// a word is an ASCII letter, '_', '@' or '#' and the ASCII letters, digits
// and "_@#$" after it. Any other character is a lexem of its own, so no word
// is ever longer than the server's (a word the server reads is never hidden
// inside a longer one here). The text cannot be read (every judgement below
// takes the careful side) where the server may read it otherwise: a control
// character other than the four blanks (VT, FF, 0x1F, ...), a CR alone in a
// "--" comment, a line or paragraph separator in one, a comment or quote
// left open, or a character that folds to an ASCII letter (fullwidth
// forms, the dotted and dotless I, the long S, the Kelvin sign).
//
// Words are compared without regard to ASCII case. Failure: none; the
// work is linear in the text's length.
#pragma once

#include "rtl/ustring.h"

namespace jvo {

struct TStatementReach {
  // OneSelect: the text is one SELECT statement (a ';' may end it) with no
  // word of another statement anywhere in it (INSERT, UPDATE, DELETE,
  // MERGE, EXEC, BEGIN, COMMIT, ROLLBACK, SAVE, SET, USE, DECLARE, CREATE,
  // DROP, ALTER, IF, WHILE, INTO, WAITFOR, PRINT, RAISERROR, TRANSACTION
  // and the like; a column or name spelled like one counts too): what is
  // left of its answer once its rows have begun cannot change the session.
  bool OneSelect = false;
  // LeavesState: running the text may leave on the session something a new
  // login of the same connection does not have: a SET option (a SET
  // statement other than SET @variable and SET LANGUAGE, which the server
  // announces; an UPDATE's or MERGE's SET clause and ON DELETE / ON UPDATE
  // SET NULL or DEFAULT are no SET statement), a #temporary object (any
  // name with one leading '#'), a cursor, an opened key, EXEC or EXECUTE (a
  // procedure may leave any of these, as may EXECUTE AS), DBCC, SETUSER, a
  // batch whose first word is no statement word (a procedure called by its
  // name), or a text that cannot be read. A database (USE), a language
  // (SET LANGUAGE) and a transaction are the server's to announce, and are
  // followed from what it says.
  bool LeavesState = true;
  // SessionFree: the text runs the same on any session of the connection's
  // login that has the same database, language and options and no
  // transaction: it leaves nothing (not LeavesState), changes nothing of
  // the session (no USE, SET other than an UPDATE's or a variable's,
  // BEGIN, COMMIT, ROLLBACK, SAVE, TRAN, TRANSACTION, CLOSE, REVERT, nor
  // RAISERROR ... WITH LOG, which can end the session) and reads nothing
  // that is the session's own: a @@ variable other than those a new login
  // has alike (@@VERSION, @@SERVERNAME, @@SERVICENAME, @@LANGUAGE,
  // @@LANGID, @@DATEFIRST, @@OPTIONS, @@TEXTSIZE, @@LOCK_TIMEOUT,
  // @@MAX_PRECISION, @@MAX_CONNECTIONS, @@DBTS, @@TRANCOUNT), CONTEXT_INFO,
  // SESSION_CONTEXT, SESSIONPROPERTY, SCOPE_IDENTITY, XACT_STATE or
  // CURRENT_TRANSACTION_ID.
  bool SessionFree = false;
};

TStatementReach StatementReach(StringView Sql);

}  // namespace jvo
