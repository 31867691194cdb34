// The header's rules for arguments, over every export: a null handle and a
// handle whose object is gone (a command closed twice, a reader of a closed
// command, a closed connection or driver) give 4 and never crash, also
// after a later object took the handle's slot (it is never reached), and a
// reader whose connection was freed fails Next; a null
// required pointer gives 0xFFFF and writes nothing. Run under the
// sanitizers, a read of a freed object is a heap-use-after-free report.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"

namespace jvo::test::handle_arguments {
namespace {

// On a call, kAny means the export takes a handle of whichever kind; on an entry of the gone list
// it means the handle is tried with every call.
enum TKind { kDriver, kConnection, kCommand, kReader, kAny };

// TCall: one export called on a handle of its kind with every other
// argument valid.
struct TCall {
  // The export's exact name: the first test compares these strings with the library's own list of
  // exports, so a misspelled one fails there.
  const char* Name;
  TKind Kind;
  // The host and the handle come in at the call, so one table serves null, closed and stale
  // handles alike.
  std::function<DBXStatus(TDriverHost&, DBXHandle)> Run;
};

// Builds one entry per export that takes a handle. The arguments beside the handle are acceptable
// ones, so that a status of 4 can come from the handle alone. The lambdas run long after this
// function has returned, which is why what they point to is static; statics also need no capture.
std::vector<TCall> Calls() {
  using H = TDriverHost;
  static TBcd bcd{};
  static const TSQLTimeStamp stamp{2026, 12, 14, 1, 2, 3, 0};
  static const TSQLTimeStampOffset offset{2026, 12, 14, 1, 2, 3, 0, 1, 0};
  static const uint8_t bytes[4] = {1, 2, 3, 4};
  // Outputs the calls write into; never read.
  static int32_t i32, isNull;
  static int16_t i16;
  static int64_t i64, i64b;
  static intptr_t word;
  static float f;
  static double d;
  static char16_t units[512];
  static char chars[512];
  static uint8_t buffer[512];
  static DBXHandle out;
  static DBXTransaction transaction;
  static TSQLTimeStamp stampOut;
  static TSQLTimeStampOffset offsetOut;
  static TBcd bcdOut;
  TProps props{{u"HostName", u"127.0.0.1"}};
  // The Connect entry holds a reference to its TProps and runs after the return, so the object is
  // an element of a static vector and not a local.
  static std::vector<TProps> keep;
  keep.push_back(props);
  TProps& p = keep.back();
  // DBXBase_Close stays the last entry. The tests run the table from top to bottom with one
  // handle, and a close that did reach an object would change what every call after it finds
  // there.
  return {
      {"DBXDriver_CreateConnection", kDriver, [](H& h, DBXHandle x) { return h.DBXDriver_CreateConnection(x, &out); }},
      {"DBXDriver_GetVersion", kDriver, [](H& h, DBXHandle x) { return h.DBXDriver_GetVersion(x, nullptr, 10); }},
      {"DBXConnection_Connect", kConnection,
       [&p](H& h, DBXHandle x) { return h.DBXConnection_Connect(x, p.Count(), p.Names(), p.Values()); }},
      {"DBXConnection_Disconnect", kConnection, [](H& h, DBXHandle x) { return h.DBXConnection_Disconnect(x); }},
      {"DBXConnection_SetCallbackEvent", kConnection,
       [](H& h, DBXHandle x) { return h.DBXConnection_SetCallbackEvent(x, nullptr, nullptr); }},
      {"DBXConnection_GetMetaData", kConnection, [](H& h, DBXHandle x) { return h.DBXConnection_GetMetaData(x, &out); }},
      {"DBXConnection_BeginTransaction", kConnection,
       [](H& h, DBXHandle x) { return h.DBXConnection_BeginTransaction(x, &transaction, 0); }},
      {"DBXConnection_Commit", kConnection,
       [](H& h, DBXHandle x) { return h.DBXConnection_Commit(x, reinterpret_cast<DBXTransaction>(&stampOut)); }},
      {"DBXConnection_Rollback", kConnection,
       [](H& h, DBXHandle x) { return h.DBXConnection_Rollback(x, reinterpret_cast<DBXTransaction>(&stampOut)); }},
      {"DBXConnection_GetIsolation", kConnection, [](H& h, DBXHandle x) { return h.DBXConnection_GetIsolation(x, &word); }},
      {"DBXConnection_GetVendorProperty", kConnection,
       [](H& h, DBXHandle x) { return h.DBXConnection_GetVendorProperty(x, u"UseUnicode", units, 16); }},
      {"DBXConnection_CreateCommand", kConnection,
       [](H& h, DBXHandle x) { return h.DBXConnection_CreateCommand(x, u"Dbx.SQL", &out); }},
      {"DBXCommand_CreateParameterRow", kCommand,
       [](H& h, DBXHandle x) { return h.DBXCommand_CreateParameterRow(x, &out); }},
      {"DBXCommand_Prepare", kCommand, [](H& h, DBXHandle x) { return h.DBXCommand_Prepare(x, u"SELECT 1", 0); }},
      {"DBXCommand_Execute", kCommand, [](H& h, DBXHandle x) { return h.DBXCommand_Execute(x, &out); }},
      {"DBXCommand_ExecuteImmediate", kCommand,
       [](H& h, DBXHandle x) { return h.DBXCommand_ExecuteImmediate(x, u"SELECT 1", &out); }},
      {"DBXCommand_GetNextReader", kCommand, [](H& h, DBXHandle x) { return h.DBXCommand_GetNextReader(x, &out); }},
      {"DBXCommand_GetRowsAffected", kCommand, [](H& h, DBXHandle x) { return h.DBXCommand_GetRowsAffected(x, &i64); }},
      {"DBXCommand_SetMaxBlobSize", kCommand, [](H& h, DBXHandle x) { return h.DBXCommand_SetMaxBlobSize(x, 100); }},
      {"DBXCommand_SetRowSetSize", kCommand, [](H& h, DBXHandle x) { return h.DBXCommand_SetRowSetSize(x, 10); }},
      {"DBXCommand_GetParameterCount", kCommand,
       [](H& h, DBXHandle x) { return h.DBXCommand_GetParameterCount(x, &i32); }},
      {"DBXCommand_GetParameterType", kCommand,
       [](H& h, DBXHandle x) {
         // One variable takes several outputs of the same width, here and in the metadata and
         // server message calls: the values overwrite each other, which does no harm as nobody
         // reads them.
         return h.DBXCommand_GetParameterType(x, 0, &i32, &i32, &i64, &i64, &i32, &i32);
       }},
      {"DBXParameterRow_SetParameterType", kCommand,
       [](H& h, DBXHandle x) {
         // The description agrees with itself, a 4-byte int32 input parameter, so nothing but the
         // handle gives a reason to refuse it.
         return h.DBXParameterRow_SetParameterType(x, 0, u"p", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0);
       }},
      {"DBXWritableRow_SetNull", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetNull(x, 0); }},
      {"DBXWritableRow_SetString", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetString(x, 0, "a", 1); }},
      {"DBXWritableRow_SetWideString", kCommand,
       [](H& h, DBXHandle x) { return h.DBXWritableRow_SetWideString(x, 0, u"a", 1); }},
      {"DBXWritableRow_SetBoolean", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetBoolean(x, 0, 1); }},
      {"DBXWritableRow_SetUInt8", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetUInt8(x, 0, 1); }},
      {"DBXWritableRow_SetInt8", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetInt8(x, 0, 1); }},
      {"DBXWritableRow_SetInt16", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetInt16(x, 0, 1); }},
      {"DBXWritableRow_SetInt32", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetInt32(x, 0, 1); }},
      {"DBXWritableRow_SetInt64", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetInt64(x, 0, 1); }},
      {"DBXWritableRow_SetSingle", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetSingle(x, 0, 1); }},
      {"DBXWritableRow_SetDouble", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetDouble(x, 0, 1); }},
      {"DBXWritableRow_SetBcd", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetBcd(x, 0, bcd); }},
      {"DBXWritableRow_SetTimeStamp", kCommand,
       [](H& h, DBXHandle x) { return h.DBXWritableRow_SetTimeStamp(x, 0, &stamp); }},
      {"DBXWritableRow_SetTimeStampOffset", kCommand,
       [](H& h, DBXHandle x) { return h.DBXWritableRow_SetTimeStampOffset(x, 0, &offset); }},
      {"DBXWritableRow_SetTime", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetTime(x, 0, 1); }},
      {"DBXWritableRow_SetDate", kCommand, [](H& h, DBXHandle x) { return h.DBXWritableRow_SetDate(x, 0, 1); }},
      {"DBXWritableRow_SetBytes", kCommand,
       [](H& h, DBXHandle x) { return h.DBXWritableRow_SetBytes(x, 0, 0, bytes, 4, 0, 4); }},
      {"DBXReader_GetColumnCount", kReader, [](H& h, DBXHandle x) { return h.DBXReader_GetColumnCount(x, &i32); }},
      {"DBXReader_GetColumnMetadata", kReader,
       [](H& h, DBXHandle x) {
         return h.DBXReader_GetColumnMetadata(x, 0, units, &i32, &i32, &i64, &i32, &i32, &i32);
       }},
      {"DBXReader_Next", kReader, [](H& h, DBXHandle x) { return h.DBXReader_Next(x); }},
      {"DBXRow_GetString", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetString(x, 0, chars, &isNull); }},
      {"DBXRow_GetWideString", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetWideString(x, 0, units, &isNull); }},
      {"DBXRow_GetBoolean", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetBoolean(x, 0, &i16, &isNull); }},
      {"DBXRow_GetUInt8", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetUInt8(x, 0, &i16, &isNull); }},
      {"DBXRow_GetInt8", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetInt8(x, 0, &i16, &isNull); }},
      {"DBXRow_GetInt16", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetInt16(x, 0, &i16, &isNull); }},
      {"DBXRow_GetInt32", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetInt32(x, 0, &i32, &isNull); }},
      {"DBXRow_GetInt64", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetInt64(x, 0, &i64, &isNull); }},
      {"DBXRow_GetSingle", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetSingle(x, 0, &f, &isNull); }},
      {"DBXRow_GetDouble", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetDouble(x, 0, &d, &isNull); }},
      {"DBXRow_GetBcd", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetBcd(x, 0, &bcdOut, &isNull); }},
      {"DBXRow_GetTimeStamp", kReader,
       [](H& h, DBXHandle x) { return h.DBXRow_GetTimeStamp(x, 0, &stampOut, &isNull); }},
      {"DBXRow_GetTimeStampOffset", kReader,
       [](H& h, DBXHandle x) { return h.DBXRow_GetTimeStampOffset(x, 0, &offsetOut, &isNull); }},
      {"DBXRow_GetTime", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetTime(x, 0, &i32, &isNull); }},
      {"DBXRow_GetDate", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetDate(x, 0, &i32, &isNull); }},
      {"DBXRow_GetBytes", kReader,
       [](H& h, DBXHandle x) { return h.DBXRow_GetBytes(x, 0, 0, buffer, 512, 0, 512, &i64, &isNull); }},
      {"DBXRow_GetFixedBytes", kReader,
       [](H& h, DBXHandle x) { return h.DBXRow_GetFixedBytes(x, 0, buffer, 512, 0, &isNull); }},
      {"DBXRow_GetByteLength", kReader, [](H& h, DBXHandle x) { return h.DBXRow_GetByteLength(x, 0, &i64b, &isNull); }},
      {"DBXRow_GetObjectTypeName", kReader,
       [](H& h, DBXHandle x) { return h.DBXRow_GetObjectTypeName(x, 0, units, 64); }},
      {"DBXBase_GetErrorMessageLength", kAny,
       [](H& h, DBXHandle x) { return h.DBXBase_GetErrorMessageLength(x, 0, &i64); }},
      {"DBXBase_GetErrorMessage", kAny, [](H& h, DBXHandle x) { return h.DBXBase_GetErrorMessage(x, 0, units); }},
      {"DBXBase_GetServerError", kAny,
       [](H& h, DBXHandle x) { return h.DBXBase_GetServerError(x, &i32, &i32, &i32, &i32, units, 64); }},
      {"DBXBase_GetServerMessage", kAny,
       [](H& h, DBXHandle x) {
         // The two texts share one buffer: the first gets units 0 to 63, the second units 64 to
         // 127, each with its capacity of 64 passed along.
         return h.DBXBase_GetServerMessage(x, 0, &i32, &i32, &i32, &i32, units, 64, units + 64, 64, &i32);
       }},
      {"DBXBase_GetServerMessageServer", kAny,
       [](H& h, DBXHandle x) { return h.DBXBase_GetServerMessageServer(x, 0, units, 64); }},
      {"DBXBase_Close", kAny, [](H& h, DBXHandle x) { return h.DBXBase_Close(x); }},
  };
}

