// RPC parameters: declaration texts and parameter bytes per type and
// protocol version, the status rules of user parameters, and the values that
// must raise instead of going out changed.
#include "zud/zud_params.h"

#include <gtest/gtest.h>

#include <memory>

#include "memdata/blob.h"
#include "rtl/bcd.h"
#include "rtl/datetime.h"
#include "zud/zud_link.h"
#include "zud_fixture.h"

namespace jvo {
namespace {

using test::FromHex;
using test::Hex;
using test::Message;

// Latin1_General_CI_AS: LCID 0x0409, sort id 52 (code page 1252).
const std::array<uint8_t, 5> kServerCollation = {0x09, 0x04, 0xD0, 0x00, 0x34};
constexpr const char* kCollHex = "09 04 D0 00 34";

class T7Context : public TTDSCommandContext {
 public:
  using TTDSCommandContext::TTDSCommandContext;
  std::unique_ptr<TTDSPacketWriter> NewPacketWriter() const override { return std::make_unique<TTDS7PacketWriter>(); }
};

struct TParamFixture {
  explicit TParamFixture(uint32_t version = kTdsVersion74) {
    Link.SetTdsVersion(version);
    Link.ServerCollation.Bytes = kServerCollation;
    Context = std::make_unique<T7Context>(&Link);
    Context->CharConversion = false;
    Context->OnGetParamValue = TTDSGetParamValueEvent::Bind<&TParamFixture::ValueAt>(this);
  }
  const Variant* ValueAt(int32_t key1, int32_t) { return &Values.at(size_t(key1)); }
  std::string Bytes() {
    TTDSPacketWriter* w = Context->GetWriter();
    return Hex(w->GetBytes(), size_t(w->WritePos));
  }
  void Reset() { Context->GetWriter()->ResetPositions(); }
  // Add: a user parameter whose value is Values[key1].
  TTDSParamInfo& Add(const char16_t* name, uint8_t type, uint32_t userType, TParamDirection dir, Variant value,
                     bool bound = true) {
    TTDSParamInfo p;
    p.Name = name;
    p.TdsFieldType = type;
    p.UserType = userType;
    p.Direction = dir;
    p.Bound = bound;
    p.Key1 = int32_t(Values.size());
    Values.push_back(std::move(value));
    Context->ParamRefs.push_back(p);
    return Context->ParamRefs.back();
  }

