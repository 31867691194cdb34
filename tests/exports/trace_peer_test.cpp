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

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"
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
