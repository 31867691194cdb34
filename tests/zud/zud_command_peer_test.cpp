// The ZUD command and record set against the loopback test server
// (testserver/, Python): rows of every type read into records through the
// record set's field access and compared with what python3-tds (pytds)
// decodes from the same queries; the requests the server received (its
// `rpc` and `batch` events): plain batches, sp_executesql (id 10),
// sp_prepare / sp_execute / sp_unprepare (ids 11, 12, 15), a procedure
// called by name with output parameters and return status (compared with
// pytds's callproc); several result sets and row counts; the cancel of a
// long result; a second record set on a busy link. A missing peer fails the
// test.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "login_fixture.h"
#include "zud/zud_fixture.h"
#include "memdata/blob.h"
#include "rtl/bcd.h"
#include "rtl/datetime.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "zud/mssql_connection.h"
#include "zud/zud_command.h"
#include "zud/zud_datetime.h"
#include "zud/zud_link.h"
#include "zud/zud_record_set.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

using test::JsonNumber;
using test::JsonString;

using TCommandServer = test::TPeerServer;

// ProcIds: the procedure ids of the rpc events (0 for a call by name).
std::vector<long long> ProcIds(const TCommandServer& Srv) { return Srv.Numbers("rpc", "procid"); }

// The record set gets a pointer to C, so C has to outlive it. The parameters named in the
// statement exist as soon as SetSQL returns; tests look them up and give them types before the
// open.
std::unique_ptr<TTDS7RecordSet> NewCommandRecordSet(TMSSQLConnection& C, const String& SQL) {
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(&C);
  rs->SetSQL(SQL);
  return rs;
}

