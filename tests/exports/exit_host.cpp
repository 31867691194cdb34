// A host that ends its process while other threads of it are inside calls
// of the library (process_end_peer_test.cpp starts it, again and again,
// and checks that each run ends with the status the host chose, never
// with a signal or another status).
//
// usage: exit_host LIBRARY PORT KIND MONITOR_PORT SILENT_PORT
//
//   pending   a thread connecting to SILENT_PORT (a listener that drops
//             every SYN: the connect stays pending; one that ends is
//             closed and the next begins) and a thread running
//             statements whose events go to the monitor on MONITOR_PORT;
//             the main thread calls exit(5) while both are inside calls
//   worker    a thread looping SELECT 1 (its events to the monitor when
//             MONITOR_PORT is not 0); main returns 5 while it runs
//   callback  a thread looping SELECT 1; the main thread runs a batch
//             whose PRINT reaches its trace callback, which calls exit(6)
//             (its own call is then never to return)
//   tls       three threads connecting to "localhost" (a server whose
//             certificate is SSL_CERT_FILE) with Encrypt=True and closing,
//             again and again; the main thread calls exit(5) once a login
//             checked the certificate (the others are inside theirs)
//   slowexit  the host's own exit handler, registered before the library
//             is loaded, takes 2 s; a thread's statement is answered 3 s
//             after it began (WAITFOR), and the main thread calls exit(5)
//             half a second after it began: the library's end gives up
//             waiting for it, and the call goes on, the answer read, while
//             the host's handler runs
//
// The looping threads go on calling whatever the calls answer (a host
// that does not look at its statuses), so calls keep arriving while the
// process ends. A step that fails before the end prints "fail what" and
// ends the run with status 1.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dbxhost/dbx_library.h"

namespace {

dbxhost::TDbxLibrary gLib;
DBXDriver gDriver = nullptr;
int gPort = 0;
int gMonitorPort = 0;

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int32_t IgnoreTrace(void*, int64_t, const char16_t*) { return 0; }

int32_t ExitOnHello(void*, int64_t category, const char16_t* text) {
  if (category == 128 && text != nullptr && std::u16string(text).find(u"hello") != std::u16string::npos) std::exit(6);
  return 0;
}

// Connect: a new connection to Port (with the monitor and a trace callback
// when asked, over TLS to "localhost" with the certificate checked when
// Tls); its status.
DBXStatus Connect(DBXConnection& connection, int port, bool monitor, const char* timeout = "15", bool tls = false) {
  if (gLib.DBXDriver_CreateConnection(gDriver, &connection) != 0) return -1;
  std::vector<std::u16string> names{u"HostName", u"Database", u"User_Name", u"Password", u"Server Port",
                                    u"Connection Timeout"};
  std::vector<std::u16string> values{tls ? u"localhost" : u"127.0.0.1", u"master", u"sa", u"Loopback#1",
                                     Utf16(std::to_string(port)), Utf16(timeout)};
  if (tls) {
    names.push_back(u"Custom String");
    values.push_back(u"Encrypt=True");
  }
  if (monitor) {
    gLib.DBXConnection_SetCallbackEvent(connection, nullptr, &IgnoreTrace);
    names.insert(names.end(), {u"TrelvinHost", u"TrelvinPort"});
    values.insert(values.end(), {u"127.0.0.1", Utf16(std::to_string(gMonitorPort))});
  }
  std::vector<const char16_t*> n, v;
  for (size_t i = 0; i < names.size(); ++i) {
    n.push_back(names[i].c_str());
    v.push_back(values[i].c_str());
  }
  return gLib.DBXConnection_Connect(connection, int32_t(n.size()), n.data(), v.data());
}

// Loop: SELECT 1 on Connection for ever, each statement counted (its
// status is not looked at).
[[noreturn]] void Loop(DBXConnection connection, std::atomic<int>* statements) {
  for (;;) {
    DBXCommand command = nullptr;
    DBXReader reader = nullptr;
    gLib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command);
    gLib.DBXCommand_ExecuteImmediate(command, u"SELECT 1 AS v", &reader);
    gLib.DBXReader_Next(reader);
    int32_t value = 0, isNull = 0;
    gLib.DBXRow_GetInt32(reinterpret_cast<DBXRow>(reader), 0, &value, &isNull);
    gLib.DBXBase_Close(command);
    ++*statements;
  }
}

