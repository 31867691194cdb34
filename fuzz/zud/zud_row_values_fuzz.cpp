// One column value put into a record field: the field's data type, length
// and kind, the column's type and its wire bytes all come from the input, so
// values that do not match their field (too long, wrong widths, bad text or
// date bytes) are tried against every field kind. A guard field after the
// field under test must keep its bytes: nothing is written past the field.
// The field's prepared store (PutFieldBytes) must store the same bytes and
// raise the same errors as PutColumnValue (for a string-heap field: the
// same text, and a NULL clears the address a record held before).
//
// Input: [data type] [length lo] [length hi] [flags] [column type] [scale]
// [precision] value...; flags bit 0: NULL, 1: fixed, 2: trim, 3: character
// conversion off, 4: timestamp column, 5-7: collation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memdata/data_types.h"
#include "memdata/mem_data.h"
#include "memdata/string_heap.h"
#include "zud/zud_row_values.h"

namespace {

using namespace jvo;

// SameHeapText: the texts at two slots of a string-heap field are the same
// (both absent, or the same width, length and characters).
bool SameHeapText(uint16_t dataType, const uint8_t* a, const uint8_t* b) {
  const void* x = TData::ReadPtr(a);
  const void* y = TData::ReadPtr(b);
  if (x == nullptr || y == nullptr) return x == y;
  if (dataType == dtExtString) return std::strcmp(static_cast<const char*>(x), static_cast<const char*>(y)) == 0;
  if (TStringHeap::IsNarrowText(x) != TStringHeap::IsNarrowText(y)) return false;
  const int32_t n = TStringHeap::TextLength(x);
  if (TStringHeap::TextLength(y) != n) return false;
  std::vector<char16_t> u(size_t(n) + 1), v(size_t(n) + 1);
  TStringHeap::CopyText(x, u.data(), n);
  TStringHeap::CopyText(y, v.data(), n);
  return std::memcmp(u.data(), v.data(), size_t(n) * 2) == 0;
}

const uint16_t kDataTypes[] = {dtString, dtExtString, dtWideString, dtExtWideString, dtInt8,  dtInt16,
                               dtInt32,  dtInt64,     dtUInt8,      dtWord,          dtUInt32, dtUInt64,
                               dtSingle, dtFloat,     dtCurrency,   dtBCD,           dtFMTBCD, dtDate,
                               dtTime,   dtDateTime,  dtSQLTimeStamp, dtSQLTimeStampOffset, dtBoolean, dtBytes,
                               dtVarBytes, dtExtVarBytes, dtBlob, dtMemo, dtWideMemo, dtVariant, dtGUID};
const uint8_t kColumnTypes[] = {TDS_INTNTYPE, TDS_BITNTYPE, TDS_FLTNTYPE, TDS_MONEYNTYPE, TDS_DATETIMNTYPE,
                                TDS_DECIMALNTYPE, TDS_NUMERICNTYPE, TDS_GUIDTYPE, TDS_DATENTYPE, TDS_TIMENTYPE,
                                TDS_DATETIME2NTYPE, TDS_DATETIMEOFFSETNTYPE, TDS_BIGVARCHRTYPE, TDS_BIGCHARTYPE,
                                TDS_NVARCHARTYPE, TDS_NCHARTYPE, TDS_BIGVARBINTYPE, TDS_BIGBINARYTYPE, TDS_TEXTTYPE,
                                TDS_NTEXTTYPE, TDS_IMAGETYPE, TDS_SSVARIANTTYPE, TDS_INT8TYPE, TDS_XMLTYPE};
const uint8_t kCollations[4][5] = {{0x09, 0x04, 0xD0, 0x00, 0x34},
                                   {0x11, 0x04, 0xD0, 0x00, 0x00},
                                   {0x09, 0x04, 0xD0, 0x04, 0x00},
                                   {0x00, 0x00, 0x00, 0x00, 0x00}};

class TFuzzSet : public TMemData {
 public:
  TFuzzSet(uint16_t dataType, uint16_t length, bool fixed, uint16_t subType)
      : FType(dataType), FLen(length), FFixedField(fixed), FSub(subType) {}
  ~TFuzzSet() override {
    try {
      Close();
    } catch (...) {
    }
  }
  void CreateFieldDescs() override {
    Add(FType, FLen, FFixedField, FSub, 0);
    Add(dtInt64, 0, false, 0, 1);  // the guard
  }
  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
  void InternalAppend(void*) override {}
  void InternalUpdate(void*) override {}
  void InternalDelete() override {}

