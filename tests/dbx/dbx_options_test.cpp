// The driver option table: name lookup (exact without case, partial for
// TransIsolation), value kinds and the custom value parsers.
#include <gtest/gtest.h>

#include "dbx/dbx_options.h"
#include "rtl/exception.h"
#include "rtl/format.h"

namespace jvo {
namespace {

TEST(DriverOptions, NamesFindTheirRowAndValuesTheirKind) {
  const struct {
    const char16_t* Name;
    const char16_t* Value;
    // 0 stands both for a name without a row and for the AutoCommit row, so the code alone does
    // not tell them apart.
    int32_t Code;
    // Selects which field of the result is compared: Text for text rows, Number for the others.
    bool IsText;
    int64_t Number;
  } cases[] = {
      {u"hostname", u"srv", 10, true, 0},            // case ignored
      {u"Host Name", u"srv", 0, false, 0},           // no row
      {u"", u"x", 0, false, 0},                      // empty name
      {u"AutoCommit", u"True", 0, false, 1},         // its code is 0: never applied
      {u"SQLServer TransIsolation", u"DirtyRead", 6, false, 2},  // partial match
      {u"TransIsolation", u"RepeatableRead", 6, false, 1},
      {u"TransIsolation", u"snapshot", 6, false, 4},
      {u"TransIsolation", u"ReadCommitted", 6, false, 0},
      {u"TransIsolation", u"", 6, false, 0},
      {u"FetchAll", u"  True\t", 301, false, 1},
      {u"FetchAll", u"1", 301, false, 1},
      {u"FetchAll", u" false ", 301, false, 0},
      {u"FetchAll", u"0", 301, false, 0},
      {u"Connection Timeout", u" 30 ", 32, false, 30},
      {u"CommandTimeout", u"7", 306, false, 7},
      {u"Command Timeout", u"8", 306, false, 8},
      {u"SkipTransError", u"True", 512, false, 1},
      {u"EncryptionAlgorithm", u"AES256", 611, false, 4},
      {u"EncryptionAlgorithm", u"whatever", 611, false, 7},
      {u"Server Port", u"1500", 23, true, 0},
      {u"Custom String", u"Encrypt=True", 31, true, 0},
      {u"UseDescribeParams", u"TRUE", 312, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Name));
    // Starts at -1 so that the cases expecting 0 prove the code was written.
    int32_t code = -1;
    TOptionValue v;
    ParseDriverOption(c.Name, c.Value, code, v);
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(v.IsText, c.IsText);
    // Numbers and booleans are read without their surrounding blanks, so " 30 " gives 30. An
    // unknown EncryptionAlgorithm gives 7 and does not throw, unlike an unknown isolation level.
    if (c.IsText) EXPECT_EQ(v.Text, String(c.Value));
    else EXPECT_EQ(v.Number, c.Number);
  }
}

// An isolation level the table does not know fails: a typo must not connect
// at read committed.
TEST(DriverOptions, AnUnknownIsolationLevelIsRefused) {
  // Near misses of accepted words: one wrong letter, or a blank that ReadCommitted does not have.
  for (const char16_t* value : {u"serializable", u"RepeatableReed", u"read committed"}) {
    SCOPED_TRACE(StringToUtf8(value));
    int32_t code = 0;
    TOptionValue v;
    // Caught by hand because the message is checked too: it must name both the option and the
    // refused value.
    try {
      ParseDriverOption(u"TransIsolation", value, code, v);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_NE(e.Message().find(u"TransIsolation"), String::npos) << StringToUtf8(e.Message());
      EXPECT_NE(e.Message().find(value), String::npos);
    }
  }
}

// Every boolean row reads True, False, 1 and 0 (any case, blanks around)
// and refuses any other text naming the option: a typo never means False.
TEST(DriverOptions, BooleanRowsReadOneSetOfWordsAndRefuseTheRest) {
  size_t count = 0;
  // Walks the real table, so a boolean row added later is tested without a change here.
  const TOption* rows = OptionTableRows(count);
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].OptionType != otBoolean) continue;
    const String name = rows[i].Name;
    SCOPED_TRACE(StringToUtf8(name));
    for (const auto& [text, value] : std::initializer_list<std::pair<const char16_t*, int64_t>>{
             {u"True", 1}, {u"true", 1}, {u" 1 ", 1}, {u"FALSE", 0}, {u"0", 0}}) {
      int32_t code = -1;
      TOptionValue v;
      ParseDriverOption(name, text, code, v);
      EXPECT_EQ(v.Number, value) << StringToUtf8(text);
    }
    // "2" and "-1" show that the value is not read as a general integer, and "Tru" that a prefix
    // is not enough. Empty text is refused here, though TransIsolation accepts it as 0.
    for (const char16_t* text : {u"yes", u"no", u"2", u"-1", u"1.0", u"", u"on", u"Tru"}) {
      int32_t code = -1;
      TOptionValue v;
      try {
        ParseDriverOption(name, text, code, v);
        ADD_FAILURE() << "no error for '" << StringToUtf8(text) << "'";
      } catch (const EConvertError& e) {
        // The whole message is compared, so changing its wording or the list of accepted words
        // means changing this line.
        EXPECT_EQ(e.Message(), Format(u"'%s' is not a valid value of option %s (True, False, 1 or 0)", String(text),
                                      name));
      }
    }
  }
}

TEST(DriverOptions, IntegerRowsRefuseTextThatIsNoNumber) {
  for (const char16_t* name : {u"Connection Timeout", u"LockTimeout"}) {
    int32_t code = 0;
    TOptionValue v;
    try {
      // Leading digits do not count: the trailing s makes the whole value invalid.
      ParseDriverOption(name, u" 30s ", code, v);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      // The message quotes the value with its blanks removed and, unlike the boolean one, does not
      // name the option.
      EXPECT_EQ(e.Message(), u"'30s' is not a valid integer value");
    }
  }
}

TEST(DriverOptions, TableHasItsNinetyRowsInOrder) {
  size_t n = 0;
  const TOption* rows = OptionTableRows(n);
  // Fatal, because the checks below index up to row 89 and would read past a shorter table.
  ASSERT_EQ(n, 90u);
  EXPECT_EQ(String(rows[0].Name), u"HostName");
  EXPECT_EQ(String(rows[7].Name), u"TransIsolation");
  EXPECT_TRUE(rows[7].PartialCompare);
  EXPECT_EQ(String(rows[89].Name), u"UseDescribeParams");
  // Only row 7 may match partially; the flag on another row would let longer names find it by
  // accident.
  for (size_t i = 0; i < n; ++i)
    if (i != 7) {
      EXPECT_FALSE(rows[i].PartialCompare) << i;
    }
}

}  // namespace
}  // namespace jvo
