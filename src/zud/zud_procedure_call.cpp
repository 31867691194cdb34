#include "zud/zud_procedure_call.h"

#include "lexer/parser.h"
#include "memdata/data_types.h"
#include "rtl/format.h"
#include "zud/mssql_parser.h"
#include "zud/mssql_sql_info.h"
#include "zud/type_mapping.h"
#include "zud/zud_sql_rewrite.h"

namespace jvo {

namespace {

bool IsNamePart(int32_t Code) {
  return Code == lcIdent || Code == lxDot || Code == lxLeftSqBracket || Code == lxRightSqBracket;
}

void MarkResult(std::vector<TTDSParamInfo>& ParamRefs) {
  if (ParamRefs.empty()) throw Exception(u"FCmdContext.ParamRefs are empty");
  ParamRefs[0].Direction = pdResult;
}

[[noreturn]] void RaiseExpected(const char16_t* What, const String& Token) {
  throw Exception(Format(u"Expected %s, \"%s\" instead", String(What), Token));
}

bool IsParamSeparator(int32_t Code) {
  return Code == lxQuestion || Code == lcBlank || Code == lxLeftBracket || Code == lxRightBracket || Code == lxComma ||
         Code == lxSemicolon;
}

// The escape form: "{[? =] call name[;n] [(params)]}". Only a "?" before
// the "=" marks the result; "{@r = call p}" is no call.
bool ParseEscapeCall(TMSParser& P, String& Name, std::vector<TTDSParamInfo>& ParamRefs) {
  int State = 0;
  bool Marker = false;  // state 0: a "?" was read
  String Lexem;
  for (;;) {
    const int32_t Code = P.GetNext(Lexem);
    if (Code == lcEnd) return true;
    switch (State) {
      case 0:
        if (Code == lxMSCall) {
          State = 1;
        } else if (Code == lxQuestion) {
          Marker = true;
        } else if (Code == lxEqual) {
          if (!Marker) return false;
          MarkResult(ParamRefs);
        } else if (Code == lxAt) {
          return false;
        }
        break;
      case 1:
        if (IsNamePart(Code)) {
          Name += Lexem;
        } else if (Code == lxSemicolon) {
          Name += Lexem;
          State = 2;
        } else if (Code == lcBlank) {
          if (!Name.empty()) State = 4;
        } else if (Name.empty()) {
          RaiseExpected(u"ProcName", Lexem);
        } else if (Code == lxLeftBracket || Code == lxQuestion) {
          State = 4;
        } else {
          return false;
        }
        break;
      case 2:
        if (Code != lcNumber) RaiseExpected(u"OverloadNo", Lexem);
        Name += Lexem;
        State = 4;
        break;
      default:  // 4: the parameter list
        if (IsParamSeparator(Code)) break;
        if (Code == lxAt) {
          const int32_t Next = P.GetNext(Lexem);
          if (Next != lcIdent && Next != lcNumber && Next < lxFirstKeyword) return false;
          break;
        }
        return false;
    }
  }
}

// StartsStatement: the lexeme (code and text) is a bare word that begins a
// statement of its own, which no procedure name can be.
bool StartsStatement(int32_t Code, const String& Lexem) {
  return (Code == lcIdent || Code >= lxFirstKeyword) && IsMSStatementWord(Lexem);
}

// The plain form: "[EXEC[UTE]] [? =] name[;n] [params]" with nothing after
// the parameters but blanks and statement ends. The server reads everything
// else (a second statement after the call, "EXEC @r = p" whose @r the batch
// must declare, "EXEC @name" that runs the procedure named by a value, a
// statement word where the name would be), so such a text is no call.
bool ParsePlainCall(TMSParser& P, String& Name, std::vector<TTDSParamInfo>& ParamRefs) {
  int State = 0;
  bool AfterAt = false;
  bool Marked = false;    // "? =" was read
  bool CallWord = false;  // and CALL after it
  String Lexem;
  for (;;) {
    const int32_t Code = P.GetNext(Lexem);
    if (Code == lcEnd) {
      if (State == 2) Name.pop_back();  // the text ends with the statement's ";"
      return State != 3;                // "?" or "EXEC ?" without "=": the marker's value names no result
    }
    switch (State) {
      case 0:
        if (Name.empty() && (Code == lxMSExec || Code == lxEXECUTE)) {
          State = 1;
        } else if (Code == lxQuestion) {
          State = Name.empty() ? 3 : 4;
        } else if (Name.empty() && StartsStatement(Code, Lexem)) {
          return false;  // another statement (SET NOCOUNT ON; EXEC p ..., IF ? = 1 ...): a batch
        } else if (IsNamePart(Code)) {
          Name += Lexem;
        } else if (Code == lxSemicolon) {
          Name += Lexem;
          State = 2;
        } else if (Code == lcBlank) {
          if (!Name.empty()) State = 4;
        } else if (Name.empty() && Code >= lxFirstKeyword) {
          return false;
        } else if (Name.empty()) {
          RaiseExpected(u"ProcName", Lexem);
        } else if (Code == lxLeftBracket) {
          State = 4;
        } else {
          return false;
        }
        break;
      case 1:
        if (Code == lxMSCall && Name.empty() && Marked && !CallWord) {
          CallWord = true;  // "? = call p(?)": the escape's inside without its braces
        } else if (Code == lxLeftBracket && !Name.empty() && CallWord) {
          State = 4;
        } else if (Code == lxQuestion && Name.empty() && !Marked) {
          State = 3;
        } else if (Code == lxAt && Name.empty()) {
          // EXEC @r = p and EXEC @name use variables of the batch, unless the
          // command's first parameter is its result (the call text that
          // CreateProcCallText makes: EXEC @RETURN_VALUE = p ...).
          if (Marked || ParamRefs.empty() || ParamRefs[0].Direction != pdResult) return false;
          State = 3;
          AfterAt = true;
        } else if (Code == lxQuestion || Code == lxAt) {
          State = 4;
          AfterAt = Code == lxAt;
        } else if (Name.empty() && StartsStatement(Code, Lexem)) {
          return false;
        } else if (IsNamePart(Code)) {
          Name += Lexem;
        } else if (Code == lxSemicolon) {
          Name += Lexem;
          State = 2;
        } else if (Code == lcBlank) {
          if (!Name.empty()) State = 4;
        } else if (Name.empty() && Code >= lxFirstKeyword) {
          return false;  // EXECUTE AS ...
        } else if (Name.empty()) {
          RaiseExpected(u"ProcName", Lexem);
        } else {
          return false;
        }
        break;
      case 2:
        // ";n" names an overload; a ";" before anything else ends the
        // statement: the text is a call only when nothing but blanks and
        // statement ends follows.
        if (Code == lcNumber) {
          Name += Lexem;
          State = 4;
          break;
        }
        Name.pop_back();
        State = 5;
        [[fallthrough]];
      case 5:
        if (Code != lcBlank && Code != lxSemicolon) return false;
        break;
      case 3:
        if (Code == lcBlank) break;
        if (AfterAt && (Code == lcIdent || Code >= lxFirstKeyword)) {
          AfterAt = false;  // the result parameter's name
          break;
        }
        if (Code != lxEqual || AfterAt) return false;
        State = 1;
        Marked = true;
        MarkResult(ParamRefs);
        break;
      default:  // 4: the parameter list
        if (Code == lxSemicolon) {
          State = 5;  // the statement ends: only blanks and further ends may follow
          break;
        }
        if (IsParamSeparator(Code)) break;
        if (Code == lxAt) {
          AfterAt = true;
        } else if (AfterAt) {
          AfterAt = false;  // a parameter name
        } else {
          return false;
        }
    }
  }
}

String CheckedParamName(const String& Name) {
  if (!IsValidParamName(Name)) throw Exception(Format(u"Invalid parameter name %s", Name));
  return Name;
}

}  // namespace

bool IsProcCallSQL(const String& SQL) {
  TMSParser P(SQL);
  P.SetOmitBlank(true);
  P.SetOmitComment(true);
  P.SetQuotedString(true);
  String Lexem;
  bool First = true;
  for (;;) {
    const int32_t Code = P.GetNext(Lexem);
    switch (Code) {
      case lcEnd:
        return false;
      case lxSELECT:
      case lxINSERT:
      case lxUPDATE:
      case lxDELETE:
      case lxMSDeclare:
      case lxMSCreate:
        return false;
      case lxMSExec:
      case lxEXECUTE:
      case lxMSCall:
        return true;
      default:
        break;
    }
    // A text that begins with another statement's word begins with that
    // statement (IF ? = 1 ..., PRINT ?, SET ...).
    if (First && StartsStatement(Code, Lexem)) return false;
    if (First && (Code == lcIdent || Code == lxQuestion)) {
      const int32_t Next = P.GetNext(Lexem);
      return Next == lxEqual || Next == lxQuestion;
    }
    First = false;
  }
}

void ParseProcCallSQL(const String& SQL, String& ProcName, bool& IsCall, std::vector<TTDSParamInfo>& ParamRefs) {
  ProcName.clear();
  const bool Escape = SQL.size() >= 2 && SQL.front() == u'{' && SQL.back() == u'}';
  TMSParser P(Escape ? SQL.substr(1, SQL.size() - 2) : SQL);
  P.SetOmitBlank(false);
  P.SetOmitComment(true);
  IsCall = Escape ? ParseEscapeCall(P, ProcName, ParamRefs) : ParsePlainCall(P, ProcName, ParamRefs);
}

TProcNameParts ParseProcName(const String& ProcName, bool UseMaster, const String& CurrentDatabase) {
  TMSSQLInfo* Info = MSSQLInfo();
  TSQLObjectInfo Parts;
  Info->SplitObjectName(ProcName, Parts);
  TProcNameParts R;
  R.Catalog = Parts.Catalog;
  R.Schema = Info->NormalizeName(Parts.Schema, false, true);
  R.Name = Info->NormalizeName(Parts.Name, false, true);
  const size_t Semi = R.Name.find(u';');
  if (Semi != String::npos) {
    R.Overload = StrToInt(R.Name.substr(Semi + 1));
    R.Name.resize(Semi);
  }
  R.Database = Info->NormalizeName(R.Catalog, false, true);
  if (R.Database.empty()) R.Database = UseMaster ? String(u"master") : CurrentDatabase;
  return R;
}

void CreateProcCallText(const String& ProcName, const std::vector<TProcCallParam>& Params, String& ServerSQL,
                        String& UserSQL) {
  String Name = ProcName;
  String Overload;
  const size_t Semi = Name.rfind(u';');
  if (Semi != String::npos && Semi + 1 < Name.size()) {
    bool Digits = true;
    for (size_t i = Semi + 1; i < Name.size(); ++i) Digits = Digits && Name[i] >= u'0' && Name[i] <= u'9';
    if (Digits) {
      Overload = Name.substr(Semi + 1);
      Name.resize(Semi);
    }
  }
  Name = MSSQLInfo()->NormalizeName(Name, u'[', u']', false, false);
  if (!Overload.empty()) Name += u";" + Overload;

  String ServerList, UserList, ServerResult, UserResult;
  int32_t Unnamed = 0;
  for (const TProcCallParam& P : Params) {
    const String N = CheckedParamName(P.Name.empty() ? Format(u"p%d", ++Unnamed) : P.Name);
    if (P.Direction == pdResult) {
      ServerResult = u"@" + N;
      UserResult = u":" + N;
      continue;
    }
    if (!ServerList.empty()) {
      ServerList += u", ";
      UserList += u", ";
    }
    ServerList += u"@" + N;
    UserList += u":" + N;
  }
  if (ServerResult.empty()) {
    ServerSQL = Format(u"EXEC %s %s", Name, ServerList);
    UserSQL = Format(u"EXEC %s %s", Name, UserList);
  } else {
    ServerSQL = Format(u"EXEC %s = %s %s", ServerResult, Name, ServerList);
    UserSQL = Format(u"EXEC %s = %s %s", UserResult, Name, UserList);
  }
}

String FmtOnlyDescribeSQL(const std::vector<String>& ParamNames, const String& TableName) {
  TMSSQLInfo* Info = MSSQLInfo();
  String Select;
  for (const String& N : ParamNames) {
    if (!Select.empty()) Select += u",";
    Select += Info->Quote(Info->UnQuote(N));
  }
  return u"SET FMTONLY ON SELECT " + Select + u" FROM " + Info->NormalizeName(TableName, true, false) +
         u" WHERE 1=2 SET FMTONLY OFF";
}

void DescribedParamType(const TTDSFieldInfo& Column, uint16_t& DataType, int32_t& Size, int32_t& Scale) {
  DataType = TdsTypeToDataType[Column.TdsFieldType];
  const bool KeepSize = (DataType >= dtInt8 && DataType <= dtUInt64) || DataType == dtBoolean ||
                        DataType == dtBlob || DataType == dtMemo || DataType == dtWideMemo || DataType == 40;
  if (!KeepSize) Size = Column.Precision != 0 ? Column.Precision : (Column.Size & 0xFFFF);
  Scale = (Column.TdsFieldType == TDS_DATETIMETYPE || Column.TdsFieldType == TDS_DATETIMNTYPE) ? 3 : Column.Scale;
  if (DataType == dtWideString || DataType == dtExtWideString) Size /= 2;
}

String DescribeUndeclaredParamsText(const String& SQL, std::vector<String>& ParamNames) {
  return ConvertParamMarkers(TMSParser::ClassInfo(), SQL, ParamNames);
}

}  // namespace jvo
