// StatementReach over a table of texts: what the server's lexer reads in
// them (binary constants glued to words, numbers, quotes, comments), the
// texts it may read otherwise (control characters, a CR alone in a "--"
// comment, a quote or comment left open, characters that fold to ASCII
// letters: never one SELECT, never free of the session, and no failure),
// and what a text leaves on the session or reads of it. A statement word
// after any of the texts is always seen.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "zud/statement_reach.h"

namespace jvo {
namespace {

struct TReachCase {
  const char16_t* Sql;
  bool OneSelect;
  bool LeavesState;
  bool SessionFree;
};

const TReachCase kReachCases[] = {
    // one SELECT, read as the server reads it
    {u"SELECT TOP 300 id, s FROM big ORDER BY id", true, false, true},
    {u"SELECT 1;", true, false, true},
    {u"SELECT TOP 300 id, s FROM big ORDER BY id SELECT 0xUSE testdb", false, false, false},
    {u"SELECT 1 SELECT 0xSET LANGUAGE Deutsch", false, false, false},
    {u"SELECT 1 SELECT 0xSET XACT_ABORT ON", false, true, false},
    {u"SELECT 0x1fUSE testdb", false, false, false},
    {u"SELECT 0XABUSE testdb", false, false, false},
    {u"SELECT 0xDELETE", true, false, true},  // the binary 0xDE, then the name LETE
    {u"SELECT 1EXEC sp_who", false, true, false},
    {u"SELECT 1.5E+3USE testdb", false, false, false},
    {u"SELECT 1e5 AS a, .5 AS b, 2. AS c", true, false, true},
    {u"SELECT x$USE FROM t", true, false, true},  // one name, as the server's
    {u"SELECT 'USE x', N'it''s' AS [US]]E], 1 AS \"SET\"", true, false, true},
    {u"SELECT 1 -- USE x\nFROM t", true, false, true},
    {u"SELECT 1 -- USE x\r\nFROM t", true, false, true},
    {u"SELECT 1 /* /* USE x */ still a comment */ AS a", true, false, true},
    {u"SELECT caf\u00e9 FROM t", true, false, true},
    {u"SELECT 1; USE testdb", false, false, false},
    {u"SELECT 1; SELECT 2", false, false, true},
    {u";SELECT 1", false, false, true},
    {u"SELECT 1 FROM t ORDER BY id OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY", false, false, true},
    // texts the server may read otherwise
    {u"SELECT 1 AS a,\v2 AS b", false, true, false},
    {u"SELECT 1 AS a,\x1f" u"2 AS b", false, true, false},
    {u"SELECT 1\f", false, true, false},
    {u"SELECT 1 -- note\rUSE testdb", false, true, false},
    {u"SELECT 1 -- note\u2028USE testdb", false, true, false},
    {u"SELECT 1 /* open", false, true, false},
    {u"SELECT 1 /* /* */", false, true, false},
    {u"SELECT 'open", false, true, false},
    {u"SELECT [open", false, true, false},
    {u"SELECT \"open", false, true, false},
    {u"SELECT 1 \uff35\uff33\uff25 testdb", false, true, false},
    {u"SELECT 1 U\u017fE", false, true, false},
    // session state
    {u"SELECT @@SPID", true, false, false},
    {u"SELECT @@IDENTITY", true, false, false},
    {u"SELECT @@VERSION, @@TRANCOUNT, @@LANGUAGE", true, false, true},
    {u"SELECT CONTEXT_INFO()", true, false, false},
    {u"SELECT SCOPE_IDENTITY()", true, false, false},
    {u"SELECT * FROM #t", true, true, false},
    {u"SELECT * FROM ##shared", true, false, true},
    {u"INSERT INTO kt VALUES (1, @@SPID)", false, false, false},
    {u"INSERT INTO kt VALUES (1)", false, false, true},
    {u"UPDATE t SET v = 1 WHERE id = 2", false, false, true},
    {u"UPDATE TOP (5) PERCENT dbo.[t] WITH (ROWLOCK, INDEX(ix)) SET v = 1", false, false, true},
    {u"UPDATE t SET v = 1 SET XACT_ABORT ON", false, true, false},
    {u"UPDATE STATISTICS t SET XACT_ABORT ON", false, true, false},
    {u"UPDATE OPENQUERY(srv, 'SELECT 1') SET v = 1", false, true, false},
    {u"MERGE t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v;", false, false, true},
    {u"CREATE TABLE c (id int REFERENCES p ON DELETE SET NULL ON UPDATE SET DEFAULT)", false, false, true},
    {u"ALTER TABLE t SET (LOCK_ESCALATION = AUTO)", false, false, true},
    {u"DECLARE @x int; SET @x = 1; SELECT @x", false, false, true},
    {u"SET XACT_ABORT ON", false, true, false},
    {u"SET DATEFORMAT dmy", false, true, false},
    {u"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", false, true, false},
    {u"SET LANGUAGE Deutsch", false, false, false},
    {u"set language Deutsch; set nocount on", false, true, false},
    {u"CREATE TABLE #t (v int)", false, true, false},
    {u"SELECT * INTO #t FROM big", false, true, false},
    {u"CREATE TABLE ##g (v int)", false, false, true},
    {u"DECLARE c CURSOR GLOBAL FOR SELECT 1", false, true, false},
    {u"OPEN SYMMETRIC KEY k DECRYPTION BY PASSWORD = 'p'", false, true, false},
    {u"EXEC sp_who", false, true, false},
    {u"EXECUTE AS USER = 'u'", false, true, false},
    {u"DBCC TRACEON(3604)", false, true, false},
    {u"sp_setapprole 'r', 'p'", false, true, false},
    {u"[myproc] 1", false, true, false},
    {u"USE testdb", false, false, false},
    {u"BEGIN TRANSACTION; INSERT INTO kt VALUES (7)", false, false, false},
    {u"COMMIT", false, false, false},
    {u"SAVE TRAN s", false, false, false},
    {u"RAISERROR('boom', 20, 1) WITH LOG", false, false, false},
    {u"RAISERROR('note', 10, 1)", false, false, true},
    {u"", false, false, true},
    {u"/* Check connection */", false, false, true},
};

// Shown: the text with what is not printable ASCII as \u and its code.
std::string Shown(const String& s) {
  std::string out;
  for (const char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "\\u%04x", unsigned(c));
      out += code;
    }
  }
  return out;
}

TEST(StatementReach, ATableOfTextsReadAsTheServerReadsThem) {
  for (const TReachCase& k : kReachCases) {
    const String sql = k.Sql;
    SCOPED_TRACE(Shown(sql));
    const TStatementReach r = StatementReach(sql);
    EXPECT_EQ(r.OneSelect, k.OneSelect);
    EXPECT_EQ(r.LeavesState, k.LeavesState);
    EXPECT_EQ(r.SessionFree, k.SessionFree);
    // Whatever came before, a statement word on a line of its own is seen.
    for (const char16_t* tail : {u"\nUSE testdb", u"\n;SET XACT_ABORT ON", u"\nEXEC p"}) {
      const TStatementReach t = StatementReach(sql + tail);
      SCOPED_TRACE(Shown(tail));
      EXPECT_FALSE(t.OneSelect);
      EXPECT_FALSE(t.SessionFree);
      if (tail[1] != u'U') {
        EXPECT_TRUE(t.LeavesState);
      }
    }
  }
}

}  // namespace
}  // namespace jvo
