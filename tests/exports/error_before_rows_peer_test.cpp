// A statement that fails after the server described its result set: SQL
// Server sends the column description, then the error of the first row it
// cannot make (an arithmetic overflow, 8115; a zero divisor, 8134; a text
// that converts to no number, 245) and the statement's DONE with the error
// bit. The walk of such a batch is python3-tds's: the result set
// with its description and the rows that came before the error (none, or
// some), then the failure - on the Next past the last row when the host
// reads them, else on the move to the next result - then the statements
// after it. Through every way a statement goes out (a plain batch,
// sp_executesql with a parameter, the Prepared option, a stored procedure's
// body, ExecuteImmediate), with FetchAll on and off, with and without MARS,
// the rows read or passed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::error_before_rows {
namespace {

enum TWay { wBatch, wParams, wPrepared, wProcedure, wImmediate };
const char* const kWayNames[] = {"batch", "parameters", "prepared", "procedure", "immediate"};

// The batches, each with one marker (a parameter of 1 with parameters, the
// procedure's @n in its body, the literal 1 elsewhere). tv holds the ids 0
// to 4, so that 2147483645 + id leaves int at the fourth row.
const std::vector<std::string>& Batches() {
  static const std::vector<std::string> batches = {
      "SELECT 1 AS a; SELECT CAST(2147483647 AS int) + ? AS ovf; SELECT 3 AS c",
      // The failing statement first, and last.
      "SELECT CAST(2147483647 AS int) + ? AS ovf, 2 AS b; SELECT 3 AS c",
      "SELECT 1 AS a; SELECT CAST(2147483647 AS int) + ? AS ovf",
      // Under NOCOUNT, and with counts around it.
      "SET NOCOUNT ON; SELECT 1 AS a; SELECT CAST(2147483647 AS int) + ? AS ovf; SELECT 3 AS c",
      "INSERT INTO tl VALUES (1); SELECT CAST(2147483647 AS int) + ? AS ovf; INSERT INTO tl VALUES (2); SELECT 3 AS c",
      // Two in a row.
      "SELECT CAST(2147483647 AS int) + ? AS ovf; SELECT CAST(-2147483647 AS int) - 2 AS neg; SELECT 3 AS c",
      // Rows, then the failure inside the same result set.
      "SELECT CAST(2147483645 AS int) + id * ? AS v FROM tv ORDER BY id; SELECT 3 AS c",
      // Other errors of a row, after the description as well: a zero divisor (the batch goes on), rows
      // before it, and a text that is no number (245, which ends the batch).
      "SELECT 1 AS a; SELECT 1 / (? - 1) AS dz; SELECT 3 AS c",
      "SELECT 12 / (id - ?) AS v FROM tv ORDER BY id DESC; SELECT 3 AS c",
      "SELECT 1 AS a; SELECT CAST('x' AS int) + ? AS cv; SELECT 3 AS c",
  };
  return batches;
}

// The text a way sends.
std::string TextFor(const std::string& sql, TWay way) {
  if (way == wParams) return sql;
  std::string out;
  for (char c : sql) out += c == '?' ? std::string(way == wProcedure ? "@n" : "1") : std::string(1, c);
  return out;
}
std::string PeerText(const std::string& sql, TWay way) {
  std::string out;
  for (char c : sql) out += c == '?' ? std::string(way == wParams ? "%s" : "1") : std::string(1, c);
  return out;
}

// python3-tds's walk of "way \t read \t procedure \t sql" lines, one line
// each: every result set as its column names and the rows read (all of
// them, or none: "read" 0), every count (a procedure's own excepted), every
// failure as its number, class, state and line, then "end". An error that
// python3-tds raises while it fetches a result set's rows follows the rows
// fetched before it, marked "(at Next)".
constexpr const char* kOracle = R"PY(
import sys, pytds
port = int(sys.stdin.readline())
conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
aux = conn.cursor()
for line in sys.stdin:
    way, read, proc, sql = line.rstrip('\n').split('\t')
    aux.execute('SET NOCOUNT OFF; DELETE FROM tl')
    out = []
    seen = [None]
    told = [0]
    def failed(e, where=''):
        # The error bit of the DONEPROC or DONE that ends a call or batch an error ended makes python3-tds
        # raise the last message again: a failure is told once, for a message of its own.
        if len(cur._session.messages) == told[0]:
            return
        told[0] = len(cur._session.messages)
        out.append(where + 'Msg %d,%d,%d,%d' % (e.number, e.severity, e.state, e.line))
    def take():
        info = cur._session.res_info
        if info is None or (info is seen[0] and cur._session.done_flags & 0x10):
            if way != 'procedure':
                out.append('count %d' % cur.rowcount)
            return
        seen[0] = info
        rows, error = [], None
        if read == '1':
            try:
                while True:
                    row = cur.fetchone()
                    if row is None:
                        break
                    rows.append(row)
            except pytds.Error as e:
                error = e
        names = ','.join(d[0] for d in cur.description)
        out.append('%s: %s' % (names, ' '.join(';'.join(str(v) for v in r) for r in rows)))
        if error is not None:
            failed(error, '(at Next) ')
    try:
        if way == 'procedure':
            cur.callproc(proc, (1,))
        elif way == 'parameters':
            cur.execute(sql, (1,))
        else:
            cur.execute(sql)
        take()
    except pytds.Error as e:
        failed(e)
    while True:
        try:
            if not cur.nextset():
                break
            take()
        except pytds.Error as e:
            failed(e)
    aux.execute('SELECT COUNT(*) FROM tl')
    out.append('end, ran %d' % aux.fetchone()[0])
    print(' | '.join(out))
)PY";

