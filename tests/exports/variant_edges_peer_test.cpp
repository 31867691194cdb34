// sql_variant values at their edges, read by a host of the header beside
// python3-tds and the server's catalog: the longest text a value can have
// fits the length the column describes; the base type's name is refused,
// not cut, when its buffer is too small; a real reads as a real's shortest
// text, money through GetBcd as a money column gives it, and a time(7)
// keeps its seven digits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace {

// Oracle: the port on the first input line, then one query per line; prints
// for each query the first column of its first row (str(); 'None' for
// NULL; a float as repr()).
constexpr const char* kOracle = R"PY(
import sys, pytds
sys.stdin.reconfigure(encoding='utf-8')
sys.stdout.reconfigure(encoding='utf-8')
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
for q in lines[1:]:
    if not q:
        continue
    cur.execute(q)
    v = cur.fetchall()[0][0]
    print(repr(v) if isinstance(v, float) else str(v))
)PY";

std::vector<std::string> Oracle(int port, const std::vector<std::string>& queries) {
  std::string input = std::to_string(port) + "\n";
  for (const std::string& q : queries) input += q + "\n";
  int status = -1;
  const std::string out = RunPythonScript(kOracle, input, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> answers;
  for (const std::string& line : SplitLines(out))
    if (!line.empty()) answers.push_back(line);
  EXPECT_EQ(answers.size(), queries.size()) << out;
  answers.resize(queries.size());
  return answers;
}

class VariantEdgesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    JVO_REQUIRE_PYTHON();
    JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
    ASSERT_GT(FServer.Port(), 0);
    ASSERT_EQ(S.Connect(FServer.Port()), 0) << ErrorMessage(S.Connection);
  }
  // Open: Sql's reader on its first row (the command in C).
  DBXReader Open(const std::u16string& sql) {
    C = S.NewCommand();
    DBXReader r = nullptr;
    EXPECT_EQ(S.H.DBXCommand_ExecuteImmediate(C, sql.c_str(), &r), 0) << ErrorMessage(C);
    if (r != nullptr) {
      EXPECT_EQ(S.H.DBXReader_Next(r), 0) << ErrorMessage(r);
    }
    return r;
  }
  void TearDown() override {
    if (C != nullptr) {
      EXPECT_EQ(S.H.DBXBase_Close(C), 0);
    }
  }
  int64_t ColumnLength(DBXReader r, int32_t ordinal, int32_t* type = nullptr) {
    int32_t t = 0, sub = 0, precision = 0, scale = 0, flags = 0;
    int64_t length = -1;
    EXPECT_EQ(S.H.DBXReader_GetColumnMetadata(r, ordinal, nullptr, &t, &sub, &length, &precision, &scale, &flags), 0);
    if (type != nullptr) *type = t;
    return length;
  }
  // Text: the value through GetWideString into a buffer of the column's
  // length, as UTF-8 ("status N" when the getter refuses).
  std::string Text(DBXReader r, int32_t ordinal) {
    TGuarded text(size_t(ColumnLength(r, ordinal)));
    int32_t isNull = 7;
    const DBXStatus status = S.H.DBXRow_GetWideString(r, ordinal, text.Data(), &isNull);
    EXPECT_TRUE(text.Intact());
    if (status != 0) return "status " + std::to_string(status);
    return isNull != 0 ? "NULL" : Utf8Of(text.Text());
  }

  THostServer FServer;
  TDriverSession S;
  DBXCommand C = nullptr;
};

