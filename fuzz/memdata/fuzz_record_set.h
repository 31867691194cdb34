// The small record set the record store's fuzz targets run on: nine fields
// of several kinds, four records (the last one all Null).
#pragma once

#include "memdata/mem_data.h"

namespace jvo::fuzz {

class TFuzzRecordSet : public TMemData {
 public:
  void CreateFieldDescs() override {
    const struct {
      const char16_t* Name;
      uint16_t Type;
      uint16_t Length;
    } defs[] = {{u"a", dtInt32, 0},     {u"b", dtString, 12},     {u"c", dtFloat, 0},  {u"d", dtDateTime, 0},
                {u"e", dtBoolean, 0},   {u"w", dtExtWideString, 12}, {u"Order Date", dtDate, 0},
                {u"m", dtMemo, 0},      {u"v", dtVariant, 0}};
    uint16_t no = 1;
    for (const auto& d : defs) {
      TFieldDesc* f = CreateFieldDesc();
      f->FName = d.Name;
      f->SetDataType(d.Type);
      f->FLength = d.Length;
      f->FSize = GetBufferSize(d.Type, d.Length);
      f->FFieldNo = no++;
      FFields.Add(f);
    }
  }
  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
};

inline TFuzzRecordSet* MakeSet() {
  auto* rs = new TFuzzRecordSet();
  rs->Open();
  for (int i = 0; i < 4; ++i) {
    void* rec = rs->AllocRecBuf();
    rs->InitRecord(rec);
    rs->CreateComplexFields(rec, true);
    if (i != 3) {
      rs->PutFieldAsVariant(rs->FFields.Items(0), rec, Variant(int32_t{i * 7 - 3}));
      rs->PutFieldAsVariant(rs->FFields.Items(1), rec, Variant(String(i == 1 ? u"it's" : u"A_1")));
      rs->PutFieldAsVariant(rs->FFields.Items(2), rec, Variant(i * 1.25));
      rs->PutFieldAsVariant(rs->FFields.Items(3), rec, Variant::FromDateTime(45000.5 + i));
      rs->PutFieldAsVariant(rs->FFields.Items(4), rec, Variant(i % 2 == 0));
      rs->PutFieldAsVariant(rs->FFields.Items(5), rec, Variant(String(u"\u00e9x")));
      rs->PutFieldAsVariant(rs->FFields.Items(6), rec, Variant::FromDateTime(40000.0 + i));
      rs->PutFieldAsVariant(rs->FFields.Items(7), rec, Variant(String(u"memo")));
      rs->PutFieldAsVariant(rs->FFields.Items(8), rec, Variant(String(u"5")));
    }
    rs->AppendRecord(rec);
    rs->FreeRecBuf(rec);
  }
  return rs;
}

}  // namespace jvo::fuzz