// Lower case without separators, the same as Python's bytes.hex(), since the result is compared
// with the oracle's text.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The form in which the oracle prints a string. Written as hex, a value that contains ";" or "/"
// cannot be taken for the end of a field or a row.
std::string TextOf(const std::string& utf8) {
  return "s:" + Hex(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

// Brings a decimal to one spelling, so that scale does not matter: "12.5000" becomes "n:12.5" and
// "100.0000" becomes "n:100". Zeros are cut only when there is a decimal point, so "100" keeps its
// own. "-0.0000" shrinks to "-0" and then to "0", as the oracle drops the sign of zero too.
std::string Exact(std::string s) {
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return "n:" + s;
}

// The same layout as fmt in the Python script, six digits of microseconds included; a change to
// one needs the same change in the other.
std::string Stamp(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned us) {
  char b[64];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%06u", y, mo, d, h, mi, s, us);
  return b;
}

// A date-time value to the millisecond (rounded).
std::string DateTimeText(TDateTime v) {
  // floor and not truncation, so the fraction is not negative for dates before day zero either:
  // -1.25 splits into day -2 and 0.75, which is 18:00.
  double days = std::floor(v);
  // Rounding can reach a full day: 23:59:59.9996 gives 86,400,000 ms, which is carried into the
  // next date below instead of being shown as hour 24.
  long long ms = std::llround((v - days) * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += 1;
  }
  uint16_t y, mo, d;
  DecodeDate(days, y, mo, d);
  return Stamp(y, mo, d, unsigned(ms / 3600000), unsigned(ms / 60000 % 60), unsigned(ms / 1000 % 60),
               unsigned(ms % 1000 * 1000));
}

// Show: one field of a record in the oracle's text form, read through the
// record set's field access.
std::string Show(TTDS7RecordSet& Rs, TFieldDesc* F, void* Rec) {
  // NULL is settled first, from the record's null state, so none of the cases below has to deal
  // with it.
  if (Rs.GetNull(F, Rec)) return "NULL";
  Variant v;
  Rs.GetFieldAsVariant(F, Rec, v);
  // The text form follows the field's type, not the type of the Variant that came back. A new
  // field type needs a case here and a matching branch in the script's show, or it falls through
  // to text.
  switch (F->FDataType) {
    case dtInt8:
    case dtInt16:
    case dtInt32:
    case dtInt64:
    case dtUInt8:
    case dtWord:
    case dtUInt32: return std::to_string(v.AsInt64());
    case dtBoolean: return v.AsBoolean() ? "1" : "0";
    case dtSingle:
    case dtFloat: {
      char b[64];
      // 17 significant digits tell any two doubles apart, and the script prints floats with the
      // same format.
      std::snprintf(b, sizeof b, "%.17g", v.AsDouble());
      return b;
    }
    case dtCurrency: {
      char b[64];
      std::snprintf(b, sizeof b, "%.4f", v.AsDouble());
      return Exact(b);
    }
    case dtBCD:  // money where decimals are asked for: exact ten-thousandths
    case dtFMTBCD: return Exact(StringToUtf8(BcdToStr(v.AsBcd())));
    case dtGUID: return v.AsAnsiString();
    case dtDate:
    case dtTime:
    case dtDateTime: return DateTimeText(v.AsDateTime());
    case dtSQLTimeStamp: {
      const TSQLTimeStamp t = v.AsSQLTimeStamp();
      // Fractions are divided by 1,000 to give microseconds: 123456000 prints as 123456.
      return Stamp(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions / 1000);
    }
    case dtSQLTimeStampOffset: {
      const TSQLTimeStampOffset o = v.AsSQLTimeStampOffset();
      TSQLTimeStamp t{};
      AssignStampFields(t, o);
      // The offset follows in minutes: +02:00 is " 120" and -05:30 is " -330", as the script works
      // it out from utcoffset.
      return Stamp(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions / 1000) + " " +
             std::to_string(OffsetMinutesOf(o));
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtBlob: {
      // A binary field can give either a byte array or 8-bit text; both end up as "b:" and the hex
      // of their bytes.
      const TBytes b = v.IsArray() ? v.AsBytes() : TBytes();
      if (!v.IsArray()) {
        const std::string s = v.AsAnsiString();
        return "b:" + Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      }
      return "b:" + Hex(b.data(), b.size());
    }
    // Whatever is left is compared as UTF-8 text: strings, memos and XML alike.
    default: return TextOf(v.AsAnsiString());
  }
}

// ReadRows: every record of an open record set, "a;b/c;d".
std::string ReadRows(TTDS7RecordSet& Rs) {
  std::string out;
  void* rec = Rs.AllocRecBuf();
  // Starts from the first record again, so the rows come out complete even if something was read
  // before.
  Rs.SetToBegin();
  bool first = true;
  for (;;) {
    // The end is known only after a fetch that finds no row, so Eof is tested after GetNextRecord
    // and before rec is used.
    Rs.GetNextRecord(rec);
    if (Rs.Eof()) break;
    if (!first) out += "/";
    first = false;
    bool firstField = true;
    for (TFieldDesc* f : Rs.Fields()) {
      // Fields that are not plain data columns are passed over, since the oracle prints just the
      // columns of the query.
      if (f == nullptr || f->FFieldDescKind != fdkData) continue;
      if (!firstField) out += ";";
      firstField = false;
      out += Show(Rs, f, rec);
    }
  }
  Rs.FreeRecBuf(rec);
  return out;
}

// The oracle prints "login" and then one line per query, so the result of query i is line i + 1.
// In show, bool is tested before int and datetime before date, because Python makes the first a
// subclass of the second in both pairs. A bare time is put on 1899-12-30, day zero of TDateTime,
// which is how DateTimeText prints a time field.
constexpr const char* kPytdsRows = R"PY(
import sys, datetime, decimal, uuid
import pytds

def fmt(dt):
    return '%04d-%02d-%02d %02d:%02d:%02d.%06d' % (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
                                                    dt.microsecond)

def show(v):
    if v is None: return 'NULL'
    if isinstance(v, bool): return '1' if v else '0'
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return '%.17g' % v
    if isinstance(v, decimal.Decimal):
        if v == 0: v = abs(v)
        s = format(v, 'f')
        if '.' in s: s = s.rstrip('0').rstrip('.')
        return 'n:' + s
    if isinstance(v, str): return 's:' + v.encode('utf-8').hex()
    if isinstance(v, (bytes, bytearray)): return 'b:' + bytes(v).hex()
    if isinstance(v, uuid.UUID): return '{' + str(v).upper() + '}'
    if isinstance(v, datetime.datetime):
        if v.tzinfo is not None: return fmt(v) + ' %d' % (v.utcoffset().total_seconds() // 60)
        return fmt(v)
    if isinstance(v, datetime.date): return fmt(datetime.datetime.combine(v, datetime.time()))
    if isinstance(v, datetime.time): return fmt(datetime.datetime.combine(datetime.date(1899, 12, 30), v))
    return 'type:' + type(v).__name__

lines = open(sys.argv[1]).read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
print('login')
for q in lines[1:]:
    if not q: continue
    cur.execute(q)
    print('/'.join(';'.join(show(v) for v in row) for row in cur.fetchall()))
)PY";

// The script reads its input line by line, so a query must not contain a line break, and an empty
// one would be skipped and shift the results. Letters outside ASCII are written as UTF-8 escapes
// and go unchanged to both clients.
const std::vector<std::string>& TypeQueries() {
  static const std::vector<std::string> q = {
      "SELECT CAST(0 AS tinyint), CAST(255 AS tinyint), CAST(NULL AS tinyint)",
      "SELECT CAST(-32768 AS smallint), CAST(32767 AS smallint), CAST(-2147483648 AS int), "
      "CAST(2147483647 AS int), CAST(-9223372036854775808 AS bigint), CAST(9223372036854775807 AS bigint), "
      "CAST(NULL AS int)",
      "SELECT CAST(0 AS bit), CAST(1 AS bit), CAST(NULL AS bit)",
      "SELECT CAST(12.5 AS money), CAST(-3.25 AS smallmoney), CAST(NULL AS money)",
      "SELECT CAST(-1.79E+308 AS float), CAST(2.23E-308 AS float), CAST(3.40E+38 AS real), CAST(NULL AS float)",
      "SELECT CAST('-99999999999999999999999999999999999999' AS decimal(38,0)), CAST('123.45' AS decimal(10,2)), "
      "CAST('-0.000001' AS numeric(20,6)), CAST(NULL AS decimal(5,2))",
      "SELECT CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier), CAST(NULL AS uniqueidentifier)",
      "SELECT CAST('' AS varchar(10)), CAST('abc' AS varchar(10)), CAST('ab' AS char(5)), CAST(NULL AS varchar(3))",
      "SELECT CAST('caf\xc3\xa9 \xe2\x82\xac' AS varchar(20)), CAST('x' AS varchar(8000))",
      "SELECT CAST(N'\xd0\x96\xd1\x84 \xe6\x97\xa5 \xf0\x9f\x98\x80' AS nvarchar(40)), CAST(N'x' AS nchar(3)), "
      "CAST(N'' AS nvarchar(5)), CAST(NULL AS nvarchar(5))",
      "SELECT CAST(0x00FF10 AS varbinary(10)), CAST(0x0102 AS binary(4)), CAST(NULL AS varbinary(4))",
      "SELECT CAST('1753-01-01' AS datetime), CAST('2000-02-29 12:34:56.790' AS datetime), "
      "CAST('2079-06-06 23:59' AS smalldatetime), CAST(NULL AS datetime)",
      "SELECT CAST('0001-01-01' AS date), CAST('9999-12-31' AS date), CAST('12:34:56.789' AS time(3)), "
      "CAST('2024-02-29 23:59:59.123' AS datetime2(3)), CAST('2024-02-29 23:59:59.123456' AS datetime2(6)), "
      "CAST(NULL AS date)",
      "SELECT CAST('" + std::string(6000, 'q') + "' AS varchar(max)), CAST(N'\xe2\x82\xac\xd0\x96' AS nvarchar(max)), "
      "CAST(0x0102030405 AS varbinary(max)), CAST(NULL AS varchar(max))",
      "SELECT CAST('2024-06-01 10:00:00.5 +02:00' AS datetimeoffset(3)), "
      "CAST('2024-06-01 10:00:00.654321 +02:00' AS datetimeoffset(6)), "
      "CAST('2024-06-01 10:00:00 -05:30' AS datetimeoffset(0)), CAST(NULL AS datetimeoffset)",
      "SELECT CAST('memo text' AS text), CAST(N'\xd0\x96 wide' AS ntext), CAST(0x0A0B0C AS image), CAST(NULL AS text)",
      "SELECT CAST('<a b=\"1\">x \xe2\x82\xac</a>' AS xml), CAST(NULL AS xml)",
      "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y' UNION ALL SELECT 3, NULL",
  };
  return q;
}

TEST(ZudCommandPeer, RowsOfEveryTypeReadIntoRecordsAgreeWithPytds) {
  JVO_REQUIRE_PYTHON();
  // Without python3-tds there is nothing to compare with, so the import is tried before the server
  // is started.
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  std::vector<std::string> input{std::to_string(srv.Port())};
  input.insert(input.end(), TypeQueries().begin(), TypeQueries().end());
  const auto theirs = test::RunPythonOracle(kPytdsRows, input);
  // One line more than there are queries, for "login". A query on which pytds failed would end the
  // script early and show up here rather than as a wrong row later.
  ASSERT_EQ(theirs.size(), TypeQueries().size() + 1) << "pytds (python3-tds) did not read every query";
  auto c = srv.Connect(test::WithFMTBCD());
  for (size_t i = 0; i < TypeQueries().size(); ++i) {
    SCOPED_TRACE(TypeQueries()[i]);
    // Fetching everything at once and fetching in blocks of two must give the same rows. The query
    // with three rows needs a second block.
    for (bool fetchAll : {true, false}) {
      auto rs = NewCommandRecordSet(*c, Utf8ToString(TypeQueries()[i]));
      rs->FFetchAll = fetchAll;
      rs->FFetchRows = 2;
      rs->Open();
      EXPECT_EQ(ReadRows(*rs), theirs[i + 1]);
      rs->Close();
    }
  }
  // A plain SELECT without parameters goes as a SQL batch.
  EXPECT_TRUE(ProcIds(srv).empty());
}

TEST(ZudCommandPeer, FieldsFollowTheColumnDescriptions) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  c->ExecuteSQL(u"CREATE TABLE t (id int IDENTITY PRIMARY KEY, n nvarchar(50) NOT NULL, v varchar(20), "
                u"w varchar(5), m nvarchar(max), b varbinary(max), d decimal(10,2))");
  auto rs = NewCommandRecordSet(*c, u"SELECT id, n, v, w, m, b, d FROM t");
  rs->Open();
  TFieldDescs& f = rs->Fields();
  ASSERT_EQ(f.Count(), 7);
  EXPECT_EQ(f.Items(0)->FDataType, dtInt32);
  EXPECT_TRUE(f.Items(0)->FIsAutoIncrement);
  EXPECT_EQ(f.Items(1)->FDataType, dtWideString);
  EXPECT_EQ(f.Items(1)->FLength, 50);
  EXPECT_TRUE(f.Items(1)->FSubDataType & 0x8000);
  EXPECT_TRUE(f.Items(1)->FRequired);
  EXPECT_EQ(f.Items(2)->FDataType, dtString);
  // varchar(20) gets 80 bytes, four for each character, as UTF-8 may need, while nvarchar(50)
  // above keeps a length of 50 characters.
  EXPECT_EQ(f.Items(2)->FLength, 80);
  EXPECT_EQ(f.Items(4)->FDataType, dtWideMemo);
  EXPECT_EQ(f.Items(5)->FDataType, dtBlob);
  EXPECT_EQ(f.Items(6)->FDataType, dtFMTBCD);
  EXPECT_EQ(f.Items(6)->FLength, 10);
  EXPECT_EQ(f.Items(6)->FScale, 2);
  rs->Close();
  // Without flat buffers long strings live outside the record.
  auto rs2 = NewCommandRecordSet(*c, u"SELECT n, v, w FROM t");
  // Has to be set before Open, when the fields are made. n and v then turn into the Ext types kept
  // on the string heap, while the five characters of w are short enough to stay in the record.
  rs2->FFlatBuffers = false;
  rs2->Open();
  EXPECT_EQ(rs2->Fields().Items(0)->FDataType, dtExtWideString);
  EXPECT_EQ(rs2->Fields().Items(1)->FDataType, dtExtString);
  EXPECT_EQ(rs2->Fields().Items(2)->FDataType, dtString);
  rs2->Close();
  // A statement without rows cannot open a record set.
  auto rs3 = NewCommandRecordSet(*c, u"UPDATE t SET v = 'x' WHERE 1 = 0");
  // The statement matches no row, but that is not why it fails: an UPDATE returns no columns,
  // whereas a SELECT without rows opens normally.
  EXPECT_EQ(test::Message([&] { rs3->Open(); }), "SQL statement doesn't return rows");
}

TEST(ZudCommandPeer, ParametersGoAsExecutesqlAndPreparedStatementsAsIds11To15) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  c->ExecuteSQL(u"CREATE TABLE t (a int, s nvarchar(20))");
  c->ExecuteSQL(u"INSERT INTO t VALUES (1, N'one'), (2, N'two'), (3, N'three')");
  auto rs = NewCommandRecordSet(*c, u"SELECT s FROM t WHERE a = :a");
  TParamDesc* p = rs->GetCommand()->Params().FindParam(u"a");
  ASSERT_NE(p, nullptr);
  p->SetDataType(dtInt32);
  p->SetParamType(pdInput);
  p->SetValue(int32_t(2));
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), TextOf("two"));
  rs->Close();
  // The list covers the whole life of the server, so each check further down repeats the ids
  // before it and adds its own. The CREATE and INSERT above left none, as they went as batches.
  EXPECT_EQ(ProcIds(srv), (std::vector<long long>{10}));

  // Prepared: sp_prepare once, sp_execute per execution, sp_unprepare.
  rs->Prepare();
  for (int32_t v : {1, 3}) {
    p->SetValue(v);
    rs->Open();
    EXPECT_EQ(ReadRows(*rs), TextOf(v == 1 ? "one" : "three"));
    rs->Close();
  }
  rs->UnPrepare();
  // One 11 for two 12s: the second execution used the handle of the first with a new value. The 15
  // belongs to UnPrepare.
  EXPECT_EQ(ProcIds(srv), (std::vector<long long>{10, 11, 12, 12, 15}));

  // A command without a record set: the row count of an UPDATE.
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"UPDATE t SET s = :s WHERE a > :a");
  cmd->Params().FindParam(u"s")->SetDataType(dtWideString);
  cmd->Params().FindParam(u"s")->SetValue(String(u"many"));
  cmd->Params().FindParam(u"a")->SetDataType(dtInt32);
  cmd->Params().FindParam(u"a")->SetValue(int32_t(1));
  cmd->Execute();
  // a > 1 matches the rows 2 and 3. The UPDATE changes only s, so the prepared run below finds the
  // same two rows again.
  EXPECT_EQ(cmd->GetRowsAffected(), 2);
  cmd->Prepare();
  cmd->Execute();
  EXPECT_EQ(cmd->GetRowsAffected(), 2);
  cmd->Unprepare();
  EXPECT_EQ(ProcIds(srv), (std::vector<long long>{10, 11, 12, 12, 15, 10, 11, 12, 15}));
  // The link is free for the next statement.
  auto check = NewCommandRecordSet(*c, u"SELECT COUNT(*) FROM t WHERE s = N'many'");
  check->Open();
  EXPECT_EQ(ReadRows(*check), "2");
}

