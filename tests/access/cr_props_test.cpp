// Property ids across the five families: what is accepted, what is
// rejected (an assertion naming the id), and the side effects.
#include <memory>

#include <gtest/gtest.h>

#include "access/sqlite_fixture.h"

namespace jvo::test {
namespace {

// Says which of SetProp and GetProp must accept an id; the other call must raise an assertion.
enum Access { Both, SetOnly, GetOnly, Neither };

// Value is passed to SetProp in all modes, so for GetOnly and Neither it is the value that must be
// refused.
struct PropCase {
  int32_t Id;
  Variant Value;
  Access Mode;
};

// Runs the cases in order on one object, setting before getting. Accepting means returning true;
// the value read back is not compared. The object keeps what the table stored, and the checks
// after a table rely on it.
template <class T>
void CheckAccess(T& object, const std::vector<PropCase>& cases) {
  for (const PropCase& c : cases) {
    SCOPED_TRACE(c.Id);
    Variant out;
    if (c.Mode == Both || c.Mode == SetOnly) EXPECT_TRUE(object.SetProp(c.Id, c.Value));
    else EXPECT_THROW(object.SetProp(c.Id, c.Value), EAssertionFailed);
    if (c.Mode == Both || c.Mode == GetOnly) EXPECT_TRUE(object.GetProp(c.Id, out));
    else EXPECT_THROW(object.GetProp(c.Id, out), EAssertionFailed);
  }
}

TEST(Props, RejectionNamesTheId) {
  TSqliteTransaction t;
  Variant v;
  try {
    t.GetProp(prDatabase, v);
    FAIL();
  } catch (const EAssertionFailed& e) {
    // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
    // message must open with the id, 24 for prDatabase, followed by the source path.
    EXPECT_EQ(e.Message().rfind(u"24 (Common\\Source\\CRAccess", 0), 0u) << StringToUtf8(e.Message());
  }
}

TEST(Props, ConnectionTable) {
  TSqliteConnection c;
  CheckAccess(c, {{prUsername, Variant(u"u"), Both},
                  {prConvertEOL, true, SetOnly},
                  {prMaxStringSize, int32_t(1), GetOnly},
                  {prDatabase, Variant(u"db"), SetOnly},
                  {prPort, int32_t(1433), SetOnly},
                  {prAutoCommit, true, Both},
                  {prDisconnectedMode, true, SetOnly},
                  {prIsolationLevel, int32_t(ilSnapshot), Both},
                  {prEnableBCD, true, SetOnly},
                  {prDefaultSortType, int32_t(stBinary), SetOnly},
                  {prLastInsertId, int32_t(0), GetOnly},
                  {prSSLEnabled, true, Both},
                  {prScanParams, true, Neither}});
  Variant v;
  c.GetProp(prMaxStringSize, v);
  // The table could not set this one, so it still has its initial 0.
  EXPECT_EQ(v.AsInteger(), 0);
  // Properties that can be set but not read are checked through their fields.
  EXPECT_TRUE(c.FConvertEOL);
  EXPECT_EQ(c.FDefaultSortType, stBinary);
  EXPECT_THROW(c.SetProp(prAutoCommit, Variant(u"maybe")), Exception);  // no conversion: nothing stored
  // Still true from the table above: the failed conversion did not overwrite it.
  EXPECT_TRUE(c.FAutoCommit);
}

TEST(Props, IsolationLevelGoesThroughTheVirtualSetter) {
  struct TConn : TSqliteConnection {
    int Calls = 0;
    // Counts the calls and passes the value on, so the test sees both that SetProp uses the
    // overridable method and that the field is still set. Writing the field directly in SetProp
    // would bypass such an override.
    void SetIsolationLevel(TCRIsolationLevel value) override {
      ++Calls;
      TSqliteConnection::SetIsolationLevel(value);
    }
  } c;
  c.SetProp(prIsolationLevel, int32_t(ilRepeatableRead));
  EXPECT_EQ(c.Calls, 1);
  EXPECT_EQ(c.FIsolationLevel, ilRepeatableRead);
}

TEST(Props, CommandTable) {
  TSqliteCommand cmd;
  CheckAccess(cmd, {{prAutoCommit, true, SetOnly},
                    {prScanParams, true, Both},
                    {prDisableParamScan, false, Both},
                    {prQuoteNames, true, Both},
                    {prEnableFMTBCD, true, SetOnly},
                    {prCanReadParams, false, Both},
                    {prIsStoredProc, true, SetOnly},
                    {prIsSelectParams, true, GetOnly},
                    {prUseDescribeParams, true, GetOnly},
                    {prParamsProcessed, int32_t(9), Both},
                    {prCommandTimeout, int32_t(30), Both},
                    {prNonBlocking, true, Both},
                    {prBatchIters, int32_t(3), SetOnly},
                    {prBatchOffset, int32_t(2), SetOnly},
                    {prFetchRows, int32_t(1), Neither}});
  Variant v;
  cmd.GetProp(prCanReadParams, v);
  // The table has just set this to false, yet it reads as true. SetProp accepting a value does not
  // mean that GetProp will return it.
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_EQ(cmd.FBatchIters, 3);
}

TEST(Props, RecordSetTable) {
  TSqliteRecordSet rs;
  CheckAccess(rs, {{prUniDirectional, false, SetOnly},
                   {prFetchRows, int32_t(10), SetOnly},
                   {prFetchAll, true, Both},
                   {prLongStrings, true, SetOnly},
                   {prFlatBuffers, true, SetOnly},
                   {prReadOnly, true, Both},
                   {prLockFetchAll, false, SetOnly},
                   {prExtendedFieldsInfo, true, Both},
                   {prDefaultValues, true, Both},
                   {prFieldOrigins, int32_t(foTableAndField), Both},
                   {prRecordSetIgnored41, true, SetOnly},
                   {prFullRefresh, true, Both},
                   {prSetFieldsReadOnly, true, Both},
                   {prKeyFields, Variant(u"a"), Both},
                   {prUpdatingTable, Variant(u""), SetOnly},
                   {prAutoCommit, true, Neither}});
  Variant v;
  // UniDirectional forces FetchAll off; FetchAll then stays off.
  rs.SetProp(prFetchAll, true);
  // The order matters: FetchAll is switched on first, so that the false read next can come only
  // from this call.
  rs.SetProp(prUniDirectional, true);
  rs.GetProp(prFetchAll, v);
  EXPECT_FALSE(v.AsBoolean());
  // The call returns true although the value is dropped while the record set is unidirectional, so
  // the result does not tell whether the value was stored.
  EXPECT_TRUE(rs.SetProp(prFetchAll, true));
  rs.GetProp(prFetchAll, v);
  EXPECT_FALSE(v.AsBoolean());
  rs.SetProp(prUniDirectional, false);  // leaves FetchAll as it was
  rs.GetProp(prFetchAll, v);
  EXPECT_FALSE(v.AsBoolean());
  rs.SetProp(prLockFetchAll, true);
  EXPECT_TRUE(rs.SetProp(prFetchAll, true));  // ignored while locked
  rs.GetProp(prFetchAll, v);
  EXPECT_FALSE(v.AsBoolean());
  // The same FetchRows keeps the fetch buffer; another frees it.
  rs.FFetchBuffer = std::malloc(16);
  rs.FFetchBufferSize = 16;
  // The table at the top left FetchRows at 10, so 10 is no change and 11 below is one. A change
  // must release the buffer, because the new row count may need another size.
  rs.SetProp(prFetchRows, int32_t(10));
  EXPECT_NE(rs.FFetchBuffer, nullptr);
  rs.SetProp(prFetchRows, int32_t(11));
  EXPECT_EQ(rs.FFetchBuffer, nullptr);
}

TEST(Props, TransactionTable) {
  TSqliteTransaction t;
  // A transaction takes just the two properties of its own here; the database name and auto-commit
  // are refused for both setting and reading.
  CheckAccess(t, {{prIsolationLevel, int32_t(ilIsolated), Both},
                  {prTransactionReadOnly, true, Both},
                  {prDatabase, Variant(u"x"), Neither},
                  {prAutoCommit, true, Neither}});
  // The fields are read directly to show that the table's values were stored, not merely accepted.
  EXPECT_EQ(t.FIsolationLevel, ilIsolated);
  EXPECT_TRUE(t.FReadOnly);
}

}  // namespace
}  // namespace jvo::test
