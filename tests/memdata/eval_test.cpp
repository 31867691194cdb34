// Evaluation of filter and constraint expressions on a small record set,
// and the pattern matcher.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "memdata/like_matcher.h"
#include "memdata_fixture.h"
#include "rtl/datetime.h"

namespace jvo::test {
namespace {

// Five small records serve all tests of this fixture. Ids runs a filter over them and joins the Id
// values of the records that pass, so "13" means records 1 and 3. The ids have one digit each,
// which keeps the joined text unambiguous.
class EvalTest : public ::testing::Test {
 protected:
  // Fields: 0 Id, 1 Name, 2 Code, 3 Qty, 4 Born (Date), 5 Flag, 6 Price.
  void SetUp() override {
    Rs.Open();
    Add(1, "John", "A_1", 2, EncodeDate(2001, 2, 4), 1, 10.5);
    Add(2, "john", "AB1", 5, EncodeDate(2001, 2, 3), 0, -1);
    Add(3, "JOHN", "A1", -1, EncodeDate(1999, 1, 1), 1, 0);
    Add(4, "", "", 0, 0, -1, 0);  // empty name; null Qty, Born, Flag, Price below
    Add(5, nullptr, "Jo*", 3, EncodeDate(2020, 1, 1), 0, 3);
  }
  // Builds one record in a temporary buffer and appends it. A field that is not written stays null
  // after InitRecord: a nullptr name leaves Name null, and for id 4 the arguments from qty on are
  // ignored.
  void Add(int32_t id, const char* name, const char* code, int32_t qty, double born, int flag, double price) {
    void* rec = Rs.AllocRecBuf();
    Rs.InitRecord(rec);
    Rs.PutInt(rec, 0, id);
    if (name != nullptr) Rs.PutStr(rec, 1, name);
    Rs.PutStr(rec, 2, code);
    if (id != 4) {
      Rs.PutInt(rec, 3, qty);
      Rs.PutFieldAsVariant(Rs.F(4), rec, Variant::FromDateTime(born));
      // PutField takes the address of a raw value, so the flag must first have the 16-bit width
      // used for Boolean fields here.
      const uint16_t b = static_cast<uint16_t>(flag);
      Rs.PutField(Rs.F(5), rec, &b);
      Rs.PutField(Rs.F(6), rec, &price);
    }
    Rs.AppendRecord(rec);
    Rs.FreeRecBuf(rec);
  }
  // FilterUpdated has to follow the new text and come before the walk, so that Walk sees the new
  // selection. Exceptions from parsing or evaluating pass through to the caller, which the
  // EXPECT_THROW tests rely on.
  std::string Ids(const char16_t* filter) {
    Rs.SetFilterText(filter);
    Rs.FilterUpdated();
    std::string out;
    for (int32_t id : Rs.Walk()) out += std::to_string(id);
    return out;
  }
  TTestRecordSet Rs{{{u"Id", dtInt32},
                     {u"Name", dtString, 20},
                     {u"Code", dtString, 10},
                     {u"Qty", dtInt32},
                     {u"Born", dtDate},
                     {u"Flag", dtBoolean},
                     {u"Price", dtFloat}}};
};

TEST_F(EvalTest, FiltersSelectTheseRecords) {
  // Comparisons with null are false rather than unknown, so negation turns them true: record 4 has
  // a null Qty, fails "Qty > 0" and passes "NOT (Qty > 0)". For the same reason it passes "Qty NOT
  // IN (1, 2, 3)". Bounds are strict where written so: "Price < 3" drops record 5, whose price is
  // exactly 3.
  struct {
    const char16_t* Filter;
    const char* Ids;
  } cases[] = {
      {u"Name LIKE 'J_hn'", "1"},
      {u"Name LIKE 'Jo'", ""},
      {u"Name LIKE '%'", "12345"},  // a null name is matched as the empty text
      {u"Code LIKE 'A\\_1'", "1"},
      {u"Code LIKE 'A_1'", "12"},
      {u"Name = 'Jo%'", "1"},  // "=" with a text is a pattern by default
      {u"Name = 'john'", "2"},
      {u"Qty > NULL", ""},
      {u"Qty <= NULL", ""},
      {u"Qty IS NULL", "4"},
      {u"Name IS NULL", "45"},  // the empty text too
      {u"Qty IN (1, 2, 3)", "15"},
      {u"Qty NOT IN (1, 2, 3)", "234"},
      {u"Qty = (5, 2)", "2"},  // a list for "=" compares its first element
      {u"LOWER(Name) = 'john'", "123"},
      {u"UPPER(Name) LIKE 'JO%'", "123"},
      {u"Born > '2001-02-03'", "15"},
      {u"Born = '2001-02-03'", "2"},
      {u"Born BETWEEN '2000-01-01' AND '2001-12-31'", "12"},
      {u"Flag = TRUE", "13"},
      {u"Flag = 1", "13"},
      {u"Flag <> FALSE", "134"},
      {u"Price > -1.5 AND Price < 3", "23"},
      {u"Qty = '5'", "2"},
      {u"Qty > 2.5", "25"},
      {u"NOT (Qty > 0) OR Id = 1", "134"},
      {u"FALSE OR Id = 5", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.Filter), c.Ids) << StringToUtf8(c.Filter);
  EXPECT_TRUE(Rs.CheckNumbers());
}

TEST_F(EvalTest, SwitchesChangeTheTextTests) {
  Rs.FFilterNoPartialCompare = true;
  // Without partial compare the percent sign in an "=" text is an ordinary character, and no
  // record is named "Jo%".
  EXPECT_EQ(Ids(u"Name = 'Jo%'"), "");
  // The switch also makes a trailing star literal, so only the code "Jo*" itself matches, while
  // "%" stays a wildcard for LIKE.
  EXPECT_EQ(Ids(u"Code LIKE 'Jo*'"), "5");
  EXPECT_EQ(Ids(u"Code LIKE 'A*'"), "");
  EXPECT_EQ(Ids(u"Code LIKE 'A%'"), "123");
  Rs.FFilterNoPartialCompare = false;
  Rs.FFilterCaseInsensitive = true;
  EXPECT_EQ(Ids(u"Name = 'JOHN'"), "123");
  EXPECT_EQ(Ids(u"Code IN ('ab1', 'a1')"), "23");
  // The same expression, evaluated again after the switch changes: the
  // list's upper-case form is used only while the switch is on.
  auto again = [&] {
    // Calling Ids here would set the text anew; this only refreshes the selection for the
    // expression already in place.
    Rs.FilterUpdated();
    std::string out;
    for (int32_t id : Rs.Walk()) out += std::to_string(id);
    return out;
  };
  Rs.FFilterCaseInsensitive = false;
  EXPECT_EQ(again(), "");
  Rs.FFilterCaseInsensitive = true;
  EXPECT_EQ(again(), "23");
}

TEST_F(EvalTest, InListsAgreeWithTheItemTests) {
  // A value list is looked up through a sorted index where it can be; each
  // list must select what the chain of its item tests selects (an integer
  // item tested with "=", a text item with LIKE), under every switch.
  struct {
    const char16_t* In;
    const char16_t* Chain;
    bool WithoutPartialCompare;  // the chain means the same without partial compare
  } cases[] = {
      {u"Qty IN (3, -1, 2, 99)", u"Qty = 3 OR Qty = -1 OR Qty = 2 OR Qty = 99", true},
      {u"Qty NOT IN (5, 0)", u"NOT (Qty = 5 OR Qty = 0)", true},
      {u"Id IN (4)", u"Id = 4", true},
      {u"Qty IN (2, '5', '-%')", u"Qty = 2 OR Qty LIKE '5' OR Qty LIKE '-%'", false},
      {u"Qty IN (2.0, 5)", u"Qty = 2.0 OR Qty = 5", true},
      {u"Name IN ('john', 'J_HN', '')", u"Name LIKE 'john' OR Name LIKE 'J_HN' OR Name LIKE ''", false},
      {u"Name NOT IN ('JOHN', 'x')", u"NOT (Name LIKE 'JOHN' OR Name LIKE 'x')", false},
      {u"Code IN ('A\\_1', 'A1', 'Jo*')", u"Code LIKE 'A\\_1' OR Code LIKE 'A1' OR Code LIKE 'Jo*'", false},
      {u"Name IN ('x', 'Jo*')", u"Name LIKE 'x' OR Name LIKE 'Jo*'", false},
      {u"Code IN (1, 'AB1')", u"Code LIKE '1' OR Code LIKE 'AB1'", false},
      {u"LOWER(Name) IN ('john', 'jo')", u"LOWER(Name) LIKE 'john' OR LOWER(Name) LIKE 'jo'", false},
  };
  // All four combinations of the two switches are tried, because each changes how texts compare.
  for (const bool caseInsensitive : {false, true}) {
    for (const bool noPartial : {false, true}) {
      Rs.FFilterCaseInsensitive = caseInsensitive;
      Rs.FFilterNoPartialCompare = noPartial;
      for (const auto& c : cases) {
        // A chain built with LIKE stops being equivalent to its list once partial compare is off,
        // so those rows are skipped. The rows with only numbers still run.
        if (noPartial && !c.WithoutPartialCompare) continue;
        EXPECT_EQ(Ids(c.In), Ids(c.Chain)) << StringToUtf8(c.In) << " case-insensitive " << caseInsensitive
                                           << " no partial compare " << noPartial;
      }
    }
  }
  // The last pass leaves both switches on, and the fixed results below need them off.
  Rs.FFilterCaseInsensitive = false;
  Rs.FFilterNoPartialCompare = false;
  // Agreement alone would also hold if both forms were wrong in the same way, so two lists are
  // checked against known ids. "john" finds record 2 and "J_HN" finds JOHN, record 3; John differs
  // in case from both.
  EXPECT_EQ(Ids(u"Name IN ('john', 'J_HN')"), "23");
  EXPECT_EQ(Ids(u"Qty IN (3, -1, 2, 99)"), "135");
}

TEST_F(EvalTest, ValuesThatCannotBeComparedRaise) {
  EXPECT_THROW(Ids(u"Born = 'no date'"), EConvertError);
  // A text is converted when compared with an integer field: '5' works in the table above, 'x'
  // cannot be converted.
  EXPECT_THROW(Ids(u"Qty > 'x'"), EConvertError);
  EXPECT_THROW(Ids(u"Qty >"), Exception);
}

TEST_F(EvalTest, FilterTextOfAnInactiveSetIsParsedOnOpen) {
  // A separate set is needed because the fixture's Rs is already open.
  TTestRecordSet rs({{u"I", dtInt32}});
  rs.SetFilterText(u"I > 1");
  EXPECT_EQ(rs.GetFilterExpression(), nullptr);
  EXPECT_FALSE(rs.IsFiltered());
  rs.Open();
  EXPECT_NE(rs.GetFilterExpression(), nullptr);
  EXPECT_TRUE(rs.IsFiltered());
  for (int i = 0; i < 4; ++i) rs.AppendInt(i);
  // The rows were appended after the filter was parsed, so the selection is refreshed before the
  // walk.
  rs.FilterUpdated();
  EXPECT_EQ(rs.Walk(), (std::vector<int32_t>{2, 3}));
  rs.Close();
  EXPECT_EQ(rs.GetFilterExpression(), nullptr);
  // Setting a text with an unknown field name is accepted while the set is closed. The error
  // appears in Open, which must then leave the set inactive.
  rs.SetFilterText(u"nope > 1");
  EXPECT_THROW(rs.Open(), Exception);
  EXPECT_FALSE(rs.Active());
}

TEST_F(EvalTest, FieldConstraintTestsTheProposedValue) {
  TFieldConstraint c(&Rs, u"Value > 0", u"Price must be positive", Rs.F(6), true);
  // The record's own price, 10.5, would satisfy the constraint. A false result for -1 therefore
  // shows that Value stands for the proposed value and not for the stored one.
  Rs.FilterRecBuf = Rs.ItemRecord(Rs.GetFirstItem());  // Price 10.5
  double proposed = -1;
  EXPECT_FALSE(Rs.Eval(c.Expression(), Rs.F(6), &proposed));
  proposed = 1;
  EXPECT_TRUE(Rs.Eval(c.Expression(), Rs.F(6), &proposed));

  // From here PutField on Price runs the constraint itself: 4 is accepted and -4 raises with the
  // constraint's message.
  Rs.F(6)->FCustomConstraint = &c;
  void* rec = Rs.AllocRecBuf();
  Rs.InitRecord(rec);
  double good = 4;
  Rs.PutField(Rs.F(6), rec, &good);
  double bad = -4;
  try {
    Rs.PutField(Rs.F(6), rec, &bad);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Price must be positive");
  }
  double stored = 0;
  bool blank;
  Rs.GetField(Rs.F(6), rec, &stored, false, blank);
  EXPECT_EQ(stored, 4);  // the check runs before the write
  // The constraint is a local object while the field lives on in the fixture, so the pointer is
  // removed before it can dangle.
  Rs.F(6)->FCustomConstraint = nullptr;

  // This constraint compares two fields of one record. Price is still 4, so Qty 3 passes and Qty 5
  // fails. Writing the 5 does not raise; only CheckConstraints does.
  auto* rc = new TConstraint(&Rs, u"Qty < Price", u"Qty too large", true);
  Rs.Constraints().Add(rc);
  Rs.PutInt(rec, 3, 3);
  EXPECT_NO_THROW(Rs.CheckConstraints(rec, &Rs.Constraints()));
  Rs.PutInt(rec, 3, 5);
  EXPECT_THROW(Rs.CheckConstraints(rec, &Rs.Constraints()), Exception);
  Rs.FreeRecBuf(rec);
}

TEST(LikeMatch, PatternsMatchAsTheWildcardRulesSay) {
  // A pattern must cover the whole value, so "Jo" does not match "John". A backslash makes a
  // following underscore literal, but before "B" or "%" it is a plain character, and the "%"
  // remains a wildcard. "%bc" against "abcabc" needs the matcher to go on past the first "bc",
  // which does not end the value.
  struct {
    const char16_t* Value;
    const char16_t* Pattern;
    bool NoPartial;
    bool Match;
  } cases[] = {
      {u"John", u"J_hn", false, true},   {u"John", u"Jo", false, false},     {u"", u"%", false, true},
      {u"", u"_", false, false},         {u"A_1", u"A\\_1", false, true},    {u"AB1", u"A\\_1", false, false},
      {u"A\\B", u"A\\B", false, true},   {u"A\\%", u"A\\%", false, true},    {u"A\\xyz", u"A\\%", false, true},
      {u"Jo*", u"Jo*", true, true},      {u"John", u"Jo*", true, false},     {u"John", u"Jo*", false, true},
      {u"Jo*x", u"Jo*x", true, true},    {u"abcabc", u"%bc", false, true},   {u"abcabd", u"%bc", false, false},
      {u"aaa", u"a%a%a", false, true},   {u"aa", u"a%a%a", false, false},    {u"mississippi", u"m%iss%pi", false, true},
      {u"x", u"%%%", false, true},       {u"ab", u"a%b%", false, true},      {u"ab", u"%_%_%_%", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LikeMatch(c.Value, c.Pattern, c.NoPartial), c.Match)
        << StringToUtf8(c.Value) << " ~ " << StringToUtf8(c.Pattern);
}

TEST(LikeMatch, ManyWildcardsTakeLinearTimes) {
  // Each "%a" finds an "a" at once and in very many places, and only the final "%b" fails. That is
  // the worst case for a matcher that goes back and retries every earlier wildcard.
  const String value(20000, u'a');
  String pattern;
  for (int i = 0; i < 40; ++i) pattern += u"%a";
  pattern += u"%b";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(LikeMatch(value, pattern, false));
  // One "b" at the end satisfies the last wildcard, so the same long pattern now matches.
  EXPECT_TRUE(LikeMatch(value + u"b", pattern, false));
  // A hang guard: backtracking over these wildcards would take ages.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace jvo::test
