// A time-out met on the way to a later result of a batch (the first result
// came in a filled packet, the next is late, as SQL Server sends a filled
// packet while a later statement still runs): every way to it (the move to
// the next result, a close then the command executed again, another
// command) ends the cancelled exchange with the attention and its
// acknowledgement, or with the link closed; the call that met the time-out
// reports it, a call that did not run its statement never gives 0, and
// the next statement gets its own answer. A cancelled batch leaves the
// transaction state it made known to the driver, also when the close of its
// reader (or of its command) stopped waiting for the acknowledgement.
#include <gtest/gtest.h>

#include <string>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace lateresult {

using TSession = TDriverSession;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The batch: a first result that fills the first 512-byte packet, then a
// second result the test server sends 2.5 seconds later (past the
// command time-out of 1 second).
const std::u16string kBatch =
    u"SELECT '" + std::u16string(460, u'x') + u"' AS a /* SPLITME */; SELECT 99 AS b";

// First: the first column of the first row as an integer's text, or
// "fail: " and the message.
std::string First(TSession& s, DBXCommand c, const char16_t* sql) {
  DBXReader r = nullptr;
  if (s.H.DBXCommand_ExecuteImmediate(c, sql, &r) != 0 || r == nullptr) return "fail: " + ErrorMessage(c);
  if (s.H.DBXReader_Next(r) != 0) return "fail: no row";
  int32_t v = 0, isNull = 0;
  return s.H.DBXRow_GetInt32(r, 0, &v, &isNull) == 0 ? std::to_string(v) : "fail: " + ErrorMessage(r);
}

enum TWay { wyNextReader, wyCloseThenAgain, wyAnotherCommand };
const char* const kWayNames[] = {"GetNextReader", "reader closed, command executed again", "another command"};

TEST(ExportsLateResultTimeoutPeer, ATimeOutOnTheWayToALaterResultEndsTheExchange) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv(
      {"--encryption", "off", "--mars", "--fault", "kind=split,offsets=512,delay=2.5,match=SPLITME,count=1000"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  int n = 0;
  std::vector<std::string> tables;
  std::string want;
  // Over TLS, under MARS and under both: the ways that met faults, FetchAll
  // off.
  const struct {
    const char16_t* Custom;
    bool Some;
  } links[] = {
      {u"Packet Size=512", false},
      {u"Packet Size=512;Encrypt=True;TrustServerCertificate=True", true},
      {u"Packet Size=512;MultipleActiveResultSets=True", true},
      {u"Packet Size=512;MultipleActiveResultSets=True;Encrypt=True;TrustServerCertificate=True", true},
  };
  for (const auto& link : links) {
    const char16_t* custom = link.Custom;
    for (const char16_t* fetchAll : {u"True", u"False"}) {
      if (link.Some && fetchAll[0] == u'T') continue;
      for (int way = wyNextReader; way <= (link.Some ? wyCloseThenAgain : wyAnotherCommand); ++way) {
        SCOPED_TRACE(Utf8Of(custom) + ", FetchAll=" + Utf8Of(fetchAll) + ", " + kWayNames[way]);
        const std::string table = "lt_" + std::to_string(n++);
        TSession s;
        ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", custom}, {u"Command Timeout", u"1"}, {u"FetchAll", fetchAll}}),
                  0)
            << ErrorMessage(s.Connection);
        ASSERT_EQ(s.Run(Utf16("CREATE TABLE " + table + " (v int)").c_str()), 0);
        DBXCommand c = s.NewCommand();
        DBXReader r = nullptr;
        ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, kBatch.c_str(), &r), 0) << ErrorMessage(c);
        ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
        const std::u16string insert = Utf16("INSERT INTO " + table + " VALUES (1)");
        switch (way) {
          case wyNextReader: {
            EXPECT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
            DBXReader next = nullptr;
            const DBXStatus st = s.H.DBXCommand_GetNextReader(c, &next);
            EXPECT_NE(st, 0);
            EXPECT_TRUE(Has(ErrorMessage(c), "timeout")) << ErrorMessage(c);
            break;
          }
          case wyCloseThenAgain: {
            EXPECT_EQ(s.H.DBXBase_Close(r), 0);
            DBXReader none = nullptr;
            const DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, insert.c_str(), &none);
            // Either the INSERT ran (0) or the call failed; 0 without it is
            // the fault.
            if (st == 0) {
              want += (want.empty() ? "" : " ") + table + ":1";
            } else {
              EXPECT_TRUE(Has(ErrorMessage(c), "timeout")) << ErrorMessage(c);
              want += (want.empty() ? "" : " ") + table + ":";
            }
            tables.push_back(table);
            break;
          }
          case wyAnotherCommand: {
            DBXCommand other = s.NewCommand();
            const std::string got = First(s, other, u"SELECT 42 AS x");
            EXPECT_TRUE(got == "42" || Has(got, "timeout")) << got;
            s.H.DBXBase_Close(other);
            // The answer still arriving stays the command's: a statement
            // runs on the same session once it has come (or the command
            // has let it go).
            s.H.DBXBase_Close(c);
            c = nullptr;
            break;
          }
        }
        // The next statement gets its own answer.
        DBXCommand probe = s.NewCommand();
        EXPECT_EQ(First(s, probe, u"SELECT 42 AS x"), "42");
        s.H.DBXBase_Close(probe);
        if (c != nullptr) s.H.DBXBase_Close(c);
      }
    }
  }
  EXPECT_EQ(PeerTableValues(srv.Port(), tables), want);
}

