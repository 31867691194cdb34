// Parameters of ZUD 7 RPC requests: the declaration text that sp_executesql
// and sp_prepare take ("@a INT,@b NVARCHAR(2) OUTPUT") and the bytes of each
// RPC parameter (name, status, type information, value) for every type the
// driver sends, at each protocol version.
//
// Everything is appended to the context's packet writer (a TTDS7PacketWriter,
// whose PLP forms the (MAX) values of 7.2 and later need); nothing is read
// from the server. A failing write raises before the request is sent, and
// the next request resets the writer.
//
// Values are Variants: Null and Empty are NULL; byte arrays (0x2011) are
// binary data; a record-store object (varSharedObject) that is a TBlob is a
// blob or memo value; texts (8-bit UTF-8, OLE and UTF-16 strings), numbers,
// Booleans and dates convert through the runtime's Variant conversions.
//
// Decisions:
// - No value is changed on its way out. An integer outside the range of the
//   type it is sent as raises ERangeError; a REAL that does not fit a 4-byte
//   float raises too. Parameters are resolved to a type that holds their
//   values before they are declared and written (ResolveParamType): unsigned
//   16-bit (user type 44) and 4-byte (53) integers go as INT, unsigned 64-bit
//   (46) as NUMERIC(20,0), and a packed decimal (FLTN with user type 26) as
//   DECIMAL with its own precision and scale. A sql_variant takes the
//   smallest signed type that holds an integer's type (8-bit signed as
//   SMALLINT, unsigned 16-bit as INT, unsigned 32-bit as BIGINT) and a
//   Currency as MONEY.
// - 8-bit character values (VARCHAR, TEXT, 8-bit sql_variant text) are
//   encoded in the code page of the collation they are labelled with: the
//   client collation when the type is 8-bit and the context converts
//   characters, otherwise the link's server collation. A VARCHAR or TEXT
//   parameter whose text that code page cannot hold goes as NVARCHAR or
//   NTEXT instead (TypeForText), so that no character becomes '?' on the
//   way.
// - GUID text is written in the standard mixed-endian layout (the first three
//   groups little-endian).
// - A table-valued parameter (TABLETYPE with TableTypeName) is declared as
//   "[schema].[name] READONLY"; its value is written by its RowWriter.
// - DATETIME and SMALLDATETIME values outside their types' ranges, and a
//   DATE outside 0001-01-01..9999-12-31, raise ERangeError (user input, not an
//   internal check). A SMALLDATETIME or DATETIME whose time rounds to 24:00
//   moves to the next day (a TIME sent as DATETIME stays at 23:59:59.997). Scales outside 0..7, names longer than 128 characters and
//   DECIMAL precisions above 38 raise.
#pragma once

#include <cstdint>

#include "rtl/ustring.h"
#include "rtl/variant.h"
#include "zud/collations.h"
#include "zud/zud_command_context.h"
#include "zud/zud_data_types.h"

