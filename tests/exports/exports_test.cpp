// The exported functions without a server: the export list against the
// header, the loader's entry lookup, driver references, and the connection
// functions that fail before the network.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "host_fixture.h"

namespace jvo::test {
namespace {

// Three lists must agree: the names scanned from the header's text, the names in
// DBX_LIBRARY_FUNCTIONS, and the symbols the loaded library really exports. A function added to
// only one of the first two fails the set comparison; one that is listed but not exported fails
// the symbol check after it.
TEST(ExportsHeader, EveryDeclaredFunctionIsExportedByTheLibraryWithTheHeadersType) {
  TDriverHost& h = Host();
  ASSERT_NE(h.Handle, nullptr) << dlerror();
  // The declarations of the header.
  std::ifstream in(JVO_DRIVER_HEADER);
  // A header that can't be opened leaves this text empty, so no name is found and the comparison
  // with the table fails instead of passing unnoticed.
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  std::set<std::string> declared;
  // "DBXJVO_API <type> <name>(": the name is the word before the '('.
  for (size_t at = header.find("DBXJVO_API "); at != std::string::npos; at = header.find("DBXJVO_API ", at + 1)) {
    // The first parenthesis after the marker ends the name, so a declaration may span lines as
    // long as its name touches the parenthesis.
    const size_t paren = header.find('(', at);
    if (paren == std::string::npos) break;
    size_t begin = paren;
    // Walks back from the parenthesis over identifier characters: "DBXJVO_API DBXStatus
    // DBXBase_Close(" stops at the space and yields DBXBase_Close. The bound at keeps the walk
    // inside the current match.
    while (begin > at && (std::isalnum(static_cast<unsigned char>(header[begin - 1])) || header[begin - 1] == '_'))
      --begin;
    const std::string name = header.substr(begin, paren - begin);
    // A match whose first parenthesis follows __attribute__, as in a #define of DBXJVO_API itself,
    // declares no function and is left out.
    if (name != "__attribute__") declared.insert(name);
  }
  // The host's table: one member per function, typed by the header.
  std::set<std::string> table;
#define DBX_HOST_NAME(name) table.insert(#name);
  DBX_LIBRARY_FUNCTIONS(DBX_HOST_NAME)
#undef DBX_HOST_NAME
  EXPECT_EQ(declared, table);
  // Each resolves inside the library itself.
  Dl_info library{};
  // dladdr returns 0 on failure, unlike most calls here. The load address it finds for one known
  // entry is the reference for the others.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(h.DBXLoader_GetDriver), &library), 0);
// An equal load address rules out a pointer that resolved into another loaded module, and the
// symbol name rules out a table member bound to a different function of the same library. The
// ASSERTs come first because the later lines use the pointer and the filled Dl_info.
#define DBX_HOST_CHECK(name)                                                                \
  {                                                                                         \
    ASSERT_NE(h.name, nullptr) << #name;                                                    \
    Dl_info at{};                                                                           \
    ASSERT_NE(dladdr(reinterpret_cast<void*>(h.name), &at), 0) << #name;                    \
    EXPECT_EQ(at.dli_fbase, library.dli_fbase) << #name;                                    \
    EXPECT_STREQ(at.dli_sname, #name);                                                      \
  }
  DBX_LIBRARY_FUNCTIONS(DBX_HOST_CHECK)
#undef DBX_HOST_CHECK
  // Internal names stay hidden.
  EXPECT_EQ(dlsym(h.Handle, "_ZN3jvo16CopyStringToBufferESt17basic_string_viewIDsSt11char_traitsIDsEEPDsl"), nullptr);
}

// The refused names include a wrong-case variant, a real export, C library functions and a mangled
// internal name, so a lookup that passed the text on to the dynamic linker would be caught.
TEST(ExportsLoader, OnlyTheThreeEntryNamesOfTheLibraryGiveADriver) {
  TDriverHost& h = Host();
  ASSERT_NE(h.Handle, nullptr);
  for (const char16_t* name : {u"", u"getSQLDriverSQLServerdirect", u"DBXLoader_GetDriver", u"dlopen", u"malloc",
                               u"getSQLDriverSQLServerX", u"_ZN3jvo9OptionTextEl"}) {
    TProps props{{u"GetDriverFunc", name}};
    // A non-null marker shows even a handle reset to null on failure, which a null start value
    // would hide.
    DBXDriver driver = reinterpret_cast<DBXDriver>(0x1234);
    EXPECT_EQ(h.DBXLoader_GetDriver(props.Count(), props.Names(), props.Values(), nullptr, &driver), 5);
    EXPECT_EQ(driver, reinterpret_cast<DBXDriver>(0x1234));  // untouched
  }
  TProps none;
  DBXDriver driver = nullptr;
  // A count of zero with null arrays is a valid call that simply finds no entry name: it gets the
  // same status 5, not a crash.
  EXPECT_EQ(h.DBXLoader_GetDriver(0, nullptr, nullptr, nullptr, &driver), 5);
  EXPECT_EQ(driver, nullptr);
}

TEST(ExportsLoader, DriversAreSharedPerVariantAndLiveWhileReferenced) {
  TDriverHost& h = Host();
  ASSERT_NE(h.Handle, nullptr);
  // Property names are found whatever their case; the first occurrence wins.
  TProps direct{{u"getdriverfunc", u"getSQLDriverSQLServerDirect"}, {u"GetDriverFunc", u"nothing"}};
  DBXDriver a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(h.DBXLoader_GetDriver(direct.Count(), direct.Names(), direct.Values(), nullptr, &a), 0);
  // The second request returns the same handle but takes its own reference, so this driver needs
  // two closes, one through a and one through b.
  ASSERT_EQ(h.DBXLoader_GetDriver(direct.Count(), direct.Names(), direct.Values(), nullptr, &b), 0);
  EXPECT_EQ(a, b);
  TProps server{{u"GetDriverFunc", u"getSQLDriverSQLServer"}, {u"VendorLib", u"sqloledb"}};
  ASSERT_EQ(h.DBXLoader_GetDriver(server.Count(), server.Names(), server.Values(), nullptr, &c), 0);
  EXPECT_NE(a, c);
  // The SQL Server driver made with an OLE DB client library yields
  // connections that refuse to open, with the reason.
  DBXConnection conn = nullptr;
  // Creating the connection succeeds even for this driver; the refusal comes only at connect,
  // where the connection can hold the message.
  ASSERT_EQ(h.DBXDriver_CreateConnection(c, &conn), 0);
  TProps options{{u"Database", u"127.0.0.1/testdb"}, {u"User_Name", u"sa"}, {u"Password", u"x"}};
  EXPECT_EQ(h.DBXConnection_Connect(conn, options.Count(), options.Names(), options.Values()), 0xFFFF);
  EXPECT_EQ(ErrorMessage(conn),
            "Only Direct mode is supported: the OLE DB provider (asked for by the driver's VendorLib or function, or "
            "the Custom String's Provider) is a client library this driver does not load; the driver's own client connects through the driver function "
            "getSQLDriverSQLServerDirect, or with VendorLib empty and Provider=ZUD in the Custom String");
  // Two references: the first close leaves the driver usable.
  EXPECT_EQ(h.DBXBase_Close(a), 0);
  DBXConnection other = nullptr;
  EXPECT_EQ(h.DBXDriver_CreateConnection(b, &other), 0);
  // This drops the last reference while the connection made from the driver is still open. The
  // closes of both connections below must still return 0.
  EXPECT_EQ(h.DBXBase_Close(b), 0);
  // The driver is gone; its connection lives on and closes after it.
  EXPECT_EQ(h.DBXBase_Close(c), 0);
  EXPECT_EQ(h.DBXBase_Close(other), 0);
  EXPECT_EQ(h.DBXBase_Close(conn), 0);
  // Driver functions that only answer.
  DBXDriver d = nullptr;
  // After its last reference went, the same variant can be asked for again.
  ASSERT_EQ(h.DBXLoader_GetDriver(direct.Count(), direct.Names(), direct.Values(), nullptr, &d), 0);
  EXPECT_EQ(h.DBXDriver_GetVersion(d, nullptr, 100), 0);
  // Starts at -1 so that the 0 checked below proves the function wrote the length.
  int64_t length = -1;
  EXPECT_EQ(h.DBXBase_GetErrorMessageLength(d, 0, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(h.DBXBase_Close(d), 0);
}

TEST(ExportsConnection, OptionsThatDoNotApplyFailTheConnectWithTheirMessage) {
  TDriverHost& h = Host();
  ASSERT_NE(h.Handle, nullptr);
  TProps loader{{u"GetDriverFunc", u"getSQLDriverSQLServerDirect"}};
  DBXDriver driver = nullptr;
  ASSERT_EQ(h.DBXLoader_GetDriver(loader.Count(), loader.Names(), loader.Values(), nullptr, &driver), 0);
  // Each row is one extra property with the status and the complete message it must produce; the
  // comparison is exact, so a changed wording fails here.
  const struct {
    const char16_t* Name;
    const char16_t* Value;
    DBXStatus Status;
    const char* Message;
  } cases[] = {
      {u"Server Port", u"abc", 9, "'abc' is not a valid integer value"},
      {u"Connection Timeout", u"30s", 9, "'30s' is not a valid integer value"},
      {u"LockTimeout", u"x", 9, "'x' is not a valid integer value"},  // a row this driver ignores still parses
      {u"Custom String", u"Encrypt=yes", 9, "'yes' is not a valid value of option Encrypt (True, False, 1 or 0)"},
      {u"Custom String", u"Server=x", 9, "Connection parameter name is unknown: Server"},
      {u"RequiredFields", u"all", 9, "Invalid RequiredFields value: all"},
      {u"BCDPrecision", u"x,1", 9, "'x' is not a valid integer value"},
  };
  // Each row gets a new connection, because a connection keeps its last error message and an
  // earlier row's text could otherwise be mistaken for this one's.
  for (const auto& t : cases) {
    DBXConnection conn = nullptr;
    ASSERT_EQ(h.DBXDriver_CreateConnection(driver, &conn), 0);
    // Port 1 would refuse at once: a connect that got that far would say so.
    TProps options{{u"Database", u"127.0.0.1/testdb"}, {u"User_Name", u"sa"}, {u"Password", u"x"}};
    options.Add(t.Name, t.Value);
    EXPECT_EQ(h.DBXConnection_Connect(conn, options.Count(), options.Names(), options.Values()), t.Status);
    EXPECT_EQ(ErrorMessage(conn), t.Message);
    EXPECT_EQ(h.DBXBase_Close(conn), 0);
  }
  EXPECT_EQ(h.DBXBase_Close(driver), 0);
}

TEST(ExportsConnection, AnswersWithoutAServerAndBuffersKeepTheirBounds) {
  TDriverHost& h = Host();
  ASSERT_NE(h.Handle, nullptr);
  TProps loader{{u"GetDriverFunc", u"getSQLDriverSQLServerDirect"}};
  DBXDriver driver = nullptr;
  ASSERT_EQ(h.DBXLoader_GetDriver(loader.Count(), loader.Names(), loader.Values(), nullptr, &driver), 0);
  DBXConnection conn = nullptr;
  ASSERT_EQ(h.DBXDriver_CreateConnection(driver, &conn), 0);
  // An arbitrary marker, never used as a handle: the call must fail with 5 and leave the output
  // alone.
  DBXHandle meta = reinterpret_cast<DBXHandle>(0x42);
  EXPECT_EQ(h.DBXConnection_GetMetaData(conn, &meta), 5);
  EXPECT_EQ(meta, reinterpret_cast<DBXHandle>(0x42));
  // This call reports success yet writes nothing, so a caller must set the variable beforehand; 77
  // would change if a level were stored.
  intptr_t isolation = 77;
  EXPECT_EQ(h.DBXConnection_GetIsolation(conn, &isolation), 0);
  EXPECT_EQ(isolation, 77);
  EXPECT_EQ(h.DBXConnection_SetCallbackEvent(conn, nullptr, nullptr), 0);
  // Vendor properties: the answer, an unknown name, a buffer too small, none.
  {
    TGuarded value(16);
    EXPECT_EQ(h.DBXConnection_GetVendorProperty(conn, u"UseUnicode", value.Data(), 16), 0);
    EXPECT_EQ(value.Text(), u"True");
    EXPECT_TRUE(value.Intact());
  }
  {
    TGuarded value(16);
    // Five characters and the terminator make 6 units, and the size passed is 5. The guard check
    // inside the buffer then shows that units 1 to 15 were not written, so no cut-off part of the
    // answer such as "fals" is left behind.
    EXPECT_EQ(h.DBXConnection_GetVendorProperty(conn, u"ParamPrefix", value.Data(), 5), 5);  // "false" needs 6
    EXPECT_EQ(value.Text(), u"");
    EXPECT_TRUE(value.Intact());
    for (size_t i = 1; i < 16; ++i) EXPECT_EQ(value.Data()[i], TGuarded::kGuard) << i;
  }
  // The last name differs from UseUnicode only in case: vendor property names are matched exactly,
  // while the loader finds its property names in any case.
  for (const char16_t* name : {u"NoSuchProperty", u"SchemaName", u"useunicode"}) {
    TGuarded value(16);
    EXPECT_EQ(h.DBXConnection_GetVendorProperty(conn, name, value.Data(), 16), 5);
    EXPECT_EQ(value.Text(), u"");
    EXPECT_TRUE(value.Intact());
  }
  {
    TGuarded value(4);
    // With a size of zero or less there is no room even for a terminator, so the buffer must stay
    // wholly untouched.
    EXPECT_EQ(h.DBXConnection_GetVendorProperty(conn, u"UseUnicode", value.Data(), 0), 5);
    EXPECT_TRUE(value.Untouched());
    EXPECT_EQ(h.DBXConnection_GetVendorProperty(conn, u"UseUnicode", value.Data(), -1), 5);
    EXPECT_TRUE(value.Untouched());
    EXPECT_TRUE(value.Intact());
  }
  EXPECT_EQ(h.DBXConnection_GetVendorProperty(conn, u"UseUnicode", nullptr, 16), 5);
  // The same property succeeds below with a real buffer, so it is the null pointer that is
  // refused, whatever the answer is.
  EXPECT_EQ(h.DBXConnection_GetVendorProperty(conn, u"SupportsParameterMetaData", nullptr, 16), 5);
  {
    TGuarded value(4);
    EXPECT_EQ(h.DBXConnection_GetVendorProperty(conn, u"SupportsParameterMetaData", value.Data(), 4), 0);
    EXPECT_EQ(value.Text(), u"");
  }
  // The handles of no kind the function takes.
  EXPECT_EQ(h.DBXConnection_Disconnect(driver), 4);
  EXPECT_EQ(h.DBXBase_Close(nullptr), 4);
  EXPECT_EQ(h.DBXBase_Close(conn), 0);
  EXPECT_EQ(h.DBXBase_Close(driver), 0);
}

}  // namespace
}  // namespace jvo::test
