/*
 * Implements the data access classes on top of SQLite so that tests can drive them against a real
 * engine. The connection owns the database handle, a command compiles and runs one statement on
 * it, and the record set turns the columns into field descriptors and copies rows into blocks.
 * Execute already steps to the first row and leaves it pending in HasRow; FetchBlock copies the
 * pending row and then steps on. Counters, logs and failure switches along the way let a test
 * observe the calls or make a chosen one fail.
 */
#include "access/sqlite_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "access/cr_props.h"
#include "memdata/string_heap.h"

namespace jvo::test {

namespace {

// The message belongs to the last call on the handle, so this has to run before anything else uses
// the handle.
[[noreturn]] void RaiseSqlite(sqlite3* db) { throw Exception(Utf8ToString(std::string("SQLite: ") + sqlite3_errmsg(db))); }

}  // namespace

// Index counts from 1, as SQLite numbers its parameters. Booleans go in as integers, and every
// type without a case of its own is sent as text.
void BindVariant(sqlite3_stmt* stmt, int index, const Variant& value) {
  const Variant& d = value.Deref();
  int rc;
  switch (d.VType()) {
    case varEmpty:
    case varNull: rc = sqlite3_bind_null(stmt, index); break;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varBoolean: rc = sqlite3_bind_int64(stmt, index, d.AsInt64()); break;
    case varSingle:
    case varDouble: rc = sqlite3_bind_double(stmt, index, d.AsDouble()); break;
    default: {
      const String s = d.AsString();
      // The length is in bytes, two for each UTF-16 unit. SQLITE_TRANSIENT makes SQLite take its
      // own copy, which is needed because s is gone before the statement is stepped.
      rc = sqlite3_bind_text16(stmt, index, s.data(), static_cast<int>(s.size() * 2), SQLITE_TRANSIENT);
    }
  }
  if (rc != SQLITE_OK) RaiseSqlite(sqlite3_db_handle(stmt));
}

// ---- connection ----

TSqliteConnection::~TSqliteConnection() {
  // An exception leaving a destructor would end the program, so a failure while closing is
  // dropped.
  try {
    Disconnect();
  } catch (...) {
  }
}

const TCRCommandClass* TSqliteConnection::GetCommandClass() { return TSqliteCommand::ClassInfo(); }
const TCRRecordSetClass* TSqliteConnection::GetRecordSetClass() { return TSqliteRecordSet::ClassInfo(); }
const TCRTransactionClass* TSqliteConnection::GetTransactionClass() { return TSqliteTransaction::ClassInfo(); }

void TSqliteConnection::Connect(const String& connectString) {
  if (Trace) Trace->push_back("connect");
  // Counts down the attempts that are to fail: with 2, the first two calls throw before a database
  // is opened and the third one connects.
  if (FailConnects > 0) {
    --FailConnects;
    throw Exception("server refused the connection");
  }
  const std::string path = StringToUtf8(FServer);
  if (sqlite3_open_v2(path.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that must be closed. The message is copied first
    // because it belongs to that handle.
    std::string msg = sqlite3_errmsg(Db);
    sqlite3_close(Db);
    Db = nullptr;
    throw Exception(Utf8ToString(msg));
  }
  FConnected = true;
  TCRConnection::Connect(connectString);
}

void TSqliteConnection::Disconnect() {
  // The destructor also comes through here, so a trace list must outlive the connection and gets
  // one more line when the connection is destroyed.
  if (Trace) Trace->push_back("disconnect timeout=" + std::to_string(Timeout));
  if (Db != nullptr) {
    // Statements still open on the handle are finalised by sqlite3_close_v2
    // once they are finalised themselves.
    sqlite3_close_v2(Db);
    Db = nullptr;
  }
  FConnected = false;
}

bool TSqliteConnection::SetProp(int32_t prop, const Variant& value) {
  // The timeout is only stored and traced, so a test can see which value was in force at a given
  // moment; it is not passed on to SQLite.
  if (prop == prConnectionTimeout) {
    Timeout = value.AsInteger();
    if (Trace) Trace->push_back("timeout " + std::to_string(Timeout));
    return true;
  }
  return TCRConnection::SetProp(prop, value);
}

bool TSqliteConnection::GetProp(int32_t prop, Variant& value) {
  if (prop == prConnectionTimeout) {
    value = Timeout;
    return true;
  }
  return TCRConnection::GetProp(prop, value);
}

// Runs all statements in the text, one after another, and discards any rows.
void TSqliteConnection::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocates the error text, so it is copied and released before the throw.
    std::string msg = err != nullptr ? err : "error";
    sqlite3_free(err);
    throw Exception(Utf8ToString("SQLite: " + msg));
  }
}