namespace jvo {

class TBlob;

// User types the writers know (the width of INTN and the kind of FLTN and
// DATETIMN).
constexpr uint32_t kUserTypeTinyInt = 5;
constexpr uint32_t kUserTypeSmallInt = 6;
constexpr uint32_t kUserTypeInt = 7;
constexpr uint32_t kUserTypeBigInt = 42;
constexpr uint32_t kUserTypeWord = 44;
constexpr uint32_t kUserTypeLongWord = 53;
constexpr uint32_t kUserTypeUInt64 = 46;
constexpr uint32_t kUserTypeSmallDateTime = 22;
constexpr uint32_t kUserTypeReal = 23;
constexpr uint32_t kUserTypeBcd = 26;
// kUserTypeTime: a time of day sent as DATETIME (before 7.3), on 1900-01-01.
constexpr uint32_t kUserTypeTime = 38;

// RPC parameter status flags.
constexpr uint8_t kParamByRef = 0x01;
constexpr uint8_t kParamDefault = 0x02;

// InitParamInfo: clears the record, then sets the length mode, type, user
// type and status (the built-in parameters of a request).
void InitParamInfo(TTDSParamInfo& Param, uint8_t LengthMode, uint8_t TdsFieldType, uint32_t UserType,
                   uint8_t Status);

// ResolveParamType: the parameter as it is declared and written: the user
// types that no SQL type of the same width holds are moved to one that does
// (see the header comment). Other parameters come back unchanged.
TTDSParamInfo ResolveParamType(const TTDSParamInfo& Param);

// WriteUserParams: the context's ParamRefs[First..Last] (Last cut to the
// list), each through WriteRpcParam with its value from OnGetParamValue.
// Skipped parameters, and result parameters unless SentAsBatch, are passed
// over; with Named a parameter goes as "@" + Name, otherwise unnamed.
// Status: output kinds 0x01 (0x03 unbound); input kinds 0x00, and unbound
// 0x02 with type NULLTYPE and no value. ParamRefs is not changed.
void WriteUserParams(TTDSCommandContext& Context, bool Named, int32_t First, int32_t Last);

// WriteParamDeclarations: the declaration text of ParamRefs (same pass-over
// rule), written as one unnamed NTEXT parameter; LeadingParamCount grows by
// one.
void WriteParamDeclarations(TTDSCommandContext& Context);
// ParamDeclarationText: that text without writing it.
String ParamDeclarationText(TTDSCommandContext& Context);

// PassedOver: the parameter is not written into the request: skipped, or
// the return value of a procedure called by RPC (the server gives it as
// the return status, not as a parameter).
bool PassedOver(const TTDSCommandContext& Context, const TTDSParamInfo& P);
// ParamRefAtOrdinal: the index in Context.ParamRefs of the parameter the
// request sent at Ordinal (from 0, the request's own leading parameters
// first, those passed over not counted), as the server numbers a returned
// value; -1 when the request sent none there.
int32_t ParamRefAtOrdinal(const TTDSCommandContext& Context, uint32_t Ordinal);

// GetParamDeclaration: "INT", "NVARCHAR(MAX) OUTPUT", ... of one parameter
// and its value. Raises "GetParamDeclaration: Unknown UserType %d" and
// "Unknown TdsFieldType %.2X".
String GetParamDeclaration(TTDSCommandContext& Context, const TTDSParamInfo& Param, const Variant& Value);

// WriteRpcParam: one RPC parameter: name, status, type information, value.
// Raises "Unknown lengthType %d" for a fixed-length type. With
// ValueOutlivesSend (the value stays unchanged until the request has been
// sent) a long binary value is referred to by the message rather than copied
// into it (TTDSPacketWriter::WritePLPReferred).
void WriteRpcParam(TTDSCommandContext& Context, const TTDSParamInfo& Param, const Variant& Value,
                   bool ValueOutlivesSend = false);

// GetVarlenSize: the maximum-length byte of a 1-byte-length type.
uint8_t GetVarlenSize(uint8_t TdsFieldType, const TTDSTypeDesc& Row, const TTDSParamInfo& Param);
// GetTextParamSize: the maximum size of a TEXT, NTEXT or IMAGE parameter.
uint32_t GetTextParamSize(const TTDSTypeDesc& Row, const Variant& Value);

// The value writers (also used for the rows of table-valued parameters).
// WriteByteLengthValue writes no length byte for DATE, TIME, DATETIME2 and
// DATETIMEOFFSET values; that byte is the caller's.
void WriteByteLengthValue(TTDSCommandContext& Context, uint8_t TdsFieldType, uint32_t UserType, int32_t Scale,
                          const Variant& Value);
void WriteUShortLengthValue(TTDSCommandContext& Context, uint8_t TdsFieldType, bool AsPLP, const Variant& Value,
                            bool ValueOutlivesSend = false);
void WriteLongLengthValue(TTDSCommandContext& Context, uint8_t TdsFieldType, bool WithMaximum,
                          const Variant& Value);
void WriteUShortCharValue(TTDSCommandContext& Context, const Variant& Value, bool Unicode, bool AsPLP);
void WriteLongCharValue(TTDSCommandContext& Context, const Variant& Value, bool Unicode);
// AddVariantParam: a sql_variant value (with WithMaximum its 4-byte maximum
// length first).
void AddVariantParam(TTDSCommandContext& Context, bool WithMaximum, const Variant& Value);

// ParamCollation: the collation a character value of the type is labelled
// with: the collation of the session's database (the link's server
// collation, from the last collation ENVCHANGE), or the client collation
// when the link has none (no link, or a server that sent no collation).
TTDSCollation ParamCollation(TTDSCommandContext& Context, const TTDSTypeDesc& Row);
// EncodeAnsiText: UTF-8 text in the code page of the collation (UTF-8
// itself for a _UTF8 collation); for a collation without a code page ASCII
// as it is, other text raises NoCodePageMessage.
TBytes EncodeAnsiText(const std::string& Text, const TTDSCollation& Collation);

// EncodeText: UTF-8 Text in the encoding E in one pass (as E->GetBytes
// gives it), and in Holds whether E holds the text (the bytes read back
// are the text): ASCII and UTF-8 as they are, a code page's text through
// Utf8ToCodePage. StopAtLoss: the bytes may stop at the first character
// that E lacks (Holds False).
TBytes EncodeText(const Encoding* E, const std::string& Text, bool& Holds, bool StopAtLoss = false);
// EncodedText: the 8-bit text of the string value V (dereferenced, no
// blob) in the code page of Collation, kept in Context.EncodedTexts for the
// request being built: the type check, the declaration's size and the
// write take the same bytes, made once. A kept entry counts only for the
// same text and encoding. HoldsOnly: only Holds is asked for, and the
// encoding may stop at the first character the code page lacks (the entry
// is then Partial, and a later call without HoldsOnly encodes it whole).
const TTDSCommandContext::TEncodedText& EncodedText(TTDSCommandContext& Context, const Variant& V,
                                                    const TTDSCollation& Collation, bool HoldsOnly = false);
// WideText: the UTF-16 text of the string value V (dereferenced), for an
// 8-bit text (varString) converted once a request and kept in
// Context.EncodedTexts as EncodedText keeps its bytes; any other value's
// AsString (in Scratch, which the result may refer to).
const String& WideText(TTDSCommandContext& Context, const Variant& V, String& Scratch);
// TextBytesInCodePage: the bytes an 8-bit string value takes in the code
// page of the session's database (EncodedText); -1 for any other value (a
// blob, bytes, Null, a number).
int64_t TextBytesInCodePage(TTDSCommandContext& Context, const Variant& Value);

// ValueAsBlob: the TBlob a Variant carries, or nil.
TBlob* ValueAsBlob(const Variant& Value);

// CodePageHoldsText: True when the UTF-8 Text encoded in the code page of
// the collation decodes to the same text (every character has a code there);
// ASCII text and a _UTF8 collation always hold; a collation without a
// code page holds ASCII alone.
bool CodePageHoldsText(const std::string& Text, const TTDSCollation& Collation);

// TypeForText: the type an 8-bit character value of TdsFieldType is sent as:
// TDS_NVARCHARTYPE for a TDS_BIGVARCHRTYPE, TDS_NTEXTTYPE for a TDS_TEXTTYPE
// whose text (an 8-bit or wide string, or a blob's text) the code page of
// ParamCollation cannot hold; every other type and value keeps its type.
uint8_t TypeForText(TTDSCommandContext& Context, uint8_t TdsFieldType, const Variant& Value);

// DateTimeToZudDateTime: days from 1900-01-01 and 1/300 s ticks of a
// date-time (DATETIME): a time stamp's own nanoseconds (a TDateTime's
// milliseconds) rounded once, half up, to the tick; a time that rounds to
// 24:00 is midnight of the next day. A value outside 1753-01-01..9999-12-31
// (after the rounding) raises ERangeError.
void DateTimeToZudDateTime(const Variant& Value, int32_t& Days, int32_t& Ticks);

}  // namespace jvo
