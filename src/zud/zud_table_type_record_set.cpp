/*
 * Gives a table-valued parameter its client-side rows: a record set whose columns come from the
 * server's description of a table type, while its own command is marked executed without being
 * sent here. CreateFieldDescs runs a separate stored procedure query, turns its rows into column
 * descriptions and puts them into the command's context, from which the fields are built. The
 * command's FCommandType and cursor state are shared by the opening and describing paths, so each
 * sets them before calling the base class. BindTableTypeParam is the sending side, linking a
 * parameter to its type name and a row writer.
 */
#include "zud/zud_table_type_record_set.h"

#include "rtl/format.h"
#include "zud/mssql_connection.h"
#include "zud/mssql_support.h"
#include "zud/type_mapping.h"
#include "zud/zud_data_types.h"
#include "zud/zud_tvp.h"

namespace jvo {

namespace {

// TRecordSetColumnRows: the rows of the column query as the column reader
// takes them.
class TRecordSetColumnRows : public ITableTypeColumnRows {
 public:
  // The buffer comes from rs and goes back to it in the destructor, so rs must outlive this object
  // and stay open meanwhile.
  explicit TRecordSetColumnRows(TTDS7RecordSet& rs) : FRs(rs), FRec(rs.AllocRecBuf()) { FRs.SetToBegin(); }
  ~TRecordSetColumnRows() override { FRs.FreeRecBuf(FRec); }
  TRecordSetColumnRows(const TRecordSetColumnRows&) = delete;
  TRecordSetColumnRows& operator=(const TRecordSetColumnRows&) = delete;

  // Reads first and tests for the end afterwards, so Next must have returned true before Value is
  // called, for the first row too.
  bool Next() override {
    FRs.GetNextRecord(FRec);
    return !FRs.GetEOF();
  }
  // A column missing from the result raises an exception, while a null field comes back as a Null
  // variant.
  Variant Value(const String& column) override {
    TFieldDesc* f = FRs.FindField(column);
    if (f == nullptr) throw Exception(Format(u"GetFieldOffsetByName: field %s not found", column));
    if (FRs.GetNull(f, FRec)) return Variant::Null();
    Variant v;
    FRs.GetFieldAsVariant(f, FRec, v);
    return v;
  }

 private:
  TTDS7RecordSet& FRs;
  void* FRec;
};

}  // namespace

TTDSTableTypeRecordSet::TTDSTableTypeRecordSet() = default;

TTDSTableTypeRecordSet::~TTDSTableTypeRecordSet() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    Close();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
}

void TTDSTableTypeRecordSet::AttachToExecutedCommand() {
  FExecuteCommand = false;
  FFlatBuffers = true;
  FFetchAll = false;
  FFetchRows = 1;
  FTDSCommand->SetCursorState(csExecuted);
  FTDSCommand->Context()->SetLink(FTDSCommand->GetProtocol());
}

TTDSTableTypeRecordSet* TTDSTableTypeRecordSet::PrepareTableTypeRows() {
  AttachToExecutedCommand();
  return this;
}

void TTDSTableTypeRecordSet::InternalOpen(bool disableInitFields) {
  AttachToExecutedCommand();
  FTDSCommand->FCommandType = ctUnknown;
  // The cursor type is held both here and in the command; the two are set together so that they
  // agree.
  FCursorType = ctDefaultResultSet;
  FTDS7Command->FCursorType = ctDefaultResultSet;
  // The rows are the application's: changes stay in memory.
  SetCachedUpdates(true);
  FLocalUpdate = true;
  TTDS7RecordSet::InternalOpen(disableInitFields);
}

// With FCommandType at ctUnknown the command is presented as executed only while the fields are
// described. Success and failure both put back csInactive and ctUnknown, so a later call takes
// this path again.
void TTDSTableTypeRecordSet::ExplicitInitFields() {
  if (FTDSCommand->FCommandType != ctUnknown) {
    TSqlRecordSet::ExplicitInitFields();
    return;
  }
  AttachToExecutedCommand();
  FCursorType = ctDefaultResultSet;
  FTDS7Command->FCursorType = ctDefaultResultSet;
  try {
    TSqlRecordSet::ExplicitInitFields();
  } catch (...) {
    FTDSCommand->SetCursorState(csInactive);
    FTDSCommand->FCommandType = ctUnknown;
    throw;
  }
  FTDSCommand->SetCursorState(csInactive);
  FTDSCommand->FCommandType = ctUnknown;
}

