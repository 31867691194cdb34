// Filters and sorts against SQLite (Python's sqlite3 through
// python3) on the same 200 rows.
//
// Each filter of the table selects the same row ids as its SQLite WHERE
// clause, with PRAGMA case_sensitive_like = ON and ESCAPE '\' on every LIKE.
// Where the filter language means something else than SQL, the SQLite side
// states the filter's meaning and the row says why:
//   - a comparison with a null is False, not unknown, so NOT, "<>" and
//     NOT IN select the null rows too;
//   - a null text is the empty text for patterns, so LIKE '%' and IS NULL
//     select null rows and empty texts alike.
// The index "a DESC; b CIS" must give the key order of ORDER BY a DESC,
// b COLLATE NOCASE (texts of letters and digits only: NOCASE folds to lower
// case, the record store to upper case, which orders '_' differently).
#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "memdata/data.h"
#include "memdata_fixture.h"

namespace jvo::test {
namespace {

struct Row {
  int32_t Id;
  bool ANull;
  int32_t A;
  bool BNull;
  std::string B;
  bool CNull;
  double C;
  bool SNull;
  std::string S;
};

std::vector<Row> MakeRows() {
  std::mt19937 rng(20240101);
  static const char* const letters = "aAbBcCdDxXyYzZ019";
  static const char* const specials[] = {"A_1", "AB1", "A__1", "it's", "", "Jo%n", "John", "john", "JOHN",
                                         "Johnny", "x_y_z", "xay_z", "a\\b", "aaaaab", "abab"};
  std::vector<Row> rows;
  for (int i = 1; i <= 200; ++i) {
    Row r{};
    r.Id = i;
    r.ANull = rng() % 10 == 0;
    r.A = static_cast<int32_t>(rng() % 15) - 5;
    r.BNull = rng() % 12 == 0;
    const int len = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < len; ++k) r.B += letters[rng() % 17];
    r.CNull = rng() % 9 == 0;
    r.C = static_cast<double>(static_cast<int>(rng() % 400) - 200) / 8.0;
    r.SNull = rng() % 11 == 0;
    r.S = specials[rng() % (sizeof(specials) / sizeof(specials[0]))];
    rows.push_back(r);
  }
  rows[7].B = "it's";
  rows[7].BNull = false;
  return rows;
}

std::string HexOfText(const std::string& s) {
  static const char* const d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// RunSQLite: the rows and the queries go to Python in a file; each query
// answers one line of numbers (ids, or for "K:" queries the keys a|b).
std::vector<std::string> RunSQLite(const std::vector<Row>& rows, const std::vector<std::string>& queries) {
  const std::string dir = test::ProcessScratchDir();
  const std::string data = dir + "/jvo_filter_peer.txt";
  {
    std::ofstream f(data, std::ios::binary);
    for (const Row& r : rows) {
      f << r.Id << '\t' << (r.ANull ? "N" : std::to_string(r.A)) << '\t' << (r.BNull ? "N" : "h" + HexOfText(r.B)) << '\t';
      char c[64];
      std::snprintf(c, sizeof c, "%.17g", r.C);
      f << (r.CNull ? std::string("N") : std::string(c)) << '\t' << (r.SNull ? "N" : "h" + HexOfText(r.S)) << '\n';
    }
    f << "--\n";
    for (const std::string& q : queries) f << "h" << HexOfText(q) << '\n';
  }
  const std::string script = dir + "/jvo_filter_peer.py";
  {
    std::ofstream f(script, std::ios::binary);
    f << R"PY(import sqlite3, sys
def val(s, kind):
    if s == 'N': return None
    if kind == 'h': return bytes.fromhex(s[1:]).decode('utf-8')
    return kind(s)
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')
db = sqlite3.connect(':memory:')
db.execute('PRAGMA case_sensitive_like = ON')
db.execute('CREATE TABLE t(id INTEGER, a INTEGER, b TEXT, c REAL, s TEXT)')
i = 0
while lines[i] != '--':
    p = lines[i].split('\t')
    db.execute('INSERT INTO t VALUES (?,?,?,?,?)', (int(p[0]), val(p[1], int), val(p[2], 'h'), val(p[3], float), val(p[4], 'h')))
    i += 1
for q in lines[i + 1:]:
    if not q: continue
    q = bytes.fromhex(q[1:]).decode('utf-8')
    if q.startswith('K:'):
        rows = db.execute('SELECT a, b FROM t ORDER BY ' + q[2:]).fetchall()
        print(' '.join('%s|%s' % ('N' if a is None else a, 'N' if b is None else b.upper()) for a, b in rows))
    else:
        rows = db.execute('SELECT id FROM t WHERE ' + q + ' ORDER BY id').fetchall()
        print(' '.join(str(r[0]) for r in rows))
)PY";
  }
  std::vector<std::string> out = test::RunLines("'" + test::Python() + "' " + script + " " + data);
  std::remove(data.c_str());
  std::remove(script.c_str());
  return out;
}

class FilterSortPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    JVO_REQUIRE_PYTHON();
    Rows = MakeRows();
    Rs.Open();
    for (const Row& r : Rows) {
      void* rec = Rs.AllocRecBuf();
      Rs.InitRecord(rec);
      Rs.CreateComplexFields(rec, true);
      Rs.PutInt(rec, 0, r.Id);
      if (!r.ANull) Rs.PutInt(rec, 1, r.A);
      if (!r.BNull) Rs.PutStr(rec, 2, r.B);
      if (!r.CNull) Rs.PutField(Rs.F(3), rec, &r.C);
      if (!r.SNull) Rs.PutField(Rs.F(4), rec, r.S.c_str());
      Rs.AppendRecord(rec);
      Rs.FreeRecBuf(rec);
    }
  }

  std::string FilteredIds(const String& filter) {
    Rs.SetFilterText(filter);
    Rs.FilterUpdated();
    std::string out;
    for (int32_t id : Rs.Walk()) {
      if (!out.empty()) out += ' ';  // appended on its own: with ("" or " ") + ... GCC 12 at -O3 warns falsely of an out-of-bounds copy
      out += std::to_string(id);
    }
    return out;
  }

  std::string SortedKeys(const String& index) {
    Rs.SetFilterText(u"");
    Rs.FilterUpdated();
    Rs.SetIndexFieldNames(index);
    std::string out;
    Rs.SetToBegin();
    for (;;) {
      Rs.GetNextRecord(nullptr);
      if (Rs.Eof()) break;
      void* rec = Rs.ItemRecord(Rs.GetCurrentItem());
      const int32_t a = Rs.GetInt(rec, 1);
      std::string b = Rs.GetStr(rec, 2);
      if (b == "<null>") b = "N";
      for (char& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += (out.empty() ? "" : " ") + (a == INT32_MIN ? std::string("N") : std::to_string(a)) + "|" + b;
    }
    return out;
  }

  std::vector<Row> Rows;
  TTestRecordSet Rs{{{u"id", dtInt32}, {u"a", dtInt32}, {u"b", dtString, 20}, {u"c", dtFloat}, {u"s", dtExtString, 20}}};
};

