// Every way a statement goes out, walked result by result against
// python3-tds reading the same batch on the same server. Batches are made
// from a seed (result sets of 0 to 1,000 rows of three column types, counts,
// PRINT, RAISERROR of severity 10 and 16, key violations, a conversion
// error, NOCOUNT on and off) and sent as a plain batch, with parameters
// (sp_executesql), with the Prepared option (sp_prepare/sp_execute) and as
// the body of a stored procedure with an output parameter and a return
// value; each result is read by a plan (all of its rows, some, none, the
// reader closed after some, the command closed part way) with FetchAll on
// and off, in the clear and over TLS, and (the seeded batches) while
// another command's open reader holds the session, so that each command
// runs on a connection of its own, and under MARS. The host's walk (each
// result set's rows value by value, NULLs and fractions too, each count,
// each failure with its number, class, state, line, procedure and text, the
// end, the output and the return value, the informational messages that
// reached the trace callback, and the statements that ran) must be
// python3-tds's.
//
// A procedure's own counts are no results of their own (the driver reads
// them with the results around them): the oracle leaves them out for that
// way alone. A walk that differs is shown with its seed and the smallest
// batch (statements taken away one by one while it still differs).
// JVO_WALK_SEEDS="7 11 ..." walks those seeds in place of CI's.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test::result_walk {
namespace {

// ---- batches ----

// wImmediate: the batch through ExecuteImmediate (python3-tds runs it as a
// batch).
enum TWay { wBatch, wParams, wPrepared, wProcedure, wImmediate };
const char* const kWayNames[] = {"batch", "parameters", "prepared", "procedure", "batch"};

// TStatement: one statement of a batch, in the host's form (? markers) and
// in python3-tds's (%s), with its parameter count.
struct TStatement {
  std::string Host, Peer;
  int Markers = 0;
};

// Sel: the first n rows of tw (id, s nvarchar, f float) in id order; with
// a marker (adding 0) in the parameterised forms.
TStatement Sel(int n) {
  const std::string head = "SELECT id, s, f FROM tw WHERE id < " + std::to_string(n);
  return {head + " + ? ORDER BY id", head + " + %s ORDER BY id", 1};
}
TStatement Plain(const std::string& sql) { return {sql, sql, 0}; }

// The statements a batch is made of: the result sets, counts (each the same
// at every run), messages that are no results (PRINT, severity 10), and
// failures (severity 16, a duplicate key, a conversion error, which ends
// the batch). NOCOUNT is set on at the start of some batches.
TStatement MakeStatement(uint32_t pick, uint32_t size) {
  static const int kSizes[] = {0, 1, 2, 25, 26, 100, 1000};
  switch (pick % 11) {
    case 0: case 1: case 2: case 3: return Sel(kSizes[size % 7]);
    case 4: return {"UPDATE tw SET f = f WHERE id < " + std::to_string(kSizes[size % 7]) + " + ?",
                    "UPDATE tw SET f = f WHERE id < " + std::to_string(kSizes[size % 7]) + " + %s", 1};
    case 5: return Plain("INSERT INTO tl VALUES (1)");
    case 6: return Plain(size % 2 == 0 ? "PRINT 'note'" : "RAISERROR('low', 10, 1)");
    case 7: return Plain("RAISERROR('failed here', 16, 1)");
    case 8: return Plain("INSERT INTO tk VALUES (1)");
    // SET NOCOUNT goes only at the start: the test server builds a
    // statement's DONE after a later SET NOCOUNT ran at times, so the count
    // of a statement before one would depend on timing, not on the client.
    case 9: return Sel(kSizes[(size / 7) % 7]);
    default: return size % 5 == 0 ? Plain("SELECT CAST('x' AS int) AS c") : Plain("DELETE FROM te WHERE id < 0");
  }
}

// Next: the seed's stream (mt19937's numbers are the same everywhere; its
// distributions are not, so none is used).
struct TDraw {
  explicit TDraw(uint32_t seed) : R(seed) {}
  uint32_t operator()(uint32_t n) { return uint32_t(R() % n); }
  std::mt19937 R;
};

std::vector<TStatement> MakeBatch(uint32_t seed) {
  TDraw draw(seed);
  std::vector<TStatement> batch;
  if (draw(3) == 0) batch.push_back(Plain("SET NOCOUNT ON"));
  const uint32_t n = 2 + draw(6);
  for (uint32_t i = 0; i < n; ++i) batch.push_back(MakeStatement(draw(1000), draw(1000)));
  // One result set at least, so that every way has a marker to bind.
  batch.push_back(Sel(int(draw(3))));
  return batch;
}

// The fixed cases: a result set of 0, 1, 25, 26 or 1,000 rows, then a
// failure, then a later result, with and without NOCOUNT.
std::vector<std::vector<TStatement>> FixedBatches() {
  std::vector<std::vector<TStatement>> out;
  for (int rows : {0, 1, 25, 26, 1000})
    for (const char* failure :
         {"INSERT INTO tk VALUES (1)", "RAISERROR('failed here', 16, 1)", "SELECT CAST('x' AS int) AS c"})
      for (bool noCount : {false, true}) {
        std::vector<TStatement> b;
        if (noCount) b.push_back(Plain("SET NOCOUNT ON"));
        b.push_back(Sel(rows));
        b.push_back(Plain(failure));
        b.push_back(Plain("INSERT INTO tl VALUES (1)"));
        b.push_back(Sel(1));
        out.push_back(std::move(b));
      }
  return out;
}

std::string Join(const std::vector<TStatement>& batch, bool peer) {
  std::string s;
  for (const TStatement& t : batch) s += (s.empty() ? "" : "; ") + (peer ? t.Peer : t.Host);
  return s;
}
int Markers(const std::vector<TStatement>& batch) {
  int n = 0;
  for (const TStatement& t : batch) n += t.Markers;
  return n;
}
// The text a way sends: markers for parameters, plain values otherwise.
std::string HostText(const std::vector<TStatement>& batch, TWay way) {
  std::string s = Join(batch, false);
  if (way == wParams) return s;
  std::string out;
  for (char c : s) out += c == '?' ? std::string("0") : std::string(1, c);
  return out;
}
std::string PeerText(const std::vector<TStatement>& batch, TWay way) {
  std::string s = Join(batch, true);
  if (way == wParams) return s;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "%s") == 0) {
      out += '0';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A reading plan: per result set in turn (cycled), the rows read, -1 for
// all; 1000 + k: k rows, then the reader is closed. StopAt: the command is
// closed when that many results were reached (-1: never).
struct TPlan {
  std::vector<int> Reads;
  int StopAt = -1;
};
TPlan MakePlan(uint32_t seed) {
  TDraw draw(seed ^ 0x9E3779B9u);
  static const int kReads[] = {-1, 0, 1, 13, 30, 1000, 1001, 1030};
  TPlan p;
  const uint32_t n = 1 + draw(3);
  for (uint32_t i = 0; i < n; ++i) p.Reads.push_back(kReads[draw(8)]);
  if (draw(6) == 0) p.StopAt = int(draw(4));
  return p;
}
std::string PlanText(const TPlan& p) {
  std::string s;
  for (int r : p.Reads) s += (s.empty() ? "" : ",") + std::to_string(r);
  return s + "/" + std::to_string(p.StopAt);
}

// ---- python3-tds ----

// Input: the port, then per walk "way \t plan \t proc name \t sql \t
// markers". Output: one walk per line, rendered as the host renders it.
constexpr const char* kOracle = R"PY(
import sys, pytds, pytds.tds
# Every DONE-family token read, with its status, count and the description
# in place: a statement's count after the last result set ends the stream
# without a nextset() of its own, yet is a result on the wire.
dones = []
_process_end = pytds.tds._TdsSession.process_end
def process_end(self, marker):
    try:
        return _process_end(self, marker)
    finally:
        dones.append((marker, self.done_flags, self.rows_affected, self.res_info))
pytds.tds._TdsSession.process_end = process_end
port = int(sys.stdin.readline())
conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
aux = conn.cursor()
for line in sys.stdin:
    way, plan_text, proc, sql, markers = line.rstrip('\n').split('\t')
    reads_text, stop = plan_text.split('/')
    reads = [int(x) for x in reads_text.split(',')]
    stop = int(stop)
    aux.execute('SET NOCOUNT OFF; DELETE FROM tl')
    out = []
    infos = []
    state = {'seen': None, 'k': 0, 'results': 0, 'done': 0, 'ended': set()}
    del dones[:]
    def take():
        # Where the token stream stopped: at a new column description (a
        # result set) or at a DONE that gave a count (the description before
        # it stays in place; a call's first description may follow a count).
        info = cur._session.res_info
        if info is None or (info is state['seen'] and cur._session.done_flags & 0x10):
            if way != 'procedure':
                out.append('count %d' % cur.rowcount)
                state['results'] += 1
            mark()
            collect()
            return
        state['seen'] = info
        want = reads[state['k'] % len(reads)]
        state['k'] += 1
        closed = want >= 1000
        n = want - 1000 if closed else want
        rows = cur.fetchall() if n < 0 else (cur.fetchmany(n) if n > 0 else [])
        values = ';'.join('%d,%s,%r' % (i, 'NULL' if s is None else s, f) for (i, s, f) in rows)
        out.append(('closed ' if closed else '') + 'rows %d:%s' % (len(rows), values))
        state['results'] += 1
        mark()
        collect()
    def failed(e):
        out.append('Msg %d,%d,%d,%d,%s,%s' % (e.number, e.severity, e.state, e.line, e.procname, e.text))
        state['results'] += 1
        mark()
        collect()
    def mark():
        # The DONE tokens read so far belong to the results taken; a first
        # DONE after a description is its result set's own.
        for (marker, flags, rows, info) in dones[state['done']:]:
            if info is not None: state['ended'].add(id(info))
        state['done'] = len(dones)
    def trailing():
        last = None
        for (marker, flags, rows, info) in dones[state['done']:]:
            own = info is not None and id(info) not in state['ended']
            if info is not None: state['ended'].add(id(info))
            if flags & 0x10 and marker != 0xFE and not own: last = rows
        state['done'] = len(dones)
        return last
    def collect():
        # The informational messages read so far; one that follows an error
        # (3621 after 2627) is that failure's, not the trace's.
        after_error = False
        for m in cur._session.messages:
            if m['severity'] <= 10 and not after_error:
                infos.append(m['message'])
            after_error = m['severity'] > 10
        del cur._session.messages[:]
    def stopped():
        return stop >= 0 and state['results'] >= stop
    try:
        if way == 'procedure':
            cur.callproc(proc, (4, pytds.output(param_type='int')))
        elif way == 'parameters':
            cur.execute(sql, tuple([0] * int(markers)))
        else:
            cur.execute(sql)
        take()
    except pytds.Error as e:
        failed(e)
    ended = True
    while not stopped():
        try:
            if not cur.nextset():
                last = trailing() if way != 'procedure' else None
                if last is not None:
                    out.append('count %d' % last)
                    state['results'] += 1
                    ended = not stopped()
                break
            take()
        except pytds.Error as e:
            failed(e)
    else:
        ended = False
    if ended:
        out.append('end')
        if way == 'procedure':
            while cur.nextset():
                pass
            outputs = list(cur._session.output_params.values())
            out.append('out %s ret %s' % (outputs[0].value if outputs else None, cur.get_proc_return_status()))
        collect()
        aux.execute('SELECT COUNT(*) FROM tl')
        out.append('ran %d' % aux.fetchone()[0])
        out.append('info ' + '/'.join(infos))
    else:
        # The next request cancels what is left of this one.
        out.append('stop')
    print(' | '.join(out))
)PY";

