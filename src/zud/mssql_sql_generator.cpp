/*
 * Writes Transact-SQL statements, mostly by filling the text builders inherited from
 * TDASQLGenerator (header, field, middle, condition and footer). For INSERT and UPDATE the base
 * class writes the statement first, then the overrides here may append a footer that reads the
 * identity value or the stored row back through input-output parameters. Env and the option fields
 * choose the branches, so they must be set before a statement is generated. GenerateConditions
 * empties the builder it is given, which is why AppendConditions builds footer conditions apart
 * and then moves their parameters along.
 */
#include "zud/mssql_sql_generator.h"

#include <memory>

#include "lexer/sql_clauses.h"
#include "zud/mssql_parser.h"
#include "zud/mssql_sql_info.h"

namespace jvo {

namespace {

constexpr char16_t LF = u'\n';

// NextOutside: the next lexeme at parenthesis depth 0 (depth is kept across
// calls); 0 at the end.
int32_t NextOutside(TSQLParser& p, int& depth) {
  // Given SELECT (SELECT a FROM b) FROM t, the inner words are passed over at depth 1 and a search
  // for FROM stops at the outer one.
  for (;;) {
    const int32_t code = p.GetNextToken();
    if (code == lcEnd) return lcEnd;
    if (code == lxLeftBracket) {
      ++depth;
      continue;
    }
    if (code == lxRightBracket) {
      if (depth > 0) --depth;
      continue;
    }
    if (depth == 0) return code;
  }
}

}  // namespace

TCustomMSSQLGenerator::TCustomMSSQLGenerator(const TSQLGeneratorServiceClass* serviceClass)
    : TDASQLGenerator(serviceClass) {}

TSQLInfo* TCustomMSSQLGenerator::GetSQLInfo() {
  TSQLInfo* own = TDASQLGenerator::GetSQLInfo();
  // An info object of another kind, or none, gives way to the shared one, so names follow the SQL
  // Server quoting rules.
  if (dynamic_cast<TMSSQLInfo*>(own) != nullptr) return own;
  return MSSQLInfo();
}

String TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(bool Value) {
  return Value ? u"SET QUOTED_IDENTIFIER ON" : u"SET QUOTED_IDENTIFIER OFF";
}

String TCustomMSSQLGenerator::GenerateLockTimeoutSQL(int32_t Value) { return u"SET LOCK_TIMEOUT " + IntToStr(Value); }

String TCustomMSSQLGenerator::GenerateIsolationLevelSQL(TCRIsolationLevel Value) {
  switch (Value) {
    case ilReadCommitted: return u"SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
    case ilReadUnCommitted: return u"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
    case ilRepeatableRead: return u"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
    case ilIsolated: return u"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";
    case ilSnapshot: return u"SET TRANSACTION ISOLATION LEVEL SNAPSHOT";
    default: throw Exception(u"Unsupported transaction isolation level");
  }
}

void TCustomMSSQLGenerator::Clear() {
  TDASQLGenerator::Clear();
  FUseParamType = false;
}

String TCustomMSSQLGenerator::GenerateEmptyTableSQL(const String& tableName) {
  return u"TRUNCATE TABLE " + GetSQLInfo()->NormalizeName(tableName, true, false);
}

String TCustomMSSQLGenerator::GenerateRecCountSQL(bool useBaseSQL) {
  Clear();
  FCountIsParam = false;
  const String text =
      jvo::SetOrderBy(useBaseSQL ? FService->BaseSQL() : FService->FinalSQL(), String(), TMSParser::ClassInfo());
  std::unique_ptr<TSQLParser> p(TMSParser::ClassInfo()->Create(text));
  p->SetOmitBlank(false);
  p->SetOmitComment(true);
  int depth = 0;
  int32_t code;
  // Goes to the first WITH or SELECT outside parentheses. When there is neither, the text is
  // returned as it is and nothing goes into FHeaderSB.
  do {
    code = NextOutside(*p, depth);
  } while (code != lcEnd && code != lxWITH && code != lxSELECT);
  if (code == lcEnd) return text;
  const bool withQuery = code == lxWITH;
  if (withQuery) {
    // The bodies of the common table expressions are in parentheses, so the first SELECT met at
    // depth 0 is that of the main query.
    do {
      code = NextOutside(*p, depth);
    } while (code != lcEnd && code != lxSELECT);
    if (code == lcEnd) return text;
  }
  int64_t s = p->CurrPos();
  bool wrapped = false;
  int64_t f = 0;
  for (code = NextOutside(*p, depth); code != lcEnd && code != lxFROM; code = NextOutside(*p, depth)) {
    // DISTINCT and TOP change how many rows come out, so the query has to be counted as a whole,
    // as a derived table, not by replacing its select list. ALL takes the same path.
    if (code == lxALL || code == lxDISTINCT || code == lxMSTop) wrapped = true;
    if (code == lxSELECT) s = p->CurrPos();
  }
  if (code == lxFROM) f = p->CurrPos();
  int64_t e = static_cast<int64_t>(text.size());
  if (code != lcEnd) {
    // UNION and GROUP make the row count differ from that of the FROM part alone, so they also
    // force wrapping. A semicolon ends the statement and is left out of the count query, where it
    // could fall inside the parentheses.
    for (code = NextOutside(*p, depth); code != lcEnd && code != lxSemicolon; code = NextOutside(*p, depth))
      if (code == lxUNION || code == lxGROUP) wrapped = true;
    if (code == lxSemicolon) e = p->CurrPos() - 1;
  }
  const String head = text.substr(0, static_cast<size_t>(s));
  const String list = text.substr(static_cast<size_t>(s), static_cast<size_t>(e - s));
  String result;
  if (wrapped) {
    result = head + u" COUNT(*) AS FCOUNT FROM (SELECT " + list + u") q";
  } else if (f == 0) {
    // Without FROM the expression may have no name, and a derived table needs one for its column,
    // so f is added: SELECT 1 is counted over (SELECT 1 f) q.
    result = head + u" COUNT(*) AS FCOUNT FROM (SELECT " + list + u" f) q";
  } else {
    // From the blank in front of FROM to the end of the statement.
    const String from = text.substr(static_cast<size_t>(f - 5), static_cast<size_t>(e - (f - 5)));
    // A WITH clause cannot stand inside the parenthesised subquery of the SET form, so such a
    // query returns its count as a row.
    if (Env.CompactProvider || withQuery) {
      result = head + u" COUNT(*) AS FCOUNT " + from;
    } else {
      // s is just past SELECT, and s - 6 drops that word. For SELECT a FROM t, s is 6 and f is 13,
      // so the part from offset 8 gives SET :PCOUNT = (SELECT COUNT(*) FROM t).
      result = text.substr(0, static_cast<size_t>(s - 6)) + u"SET :PCOUNT = (SELECT COUNT(*)" + from + u")";
      FCountIsParam = true;
    }
  }
  if (!result.empty()) FHeaderSB->Append(result);
  return result;
}

String TCustomMSSQLGenerator::IdentityExpression() {
  // SCOPE_IDENTITY and IDENT_CURRENT came with version 8; the compact servers, 3 and 4, also get
  // @@Identity here.
  if (Env.ServerMajorVersion < 8) return u"@@Identity";
  // SCOPE_IDENTITY leaves out identity values made by triggers, @@Identity includes them, and
  // IDENT_CURRENT reads the last value of the table from whichever session.
  switch (FLastIdentityValueFunction) {
    case vfScopeIdentity: return u"SCOPE_IDENTITY()";
    case vfIdentCurrent: {
      // The table name goes into a string literal: its apostrophes doubled.
      String t;
      for (const char16_t c : TableName()) {
        t += c;
        if (c == u'\'') t += c;
      }
      return u"IDENT_CURRENT('" + t + u"')";
    }
    default: return u"@@Identity";
  }
}

void TCustomMSSQLGenerator::AddFieldToCondition(TDAParamsInfo* paramsInfo, WideStringBuilder* sb,
                                                TFieldDesc* fieldDesc, _TStatementType statementType,
                                                int32_t index) {
  JVO_ASSERT(fieldDesc != nullptr, kMSSQLGeneratorUnit);
  // The client does not know the new identity value when the statement is built, so the row is
  // found by the server's own expression and no parameter is added.
  if (statementType == _stInsert && FIRecordSet != nullptr && fieldDesc == FIRecordSet->IdentityField()) {
    if (sb->Length() > 0) sb->Append(u" AND ");
    sb->Append(static_cast<TCRFieldDesc*>(fieldDesc)->ActualNameQuoted(GetSQLInfo(), true));
    sb->Append(u" = ");
    sb->Append(IdentityExpression());
    return;
  }
  TDASQLGenerator::AddFieldToCondition(paramsInfo, sb, fieldDesc, statementType, index);
}

void TCustomMSSQLGenerator::GenerateInsertSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields,
                                              bool modifiedFieldsOnly, int32_t index) {
  TDASQLGenerator::GenerateInsertSQL(paramsInfo, fields, modifiedFieldsOnly, index);
  // No field was written, so the row consists of defaults. The compact branch names each writable
  // column, as in a, b with DEFAULT, DEFAULT; the other drops what the base wrote and uses DEFAULT
  // VALUES.
  if (FFldSB->Length() == 0) {
    if (IsCompactServer()) {
      for (TFieldDesc* f : fields.DataFieldDescs) {
        if (f->FReadOnly) continue;
        if (FFldSB->Length() > 0) {
          FFldSB->Append(u", ");
          FFldParamSB->Append(u", ");
        }
        FFldSB->Append(static_cast<TCRFieldDesc*>(f)->ActualNameQuoted(GetSQLInfo(), true));
        FFldParamSB->Append(u"DEFAULT");
      }
    } else {
      TDASQLGenerator::Clear();
      FHeaderSB->Append(u"INSERT INTO ");
      FHeaderSB->Append(TableName());
      FHeaderSB->Append(u" DEFAULT VALUES");
    }
  }
  if (!Env.RowReadDirectly) return;
  TFieldDesc* identity = FIRecordSet != nullptr ? FIRecordSet->IdentityField() : nullptr;
  if (FQueryIdentity && !IsCompactServer() && identity != nullptr) {
    FFooterSB->Append(u"\r\nSET ");
    AddParam(paramsInfo, FFooterSB.get(), identity, _stInsert, pdInputOutput, index, false, false);
    FFooterSB->Append(u" = ");
    FFooterSB->Append(IdentityExpression());
    FUseParamType = true;
  }
  if (!FDMLRefresh) return;
  // The line break and SELECT are passed as the prefix, so nothing is written when no field
  // qualifies, and FROM and WHERE are left out too.
  if (AddDMLRefreshFields(paramsInfo, fields, _stInsert, index, u"\nSELECT ")) {
    FFooterSB->Append(u" FROM ");
    FFooterSB->Append(TableName());
    FFooterSB->Append(LF);
    FFooterSB->Append(u"WHERE");
    FFooterSB->Append(LF);
    FFooterSB->Append(u"  ");
    AppendConditions(paramsInfo, FFooterSB.get(), _stInsert, fields, index);
  }
}

