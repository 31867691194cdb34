// Every way a statement goes out, walked result by result against
// python3-tds reading the same batch on the same server. Batches are made
// from a seed (result sets of 0 to 1,000 rows of three column types, counts,
// PRINT, RAISERROR of severity 10 and 16, key violations, a conversion
// error, result sets whose statement fails before their first row or part
// way, NOCOUNT on and off) and sent as a plain batch, with parameters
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
// JVO_WALK_SEEDS="7 11 ..." walks those seeds in place of CI's (in both
// seeded tests).
//
// Walks of the session's state: batches that also begin, commit and roll
// back transactions (to savepoints too), fail under SET XACT_ABORT ON and
// USE another database, inside a transaction the host began (then
// committed or rolled back) or none (then one the host begins after the
// walk), read by plans that also close the command part way or execute it
// again. After each walk the session's state (@@TRANCOUNT and DB_NAME(),
// before and after the host's Commit, Rollback or BeginTransaction), what
// those calls give, and the rows the table holds must be what python3-tds
// finds when it sends the same requests (see kOracle).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog_texts.h"
#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/wait.h"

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
// SelLong: Sel(n) with a fourth column nobody reads, a 16,000-byte
// nvarchar(max) value a row: the statements after it come packets later.
TStatement SelLong(int n) {
  const std::string head = "SELECT id, s, f, CAST(N'" + std::string(8000, 'x') +
                           "' AS nvarchar(max)) AS pad FROM tw WHERE id < " + std::to_string(n);
  return {head + " + ? ORDER BY id", head + " + %s ORDER BY id", 1};
}
// FailsInRows: a result set of tw's shape whose statement fails (an
// arithmetic overflow in its id column) after r rows: before its first row
// (0) or part way. The server describes it before the error.
TStatement FailsInRows(int r) {
  const std::string head = "SELECT CAST(2147483647 AS int) + (id + 1 - " + std::to_string(r) +
                           ") AS id, s, f FROM tw WHERE id < " + std::to_string(r + 1);
  return {head + " + ? ORDER BY id", head + " + %s ORDER BY id", 1};
}

// The statements a batch is made of: the result sets, counts (each the same
// at every run), messages that are no results (PRINT, severity 10), and
// failures (severity 16, a duplicate key, a conversion error, which ends
// the batch, and an overflow in a result set's rows: the result set, then
// the failure). NOCOUNT is set on at the start of some batches.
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
    case 9: return size % 4 == 0 ? FailsInRows(kSizes[(size / 7) % 5]) : Sel(kSizes[(size / 7) % 7]);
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
  for (uint32_t i = 0; i < n; ++i) {
    // Drawn in sequence: the order of a call's arguments is the compiler's,
    // and a seed must make the same batch in every build.
    const uint32_t pick = draw(1000), size = draw(1000);
    batch.push_back(MakeStatement(pick, size));
  }
  // One result set at least, so that every way has a marker to bind.
  batch.push_back(Sel(int(draw(3))));
  return batch;
}

// The fixed cases: a result set of 0, 1, 25, 26 or 1,000 rows, then a
// failure (the last one after its result set's description), then a later
// result, with and without NOCOUNT.
std::vector<std::vector<TStatement>> FixedBatches() {
  std::vector<std::vector<TStatement>> out;
  for (int rows : {0, 1, 25, 26, 1000})
    for (const char* failure :
         {"INSERT INTO tk VALUES (1)", "RAISERROR('failed here', 16, 1)", "SELECT CAST('x' AS int) AS c",
          "SELECT CAST(2147483647 AS int) + 1 AS c"})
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

// ---- batches that move the session ----

// The statements of a batch that begins, ends and saves transactions, fails
// under XACT_ABORT and changes database, with the cost of each in bytes of
// the answer (a generous guess). TxCost: a statement's cost.
TStatement TxProbe() {
  // The session's state as a result set of the walk's own shape (id, s, f).
  return Plain("SELECT @@TRANCOUNT AS id, DB_NAME() AS s, CAST(0.5 AS float) AS f");
}
int TxCost(const TStatement& t) {
  if (t.Host.rfind("SELECT id,", 0) == 0) {
    const int rows = std::atoi(t.Host.c_str() + t.Host.find('<') + 1);
    return 110 + 34 * rows;
  }
  if (t.Host.find("RAISERROR('failed") != std::string::npos || t.Host.find("tk VALUES") != std::string::npos ||
      t.Host.find("CAST('x'") != std::string::npos)
    return 450;
  return 260;  // a count, a message, an ENVCHANGE, or the error of a misplaced COMMIT, ROLLBACK or SAVE
}
TStatement MakeTxStatement(uint32_t pick, uint32_t size, uint32_t k) {
  static const int kSizes[] = {0, 1, 2, 13};
  switch (pick % 16) {
    case 0: case 1: return Sel(kSizes[size % 4]);
    case 2: case 3: return Plain("INSERT INTO tx VALUES (" + std::to_string(k) + ")");
    case 4: return TxProbe();
    case 5: case 6: return Plain("BEGIN TRANSACTION");
    case 7: return Plain("COMMIT TRANSACTION");
    case 8: return Plain("ROLLBACK TRANSACTION");
    case 9: return Plain("SAVE TRANSACTION s1");
    case 10: return Plain("ROLLBACK TRANSACTION s1");
    case 11: return Plain("SET XACT_ABORT ON");
    case 12: return Plain(size % 2 == 0 ? "USE testdb" : "USE master");
    case 13: return Plain(size % 3 == 0 ? "RAISERROR('failed here', 16, 1)"
                          : size % 3 == 1 ? "INSERT INTO tk VALUES (1)" : "SELECT CAST('x' AS int) AS c");
    case 14: return {"UPDATE tw SET f = f WHERE id < 2 + ?", "UPDATE tw SET f = f WHERE id < 2 + %s", 1};
    default: return Plain(size % 2 == 0 ? "PRINT 'note'" : "RAISERROR('low', 10, 1)");
  }
}

// MakeTxBatch: statements while their answer fits the first packet (4,096
// bytes), then a result set of 1, 2, 100 or 1,000 rows. A command closed
// part way cancels the answer when its rows are still coming: the server
// has then run every statement before the last (their answer was in the
// first packet, which came before the close), and the cancel can only drop
// rows of the last result, which changes nothing the walk compares.
std::vector<TStatement> MakeTxBatch(uint32_t seed) {
  TDraw draw(seed ^ 0x51ED270Bu);
  std::vector<TStatement> batch;
  int bytes = 0;
  const uint32_t n = 3 + draw(8);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t pick = draw(1000), size = draw(1000);
    TStatement t = MakeTxStatement(pick, size, i + 1);
    if (bytes + TxCost(t) > 3000) break;
    bytes += TxCost(t);
    batch.push_back(std::move(t));
  }
  static const int kLast[] = {1, 2, 100, 1000};
  batch.push_back(Sel(kLast[draw(4)]));
  return batch;
}

// MakeLongTxBatch: MakeTxBatch's statements without the first packet's
// bound, a result set of 100 or 1,000 rows, or of two rows each with a
// 16,000-byte value, second or third among them, so
// that the statements after it (transactions begun and ended, USE,
// XACT_ABORT) travel in a rest still arriving when the host reads or
// closes the first result; then a last result set as there. Walked by
// plans that keep the command (never one that closes it part way, whose
// cancel may come before or after the server ran them).
std::vector<TStatement> MakeLongTxBatch(uint32_t seed) {
  TDraw draw(seed ^ 0x2545F491u);
  std::vector<TStatement> batch;
  const uint32_t n = 3 + draw(6);
  const uint32_t at = 1 + draw(2);
  const uint32_t first = draw(3);
  for (uint32_t i = 0; i < n; ++i) {
    if (i == at) batch.push_back(first == 2 ? SelLong(2) : Sel(first == 0 ? 100 : 1000));
    const uint32_t pick = draw(1000), size = draw(1000);
    batch.push_back(MakeTxStatement(pick, size, i + 1));
  }
  static const int kLast[] = {1, 2, 100, 1000};
  batch.push_back(Sel(kLast[draw(4)]));
  return batch;
}

// ---- batches whose rest pauses ----

// MakePausedStatement: MakeTxStatement's statements, and SET LANGUAGE;
// none that ends the batch (XACT_ABORT, a conversion error) when Early (it
// is answered before the pause: the answer stays long enough to pause).
TStatement MakePausedStatement(uint32_t pick, uint32_t size, uint32_t k, bool early) {
  if (pick % 6 == 0) return Plain(size % 2 == 0 ? "SET LANGUAGE Deutsch" : "SET LANGUAGE us_english");
  TStatement t = MakeTxStatement(pick / 6, size, k);
  if (early && (t.Host == "SET XACT_ABORT ON" || t.Host.find("CAST('x'") != std::string::npos))
    return Plain("PRINT 'note'");
  return t;
}

// MakePausedBatch: a first result set of 1, 2 or 13 rows (the one the plan
// reads; its text begins with the word the server's pause matches,
// "stall"), statements whose answer still comes in the first packet, a
// result set of two 16,000-byte values inside which the answer pauses
// (after 8,192 bytes, two packets of python3-tds's size), statements that
// come after the pause (transactions begun and ended, USE, SET LANGUAGE,
// XACT_ABORT), and a last result set.
std::vector<TStatement> MakePausedBatch(uint32_t seed) {
  TDraw draw(seed ^ 0x3C6EF372u);
  static const int kFirst[] = {1, 2, 13};
  std::vector<TStatement> batch = {Sel(kFirst[draw(3)])};
  batch[0].Host = "/*stall*/ " + batch[0].Host;
  batch[0].Peer = "/*stall*/ " + batch[0].Peer;
  int bytes = 0;
  const uint32_t early = 1 + draw(5);
  for (uint32_t i = 0; i < early; ++i) {
    const uint32_t pick = draw(1000), size = draw(1000);
    TStatement t = MakePausedStatement(pick, size, i + 1, true);
    if (bytes + TxCost(t) > 2500) break;
    bytes += TxCost(t);
    batch.push_back(std::move(t));
  }
  batch.push_back(SelLong(2));
  const uint32_t late = 1 + draw(5);
  for (uint32_t i = 0; i < late; ++i) {
    const uint32_t pick = draw(1000), size = draw(1000);
    batch.push_back(MakePausedStatement(pick, size, i + 11, false));
  }
  static const int kLast[] = {1, 2, 100};
  batch.push_back(Sel(kLast[draw(3)]));
  return batch;
}

