// The driver objects without a server: buffer copies, option handling of
// the SQL Server connection, isolation levels, the reconnect decision, the
// server/database split, and the driver slots.
#include <gtest/gtest.h>

#include <cstring>

#include "dbx/dbx_object.h"
#include "dbx/sqlserver_connection.h"
#include "dbx/sqlserver_driver.h"
#include "zud/mssql_errors.h"

namespace jvo {
namespace {

// Calls the connection and driver classes directly and checks the status they return, their public
// fields, the inner connection's properties and the buffers that GetOption fills. Text turns a
// UTF-16 literal into the intptr_t that SetOption takes, so text and number options go through the
// same call. Tests that reach the network use port 1 of the loopback address and expect the
// connect to fail. Shared drivers stay in their slots until deleted, so the last test deletes each
// one before it asks for the next.
intptr_t Text(const char16_t* s) { return reinterpret_cast<intptr_t>(s); }

TEST(DriverObjects, CopyStringToBufferNeverPassesTheCapacity) {
  // The capacity counts the closing zero: "abcd" just fits into 5, while "abcde" needs 6 and
  // leaves an empty string, not a cut one. With 0 or less there is no room even for the zero, so
  // the buffer stays untouched.
  const struct {
    const char16_t* Text;
    int64_t Capacity;
    bool Copied;
    const char16_t* Result;  // null: nothing written
  } cases[] = {
      {u"abcd", 5, true, u"abcd"},   {u"abcde", 5, false, u""}, {u"abcd", 0, false, nullptr},
      {u"abcd", -3, false, nullptr}, {u"", 1, true, u""},       {u"a", 1, false, u""},
  };
  for (const auto& c : cases) {
    // The copy starts at index 2 of a buffer full of marks, so a write before its start or past
    // its end shows up as a changed mark.
    char16_t buffer[12];
    for (auto& u : buffer) u = u'#';
    EXPECT_EQ(CopyStringToBuffer(c.Text, buffer + 2, c.Capacity), c.Copied);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(buffer[1], u'#');
    if (c.Result == nullptr) {
      EXPECT_EQ(buffer[2], u'#');
    } else {
      EXPECT_EQ(String(buffer + 2), String(c.Result));
    }
    // Counts the units that may have changed, the text and its zero. For "abcd" that is 5, so
    // indexes 2 to 6 may differ and 7 to 11 must still hold marks. For the refused "abcde" it is
    // 1, which also proves that no partial copy was left behind.
    const int64_t written = c.Result == nullptr ? 0 : int64_t(std::char_traits<char16_t>::length(c.Result)) + 1;
    for (int64_t i = 2 + written; i < 12; ++i) EXPECT_EQ(buffer[i], u'#') << i;
  }
}

TEST(DriverObjects, ErrorMessagesFitASigned16BitLengthAndKeepPairsWhole) {
  EXPECT_EQ(CutErrorMessage(u"short"), u"short");
  const String longText(40000, u'x');
  EXPECT_EQ(CutErrorMessage(longText).size(), 32767u);
  String pairAtCut(32766, u'x');
  pairAtCut += u"\U0001F600tail";  // the pair occupies units 32766 and 32767
  // A plain cut at 32767 units would keep index 32766, the first half of the pair. That unit is
  // given up too, which leaves 32766.
  const String cut = CutErrorMessage(pairAtCut);
  EXPECT_EQ(cut.size(), 32766u);
  EXPECT_EQ(cut.back(), u'x');
}

TEST(DriverObjects, FrameworkVersionComesFromTheLoaderPackageName) {
  // A text without .bpl falls back to 110, but a .bpl name whose digits come to 0 gives 0 and not
  // the fallback. With two packages the first one counts, so a250.bpl before b160.bpl gives 250.
  const struct {
    const char16_t* Loader;
    int32_t Version;
  } cases[] = {{u"Data.DbxCommonDriver,DbxCommonDriver250.bpl", 250},
               {u"DbxCommonDriver120.bpl", 120},
               {u"loader.so", 110},
               {u"", 110},
               {u"Driverxx0.bpl", 0},
               {u"0.bpl", 0},
               {u"a250.bpl;b160.bpl", 250}};
  for (const auto& t : cases) EXPECT_EQ(FrameworkVersionOf(t.Loader), t.Version) << StringToUtf8(t.Loader);
}

TEST(DriverObjects, QualifiedNamesAreQuotedPartByPart) {
  EXPECT_EQ(QuoteObjectName(u"dbo.table", u'"'), u"\"dbo\".\"table\"");
  EXPECT_EQ(QuoteObjectName(u"t", u'"'), u"\"t\"");
  // An empty name stays empty instead of becoming a pair of quotes.
  EXPECT_EQ(QuoteObjectName(u"", u'"'), u"");
  TSQLServerSQLConnection c(110);
  // The qualified call goes past the SQL Server override to the base class's own handling. The
  // leading dot is dropped before the name is stored.
  c.TCRSQLConnection::SetOption(26, Text(u".dbo.table"));
  EXPECT_EQ(c.FQualifiedName, u"dbo.table");
  char16_t buffer[32];
  uint16_t length = 0;
  c.TCRSQLConnection::GetOption(29, buffer, sizeof buffer, &length);
  EXPECT_EQ(String(buffer), u"dbo.table");
  // The length is in bytes without the closing zero: 9 units of 2 bytes.
  EXPECT_EQ(length, 18);
  // The name is not set again: option 202 changes how option 29 answers for the name already
  // stored.
  c.SetOption(202, 1);
  c.TCRSQLConnection::GetOption(29, buffer, sizeof buffer, &length);
  EXPECT_EQ(String(buffer), u"\"dbo\".\"table\"");
  length = 77;
  c.GetOption(202, buffer, sizeof buffer, &length);
  EXPECT_EQ(String(buffer), u"True");
  EXPECT_EQ(length, 77);  // not written for this option
}

TEST(SQLServerConnection, OptionsReachTheirFields) {
  TSQLServerSQLConnection c(110);
  EXPECT_EQ(c.SetOption(10, Text(u"srv2")), 0);
  EXPECT_EQ(c.FHostName, u"srv2");
  // Port numbers arrive as text, and spaces around the digits are accepted.
  EXPECT_EQ(c.SetOption(23, Text(u" 1500 ")), 0);
  EXPECT_EQ(c.FPort, 1500);
  // The text ends in two letters O, not zeros. It must raise as a whole rather than be read as 15.
  EXPECT_THROW(c.SetOption(23, Text(u"15OO")), EConvertError);
  EXPECT_EQ(c.SetOption(20, 0), 0);
  EXPECT_EQ(c.FOSAuthentication, auFalse);
  EXPECT_EQ(c.SetOption(110, Text(u"ipv6")), 0);
  EXPECT_EQ(c.FIPVersion, ivIPv6);
  EXPECT_EQ(c.SetOption(306, 45), 0);
  EXPECT_EQ(c.FCommandTimeout, 45);
  EXPECT_EQ(c.SetOption(512, 1), 0);  // a code nobody handles
  // After this call auto-commit must be off in two places, the connection's own field and the
  // inner connection's property.
  EXPECT_EQ(c.SetOption(0, 0), 0);
  EXPECT_FALSE(c.FAutoCommit);
  Variant v;
  c.GetInternalConnection()->GetProp(prAutoCommit, v);
  EXPECT_FALSE(v.AsBoolean());
  c.GetInternalConnection()->GetProp(prConnectionTimeout, v);
  // 15 is what stands before option 32 is set; the 30 then reaches the inner connection at once,
  // without a connect.
  EXPECT_EQ(v.AsInteger(), 15);
  EXPECT_EQ(c.SetOption(32, 30), 0);
  c.GetInternalConnection()->GetProp(prConnectionTimeout, v);
  EXPECT_EQ(v.AsInteger(), 30);
}

TEST(SQLServerConnection, BCDPrecisionIsCappedAndAnswered) {
  // The text is a precision and an optional scale, capped at 14 and 4: "20,6" becomes 14,4, while
  // "12,3" passes unchanged. A missing scale counts as 0, a space after the comma is accepted, and
  // an empty text gives 0,0.
  const struct {
    const char16_t* Text;
    int32_t Precision, Scale;
    const char16_t* Answer;
  } cases[] = {{u"20,6", 14, 4, u"14,4"}, {u"10", 10, 0, u"10,0"}, {u"8, 2", 8, 2, u"8,2"},
               {u"", 0, 0, u"0,0"},       {u"12,3", 12, 3, u"12,3"}};
  for (const auto& t : cases) {
    TSQLServerSQLConnection c(110);
    EXPECT_EQ(c.SetOption(208, Text(t.Text)), 0);
    EXPECT_EQ(c.FBCDPrecision, t.Precision);
    EXPECT_EQ(c.FBCDScale, t.Scale);
    char16_t buffer[16];
    uint16_t length = 0;
    c.GetOption(208, buffer, sizeof buffer, &length);
    EXPECT_EQ(String(buffer), String(t.Answer));
    // The answer's length is in bytes, so "14,4" reports 8.
    EXPECT_EQ(length, 2 * std::char_traits<char16_t>::length(t.Answer));
  }
  TSQLServerSQLConnection c(110);
  EXPECT_THROW(c.SetOption(208, Text(u"x,2")), EConvertError);
}

TEST(SQLServerConnection, RequiredFieldsAndCustomStringFailuresGive9WithAMessage) {
  TSQLServerSQLConnection c(110);
  EXPECT_EQ(c.SetOption(307, Text(u"NonAutoInc")), 0);
  EXPECT_EQ(c.FRequiredFields, rfNonAutoInc);
  // A bad value does not keep the earlier choice: the field goes from rfNonAutoInc back to rfNone.
  // The failure comes as a status with a message, not as an exception.
  EXPECT_EQ(c.SetOption(307, Text(u"all")), 9);
  EXPECT_EQ(c.FRequiredFields, rfNone);
  EXPECT_EQ(c.GetErrorText(), u"Invalid RequiredFields value: all");
  // The pairs take effect one by one: Encrypt is already set when Server is refused, so a status
  // of 9 does not mean that nothing changed.
  EXPECT_EQ(c.SetOption(31, Text(u"Encrypt=True;Server=x")), 9);
  EXPECT_TRUE(c.FEncrypt);
  EXPECT_EQ(c.GetErrorText(), u"Connection parameter name is unknown: Server");
}

TEST(SQLServerConnection, IsolationLevelsAreMappedOrRefused) {
  TSQLServerSQLConnection c(110);
  // Inner is the level expected after the call, and the order of the rows matters: 3 and 9 are
  // refused with 15, so they must still show the ilSnapshot set by the row before them.
  const struct {
    intptr_t Level;
    uint16_t Status;
    TCRIsolationLevel Inner;
  } cases[] = {{2, 0, ilReadUnCommitted}, {1, 0, ilRepeatableRead}, {4, 0, ilSnapshot},
               {3, 15, ilSnapshot},       {9, 15, ilSnapshot},       {0, 0, ilReadCommitted}};
  for (const auto& t : cases) {
    EXPECT_EQ(c.SetOption(6, t.Level), t.Status) << t.Level;
    Variant v;
    c.GetInternalConnection()->GetInternalTransaction()->GetProp(prIsolationLevel, v);
    EXPECT_EQ(v.AsInteger(), int32_t(t.Inner)) << t.Level;  // a refused level changes nothing
    if (t.Status == 0) {
      // The option is one byte wide. The second byte is a mark that shows a write past the given
      // capacity.
      uint8_t buffer[2] = {0xEE, 0xEE};
      uint16_t length = 0;
      EXPECT_EQ(c.GetOption(6, buffer, 1, &length), 0);
      EXPECT_EQ(buffer[0], uint8_t(t.Level));
      EXPECT_EQ(buffer[1], 0xEE);
      EXPECT_EQ(length, 1);
    }
  }
  // Read after level 0 was accepted, so a later success does not wipe the text of the last error.
  EXPECT_EQ(c.GetErrorText(), u"Custom isolation level is not supported");
  // Set on the inner transaction directly, because no level in the table maps to ilIsolated.
  // GetOption then has no level to answer with: it gives 15, leaves the byte alone and accepts a
  // null length.
  c.GetInternalConnection()->GetInternalTransaction()->SetProp(prIsolationLevel, int32_t(ilIsolated));
  uint8_t level = 0xEE;
  EXPECT_EQ(c.GetOption(6, &level, 1, nullptr), 15);
  EXPECT_EQ(level, 0xEE);
  // A transaction asking for a custom level is refused before it starts.
  TTransactionDesc desc{};
  desc.IsolationLevel = xilCUSTOM;
  EXPECT_EQ(c.beginTransaction(&desc), 15);
  EXPECT_EQ(c.GetErrorText(), u"Custom isolation level is not supported");
}

TEST(SQLServerConnection, ReconnectOnlyForFatalServerErrorsOutsideTransactions) {
  TSQLServerSQLConnection c(110);
  // The answer goes in and out through reconnect. Starting from the opposite value shows that the
  // call itself decided: fatal at attempt 0 starts false and comes back true, userError starts
  // true and comes back false.
  auto ask = [&](const Exception& e, int32_t attempt, bool start) {
    bool fail = true, reconnect = start;
    c.NeedReconnect(e, fail, reconnect, attempt);
    EXPECT_TRUE(fail);
    return reconnect;
  };
  ETDSError fatal(50000, u"fatal");
  fatal.Class = 20;
  // It has the same class as fatal but the error code 0, and that alone turns the answer to no.
  ETDSError transport(0, u"link");
  transport.Class = 20;
  ETDSError userError(50000, u"user");
  userError.Class = 16;
  EXPECT_TRUE(ask(fatal, 0, false));
  EXPECT_TRUE(ask(fatal, 2, false));
  // Attempts 0 and 2 may still reconnect. Attempt 3 may not, even though the answer came in as
  // true.
  EXPECT_FALSE(ask(fatal, 3, true));
  EXPECT_FALSE(ask(transport, 0, true));
  EXPECT_FALSE(ask(userError, 0, true));
  EXPECT_TRUE(ask(Exception(u"other"), 0, true));  // not ours: the answer stays
  // Each of the two flags overrules the case answered with yes at the top, a fatal error at
  // attempt 0. The first is put back so that the second is tested by itself.
  c.FInConnectError = true;
  EXPECT_FALSE(ask(fatal, 0, true));
  c.FInConnectError = false;
  c.FReconnect = false;
  EXPECT_FALSE(ask(fatal, 0, false));
}

TEST(SQLServerConnection, LoginFailedIs12AndOtherErrors0xFFFF) {
  TSQLServerSQLConnection c(110);
  EXPECT_EQ(c.HandleException(ETDSError(18456, u"Login failed for user 'sa'.")), 12);
  EXPECT_EQ(c.GetErrorText(), u"Login failed for user 'sa'.");
  // The error number decides, not the exception's type: 208 is an ETDSError as well and still gets
  // the general status.
  EXPECT_EQ(c.HandleException(ETDSError(208, u"Invalid object name")), 0xFFFF);
  EXPECT_EQ(c.HandleException(Exception(u"plain")), 0xFFFF);
  EXPECT_EQ(c.GetErrorText(), u"plain");
}

TEST(SQLServerConnection, DatabaseTextNamesServerAndDatabase) {
  // Port 1 on the loopback address refuses at once: the split is visible on
  // the inner connection, the connect fails with 0xFFFF and a message.
  const struct {
    const char16_t* Host;
    const char16_t* Database;
    const char16_t* Server;
    const char16_t* InnerDatabase;
  } cases[] = {{u"", u"127.0.0.1/sales", u"127.0.0.1", u"sales"},
               {u"", u"127.0.0.1/", u"127.0.0.1", u"master"},
               {u"", u"127.0.0.1", u"127.0.0.1", u""},
               {u"127.0.0.1", u"srv1/sales", u"127.0.0.1", u"srv1/sales"}};
  for (const auto& t : cases) {
    TSQLServerSQLConnection c(110);
    c.SetOption(23, Text(u"1"));
    if (*t.Host) c.SetOption(10, Text(t.Host));
    EXPECT_EQ(c.connect(t.Database, u"sa", u"pw"), 0xFFFF);
    EXPECT_FALSE(c.GetErrorText().empty());
    EXPECT_EQ(c.GetInternalConnection()->GetServer(), String(t.Server));
    Variant v;
    c.GetInternalConnection()->GetProp(prDatabase, v);
    EXPECT_EQ(v.AsString(), String(t.InnerDatabase));
    // Disconnecting after a failed connect still empties the host name, including one set through
    // option 10 as in the last row.
    c.disconnect();
    EXPECT_TRUE(c.FHostName.empty());
  }
}

TEST(SQLServerConnection, OnlyDirectProvidersConnect) {
  // The refusal names what asked for another client and what connects.
  const String connects =
      u" is a client library this driver does not load; the driver's own client connects through the driver "
      u"function getSQLDriverSQLServerDirect, or with VendorLib empty and Provider=ZUD in the Custom String";
  const struct {
    const char16_t* Vendor;
    const char16_t* Asked;
  } vendors[] = {{u"SQLOLEDB.DLL", u"the OLE DB provider (VendorLib \"SQLOLEDB.DLL\")"},
                 {u"msoledbsql", u"the OLE DB driver (VendorLib \"msoledbsql\")"},
                 {u"sqlncli11", u"the native client (VendorLib \"sqlncli11\")"}};
  for (const auto& v : vendors) {
    TSQLServerSQLConnection c(110);
    c.SetOption(104, Text(v.Vendor));
    try {
      c.connect(u"127.0.0.1", u"sa", u"pw");
      // The refusal is an exception, not a status, so a connect that merely returned would
      // otherwise pass unnoticed.
      ADD_FAILURE() << "connected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), String(u"Only Direct mode is supported: ") + v.Asked + connects);
    }
  }
  {
    TSQLServerSQLConnection c(110);
    // Here the provider itself is set to the compact one, which connect refuses. The VendorLib
    // option below only names a compact library.
    c.SetProvider(prCompact);
    try {
      c.connect(u"127.0.0.1", u"sa", u"pw");
      ADD_FAILURE() << "connected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(),
                u"Only Direct mode is supported: the compact edition's provider (asked for by the driver's VendorLib or "
                u"function, or the Custom String's Provider)" + connects);
    }
  }
  TSQLServerSQLConnection c(110);
  // As a connection option this name sets the compact version alone. The provider stays prAuto, so
  // connect is not refused and gets as far as port 1.
  c.SetOption(104, Text(u"sqlceoledb35"));
  c.SetOption(23, Text(u"1"));
  EXPECT_EQ(c.connect(u"127.0.0.1", u"sa", u"pw"), 0xFFFF);  // reaches the network
  EXPECT_EQ(c.FCompactVersion, cv35);
  EXPECT_EQ(c.FProvider, prAuto);
}

TEST(SQLServerDriver, VendorLibChoosesTheProviderOfANewDriverOnly) {
  // The library name picks the provider for dvSQLServer only: dvDirect ignores sqloledb, and
  // dvCompact takes just a version from its name. The name must match exactly at its end, since
  // "sqlncli11 " with a trailing space is not recognised and leaves everything automatic, as a
  // null name does.
  const struct {
    TDriverVariant Variant;
    const char16_t* Vendor;
    TMSProvider Provider;
    TCompactVersion Compact;
    TNativeClientVersion Native;
  } cases[] = {
      {dvSQLServer, u"SQLNCLI11.DLL", prNativeClient, cvAuto, nc2012},
      {dvSQLServer, u"sqlncli11 ", prAuto, cvAuto, ncAuto},
      {dvSQLServer, nullptr, prAuto, cvAuto, ncAuto},
      {dvSQLServer, u"sqloledb", prSQL, cvAuto, ncAuto},
      {dvDirect, u"sqloledb", prDirect, cvAuto, ncAuto},
      {dvCompact, u"sqlceoledb40.dll", prCompact, cv40, ncAuto},
      {dvCompact, nullptr, prCompact, cvAuto, ncAuto},
  };
  for (const auto& t : cases) {
    TMSSQLDriver* d = GetSharedDriver(t.Variant, t.Vendor);
    EXPECT_EQ(d->FProvider, t.Provider);
    EXPECT_EQ(d->FCompactVersion, t.Compact);
    EXPECT_EQ(d->FNativeClientVersion, t.Native);
    EXPECT_EQ(GetSharedDriver(t.Variant, u"msoledbsql"), d);  // the slot's driver, VendorLib unread
    // The connection takes over the provider and both versions from its driver. It is destroyed at
    // the end of the round, after the driver has been deleted, so its destructor cannot rely on
    // the driver.
    std::unique_ptr<TCRSQLConnection> c(d->getSQLConnection());
    // The cast is unchecked and relies on all three variants making this connection class.
    auto* ms = static_cast<TSQLServerSQLConnection*>(c.get());
    EXPECT_EQ(ms->FProvider, t.Provider);
    EXPECT_EQ(ms->FCompactVersion, t.Compact);
    EXPECT_EQ(ms->FNativeClientVersion, t.Native);
    // Without this the second row would be handed the first row's driver and find prNativeClient,
    // since both ask for dvSQLServer.
    delete d;  // empties the slot
  }
}

}  // namespace
}  // namespace jvo