// A varchar(8000) of 8,000 euro signs (one byte each in the server's code
// page, three in UTF-8) in a sql_variant: GetString writes its 24,000
// UTF-8 bytes and the terminator into a buffer of the length the column
// describes, and GetWideString its 8,000 units; python3-tds reads the same
// text. The same value in a varchar(8000) column reads alike.
TEST_F(VariantEdgesPeer, TheLongestTextFitsTheDescribedLength) {
  std::u16string euros(8000, u'\u20AC');
  const std::u16string literal = u"CAST('" + euros + u"' AS varchar(8000))";
  const std::vector<std::string> oracle =
      Oracle(FServer.Port(), {"SELECT CAST(" + Utf8Of(literal) + " AS sql_variant)"});
  ASSERT_EQ(oracle[0], Utf8Of(euros));
  ASSERT_EQ(oracle[0].size(), 24000u);

  DBXReader r = Open(u"SELECT CAST(" + literal + u" AS sql_variant) AS v, " + literal + u" AS c");
  ASSERT_NE(r, nullptr);
  for (int32_t ordinal : {0, 1}) {
    SCOPED_TRACE(ordinal == 0 ? "sql_variant" : "varchar(8000)");
    int32_t type = 0;
    const int64_t length = ColumnLength(r, ordinal, &type);
    EXPECT_EQ(type, ordinal == 0 ? DBX_TYPE_VARIANT : DBX_TYPE_ANSISTRING);
    ASSERT_GE(length, 24001);
    TBytesGuarded narrow{size_t(length)};
    int32_t isNull = 7;
    ASSERT_EQ(S.H.DBXRow_GetString(r, ordinal, narrow.As<char>(), &isNull), 0) << ErrorMessage(r);
    EXPECT_TRUE(narrow.Intact());
    EXPECT_EQ(isNull, 0);
    EXPECT_EQ(std::string(narrow.As<char>()), oracle[0]);
    if (ordinal == 0) {
      EXPECT_EQ(Text(r, ordinal), oracle[0]);
    }
  }
}

// GetObjectTypeName writes the base type's name only whole: a buffer of
// fewer units than the name and its terminator gives 14 and stays as it
// was (an empty text would say NULL, a cut one another type), on a reader
// and on an output parameter alike. The names are the catalog's (the data
// type, its precision and scale or its length).
TEST_F(VariantEdgesPeer, ATypeNameTooLongForItsBufferIsReportedNotCut) {
  ASSERT_EQ(S.Run(u"CREATE TABLE vt (d2 datetime2(7), dec decimal(10,2), nv nvarchar(20), i int)"), 0);
  ASSERT_EQ(S.Run(u"INSERT INTO vt VALUES ('2026-12-13 12:34:56.1234567', -12.5, N'abc', 42)"), 0);
  ASSERT_EQ(S.Run(u"CREATE PROCEDURE pvt @o sql_variant OUTPUT AS SELECT @o = CAST(d2 AS sql_variant) FROM vt"), 0);
  const std::string columns = "SELECT DATA_TYPE + CASE WHEN DATA_TYPE = 'datetime2' THEN '(' + "
                              "CAST(DATETIME_PRECISION AS varchar(5)) + ')' WHEN DATA_TYPE = 'decimal' THEN '(' + "
                              "CAST(NUMERIC_PRECISION AS varchar(5)) + ',' + CAST(NUMERIC_SCALE AS varchar(5)) + ')' "
                              "WHEN DATA_TYPE = 'nvarchar' THEN '(' + CAST(CHARACTER_MAXIMUM_LENGTH AS varchar(5)) + "
                              "')' ELSE '' END FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'vt' AND COLUMN_NAME = ";
  const std::vector<std::string> names =
      Oracle(FServer.Port(), {columns + "'d2'", columns + "'dec'", columns + "'nv'", columns + "'i'"});
  ASSERT_EQ(names, (std::vector<std::string>{"datetime2(7)", "decimal(10,2)", "nvarchar(20)", "int"}));

  DBXReader r = Open(u"SELECT CAST(d2 AS sql_variant), CAST(dec AS sql_variant), CAST(nv AS sql_variant), "
                     u"CAST(i AS sql_variant), CAST(NULL AS sql_variant) FROM vt");
  ASSERT_NE(r, nullptr);
  // GetObjectTypeName of Handle's Ordinal into every buffer from 1 unit to
  // one past the name's need.
  auto expectWholeOrNothing = [&](DBXRow row, int32_t ordinal, const std::string& name) {
    SCOPED_TRACE(name);
    for (int32_t units = 1; units <= int32_t(name.size()) + 2; ++units) {
      SCOPED_TRACE(units);
      TGuarded buffer{size_t(units)};
      const DBXStatus status = S.H.DBXRow_GetObjectTypeName(row, ordinal, buffer.Data(), units);
      EXPECT_TRUE(buffer.Intact());
      if (units <= int32_t(name.size())) {
        EXPECT_EQ(status, DBX_BUFFER_TOO_SMALL);
        EXPECT_TRUE(buffer.Untouched());
        EXPECT_NE(ErrorMessage(row).find("buffer"), std::string::npos) << ErrorMessage(row);
      } else {
        EXPECT_EQ(status, 0) << ErrorMessage(row);
        EXPECT_EQ(Utf8Of(buffer.Text()), name);
      }
    }
  };
  for (int32_t i = 0; i < 4; ++i) expectWholeOrNothing(r, i, names[size_t(i)]);
  expectWholeOrNothing(r, 4, "");  // NULL: an empty name fits one unit

  DBXCommand p = S.NewCommand(u"Dbx.StoredProcedure");
  ASSERT_EQ(S.H.DBXCommand_Prepare(p, u"pvt", 1), 0) << ErrorMessage(p);
  ASSERT_EQ(S.H.DBXParameterRow_SetParameterType(p, 0, u"@o", 0, DBX_PARAM_OUT, DBX_TYPE_VARIANT, 0, 48006, 0, 0), 0);
  DBXReader none = nullptr;
  ASSERT_EQ(S.H.DBXCommand_Execute(p, &none), 0) << ErrorMessage(p);
  expectWholeOrNothing(p, 0, names[0]);
  EXPECT_EQ(S.H.DBXBase_Close(p), 0);
}

