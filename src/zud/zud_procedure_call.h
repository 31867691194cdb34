// Stored-procedure calls in SQL text: whether a command's text calls a
// procedure (IsProcCallSQL), the procedure name inside call text in its
// plain ("EXEC p ?, ?", "p ?") and escape ("{? = call p(?, ?)}") forms
// (ParseProcCallSQL), the parts of a procedure name (ParseProcName), the
// call text a command builds for a procedure and its parameters
// (CreateProcCallText), and the statements that describe untyped
// parameters: the FMTONLY probe of servers before 7.4 and the
// sp_describe_undeclared_parameters request of later ones.
//
// All scanning uses the Transact-SQL lexer (TMSParser). Names are written
// into SQL text only quoted ([ ] with "]" doubled) or, for parameter names
// after "@" or ":", when they are plain identifiers (IsValidParamName);
// anything else raises, so no name can change the statement around it.
#pragma once

#include <cstdint>
#include <vector>

#include "access/param_desc.h"
#include "rtl/ustring.h"
#include "zud/zud_command_context.h"

namespace jvo {

// IsProcCallSQL: the text may call a procedure. Tokens are read in order
// (blanks and comments left out): SELECT, INSERT, UPDATE, DELETE, DECLARE or
// CREATE decide "no"; EXEC, EXECUTE or CALL decide "yes"; a first token that
// is another statement's word (IsMSStatementWord: IF, PRINT, SET, ...)
// decides "no"; when the first token is an identifier or "?", the second
// decides alone ("=" or "?": yes). ParseProcCallSQL reads the whole text
// and has the last word.
bool IsProcCallSQL(const String& SQL);

// ParseProcCallSQL: whether the text is one procedure call that can go as
// an RPC of the command's values by position, and the procedure's name
// with its brackets, dots and ";n" suffix as written (blanks left out;
// empty when the text is no call). A call is "[EXEC[UTE]] [? =] name[;n]
// [?, ?...]", "? = call name[;n] [(?, ...)]" or "{[? =] call name[;n]
// [(?, ...)]}", comments and blanks between, nothing after it but blanks,
// comments and statement ends, every argument one marker, and as many
// markers (the result's "?" counted) as ParamRefs has entries. Anything
// else is no call and goes as the batch the text is, for the server to
// read: a literal, variable or @@SPID argument, "@var =" before the name
// ("EXEC @r = p": the batch's own variable, unless the first entry of
// ParamRefs already is the result, as in the text CreateProcCallText
// makes, whose result and arguments are the "@name"s of ParamRefs in their
// order, case aside: other names are the batch's), "EXEC @var", "EXEC (...)", a
// statement word in the name's place, a block comment left open. A "?"
// followed by "=" before the name makes the first entry of ParamRefs the
// result parameter; a result marker without parameters raises
// "FCmdContext.ParamRefs are empty". Nothing else raises.
void ParseProcCallSQL(const String& SQL, String& ProcName, bool& IsCall, std::vector<TTDSParamInfo>& ParamRefs);

// TProcNameParts: a procedure name split: the catalog as written, the
// database (the unquoted catalog, or "master" / the current database when
// there is none), the schema and name unquoted, and the overload number
// (the integer after ";", 1 without one).
struct TProcNameParts {
  String Catalog;
  String Database;
  String Schema;
  String Name;
  int32_t Overload = 1;
};
TProcNameParts ParseProcName(const String& ProcName, bool UseMaster, const String& CurrentDatabase);

// TProcCallParam: one parameter of a procedure call: its name (empty: named
// "p1", "p2", ... by the count of unnamed ones) and direction.
struct TProcCallParam {
  String Name;
  TParamDirection Direction = pdInput;
  bool operator==(const TProcCallParam&) const = default;
};
// CreateProcCallText: the call of the procedure with its parameters:
// ServerSQL "EXEC [@result = ]proc @a, @b" (what the server runs) and
// UserSQL the same with ":" names (what the caller sees). The procedure
// name is bracket-normalised and keeps a ";n" overload. A parameter name
// that is not a plain identifier raises "Invalid parameter name %s".
void CreateProcCallText(const String& ProcName, const std::vector<TProcCallParam>& Params, String& ServerSQL,
                        String& UserSQL);

// FmtOnlyDescribeSQL: "SET FMTONLY ON SELECT [a],[b] FROM [t] WHERE 1=2 SET
// FMTONLY OFF": the probe whose columns describe the parameters (named
// after the columns) of a statement on the table. Names are quoted.
String FmtOnlyDescribeSQL(const std::vector<String>& ParamNames, const String& TableName);

// DescribedParamType: a parameter's type from the FMTONLY column that
// describes it: the data type of the column's ZUD type; the size from the
// precision or the size (characters for wide strings), left unchanged for
// integers, Boolean, blobs and memos; the scale (3 for DATETIME).
void DescribedParamType(const TTDSFieldInfo& Column, uint16_t& DataType, int32_t& Size, int32_t& Scale);

// The procedure that describes the parameters of a statement from 7.4 on,
// and its one parameter: the statement with its "?" markers as @names.
constexpr const char16_t* kDescribeUndeclaredParamsProc = u"sys.sp_describe_undeclared_parameters";
String DescribeUndeclaredParamsText(const String& SQL, std::vector<String>& ParamNames);

}  // namespace jvo