// A statement with "?" markers prepared before its parameters exist: the
// prepare waits for the first execution, which names and declares them; a
// value that no longer fits the declarations prepares the statement again.
TEST(ZudCommandPeer, MarkersPreparedBeforeTheirParametersAreDeclaredAtTheFirstExecution) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  c->ExecuteSQL(u"CREATE TABLE t (a int, s nvarchar(20))");
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"INSERT INTO t (a, s) VALUES (?, ?)");
  cmd->Prepare();
  // Prepare has sent nothing so far: without parameters there are no types to declare.
  EXPECT_TRUE(ProcIds(srv).empty());
  // The parameters are matched to the markers by order, so the one for a has to be added before
  // the one for s.
  TParamDesc* pa = cmd->AddParam();
  TParamDesc* ps = cmd->AddParam();
  pa->SetDataType(dtInt32);
  pa->SetParamType(pdInput);
  ps->SetDataType(dtWideString);
  ps->SetParamType(pdInput);
  const std::pair<int32_t, const char16_t*> runs[] = {{1, u"ab"}, {-7, u"cd"}, {2, u"longer"}};
  for (const auto& [a, text] : runs) {
    pa->SetValue(a);
    ps->SetValue(String(text));
    cmd->Execute();
    EXPECT_EQ(cmd->GetRowsAffected(), 1);
  }
  cmd->Unprepare();
  // 11 and 12 are the first run, the next 12 the second, whose text is no longer than the first.
  // "longer" does not fit the declared length, so 15 drops the handle and 11 and 12 prepare and
  // run anew. The last 15 is Unprepare.
  EXPECT_EQ(ProcIds(srv), (std::vector<long long>{11, 12, 12, 15, 11, 12, 15}));
  const std::vector<std::string> rpcs = srv.Events("rpc");
  ASSERT_EQ(rpcs.size(), 7u);
  // Positions 0 and 4 are the two sp_prepare calls in the list above. The markers must have become
  // @P0 and @P1; the NVARCHAR length is left out of the check, because it differs between the two.
  for (size_t i : {size_t(0), size_t(4)}) {
    EXPECT_EQ(rpcs[i].find('?'), std::string::npos) << rpcs[i];
    EXPECT_NE(rpcs[i].find("@P0 INT,@P1 NVARCHAR("), std::string::npos) << rpcs[i];
  }
  auto check = NewCommandRecordSet(*c, u"SELECT a, s FROM t ORDER BY a");
  check->Open();
  EXPECT_EQ(ReadRows(*check), "-7;" + TextOf("cd") + "/1;" + TextOf("ab") + "/2;" + TextOf("longer"));
}

// With @a = 5 and @b = N'hi' it returns one row with 5, sets @b to "hi!" and @c to 10, and returns
// 7. It therefore covers a result set, an in-out parameter, a plain output and a return status in
// one call.
constexpr const char* kProc =
    "CREATE PROCEDURE p @a int, @b nvarchar(20) OUTPUT, @c int OUTPUT AS BEGIN "
    "SELECT @a AS a; SET @b = @b + N'!'; SET @c = @a * 2; RETURN 7 END";

// Output parameters and the return status come after the rows on the wire, so the script runs
// through every result set before it asks for them. It prints three lines: "login", the rows, and
// "hi!;10;7".
constexpr const char* kPytdsCallproc = R"PY(
import sys
import pytds
lines = open(sys.argv[1]).read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
print('login')
res = cur.callproc('p', (5, pytds.output(value='hi', param_type='nvarchar(20)'), pytds.output(param_type='int')))
rows = cur.fetchall()
while cur.nextset():
    pass
print(';'.join(str(r[0]) for r in rows))
status = cur.get_proc_return_status()
outs = cur._session.output_params  # by parameter position, once every result is read
print(outs[1].value + ';' + str(outs[2].value) + ';' + str(status))
)PY";

TEST(ZudCommandPeer, ProcedureCallByNameGivesOutputsAndReturnStatusAsPytdsCallproc) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  TCommandServer srv({"--procedure", kProc});
  ASSERT_GT(srv.Port(), 0);
  const auto theirs = test::RunPythonOracle(kPytdsCallproc, {std::to_string(srv.Port()), "rows", "outputs"});
  ASSERT_EQ(theirs.size(), 3u);
  // Taken after pytds has made its own call, so that the counts below see just the requests of
  // this driver.
  const size_t before = srv.Events("rpc").size();

  auto c = srv.Connect(test::WithFMTBCD());
  // The return value is a parameter like the others and comes first, so ps.Items(0) is r and the
  // procedure's own parameters start at 1.
  auto rs = NewCommandRecordSet(*c, u":r = p :a, :b, :c");
  TParamDescs& ps = rs->GetCommand()->Params();
  ASSERT_EQ(ps.Count(), 4);
  ps.Items(0)->SetDataType(dtInt32);
  ps.Items(0)->SetParamType(pdResult);
  ps.Items(1)->SetDataType(dtInt32);
  ps.Items(1)->SetParamType(pdInput);
  ps.Items(1)->SetValue(int32_t(5));
  ps.Items(2)->SetDataType(dtWideString);
  ps.Items(2)->SetParamType(pdInputOutput);
  ps.Items(2)->SetSize(20);
  ps.Items(2)->SetValue(String(u"hi"));
  ps.Items(3)->SetDataType(dtInt32);
  ps.Items(3)->SetParamType(pdOutput);
  rs->Open();
  // Rows before outputs: the server sends output values and the return status after the rows, so
  // the parameters are read once the rows are through.
  EXPECT_EQ(ReadRows(*rs), theirs[1]);
  const std::string outs = ps.Items(2)->GetValue().AsAnsiString() + ";" +
                           std::to_string(ps.Items(3)->GetValue().AsInteger()) + ";" +
                           std::to_string(ps.Items(0)->GetValue().AsInteger());
  EXPECT_EQ(outs, theirs[2]);
  rs->Close();
  auto rpcs = srv.Events("rpc");
  // One more rpc and no other: neither the description of the result nor the open may run the
  // procedure a second time.
  ASSERT_EQ(rpcs.size(), before + 1);  // the procedure ran once
  EXPECT_EQ(JsonString(rpcs.back(), "name"), "p");
  EXPECT_EQ(JsonNumber(rpcs.back(), "procid"), 0);

  // EXEC p ? without the return status: the same call by name.
  auto rs2 = NewCommandRecordSet(*c, u"EXEC p :a, :b, :c");
  TParamDescs& p2 = rs2->GetCommand()->Params();
  ASSERT_EQ(p2.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    // The + 1 skips the return status, which this statement does not ask for: parameter 0 here is
    // parameter 1 of the first call.
    p2.Items(i)->SetDataType(ps.Items(i + 1)->GetDataType());
    p2.Items(i)->SetParamType(ps.Items(i + 1)->GetParamType());
    p2.Items(i)->SetSize(ps.Items(i + 1)->GetSize());
  }
  p2.Items(0)->SetValue(int32_t(5));
  p2.Items(1)->SetValue(String(u"hi"));
  rs2->Open();
  EXPECT_EQ(ReadRows(*rs2), theirs[1]);
  rs2->Close();
  // The substr cuts the return status off the expected text: "hi!;10;7" becomes "hi!;10".
  EXPECT_EQ(p2.Items(1)->GetValue().AsAnsiString() + ";" + std::to_string(p2.Items(2)->GetValue().AsInteger()),
            theirs[2].substr(0, theirs[2].rfind(';')));
  rpcs = srv.Events("rpc");
  ASSERT_EQ(rpcs.size(), before + 2);
  EXPECT_EQ(JsonString(rpcs.back(), "name"), "p");
}

