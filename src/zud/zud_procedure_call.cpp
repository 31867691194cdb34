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

// StartsStatement: the lexeme (code and text) is a bare word that begins a
// statement of its own, which no procedure name can be.
bool StartsStatement(int32_t Code, const String& Lexem) {
  return (Code == lcIdent || Code >= lxFirstKeyword) && IsMSStatementWord(Lexem);
}

// TCallToken: a lexeme of a text that may be a call.
struct TCallToken {
  int32_t Code;
  String Text;
};

// BlockCommentClosed: a "/*" comment lexeme ends where its last level
// closes (block comments nest; a lexeme that runs to the text's end
// without closing it is open).
bool BlockCommentClosed(const String& C) {
  if (C.size() < 2 || C[0] != u'/' || C[1] != u'*') return true;  // a "--" comment
  int64_t depth = 1;
  size_t i = 2;
  while (i < C.size()) {
    if (C[i] == u'*' && i + 1 < C.size() && C[i + 1] == u'/') {
      i += 2;
      if (--depth == 0) return i == C.size();
    } else if (C[i] == u'/' && i + 1 < C.size() && C[i + 1] == u'*') {
      i += 2;
      ++depth;
    } else {
      ++i;
    }
  }
  return false;
}

// CallTokens: the lexemes of the text, comments read as blanks (a run of
// blanks and comments is one lcBlank); false when a block comment stays
// open (the server refuses such a text).
bool CallTokens(const String& SQL, std::vector<TCallToken>& Tokens) {
  TMSParser P(SQL);
  P.SetOmitBlank(false);
  P.SetOmitComment(false);
  String Lexem;
  for (int32_t Code = P.GetNext(Lexem); Code != lcEnd; Code = P.GetNext(Lexem)) {
    if (Code == lcComment) {
      if (!BlockCommentClosed(Lexem)) return false;
      Code = lcBlank;
    }
    if (Code == lcBlank && !Tokens.empty() && Tokens.back().Code == lcBlank) continue;
    Tokens.push_back({Code, Lexem});
  }
  return true;
}

// TCallReader: a walk over the tokens of a call text.
struct TCallReader {
  const std::vector<TCallToken>& T;
  size_t I = 0;
  bool At(int32_t Code) const { return I < T.size() && T[I].Code == Code; }
  void SkipBlanks() {
    while (At(lcBlank)) ++I;
  }
  // Name: a procedure name whose parts no blank parts ("db.dbo.p",
  // "[my p]"), with an overload number ("p;2"); false when none stands here
  // or a statement's word does.
  bool Name(String& Out) {
    if (I >= T.size() || !IsNamePart(T[I].Code) || StartsStatement(T[I].Code, T[I].Text)) return false;
    while (I < T.size() && IsNamePart(T[I].Code)) Out += T[I++].Text;
    if (At(lxSemicolon) && I + 1 < T.size() && T[I + 1].Code == lcNumber) {
      Out += T[I].Text + T[I + 1].Text;
      I += 2;
    }
    return true;
  }
  // Variable: "@name"; the name, false when none stands here.
  bool Variable(String& Out) {
    if (!At(lxAt)) return false;
    ++I;
    if (I >= T.size() || (T[I].Code != lcIdent && T[I].Code < lxFirstKeyword)) return false;
    Out = T[I++].Text;
    return true;
  }
  // Markers: "?" ("," "?")*, blanks between; the count, -1 when an argument
  // is anything but one marker. With Named (the command's own call text)
  // the arguments are "@name" instead, their names added to Names.
  int32_t Markers(bool Named, std::vector<String>* Names = nullptr) {
    int32_t n = 0;
    SkipBlanks();
    auto one = [&]() {
      if (Named) {
        String name;
        if (!Variable(name)) return false;
        if (Names != nullptr) Names->push_back(std::move(name));
        return true;
      }
      if (!At(lxQuestion)) return false;
      ++I;
      return true;
    };
    if (!(Named ? At(lxAt) : At(lxQuestion))) return 0;
    for (;;) {
      if (!one()) return -1;
      ++n;
      SkipBlanks();
      if (!At(lxComma)) return n;
      ++I;
      SkipBlanks();
    }
  }
  // Ends: nothing but blanks and statement ends is left.
  bool Ends() {
    for (; I < T.size(); ++I)
      if (T[I].Code != lcBlank && T[I].Code != lxSemicolon) return false;
    return true;
  }
};

// ParamNameInCall: the name CreateProcCallText gives a parameter: its own
// without at signs, or "p" and the count of unnamed ones so far.
String ParamNameInCall(const String& Name, int32_t& Unnamed) {
  size_t at = 0;
  while (at < Name.size() && Name[at] == u'@') ++at;
  return at < Name.size() ? Name.substr(at) : Format(u"p%d", ++Unnamed);
}

// OwnCallNames: Names (the result's, then each argument's, without "@")
// are the command's parameters in their order, as the command's own call
// text names them (case-insensitive, as the server reads names).
bool OwnCallNames(const std::vector<TTDSParamInfo>& ParamRefs, const std::vector<String>& Names) {
  if (Names.size() != ParamRefs.size()) return false;
  int32_t unnamed = 0;
  for (size_t i = 0; i < Names.size(); ++i)
    if (!SameText(Names[i], ParamNameInCall(ParamRefs[i].Name, unnamed))) return false;
  return true;
}

