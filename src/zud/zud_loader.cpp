/*
 * Loads rows into a SQL Server table by running one parameterised INSERT per row. Prepare reads
 * the table's fields, builds the command and starts a transaction if none is active; PutColumnData
 * fills the parameters and sends the previous row once the next one begins; Finish sends the last
 * row, commits and cleans up. A failure while preparing, sending or committing goes through
 * Abandon, which rolls back a transaction the loader started. TTDS7Loader adds load options,
 * chooses which fields to leave out and switches IDENTITY_INSERT around the load through the
 * BeforeLoad and AfterLoad hooks.
 */
#include "zud/zud_loader.h"

#include "memdata/blob.h"
#include "rtl/format.h"
#include "zud/mssql_connection.h"
#include "zud/mssql_sql_info.h"
#include "zud/zud_link.h"

namespace jvo {

namespace {

constexpr const char16_t* kUnit = u"SqlServer\\Source\\TdsLoader";

// Quoted: one name part as a bracketed identifier (a quoted part is taken
// as the name it stands for).
String Quoted(const String& part) {
  // Unquoting first keeps a part that is already bracketed from being quoted twice.
  TMSSQLInfo* info = MSSQLInfo();
  return info->Quote(info->UnQuote(part), info->LeftQuote(), info->RightQuote());
}

}  // namespace

// ---- TMSLoaderColumn ----

void TMSLoaderColumn::UpdateDataType(uint16_t value) {
  // Narrow string and memo types become their wide forms here, so FIsWide has to be set before
  // this is called; other types pass through unchanged.
  if (FIsWide) {
    if (value == dtString) value = dtWideString;
    else if (value == dtMemo) value = dtWideMemo;
  }
  TCRLoaderColumn::UpdateDataType(value);
}

// ---- TTDSLoader ----

TTDSLoader::TTDSLoader() { FSkipReadOnlyFieldDescs = false; }

TTDSLoader::~TTDSLoader() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  if (FInsertCommand != nullptr) Abandon();
}

// Leaves out the catalog when it is missing or matches the connection's database, ignoring case.
// With default catalog "db", "db.dbo.t" gives [dbo].[t], while "other..t" gives [other]..[t], the
// empty middle part keeping the catalog in its place.
String TTDSLoader::QuotedTableName(const String& tableName, const String& defaultCatalog) {
  TSQLObjectInfo parts;
  MSSQLInfo()->SplitObjectName(Trim(tableName), parts);
  const String catalog = MSSQLInfo()->UnQuote(parts.Catalog);
  String name;
  if (!catalog.empty() && !SameText(catalog, defaultCatalog)) name = Quoted(catalog) + u".";
  if (!parts.Schema.empty()) name += Quoted(parts.Schema) + u".";
  else if (!name.empty()) name += u".";  // catalog..table
  return name + Quoted(parts.Name);
}

// The insert command exists only between Prepare and the end of the load, so its presence serves
// as the "load in progress" flag.
bool TTDSLoader::IsPutColumnDataAllowed() { return FInsertCommand != nullptr; }

