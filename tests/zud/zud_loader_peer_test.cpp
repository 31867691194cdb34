// The loader against the loopback test server (testserver/, Python): 10,000
// rows into a table with identity and rowversion columns under
// IDENTITY_INSERT in one transaction, read back by python3-tds (pytds); a
// refused row rolls the whole load back and leaves the connection usable;
// table and column names that need quotes; each row sent exactly once
// whatever the order of the calls. The server's event log shows the
// requests (one INSERT per row, the transaction manager requests, the
// IDENTITY_INSERT batches). A missing peer fails the test.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "login_fixture.h"
#include "rtl/format.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "zud/mssql_connection.h"
#include "zud/zud_fixture.h"
#include "zud/zud_loader.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

using test::JsonNumber;
using test::JsonString;

using TLoaderServer = test::TPeerServer;

// Inserts: the rpc events whose statement is an INSERT.
std::vector<std::string> Inserts(const TLoaderServer& Srv) {
  // The events keep the order of the server's log; NamesNeedingQuotes depends on that when it
  // picks entries 0 and 4.
  std::vector<std::string> out;
  for (const std::string& e : Srv.Events("rpc"))
    if (e.find("INSERT INTO") != std::string::npos) out.push_back(e);
  return out;
}

// LoaderConnect: the loader's connection (the direct provider, decimals as
// FMTBCD).
std::unique_ptr<TMSSQLConnection> LoaderConnect(const TLoaderServer& Srv) {
  test::TConnectOptions options;
  // Prepare refuses a connection whose provider is not prDirect with "Only Direct supported", so
  // every load here needs this option.
  options.Provider = int32_t(prDirect);
  options.EnableFMTBCD = true;
  return Srv.Connect(options);
}

// pytds prints each query's rows: values ";"-separated, rows "/"-separated,
// text and bytes in hex.
constexpr const char* kPytds = R"PY(
import sys, decimal
import pytds

def show(v):
    if v is None: return 'NULL'
    if isinstance(v, bool): return '1' if v else '0'
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return '%.17g' % v
    if isinstance(v, decimal.Decimal):
        s = format(v, 'f')
        return 'n:' + (s.rstrip('0').rstrip('.') if '.' in s else s)
    if isinstance(v, str): return 's:' + v.encode('utf-8').hex()
    if isinstance(v, (bytes, bytearray)): return 'b:' + bytes(v).hex()
    return 'type:' + type(v).__name__

lines = open(sys.argv[1]).read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
print('login')
for q in lines[1:]:
    if not q: continue
    cur.execute(q)
    print('/'.join(';'.join(show(v) for v in row) for row in cur.fetchall()))
)PY";