bool TCustomMSSQLGenerator::AddDMLRefreshFields(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields,
                                                _TStatementType statementType, int32_t index,
                                                const char16_t* firstPrefix) {
  bool any = false;
  for (TFieldDesc* f : fields.DataFieldDescs) {
    if (f->FReadOnly || f->FIsBlob) continue;
    FFooterSB->Append(any ? u", " : firstPrefix);
    any = true;
    AddParam(paramsInfo, FFooterSB.get(), f, statementType, pdInputOutput, index, false, false);
    FFooterSB->Append(u" = ");
    FFooterSB->Append(static_cast<TCRFieldDesc*>(f)->ActualNameQuoted(GetSQLInfo(), true));
    FUseParamType = true;
  }
  return any;
}

void TCustomMSSQLGenerator::AppendConditions(TDAParamsInfo* paramsInfo, WideStringBuilder* dest,
                                             _TStatementType statementType, const TKeyAndDataFields& fields,
                                             int32_t index) {
  WideStringBuilder cond(100);
  GenerateConditions(paramsInfo, &cond, statementType, fields, index);
  // Taken before the append: with 40 characters in dest, a parameter at 6 to 8 in cond moves to 46
  // to 48.
  const int32_t shift = dest->Length();
  for (TDAParamInfo* p : *paramsInfo) {
    // Parameters of the statement itself point at other builders and stay; those left pointing at
    // cond would refer to a destroyed object after the return.
    if (p->SB != &cond) continue;
    p->SB = dest;
    p->StartPosition += shift;
    p->EndPosition += shift;
  }
  dest->Append(&cond);
}

