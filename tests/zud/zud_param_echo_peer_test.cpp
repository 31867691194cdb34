// Parameters of every type through the command, to procedures of the
// loopback test server that echo them, beside tedious calling the same
// procedures with the same values:
// - each procedure returns its parameter (v) and the server's text of it
//   (t, a CAST to nvarchar(max)); the text we get back must be the expected
//   one, and so must tedious's, so both clients passed the same value;
// - where both clients declare the parameter alike, the bytes of the
//   parameter after its name (status, type information, value) are the same.
//   Where they differ, the case says why, and the values alone are compared.
// A missing peer fails the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtl/bcd.h"
#include "rtl/datetime.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"
#include "zud/mssql_connection.h"
#include "zud/type_mapping.h"
#include "zud/zud_command.h"
#include "zud/zud_record_set.h"
#include "zud_fixture.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

using test::JsonNumber;
using test::JsonString;


std::string HexOf(const void* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TDateTime Dt(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  return EncodeDate(uint16_t(y), uint16_t(m), uint16_t(d)) +
         EncodeTime(uint16_t(h), uint16_t(n), uint16_t(s), uint16_t(ms));
}

// Dto: a time stamp with offset; fractions in nanoseconds.
TSQLTimeStampOffset Dto(int y, int m, int d, int h, int n, int s, uint32_t fractions, int oh, int om) {
  TSQLTimeStampOffset t{};
  t.Year = uint16_t(y);
  t.Month = uint16_t(m);
  t.Day = uint16_t(d);
  t.Hour = uint16_t(h);
  t.Minute = uint16_t(n);
  t.Second = uint16_t(s);
  t.Fractions = fractions;
  t.TimeZoneHour = int16_t(oh);
  t.TimeZoneMinute = int16_t(om);
  return t;
}

// How our request compares with tedious's.
enum TBytesRule {
  kNoTedious,  // tedious cannot send the type (xml, sql_variant) or the value (beyond a double)
  kSameBytes,  // status, type information and value byte for byte
  kValueOnly,  // tedious declares the type differently (see Why)
  // The same but for the 8-byte total length of a PLP value, which we
  // write (the value's length) and tedious leaves unknown (FE FF .. FF);
  // the protocol allows both. The chunks and the terminator are the same.
  kSamePlpChunks,
};

constexpr const char* kSmallWhy =
    "from 7.3 on every date-time goes as datetime2(7), a smalldatetime one too; tedious sends smalldatetime";

struct TParamEchoCase {
  const char* Proc;
  const char* SqlType;  // the procedure's parameter
  uint16_t DataType;    // ours
  int32_t Size;
  int32_t Scale;
  Variant Value;
  bool SmallDateTime;
  std::string Expect;  // the server's text of the value (UTF-8), or "x" + hex for binary types
  TBytesRule Rule;
  const char* TediousType = "";
  const char* TediousValue = "";
  const char* TediousOptions = "{}";
  const char* Why = "";
};

bool IsBinary(const char* SqlType) { return std::strstr(SqlType, "binary") != nullptr; }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<TParamEchoCase>& Cases() {
  static const std::vector<TParamEchoCase> cases = [] {
    const std::string longAnsi = Repeat("abc\xc3\xa9", 2500);                      // 10,000 characters, cp1252
    const std::string longWide = Repeat("\xd0\x96\xe6\x97\xa5\xf0\x9f\x98\x80", 1500);  // 4,500 code units
    TBytes longBytes(9000);
    for (size_t i = 0; i < longBytes.size(); ++i) longBytes[i] = uint8_t(i * 7);
    const std::string longHex = "x" + HexOf(longBytes.data(), longBytes.size());
    return std::vector<TParamEchoCase>{
        // date and time
        {"e_date_min", "date", dtDate, 0, 0, Variant::FromDateTime(Dt(1, 1, 1)), false, "0001-01-01", kSameBytes,
         "Date", "new Date('0001-01-01T00:00:00Z')"},
        {"e_date_max", "date", dtDate, 0, 0, Variant::FromDateTime(Dt(9999, 12, 31)), false, "9999-12-31",
         kSameBytes, "Date", "new Date('9999-12-31T00:00:00Z')"},
        {"e_time7", "time(7)", dtTime, 0, 7, Variant::FromDateTime(Dt(1899, 12, 30, 23, 59, 59, 999)), false,
         "23:59:59.9990000", kSameBytes, "Time", "new Date('1970-01-01T23:59:59.999Z')", "{ scale: 7 }"},
        {"e_time3", "time(3)", dtTime, 0, 3, Variant::FromDateTime(Dt(1899, 12, 30, 12, 34, 56, 789)), false,
         "12:34:56.789", kSameBytes, "Time", "new Date('1970-01-01T12:34:56.789Z')", "{ scale: 3 }"},
        // A TIME without a scale of its own goes out with three fraction
        // digits (its milliseconds kept); tedious was told scale 0.
        {"e_time0", "time(0)", dtTime, 0, 0, Variant::FromDateTime(Dt(1899, 12, 30)), false, "00:00:00",
         kValueOnly, "Time", "new Date('1970-01-01T00:00:00Z')", "{ scale: 0 }"},
        {"e_datetime_min", "datetime", dtDateTime, 0, 0, Variant::FromDateTime(Dt(1753, 1, 1)), false,
         "1753-01-01 00:00:00.000", kValueOnly, "DateTime", "new Date('1753-01-01T00:00:00Z')", "{}",
         "a date-time goes as datetime2(7) from 7.3 on, tedious sends datetime"},
        {"e_datetime_max", "datetime", dtDateTime, 0, 0, Variant::FromDateTime(Dt(9999, 12, 31, 23, 59, 59, 997)),
         false, "9999-12-31 23:59:59.997", kValueOnly, "DateTime", "new Date('9999-12-31T23:59:59.997Z')", "{}",
         "a date-time goes as datetime2(7) from 7.3 on, tedious sends datetime"},
        {"e_smalldt_min", "smalldatetime", dtDateTime, 0, 0, Variant::FromDateTime(Dt(1900, 1, 1)), true,
         "1900-01-01 00:00:00", kValueOnly, "SmallDateTime", "new Date('1900-01-01T00:00:00Z')", "{}", kSmallWhy},
        {"e_smalldt_max", "smalldatetime", dtDateTime, 0, 0, Variant::FromDateTime(Dt(2079, 6, 6, 23, 59)), true,
         "2079-06-06 23:59:00", kValueOnly, "SmallDateTime", "new Date('2079-06-06T23:59:00Z')", "{}", kSmallWhy},
        {"e_dt2_min", "datetime2(7)", dtSQLTimeStamp, 0, 0, Variant(test::Ts(1, 1, 1, 0, 0, 0, 0)), false,
         "0001-01-01 00:00:00.0000000", kSameBytes, "DateTime2", "new Date('0001-01-01T00:00:00Z')",
         "{ scale: 7 }"},
        {"e_dt2_max", "datetime2(7)", dtSQLTimeStamp, 0, 0, Variant(test::Ts(9999, 12, 31, 23, 59, 59, 999000000)), false,
         "9999-12-31 23:59:59.9990000", kSameBytes, "DateTime2", "new Date('9999-12-31T23:59:59.999Z')",
         "{ scale: 7 }"},
        {"e_dto_utc", "datetimeoffset(7)", dtSQLTimeStampOffset, 0, 0,
         Variant(Dto(2021, 3, 1, 10, 0, 0, 250000000, 0, 0)), false, "2021-03-01 10:00:00.2500000 +00:00", kSameBytes,
         "DateTimeOffset", "new Date('2021-03-01T10:00:00.250Z')", "{ scale: 7 }"},
        // tedious takes the offset from the process's time zone: the far
        // offsets are ours alone.
        {"e_dto_east", "datetimeoffset(7)", dtSQLTimeStampOffset, 0, 0,
         Variant(Dto(9999, 12, 31, 23, 59, 59, 999000000, 14, 0)), false, "9999-12-31 23:59:59.9990000 +14:00",
         kNoTedious},
        {"e_dto_west", "datetimeoffset(7)", dtSQLTimeStampOffset, 0, 0,
         Variant(Dto(1, 1, 1, 0, 0, 0, 0, -14, 0)), false, "0001-01-01 00:00:00.0000000 -14:00", kNoTedious},
        {"e_dto_half", "datetimeoffset(7)", dtSQLTimeStampOffset, 0, 0,
         Variant(Dto(2000, 2, 29, 5, 30, 0, 1000000, 5, 30)), false, "2000-02-29 05:30:00.0010000 +05:30", kNoTedious},
        // Below a millisecond (tedious sends JavaScript dates: milliseconds).
        {"e_dto_sub_ms", "datetimeoffset(7)", dtSQLTimeStampOffset, 0, 0,
         Variant(Dto(2021, 3, 1, 10, 0, 0, 123456700, -5, 0)), false, "2021-03-01 10:00:00.1234567 -05:00",
         kNoTedious},
        {"e_dt2_sub_ms", "datetime2(7)", dtSQLTimeStamp, 0, 0, Variant(test::Ts(2021, 3, 1, 9, 5, 7, 100)), false,
         "2021-03-01 09:05:07.0000001", kNoTedious},
        // GUID: mixed-endian on the wire, the same text back
        {"e_guid", "uniqueidentifier", dtGUID, 0, 0, Variant(String(u"{00112233-4455-6677-8899-AABBCCDDEEFF}")),
         false, "00112233-4455-6677-8899-AABBCCDDEEFF", kSameBytes, "UniqueIdentifier",
         "'00112233-4455-6677-8899-AABBCCDDEEFF'"},
        {"e_guid_ff", "uniqueidentifier", dtGUID, 0, 0, Variant(String(u"ffffffff-0000-ffff-0000-ffffffffffff")),
         false, "FFFFFFFF-0000-FFFF-0000-FFFFFFFFFFFF", kSameBytes, "UniqueIdentifier",
         "'ffffffff-0000-ffff-0000-ffffffffffff'"},
        // decimal and numeric with the value's own precision and scale
        {"e_dec10_2", "decimal(10,2)", dtFMTBCD, 0, 0, Variant(StrToBcd(u"-12345678.91")), false, "-12345678.91",
         kValueOnly, "Decimal", "-12345678.91", "{ precision: 10, scale: 2 }",
         "we send numeric with the value's precision and 17 bytes, tedious decimal(10,2) in 9"},
        {"e_dec38_0", "decimal(38,0)", dtFMTBCD, 0, 0, Variant(StrToBcd(u"99999999999999999999999999999999999999")),
         false, "99999999999999999999999999999999999999", kNoTedious},
        {"e_num38_0_neg", "numeric(38,0)", dtFMTBCD, 0, 0,
         Variant(StrToBcd(u"-99999999999999999999999999999999999999")), false,
         "-99999999999999999999999999999999999999", kNoTedious},
        {"e_dec38_10", "decimal(38,10)", dtFMTBCD, 0, 0,
         Variant(StrToBcd(u"-1234567890123456789012345678.0123456789")), false,
         "-1234567890123456789012345678.0123456789", kNoTedious},
        {"e_num38_38", "numeric(38,38)", dtFMTBCD, 0, 0,
         Variant(StrToBcd(u"0.00000000000000000000000000000000000001")), false,
         "0.00000000000000000000000000000000000001", kNoTedious},
        {"e_dec_scale", "decimal(12,6)", dtFMTBCD, 0, 0, Variant(StrToBcd(u"0.5")), false, "0.500000", kNoTedious},
        {"e_bcd", "decimal(18,4)", dtBCD, 0, 0, Variant(StrToBcd(u"-123.4567")), false, "-123.4567", kNoTedious},
        // money
        {"e_money", "money", dtCurrency, 0, 0, Variant(Currency::FromRaw(123456789)), false, "12345.6789",
         kSameBytes, "Money", "12345.6789"},
        {"e_money_min", "money", dtCurrency, 0, 0, Variant(Currency::FromRaw(INT64_MIN)), false,
         "-922337203685477.5808", kNoTedious},
        {"e_money_max", "money", dtCurrency, 0, 0, Variant(Currency::FromRaw(INT64_MAX)), false,
         "922337203685477.5807", kNoTedious},
        {"e_smallmoney_min", "smallmoney", dtCurrency, 0, 0, Variant(Currency::FromRaw(-2147483648LL)), false,
         "-214748.3648", kValueOnly, "SmallMoney", "-214748.3648", "{}",
         "a currency goes as money (8 bytes), tedious sends smallmoney (4)"},
        {"e_smallmoney_max", "smallmoney", dtCurrency, 0, 0, Variant(Currency::FromRaw(2147483647LL)), false,
         "214748.3647", kValueOnly, "SmallMoney", "214748.3647", "{}",
         "a currency goes as money (8 bytes), tedious sends smallmoney (4)"},
        // integers
        {"e_tinyint_max", "tinyint", dtUInt8, 0, 0, Variant(uint8_t(255)), false, "255", kSameBytes, "TinyInt",
         "255"},
        {"e_tinyint_min", "tinyint", dtUInt8, 0, 0, Variant(uint8_t(0)), false, "0", kSameBytes, "TinyInt", "0"},
        // an 8-bit signed value goes as tinyint when it fits (a negative one
        // raises, see below)
        {"e_shortint", "tinyint", dtInt8, 0, 0, Variant(int8_t(127)), false, "127", kSameBytes, "TinyInt", "127"},
        {"e_word", "int", dtWord, 0, 0, Variant(uint16_t(65535)), false, "65535", kSameBytes, "Int", "65535"},
        {"e_longword", "bigint", dtUInt32, 0, 0, Variant(uint32_t(4294967295u)), false, "4294967295", kSameBytes,
         "BigInt", "'4294967295'"},
        {"e_uint64", "decimal(20,0)", dtUInt64, 0, 0, Variant(uint64_t(18446744073709551615ull)), false,
         "18446744073709551615", kNoTedious},
        // character and binary types
        {"e_varchar", "varchar(20)", dtString, 20, 0, Variant(std::string("caf\xc3\xa9 \xe2\x82\xac")), false,
         "caf\xc3\xa9 \xe2\x82\xac", kValueOnly, "VarChar", "'caf\\u00e9 \\u20ac'", "{ length: 20 }",
         "we announce varchar(max) with a PLP value, tedious varchar(20)"},
        {"e_char", "char(10)", dtString, 10, 0, Variant(std::string("ab")), false, "ab        ", kValueOnly, "Char",
         "'ab'", "{ length: 10 }", "we send varchar(max), tedious char(10)"},
        {"e_nchar", "nchar(6)", dtWideString, 6, 0, Variant(String(u"\u0416\u65e5")), false,
         "\xd0\x96\xe6\x97\xa5    ", kValueOnly, "NChar", "'\\u0416\\u65e5'", "{ length: 6 }",
         "we send nvarchar(max), tedious nchar(6)"},
        {"e_binary", "binary(4)", dtBytes, 4, 0, Variant::FromBytes(TBytes{1, 2}), false, "x01020000", kValueOnly,
         "Binary", "Buffer.from([1, 2, 0, 0])", "{ length: 4 }",
         "we send varbinary(max), tedious binary(4); tedious announces the declared length whatever the value's, "
         "so it is given the padded value"},
        {"e_varbinary_empty", "varbinary(10)", dtVarBytes, 10, 0, Variant::FromBytes(TBytes{}), false, "x",
         kValueOnly, "VarBinary", "Buffer.alloc(0)", "{ length: 10 }",
         "we send varbinary(max), tedious varbinary(10)"},
        // the max types, in several chunks of the packet
        {"e_varchar_max", "varchar(max)", dtString, 0, 0, Variant(longAnsi), false, longAnsi, kValueOnly,
         "VarChar", "'abc\\u00e9'.repeat(2500)", "{ length: 100000 }",
         "we label 8-bit text with the client's collation (09 04 D0 00 00 here), tedious with the server's "
         "(sort id 0x34); both are code page 1252. The PLP length differs as below"},
        {"e_nvarchar_max", "nvarchar(max)", dtWideString, 0, 0, Variant(Utf8ToString(longWide)), false, longWide,
         kSamePlpChunks, "NVarChar", "'\\u0416\\u65e5\\ud83d\\ude00'.repeat(1500)", "{ length: 100000 }"},
        {"e_nvarchar_max_empty", "nvarchar(max)", dtWideString, 0, 0, Variant(String()), false, "", kSamePlpChunks,
         "NVarChar", "''", "{ length: 100000 }"},
        {"e_varbinary_max", "varbinary(max)", dtVarBytes, 0, 0, Variant::FromBytes(longBytes), false, longHex,
         kSamePlpChunks, "VarBinary", "Buffer.from(Array.from({ length: 9000 }, (_, i) => (i * 7) & 255))",
         "{ length: 100000 }"},
        {"e_memo", "varchar(max)", dtMemo, 0, 0, Variant(std::string("memo \xc3\xa9")), false, "memo \xc3\xa9",
         kNoTedious},
        {"e_widememo", "nvarchar(max)", dtWideMemo, 0, 0, Variant(String(u"wide \u0416")), false,
         "wide \xd0\x96", kNoTedious},
        {"e_blob", "varbinary(max)", dtBlob, 0, 0, Variant::FromBytes(TBytes{0, 0xFF, 0}), false, "x00ff00",
         kNoTedious},
        // xml and sql_variant (tedious sends neither)
        {"e_xml", "xml", dtXML, 0, 0, Variant(String(u"<a b=\"1\">\u0416</a>")), false,
         "<a b=\"1\">\xd0\x96</a>", kNoTedious},
        {"e_variant_int", "sql_variant", dtVariant, 0, 0, Variant(int32_t(-2147483647 - 1)), false, "-2147483648",
         kNoTedious},
        {"e_variant_text", "sql_variant", dtVariant, 0, 0, Variant(String(u"\u0416x")), false, "\xd0\x96x",
         kNoTedious},
        {"e_variant_float", "sql_variant", dtVariant, 0, 0, Variant(0.5), false, "0.5", kNoTedious},
        // NULL of a few types
        {"e_null_guid", "uniqueidentifier", dtGUID, 0, 0, Variant::Null(), false, "(null)", kSameBytes,
         "UniqueIdentifier", "null"},
        {"e_null_date", "date", dtDate, 0, 0, Variant::Null(), false, "(null)", kSameBytes, "Date", "null"},
        {"e_null_nvarchar_max", "nvarchar(max)", dtWideString, 0, 0, Variant::Null(), false, "(null)", kSameBytes,
         "NVarChar", "null", "{ length: 100000 }"},
    };
  }();
  return cases;
}

constexpr const char* kTediousParamEcho = R"JS(
'use strict';
const path = require('path');
const { Connection, Request, TYPES } = require(path.join(process.argv[2], 'node_modules', 'tedious'));
const calls = JSON.parse(require('fs').readFileSync(process.argv[4], 'utf8'));
const conn = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: 'sa', password: 'Loopback#1' } },
  options: { port: Number(process.argv[3]), encrypt: false, database: 'master', useUTC: true,
             connectTimeout: 10000, requestTimeout: 10000 },
});
function show(v, t) {
  if (Buffer.isBuffer(v)) return 'x' + v.toString('hex');
  if (t === null || t === undefined) return '(null)';
  return Buffer.from(t, 'utf8').toString('hex');
}
function next(i) {
  if (i >= calls.length) { conn.close(); return; }
  const [proc, type, value, options] = calls[i];
  const req = new Request(proc, (e) => { if (e) { console.log('ERROR ' + proc + ' ' + e.message); process.exit(3); } next(i + 1); });
  req.addParameter('v', TYPES[type], eval(value), eval('(' + options + ')'));
  req.on('row', (cols) => console.log(proc + ' ' + show(cols[0].value, cols[1].value)));
  conn.callProcedure(req);
}
conn.on('connect', (err) => { if (err) { console.log('ERROR ' + err.message); process.exit(2); } next(0); });
conn.connect();
)JS";

