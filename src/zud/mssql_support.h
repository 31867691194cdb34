// SQL Server support routines the ZUD command, record set and parameter
// writers share: the value object of a table-valued parameter, the batch SQL
// of array DML, the provider-name parsers of the connection string, and the
// OLE DB type and parameter-direction maps of the describing procedures.
//
// Batches: one multi-row INSERT holds at most 1,000 row values and a request
// at most 2,100 parameters (the server's limits). GetBatchSQL splits a
// longer INSERT into several statements of at most 1,000 row values each
// and refuses a batch whose parameters exceed 2,100. The VALUES list that is
// repeated is found by matching parentheses (string literals, quoted names
// and comments skipped), so "VALUES (:a, f(:b))" repeats the whole list.
#pragma once

#include <cstdint>
#include <vector>

#include "access/cr_command.h"
#include "access/param_desc.h"
#include "memdata/shared_object.h"
#include "rtl/ustring.h"
#include "zud/mssql_command_base.h"
#include "zud/mssql_connection.h"

namespace jvo {

// The server's limits on one batch.
constexpr int32_t kMaxInsertRowValues = 1000;
constexpr int32_t kMaxRequestParams = 2100;

// TMSSQLTableObject: the value of a table-valued parameter: the table type's
// name and the record set that holds the rows to send (not owned).
class TMSSQLTableObject : public TSharedObject {
  JVO_CLASS(TMSSQLTableObject, TSharedObject)
 public:
  // GetIsNull: True unless a record set is set and open.
  bool GetIsNull() const;
  void SetData(TSqlRecordSet* recordSet) { FRecordSet = recordSet; }

  String FTableTypeName;
  TSqlRecordSet* FRecordSet = nullptr;
};

class TMSSQLCommandHelper {
 public:
  // GetBatchSQL: the statement for iters rows, parameter markers replaced by
  // "?" (see the header comment): INSERT with parameters as multi-row
  // VALUES lists, INSERT without parameters, UPDATE and DELETE repeated
  // once per row, each ending with ";"; any other type an empty text.
  // Raises when the markers' positions do not lie in the text or the batch
  // would carry more than 2,100 parameters.
  static String GetBatchSQL(const String& sql, TParsedSQLType parsedType, TDAParamsInfo& paramsInfo,
                            int32_t iters);
};

// Provider names (ASCII case ignored).
TMSProvider ProviderFromName(const String& name);
TCompactVersion CompactVersionFromName(const String& name);
TNativeClientVersion NativeClientVersionFromName(const String& name, TNativeClientVersion current);
// IsCompactServerVersion: the major versions of the Compact edition (3, 4).
bool IsCompactServerVersion(int32_t majorVersion);

// OLE DB type codes the map knows.
constexpr uint16_t DBTYPE_I2 = 2;
constexpr uint16_t DBTYPE_I4 = 3;
constexpr uint16_t DBTYPE_R4 = 4;
constexpr uint16_t DBTYPE_R8 = 5;
constexpr uint16_t DBTYPE_CY = 6;
constexpr uint16_t DBTYPE_DATE = 7;
constexpr uint16_t DBTYPE_BOOL = 11;
constexpr uint16_t DBTYPE_VARIANT = 12;
constexpr uint16_t DBTYPE_UI1 = 17;
constexpr uint16_t DBTYPE_UI2 = 18;
constexpr uint16_t DBTYPE_UI4 = 19;
constexpr uint16_t DBTYPE_I8 = 20;
constexpr uint16_t DBTYPE_UI8 = 21;
constexpr uint16_t DBTYPE_GUID = 72;
constexpr uint16_t DBTYPE_BYTES = 128;
constexpr uint16_t DBTYPE_STR = 129;
constexpr uint16_t DBTYPE_WSTR = 130;
constexpr uint16_t DBTYPE_NUMERIC = 131;
constexpr uint16_t DBTYPE_UDT = 132;
constexpr uint16_t DBTYPE_DBDATE = 133;
constexpr uint16_t DBTYPE_DBTIMESTAMP = 135;
constexpr uint16_t DBTYPE_XML = 141;
constexpr uint16_t DBTYPE_TABLE = 143;
constexpr uint16_t DBTYPE_DBTIME2 = 145;
constexpr uint16_t DBTYPE_DBTIMESTAMPOFFSET = 146;

// ConvertOLEDBTypeToInternalType: the record store's data type of an OLE DB
// type; False (dataType untouched) for a type the map does not hold.
bool ConvertOLEDBTypeToInternalType(uint16_t oledbType, bool isLong, bool isFixed, bool enableBCD,
                                    bool enableFMTBCD, int32_t bcdPrecision, int32_t bcdScale, int32_t precision,
                                    int32_t scale, bool useUnicode, bool wideMemos, TMSProvider provider,
                                    uint16_t& dataType);

// ParamDirectionFromOLEDB: 1 input, 2 input-output, 4 result; other values
// fail the consistency check "Invalid value %d".
TParamDirection ParamDirectionFromOLEDB(int32_t paramType);

// AddParamListText: for each name "@name" to atList and ":name" to
// colonList, each list separated by ", ".
void AddParamListText(const std::vector<String>& names, String& atList, String& colonList);

// GetTargetTableName: the table an INSERT INTO, UPDATE or the first FROM of
// the statement names, as written (all its dotted parts, quotes kept);
// empty when the word is followed by something other than a name or when
// there is none.
String GetTargetTableName(const String& sql);

}  // namespace jvo
