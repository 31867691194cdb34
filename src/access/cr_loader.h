// TCRLoader: bulk loading of rows into one table. The caller names the
// table, gets (CreateColumns) or defines the columns, then hands values cell
// by cell (PutColumnData: column from 0, row from 1) and lets the loader
// send the rows (DoLoad, Finish). The base keeps the columns and the row
// bookkeeping and checks every value; a derived loader sends.
// TCRSimpleLoader: a complete loader that sends each row as one
// parameterised INSERT through a command (made by the abstract
// CreateCommand, on first use).
//
// Values never become SQL text: they travel as parameters. The table and
// column names are normalised by the connection's dialect (quoted when they
// need it, closing quotes doubled), also in the probe query of
// CreateColumns.
//
// Failures: "TableName must be defined", "Invalid column number" (also for
// a negative column), "Invalid row number", "The PutColumnData method must
// be called from the OnPutData event only" and "Invalid column name" are
// plain exceptions; nothing is stored by the failing call.
#pragma once

#include <cstdint>

#include "access/cr_command.h"
#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "foundation/cr_object_list.h"
#include "memdata/field_desc.h"
#include "rtl/classinfo.h"

namespace jvo {

class TCRLoaderColumn;

class TCRLoaderColumnClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual TCRLoaderColumn* Create() const;
};

template <class T, class Base = TCRLoaderColumnClass>
class TCRLoaderColumnMeta : public Base {
 public:
  using Base::Base;
  TCRLoaderColumn* Create() const override { return new T(); }
};

class TCRLoaderColumn : public TObject {
  JVO_CLASS_META(TCRLoaderColumn, TObject, TCRLoaderColumnClass)
 public:
  TCRLoaderColumn() = default;
  ~TCRLoaderColumn() override = default;
  virtual void UpdateDataType(uint16_t value) { FDataType = value; }

  int32_t FActualFieldNo = -1;
  String FName;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  int32_t FSize = 0;
  int32_t FDataSize = 0;
  int32_t FPrecision = 0;
  int32_t FScale = 0;
};

class TCRLoaderColumns : public TCRObjectList<TCRLoaderColumn> {
 public:
  TCRLoaderColumn* GetColumn(int index) const { return Items(index); }
  void SetColumn(int index, TCRLoaderColumn* value) { SetItems(index, value); }
  // GetColumnIndexByName: the first column whose name equals Name without
  // regard to letter case (both upper-cased per character, beyond ASCII);
  // -1 when none.
  int32_t GetColumnIndexByName(const String& name) const;
  TCRLoaderColumn* FindColumnByName(const String& name) const;
  // GetColumnByName: FindColumnByName; none raises "Invalid column name".
  TCRLoaderColumn* GetColumnByName(const String& name) const;
};

class TCRLoader {
 public:
  TCRLoader();
  virtual ~TCRLoader();
  TCRLoader(const TCRLoader&) = delete;
  TCRLoader& operator=(const TCRLoader&) = delete;

  virtual void SetConnection(TCRConnection* value) { FConnection = value; }
  virtual void SetTransaction(TCRTransaction* value) { FTransaction = value; }
  virtual void FillColumn(TCRLoaderColumn* column, TFieldDesc* fieldDesc);
  virtual void DoPrepare() {}
  virtual void DoPutColumnData(int32_t col, int32_t row, const Variant& value) { (void)col, (void)row, (void)value; }
  virtual bool IsPutColumnDataAllowed() { return true; }
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value);
  virtual const TCRLoaderColumnClass* GetColumnClass() { return TCRLoaderColumn::ClassInfo(); }
  virtual void Prepare();
  virtual void Prepare(int32_t recordCount) {
    (void)recordCount;
    Prepare();
  }
  virtual void Reset();
  virtual void DoLoad() {}
  virtual void Finish() {}
  virtual void PutColumnData(int32_t col, int32_t row, const Variant& value);

  void CreateColumns();
  void CheckColumnsInfo();
  void DiscardRow();
  void AddObjectRef(const Variant& value);
  void ReleaseObjectRef(const Variant& value);

  TCRConnection* Connection() const { return FConnection; }
  TCRLoaderColumns& Columns() { return FColumns; }
  const String& TableName() const { return FTableName; }
  void SetTableName(const String& value) { FTableName = value; }
  int32_t LastRow() const { return FLastRow; }
  int32_t LoadedRows() const { return FLoadedRows; }

  TCRConnection* FConnection = nullptr;
  TCRTransaction* FTransaction = nullptr;
  String FTableName;
  TCRLoaderColumns FColumns;
  int32_t FLastRow = 0;
  int32_t FLoadedRows = 0;
  bool FSkipReadOnlyFieldDescs = true;
  bool FObjectReleaseNeeded = false;
  bool FQuoteNames = false;
  bool FUseBlankValues = true;

 protected:
  void CheckTableName();
  // NormalizedTableName: the table name through the connection's dialect.
  String NormalizedTableName();
  // OpenProbe: the probe record set over the table (no rows), open.
  TCRRecordSet* OpenProbe();
};

class TCRSimpleLoader : public TCRLoader {
 public:
  TCRSimpleLoader() = default;
  ~TCRSimpleLoader() override;

  virtual void CreateCommand() = 0;
  virtual void ExecuteRow();
  void DoPrepare() override;
  void DoPutColumnData(int32_t col, int32_t row, const Variant& value) override;
  bool IsPutColumnDataAllowed() override;
  void Reset() override;
  void DoLoad() override;
  // Finish: sends the pending row first, then unprepares the command and
  // resets the counters.
  void Finish() override;
  void PutColumnData(int32_t col, int32_t row, const Variant& value) override;

  // GetCommand: the command, made by CreateCommand on first use, with its
  // parameter scan switched off.
  TCRCommand* GetCommand();

  TCRCommand* FCommand = nullptr;
};

}  // namespace jvo
