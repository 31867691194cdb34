// Table-valued parameters against the loopback test server (testserver/,
// Python): the driver learns a table type's columns through
// sp_table_type_columns_100 and sends a table of INT, NVARCHAR, DECIMAL and
// DATETIME2 rows through TTDS7CommandContext to a procedure that selects
// them back; the echoed rows must equal the input. pytds and tedious send the
// same table to the same server, which must accept it and echo the same
// rows. A missing peer fails the test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/cr_error.h"
#include "login_fixture.h"
#include "zud_fixture.h"
#include "rtl/bcd.h"
#include "rtl/utf8.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "transport/cr_vio_tcp.h"
#include "zud/collations.h"
#include "zud/mssql_errors.h"
#include "zud/mssql_sql_info.h"
#include "zud/zud7_command_context.h"
#include "zud/zud7_login.h"
#include "zud/zud_data_types.h"
#include "zud/zud_params.h"
#include "zud/zud_tvp.h"
#include "zud/zud_values.h"

namespace jvo {
namespace {

// i is the one NOT NULL column. The sizes here return as the learned metadata the first test
// checks: nvarchar(20) as 40 bytes, decimal as precision 10 and scale 2, datetime2 as scale 7.
// Changing a column means changing those checks, both scripts and kEchoed.
const char* const kTvpType =
    "CREATE TYPE dbo.Rows AS TABLE (i int NOT NULL, s nvarchar(20) NULL, d decimal(10,2) NULL, t datetime2(7) NULL)";
// ORDER BY i fixes the order of the echo: the clients send rows 3, 1, 2, 4 and get back 1, 2, 3,
// 4, so the result can be compared with kEchoed by position.
const char* const kTvpProc = "CREATE PROCEDURE echo_rows @r dbo.Rows READONLY AS SELECT i, s, d, t FROM @r ORDER BY i";

// A logged-in connection with one command context on it. Requests go through Context, and Rows
// must drain a response before the next request is sent.
struct TTvpSession {
  explicit TTvpSession(int Port) {
    // Transport, timeout and protocol version are set before LoginLink, which uses the link. The
    // context is made after the login has succeeded.
    Link.SetTransport(std::make_unique<TCRVioTcp>(u"127.0.0.1", Port, ivIPv4));
    Link.SetTimeout(10);
    Link.SetTdsVersion(kTdsVersion74);
    test::TLinkLogin login;
    login.AppName = u"tvp peer test";
    test::LoginLink(Link, login);
    Context = std::make_unique<TTDS7CommandContext>(&Link);
  }
  // Rows: every row of the response, each column by name (Null for NULL).
  std::vector<std::map<String, Variant>> Rows() {
    std::vector<std::map<String, Variant>> out;
    std::vector<TTDSColumnValue> row;
    // Rows are taken as long as FetchRow delivers them. When it has none, ProcessTokens moves the
    // response on, so that column metadata, further rows or the end of the response can turn up in
    // the next round.
    while (true) {
      if (Context->FetchRow(row)) {
        std::map<String, Variant> r;
        // The map is keyed by column name, so two result columns of one name would leave just the
        // later one. The echoed i, s, d and t are distinct.
        for (size_t i = 0; i < row.size(); ++i)
          r[Context->Columns[i].Name] =
              row[i].IsNull ? Variant::Null() : OutputValueToVariant(Context->Columns[i], row[i], true);
        out.push_back(std::move(r));
        continue;
      }
      // Both conditions are needed. A response marked complete with bytes still in the reader is
      // not drained, and those bytes would lie in front of the answer to the next request.
      if (Context->GetResponseComplete() && !Context->GetReader()->HasUnreadData()) break;
      Context->ProcessTokens();
    }
    return out;
  }

