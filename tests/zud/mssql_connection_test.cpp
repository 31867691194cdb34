// The SQL Server connection without a server: ETDSError and the connector's
// message callbacks (which messages raise, the joined text, the error hook
// and the information event), the connection's property ids and server-name
// split, the collation's locale, and the transaction's connection checks.
#include <gtest/gtest.h>

#include "zud/mssql_connection.h"
#include "zud/zud7_transaction.h"
#include "zud/zud_fixture.h"

namespace jvo {
namespace {

using test::Message;

// Server messages are built by hand with the helper below and handed to the connector's callbacks
// or to the function that joins them into one exception. What comes out, an exception or text for
// the information event, is turned into a short string and compared with a table. The other tests
// work on an unconnected connection or transaction: they set values, then read back fields,
// generated SQL text or the message of the exception raised. State and line number are the same in
// each built message, so tests that depend on them set their own.
TTDSServerMessage Msg(int32_t number, uint8_t cls, const char16_t* text) {
  TTDSServerMessage m;
  m.Number = number;
  m.Class = cls;
  m.State = 3;
  m.LineNumber = 7;
  m.Server = u"srv";
  m.ProcName = u"proc";
  m.Message = text;
  return m;
}

TEST(ETDSError, JoinsTheMessagesLatestFirstWithTheFirstOnesDetails) {
  const ETDSError e = MakeServerError({Msg(1, 16, u"A"), Msg(2, 14, u"B"), Msg(3, 11, u"C")});
  EXPECT_EQ(e.ErrorCode(), 1);
  EXPECT_EQ(e.Class, 16);
  EXPECT_EQ(e.State, 3);
  EXPECT_EQ(e.LineNumber, 7);
  EXPECT_EQ(e.ServerName, u"srv");
  EXPECT_EQ(e.ProcName, u"proc");
  EXPECT_EQ(e.Message(), u"C\r\nB\r\nA");
  EXPECT_EQ(MakeServerError({Msg(5, 16, u"only")}).Message(), u"only");
  // A line past 65,535 (4 bytes on the wire from 7.2 on) is kept whole.
  TTDSServerMessage far = Msg(208, 16, u"far");
  far.LineNumber = 70002;
  // The message with the large line number goes first because the details come from the first one;
  // cut to 16 bits, 70002 would read 4466.
  EXPECT_EQ(MakeServerError({far, Msg(2, 16, u"B")}).LineNumber, 70002);
  // Starts with code 0 and text "x", so the values checked after Assign can only have come from
  // the source.
  ETDSError copy(0, u"x");
  ETDSError source = MakeServerError({Msg(9, 16, u"m")});
  source.LinkErrorCode = -4;
  copy.Assign(source);
  EXPECT_EQ(copy.ErrorCode(), 9);
  EXPECT_EQ(copy.LinkErrorCode, -4);
  EXPECT_EQ(copy.Message(), u"m");
  EXPECT_EQ(copy.Class, 0);  // the details are not copied
  std::unique_ptr<Exception> clone(TTDSConnector::CloneException(source));
  // The clone must keep its dynamic type. ASSERT ends the test here on a mismatch, which keeps the
  // static_cast below valid.
  ASSERT_NE(dynamic_cast<ETDSError*>(clone.get()), nullptr);
  EXPECT_EQ(static_cast<ETDSError*>(clone.get())->ErrorCode(), 9);
}

// Ties a connection to its connector and records what the error hook and the information listener
// received. Neither is installed until Hook or Listen is called, so a test can also check the
// behaviour without them.
struct TOwner {
  TOwner() {
    Connection.SetServer(u"127.0.0.1");
    Connector = std::make_unique<TTDS7Connector>(&Connection);
  }
  void Hook(bool clearFail) {
    ClearFail = clearFail;
    Connection.FOnError = TErrorProc::FromCallable(&OnError);
  }
  void Listen() { Connection.FOnInfoMessage = TInfoMessageProc::FromCallable(&OnInfo); }
  // Outcome: what a callback did: "raise <class> <text>", or "info <text>",
  // or "nothing".
  std::string Outcome(const std::function<void()>& f) {
    // Texts from an earlier call would otherwise show up in this outcome.
    Infos.clear();
    try {
      f();
    } catch (const ETDSError& e) {
      // The two codes tell the sources apart: a server error reads "1/0", a link failure "0/-1".
      return "raise ETDSError " + std::to_string(e.ErrorCode()) + "/" + std::to_string(e.LinkErrorCode) + " " +
             e.what();
    } catch (const EAbort&) {
      return "raise EAbort";
    }
    return Infos.empty() ? "nothing" : "info " + Infos;
  }

