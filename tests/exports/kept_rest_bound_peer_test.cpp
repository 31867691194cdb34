// How much of another command's answer the connection keeps unread, judged
// by the process's resident memory: a statement on another command while a
// reader of the first may still read what arrives (inside a result, between
// results, a result still to come after a closed reader) fails as busy,
// sent nowhere, once more than 1 MiB of it would be kept, however long its
// rows' values are, and the reader then reads every row; the rows of a
// closed reader's result are dropped as they arrive (the memory stays
// flat) and the statement runs on the same session after them. In the
// clear, over TLS and under MARS (where a reader inside its result set has
// a session of its own). Commit and Rollback beside such a rest fail busy
// alike and leave the transaction open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "resident_peak.h"
#include "server_fixture.h"
#include "support/sanitizers.h"

#if defined(JVO_TEST_ASAN)
#include <sanitizer/allocator_interface.h>
#endif

namespace jvo::test::kept_rest_bound {
namespace {

constexpr char kBusy[] = "fail: Connection is busy with results for another command";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// TKept: what the process holds from its start to its Grown(): the rise
// of the resident peak; under the address sanitizer, whose quarantine
// keeps freed blocks resident, the rise of the bytes its allocator has
// live at the end (what is still kept then).
class TKept {
 public:
  TKept() {
#if defined(JVO_TEST_ASAN)
    FBase = Live();
#else
    EXPECT_TRUE(ResetPeakResident());
    FBase = PeakResidentKiB();
#endif
  }
  long Grown() const {
#if defined(JVO_TEST_ASAN)
    return Live() - FBase;
#else
    return PeakResidentKiB() - FBase;
#endif
  }

 private:
#if defined(JVO_TEST_ASAN)
  static long Live() { return long(__sanitizer_get_current_allocated_bytes() / 1024); }
#endif
  long FBase = 0;
};

// Rows: the rows a reader reads to its end (-1: it failed).
int Rows(DBXReader r) {
  TDriverHost& h = Host();
  int rows = 0;
  DBXStatus st;
  while ((st = h.DBXReader_Next(r)) == 0) ++rows;
  return st == DBX_END_OF_DATA ? rows : -1;
}

// The wide answer: Count rows of an id and a value of Chars characters (2
// bytes each on the wire: 10,000 or 60,000), made by the server from the
// table of that value and big's 100 rows.
std::u16string Wide(int count, int chars) {
  return u"SELECT TOP " + Utf16(std::to_string(count)) + u" b.id, w.s FROM w" + Utf16(std::to_string(chars)) +
         u" w CROSS JOIN big b CROSS JOIN big c";
}

::testing::AssertionResult MakeTables(TDriverSession& s) {
  std::u16string ins = u"INSERT INTO big VALUES (0)";
  for (int i = 1; i < 100; ++i) ins += u", (" + Utf16(std::to_string(i)) + u")";
  if (RunOnNewCommand(s, u"CREATE TABLE big (id int)") != "ok" || RunOnNewCommand(s, ins) != "ok")
    return ::testing::AssertionFailure() << "big";
  for (int chars : {10000, 60000}) {
    const std::u16string name = u"w" + Utf16(std::to_string(chars));
    if (RunOnNewCommand(s, u"CREATE TABLE " + name + u" (s nvarchar(max))") != "ok" ||
        RunOnNewCommand(s, u"INSERT INTO " + name + u" VALUES (N'" + std::u16string(size_t(chars), u'x') + u"')") !=
            "ok")
      return ::testing::AssertionFailure() << Utf8Of(name);
  }
  return ::testing::AssertionSuccess();
}

enum TWhere { wBetween, wClosedBeforeNext, wInside, wClosedInside };

TEST(KeptRestBound, WhatAReaderMayStillReadIsBoundedInBytesAClosedReadersRowsAreDropped) {
  JVO_REQUIRE_PYTHON();
  const struct {
    const char* Name;
    std::vector<std::string> Server;
    const char16_t* Custom;
    bool Mars;
  } links[] = {
      {"clear", {"--encryption", "off"}, u"", false},
      {"TLS", {"--encryption", "on"}, u"Encrypt=True;TrustServerCertificate=True", false},
      {"MARS", {"--encryption", "off", "--mars"}, u"MultipleActiveResultSets=True", true},
  };
  const struct {
    const char* Name;
    TWhere Where;
    int Count, Chars;  // the wide result
  } cases[] = {
      {"between results", wBetween, 1000, 10000},
      {"a result still to come after a closed reader", wClosedBeforeNext, 1000, 10000},
      {"inside a result of long values", wInside, 200, 60000},
      {"a closed reader's rows", wClosedInside, 1000, 10000},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.Name);
    THostServer srv(link.Server);
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    const TProps props{{u"FetchAll", u"False"}, {u"Custom String", link.Custom}};
    {
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
      ASSERT_TRUE(MakeTables(s));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      // Busy where the rest may change the session and is the reader's to
      // read (under MARS a reader inside its result set has a session of
      // its own: the statement runs on another one).
      const bool busy = c.Where != wClosedInside && !(link.Mars && c.Where == wInside);
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
      const size_t logins = srv.Events("login").size();
      DBXCommand k = s.NewCommand();
      DBXReader r = nullptr;
      std::u16string sql;
      if (c.Where == wBetween || c.Where == wClosedBeforeNext) sql = u"SELECT 1 AS a; " + Wide(c.Count, c.Chars);
      else sql = Wide(c.Count, c.Chars) + u"; SELECT 1 AS b";
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(k, sql.c_str(), &r), 0) << ErrorMessage(k);
      ASSERT_EQ(s.H.DBXReader_Next(r), 0) << ErrorMessage(r);
      if (c.Where == wBetween) {
        ASSERT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
      }
      // (From here on, the close of the reader included.)
      const TKept kept;
      if (c.Where == wClosedBeforeNext || c.Where == wClosedInside) {
        ASSERT_EQ(s.H.DBXBase_Close(r), 0);
      }
      const std::string mark = "/*beside" + std::to_string(int(c.Where)) + "*/";
      const std::string got = RunOnNewCommand(s, u"SELECT 2 AS v " + Utf16(mark));
      const long grown = kept.Grown();
      if (busy) {
        EXPECT_EQ(got, kBusy);
        for (const std::string& text : srv.BatchTexts()) EXPECT_FALSE(Has(text, mark)) << text;
      } else {
        EXPECT_EQ(got, "ok");
      }
      // The bound (1 MiB) and what a row and the reader hold beside it;
      // the whole rest is 20 or 24 MB.
      EXPECT_LT(grown, 3 * 1024) << "KiB kept beside the statement";
      // No second session either way.
      EXPECT_EQ(srv.Events("login").size(), logins);
      // The reader (or the next result) reads every row.
      if (c.Where == wInside) {
        EXPECT_EQ(Rows(r), c.Count - 1);
        ASSERT_EQ(s.H.DBXCommand_GetNextReader(k, &r), 0) << ErrorMessage(k);
        EXPECT_EQ(Rows(r), 1);
      } else if (c.Where != wClosedInside) {
        ASSERT_EQ(s.H.DBXCommand_GetNextReader(k, &r), 0) << ErrorMessage(k);
        EXPECT_EQ(Rows(r), c.Count);
      } else {
        ASSERT_EQ(s.H.DBXCommand_GetNextReader(k, &r), 0) << ErrorMessage(k);
        EXPECT_EQ(Rows(r), 1);
      }
      EXPECT_EQ(s.H.DBXCommand_GetNextReader(k, &r), DBX_NO_MORE_RESULTS);
      EXPECT_EQ(RunOnNewCommand(s, u"SELECT 2 AS v"), "ok");
      s.H.DBXBase_Close(k);
    }
  }
}

