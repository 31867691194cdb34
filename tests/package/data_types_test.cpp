// The data type descriptions and reserved words against the tables extracted
// from the design document by tests/data/package/extract_package_tables.py.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "dbx_norvex_sql_server_metadata_reader.h"

namespace jvo {
namespace {

// Compares the lists that the metadata reader builds in code with tab-separated tables on disk.
// ReadVec splits a table into rows of text cells, and the tests turn the reader's answers into the
// same shape, so order and spelling count as well as content. The version test needs no table: it
// asks the descriptions directly which server versions they apply to.
std::vector<std::vector<std::string>> ReadVec(const std::string& name) {
  std::ifstream f(std::string(JVO_PACKAGE_DATA) + "/" + name);
  // A file that cannot be opened is noted and gives no rows, which the callers' size checks then
  // stop on.
  EXPECT_TRUE(f.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) cells.push_back(cell);
    // getline yields nothing after a final tab, so "a\t" would give one cell instead of two and a
    // row with an empty last column would come out short.
    if (!line.empty() && line.back() == '\t') cells.push_back("");
    rows.push_back(cells);
  }
  return rows;
}

TEST(DataTypes, DescriptionsEqualTheTable) {
  TDBXNorvexMsSqlMetaDataReader reader;
  const auto types = reader.GetDataTypeDescriptions();
  const auto rows = ReadVec("data_types.vec");
  // The fixed count catches a table that was cut short, which comparing the two sizes alone might
  // not.
  ASSERT_EQ(rows.size(), 38u);
  ASSERT_EQ(types.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto& t = *types[i];
    SCOPED_TRACE(std::to_string(i + 1) + " " + r[0]);
    ASSERT_EQ(r.size(), 12u);
    // The order of these members has to follow the table's twelve columns; numbers are compared as
    // decimal text.
    const std::vector<std::string> got{t.TypeName,
                                       std::to_string(t.DbxDataType),
                                       std::to_string(t.ColumnSize),
                                       t.CreateFormat,
                                       t.CreateParameters,
                                       std::to_string(t.MaximumScale),
                                       std::to_string(t.MinimumScale),
                                       t.LiteralPrefix,
                                       t.LiteralSuffix,
                                       t.MaximumVersion,
                                       t.MinimumVersion,
                                       std::to_string(t.TypeFlags)};
    EXPECT_EQ(got, r);
  }
  // Each call builds a new array.
  EXPECT_NE(reader.GetDataTypeDescriptions()[0].get(), types[0].get());
}

TEST(DataTypes, VersionRangesSplitTheSizedTypes) {
  TDBXNorvexMsSqlMetaDataReader reader;
  const auto types = reader.GetDataTypeDescriptions();
  for (const char* name : {"varchar", "char", "nchar", "nvarchar", "varbinary"}) {
    SCOPED_TRACE(name);
    // Borrowed pointers into types, which owns the descriptions for the length of the test.
    std::vector<const TDBXDataTypeDescription*> rows;
    for (const auto& t : types)
      if (t->TypeName == name) rows.push_back(t.get());
    // Each name has two rows, the older range first. Version 08 matches only the first row and
    // version 15 matches the second, so the order in the list matters here.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0]->AppliesTo("08.00.2039"));
    EXPECT_FALSE(rows[0]->AppliesTo("09.00.1399"));
    EXPECT_FALSE(rows[1]->AppliesTo("08.00.2039"));
    EXPECT_TRUE(rows[1]->AppliesTo("15.00.2000"));
  }
}

TEST(ReservedWords, EqualTheListWithoutRepeats) {
  TDBXNorvexMsSqlMetaDataReader reader;
  const auto words = reader.GetReservedWords();
  std::vector<std::string> expected;
  // at(0) raises on an empty line instead of reading past the row.
  for (const auto& r : ReadVec("reserved_words.vec")) expected.push_back(r.at(0));
  ASSERT_EQ(expected.size(), 393u);
  EXPECT_EQ(words, expected);
  // A set drops repeats, so equal sizes mean that no word occurs twice.
  EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), words.size());
}

}  // namespace
}  // namespace jvo
