// TBenchRecordSet: a record set whose fields come from a list of column
// definitions, held in memory with no server behind it (appends, updates and
// deletes only change the local records). Shared by the record store's
// benchmarks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "memdata/mem_data.h"

namespace jvo::bench {

// ColumnDef: one field; Length counts characters (strings) or bytes.
struct ColumnDef {
  const char16_t* Name;
  uint16_t DataType;
  uint16_t Length = 0;
};

class TBenchRecordSet : public TMemData {
 public:
  explicit TBenchRecordSet(std::vector<ColumnDef> columns) : FColumns(std::move(columns)) {}

  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
  void CreateFieldDescs() override {
    uint16_t no = 1;
    for (const ColumnDef& column : FColumns) {
      TFieldDesc* f = CreateFieldDesc();
      f->FName = column.Name;
      f->SetDataType(column.DataType);
      f->FLength = column.Length;
      f->FSize = GetBufferSize(column.DataType, column.Length);
      f->FFieldNo = no++;
      FFields.Add(f);
    }
  }

 private:
  std::vector<ColumnDef> FColumns;
};

}  // namespace jvo::bench
