// TSQLServerSQLCommand / TSQLServerSQLCursor: the command and cursor of SQL
// Server connections. The cursor owns a ZUD record set whose command runs
// the statement; the SQL Server classes add the record-set settings taken
// from the connection, decimal parameters sent as currency where that is
// exact, text output parameters of 8000 characters, stored-procedure calls,
// several result sets of one statement (getNextCursor), the command
// time-out, server-side parameter description, and the GUID and XML types.
#pragma once

#include "dbx/dbx_command.h"
#include "dbx/sqlserver_connection.h"
#include "zud/type_mapping.h"

namespace jvo {

class TTDSRecordSet;

class TSQLServerSQLCursor : public TCRSQLCursor {
 public:
  explicit TSQLServerSQLCursor(int32_t ideVer) : TCRSQLCursor(ideVer) {}
  ~TSQLServerSQLCursor() override;

  TData* CreateData(TCRConnection* connection) override;
  // GetFieldData / ValueSize: currency and BCD fields as BCD records when
  // BCD is on (no type of WritesWholeValue is read otherwise than by the
  // base class).
  using TCRSQLCursor::GetFieldData;
  void GetFieldData(TFieldDesc* field, void* buffer, int32_t* isNull) override;
  int32_t ValueSize(TFieldDesc* field) override;
  bool IsWideMemoType(uint16_t dataType) override { return dataType == dtWideMemo || dataType == dtXML; }
  uint16_t ToDataType(uint16_t fldType, uint16_t subType) override;
  using TMemSQLCursor::FromDataType;
  uint16_t FromDataType(uint16_t dataType, uint16_t& subType, int32_t length, int32_t scale) override;
  int32_t GetColPrecision(TFieldDesc* field) override;
  uint16_t getColumnName(int32_t column, char16_t* buffer, int64_t capacity) override;
  uint16_t getColumnLength(int32_t column, int32_t* length) override;
  uint16_t isNullable(int32_t column, int32_t* nullable) override;
  // The SQL Server command reads ? markers itself.
  bool NeedConvertParamMarkers() override { return false; }
  void SetSQL(const String& text) override;
  void BeforeExecute() override;
  // DropPendingResults: the rest of a response whose earlier results had no
  // rows (counts, errors) is read and dropped, so the link is free.
  void DropPendingResults();
  // EndResponse: the command's end (its close, its destruction): the whole
  // rest of its response goes, the results after an open reader's as well.
  void EndResponse();
  void EndBeforeFree() override;
  // close: the reader's close; its result's unread rows are passed over
  // and the results after it stay reachable (a failure while passing over
  // them is kept as the reader's message; the close goes on).
  uint16_t close() override;
  // PassedLastRow: the statement of the rows failed after them (SQL Server
  // sent the description, the rows it could make, then the error): the
  // failure is this call's, not the next result's, as when the error came
  // between two rows.
  void PassedLastRow() override;
  bool LinkFailed() override;
  bool HoldsResults() override;
  void LeaveSession() override;
  // ResultsCut: the link failed before the response was read to its end;
  // Text: the link's reason.
  bool ResultsCut(String& Text);
  uint16_t Execute(bool& noResult) override;
  uint16_t Prepare() override;

  TSQLServerSQLConnection* Connection() const { return static_cast<TSQLServerSQLConnection*>(FConnection); }
  TTDSRecordSet* TDSRecordSet() const;

  TRequiredFields FRequiredFields = rfNone;
  int32_t FBCDPrecision = 0;
  int32_t FBCDScale = 0;
  bool FDescribeParams = false;
};

class TSQLServerSQLCommand : public TCRSQLCommand {
 public:
  explicit TSQLServerSQLCommand(TSQLServerSQLConnection* connection) : TCRSQLCommand(connection) {}

  void Init() override;
  TCRSQLCursor* CreateCursor(TCRSQLConnection* connection) override;
  uint16_t SetParamValue(TParamDesc* param, uint16_t fldType, uint16_t subType, int32_t precision, int32_t scale,
                         int32_t length, const void* buffer) override;
  uint16_t SetOption(int32_t code, int32_t value) override;
  uint16_t setParameter(uint16_t number, uint16_t childPosition, uint8_t direction, uint16_t fldType,
                        uint16_t subType, int32_t precision, int32_t scale, int32_t length, const void* buffer,
                        int32_t isNull) override;
  uint16_t getNextCursor(TCRSQLCursor** cursor) override;
  // getRowsAffected: -1 when the server gave no count (SET, NOCOUNT ON).
  uint16_t getRowsAffected(int64_t* rows) override;
  uint16_t close() override;
  // ParamToString: BCD and FMTBCD values as text, byte values by their
  // count ("<Bytes:n>"), GUIDs as text, XML without a value; the rest as
  // every command traces them.
  void ParamToString(TParamDesc& param, String& typeName, String& valueText) override;

  TSQLServerSQLConnection* Connection() const { return static_cast<TSQLServerSQLConnection*>(FSQLConnection); }
  TSQLServerSQLCursor* Cursor() const { return static_cast<TSQLServerSQLCursor*>(FSQLCursor.get()); }
  // ServerMajorVersion: of the inner connection (0 when not connected).
  int32_t ServerMajorVersion() const;
};

}  // namespace jvo
