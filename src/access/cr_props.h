// Property ids of the data-access layer and the helpers every SetProp/GetProp
// shares.
//
// One numbering serves connections, commands, record sets, transactions and
// loaders: an id means the same thing wherever it is accepted. Each class
// handles its own ids and passes the rest to its base; the base of a family
// rejects an id it does not accept with an assertion failure whose message is
// the id in decimal (unit "Common\Source\CRAccess"), and stores nothing.
// Values travel as Variants: flags as Booleans, counts as 32-bit integers,
// names as strings, enumerations as their ordinal. A value that does not
// convert raises the runtime's Variant conversion error before anything is
// stored. The SQL Server classes own the ids 1000 and above.
#pragma once

#include <cstdint>

#include "rtl/ustring.h"
#include "rtl/variant.h"
#include "rtl/variant_payload.h"

namespace jvo {

constexpr int32_t prUsername = 1;
constexpr int32_t prPassword = 2;
constexpr int32_t prServer = 3;
constexpr int32_t prConnectionTimeout = 4;
constexpr int32_t prAutoCommit = 5;
constexpr int32_t prScanParams = 7;
constexpr int32_t prRowsProcessed = 9;
constexpr int32_t prUniDirectional = 10;
constexpr int32_t prFetchRows = 11;
constexpr int32_t prFetchAll = 12;
constexpr int32_t prLongStrings = 14;
constexpr int32_t prFlatBuffers = 15;
constexpr int32_t prConvertEOL = 16;
constexpr int32_t prIndexFieldNames = 17;
constexpr int32_t prDisconnectedMode = 19;
constexpr int32_t prDisableParamScan = 20;
constexpr int32_t prQuoteNames = 21;
constexpr int32_t prIsolationLevel = 22;
constexpr int32_t prTransactionReadOnly = 23;
constexpr int32_t prDatabase = 24;
constexpr int32_t prPort = 25;
constexpr int32_t prMaxStringSize = 26;
constexpr int32_t prEnableBCD = 27;
constexpr int32_t prEnableFMTBCD = 28;
constexpr int32_t prCanReadParams = 29;
constexpr int32_t prReadOnly = 30;
constexpr int32_t prIsStoredProc = 31;
constexpr int32_t prIsSelectParams = 32;
constexpr int32_t prLockFetchAll = 33;
constexpr int32_t prDefaultSortType = 34;
constexpr int32_t prLastInsertId = 35;
constexpr int32_t prExtendedFieldsInfo = 37;
constexpr int32_t prDefaultValues = 38;
constexpr int32_t prFieldOrigins = 39;
constexpr int32_t prUseDescribeParams = 40;
constexpr int32_t prRecordSetIgnored41 = 41;
constexpr int32_t prSSLEnabled = 60;
constexpr int32_t prSSLCA = 61;
constexpr int32_t prSSLCert = 62;
constexpr int32_t prSSLKey = 63;
constexpr int32_t prSSLCipher = 64;
constexpr int32_t prSSLIgnoreServerCertificateValidity = 65;
constexpr int32_t prSSLIgnoreServerCertificateConstraints = 66;
constexpr int32_t prSSLTrustServerCertificate = 67;
constexpr int32_t prSSLIgnoreServerCertificateInsecurity = 68;
constexpr int32_t prFullRefresh = 81;
constexpr int32_t prSetFieldsReadOnly = 82;
constexpr int32_t prKeyFields = 83;
constexpr int32_t prUpdatingTable = 84;
constexpr int32_t prParamsProcessed = 88;
constexpr int32_t prCommandTimeout = 89;
constexpr int32_t prNonBlocking = 92;
constexpr int32_t prBatchIters = 93;
constexpr int32_t prBatchOffset = 94;
constexpr int32_t prUseBlankValues = 95;

enum TCRIsolationLevel : uint8_t {
  ilReadCommitted = 0,
  ilReadUnCommitted = 1,
  ilRepeatableRead = 2,
  ilIsolated = 3,
  ilSnapshot = 4,
  ilCustom = 5
};

enum TFieldOrigins : uint8_t { foNone = 0, foField = 1, foTableAndField = 2, foTableAliasAndField = 3 };

// The source unit named by the layer's assertion failures.
inline constexpr const char16_t* kCRAccessUnit = u"Common\\Source\\CRAccess";

// RaisePropError: the rejection of an id: EAssertionFailed whose message is
// the id in decimal.
[[noreturn]] void RaisePropError(int32_t prop);

// RaiseAbstractError: the failure of an operation a class did not override.
[[noreturn]] void RaiseAbstractError();

// Messages shared by several classes of the layer.
inline constexpr const char16_t* SOperationNotSupported = u"Operation is not supported by the database";
inline constexpr const char16_t* SMustBeOverrided = u"Must be overrided";

}  // namespace jvo
