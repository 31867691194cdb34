// A host whose threads end inside calls of the library without the call
// returning: cancelled (pthread_cancel) while a TLS login checks the
// server's certificate against a large trust file, or ended by the host's
// own trace callback (pthread_exit) inside DBXBase_Close. Started again and
// again by thread_end_peer_test.cpp: each run must end with status 0 (every
// thread joined, the process going on), never an abort.
//
// usage: thread_end_host LIBRARY PORT KIND [FRACTION...]
//
//   trust  logins over TLS to "localhost" whose certificate is checked
//          against SSL_CERT_FILE: a first login on the main thread times a
//          login that reads the file (the process's first); then, for each
//          FRACTION, the file's times move (the next login reads it again),
//          four threads log in at once (one reads the file, the others wait
//          for that read) and are cancelled that fraction of the timed
//          login after they began; once joined, their connections close
//          and a last login works
//   close  each case on a thread of its own: the trace callback of a
//          DBXBase_Close calls pthread_exit at the first line that holds
//          the case's text; the thread ends there (joined with its exit
//          value), the handle is gone, a connection whose command was
//          closed so has failed for good and connects again, and a new
//          connection works
//
// A step that goes wrong prints "fail what" and ends the run with status 1.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbxhost/dbx_library.h"

namespace {

dbxhost::TDbxLibrary gLib;
DBXDriver gDriver = nullptr;
int gPort = 0;

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

[[noreturn]] void Fail(const std::string& what) {
  std::printf("fail %s\n", what.c_str());
  std::_Exit(1);
}

// Connect: Connection (made when null) connected to the server, over TLS
// to "localhost" with the certificate checked when Tls, with the property
// Name = Value when given; its status.
DBXStatus Connect(DBXConnection& connection, bool tls, const char16_t* name = nullptr,
                  const char16_t* value = nullptr) {
  if (connection == nullptr && gLib.DBXDriver_CreateConnection(gDriver, &connection) != 0) return -1;
  const std::u16string port = Utf16(std::to_string(gPort));
  std::vector<const char16_t*> names{u"HostName", u"Database", u"User_Name", u"Password", u"Server Port",
                                     u"Connection Timeout"};
  std::vector<const char16_t*> values{tls ? u"localhost" : u"127.0.0.1", u"master", u"sa", u"Loopback#1",
                                      port.c_str(), u"60"};
  if (tls) {
    names.push_back(u"Custom String");
    values.push_back(u"Encrypt=True");
  }
  if (name != nullptr) {
    names.push_back(name);
    values.push_back(value);
  }
  return gLib.DBXConnection_Connect(connection, int32_t(names.size()), names.data(), values.data());
}

// Run: Text on a new command of Connection, its first result's first row
// read; the status.
DBXStatus Run(DBXConnection connection, const char16_t* text) {
  DBXCommand command = nullptr;
  DBXReader reader = nullptr;
  DBXStatus st = gLib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command);
  if (st == 0) st = gLib.DBXCommand_ExecuteImmediate(command, text, &reader);
  if (st == 0 && reader != nullptr) st = gLib.DBXReader_Next(reader);
  if (command != nullptr) gLib.DBXBase_Close(command);
  return st;
}

// NewConnectionWorks: a new connection runs SELECT 1 and closes.
bool NewConnectionWorks(bool tls) {
  DBXConnection connection = nullptr;
  const bool works = Connect(connection, tls) == 0 && Run(connection, u"SELECT 1") == 0;
  return gLib.DBXBase_Close(connection) == 0 && works;
}

// Join: the thread's end within a minute (a hang guard); its exit value.
void* Join(pthread_t thread, const char* what) {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  void* result = nullptr;
  if (pthread_timedjoin_np(thread, &result, &until) != 0) Fail(std::string(what) + ": the thread did not end");
  return result;
}

