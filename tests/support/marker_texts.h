// The texts with parameter markers that every reader of a parameterised
// text is tried on (the driver's exports, dbxsql's :param, the package's
// binder, the lexer's marker rewrite): nested comments at several depths,
// every statement end after a call, statement words where a procedure name
// could stand, "@var =" and "? =" before a procedure, markers glued to
// words, quotes and brackets holding "?", "/*" and "--". Header only.
#pragma once

#include <string>
#include <vector>

namespace jvo::test {

// TMarkerText: Text as a host writes it, with its values ("N:text" a
// string, else an integer; blank-separated); PeerText the same statement
// for python3-tds (markers as %s) with PeerValues (null: Values); Call the
// procedure the driver calls by name ("": the text goes to the server
// whole); Markers the "?" that are markers to the server.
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

}  // namespace jvo::test
