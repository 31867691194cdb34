// The results of a batch through GetNextReader, whatever the host read of
// the result before: all of its rows, some (inside its first block of 25 or
// past it) or none. The rows not read are passed over, the next result
// comes whole and every result after it stays reachable, as python3-tds's
// nextset() reads the same batch with the same reading plan on the same
// server: results of 0, 1, 25, 26, 40, 100 and 10,000 rows, with counts and
// server errors between them, buffered (FetchAll=True) and forward-only,
// prepared and not, in the clear and over TLS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::next_results {
namespace {

constexpr int kRows = 10000;  // the ids 0 .. kRows - 1 of table tn

// Sel: the first n ids of tn in order, as a result of n rows.
std::string Sel(int n) { return "SELECT id FROM tn WHERE id < " + std::to_string(n) + " ORDER BY id"; }

const std::vector<std::string>& Batches() {
  static const std::vector<std::string> batches = {
      Sel(40) + "; " + Sel(40) + "; SELECT 7 AS s",
      Sel(0) + "; " + Sel(1) + "; " + Sel(25) + "; " + Sel(26) + "; " + Sel(100) + "; " + Sel(kRows),
      // Counts and failures between results: a RAISERROR and a duplicate
      // key do not end the batch; the counts stay the same at every run.
      "INSERT tc VALUES (1), (2); " + Sel(26) + "; RAISERROR('between', 16, 1); " + Sel(100) +
          "; UPDATE tn SET id = id WHERE id < 3; INSERT tn VALUES (0); " + Sel(25) + "; DELETE FROM tc; " + Sel(1),
      Sel(kRows) + "; INSERT tn VALUES (0); " + Sel(26) + "; SELECT 7 AS s",
  };
  return batches;
}

// A reading plan: the rows read of each result set in turn (cycled; -1:
// all of them).
const std::vector<std::vector<int>> kPlans = {{-1}, {0}, {13}, {30, 0, -1, 1}};

std::string PlanText(const std::vector<int>& plan) {
  std::string text;
  for (int n : plan) text += (text.empty() ? "" : ",") + std::to_string(n);
  return text;
}

// TRowsRead: the ids a host read of one result, shown as their count, the
// first and the last, and a position-weighted sum (a row out of place or
// twice changes it).
struct TRowsRead {
  long long Count = 0, First = -1, Last = -1, Sum = 0;
  void Add(long long id) {
    if (Count == 0) First = id;
    Last = id;
    ++Count;
    Sum += Count * id;
  }
  std::string Text() const {
    return "rows " + std::to_string(Count) + ":" + std::to_string(First) + ".." + std::to_string(Last) + ":" +
           std::to_string(Sum);
  }
};

// The same walk in python3-tds: one line per (plan, batch) as "plan\tsql".
constexpr const char* kOracle = R"PY(
import sys, pytds
port = int(sys.stdin.readline())
conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
for line in sys.stdin:
    plan_text, sql = line.rstrip('\n').split('\t', 1)
    plan = [int(x) for x in plan_text.split(',')]
    out = []
    state = {'seen': None, 'k': 0}
    def take():
        info = cur._session.res_info
        # A count of a statement leaves the last description in place.
        if info is None or info is state['seen']:
            out.append('count %d' % cur.rowcount)
            return
        state['seen'] = info
        want = plan[state['k'] % len(plan)]
        state['k'] += 1
        rows = cur.fetchall() if want < 0 else (cur.fetchmany(want) if want > 0 else [])
        count, first, last, total = 0, -1, -1, 0
        for (i,) in rows:
            if count == 0: first = i
            last = i
            count += 1
            total += count * i
        out.append('rows %d:%d..%d:%d' % (count, first, last, total))
    try:
        cur.execute(sql)
        take()
    except pytds.Error as e:
        out.append('Msg %d' % e.number)
    while True:
        try:
            if not cur.nextset():
                break
            take()
        except pytds.Error as e:
            out.append('Msg %d' % e.number)
    print(' | '.join(out + ['end']))
)PY";