struct TCase {
  std::string Sql;
  TWay Way;
  bool Read;
  std::string Procedure;
};

std::vector<std::string> PytdsWalks(int port, const std::vector<TCase>& cases) {
  std::string input = std::to_string(port) + "\n";
  for (const TCase& w : cases)
    input += std::string(kWayNames[w.Way]) + "\t" + (w.Read ? "1" : "0") + "\t" + w.Procedure + "\t" +
             PeerText(w.Sql, w.Way) + "\n";
  int status = -1;
  const std::string out = RunPythonScript(kOracle, input, &status);
  EXPECT_EQ(status, 0) << out;
  return SplitLines(out);
}

std::string ServerFailure(TDriverHost& h, DBXHandle handle) {
  int32_t number = -7, level = -7, state = -7, line = -7;
  if (h.DBXBase_GetServerError(handle, &number, &level, &state, &line, nullptr, 0) != 0)
    return "failure: " + ErrorMessage(handle);
  return "Msg " + std::to_string(number) + "," + std::to_string(level) + "," + std::to_string(state) + "," +
         std::to_string(line);
}

int32_t ScalarOf(TDriverSession& s, const char16_t* sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  int32_t v = -1, isNull = 0;
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, sql, &r), 0) << ErrorMessage(c);
  if (r != nullptr && s.H.DBXReader_Next(r) == 0) {
    EXPECT_EQ(s.H.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  return v;
}

// Walk: the case through the exports, rendered as the oracle renders it (a
// failure of Next marked as such).
std::string Walk(TDriverSession& s, const TCase& w) {
  TDriverHost& h = s.H;
  EXPECT_EQ(s.Run(u"SET NOCOUNT OFF; DELETE FROM tl"), 0);
  DBXCommand c = s.NewCommand(w.Way == wProcedure ? u"Dbx.StoredProcedure" : u"Dbx.SQL");
  DBXReader r = nullptr;
  DBXStatus status = 0;
  if (w.Way == wImmediate) {
    status = h.DBXCommand_ExecuteImmediate(c, Utf16(TextFor(w.Sql, w.Way)).c_str(), &r);
  } else {
    status = h.DBXCommand_Prepare(c, Utf16(w.Way == wProcedure ? w.Procedure : TextFor(w.Sql, w.Way)).c_str(), 0);
    if (status == 0 && (w.Way == wParams || w.Way == wProcedure)) {
      EXPECT_EQ(h.DBXParameterRow_SetParameterType(c, 0, w.Way == wProcedure ? u"@n" : nullptr, 0, DBX_PARAM_IN,
                                                   DBX_TYPE_INT32, 0, 4, 0, 0),
                0);
      status = h.DBXWritableRow_SetInt32(c, 0, 1);
    }
    if (status == 0) status = h.DBXCommand_Execute(c, &r);
  }
  std::string out;
  for (int step = 0; step < 20; ++step) {
    if (status == DBX_NO_MORE_RESULTS) {
      EXPECT_EQ(h.DBXBase_Close(c), 0);
      return out + "end, ran " + std::to_string(ScalarOf(s, u"SELECT COUNT(*) FROM tl"));
    }
    if (status == DBX_FAILURE) {
      out += ServerFailure(h, c) + " | ";
    } else if (status != 0) {
      out += "status " + std::to_string(status) + ": " + ErrorMessage(c);
      break;
    } else if (r != nullptr) {
      int32_t count = -1;
      EXPECT_EQ(h.DBXReader_GetColumnCount(r, &count), 0);
      std::string names;
      for (int32_t i = 0; i < count; ++i) {
        char16_t name[DBX_MAX_NAME_UNITS] = {};
        int32_t type = 0, sub = 0, precision = 0, scale = 0, flags = 0;
        int64_t length = 0;
        EXPECT_EQ(h.DBXReader_GetColumnMetadata(r, i, name, &type, &sub, &length, &precision, &scale, &flags), 0);
        names += (i == 0 ? "" : ",") + Utf8Of(name);
      }
      std::string rows;
      DBXStatus next = 0;
      while (w.Read && (next = h.DBXReader_Next(r)) == 0) {
        std::string row;
        for (int32_t i = 0; i < count; ++i) {
          int32_t v = -1, isNull = -1;
          EXPECT_EQ(h.DBXRow_GetInt32(r, i, &v, &isNull), 0);
          row += (i == 0 ? "" : ";") + std::to_string(v);
        }
        rows += (rows.empty() ? "" : " ") + row;
      }
      out += names + ": " + rows + " | ";
      if (next == DBX_FAILURE) {
        out += "(at Next) " + ServerFailure(h, r) + " | ";
      } else if (next != 0 && next != DBX_END_OF_DATA) {
        out += "next " + std::to_string(next) + ": " + ErrorMessage(r);
        break;
      }
    } else {
      int64_t rows = -7;
      EXPECT_EQ(h.DBXCommand_GetRowsAffected(c, &rows), 0);
      if (w.Way != wProcedure) out += "count " + std::to_string(rows) + " | ";
    }
    r = nullptr;
    status = h.DBXCommand_GetNextReader(c, &r);
  }
  h.DBXBase_Close(c);
  return out + "(no end)";
}

TEST(ErrorBeforeRowsPeer, TheDescribedResultSetComesEmptyAndItsFailureIsTheNextResult) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv({"--encryption", "off", "--mars"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  std::vector<TCase> cases;
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE tl (a int)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tv (id int NOT NULL PRIMARY KEY)"), 0);
    ASSERT_EQ(s.Run(u"INSERT INTO tv VALUES (0), (1), (2), (3), (4)"), 0);
    for (size_t i = 0; i < Batches().size(); ++i)
      for (TWay way : {wBatch, wParams, wPrepared, wProcedure, wImmediate})
        for (bool read : {true, false}) {
          TCase w{Batches()[i], way, read, ""};
          if (way == wProcedure) {
            w.Procedure = "pe" + std::to_string(cases.size());
            ASSERT_EQ(s.Run(Utf16("CREATE PROCEDURE " + w.Procedure + " @n int AS BEGIN " + TextFor(w.Sql, way) +
                                  " END")
                                .c_str()),
                      0)
                << ErrorMessage(s.Connection);
          }
          cases.push_back(w);
        }
  }
  const std::vector<std::string> theirs = PytdsWalks(srv.Port(), cases);
  ASSERT_EQ(theirs.size(), cases.size());
  // python3-tds shows the description as a result set without rows; the
  // error comes where the next read goes: the fetch past its last row, or
  // the move to the next result (a plain batch, rows read and passed over).
  EXPECT_EQ(theirs[0], "a: 1 | ovf:  | (at Next) Msg 8115,16,2,1 | c: 3 | end, ran 0");
  EXPECT_EQ(theirs[1], "a:  | ovf:  | Msg 8115,16,2,1 | c:  | end, ran 0");
  // The same walk for a zero divisor, rows before it, and 245, after which the batch runs nothing more.
  EXPECT_EQ(theirs[70], "a: 1 | dz:  | (at Next) Msg 8134,16,1,1 | c: 3 | end, ran 0");
  EXPECT_EQ(theirs[81], "v:  | Msg 8134,16,1,1 | c:  | end, ran 0");
  EXPECT_EQ(theirs[80], "v: 4 6 12 | (at Next) Msg 8134,16,1,1 | c: 3 | end, ran 0");
  EXPECT_EQ(theirs[90], "a: 1 | cv:  | (at Next) Msg 245,16,1,1 | end, ran 0");
  for (const char16_t* fetchAll : {u"True", u"False"})
    for (bool mars : {false, true}) {
      SCOPED_TRACE("FetchAll=" + Utf8Of(fetchAll) + (mars ? " MARS" : ""));
      TDriverSession plain, prepared;
      const std::u16string custom = mars ? u"MultipleActiveResultSets=True" : u"";
      ASSERT_EQ(plain.Connect(srv.Port(), {{u"Custom String", custom}, {u"FetchAll", fetchAll}}), 0)
          << ErrorMessage(plain.Connection);
      ASSERT_EQ(prepared.Connect(srv.Port(),
                                 {{u"Custom String", custom}, {u"FetchAll", fetchAll}, {u"Prepared", u"True"}}),
                0)
          << ErrorMessage(prepared.Connection);
      for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& w = cases[i];
        SCOPED_TRACE(std::string(kWayNames[w.Way]) + (w.Read ? ", rows read" : ", rows passed over") + ": " +
                     TextFor(w.Sql, w.Way));
        EXPECT_EQ(Walk(w.Way == wPrepared ? prepared : plain, w), theirs[i]);
      }
      // Each connection is in step for the next statement.
      EXPECT_EQ(ScalarOf(plain, u"SELECT 7"), 7);
      EXPECT_EQ(ScalarOf(prepared, u"SELECT 7"), 7);
    }
}