void TCustomMSSQLGenerator::GenerateUpdateSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields,
                                              bool modifiedFieldsOnly, int32_t index) {
  TDASQLGenerator::GenerateUpdateSQL(paramsInfo, fields, modifiedFieldsOnly, index);
  if (!Env.RowReadDirectly || FFldSB->Length() == 0 || !FDMLRefresh) return;
  FFooterSB->Append(LF);
  if (!AddDMLRefreshFields(paramsInfo, fields, _stUpdate, index, u"SELECT ")) FFooterSB->Append(u"SELECT ");
  FFooterSB->Append(u" FROM ");
  FFooterSB->Append(TableName());
  FFooterSB->Append(LF);
  FFooterSB->Append(u"WHERE");
  FFooterSB->Append(LF);
  FFooterSB->Append(u"  ");
  AppendConditions(paramsInfo, FFooterSB.get(), _stUpdate, fields, index);
}

void TCustomMSSQLGenerator::AddTimestampCondition(WideStringBuilder* sb) {
  if (Env.TimestampField == nullptr) {
    FService->RaiseError(u"Timestamp field required");
    return;
  }
  sb->Append(GetActualFieldName(Env.TimestampField, true));
  sb->Append(u" > 0x");
  // Sixteen hex digits are the 8 bytes of a rowversion: 2001 is written as 0x00000000000007D1.
  sb->Append(IntToHex(Env.MaxTimestamp, 16));
}