std::vector<std::string> PytdsWalks(int port) {
  std::string input = std::to_string(port) + "\n";
  for (const auto& plan : kPlans)
    for (const std::string& sql : Batches()) input += PlanText(plan) + "\t" + sql + "\n";
  int status = -1;
  const std::string out = RunPythonScript(kOracle, input, &status);
  EXPECT_EQ(status, 0) << out;
  return SplitLines(out);
}

// Walk: the batch run through the exports (prepared, then executed), each
// result read by the plan, then GetNextReader up to 100, rendered as the
// oracle renders it.
std::string Walk(TDriverSession& s, DBXCommand c, const std::string& sql, const std::vector<int>& plan) {
  TDriverHost& h = s.H;
  std::string out;
  size_t k = 0;
  DBXReader r = nullptr;
  DBXStatus status = h.DBXCommand_Prepare(c, Utf16(sql).c_str(), 0);
  if (status == 0) status = h.DBXCommand_Execute(c, &r);
  for (int n = 0; n < 100; ++n) {
    if (status == DBX_NO_MORE_RESULTS) return out + "end";
    if (status == DBX_FAILURE) {
      int32_t number = -7;
      EXPECT_EQ(h.DBXBase_GetServerError(c, &number, nullptr, nullptr, nullptr, nullptr, 0), 0) << ErrorMessage(c);
      out += "Msg " + std::to_string(number) + " | ";
    } else if (status != 0) {
      return out + "status " + std::to_string(status) + ": " + ErrorMessage(c);
    } else if (r != nullptr) {
      const int want = plan[k++ % plan.size()];
      TRowsRead read;
      DBXStatus next = 0;
      while ((want < 0 || read.Count < want) && (next = h.DBXReader_Next(r)) == 0) {
        int32_t id = -1, isNull = -1;
        EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &id, &isNull), 0);
        EXPECT_EQ(isNull, 0);
        read.Add(id);
      }
      if (next != 0 && next != DBX_END_OF_DATA) return out + "next " + std::to_string(next) + ": " + ErrorMessage(r);
      out += read.Text() + " | ";
    } else {
      int64_t rows = -7;
      EXPECT_EQ(h.DBXCommand_GetRowsAffected(c, &rows), 0);
      out += "count " + std::to_string(rows) + " | ";
    }
    r = nullptr;
    status = h.DBXCommand_GetNextReader(c, &r);
  }
  return out + "(no end)";
}

// MakeTables: tn with the ids 0 .. kRows - 1, and tc for counts.
void MakeTables(int port) {
  TDriverSession s;
  ASSERT_EQ(s.Connect(port), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"CREATE TABLE tn (id int NOT NULL PRIMARY KEY)"), 0);
  ASSERT_EQ(s.Run(u"CREATE TABLE tc (a int)"), 0);
  for (int from = 0; from < kRows; from += 1000) {
    std::string values;
    for (int id = from; id < from + 1000; ++id) values += (id == from ? "(" : ", (") + std::to_string(id) + ")";
    ASSERT_EQ(s.Run(Utf16("INSERT INTO tn VALUES " + values).c_str()), 0);
  }
}

TEST(NextResultsPeer, EveryResultComesWholeWhateverWasReadOfTheOneBefore) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  // Encryption off: a plain login encrypts the login only; Encrypt=True
  // encrypts everything.
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  MakeTables(srv.Port());
  if (HasFailure()) return;
  const std::vector<std::string> theirs = PytdsWalks(srv.Port());
  ASSERT_EQ(theirs.size(), kPlans.size() * Batches().size());
  for (const char16_t* encrypt : {u"False", u"True"})
    for (const char16_t* fetchAll : {u"True", u"False"})
      for (const char16_t* prepared : {u"False", u"True"}) {
        SCOPED_TRACE("Encrypt=" + Utf8Of(encrypt) + " FetchAll=" + Utf8Of(fetchAll) + " Prepared=" + Utf8Of(prepared));
        TDriverSession s;
        ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", u"Encrypt=" + std::u16string(encrypt) +
                                                                u";TrustServerCertificate=True"},
                                         {u"FetchAll", fetchAll},
                                         {u"Prepared", prepared}}),
                  0)
            << ErrorMessage(s.Connection);
        // A command per batch (a prepared command keeps its statement).
        size_t line = 0;
        for (const auto& plan : kPlans)
          for (const std::string& sql : Batches()) {
            SCOPED_TRACE("plan " + PlanText(plan) + ": " + sql);
            DBXCommand c = s.NewCommand();
            EXPECT_EQ(Walk(s, c, sql, plan), theirs[line++]);
            EXPECT_EQ(s.H.DBXBase_Close(c), 0) << ErrorMessage(c);
          }
        // The link is in step for the next statement.
        DBXCommand c = s.NewCommand();
        EXPECT_EQ(Walk(s, c, "SELECT 7 AS s", {-1}), "rows 1:7..7:7 | end");
        EXPECT_EQ(s.H.DBXBase_Close(c), 0);
      }
  // The sessions with Encrypt=True were encrypted past the login.
  bool whole = false;
  for (const std::string& e : srv.Events("tls")) whole = whole || e.find("\"login_only\": false") != std::string::npos;
  EXPECT_TRUE(whole);
}