// A batch cancelled after its command time-out, which had begun a
// transaction: the server sends what it produced before the
// acknowledgement (the begin's ENVCHANGE), the driver reads it through the
// token reader, and the next requests go on inside that transaction
// (BeginTransaction refused for it) until the SQL ROLLBACK ends it. The
// time-out meets the driver between tokens (the server silent in its
// WAITFOR), inside the header of the answer's first packet, which is read
// on, or inside a row (the test server stalls the answer 2.5 s part of the
// way into it, the begin and the rest of the batch behind it): part-way
// through a packet of a short row, which is read again from its start; or
// far into a row longer than the reader keeps whole, in a long value's
// chunks (varchar(max)), in a text value's bytes, or among the values of a
// row of many columns with and without a null bitmap, whose rest is framed
// on from where it was cut. Nothing is skipped unread to the
// acknowledgement. Under MARS the stall cuts the session's packet over two
// SMP packets: the session goes on where it stopped, as the raw link does.
// The server's log judges the descriptors the requests carried.
TEST(ExportsLateResultTimeoutPeer, ACancelledBatchLeavesTheTransactionItBeganKnown) {
  // The stall: 300 bytes into the short row's answer, 3 into the header's,
  // 300,000 into the long rows' (past four of the reader's 64 KB chunks).
  THostServer srv({"--encryption", "off", "--mars", "--fault",
                   "kind=split,offsets=300,delay=2.5,match=SPLITME,count=1000", "--fault",
                   "kind=split,offsets=3,delay=2.5,match=CUTHEADER,count=1000", "--fault",
                   "kind=split,offsets=300000,delay=2.5,match=SPLITLONG,count=1000"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // The long values are stored once, before the timed batches: a request
  // whose text carries them would spend its time limit in the server's
  // parsing of the text on a busy machine, and the attention would then stop
  // the batch before its BEGIN TRANSACTION ran.
  {
    TSession setup;
    ASSERT_EQ(setup.Connect(srv.Port()), 0) << ErrorMessage(setup.Connection);
    std::u16string wide = u"CREATE TABLE wide_row (";
    std::u16string wideValues = u"INSERT INTO wide_row VALUES (";
    for (int i = 0; i < 45; ++i) {
      wide += (i ? u", c" : u"c") + Utf16(std::to_string(i)) + u" varchar(8000)";
      wideValues += (i ? u", '" : u"'") + std::u16string(8000, u'y') + u"'";
    }
    const std::u16string longText = u"'" + std::u16string(400000, u'v') + u"'";
    for (const std::u16string& sql :
         {wide + u")", wideValues + u")", std::u16string(u"CREATE TABLE long_values (m varchar(max), t text)"),
          u"INSERT INTO long_values VALUES (" + longText + u", " + longText + u")"})
      ASSERT_EQ(setup.Run(sql.c_str()), 0) << ErrorMessage(setup.Connection);
  }
  auto wideRow = [](const char16_t* first) {
    std::u16string sql = u"SELECT ";
    sql += first;
    for (int i = 0; i < 45; ++i) sql += u", c" + Utf16(std::to_string(i));
    return sql + u" FROM wide_row /* SPLITLONG */; BEGIN TRANSACTION; SELECT 99 AS b";
  };
  auto longValue = [](const char16_t* column) {
    return u"SELECT 1 AS k, " + std::u16string(column) +
           u" AS a, 2 AS z FROM long_values /* SPLITLONG */; BEGIN TRANSACTION; SELECT 99 AS b";
  };
  const struct {
    const char* Name;
    std::u16string Batch;
  } batches[] = {
      {"between tokens", u"BEGIN TRANSACTION; WAITFOR DELAY '00:00:03'"},
      {"inside a short row",
       u"SELECT '" + std::u16string(460, u'x') + u"' AS a /* SPLITME */; BEGIN TRANSACTION; SELECT 99 AS b"},
      {"inside a packet header", u"BEGIN TRANSACTION; SELECT 99 AS b /* CUTHEADER */"},
      {"inside a long value's chunks", longValue(u"m")},
      {"inside a text value", longValue(u"t")},
      {"among the values of a wide row", wideRow(u"1 AS k")},
      {"among the values of a wide row with nulls", wideRow(u"NULL AS k")},
  };
  for (const auto& b : batches) {
    for (const char16_t* custom : {u"", u"MultipleActiveResultSets=True"}) {
      for (const char16_t* fetchAll : {u"True", u"False"}) {
        SCOPED_TRACE(std::string(b.Name) + ", " + Utf8Of(custom) + ", FetchAll=" + Utf8Of(fetchAll));
        TSession s;
        ASSERT_EQ(s.Connect(srv.Port(),
                            {{u"Custom String", custom}, {u"Command Timeout", u"1"}, {u"FetchAll", fetchAll}}),
                  0)
            << ErrorMessage(s.Connection);
        DBXCommand c = s.NewCommand();
        DBXReader r = nullptr;
        DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, b.Batch.c_str(), &r);
        // The time-out is met by the execute, or by the first Next (the
        // row's value still on its way).
        std::string message;
        if (st == 0 && r != nullptr) {
          st = s.H.DBXReader_Next(r);
          EXPECT_NE(st, 0);
          message = ErrorMessage(r);
        } else {
          EXPECT_EQ(st, DBX_FAILURE);
          message = ErrorMessage(c);
        }
        s.H.DBXBase_Close(c);
        EXPECT_TRUE(Has(message, "the command was canceled")) << message;
        DBXCommand probe = s.NewCommand();
        EXPECT_EQ(First(s, probe, u"SELECT @@TRANCOUNT AS n"), "1");
        s.H.DBXBase_Close(probe);
        DBXTransaction t = nullptr;
        EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), DBX_FAILURE);
        EXPECT_TRUE(Has(ErrorMessage(s.Connection), "A transaction begun in SQL")) << ErrorMessage(s.Connection);
        EXPECT_EQ(s.Run(u"ROLLBACK TRANSACTION"), 0);
        probe = s.NewCommand();
        EXPECT_EQ(First(s, probe, u"SELECT @@TRANCOUNT AS n"), "0");
        s.H.DBXBase_Close(probe);
      }
    }
  }
  // The server's log: no request came with a transaction descriptor the
  // server no longer had (its 3989).
  EXPECT_EQ(srv.Events("descriptor_mismatch").size(), 0u);
}