std::string EchoJsString(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// RpcBodies: per connection of the log, the raw messages of the rpc events
// with the given procedure name, the ALL_HEADERS block cut off.
std::map<long long, std::vector<std::string>> RpcBodies(const test::TPeerServer& Srv, const std::string& Name) {
  std::map<long long, std::vector<std::string>> out;
  for (const std::string& e : Srv.Events("rpc")) {
    if (JsonString(e, "name") != Name) continue;
    const std::string raw = JsonString(e, "raw");
    if (raw.size() < 8) continue;
    const unsigned long headers =
        std::stoul(raw.substr(6, 2) + raw.substr(4, 2) + raw.substr(2, 2) + raw.substr(0, 2), nullptr, 16);
    if (raw.size() < headers * 2) continue;
    out[JsonNumber(e, "conn")].push_back(raw.substr(headers * 2));
  }
  return out;
}

// What our echo shows, in the form the tedious script prints.
std::string OurEcho(TTDS7RecordSet& Rs, const TParamEchoCase& k) {
  Rs.Open();
  void* rec = Rs.AllocRecBuf();
  Rs.SetToBegin();
  Rs.GetNextRecord(rec);
  std::string out = "(no row)";
  if (!Rs.Eof()) {
    TFieldDesc* v = Rs.Fields().FindField(u"v");
    TFieldDesc* t = Rs.Fields().FindField(u"t");
    if (v == nullptr || t == nullptr) {
      out = "(no field)";
    } else if (IsBinary(k.SqlType) && !Rs.GetNull(v, rec)) {
      Variant value;
      Rs.GetFieldAsVariant(v, rec, value);
      const TBytes b = value.AsBytes();
      out = "x" + HexOf(b.data(), b.size());
    } else if (Rs.GetNull(t, rec)) {
      out = "(null)";
    } else {
      Variant value;
      Rs.GetFieldAsVariant(t, rec, value);
      const std::string text = StringToUtf8(value.AsString());
      out = HexOf(text.data(), text.size());
    }
  }
  Rs.FreeRecBuf(rec);
  Rs.Close();
  return out;
}

std::string Shown(const std::string& Expect) {
  const bool binary =
      !Expect.empty() && Expect[0] == 'x' && Expect.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
  if (Expect == "(null)" || binary) return Expect;
  return HexOf(Expect.data(), Expect.size());
}

// PlpDataBytes: the bytes of the chunks of a PLP body (hex, after its
// total length) up to the terminator.
uint64_t PlpDataBytes(const std::string& Hex) {
  uint64_t total = 0;
  for (size_t at = 0; at + 8 <= Hex.size();) {
    const uint64_t n = std::stoul(Hex.substr(at + 6, 2) + Hex.substr(at + 4, 2) + Hex.substr(at + 2, 2) +
                                      Hex.substr(at, 2),
                                  nullptr, 16);
    if (n == 0) break;
    total += n;
    at += 8 + 2 * n;
  }
  return total;
}

std::string LittleEndian64(uint64_t N) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(N >> (8 * i));
  return HexOf(b, 8);
}