TEST(ZudCommandPeer, ParametersComeBackThroughASelect) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  TBcd bcd;
  ASSERT_TRUE(TryStrToBcd(u"-12345.6789", bcd));
  // Expected is in the form that Show writes. 0.1 printed with 17 digits is 0.10000000000000001,
  // and 45000.5 is day 45000 plus half a day, hence noon on 2023-03-15.
  const struct {
    uint16_t DataType;
    Variant Value;
    std::string Expected;
  } cases[] = {
      {dtInt16, Variant(int16_t(-32768)), "-32768"},
      {dtInt32, Variant(int32_t(2147483647)), "2147483647"},
      {dtInt64, Variant(int64_t(-9223372036854775807LL)), "-9223372036854775807"},
      {dtFloat, Variant(0.1), "0.10000000000000001"},
      {dtBoolean, Variant(true), "1"},
      {dtWideString, Variant(String(u"\u0416\u65e5 x")), TextOf("\xd0\x96\xe6\x97\xa5 x")},
      {dtString, Variant(std::string("caf\xc3\xa9")), TextOf("caf\xc3\xa9")},
      {dtVarBytes, Variant::FromBytes(TBytes{0, 1, 0xFF}), "b:0001ff"},
      {dtFMTBCD, Variant(bcd), "n:-12345.6789"},
      {dtDateTime, Variant::FromDateTime(45000.5), "2023-03-15 12:00:00.000000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Expected);
    auto rs = NewCommandRecordSet(*c, u"SELECT :v AS v");
    TParamDesc* p = rs->GetCommand()->Params().FindParam(u"v");
    p->SetDataType(k.DataType);
    p->SetParamType(pdInput);
    // The types of variable length get a declared size. The decimal below gets 10 digits with 4
    // after the point, enough for the nine digits of -12345.6789.
    if (k.DataType == dtWideString || k.DataType == dtString || k.DataType == dtVarBytes) p->SetSize(20);
    if (k.DataType == dtFMTBCD) {
      p->SetSize(10);
      p->SetScale(4);
    }
    p->SetValue(k.Value);
    rs->Open();
    EXPECT_EQ(ReadRows(*rs), k.Expected);
    rs->Close();
  }
}

TEST(ZudCommandPeer, SeveralResultSetsAndRowCounts) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  c->ExecuteSQL(u"CREATE TABLE t (a int)");
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"INSERT INTO t VALUES (1), (2), (3)");
  cmd->Execute();
  EXPECT_EQ(cmd->GetRowsAffected(), 3);

  auto rs = NewCommandRecordSet(*c, u"SELECT a FROM t WHERE a < 3 ORDER BY a; SELECT a * 10 AS b FROM t ORDER BY a");
  // With block fetching the second result is still waiting on the link when the first has been
  // read, and OpenNextResult has to go on from there.
  rs->FFetchAll = false;
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), "1/2");
  ASSERT_TRUE(test::OpenNextResult(*rs));
  // The second SELECT has no WHERE, so the row with 3 that the first one left out appears here as
  // 30.
  EXPECT_EQ(ReadRows(*rs), "10/20/30");
  rs->Close();
  // A result of no rows: fields, no records.
  auto empty = NewCommandRecordSet(*c, u"SELECT a FROM t WHERE a > 100");
  empty->Open();
  EXPECT_EQ(empty->Fields().Count(), 1);
  EXPECT_EQ(ReadRows(*empty), "");
  empty->Close();
  // A server error in the statement reaches the caller and leaves the link usable.
  auto bad = NewCommandRecordSet(*c, u"SELECT nothing FROM nowhere");
  // test::Message gives "no error" when nothing was raised. The server's own wording is not
  // compared, only that an error came through.
  EXPECT_NE(test::Message([&] { bad->Open(); }), "no error");
  auto again = NewCommandRecordSet(*c, u"SELECT COUNT(*) FROM t");
  again->Open();
  EXPECT_EQ(ReadRows(*again), "3");
}

// Rows of a long result: 10 x 10 x 10 x 10 x 10 = 100,000.
void FillDigits(TMSSQLConnection& C) {
  C.ExecuteSQL(u"CREATE TABLE d (i int, s varchar(40))");
  C.ExecuteSQL(u"INSERT INTO d VALUES (0,'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'),(1,'b'),(2,'c'),(3,'d'),(4,'e'),"
               u"(5,'f'),(6,'g'),(7,'h'),(8,'i'),(9,'j')");
}
// The joins have no condition, which is what makes the result so long. There is no ORDER BY
// either, so a test using it must not count on which row comes first.
constexpr const char16_t* kLongQuery =
    u"SELECT a.i, b.s, c.i, d.s, e.i FROM d a, d b, d c, d d, d e";

TEST(ZudCommandPeer, ClosingALongResultSendsAnAttentionAndTheLinkStaysUsable) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  FillDigits(*c);
  auto rs = NewCommandRecordSet(*c, kLongQuery);
  rs->FFetchAll = false;
  rs->FFetchRows = 10;
  rs->Open();
  void* rec = rs->AllocRecBuf();
  rs->SetToBegin();
  // Ten rows of 100,000 are read. The rest of the answer is still on its way, which is why the
  // link counts as busy below.
  for (int i = 0; i < 10; ++i) {
    rs->GetNextRecord(rec);
    ASSERT_FALSE(rs->Eof());
  }
  rs->FreeRecBuf(rec);
  EXPECT_FALSE(c->GetLink()->IsConnectionFree());
  rs->Close();
  // Close has sent the attention and dealt with the remaining answer by the time it returns; a
  // link left busy would block the next statement or push it onto another connection.
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_EQ(srv.Events("attention").size(), 1u);
  auto next = NewCommandRecordSet(*c, u"SELECT COUNT(*) FROM d");
  next->Open();
  EXPECT_EQ(ReadRows(*next), "10");
  // The same through the command's cancel while the rows arrive.
  auto rs2 = NewCommandRecordSet(*c, kLongQuery);
  rs2->FFetchAll = false;
  rs2->Open();
  // BreakExec goes first, then the attention to the server, then Close. The state of the link
  // afterwards is what counts here; the number of attentions is not checked a second time.
  rs2->GetCommand()->BreakExec();
  static_cast<TTDSCommand*>(rs2->GetCommand())->SendAttention();
  rs2->Close();
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  // The record set is used again: closing and opening it sends its statement once more, which
  // shows that the link answers in step.
  next->Close();
  next->Open();
  EXPECT_EQ(ReadRows(*next), "10");
}

TEST(ZudCommandPeer, ASecondRecordSetOnABusyLinkRunsOnASecondConnection) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  FillDigits(*c);
  // The login7 events count connections as the server sees them: one now, and two once the second
  // record set has had to open its own.
  EXPECT_EQ(srv.Events("login7").size(), 1u);
  auto first = NewCommandRecordSet(*c, kLongQuery);
  first->FFetchAll = false;
  first->FFetchRows = 5;
  first->Open();
  // The test needs a link that is really busy; if the first result had already been read to its
  // end, no second connection would be needed and the count below would fail for the wrong reason.
  ASSERT_FALSE(c->GetLink()->IsConnectionFree());
  auto second = NewCommandRecordSet(*c, u"SELECT COUNT(*) FROM d");
  second->Open();
  EXPECT_EQ(ReadRows(*second), "10");
  EXPECT_EQ(srv.Events("login7").size(), 2u);
  second->Close();
  // The first one still reads on.
  void* rec = first->AllocRecBuf();
  first->SetToBegin();
  first->GetNextRecord(rec);
  EXPECT_FALSE(first->Eof());
  first->FreeRecBuf(rec);
  first->Close();

  // Without additional connections the first result is read into its reader.
  c->SetProp(prMSMultipleConnections, false);
  auto a = NewCommandRecordSet(*c, u"SELECT i FROM d ORDER BY i");
  a->FFetchAll = false;
  a->FFetchRows = 3;
  a->Open();
  auto b = NewCommandRecordSet(*c, u"SELECT COUNT(*) FROM d");
  b->Open();
  EXPECT_EQ(ReadRows(*b), "10");
  // Read after b has run on the same connection. The block size is 3, so the rows from 3 on had to
  // be taken off the link and kept before b could be sent; none is lost and the order holds.
  EXPECT_EQ(ReadRows(*a), "0/1/2/3/4/5/6/7/8/9");
  // Still 2 logins, so b really ran without a connection of its own.
  EXPECT_EQ(srv.Events("login7").size(), 2u);
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

