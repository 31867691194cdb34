// The texts with parameter markers that every reader of a parameterised
// text is tried on (the driver's exports, dbxsql's :param, the package's
// binder, the lexer's marker rewrite): nested comments at several depths,
// every statement end after a call, statement words where a procedure name
// could stand, "@var =" and "? =" before a procedure, markers glued to
// words, quotes and brackets holding "?", "/*" and "--". Header only.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "support/testserver_process.h"

namespace jvo::test {

// TMarkerText: Text as a host writes it, with its values ("N:text" a
// string, else an integer; blank-separated; "@name=" before one names it,
// and python3-tds then passes the values as a dict by those names); PeerText the same statement
// for python3-tds (markers as %s) with PeerValues (null: Values); Call the
// procedure the driver calls by name ("": the text goes to the server
// whole); Markers the "?" that are markers to the server (-1: the server
// refuses the text as it reads it, a block comment left open).
struct TMarkerText {
  const char* Text;
  const char* Values;
  const char* PeerText;
  const char* PeerValues;
  const char* Call;
  int Markers;
};

// The procedures the texts call, and the tables they need: orders (v int)
// holding 1 and 2, audit_log (v nvarchar(100)) empty.
inline const char* const kProcedures[] = {
    "CREATE PROCEDURE purge_orders @id int AS DELETE FROM orders",
    "CREATE PROCEDURE log_it @v nvarchar(100), @w int = 0 AS INSERT INTO audit_log VALUES (@v)",
    "CREATE PROCEDURE p2def @a int = 7 AS BEGIN INSERT INTO audit_log VALUES (N'p2def ' + CAST(@a AS nvarchar(10))); "
    "RETURN @a END",
    "CREATE PROCEDURE p2args @a int, @b int AS BEGIN INSERT INTO audit_log VALUES (CAST(@a AS nvarchar(10)) + N',' + "
    "CAST(@b AS nvarchar(10))); RETURN @a + @b END",
    "CREATE PROCEDURE p1 @a int = NULL AS SELECT @a AS a",
    "CREATE PROCEDURE p2 @a int = NULL, @b int = NULL AS SELECT @a AS a, @b AS b",
    "CREATE PROCEDURE pspid @a int, @b int = NULL AS SELECT @a AS a, "
    "CASE WHEN @b IS NULL THEN N'null' ELSE N'set' END AS b",
};

inline const TMarkerText kMarkerTexts[] = {
    // Nested comments.
    {"/* was /* v1 */ purge_orders ? */ SELECT v FROM orders WHERE v = ?", "1",
     "/* was /* v1 */ purge_orders ? */ SELECT v FROM orders WHERE v = %s", nullptr, "", 1},
    {"/* a /* b */ ? */ SELECT ? AS a", "5", "/* a /* b */ ? */ SELECT %s AS a", nullptr, "", 1},
    {"/* note /* nested */ why? */ SELECT ? AS a, ? AS b", "1 2",
     "/* note /* nested */ why? */ SELECT %s AS a, %s AS b", nullptr, "", 2},
    {"/*1/*2/*3 ?*/ ? */ ? */ log_it ?", "7", "/*1/*2/*3 ?*/ ? */ ? */ log_it %s", nullptr, "log_it", 1},
    {"EXEC log_it ? /* a /* b */ ; SELECT 1 */", "8", "EXEC log_it %s /* a /* b */ ; SELECT 1 */", nullptr,
     "log_it", 1},
    {"/* /*/ */ SELECT ? AS a */ SELECT ? AS b", "1", "/* /*/ */ SELECT ? AS a */ SELECT %s AS b", nullptr, "", 1},
    {"log_it ? /* /* */ ; */ , ?", "1 2", "log_it %s /* /* */ ; */ , %s", nullptr, "log_it", 2},
    // Every statement end after a call: more text after it makes a batch.
    {"log_it ?; INSERT INTO audit_log VALUES (N'second statement')", "1",
     "log_it %s; INSERT INTO audit_log VALUES (N'second statement')", nullptr, "", 1},
    {"log_it ? INSERT INTO audit_log VALUES (N'second statement')", "2",
     "log_it %s INSERT INTO audit_log VALUES (N'second statement')", nullptr, "", 1},
    {"log_it ?\nINSERT INTO audit_log VALUES (N'second statement')", "3",
     "log_it %s\nINSERT INTO audit_log VALUES (N'second statement')", nullptr, "", 1},
    {"log_it ?, 5; SELECT 2 AS after", "4", "log_it %s, 5; SELECT 2 AS after", nullptr, "", 1},
    {"EXEC log_it ?; INSERT INTO audit_log VALUES (N'second statement')", "6",
     "EXEC log_it %s; INSERT INTO audit_log VALUES (N'second statement')", nullptr, "", 1},
    {"dbo.log_it ?; SELECT 2 AS after", "7", "dbo.log_it %s; SELECT 2 AS after", nullptr, "", 1},
    {"log_it ?;", "5", "log_it %s;", nullptr, "log_it", 1},
    {"log_it ? ; -- done\n", "6", "log_it %s ; -- done\n", nullptr, "log_it", 1},
    // Statement words are never procedure names.
    {"IF ? = 1 INSERT INTO audit_log VALUES (N'if ran')", "1", "IF %s = 1 INSERT INTO audit_log VALUES (N'if ran')",
     nullptr, "", 1},
    {"PRINT ?", "9", "PRINT %s", nullptr, "", 1},
    {"RETURN ?", "9", "RETURN %s", nullptr, "", 1},
    {"WHILE ? > 5 BREAK", "9", "WHILE %s > 5 BREAK", nullptr, "", 1},
    {"GOTO ?", "9", "GOTO %s", nullptr, "", 1},
    {"THROW ?, ?, ?", "50001 N:thrown 1", "THROW %s, %s, %s", nullptr, "", 3},
    // "@var =" is the batch's variable; only "? =" marks the return value.
    {"EXEC @r = p2def ?", "42", "EXEC @r = p2def %s", nullptr, "", 1},
    {"DECLARE @r int; EXEC @r = p2args ?, ?; INSERT INTO audit_log VALUES (CAST(@r AS nvarchar(10)))", "1 2",
     "DECLARE @r int; EXEC @r = p2args %s, %s; INSERT INTO audit_log VALUES (CAST(@r AS nvarchar(10)))", nullptr, "",
     2},
    {"EXEC ? = p2def ?", "0 42", "DECLARE @r int; EXEC @r = p2def %s", "42", "p2def", 2},
    {"{? = call p2args(?, ?)}", "0 3 4", "EXEC p2args %s, %s", "3 4", "p2args", 3},
    {"? = call p2args(?, ?)", "0 5 6", "EXEC p2args %s, %s", "5 6", "p2args", 3},
    // Markers glued to words.
    {"SELECT 1 AS a WHERE 5=?AND 6=?", "5 6", "SELECT 1 AS a WHERE 5=%s AND 6=%s", nullptr, "", 2},
    {"SELECT ?AS a, ?+1 AS b", "3 4", "SELECT %s AS a, %s+1 AS b", nullptr, "", 2},
    // Quotes, brackets, "/*" and "--" holding markers.
    {"SELECT LEN('?') AS a, ? AS [b?], LEN(N'/*') AS c, ? AS d", "1 2",
     "SELECT LEN('?') AS a, %s AS [b?], LEN(N'/*') AS c, %s AS d", nullptr, "", 2},
    {"SELECT ? AS a -- ? /* \n , ? AS b", "1 2", "SELECT %s AS a -- ? /* \n , %s AS b", nullptr, "", 2},
    {"SELECT ? AS a /* -- ? */ , ? AS \"b?\"", "1 2", "SELECT %s AS a /* -- ? */ , %s AS \"b?\"", nullptr, "", 2},
    // A call goes by name only when every argument is one marker and the
    // values are the markers one to one; the server reads anything else.
    {"EXEC pspid ?, @@SPID", "5", "EXEC pspid %s, @@SPID", nullptr, "", 1},
    {"pspid ?, @@SPID", "5", "pspid %s, @@SPID", nullptr, "", 1},
    {"EXEC p2 @b, @a", "@a=1 @b=2", "EXEC p2 @b, @a", nullptr, "", 0},
    {"p2 @b, @a", "@a=1 @b=2", "p2 @b, @a", nullptr, "", 0},
    {"EXEC p2 @b", "@a=1 @b=2", "EXEC p2 @b", nullptr, "", 0},
    {"EXEC p2 ?", "1 2", "EXEC p2 %s", nullptr, "", 1},
    {"EXEC p1", "1", "EXEC p1", nullptr, "", 0},
    {"EXEC p2 ?, ?", "1 2", "EXEC p2 %s, %s", nullptr, "p2", 2},
    {"EXEC p1 ?, @@ROWCOUNT", "1", "EXEC p1 %s, @@ROWCOUNT", nullptr, "", 1},
    {"EXEC p2 ? ?", "1 2", "EXEC p2 %s %s", nullptr, "", 2},
    {"EXEC p2 ?)", "1", "EXEC p2 %s)", nullptr, "", 1},
    {"EXEC p2 ? /* /* */ SELECT 1", "1", "EXEC p2 %s /* /* */ SELECT 1", nullptr, "", -1},
    {"EXEC p2 ?, @x", "1", "EXEC p2 %s, @x", nullptr, "", 1},
    {"{call p2(?, @x)}", "1", "{call p2(%s, @x)}", nullptr, "", 1},
    {"{call p2(?, N'lit')}", "1", "{call p2(%s, N'lit')}", nullptr, "", 1},
    {"{call p2(?, ?)}", "3 4", "EXEC p2 %s, %s", nullptr, "p2", 2},
    // Dynamic SQL is no call: the text goes to the server as it is.
    {"EXEC('SELECT 1 AS one'); SELECT ? AS a", "1", "EXEC('SELECT 1 AS one'); SELECT %s AS a", nullptr, "", 1},
    {"EXEC (N'SELECT 1' + ?)", "N:0", "EXEC (N'SELECT 1' + %s)", nullptr, "", 1},
    // The names the markers get are none of the text's.
    {"DECLARE @P0 nvarchar(10) = N'mine'; SELECT @P0 AS z, ? AS a", "N:v0",
     "DECLARE @P0 nvarchar(10) = N'mine'; SELECT @P0 AS z, %s AS a", nullptr, "", 1},
    {"DECLARE @P0 int = 7, @p0_0 int = 8; SELECT @P0 AS z, ? AS a, @p0_0 AS y", "1",
     "DECLARE @P0 int = 7, @p0_0 int = 8; SELECT @P0 AS z, %s AS a, @p0_0 AS y", nullptr, "", 1},
    {"SELECT @P0 AS z, ? AS a", "N:v0", "SELECT @P0 AS z, %s AS a", nullptr, "", 1},
    // A "--" comment ends at CR as at LF; a form feed is a blank.
    {"SELECT 1 AS x -- note\rSELECT ? AS a", "1", "SELECT 1 AS x -- note\rSELECT %s AS a", nullptr, "", 1},
    {"SELECT ? AS a -- ?\r, ? AS b", "1 2", "SELECT %s AS a -- ?\r, %s AS b", nullptr, "", 2},
    {"SELECT ?\fAS a,\f? AS b", "1 2", "SELECT %s\fAS a,\f%s AS b", nullptr, "", 2},
};

// Values: a case's values one by one.
inline std::vector<std::string> Values(const char* values) {
  std::vector<std::string> out;
  std::string v;
  for (const char* p = values; ; ++p) {
    if (*p == ' ' || *p == 0) {
      if (!v.empty()) out.push_back(v);
      v.clear();
      if (*p == 0) break;
    } else {
      v += *p;
    }
  }
  return out;
}

// NamedValue: the name a value of Values carries ("@a=1": "a", and V
// becomes "1"), empty for none.
inline std::string NamedValue(std::string& v) {
  if (v.empty() || v[0] != '@' || v.find('=') == std::string::npos) return std::string();
  const std::string name = v.substr(1, v.find('=') - 1);
  v = v.substr(v.find('=') + 1);
  return name;
}

// kMarkerTextsOracle: python3-tds runs every case's PeerText with its
// values after emptying the tables (orders back to 1 and 2), and prints a
// line per case: "R:" and the result sets (rows ","-, columns "/"-
// separated, sets ";"-separated) or "E" when the server refused it, then
// " T:" and audit_log's values, " O:" and orders' values. Its input is
// MarkerTextsOracleInput.
inline constexpr const char* kMarkerTextsOracle = R"PY(
import sys, pytds
lines = sys.stdin.read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1',
                     database='master', autocommit=True)
