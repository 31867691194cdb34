// What a command's readers and parameters are worth once the command has
// moved on: a reader handle ends with its result (the next result, another
// execution, a new text, the command's close) and never reads a later
// result's rows; a reader without a current row fails its getters instead
// of giving a null; long text parameters are stored exactly as given; and a
// setter on an ordinal of an earlier text gives 8 instead of sending a
// parameter the new text does not have.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::reader_handles {
namespace {

// The ways a command's current result ends.
enum TEnd { eNextReader, eExecute, eExecuteImmediate, ePrepare, eCloseCommand };
const char* const kEndNames[] = {"GetNextReader", "Execute", "ExecuteImmediate", "Prepare", "close of the command"};

TEST(ExportsReaderHandlesPeer, AReaderEndsWithItsResultAndItsHandleReachesNoLaterOne) {
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (const char16_t* fetchAll : {u"True", u"False"})
    for (TEnd end : {eNextReader, eExecute, eExecuteImmediate, ePrepare, eCloseCommand}) {
      SCOPED_TRACE(std::string(kEndNames[end]) + ", FetchAll=" + Utf8Of(fetchAll));
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", fetchAll}}), 0) << ErrorMessage(s.Connection);
      TDriverHost& h = s.H;
      DBXCommand c = s.NewCommand();
      const char16_t* first = u"SELECT 1 AS a UNION ALL SELECT 2; SELECT 99 AS z";
      DBXReader old = nullptr;
      ASSERT_EQ(h.DBXCommand_Prepare(c, first, 0), 0) << ErrorMessage(c);
      ASSERT_EQ(h.DBXCommand_Execute(c, &old), 0) << ErrorMessage(c);
      ASSERT_NE(old, nullptr);
      ASSERT_EQ(h.DBXReader_Next(old), 0);
      DBXReader later = nullptr;
      switch (end) {
        case eNextReader: ASSERT_EQ(h.DBXCommand_GetNextReader(c, &later), 0) << ErrorMessage(c); break;
        case eExecute: ASSERT_EQ(h.DBXCommand_Execute(c, &later), 0) << ErrorMessage(c); break;
        case eExecuteImmediate:
          ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT 99 AS z", &later), 0) << ErrorMessage(c);
          break;
        case ePrepare: ASSERT_EQ(h.DBXCommand_Prepare(c, u"SELECT 99 AS z", 0), 0) << ErrorMessage(c); break;
        case eCloseCommand: ASSERT_EQ(h.DBXBase_Close(c), 0); break;
      }
      // The old handle leads nowhere, whatever is asked of it.
      int32_t v = -7, isNull = -7, count = -7;
      EXPECT_EQ(h.DBXReader_Next(old), DBX_INVALID_HANDLE);
      EXPECT_EQ(h.DBXRow_GetInt32(old, 0, &v, &isNull), DBX_INVALID_HANDLE);
      EXPECT_EQ(h.DBXReader_GetColumnCount(old, &count), DBX_INVALID_HANDLE);
      EXPECT_EQ(v, -7);
      EXPECT_EQ(isNull, -7);
      EXPECT_EQ(h.DBXBase_Close(old), DBX_INVALID_HANDLE);
      if (later != nullptr) {
        // The later result has a handle of its own, and reads its own rows.
        EXPECT_NE(later, old);
        ASSERT_EQ(h.DBXReader_Next(later), 0) << ErrorMessage(later);
        EXPECT_EQ(h.DBXRow_GetInt32(later, 0, &v, &isNull), 0);
        EXPECT_EQ(end == eExecute ? 1 : 99, v);
      }
      if (end != eCloseCommand) {
        EXPECT_EQ(h.DBXBase_Close(c), 0);
      }
    }
}

TEST(ExportsReaderHandlesPeer, GettersWithoutACurrentRowFailAndWriteNothing) {
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  TDriverHost& h = s.H;
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT 5 AS a, N'x' AS b, CAST(0x01 AS varbinary(4)) AS c", &r), 0)
      << ErrorMessage(c);
  ASSERT_NE(r, nullptr);
  auto noRow = [&](const char* when) {
    SCOPED_TRACE(when);
    int32_t v = -7, isNull = -7;
    char16_t text[8] = {u'#', u'#'};
    uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int64_t length = -7;
    EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &v, &isNull), DBX_FAILURE);
    EXPECT_EQ(h.DBXRow_GetWideString(r, 1, text, &isNull), DBX_FAILURE);
    EXPECT_EQ(h.DBXRow_GetBytes(r, 2, 0, bytes, 4, 0, 4, &length, &isNull), DBX_FAILURE);
    EXPECT_EQ(h.DBXRow_GetByteLength(r, 2, &length, &isNull), DBX_FAILURE);
    EXPECT_EQ(v, -7);
    EXPECT_EQ(isNull, -7);
    EXPECT_EQ(text[0], u'#');
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_NE(ErrorMessage(r).find("no current row"), std::string::npos) << ErrorMessage(r);
  };
  noRow("before the first Next");
  ASSERT_EQ(h.DBXReader_Next(r), 0);
  int32_t v = -7, isNull = -7;
  EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(h.DBXReader_Next(r), DBX_END_OF_DATA);
  noRow("after Next gave 10");
  EXPECT_EQ(h.DBXBase_Close(c), 0);
}

