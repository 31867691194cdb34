// Procedure calls in SQL text: the call test, the name parser in its plain
// and escape forms, the name splitter, the call text built for a procedure
// and the statements that describe untyped parameters.
#include "zud/zud_procedure_call.h"

#include <gtest/gtest.h>

#include "memdata/data_types.h"
#include "zud/zud_command.h"
#include "zud/zud_data_types.h"
#include "zud_fixture.h"

namespace jvo {
namespace {

using test::Message;

std::string ProcU8(const String& s) { return StringToUtf8(s); }

TEST(ZudProcedureCall, IsProcCall) {
  const struct {
    const char16_t* sql;
    bool call;
  } cases[] = {
      {u"EXEC p", true},
      {u"execute p ?", true},
      {u"{call p}", true},
      {u"SELECT 1; EXEC p", false},
      {u"p ?", true},
      {u"p x", false},
      {u"p", false},
      {u"? = p ?", true},
      {u"(EXEC p)", true},
      {u"/* EXEC */ SELECT 1", false},
      {u"'EXEC' p", false},
      {u"INSERT INTO t EXEC p", false},
      {u"DECLARE @a int; EXEC p @a", false},
      {u"CREATE PROCEDURE p AS EXEC q", false},
      {u"[dbo].[p] ?", false},
      {u"", false},
      // A statement word is never a procedure name; a bracketed one is.
      {u"IF ? = 1 INSERT INTO t VALUES (1)", false},
      {u"PRINT ?", false},
      {u"return ?", false},
      {u"WHILE ? > 5 BREAK", false},
      {u"GOTO ?", false},
      {u"THROW ?, ?, ?", false},
      {u"SET NOCOUNT ON; EXEC p ?", false},
      {u"WITH c AS (SELECT ? AS a) SELECT a FROM c", false},
      {u"MERGE t USING s ON ?=1 WHEN MATCHED THEN DELETE;", false},
      {u"[print] ?", true},
      {u"printer ?", true},
      // Comments nest: what a nested comment hides is not read.
      {u"/* was /* v1 */ purge_orders ? */ SELECT id FROM orders WHERE id = ?", false},
      {u"/* note /* nested */ why? */ SELECT ? AS a, ? AS b", false},
      {u"/* /* */ SELECT */ p ?", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProcCallSQL(c.sql), c.call) << ProcU8(c.sql);
  // A command keeps the answer for its statement only: over the statements
  // in turn, each set twice, it answers as a fresh reading of its text.
  TTDS7Command cmd;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      for (int twice = 0; twice < 2; ++twice) {
        cmd.SetSQL(c.sql);
        EXPECT_EQ(cmd.IsProcCall(), IsProcCallSQL(cmd.SQL())) << ProcU8(c.sql);
      }
    }
  }
}

// A text goes as an RPC only when it is one call whose every argument is
// one marker and whose markers are the command's values one to one; the
// server reads everything else as the batch it is.
TEST(ZudProcedureCall, ParseCallText) {
  const struct {
    const char16_t* sql;
    size_t values;    // the command's parameters
    const char* name;  // when a call
    bool call;
    bool result;  // the first parameter became the result
  } cases[] = {
      {u"{? = call dbo.p(?, ?)}", 3, "dbo.p", true, true},
      {u"{call p}", 0, "p", true, false},
      {u"{call [my proc];2 (?, ?)}", 2, "[my proc];2", true, false},
      {u"{ ? = call p(?)}", 2, "p", true, true},
      {u"{call p x}", 0, "", false, false},
      {u"{call p(@1)}", 1, "", false, false},
      {u"{call p(?, @x)}", 1, "", false, false},
      {u"{call p2(?, N'lit')}", 1, "", false, false},
      {u"{call p(?)}", 2, "", false, false},
      {u"{call (p)}", 0, "", false, false},
      {u"{call p;x}", 0, "", false, false},
      {u"{@r = call p(?)}", 1, "", false, false},
      {u"EXEC [dbo].[p];2 ?, ?", 2, "[dbo].[p];2", true, false},
      {u"EXEC p ?", 1, "p", true, false},
      {u"EXECUTE p ?,?", 2, "p", true, false},
      {u"EXEC p /* one */ ? /* two */ , -- and\r ?", 2, "p", true, false},
      {u"p ?, ?", 2, "p", true, false},
      {u"EXEC p -- comment\n ?", 1, "p", true, false},
      // Arguments that are not one marker each: the server reads them.
      {u"EXEC p @a = ?", 1, "", false, false},
      {u"EXEC p @a, @b", 2, "", false, false},
      {u"EXEC p2 @b, @a", 2, "", false, false},
      {u"EXEC p2 ?, @@SPID", 1, "", false, false},
      {u"p2 ?, @@SPID", 1, "", false, false},
      {u"EXEC p1 ?, @@ROWCOUNT", 1, "", false, false},
      {u"EXEC p2 ?, @x", 1, "", false, false},
      {u"EXEC p2 ? ?", 2, "", false, false},
      {u"EXEC p2 ?)", 1, "", false, false},
      {u"EXEC p2 (?)", 1, "", false, false},
      {u"EXEC p2 ?,", 1, "", false, false},
      {u"EXEC p2 ?, ?, 5", 2, "", false, false},
      {u"p ?, DEFAULT", 1, "", false, false},
      {u"p x", 0, "", false, false},
      // Values and markers one to one.
      {u"EXEC p2 ?", 2, "", false, false},
      {u"EXEC p1", 1, "", false, false},
      {u"EXEC p2 ?, ?", 1, "", false, false},
      // A block comment the text never closes: the server refuses it.
      {u"EXEC p2 ? /* /* */ SELECT 1", 1, "", false, false},
      {u"EXEC p2 ? /* open", 1, "", false, false},
      {u"EXEC p2 ? /* /* */ */", 1, "p2", true, false},
      // Dynamic SQL is no call, and no error.
      {u"EXEC('SELECT 1 AS one'); SELECT ? AS a", 1, "", false, false},
      {u"EXEC (N'SELECT 1' + ?)", 1, "", false, false},
      {u"EXEC (1)", 0, "", false, false},
      {u"EXEC", 0, "", false, false},
      {u"EXEC ;1", 0, "", false, false},
      {u"EXEC ? = p ?", 2, "p", true, true},
      // "@r =" is the batch's variable, which the server must see;
      // "EXEC @name" runs the procedure a value names.
      {u"EXEC @r = p ?", 1, "", false, false},
      {u"EXEC @r = p2args ?, ?", 2, "", false, false},
      {u"EXEC ?", 1, "", false, false},
      {u"EXECUTE AS USER = ?", 1, "", false, false},
      {u"EXEC ? = ? = p", 2, "", false, true},
      {u"? = call p2args(?, ?)", 3, "p2args", true, true},
      {u"? = call p2args ?", 2, "", false, true},
      {u"call p(?)", 1, "", false, false},
      {u"exec  db . p  ?", 1, "", false, false},
      {u"? = p ?", 2, "p", true, true},
      // A ";" that no overload number follows ends the statement: a text
      // with more statements after it is a batch, not a call.
      {u"EXEC p; SELECT ?", 1, "", false, false},
      {u"EXEC p;x", 0, "", false, false},
      {u"EXEC p; ", 0, "p", true, false},
      {u"EXEC [dbo].[p];", 0, "[dbo].[p]", true, false},
      // A call is a call only when nothing but its arguments follows the
      // name: every statement end after a call that more text follows is a
      // batch.
      {u"log_it ?; INSERT INTO audit_log VALUES (N'x')", 1, "", false, false},
      {u"log_it ? INSERT INTO audit_log VALUES (N'x')", 1, "", false, false},
      {u"log_it ?\nINSERT INTO audit_log VALUES (N'x')", 1, "", false, false},
      {u"log_it ?\r\nSELECT 1", 1, "", false, false},
      {u"log_it ?, 5; SELECT 2 AS after", 1, "", false, false},
      {u"log_it ?;;", 1, "log_it", true, false},
      {u"log_it ? ; -- done\n", 1, "log_it", true, false},
      {u"log_it ? /* a /* b */ ; */ , ?", 2, "log_it", true, false},
      {u"EXEC log_it ?; INSERT INTO t VALUES (1)", 1, "", false, false},
      {u"dbo.log_it ?; SELECT 1", 1, "", false, false},
      {u"EXEC p ?; /* SELECT 1 */", 1, "p", true, false},
      // Statement words where the name would stand.
      {u"IF ? = 1 INSERT INTO t VALUES (1)", 1, "", false, false},
      {u"PRINT ?", 1, "", false, false},
      {u"THROW ?, ?, ?", 3, "", false, false},
      {u"EXEC print ?", 1, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ProcU8(c.sql));
    std::vector<TTDSParamInfo> params(c.values);
    for (TTDSParamInfo& p : params) p.Direction = pdInput;
    String name;
    bool call = true;
    EXPECT_EQ(Message([&] { ParseProcCallSQL(c.sql, name, call, params); }), "no error");
    EXPECT_EQ(ProcU8(name), c.name);
    EXPECT_EQ(call, c.call);
    EXPECT_EQ(!params.empty() && params[0].Direction == pdResult, c.result);
  }
}

// The call text a command makes for a procedure names its result
// parameter after "EXEC @": that is a call when the first parameter is the
// result and every name is that of the parameter in its place (as
// CreateProcCallText writes them, unnamed ones "p1", "p2", ...), and the
// batch's own variables otherwise.
TEST(ZudProcedureCall, OwnCallTextWithAResultParameterIsACall) {
  const struct {
    const char16_t* sql;
    bool result;
    std::vector<const char16_t*> names;
    bool call;
  } cases[] = {
      {u"EXEC @RETURN_VALUE = dp @n, @s", true, {u"RETURN_VALUE", u"n", u"s"}, true},
      {u"EXEC @return_value = dp @N, @S", true, {u"RETURN_VALUE", u"@n", u"s"}, true},
      {u"EXEC @RETURN_VALUE = dp @n, @s", false, {u"RETURN_VALUE", u"n", u"s"}, false},
      {u"EXEC @RETURN_VALUE = dp @s, @n", true, {u"RETURN_VALUE", u"n", u"s"}, false},
      {u"EXEC @r = dp @n, @s", true, {u"RETURN_VALUE", u"n", u"s"}, false},
      {u"EXEC @RETURN_VALUE = dp @n, @nosuch", true, {u"RETURN_VALUE", u"n", u"s"}, false},
      {u"EXEC @RETURN_VALUE = dp @n", true, {u"RETURN_VALUE", u"n", u"s"}, false},
      {u"EXEC @p1 = dp @p2, @p3", true, {u"", u"", u""}, true},
      {u"EXEC @p1 = dp @n, @p2", true, {u"", u"n", u""}, true},
      {u"EXEC @RETURN_VALUE = dp @n, @s", true, {u"", u"", u""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ProcU8(c.sql));
    std::vector<TTDSParamInfo> params(c.names.size());
    for (size_t i = 0; i < params.size(); ++i) {
      params[i].Name = c.names[i];
      params[i].Direction = i == 0 && c.result ? pdResult : pdInput;
    }
    String name;
    bool call = false;
    ParseProcCallSQL(c.sql, name, call, params);
    EXPECT_EQ(call, c.call);
    EXPECT_EQ(ProcU8(name), c.call ? "dp" : "");
  }
  // CreateProcCallText's text is the call of the parameters it was made for.
  std::vector<TProcCallParam> made = {{u"RETURN_VALUE", pdResult}, {u"a", pdInput}, {u"", pdOutput}};
  String server, user, name;
  CreateProcCallText(u"dp", made, server, user);
  std::vector<TTDSParamInfo> params(made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    params[i].Name = made[i].Name;
    params[i].Direction = made[i].Direction;
  }
  bool call = false;
  ParseProcCallSQL(server, name, call, params);
  EXPECT_TRUE(call) << ProcU8(server);
}

TEST(ZudProcedureCall, ParseCallTextErrors) {
  std::vector<TTDSParamInfo> none;
  String name;
  bool call;
  EXPECT_EQ(Message([&] { ParseProcCallSQL(u"{? = call p}", name, call, none); }),
            "FCmdContext.ParamRefs are empty");
}

TEST(ZudProcedureCall, SplitProcName) {
  const struct {
    const char16_t* name;
    bool master;
    const char* catalog;
    const char* database;
    const char* schema;
    const char* proc;
    int32_t overload;
  } cases[] = {
      {u"db..p;3", false, "db", "db", "", "p", 3},
      {u"p", true, "", "master", "", "p", 1},
      {u"p", false, "", "cur", "", "p", 1},
      {u"[my db].[dbo].[my p]", false, "[my db]", "my db", "dbo", "my p", 1},
      {u"dbo.sp_who", false, "", "cur", "dbo", "sp_who", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ProcU8(c.name));
    const TProcNameParts p = ParseProcName(c.name, c.master, u"cur");
    EXPECT_EQ(ProcU8(p.Catalog), c.catalog);
    EXPECT_EQ(ProcU8(p.Database), c.database);
    EXPECT_EQ(ProcU8(p.Schema), c.schema);
    EXPECT_EQ(ProcU8(p.Name), c.proc);
    EXPECT_EQ(p.Overload, c.overload);
  }
  EXPECT_NE(Message([] { ParseProcName(u"p;x", false, u""); }), "no error");
}

TEST(ZudProcedureCall, CallText) {
  String server, user;
  CreateProcCallText(u"p", {{u"RETURN_VALUE", pdResult}, {u"a", pdInput}, {u"", pdInput}}, server, user);
  EXPECT_EQ(ProcU8(server), "EXEC @RETURN_VALUE = p @a, @p1");
  EXPECT_EQ(ProcU8(user), "EXEC :RETURN_VALUE = p :a, :p1");
  CreateProcCallText(u"my proc;2", {{u"", pdInput}, {u"", pdOutput}}, server, user);
  EXPECT_EQ(ProcU8(server), "EXEC [my proc];2 @p1, @p2");
  CreateProcCallText(u"dbo.p", {}, server, user);
  EXPECT_EQ(ProcU8(server), "EXEC dbo.p ");
  EXPECT_EQ(Message([&] { CreateProcCallText(u"p", {{u"a; DROP TABLE t", pdInput}}, server, user); }),
            "Invalid parameter name a; DROP TABLE t");
}

TEST(ZudProcedureCall, DescribeStatements) {
  EXPECT_EQ(ProcU8(FmtOnlyDescribeSQL({u"a", u"b]c", u"[d]"}, u"dbo.t")),
            "SET FMTONLY ON SELECT [a],[b]]c],[d] FROM [dbo].[t] WHERE 1=2 SET FMTONLY OFF");
  EXPECT_EQ(ProcU8(FmtOnlyDescribeSQL({u"x"}, u"t; DROP TABLE u")),
            "SET FMTONLY ON SELECT [x] FROM [t; DROP TABLE u] WHERE 1=2 SET FMTONLY OFF");
  std::vector<String> names = {u"a", u"b"};
  EXPECT_EQ(ProcU8(DescribeUndeclaredParamsText(u"SELECT * FROM t WHERE x = ? AND y = ?", names)),
            "SELECT * FROM t WHERE x = @a AND y = @b");
}

TEST(ZudProcedureCall, DescribedParamTypes) {
  const struct {
    uint8_t type;
    int32_t size, precision, scale;
    uint16_t dataType;
    int32_t expectSize, expectScale;
  } cases[] = {
      {TDS_INT4TYPE, 4, 10, 0, dtInt32, 99, 0},       // integers keep the parameter's size
      {TDS_NVARCHARTYPE, 40, 0, 0, dtWideString, 20, 0},
      {TDS_BIGVARCHRTYPE, 30, 0, 0, dtString, 30, 0},
      {TDS_DECIMALNTYPE, 17, 18, 4, dtFMTBCD, 18, 4},
      {TDS_DATETIMETYPE, 8, 0, 0, dtDateTime, 8, 3},
      {TDS_BITTYPE, 1, 0, 0, dtBoolean, 99, 0},
      {TDS_NTEXTTYPE, 0x7FFFFFFF, 0, 0, dtWideMemo, 99, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    TTDSFieldInfo col;
    col.TdsFieldType = c.type;
    col.Size = c.size;
    col.Precision = c.precision;
    col.Scale = c.scale;
    uint16_t dt = 0;
    int32_t size = 99, scale = 0;
    DescribedParamType(col, dt, size, scale);
    EXPECT_EQ(dt, c.dataType);
    EXPECT_EQ(size, c.expectSize);
    EXPECT_EQ(scale, c.expectScale);
  }
}

}  // namespace
}  // namespace jvo