// StartLooping: a connected thread looping SELECT 1; returns once it ran a
// few statements.
void StartLooping(bool monitor, std::atomic<int>& statements) {
  DBXConnection connection = nullptr;
  if (Connect(connection, gPort, monitor) != 0) {
    std::printf("fail connect\n");
    std::exit(1);
  }
  std::thread([connection, &statements] { Loop(connection, &statements); }).detach();
  while (statements.load() < 3) std::this_thread::yield();
}

// SlowExitHandler: the host's own exit handler, 2 s long.
void SlowExitHandler() { usleep(2000000); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s LIBRARY PORT KIND MONITOR_PORT SILENT_PORT\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Before the library is loaded: it runs after the library's end.
  if (std::string(argv[3]) == "slowexit") std::atexit(&SlowExitHandler);
  std::string error;
  if (!gLib.Load(argv[1], error)) {
    std::printf("fail load: %s\n", error.c_str());
    return 1;
  }
  gPort = std::atoi(argv[2]);
  const std::string kind = argv[3];
  gMonitorPort = std::atoi(argv[4]);
  const int silentPort = std::atoi(argv[5]);
  const char16_t* names[] = {u"DriverPackageLoader", u"GetDriverFunc", u"LibraryName"};
  const char16_t* values[] = {u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl", u"getSQLDriverSQLServer",
                              u"libdbexpjvo40.so"};
  if (gLib.DBXLoader_GetDriver(3, names, values, nullptr, &gDriver) != 0) {
    std::printf("fail driver\n");
    return 1;
  }
  static std::atomic<int> statements{0};
  if (kind == "pending") {
    static std::atomic<bool> connecting{false};
    std::thread([silentPort] {
      // Each connect that ends (abandoned at the end) is closed, and the
      // next one begins.
      for (;;) {
        DBXConnection connection = nullptr;
        connecting = true;
        Connect(connection, silentPort, false, "60");
        gLib.DBXBase_Close(connection);
      }
    }).detach();
    StartLooping(true, statements);
    while (!connecting.load()) std::this_thread::yield();
    // The connect is pending by now (its SYN unanswered), or about to be.
    usleep(50000);
    std::exit(5);
  }
  if (kind == "tls") {
    static std::atomic<int> logins{0};
    for (int i = 0; i < 3; ++i)
      std::thread([] {
        for (;;) {
          DBXConnection connection = nullptr;
          if (Connect(connection, gPort, false, "15", true) == 0) ++logins;
          gLib.DBXBase_Close(connection);
        }
      }).detach();
    while (logins.load() < 1) std::this_thread::yield();
    std::exit(5);
  }
  if (kind == "slowexit") {
    static std::atomic<bool> asked{false};
    DBXConnection connection = nullptr;
    if (Connect(connection, gPort, false) != 0) {
      std::printf("fail connect\n");
      return 1;
    }
    std::thread([connection] {
      DBXCommand command = nullptr;
      DBXReader reader = nullptr;
      gLib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command);
      asked = true;
      gLib.DBXCommand_ExecuteImmediate(command, u"WAITFOR DELAY '00:00:03'; SELECT 1 AS v", &reader);
      Loop(connection, &statements);
    }).detach();
    while (!asked.load()) std::this_thread::yield();
    usleep(500000);
    std::exit(5);
  }
  if (kind == "worker") {
    StartLooping(gMonitorPort != 0, statements);
    return 5;
  }
  if (kind == "callback") {
    StartLooping(false, statements);
    DBXConnection connection = nullptr;
    if (Connect(connection, gPort, false) != 0) {
      std::printf("fail connect\n");
      return 1;
    }
    gLib.DBXConnection_SetCallbackEvent(connection, nullptr, &ExitOnHello);
    DBXCommand command = nullptr;
    DBXReader reader = nullptr;
    gLib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command);
    gLib.DBXCommand_ExecuteImmediate(command, u"PRINT 'hello'; SELECT 1 AS v", &reader);
    std::printf("fail the callback did not end the process\n");
    return 1;
  }
  std::printf("fail unknown kind %s\n", kind.c_str());
  return 1;
}