// TTx: the host's transaction around a walk. txOff: none and no state
// compared (the walks above); txNone: none; txCommit, txRollback: begun
// before the walk, committed or rolled back after it; txBegin: none during
// the walk, one begun (and committed) after it.
enum TTx { txOff, txNone, txCommit, txRollback, txBegin };
const char* const kTxNames[] = {"off", "none", "commit", "rollback", "begin"};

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
// closed when that many results were reached (-1: never); with Again it is
// first executed again (the session's state probe) and then closed.
// Keep: at StopAt the command is kept (its reader as the plan left it,
// open or closed, or its Execute failed) while the session's tail runs
// beside it on other commands and the host's transaction calls, and closed
// after the tail; with Meta the tail's first request is a metadata
// command's. Pause (with Keep): the rest of the answer pauses (the server
// stalls it) when the tail begins, and a statement is tried beside it
// first (PausedTry), then the session's language is read; after the tail
// the command reads that rest to its end.
struct TPlan {
  std::vector<int> Reads;
  int StopAt = -1;
  bool Again = false;
  bool Keep = false;
  bool Meta = false;
  bool Pause = false;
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
// MakeTxPlan: a plan that stops early more often (half of them), and then
// at times executes the command again (with the probe's text: not a
// procedure call's command, whose text is the procedure's name).
TPlan MakeTxPlan(uint32_t seed, TWay way) {
  TPlan p = MakePlan(seed);
  TDraw draw(seed ^ 0x7F4A7C15u);
  if (draw(2) == 0) p.StopAt = int(draw(4));
  p.Again = p.StopAt >= 0 && draw(2) == 0 && way != wProcedure;
  return p;
}
std::string PlanText(const TPlan& p) {
  std::string s;
  for (int r : p.Reads) s += (s.empty() ? "" : ",") + std::to_string(r);
  return s + "/" + std::to_string(p.StopAt) + (p.Again  ? "/again"
                                                 : p.Keep ? (p.Pause ? "/keeppause" : p.Meta ? "/keepmeta" : "/keep")
                                                          : "");
}

// ---- python3-tds ----

// Input: the port, the metadata command's catalogue query (CR, LF, tab and
// backslash escaped), then per walk "way \t plan \t proc name \t sql \t
// markers \t transaction". Output: one walk per line, rendered as the host
// renders it.
//
// The host's transaction calls and python3-tds's requests correspond one to
// one: BeginTransaction (read committed) is a transaction manager begin
// (session.begin_tran(2)), Commit a commit without a new transaction
// (session.commit(cont=False)), Rollback a rollback likewise; the server
// sees the same sequence. Where the driver sends nothing by its documented
// rules, neither does the oracle, which writes the rule's outcome instead:
// once the server ended the host's transaction (the first commit or
// rollback ENVCHANGE after the host's begin), every statement is refused
// naming how it ended until the host's Commit (0 when a COMMIT statement
// committed it, else a failure that says its work was not committed) or
// Rollback (0, or a failure that says nothing was rolled back after a
// COMMIT statement); a Commit after which the server still keeps the
// transaction (a BEGIN TRANSACTION of the batch nested in it) fails saying
// so, and the host then rolls it back; a BeginTransaction while a
// transaction begun in SQL is open is refused and sends nothing. A command
// closed part way reads the rest of its answer: the oracle reads it too.
// A statement tried while the rest of a kept answer pauses (a Pause plan)
// is python3-tds's next request under a time-out of 1 s: it reads that
// rest first (cancel_if_pending), and when the rest has not come within
// the time-out the statement fails and is sent nowhere; the rest is read
// to its end, and the statement tried again runs (or the rule above
// refuses it). The time-out is a deadline on that read: python3-tds's own
// socket time-out, met inside a token the pause cut, would leave the token
// half read. The prepared way is a parameterised request for python3-tds
// too (sp_executesql), as the host's is (sp_prepexec, sp_execute).
constexpr const char* kOracle = R"PY(
import sys, threading, pytds, pytds.tds, pytds.tds_base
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
# The transaction ENVCHANGEs read (8 begin, 9 commit, 10 rollback), in order:
# the type is the first byte the handler reads after the length.
envs = []
_env_chg = pytds.tds._token_map[pytds.tds_base.TDS_ENVCHANGE_TOKEN]
def env_chg(self):
    r = self._reader
    seen = []
    def first_byte(get_byte=r.get_byte):
        b = get_byte()
        if not seen:
            seen.append(b)
        return b
    r.get_byte = first_byte
    try:
        return _env_chg(self)
    finally:
        del r.get_byte
        if seen and seen[0] in (8, 9, 10):
            envs.append(seen[0])
pytds.tds._token_map[pytds.tds_base.TDS_ENVCHANGE_TOKEN] = env_chg
port = int(sys.stdin.readline())
meta_query = sys.stdin.readline().rstrip('\n').encode('ascii').decode('unicode_escape')
conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
aux = conn.cursor()
TX_RESET = 'SET NOCOUNT OFF; SET XACT_ABORT OFF; USE master; SET LANGUAGE us_english; DELETE FROM tl; DELETE FROM tx'
TRY = 'INSERT INTO tx SELECT 900 WHERE NOT EXISTS (SELECT * FROM tx WHERE v = 900)'
def host_ended(tx):
    # How the server ended the host's transaction: None while it runs.
    if tx not in ('commit', 'rollback'):
        return None
    return next((e for e in envs if e in (9, 10)), None)
def probe(c, tx, query='SELECT @@TRANCOUNT AS n, DB_NAME() AS d'):
    end = host_ended(tx)
    if end is not None:
        return 'refused ' + ('committed' if end == 9 else 'not committed')
    c.execute(query)
    return ';'.join('%d,%s' % tuple(row) for row in c.fetchall())
def table_rows():
    aux.execute('SELECT v FROM tx ORDER BY v')
    return ','.join(str(row[0]) for row in aux.fetchall())
def metadata(c, tx):
    # The tables the metadata command's catalogue query lists, or what
    # refused it.
    end = host_ended(tx)
    if end is not None:
        return 'refused ' + ('committed' if end == 9 else 'not committed')
    try:
        c.execute(meta_query)
        return ','.join(row[3] for row in c.fetchall())
    except pytds.Error as e:
        return 'Msg %d' % e.number
def paused_try(tx):
    reader = threading.Thread(target=cur._session.cancel_if_pending)
    reader.start()
    reader.join(1)
    said = 'timeout, ' if reader.is_alive() else ''
    reader.join()
    end = host_ended(tx)
    if end is not None:
        return said + 'refused ' + ('committed' if end == 9 else 'not committed')
    aux.execute(TRY)
    return said + 'ran'
def session_tail(out, tx, meta):
    s = cur._session
    end = host_ended(tx)
    if meta:
        out.append('meta ' + metadata(aux, tx))
    out.append('state ' + probe(aux, tx))
    try:
        if tx == 'commit' and end is not None:
            out.append('commit 0' if end == 9 else 'commit failed: not committed')
        elif tx == 'commit':
            s.commit(cont=False)
            if conn._conn.tds72_transaction:
                out.append('commit failed: still open')
                s.rollback(cont=False)
                out.append('rollback 0')
            else:
                out.append('commit 0')
        elif tx == 'rollback' and end is not None:
            out.append('rollback 0' if end == 10 else 'rollback failed: nothing rolled back')
        elif tx == 'rollback':
            s.rollback(cont=False)
            out.append('rollback 0')
        elif tx == 'begin' and conn._conn.tds72_transaction:
            out.append('begin failed: sql transaction open')
        elif tx == 'begin':
            s.begin_tran(isolation_level=2)
            out.append('begin 0')
            s.commit(cont=False)
            out.append('commit 0')
    except pytds.Error as e:
        out.append('Msg %d,%s' % (e.number, e.text))
    out.append('state ' + probe(aux, 'none'))
    out.append('rows ' + table_rows())
    aux.execute('IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION')
    out.append('kept ' + table_rows())
for line in sys.stdin:
    way, plan_text, proc, sql, markers, tx = line.rstrip('\n').split('\t')
    reads_text, stop = plan_text.split('/')[:2]
    again = plan_text.endswith('/again')
    meta = plan_text.endswith('/keepmeta')
    pause = plan_text.endswith('/keeppause')
    reads = [int(x) for x in reads_text.split(',')]
    stop = int(stop)
    if tx == 'off':
        aux.execute('SET NOCOUNT OFF; DELETE FROM tl')
    else:
        aux.execute(TX_RESET)
        if tx in ('commit', 'rollback'):
            cur._session.begin_tran(isolation_level=2)
    del envs[:]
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
        rows, error = [], None
        try:
            while n < 0 or len(rows) < n:
                row = cur.fetchone()
                if row is None:
                    break
                rows.append(row)
        except pytds.Error as e:
            # The statement failed after these rows: the fetch past them
            # (the host's Next) raises it.
            error = e
        values = ';'.join('%d,%s,%r' % (i, 'NULL' if s is None else s, f) for (i, s, f, *_) in rows)
        out.append(('closed ' if closed else '') + 'rows %d:%s' % (len(rows), values))
        state['results'] += 1
        mark()
        collect()
        if error is not None:
            failed(error, '(at Next) ')
    def failed(e, where=''):
        if getattr(e, 'number', None) is None:
            # The error bit of the DONEPROC or DONE that ends a call or batch an error ended: python3-tds
            # raises it once more without a message of its own (that one was taken); no new failure.
            return
        out.append(where + 'Msg %d,%d,%d,%d,%s,%s' % (e.number, e.severity, e.state, e.line, e.procname, e.text))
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
        elif way == 'prepared':
            # The host's prepared text runs as a parameterised request (sp_prepexec, sp_execute), whose USE
            # ends with it: python3-tds sends it as sp_executesql, with a parameter the text leaves unused.
            cur.execute(sql.replace('%', '%%') + ' /*%s*/', (0,))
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
        if tx == 'off':
            aux.execute('SELECT COUNT(*) FROM tl')
            out.append('ran %d' % aux.fetchone()[0])
        out.append('info ' + '/'.join(infos))
    elif tx == 'off':
        # The next request cancels what is left of this one.
        out.append('stop')
    else:
        # The driver reads the rest of the answer (a cancel can drop only
        # rows of the last result set): so does the oracle.
        if pause:
            out.append('try ' + paused_try(tx))
        while True:
            try:
                if not cur.nextset():
                    break
            except pytds.Error:
                pass
        del cur._session.messages[:]
        if again:
            out.append('again ' + probe(cur, tx))
        if pause:
            out.append('lang ' + probe(aux, tx, 'SELECT 0 AS n, @@LANGUAGE AS d'))
        out.append('stop')
    if tx != 'off':
        session_tail(out, tx, meta)
    print(' | '.join(out))
)PY";

