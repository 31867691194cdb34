// SQL text rewriting before a command's text goes to the server: positional
// "?" markers become named "@" parameters, an ODBC call escape becomes an
// EXEC statement, a query becomes one that returns its columns but no rows,
// and keyword tests that decide how a request is built.
//
// Every routine reads the text with a lexer of ParserClass (the Transact-SQL
// lexer for this driver), so markers, keywords and parentheses inside quoted
// strings, quoted names and comments are never touched. Lexer failures
// (an unknown character) propagate.
#pragma once

#include <initializer_list>
#include <vector>

#include "lexer/sql_parser.h"

namespace jvo {

// ConvertParamMarkers: every "?" marker becomes "@" + the name of the
// parameter of its position. Names (in, renamed in place) are the
// parameters' names: a name that is not a plain identifier (a bracketed
// name such as [a b], an empty one, or one with characters that an
// identifier may not hold) becomes "P" + its index; a name already used -
// by an earlier marker, by a value after the markers, or written after "@"
// anywhere in the text (its variables: "DECLARE @P0 ...; SELECT ?" keeps
// its @P0) - becomes name + "_" + index, repeated until free. Names are
// compared case-insensitively (ASCII). A marker glued to a character that
// a name would take in (a letter, digit, "_", "@", "#", "$" or another
// marker) gets a blank on that side, so the server's name ends where the
// marker ended ("?AND" is "@P0 AND").
// More markers than names: Exception "ParamIndex %d out of range". More
// names than markers: each name after the markers must be a plain
// identifier (the text uses that value as @name), else Exception "The
// statement has %d parameter markers (?) and %d parameter values: ...".
// No names or no "?" in the text: the text unchanged.
String ConvertParamMarkers(const TSQLParserClass* ParserClass, const String& SQL, std::vector<String>& Names);

// IsValidParamName: Name can follow "@" as a parameter name: 1 to 127
// characters; the first a letter or "_"; the others letters, digits, "_",
// "@", "#" or "$". Letters are ASCII letters and non-ASCII characters other
// than blanks and punctuation.
bool IsValidParamName(const String& Name);

// InsertTopZero: the text with every SELECT limited to no rows: " TOP 0 "
// after the keyword, or after its ALL / DISTINCT when it has one; a SELECT
// that already has a TOP keeps it with the row count replaced by 0 (a
// second TOP would not be valid SQL). SQL must not be empty (assertion).
String InsertTopZero(const TSQLParserClass* ParserClass, const String& SQL);

// ContainsLexemeCode / ContainsWord: the text has a lexeme of one of the
// codes / whose text equals one of the words (ASCII case-insensitive),
// outside strings and comments.
bool ContainsLexemeCode(const TSQLParserClass* ParserClass, const String& SQL, std::initializer_list<int32_t> Codes);
bool ContainsWord(const TSQLParserClass* ParserClass, const String& SQL, const std::vector<String>& Words);

// ConvertCallEscape: the text trimmed; "{...}" loses its braces; when the
// inside holds the word CALL it becomes "EXEC [<prefix> = ]<rest>", where
// prefix is what stood before CALL without "=" and blanks, and rest is what
// follows CALL with its parentheses removed: an opening parenthesis becomes
// a blank unless a blank already stands there, a closing one goes. So
// {call p(?)} gives "EXEC  p ?" and {? = call p (?)} gives "EXEC ? =  p ?".
String ConvertCallEscape(const TSQLParserClass* ParserClass, const String& SQL);

// FindParamByName: the index of the first of Names equal to Name (ASCII
// case-insensitive), -1 when none.
int FindParamByName(const std::vector<String>& Names, const String& Name);

}  // namespace jvo