// Returns one string per row with the columns joined by a bar. NULL adds nothing, so it looks the
// same as an empty text.
std::vector<std::string> TSqliteConnection::Query(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(Db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) RaiseSqlite(Db);
  std::vector<std::string> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) line += '|';
      const unsigned char* t = sqlite3_column_text(stmt, i);
      if (t != nullptr) line += reinterpret_cast<const char*>(t);
    }
    rows.push_back(line);
  }
  sqlite3_finalize(stmt);
  return rows;
}

// The caller owns the returned connection. The server property has to be set before Connect, which
// takes the file path from it.
TSqliteConnection* OpenConnection(const std::string& path) {
  auto* c = new TSqliteConnection();
  c->SetProp(prServer, Variant(Utf8ToString(path)));
  c->Connect(String());
  c->Exec("PRAGMA synchronous = OFF");  // scratch files: no need to wait for the disk
  return c;
}

// ---- transaction ----

TSqliteConnection* TSqliteTransaction::Conn() {
  // Works on the first connection of the list only, so one must have been added before any
  // transaction call.
  return static_cast<TSqliteConnection*>(FConnections.GetItems(0));
}

// Each transaction call writes its log entry before it acts, so an attempt that fails is recorded
// too. The active flag is set only after BEGIN has succeeded.
void TSqliteTransaction::StartTransaction() {
  Log.push_back("start");
  Conn()->Exec("BEGIN");
  FActive = true;
}

void TSqliteTransaction::Commit() {
  Log.push_back("commit");
  Conn()->Exec("COMMIT");
  // Reached only when COMMIT succeeded; after a failure the transaction still counts as active and
  // can be rolled back.
  FActive = false;
}

void TSqliteTransaction::Rollback() {
  Log.push_back("rollback");
  // The simulated failure comes before the flag changes, so the transaction remains active. Once
  // past this point it counts as ended, even if the ROLLBACK statement itself raises.
  if (FailRollback) throw Exception("rollback failed");
  FActive = false;
  Conn()->Exec("ROLLBACK");
}

void TSqliteTransaction::Savepoint(const String& name) {
  Log.push_back("savepoint");
  // The name goes into the statement unquoted, so it must be a plain identifier.
  Conn()->Exec("SAVEPOINT " + StringToUtf8(name));
}

void TSqliteTransaction::RollbackToSavepoint(const String& name) {
  Log.emplace_back("rollback to savepoint");  // built in place: moving the temporary makes GCC 12 at -O3 warn falsely
  if (FailRollback) throw Exception("rollback failed");
  Conn()->Exec("ROLLBACK TO SAVEPOINT " + StringToUtf8(name));
}

// ---- command ----

TCRCommand* TSqliteCommandClass::Create() const { return new TSqliteCommand(); }

TSqliteCommand::~TSqliteCommand() { Finalize(); }

// May be called repeatedly. A pending row exists only as long as its statement, so HasRow is
// cleared along with it.
void TSqliteCommand::Finalize() {
  if (Stmt != nullptr) sqlite3_finalize(Stmt);
  Stmt = nullptr;
  HasRow = false;
}

void TSqliteCommand::SetSQL(const String& value) {
  // The compiled statement belongs to the old text; dropping it makes the next Prepare compile the
  // new one.
  Finalize();
  TCRCommand::SetSQL(value);
}

void TSqliteCommand::Prepare() {
  // Keeps an existing statement, so Execute and CreateFieldDescs can both call this without
  // compiling twice.
  if (Stmt != nullptr) return;
  auto* conn = static_cast<TSqliteConnection*>(FConnection);
  const std::string sql = StringToUtf8(FSQL);
  // No pointer to the remaining text is requested, and SQLite compiles just the first statement of
  // the string.
  if (sqlite3_prepare_v2(conn->Db, sql.c_str(), -1, &Stmt, nullptr) != SQLITE_OK) {
    Stmt = nullptr;
    RaiseSqlite(conn->Db);
  }
  TCRCommand::Prepare();
}

void TSqliteCommand::Unprepare() {
  Finalize();
  TCRCommand::Unprepare();
}

// Gives up the pending row but keeps the compiled statement, so the command can be executed again
// without a new Prepare.
void TSqliteCommand::Close() { HasRow = false; }

