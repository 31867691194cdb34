// Tracing seen from outside: the test host installs a trace callback and
// points the SQL monitor at a recording listener (the transport's Python
// peer, whose decoder is independent of the library), then connects, runs
// a transaction, fails a login and disconnects. The host receives the start
// texts and the error text with their categories; the listener receives a
// start and an end event for each operation, the end with the start's id.
// No password appears on either side.
//
// The monitor client takes its address once per process, on its first
// event; each test therefore runs its body in a fresh process of its own
// (a death test in the re-executing style), so that the address it sets is
// the one the monitor uses even when other tests of this binary traced
// before.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "host_fixture.h"
#include "resident_peak.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

struct TTraceLine {
  int64_t Category;
  std::string Text;
};
std::vector<TTraceLine> gTrace;
int gHandle;

int32_t RecordTrace(void* handle, int64_t category, const char16_t* text) {
  EXPECT_EQ(handle, &gHandle);
  // The server's informational messages (category 128: the database and
  // language changes of every login) are not what these tests count.
  if (category == 128) return 0;
  std::string narrow;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) narrow += static_cast<char>(*p);
  gTrace.push_back({category, narrow});
  return 0;
}

std::string PeerScript() {
  // Appended to a named string: the temporary of std::string(...) + "..." makes
  // GCC 12 warn falsely of an out-of-bounds copy at some checkout path lengths.
  std::string path = JVO_SOURCE_DIR;
  path += "/tests/transport/peers/transport_peer.py";
  return path;
}

// TMonitorListener: the transport's Python peer recording the monitor
// stream into Out + ".1"; Port is the port it listens on (or its first
// line when it did not start).
struct TMonitorListener {
  TScratchDir Dir{"trace"};
  std::string Out = Dir.Path() + "/monitor";
  TChildProcess Child;
  std::string Port;
  bool Start() {
    if (!Child.Start({Python(), "-u", PeerScript(), "monitor", Out}) || !Child.ReadLine(Port)) return false;
    if (Port.rfind("PORT ", 0) != 0) return false;
    Port = Port.substr(5);
    return true;
  }
};

// Decoded: the recorded monitor stream, one line per message, without the
// keep-alives.
std::vector<std::string> Decoded(const std::string& file) {
  TChildProcess child;
  std::vector<std::string> lines;
  if (!child.Start({Python(), "-u", PeerScript(), "decode", file})) return lines;
  std::istringstream in(child.ReadAll());
  child.Wait();
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "6") lines.push_back(line);
  return lines;
}

std::vector<std::string> WaitForMessages(const std::string& file, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    lines = Decoded(file);
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '|') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// InFreshProcess: Body in a new process of this test binary; its failures
// are reported there and fail the test here.
#define IN_FRESH_PROCESS(body)                                                              \
  do {                                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                         \
    EXPECT_EXIT(                                                                            \
        {                                                                                   \
          body();                                                                           \
          std::exit(::testing::Test::HasFailure() ? 1 : 0);                                \
        },                                                                                  \
        ::testing::ExitedWithCode(0), "");                                                  \
  } while (0)