// Commit and Rollback beside a rest past the bound, the reader between
// results: busy, the transaction still open; once the command has read its
// results, Commit commits.
TEST(KeptRestBound, CommitBesideMoreThanTheBoundOfARestFailsBusyAndTheTransactionStaysOpen) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TProps props{{u"FetchAll", u"False"}};
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
  ASSERT_TRUE(MakeTables(s));
  ASSERT_EQ(RunOnNewCommand(s, u"CREATE TABLE kept (v int)"), "ok");
  DBXTransaction tx = nullptr;
  ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0);
  ASSERT_EQ(RunOnNewCommand(s, u"INSERT INTO kept VALUES (1)"), "ok");
  DBXCommand k = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(k, (u"SELECT 1 AS a; " + Wide(1000, 10000)).c_str(), &r), 0)
      << ErrorMessage(k);
  ASSERT_EQ(s.H.DBXReader_Next(r), 0);
  ASSERT_EQ(s.H.DBXReader_Next(r), DBX_END_OF_DATA);
  const TKept kept;
  for (int end = 0; end < 2; ++end) {
    const DBXStatus st = end == 0 ? s.H.DBXConnection_Commit(s.Connection, tx)
                                  : s.H.DBXConnection_Rollback(s.Connection, tx);
    EXPECT_EQ(st, DBX_FAILURE);
    EXPECT_TRUE(Has(ErrorMessage(s.Connection), "busy with results")) << ErrorMessage(s.Connection);
  }
  EXPECT_LT(kept.Grown(), 3 * 1024) << "KiB kept beside the Commit";
  ASSERT_EQ(s.H.DBXCommand_GetNextReader(k, &r), 0) << ErrorMessage(k);
  EXPECT_EQ(Rows(r), 1000);
  EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, tx), 0) << ErrorMessage(s.Connection);
  EXPECT_EQ(Scalar(s, u"SELECT COUNT(*) FROM kept"), "1");
  s.H.DBXBase_Close(k);
}

}  // namespace
}  // namespace jvo::test::kept_rest_bound
