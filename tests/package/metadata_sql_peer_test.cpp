// Every SQL text the metadata reader produces, for each server version and
// edition branch and both parameter-name forms, parses as one T-SQL
// statement with sqlglot; so do the texts with awkward names bound into
// them, each name staying one string literal.
//
// (Bookworm's sqlglot 10.6 reads neither ]] nor "" inside a delimited
// identifier in a FROM list, so the prefixes given to it avoid both; the
// unit tests cover those names.)
//
// A missing sqlglot fails the test; JVO_ALLOW_MISSING_PEERS=1 turns that into a
// skip (scripts/apt/package.txt installs it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "dbx_norvex_sql_server_metadata_reader.h"
#include "package/package_fixture.h"
#include "support/peers.h"

namespace jvo {
namespace {

std::string Json(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(MetaDataSqlPeer, EveryReaderTextParsesAsTSql) {
  int status = 0;
  RunCommand("/usr/bin/python3 -c 'import sqlglot' 2>/dev/null", &status);
  JVO_REQUIRE_PEER(status == 0, "python3-sqlglot (scripts/apt/package.txt)");
  char dir[] = "/tmp/jvo_package_sqlXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/texts.jsonl";
  std::ofstream out(file);
  size_t records = 0;
  auto add = [&](const std::string& sql, const TDBXValue& literal = std::nullopt) {
    out << "{\"sql\": " << Json(sql) << ", \"literal\": " << (literal ? Json(*literal) : "null") << "}\n";
    ++records;
  };

  const char* const versions[] = {"03.05.0000", "08.00.2039", "09.00.1399", "10.50.1600", "15.00.2000"};
  const TDBXValue awkward[] = {std::nullopt, "plain", "O'Brien", "x'; DROP TABLE t; --", "[br]]ack]", "\"dq\"",
                               "a:SCHEMA_NAME", "' OR '1'='1"};
  for (const char* version : versions)
    for (bool azure : {false, true})
      for (bool prefix : {false, true}) {
        test::TRecordingContext context;
        context.Version = version;
        context.Vendor["IsSQLAzureEdition"] = azure ? "true" : "false";
        context.Vendor["ParamPrefix"] = prefix ? "true" : "false";
        TDBXNorvexMsSqlMetaDataReader reader;
        reader.SetContext(&context);
        for (const std::string& sql :
             {reader.GetSqlForCatalogs(), reader.GetSqlForSchemas(), reader.GetSqlForTables(),
              reader.GetSqlForViews(), reader.GetSqlForColumns(), reader.GetSqlForColumnConstraints(),
              reader.GetSqlForIndexes(), reader.GetSqlForIndexColumns(), reader.GetSqlForForeignKeys(),
              reader.GetSqlForForeignKeyColumns(), reader.GetSqlForSynonyms(), reader.GetSqlForProcedures(),
              reader.GetSqlForProcedureSources(), reader.GetSqlForProcedureParameters(), reader.GetSqlForUsers(),
              reader.GetSqlForRoles(), reader.GetSqlForSysProcedureParameters(""),
              reader.GetSqlForSysProcedureParameters("master.dbo."),
              reader.GetSqlForSysProcedureParameters(reader.NormalizeName("my db") + "." +
                                                     reader.NormalizeName("\"s q\"") + "."),
              reader.GetSqlForSysProcedureParameters(reader.NormalizeName("it's") + "..")})
          add(sql);
        // Every collection run with awkward values, as the driver receives
        // it once they are bound; the count queries of the parameter fetch
        // are among them.
        for (const TDBXValue& v : awkward) {
          context.Queries.clear();
          reader.FetchCatalogs();
          reader.FetchSchemas(v);
          reader.FetchTables(v, v, v, {});
          reader.FetchViews(v, v, v);
          reader.FetchColumns(v, v, v);
          reader.FetchColumnConstraints(v, v, v);
          reader.FetchIndexes(v, v, v);
          reader.FetchIndexColumns(v, v, v, v);
          reader.FetchForeignKeys(v, v, v);
          reader.FetchForeignKeyColumns(v, v, v, v, v, v, v, v);
          reader.FetchSynonyms(v, v, v);
          reader.FetchProcedures(v, v, v, v);
          reader.FetchProcedureSources(v, v, v);
          reader.FetchProcedureParameters(v, v, TDBXValue("sp_x"), v);
          reader.FetchUsers();
          reader.FetchRoles();
          for (const auto& q : context.Queries) {
            const bool takesName = q.Sql.find(":TABLE_NAME") != std::string::npos ||
                                   q.Sql.find(":PROCEDURE_NAME") != std::string::npos;
            add(q.Bound, takesName ? v : std::nullopt);
          }
        }
      }
  out.close();
  const std::string report =
      RunCommand("/usr/bin/python3 '" JVO_SOURCE_DIR "/tests/package/parse_tsql.py' '" + file + "' 2>&1", &status);
  std::remove(file.c_str());
  rmdir(dir);
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(report, "ok " + std::to_string(records) + "\n");
}

}  // namespace
}  // namespace jvo