TEST(ZudCommandPeer, UntypedParametersAreDescribedByTheServer) {
  // The two versions take different routes to the same answer: 7.4 asks a system procedure about
  // the parameters, 7.3B asks for the columns that they are compared with.
  for (const char* tds : {"7.4", "7.3B"}) {
    SCOPED_TRACE(tds);
    TCommandServer srv({"--tds", tds});
    ASSERT_GT(srv.Port(), 0);
    auto c = srv.Connect(test::WithFMTBCD());
    c->ExecuteSQL(u"CREATE TABLE t (a int, s nvarchar(20))");
    c->ExecuteSQL(u"INSERT INTO t VALUES (1, N'one'), (2, N'two')");
    // Counted after the set-up statements, which are batches themselves, so that a batch sent for
    // the description can be told from them.
    const size_t batches = srv.Events("batch").size();
    auto rs = NewCommandRecordSet(*c, u"SELECT s FROM t WHERE a = :a");
    TParamDesc* p = rs->GetCommand()->Params().FindParam(u"a");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetDataType(), dtUnknown);
    p->SetValue(int32_t(2));
    rs->Open();
    EXPECT_EQ(ReadRows(*rs), TextOf("two"));
    // The open has filled in the type: int, taken from column a of the comparison, in place of
    // dtUnknown.
    EXPECT_EQ(p->GetDataType(), dtInt32);
    rs->Close();
    const auto rpcs = srv.Events("rpc");
    if (std::string(tds) == "7.4") {
      ASSERT_EQ(rpcs.size(), 2u);
      EXPECT_EQ(JsonString(rpcs[0], "name"), "sys.sp_describe_undeclared_parameters");
      // The server is asked about the statement in its own syntax, so :a has already become @a.
      EXPECT_NE(rpcs[0].find("\"value\": \"SELECT s FROM t WHERE a = @a\""), std::string::npos) << rpcs[0];
      EXPECT_EQ(JsonNumber(rpcs[1], "procid"), 10);
      EXPECT_EQ(srv.Events("batch").size(), batches);
    } else {
      ASSERT_EQ(rpcs.size(), 1u);
      EXPECT_EQ(JsonNumber(rpcs[0], "procid"), 10);
      const auto texts = srv.Events("batch");
      ASSERT_GT(texts.size(), batches);
      // The parameter's type is that of the column it is compared with, so this column is selected
      // from its table. FMTONLY and a condition that cannot be true bring back a description
      // without rows.
      EXPECT_EQ(JsonString(texts.back(), "text"), "SET FMTONLY ON SELECT [a] FROM [t] WHERE 1=2 SET FMTONLY OFF");
    }
  }
}

TEST(ZudCommandPeer, FieldsOfAProcedureBeforeTheOpenRunItOnce) {
  // The server option named --procedure takes another statement just as well: the second use
  // creates the table in which the procedure records each run.
  TCommandServer srv({"--procedure", "CREATE PROCEDURE q @a int AS BEGIN INSERT INTO log VALUES (@a); SELECT @a AS a END",
               "--procedure", "CREATE TABLE log (a int)"});
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  auto rs = NewCommandRecordSet(*c, u"EXEC q :a");
  TParamDesc* p = rs->GetCommand()->Params().FindParam(u"a");
  p->SetDataType(dtInt32);
  p->SetParamType(pdInput);
  p->SetValue(int32_t(4));
  // The columns are not known before the procedure runs, so this call executes it. The open that
  // follows must take over that result instead of asking again, or the log would have two rows.
  rs->ExplicitInitFields();
  ASSERT_EQ(rs->Fields().Count(), 1);
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), "4");
  rs->Close();
  auto n = NewCommandRecordSet(*c, u"SELECT COUNT(*) FROM log");
  n->Open();
  EXPECT_EQ(ReadRows(*n), "1");
}

// TCountedRecordSet: a record set whose command counts the executions asked
// of it, including those that find it already run.
class TCountedCommand : public TTDS7Command {
 public:
  // Counts before it calls the base, so a call that finds the command already run, or one that
  // raises, is counted as well.
  void Execute() override {
    ++Calls;
    TTDS7Command::Execute();
  }
  int Calls = 0;
};

class TCountedRecordSet : public TTDS7RecordSet {
 public:
  // Stands in for the base version, so it has to do what the record set needs itself: ask for a
  // result set and register the command through SetCommand. Command is a second, typed pointer to
  // the same object for the test to read; nothing here deletes it.
  void CreateCommand() override {
    auto* command = new TCountedCommand();
    command->FRequestResultSet = true;
    Command = command;
    SetCommand(command);
  }
  TCountedCommand* Command = nullptr;
};

TEST(ZudCommandPeer, AStatementIsExecutedOnceWhateverTheWayItIsOpened) {
  TCommandServer srv({"--procedure", "CREATE PROCEDURE q @a int AS BEGIN SELECT @a AS a END"});
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  // How a record set is run: the driver's execute (an execution, then an
  // open of the record set when it has rows), a plain open, and fields
  // described before the open.
  enum TWay { wExecuteThenOpen, wOpen, wFieldsThenOpen };
  const struct {
    TWay Way;
    const char16_t* SQL;
    const char* Rows;
  } cases[] = {
      {wExecuteThenOpen, u"SELECT 1 AS a UNION ALL SELECT 2", "1/2"},
      {wExecuteThenOpen, u"EXEC q :a", "7"},
      {wOpen, u"SELECT 1 AS a UNION ALL SELECT 2", "1/2"},
      {wFieldsThenOpen, u"EXEC q :a", "7"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << int(k.Way) << " " << StringToUtf8(k.SQL));
    TCountedRecordSet rs;
    rs.SetConnection(c.get());
    rs.SetSQL(k.SQL);
    // FindParam gives null for the statements without a marker, and these run with no parameter
    // set.
    if (TParamDesc* p = rs.GetCommand()->Params().FindParam(u"a")) {
      p->SetDataType(dtInt32);
      p->SetParamType(pdInput);
      p->SetValue(int32_t(7));
    }
    // Batches and rpcs are added together because a plain SELECT goes as the first and EXEC with a
    // parameter as the second; the test asks for one request of either kind.
    const size_t requests = srv.Events("batch").size() + srv.Events("rpc").size();
    switch (k.Way) {
      case wExecuteThenOpen:
        rs.ExecCommand(1, 0);
        // The command has to be known as one that returns rows before the open; this is the
        // condition on which a caller would open the record set after an execute.
        ASSERT_EQ(rs.GetCommand()->FCommandType, ctCursor);
        rs.Open();
        break;
      case wOpen: rs.Open(); break;
      case wFieldsThenOpen:
        rs.ExplicitInitFields();
        rs.Open();
        break;
    }
    EXPECT_EQ(ReadRows(rs), k.Rows);
    rs.Close();
    EXPECT_EQ(srv.Events("batch").size() + srv.Events("rpc").size(), requests + 1);
    // Stricter than the request count: a second Execute that noticed the earlier run and sent
    // nothing would pass that check and fail this one.
    EXPECT_EQ(rs.Command->Calls, 1);
  }
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

TEST(ZudCommandPeer, APreparedRecordSetOutlivesADisconnectAndRunsAfterTheNextConnect) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  auto rs = NewCommandRecordSet(*c, u"SELECT 7");
  rs->Prepare();
  auto open = NewCommandRecordSet(*c, u"SELECT 1 UNION ALL SELECT 2");
  open->FFetchAll = false;
  // One row per block, so the second row has not been fetched when the connection goes away.
  open->FFetchRows = 1;
  open->Open();
  c->Disconnect();  // the links of both are gone
  // Destroying a record set with an unfinished result must cope with a link that no longer exists,
  // and so must the UnPrepare after it, whose handle went with the old session.
  open.reset();
  rs->UnPrepare();
  c->Connect(String());
  // The statement runs over the new link without another Prepare. The record set kept its SQL and
  // its connection, but nothing that belonged to the old link.
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), "7");
  rs->Close();
  rs.reset();
}

