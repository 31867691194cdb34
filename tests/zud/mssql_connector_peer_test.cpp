// The named-instance lookup against the loopback test server's SQL Browser
// answer (testserver/, Python), and against FreeTDS: tsql lists the
// instances through the standard Browser port 1434, which only a private
// network namespace gives each run without clashing with anything else on
// the machine, so that case re-runs this test binary inside
// "unshare -rn" (user and network namespace, loopback brought up with ip).
// A missing peer (python3, tsql, unshare, ip) fails the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zud/mssql_connector.h"
#include "zud_peer_connection.h"
#include "support/process.h"
#include "support/peers.h"

namespace jvo {
namespace {

// NumberAfter: the decimal number right after the first Key in Text at or
// after From (0 when absent).
int NumberAfter(const std::string& Text, const std::string& Key, size_t From = 0) {
  const size_t at = Text.find(Key, From);
  if (at == std::string::npos) return 0;
  return std::atoi(Text.c_str() + at + Key.size());
}

// BrowserArgs: the test server's arguments for a Browser on BrowserPort (0:
// an ephemeral one) and one named instance.
std::vector<std::string> BrowserArgs(int BrowserPort, const std::string& Instance) {
  return {"--browser-port", std::to_string(BrowserPort), "--instance", Instance};
}

TEST(MSConnectorPeer, BrowserOfTheTestServerGivesItsPort) {
  ASSERT_TRUE(test::CommandSucceeds("/usr/bin/python3 --version")) << "python3 is missing (scripts/apt/testserver.txt)";
  test::TPeerServer srv(BrowserArgs(0, "SQLEXPRESS"));
  ASSERT_GT(srv.Port(), 0);
  ASSERT_GT(srv.BrowserPort(), 0);
  EXPECT_EQ(FindServerInstancePort(u"127.0.0.1", u"sqlexpress", ivIPv4, srv.BrowserPort()), srv.Port());
  EXPECT_EQ(FindServerInstancePort(u"127.0.0.1", u"", ivIPv4, srv.BrowserPort()), srv.Port());
  EXPECT_EQ(FindServerInstancePort(u"127.0.0.1", u"NOSUCH", ivIPv4, srv.BrowserPort()), 0);
  const TServerAddress a = ResolveServerAddress(u"127.0.0.1", 0, u"SQLEXPRESS", ivIPv4, srv.BrowserPort());
  EXPECT_EQ(a.Port, srv.Port());
  EXPECT_EQ(a.HostName, u"127.0.0.1");
}

// The part of SameInstancePortAsTsql that runs inside the private namespace
// (the test starts its own program again there, with JVO_IN_NETNS=1).
void InNamespaceSameInstancePortAsTsql() {
  test::TPeerServer srv(BrowserArgs(1434, "SQLEXPRESS"));
  ASSERT_GT(srv.Port(), 0) << "the test server did not start with the Browser on 1434";
  ASSERT_EQ(srv.BrowserPort(), 1434);
  int status = 0;
  const std::string listing = test::RunCommand("timeout 20 tsql -LH 127.0.0.1 </dev/null 2>&1", &status);
  ASSERT_EQ(status, 0) << listing;
  // tsql prints each record as "key value" lines, the port on the "tcp"
  // line after the instance's name.
  const size_t record = listing.find("InstanceName SQLEXPRESS");
  ASSERT_NE(record, std::string::npos) << listing;
  const int tsqlPort = NumberAfter(listing, "tcp ", record);
  ASSERT_GT(tsqlPort, 0) << listing;
  EXPECT_EQ(tsqlPort, srv.Port());
  // The standard port, as a login without a port asks it.
  EXPECT_EQ(FindServerInstancePort(u"127.0.0.1", u"SQLEXPRESS", ivIPv4), tsqlPort);
  const TServerAddress a = ResolveServerAddress(u"(local)", 0, u"sqlexpress", ivIPv4);
  EXPECT_EQ(a.HostName, u"localhost");
  EXPECT_EQ(a.Port, tsqlPort);
}

TEST(MSConnectorPeer, SameInstancePortAsTsql) {
  if (const char* inside = std::getenv("JVO_IN_NETNS"); inside != nullptr && std::string(inside) == "1") {
    InNamespaceSameInstancePortAsTsql();
    return;
  }
  ASSERT_TRUE(test::CommandSucceeds("/usr/bin/python3 --version")) << "python3 is missing (scripts/apt/testserver.txt)";
  ASSERT_TRUE(test::CommandSucceeds("command -v tsql")) << "tsql is missing (freetds-bin, scripts/apt/zud.txt)";
  ASSERT_TRUE(test::CommandSucceeds("command -v ip")) << "ip is missing (iproute2, scripts/apt/zud.txt)";
  ASSERT_TRUE(test::CommandSucceeds("unshare -rn true")) << "unshare -rn fails (util-linux; user namespaces must be allowed)";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string cmd = std::string("unshare -rn sh -c 'ip link set lo up && JVO_IN_NETNS=1 exec \"$0\" "
                                      "--gtest_filter=MSConnectorPeer.SameInstancePortAsTsql' '") +
                          self + "' 2>&1";
  int status = 0;
  const std::string out = test::RunCommand(cmd, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace jvo