void HostAndMonitorSeeTheConnectionsOperations() {
  TMonitorListener listener;
  ASSERT_TRUE(listener.Start()) << "the monitor listener did not start: " << listener.Port;
  const std::string& out = listener.Out;
  const std::string& monitorPort = listener.Port;

  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverHost& h = Host();
  DBXDriver driver = LoadDriver();
  ASSERT_NE(driver, nullptr);
  DBXConnection conn = nullptr;
  ASSERT_EQ(h.DBXDriver_CreateConnection(driver, &conn), 0);
  ASSERT_EQ(h.DBXConnection_SetCallbackEvent(conn, &gHandle, &RecordTrace), 0);
  auto connect = [&](const std::u16string& password) {
    TProps props{{u"DriverName", u"SQLServerJVO"},
                 {u"HostName", u"127.0.0.1"},
                 {u"Database", u"testdb"},
                 {u"User_Name", u"sa"},
                 {u"Password", password},
                 {u"Server Port", Utf16(std::to_string(srv.Port()))},
                 {u"TrelvinHost", u"127.0.0.1"},
                 {u"TrelvinPort", Utf16(monitorPort)}};
    return h.DBXConnection_Connect(conn, props.Count(), props.Names(), props.Values());
  };

  ASSERT_EQ(connect(u"Loopback#1"), 0) << ErrorMessage(conn);
  DBXTransaction tx = nullptr;
  ASSERT_EQ(h.DBXConnection_BeginTransaction(conn, &tx, xilREADCOMMITTED), 0) << ErrorMessage(conn);
  ASSERT_EQ(h.DBXConnection_Commit(conn, tx), 0) << ErrorMessage(conn);
  ASSERT_EQ(h.DBXConnection_Disconnect(conn), 0);
  EXPECT_EQ(connect(u"Wrong#secret"), 12);
  EXPECT_EQ(h.DBXBase_Close(conn), 0);
  EXPECT_EQ(h.DBXBase_Close(driver), 0);

  // Closing the handle disconnects once more (traced as well).
  ASSERT_EQ(gTrace.size(), 7u) << testing::PrintToString(gTrace.back().Text);
  EXPECT_EQ(gTrace[0].Category, 16);
  EXPECT_EQ(gTrace[0].Text.rfind("Connect: user \"sa\", server \"", 0), 0u) << gTrace[0].Text;
  EXPECT_EQ(gTrace[1].Category, 32);
  EXPECT_EQ(gTrace[1].Text.rfind("Begin transaction: user \"sa\", server \"", 0), 0u) << gTrace[1].Text;
  EXPECT_EQ(gTrace[2].Category, 32);
  EXPECT_EQ(gTrace[2].Text.rfind("Commit: user \"sa\", server \"", 0), 0u) << gTrace[2].Text;
  EXPECT_EQ(gTrace[3].Category, 16);
  EXPECT_EQ(gTrace[3].Text.rfind("Disconnect: user \"sa\", server \"", 0), 0u) << gTrace[3].Text;
  EXPECT_EQ(gTrace[4].Category, 16);
  EXPECT_EQ(gTrace[4].Text.rfind("Connect: user \"sa\"", 0), 0u) << gTrace[4].Text;
  EXPECT_EQ(gTrace[5].Category, 4);
  EXPECT_EQ(gTrace[5].Text.rfind("Error: ", 0), 0u) << gTrace[5].Text;
  EXPECT_NE(gTrace[5].Text.find("Login failed for user 'sa'."), std::string::npos) << gTrace[5].Text;
  EXPECT_EQ(gTrace[6].Category, 16);
  EXPECT_EQ(gTrace[6].Text.rfind("Disconnect: user \"sa\"", 0), 0u) << gTrace[6].Text;
  for (const auto& t : gTrace) {
    EXPECT_EQ(t.Text.find("Loopback#1"), std::string::npos) << t.Text;
    EXPECT_EQ(t.Text.find("Wrong#secret"), std::string::npos) << t.Text;
  }

  // Startup, then a start and an end per operation (six operations).
  const std::vector<std::string> lines = WaitForMessages(out + ".1", 13);
  ASSERT_GE(lines.size(), 13u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("2|0|0|DBXJVO monitoring is started|", 0), 0u) << lines[0];
  const int kinds[] = {2, 4, 5, 3, 2, 3};
  for (size_t op = 0; op < 6; ++op) {
    const auto start = Fields(lines[1 + 2 * op]);
    const auto end = Fields(lines[2 + 2 * op]);
    ASSERT_GE(start.size(), 8u) << lines[1 + 2 * op];
    ASSERT_GE(end.size(), 7u) << lines[2 + 2 * op];
    EXPECT_EQ(start[0], "4");
    EXPECT_EQ(start[2], std::to_string(kinds[op]));
    EXPECT_EQ(start[4], std::to_string(op + 1)) << "ids count from 1";
    EXPECT_EQ(start[6].rfind("Connection (", 0), 0u) << lines[1 + 2 * op];  // ObjectName
    EXPECT_EQ(start[7], "1");                                                 // ObjectType
    EXPECT_EQ(end[0], "5");
    EXPECT_EQ(end[2], std::to_string(kinds[op]));
    EXPECT_EQ(end[4], start[4]) << "the end carries the start's id";
    EXPECT_EQ(end[5], op == 4 ? "1" : "0") << "failed flag";
  }
  EXPECT_NE(lines[10].find("Login failed for user 'sa'."), std::string::npos) << lines[10];
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("Loopback#1"), std::string::npos) << l;
    EXPECT_EQ(l.find("Wrong#secret"), std::string::npos) << l;
  }
}