void TSqliteCommand::BindRow(const TDAParamsInfo& infos, const TParamDescs& params, int row) {
  // Bindings survive a reset, so without this a parameter skipped below would keep its value from
  // the previous row.
  sqlite3_clear_bindings(Stmt);
  // Scanned text binds in marker order; text sent unscanned binds the
  // parameter list in its order.
  const int count = infos.Count() > 0 ? infos.Count() : params.Count();
  for (int i = 0; i < count; ++i) {
    // There is one entry per marker, so a parameter used twice in the text is bound at both
    // places. An entry without a parameter is left unbound, which SQLite treats as NULL.
    TParamDesc* p = infos.Count() > 0 ? infos.Items(i)->ParamRef : params.Items(i);
    if (p == nullptr) continue;
    BindVariant(Stmt, i + 1, p->GetItemValue(row));
  }
}

// Moves to the next row and returns whether there is one. Reaching the end marks the cursor as
// fetched; an error clears HasRow first and then raises.
bool TSqliteCommand::Step() {
  const int rc = sqlite3_step(Stmt);
  if (rc == SQLITE_ROW) {
    HasRow = true;
    return true;
  }
  HasRow = false;
  if (rc != SQLITE_DONE) RaiseSqlite(sqlite3_db_handle(Stmt));
  State = csFetched;
  return false;
}

void TSqliteCommand::Execute() {
  ++Executions;
  // Has to be noted before Prepare, which sets Stmt and would hide whether this call compiled the
  // statement.
  OwnPrepare = Stmt == nullptr;
  Prepare();
  sqlite3* db = sqlite3_db_handle(Stmt);
  sqlite3_reset(Stmt);
  // A batch command runs its owner's statement once per parameter row.
  TCRCommand* source = FBatchOwner != nullptr ? FBatchOwner : this;
  // With an offset of 10 and 5 iterations the loop binds parameter rows 10 to 14. A command
  // without a batch owner runs once, with row 0.
  const int first = FBatchOwner != nullptr ? FBatchOffset : 0;
  const int rows = FBatchOwner != nullptr ? FBatchIters : 1;
  RowsAffected = 0;
  for (int row = first; row < first + rows; ++row) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    sqlite3_reset(Stmt);
    BindRow(source->FParamsInfo, source->FParams, row);
    State = csExecuting;
    const int rc = sqlite3_step(Stmt);
    // A query stops at its first row, which stays current in the statement until FetchBlock copies
    // it.
    if (rc == SQLITE_ROW) {
      HasRow = true;
      FCommandType = ctCursor;
      State = csExecuted;
      return;
    }
    // The rows before the failing one remain counted in RowsAffected and FParamsProcessed, so the
    // position of the failure can be told.
    if (rc != SQLITE_DONE) {
      State = GetPrepared() ? csPrepared : csInactive;
      RaiseSqlite(db);
    }
    RowsAffected += sqlite3_changes(db);
    ++FParamsProcessed;
  }
  HasRow = false;
  // A query that found nothing still has result columns and stays a cursor, while a plain insert,
  // update or delete has none.
  FCommandType = sqlite3_column_count(Stmt) > 0 ? ctCursor : ctStatement;
  State = FCommandType == ctCursor ? csExecuted : csPrepared;
}

// ---- record set ----

TSqliteRecordSet::TSqliteRecordSet() { FFetchRows = 25; }

TSqliteRecordSet::~TSqliteRecordSet() {
  try {
    Close();
  } catch (...) {
  }
}

void TSqliteRecordSet::CreateCommand() { SetCommand(new TSqliteCommand()); }

