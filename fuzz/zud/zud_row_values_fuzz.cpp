// One column value put into a record field: the field's data type, length
// and kind, the column's type and its wire bytes all come from the input, so
// values that do not match their field (too long, wrong widths, bad text or
// date bytes) are tried against every field kind. A guard field after the
// field under test must keep its bytes: nothing is written past the field.
//
// Input: [data type] [length lo] [length hi] [flags] [column type] [scale]
// [precision] value...; flags bit 0: NULL, 1: fixed, 2: trim, 3: character
// conversion off, 4: timestamp column, 5-7: collation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memdata/data_types.h"
#include "memdata/mem_data.h"
#include "zud/zud_row_values.h"

namespace {

using namespace jvo;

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
  auto* rec = static_cast<uint8_t*>(set.AllocRecBuf());
  std::memset(rec, 0, size_t(set.RecordSize()));  // empty slots, as a fetch block's records have
  TFieldDesc* guard = set.FFields.Items(1);
  std::memset(rec + guard->FOffset, 0xA5, 8);
  try {
    PutColumnValue(copy, set.FFields.Items(0), rec, {value, value});
  } catch (const Exception&) {
  }
  for (int i = 0; i < 8; ++i)
    if (rec[guard->FOffset + i] != 0xA5) std::abort();
  set.FreeComplexFields(rec, true);
  set.FreeRecBuf(rec);
  return 0;
}
