// What a command's readers and parameters are worth once the command has
// moved on: a reader handle ends with its result (the next result, another
// execution, a new text, the command's close) and never reads a later
// result's rows; a reader without a current row fails its getters instead
// of giving a null; long text parameters are stored exactly as given; and a
// setter on an ordinal of an earlier text gives 8 instead of sending a
// parameter the new text does not have.
#include <gtest/gtest.h>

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

struct TTextCase {
  int32_t Type, SubType;
  bool Wide;           // SetWideString, else SetString
  std::u16string Value;  // the text given (SetString: as UTF-8)
};

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// python3-tds reads each row back: key, column, DATALENGTH and the text as
// UTF-8 hex.
constexpr const char* kReadBack = R"PY(
import sys, pytds
conn = pytds.connect(dsn='127.0.0.1', port=int(sys.stdin.read()), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
for col in ('nm', 'nt', 'vm', 'tx'):
    cur.execute('SELECT k, DATALENGTH(%s), %s FROM lt WHERE %s IS NOT NULL ORDER BY k' % (col, col, col))
    for k, n, v in cur.fetchall():
        print('%d %s %d %s' % (k, col, n, v.encode('utf-8').hex()))
)PY";

TEST(ExportsReaderHandlesPeer, LongTextParametersAreStoredAsLongAsGiven) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::u16string zhe = u"abc\u0416";
  const TTextCase kCases[] = {
      {DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, true, zhe},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, false, zhe},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_MEMO, false, zhe},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_MEMO, true, zhe},
      {DBX_TYPE_WIDESTRING, 0, true, zhe},
      {DBX_TYPE_WIDESTRING, 0, false, zhe},
      {DBX_TYPE_ANSISTRING, 0, false, zhe},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, true, u""},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_MEMO, false, u""},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, true, u"\u0416"},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, true, std::u16string(4000, u'w')},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, true, std::u16string(4001, u'w')},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_MEMO, false, std::u16string(8000, u'm')},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_MEMO, false, std::u16string(8001, u'm')},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_WIDEMEMO, true, std::u16string(70000, u'w')},
      {DBX_TYPE_BLOB, DBX_SUBTYPE_MEMO, false, std::u16string(70000, u'm')},
  };
  const char* const kColumns[] = {"nm", "nt", "vm", "tx"};
  std::vector<std::string> expected;
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE lt (k int, nm nvarchar(max), nt ntext, vm varchar(max), tx text)"), 0);
    TDriverHost& h = s.H;
    int k = 0;
    for (const TTextCase& t : kCases) {
      ++k;
      for (const char* col : kColumns) {
        SCOPED_TRACE("case " + std::to_string(k) + ", " + col);
        DBXCommand c = s.NewCommand();
        const std::string sql = "INSERT INTO lt (k, " + std::string(col) + ") VALUES (" + std::to_string(k) + ", ?)";
        ASSERT_EQ(h.DBXCommand_Prepare(c, Utf16(sql).c_str(), 1), 0) << ErrorMessage(c);
        ASSERT_EQ(h.DBXParameterRow_SetParameterType(c, 0, nullptr, 0, DBX_PARAM_IN, t.Type, t.SubType, 0, 0, 0), 0);
        const std::string utf8 = Utf8Of(t.Value);
        ASSERT_EQ(t.Wide ? h.DBXWritableRow_SetWideString(c, 0, t.Value.data(), int64_t(t.Value.size()))
                         : h.DBXWritableRow_SetString(c, 0, utf8.data(), int64_t(utf8.size())),
                  0)
            << ErrorMessage(c);
        DBXReader r = nullptr;
        ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
        EXPECT_EQ(h.DBXBase_Close(c), 0);
        // What the column holds: the text in its own code page (Latin-1
        // here: Zhe becomes '?' in varchar and text, and in any column when
        // the parameter was declared as 8-bit text), nothing more.
        const bool wide = col[0] == 'n';
        const bool narrowParameter = t.SubType == DBX_SUBTYPE_MEMO || t.Type == DBX_TYPE_ANSISTRING;
        std::string stored = utf8;
        if (!wide || narrowParameter)
          for (size_t at; (at = stored.find("\xD0\x96")) != std::string::npos;) stored.replace(at, 2, "?");
        const size_t length = wide ? 2 * t.Value.size() : stored.size();
        expected.push_back(std::to_string(k) + " " + col + " " + std::to_string(length) + " " + Hex(stored));
      }
    }
  }
  int status = -1;
  const std::string out = RunPythonScript(kReadBack, std::to_string(srv.Port()), &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> theirs = SplitLines(out);
  std::vector<std::string> mine;
  for (const char* col : kColumns)
    for (const std::string& e : expected)
      if (e.find(std::string(" ") + col + " ") != std::string::npos) mine.push_back(e);
  ASSERT_EQ(theirs.size(), mine.size());
  for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(theirs[i].substr(0, 200), mine[i].substr(0, 200)) << i;
  for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(theirs[i].size(), mine[i].size()) << mine[i].substr(0, 40);
}

}  // namespace
}  // namespace jvo::test::reader_handles
