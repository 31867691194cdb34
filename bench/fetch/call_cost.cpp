// call_cost: the fixed cost of one exported call, counted by callgrind
// (bench/fetch/run_call_cost.sh): a host of libdbexpjvo40.so (dlopen, no
// internal library) that reads one row of two int columns and then makes
// the same call N times: DBXRow_GetInt32 of the first column ("int32") or
// DBXReader_GetColumnCount ("count"); or runs N requests, each
// DBXCommand_ExecuteImmediate of SELECT 1, DBXReader_Next to the end and
// DBXBase_Close of the reader ("select1": what one request costs the host
// on a link whose last answer was read to its end). Two runs with different
// N give the instructions a call as the difference over the difference of
// calls. "skiprows": with FetchAll=False, a table of N rows, one row read
// and the reader closed (its other rows passed over), ten times: the
// difference of two N over ten times their difference is what a row passed
// over by a reader's close costs (N at most 10,000). "keptrest": ten times
// a command runs SELECT 1 AS a; SELECT TOP N id FROM a table, reads one row
// and closes the reader (the rest, N rows, arrived whole and kept for
// GetNextReader), another command runs SELECT 1 (the rest's session tokens
// taken first), and the first command is closed (N at most 500: one
// packet); TIMES, when given, runs that many times instead of ten (two runs
// at the same N: what such a round costs besides its rows).
// Three costs that grow with their work, each TIMES times (default 10;
// the script takes the difference from TIMES 0, the process without the
// work, at two N): "wide", a result of N int columns (the test server's
// columns fault, matched by the comment /*wideN*/) opened on one command,
// its row read and its reader closed; "params", a command prepared with N
// int parameters (SELECT 1 WHERE 0 NOT IN (?, ..., ?)), each time every
// value set, executed, read and its reader closed; "fromlist", a new
// command that runs a statement of N tables in its FROM lists (SELECT a
// FROM fl0 t0 UNION ALL ... SELECT a FROM flN-1 tN-1) twice, its first two
// executions, and is closed. "fromtables" makes those N tables once (on the
// server, for every connection: db-lib's too).
//
// usage: call_cost PORT N int32|count|select1|skiprows|keptrest|wide|params|fromlist|fromtables [TIMES]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbxhost/dbx_library.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: call_cost PORT N int32|count|select1|skiprows|keptrest|wide|params|fromlist|fromtables "
                 "[TIMES]\n");
    return 2;
  }
  const std::string port = argv[1];
  const long n = std::atol(argv[2]);
  const std::string what = argv[3];
  const long times = argc == 5 ? std::atol(argv[4]) : 10;
  dbxhost::TDbxLibrary lib;
  std::string error;
  if (!lib.Load(JVO_DRIVER_LIBRARY, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  DBXDriver driver = nullptr;
  DBXConnection connection = nullptr;
  if (!lib.CreateSqlServerConnection(driver, connection)) return 1;
  const std::u16string portText(port.begin(), port.end());
  const char16_t* names[] = {u"HostName", u"Database", u"User_Name", u"Password", u"Server Port", u"FetchAll"};
  const char16_t* values[] = {u"127.0.0.1", u"master", u"sa", u"Loopback#1", portText.c_str(), u"False"};
  DBXCommand command = nullptr;
  DBXReader reader = nullptr;
  if (lib.DBXConnection_Connect(connection, what == "skiprows" || what == "keptrest" ? 6 : 5, names, values) != 0 ||
      lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 ||
      lib.DBXCommand_ExecuteImmediate(command, u"SELECT 7 AS a, 8 AS b", &reader) != 0 ||
      lib.DBXReader_Next(reader) != 0) {
    std::fprintf(stderr, "connect or query failed\n");
    return 1;
  }
  long sum = 0;
  int32_t value = 0, isNull = 0;
  if (what == "int32") {
    for (long i = 0; i < n; ++i) {
      lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(reader), 0, &value, &isNull);
      sum += value;
    }
  } else if (what == "skiprows" || what == "keptrest") {
    // The same table of 10,000 rows whatever N (a thousand rows an INSERT).
    std::u16string fill = u"CREATE TABLE #rows (id int)";
    for (int k = 0; k < 10; ++k) {
      fill += u"; INSERT INTO #rows VALUES (0)";
      for (int i = 1; i < 1000; ++i) fill += u", (" + std::u16string(1, char16_t(u'0' + i % 10)) + u")";
    }
    const std::string top = "SELECT TOP " + std::to_string(n) + " id FROM #rows";
    const std::u16string query(top.begin(), top.end());
    DBXCommand other = nullptr;
    DBXReader none = nullptr;
    if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &other) != 0 ||
        lib.DBXCommand_ExecuteImmediate(other, fill.c_str(), &none) != 0)
      return 1;
    const std::u16string kept = u"SELECT 1 AS a; " + query;
    for (long i = 0; what == "keptrest" && i < times; ++i) {
      DBXCommand first = nullptr, second = nullptr;
      DBXReader one = nullptr, two = nullptr;
      if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &first) != 0 ||
          lib.DBXCommand_ExecuteImmediate(first, kept.c_str(), &one) != 0 || lib.DBXReader_Next(one) != 0)
        return 1;
      lib.DBXBase_Close(one);
      if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &second) != 0 ||
          lib.DBXCommand_ExecuteImmediate(second, u"SELECT 1", &two) != 0 || lib.DBXReader_Next(two) != 0)
        return 1;
      lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(two), 0, &value, &isNull);
      sum += value;
      lib.DBXBase_Close(second);
      lib.DBXBase_Close(first);
    }
    for (int i = 0; what == "skiprows" && i < 10; ++i) {
      DBXReader one = nullptr;
      if (lib.DBXCommand_ExecuteImmediate(other, query.c_str(), &one) != 0 || lib.DBXReader_Next(one) != 0) return 1;
      lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(one), 0, &value, &isNull);
      sum += value;
      lib.DBXBase_Close(one);
    }
    lib.DBXBase_Close(other);
  } else if (what == "wide") {
    const std::string text = "SELECT 1 /*wide" + std::to_string(n) + "*/";
    const std::u16string sql(text.begin(), text.end());
    for (long i = 0; i < times; ++i) {
      DBXReader one = nullptr;
      int32_t columns = 0;
      if (lib.DBXCommand_ExecuteImmediate(command, sql.c_str(), &one) != 0 ||
          lib.DBXReader_GetColumnCount(one, &columns) != 0 || columns != n)
        return 1;
      while (lib.DBXReader_Next(one) == 0) {
        lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(one), int32_t(n - 1), &value, &isNull);
        sum += value + 1;
      }
      lib.DBXBase_Close(one);
    }
  } else if (what == "params") {
    std::u16string sql = u"SELECT 1 AS a WHERE 0 NOT IN (";
    for (long i = 0; i < n; ++i) sql += i == 0 ? u"?" : u", ?";
    sql += u")";
    DBXCommand prepared = nullptr;
    if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &prepared) != 0 ||
        lib.DBXCommand_Prepare(prepared, sql.c_str(), int32_t(n)) != 0)
      return 1;
    for (long i = 0; i < n; ++i)
      if (lib.DBXParameterRow_SetParameterType(reinterpret_cast<DBXParameterRow>(prepared), int32_t(i), u"", 0,
                                               DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0) != 0)
        return 1;
    for (long k = 0; k < times; ++k) {
      for (long i = 0; i < n; ++i)
        if (lib.DBXWritableRow_SetInt32(reinterpret_cast<DBXWritableRow>(prepared), int32_t(i), int32_t(i + 1)) != 0)
          return 1;
      DBXReader one = nullptr;
      if (lib.DBXCommand_Execute(prepared, &one) != 0) return 1;
      while (lib.DBXReader_Next(one) == 0) {
        lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(one), 0, &value, &isNull);
        sum += value;
      }
      lib.DBXBase_Close(one);
    }
    lib.DBXBase_Close(prepared);
  } else if (what == "fromlist" || what == "fromtables") {
    std::u16string sql;
    for (long i = 0; i < n; ++i) {
      const std::string t = std::to_string(i);
      const std::string piece = what == "fromtables" ? (i == 0 ? "" : "; ") + ("CREATE TABLE fl" + t + " (a int)")
                                                     : (i == 0 ? "" : " UNION ALL ") + ("SELECT a FROM fl" + t + " t" + t);
      sql.append(piece.begin(), piece.end());
    }
    for (long k = 0; k < (what == "fromtables" ? 1 : times); ++k) {
      DBXCommand fresh = nullptr;
      if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &fresh) != 0) return 1;
      for (int run = 0; run < (what == "fromtables" ? 1 : 2); ++run) {
        DBXReader one = nullptr;
        if (lib.DBXCommand_ExecuteImmediate(fresh, sql.c_str(), &one) != 0) return 1;
        while (one != nullptr && lib.DBXReader_Next(one) == 0) ++sum;
        if (one != nullptr) lib.DBXBase_Close(one);
        ++sum;
      }
      lib.DBXBase_Close(fresh);
    }
  } else if (what == "select1") {
    for (long i = 0; i < n; ++i) {
      DBXReader one = nullptr;
      if (lib.DBXCommand_ExecuteImmediate(command, u"SELECT 1", &one) != 0) return 1;
      while (lib.DBXReader_Next(one) == 0) {
        lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(one), 0, &value, &isNull);
        sum += value;
      }
      lib.DBXBase_Close(one);
    }
  } else {
    for (long i = 0; i < n; ++i) {
      lib.DBXReader_GetColumnCount(reader, &value);
      sum += value;
    }
  }
  lib.DBXBase_Close(reader);
  lib.DBXBase_Close(command);
  lib.DBXBase_Close(connection);
  lib.DBXBase_Close(driver);
  std::printf("%ld\n", sum);
  return 0;
}