  // Declared before Connector, which is given its address: members are destroyed in reverse order,
  // so the connector goes first.
  TMSSQLConnection Connection;
  std::unique_ptr<TTDS7Connector> Connector;
  bool ClearFail = false;
  int HookCalls = 0;
  std::string Infos;
  // The lambda captures this and its own address is passed to the connection, so the owner has to
  // stay in place once Hook has run.
  std::function<void(const Exception&, bool&, bool&, int32_t)> OnError = [this](const Exception&, bool& fail,
                                                                                  bool&, int32_t) {
    ++HookCalls;
    // Otherwise fail keeps the value the connector passed in, and the error is raised as usual.
    if (ClearFail) fail = false;
  };
  std::function<void(const Exception&)> OnInfo = [this](const Exception& e) { Infos += e.what(); };
};

TEST(TDSConnectorCallbacks, WhichMessagesRaise) {
  const struct {
    int Hook;  // 0 none, 1 keeps failing, 2 clears fail
    bool Listener;
    std::function<void(TTDSConnector&)> Call;
    const char* Outcome;
  } cases[] = {
      {0, true, [](TTDSConnector& c) { c.DoServerMessages({Msg(1, 16, u"A"), Msg(2, 14, u"B")}, nullptr, nullptr); },
       "raise ETDSError 1/0 B\r\nA"},
      {1, true, [](TTDSConnector& c) { c.DoServerMessages({Msg(1, 16, u"A")}, nullptr, nullptr); },
       "raise ETDSError 1/0 A"},
      {2, true, [](TTDSConnector& c) { c.DoServerMessages({Msg(1, 16, u"A")}, nullptr, nullptr); }, "raise EAbort"},
      // Class 10 or below: information, never raised.
      {1, true, [](TTDSConnector& c) { c.DoServerMessages({Msg(1, 10, u"I")}, nullptr, nullptr); }, "info I"},
      {0, false, [](TTDSConnector& c) { c.DoServerMessages({Msg(1, 10, u"I")}, nullptr, nullptr); }, "nothing"},
      {0, true, [](TTDSConnector& c) { c.DoInfoMessage(Msg(5701, 0, u"changed"), nullptr, nullptr); },
       "info changed"},
      // Link failures: number 0, the transport's code.
      {0, true, [](TTDSConnector& c) { c.DoLinkError(-1, u"gone", nullptr); }, "raise ETDSError 0/-1 gone"},
      {2, true, [](TTDSConnector& c) { c.DoLinkError(10054, u"reset", nullptr); }, "raise EAbort"},
      {0, true, [](TTDSConnector& c) { c.DoLinkError(0, u"notice", nullptr); }, "info notice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Outcome);
    // A new owner for each row, so hooks, counts and texts do not carry over.
    TOwner o;
    if (c.Hook) o.Hook(c.Hook == 2);
    if (c.Listener) o.Listen();
    EXPECT_EQ(o.Outcome([&] { c.Call(*o.Connector); }), c.Outcome);
    // The hook must run exactly when it is installed and the outcome starts with "raise", which
    // includes EAbort. The class 10 row with a hook therefore expects zero calls.
    EXPECT_EQ(o.HookCalls > 0, c.Hook != 0 && std::string(c.Outcome).rfind("raise", 0) == 0);
  }
}

TEST(TDSConnectorCallbacks, CollationGivesTheLocaleAndTheClientVersionIsTheProtocol) {
  TOwner o;
  // The first four bytes are read lowest first: 09 04 D0 00 gives 0x00D00409. The fifth byte,
  // 0x34, does not enter the value.
  o.Connector->DoCollation(TBytes{0x09, 0x04, 0xD0, 0x00, 0x34}, TBytes());
  EXPECT_EQ(o.Connection.Options.LocaleIdentifier, 0xD00409u);
  EXPECT_EQ(o.Connector->GetClientVersion(), u"7.4");
  EXPECT_EQ(o.Connector->GetClientMajorVersion(), 7);
  // One byte short of a full collation: it must raise, whatever the text.
  EXPECT_NE(Message([&] { o.Connector->DoCollation(TBytes{1, 2, 3, 4}, TBytes()); }), "no error");
}

TEST(MSSQLConnectionProps, ProviderAuthenticationAndIds) {
  TMSSQLConnection c;
  Variant v;
  EXPECT_TRUE(c.GetProp(prMSPacketSize, v));
  EXPECT_EQ(v.AsInteger(), 4096);
  EXPECT_TRUE(c.GetProp(prConnectionTimeout, v));
  EXPECT_EQ(v.AsInteger(), 15);
  EXPECT_NE(Message([&] { c.GetProp(prMSBCDPrecision, v); }), "no error");  // not readable here
  EXPECT_TRUE(c.SetProp(prMSProvider, int32_t(prDirect)));
  for (int32_t p : {1, 2, 3, 5})
    EXPECT_EQ(Message([&] { c.SetProp(prMSProvider, p); }), "Only Direct mode is supported") << p;
  // Read again after the refused values to show that they left the stored provider alone.
  c.GetProp(prMSProvider, v);
  EXPECT_EQ(v.AsInteger(), int32_t(prDirect));
  EXPECT_EQ(Message([&] { c.SetIsolationLevel(ilCustom); }), "Unsupported transaction isolation level");
  // The refused level did not replace the current one.
  EXPECT_EQ(c.FIsolationLevel, ilReadCommitted);
  // Empty database while disconnected: only stored.
  EXPECT_TRUE(c.SetProp(prDatabase, String()));
  // Setting the property is accepted; the refusal comes only from Connect.
  c.SetProp(prMSAuthentication, int32_t(auWindows));
  EXPECT_EQ(Message([&] { c.Connect(String()); }),
            "Windows Authentication is not supported under non Windows environment");
  EXPECT_FALSE(c.GetConnected());
}

TEST(MSSQLConnectionProps, ServerNameSplitsAtTheBackslash) {
  TMSSQLConnection c;
  c.SetServer(u"host\\inst,1500");
  // Only the backslash separates here, so ",1500" stays part of the instance name.
  EXPECT_EQ(c.FHost, u"host");
  EXPECT_EQ(c.FInstanceName, u"inst,1500");
  // A name without a backslash must also clear the instance left by the previous call.
  c.SetServer(u"other");
  EXPECT_EQ(c.FHost, u"other");
  EXPECT_EQ(c.FInstanceName, u"");
  EXPECT_EQ(c.GetServer(), u"other");
}

TEST(MSSQLConnectionProps, AssignCopiesTheSettingsWithTheIsolationLevel) {
  TMSSQLConnection source, copy;
  source.SetServer(u"h\\i");
  source.SetProp(prPort, int32_t(1500));
  source.SetProp(prDatabase, String(u"db"));
  // Differs from the default of 4096, so a copy that skipped it would be noticed.
  source.SetProp(prMSPacketSize, int32_t(8192));
  source.SetIsolationLevel(ilSnapshot);
  copy.Assign(&source);
  EXPECT_EQ(copy.FHost, u"h");
  EXPECT_EQ(copy.FInstanceName, u"i");
  EXPECT_EQ(copy.FPort, 1500);
  EXPECT_EQ(copy.FDatabase, u"db");
  EXPECT_EQ(copy.Options.PacketSize, 8192);
  EXPECT_EQ(copy.FIsolationLevel, ilSnapshot);
}

TEST(MSSQLConnectionProps, SetupBatchPieces) {
  TMSSQLConnection c;
  // With default options only this one statement is written; the other settings add theirs when
  // they differ.
  EXPECT_EQ(c.SetupBatchText(), u"SET NO_BROWSETABLE ON;\r");
  c.Options.QuotedIdentifier = false;
  c.Options.SetLockTimeout = true;
  // Goes into the batch unchanged, as SET LOCK_TIMEOUT 5000.
  c.Options.DefaultLockTimeout = 5000;
  // ilIsolated is written as SERIALIZABLE.
  c.GetInternalTransaction()->FIsolationLevel = ilIsolated;  // taken when the connection has the default
  EXPECT_EQ(c.SetupBatchText(),
            u"SET NO_BROWSETABLE ON;\rSET QUOTED_IDENTIFIER OFF;\rSET LOCK_TIMEOUT 5000;\r"
            u"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE;\r");
}

TEST(TTDS7TransactionChecks, OneConnectedConnection) {
  TTDS7Transaction t;
  EXPECT_EQ(Message([&] { t.StartTransaction(); }), "There are no connections in the transaction");
  TMSSQLConnection a, b;
  t.AddConnection(&a);
  EXPECT_EQ(Message([&] { t.Commit(); }), "One of the connections in the transaction is not active");
  // Neither connection is connected, yet the error below is about their number: the count is
  // checked before the connection state.
  t.AddConnection(&b);
  EXPECT_EQ(Message([&] { t.Rollback(); }), "There are more than one connection in the transaction");
  // None of the three refused calls may leave the transaction marked active.
  EXPECT_FALSE(t.FActive);
}

}  // namespace
}  // namespace jvo
