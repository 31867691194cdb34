// The record set the record store's fuzz targets run on: nine fields of
// several kinds, four records (the last one all Null).
#pragma once

#include "support/mem_record_set.h"

namespace jvo::fuzz {

using TFuzzRecordSet = test::TMemRecordSet;

// Returns an open set that the caller owns and must delete.
inline TFuzzRecordSet* MakeSet() {
  // The order matters: the Items(n) calls below address fields by their position here, so a field
  // inserted in the middle shifts the ones after it.
  auto* rs = new TFuzzRecordSet({{u"a", dtInt32},
                                 {u"b", dtString, 12},
                                 {u"c", dtFloat},
                                 {u"d", dtDateTime},
                                 {u"e", dtBoolean},
                                 {u"w", dtExtWideString, 12},
                                 {u"Order Date", dtDate},
                                 {u"m", dtMemo},
                                 {u"v", dtVariant}});
  rs->Open();
  // The targets check against this count: the index target expects exactly 4 records and the
  // filter target at most 4.
  for (int i = 0; i < 4; ++i) {
    void* rec = rs->AllocRecBuf();
    rs->InitRecord(rec);
    rs->CreateComplexFields(rec, true);
    if (i != 3) {
      // Gives -3, 4 and 11, so comparisons meet both signs.
      rs->PutFieldAsVariant(rs->FFields.Items(0), rec, Variant(int32_t{i * 7 - 3}));
      // Records 0 and 2 share "A_1", which gives sorting on this field a tie, and record 1 holds a
      // quote character.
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
    // Each pass allocates its own buffer and releases it only after the append has used it.
    rs->FreeRecBuf(rec);
  }
  return rs;
}

}  // namespace jvo::fuzz
