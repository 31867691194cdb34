// TSQLServerSQLMetaData: the catalogue answers of a SQL Server connection
// (databases, data types, tables, views, procedures, users, columns,
// procedure parameters, indexes). Each one is a fixed query over the
// server's system tables, run on a cursor of its own; before the cursor is
// handed back every row is numbered (RECNO from 1) and the type columns of
// column and parameter lists are rewritten from server type ids to the
// framework's type codes.
//
// Names and patterns from the caller never become SQL: each goes as an
// nvarchar parameter of the query (sent with sp_executesql), and a catalog
// named in the command, whose sp_executesql runs the query, is enclosed in
// [ ] with every ] doubled. Names are compared and listed as Unicode
// (nvarchar parameters, NVARCHAR(128) columns),
// so names outside the server's 8-bit code page are found and come back
// whole. The SCHEMA_NAME column names the same thing the schema filter
// compares: the schema from SQL Server 2005 on, the owner before.
#pragma once

#include <memory>
#include <vector>

#include "dbx/dbx_metadata.h"
#include "dbx/sqlserver_connection.h"

namespace jvo {

class TSQLServerSQLCursor;

// ServerTypeToOLEDBType: the OLE DB type of a server type id (the xtype
// columns); an unknown id is the assertion failure "Unknown server datatype".
uint16_t ServerTypeToOLEDBType(int32_t serverType);

// QuoteLiteralText: Text with every ' doubled (for use between quotes).
String QuoteLiteralText(const String& text);
// UnicodeLiteral: Text as a Unicode literal, N'...' with every ' doubled.
String UnicodeLiteral(const String& text);
// QuoteIdentifierText: Text as one bracketed identifier, ] doubled; a name
// already in [ ] or " " is unquoted first.
String QuoteIdentifierText(const String& text);

class TSQLServerSQLMetaData : public TCRSQLMetaData {
 public:
  explicit TSQLServerSQLMetaData(TSQLServerSQLConnection* connection);
  ~TSQLServerSQLMetaData() override;

  TParser* CreateParser() override;
  uint16_t GetOption(int32_t code, void* buffer, int32_t capacity, int16_t* length) override;
  uint16_t getObjectList(int32_t objectType, TMemSQLCursor** cursor) override;
  uint16_t getTables(const char16_t* name, uint32_t typeMask, TMemSQLCursor** cursor) override;
  uint16_t getProcedures(const char16_t* name, uint32_t procType, TMemSQLCursor** cursor) override;
  uint16_t getColumns(const char16_t* table, const char16_t* column, uint32_t columnType,
                      TMemSQLCursor** cursor) override;
  uint16_t getProcedureParams(const char16_t* procedure, const char16_t* param, TMemSQLCursor** cursor) override;
  uint16_t getIndices(const char16_t* table, uint32_t indexType, TMemSQLCursor** cursor) override;
  uint16_t getErrorMessage(char16_t* buffer) override;
  uint16_t getErrorMessageLen(int16_t* length) override;
  void Detach() override;
  void EndReaders() override {
    TCRSQLMetaData::EndReaders();
    if (FSQLCursor) FSQLCursor->DropHandle();
  }

  // The handle's error text is the cursor's (the last failed query).
  const String& GetErrorText() const override;
  void SetErrorText(const String& message) override;
  const TServerError& GetServerError() const override;
  void SetServerError(const TServerError& error) override;

  TSQLServerSQLConnection* Connection() const { return static_cast<TSQLServerSQLConnection*>(FSQLConnection); }
  TSQLServerSQLCursor* Cursor() const { return FSQLCursor.get(); }

  std::unique_ptr<TSQLServerSQLCursor> FSQLCursor;

 private:
  // OpenMetaDataQuery: runs a catalogue query built with Param marks, each
  // value bound as an nvarchar parameter; with a catalog (the running
  // command's catalogue part by default) the query runs in that database
  // through its sp_executesql.
  uint16_t OpenMetaDataQuery(const String& sql, TMemSQLCursor** cursor);
  uint16_t OpenMetaDataQuery(const String& sql, TMemSQLCursor** cursor, const String& catalog);
  // Param: the mark of a value in a query being built (never the value's
  // text: OpenMetaDataQuery binds it).
  String Param(const String& value);
  void PrepareMetaDataRows();
  uint16_t OpenProcedureParamsQuery(const String& catalog, const String& name, const String& param,
                                    TMemSQLCursor** cursor);
  bool IsCloud();
  // SchemaOf: the schema name of the catalogue tables' uid column Uid.
  String SchemaOf(const char16_t* uid);
  // OwnerColumns: a catalogue text with its user_name(uid) and
  // user_name(o.uid) columns as SchemaOf gives them (the texts are
  // written with the owner function of servers before 2005).
  String OwnerColumns(const char16_t* text);
  // ScopeFilter: "Catalog = <value> AND Schema = <value> AND " for the
  // catalogue and schema parts of the running command (each only when
  // given; empty when neither is).
  String ScopeFilter(const String& catalog, const String& schema);
  int32_t ServerMajorVersion();

  int32_t FLastRows = 0;  // rows of the last query
  std::vector<String> FValues;  // the values Param marked for the next query
};

}  // namespace jvo
