// A small SQLite-backed family of access classes, so that the base classes
// run real SQL: a connection (the server name is the database file), a
// transaction (BEGIN / COMMIT / ROLLBACK / SAVEPOINT), a command that binds
// its parameters in FParamsInfo order (and the owner's rows when it is a
// batch command) and a record set whose FetchBlock steps the statement into
// the block's items.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/cr_command.h"
#include "access/cr_loader.h"
#include "access/cr_connection.h"
#include "access/cr_record_set.h"
#include "access/cr_transaction.h"
#include "support/scratch.h"

namespace jvo::test {

// Trace: what the SQLite classes did, in order.
using TTrace = std::vector<std::string>;

class TSqliteConnection : public TCRConnection {
 public:
  TSqliteConnection() = default;
  ~TSqliteConnection() override;

  const TCRCommandClass* GetCommandClass() override;
  const TCRRecordSetClass* GetRecordSetClass() override;
  const TCRTransactionClass* GetTransactionClass() override;
  void Connect(const String& connectString) override;
  void Disconnect() override;
  void Ping() override {}
  void AssignConnect(TCRConnection*) override {}
  bool CheckIsValid() override { return Db != nullptr; }
  String GetServerVersion() override { return Utf8ToString(sqlite3_libversion()); }
  String GetServerVersionFull() override { return GetServerVersion(); }
  String GetClientVersion() override { return GetServerVersion(); }
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) override;

  // Exec: runs SQL text directly; raises on failure.
  void Exec(const std::string& sql);
  // Query: the rows of a query as text lines ("a|b|c", NULL as empty).
  std::vector<std::string> Query(const std::string& sql);

  sqlite3* Db = nullptr;
  int32_t Timeout = 15;
  int FailConnects = 0;  // connects that fail from now on
  TTrace* Trace = nullptr;
};

class TSqliteTransaction : public TCRTransaction {
  JVO_CLASS_META(TSqliteTransaction, TCRTransaction, TCRTransactionMeta<TSqliteTransaction>)
 public:
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  void Savepoint(const String& name) override;
  void RollbackToSavepoint(const String& name) override;
  TTrace Log;
  bool FailRollback = false;  // rollbacks raise (after undoing nothing)

 private:
  TSqliteConnection* Conn();
};

class TSqliteCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  TCRCommand* Create() const override;
  const TSQLParserClass* GetParserClass() const override { return TSQLParser::ClassInfo(); }
};

class TSqliteCommand : public TCRCommand {
  JVO_CLASS_META(TSqliteCommand, TCRCommand, TSqliteCommandClass)
 public:
  ~TSqliteCommand() override;
  // SetSQL: a new text drops the prepared statement of the old one.
  void SetSQL(const String& value) override;
  void Prepare() override;
  void Unprepare() override;
  bool GetPrepared() override { return Stmt != nullptr; }
  void Execute() override;
  void Close() override;
  TCursorState GetCursorState() override { return State; }
  void SetCursorState(TCursorState value) override { State = value; }
  String CreateProcCall(const String&, bool, bool) override { return String(); }

  // Step: moves to the next row; False at the end (the cursor is then
  // fetched).
  bool Step();

  sqlite3_stmt* Stmt = nullptr;
  bool HasRow = false;
  bool OwnPrepare = false;
  TCursorState State = csInactive;
  int64_t RowsAffected = 0;
  int Executions = 0;

 private:
  void BindRow(const TDAParamsInfo& infos, const TParamDescs& params, int row);
  void Finalize();
};

class TSqliteRecordSet : public TCRRecordSet {
  JVO_CLASS_META(TSqliteRecordSet, TCRRecordSet, TCRRecordSetMeta<TSqliteRecordSet>)
 public:
  TSqliteRecordSet();
  ~TSqliteRecordSet() override;
  void CreateCommand() override;
  void CreateFieldDescs() override;
  void FetchBlock(TBlockHeader* block, bool fetchBack, int& rowsObtained) override;
  void FetchEnd(bool fetchBack) override;
  int InternalCompareFieldValue(void* valuePtr, uint16_t valueType, void* fieldBuf, uint16_t fieldType,
                                int fieldLength, bool hasParent, bool isFixed, TCompareOptions options) override;

  // DBKeyList: the primary key columns of a table, ';' between them.
  String DBKeyList(const String& tableName, const String& indexName);
  TSqliteCommand* Cmd() { return static_cast<TSqliteCommand*>(GetCommand()); }
  // Row text of a record buffer ("a|b|c", NULL as empty).
  std::string RowText(void* recBuf);
  // All rows from the start, as the reader sees them.
  std::vector<std::string> ReadAll();

  int FetchEnds = 0;
  int FailAtBlock = -1;  // FetchBlock raises at this block number (from 0)
  // FetchBlock raises part way through this row (from 0, over all blocks),
  // after its first heap text value (else its last field) was put.
  int FailAtRow = -1;
  int Rows = 0;
  bool HeapText = false;  // text columns as heap strings (set before Open)
  int Blocks = 0;
  size_t MaxChainBlocks = 0;  // largest number of chained blocks seen
};

class TSqliteLoader : public TCRSimpleLoader {
 public:
  void CreateCommand() override { FCommand = new TSqliteCommand(); }
};

// A scratch database file, removed with its folder at destruction.
struct TempDb {
  TScratchDir Dir{"jvo-access"};
  std::string Path = Dir.Path("test.db");
};

// BindVariant: binds the value to the 1-based parameter: Null and Empty as
// NULL, integer kinds and Boolean as integers, Single and Double as reals,
// any other kind as its text. A refused bind raises.
void BindVariant(sqlite3_stmt* stmt, int index, const Variant& value);

// OpenConnection: a connected SQLite connection on the file.
TSqliteConnection* OpenConnection(const std::string& path);

}  // namespace jvo::test
