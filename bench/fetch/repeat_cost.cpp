// repeat_cost: the work a host repeats on one connection, counted by
// callgrind beside FreeTDS db-lib's (bench/fetch/run_repeat_cost.sh, whose
// db-lib side is dblib_calls.c): a host of libdbexpjvo40.so (dlopen, no
// internal library). Each mode runs its work N times on one connection
// after one untimed run, so that two runs at N and 2N give the cost of one
// as the difference over N:
//   insert N: a command prepared once with INSERT INTO #rc (id, name)
//     VALUES (?, ?), an int and a 20-byte string set and executed N times.
//   varchar N KIND BYTES: the same INSERT with a text of BYTES bytes of
//     UTF-8 (KIND ascii: 'a's, eacute: U+00E9, omega: U+03C9) as the name.
//   proc N: a Dbx.StoredProcedure command of rc_proc (one int input, an int
//     and an nvarchar(20) output) executed N times, its outputs read.
//   batch N K: one ExecuteImmediate of K statements SELECT i AS v; each
//     reader taken with GetNextReader, its row read, N times.
//   memory N: no count: the heap in use (mallinfo2) that the connect and
//     one query added to the process with the library loaded, and that N
//     more commands added, each of which ran SELECT 1 and read it to its
//     end (the commands kept open); prints "connection B commands B each B".
//   setup: makes rc_proc on the server (once, before the counted runs).
//
// The environment's JVO_LIBRARY, when set, names the library to load in
// place of the build's own.
//
// usage: repeat_cost PORT insert|proc|memory|setup N
//        repeat_cost PORT varchar N ascii|eacute|omega BYTES
//        repeat_cost PORT batch N K
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbxhost/dbx_library.h"