void TTDSLoader::Prepare() {
  JVO_ASSERT(FTableRecordSet == nullptr && FInsertCommand == nullptr && FLoadTransaction == nullptr, kUnit);
  if (FConnection == nullptr) throw Exception(u"Connection is not defined");
  TCRLoader::Prepare();
  try {
    FQualifiedTableName = QuotedTableName(FTableName, FConnection->FDatabase);

    // The table's fields.
    std::unique_ptr<TCRRecordSet> rs(FConnection->GetRecordSetClass()->Create());
    // The cast is tested while rs still owns the object, so a wrong class is freed by the throw;
    // ownership moves only afterwards.
    if (dynamic_cast<TTDSRecordSet*>(rs.get()) == nullptr) throw Exception(u"Invalid class typecast");
    FTableRecordSet.reset(static_cast<TTDSRecordSet*>(rs.release()));
    FTableRecordSet->SetConnection(FConnection);
    FTableRecordSet->SetProp(prFetchAll, true);
    // "top 0" brings back the field descriptions without any rows.
    FTableRecordSet->SetSQL(u"select top 0 * from " + FQualifiedTableName);
    FTableRecordSet->Open();
    if (FTableRecordSet->Fields().Count() < FColumns.Count())
      throw Exception(u"Table fields count < Columns.Count");

    // The INSERT command.
    std::unique_ptr<TCRCommand> cmd(FConnection->GetCommandClass()->Create());
    if (dynamic_cast<TTDSCommand*>(cmd.get()) == nullptr) throw Exception(u"Invalid class typecast");
    FInsertCommand.reset(static_cast<TTDSCommand*>(cmd.release()));
    FInsertCommand->SetConnection(FConnection);
    FInsertCommand->SetProp(prDisableParamScan, true);
    String insertText = u"INSERT INTO " + FQualifiedTableName;
    String valuesText;
    // Indexed by loader column, with null for a column the INSERT leaves out. The command's own
    // Params list has no such gaps, so the two indexes can differ.
    FColumnParams.assign(size_t(FColumns.Count()), nullptr);
    for (int32_t i = 0; i < FColumns.Count(); ++i) {
      TCRLoaderColumn* column = FColumns[i];
      TFieldDesc* f = column != nullptr ? FTableRecordSet->FindField(column->FName) : nullptr;
      if (f == nullptr) throw Exception(u"Invalid column name");
      column->FActualFieldNo = f->FActualFieldNo;
      if (IsFieldSkipped(f)) continue;
      TParamDesc* p = FInsertCommand->CommandClass()->GetParamDescClass()->Create();
      // The name keeps the column's position. If the second of columns a, b, c is skipped, the
      // text becomes INSERT INTO [t] ([a], [c]) VALUES (@p1, @p3).
      p->SetName(Format(u"p%d", i + 1));
      p->SetDataType(column->FDataType);
      p->SetParamType(pdInput);
      p->SetSize(f->FLength);
      p->SetCommand(FInsertCommand.get());
      FInsertCommand->Params().Add(p);
      FColumnParams[size_t(i)] = p;
      // valuesText is still empty for the first column used, so both lists open their bracket on
      // the same pass, even when earlier columns were skipped. It must therefore be extended after
      // this test.
      insertText += valuesText.empty() ? u" (" : u", ";
      insertText += Quoted(f->FName);
      valuesText += valuesText.empty() ? u" VALUES (" : u", ";
      valuesText += u"@" + p->GetName();
    }
    if (valuesText.empty()) throw Exception(u"There are no columns to load");
    FInsertText = insertText;
    FInsertCommand->SetSQL(insertText + u")" + valuesText + u")");

    BeforeLoad();

    // A transaction already active on the connection is joined and left for its starter to end;
    // FOwnTransaction records whether Commit and Rollback belong to this loader.
    FLoadTransaction = FConnection->GetInternalTransaction();
    FOwnTransaction = !FLoadTransaction->GetInTransaction();
    if (FOwnTransaction) FLoadTransaction->StartTransaction();
  } catch (...) {
    Abandon();
    throw;
  }
}

void TTDSLoader::SendCommand(TTDSCommand* command) {
  TTDSConnection* link = command->GetProtocol();
  if (link != nullptr && !link->IsConnectionFree()) throw Exception(SConnectionIsBusy);
  command->Execute();
}

void TTDSLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
  // Rows already sent are never put again (nor sent twice); the checks come
  // before the pending row goes, so a refused call sends nothing.
  if (col < 0 || col >= FColumns.Count()) throw Exception(u"Invalid column number");
  // Rows count from 1 while FLastRow counts from 0, starting at -1. With row 1 pending (FLastRow
  // 0, FLoadedRows 0), rows 1 and 2 are accepted; row 2 first sends row 1, making FLoadedRows 1,
  // after which row 1 is refused.
  if (row <= FLoadedRows || row < FLastRow + 1 || row > FLastRow + 2) throw Exception(u"Invalid row number");
  if (!IsPutColumnDataAllowed())
    throw Exception(u"The PutColumnData method must be called from the OnPutData event only");
  if (FLastRow != -1 && FLastRow + 1 < row && FLastRow >= FLoadedRows) ExecuteRow();
  TCRLoader::PutColumnData(col, row, value);
  TParamDesc* p = FColumnParams[size_t(col)];
  if (p == nullptr) return;  // a column the INSERT leaves out
  const Variant& v = value.Deref();
  if (FColumns[col]->FDataType == dtBlob && (v.VType() == varString || v.VType() == varUString ||
                                            v.VType() == varOleStr)) {
    // Text for a blob column is stored as its ANSI bytes, and an empty string is sent as null.
    const std::string text = v.AsAnsiString();
    auto* blob = new TBlob(false);
    if (!text.empty()) blob->Write(0, uint32_t(text.size()), text.data());
    p->SetValue(Variant());
    p->SetObject(blob);
    blob->Free();  // the parameter's value holds it
    p->SetNull(text.empty());
    return;
  }
  p->SetValue(Variant());
  p->SetValue(value);
}