// A procedure call cut by its time-out far into a long output value (past
// the chunks the reader keeps): the value is framed on from where it was
// cut, the rest read to the acknowledgement, and the link goes on in the
// transaction begun in SQL before the call.
TEST(ExportsLateResultTimeoutPeer, ACallCutInsideALongOutputValueKeepsTheLinkAndItsTransaction) {
  // (400,000 characters, made by the procedure: an argument of the
  // command line holds at most 128 KB.)
  const std::string procedure =
      "CREATE PROCEDURE long_out @o varchar(max) OUTPUT AS BEGIN SET @o = CAST('" +
      std::string(100000, 'v') + "' AS varchar(max)); SET @o = @o + @o + @o + @o END";
  THostServer srv({"--encryption", "off", "--mars", "--procedure", procedure, "--fault",
                   "kind=split,offsets=300000,delay=2.5,match=long_out,count=1000"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (const char16_t* custom : {u"", u"MultipleActiveResultSets=True"}) {
    SCOPED_TRACE(Utf8Of(custom));
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", custom}, {u"Command Timeout", u"1"}}), 0)
        << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"BEGIN TRANSACTION"), 0);
    DBXCommand c = s.NewCommand(u"Dbx.StoredProcedure");
    ASSERT_EQ(s.H.DBXCommand_Prepare(c, u"long_out", 1), 0) << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"@o", 0, DBX_PARAM_OUT, DBX_TYPE_BLOB, DBX_SUBTYPE_MEMO,
                                                   0, 0, 0),
              0);
    DBXReader r = nullptr;
    EXPECT_EQ(s.H.DBXCommand_Execute(c, &r), DBX_FAILURE);
    EXPECT_TRUE(Has(ErrorMessage(c), "the command was canceled")) << ErrorMessage(c);
    s.H.DBXBase_Close(c);
    DBXCommand probe = s.NewCommand();
    EXPECT_EQ(First(s, probe, u"SELECT @@TRANCOUNT AS n"), "1");
    EXPECT_EQ(s.Run(u"ROLLBACK TRANSACTION"), 0);
    EXPECT_EQ(First(s, probe, u"SELECT @@TRANCOUNT AS n"), "0");
    s.H.DBXBase_Close(probe);
  }
  EXPECT_EQ(srv.Events("descriptor_mismatch").size(), 0u);
}