void AMonitorThatIsNotThereFailsNothing() {
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverHost& h = Host();
  DBXDriver driver = LoadDriver();
  ASSERT_NE(driver, nullptr);
  DBXConnection conn = nullptr;
  ASSERT_EQ(h.DBXDriver_CreateConnection(driver, &conn), 0);
  ASSERT_EQ(h.DBXConnection_SetCallbackEvent(conn, &gHandle, &RecordTrace), 0);
  gTrace.clear();
  // Port 9 on loopback: nothing listens; the monitor drops its messages.
  TProps props{{u"DriverName", u"SQLServerJVO"},  {u"HostName", u"127.0.0.1"},
               {u"Database", u"testdb"},          {u"User_Name", u"sa"},
               {u"Password", u"Loopback#1"},      {u"Server Port", Utf16(std::to_string(srv.Port()))},
               {u"TrelvinHost", u"127.0.0.1"},    {u"TrelvinPort", u"9"}};
  EXPECT_EQ(h.DBXConnection_Connect(conn, props.Count(), props.Names(), props.Values()), 0) << ErrorMessage(conn);
  EXPECT_EQ(h.DBXConnection_Disconnect(conn), 0);
  EXPECT_EQ(gTrace.size(), 2u);
  EXPECT_EQ(h.DBXBase_Close(conn), 0);
  EXPECT_EQ(h.DBXBase_Close(driver), 0);
}

