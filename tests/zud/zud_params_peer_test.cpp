// RPC parameters against independent peers:
// - python3-tds (pytds) reads the type information and value of each
//   parameter we write with its own type-information parsers and value
//   serializers (offline, as the server's side of an RPC would), and writes
//   the value back with the type it parsed: the value must be the one we
//   sent, and for the forms pytds writes the same way the bytes must match;
// - tshark (Wireshark's TDS dissector) decodes an sp_executesql request
//   carrying a parameter of every type it reads as the protocol document
//   defines them, without a warning.
// A missing peer fails the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "rtl/bcd.h"
#include "rtl/datetime.h"
#include "support/peers.h"
#include "support/process.h"
#include "zud/zud_link.h"
#include "zud/zud_datetime.h"
#include "zud/zud_params.h"
#include "zud_fixture.h"

namespace jvo {
namespace {

using test::Hex;

const std::array<uint8_t, 5> kServerCollation = {0x09, 0x04, 0xD0, 0x00, 0x34};  // Latin1_General_CI_AS

class T7Context : public TTDSCommandContext {
 public:
  using TTDSCommandContext::TTDSCommandContext;
  std::unique_ptr<TTDSPacketWriter> NewPacketWriter() const override { return std::make_unique<TTDS7PacketWriter>(); }
};

constexpr const char* kPytdsScript = R"PY(
import sys, struct, types, datetime, decimal, uuid
from pytds import tds_types as T, tds_base as B
from pytds.collate import Collation

LOGIN = types.SimpleNamespace(_login=types.SimpleNamespace(bytes_to_unicode=True))

class R:
    def __init__(s, b):
        s.b = b; s.p = 0
        s._session = types.SimpleNamespace(tzinfo_factory=None, _tds=LOGIN)
        s.session = s._session
    def read(s, n):
        d = s.b[s.p:s.p + n]
        if len(d) < n: raise EOFError('read past the end')
        s.p += n; return d
    recv = read
    def get_byte(s): return s.read(1)[0]
    def get_smallint(s): return struct.unpack('<h', s.read(2))[0]
    def get_usmallint(s): return struct.unpack('<H', s.read(2))[0]
    def get_int(s): return struct.unpack('<i', s.read(4))[0]
    def get_uint(s): return struct.unpack('<I', s.read(4))[0]
    def get_int8(s): return struct.unpack('<q', s.read(8))[0]
    def get_uint8(s): return struct.unpack('<Q', s.read(8))[0]
    def get_collation(s): return Collation.unpack(s.read(5))
    def unpack(s, st): return st.unpack(s.read(st.size))
    def read_ucs2(s, n): return s.read(2 * n).decode('utf-16-le')
    def read_str(s, size, codec): return codec.decode(s.read(size))[0]

class W:
    def __init__(s): s.b = bytearray(); s._tds = types.SimpleNamespace(_tds=LOGIN)
    def write(s, d): s.b += d
    def pack(s, st, *a): s.b += st.pack(*a)
    def put_byte(s, v): s.b.append(v)
    def put_smallint(s, v): s.b += struct.pack('<h', v)
    def put_usmallint(s, v): s.b += struct.pack('<H', v)
    def put_int(s, v): s.b += struct.pack('<i', v)
    def put_uint(s, v): s.b += struct.pack('<I', v)
    def put_int8(s, v): s.b += struct.pack('<q', v)
    def put_uint8(s, v): s.b += struct.pack('<Q', v)
    def put_collation(s, c): s.b += c.pack()
    def write_ucs2(s, t): s.b += t.encode('utf-16-le')

def norm(v):
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)): return v.isoformat()
    if isinstance(v, decimal.Decimal): return 'D' + str(v)
    if isinstance(v, (bytes, bytearray)): return 'B' + v.hex()
    if isinstance(v, str): return 'S' + v
    if isinstance(v, uuid.UUID): return 'G' + str(v)
    return repr(v)