// Works in two steps: it first proves that the table is complete, then makes one object of each
// kind, lets them all go and runs the table over the dead handles. Without the first step a newly
// added export could go untested unnoticed.
TEST(ExportsHandleArgumentsPeer, NullAndGoneHandlesGive4OnEveryExport) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverHost& h = Host();
  const std::vector<TCall> calls = Calls();
  // The table holds every export that takes a handle.
  std::set<std::string> inTable, exported;
  for (const TCall& c : calls) inTable.insert(c.Name);
// DBX_LIBRARY_FUNCTIONS applies the macro to each function name in its list, and #name turns that
// name into a string. The exports that take no handle are then erased again, since the table has
// no entry for them.
#define DBX_HANDLE_EXPORT(name) exported.insert(#name);
  DBX_LIBRARY_FUNCTIONS(DBX_HANDLE_EXPORT)
#undef DBX_HANDLE_EXPORT
  for (const char* free : {"getSQLDriverSQLServer", "getSQLDriverSQLServerDirect", "getSQLDriverSQLServerCompact",
                           "DBXLoader_GetDriver"})
    exported.erase(free);
  // Equality of the sets fails both ways: for an export without an entry and for an entry whose
  // name is no export. After adding an export that takes a handle, add its call to Calls().
  EXPECT_EQ(inTable, exported);

  // Handles of every kind whose objects are gone: a command closed twice,
  // a reader of a closed command, a connection, a driver and a metadata
  // command freed with its connection.
  DBXDriver driver = LoadDriver();
  ASSERT_NE(driver, nullptr);
  DBXConnection connection = nullptr;
  ASSERT_EQ(h.DBXDriver_CreateConnection(driver, &connection), 0);
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"}, {u"User_Name", u"sa"},
               {u"Password", u"Loopback#1"}, {u"Server Port", Utf16(std::to_string(srv.Port()))}};
  ASSERT_EQ(h.DBXConnection_Connect(connection, props.Count(), props.Names(), props.Values()), 0)
      << ErrorMessage(connection);
  DBXCommand command = nullptr;
  ASSERT_EQ(h.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command), 0);
  DBXReader reader = nullptr;
  ASSERT_EQ(h.DBXCommand_ExecuteImmediate(command, u"SELECT 1 AS a", &reader), 0) << ErrorMessage(command);
  ASSERT_NE(reader, nullptr);
  // The reader stands on a row before it goes, so the getters run later on its handle are refused
  // for the handle and not for want of a current row.
  ASSERT_EQ(h.DBXReader_Next(reader), 0);
  // This command is left open on purpose: closing the connection below has to end it.
  DBXCommand meta = nullptr;
  ASSERT_EQ(h.DBXConnection_CreateCommand(connection, u"Dbx.MetaData", &meta), 0);
  // The reader is not closed by itself; it goes with this command, and its handle serves below as
  // the reader of a closed command.
  EXPECT_EQ(h.DBXBase_Close(command), 0);
  EXPECT_EQ(h.DBXBase_Close(command), DBX_INVALID_HANDLE);  // closed twice: a status, not a crash
  // The closes run from the inside out, command, connection, driver, and each is repeated at once.
  // The second close must give 4 and must not touch the object that is gone.
  EXPECT_EQ(h.DBXBase_Close(connection), 0);
  EXPECT_EQ(h.DBXBase_Close(connection), DBX_INVALID_HANDLE);
  EXPECT_EQ(h.DBXBase_Close(driver), 0);
  EXPECT_EQ(h.DBXBase_Close(driver), DBX_INVALID_HANDLE);
  // A metadata command left open goes with its connection.
  EXPECT_EQ(h.DBXBase_Close(meta), DBX_INVALID_HANDLE);

  // Each dead handle with the kind of object it named; the kind selects the calls that are tried
  // on it.
  const struct {
    const char* Name;
    DBXHandle Handle;
    TKind Kind;
  } gone[] = {
      {"null", nullptr, kAny},
      {"closed driver", driver, kDriver},
      {"closed connection", connection, kConnection},
      {"command closed twice", command, kCommand},
      {"reader of a closed command", reader, kReader},
      {"metadata command of a closed connection", meta, kCommand},
  };
  for (const auto& g : gone) {
    SCOPED_TRACE(g.Name);
    for (const TCall& c : calls) {
      // A dead handle is tried with the calls of its own kind and with the DBXBase ones; null,
      // being kAny, gets the whole table. The closed driver, for example, gets the 2 DBXDriver
      // calls and the 6 DBXBase calls, 8 in all.
      if (g.Kind != kAny && c.Kind != g.Kind && c.Kind != kAny) continue;
      EXPECT_EQ(c.Run(h, g.Handle), DBX_INVALID_HANDLE) << c.Name;
    }
  }
}

