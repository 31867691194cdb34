/*
 * Checks the loader, which takes values column by column and inserts a row when the next one
 * begins or when loading ends. The fixture creates table l, gives the loader its connection and
 * table name, and then creates the columns, which fails without a table name. A test must call
 * Prepare before it puts values, and Finish or DoLoad to send the last row. The end of the file
 * covers column name matching and the alerter's properties and state.
 */
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "access/cr_alerter.h"
#include "access/cr_loader.h"
#include "access/sqlite_fixture.h"

namespace jvo::test {
namespace {

// Reads the table through the sqlite3 shell, a separate process that sees what is committed to the
// file and shares no state with the connection under test. Lines that do not begin with INSERT,
// such as the table definition, are dropped. If the shell cannot be started the result is empty.
std::vector<std::string> DumpInserts(const std::string& path, const std::string& table) {
  const std::string command = "sqlite3 -batch '" + path + "' '.dump " + table + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (pipe == nullptr) return lines;
  char buf[4096];
  while (fgets(buf, sizeof buf, pipe) != nullptr) {
    std::string line(buf);
    if (line.rfind("INSERT", 0) == 0) lines.push_back(line);
  }
  pclose(pipe);
  return lines;
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    Conn.reset(OpenConnection(Db.Path));
    Conn->Exec("CREATE TABLE l (id INTEGER, name TEXT, amount REAL)");
    L.SetConnection(Conn.get());
    L.SetTableName(u"l");
    L.CreateColumns();
  }
  // Ordering by rowid returns the rows in the order in which they were inserted.
  std::vector<std::string> Rows() { return Conn->Query("SELECT id, name, amount FROM l ORDER BY rowid"); }

  TempDb Db;
  std::unique_ptr<TSqliteConnection> Conn;
  TSqliteLoader L;
};

TEST_F(Loader, ThousandRowsEqualTheDumpOfDirectInserts) {
  ASSERT_EQ(L.Columns().Count(), 3);
  EXPECT_EQ(L.Columns()[0]->FName, u"id");
  EXPECT_EQ(L.Columns()[0]->FDataType, dtInt64);
  // Field numbers count from 1, while the column index passed to PutColumnData counts from 0.
  EXPECT_EQ(L.Columns()[0]->FActualFieldNo, 1);
  EXPECT_EQ(L.Columns()[1]->FSize, 200);
  Conn->Exec("CREATE TABLE expected (id INTEGER, name TEXT, amount REAL)");
  L.Prepare();
  EXPECT_EQ(L.GetCommand()->SQL(), u"INSERT INTO l(id,name,amount) VALUES (?,?,?)");
  for (int row = 1; row <= 1000; ++row) {
    const std::string name = "row '" + std::to_string(row) + "'";
    L.PutColumnData(0, row, int32_t(row));
    L.PutColumnData(1, row, Variant(Utf8ToString(name)));
    // Each tenth row gets no amount, and the direct insert writes NULL for it. Multiples of 0.25
    // survive the six decimals of std::to_string exactly, so both tables hold the same numbers.
    if (row % 10 != 0) L.PutColumnData(2, row, row * 0.25);
    Conn->Exec("INSERT INTO expected VALUES (" + std::to_string(row) + ", 'row ''" + std::to_string(row) + "''', " +
               (row % 10 != 0 ? std::to_string(row * 0.25) : std::string("NULL")) + ")");
  }
  L.Finish();  // sends the last row
  EXPECT_EQ(L.LoadedRows(), 0);  // reset by Finish
  std::vector<std::string> loaded = DumpInserts(Db.Path, "l");
  std::vector<std::string> expected = DumpInserts(Db.Path, "expected");
  ASSERT_EQ(loaded.size(), 1000u);
  // The two dumps differ in the table name alone. The first "expected" in a line is that name, so
  // replacing it makes the lines comparable.
  for (std::string& line : expected) line.replace(line.find("expected"), 8, "l");
  EXPECT_EQ(loaded, expected);
}

TEST_F(Loader, RowNumbersAndSending) {
  L.Prepare();
  try {
    // Rows start at 1, and after that a call may stay on the current row or move to the next one.
    L.PutColumnData(0, 2, int32_t(1));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid row number");
  }
  L.PutColumnData(0, 1, int32_t(1));
  L.PutColumnData(1, 1, Variant(u"a"));
  EXPECT_TRUE(Rows().empty());
  L.PutColumnData(0, 2, int32_t(2));  // row 1 goes at once
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1|a|"}));
  // Going from row 2 to row 4 skips a row and is refused, as are column indexes outside 0 to 2.
  // The refused calls leave the pending row 2 as it was.
  EXPECT_THROW(L.PutColumnData(0, 4, int32_t(4)), Exception);
  EXPECT_THROW(L.PutColumnData(3, 2, int32_t(4)), Exception);
  EXPECT_THROW(L.PutColumnData(-1, 2, int32_t(4)), Exception);
  L.DoLoad();
  L.DoLoad();  // the pending row is sent once
  // UseBlankValues: a column not put in row 2 went as NULL.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1|a|", "2||"}));
}

TEST_F(Loader, WithoutBlankValuesColumnsRepeat) {
  L.SetProp(prUseBlankValues, false);
  L.Prepare();
  L.PutColumnData(0, 1, int32_t(1));
  L.PutColumnData(1, 1, Variant(u"kept"));
  L.PutColumnData(0, 2, int32_t(2));
  L.Finish();
  // Row 2 repeats the name from row 1 because it was not put again. The amount was not put in
  // either row and stays NULL.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1|kept|", "2|kept|"}));
}

TEST_F(Loader, ChecksAndNames) {
  TSqliteLoader other;
  other.SetConnection(Conn.get());
  try {
    other.CreateColumns();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"TableName must be defined");
  }
  // Not prepared: values are refused.
  EXPECT_THROW(L.PutColumnData(0, 1, int32_t(1)), Exception);
  EXPECT_EQ(L.Columns().GetColumnIndexByName(u"NAME"), 1);
  EXPECT_THROW(L.Columns().GetColumnByName(u"nope"), Exception);
  // A table name holding quotes and SQL stays one quoted name.
  Conn->Exec("CREATE TABLE \"odd\"\"name; x\" (v INTEGER)");
  TSqliteLoader odd;
  odd.SetConnection(Conn.get());
  // The name is given unquoted, with a single quote character inside; the loader does the quoting,
  // as the SQL above does by hand.
  odd.SetTableName(u"odd\"name; x");
  odd.CreateColumns();
  odd.Prepare();
  odd.PutColumnData(0, 1, int32_t(7));
  odd.Finish();
  EXPECT_EQ(Conn->Query("SELECT v FROM \"odd\"\"name; x\""), (std::vector<std::string>{"7"}));
  // Columns defined by hand are bound by CheckColumnsInfo.
  TSqliteLoader manual;
  manual.SetConnection(Conn.get());
  manual.SetTableName(u"l");
  auto* c = new TCRLoaderColumn();
  c->FName = u"AMOUNT";
  manual.Columns().Add(c);
  // A column added by hand is unbound, shown by -1, until CheckColumnsInfo finds its name in the
  // table. AMOUNT matches amount, the third field.
  EXPECT_EQ(c->FActualFieldNo, -1);
  manual.CheckColumnsInfo();
  EXPECT_EQ(c->FActualFieldNo, 3);
  // Only ids 21 and 95.
  EXPECT_THROW(L.SetProp(prAutoCommit, true), EAssertionFailed);
}