struct FilterCase {
  const char16_t* Filter;
  const char* Sql;
  const char* Why;  // a documented difference, or ""
};

const FilterCase kFilters[] = {
    {u"a = 3", "a = 3", ""},
    {u"a > 3", "a > 3", ""},
    {u"a >= -2 AND a < 4", "a >= -2 AND a < 4", ""},
    {u"a <= -4 OR c > 10.5", "a <= -4 OR c > 10.5", ""},
    {u"c < -3.25", "c < -3.25", ""},
    {u"a BETWEEN 1 AND 5", "a BETWEEN 1 AND 5", ""},
    {u"a NOT BETWEEN 1 AND 5", "a NOT BETWEEN 1 AND 5", ""},
    {u"a IN (1, 2, -3)", "a IN (1, 2, -3)", ""},
    {u"a IS NULL", "a IS NULL", ""},
    {u"a IS NOT NULL AND c IS NULL", "a IS NOT NULL AND c IS NULL", ""},
    {u"a > NULL", "0", "no row is greater than null"},
    {u"b = 'xX'", "b = 'xX'", ""},
    {u"b IN ('it''s', 'a', 'Z1')", "b IN ('it''s', 'a', 'Z1')", ""},
    {u"b > 'c' AND b < 'y'", "b > 'c' AND b < 'y'", ""},
    {u"LOWER(b) = 'ab'", "lower(b) = 'ab'", ""},
    {u"UPPER(b) = 'AB' OR UPPER(b) = 'X1'", "upper(b) = 'AB' OR upper(b) = 'X1'", ""},
    {u"s LIKE 'J%'", "s LIKE 'J%' ESCAPE '\\'", ""},
    {u"s LIKE 'J_hn'", "s LIKE 'J_hn' ESCAPE '\\'", ""},
    {u"s LIKE 'A\\_1'", "s LIKE 'A\\_1' ESCAPE '\\'", ""},
    {u"s LIKE 'A_1'", "s LIKE 'A_1' ESCAPE '\\'", ""},
    {u"s LIKE '%\\_%\\_%'", "s LIKE '%\\_%\\_%' ESCAPE '\\'", ""},
    {u"s LIKE '%a%b'", "s LIKE '%a%b' ESCAPE '\\'", ""},
    {u"s LIKE '%%%%b%%'", "s LIKE '%%%%b%%' ESCAPE '\\'", ""},
    {u"s NOT LIKE '%o%'", "s NOT LIKE '%o%' ESCAPE '\\' OR s IS NULL", "null text is empty text"},
    {u"s LIKE '%'", "s LIKE '%' ESCAPE '\\' OR s IS NULL", "null text is empty text"},
    {u"s IS NULL", "s IS NULL OR s = ''", "null text is empty text"},
    {u"a <> 3", "a <> 3 OR a IS NULL", "comparison with null is False"},
    {u"a NOT IN (1, 2)", "a NOT IN (1, 2) OR a IS NULL", "comparison with null is False"},
    {u"NOT (a > 2)", "NOT (a > 2) OR a IS NULL", "comparison with null is False"},
    {u"(a > 0 OR b = 'a') AND NOT (c >= 0)", "(a > 0 OR b = 'a') AND (NOT (c >= 0) OR c IS NULL)",
     "comparison with null is False"},
    {u"TRUE AND a = 0", "a = 0", ""},
};

