/*
 * Turns statements, names and type codes into the forms the SQL Server provider works with.
 * GetBatchSQL makes one text for many rows: it checks the parameter markers against the trimmed
 * statement, finds the parenthesised row list with TopLevelGroups, writes each marker as a
 * question mark and joins the copies with what Terminator gives. GetTargetTableName finds the
 * keyword before the table with the lexer and leaves reading the dotted name to NameAt, which
 * works on the raw text. Other functions map provider names and OLE DB codes to the library's own
 * values.
 */
#include "zud/mssql_support.h"

#include <algorithm>

#include "lexer/parser.h"
#include "rtl/exception.h"
#include "rtl/format.h"
#include "zud/mssql_parser.h"

namespace jvo {

namespace {

constexpr const char16_t* kUnit = u"SqlServer\\Source\\MSClasses";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v'; }

// A parameter marker of the trimmed text: [From, To).
struct TMarker {
  size_t From;
  size_t To;
};

// TopLevelGroups: the outermost parenthesised groups of Text as
// [open, close] pairs; string literals, quoted names and comments are
// skipped. An unbalanced text gives the groups that closed.
std::vector<std::pair<size_t, size_t>> TopLevelGroups(const String& Text, bool* EndsInComment = nullptr) {
  std::vector<std::pair<size_t, size_t>> Groups;
  if (EndsInComment != nullptr) *EndsInComment = false;
  int Depth = 0;
  size_t Open = 0;
  const size_t N = Text.size();
  for (size_t i = 0; i < N; ++i) {
    const char16_t c = Text[i];
    if (c == u'\'' || c == u'"' || c == u'[') {
      const char16_t Close = c == u'[' ? u']' : c;
      for (++i; i < N; ++i) {
        if (Text[i] != Close) continue;
        // A doubled closing quote is part of the text: in 'a''(b' the bracket stays inside the
        // literal.
        if (i + 1 < N && Text[i + 1] == Close) {
          ++i;
          continue;
        }
        break;
      }
    } else if (c == u'-' && i + 1 < N && Text[i + 1] == u'-') {
      while (i < N && Text[i] != u'\n') ++i;
      if (i >= N && EndsInComment != nullptr) *EndsInComment = true;
    } else if (c == u'/' && i + 1 < N && Text[i + 1] == u'*') {
      int Nest = 1;
      // Starts past both characters of the opener, so its star cannot also serve as the start of
      // the closing mark.
      for (i += 2; i < N && Nest > 0; ++i) {
        if (Text[i] == u'/' && i + 1 < N && Text[i + 1] == u'*') {
          ++Nest;
          ++i;
        } else if (Text[i] == u'*' && i + 1 < N && Text[i + 1] == u'/') {
          --Nest;
          ++i;
        }
      }
      // The inner loop stops one past the comment and the outer loop advances again; without this
      // step the character after the comment, perhaps a bracket, would be skipped.
      --i;
    } else if (c == u'(') {
      if (Depth++ == 0) Open = i;
    } else if (c == u')' && Depth > 0) {
      if (--Depth == 0) Groups.emplace_back(Open, i);
    }
  }
  return Groups;
}

// Replaced: Text[From, To) with every marker inside it written as "?".
String Replaced(const String& Text, const std::vector<TMarker>& Markers, size_t From, size_t To) {
  String R;
  R.reserve(To - From);
  size_t Pos = From;
  for (const TMarker& M : Markers) {
    // Markers must be in text order without overlap, and none may straddle From or To, or the
    // lengths below would wrap around.
    if (M.To <= From || M.From >= To) continue;
    R.append(Text, Pos, M.From - Pos);
    R += u'?';
    Pos = M.To;
  }
  R.append(Text, Pos, To - Pos);
  return R;
}

bool EndsWithSemicolon(const String& Text) { return !Text.empty() && Text.back() == u';'; }

// Terminator: what ends a statement before the next one: ";" unless it
// ends with one; a statement that ends in a line comment gets a line break
// first, so the comment does not swallow the statements after it.
String Terminator(const String& Statement) {
  bool InComment = false;
  TopLevelGroups(Statement, &InComment);
  // Tested before the semicolon: in a text ending in -- done; the semicolon belongs to the comment
  // and ends nothing.
  if (InComment) return u"\n;";
  return EndsWithSemicolon(Statement) ? String() : String(u";");
}

String Repeated(const String& Statement, int32_t Iters) {
  String R;
  const String End = Terminator(Statement);
  R.reserve((Statement.size() + End.size()) * size_t(Iters));
  for (int32_t i = 0; i < Iters; ++i) {
    // The last copy gets its terminator too, so the batch is a run of complete statements.
    R += Statement;
    R += End;
  }
  return R;
}

void CheckParamCount(size_t Occurrences, int32_t Iters) {
  // The limit applies to the batch as a whole, not to each statement in it. The product is 64-bit
  // because 70000 markers by 70000 rows already exceeds an int32_t.
  if (int64_t(Occurrences) * Iters > kMaxRequestParams)
    throw Exception(Format(u"A batch of %d rows with %d parameters each exceeds the server's limit of %d "
                           u"parameters",
                           Iters, int32_t(Occurrences), kMaxRequestParams));
}

}  // namespace

// ---- TMSSQLTableObject ------------------------------------------------------

bool TMSSQLTableObject::GetIsNull() const { return FRecordSet == nullptr || !FRecordSet->Active(); }

// ---- batch SQL --------------------------------------------------------------

String TMSSQLCommandHelper::GetBatchSQL(const String& sql, TParsedSQLType parsedType, TDAParamsInfo& paramsInfo,
                                        int32_t iters) {
  if (iters < 1) throw Exception(Format(u"Invalid batch row count %d", iters));
  size_t Lead = 0;
  while (Lead < sql.size() && IsBlank(sql[Lead])) ++Lead;
  const String Text = Trim(sql);
  // Markers in the trimmed text, in order; positions are 1-based with the
  // end one past the marker.
  std::vector<TMarker> Markers;
  Markers.reserve(size_t(paramsInfo.Count()));
  size_t Prev = 0;
  for (int i = 0; i < paramsInfo.Count(); ++i) {
    const TDAParamInfo* P = paramsInfo.GetItem(i);
    // Positions are 1-based in the untrimmed text. With two leading blanks, a marker stored as 27
    // to 29 becomes [24, 26) of Text.
    const int64_t From = int64_t(P->StartPosition) - 1 - int64_t(Lead);
    const int64_t To = int64_t(P->EndPosition) - 1 - int64_t(Lead);
    // Signed arithmetic lets a position before the text show as negative here, before the cast to
    // size_t. The test also gives Replaced the ordered, separate markers it needs.
    if (From < int64_t(Prev) || To <= From || To > int64_t(Text.size()))
      throw Exception(Format(u"Parameter marker %d lies outside the statement text", i + 1));
    Markers.push_back({size_t(From), size_t(To)});
    Prev = size_t(To);
  }

  switch (parsedType) {
    case qtInsert: {
      if (Markers.empty()) return Repeated(Text, iters);
      CheckParamCount(Markers.size(), iters);
      // The row list: from the group that holds the first marker to the
      // group that holds the last one.
      const auto Groups = TopLevelGroups(Text);
      int First = -1, Last = -1;
      for (int g = 0; g < int(Groups.size()); ++g) {
        // A group counts only when the marker lies wholly inside it. In t(a) VALUES (:a) the
        // column list is group 0 and the row list group 1, so First and Last are both 1.
        if (Groups[g].first < Markers.front().From && Markers.front().To <= Groups[g].second) First = g;
        if (Groups[g].first < Markers.back().From && Markers.back().To <= Groups[g].second) Last = g;
      }
      // INSERT INTO t SELECT :a has its marker outside any group, so the whole statement is
      // repeated for each row.
      if (First < 0 || Last < First) return Repeated(Replaced(Text, Markers, 0, Text.size()), iters);
      const size_t Open = Groups[First].first, Close = Groups[Last].second;
      // One row of parameters may fill several row values: VALUES (:a), (:b) gives 2, which halves
      // the rows allowed in a statement.
      const int32_t RowValuesPerRow = Last - First + 1;
      // At least 1, since with 0 the loop below would never advance.
      const int32_t RowsPerStatement = std::max<int32_t>(1, kMaxInsertRowValues / RowValuesPerRow);
      const String Head = Text.substr(0, Open);
      const String Values = Replaced(Text, Markers, Open, Close + 1);
      const String Tail = Replaced(Text, Markers, Close + 1, Text.size());
      const String End = Terminator(Text);
      String R;
      // Three rows of INSERT INTO t(a) VALUES (:a) that fit in one statement give INSERT INTO t(a)
      // VALUES (?),(?),(?). Further statements begin with Head again, and the last takes the
      // remainder. End goes only between statements, not after the last.
      for (int32_t Done = 0; Done < iters;) {
        const int32_t Rows = std::min(RowsPerStatement, iters - Done);
        if (Done > 0) R += End;
        R += Head;
        for (int32_t k = 0; k < Rows; ++k) {
          if (k > 0) R += u',';
          R += Values;
        }
        R += Tail;
        Done += Rows;
      }
      return R;
    }
    case qtUpdate:
    case qtDelete:
      CheckParamCount(Markers.size(), iters);
      return Repeated(Markers.empty() ? Text : Replaced(Text, Markers, 0, Text.size()), iters);
    default:
      // Other statement kinds have no batch form here; the caller gets an empty text, not an
      // exception.
      return String();
  }
}

// ---- provider names ---------------------------------------------------------

TMSProvider ProviderFromName(const String& name) {
  const String N = UpperCase(name);
  if (N == u"ZUD") return prDirect;
  if (N == u"SQLOLEDB.1") return prSQL;
  if (N == u"MSOLEDBSQL.1") return prMSOLEDB;
  if (N == u"SQLNCLI.1" || N == u"SQLNCLI10.1" || N == u"SQLNCLI11.1") return prNativeClient;
  if (CompactVersionFromName(name) != cvAuto) return prCompact;
  return prAuto;
}

TCompactVersion CompactVersionFromName(const String& name) {
  const String N = UpperCase(name);
  if (N == u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.0") return cv30;
  if (N == u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.5") return cv35;
  if (N == u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.4.0") return cv40;
  return cvAuto;
}

TNativeClientVersion NativeClientVersionFromName(const String& name, TNativeClientVersion current) {
  const String N = UpperCase(name);
  if (N == u"SQLNCLI11.1") return nc2012;
  if (N == u"SQLNCLI10.1") return nc2008;
  // SQLNCLI.1 names no release, so an earlier choice of nc2005 is kept; any other falls back to
  // ncAuto.
  return current == nc2005 ? nc2005 : ncAuto;
}

bool IsCompactServerVersion(int32_t majorVersion) { return majorVersion == 3 || majorVersion == 4; }

// ---- OLE DB types -----------------------------------------------------------

bool ConvertOLEDBTypeToInternalType(uint16_t oledbType, bool isLong, bool isFixed, bool enableBCD,
                                    bool enableFMTBCD, int32_t bcdPrecision, int32_t bcdScale, int32_t precision,
                                    int32_t scale, bool useUnicode, bool wideMemos, TMSProvider provider,
                                    uint16_t& dataType) {
  // Kept apart from dataType so that an unsupported code returns false with the caller's value
  // unchanged.
  uint16_t T;
  switch (oledbType) {
    case DBTYPE_I2: T = dtInt16; break;
    case DBTYPE_I4: T = dtInt32; break;
    case DBTYPE_R4: T = dtSingle; break;
    case DBTYPE_R8: T = dtFloat; break;
    case DBTYPE_CY: T = dtCurrency; break;
    case DBTYPE_DATE:
    case DBTYPE_DBTIMESTAMP:
    case DBTYPE_DBTIMESTAMPOFFSET: T = dtDateTime; break;
    case DBTYPE_BOOL: T = dtBoolean; break;
    case DBTYPE_VARIANT: T = dtString; break;
    case DBTYPE_UI1: T = dtUInt8; break;
    case DBTYPE_UI2: T = provider == prCompact ? dtWord : dtInt32; break;
    case DBTYPE_UI4: T = provider == prCompact ? dtUInt32 : dtInt32; break;
    case DBTYPE_I8: T = dtInt64; break;
    case DBTYPE_UI8: T = dtUInt64; break;
    case DBTYPE_GUID: T = dtGUID; break;
    case DBTYPE_BYTES: T = isLong ? dtBlob : isFixed ? dtBytes : dtVarBytes; break;
    case DBTYPE_STR: T = isLong ? dtMemo : dtString; break;
    case DBTYPE_WSTR:
      if (isLong) T = useUnicode && wideMemos ? dtWideMemo : dtMemo;
      else T = useUnicode ? dtWideString : dtString;
      break;
    case DBTYPE_NUMERIC:
      // dtBCD is chosen only when both precision and scale fit. With bcdPrecision 14 and bcdScale
      // 4, numeric(10,2) gives dtBCD, while numeric(18,2) and numeric(10,6) give dtFMTBCD.
      // enableBCD matters only when enableFMTBCD is off.
      if (enableFMTBCD)
        T = bcdPrecision >= 1 && precision <= 14 && precision <= bcdPrecision && scale <= bcdScale ? dtBCD
                                                                                                     : dtFMTBCD;
      else
        T = enableBCD ? dtBCD : dtFloat;
      break;
    case DBTYPE_UDT: T = dtBlob; break;
    case DBTYPE_DBDATE: T = dtDate; break;
    case DBTYPE_XML: T = dtWideMemo; break;
    case DBTYPE_TABLE: T = dtTable; break;
    case DBTYPE_DBTIME2: T = dtTime; break;
    default: return false;
  }
  dataType = T;
  return true;
}

TParamDirection ParamDirectionFromOLEDB(int32_t paramType) {
  switch (paramType) {
    case 1: return pdInput;
    case 2: return pdInputOutput;
    case 4: return pdResult;
    default:
      RaiseAssertion(Format(u"Invalid value %d", paramType), kUnit, __LINE__);
  }
}

namespace {

bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'@' || c == u'#' || c == u'$' || c > 0x7F;
}

// NameAt: the dotted name that starts at From (after blanks and comments),
// empty when none does.
String NameAt(const String& Text, size_t From) {
  size_t i = From;
  const size_t N = Text.size();
  for (;;) {  // blanks and comments
    while (i < N && IsBlank(Text[i])) ++i;
    if (i + 1 < N && Text[i] == u'-' && Text[i + 1] == u'-') {
      while (i < N && Text[i] != u'\n') ++i;
    } else if (i + 1 < N && Text[i] == u'/' && Text[i + 1] == u'*') {
      const size_t End = Text.find(u"*/", i + 2);
      i = End == String::npos ? N : End + 2;
    } else {
      break;
    }
  }
  const size_t Start = i;
  for (;;) {
    const size_t PartStart = i;
    if (i < N && (Text[i] == u'[' || Text[i] == u'"')) {
      const char16_t Close = Text[i] == u'[' ? u']' : u'"';
      for (++i; i < N; ++i) {
        if (Text[i] != Close) continue;
        if (i + 1 < N && Text[i + 1] == Close) {
          ++i;
          continue;
        }
        break;
      }
      if (i >= N) return String();  // an unclosed quote
      ++i;
    } else {
      while (i < N && IsNameChar(Text[i])) ++i;
    }
    const bool EmptyPart = i == PartStart;
    if (i < N && Text[i] == u'.') {
      ++i;  // "db..t": an empty schema
      continue;
    }
    if (EmptyPart) {
      // Nothing was read, as when FROM is followed by a subquery in parentheses; a trailing dot
      // after a name, by contrast, is kept.
      if (i == Start) return String();
      break;
    }
    break;
  }
  return Text.substr(Start, i - Start);
}

}  // namespace

String GetTargetTableName(const String& sql) {
  TMSParser P(sql);
  P.SetOmitBlank(true);
  P.SetOmitComment(true);
  P.SetQuotedString(true);
  P.SetDecSeparator(u'.');
  String Lexem;
  bool AfterInsert = false;
  for (;;) {
    const int32_t Code = P.GetNext(Lexem);
    if (Code == lcEnd) return String();
    // A literal such as 'FROM' must not pass for the keyword, and it also separates INSERT from a
    // later INTO.
    if (Code == lcString) {
      AfterInsert = false;
      continue;
    }
    if (SameText(Lexem, u"INSERT")) {
      AfterInsert = true;
      continue;
    }
    // INTO counts only right after INSERT, so SELECT a INTO b FROM c gives c. The words are
    // compared as text, whether or not the lexer has them as keywords.
    if ((AfterInsert && SameText(Lexem, u"INTO")) || SameText(Lexem, u"FROM") || SameText(Lexem, u"UPDATE")) {
      const int64_t Pos = P.CurrPos();
      if (Pos < 0 || size_t(Pos) > sql.size()) return String();
      // The name is cut from sql itself, so its quotes stay: UPDATE [my t] SET a = 1 gives [my t].
      return NameAt(sql, size_t(Pos));
    }
    AfterInsert = false;
  }
}

void AddParamListText(const std::vector<String>& names, String& atList, String& colonList) {
  for (const String& Name : names) {
    // Each list is tested by itself, so text already in it is continued: a and b added to empty
    // lists give @a, @b and :a, :b.
    if (!atList.empty()) atList += u", ";
    atList += u'@' + Name;
    if (!colonList.empty()) colonList += u", ";
    colonList += u':' + Name;
  }
}

}  // namespace jvo