// Sends the pending row. On failure the whole load is abandoned before the error is rethrown, so
// the insert command is gone and further puts are refused.
void TTDSLoader::ExecuteRow() {
  try {
    SendCommand(FInsertCommand.get());
  } catch (...) {
    Abandon();
    throw;
  }
  FLoadedRows = FLastRow + 1;
  if (FObjectReleaseNeeded)
    for (TParamDesc* p : FInsertCommand->Params()) ReleaseObjectRef(p->FData);  // the stored value
  if (FUseBlankValues)
    for (TParamDesc* p : FInsertCommand->Params()) {
      // Blanking the parameters makes a column that is not put for the next row go as null instead
      // of repeating this row's value.
      p->SetValue(Variant());
      p->SetNull(true);
    }
}

void TTDSLoader::DoLoad() {
  // The comparison makes repeated calls harmless: with FLastRow 2 and FLoadedRows 2, row 3 is sent
  // and FLoadedRows becomes 3, so a second call does nothing. Before any put, -1 is below 0.
  if (FInsertCommand != nullptr && FLastRow >= FLoadedRows) ExecuteRow();
}

void TTDSLoader::Finish() {
  if (FInsertCommand == nullptr) return;
  DoLoad();
  if (FOwnTransaction) {
    try {
      FLoadTransaction->Commit();
    } catch (...) {
      Abandon();
      throw;
    }
  }
  // The transaction is over for this loader before AfterLoad runs, so an error from that hook is
  // reported but the committed rows stay.
  FOwnTransaction = false;
  FLoadTransaction = nullptr;
  try {
    AfterLoad();
  } catch (...) {
    FreeLoadObjects();
    Reset();
    throw;
  }
  FreeLoadObjects();
  Reset();
}

// Ends a load without keeping its work, and swallows ordinary errors so that callers can rethrow
// the one that brought them here. A forced unwind (thread cancellation) must be rethrown, since
// swallowing it would terminate the process.
void TTDSLoader::Abandon() {
  if (FOwnTransaction && FLoadTransaction != nullptr) {
    try {
      if (FLoadTransaction->GetInTransaction()) FLoadTransaction->Rollback();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Best-effort: an abandoned load ends its own transaction if it can.
    }
  }
  FOwnTransaction = false;
  FLoadTransaction = nullptr;
  try {
    AfterLoad();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Best-effort cleanup of an abandoned load.
  }
  FreeLoadObjects();
  Reset();
}

void TTDSLoader::FreeLoadObjects() {
  // These pointers refer to the insert command's parameters, so they are dropped before the
  // command is freed.
  FColumnParams.clear();
  // The command may still hold the link (a failed row): its response is
  // left to the link's next request.
  try {
    FInsertCommand.reset();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Best-effort cleanup: freeing the command must not fail the load's end.
  }
  if (FTableRecordSet != nullptr) {
    try {
      FTableRecordSet->Close();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Best-effort cleanup: the record set is freed below either way.
    }
    FTableRecordSet.reset();
  }
  FInsertText.clear();
}

// ---- TTDS7Loader ----

TTDS7Loader::TTDS7Loader() = default;

// During the base destructor, virtual calls no longer reach this class. Abandoning here also
// clears FInsertCommand, so the base destructor then finds nothing to do.
TTDS7Loader::~TTDS7Loader() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  // The base's clean-up calls AfterLoad, which needs this object whole.
  if (FInsertCommand != nullptr) Abandon();
}