// BcdOf: the TBcd the getter gave as "precision,scale:digits" (the sign
// as '-').
std::string BcdOf(const TBcd& b) {
  std::string digits;
  for (int i = 0; i < b.Precision; ++i) {
    const uint8_t nibble = (b.Fraction[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0x0F;
    digits += char('0' + nibble);
  }
  return std::to_string(b.Precision) + "," + std::to_string(b.SignSpecialPlaces & 0x3F) + ":" +
         ((b.SignSpecialPlaces & 0x80) != 0 ? "-" : "") + digits;
}

// A real reads as the shortest text of the real (0.1, as the server's own
// text of it), a float as the double's; a time(7) with its seven digits,
// as the server converts it to text; through a reader's column and an
// output parameter alike.
TEST_F(VariantEdgesPeer, RealsAndTimesReadAsTheirBaseTypesText) {
  const std::vector<std::string> values = {
      "CAST(0.1 AS real)",
      "CAST(-2.5 AS real)",
      "CAST(123.456 AS real)",
      "CAST('12:34:56.1234567' AS time(7))",
      "CAST('00:00:00.0000001' AS time(7))",
      "CAST('23:59:59.9999999' AS time(7))",
      "CAST('12:34:56.123' AS time(3))",
  };
  std::vector<std::string> queries;
  for (const std::string& v : values) queries.push_back("SELECT CONVERT(nvarchar(40), " + v + ")");
  // A float is read as the double's shortest text, which python3-tds gives.
  queries.push_back("SELECT CAST(CAST(0.1 AS real) AS float)");
  queries.push_back("SELECT CAST(0.1 AS float)");
  const std::vector<std::string> oracle = Oracle(FServer.Port(), queries);
  ASSERT_EQ(oracle[0], "0.1");
  ASSERT_EQ(oracle[3], "12:34:56.1234567");
  ASSERT_EQ(oracle[7], "0.10000000149011612");

  std::u16string select = u"SELECT ";
  for (size_t i = 0; i < values.size(); ++i) select += Utf16("CAST(" + values[i] + " AS sql_variant), ");
  select += u"CAST(CAST(CAST(0.1 AS real) AS float) AS sql_variant), CAST(CAST(0.1 AS float) AS sql_variant)";
  DBXReader r = Open(select);
  ASSERT_NE(r, nullptr);
  for (size_t i = 0; i < oracle.size(); ++i) {
    SCOPED_TRACE(i < values.size() ? values[i] : queries[i]);
    EXPECT_EQ(Text(r, int32_t(i)), oracle[i]);
  }

  // An output parameter of the same values reads the same text.
  for (size_t i : {size_t(0), size_t(3)}) {
    SCOPED_TRACE(values[i]);
    const std::u16string name = u"pvr" + Utf16(std::to_string(i));
    ASSERT_EQ(S.Run((u"CREATE PROCEDURE " + name + u" @o sql_variant OUTPUT AS SET @o = " + Utf16(values[i])).c_str()), 0);
    DBXCommand p = S.NewCommand(u"Dbx.StoredProcedure");
    ASSERT_EQ(S.H.DBXCommand_Prepare(p, name.c_str(), 1), 0) << ErrorMessage(p);
    ASSERT_EQ(S.H.DBXParameterRow_SetParameterType(p, 0, u"@o", 0, DBX_PARAM_OUT, DBX_TYPE_VARIANT, 0, 48006, 0, 0),
              0);
    DBXReader none = nullptr;
    ASSERT_EQ(S.H.DBXCommand_Execute(p, &none), 0) << ErrorMessage(p);
    std::vector<char16_t> text(24003, u'?');
    int32_t isNull = 7;
    ASSERT_EQ(S.H.DBXRow_GetWideString(p, 0, text.data(), &isNull), 0) << ErrorMessage(p);
    EXPECT_EQ(isNull, 0);
    EXPECT_EQ(Utf8Of(text.data()), oracle[i]);
    EXPECT_EQ(S.H.DBXBase_Close(p), 0);
  }
}

// Money and smallmoney in a sql_variant through GetBcd: the TBcd a column
// of that type gives (precision 19 and 10, scale 4, as the catalog
// describes the columns), for a reader's column and an output parameter.
TEST_F(VariantEdgesPeer, MoneyThroughGetBcdReadsAsAMoneyColumn) {
  ASSERT_EQ(S.Run(u"CREATE TABLE mv (m money, sm smallmoney)"), 0);
  ASSERT_EQ(S.Run(u"INSERT INTO mv VALUES (1.5, -0.25), (-922337203685477.5808, 214748.3647), (0, 0)"), 0);
  ASSERT_EQ(S.Run(u"CREATE PROCEDURE pmv @o sql_variant OUTPUT AS SET @o = CAST(1.5 AS money)"), 0);
  const std::string catalog =
      "SELECT CAST(precision AS varchar(5)) + ',' + CAST(scale AS varchar(5)) FROM sys.columns "
      "WHERE object_id = OBJECT_ID('mv') AND name = ";
  const std::vector<std::string> forms = Oracle(FServer.Port(), {catalog + "'m'", catalog + "'sm'"});
  ASSERT_EQ(forms, (std::vector<std::string>{"19,4", "10,4"}));

  DBXReader r = Open(u"SELECT m, CAST(m AS sql_variant), sm, CAST(sm AS sql_variant) FROM mv");
  ASSERT_NE(r, nullptr);
  std::string moneyOneAndAHalf;
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    if (row > 0) {
      ASSERT_EQ(S.H.DBXReader_Next(r), 0);
    }
    for (int32_t column : {0, 2}) {
      TBcd plain{}, variant{};
      int32_t isNull = 7;
      ASSERT_EQ(S.H.DBXRow_GetBcd(r, column, &plain, &isNull), 0) << ErrorMessage(r);
      ASSERT_EQ(S.H.DBXRow_GetBcd(r, column + 1, &variant, &isNull), 0) << ErrorMessage(r);
      EXPECT_EQ(isNull, 0);
      EXPECT_EQ(BcdOf(variant), BcdOf(plain));
      const std::string form = forms[column == 0 ? 0 : 1];
      EXPECT_EQ(BcdOf(variant).substr(0, form.size() + 1), form + ":");
      if (row == 0 && column == 0) moneyOneAndAHalf = BcdOf(variant);
    }
  }
  EXPECT_EQ(moneyOneAndAHalf, "19,4:0000000000000015000");

  DBXCommand p = S.NewCommand(u"Dbx.StoredProcedure");
  ASSERT_EQ(S.H.DBXCommand_Prepare(p, u"pmv", 1), 0) << ErrorMessage(p);
  ASSERT_EQ(S.H.DBXParameterRow_SetParameterType(p, 0, u"@o", 0, DBX_PARAM_OUT, DBX_TYPE_VARIANT, 0, 48006, 0, 0), 0);
  DBXReader none = nullptr;
  ASSERT_EQ(S.H.DBXCommand_Execute(p, &none), 0) << ErrorMessage(p);
  TBcd output{};
  int32_t isNull = 7;
  ASSERT_EQ(S.H.DBXRow_GetBcd(p, 0, &output, &isNull), 0) << ErrorMessage(p);
  EXPECT_EQ(BcdOf(output), moneyOneAndAHalf);
  EXPECT_EQ(S.H.DBXBase_Close(p), 0);
}

}  // namespace
}  // namespace jvo::test
