// A reader closed with most of a long result unread: DBXBase_Close on it
// passes over the rows of its own result only, so the statements after it
// run (each once) and their results stay reachable through GetNextReader,
// as python3-tds reads the same batch when it leaves a result for the next.
// A result of 100,000 rows, closed after 0, 1 and some rows, buffered
// (FetchAll=True) and forward-only, prepared and not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::reader_close {
namespace {

constexpr const char* kBatch = "SELECT id FROM tb ORDER BY id; INSERT INTO mk VALUES (1); SELECT 7 AS seven";

// python3-tds: per line of input the rows to read of the first result,
// then every result to the end, and the rows of mk (the INSERT's runs).
constexpr const char* kOracle = R"PY(
import sys, pytds
port = int(sys.stdin.readline())
conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
for line in sys.stdin:
    n = int(line)
    cur.execute('DELETE FROM mk')
    cur.execute(BATCH)
    rows = cur.fetchmany(n) if n > 0 else []
    out = ['closed rows %d:%d' % (len(rows), sum((i + 1) * r[0] for i, r in enumerate(rows)))]
    seen = cur._session.res_info
    while cur.nextset():
        # A count of a statement leaves the last description in place.
        info = cur._session.res_info
        if info is None or info is seen:
            out.append('count %d' % cur.rowcount)
        else:
            seen = info
            out.append('rows %s' % ','.join(str(r[0]) for r in cur.fetchall()))
    cur.execute('SELECT COUNT(*) FROM mk')
    out.append('ran %d' % cur.fetchone()[0])
    print(' | '.join(out + ['end']))
)PY";

// Walk: the batch through the exports, the first result's reader closed
// after Read rows, then every result to the end; rendered as the oracle
// renders it.
std::string Walk(TDriverSession& s, int read) {
  TDriverHost& h = s.H;
  EXPECT_EQ(s.Run(u"DELETE FROM mk"), 0);
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  std::string out;
  DBXStatus status = h.DBXCommand_Prepare(c, Utf16(kBatch).c_str(), 0);
  if (status == 0) status = h.DBXCommand_Execute(c, &r);
  if (status != 0 || r == nullptr) return "execute " + std::to_string(status) + ": " + ErrorMessage(c);
  long long count = 0, sum = 0;
  while (count < read && h.DBXReader_Next(r) == 0) {
    int32_t id = -1, isNull = -1;
    EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &id, &isNull), 0);
    sum += ++count * id;
  }
  EXPECT_EQ(h.DBXBase_Close(r), 0) << ErrorMessage(r);
  out = "closed rows " + std::to_string(count) + ":" + std::to_string(sum);
  for (int step = 0; step < 10; ++step) {
    r = nullptr;
    status = h.DBXCommand_GetNextReader(c, &r);
    if (status == DBX_NO_MORE_RESULTS) break;
    if (status != 0) return out + " | status " + std::to_string(status) + ": " + ErrorMessage(c);
    if (r == nullptr) {
      int64_t rows = -7;
      EXPECT_EQ(h.DBXCommand_GetRowsAffected(c, &rows), 0);
      out += " | count " + std::to_string(rows);
      continue;
    }
    std::string values;
    while (h.DBXReader_Next(r) == 0) {
      int32_t v = -1, isNull = -1;
      EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
      values += (values.empty() ? "" : ",") + std::to_string(v);
    }
    out += " | rows " + values;
  }
  EXPECT_EQ(h.DBXBase_Close(c), 0);
  DBXCommand q = s.NewCommand();
  r = nullptr;
  int32_t ran = -1, isNull = -1;
  EXPECT_EQ(h.DBXCommand_ExecuteImmediate(q, u"SELECT COUNT(*) FROM mk", &r), 0) << ErrorMessage(q);
  if (r != nullptr && h.DBXReader_Next(r) == 0) {
    EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &ran, &isNull), 0);
  }
  EXPECT_EQ(h.DBXBase_Close(q), 0);
  return out + " | ran " + std::to_string(ran) + " | end";
}

TEST(ExportsReaderClosePeer, AClosedReaderOfAHundredThousandRowsLeavesTheStatementsAfterIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    std::string values;
    for (int id = 0; id < 1000; ++id) values += (id == 0 ? "(" : ", (") + std::to_string(id) + ")";
    ASSERT_EQ(s.Run(Utf16("CREATE TABLE t1k (id int); INSERT INTO t1k VALUES " + values).c_str()), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tb (id int NOT NULL PRIMARY KEY)"), 0);
    ASSERT_EQ(s.Run(u"INSERT INTO tb SELECT a.id * 1000 + b.id FROM t1k a CROSS JOIN t1k b WHERE a.id < 100"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE mk (a int)"), 0);
  }
  // One case a setting (each walk and python3-tds's read all 100,000 rows
  // off the wire): the rows read before the close, none, one, some inside
  // the first block of a forward-only read, some past it.
  struct TCase {
    const char16_t* FetchAll;
    const char16_t* Prepared;
    int Read;
  };
  const TCase kCases[] = {{u"True", u"False", 0}, {u"False", u"False", 1}, {u"False", u"True", 13},
                          {u"True", u"True", 5000}};
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const TCase& k : kCases) input += std::to_string(k.Read) + "\n";
  int status = -1;
  const std::string script = std::string("BATCH = '") + kBatch + "'\n" + kOracle;
  const std::string out = RunPythonScript(script, input, &status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> theirs = SplitLines(out);
  ASSERT_EQ(theirs.size(), std::size(kCases)) << out;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const TCase& k = kCases[i];
    SCOPED_TRACE("FetchAll=" + Utf8Of(k.FetchAll) + " Prepared=" + Utf8Of(k.Prepared) + ", closed after " +
                 std::to_string(k.Read) + " rows");
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", k.FetchAll}, {u"Prepared", k.Prepared}}), 0)
        << ErrorMessage(s.Connection);
    EXPECT_EQ(Walk(s, k.Read), theirs[i]);
    // The link is in step for the next statement.
    DBXCommand c = s.NewCommand();
    DBXReader r = nullptr;
    int32_t v = -1, isNull = -1;
    ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT 8 AS e", &r), 0) << ErrorMessage(c);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(s.H.DBXReader_Next(r), 0);
    EXPECT_EQ(s.H.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  }
}

}  // namespace
}  // namespace jvo::test::reader_close
