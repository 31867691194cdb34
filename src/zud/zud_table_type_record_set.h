// TTDSTableTypeRecordSet: the record set behind a table-valued parameter.
// It learns its fields from the server's description of a table type
// (sp_table_type_columns_100 in the type's database), never reads rows from
// the server, and keeps the rows the application adds in memory (local
// cached updates): those rows are what the parameter's row writer sends.
//
// The type name is "name", "schema.name" or "database.schema.name"; a
// missing schema is "dbo" and a missing database the connection's.
//
// BindTableTypeParam: what a command does for a parameter of type TABLETYPE
// while it builds its request: the type name (the table object's, else the
// parameter's described one) and the row writer that writes the object's
// record set.
#pragma once

#include <memory>

#include "zud/zud_record_set.h"

namespace jvo {

class TTableTypeRowWriter;

// Record-set property id of the table type's name.
constexpr int32_t prMSTableTypeName = 1076;

class TTDSTableTypeRecordSetClass : public TCRRecordSetMeta<class TTDSTableTypeRecordSet, TTDS7RecordSetClass> {
 public:
  using TCRRecordSetMeta::TCRRecordSetMeta;
};

class TTDSTableTypeRecordSet : public TTDS7RecordSet {
  JVO_CLASS_META(TTDSTableTypeRecordSet, TTDS7RecordSet, TTDSTableTypeRecordSetClass)
 public:
  TTDSTableTypeRecordSet();
  ~TTDSTableTypeRecordSet() override;

  // AttachToExecutedCommand: the record set reads as from an executed
  // command that brings no rows.
  void AttachToExecutedCommand();
  // PrepareTableTypeRows: AttachToExecutedCommand; answers this record set.
  TTDSTableTypeRecordSet* PrepareTableTypeRows();

  void InternalPrepare() override {}
  void InternalOpen(bool disableInitFields) override;
  void CreateFieldDescs() override;
  bool IsFullReopen() const override { return false; }
  void ExplicitInitFields() override;
  bool InitFetch(bool) override { return false; }
  bool SetProp(int32_t prop, const Variant& value) override;

  String FTableTypeName;
};

// See the header comment. The row writer is created on first use and owned
// by holder.
void BindTableTypeParam(TTDSCommand* command, TParamDesc* param, TTDSParamInfo& info,
                        std::unique_ptr<TTableTypeRowWriter>& holder);

}  // namespace jvo