struct TWalkCase {
  std::vector<TStatement> Batch;
  TPlan Plan;
  TWay Way;
  std::string Procedure;
  uint32_t Seed;
  TTx Tx = txOff;
  // Renew (a walk outside a transaction that reads every result): the
  // command, walked once, is executed and walked again on a new session
  // (TRenew); python3-tds walks the batch twice.
  int Renew = 0;
};

std::string OracleLine(const TWalkCase& w) {
  return std::string(kWayNames[w.Way]) + "\t" + PlanText(w.Plan) + "\t" + w.Procedure + "\t" +
         PeerText(w.Batch, w.Way) + "\t" + std::to_string(Markers(w.Batch)) + "\t" + kTxNames[w.Tx] + "\n";
}

// The metadata command of a tail, and the catalogue query the server
// receives for it.
constexpr const char16_t* kMetaCommand = u"GetTables tx";
std::string MetaQuery() {
  return catalog::Fill(catalog::Text("tables_query"), {"WHERE name LIKE N'tx' AND(type = 'U')"});
}

std::vector<std::string> PytdsWalks(int port, const std::vector<TWalkCase>& cases) {
  std::string input = std::to_string(port) + "\n";
  for (char c : MetaQuery())
    input += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t")
             : c == '\\' ? std::string("\\\\") : std::string(1, c);
  input += "\n";
  for (const TWalkCase& w : cases) input += OracleLine(w);
  int status = -1;
  const std::string out = RunPythonScript(kOracle, input, &status);
  EXPECT_EQ(status, 0) << out;
  return SplitLines(out);
}

// ---- the host ----