namespace {

dbxhost::TDbxLibrary lib;
DBXConnection connection = nullptr;

bool Run(DBXCommand command, const char16_t* sql) {
  DBXReader reader = nullptr;
  if (lib.DBXCommand_ExecuteImmediate(command, sql, &reader) != 0) return false;
  while (reader != nullptr && lib.DBXReader_Next(reader) == 0) {
  }
  return true;
}

// Utf8Text: Bytes bytes of UTF-8 of one character repeated.
std::string Utf8Text(const std::string& kind, long bytes) {
  const std::string one = kind == "eacute" ? "\xC3\xA9" : kind == "omega" ? "\xCF\x89" : "a";
  std::string text;
  while (long(text.size() + one.size()) <= bytes) text += one;
  return text;
}

int Insert(DBXCommand command, long n, const std::string& value) {
  if (!Run(command, u"CREATE TABLE #rc (id int, name varchar(8000))") ||
      lib.DBXCommand_Prepare(command, u"INSERT INTO #rc (id, name) VALUES (?, ?)", 2) != 0 ||
      lib.DBXParameterRow_SetParameterType(command, 0, u"", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0) != 0 ||
      lib.DBXParameterRow_SetParameterType(command, 1, u"", 0, DBX_PARAM_IN, DBX_TYPE_ANSISTRING, 0,
                                           int64_t(value.size()), 0, 0) != 0)
    return 1;
  for (long i = 0; i <= n; ++i) {
    DBXReader reader = nullptr;
    if (lib.DBXWritableRow_SetInt32(command, 0, int32_t(i)) != 0 ||
        lib.DBXWritableRow_SetString(command, 1, value.data(), int64_t(value.size())) != 0 ||
        lib.DBXCommand_Execute(command, &reader) != 0)
      return 1;
    if (reader != nullptr) lib.DBXBase_Close(reader);
  }
  return 0;
}

int Proc(long n) {
  DBXCommand command = nullptr;
  if (lib.DBXConnection_CreateCommand(connection, u"Dbx.StoredProcedure", &command) != 0 ||
      lib.DBXCommand_Prepare(command, u"rc_proc", 3) != 0 ||
      lib.DBXParameterRow_SetParameterType(command, 0, u"@a", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0) != 0 ||
      lib.DBXParameterRow_SetParameterType(command, 1, u"@b", 0, DBX_PARAM_OUT, DBX_TYPE_INT32, 0, 4, 0, 0) != 0 ||
      lib.DBXParameterRow_SetParameterType(command, 2, u"@c", 0, DBX_PARAM_OUT, DBX_TYPE_WIDESTRING, 0, 40, 0, 0) !=
          0)
    return 1;
  long sum = 0;
  for (long i = 0; i <= n; ++i) {
    DBXReader reader = nullptr;
    int32_t b = 0, isNull = 0;
    if (lib.DBXWritableRow_SetInt32(command, 0, int32_t(i)) != 0 || lib.DBXCommand_Execute(command, &reader) != 0 ||
        lib.DBXRow_GetInt32(command, 1, &b, &isNull) != 0 || b != i + 1)
      return 1;
    sum += b;
  }
  lib.DBXBase_Close(command);
  return sum > 0 ? 0 : 1;
}

int Batch(DBXCommand command, long n, long k) {
  std::u16string sql;
  for (long i = 0; i < k; ++i) {
    const std::string one = "SELECT " + std::to_string(i) + " AS v; ";
    sql.append(one.begin(), one.end());
  }
  for (long round = 0; round <= n; ++round) {
    DBXReader reader = nullptr;
    long results = 0;
    if (lib.DBXCommand_ExecuteImmediate(command, sql.c_str(), &reader) != 0) return 1;
    while (reader != nullptr) {
      while (lib.DBXReader_Next(reader) == 0) {
      }
      ++results;
      reader = nullptr;
      const DBXStatus next = lib.DBXCommand_GetNextReader(command, &reader);
      if (next != 0 && next != 100) return 1;
    }
    if (results != k) return 1;
  }
  return 0;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

size_t loaded = 0;  // the heap in use before the connect

int Memory(long n) {
  const size_t connected = HeapInUse();
  std::vector<DBXCommand> commands(size_t(n), nullptr);
  for (DBXCommand& c : commands)
    if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &c) != 0 || !Run(c, u"SELECT 1")) return 1;
  const size_t after = HeapInUse();
  std::printf("connection %zu commands %zu each %zu\n", connected - loaded, after - connected,
              n > 0 ? (after - connected) / size_t(n) : 0);
  for (DBXCommand c : commands) lib.DBXBase_Close(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc >= 3 ? argv[2] : "";
  const bool ok = (argc == 4 && (what == "insert" || what == "proc" || what == "memory" || what == "setup")) ||
                  (argc == 6 && what == "varchar") || (argc == 5 && what == "batch");
  if (!ok) {
    std::fprintf(stderr,
                 "usage: repeat_cost PORT insert|proc|memory|setup N\n"
                 "       repeat_cost PORT varchar N ascii|eacute|omega BYTES\n"
                 "       repeat_cost PORT batch N K\n");
    return 2;
  }
  const std::string port = argv[1];
  const long n = std::atol(argv[3]);
  std::string error;
  // JVO_LIBRARY: another build's library (two builds counted side by side).
  const char* other = std::getenv("JVO_LIBRARY");
  if (!lib.Load(other != nullptr ? other : JVO_DRIVER_LIBRARY, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  DBXDriver driver = nullptr;
  loaded = HeapInUse();
  if (!lib.CreateSqlServerConnection(driver, connection)) return 1;
  const std::u16string portText(port.begin(), port.end());
  const char16_t* names[] = {u"HostName", u"Database", u"User_Name", u"Password", u"Server Port"};
  const char16_t* values[] = {u"127.0.0.1", u"master", u"sa", u"Loopback#1", portText.c_str()};
  DBXCommand command = nullptr;
  if (lib.DBXConnection_Connect(connection, 5, names, values) != 0 ||
      lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 || !Run(command, u"SELECT 1")) {
    std::fprintf(stderr, "connect or query failed\n");
    return 1;
  }
  int status = 0;
  if (what == "setup") {
    status = Run(command,
                 u"CREATE PROCEDURE rc_proc @a int, @b int OUTPUT, @c nvarchar(20) OUTPUT AS "
                 u"BEGIN SET @b = @a + 1; SET @c = N'done' END")
                 ? 0
                 : 1;
  } else if (what == "insert") {
    status = Insert(command, n, "twenty bytes of text");
  } else if (what == "varchar") {
    status = Insert(command, n, Utf8Text(argv[4], std::atol(argv[5])));
  } else if (what == "proc") {
    status = Proc(n);
  } else if (what == "batch") {
    status = Batch(command, n, std::atol(argv[4]));
  } else {
    status = Memory(n);
  }
  if (status != 0) {
    std::fprintf(stderr, "%s failed\n", what.c_str());
  }
  lib.DBXBase_Close(command);
  lib.DBXBase_Close(connection);
  lib.DBXBase_Close(driver);
  return status;
}
