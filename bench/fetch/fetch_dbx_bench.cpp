// The same fetch as fetch_bench, through the library's exported functions:
// libdbexpjvo40.so is loaded with dlopen, the driver comes from
// DBXLoader_GetDriver, and every value of every row is read through the
// reader (DBXReader_Next and the typed DBXRow getter of each column, chosen
// once from DBXReader_GetColumnMetadata, as a framework host binds its
// fields; a blob's value whole: DBXRow_GetByteLength, then DBXRow_GetBytes
// of that many bytes). Timed from sending the query
// (DBXCommand_ExecuteImmediate) to the last row; loading, connect and login
// are outside the timer. The program links no internal library: it sees the
// driver as any host does.
//
// The connection asks for what fetch_bench's record set does: a forward-only
// cursor ("FetchAll" False; the option's default True reads the whole result
// into memory before the first row), 1000 rows a fetch (SetRowSetSize), BCD
// decimals, BIGINT as a 64-bit integer ("EnableLargeint"; without it the
// column is a BCD), the packet size given ("Custom String" Packet Size=N).
//
// Two ways to run it:
//   fetch_dbx_bench PORT [SQL] [PACKET_SIZE] [fetchall] [encrypt] [defaults] [largeint] [rowset=N] [repeat=N]
//                                    one run, printing "rows N seconds S" (the
//                                    peer clients' form; run_fetch.sh runs it
//                                    beside fetch_bench, dblib_fetch -b and
//                                    raw_fetch). "fetchall" keeps the option's
//                                    default (the whole result buffered).
//                                    "encrypt" asks for encryption (the
//                                    server's certificate trusted), which
//                                    tls_blast_server.py agrees to.
//                                    "defaults": the simplest host - only the
//                                    server, database, user and password
//                                    given, every other option (FetchAll,
//                                    the row set size, BCD, Largeint, the
//                                    packet size) left as the driver has it.
//                                    "largeint" (with "defaults"): the same
//                                    host that also sets EnableLargeint
//                                    True, BIGINT as a 64-bit integer
//                                    instead of the default BCD.
//                                    "rowset=N": N rows a fetch instead of
//                                    1,000 (with "defaults": instead of
//                                    the driver's 25).
//                                    "repeat=N": one warm-up query, then N
//                                    queries on the same connection, printing
//                                    "queries N rows R median S min S cpu C"
//                                    (one query's wall and CPU time, from
//                                    sending it to its reader closed, the
//                                    columns' buffers made once: the host's
//                                    own work a query as small as
//                                    dblib_repeat's; run_small.sh and
//                                    run_request_cost.sh run it beside
//                                    dblib_repeat).
//   fetch_dbx_bench [benchmark options]
//                                    Google Benchmark against the server on
//                                    JVO_FETCH_PORT
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbexpjvo40.h"
#include "dbxhost/dbx_library.h"