// Deep: Body run 64 KiB down the thread's stack. A forced unwind runs no
// end of the frames it leaves, so the address sanitizer's marks around
// their locals stay on the stack, and its own end of the thread, near the
// stack's top, would take them for an overflow of its own locals; below
// this frame (whose room carries no marks) they stand far from it.
template <class F>
[[gnu::noinline, gnu::no_sanitize_address]] void Deep(F&& body) {
  volatile char room[64 * 1024];
  room[0] = 0;
  body();
  room[sizeof room - 1] = 0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- trust ----

// Login: the thread's TLS login, then a wait that only the cancel ends.
[[gnu::no_sanitize_address]] void* Login(void* slot) {
  Deep([slot] {
    Connect(*static_cast<DBXConnection*>(slot), true);
    static const timespec kPause{0, 10000000};
    for (;;) nanosleep(&kPause, nullptr);
  });
  return nullptr;
}

void RunTrust(const std::vector<double>& fractions) {
  const char* trust = std::getenv("SSL_CERT_FILE");
  if (trust == nullptr) Fail("SSL_CERT_FILE is not set");
  const auto start = std::chrono::steady_clock::now();
  if (!NewConnectionWorks(true)) Fail("the first TLS login");
  const double login = Seconds(start);
  time_t moved = time(nullptr);
  for (const double fraction : fractions) {
    // Other times than the file had: the next login reads it again.
    const timespec times[2] = {{++moved, 0}, {moved, 0}};
    if (utimensat(AT_FDCWD, trust, times, 0) != 0) Fail("the trust file's times");
    constexpr int kThreads = 4;
    DBXConnection connections[kThreads] = {};
    pthread_t threads[kThreads];
    for (int i = 0; i < kThreads; ++i)
      if (gLib.DBXDriver_CreateConnection(gDriver, &connections[i]) != 0 ||
          pthread_create(&threads[i], nullptr, &Login, &connections[i]) != 0)
        Fail("a login thread");
    const double ns = fraction * login * 1e9;
    const timespec wait{time_t(ns / 1e9), long(ns - double(time_t(ns / 1e9)) * 1e9)};
    nanosleep(&wait, nullptr);
    for (pthread_t t : threads) pthread_cancel(t);
    for (pthread_t t : threads)
      if (Join(t, "a cancelled login") != PTHREAD_CANCELED) Fail("a login thread ended otherwise than cancelled");
    for (DBXConnection c : connections)
      if (gLib.DBXBase_Close(c) != 0) Fail("the close of a cancelled login's connection");
  }
  if (!NewConnectionWorks(true)) Fail("a TLS login after the cancels");
}

// ---- close ----

void* const kEnded = reinterpret_cast<void*>(uintptr_t(42));

// TExitAt: pthread_exit from the trace callback at the first line holding
// Text, once Armed.
struct TExitAt {
  const char16_t* Text = u"";
  std::atomic<bool> Armed{false};
};

int32_t ExitAtText(void* context, int64_t, const char16_t* text) {
  auto* at = static_cast<TExitAt*>(context);
  if (!at->Armed.load() || text == nullptr) return 0;
  if (std::u16string(text).find(at->Text) != std::u16string::npos) pthread_exit(kEnded);
  return 0;
}

struct TClosing {
  DBXHandle Handle;
  TExitAt* At;
  DBXStatus Status = -1;
};

[[gnu::no_sanitize_address]] void* CloseOnThread(void* arg) {
  Deep([arg] {
    auto* c = static_cast<TClosing*>(arg);
    c->At->Armed = true;
    c->Status = gLib.DBXBase_Close(c->Handle);
  });
  return nullptr;
}

void RunClose() {
  enum TTarget { kCommand, kConnection };
  const struct {
    const char* Name;
    const char16_t* Property;  // a property of the connection (null: none) ...
    const char16_t* Value;     // ... and its value
    bool Prepared;
    TTarget Target;
    const char16_t* ExitAt;
  } cases[] = {
      {"a command, at a PRINT of the rest of its response", nullptr, nullptr, false, kCommand, u"bye"},
      {"a command, FetchAll=False", u"FetchAll", u"False", false, kCommand, u"bye"},
      {"a command, MARS", u"Custom String", u"MultipleActiveResultSets=True", false, kCommand, u"bye"},
      {"a prepared command", nullptr, nullptr, true, kCommand, u"bye"},
      {"a connection, at its Disconnect line", nullptr, nullptr, false, kConnection, u"Disconnect"},
      {"a connection, at a PRINT of its command's rest", nullptr, nullptr, false, kConnection, u"bye"},
  };
  for (const auto& tc : cases) {
    const std::string name = tc.Name;
    DBXConnection connection = nullptr;
    if (Connect(connection, false, tc.Property, tc.Value) != 0) Fail(name + ": connect");
    TExitAt at;
    at.Text = tc.ExitAt;
    if (gLib.DBXConnection_SetCallbackEvent(connection, &at, &ExitAtText) != 0) Fail(name + ": the callback");
    DBXCommand command = nullptr;
    DBXReader reader = nullptr;
    if (gLib.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0) Fail(name + ": a command");
    const char16_t* text = u"SELECT 1 AS v UNION ALL SELECT 2; PRINT 'bye'; SELECT 3 AS w";
    DBXStatus st;
    if (tc.Prepared) {
      st = gLib.DBXCommand_Prepare(command, text, 0);
      if (st == 0) st = gLib.DBXCommand_Execute(command, &reader);
    } else {
      st = gLib.DBXCommand_ExecuteImmediate(command, text, &reader);
    }
    if (st != 0 || gLib.DBXReader_Next(reader) != 0) Fail(name + ": the statement");
    TClosing closing{tc.Target == kCommand ? DBXHandle(command) : DBXHandle(connection), &at};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &CloseOnThread, &closing) != 0) Fail(name + ": a thread");
    if (Join(thread, tc.Name) != kEnded) Fail(name + ": the close returned " + std::to_string(closing.Status));
    at.Armed = false;
    // The handle (and what it owned) is gone.
    if (gLib.DBXBase_Close(closing.Handle) != DBX_INVALID_HANDLE) Fail(name + ": the handle is still there");
    if (tc.Target == kConnection) {
      if (gLib.DBXBase_Close(command) != DBX_INVALID_HANDLE) Fail(name + ": its command is still there");
    } else {
      // The rest stood read part-way: the connection has failed for good,
      // and connects again.
      if (Run(connection, u"SELECT 1") == 0) Fail(name + ": a statement ran on the connection");
      if (Connect(connection, false, tc.Property, tc.Value) != 0 || Run(connection, u"SELECT 1") != 0)
        Fail(name + ": the connection does not connect again");
      if (gLib.DBXBase_Close(connection) != 0) Fail(name + ": the connection's close");
    }
    if (!NewConnectionWorks(false)) Fail(name + ": a new connection");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LIBRARY PORT KIND [FRACTION...]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::string error;
  if (!gLib.Load(argv[1], error)) Fail("load: " + error);
  gPort = std::atoi(argv[2]);
  const std::string kind = argv[3];
  const char16_t* names[] = {u"DriverPackageLoader", u"GetDriverFunc", u"LibraryName"};
  const char16_t* values[] = {u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl", u"getSQLDriverSQLServer",
                              u"libdbexpjvo40.so"};
  if (gLib.DBXLoader_GetDriver(3, names, values, nullptr, &gDriver) != 0) Fail("driver");
  if (kind == "trust") {
    std::vector<double> fractions;
    for (int i = 4; i < argc; ++i) fractions.push_back(std::atof(argv[i]));
    RunTrust(fractions);
  } else if (kind == "close") {
    RunClose();
  } else {
    Fail("unknown kind " + kind);
  }
  if (gLib.DBXBase_Close(gDriver) != 0) Fail("the driver's close");
  return 0;
}