  // Declared before Context, so it is destroyed after it; the context holds this object's address.
  TTDS7Connection Link;
  std::unique_ptr<TTDS7CommandContext> Context;
};

// TParams: named RPC parameters written by WriteRpcParam.
class TParams : public TTDS7ParamWriter {
 public:
  // Params and Values are parallel lists: entry i of one belongs to entry i of the other.
  // WriteUserParams indexes both without a check, so whoever adds to one must add to the other.
  std::vector<TTDSParamInfo> Params;
  std::vector<Variant> Values;
  int32_t ParamCount() override { return int32_t(Params.size()); }
  std::vector<String> ParamNames() override {
    std::vector<String> names;
    for (const auto& p : Params) names.push_back(p.Name);
    return names;
  }
  // Nothing to declare: this writer serves procedure calls, whose parameters go by name and value.
  // TStatementParams is the one that writes declarations.
  void WriteParamDeclarations(TTDS7CommandContext&, const std::vector<String>&) override {}
  void WriteUserParams(TTDS7CommandContext& C, const std::vector<String>&, int32_t First, int32_t Count,
                       bool) override {
    // First counts from zero and Count is a number of parameters, so First 0 and Count 2 write
    // entries 0 and 1. The names argument is not needed because each TTDSParamInfo carries its own
    // Name.
    for (int32_t i = First; i < First + Count; ++i) WriteRpcParam(C, Params[size_t(i)], Values[size_t(i)]);
  }
  // Adds an NVARCHAR input parameter to both lists at once, which keeps them aligned. The callers
  // pass the name with its leading @.
  void AddText(const char16_t* name, const String& value) {
    TTDSParamInfo p;
    p.Name = name;
    p.TdsFieldType = TDS_NVARCHARTYPE;
    p.UserType = 0;
    p.Direction = pdInput;
    p.Bound = true;
    p.LengthMode = 2;
    Params.push_back(p);
    Values.push_back(Variant(value));
  }
};

// TStatementParams: the context's ParamRefs through the parameter writers
// (declarations, then the values).
class TStatementParams : public TTDS7ParamWriter {
 public:
  TTDSCommandContext* Context = nullptr;
  // One parameter, named r, to match the single entry the test puts in ParamRefs. A second entry
  // would need a change here and in ParamNames.
  int32_t ParamCount() override { return 1; }
  std::vector<String> ParamNames() override { return {u"r"}; }
  void WriteParamDeclarations(TTDS7CommandContext& C, const std::vector<String>&) override {
    // The jvo:: qualifier is required: the member of the same name hides the namespace function,
    // and an unqualified call would find the member and not compile.
    jvo::WriteParamDeclarations(C);
  }
  void WriteUserParams(TTDS7CommandContext& C, const std::vector<String>&, int32_t First, int32_t Count,
                       bool Named) override {
    // The count is turned into a last index: First 0 and Count 1 give the range 0 to 0.
    jvo::WriteUserParams(C, Named, First, First + Count - 1);
  }
};

// TColumnQueryRows: the column query's rows by name.
class TColumnQueryRows : public ITableTypeColumnRows {
 public:
  explicit TColumnQueryRows(std::vector<std::map<String, Variant>> rows) : FRows(std::move(rows)) {}
  // FAt starts at -1, so the first call moves to row 0 and an empty list returns false at once.
  // The position is not rewound, so one object serves one pass.
  bool Next() override { return ++FAt < int(FRows.size()); }
  Variant Value(const String& column) override {
    // Reading before the first Next turns -1 into a huge index, which at() refuses with an
    // exception.
    auto it = FRows.at(size_t(FAt)).find(column);
    // A column the server did not return is an error, while a NULL in a returned column is a
    // stored Variant::Null and passes through.
    if (it == FRows[size_t(FAt)].end()) throw Exception(u"GetFieldOffsetByName: field " + column + u" not found");
    return it->second;
  }