namespace {

// TLibrary: the driver library and its functions.
struct TLibrary : dbxhost::TDbxLibrary {
  TLibrary() {
    // Stays loaded for the life of the process, as in a framework host.
    std::string error;
    if (!Load(JVO_DRIVER_LIBRARY, error)) throw std::runtime_error("cannot load the driver: " + error);
  }
};

TLibrary& Lib() {
  static TLibrary library;
  return library;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t ch : s) out += ch < 0x80 ? char(ch) : '?';
  return out;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Check: throws the handle's message when Status is not 0.
void Check(DBXStatus status, DBXHandle handle, const char* what) {
  if (status == DBX_SUCCESS) return;
  std::string message = std::string(what) + " (status " + std::to_string(status) + ")";
  int64_t length = 0;
  if (handle != nullptr && Lib().DBXBase_GetErrorMessageLength(handle, status, &length) == DBX_SUCCESS &&
      length > 0) {
    std::u16string text(size_t(length) + 1, u'\0');
    if (Lib().DBXBase_GetErrorMessage(handle, status, text.data()) == DBX_SUCCESS)
      message += ": " + Narrow(text.c_str());
  }
  throw std::runtime_error(message);
}

struct TFetchResult {
  int64_t Rows = 0;
  double Seconds = 0;
  uint64_t Check = 0;
  std::string Types;  // the framework type of each column, as the getters were chosen
};

// TColumn: a column of the reader and the buffer its getter writes into.
struct TColumn {
  int32_t Type = 0, SubType = 0, Precision = 0, Scale = 0, Flags = 0;
  int64_t Length = 0;
  std::vector<uint8_t> Buffer;
};

// ReadValue: the current row's value of column Ordinal through its typed
// getter; Sum gathers something of every value so none is skipped.
void ReadValue(const TLibrary& lib, DBXReader r, int32_t ordinal, TColumn& c, uint64_t& sum) {
  int32_t isNull = 0;
  DBXStatus s = DBX_SUCCESS;
  uint64_t v = 0;
  switch (c.Type) {
    case DBX_TYPE_ANSISTRING: {
      auto* b = reinterpret_cast<char*>(c.Buffer.data());
      s = lib.DBXRow_GetString(r, ordinal, b, &isNull);
      v = uint8_t(b[0]);
      break;
    }
    case DBX_TYPE_WIDESTRING: {
      auto* b = reinterpret_cast<char16_t*>(c.Buffer.data());
      s = lib.DBXRow_GetWideString(r, ordinal, b, &isNull);
      v = b[0];
      break;
    }
    case DBX_TYPE_BOOLEAN: {
      int16_t x = 0;
      s = lib.DBXRow_GetBoolean(r, ordinal, &x, &isNull);
      v = uint16_t(x);
      break;
    }
    case DBX_TYPE_UINT8:
    case DBX_TYPE_INT8:
    case DBX_TYPE_INT16: {
      int16_t x = 0;
      s = c.Type == DBX_TYPE_UINT8  ? lib.DBXRow_GetUInt8(r, ordinal, &x, &isNull)
          : c.Type == DBX_TYPE_INT8 ? lib.DBXRow_GetInt8(r, ordinal, &x, &isNull)
                                    : lib.DBXRow_GetInt16(r, ordinal, &x, &isNull);
      v = uint16_t(x);
      break;
    }
    case DBX_TYPE_INT32: {
      int32_t x = 0;
      s = lib.DBXRow_GetInt32(r, ordinal, &x, &isNull);
      v = uint32_t(x);
      break;
    }
    case DBX_TYPE_INT64: {
      int64_t x = 0;
      s = lib.DBXRow_GetInt64(r, ordinal, &x, &isNull);
      v = uint64_t(x);
      break;
    }
    case DBX_TYPE_SINGLE: {
      float x = 0;
      s = lib.DBXRow_GetSingle(r, ordinal, &x, &isNull);
      v = uint64_t(int64_t(x));
      break;
    }
    case DBX_TYPE_DOUBLE:
    case DBX_TYPE_DATETIME: {
      double x = 0;
      s = lib.DBXRow_GetDouble(r, ordinal, &x, &isNull);
      v = uint64_t(int64_t(x));
      break;
    }
    case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD: {
      TBcd x{};
      s = lib.DBXRow_GetBcd(r, ordinal, &x, &isNull);
      v = x.SignSpecialPlaces;
      for (int i = 0; i < 10; ++i) v += x.Fraction[i];
      break;
    }
    case DBX_TYPE_TIMESTAMP: {
      TSQLTimeStamp x{};
      s = lib.DBXRow_GetTimeStamp(r, ordinal, &x, &isNull);
      v = x.Fractions + x.Second;
      break;
    }
    case DBX_TYPE_TIMESTAMPOFFSET: {
      TSQLTimeStampOffset x{};
      s = lib.DBXRow_GetTimeStampOffset(r, ordinal, &x, &isNull);
      v = x.Fractions + x.Second;
      break;
    }
    case DBX_TYPE_DATE:
    case DBX_TYPE_TIME: {
      int32_t x = 0;
      s = c.Type == DBX_TYPE_DATE ? lib.DBXRow_GetDate(r, ordinal, &x, &isNull)
                                  : lib.DBXRow_GetTime(r, ordinal, &x, &isNull);
      v = uint32_t(x);
      break;
    }
    case DBX_TYPE_BYTES:
    case DBX_TYPE_VARBYTES:
    case DBX_TYPE_BLOB: {
      // A blob's length is the value's own (the column's Length is no bound
      // for it): asked first, then the whole value read.
      int64_t length = int64_t(c.Buffer.size());
      if (c.Type == DBX_TYPE_BLOB) {
        Check(lib.DBXRow_GetByteLength(r, ordinal, &length, &isNull), r, "reading a value's length failed");
        if (c.Buffer.size() < size_t(length)) c.Buffer.resize(size_t(length));
      }
      int64_t got = 0;
      s = lib.DBXRow_GetBytes(r, ordinal, 0, c.Buffer.data(), length, 0, length, &got, &isNull);
      if (s == DBX_SUCCESS && c.Type == DBX_TYPE_BLOB && got != length)
        throw std::runtime_error("column " + std::to_string(ordinal) + ": GetBytes gave " + std::to_string(got) +
                                 " of the value's " + std::to_string(length) + " bytes");
      v = uint64_t(got) + (got > 0 ? c.Buffer[0] : 0);
      break;
    }
    default: throw std::runtime_error("column " + std::to_string(ordinal) + " has type " + std::to_string(c.Type) +
                                      ", which the fetch does not read");
  }
  Check(s, r, "reading a value failed");
  sum += isNull != 0 ? 1 : v;
}

// gDefaultsLargeint: the simplest host ("defaults") sets EnableLargeint too.
bool gDefaultsLargeint = false;
// gRowSetSize: rows a fetch ("rowset=N"); 0: 1,000, or the driver's own
// with "defaults".
int64_t gRowSetSize = 0;

// TSession: one connection through the exports (outside the timer).
struct TSession {
  DBXDriver Driver = nullptr;
  DBXConnection Connection = nullptr;
  DBXCommand Command = nullptr;