// SameSlot: the two handles name one slot of the library's handle table
// (its low half; the high half is the slot's generation).
bool SameSlot(DBXHandle a, DBXHandle b) {
  // The cast to uint32_t drops the high half. Handles 0x200000005 and 0x300000005 both become 5:
  // the same slot in two generations, so this gives true although the handles differ.
  return uint32_t(reinterpret_cast<uintptr_t>(a)) == uint32_t(reinterpret_cast<uintptr_t>(b));
}

// A handle kept after its object's end never reaches the object that took
// its slot later: every export, called with it, gives 4 and leaves the new
// object as it was. Each sequence lets a handle go (a command, reader,
// connection or metadata command closed, a command or reader closed twice)
// and makes new objects of a kind until one takes the old handle's slot.
TEST(ExportsHandleArgumentsPeer, StaleHandlesNeverReachTheObjectThatTookTheirSlot) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  // One session lasts through all the sequences, so the old and the new objects come from the same
  // library and the same handle table.
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  TDriverHost& h = s.H;
  const std::vector<TCall> calls = Calls();
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"}, {u"User_Name", u"sa"},
               {u"Password", u"Loopback#1"}, {u"Server Port", Utf16(std::to_string(srv.Port()))}};

  // The new objects, each with a check that it is as it was made.
  struct TNew {
    // Stays null when no object took the slot; the loop over the sequences stops the test on that.
    DBXHandle Handle = nullptr;
    // Runs after the stale calls and uses the new object the way a caller would, so that a change
    // by any of them shows in what it reads.
    std::function<void()> Check;
  };
  enum TNewKind { kNewCommand, kNewReader, kNewConnection };
  // Objects that missed the wanted slot stay open here. Their slots remain taken, so each further
  // object has to go to another slot and the search moves on.
  std::vector<DBXHandle> keep;  // closed at the end
  // Made before any handle goes stale, so it cannot itself take a slot that a sequence is waiting
  // for.
  const DBXCommand readers = s.NewCommand();
  // Makes one object in a state that a stray call would disturb, together with the check for that
  // state. It uses EXPECT because the ASSERT macros return without a value, which a lambda
  // returning TNew does not allow; the Check lambdas return nothing and may use ASSERT.
  auto make = [&](TNewKind kind) -> TNew {
    TNew n;
    if (kind == kNewCommand) {
      // A prepared statement with its parameter's value.
      DBXCommand c = s.NewCommand();
      keep.push_back(c);
      EXPECT_EQ(h.DBXCommand_Prepare(c, u"SELECT ? AS v", 1), 0) << ErrorMessage(c);
      EXPECT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"p", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      // 41 differs from what the table's calls would leave behind: its SetInt32 writes 1, its
      // SetNull a null, and its Prepare would put SELECT 1 in place of this statement. Any of them
      // reaching the command shows as a value other than 41.
      EXPECT_EQ(h.DBXWritableRow_SetInt32(c, 0, 41), 0);
      n.Handle = c;
      // The handle is captured by value because the local c ends with this call of make; h refers
      // to the session's host, which outlives all the checks.
      n.Check = [&h, c] {
        int32_t count = -1;
        EXPECT_EQ(h.DBXCommand_GetParameterCount(c, &count), 0);
        EXPECT_EQ(count, 1);
        DBXReader r = nullptr;
        ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
        ASSERT_NE(r, nullptr);
        int32_t v = 0, isNull = 0;
        EXPECT_EQ(h.DBXReader_Next(r), 0);
        EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
        EXPECT_EQ(v, 41);
      };
    } else if (kind == kNewReader) {
      // A reader on its first of two rows, of the one command that makes
      // the readers (a reader not kept is closed: its slot is free again).
      DBXReader r = nullptr;
      EXPECT_EQ(h.DBXCommand_ExecuteImmediate(readers, u"SELECT 7 AS v UNION ALL SELECT 8", &r), 0)
          << ErrorMessage(readers);
      // Stopping on the first of two rows makes the position visible: after a stray Next the check
      // would read 8 where it expects 7.
      EXPECT_EQ(h.DBXReader_Next(r), 0);
      n.Handle = r;
      n.Check = [&h, r] {
        // Reads 7, steps to 8, then expects the end of the data. This shows that the reader was
        // neither moved nor closed, and that its remaining row is still there.
        int32_t v = 0, isNull = 0;
        EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
        EXPECT_EQ(v, 7);
        EXPECT_EQ(h.DBXReader_Next(r), 0);
        EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
        EXPECT_EQ(v, 8);
        EXPECT_EQ(h.DBXReader_Next(r), DBX_END_OF_DATA);
      };
    } else {
      // A connection inside a transaction: a disconnect would end it.
      DBXConnection c = nullptr;
      EXPECT_EQ(h.DBXDriver_CreateConnection(s.Driver, &c), 0);
      keep.push_back(c);
      EXPECT_EQ(h.DBXConnection_Connect(c, props.Count(), props.Names(), props.Values()), 0) << ErrorMessage(c);
      DBXTransaction tx = nullptr;
      // The open transaction is the state to protect: a stray commit, rollback or disconnect would
      // end it, and the check would then no longer count 1.
      EXPECT_EQ(h.DBXConnection_BeginTransaction(c, &tx, xilREADCOMMITTED), 0) << ErrorMessage(c);
      n.Handle = c;
      // Asks the server itself for the number of open transactions, then commits with the handle
      // from the beginning. The commit proves that the transaction handle still names a running
      // transaction.
      n.Check = [&h, c, tx] {
        DBXCommand q = nullptr;
        ASSERT_EQ(h.DBXConnection_CreateCommand(c, u"Dbx.SQL", &q), 0);
        DBXReader r = nullptr;
        EXPECT_EQ(h.DBXCommand_ExecuteImmediate(q, u"SELECT @@TRANCOUNT AS n", &r), 0) << ErrorMessage(q);
        int32_t v = -1, isNull = 0;
        EXPECT_EQ(h.DBXReader_Next(r), 0);
        EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
        EXPECT_EQ(v, 1);
        // The query's command is closed first, which ends its reader too, so no result is still
        // open on the connection when the commit is sent.
        EXPECT_EQ(h.DBXBase_Close(q), 0);
        EXPECT_EQ(h.DBXConnection_Commit(c, tx), 0) << ErrorMessage(c);
      };
    }
    return n;
  };
  // TakeSlot: new objects of Kind until one takes Stale's slot (slots are
  // reused, the longest free first).
  auto takeSlot = [&](DBXHandle stale, TNewKind kind) -> TNew {
    // As the longest free slot is handed out first, the stale one may have to wait until the slots
    // freed before it are used up. The bound turns a slot that never comes back into a failure
    // instead of an endless loop.
    for (int i = 0; i < 500; ++i) {
      TNew n = make(kind);
      if (SameSlot(n.Handle, stale)) return n;
      // A reader is not in keep, so one that missed is closed here. Its slot joins the free ones
      // as the newest, behind the stale slot, and so does not hold up the search.
      if (kind == kNewReader) {
        EXPECT_EQ(h.DBXBase_Close(n.Handle), 0);
      }
    }
    ADD_FAILURE() << "no new object took the slot";
    // The empty object has a null handle, which the caller's ASSERT_NE catches before the missing
    // Check could be called.
    return TNew();
  };

  struct TSequence {
    const char* Name;
    // Makes an object, ends it in the way the sequence's name says and returns the handle it had.
    std::function<DBXHandle()> LetGo;  // the stale handle
    TNewKind Kind;
  };
  // Some sequences refill the slot with an object of the same kind and some with another kind. The
  // latter work because commands, readers and connections take their slots from one table, and
  // there a check of the slot alone would find an object of the wrong type.
  const TSequence sequences[] = {
      {"command closed, a command in its slot",
       [&] {
         DBXCommand c = s.NewCommand();
         EXPECT_EQ(h.DBXBase_Close(c), 0);
         return c;
       },
       kNewCommand},
      {"command closed twice, a command in its slot",
       [&] {
         DBXCommand c = s.NewCommand();
         EXPECT_EQ(h.DBXBase_Close(c), 0);
         // The refused close must leave the free slot as it is: it still has to come up for a new
         // command just as in the sequence before.
         EXPECT_EQ(h.DBXBase_Close(c), DBX_INVALID_HANDLE);
         return c;
       },
       kNewCommand},
      {"reader closed, a reader in its slot",
       [&] {
         DBXCommand c = s.NewCommand();
         // The command stays open until the end, so that here the reader's own close is what ends
         // the reader.
         keep.push_back(c);
         DBXReader r = nullptr;
         EXPECT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT 1 AS a", &r), 0);
         EXPECT_EQ(h.DBXBase_Close(r), 0);
         EXPECT_EQ(h.DBXBase_Close(r), DBX_INVALID_HANDLE);  // closed twice
         return r;
       },
       kNewReader},
      {"reader of a closed command, a command in its slot",
       [&] {
         DBXCommand c = s.NewCommand();
         DBXReader r = nullptr;
         EXPECT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT 1 AS a", &r), 0);
         // Closing the command ends both objects, but the handle returned is the reader's, on
         // which no close was ever called.
         EXPECT_EQ(h.DBXBase_Close(c), 0);
         return r;
       },
       kNewCommand},
      {"metadata command closed, a reader in its slot",
       [&] {
         // Unlike the metadata command of the first test, this one is closed directly while its
         // connection lives on.
         DBXCommand m = s.NewCommand(u"Dbx.MetaData");
         EXPECT_EQ(h.DBXBase_Close(m), 0);
         return m;
       },
       kNewReader},
      {"connection closed, a connection in its slot",
       [&] {
         DBXConnection c = nullptr;
         EXPECT_EQ(h.DBXDriver_CreateConnection(s.Driver, &c), 0);
         // The connection is opened before it is closed, so the handle goes stale after real use
         // and not just after being created.
         EXPECT_EQ(h.DBXConnection_Connect(c, props.Count(), props.Names(), props.Values()), 0);
         EXPECT_EQ(h.DBXBase_Close(c), 0);
         return c;
       },
       kNewConnection},
      {"command closed, a connection in its slot",
       [&] {
         DBXCommand c = s.NewCommand();
         EXPECT_EQ(h.DBXBase_Close(c), 0);
         return c;
       },
       kNewConnection},
  };
  for (const TSequence& q : sequences) {
    SCOPED_TRACE(q.Name);
    // The order matters: the handle must be stale before takeSlot looks for its slot, and the new
    // object must be in place before the stale calls run.
    const DBXHandle stale = q.LetGo();
    const TNew fresh = takeSlot(stale, q.Kind);
    ASSERT_NE(fresh.Handle, nullptr);
    // The low halves are equal by now, so this says that the generation in the high half has
    // changed. That difference is what lets the library tell the two handles apart.
    EXPECT_NE(fresh.Handle, stale);
    // Every export, the close last.
    for (const TCall& c : calls) EXPECT_EQ(c.Run(h, stale), DBX_INVALID_HANDLE) << c.Name;
    // Comes after all the stale calls, and once per object: it reads the reader to its end, or
    // commits the transaction, and could not succeed a second time.
    fresh.Check();
  }
  // Closes the objects from the newest to the oldest. The command behind the readers is not in the
  // list and is closed on its own after it.
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) h.DBXBase_Close(*it);
  EXPECT_EQ(h.DBXBase_Close(readers), 0);

  // A transaction handle ended by its commit never names a later
  // transaction of the connection.
  for (int i = 0; i < 200; ++i) {
    // Many rounds, since a handle value that is reused after some time would not show in a single
    // one.
    DBXTransaction first = nullptr, second = nullptr;
    ASSERT_EQ(h.DBXConnection_BeginTransaction(s.Connection, &first, xilREADCOMMITTED), 0);
    ASSERT_EQ(h.DBXConnection_Commit(s.Connection, first), 0);
    ASSERT_EQ(h.DBXConnection_BeginTransaction(s.Connection, &second, xilREADCOMMITTED), 0);
    // Compared while the second transaction is open: equal handles would make the next commit,
    // meant to be refused, end the wrong transaction.
    ASSERT_NE(first, second);
    EXPECT_EQ(h.DBXConnection_Commit(s.Connection, first), DBX_INVALID_HANDLE);
    EXPECT_EQ(h.DBXConnection_Rollback(s.Connection, first), DBX_INVALID_HANDLE);
    // Succeeds only if the second transaction is still running, so it also proves that the two
    // refused calls before it did not end it.
    ASSERT_EQ(h.DBXConnection_Commit(s.Connection, second), 0) << ErrorMessage(s.Connection);
  }
}