void TTDS7Loader::FillColumn(TCRLoaderColumn* column, TFieldDesc* fieldDesc) {
  TCRLoader::FillColumn(column, fieldDesc);
  if (auto* ms = dynamic_cast<TMSLoaderColumn*>(column)) {
    ms->FIsWide = (fieldDesc->FSubDataType & 0x8000) != 0;
    // The type was set by the base before FIsWide was known, so it is applied again to widen it.
    ms->UpdateDataType(ms->FDataType);
  }
}

bool TTDS7Loader::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    // Read when Prepare picks the columns and again in AfterLoad, so it must keep its value
    // throughout a load.
    case prMSKeepIdentity: FKeepIdentity = value.AsBoolean(); return true;
    case prMSKeepNulls: FKeepNulls = value.AsBoolean(); return true;
    case prMSRowsPerBatch: FRowsPerBatch = value.AsInteger(); return true;
    case prMSKilobytesPerBatch: FKilobytesPerBatch = value.AsInteger(); return true;
    case prMSLockTable: FLockTable = value.AsBoolean(); return true;
    case prMSCheckConstraints: FCheckConstraints = value.AsBoolean(); return true;
    case prMSFireTrigger: FFireTrigger = value.AsBoolean(); return true;
    default: return TTDSLoader::SetProp(prop, value);
  }
}

bool TTDS7Loader::GetProp(int32_t prop, Variant& value) {
  switch (prop) {
    case prMSKeepIdentity: value = FKeepIdentity; return true;
    case prMSKeepNulls: value = FKeepNulls; return true;
    case prMSRowsPerBatch: value = FRowsPerBatch; return true;
    case prMSKilobytesPerBatch: value = FKilobytesPerBatch; return true;
    case prMSLockTable: value = FLockTable; return true;
    case prMSCheckConstraints: value = FCheckConstraints; return true;
    case prMSFireTrigger: value = FFireTrigger; return true;
    default: return TTDSLoader::GetProp(prop, value);
  }
}

void TTDS7Loader::Prepare() {
  if (FConnection == nullptr) throw Exception(u"Connection is not defined");
  Variant provider;
  FConnection->GetProp(prMSProvider, provider);
  if (provider.AsInteger() != int32_t(prDirect)) throw Exception(u"Only Direct supported");
  TTDSLoader::Prepare();
}

// Identity values come from the server unless FKeepIdentity is set, and SQL Server accepts no
// explicit value for a timestamp column.
bool TTDS7Loader::IsFieldSkipped(TFieldDesc* field) {
  if (field->FIsAutoIncrement && !FKeepIdentity) return true;
  if (field->FReadOnly && FSkipReadOnlyFieldDescs) return true;
  auto* sf = dynamic_cast<TSqlFieldDesc*>(field);
  return sf != nullptr && sf->FIsTimestamp;
}

// Runs before the load's transaction starts. A table with no identity field needs no command,
// since SQL Server rejects IDENTITY_INSERT for it.
void TTDS7Loader::BeforeLoad() {
  bool identity = false;
  for (TFieldDesc* f : FTableRecordSet->Fields()) identity = identity || (f != nullptr && f->FIsAutoIncrement);
  if (!identity) return;
  FIdentityCommand.reset(new TTDS7Command());
  FIdentityCommand->SetConnection(FConnection);
  FIdentityCommand->SetProp(prDisableParamScan, true);
  FIdentityCommand->SetSQL(u"SET IDENTITY_INSERT " + FQualifiedTableName + (FKeepIdentity ? u" ON" : u" OFF"));
  SendCommand(FIdentityCommand.get());
}

void TTDS7Loader::AfterLoad() {
  if (FIdentityCommand == nullptr) return;
  // Taking the command out of the field first means it is freed even if sending fails, and a
  // repeated call returns at once.
  std::unique_ptr<TTDSCommand> command = std::move(FIdentityCommand);
  // SQL Server allows IDENTITY_INSERT to be ON for one table per session, so leaving it on would
  // block the next such load on this connection.
  if (FKeepIdentity && FConnection != nullptr && FConnection->GetConnected()) {
    command->SetSQL(u"SET IDENTITY_INSERT " + FQualifiedTableName + u" OFF");
    SendCommand(command.get());
  }
}

}  // namespace jvo