// The script takes the port on its first input line and one query on each later line, so a query
// must not contain a line break. An empty query is skipped without output and would shift the
// answers after it.
std::vector<std::string> Pytds(const TLoaderServer& Srv, const std::vector<std::string>& Queries) {
  std::vector<std::string> input{std::to_string(Srv.Port())};
  input.insert(input.end(), Queries.begin(), Queries.end());
  std::vector<std::string> out = test::RunPythonOracle(kPytds, input);
  // The script prints "login" once it has connected. Dropping that line makes element i the answer
  // to Queries[i]; the check keeps erase off an empty vector.
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// The loop runs one step past the last character so that the final piece is pushed too. Empty
// pieces are kept: "a//b" gives three, and an empty string gives one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Builds the form that show() prints for a str, so expected text can be compared directly: "]'x"
// becomes "s:5d2778".
std::string Utf8Hex(const std::string& utf8) {
  static const char* d = "0123456789abcdef";
  std::string s = "s:";
  // The bytes are read as unsigned because a negative char would index outside the digit table;
  // 0xc3 gives 'c' and '3'.
  for (unsigned char c : utf8) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Python is required first because the second check runs it to import pytds.
#define REQUIRE_PYTDS()                                                                          \
  JVO_REQUIRE_PYTHON();                                                                          \
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds")

// Rows are put one by one while the expected pytds output is built beside them. Afterwards the
// server's log proves how the load was sent, and a second client proves what was stored.
TEST(ZudLoaderPeer, TenThousandRowsUnderIdentityInsertInOneTransactionReadBackByPytds) {
  REQUIRE_PYTDS();
  TLoaderServer srv;
  ASSERT_GT(srv.Port(), 0) << "the test server did not start (scripts/apt/testserver.txt)";
  auto c = LoaderConnect(srv);
  c->ExecuteSQL(
      u"CREATE TABLE loaded (id int IDENTITY(1,1) NOT NULL, name nvarchar(40) NULL, note varchar(20) NULL, "
      u"amount decimal(12,2) NULL, qty bigint NOT NULL, rv rowversion)");
  constexpr int kRows = 10000;
  TTDS7Loader loader;
  loader.SetConnection(c.get());
  loader.SetTableName(u"loaded");
  // With this property on, the identity column takes part in the INSERT as @p1; without it the
  // column is left out, as the next test shows.
  loader.SetProp(prMSKeepIdentity, true);
  loader.CreateColumns();
  // The rowversion column is counted among the loader's columns although the INSERT below names
  // only five, so later columns keep their table positions.
  ASSERT_EQ(loader.Columns().Count(), 6);
  loader.Prepare();
  EXPECT_EQ(loader.InsertCommand()->SQL(),
            u"INSERT INTO [loaded] ([id], [name], [note], [amount], [qty]) VALUES (@p1, @p2, @p3, @p4, @p5)");
  std::string expected;
  for (int r = 1; r <= kRows; ++r) {
    // Row 1 gets 1003 and row 10000 gets 31000. IDENTITY(1,1) would have given 1, 2, 3, so a match
    // can come only from the values sent.
    const int id = 1000 + 3 * r;  // explicit identity values, not the server's
    // The name holds a two-byte and a three-byte UTF-8 character, so a load that handled only
    // ASCII would show up in the hex comparison.
    const std::string name = "n\xc3\xa9v " + std::to_string(r) + " \xe2\x82\xac";
    const std::string note = "note " + std::to_string(r % 97);
    const bool nullNote = r % 7 == 0;
    // Quarters are exact in a double and fit two decimals, so decimal(12,2) stores them without
    // rounding: 0.25, 0.5, 0.75, 1.
    const double amount = r * 0.25;
    // The values start at 5000000001, beyond 32 bits, so a cut to int would be noticed.
    const long long qty = 5000000000LL + r;
    // Row numbers start at 1 and rise by one. The first put for row r + 1 is what sends row r.
    loader.PutColumnData(0, r, id);
    loader.PutColumnData(1, r, Utf8ToString(name));
    if (!nullNote) loader.PutColumnData(2, r, Utf8ToString(note));  // not put: NULL
    loader.PutColumnData(3, r, amount);
    loader.PutColumnData(4, r, qty);
    loader.PutColumnData(5, r, 42);  // the rowversion column: never sent
    char am[32];
    std::snprintf(am, sizeof am, "%.2f", amount);
    std::string amountText = am;  // as pytds prints a decimal: no trailing fraction zeros
    while (amountText.back() == '0') amountText.pop_back();
    // "1.00" has been cut to "1." and now becomes "1". The zero loop stops at the point, so
    // "10.00" gives "10" and keeps its whole part.
    if (amountText.back() == '.') amountText.pop_back();
    if (r > 1) expected += "/";
    expected += std::to_string(id) + ";" + Utf8Hex(name) + ";" + (nullNote ? "NULL" : Utf8Hex(note)) + ";n:" + amountText + ";" +
                std::to_string(qty);
  }
  // No later put follows row 10000, so Finish has to send it before it commits and drops the
  // insert command.
  loader.Finish();
  EXPECT_EQ(loader.InsertCommand(), nullptr);

  EXPECT_EQ(Inserts(srv).size(), size_t(kRows));
  const std::vector<long long> tm = srv.Numbers("tm", "request");
  // Exactly two requests mean that one transaction spans all rows; the assertion also guards the
  // two index reads below.
  ASSERT_EQ(tm.size(), 2u);
  EXPECT_EQ(tm[0], 5);  // begin
  EXPECT_EQ(tm[1], 7);  // commit
  const auto batches = srv.BatchTexts();
  int on = 0, off = 0;
  for (const std::string& b : batches) {
    // The comparison adds 1 for a match and 0 otherwise, and it takes the whole batch text, so a
    // differently quoted name would not count.
    on += b == "SET IDENTITY_INSERT [loaded] ON";
    off += b == "SET IDENTITY_INSERT [loaded] OFF";
  }
  EXPECT_EQ(on, 1);
  EXPECT_EQ(off, 1);

  // The ids rise with r, so ordering by id returns the rows in the order in which expected was
  // built.
  const auto theirs = Pytds(srv, {"SELECT id, name, note, amount, qty FROM loaded ORDER BY id",
                                  "SELECT rv FROM loaded ORDER BY id"});
  ASSERT_EQ(theirs.size(), 2u);
  // The rows are split only on a mismatch, so the failure names the first differing row instead of
  // printing two huge strings. Text is in hex, so no value can contain a separator.
  if (theirs[0] != expected) {
    const auto a = Split(theirs[0], '/'), b = Split(expected, '/');
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "row " << i + 1;
  }
  const auto versions = Split(theirs[1], '/');
  ASSERT_EQ(versions.size(), size_t(kRows));
  std::set<std::string> distinct(versions.begin(), versions.end());
  // The set drops duplicates, so an equal count means that no two rows share a rowversion.
  EXPECT_EQ(distinct.size(), size_t(kRows));
  EXPECT_EQ(versions[0].substr(0, 2), "b:");
  // A rowversion is 8 bytes, which gives 16 hex digits after the "b:" prefix.
  EXPECT_EQ(versions[0].size(), 2u + 16u);

  // Identity insert is off again: the server numbers the next row itself.
  c->ExecuteSQL(u"INSERT INTO loaded (name, qty) VALUES (N'after', 1)");
  // The highest id loaded is 1000 + 3 * 10000 = 31000, and the server continues from it with
  // 31001.
  EXPECT_EQ(Pytds(srv, {"SELECT id FROM loaded WHERE name = N'after'"}),
            std::vector<std::string>{std::to_string(1000 + 3 * kRows + 1)});
}

TEST(ZudLoaderPeer, WithoutKeepIdentityTheServerNumbersTheRows) {
  REQUIRE_PYTDS();
  TLoaderServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = LoaderConnect(srv);
  c->ExecuteSQL(u"CREATE TABLE numbered (id int IDENTITY(10,5) NOT NULL, v int NULL, rv rowversion)");
  TTDS7Loader loader;
  loader.SetConnection(c.get());
  loader.SetTableName(u"numbered");
  loader.CreateColumns();
  loader.Prepare();
  // The parameter number follows the column's position in the table, not in the INSERT: v is the
  // second column, so it is @p2 even as the sole parameter.
  EXPECT_EQ(loader.InsertCommand()->SQL(), u"INSERT INTO [numbered] ([v]) VALUES (@p2)");
  for (int r = 1; r <= 3; ++r) {
    // The put is accepted without an error, but the value goes nowhere: the ids read back are 10,
    // 15 and 20 from IDENTITY(10,5).
    loader.PutColumnData(0, r, 999);  // left out of the INSERT
    loader.PutColumnData(1, r, r * 10);
  }
  loader.Finish();
  EXPECT_EQ(Pytds(srv, {"SELECT id, v FROM numbered ORDER BY id"}),
            std::vector<std::string>{"10;10/15;20/20;30"});
  const auto batches = srv.BatchTexts();
  int off = 0;
  for (const std::string& b : batches) off += b == "SET IDENTITY_INSERT [numbered] OFF";
  // The OFF batch is sent once even though this load did not ask to keep identity values.
  EXPECT_EQ(off, 1);
}

TEST(ZudLoaderPeer, RefusedRowRollsTheLoadBackAndTheConnectionStaysUsable) {
  REQUIRE_PYTDS();
  TLoaderServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = LoaderConnect(srv);
  c->ExecuteSQL(u"CREATE TABLE strict (id int IDENTITY(1,1) NOT NULL, v int NOT NULL)");
  // This row is committed before the load begins, so it must survive the rollback and shows that
  // only the load's own rows are undone.
  c->ExecuteSQL(u"INSERT INTO strict (v) VALUES (7)");
  TTDS7Loader loader;
  loader.SetConnection(c.get());
  loader.SetTableName(u"strict");
  loader.SetProp(prMSKeepIdentity, true);
  loader.CreateColumns();
  loader.Prepare();
  // Rows 1 and 2 are sent within this loop; row 3 goes when the put for row 4 begins.
  for (int r = 1; r <= 3; ++r) {
    loader.PutColumnData(0, r, 100 + r);
    loader.PutColumnData(1, r, r);
  }
  loader.PutColumnData(0, 4, 104);  // v stays NULL: the server refuses the row
  std::string error;
  try {
    loader.PutColumnData(0, 5, 105);  // row 5 begins: row 4 goes and is refused
    error = "no error";
  } catch (const Exception& e) {
    error = StringToUtf8(e.Message());
  }
  EXPECT_NE(error.find("Cannot insert the value NULL into column 'v'"), std::string::npos) << error;
  // The failure has ended the load, so a further put is refused for its state, not for its row
  // number.
  EXPECT_FALSE(loader.IsPutColumnDataAllowed());
  EXPECT_EQ(test::Message([&] { loader.PutColumnData(0, 1, 1); }),
            "The PutColumnData method must be called from the OnPutData event only");
  EXPECT_EQ(srv.Numbers("tm", "request"), (std::vector<long long>{5, 8}));  // begin, rollback
  // Identity insert went off with the failed load.
  const auto batches = srv.BatchTexts();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back(), "SET IDENTITY_INSERT [strict] OFF");
  // Rows 101 to 103 had already been accepted by the server; their absence shows that the rollback
  // covered them too.
  EXPECT_EQ(Pytds(srv, {"SELECT id, v FROM strict ORDER BY id"}), std::vector<std::string>{"1;7"});
  // A new load on the same connection works.
  loader.Prepare();
  // Prepare starts the row count at 1 again. The columns and the keep-identity setting carry over
  // from the failed load, which is why id 50 is stored as given.
  loader.PutColumnData(0, 1, 50);
  loader.PutColumnData(1, 1, 8);
  loader.Finish();
  EXPECT_EQ(Pytds(srv, {"SELECT id, v FROM strict ORDER BY id"}), std::vector<std::string>{"1;7/50;8"});
}

TEST(ZudLoaderPeer, NamesNeedingQuotes) {
  REQUIRE_PYTDS();
  TLoaderServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = LoaderConnect(srv);
  // Inside brackets "]]" stands for one bracket, so the table is named "odd ] table" and the
  // second column "a b]c".
  c->ExecuteSQL(u"CREATE TABLE [odd ]] table] ([select] int NULL, [a b]]c] nvarchar(10) NULL, [x;--] int NULL)");
  const struct {
    const char16_t* Table;
    int First;
  } cases[] = {
      {u"odd ] table", 1},            // a plain name with a bracket and a blank
      {u"[odd ]] table]", 3},         // the same name written quoted
      {u"dbo.[odd ]] table]", 5},     // with its schema
      {u"master.dbo.[odd ]] table]", 7},  // the default catalog is left out
  };
  // Each case loads two rows with a new loader, starting at its First, so the four spellings
  // together fill 1 to 8 without a gap or an overlap.
  for (const auto& k : cases) {
    TTDS7Loader loader;
    loader.SetConnection(c.get());
    loader.SetTableName(k.Table);
    loader.CreateColumns();
    loader.Prepare();
    for (int r = 0; r < 2; ++r) {
      loader.PutColumnData(0, r + 1, k.First + r);
      // The value has a bracket and a quote in it and must arrive unchanged, since it travels as a
      // parameter and not as SQL text.
      loader.PutColumnData(1, r + 1, u"]'x");
      loader.PutColumnData(2, r + 1, -(k.First + r));
    }
    loader.Finish();
  }
  const auto inserts = Inserts(srv);
  // Four cases of two rows give eight INSERTs; entry 0 belongs to the plain name and entry 4 to
  // the one with its schema.
  ASSERT_EQ(inserts.size(), 8u);
  EXPECT_NE(inserts[0].find("INSERT INTO [odd ]] table] ([select], [a b]]c], [x;--]) VALUES (@p1, @p2, @p3)"),
            std::string::npos)
      << inserts[0];
  EXPECT_NE(inserts[4].find("INSERT INTO [dbo].[odd ]] table] ([select]"), std::string::npos) << inserts[4];
  const auto rows = Pytds(srv, {"SELECT [select], [a b]]c], [x;--] FROM [odd ]] table] ORDER BY [select]"});
  ASSERT_EQ(rows.size(), 1u);
  std::string expected;
  // The first expected row is "1;s:5d2778;-1".
  for (int i = 1; i <= 8; ++i) expected += (i > 1 ? "/" : "") + std::to_string(i) + ";" + Utf8Hex("]'x") + ";" +
                                          std::to_string(-i);
  EXPECT_EQ(rows[0], expected);
}

TEST(ZudLoaderPeer, EachRowIsSentExactlyOnce) {
  REQUIRE_PYTDS();
  TLoaderServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = LoaderConnect(srv);
  c->ExecuteSQL(u"CREATE TABLE once (v int NULL, w int NULL)");
  TTDS7Loader loader;
  loader.SetConnection(c.get());
  loader.SetTableName(u"once");
  loader.CreateColumns();
  loader.Prepare();
  loader.PutColumnData(0, 1, 1);
  loader.PutColumnData(1, 1, 10);
  loader.PutColumnData(0, 2, 2);  // row 1 goes
  // Row 2 has a value but is held back, because more of its columns may still be put.
  EXPECT_EQ(Inserts(srv).size(), 1u);
  // A row number out of order is refused before anything is sent.
  EXPECT_EQ(test::Message([&] { loader.PutColumnData(0, 4, 4); }), "Invalid row number");
  // Row 2 is current here, so neither skipping ahead to 4 nor going back to 1 is accepted.
  EXPECT_EQ(test::Message([&] { loader.PutColumnData(0, 1, 1); }), "Invalid row number");
  EXPECT_EQ(Inserts(srv).size(), 1u);
  loader.DoLoad();  // row 2 goes now
  EXPECT_EQ(Inserts(srv).size(), 2u);
  // Row 2 is sent: it cannot be put again, row 3 begins without resending it.
  EXPECT_EQ(test::Message([&] { loader.PutColumnData(1, 2, 20); }), "Invalid row number");
  // The refused put left no trace: w of row 2 reads back as NULL, not 20.
  loader.PutColumnData(0, 3, 3);
  loader.PutColumnData(1, 3, 30);
  EXPECT_EQ(Inserts(srv).size(), 2u);
  loader.DoLoad();
  // The second DoLoad finds row 3 already sent, and the second Finish finds the load closed, so
  // the total stays at three.
  loader.DoLoad();
  loader.Finish();
  loader.Finish();
  EXPECT_EQ(Inserts(srv).size(), 3u);
  EXPECT_EQ(Pytds(srv, {"SELECT v, w FROM once ORDER BY v"}), std::vector<std::string>{"1;10/2;NULL/3;30"});
}

TEST(ZudLoaderPeer, TextForABlobColumnGoesAsABlobAndEmptyTextAsNull) {
  REQUIRE_PYTDS();
  TLoaderServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = LoaderConnect(srv);
  c->ExecuteSQL(u"CREATE TABLE blobs (k int NOT NULL, b varbinary(max) NULL, m nvarchar(max) NULL)");
  TTDS7Loader loader;
  loader.SetConnection(c.get());
  loader.SetTableName(u"blobs");
  loader.CreateColumns();
  // If the column were not typed as a blob, the puts below would not exercise the conversion from
  // text.
  ASSERT_EQ(loader.Columns().Items(1)->FDataType, dtBlob);
  loader.Prepare();
  // 70000 bytes exceed what a 16-bit length can express, so the value cannot pass as an ordinary
  // short parameter.
  const std::string big(70000, 'z');
  loader.PutColumnData(0, 1, 1);
  // The binary column receives one byte per character here, 616263, and not UTF-16 pairs.
  loader.PutColumnData(1, 1, u"abc");
  loader.PutColumnData(2, 1, u"\u0416 wide");
  loader.PutColumnData(0, 2, 2);
  // Column 2 is not put for this row, so both columns end up NULL, one from empty text and the
  // other from having no value.
  loader.PutColumnData(1, 2, u"");
  loader.PutColumnData(0, 3, 3);
  loader.PutColumnData(1, 3, Utf8ToString(big));
  loader.PutColumnData(2, 3, Utf8ToString(big));
  loader.Finish();
  std::string bigHex;
  for (size_t i = 0; i < big.size(); ++i) bigHex += "7a";
  EXPECT_EQ(Pytds(srv, {"SELECT k, b, m FROM blobs ORDER BY k"}),
            std::vector<std::string>{"1;b:616263;" + Utf8Hex("\xd0\x96 wide") + "/2;NULL;NULL/3;b:" + bigHex + ";" + Utf8Hex(big)});
}

TEST(ZudLoaderPeer, InsideTheCallersTransactionTheCallerDecides) {
  REQUIRE_PYTDS();
  TLoaderServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = LoaderConnect(srv);
  c->ExecuteSQL(u"CREATE TABLE joined (v int NULL)");
  TCRTransaction* t = c->GetInternalTransaction();
  // The rolled-back round loads 1 and the committed round loads 2, so a final table holding just 2
  // shows that the caller's choice decided both.
  for (const bool commit : {false, true}) {
    // The transaction is open before Prepare, so the loader joins it and Finish leaves it open.
    t->StartTransaction();
    TTDS7Loader loader;
    loader.SetConnection(c.get());
    loader.SetTableName(u"joined");
    loader.CreateColumns();
    loader.Prepare();
    loader.PutColumnData(0, 1, commit ? 2 : 1);
    loader.Finish();
    EXPECT_TRUE(t->GetInTransaction());  // still the caller's
    if (commit) t->Commit();
    else t->Rollback();
  }
  // These are the caller's own begin, rollback, begin and commit; a transaction request by the
  // loader would lengthen the list.
  EXPECT_EQ(srv.Numbers("tm", "request"), (std::vector<long long>{5, 8, 5, 7}));
  EXPECT_EQ(Pytds(srv, {"SELECT v FROM joined"}), std::vector<std::string>{"2"});
}

TEST(ZudLoaderPeer, RefusalsInPrepareLeaveNothingStarted) {
  // Only Python itself is required, because this test reads nothing back through pytds.
  ASSERT_TRUE(!test::FindTool(test::Python()).empty()) << "python3 (scripts/apt/testserver.txt)";
  TLoaderServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = LoaderConnect(srv);
  c->ExecuteSQL(u"CREATE TABLE busy (v int NULL)");
  TTDS7Loader loader;
  loader.SetConnection(c.get());
  loader.SetTableName(u"busy");
  loader.CreateColumns();
  // The provider is changed on the open connection, so the refusal comes from the check in
  // Prepare; it is set back before the next case.
  c->SetProp(prMSProvider, int32_t(prAuto));
  EXPECT_EQ(test::Message([&] { loader.Prepare(); }), "Only Direct supported");
  c->SetProp(prMSProvider, int32_t(prDirect));
  // The columns still come from busy, but the new name has no table behind it. Just the fact of a
  // failure is checked, not its text.
  loader.SetTableName(u"missing");
  EXPECT_NE(test::Message([&] { loader.Prepare(); }), "no error");
  EXPECT_FALSE(loader.IsPutColumnDataAllowed());
  loader.SetTableName(u"busy");
  // Prepare matches the loader's columns to the table's fields by name, so a renamed column finds
  // no partner.
  loader.Columns().Items(0)->FName = u"nope";
  EXPECT_EQ(test::Message([&] { loader.Prepare(); }), "Invalid column name");
  EXPECT_TRUE(srv.Numbers("tm", "request").empty());  // nothing was started
  loader.Columns().Items(0)->FName = u"v";
  // The same loader and connection load normally once the name is right again, so the three
  // refusals left no state behind.
  loader.Prepare();
  loader.PutColumnData(0, 1, 1);
  loader.Finish();
  EXPECT_EQ(Inserts(srv).size(), 1u);
}

}  // namespace
}  // namespace jvo
