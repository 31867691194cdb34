// The shared lexer tables: the generic symbol and keyword tables, the SQL
// symbol and keyword tables and the SQL clause list.
//
// They are built and sorted, with their length indexes, while the library
// loads (a start-up object of this unit forces them; a start-up routine of
// another unit that runs earlier builds them on its first call, under the
// compiler's once-only guard). Afterwards they are only read, from any
// thread. They live until the library unloads.
#pragma once

#include "lexer/lexem_list.h"

namespace jvo {

// The codes of the entries are named in lexer/lexem_codes.h.
//
// Generic symbol table: "!" 1 ... backquote 28, the 28 ASCII punctuation
// characters from 33 to 96 other than letters and digits, in ASCII order.
const TLexemList& GenericSymbolLexems();
// Generic keyword table: AND 29, NOT 30, OR 31.
const TLexemList& GenericKeywordLexems();
// SQL symbol table: * , . / : ; = ( ) @ ? with the generic codes.
const TLexemList& SQLSymbolLexems();
// SQL keyword table: ALL 100 ... VALUES 157 (50 entries).
const TLexemList& SQLKeywordLexems();
// SQL clause list: WHERE, GROUP, HAVING, UNION, 122 (lxReservedClause), MINUS,
// ORDER.
const TClauseList& SQLClauses();

}  // namespace jvo