TEST(ZudCommandPeer, CommandTimeoutCancelsTheRequestAndTheLinkStaysUsable) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(c.get());
  // One second against a statement that waits for five, so the time-out comes first by a wide
  // margin.
  cmd->SetProp(prCommandTimeout, int32_t(1));
  cmd->SetSQL(u"WAITFOR DELAY '00:00:05'");
  EXPECT_EQ(test::Message([&] { cmd->Execute(); }),
            "Query timeout expired after 1 second; the command was canceled");
  EXPECT_TRUE(c->GetConnected());
  // The server acknowledged the attention, so the connection is kept and its link is free. The
  // tests below cover a server that does not answer in time, where the message and the outcome
  // differ.
  EXPECT_TRUE(c->GetLink()->IsConnectionFree());
  EXPECT_EQ(srv.Events("attention").size(), 1u);
  auto next = NewCommandRecordSet(*c, u"SELECT 5");
  next->Open();
  EXPECT_EQ(ReadRows(*next), "5");
}

// The command time-out limits the whole answer: a server that stalls or
// drips it fails the command within the time-out; the attention then gets a
// short grace, and a server that does not acknowledge it loses the link.
TEST(ZudCommandPeer, CommandTimeoutIsALimitOverTheWholeAnswer) {
  // Builds "1+2+...+100", which splits the answer after each of its first 100 bytes. With 0.3
  // seconds between pieces something arrives well within every second, so a time-out that started
  // anew with each read would not fire.
  std::string drip = "kind=split,offsets=";
  for (int i = 1; i <= 100; ++i) drip += (i > 1 ? "+" : "") + std::to_string(i);
  const struct {
    const char* What;
    std::string Fault;
  } cases[] = {
      {"stall", "kind=split,offsets=1,delay=7,match=SELECT 42"},
      {"drip", drip + ",delay=0.3,match=SELECT 42"},
  };
  // One server: the stall is taken by the first SELECT 42, the drip by the
  // second.
  TCommandServer srv({"--fault", cases[0].Fault, "--fault", cases[1].Fault});
  ASSERT_GT(srv.Port(), 0);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    // A connection of its own for each case, since the failed command closes the one it ran on.
    auto c = srv.Connect(test::WithFMTBCD());
    auto cmd = std::make_unique<TTDS7Command>();
    cmd->SetConnection(c.get());
    cmd->SetProp(prCommandTimeout, int32_t(1));
    cmd->SetSQL(u"SELECT 42");
    // A steady clock, so that a change of the system time during the test cannot alter the
    // measured span.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::Message([&] { cmd->Execute(); }),
              "Query timeout expired after 1 second; the connection was closed");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The allowed span is made of the time-out of 1 second, the grace given to the attention, and
    // 30 seconds of slack.
    EXPECT_LT(seconds, 1 + TTDSCommand::kAttentionGraceSeconds + 30);  // room for a busy machine
    // A null transport means the link is closed. The connection object itself still has to be
    // disconnected and connected again before it can be used, as the next lines do.
    EXPECT_EQ(c->GetLink()->GetTransport(), nullptr);
    c->Disconnect();
    c->Connect(String());
    auto next = NewCommandRecordSet(*c, u"SELECT 5");
    next->Open();
    EXPECT_EQ(ReadRows(*next), "5");
  }
}

// A message the server sent twice: the second copy answers no request. It
// is found waiting behind the end of the first one, so the request being
// read fails and the link is closed, rather than the copy being read as the
// next request's answer; the next request then says why the link is gone
// and sends nothing.
TEST(ZudCommandPeer, ARepeatedAnswerFailsTheRequestAndClosesTheLink) {
  TCommandServer srv({"--fault", "kind=duplicate,match=SELECT 1"});
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  auto first = NewCommandRecordSet(*c, u"SELECT 1");
  // Open and the reading are in one call because the second copy may be noticed in either; the
  // test does not depend on which of them raises.
  EXPECT_EQ(test::Message([&] {
              first->Open();
              ReadRows(*first);
            }),
            "Protocol error: the server sent data that answers no request; the connection has been closed");
  EXPECT_EQ(c->GetLink()->GetTransport(), nullptr);
  first->Close();
  auto second = NewCommandRecordSet(*c, u"SELECT 2");
  // The text of the first failure is carried inside the new one, so someone who sees only the
  // later error still learns the cause.
  EXPECT_EQ(test::Message([&] { second->Open(); }),
            "The connection was closed by the client after an earlier failure: Protocol error: the server sent data "
            "that answers no request; the connection has been closed");
  EXPECT_EQ(srv.BatchTexts().back(), "SELECT 1");  // nothing of SELECT 2 went out
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

TEST(ZudCommandPeer, ArrayRowsGoInMultiRowInsertBatchesWithinTheServersLimits) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  c->ExecuteSQL(u"CREATE TABLE t (a int, s nvarchar(20))");
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"INSERT INTO t (a, s) VALUES (:a, :s)");
  // 2,300 rows of two parameters: 1,000 rows (2,000 parameters) per statement.
  constexpr int32_t kRows = 2300;
  TVariantArray a, s;
  for (int32_t i = 0; i < kRows; ++i) {
    a.push_back(Variant(i));
    // Multiples of 7 are NULL and the others "r" and their number, so a row whose two values came
    // from different places in the arrays would upset the counts at the end.
    s.push_back(i % 7 == 0 ? Variant::Null() : Variant(u"r" + IntToStr(int64_t(i))));
  }
  TParamDesc* pa = cmd->Params().FindParam(u"a");
  TParamDesc* ps = cmd->Params().FindParam(u"s");
  ASSERT_TRUE(pa != nullptr && ps != nullptr);
  pa->SetDataType(dtInt32);
  ps->SetDataType(dtWideString);
  ps->SetSize(20);
  pa->SetValue(VarArrayOf(a));
  ps->SetValue(VarArrayOf(s));
  // Rows 100.. of the arrays.
  cmd->ExecuteBatch(kRows - 100, 100);
  // The first argument of ExecuteBatch is a number of rows and the second the row to start with:
  // rows 100 to 2,299 make 2,200, sent as 1,000, 1,000 and 200.
  EXPECT_EQ(cmd->GetRowsAffected(), kRows - 100);
  // Each batch is prepared and executed once: the second one's texts are
  // longer ("r1100" against "r100") and the last one is shorter, so each
  // needs declarations of its own.
  EXPECT_EQ(ProcIds(srv), (std::vector<long long>{11, 12, 15, 11, 12, 15, 11, 12, 15}));
  for (const std::string& e : srv.Events("rpc")) {
    // Of the three calls per batch only sp_prepare carries the statement text; 12 and 15 refer to
    // it by handle.
    if (JsonNumber(e, "procid") != 11) continue;
    // The statement among the values of sp_prepare: one INSERT with a row
    // list of 1,000 (or the remaining 200) rows.
    auto count = [&](const std::string& what) {
      size_t n = 0;
      // Goes on one character after each hit, so a match that began inside the last one would be
      // counted too.
      for (size_t at = e.find(what); at != std::string::npos; at = e.find(what, at + 1)) ++n;
      return n;
    };
    // A row's value list opens with "(@", while the column list "(a, s)" and the parameter
    // declarations do not contain that pair, so the count is the number of rows.
    const size_t rows = count("(@");
    EXPECT_TRUE(rows == 1000 || rows == 200) << rows;
    EXPECT_EQ(count("INSERT"), 1u);
  }
  auto check = NewCommandRecordSet(*c, u"SELECT COUNT(*), MIN(a), MAX(a), COUNT(s) FROM t");
  check->Open();
  // Up to 2,299 there are 2299 / 7 + 1 = 329 multiples of 7, with 0 among them, and below 100
  // there are 99 / 7 + 1 = 15. That leaves 314 NULLs and 2,200 - 314 = 1,886 texts.
  const int32_t nulls = (kRows - 1) / 7 + 1 - (100 - 1) / 7 - 1;  // multiples of 7 in [100, kRows)
  EXPECT_EQ(ReadRows(*check), std::to_string(kRows - 100) + ";100;" + std::to_string(kRows - 1) + ";" +
                                  std::to_string(kRows - 100 - nulls));
}

TEST(ZudCommandPeer, AnEmptyResultIsOneOfItsOwnBeforeTheNext) {
  TCommandServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  c->ExecuteSQL(u"CREATE TABLE e (x nvarchar(10), y int)");
  for (bool fetchAll : {true, false}) {
    SCOPED_TRACE(fetchAll);
    // The three results differ in their columns (x and y, one, y), so the field checks show which
    // result is open even where there are no rows to tell by.
    auto rs = NewCommandRecordSet(*c, u"SELECT x, y FROM e; SELECT 1 AS one; SELECT y FROM e");
    rs->FFetchAll = fetchAll;
    rs->Open();
    ASSERT_EQ(rs->Fields().Count(), 2);
    EXPECT_NE(rs->Fields().FindField(u"x"), nullptr);
    // An empty text means no records. Skipping on to the next result that has rows would show "1"
    // here and lose the first one.
    EXPECT_EQ(ReadRows(*rs), "");
    ASSERT_TRUE(test::OpenNextResult(*rs));
    ASSERT_EQ(rs->Fields().Count(), 1);
    EXPECT_NE(rs->Fields().FindField(u"one"), nullptr);
    EXPECT_EQ(ReadRows(*rs), "1");
    // The last result is empty as well.
    ASSERT_TRUE(test::OpenNextResult(*rs));
    ASSERT_EQ(rs->Fields().Count(), 1);
    EXPECT_NE(rs->Fields().FindField(u"y"), nullptr);
    EXPECT_EQ(ReadRows(*rs), "");
    // Asked while the last result is still open: it must say that nothing follows, although that
    // result had no rows.
    EXPECT_FALSE(rs->HasNextResult());
    rs->Close();
  }
  // The link is free afterwards.
  auto again = NewCommandRecordSet(*c, u"SELECT COUNT(*) FROM e");
  again->Open();
  EXPECT_EQ(ReadRows(*again), "0");
}