// Column names match without regard to case beyond ASCII; equal letters in
// other scripts or other cases do not make different names equal.
TEST(LoaderColumns, NamesMatchWhateverTheirCase) {
  TCRLoaderColumns cols;
  // The names are plain Latin, Latin with a tilde, Greek and Cyrillic, so folding ASCII letters
  // alone would not pass the lookups below.
  for (const char16_t* name : {u"id", u"\u00D1ame", u"\u0394\u03BF\u03BC\u03AE", u"\u0446\u0435\u043D\u0430"}) {
    auto* c = new TCRLoaderColumn();
    c->FName = name;
    cols.Add(c);
  }
  EXPECT_EQ(cols.GetColumnIndexByName(u"ID"), 0);
  EXPECT_EQ(cols.GetColumnIndexByName(u"\u00F1AME"), 1);
  EXPECT_EQ(cols.GetColumnIndexByName(u"\u03B4\u039F\u039C\u0389"), 2);
  EXPECT_EQ(cols.GetColumnIndexByName(u"\u0426\u0415\u041D\u0410"), 3);
  EXPECT_EQ(cols.GetColumnIndexByName(u"Name"), -1);  // N is not \u00D1
  // The first three letters of a four-letter name do not match: the whole name is compared.
  EXPECT_EQ(cols.GetColumnIndexByName(u"\u0446\u0435\u043D"), -1);
}

TEST(Alerter, PropertiesAndState) {
  // Supplies the overrides needed to create an alerter; Start and Stop just set the flag that
  // IsActive reports.
  struct TAlerter : TCRAlerter {
    void SendEvent(const String&, const String&) override {}
    void Start() override { FActive = true; }
    void Stop() override { FActive = false; }
  } a;
  EXPECT_FALSE(a.IsActive());
  EXPECT_TRUE(a.EventNames().empty());
  EXPECT_TRUE(a.SetProp(prAutoCommit, true));
  Variant v;
  EXPECT_THROW(a.GetProp(prAutoCommit, v), EAssertionFailed);
  EXPECT_THROW(a.SetProp(prQuoteNames, true), EAssertionFailed);
  a.Start();
  EXPECT_TRUE(a.IsActive());
}

}  // namespace
}  // namespace jvo::test