 private:
  void Add(uint16_t dataType, uint16_t length, bool fixed, uint16_t subType, int32_t no) {
    TFieldDesc* f = CreateFieldDesc();
    f->FName = no == 0 ? u"F" : u"GUARD";
    f->SetDataType(dataType);
    f->FSubDataType = subType;
    f->FLength = length;
    f->FFixed = fixed;
    f->FSize = GetBufferSize(dataType, length);
    f->FFieldNo = uint16_t(no + 1);
    f->FActualFieldNo = no;
    FFields.Add(f);
  }
  uint16_t FType, FLen;
  bool FFixedField;
  uint16_t FSub;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const uint16_t dataType = kDataTypes[data[0] % std::size(kDataTypes)];
  const uint16_t length = uint16_t((data[1] | (data[2] << 8)) % 9000);
  const uint8_t flags = data[3];
  const uint8_t columnType = kColumnTypes[data[4] % std::size(kColumnTypes)];
  TTDSFieldInfo column;
  column.Desc = &Tds7TypeTable()[columnType];
  column.TdsFieldType = columnType;
  column.Scale = data[5] % 9;
  column.Precision = data[6] % 40;
  column.Size = length;
  column.IsTimestamp = (flags & 0x10) != 0;
  column.Collation = TTDSCollation::FromBytes(kCollations[(flags >> 5) & 3]);
  TTDSColumnValue value;
  value.IsNull = (flags & 1) != 0;
  value.Data.assign(data + 7, data + size);

  TFuzzSet set(dataType, length, (flags & 2) != 0, (data[5] & 0x80) ? 0xCA : 0);
  set.Open();
  set.FTrimFixedChar = set.FTrimVarChar = (flags & 4) != 0;
  std::vector<TTDSFieldInfo> columns = {column, column};
  uint64_t maxStamp = 0;
  TTDSRowCopy copy{&set, &columns, (flags & 8) == 0, &maxStamp};
  // The value put twice: by PutColumnValue, and through the field's
  // prepared store (PutFieldBytes), which must store the same bytes and
  // raise the same error. Records start empty, the field's null flag set
  // when data[6] has its top bit.
  TFieldDesc* field = set.FFields.Items(0);
  TFieldDesc* guard = set.FFields.Items(1);
  const size_t recordSize = size_t(set.RecordSize());
  uint8_t* recs[2];
  std::string errors[2];
  TTDSFieldStore store;
  PrepareFieldStore(copy, field, store);
  const bool heapText = dataType == dtExtString || dataType == dtExtWideString;  // the slot holds an address
  for (int k = 0; k < 2; ++k) {
    recs[k] = static_cast<uint8_t*>(set.AllocRecBuf());
    std::memset(recs[k], 0, recordSize);  // empty slots, as a fetch block's records have
    std::memset(recs[k] + guard->FOffset, 0xA5, 8);
    // A string-heap slot holds a text already, as a record reused for the
    // next row would.
    if (heapText) TData::WritePtr(recs[k] + field->FOffset, set.StringHeap()->AllocStr("stale", false, 5));
    if (data[6] & 0x80) set.SetIndicator(field, recs[k], true);
    try {
      if (k == 0)
        PutColumnValue(copy, field, recs[k], {value, value});
      else
        PutFieldBytes(copy, store, recs[k], value.IsNull, value.Data.data(), value.Data.size());
    } catch (const Exception& e) {
      errors[k] = e.what();
      if (errors[k].empty()) errors[k] = "(no message)";
    }
    for (int i = 0; i < 8; ++i)
      if (recs[k][guard->FOffset + i] != 0xA5) std::abort();
  }
  if (errors[0] != errors[1]) std::abort();
  // A direct way stores no object: the records must be the same bytes, but
  // for the address of a string-heap text, whose texts must be the same.
  if (store.Kind != 0) {
    if (heapText) {
      const size_t at = size_t(field->FOffset);
      if (!SameHeapText(dataType, recs[0] + at, recs[1] + at)) std::abort();
      if (std::memcmp(recs[0], recs[1], at) != 0 ||
          std::memcmp(recs[0] + at + 8, recs[1] + at + 8, recordSize - at - 8) != 0)
        std::abort();
    } else if (std::memcmp(recs[0], recs[1], recordSize) != 0) {
      std::abort();
    }
  }
  for (uint8_t* rec : recs) {
    set.FreeComplexFields(rec, true);
    set.FreeRecBuf(rec);
  }
  return 0;
}