  TSession(int port, int packetSize, bool fetchAll, bool encrypt, bool defaults = false) {
    const TLibrary& lib = Lib();
    const std::u16string loaderNames[] = {u"DriverPackageLoader", u"GetDriverFunc", u"LibraryName", u"VendorLib"};
    const std::u16string loaderValues[] = {u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl",
                                           u"getSQLDriverSQLServer", u"libdbexpjvo40.so", u""};
    LoadDriver(lib.DBXLoader_GetDriver, loaderNames, loaderValues, 4);
    Check(lib.DBXDriver_CreateConnection(Driver, &Connection), Driver, "creating a connection failed");
    const std::u16string names[] = {u"HostName",  u"Server Port", u"Database",      u"User_Name",
                                    u"Password",  u"FetchAll",    u"Custom String", u"EnableBCD",
                                    u"EnableLargeint"};
    const std::u16string values[] = {u"127.0.0.1",
                                     Widen(std::to_string(port)),
                                     u"master",
                                     u"sa",
                                     u"bench",
                                     fetchAll ? u"True" : u"False",
                                     u"Packet Size=" + Widen(std::to_string(packetSize)) +
                                         (encrypt ? u";Encrypt=True;TrustServerCertificate=True" : u""),
                                     u"True",
                                     u"True"};
    // The simplest host gives the first five and nothing else (with
    // "largeint", EnableLargeint as well).
    const int all = int(sizeof names / sizeof names[0]);
    const int count = defaults ? (gDefaultsLargeint ? 6 : 5) : all;
    const char16_t* n[sizeof names / sizeof names[0]];
    const char16_t* v[sizeof names / sizeof names[0]];
    for (int i = 0; i < count; ++i) {
      const int from = defaults && i == 5 ? all - 1 : i;
      n[i] = names[from].c_str();
      v[i] = values[from].c_str();
    }
    Check(lib.DBXConnection_Connect(Connection, count, n, v), Connection, "connecting failed");
    Check(lib.DBXConnection_CreateCommand(Connection, nullptr, &Command), Connection, "creating a command failed");
    if (!defaults || gRowSetSize > 0)
      Check(lib.DBXCommand_SetRowSetSize(Command, gRowSetSize > 0 ? gRowSetSize : 1000), Command,
            "setting the row set size failed");
  }