// Under MARS, another command's reader is open on a session of its own
// while a batch on a second session times out part-way through a packet
// (the test server stalls it in the middle of a row's value): the cancelled
// session reads on to its acknowledgement, the other session's packets
// that came meanwhile stay queued with it, and its rows read on in order
// afterwards.
TEST(ExportsLateResultTimeoutPeer, AnotherSessionsReaderReadsOnAfterASessionTimedOutInsideAPacket) {
  THostServer srv(
      {"--encryption", "off", "--mars", "--fault", "kind=split,offsets=300,delay=2.5,match=SPLITME,count=1000"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // About 35 KB of rows: several packets more than the session's first
  // window, so most of them are still to come when the batch times out.
  constexpr int kRows = 300;
  ASSERT_TRUE(MakePaddedTable(srv.Port(), {}, u"lt_rows", 100, kRows));
  TSession s;
  ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", u"MultipleActiveResultSets=True"},
                                   {u"Command Timeout", u"1"},
                                   {u"FetchAll", u"False"}}),
            0)
      << ErrorMessage(s.Connection);
  DBXCommand other = s.NewCommand();
  DBXReader rows = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(other, u"SELECT id, pad FROM lt_rows ORDER BY id", &rows), 0)
      << ErrorMessage(other);
  int next = 0;
  auto readRows = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(s.H.DBXReader_Next(rows), 0) << "row " << next << ": " << ErrorMessage(rows);
      int32_t v = -1, isNull = 0;
      ASSERT_EQ(s.H.DBXRow_GetInt32(rows, 0, &v, &isNull), 0) << ErrorMessage(rows);
      ASSERT_EQ(v, next) << "row " << next;
      ++next;
    }
  };
  readRows(3);
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  const std::u16string batch =
      u"SELECT '" + std::u16string(460, u'x') + u"' AS a /* SPLITME */; BEGIN TRANSACTION; SELECT 99 AS b";
  DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, batch.c_str(), &r);
  std::string message;
  if (st == 0 && r != nullptr) {
    EXPECT_NE(s.H.DBXReader_Next(r), 0);
    message = ErrorMessage(r);
  } else {
    message = ErrorMessage(c);
  }
  EXPECT_TRUE(Has(message, "the command was canceled")) << message;
  s.H.DBXBase_Close(c);
  readRows(kRows - next);
  EXPECT_EQ(s.H.DBXReader_Next(rows), DBX_END_OF_DATA) << ErrorMessage(rows);
  s.H.DBXBase_Close(other);
  // The cancelled session's transaction is known to the next request.
  DBXCommand probe = s.NewCommand();
  EXPECT_EQ(First(s, probe, u"SELECT @@TRANCOUNT AS n"), "1");
  s.H.DBXBase_Close(probe);
  EXPECT_EQ(s.Run(u"ROLLBACK TRANSACTION"), 0);
  EXPECT_EQ(srv.Events("descriptor_mismatch").size(), 0u);
}