struct TWalkCase {
  std::vector<TStatement> Batch;
  TPlan Plan;
  TWay Way;
  std::string Procedure;
  uint32_t Seed;
};

std::string OracleLine(const TWalkCase& w) {
  return std::string(kWayNames[w.Way]) + "\t" + PlanText(w.Plan) + "\t" + w.Procedure + "\t" +
         PeerText(w.Batch, w.Way) + "\t" + std::to_string(Markers(w.Batch)) + "\n";
}

std::vector<std::string> PytdsWalks(int port, const std::vector<TWalkCase>& cases) {
  std::string input = std::to_string(port) + "\n";
  for (const TWalkCase& w : cases) input += OracleLine(w);
  int status = -1;
  const std::string out = RunPythonScript(kOracle, input, &status);
  EXPECT_EQ(status, 0) << out;
  return SplitLines(out);
}

// ---- the host ----

std::string ProcedureText(const std::string& name, const std::vector<TStatement>& batch) {
  return "CREATE PROCEDURE " + name + " @n int, @o int OUTPUT AS BEGIN " + HostText(batch, wProcedure) +
         "; SET @o = @n + 1; RETURN 5 END";
}

int64_t ScalarOf(TDriverSession& s, const char16_t* sql) {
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

// The informational messages each connection's trace callback received
// (category 128, the miscellaneous trace), by connection handle (a
// background fetch may call it on a thread of its own).
std::mutex gTracedLock;
std::map<void*, std::vector<std::string>> gTraced;
int32_t TraceMisc(void* connection, int64_t category, const char16_t* text) {
  if (category != 128 || text == nullptr) return 0;
  const std::lock_guard<std::mutex> lock(gTracedLock);
  gTraced[connection].push_back(Utf8Of(text));
  return 0;
}
std::vector<std::string> TakeTraced(void* connection) {
  const std::lock_guard<std::mutex> lock(gTracedLock);
  return std::exchange(gTraced[connection], {});
}

// ShortestText: a double as python3-tds's repr writes it (3.5, 4.0).
std::string ShortestText(double d) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  std::string text(buf, end);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

// ServerFailure: the first server message of the command's failure with
// every field, as the oracle writes python3-tds's error.
std::string ServerFailure(TDriverHost& h, DBXCommand c) {
  int32_t number = -7, level = -7, state = -7, line = -7, length = -7;
  char16_t procedure[130] = {};
  std::vector<char16_t> text(4096, 0);
  if (h.DBXBase_GetServerMessage(c, 0, &number, &level, &state, &line, procedure, 130, text.data(),
                                 int32_t(text.size()), &length) != 0)
    return "failure: " + ErrorMessage(c);
  return "Msg " + std::to_string(number) + "," + std::to_string(level) + "," + std::to_string(state) + "," +
         std::to_string(line) + "," + Utf8Of(procedure) + "," + Utf8Of(text.data());
}

// Walk: the case through the exports on the session's connection, rendered
// as the oracle renders it.
std::string Walk(TDriverSession& s, const TWalkCase& w) {
  TDriverHost& h = s.H;
  // Each walk starts with NOCOUNT off: a batch's SET NOCOUNT ON stays with
  // its session, and a walk on a connection of its own starts without it.
  EXPECT_EQ(s.Run(u"SET NOCOUNT OFF; DELETE FROM tl"), 0);
  TakeTraced(s.Connection);
  DBXCommand c = s.NewCommand(w.Way == wProcedure ? u"Dbx.StoredProcedure" : u"Dbx.SQL");
  std::string out;
  DBXStatus status = w.Way == wImmediate ? 0
                                         : h.DBXCommand_Prepare(
                                               c, Utf16(w.Way == wProcedure ? w.Procedure : HostText(w.Batch, w.Way)).c_str(), 0);
  if (w.Way == wParams)
    for (int i = 0; i < Markers(w.Batch) && status == 0; ++i) {
      EXPECT_EQ(h.DBXParameterRow_SetParameterType(c, i, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      status = h.DBXWritableRow_SetInt32(c, i, 0);
    }
  if (w.Way == wProcedure) {
    EXPECT_EQ(h.DBXParameterRow_SetParameterType(c, 0, u"@n", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    EXPECT_EQ(h.DBXWritableRow_SetInt32(c, 0, 4), 0);
    EXPECT_EQ(h.DBXParameterRow_SetParameterType(c, 1, u"@o", 0, DBX_PARAM_OUT, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    EXPECT_EQ(h.DBXParameterRow_SetParameterType(c, 2, nullptr, 0, DBX_PARAM_RETURN, DBX_TYPE_INT32, 0, 4, 0, 0),
              0);
  }
  DBXReader r = nullptr;
  if (status == 0 && w.Way == wImmediate)
    status = h.DBXCommand_ExecuteImmediate(c, Utf16(HostText(w.Batch, w.Way)).c_str(), &r);
  else if (status == 0)
    status = h.DBXCommand_Execute(c, &r);
  size_t k = 0;
  int results = 0;
  for (int step = 0; step < 200; ++step) {
    if (status == DBX_NO_MORE_RESULTS) {
      out += "end";
      if (w.Way == wProcedure) {
        int32_t o = -7, ret = -7, oNull = -7, retNull = -7;
        EXPECT_EQ(h.DBXRow_GetInt32(c, 1, &o, &oNull), 0) << ErrorMessage(c);
        EXPECT_EQ(h.DBXRow_GetInt32(c, 2, &ret, &retNull), 0) << ErrorMessage(c);
        out += " | out " + (oNull != 0 ? std::string("None") : std::to_string(o)) + " ret " +
               (retNull != 0 ? std::string("None") : std::to_string(ret));
      }
      EXPECT_EQ(h.DBXBase_Close(c), 0);
      out += " | ran " + std::to_string(ScalarOf(s, u"SELECT COUNT(*) FROM tl")) + " | info ";
      const std::vector<std::string> infos = TakeTraced(s.Connection);
      for (size_t i = 0; i < infos.size(); ++i) out += (i == 0 ? "" : "/") + infos[i];
      return out;
    }
    if (status == DBX_FAILURE) {
      const std::string failure = ServerFailure(h, c);
      if (failure.rfind("Msg ", 0) != 0) return out + failure;
      out += failure + " | ";
    } else if (status != 0) {
      return out + "status " + std::to_string(status) + ": " + ErrorMessage(c);
    } else if (r != nullptr) {
      const int want = w.Plan.Reads[k++ % w.Plan.Reads.size()];
      const bool close = want >= 1000;
      const int n = close ? want - 1000 : want;
      long long count = 0;
      std::string values;
      DBXStatus next = 0;
      while ((n < 0 || count < n) && (next = h.DBXReader_Next(r)) == 0) {
        int32_t id = -1, idNull = -1, sNull = -1, fNull = -1;
        char16_t text[64] = {};
        double f = -1;
        EXPECT_EQ(h.DBXRow_GetInt32(r, 0, &id, &idNull), 0);
        EXPECT_EQ(h.DBXRow_GetWideString(r, 1, text, &sNull), 0);
        EXPECT_EQ(h.DBXRow_GetDouble(r, 2, &f, &fNull), 0);
        values += (count == 0 ? "" : ";") + std::to_string(id) + "," + (sNull != 0 ? "NULL" : Utf8Of(text)) + "," +
                  (fNull != 0 ? "None" : ShortestText(f));
        ++count;
      }
      if (next != 0 && next != DBX_END_OF_DATA) return out + "next " + std::to_string(next) + ": " + ErrorMessage(r);
      if (close) {
        EXPECT_EQ(h.DBXBase_Close(r), 0);
      }
      out += std::string(close ? "closed " : "") + "rows " + std::to_string(count) + ":" + values + " | ";
    } else {
      int64_t rows = -7;
      EXPECT_EQ(h.DBXCommand_GetRowsAffected(c, &rows), 0);
      out += "count " + std::to_string(rows) + " | ";
    }
    ++results;
    if (w.Plan.StopAt >= 0 && results >= w.Plan.StopAt) {
      EXPECT_EQ(h.DBXBase_Close(c), 0);
      // The connection is in step for the next statement.
      EXPECT_EQ(ScalarOf(s, u"SELECT 7 AS s"), 7);
      return out + "stop";
    }
    r = nullptr;
    status = h.DBXCommand_GetNextReader(c, &r);
  }
  h.DBXBase_Close(c);
  return out + "(no end)";
}

// The session of one setting (Encrypt, FetchAll, Prepared; Held: another
// command's reader holds the connection, so that every walk runs on a
// connection of its own).
struct TSetting {
  const char16_t* Encrypt;
  const char16_t* FetchAll;
  const char16_t* Prepared;
  bool Held = false;
  bool Mars = false;  // each command on a MARS session of its own
};

DBXStatus Connect(TDriverSession& s, int port, const TSetting& t) {
  EXPECT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, s.Connection, &TraceMisc), 0);
  const DBXStatus status = s.Connect(
      port, {{u"Custom String", u"Encrypt=" + std::u16string(t.Encrypt) + u";TrustServerCertificate=True" +
                                    (t.Mars ? u";MultipleActiveResultSets=True" : u"")},
             {u"FetchAll", t.FetchAll},
             {u"Prepared", t.Prepared}});
  if (status != 0 || !t.Held) return status;
  // The holder: a result of 1,000 rows read one row into, left open with
  // the session (FetchAll off, so its rows stay on the connection).
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, u"SELECT id FROM tw ORDER BY id", &r), 0) << ErrorMessage(c);
  if (r != nullptr) {
    EXPECT_EQ(s.H.DBXReader_Next(r), 0);
  }
  return status;
}

// Smallest: the batch with statements taken away one at a time while the
// host's walk still differs from the oracle's (each try made a procedure
// of its own and asked python3-tds again).
std::vector<TStatement> Smallest(int port, const TSetting& t, TWalkCase w, int& made) {
  TDriverSession s;
  if (Connect(s, port, t) != 0) return w.Batch;
  for (size_t i = 0; i < w.Batch.size() && w.Batch.size() > 1;) {
    TWalkCase less = w;
    less.Batch.erase(less.Batch.begin() + long(i));
    if (Markers(less.Batch) == 0 && less.Way == wParams) {
      ++i;
      continue;
    }
    if (less.Way == wProcedure) {
      less.Procedure = "pws" + std::to_string(made++);
      if (s.Run(Utf16(ProcedureText(less.Procedure, less.Batch)).c_str()) != 0) break;
    }
    const std::vector<std::string> theirs = PytdsWalks(port, {less});
    if (theirs.size() == 1 && Walk(s, less) != theirs[0]) {
      w = less;
    } else {
      ++i;
    }
  }
  return w.Batch;
}

// WalkAll: the cases through every setting (clear and TLS, FetchAll on and
// off; the prepared way on a connection with the Prepared option; with
// held, also on connections of their own and under MARS), each walk equal to
// python3-tds's; a difference is shown with its seed and the smallest batch
// that shows it.
void WalkAll(std::vector<TWalkCase> cases, bool held) {
  THostServer srv({"--encryption", "off", "--mars"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE tw (id int NOT NULL PRIMARY KEY, s nvarchar(20), f float)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tl (a int)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tk (id int NOT NULL PRIMARY KEY)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE te (id int)"), 0);
    ASSERT_EQ(s.Run(u"INSERT INTO tk VALUES (1)"), 0);
    for (int from = 0; from < 1000; from += 250) {
      std::string values;
      for (int id = from; id < from + 250; ++id)
        values += (id == from ? "(" : ", (") + std::to_string(id) + ", " +
                  (id % 11 == 10 ? std::string("NULL") : "N'" + std::string(size_t(id % 7), 'w') + "'") + ", " +
                  std::to_string(id % 13 - 6) + ".25)";
      ASSERT_EQ(s.Run(Utf16("INSERT INTO tw VALUES " + values).c_str()), 0);
    }
    // Procedures three deep, each with a result and a message of its own
    // (the statement EXEC pn1 of the nested cases).
    ASSERT_EQ(s.Run(u"CREATE PROCEDURE pn3 AS BEGIN SELECT id, s, f FROM tw WHERE id < 3 ORDER BY id; "
                    u"RAISERROR('deep', 10, 1) END"),
              0);
    ASSERT_EQ(s.Run(u"CREATE PROCEDURE pn2 AS BEGIN PRINT 'middle'; EXEC pn3; "
                    u"SELECT id, s, f FROM tw WHERE id < 1 ORDER BY id END"),
              0);
    ASSERT_EQ(s.Run(u"CREATE PROCEDURE pn1 AS BEGIN EXEC pn2; INSERT INTO tl VALUES (1) END"), 0);
    for (size_t i = 0; i < cases.size(); ++i)
      if (cases[i].Way == wProcedure) {
        cases[i].Procedure = "pw" + std::to_string(i);
        ASSERT_EQ(s.Run(Utf16(ProcedureText(cases[i].Procedure, cases[i].Batch)).c_str()), 0) << i;
      }
  }
  const std::vector<std::string> theirs = PytdsWalks(srv.Port(), cases);
  ASSERT_EQ(theirs.size(), cases.size());
  std::vector<TSetting> settings = {{u"False", u"True", u"False"},
                                   {u"False", u"False", u"False"},
                                   {u"True", u"True", u"False"},
                                   {u"True", u"False", u"False"}};
  if (held) {
    settings.push_back({u"False", u"False", u"False", true});
    settings.push_back({u"False", u"False", u"False", true, true});
  }
  int made = 0, failures = 0;
  for (const TSetting& t : settings) {
    SCOPED_TRACE("Encrypt=" + Utf8Of(t.Encrypt) + " FetchAll=" + Utf8Of(t.FetchAll) + (t.Held ? " held" : "") +
                 (t.Mars ? " MARS" : ""));
    TDriverSession plain, prepared;
    ASSERT_EQ(Connect(plain, srv.Port(), t), 0) << ErrorMessage(plain.Connection);
    ASSERT_EQ(Connect(prepared, srv.Port(), {t.Encrypt, t.FetchAll, u"True", t.Held, t.Mars}), 0)
        << ErrorMessage(prepared.Connection);
    for (size_t i = 0; i < cases.size(); ++i) {
      const TWalkCase& w = cases[i];
      const std::string mine = Walk(w.Way == wPrepared ? prepared : plain, w);
      if (mine == theirs[i]) continue;
      ADD_FAILURE() << "seed " << w.Seed << " (case " << i << "), " << kWayNames[w.Way] << ", plan "
                    << PlanText(w.Plan) << "\n  batch: " << HostText(w.Batch, w.Way) << "\n  host:   " << mine
                    << "\n  python3-tds: " << theirs[i];
      // The smallest batch that shows it, for the first few.
      if (++failures <= 3) {
        const TSetting shrinkAs{t.Encrypt, t.FetchAll, w.Way == wPrepared ? u"True" : u"False", t.Held, t.Mars};
        ADD_FAILURE() << "seed " << w.Seed << ": smallest batch that differs: "
                      << HostText(Smallest(srv.Port(), shrinkAs, w, made), w.Way);
      }
    }
  }
  // The sessions with Encrypt=True were encrypted past the login.
  bool whole = false;
  for (const std::string& e : srv.Events("tls")) whole = whole || e.find("\"login_only\": false") != std::string::npos;
  EXPECT_TRUE(whole);
}

// A result set of 0, 1, 25, 26 or 1,000 rows followed by a failure (a
// duplicate key, RAISERROR of severity 16, a conversion error), with and
// without NOCOUNT, read whole, not at all, or closed after some rows: its
// rows, the failure as a result of its own, the statements after it (each
// ran once), the outputs and the return value, on every way out.
TEST(ResultWalkPeer, RowsThenAFailureLoseNothingOnAnyWayOut) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  std::vector<TWalkCase> cases;
  const std::vector<std::vector<TStatement>> fixed = FixedBatches();
  const TPlan kPlans[] = {{{-1}, -1}, {{1000, -1}, -1}, {{1001}, -1}, {{13, 0}, -1}, {{1030}, -1}};
  for (size_t i = 0; i < fixed.size(); ++i)
    for (TWay way : {wBatch, wParams, wPrepared, wProcedure})
      cases.push_back({fixed[i], kPlans[(i + size_t(way)) % 5], way, "", uint32_t(i)});
  WalkAll(std::move(cases), false);
}

// SeedsToWalk: the seeds JVO_WALK_SEEDS names (numbers separated by
// anything else: a developer's run of seeds CI never walked), else CI's.
template <size_t N>
std::vector<uint32_t> SeedsToWalk(const uint32_t (&ci)[N]) {
  std::vector<uint32_t> seeds;
  if (const char* listed = std::getenv("JVO_WALK_SEEDS")) {
    uint64_t n = 0;
    bool in = false;
    for (const char* p = listed;; ++p) {
      if (*p >= '0' && *p <= '9') {
        n = std::min<uint64_t>(n * 10 + uint64_t(*p - '0'), UINT32_MAX);
        in = true;
      } else {
        if (in) seeds.push_back(uint32_t(n));
        n = 0;
        in = false;
        if (*p == 0) break;
      }
    }
  }
  if (seeds.empty()) seeds.assign(ci, ci + N);
  return seeds;
}

// The seeds of CI: each a batch and a plan, through every way. 987 and
// 1597 lost what followed a passed-over result on a connection of the
// command's own, let go once the answer had arrived though not yet read:
// a conversion error after a closed 1,000-row result, and a last result
// with the procedure's output and return value.
TEST(ResultWalkPeer, SeededBatchesWalkAsPythonTdsReadsThem) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  static constexpr uint32_t kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181};
  std::vector<TWalkCase> cases;
  for (uint32_t seed : SeedsToWalk(kSeeds))
    for (TWay way : {wBatch, wParams, wPrepared, wProcedure})
      cases.push_back({MakeBatch(seed), MakePlan(seed + uint32_t(way)), way, "", seed});
  WalkAll(std::move(cases), true);
}

// UpdateTw: a count of two rows, with a marker in the parameterised forms.
TStatement UpdateTw() {
  return {"UPDATE tw SET f = f WHERE id < 2 + ?", "UPDATE tw SET f = f WHERE id < 2 + %s", 1};
}

// WalkFixed: each batch through every way out (ExecuteImmediate too), read
// by the plans in turn, in every setting.
void WalkFixed(const std::vector<std::vector<TStatement>>& batches, const std::vector<TPlan>& plans) {
  std::vector<TWalkCase> cases;
  for (size_t i = 0; i < batches.size(); ++i)
    for (TWay way : {wBatch, wParams, wPrepared, wProcedure, wImmediate})
      cases.push_back({batches[i], plans[(i + size_t(way)) % plans.size()], way, "", uint32_t(i)});
  WalkAll(std::move(cases), true);
}

// NOCOUNT switched inside the batch, and batches that end with a count: a
// statement's count after a result set read under NOCOUNT ON is a result of
// its own on every way out (in the parameterised and prepared ways the
// result set was kept open across the count-less statements and took the
// count in), and a last count ends the walk as python3-tds reads it.
TEST(ResultWalkPeer, CountsAfterNoCountIsSwitchedOffAreResultsOfTheirOwn) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const TStatement update = UpdateTw();
  WalkFixed({
      {Plain("SET NOCOUNT ON"), Sel(1), Plain("SET NOCOUNT OFF"), update, Sel(2)},
      {Plain("SET NOCOUNT ON"), Sel(26), Plain("SET NOCOUNT OFF"), update},
      {Plain("SET NOCOUNT ON"), Sel(0), Plain("PRINT 'note'"), Plain("SET NOCOUNT OFF"), update,
       Plain("INSERT INTO tl VALUES (1)"), Sel(1)},
      {Plain("SET NOCOUNT ON"), Sel(25), Plain("SET NOCOUNT OFF"), Plain("RAISERROR('failed here', 16, 1)"), update},
  }, {{{-1}, -1}, {{0}, -1}, {{1001}, -1}});
}

// Nested EXEC (procedures three deep, each with a result and a message of
// its own), texts that begin with EXEC, and informational messages around
// results and failures, every way out and through ExecuteImmediate.
TEST(ResultWalkPeer, NestedCallsAndTextsBeginningWithExecWalkAsPythonTdsReadsThem) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const TStatement update = UpdateTw();
  WalkFixed({
      {Plain("EXEC pn1"), Sel(2)},
      {Sel(1), Plain("EXEC pn1"), update},
      {Plain("PRINT 'first'"), Sel(26), Plain("RAISERROR('low', 10, 1)"), Plain("INSERT INTO tk VALUES (1)"),
       Plain("PRINT 'after the failure'"), Sel(1)},
      {Plain("SET NOCOUNT ON"), Plain("EXEC pn1"), Plain("RAISERROR('failed here', 16, 1)"), Sel(1)},
  }, {{{-1}, -1}, {{0, -1}, -1}, {{1001, 1}, -1}});
}

}  // namespace
}  // namespace jvo::test::result_walk