VER = {'70': B.TDS70, '71': B.TDS71, '72': B.TDS72, '73': B.TDS73, '74': B.TDS74}
COLL = Collation.unpack(bytes.fromhex('0904D00034'))
for line in open(sys.argv[1]).read().splitlines():
    ver, hx = line.split(' ', 1)
    if ver in ('ntext', 'image'):
        # Long values, whose type information pytds reads only in its
        # column form: pytds writes the parameter from the value instead.
        w = W()
        if ver == 'ntext':
            t = bytes.fromhex(hx).decode('utf-8')
            ser = T.NText71Serializer(size=len(t) * 2, collation=COLL)
            w.put_byte(0x63)
        else:
            t = bytes.fromhex(hx)
            ser = T.Image70Serializer(size=len(t))
            w.put_byte(0x22)
        ser.write_info(w); ser.write(w, t)
        print('%s|0|%s' % (norm(t), w.b.hex().upper()))
        continue
    b = bytes.fromhex(hx)
    r = R(b)
    tid = r.get_byte()
    ser = T.SerializerFactory(VER[ver]).get_type_serializer(tid).from_stream(r)
    v = ser.read(r)
    w = W()
    try:
        w.put_byte(tid); ser.write_info(w); ser.write(w, v)
        again = w.b.hex().upper()
    except Exception:
        again = '-'
    print('%s|%d|%s' % (norm(v), len(b) - r.p, again))
)PY";

TDateTime ParamDt(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  return EncodeDate(uint16_t(y), uint16_t(m), uint16_t(d)) + EncodeTime(uint16_t(h), uint16_t(n), uint16_t(s), uint16_t(ms));
}

using test::Ts;

struct TCase {
  const char* what;
  const char* version;  // pytds version key
  uint8_t type;
  uint32_t userType;
  int32_t scale;
  Variant value;
  const char* decoded;  // as the script prints it
  bool sameBytes;       // pytds writes the parameter the same way
};

uint32_t VersionOf(const std::string& key) {
  if (key == "70") return 0x70000000;
  if (key == "71") return kTdsVersion71;
  if (key == "72") return kTdsVersion72;
  if (key == "73") return kTdsVersion73;
  return kTdsVersion74;
}