// FirstDifference: "" when A and B (hex) are equal, else both from the
// first differing byte on (a few bytes), with the offset.
std::string FirstDifference(const std::string& A, const std::string& B) {
  if (A == B) return "";
  size_t i = 0;
  while (i < A.size() && i < B.size() && A[i] == B[i]) ++i;
  i -= i % 2;
  return "at byte " + std::to_string(i / 2) + " (of " + std::to_string(A.size() / 2) + " and " +
         std::to_string(B.size() / 2) + "): ours " + A.substr(i, 32) + ", tedious " + B.substr(i, 32) +
         "; from the start: ours " + A.substr(0, 48) + ", tedious " + B.substr(0, 48);
}

TEST(ZudParamEchoPeer, EveryTypeEchoesThroughAProcedureAsTediousSendsIt) {
  const std::string nodeDir = test::SourcePath("tests/testserver/node");
  JVO_REQUIRE_TOOL("node");
  JVO_REQUIRE_PEER(test::CommandSucceeds("test -f '" + nodeDir + "/node_modules/tedious/package.json'"),
                   "tedious (scripts/setup/testserver.sh)");
  std::vector<std::string> args = {"--log-raw"};
  for (const TParamEchoCase& k : Cases()) {
    args.push_back("--procedure");
    // datetime and smalldatetime become text as 'Jan  1 1753 12:00AM' without a style: the ODBC
    // canonical styles keep their seconds and milliseconds. Money becomes text with two decimals
    // without a style, with all four in style 2.
    const bool money = std::strstr(k.SqlType, "money") != nullptr;
    const std::string text = IsBinary(k.SqlType)                          ? "CAST(NULL AS nvarchar(1))"
                             : std::strcmp(k.SqlType, "datetime") == 0      ? "CONVERT(nvarchar(max), @v, 121)"
                             : std::strcmp(k.SqlType, "smalldatetime") == 0 ? "CONVERT(nvarchar(max), @v, 120)"
                             : money                                        ? "CONVERT(nvarchar(max), @v, 2)"
                                                                            : "CAST(@v AS nvarchar(max))";
    args.push_back(std::string("CREATE PROCEDURE ") + k.Proc + " @v " + k.SqlType + " AS SELECT @v AS v, " + text +
                   " AS t");
  }
  test::TPeerServer srv(args);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();

  // tedious: one call per case it can send.
  test::TScratchDir dir("zudparamecho");
  std::string calls = "[";
  for (const TParamEchoCase& k : Cases()) {
    if (k.Rule == kNoTedious) continue;
    if (calls.size() > 1) calls += ",";
    calls += "[" + EchoJsString(k.Proc) + "," + EchoJsString(k.TediousType) + "," + EchoJsString(k.TediousValue) + "," +
             EchoJsString(k.TediousOptions) + "]";
  }
  test::WriteFile(dir.Path("calls.json"), calls + "]");
  test::WriteFile(dir.Path("echo.js"), std::string(kTediousParamEcho));
  int status = -1;
  const std::string js = test::RunCommand("TZ=UTC node '" + dir.Path("echo.js") + "' '" + nodeDir + "' " +
                                              std::to_string(srv.Port()) + " '" + dir.Path("calls.json") + "' 2>&1",
                                          &status);
  ASSERT_EQ(status, 0) << js;
  std::map<std::string, std::string> tedious;
  for (size_t at = 0; at < js.size();) {
    size_t end = js.find('\n', at);
    if (end == std::string::npos) end = js.size();
    const std::string line = js.substr(at, end - at);
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) tedious[line.substr(0, sp)] = line.substr(sp + 1);
    at = end + 1;
  }

  // Ours: EXEC with a parameter of the case's data type, sent as an RPC.
  auto c = srv.Connect(test::WithFMTBCD());
  for (const TParamEchoCase& k : Cases()) {
    SCOPED_TRACE(k.Proc);
    auto rs = std::make_unique<TTDS7RecordSet>();
    rs->SetConnection(c.get());
    rs->SetSQL(Utf8ToString(std::string("EXEC ") + k.Proc + " :v"));
    TParamDesc* p = rs->GetCommand()->Params().FindParam(u"v");
    ASSERT_NE(p, nullptr);
    p->SetDataType(k.DataType);
    p->SetParamType(pdInput);
    if (k.Size > 0) p->SetSize(k.Size);
    if (k.Scale > 0) p->SetScale(k.Scale);
    if (k.SmallDateTime) {
      auto* p7 = dynamic_cast<TTDS7ParamDesc*>(p);
      ASSERT_NE(p7, nullptr);
      p7->FIsSmallDateTime = true;
    }
    p->SetValue(k.Value);
    std::string ours;
    try {
      ours = OurEcho(*rs, k);
    } catch (const Exception& e) {
      ADD_FAILURE() << StringToUtf8(e.Message());
      continue;
    }
    const std::string want = Shown(k.Expect);
    EXPECT_EQ(ours, want) << "ours";
    if (k.Rule == kNoTedious) continue;
    EXPECT_EQ(tedious[k.Proc], want) << "tedious";

    // The request after its headers: name, option flags, then the
    // parameter: tedious names it (@v), we pass it by position.
    const auto bodies = RpcBodies(srv, k.Proc);
    ASSERT_EQ(bodies.size(), 2u) << "one call from each client";
    const std::string& theirs = bodies.begin()->second.at(0);
    const std::string& mine = bodies.rbegin()->second.at(0);
    const size_t head = 4 + 4 * std::strlen(k.Proc) + 4;
    ASSERT_GT(mine.size(), head + 2);
    ASSERT_GT(theirs.size(), head + 10);
    EXPECT_EQ(mine.substr(0, head), theirs.substr(0, head));
    EXPECT_EQ(mine.substr(head, 2), "00") << "by position";
    EXPECT_EQ(theirs.substr(head, 10), "0240007600") << "@v";
    std::string a = mine.substr(head + 2), b = theirs.substr(head + 10);
    if (k.Rule == kSamePlpChunks) {
      // status, type, FF FF, [collation], then the PLP length
      const size_t at = 2 * (a.substr(2, 2) == "a5" ? 4 : 9);
      ASSERT_GT(a.size(), at + 16);
      ASSERT_GT(b.size(), at + 16);
      EXPECT_EQ(b.substr(at, 16), "feffffffffffffff") << "tedious: unknown length";
      EXPECT_EQ(a.substr(at, 16), LittleEndian64(PlpDataBytes(a.substr(at + 16)))) << "ours: the data's length";
      a.erase(at, 16);
      b.erase(at, 16);
    }
    if (k.Rule == kSameBytes || k.Rule == kSamePlpChunks) {
      EXPECT_EQ(FirstDifference(a, b), "") << "parameter bytes";
    }
  }
}