// Spid: the session the connection's next command runs on (-1 when it
// cannot run).
int32_t Spid(TDriverSession& s) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  int32_t spid = -1, isNull = 0;
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT @@SPID", &r), 0) << ErrorMessage(c);
  if (r != nullptr && s.H.DBXReader_Next(r) == 0) {
    EXPECT_EQ(s.H.DBXRow_GetInt32(r, 0, &spid, &isNull), 0);
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  return spid;
}

// The command's close ends what is left of its response wherever the host
// stands in it (at the first result, read in part or whole, at a count
// after it, at a later result; its reader closed before or not): the next
// command runs on the same session, inside the transaction (never on a
// connection of its own, which a transaction refuses, and which would not
// see the session's state).
TEST(NextResultsPeer, ACommandClosedPartWayLeavesItsSessionToTheNextCommand) {
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  MakeTables(srv.Port());
  if (HasFailure()) return;
  const std::string sql = Sel(40) + "; INSERT tc VALUES (1); " + Sel(kRows) + "; SELECT 7 AS s";
  for (const char16_t* fetchAll : {u"True", u"False"})
    for (const char16_t* prepared : {u"False", u"True"}) {
      SCOPED_TRACE("FetchAll=" + Utf8Of(fetchAll) + " Prepared=" + Utf8Of(prepared));
      TDriverSession s;
      TDriverHost& h = s.H;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", fetchAll}, {u"Prepared", prepared}}), 0)
          << ErrorMessage(s.Connection);
      DBXTransaction tx = nullptr;
      ASSERT_EQ(h.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
          << ErrorMessage(s.Connection);
      const int32_t spid = Spid(s);
      ASSERT_GT(spid, 0);
      // moves: the GetNextReader calls before the close (0: the first
      // result, 1: the count, 2: the result of kRows rows); read: the rows
      // read of each result on the way (-1: all).
      for (int moves : {0, 1, 2})
        for (int read : {0, 1, -1})
          for (bool closeReader : {false, true}) {
            SCOPED_TRACE("moves " + std::to_string(moves) + ", rows read " + std::to_string(read) +
                         (closeReader ? ", reader closed first" : ""));
            DBXCommand c = s.NewCommand();
            DBXReader r = nullptr;
            ASSERT_EQ(h.DBXCommand_Prepare(c, Utf16(sql).c_str(), 0), 0) << ErrorMessage(c);
            ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
            for (int m = 0;; ++m) {
              for (int i = 0; r != nullptr && (read < 0 || i < read) && h.DBXReader_Next(r) == 0; ++i) {
              }
              if (m == moves) break;
              r = nullptr;
              ASSERT_EQ(h.DBXCommand_GetNextReader(c, &r), 0) << ErrorMessage(c);
            }
            if (closeReader && r != nullptr) {
              EXPECT_EQ(h.DBXBase_Close(r), 0);
            }
            EXPECT_EQ(h.DBXBase_Close(c), 0);
            EXPECT_EQ(Spid(s), spid);
          }
      EXPECT_EQ(h.DBXConnection_Commit(s.Connection, tx), 0) << ErrorMessage(s.Connection);
    }
}

}  // namespace
}  // namespace jvo::test::next_results
