// Clause editing of a SELECT statement: read the FROM, WHERE or any other
// clause, add a condition to the WHERE clause, replace or remove the
// ORDER BY list.
//
// Each routine creates a lexer of ParserClass (TSQLParser::ClassInfo() or a
// dialect's class reference) over the text and frees it before returning,
// also when the lexer raises (an unknown character passes through). The
// routines work on the main SELECT: the first WITH or SELECT outside
// parentheses, and after WITH the first SELECT outside parentheses that
// follows the common table expressions. A text without one is left alone:
// GetClause gives "", FindWherePosition gives -1 in both positions, AddWhere
// and SetOrderBy return the text unchanged. Clauses end at the keywords of
// the lexer's clause list.
//
// MacroChar is the text of the lexeme that introduces a macro name in the
// caller's dialect; the clause keyword itself right after it is a macro
// name, not the clause.
//
// Trust: Condition and Fields are spliced into the SQL text as they stand.
// They are SQL, not values: every caller builds them from identifiers it has
// quoted itself and from parameter markers, never from outside text.
#pragma once

#include <cstdint>

#include "lexer/sql_parser.h"

namespace jvo {

// GetClause: the text of clause ClauseCode of the main SELECT, from the
// character after the keyword (after its blank, when a blank follows it) up
// to the last character before the next clause keyword (blanks before that
// keyword excluded) or the end; "" when there is no such clause. Clauses that
// stand before ClauseCode in the clause list (GROUP before HAVING) are
// passed on the way; one that stands after it ends the search.
String GetClause(const String& SQL, const TSQLParserClass* ParserClass, bool OmitComment, int32_t ClauseCode,
                 const String& MacroChar);
// GetFromClause / GetWhereClause: GetClause of FROM (lxFROM) / WHERE (lxWHERE).
String GetFromClause(const String& SQL, const TSQLParserClass* ParserClass, bool OmitComment,
                     const String& MacroChar);
String GetWhereClause(const String& SQL, const TSQLParserClass* ParserClass, bool OmitComment,
                      const String& MacroChar);

// FindWherePosition: where AddWhere puts Condition, as 1-based positions.
// EndPos is the last character of the lexeme in front of the insertion point
// (before the clause that follows the WHERE or FROM clause, before a final
// ';', or at the end). With a WHERE clause, StartPos is its first character
// and Condition becomes ") AND <Condition> " (after a comment "\n) AND ..."),
// or " <Condition>" with StartPos = EndPos + 1 when the clause is empty.
// Without one, Condition becomes "\nWHERE <Condition> " and StartPos =
// EndPos + 1. No main SELECT: both positions are -1 and Condition is kept.
void FindWherePosition(const String& SQL, String& Condition, const TSQLParserClass* ParserClass, bool OmitComment,
                       const String& MacroChar, int& StartPos, int& EndPos);

// AddWhere: SQL with Condition joined to its WHERE clause as
// "WHERE (<old>) AND <Condition> ", or a new "\nWHERE <Condition> " after the
// FROM clause. A condition of blanks only changes nothing.
String AddWhere(const String& SQL, const String& Condition, const TSQLParserClass* ParserClass, bool OmitComment,
                const String& MacroChar);

// SetOrderBy: SQL with the list of its ORDER BY clause replaced by Fields
// (';' in Fields becomes ','), the whole clause with the blanks in front of
// it removed when Fields is empty, or " ORDER BY <Fields>" added after the
// last non-blank character (before a final ';' or a following clause) when
// there is none. A CASE ... END expression of the list stays together.
String SetOrderBy(const String& SQL, const String& Fields, const TSQLParserClass* ParserClass);

}  // namespace jvo