// Describes the result columns from the compiled statement, which need not have been executed. The
// table list is filled before the loop because each column looks up its table there.
void TSqliteRecordSet::CreateFieldDescs() {
  TSqliteCommand* cmd = Cmd();
  if (cmd->Stmt == nullptr) cmd->Prepare();
  sqlite3_stmt* stmt = cmd->Stmt;
  TablesInfo()->Clear();
  cmd->GetSQLInfo()->ParseTablesInfo(cmd->SQL(), TablesInfo());
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    TFieldDesc* f = CreateFieldDesc();
    auto* cf = static_cast<TCRFieldDesc*>(f);
    f->FName = Utf8ToString(sqlite3_column_name(stmt, i));
    const char* origin = sqlite3_column_origin_name(stmt, i);
    // For "b AS bee" the name is bee and the actual name is b. An expression has no origin column
    // and uses its result name for both.
    f->FActualName = origin != nullptr ? Utf8ToString(origin) : f->FName;
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* declType = sqlite3_column_decltype(stmt, i);
    std::string decl = declType != nullptr ? declType : "";
    for (char& c : decl) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The type follows from words in the declared type, so INTEGER and BIGINT both become 64-bit
    // integers. An expression has no declared type and falls through to text.
    if (decl.find("INT") != std::string::npos) {
      f->SetDataType(dtInt64);
    } else if (decl.find("REAL") != std::string::npos || decl.find("FLOA") != std::string::npos ||
               decl.find("DOUB") != std::string::npos) {
      f->SetDataType(dtFloat);
    } else if (HeapText) {
      f->SetDataType(dtExtWideString);
      f->FLength = 4000;
    } else {
      f->SetDataType(dtWideString);
      f->FLength = 200;
    }
    // Depends on both type and length, so it comes after the branches that set them.
    f->FSize = GetBufferSize(f->FDataType, f->FLength);
    f->FFieldNo = static_cast<uint16_t>(i + 1);
    f->FActualFieldNo = i + 1;
    if (table != nullptr) {
      cf->FTableInfo = TablesInfo()->FindByName(Utf8ToString(table));
      int notNull = 0, primaryKey = 0, autoinc = 0;
      if (origin != nullptr &&
          sqlite3_table_column_metadata(sqlite3_db_handle(stmt), nullptr, table, origin, nullptr, nullptr, &notNull,
                                        &primaryKey, &autoinc) == SQLITE_OK) {
        // SQLite reports this only for columns declared with AUTOINCREMENT; a plain INTEGER
        // PRIMARY KEY does not set it.
        f->FIsAutoIncrement = autoinc != 0;
        f->FRequired = notNull != 0;
      }
    } else {
      // A column that comes from no table, such as a sum, has nowhere to be written back to.
      f->FReadOnly = true;
    }
    FFields.Add(f);
  }
  // A key lookup that is already set is kept; the SQLite one is only the default.
  if (!FGetDBKeyList) FGetDBKeyList = TGetDBKeyListProc::Bind<&TSqliteRecordSet::DBKeyList>(this);
  InitUpdatingTableIdx();
  DetectIdentityField();
}

// Returns the primary key columns in key order, joined by semicolons. The pk value is the position
// within the key and 0 for other columns, so PRIMARY KEY (b, a) gives "b;a". A table without a key
// gives an empty string.
String TSqliteRecordSet::DBKeyList(const String& tableName, const String&) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk";
  if (sqlite3_prepare_v2(sqlite3_db_handle(Cmd()->Stmt), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return String();
  const std::string t = StringToUtf8(tableName);
  sqlite3_bind_text(stmt, 1, t.c_str(), -1, SQLITE_TRANSIENT);
  String r;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!r.empty()) r += u";";
    r += Utf8ToString(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return r;
}

void TSqliteRecordSet::FetchBlock(TBlockHeader* block, bool, int& rowsObtained) {
  rowsObtained = 0;
  TSqliteCommand* cmd = Cmd();
  // Blocks is compared before it is raised, so 0 makes the very first fetch fail. The failing call
  // is counted as well.
  if (FailAtBlock == Blocks++) throw Exception("fetch failed");
  size_t chain = 0;
  for (TBlockHeader* b = BlockMan.FirstBlock; b != nullptr; b = b->Next) ++chain;
  // Keeps the longest chain of blocks seen at the start of a fetch, which shows whether earlier
  // blocks were released or piled up.
  if (chain > MaxChainBlocks) MaxChainBlocks = chain;
  sqlite3_stmt* stmt = cmd->Stmt;
  // Ends when the block is full or the rows run out: 60 rows in blocks of 25 arrive as 25, 25 and
  // 10.
  for (int i = 0; i < block->ItemCount && cmd->HasRow; ++i) {
    // The complex slots come null from FetchItemRecord (no InitRecord: its
    // clearing of the whole record would hide slots left unset).
    void* rec = FetchItemRecord(block, i);
    // Marks all fields null before any is read, so a row that fails halfway has no undefined
    // fields behind the failing one.
    for (TFieldDesc* f : FFields) SetNull(f, rec, true);
    for (int c = 0; c < FFields.Count(); ++c) {
      TFieldDesc* f = FFields.Items(c);
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
        SetNull(f, rec, true);
        continue;
      }
      switch (f->FDataType) {
        case dtInt64: {
          const int64_t v = sqlite3_column_int64(stmt, c);
          PutField(f, rec, &v);
          break;
        }
        case dtFloat: {
          const double v = sqlite3_column_double(stmt, c);
          PutField(f, rec, &v);
          break;
        }
        default: {
          const auto* t = static_cast<const char16_t*>(sqlite3_column_text16(stmt, c));
          // The size is in bytes, so it is halved to get UTF-16 units. The text is then cut to the
          // field length, because the slot holds no more.
          String s(t, static_cast<size_t>(sqlite3_column_bytes16(stmt, c)) / 2);
          if (s.size() > f->FLength) s.resize(f->FLength);
          PutField(f, rec, s.c_str());
        }
      }
      // Fails after a heap string has been stored or after the last column, while the row is not
      // yet counted, so a test can check what happens to strings of a half-filled record. Null
      // columns do not reach this point.
      if (FailAtRow == Rows && (f->FDataType == dtExtWideString || c + 1 == FFields.Count()))
        throw Exception("fetch failed in a row");
    }
    ++Rows;
    ++rowsObtained;
    // Steps only after the row has been copied, since stepping replaces the current column values.
    // After the last row this clears HasRow and ends the loop.
    cmd->Step();
  }
}

