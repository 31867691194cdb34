// One column value read from a response and decoded: the value reader (NULL
// marks, lengths, text pointers, PLP chunks) over the bytes, then the
// converters over what it read (character data, sql_variant, date-times,
// numerics, money).
//
// Input: [type id] [size lo] [size hi] [precision] [scale] [options] wire...
// options bit 0-2: protocol version (7.1 .. 7.4), bits 3-5: collation.
// Oracles: skipping a value consumes exactly the bytes reading it consumes;
// a decoded DATETIME2 / DATETIMEOFFSET re-encoded at a millisecond scale
// decodes to the same time stamp; a decoded numeric written back as
// DB_NUMERIC gives the same magnitude.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zud/sql_numeric.h"
#include "zud/zud_datetime.h"
#include "zud/zud_values.h"

namespace {

using namespace jvo;

const uint8_t kCollations[8][5] = {
    {0x19, 0x04, 0xD0, 0x00, 0x00}, {0x09, 0x04, 0xD0, 0x00, 0x34}, {0x11, 0x04, 0xD0, 0x00, 0x00},
    {0x09, 0x04, 0xD0, 0x04, 0x00}, {0x39, 0x04, 0xD0, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00},
    {0x04, 0x08, 0xD0, 0x00, 0xC6}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
const uint32_t kVersions[8] = {0x71000001, 0x72090002, 0x730A0003, 0x730B0003,
                               0x74000004, 0x70000000, 0x74000004, 0x72090002};

void CheckDateTimes(const TTDSValueType& type, const TBytes& data) {
  const uint8_t id = type.TdsFieldType;
  if (id != TDS_DATETIME2NTYPE && id != TDS_DATETIMEOFFSETNTYPE) return;
  if (type.Scale < 3 || type.Scale > 7) return;
  uint8_t out[16];
  try {
    if (id == TDS_DATETIME2NTYPE) {
      TSQLTimeStamp ts, back;
      DecodeDateTimeStamp(id, type.Scale, data.data(), data.size(), ts);
      const size_t n = EncodeDateTime2(ts, type.Scale, out);
      DecodeDateTimeStamp(id, type.Scale, out, n, back);
      if (std::memcmp(&ts, &back, sizeof ts) != 0) std::abort();
    } else {
      TSQLTimeStampOffset ts, back;
      DecodeDateTimeOffset(type.Scale, data.size(), data.data(), ts);
      size_t n;
      try {
        n = EncodeDateTimeOffset(ts, type.Scale, out);
      } catch (const EConvertError&) {
        return;  // a local time whose UTC moment lies outside the years 1..9999
      }
      DecodeDateTimeOffset(type.Scale, n, out, back);
      if (std::memcmp(&ts, &back, sizeof ts) != 0) std::abort();
    }
  } catch (const Exception&) {
  }
}

void CheckNumeric(const TTDSValueType& type, const TBytes& data) {
  if (type.TdsFieldType != TDS_DECIMALNTYPE && type.TdsFieldType != TDS_NUMERICNTYPE) return;
  try {
    const DB_NUMERIC n = MakeNumeric(type.Precision, type.Scale, data.data(), data.size());
    TBcd bcd;
    NumericToBcd(bcd, n);
    (void)NumericToDouble(n);
    if (NumericSignificantLength(n) == 0) return;
    DB_NUMERIC back;
    BcdToNumeric(back, bcd);
    if (std::memcmp(back.Val, n.Val, 16) != 0 || back.scale != n.scale) std::abort();
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const TTDSTypeDesc& desc = Tds7TypeTable()[data[0]];
  if (!IsTdsType(desc)) return 0;
  TTDSValueType type;
  type.TdsFieldType = data[0];
  type.Desc = &desc;
  type.Size = data[1] | data[2] << 8;
  if (type.Size == 0xFFFE) type.Size = 0x7FFFFFFF;  // text, ntext and image limits
  type.Precision = data[3];
  type.Scale = data[4];
  // A nullable type of a length-selected kind decodes as the selected type.
  uint8_t selected;
  if (desc.LengthSelectsType && SelectTypeByLength(data[0], type.Size, selected)) type.TdsFieldType = selected;
  type.Collation = TTDSCollation::FromBytes(kCollations[(data[5] >> 3) & 7]);
  const uint32_t version = kVersions[data[5] & 7];
  const uint8_t* wire = data + 6;
  const size_t wireSize = size - 6;

  TTDSSpanSource reader(wire, wireSize);
  TTDSColumnValue value;
  bool readOk = true;
  try {
    ReadColumnValue(reader, type, version, false, value);
  } catch (const Exception&) {
    readOk = false;
  }
  TTDSSpanSource skipper(wire, wireSize);
  TTDSColumnValue skipped;
  bool skipOk = true;
  try {
    ReadColumnValue(skipper, type, version, true, skipped);
  } catch (const Exception&) {
    skipOk = false;
  }
  if (readOk != skipOk) std::abort();
  if (!readOk) return 0;
  if (reader.Position() != skipper.Position() || !skipped.Data.empty() || skipped.IsNull != value.IsNull) std::abort();
  if (value.Data.size() > wireSize) std::abort();
  if (value.IsNull) return 0;

  try {
    (void)OutputValueToVariant(type, value, true);
  } catch (const Exception&) {
  }
  if (desc.IsAnsi || desc.IsUnicode) {
    (void)CharDataToVariant(desc, type.Collation, value.Data.data(), value.Data.size(), true);
  }
  try {
    TSQLTimeStamp ts;
    DecodeDateTimeStamp(type.TdsFieldType, type.Scale, value.Data.data(), value.Data.size(), ts);
  } catch (const Exception&) {
  }
  CheckDateTimes(type, value.Data);
  CheckNumeric(type, value.Data);
  // The rest of the input as a sql_variant value.
  try {
    (void)DecodeSqlVariant(wire + reader.Position(), wireSize - reader.Position(), true);
  } catch (const Exception&) {
  }
  return 0;
}