// Records: the decoded monitor stream as records (a description may hold
// CR LF, shown as "\r\n"), without the keep-alives.
std::vector<std::string> Records(const std::string& file, size_t n) {
  std::vector<std::string> records;
  for (int i = 0; i < 100; ++i) {
    TChildProcess child;
    if (!child.Start({Python(), "-u", PeerScript(), "decode", file})) return records;
    std::string all = child.ReadAll();
    child.Wait();
    for (size_t at; (at = all.find("\r\n")) != std::string::npos;) all.replace(at, 2, "\\r\\n");
    records.clear();
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line != "6") records.push_back(line);
    if (records.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return records;
}

void ExecuteAndPrepareAreTraced() {
  TMonitorListener listener;
  ASSERT_TRUE(listener.Start()) << "the monitor listener did not start: " << listener.Port;
  const std::string& out = listener.Out;

  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverHost& h = Host();
  DBXDriver driver = LoadDriver();
  ASSERT_NE(driver, nullptr);
  // Connected first, traced afterwards: only the statements are reported.
  auto open = [&](const char16_t* prepared) {
    DBXConnection conn = nullptr;
    EXPECT_EQ(h.DBXDriver_CreateConnection(driver, &conn), 0);
    TProps props{{u"HostName", u"127.0.0.1"},     {u"Database", u"testdb"},
                 {u"User_Name", u"sa"},           {u"Password", u"Loopback#1"},
                 {u"Server Port", Utf16(std::to_string(srv.Port()))},
                 {u"TrelvinHost", u"127.0.0.1"}, {u"TrelvinPort", Utf16(listener.Port)},
                 {u"Prepared", prepared}};
    EXPECT_EQ(h.DBXConnection_Connect(conn, props.Count(), props.Names(), props.Values()), 0) << ErrorMessage(conn);
    EXPECT_EQ(h.DBXConnection_SetCallbackEvent(conn, &gHandle, &RecordTrace), 0);
    return conn;
  };
  gTrace.clear();
  DBXConnection conn = open(u"False");
  DBXCommand c = nullptr;
  ASSERT_EQ(h.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &c), 0);
  ASSERT_EQ(h.DBXCommand_Prepare(c, u"SELECT ? AS v", 1), 0) << ErrorMessage(c);
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"v", 0, DBX_PARAM_IN, DBX_TYPE_ANSISTRING, 0, 20, 0, 0), 0);
  ASSERT_EQ(h.DBXWritableRow_SetString(c, 0, "abc", 3), 0);
  DBXReader r = nullptr;
  ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
  EXPECT_EQ(h.DBXBase_Close(c), 0);
  ASSERT_EQ(h.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &c), 0);
  EXPECT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT * FROM nothere", &r), DBX_FAILURE);
  const std::string message = ErrorMessage(c);
  EXPECT_EQ(h.DBXBase_Close(c), 0);
  EXPECT_EQ(h.DBXBase_Close(conn), 0);

  conn = open(u"True");
  ASSERT_EQ(h.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &c), 0);
  ASSERT_EQ(h.DBXCommand_Prepare(c, u"SELECT 1 AS v", 0), 0) << ErrorMessage(c);
  ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
  EXPECT_EQ(h.DBXBase_Close(c), 0);
  ASSERT_EQ(h.DBXConnection_CreateCommand(conn, u"Dbx.MetaData", &c), 0);
  ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, u"GetTables", &r), 0) << ErrorMessage(c);
  EXPECT_EQ(h.DBXBase_Close(c), 0);
  EXPECT_EQ(h.DBXBase_Close(conn), 0);
  EXPECT_EQ(h.DBXBase_Close(driver), 0);

  // The execute with its parameter line, the failed execute's start and its
  // error, the disconnect of the close; then prepare and execute, and the
  // catalogue query of a metadata command.
  ASSERT_EQ(gTrace.size(), 8u) << testing::PrintToString(gTrace.back().Text);
  EXPECT_EQ(gTrace[0].Category, 2);
  EXPECT_EQ(gTrace[0].Text, "Execute: SELECT ? AS v\r\n:1 (String[3],IN) = 'abc' \r\n");
  EXPECT_EQ(gTrace[1].Category, 2);
  EXPECT_EQ(gTrace[1].Text, "Execute: SELECT * FROM nothere\r\n");
  EXPECT_EQ(gTrace[2].Category, 4);
  EXPECT_EQ(gTrace[2].Text, "Error: " + message);
  EXPECT_NE(message.find("nothere"), std::string::npos) << message;
  EXPECT_EQ(gTrace[3].Category, 16);
  EXPECT_EQ(gTrace[4].Category, 1);
  EXPECT_EQ(gTrace[4].Text, "Prepare: SELECT 1 AS v");
  EXPECT_EQ(gTrace[5].Category, 2);
  EXPECT_EQ(gTrace[5].Text, "Execute: SELECT 1 AS v\r\n");
  EXPECT_EQ(gTrace[6].Category, 2);
  EXPECT_EQ(gTrace[6].Text.rfind("Execute: SELECT \r\n  999999 AS RECNO,\r\n", 0), 0u) << gTrace[6].Text;
  EXPECT_EQ(gTrace[7].Category, 16);
  for (const auto& t : gTrace) EXPECT_EQ(t.Text.find("Loopback#1"), std::string::npos) << t.Text;

  // Startup, then a start and an end with the same id per operation; the
  // statements are reported by the cursor, its connection as the parent.
  const std::vector<std::string> lines = Records(out + ".1", 15);
  ASSERT_GE(lines.size(), 15u) << testing::PrintToString(lines);
  const int kinds[] = {10, 10, 3, 8, 10, 10, 3};
  for (size_t op = 0; op < 7; ++op) {
    const auto start = Fields(lines[1 + 2 * op]);
    const auto end = Fields(lines[2 + 2 * op]);
    ASSERT_GE(start.size(), 14u) << lines[1 + 2 * op];
    ASSERT_GE(end.size(), 7u) << lines[2 + 2 * op];
    EXPECT_EQ(start[0], "4");
    EXPECT_EQ(start[2], std::to_string(kinds[op]));
    if (kinds[op] != 3) {
      EXPECT_EQ(start[6].rfind("Cursor (", 0), 0u) << lines[1 + 2 * op];
      EXPECT_EQ(start[7], "4");
      EXPECT_EQ(start[10].rfind("Connection (", 0), 0u) << lines[1 + 2 * op];
      EXPECT_EQ(start[11], "1");
    }
    EXPECT_EQ(end[0], "5");
    EXPECT_EQ(end[2], std::to_string(kinds[op]));
    EXPECT_EQ(end[4], start[4]) << "the end carries the start's id";
    EXPECT_EQ(end[5], op == 1 ? "1" : "0") << "failed flag";
  }
  const auto execute = Fields(lines[1]);
  EXPECT_EQ(execute[13], "SELECT ? AS v");
  EXPECT_EQ(execute[14], "(1,String[3],IN,'abc')");
  EXPECT_NE(lines[4].find("nothere"), std::string::npos) << lines[4];
  for (const auto& l : lines) EXPECT_EQ(l.find("Loopback#1"), std::string::npos) << l;
}