// One parameter of each sort the description has to tell apart: a plain input, an OUTPUT one with
// a length, a decimal, and a (MAX) type.
constexpr const char* kDescribedProc =
    "CREATE PROCEDURE dp @n int, @s nvarchar(30) OUTPUT, @d decimal(10,2), @b varbinary(max) AS BEGIN "
    "SET @s = @s + N'!'; SELECT @n AS n, @d AS d; RETURN 3 END";

TEST(ZudCommandPeer, ProcedureParametersComeFromTheServersRowset) {
  TCommandServer srv({"--procedure", kDescribedProc});
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(c.get());
  // The call comes back as SQL with a marker for each parameter in the order of the procedure, the
  // return value in front; the command's parameter list is filled at the same time.
  const String user = cmd->CreateProcCall(u"dp", true, false);
  EXPECT_EQ(user, u"EXEC :RETURN_VALUE = dp :n, :s, :d, :b");
  TParamDescs& ps = cmd->Params();
  ASSERT_EQ(ps.Count(), 5);
  const struct {
    const char16_t* Name;
    TParamDirection Direction;
    uint16_t DataType;
    // Only the nvarchar(30) reports a size, in characters. The decimal and the (MAX) parameter
    // give 0, like the integers.
    int32_t Size;
  } expected[] = {
      {u"RETURN_VALUE", pdResult, dtInt32, 0}, {u"n", pdInput, dtInt32, 0},
      {u"s", pdInputOutput, dtWideString, 30}, {u"d", pdInput, dtFMTBCD, 0},
      {u"b", pdInput, dtBlob, 0},
  };
  for (int32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ps.Items(i)->GetName(), expected[i].Name);
    EXPECT_EQ(ps.Items(i)->GetParamType(), expected[i].Direction);
    EXPECT_EQ(ps.Items(i)->GetDataType(), expected[i].DataType);
    EXPECT_EQ(ps.Items(i)->GetSize(), expected[i].Size);
  }
  auto rpcs = srv.Events("rpc");
  ASSERT_FALSE(rpcs.empty());
  EXPECT_EQ(JsonString(rpcs.back(), "name"), "[master].[sys].[sp_procedure_params_rowset]");

  // Nothing found in the current database for an sp_ name: master is asked.
  const size_t before = srv.Events("rpc").size();
  auto sys = std::make_unique<TTDS7Command>();
  sys->SetConnection(c.get());
  // The name does not exist anywhere, so the command ends up without parameters and without an
  // error, after one request to each of the two databases.
  sys->CreateProcCall(u"sp_nothing_here", true, false);
  EXPECT_EQ(sys->Params().Count(), 0);
  EXPECT_EQ(srv.Events("rpc").size(), before + 2);
}

// ---- the bytes of requests, beside tedious and decoded by tshark ----

// One procedure per type, echoing its parameter.
const struct TEchoCase {
  const char* Proc;
  const char* SqlType;
  uint16_t DataType;
  int32_t Size;
  int32_t Scale;
  Variant Value;
  const char* TediousType;  // the TYPES member and the value in JavaScript
  // JavaScript source, run through eval by the script, so a string needs its own quotes inside the
  // C++ literal. The bigint is given as a string; its value, 2^53 - 1, is the largest up to which
  // a JavaScript number holds every integer exactly.
  const char* TediousValue;
  const char* TediousOptions;
  // False for nvarchar and varbinary, where the two clients declare different lengths; the bytes
  // after the parameter's name are then not compared.
  bool SameBytes;  // both clients declare the parameter alike
} kEchoCases[] = {
    {"e_int", "int", dtInt32, 0, 0, Variant(int32_t(-2147483647)), "Int", "-2147483647", "{}", true},
    {"e_bigint", "bigint", dtInt64, 0, 0, Variant(int64_t(9007199254740991LL)), "BigInt", "'9007199254740991'", "{}", true},
    {"e_smallint", "smallint", dtInt16, 0, 0, Variant(int16_t(-32768)), "SmallInt", "-32768", "{}", true},
    {"e_bit", "bit", dtBoolean, 0, 0, Variant(true), "Bit", "true", "{}", true},
    {"e_float", "float", dtFloat, 0, 0, Variant(0.1), "Float", "0.1", "{}", true},
    {"e_real", "real", dtSingle, 0, 0, Variant(1.5), "Real", "1.5", "{}", true},
    {"e_nvarchar", "nvarchar(20)", dtWideString, 20, 0, Variant(String(u"\u0416\u65e5 x")), "NVarChar",
     "'\\u0416\\u65e5 x'", "{ length: 20 }", false},
    {"e_varbinary", "varbinary(20)", dtVarBytes, 20, 0, Variant::FromBytes(TBytes{0, 1, 0xFF}), "VarBinary",
     "Buffer.from([0, 1, 255])", "{ length: 20 }", false},
    {"e_null", "int", dtInt32, 0, 0, Variant::Null(), "Int", "null", "{}", true},
};

// Runs the calls one after another: the next starts in the completion callback of the one before,
// since a connection takes one request at a time. The options are put in parentheses so that eval
// reads {} as an object and not as a block. A failed connect exits with 2 and a failed call with
// 3, which the test sees as a non-zero status.
constexpr const char* kTediousEcho = R"JS(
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
function next(i) {
  if (i >= calls.length) { conn.close(); return; }
  const [proc, type, value, options] = calls[i];
  const req = new Request(proc, (e) => { if (e) { console.log('ERROR ' + e.message); process.exit(3); } next(i + 1); });
  req.addParameter('v', TYPES[type], eval(value), eval('(' + options + ')'));
  req.on('row', (cols) => console.log(proc + ' ' + JSON.stringify(cols[0].value)));
  conn.callProcedure(req);
}
conn.on('connect', (err) => { if (err) { console.log('ERROR ' + err.message); process.exit(2); } next(0); });
conn.connect();
)JS";

// RpcCalls: per connection of the log, the raw messages of the rpc events
// with the given procedure name, the ALL_HEADERS block cut off.
std::map<long long, std::vector<std::string>> RpcBodies(const TCommandServer& Srv, const std::string& Name) {
  // Keyed by connection number, and a map keeps its keys in order, so the client that connected
  // first is the first entry.
  std::map<long long, std::vector<std::string>> out;
  for (const std::string& e : Srv.Events("rpc")) {
    if (JsonString(e, "name") != Name) continue;
    const std::string raw = JsonString(e, "raw");
    if (raw.size() < 8) continue;
    // The block starts with its own length, four bytes with the lowest first, here as eight hex
    // digits. The pairs are turned round before the conversion: "16000000" becomes 00000016, which
    // is 22 bytes or 44 digits to cut off.
    const unsigned long headers = std::stoul(raw.substr(6, 2) + raw.substr(4, 2) + raw.substr(2, 2) + raw.substr(0, 2),
                                             nullptr, 16);
    // A message shorter than the length it claims is skipped, as substr would raise on a start
    // beyond the end.
    if (raw.size() < headers * 2) continue;
    out[JsonNumber(e, "conn")].push_back(raw.substr(headers * 2));
  }
  return out;
}