// A reader closed while the rest of its batch is still on its way: the
// close cancels the batch, and its command time-out runs out before the
// acknowledgement (the test server stalls the second result's row 2.5 s,
// and the transaction statement behind it). The acknowledgement is left due
// on the link; what the server sends up to it is read through the token
// reader before anything else goes out: by the next request of another
// command or by BeginTransaction when the command stays, by the command's
// own close when the host closes the command with its reader. So a
// transaction the rest began is known (the next requests carry its
// descriptor, BeginTransaction is refused, ROLLBACK ends it), one it
// committed or rolled back is gone on both sides, and a rest that ended
// the host's transaction stops the next statement instead of letting it
// run outside that transaction. The server's log judges the descriptors.
TEST(ExportsLateResultTimeoutPeer, AClosedReaderLeavesTheTransactionOfItsCancelledRestKnown) {
  THostServer srv({"--encryption", "off", "--fault", "kind=split,offsets=700,delay=2.5,match=SPLITME,count=1000",
                   "--fault", "kind=split,offsets=300000,delay=2.5,match=SPLITLONG,count=1000"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  // The first 512-byte packet holds the first result and the start of the
  // second one's row; the stall is inside the second packet, in that row,
  // and the rest follows it. Or the stall is 300,000 bytes into the second
  // result's long value, far past the chunks the reader keeps: the rest is
  // framed on from where the close's reading was cut.
  const std::u16string stalled = u"SELECT 1 AS a; SELECT '" + std::u16string(900, u'x') + u"' AS b /* SPLITME */; ";
  // (The long value is stored first, without a time limit: a 400,000-
  // character text in the timed batch could spend its one-second limit in
  // the server's parsing on a busy machine.)
  {
    TSession setup;
    ASSERT_EQ(setup.Connect(srv.Port()), 0) << ErrorMessage(setup.Connection);
    ASSERT_EQ(setup.Run(u"CREATE TABLE long_b (b varchar(max))"), 0) << ErrorMessage(setup.Connection);
    ASSERT_EQ(setup.Run((u"INSERT INTO long_b VALUES ('" + std::u16string(400000, u'x') + u"')").c_str()), 0)
        << ErrorMessage(setup.Connection);
  }
  const std::u16string stalledLong = u"SELECT 1 AS a; SELECT b FROM long_b /* SPLITLONG */; ";
  enum TBefore { bfNothing, bfSqlBegin, bfHostBegin };
  const struct {
    const char* Name;
    TBefore Before;
    const char16_t* Rest;
    const char* TranCount;  // after the close; null: the next statement is refused
    bool Long;              // stalled inside a long value
  } cases[] = {
      {"BEGIN in the rest", bfNothing, u"BEGIN TRANSACTION; SELECT 2 AS c", "1", false},
      {"COMMIT in the rest, of a transaction begun in SQL", bfSqlBegin, u"COMMIT TRANSACTION; SELECT 2 AS c", "0",
       false},
      {"ROLLBACK in the rest, of a transaction begun in SQL", bfSqlBegin, u"ROLLBACK TRANSACTION; SELECT 2 AS c", "0",
       false},
      {"COMMIT in the rest, of the host's transaction", bfHostBegin, u"COMMIT TRANSACTION; SELECT 2 AS c", nullptr,
       false},
      {"BEGIN in the rest, stalled in a long value", bfNothing, u"BEGIN TRANSACTION; SELECT 2 AS c", "1", true},
      {"COMMIT in the rest, of the host's transaction, stalled in a long value", bfHostBegin,
       u"COMMIT TRANSACTION; SELECT 2 AS c", nullptr, true},
  };
  // What every call says once the host's transaction was committed in SQL.
  const char* const kHostEnded = "committed on the server by a COMMIT statement";
  int n = 0;
  for (const auto& k : cases) {
    for (bool closeCommand : {false, true}) {
      SCOPED_TRACE(std::string(k.Name) + (closeCommand ? ", command closed" : ", reader closed, command run again"));
      const std::u16string table = Utf16("cr_" + std::to_string(n++));
      TSession s;
      const TProps props{{u"Custom String", u"Packet Size=512"}, {u"Command Timeout", u"1"}, {u"FetchAll", u"False"}};
      ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(s.Run((u"CREATE TABLE " + table + u" (v int)").c_str()), 0);
      DBXTransaction host = nullptr;
      if (k.Before == bfHostBegin) {
        ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &host, xilREADCOMMITTED), 0);
      }
      if (k.Before == bfSqlBegin) {
        ASSERT_EQ(s.Run(u"BEGIN TRANSACTION"), 0);
      }
      // Work of the transaction: kept by a COMMIT, undone by a ROLLBACK.
      if (k.Before != bfNothing) {
        ASSERT_EQ(s.Run((u"INSERT INTO " + table + u" VALUES (1)").c_str()), 0);
      }
      DBXCommand c = s.NewCommand();
      DBXReader r = nullptr;
      const std::u16string batch = (k.Long ? stalledLong : stalled) + k.Rest;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, batch.c_str(), &r), 0) << ErrorMessage(c);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
      // The next request on the link: the command's own once it runs again
      // (its first execute reports the time-out met while it passed over the
      // rest, or what the rest did to the host's transaction, and sends
      // nothing), or any other once the command is closed.
      std::string got;
      if (closeCommand) {
        EXPECT_EQ(s.H.DBXBase_Close(c), 0);
        got = Scalar(s, u"SELECT @@TRANCOUNT");
      } else {
        EXPECT_EQ(s.H.DBXBase_Close(r), 0);
        DBXReader none = nullptr;
        EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 3 AS d", &none), DBX_FAILURE);
        EXPECT_TRUE(Has(ErrorMessage(c), k.TranCount != nullptr ? "timeout" : kHostEnded)) << ErrorMessage(c);
        got = First(s, c, u"SELECT @@TRANCOUNT");
        s.H.DBXBase_Close(c);
      }
      if (k.TranCount == nullptr) {
        // The rest committed the host's transaction: nothing more runs
        // until the host ends it.
        EXPECT_TRUE(Has(got, kHostEnded)) << got;
        s.H.DBXConnection_Rollback(s.Connection, host);
        EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
      } else {
        EXPECT_EQ(got, k.TranCount);
        DBXTransaction t = nullptr;
        if (k.TranCount[0] == '1') {
          EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), DBX_FAILURE);
          EXPECT_TRUE(Has(ErrorMessage(s.Connection), "A transaction begun in SQL")) << ErrorMessage(s.Connection);
          EXPECT_EQ(s.Run(u"ROLLBACK TRANSACTION"), 0);
          EXPECT_EQ(Scalar(s, u"SELECT @@TRANCOUNT"), "0");
        } else {
          EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0)
              << ErrorMessage(s.Connection);
          EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, t), 0) << ErrorMessage(s.Connection);
        }
      }
      // The work before the batch stays only where the rest committed it.
      const bool kept = Has(Utf8Of(k.Rest), "COMMIT");
      EXPECT_EQ(Scalar(s, (u"SELECT COUNT(*) FROM " + table).c_str()), kept ? "1" : "0");
    }
  }
  EXPECT_EQ(srv.Events("descriptor_mismatch").size(), 0u);
}

}  // namespace lateresult
}  // namespace jvo::test