// Statements and parameter values are the user's data: they go to the
// monitor only from a connection that names it (TrelvinHost, or a
// TrelvinPort other than 0). A trace callback alone sends nothing, even when
// another connection of the process has set the monitor's address.
void ATraceCallbackAloneSendsNothingToTheMonitor() {
  TMonitorListener listener;
  ASSERT_TRUE(listener.Start()) << "the monitor listener did not start: " << listener.Port;
  const std::string& out = listener.Out;

  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverHost& h = Host();
  DBXDriver driver = LoadDriver();
  ASSERT_NE(driver, nullptr);
  auto run = [&](TProps monitorProps, const char16_t* sql) {
    DBXConnection conn = nullptr;
    EXPECT_EQ(h.DBXDriver_CreateConnection(driver, &conn), 0);
    EXPECT_EQ(h.DBXConnection_SetCallbackEvent(conn, &gHandle, &RecordTrace), 0);
    TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"testdb"}, {u"User_Name", u"sa"},
                 {u"Password", u"Loopback#1"}, {u"Server Port", Utf16(std::to_string(srv.Port()))}};
    for (int32_t i = 0; i < monitorProps.Count(); ++i) props.Add(monitorProps.Names()[i], monitorProps.Values()[i]);
    EXPECT_EQ(h.DBXConnection_Connect(conn, props.Count(), props.Names(), props.Values()), 0) << ErrorMessage(conn);
    DBXCommand c = nullptr;
    EXPECT_EQ(h.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &c), 0);
    DBXReader r = nullptr;
    EXPECT_EQ(h.DBXCommand_ExecuteImmediate(c, sql, &r), 0) << ErrorMessage(c);
    EXPECT_EQ(h.DBXBase_Close(c), 0);
    EXPECT_EQ(h.DBXBase_Close(conn), 0);
  };
  gTrace.clear();
  run({{u"TrelvinHost", u"127.0.0.1"}, {u"TrelvinPort", Utf16(listener.Port)}}, u"SELECT 'named one' AS v");
  run({}, u"SELECT 'callback only' AS v");
  run({{u"TrelvinPort", u"0"}}, u"SELECT 'port zero' AS v");
  run({{u"TrelvinPort", Utf16(listener.Port)}}, u"SELECT 'named two' AS v");
  EXPECT_EQ(h.DBXBase_Close(driver), 0);

  // Every connection's callback saw its statement.
  std::string traced;
  for (const auto& t : gTrace) traced += t.Text + "\n";
  for (const char* text : {"named one", "callback only", "port zero", "named two"})
    EXPECT_NE(traced.find(text), std::string::npos) << text;
  // The monitor only those of the connections that named it.
  std::string seen;
  for (int i = 0; i < 100 && seen.find("named two") == std::string::npos; ++i) {
    seen.clear();
    for (const auto& l : Records(out + ".1", 1)) seen += l + "\n";
    if (seen.find("named two") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(seen.find("named one"), std::string::npos) << seen;
  EXPECT_NE(seen.find("named two"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("callback only"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("port zero"), std::string::npos) << seen;
}

int32_t IgnoreTrace(void*, int64_t, const char16_t*) { return 0; }

// A process reports to one monitor: the connection whose events start it
// decides its address, and a connection's events go to it only when that
// is the monitor the connection named. X names monitor B but is not traced
// yet, A then names monitor A and is traced (the monitor starts at A's
// address); X's statements, once traced, go nowhere, and a connection that
// names B after the start is refused with a message and sends nothing.
void AConnectionsEventsGoOnlyToTheMonitorItNamed() {
  TMonitorListener a;
  ASSERT_TRUE(a.Start()) << "monitor A did not start: " << a.Port;
  TMonitorListener b;
  ASSERT_TRUE(b.Start()) << "monitor B did not start: " << b.Port;

  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverHost& h = Host();
  DBXDriver driver = LoadDriver();
  ASSERT_NE(driver, nullptr);
  auto connect = [&](TProps monitorProps, bool traced, DBXStatus expected) {
    DBXConnection conn = nullptr;
    EXPECT_EQ(h.DBXDriver_CreateConnection(driver, &conn), 0);
    if (traced) {
      EXPECT_EQ(h.DBXConnection_SetCallbackEvent(conn, &gHandle, &IgnoreTrace), 0);
    }
    TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"testdb"}, {u"User_Name", u"sa"},
                 {u"Password", u"Loopback#1"}, {u"Server Port", Utf16(std::to_string(srv.Port()))}};
    for (int32_t i = 0; i < monitorProps.Count(); ++i) props.Add(monitorProps.Names()[i], monitorProps.Values()[i]);
    EXPECT_EQ(h.DBXConnection_Connect(conn, props.Count(), props.Names(), props.Values()), expected)
        << ErrorMessage(conn);
    return conn;
  };
  auto run = [&](DBXConnection conn, const char16_t* sql) {
    DBXCommand c = nullptr;
    EXPECT_EQ(h.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &c), 0);
    DBXReader r = nullptr;
    EXPECT_EQ(h.DBXCommand_ExecuteImmediate(c, sql, &r), 0) << ErrorMessage(c);
    EXPECT_EQ(h.DBXBase_Close(c), 0);
  };
  DBXConnection x = connect({{u"TrelvinHost", u"127.0.0.1"}, {u"TrelvinPort", Utf16(b.Port)}}, false, 0);
  DBXConnection ca = connect({{u"TrelvinHost", u"127.0.0.1"}, {u"TrelvinPort", Utf16(a.Port)}}, true, 0);
  run(ca, u"SELECT 'to A' AS v");
  EXPECT_EQ(h.DBXConnection_SetCallbackEvent(x, &gHandle, &IgnoreTrace), 0);
  run(x, u"SELECT 'from X' AS v");
  // Named after the start: refused, whichever part differs.
  for (TProps other : {TProps{{u"TrelvinHost", u"127.0.0.1"}, {u"TrelvinPort", Utf16(b.Port)}},
                       TProps{{u"TrelvinPort", Utf16(b.Port)}}, TProps{{u"TrelvinHost", u"localhost"}}}) {
    DBXConnection cb = connect(other, true, 9);
    EXPECT_NE(ErrorMessage(cb).find("reports to one monitor"), std::string::npos) << ErrorMessage(cb);
    EXPECT_EQ(h.DBXBase_Close(cb), 0);
  }
  // The same monitor named again (or its port alone) is taken.
  DBXConnection same = connect({{u"TrelvinPort", Utf16(a.Port)}}, true, 0);
  run(same, u"SELECT 'A again' AS v");
  for (DBXConnection c : {x, ca, same}) EXPECT_EQ(h.DBXBase_Close(c), 0);
  EXPECT_EQ(h.DBXBase_Close(driver), 0);

  std::string seen;
  for (int i = 0; i < 100 && seen.find("A again") == std::string::npos; ++i) {
    seen.clear();
    for (const auto& l : Records(a.Out + ".1", 1)) seen += l + "\n";
    if (seen.find("A again") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(seen.find("to A"), std::string::npos) << seen;
  EXPECT_NE(seen.find("A again"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("from X"), std::string::npos) << seen;
  std::string atB;
  for (const auto& l : Records(b.Out + ".1", 0)) atB += l + "\n";
  EXPECT_EQ(atB, "") << "monitor B was never the process's monitor";
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string ExitStampFile(pid_t parent) { return "/tmp/jvo-monitor-exit-" + std::to_string(parent); }

// The monitor is best effort: a monitor that accepts the connection and
// never reads (it accepts every connection and keeps it open) holds neither
// the host's memory, beyond the queue's byte bound, nor its exit, beyond
// the send in progress. The body writes the monotonic time of its last
// call before it exits; the test measures the exit from there.
constexpr int kLongStatements = 60;
constexpr size_t kLongStatementChars = 300000;
void AMonitorThatNeverReadsHoldsNeitherMemoryNorExit() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string monitorPort = std::to_string(ntohs(addr.sin_port));
  // Every connection is accepted and kept open, and nothing is ever read.
  std::thread([listener] {
    for (;;)
      if (accept(listener, nullptr, nullptr) < 0 && errno != EINTR) return;
  }).detach();

  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverHost& h = Host();
  DBXDriver driver = LoadDriver();
  ASSERT_NE(driver, nullptr);
  DBXConnection conn = nullptr;
  ASSERT_EQ(h.DBXDriver_CreateConnection(driver, &conn), 0);
  ASSERT_EQ(h.DBXConnection_SetCallbackEvent(conn, &gHandle, &IgnoreTrace), 0);
  TProps props{{u"HostName", u"127.0.0.1"},    {u"Database", u"testdb"},
               {u"User_Name", u"sa"},          {u"Password", u"Loopback#1"},
               {u"Server Port", Utf16(std::to_string(srv.Port()))},
               {u"TrelvinHost", u"127.0.0.1"}, {u"TrelvinPort", Utf16(monitorPort)}};
  ASSERT_EQ(h.DBXConnection_Connect(conn, props.Count(), props.Names(), props.Values()), 0) << ErrorMessage(conn);
  const std::u16string sql = u"SELECT 1 AS v --" + std::u16string(kLongStatementChars, u'x');
  ASSERT_TRUE(ResetPeakResident());
  const long base = PeakResidentKiB();
  for (int i = 0; i < kLongStatements; ++i) {
    DBXCommand c = nullptr;
    ASSERT_EQ(h.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &c), 0);
    DBXReader r = nullptr;
    ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r), 0) << ErrorMessage(c);
    EXPECT_EQ(h.DBXBase_Close(c), 0);
  }
  const long growthKiB = PeakResidentKiB() - base;
#if !defined(JVO_TEST_ASAN)
  // The messages of the statements hold about 110 MB of text in all; the
  // queue takes 16 MB of it (the sanitizer's allocator keeps freed memory,
  // so the measure holds only without it).
  EXPECT_LT(growthKiB, 60 * 1024) << "resident peak rose by " << growthKiB << " KiB";
#else
  (void)growthKiB;
#endif
  EXPECT_EQ(h.DBXBase_Close(conn), 0);
  EXPECT_EQ(h.DBXBase_Close(driver), 0);
  std::ofstream(ExitStampFile(getppid())) << MonotonicMs() << "\n";
}

