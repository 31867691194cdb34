// The numbers of the ZUD wire protocol, named as the protocol names them:
// protocol versions, packet types, token ids, DONE status bits, ENVCHANGE
// types, COLINFO status bits and the few special values the token readers
// test for. Data type ids are in zud_data_types.h.
#pragma once

#include <cstdint>

namespace jvo {

// Protocol versions as the link keeps them (the LOGINACK form from 7.1 on).
constexpr uint32_t kTdsVersion50 = 0x05000000;
constexpr uint32_t kTdsVersion70 = 0x70000000;
constexpr uint32_t kTdsVersion71 = 0x71000001;
constexpr uint32_t kTdsVersion72 = 0x72090002;
constexpr uint32_t kTdsVersion73 = 0x730A0003;  // 7.3.A
constexpr uint32_t kTdsVersion73B = 0x730B0003;
constexpr uint32_t kTdsVersion74 = 0x74000004;
// The LOGINACK versions of 7.0 and of the first 7.1 servers, byte-swapped
// against the forms above.
constexpr uint32_t kLoginAckVersion70 = 0x07000000;
constexpr uint32_t kLoginAckVersion71Early = 0x07010000;

// Packet types and header.
constexpr uint8_t TDS_PACKET_SQL_BATCH = 1;
constexpr uint8_t TDS_PACKET_RPC = 3;
constexpr uint8_t TDS_PACKET_REPLY = 4;
constexpr uint8_t TDS_PACKET_ATTENTION = 6;
constexpr uint8_t TDS_PACKET_TM_REQUEST = 14;
constexpr uint8_t TDS_PACKET_LOGIN7 = 16;
constexpr uint8_t TDS_PACKET_SSPI = 17;
constexpr uint8_t TDS_PACKET_PRELOGIN = 18;
constexpr uint8_t TDS_STATUS_EOM = 0x01;
constexpr int32_t TDS_HEADER_SIZE = 8;
constexpr int32_t TDS_MIN_PACKET_SIZE = 512;
constexpr int32_t TDS_MAX_PACKET_SIZE = 32767;

// Token ids.
constexpr uint8_t TDS_TOKEN_RETURNSTATUS = 0x79;
constexpr uint8_t TDS_TOKEN_COLMETADATA = 0x81;
constexpr uint8_t TDS_TOKEN_TABNAME = 0xA4;
constexpr uint8_t TDS_TOKEN_COLINFO = 0xA5;
constexpr uint8_t TDS_TOKEN_ORDER = 0xA9;
constexpr uint8_t TDS_TOKEN_ERROR = 0xAA;
constexpr uint8_t TDS_TOKEN_INFO = 0xAB;
constexpr uint8_t TDS_TOKEN_RETURNVALUE = 0xAC;
constexpr uint8_t TDS_TOKEN_LOGINACK = 0xAD;
constexpr uint8_t TDS_TOKEN_FEATUREEXTACK = 0xAE;
constexpr uint8_t TDS_TOKEN_ROW = 0xD1;
constexpr uint8_t TDS_TOKEN_NBCROW = 0xD2;
constexpr uint8_t TDS_TOKEN_ENVCHANGE = 0xE3;
constexpr uint8_t TDS_TOKEN_SESSIONSTATE = 0xE4;
constexpr uint8_t TDS_TOKEN_SSPI = 0xED;
constexpr uint8_t TDS_TOKEN_FEDAUTHINFO = 0xEE;
constexpr uint8_t TDS_TOKEN_DONE = 0xFD;
constexpr uint8_t TDS_TOKEN_DONEPROC = 0xFE;
constexpr uint8_t TDS_TOKEN_DONEINPROC = 0xFF;

// DONE, DONEPROC and DONEINPROC status bits.
constexpr uint16_t TDS_DONE_FINAL = 0x0000;
constexpr uint16_t TDS_DONE_MORE = 0x0001;
constexpr uint16_t TDS_DONE_ERROR = 0x0002;
constexpr uint16_t TDS_DONE_INXACT = 0x0004;
constexpr uint16_t TDS_DONE_COUNT = 0x0010;
constexpr uint16_t TDS_DONE_ATTN = 0x0020;
constexpr uint16_t TDS_DONE_SRVERROR = 0x0100;
// The current command of a DONE that ended a SELECT.
constexpr uint16_t TDS_CURCMD_SELECT = 0xC1;

// ENVCHANGE types.
constexpr uint8_t TDS_ENV_DATABASE = 1;
constexpr uint8_t TDS_ENV_LANGUAGE = 2;
constexpr uint8_t TDS_ENV_CHARSET = 3;
constexpr uint8_t TDS_ENV_PACKETSIZE = 4;
constexpr uint8_t TDS_ENV_UNICODE_LCID = 5;
constexpr uint8_t TDS_ENV_UNICODE_FLAGS = 6;
constexpr uint8_t TDS_ENV_SQLCOLLATION = 7;
constexpr uint8_t TDS_ENV_BEGINTRAN = 8;
constexpr uint8_t TDS_ENV_COMMITTRAN = 9;
constexpr uint8_t TDS_ENV_ROLLBACKTRAN = 10;
constexpr uint8_t TDS_ENV_ENLISTDTC = 11;
constexpr uint8_t TDS_ENV_DEFECTTRAN = 12;
constexpr uint8_t TDS_ENV_LOGSHIPPING = 13;
constexpr uint8_t TDS_ENV_PROMOTETRAN = 15;
constexpr uint8_t TDS_ENV_TRANMANAGERADDRESS = 16;
constexpr uint8_t TDS_ENV_TRANENDED = 17;
constexpr uint8_t TDS_ENV_RESETCONNECTIONACK = 18;
constexpr uint8_t TDS_ENV_USERINSTANCE = 19;
constexpr uint8_t TDS_ENV_ROUTING = 20;
// The length of a transaction descriptor in an ENVCHANGE (0 when absent).
constexpr uint8_t TDS_TRANSACTION_DESCRIPTOR_SIZE = 8;
// The length of a collation.
constexpr uint8_t TDS_COLLATION_SIZE = 5;

// COLINFO status bits.
constexpr uint8_t TDS_COLINFO_EXPRESSION = 0x04;
constexpr uint8_t TDS_COLINFO_KEY = 0x08;
constexpr uint8_t TDS_COLINFO_HIDDEN = 0x10;
constexpr uint8_t TDS_COLINFO_DIFFERENT_NAME = 0x20;

// COLMETADATA's column count when no description follows.
constexpr uint16_t TDS_NO_METADATA = 0xFFFF;
// The user type of a timestamp (rowversion) column.
constexpr uint32_t TDS_USERTYPE_TIMESTAMP = 0x0050;
// The byte that ends the FEATUREEXTACK list.
constexpr uint8_t TDS_FEATUREEXT_TERMINATOR = 0xFF;
// The length of a 16-bit length-prefixed value that is NULL.
constexpr uint16_t TDS_CHARBIN_NULL = 0xFFFF;
// The maximum length of a (MAX) type: its values come in chunks (PLP).
constexpr uint16_t TDS_USHORTMAXLEN = 0xFFFF;
// The name length of an RPC request that calls a system procedure by its
// number (the 16-bit ProcID follows) instead of by name.
constexpr uint16_t TDS_PROCID_SWITCH = 0xFFFF;

}  // namespace jvo