void TCustomMSSQLGenerator::GenerateConditions(TDAParamsInfo* paramsInfo, WideStringBuilder* sb,
                                               _TStatementType statementType, const TKeyAndDataFields& fields,
                                               int32_t index) {
  sb->SetLength(0);
  if (statementType == _stRefreshQuick) {
    AddTimestampCondition(sb);
    return;
  }
  if ((statementType == _stInsert || statementType == _stUpdate) && FDMLRefresh && Env.RowReadDirectly &&
      FCheckRowVersion) {
    TFieldDesc* ts = Env.TimestampField;
    // A row version stands for the row's content by itself, so the key and data columns are
    // compared only when the timestamp is absent or null. In design mode its value is not asked
    // for.
    if (ts != nullptr && (FDesignMode || !FieldIsNull(ts, false))) {
      AddFieldToCondition(paramsInfo, sb, ts, statementType, index);
      return;
    }
    // Marks key columns by number so that a column that is both key and data is compared once;
    // numbers above 255 fall outside the array and are not tracked.
    bool used[256] = {};
    for (TFieldDesc* f : fields.KeyFieldDescs) {
      AddFieldToCondition(paramsInfo, sb, f, statementType, index);
      if (f->FFieldNo <= 255) used[f->FFieldNo] = true;
    }
    if (fields.DataFieldDescs.empty()) {
      FService->RaiseError(u"Key fields not found");
      return;
    }
    for (TFieldDesc* f : fields.DataFieldDescs) {
      if (f->FIsBlob || (f->FFieldNo <= 255 && used[f->FFieldNo])) continue;
      AddFieldToCondition(paramsInfo, sb, f, statementType, index);
    }
    return;
  }
  TDASQLGenerator::GenerateConditions(paramsInfo, sb, statementType, fields, index);
}

