// A server that closes the connection right after a complete answer over
// TLS: at a record boundary (its sending side shut, no close_notify) or
// inside a record it had begun (the header and a few bytes of a sealed
// record, then the close). The answer, read whole and authenticated
// before the close, stands either way: every row printed, then the next
// batch fails with the close. The test server's 'tls' fault seals the
// records (TLS 1.2 with AES-GCM).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

TEST(DbxsqlTlsClosePeer, AnAnswerReadWholeStandsWhereverTheCloseFallsAfterIt) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  std::string values;
  for (int i = 0; i < 60; ++i) values += (i ? ",(" : "(") + std::to_string(i) + ")";
  // 3,600 rows: the answer spans several records.
  const std::string script = "CREATE TABLE #t (i int)\nINSERT INTO #t VALUES " + values +
                             "\nGO\nSELECT a.i * 60 + b.i AS v FROM #t a CROSS JOIN #t b ORDER BY v /*cut*/\nGO\n"
                             "SELECT 2\nGO\n";
  const struct {
    const char* Record;
    const char* Reason;
  } cases[] = {
      {"cut", "The server closed the connection in the middle of a TLS record"},
      {"fin", "The server closed the connection without a TLS close_notify"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Record);
    TLoggedTestServer srv({"--encryption", "required", "--tls-min", "TLSv1_2", "--tls-max", "TLSv1_2", "--ciphers",
                           "ECDHE-RSA-AES128-GCM-SHA256", "--fault",
                           std::string("kind=tls,match=/*cut*/,record=") + k.Record});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    const TRun r = Dbxsql(srv.Port(), "-o TrustServerCertificate=True -o Encrypt=True --tsv", "merge", script);
    EXPECT_EQ(r.Status, 1);
    const std::vector<std::string> lines = SplitLines(r.Out);
    size_t at = 0;
    while (at < lines.size() && lines[at] != "v") ++at;
    ASSERT_LT(at + 3601, lines.size()) << r.Out.substr(0, 2000);
    for (int v = 0; v < 3600; ++v) ASSERT_EQ(lines[at + 1 + size_t(v)], std::to_string(v)) << "row " << v;
    EXPECT_EQ(lines[at + 3601], "(3600 rows affected)");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("dbxsql: status 65535: Socket error on reading: " + std::string(k.Reason), 0), 0u)
        << lines.back();
  }
}

}  // namespace
}  // namespace jvo::test
