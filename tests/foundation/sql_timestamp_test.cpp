#include "foundation/sql_timestamp.h"

#include <gtest/gtest.h>

#include "rtl/datetime.h"

namespace jvo {
namespace {

TSQLTimeStamp TS(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0, uint32_t f = 0) {
  return TSQLTimeStamp{y, mo, d, h, mi, s, f};
}

TSQLTimeStampOffset TSO(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, int16_t tzh, int16_t tzm) {
  return TSQLTimeStampOffset{y, mo, d, h, mi, 0, 0, tzh, tzm};
}

TEST(SQLTimeStamp, CompareFieldOrder) {
  struct Case {
    TSQLTimeStamp a, b;
    int r;
  } cases[] = {
      {TS(2021, 3, 1, 10, 0), TS(2021, 2, 28, 23, 59), 1},
      {TS(2021, 3, 1, 0, 0, 0, 5), TS(2021, 3, 1, 0, 0, 0, 7), -1},
      {TS(2021, 3, 1, 1, 2, 3, 4), TS(2021, 3, 1, 1, 2, 3, 4), 0},
      {TS(2020, 12, 31), TS(2021, 1, 1), -1},
      {TS(2021, 1, 1, 0, 0, 59), TS(2021, 1, 1, 0, 1, 0), -1},
      // Fractions as full unsigned values: a 32-bit difference would wrap here.
      {TS(2021, 1, 1, 0, 0, 0, 0), TS(2021, 1, 1, 0, 0, 0, 0xFFFFFFFF), -1},
      {TS(2021, 1, 1, 0, 0, 0, 0x80000001), TS(2021, 1, 1, 0, 0, 0, 1), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareSQLTimeStamps(c.a, c.b), c.r);
    EXPECT_EQ(CompareSQLTimeStamps(c.b, c.a), -c.r);
  }
}

TEST(SQLTimeStamp, OffsetToUTC) {
  struct Case {
    TSQLTimeStampOffset in;
    TSQLTimeStamp out;
  } cases[] = {
      {TSO(2021, 1, 1, 1, 30, 2, 0), TS(2020, 12, 31, 23, 30)},
      {TSO(2021, 12, 31, 22, 0, -3, 30), TS(2022, 1, 1, 1, 30)},
      {TSO(2021, 6, 15, 12, 0, 0, 0), TS(2021, 6, 15, 12, 0)},
      {TSO(2021, 6, 15, 12, 0, 0, 30), TS(2021, 6, 15, 12, 30)},    // zero hour: minutes count as negative
      {TSO(2021, 6, 15, 12, 0, 5, 45), TS(2021, 6, 15, 6, 15)},
      {TSO(2020, 2, 29, 23, 0, -14, 0), TS(2020, 3, 1, 13, 0)},
      {TSO(2021, 3, 1, 0, 30, 1, 0), TS(2021, 2, 28, 23, 30)},
  };
  for (const auto& c : cases) {
    const TSQLTimeStamp r = SQLTimeStampOffsetToUTC(c.in);
    EXPECT_EQ(CompareSQLTimeStamps(r, c.out), 0)
        << r.Year << "-" << r.Month << "-" << r.Day << " " << r.Hour << ":" << r.Minute;
  }
  // Seconds and fractions ride along unchanged.
  TSQLTimeStampOffset withFraction = TSO(2021, 1, 1, 0, 0, 1, 0);
  withFraction.Second = 7;
  withFraction.Fractions = 123;
  const TSQLTimeStamp r = SQLTimeStampOffsetToUTC(withFraction);
  EXPECT_EQ(r.Second, 7);
  EXPECT_EQ(r.Fractions, 123u);
  EXPECT_EQ(r.Day, 31);

  // Damaged input: an offset far beyond any zone still yields a valid time.
  const TSQLTimeStamp far = SQLTimeStampOffsetToUTC(TSO(2021, 1, 10, 0, 0, 100, 0));
  EXPECT_EQ(far.Day, 5);
  EXPECT_EQ(far.Hour, 20);

  EXPECT_THROW(SQLTimeStampOffsetToUTC(TSO(2021, 2, 30, 0, 0, 1, 0)), EConvertError);
  EXPECT_THROW(SQLTimeStampOffsetToUTC(TSO(9999, 12, 31, 23, 0, -2, 0)), EConvertError);
  // Without an offset the fields are not checked.
  EXPECT_NO_THROW(SQLTimeStampOffsetToUTC(TSO(2021, 2, 30, 0, 0, 0, 0)));
}

TEST(SQLTimeStamp, CompareOffsetsInUTC) {
  EXPECT_EQ(CompareSQLTimeStampOffsets(TSO(2021, 1, 1, 10, 0, 1, 0), TSO(2021, 1, 1, 9, 0, 0, 0)), 0);
  EXPECT_GT(CompareSQLTimeStampOffsets(TSO(2021, 1, 1, 10, 0, 0, 0), TSO(2021, 1, 1, 10, 0, 1, 0)), 0);
  EXPECT_EQ(CompareSQLTimeStampOffsets(TSO(2021, 1, 1, 10, 5, 0, 0), TSO(2021, 1, 1, 10, 0, 0, 0)), 5);
  EXPECT_EQ(CompareSQLTimeStampOffsets(TSO(2020, 1, 1, 0, 0, 0, 0), TSO(2021, 1, 1, 0, 0, 0, 0)), -1);
  TSQLTimeStampOffset a = TSO(2021, 1, 1, 0, 0, 0, 0), b = a;
  a.Fractions = 0;
  b.Fractions = 0xFFFFFFFF;
  EXPECT_EQ(CompareSQLTimeStampOffsets(a, b), -1);
  EXPECT_THROW(CompareSQLTimeStampOffsets(TSO(2021, 13, 1, 0, 0, 1, 0), a), EConvertError);
}

TEST(SQLTimeStamp, FormatPatterns) {
  const TFormatSettings& fs = DefaultFormatSettings();
  struct Case {
    const char16_t* fmt;
    TSQLTimeStamp ts;
    const char16_t* out;
  } cases[] = {
      {u"C", TS(2021, 3, 1), u"2021-03-01"},
      {u"", TS(2021, 3, 1, 10, 5, 7), u"2021-03-01 10:05:07"},
      {u"c", TS(2021, 3, 1, 0, 0, 0, 1), u"2021-03-01 00:00:00"},
      {u"h:nn AM/PM", TS(2021, 3, 1, 0, 0), u"12:00 AM"},
      {u"hh:mm a/p", TS(2021, 3, 1, 13, 0), u"01:00 p"},
      {u"hh:mm am/pm", TS(2021, 3, 1, 12, 7), u"12:07 pm"},
      {u"h ampm", TS(2021, 3, 1, 15, 0), u"3 PM"},
      {u"ampm hh", TS(2021, 3, 1, 15, 0), u"PM 03"},
      {u"hh 'am/pm' nn", TS(2021, 3, 1, 15, 4), u"15 am/pm 04"},  // a quoted marker sets nothing
      // Fractions are nanoseconds: a z run takes the first digits of nine.
      {u"zzz", TS(2021, 3, 1, 0, 0, 0, 5000000), u"005"},
      {u"zzz", TS(2021, 3, 1, 0, 0, 0, 999999), u"000"},  // cut, not rounded
      {u"z", TS(2021, 3, 1, 0, 0, 0, 123000000), u"1"},
      {u"zzzzzzz", TS(2021, 3, 1, 0, 0, 0, 123456700), u"1234567"},
      {u"zzzzzzzzz", TS(2021, 3, 1, 0, 0, 0, 500), u"0000005"},  // counted up to 7
      {u"yy", TS(2005, 1, 1), u"05"},
      {u"yyyy", TS(5, 1, 1), u"0005"},
      {u"yyyyy", TS(2021, 1, 1), u"2021"},
      {u"d/m/y", TS(2021, 3, 1), u"1-3-21"},
      {u"ddd dddd mmm mmmm", TS(2021, 3, 1), u"Mon Monday Mar March"},
      {u"aaa aaaa", TS(2021, 3, 7), u"Sun Sunday"},
      {u"ddddd", TS(2021, 3, 1), u"2021-03-01"},
      {u"dddddd", TS(2021, 3, 1), u"Monday, March 1, 2021"},
      {u"t|tt", TS(2021, 3, 1, 9, 5, 7), u"09:05|09:05:07"},
      {u"h:m:s", TS(2021, 3, 1, 9, 5, 7), u"9:5:7"},
      {u"\"y\"'m'yy", TS(2021, 3, 1), u"ym21"},
      {u"'unclosed y", TS(2021, 3, 1), u"unclosed y"},
      {u"hh:ss:mm", TS(2021, 3, 1, 9, 5, 7), u"09:07:03"},  // s is the last letter before m: month
      {u"e g", TS(2021, 3, 1), u"2021 "},                    // no eras: plain year, no name
      {u"x\U0001F600m", TS(2021, 3, 1), u"x\U0001F6003"},
      {u"dddd", TS(0, 0, 0), u""},                           // no valid date: no day name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSQLTimeStamp(c.fmt, c.ts, fs), c.out) << StringToUtf8(c.fmt);
  }
}

TEST(SQLTimeStamp, FormatSettingsErasAndNesting) {
  TFormatSettings fs = DefaultFormatSettings();
  fs.DateSeparator = 0;  // the zero character writes nothing
  fs.TimeSeparator = u'.';
  EXPECT_EQ(FormatSQLTimeStamp(u"yyyy/mm/dd hh:nn", TS(2021, 3, 1, 9, 5), fs), u"20210301 09.05");

  // A named format that names itself stops after two levels.
  fs = DefaultFormatSettings();
  fs.ShortDateFormat = u"C";
  fs.LongTimeFormat = u"hh";
  // Level 1 "C" -> level 2 "C" (its date and time formats would be level 3:
  // nothing, so it writes only the blank) -> blank and level 2 "hh".
  EXPECT_EQ(FormatSQLTimeStamp(u"C", TS(2021, 3, 1, 9, 0), fs), u"  09");
  EXPECT_EQ(FormatSQLTimeStamp(u"C", TS(2021, 3, 1), fs), u"");

  // Eras: the last entry that started on or before the date; the first entry means none.
  fs = DefaultFormatSettings();
  fs.EraInfo = {{u"Old", 0, EncodeDate(1, 1, 1)}, {u"Heisei", 1988, EncodeDate(1989, 1, 8)}, {u"Reiwa", 2018, EncodeDate(2019, 5, 1)}};
  EXPECT_EQ(FormatSQLTimeStamp(u"g e ee eee", TS(2021, 3, 1), fs), u"Reiwa 3 03 003");
  EXPECT_EQ(FormatSQLTimeStamp(u"gg ee", TS(2019, 4, 30), fs), u"Heisei 31");
  EXPECT_EQ(FormatSQLTimeStamp(u"g|e", TS(1980, 1, 1), fs), u"|1980");
  EXPECT_EQ(FormatSQLTimeStamp(u"e", TS(2120, 1, 1), fs), u"2");  // 102 cut to its last digit
}

}  // namespace
}  // namespace jvo