TEST(ZudParamsPeer, PytdsReadsEveryParameterAsSent) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  TSQLTimeStampOffset dto{};
  dto.Year = 2021;
  dto.Month = 3;
  dto.Day = 1;
  dto.Hour = 10;
  dto.Minute = 0;
  dto.Second = 0;
  dto.Fractions = 250000000;
  SetOffsetMinutes(dto, 120);
  const TCase cases[] = {
      {"int", "74", TDS_INTNTYPE, 7, 0, Variant(5), "5", true},
      {"tinyint", "74", TDS_INTNTYPE, 5, 0, Variant(255), "255", true},
      {"smallint", "74", TDS_INTNTYPE, 6, 0, Variant(int16_t(-2)), "-2", true},
      {"bigint", "74", TDS_INTNTYPE, 42, 0, Variant(int64_t(-9223372036854775807LL - 1)), "-9223372036854775808", true},
      {"null int", "74", TDS_INTNTYPE, 7, 0, Variant::Null(), "None", true},
      {"word as int", "74", TDS_INTNTYPE, 44, 0, Variant(uint16_t(65535)), "65535", true},
      {"uint64 as numeric", "74", TDS_INTNTYPE, 46, 0, Variant(uint64_t(18446744073709551615ull)),
       "D18446744073709551615", false},
      {"bcd as decimal", "74", TDS_FLTNTYPE, 26, 0, Variant(StrToBcd(u"-123.45")), "D-123.45", false},
      {"decimal 38 digits", "74", TDS_DECIMALNTYPE, 0, 0,
       Variant(StrToBcd(u"9999999999999999999999999999.9999999999")), "D9999999999999999999999999999.9999999999", true},
      {"bit", "74", TDS_BITNTYPE, 16, 0, Variant(true), "True", true},
      {"real", "74", TDS_FLTNTYPE, 23, 0, Variant(1.5), "1.5", true},
      {"float", "74", TDS_FLTNTYPE, 8, 0, Variant(0.1), "0.1", true},
      {"money", "74", TDS_MONEYNTYPE, 11, 0, Variant(Currency::FromRaw(-922337203685477580LL)),
       "D-92233720368547.758", false},
      {"datetime", "74", TDS_DATETIMNTYPE, 12, 0, Variant::FromDateTime(ParamDt(2000, 1, 1, 12, 0, 0, 5)),
       "2000-01-01T12:00:00.007000", true},
      {"datetime 1753", "74", TDS_DATETIMNTYPE, 12, 0, Variant::FromDateTime(ParamDt(1753, 1, 1)), "1753-01-01T00:00:00",
       true},
      {"datetime 9999", "74", TDS_DATETIMNTYPE, 12, 0, Variant::FromDateTime(ParamDt(9999, 12, 31, 23, 59, 59, 997)),
       "9999-12-31T23:59:59.997000", true},
      {"smalldatetime", "74", TDS_DATETIMNTYPE, 22, 0, Variant::FromDateTime(ParamDt(2079, 6, 6, 23, 59)),
       "2079-06-06T23:59:00", true},
      {"date", "74", TDS_DATENTYPE, 37, 0, Variant::FromDateTime(ParamDt(2000, 1, 1)), "2000-01-01", true},
      {"date 0001", "74", TDS_DATENTYPE, 37, 0, Variant::FromDateTime(ParamDt(1, 1, 1)), "0001-01-01", true},
      {"time(3)", "74", TDS_TIMENTYPE, 38, 3, Variant::FromDateTime(ParamDt(1899, 12, 30, 12, 34, 56, 789)),
       "12:34:56.789000", true},
      {"time(7)", "74", TDS_TIMENTYPE, 38, 7, Variant::FromDateTime(ParamDt(1899, 12, 30, 23, 59, 59, 999)),
       "23:59:59.999000", true},
      {"datetime2(7)", "74", TDS_DATETIME2NTYPE, 0, 7, Variant(Ts(2021, 3, 1, 9, 5, 7, 123456000)),
       "2021-03-01T09:05:07.123456", true},
      {"datetime2(2)", "74", TDS_DATETIME2NTYPE, 0, 2, Variant(Ts(1, 1, 1, 0, 0, 0, 0)), "0001-01-01T00:00:00", true},
      {"datetimeoffset(3)", "74", TDS_DATETIMEOFFSETNTYPE, 0, 3, Variant(dto), "2021-03-01T10:00:00.250000+02:00",
       true},
      {"guid", "74", TDS_GUIDTYPE, 0, 0, Variant(u"{00112233-4455-6677-8899-AABBCCDDEEFF}"),
       "G00112233-4455-6677-8899-aabbccddeeff", true},
      {"nvarchar 7.4", "74", TDS_NVARCHARTYPE, 0, 0, Variant(u"x\u00e9\u4e2d"), "Sx\xc3\xa9\xe4\xb8\xad", false},
      {"empty nvarchar 7.4", "74", TDS_NVARCHARTYPE, 0, 0, Variant(u""), "S", false},
      {"null nvarchar 7.4", "74", TDS_NVARCHARTYPE, 0, 0, Variant::Null(), "None", true},
      {"nvarchar 7.1", "71", TDS_NVARCHARTYPE, 0, 0, Variant(u"xy"), "Sxy", false},
      {"varchar 7.1 in code page 1252", "71", TDS_BIGVARCHRTYPE, 0, 0, Variant(std::string("caf\xC3\xA9")),
       "Scaf\xc3\xa9", true},
      {"varchar 7.4", "74", TDS_BIGVARCHRTYPE, 0, 0, Variant(std::string(9000, 'a')),
       nullptr, false},
      {"varbinary 7.1", "71", TDS_BIGVARBINTYPE, 0, 0, Variant::FromBytes(TBytes{0, 1, 0xFF}), "B0001ff", true},
      {"varbinary 7.4", "74", TDS_BIGVARBINTYPE, 0, 0, Variant::FromBytes(TBytes{0, 1, 0xFF}), "B0001ff", false},
      {"sql_variant int", "74", TDS_SSVARIANTTYPE, 0, 0, Variant(5), "5", false},
      {"sql_variant word", "74", TDS_SSVARIANTTYPE, 0, 0, Variant(uint16_t(40000)), "40000", false},
      {"sql_variant shortint", "74", TDS_SSVARIANTTYPE, 0, 0, Variant(int8_t(-1)), "-1", false},
      {"sql_variant nvarchar", "74", TDS_SSVARIANTTYPE, 0, 0, Variant(u"ab"), "Sab", false},
      {"sql_variant varchar", "74", TDS_SSVARIANTTYPE, 0, 0, Variant(std::string("ab")), "Sab", false},
      {"sql_variant money", "74", TDS_SSVARIANTTYPE, 0, 0, Variant(Currency::FromRaw(15000)), "D1.5", false},
      {"sql_variant datetime", "74", TDS_SSVARIANTTYPE, 0, 0, Variant::FromDateTime(ParamDt(2000, 1, 1, 1)),
       "2000-01-01T01:00:00", false},
      {"sql_variant bytes", "74", TDS_SSVARIANTTYPE, 0, 0, Variant::FromBytes(TBytes{1, 2}), "B0102", false},
      {"ntext", "ntext", TDS_NTEXTTYPE, 0, 0, Variant(u"a\u00e9\u4e2d"), "Sa\xc3\xa9\xe4\xb8\xad", true},
      {"image", "image", TDS_IMAGETYPE, 0, 0, Variant::FromBytes(TBytes{0, 7, 0xFF}), "B0007ff", true},
  };
  std::vector<std::string> input, ours;
  for (const auto& c : cases) {
    TTDSConnection link;  // outlives the context that refers to it
    link.SetTdsVersion(VersionOf(c.version));
    link.ServerCollation.Bytes = kServerCollation;
    T7Context context(&link);
    context.CharConversion = false;
    TTDSParamInfo p;
    InitParamInfo(p, 2, c.type, c.userType, 0);
    p.Scale = c.scale;
    WriteRpcParam(context, p, c.value);
    TTDSPacketWriter* w = context.GetWriter();
    std::string hex = Hex(w->GetBytes() + 2, size_t(w->WritePos - 2));  // past the empty name and status
    ours.push_back(hex);
    const std::string kind = c.version;
    if (kind == "ntext") {
      input.push_back(kind + " " + Hex(c.value.AsAnsiString()));
    } else if (kind == "image") {
      const TBytes& b = c.value.ByteItems();
      input.push_back(kind + " " + Hex(b.data(), b.size()));
    } else {
      input.push_back(kind + " " + hex);
    }
  }
  const auto answers = test::RunPythonOracle(kPytdsScript, input);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < answers.size(); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto bar1 = answers[i].find('|');
    const auto bar2 = answers[i].rfind('|');
    ASSERT_NE(bar1, bar2) << answers[i];
    const std::string decoded = answers[i].substr(0, bar1);
    EXPECT_EQ(answers[i].substr(bar1 + 1, bar2 - bar1 - 1), "0") << "bytes left after the value";
    if (c.decoded) {
      EXPECT_EQ(decoded, c.decoded);
    } else {
      EXPECT_EQ(decoded, "S" + std::string(9000, 'a'));
    }
    std::string again = answers[i].substr(bar2 + 1);
    std::string mine = ours[i];
    mine.erase(std::remove(mine.begin(), mine.end(), ' '), mine.end());
    if (c.sameBytes) {
      EXPECT_EQ(mine, again);
    }
  }
}