int32_t Spid(TDriverSession& s) { return ScalarOf(s, u"SELECT @@SPID"); }

// Number: the server error number of the handle's last failure (-1: none).
int32_t Number(TDriverHost& h, DBXHandle handle) {
  int32_t number = -1;
  h.DBXBase_GetServerError(handle, &number, nullptr, nullptr, nullptr, nullptr, 0);
  return number;
}

// A failure the host never reached goes with the rest of its response: the
// command run again (the same text or another) walks its new response
// alone, a reader closed before its end leaves the failure to the next
// result, and a command closed with it leaves its session to the next
// command (inside the host's transaction, so that a connection of the
// command's own would show).
TEST(ErrorBeforeRowsPeer, AFailureNotReachedGoesWithItsResponse) {
  THostServer srv({"--encryption", "off"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const char16_t* const ovf = u"SELECT CAST(2147483647 AS int) + 1 AS ovf";
  for (const char16_t* fetchAll : {u"True", u"False"})
    for (const char16_t* prepared : {u"False", u"True"}) {
      SCOPED_TRACE("FetchAll=" + Utf8Of(fetchAll) + " Prepared=" + Utf8Of(prepared));
      TDriverSession s;
      TDriverHost& h = s.H;
      ASSERT_EQ(s.Connect(srv.Port(), {{u"FetchAll", fetchAll}, {u"Prepared", prepared}}), 0)
          << ErrorMessage(s.Connection);
      DBXTransaction tx = nullptr;
      ASSERT_EQ(h.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
          << ErrorMessage(s.Connection);
      const int32_t spid = Spid(s);
      ASSERT_GT(spid, 0);
      DBXCommand c = s.NewCommand();
      DBXReader r = nullptr;
      ASSERT_EQ(h.DBXCommand_Prepare(c, ovf, 0), 0) << ErrorMessage(c);
      ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      ASSERT_NE(r, nullptr);
      // Run again before the failure was reached: the new response's walk.
      r = nullptr;
      ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(h.DBXReader_Next(r), DBX_FAILURE);
      EXPECT_EQ(Number(h, r), 8115);
      EXPECT_EQ(h.DBXReader_Next(r), DBX_END_OF_DATA);
      r = nullptr;
      EXPECT_EQ(h.DBXCommand_GetNextReader(c, &r), DBX_NO_MORE_RESULTS) << ErrorMessage(c);
      // Again, then another text on the same command.
      ASSERT_EQ(h.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
      r = nullptr;
      ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, u"SELECT 7 AS s", &r), 0) << ErrorMessage(c);
      ASSERT_NE(r, nullptr);
      int32_t v = -1, isNull = -1;
      EXPECT_EQ(h.DBXReader_Next(r), 0);
      EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &v, &isNull), 0);
      EXPECT_EQ(v, 7);
      EXPECT_EQ(h.DBXReader_Next(r), DBX_END_OF_DATA);
      r = nullptr;
      EXPECT_EQ(h.DBXCommand_GetNextReader(c, &r), DBX_NO_MORE_RESULTS) << ErrorMessage(c);
      // The reader closed before its end: the failure is the next result.
      ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, ovf, &r), 0) << ErrorMessage(c);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(h.DBXBase_Close(r), 0);
      r = nullptr;
      EXPECT_EQ(h.DBXCommand_GetNextReader(c, &r), DBX_FAILURE);
      EXPECT_EQ(Number(h, c), 8115);
      EXPECT_EQ(h.DBXCommand_GetNextReader(c, &r), DBX_NO_MORE_RESULTS) << ErrorMessage(c);
      // Closed with the failure not reached.
      ASSERT_EQ(h.DBXCommand_ExecuteImmediate(c, ovf, &r), 0) << ErrorMessage(c);
      EXPECT_EQ(h.DBXBase_Close(c), 0);
      EXPECT_EQ(Spid(s), spid);
      EXPECT_EQ(h.DBXConnection_Commit(s.Connection, tx), 0) << ErrorMessage(s.Connection);
    }
}

}  // namespace
}  // namespace jvo::test::error_before_rows