 private:
  std::vector<std::map<String, Variant>> FRows;
  int FAt = -1;
};

// In-memory columns and rows for the table writer. Values match columns by position, and
// ForEachRow starts from the first row on each call, so one list can be sent repeatedly, with its
// rows changed between sends.
class TRowList : public ITvpRows {
 public:
  std::vector<TTvpColumn> Columns;
  std::vector<std::vector<Variant>> Rows;
  int32_t ColumnCount() override { return int32_t(Columns.size()); }
  TTvpColumn Column(int32_t i) override { return Columns.at(size_t(i)); }
  void ForEachRow(const std::function<void(const std::vector<Variant>&)>& row) override {
    for (const auto& r : Rows) row(r);
  }
};

// TTableParam: the row writer of the table parameter.
struct TTableParam {
  // Both pointers are borrowed; the objects must outlive the last send that uses the bound row
  // writer.
  TTDSCommandContext* Context;
  TRowList* Rows;
  // The arguments are ignored: the value goes through the context with a fixed type name. Rows is
  // read at the time of the call, so a change to the list after binding shows in the next send.
  void Write(int32_t, TTDSPacketWriter*, const TTDSParamInfo&) { WriteTableTypeValue(*Context, u"dbo.Rows", *Rows); }
};

using test::Ts;

// Text: a value as the three clients print it.
std::string TvpText(const Variant& v) {
  // NULL gets a word of its own so that it differs from an empty string: row 2 of kEchoed has None
  // for s, row 4 has nothing between the bars.
  if (v.IsNull()) return "None";
  if (v.VType() == varSQLTimeStamp || v.VType() == varDate) {
    const TSQLTimeStamp t = v.AsSQLTimeStamp();
    char buf[64];
    // Fractions counts nanoseconds, so 250000000 / 1000000 prints as 250. The division cuts off
    // and does not round, which keeps 999000000 at 999.
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u", int(t.Year), int(t.Month), int(t.Day),
             int(t.Hour), int(t.Minute), int(t.Second), unsigned(t.Fractions / 1000000));
    return buf;
  }
  // kEchoed expects 0.00 for a sent 0, so the decimal read back must keep the column's two places
  // when it becomes text.
  if (v.VType() == varFMTBcd) return StringToUtf8(BcdToStr(v.AsBcd()));
  return StringToUtf8(v.AsString());
}

// The rows every client sends, and what the procedure must give back.
const std::vector<std::string> kEchoed = {
    "1|ab|12.34|2021-03-01 10:00:00.250",
    "2|None|None|None",
    "3|dr\u00e9i \u0416|-99999999.99|0001-01-01 00:00:00.000",
    "4||0.00|9999-12-31 23:59:59.999",
};

constexpr const char* kTvpPytds = R"PY(
import sys, datetime, decimal, pytds
port = int(sys.argv[1])
con = pytds.connect(server='127.0.0.1', port=port, user='sa', password='Loopback#1', login_timeout=10, timeout=20,
                    autocommit=True)
cur = con.cursor()
D = decimal.Decimal
rows = [(3, 'dr\u00e9i \u0416', D('-99999999.99'), datetime.datetime(1, 1, 1)),
        (1, 'ab', D('12.34'), datetime.datetime(2021, 3, 1, 10, 0, 0, 250000)),
        (2, None, None, None),
        (4, '', D('0.00'), datetime.datetime(9999, 12, 31, 23, 59, 59, 999000))]
cols = [pytds.Column('i', type=pytds.tds_types.IntType()),
        pytds.Column('s', type=pytds.tds_types.NVarCharType(size=20)),
        pytds.Column('d', type=pytds.tds_types.DecimalType(precision=10, scale=2)),
        pytds.Column('t', type=pytds.tds_types.DateTime2Type(precision=7))]
cur.callproc('echo_rows', (pytds.TableValuedParam(type_name='dbo.Rows', columns=cols, rows=rows),))
def txt(v):
    if v is None: return 'None'
    if isinstance(v, datetime.datetime):
        return '%04d-%02d-%02d %02d:%02d:%02d.%03d' % (v.year, v.month, v.day, v.hour, v.minute, v.second,
                                                     v.microsecond // 1000)
    if isinstance(v, decimal.Decimal): return '%.2f' % v
    return str(v)
for r in cur.fetchall():
    print('|'.join(txt(v) for v in r))
)PY";

// Takes the folder holding node_modules, then the port. Dates are built and printed in UTC, so the
// machine's time zone cannot shift them. Year 1 is given as ISO text because Date.UTC reads years
// 0 to 99 as 1900 to 1999. Decimals are printed with toFixed(2), which restores places a
// JavaScript number does not keep: 0 becomes 0.00. Exit status 2 means the connection failed, 3
// the request.
constexpr const char* kTedious = R"JS(
'use strict';
const path = require('path');
const { Connection, Request, TYPES } = require(path.join(process.argv[2], 'node_modules', 'tedious'));
const conn = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: 'sa', password: 'Loopback#1' } },
  options: { port: Number(process.argv[3]), encrypt: false, database: 'master', useUTC: true,
             connectTimeout: 10000, requestTimeout: 10000 },
});
const D = (y, m, d, h, n, s, ms) => new Date(Date.UTC(y, m - 1, d, h, n, s, ms));
const table = {
  name: 'Rows', schema: 'dbo',
  columns: [{ name: 'i', type: TYPES.Int }, { name: 's', type: TYPES.NVarChar, length: 20 },
            { name: 'd', type: TYPES.Decimal, precision: 10, scale: 2 }, { name: 't', type: TYPES.DateTime2, scale: 7 }],
  rows: [[3, 'dr\u00e9i \u0416', -99999999.99, new Date('0001-01-01T00:00:00Z')], [1, 'ab', 12.34, D(2021, 3, 1, 10, 0, 0, 250)],
         [2, null, null, null], [4, '', 0, D(9999, 12, 31, 23, 59, 59, 999)]],
};
const pad = (n, w) => String(n).padStart(w, '0');
function txt(v, i) {
  if (v === null) return 'None';
  if (v instanceof Date) return pad(v.getUTCFullYear(), 4) + '-' + pad(v.getUTCMonth() + 1, 2) + '-' + pad(v.getUTCDate(), 2) + ' ' +
    pad(v.getUTCHours(), 2) + ':' + pad(v.getUTCMinutes(), 2) + ':' + pad(v.getUTCSeconds(), 2) + '.' + pad(v.getUTCMilliseconds(), 3);
  if (i === 2) return v.toFixed(2);
  return String(v);
}
conn.on('connect', (err) => {
  if (err) { console.log('ERROR ' + err.message); process.exit(2); }
  const req = new Request('echo_rows', (e) => { if (e) { console.log('ERROR ' + e.message); process.exit(3); } conn.close(); });
  req.addParameter('r', TYPES.TVP, table);
  req.on('row', (cols) => console.log(cols.map((c, i) => txt(c.value, i)).join('|')));
  conn.callProcedure(req);
});
conn.connect();
)JS";

