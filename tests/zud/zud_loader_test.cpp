// The loader without a server: quoted table names, Unicode column typing,
// which fields the INSERT leaves out, the SQL Server loader settings, and
// the refusals before anything is sent.
#include <gtest/gtest.h>

#include "zud/mssql_connection.h"
#include "zud/zud_fixture.h"
#include "zud/zud_loader.h"
#include "zud/zud_record_set.h"

namespace jvo {
namespace {

TEST(ZudLoader, TableNamesAreQuotedPartByPart) {
  const struct {
    const char16_t* Name;
    // A leading catalog part equal to this one, ignoring case, is dropped: master.dbo.t with
    // MASTER gives [dbo].[t], while other.dbo.t keeps its three parts.
    const char16_t* Catalog;
    const char16_t* Quoted;
  } cases[] = {
      {u"t", u"master", u"[t]"},
      {u"select", u"master", u"[select]"},
      {u"odd ] name", u"master", u"[odd ]] name]"},
      {u"[odd ]] name]", u"master", u"[odd ]] name]"},
      {u"dbo.t", u"master", u"[dbo].[t]"},
      {u"[my schema].[t]", u"", u"[my schema].[t]"},
      {u"master.dbo.t", u"MASTER", u"[dbo].[t]"},
      {u"other.dbo.t", u"master", u"[other].[dbo].[t]"},
      {u"other..t", u"master", u"[other]..[t]"},
      {u"#tmp", u"master", u"[#tmp]"},
      {u"t]; DROP TABLE x; --", u"master", u"[t]]; DROP TABLE x; --]"},
      {u"  t  ", u"master", u"[t]"},
  };
  // An unquoted "]" is doubled, an already quoted part is not quoted twice, an empty schema stays
  // as two points, and outer blanks are trimmed. Text such as "t]; DROP TABLE x; --" therefore
  // remains one name.
  for (const auto& c : cases)
    EXPECT_EQ(TTDSLoader::QuotedTableName(c.Name, c.Catalog), String(c.Quoted)) << StringToUtf8(c.Name);
}

TEST(ZudLoader, UnicodeColumnsLoadAsWideTypes) {
  const struct {
    uint16_t Type;
    // In these cases 0x8000 turns dtString into dtWideString and dtMemo into dtWideMemo; with 0
    // the type stays as it is.
    uint16_t Sub;
    uint16_t Expected;
  } cases[] = {
      {dtString, 0x8000, dtWideString}, {dtMemo, 0x8000, dtWideMemo}, {dtString, 0, dtString},
      {dtMemo, 0, dtMemo},              {dtInt32, 0, dtInt32},        {dtWideString, 0x8000, dtWideString},
  };
  TTDS7Loader loader;
  for (const auto& c : cases) {
    TSqlFieldDesc f(TTDS7RecordSet::ClassInfo());
    f.FName = String(u"c");  // (a temporary: GCC 12 misreads the literal assignment as overlapping)
    f.FDataType = c.Type;
    f.FSubDataType = c.Sub;
    f.FLength = 20;
    // The column is made through the loader's own column class, which is what makes the cast to
    // TMSLoaderColumn below valid.
    std::unique_ptr<TCRLoaderColumn> column(loader.GetColumnClass()->Create());
    loader.FillColumn(column.get(), &f);
    EXPECT_EQ(column->FDataType, c.Expected) << c.Type << " " << c.Sub;
    EXPECT_EQ(static_cast<TMSLoaderColumn*>(column.get())->FIsWide, c.Sub == 0x8000);
  }
}

TEST(ZudLoader, IdentityReadOnlyAndTimestampFields) {
  TSqlFieldDesc plain(TTDS7RecordSet::ClassInfo());
  TSqlFieldDesc identity(TTDS7RecordSet::ClassInfo());
  identity.FIsAutoIncrement = true;
  // The field is read-only as well, but that alone does not skip it while FSkipReadOnlyFieldDescs
  // is off; the auto-increment flag does.
  identity.FReadOnly = true;
  TSqlFieldDesc readOnly(TTDS7RecordSet::ClassInfo());
  readOnly.FReadOnly = true;
  TSqlFieldDesc stamp(TTDS7RecordSet::ClassInfo());
  stamp.FIsTimestamp = true;
  stamp.FReadOnly = true;
  TTDS7Loader loader;
  // The default matters for the checks that follow: with it off, a plain read-only field still
  // goes into the INSERT.
  EXPECT_FALSE(loader.FSkipReadOnlyFieldDescs);
  EXPECT_FALSE(loader.IsFieldSkipped(&plain));
  EXPECT_TRUE(loader.IsFieldSkipped(&identity));
  EXPECT_FALSE(loader.IsFieldSkipped(&readOnly));
  EXPECT_TRUE(loader.IsFieldSkipped(&stamp));
  loader.SetProp(prMSKeepIdentity, true);
  // Keeping identity lets the field through although it is read-only, while the timestamp field
  // stays out whatever this setting says.
  EXPECT_FALSE(loader.IsFieldSkipped(&identity));
  EXPECT_TRUE(loader.IsFieldSkipped(&stamp));  // never sent
  loader.FSkipReadOnlyFieldDescs = true;
  EXPECT_TRUE(loader.IsFieldSkipped(&readOnly));
}

TEST(ZudLoader, Settings) {
  TTDS7Loader loader;
  const struct {
    int32_t Id;
    Variant Value;
  } cases[] = {
      {prMSKeepIdentity, true}, {prMSKeepNulls, true},         {prMSRowsPerBatch, 500},
      {prMSKilobytesPerBatch, 64}, {prMSLockTable, true},      {prMSCheckConstraints, true},
      {prMSFireTrigger, true},  {prQuoteNames, true},          {prUseBlankValues, false},
  };
  // Each setting must be accepted, be readable again and come back equal; the values are compared
  // in their printed form.
  for (const auto& c : cases) {
    EXPECT_TRUE(loader.SetProp(c.Id, c.Value));
    Variant v;
    EXPECT_TRUE(loader.GetProp(c.Id, v));
    EXPECT_EQ(test::Show(v, false), test::Show(c.Value, false)) << c.Id;
  }
  // The property also reaches the member itself, not just the value that GetProp returns.
  EXPECT_TRUE(loader.FKeepIdentity);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the message begins with "1073 (".
  EXPECT_EQ(test::Message([&] { loader.SetProp(1073, true); }).rfind("1073 (", 0), 0u);  // an unknown id
}

TEST(ZudLoader, RefusalsBeforeAnythingIsSent) {
  TTDS7Loader loader;
  loader.SetTableName(u"t");
  // The table name is already set, so the missing connection is the reason for this refusal.
  EXPECT_EQ(test::Message([&] { loader.Prepare(); }), "Connection is not defined");
  TMSSQLConnection c;  // provider prAuto, not connected
  loader.SetConnection(&c);
  EXPECT_EQ(test::Message([&] { loader.Prepare(); }), "Only Direct supported");
  EXPECT_FALSE(loader.IsPutColumnDataAllowed());
  // One column makes index 0 valid, so the next put gets past the column check and is refused for
  // the loader's state.
  loader.Columns().Add(loader.GetColumnClass()->Create());
  EXPECT_EQ(test::Message([&] { loader.PutColumnData(0, 1, 1); }),
            "The PutColumnData method must be called from the OnPutData event only");
  // With a single column, index 1 is out of range. The load is no more prepared than before, yet
  // the message differs, so the column is checked before the state.
  EXPECT_EQ(test::Message([&] { loader.PutColumnData(1, 1, 1); }), "Invalid column number");
  // A name of blanks counts as no name. The provider must be direct for Prepare to get as far as
  // this check.
  loader.SetTableName(u"  ");
  c.SetProp(prMSProvider, int32_t(prDirect));
  EXPECT_EQ(test::Message([&] { loader.Prepare(); }), "TableName must be defined");
  loader.Finish();  // nothing prepared: nothing to do
}

}  // namespace
}  // namespace jvo
