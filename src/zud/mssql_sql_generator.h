// TCustomMSSQLGenerator: the SQL Server statements of a connection (SET
// QUOTED_IDENTIFIER, LOCK_TIMEOUT, TRANSACTION ISOLATION LEVEL) and the
// Transact-SQL forms of the record-set statements: identity retrieval after
// INSERT, INSERT ... DEFAULT VALUES, re-reading the row after INSERT and
// UPDATE into input-output parameters (DML refresh), row-version
// conditions, lock statements with table hints, TRUNCATE TABLE, the
// record-count query, the quick-refresh timestamp condition and the
// FILESTREAM context query.
//
// Every name the generator writes is quoted with [ ] (a ] inside doubled),
// whatever the command's QuoteNames setting, through the Transact-SQL name
// rules (TMSSQLInfo) unless the command brings its own SQL Server info.
//
// What the generator needs of its surroundings (server version, provider,
// cursor type, timestamp column, stored-procedure command) is read from
// Env, which the owner fills; the defaults are a current server over the
// direct provider with a default result set and no timestamp column.
#pragma once

#include <cstdint>

#include "access/cr_props.h"
#include "access/sql_generator.h"

namespace jvo {

enum TMSLastIdentityValueFunction : uint8_t { vfScopeIdentity, vfIdentCurrent, vfIdentity };
enum TMSLockTypeI : uint8_t { iltUpdate, iltExclusive };
enum TMSLockObjectI : uint8_t { iloRow, iloTable };

inline constexpr const char16_t* kMSSQLGeneratorUnit = u"SqlServer\\Source\\MSSQLGenerator";

class TCustomMSSQLGenerator : public TDASQLGenerator {
  JVO_CLASS_META(TCustomMSSQLGenerator, TDASQLGenerator, TSQLGeneratorMeta<TCustomMSSQLGenerator>)
 public:
  // The values read from the connection and the record set.
  struct TEnv {
    int32_t ServerMajorVersion = 16;
    bool CompactProvider = false;  // provider prCompact
    // The cursor type lets a row be read again directly (default result
    // set or base table).
    bool RowReadDirectly = true;
    // The record set's timestamp (rowversion) column and the largest value
    // read from it so far.
    TFieldDesc* TimestampField = nullptr;
    uint64_t MaxTimestamp = 0;
    // The command calls a stored procedure.
    bool StoredProcCommand = false;
  };

  explicit TCustomMSSQLGenerator(const TSQLGeneratorServiceClass* serviceClass);

  // Class functions: the SET statements of a connection.
  static String GenerateQuotedIdentifierSQL(bool Value);
  static String GenerateLockTimeoutSQL(int32_t Value);
  // Exception "Unsupported transaction isolation level" for ilCustom.
  static String GenerateIsolationLevelSQL(TCRIsolationLevel Value);

  String GenerateRecCountSQL(bool useBaseSQL) override;
  String GenerateEmptyTableSQL(const String& tableName) override;
  void Clear() override;
  void AddFieldToCondition(TDAParamsInfo* paramsInfo, WideStringBuilder* sb, TFieldDesc* fieldDesc,
                           _TStatementType statementType, int32_t index) override;
  void GenerateInsertSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields, bool modifiedFieldsOnly,
                         int32_t index) override;
  void GenerateUpdateSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields, bool modifiedFieldsOnly,
                         int32_t index) override;
  void GenerateLockSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields, int32_t index) override;
  // GenerateConditions: empties sb first (the builder the conditions go to:
  // FCondSB, or a separate one that keeps an UPDATE's own WHERE intact).
  void GenerateConditions(TDAParamsInfo* paramsInfo, WideStringBuilder* sb, _TStatementType statementType,
                          const TKeyAndDataFields& fields, int32_t index) override;
  void GenerateRefreshSQLSelectPart(const TKeyAndDataFields& fields) override;
  void GenerateRefreshSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields) override;
  String GenerateSelectFilestreamContextSQL(const String& FieldName, TDAParamsInfo* ParamsInfo);

  bool GetQuoteNames() override { return true; }
  TSQLInfo* GetSQLInfo() override;

  bool CountIsParam() const { return FCountIsParam; }
  bool UseParamType() const { return FUseParamType; }
  bool QueryIdentity() const { return FQueryIdentity; }
  void SetQueryIdentity(bool v) { FQueryIdentity = v; }
  void SetLastIdentityValueFunction(TMSLastIdentityValueFunction v) { FLastIdentityValueFunction = v; }
  void SetCheckRowVersion(bool v) { FCheckRowVersion = v; }
  void SetLockType(TMSLockTypeI v) { FLockType = v; }
  void SetLockObject(TMSLockObjectI v) { FLockObject = v; }

  // For the table the generator works on (normally set by GenerateSQL).
  void SetTableInfo(TCRTableInfo* table) { FTableInfo = table; }

  TEnv Env;

 protected:
  bool IsCompactServer() const { return Env.ServerMajorVersion == 3 || Env.ServerMajorVersion == 4; }
  // IdentityExpression: how the new identity value is read.
  String IdentityExpression();
  // AddTimestampCondition: "<timestamp column> > 0x<largest value>" into
  // sb; "Timestamp field required" without the column.
  void AddTimestampCondition(WideStringBuilder* sb);
  // AppendConditions: the conditions of statementType built apart and
  // appended to dest, with the positions of their parameters moved along.
  void AppendConditions(TDAParamsInfo* paramsInfo, WideStringBuilder* dest, _TStatementType statementType,
                        const TKeyAndDataFields& fields, int32_t index);
  // AddDMLRefreshFields: "<prefix><param> = <column>" for every writable
  // non-blob data field; false when there is none.
  bool AddDMLRefreshFields(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields, _TStatementType statementType,
                           int32_t index, const char16_t* firstPrefix);

  bool FQueryIdentity = true;
  TMSLastIdentityValueFunction FLastIdentityValueFunction = vfScopeIdentity;
  bool FCheckRowVersion = false;
  TMSLockTypeI FLockType = iltUpdate;
  TMSLockObjectI FLockObject = iloRow;
  bool FCountIsParam = false;
  bool FUseParamType = false;
};

}  // namespace jvo