// ---- tshark ----------------------------------------------------------------

// A whole sp_executesql request with one parameter of every type, cut into
// packets, as a text2pcap dump of one TCP stream to port 1433.
TEST(ZudParamsPeer, TsharkDecodesAnRpcWithEveryParameterType) {
  JVO_REQUIRE_TOOL("tshark");
  JVO_REQUIRE_TOOL("text2pcap");
  test::TLinkFixture f;
  f.Link->SetPacketSize(512);
  f.Link->SetTdsVersion(kTdsVersion74);
  f.Link->ServerCollation.Bytes = kServerCollation;
  T7Context context(f.Link.get());
  context.CharConversion = false;
  std::vector<Variant> values;
  auto valueAt = [&](int32_t key1, int32_t) -> const Variant* { return &values.at(size_t(key1)); };
  context.OnGetParamValue = TTDSGetParamValueEvent::FromCallable(&valueAt);
  struct P {
    const char16_t* name;
    uint8_t type;
    uint32_t userType;
    int32_t scale;
    TParamDirection dir;
    Variant value;
  } params[] = {
      {u"i", TDS_INTNTYPE, 7, 0, pdInput, Variant(5)},
      {u"ti", TDS_INTNTYPE, 5, 0, pdInput, Variant(7)},
      {u"bi", TDS_INTNTYPE, 42, 0, pdInputOutput, Variant(int64_t(1) << 40)},
      {u"b", TDS_BITNTYPE, 16, 0, pdInput, Variant(false)},
      {u"r", TDS_FLTNTYPE, 23, 0, pdInput, Variant(2.5)},
      {u"f", TDS_FLTNTYPE, 8, 0, pdInput, Variant(2.5)},
      {u"m", TDS_MONEYNTYPE, 11, 0, pdInput, Variant(Currency::FromRaw(15000))},
      {u"d", TDS_DECIMALNTYPE, 0, 0, pdInput, Variant(StrToBcd(u"12.5"))},
      {u"n", TDS_NUMERICNTYPE, 0, 0, pdOutput, Variant::Null()},
      {u"dt", TDS_DATETIMNTYPE, 12, 0, pdInput, Variant::FromDateTime(ParamDt(2000, 1, 1))},
      {u"sdt", TDS_DATETIMNTYPE, 22, 0, pdInput, Variant::FromDateTime(ParamDt(2000, 1, 1))},
      {u"t", TDS_TIMENTYPE, 38, 3, pdInput, Variant::FromDateTime(ParamDt(1899, 12, 30, 1, 2, 3))},
      {u"g", TDS_GUIDTYPE, 0, 0, pdInput, Variant(u"00112233-4455-6677-8899-AABBCCDDEEFF")},
      {u"nv", TDS_NVARCHARTYPE, 0, 0, pdInput, Variant(String(300, u'x'))},
      {u"vc", TDS_BIGVARCHRTYPE, 0, 0, pdInput, Variant("abc")},
      {u"vb", TDS_BIGVARBINTYPE, 0, 0, pdInput, Variant::FromBytes(TBytes{1, 2, 3})},
      {u"u", TDS_INTNTYPE, 7, 0, pdInput, Variant::Null()},
  };
  for (auto& p : params) {
    TTDSParamInfo info;
    info.Name = p.name;
    info.TdsFieldType = p.type;
    info.UserType = p.userType;
    info.Scale = p.scale;
    info.Direction = p.dir;
    info.Bound = !(p.type == TDS_INTNTYPE && p.value.IsNull());
    info.Key1 = int32_t(values.size());
    values.push_back(p.value);
    context.ParamRefs.push_back(info);
  }
  TTDSPacketWriter& w = *context.GetWriter();
  w.ResetPositions();
  w.Reserve(8);
  w.WriteLongWord(22);  // ALL_HEADERS: transaction descriptor
  w.WriteLongWord(18);
  w.WriteWord(2);
  w.WriteInt64(0);
  w.WriteLongWord(1);
  w.WriteWord(0xFFFF);
  w.WriteWord(10);  // sp_executesql
  w.WriteWord(0);
  TTDSParamInfo stmt;
  InitParamInfo(stmt, 2, TDS_NVARCHARTYPE, 0, 0);
  WriteRpcParam(context, stmt, Variant(u"SELECT @i"));
  // Wireshark 4.0's dissector reads a text pointer before the value of an
  // NTEXT or sql_variant parameter, which RPC parameter values do not carry
  // (ParamLenData is a TYPE_VARBYTE), expects a length byte in the type
  // information of DATE (which has none) and misreads DATETIME2 values;
  // those forms are checked against pytds above. Here the declarations go
  // as NVARCHAR.
  WriteRpcParam(context, stmt, Variant(ParamDeclarationText(context)));
  WriteUserParams(context, true, 0, 100);
  WriteTdsPackets(f.Link.get(), 3 /* RPC */, 0, &w);
  const std::string wire = f.Vio->Written();

  const std::string dir = std::filesystem::temp_directory_path() / ("jvo-zud-params-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream dump(dir + "/rpc.txt");
    for (size_t pos = 0; pos < wire.size();) {  // one TCP segment per packet
      const size_t length = size_t((uint8_t(wire[pos + 2]) << 8) | uint8_t(wire[pos + 3]));
      const std::string packet = wire.substr(pos, length);
      for (size_t i = 0; i < packet.size(); i += 16) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "%06zx ", i);
        dump << offset << Hex(packet.substr(i, 16)) << "\n";
      }
      pos += length;
    }
  }
  int status = 0;
  test::RunCommand("text2pcap -q -T 50000,1433 " + dir + "/rpc.txt " + dir + "/rpc.pcap", &status);
  ASSERT_EQ(status, 0);
  const std::string tshark = "tshark -n -r " + dir + "/rpc.pcap -d tcp.port==1433,tds -o \"tds.protocol_type:TDS 7.4\"";
  const std::string verbose = test::RunCommand(tshark + " -V 2>&1", &status);
  EXPECT_EQ(status, 0);
  const size_t malformed = verbose.find("Malformed");
  EXPECT_EQ(malformed, std::string::npos) << verbose.substr(malformed < 4500 ? 0 : malformed - 4500, 3000);
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("sp_executesql"), std::string::npos);
  EXPECT_NE(verbose.find("@sdt"), std::string::npos) << verbose;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace jvo