cur = conn.cursor()
def table(sql):
    cur.execute(sql)
    return ','.join(str(r[0]) for r in cur.fetchall())
for line in lines[1:]:
    if not line:
        continue
    values, text = line.split('\t', 1)
    text = text.replace('\x01', '\n').replace('\x02', '\r')
    def value(v):
        return v[2:] if v.startswith('N:') else int(v)
    items = [v for v in values.split(' ') if v]
    if any(v.startswith('@') for v in items):
        params = dict((v[1:].split('=', 1)[0], value(v.split('=', 1)[1])) for v in items)
    else:
        params = tuple(value(v) for v in items)
    cur.execute("DELETE FROM audit_log; DELETE FROM orders; INSERT INTO orders VALUES (1), (2)")
    sets = []
    try:
        cur.execute(text, params)
        while True:
            if cur.description:
                sets.append(','.join('/'.join(str(c) for c in r) for r in cur.fetchall()))
            if not cur.nextset():
                break
        outcome = 'R:' + ';'.join(sets)
    except (pytds.Error, TypeError):  # TypeError: more values than the text's markers, refused before sending
        outcome = 'E'
    print('%s T:%s O:%s' % (outcome, table('SELECT v FROM audit_log ORDER BY v'),
                             table('SELECT v FROM orders ORDER BY v')))
)PY";

// MarkerTextsOracleInput: the port, then a line per case: the peer's values,
// a tab, the peer's text (line feeds as \x01, CRs as \x02).
inline std::string MarkerTextsOracleInput(int port) {
  std::string input = std::to_string(port) + "\n";
  for (const TMarkerText& k : kMarkerTexts) {
    std::string text = k.PeerText;
    for (char& c : text) {
      if (c == '\n') c = '\x01';
      if (c == '\r') c = '\x02';
    }
    input += std::string(k.PeerValues != nullptr ? k.PeerValues : k.Values) + "\t" + text + "\n";
  }
  return input;
}

// CallsSince: the procedures (lower case) that the RPC events of the test
// server's log from index From on called by name; system procedures
// (sp_executesql, sp_prepare, ... by name or by number) left out.
inline std::vector<std::string> CallsSince(const std::vector<std::string>& events, size_t from) {
  std::vector<std::string> names;
  for (size_t i = from; i < events.size(); ++i) {
    std::string name = JsonString(events[i], "name");
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (!name.empty() && name.rfind("sp_", 0) != 0) names.push_back(name);
  }
  return names;
}

}  // namespace jvo::test
