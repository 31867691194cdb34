// TMemRecordSet: a record store with no server behind it whose fields come
// from a list of column definitions. Appends, updates and deletes change
// only the local records (a derived class may log or refuse them). The one
// in-memory record set of the record store's tests, fuzz targets and
// benchmarks; it needs nothing but jvo_memdata, so the fuzz and bench trees
// (built without the test libraries) include it too.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "memdata/mem_data.h"

namespace jvo::test {

// TColumnDef: one field. Length counts characters (strings) or bytes; Fixed
// marks a fixed-length string; Scale is the digits kept after the point.
struct TColumnDef {
  const char16_t* Name;
  uint16_t DataType;
  uint16_t Length = 0;
  bool Fixed = false;
  uint16_t Scale = 0;
};

class TMemRecordSet : public TMemData {
 public:
  explicit TMemRecordSet(std::vector<TColumnDef> columns) : FColumns(std::move(columns)) {}
  ~TMemRecordSet() override {
    // Closed here, while the overrides of a derived class still answer;
    // a destructor cannot report, and ~TMemData frees the data either way.
    try {
      Close();
    } catch (...) {
    }
  }

  void CreateFieldDescs() override {
    uint16_t no = 1;
    for (const TColumnDef& column : FColumns) {
      TFieldDesc* f = CreateFieldDesc();
      f->FName = column.Name;
      f->SetDataType(column.DataType);
      f->FLength = column.Length;
      f->FScale = column.Scale;
      f->FFixed = column.Fixed;
      f->FSize = GetBufferSize(column.DataType, column.Length);
      f->FFieldNo = no++;
      FFields.Add(f);
    }
  }
  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
  bool NeedConvertEOL() const override { return ConvertEOL; }

  // ConvertEOL: string values read back with LF widened to CR LF.
  bool ConvertEOL = false;

 private:
  std::vector<TColumnDef> FColumns;
};

}  // namespace jvo::test