std::string JsString(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

TEST(ZudCommandPeer, ParametersOfEveryTypeEchoThroughAProcedureAndMatchTediousBytes) {
  const std::string nodeDir = test::SourcePath("tests/testserver/node");
  JVO_REQUIRE_TOOL("node");
  JVO_REQUIRE_PEER(test::CommandSucceeds("test -f '" + nodeDir + "/node_modules/tedious/package.json'"),
                   "tedious (scripts/setup/testserver.sh)");
  // Makes the server put the raw message into its rpc events; RpcBodies finds nothing to compare
  // without it.
  std::vector<std::string> args = {"--log-raw"};
  for (const TEchoCase& k : kEchoCases) {
    args.push_back("--procedure");
    args.push_back(std::string("CREATE PROCEDURE ") + k.Proc + " @v " + k.SqlType + " AS SELECT @v AS v");
  }
  TCommandServer srv(args);
  ASSERT_GT(srv.Port(), 0);

  // tedious first: one call per type.
  test::TScratchDir dir("zudecho");
  std::string calls = "[";
  for (const TEchoCase& k : kEchoCases) {
    // The text begins with "[", so a length above 1 means that a call is already in the list and a
    // comma is due.
    if (calls.size() > 1) calls += ",";
    calls += "[" + JsString(k.Proc) + "," + JsString(k.TediousType) + "," + JsString(k.TediousValue) + "," +
             JsString(k.TediousOptions) + "]";
  }
  test::WriteFile(dir.Path("calls.json"), calls + "]");
  test::WriteFile(dir.Path("echo.js"), std::string(kTediousEcho));
  int status = -1;
  // Error output is merged into the text so that a failure shows the reason that node gave.
  const std::string js = test::RunCommand("node '" + dir.Path("echo.js") + "' '" + nodeDir + "' " +
                                              std::to_string(srv.Port()) + " '" + dir.Path("calls.json") + "' 2>&1",
                                          &status);
  ASSERT_EQ(status, 0) << js;

  // Ours: the same calls through EXEC with a parameter; the echoed value
  // reads back as it was sent.
  auto c = srv.Connect(test::WithFMTBCD());
  for (const TEchoCase& k : kEchoCases) {
    SCOPED_TRACE(k.Proc);
    auto rs = NewCommandRecordSet(*c, Utf8ToString(std::string("EXEC ") + k.Proc + " :v"));
    TParamDesc* p = rs->GetCommand()->Params().FindParam(u"v");
    ASSERT_NE(p, nullptr);
    p->SetDataType(k.DataType);
    p->SetParamType(pdInput);
    if (k.Size > 0) p->SetSize(k.Size);
    if (k.Scale > 0) p->SetScale(k.Scale);
    p->SetValue(k.Value);
    rs->Open();
    void* rec = rs->AllocRecBuf();
    rs->SetToBegin();
    rs->GetNextRecord(rec);
    ASSERT_FALSE(rs->Eof());
    TFieldDesc* f = rs->Fields().FindField(u"v");
    ASSERT_NE(f, nullptr);
    Variant v;
    const bool isNull = rs->GetNull(f, rec);
    // Read only when the field is not NULL; otherwise v stays empty and the branch below looks at
    // isNull alone.
    if (!isNull) rs->GetFieldAsVariant(f, rec, v);
    rs->FreeRecBuf(rec);
    if (k.Value.IsNull()) {
      EXPECT_TRUE(isNull);
    } else if (k.DataType == dtVarBytes) {
      EXPECT_EQ(v.AsBytes(), k.Value.AsBytes());
    } else if (k.DataType == dtFloat || k.DataType == dtSingle) {
      EXPECT_EQ(v.AsDouble(), k.Value.AsDouble());
    } else {
      // Integers, the bit and the text are compared in their string form, so a Variant of another
      // integer width does not count as a difference.
      EXPECT_EQ(v.AsString(), k.Value.AsString());
    }
    rs->Close();
    EXPECT_NE(js.find(std::string(k.Proc) + " "), std::string::npos) << js;

    // The request after its headers: the procedure name, the option flags
    // and the parameter. tedious names the parameter, we pass it by position
    // (no name); the status, type information and value after the name are
    // byte for byte the same where both declare the type alike (tedious
    // declares nvarchar(n) and varbinary(n), we the max forms).
    const auto bodies = RpcBodies(srv, k.Proc);
    // tedious connected once and made one call per procedure, and so did this driver, so there are
    // two connections with one message each under this name.
    ASSERT_EQ(bodies.size(), 2u) << "one call from each client";
    ASSERT_EQ(bodies.begin()->second.size(), 1u);
    ASSERT_EQ(bodies.rbegin()->second.size(), 1u);
    // tedious ran to its end before this driver connected, so its connection has the lower number
    // and comes first in the map.
    const std::string& tedious = bodies.begin()->second[0];
    const std::string& ours = bodies.rbegin()->second[0];
    // In hex digits: 4 for the two-byte name length, 4 for each UTF-16 character of the name, and
    // 4 for the two bytes of flags. For "e_int" that is 4 + 20 + 4 = 28.
    const size_t head = 4 + 4 * std::strlen(k.Proc) + 4;  // length, name, flags (hex digits)
    ASSERT_GT(ours.size(), head + 2);
    ASSERT_GT(tedious.size(), head + 2);
    EXPECT_EQ(ours.substr(0, head), tedious.substr(0, head));
    EXPECT_EQ(ours.substr(head, 2), "00") << "by position";
    // The parameter name in full: a length of 02 and then "@v" as UTF-16, 40 00 76 00, ten digits
    // together. This driver has a single 00 there, a name of no characters.
    EXPECT_EQ(tedious.substr(head, 2 + 4 * 2), "0240007600") << "@v";
    if (k.SameBytes) {
      // Both sides start right after the parameter name, which takes 2 digits in one and 10 in the
      // other. From there on the status, type and value must agree to the last byte.
      EXPECT_EQ(ours.substr(head + 2), tedious.substr(head + 2 + 4 * 2));
    }
  }
}

// TdsPackets: a message as the packets of type Type (4,096 bytes at most).
std::string TdsPackets(uint8_t Type, const std::string& Payload) {
  std::string out;
  size_t at = 0;
  uint8_t number = 1;
  do {
    // 4,096 bytes less the 8 of the header leave 4,088 for the payload. A message of 5,000 bytes
    // becomes packets of 4,096 and 920 bytes. The loop tests its condition at the end, so an empty
    // payload still gives one packet, marked as the last.
    const size_t n = std::min<size_t>(4088, Payload.size() - at);
    const bool last = at + n == Payload.size();
    const size_t len = n + 8;
    out += char(Type);
    out += char(last ? 1 : 0);
    // The length counts the header and has its high byte first, unlike the little-endian numbers
    // inside the messages: 920 is 03 98.
    out += char(len >> 8);
    out += char(len & 0xFF);
    out += std::string("\0\0", 2);
    out += char(number++);
    out += char(0);
    out += Payload.substr(at, n);
    at += n;
  } while (at < Payload.size());
  return out;
}

std::string Unhex(const std::string& Hex) {
  std::string out;
  // Takes the digits in pairs; a single digit left over at the end is ignored.
  for (size_t i = 0; i + 1 < Hex.size(); i += 2) out += char(std::stoi(Hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(ZudCommandPeer, TsharkSeesPreparedStatementsAsIds11To15AndParameterisedOnesAsId10) {
  JVO_REQUIRE_TOOL("tshark");
  TCommandServer srv({"--log-raw"});
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect(test::WithFMTBCD());
  c->ExecuteSQL(u"CREATE TABLE t (a int)");
  c->ExecuteSQL(u"INSERT INTO t VALUES (1), (2)");
  auto rs = NewCommandRecordSet(*c, u"SELECT a FROM t WHERE a = :a");
  TParamDesc* p = rs->GetCommand()->Params().FindParam(u"a");
  p->SetDataType(dtInt32);
  p->SetParamType(pdInput);
  p->SetValue(int32_t(2));
  // Opened before Prepare, so this one goes as sp_executesql (10); the same statement after
  // Prepare gives 11, 12 and, at UnPrepare, 15.
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), "2");
  rs->Close();
  rs->Prepare();
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), "2");
  rs->Close();
  rs->UnPrepare();

  test::TPcap pcap;
  // The raw messages are logged without packet headers, so they are cut into packets again, of
  // type 3 for RPC. Only rpc events go in; the CREATE and INSERT batches are not part of the
  // capture.
  for (const std::string& e : srv.Events("rpc")) pcap.Data(TdsPackets(3, Unhex(JsonString(e, "raw"))));
  test::TScratchDir dir("zudtshark");
  test::WriteFile(dir.Path("rpc.pcap"), pcap.Bytes());
  int status = -1;
  // The capture holds no login from which tshark could learn the protocol version, so it is set by
  // option, and the port is assigned to the TDS decoder.
  const std::string tshark = "tshark -n -r '" + dir.Path("rpc.pcap") +
                             "' -d tcp.port==1433,tds -o \"tds.protocol_type:TDS 7.4\" ";
  const std::string verbose = test::RunCommand(tshark + "-V 2>&1", &status);
  EXPECT_EQ(status, 0) << verbose;
  // Error output is dropped here, unlike in the verbose run, because the result must be just the
  // four ids, one to a line and in the order sent.
  EXPECT_EQ(test::RunCommand(tshark + "-Y tds.rpc -T fields -e tds.rpc.proc_id 2>/dev/null", &status),
            "10\n11\n12\n15\n");
}

}  // namespace
}  // namespace jvo