void TSqliteRecordSet::FetchEnd(bool) {
  ++FetchEnds;
  Cmd()->SetCursorState(csFetched);
}

// Returns a negative, zero or positive number for less, equal or greater. Text is compared unit by
// unit, so case matters and the compare options have no effect.
int TSqliteRecordSet::InternalCompareFieldValue(void* valuePtr, uint16_t valueType, void* fieldBuf, uint16_t, int,
                                                bool, bool, TCompareOptions) {
  switch (valueType) {
    case dtInt64: {
      int64_t a, b;
      // Copied instead of read through a cast pointer, because a field inside a record need not be
      // aligned for its type.
      std::memcpy(&a, valuePtr, 8);
      std::memcpy(&b, fieldBuf, 8);
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    case dtFloat: {
      double a, b;
      std::memcpy(&a, valuePtr, 8);
      std::memcpy(&b, fieldBuf, 8);
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    default: {
      const String a(static_cast<const char16_t*>(valuePtr));
      const String b(static_cast<const char16_t*>(fieldBuf));
      return a.compare(b);
    }
  }
}

// Formats a record straight from its slots, in the same bar-joined form as Query, so both results
// can be compared.
std::string TSqliteRecordSet::RowText(void* rec) {
  std::string line;
  for (int c = 0; c < FFields.Count(); ++c) {
    TFieldDesc* f = FFields.Items(c);
    if (c > 0) line += '|';
    if (GetNull(f, rec)) continue;
    const uint8_t* slot = static_cast<uint8_t*>(rec) + f->FOffset;
    switch (f->FDataType) {
      case dtInt64: {
        int64_t v;
        std::memcpy(&v, slot, 8);
        line += std::to_string(v);
        break;
      }
      case dtFloat: {
        double v;
        std::memcpy(&v, slot, 8);
        char buf[64];
        // Fifteen significant digits hide the binary rounding of a double, so 0.1 prints as 0.1.
        std::snprintf(buf, sizeof buf, "%.15g", v);
        line += buf;
        break;
      }
      case dtExtWideString:
        // The slot holds a pointer to the text and not the text itself.
        line += StringToUtf8(TStringHeap::TextOf(TData::ReadPtr(slot)));
        break;
      default: {
        // One unit more than the field length leaves room for the terminator: a length of 200
        // copies 201 units, or 402 bytes. Building the string from c_str() then cuts it at the
        // first zero.
        String s(static_cast<size_t>(f->FLength) + 1, u'\0');
        std::memcpy(s.data(), slot, s.size() * 2);
        line += StringToUtf8(String(s.c_str()));
      }
    }
  }
  return line;
}

std::vector<std::string> TSqliteRecordSet::ReadAll() {
  std::vector<std::string> rows;
  void* rec = AllocRecBuf();
  try {
    // Starts from the beginning each time, so repeated calls return all rows wherever the cursor
    // stood.
    SetToBegin();
    for (;;) {
      GetNextRecord(rec);
      // The end shows only after a read has gone past the last row, so the test comes after
      // GetNextRecord and before the buffer is used.
      if (Eof()) break;
      rows.push_back(RowText(rec));
    }
  } catch (...) {
    // The buffer is a plain pointer owned by this method, so the error path has to free it before
    // passing the exception on.
    FreeRecBuf(rec);
    throw;
  }
  FreeRecBuf(rec);
  return rows;
}

}  // namespace jvo::test