void TTDSTableTypeRecordSet::CreateFieldDescs() {
  TCRConnection* connection = GetConnection();
  if (connection == nullptr) throw Exception(u"Connection is not defined");
  // Missing parts are filled in: with only the name Items set and the connection in database Shop,
  // the query asks for table_name Items and table_owner dbo, through the procedure name built for
  // Shop.
  TTableTypeName name = SplitTableTypeName(FTableTypeName);
  if (name.Name.empty()) throw Exception(u"The table type name is not set");
  if (name.Schema.empty()) name.Schema = u"dbo";
  if (name.Database.empty()) name.Database = connection->FDatabase;
  if (name.Database.empty()) throw Exception(u"The database of the table type is not known");

  // The column query, all rows read.
  auto query = std::make_unique<TTDS7RecordSet>();
  query->SetConnection(connection);
  query->SetProp(prFetchAll, true);
  auto* cmd = static_cast<TTDS7Command*>(query->GetCommand());
  cmd->FProcName = TableTypeColumnsProcName(name.Database);
  cmd->FIsSProc = true;
  InsertParam(cmd, 0, u"table_name", pdInput, dtWideString, Variant(name.Name));
  InsertParam(cmd, 1, u"table_owner", pdInput, dtWideString, Variant(name.Schema));
  query->Open();

  auto* ms = dynamic_cast<TMSSQLConnection*>(connection);
  // A connection that is not a TMSSQLConnection has no such option to read and counts as having
  // wide memos on.
  const bool wideMemos = ms == nullptr || ms->Options.WideMemos;
  std::vector<TTableTypeColumnDesc> columns;
  {
    // The inner block ends the reader, which frees its record buffer, before the query is closed.
    TRecordSetColumnRows rows(*query);
    columns = ReadTableTypeColumns(rows, FTDSCommand->CalcEnableBCD(), FTDSCommand->CalcEnableFMTBCD(), wideMemos);
  }
  query->Close();

  TTDSCommandContext& c = *FTDSCommand->Context();
  // Cleared first, so describing again replaces the columns instead of adding to them.
  c.Columns.clear();
  for (TTableTypeColumnDesc& d : columns) c.Columns.push_back(std::move(d.Info));
  FTDSCommand->FCommandType = ctCursor;
  InitFieldDescsFromResult();
}

bool TTDSTableTypeRecordSet::SetProp(int32_t prop, const Variant& value) {
  // The name is only stored here; it is split and checked when CreateFieldDescs next runs.
  if (prop == prMSTableTypeName) {
    FTableTypeName = value.AsString();
    return true;
  }
  return TTDS7RecordSet::SetProp(prop, value);
}

void BindTableTypeParam(TTDSCommand* command, TParamDesc* param, TTDSParamInfo& info,
                        std::unique_ptr<TTableTypeRowWriter>& holder) {
  // A non-empty type name on the table object wins over the parameter's own; when neither source
  // applies, info.TableTypeName stays as it was.
  auto* table = dynamic_cast<TMSSQLTableObject*>(param->GetObject());
  if (table != nullptr && !table->FTableTypeName.empty()) info.TableTypeName = table->FTableTypeName;
  else if (auto* ms = dynamic_cast<TMSParamDesc*>(param)) info.TableTypeName = ms->FTableTypeName;
  // One writer serves every parameter bound with the same holder. Its callback looks the table
  // object up by key at each call and keeps the bare command pointer, so the command must outlive
  // the writer's use.
  if (holder == nullptr) {
    holder = std::make_unique<TTableTypeRowWriter>(command->Context(), [command](int32_t key) {
      auto* object = dynamic_cast<TMSSQLTableObject*>(GetParamObject(command->FCallbackOwner, key));
      if (object == nullptr) throw Exception(u"A table-valued parameter has no table object");
      return object;
    });
  }
  info.RowWriter = holder->Method();
}

}  // namespace jvo
