// Type mapping between the record store's data type codes and ZUD type ids:
// which data type a result column of a ZUD type becomes, and which ZUD type
// and user type a parameter of a data type is sent as.
//
// The tables are constant arrays built at compile time; any thread may read
// them. An id or code outside a table's range has no mapping (0).
#pragma once

#include <array>
#include <cstdint>

namespace jvo {

// dtXML: the data type code of XML columns (the record store stops at 39).
constexpr uint16_t dtXML = 40;
constexpr int kDataTypeMapSize = 41;  // data type codes 0..40

// TdsTypeToDataType: ZUD type id -> data type code (0 when none).
extern const std::array<uint16_t, 256> TdsTypeToDataType;
// DataTypeToTds71/72/73: data type code -> ZUD type id sent below 7.2, from
// 7.2 below 7.3, and from 7.3 on (0 when the data type cannot be sent).
extern const std::array<uint8_t, kDataTypeMapSize> DataTypeToTds71;
extern const std::array<uint8_t, kDataTypeMapSize> DataTypeToTds72;
extern const std::array<uint8_t, kDataTypeMapSize> DataTypeToTds73;
// DataTypeToUserType: data type code -> ZUD user type the value writers
// branch on (the width of INTN, the kind of FLTN, ...).
extern const std::array<uint8_t, kDataTypeMapSize> DataTypeToUserType;

// DataTypeToTdsType: the table of the link's protocol version (the 32-bit
// number of LOGINACK) applied to a data type code; 0 for a code outside the
// table.
uint8_t DataTypeToTdsType(uint16_t dataType, uint32_t tdsVersion);

}  // namespace jvo