TEST(TracePeer, AConnectionsEventsGoOnlyToTheMonitorItNamed) {
  JVO_REQUIRE_PYTHON();
  IN_FRESH_PROCESS(AConnectionsEventsGoOnlyToTheMonitorItNamed);
}

TEST(TracePeer, AMonitorThatNeverReadsHoldsNeitherMemoryNorExit) {
  JVO_REQUIRE_PYTHON();
  const std::string stamp = ExitStampFile(getpid());
  std::remove(stamp.c_str());
  IN_FRESH_PROCESS(AMonitorThatNeverReadsHoldsNeitherMemoryNorExit);
  const int64_t exited = MonotonicMs();
  int64_t lastCall = 0;
  ASSERT_TRUE(bool(std::ifstream(stamp) >> lastCall)) << "the body wrote no time";
  std::remove(stamp.c_str());
  // The send in progress is bounded by a second; the rest is room for a
  // busy machine. Waiting for the queue took minutes.
  EXPECT_LT(exited - lastCall, 15000) << "the process ended " << (exited - lastCall) << " ms after its last call";
}

TEST(TracePeer, ATraceCallbackAloneSendsNothingToTheMonitor) {
  JVO_REQUIRE_PYTHON();
  IN_FRESH_PROCESS(ATraceCallbackAloneSendsNothingToTheMonitor);
}

TEST(TracePeer, ExecuteAndPrepareAreTraced) {
  JVO_REQUIRE_PYTHON();
  IN_FRESH_PROCESS(ExecuteAndPrepareAreTraced);
}

TEST(TracePeer, HostAndMonitorSeeTheConnectionsOperations) {
  JVO_REQUIRE_PYTHON();
  IN_FRESH_PROCESS(HostAndMonitorSeeTheConnectionsOperations);
}

TEST(TracePeer, AMonitorThatIsNotThereFailsNothing) {
  JVO_REQUIRE_PYTHON();
  IN_FRESH_PROCESS(AMonitorThatIsNotThereFailsNothing);
}

}  // namespace
}  // namespace jvo::test
