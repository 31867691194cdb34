// dbxsql's -S in the forms that name localhost ("tcp:,port", "(local),port",
// "localhost,port") with -o Encrypt=True: the server's certificate, which
// openssl made for another name (openssl x509 -checkhost says it does not
// match localhost), is refused for its name, though the process trusts it;
// a certificate for localhost is taken in every form.
#include <gtest/gtest.h>

#include <string>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shared_keys.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

TEST(DbxsqlServerNamePeer, LocalhostInEveryFormIsHeldToItsCertificate) {
  JVO_REQUIRE_PYTHON();
  TScratchDir dir("names");
  const std::string key = SharedKey("rsa2048");
  const std::string other = dir.Path("other.crt");
  ASSERT_EQ(RunShell("openssl req -x509 -new -key " + key + " -out " + other +
                     " -days 30 -subj /CN=db.other.test -addext subjectAltName=DNS:db.other.test >/dev/null 2>&1"),
            0);
  const std::string local = SharedSelfSignedCert("rsa2048");
  for (const auto& [cert, matches] : {std::pair{other, false}, std::pair{local, true}}) {
    int status = -1;
    const std::string out = RunCommand("openssl x509 -in '" + cert + "' -noout -checkhost localhost", &status);
    ASSERT_EQ(out.find("does match certificate") != std::string::npos, matches) << out;
    TLoggedTestServer srv({"--encryption", "required", "--cert", cert, "--key", key});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    const std::string port = std::to_string(srv.Port());
    for (const std::string& server : {"tcp:," + port, "(local)," + port, "localhost," + port}) {
      SCOPED_TRACE(server + (matches ? " localhost.crt" : " other.crt"));
      TRun r;
      r.Out = RunCommand("SSL_CERT_FILE='" + cert + "' DBXSQL_PASSWORD='Loopback#1' '" + std::string(JVO_DBXSQL) +
                             "' -S '" + server + "' -U sa -o Encrypt=True --tsv -e 'SELECT 1 AS one' 2>&1",
                         &r.Status);
      if (matches) {
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_EQ(r.Out.rfind("one\n1\n", 0), 0u) << r.Out;
      } else {
        EXPECT_EQ(r.Status, 1);
        EXPECT_NE(r.Out.find("The certificate subject name does not match the server name \"localhost\""),
                  std::string::npos)
            << r.Out;
      }
    }
  }
}

}  // namespace
}  // namespace jvo::test
