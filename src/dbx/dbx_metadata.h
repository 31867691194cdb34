// TCRSQLMetaData: the metadata command handle of a connection. The
// framework sends short commands ("GetTables dbo.orders View", ...) that the
// exports parse and turn into the catalogue operations below; the answers
// are cursors. The catalogue queries belong to the connection's own
// metadata class; this base keeps the command text, the catalogue, schema
// and package names of the last command (upper case), the lexer that reads
// the command's arguments, and an in-memory cursor for the answers it
// builds itself (the database description).
//
// Names and patterns are zero-terminated UTF-16 texts; a null pointer is an
// empty text. A cursor handed out stays owned by this object and is valid
// until its next query.
//
// The connection is not owned. When it goes first it lets go of this
// object (Detach); later queries then fail with a message and closing the
// handle stays safe.
#pragma once

#include <cstdint>
#include <memory>

#include "dbx/dbx_cursor.h"
#include "dbx/dbx_object.h"

namespace jvo {

class TParser;

// Object kinds of getObjectList.
constexpr int32_t eObjTypeDatabase = 0, eObjTypeDataType = 1, eObjTypeTable = 2, eObjTypeView = 3,
                  eObjTypeSynonym = 4, eObjTypeProcedure = 5, eObjTypeUser = 6, eObjTypeRole = 7, eObjTypeUDT = 8,
                  eObjTypePackage = 9;
// Type mask bits of getTables.
constexpr uint32_t eSQLTable = 1, eSQLView = 2, eSQLSystemTable = 4, eSQLSynonym = 8;
// Option codes.
constexpr int32_t eMetaCatalogName = 0, eMetaSchemaName = 1, eMetaSupportsTransaction = 5,
                  eMetaObjectQuoteChar = 11, eMetaSupportsTransactions = 15, eMetaPackageName = 16;

class TCRSQLMetaData : public TCRSQLObject {
 public:
  explicit TCRSQLMetaData(TCRSQLConnection* connection);
  ~TCRSQLMetaData() override;

  virtual TParser* CreateParser() = 0;
  virtual bool SupportsNestedTransactions() { return false; }
  // SetOption: the catalogue, schema or package name (ASCII letters upper
  // cased; null or empty gives an empty name); other codes are ignored.
  virtual uint16_t SetOption(int32_t code, const char16_t* text);
  // GetOption: Capacity counts UTF-16 units. Names: 14 when the name and
  // its terminator do not fit (nothing written), else copied (Length not
  // written). eMetaObjectQuoteChar: the quote character or a blank, Length
  // 4. Other codes: nothing.
  virtual uint16_t GetOption(int32_t code, void* buffer, int32_t capacity, int16_t* length);
  virtual uint16_t getObjectList(int32_t objectType, TMemSQLCursor** cursor) = 0;
  virtual uint16_t getTables(const char16_t* name, uint32_t typeMask, TMemSQLCursor** cursor) = 0;
  virtual uint16_t getProcedures(const char16_t* name, uint32_t procType, TMemSQLCursor** cursor) = 0;
  virtual uint16_t getColumns(const char16_t* table, const char16_t* column, uint32_t columnType,
                              TMemSQLCursor** cursor) = 0;
  virtual uint16_t getProcedureParams(const char16_t* procedure, const char16_t* param, TMemSQLCursor** cursor) = 0;
  virtual uint16_t getIndices(const char16_t* table, uint32_t indexType, TMemSQLCursor** cursor) = 0;
  virtual uint16_t getErrorMessage(char16_t* buffer) = 0;
  virtual uint16_t getErrorMessageLen(int16_t* length) = 0;

  const String& GetCommandText() const { return FCommandText; }
  void SetCommandText(const String& text) { FCommandText = text; }
  // GetMetaDataParser: the argument lexer (created on first use), blanks
  // skipped, letter case kept.
  TParser* GetMetaDataParser();
  // GetDatabaseInfo: one row: QuoteChar, ProcedureQuoteChar, MaxCommands,
  // SupportsTransactions, SupportsNestedTransactions, SupportsRowSetSize.
  uint16_t GetDatabaseInfo(TMemSQLCursor** cursor);
  // AddMetaField: a field of the in-memory cursor (Length used when > 0).
  void AddMetaField(const String& name, uint16_t dataType, int32_t length = 0);
  // Detach: the connection is going; this object no longer reaches it.
  virtual void Detach() { FSQLConnection = nullptr; }
  // EndReaders: the answer of the last command ends (the object runs
  // another): the reader handle given out for it leads nowhere from now
  // on, and the next answer's reader gets a handle of its own, though the
  // same cursor object reads it.
  virtual void EndReaders() {
    if (FMemCursor) FMemCursor->DropHandle();
  }

  TCRSQLConnection* FSQLConnection;
  std::unique_ptr<TParser> FParser;
  String FCommandText;
  std::unique_ptr<TMemSQLCursor> FMemCursor;
  String FSchemaName;
  String FCatalogName;
  String FPackageName;
  // The schema and catalogue parts of the running command as written
  // (empty: not given); the catalogue queries keep to them.
  String FScopeSchema;
  String FScopeCatalog;
};

// RunMetaDataCommand: the metadata command Text ("GetTables dbo.orders",
// "GetColumns dbo.orders.%", ...) run on Meta; Reader receives the answer's
// cursor (nil when there is none). An unknown command word gives 5. The
// name after the word is [[catalogue.]schema.]object[.column] (column or
// parameter for GetColumns and GetProcedureParameters; one part alone is
// the object; a GetTables name that is a plain type word, alone, is the
// first type word, the name being optional). A part is written as it is
// (a LIKE pattern where the operation matches by pattern; % alone is every
// name) or quoted in [ ] or " " (a name matched as written; ]] and "" stand
// for the quote). A command that cannot be read (a quote not closed, more
// than four name parts or four trailing words, a GetTables type word other
// than Table, View, SystemTable and Synonym) raises EDBXError with status 9.
uint16_t RunMetaDataCommand(TCRSQLMetaData* meta, const String& text, TMemSQLCursor** reader);

// UpperCaseAscii: the letters a to z made upper case, nothing else changed.
String UpperCaseAscii(StringView text);

}  // namespace jvo