TEST_F(FilterSortPeer, FiltersSelectTheRowsOfSQLite) {
  std::vector<std::string> queries;
  for (const FilterCase& c : kFilters) queries.push_back(c.Sql);
  const std::vector<std::string> expected = RunSQLite(Rows, queries);
  ASSERT_EQ(expected.size(), queries.size()) << "python3 with sqlite3 did not answer";
  int nonEmpty = 0;
  for (const std::string& e : expected) nonEmpty += e.empty() ? 0 : 1;
  EXPECT_GE(nonEmpty, 25) << "the rows should exercise nearly every filter";
  for (size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(FilteredIds(kFilters[i].Filter), expected[i])
        << StringToUtf8(kFilters[i].Filter) << " / " << kFilters[i].Sql << " " << kFilters[i].Why;
}

TEST_F(FilterSortPeer, IndexGivesTheKeyOrderOfSQLite) {
  const std::vector<std::string> expected =
      RunSQLite(Rows, {"K:a DESC, b COLLATE NOCASE", "K:a, b COLLATE NOCASE DESC", "K:b COLLATE NOCASE, a DESC"});
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(SortedKeys(u"a DESC; b CIS"), expected[0]);
  EXPECT_EQ(SortedKeys(u"a, b desc cis"), expected[1]);
  EXPECT_EQ(SortedKeys(u"[b] CIS; a DESC"), expected[2]);
  EXPECT_TRUE(Rs.CheckNumbers());
  // Removing the index gives back the order of arrival.
  Rs.SetIndexFieldNames(u"");
  std::vector<int32_t> ids = Rs.Walk();
  ASSERT_EQ(ids.size(), 200u);
  for (int32_t i = 0; i < 200; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i + 1);
}

}  // namespace
}  // namespace jvo::test