// What a command does with the parameters described for its text when it
// moves on: Prepare or ExecuteImmediate with another text forgets those it
// was prepared or ran with (a setter on their ordinals gives 8, and the next
// execution sends the new text's parameters alone); the same text keeps
// them; a description made since the command last was prepared or ran is
// the next text's (a host may describe before it prepares).
enum TMove { mPrepareSame, mPrepareOther, mImmediateOther, mExecute, mDescribeThenPrepareOther };

struct TMoveCase {
  TMove Move;
  const char* Name;
  DBXStatus Old0, Old1;  // SetInt32 on the old ordinals 0 and 1 after the move
  const char* Result;    // the next Execute's row after the setters (and, where 8, a new description)
  int Sent;              // the parameters the last request carried
};

// UserParameters: the values the request carried past the statement's own
// (sp_executesql's text and declarations, sp_execute's handle).
int UserParameters(const std::string& event) {
  int n = 0;
  for (size_t at = 0; (at = event.find("\"status\":", at)) != std::string::npos; ++at) ++n;
  const long long id = JsonNumber(event, "procid");
  return n - (id == 10 ? 2 : id == 12 ? 1 : id == 13 ? 3 : 0);
}

TEST(ExportsReaderHandlesPeer, ParametersOfAnEarlierTextAreNoParametersOfTheNewOne) {
  const char16_t* kTwo = u"SELECT ? + ? AS s";
  const char16_t* kOne = u"SELECT ? AS p";
  const TMoveCase kMoves[] = {
      {mPrepareSame, "Prepare, same text", 0, 0, "30", 2},
      {mPrepareOther, "Prepare, other text", DBX_OUT_OF_RANGE, DBX_OUT_OF_RANGE, "8", 1},
      {mImmediateOther, "ExecuteImmediate, other text", DBX_OUT_OF_RANGE, DBX_OUT_OF_RANGE, "8", 1},
      {mExecute, "Execute again", 0, 0, "30", 2},
      {mDescribeThenPrepareOther, "described, then Prepare, other text", 0, DBX_OUT_OF_RANGE, "10", 1},
  };
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (const char16_t* prepared : {u"False", u"True"})
    for (const TMoveCase& m : kMoves) {
      SCOPED_TRACE(std::string(m.Name) + ", Prepared=" + Utf8Of(prepared));
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"Prepared", prepared}}), 0) << ErrorMessage(s.Connection);
      TDriverHost& h = s.H;
      DBXCommand c = s.NewCommand();
      DBXReader r = nullptr;
      auto describe = [&](int32_t ordinal) {
        return h.DBXParameterRow_SetParameterType(c, ordinal, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0);
      };
      auto row = [&]() -> std::string {
        int32_t v = -7, isNull = -7;
        if (r == nullptr || h.DBXReader_Next(r) != 0 || h.DBXRow_GetInt32(r, 0, &v, &isNull) != 0)
          return "no row: " + ErrorMessage(c);
        return std::to_string(v);
      };
      ASSERT_EQ(h.DBXCommand_Prepare(c, kTwo, 2), 0) << ErrorMessage(c);
      for (int32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(describe(i), 0);
        ASSERT_EQ(h.DBXWritableRow_SetInt32(c, i, i + 1), 0);
      }
      ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      EXPECT_EQ(row(), "3");
      switch (m.Move) {
        case mPrepareSame: ASSERT_EQ(h.DBXCommand_Prepare(c, kTwo, 2), 0) << ErrorMessage(c); break;
        case mPrepareOther: ASSERT_EQ(h.DBXCommand_Prepare(c, kOne, 1), 0) << ErrorMessage(c); break;
        case mImmediateOther:
          ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT 3 AS t", &r), 0) << ErrorMessage(c);
          EXPECT_EQ(row(), "3");
          break;
        case mExecute:
          ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
          EXPECT_EQ(row(), "3");
          break;
        case mDescribeThenPrepareOther:
          ASSERT_EQ(describe(0), 0);
          ASSERT_EQ(h.DBXCommand_Prepare(c, kOne, 1), 0) << ErrorMessage(c);
          break;
      }
      EXPECT_EQ(h.DBXWritableRow_SetInt32(c, 0, 10), m.Old0);
      EXPECT_EQ(h.DBXWritableRow_SetInt32(c, 1, 20), m.Old1);
      if (m.Old0 != 0) {
        // The new text's parameter, described again.
        if (m.Move == mImmediateOther) {
          int32_t count = -7;
          EXPECT_EQ(h.DBXCommand_GetParameterCount(c, &count), 0);
          EXPECT_EQ(count, 0);
          ASSERT_EQ(h.DBXCommand_Prepare(c, kOne, 1), 0) << ErrorMessage(c);
        }
        ASSERT_EQ(describe(0), 0);
        EXPECT_EQ(h.DBXWritableRow_SetInt32(c, 0, 8), 0) << ErrorMessage(c);
      }
      r = nullptr;
      ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      EXPECT_EQ(row(), m.Result);
      EXPECT_EQ(h.DBXBase_Close(c), 0);
      // The last execution request (sp_executesql, sp_execute).
      std::string last;
      for (const std::string& e : srv.Events("rpc"))
        if (const long long id = JsonNumber(e, "procid"); id == 10 || id == 12 || id == 13) last = e;
      EXPECT_EQ(UserParameters(last), m.Sent) << last.substr(0, 400);
    }
}