  TTDSConnection Link;
  std::unique_ptr<T7Context> Context;
  std::vector<Variant> Values;
};

TDateTime Dt(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  const TDateTime date = EncodeDate(uint16_t(y), uint16_t(m), uint16_t(d));
  const TDateTime time = EncodeTime(uint16_t(h), uint16_t(n), uint16_t(s), uint16_t(ms));
  return date >= 0 ? date + time : date - time;  // before 1899-12-30 the fraction counts forwards
}

TBcd Bcd(const char16_t* text) { return StrToBcd(text); }

struct TValueCase {
  const char* what;
  uint32_t version;
  uint8_t type;
  uint32_t userType;
  int32_t scale;
  Variant value;
  std::string hex;  // after the empty name and status 00
};

TEST(ZudParams, ParameterBytesByTypeAndVersion) {
  const std::string coll = kCollHex;
  const TValueCase cases[] = {
      {"int", kTdsVersion74, TDS_INTNTYPE, 7, 0, Variant(5), "26 04 04 05 00 00 00"},
      {"tinyint", kTdsVersion74, TDS_INTNTYPE, 5, 0, Variant(255), "26 01 01 FF"},
      {"smallint", kTdsVersion74, TDS_INTNTYPE, 6, 0, Variant(int16_t(-2)), "26 02 02 FE FF"},
      {"bigint", kTdsVersion74, TDS_INTNTYPE, 42, 0, Variant(int64_t(-1)), "26 08 08 FF FF FF FF FF FF FF FF"},
      {"null int", kTdsVersion74, TDS_INTNTYPE, 7, 0, Variant::Null(), "26 04 00"},
      {"word goes as INT", kTdsVersion74, TDS_INTNTYPE, 44, 0, Variant(uint16_t(40000)), "26 04 04 40 9C 00 00"},
      {"uint64 goes as NUMERIC(20,0)", kTdsVersion74, TDS_INTNTYPE, 46, 0,
       Variant(uint64_t(18446744073709551615ull)),
       "6C 11 14 00 11 01 FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00"},
      {"bcd goes as DECIMAL", kTdsVersion74, TDS_FLTNTYPE, 26, 0, Variant(Bcd(u"-123.45")),
       "6A 11 05 02 11 00 39 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"bit", kTdsVersion74, TDS_BITNTYPE, 16, 0, Variant(true), "68 01 01 01"},
      {"real", kTdsVersion74, TDS_FLTNTYPE, 23, 0, Variant(1.5), "6D 04 04 00 00 C0 3F"},
      {"float", kTdsVersion74, TDS_FLTNTYPE, 8, 0, Variant(1.5), "6D 08 08 00 00 00 00 00 00 F8 3F"},
      {"money", kTdsVersion74, TDS_MONEYNTYPE, 11, 0, Variant(Currency::FromRaw(15000)),
       "6E 08 08 00 00 00 00 98 3A 00 00"},
      {"negative money", kTdsVersion74, TDS_MONEYNTYPE, 11, 0, Variant(Currency::FromRaw(-1)),
       "6E 08 08 FF FF FF FF FF FF FF FF"},
      {"datetime 1900-01-01", kTdsVersion74, TDS_DATETIMNTYPE, 12, 0, Variant::FromDateTime(Dt(1900, 1, 1)),
       "6F 08 08 00 00 00 00 00 00 00 00"},
      {"datetime 1753-01-01", kTdsVersion74, TDS_DATETIMNTYPE, 12, 0, Variant::FromDateTime(Dt(1753, 1, 1)),
       "6F 08 08 46 2E FF FF 00 00 00 00"},
      {"datetime ticks", kTdsVersion74, TDS_DATETIMNTYPE, 12, 0,
       Variant::FromDateTime(Dt(2000, 1, 1, 12, 0, 0, 5)), "6F 08 08 AC 8E 00 00 02 C1 C5 00"},
      // A time of day as DATETIME (before 7.3) is on SQL Server's day zero,
      // 1900-01-01, as the server reads '08:00'; a date the value carries is
      // not the time's.
      {"time as datetime 08:00", kTdsVersion72, TDS_DATETIMNTYPE, kUserTypeTime, 0,
       Variant::FromDateTime(EncodeTime(8, 0, 0, 0)), "6F 08 08 00 00 00 00 00 D6 83 00"},
      {"time as datetime 23:59:59.999", kTdsVersion71, TDS_DATETIMNTYPE, kUserTypeTime, 0,
       Variant::FromDateTime(EncodeTime(23, 59, 59, 999)), "6F 08 08 00 00 00 00 FF 81 8B 01"},
      {"time as datetime of a date-time", kTdsVersion71, TDS_DATETIMNTYPE, kUserTypeTime, 0,
       Variant::FromDateTime(Dt(2000, 1, 1, 8, 0)), "6F 08 08 00 00 00 00 00 D6 83 00"},
      {"smalldatetime", kTdsVersion74, TDS_DATETIMNTYPE, 22, 0,
       Variant::FromDateTime(Dt(1900, 1, 2, 1, 2, 29)), "6F 04 04 01 00 3E 00"},
      {"smalldatetime rounds into the next day", kTdsVersion74, TDS_DATETIMNTYPE, 22, 0,
       Variant::FromDateTime(Dt(1900, 1, 1, 23, 59, 45)), "6F 04 04 01 00 00 00"},
      {"date", kTdsVersion74, TDS_DATENTYPE, 37, 0, Variant::FromDateTime(Dt(2000, 1, 1)), "28 03 07 24 0B"},
      {"null date", kTdsVersion74, TDS_DATENTYPE, 37, 0, Variant::Null(), "28 00"},
      {"time(3)", kTdsVersion74, TDS_TIMENTYPE, 38, 3, Variant::FromDateTime(Dt(1899, 12, 30, 12, 34, 56, 789)),
       "29 03 04 95 2C B3 02"},
      {"time(0)", kTdsVersion74, TDS_TIMENTYPE, 38, 0, Variant::FromDateTime(Dt(1899, 12, 30, 0, 0, 1, 999)),
       "29 00 03 01 00 00"},
      {"null time(7)", kTdsVersion74, TDS_TIMENTYPE, 38, 7, Variant::Null(), "29 07 00"},
      {"guid mixed-endian", kTdsVersion74, TDS_GUIDTYPE, 0, 0, Variant(u"{00112233-4455-6677-8899-AABBCCDDEEFF}"),
       "24 10 10 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"},
      {"null numeric", kTdsVersion74, TDS_NUMERICNTYPE, 0, 0, Variant::Null(), "6C 11 1D 00 00"},
      {"null numeric 7.0", 0x70000000, TDS_NUMERICNTYPE, 0, 0, Variant::Null(), "6C 11 1C 00 00"},
      {"nvarchar 7.4 plp", kTdsVersion74, TDS_NVARCHARTYPE, 0, 0, Variant(u"xy"),
       "E7 FF FF " + coll + " 04 00 00 00 00 00 00 00 04 00 00 00 78 00 79 00 00 00 00 00"},
      {"empty nvarchar 7.4", kTdsVersion74, TDS_NVARCHARTYPE, 0, 0, Variant(u""),
       "E7 FF FF " + coll + " 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"null nvarchar 7.4", kTdsVersion74, TDS_NVARCHARTYPE, 0, 0, Variant::Null(),
       "E7 FF FF " + coll + " FF FF FF FF FF FF FF FF"},
      {"nvarchar 7.1: maximum of 4000 characters in bytes", kTdsVersion71, TDS_NVARCHARTYPE, 0, 0, Variant(u"xy"),
       "E7 40 1F " + coll + " 04 00 78 00 79 00"},
      {"nvarchar 7.0 has no collation", 0x70000000, TDS_NVARCHARTYPE, 0, 0, Variant(u"x"), "E7 40 1F 02 00 78 00"},
      {"varchar in the collation's code page", kTdsVersion71, TDS_BIGVARCHRTYPE, 0, 0,
       Variant(std::string("caf\xC3\xA9")), "A7 40 1F " + coll + " 04 00 63 61 66 E9"},
      {"varbinary 7.1", kTdsVersion71, TDS_BIGVARBINTYPE, 0, 0, Variant::FromBytes(TBytes{1, 2}),
       "A5 40 1F 02 00 01 02"},
      {"varbinary 7.4", kTdsVersion74, TDS_BIGVARBINTYPE, 0, 0, Variant::FromBytes(TBytes{1, 2}),
       "A5 FF FF 02 00 00 00 00 00 00 00 02 00 00 00 01 02 00 00 00 00"},
      {"null text", kTdsVersion74, TDS_TEXTTYPE, 0, 0, Variant::Null(), "23 00 00 00 00 " + coll + " FF FF FF FF"},
      {"ntext", kTdsVersion74, TDS_NTEXTTYPE, 0, 0, Variant(u"ab"),
       "63 04 00 00 00 " + coll + " 04 00 00 00 61 00 62 00"},
      {"image", kTdsVersion74, TDS_IMAGETYPE, 0, 0, Variant::FromBytes(TBytes{9}), "22 01 00 00 00 01 00 00 00 09"},
      {"sql_variant int", kTdsVersion74, TDS_SSVARIANTTYPE, 0, 0, Variant(5),
       "62 06 00 00 00 06 00 00 00 38 00 05 00 00 00"},
      {"sql_variant word as INT", kTdsVersion74, TDS_SSVARIANTTYPE, 0, 0, Variant(uint16_t(40000)),
       "62 06 00 00 00 06 00 00 00 38 00 40 9C 00 00"},
      {"sql_variant shortint as SMALLINT", kTdsVersion74, TDS_SSVARIANTTYPE, 0, 0, Variant(int8_t(-1)),
       "62 04 00 00 00 04 00 00 00 34 00 FF FF"},
      {"sql_variant currency as MONEY", kTdsVersion74, TDS_SSVARIANTTYPE, 0, 0,
       Variant(Currency::FromRaw(15000)), "62 0A 00 00 00 0A 00 00 00 3C 00 00 00 00 00 98 3A 00 00"},
      {"sql_variant nvarchar", kTdsVersion74, TDS_SSVARIANTTYPE, 0, 0, Variant(u"x"),
       "62 0B 00 00 00 0B 00 00 00 E7 07 " + coll + " 02 00 78 00"},
      {"sql_variant null", kTdsVersion74, TDS_SSVARIANTTYPE, 0, 0, Variant::Null(),
       "62 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TParamFixture f(c.version);
    TTDSParamInfo p;
    InitParamInfo(p, 2, c.type, c.userType, 0);
    p.Scale = c.scale;
    WriteRpcParam(*f.Context, p, c.value);
    EXPECT_EQ(f.Bytes(), Hex(FromHex("00 00 " + c.hex)));
  }
}

TEST(ZudParams, ValuesThatWouldChangeRaise) {
  struct TCase {
    const char* what;
    uint8_t type;
    uint32_t userType;
    Variant value;
    const char* message;
  } cases[] = {
      {"tinyint below 0", TDS_INTNTYPE, 5, Variant(int8_t(-1)), "Value -1 is out of range for TINYINT"},
      {"tinyint above 255", TDS_INTNTYPE, 5, Variant(300), "Value 300 is out of range for TINYINT"},
      {"smallint", TDS_INTNTYPE, 6, Variant(40000), "Value 40000 is out of range for SMALLINT"},
      {"int", TDS_INTNTYPE, 7, Variant(int64_t(1) << 31), "Value 2147483648 is out of range for INT"},
      {"bigint from uint64", TDS_INTNTYPE, 42, Variant(uint64_t(1) << 63),
       "Value 9223372036854775808 is out of range for BIGINT"},
      {"unknown INTN user type", TDS_INTNTYPE, 99, Variant(1), "GetVarlenSize wrong UserType 99"},
      {"real overflow", TDS_FLTNTYPE, 23, Variant(1e300), "Value 1E300 is out of range for REAL"},
      {"datetime before 1753", TDS_DATETIMNTYPE, 12, Variant::FromDateTime(Dt(1752, 12, 31)),
       "Date-time value 1752-12-31 is out of range for DATETIME"},
      {"smalldatetime after 2079-06-06", TDS_DATETIMNTYPE, 22, Variant::FromDateTime(Dt(2079, 6, 7)),
       "Date-time value 2079-06-07 is out of range for SMALLDATETIME"},
      {"bad guid", TDS_GUIDTYPE, 0, Variant(u"not a guid"), "'not a guid' is not a valid GUID value"},
      {"varbinary from a number", TDS_BIGVARBINTYPE, 0, Variant(5),
       "Value of type Integer cannot be sent as binary data"},
      {"numeric of 39 digits", TDS_NUMERICNTYPE, 0, Variant(Bcd(u"123456789012345678901234567890123456789")),
       "Numeric value 123456789012345678901234567890123456789 exceeds the precision of 38 digits"},
      {"numeric beyond 128 bits", TDS_NUMERICNTYPE, 0, Variant(Bcd(u"1234567890123456789012345678901234567890")),
       "Numeric overflow"},
      {"fixed type", TDS_INT4TYPE, 0, Variant(1), "Unknown lengthType 0"},
      {"char is never sent", TDS_BIGCHARTYPE, 0, Variant(u"a"), "LENGTH_TYPE_USHORT: TdsFieldType 175 not implemented yet"},
      {"image from text", TDS_IMAGETYPE, 0, Variant(u"a"), "Not an array or Blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TParamFixture f;
    TTDSParamInfo p;
    InitParamInfo(p, 2, c.type, c.userType, 0);
    p.Name = u"@p";
    EXPECT_EQ(Message([&] { WriteRpcParam(*f.Context, p, c.value); }), c.message);
    EXPECT_EQ(f.Context->GetWriter()->WritePos, 0) << "a failed parameter leaves nothing behind";
  }
}

TEST(ZudParams, TimeScaleOutsideItsRangeRaises) {
  TParamFixture f;
  TTDSParamInfo p;
  InitParamInfo(p, 2, TDS_DATETIME2NTYPE, 0, 0);
  p.Scale = 8;
  EXPECT_EQ(Message([&] { WriteRpcParam(*f.Context, p, Variant::FromDateTime(1.0)); }),
            "Invalid fractional seconds scale 8");
  EXPECT_EQ(Message([&] { GetParamDeclaration(*f.Context, p, Variant::Null()); }),
            "Invalid fractional seconds scale 8");
}

TEST(ZudParams, SqlVariantLimits) {
  TParamFixture f;
  EXPECT_NE(Message([&] { AddVariantParam(*f.Context, true, Variant::FromBytes(TBytes(8001, 1))); }), "no error");
  EXPECT_EQ(Message([&] { AddVariantParam(*f.Context, true, Variant(uint64_t(1) << 63)); }),
            "Value 9223372036854775808 is out of range for BIGINT");
  EXPECT_EQ(Message([&] { AddVariantParam(*f.Context, true, Variant(Bcd(u"1.5"))); }),
            "Variant type 272 out of VariantTypeToTdsParamType size");
  f.Reset();
  AddVariantParam(*f.Context, false, Variant::FromBytes(TBytes(8000, 7)));
  EXPECT_EQ(f.Context->GetWriter()->WritePos, 4 + 2 + 2 + 8000);
}

// 8-bit text goes in the code page of the session's database collation,
// labelled with it, with the client's translation on or off, whatever the
// client's locale: Cyrillic in a Cyrillic collation and any text in a UTF-8
// one arrive whole. A link that has no collation labels the text with the
// client's.
TEST(ZudParams, CharacterValuesGoInTheDatabaseCollation) {
  const std::string privet = "\xD0\xBF\xD1\x80\xD0\xB8";  // при
  const struct {
    const char* what;
    std::array<uint8_t, 5> collation;
    const char* bytes;
  } cases[] = {
      {"Cyrillic_General_CI_AS", {0x19, 0x04, 0xD0, 0x00, 0x00}, "03 00 EF F0 E8"},
      {"SQL_Latin1_General_CP1251_CI_AS", {0x09, 0x04, 0xD0, 0x00, 0x6A}, "03 00 EF F0 E8"},
      {"Latin1_General_100_CI_AS_SC_UTF8", {0x09, 0x04, 0xD0, 0x24, 0x00}, "06 00 D0 BF D1 80 D0 B8"},
  };
  for (const auto& c : cases) {
    for (bool conversion : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (conversion ? " AutoTranslate" : " no AutoTranslate"));
      TParamFixture f(kTdsVersion71);
      f.Link.ServerCollation.Bytes = c.collation;
      f.Context->CharConversion = conversion;
      TTDSParamInfo p;
      InitParamInfo(p, 2, TDS_BIGVARCHRTYPE, 0, 0);
      p.Direction = pdInput;
      WriteRpcParam(*f.Context, p, Variant(privet));
      EXPECT_EQ(f.Bytes(), Hex(FromHex("00 00 A7 40 1F")) + " " + Hex(c.collation.data(), 5) + " " + c.bytes);
      EXPECT_EQ(StringToUtf8(GetParamDeclaration(*f.Context, p, Variant(privet))),
                c.collation[3] == 0x24 ? "VARCHAR(6)" : "VARCHAR(3)");
    }
  }
  TParamFixture f(kTdsVersion71);
  f.Link.ServerCollation = TTDSCollation{};
  TTDSParamInfo p;
  InitParamInfo(p, 2, TDS_BIGVARCHRTYPE, 0, 0);
  WriteRpcParam(*f.Context, p, Variant("a"));
  EXPECT_EQ(f.Bytes(), Hex(FromHex("00 00 A7 40 1F")) + " " + Hex(ClientCollation().Bytes.data(), 5) + " 01 00 61");
}

// Text the code page of the database's collation cannot hold whole goes as
// Unicode (VARCHAR as NVARCHAR, TEXT as NTEXT); held text, ASCII, a _UTF8
// collation, a null, bytes and a number keep the 8-bit type.
TEST(ZudParams, TextTheCodePageCannotHoldGoesAsUnicode) {
  const std::array<uint8_t, 5> latin1 = kServerCollation, cyrillic = {0x19, 0x04, 0xD0, 0x00, 0x00},
                               utf8 = {0x09, 0x04, 0xD0, 0x24, 0x00};
  const std::string privet = "\xD0\xBF\xD1\x80\xD0\xB8", euro = "\xE2\x82\xAC \xC3\xBC", smile = "\xF0\x9F\x98\x80",
                    yen = "\xC2\xA5";  // a best-fit code ('Y') is no code
  const struct {
    std::array<uint8_t, 5> Collation;
    Variant Value;
    uint8_t Type, Sent;
  } cases[] = {
      {latin1, Variant(privet), TDS_BIGVARCHRTYPE, TDS_NVARCHARTYPE},
      {latin1, Variant(privet), TDS_TEXTTYPE, TDS_NTEXTTYPE},
      {latin1, Variant(Utf8ToString(privet)), TDS_BIGVARCHRTYPE, TDS_NVARCHARTYPE},
      {latin1, Variant(smile), TDS_BIGVARCHRTYPE, TDS_NVARCHARTYPE},
      {latin1, Variant(euro), TDS_BIGVARCHRTYPE, TDS_BIGVARCHRTYPE},
      {latin1, Variant(yen), TDS_BIGVARCHRTYPE, TDS_BIGVARCHRTYPE},
      {cyrillic, Variant(privet), TDS_BIGVARCHRTYPE, TDS_BIGVARCHRTYPE},
      {cyrillic, Variant(euro), TDS_BIGVARCHRTYPE, TDS_NVARCHARTYPE},
      {cyrillic, Variant(yen), TDS_BIGVARCHRTYPE, TDS_NVARCHARTYPE},
      {utf8, Variant(privet + smile), TDS_BIGVARCHRTYPE, TDS_BIGVARCHRTYPE},
      {cyrillic, Variant("plain ASCII"), TDS_BIGVARCHRTYPE, TDS_BIGVARCHRTYPE},
      {cyrillic, Variant::Null(), TDS_BIGVARCHRTYPE, TDS_BIGVARCHRTYPE},
      {cyrillic, Variant(12), TDS_BIGVARCHRTYPE, TDS_BIGVARCHRTYPE},
      {cyrillic, Variant::FromBytes(TBytes{0xC3, 0xBC}), TDS_BIGVARCHRTYPE, TDS_BIGVARCHRTYPE},
      {cyrillic, Variant(euro), TDS_NVARCHARTYPE, TDS_NVARCHARTYPE},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    TParamFixture f(kTdsVersion74);
    f.Link.ServerCollation.Bytes = cases[i].Collation;
    EXPECT_EQ(int(TypeForText(*f.Context, cases[i].Type, cases[i].Value)), int(cases[i].Sent));
  }
  // A memo blob's text is looked at as a string's is.
  TParamFixture f(kTdsVersion74);
  auto* blob = new TBlob(false);
  const Variant memo = blob->ToVariant();
  blob->Free();
  blob->SetAsAnsiString(privet);
  EXPECT_EQ(int(TypeForText(*f.Context, TDS_BIGVARCHRTYPE, memo)), int(TDS_NVARCHARTYPE));
  blob->SetAsAnsiString(euro);
  EXPECT_EQ(int(TypeForText(*f.Context, TDS_BIGVARCHRTYPE, memo)), int(TDS_BIGVARCHRTYPE));
}

// A DATETIME's ticks: the value's own fraction rounded once, half up, to
// 1/300 s; a time that rounds to 24:00 is the next day's midnight; past
// 9999-12-31 (after the rounding) and before 1753-01-01 it raises.
TEST(ZudParams, DatetimeTicksAreTheValuesFractionRoundedOnce) {
  const auto stamp = [](int y, int mo, int d, int h, int mi, int sec, uint32_t ns) {
    TSQLTimeStamp t{};
    t.Year = uint16_t(y), t.Month = uint16_t(mo), t.Day = uint16_t(d);
    t.Hour = uint16_t(h), t.Minute = uint16_t(mi), t.Second = uint16_t(sec), t.Fractions = ns;
    return Variant(t);
  };
  const struct {
    Variant Value;
    int32_t Days, Ticks;  // Days -1 000 000: raises
  } cases[] = {
      {stamp(1900, 1, 1, 0, 0, 0, 0), 0, 0},
      {stamp(1900, 1, 1, 0, 0, 0, 1666666), 0, 0},         // 0.49999 ticks
      {stamp(1900, 1, 1, 0, 0, 0, 1666667), 0, 1},         // 0.50000 ticks
      {stamp(1900, 1, 1, 0, 0, 0, 5000000), 0, 2},         // .005: 1.5 ticks, up (.007)
      {stamp(1900, 1, 1, 0, 0, 0, 995000000), 0, 299},     // .995: 298.5 ticks, up (.997)
      {stamp(1900, 1, 1, 23, 59, 59, 998300000), 0, 25919999},
      {stamp(1900, 1, 1, 23, 59, 59, 998400000), 1, 0},    // the next day's midnight
      {stamp(1900, 1, 1, 23, 59, 59, 999999999), 1, 0},
      {stamp(1753, 1, 1, 0, 0, 0, 0), -53690, 0},
      {stamp(1752, 12, 31, 23, 59, 59, 998400000), -53690, 0},  // rounds into the range
      {stamp(1752, 12, 31, 23, 59, 59, 998300000), -1000000, 0},
      {stamp(9999, 12, 31, 23, 59, 59, 998300000), 2958463, 25919999},
      {stamp(9999, 12, 31, 23, 59, 59, 998400000), -1000000, 0},
      {Variant::FromDateTime(EncodeDate(1900, 1, 2) + EncodeTime(23, 59, 59, 999)), 2, 0},
      {Variant::FromDateTime(EncodeDate(1900, 1, 2) + EncodeTime(12, 0, 0, 995)), 1, 12960000 + 299},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    int32_t days = -7, ticks = -7;
    if (cases[i].Days == -1000000) {
      EXPECT_THROW(DateTimeToZudDateTime(cases[i].Value, days, ticks), ERangeError);
      continue;
    }
    DateTimeToZudDateTime(cases[i].Value, days, ticks);
    EXPECT_EQ(days, cases[i].Days);
    EXPECT_EQ(ticks, cases[i].Ticks);
  }
}

TEST(ZudParams, BlobValues) {
  TParamFixture f;
  auto* blob = new TBlob(true);
  blob->SetAsWideString(u"hi");
  const Variant v = Variant::FromSharedObject(blob);
  blob->Release();
  TTDSParamInfo p;
  InitParamInfo(p, 2, TDS_NTEXTTYPE, 0, 0);
  WriteRpcParam(*f.Context, p, v);
  EXPECT_EQ(f.Bytes(), "00 00 63 04 00 00 00 " + std::string(kCollHex) + " 04 00 00 00 68 00 69 00");
  f.Reset();
  InitParamInfo(p, 2, TDS_NVARCHARTYPE, 0, 0);
  WriteRpcParam(*f.Context, p, v);
  EXPECT_EQ(f.Bytes(), "00 00 E7 FF FF " + std::string(kCollHex) +
                           " 04 00 00 00 00 00 00 00 04 00 00 00 68 00 69 00 00 00 00 00");
}

TEST(ZudParams, Declarations) {
  struct TCase {
    const char* what;
    uint32_t version;
    uint8_t type;
    uint32_t userType;
    TParamDirection dir;
    int32_t size;
    int32_t scale;
    Variant value;
    const char16_t* text;
  } cases[] = {
      {"int", kTdsVersion74, TDS_INTNTYPE, 7, pdInput, 0, 0, Variant(1), u"INT"},
      {"unknown direction is output", kTdsVersion74, TDS_INTNTYPE, 42, pdUnknown, 0, 0, Variant(1), u"BIGINT OUTPUT"},
      {"null varchar 7.1", kTdsVersion71, TDS_BIGVARCHRTYPE, 0, pdInput, 0, 0, Variant::Null(), u"VARCHAR(1)"},
      {"null varchar 7.2", kTdsVersion72, TDS_BIGVARCHRTYPE, 0, pdInput, 0, 0, Variant::Null(), u"VARCHAR(MAX)"},
      {"null varchar of size 20", kTdsVersion72, TDS_BIGVARCHRTYPE, 0, pdInput, 20, 0, Variant::Null(), u"VARCHAR(20)"},
      {"varchar abc", kTdsVersion74, TDS_BIGVARCHRTYPE, 0, pdInput, 0, 0, Variant("abc"), u"VARCHAR(3)"},
      {"varchar counts encoded bytes", kTdsVersion74, TDS_BIGVARCHRTYPE, 0, pdInput, 0, 0,
       Variant(std::string("\xC3\xA9\xC3\xA9")), u"VARCHAR(2)"},
      {"varchar 9000 bytes 7.1", kTdsVersion71, TDS_BIGVARCHRTYPE, 0, pdInput, 0, 0, Variant(std::string(9000, 'a')),
       u"VARCHAR(8000)"},
      {"varchar 9000 bytes 7.4", kTdsVersion74, TDS_BIGVARCHRTYPE, 0, pdInput, 0, 0, Variant(std::string(9000, 'a')),
       u"VARCHAR(MAX)"},
      {"nvarchar 4001 chars 7.1", kTdsVersion71, TDS_NVARCHARTYPE, 0, pdInput, 0, 0, Variant(String(4001, u'a')),
       u"NVARCHAR(4000)"},
      {"null nvarchar of size 5000", kTdsVersion74, TDS_NVARCHARTYPE, 0, pdInput, 5000, 0, Variant::Null(),
       u"NVARCHAR(MAX)"},
      {"empty nvarchar takes the size", kTdsVersion74, TDS_NVARCHARTYPE, 0, pdInput, 10, 0, Variant(u""),
       u"NVARCHAR(10)"},
      {"varbinary 7.1", kTdsVersion71, TDS_BIGVARBINTYPE, 0, pdInput, 0, 0, Variant::FromBytes(TBytes{1}),
       u"VARBINARY(8000)"},
      {"varbinary 7.2", kTdsVersion72, TDS_BIGVARBINTYPE, 0, pdInput, 0, 0, Variant::FromBytes(TBytes{1}),
       u"VARBINARY(MAX)"},
      {"null numeric", kTdsVersion74, TDS_NUMERICNTYPE, 0, pdInput, 0, 0, Variant::Null(), u"NUMERIC(8,2)"},
      {"null numeric with size", kTdsVersion74, TDS_NUMERICNTYPE, 0, pdInput, 18, 4, Variant::Null(),
       u"NUMERIC(18,4)"},
      {"decimal from its value", kTdsVersion74, TDS_DECIMALNTYPE, 0, pdInput, 0, 0, Variant(Bcd(u"-12.345")),
       u"DECIMAL(5,3)"},
      {"bcd as decimal", kTdsVersion74, TDS_FLTNTYPE, 26, pdInput, 0, 0, Variant(Bcd(u"1.5")), u"DECIMAL(2,1)"},
      {"uint64", kTdsVersion74, TDS_INTNTYPE, 46, pdInput, 0, 0, Variant(uint64_t(1)), u"NUMERIC(1,0)"},
      {"word", kTdsVersion74, TDS_INTNTYPE, 44, pdInput, 0, 0, Variant(uint16_t(1)), u"INT"},
      {"time", kTdsVersion74, TDS_TIMENTYPE, 0, pdInput, 0, 3, Variant::Null(), u"TIME(3)"},
      {"datetimeoffset output", kTdsVersion74, TDS_DATETIMEOFFSETNTYPE, 0, pdOutput, 0, 7, Variant::Null(),
       u"DATETIMEOFFSET(7) OUTPUT"},
      {"smalldatetime", kTdsVersion74, TDS_DATETIMNTYPE, 22, pdInput, 0, 0, Variant::Null(), u"SMALLDATETIME"},
      {"datetime", kTdsVersion74, TDS_DATETIMNTYPE, 12, pdInput, 0, 0, Variant::Null(), u"DATETIME"},
      {"real", kTdsVersion74, TDS_FLTNTYPE, 23, pdInput, 0, 0, Variant::Null(), u"REAL"},
      {"float", kTdsVersion74, TDS_FLTNTYPE, 8, pdInput, 0, 0, Variant::Null(), u"FLOAT"},
      {"guid", kTdsVersion74, TDS_GUIDTYPE, 0, pdInput, 0, 0, Variant::Null(), u"UNIQUEIDENTIFIER"},
      {"sql_variant", kTdsVersion74, TDS_SSVARIANTTYPE, 0, pdInput, 0, 0, Variant::Null(), u"SQL_VARIANT"},
      {"table type", kTdsVersion74, TDS_TABLETYPE, 0, pdInput, 0, 0, Variant::Null(), u"SQL_VARIANT"},
      {"null type is never output", kTdsVersion74, TDS_NULLTYPE, 0, pdOutput, 0, 0, Variant::Null(), u"SQL_VARIANT"},
      // An output is declared for what the statement may set: its described
      // size (bytes of the host's buffer), the value's when longer, else MAX.
      {"inout nvarchar of 400 bytes", kTdsVersion74, TDS_NVARCHARTYPE, 0, pdInputOutput, 400, 0, Variant(u"z"),
       u"NVARCHAR(200) OUTPUT"},
      {"inout nvarchar longer than described", kTdsVersion74, TDS_NVARCHARTYPE, 0, pdInputOutput, 4, 0,
       Variant(u"abcdef"), u"NVARCHAR(6) OUTPUT"},
      {"inout varchar of 20 bytes", kTdsVersion74, TDS_BIGVARCHRTYPE, 0, pdInputOutput, 20, 0, Variant("o"),
       u"VARCHAR(20) OUTPUT"},
      {"output nvarchar undescribed", kTdsVersion74, TDS_NVARCHARTYPE, 0, pdOutput, 0, 0, Variant::Null(),
       u"NVARCHAR(MAX) OUTPUT"},
      {"inout nvarchar undescribed", kTdsVersion74, TDS_NVARCHARTYPE, 0, pdInputOutput, 0, 0, Variant(u"z"),
       u"NVARCHAR(MAX) OUTPUT"},
      {"inout nvarchar undescribed 7.1", kTdsVersion71, TDS_NVARCHARTYPE, 0, pdInputOutput, 0, 0, Variant(u"z"),
       u"NVARCHAR(4000) OUTPUT"},
      {"output nvarchar past 8000 bytes", kTdsVersion74, TDS_NVARCHARTYPE, 0, pdOutput, 9000, 0, Variant::Null(),
       u"NVARCHAR(MAX) OUTPUT"},
      {"inout varbinary of 10 bytes", kTdsVersion74, TDS_BIGVARBINTYPE, 0, pdInputOutput, 10, 0,
       Variant::FromBytes(TBytes{1}), u"VARBINARY(10) OUTPUT"},
      {"output varbinary undescribed 7.1", kTdsVersion71, TDS_BIGVARBINTYPE, 0, pdOutput, 0, 0, Variant::Null(),
       u"VARBINARY(8000) OUTPUT"},
      {"return value varchar", kTdsVersion74, TDS_BIGVARCHRTYPE, 0, pdResult, 0, 0, Variant::Null(),
       u"VARCHAR(MAX) OUTPUT"},
      // A decimal output holds 38 digits at the described or the value's
      // scale; with neither, ten fraction digits.
      {"inout numeric 0.5", kTdsVersion74, TDS_NUMERICNTYPE, 0, pdInputOutput, 2, 1, Variant(Bcd(u"0.5")),
       u"NUMERIC(38,1) OUTPUT"},
      {"inout numeric described scale 4", kTdsVersion74, TDS_NUMERICNTYPE, 0, pdInputOutput, 10, 4,
       Variant(Bcd(u"0.5000")), u"NUMERIC(38,4) OUTPUT"},
      {"output numeric described", kTdsVersion74, TDS_NUMERICNTYPE, 0, pdOutput, 12, 3, Variant::Null(),
       u"NUMERIC(38,3) OUTPUT"},
      {"output numeric undescribed", kTdsVersion74, TDS_NUMERICNTYPE, 0, pdOutput, 0, 0, Variant::Null(),
       u"NUMERIC(38,10) OUTPUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TParamFixture f(c.version);
    TTDSParamInfo p;
    InitParamInfo(p, 2, c.type, c.userType, 0);
    p.Direction = c.dir;
    p.Size = c.size;
    p.Scale = c.scale;
    EXPECT_EQ(StringToUtf8(GetParamDeclaration(*f.Context, p, c.value)), StringToUtf8(c.text));
  }
  TParamFixture f;
  TTDSParamInfo p;
  InitParamInfo(p, 2, TDS_INTNTYPE, 44 + 1, 0);
  EXPECT_EQ(Message([&] { GetParamDeclaration(*f.Context, p, Variant(1)); }), "GetParamDeclaration: Unknown UserType 45");
}

TEST(ZudParams, UserParamsStatusAndNames) {
  TParamFixture f(kTdsVersion71);
  f.Add(u"a", TDS_INTNTYPE, 7, pdInput, Variant(5));
  f.Add(u"b", TDS_INTNTYPE, 7, pdInput, Variant::Null(), false);        // unbound input: default
  f.Add(u"c", TDS_INTNTYPE, 7, pdInputOutput, Variant(6));
  f.Add(u"d", TDS_INTNTYPE, 7, pdOutput, Variant::Null(), false);       // unbound output
  f.Add(u"r", TDS_INTNTYPE, 7, pdResult, Variant::Null());              // passed over unless a batch
  f.Add(u"s", TDS_INTNTYPE, 7, pdInput, Variant(1)).Skip = true;        // passed over
  const auto before = f.Context->ParamRefs;
  WriteUserParams(*f.Context, true, 0, 100);
  EXPECT_EQ(f.Bytes(), Hex(FromHex("02 40 00 61 00 00 26 04 04 05 00 00 00"
                                   "02 40 00 62 00 02 1F"
                                   "02 40 00 63 00 01 26 04 04 06 00 00 00"
                                   "02 40 00 64 00 03 26 04 00")));
  ASSERT_EQ(f.Context->ParamRefs.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(f.Context->ParamRefs[i].Name, before[i].Name);
    EXPECT_EQ(f.Context->ParamRefs[i].Status, before[i].Status);
    EXPECT_EQ(f.Context->ParamRefs[i].TdsFieldType, before[i].TdsFieldType);
  }
  // Unnamed, a range, and a batch sends the result parameter.
  f.Reset();
  f.Context->SentAsBatch = true;
  WriteUserParams(*f.Context, false, 3, 4);
  EXPECT_EQ(f.Bytes(), Hex(FromHex("00 03 26 04 00 00 01 26 04 00")));
}

TEST(ZudParams, DeclarationsParameter) {
  TParamFixture f(kTdsVersion74);
  f.Add(u"a", TDS_INTNTYPE, 7, pdInput, Variant(1));
  f.Add(u"b", TDS_NVARCHARTYPE, 0, pdOutput, Variant(u"xy"));
  f.Add(u"r", TDS_INTNTYPE, 7, pdResult, Variant::Null());
  EXPECT_EQ(StringToUtf8(ParamDeclarationText(*f.Context)), "@a INT,@b NVARCHAR(MAX) OUTPUT");
  f.Context->LeadingParamCount = 2;
  WriteParamDeclarations(*f.Context);
  EXPECT_EQ(f.Context->LeadingParamCount, 3);
  const String text = u"@a INT,@b NVARCHAR(MAX) OUTPUT";
  std::string expect = "00 00 63 ";
  auto le32 = [](uint32_t v) { return Hex(std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}); };
  expect += le32(uint32_t(text.size() * 2)) + " " + kCollHex + " " + le32(uint32_t(text.size() * 2));
  for (char16_t ch : text) expect += " " + Hex(std::string{char(ch), char(ch >> 8)});
  EXPECT_EQ(f.Bytes(), expect);

  TParamFixture g;
  g.Add(std::u16string(129, u'n').c_str(), TDS_INTNTYPE, 7, pdInput, Variant(1));
  EXPECT_EQ(Message([&] { WriteParamDeclarations(*g.Context); }).substr(0, 15), "Parameter name ");
}

}  // namespace
}  // namespace jvo