// A reader whose connection was closed went with it: Next, its getters and
// its close give 4, as does its command.
TEST(ExportsHandleArgumentsPeer, AReaderWhoseConnectionWasClosedIsGone) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverHost& h = Host();
  DBXDriver driver = LoadDriver();
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"}, {u"User_Name", u"sa"},
               {u"Password", u"Loopback#1"}, {u"Server Port", Utf16(std::to_string(srv.Port()))}};
  // Both settings have to end the same way: whether or not the option is on, a reader must not
  // outlive its connection.
  for (const char* fetchAll : {"True", "False"}) {
    SCOPED_TRACE(std::string("FetchAll=") + fetchAll);
    DBXConnection c = nullptr;
    ASSERT_EQ(h.DBXDriver_CreateConnection(driver, &c), 0);
    // A fresh copy for each round, so that FetchAll is given once and not a second time with
    // another value.
    TProps more = props;
    more.Add(u"FetchAll", Utf16(fetchAll));
    ASSERT_EQ(h.DBXConnection_Connect(c, more.Count(), more.Names(), more.Values()), 0) << ErrorMessage(c);
    DBXCommand command = nullptr;
    ASSERT_EQ(h.DBXConnection_CreateCommand(c, u"Dbx.SQL", &command), 0);
    DBXReader reader = nullptr;
    ASSERT_EQ(h.DBXCommand_ExecuteImmediate(command, u"SELECT 1 AS a UNION ALL SELECT 2", &reader), 0);
    // One of the two rows is still unread, so a Next that reached the old reader would have a row
    // to give and not just the end of the data.
    ASSERT_EQ(h.DBXReader_Next(reader), 0);
    // Neither the reader nor the command is closed first; ending them is left to the connection.
    ASSERT_EQ(h.DBXBase_Close(c), 0);
    // Values that the query cannot produce (it gives 1 and 2), so a write by the refused getter
    // would be seen.
    int32_t v = -7, isNull = -7;
    EXPECT_EQ(h.DBXReader_Next(reader), DBX_INVALID_HANDLE);
    EXPECT_EQ(h.DBXRow_GetInt32(reader, 0, &v, &isNull), DBX_INVALID_HANDLE);
    EXPECT_EQ(v, -7);
    EXPECT_EQ(h.DBXBase_Close(reader), DBX_INVALID_HANDLE);
    EXPECT_EQ(h.DBXBase_Close(command), DBX_INVALID_HANDLE);
  }
  EXPECT_EQ(h.DBXBase_Close(driver), 0);
}