// ---- long text parameters ----

// The setters that take text and bytes.
enum TTextSetter { sString, sWideString, sBytes };
const char* const kSetterNames[] = {"SetString", "SetWideString", "SetBytes"};

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// python3-tds reads each row back: key, column, DATALENGTH and the value as
// hex (text as UTF-8).
constexpr const char* kReadBack = R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
for col in ('nm', 'nt', 'vm', 'tx', 'vb'):
    cur.execute('SELECT k, DATALENGTH(%s), %s FROM lt WHERE %s IS NOT NULL ORDER BY k' % (col, col, col))
    for k, n, v in cur.fetchall():
        print('%d %s %d %s' % (k, col, n, (v if col == 'vb' else v.encode('utf-8')).hex()))
)PY";

// Every type of the header, declared for one parameter, set through each
// setter that takes text or bytes: the text kinds (8-bit and UTF-16, short
// and memo) store the value converted to their text exactly as long as it
// was given, the binary kinds the bytes given (the text's UTF-8 or UTF-16
// bytes), and every other type refuses the pair with 5. Each stored value is
// read back by python3-tds with its DATALENGTH: empty, one unit, a character
// outside the code page, a NUL inside the text, the 4,000/8,000-unit boundaries and 70,000 units,
// in the clear and over TLS.
TEST(ExportsReaderHandlesPeer, LongTextParametersAreStoredAsLongAsGiven) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  struct TKind {
    int32_t Type, SubType;
    bool Wide, Binary;
  };
  const TKind kText[] = {{DBX_TYPE_WIDESTRING, 0, true, false},       {DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, true, false},
                         {DBX_TYPE_ANSISTRING, 0, false, false},      {DBX_TYPE_BLOB, DBX_SUBTYPE_MEMO, false, false},
                         {DBX_TYPE_BYTES, 0, false, true},            {DBX_TYPE_VARBYTES, 0, false, true},
                         {DBX_TYPE_BLOB, DBX_SUBTYPE_BINARY, false, true},
                         {DBX_TYPE_BLOB, 0, false, true},
                         {DBX_TYPE_ANSISTRING, DBX_SUBTYPE_FIXED, false, false},
                         {DBX_TYPE_WIDESTRING, DBX_SUBTYPE_FIXED, true, false}};
  const std::u16string kValues[] = {u"",
                                    u"w",
                                    u"\u0416",
                                    u"abc\u0416",
                                    std::u16string(u"a\0b", 3),
                                    std::u16string(4000, u'w'),
                                    std::u16string(4001, u'w'),
                                    std::u16string(8000, u'm'),
                                    std::u16string(8001, u'm'),
                                    std::u16string(69999, u'w') + u"\u0416"};
  const char* const kTextColumns[] = {"nm", "nt", "vm", "tx"};
  std::vector<std::string> mine;
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE lt (k int, nm nvarchar(max), nt ntext, vm varchar(max), tx text, "
                    u"vb varbinary(max))"),
              0);
  }
  for (const char16_t* encrypt : {u"False", u"True"}) {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String",
                                      u"Encrypt=" + std::u16string(encrypt) + u";TrustServerCertificate=True"}}),
              0)
        << ErrorMessage(s.Connection);
    TDriverHost& h = s.H;
    int k = encrypt[0] == u'T' ? 10000 : 0;
    for (const TKind& kind : kText)
      for (TTextSetter setter : {sString, sWideString, sBytes})
        for (const std::u16string& value : kValues) {
          ++k;
          SCOPED_TRACE("case " + std::to_string(k) + ": type " + std::to_string(kind.Type) + "/" +
                       std::to_string(kind.SubType) + ", " + kSetterNames[setter] + ", " +
                       std::to_string(value.size()) + " units, Encrypt=" + Utf8Of(encrypt));
          const std::string utf8 = Utf8Of(value);
          // SetBytes gives a text kind its text in the kind's own form.
          std::string bytes = utf8;
          if (setter == sWideString || (setter == sBytes && kind.Wide)) {
            bytes.clear();
            for (char16_t u : value) bytes += {char(u & 0xFF), char(u >> 8)};
          }
          const int columns = kind.Binary ? 1 : 4;
          std::string sql = "INSERT INTO lt (k";
          for (int i = 0; i < columns; ++i) sql += std::string(", ") + (kind.Binary ? "vb" : kTextColumns[i]);
          sql += ") VALUES (" + std::to_string(k);
          for (int i = 0; i < columns; ++i) sql += ", ?";
          sql += ")";
          DBXCommand c = s.NewCommand();
          ASSERT_EQ(h.DBXCommand_Prepare(c, Utf16(sql).c_str(), columns), 0) << ErrorMessage(c);
          for (int i = 0; i < columns; ++i) {
            ASSERT_EQ(
                h.DBXParameterRow_SetParameterType(c, i, nullptr, 0, DBX_PARAM_IN, kind.Type, kind.SubType, 0, 0, 0), 0);
            const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
            ASSERT_EQ(setter == sString       ? h.DBXWritableRow_SetString(c, i, utf8.data(), int64_t(utf8.size()))
                      : setter == sWideString ? h.DBXWritableRow_SetWideString(c, i, value.data(), int64_t(value.size()))
                                              : h.DBXWritableRow_SetBytes(c, i, 0, raw, int64_t(bytes.size()), 0,
                                                                          int64_t(bytes.size())),
                      0)
                << ErrorMessage(c);
          }
          DBXReader r = nullptr;
          ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
          EXPECT_EQ(h.DBXBase_Close(c), 0);
          if (kind.Binary) {
            mine.push_back(std::to_string(k) + " vb " + std::to_string(bytes.size()) + " " + Hex(bytes));
            continue;
          }
          // What each column holds: the text in its own code page (Latin-1
          // here: Zhe becomes '?' in varchar and text; a parameter declared
          // as 8-bit text goes as Unicode when the code page lacks one of
          // its characters, so an nvarchar or ntext column holds it whole),
          // nothing more.
          for (const char* col : kTextColumns) {
            const bool wide = col[0] == 'n';
            std::string stored = utf8;
            if (!wide)
              for (size_t at; (at = stored.find("\xD0\x96")) != std::string::npos;) stored.replace(at, 2, "?");
            const size_t length = wide ? 2 * value.size() : stored.size();
            mine.push_back(std::to_string(k) + " " + col + " " + std::to_string(length) + " " + Hex(stored));
          }
        }
    // Every other type refuses the text and bytes setters and keeps no value.
    const int32_t kOthers[] = {DBX_TYPE_UNKNOWN, DBX_TYPE_DATE,    DBX_TYPE_BOOLEAN,  DBX_TYPE_INT16,  DBX_TYPE_INT32,
                               DBX_TYPE_DOUBLE,  DBX_TYPE_BCD,     DBX_TYPE_TIME,     DBX_TYPE_DATETIME, DBX_TYPE_UINT16,
                               DBX_TYPE_UINT32,  DBX_TYPE_CURSOR,  DBX_TYPE_INT64,    DBX_TYPE_ADT,    DBX_TYPE_ARRAY,
                               DBX_TYPE_REF,     DBX_TYPE_TABLE,   DBX_TYPE_TIMESTAMP, DBX_TYPE_FMTBCD, DBX_TYPE_SINGLE,
                               DBX_TYPE_INT8,    DBX_TYPE_UINT8,   DBX_TYPE_VARIANT,  DBX_TYPE_TIMESTAMPOFFSET};
    for (int32_t type : kOthers)
      for (int32_t subType : {0, int32_t(DBX_SUBTYPE_MONEY)}) {
        SCOPED_TRACE("type " + std::to_string(type) + "/" + std::to_string(subType));
        DBXCommand c = s.NewCommand();
        ASSERT_EQ(h.DBXCommand_Prepare(c, u"SELECT ? AS v", 1), 0) << ErrorMessage(c);
        ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, nullptr, 0, DBX_PARAM_IN, type, subType, 0, 0, 0), 0);
        const uint8_t one[] = {'1'};
        EXPECT_EQ(h.DBXWritableRow_SetString(c, 0, "1", 1), DBX_NOT_SUPPORTED);
        EXPECT_EQ(h.DBXWritableRow_SetWideString(c, 0, u"1", 1), DBX_NOT_SUPPORTED);
        EXPECT_EQ(h.DBXWritableRow_SetBytes(c, 0, 0, one, 1, 0, 1), DBX_NOT_SUPPORTED);
        // No value kept: the parameter reads as it was described, null.
        int32_t got = -7, sub = -7, scale = -7, nullable = 0;
        int64_t size = -7, precision = -7;
        EXPECT_EQ(h.DBXCommand_GetParameterType(c, 0, &got, &sub, &size, &precision, &scale, &nullable), 0);
        EXPECT_EQ(got, type);
        EXPECT_EQ(nullable, -1);
        EXPECT_EQ(h.DBXBase_Close(c), 0);
      }
    // A wide kind given an odd number of bytes has no whole last unit.
    DBXCommand c = s.NewCommand();
    ASSERT_EQ(h.DBXCommand_Prepare(c, u"SELECT ? AS v", 1), 0) << ErrorMessage(c);
    ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_WIDESTRING, 0, 0, 0, 0), 0);
    const uint8_t odd[] = {'a', 0, 'b'};
    EXPECT_EQ(h.DBXWritableRow_SetBytes(c, 0, 0, odd, 3, 0, 3), DBX_INVALID_OPTION);
    EXPECT_EQ(h.DBXBase_Close(c), 0);
  }
  // The sessions with Encrypt=True were encrypted past the login.
  bool whole = false;
  for (const std::string& e : srv.Events("tls")) whole = whole || e.find("\"login_only\": false") != std::string::npos;
  EXPECT_TRUE(whole);
  int status = -1;
  const std::string out = RunPythonScript(kReadBack, std::to_string(srv.Port()), &status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> theirs = SplitLines(out);
  // python3-tds lists column by column, each in key order.
  std::vector<std::string> expected;
  for (const char* col : {"nm", "nt", "vm", "tx", "vb"})
    for (const std::string& e : mine)
      if (e.find(std::string(" ") + col + " ") != std::string::npos) expected.push_back(e);
  ASSERT_EQ(theirs.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(theirs[i].substr(0, 120), expected[i].substr(0, 120)) << i;
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(theirs[i] == expected[i]) << expected[i].substr(0, 40) << ": " << theirs[i].size() << " against "
                                          << expected[i].size() << " characters";
}

// Closing a connection frees the commands and metadata objects the host
// left open on it, and their readers: each of their handles gives 4 from
// then on (the header's rule for a handle freed with the connection it
// belonged to), and connecting, running and closing without closing the
// commands leaves no memory behind from one cycle to the next.
TEST(ExportsReaderHandlesPeer, ClosingAConnectionFreesItsCommandsAndTheirReaders) {
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  TDriverHost& h = Host();
  const DBXDriver driver = LoadDriver();
  ASSERT_NE(driver, nullptr);
  // Cycle: a connection, a command with an open reader part-read, another
  // never run, a metadata command; the connection closed alone. "" or what
  // failed.
  auto cycle = [&](const char16_t* fetchAll, bool check) -> std::string {
    DBXConnection connection = nullptr;
    if (h.DBXDriver_CreateConnection(driver, &connection) != 0) return "create connection";
    TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},     {u"User_Name", u"sa"},
                 {u"Password", u"Loopback#1"}, {u"Server Port", Utf16(std::to_string(srv.Port()))},
                 {u"FetchAll", fetchAll}};
    if (h.DBXConnection_Connect(connection, props.Count(), props.Names(), props.Values()) != 0)
      return "connect: " + ErrorMessage(connection);
    DBXCommand command = nullptr, idle = nullptr, meta = nullptr;
    DBXReader reader = nullptr;
    if (h.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &command) != 0 ||
        h.DBXConnection_CreateCommand(connection, u"Dbx.SQL", &idle) != 0 ||
        h.DBXConnection_CreateCommand(connection, u"Dbx.MetaData", &meta) != 0)
      return "create command";
    if (h.DBXCommand_ExecuteImmediate(command, u"SELECT 1 AS a UNION ALL SELECT 2 UNION ALL SELECT 3", &reader) != 0 ||
        reader == nullptr || h.DBXReader_Next(reader) != 0)
      return "query: " + ErrorMessage(command);
    if (h.DBXBase_Close(connection) != 0) return "close";
    if (!check) return "";
    int32_t v = -7, isNull = -7, count = -7;
    std::string wrong;
    auto expectGone = [&](const char* what, DBXStatus status) {
      if (status != DBX_INVALID_HANDLE) wrong += std::string(" ") + what + " gave " + std::to_string(status) + ";";
    };
    expectGone("Next", h.DBXReader_Next(reader));
    expectGone("GetInt32", h.DBXRow_GetInt32(reader, 0, &v, &isNull));
    expectGone("GetColumnCount", h.DBXReader_GetColumnCount(reader, &count));
    expectGone("ExecuteImmediate", h.DBXCommand_ExecuteImmediate(idle, u"SELECT 1", &reader));
    expectGone("close of the reader", h.DBXBase_Close(reader));
    expectGone("close of the command", h.DBXBase_Close(command));
    expectGone("close of the idle command", h.DBXBase_Close(idle));
    expectGone("close of the metadata command", h.DBXBase_Close(meta));
    if (v != -7 || isNull != -7 || count != -7) wrong += " a getter wrote its output;";
    return wrong;
  };
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE("FetchAll=" + Utf8Of(fetchAll));
    EXPECT_EQ(cycle(fetchAll, true), "");
    // Memory in use after warm-up cycles, then after as many again.
    constexpr int kCycles = 12;
    for (int i = 0; i < kCycles; ++i) ASSERT_EQ(cycle(fetchAll, false), "");
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kCycles; ++i) ASSERT_EQ(cycle(fetchAll, false), "");
    const size_t after = mallinfo2().uordblks;
    // (A cycle that kept its commands kept about 19 kB.)
    EXPECT_LT(after > before ? after - before : 0, size_t(kCycles) * 1024)
        << "in use grew from " << before << " to " << after << " bytes over " << kCycles << " cycles";
  }
  EXPECT_EQ(h.DBXBase_Close(driver), 0);
}

}  // namespace
}  // namespace jvo::test::reader_handles