// Splits at line feeds and drops empty lines, so "a\n\nb" gives a and b. No row is lost that way,
// since a printed row has at least its three bars.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed ends at the end of the text; start then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Runs several exchanges over one session: the column query, the procedure call, a parameterised
// statement, a refused row and a good one after it. Each relies on the one before having been read
// to its end.
TEST(ZudTvpPeer, TableEchoedByTheServerEqualsTheInput) {
  JVO_REQUIRE_PYTHON();
  // The procedure's parameter is of the table type, so the type is passed first. srv is declared
  // before the session and therefore outlives its connection.
  test::TPeerServer srv({"--procedure", kTvpType, "--procedure", kTvpProc});
  TTvpSession s(srv.Port());

  // The columns, as the record set learns them.
  TParams query;
  query.AddText(u"@table_name", u"Rows");
  query.AddText(u"@table_owner", u"dbo");
  // The context keeps the address of the writer, so query must live until the send is done.
  // Another writer takes its place before the next request.
  s.Context->ParamWriter = &query;
  s.Context->SendRPC(TableTypeColumnsProcName(u"master"));
  TColumnQueryRows columnRows(s.Rows());
  const auto learned = ReadTableTypeColumns(columnRows, false, true, true);
  ASSERT_EQ(learned.size(), 4u);
  EXPECT_EQ(learned[0].Info.TdsFieldType, TDS_INT4TYPE);
  // Bit 0 is the nullable bit and is clear here because i is NOT NULL; a nullable column would
  // give 0x0D.
  EXPECT_EQ(learned[0].Info.Flags, 0x0C);
  EXPECT_EQ(learned[1].Info.TdsFieldType, TDS_NVARCHARTYPE);
  // Size counts bytes: 20 characters of two bytes each.
  EXPECT_EQ(learned[1].Info.Size, 40);
  EXPECT_EQ(learned[2].Info.TdsFieldType, TDS_DECIMALNTYPE);
  EXPECT_EQ(learned[2].Info.Precision, 10);
  EXPECT_EQ(learned[2].Info.Scale, 2);
  EXPECT_EQ(learned[3].Info.TdsFieldType, TDS_DATETIME2NTYPE);
  EXPECT_EQ(learned[3].Info.Scale, 7);

  // The table, with the columns the record set's fields would have.
  TRowList rows;
  for (const auto& c : learned) {
    TTvpColumn col;
    col.Name = c.Info.Name;
    col.DataType = c.DataType;
    col.Required = (c.Info.Flags & 1) == 0;
    // Length has two meanings: characters for a wide string, 40 / 2 = 20 for s, and the precision
    // otherwise, 10 for d. Dividing Size is right for the two-byte string type alone.
    col.Length = c.DataType == dtWideString ? c.Info.Size / 2 : c.Info.Precision;
    col.Scale = c.Info.Scale;
    col.Size = c.Info.Size;
    rows.Columns.push_back(col);
  }
  // Deliberately not in order of i, so the echo shows the server's sorting. The rows cover an
  // ordinary case, NULLs, the lowest decimal(10,2) with non-ASCII text and the first date, and an
  // empty string with the last day. Fractions are nanoseconds.
  rows.Rows = {
      {Variant(3), Variant(String(u"dr\u00e9i \u0416")), Variant(StrToBcd(u"-99999999.99")),
       Variant(Ts(1, 1, 1, 0, 0, 0, 0))},
      {Variant(1), Variant(String(u"ab")), Variant(StrToBcd(u"12.34")), Variant(Ts(2021, 3, 1, 10, 0, 0, 250000000))},
      {Variant(2), Variant::Null(), Variant::Null(), Variant::Null()},
      {Variant(4), Variant(String()), Variant(StrToBcd(u"0")), Variant(Ts(9999, 12, 31, 23, 59, 59, 999000000))},
  };
  // Holds the address of rows, so the later changes to rows.Rows are what the following sends
  // write.
  TTableParam writer{s.Context.get(), &rows};
  TParams call;
  TTDSParamInfo p;
  p.Name = u"@r";
  p.TdsFieldType = TDS_TABLETYPE;
  p.Direction = pdInput;
  p.Bound = true;
  p.RowWriter = TTDSParamRowWriter::Bind<&TTableParam::Write>(&writer);
  call.Params.push_back(p);
  // Keeps Values as long as Params. The table itself comes from the RowWriter, not from this
  // value.
  call.Values.push_back(Variant::Null());
  s.Context->ParamWriter = &call;
  s.Context->SendRPC(u"echo_rows");
  std::vector<std::string> echoed;
  for (const auto& r : s.Rows())
    echoed.push_back(TvpText(r.at(u"i")) + "|" + TvpText(r.at(u"s")) + "|" + TvpText(r.at(u"d")) + "|" + TvpText(r.at(u"t")));
  EXPECT_EQ(echoed, kEchoed);

  // The same table in a parameterised statement (sp_executesql), declared
  // by its type.
  rows.Rows.erase(rows.Rows.begin() + 2);
  // The copy keeps the RowWriter, so the statement sends the same list. It adds the type name that
  // the declaration needs, and the name r has no @, as in TStatementParams::ParamNames.
  TTDSParamInfo q = p;
  q.Name = u"r";
  q.TableTypeName = u"dbo.Rows";
  s.Context->ParamRefs = {q};
  const Variant nullValue = Variant::Null();
  // Returns the address of a local, so nullValue and valueOf must both live until SendSQLBatch has
  // returned.
  auto valueOf = [&](int32_t, int32_t) { return &nullValue; };
  s.Context->OnGetParamValue = TTDSGetParamValueEvent::FromCallable(&valueOf);
  TStatementParams statement;
  s.Context->ParamWriter = &statement;
  // From rows 3, 1 and 4 the filter removes 1 and the descending order gives 4, 3, which are
  // kEchoed[3] and kEchoed[2].
  s.Context->SQL = u"SELECT t.i, t.s, t.d, t.t FROM @r AS t WHERE t.i <> 1 ORDER BY t.i DESC";
  s.Context->SendSQLBatch();
  std::vector<std::string> selected;
  for (const auto& r : s.Rows())
    selected.push_back(TvpText(r.at(u"i")) + "|" + TvpText(r.at(u"s")) + "|" + TvpText(r.at(u"d")) + "|" + TvpText(r.at(u"t")));
  EXPECT_EQ(selected, (std::vector<std::string>{kEchoed[3], kEchoed[2]}));
  // Puts the context back to the procedure call form; the calls below need the writer that holds
  // @r.
  s.Context->ParamRefs.clear();
  s.Context->ParamWriter = &call;

  // A row whose decimal does not fit the column is refused before anything
  // is sent, and the link stays usable.
  rows.Rows = {{Variant(9), Variant::Null(), Variant(StrToBcd(u"123456789")), Variant::Null()}};
  EXPECT_THROW(s.Context->SendRPC(u"echo_rows"), ERangeError);
  rows.Rows = {{Variant(9), Variant::Null(), Variant::Null(), Variant::Null()}};
  s.Context->SendRPC(u"echo_rows");
  // Exactly one row shows that nothing of the refused attempt went out with the good one.
  EXPECT_EQ(s.Rows().size(), 1u);
}