void TCustomMSSQLGenerator::GenerateRefreshSQLSelectPart(const TKeyAndDataFields& fields) {
  TDASQLGenerator::GenerateRefreshSQLSelectPart(fields);
  TFieldDesc* ts = Env.TimestampField;
  if (ts == nullptr) return;
  if (FFldSB->Length() > 0) FFldSB->Append(u", ");
  FFldSB->Append(static_cast<TCRFieldDesc*>(ts)->ActualNameQuoted(GetSQLInfo(), true));
  if (!FDesignMode && FIRecordSet != nullptr) {
    FFldSB->Append(u" AS ");
    FFldSB->Append(EncodeFieldIndex(IntToStr(FIRecordSet->Fields().IndexOf(ts))));
  }
}

void TCustomMSSQLGenerator::GenerateRefreshSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields) {
  bool full = false;
  if (Env.StoredProcCommand && FIRecordSet != nullptr) {
    Variant v;
    FIRecordSet->GetProp(prFullRefresh, v);
    full = v.AsBoolean();
  }
  if (full)
    GenerateRefreshSQLFromFieldTables();
  else
    TDASQLGenerator::GenerateRefreshSQL(paramsInfo, fields);
}

void TCustomMSSQLGenerator::GenerateLockSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields,
                                            int32_t index) {
  FHeaderSB->Append(u"SELECT * FROM ");
  FHeaderSB->Append(TableName());
  FHeaderSB->Append(LF);
  const char16_t* hint;
  // UPDLOCK lets other sessions go on reading but stops a second update lock; XLOCK and TABLOCKX
  // take an exclusive lock. HOLDLOCK keeps locks until the transaction ends.
  if (FLockType == iltUpdate)
    hint = FLockObject == iloRow ? u"WITH (UPDLOCK, ROWLOCK, HOLDLOCK)" : u"WITH (UPDLOCK, TABLOCK, HOLDLOCK)";
  else
    hint = FLockObject == iloRow ? u"WITH (ROWLOCK, XLOCK)" : u"WITH (TABLOCKX, HOLDLOCK)";
  FMiddleSB->Append(hint);
  FMiddleSB->Append(LF);
  FMiddleSB->Append(u"WHERE");
  FMiddleSB->Append(LF);
  FMiddleSB->Append(u"  ");
  // A table lock concerns no particular row, so its condition matches none and no rows are sent.
  if (FLockObject == iloRow)
    GenerateConditions(paramsInfo, FCondSB.get(), _stLock, fields, index);
  else
    FCondSB->Append(u"1 = 0");
}

String TCustomMSSQLGenerator::GenerateSelectFilestreamContextSQL(const String& FieldName, TDAParamsInfo* ParamsInfo) {
  JVO_ASSERT(FIRecordSet != nullptr, kMSSQLGeneratorUnit);
  TKeyAndDataFields fields;
  FIRecordSet->GetKeyAndDataFields(fields, false);
  TCRTableInfo* table = FIRecordSet->GetUpdatingTableInfo();
  if (table == nullptr || table->FTableName.empty()) FService->RaiseError(u"TableInfo name must be provided");
  if (FieldName.empty()) FService->RaiseError(u"Field name must be defined");
  FTableInfo = table;
  Clear();
  ParamsInfo->Clear();
  FHeaderSB->Append(u"SELECT ");
  FHeaderSB->Append(GetSQLInfo()->NormalizeName(FieldName, true, false));
  // The transaction context is null outside a transaction, so one has to be open when this query
  // runs.
  FHeaderSB->Append(u".PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()");
  FHeaderSB->Append(LF);
  FMiddleSB->Append(u"FROM ");
  FMiddleSB->Append(TableName());
  FMiddleSB->Append(LF);
  FMiddleSB->Append(u"WHERE ");
  GenerateConditions(ParamsInfo, FCondSB.get(), _stCustom, fields, -1);
  return AssembleSQL();
}

}  // namespace jvo