// Null pointers on live handles: 0xFFFF, and the other outputs untouched.
TEST(ExportsHandleArgumentsPeer, NullRequiredPointersGive0xFFFFAndWriteNothing) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  TDriverHost& h = s.H;
  DBXCommand c = s.NewCommand();
  DBXCommand meta = s.NewCommand(u"Dbx.MetaData");
  // The parameter is described but gets no value. The setter cases below must leave it so, and the
  // end of the test reads this description back.
  ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"p", 0, DBX_PARAM_IN, DBX_TYPE_TIMESTAMP, 0, 16, 0, 0), 0);
  DBXReader r = nullptr;
  // The reader gets a command of its own, so the Prepare, Execute and setter cases run on c cannot
  // disturb the row that the getter cases use.
  DBXCommand rc = s.NewCommand();
  ASSERT_EQ(h.DBXCommand_ExecuteImmediate(rc, u"SELECT 1 AS a", &r), 0) << ErrorMessage(rc);
  ASSERT_EQ(h.DBXReader_Next(r), 0);
  // Created but not connected: the Connect case then fails for its missing arrays and not because
  // the connection is already open.
  DBXConnection fresh = nullptr;
  ASSERT_EQ(h.DBXDriver_CreateConnection(s.Driver, &fresh), 0);

  // Every output starts with a known value that is looked at again after each case; 7 also differs
  // from the 1 that the row holds, so a getter that wrote its value would show.
  int32_t i32 = 7, isNull = 7;
  int16_t i16 = 7;
  int64_t i64 = 7;
  float f = 7;
  double d = 7;
  TBcd bcd{};
  TSQLTimeStamp stamp{};
  TSQLTimeStampOffset offset{};
  char chars[16] = "untouched";
  char16_t units[16] = u"untouched";
  uint8_t bytes[16] = {7};
  // A recognisable value that is not null and that no export returned. It is just compared, never
  // used as a handle, and shows whether a failing call stored something in its output.
  DBXHandle handle = reinterpret_cast<DBXHandle>(&i32);
  TProps props{{u"GetDriverFunc", u"getSQLDriverSQLServer"}};
  const struct {
    const char* Name;
    // The lambdas capture the locals by reference, so the cases have to run inside this test while
    // those still exist.
    std::function<DBXStatus()> Run;
  } cases[] = {
      {"DBXLoader_GetDriver without arrays", [&] { return h.DBXLoader_GetDriver(1, nullptr, nullptr, nullptr, &handle); }},
      {"DBXLoader_GetDriver without driver",
       [&] { return h.DBXLoader_GetDriver(props.Count(), props.Names(), props.Values(), nullptr, nullptr); }},
      {"getSQLDriverSQLServer without driver",
       [&] { return DBXStatus(h.getSQLDriverSQLServer(nullptr, nullptr, nullptr)); }},
      {"DBXDriver_CreateConnection", [&] { return h.DBXDriver_CreateConnection(s.Driver, nullptr); }},
      {"DBXConnection_Connect without arrays", [&] { return h.DBXConnection_Connect(fresh, 3, nullptr, nullptr); }},
      {"DBXConnection_BeginTransaction", [&] { return h.DBXConnection_BeginTransaction(s.Connection, nullptr, 0); }},
      {"DBXConnection_GetVendorProperty without name",
       [&] { return h.DBXConnection_GetVendorProperty(s.Connection, nullptr, units, 16); }},
      {"DBXConnection_CreateCommand", [&] { return h.DBXConnection_CreateCommand(s.Connection, u"", nullptr); }},
      {"DBXCommand_CreateParameterRow", [&] { return h.DBXCommand_CreateParameterRow(c, nullptr); }},
      {"DBXCommand_Prepare", [&] { return h.DBXCommand_Prepare(c, nullptr, 0); }},
      {"DBXCommand_Prepare (metadata)", [&] { return h.DBXCommand_Prepare(meta, nullptr, 0); }},
      {"DBXCommand_Execute", [&] { return h.DBXCommand_Execute(c, nullptr); }},
      {"DBXCommand_Execute (metadata)", [&] { return h.DBXCommand_Execute(meta, nullptr); }},
      {"DBXCommand_ExecuteImmediate without text", [&] { return h.DBXCommand_ExecuteImmediate(c, nullptr, &handle); }},
      {"DBXCommand_ExecuteImmediate without reader",
       [&] { return h.DBXCommand_ExecuteImmediate(c, u"SELECT 1", nullptr); }},
      {"DBXCommand_ExecuteImmediate (metadata) without text",
       [&] { return h.DBXCommand_ExecuteImmediate(meta, nullptr, &handle); }},
      {"DBXCommand_GetNextReader", [&] { return h.DBXCommand_GetNextReader(c, nullptr); }},
      {"DBXCommand_GetNextReader (metadata)", [&] { return h.DBXCommand_GetNextReader(meta, nullptr); }},
      {"DBXCommand_GetRowsAffected", [&] { return h.DBXCommand_GetRowsAffected(c, nullptr); }},
      {"DBXCommand_GetRowsAffected (metadata)", [&] { return h.DBXCommand_GetRowsAffected(meta, nullptr); }},
      {"DBXCommand_GetParameterCount", [&] { return h.DBXCommand_GetParameterCount(c, nullptr); }},
      {"DBXCommand_GetParameterType",
       [&] { return h.DBXCommand_GetParameterType(c, 0, &i32, nullptr, &i64, &i64, &i32, &i32); }},
      {"DBXWritableRow_SetString", [&] { return h.DBXWritableRow_SetString(c, 0, nullptr, 3); }},
      {"DBXWritableRow_SetWideString", [&] { return h.DBXWritableRow_SetWideString(c, 0, nullptr, 3); }},
      {"DBXWritableRow_SetBytes", [&] { return h.DBXWritableRow_SetBytes(c, 0, 0, nullptr, 3, 0, 3); }},
      {"DBXWritableRow_SetTimeStamp", [&] { return h.DBXWritableRow_SetTimeStamp(c, 0, nullptr); }},
      {"DBXWritableRow_SetTimeStampOffset", [&] { return h.DBXWritableRow_SetTimeStampOffset(c, 0, nullptr); }},
      {"DBXReader_GetColumnCount", [&] { return h.DBXReader_GetColumnCount(r, nullptr); }},
      {"DBXReader_GetColumnMetadata",
       [&] { return h.DBXReader_GetColumnMetadata(r, 0, units, &i32, &i32, nullptr, &i32, &i32, &i32); }},
      {"DBXRow_GetString", [&] { return h.DBXRow_GetString(r, 0, nullptr, &isNull); }},
      {"DBXRow_GetWideString", [&] { return h.DBXRow_GetWideString(r, 0, nullptr, &isNull); }},
      {"DBXRow_GetBoolean", [&] { return h.DBXRow_GetBoolean(r, 0, &i16, nullptr); }},
      {"DBXRow_GetUInt8", [&] { return h.DBXRow_GetUInt8(r, 0, nullptr, &isNull); }},
      {"DBXRow_GetInt8", [&] { return h.DBXRow_GetInt8(r, 0, &i16, nullptr); }},
      {"DBXRow_GetInt16", [&] { return h.DBXRow_GetInt16(r, 0, nullptr, &isNull); }},
      {"DBXRow_GetInt32", [&] { return h.DBXRow_GetInt32(r, 0, nullptr, &isNull); }},
      {"DBXRow_GetInt32 without null flag", [&] { return h.DBXRow_GetInt32(r, 0, &i32, nullptr); }},
      {"DBXRow_GetInt64", [&] { return h.DBXRow_GetInt64(r, 0, &i64, nullptr); }},
      {"DBXRow_GetSingle", [&] { return h.DBXRow_GetSingle(r, 0, &f, nullptr); }},
      {"DBXRow_GetDouble", [&] { return h.DBXRow_GetDouble(r, 0, &d, nullptr); }},
      {"DBXRow_GetBcd", [&] { return h.DBXRow_GetBcd(r, 0, &bcd, nullptr); }},
      {"DBXRow_GetTimeStamp", [&] { return h.DBXRow_GetTimeStamp(r, 0, &stamp, nullptr); }},
      {"DBXRow_GetTimeStampOffset", [&] { return h.DBXRow_GetTimeStampOffset(r, 0, &offset, nullptr); }},
      {"DBXRow_GetTime", [&] { return h.DBXRow_GetTime(r, 0, nullptr, &isNull); }},
      {"DBXRow_GetDate", [&] { return h.DBXRow_GetDate(r, 0, nullptr, &isNull); }},
      {"DBXRow_GetBytes without value", [&] { return h.DBXRow_GetBytes(r, 0, 0, nullptr, 16, 0, 16, &i64, &isNull); }},
      {"DBXRow_GetBytes without length",
       [&] { return h.DBXRow_GetBytes(r, 0, 0, bytes, 16, 0, 16, nullptr, &isNull); }},
      {"DBXRow_GetFixedBytes", [&] { return h.DBXRow_GetFixedBytes(r, 0, bytes, 16, 0, nullptr); }},
      {"DBXRow_GetByteLength", [&] { return h.DBXRow_GetByteLength(r, 0, nullptr, &isNull); }},
      {"DBXRow_GetObjectTypeName", [&] { return h.DBXRow_GetObjectTypeName(r, 0, nullptr, 16); }},
      {"DBXRow_GetInt32 on an output parameter", [&] { return h.DBXRow_GetInt32(c, 0, nullptr, &isNull); }},
      {"DBXRow_GetByteLength on an output parameter", [&] { return h.DBXRow_GetByteLength(c, 0, &i64, nullptr); }},
      {"DBXBase_GetErrorMessageLength", [&] { return h.DBXBase_GetErrorMessageLength(r, 0, nullptr); }},
      {"DBXBase_GetErrorMessage", [&] { return h.DBXBase_GetErrorMessage(r, 0, nullptr); }},
  };
  // The null pointer has to be noticed before the type is judged. GetTimeStamp on this int column
  // would otherwise be refused with 5, and SetString runs on a parameter described as a timestamp;
  // both must still give 0xFFFF.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    EXPECT_EQ(k.Run(), DBX_FAILURE);
    // The outputs are compared after each case and not once at the end, so the trace names the
    // call that wrote.
    EXPECT_EQ(handle, reinterpret_cast<DBXHandle>(&i32));
    EXPECT_EQ(i32, 7);
    EXPECT_EQ(i16, 7);
    EXPECT_EQ(i64, 7);
    // Guards the order inside a getter: with a null value pointer it must not store the null flag
    // first and fail afterwards.
    EXPECT_EQ(isNull, 7);
    EXPECT_EQ(f, 7);
    EXPECT_EQ(d, 7);
    EXPECT_STREQ(chars, "untouched");
    EXPECT_EQ(std::u16string(units), u"untouched");
    EXPECT_EQ(bytes[0], 7);
  }
  // SetTimeStamp(NULL) set nothing: the parameter has no value yet, and
  // reads as it was described, null.
  int32_t type = 0, sub = 0, scale = 0, nullable = 0;
  // For a parameter the precision is 64 bits wide, like the size; GetColumnMetadata takes a 32-bit
  // one for a column. Mixing them up would let the export write past the variable.
  int64_t size = 0, precision = 0;
  EXPECT_EQ(h.DBXCommand_GetParameterType(c, 0, &type, &sub, &size, &precision, &scale, &nullable), 0);
  EXPECT_EQ(type, DBX_TYPE_TIMESTAMP);
  // The 16 given to SetParameterType above: the failed setters changed neither the type nor the
  // size.
  EXPECT_EQ(size, 16);
  EXPECT_EQ(nullable, -1);
  EXPECT_EQ(h.DBXBase_Close(fresh), 0);
  // The reader r is not closed by itself; it goes with the command that made it.
  EXPECT_EQ(h.DBXBase_Close(rc), 0);
  EXPECT_EQ(h.DBXBase_Close(c), 0);
}

}  // namespace
}  // namespace jvo::test::handle_arguments