// Runs two independent clients against one server process and holds both to the same kEchoed lines
// the driver has to match.
TEST(ZudTvpPeer, PytdsAndTediousSendTheSameTable) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(test::CommandSucceeds(test::Python() + " -c 'import pytds'"), "python3-tds");
  const std::string nodeDir = test::SourcePath("tests/testserver/node");
  JVO_REQUIRE_TOOL("node");
  // Looks for the package file rather than starting node, so a missing module is reported as a
  // missing peer and not as a failed script.
  JVO_REQUIRE_PEER(test::CommandSucceeds("test -f '" + nodeDir + "/node_modules/tedious/package.json'"),
                   "tedious (scripts/setup/testserver.sh)");
  test::TPeerServer srv({"--procedure", kTvpType, "--procedure", kTvpProc});
  const std::string dir = test::ProcessScratchDir();
  test::WriteFile(dir + "/tvp_pytds.py", std::string(kTvpPytds));
  test::WriteFile(dir + "/tvp_tedious.js", std::string(kTedious));
  // Starts as a failure value, so a first run that never reports a status does not pass.
  int status = -1;
  // Standard error is merged into the output, so a traceback appears in the failure message. A
  // warning printed there also counts as a line and makes the comparison fail.
  const std::string py =
      test::RunCommand(test::Python() + " '" + dir + "/tvp_pytds.py' " + std::to_string(srv.Port()) + " 2>&1",
                       &status);
  EXPECT_EQ(status, 0) << py;
  EXPECT_EQ(Lines(py), kEchoed) << py;
  // The module folder comes before the port, the order in which the script reads process.argv[2]
  // and process.argv[3].
  const std::string js = test::RunCommand(
      "node '" + dir + "/tvp_tedious.js' '" + nodeDir + "' " + std::to_string(srv.Port()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << js;
  EXPECT_EQ(Lines(js), kEchoed) << js;
}

}  // namespace
}  // namespace jvo