// VARCHAR in a code page other than 1252: on a server whose collation is
// Cyrillic_General_CI_AS, with the client's translation off, a varchar
// parameter is labelled with the server's collation and its text goes in code
// page 1251, as tedious sends it; the procedure (whose varchar parameter has
// the server's collation) echoes it whole.
TEST(ZudParamEchoPeer, VarcharInTheServersCyrillicCollation) {
  const std::string nodeDir = test::SourcePath("tests/testserver/node");
  JVO_REQUIRE_TOOL("node");
  JVO_REQUIRE_PEER(test::CommandSucceeds("test -f '" + nodeDir + "/node_modules/tedious/package.json'"),
                   "tedious (scripts/setup/testserver.sh)");
  test::TPeerServer srv({"--log-raw", "--collation", "Cyrillic_General_CI_AS", "--procedure",
                               "CREATE PROCEDURE e_cyr @v varchar(20) AS SELECT @v AS v, "
                               "CAST(@v AS nvarchar(max)) AS t"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string text = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\x81\xd0\xb6!";  // Привет, Ёж!
  const std::string cp1251 = "cff0e8e2e5f22c20a8e621";

  test::TScratchDir dir("zudparamcyr");
  test::WriteFile(dir.Path("calls.json"),
                  "[[\"e_cyr\",\"VarChar\",\"'\\\\u041f\\\\u0440\\\\u0438\\\\u0432\\\\u0435\\\\u0442, "
                  "\\\\u0401\\\\u0436!'\",\"{ length: 20 }\"]]");
  test::WriteFile(dir.Path("echo.js"), std::string(kTediousParamEcho));
  int status = -1;
  const std::string js = test::RunCommand("TZ=UTC node '" + dir.Path("echo.js") + "' '" + nodeDir + "' " +
                                              std::to_string(srv.Port()) + " '" + dir.Path("calls.json") + "' 2>&1",
                                          &status);
  ASSERT_EQ(status, 0) << js;
  EXPECT_EQ(js, "e_cyr " + HexOf(text.data(), text.size()) + "\n");

  auto c = srv.NewConnection();
  c->SetProp(prMSAutoTranslate, false);
  c->Connect(String());
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(c.get());
  rs->SetSQL(u"EXEC e_cyr :v");
  TParamDesc* p = rs->GetCommand()->Params().FindParam(u"v");
  ASSERT_NE(p, nullptr);
  p->SetDataType(dtString);
  p->SetParamType(pdInput);
  p->SetSize(20);
  p->SetValue(Variant(text));
  const TParamEchoCase k{"e_cyr", "varchar(20)", dtString, 20, 0, Variant(text), false, text, kValueOnly};
  EXPECT_EQ(OurEcho(*rs, k), HexOf(text.data(), text.size()));

  // Both label the value Cyrillic_General_CI_AS (19 04 D0 00 00) and send
  // its 11 bytes of code page 1251; we announce varchar(max) and send PLP.
  const auto bodies = RpcBodies(srv, "e_cyr");
  ASSERT_EQ(bodies.size(), 2u);
  const std::string& theirs = bodies.begin()->second.at(0);
  const std::string& mine = bodies.rbegin()->second.at(0);
  const size_t head = 4 + 4 * 5 + 4;
  EXPECT_EQ(mine.substr(head, 2 + 2 + 2 + 4 + 10), "0000a7ffff1904d00000") << mine.substr(0, 80);
  EXPECT_EQ(theirs.substr(head + 10, 2 + 2 + 4 + 10), "00a714001904d00000") << theirs.substr(0, 80);
  EXPECT_NE(mine.find("0b000000" + cp1251 + "00000000"), std::string::npos) << "one chunk, then the terminator";
  EXPECT_NE(theirs.find("0b00" + cp1251), std::string::npos);
}

// An 8-bit signed value that tinyint cannot hold is refused before the call
// goes out, not sent as its unsigned wrap-around (-1 as 255).
TEST(ZudParamEchoPeer, NegativeShortIntIsRefusedNotWrapped) {
  test::TPeerServer srv({"--procedure", "CREATE PROCEDURE e_ti @v tinyint AS SELECT @v AS v"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  auto c = srv.Connect(test::WithFMTBCD());
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(c.get());
  rs->SetSQL(u"EXEC e_ti :v");
  TParamDesc* p = rs->GetCommand()->Params().FindParam(u"v");
  ASSERT_NE(p, nullptr);
  p->SetDataType(dtInt8);
  p->SetParamType(pdInput);
  p->SetValue(Variant(int8_t(-1)));
  try {
    rs->Open();
    ADD_FAILURE() << "opened";
  } catch (const Exception& e) {
    EXPECT_NE(StringToUtf8(e.Message()).find("out of range"), std::string::npos) << StringToUtf8(e.Message());
  }
  for (const std::string& e : srv.Events("rpc")) EXPECT_NE(JsonString(e, "name"), "e_ti") << e;
  // The link stays usable.
  p->SetValue(Variant(int8_t(1)));
  rs->Close();
  rs->Open();
  EXPECT_FALSE(rs->Eof());
  rs->Close();
}

}  // namespace
}  // namespace jvo
