// Cursors and commands without a server: parameter markers, the mapping
// between framework types and data types, column lengths and precisions,
// and the parameter list that setParameter builds and GetParamValue reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "access/cr_command.h"
#include "dbx/sqlserver_command.h"
#include "memdata/field_desc.h"
#include "rtl/bcd.h"
#include "support/marker_texts.h"

namespace jvo {
namespace {

TEST(DbxCursor, QuestionMarksBecomeNumberedParametersOutsideStringsAndComments) {
  EXPECT_EQ(ConvertParamMarkers(u"select ? from t where a = '?' and b = ? -- ?"),
            u"select :1 from t where a = '?' and b = :2 -- ?");
  EXPECT_EQ(ConvertParamMarkers(u"select [a?], \"b?\" /* ? */ from t"), u"select [a?], \"b?\" /* ? */ from t");
  EXPECT_EQ(ConvertParamMarkers(u"select 'it''s ?', ?"), u"select 'it''s ?', :1");
  EXPECT_EQ(ConvertParamMarkers(u"select 1"), u"select 1");
  // Block comments nest; an unclosed one runs to the end.
  EXPECT_EQ(ConvertParamMarkers(u"/* a /* b */ ? */ select ?"), u"/* a /* b */ ? */ select :1");
  EXPECT_EQ(ConvertParamMarkers(u"/* /*/ */ ? */ ?"), u"/* /*/ */ ? */ :1");
  EXPECT_EQ(ConvertParamMarkers(u"? /* a /* b */ ?"), u":1 /* a /* b */ ?");
  // A "--" comment ends at CR as at LF.
  EXPECT_EQ(ConvertParamMarkers(u"select ? -- ?\r, ? -- ?\r\n, ?"), u"select :1 -- ?\r, :2 -- ?\r\n, :3");
}

// Over the shared table of marker texts the generic rewrite numbers exactly
// the markers the server sees.
TEST(DbxCursor, MarkersOfTheSharedTextsAreTheServersMarkers) {
  for (const test::TMarkerText& k : test::kMarkerTexts) {
    if (k.Markers < 0) continue;  // a comment left open: the server refuses the text
    SCOPED_TRACE(k.Text);
    const String out = ConvertParamMarkers(Utf8ToString(k.Text));
    int markers = 0;
    for (size_t at = out.find(u':'); at != String::npos; at = out.find(u':', at + 1))
      markers += at + 1 < out.size() && out[at + 1] >= u'1' && out[at + 1] <= u'9';
    EXPECT_EQ(markers, k.Markers) << StringToUtf8(out);
  }
}

TEST(DbxCursor, TypeMappingFollowsTheFrameworkVersion) {
  TSQLServerSQLCursor now(250), old(110);
  struct {
    uint16_t DataType;
    uint16_t Now, NowSub, Old;
  } cases[] = {
      {dtInt8, fldINT8, 0, fldINT16},         {dtUInt8, fldUINT8, 0, fldINT16},
      {dtSingle, fldSINGLE, 0, fldFLOAT},      {dtInt64, fldFMTBCD, 0, fldFMTBCD},
      {dtCurrency, fldFMTBCD, 0, fldFMTBCD},   {dtFMTBCD, fldBCD, 0, fldBCD},
      {dtGUID, fldZSTRING, fldstFIXED, fldZSTRING}, {dtXML, fldBLOB, fldstWIDEMEMO, fldBLOB},
      {dtSQLTimeStamp, fldDATETIME, 0, fldDATETIME},
      {dtSQLTimeStampOffset, fldDATETIMEOFFSET, 0, fldDATETIMEOFFSET},
      {dtWideString, fldWIDESTRING, fldstWIDEMEMO, fldWIDESTRING},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.DataType);
    uint16_t sub = 99;
    EXPECT_EQ(now.FromDataType(k.DataType, sub, 10, 0), k.Now);
    EXPECT_EQ(sub, k.NowSub);
    EXPECT_EQ(old.FromDataType(k.DataType, sub, 10, 0), k.Old);
  }
  uint16_t sub = 0;
  now.FEnableBCD = false;
  EXPECT_EQ(now.FromDataType(dtCurrency, sub, 0, 0), fldFLOAT);
  EXPECT_EQ(sub, fldstMONEY);
  EXPECT_EQ(now.ToDataType(fldFMTBCD, 0), dtBCD);
  now.FEnableBCD = true;
  EXPECT_EQ(now.ToDataType(fldFMTBCD, 0), dtFMTBCD);
  EXPECT_EQ(now.ToDataType(fldBLOB, fldstMEMO), dtMemo);
  EXPECT_EQ(now.ToDataType(fldFLOAT, fldstMONEY), dtCurrency);
  EXPECT_THROW(now.ToDataType(99, 0), EAssertionFailed);
  EXPECT_THROW(now.FromDataType(dtExtended, sub, 0, 0), EAssertionFailed);
}

// The type the row getters ask for each value is remembered per data type;
// a change of an option the type depends on gives the new type at once.
TEST(DbxCursor, ColumnTypeFollowsTheOptionsWhenTheyChange) {
  TSQLServerSQLCursor c(250);
  TFieldDesc big(nullptr), money(nullptr), single(nullptr), guid(nullptr);
  big.FDataType = dtInt64;
  money.FDataType = dtCurrency;
  single.FDataType = dtSingle;
  guid.FDataType = dtGUID;
  auto expect = [&](uint16_t bigType, uint16_t moneyType, uint16_t singleType) {
    for (int pass = 0; pass < 2; ++pass) {  // the first asks FromDataType, the second the cursor's memory
      SCOPED_TRACE(pass);
      EXPECT_EQ(c.ColumnType(&big), bigType);
      EXPECT_EQ(c.ColumnType(&money), moneyType);
      EXPECT_EQ(c.ColumnType(&single), singleType);
      EXPECT_EQ(c.ColumnType(&guid), fldZSTRING);
    }
  };
  c.FEnableBCD = true;
  c.FEnableLargeint = false;
  expect(fldFMTBCD, fldFMTBCD, fldSINGLE);
  c.FEnableLargeint = true;
  expect(fldINT64, fldFMTBCD, fldSINGLE);
  c.FEnableBCD = false;
  expect(fldINT64, fldFLOAT, fldSINGLE);
  c.FIdeVer = 110;
  expect(fldINT64, fldFLOAT, fldFLOAT);
  c.FIdeVer = 250;
  c.FEnableBCD = true;
  expect(fldINT64, fldFMTBCD, fldSINGLE);
  TFieldDesc extended(nullptr);  // no framework type: raises every time, nothing is remembered
  extended.FDataType = dtExtended;
  EXPECT_THROW(c.ColumnType(&extended), EAssertionFailed);
  EXPECT_THROW(c.ColumnType(&extended), EAssertionFailed);
}

TEST(DbxCursor, ColumnLengthsAndPrecisions) {
  TSQLServerSQLCursor c(250);
  TFieldDesc wide(nullptr), memo(nullptr), xml(nullptr), text(nullptr);
  wide.FDataType = dtWideString;
  wide.FLength = 50;
  EXPECT_EQ(c.GetColLength(&wide), 51);
  EXPECT_EQ(c.GetColPrecision(&wide), 50);
  memo.FDataType = dtMemo;
  EXPECT_EQ(c.GetColPrecision(&memo), 65535);
  xml.FDataType = dtXML;
  EXPECT_EQ(c.GetColPrecision(&xml), 0xFFFF);
  xml.FLength = 40000;
  EXPECT_EQ(c.GetColPrecision(&xml), 32767);
  text.FDataType = dtString;
  text.FLength = 40000;
  EXPECT_EQ(c.GetColLength(&text), 32767);
}

class DbxCommand : public ::testing::Test {
 protected:
  DbxCommand() : FConnection(250), FCommand(&FConnection) { FCommand.Init(); }
  TParamDesc* Param(int n) { return FCommand.Params().Items(n - 1); }
  TSQLServerSQLConnection FConnection;
  TSQLServerSQLCommand FCommand;
};

TEST_F(DbxCommand, SetParameterGrowsTheListAndConvertsTheValue) {
  const int32_t v = 42;
  ASSERT_EQ(FCommand.setParameter(3, 0, 1, fldINT32, 0, 0, 0, 4, &v, 0), 0);
  ASSERT_EQ(FCommand.GetParameterCount(), 3);
  EXPECT_EQ(Param(1)->GetDataType(), 0);
  EXPECT_EQ(Param(3)->GetDataType(), dtInt32);
  EXPECT_EQ(Param(3)->GetValue().AsInteger(), 42);
  // A null of framework type 0 keeps the type.
  ASSERT_EQ(FCommand.setParameter(3, 0, 1, 0, 0, 0, 0, 0, nullptr, 1), 0);
  EXPECT_EQ(Param(3)->GetDataType(), dtInt32);
  EXPECT_TRUE(Param(3)->GetNull());
  // An output parameter is described but not converted.
  ASSERT_EQ(FCommand.setParameter(2, 0, 2, fldINT32, 0, 0, 0, 4, &v, 0), 0);
  EXPECT_EQ(Param(2)->GetParamType(), pdOutput);
  EXPECT_TRUE(Param(2)->GetValue().IsEmpty() || Param(2)->GetValue().IsNull());
  int64_t t, st, size, prec, scale;
  int32_t null;
  EXPECT_EQ(FCommand.GetParameterType(3, &t, &st, &size, &prec, &scale, &null), DBXERR_OUTOFRANGE);
  EXPECT_EQ(FCommand.GetParameterType(2, &t, &st, &size, &prec, &scale, &null), 0);
  EXPECT_EQ(t, fldINT32);
}

// 2,000 parameters set in order, from the last down and every third
// first: each ordinal holds its own value, every one below the highest
// has a parameter of this command (unset ones without a type or value),
// and setting one again changes only that one.
TEST_F(DbxCommand, ManyParametersHoldTheirValuesInAnyOrderOfSetting) {
  constexpr int kParams = 2000;
  const auto set = [&](TSQLServerSQLCommand& c, int n) {
    const int32_t v = n * 7;
    ASSERT_EQ(c.setParameter(uint16_t(n), 0, 1, fldINT32, 0, 0, 0, 4, &v, 0), 0) << n;
  };
  const auto check = [&](TSQLServerSQLCommand& c, const std::function<bool(int)>& isSet) {
    ASSERT_EQ(c.GetParameterCount(), kParams);
    TParamDescs& list = c.Params();
    for (int n = 1; n <= kParams; ++n) {
      TParamDesc* p = list.Items(n - 1);
      ASSERT_NE(p, nullptr) << n;
      ASSERT_EQ(p->GetCommand(), c.DataCommand()) << n;
      if (isSet(n)) {
        ASSERT_EQ(p->GetDataType(), dtInt32) << n;
        ASSERT_EQ(p->GetValue().AsInteger(), n * 7) << n;
      } else {
        ASSERT_EQ(p->GetDataType(), 0) << n;
        ASSERT_TRUE(p->GetValue().IsEmpty()) << n;
      }
    }
  };
  for (int n = 1; n <= kParams; ++n) set(FCommand, n);
  check(FCommand, [](int) { return true; });
  const int32_t changed = -5;
  ASSERT_EQ(FCommand.setParameter(1000, 0, 1, fldINT32, 0, 0, 0, 4, &changed, 0), 0);
  EXPECT_EQ(Param(1000)->GetValue().AsInteger(), -5);
  EXPECT_EQ(Param(999)->GetValue().AsInteger(), 999 * 7);
  EXPECT_EQ(Param(1001)->GetValue().AsInteger(), 1001 * 7);

  TSQLServerSQLConnection connection(250);
  TSQLServerSQLCommand down(&connection);
  down.Init();
  for (int n = kParams; n >= 1; --n) set(down, n);
  check(down, [](int) { return true; });

  TSQLServerSQLCommand sparse(&connection);
  sparse.Init();
  for (int n = 3; n <= kParams; n += 3) set(sparse, n);
  set(sparse, kParams);
  check(sparse, [](int n) { return n % 3 == 0 || n == kParams; });
}

TEST_F(DbxCommand, DecimalsGoAsDecimalsOfTheirPrecisionAndScale) {
  // A decimal is declared of its described precision and scale (the
  // value's own where none was described), widened to hold the value whole,
  // never as money or an integer (the server would compute 5 / 2 as 2).
  struct {
    const char16_t* Text;
    int Precision, Scale;  // described
    int Size, Scaled;      // declared
    const char16_t* Value;
  } cases[] = {
      {u"12345678.12", 10, 2, 10, 2, u"12345678.12"},
      {u"1234567890123.1234", 15, 4, 17, 4, u"1234567890123.1234"},  // 17 digits: widened
      {u"123456.123456", 12, 6, 12, 6, u"123456.123456"},
      {u"5", 0, 0, 1, 0, u"5"},
      {u"5", 10, 2, 10, 2, u"5.00"},
      {u"-1234.567", 3, 1, 7, 3, u"-1234.567"},
      {u"0.5", 0, 0, 1, 1, u"0.5"},
      {u"9999999999999999999", 19, 0, 19, 0, u"9999999999999999999"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.Text));
    const TBcd b = StrToBcd(k.Text);
    ASSERT_EQ(FCommand.setParameter(1, 0, 1, fldFMTBCD, 0, k.Precision, k.Scale, 34, &b, 0), 0);
    EXPECT_EQ(Param(1)->GetDataType(), dtFMTBCD);
    EXPECT_EQ(Param(1)->GetSize(), k.Size);
    EXPECT_EQ(Param(1)->GetScale(), k.Scaled);
    EXPECT_EQ(BcdToStr(Param(1)->GetValue().AsBcd()), k.Value);
  }
  // A record of precision 0 (whatever its digit bytes hold) is zero, never
  // a null: only a null value sets one.
  TBcd empty{};
  empty.Fraction[0] = 0x99;
  ASSERT_EQ(FCommand.setParameter(1, 0, 1, fldFMTBCD, 0, 0, 0, 34, &empty, 0), 0);
  EXPECT_FALSE(Param(1)->GetNull());
  EXPECT_EQ(BcdToStr(Param(1)->GetValue().AsBcd()), u"0");
}

TEST_F(DbxCommand, TextOutputParametersHold8000AndBuffersAreNeverOverrun) {
  const char16_t text[] = u"ab";
  ASSERT_EQ(FCommand.setParameter(1, 0, 3, fldWIDESTRING, 0, 0, 0, 6, text, 0), 0);
  EXPECT_EQ(Param(1)->GetSize(), 8000);
  const int32_t v = 7;
  ASSERT_EQ(FCommand.setParameter(2, 0, 1, fldINT32, 0, 0, 0, 4, &v, 0), 0);
  uint8_t small[2] = {0xAA, 0xAA};
  int32_t null = 0;
  EXPECT_EQ(FCommand.getParameter(2, 0, small, 2, &null, 0), DBXERR_BUFFERTOOSMALL);
  EXPECT_EQ(small[0], 0xAA);
  // Text: at most the buffer's bytes, the terminator included.
  char16_t out[3] = {u'x', u'x', u'x'};
  EXPECT_EQ(FCommand.getParameter(1, 0, out, 4, &null, dtWideString), 0);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], u'x');
  EXPECT_EQ(FCommand.getParameter(5, 0, out, 4, &null, 0), DBXERR_OUTOFRANGE);
}

}  // namespace
}  // namespace jvo