  void LoadDriver(decltype(&::DBXLoader_GetDriver) getDriver, const std::u16string* names,
               const std::u16string* values, int count) {
    std::vector<const char16_t*> n, v;
    for (int i = 0; i < count; ++i) {
      n.push_back(names[i].c_str());
      v.push_back(values[i].c_str());
    }
    const DBXStatus s = getDriver(count, n.data(), v.data(), nullptr, &Driver);
    if (s != DBX_SUCCESS) throw std::runtime_error("the library has no SQL Server driver");
  }

  ~TSession() {
    const TLibrary& lib = Lib();
    if (Command != nullptr) lib.DBXBase_Close(Command);
    if (Connection != nullptr) lib.DBXBase_Close(Connection);
    if (Driver != nullptr) lib.DBXBase_Close(Driver);
  }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;
};

// TQuery: what one query of a session keeps for the next: the columns and
// their buffers (made again only when a column needs a larger one), whether
// the query times itself and whether it lists the columns' types. A repeated
// query is timed by its caller and lists nothing, so that the host does no
// more a query than db-lib's (dblib_repeat): no allocation, and the clocks
// read only around the whole query.
struct TQuery {
  std::vector<TColumn> Columns;
  bool Timed = true;
  bool ListTypes = true;
};

// RunQuery: one query on an open session, every value read through the
// reader; when q.Timed, timed from sending it to the last row. The reader is
// closed (outside that time) so that the next query can follow on the
// connection.
TFetchResult RunQuery(TSession& session, const std::u16string& text, TQuery& q) {
  const TLibrary& lib = Lib();
  TFetchResult r;
  std::chrono::steady_clock::time_point start;
  if (q.Timed) start = std::chrono::steady_clock::now();
  DBXReader reader = nullptr;
  Check(lib.DBXCommand_ExecuteImmediate(session.Command, text.c_str(), &reader), session.Command,
        "executing failed");
  if (reader == nullptr) throw std::runtime_error("the query gave no result set");
  int32_t count = 0;
  Check(lib.DBXReader_GetColumnCount(reader, &count), reader, "reading the columns failed");
  if (q.Columns.size() < size_t(count)) q.Columns.resize(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    TColumn& c = q.Columns[size_t(i)];
    char16_t name[DBX_MAX_NAME_UNITS];
    Check(lib.DBXReader_GetColumnMetadata(reader, i, name, &c.Type, &c.SubType, &c.Length, &c.Precision, &c.Scale,
                                          &c.Flags),
          reader, "reading the columns failed");
    // Strings: the column's length and a terminator (wide text in units).
    const int64_t length = c.Length > 0 ? c.Length : 0;
    const size_t size = size_t(c.Type == DBX_TYPE_WIDESTRING ? 2 * (length + 1) : length + 2);
    if (c.Buffer.size() < size) c.Buffer.resize(size);
    if (q.ListTypes) {
      if (i > 0) r.Types += ',';  // piece by piece: "," + string gives GCC 12 at -O3 a false -Wrestrict
      r.Types += std::to_string(c.Type);
    }
  }
  // Held locally: the getters are called through pointers, so a member read
  // in the loop would be read again for every value.
  TColumn* const columns = q.Columns.data();
  uint64_t check = 0;
  int64_t rows = 0;
  for (;;) {
    const DBXStatus s = lib.DBXReader_Next(reader);
    if (s == DBX_END_OF_DATA) break;
    Check(s, reader, "reading a row failed");
    ++rows;
    for (int32_t i = 0; i < count; ++i) ReadValue(lib, reader, i, columns[i], check);
  }
  r.Rows = rows;
  r.Check = check;
  if (q.Timed) r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  lib.DBXBase_Close(reader);
  return r;
}

// FetchAll: one connection, one query, every value read through the reader.
TFetchResult FetchAll(int port, const std::string& sql, int packetSize, bool fetchAll, bool encrypt, bool defaults) {
  TSession session(port, packetSize, fetchAll, encrypt, defaults);
  TQuery q;
  return RunQuery(session, Widen(sql), q);
}

void BM_FetchBlastExports(benchmark::State& state) {
  const char* port = std::getenv("JVO_FETCH_PORT");
  if (port == nullptr) {
    state.SkipWithError("JVO_FETCH_PORT is not set (start tls_blast_server.py --encrypt off, or use run_fetch.sh)");
    return;
  }
  int64_t rows = 0;
  for (auto _ : state) {
    const TFetchResult r = FetchAll(std::atoi(port), "select * from blast", 4096, false, false, false);
    benchmark::DoNotOptimize(r.Check);
    rows += r.Rows;
    state.SetIterationTime(r.Seconds);
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FetchBlastExports)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// ClockSeconds: a clock's time (CLOCK_PROCESS_CPUTIME_ID: the CPU time of
// the whole process, the driver's threads included).
double ClockSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// RepeatQuery: Queries runs of one query on one connection (the first,
// untimed, warms the connection up); prints "queries N rows R median S min S
// cpu C": the median and the least wall time of one query, and the median
// CPU time of the process over one query (on a loaded machine the wall time
// also counts the time other processes held the core). Each query is timed
// as dblib_repeat times its own: both clocks read before and after the
// whole query (its reader's close included), into arrays made beforehand.
int RepeatQuery(int port, const std::string& sql, int packet, bool fetchAll, bool encrypt, bool defaults,
                int queries) {
  TSession session(port, packet, fetchAll, encrypt, defaults);
  const std::u16string text = Widen(sql);
  uint64_t check = 0;
  TQuery q;
  const TFetchResult first = RunQuery(session, text, q);
  q.Timed = false;
  q.ListTypes = false;
  std::vector<double> seconds(static_cast<size_t>(queries)), cpu(static_cast<size_t>(queries));
  for (int i = 0; i < queries; ++i) {
    const double t0 = ClockSeconds(CLOCK_MONOTONIC), c0 = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const TFetchResult r = RunQuery(session, text, q);
    seconds[size_t(i)] = ClockSeconds(CLOCK_MONOTONIC) - t0;
    cpu[size_t(i)] = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    if (r.Rows != first.Rows) throw std::runtime_error("a query gave another count of rows");
    check += r.Check;
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("queries %d rows %lld median %.9f min %.9f cpu %.9f\n", queries, static_cast<long long>(first.Rows),
              seconds[seconds.size() / 2], seconds[0], cpu[cpu.size() / 2]);
  std::fprintf(stderr, "check %llu types %s\n", static_cast<unsigned long long>(check), first.Types.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && argv[1][0] >= '0' && argv[1][0] <= '9') {
    const int port = std::atoi(argv[1]);
    const std::string sql = argc >= 3 ? argv[2] : "select * from blast";
    const int packet = argc >= 4 ? std::atoi(argv[3]) : 4096;
    bool fetchAll = false, encrypt = false, defaults = false;
    int queries = 0;
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "fetchall") == 0) {
        fetchAll = true;
      } else if (std::strcmp(argv[i], "encrypt") == 0) {
        encrypt = true;
      } else if (std::strcmp(argv[i], "defaults") == 0) {
        defaults = true;
      } else if (std::strcmp(argv[i], "largeint") == 0) {
        gDefaultsLargeint = true;
      } else if (std::strncmp(argv[i], "rowset=", 7) == 0 && std::atoi(argv[i] + 7) > 0) {
        gRowSetSize = std::atoi(argv[i] + 7);
      } else if (std::strncmp(argv[i], "repeat=", 7) == 0 && std::atoi(argv[i] + 7) > 0) {
        queries = std::atoi(argv[i] + 7);
      } else {
        std::fprintf(stderr, "unknown option %s (expected: fetchall, encrypt, defaults, largeint, rowset=N, repeat=N)\n", argv[i]);
        return 2;
      }
    }
    if (gDefaultsLargeint && !defaults) {
      std::fprintf(stderr, "largeint goes with defaults (the other runs set EnableLargeint already)\n");
      return 2;
    }
    try {
      if (queries > 0) return RepeatQuery(port, sql, packet, fetchAll, encrypt, defaults, queries);
      const TFetchResult r = FetchAll(port, sql, packet, fetchAll, encrypt, defaults);
      std::printf("rows %lld seconds %.6f\n", static_cast<long long>(r.Rows), r.Seconds);
      std::fprintf(stderr, "check %llu types %s\n", static_cast<unsigned long long>(r.Check), r.Types.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fetch failed: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
