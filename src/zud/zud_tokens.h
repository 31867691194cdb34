// The ZUD 7 token readers and the token dispatch of a response.
//
// Each reader consumes one token body from the context's packet reader:
// column descriptions (COLMETADATA, and the type information of
// RETURNVALUE), table names, column attributes, sort columns, output
// parameters, the login acknowledgement, environment changes and the DONE
// family. Their results land in the context (Columns, TableNames,
// PreparedHandle, output parameters through its callbacks) and in the link
// (TdsVersion, LoginAcknowledged, PacketSize, ServerCollation and code page,
// TransactionDescriptor). The tokens that move the response state
// (COLMETADATA, the rows, the DONE family) are read into their values first
// and then applied in one step of the context (ApplyColMetadata, ApplyRow,
// ApplyDone).
//
// What differs by protocol version:
//   UserType               2 bytes before 7.2, 4 from 7.2
//   ERROR/INFO line number 2 bytes before 7.2, 4 from 7.2 (the token length
//                          decides when it is known)
//   DONE row count         4 bytes before 7.2, 8 from 7.2
//   text table name        one part before 7.2, a part count from 7.2
//   TABNAME parts          one part before 7.1, a part count from 7.1
//   RETURNVALUE ordinal    sent from 7.2 (before it the two bytes are not an
//                          ordinal)
//   collation              5 bytes in type information from 7.1
//   PLP (MAX, UDT, XML)    from 7.2
//
// Lengths from the wire are never trusted: a token whose body would run
// past its own length raises "Broken packet, token 0x%X overruns its
// length", a row before any column description raises, and every value
// read is bounded by its column's declared size (zud_values.h).
#pragma once

#include <cstdint>

#include "zud/zud_command_context.h"

namespace jvo {

class TTDSConnection;

void ReadColumnTypeInfo(TTDSCommandContext& Context, TTDSFieldInfo& Field, uint16_t Ordinal);
// ReadColumnValueType: ReadColumnTypeInfo's read, with its checks and
// errors, of what the value readers take (Type, set anew): the user type,
// the flags and the names of a UDT's or an XML schema's information are
// passed over, nothing is allocated.
void ReadColumnValueType(TTDSCommandContext& Context, TTDSValueType& Type);
void ReadColMetadataToken(TTDSCommandContext& Context);
void ReadTabNameToken(TTDSCommandContext& Context, int64_t TokenLength);
void ReadColInfoToken(TTDSCommandContext& Context);
void ReadOrderToken(TTDSCommandContext& Context, int64_t TokenLength);
void ReadReturnValueToken(TTDSCommandContext& Context, uint16_t ParamOrdinal);
void ReadLoginAckToken(TTDSConnection& Link, TTDSPacketReader& Reader);
void ReadEnvChangeToken(TTDSConnection& Link, TTDSPacketReader& Reader);
// ReadDoneToken: the body of a DONE of any kind (ApplyDone applies it).
TTDSDoneToken ReadDoneToken(TTDSCommandContext& Context);
// ReadTransactionDescriptors: the new and the old descriptor (a length byte
// of 0 or 8, then the bytes); returns the new one.
uint64_t ReadTransactionDescriptors(TTDSPacketReader& Reader);
// MapLoginAckVersion: the version word of a LOGINACK as the link keeps it;
// raises "Unknown server protocol version %X".
uint32_t MapLoginAckVersion(uint32_t Version);

// ProcessToken7: the dispatch of one token whose id is in CurrentToken:
// reads its length where it has one, runs its reader and skips what the
// reader left of it. Stops the loop when a row waits (the row itself stays
// for FetchRow), after a column description, and after a DONE that ended a
// result set. SESSIONSTATE and FEDAUTHINFO (4-byte lengths), SSPI and
// FEATUREEXTACK are read past. Unknown ids raise "Unknown token %X". After
// the login, a LOGINACK, SSPI, FEDAUTHINFO or FEATUREEXTACK closes the link
// and raises a protocol error (through the link's error handler): only a
// login's answer carries them.
void ProcessToken7(TTDSCommandContext& Context, bool& Stop);

}  // namespace jvo
