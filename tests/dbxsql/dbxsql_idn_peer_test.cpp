// A host name outside ASCII, as a user gives it to dbxsql: it is looked up,
// sent in server_name and checked as its A-label, the one name DNS (here a
// hosts file of a private mount namespace, which lists only the A-label)
// knows; in capitals it is the same name. A name that cannot be encoded is
// refused before any lookup, with the reason (libidn2 refuses it too), also
// one whose label, encoded without IDNA 2008's checks, the hosts file and
// the certificate list.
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

TEST(DbxsqlIdnPeer, AUnicodeHostIsLookedUpSentAndCheckedAsItsALabel) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("idn2");
  JVO_REQUIRE_PEER(CommandSucceeds("unshare -m true"), "unshare -m (a mount namespace of its own, as root)");
  TScratchDir dir("idn");
  int status = -1;
  const std::string aLabel = RunCommand("idn2 --quiet 'пример.test'", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(aLabel, "xn--e1afmkfd.test\n");
  const std::string key = SharedKey("rsa2048");
  const std::string cert = dir.Path("idn.crt");
  ASSERT_EQ(RunShell("openssl req -x509 -new -key " + key + " -out " + cert +
                     " -days 30 -subj /CN=xn--e1afmkfd.test -addext subjectAltName=DNS:xn--e1afmkfd.test,DNS:xn--ab-rha.test "
                     ">/dev/null 2>&1"),
            0);
  // xn--ab-rha: "a×b" in Punycode, U+00D7 unchecked.
  WriteFile(dir.Path("hosts"), std::string("127.0.0.1 xn--e1afmkfd.test\n127.0.0.1 xn--ab-rha.test\n"));
  TLoggedTestServer srv({"--encryption", "required", "--cert", cert, "--key", key});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const std::string port = std::to_string(srv.Port());
  const auto run = [&](const std::string& Host) {
    TRun r;
    r.Out = RunCommand("unshare -m sh -c \"mount --bind '" + dir.Path("hosts") + "' /etc/hosts && SSL_CERT_FILE='" +
                           cert + "' DBXSQL_PASSWORD='Loopback#1' '" + std::string(JVO_DBXSQL) + "' -S '" + Host +
                           "," + port + "' -U sa -o Encrypt=True --tsv -e 'SELECT 1 AS one'\" 2>&1",
                       &r.Status);
    return r;
  };
  for (const std::string host : {"пример.test", "ПРИМЕР.test", "xn--e1afmkfd.test"}) {
    SCOPED_TRACE(host);
    const TRun r = run(host);
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out.rfind("one\n1\n", 0), 0u) << r.Out;
  }
  // A label too long once encoded: refused, as libidn2 refuses it.
  std::string longLabel;
  for (int i = 0; i < 60; ++i) longLabel += "ж";
  ASSERT_NE(RunCommand("idn2 --quiet '" + longLabel + ".test' 2>&1", &status), "");
  EXPECT_NE(status, 0);  // libidn2: the label is too long once encoded
  const TRun refused = run(longLabel + ".test");
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(refused.Out.find("cannot be encoded for DNS: the label \"xn--"), std::string::npos) << refused.Out;
  EXPECT_NE(refused.Out.find("octets long, more than the 63 of a DNS label"), std::string::npos) << refused.Out;
  // A character IDNA 2008 does not allow (U+00D7): refused, as libidn2
  // refuses it.
  RunCommand("idn2 --quiet 'a×b.test' 2>&1", &status);
  EXPECT_NE(status, 0);
  const TRun disallowed = run("a×b.test");
  EXPECT_EQ(disallowed.Status, 1);
  EXPECT_NE(disallowed.Out.find("cannot be encoded for DNS: it holds the character U+00D7, which IDNA 2008 does not "
                                "allow in a name"),
            std::string::npos)
      << disallowed.Out;
}

}  // namespace
}  // namespace jvo::test
