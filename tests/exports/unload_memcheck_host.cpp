// A host that loads and unloads the library again and again, for a run
// under valgrind's memcheck (unload_leaves_nothing_peer_test.cpp starts
// it): each cycle loads the library with dlopen, gets the driver, connects
// to the test server, runs SELECT 1 and reads its row, then closes the
// reader, the command, the connection and the driver (a cycle "c") or
// leaves the driver, the connection and the command open, their handles
// kept by the host (a cycle "o"), and unloads the library. PLAN names the
// cycles in order ("ccoo": two closed, then two left open). After each
// cycle memcheck is asked for a leak check of the whole heap (a client
// request; outside valgrind it does nothing) and the cycle's line gives
// what it found, in bytes:
//
//   cycle N c|o sockets S errors E leaked L dubious D reachable R
//
// E counts memcheck's errors so far (bad reads and writes, uses of
// undefined values, bad frees); L is the definitely and indirectly lost
// bytes, D the possibly lost, R the still reachable.
//
// S is the number of sockets the process holds beyond those it held before
// the first load. A step that fails prints "fail N what" and ends the run.
//
// usage: unload_memcheck_host LIBRARY PORT PLAN
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbxhost/dbx_library.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define JVO_HOST_HAS_MEMCHECK 1
#endif

namespace {

int Sockets() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      char target[64];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
      if (len > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

struct TProps {
  std::vector<std::u16string> Names, Values;
  std::vector<const char16_t*> N, V;
  TProps(std::initializer_list<std::pair<std::u16string, std::u16string>> pairs) {
    for (const auto& [n, v] : pairs) {
      Names.push_back(n);
      Values.push_back(v);
    }
    for (size_t i = 0; i < Names.size(); ++i) {
      N.push_back(Names[i].c_str());
      V.push_back(Values[i].c_str());
    }
  }
  int32_t Count() const { return int32_t(N.size()); }
};

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Cycle: one load, use and unload; "" or what failed.
// The handles of the cycles that left them open (room made before the
// first cycle: the list itself does not grow from one cycle to the next).
std::vector<void*> gKept;

std::string Cycle(const char* library, int port, bool leaveOpen) {
  dbxhost::TDbxLibrary lib;
  std::string error;
  if (!lib.Load(library, error)) return "load: " + error;
  const TProps driverProps{{u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl"},
                           {u"GetDriverFunc", u"getSQLDriverSQLServer"},
                           {u"LibraryName", u"libdbexpjvo40.so"}};
  DBXDriver driver = nullptr;
  if (lib.DBXLoader_GetDriver(driverProps.Count(), driverProps.N.data(), driverProps.V.data(), nullptr, &driver) != 0)
    return "no driver";
  DBXConnection connection = nullptr;
  if (lib.DBXDriver_CreateConnection(driver, &connection) != 0) return "no connection";
  const TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},
                     {u"User_Name", u"sa"},        {u"Password", u"Loopback#1"},
                     {u"Server Port", Utf16(std::to_string(port))}};
  if (lib.DBXConnection_Connect(connection, props.Count(), props.N.data(), props.V.data()) != 0) return "connect";
  DBXCommand command = nullptr;
  DBXReader reader = nullptr;
  if (lib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 ||
      lib.DBXCommand_ExecuteImmediate(command, u"SELECT 1", &reader) != 0 || reader == nullptr ||
      lib.DBXReader_Next(reader) != 0)
    return "query";
  int32_t value = 0, isNull = 1;
  if (lib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(reader), 0, &value, &isNull) != 0 || value != 1 || isNull != 0)
    return "the row read wrong";
  if (lib.DBXBase_Close(reader) != 0) return "close reader";
  if (leaveOpen) gKept.insert(gKept.end(), {driver, connection, command});
  if (!leaveOpen && (lib.DBXBase_Close(command) != 0 || lib.DBXBase_Close(connection) != 0 ||
                     lib.DBXBase_Close(driver) != 0))
    return "close";
  if (dlclose(lib.Handle) != 0) return "dlclose";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LIBRARY PORT PLAN\n", argv[0]);
    return 2;
  }
#if !defined(JVO_HOST_HAS_MEMCHECK)
  std::printf("fail 0 built without valgrind's memcheck.h (install valgrind)\n");
  return 1;
#else
  const int port = std::atoi(argv[2]);
  const std::string plan = argv[3];
  gKept.reserve(3 * plan.size());
  // The first line before the first cycle: the buffer of standard output
  // is made before the first count.
  std::printf("plan %s\n", plan.c_str());
  const int before = Sockets();
  for (size_t i = 0; i < plan.size(); ++i) {
    const int n = int(i) + 1;
    const std::string failure = Cycle(argv[1], port, plan[i] == 'o');
    if (!failure.empty()) {
      std::printf("fail %d %s\n", n, failure.c_str());
      return 1;
    }
    unsigned long leaked = 0, dubious = 0, reachable = 0, suppressed = 0;
    VALGRIND_DO_LEAK_CHECK;
    VALGRIND_COUNT_LEAKS(leaked, dubious, reachable, suppressed);
    (void)suppressed;
    const unsigned errors = VALGRIND_COUNT_ERRORS;
    std::printf("cycle %d %c sockets %d errors %u leaked %lu dubious %lu reachable %lu\n", n, plan[i],
                Sockets() - before, errors, leaked, dubious, reachable);
    std::fflush(stdout);
  }
  return 0;
#endif
}
