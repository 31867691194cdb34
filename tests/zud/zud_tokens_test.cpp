// The token stream: column descriptions and rows of every type read through
// the packet reader (split at every byte), the DONE family, messages,
// environment changes, the login acknowledgement, output parameters, the
// published example responses, and malformed streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "rtl/format.h"
#include "zud/zud_datetime.h"
#include "zud/zud_fixture.h"
#include "zud/zud_tokens.h"

namespace jvo {
namespace {

using test::FromHex;
using test::Packets;
using test::Split;
using test::TLinkFixture;

// Token streams are written byte by byte, put into server packets and played to a TLinkFixture,
// whose context does the reading. BeginResponse, FetchRow and ProcessTokens step through a
// response, ProcessUntilComplete runs to its end, and the outcome is read from the context, the
// link and the bound events. AtEverySplit repeats a check with the delivery cut at successive
// bytes, so that a token resumed wrongly after a wait shows up. Builder and link have to agree on
// the version, because it decides the width of several fields.
constexpr uint32_t v71 = kTdsVersion71;
constexpr uint32_t v72 = kTdsVersion72;
constexpr uint32_t v73 = kTdsVersion73;
constexpr uint32_t v74 = kTdsVersion74;

// TTokenStream: a token stream under construction.
struct TTokenStream {
  // Set this before the first Column or Done, because both choose their field widths from it as
  // they append; a later change leaves the bytes already written as they are.
  uint32_t Version = v74;
  std::string S;
  TTokenStream& B(uint8_t v) { S += char(v); return *this; }
  // Wider numbers are built from narrower ones, low part first, which gives the little-endian
  // order of the stream whatever the host's own order is: W(0x04D0) appends D0 04.
  TTokenStream& W(uint16_t v) { return B(uint8_t(v)).B(uint8_t(v >> 8)); }
  TTokenStream& L(uint32_t v) { return W(uint16_t(v)).W(uint16_t(v >> 16)); }
  TTokenStream& Q(uint64_t v) { return L(uint32_t(v)).L(uint32_t(v >> 32)); }
  TTokenStream& H(const std::string& hex) { S += FromHex(hex); return *this; }
  TTokenStream& Text(const std::u16string& s) {
    for (char16_t c : s) W(c);
    return *this;
  }
  // The length counts UTF-16 units, not bytes, and has to fit the prefix: BVar(u"srv") writes 03
  // and then six bytes. USVar differs by its two-byte prefix.
  TTokenStream& BVar(const std::u16string& s) { return B(uint8_t(s.size())).Text(s); }
  TTokenStream& USVar(const std::u16string& s) { return W(uint16_t(s.size())).Text(s); }
  // Column: UserType (by version), flags, then the type information.
  TTokenStream& Column(const std::string& typeInfoHex, const std::u16string& name, uint32_t userType = 0) {
    // The user type takes four bytes from 7.2 on and two before, so a stream built for the wrong
    // version shifts everything after it by two bytes.
    if (Version >= v72) L(userType); else W(uint16_t(userType));
    W(0x0009).H(typeInfoHex);
    return BVar(name);
  }
  TTokenStream& Done(uint8_t token, uint16_t status, uint16_t command, uint64_t count) {
    B(token).W(status).W(command);
    // The row count takes eight bytes from 7.2 on and four before, where a larger count would lose
    // its upper half.
    return Version >= v72 ? Q(count) : L(uint32_t(count));
  }
};

std::string Show(const Variant& v) { return test::Show(v, false); }

std::string ShowValue(const TTDSFieldInfo& f, const TTDSColumnValue& v) {
  // NULL is settled before the type is looked at, since a NULL value has no bytes to decode.
  if (v.IsNull) return "NULL";
  if (f.Desc->HasTextPointer && f.Desc->HasCollation)  // text goes into blobs, not parameters
    return Show(CharDataToVariant(*f.Desc, f.Collation, v.Data.data(), v.Data.size(), true));
  return Show(OutputValueToVariant(f, v, true));
}

std::string Narrow(const String& s) { return Show(Variant(s)); }

using TRows = std::vector<std::vector<TTDSColumnValue>>;

// TCollectSink: the values a row sink is handed, as column values.
struct TCollectSink final : TTDSRowSink {
  std::vector<TTDSColumnValue> Row;
  void PutValue(size_t column, bool isNull, const uint8_t* data, size_t size) override {
    // Values must come in column order without gaps: the number of values already in Row is the
    // next column expected. Row therefore has to be empty when a row starts, which FetchAll sees
    // to.
    EXPECT_EQ(column, Row.size());
    TTDSColumnValue v;
    v.IsNull = isNull;
    if (isNull) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
    } else {
      v.Data.assign(data, data + size);
    }
    Row.push_back(std::move(v));
  }
};

// FetchAll: every row of every result of the response, read into column
// values or, with viaSink, handed to a row sink.
TRows FetchAll(TTDSCommandContext& c, bool viaSink = false) {
  TRows rows;
  std::vector<TTDSColumnValue> v;
  TCollectSink sink;
  for (;;) {
    if (viaSink) {
      while (c.FetchRow(sink)) {
        rows.push_back(std::move(sink.Row));
        // A vector that was moved from has no promised content, so it is cleared before the next
        // row counts its columns by the size.
        sink.Row.clear();
      }
    } else {
      while (c.FetchRow(v)) rows.push_back(v);
    }
    // FetchRow returning false ends one result, not the response. The loop stops when the context
    // reports the end and the reader holds nothing more; otherwise ProcessTokens steps on to the
    // next result and fetching starts again.
    if (c.GetResponseComplete() && !c.GetReader()->HasUnreadData()) break;
    c.ProcessTokens();
  }
  return rows;
}

// AtEverySplit: the payload as server packets, delivered in two pieces cut
// at every byte; check runs on each fixture after BeginResponse and must
// read the whole response.
// A setup, when given, runs before BeginResponse.
void AtEverySplit(const TTokenStream& s, const std::function<void(TLinkFixture&)>& check, int32_t packetSize = 512,
                  bool loginAcknowledged = true, const std::function<void(TLinkFixture&)>& setup = nullptr) {
  const std::string stream = Packets(s.S, packetSize);
  // The packets are cut, headers included, so the pieces also part inside a packet header and not
  // just inside tokens.
  for (size_t k = 0; k < stream.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    TLinkFixture f(Split(stream, {k}));
    // The link gets the version the stream was built for, before BeginResponse reads the first
    // token; otherwise the widths of user types and row counts would not match.
    f.Link->SetTdsVersion(s.Version);
    f.Link->LoginAcknowledged = loginAcknowledged;
    if (setup) setup(f);
    f.Context->BeginResponse();
    check(f);
    EXPECT_TRUE(f.Context->GetResponseComplete());
    EXPECT_FALSE(f.Reader().HasUnreadData());
    // An ASSERT inside check leaves that function alone, so the loop has to look for the failure
    // itself. HasFailure covers the whole test, so after one failing cut the later calls in the
    // same test stop after their first cut too.
    if (::testing::Test::HasFailure()) return;
  }
}

// One column of a type, one row with a value and one with NULL (where the
// type has a NULL form): the type information as read, the value as decoded.
TEST(ZudTokens, EveryTypeThroughColumnDescriptionAndRows) {
  // Worked values: money sends its high half first, so 00 00 00 00 10 27 00 00 is 0x2710 = 10000
  // ten-thousandths, which is 1. For decimal(18,4), 05 is the length, 01 the positive sign and 39
  // 30 00 00 is 12345, which scale 4 turns into 1.2345. The sql_variant of length 6 holds the type
  // byte 38, a zero count of property bytes and the int 2A 00 00 00, which is 42.
  struct Case {
    const char* name;
    uint32_t version;
    std::string typeInfo;  // after UserType and flags, type id first
    // Length prefixes differ by type: none for a fixed type such as 38, one byte for 26, two for
    // A7, four for 62. The (max) types send an eight-byte total, or FE and seven FF when it is
    // unknown, then chunks with four-byte lengths up to a chunk of length 0.
    std::string value;
    std::string nullValue;  // "" when the type has none
    // A nullable type is reported as its fixed counterpart of the same width: 26 with length 4 is
    // read as 38, and 26 with length 8 as 7F.
    uint8_t type;           // TdsFieldType after reading
    // For date and time types the size is the width as text and not the bytes on the wire: date
    // gives 10, as in 2000-01-01, and datetime2(7) gives 27. A (max) column gives 0xFFFF.
    int32_t size, precision, scale;
    // Dates are shown as day numbers where 2 is 1900-01-01. The datetime case has day 0 and 299
    // ticks of 1/300 second, which round to 0.997 s, and 0.997 / 86400 gives the fraction
    // .000011539. For datetimeoffset(0), 20 1C 00 is 7200 seconds, 02:00 in UTC, and the offset 78
    // 00 adds 120 minutes to give 04:00.
    std::string expected;
  } cases[] = {
      {"tinyint", v74, "30", "FF", "", 0x30, 1, 0, 0, "255"},
      {"smallint", v74, "34", "00 80", "", 0x34, 2, 0, 0, "-32768"},
      {"int", v74, "38", "FF FF FF 7F", "", 0x38, 4, 0, 0, "2147483647"},
      {"bigint", v74, "7F", "00 00 00 00 00 00 00 80", "", 0x7F, 8, 0, 0, "-9223372036854775808"},
      {"intn 4", v74, "26 04", "04 00 00 00 80", "00", 0x38, 4, 0, 0, "-2147483648"},
      {"intn 8", v71, "26 08", "08 FF FF FF FF FF FF FF 7F", "00", 0x7F, 8, 0, 0, "9223372036854775807"},
      {"intn 1", v72, "26 01", "01 00", "00", 0x30, 1, 0, 0, "0"},
      {"bit", v74, "32", "01", "", 0x32, 1, 0, 0, "True"},
      {"bitn", v74, "68 01", "01 00", "00", 0x32, 1, 0, 0, "False"},
      {"real", v74, "3B", "00 00 C0 3F", "", 0x3B, 4, 0, 0, "1.5"},
      {"fltn 8", v73, "6D 08", "08 00 00 00 00 00 00 F0 BF", "00", 0x3E, 8, 15, 0, "-1"},
      {"fltn 4", v74, "6D 04", "04 00 00 20 41", "00", 0x3B, 4, 7, 0, "10"},
      {"money high half first", v74, "6E 08", "08 00 00 00 00 10 27 00 00", "00", 0x3C, 8, 19, 4, "1"},
      {"smallmoney", v74, "6E 04", "04 FF FF FF FF", "00", 0x7A, 4, 10, 4, "-0.0001"},
      {"datetime", v74, "6F 08", "08 00 00 00 00 2B 01 00 00", "00", 0x3D, 8, 0, 0, "date:2.000011539"},
      {"smalldatetime", v71, "6F 04", "04 00 00 D0 02", "00", 0x3A, 4, 0, 0, "date:2.500000000"},
      {"decimal(18,4)", v74, "6A 09 12 04", "05 01 39 30 00 00", "00", 0x6A, 9, 18, 4, "1.2345"},
      {"numeric(38,0) negative", v74, "6C 11 26 00",
       "11 00 FF FF FF FF 3F 22 8A 09 7A C4 86 5A A8 4C 3B 4B", "00", 0x6C, 17, 38, 0,
       "-99999999999999999999999999999999999999"},
      {"guid", v74, "24 10", "10 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF", "00", 0x24, 16, 0, 0,
       "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
      {"date", v73, "28", "03 00 00 00", "00", 0x28, 10, 0, 0, "date:-693593.000000000"},
      {"time(7) max", v74, "29 07", "05 FF BF 69 2A C9", "00", 0x29, 16, 0, 7, "date:0.999999988"},
      {"datetime2(7)", v74, "2A 07", "08 00 00 00 00 00 07 24 0B", "00", 0x2A, 27, 0, 7, "ts:2000-01-01 00:00:00.000"},
      {"datetime2(0) max", v73, "2A 00", "06 7F 51 01 DA B9 37", "00", 0x2A, 27, 0, 0, "ts:9999-12-31 23:59:59.000"},
      {"datetimeoffset(0)", v74, "2B 00", "08 20 1C 00 07 24 0B 78 00", "00", 0x2B, 34, 0, 0,
       "tso:2000-01-01 04:00:00.000 +120"},
      {"varchar 1252", v74, "A7 0A 00 09 04 D0 00 34", "03 00 41 E9 42", "FF FF", 0xA7, 10, 0, 0, "AéB"},
      {"varchar 1251", v71, "A7 0A 00 19 04 D0 00 00", "02 00 C0 FF", "FF FF", 0xA7, 10, 0, 0, "Ая"},
      {"varchar 932", v74, "A7 0A 00 11 04 D0 00 00", "02 00 82 A0", "FF FF", 0xA7, 10, 0, 0, "あ"},
      {"varchar utf-8", v74, "A7 0A 00 09 04 D0 04 00", "03 00 E2 82 AC", "FF FF", 0xA7, 10, 0, 0, "€"},
      {"varchar empty", v74, "A7 0A 00 09 04 D0 00 34", "00 00", "FF FF", 0xA7, 10, 0, 0, ""},
      {"nvarchar", v74, "E7 08 00 09 04 D0 00 34", "04 00 41 00 3B 04", "FF FF", 0xE7, 8, 0, 0, "Aл"},
      {"nchar", v72, "EF 04 00 09 04 D0 00 34", "04 00 41 00 20 00", "FF FF", 0xEF, 4, 0, 0, "A "},
      {"varbinary", v74, "A5 04 00", "02 00 01 FF", "FF FF", 0xA5, 4, 0, 0, "bytes:01ff"},
      {"binary", v71, "AD 02 00", "02 00 AB CD", "FF FF", 0xAD, 2, 0, 0, "bytes:abcd"},
      {"nvarchar(max) chunks", v74, "E7 FF FF 09 04 D0 00 34",
       "06 00 00 00 00 00 00 00 02 00 00 00 41 00 04 00 00 00 42 00 43 00 00 00 00 00",
       "FF FF FF FF FF FF FF FF", 0xE7, 0xFFFF, 0, 0, "ABC"},
      {"varbinary(max) unknown length", v72, "A5 FF FF",
       "FE FF FF FF FF FF FF FF 01 00 00 00 07 01 00 00 00 08 00 00 00 00", "FF FF FF FF FF FF FF FF", 0xA5,
       0xFFFF, 0, 0, "bytes:0708"},
      {"text", v71, "23 10 00 00 00 09 04 D0 00 34",
       "10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 01 02 03 04 05 06 07 08 02 00 00 00 68 69", "00",
       0x23, 16, 0, 0, "hi"},
      {"sql_variant int", v74, "62 10 1F 00 00", "06 00 00 00 38 00 2A 00 00 00", "00 00 00 00", 0x62, 0x1F10,
       0, 0, "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTokenStream s;
    s.Version = c.version;
    s.B(0x81).W(1);
    if (c.type == 0x23) {
      // a text column carries its table name
      s.Column(c.typeInfo, u"", 0);
      // Column has already ended with the zero length of the empty name; removing that byte lets
      // the table name go in front of the real column name.
      s.S.pop_back();  // the empty name goes after the table name
      // From 7.2 on a table name starts with the number of its parts; before that it is a single
      // string without a count.
      if (c.version >= v72) s.B(1);
      s.USVar(u"t").BVar(u"c");
    } else {
      s.Column(c.typeInfo, u"c");
    }
    s.B(0xD1).H(c.value);
    if (!c.nullValue.empty()) s.B(0xD1).H(c.nullValue);
    // Status 0x10 marks the count as valid and 0xC1 is the SELECT command. The count follows the
    // rows written above, so RowsAffected can be compared with the number of rows fetched.
    s.Done(0xFD, 0x10, 0xC1, c.nullValue.empty() ? 1 : 2);
    // Both forms of FetchRow read the same stream and must give the same values, one through a
    // column value vector and one through a row sink.
    for (bool viaSink : {false, true}) {
      SCOPED_TRACE(viaSink ? "row sink" : "column values");
      AtEverySplit(s, [&](TLinkFixture& f) {
        const TRows rows = FetchAll(*f.Context, viaSink);
        ASSERT_EQ(f.Context->Columns.size(), 1u);
        const TTDSFieldInfo& col = f.Context->Columns[0];
        EXPECT_EQ(col.TdsFieldType, c.type);
        EXPECT_EQ(col.Size, c.size);
        EXPECT_EQ(col.Precision, c.precision);
        EXPECT_EQ(col.Scale, c.scale);
        EXPECT_EQ(Narrow(col.Name), "c");
        ASSERT_EQ(rows.size(), c.nullValue.empty() ? 1u : 2u);
        EXPECT_EQ(ShowValue(col, rows[0][0]), c.expected);
        if (rows.size() > 1) {
          EXPECT_TRUE(rows[1][0].IsNull);
        }
        EXPECT_EQ(f.Context->RowsAffected, int64_t(rows.size()));
      });
    }
  }
}

// An NBCROW token starts with one bit per column, lowest bit first, and a set bit means NULL with
// no bytes sent for that column. Ten columns need two bytes: 05 has bits 0 and 2 set, and bit 1 of
// the second byte, 02, stands for column 8 + 1 = 9.
TEST(ZudTokens, NbcRowReadsOnlyTheColumnsItsBitmapLeavesOut) {
  TTokenStream s;
  s.B(0x81).W(10);
  for (int i = 0; i < 10; ++i) s.Column("26 04", u"c" + std::u16string(1, char16_t(u'0' + i)));
  s.B(0xD2).H("05 02");  // columns 0, 2 and 9 are null
  for (int i = 0; i < 10; ++i)
    if (i != 0 && i != 2 && i != 9) s.B(4).L(uint32_t(i * 100));
  s.Done(0xFD, 0x10, 0xC1, 1);
  for (bool viaSink : {false, true}) {
    AtEverySplit(s, [viaSink](TLinkFixture& f) {
      const TRows rows = FetchAll(*f.Context, viaSink);
      ASSERT_EQ(rows.size(), 1u);
      for (int i = 0; i < 10; ++i) {
        const bool null = i == 0 || i == 2 || i == 9;
        EXPECT_EQ(rows[0][size_t(i)].IsNull, null) << i;
        if (!null) {
          // A reader that took one bit wrongly would give a neighbour's number here, because the
          // value sent for column i is i * 100.
          EXPECT_EQ(ShowValue(f.Context->Columns[size_t(i)], rows[0][size_t(i)]), std::to_string(i * 100));
        }
      }
    });
  }
}

TEST(ZudTokens, DoneFamilyCountsByVersionAndCommand) {
  struct Case {
    const char* name;
    uint32_t version;
    bool withRows;
    // The case with rows sends one row but a count of 5, which shows that RowsAffected comes from
    // the DONE token and not from the rows read.
    uint16_t status, command;
    // The count field holds 5 in all cases, so -1 shows that the number is ignored when status bit
    // 0x10 is missing.
    int64_t expectedRows;
    // A second DONE without a count follows; the 5 of the first one must survive it.
    bool more;
  } cases[] = {
      {"update 7.4", v74, false, 0x0011, 0xC3, 5, true},
      {"update 7.1 (4-byte count)", v71, false, 0x0010, 0xC3, 5, false},
      {"select with rows", v74, true, 0x0010, 0xC1, 5, false},
      // A SELECT's count without a description: the rows a variable
      // assignment (SELECT @x = 7) assigned.
      {"select without a description gives its count", v74, false, 0x0010, 0xC1, 5, false},
      // No count bit: no count (-1), never 0.
      {"no count bit", v72, false, 0x0000, 0xC3, -1, false},
      {"set statement", v74, false, 0x0000, 0xBE, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTokenStream s;
    s.Version = c.version;
    if (c.withRows) s.B(0x81).W(1).Column("38", u"x").B(0xD1).L(7);
    s.Done(0xFD, c.status, c.command, 5);
    if (c.more) s.Done(0xFD, 0, 0xFD, 0);
    AtEverySplit(s, [&](TLinkFixture& f) {
      FetchAll(*f.Context);
      EXPECT_EQ(f.Context->RowsAffected, c.expectedRows);
      // SelectDone needs both the SELECT command and a valid count, so an UPDATE with a count does
      // not set it.
      EXPECT_EQ(f.Context->SelectDone(), c.command == 0xC1 && (c.status & 0x10) != 0);
    });
  }
}

// Status 0x11 joins the more-results bit 0x01 with the count bit 0x10. FetchRow stops at the end
// of the first result and leaves the second untouched until ProcessTokens is called, which then
// replaces Columns with the new description.
TEST(ZudTokens, ResultsEndAndTheNextOneFollows) {
  TTokenStream s;
  s.B(0x81).W(1).Column("38", u"a").B(0xD1).L(1).B(0xD1).L(2).Done(0xFD, 0x11, 0xC1, 2);
  s.B(0x81).W(1).Column("34", u"b").B(0xD1).W(3).Done(0xFD, 0x10, 0xC1, 1);
  AtEverySplit(s, [](TLinkFixture& f) {
    TTDSCommandContext& c = *f.Context;
    std::vector<TTDSColumnValue> v;
    int n = 0;
    while (c.FetchRow(v)) ++n;
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(c.ResultEnded());
    EXPECT_TRUE(c.MoreResults());
    c.ProcessTokens();
    ASSERT_EQ(c.Columns.size(), 1u);
    EXPECT_EQ(Narrow(c.Columns[0].Name), "b");
    const TRows rest = FetchAll(c);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(ShowValue(c.Columns[0], rest[0][0]), "3");
  });
}

// No FetchRow is called here, so ProcessUntilComplete itself has to read past the three rows. If
// it did not consume them exactly, the DONE token and its count of 3 would not be found.
TEST(ZudTokens, UnfetchedRowsAreReadPastWhenTheLoopMovesOn) {
  TTokenStream s;
  s.B(0x81).W(1).Column("E7 08 00 09 04 D0 00 34", u"a");
  for (int i = 0; i < 3; ++i) s.B(0xD1).W(2).W(u'x');
  s.Done(0xFD, 0x10, 0xC1, 3);
  AtEverySplit(s, [](TLinkFixture& f) {
    f.Context->ProcessUntilComplete();
    EXPECT_EQ(f.Context->RowsAffected, 3);
  });
}

struct TMessageLog {
  std::vector<std::string> infos;
  // One entry for each call of the handler, holding the errors delivered together, so a test can
  // tell two errors in one pass from two passes.
  std::vector<std::vector<TTDSServerMessage>> errorPasses;
  void Info(const TTDSServerMessage& m, TObject*, TTDSConnection*) { infos.push_back(Narrow(m.Message)); }
  void Errors(const std::vector<TTDSServerMessage>& m, TObject*, TTDSCommandContext*) { errorPasses.push_back(m); }
  // The events keep a pointer to this log, so it has to outlive their use. Assigning a fresh
  // TMessageLog to the same variable empties it without moving it.
  void Attach(TTDSConnection& link) {
    link.OnInfoMessage = TTDSInfoMessageEvent::Bind<&TMessageLog::Info>(this);
    link.OnServerMessages = TTDSServerMessagesEvent::Bind<&TMessageLog::Errors>(this);
  }
};

void Message(TTokenStream& s, uint8_t token, int32_t number, uint8_t cls, const std::u16string& text, int32_t line,
             bool wideLine) {
  // The token's length comes before its content, so the body is built on its own first and then
  // measured in bytes.
  TTokenStream body;
  body.L(uint32_t(number)).B(1).B(cls).USVar(text).BVar(u"srv").BVar(u"proc");
  // The line number takes four bytes from 7.2 on and two before; the caller decides, because this
  // body does not know the version of the stream it goes into.
  if (wideLine) body.L(uint32_t(line)); else body.W(uint16_t(line));
  s.B(token).W(uint16_t(body.S.size()));
  s.S += body.S;
}

TEST(ZudTokens, MessagesInfoAtOnceErrorsAfterThePass) {
  for (uint32_t version : {v71, v74}) {
    SCOPED_TRACE(version);
    TTokenStream s;
    s.Version = version;
    const bool wide = version >= v72;
    Message(s, 0xAB, 5701, 10, u"changed", 3, wide);
    Message(s, 0xAA, 208, 16, u"Invalid object", 70000 & (wide ? 0xFFFFF : 0xFFFF), wide);
    Message(s, 0xAA, 102, 15, u"Syntax", 2, wide);
    s.Done(0xFD, 0x02, 0xC1, 0);
    TMessageLog log;
    AtEverySplit(s, [&](TLinkFixture& f) {
      f.Context->ProcessUntilComplete();
      ASSERT_EQ(log.infos.size(), 1u);
      EXPECT_EQ(log.infos[0], "changed");
      // Both errors arrive in one call, after the info message was already delivered through its
      // own event.
      ASSERT_EQ(log.errorPasses.size(), 1u);
      ASSERT_EQ(log.errorPasses[0].size(), 2u);
      const TTDSServerMessage& e = log.errorPasses[0][0];
      EXPECT_EQ(e.Number, 208);
      EXPECT_EQ(e.Class, 16);
      EXPECT_EQ(e.LineNumber, wide ? 70000 : 70000 & 0xFFFF);
      EXPECT_EQ(Narrow(e.Server), "srv");
      EXPECT_EQ(Narrow(e.ProcName), "proc");
    }, 512, true, [&](TLinkFixture& f) {
      // The log is shared by all cuts, so it is emptied before each one; otherwise the counts
      // expected above would grow with every repetition.
      log = TMessageLog();
      log.Attach(*f.Link);
    });
  }
}

// A statement that fails after it described its result set (the error of
// its first row, or of a later one): with StatementResults the result set
// ends with the rows that came and the failure is held for the next step,
// also after the response's last DONE; a DONE with DONE_SRVERROR (the result
// set is to be discarded), an error that ends the session, and a command
// without StatementResults raise it in the pass that read it, as before.
TEST(ZudTokens, AFailureAfterADescriptionIsTheNextStepsWhenStatementsAreResults) {
  // The status bits decide the case together with the class: 0x01 announces more results, 0x02
  // reports an error and 0x100 is the server error bit. So 0x03 is a failed statement with more to
  // follow, 0x02 a failed last one, and 0x103 a failed one whose result set is to be discarded.
  struct Case {
    const char* Name;
    int Rows;           // rows of a before the error
    uint16_t Status;    // the failed statement's DONE
    uint8_t Class;
    bool Statements;    // StatementResults
    bool More;          // the result set c follows
    bool Held;
  };
  const Case cases[] = {
      {"before the first row", 0, 0x03, 16, true, true, true},
      {"after two rows", 2, 0x03, 16, true, true, true},
      {"the last statement", 0, 0x02, 16, true, false, true},
      {"discarded (SRVERROR)", 0, 0x103, 16, true, true, false},
      {"ends the session", 0, 0x103, 20, true, true, false},
      {"statements no results", 1, 0x03, 16, false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TTokenStream s;
    s.B(0x81).W(1).Column("38", u"a");
    for (int i = 0; i < k.Rows; ++i) s.B(0xD1).L(uint32_t(i));
    Message(s, 0xAA, 8115, k.Class, u"Arithmetic overflow", 1, true);
    s.Done(0xFD, k.Status, 0xC1, 0);
    if (k.More) s.B(0x81).W(1).Column("38", u"c").B(0xD1).L(3).Done(0xFD, 0x10, 0xC1, 1);
    TMessageLog log;
    AtEverySplit(s, [&](TLinkFixture& f) {
      TTDSCommandContext& c = *f.Context;
      std::vector<TTDSColumnValue> v;
      int rows = 0;
      while (c.FetchRow(v)) ++rows;
      ASSERT_EQ(c.Columns.size(), 1u);
      // Columns still describes the failed result at this point, because the fetch loop stops at
      // the end of its result and does not run on into c.
      EXPECT_EQ(Narrow(c.Columns[0].Name), "a");
      EXPECT_EQ(c.FailureHeld(), k.Held);
      if (k.Held) {
        // The rows sent before the error are still handed out; with two rows before it, FetchRow
        // succeeds twice and then returns false.
        EXPECT_EQ(rows, k.Rows);
        // Nothing has been reported yet: a caller that looks here learns of the failure from
        // FailureHeld alone.
        EXPECT_TRUE(log.errorPasses.empty());
        EXPECT_TRUE(c.ResultEnded());
        // The next step: the failure first (the log's handler does not
        // raise, so the step reads on), then the rest.
        c.ProcessTokens();
        ASSERT_EQ(log.errorPasses.size(), 1u);
        EXPECT_EQ(log.errorPasses[0][0].Number, 8115);
        EXPECT_FALSE(c.FailureHeld());
      } else {
        // Without holding, the handler has been called by the time fetching ends, so no further
        // step is needed to see the error.
        ASSERT_EQ(log.errorPasses.size(), 1u);
        EXPECT_EQ(log.errorPasses[0][0].Number, 8115);
      }
      const TRows rest = FetchAll(c);
      // The handler does not raise, so the result c can still be read where the case sends it,
      // whether or not the failure was held.
      EXPECT_EQ(rest.size(), k.More ? 1u : 0u);
      // A second check after the rest was read, to show that a held failure is given out once and
      // not again at the end of the response.
      EXPECT_EQ(log.errorPasses.size(), 1u);
      EXPECT_FALSE(c.FailureHeld());
      EXPECT_FALSE(c.ResultEnded());
    }, 512, true, [&](TLinkFixture& f) {
      log = TMessageLog();
      log.Attach(*f.Link);
      // This has to be set before BeginResponse, which may already read the description and the
      // error behind it.
      f.Context->StatementResults = k.Statements;
    });
  }
}

// No event is bound, so the server error becomes an exception. BeginResponse already raises it,
// because there is no result set whose rows would stop the reading before the error.
TEST(ZudTokens, ErrorsWithoutAHandlerAreRaised) {
  TTokenStream s;
  Message(s, 0xAA, 208, 16, u"Invalid object", 1, true);
  s.Done(0xFD, 0x02, 0xC1, 0);
  TLinkFixture f({Packets(s.S, 512)});
  f.Link->LoginAcknowledged = true;
  EXPECT_THROW(f.Context->BeginResponse(), Exception);
}

TEST(ZudTokens, LoginAckVersions) {
  struct Case {
    // Older servers write the version in another byte order, so 0x07010000 and 0x71000001 both
    // become 7.1. Small differences within a version are dropped, as 0x72090002 becomes 7.2, but
    // 0x730B0003 is kept apart from 7.3, and the unknown 0x75000000 is refused.
    uint32_t wire, kept;
  } cases[] = {{0x07000000, 0x70000000}, {0x07010000, v71}, {0x71000001, v71}, {0x72090002, v72},
               {0x730A0003, v73},        {0x730B0003, 0x730B0003}, {0x74000004, v74}};
  for (const Case& c : cases) EXPECT_EQ(MapLoginAckVersion(c.wire), c.kept) << std::hex << c.wire;
  EXPECT_THROW(MapLoginAckVersion(0x75000000), Exception);

  TTokenStream s;
  TTokenStream body;
  // The version goes out high byte first, unlike the other numbers, as 74 00 00 04. The last four
  // bytes are the server's version: major 16, minor 0 and the build 10 3C, also high byte first,
  // 0x103C = 4156.
  body.B(1).B(0x74).B(0).B(0).B(4).BVar(u"Server").B(16).B(0).B(0x10).B(0x3C);
  s.B(0xAD).W(uint16_t(body.S.size()));
  s.S += body.S;
  // This DONE has the eight-byte count of 7.4, although the link starts at 7.1: the
  // acknowledgement in front of it has to switch the link before this token is read.
  s.Done(0xFD, 0, 0, 0);
  s.Version = v71;  // until the acknowledgement
  // The payload fits into one packet, so its size plus the 8-byte header is the length of the
  // stream and k reaches each of its bytes.
  for (size_t k = 0; k < s.S.size() + 8; ++k) {
    TLinkFixture f(Split(Packets(s.S, 512), {k}));
    f.Link->SetTdsVersion(v71);
    struct TInfo {
      std::string text;
      void On(const String& name, const String& version, int32_t, int32_t) { text = Narrow(name) + " " + Narrow(version); }
    } info;
    f.Link->OnServerInfo = TTDSServerInfoEvent::Bind<&TInfo::On>(&info);
    f.Context->ProcessUntilComplete();
    EXPECT_EQ(f.Link->GetTdsVersion(), v74);
    EXPECT_TRUE(f.Link->LoginAcknowledged);
    EXPECT_EQ(info.text, "Server 16.0.4156");
    EXPECT_FALSE(f.Reader().HasUnreadData());
  }
}

void EnvChange(TTokenStream& s, const TTokenStream& body) {
  // The length lets a reader skip a change it does not evaluate, so a wrong length here would
  // misplace the tokens that follow.
  s.B(0xE3).W(uint16_t(body.S.size()));
  s.S += body.S;
}

TEST(ZudTokens, EnvChanges) {
  TTokenStream s;
  EnvChange(s, TTokenStream().B(1).BVar(u"db2").BVar(u"master"));
  EnvChange(s, TTokenStream().B(4).BVar(u"8000").BVar(u"4096"));
  // A packet size that is no number is ignored and raises nothing; the 8000 from the change before
  // it stays in force.
  EnvChange(s, TTokenStream().B(4).BVar(u"abc").BVar(u"8000"));
  // The first 5 is the length of the collation. Its bytes 19 04 give the language 0x0419, Russian,
  // from which code page 1251 follows, as the sort order byte at the end is 0.
  EnvChange(s, TTokenStream().B(7).B(5).H("19 04 D0 00 00").B(0));
  EnvChange(s, TTokenStream().B(8).B(8).Q(0x1122334455667788ull).B(0));
  EnvChange(s, TTokenStream().B(13).BVar(u"partner").B(0));  // not read, skipped by length
  EnvChange(s, TTokenStream().B(18).B(0).B(0));
  s.Done(0xFD, 0, 0, 0);
  AtEverySplit(s, [](TLinkFixture& f) {
    struct TLog {
      std::string db;
      void On(const String& n, const String& o) { db = Narrow(n) + "<" + Narrow(o); }
    } log;
    f.Link->OnDatabaseChange = TTDSEnvChangeEvent::Bind<&TLog::On>(&log);
    f.Context->ProcessUntilComplete();
    EXPECT_EQ(f.Link->GetPacketSize(), 8000);
    EXPECT_EQ(f.Link->ServerCollation.Bytes, (std::array<uint8_t, 5>{0x19, 0x04, 0xD0, 0x00, 0x00}));
    EXPECT_EQ(f.Link->GetCodePage(), 1251);
    EXPECT_EQ(f.Link->TransactionDescriptor, 0x1122334455667788ull);
  });

  // The whole collation stays; the code page follows a SQL sort order.
  TTokenStream t;
  EnvChange(t, TTokenStream().B(7).B(5).H("09 04 D0 00 34").B(0));
  // For the end of a transaction the new value is empty and the old one carries the descriptor, so
  // the link must take the empty new value as 0 and not pick up the old one.
  EnvChange(t, TTokenStream().B(9).B(0).B(8).Q(0x1122334455667788ull));
  t.Done(0xFD, 0, 0, 0);
  TLinkFixture f({Packets(t.S, 512)});
  // A start value other than 0 makes the reset visible.
  f.Link->TransactionDescriptor = 5;
  f.Context->ProcessUntilComplete();
  EXPECT_EQ(f.Link->ServerCollation.Bytes, (std::array<uint8_t, 5>{0x09, 0x04, 0xD0, 0x00, 0x34}));
  EXPECT_EQ(f.Link->GetCodePage(), 1252);
  EXPECT_EQ(f.Link->TransactionDescriptor, 0u);
}

// Two column descriptions are equal only when every attribute is: a field
// made for one is kept for the next result only then.
TEST(ZudTokens, ColumnDescriptionsAreEqualOnlyInEveryAttribute) {
  // The base fills its strings, numbers and collation with values other than the defaults, so that
  // a change to one of them, even to an empty string or 0, is a real difference.
  TTDSFieldInfo base;
  base.TdsFieldType = TDS_BIGVARCHRTYPE;
  base.Desc = &Tds7TypeTable()[TDS_BIGVARCHRTYPE];
  base.Size = 20;
  base.Precision = 10;
  base.Scale = 2;
  base.Collation = TTDSCollation::FromBytes(reinterpret_cast<const uint8_t*>("\x09\x04\xD0\x00\x34"));
  base.Name = u"name";
  base.BaseColumnName = u"base";
  base.Ordinal = 3;
  base.TableNumber = 1;
  base.TableName = u"dbo.t";
  base.UserType = 7;
  base.Flags = 0x0009;
  for (String& s : base.UdtInfo) s = u"udt";
  for (String& s : base.XmlInfo) s = u"xml";
  // Each entry alters a single attribute of a fresh copy. An attribute left out of the comparison
  // then shows up as two descriptions wrongly found equal, and the index printed on failure names
  // the entry. An attribute added to the type needs an entry here as well.
  const std::function<void(TTDSFieldInfo&)> changes[] = {
      [](TTDSFieldInfo& f) { f.TdsFieldType = TDS_BIGCHARTYPE; },
      [](TTDSFieldInfo& f) { f.Desc = &Tds7TypeTable()[TDS_BIGCHARTYPE]; },
      [](TTDSFieldInfo& f) { f.Size = 21; },
      [](TTDSFieldInfo& f) { f.Precision = 11; },
      [](TTDSFieldInfo& f) { f.Scale = 3; },
      [](TTDSFieldInfo& f) { f.Collation.Bytes[1] = 0x05; },
      [](TTDSFieldInfo& f) { f.Name = u"nane"; },  // same length
      [](TTDSFieldInfo& f) { f.Name = u"Name"; },  // only the case
      [](TTDSFieldInfo& f) { f.BaseColumnName = u""; },
      [](TTDSFieldInfo& f) { f.Ordinal = 4; },
      [](TTDSFieldInfo& f) { f.TableNumber = 0; },
      [](TTDSFieldInfo& f) { f.TableName = u"dbo.u"; },
      [](TTDSFieldInfo& f) { f.UserType = 80; },
      [](TTDSFieldInfo& f) { f.Flags = 0x0008; },
      [](TTDSFieldInfo& f) { f.IsHidden = true; },
      [](TTDSFieldInfo& f) { f.IsKey = true; },
      [](TTDSFieldInfo& f) { f.IsExpression = true; },
      [](TTDSFieldInfo& f) { f.IsTimestamp = true; },
      [](TTDSFieldInfo& f) { f.InOrderBy = true; },
      [](TTDSFieldInfo& f) { f.UdtInfo[0] = u"udu"; },
      [](TTDSFieldInfo& f) { f.UdtInfo[3] = u""; },
      [](TTDSFieldInfo& f) { f.XmlInfo[1] = u"xmm"; },
      [](TTDSFieldInfo& f) { f.XmlInfo[2] = u"xml "; },
  };
  const TTDSFieldInfo copy = base;
  // The unchanged copy is the counter-check: without it, a comparison that always returned false
  // would pass the loop.
  EXPECT_TRUE(copy == base);
  for (size_t i = 0; i < std::size(changes); ++i) {
    TTDSFieldInfo changed = base;
    changes[i](changed);
    EXPECT_FALSE(changed == base) << "change " << i;
    // The comparison is tried from both sides, so one that tests a flag on its left operand alone
    // is caught.
    EXPECT_FALSE(base == changed) << "change " << i;
  }
}

TEST(ZudTokens, TableNamesColumnInfoAndOrder) {
  for (uint32_t version : {v71, v72}) {
    SCOPED_TRACE(version);
    TTokenStream s;
    s.Version = version;
    s.B(0x81).W(3).Column("38", u"id");
    // a text column: its table name (one part before 7.2), then its name
    s.Column("23 FF FF FF 7F 09 04 D0 00 34", u"", 0);
    // This takes off the zero length of the empty name written by Column, since the table name
    // belongs between the type information and the column name.
    s.S.pop_back();
    if (version >= v72) s.B(3).USVar(u"db").USVar(u"dbo").USVar(u"t"); else s.USVar(u"t");
    s.BVar(u"memo").Column("38", u"v");
    TTokenStream tab;
    if (version >= v71) tab.B(2).USVar(u"dbo").USVar(u"t"); else tab.USVar(u"t");
    s.B(0xA4).W(uint16_t(tab.S.size()));
    s.S += tab.S;
    TTokenStream info;
    // Each entry is a column number, a table number and status bits. Column 1 has 0x08, a key;
    // column 2 has 0x20, so the name of the base column follows; column 3 has 0x14, which is 0x10
    // for hidden plus 0x04 for an expression.
    info.B(1).B(1).B(0x08).B(2).B(1).B(0x20).BVar(u"base").B(3).B(1).B(0x14);
    s.B(0xA5).W(uint16_t(info.S.size()));
    s.S += info.S;
    // The length 6 covers three two-byte column numbers counted from 1. Number 3 marks the last
    // column, while 0 and 9 belong to no column of this result and must be passed over without
    // touching memory outside Columns.
    s.B(0xA9).W(6).W(3).W(0).W(9);
    s.B(0xD1).L(1).B(0).L(2);  // NULL text: no text pointer
    s.Done(0xFD, 0x10, 0xC1, 1);
    AtEverySplit(s, [&](TLinkFixture& f) {
      const TRows rows = FetchAll(*f.Context);
      TTDSCommandContext& c = *f.Context;
      ASSERT_EQ(c.Columns.size(), 3u);
      EXPECT_EQ(Narrow(c.Columns[1].TableName), version >= v72 ? "db.dbo.t" : "t");
      EXPECT_EQ(Narrow(c.Columns[1].Name), "memo");
      ASSERT_EQ(c.TableNames.size(), 1u);
      EXPECT_EQ(Narrow(c.TableNames[0]), "dbo.t");
      EXPECT_TRUE(c.Columns[0].IsKey);
      EXPECT_EQ(Narrow(c.Columns[1].BaseColumnName), "base");
      EXPECT_TRUE(c.Columns[2].IsHidden);
      EXPECT_TRUE(c.Columns[2].IsExpression);
      EXPECT_FALSE(c.Columns[0].InOrderBy);
      EXPECT_TRUE(c.Columns[2].InOrderBy);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_TRUE(rows[0][1].IsNull);
      EXPECT_EQ(ShowValue(c.Columns[2], rows[0][2]), "2");
    });
  }
}

// Both events go into one list, so the tests check their order as well as their content. An entry
// shows the two keys of the parameter's reference, as in "null 1.2 0" followed by "value 1.2 A".
struct TParamLog {
  std::vector<std::string> events;
  void IsNull(int32_t k1, int32_t k2, bool n) { events.push_back(Narrow(Format(u"null %d.%d %d", k1, k2, int32_t(n)))); }
  void Value(int32_t k1, int32_t k2, const Variant& v) { events.push_back(Narrow(Format(u"value %d.%d ", k1, k2)) + Show(v)); }
  void Attach(TTDSCommandContext& c) {
    c.OnParamIsNull = TTDSParamIsNullEvent::Bind<&TParamLog::IsNull>(this);
    c.OnParamValue = TTDSParamValueEvent::Bind<&TParamLog::Value>(this);
  }
};

void ReturnValue(TTokenStream& s, uint16_t ordinal, const std::u16string& name, const std::string& typeInfo,
                 const std::string& value) {
  s.B(0xAC).W(ordinal).BVar(name).B(1);
  // As in a column description, the user type is two bytes wide before 7.2 and four from then on.
  if (s.Version >= v72) s.L(0); else s.W(0);
  s.W(0x0009).H(typeInfo).H(value);
}

// A value is found by its name or, unnamed or named after the procedure's
// own parameter where the host gave none, by its ordinal: at 7.1 as at 7.4.
TEST(ZudTokens, ReturnValuesAndStatus) {
  for (uint32_t version : {v71, v74}) {
    SCOPED_TRACE(version == v71 ? "TDS 7.1" : "TDS 7.4");
    TTokenStream s;
    s.Version = version;
    // The extra at sign must not matter: @@out is matched to the reference @out, and @dec below to
    // the reference dec.
    ReturnValue(s, 0, u"@@out", "26 04", "04 2A 00 00 00");
    ReturnValue(s, 1, u"", "E7 08 00 09 04 D0 00 34", "02 00 41 00");
    // This name marks the handle of a prepared statement. The value 7 goes to PreparedHandle and
    // causes no parameter event, although it takes up an ordinal of its own.
    ReturnValue(s, 2, u"ReservedParamName_StatementID", "26 04", "04 07 00 00 00");
    // The first 11 is the length 17 and 01 the positive sign; 15 CD 5B 07 is 0x075BCD15 =
    // 123456789, which scale 4 turns into 12345.6789.
    ReturnValue(s, 3, u"@dec", "6A 11 26 04", "11 01 15 CD 5B 07 00 00 00 00 00 00 00 00 00 00 00 00");
    ReturnValue(s, 3, u"@procs_own", "26 04", "04 05 00 00 00");
    // The return status goes to the reference marked pdResult, here with the keys 1.0. It raises a
    // value event without a null event before it, as a status cannot be NULL.
    s.B(0x79).L(uint32_t(-3));
    s.Done(0xFE, 0, 0xE0, 0);
    TParamLog log;
    AtEverySplit(s, [&](TLinkFixture& f) {
      f.Context->ProcessUntilComplete();
      EXPECT_EQ(f.Context->PreparedHandle, 7);
      // The unnamed value is found by its ordinal among the parameters the
      // request sent: the return value @ret was not one of them, so ordinal
      // 1 is @x, and ordinal 4 the unnamed fifth one.
      const std::vector<std::string> expected = {"null 1.1 0", "value 1.1 42", "null 1.2 0", "value 1.2 A",
                                                 "null 1.3 0", "value 1.3 12345.6789", "null 1.4 0", "value 1.4 5",
                                                 "value 1.0 -3"};
      EXPECT_EQ(log.events, expected);
    }, 512, true, [&](TLinkFixture& f) {
      log = TParamLog();
      log.Attach(*f.Context);
      // With the pdResult entry left out, the ordinals count @out as 0, @x as 1, dec as 2 and the
      // unnamed reference as 3. That is why ordinal 1 reaches the keys 1.2 and @procs_own, sent
      // with ordinal 3, the keys 1.4.
      f.Context->ParamRefs = {{u"@ret", 1, 0, pdResult, 0},
                              {u"@out", 1, 1, pdOutput, 0},
                              {u"@x", 1, 2, pdInputOutput, 0},
                              {u"dec", 1, 3, pdOutput, 0},
                              {u"", 1, 4, pdInputOutput, 0}};
      f.Context->LeadingParamCount = 0;
    });
  }
}

TEST(ZudTokens, ReturnValueOfAnUnknownParameterIsReadThenReported) {
  TTokenStream s;
  // Named after no parameter, at an ordinal the request did not send.
  ReturnValue(s, 5, u"@nobody", "E7 FF FF 09 04 D0 00 34", "FE FF FF FF FF FF FF FF 02 00 00 00 41 00 00 00 00 00");
  // This name is known, but its reference is an input parameter, so it is refused with its index
  // 0, while the value before it was found nowhere and is reported with index -1.
  ReturnValue(s, 1, u"@in", "26 04", "00");
  s.B(0x79).L(0);
  s.Done(0xFE, 0, 0xE0, 0);
  const std::string stream = Packets(s.S, 512);
  for (size_t k = 0; k < stream.size(); ++k) {
    TLinkFixture f(Split(stream, {k}));
    f.Context->ParamRefs = {{u"@in", 1, 0, pdInput, 0}};
    try {
      // The error is raised after the whole value has been read. The next call can therefore go on
      // with the following token, which the second try block relies on.
      f.Context->ProcessResponse();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(Narrow(e.Message()), "ParamIdx -1 param is pdInput or wrong index");
    }
    try {
      f.Context->ProcessResponse();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(Narrow(e.Message()), "ParamIdx 0 param is pdInput or wrong index");
    }
    // the stream is still in place: the rest reads cleanly
    f.Context->ProcessUntilComplete();
    EXPECT_EQ(f.Context->ReturnStatus, 0u);
    EXPECT_FALSE(f.Reader().HasUnreadData());
  }
}

// A rest read ahead for the session (ApplyKeptRest) after the first row of
// a result: a description of every type, wider than the walk describes in
// place, with a text column's table name and the names of a UDT's and an
// XML schema's information, rows, an NBCROW row, an output value and the
// transaction begun at its end. The transaction holds at once, the reader
// stays where it was, and the rows read afterwards are those a plain read
// gives, the transaction's token not taken again.
TEST(ZudTokens, ARestReadForTheSessionFramesEveryTypeAndLeavesItsRows) {
  // A case takes part from the version named in since. The value and nullValue entries are wire
  // bytes with their length prefixes; tableName marks the type whose description holds a table
  // name between its type information and its column name.
  struct TType {
    uint32_t since;
    std::string typeInfo, value, nullValue;  // no null form: the value again
    bool tableName = false;
  };
  // A total of 6 bytes comes in two chunks, 2 bytes for A and 4 for BC, closed by a chunk length
  // of 0. A walk that trusted the total alone would stop at the wrong place.
  const std::string plpABC = "06 00 00 00 00 00 00 00 02 00 00 00 41 00 04 00 00 00 42 00 43 00 00 00 00 00";
  const std::string plpNull = "FF FF FF FF FF FF FF FF";
  TTokenStream names;
  // A UDT describes itself by database, schema and type name with one-byte lengths and an assembly
  // name with a two-byte length; the walk has to step over all four to reach the column name.
  names.BVar(u"db").BVar(u"dbo").BVar(u"point").USVar(u"Geo.Point, Geo");
  TTokenStream xmlNames;
  xmlNames.BVar(u"db").BVar(u"dbo").USVar(u"orders");
  const TType types[] = {
      {v71, "30", "FF", "FF"},
      {v71, "26 04", "04 00 00 00 80", "00"},
      {v71, "26 08", "08 FF FF FF FF FF FF FF 7F", "00"},
      {v71, "6D 08", "08 00 00 00 00 00 00 F0 BF", "00"},
      {v71, "6E 04", "04 FF FF FF FF", "00"},
      {v71, "6A 09 12 04", "05 01 39 30 00 00", "00"},
      {v71, "24 10", "10 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF", "00"},
      {v73, "2A 07", "08 00 00 00 00 00 07 24 0B", "00"},
      {v73, "2B 00", "08 20 1C 00 07 24 0B 78 00", "00"},
      {v71, "A7 0A 00 09 04 D0 00 34", "03 00 41 E9 42", "FF FF"},
      {v71, "E7 08 00 09 04 D0 00 34", "04 00 41 00 3B 04", "FF FF"},
      {v71, "AD 02 00", "02 00 AB CD", "FF FF"},
      {v72, "E7 FF FF 09 04 D0 00 34", plpABC, plpNull},
      {v71, "23 10 00 00 00 09 04 D0 00 34",
       "10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 01 02 03 04 05 06 07 08 02 00 00 00 68 69", "00", true},
      {v71, "62 10 1F 00 00", "06 00 00 00 38 00 2A 00 00 00", "00 00 00 00"},
      {v72, "F0 10 00" + test::Hex(names.S), "04 00 00 00 00 00 00 00 04 00 00 00 01 02 03 04 00 00 00 00", plpNull},
      {v72, "F1 01" + test::Hex(xmlNames.S), plpABC, plpNull},
  };
  for (uint32_t version : {v74, v71}) {
    SCOPED_TRACE(version == v74 ? "7.4" : "7.1");
    TTokenStream s;
    s.Version = version;
    // (A tinyint: the bytes of any token after its rows would frame as
    // rows of it.)
    s.B(0x81).W(1).Column("30", u"a");
    // The test fetches the first of these rows before the rest is read ahead, so the walk starts
    // with a row of this result still unread.
    s.B(0xD1).H("01").B(0xD1).H("02");
    s.Done(0xFD, 0x11, 0xC1, 2);
    // Every type of the version, three times over.
    std::vector<const TType*> columns;
    for (int k = 0; k < 3; ++k)
      for (const TType& t : types)
        if (version >= t.since) columns.push_back(&t);
    // At 7.4 all 17 types take part, giving 51 columns; at 7.1 there are 12, giving 36. Removing
    // types from the table can bring the older version down to the limit.
    ASSERT_GT(columns.size(), 32u);
    s.B(0x81).W(uint16_t(columns.size()));
    for (const TType* t : columns) {
      if (version >= v72) s.L(0); else s.W(0);
      s.W(0x0009).H(t->typeInfo);
      if (t->tableName) {
        // From 7.2 on the name is sent as two counted parts, dbo and t; at 7.1 it is just t.
        if (version >= v72) s.B(2).USVar(u"dbo");
        s.USVar(u"t");
      }
      s.BVar(u"c");
    }
    s.B(0xD1);
    for (const TType* t : columns) s.H(t->value);
    s.B(0xD1);
    for (const TType* t : columns) s.H(t->nullValue);
    // NBCROW: every other column null.
    s.B(0xD2);
    // One byte covers eight columns, so 51 columns take seven bytes. 0x55 is 01010101 in binary
    // and sets the even bits, which is why the loop after it writes values for the odd columns,
    // starting at 1.
    for (size_t i = 0; i < columns.size(); i += 8) s.B(0x55);
    for (size_t i = 1; i < columns.size(); i += 2) s.H(columns[i]->value);
    s.Done(0xFD, 0x11, 0xC1, 3);
    if (version >= v72)
      ReturnValue(s, 1, u"@o", "E7 FF FF 09 04 D0 00 34", plpABC);
    else
      ReturnValue(s, 1, u"@o", "26 04", "04 2A 00 00 00");
    // The transaction comes after all rows, so it can only take hold early if the walk measures
    // everything in front of it correctly.
    EnvChange(s, TTokenStream().B(8).B(8).Q(0x1122334455667788ull).B(0));
    s.Done(0xFE, 0, 0xE0, 0);
    auto setup = [](TLinkFixture& f) {
      f.Context->ParamRefs = {{u"@o", 1, 0, pdOutput, 0}};
      f.Context->LeadingParamCount = 0;
    };
    // The rows a plain read gives.
    TLinkFixture plain({Packets(s.S, 512)});
    plain.Link->SetTdsVersion(version);
    plain.Link->LoginAcknowledged = true;
    setup(plain);
    plain.Context->BeginResponse();
    const TRows all = FetchAll(*plain.Context);
    // Two rows of the first result and three of the second: one with values, one with NULLs and
    // one NBCROW.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(plain.Link->TransactionDescriptor, 0x1122334455667788ull);
    AtEverySplit(s, [&](TLinkFixture& f) {
      std::vector<TTDSColumnValue> first;
      while (!f.Context->FetchRow(first)) f.Context->ProcessTokens();
      f.Context->ApplyKeptRest();
      EXPECT_EQ(f.Link->TransactionDescriptor, 0x1122334455667788ull);
      // A marker value: if reading the rows later applied the transaction's token a second time,
      // the 5 would be overwritten, which the last check of this function would show.
      f.Link->TransactionDescriptor = 5;
      TRows rows = FetchAll(*f.Context);
      // The row fetched before the walk is put back in front, so that both lists hold the five
      // rows in the same order.
      rows.insert(rows.begin(), first);
      ASSERT_EQ(rows.size(), all.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), all[r].size()) << r;
        for (size_t i = 0; i < rows[r].size(); ++i) {
          EXPECT_EQ(rows[r][i].IsNull, all[r][i].IsNull) << r << " " << i;
          EXPECT_EQ(rows[r][i].Data, all[r][i].Data) << r << " " << i;
        }
      }
      EXPECT_EQ(f.Link->TransactionDescriptor, 5u);
    }, 512, true, setup);
  }

  // Rows past the reader's first chunk (64 KB): all of them passed over,
  // the transaction taken, the rows read afterwards as they came.
  {
    TTokenStream s;
    s.B(0x81).W(1).Column("26 04", u"a").B(0xD1).H("04 01 00 00 00").Done(0xFD, 0x11, 0xC1, 1);
    s.B(0x81).W(2).Column("26 04", u"a").Column("A7 0A 00 09 04 D0 00 34", u"b");
    const int n = 30000;
    // A row takes 9 bytes: the token, a length and four bytes of int, then a two-byte length and
    // one letter. 30000 rows make 270000 bytes, well past the first chunk.
    for (int i = 0; i < n; ++i) s.B(0xD1).B(4).L(uint32_t(i)).W(1).B(uint8_t('a' + i % 26));
    s.Done(0xFD, 0x11, 0xC1, uint64_t(n));
    EnvChange(s, TTokenStream().B(8).B(8).Q(0x1122334455667788ull).B(0));
    s.Done(0xFD, 0, 0xC1, 0);
    TLinkFixture f({Packets(s.S, 4096)});
    f.Link->LoginAcknowledged = true;
    f.Context->BeginResponse();
    std::vector<TTDSColumnValue> first;
    while (!f.Context->FetchRow(first)) f.Context->ProcessTokens();
    f.Context->ApplyKeptRest();
    EXPECT_EQ(f.Link->TransactionDescriptor, 0x1122334455667788ull);
    const TRows rows = FetchAll(*f.Context);
    ASSERT_EQ(rows.size(), size_t(n));
    // A sample is enough: steps of 997 look at 31 rows spread over the result, and the row count
    // above has already shown that none is missing.
    for (int i = 0; i < n; i += 997) {
      EXPECT_EQ(ShowValue(f.Context->Columns[0], rows[size_t(i)][0]), std::to_string(i));
      EXPECT_EQ(rows[size_t(i)][1].Data, TBytes{uint8_t('a' + i % 26)});
    }
  }

  // A description the walk cannot follow fails the call and loses the
  // stream, as the token loop's would.
  TTokenStream bad;
  bad.B(0x81).W(1).Column("26 04", u"a").B(0xD1).H("04 01 00 00 00").Done(0xFD, 0x11, 0xC1, 1);
  // Type 01 is unknown, so its length cannot be told and nothing behind it can be found. The first
  // result is intact, which puts the failure into ApplyKeptRest and not into the fetch before it.
  bad.B(0x81).W(1).Column("01", u"b").Done(0xFD, 0, 0xC1, 0);
  TLinkFixture f({Packets(bad.S, 512)});
  f.Link->LoginAcknowledged = true;
  f.Context->BeginResponse();
  std::vector<TTDSColumnValue> first;
  while (!f.Context->FetchRow(first)) f.Context->ProcessTokens();
  try {
    f.Context->ApplyKeptRest();
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(Narrow(e.Message()), "Unknown Sql type 1");
  }
  EXPECT_TRUE(f.Context->StreamLost());
}

TEST(ZudTokens, SessionStateFeatureAckAndSspiAreReadPast) {
  TTokenStream s;
  s.B(0xE4).L(11).H("01 00 00 00 01 09 04 FF FF FF FF");
  // This token has no total length. Its entries are a feature number, a four-byte length and data,
  // up to the closing FF, so the reader must walk them one by one, including the second one, which
  // has no data.
  s.B(0xAE).B(0x01).L(3).H("AA BB CC").B(0x0A).L(0).B(0xFF);
  s.B(0xED).W(2).H("01 02");
  s.Done(0xFD, 0x01, 0xBE, 0).Done(0xFD, 0, 0xFD, 0);
  // The check asks for no more than reaching the end; AtEverySplit then confirms that the response
  // is complete and no byte is left over.
  AtEverySplit(s, [](TLinkFixture& f) { f.Context->ProcessUntilComplete(); });
}

// Responses printed in the protocol document (packet header included).
TEST(ZudTokens, PublishedExamples) {
  // These bytes already include their packet header and are cut as they are, without going through
  // Packets. The link's version and the type of the last request have to match the situation in
  // which the response was sent.
  auto run = [](const std::string& hex, uint32_t version, bool ack, const std::function<void(TLinkFixture&)>& check) {
    const std::string stream = FromHex(hex);
    for (size_t k = 0; k < stream.size(); ++k) {
      TLinkFixture f(Split(stream, {k}));
      f.Link->SetTdsVersion(version);
      f.Link->LoginAcknowledged = ack;
      f.Context->LastSentType = ack ? TDS_PACKET_SQL_BATCH : TDS_PACKET_LOGIN7;
      check(f);
      EXPECT_FALSE(f.Reader().HasUnreadData());
      if (::testing::Test::HasFailure()) return;
    }
  };
  // Login response: database, collation, language, packet size, two INFOs,
  // LOGINACK 7.2, DONE.
  run("04 01 01 61 00 00 01 00 E3 1B 00 01 06 6D 00 61 00 73 00 74 00 65 00 72 00 06 6D 00 61 00 73 00"
      "74 00 65 00 72 00 AB 58 00 45 16 00 00 02 00 25 00 43 00 68 00 61 00 6E 00 67 00 65 00 64 00 20"
      "00 64 00 61 00 74 00 61 00 62 00 61 00 73 00 65 00 20 00 63 00 6F 00 6E 00 74 00 65 00 78 00 74"
      "00 20 00 74 00 6F 00 20 00 27 00 6D 00 61 00 73 00 74 00 65 00 72 00 27 00 2E 00 00 00 00 00 00"
      "00 E3 08 00 07 05 09 04 D0 00 34 00 E3 17 00 02 0A 75 00 73 00 5F 00 65 00 6E 00 67 00 6C 00 69"
      "00 73 00 68 00 00 E3 13 00 04 04 34 00 30 00 39 00 36 00 04 34 00 30 00 39 00 36 00 AB 5C 00 47"
      "16 00 00 01 00 27 00 43 00 68 00 61 00 6E 00 67 00 65 00 64 00 20 00 6C 00 61 00 6E 00 67 00 75"
      "00 61 00 67 00 65 00 20 00 73 00 65 00 74 00 74 00 69 00 6E 00 67 00 20 00 74 00 6F 00 20 00 75"
      "00 73 00 5F 00 65 00 6E 00 67 00 6C 00 69 00 73 00 68 00 2E 00 00 00 00 00 00 00 AD 36 00 01 72"
      "09 00 02 16 4D 00 69 00 63 00 72 00 6F 00 73 00 6F 00 66 00 74 00 20 00 53 00 51 00 4C 00 20 00"
      "53 00 65 00 72 00 76 00 65 00 72 00 00 00 00 00 00 00 00 00 FD 00 00 00 00 00 00 00 00 00 00 00 00",
      v71, false, [](TLinkFixture& f) {
        TMessageLog log;
        log.Attach(*f.Link);
        // A start value that differs from the 4096 in the response, so the check below shows that
        // the change was applied.
        f.Link->SetPacketSize(512);
        f.Context->ProcessUntilComplete();
        // The link starts at 7.1 and moves to 7.2 with the acknowledgement. The INFO tokens before
        // it already carry four-byte line numbers, so their stated length has to settle where they
        // end.
        EXPECT_EQ(f.Link->GetTdsVersion(), v72);
        EXPECT_EQ(f.Link->GetPacketSize(), 4096);
        EXPECT_EQ(f.Link->GetCodePage(), 1252);
        EXPECT_EQ(log.infos, (std::vector<std::string>{"Changed database context to 'master'.",
                                                      "Changed language setting to us_english."}));
      });
  // SQL batch response: one VARCHAR column "bar", one row "foo", DONE count 1.
  run("04 01 00 33 00 00 01 00 81 01 00 00 00 00 00 20 00 A7 03 00 09 04 D0 00 34 03 62 00 61 00 72 00"
      "D1 03 00 66 6F 6F FD 10 00 C1 00 01 00 00 00 00 00 00 00",
      v72, true, [](TLinkFixture& f) {
        f.Context->BeginResponse();
        const TRows rows = FetchAll(*f.Context);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(Narrow(f.Context->Columns[0].Name), "bar");
        EXPECT_EQ(f.Context->Columns[0].Size, 3);
        EXPECT_EQ(ShowValue(f.Context->Columns[0], rows[0][0]), "foo");
        EXPECT_EQ(f.Context->RowsAffected, 1);
      });
  // RPC response: DONEINPROC, RETURNSTATUS 0, DONEPROC.
  run("04 01 00 27 00 00 01 00 FF 11 00 C1 00 01 00 00 00 00 00 00 00 79 00 00 00 00 FE 00 00 E0 00 00"
      "00 00 00 00 00 00 00",
      v72, true, [](TLinkFixture& f) {
        TParamLog log;
        log.Attach(*f.Context);
        // The keys 4 and 5 are arbitrary; they show up again in the event, which proves that the
        // status went to this reference.
        f.Context->ParamRefs = {{u"", 4, 5, pdResult, 0}};
        f.Context->ProcessUntilComplete();
        EXPECT_EQ(log.events, (std::vector<std::string>{"value 4.5 0"}));
      });
  // DONE of a SET statement (0xBE), SESSIONSTATE, DONE.
  run("04 01 00 32 00 00 01 00 FD 01 00 BE 00 00 00 00 00 00 00 00 00 E4 0B 00 00 00 01 00 00 00 01 09"
      "04 FF FF FF FF FD 00 00 FD 00 00 00 00 00 00 00 00 00",
      v74, true, [](TLinkFixture& f) {
        f.Context->ProcessUntilComplete();
        // The first DONE has the more-results bit set and the last one does not, so the state of
        // the last one must win.
        EXPECT_FALSE(f.Context->MoreResults());
      });
}

TEST(ZudTokens, MalformedStreamsEndInClearErrors) {
  struct Case {
    const char* name;
    std::string hex;
    // A null pointer means that an exception is expected but its text is left open.
    const char* message;
  } cases[] = {
      {"unknown token", "77 00 00", "Unknown token 77"},
      {"row before any columns", "D1 01", "Broken packet, row without column description"},
      {"unknown type", "81 01 00 00 00 00 00 09 00 99 00", "Unknown Sql type 99"},
      {"intn of length 3", "81 01 00 00 00 00 00 09 00 26 03 00", "Unacceptable length 3"},
      {"token overruns its length", "AB 02 00 01 00 00 00 00 00 00 00 00 00 00 00", nullptr},
      {"value longer than its column", "81 01 00 00 00 00 00 09 00 A5 02 00 00 D1 03 00 01 02 03",
       "Broken packet, data length 3 exceeds field length 2"},
      {"stream ends inside a token", "81 01 00 00 00", nullptr},
      // Values the server alone decides are checked like lengths, never
      // taken on trust or asserted.
      {"transaction descriptor of 3 bytes", "E3 06 00 08 03 01 02 03 00",
       "Broken packet, data length 3 exceeds field length 8"},
      {"collation of 2 bytes", "E3 05 00 07 02 01 02 00", "Broken packet, collation of 2 bytes"},
      {"column info out of order", "81 01 00 00 00 00 00 09 00 38 00 A5 03 00 02 01 00",
       "Broken packet, column info for column 2 where 1 was due"},
  };
  for (const Case& c : cases)
    for (bool viaSink : {false, true}) {
      SCOPED_TRACE(c.name);
      // The stream is handed over in one piece here. Some cases declare more than they deliver,
      // and reading must then end in an exception rather than wait for further bytes.
      TLinkFixture f({Packets(FromHex(c.hex), 512)});
      f.Link->LoginAcknowledged = true;
      try {
        f.Context->BeginResponse();
        // Depending on the case the error comes from BeginResponse or from the fetching after it;
        // both calls stand in the same try block, so the test accepts either.
        FetchAll(*f.Context, viaSink);
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        if (c.message != nullptr) {
          EXPECT_EQ(Narrow(e.Message()), c.message);
        }
    }
  }
}

TEST(ZudTokens, AttentionIsSentOnceAndItsDoneClearsIt) {
  TTokenStream s;
  // Status 0x20 is the bit with which the server confirms an attention.
  s.Done(0xFD, 0x20, 0, 0);
  TLinkFixture f({Packets(s.S, 512)});
  f.Link->LoginAcknowledged = true;
  f.Context->SendAttention();
  f.Context->SendAttention();
  // An attention packet is a bare 8-byte header, so 8 bytes after two calls show that the second
  // call sent nothing.
  EXPECT_EQ(f.Vio->Written().size(), 8u);
  EXPECT_EQ(uint8_t(f.Vio->Written()[0]), TDS_PACKET_ATTENTION);
  EXPECT_TRUE(f.Context->AttentionSent());
  // Reading the confirmation clears the flag; until then AttentionSent stays true, which is what
  // holds back a repeated request.
  f.Context->ProcessResponse();
  EXPECT_FALSE(f.Context->AttentionSent());
}

}  // namespace
}  // namespace jvo