// A procedure holds no USE (the server refuses one with 154): the
// procedure way runs the batch without its USE statements.
std::string ProcedureText(const std::string& name, std::vector<TStatement> batch) {
  batch.erase(std::remove_if(batch.begin(), batch.end(),
                             [](const TStatement& t) { return t.Host.rfind("USE ", 0) == 0; }),
              batch.end());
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

// ---- the session's state ----

// TxSays: what a refusal or a failed Commit, Rollback or BeginTransaction
// says, in the oracle's words (a text no rule names is shown whole).
std::string TxSays(const std::string& m) {
  static const std::pair<const char*, const char*> kSays[] = {
      {"nothing was rolled back", "nothing rolled back"},
      {"its work was not committed", "not committed"},
      {"committed on the server by a COMMIT statement", "committed"},
      {"the server's transaction is still open", "still open"},
      {"A transaction begun in SQL (BEGIN TRANSACTION) is open", "sql transaction open"},
  };
  for (const auto& [text, says] : kSays)
    if (m.find(text) != std::string::npos)
      return (m.find("before anything else runs") != std::string::npos ? "refused " : "") + std::string(says);
  return "other: " + m;
}

// Query: sql through command c (a new one when null; closed at the end):
// each row's int first column, with the text second one when Pair, or
// what refused it.
std::string Query(TDriverSession& s, DBXCommand c, const char16_t* sql, bool pair) {
  if (c == nullptr) c = s.NewCommand();
  DBXReader r = nullptr;
  std::string out;
  if (s.H.DBXCommand_ExecuteImmediate(c, sql, &r) != 0) {
    out = TxSays(ErrorMessage(c));
  } else if (r != nullptr) {
    while (s.H.DBXReader_Next(r) == 0) {
      int32_t v = -1, isNull = -1;
      char16_t text[64] = {};
      EXPECT_EQ(s.H.DBXRow_GetInt32(r, 0, &v, &isNull), 0) << ErrorMessage(r);
      out += (out.empty() ? "" : pair ? ";" : ",") + std::to_string(v);
      if (pair) {
        EXPECT_EQ(s.H.DBXRow_GetWideString(r, 1, text, &isNull), 0) << ErrorMessage(r);
        out += "," + Utf8Of(text);
      }
    }
  }
  EXPECT_EQ(s.H.DBXBase_Close(c), 0);
  return out;
}
std::string State(TDriverSession& s, DBXCommand c = nullptr) {
  return Query(s, c, u"SELECT @@TRANCOUNT AS n, DB_NAME() AS d", true);
}
std::string TableRows(TDriverSession& s) { return Query(s, nullptr, u"SELECT v FROM tx ORDER BY v", false); }

// MetaTables: the TABLE_NAME column of a metadata command's GetTables, or
// what refused it (the server's error number, else the refusal's words).
std::string MetaTables(TDriverSession& s) {
  DBXCommand m = s.NewCommand(u"Dbx.MetaData");
  DBXReader r = nullptr;
  std::string out;
  if (s.H.DBXCommand_ExecuteImmediate(m, kMetaCommand, &r) != 0) {
    int32_t number = -7, level = -7, state = -7, line = -7, length = -7;
    char16_t procedure[130] = {}, text[1024] = {};
    out = s.H.DBXBase_GetServerMessage(m, 0, &number, &level, &state, &line, procedure, 130, text, 1024, &length) == 0
              ? "Msg " + std::to_string(number)
              : TxSays(ErrorMessage(m));
  } else if (r != nullptr) {
    for (bool first = true; s.H.DBXReader_Next(r) == 0; first = false) {
      int32_t isNull = -1;
      char16_t name[130] = {};
      EXPECT_EQ(s.H.DBXRow_GetWideString(r, 3, name, &isNull), 0) << ErrorMessage(r);
      out += (first ? "" : ",") + Utf8Of(name);
    }
  }
  EXPECT_EQ(s.H.DBXBase_Close(m), 0);
  return out;
}

// Each walk of the session's state starts outside any transaction in
// master and us_english, without NOCOUNT and XACT_ABORT, and with empty
// tables.
constexpr const char16_t* kTxReset =
    u"SET NOCOUNT OFF; SET XACT_ABORT OFF; USE master; SET LANGUAGE us_english; DELETE FROM tl; DELETE FROM tx";

// SessionTail: after the walk (its command closed), the session's state;
// the host's Commit or Rollback of the transaction t it began, or its
// BeginTransaction; the state again and the table's rows; then whatever
// transaction the batch left open is rolled back in SQL and the rows kept
// are read.
std::string SessionTail(TDriverSession& s, const TWalkCase& w, DBXTransaction t) {
  TDriverHost& h = s.H;
  std::string out = w.Plan.Meta ? "meta " + MetaTables(s) + " | " : std::string();
  out += "state " + State(s);
  auto call = [&](const char* name, DBXStatus st) {
    out += std::string(" | ") + name +
           (st == 0                ? std::string(" 0")
            : st == DBX_FAILURE    ? " failed: " + TxSays(ErrorMessage(s.Connection))
                                   : " " + std::to_string(st) + ": " + ErrorMessage(s.Connection));
    return st;
  };
  switch (w.Tx) {
    case txCommit:
      if (call("commit", h.DBXConnection_Commit(s.Connection, t)) != 0) {
        // The handle stays the host's after a failure; a Commit that left
        // the server's transaction open is followed by the host's Rollback,
        // any other failure's handle is freed by a Rollback that sends
        // nothing.
        if (out.size() > 10 && out.compare(out.size() - 10, 10, "still open") == 0) {
          call("rollback", h.DBXConnection_Rollback(s.Connection, t));
        } else {
          EXPECT_EQ(h.DBXConnection_Rollback(s.Connection, t), 0) << ErrorMessage(s.Connection);
        }
      }
      break;
    case txRollback:
      if (call("rollback", h.DBXConnection_Rollback(s.Connection, t)) != 0) {
        EXPECT_EQ(h.DBXConnection_Rollback(s.Connection, t), 0) << ErrorMessage(s.Connection);
      }
      break;
    case txBegin: {
      DBXTransaction another = nullptr;
      if (call("begin", h.DBXConnection_BeginTransaction(s.Connection, &another, xilREADCOMMITTED)) == 0) {
        call("commit", h.DBXConnection_Commit(s.Connection, another));
      } else {
        EXPECT_EQ(h.DBXConnection_Rollback(s.Connection, another), 0) << ErrorMessage(s.Connection);
      }
      break;
    }
    default: break;
  }
  // (one call a statement: the order of the requests is the oracle's)
  out += " | state " + State(s);
  out += " | rows " + TableRows(s);
  EXPECT_EQ(s.Run(u"IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"), 0);
  return out + " | kept " + TableRows(s);
}

// The statement PausedTry tries: once it has run, another run changes
// nothing (a try whose wait ended as the rest came may be sent, run and
// cancelled as its own answer meets what is left of its limit).
constexpr const char* kPausedTry = "INSERT INTO tx SELECT 900 WHERE NOT EXISTS (SELECT * FROM tx WHERE v = 900)";

// gTries: the tag of each statement PausedTry tried, and how often the
// server's request log must hold it (0: it timed out waiting, unsent; 1:
// it ran; -1: its own answer timed out, so either).
std::vector<std::pair<std::string, int>> gTries;

// PausedTry: kPausedTry tried while the rest of a kept answer pauses,
// again while it fails with the time-out (each try tagged), until it runs
// or is refused: "timeout, " when it timed out first, then "ran" or the
// refusal in the oracle's words.
std::string PausedTry(TDriverSession& s) {
  std::string timedOut;
  for (int attempt = 0; attempt < 60; ++attempt) {
    const std::string tag = "/*try " + std::to_string(gTries.size()) + "*/";
    const std::string told = RunOnNewCommand(s, Utf16(tag + " " + kPausedTry));
    if (told.rfind("fail: Query timeout expired", 0) != 0) {
      gTries.push_back({tag, told == "ok" ? 1 : 0});
      return timedOut + (told == "ok" ? "ran" : told.rfind("fail: ", 0) == 0 ? TxSays(told.substr(6)) : told);
    }
    // Sent nowhere, and said so (the words of a statement's wait, or of a
    // request's under MARS); or sent once the rest had come, its own
    // answer then later than its limit.
    const bool unsent = told.find(" waiting for the rest of another command's answer on the connection; the ") !=
                            std::string::npos &&
                        told.find(" was not sent (that answer stays with its command)") != std::string::npos;
    EXPECT_TRUE(unsent || told == "fail: Query timeout expired after 1 second; the command was canceled") << told;
    gTries.push_back({tag, unsent ? 0 : -1});
    timedOut = "timeout, ";
  }
  return timedOut + "(never ran)";
}

// RestOf: a kept command's results after the one its walk stopped at, read
// to their end: "end", or the step that failed otherwise than with a
// server's message.
std::string RestOf(TDriverHost& h, DBXCommand c) {
  for (int step = 0; step < 200; ++step) {
    DBXReader r = nullptr;
    const DBXStatus st = h.DBXCommand_GetNextReader(c, &r);
    if (st == DBX_NO_MORE_RESULTS) return "end";
    if (st == DBX_FAILURE && ServerFailure(h, c).rfind("Msg ", 0) == 0) continue;
    if (st != 0) return "status " + std::to_string(st) + ": " + ErrorMessage(c);
    if (r == nullptr) continue;
    DBXStatus next;
    while ((next = h.DBXReader_Next(r)) == 0) {
    }
    if (next != DBX_END_OF_DATA && !(next == DBX_FAILURE && ServerFailure(h, r).rfind("Msg ", 0) == 0))
      return "next " + std::to_string(next) + ": " + ErrorMessage(r);
  }
  return "(no end)";
}

// Walk: the case on a new command of S. With Kept (a walk outside a
// transaction whose plan reads every result), the command stays open at the
// end and is left in *Kept; a command already there is executed again
// (prepared as it was) instead of a new one. A walk outside a transaction
// whose plan keeps the command (Keep) leaves it at StopAt as the plan left
// it, in *Kept, and the reader it left open (or null) in *Open.
std::string Walk(TDriverSession& s, const TWalkCase& w, DBXCommand* kept = nullptr, DBXReader* open = nullptr) {
  TDriverHost& h = s.H;
  const bool tx = w.Tx != txOff;
  // Each walk starts with NOCOUNT off: a batch's SET NOCOUNT ON stays with
  // its session, and a walk on a connection of its own starts without it.
  EXPECT_EQ(s.Run(tx ? kTxReset : u"SET NOCOUNT OFF; DELETE FROM tl"), 0);
  TakeTraced(s.Connection);
  DBXTransaction t = nullptr;
  if (w.Tx == txCommit || w.Tx == txRollback) {
    EXPECT_EQ(h.DBXConnection_BeginTransaction(s.Connection, &t, xilREADCOMMITTED), 0) << ErrorMessage(s.Connection);
  }
  const bool again = kept != nullptr && *kept != nullptr;
  DBXCommand c = again ? *kept : s.NewCommand(w.Way == wProcedure ? u"Dbx.StoredProcedure" : u"Dbx.SQL");
  if (kept != nullptr) *kept = c;
  // A walk that went wrong ends the host's transaction too (through the
  // tail), so that the next walk starts outside one.
  auto leave = [&](const std::string& text) {
    h.DBXBase_Close(c);
    if (kept != nullptr) *kept = nullptr;
    return tx ? text + " | " + SessionTail(s, w, t) : text;
  };
  std::string out;
  DBXStatus status = w.Way == wImmediate || again
                         ? 0
                         : h.DBXCommand_Prepare(
                               c, Utf16(w.Way == wProcedure ? w.Procedure : HostText(w.Batch, w.Way)).c_str(), 0);
  if (w.Way == wParams)
    for (int i = 0; i < Markers(w.Batch) && status == 0; ++i) {
      if (!again) {
        EXPECT_EQ(h.DBXParameterRow_SetParameterType(c, i, nullptr, 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
      }
      status = h.DBXWritableRow_SetInt32(c, i, 0);
    }
  if (w.Way == wProcedure && !again) {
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
  DBXReader left = nullptr;  // the reader of the last result, when it is still open
  for (int step = 0; step < 200; ++step) {
    left = nullptr;
    if (status == DBX_NO_MORE_RESULTS) {
      out += "end";
      if (w.Way == wProcedure) {
        int32_t o = -7, ret = -7, oNull = -7, retNull = -7;
        EXPECT_EQ(h.DBXRow_GetInt32(c, 1, &o, &oNull), 0) << ErrorMessage(c);
        EXPECT_EQ(h.DBXRow_GetInt32(c, 2, &ret, &retNull), 0) << ErrorMessage(c);
        out += " | out " + (oNull != 0 ? std::string("None") : std::to_string(o)) + " ret " +
               (retNull != 0 ? std::string("None") : std::to_string(ret));
      }
      if (kept == nullptr) {
        EXPECT_EQ(h.DBXBase_Close(c), 0);
      }
      if (!tx) out += " | ran " + std::to_string(ScalarOf(s, u"SELECT COUNT(*) FROM tl"));
      out += " | info ";
      const std::vector<std::string> infos = TakeTraced(s.Connection);
      for (size_t i = 0; i < infos.size(); ++i) out += (i == 0 ? "" : "/") + infos[i];
      return tx ? out + " | " + SessionTail(s, w, t) : out;
    }
    if (status == DBX_FAILURE) {
      const std::string failure = ServerFailure(h, c);
      if (failure.rfind("Msg ", 0) != 0) return leave(out + failure);
      out += failure + " | ";
    } else if (status != 0) {
      return leave(out + "status " + std::to_string(status) + ": " + ErrorMessage(c));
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
      // The statement failed after the rows read: past the last one, Next
      // gives its failure.
      std::string failedAfter;
      if (next == DBX_FAILURE && (failedAfter = ServerFailure(h, r)).rfind("Msg ", 0) == 0) next = DBX_END_OF_DATA;
      if (next != 0 && next != DBX_END_OF_DATA)
        return leave(out + "next " + std::to_string(next) + ": " + ErrorMessage(r));
      if (close) {
        EXPECT_EQ(h.DBXBase_Close(r), 0);
      } else {
        left = r;
      }
      out += std::string(close ? "closed " : "") + "rows " + std::to_string(count) + ":" + values + " | ";
      if (!failedAfter.empty()) {
        out += "(at Next) " + failedAfter + " | ";
        ++results;
      }
    } else {
      int64_t rows = -7;
      EXPECT_EQ(h.DBXCommand_GetRowsAffected(c, &rows), 0);
      out += "count " + std::to_string(rows) + " | ";
    }
    ++results;
    if (w.Plan.StopAt >= 0 && results >= w.Plan.StopAt) {
      if (tx) {
        // The state probe on the command itself, or the command closed; the
        // next statements are the tail's.
        if (w.Plan.Again) {
          out += "again " + State(s, c) + " | stop | ";
          return out + SessionTail(s, w, t);
        }
        if (w.Plan.Keep) {
          // python3-tds reads the rest before its next request: the
          // session is the same as after a close.
          std::string paused;
          if (w.Plan.Pause) {
            // (one call a statement: the order of the requests is the oracle's)
            paused = "try " + PausedTry(s);
            paused += " | lang " + Query(s, nullptr, u"SELECT 0 AS n, @@LANGUAGE AS d", true) + " | ";
          }
          const std::string tail = SessionTail(s, w, t);
          // The rest stayed the command's, whole.
          if (w.Plan.Pause) {
            EXPECT_EQ(RestOf(h, c), "end");
          }
          EXPECT_EQ(h.DBXBase_Close(c), 0);
          return out + paused + "stop | " + tail;
        }
        EXPECT_EQ(h.DBXBase_Close(c), 0);
        return out + "stop | " + SessionTail(s, w, t);
      }
      if (w.Plan.Keep && kept != nullptr) {
        if (open != nullptr) *open = left;
        return out + "stop";
      }
      EXPECT_EQ(h.DBXBase_Close(c), 0);
      // The connection is in step for the next statement.
      EXPECT_EQ(ScalarOf(s, u"SELECT 7 AS s"), 7);
      return out + "stop";
    }
    r = nullptr;
    status = h.DBXCommand_GetNextReader(c, &r);
  }
  return leave(out + "(no end)");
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
  const char16_t* CommandTimeout = u"0";
};

DBXStatus Connect(TDriverSession& s, int port, const TSetting& t) {
  EXPECT_EQ(s.H.DBXConnection_SetCallbackEvent(s.Connection, s.Connection, &TraceMisc), 0);
  const DBXStatus status = s.Connect(
      port, {{u"Custom String", u"Encrypt=" + std::u16string(t.Encrypt) + u";TrustServerCertificate=True" +
                                    (t.Mars ? u";MultipleActiveResultSets=True" : u"")},
             {u"FetchAll", t.FetchAll},
             {u"Prepared", t.Prepared},
             {u"Command Timeout", t.CommandTimeout}});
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
  for (size_t i = 0; i < w.Batch.size() && w.Batch.size() > 1;) {
    // (each try on a connection of its own: one that differed may leave its
    // session in a state the next would meet)
    TDriverSession s;
    if (Connect(s, port, t) != 0) return w.Batch;
    TWalkCase less = w;
    less.Batch.erase(less.Batch.begin() + long(i));
    if (Markers(less.Batch) == 0 && less.Way == wParams) {
      ++i;
      continue;
    }
    if (less.Way == wProcedure) {
      less.Procedure = "pws" + std::to_string(made++);
      if (s.Run(Utf16(ProcedureText(less.Procedure, less.Batch)).c_str()) != 0) return w.Batch;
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

// How the connection comes to a new session between the two walks of a
// renewed case: Disconnect and Connect; Disconnect, after which the next
// statement logs in again; an error of severity 20 on another command,
// after which the Reconnect option logs in again.
enum TRenew { rnNone, rnDisconnectConnect, rnExecuteAfterDisconnect, rnReconnect };

// WalkRenewed: the case walked on one command, the session renewed, and the
// same command walked again (a prepared statement prepared again on the new
// session, never its old handle); the two walks joined by " || ".
std::string WalkRenewed(TDriverSession& s, const TWalkCase& w, int port, const TSetting& t) {
  DBXCommand kept = nullptr;
  std::string out = Walk(s, w, &kept);
  switch (w.Renew) {
    case rnDisconnectConnect:
      EXPECT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0) << ErrorMessage(s.Connection);
      EXPECT_EQ(Connect(s, port, t), 0) << ErrorMessage(s.Connection);
      break;
    case rnExecuteAfterDisconnect:
      EXPECT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0) << ErrorMessage(s.Connection);
      break;
    case rnReconnect: {
      DBXCommand f = s.NewCommand();
      DBXReader r = nullptr;
      EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(f, u"RAISERROR('ends the session', 20, 1) WITH LOG", &r), DBX_FAILURE);
      EXPECT_NE(ErrorMessage(f).find("logged in again"), std::string::npos) << ErrorMessage(f);
      s.H.DBXBase_Close(f);
      break;
    }
    default: break;
  }
  out += " || " + Walk(s, w, &kept);
  if (kept != nullptr) {
    EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
  }
  return out;
}

// MakeWalkTables: the tables and procedures the walks read, on the server
// at port, and a procedure of each case of the procedure way (named Prefix
// and the case's number).
void MakeWalkTables(int port, std::vector<TWalkCase>& cases, const std::string& prefix) {
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(port), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE tw (id int NOT NULL PRIMARY KEY, s nvarchar(20), f float)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tl (a int)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tk (id int NOT NULL PRIMARY KEY)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE te (id int)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tx (v int)"), 0);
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
        cases[i].Procedure = prefix + std::to_string(i);
        ASSERT_EQ(s.Run(Utf16(ProcedureText(cases[i].Procedure, cases[i].Batch)).c_str()), 0) << i;
      }
  }
}

// WalkAll: the cases through every setting (clear and TLS, FetchAll on and
// off; the prepared way on a connection with the Prepared option; with
// held, also on connections of their own and under MARS; with mars, under
// MARS), each walk equal to python3-tds's; a difference is shown with its
// seed and the smallest batch that shows it. (A walk never waits for
// another session's lock: a shorter lock time-out keeps one that went wrong
// from holding up the rest long.)
void WalkAll(std::vector<TWalkCase> cases, bool held, bool mars = false) {
  THostServer srv({"--encryption", "off", "--mars", "--lock-timeout", "10"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_NO_FATAL_FAILURE(MakeWalkTables(srv.Port(), cases, "pw"));
  // A renewed case is walked twice by python3-tds (a new session changes
  // nothing a walk outside a transaction reads).
  std::vector<TWalkCase> asked;
  for (const TWalkCase& w : cases) {
    asked.push_back(w);
    if (w.Renew != rnNone) asked.push_back(w);
  }
  const std::vector<std::string> answers = PytdsWalks(srv.Port(), asked);
  ASSERT_EQ(answers.size(), asked.size());
  std::vector<std::string> theirs;
  for (size_t i = 0, k = 0; i < cases.size(); ++i) {
    theirs.push_back(answers[k++]);
    if (cases[i].Renew != rnNone) theirs.back() += " || " + answers[k++];
  }
  std::vector<TSetting> settings = {{u"False", u"True", u"False"},
                                   {u"False", u"False", u"False"},
                                   {u"True", u"True", u"False"},
                                   {u"True", u"False", u"False"}};
  if (held) {
    settings.push_back({u"False", u"False", u"False", true});
    settings.push_back({u"False", u"False", u"False", true, true});
  }
  if (mars) settings.push_back({u"False", u"False", u"False", false, true});
  int made = 0, failures = 0;
  for (const TSetting& t : settings) {
    SCOPED_TRACE("Encrypt=" + Utf8Of(t.Encrypt) + " FetchAll=" + Utf8Of(t.FetchAll) + (t.Held ? " held" : "") +
                 (t.Mars ? " MARS" : ""));
    std::unique_ptr<TDriverSession> plain, prepared;
    auto connect = [&] {
      plain = std::make_unique<TDriverSession>();
      prepared = std::make_unique<TDriverSession>();
      ASSERT_EQ(Connect(*plain, srv.Port(), t), 0) << ErrorMessage(plain->Connection);
      ASSERT_EQ(Connect(*prepared, srv.Port(), {t.Encrypt, t.FetchAll, u"True", t.Held, t.Mars, t.CommandTimeout}), 0)
          << ErrorMessage(prepared->Connection);
    };
    ASSERT_NO_FATAL_FAILURE(connect());
    for (size_t i = 0; i < cases.size(); ++i) {
      const TWalkCase& w = cases[i];
      if (w.Renew != rnNone && t.Held) continue;  // (renewed on connections of their own)
      const TSetting& as = w.Way == wPrepared ? TSetting{t.Encrypt, t.FetchAll, u"True", t.Held, t.Mars} : t;
      TDriverSession& on = w.Way == wPrepared ? *prepared : *plain;
      const std::string mine = w.Renew != rnNone ? WalkRenewed(on, w, srv.Port(), as) : Walk(on, w);
      if (mine == theirs[i]) continue;
      // A walk that went wrong may leave its session in a state (a
      // transaction, a busy link) the next walks would meet: they go on with
      // new connections.
      ASSERT_NO_FATAL_FAILURE(connect());
      ADD_FAILURE() << "seed " << w.Seed << " (case " << i << "), " << kWayNames[w.Way] << ", plan "
                    << PlanText(w.Plan) << "\n  batch: " << HostText(w.Batch, w.Way) << "\n  host:   " << mine
                    << "\n  python3-tds: " << theirs[i];
      // The smallest batch that shows it, for the first few.
      if (w.Renew == rnNone && ++failures <= 3) {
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
// duplicate key, RAISERROR of severity 16, a conversion error, an overflow
// in the first row of a described result set), with and without NOCOUNT,
// read whole, not at all, or closed after some rows: its rows, the failure
// as a result of its own (after the empty result set of the overflow, on
// the Next past its end when the host reads it), the statements after it
// (each ran once), the outputs and the return value, on every way out.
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

// The session's state after batches that begin, commit, roll back (to a
// savepoint too) and save transactions, fail under XACT_ABORT and USE
// another database, inside a transaction of the host's or none, read by
// plans that close past them or execute the command again: @@TRANCOUNT and
// DB_NAME(), the host's Commit, Rollback or BeginTransaction and the rows
// the table holds are what python3-tds finds (every way but the held
// connection: in a transaction a command cannot have a connection of its
// own).
TEST(ResultWalkPeer, SeededTransactionsLeaveTheSessionAsPythonTdsFindsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  static constexpr uint32_t kSeeds[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
  std::vector<TWalkCase> cases;
  for (uint32_t seed : SeedsToWalk(kSeeds)) {
    const std::vector<TStatement> batch = MakeTxBatch(seed);
    for (TWay way : {wBatch, wParams, wPrepared, wProcedure, wImmediate})
      cases.push_back({batch, MakeTxPlan(seed * 5 + uint32_t(way), way), way, "", seed,
                       TTx(txNone + (seed + uint32_t(way)) % 4)});
  }
  WalkAll(std::move(cases), false, true);
}

// Commands walked, then run again on a new session (Disconnect and
// Connect, Disconnect and the next statement's login, the Reconnect
// option's login after an error that ended the session) and walked again:
// every way, the prepared one prepared again on the new session, each walk
// python3-tds's (clear and TLS, FetchAll on and off, MARS).
TEST(ResultWalkPeer, CommandsRunAgainOnANewSessionWalkAsPythonTdsReadsThem) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  static constexpr uint32_t kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34};
  std::vector<TWalkCase> cases;
  for (uint32_t seed : SeedsToWalk(kSeeds))
    for (TWay way : {wBatch, wParams, wPrepared, wProcedure}) {
      TPlan plan = MakePlan(seed * 3 + uint32_t(way));
      plan.StopAt = -1;
      TWalkCase w{MakeBatch(seed), plan, way, "", seed};
      w.Renew = rnDisconnectConnect + int((seed + uint32_t(way)) % 3);
      cases.push_back(std::move(w));
    }
  WalkAll(std::move(cases), false, true);
}

// The cases a session most easily loses, through every way out, inside and
// outside the host's transaction, read whole, closed after the first result
// (the command executed again, too) or after the second, or kept there
// while other commands and the host's transaction calls run: a COMMIT, or a
// ROLLBACK after a failure, in a result after the one the host read; a
// failure that rolls back under XACT_ABORT (its ENVCHANGE comes after the
// failed statement's DONE); a BEGIN TRANSACTION the host never reaches; a
// savepoint rolled back; USE, then a COMMIT and a new transaction begun in
// SQL.
TEST(ResultWalkPeer, TransactionsInResultsTheHostPassesOverLeaveTheSessionAsPythonTdsFindsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const TStatement probe = TxProbe();
  auto insert = [](int v) { return Plain("INSERT INTO tx VALUES (" + std::to_string(v) + ")"); };
  const std::vector<std::vector<TStatement>> batches = {
      {Sel(1), Plain("COMMIT TRANSACTION"), Sel(2)},
      {Sel(1), insert(1), Plain("INSERT INTO tk VALUES (1)"), Plain("ROLLBACK TRANSACTION"), Sel(2)},
      {Plain("SET XACT_ABORT ON"), Sel(1), insert(1), Plain("SELECT CAST('x' AS int) AS c"), Sel(2)},
      {Sel(1), Plain("BEGIN TRANSACTION"), insert(2), Sel(1000)},
      {insert(1), Plain("SAVE TRANSACTION s1"), insert(2), Sel(1), Plain("ROLLBACK TRANSACTION s1"), probe, Sel(2)},
      {Sel(1), Plain("USE testdb"), probe, Plain("COMMIT TRANSACTION"), Plain("BEGIN TRANSACTION"), insert(3),
       Sel(100)},
  };
  // The batches the kept commands run: the same with results small enough
  // that the whole answer has arrived when the host goes on (while the
  // rest of an answer still arrives, another command runs on a connection
  // of its own, or is refused in a transaction, and BeginTransaction,
  // Commit and Rollback are refused as busy, as the header says).
  std::vector<std::vector<TStatement>> keptBatches = batches;
  keptBatches[3].back() = Sel(2);
  keptBatches[5].back() = Sel(2);
  // The last six keep the command (its reader closed after one row, left
  // open after one row, left open before the second result) while the
  // tail's statements and transaction calls run beside it, a metadata
  // command first in the last three.
  const TPlan plans[] = {{{-1}, -1},
                         {{1001}, 1},
                         {{1}, 1, true},
                         {{0}, 2},
                         {{1001}, 1, false, true},
                         {{1}, 1, false, true},
                         {{0}, 2, false, true},
                         {{1001}, 1, false, true, true},
                         {{1}, 1, false, true, true},
                         {{0}, 2, false, true, true}};
  std::vector<TWalkCase> cases;
  for (size_t i = 0; i < batches.size(); ++i)
    for (int tx = txNone; tx <= txBegin; ++tx)
      for (size_t p : {(i + size_t(tx)) % 4, (i + size_t(tx) + 2) % 4, 4 + (i + size_t(tx)) % 6}) {
        const TWay way = TWay((i + size_t(tx) + p) % 5);
        TPlan plan = plans[p];
        plan.Again = plan.Again && way != wProcedure;
        cases.push_back({plan.Keep ? keptBatches[i] : batches[i], plan, way, "", uint32_t(i), TTx(tx)});
      }
  WalkAll(std::move(cases), false, true);
}

// Batches whose session-changing statements follow a result set of 100 or
// 1,000 rows or of long values (MakeLongTxBatch), the command kept after its first or second
// result (the reader closed after a row, or left open at its result's end)
// while other commands, a metadata command first or not, and the host's
// transaction calls run beside it: the rest still arriving is read for the
// session first, so @@TRANCOUNT, DB_NAME(), the host's Commit, Rollback or
// BeginTransaction and the table's rows are what python3-tds finds reading
// the rest before its next request.
TEST(ResultWalkPeer, SeededRestsStillArrivingLeaveTheSessionAsPythonTdsFindsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  static constexpr uint32_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const TPlan plans[] = {{{1001}, 1, false, true},       {{-1}, 1, false, true},
                         {{1001}, 1, false, true, true}, {{-1}, 1, false, true, true},
                         {{-1, 1001}, 2, false, true},   {{1001, -1}, 2, false, true, true}};
  std::vector<TWalkCase> cases;
  for (uint32_t seed : SeedsToWalk(kSeeds)) {
    const std::vector<TStatement> batch = MakeLongTxBatch(seed);
    for (TWay way : {wBatch, wParams, wPrepared, wProcedure, wImmediate})
      cases.push_back({batch, plans[(seed + uint32_t(way)) % 6], way, "", seed,
                       TTx(txNone + (seed * 3 + uint32_t(way)) % 4)});
  }
  WalkAll(std::move(cases), false, true);
}

// A command keeps the rest of its answer after a failure while other
// commands, a metadata command first or not, and the host's transaction
// calls run beside it: an Execute that failed (a duplicate key or a
// conversion error under XACT_ABORT, which rolls the host's transaction
// back with an ENVCHANGE after the failed statement's DONE; a duplicate key
// without it, then a ROLLBACK, or a COMMIT and a BEGIN TRANSACTION, that
// run in the rest), and a failure held for the reader's Next (rows, then a
// conversion error or an overflow, under XACT_ABORT or followed by a
// ROLLBACK), read to the failure, or one row into the rows with the reader
// left open or closed. @@TRANCOUNT, DB_NAME(), the tables the metadata
// command lists, the host's Commit, Rollback or BeginTransaction and the
// table's rows are what python3-tds finds reading the rest before its next
// request.
TEST(ResultWalkPeer, FailuresWhoseCommandKeepsTheRestLeaveTheSessionAsPythonTdsFindsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  auto insert = [](int v) { return Plain("INSERT INTO tx VALUES (" + std::to_string(v) + ")"); };
  const TStatement noCount = Plain("SET NOCOUNT ON"), xactAbort = Plain("SET XACT_ABORT ON");
  const TStatement duplicate = Plain("INSERT INTO tk VALUES (1)");
  // One row (id 0, whose s is empty), then s = 'w' fails to convert.
  const TStatement convertsOneRow = {"SELECT id, s, CAST(s AS float) AS f FROM tw WHERE id < 3 + ? ORDER BY id",
                                     "SELECT id, s, CAST(s AS float) AS f FROM tw WHERE id < 3 + %s ORDER BY id", 1};
  const std::vector<std::vector<TStatement>> batches = {
      {noCount, xactAbort, insert(1), duplicate, insert(2), Sel(2)},
      {noCount, xactAbort, insert(1), Plain("SELECT CAST('x' AS int) AS c"), insert(2), Sel(2)},
      {duplicate, Plain("ROLLBACK TRANSACTION"), insert(4), Sel(2)},
      {noCount, insert(1), duplicate, Plain("COMMIT TRANSACTION"), Plain("BEGIN TRANSACTION"), insert(5), Sel(2)},
      {noCount, xactAbort, insert(1), convertsOneRow, insert(2), Sel(2)},
      {noCount, xactAbort, insert(1), FailsInRows(2), insert(2), Sel(2)},
      {noCount, insert(1), convertsOneRow, Plain("ROLLBACK TRANSACTION"), insert(3), Sel(2)},
  };
  // Kept after the first result (a failed Execute, or the rows before the
  // failure read to it at Next, the reader left open), after the second,
  // or one row into the first (the reader left open or closed); the first
  // plan reads the whole answer.
  const TPlan plans[] = {{{-1}, -1},
                         {{-1}, 1, false, true},
                         {{-1}, 2, false, true, true},
                         {{1}, 1, false, true, true},
                         {{1001}, 1, false, true},
                         {{-1}, 1, false, true, true},
                         {{-1}, 2, false, true},
                         {{1}, 1, false, true},
                         {{1001}, 1, false, true, true}};
  std::vector<TWalkCase> cases;
  for (size_t i = 0; i < batches.size(); ++i)
    for (int tx = txNone; tx <= txBegin; ++tx)
      for (size_t p : {size_t(0), 1 + (i + size_t(tx)) % 8, 1 + (i + size_t(tx) + 4) % 8}) {
        if (p == 0 && (i + size_t(tx)) % 2 != 0) continue;
        cases.push_back({batches[i], plans[p], TWay((i + size_t(tx) + p) % 5), "", uint32_t(i), TTx(tx)});
      }
  WalkAll(std::move(cases), false, true);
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

// ---- batches cut inside their first packet ----

// The seeded transaction batches, each answer cut by the server inside its
// first packet and stalled past the command's time-out of 1 s (the host's
// statement fails with the time-out; the server ran the whole batch): the
// rest is read after the cancel as on any link, so the session's state
// afterwards (@@TRANCOUNT, DB_NAME(), the rows of tx, and what stays once
// an open transaction is rolled back) is what python3-tds finds after the
// same batch read whole. In the clear, over TLS and over TLS with MARS.
constexpr const char* kCutOracle = R"PY(
import sys, pytds
port = int(sys.stdin.readline())
conn = pytds.connect(dsn='127.0.0.1', port=port, user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
def rows():
    cur.execute('SELECT v FROM master.dbo.tx ORDER BY v')
    return ','.join(str(r[0]) for r in cur.fetchall())
for line in sys.stdin:
    cur.execute('SET NOCOUNT OFF; SET XACT_ABORT OFF; USE master; DELETE FROM tl; DELETE FROM tx')
    try:
        cur.execute(line.rstrip('\n'))
    except pytds.Error:
        pass
    while True:
        try:
            if not cur.nextset():
                break
        except pytds.Error:
            pass
    cur.execute('SELECT @@TRANCOUNT, DB_NAME()')
    state = '%d,%s' % tuple(cur.fetchone())
    out = 'state %s | rows %s' % (state, rows())
    cur.execute('IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION')
    print(out + ' | kept ' + rows())
)PY";

// Drained: the statement's results read to their end (a failure ends it).
void Drained(TDriverSession& s, const std::u16string& sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
  for (int step = 0; step < 200 && st == 0; ++step) {
    if (r != nullptr)
      while (s.H.DBXReader_Next(r) == 0) {
      }
    r = nullptr;
    st = s.H.DBXCommand_GetNextReader(c, &r);
  }
  s.H.DBXBase_Close(c);
}

std::string TxRows(TDriverSession& s) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  std::string out;
  if (s.H.DBXCommand_ExecuteImmediate(c, u"SELECT v FROM master.dbo.tx ORDER BY v", &r) != 0 || r == nullptr) {
    out = "fail: " + ErrorMessage(c);
  } else {
    while (s.H.DBXReader_Next(r) == 0) {
      int32_t v = 0, isNull = 0;
      s.H.DBXRow_GetInt32(r, 0, &v, &isNull);
      out += (out.empty() ? "" : ",") + std::to_string(v);
    }
  }
  s.H.DBXBase_Close(c);
  return out;
}

TEST(ResultWalkPeer, SeededTransactionsCutInsideTheirFirstPacketLeaveTheSessionAsPythonTdsFindsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  static constexpr uint32_t kSeeds[] = {1, 2, 3, 4, 5, 6};
  THostServer srv({"--encryption", "off", "--mars", "--lock-timeout", "10", "--fault",
                   "kind=split,offsets=20,delay=1.6,match=/*cut*/,count=100000"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  {
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    ASSERT_EQ(s.Run(u"CREATE TABLE tw (id int NOT NULL PRIMARY KEY, s nvarchar(20), f float)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tl (a int)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tk (id int NOT NULL PRIMARY KEY)"), 0);
    ASSERT_EQ(s.Run(u"CREATE TABLE tx (v int)"), 0);
    ASSERT_EQ(s.Run(u"INSERT INTO tk VALUES (1)"), 0);
    for (int from = 0; from < 1000; from += 250) {
      std::string values;
      for (int id = from; id < from + 250; ++id)
        values += (id == from ? "(" : ", (") + std::to_string(id) + ", N'w', 0.25)";
      ASSERT_EQ(s.Run(Utf16("INSERT INTO tw VALUES " + values).c_str()), 0);
    }
  }
  std::vector<std::string> texts;
  for (uint32_t seed : SeedsToWalk(kSeeds)) texts.push_back("/*cut*/ " + HostText(MakeTxBatch(seed), wBatch));
  std::string input = std::to_string(srv.Port()) + "\n";
  for (const std::string& t : texts) input += t + "\n";
  const struct {
    const char* Name;
    const char16_t* Custom;
  } links[] = {
      {"clear", u""},
      {"TLS", u"Encrypt=True;TrustServerCertificate=True"},
      {"TLS and MARS", u"Encrypt=True;TrustServerCertificate=True;MultipleActiveResultSets=True"},
  };
  std::vector<std::vector<std::string>> mine;
  for (const auto& link : links) {
    mine.emplace_back();
    for (const std::string& text : texts) {
      TDriverSession s;
      EXPECT_EQ(s.Connect(srv.Port(), {{u"Command Timeout", u"1"}, {u"Custom String", link.Custom}}), 0)
          << ErrorMessage(s.Connection);
      EXPECT_EQ(s.Run(kTxReset), 0);
      Drained(s, Utf16(text));
      const std::string state = std::to_string(ScalarOf(s, u"SELECT @@TRANCOUNT")) + "," +
                                (ScalarOf(s, u"SELECT CASE WHEN DB_NAME() = 'master' THEN 1 ELSE 0 END") == 1
                                     ? "master"
                                     : "testdb");
      std::string out = "state " + state + " | rows " + TxRows(s);
      EXPECT_EQ(s.Run(u"IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"), 0);
      mine.back().push_back(out + " | kept " + TxRows(s));
    }
  }
  int status = -1;
  const std::vector<std::string> theirs = SplitLines(RunPythonScript(kCutOracle, input, &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(theirs.size(), texts.size());
  for (size_t l = 0; l < mine.size(); ++l)
    for (size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(mine[l][i], theirs[i]) << links[l].Name << "\n  batch: " << texts[i];
  // Every batch was cut: the host met its time-out each time.
  EXPECT_GE(srv.Events("attention").size(), texts.size() * 3 / 2);
}

// ---- sessions a command runs on ----

// CountEvents: the server's log lines of one kind whose field Key is one
// of Values.
size_t CountEvents(const THostServer& srv, const std::string& kind, const std::string& key,
                   std::initializer_list<long long> values) {
  size_t n = 0;
  for (const std::string& e : srv.Events(kind))
    n += std::find(values.begin(), values.end(), JsonNumber(e, key)) != values.end() ? 1 : 0;
  return n;
}

// Seeded batches with an INSERT into tx before their last result, each
// prepared on one command (the Prepared option, FetchAll off) and walked
// (every result reached) while another command's reader holds the
// session: without MARS the execution runs on a connection of its own,
// made for it and closed when it ends (as is each statement of the walk
// beside the reader: one login and one session's end each), under MARS
// on a session of its own. Then the holder is read to its end, the host
// begins a transaction and the same command runs again: on the
// connection's own session, prepared again there (no login), inside the
// transaction, which the host commits or rolls back. Both walks are
// python3-tds's: the first as a batch outside a transaction, the second
// inside the host's (the table's rows after the Rollback show what it
// undid).
TEST(ResultWalkPeer, PreparedCommandsBesideAnOpenReaderThenInATransactionWalkAsPythonTdsReadsThem) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  static constexpr uint32_t kSeeds[] = {1, 2, 3, 5, 8, 13};
  std::vector<TWalkCase> cases;  // the walk beside the holder, then the one in the transaction
  for (uint32_t seed : SeedsToWalk(kSeeds)) {
    std::vector<TStatement> batch = MakeBatch(seed);
    batch.insert(batch.end() - 1, Plain("INSERT INTO tx VALUES (" + std::to_string(seed) + ")"));
    TPlan plan = MakePlan(seed);
    plan.StopAt = -1;
    cases.push_back({batch, plan, wPrepared, "", seed});
    cases.push_back({batch, plan, wPrepared, "", seed, seed % 2 == 0 ? txCommit : txRollback});
  }
  THostServer srv({"--encryption", "off", "--mars", "--lock-timeout", "10"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_NO_FATAL_FAILURE(MakeWalkTables(srv.Port(), cases, "pw"));
  const std::vector<std::string> theirs = PytdsWalks(srv.Port(), cases);
  ASSERT_EQ(theirs.size(), cases.size());
  const TSetting settings[] = {{u"False", u"False", u"True"},
                               {u"True", u"False", u"True"},
                               {u"False", u"False", u"True", false, true}};
  for (const TSetting& t : settings) {
    SCOPED_TRACE("Encrypt=" + Utf8Of(t.Encrypt) + (t.Mars ? " MARS" : ""));
    for (size_t i = 0; i < cases.size(); i += 2) {
      SCOPED_TRACE("seed " + std::to_string(cases[i].Seed) + ", plan " + PlanText(cases[i].Plan) + "\n  batch: " +
                   HostText(cases[i].Batch, wPrepared));
      TDriverSession s;
      ASSERT_EQ(Connect(s, srv.Port(), t), 0) << ErrorMessage(s.Connection);
      DBXCommand holder = s.NewCommand();
      DBXReader held = nullptr;
      ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(holder, u"SELECT id FROM tw ORDER BY id", &held), 0)
          << ErrorMessage(holder);
      ASSERT_EQ(s.H.DBXReader_Next(held), 0) << ErrorMessage(held);
      const size_t logins = srv.Events("login").size();
      const size_t ended = srv.Events("disconnect").size();
      DBXCommand kept = nullptr;
      EXPECT_EQ(Walk(s, cases[i], &kept), theirs[i]);
      // Its reset, the execution and its count of tl: a connection each
      // where a connection of their own is the session in all they see,
      // closed when it ended, else none (the rest received first); none
      // under MARS.
      const size_t opened = srv.Events("login").size() - logins;
      EXPECT_TRUE(opened == 0 || (!t.Mars && opened == 3)) << opened;
      EXPECT_TRUE(WaitUntil([&] { return srv.Events("disconnect").size() >= ended + opened; }));
      EXPECT_EQ(srv.Events("disconnect").size(), ended + opened);
      int rows = 1;
      DBXStatus st;
      while ((st = s.H.DBXReader_Next(held)) == 0) ++rows;
      EXPECT_EQ(st, DBX_END_OF_DATA) << ErrorMessage(held);
      EXPECT_EQ(rows, 1000);
      EXPECT_EQ(s.H.DBXBase_Close(holder), 0);
      const size_t prepares = CountEvents(srv, "rpc", "procid", {11, 13});
      if (kept != nullptr) {
        EXPECT_EQ(Walk(s, cases[i + 1], &kept), theirs[i + 1]);
      } else {
        ADD_FAILURE() << "the first walk did not end";
      }
      EXPECT_EQ(srv.Events("login").size(), logins + opened);
      // Prepared again on the connection's own session.
      EXPECT_GE(CountEvents(srv, "rpc", "procid", {11, 13}), prepares + (opened > 0 ? 1 : 0));
      if (kept != nullptr) {
        EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
      }
    }
  }
}

// Seeded batches walked every way out on one command, left part way (after
// the first or second result) with the reader of the result reached still
// open (some rows read of it, or none) under MARS (clear and TLS) and, in
// the clear, with FetchAll on (that result has come whole). Another
// command meets an error of severity 20, after which the Reconnect option
// logs in again: the open reader's Next and the command's GetNextReader
// fail saying that their session ended (no 10 or 100: their rows and
// results did not end there), and the command, executed again (a prepared
// one prepared again), walks on the new session as python3-tds reads the
// batch.
TEST(ResultWalkPeer, ALoginAgainUnderMarsEndsAnOpenReaderAndTheCommandWalksOnTheNewSession) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  static constexpr uint32_t kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34};
  const char kLoggedInAgain[] =
      "The session of this reader ended: the connection logged in again as a new session (Reconnect) after an "
      "error that ended the old one";
  std::vector<TWalkCase> cases;  // the walk left part way, then the walk on the new session
  for (uint32_t seed : SeedsToWalk(kSeeds)) {
    const TWay way = TWay(seed % 4);
    TPlan part = MakePlan(seed);
    for (int& r : part.Reads) r = r >= 1000 ? r - 1000 : r;  // (no reader closed: the last one stays open)
    part.StopAt = 1 + int(seed % 2);
    part.Keep = true;
    TPlan whole = MakePlan(seed * 7);
    whole.StopAt = -1;
    cases.push_back({MakeBatch(seed), part, way, "", seed});
    cases.push_back({MakeBatch(seed), whole, way, "", seed});
  }
  THostServer srv({"--encryption", "off", "--mars", "--lock-timeout", "10"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_NO_FATAL_FAILURE(MakeWalkTables(srv.Port(), cases, "pw"));
  // (the second walk runs the first one's command: its procedure)
  for (size_t i = 0; i < cases.size(); i += 2) cases[i + 1].Procedure = cases[i].Procedure;
  const std::vector<std::string> theirs = PytdsWalks(srv.Port(), cases);
  ASSERT_EQ(theirs.size(), cases.size());
  const TSetting settings[] = {{u"False", u"False", u"False", false, true},
                               {u"True", u"False", u"False", false, true},
                               {u"False", u"True", u"False"}};
  int opened = 0;
  for (const TSetting& t : settings) {
    SCOPED_TRACE("Encrypt=" + Utf8Of(t.Encrypt) + " FetchAll=" + Utf8Of(t.FetchAll) + (t.Mars ? " MARS" : ""));
    for (size_t i = 0; i < cases.size(); i += 2) {
      const TWalkCase& w = cases[i];
      SCOPED_TRACE("seed " + std::to_string(w.Seed) + ", " + kWayNames[w.Way] + ", plan " + PlanText(w.Plan) +
                   "\n  batch: " + HostText(w.Batch, w.Way));
      TDriverSession s;
      ASSERT_EQ(Connect(s, srv.Port(), {t.Encrypt, t.FetchAll, w.Way == wPrepared ? u"True" : u"False", false, t.Mars}),
                0)
          << ErrorMessage(s.Connection);
      DBXCommand kept = nullptr;
      DBXReader open = nullptr;
      const std::string first = Walk(s, w, &kept, &open);
      EXPECT_EQ(first, theirs[i]);
      if (kept == nullptr) continue;  // (it went wrong: shown above)
      const bool stopped = first.size() >= 4 && first.compare(first.size() - 4, 4, "stop") == 0;
      DBXCommand f = s.NewCommand();
      DBXReader none = nullptr;
      EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(f, u"RAISERROR('ends the session', 20, 1) WITH LOG", &none),
                DBX_FAILURE);
      EXPECT_NE(ErrorMessage(f).find("logged in again"), std::string::npos) << ErrorMessage(f);
      s.H.DBXBase_Close(f);
      if (open != nullptr) {
        ++opened;
        EXPECT_EQ(s.H.DBXReader_Next(open), DBX_FAILURE);
        EXPECT_EQ(ErrorMessage(open), kLoggedInAgain);
      }
      if (stopped) {
        DBXReader next = nullptr;
        EXPECT_EQ(s.H.DBXCommand_GetNextReader(kept, &next), DBX_FAILURE);
        EXPECT_EQ(ErrorMessage(kept), kLoggedInAgain);
        EXPECT_EQ(next, nullptr);
      }
      EXPECT_EQ(Walk(s, cases[i + 1], &kept), theirs[i + 1]);
      if (kept != nullptr) {
        EXPECT_EQ(s.H.DBXBase_Close(kept), 0);
      }
    }
  }
  // Most walks left a reader open.
  EXPECT_GE(opened, int(cases.size() / 2));
}

// ---- a statement beside a paused rest ----

// The links a paused rest is walked over: in the clear, over TLS (FetchAll
// on), under MARS (a command's answer on a session of its own, which the
// request of another must still wait for: it carries the transaction the
// rest may change), and at TDS 7.1 (no transaction descriptor; python3-tds
// asks a 7.4 server; no BeginTransaction of the host's after the walk:
// below 7.2 the server announces no transaction begun in SQL, and the
// host's nests in it, as the header says).
struct TPausedLink {
  const char* Name;
  const char16_t* Encrypt;
  const char16_t* FetchAll;
  bool Mars;
  bool Tds71;
};
const TPausedLink kPausedLinks[] = {
    {"clear", u"False", u"False", false, false},
    {"TLS", u"True", u"True", false, false},
    {"MARS", u"False", u"False", true, false},
    {"TDS71", u"False", u"False", false, true},
};

void PrintTo(const TPausedLink& link, std::ostream* os) { *os << link.Name; }

class ResultWalkPausedRest : public ::testing::TestWithParam<TPausedLink> {};

// Batches whose answer the server pauses for 5 s after 8,192 bytes
// (MakePausedBatch), with Command Timeout=1, every way whose request the
// pause can pick (a batch, ExecuteImmediate, a procedure call), inside a
// transaction the host began (then committed or rolled back) or outside
// the host's transactions (the host begins one after the walk, or none):
// the command is kept after its first result (the reader closed after a
// row, or read to its end) and a statement is tried beside it
// (PausedTry). It fails with the time-out, sent nowhere (the server's
// request log holds none of those tries, and no login was made but each
// walk's own), until the rest has come; then it runs on the same session,
// after what the rest did there (a transaction begun or ended, USE, SET
// LANGUAGE). The session's @@TRANCOUNT, DB_NAME(), language, the host's
// BeginTransaction and the table's rows are what python3-tds finds, whose
// next request also fails at its time-out unsent; the command then reads
// its rest to its end. Inside the host's transaction the statement's
// check whether the server ended that transaction waits for the rest
// under the statement's Command Timeout too.
TEST_P(ResultWalkPausedRest, AStatementThatOutwaitsItsTimeOutRunsNowhereAndTheSessionIsAsPythonTdsFindsIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  const TPausedLink& link = GetParam();
  static constexpr uint32_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const TPlan plans[] = {{{1001}, 1, false, true, false, true}, {{-1}, 1, false, true, false, true}};
  const TWay ways[] = {wBatch, wImmediate, wProcedure};
  std::vector<TWalkCase> cases;
  for (uint32_t seed : SeedsToWalk(kSeeds))
    cases.push_back({MakePausedBatch(seed), plans[seed % 2], ways[seed % 3], "", seed,
                     link.Tds71 ? txNone : std::array{txNone, txBegin, txCommit, txRollback}[(seed / 2) % 4]});
  // python3-tds walks on a server of its own meanwhile (the same tables,
  // the same pause).
  const std::string pause = "kind=split,offsets=8192,delay=5,tail=0,match=stall,count=100000";
  THostServer theirServer({"--encryption", "off", "--lock-timeout", "10", "--fault", pause});
  std::vector<std::string> args = {"--encryption", "off", "--lock-timeout", "10", "--fault", pause};
  if (link.Mars) args.push_back("--mars");
  if (link.Tds71) args.insert(args.end(), {"--tds", "7.1"});
  THostServer srv(args);
  ASSERT_GT(theirServer.Port(), 0) << theirServer.Banner();
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_NO_FATAL_FAILURE(MakeWalkTables(theirServer.Port(), cases, "stall_pw"));
  ASSERT_NO_FATAL_FAILURE(MakeWalkTables(srv.Port(), cases, "stall_pw"));
  std::vector<std::string> theirs;
  std::thread oracle([&] { theirs = PytdsWalks(theirServer.Port(), cases); });
  const size_t logins = srv.Events("login").size();
  gTries.clear();
  std::vector<std::string> mine;
  const TSetting setting{link.Encrypt, link.FetchAll, u"False", false, link.Mars, u"1"};
  for (const TWalkCase& w : cases) {
    // (each walk on a connection of its own: one that went wrong leaves
    // nothing the next meets)
    TDriverSession s;
    EXPECT_EQ(Connect(s, srv.Port(), setting), 0) << ErrorMessage(s.Connection);
    mine.push_back(Walk(s, w));
  }
  oracle.join();
  EXPECT_EQ(srv.Events("login").size(), logins + cases.size());
  const std::vector<std::string> texts = srv.BatchTexts();
  size_t unsent = 0;
  for (const auto& [tag, times] : gTries) {
    int sent = 0;
    for (const std::string& text : texts) sent += text.find(tag) != std::string::npos ? 1 : 0;
    if (times >= 0) {
      EXPECT_EQ(sent, times) << tag;
    }
    unsent += times == 0 ? 1 : 0;
  }
  EXPECT_GE(unsent, (cases.size() + 1) / 2);
  ASSERT_EQ(theirs.size(), cases.size());
  size_t timedOut = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const TWalkCase& w = cases[i];
    timedOut += mine[i].find("try timeout") != std::string::npos ? 1 : 0;
    EXPECT_EQ(mine[i], theirs[i]) << "seed " << w.Seed << ", " << kWayNames[w.Way] << ", plan " << PlanText(w.Plan)
                                  << ", " << kTxNames[w.Tx] << "\n  batch: " << HostText(w.Batch, w.Way);
  }
  // The pause was met (a batch whose answer ended early runs at once).
  EXPECT_GE(timedOut, (cases.size() + 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(Links, ResultWalkPausedRest, ::testing::ValuesIn(kPausedLinks),
                         [](const ::testing::TestParamInfo<TPausedLink>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace jvo::test::result_walk

