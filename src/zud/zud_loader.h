// TTDSLoader / TTDS7Loader: bulk loading of rows into one SQL Server table
// by one parameterised INSERT, executed once per row on the connection
// inside one transaction. The caller names the table, defines the columns
// (or CreateColumns), calls Prepare, puts the values cell by cell
// (PutColumnData: column from 0, row from 1; a row is sent when the next
// one begins) and ends with Finish, which sends the last row and commits.
//
// Prepare learns the table's fields from "select top 0 * from <table>",
// builds "INSERT INTO <table> (<columns>) VALUES (@p1, ...)" and starts the
// transaction. Table and column names are always written quoted ([ ], a ]
// inside doubled), so any name of the table is one identifier in the text;
// the values travel as parameters.
//
// TTDS7Loader leaves identity columns out of the INSERT unless KeepIdentity
// (property 1066) is set, in which case IDENTITY_INSERT is switched on for
// the table before the first row and off after the load; rowversion
// (timestamp) columns are never sent. Unicode text columns load as wide
// strings.
//
// Transaction: the connection's own (internal) transaction. When it is not
// running, the loader starts it and commits it in Finish; when the caller
// has it running already, the rows go into the caller's transaction and the
// loader neither commits nor rolls back. A row the server refuses ends the
// load: the loader's own transaction is rolled back (nothing of the load
// stays), identity insert is switched off, and the server's error is
// raised. Each row is sent exactly once: the row counters only move forward
// and a row number at or below the rows already sent is refused.
//
// Failures: "Only Direct supported" (the connection's provider is not
// prDirect), "Table fields count < Columns.Count", "Invalid column name"
// (a column the table lacks), "Connection is busy with results for another
// command" (the link still has another command's response), and the base
// loader's messages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "access/cr_loader.h"
#include "zud/zud_command.h"
#include "zud/zud_record_set.h"

namespace jvo {

// Loader property ids of SQL Server.
constexpr int32_t prMSKeepIdentity = 1066;
constexpr int32_t prMSKeepNulls = 1067;
constexpr int32_t prMSRowsPerBatch = 1068;
constexpr int32_t prMSKilobytesPerBatch = 1069;
constexpr int32_t prMSLockTable = 1070;
constexpr int32_t prMSCheckConstraints = 1071;
constexpr int32_t prMSFireTrigger = 1072;

class TMSLoaderColumn : public TCRLoaderColumn {
  JVO_CLASS_META(TMSLoaderColumn, TCRLoaderColumn, TCRLoaderColumnMeta<TMSLoaderColumn>)
 public:
  // UpdateDataType: String becomes WideString and Memo WideMemo for a
  // Unicode column.
  void UpdateDataType(uint16_t value) override;

  bool FIsWide = false;
};

class TTDSLoader : public TCRLoader {
 public:
  TTDSLoader();
  // The destructor of a load that was prepared and not finished rolls its
  // own transaction back.
  ~TTDSLoader() override;

  bool IsPutColumnDataAllowed() override;
  void Prepare() override;
  void DoLoad() override;
  void Finish() override;
  void PutColumnData(int32_t col, int32_t row, const Variant& value) override;

  // IsFieldSkipped: the field gets no place in the INSERT.
  virtual bool IsFieldSkipped(TFieldDesc* field) = 0;
  virtual void BeforeLoad() {}
  virtual void AfterLoad() {}

  // QuotedTableName: the table name with every dotted part quoted; the
  // catalog left out when it is defaultCatalog (letter case ignored).
  static String QuotedTableName(const String& tableName, const String& defaultCatalog);

  const String& InsertText() const { return FInsertText; }
  const String& QualifiedTableName() const { return FQualifiedTableName; }
  TTDSRecordSet* TableRecordSet() const { return FTableRecordSet.get(); }
  TTDSCommand* InsertCommand() const { return FInsertCommand.get(); }

 protected:
  // ExecuteRow: the pending row sent; a refused row ends the load (Abandon)
  // and raises the server's error.
  void ExecuteRow();
  // SendCommand: the command executed after the busy check of the link.
  void SendCommand(TTDSCommand* command);
  // Abandon: the load ended without its commit: the loader's own
  // transaction rolled back, AfterLoad, everything of the load freed.
  // Errors on the way are swallowed (the caller raises the first one).
  void Abandon();
  void FreeLoadObjects();

  String FInsertText;
  String FQualifiedTableName;
  std::unique_ptr<TTDSRecordSet> FTableRecordSet;
  std::unique_ptr<TTDSCommand> FInsertCommand;
  TCRTransaction* FLoadTransaction = nullptr;  // the connection's; not owned
  bool FOwnTransaction = false;                // started here: committed here
  // The parameter of each column, nil for a column left out of the INSERT.
  std::vector<TParamDesc*> FColumnParams;
};

class TTDS7Loader : public TTDSLoader {
 public:
  TTDS7Loader();
  ~TTDS7Loader() override;

  void FillColumn(TCRLoaderColumn* column, TFieldDesc* fieldDesc) override;
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) override;
  const TCRLoaderColumnClass* GetColumnClass() override { return TMSLoaderColumn::ClassInfo(); }
  void Prepare() override;
  bool IsFieldSkipped(TFieldDesc* field) override;
  void BeforeLoad() override;
  void AfterLoad() override;

  bool FKeepIdentity = false;
  bool FKeepNulls = false;
  int32_t FRowsPerBatch = 0;
  int32_t FKilobytesPerBatch = 0;
  bool FLockTable = false;
  bool FCheckConstraints = false;
  bool FFireTrigger = false;

 private:
  std::unique_ptr<TTDSCommand> FIdentityCommand;
};

}  // namespace jvo