// The escape form: "{[? =] call name[;n] [([? [, ?]...])]}". Only a "?"
// before the "=" marks the result; anything else ("{@r = call p}", an
// argument that is no marker) makes it no call.
bool ParseEscapeCall(const std::vector<TCallToken>& Tokens, String& Name, std::vector<TTDSParamInfo>& ParamRefs) {
  TCallReader R{Tokens};
  int32_t markers = 0;
  R.SkipBlanks();
  if (R.At(lxQuestion)) {
    ++R.I;
    R.SkipBlanks();
    if (!R.At(lxEqual)) return false;
    ++R.I;
    R.SkipBlanks();
    if (!R.At(lxMSCall)) return false;
    MarkResult(ParamRefs);
    ++markers;
  }
  if (!R.At(lxMSCall)) return false;
  ++R.I;
  R.SkipBlanks();
  if (!R.Name(Name)) return false;
  R.SkipBlanks();
  if (R.At(lxLeftBracket)) {
    ++R.I;
    const int32_t n = R.Markers(false);
    if (n < 0) return false;
    markers += n;
    R.SkipBlanks();
    if (!R.At(lxRightBracket)) return false;
    ++R.I;
  }
  R.SkipBlanks();
  return R.I == Tokens.size() && size_t(markers) == ParamRefs.size();
}

// The plain form: "[EXEC[UTE]] [? =] name[;n] [?[, ?]...]" with nothing
// after the arguments but blanks, comments and statement ends, and "? =
// call name[;n] [(?[, ?]...)]" (the escape's inside without its braces).
// Each argument is one marker and the host's values are the markers one to
// one: the server reads everything else (an argument that is a literal, a
// variable or @@SPID, "@var =" before the name, "EXEC @name", "EXEC (...)",
// a second statement, a statement word where the name would be), so such a
// text is no call. The command's own call text (CreateProcCallText's "EXEC
// @RETURN_VALUE = p @a, @b", the first entry of ParamRefs the result) is a
// call when each of its names is that of the parameter in its place.
bool ParsePlainCall(const std::vector<TCallToken>& Tokens, String& Name, std::vector<TTDSParamInfo>& ParamRefs) {
  TCallReader R{Tokens};
  int32_t markers = 0;
  bool own = false;
  bool callWord = false;
  String ownName;
  std::vector<String> ownNames;  // the result's, then the arguments
  R.SkipBlanks();
  const bool exec = R.At(lxMSExec) || R.At(lxEXECUTE);
  if (exec) {
    ++R.I;
    R.SkipBlanks();
  }
  if (R.At(lxQuestion)) {
    ++R.I;
    R.SkipBlanks();
    if (!R.At(lxEqual)) return false;  // "?" or "EXEC ?": the marker's value names no result
    ++R.I;
    R.SkipBlanks();
    MarkResult(ParamRefs);
    ++markers;
    if (!exec && R.At(lxMSCall)) {
      callWord = true;
      ++R.I;
      R.SkipBlanks();
    }
  } else if (exec && R.At(lxAt)) {
    // EXEC @r = p and EXEC @name use variables of the batch, unless the
    // command's first parameter is its result (its own call text).
    if (ParamRefs.empty() || ParamRefs[0].Direction != pdResult) return false;
    if (!R.Variable(ownName)) return false;
    ownNames.push_back(ownName);
    R.SkipBlanks();
    if (!R.At(lxEqual)) return false;
    ++R.I;
    R.SkipBlanks();
    own = true;
    ++markers;
  }
  if (!R.Name(Name)) return false;
  bool bracket = false;
  if (callWord) {
    R.SkipBlanks();
    bracket = R.At(lxLeftBracket);
    if (bracket) ++R.I;
  } else if (R.I < Tokens.size() && !R.At(lcBlank) && !R.At(lxSemicolon)) {
    return false;  // "p(?)", "p.", ...
  }
  const int32_t n = R.Markers(own, &ownNames);
  if (n < 0 || (callWord && !bracket && n > 0)) return false;  // "? = call p ?"
  markers += n;
  if (bracket) {
    R.SkipBlanks();
    if (!R.At(lxRightBracket)) return false;
    ++R.I;
  }
  if (!R.Ends() || size_t(markers) != ParamRefs.size()) return false;
  // The command's own call names each parameter in its place; a text whose
  // names are others ("EXEC @r = p @b, @a", a name it never declared) is a
  // batch that uses them as the server reads it.
  return !own || OwnCallNames(ParamRefs, ownNames);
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
  IsCall = false;
  const bool Escape = SQL.size() >= 2 && SQL.front() == u'{' && SQL.back() == u'}';
  std::vector<TCallToken> Tokens;
  if (!CallTokens(Escape ? SQL.substr(1, SQL.size() - 2) : SQL, Tokens)) return;
  IsCall = Escape ? ParseEscapeCall(Tokens, ProcName, ParamRefs) : ParsePlainCall(Tokens, ProcName, ParamRefs);
  if (!IsCall) ProcName.clear();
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
